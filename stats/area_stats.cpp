// Sections: event helpers; views; tallies; fold; Area Buffs rows.
#include "stats/area_stats.h"
#include <cstring>
#include "combat/agent.h"
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "combat/fight_history.h"
#include "foundation/block_pool.h"
#include "foundation/clock.h"
#include "foundation/heap.h"
#include "stats/kept_rows.h"

// --- event helpers ------------------------------------------------------------------

u8 exclude_mask(const u8 flags[6])
{
    // Flag i becomes bit i, so flags {1,0,0,1,0,0} give 1 | 8 = 9. The result is tested against an
    // event's kind_bits.
    u8 mask = 0;
    for (u32 i = 0; i < 6; i++)
        if (flags[i])
            mask |= (u8)(1u << i);
    return mask;
}

// Both ends of the range count as inside. One bit shared by the event's kinds and the mask is
// enough to drop it, whatever its time.
int event_in_range(const QueuedEvent* e, u64 start, u64 end, u8 mask)
{
    if (e->kind_bits & mask)
        return 0;
    return start <= e->ev.time && e->ev.time <= end;
}

// --- views ---------------------------------------------------------------------------

void areastats_view(AgentRecord* agent, int squad_fight, AreaView* out)
{
    StatsView v;
    agent_stats_view(agent, &v, squad_fight);
    out->stats = v.stats;
    if (!squad_fight) {
        out->start = v.start;
        out->end = v.end;
        out->events = v.events;
        return;
    }
    out->start = v.squad_start;
    out->end = v.squad_end;
    out->events = v.squad_events;
    CombatState* cs = combat_state_get();
    // The override applies to the squad view alone, and a non-zero end is what switches it on. Its
    // start may therefore be 0, and the pool walked stays the same.
    u64 override_end = cs->range_override_end;
    if (override_end) {
        out->start = cs->range_override_start;
        out->end = override_end;
    }
}

// --- tallies -------------------------------------------------------------------------

static int touches(const QueuedEvent* e, u64 id)
{
    // The master test lets a master's tallies include what its minions do. Damage done to a minion
    // isn't matched here, as the destination's master isn't looked at.
    return e->ev.src_agent == id || e->ev.dst_agent == id || (e->src_has_master && e->src_master_id == id);
}

static int vs_target(const QueuedEvent* e, u64 target)
{
    if (target == 1)
        return e->src_logged || e->dst_logged;
    return e->ev.src_agent == target || e->ev.dst_agent == target;
}

static void add_slot(i64 sums[8], u32 base, u8 direction, i64 amount)
{
    // Direction bytes are 0 to 3; anything else is not ours to index with.
    if (direction < 4)
        sums[base + direction] += amount;
}

// Saturates instead of wrapping: a sum of 3,000,000,000 comes out as 2147483647, not as a negative
// number.
static i32 clamp_i32(i64 v)
{
    if (v > 0x7FFFFFFF)
        return 0x7FFFFFFF;
    if (v < -0x7FFFFFFF - 1)
        return -0x7FFFFFFF - 1;
    return (i32)v;
}

// The last milliseconds of the clock; a window longer than the clock's run
// so far starts at 0 instead of wrapping past the end.
static void clock_window(u32 last_ms, u64* start, u64* end)
{
    *end = tick_now();
    *start = *end > last_ms ? *end - last_ms : 0;
}

// Never returns 0. The value also goes into the kept state, where a changed target makes the kept
// sums start afresh.
static u64 tallies_target(CombatState* cs)
{
    u64 target = combat_selected_target_id(cs);
    return target ? target : 1;
}

// Adds one event's value to up to four of the eight sums: its direction slot, its target slot when
// it is against the target, and the same pair again when it is self-targeted. The upper four sums
// take events whose iff is 0. With iff 0, direction 2 and a value of 500, sums[6] grows by 500.
static void add_event(i64 sums[8], const QueuedEvent* c, u64 target)
{
    i64 h = event_damage_value(c);
    if (!h)
        return;
    int vs = vs_target(c, target);
    u32 base = c->ev.iff == 0 ? 4 : 0;
    add_slot(sums, base, c->direction, h);
    if (vs)
        add_slot(sums, base, c->direction_target, h);
    // An event an agent aims at itself has two sides for that agent. The second pair of direction
    // bytes books the other side.
    if (c->self_targeted) {
        add_slot(sums, base, c->self_direction, h);
        if (vs)
            add_slot(sums, base, c->self_direction_target, h);
    }
}

static void finish_tallies(i64 sums[8], u64 id, u64 target, u64 start, u64 end, DamageBlock* out)
{
    // An agent that is itself the target gets no figures in the odd slots.
    if (id == target)
        sums[1] = sums[3] = sums[5] = sums[7] = 0;
    // Writes through a pointer to the first counter, so DamageBlock must keep eight consecutive
    // i32 fields from taken on, in the order of sums. Reordering them would silently swap figures.
    i32* slots = &out->taken;
    for (u32 i = 0; i < 8; i++)
        slots[i] = clamp_i32(sums[i]);
    // The difference passes through i64, so an end before the start gives negative seconds and not
    // a huge number. A range of 2500 ms gives 2.5.
    out->seconds = (f32)((f64)(i64)(end - start) / 1000.0);
}

// One event of an agent's own walk.
static void tally_own_event(i64 sums[8], AgentRecord* agent, const QueuedEvent* e, int squad_fight, u64 target)
{
    if (!e->both_in_range || !touches(e, agent->id))
        return;
    // Squad-pool events were classified for whoever pooled them.
    if (squad_fight) {
        // Classified on a copy, because the pooled event is shared with the walks made for other
        // members.
        QueuedEvent classified = *e;
        agent_classify_event(agent, &classified);
        add_event(sums, &classified, target);
        return;
    }
    add_event(sums, e, target);
}

// Walks the whole pool on each call, newest event first, so that a last_ms window can stop early.
// Such a window replaces the view's range entirely, including the seconds reported in the result.
void areastats_player_tallies(AgentRecord* agent, u8 mask, u32 last_ms, u32 squad_fight, DamageBlock* out)
{
    u64 target = tallies_target(combat_state_get());
    AreaView view;
    areastats_view(agent, squad_fight ? 1 : 0, &view);
    u64 start = view.start, end = view.end;
    if (last_ms)
        clock_window(last_ms, &start, &end);
    i64 sums[8] = {};
    if (view.events) {
        BlockPoolWalk walk;
        for (auto* e = (const QueuedEvent*)block_pool_last(view.events, &walk); e;
             e = (const QueuedEvent*)block_pool_prev(view.events, &walk)) {
            // Events are pooled as they come: older ones lie behind the window.
            if (last_ms && e->ev.time < start)
                break;
            if (event_in_range(e, start, end, mask))
                tally_own_event(sums, agent, e, squad_fight, target);
        }
    }
    finish_tallies(sums, agent->id, target, start, end, out);
}

// Walks the kept cursor on, or from the first event when it no longer holds
// on this view; 1 when the kept sums were walked on, 0 when started afresh.
static int kept_walk_begin(BlockPoolCursor* cursor, KeptRange* range, u64* kept_target, const AreaView* view,
                           u64 target)
{
    // All three must match: the cursor's place in the pool, the target that the target slots were
    // summed for, and the range. On 0 the cursor and range are already reset, but the sums belong
    // to the caller, who has to clear them.
    if (block_pool_cursor_holds(cursor, view->events) && *kept_target == target
        && kept_range_holds(range, view->start, view->end))
        return 1;
    block_pool_cursor_start(view->events, cursor);
    kept_range_begin(range, view->start);
    *kept_target = target;
    return 0;
}

// The next event to keep: one whose kind bits pass the mask, not past the
// range's end. An event past the end is left for a later pass, the cursor
// before it, and the walk of what is kept ends there.
static const QueuedEvent* next_kept(BlockPoolCursor* cursor, KeptRange* range, u8 mask, u64 end)
{
    for (;;) {
        // The copy is taken before each step, so putting it back leaves the event past the end as
        // the next one to be read.
        BlockPoolCursor before = *cursor;
        auto* e = (const QueuedEvent*)block_pool_cursor_next(cursor);
        if (!e)
            return nullptr;
        // The kind test comes before the time test, so an excluded event past the end is passed
        // over and doesn't stop the kept walk.
        if (e->kind_bits & mask)
            continue;
        if (e->ev.time > end) {
            *cursor = before;
            return nullptr;
        }
        kept_range_see(range, e->ev.time);
        return e;
    }
}

// Gives the same kind of result as areastats_player_tallies without a last_ms window, but walks on
// from where the previous pass stopped. Say the end is 10000 and events come at 9000, 10500 and
// 9800. 9000 is kept, the cursor stops before 10500, and 9800 is counted for this pass alone. With
// the end at 11000 the next pass keeps 10500 and 9800, each once.
void areastats_player_tallies_kept(AgentRecord* agent, u8 mask, u32 squad_fight, DamageBlock* out)
{
    u64 target = tallies_target(combat_state_get());
    AreaView view;
    areastats_view(agent, squad_fight ? 1 : 0, &view);
    KeptTallies* k = kept_tallies(agent, agent->id, mask, squad_fight ? 1 : 0);
    i64 sums[8] = {};
    if (!view.events) {
        // Detaches the kept cursor from its pool. The result is built from the zeroed local sums,
        // not from the kept ones.
        k->cursor.pool = nullptr;
        finish_tallies(sums, agent->id, target, view.start, view.end, out);
        return;
    }
    // Old sums must go when the walk restarts at the first event, or events already counted would
    // be added a second time.
    if (!kept_walk_begin(&k->cursor, &k->range, &k->target, &view, target))
        memset(k->sums, 0, sizeof(k->sums));
    while (auto* e = next_kept(&k->cursor, &k->range, mask, view.end))
        if (e->ev.time >= view.start)
            tally_own_event(k->sums, agent, e, squad_fight, target);
    // From the first event past the end on, counted for this pass only.
    memcpy(sums, k->sums, sizeof(sums));
    // Only this copy moves on. Moving the kept cursor would lose these events for the next pass,
    // since they aren't in the kept sums.
    BlockPoolCursor rest = k->cursor;
    while (auto* e = (const QueuedEvent*)block_pool_cursor_next(&rest))
        if (event_in_range(e, view.start, view.end, mask))
            tally_own_event(sums, agent, e, squad_fight, target);
    finish_tallies(sums, agent->id, target, view.start, view.end, out);
}

// The squad's fight is one pool and one range for every member: one walk
// serves them all. An event goes to each member that is its source, its
// destination or its source's master, classified for that member.
enum { MEMBER_TABLE_SLOTS = 128 };
static_assert((u32)AREASTATS_SQUAD_TALLIES_MAX <= (u32)KEPT_SQUAD_MEMBERS, "kept squad sums hold every member");

// Open-addressed table from agent id to member index. A lookup ends on a match or on a free slot,
// so there must be fewer members than MEMBER_TABLE_SLOTS. An index must also fit in a byte after
// the 1 is added.
struct MemberTable {
    u64 ids[MEMBER_TABLE_SLOTS];
    u8 index[MEMBER_TABLE_SLOTS]; // member index + 1, 0 free
};

static u32 member_slot(u64 id)
{
    // The shift by 57 leaves the top 7 bits of the product, 0 to 127, which fits the 128 slots.
    // Changing the table size means changing the shift with it.
    return (u32)((id * 0x9E3779B97F4A7C15ull) >> 57) & (MEMBER_TABLE_SLOTS - 1);
}

// Probes onward from the hashed slot to a free one or to the same id. An id added twice keeps one
// slot with the later index, so its events go to the later entry.
static void member_add(MemberTable* t, u64 id, u32 index)
{
    u32 s = member_slot(id);
    while (t->index[s] && t->ids[s] != id)
        s = (s + 1) & (MEMBER_TABLE_SLOTS - 1);
    t->ids[s] = id;
    t->index[s] = (u8)(index + 1);
}

// A free slot is told by its index, not its id, so an id of 0 is never mistaken for an empty
// place. Returns -1 when the id is no member's.
static int member_find(const MemberTable* t, u64 id)
{
    for (u32 s = member_slot(id);; s = (s + 1) & (MEMBER_TABLE_SLOTS - 1)) {
        if (!t->index[s])
            return -1;
        if (t->ids[s] == id)
            return t->index[s] - 1;
    }
}

// Looks up the source, the destination and the source's master, and books the event once for each
// different member found. If member 3 hits itself, the source lookup books it and the destination
// lookup is skipped because seen[0] is already 3.
static void tally_squad_event(i64 (*sums)[8], AgentRecord* const* agents, const MemberTable* table,
                              const QueuedEvent* e, u64 target)
{
    if (!e->both_in_range)
        return;
    int seen[3];
    const u64 ids[3] = { e->ev.src_agent, e->ev.dst_agent, e->src_has_master ? e->src_master_id : 0 };
    for (u32 k = 0; k < 3; k++) {
        seen[k] = -1;
        if (k == 2 && !e->src_has_master)
            continue;
        int i = member_find(table, ids[k]);
        if (i < 0 || (k > 0 && seen[0] == i) || (k > 1 && seen[1] == i))
            continue;
        seen[k] = i;
        QueuedEvent classified = *e;
        agent_classify_event(agents[i], &classified);
        add_event(sums[i], &classified, target);
    }
}

static void member_table_fill(MemberTable* table, AgentRecord* const* agents, u32 count)
{
    // The table lives on the caller's stack with no initial value, and the probes rely on 0
    // marking a free slot.
    memset(table, 0, sizeof(*table));
    for (u32 i = 0; i < count; i++)
        member_add(table, agents[i]->id, i);
}

// The first agent's squad view stands for all of them. Members beyond the maximum are cut off, and
// their out entries are left unwritten.
void areastats_squad_tallies(AgentRecord* const* agents, u32 count, u8 mask, u32 last_ms, DamageBlock* out)
{
    if (!count)
        return;
    if (count > AREASTATS_SQUAD_TALLIES_MAX)
        count = AREASTATS_SQUAD_TALLIES_MAX;
    u64 target = tallies_target(combat_state_get());
    AreaView view;
    areastats_view(agents[0], 1, &view);
    u64 start = view.start, end = view.end;
    if (last_ms)
        clock_window(last_ms, &start, &end);
    MemberTable table;
    member_table_fill(&table, agents, count);
    i64 sums[AREASTATS_SQUAD_TALLIES_MAX][8] = {};
    if (view.events) {
        BlockPoolWalk walk;
        for (auto* e = (const QueuedEvent*)block_pool_last(view.events, &walk); e;
             e = (const QueuedEvent*)block_pool_prev(view.events, &walk)) {
            // The walk runs backwards, so the first event older than the window ends it.
            if (last_ms && e->ev.time < start)
                break;
            if (event_in_range(e, start, end, mask))
                tally_squad_event(sums, agents, &table, e, target);
        }
    }
    for (u32 i = 0; i < count; i++)
        finish_tallies(sums[i], agents[i]->id, target, start, end, &out[i]);
}

// The squad form of the kept tallies: one cursor and one range serve all members' sums, which are
// kept for this list of agents and this mask. Events past the end go into a local copy, as in the
// single-player form.
void areastats_squad_tallies_kept(AgentRecord* const* agents, u32 count, u8 mask, DamageBlock* out)
{
    if (!count)
        return;
    if (count > AREASTATS_SQUAD_TALLIES_MAX)
        count = AREASTATS_SQUAD_TALLIES_MAX;
    u64 target = tallies_target(combat_state_get());
    AreaView view;
    areastats_view(agents[0], 1, &view);
    KeptSquadTallies* k = kept_squad_tallies(agents, count, mask);
    i64 sums[AREASTATS_SQUAD_TALLIES_MAX][8] = {};
    if (!view.events) {
        // Nothing to walk: the kept cursor is detached and the members are finished from zeroed
        // sums.
        k->cursor.pool = nullptr;
    } else {
        if (!kept_walk_begin(&k->cursor, &k->range, &k->target, &view, target))
            memset(k->sums, 0, sizeof(k->sums));
        MemberTable table;
        member_table_fill(&table, agents, count);
        while (auto* e = next_kept(&k->cursor, &k->range, mask, view.end))
            if (e->ev.time >= view.start)
                tally_squad_event(k->sums, agents, &table, e, target);
        // Copies the rows of the members in use. The kept sums must stay as they are while the
        // events past the cursor are added to the copy.
        memcpy(sums, k->sums, count * sizeof(sums[0]));
        BlockPoolCursor rest = k->cursor;
        while (auto* e = (const QueuedEvent*)block_pool_cursor_next(&rest))
            if (event_in_range(e, view.start, view.end, mask))
                tally_squad_event(sums, agents, &table, e, target);
    }
    for (u32 i = 0; i < count; i++)
        finish_tallies(sums[i], agents[i]->id, target, view.start, view.end, &out[i]);
}

// --- fold ----------------------------------------------------------------------------

static const u32 outgoing_totals[] = { STAT_CLEANSES, STAT_STRIPS, STAT_DAMAGE, STAT_DEFIANCE_DAMAGE, STAT_CC_COUNT };
// These totals are filtered by the last three exclude flags, the outgoing ones by the first three.
static const u32 incoming_totals[] = { STAT_DAMAGE_TAKEN, STAT_DISABLED_MS };

// A total followed by its players, npcs and gadgets parts.
static f32 sum_of_parts(const StatSet* set, u32 total, const u8* excluded)
{
    f32 sum = 0;
    for (u32 k = 0; k < 3; k++)
        if (!excluded[k])
            sum += set->v[total + 1 + k];
    return sum;
}

// Recomputes each listed total from its three parts, leaving out the excluded ones. With damage
// parts 100, 900 and 50 and the second excluded outgoing, the total becomes 150. The parts
// themselves aren't changed.
static void fold_set(StatSet* set, const u8 exclude[6])
{
    for (u32 total : outgoing_totals)
        set->v[total] = sum_of_parts(set, total, exclude);
    for (u32 total : incoming_totals)
        set->v[total] = sum_of_parts(set, total, exclude + 3);
    int any = 0;
    f32 largest = 0;
    // Durations overlap, so the largest part is taken and not the sum. A part drops out only when
    // it is excluded both outgoing and incoming: for 10, 25 and 5 with the second excluded both
    // ways, the result is 10.
    for (u32 k = 0; k < 3; k++) {
        if (exclude[k] && exclude[3 + k])
            continue;
        f32 d = set->v[STAT_DURATION + 1 + k];
        if (!any || d > largest)
            largest = d;
        any = 1;
    }
    // With no part left, or only negative ones, the duration is 0.
    set->v[STAT_DURATION] = any && largest >= 0 ? largest : 0;
}

// Folds a copy in out, so the agent's own stats keep their full totals for other exclude settings.
// An agent without stats gives all zeros.
void areastats_fold_stats(AgentRecord* agent, const u8 exclude[6], u32 squad_fight, StatBlock* out)
{
    StatsView v;
    agent_stats_view(agent, &v, squad_fight ? 1 : 0);
    if (v.stats)
        *out = *v.stats;
    else
        memset(out, 0, sizeof(*out));
    fold_set(&out->own_fight, exclude);
    fold_set(&out->squad_fight, exclude);
    fold_set(&out->normalized, exclude);
}

// --- Area Buffs rows -----------------------------------------------------------------

int buff_table_work_begin(BuffTableWork* w, CombatState* cs, const AreaBuffsOptions* o)
{
    memset(w, 0, sizeof(*w));
    w->skill_count = cs->skill_count;
    w->set = o->current_list ? 1 : 0;
    // At least one element is requested even when no skills are known. The arrays are indexed by
    // skill id, so ids have to be checked against skill_count before use.
    u64 n = w->skill_count ? w->skill_count : 1;
    w->stacks = (u8*)heap_alloc(n);
    w->ignore_active = (u8*)heap_alloc(n);
    w->column = (u8*)heap_alloc(n);
    w->hit_sums = (i32*)heap_alloc(n * sizeof(i32));
    w->polled_sums = (i32*)heap_alloc(n * sizeof(i32));
    w->touched = (u8*)heap_alloc(n);
    w->touched_ids = (u32*)heap_alloc(n * sizeof(u32));
    if (!w->stacks || !w->ignore_active || !w->column || !w->hit_sums || !w->polled_sums || !w->touched
        || !w->touched_ids) {
        // A failed allocation releases the whole set, so after a 0 the caller has nothing to end.
        buff_table_work_end(w);
        return 0;
    }
    memset(w->stacks, 0, n);
    memset(w->ignore_active, 0, n);
    memset(w->column, 0, n);
    memset(w->hit_sums, 0, n * sizeof(i32));
    memset(w->polled_sums, 0, n * sizeof(i32));
    memset(w->touched, 0, n);
    const u32* ids = o->lists[w->set];
    // The list ends at its first 0 id or after the last column. An id listed twice is summed once:
    // for {740, 30, 740} the list holds 740 and 30, and column[740] ends as 3, the later slot.
    // Either slot's ignore_active flag is enough to set it for the skill.
    for (u32 slot = 0; slot < AREABUFFS_COLUMNS && ids[slot]; slot++) {
        u32 id = ids[slot];
        if (id >= w->skill_count)
            continue; // no element: its column stays 0
        if (o->ignore_active[w->set][slot])
            w->ignore_active[id] = 1;
        if (!w->column[id])
            w->list[w->listed++] = id;
        w->column[id] = (u8)(slot + 1);
    }
    w->mask = exclude_mask(o->exclude);
    // The gate drops events before they reach the buff rules. For incoming shares it is 0, so
    // excluded kinds still move the stack counts, while tail still applies the full mask to the
    // strikes it samples.
    int incoming_share = o->incoming && (o->percent_of_hits || o->percent_polled);
    w->gate = incoming_share ? 0 : w->mask;
    return 1;
}

// Also the clean-up path for a begin that failed halfway. The pointers are cleared so that the
// freed arrays can't be reached through w.
void buff_table_work_end(BuffTableWork* w)
{
    heap_free(w->stacks);
    heap_free(w->ignore_active);
    heap_free(w->column);
    heap_free(w->hit_sums);
    heap_free(w->polled_sums);
    heap_free(w->touched);
    heap_free(w->touched_ids);
    w->stacks = w->ignore_active = w->column = w->touched = nullptr;
    w->hit_sums = w->polled_sums = nullptr;
    w->touched_ids = nullptr;
}

// Leaves the touched marks alone: a skill zeroed in mid-walk is already noted and must not be
// entered in touched_ids again when its count rises.
static void zero_listed(BuffTableWork* w)
{
    for (u32 i = 0; i < w->listed; i++) {
        u32 id = w->list[i];
        w->stacks[id] = 0;
        w->hit_sums[id] = 0;
        w->polled_sums[id] = 0;
    }
}

// A count going up from 0 is noted, so that the row's end finds every
// count it left above 0.
static void stack_up(BuffTableWork* w, u32 skill)
{
    // The count stops at 255, since wrapping to 0 would make a large stack look like none.
    u8* stack = &w->stacks[skill];
    if (*stack == 255)
        return;
    // Each skill is noted at most once per row, so touched_ids can't outgrow its skill_count
    // elements.
    if (!w->touched[skill]) {
        w->touched[skill] = 1;
        w->touched_ids[w->touched_count++] = skill;
    }
    (*stack)++;
}

// Every player's walk starts from zero counts: a count left by the previous
// player would decide whether this player's single removals end there or
// reach the polls.
static void clear_row_work(BuffTableWork* w)
{
    // Goes through the noted ids and not the whole array, so clearing costs as much as the row
    // used. Unlisted skills are counted too, which is why zero_listed alone wouldn't do.
    for (u32 i = 0; i < w->touched_count; i++) {
        u32 id = w->touched_ids[i];
        w->stacks[id] = 0;
        w->touched[id] = 0;
    }
    w->touched_count = 0;
    zero_listed(w);
}

// State of one player's walk. Strikes count only after hit_mark, which stays fixed, while
// poll_mark moves on with each sample taken. The marks and reset_seen are part of what row_store
// keeps, because a resumed walk depends on them.
struct RowWalk {
    BuffTableWork* w;
    AreaBuffsRow* row;
    AgentRecord* agent;
    u64 id;
    u64 start, end;
    u64 hit_mark, poll_mark;
    u8 hits_taken, hits_boss;
    u8 reset_seen;
};

// One event can feed several figures. A buff of 5000 that the player puts on itself adds 5000 to
// both generated and received. What its minions apply counts as generated, but what they receive
// isn't counted as its own.
static void add_duration(RowWalk* r, const QueuedEvent* e, u32 skill)
{
    u32 col = r->w->column[skill];
    if (!col)
        return;
    u32 set = r->w->set, k = col - 1;
    f32 value = (f32)e->ev.value;
    AreaBuffsRow* row = r->row;
    int from_player = e->ev.src_agent == r->id || (e->src_has_master && e->src_master_id == r->id);
    if (from_player) {
        row->generated[set][k] += value;
        if (e->squad_acts)
            row->to_squad[set][k] += value;
        if (e->src_subgroup == e->dst_subgroup)
            row->to_subgroup[set][k] += value;
    }
    if (!e->dst_has_master && e->ev.dst_agent == r->id)
        row->received[set][k] += value;
}

// 1 when the event ended in its buff rule, 0 when it goes on to the tail.
static int buff_rule(RowWalk* r, const QueuedEvent* e, int in_view)
{
    BuffTableWork* w = r->w;
    u8 code = e->category == CAT_STATECHANGE ? e->ev.state_change : 0;
    int apply = e->category == CAT_BUFFAPPLY || code == SC_BUFF_STACK_REPORT;
    int single_removal = e->category == CAT_BUFFREMOVE && (e->ev.buff_remove == 2 || e->ev.buff_remove == 3);
    if (!apply && code != SC_BUFF_ACTIVATED && code != SC_BUFF_RESET && !single_removal)
        return 0;
    // The first stack report of a walk clears the listed counts and sums gathered before it. Later
    // reports must not clear again, or each would wipe the stacks the reports before it had added.
    if (code == SC_BUFF_STACK_REPORT && !r->reset_seen) {
        r->reset_seen = 1;
        zero_listed(w);
    }
    u32 skill = e->ev.skill_id;
    if (skill >= w->skill_count)
        return 1; // no element for it: it changes nothing
    u8* stack = &w->stacks[skill];
    int ignore = w->ignore_active[skill];
    // Activations, removals and resets name the stack's holder as the source, whereas an apply
    // names it as the destination, as the test for up shows.
    int src_is_player = !e->src_has_master && e->ev.src_agent == r->id;
    if (apply) {
        // Only an active stack counts, unless the skill's ignore_active is set. An apply that
        // doesn't raise this player's count returns 0 and goes on to tail, where it can still
        // trigger a poll. Its duration is credited either way.
        int up = (e->ev.shield_active || ignore) && !e->ev.extra && !e->dst_has_master && e->ev.dst_agent == r->id;
        if (up)
            stack_up(w, skill);
        if (in_view)
            add_duration(r, e, skill);
        return up;
    }
    if (code == SC_BUFF_ACTIVATED) {
        // With ignore_active the stack was already counted when applied, so counting its
        // activation as well would double it.
        if (!src_is_player || ignore)
            return 0;
        stack_up(w, skill);
        return 1;
    }
    if (single_removal) {
        // A removal that finds the count at 0 goes on to tail instead of ending here. This is why
        // counts must not leak from one player's row to the next.
        if (!(e->ev.shield_active || ignore) || !src_is_player || !*stack)
            return 0;
        (*stack)--;
        return 1;
    }
    // state change 28
    if (!e->ev.shield_active || !src_is_player || ignore)
        return 0;
    if (*stack)
        (*stack)--;
    return 1;
}

// Adds the present stack counts as one sample. Samples taken at 5, 5 and 8 stacks give a sum of
// 18, next to a sample count of 3 in the row.
static void add_stacks(BuffTableWork* w, i32* sums)
{
    for (u32 i = 0; i < w->listed; i++) {
        u32 id = w->list[i];
        sums[id] += w->stacks[id];
    }
}

static void tail(RowWalk* r, const QueuedEvent* e, int in_view)
{
    BuffTableWork* w = r->w;
    // Only a strike the player took part in has a direction for it; the
    // squad's list also holds strikes between others, whose direction bytes
    // were set for someone else.
    int players_strike = e->ev.src_agent == r->id || e->ev.dst_agent == r->id;
    if (e->category == CAT_STRIKEDAMAGE && players_strike && !e->src_has_master && !e->dst_has_master
        && (!r->hits_boss || e->src_logged || e->dst_logged) && !(e->kind_bits & w->mask)) {
        QueuedEvent c = *e;
        agent_classify_event(r->agent, &c);
        // The selector must match the side asked for: 1 for hits taken, 0 otherwise. The time test
        // is strict, so a strike exactly on the mark gives no sample.
        if (c.selector == (r->hits_taken ? 1 : 0) && in_view && e->ev.time > r->hit_mark) {
            add_stacks(w, w->hit_sums);
            r->row->hit_samples += 1;
        }
    }
    // An event takes at most one poll, and the mark moves by one interval, not to the event's
    // time. Were the interval 1000 and the mark at 1000, events at 3500, 3510 and 3520 would each
    // sample and leave the mark at 4000, so a quiet gap is caught up by the events after it.
    if (in_view && e->ev.time > r->poll_mark) {
        add_stacks(w, w->polled_sums);
        r->poll_mark += AREABUFFS_POLL_MS;
        r->row->time_samples += 1;
    }
}

static void row_walk_setup(RowWalk* r, BuffTableWork* w, const AreaBuffsOptions* o, AgentRecord* agent,
                           AreaBuffsRow* row, const AreaView* view)
{
    memset(r, 0, sizeof(*r));
    r->w = w;
    r->row = row;
    r->agent = agent;
    r->id = agent->id;
    r->hits_taken = o->use_hits_taken[w->set];
    r->hits_boss = o->use_hits_boss[w->set];
    r->start = view->start;
    r->end = view->end;
    r->hit_mark = view->start;
    r->poll_mark = view->start + AREABUFFS_POLL_MS;
    // Only the marks move to the last milliseconds. Start and end stay as viewed, so earlier
    // events still build the stack counts and durations. With an end of 60000 and last_ms 10000
    // both marks are 50000; a last_ms longer than the end gives 0.
    if (o->last_ms)
        r->hit_mark = r->poll_mark = view->end > o->last_ms ? view->end - o->last_ms : 0;
}

static void row_event(RowWalk* r, const QueuedEvent* e)
{
    if (e->kind_bits & r->w->gate)
        return;
    // Events outside the view still pass through the buff rules, so that the counts are right when
    // the view begins. Durations and samples need in_view.
    int in_view = r->start <= e->ev.time && e->ev.time <= r->end;
    if (!buff_rule(r, e, in_view))
        tail(r, e, in_view);
}

static void row_finish(BuffTableWork* w, const AreaBuffsOptions* o, AgentRecord* agent, const AreaView* view,
                       AreaBuffsRow* row)
{
    const u32* ids = o->lists[w->set];
    // Sums are held per skill and handed out per slot, so an id listed twice shows the same sums
    // in both columns.
    for (u32 slot = 0; slot < AREABUFFS_COLUMNS && ids[slot]; slot++) {
        u32 id = ids[slot];
        if (id >= w->skill_count)
            continue;
        row->hit_sums[w->set][slot] = (f32)w->hit_sums[id];
        row->polled_sums[w->set][slot] = (f32)w->polled_sums[id];
    }
    row->agent = agent;
    row->range = (f32)(i64)(view->end - view->start);
    // Must come last, as it wipes the sums just copied and leaves the work arrays ready for the
    // next player.
    clear_row_work(w);
}

// Walks oldest to newest, because the stack counts depend on the order of events. The row's
// figures are added to and not cleared here, so the caller must pass a zeroed row.
void areabuffs_build_row(BuffTableWork* w, const AreaBuffsOptions* o, AgentRecord* agent, int walk, AreaBuffsRow* row)
{
    AreaView view;
    areastats_view(agent, o->squad_fight, &view);
    RowWalk r;
    row_walk_setup(&r, w, o, agent, row, &view);
    clear_row_work(w);
    if (walk && view.events) {
        BlockPoolWalk pw;
        for (auto* e = (const QueuedEvent*)block_pool_first(view.events, &pw); e;
             e = (const QueuedEvent*)block_pool_next(view.events, &pw))
            row_event(&r, e);
    }
    row_finish(w, o, agent, &view, row);
}

// Holds the settings that change what the walk computes, so a state kept under other settings
// isn't resumed. The incoming and percent options enter through gate alone.
static void buff_row_key(const BuffTableWork* w, const AreaBuffsOptions* o, BuffRowKey* key)
{
    // Clears padding too, so equal settings give equal bytes.
    memset(key, 0, sizeof(*key));
    memcpy(key->ids, o->lists[w->set], sizeof(key->ids));
    memcpy(key->ignore_active, o->ignore_active[w->set], sizeof(key->ignore_active));
    key->skill_count = w->skill_count;
    key->set = (u8)w->set;
    key->hits_taken = o->use_hits_taken[w->set];
    key->hits_boss = o->use_hits_boss[w->set];
    key->mask = w->mask;
    key->gate = w->gate;
    key->squad_fight = o->squad_fight ? 1 : 0;
}

// Puts the kept walk state of the row into the work arrays and the row.
static void row_load(BuffTableWork* w, const KeptBuffRow* k, RowWalk* r, AreaBuffsRow* row)
{
    *row = k->row;
    // Replaces the starting marks from row_walk_setup, so polling goes on where the kept walk
    // stopped.
    r->hit_mark = k->hit_mark;
    r->poll_mark = k->poll_mark;
    r->reset_seen = k->reset_seen;
    // Kept sums are stored by position in the list, not by skill id. This holds together because
    // the key contains the ids in order.
    for (u32 i = 0; i < w->listed; i++) {
        w->hit_sums[w->list[i]] = k->hit_sums[i];
        w->polled_sums[w->list[i]] = k->polled_sums[i];
    }
    // The touched marks have to be restored with the counts, or clear_row_work would miss them and
    // they would leak into the next player's row. Expects the work arrays to be cleared
    // beforehand.
    for (u32 i = 0; i < k->stack_count; i++) {
        u32 id = k->stack_ids[i];
        w->stacks[id] = k->stack_counts[i];
        w->touched[id] = 1;
        w->touched_ids[w->touched_count++] = id;
    }
}

// Keeps the walk state, and of the stack counts those above 0.
static void row_store(BuffTableWork* w, KeptBuffRow* k, const RowWalk* r, const AreaBuffsRow* row)
{
    k->row = *row;
    k->hit_mark = r->hit_mark;
    k->poll_mark = r->poll_mark;
    k->reset_seen = r->reset_seen;
    for (u32 i = 0; i < w->listed; i++) {
        k->hit_sums[i] = w->hit_sums[w->list[i]];
        k->polled_sums[i] = w->polled_sums[w->list[i]];
    }
    kept_buff_row_store_stacks(k, w->touched_ids, w->touched_count, w->stacks);
}

// Resumes the kept walk, stores its new state, then walks the remaining events on top for this
// result alone. The row is cleared or loaded here when there are events to walk on this path.
void areabuffs_build_row_kept(BuffTableWork* w, const AreaBuffsOptions* o, AgentRecord* agent, int walk,
                              AreaBuffsRow* row)
{
    // Hidden windows walk nothing; with a last-milliseconds window both marks
    // move with the end, so no kept state is the walk from the start.
    if (!walk || o->last_ms) {
        areabuffs_build_row(w, o, agent, walk, row);
        return;
    }
    AreaView view;
    areastats_view(agent, o->squad_fight, &view);
    BuffRowKey key;
    buff_row_key(w, o, &key);
    KeptBuffRow* k = kept_buff_row(agent, agent->id, &key);
    RowWalk r;
    row_walk_setup(&r, w, o, agent, row, &view);
    clear_row_work(w);
    if (!view.events) {
        k->cursor.pool = nullptr;
        row_finish(w, o, agent, &view, row);
        return;
    }
    // Buff rows have no target. Passing 0 on both sides makes that part of the test match, leaving
    // the cursor and range to decide.
    u64 no_target = 0;
    if (kept_walk_begin(&k->cursor, &k->range, &no_target, &view, 0))
        row_load(w, k, &r, row);
    else
        memset(row, 0, sizeof(*row));
    // The gate serves as the mask here, so the events skipped are the same ones row_event would
    // drop.
    while (auto* e = next_kept(&k->cursor, &k->range, w->gate, view.end))
        row_event(&r, e);
    // Has to come before the walk of the rest and before row_finish: the first would put passing
    // events into the kept state, the second clears the arrays read here.
    row_store(w, k, &r, row);
    // From the first event past the end on, walked for this pass only.
    BlockPoolCursor rest = k->cursor;
    // Not filtered by range, unlike the tallies: as in the full walk, events past the end still
    // change the stack counts, and in_view keeps them out of the sums. The marks moved here belong
    // to r, whose kept copy is already stored.
    while (auto* e = (const QueuedEvent*)block_pool_cursor_next(&rest))
        row_event(&r, e);
    row_finish(w, o, agent, &view, row);
}
