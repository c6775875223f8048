#pragma once
// Guards around code that touches memory or functions we do not own (the
// game's structures and functions). GCC has no __try/__except, so a guard is a
// small assembly frame (fault_guard_thunk.S) whose unwind data holds a
// structured exception handler around its call of the guarded code. Being an
// ordinary frame-based handler, it is asked only after every handler of the
// frames below it: a foreign function that handles its own fault goes on
// normally, and the guard takes only the hardware faults that nothing below
// it took. Then the frames below it are unwound and the guard returns 0: the
// termination handlers of foreign frames run (a game function releases its
// locks there), but GCC runs no C++ destructor for a fault, so locks and
// objects of our own guarded code stay as the fault left them. Faults outside
// any guard, and software exceptions (C++ throws, breakpoints), go on to the
// normal handlers untouched. Guards nest: a fault belongs to the innermost
// guard.
//
// The unwinding needs the unwind data of every frame between the fault and
// the guard; a leaf function without it is unwound as a leaf. Guarded code is
// kept to plain reads, writes and calls. A value the guarded code stores
// before a possible fault is kept only when it is stored through a volatile
// (the compiler may otherwise defer the store past the faulting access).
#include <windows.h>
#include "foundation/types.h"

// Called for every fault a guard catches, on the faulting thread, before the
// guard recovers (before anything is unwound); the context in the pointers is
// still the faulting one. A fault inside the hook goes to the next outer guard
// (or crashes).
typedef void (*FaultReportHook)(u32 exception_code, EXCEPTION_POINTERS* pointers);
extern FaultReportHook volatile fault_report_hook;
// Faults caught by guards since start, all threads.
extern volatile LONG fault_guard_caught_count;

// Start-up and module unload call these. A guard is a frame of its own and
// needs nothing process-wide, so there is nothing to install or remove.
void fault_guard_init();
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
