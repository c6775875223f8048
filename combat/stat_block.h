#pragma once
// Per-agent statistics: three sets of 45 counters (own fight, squad fight,
// since the last reset) and the damage tallies of a time window. The stat
// pages compare StatSets; events add to all three sets at once.
#include "foundation/types.h"

enum StatIndex : u32 {
    STAT_CLEANSES = 0,
    STAT_CLEANSES_PLAYERS, STAT_CLEANSES_NPCS, STAT_CLEANSES_GADGETS,
    STAT_STRIPS,
    STAT_STRIPS_PLAYERS, STAT_STRIPS_NPCS, STAT_STRIPS_GADGETS,
    STAT_DAMAGE,
    STAT_DAMAGE_PLAYERS, STAT_DAMAGE_NPCS, STAT_DAMAGE_GADGETS,
    STAT_DAMAGE_TAKEN,
    STAT_DAMAGE_TAKEN_PLAYERS, STAT_DAMAGE_TAKEN_NPCS, STAT_DAMAGE_TAKEN_GADGETS,
    STAT_DEFIANCE_DAMAGE,
    STAT_DEFIANCE_DAMAGE_PLAYERS, STAT_DEFIANCE_DAMAGE_NPCS, STAT_DEFIANCE_DAMAGE_GADGETS,
    STAT_CC_COUNT,
    STAT_CC_COUNT_PLAYERS, STAT_CC_COUNT_NPCS, STAT_CC_COUNT_GADGETS,
    STAT_DISABLED_MS,
    STAT_DISABLED_MS_PLAYERS, STAT_DISABLED_MS_NPCS, STAT_DISABLED_MS_GADGETS,
    STAT_RECOVERED_MS = 28,
    STAT_DOWNS = 29,
    STAT_DOWNS_DAMAGE_CONTRIBUTION = 30,
    STAT_DOWNS_STRIPS_CONTRIBUTION = 31,
    STAT_DOWNS_CC_CONTRIBUTION = 32,
    STAT_KILLS = 33,
    STAT_KILLS_DAMAGE_CONTRIBUTION = 34,
    STAT_TIMES_DOWNED = 35,
    STAT_TIMES_DIED = 36,
    STAT_TAG_DISTANCE_SUM = 37,
    STAT_MINION_SUM = 38,
    STAT_RESURRECTS = 39,
    STAT_RESURRECT_MS = 40,
    STAT_DURATION = 41,
    STAT_DURATION_PLAYERS, STAT_DURATION_NPCS, STAT_DURATION_GADGETS,
    STAT_COUNT = 45,
};

struct StatSet {
    f32 v[STAT_COUNT];
};

struct StatBlock {
    u32 profession;
    u32 elite;
    u32 subgroup;
    u64 build_fingerprint;
    u8 graph_hidden;
    f32 graph_colour[4]; // alpha 0: not chosen yet
    f32 combat_seconds;
    f32 idle_seconds;
    f32 combat_distance;
    f32 idle_distance;
    StatSet own_fight;
    StatSet squad_fight;
    StatSet normalized;
};

struct DamageBlock {
    i32 taken, taken_vs_target;
    i32 dealt, dealt_vs_target;
    i32 friendly_taken, friendly_taken_vs_target;
    i32 friendly_dealt, friendly_dealt_vs_target;
    f32 seconds;
};

void statset_clear(StatSet* set);
// Adds to the counter in all three sets.
void statblock_add(StatBlock* block, u32 index, f32 amount);

// Which of the three parts (players, other characters, gadgets) an event adds
// to, from its kind bits: 0, 1, 2, or -1 when none is set. The first bit set
// wins.
int stat_part_outgoing(u8 kind_bits);
int stat_part_incoming(u8 kind_bits);
