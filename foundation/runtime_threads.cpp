/*
 * Handles the worker and the two tick threads as one group, so that a start leaves either all of
 * them running or none.
 */
#include "foundation/runtime_threads.h"
#include "foundation/clock.h"
#include "foundation/tick_threads.h"
#include "foundation/worker.h"
#include "foundation/main_state.h"

int runtime_threads_start(MainState* ms, void* param)
{
    if (!worker_start(ms, param))
        return 0;
    if (!tick_thread_start(ms, 100, param)) {
        worker_stop(ms);
        return 0;
    }
    if (!tick_thread_start(ms, 10, param)) {
        worker_stop(ms);
        tick_thread_stop(ms, 100);
        return 0;
    }
    return 1;
}

void runtime_threads_stop(MainState* ms)
{
    worker_stop(ms);
    tick_thread_stop(ms, 10);
    tick_thread_stop(ms, 100);
}

int runtime_threads_wait_ended(u32 timeout_ms)
{
    u64 start = tick_now();
    if (!worker_wait_ended(timeout_ms))
        return 0;
    u64 spent = tick_now() - start;
    // Both waits share one budget: with 1000 ms given and 300 spent on the worker, 700 are left.
    // The comparison keeps the subtraction from wrapping once the budget is used up.
    return tick_threads_wait_ended(spent >= timeout_ms ? 0 : (u32)(timeout_ms - spent));
}
