/*
 * Books one event at a time to a single agent. The gates at the top of agent_account_event decide
 * whether it counts; then contact times and activity stamps are updated, amounts or a buff removal
 * go into the agent's StatBlock, and last a copy lands in its fight pool. The same event is passed
 * once for each agent concerned, and the helpers compare its ids with the agent's to tell dealing
 * from receiving. accounting_now is shared by those calls, and whoever drives them resets it
 * between events.
 */
#include "combat/event_accounting.h"
#include "combat/agent.h"
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "combat/fight_history.h"
#include "combat/fight_state.h"
#include "combat/skill_table.h"
#include "foundation/block_pool.h"

u64 accounting_now;

static int is_damage_like(u8 category)
{
    return category == CAT_BUFFDAMAGE || category == CAT_STRIKEDAMAGE;
}

static int is_countable(u8 category)
{
    return category == CAT_BUFFREMOVE || category == CAT_BUFFAPPLY || category == CAT_BUFFDAMAGE
        || category == CAT_STRIKEDAMAGE || category == CAT_CROWD_CONTROL;
}

// The counter of a part follows total_index, so part 0 goes to total_index + 1 and part 2 to
// total_index + 3. A negative part adds nothing.
static void add_part(StatBlock* stats, u32 total_index, int part, f32 amount)
{
    if (part >= 0)
        statblock_add(stats, total_index + 1 + (u32)part, amount);
}

static void note_contacts(AgentFightData* data, u8 bits, u8 player, u8 npc, u8 gadget, u64 time)
{
    if (bits & player)
        data->contact_player = time;
    if (bits & npc)
        data->contact_character = time;
    if (bits & gadget)
        data->contact_gadget = time;
}

// Drops removals without both agents, the self removal skill on oneself and a stacked removal with
// a result of 0 or 1. What is left is a cleanse for type_736 (on oneself or with iff 0) or a strip
// for type_740 with iff 1; other types add nothing.
static void account_removal(CombatState* cs, StatBlock* stats, const QueuedEvent* e)
{
    const CombatEvent& ev = e->ev;
    if ((ev.skill_id == SKILL_STACKED_REMOVAL && ev.result <= 1)
        || (ev.skill_id == SKILL_SELF_REMOVAL && ev.src_agent == ev.dst_agent) || !ev.src_agent || !ev.dst_agent)
        return;
    u32 type = skill_record_get(cs, ev.skill_id)->type;
    int part = stat_part_outgoing(e->kind_bits);
    if (ev.src_agent == ev.dst_agent && type == cs->constants.type_736)
        statblock_add(stats, STAT_CLEANSES_PLAYERS, 1);
    else if (type == cs->constants.type_736 && ev.iff == 0)
        add_part(stats, STAT_CLEANSES, part, 1);
    else if (type == cs->constants.type_740 && ev.iff == 1)
        add_part(stats, STAT_STRIPS, part, 1);
}

// An amount d ends the work as soon as the agent is found on one side, so an agent that hits
// itself is booked as dealing only. The branches further down see events with d at 0, or ones that
// carry the agent's id on neither side.
static void account_amounts(StatBlock* stats, AgentFightData* data, const QueuedEvent* e, AgentRecord* agent,
                            AgentRecord* other, i64 d)
{
    const CombatEvent& ev = e->ev;
    int is_src = ev.src_agent == agent->id, is_dst = ev.dst_agent == agent->id;
    if (d && is_src) {
        data->damage_dealt_sum += (f32)d;
        add_part(stats, STAT_DAMAGE, stat_part_outgoing(e->kind_bits), (f32)d);
        return;
    }
    if (d && is_dst) {
        data->damage_taken_sum += (f32)d;
        add_part(stats, STAT_DAMAGE_TAKEN, stat_part_incoming(e->kind_bits), (f32)d);
        return;
    }
    if (ev.src_agent == ev.dst_agent)
        return;
    if (e->category == CAT_DEFIANCE && is_src) {
        add_part(stats, STAT_DEFIANCE_DAMAGE, stat_part_outgoing(e->kind_bits), (f32)ev.value);
    } else if (e->category == CAT_CROWD_CONTROL && ev.extra == 0) {
        // The disabled time is subtracted in 64 bits because overstack is unsigned: 1000 minus
        // 1500 gives -500, where 32 bits would wrap to 4294966796.
        if (is_src)
            add_part(stats, STAT_CC_COUNT, stat_part_outgoing(e->kind_bits), 1);
        else if (is_dst)
            add_part(stats, STAT_DISABLED_MS, stat_part_incoming(e->kind_bits), (f32)((i64)ev.value - (i64)ev.overstack));
    } else if (e->category == CAT_STRIKEDAMAGE && is_src && other && other->kind == AGENT_KIND_PLAYER) {
        if (ev.result == 8)
            statblock_add(stats, STAT_KILLS, 1);
        else if (ev.result == 9)
            statblock_add(stats, STAT_DOWNS, 1);
    }
}

static void pool_event(CombatState* cs, AgentRecord* agent, AgentFightData* data, QueuedEvent* e)
{
    if (!agent->fight_events)
        return;
    FightState* fs = fight_state_get();
    u64 src = e->ev.src_agent, dst = e->ev.dst_agent;
    // Every part of a multi-agent boss counts as the target, while a fight
    // has one. Events outside a squad fight are pooled all the same: the
    // agent's own fight and its statistics go on without one.
    if (cs->fight_start) {
        if (e->src_logged)
            e->ev.src_agent = fs->target_agent_id;
        if (e->dst_logged)
            e->ev.dst_agent = fs->target_agent_id;
    }
    data->last_pooled_tick = e->ev.time;
    // Only the worker ever changes an agent's fight pool, and only by
    // appending; a replaced pool is a new one.
    block_pool_push_sole_writer(agent->fight_events, e);
    // The event goes on to other agents after this call, so only the pooled copy may keep the
    // target's id.
    e->ev.src_agent = src;
    e->ev.dst_agent = dst;
}

void agent_account_event(AgentRecord* agent, QueuedEvent* e, AgentRecord* acting, AgentRecord* other)
{
    CombatState* cs = combat_state_get();
    const CombatEvent& ev = e->ev;
    int damage_like = is_damage_like(e->category);
    if (e->not_counted)
        return;
    if (!cs->map_log_map && !agent->squad_member && !is_countable(e->category))
        return;
    // Out of combat an agent is booked for damage only; gadgets skip this test.
    if (!agent->in_combat && !damage_like && agent->kind != AGENT_KIND_GADGET)
        return;
    AgentFightData* data = agent_fight(agent);
    StatBlock* stats = &data->stats;

    if (e->category == CAT_ACTIVATION && ev.skill_id == SKILL_RESURRECT && e->both_in_range) {
        if (ev.activation == 1)
            statblock_add(stats, STAT_RESURRECTS, 1);
        else if (ev.activation == 3 || ev.activation == 4 || ev.activation == 5)
            statblock_add(stats, STAT_RESURRECT_MS, (f32)ev.value);
    }
    if (!cs->statechange_marks[ev.state_change])
        return;
    agent_classify_event(agent, e);

    if (damage_like) {
        if (agent->in_combat && !data->player_engaged && acting && acting->kind == AGENT_KIND_PLAYER
            && ev.src_agent != ev.dst_agent) {
            data->player_engaged = 1;
            fight_state_get()->enemy_players_engaged = 1;
        }
        // kind_bits holds the destination's kind in its low three bits and the source's in the
        // next three, and the opposite side is read: a player (8) hitting a character (2) gives
        // 10, and the source notes a character contact.
        if (ev.src_agent == agent->id)
            note_contacts(data, e->kind_bits, 1, 2, 4, ev.time);
        else
            note_contacts(data, e->kind_bits, 8, 16, 32, ev.time);
        if (agent->in_combat) {
            if (!accounting_now)
                accounting_now = fight_now();
            u64 now = accounting_now;
            agent->last_activity = now;
            data->fight_length_ms = now - agent->fight_start;
            if (agent->squad_member)
                fight_state_get()->last_activity = now;
        }
    }
    i64 d = event_damage_value(e);
    if (e->both_in_range) {
        if (ev.buff_remove == 1 && (e->selector == 0 || e->selector == 2))
            account_removal(cs, stats, e);
        else
            account_amounts(stats, data, e, agent, other, d);
    }
    pool_event(cs, agent, data, e);
}
