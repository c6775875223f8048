#pragma once
// What the statistics pass keeps between passes so that each pass walks only
// the events appended since the last: per row the sums over the events
// already seen and a cursor after the last of them. A row's sums are kept
// per agent and per the options that change them; a cursor that no longer
// holds (another pool, a pool changed other than by appends, another range
// start, target or member list) makes that row walk its events in full.
// Used only by the pass's own thread.
#include "foundation/block_pool.h"
#include "foundation/types.h"
#include "stats/area_buffs_data.h"

struct AgentRecord;

enum {
    KEPT_TALLY_ROWS = 256,
    KEPT_SQUAD_TALLIES = 8,
    KEPT_SQUAD_MEMBERS = 64,
    KEPT_BUFF_ROWS = 256,
    KEPT_UNUSED_PASSES = 300, // sums unused this long (30 s of passes) are dropped
};

// The range start the kept sums were taken from, and the latest time among
// the events they hold. A kept walk stops before the first event past the
// range's end (it is walked again, with what follows it, at each pass until
// the end reaches it), so the end may move on freely, or back as long as no
// kept event falls behind it.
struct KeptRange {
    u64 start;
    u64 latest;
};
inline void kept_range_begin(KeptRange* r, u64 start)
{
    r->start = start;
    r->latest = 0;
}
inline int kept_range_holds(const KeptRange* r, u64 start, u64 end)
{
    return start == r->start && end >= r->latest;
}
inline void kept_range_see(KeptRange* r, u64 time)
{
    if (time >= r->start && time > r->latest)
        r->latest = time;
}

// One agent's damage tallies.
struct KeptTallies {
    u64 used; // pass stamp, 0 free
    AgentRecord* agent;
    u64 id;
    u8 mask;
    u8 squad_fight;
    u64 target;
    BlockPoolCursor cursor;
    KeptRange range;
    i64 sums[8];
};

// The tallies of a member list over the squad's fight, walked once for all.
struct KeptSquadTallies {
    u64 used;
    u8 mask;
    u32 count;
    AgentRecord* agents[KEPT_SQUAD_MEMBERS];
    u64 ids[KEPT_SQUAD_MEMBERS];
    u64 target;
    BlockPoolCursor cursor;
    KeptRange range;
    i64 sums[KEPT_SQUAD_MEMBERS][8];
};

// The options of an Area Buffs window that change a row's sums.
struct BuffRowKey {
    u32 ids[AREABUFFS_COLUMNS];
    u8 ignore_active[AREABUFFS_COLUMNS];
    u32 skill_count;
    u8 set, hits_taken, hits_boss, mask, gate, squad_fight;
};

// One player's Area Buffs row: its marks, reset flag, sums, stack counts.
struct KeptBuffRow {
    u64 used;
    AgentRecord* agent;
    u64 id;
    BuffRowKey key;
    BlockPoolCursor cursor;
    KeptRange range;
    u64 hit_mark, poll_mark;
    u8 reset_seen;
    i32 hit_sums[AREABUFFS_COLUMNS];    // by position in the list
    i32 polled_sums[AREABUFFS_COLUMNS];
    AreaBuffsRow row;                   // samples and durations
    u32* stack_ids;                     // the buffs with a stack count above 0
    u8* stack_counts;
    u32 stack_count, stack_capacity;
};

// Starts a pass: drops the sums no pass has used for KEPT_UNUSED_PASSES.
void kept_rows_pass_begin();
// The kept sums of the key, or fresh ones with no cursor (the least
// recently used are given up when the table is full). Never null.
KeptTallies* kept_tallies(AgentRecord* agent, u64 id, u8 mask, u8 squad_fight);
KeptSquadTallies* kept_squad_tallies(AgentRecord* const* agents, u32 count, u8 mask);
KeptBuffRow* kept_buff_row(AgentRecord* agent, u64 id, const BuffRowKey* key);
// Stores the counts above 0 of the ids listed (stacks is indexed by id); 0
// when there was no memory (the cursor is then dropped, so the next pass
// walks in full).
int kept_buff_row_store_stacks(KeptBuffRow* k, const u32* ids, u32 n, const u8* stacks);
// Drops everything kept (tests, shutdown).
void kept_rows_release();
