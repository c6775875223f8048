#pragma once
// Per-agent fight data: the statistics an agent carries, its chain of past
// fights (newest first), the pinned snapshot the windows may show instead,
// and the per-agent rate gate.
//
// The data hangs on AgentRecord::fight_history, so that a departed squad
// member keeps it and a returning one takes it back with its agent id.
#include "foundation/types.h"
#include "combat/stat_block.h"

struct AgentRecord;
struct BlockPool;
struct QueuedEvent;
struct SquadHistoryEntry;

// What a statistics window shows of one agent: the agent's own range and
// events, and with the squad range asked, the squad's.
struct StatsView {
    u64 start, end;
    u32 profession, elite, subgroup;
    BlockPool* events;
    const StatBlock* stats;
    u8 pinned;
    u8 history; // the squad part comes from a history entry
    u64 squad_start, squad_end;
    BlockPool* squad_events;
};

struct FightSnapshot {
    BlockPool* events; // owned
    FightSnapshot* older;
    FightSnapshot* source; // pinned copies: the snapshot copied
    u64 fight_start;
    u64 last_activity;
    u32 profession;
    u32 elite;
    u32 subgroup;
    StatBlock stats;
    char start_time[16];
    char duration[16];
    char target_name[64];
};

struct AgentFightData {
    StatBlock stats;
    DamageBlock damage;
    f32 damage_dealt_sum;
    f32 damage_taken_sum;
    u64 contact_player, contact_character, contact_gadget;
    u64 fight_length_ms;
    u64 last_pooled_tick;
    u16 player_engaged;
    i64 combat_wall_time; // Unix seconds at the last combat entry

    FightSnapshot* history; // newest first
    FightSnapshot* pinned;  // null, or the holder below
    FightSnapshot* pinned_holder;
    u64 override_start, override_end;
    u64 last_snapshot_tick;

    // Down and kill contributions.
    u32 downing_skill;
    u32 killing_skill;
    u64 last_full_health_tick;
    u64 kill_mark;

    // The fight (its start tick) in which the squad last touched the agent.
    u64 last_squad_contact_fight;
    u16 near_self;
};

// The agent's fight data, made on first use. Never null for a real record.
AgentFightData* agent_fight(AgentRecord* agent);
// Frees the data of a record being freed (or of an expired departed member):
// its history chain and pinned holder too.
void agent_fight_free(void* data);

// Event copies in per-agent pools: squad members' blocks are 8 times larger.
BlockPool* agent_new_fight_pool(AgentRecord* agent);

// Ends the agent's current fight: 0 too early (not forced), 1 no snapshot
// kept, 2 a snapshot was put at the head of the history.
int agent_end_fight(AgentRecord* agent, int forced);
void agent_trim_history(AgentRecord* agent);
void history_chain_free(FightSnapshot* chain);
void agent_pin_snapshot(AgentRecord* agent, FightSnapshot* snapshot);
// Pins the entry's share of each agent: its events, range and statistics.
// The entry's list is walked once for all of them, without any lock but each
// agent's own around its install; the caller keeps the entry alive.
void agents_pin_squad_fight(AgentRecord* const* agents, u32 count, SquadHistoryEntry* entry);
void agent_pin_squad_fight(AgentRecord* agent, SquadHistoryEntry* entry);

void agent_stats_view(AgentRecord* agent, StatsView* view, int with_squad_range);
void combat_fight_summary(StatsView* view, AgentRecord* agent);

// The direction bytes of an event relative to the agent.
void agent_classify_event(AgentRecord* agent, QueuedEvent* event);
// Bit 0: the squad did more than half of the hostile damage the agent took;
// bit 1: some came from `other` or its master; bit 2: the squad's part is
// non-zero.
u32 agent_contribution_flags(AgentRecord* agent, AgentRecord* other);
// 1 when the keyed action may run now (ms 0 always may), else 0.
int agent_throttle(AgentRecord* agent, u64 key, u32 ms, AgentRecord* other);

// Damage of a strike (value minus barrier part) or of buff damage that did
// not go into a barrier; 0 for every other event.
i64 event_damage_value(const QueuedEvent* event);
