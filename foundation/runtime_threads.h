#pragma once
// The three long-lived threads of the system, started together on the first
// game frame and stopped at game shutdown.
#include "foundation/types.h"

struct MainState;

// First game frame: starts the worker first (so that no producer can post
// before it accepts), then the 100 ms and the 10 ms tick thread. `param` is
// handed to thread_attach_routine on each thread. Returns 1 when all three
// run; on a failure the ones already started are stopped again and 0 returned.
int runtime_threads_start(MainState* ms, void* param);
// Game shutdown: the worker, the 10 ms and the 100 ms thread, in this order,
// get their handle closed and set to -1. Does not wait.
void runtime_threads_stop(MainState* ms);
// Waits up to `timeout_ms` for all three stopped threads to end; 1 when they have.
int runtime_threads_wait_ended(u32 timeout_ms);
