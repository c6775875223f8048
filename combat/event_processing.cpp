// Every queued event is completed, routed and accounted here, on the worker
// thread, strictly in the order the producers queued it.
#include <cstdio>
#include <cstring>
#include "combat/agent.h"
#include "combat/agent_info.h"
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "combat/event_producers.h"
#include "combat/fight_history.h"
#include "combat/fight_state.h"
#include "combat/name_queue.h"
#include "combat/skill_table.h"
#include "foundation/block_pool.h"
#include "foundation/heap.h"
#include "foundation/message_log.h"
#include "foundation/worker.h"
#include "combat/event_accounting.h"

enum { EVENT_LINE_BYTES = 384, DOWN_WINDOW_MS = 2000 };

// Until combat_fill_event runs, an agent field holds the producer's AgentRecord pointer and
// afterwards an id, so the records must be resolved first. A plain value or an empty field becomes
// none_agent, which spares callers a null test.
static AgentRecord* event_agent(CombatState* cs, u64 field, u8 is_value)
{
    return is_value || !field ? cs->none_agent : (AgentRecord*)field;
}

static AgentRecord* master_of(CombatState* cs, AgentRecord* agent)
{
    return agent->master ? agent->master : cs->none_agent;
}

static int on_squad_side(CombatState* cs, AgentRecord* agent)
{
    return agent != cs->none_agent && (agent->squad_member || master_of(cs, agent)->squad_member);
}

static int foreign_player(CombatState* cs, AgentRecord* agent)
{
    return agent != cs->none_agent && agent->kind == AGENT_KIND_PLAYER && !agent->squad_member;
}

static u8 kind_bit(u16 kind)
{
    switch (kind) {
    case AGENT_KIND_PLAYER: return 1;
    case AGENT_KIND_CHARACTER: return 2;
    case AGENT_KIND_GADGET: return 4;
    default: return 0;
    }
}

static u16 species_of(const AgentRecord* agent)
{
    return agent->kind == AGENT_KIND_PLAYER ? agent->profession : agent->species;
}

// The damage-taken factor from the published attributes; at most 0.85 means
// the destination defends against the kind of damage.
static int is_defended(AgentRecord* dst, u8 category)
{
    const f32* a = dst->attributes[2];
    if (!a)
        return 0;
    // Strikes use entries 15 and 20, other damage 16 and 21. With -20 in the first and 0 in the
    // second the factor is 0.8 and the destination counts as defended; a second entry of 1.1 makes
    // it 0.88 and it does not. The floor of -100 keeps the first part of the factor from going
    // negative.
    u32 first = category == CAT_STRIKEDAMAGE ? 15 : 16, second = category == CAT_STRIKEDAMAGE ? 20 : 21;
    f32 v = a[first] < -100.0f ? -100.0f : a[first];
    f32 factor = v / 100.0f + 1.0f;
    if (a[second] != 0.0f)
        factor *= a[second];
    return factor <= 0.85f;
}

static void fill_side_ids(CombatState* cs, u64* agent_field, u16* instance, u16* master_instance, AgentRecord* a)
{
    *agent_field = a->id;
    *instance = a->instance;
    AgentRecord* m = master_of(cs, a);
    *master_instance = m == cs->none_agent ? 0 : m->instance;
}

// Replaces the record pointers in the event by ids and instances, then derives the rest from the
// two agents as they are now. A preset event keeps the producer's flags, range and kinds and gets
// only its category, ids and logged marks. src and dst must be results of event_agent, as their
// fields are read without a null test.
void combat_fill_event(CombatState* cs, QueuedEvent* e, AgentRecord* src, AgentRecord* dst)
{
    FightHooks* h = fight_hooks();
    AgentRecord* none = cs->none_agent;
    e->category = event_category(&e->ev);
    if (!e->src_is_value)
        fill_side_ids(cs, &e->ev.src_agent, &e->ev.src_instance, &e->ev.src_master_instance, src);
    if (!e->dst_is_value)
        fill_side_ids(cs, &e->ev.dst_agent, &e->ev.dst_instance, &e->ev.dst_master_instance, dst);
    if (!e->preset) {
        if (src != none) {
            e->src_subgroup = (u8)src->subgroup;
            e->ev.src_healthy = src->health_fraction >= 0.9f;
            e->ev.facing_angle = h->facing_angle ? h->facing_angle(src, dst) : 0;
            if (h->is_moving && h->is_moving(src))
                e->ev.moving |= 1;
            if (master_of(cs, src) != none)
                e->src_has_master = 1, e->src_master_id = master_of(cs, src)->id;
        }
        if (dst != none) {
            e->dst_subgroup = (u8)dst->subgroup;
            e->ev.dst_wounded = dst->health_fraction >= 0.0f && dst->health_fraction <= 0.5f;
            if (h->is_moving && h->is_moving(dst))
                e->ev.moving |= 2;
            if (master_of(cs, dst) != none)
                e->dst_has_master = 1, e->dst_master_id = master_of(cs, dst)->id;
            if ((e->category == CAT_STRIKEDAMAGE || e->category == CAT_BUFFDAMAGE) && is_defended(dst, e->category))
                e->dst_defended = 1;
            if (h->level_is_one && h->level_is_one(dst))
                e->not_counted = e->not_in_squad_list = 1;
        }
        // A side that is a plain value has no range to test and counts as in range.
        e->both_in_range = (e->dst_is_value || dst->in_range) && (e->src_is_value || src->in_range);
        if (e->category != CAT_STATECHANGE) {
            skill_record_ensure(cs, e->ev.skill_id, nullptr);
            if (!e->src_is_value && !e->dst_is_value) {
                AgentRecord* acting = e->category == CAT_BUFFREMOVE ? dst : src;
                e->squad_acts = on_squad_side(cs, acting);
            }
        }
        e->src_species = species_of(src);
        e->dst_species = species_of(dst);
        e->src_kind = src->kind;
        e->dst_kind = dst->kind;
        // An agent acting on itself gets 0. Without the iff hook two different agents get 2, which
        // matches neither the 0 nor the 1 that account_removal asks for.
        e->ev.iff = src == dst ? 0 : h->iff ? h->iff(src, dst) : 2;
        e->kind_bits = (u8)(kind_bit(dst->kind) | kind_bit(src->kind) << 3);
    }
    e->src_logged = src->log_kind == 1 || src->log_kind == 2 || src->forced_log;
    e->dst_logged = dst->log_kind == 1 || dst->log_kind == 2 || dst->forced_log;
}

// The agent that an instance id in a pooled event stands for, when it is
// still the agent the event named.
static AgentRecord* pooled_side(CombatState* cs, u16 instance, u16 master_instance, u8 has_master, u64 expected_id)
{
    // A side with a master resolves to the master, so a minion's share goes to its owner;
    // expected_id must then be the master's id too. Null means that nobody is credited.
    AgentRecord* a = combat_agent_from_instance(cs, has_master ? master_instance : instance);
    return a != cs->none_agent && a->id == expected_id ? a : nullptr;
}

static void credit(AgentRecord* agent, u32 index, f32 amount)
{
    statblock_add(&agent_fight(agent)->stats, index, amount);
}

// Shares out a down by walking the victim's pool from the newest event back to two seconds before
// the full health tick. With that tick at 10000 and the fight begun at 5000, the walk stops at the
// first event before 8000, which relies on the pool being in time order. The downing event itself
// is not in the pool yet, since process_strike runs before account_sides.
static void credit_down(CombatState* cs, AgentRecord* dst, AgentFightData* dd, const QueuedEvent* e, u32 type_740)
{
    u64 start = dd->last_full_health_tick - DOWN_WINDOW_MS;
    // An agent never seen at full health wraps to a start in the far future
    // and credits nothing.
    if (start < cs->fight_start)
        start = cs->fight_start;
    BlockPool* pool = dst->fight_events;
    BlockPoolWalk walk;
    for (auto* p = (QueuedEvent*)block_pool_last(pool, &walk); p && p->ev.time >= start;
         p = (QueuedEvent*)block_pool_prev(pool, &walk)) {
        if (!p->both_in_range)
            continue;
        if (p->ev.dst_agent == dst->id) {
            u64 id = p->src_has_master ? p->src_master_id : p->ev.src_agent;
            AgentRecord* by = pooled_side(cs, p->ev.src_instance, p->ev.src_master_instance, p->src_has_master, id);
            if (by) {
                credit(by, STAT_DOWNS_DAMAGE_CONTRIBUTION, (f32)event_damage_value(p));
                if (p->category == CAT_CROWD_CONTROL)
                    credit(by, STAT_DOWNS_CC_CONTRIBUTION, 1);
            }
        } else if (p->ev.src_agent == dst->id && p->ev.buff_remove == 1 && p->ev.iff == 1
                   && skill_record_get(cs, p->ev.skill_id)->type == type_740
                   && (p->ev.skill_id != SKILL_STACKED_REMOVAL || p->ev.result > 1)) {
            // In a removal the destination is the one who removes, so the victim stands as the
            // source and the credit goes to the other side.
            u64 id = p->dst_has_master ? p->dst_master_id : p->ev.dst_agent;
            AgentRecord* by = pooled_side(cs, p->ev.dst_instance, p->ev.dst_master_instance, p->dst_has_master, id);
            if (by)
                credit(by, STAT_DOWNS_STRIPS_CONTRIBUTION, 1);
        }
    }
    // Makes the next window start at this down: with e at 15000 the mark becomes 17000, and the
    // next walk reaches back to 15000 unless the mark is moved in between.
    dd->last_full_health_tick = e->ev.time + DOWN_WINDOW_MS;
}

static void credit_kill(CombatState* cs, AgentRecord* dst, AgentFightData* dd, const QueuedEvent* e)
{
    // The later of the previous kill and the fight's start bounds the walk, and the bound itself
    // is excluded: with a kill_mark of 8000 an event at 8000 is left out and one at 8001 counts.
    // Damage credited to an earlier kill is thus not credited again.
    u64 after = dd->kill_mark > cs->fight_start ? dd->kill_mark : cs->fight_start;
    BlockPool* pool = dst->fight_events;
    BlockPoolWalk walk;
    for (auto* p = (QueuedEvent*)block_pool_last(pool, &walk); p && p->ev.time > after;
         p = (QueuedEvent*)block_pool_prev(pool, &walk)) {
        // The damage before a downing strike was the concern of credit_down, so the walk ends
        // there.
        if (p->category == CAT_STRIKEDAMAGE && p->ev.result == 9)
            break;
        if (!p->both_in_range || p->ev.dst_agent != dst->id)
            continue;
        u64 id = p->src_has_master ? p->src_master_id : p->ev.src_agent;
        AgentRecord* by = pooled_side(cs, p->ev.src_instance, p->ev.src_master_instance, p->src_has_master, id);
        if (by)
            credit(by, STAT_KILLS_DAMAGE_CONTRIBUTION, (f32)event_damage_value(p));
    }
    dd->kill_mark = e->ev.time;
    u32 flags = agent_contribution_flags(dst, nullptr);
    FightState* fs = fight_state_get();
    if (flags & 1)
        fs->kill_counts[0]++;
    if (flags & 4)
        fs->kill_counts[1]++;
}

static void process_strike(CombatState* cs, QueuedEvent* e, AgentRecord* src, AgentRecord* dst, int src_side, int dst_side)
{
    // Set once: a store on every strike would take the line of the target's
    // flags from the game threads, which read them for each hit.
    if (e->ev.value > 0) {
        if (src_side && !dst_side && !dst->engaged)
            dst->engaged = 1;
        else if (dst_side && !src_side && !src->engaged)
            src->engaged = 1;
    }
    if (dst->kind != AGENT_KIND_PLAYER || dst == cs->none_agent)
        return;
    AgentFightData* dd = agent_fight(dst);
    if (master_of(cs, dst) == cs->none_agent && e->both_in_range && src != cs->none_agent) {
        // A down or kill event leaves its skill id behind, and the next strike on that player with
        // the same id has its damage credited, once, since a match clears both marks. If a result
        // 9 with skill 5000 is followed by a strike of skill 5000 with a damage value of 900, the
        // striker gets 900 more down contribution. A mark of 0 means that nothing is pending.
        u32 skill = e->ev.skill_id;
        if (dd->downing_skill && skill == dd->downing_skill) {
            credit(src, STAT_DOWNS_DAMAGE_CONTRIBUTION, (f32)event_damage_value(e));
            e->ev.extra = 0;
            dd->downing_skill = dd->killing_skill = 0;
        } else if (dd->killing_skill && skill == dd->killing_skill) {
            credit(src, STAT_KILLS_DAMAGE_CONTRIBUTION, (f32)event_damage_value(e));
            dd->downing_skill = dd->killing_skill = 0;
        }
    }
    if (e->ev.result == 9) {
        dd->downing_skill = e->ev.skill_id;
        credit_down(cs, dst, dd, e, cs->constants.type_740);
    } else if (e->ev.result == 8) {
        SkillRecord* skill = skill_record_get(cs, e->ev.skill_id);
        FightHooks* h = fight_hooks();
        if (skill->is_buff && skill->ticking && block_pool_count(dst->pending_ticks) && h->flush_buff_ticks_on_kill)
            h->flush_buff_ticks_on_kill(dst, skill);
        dd->killing_skill = e->ev.skill_id;
        credit_kill(cs, dst, dd, e);
    }
}

// Builds a state event whose source is a plain value and queues it, so that it is processed behind
// the events already waiting. preset keeps combat_fill_event from deriving its fields, and
// squad_side makes it pass as a squad event even when neither side belongs to the squad. dst
// travels as a record pointer and becomes an id only on the worker. While the producers are not
// ready, the call does nothing.
void fight_queue_state(CombatState* cs, u8 code, u64 src_value, AgentRecord* dst, i32 value, i32 buff_dmg, u8 angle,
                       u32 flags)
{
    if (!event_producers_ready(cs))
        return;
    QueuedEvent* qe = queued_event_alloc();
    qe->ev.state_change = code;
    qe->ev.src_agent = src_value;
    qe->src_is_value = 1;
    qe->preset = 1;
    qe->squad_side = 1;
    qe->not_logged = (flags & FE_NOT_LOGGED) != 0;
    qe->not_for_extensions = (flags & FE_NOT_FOR_EXTENSIONS) != 0;
    qe->local_delivery = (flags & FE_LOCAL_DELIVERY) != 0;
    if (dst)
        qe->ev.dst_agent = (u64)(uintptr_t)dst;
    else
        qe->dst_is_value = 1;
    qe->ev.value = value;
    qe->ev.buff_dmg = buff_dmg;
    qe->ev.facing_angle = angle;
    queued_event_stamp(qe);
    // Read once so that the test and the call see the same pointer. The sink takes over the event;
    // without one it is freed here.
    EventSink sink = event_sink;
    if (sink)
        sink(qe);
    else
        queued_event_free(qe);
}

static u32 server_time_now()
{
    FightHooks* h = fight_hooks();
    return h->server_time ? h->server_time() : (u32)fight_unix_now();
}

static int is_alive(CombatState* cs, AgentRecord* a)
{
    // Without the life-state reader nothing is known to be dead.
    return !cs->hooks.life_state || cs->hooks.life_state(a) == 0;
}

// The load is atomic because choose_target first asks without the fight lock. A start of 0 means
// no fight, and an event stamped earlier than the start stays outside: with a start of 10000 one
// at 9990 is refused, however late it is processed.
static int in_fight_now(CombatState* cs, const QueuedEvent* e)
{
    u64 start = __atomic_load_n(&cs->fight_start, __ATOMIC_ACQUIRE);
    return start && e->ev.time >= start;
}

// Whether this event could set the target, the second species or the first
// squad damage; only then is the life state (a read of game memory) asked.
static int target_may_change(CombatState* cs, FightState* fs, AgentRecord* c, AgentRecord* dst)
{
    return cs->target_mode == 3 || (cs->target_mode == 1 && c->species != fs->target_species && !fs->second_species)
        || (!fs->first_squad_damage && c == dst && c->engaged);
}

static void choose_target(CombatState* cs, QueuedEvent* e, AgentRecord* src, AgentRecord* dst, int src_side, int dst_side)
{
    AgentRecord* c = nullptr;
    if (src->log_kind && dst_side)
        c = src;
    else if (dst->log_kind && src_side)
        c = dst;
    // Only a logged boss agent can become or change the target.
    if (!c || c == cs->none_agent || cs->map_wvw || c->log_kind != 1)
        return;
    FightState* fs = fight_state_get();
    // Once the target is set and the squad's first damage seen, a boss's
    // events change nothing here: a first look without the lock spares
    // them the lock. A change made meanwhile on another thread is met by the
    // next event, as it would be had it come just after this one.
    if (!in_fight_now(cs, e) || !target_may_change(cs, fs, c, dst))
        return;
    int due = 0;
    combat_fight_lock(cs);
    // Asked again under the lock, since another thread may have started, stopped or changed the
    // fight after the first look.
    if (in_fight_now(cs, e) && target_may_change(cs, fs, c, dst) && is_alive(cs, c)) {
        if (cs->target_mode == 3 && c->log_kind == 1) {
            u8 gadget = c->kind == AGENT_KIND_GADGET;
            fs->target_species = c->species;
            fs->target_agent_id = c->id;
            cs->target_name = c->name_record ? c->name_record : cs->name_none;
            // Leaving mode 3 closes the choice: the next boss event finds mode 1 and cannot take
            // the target over. The state event below is only queued while the lock is held; its
            // processing, which takes the lock itself, comes later.
            cs->target_mode = 1;
            fight_queue_state(cs, SC_COMBAT_TARGET, c->species, c, (i32)server_time_now(), (i32)fight_unix_now(), gadget,
                              FE_LOCAL_DELIVERY);
            msglog_add_line(msglog_get(), MSGLOG_ENGINE, "squad: <c=#%s>combat set to %u:%u (%s)</c>", "FFFF60",
                            (u32)c->species, (u32)gadget, cs->target_name->text);
            fs->boss_interact = 1;
        } else if (cs->target_mode == 1 && c->log_kind == 1 && c->species != fs->target_species && !fs->second_species) {
            fs->second_species = fs->target_species;
        }
        // When the event is a strike, process_strike has just set engaged, so the squad's first
        // damaging hit is recognised at once. With the two calls swapped it would take another
        // event to notice it.
        if (!fs->first_squad_damage && c == dst && c->log_kind == 1 && c->engaged) {
            fs->first_squad_damage = 1;
            due = 1;
        }
    }
    combat_fight_unlock(cs);
    if (due)
        fs->first_squad_damage_due = 1;
}

static void event_line(CombatState* cs, QueuedEvent* e, AgentRecord* actor, AgentRecord* other, AgentRecord* src,
                       AgentRecord* dst)
{
    FightHooks* h = fight_hooks();
    if (!h->format_line)
        return;
    char line[EVENT_LINE_BYTES];
    if (!h->format_line(e, actor, other, line, sizeof(line)) || !line[0])
        return;
    MessageLine* added = msglog_add_line(msglog_get(), MSGLOG_COMBAT_SQUAD, "%s", line);
    if (added)
        added->kind = e->category;
    // Who the player is takes guarded reads of the game's memory: they are
    // made only for an event that has a line to show.
    AgentRecord* pov = combat_self_agent(cs);
    // Without the test for none_agent an unknown local player would match every agent that has no
    // master, as master_of returns that same record.
    if (pov != cs->none_agent
        && (pov == src || pov == dst || pov == master_of(cs, src) || pov == master_of(cs, dst))) {
        added = msglog_add_line(msglog_get(), MSGLOG_COMBAT_SELF, "%s", line);
        if (added)
            added->kind = e->category;
    }
}

static void copy_into_lists(CombatState* cs, QueuedEvent* e, AgentRecord* src, AgentRecord* dst, int src_side, int dst_side)
{
    FightState* fs = fight_state_get();
    // Under the fight lock: a stop (or the local player's leaving) on a game
    // thread hands the fight log (or the map log) to the save thread and
    // swaps in a fresh list, and a copy pushed into a handed-over list would
    // race the writer's walk of it and land behind its closing event.
    // The lists change only under the fight lock: their own locks are not
    // needed for the copies.
    combat_fight_lock(cs);
    if (fs->map_log_start && !e->not_logged && !e->not_map_logged && fs->map_log)
        block_pool_push_sole_writer(fs->map_log, e);
    u64 start = cs->fight_start;
    int in_fight = start && e->ev.time >= start;
    if (in_fight && (!e->not_logged || e->keep_if_agent_logged)) {
        block_pool_push_sole_writer(fs->fight_log, e);
        if (e->category != CAT_STATECHANGE) {
            // The start tick names the fight in which the agent last met the squad side, so the
            // stamp goes stale by itself once a fight with another start begins. State changes are
            // no contact.
            if (src_side && dst != cs->none_agent)
                agent_fight(dst)->last_squad_contact_fight = start;
            if (dst_side && src != cs->none_agent)
                agent_fight(src)->last_squad_contact_fight = start;
        }
    }
    if (in_fight && !e->not_in_squad_list && !(e->ev.state_change && cs->statechange_marks[e->ev.state_change]))
        block_pool_push_sole_writer(fs->squad_events, e);
    combat_fight_unlock(cs);
    if (e->ev.state_change == SC_EXTENSION_SKILL_EVENT)
        skill_record_ensure(cs, e->ev.skill_id, nullptr);
}

// Books the event to up to three agents: the actor, its master and the other side. The acting id
// is swapped for the master's turn because the accounting compares ids. When minion 50 of player 7
// hits agent 900, the minion is booked with source 50 and the master with source 7, and the event
// carries 50 again afterwards. In a removal the destination acts, so its field is the one swapped.
static void account_sides(CombatState* cs, QueuedEvent* e, AgentRecord* actor, AgentRecord* other)
{
    AgentRecord* none = cs->none_agent;
    u64* acting_id = e->category == CAT_BUFFREMOVE ? &e->ev.dst_agent : &e->ev.src_agent;
    if (actor != none)
        agent_account_event(actor, e, actor, other);
    AgentRecord* m = master_of(cs, actor);
    if (actor != none && m != none && m != other) {
        // The master is credited with its minions' events.
        u64 kept = *acting_id;
        *acting_id = m->id;
        agent_account_event(m, e, m, other);
        *acting_id = kept;
    }
    if (other != none && other != actor) {
        u64 kept = *acting_id;
        // A minion acting on its own master is shown to the master as the master acting on itself,
        // with both ids equal. The block above left that case out, so the master is booked once.
        if (m != none && other->instance == m->instance)
            *acting_id = m->id;
        agent_account_event(other, e, actor, actor);
        *acting_id = kept;
    }
}

// Hides players outside the squad: the id becomes the profession and the instance 0xFFFF. A minion
// of such a player keeps its own id but loses the link to its master. This has to come after the
// lists and the accounting, which work with the real ids.
static void mask_foreign(CombatState* cs, u64* agent_field, u16* instance, u16* master_instance, AgentRecord* a)
{
    if (foreign_player(cs, a)) {
        *agent_field = a->profession;
        *instance = 0xFFFF;
    } else if (foreign_player(cs, master_of(cs, a))) {
        *master_instance = 0;
    }
}

static int extensions_listening(CombatState* cs)
{
    return extensions_want_combat() && !cs->map_restricted;
}

// The order matters. Records are resolved while the fields still hold pointers, then the event is
// filled; process_strike goes before choose_target, which reads its engaged mark; lists and
// statistics are written with real ids, and masking comes just before the extensions get the
// event. The function owns e and frees it at the end, so what has to outlive the call must be a
// copy.
void combat_process_event(CombatState* cs, QueuedEvent* e)
{
    AgentRecord* src = event_agent(cs, e->ev.src_agent, e->src_is_value);
    AgentRecord* dst = event_agent(cs, e->ev.dst_agent, e->dst_is_value);
    int src_side = on_squad_side(cs, src), dst_side = on_squad_side(cs, dst);
    int squad_event = src_side || dst_side || e->squad_side;
    int foreign = foreign_player(cs, src) || foreign_player(cs, master_of(cs, src)) || foreign_player(cs, dst)
        || foreign_player(cs, master_of(cs, dst));
    if (src_side && dst_side)
        skill_record_get(cs, e->ev.skill_id)->squad_shared = 1;

    combat_fill_event(cs, e, src, dst);
    if (e->category == CAT_STRIKEDAMAGE)
        process_strike(cs, e, src, dst, src_side, dst_side);
    // Stun breaks come preset, so the derivations never set their range
    // flag: it is taken from the agents here, or the counter stays 0.
    int stunbreak_in_range = e->both_in_range
        || (e->preset && (e->dst_is_value || dst->in_range) && (e->src_is_value || src->in_range));
    if (e->ev.state_change == SC_STUNBREAK && stunbreak_in_range && src != cs->none_agent)
        credit(src, STAT_RECOVERED_MS, (f32)e->ev.value);
    choose_target(cs, e, src, dst, src_side, dst_side);

    AgentRecord* actor = e->category == CAT_BUFFREMOVE ? dst : src;
    AgentRecord* other = e->category == CAT_BUFFREMOVE ? src : dst;
    if (src_side || dst_side)
        event_line(cs, e, actor, other, src, dst);
    // not_counted ends agent_account_event at its first test, so events without the squad add no
    // statistics. They stay in the map log only where map_log_map is set and neither a foreign
    // player nor a foreign player's minion takes part.
    if (!squad_event) {
        e->not_counted = e->not_in_squad_list = 1;
        if (!(cs->map_log_map && !foreign))
            e->not_logged = 1;
    }
    copy_into_lists(cs, e, src, dst, src_side, dst_side);
    // Zero makes the first accounting that needs the time read the clock, and the other calls for
    // this event reuse that tick. The second reset keeps it from reaching the next event.
    accounting_now = 0;
    account_sides(cs, e, actor, other);
    accounting_now = 0;

    if (!e->src_is_value)
        mask_foreign(cs, &e->ev.src_agent, &e->ev.src_instance, &e->ev.src_master_instance, src);
    if (!e->dst_is_value)
        mask_foreign(cs, &e->ev.dst_agent, &e->ev.dst_instance, &e->ev.dst_master_instance, dst);
    if (squad_event && !e->not_for_extensions && !cs->map_record_missing && extensions_listening(cs)) {
        // A copy deferred to a fight's end needs a fight to end: with none
        // running it would be thrown away by the next start, so it goes now.
        // The stop walks the deferred copies under the fight lock.
        combat_fight_lock(cs);
        int deferred = e->defer_to_fight_end && cs->fight_start;
        if (deferred)
            block_pool_push_sole_writer(fight_state_get()->deferred_events, e);
        combat_fight_unlock(cs);
        if (!deferred) {
            combat_deliver_area_event(cs, e, src, dst);
            if (e->local_delivery)
                combat_deliver_local_event(cs, e, src, dst);
        }
    }
    queued_event_free_processed(e);
}

// Books an event of the local player or of its minions to self_shadow. The text line and the
// delivery to extensions follow whether or not the player was involved, and no fight or map log is
// written here. The time is that of processing, not of queueing.
void combat_process_local_event(CombatState* cs, QueuedEvent* e)
{
    FightHooks* h = fight_hooks();
    e->ev.time = fight_now();
    AgentRecord* pov = combat_self_agent(cs);
    AgentRecord* src = event_agent(cs, e->ev.src_agent, e->src_is_value);
    AgentRecord* dst = event_agent(cs, e->ev.dst_agent, e->dst_is_value);
    AgentRecord* none = cs->none_agent;
    int involved = pov != none
        && (pov == src || pov == dst || pov == master_of(cs, src) || pov == master_of(cs, dst));
    if (involved) {
        combat_fill_event(cs, e, src, dst);
        e->ev.extra = h->is_downed && dst != none && h->is_downed(dst);
        // Amounts are signed here: zero or less is damage, above zero is healing. The category
        // from combat_fill_event is replaced on that basis, by buff_dmg for buffs and by value for
        // the rest.
        if (e->ev.buff)
            e->category = e->ev.buff_dmg <= 0 ? CAT_BUFFDAMAGE : CAT_BUFFHEAL;
        else
            e->category = e->ev.value <= 0 ? CAT_STRIKEDAMAGE : CAT_STRIKEHEAL;
        if (master_of(cs, src) == pov)
            e->ev.src_agent = pov->id;
        if (master_of(cs, dst) == pov)
            e->ev.dst_agent = pov->id;
        // The accounting works on magnitudes, and the signs are put back for the text line and the
        // extensions: a value of -1200 without buff is a strike, is booked as 1200 and reads -1200
        // again afterwards.
        i32 value = e->ev.value, buff_dmg = e->ev.buff_dmg;
        u32 overstack = e->ev.overstack;
        e->ev.value = value < 0 ? -value : value;
        e->ev.buff_dmg = buff_dmg < 0 ? -buff_dmg : buff_dmg;
        e->ev.overstack = (i32)overstack < 0 ? (u32)-(i32)overstack : overstack;
        if ((e->category == CAT_BUFFHEAL || e->category == CAT_STRIKEHEAL) && e->ev.iff != 0)
            e->not_counted = 1;
        if (e->ev.result > 2)
            e->ev.value = e->ev.buff_dmg = 0, e->ev.overstack = 0;
        accounting_now = e->ev.time;
        agent_account_event(cs->self_shadow, e, src, dst);
        accounting_now = 0;
        e->ev.value = value;
        e->ev.buff_dmg = buff_dmg;
        e->ev.overstack = overstack;
        e->ev.src_agent = src->id;
        e->ev.dst_agent = dst->id;
    }
    char line[EVENT_LINE_BYTES];
    if (h->format_local_line && h->format_local_line(e, src, dst, line, sizeof(line)) && line[0])
        msglog_add_line(msglog_get(), MSGLOG_COMBAT_LOCAL, "%s", line);
    if (extensions_listening(cs))
        combat_deliver_local_event(cs, e, src, dst);
    queued_event_free_processed(e);
}

// The records are built now, on the worker: by the time their timer fires
// the agents may have been renamed, masked or freed.
static void hand_over(CombatState* cs, const QueuedEvent* e, AgentRecord* src, AgentRecord* dst, u32 kind)
{
    // The handler has to take what it needs during the call, as the processing functions free
    // their event after delivery. With no handler connected nothing is delivered.
    if (extension_handover.event)
        extension_handover.event(cs, e, src, dst, kind);
}

void combat_deliver_area_event(CombatState* cs, QueuedEvent* e, AgentRecord* src, AgentRecord* dst)
{
    hand_over(cs, e, src, dst, DELIVER_AREA);
}

void combat_deliver_local_event(CombatState* cs, QueuedEvent* e, AgentRecord* src, AgentRecord* dst)
{
    hand_over(cs, e, src, dst, DELIVER_LOCAL);
}

void combat_apc_area_event(void* event)
{
    combat_process_event(combat_state_get(), (QueuedEvent*)event);
}

void combat_apc_local_event(void* event)
{
    combat_process_local_event(combat_state_get(), (QueuedEvent*)event);
}

// An extension's event runs through the producers on the worker itself, so
// that it takes its place in the queue order.
static void event_apc_from_extension(void* block)
{
    event_from_extension(combat_state_get(), block);
    heap_free(block);
}

// Returns 1 when the event was queued, 0 for a null pointer or when the worker refuses it. The
// copy spares the caller from keeping its memory alive; it belongs to the posted callback, which
// frees it, or is freed here when posting fails.
int event_queue_from_extension(const void* event64)
{
    if (!event64)
        return 0;
    void* block = heap_alloc(sizeof(CombatEvent));
    memcpy(block, event64, sizeof(CombatEvent));
    if (worker_post(event_apc_from_extension, block))
        return 1;
    heap_free(block);
    return 0;
}

// Takes over the event in either case: the callback frees it after processing, and a refused post
// frees it at once. A producer must not touch the event after calling the sink.
static void post_area_event(QueuedEvent* qe)
{
    if (!worker_post(combat_apc_area_event, qe))
        queued_event_free(qe);
}

static void post_local_event(QueuedEvent* qe)
{
    if (!worker_post(combat_apc_local_event, qe))
        queued_event_free(qe);
}

// From here on both sinks lead to the worker. As long as event_sink is null, fight_queue_state
// drops its events.
void combat_processing_connect()
{
    event_sink = post_area_event;
    local_event_sink = post_local_event;
}
