#pragma once
// Reports of faults that guarded code caught, and the runtime's
// invalid-parameter handler. A guarded fault is reported on the faulting
// thread, from inside exception handling, so nothing here may fault or wait
// on anything a faulting thread could hold.
#include <windows.h>
#include "foundation/types.h"

enum { FAULT_REPORT_LIMIT = 250, FAULT_REPORT_BYTES = 0xC000, FAULT_REPORT_FRAMES = 6 };

// Logs "warning: ignoring hardware exception ..." with a short stack trace
// while fewer than FAULT_REPORT_LIMIT reports were logged (the last one is
// followed by "warning: suppressing warnings and errors"), and adds the
// in-game warning to the engine channel every time. Silent on a thread whose
// report suppression is set, which includes every fault raised while this
// thread is reporting. Keeps the thread's last error and errno. Returns 1
// (EXCEPTION_EXECUTE_HANDLER): the guard's failure path runs.
int crash_report_hw_exception(u32 exception_code, EXCEPTION_POINTERS* pointers);

// The exception filters of the guarded game calls, of the crash report's two
// memory dumps, of guarded copies and of readability probes: each reports
// through crash_report_hw_exception and returns its result.
int crash_filter_guarded_calls(u32 exception_code, EXCEPTION_POINTERS* pointers);
int crash_filter_report_block1(u32 exception_code, EXCEPTION_POINTERS* pointers);
int crash_filter_report_block2(u32 exception_code, EXCEPTION_POINTERS* pointers);
int crash_filter_guarded_copy(u32 exception_code, EXCEPTION_POINTERS* pointers);
int crash_filter_probe(u32 exception_code, EXCEPTION_POINTERS* pointers);

// Per-thread report suppression (a TlsAlloc slot: emulated thread-locals
// allocate, which exception filters must not). The crash report sets it
// around its memory dumps.
u32 crash_report_suppress_get();
void crash_report_suppress_set(u32 suppress);

// Installed by start-up as the runtime's invalid-parameter handler: logs
// "error: intercepted invalid crt parameter, ..." and raises an access
// violation, which a surrounding guard takes like any fault.
void crash_on_invalid_crt_parameter(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                                    unsigned int line, uintptr_t reserved);
// Makes crash_on_invalid_crt_parameter the invalid-parameter handler, for
// start-up. The C library's own _set_invalid_parameter_handler only keeps the
// handler for the library's own checked functions (older runtimes have no
// setter); the runtime library the process uses (msvcrt.dll) gets it through
// its own export where it has one. 1 when the runtime library took it, 0 when
// only the C library did (under Wine msvcrt.dll has no setter).
int crash_invalid_parameter_handler_install();
// Sets the fault guard's report hook (and makes the suppression slot).
void crash_fault_reports_connect();
