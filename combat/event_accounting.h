#pragma once
// Adds one processed event to the statistics of one agent (all three
// StatSets), keeps its contact times and activity stamps, and appends the
// event to its fight pool. Worker thread only.
struct AgentRecord;
struct QueuedEvent;
struct CombatState;
#include "foundation/types.h"

enum { SKILL_RESURRECT = 1066, SKILL_STACKED_REMOVAL = 1122, SKILL_SELF_REMOVAL = 720 };

// The tick at which the worker processes the current event: read once per
// event (the clock read costs more than the rest of one accounting call), 0
// outside processing.
extern u64 accounting_now;

void agent_account_event(AgentRecord* agent, QueuedEvent* event, AgentRecord* acting, AgentRecord* other);
