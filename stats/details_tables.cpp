// Sections: views; skill count; skill rows; target rows; subgroup rows;
// summary; orders; row operations; binding and freeing; the pass's step.
#include "stats/details_tables.h"
#include <cmath>
#include <cstdlib>
#include <cstring>
#include "combat/agent.h"
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "combat/fight_history.h"
#include "combat/name_queue.h"
#include "combat/skill_table.h"
#include "foundation/block_pool.h"
#include "foundation/clock.h"
#include "foundation/heap.h"
#include "foundation/log_file.h"
#include "stats/area_stats.h"
#include "stats/details_series.h"
#include "stats/kept_rows.h"
#include "stats/stats_refresh.h"

// Builds the skill, target and subgroup rows and the summary of a details window from the queued
// events of one agent's range. Builders fill fresh zeroed arrays through visitors called in a
// walk, sort them, then swap them in under the agent's lock. A pass enters at detail_rebuild_panel
// and reaches detail_rebuild, which goes on from kept rows where they still hold and walks the
// whole range otherwise, then redraws the graphs. Order matters: the skill count sets the room of
// the skill rows, and the summary reads skill rows that are already filled.
enum {
    GROUP_GAP_MS = 40,
    TARGET_DURATION_LIMIT_MS = 120000,
    SKILL_NO_INTERRUPT = 1066,
    SKILL_DODGE = 23275,
    SKILL_REMOVAL_CHECKED = 1122,
    SKILL_REMOVAL_OTHERS_ONLY = 720,
    RESULT_KILL = 8,
    RESULT_DOWN = 9,
};

// A size of 0 is asked for as 1 byte, so that callers can take a null result to mean no memory and
// not an empty request.
static void* zeroed(u64 bytes)
{
    void* p = heap_alloc(bytes ? bytes : 1);
    if (p)
        memset(p, 0, bytes ? bytes : 1);
    return p;
}

// The rows of the target and subgroup builds: per direction capacity + 1
// entries and one order over them, all in one zeroed block (null when there
// is no memory).
template <typename Entry> static void* ordered_rows_block(u32 capacity, Entry** entries, Entry*** order)
{
    // The slot functions stop at `capacity`, so the extra row stays zeroed. With a capacity of 0
    // there is still one row to point at.
    u64 rows = (u64)capacity + 1;
    u64 entry_bytes = rows * sizeof(Entry), order_bytes = rows * sizeof(Entry*);
    void* block = zeroed(DETAIL_DIRECTIONS * (entry_bytes + order_bytes));
    if (!block)
        return nullptr;
    u8* at = (u8*)block;
    for (u32 d = 0; d < DETAIL_DIRECTIONS; d++) {
        // The rows of a direction are followed by its pointers, then comes the next direction.
        // entries[0] is therefore the start of the whole block, and publishing and freeing rely on
        // that to release everything through one pointer.
        entries[d] = (Entry*)at;
        at += entry_bytes;
        order[d] = (Entry**)at;
        at += order_bytes;
        // Pointers past the used rows are set as well, so a reader that goes through the order
        // meets a zeroed row with in_use 0 and not a null pointer.
        for (u64 i = 0; i < rows; i++)
            order[d][i] = &entries[d][i];
    }
    return block;
}

// Sorts a target or subgroup build and hands its block to the tables, under
// the agent's lock; a build that dropped rows asks for `growth` more room
// next time.
template <typename Build, typename Tables>
static void ordered_build_publish(Build* b, Tables* tables, AgentRecord* agent, int (*compare)(const void*, const void*),
                                  u32 growth)
{
    // The used pointers alone are sorted, which keeps the unused rows behind them. Sorting comes
    // before the lock, so the lock is held just for the exchange of pointers.
    for (u32 d = 0; d < DETAIL_DIRECTIONS; d++)
        qsort(b->order[d], b->used[d], sizeof(b->order[d][0]), compare);
    agent_lock(agent);
    // The start of the old block, which holds the old rows and orders of all directions.
    void* old = tables->entries[0];
    for (u32 d = 0; d < DETAIL_DIRECTIONS; d++) {
        tables->entries[d] = b->entries[d];
        tables->order[d] = b->order[d];
    }
    // `rows` is the length of the arrays just published, while `capacity` is what the next build
    // will ask for. With a capacity of 100, a growth of 50 and a dropped row, rows becomes 100 and
    // capacity 150.
    tables->rows = b->capacity;
    tables->capacity = b->dropped ? b->capacity + growth : b->capacity;
    agent_unlock(agent);
    // Freed after the exchange, when the tables no longer point into it. A reader must hold the
    // agent's lock for as long as it uses row pointers, not just while it fetches them.
    heap_free(old);
}

// The room the next build of the tables makes: `first` before any build.
template <typename Tables> static u32 next_capacity(const Tables* t, u32 first)
{
    return t->capacity ? t->capacity : first;
}

// A copy of a kept target or subgroup build with its room, published.
template <typename Build, typename Tables>
static void kept_publish_ordered(const Build* kept, Tables* tables, AgentRecord* agent, int (*begin)(Build*, u32),
                                 void (*publish)(Build*, Tables*, AgentRecord*))
{
    // The copy is what gets sorted and given away, so the kept rows stay where their index expects
    // them. When there is no memory for it, the tables keep what they showed before.
    Build out;
    if (!begin(&out, kept->capacity))
        return;
    // Rows are copied but order pointers are not: those that `begin` made already point into the
    // copy's own block, and the kept ones would point into the wrong one.
    for (u32 d = 0; d < DETAIL_DIRECTIONS; d++) {
        memcpy(out.entries[d], kept->entries[d], (u64)kept->used[d] * sizeof(out.entries[d][0]));
        out.used[d] = kept->used[d];
    }
    // Carried over so that publishing the copy raises the capacity for the next build, just as a
    // full walk would.
    out.dropped = kept->dropped;
    publish(&out, tables, agent);
}

// --- views -------------------------------------------------------------------------

void detail_view(AgentRecord* agent, u32 range_selector, u8 mask, DetailView* out)
{
    AreaView v;
    // Any selector other than 0 means the squad's range.
    areastats_view(agent, range_selector ? 1 : 0, &v);
    out->start = v.start;
    out->end = v.end;
    out->events = v.events;
    out->agent = agent;
    out->squad = range_selector ? 1 : 0;
    out->mask = mask;
}

// One walk of an agent's range with one visit.
static void walk_range(AgentRecord* agent, u32 range_selector, u8 mask, DetailVisit visit)
{
    DetailView v;
    detail_view(agent, range_selector, mask, &v);
    detail_walk(&v, 0, &visit, 1);
}

// The agent takes part as source, as target or as master of the source. The target's master is not
// looked at, so what someone else does to the agent's minion is not the agent's event.
static int involves(const QueuedEvent* e, u64 id)
{
    return e->ev.src_agent == id || e->ev.dst_agent == id || (e->src_has_master && e->src_master_id == id);
}

// Returns `e` itself for the agent's own pool and the filled `copy` for the squad's, so a result
// may last just until `copy` is used again. Null means that the event is outside the range, masked
// out or not about this agent.
const QueuedEvent* detail_view_event(const DetailView* v, const QueuedEvent* e, QueuedEvent* copy)
{
    if (!event_in_range(e, v->start, v->end, v->mask))
        return nullptr;
    if (!v->squad)
        return e;
    if (!involves(e, v->agent->id))
        return nullptr;
    // Squad-pool events were classified for whoever pooled them.
    *copy = *e;
    // Classification writes to the copy, because the pooled event is shared and must keep its own
    // classification.
    agent_classify_event(v->agent, copy);
    return copy;
}

// With no target chosen, an event counts if either side is logged. With one, both ends are
// compared, so damage taken from the target counts as well as damage dealt to it.
int detail_vs_target(const QueuedEvent* e, u64 target)
{
    if (!target)
        return e->src_logged || e->dst_logged;
    return e->ev.src_agent == target || e->ev.dst_agent == target;
}

void detail_walk(const DetailView* v, int newest_first, const DetailVisit* visits, u32 count)
{
    if (!v->events || !count)
        return;
    DetailView in_range = *v;
    // The range test runs with an empty mask so that masked events still reach the visitors, with
    // `passes` 0. count_visit relies on this, as it counts them too.
    in_range.mask = 0;
    BlockPoolWalk walk;
    // One buffer serves the whole walk, so a visitor must not keep the event pointer after it
    // returns.
    QueuedEvent copy;
    auto* e = (const QueuedEvent*)(newest_first ? block_pool_last(v->events, &walk) : block_pool_first(v->events, &walk));
    for (; e; e = (const QueuedEvent*)(newest_first ? block_pool_prev(v->events, &walk) : block_pool_next(v->events, &walk))) {
        const QueuedEvent* c = detail_view_event(&in_range, e, &copy);
        if (!c)
            continue;
        // Tested on `c` and not on `e`, since in the squad's pool the kind bits that matter are
        // those found for this agent.
        int passes = !(c->kind_bits & v->mask);
        for (u32 i = 0; i < count; i++)
            visits[i].event(visits[i].state, c, passes);
    }
}

// Row numbers (+ 1) by key (non-zero) in open addressing, at least twice as
// many places as rows, so that a search always ends at the key or a free place.
struct IdIndex {
    u32* keys;
    u32* rows;
    u32 mask;
};

// Gives a power of two, as the mask needs. For 7 rows the starting 16 is already enough; for 10
// rows 2 * 11 = 22 leads to 32. The upper limit stops the shift before it would push the bit out
// and loop for ever.
static u32 id_index_places(u32 rows)
{
    u32 n = 16;
    while (n < 2 * (rows + 1) && n < 0x80000000u)
        n <<= 1;
    return n;
}

// `block` must hold 2 * places numbers, keys in the first half and rows in the second, and must be
// zeroed, because key 0 marks a free place.
static void id_index_at(IdIndex* x, u32* block, u32 places)
{
    x->keys = block;
    x->rows = block + places;
    x->mask = places - 1;
}

// Multiplies to scatter the keys, then steps on from a taken place and wraps at the end. With 16
// places, keys 1 and 17 both start at place 1, so the later one goes to place 2. The result is
// either the key's place or the free one where the caller may enter it.
static u32 id_index_find(const IdIndex* x, u32 key)
{
    u32 h = (key * 2654435761u) & x->mask;
    while (x->keys[h] && x->keys[h] != key)
        h = (h + 1) & x->mask;
    return h;
}

static int is_state_change(const QueuedEvent* e)
{
    return e->category == CAT_STATECHANGE;
}

// The event's directions: its primary one, and its second when it aimed at
// itself; 0 to 2 of them (a direction byte beyond the four is none).
static u32 event_directions(const QueuedEvent* e, u8 out[2])
{
    u32 n = 0;
    // An unusable primary direction does not stop the second one from being used.
    if (e->selector < DETAIL_DIRECTIONS)
        out[n++] = e->selector;
    // The comparison with the primary direction keeps an event from being added twice to the same
    // row.
    if (e->self_targeted && e->self_selector < DETAIL_DIRECTIONS && e->self_selector != e->selector)
        out[n++] = e->self_selector;
    return n;
}

// --- skill count ---------------------------------------------------------------------

// A set per call: one mark per (skill id, from a minion) pair, so that no
// mark left by an earlier call can make a pair look counted.
struct SkillCount {
    u8* seen;
    u32 skills;
    u32 count;
};

static void count_visit(void* state, const QueuedEvent* e, int)
{
    auto* c = (SkillCount*)state;
    // `passes` is ignored, so masked events count as well. Ids past the skill table have no mark
    // and are left out; without marks the count stays 0.
    if (!c->seen || e->ev.skill_id >= c->skills)
        return;
    // Two marks lie side by side per skill: id 5 uses mark 10 for the agent itself and mark 11 for
    // a minion.
    u8* mark = &c->seen[(u64)e->ev.skill_id * 2 + (e->src_has_master ? 1 : 0)];
    if (!*mark) {
        *mark = 1;
        c->count++;
    }
}

static void count_begin(SkillCount* c)
{
    c->skills = combat_state_get()->skill_count;
    c->count = 0;
    c->seen = c->skills ? (u8*)zeroed((u64)c->skills * 2) : nullptr;
}

void detail_count_skills(DetailSkillTables* tables, AgentRecord* agent, u32 range_selector)
{
    DetailView v;
    detail_view(agent, range_selector, 0, &v);
    SkillCount c;
    count_begin(&c);
    DetailVisit visit = { count_visit, &c };
    detail_walk(&v, 0, &visit, 1);
    heap_free(c.seen);
    // This is the room per direction of the next skill build, so the count must run before it. Ids
    // are counted unmerged: two skills merged into one count as 2 though they share a row.
    tables->capacity = c.count;
}

// --- skill rows ----------------------------------------------------------------------

static void range_add(u16* set, f32* lo, f32* hi, f32 v)
{
    if (!*set || v < *lo)
        *lo = v;
    if (!*set || v > *hi)
        *hi = v;
    *set = 1;
}

// The gap is measured from the event that opened the group, not from the one before. After a group
// opened at 1000, an event at 1030 belongs to it and one at 1041 opens the next, although just 11
// ms lie between them.
static int new_group(u64* last, u64 time)
{
    if (time > *last + GROUP_GAP_MS) {
        *last = time;
        return 1;
    }
    return 0;
}

// Applications a minion gives itself stay out of the buff sums.
static int minion_to_itself(const QueuedEvent* e)
{
    return e->dst_has_master && e->ev.dst_agent == e->ev.src_agent;
}

static void add_outcome(SkillEntry* r, const QueuedEvent* e)
{
    r->over_90 += e->ev.src_healthy ? 1 : 0;
    r->under_50 += e->ev.dst_wounded ? 1 : 0;
    r->moving += (e->ev.moving & 1) ? 1 : 0;
    r->flanking += e->ev.facing_angle ? 1 : 0;
    r->reduced += e->dst_defended ? 1 : 0;
}

// Results 3 to 7 go to places 0 to 4, so result 5 lands in results[2]. Result 0 and those above 7
// are not counted here.
static void add_result(u32* result_1, u32* result_2, u32 results[5], u8 result)
{
    if (result == 1)
        (*result_1)++;
    else if (result == 2)
        (*result_2)++;
    else if (result >= 3 && result <= 7)
        results[result - 3]++;
}

static void add_strike(SkillEntry* r, const QueuedEvent* e, int vs)
{
    // Both numbers are widened before the subtraction, so it can't overflow in 32 bits. A value of
    // 500 with an overstack of 120 adds 380 to the total, while the range and the downed total
    // below take the full 500.
    f32 d = (f32)((i64)e->ev.value - (i64)e->ev.overstack);
    u8 result = e->ev.result;
    int final_blow = result == RESULT_KILL || result == RESULT_DOWN;
    r->total += d;
    if (vs)
        r->vs_target_total += d;
    // Strikes without damage count here too; just the kill and down results are left out.
    if (!final_blow)
        r->plain_strikes++;
    if (e->ev.value > 0) {
        r->hits++;
        range_add(&r->strike_range_set, &r->min, &r->max, (f32)e->ev.value);
        if (e->ev.extra)
            r->downed_total += (f32)e->ev.value;
        if (new_group(&r->last_strike, e->ev.time))
            r->groups++;
        // A final blow is a hit and belongs to a group, but it adds nothing to the outcome
        // counters.
        if (!final_blow) {
            add_outcome(r, e);
            add_result(&r->result_1, &r->result_2, r->results, result);
        }
    } else {
        // A strike without a positive value is empty just for results 0 to 2. Results 3 to 7 have
        // counters of their own, so such a strike is not counted as empty as well.
        if (result <= 2)
            r->empty_strikes++;
        if (result >= 3 && result <= 7)
            r->results[result - 3]++;
    }
    // Kills and downs count for players alone, whatever value the strike had.
    if (e->dst_kind == AGENT_KIND_PLAYER) {
        r->kills += result == RESULT_KILL ? 1 : 0;
        r->downs += result == RESULT_DOWN ? 1 : 0;
    }
    if (e->category == CAT_STRIKEDAMAGE && e->ev.shield_active) {
        r->shielded_strikes++;
        r->shield_total += (f32)e->ev.overstack;
    }
}

static void add_tick(SkillEntry* r, const QueuedEvent* e, int vs)
{
    r->condition_ticks++;
    // A shielded tick stays out of the condition total and, if it is damage, goes to the shield
    // total. It still counts as a tick, can open a group and widens the condition range below.
    if (!e->ev.shield_active) {
        r->condition_total += (f32)e->ev.buff_dmg;
        if (vs)
            r->vs_target_condition_total += (f32)e->ev.buff_dmg;
    } else if (e->category == CAT_BUFFDAMAGE) {
        r->shield_total += (f32)e->ev.buff_dmg;
    }
    // A tick with a result is not also counted as reduced, so the two counters never share a tick.
    if (e->ev.result)
        r->result_ticks++;
    else if (e->dst_defended)
        r->reduced++;
    if (new_group(&r->last_condition, e->ev.time))
        r->condition_groups++;
    range_add(&r->condition_range_set, &r->condition_min, &r->condition_max, (f32)e->ev.buff_dmg);
}

// Sums the durations of a buff given. `hits` counts applications here and `total` holds
// milliseconds, which is why readers must look at buff_row before they treat a total as damage.
static void add_application(SkillEntry* r, const QueuedEvent* e)
{
    if (minion_to_itself(e))
        return;
    f32 duration = (f32)e->ev.value;
    // With `extra` set, the overstack number is not taken as wasted duration.
    f32 over = e->ev.extra ? 0.0f : (f32)e->ev.overstack;
    r->total += duration;
    r->hits++;
    if (new_group(&r->last_apply, e->ev.time))
        r->groups++;
    if (e->ev.value > 0)
        range_add(&r->apply_range_set, &r->min, &r->max, duration);
    r->overstack_total += over;
    // A minion as receiver adds to the total, the applications and the overstack, but not to the
    // subgroup and squad sums below.
    if (e->dst_has_master)
        return;
    if (e->src_subgroup == e->dst_subgroup) {
        r->to_own_subgroup += duration;
        r->overstack_own_subgroup += over;
    }
    if (e->squad_acts) {
        r->to_squad += duration;
        r->overstack_squad += over;
    }
}

// Codes 3 and 5 both end a cast as completed and 4 as interrupted, each adding its value to the
// time of that outcome. Other codes change nothing.
static void add_activation(SkillEntry* r, const QueuedEvent* e)
{
    switch (e->ev.activation) {
    case 1: r->starts += 1.0f; break;
    case 3:
    case 5:
        r->completions += 1.0f;
        r->completion_ms += (f32)e->ev.value;
        break;
    case 4:
        r->interruptions += 1.0f;
        r->interruption_ms += (f32)e->ev.value;
        break;
    }
}

void skill_entry_add_event(SkillEntry* r, const QueuedEvent* e, int vs)
{
    if (is_state_change(e))
        return;
    // Tested before the switch because it does not depend on the category: a removal adds here and
    // may add to its category's sums as well.
    if (e->ev.buff_remove == 3 && !minion_to_itself(e))
        r->manual_removal_total += (f32)e->ev.value;
    switch (e->category) {
    case CAT_STRIKEDAMAGE:
    case CAT_STRIKEHEAL: add_strike(r, e, vs); break;
    case CAT_BUFFDAMAGE:
    case CAT_BUFFHEAL: add_tick(r, e, vs); break;
    case CAT_BUFFAPPLY: add_application(r, e); break;
    case CAT_ACTIVATION: add_activation(r, e); break;
    case CAT_DEFIANCE:
        r->defiance_hits++;
        r->defiance_total += (f32)e->ev.value;
        break;
    case CAT_PSEUDO_HIT: r->pseudo_hits += e->ev.value > 0 ? 1 : 0; break;
    case CAT_CROWD_CONTROL:
        r->crowd_control_hits++;
        r->crowd_control_total += (f32)e->ev.value;
        break;
    }
}

// One build's working state: the new arrays and, per direction, the row of
// each (merged skill, from a minion).
struct SkillBuild {
    u32 capacity;
    u32 skill_count;
    u64 target;
    void* block;
    SkillEntry* entries[DETAIL_DIRECTIONS];
    // Two orders over the same rows; `entries` itself stays in the order in which rows were made,
    // which the index needs.
    SkillEntry** by_damage[DETAIL_DIRECTIONS];
    SkillEntry** by_total[DETAIL_DIRECTIONS];
    u32 used[DETAIL_DIRECTIONS];
    IdIndex index[DETAIL_DIRECTIONS];
    // One block for the indexes of all directions. Rows are looked up just while events are added,
    // so publishing frees it.
    u32* index_block;
};

static int is_buff_event(const QueuedEvent* e)
{
    return e->ev.buff || e->skill_is_buff;
}

// The row of an event in one direction: the new rows-used count, -1 when the
// event makes no row, -2 when the table is full.
static int skill_slot(SkillBuild* b, const QueuedEvent* e, u8 direction, int vs)
{
    CombatState* cs = combat_state_get();
    SkillRecord* own = skill_record_get(cs, e->ev.skill_id);
    u32 m = own->merged_into;
    // A skill merged into 0 or into an id past the table gets no row in any direction.
    if (!m || m >= b->skill_count)
        return -1;
    u32 minion = e->src_has_master ? 1 : 0;
    IdIndex* index = &b->index[direction];
    // Own and minion rows of a skill get neighbouring keys: for merged skill 7 these are 15 and
    // 16.
    u32 key = m * 2 + minion + 1;
    u32 at = id_index_find(index, key);
    SkillEntry* rows = b->entries[direction];
    if (index->keys[at]) {
        SkillEntry* r = &rows[index->rows[at] - 1];
        if (r->in_use && r->skill->merged_into == m && (is_buff_event(e) || r->from_minion == minion)) {
            skill_entry_add_event(r, e, vs);
            return (int)b->used[direction];
        }
    }
    // This test stands after the lookup on purpose: an event with no value, result or buff, such
    // as a cast start, still adds to a row that exists but can't make a new one.
    if (is_state_change(e) || !(e->ev.value || e->ev.result || e->ev.buff))
        return -1;
    // Returns before anything is changed, so the caller may make room and offer the same event
    // again. The kept walk does this.
    if (b->used[direction] >= b->capacity)
        return -2;
    SkillEntry* r = &rows[b->used[direction]++];
    r->in_use = 1;
    r->buff_row = is_buff_event(e) ? 1 : 0;
    r->from_minion = (u16)minion;
    r->skill = skill_record_get(cs, m);
    index->keys[at] = key;
    // `used` has already been raised, so it is the number of the new row plus 1, the form the
    // index stores.
    index->rows[at] = b->used[direction];
    skill_entry_add_event(r, e, vs);
    return (int)b->used[direction];
}

static void skill_visit(void* state, const QueuedEvent* e, int passes)
{
    if (!passes)
        return;
    auto* b = (SkillBuild*)state;
    u8 dirs[2];
    u32 n = event_directions(e, dirs);
    // Worked out once, as it depends on the event and the target but not on the direction.
    int vs = n ? detail_vs_target(e, b->target) : 0;
    for (u32 i = 0; i < n; i++)
        skill_slot(b, e, dirs[i], vs);
}

static int skill_build_begin(SkillBuild* b, u32 capacity)
{
    CombatState* cs = combat_state_get();
    memset(b, 0, sizeof(*b));
    b->capacity = capacity;
    b->skill_count = cs->skill_count;
    // Read once at the start, so that all rows of a build are measured against the same target
    // even if the selection changes meanwhile.
    b->target = combat_selected_target_id(cs);
    u64 rows = (u64)capacity + 1;
    u64 entries = rows * sizeof(SkillEntry), orders = rows * sizeof(SkillEntry*);
    u32 places = id_index_places(capacity);
    // Per direction the block holds the rows, then the two orders. The index is a separate block
    // because it goes at publication, while this one passes to the tables.
    b->block = zeroed(DETAIL_DIRECTIONS * (entries + 2 * orders));
    b->index_block = (u32*)zeroed((u64)DETAIL_DIRECTIONS * 2 * places * sizeof(u32));
    if (!b->block || !b->index_block) {
        heap_free(b->block);
        heap_free(b->index_block);
        logfile_printf("error: details skill rows not rebuilt: no memory for %u rows", capacity);
        return 0;
    }
    u8* at = (u8*)b->block;
    for (u32 d = 0; d < DETAIL_DIRECTIONS; d++) {
        b->entries[d] = (SkillEntry*)at;
        at += entries;
        b->by_damage[d] = (SkillEntry**)at;
        at += orders;
        b->by_total[d] = (SkillEntry**)at;
        at += orders;
        for (u64 i = 0; i < rows; i++)
            b->by_damage[d][i] = b->by_total[d][i] = &b->entries[d][i];
        id_index_at(&b->index[d], b->index_block + (u64)d * 2 * places, places);
    }
    return 1;
}

static void skill_build_publish(SkillBuild* b, DetailSkillTables* tables, AgentRecord* agent)
{
    heap_free(b->index_block);
    for (u32 d = 0; d < DETAIL_DIRECTIONS; d++) {
        // The first order ranks buff rows by their condition damage and the second by their summed
        // duration, since both live in the same row.
        qsort(b->by_damage[d], b->used[d], sizeof(SkillEntry*), skill_rows_by_kind_total_cmp);
        qsort(b->by_total[d], b->used[d], sizeof(SkillEntry*), skill_rows_by_total_cmp);
    }
    agent_lock(agent);
    void* old = tables->entries[0];
    for (u32 d = 0; d < DETAIL_DIRECTIONS; d++) {
        tables->entries[d] = b->entries[d];
        tables->by_damage[d] = b->by_damage[d];
        tables->by_total[d] = b->by_total[d];
    }
    // `capacity` is left alone here, unlike in the target and subgroup tables, because it comes
    // from the skill count and not from dropped rows.
    tables->rows = b->capacity;
    agent_unlock(agent);
    heap_free(old);
}

// Takes its room from tables->capacity, so detail_count_skills must have run for the same agent
// and range. If the build can't start, the old tables stay.
void detail_build_skill_tables(DetailSkillTables* tables, AgentRecord* agent, u32 range_selector, u8 mask)
{
    SkillBuild b;
    if (!skill_build_begin(&b, tables->capacity))
        return;
    walk_range(agent, range_selector, mask, { skill_visit, &b });
    skill_build_publish(&b, tables, agent);
}

// --- target rows ---------------------------------------------------------------------

void target_entry_add_event(TargetEntry* r, const QueuedEvent* e)
{
    switch (e->category) {
    case CAT_BUFFAPPLY:
        // Buffs the agent gives itself are left out, and so are very long ones: a duration of
        // 119999 ms counts and 120000 ms does not.
        if (e->ev.src_agent == e->ev.dst_agent || e->ev.value >= TARGET_DURATION_LIMIT_MS)
            return;
        if (e->ev.iff) {
            r->foe_buff_durations += (f32)e->ev.value;
            r->foe_applications++;
        } else {
            r->friendly_buff_durations += (f32)e->ev.value;
            r->friendly_applications++;
        }
        return;
    case CAT_BUFFDAMAGE:
    case CAT_BUFFHEAL:
        if (e->ev.shield_active)
            r->shield_damage += (f32)e->ev.buff_dmg;
        else
            r->condition_damage += (f32)e->ev.buff_dmg;
        return;
    case CAT_STRIKEDAMAGE:
    case CAT_STRIKEHEAL:
        r->strikes++;
        // The strike is split as the skill rows do it: a shielded value of 500 with an overstack
        // of 120 gives 380 strike damage and 120 shield damage.
        r->strike_damage += (f32)((i64)e->ev.value - (i64)e->ev.overstack);
        if (e->ev.shield_active) {
            r->shielded_strikes++;
            r->shield_damage += (f32)e->ev.overstack;
        }
        // A final blow has added its damage and its strike by now, but takes no part in the
        // outcome counters.
        if (e->ev.result == RESULT_KILL || e->ev.result == RESULT_DOWN)
            return;
        r->moving += (e->ev.moving & 1) ? 1 : 0;
        r->flanking += e->ev.facing_angle ? 1 : 0;
        r->reduced += e->dst_defended ? 1 : 0;
        add_result(&r->result_1, &r->result_2, r->results, e->ev.result);
        return;
    }
}

struct TargetBuild {
    u32 capacity;
    void* block;
    TargetEntry* entries[DETAIL_DIRECTIONS];
    TargetEntry** order[DETAIL_DIRECTIONS];
    u32 used[DETAIL_DIRECTIONS];
    IdIndex index[DETAIL_DIRECTIONS];
    u32* index_block;
    u32 dropped;
};

// Kinds other than characters and gadgets share the one name_none record. A null from a lookup
// makes target_slot skip the event.
static NameRecord* target_name(CombatState* cs, u32 id, u32 kind)
{
    if (kind == AGENT_KIND_CHARACTER)
        return combat_find_name_record(cs, id, cs->name_pools[NAME_POOL_SPECIES]);
    if (kind == AGENT_KIND_GADGET)
        return combat_find_name_record(cs, id, cs->name_pools[NAME_POOL_GADGETS]);
    return cs->name_none;
}

static int target_slot(TargetBuild* b, const QueuedEvent* e, u8 direction)
{
    // The comparison rests on the order of the category values: those up to CAT_BUFFREMOVE make no
    // target row.
    if (!e->ev.skill_id || e->category <= CAT_BUFFREMOVE)
        return -1;
    // Odd directions are the incoming ones, where the other party is the source; in the even ones
    // it is the receiver.
    int source_side = direction == 1 || direction == 3;
    u32 id = source_side ? e->src_species : e->dst_species;
    u32 kind = source_side ? e->src_kind : e->dst_kind;
    IdIndex* index = &b->index[direction];
    // The key is the id plus 1, because an id of 0 is possible and key 0 would mean a free place.
    u32 at = id_index_find(index, id + 1);
    TargetEntry* rows = b->entries[direction];
    if (!index->keys[at]) {
        if (b->used[direction] >= b->capacity) {
            b->dropped = 1;
            return -2;
        }
        // Looked up before a row is taken, so a missing name leaves neither a half-filled row nor
        // an index entry behind. Name and kind come from the first event with this id, and later
        // events just add to the row.
        NameRecord* name = target_name(combat_state_get(), id, kind);
        if (!name)
            return -1;
        TargetEntry* r = &rows[b->used[direction]++];
        r->in_use = 1;
        r->id = id;
        r->kind = kind;
        r->name = name;
        index->keys[at] = id + 1;
        index->rows[at] = b->used[direction];
    }
    // Reached for new and old rows alike, so the event that makes a row is counted in it.
    target_entry_add_event(&rows[index->rows[at] - 1], e);
    return (int)b->used[direction];
}

static void target_visit(void* state, const QueuedEvent* e, int passes)
{
    if (!passes)
        return;
    auto* b = (TargetBuild*)state;
    u8 dirs[2];
    u32 n = event_directions(e, dirs);
    for (u32 i = 0; i < n; i++)
        target_slot(b, e, dirs[i]);
}

static int target_build_begin(TargetBuild* b, u32 capacity)
{
    memset(b, 0, sizeof(*b));
    b->capacity = capacity;
    u32 places = id_index_places(capacity);
    b->block = ordered_rows_block(capacity, b->entries, b->order);
    b->index_block = (u32*)zeroed((u64)DETAIL_DIRECTIONS * 2 * places * sizeof(u32));
    if (!b->block || !b->index_block) {
        heap_free(b->block);
        heap_free(b->index_block);
        logfile_printf("error: details target rows not rebuilt: no memory for %u rows", capacity);
        return 0;
    }
    for (u32 d = 0; d < DETAIL_DIRECTIONS; d++)
        id_index_at(&b->index[d], b->index_block + (u64)d * 2 * places, places);
    return 1;
}

static void target_build_publish(TargetBuild* b, DetailTargetTables* tables, AgentRecord* agent)
{
    heap_free(b->index_block);
    ordered_build_publish(b, tables, agent, target_rows_cmp, DETAIL_TARGET_CAPACITY);
}

static u32 target_capacity(const DetailTargetTables* t)
{
    return next_capacity(t, DETAIL_TARGET_CAPACITY);
}

void detail_build_target_tables(DetailTargetTables* tables, AgentRecord* agent, u32 range_selector, u8 mask)
{
    TargetBuild b;
    if (!target_build_begin(&b, target_capacity(tables)))
        return;
    walk_range(agent, range_selector, mask, { target_visit, &b });
    target_build_publish(&b, tables, agent);
}

// --- subgroup rows -------------------------------------------------------------------

struct SubgroupBuild {
    u32 capacity;
    void* block;
    SubgroupEntry* entries[DETAIL_DIRECTIONS];
    SubgroupEntry** order[DETAIL_DIRECTIONS];
    u32 used[DETAIL_DIRECTIONS];
    u32 dropped;
};

static int subgroup_slot(SubgroupBuild* b, const QueuedEvent* e, u8 direction, u32 strip_type)
{
    CombatState* cs = combat_state_get();
    if (e->category != CAT_BUFFAPPLY || !e->ev.skill_id || skill_record_get(cs, e->ev.skill_id)->type != strip_type)
        return -1;
    // Outgoing buffs are grouped by the receiver's subgroup and incoming ones by the giver's.
    u32 key = (direction == 0 || direction == 2) ? e->dst_subgroup : e->src_subgroup;
    f32 duration = 0.0f;
    // Just buffs between players add time. Others of the same type still make a row for their
    // subgroup, with a total of 0.
    if (e->src_kind == AGENT_KIND_PLAYER && e->dst_kind == AGENT_KIND_PLAYER && !minion_to_itself(e))
        duration = (f32)e->ev.value;
    SubgroupEntry* rows = b->entries[direction];
    // Goes through the used rows one by one, which is why this build has no index block.
    for (u32 i = 0; i < b->used[direction]; i++)
        if (rows[i].in_use && rows[i].subgroup == key) {
            rows[i].total += duration;
            return (int)b->used[direction];
        }
    if (b->used[direction] >= b->capacity) {
        b->dropped = 1;
        return -2;
    }
    SubgroupEntry* r = &rows[b->used[direction]++];
    r->in_use = 1;
    r->subgroup = key;
    r->total = duration;
    return (int)b->used[direction];
}

static void subgroup_visit(void* state, const QueuedEvent* e, int passes)
{
    if (!passes || e->category != CAT_BUFFAPPLY)
        return;
    auto* b = (SubgroupBuild*)state;
    u8 dirs[2];
    u32 n = event_directions(e, dirs);
    for (u32 i = 0; i < n; i++)
        subgroup_slot(b, e, dirs[i], combat_state_get()->constants.type_740);
}

static int subgroup_build_begin(SubgroupBuild* b, u32 capacity)
{
    memset(b, 0, sizeof(*b));
    b->capacity = capacity;
    b->block = ordered_rows_block(capacity, b->entries, b->order);
    if (!b->block) {
        logfile_printf("error: details subgroup rows not rebuilt: no memory for %u rows", capacity);
        return 0;
    }
    return 1;
}

static void subgroup_build_publish(SubgroupBuild* b, DetailSubgroupTables* tables, AgentRecord* agent)
{
    ordered_build_publish(b, tables, agent, subgroup_rows_cmp, DETAIL_SUBGROUP_GROWTH);
}

static u32 subgroup_capacity(const DetailSubgroupTables* t)
{
    return next_capacity(t, DETAIL_SUBGROUP_CAPACITY);
}

void detail_build_subgroup_tables(DetailSubgroupTables* tables, AgentRecord* agent, u32 range_selector, u8 mask)
{
    SubgroupBuild b;
    if (!subgroup_build_begin(&b, subgroup_capacity(tables)))
        return;
    walk_range(agent, range_selector, mask, { subgroup_visit, &b });
    subgroup_build_publish(&b, tables, agent);
}

// --- summary -------------------------------------------------------------------------

void removal_list_add(BlockPool* list, const QueuedEvent* e, u8 key)
{
    if (!list)
        return;
    BlockPoolWalk walk;
    // Searches from the newest entry back. An entry belongs to a skill and a key together, so one
    // skill can have a strip entry and a cleanse entry in the same list.
    for (auto* r = (RemovalEntry*)block_pool_last(list, &walk); r; r = (RemovalEntry*)block_pool_prev(list, &walk))
        if (r->skill_id == e->ev.skill_id && r->key == key) {
            r->count++;
            r->result_sum += e->ev.result;
            // Going through a signed 64-bit number keeps negative values right in an unsigned sum:
            // adding -5 and then 8 wraps around and leaves 3.
            r->buff_damage_sum += (u64)(i64)e->ev.buff_dmg;
            r->value_sum += (u64)(i64)e->ev.value;
            return;
        }
    RemovalEntry n = { e->ev.skill_id, 1, e->ev.result, key, (u64)(i64)e->ev.buff_dmg, (u64)(i64)e->ev.value };
    block_pool_push(list, &n);
}

static void cancel_list_add(BlockPool* list, u32 skill_id, f32 count, f32 ms)
{
    if (!list)
        return;
    BlockPoolWalk walk;
    // The agent's own row and the minion's row of a skill both come here, and the search by skill
    // id joins them into one entry.
    for (auto* c = (CancelEntry*)block_pool_first(list, &walk); c; c = (CancelEntry*)block_pool_next(list, &walk))
        if (c->skill_id == skill_id) {
            c->count += (u32)count;
            c->time_wasted += ms;
            return;
        }
    CancelEntry n = { skill_id, (u32)count, ms };
    block_pool_push(list, &n);
}

// The fields named as percentages hold plain counts from here on, until group_percents turns them
// into shares.
static void group_add_counters(DetailHitGroup* g, const SkillEntry* r)
{
    g->hits += (f32)r->hits;
    g->critical_pct += (f32)r->result_1;
    g->glance_pct += (f32)r->result_2;
    g->reduced_pct += (f32)r->reduced;
    g->under_50_pct += (f32)r->under_50;
    g->over_90_pct += (f32)r->over_90;
    g->moving_pct += (f32)r->moving;
    g->flanking_pct += (f32)r->flanking;
    for (u32 i = 0; i < 5; i++)
        g->results[i] += (f32)r->results[i];
    g->empty_strikes += (f32)r->empty_strikes;
}

// Kills, downs, shields and downed damage count for every row of a group.
static void group_add_finals(DetailHitGroup* g, const SkillEntry* r)
{
    g->kills += (f32)r->kills;
    g->downs += (f32)r->downs;
    g->shield_total += r->shield_total;
    g->downed_pct += r->downed_total;
}

// Call this once per group, after all rows have been added, as a second call would scale the
// results again. 30 critical hits out of 120 become 25. The lower limit of 1 avoids a division by
// zero when nothing hit.
static void group_percents(DetailHitGroup* g, f32 damage)
{
    f32 hits = fmaxf(g->hits, 1.0f);
    f32* counts[] = { &g->critical_pct, &g->glance_pct, &g->reduced_pct, &g->under_50_pct,
                      &g->over_90_pct, &g->moving_pct, &g->flanking_pct };
    for (f32* c : counts)
        *c = *c / hits * 100.0f;
    // Until here this field held the downed damage itself, so it is divided by the damage and not
    // by the hits.
    g->downed_pct = g->downed_pct / fmaxf(damage, 1.0f) * 100.0f;
}

static void summary_outgoing(DetailSummary* s, SkillEntry* const rows, u32 n)
{
    // Stops at the first unused row, so the rows in use must stand together at the front. The
    // order among them does not matter.
    for (u32 i = 0; rows && i < n && rows[i].in_use; i++) {
        const SkillEntry* r = &rows[i];
        DetailHitGroup* g = r->from_minion ? &s->minion : &s->own;
        group_add_finals(g, r);
        // For a buff row `total` is a duration, so just its condition damage is used and the hit
        // counters are passed over.
        if (r->buff_row) {
            g->condition_total += r->condition_total;
            // Minion damage is kept in the minion group and once more as the minion part of the
            // agent's own group.
            if (r->from_minion)
                s->own.minion_total += r->condition_total;
            continue;
        }
        g->total += r->total;
        group_add_counters(g, r);
        u32 id = r->skill ? r->skill->id : 0;
        if (r->interruptions > 0.0f && id != SKILL_NO_INTERRUPT) {
            s->interruptions += r->interruptions;
            s->interruption_ms += r->interruption_ms;
            cancel_list_add(s->cancels, id, r->interruptions, r->interruption_ms);
        }
        if (r->from_minion)
            s->own.minion_total += r->total;
        else
            s->completion_pct += r->completion_ms;
    }
}

// All incoming rows share one group. Strikes from minions go to minion_total instead of total,
// while their condition damage goes to both condition_total and minion_total.
static void summary_incoming(DetailSummary* s, SkillEntry* const rows, u32 n)
{
    DetailHitGroup* g = &s->incoming;
    for (u32 i = 0; rows && i < n && rows[i].in_use; i++) {
        const SkillEntry* r = &rows[i];
        group_add_finals(g, r);
        if (r->buff_row) {
            g->condition_total += r->condition_total;
            if (r->from_minion)
                g->minion_total += r->condition_total;
            continue;
        }
        group_add_counters(g, r);
        if (r->from_minion)
            g->minion_total += r->total;
        else
            g->total += r->total;
    }
}

static int removal_counts(CombatState* cs, const QueuedEvent* e)
{
    if (e->ev.buff_remove != 1 || !e->ev.src_agent || !e->ev.dst_agent)
        return 0;
    SkillRecord* skill = skill_record_get(cs, e->ev.skill_id);
    if (skill->stacking_type == cs->constants.stacking_type_38134)
        return 0;
    // Two skills have a condition of their own: the first counts from result 2 upwards, the second
    // when source and target differ.
    if (e->ev.skill_id == SKILL_REMOVAL_CHECKED && e->ev.result <= 1)
        return 0;
    if (e->ev.skill_id == SKILL_REMOVAL_OTHERS_ONLY && e->ev.src_agent == e->ev.dst_agent)
        return 0;
    return 1;
}

static void removal_sums(f32* count, u64* buff_damage, u64* value, const QueuedEvent* e)
{
    *count += 1.0f;
    *buff_damage += (u64)(i64)e->ev.buff_dmg;
    *value += (u64)(i64)e->ev.value;
}

// A removal of all stacks: the agent cleansing itself, bearing the buff
// someone removed, or removing it from someone.
static void summary_removal(CombatState* cs, DetailSummary* s, const QueuedEvent* e)
{
    u32 type = skill_record_get(cs, e->ev.skill_id)->type;
    u32 cleanse = cs->constants.type_736, strip = cs->constants.type_740;
    // A cleanse by the agent on itself has its own sums and list, and the early return keeps it
    // out of the two groups below.
    if (e->ev.src_agent == e->ev.dst_agent && type == cleanse) {
        removal_sums(&s->self_cleanse_count, &s->self_cleanse_buff_damage, &s->self_cleanse_value, e);
        removal_list_add(s->self_removals, e, REMOVAL_KEY_STRIP);
        return;
    }
    // In the incoming directions the agent bore the buff; otherwise it did the removing. Buff
    // types that are neither of the two kinds are dropped.
    DetailHitGroup* g = (e->selector == 1 || e->selector == 3) ? &s->incoming : &s->own;
    if (type == cleanse) {
        removal_sums(&g->cleanse_count, &g->cleanse_buff_damage, &g->cleanse_value, e);
        removal_list_add(g->removals, e, REMOVAL_KEY_CLEANSE);
    } else if (type == strip) {
        removal_sums(&g->strip_count, &g->strip_buff_damage, &g->strip_value, e);
        removal_list_add(g->removals, e, REMOVAL_KEY_STRIP);
    }
}

// The events' part of the summary, in pool order: removals, dodges and the
// downed time, each down lasting until the next up or death, or until the
// newest event of the view.
struct SummaryEvents {
    DetailSummary* s;
    u64 newest;
    u32 downs_open;
    u64 down_times;
};

static void close_downs(SummaryEvents* x, u64 until)
{
    // Just the number of open downs and the sum of their start times are needed. Downs at 1000 and
    // 1500 that end at 4000 give 2 * 4000 - 2500 = 5500 ms. Resetting both afterwards makes a
    // further call add nothing.
    if (x->downs_open)
        x->s->downed_ms += (f32)((f64)x->downs_open * (f64)until - (f64)x->down_times);
    x->downs_open = 0;
    x->down_times = 0;
}

static void summary_visit(void* state, const QueuedEvent* c, int passes)
{
    if (!passes)
        return;
    auto* x = (SummaryEvents*)state;
    CombatState* cs = combat_state_get();
    DetailSummary* s = x->s;
    if (c->ev.time > x->newest)
        x->newest = c->ev.time;
    if (removal_counts(cs, c))
        summary_removal(cs, s, c);
    if (c->ev.skill_id == SKILL_DODGE) {
        if (c->ev.activation == 1)
            s->dodges += 1.0f;
        else if (c->ev.activation == 5)
            s->dodge_pct += (f32)c->ev.buff_dmg;
    }
    // Downs and deaths of minions don't count towards the agent's downed time.
    if (c->category == CAT_STATECHANGE && !c->src_has_master) {
        u8 sc = c->ev.state_change;
        if (sc == SC_CHANGE_UP || sc == SC_CHANGE_DEAD) {
            close_downs(x, c->ev.time);
        } else if (sc == SC_CHANGE_DOWN) {
            x->downs_open++;
            x->down_times += c->ev.time;
        }
    }
}

enum { SUMMARY_LIST_ITEMS_PER_BLOCK = 32 }; // the lists hold a few skills each

static BlockPool* new_list(u32 item_size)
{
    return block_pool_new(SUMMARY_LIST_ITEMS_PER_BLOCK, item_size);
}

static void summary_lists_free(DetailSummary* s)
{
    BlockPool* lists[] = { s->own.removals, s->incoming.removals, s->self_removals, s->cancels };
    for (BlockPool* l : lists)
        if (l)
            block_pool_delete(l);
    // Cleared so that a summary whose lists are gone can be freed once more without touching them.
    s->own.removals = s->incoming.removals = s->self_removals = s->cancels = nullptr;
}

static void summary_begin(DetailSummary* s, const DamageBlock* tallies)
{
    // Overwrites the list pointers without freeing them, so `s` must not own any lists when it
    // comes in.
    memset(s, 0, sizeof(*s));
    // A range shorter than a second counts as one: 300 damage in 0.4 seconds shows as 300 per
    // second, not 750.
    f32 seconds = fmaxf(tallies->seconds, 1.0f);
    s->seconds = seconds;
    s->own.rate = (f32)tallies->dealt / seconds;
    s->own.rate_vs_target = (f32)tallies->dealt_vs_target / seconds;
    s->incoming.rate = (f32)tallies->taken / seconds;
    s->incoming.rate_vs_target = (f32)tallies->taken_vs_target / seconds;
    s->own.removals = new_list(sizeof(RemovalEntry));
    s->incoming.removals = new_list(sizeof(RemovalEntry));
    s->self_removals = new_list(sizeof(RemovalEntry));
    s->cancels = new_list(sizeof(CancelEntry));
}

static void summary_rows(DetailSummary* s, SkillEntry* const out_rows, SkillEntry* const in_rows, u32 rows,
                         const DamageBlock* tallies)
{
    summary_outgoing(s, out_rows, rows);
    summary_incoming(s, in_rows, rows);
    // The percentages come after both row loops because they need the finished counts. The agent
    // and its minions are both measured against the whole damage dealt.
    group_percents(&s->own, (f32)tallies->dealt);
    group_percents(&s->minion, (f32)tallies->dealt);
    group_percents(&s->incoming, (f32)tallies->taken);
    // 15000 ms of completed casts in 60 seconds give 25 percent.
    s->completion_pct = s->completion_pct / 1000.0f / s->seconds * 100.0f;
}

static void summary_publish(DetailSummary* s, SummaryEvents* x, DetailSummary* summary, AgentRecord* agent)
{
    // Downs still open are taken to last until the newest event that was walked.
    close_downs(x, x->newest);
    s->dodge_pct = fminf(s->dodge_pct / 1000.0f / s->seconds * 100.0f, 100.0f);
    BlockPool* sorted[] = { s->own.removals, s->incoming.removals, s->self_removals };
    for (BlockPool* l : sorted)
        if (l)
            block_pool_sort(l, removal_list_cmp);
    agent_lock(agent);
    // The structure is exchanged whole, lists included, so the lists of `s` belong to the window
    // from here on and the caller must not free them. The old lists go after the lock is released.
    DetailSummary old = *summary;
    *summary = *s;
    agent_unlock(agent);
    summary_lists_free(&old);
}

// Expects the row arrays of directions 0 and 1 themselves, not a sorted order over them, filled
// for the same range and mask as the events walked here.
void detail_build_summary(AgentRecord* agent, SkillEntry* const out_rows, SkillEntry* const in_rows,
                          const DamageBlock* tallies, u32 rows, DetailSummary* summary, u32 range_selector, u8 mask)
{
    DetailSummary s;
    summary_begin(&s, tallies);
    summary_rows(&s, out_rows, in_rows, rows, tallies);
    SummaryEvents x = { &s, 0, 0, 0 };
    walk_range(agent, range_selector, mask, { summary_visit, &x });
    summary_publish(&s, &x, summary, agent);
}

// --- orders --------------------------------------------------------------------------

template <class T> static const T* row_at(const void* p)
{
    // The sorted elements are pointers to rows, so a comparator receives a pointer to a pointer.
    // The list orders below expect the same from block_pool_sort.
    return *(T* const*)p;
}

static int in_use_first(u16 a, u16 b)
{
    // If just `a` is in use this is 0 - 1 = -1, which puts it in front. The counting loops stop at
    // the first unused row and depend on that.
    return (int)(b != 0) - (int)(a != 0);
}

static int larger_first(f64 a, f64 b)
{
    // Compared and not subtracted, since a difference of 0.4 turned into an int would look like a
    // tie.
    return a > b ? -1 : a < b ? 1 : 0;
}

static int smaller_first(u64 a, u64 b)
{
    return a < b ? -1 : a > b ? 1 : 0;
}

static u32 skill_id_of(const SkillEntry* r)
{
    return r->skill ? r->skill->id : 0;
}

int skill_rows_by_total_cmp(const void* a, const void* b)
{
    const SkillEntry *x = row_at<SkillEntry>(a), *y = row_at<SkillEntry>(b);
    if (int c = in_use_first(x->in_use, y->in_use))
        return c;
    if (int c = larger_first(x->total, y->total))
        return c;
    // The sign is turned round, so equal totals put the larger skill id first. qsort keeps no
    // order among equals, so without this rule tied rows could change places between builds.
    return -smaller_first(skill_id_of(x), skill_id_of(y));
}

static f64 kind_value(const SkillEntry* r)
{
    // Fractions are cut off first: 10.2 and 10.9 count as equal here and are then ordered by skill
    // id.
    return trunc((f64)(r->buff_row ? r->condition_total : r->total));
}

int skill_rows_by_kind_total_cmp(const void* a, const void* b)
{
    const SkillEntry *x = row_at<SkillEntry>(a), *y = row_at<SkillEntry>(b);
    if (int c = in_use_first(x->in_use, y->in_use))
        return c;
    if (int c = larger_first(kind_value(x), kind_value(y)))
        return c;
    return -smaller_first(skill_id_of(x), skill_id_of(y));
}

int target_rows_cmp(const void* a, const void* b)
{
    const TargetEntry *x = row_at<TargetEntry>(a), *y = row_at<TargetEntry>(b);
    if (int c = in_use_first(x->in_use, y->in_use))
        return c;
    // Each part is cut off before adding, so 10.6 and 5.6 give 15 and not 16.
    f64 vx = trunc((f64)x->strike_damage) + trunc((f64)x->condition_damage);
    f64 vy = trunc((f64)y->strike_damage) + trunc((f64)y->condition_damage);
    if (int c = larger_first(vx, vy))
        return c;
    return smaller_first(x->id, y->id);
}

int subgroup_rows_cmp(const void* a, const void* b)
{
    const SubgroupEntry *x = row_at<SubgroupEntry>(a), *y = row_at<SubgroupEntry>(b);
    if (int c = in_use_first(x->in_use, y->in_use))
        return c;
    if (int c = larger_first(x->total, y->total))
        return c;
    return smaller_first(x->subgroup, y->subgroup);
}

int removal_list_cmp(const void* a, const void* b)
{
    const RemovalEntry *x = row_at<RemovalEntry>(a), *y = row_at<RemovalEntry>(b);
    // Ascending, so the entry with the most removals comes last, the opposite of the row orders
    // above.
    if (x->count != y->count)
        return x->count < y->count ? -1 : 1;
    if (int c = smaller_first((u32)x->value_sum, (u32)y->value_sum))
        return c;
    return smaller_first(x->skill_id, y->skill_id);
}

int cancel_list_by_count_cmp(const void* a, const void* b)
{
    const CancelEntry *x = row_at<CancelEntry>(a), *y = row_at<CancelEntry>(b);
    if (int c = smaller_first(x->count, y->count))
        return c;
    return smaller_first(x->skill_id, y->skill_id);
}

int cancel_list_by_time_cmp(const void* a, const void* b)
{
    const CancelEntry *x = row_at<CancelEntry>(a), *y = row_at<CancelEntry>(b);
    // Differences below a hundredth count as none: 12.345 against 12.340 gives 0.5, which is cut
    // to 0, and the skill id decides.
    i64 d = (i64)(((f64)x->time_wasted - (f64)y->time_wasted) * 100.0);
    if (d)
        return d < 0 ? -1 : 1;
    return smaller_first(x->skill_id, y->skill_id);
}

// --- row operations ------------------------------------------------------------------

static u32 direction_of(u32 incoming, u32 friendly)
{
    // Gives 0 for outgoing, 1 for incoming, and the same plus 2 for friendly. The row builders
    // depend on this layout when they take odd directions as incoming.
    return (incoming ? 1 : 0) + (friendly ? 2 : 0);
}

SkillEntry** detail_pick_skill_rows(u32 incoming, u32 buffs, u32 friendly, const DetailSkillTables* t)
{
    u32 d = direction_of(incoming, friendly);
    // The array belongs to the tables and is freed when the next build is published, so hold the
    // agent's lock while using it.
    return buffs ? t->by_total[d] : t->by_damage[d];
}

TargetEntry** detail_pick_target_rows(u32 incoming, u32 friendly, const DetailTargetTables* t)
{
    return t->order[direction_of(incoming, friendly)];
}

SubgroupEntry** detail_pick_subgroup_rows(u32 incoming, u32 friendly, const DetailSubgroupTables* t)
{
    (void)incoming;
    // Subgroups are always shown by receiver, so just the outgoing directions 0 and 2 are picked.
    return t->order[friendly ? 2 : 0];
}

u32 subgroup_rows_in_use(SubgroupEntry* const* rows, u32 n)
{
    u32 i = 0;
    // Counts up to the first unused row, which works because the orders put used rows in front.
    while (rows && i < n && rows[i]->in_use)
        i++;
    return i;
}

u32 target_rows_in_use(TargetEntry* const* rows, u32 n)
{
    u32 i = 0;
    while (rows && i < n && rows[i]->in_use)
        i++;
    return i;
}

static int row_passes(const SkillEntry* r, u32 kind, u32 keep_empty)
{
    if (kind == SKILL_KIND_BUFFS)
        return r->buff_row;
    // Outside the buff view, a buff row appears when it did condition damage or when empty rows
    // are wanted.
    return !r->buff_row || r->condition_total != 0.0f || keep_empty;
}

u32 skill_rows_count(u32 kind, u32 n, SkillEntry* const* rows, u32 keep_empty)
{
    u32 count = 0;
    for (u32 i = 0; rows && i < n && rows[i]->in_use; i++)
        if (row_passes(rows[i], kind, keep_empty))
            count++;
    return count;
}

enum { SKILL_TOTAL_LIMIT = 2000000000 };

// Adds to the sums and raises the maxima that the caller passes in, so these must be set
// beforehand.
u32 skill_rows_totals(SkillEntry* const* rows, u32 n, u32 kind, f32* sum, f32* max, f32* vs_sum, f32* vs_max,
                      u32 keep_empty)
{
    u32 count = 0;
    for (u32 i = 0; rows && i < n && rows[i]->in_use; i++) {
        const SkillEntry* r = rows[i];
        if (!row_passes(r, kind, keep_empty))
            continue;
        count++;
        f32 v, vs;
        // For a row with condition damage that number is shown, as the total of a buff row is a
        // duration and would not fit a damage column.
        if (kind == SKILL_KIND_DAMAGE && r->condition_total != 0.0f) {
            v = r->condition_total;
            vs = r->vs_target_condition_total;
        } else {
            // Totals from the limit upwards stay out of the sum and the maximum, yet the row has
            // already been counted, so the result still agrees with skill_rows_count.
            if (kind != SKILL_KIND_DAMAGE && r->total >= (f32)SKILL_TOTAL_LIMIT)
                continue;
            v = r->total;
            vs = r->vs_target_total;
        }
        *sum += v;
        *vs_sum += vs;
        *max = fmaxf(*max, v);
        *vs_max = fmaxf(*vs_max, vs);
    }
    return count;
}

// --- binding and freeing -------------------------------------------------------------

void detail_data_bind(DetailData* d, AgentRecord* agent)
{
    d->agent = agent;
    // Remembered apart from the record, so that detail_rebuild_panel can notice when the record
    // has come to stand for a different agent.
    d->agent_id = agent ? agent->id : 0;
    d->targets.capacity = DETAIL_TARGET_CAPACITY;
    d->subgroups.capacity = DETAIL_SUBGROUP_CAPACITY;
    d->graph_width = DETAIL_GRAPH_MIN_WIDTH;
}

void detail_data_free(DetailData* d)
{
    // In all three tables the first row array is the start of the block, so this releases the rows
    // and orders of all directions. No lock is taken here.
    heap_free(d->skills.entries[0]);
    heap_free(d->targets.entries[0]);
    heap_free(d->subgroups.entries[0]);
    // This also sets the capacities to 0, after which the target and subgroup builds fall back to
    // their first sizes.
    memset(&d->skills, 0, sizeof(d->skills));
    memset(&d->targets, 0, sizeof(d->targets));
    memset(&d->subgroups, 0, sizeof(d->subgroups));
    summary_lists_free(&d->summary);
    detail_series_free(d);
}

// --- the pass's step -----------------------------------------------------------------

// The builders share walks: the skill count, the target and subgroup rows
// one; the skill rows and the summary's events the next (the skill rows'
// room is the count); then the graphs one more.
static void rebuild_walking_all(DetailData* d, const DetailView* v, const DamageBlock* tallies)
{
    AgentRecord* agent = d->agent;
    SkillCount count;
    count_begin(&count);
    TargetBuild targets;
    SubgroupBuild subgroups;
    int have_targets = target_build_begin(&targets, target_capacity(&d->targets));
    int have_subgroups = subgroup_build_begin(&subgroups, subgroup_capacity(&d->subgroups));
    DetailVisit first[3] = { { count_visit, &count } };
    u32 n = 1;
    // A build that got no memory is left out of the walk and not published, so its old table stays
    // while the others are renewed.
    if (have_targets)
        first[n++] = { target_visit, &targets };
    if (have_subgroups)
        first[n++] = { subgroup_visit, &subgroups };
    detail_walk(v, 0, first, n);
    heap_free(count.seen);
    // Must be set before skill_build_begin below, which makes that many rows. This is why the
    // skill rows can't join the first walk.
    d->skills.capacity = count.count;
    if (have_targets)
        target_build_publish(&targets, &d->targets, agent);
    if (have_subgroups)
        subgroup_build_publish(&subgroups, &d->subgroups, agent);

    SkillBuild skills;
    int have_skills = skill_build_begin(&skills, d->skills.capacity);
    DetailSummary s;
    summary_begin(&s, tallies);
    SummaryEvents x = { &s, 0, 0, 0 };
    DetailVisit second[2] = { { summary_visit, &x } };
    n = 1;
    if (have_skills)
        second[n++] = { skill_visit, &skills };
    detail_walk(v, 0, second, n);
    if (have_skills) {
        // Read while the rows still belong to the build, before publishing hands them over.
        // Without skill rows the summary still has its rates, removals, dodges and downed time.
        summary_rows(&s, skills.entries[0], skills.entries[1], skills.capacity, tallies);
        skill_build_publish(&skills, &d->skills, agent);
    }
    summary_publish(&s, &x, &d->summary, agent);
}

// --- kept walks ------------------------------------------------------------------------

// What a window's tables hold is kept between passes with a cursor after
// the last event walked, so that a pass walks only the events pooled since.
// The kept rows are copied out at each publication. They hold while the
// view's pool (and its serial), range start, mask, range kind, selected
// target and row capacities stay; otherwise the window walks in full again.
// Used only by the pass's thread.
enum { KEPT_DETAILS = 16, KEPT_DETAILS_UNUSED_MS = 30000, KEPT_FIRST_SKILL_ROWS = 16 };

struct KeptDetails {
    const DetailData* owner;
    u64 agent_id;
    u64 used_tick;
    BlockPoolCursor cursor;
    KeptRange range;
    u8 mask;
    u32 range_selector;
    u64 target;
    u32 skill_count;
    // The room the builds were begun with. Comparing it with what a new build would get shows when
    // dropped rows call for a fresh walk.
    u32 target_capacity, subgroup_capacity;
    SkillCount count;
    SkillBuild skills; // room grows as rows come
    TargetBuild targets;
    SubgroupBuild subgroups;
    DetailSummary events; // the summary's event part and its lists
    SummaryEvents x;
};
static KeptDetails kept_details[KEPT_DETAILS];

static void kept_release(KeptDetails* k)
{
    heap_free(k->count.seen);
    heap_free(k->skills.block);
    heap_free(k->skills.index_block);
    heap_free(k->targets.block);
    heap_free(k->targets.index_block);
    heap_free(k->subgroups.block);
    summary_lists_free(&k->events);
    // Zeroing also clears the owner, which is how kept_for knows a free slot.
    memset(k, 0, sizeof(*k));
}

static int kept_holds(const KeptDetails* k, const DetailData* d, const DetailView* v, u64 target)
{
    CombatState* cs = combat_state_get();
    return block_pool_cursor_holds(&k->cursor, v->events) && kept_range_holds(&k->range, v->start, v->end)
           && k->mask == v->mask && k->range_selector == d->range_selector && k->target == target
           && k->skill_count == cs->skill_count && k->target_capacity == target_capacity(&d->targets)
           && k->subgroup_capacity == subgroup_capacity(&d->subgroups);
}

static int kept_begin(KeptDetails* k, const DetailData* d, const DetailView* v, u64 target)
{
    kept_release(k);
    k->owner = d;
    k->agent_id = d->agent->id;
    k->mask = v->mask;
    k->range_selector = d->range_selector;
    k->target = target;
    k->skill_count = combat_state_get()->skill_count;
    k->target_capacity = target_capacity(&d->targets);
    k->subgroup_capacity = subgroup_capacity(&d->subgroups);
    count_begin(&k->count);
    // With no skills there is nothing to mark, so a missing mark array is a failure just when
    // there are some.
    int made = (k->count.seen || !k->skill_count) && skill_build_begin(&k->skills, KEPT_FIRST_SKILL_ROWS);
    made = made && target_build_begin(&k->targets, k->target_capacity);
    made = made && subgroup_build_begin(&k->subgroups, k->subgroup_capacity);
    // No list of cancels is made here: cancels come from the finished skill rows and are gathered
    // anew at each publication.
    k->events.own.removals = new_list(sizeof(RemovalEntry));
    k->events.incoming.removals = new_list(sizeof(RemovalEntry));
    k->events.self_removals = new_list(sizeof(RemovalEntry));
    // Points into this same slot, so a kept state must not be copied to another address as it
    // stands.
    k->x = { &k->events, 0, 0, 0 };
    if (!made) {
        kept_release(k);
        return 0;
    }
    // Replaces what skill_build_begin read, so the rows are counted against the very target that
    // kept_holds will compare later.
    k->skills.target = target;
    block_pool_cursor_start(v->events, &k->cursor);
    kept_range_begin(&k->range, v->start);
    return 1;
}

// The kept state of the window, walked on or begun afresh; null when there
// was no memory for one.
static KeptDetails* kept_for(const DetailData* d, const DetailView* v, u64 target)
{
    u64 now = tick_now();
    KeptDetails* found = nullptr;
    KeptDetails* spare = &kept_details[0];
    for (KeptDetails& k : kept_details) {
        if (k.owner == d && k.agent_id == d->agent->id)
            found = &k;
        else if (k.owner && k.used_tick + KEPT_DETAILS_UNUSED_MS < now)
            kept_release(&k);
        // A free slot is taken if there is one, otherwise the one used longest ago, whose rows are
        // given up when kept_begin releases it.
        if (!k.owner || (spare->owner && k.used_tick < spare->used_tick))
            spare = &k;
    }
    // A state that no longer fits is begun again in the same slot, so a window does not come to
    // hold two.
    if (found && !kept_holds(found, d, v, target) && !kept_begin(found, d, v, target))
        return nullptr;
    if (!found && !kept_begin(spare, d, v, target))
        return nullptr;
    KeptDetails* k = found ? found : spare;
    k->used_tick = now;
    return k;
}

// Twice the room for the kept rows, the rows and their index carried over.
static int kept_skills_grow(SkillBuild* b)
{
    SkillBuild bigger;
    if (!skill_build_begin(&bigger, b->capacity * 2))
        return 0;
    // Carried over because skill_build_begin reads the current selection, which need not be the
    // target these rows were counted against.
    bigger.target = b->target;
    for (u32 d = 0; d < DETAIL_DIRECTIONS; d++) {
        memcpy(bigger.entries[d], b->entries[d], (u64)b->used[d] * sizeof(SkillEntry));
        bigger.used[d] = b->used[d];
        // The rows keep their numbers, but the index has to be built again, as a key's place
        // depends on the size of the table. The key must be formed exactly as in skill_slot, or
        // later events would miss their row.
        for (u32 i = 0; i < b->used[d]; i++) {
            const SkillEntry* r = &b->entries[d][i];
            u32 key = r->skill->merged_into * 2 + r->from_minion + 1;
            u32 at = id_index_find(&bigger.index[d], key);
            bigger.index[d].keys[at] = key;
            bigger.index[d].rows[at] = i + 1;
        }
    }
    // Freed after everything has been copied. When the larger build can't be made, the old one is
    // left as it was and stays usable.
    heap_free(b->block);
    heap_free(b->index_block);
    *b = bigger;
    return 1;
}

static void kept_skill_event(SkillBuild* b, const QueuedEvent* e, int passes)
{
    if (!passes)
        return;
    u8 dirs[2];
    u32 n = event_directions(e, dirs);
    int vs = n ? detail_vs_target(e, b->target) : 0;
    for (u32 i = 0; i < n; i++)
        if (skill_slot(b, e, dirs[i], vs) == -2 && kept_skills_grow(b))
            skill_slot(b, e, dirs[i], vs);
}

static void kept_walk(KeptDetails* k, const DetailView* v)
{
    DetailView in_range = *v;
    in_range.mask = 0;
    QueuedEvent copy;
    for (;;) {
        // Saved before each step, because the cursor can't be left on an event once it has been
        // read.
        BlockPoolCursor before = k->cursor;
        auto* e = (const QueuedEvent*)block_pool_cursor_next(&k->cursor);
        if (!e)
            break;
        if (e->ev.time > v->end) {
            k->cursor = before; // walked again once the range reaches it
            break;
        }
        // Told of each event taken from the pool, even if it turns out not to concern this agent.
        kept_range_see(&k->range, e->ev.time);
        const QueuedEvent* c = detail_view_event(&in_range, e, &copy);
        if (!c)
            continue;
        int passes = !(c->kind_bits & v->mask);
        count_visit(&k->count, c, passes);
        target_visit(&k->targets, c, passes);
        subgroup_visit(&k->subgroups, c, passes);
        summary_visit(&k->x, c, passes);
        // Used in place of skill_visit because the kept rows start small and may have to grow
        // during the walk.
        kept_skill_event(&k->skills, c, passes);
    }
}

// A copy of the kept skill rows with room for `capacity`, published.
static void kept_publish_skills(const SkillBuild* kept, u32 capacity, DetailSkillTables* tables, AgentRecord* agent,
                                SkillBuild* out)
{
    // The room is raised to the fullest direction, so that the copies below always fit.
    for (u32 d = 0; d < DETAIL_DIRECTIONS; d++)
        if (kept->used[d] > capacity)
            capacity = kept->used[d];
    if (!skill_build_begin(out, capacity))
        return;
    // The copy's index stays empty, since no more events are added to it and publishing frees it.
    for (u32 d = 0; d < DETAIL_DIRECTIONS; d++) {
        memcpy(out->entries[d], kept->entries[d], (u64)kept->used[d] * sizeof(SkillEntry));
        out->used[d] = kept->used[d];
    }
    tables->capacity = capacity;
    skill_build_publish(out, tables, agent);
}

// Takes over just what came from events. The other numbers of a group are worked out again from
// the rows and the tallies, so copying them would count them twice.
static void copy_removal_part(DetailHitGroup* to, const DetailHitGroup* from)
{
    to->strip_count = from->strip_count;
    to->strip_buff_damage = from->strip_buff_damage;
    to->strip_value = from->strip_value;
    to->cleanse_count = from->cleanse_count;
    to->cleanse_buff_damage = from->cleanse_buff_damage;
    to->cleanse_value = from->cleanse_value;
    // Appended to a list of its own, because the published summary gives its lists to the window,
    // which frees them at the next publication.
    if (to->removals && from->removals)
        block_pool_append_to(from->removals, to->removals);
}

static void kept_publish_summary(KeptDetails* k, const SkillBuild* rows, const DamageBlock* tallies, DetailData* d)
{
    DetailSummary s;
    summary_begin(&s, tallies);
    const DetailSummary& e = k->events;
    copy_removal_part(&s.own, &e.own);
    copy_removal_part(&s.incoming, &e.incoming);
    s.self_cleanse_count = e.self_cleanse_count;
    s.self_cleanse_buff_damage = e.self_cleanse_buff_damage;
    s.self_cleanse_value = e.self_cleanse_value;
    if (s.self_removals && e.self_removals)
        block_pool_append_to(e.self_removals, s.self_removals);
    s.dodges = e.dodges;
    // Still in milliseconds. The percentage is made in this copy, so the kept value can go on
    // growing in the next pass.
    s.dodge_pct = e.dodge_pct;
    s.downed_ms = e.downed_ms;
    summary_rows(&s, rows->entries[0], rows->entries[1], rows->capacity, tallies);
    // Publishing closes open downs, which must happen in a copy. With a down at 1000 and the
    // newest event at 3000 this pass shows 2000 ms; if the next pass reaches 5000, the down is
    // still open and gives 4000 ms.
    SummaryEvents x = k->x;
    x.s = &s;
    summary_publish(&s, &x, &d->summary, d->agent);
}

static int rebuild_kept(DetailData* d, const DetailView* v, const DamageBlock* tallies)
{
    u64 target = combat_selected_target_id(combat_state_get());
    KeptDetails* k = kept_for(d, v, target);
    // Returning 0 sends detail_rebuild to the full walk, which needs no kept state.
    if (!k)
        return 0;
    kept_walk(k, v);
    AgentRecord* agent = d->agent;
    kept_publish_ordered(&k->targets, &d->targets, agent, target_build_begin, target_build_publish);
    kept_publish_ordered(&k->subgroups, &d->subgroups, agent, subgroup_build_begin, subgroup_build_publish);
    // Starts zeroed, and its row arrays stay null if the copy can't be made. The summary's loops
    // test for that and add no rows.
    SkillBuild published = {};
    kept_publish_skills(&k->skills, k->count.count, &d->skills, agent, &published);
    // `published` still points to the rows just given to the tables, so this must run before
    // another build replaces them.
    kept_publish_summary(k, &published, tallies, d);
    // The room the next pass offers changed: that build walks in full.
    if (k->target_capacity != target_capacity(&d->targets) || k->subgroup_capacity != subgroup_capacity(&d->subgroups))
        kept_release(k);
    return 1;
}

void detail_rebuild(DetailData* d)
{
    DetailView v;
    detail_view(d->agent, d->range_selector, d->exclude_mask, &v);
    DamageBlock tallies = {};
    // Worked out before the lock is taken, so that the lock covers just the copy into the window's
    // data.
    areastats_player_tallies_kept(d->agent, v.mask, d->range_selector ? 1 : 0, &tallies);
    agent_lock(d->agent);
    d->tallies = tallies;
    agent_unlock(d->agent);
    // With no pool of events the full walk visits nothing and publishes empty tables, which clears
    // what was shown before.
    if (!v.events || !rebuild_kept(d, &v, &tallies))
        rebuild_walking_all(d, &v, &tallies);
    detail_all_series(d);
}

// Only a squad member's window shows tables. Its record is one of this
// pass's members, which stay readable for the pass however they leave; the
// record of an agent gone for longer is never read through the window.
static int is_member(const AgentRecord* agent, AgentRecord* const* members, u32 count)
{
    for (u32 i = 0; i < count; i++)
        if (members[i] == agent)
            return 1;
    return 0;
}

u32 detail_rebuild_panel(PanelRecord* panel, u32 forced, u64 tick, AgentRecord* const* members, u32 count)
{
    CombatState* cs = combat_state_get();
    StatsWindowPoints& p = stats_window_points;
    if (!p.data)
        return 0;
    auto* d = (DetailData*)p.data(panel, sizeof(DetailData));
    // The membership test has to come before the next check, which is the first to read the
    // agent's record.
    if (!d || !d->agent || d->agent == cs->none_agent || !is_member(d->agent, members, count))
        return 0;
    // A record whose id has changed stands for another agent than the one bound to this window.
    if (d->agent->removed || d->agent->id != d->agent_id)
        return 0;
    // `forced` skips just the waiting time; the checks above apply to it as well. The comparison
    // is strict, so a tick exactly one interval after the last rebuild still waits.
    if (!forced && !(d->last_rebuild + DETAIL_INTERVAL_MS < tick))
        return 0;
    d->last_rebuild = tick;
    // Derived from the flags at each rebuild, before detail_rebuild puts it in the view, so a
    // changed filter takes effect with this pass.
    d->exclude_mask = exclude_mask(d->exclude_flags);
    detail_rebuild(d);
    return 1;
}
