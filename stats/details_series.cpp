// Sections: common; damage; buff; skill; target; freeing.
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

enum { DEFAULT_ROLLING_MS = 3500 };

// --- common --------------------------------------------------------------------------

static f32* zeroed_floats(u64 n)
{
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

static u32 whole_seconds(u64 start, u64 end)
{
    u64 t = end > start ? (end - start) / 1000 : 0;
    if (t > 0x7FFFFFFF)
        t = 0x7FFFFFFF;
    return t < 3 ? 2 : (u32)t;
}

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
    return (u8)((d->incoming ? 1 : 0) + (d->friendly ? 2 : 0));
}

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

void detail_damage_series(DetailData* d)
{
    AgentRecord* agent = d->agent;
    DetailView v;
    detail_view(agent, d->range_selector, d->exclude_mask, &v);
    DetailBins bins = detail_bins(v.start, v.end, d->graph_width);
    u32 n = bins.count;
    f32* block = zeroed_floats((u64)n * 2);
    if (!block)
        return;
    DamageSeries s = { block, block + n, n, 1.0f };
    u64 step = (u64)bins.length * 1000;
    u64 window = d->rolling_window_ms > 0 ? (u64)d->rolling_window_ms : (u64)DEFAULT_ROLLING_MS;
    if (window < step)
        window = step;
    f64 per_second = (f64)window / 1000.0;
    u32 species = damage_target_species(d);
    u8 direction = direction_shown(d);
    if (v.events && n) {
        u32 left = n;
        i64 bin_end = (i64)(v.start + (u64)n * step);
        BlockPoolWalk walk;
        for (auto* e = (const QueuedEvent*)block_pool_last(v.events, &walk); e && left;
             e = (const QueuedEvent*)block_pool_prev(v.events, &walk)) {
            while (left && (i64)e->ev.time <= bin_end) {
                DamageBin sum = damage_bin(&v, walk, e, bin_end - (i64)window, direction, species);
                left--;
                s.all[left] = sum.all > 0 ? (f32)(sum.all / per_second) : 0.0f;
                s.target[left] = sum.target > 0 ? (f32)(sum.target / per_second) : 0.0f;
                bin_end -= (i64)step;
            }
        }
    }
    for (u32 i = 0; i < n; i++)
        s.maximum = fmaxf(s.maximum, s.all[i]);
    agent_lock(agent);
    f32* old = d->damage.all;
    d->damage = s;
    agent_unlock(agent);
    heap_free(old);
}

// --- buff ----------------------------------------------------------------------------

void detail_spread_buff(f32* bins, u32 n, f64 x, f64 amount_ms, u32 bin_seconds, f32 sign)
{
    if (!bin_seconds || !(amount_ms > 0.0) || !(x == x))
        return;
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
        f64 skipped = fmin((f64)-b, floor(rest));
        if (skipped > 0) {
            rest -= skipped;
            b += (i64)skipped;
        }
        part = fmin(1.0, rest);
    }
    while (part > 0.0 && b < (i64)n) {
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
        c.value = -(i64)e->ev.value;
        c.receiver = e->ev.src_agent;
    } else if (sc == SC_BUFF_RESET && e->ev.shield_active && !e->src_has_master) {
        c.value = -(i64)e->ev.overstack;
        c.receiver = e->ev.src_agent;
    }
    return c;
}

static void buff_coverage(BuffSeries* s, const DetailView* v, u32 buff, u32 bin_seconds)
{
    u64 id = v->agent->id;
    int stack_report_seen = 0;
    BlockPoolWalk walk;
    QueuedEvent copy;
    for (auto* e = (const QueuedEvent*)block_pool_last(v->events, &walk); e;
         e = (const QueuedEvent*)block_pool_prev(v->events, &walk)) {
        if (e->ev.skill_id != buff)
            continue;
        BuffChange ch = buff_change(e, &stack_report_seen);
        if (!ch.value)
            continue;
        const QueuedEvent* c = detail_view_event(v, e, &copy);
        if (!c)
            continue;
        f64 x = ((f64)(i64)(c->ev.time - v->start)) / 1000.0 / bin_seconds;
        f64 amount = fabs((f64)ch.value);
        int receiver = ch.receiver && ch.receiver == id;
        if (ch.value < 0) {
            if (receiver)
                detail_spread_buff(s->coverage, s->bins, x, amount, bin_seconds, -1.0f);
            continue;
        }
        int giver = ch.giver && (ch.giver == id || (c->src_has_master && c->src_master_id == id));
        if (receiver)
            detail_spread_buff(s->coverage, s->bins, x, amount, bin_seconds, 1.0f);
        if (giver)
            detail_spread_buff(s->given, s->bins, x, amount, bin_seconds, 1.0f);
    }
}

struct HitAverages {
    f32 all, selected;
};

// The coverage under every hit of the view, and under the chosen skill's.
static HitAverages buff_hit_averages(const BuffSeries* s, const DetailView* v, u32 bin_seconds, u32 chosen_skill)
{
    f64 all = 0, selected = 0;
    u32 all_count = 0, selected_count = 0;
    BlockPoolWalk walk;
    for (auto* e = (const QueuedEvent*)block_pool_last(v->events, &walk); e;
         e = (const QueuedEvent*)block_pool_prev(v->events, &walk)) {
        if (e->category != CAT_BUFFDAMAGE && e->category != CAT_STRIKEDAMAGE)
            continue;
        f64 b = floor(((f64)(i64)(e->ev.time - v->start)) / 1000.0 / bin_seconds);
        if (b < 0 || b >= (f64)s->bins)
            continue;
        f32 c = s->coverage[(u32)b];
        all += c;
        all_count++;
        if (chosen_skill && e->ev.skill_id == chosen_skill - 1) {
            selected += c;
            selected_count++;
        }
    }
    HitAverages h;
    h.all = (f32)(all / (all_count ? all_count : 1));
    h.selected = (f32)(selected / (selected_count ? selected_count : 1));
    return h;
}

void detail_buff_series(DetailData* d)
{
    CombatState* cs = combat_state_get();
    AgentRecord* agent = d->agent;
    DetailView v;
    detail_view(agent, d->range_selector, d->exclude_mask, &v);
    DetailBins bins = detail_bins(v.start, v.end, d->graph_width);
    u32 n = bins.count;
    f32* block = zeroed_floats((u64)n * 2);
    if (!block)
        return;
    BuffSeries s = { block, block + n, n, 0.0f, 0.0f };
    u32 buff = d->chosen_buff ? d->chosen_buff - 1 : 0;
    // Only a buff the squad shares has its coverage followed.
    int followed = d->chosen_buff && skill_record_get(cs, buff)->squad_shared;
    HitAverages h = {};
    if (v.events && n && followed) {
        buff_coverage(&s, &v, buff, bins.length);
        h = buff_hit_averages(&s, &v, bins.length, d->chosen_skill);
    }
    for (u32 i = 0; i < n; i++) {
        s.coverage_maximum = fmaxf(s.coverage_maximum, s.coverage[i]);
        s.given_maximum = fmaxf(s.given_maximum, s.given[i]);
    }
    agent_lock(agent);
    f32* old = d->buff_series.coverage;
    d->buff_series = s;
    d->buff_average_all = h.all;
    d->buff_average_selected = h.selected;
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

void detail_skill_series(DetailData* d)
{
    AgentRecord* agent = d->agent;
    DetailView v;
    detail_view(agent, d->range_selector, d->exclude_mask, &v);
    u64 span = v.end > v.start ? v.end - v.start : 0;
    u64 quarters = span / 250;
    if (quarters < 3)
        quarters = 2;
    u32 half = graph_width(d->graph_width) / 2;
    u32 n = quarters < half ? (u32)quarters : half;
    u64 length = (u64)floor((f64)quarters / n * 250.0);
    f32* block = zeroed_floats((u64)n * 3);
    if (!block)
        return;
    SkillSeries s = { block, block + n, block + 2 * (u64)n, n, 1.0f, 1.0f };
    u32 skill = d->chosen_skill - 1;
    u8 direction = direction_shown(d);
    u64 last_end = v.start + (u64)n * length;
    if (v.events && length) {
        BlockPoolWalk walk;
        QueuedEvent copy;
        for (auto* e = (const QueuedEvent*)block_pool_last(v.events, &walk); e;
             e = (const QueuedEvent*)block_pool_prev(v.events, &walk)) {
            if (e->ev.skill_id != skill || e->ev.time > last_end || e->category == CAT_STATECHANGE)
                continue;
            i64 b = (i64)n - 1 - (i64)((last_end - e->ev.time) / length);
            if (b < 0)
                continue;
            const QueuedEvent* c = detail_view_event(&v, e, &copy);
            if (c && in_shown_direction(c, direction))
                skill_bin_add(&s, (u32)b, c);
        }
    }
    agent_lock(agent);
    f32* old = d->skill_series.value;
    d->skill_series = s;
    agent_unlock(agent);
    heap_free(old);
}

// --- target --------------------------------------------------------------------------

void detail_target_series(DetailData* d)
{
    AgentRecord* agent = d->agent;
    DetailView v;
    detail_view(agent, d->range_selector, d->exclude_mask, &v);
    u32 seconds = whole_seconds(v.start, v.end);
    u32 half = graph_width(d->graph_width) / 2;
    u32 n = seconds < half ? seconds : half;
    u64 length = (u64)floor((f64)seconds / n * 1000.0);
    f32* block = zeroed_floats(n);
    if (!block)
        return;
    TargetSeries s = { block, n, 1.0f };
    u32 species = d->chosen_target - 1;
    u8 direction = direction_shown(d);
    u64 last_end = v.start + (u64)n * length;
    if (v.events && length) {
        BlockPoolWalk walk;
        QueuedEvent copy;
        for (auto* e = (const QueuedEvent*)block_pool_last(v.events, &walk); e;
             e = (const QueuedEvent*)block_pool_prev(v.events, &walk)) {
            if (e->ev.time > last_end || e->category <= CAT_ACTIVATION)
                continue;
            if (e->src_species != species && e->dst_species != species)
                continue;
            i64 number = (i64)n - (i64)((last_end - e->ev.time) / length);
            if (number < 1)
                continue;
            const QueuedEvent* c = detail_view_event(&v, e, &copy);
            if (!c || c->selector != direction)
                continue;
            if (c->category == CAT_STRIKEDAMAGE)
                s.damage[number - 1] += (f32)((i64)c->ev.value - (i64)c->ev.overstack);
            else if (c->category == CAT_BUFFDAMAGE && !c->ev.shield_active)
                s.damage[number - 1] += (f32)c->ev.buff_dmg;
        }
    }
    for (u32 i = 0; i < n; i++)
        s.maximum = fmaxf(s.maximum, s.damage[i]);
    agent_lock(agent);
    f32* old = d->target_series.damage;
    d->target_series = s;
    agent_unlock(agent);
    heap_free(old);
}

// --- freeing -------------------------------------------------------------------------

void detail_series_free(DetailData* d)
{
    heap_free(d->damage.all);
    heap_free(d->skill_series.value);
    heap_free(d->buff_series.coverage);
    heap_free(d->target_series.damage);
    memset(&d->damage, 0, sizeof(d->damage));
    memset(&d->skill_series, 0, sizeof(d->skill_series));
    memset(&d->buff_series, 0, sizeof(d->buff_series));
    memset(&d->target_series, 0, sizeof(d->target_series));
}
