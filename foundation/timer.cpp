#include "foundation/timer.h"
#include <windows.h>
#include "foundation/heap.h"

u32 min_timer_delay;

struct TimerJob {
    HANDLE timer;
    volatile LONG handed_over; // set once `timer` holds the handle
    TimerRoutine routine;
    void* job;
};

static void CALLBACK timer_job_fire(void* param, BOOLEAN)
{
    auto* t = (TimerJob*)param;
    // A timer due at once can fire before CreateTimerQueueTimer has stored
    // its handle: wait for the hand-over before deleting it.
    while (InterlockedCompareExchange(&t->handed_over, 0, 0) == 0)
        SwitchToThread();
    t->routine(t->job);
    DeleteTimerQueueTimer(nullptr, t->timer, nullptr);
    heap_free(t);
}

int timer_once(u32 delay_ms, TimerRoutine routine, void* job)
{
    auto* t = (TimerJob*)heap_alloc(sizeof(TimerJob));
    t->routine = routine;
    t->job = job;
    u32 due = delay_ms < min_timer_delay ? min_timer_delay : delay_ms;
    if (!CreateTimerQueueTimer(&t->timer, nullptr, timer_job_fire, t, due, 0, WT_EXECUTEONLYONCE)) {
        heap_free(t);
        return 0;
    }
    InterlockedExchange(&t->handed_over, 1);
    return 1;
}
