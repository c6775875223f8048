// A squad of 50 players and a boss: produced events (strikes, buff
// applications and removals, activations) through the worker queue, the
// event processing and the accounting, beside the bare worker queue carrying
// one million empty items, in the same run. A session plays many fights: the
// figure is a later fight's, whose pools take the blocks that the fight
// before it left behind; the first fight of the session, which writes into
// fresh pages, is printed beside it.
#include <windows.h>
#include <cstdio>
#include "bench/bench_support.h"
#include "foundation/clock.h"
#include "foundation/fault_guard.h"
#include "foundation/worker.h"
#include "foundation/main_state.h"
#include "tests/combat/fight_fixture.h"

enum { SQUAD = 50, LATER_FIGHTS = 3 };
static u32 events = 1000000;     // the bare queue's items
static u32 fight_events = 100000; // one fight's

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
    for (u32 i = 0; i < events; i++)
        worker_post(empty_item, nullptr);
    drain();
    u64 us = time_now(1000000) - start;
    return events * 1e6 / (f64)(us ? us : 1);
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

// When the last event of the latest run was handed over, from its start: the
// rest of a fight's time is the worker catching up.
static u64 produced_us;

static u64 produce(CombatState* cs, AgentRecord** squad, AgentRecord* boss, u32 count)
{
    u32 stack = 1;
    u64 start = time_now(1000000);
    for (u32 i = 0; queued < count; i++) {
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
    produced_us = time_now(1000000) - start;
    drain();
    return time_now(1000000) - start;
}

static u64 pool_block_bytes_of(BlockPool* pool)
{
    return (u64)pool->block_count * pool->items_per_block * pool->item_size;
}

// Ends a fight as the game does: the stop retires the fight's lists, and
// each agent's pool is replaced (and retired) when it enters combat again.
// Returns the item bytes of the blocks so retired.
static u64 end_fight(CombatState* cs, AgentRecord** agents, u32 count)
{
    FightState* fs = fight_state_get();
    u64 retired = pool_block_bytes_of(fs->fight_log) + pool_block_bytes_of(fs->squad_events);
    combat_fight_stop(cs);
    for (u32 i = 0; i < count; i++) {
        BlockPool* old = agents[i]->fight_events;
        retired += pool_block_bytes_of(old);
        agents[i]->fight_events = agent_new_fight_pool(agents[i]);
        if (!block_pool_destroy_later(old))
            block_pool_delete(old);
    }
    return retired;
}

// The retired pools go to the spare blocks when their delay has passed.
static void wait_for_spares(u64 retired)
{
    u64 want = retired < POOL_SPARE_BYTES ? retired : POOL_SPARE_BYTES;
    want = want / 10 * 8; // the shelves' bound counts flags and records too
    u64 deadline = time_now(1000) + 60000;
    while (block_pool_spares_held() < want && time_now(1000) < deadline)
        Sleep(20);
}

static f64 fight_rate(CombatState* cs, AgentRecord** squad, AgentRecord* boss, u64* us_out)
{
    queued = 0;
    combat_fight_start(cs);
    u64 us = produce(cs, squad, boss, fight_events);
    *us_out = us;
    return queued * 1e6 / (f64)(us ? us : 1);
}

int main(int argc, char** argv)
{
    u32 later_fights = LATER_FIGHTS;
    if (bench_short_mode(&argc, argv))
        events = fight_events = 20000, later_fights = 1;
    heap_init();
    fault_guard_init();
    clock_attach();
    sleep_resolve();
    // The pool block budget and the spare blocks as start-up sets them.
    MainState* ms = main_state_get();
    ms->pool_block_bytes = pool_block_bytes_from_cache(min_cache_size());
    block_pool_spares_limit(POOL_SPARE_BYTES);
    CombatState* cs = fightfx::world();
    ms->worker_thread_handle = INVALID_HANDLE_VALUE;
    if (!worker_start(ms, nullptr)) {
        printf("worker could not be started\n");
        return 1;
    }
    AgentRecord* agents[SQUAD + 1];
    AgentRecord** squad = agents;
    for (u32 i = 0; i < SQUAD; i++) {
        squad[i] = fightfx::live_agent((u16)(100 + i), AGENT_KIND_PLAYER, 1);
        squad[i]->in_combat = 1;
        squad[i]->subgroup = (u16)(1 + i / 5);
    }
    AgentRecord* boss = agents[SQUAD] = fightfx::live_agent(200, AGENT_KIND_CHARACTER, 0);
    boss->species = 4242;
    boss->log_kind = 1;
    boss->in_combat = 1;
    for (u32 i = 0; i < 8; i++)
        cs->skills[300 + i].cast_time = 1.0f;

    // Best of a few runs on either side of the ratio: on a loaded machine a
    // run loses time to other programs, never gains it.
    f64 bare = 0;
    for (u32 run = 0; run < later_fights; run++) {
        f64 rate = bare_queue_rate();
        bare = rate > bare ? rate : bare;
    }
    // The producers alone, each event freed as it is handed over.
    event_sink = free_sink;
    u64 produce_us = produce(cs, squad, boss, fight_events);
    f64 produced_only = queued * 1e6 / (f64)(produce_us ? produce_us : 1);
    combat_processing_connect();
    connected_sink = event_sink;
    event_sink = counting_sink;

    u64 us = 0;
    f64 first = fight_rate(cs, squad, boss, &us);
    u32 fight_log = block_pool_count(fight_state_get()->fight_log);
    u32 squad_list = block_pool_count(fight_state_get()->squad_events);
    u32 boss_pool = block_pool_count(boss->fight_events);
    f64 later = 0;
    for (u32 f = 0; f < later_fights; f++) {
        wait_for_spares(end_fight(cs, agents, SQUAD + 1));
        u64 spare_bytes = block_pool_spares_held();
        f64 rate = fight_rate(cs, squad, boss, &us);
        later = rate > later ? rate : later;
        printf("later fight %u: %llu events in %llu us (the last handed over at %llu us), %.1f MiB of spare blocks at "
               "its start\n",
               f + 1, (unsigned long long)queued, (unsigned long long)us, (unsigned long long)produced_us,
               spare_bytes / 1048576.0);
    }

    printf("%-52s %12s %14s\n", "path", "items", "items/s");
    printf("%-52s %12u %14.0f\n", "bare worker queue, empty items (best run)", (u32)events, bare);
    printf("%-52s %12u %14.0f\n", "produced only (handed over and freed)", fight_events, produced_only);
    printf("%-52s %12u %14.0f\n", "processed, the session's first fight (fresh pages)", fight_events, first);
    printf("%-52s %12u %14.0f\n", "processed, a later fight (blocks of the one before)", fight_events, later);
    printf("a session plays many fights: the figure is its best later fight's (of %u, %u events each)\n",
           later_fights, fight_events);
    bench_print_aim("processing rate / bare queue rate", later / bare, 2, false, 0.15);
    printf("the session's first fight: %.2f of the bare queue rate\n", first / bare);
    printf("first touch of the four event copies alone: %.0f ns per event\n", fresh_copy_ns_per_event());
    printf("one fight: fight log %u, squad list %u, boss pool %u events; pool block budget %u bytes\n", fight_log,
           squad_list, boss_pool, ms->pool_block_bytes);
    return 0;
}
