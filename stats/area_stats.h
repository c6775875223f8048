#pragma once
// What the statistics pass computes for the Area Stats and Area Buffs
// windows: per player the damage tallies over a time window, the statistics
// folded under a window's exclude flags, and the buff-table row; and the
// event helpers the statistics builders share.
#include "foundation/types.h"
#include "stats/area_buffs_data.h"
#include "combat/stat_block.h"

struct AgentRecord;
struct BlockPool;
struct CombatState;
struct QueuedEvent;

// Bit i set when exclude flag i is non-zero (vs players, vs npcs, vs gadgets,
// from players, from npcs, from gadgets), matching an event's kind bits.
u8 exclude_mask(const u8 flags[6]);
// 0 when the event's kind bits share a bit with the mask, else 1 when
// start <= time <= end.
int event_in_range(const QueuedEvent* event, u64 start, u64 end, u8 mask);

// The range and events a window walks for an agent: the agent's own view, or
// with the squad flag the squad's fight (current, selected or newest entry)
// under the Area Graphs window's range override.
struct AreaView {
    u64 start, end;
    BlockPool* events;
    const StatBlock* stats;
};
void areastats_view(AgentRecord* agent, int squad_fight, AreaView* out);

void areastats_player_tallies(AgentRecord* agent, u8 mask, u32 last_ms, u32 squad_fight, DamageBlock* out);
// areastats_player_tallies with the squad flag for each of the agents at
// once: the squad's fight is one pool walked once for all of them.
enum { AREASTATS_SQUAD_TALLIES_MAX = 64 };
void areastats_squad_tallies(AgentRecord* const* agents, u32 count, u8 mask, u32 last_ms, DamageBlock* out);
// The same two without a last-milliseconds window, as sums kept between
// calls (kept_rows.h): each call walks only the events pooled since the last
// call with the same agent (or member list) and options, or all of them when
// the kept cursor no longer holds. For the pass's own thread only.
void areastats_player_tallies_kept(AgentRecord* agent, u8 mask, u32 squad_fight, DamageBlock* out);
void areastats_squad_tallies_kept(AgentRecord* const* agents, u32 count, u8 mask, DamageBlock* out);
void areastats_fold_stats(AgentRecord* agent, const u8 exclude[6], u32 squad_fight, StatBlock* out);

// The per-skill working arrays of one Area Buffs rebuild: one element per
// skill id of the skill table; ids outside it have none.
struct BuffTableWork {
    u32 skill_count;
    u8* stacks;
    u8* ignore_active;
    i32* hit_sums;
    i32* polled_sums;
    u8* touched;      // 1 for the ids of touched_ids
    u32* touched_ids; // the ids whose count went up during the current row
    u32 touched_count;
    u8* column; // column + 1 of the id in the current list, 0 when not listed
    u32 list[AREABUFFS_COLUMNS]; // the current list up to its first 0, each id once
    u32 listed;
    u32 set;    // 0 list A, 1 list B
    u8 mask;    // the strike test's mask
    u8 gate;    // the first gate's mask
};
// Allocates the arrays for the window's current list; 0 when they could not be.
int buff_table_work_begin(BuffTableWork* w, CombatState* cs, const AreaBuffsOptions* o);
void buff_table_work_end(BuffTableWork* w);
// One player's row; the event walk only when `walk` is set.
void areabuffs_build_row(BuffTableWork* w, const AreaBuffsOptions* o, AgentRecord* agent, int walk, AreaBuffsRow* row);
// The same row from the player's kept walk state, walking only the events
// pooled since (all of them when the state no longer holds, and always with
// a last-milliseconds window). For the pass's own thread only.
void areabuffs_build_row_kept(BuffTableWork* w, const AreaBuffsOptions* o, AgentRecord* agent, int walk,
                              AreaBuffsRow* row);
