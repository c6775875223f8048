#pragma once
// Guards around code that touches memory or functions we do not own (the
// game's structures and functions). GCC has no __try/__except, so a guard is a
// per-thread recovery point (registers and stack pointer captured on entry)
// and a first vectored exception handler: a hardware fault on a thread that
// is inside a guard resumes at that thread's innermost recovery point and the
// guard returns 0. Faults outside any guard, and software exceptions (C++
// throws, breakpoints), go on to the normal handlers untouched.
//
// A recovery skips whatever the faulting code had still to do: destructors of
// the guarded code do not run and locks it took stay taken. Guarded code is
// therefore kept to plain reads, writes and calls. As with setjmp, a value the
// guarded code stores before a possible fault is kept only when it is stored
// through a volatile (the compiler may otherwise defer the store past the
// faulting access).
//
// Because the handler is vectored it runs before any frame-based handler: a
// fault inside a guarded foreign function ends the guard even when that
// function has an exception handler of its own that would have taken it.
#include <windows.h>
#include "foundation/types.h"

// Called for every fault a guard catches, on the faulting thread, before the
// guard recovers; the context in the pointers is still the faulting one. A
// fault inside the hook goes to the next outer guard (or crashes).
typedef void (*FaultReportHook)(u32 exception_code, EXCEPTION_POINTERS* pointers);
extern FaultReportHook volatile fault_report_hook;
// Faults caught by guards since start, all threads.
extern volatile LONG fault_guard_caught_count;

// Installs the vectored handler and the per-thread slot; safe to call again
// and from several threads. The guards call it themselves when needed.
void fault_guard_init();
// Removes the handler when the module is unloaded while the process goes on
// (a handler left behind would point into unmapped code). No guard may be
// active on any thread.
void fault_guard_release();

// Copies byte by byte in order; 1 on success, 0 when src is null (no report)
// or the copy faulted, in which case dst holds the bytes copied before it.
int guarded_copy(const void* src, u32 length, void* dst);
// Calls a foreign function (Windows x64 convention) with up to 8 integer or
// pointer arguments and stores its rax in *result (when result is not null).
// 1 on success, 0 on a fault inside it or more than 8 arguments.
int guarded_call(const void* fn, const u64* args, u32 arg_count, u64* result);
// Runs fn(context) inside a guard: for our own code that walks foreign memory.
int guarded_run(void (*fn)(void* context), void* context);
