#pragma once
#include "foundation/types.h"

// Every setting of the process, read from and written to the settings file.
// The fields grow with the settings that are built.
struct SettingsBlock {
    u32 log_to_file;      // mirror in-game lines into the log file
    u32 suppress_logging; // no in-game lines reach the log file at all
};
