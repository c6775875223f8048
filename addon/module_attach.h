#pragma once
// Module attach: records the own module, the process handle, the two
// process-wide locks, the counter scale, the random seed and the game image's
// code range (host/module_records.h). No thread, hook or file is made here:
// the process loader's lock is held.
#include <windows.h>
#include "host/module_records.h"

// The first process attach of the module; later calls do nothing.
void module_attach(HMODULE module);
