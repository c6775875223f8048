#pragma once
// Time sources and sleeps of the whole system: the 64-bit millisecond tick of
// events and timers, the performance-counter time of the tick threads, the
// deadline helpers and the NtDelayExecution sleeps.
#include "foundation/types.h"

// Where the time comes from. Tests swap in their own readings (a counter that
// runs backwards, a pass that takes too long); the defaults are the system's.
struct ClockSource {
    int (*read_counter)(i64* count); // QueryPerformanceCounter; 0 when missing
    u32 (*read_tick)();              // timeGetTime
    void (*sleep_alertable)(u32 ms); // the pacing sleep of the tick threads, the worker's sleeps
};
extern ClockSource clock_source;
void clock_source_reset();

// The performance-counter frequency (counts per second) and its inverse; both
// 0 when the counter is missing.
extern i64 qpc_frequency;
extern f64 qpc_seconds_per_count;
// Module attach: the performance-counter scale.
void clock_attach();

// The millisecond tick of events and timers: timeGetTime extended to 64 bits,
// so that deadlines and fight times survive its 49.7-day wrap.
u64 tick_now();
// Extends one 32-bit reading against the last one seen (exposed for tests).
u64 tick_extend(u32 reading);

// Seconds on the performance counter (or timeGetTime / 1000 without one)
// times `unit`: 1000 gives milliseconds, 1000000 microseconds.
u64 time_now(u32 unit);

// 1 once start + length lies before the tick now.
int deadline_passed(u64 start, u64 length_ms);
// 1 while the tick now lies before start + length.
int deadline_pending(u64 start, u64 length_ms);

// Longest single sleep: the 100-ns count of NtDelayExecution is kept in 32 bits.
enum { SLEEP_MAX_MS = 214748 };
// Start-up: finds NtDelayExecution in ntdll. Until then (or without it) the
// sleeps go through SleepEx.
void sleep_resolve();
// Sleeps `ms` (at most SLEEP_MAX_MS); not alertable.
void sleep_ms(u32 ms);
// The same, alertable: APCs queued to the thread run during it and end it.
void sleep_ms_alertable(u32 ms);
