#pragma once
// Deferred work: a one-shot timer-queue timer on the default queue whose
// callback deletes its own timer (without waiting) and frees its job record.
#include "foundation/types.h"

// Lowest due time of any deferred timer: 0, or 200 ms under Wine.
extern u32 min_timer_delay;

typedef void (*TimerRoutine)(void* job);

// Runs routine(job) once, max(delay_ms, min_timer_delay) ms from now, on a
// timer-queue thread. Returns 0 (and runs nothing) when no timer could be made;
// the caller then still owns job.
int timer_once(u32 delay_ms, TimerRoutine routine, void* job);
