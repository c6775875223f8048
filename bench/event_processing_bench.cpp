// A squad of 50 players and a boss: one million produced events (strikes,
// buff applications and removals, activations) through the worker queue, the
// event processing and the accounting, beside the bare worker queue carrying
// the same number of empty items, in the same run.
#include <windows.h>
#include <cstdio>
#include "foundation/clock.h"
#include "foundation/fault_guard.h"
#include "foundation/worker.h"
#include "foundation/main_state.h"
#include "tests/combat/fight_fixture.h"

enum { SQUAD = 50, EVENTS = 1000000 };

static volatile LONG64 queued;
static EventSink connected_sink;

static void counting_sink(QueuedEvent* qe)
{
    queued++; // producers run on this one thread
    connected_sink(qe);
}

static void free_sink(QueuedEvent* qe)
{
    queued++;
    queued_event_free(qe);
}

static void mark_done(void* flag)
{
    InterlockedExchange((volatile LONG*)flag, 1);
}

static void empty_item(void*) {}

static void drain()
{
    volatile LONG done = 0;
    worker_post(mark_done, (void*)&done);
    while (!done)
        SwitchToThread();
}

static f64 bare_queue_rate()
{
    u64 start = time_now(1000000);
    for (u32 i = 0; i < EVENTS; i++)
        worker_post(empty_item, nullptr);
    drain();
    u64 us = time_now(1000000) - start;
    return EVENTS * 1e6 / (f64)(us ? us : 1);
}

// What the copies alone cost: every processed event leaves four 128-byte
// copies (fight log, squad list, the pools of both sides) in memory that was
// never touched before.
static f64 fresh_copy_ns_per_event()
{
    const u32 n = 200000, copies = 4;
    u8* fresh = (u8*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, (u64)n * copies * 128);
    if (!fresh)
        return 0;
    u8 record[128] = { 1 };
    u64 start = time_now(1000000);
    for (u64 i = 0; i < (u64)n * copies; i++)
        memcpy(fresh + i * 128, record, 128);
    u64 us = time_now(1000000) - start;
    HeapFree(GetProcessHeap(), 0, fresh);
    return us * 1000.0 / n;
}

static u64 produce(CombatState* cs, AgentRecord** squad, AgentRecord* boss)
{
    u32 stack = 1;
    u64 start = time_now(1000000);
    for (u32 i = 0; queued < EVENTS; i++) {
        AgentRecord* p = squad[i % SQUAD];
        AgentRecord* q = squad[(i + 7) % SQUAD];
        switch (i % 10) {
        case 0: case 1: case 2: case 3: case 4: case 5:
            event_strike(cs, p, boss, fightfx::SKILL_STRIKE + i % 8, 1000 + (i & 255), (i & 3) ? 0 : 100, 0);
            break;
        case 6: case 7:
            event_buff_apply(cs, p, q, fightfx::SKILL_BUFF + i % 16, stack++, 5000, 1, 0, nullptr);
            break;
        case 8:
            event_buff_remove(cs, q, p, fightfx::SKILL_BUFF + i % 16, stack - 1, 2, nullptr);
            break;
        default:
            event_activation_start(cs, p, 300 + i % 4, 1, nullptr);
            event_activation_end(cs, p, 3, 1);
            break;
        }
    }
    drain();
    return time_now(1000000) - start;
}

int main()
{
    heap_init();
    fault_guard_init();
    clock_attach();
    sleep_resolve();
    CombatState* cs = fightfx::world();
    MainState* ms = main_state_get();
    ms->worker_thread_handle = INVALID_HANDLE_VALUE;
    if (!worker_start(ms, nullptr)) {
        printf("worker could not be started\n");
        return 1;
    }
    AgentRecord* squad[SQUAD];
    for (u32 i = 0; i < SQUAD; i++) {
        squad[i] = fightfx::live_agent((u16)(100 + i), AGENT_KIND_PLAYER, 1);
        squad[i]->in_combat = 1;
        squad[i]->subgroup = (u16)(1 + i / 5);
    }
    AgentRecord* boss = fightfx::live_agent(200, AGENT_KIND_CHARACTER, 0);
    boss->species = 4242;
    boss->log_kind = 1;
    boss->in_combat = 1;
    for (u32 i = 0; i < 8; i++)
        cs->skills[300 + i].cast_time = 1.0f;

    f64 bare = bare_queue_rate();
    // The producers alone, each event freed as it is handed over.
    event_sink = free_sink;
    u64 produce_us = produce(cs, squad, boss);
    f64 produced_only = queued * 1e6 / (f64)(produce_us ? produce_us : 1);
    queued = 0;
    combat_processing_connect();
    connected_sink = event_sink;
    event_sink = counting_sink;
    combat_fight_start(cs);
    u64 us = produce(cs, squad, boss);
    f64 processed = queued * 1e6 / (f64)(us ? us : 1);

    printf("%-40s %12s %14s\n", "path", "items", "items/s");
    printf("%-40s %12u %14.0f\n", "bare worker queue, empty items", (u32)EVENTS, bare);
    printf("%-40s %12u %14.0f\n", "produced only (handed over and freed)", (u32)EVENTS, produced_only);
    printf("%-40s %12llu %14.0f\n", "produced, processed and accounted", (unsigned long long)queued, processed);
    printf("processing rate / bare queue rate: %.2f (aim ≥ 0.15)\n", processed / bare);
    printf("first touch of the four event copies alone: %.0f ns per event\n", fresh_copy_ns_per_event());
    printf("fight log %u, squad list %u, boss pool %u events\n", block_pool_count(fight_state_get()->fight_log),
           block_pool_count(fight_state_get()->squad_events), block_pool_count(boss->fight_events));
    return 0;
}
