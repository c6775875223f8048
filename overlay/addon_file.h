#pragma once
// Paths of the optional files of the add-on folder (translation, font).
#include "foundation/types.h"

enum { ADDON_FILE_PATH_CHARS = 520 };

// "<add-on folder>\<name>" into `path` (ADDON_FILE_PATH_CHARS characters);
// 0 when there is no add-on folder or the path does not fit.
int addon_file_path(wchar_t* path, const wchar_t* name);
