// Sections: block layout; bins; player rows; buff coverage; bin sums; the
// build; the pass's step and publication.
#include "stats/area_graphs.h"
#include <cmath>
#include <cstring>
#include "combat/agent.h"
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "combat/event_accounting.h"
#include "combat/fight_history.h"
#include "combat/fight_state.h"
#include "combat/skill_table.h"
#include "foundation/block_pool.h"
#include "foundation/heap.h"
#include "stats/area_stats.h"

// --- block layout -----------------------------------------------------------------

static u64 player_record_bytes(u32 bins)
{
    return sizeof(AgentRecord*) + (u64)GRAPH_SERIES * bins * sizeof(f32);
}

// The block opens with one maximum for each series, followed by equal-sized player records, each
// an agent pointer and then its series one after another. The offsets depend on the bin count, so
// a reader must use the count the block was built with.
u64 graphs_block_bytes(u32 bins, u32 players)
{
    return GRAPH_SERIES * sizeof(f32) + players * player_record_bytes(bins);
}

AgentRecord** graphs_block_agent(f32* block, u32 bins, u32 player)
{
    u8* base = (u8*)(block + GRAPH_SERIES) + player * player_record_bytes(bins);
    return (AgentRecord**)base;
}

f32* graphs_block_values(f32* block, u32 bins, u32 player)
{
    return (f32*)(graphs_block_agent(block, bins, player) + 1);
}

// --- bins -------------------------------------------------------------------------

void graphs_bins(u64 start, u64 end, i32 bin_target, u32* bins, u32* bin_seconds)
{
    *bins = 0;
    *bin_seconds = 1;
    // Leaves zero bins, which graphs_build_series takes as nothing to build.
    if (bin_target <= 0)
        return;
    u64 whole = end > start ? (end - start) / 1000 : 0;
    // An empty or reversed range counts as two seconds too, so the divisions below always have a
    // length to work on.
    if (whole < 2)
        whole = 2;
    // Rounding the bin length up keeps the bin count below the target. With 300 s and a target of
    // 100, q is 3, so bins last 4 s and there are 75. With 10 s and a target of 4, bins last 3 s
    // and there are 3; the tenth second belongs to no bin. A target of 1 always gives zero bins.
    u64 q = whole / (u64)bin_target;
    *bin_seconds = (u32)(q + 1 > 0xFFFFFFFFull ? 0xFFFFFFFFull : q + 1);
    *bins = (u32)(whole / (q + 1));
}

// --- player rows ------------------------------------------------------------------

// Member ids to rows: a small open-addressed table, as every walked event
// asks for up to three ids.
enum { ROW_SLOTS = 128 };

// An id of 0 marks a free slot, so 0 can never be a key. At least one slot must stay free, because
// row_of stops only at a match or a free slot.
struct RowTable {
    u64 ids[ROW_SLOTS];
    u16 rows[ROW_SLOTS];
};

static u32 row_slot(u64 id)
{
    // The shift by 57 keeps the top seven bits of the product, 0 to 127, which matches ROW_SLOTS;
    // changing one means changing the other.
    return (u32)((id * 0x9E3779B97F4A7C15ull) >> 57);
}

static void rows_fill(RowTable* t, AgentRecord* const* members, u32 count)
{
    memset(t->ids, 0, sizeof t->ids);
    for (u32 i = 0; i < count; i++) {
        u64 id = members[i]->id;
        if (!id)
            continue;
        u32 s = row_slot(id);
        while (t->ids[s] && t->ids[s] != id)
            s = (s + 1) % ROW_SLOTS;
        // For a repeated id the first member's row stays.
        if (!t->ids[s]) {
            t->ids[s] = id;
            t->rows[s] = (u16)i;
        }
    }
}

static u16 row_of(const RowTable* t, u64 id)
{
    if (!id)
        return GRAPH_ROW_NONE;
    for (u32 s = row_slot(id);; s = (s + 1) % ROW_SLOTS) {
        if (!t->ids[s])
            return GRAPH_ROW_NONE;
        if (t->ids[s] == id)
            return t->rows[s];
    }
}

// The event's rows, looked up once per pass and kept in the pool copy.
static void event_rows(const RowTable* t, QueuedEvent* e, u32 stamp, u16* src, u16* dst)
{
    // Windows longer than a bin overlap, so several bins can visit the same event. The stamp lets
    // the later visits reuse the rows, which holds only while the member list and its order stay
    // the same under one stamp.
    if (e->graph_pass_stamp != stamp) {
        u16 s = row_of(t, e->ev.src_agent);
        // What a minion does is credited to its master's row. The destination gets no such
        // fallback, so a hit on a minion is not charged to its master.
        if (s == GRAPH_ROW_NONE && e->src_has_master)
            s = row_of(t, e->src_master_id);
        e->graph_src_row = s;
        e->graph_dst_row = row_of(t, e->ev.dst_agent);
        e->graph_pass_stamp = stamp;
    }
    *src = e->graph_src_row;
    *dst = e->graph_dst_row;
}

// --- the build's state --------------------------------------------------------------

struct GraphWalk {
    CombatState* cs;
    const GraphsBuildInputs* inputs;
    RowTable rows;
    u32 players;
    u32 bins;
    f64 bin_ms;
    u64 window_ms;
    u64 low; // the earliest time that counts
    // Time at which bin 0 of the buff coverage begins: low when last_ms is set, otherwise the
    // range's start.
    u64 origin;
    f32* block;
    // Set while walking from newest to oldest, so it affects only applications older than the
    // report.
    u8 seen_stack_report;
    u8 subgroups_seen[GRAPHS_SUBGROUPS];
    // Indexed directly by series number, so the damage, cleanse and strip series must be numbers 0
    // to 7. The buff series must lie outside them, because fill_bin overwrites these eight.
    f64 sums[GRAPHS_MAX_PLAYERS][8];
};

static f32* series_of(GraphWalk* w, u16 row, u32 series)
{
    return graphs_block_values(w->block, w->bins, row) + (u64)series * w->bins;
}

static int counts(const GraphWalk* w, const QueuedEvent* e)
{
    // The range begins at low rather than at the shown start, because the first bins' windows
    // reach back before it.
    return event_in_range(e, w->low, w->inputs->end, w->inputs->mask);
}

// --- buff coverage ------------------------------------------------------------------

struct Coverage {
    i64 value; // ms of stacks; negative takes them away
    u64 giver, receiver;
};

// Turns an event into stack time gained or lost, or returns 0 if it says nothing about coverage.
// Applications and stack reports name the giver as source and the receiver as destination; in the
// other events the source is the receiver and there is no giver.
static int coverage_of(GraphWalk* w, const QueuedEvent* e, Coverage* c)
{
    const CombatEvent& ev = e->ev;
    *c = Coverage{};
    u8 sc = ev.state_change;
    if (e->category == CAT_BUFFAPPLY || sc == SC_BUFF_STACK_REPORT) {
        int plain = sc != SC_BUFF_STACK_REPORT;
        if (!plain)
            w->seen_stack_report = 1;
        // Once a stack report has been met, older plain applications are ignored and only further
        // reports add time this way.
        if ((plain && w->seen_stack_report) || ev.extra)
            return 0;
        c->value = ev.value;
        c->giver = ev.src_agent;
        // Without a receiver the application still counts for its giver.
        c->receiver = ev.shield_active && !e->dst_has_master ? ev.dst_agent : 0;
        return 1;
    }
    if (e->src_has_master)
        return 0;
    if (sc == SC_BUFF_ACTIVATED) {
        c->value = ev.value;
    } else if (sc == SC_NONE && (ev.buff_remove == 2 || ev.buff_remove == 3) && ev.shield_active) {
        c->value = -(i64)ev.value;
    } else if (sc == SC_BUFF_RESET && ev.shield_active) {
        c->value = -(i64)ev.overstack;
    } else {
        return 0;
    }
    c->receiver = ev.src_agent;
    return 1;
}

// Spreads |value| ms over the bins from the event's time on, each bin taking
// the part of its length that the stacks cover; parts outside the bins are
// dropped.
static void spread(GraphWalk* w, const QueuedEvent* e, const Coverage* c, u16 giver, u16 receiver)
{
    f64 bin_s = w->bin_ms / 1000.0;
    // The unsigned difference wraps for an event before the origin; the cast to signed turns it
    // into a negative position.
    f64 x = ((f64)(i64)(e->ev.time - w->origin)) / 1000.0 / bin_s;
    f64 rest = (f64)(c->value < 0 ? -c->value : c->value) / 1000.0 / bin_s;
    f64 b = floor(x);
    // The first bin gets only what is left of it after the event. With 2 s bins, 5000 ms starting
    // 3 s after the origin gives x 1.5 and rest 2.5: bin 1 gets 0.5, bins 2 and 3 get 1 each.
    f64 part = 1.0 - (x - b);
    if (part > rest)
        part = rest;
    if (b < 0) {
        // Whole bins before the first one are skipped at once.
        rest -= part + (-b - 1.0);
        // For x -2.5 and rest 4, the part before bin 0 takes 0.5 and two whole bins, leaving 1.5:
        // bin 0 gets 1 and bin 1 gets 0.5. If nothing reaches bin 0, part is not positive and the
        // loop does not run.
        b = 0;
        part = rest < 1.0 ? rest : 1.0;
    }
    for (; part > 0 && b < (f64)w->bins; b += 1.0) {
        u32 bin = (u32)b;
        if (c->value > 0) {
            if (receiver != GRAPH_ROW_NONE)
                series_of(w, receiver, SERIES_BUFF_IN)[bin] += (f32)part;
            if (giver != GRAPH_ROW_NONE)
                series_of(w, giver, SERIES_BUFF_OUT)[bin] += (f32)part;
        } else if (receiver != GRAPH_ROW_NONE) {
            // Being newest first, the walk may subtract a removal before it adds the application
            // it shortens, so a bin can be below zero in between.
            series_of(w, receiver, SERIES_BUFF_IN)[bin] -= (f32)part;
        }
        rest -= part;
        part = rest < 1.0 ? rest : 1.0;
    }
}

static void buff_coverage(GraphWalk* w, const QueuedEvent* e)
{
    if (!w->inputs->buff_id || e->ev.skill_id != w->inputs->buff_id)
        return;
    Coverage c;
    if (!coverage_of(w, e, &c) || !c.value)
        return;
    // Drops time that starts after the range or has run out before the first bin. The sums are
    // signed so that a negative value cannot wrap.
    if (e->ev.time > w->inputs->end || (i64)e->ev.time + (i64)e->ev.value < (i64)w->origin)
        return;
    u16 giver = GRAPH_ROW_NONE;
    if (c.giver) {
        giver = row_of(&w->rows, c.giver);
        if (giver == GRAPH_ROW_NONE && e->src_master_id)
            giver = row_of(&w->rows, e->src_master_id);
    }
    u16 receiver = row_of(&w->rows, c.receiver);
    if ((giver == GRAPH_ROW_NONE && receiver == GRAPH_ROW_NONE) || !counts(w, e))
        return;
    spread(w, e, &c, giver, receiver);
}

// --- bin sums -----------------------------------------------------------------------

static int is_target_event(const GraphWalk* w, const QueuedEvent* e)
{
    // With no target chosen, events with a logged agent on either side count. With one, the match
    // is by species, so other agents of the same species count as well.
    if (!w->inputs->target_id)
        return e->src_logged || e->dst_logged;
    return e->src_species == w->inputs->target_species || e->dst_species == w->inputs->target_species;
}

static void add(GraphWalk* w, u16 row, u32 series, f64 amount)
{
    if (row != GRAPH_ROW_NONE)
        w->sums[row][series] += amount;
}

// Credits a removal to the cleanse or strip series. The destination is treated as the one who
// removed the buff and the source as the one who lost it.
static void count_removal(GraphWalk* w, const QueuedEvent* e, u16 src, u16 dst)
{
    const CombatEvent& ev = e->ev;
    CombatState* cs = w->cs;
    SkillRecord* rec = skill_record_get(cs, ev.skill_id);
    const ContentConstants& k = cs->constants;
    if (!rec || rec->stacking_type == k.stacking_type_38134 || !ev.src_agent || !ev.dst_agent)
        return;
    if ((ev.skill_id == SKILL_STACKED_REMOVAL && ev.result <= 1)
        || (ev.skill_id == SKILL_SELF_REMOVAL && ev.src_agent == ev.dst_agent))
        return;
    int cleanse = rec->type == k.type_736 && ev.iff == 0;
    int strip = rec->type == k.type_740 && ev.iff == 1;
    // Removing one's own condition counts both as given and as received, whatever iff says.
    if (ev.src_agent == ev.dst_agent && rec->type == k.type_736) {
        add(w, src, SERIES_CLEANSE_OUT, 1);
        // Otherwise one side is credited: the destination when it has a row, and the source only
        // when the destination has none.
        add(w, dst, SERIES_CLEANSE_IN, 1);
    } else if (dst != GRAPH_ROW_NONE) {
        if (cleanse)
            add(w, dst, SERIES_CLEANSE_OUT, 1);
        else if (strip)
            add(w, dst, SERIES_STRIP_OUT, 1);
    } else if (src != GRAPH_ROW_NONE) {
        if (cleanse)
            add(w, src, SERIES_CLEANSE_IN, 1);
        else if (strip)
            add(w, src, SERIES_STRIP_IN, 1);
    }
}

static void sum_event(GraphWalk* w, QueuedEvent* e)
{
    if (e->category == CAT_STATECHANGE || !e->squad_acts)
        return;
    u16 src, dst;
    event_rows(&w->rows, e, w->inputs->pass_stamp, &src, &dst);
    if ((src == GRAPH_ROW_NONE && dst == GRAPH_ROW_NONE) || !counts(w, e))
        return;
    i64 d = event_damage_value(e);
    if (d) {
        int target = is_target_event(w, e);
        add(w, src, SERIES_DPS_OUT, (f64)d);
        add(w, dst, SERIES_DPS_IN, (f64)d);
        if (target) {
            add(w, src, SERIES_DPS_OUT_TARGET, (f64)d);
            add(w, dst, SERIES_DPS_IN_TARGET, (f64)d);
        }
    }
    // Value 1 is what counts as a removal here; coverage_of takes 2 and 3 for lost stack time.
    if (e->ev.buff_remove == 1)
        count_removal(w, e, src, dst);
}

// One bin: the events of the window that ends at the bin's end, walked from
// the current event towards older ones.
static void fill_bin(GraphWalk* w, BlockPoolWalk from, QueuedEvent* e, u32 bin, f64 bin_end)
{
    memset(w->sums, 0, sizeof w->sums);
    // The window may be longer than the bin, which smooths the curve. With 4 s bins and a 10 s
    // stride, the bin ending at 20 s sums events after 10 s and divides by 10. The cursor is
    // passed by value, so walk_pool's own position does not move.
    f64 window_start = bin_end - (f64)w->window_ms;
    for (; e && (f64)e->ev.time > window_start; e = (QueuedEvent*)block_pool_prev(w->inputs->events, &from))
        sum_event(w, e);
    f64 seconds = (f64)w->window_ms / 1000.0;
    for (u32 p = 0; p < w->players; p++)
        for (u32 s = 0; s < 8; s++) {
            f64 v = w->sums[p][s] / seconds;
            // Negative rates are stored as 0.
            series_of(w, (u16)p, s)[bin] = v > 0 ? (f32)v : 0.0f;
        }
}

// --- the build ------------------------------------------------------------------------

static void walk_pool(GraphWalk* w)
{
    BlockPool* pool = w->inputs->events;
    if (!pool)
        return;
    f64 bin_end = (f64)w->inputs->start + w->bins * w->bin_ms;
    u32 left = w->bins;
    BlockPoolWalk walk;
    for (auto* e = (QueuedEvent*)block_pool_last(pool, &walk); e; e = (QueuedEvent*)block_pool_prev(pool, &walk)) {
        // Skips events newer than the last bin's end, such as those in the seconds that
        // graphs_bins left over. The first event within the bins fills at least one, so this test
        // no longer applies afterwards.
        if ((f64)e->ev.time > bin_end && left == w->bins)
            continue;
        if (e->ev.state_change == SC_NONE) {
            if (e->src_subgroup < GRAPHS_SUBGROUPS)
                w->subgroups_seen[e->src_subgroup] = 1;
            if (e->dst_subgroup < GRAPHS_SUBGROUPS)
                w->subgroups_seen[e->dst_subgroup] = 1;
        }
        buff_coverage(w, e);
        // One event can close several bins after a quiet stretch. With 4 s bins and windows, an
        // event at 7 s following one at 17 s fills the bins ending at 16, 12 and 8 s; the first
        // two get zeros and the last counts it. Bins that end before the oldest event keep the
        // zeros of the cleared block.
        while (left && (f64)e->ev.time <= bin_end) {
            fill_bin(w, walk, e, --left, bin_end);
            bin_end -= w->bin_ms;
        }
    }
}

static void finish_maxima(GraphWalk* w)
{
    f32* maxima = w->block;
    for (u32 s = 0; s < GRAPH_SERIES; s++)
        maxima[s] = 0;
    for (u32 p = 0; p < w->players; p++)
        for (u32 s = 0; s < GRAPH_SERIES; s++) {
            f32* v = series_of(w, (u16)p, s);
            f64 running = 0;
            for (u32 b = 0; b < w->bins; b++) {
                // Full range replaces each bin by the mean of all bins up to it, so 6, 0, 3
                // becomes 6, 3, 3. The bin is added to the running sum before it is overwritten.
                if (w->inputs->full_range) {
                    running += v[b];
                    v[b] = (f32)(running / (b + 1));
                }
                if (v[b] > maxima[s])
                    maxima[s] = v[b];
            }
        }
}

GraphsBuilt* graphs_build_series(CombatState* cs, const GraphsBuildInputs* inputs, AgentRecord* const* members, u32 count)
{
    u32 bins, bin_seconds;
    graphs_bins(inputs->start, inputs->end, inputs->bin_target, &bins, &bin_seconds);
    if (!bins)
        return nullptr;
    if (count > GRAPHS_MAX_PLAYERS)
        count = GRAPHS_MAX_PLAYERS;
    auto* w = (GraphWalk*)heap_alloc(sizeof(GraphWalk));
    auto* built = (GraphsBuilt*)heap_alloc(sizeof(GraphsBuilt));
    // Sized for the most players whatever the count; unused records stay zero.
    u64 bytes = graphs_block_bytes(bins, GRAPHS_MAX_PLAYERS);
    f32* block = (f32*)heap_alloc(bytes);
    if (!w || !built || !block) {
        heap_free(w);
        heap_free(built);
        heap_free(block);
        return nullptr;
    }
    memset(w, 0, sizeof *w);
    memset(built, 0, sizeof *built);
    memset(block, 0, bytes);
    w->cs = cs;
    w->inputs = inputs;
    w->players = count;
    w->bins = bins;
    w->bin_ms = bin_seconds * 1000.0;
    u64 stride = inputs->stride_ms > 0 ? (u64)inputs->stride_ms : 0;
    // The window is never shorter than a bin, or events between two windows would be counted
    // nowhere.
    w->window_ms = stride > (u64)w->bin_ms ? stride : (u64)w->bin_ms;
    // Stops at 0, as the unsigned subtraction would wrap for a start smaller than the window.
    w->low = inputs->start > w->window_ms ? inputs->start - w->window_ms : 0;
    w->origin = inputs->last_ms ? w->low : inputs->start;
    w->block = block;
    rows_fill(&w->rows, members, count);
    walk_pool(w);
    // Must follow the whole walk, since older events can still add buff time to bins already
    // filled.
    finish_maxima(w);
    for (u32 p = 0; p < count; p++) {
        *graphs_block_agent(block, bins, p) = members[p];
        built->agents[p] = members[p];
    }
    // The block now belongs to the result and is released by graphs_built_free or handed over by
    // area_graphs_publish.
    built->series = block;
    built->bins = bins;
    built->players = count;
    built->start = inputs->start;
    built->end = inputs->end;
    built->mask = inputs->mask;
    memcpy(built->subgroups_seen, w->subgroups_seen, sizeof built->subgroups_seen);
    heap_free(w);
    return built;
}

void graphs_built_free(GraphsBuilt* built)
{
    if (!built)
        return;
    heap_free(built->series);
    heap_free(built);
}

// --- the pass's step and publication ---------------------------------------------------

// The shown fight: a picked history entry, else the running fight (or the
// squad pool while there is no history), else the newest entry; a range
// chosen in the window narrows it.
static void shown_range(CombatState* cs, GraphsBuildInputs* inputs)
{
    FightState* fs = fight_state_get();
    if (SquadHistoryEntry* picked = fs->history_selected) {
        inputs->start = picked->fight_start;
        inputs->end = picked->last_activity;
        inputs->events = picked->squad_events;
    } else if (cs->fight_start || !fs->history) {
        inputs->start = cs->fight_start;
        inputs->end = fs->last_activity;
        inputs->events = fs->squad_events;
    } else {
        inputs->start = fs->history->fight_start;
        inputs->end = fs->history->last_activity;
        inputs->events = fs->history->squad_events;
    }
    // A chosen range changes only the times; the events still come from the fight picked above.
    if (u64 end = cs->range_override_end) {
        inputs->start = cs->range_override_start;
        inputs->end = end;
    }
}

static u32 chosen_buff(CombatState* cs, const GraphsOptions* o)
{
    if (!o->buff_id || !(o->buff_out_shown || o->buff_in_shown))
        return 0;
    SkillRecord* rec = skill_record_get(cs, o->buff_id);
    return rec && rec->squad_shared ? o->buff_id : 0;
}

GraphsBuilt* area_graphs_build(CombatState* cs, u32 forced, u64 now, const GraphsOptions* stored,
                               SquadGraphData* d, AgentRecord* const* members, u32 count)
{
    if (!stored || !d)
        return nullptr;
    if (!forced && !(d->last_rebuild + GRAPHS_BUILD_INTERVAL_MS < now))
        return nullptr;
    i32 target = d->graph_bin_target;
    if (target <= 0)
        return nullptr;
    GraphsOptions o = *stored; // the render thread may edit it meanwhile
    GraphsBuildInputs inputs = {};
    shown_range(cs, &inputs);
    inputs.bin_target = target;
    inputs.stride_ms = o.stride_ms;
    inputs.last_ms = o.last_ms;
    inputs.full_range = o.full_range;
    inputs.mask = exclude_mask(o.exclude);
    inputs.buff_id = chosen_buff(cs, &o);
    FightState* fs = fight_state_get();
    inputs.target_id = fs->target_agent_id;
    inputs.target_species = fs->target_species;
    inputs.pass_stamp = cs->refresh_pass_counter;
    // Set before the build, so a build that fails also waits out the interval unless forced.
    d->last_rebuild = now;
    d->range_start = inputs.start;
    d->range_end = inputs.end;
    d->exclude_mask = inputs.mask;
    GraphsBuilt* built = graphs_build_series(cs, &inputs, members, count);
    // The result keeps a plain pointer to the window's data, which must stay alive until
    // area_graphs_publish has run.
    if (built)
        built->into = d;
    return built;
}

void area_graphs_publish(GraphsBuilt* built)
{
    if (!built)
        return;
    SquadGraphData* d = built->into;
    if (d) {
        f32* old = d->series;
        d->series = built->series;
        d->bins = built->bins;
        d->players = built->players;
        memcpy(d->agents, built->agents, sizeof d->agents);
        // Marks are only added here, so a subgroup seen in an earlier build stays marked.
        for (u32 g = 0; g < GRAPHS_SUBGROUPS; g++)
            if (built->subgroups_seen[g])
                d->subgroups_seen[g] = 1;
        // The replaced block goes into the result so that the call below frees it instead of the
        // one just published. With no window to publish to, that call frees the new block.
        built->series = old;
    }
    graphs_built_free(built);
}
