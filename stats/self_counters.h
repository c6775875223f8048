#pragma once
// The local player's running counters for the Self Stats window: damage,
// healing and barrier in each direction, over all events and over those
// against the current target, from the player's own view.
#include "foundation/types.h"

struct AgentRecord;

enum { SELF_IN = 0, SELF_OUT = 1, SELF_DIRECTIONS = 2 };

struct SelfDirectionCounters {
    i32 total_damage; // condition + strike
    i32 condition_damage;
    i32 strike_damage;
    i32 strikes;
    i32 healing;
    i32 barrier;
    f32 result_1, over_90, under_50, moving, flanking;
    i32 result_3, result_4, result_6, result_5;
};

struct SelfStatsCounters {
    SelfDirectionCounters direction[SELF_DIRECTIONS]; // in, then out
};

// Adds the agent's events in its view into both blocks (which the caller
// zeroes): every event into `all`, those that count as vs target into
// `vs_target` as well.
void selfstats_count_events(SelfStatsCounters* all, SelfStatsCounters* vs_target, AgentRecord* agent);
