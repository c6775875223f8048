/*
 * Walks one agent's own view once and adds each event to the counters of its direction, a second
 * time to the target's block when it counts as against the selected target. Total damage is
 * derived after the walk, from sums that are complete by then.
 */
#include "stats/self_counters.h"
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "stats/details_tables.h"

struct SelfCount {
    SelfStatsCounters* all;
    SelfStatsCounters* vs_target;
    u64 target;
};

static void count_into(SelfDirectionCounters* c, const QueuedEvent* e)
{
    const CombatEvent& ev = e->ev;
    // Results from 3 up never reach the damage and healing sums; those above 6 are not counted at
    // all.
    if (ev.result >= 3) {
        switch (ev.result) {
        case 3: c->result_3++; break;
        case 4: c->result_4++; break;
        case 5: c->result_5++; break;
        case 6: c->result_6++; break;
        default: break;
        }
        return;
    }
    switch (e->category) {
    case CAT_BUFFDAMAGE:
        if (ev.iff == 1 && !ev.shield_active)
            c->condition_damage += ev.buff_dmg;
        break;
    case CAT_STRIKEDAMAGE:
        if (ev.iff != 1)
            break;
        c->strikes++;
        // A strike with shield_active set still counts as a strike and in the shares below, but
        // adds no damage.
        if (!ev.shield_active)
            c->strike_damage += ev.value;
        c->result_1 += ev.result == 1 ? 1.0f : 0.0f;
        c->over_90 += ev.src_healthy ? 1.0f : 0.0f;
        c->under_50 += ev.dst_wounded ? 1.0f : 0.0f;
        c->moving += (ev.moving & 1) ? 1.0f : 0.0f;
        c->flanking += ev.facing_angle ? 1.0f : 0.0f;
        break;
    case CAT_BUFFHEAL:
    case CAT_STRIKEHEAL: {
        if (ev.iff != 0)
            break;
        i32 amount = e->category == CAT_BUFFHEAL ? ev.buff_dmg : ev.value;
        if (ev.shield_active)
            c->barrier += amount;
        else
            c->healing += amount;
        break;
    }
    default: break;
    }
}

static void count_visit(void* state, const QueuedEvent* e, int)
{
    auto* s = (SelfCount*)state;
    // Selectors 0 and 2 are outgoing, the rest incoming.
    u32 dir = e->selector == 0 || e->selector == 2 ? SELF_OUT : SELF_IN;
    count_into(&s->all->direction[dir], e);
    if (detail_vs_target(e, s->target))
        count_into(&s->vs_target->direction[dir], e);
}

// Assigns rather than adds, so repeating it does not double a total.
static void add_totals(SelfStatsCounters* c)
{
    for (auto& d : c->direction)
        d.total_damage = d.condition_damage + d.strike_damage;
}

void selfstats_count_events(SelfStatsCounters* all, SelfStatsCounters* vs_target, AgentRecord* agent)
{
    if (!agent)
        return;
    DetailView v;
    detail_view(agent, 0, 0, &v);
    SelfCount s = {all, vs_target, combat_selected_target_id(combat_state_get())};
    DetailVisit visit = {count_visit, &s};
    detail_walk(&v, 1, &visit, 1);
    add_totals(all);
    add_totals(vs_target);
}
