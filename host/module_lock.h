#pragma once
// The start-up and extension lock: guards the one-time load of the system
// libraries, the pattern scan's shared counter and the extension slots.
#include <windows.h>

extern CRITICAL_SECTION module_lock;

// Made once at module attach; later calls do nothing.
void module_lock_init();
