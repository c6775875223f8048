#include "foundation/clock.h"
#include <windows.h>
#include <mmsystem.h>

i64 qpc_frequency;
f64 qpc_seconds_per_count;

static int system_read_counter(i64* count)
{
    LARGE_INTEGER value;
    if (!QueryPerformanceCounter(&value))
        return 0;
    *count = value.QuadPart;
    return 1;
}

static u32 system_read_tick()
{
    return timeGetTime();
}

ClockSource clock_source = { system_read_counter, system_read_tick, sleep_ms_alertable };

void clock_source_reset()
{
    clock_source = { system_read_counter, system_read_tick, sleep_ms_alertable };
}

void clock_attach()
{
    LARGE_INTEGER frequency;
    qpc_frequency = QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0 ? frequency.QuadPart : 0;
    qpc_seconds_per_count = qpc_frequency ? 1.0 / (f64)qpc_frequency : 0.0;
}

// High 32 bits: wraps seen; low 32 bits: the last reading. One 64-bit word, so
// that any thread can extend a reading with a compare-and-swap.
static volatile u64 tick_state;

u64 tick_extend(u32 reading)
{
    u64 seen = __atomic_load_n(&tick_state, __ATOMIC_ACQUIRE);
    for (;;) {
        u32 last = (u32)seen;
        u64 wraps = seen >> 32;
        // A reading far below the last one is a wrap; one slightly below is an
        // older reading from a racing thread and belongs to the same epoch.
        // A reading far above it is an older reading from before the last wrap.
        if (reading < last && last - reading > 0x80000000u)
            wraps++;
        else if (reading < last)
            return (wraps << 32) | reading;
        else if (reading - last > 0x80000000u && wraps > 0)
            return ((wraps - 1) << 32) | reading;
        else if (reading == last)
            return seen; // the usual case: a store would only bounce the line between threads
        u64 next = (wraps << 32) | reading;
        if (__atomic_compare_exchange_n(&tick_state, &seen, next, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return next;
    }
}

u64 tick_now()
{
    return tick_extend(clock_source.read_tick());
}

// Whole and part seconds apart, so that the result is exact (no rounding of a
// double product to the unit below) and cannot overflow.
static u64 scale_exact(u64 count, u64 per_second, u32 unit)
{
    return count / per_second * unit + count % per_second * unit / per_second;
}

u64 time_now(u32 unit)
{
    i64 count;
    i64 frequency = qpc_frequency;
    if (frequency > 0 && clock_source.read_counter(&count))
        return count < 0 ? 0 : scale_exact((u64)count, (u64)frequency, unit);
    return scale_exact(clock_source.read_tick(), 1000, unit);
}

int deadline_passed(u64 start, u64 length_ms)
{
    return start + length_ms < tick_now();
}

int deadline_pending(u64 start, u64 length_ms)
{
    return tick_now() < start + length_ms;
}

typedef LONG(NTAPI* NtDelayExecutionFn)(BOOLEAN alertable, LARGE_INTEGER* interval);
static NtDelayExecutionFn nt_delay_execution;

void sleep_resolve()
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (ntdll)
        nt_delay_execution = (NtDelayExecutionFn)(void*)GetProcAddress(ntdll, "NtDelayExecution");
}

static void sleep_for(u32 ms, BOOLEAN alertable)
{
    if (ms > SLEEP_MAX_MS)
        ms = SLEEP_MAX_MS;
    NtDelayExecutionFn delay = nt_delay_execution;
    if (!delay) {
        SleepEx(ms, alertable);
        return;
    }
    // Relative intervals are negative counts of 100 ns.
    LARGE_INTEGER interval;
    interval.QuadPart = -(i64)ms * 10000;
    delay(alertable, &interval);
}

void sleep_ms(u32 ms)
{
    sleep_for(ms, FALSE);
}

void sleep_ms_alertable(u32 ms)
{
    sleep_for(ms, TRUE);
}
