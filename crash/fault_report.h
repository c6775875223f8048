#pragma once
// Reports of faults that guarded code caught, stack traces, and the runtime's
// invalid-parameter handler.
#include <windows.h>
#include "foundation/types.h"

// Installed by start-up as the runtime's invalid-parameter handler.
void crash_on_invalid_crt_parameter(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                                    unsigned int line, uintptr_t reserved);
// Sets the fault guard's report hook.
void crash_fault_reports_connect();
