#pragma once
// The combat passes of the two tick threads: every 10 ms the activation and
// sampling step of each live agent; every 100 ms the poll of each live agent,
// the low-tick-rate event, the squad markers, the squad size and centre, the
// fight clock, the expiry of departed members and skill-name merging. The
// statistics pass runs right after it on the same thread.
#include "foundation/types.h"

struct CombatState;

struct CombatPassState {
    u32 squad_size;
    f32 squad_centre[3];
    f32 shown_fight_seconds;
    u64 last_low_rate_event;
};
CombatPassState* combat_pass_state_get();

enum { LOW_TICK_RATE = 20, LOW_RATE_EVENT_MS = 500, SQUAD_MARKERS = 8 };

void combat_pass_10ms(CombatState* cs);
// `periods`: the 100 ms periods since the pass before (more than 1 when its
// thread dropped ticks); the poll's sums and the fight clock count each.
void combat_pass_100ms(CombatState* cs, u32 periods);
// The steps of the 100 ms pass that are not per agent, exposed for tests.
void combat_check_tick_rate(CombatState* cs);
void combat_check_squad_markers(CombatState* cs);
void combat_merge_skill_names(CombatState* cs);

// Connects the agent queries, buff visitors and the passes to the code that
// calls them: the CombatState and fight hooks and the tick threads' tables.
void combat_polling_connect();
