// Sections: common; damage; buff; skill; target; the chosen graphs; freeing.
#include "stats/details_series.h"
#include <cmath>
#include <cstring>
#include "combat/agent.h"
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "combat/fight_history.h"
#include "combat/fight_state.h"
#include "combat/skill_table.h"
#include "foundation/block_pool.h"
#include "foundation/heap.h"
#include "stats/details_tables.h"

// Builds the four graph series of a details window: damage per second, one skill's events, a
// buff's coverage, and damage involving one species or profession. Each graph takes its range from
// a DetailView, allocates one zeroed block for its arrays, fills bins while the events are walked,
// then swaps the result into DetailData under the agent's lock and frees the old block. The skill,
// buff and target graphs are visitors with begin, visit and publish steps, so a single walk can
// feed them all, along with the damage graph. Ids in DetailData are stored plus one, and the begin
// steps subtract it.
enum { DEFAULT_ROLLING_MS = 3500 };

// --- common --------------------------------------------------------------------------

static f32* zeroed_floats(u64 n)
{
    // A request for no elements still gets room for one float, so a graph without bins is not
    // mistaken for a failed allocation.
    u64 bytes = (n ? n : 1) * sizeof(f32);
    auto* p = (f32*)heap_alloc(bytes);
    if (p)
        memset(p, 0, bytes);
    return p;
}

static u32 graph_width(i32 width)
{
    return width < DETAIL_GRAPH_MIN_WIDTH ? (u32)DETAIL_GRAPH_MIN_WIDTH : (u32)width;
}

// Length of the range in whole seconds, from 2 to 0x7FFFFFFF. An empty or reversed range also
// gives 2, so callers can divide by the result.
static u32 whole_seconds(u64 start, u64 end)
{
    u64 t = end > start ? (end - start) / 1000 : 0;
    if (t > 0x7FFFFFFF)
        t = 0x7FFFFFFF;
    return t < 3 ? 2 : (u32)t;
}

// Bins are whole seconds long, and there are always fewer of them than a quarter of the width. 300
// s at width 400 gives 300 / 100 + 1 = 4 s per bin and 75 bins. Seconds that do not fill a last
// bin are left out, and widths 4 to 7 give a length above the range and so a count of 0, which
// callers must cope with.
DetailBins detail_bins(u64 start, u64 end, i32 width)
{
    DetailBins b;
    b.seconds = whole_seconds(start, end);
    b.length = b.seconds / (graph_width(width) / 4) + 1;
    b.count = b.seconds / b.length;
    return b;
}

static u8 direction_shown(const DetailData* d)
{
    // The two flags add up to the selector's direction numbers: friendly and incoming together
    // give 3.
    return (u8)((d->incoming ? 1 : 0) + (d->friendly ? 2 : 0));
}

// An event the agent aims at itself carries a second selector, so it can show up in two
// directions.
static int in_shown_direction(const QueuedEvent* e, u8 direction)
{
    return e->selector == direction || (e->self_targeted && e->self_selector == direction);
}

// --- damage --------------------------------------------------------------------------

// The species whose events count as target events; 1 stands for the logged
// bosses.
static u32 damage_target_species(const DetailData* d)
{
    if (d->chosen_target)
        return d->chosen_target - 1;
    CombatState* cs = combat_state_get();
    FightState* fs = fight_state_get();
    if (fs->target_agent_id)
        return fs->target_species;
    // Last resort when neither a chosen target nor a fight target exists; without a real selection
    // it falls back to 1, the logged bosses.
    AgentRecord* s = combat_selected_agent(cs, 1);
    return !s || s == cs->none_agent ? 1 : s->species;
}

static int target_event(const QueuedEvent* e, u32 species)
{
    if (species == 1)
        return e->src_logged || e->dst_logged;
    return e->src_species == species || e->dst_species == species;
}

struct DamageBin {
    f64 all, target;
};

// The bin ending at `end`: the events from the walk's place back over the
// window before the end.
static DamageBin damage_bin(const DetailView* v, BlockPoolWalk walk, const QueuedEvent* from, i64 after, u8 direction,
                            u32 species)
{
    DamageBin sum = {};
    QueuedEvent copy;
    // The walk came in by value, so stepping back here leaves the caller's place alone. The loop
    // stops at the first event at or before `after`, which relies on the pool being in time order.
    // Times are compared signed because `after` can fall below zero.
    for (auto* e = from; e && (i64)e->ev.time > after; e = (const QueuedEvent*)block_pool_prev(v->events, &walk)) {
        const QueuedEvent* c = detail_view_event(v, e, &copy);
        if (!c || c->selector != direction)
            continue;
        i64 h = event_damage_value(c);
        if (!h)
            continue;
        sum.all += (f64)h;
        if (target_event(c, species))
            sum.target += (f64)h;
    }
    return sum;
}

// The walk newest first: each bin summed back from the first event at or
// before its end; the other graphs' builders see every event on the way.
static void damage_walk(DetailData* d, const DetailView* v, const DetailVisit* others, u32 other_count)
{
    DetailBins bins = detail_bins(v->start, v->end, d->graph_width);
    u32 n = bins.count;
    f32* block = zeroed_floats((u64)n * 2);
    if (!block)
        return;
    // The maximum starts at 1, so a graph without damage still has a non-zero scale.
    DamageSeries s = { block, block + n, n, 1.0f };
    u64 step = (u64)bins.length * 1000;
    u64 window = d->rolling_window_ms > 0 ? (u64)d->rolling_window_ms : (u64)DEFAULT_ROLLING_MS;
    // A window shorter than a bin would leave gaps between bins: with 4 s bins and the default
    // 3500 ms, half a second of each bin would be counted nowhere, so the window becomes 4000 ms.
    if (window < step)
        window = step;
    f64 per_second = (f64)window / 1000.0;
    u32 species = damage_target_species(d);
    u8 direction = direction_shown(d);
    if (v->events && (n || other_count)) {
        u32 left = n;
        i64 bin_end = (i64)(v->start + (u64)n * step);
        // The visitors also get events the exclude mask rejects, with `passes` telling them so,
        // because the buff graph counts hits regardless of the mask.
        DetailView in_range = *v;
        in_range.mask = 0;
        BlockPoolWalk walk;
        QueuedEvent copy;
        for (auto* e = (const QueuedEvent*)block_pool_last(v->events, &walk); e && (left || other_count);
             e = (const QueuedEvent*)block_pool_prev(v->events, &walk)) {
            // One event can settle several bins. With 4 s bins and events at 20 s and 4 s, the
            // first settles the bin ending at 20, the second those ending at 16, 12, 8 and 4. Bins
            // that end before the oldest event keep their zeros.
            while (left && (i64)e->ev.time <= bin_end) {
                DamageBin sum = damage_bin(v, walk, e, bin_end - (i64)window, direction, species);
                left--;
                s.all[left] = sum.all > 0 ? (f32)(sum.all / per_second) : 0.0f;
                s.target[left] = sum.target > 0 ? (f32)(sum.target / per_second) : 0.0f;
                bin_end -= (i64)step;
            }
            if (!other_count)
                continue;
            const QueuedEvent* c = detail_view_event(&in_range, e, &copy);
            if (!c)
                continue;
            int passes = !(c->kind_bits & v->mask);
            for (u32 i = 0; i < other_count; i++)
                others[i].event(others[i].state, c, passes);
        }
    }
    for (u32 i = 0; i < n; i++)
        s.maximum = fmaxf(s.maximum, s.all[i]);
    // Readers hold this lock, so once the new series is in place nobody can still reach the old
    // block, and it can be freed outside the lock.
    agent_lock(d->agent);
    f32* old = d->damage.all;
    d->damage = s;
    agent_unlock(d->agent);
    heap_free(old);
}

// Without visitors the walk ends as soon as the oldest bin is settled, instead of running through
// the whole pool.
void detail_damage_series(DetailData* d)
{
    DetailView v;
    detail_view(d->agent, d->range_selector, d->exclude_mask, &v);
    damage_walk(d, &v, nullptr, 0);
}

// --- buff ----------------------------------------------------------------------------

void detail_spread_buff(f32* bins, u32 n, f64 x, f64 amount_ms, u32 bin_seconds, f32 sign)
{
    // The last test turns away a NaN position, which would otherwise slip past the range check
    // below.
    if (!bin_seconds || !(amount_ms > 0.0) || !(x == x))
        return;
    // The amount measured in bins. 6000 ms from x = 2.5 with 2 s bins is 3 bins: 0.5 goes to bin
    // 2, 1 each to bins 3 and 4, and 0.5 to bin 5.
    f64 rest = amount_ms / 1000.0 / bin_seconds;
    f64 first = floor(x);
    if (first >= (f64)n)
        return;
    f64 part = fmin(1.0 - (x - first), rest);
    i64 b = (i64)first;
    if (b < 0) {
        // The bins before the range's start take their parts unseen.
        rest -= part;
        b++;
        // Jumps over whole bins before the start instead of stepping through them. From x = -2.5
        // with 3 bins to spread, half a bin is used up first, two are skipped here, and the last
        // half lands in bin 0.
        f64 skipped = fmin((f64)-b, floor(rest));
        if (skipped > 0) {
            rest -= skipped;
            b += (i64)skipped;
        }
        part = fmin(1.0, rest);
    }
    while (part > 0.0 && b < (i64)n) {
        // The index can still be negative here when the amount runs out before the start of the
        // range.
        if (b >= 0)
            bins[b] += sign * (f32)part;
        rest -= part;
        b++;
        part = fmin(1.0, rest);
    }
}

struct BuffChange {
    i64 value;
    u64 giver, receiver;
};

// Giver, receiver and signed amount of an event of the buff; value 0 when
// the event says nothing about its coverage.
static BuffChange buff_change(const QueuedEvent* e, int* stack_report_seen)
{
    BuffChange c = {};
    u8 sc = e->ev.state_change;
    int plain_apply = e->category == CAT_BUFFAPPLY && sc == SC_NONE;
    // Once a stack report has been met, plain applications later in the walk are ignored, so that
    // the same stacks are not counted twice. The outcome therefore depends on the order of the
    // walk.
    if (plain_apply || sc == SC_BUFF_STACK_REPORT) {
        if (sc == SC_BUFF_STACK_REPORT)
            *stack_report_seen = 1;
        else if (*stack_report_seen)
            return c;
        if (e->ev.extra)
            return c;
        c.value = e->ev.value;
        c.giver = e->ev.src_agent;
        c.receiver = e->ev.shield_active && !e->dst_has_master ? e->ev.dst_agent : 0;
    } else if (sc == SC_BUFF_ACTIVATED && !e->src_has_master) {
        c.value = e->ev.value;
        c.receiver = e->ev.src_agent;
    } else if (e->category == CAT_BUFFREMOVE && (e->ev.buff_remove == 2 || e->ev.buff_remove == 3)
               && e->ev.shield_active && !e->src_has_master) {
        // For removals and resets the source is the agent losing the buff, so it is stored as the
        // receiver. The minus sign makes the caller take coverage away.
        c.value = -(i64)e->ev.value;
        c.receiver = e->ev.src_agent;
    } else if (sc == SC_BUFF_RESET && e->ev.shield_active && !e->src_has_master) {
        c.value = -(i64)e->ev.overstack;
        c.receiver = e->ev.src_agent;
    }
    return c;
}

// The buff graph's walk state. Hits are counted per bin as the walk goes,
// so that the coverage under them is summed once the coverage is complete.
struct BuffBuild {
    BuffSeries s;
    f32* block;
    u32 buff;
    u64 start;
    u64 agent;
    u32 bin_seconds;
    u32 chosen_skill;
    int stack_report_seen;
    int count_hits; // the walk meets every hit the averages take
    u32* hits_all;
    u32* hits_chosen;
};

static void buff_coverage_event(BuffBuild* b, const QueuedEvent* c)
{
    BuffChange ch = buff_change(c, &b->stack_report_seen);
    if (!ch.value)
        return;
    // The difference is read as signed, so an event before the start gets a negative position and
    // only the part of its duration reaching into the range is counted.
    f64 x = ((f64)(i64)(c->ev.time - b->start)) / 1000.0 / b->bin_seconds;
    f64 amount = fabs((f64)ch.value);
    int receiver = ch.receiver && ch.receiver == b->agent;
    if (ch.value < 0) {
        // Removals shorten the receiver's coverage only; what the agent has given is never
        // reduced.
        if (receiver)
            detail_spread_buff(b->s.coverage, b->s.bins, x, amount, b->bin_seconds, -1.0f);
        return;
    }
    // Buffs given by the agent's minions count as its own. A buff the agent gives itself goes into
    // both arrays.
    int giver = ch.giver && (ch.giver == b->agent || (c->src_has_master && c->src_master_id == b->agent));
    if (receiver)
        detail_spread_buff(b->s.coverage, b->s.bins, x, amount, b->bin_seconds, 1.0f);
    if (giver)
        detail_spread_buff(b->s.given, b->s.bins, x, amount, b->bin_seconds, 1.0f);
}

static void buff_hit(BuffBuild* b, const QueuedEvent* e)
{
    if (e->category != CAT_BUFFDAMAGE && e->category != CAT_STRIKEDAMAGE)
        return;
    // Must come before the subtraction, which is unsigned and would wrap for an earlier event.
    if (e->ev.time < b->start)
        return;
    u64 bin = (e->ev.time - b->start) / ((u64)b->bin_seconds * 1000);
    if (bin >= b->s.bins)
        return;
    b->hits_all[bin]++;
    if (b->chosen_skill && e->ev.skill_id == b->chosen_skill - 1)
        b->hits_chosen[bin]++;
}

static void buff_visit(void* state, const QueuedEvent* c, int passes)
{
    auto* b = (BuffBuild*)state;
    // Hits are counted before `passes` is looked at, so excluded events still weigh in the
    // averages.
    if (b->count_hits)
        buff_hit(b, c);
    if (passes && c->ev.skill_id == b->buff)
        buff_coverage_event(b, c);
}

static int buff_begin(BuffBuild* b, const DetailData* d, const DetailView* v)
{
    CombatState* cs = combat_state_get();
    memset(b, 0, sizeof(*b));
    DetailBins bins = detail_bins(v->start, v->end, d->graph_width);
    u32 n = bins.count;
    // Four arrays in one block: coverage, given and the two hit counters, which are u32 and as
    // wide as the floats. Publishing the series keeps the counters' memory until the block is
    // freed.
    b->block = zeroed_floats((u64)n * 4);
    if (!b->block)
        return 0;
    b->s = { b->block, b->block + n, n, 0.0f, 0.0f };
    b->hits_all = (u32*)(b->block + 2 * (u64)n);
    b->hits_chosen = b->hits_all + n;
    b->buff = d->chosen_buff - 1;
    b->start = v->start;
    b->agent = v->agent->id;
    b->bin_seconds = bins.length;
    b->chosen_skill = d->chosen_skill;
    // Only a buff the squad shares has its coverage followed; the squad's
    // fight holds hits of others, which a walk of the agent's events skips.
    if (!skill_record_get(cs, b->buff)->squad_shared)
        b->buff = 0xFFFFFFFF;
    b->count_hits = !v->squad;
    return 1;
}

// The averages over a walk of every hit of the pool.
static void buff_hits_of_pool(BuffBuild* b, const DetailView* v)
{
    if (!v->events)
        return;
    BlockPoolWalk walk;
    for (auto* e = (const QueuedEvent*)block_pool_last(v->events, &walk); e;
         e = (const QueuedEvent*)block_pool_prev(v->events, &walk))
        buff_hit(b, e);
}

static void buff_publish(BuffBuild* b, const DetailView* v, DetailData* d)
{
    // In a squad fight the visitor counted no hits, so they are gathered here from the pool. For a
    // buff that is not followed the coverage is all zero and so are the averages, which makes the
    // extra walk pointless.
    if (!b->count_hits && b->buff != 0xFFFFFFFF)
        buff_hits_of_pool(b, v);
    f64 all = 0, chosen = 0;
    u64 all_count = 0, chosen_count = 0;
    BuffSeries s = b->s;
    for (u32 i = 0; i < s.bins; i++) {
        // Each hit weighs the coverage of its bin: 3 hits at coverage 2 and 1 hit at 0.5 average
        // 6.5 / 4 = 1.625. Without hits the divisor is 1 and the average 0.
        all += (f64)s.coverage[i] * b->hits_all[i];
        chosen += (f64)s.coverage[i] * b->hits_chosen[i];
        all_count += b->hits_all[i];
        chosen_count += b->hits_chosen[i];
        s.coverage_maximum = fmaxf(s.coverage_maximum, s.coverage[i]);
        s.given_maximum = fmaxf(s.given_maximum, s.given[i]);
    }
    AgentRecord* agent = d->agent;
    agent_lock(agent);
    f32* old = d->buff_series.coverage;
    d->buff_series = s;
    d->buff_average_all = (f32)(all / (f64)(all_count ? all_count : 1));
    d->buff_average_selected = (f32)(chosen / (f64)(chosen_count ? chosen_count : 1));
    agent_unlock(agent);
    heap_free(old);
}

// --- skill ---------------------------------------------------------------------------

static void skill_bin_add(SkillSeries* s, u32 b, const QueuedEvent* e)
{
    switch (e->category) {
    case CAT_STRIKEDAMAGE:
    case CAT_STRIKEHEAL:
        s->value[b] += (f32)e->ev.value;
        if (e->ev.value == 0 && e->ev.result != 8 && e->ev.result != 9)
            s->quiet[b] += 1.0f;
        break;
    case CAT_BUFFDAMAGE:
        // Ticks are only counted, as active with damage and quiet without; their damage is not
        // added to the value curve.
        if (e->ev.buff_dmg)
            s->active[b] += 1.0f;
        else
            s->quiet[b] += 1.0f;
        break;
    case CAT_BUFFAPPLY:
        s->value[b] += (f32)e->ev.value;
        if (e->ev.overstack && !e->ev.extra)
            s->active[b] += 1.0f;
        break;
    case CAT_ACTIVATION:
    case CAT_BUFFREMOVE:
        if (e->ev.activation == 1)
            s->active[b] += 1.0f;
        return; // activations and removals leave the maxima alone
    }
    s->value_maximum = fmaxf(s->value_maximum, s->value[b]);
    s->count_maximum = fmaxf(s->count_maximum, s->quiet[b] + s->active[b]);
}

struct SkillGraphBuild {
    SkillSeries s;
    u32 skill;
    u8 direction;
    u64 last_end, length;
};

static void skill_graph_visit(void* state, const QueuedEvent* e, int passes)
{
    auto* b = (SkillGraphBuild*)state;
    if (!passes || e->ev.skill_id != b->skill || e->ev.time > b->last_end || e->category == CAT_STATECHANGE)
        return;
    // Bins are counted back from the last end, so each includes its end but not its start. With
    // four 250 ms bins, 1000 and 751 fall in bin 3, 750 in bin 2, and 0 gives -1 and is dropped.
    // The time check above keeps the unsigned subtraction from wrapping.
    i64 bin = (i64)b->s.bins - 1 - (i64)((b->last_end - e->ev.time) / b->length);
    if (bin >= 0 && in_shown_direction(e, b->direction))
        skill_bin_add(&b->s, (u32)bin, e);
}

static int skill_graph_begin(SkillGraphBuild* b, const DetailData* d, const DetailView* v)
{
    u64 span = v->end > v->start ? v->end - v->start : 0;
    u64 quarters = span / 250;
    if (quarters < 3)
        quarters = 2;
    u32 half = graph_width(d->graph_width) / 2;
    u32 n = quarters < half ? (u32)quarters : half;
    f32* block = zeroed_floats((u64)n * 3);
    if (!block)
        return 0;
    b->s = { block, block + n, block + 2 * (u64)n, n, 1.0f, 1.0f };
    b->skill = d->chosen_skill - 1;
    b->direction = direction_shown(d);
    // A bin is at least a quarter second, since n never exceeds the quarters. 75 s at width 400 is
    // 300 quarters over 200 bins, so 375 ms each. Rounding down can leave a few milliseconds at
    // the end of the range outside the last bin.
    b->length = (u64)floor((f64)quarters / n * 250.0);
    b->last_end = v->start + (u64)n * b->length;
    if (!b->length)
        b->skill = 0xFFFFFFFF;
    return 1;
}

static void skill_graph_publish(SkillGraphBuild* b, DetailData* d)
{
    agent_lock(d->agent);
    f32* old = d->skill_series.value;
    d->skill_series = b->s;
    agent_unlock(d->agent);
    heap_free(old);
}

// --- target --------------------------------------------------------------------------

struct TargetGraphBuild {
    TargetSeries s;
    u32 species;
    u8 direction;
    u64 last_end, length;
};

static void target_graph_visit(void* state, const QueuedEvent* e, int passes)
{
    auto* b = (TargetGraphBuild*)state;
    // Categories up to CAT_ACTIVATION are skipped by comparison, so this depends on the order of
    // the category values.
    if (!passes || !b->length || e->ev.time > b->last_end || e->category <= CAT_ACTIVATION)
        return;
    if ((e->src_species != b->species && e->dst_species != b->species) || e->selector != b->direction)
        return;
    // Numbered from 1, counting back from the last end as in the skill graph; numbers below 1 lie
    // before the first bin.
    i64 number = (i64)b->s.bins - (i64)((b->last_end - e->ev.time) / b->length);
    if (number < 1)
        return;
    if (e->category == CAT_STRIKEDAMAGE)
        b->s.damage[number - 1] += (f32)((i64)e->ev.value - (i64)e->ev.overstack);
    else if (e->category == CAT_BUFFDAMAGE && !e->ev.shield_active)
        b->s.damage[number - 1] += (f32)e->ev.buff_dmg;
}

static int target_graph_begin(TargetGraphBuild* b, const DetailData* d, const DetailView* v)
{
    u32 seconds = whole_seconds(v->start, v->end);
    u32 half = graph_width(d->graph_width) / 2;
    u32 n = seconds < half ? seconds : half;
    f32* block = zeroed_floats(n);
    if (!block)
        return 0;
    b->s = { block, n, 1.0f };
    b->species = d->chosen_target - 1;
    b->direction = direction_shown(d);
    // Both counts are at least 2, so the division is sound and a bin lasts a second or more: 300 s
    // at width 400 gives 200 bins of 1500 ms.
    b->length = (u64)floor((f64)seconds / n * 1000.0);
    b->last_end = v->start + (u64)n * b->length;
    return 1;
}

static void target_graph_publish(TargetGraphBuild* b, DetailData* d)
{
    // The maximum is taken once the sums are complete, and stays at least 1.
    for (u32 i = 0; i < b->s.bins; i++)
        b->s.maximum = fmaxf(b->s.maximum, b->s.damage[i]);
    agent_lock(d->agent);
    f32* old = d->target_series.damage;
    d->target_series = b->s;
    agent_unlock(d->agent);
    heap_free(old);
}

// --- the chosen graphs -----------------------------------------------------------------

// The skill, buff and target graphs of what is chosen, in one walk, and
// with `damage` the damage graph in the same walk.
static void chosen_series(DetailData* d, u32 skill, u32 buff, u32 target, u32 damage)
{
    DetailView v;
    detail_view(d->agent, d->range_selector, d->exclude_mask, &v);
    SkillGraphBuild sg;
    BuffBuild bb;
    TargetGraphBuild tg;
    DetailVisit visits[3];
    u32 n = 0;
    // From here on each flag says whether its graph was set up. One that got no memory is neither
    // visited nor published, so the window keeps its previous series. The build states live on
    // this stack frame and must outlast the walk.
    skill = skill && skill_graph_begin(&sg, d, &v);
    buff = buff && buff_begin(&bb, d, &v);
    target = target && target_graph_begin(&tg, d, &v);
    if (skill)
        visits[n++] = { skill_graph_visit, &sg };
    if (buff)
        visits[n++] = { buff_visit, &bb };
    if (target)
        visits[n++] = { target_graph_visit, &tg };
    if (damage)
        damage_walk(d, &v, visits, n);
    else
        detail_walk(&v, 1, visits, n);
    if (skill)
        skill_graph_publish(&sg, d);
    if (buff)
        buff_publish(&bb, &v, d);
    if (target)
        target_graph_publish(&tg, d);
}

void detail_all_series(DetailData* d)
{
    chosen_series(d, d->chosen_skill, d->chosen_buff, d->chosen_target, 1);
}

void detail_buff_series(DetailData* d)
{
    // The 1 only switches the graph on; the id is read from `chosen_buff`, which should be
    // non-zero by then. The other two single-graph calls work the same way.
    chosen_series(d, 0, 1, 0, 0);
}

void detail_skill_series(DetailData* d)
{
    chosen_series(d, 1, 0, 0, 0);
}

void detail_target_series(DetailData* d)
{
    chosen_series(d, 0, 0, 1, 0);
}

// --- freeing -------------------------------------------------------------------------

void detail_series_free(DetailData* d)
{
    // Each pointer is the first array of its series and so the address of the whole block. No lock
    // is taken, so nothing else may be using the series by now.
    heap_free(d->damage.all);
    heap_free(d->skill_series.value);
    heap_free(d->buff_series.coverage);
    heap_free(d->target_series.damage);
    // Clearing the pointers keeps a later publish or a second call from freeing the same blocks
    // again.
    memset(&d->damage, 0, sizeof(d->damage));
    memset(&d->skill_series, 0, sizeof(d->skill_series));
    memset(&d->buff_series, 0, sizeof(d->buff_series));
    memset(&d->target_series, 0, sizeof(d->target_series));
}
