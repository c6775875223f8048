#include "foundation/tick_threads.h"
#include "foundation/clock.h"
#include "foundation/log_file.h"
#include "foundation/worker.h"
#include "foundation/main_state.h"

TickPassTable tick_passes_10ms;
TickPassTable tick_passes_100ms;
volatile u64 last_tick_seen;

int tick_pass_register(TickPassTable* table, TickPass pass, void* context)
{
    u32 n = table->count;
    if (n >= TICK_PASS_CAPACITY)
        return 0;
    table->entries[n] = { pass, context };
    __atomic_store_n(&table->count, n + 1, __ATOMIC_RELEASE);
    return 1;
}

void tick_passes_clear(TickPassTable* table)
{
    __atomic_store_n(&table->count, 0, __ATOMIC_RELEASE);
}

u32 tick_pass_periods(const TickPassTable* table)
{
    return table->periods ? table->periods : 1;
}

void tick_pacer_init(TickPacer* pacer, i64 interval_ms)
{
    pacer->interval = interval_ms;
    pacer->threshold = -interval_ms;
    pacer->next_sleep = interval_ms;
    pacer->deadline = (i64)time_now(1000) + interval_ms;
    pacer->warnings = 0;
    pacer->advanced = interval_ms;
}

i64 tick_thread_pace(TickPacer* pacer)
{
    if (pacer->next_sleep != 0)
        clock_source.sleep_alertable((u32)pacer->next_sleep);
    i64 deadline_before = pacer->deadline;
    i64 now = (i64)time_now(1000);
    i64 elapsed = now - pacer->deadline;
    u32 thread_id = GetCurrentThreadId();
    if (elapsed < pacer->threshold) {
        if (!(pacer->warnings & PACER_WARNED_COUNTER)) {
            pacer->warnings |= PACER_WARNED_COUNTER;
            main_state_get()->timer_not_invariant = 1;
            logfile_printf("warning: thread %u queryperformancecounter timer not invariant", thread_id);
        }
        logfile_printf("warning: thread %u queryperformancecounter time adjustment", thread_id);
        // Re-base on the clock as it now reads: otherwise the deadline stays
        // ahead by the whole jump, every later pass looks like another jump
        // and the thread slows further each time. A clock that jumps is not
        // trusted at full rate: this thread runs at half its rate from now on.
        pacer->deadline = now;
        elapsed = 0;
        pacer->interval *= 2;
        pacer->threshold *= 2;
    }
    if (elapsed > pacer->interval) {
        // Missed passes are dropped, not caught up.
        i64 missed = (elapsed - 1) / pacer->interval;
        elapsed -= missed * pacer->interval;
        pacer->deadline += missed * pacer->interval;
    }
    // The shared mark is read before the clock: every value in it was then
    // read before this reading, so a clock that never runs back cannot be
    // below it. Read after the clock, it may already hold a newer reading of
    // the other tick thread, taken while this one was pre-empted.
    u64 seen = __atomic_load_n(&last_tick_seen, __ATOMIC_ACQUIRE);
    u64 tick = tick_now();
    if (tick < seen && !(pacer->warnings & PACER_WARNED_TICK)) {
        pacer->warnings |= PACER_WARNED_TICK;
        main_state_get()->timer_not_invariant = 1;
        logfile_printf("warning: thread %u timegettime timer not invariant", thread_id);
    }
    __atomic_store_n(&last_tick_seen, tick, __ATOMIC_RELEASE);
    i64 sleep = pacer->interval - elapsed;
    pacer->next_sleep = sleep < 0 ? 0 : sleep > pacer->interval ? pacer->interval : sleep;
    pacer->deadline += pacer->interval;
    // A re-based deadline says nothing of the time that passed: one interval.
    pacer->advanced = pacer->deadline - deadline_before;
    if (pacer->advanced < pacer->interval)
        pacer->advanced = pacer->interval;
    return sleep;
}

u32 tick_pacer_periods(const TickPacer* pacer, i64 interval_ms)
{
    i64 periods = interval_ms > 0 ? pacer->advanced / interval_ms : 1;
    return periods < 1 ? 1 : (u32)periods;
}

// The mark is where the current second began. The first pass only sets it:
// published at once, the first "second" would span from that pass to two
// seconds later.
void tick_stats_count_second(TickThreadStats* stats)
{
    if (stats->next_second_mark == 0) {
        stats->next_second_mark = tick_now();
        return;
    }
    if (!deadline_passed(stats->next_second_mark, 1000))
        return;
    // A thread held up for more than a whole second (the machine slept, the
    // process was paused) starts its next second now. Stepping the mark on by
    // one second per pass instead would publish one pass a second until the
    // mark had caught up: minutes, after a night asleep.
    if (deadline_passed(stats->next_second_mark, 2000))
        stats->next_second_mark = tick_now();
    else
        stats->next_second_mark += 1000;
    stats->passes_last_second = stats->passes_this_second;
    stats->passes_this_second = 0;
}

static void tick_passes_run(TickPassTable* table)
{
    u32 n = __atomic_load_n(&table->count, __ATOMIC_ACQUIRE);
    for (u32 i = 0; i < n; i++)
        table->entries[i].pass(table->entries[i].context);
}

static DWORD tick_thread_run(void* param, i64 interval, HANDLE volatile* handle, TickThreadStats* stats, TickPassTable* passes)
{
    if (thread_attach_routine)
        thread_attach_routine(param);
    TickPacer pacer;
    tick_pacer_init(&pacer, interval);
    passes->periods = 1;
    while (*handle != INVALID_HANDLE_VALUE) {
        stats->passes_this_second++;
        stats->passes_total++;
        u64 t0 = time_now(1000000);
        tick_passes_run(passes);
        stats->last_work_us = time_now(1000000) - t0;
        tick_thread_pace(&pacer);
        // Ticks the pacer dropped still passed: the next pass counts them.
        passes->periods = tick_pacer_periods(&pacer, interval);
        tick_stats_count_second(stats);
    }
    return 0;
}

DWORD WINAPI tick_thread_10ms(void* param)
{
    MainState* ms = main_state_get();
    return tick_thread_run(param, 10, &ms->tick_thread_10ms_handle, &ms->tick_stats_10ms, &tick_passes_10ms);
}

DWORD WINAPI tick_thread_100ms(void* param)
{
    MainState* ms = main_state_get();
    return tick_thread_run(param, 100, &ms->tick_thread_100ms_handle, &ms->tick_stats_100ms, &tick_passes_100ms);
}

// Own handles of the running tick threads, kept for waiting on their end.
static HANDLE tick_thread_own[2];

static HANDLE* tick_thread_field(MainState* ms, u32 interval_ms)
{
    return interval_ms == 10 ? &ms->tick_thread_10ms_handle : &ms->tick_thread_100ms_handle;
}

int tick_thread_start(MainState* ms, u32 interval_ms, void* param)
{
    int slot = interval_ms == 10 ? 0 : 1;
    if (tick_thread_own[slot]) {
        if (WaitForSingleObject(tick_thread_own[slot], 0) != WAIT_OBJECT_0)
            return 0; // the thread of an earlier start still runs
        CloseHandle(tick_thread_own[slot]);
        tick_thread_own[slot] = nullptr;
    }
    // Suspended, so that the handle is stored before the thread first reads it.
    HANDLE thread = CreateThread(nullptr, 0, interval_ms == 10 ? tick_thread_10ms : tick_thread_100ms, param, CREATE_SUSPENDED, nullptr);
    if (!thread)
        return 0;
    DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &tick_thread_own[slot], 0, FALSE, DUPLICATE_SAME_ACCESS);
    SetThreadPriority(thread, interval_ms == 10 ? THREAD_PRIORITY_NORMAL : THREAD_PRIORITY_BELOW_NORMAL);
    TickThreadStats* stats = interval_ms == 10 ? &ms->tick_stats_10ms : &ms->tick_stats_100ms;
    *stats = {};
    *tick_thread_field(ms, interval_ms) = thread;
    ResumeThread(thread);
    return 1;
}

void tick_thread_stop(MainState* ms, u32 interval_ms)
{
    HANDLE* field = tick_thread_field(ms, interval_ms);
    HANDLE thread = *field;
    if (thread == INVALID_HANDLE_VALUE)
        return;
    *field = INVALID_HANDLE_VALUE;
    if (thread)
        CloseHandle(thread);
}

int tick_threads_wait_ended(u32 timeout_ms)
{
    u64 start = tick_now();
    for (HANDLE own : tick_thread_own) {
        if (!own)
            continue;
        u64 spent = tick_now() - start;
        u32 left = spent >= timeout_ms ? 0 : (u32)(timeout_ms - spent);
        if (WaitForSingleObject(own, left) != WAIT_OBJECT_0)
            return 0;
    }
    return 1;
}
