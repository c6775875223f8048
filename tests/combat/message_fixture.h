#pragma once
// Game messages built in the test's own memory, laid out as the game keeps
// them (object +0x48 -> +0x08 -> type record with id and field count), handed
// to the dispatch hook as the game's dispatcher would, and the queued events
// read back as short sentences.
#include <sstream>
#include <string>
#include <vector>
#include "combat/detour_targets.h"
#include "combat/message_context.h"
#include "combat/message_handlers.h"
#include "foundation/heap.h"
#include "tests/combat/fight_fixture.h"

namespace msgfx {

using fake::put;

struct Message {
    alignas(16) u8 object[0x60] = {};
    alignas(16) u8 info[0x20] = {};
    alignas(16) u8 type[0x30] = {};
    alignas(16) u8 fields[160] = {};
    alignas(16) u8 sub[96] = {};
    Message(u32 id, u32 count)
    {
        put<u64>(object, 0x48, (u64)info);
        put<u64>(info, 0x08, (u64)type);
        put<u32>(type, 0x10, id);
        put<u32>(type, 0x20, count);
    }
    void agent(u16 instance) { put<u16>(fields, 2, instance); }
};

// The game's dispatcher keeps the field pointer in a local at rbp - 0x18.
inline void dispatch(void* object, const void* fields)
{
    u64 frame[4] = { (u64)fields, 0, 0, 0 };
    HookRegisters r = {};
    r.rbx = (u64)object;
    r.rbp = (u64)&frame[0] + 0x18;
    hook_message_dispatch(&r);
}
inline void dispatch(Message& m) { dispatch(m.object, m.fields); }

// Runs a field hook with this thread's context on the message.
inline void within(Message& m, void (*hook)(HookRegisters*), HookRegisters r = {})
{
    message_context_set(m.object, m.fields);
    hook(&r);
}

inline std::vector<u64>& clock_updates()
{
    static std::vector<u64> v;
    return v;
}
inline void record_clock(u64 tick) { clock_updates().push_back(tick); }

// The combat world of these tests: the fight fixture's, with a skill table
// that holds the pseudo skills (each with a cast time, so that a start does
// not end at once).
enum { SKILLS = 24000, SELF = 31, OTHER = 32 };
inline CombatState* world()
{
    CombatState* cs = fightfx::world();
    if (cs->skill_count < SKILLS) {
        cs->skills = (SkillRecord*)heap_alloc(SKILLS * sizeof(SkillRecord));
        memset(cs->skills, 0, SKILLS * sizeof(SkillRecord));
        for (u32 i = 0; i < SKILLS; i++) {
            cs->skills[i].id = i;
            cs->skills[i].cast_time = 1.0f;
            cs->skills[i].timings_read = 1;
        }
        cs->skill_count = cs->size_kind63 = SKILLS;
        cs->skill_merge_ids = (u32*)heap_alloc((SKILLS + 1) * sizeof(u32));
        memset(cs->skill_merge_ids, 0, (SKILLS + 1) * sizeof(u32));
        combat_observation_connect();
        combat_install_message_handlers(cs);
    }
    return cs;
}

struct Names {
    AgentRecord* a;
    AgentRecord* b;
    std::string of(CombatState* cs, u64 p) const
    {
        if (p == (u64)a)
            return "A";
        if (p == (u64)b)
            return "B";
        if (p == (u64)cs->none_agent)
            return "N";
        return "?" + std::to_string(p);
    }
};

inline std::string describe(CombatState* cs, const Names& n, const QueuedEvent* qe)
{
    const CombatEvent& ev = qe->ev;
    std::ostringstream o;
    if (ev.state_change == SC_LOCATED_EVENT) {
        u32 a, b;
        memcpy(&a, (const u8*)&ev + 48, 4);
        memcpy(&b, (const u8*)&ev + 52, 4);
        o << "located " << n.of(cs, ev.src_agent) << ">" << n.of(cs, ev.dst_agent) << " id=" << ev.skill_id << " a=" << a
          << " b=" << b;
    } else if (ev.state_change) {
        o << "sc" << (u32)ev.state_change << " " << n.of(cs, ev.src_agent) << " v=" << ev.value
          << " x=" << (u32)ev.extra;
    } else if (ev.activation == 1) {
        o << "start " << n.of(cs, ev.src_agent) << " " << ev.skill_id << " kind=" << (u32)ev.result;
    } else if (ev.activation) {
        o << "end " << n.of(cs, ev.src_agent) << " kind=" << (u32)ev.result << (ev.activation == 5 ? " unfinished" : "");
    } else {
        o << "hit " << n.of(cs, ev.src_agent) << ">" << n.of(cs, ev.dst_agent) << " " << ev.skill_id << " v=" << ev.value
          << " s=" << (i32)ev.overstack << " r=" << (u32)ev.result;
    }
    return o.str();
}

inline std::vector<std::string> queued(CombatState* cs, const Names& n)
{
    std::vector<std::string> out;
    for (QueuedEvent* qe : fake::sunk())
        out.push_back(describe(cs, n, qe));
    fake::clear_sunk();
    return out;
}

inline std::string joined(const std::vector<std::string>& v)
{
    std::string s;
    for (const std::string& e : v)
        s += (s.empty() ? "" : " | ") + e;
    return s;
}

class MessageTest : public testing::Test {
protected:
    CombatState* cs = world();
    static inline AgentRecord* a;
    static inline AgentRecord* b;
    Names names;
    void SetUp() override
    {
        if (!a) {
            a = fightfx::live_agent(SELF, AGENT_KIND_CHARACTER, 1);
            b = fightfx::live_agent(OTHER, AGENT_KIND_CHARACTER, 0);
        }
        names = { a, b };
        event_sink = fake::test_sink;
        local_event_sink = fake::test_sink;
        fake::clear_sunk();
        clock_updates().clear();
        observation_hooks = ObservationHooks();
        observation_hooks.game_clock_update = record_clock;
        for (AgentRecord* r : { a, b }) {
            r->activation_pending = 0;
            r->pseudo_activation = 0;
            r->pseudo_step_done = 0;
            r->species = 0;
            r->profession = 0;
            r->crowd_control_start = r->crowd_control_end = 0;
            r->last_downed_at = 0;
            r->species_pseudo_hit_at = 0;
        }
    }
    void TearDown() override
    {
        event_sink = nullptr;
        local_event_sink = nullptr;
        fake::clear_sunk();
        cs->hooks = CombatHooks();
        observation_hooks = ObservationHooks();
        message_context_set(nullptr, nullptr);
    }
    std::vector<std::string> events() { return queued(cs, names); }
    // An activation of A is running (so that an end has something to end).
    void running() { a->activation_pending = 1, a->activation_skill = &cs->skills[500]; }
};

} // namespace msgfx
