#pragma once
// A squad's fight against one boss, as the benchmark programs fill the pools
// with it: of every ten events six are a player's strike on the boss (one of
// sixteen skills), two the boss's strike back, one a boon that a random
// member gives and one that boon's removal. Each event goes into the squad's
// fight and into its player's own pool, classified as pooling classifies it.
// The sequence is the same in every run: the generator starts from one seed.
#include "combat/agent.h"
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "combat/fight_state.h"
#include "foundation/block_pool.h"
#include "tests/combat/fight_fixture.h"

enum { BENCH_FIGHT_STRIKE_SKILLS = 100, BENCH_FIGHT_STRIKE_KINDS = 16, BENCH_FIGHT_BOSS_SPECIES = 77 };

struct BenchFight {
    AgentRecord** squad;
    u32 squad_count;
    AgentRecord* boss;
    u32 seed = 12345;
    u64 end = 0; // the time of the latest event
};

static inline u32 bench_fight_random(BenchFight* f)
{
    f->seed = f->seed * 1664525u + 1013904223u;
    return f->seed >> 8;
}

static inline QueuedEvent bench_fight_event(BenchFight* f, AgentRecord* player, u64 time)
{
    QueuedEvent e = {};
    e.ev.time = time;
    e.both_in_range = 1;
    e.ev.iff = 1;
    u32 kind = bench_fight_random(f) % 10;
    if (kind < 6) {
        e.category = CAT_STRIKEDAMAGE;
        e.ev.src_agent = player->id, e.ev.dst_agent = f->boss->id;
        e.ev.value = 500 + (i32)(bench_fight_random(f) % 1000);
        e.ev.skill_id = BENCH_FIGHT_STRIKE_SKILLS + (u32)e.ev.value % BENCH_FIGHT_STRIKE_KINDS;
        e.dst_species = BENCH_FIGHT_BOSS_SPECIES;
        e.dst_logged = 1;
        e.kind_bits = 2;
    } else if (kind < 8) {
        e.category = CAT_STRIKEDAMAGE;
        e.ev.src_agent = f->boss->id, e.ev.dst_agent = player->id;
        e.ev.value = 300;
        e.src_logged = 1;
        e.kind_bits = 16;
    } else if (kind < 9) {
        e.category = CAT_BUFFAPPLY;
        e.ev.src_agent = f->squad[bench_fight_random(f) % f->squad_count]->id, e.ev.dst_agent = player->id;
        e.ev.skill_id = fightfx::SKILL_BOON;
        e.ev.value = 2000, e.ev.shield_active = 1, e.ev.iff = 0;
    } else {
        e.category = CAT_BUFFREMOVE;
        e.ev.src_agent = player->id, e.ev.dst_agent = player->id;
        e.ev.skill_id = fightfx::SKILL_BOON;
        e.ev.buff_remove = 2, e.ev.shield_active = 1, e.ev.iff = 0;
    }
    return e;
}

// One event of a random member at the time.
static inline void bench_fight_pool_event(BenchFight* f, u64 time)
{
    AgentRecord* player = f->squad[bench_fight_random(f) % f->squad_count];
    QueuedEvent e = bench_fight_event(f, player, time);
    block_pool_push(fight_state_get()->squad_events, &e);
    agent_classify_event(player, &e);
    block_pool_push(player->fight_events, &e);
}

// The fight's latest activity, of every member and of the squad.
static inline void bench_fight_set_end(BenchFight* f, u64 end)
{
    f->end = end;
    for (u32 i = 0; i < f->squad_count; i++)
        f->squad[i]->last_activity = end;
    fight_state_get()->last_activity = end;
}

// A fresh fight from `start`, `events` of them spread evenly over `length_ms`.
static inline void bench_fight_fill(BenchFight* f, CombatState* cs, u64 start, u64 length_ms, u32 events)
{
    FightState* fs = fight_state_get();
    block_pool_clear(fs->squad_events);
    for (u32 i = 0; i < f->squad_count; i++) {
        block_pool_clear(f->squad[i]->fight_events);
        f->squad[i]->fight_start = start;
    }
    for (u32 i = 0; i < events; i++)
        bench_fight_pool_event(f, start + (u64)i * length_ms / events);
    cs->fight_start = start;
    bench_fight_set_end(f, start + length_ms);
}
