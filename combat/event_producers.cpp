// The producers of combat events: each turns one thing the game did into a
// queued event and hands it to the event sink.
//
// Sections, in order:
//   readiness            event_producers_ready, event_producers_shutdown
//   queueing             routing flags, begin, hand over, finish
//   small helpers        agent state, float packing, clamping
//   state changes        combat, agents added and removed, health, position,
//                        velocity, facing, team, defiance, samples, barrier
//   game-wide values     tick rate, squad markers, message values, locations
//   buff activations     activated, reset
//   strikes              skill definitions, restart rule, crowd control,
//                        delayed procs, event_strike
//   buffs                apply, change, damage, ticks, remove
//   activations          start, end
//   other sources        local combat text, extension events, the sweep at
//                        a fight's start
#include "combat/event_producers.h"
#include "combat/buff_visitors.h"
#include <cmath>
#include <cstddef>
#include <cstring>
#include "combat/agent.h"
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "combat/skill_table.h"
#include "foundation/block_pool.h"
#include "foundation/clock.h"
#include "foundation/fault_guard.h"
#include "host/game_functions.h"
#include "host/game_memory.h"
#include "combat/game_readers.h"

// Turns things the game did into QueuedEvent records and passes them to a sink the host installs.
// A producer gets an event from event_begin, which gives null unless the skill table and sink
// exist and shutdown has not begun, fills its fields, sets routing flags where needed, and ends in
// hand_over. There the event is either given to the sink, which owns it from then on, or freed.
// Along the way producers update state on agents and skills that later producers read, such as
// activation progress, recent removals and pending buff ticks.
EventSink volatile event_sink;
// Takes only the events of event_local_combat_text, which go out unstamped. It may be null on its
// own: then that producer returns early and the others carry on.
EventSink volatile local_event_sink;

// Routing flags, in the short forms of the producer tables.
static const u32 P = 1 << 0, NL = 1 << 1, NM = 1 << 2, NX = 1 << 3, NC = 1 << 4, NS = 1 << 5, SV = 1 << 6,
                 DV = 1 << 7, SS = 1 << 8, LD = 1 << 9, DF = 1 << 10, KL = 1 << 11;

enum { SKILL_PSEUDO_SELF_CAST = 23279, SKILL_PSEUDO_ENEMY_CAST = 23280 };

// A first gate only: the answer can change right after it is given, so hand_over tests the sink
// and the shutdown flag again before it uses them.
int event_producers_ready(CombatState* cs)
{
    return cs->skills && event_sink && !cs->shut_down;
}

void event_producers_shutdown(CombatState* cs)
{
    InterlockedExchange(&cs->shut_down, 1);
    // A producer that passed the check before the flag may still be handing
    // its event over: wait until none is.
    while (InterlockedCompareExchange(&cs->producers_in_flight, 0, 0) != 0)
        Sleep(1);
}

// Writes all twelve flags, so a second call replaces the first set instead of adding to it.
// Combine everything an event needs into one argument.
static void set_flags(QueuedEvent* qe, u32 flags)
{
    qe->preset = (flags & P) != 0;
    qe->not_logged = (flags & NL) != 0;
    qe->not_map_logged = (flags & NM) != 0;
    qe->not_for_extensions = (flags & NX) != 0;
    qe->not_counted = (flags & NC) != 0;
    qe->not_in_squad_list = (flags & NS) != 0;
    qe->src_is_value = (flags & SV) != 0;
    qe->dst_is_value = (flags & DV) != 0;
    qe->squad_side = (flags & SS) != 0;
    qe->local_delivery = (flags & LD) != 0;
    qe->defer_to_fight_end = (flags & DF) != 0;
    qe->keep_if_agent_logged = (flags & KL) != 0;
}

// On null the caller must return without touching the event. Otherwise it owns the event until it
// calls event_finish, and has to reach that call on each path or the event is lost.
static QueuedEvent* event_begin(CombatState* cs)
{
    if (!event_producers_ready(cs))
        return nullptr;
    return queued_event_alloc();
}

static void hand_over(CombatState* cs, QueuedEvent* qe, EventSink volatile* which, int stamp)
{
    // Counted before the shutdown flag is read. With the opposite order in
    // event_producers_shutdown, which sets the flag and then reads the count, either this call
    // sees the flag or the shutdown sees this call and waits.
    InterlockedIncrement(&cs->producers_in_flight);
    // Read once into a local, so that the pointer tested for null is the same one that is called
    // even if another thread swaps the sink in between.
    EventSink sink = *which;
    if (sink && !cs->shut_down) {
        if (stamp)
            queued_event_stamp(qe);
        sink(qe);
    } else {
        queued_event_free(qe);
    }
    // Comes after the sink has returned, so a shutdown that sees zero knows that no sink call is
    // still running.
    InterlockedDecrement(&cs->producers_in_flight);
}

static void event_finish(CombatState* cs, QueuedEvent* qe)
{
    hand_over(cs, qe, &event_sink, 1);
}

// Replaces a missing agent by the shared placeholder record, so that callers can read and write
// its fields without a null test.
static AgentRecord* or_none(CombatState* cs, AgentRecord* agent)
{
    return agent ? agent : cs->none_agent;
}

// State 1 is reported as dead and 2 as downed by the sweep. Without the hook the answer is 3,
// which matches neither, so no such event or mark is produced.
static u32 life_state(CombatState* cs, AgentRecord* agent)
{
    return cs->hooks.life_state ? cs->hooks.life_state(agent) : 3;
}

static int is_downed(CombatState* cs, AgentRecord* agent)
{
    return life_state(cs, agent) == 2;
}

static int has_barrier(CombatState* cs, AgentRecord* agent)
{
    return cs->hooks.barrier && cs->hooks.barrier(agent, 0) > 0.0f;
}

// Keeps the exact bit pattern, not the number: 1.0f becomes 0x3F800000. The reader has to copy the
// bits back into a float.
static u32 f32_bits(f32 f)
{
    u32 u;
    memcpy(&u, &f, 4);
    return u;
}

// The first float takes the low 32 bits and the second the high 32, so on a little-endian machine
// the field reads as two floats in a row.
static u64 two_floats(f32 x, f32 y)
{
    return (u64)f32_bits(x) | ((u64)f32_bits(y) << 32);
}

// Sums two game amounts without wrapping and keeps the result in the
// event's signed field.
static i32 clamp_i32(i64 v)
{
    // For example 2147483000 + 1000 gives 2147484000 as i64 and is kept as 2147483647, where a
    // 32-bit sum would have turned negative.
    return v > 2147483647 ? 2147483647 : v < -2147483647 - 1 ? -2147483647 - 1 : (i32)v;
}

// A one-agent state change: source the agent, every field else by the caller.
static QueuedEvent* state_change(CombatState* cs, AgentRecord* agent, u8 code, u32 flags)
{
    QueuedEvent* qe = event_begin(cs);
    if (!qe)
        return nullptr;
    qe->ev.src_agent = (u64)or_none(cs, agent);
    qe->ev.state_change = code;
    set_flags(qe, flags);
    return qe;
}

// An event from src to dst about one skill; every field else by the caller.
static QueuedEvent* skill_event(CombatState* cs, AgentRecord* src, AgentRecord* dst, u32 skill)
{
    QueuedEvent* qe = event_begin(cs);
    if (!qe)
        return nullptr;
    qe->ev.src_agent = (u64)src;
    qe->ev.dst_agent = (u64)dst;
    qe->ev.skill_id = skill;
    return qe;
}

static void simple_state_change(CombatState* cs, AgentRecord* agent, u8 code, u32 flags, u64 dst, i32 value)
{
    QueuedEvent* qe = state_change(cs, agent, code, flags);
    if (!qe)
        return;
    qe->ev.dst_agent = dst;
    qe->ev.value = value;
    event_finish(cs, qe);
}

// The common set for per-agent values. DV is part of it because these events carry a number in
// dst_agent, so it must not be used for one whose destination is an agent.
static const u32 ALL_SIX = P | NX | NC | NS | DV | KL;

void event_enter_combat(CombatState* cs, AgentRecord* agent)
{
    // LD is added only when the agent is the local player's own record, cs->self; the same test is
    // used on leaving combat.
    QueuedEvent* qe = state_change(cs, agent, SC_ENTER_COMBAT, P | DV | (agent == cs->self ? LD : 0));
    if (!qe)
        return;
    qe->ev.dst_agent = agent->subgroup;
    qe->ev.value = (i32)agent_kind_id(agent);
    qe->ev.buff_dmg = (i32)agent->elite;
    event_finish(cs, qe);
}

void event_exit_combat(CombatState* cs, AgentRecord* agent)
{
    simple_state_change(cs, agent, SC_EXIT_COMBAT, P | DV | (agent == cs->self ? LD : 0), 0, 0);
}

void event_agent_added(CombatState* cs, AgentRecord* agent)
{
    // Stays 0 for players, and for others when the hook is not set, so 0 means that no maximum
    // health is given here.
    i32 value = 0;
    if (agent->kind != AGENT_KIND_PLAYER && cs->hooks.max_health)
        value = (i32)cs->hooks.max_health(agent, 0);
    simple_state_change(cs, agent, SC_AGENT_ADDED, ALL_SIX, 0, value);
}

void event_agent_removed(CombatState* cs, AgentRecord* agent)
{
    simple_state_change(cs, agent, SC_AGENT_REMOVED, ALL_SIX, 0, 0);
}

void event_health_changed(CombatState* cs, AgentRecord* agent)
{
    // Sent in hundredths of a percent, cut off and not rounded: a fraction of 0.5 gives 5000 and
    // 1.0 gives 10000.
    simple_state_change(cs, agent, SC_HEALTH_UPDATE, ALL_SIX, (u64)(u32)(agent->health_fraction * 10000.0f), 0);
}

// The u16 the game keeps in the character's equipment structure.
static u16 agent_equipment_word(AgentRecord* agent)
{
    // Walks from the agent's entity link, 72 bytes back to the start of the character, then by an
    // offset looked up at run time to the equipment pointer. A missing link, a missing offset or
    // an unreadable address ends the walk with 0.
    u64 link = game_agent_get_entity_link(agent->game_agent);
    u64 offset = pattern_slot(PR_CHARACTER_STRUCT_OFFSETS + 3);
    u64 equipment = 0;
    if (!link || !offset || !guarded_copy((const u8*)(link - 72) + offset, 8, &equipment))
        return 0;
    return game_object_get_u16_at_offset((const void*)equipment);
}

void event_agent_state(CombatState* cs, AgentRecord* agent, u32 state_word)
{
    // Tested here although simple_state_change does so too: its arguments are evaluated first, and
    // without this line the walk through game memory would run even when no event can be queued.
    if (!event_producers_ready(cs))
        return;
    simple_state_change(cs, agent, SC_AGENT_STATE, P | DV, state_word, agent_equipment_word(agent));
}

void event_max_health_changed(CombatState* cs, AgentRecord* agent)
{
    simple_state_change(cs, agent, SC_MAX_HEALTH_UPDATE, P | NX | NC | NS | DV, (u64)(u32)agent->max_health, 0);
}

static void vector_change(CombatState* cs, AgentRecord* agent, u8 code, const f32* v)
{
    // The first two components share dst_agent and the third goes into value, all as raw float
    // bits. Converting them to integers would lose the fractions.
    simple_state_change(cs, agent, code, ALL_SIX, two_floats(v[0], v[1]), (i32)f32_bits(v[2]));
}

void event_position_changed(CombatState* cs, AgentRecord* agent) { vector_change(cs, agent, SC_POSITION, agent->position); }
void event_velocity_changed(CombatState* cs, AgentRecord* agent) { vector_change(cs, agent, SC_VELOCITY, agent->velocity); }
void event_facing_changed(CombatState* cs, AgentRecord* agent) { vector_change(cs, agent, SC_FACING, agent->facing); }

void event_team_value(CombatState* cs, AgentRecord* agent, u16 a, u16 b)
{
    // Leaves out NX, which the other per-agent value events around it set, so this one is not held
    // back from extensions.
    simple_state_change(cs, agent, SC_TEAM_CHANGE, P | NC | NS | DV | KL, a, b);
}

void event_attack_target_owner(CombatState* cs, AgentRecord* agent)
{
    // Has no DV, since the destination is a real agent: the master, or the none agent when there
    // is no master.
    simple_state_change(cs, agent, SC_TARGET_OWNER, P | NX | NC | NS, (u64)or_none(cs, agent->master), 0);
}

void event_flag_changed(CombatState* cs, AgentRecord* agent)
{
    simple_state_change(cs, agent, SC_TARGETABLE, ALL_SIX, agent->targetable, 0);
}

void event_defiance_state(CombatState* cs, AgentRecord* agent, u16 v)
{
    simple_state_change(cs, agent, SC_DEFIANCE_STATE, ALL_SIX, 0, v);
}

void event_defiance_fraction(CombatState* cs, AgentRecord* agent, f32 f)
{
    // Carries the fraction as float bits in value, unlike health and barrier, which are scaled to
    // whole numbers in dst_agent.
    simple_state_change(cs, agent, SC_DEFIANCE_PERCENT, ALL_SIX, 0, (i32)f32_bits(f));
}

void event_frame_sample(CombatState* cs, AgentRecord* agent, const void* sample)
{
    QueuedEvent* qe = state_change(cs, agent, SC_FRAME_SAMPLE, ALL_SIX);
    if (!qe)
        return;
    if (sample) {
        // Starts at 0 so that an unreadable sample gives the two readers a null pointer, not a
        // stray value. A null sample skips the block and the event goes out without these fields.
        u64 content = 0;
        guarded_copy((const u8*)sample + 0x30, 8, &content);
        qe->ev.value = (i32)game_record_get_u32_14((const void*)content);
        // Only the low byte of the 16-bit value fits: 0x0123 would arrive as 0x23.
        qe->ev.buff = (u8)game_content_get_u16_3e((const void*)content);
    }
    event_finish(cs, qe);
}

void event_barrier_changed(CombatState* cs, AgentRecord* agent)
{
    simple_state_change(cs, agent, SC_BARRIER_UPDATE, ALL_SIX, (u64)(u32)(agent->barrier_fraction * 10000.0f), 0);
}

void event_in_combat_tick(CombatState* cs, AgentRecord* agent)
{
    simple_state_change(cs, agent, SC_COMBAT_TICK, P | NL | NX | DV, 0, 0);
}

void event_sc55(CombatState* cs, AgentRecord* agent, u32 v)
{
    simple_state_change(cs, agent, SC_MESSAGE_VALUE_2, ALL_SIX, 0, (i32)v);
}

void event_stunbreak(CombatState* cs, AgentRecord* agent, u32 v)
{
    simple_state_change(cs, agent, SC_STUNBREAK, ALL_SIX, 0, (i32)v);
}

void event_state_from_message(CombatState* cs, AgentRecord* agent, u8 code, u8 extra)
{
    QueuedEvent* qe = state_change(cs, agent, code, P | DV | KL);
    if (!qe)
        return;
    qe->ev.extra = extra;
    event_finish(cs, qe);
}

void event_tick_rate_low(CombatState* cs, u32 below)
{
    QueuedEvent* qe = event_begin(cs);
    if (!qe)
        return;
    qe->ev.state_change = SC_TICK_RATE_LOW;
    // A plain number in the source field, hence SV in the flags below. Without it the number would
    // be taken for an agent pointer.
    qe->ev.src_agent = below;
    set_flags(qe, P | NX | NC | NS | SV | DV | SS);
    event_finish(cs, qe);
}

void event_squad_marker(CombatState* cs, u32 index, const f32 position[3])
{
    QueuedEvent* qe = event_begin(cs);
    if (!qe)
        return;
    qe->ev.state_change = SC_SQUAD_MARKER;
    // Three floats are 12 bytes and src_agent holds 8, so the third one lands in the bytes behind
    // it. That is why both agent fields are flagged as values.
    memcpy((u8*)&qe->ev + offsetof(CombatEvent, src_agent), position, 12);
    qe->ev.skill_id = index;
    set_flags(qe, P | NX | NC | NS | SV | DV | SS);
    event_finish(cs, qe);
}

void event_message_value(CombatState* cs, u32 a, i32 b)
{
    QueuedEvent* qe = event_begin(cs);
    if (!qe)
        return;
    qe->ev.state_change = SC_MESSAGE_PAIR;
    qe->ev.dst_agent = a;
    qe->ev.value = b;
    set_flags(qe, P | NC | NS | SV | DV | SS | LD);
    event_finish(cs, qe);
}

static i16 direction_component(f32 v)
{
    // Written as a negated comparison because NaN fails it in either form. NaN then also fails v >
    // 0 and ends as -32.767, so lrintf is not given a NaN.
    if (!(v >= -32.767f))
        v = v > 0 ? 32.767f : -32.767f; // also catches NaN
    if (v > 32.767f)
        v = 32.767f;
    // Fixed point with three decimals: 0.5 becomes 500, and anything above 32.767 becomes 32767,
    // the largest i16. Without the limits the cast would wrap.
    return (i16)lrintf(v * 1000.0f);
}

void event_located(CombatState* cs, AgentRecord* src, AgentRecord* dst, u32 id, u32 a, u32 b, const void* position,
                   const void* direction, const void* single, u8 byte)
{
    QueuedEvent* qe = event_begin(cs);
    if (!qe)
        return;
    // From here the event is also written by byte offset: position at 24 to 35, a and b at 48 to
    // 55, the single byte at 57, and three i16 direction parts at 58 to 63. Moving a field of
    // CombatEvent would break this layout.
    u8* raw = (u8*)&qe->ev;
    qe->ev.src_agent = (u64)or_none(cs, src);
    qe->ev.dst_agent = (u64)or_none(cs, dst);
    qe->ev.state_change = SC_LOCATED_EVENT;
    qe->ev.skill_id = id;
    if (position)
        guarded_copy(position, 12, raw + 24);
    memcpy(raw + 48, &a, 4);
    memcpy(raw + 52, &b, 4);
    raw[57] = byte;
    f32 dir[3] = { 0, 0, 0 };
    f32 one;
    // A readable single value wins over the direction and is sent as (0, 0, value). If it is null
    // or cannot be read the direction is tried, and a failed copy there is set back to zeros
    // because it may have stopped halfway.
    if (single && guarded_copy(single, 4, &one))
        dir[2] = one;
    else if (direction && !guarded_copy(direction, 12, dir))
        dir[0] = dir[1] = dir[2] = 0;
    for (int i = 0; i < 3; i++) {
        i16 c = direction_component(dir[i]);
        // Copied as bytes, which works at any offset and does not depend on the types of the
        // fields underneath.
        memcpy(raw + 58 + 2 * i, &c, 2);
    }
    set_flags(qe, P | NX | NC | NS | KL);
    // The state-change byte sits inside the overlay: set it again last.
    qe->ev.state_change = SC_LOCATED_EVENT;
    event_finish(cs, qe);
}

void event_buff_activated(CombatState* cs, AgentRecord* agent, void* game_buff, u32 ms)
{
    // Set before the event is requested, so the attributes are marked as outdated even when
    // nothing can be queued.
    agent->attributes_dirty = 1;
    QueuedEvent* qe = state_change(cs, agent, SC_BUFF_ACTIVATED, DV);
    if (!qe)
        return;
    qe->ev.dst_agent = game_buff_get_instance_id(game_buff);
    qe->ev.skill_id = game_buff_get_id(game_buff);
    qe->ev.value = (i32)ms;
    // The full duration less ms: 10000 and 4000 give 6000. Widened first, because ms is unsigned
    // and a larger ms must give a negative result.
    qe->ev.buff_dmg = clamp_i32((i64)game_buff_get_duration(game_buff) - ms);
    event_finish(cs, qe);
}

static i32 duration_clamped(i32 ms)
{
    // Keeps the result at 1 or more: a negative length becomes the largest i32, and 0 becomes 1,
    // so a length of zero does not appear in the event.
    return ms < 0 ? 0x7FFFFFFF : ms == 0 ? 1 : ms;
}

void event_buff_reset(CombatState* cs, AgentRecord* agent, void* game_buff, i32 ms)
{
    agent->attributes_dirty = 1;
    QueuedEvent* qe = state_change(cs, agent, SC_BUFF_RESET, DV);
    if (!qe)
        return;
    i32 clamped = duration_clamped(ms);
    u32 remaining = game_buff_get_remaining(game_buff, 1);
    qe->ev.value = clamped;
    qe->ev.skill_id = game_buff_get_id(game_buff);
    qe->ev.overstack = remaining;
    // The part of the duration already used up: 8000 with 3000 remaining gives 5000.
    qe->ev.buff_dmg = clamp_i32((i64)game_buff_get_duration(game_buff) - remaining);
    qe->ev.shield_active = game_buff_get_active(game_buff) ? 1 : 0;
    qe->ev.stack_id = game_buff_get_instance_id(game_buff);
    // Stores the same clamped length that the event reports. It is skipped when no event could be
    // begun, as the early return above it shows.
    game_buff_set_pending(game_buff, (u32)clamped);
    event_finish(cs, qe);
}

// The game's definition of a skill. A record gets its own copy of the pointer
// only when processing first makes it ready, which is after the first strike
// of the skill was queued: until then the game is asked.
static void* skill_definition(const SkillRecord* rec, u32 skill)
{
    // The id is compared as well, so a record that belongs to a different skill is not used for
    // this one and the game is asked instead.
    return rec->definition && rec->id == skill ? rec->definition : game_content_lookup(CONTENT_SKILL, skill);
}

// Reads both agents without a null test, so callers must have put in the none agent first. One
// squad member on either side is enough, and restart_pending is not cleared here.
static void fight_restart_rule(CombatState* cs, AgentRecord* src, AgentRecord* dst)
{
    if (cs->restart_pending && (src->squad_member || dst->squad_member) && cs->hooks.fight_start)
        cs->hooks.fight_start();
}

// The window in which a break-out counts as a stun break. Amounts of 40 ms
// or less give an empty window instead of one that never ends.
static void crowd_control_window(AgentRecord* dst, i64 amount)
{
    // One reading serves both ends, so a small amount gives exactly equal times. An amount of 1000
    // opens a window of 960 ms.
    u64 now = tick_now();
    dst->crowd_control_start = now;
    dst->crowd_control_end = amount > 40 ? now + (u64)(amount - 40) : now;
}

static void queue_delayed_proc(CombatState* cs, AgentRecord* src, AgentRecord* dst)
{
    // Most strikes follow no removal; the clock costs more than the rest of
    // the check, so it is read only for those that do.
    if (!src->removed_estimator_at || tick_now() - src->removed_estimator_at > 40)
        return;
    // Reached only within 40 ms of a removal noted by event_buff_remove. The estimate is credited
    // to the agent that applied the buff, not to the striker.
    SkillRecord* buff = skill_record_get(cs, src->removed_estimator_buff);
    if (buff->hit_estimator) {
        AgentRecord* source = combat_agent_from_instance(cs, src->removed_estimator_source);
        f32 estimate = buff->hit_estimator(source, src, dst, src->removed_estimator_buff);
        // Converting NaN or an out-of-range float to an integer is undefined, so those cases are
        // settled first. As a float 2147483647 is rounded up to 2147483648, and >= catches that
        // value too.
        i32 v = !(estimate == estimate) ? 0 : estimate >= 2147483647.0f ? 2147483647 : estimate <= -2147483648.0f ? (-2147483647 - 1) : (i32)lroundf(estimate);
        if (v != 0 && v != -1)
            event_buff_damage(cs, source, dst, src->removed_estimator_buff, 5, v);
    }
    // Cleared whether or not an estimate was sent, so one removal is used by at most one strike.
    src->removed_estimator_buff = 0;
    src->removed_estimator_at = 0;
}

// A striker hits the same target again and again: its record is written
// only when the last hit changes, so that the line stays shared with the
// worker's and the other game threads' caches.
static void note_last_hit(AgentRecord* src, AgentRecord* dst, u8 critical)
{
    if (src->last_target_instance != dst->instance)
        src->last_target_instance = dst->instance;
    if (src->last_hit_was_critical != critical)
        src->last_hit_was_critical = critical;
}

// Does its bookkeeping first and queues its own event last, so a delayed proc triggered by this
// strike stands ahead of it in the queue.
void event_strike(CombatState* cs, AgentRecord* src, AgentRecord* dst, u32 skill, i32 amount, i32 shield_part, u8 result)
{
    if (!skill || !event_producers_ready(cs))
        return;
    // Must come before the calls below, which read and write fields of both agents.
    src = or_none(cs, src);
    dst = or_none(cs, dst);
    SkillRecord* rec = skill_record_get(cs, skill);
    fight_restart_rule(cs, src, dst);
    note_last_hit(src, dst, result == 1);
    // Only results 0 to 2 from a known striker count as hits for the hooks and estimates in the
    // else branch. Results 10 and 12 have handling of their own; others go straight to the event.
    if (src == cs->none_agent || result > 2) {
        if (result == 10) {
            // Result 10 with the target as its own striker is credited to the agent remembered on
            // the target. In other cases the remembered agent is dropped, so that it is not
            // credited later.
            if (src == dst && src != cs->none_agent)
                src = or_none(cs, combat_agent_from_instance(cs, dst->defiance_source_instance));
            else
                dst->defiance_source_instance = 0;
        } else if (result == 12) {
            crowd_control_window(dst, (i64)amount);
        }
    } else {
        if (rec->hit_hook)
            rec->hit_hook(rec, src, dst);
        // Marks 3 and 4 are the ones that make event_buff_damage send zero damage, so no estimates
        // are made while the target carries either. The test further down does the same for the
        // striker's own marks.
        if (!dst->buff_marks[3] && !dst->buff_marks[4] && cs->hooks.source_estimates)
            cs->hooks.source_estimates(src, dst, rec);
        queue_delayed_proc(cs, src, dst);
        int src_character = src->kind == AGENT_KIND_PLAYER || src->kind == AGENT_KIND_CHARACTER;
        if (dst != cs->none_agent && src_character && !src->buff_marks[3] && !src->buff_marks[4] &&
            cs->hooks.destination_estimates)
            cs->hooks.destination_estimates(src, dst, rec);
        // Written once, by the first user seen; event_activation_start may have set it already.
        if (!rec->first_user_kind)
            rec->first_user_kind = src->kind;
    }
    QueuedEvent* qe = skill_event(cs, src, dst, skill);
    if (!qe)
        return;
    // The shield part is included in value and repeated in overstack: 1000 and 200 give a value of
    // 1200 and an overstack of 200.
    qe->ev.value = clamp_i32((i64)amount + shield_part);
    qe->ev.overstack = (u32)shield_part;
    qe->ev.result = result;
    qe->skill_is_buff = game_skilldef_is_buff(skill_definition(rec, skill)) ? 1 : 0;
    qe->ev.shield_active = shield_part != 0;
    qe->ev.extra = is_downed(cs, dst) ? 1 : 0;
    event_finish(cs, qe);
}

static u32 ms_to_next_sample(CombatState* cs, AgentRecord* agent)
{
    i64 ticks = (i64)agent->next_sample_tick - (i64)cs->game_tick;
    // A game tick counts as 40 ms, so a sample 3 ticks away gives 120. One that is due or overdue
    // gives 0; the signed subtraction keeps it from becoming a huge number.
    return ticks > 0 ? (u32)(ticks * 40) : 0;
}

static int deferred_to_fight_end(CombatState* cs, const SkillRecord* rec)
{
    // An event is sent at once when the type matches the constant, or when the skill has a link
    // and is also shared in the squad. A link alone is not enough.
    return !(rec->type == cs->constants.type_736 || (rec->has_link && rec->squad_shared));
}

// Modes 1 and 2 only report a stack and change no marks, samples or ticks. Other modes are real
// applications: they update the target, queue the event, and may queue a second one for crowd
// control.
void event_buff_apply(CombatState* cs, AgentRecord* src, AgentRecord* dst, u32 skill, u32 instance_id, i32 duration,
                      u8 active, u32 mode, void* game_buff)
{
    if (!event_producers_ready(cs))
        return;
    dst = or_none(cs, dst);
    src = or_none(cs, src);
    dst->attributes_dirty = 1;
    SkillRecord* rec = skill_record_ensure(cs, skill, nullptr);
    QueuedEvent* qe = skill_event(cs, src, dst, skill);
    if (!qe)
        return;
    qe->ev.value = duration_clamped(duration);
    qe->ev.buff = 1;
    qe->ev.shield_active = active;
    qe->ev.stack_id = instance_id;
    if (mode == 1 || mode == 2) {
        qe->ev.state_change = SC_BUFF_STACK_REPORT;
        qe->ev.buff = 18;
        // game_buff is used here without a null test, so modes 1 and 2 must pass one. For other
        // modes null is allowed.
        qe->ev.buff_dmg = (i32)game_buff_get_duration(game_buff);
        // Both reports skip the map log. Mode 1 also stays out of the log, the extensions and the
        // squad list, while mode 2 is only left uncounted.
        set_flags(qe, NM | (mode == 1 ? NL | NX | NS : NC));
        event_finish(cs, qe);
        return;
    }
    if (rec->max_stacks && cs->hooks.count_stacks) {
        u32 smallest = 0x7FFFFFFF;
        // overstack is filled only when the other stacks already reach the limit. With a limit of
        // 25, 25 others and a smallest of 3000, it is 3000; with 24 others it is left alone.
        u32 others = cs->hooks.count_stacks(dst, skill, instance_id, &smallest);
        if (others >= rec->max_stacks)
            qe->ev.overstack = smallest > 0x7FFFFFFF ? 0x7FFFFFFF : smallest;
    }
    // The none agent is shared by all events without a target, so buff marks and samples must not
    // be stored on it.
    if (dst != cs->none_agent) {
        u8 marks[11];
        buff_marks_of_skill(rec, marks);
        for (int i = 0; i < 11; i++)
            dst->buff_marks[i] |= marks[i];
        agent_set_buff(dst, skill, 1);
        // Starts the schedule only if none is running: a later buff does not push the next sample
        // back. The first one is due after 25 ticks, or 1000 ms.
        if (!dst->sampling && (rec->ticking || rec->sampled)) {
            dst->sampling = 1;
            dst->next_sample_tick = cs->game_tick + 25;
            dst->sample_count = 0;
        }
        if (rec->ticking) {
            i32 full = duration_clamped(duration);
            u32 to_sample = ms_to_next_sample(cs, dst);
            // Splits the duration at the next sample. With 5000 ms and a sample in 600 ms, 600 go
            // into the tick record and 4400 stay pending on the buff; with 400 ms all 400 are
            // recorded and 0 stay.
            i32 capped = (u32)full < to_sample ? full : (i32)to_sample;
            event_buff_tick_record(cs, src, dst, skill, capped, dst->pending_ticks);
            if (game_buff)
                game_buff_set_pending(game_buff, (u32)(full - capped));
        }
    }
    set_flags(qe, deferred_to_fight_end(cs, rec) ? DF : 0);
    // The event belongs to the sink after this call, so the code below uses only the agents and
    // the record and begins a new event.
    event_finish(cs, qe);

    // Sends the same effect again as a strike-like event with result 12, the result event_strike
    // also treats as crowd control. Gadgets and targets with a defiance bar are left out.
    if (rec->crowd_control && dst->kind != AGENT_KIND_GADGET &&
        !(cs->hooks.has_defiance_bar && cs->hooks.has_defiance_bar(dst))) {
        fight_restart_rule(cs, src, dst);
        QueuedEvent* cc = skill_event(cs, src, dst, SKILL_CROWD_CONTROL);
        if (!cc)
            return;
        // The duration as given, not clamped as in the buff's own event, so zero or a negative
        // number is passed on.
        cc->ev.value = duration;
        cc->ev.result = 12;
        SkillRecord* cc_rec = skill_record_get(cs, SKILL_CROWD_CONTROL);
        cc->skill_is_buff = game_skilldef_is_buff(skill_definition(cc_rec, SKILL_CROWD_CONTROL)) ? 1 : 0;
        cc->ev.extra = is_downed(cs, dst) ? 1 : 0;
        src->last_target_instance = dst->instance;
        crowd_control_window(dst, duration);
        event_finish(cs, cc);
    }
}

void event_buff_change(CombatState* cs, AgentRecord* agent, void* game_buff, i32 new_duration)
{
    QueuedEvent* qe = event_begin(cs);
    if (!qe)
        return;
    i64 diff = (i64)new_duration - game_buff_get_duration(game_buff);
    qe->ev.dst_agent = (u64)or_none(cs, agent);
    qe->ev.skill_id = game_buff_get_id(game_buff);
    // An unchanged duration is sent as 1, so value is not 0. From 5000 to 8000 it is 3000, and
    // from 8000 to 5000 it is -3000.
    qe->ev.value = diff ? clamp_i32(diff) : 1;
    qe->ev.overstack = (u32)new_duration;
    qe->ev.stack_id = game_buff_get_instance_id(game_buff);
    qe->ev.buff = 1;
    qe->ev.shield_active = game_buff_get_active(game_buff) ? 1 : 0;
    qe->ev.extra = 1;
    set_flags(qe, SV);
    // Reads the value back from the event, so it has to come before event_finish gives the event
    // away.
    game_buff_set_pending(game_buff, (u32)qe->ev.value);
    event_finish(cs, qe);
}

void event_buff_damage(CombatState* cs, AgentRecord* src, AgentRecord* dst, u32 skill, u8 tag, i32 amount)
{
    // An amount of -1 stands for no damage to report. An amount of 0 is still sent.
    if (amount == -1)
        return;
    src = or_none(cs, src);
    dst = or_none(cs, dst);
    QueuedEvent* qe = skill_event(cs, src, dst, skill);
    if (!qe)
        return;
    qe->ev.buff_dmg = amount;
    qe->ev.buff = 1;
    if (has_barrier(cs, dst)) {
        qe->ev.overstack = (u32)amount;
        qe->ev.shield_active = 1;
    }
    qe->ev.extra = tag;
    // Either mark sets the damage to 0 and names the reason in result: 1 for mark 3, 3 for mark 4.
    // Mark 3 wins if both are set.
    if (dst->buff_marks[3] || dst->buff_marks[4]) {
        qe->ev.result = dst->buff_marks[3] ? 1 : 3;
        qe->ev.buff_dmg = 0;
    }
    // Strikes put this in extra, but here extra already holds the tag, so stack_id carries it.
    if (is_downed(cs, dst))
        qe->ev.stack_id = 1;
    event_finish(cs, qe);
}

// Does not reach the sink: the record goes into the given pool as time for which damage is still
// to be estimated. Skills that do not tick and a missing pool are ignored.
void event_buff_tick_record(CombatState* cs, AgentRecord* src, AgentRecord* dst, u32 skill, i32 ms, BlockPool* pool)
{
    SkillRecord* rec = skill_record_get(cs, skill);
    if (!rec->ticking || !pool)
        return;
    src = or_none(cs, src);
    dst = or_none(cs, dst);
    QueuedEvent r = {};
    // Time and instance ids are filled in by hand, because this record does not pass through
    // hand_over and is not stamped there.
    r.ev.time = tick_now();
    r.ev.src_agent = (u64)src;
    r.ev.dst_agent = (u64)dst;
    r.ev.value = ms;
    r.ev.skill_id = skill;
    r.ev.src_instance = src->instance;
    r.ev.dst_instance = dst->instance;
    r.ev.buff = 1;
    r.ev.result = rec->gadget_ticks && dst->kind == AGENT_KIND_GADGET ? 1 : 0;
    block_pool_push(pool, &r);
}

// Pending buff ticks of a skill that went: cleared so that no damage is
// estimated for time after the removal.
static void clear_pending_ticks(AgentRecord* agent, u32 skill, int keep)
{
    BlockPool* pool = agent->pending_ticks;
    if (!pool)
        return;
    // Held for the whole walk, since entries are changed in place. They are emptied and stay in
    // the pool.
    block_pool_lock(pool);
    BlockPoolWalk walk;
    for (auto* r = (QueuedEvent*)block_pool_first(pool, &walk); r; r = (QueuedEvent*)block_pool_next(pool, &walk)) {
        if (r->ev.skill_id != skill)
            continue;
        // Keeps the old numbers in other fields before they are wiped: 600 ms of skill 100 become
        // buff_dmg 600 and overstack 100 with category 1, while value and skill_id are 0.
        if (keep) {
            r->ev.buff_dmg = r->ev.value;
            r->ev.overstack = r->ev.skill_id;
            r->category = 1;
        }
        r->ev.value = 0;
        r->ev.skill_id = 0;
    }
    block_pool_unlock(pool);
}

// Kind 1 takes off the whole buff; other kinds one stack. The agent that lost the buff is the
// source of the event and the remover its destination.
void event_buff_remove(CombatState* cs, AgentRecord* agent, AgentRecord* remover, u32 skill, u32 id, u8 kind, void* game_buff)
{
    if (!agent || agent == cs->none_agent || !event_producers_ready(cs))
        return;
    // The game's removal names the none agent when nobody removed the buff.
    if (remover == cs->none_agent)
        remover = nullptr;
    SkillRecord* rec = skill_record_get(cs, skill);
    i64 sum = 0;
    i32 longest = 0;
    u32 removed = 1;
    if (kind == 1) {
        // Summed before the buff is marked as gone on the next line. Without the hook the count is
        // 0 and the durations stay 0.
        removed = cs->hooks.sum_durations ? cs->hooks.sum_durations(agent, skill, &sum, &longest) : 0;
        agent_set_buff(agent, skill, 0);
        // Pending ticks are dropped when somebody removed the buff, and kept in the other fields
        // when several stacks went with no remover. A single stack that went without a remover
        // leaves them as they are.
        if ((remover || removed > 1) && rec->ticking)
            clear_pending_ticks(agent, skill, !remover);
    }
    agent->attributes_dirty = 1;
    QueuedEvent* qe = skill_event(cs, agent, remover, skill);
    if (!qe)
        return;
    qe->ev.stack_id = id;
    // The field is one byte: 300 stacks are sent as 255, where a plain cast would give 44.
    qe->ev.result = (u8)(removed > 255 ? 255 : removed);
    qe->ev.buff = 1;
    qe->ev.buff_remove = kind;
    if (kind == 1) {
        qe->ev.value = clamp_i32(sum);
        qe->ev.buff_dmg = longest;
    } else {
        u32 remaining = game_buff_get_remaining(game_buff, 0);
        qe->ev.value = qe->ev.buff_dmg = (i32)remaining;
        qe->ev.shield_active = game_buff_get_active(game_buff) ? 1 : 0;
    }
    // Without a remover dst_agent is null, and DV keeps it from being read as an agent.
    set_flags(qe, (remover ? 0 : DV) | (deferred_to_fight_end(cs, rec) ? DF : 0));
    event_finish(cs, qe);
    // Leaves a note for queue_delayed_proc: if this agent strikes within 40 ms, the estimator of
    // the removed buff still runs for that strike. A later removal overwrites the note.
    if ((kind == 1 || kind == 2) && rec->hit_estimator) {
        agent->removed_estimator_buff = skill;
        agent->removed_estimator_source = game_agent_get_instance_id((const void*)game_bufflist_get_entries(game_buff));
        agent->removed_estimator_at = tick_now();
    }
}

void event_activation_start(CombatState* cs, AgentRecord* agent, u32 skill, u8 kind, const f32* target_position)
{
    if (!event_producers_ready(cs))
        return;
    SkillRecord* rec = skill_record_get(cs, skill);
    // Done before the expected and return times are read below. The record is fetched again
    // because skill_record_ensure returns the one to use.
    if (!rec->timings_read) {
        rec = skill_record_ensure(cs, skill, nullptr);
        if (rec->definition && !game_skilldef_is_buff(rec->definition))
            game_skill_read_timings(rec->definition);
    }
    QueuedEvent* qe = state_change(cs, agent, 0, DV);
    if (!qe)
        return;
    qe->ev.skill_id = skill;
    qe->ev.activation = 1;
    qe->ev.result = kind;
    // Seconds become whole milliseconds: 0.75 gives 750.
    qe->ev.value = (i32)(rec->expected_time * 1000.0f);
    qe->ev.buff_dmg = (i32)(rec->return_time * 1000.0f);
    if (target_position) {
        f32 p[3];
        // Copied to a local first, so an unreadable position leaves the event's fields untouched.
        // DV is set in either case.
        if (guarded_copy(target_position, sizeof(p), p)) {
            qe->ev.dst_agent = two_floats(p[0], p[1]);
            qe->ev.overstack = f32_bits(p[2]);
        }
    }
    if (!rec->first_user_kind)
        rec->first_user_kind = agent->kind;
    // These fields are what event_activation_end works from, so they must be set before the
    // immediate end at the bottom. If no event could be begun they keep their old values.
    agent->activation_start = tick_now();
    agent->activation_progress = 0.0f;
    agent->activation_pending = 1;
    agent->activation_skill = rec;
    event_finish(cs, qe);
    // Only kinds 1, 4 and 5 go on to the pseudo-skill step; the others are finished here.
    if (kind != 1 && kind != 4 && kind != 5)
        return;
    if (rec->cast_time != 0.0f) {
        // With a cast time the step is only marked as not done yet, and the activation stays open.
        agent->pseudo_step_done = 0;
        return;
    }
    agent->pseudo_skill = SKILL_PSEUDO_ENEMY_CAST;
    if (cs->hooks.pseudo_hit)
        cs->hooks.pseudo_hit(agent, SKILL_PSEUDO_SELF_CAST);
    // Without a cast time there is nothing to wait for: the activation ends
    // at once, unfinished (a reset of kind 1).
    event_activation_end(cs, agent, 1, 0);
}

void event_activation_end(CombatState* cs, AgentRecord* agent, u8 kind, int finished)
{
    // An end without an open start is ignored, so one start gives at most one end. The mark is
    // cleared only once an event was obtained.
    if (!agent->activation_pending)
        return;
    QueuedEvent* qe = state_change(cs, agent, 0, DV);
    if (!qe)
        return;
    SkillRecord* rec = agent->activation_skill;
    qe->ev.skill_id = rec ? rec->id : 0;
    qe->ev.result = kind;
    qe->ev.value = (i32)(tick_now() - agent->activation_start);
    qe->ev.buff_dmg = (i32)(agent->activation_progress * 1000.0f);
    if (!finished) {
        qe->ev.activation = 5;
    } else {
        f32 cast = rec ? rec->cast_time : 0.0f;
        f32 alt = rec ? rec->alternative_time : 0.0f;
        // The alternative time counts only if it is set and shorter: 0.75 and 0.5 give 0.5, while
        // 0.75 and 0 give 0.75.
        f32 relevant = alt != 0.0f && alt < cast ? alt : cast;
        // Gives 4 when at least 0.04 s, one tick, was left, else 3. With 0.75 s, progress of 0.5
        // gives 4 and progress of 0.73 gives 3. A skill without a time gives 3.
        qe->ev.activation = relevant != 0.0f && relevant >= agent->activation_progress + 0.04f ? 4 : 3;
    }
    agent->activation_pending = 0;
    event_finish(cs, qe);
}

// The order decides: kinds 3 and 4 win over the type, and types 2 and 8 over the remaining kinds,
// so kind 3 with type 2 gives 8. An unlisted kind gives 255 and is passed on in activation.
static u8 local_text_result(u8 k, u16 t, u8* activation)
{
    if (k == 3) return 8;
    if (k == 4) return 9;
    if (t == 2) return 1;
    if (t == 8) return 2;
    switch (k) {
    case 8: return 0;
    case 6: return 4;
    case 9: return 5;
    case 10: return 6;
    case 13: return 7;
    case 0: return 3;
    default: *activation = k; return 255;
    }
}

void event_local_combat_text(CombatState* cs, const LocalCombatText* text)
{
    // Needs both sinks, since event_producers_ready also tests the general one. It has to run
    // before the direct allocation below, which makes no check of its own.
    if (!text || !local_event_sink || !event_producers_ready(cs))
        return;
    if (game_record_get_kind(text->skill_def) != CONTENT_SKILL)
        return;
    int is_buff = game_skilldef_is_buff(text->skill_def) != 0;
    // Text about a buff skill is dropped unless it carries the buff flag; other skills pass
    // whatever the flag says.
    if (is_buff && !text->buff_flag)
        return;
    QueuedEvent* qe = queued_event_alloc();
    u8 activation = 0;
    qe->ev.result = local_text_result(text->kind, text->type, &activation);
    qe->ev.activation = activation;
    qe->ev.src_agent = (u64)combat_agent_from_game(cs, text->src_game_agent);
    qe->ev.dst_agent = (u64)combat_agent_from_game(cs, text->dst_game_agent);
    i32 sum = clamp_i32((i64)text->amount + (i64)text->second_amount);
    // The total goes into the field the other producers use: buff_dmg for buffs, value for
    // strikes. The second amount is included in it and repeated in overstack.
    if (is_buff) {
        qe->ev.buff_dmg = sum;
        qe->ev.buff = 1;
    } else {
        qe->ev.value = sum;
    }
    qe->ev.overstack = (u32)(i32)text->second_amount;
    qe->ev.shield_active = (i32)text->second_amount != 0;
    qe->ev.skill_id = game_def_get_id(text->skill_def);
    hand_over(cs, qe, &local_event_sink, 0);
}

void event_from_extension(CombatState* cs, const void* event64)
{
    QueuedEvent* qe = event_begin(cs);
    if (!qe)
        return;
    // The caller must supply a full CombatEvent. Its time is then cleared, so the caller's own
    // time is not kept; event_finish stamps the event like any other.
    memcpy(&qe->ev, event64, sizeof(CombatEvent));
    qe->ev.time = 0;
    // SV and DV mark the agent fields as plain numbers, because what an extension puts there is no
    // AgentRecord pointer.
    set_flags(qe, P | SV | DV | SS | LD);
    event_finish(cs, qe);
}

// Reports the state that already exists when a fight starts, agent by agent, since changes made
// before then give no new event.
void event_fight_start_sweep(CombatState* cs)
{
    if (!event_producers_ready(cs))
        return;
    for (u32 slot = 0; slot < cs->live_count; slot++) {
        // A 0 marks an empty slot in the list and is skipped, as is an instance that no longer
        // leads to a known agent.
        u16 instance = cs->live_list[slot];
        if (!instance)
            continue;
        AgentRecord* agent = combat_agent_from_instance(cs, instance);
        if (agent == cs->none_agent)
            continue;
        agent_reset_polled_values(agent);
        if (agent->kind == AGENT_KIND_PLAYER && agent->squad_member) {
            QueuedEvent* qe = state_change(cs, agent, SC_GUILD, P | NX | NC | NS | DV);
            if (qe) {
                u64 link = game_agent_get_entity_link(agent->game_agent);
                void* player = link ? game_character_get_player((void*)(link - 72)) : nullptr;
                const u8* guild_id = game_guild_get_id(game_player_get_guild(player));
                // The 16 bytes start at the 8-byte dst_agent and run on into the fields behind it.
                // Without a readable id the event is still sent.
                if (guild_id)
                    guarded_copy(guild_id, 16, &qe->ev.dst_agent);
                event_finish(cs, qe);
            }
        }
        if (cs->hooks.report_stacks)
            cs->hooks.report_stacks(agent, 2);
        // Attack targets report only their owner, after their stacks, and skip the life state.
        if (agent->kind == AGENT_KIND_ATTACK_TARGET) {
            event_attack_target_owner(cs, agent);
            continue;
        }
        if (agent->kind == AGENT_KIND_PLAYER || agent->kind == AGENT_KIND_CHARACTER) {
            u32 state = life_state(cs, agent);
            // Only dead and downed agents are reported; for others there is no event.
            if (state == 1 || state == 2) {
                QueuedEvent* qe = state_change(cs, agent, state == 1 ? SC_CHANGE_DEAD : SC_CHANGE_DOWN, P | DV | KL);
                if (qe)
                    event_finish(cs, qe);
            }
        }
    }
}
