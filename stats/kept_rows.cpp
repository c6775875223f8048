/*
 * Keeps one static block of running sums alive between passes: tallies of single agents, tallies
 * of member lists, and buff rows. kept_rows_pass_begin advances the pass number and empties stale
 * entries; the three lookups then return the entry matching their key, or reset one for it, and
 * stamp it with the current pass. A reset entry has zero sums and a zero cursor, which the caller
 * fills in. Buff rows own two heap arrays and so are cleared through drop_buff_row, while the
 * other two kinds are plain memory.
 */
#include "stats/kept_rows.h"
#include <cstring>
#include "combat/agent.h"
#include "foundation/heap.h"

struct KeptRows {
    u64 pass;
    KeptTallies tallies[KEPT_TALLY_ROWS];
    KeptSquadTallies squad[KEPT_SQUAD_TALLIES];
    KeptBuffRow buffs[KEPT_BUFF_ROWS];
};

static KeptRows kept;

// --- tables --------------------------------------------------------------------------

static void drop_buff_row(KeptBuffRow* k)
{
    heap_free(k->stack_ids);
    heap_free(k->stack_counts);
    memset(k, 0, sizeof(*k));
}

// A free entry (stamp 0) is never stale. One last used in pass 10 survives pass 310 and is dropped
// at the start of pass 311.
static int unused_too_long(u64 used)
{
    return used && used + KEPT_UNUSED_PASSES < kept.pass;
}

void kept_rows_pass_begin()
{
    kept.pass++;
    for (KeptTallies& k : kept.tallies)
        if (unused_too_long(k.used))
            memset(&k, 0, sizeof(k));
    for (KeptSquadTallies& k : kept.squad)
        if (unused_too_long(k.used))
            memset(&k, 0, sizeof(k));
    for (KeptBuffRow& k : kept.buffs)
        if (unused_too_long(k.used))
            drop_buff_row(&k);
}

// Before the first pass the counter is 0, which would mark an entry just handed out as free, so 1
// stands in.
static u64 stamp()
{
    return kept.pass ? kept.pass : 1;
}

// The matching entry, else a free one, else the least recently used.
template <typename Entry, typename Match>
static Entry* find_entry(Entry* entries, u32 n, Match match, int* found)
{
    Entry* oldest = &entries[0];
    for (u32 i = 0; i < n; i++) {
        Entry* e = &entries[i];
        if (e->used && match(e)) {
            *found = 1;
            return e;
        }
        // Once `oldest` is a free entry no used one can displace it. The loop still runs to the
        // end, because the match may lie behind a free entry.
        if (!e->used || (oldest->used && e->used < oldest->used))
            oldest = e;
    }
    *found = 0;
    return oldest;
}

KeptTallies* kept_tallies(AgentRecord* agent, u64 id, u8 mask, u8 squad_fight)
{
    int found;
    KeptTallies* k = find_entry(kept.tallies, KEPT_TALLY_ROWS, [&](KeptTallies* e) {
        return e->agent == agent && e->id == id && e->mask == mask && e->squad_fight == squad_fight;
    }, &found);
    if (!found) {
        memset(k, 0, sizeof(*k));
        k->agent = agent;
        k->id = id;
        k->mask = mask;
        k->squad_fight = squad_fight;
    }
    k->used = stamp();
    return k;
}

// Order counts, and a record must still carry the id stored with it: the same pointer with a new
// id is no match.
static int same_members(const KeptSquadTallies* e, AgentRecord* const* agents, u32 count)
{
    if (e->count != count)
        return 0;
    for (u32 i = 0; i < count; i++)
        if (e->agents[i] != agents[i] || e->ids[i] != agents[i]->id)
            return 0;
    return 1;
}

KeptSquadTallies* kept_squad_tallies(AgentRecord* const* agents, u32 count, u8 mask)
{
    // Keeps the copies below inside the entry's arrays: of 70 agents only the first 64 are
    // compared and stored.
    if (count > KEPT_SQUAD_MEMBERS)
        count = KEPT_SQUAD_MEMBERS;
    int found;
    KeptSquadTallies* k = find_entry(kept.squad, KEPT_SQUAD_TALLIES, [&](KeptSquadTallies* e) {
        return e->mask == mask && same_members(e, agents, count);
    }, &found);
    if (!found) {
        memset(k, 0, sizeof(*k));
        k->mask = mask;
        k->count = count;
        for (u32 i = 0; i < count; i++) {
            k->agents[i] = agents[i];
            k->ids[i] = agents[i]->id;
        }
    }
    k->used = stamp();
    return k;
}

KeptBuffRow* kept_buff_row(AgentRecord* agent, u64 id, const BuffRowKey* key)
{
    int found;
    KeptBuffRow* k = find_entry(kept.buffs, KEPT_BUFF_ROWS, [&](KeptBuffRow* e) {
        // Compares every byte of the key, padding included, so callers need to fill keys from
        // zeroed memory for equal options to match.
        return e->agent == agent && e->id == id && memcmp(&e->key, key, sizeof(*key)) == 0;
    }, &found);
    if (!found) {
        // The entry given up may own stack arrays; a bare memset would leak them.
        drop_buff_row(k);
        k->agent = agent;
        k->id = id;
        k->key = *key;
    }
    k->used = stamp();
    return k;
}

int kept_buff_row_store_stacks(KeptBuffRow* k, const u32* ids, u32 n, const u8* stacks)
{
    // Counting first lets the arrays grow before anything is overwritten: 40 counts get room for
    // 64, 100 get room for 200.
    u32 above = 0;
    for (u32 i = 0; i < n; i++)
        above += stacks[ids[i]] != 0;
    if (above > k->stack_capacity) {
        u32 capacity = above < 64 ? 64 : above * 2;
        auto* new_ids = (u32*)heap_alloc((u64)capacity * sizeof(u32));
        auto* new_counts = (u8*)heap_alloc(capacity);
        if (!new_ids || !new_counts) {
            heap_free(new_ids);
            heap_free(new_counts);
            k->stack_count = 0;
            k->cursor.pool = nullptr;
            return 0;
        }
        heap_free(k->stack_ids);
        heap_free(k->stack_counts);
        k->stack_ids = new_ids;
        k->stack_counts = new_counts;
        k->stack_capacity = capacity;
    }
    u32 kept_n = 0;
    for (u32 i = 0; i < n; i++) {
        u8 count = stacks[ids[i]];
        if (!count)
            continue;
        k->stack_ids[kept_n] = ids[i];
        k->stack_counts[kept_n] = count;
        kept_n++;
    }
    k->stack_count = kept_n;
    return 1;
}

void kept_rows_release()
{
    for (KeptBuffRow& k : kept.buffs)
        drop_buff_row(&k);
    memset(kept.tallies, 0, sizeof(kept.tallies));
    memset(kept.squad, 0, sizeof(kept.squad));
}
