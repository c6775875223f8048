// Sections: layout check and field reads; messages 33 to 76; message 84.
#include "combat/message_handlers.h"
#include <cstring>
#include "combat/agent.h"
#include "combat/combat_state.h"
#include "combat/detour_targets.h"
#include "combat/event_producers.h"
#include "combat/fight_history.h"
#include "combat/message_context.h"
#include "combat/skill_table.h"
#include "foundation/clock.h"
#include "foundation/fault_guard.h"
#include "foundation/log_file.h"
#include "foundation/message_log.h"
#include "foundation/main_state.h"
#include "combat/stat_block.h"

// ---- layout check and field reads ----

int layout_mismatch_claim(MainState* ms, u32 flag)
{
    // The exchange returns the old value, so when several game threads meet the same mismatch at
    // once, exactly one sees 0 and goes on to report it.
    if (InterlockedExchange((volatile LONG*)&ms->layout_mismatch_reported[flag], 1) != 0)
        return 0;
    InterlockedExchange((volatile LONG*)&ms->layout_mismatch_reported[MISMATCH_ANY], 1);
    ms->client_outdated = 1;
    return 1;
}

// 1 when the message has the fields the handler was built for. A message
// whose type cannot be read is dropped without a report.
static int layout_matches(void* message, u32 handler, u32 expected)
{
    u32 id, count;
    if (!message_type_read(message, &id, &count))
        return 0;
    if (count == expected)
        return 1;
    // The flag is 1 plus the handler's index, so messages of one type log a single line however
    // often they arrive, while each of them is still dropped.
    if (layout_mismatch_claim(main_state_get(), MISMATCH_HANDLER_FIRST + handler)) {
        logfile_printf("error: data mismatch (0x%lx)", (unsigned long)id);
        msglog_add_line(msglog_get(), MSGLOG_ERRORS, "<c=#%s>error</c>: data mismatch (0x%lx), expected 0x%x but got 0x%x",
                        "FF6060", (unsigned long)id, expected, count);
    }
    return 0;
}

template <typename T>
static T at(const u8* bytes, u32 offset)
{
    // Message fields are packed without alignment, such as the u64 at offset 9 of message 33, so
    // the value is copied out and not read through a cast pointer.
    T v;
    memcpy(&v, bytes + offset, sizeof(T));
    return v;
}

// A message's leading fields, copied whole: 0 when the block cannot be read.
struct Fields {
    // Nothing checks a length against this size: callers must ask for 64 bytes or fewer. The
    // longest read here is 36.
    u8 b[64];
};
static int read_fields(void* fields, u32 length, Fields* out)
{
    return fields && guarded_copy(fields, length, out->b);
}

static CombatState* state() { return combat_state_get(); }

// Each message decoded here has its agent's instance id at +2. An unknown id gives the none agent,
// which handlers must not mark with state of their own.
static AgentRecord* agent_of(const Fields& f) { return message_agent_of_instance(state(), at<u16>(f.b, 2)); }

static AgentRecord* other_of(const u8* sub, u32 k) { return message_agent_of_instance(state(), at<u16>(sub, k)); }

static void clock_update(u32 tick)
{
    if (observation_hooks.game_clock_update)
        observation_hooks.game_clock_update(tick);
}

static i32 amount_of(i64 v) { return i64_clamped_to_i32(v); }

// Indexes into the mismatch flags, in message-id order. H84 is 7 and so uses flag 8, the last one
// before MISMATCH_MAP_LOAD at 9; a ninth handler needs that value moved.
enum { H33, H35, H57, H62, H67, H71, H76, H84 };

// ---- messages 33 to 76 ----

void message_handler_33(void* message, void* fields)
{
    Fields f;
    // The 17 given to the layout check is a number of fields, the 17 given to the read is a number
    // of bytes. The two are independent, as message 35 shows with 38 fields and 36 bytes.
    if (!layout_matches(message, H33, 17) || !read_fields(fields, 17, &f))
        return;
    if (at<u64>(f.b, 9) && f.b[8] == 0x72)
        event_activation_end(state(), agent_of(f), 12, 1);
}

// Messages 35 and 57 share their header: tick +4, sub-type +13, sub-record
// +14, a value +34 (35 only).
struct SubHeader {
    Fields f;
    u8 sub_type;
    const u8* sub;
};
// The length must be at least 22, since the sub-record pointer fills bytes 14 to 21.
static int read_sub_header(void* fields, u32 length, SubHeader* h)
{
    if (!read_fields(fields, length, &h->f))
        return 0;
    h->sub_type = h->f.b[13];
    h->sub = (const u8*)at<u64>(h->f.b, 14);
    // The pointer is only known to be non-null here. It still points into game memory, so callers
    // read through it under the fault guard.
    return h->sub_type && h->sub;
}

void message_handler_35(void* message, void* fields)
{
    SubHeader h;
    if (!layout_matches(message, H35, 38) || !read_sub_header(fields, 36, &h))
        return;
    // The message's tick counts even when its sub-record cannot be read.
    clock_update(at<u32>(h.f.b, 4));
    u8 s[12];
    // Each length ends at the last byte its case reads below: sub-type 12 reads an i16 at +10 and
    // so needs 12. A sub-type with 0 copies nothing and matches no case, so it only moves the
    // clock.
    u32 need = h.sub_type == 13 ? 6 : h.sub_type == 12 ? 12 : h.sub_type == 9 ? 9 : h.sub_type == 8 ? 8 : 0;
    if (need && !guarded_copy(h.sub, need, s))
        return;
    CombatState* cs = state();
    AgentRecord* a = agent_of(h.f);
    // Held as i64 so that the sums and differences below cannot overflow before they are clamped.
    i64 c = at<u16>(h.f.b, 34);
    switch (h.sub_type) {
    case 13: {
        f32 position[3];
        memcpy(position, h.f.b + 22, sizeof(position));
        // The end goes out before the start, so that it applies to the earlier activation and not
        // to the one this message begins.
        event_activation_end(cs, a, 3, 1);
        event_activation_start(cs, a, at<u32>(s, 2), 1, position);
        break;
    }
    case 12:
        // The record's value is split in two: with c at 400 and 1000 at +10, the amounts are 400
        // and 600.
        event_strike(cs, other_of(s, 2), a, 23300, amount_of(c), amount_of(at<i16>(s, 10) - c), 12);
        event_activation_end(cs, a, 11, 1);
        break;
    case 9:
        // Here the parts are added to a fixed 1000: c at 200 and 50 at +7 give 1250.
        event_strike(cs, other_of(s, 2), a, 23294, amount_of(c + 1000 + at<i16>(s, 7)), 0, 12);
        event_activation_end(cs, a, 11, 1);
        break;
    case 8:
        event_strike(cs, other_of(s, 2), a, 23296, at<i16>(s, 6), 0, 12);
        event_activation_end(cs, a, 11, 1);
        break;
    }
}

void message_handler_57(void* message, void* fields)
{
    SubHeader h;
    // Only the shared header is read, up to the end of the sub-record pointer; this message uses
    // no value at +34.
    if (!layout_matches(message, H57, 62) || !read_sub_header(fields, 22, &h))
        return;
    clock_update(at<u32>(h.f.b, 4));
    u8 s[14];
    u32 need = h.sub_type == 14 ? 14 : h.sub_type == 13 ? 6 : h.sub_type == 12 ? 12 : h.sub_type == 8 ? 8 : 0;
    if (need && !guarded_copy(h.sub, need, s))
        return;
    CombatState* cs = state();
    AgentRecord* a = agent_of(h.f);
    switch (h.sub_type) {
    case 14: {
        i64 hit = at<i16>(s, 12);
        // A value of 0 sends no strike. Otherwise 680 is split off as the second amount, so 1000
        // is sent as 320 and 680.
        if (hit)
            event_strike(cs, other_of(s, 2), a, 23297, amount_of(hit - 680), 680, 12);
        break;
    }
    case 13:
        event_activation_end(cs, a, 13, 1);
        event_activation_start(cs, a, at<u32>(s, 2), 4, nullptr);
        break;
    case 12:
        // The fixed part comes first here: 1000 at +10 is sent as 320 and 680.
        event_strike(cs, other_of(s, 2), a, 23295, 320, amount_of((i64)at<i16>(s, 10) - 320), 12);
        break;
    case 8:
        event_strike(cs, other_of(s, 2), a, 23298, at<i16>(s, 6), 0, 12);
        break;
    }
}

void message_handler_62(void* message, void*)
{
    // Nothing is decoded from this message. The call is made for its side effect, the report of a
    // changed layout, and its result is not needed.
    layout_matches(message, H62, 30);
}

void message_handler_67(void* message, void* fields)
{
    SubHeader h;
    if (!layout_matches(message, H67, 69) || !read_sub_header(fields, 22, &h) || h.sub_type != 13)
        return;
    u32 skill;
    // The skill id sits at +2 of the sub-record, as for sub-type 13 of messages 35 and 57, so just
    // those four bytes are copied.
    if (!guarded_copy(h.sub + 2, 4, &skill))
        return;
    CombatState* cs = state();
    AgentRecord* a = agent_of(h.f);
    event_activation_end(cs, a, 13, 1);
    event_activation_start(cs, a, skill, 5, nullptr);
    // The none agent stands in for every unknown agent, so a flag set on it would leak between
    // them. Message 76 reads this flag to end the activation.
    if (a != cs->none_agent)
        a->pseudo_step_done = 1;
}

enum { PSEUDO_ACTIVATION_SKILL = 23275 };

void message_handler_71(void* message, void* fields)
{
    Fields f;
    if (!layout_matches(message, H71, 14) || !read_fields(fields, 14, &f) || f.b[9])
        return;
    CombatState* cs = state();
    AgentRecord* a = agent_of(f);
    f32 x = at<f32>(f.b, 10);
    // The values are matched exactly, without tolerance. The f suffix on 391.02 matters: a double
    // constant would never equal the widened f32.
    if (x == 367.0f || x == 360.0f || x == 391.02f) {
        event_activation_end(cs, a, 14, 1);
        event_activation_start(cs, a, PSEUDO_ACTIVATION_SKILL, 2, nullptr);
        if (a != cs->none_agent)
            a->pseudo_activation = 1;
    } else if (a->pseudo_activation) {
        // Cleared first, so that further messages with other values do not end the activation
        // again.
        a->pseudo_activation = 0;
        // The activation is ended only if it is still the pseudo one; a skill that replaced it
        // meanwhile keeps running. The null test keeps an agent with no activation from matching.
        if (a->activation_skill && a->activation_skill == skill_record_get(cs, PSEUDO_ACTIVATION_SKILL))
            event_activation_end(cs, a, 5, 0);
    }
}

static int alive(CombatState* cs, AgentRecord* a)
{
    // Without a life_state hook the answer is 0, so message 76 then reports no stunbreak and
    // sub-type 0x49 of message 84 does send its state event.
    return cs->hooks.life_state && cs->hooks.life_state(a) == 0;
}

enum { STUNBREAK_AFTER_DOWN_MS = 1000 };

void message_handler_76(void* message, void* fields)
{
    Fields f;
    if (!layout_matches(message, H76, 9) || !read_fields(fields, 4, &f))
        return;
    CombatState* cs = state();
    AgentRecord* a = agent_of(f);
    if (a == cs->none_agent)
        return;
    if (a->pseudo_step_done)
        event_activation_end(cs, a, 15, 1);
    u64 now = tick_now();
    u64 start = a->crowd_control_start, end = a->crowd_control_end;
    // Time must lie strictly inside the crowd control, and over 1000 ms after the last down
    // recorded by message_84_down. With start 1000, end 4000 and now 2500, the stunbreak reports
    // 1500 ms left.
    if (now > start && now < end && alive(cs, a) && now - a->last_downed_at > STUNBREAK_AFTER_DOWN_MS) {
        event_stunbreak(cs, a, (u32)(end - now));
        // An end of 0 closes the window, so a second message during the same crowd control reports
        // nothing.
        a->crowd_control_end = 0;
    }
}

// ---- message 84 ----

// The sub-record's bytes each sub-type reads (0: the sub-type is ignored).
static u32 sub84_length(u8 sub_type)
{
    // Lengths include the sub-type byte, so 1 means a sub-type without further data, not an
    // ignored one. Each must cover the highest offset that message_84_sub reads for it (0x32 reads
    // s[19], hence 20) and stay within the 64-byte buffer.
    switch (sub_type) {
    case 0x2D: case 0x38: case 0x3C: case 0x3D: case 0x42: return 9;
    case 0x30: case 0x4C: return 18;
    case 0x31: return 2;
    case 0x45: case 0x46: case 0x47: case 0x49: return 1;
    case 0x32: return 20;
    case 0x33: case 0x34: return 10;
    case 0x35: return 5;
    case 0x36: case 0x90: return 58;
    case 0x37: case 0x91: return 21;
    case 0x87: return 11;
    case 0x8E: return 19;
    default: return 0;
    }
}

// The sub-type byte and then as many bytes as that sub-type reads, under one
// guard: 0 when the record cannot be read or its sub-type is ignored.
struct Sub84Read {
    const volatile u8* sub;
    u8* out;
    u32 length;
};

static void load_sub84(void* context)
{
    auto* r = (Sub84Read*)context;
    r->out[0] = r->sub[0];
    // The length is chosen from the copied byte, not from a second read of game memory, so the
    // length and the case taken later agree even if the game changes the record meanwhile.
    r->length = sub84_length(r->out[0]);
    for (u32 i = 1; i < r->length; i++)
        r->out[i] = r->sub[i];
}

static int read_sub84(u64 sub, u8 out[64])
{
    Sub84Read r = { (const volatile u8*)sub, out, 0 };
    // A null pointer is turned away before the guard runs. Bytes of out past the length stay
    // unset, so only the offsets covered by sub84_length may be read.
    return sub && guarded_run(load_sub84, &r) && r.length;
}

static u32 skill_or(const u8* s, u32 offset, u32 pseudo)
{
    u32 v = at<u32>(s, offset);
    // An id of 0 becomes the caller's pseudo skill; sub-type 0x32 without an id is reported as
    // 23287.
    return v ? v : pseudo;
}

static u8 strike_result(u8 flags)
{
    // Bit 0x10 wins over bit 0x01, so flags 0x11 give 2.
    return flags & 0x10 ? 2 : flags & 0x01 ? 1 : 0;
}

static int has_shroud(AgentRecord* a)
{
    return a->profession == 6 && agent_has_buff(a, 5620);
}

static void count_stat(CombatState* cs, AgentRecord* a, u32 index)
{
    if (a != cs->none_agent)
        statblock_add(&agent_fight(a)->stats, index, 1.0f);
}

static void located(CombatState* cs, AgentRecord* src, AgentRecord* dst, const u8* s, u32 a_at, int with_b)
{
    // The second value sits at +13 or +17 depending on the sub-type. with_b may be set only for
    // the 58-byte records 0x36 and 0x90, because 0x37 and 0x91 copy 21 bytes and +54 would be
    // unset.
    event_located(cs, src, dst, at<u32>(s, 9), at<u32>(s, a_at), with_b ? at<u32>(s, 54) : 0, nullptr, nullptr, nullptr, 0);
}

static void strike_84(CombatState* cs, AgentRecord* a, const u8* s, u32 pseudo, u8 result)
{
    event_strike(cs, other_of(s, 1), a, skill_or(s, 5, pseudo), 0, 0, result);
}

enum { SPECIES_PSEUDO_HITS = 17172, PSEUDO_HIT_GAP_MS = 300 };

static void message_84_located_species(CombatState* cs, AgentRecord* a, const u8* s)
{
    AgentRecord* other = other_of(s, 1);
    located(cs, other, a, s, 13, 1);
    u64 now = tick_now();
    // Only a record in which the agent is its own counterpart counts, at most once per 300 ms for
    // each agent. The located event above is sent regardless.
    if (a != cs->none_agent && a->species == SPECIES_PSEUDO_HITS && other == a &&
        now - a->species_pseudo_hit_at >= PSEUDO_HIT_GAP_MS) {
        a->species_pseudo_hit_at = now;
        a->pseudo_skill = 23278;
        if (cs->hooks.pseudo_hit)
            cs->hooks.pseudo_hit(a, 23277);
    }
}

static void message_84_down(CombatState* cs, AgentRecord* a, const u8* s)
{
    event_activation_end(cs, a, 10, 1);
    u64 now = tick_now();
    if (a != cs->none_agent) {
        // A downed state that the shroud absorbs does not count as a down.
        if (has_shroud(a)) {
            // This stamp lies 2000 ms ahead of now, so code that takes its age must allow for a
            // value later than the present.
            agent_fight(a)->last_full_health_tick = now + 2000;
        } else {
            count_stat(cs, a, STAT_TIMES_DOWNED);
            // Holds back stunbreaks of message 76 for the next 1000 ms.
            a->last_downed_at = now;
        }
    }
    // The state event and the strike go out in the shroud case too; only the count and the down
    // time are skipped there.
    event_state_from_message(cs, a, 5, 0);
    event_strike(cs, other_of(s, 8), a, skill_or(s, 4, 23289), 0, 0, 9);
}

static void message_84_sub(CombatState* cs, AgentRecord* a, const u8* s)
{
    switch (s[0]) {
    case 0x2D: strike_84(cs, a, s, 23286, 3); break;
    case 0x30: {
        f32 v = at<f32>(s, 5);
        // An amount of 0 sends nothing. The value is scaled by 1000, so 1.5 becomes 1500, and NaN
        // passes this test but converts to 0.
        if (v != 0)
            event_strike(cs, other_of(s, 9), a, skill_or(s, 14, 23276), f32_milli_to_i32(v), 0, 10);
        break;
    }
    case 0x31: {
        event_activation_end(cs, a, 7, 0);
        u8 t = s[1];
        // Values 0 to 3 give an activation that starts and ends at once, 23284 for 1 and 3, 23285
        // for 0 and 2. Above 3, only the first end is sent.
        if (t > 3)
            break;
        event_activation_start(cs, a, t == 1 || t == 3 ? 23284 : 23285, 3, nullptr);
        event_activation_end(cs, a, 5, 0);
        break;
    }
    case 0x45: event_activation_end(cs, a, 5, 0); break;
    case 0x32:
        // Both amounts are unsigned in the record and go through i64, so 0x80000000 is clamped to
        // 2147483647 and does not turn negative.
        event_strike(cs, other_of(s, 1), a, skill_or(s, 5, 23287), amount_of(at<u32>(s, 11)), amount_of(at<u32>(s, 15)),
                     strike_result(s[19]));
        break;
    case 0x33:
        event_activation_end(cs, a, 9, 1);
        count_stat(cs, a, STAT_TIMES_DIED);
        event_state_from_message(cs, a, 4, 0);
        event_strike(cs, other_of(s, 8), a, skill_or(s, 4, 23288), 0, 0, 8);
        break;
    case 0x34: message_84_down(cs, a, s); break;
    case 0x35: event_located(cs, nullptr, nullptr, 0, 0, at<u32>(s, 1), nullptr, nullptr, nullptr, 0); break;
    case 0x36: message_84_located_species(cs, a, s); break;
    case 0x37: case 0x91: located(cs, other_of(s, 1), a, s, 17, 0); break;
    case 0x38: strike_84(cs, a, s, 23290, 4); break;
    case 0x3C:
        strike_84(cs, a, s, 23291, 5);
        event_activation_end(cs, a, 8, 1);
        break;
    case 0x3D: strike_84(cs, a, s, 23292, 6); break;
    case 0x42: strike_84(cs, a, s, 23293, 7); break;
    case 0x46: event_activation_end(cs, a, 6, 1); break;
    case 0x47: event_activation_end(cs, a, 4, 1); break;
    case 0x49:
        // The none agent is tested before its shroud is looked up, and is sent with 0.
        if (!alive(cs, a))
            event_state_from_message(cs, a, 3, a != cs->none_agent && has_shroud(a) ? 1 : 0);
        break;
    case 0x4C: {
        // NaN counts as non-zero.
        f32 x = at<f32>(s, 6), y = at<f32>(s, 10), z = at<f32>(s, 14);
        event_sc55(cs, a, x != 0 || y != 0 || z != 0 ? 1 : 0);
        break;
    }
    case 0x87: {
        f32 v = at<f32>(s, 5);
        // Unlike 0x30, this record has no skill id to read, so the pseudo skill 23276 is always
        // used.
        if (v != 0)
            event_strike(cs, other_of(s, 9), a, 23276, f32_milli_to_i32(v), 0, 10);
        break;
    }
    case 0x8E:
        // The f32 amount comes first in this record, at +1, and is truncated without the scaling
        // by 1000 that 0x30 and 0x87 use.
        event_strike(cs, other_of(s, 13), a, skill_or(s, 9, 23287), f32_to_i32_saturated(at<f32>(s, 1)), 0,
                     strike_result(s[18]));
        break;
    case 0x90: located(cs, other_of(s, 1), a, s, 13, 1); break;
    }
}

void message_handler_84(void* message, void* fields)
{
    Fields f;
    if (!layout_matches(message, H84, 22) || !read_fields(fields, 22, &f))
        return;
    // Done before the sub-record is read, so the tick also counts for sub-types that are ignored.
    clock_update(at<u32>(f.b, 4));
    u8 s[64];
    if (!read_sub84(at<u64>(f.b, 14), s))
        return;
    CombatState* cs = state();
    message_84_sub(cs, agent_of(f), s);
}

void message_handlers_connect()
{
    // The order must follow the message ids 33 to 84, since the table is filled by position alone.
    static const MessageHandler handlers[8] = {
        message_handler_33, message_handler_35, message_handler_57, message_handler_62,
        message_handler_67, message_handler_71, message_handler_76, message_handler_84,
    };
    for (int i = 0; i < 8; i++)
        content_hooks.handlers[i] = handlers[i];
}
