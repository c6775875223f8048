#pragma once
// The 10 ms and 100 ms tick threads: each runs its table of passes on a fixed
// schedule paced on the performance counter, publishes its load in
// TickThreadStats and warns (log file only) when a clock runs backwards.
#include <windows.h>
#include "foundation/tick_stats.h"
#include "foundation/types.h"

struct MainState;

// One pass of a tick thread; `context` is what was registered with it.
typedef void (*TickPass)(void* context);

enum { TICK_PASS_CAPACITY = 8 };

struct TickPassEntry {
    TickPass pass;
    void* context;
};

// The passes of one tick thread, run in registration order on every tick.
// Entries are only appended, so a running thread may see a new one a tick late.
// `periods` is how many of the thread's intervals the schedule moved on since
// its passes last ran: 1, or more after an overrunning pass made the pacer
// drop ticks. A pass that accumulates time counts that many intervals.
struct TickPassTable {
    TickPassEntry entries[TICK_PASS_CAPACITY];
    volatile u32 count;
    u32 periods; // written by the table's own thread before its passes run
};

extern TickPassTable tick_passes_10ms;
extern TickPassTable tick_passes_100ms;

// Appends a pass; 0 when the table is full.
int tick_pass_register(TickPassTable* table, TickPass pass, void* context);
// Empties a table; only while its thread is not running.
void tick_passes_clear(TickPassTable* table);
// The intervals since the table's passes last ran, at least 1; read by a pass.
u32 tick_pass_periods(const TickPassTable* table);

// Pacing state of one tick thread, on its own stack.
struct TickPacer {
    i64 interval;   // ms
    i64 threshold;  // ms: an elapsed time below it means the counter went back
    i64 next_sleep; // ms, slept at the start of the next pacing call
    i64 deadline;   // ms on the performance-counter clock
    u32 warnings;   // bit 0: counter warning given, bit 1: tick warning given
    i64 advanced;   // ms the last call moved the deadline on: one interval,
                    // more when it dropped missed passes
};

enum { PACER_WARNED_COUNTER = 1, PACER_WARNED_TICK = 2 };

// The last tick that any tick thread's pacing read.
extern volatile u64 last_tick_seen;

void tick_pacer_init(TickPacer* pacer, i64 interval_ms);
// Sleeps what the last call planned, measures how late this pass ended against
// the deadline, drops missed deadlines and plans the next sleep. Returns
// interval - elapsed.
i64 tick_thread_pace(TickPacer* pacer);
// Whole intervals of `interval_ms` in what the last pacing call moved the
// schedule on, at least 1: what the next pass is to count.
u32 tick_pacer_periods(const TickPacer* pacer, i64 interval_ms);

// Counts the passes of whole seconds into the thread's TickThreadStats; called
// after every pass (exposed for tests).
void tick_stats_count_second(TickThreadStats* stats);

DWORD WINAPI tick_thread_10ms(void* param);
DWORD WINAPI tick_thread_100ms(void* param);

// Creates one tick thread (the 100 ms one below normal priority) and stores its
// handle in MainState; 0 when it could not be made.
int tick_thread_start(MainState* ms, u32 interval_ms, void* param);
// Closes the handle in MainState and sets it to -1: the thread ends after its
// current pass and pacing sleep. Does not wait.
void tick_thread_stop(MainState* ms, u32 interval_ms);
// Waits up to `timeout_ms` for both stopped tick threads to end; 1 when they have.
int tick_threads_wait_ended(u32 timeout_ms);
