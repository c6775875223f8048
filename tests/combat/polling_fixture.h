#pragma once
// The game side of agents the polling reads: a character's fields at the
// offsets the pattern slots name, its health structure, defiance bar, buff
// bar with stacks, and a transform whose readers are the game's virtual
// functions.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "combat/agent_state.h"
#include "combat/buff_visitors.h"
#include "combat/periodic_passes.h"
#include "foundation/clock.h"
#include "tests/combat/fight_fixture.h"

namespace pollfx {

using fake::put;

enum : u32 {
    STATE = fake::STATE_OFFSET, // S
    LINK = fake::LINK_IN_CHARACTER, // L
    CORE_AT = 0x300, HEALTH_AT = 0x308, EQUIPMENT_AT = 0x310,
    TRANSFORM_VT = 0x10,
};

// Transform: vtable pointer, then position, velocity, facing.
inline int read_position(void* t, f32* out) { memcpy(out, (u8*)t + 0x08, 12); return 1; }
inline int read_velocity(void* t, f32* out) { memcpy(out, (u8*)t + 0x14, 12); return 1; }
inline int read_facing(void* t, f32* out) { memcpy(out, (u8*)t + 0x20, 12); return 1; }
alignas(16) inline void* transform_vtable[16];

struct Buff {
    alignas(16) u8 bytes[0x50] = {};
};

struct Body {
    fake::Agent* game = nullptr;
    alignas(16) u8 core[0x300] = {};
    alignas(16) u8 health[0x40] = {};
    alignas(16) u8 defiance[0x80] = {};
    alignas(16) u8 buff_bar[0xC0] = {};
    alignas(16) u8 entries[24 * 16] = {};
    Buff buffs[16];
    u32 buff_count = 0;

    u8* character() { return game->character; }
    void set_position(f32 x, f32 y, f32 z) { f32 v[3] = { x, y, z }; memcpy(game->transform + 0x08, v, 12); }
    void set_velocity(f32 x, f32 y, f32 z) { f32 v[3] = { x, y, z }; memcpy(game->transform + 0x14, v, 12); }
    void set_facing(f32 x, f32 y, f32 z) { f32 v[3] = { x, y, z }; memcpy(game->transform + 0x20, v, 12); }
    void set_health(f32 current, f32 maximum, f32 barrier)
    {
        put<f32>(health, 12, current), put<f32>(health, 16, maximum), put<f32>(health, 40, barrier);
    }
    void set_flags(u8 flags) { put<u8>(character(), STATE, flags); }
    // A stack on the buff bar: started now unless told otherwise.
    Buff* add_buff(u32 id, u32 instance, u32 pending, u32 duration, u16 active, void* source_game_agent, i32 start_offset = -10)
    {
        Buff* b = &buffs[buff_count];
        put<u32>(b->bytes, 0x08, id);
        put<u32>(b->bytes, 0x0C, pending);
        put<u32>(b->bytes, 0x18, instance);
        put<u64>(b->bytes, 0x28, (u64)source_game_agent);
        put<u32>(b->bytes, 0x40, duration);
        put<u32>(b->bytes, 0x44, (u32)tick_now() + (u32)start_offset);
        put<u16>(b->bytes, 0x4C, active);
        put<u64>(entries, 24 * buff_count + 8, (u64)b);
        buff_count++;
        put<u32>(buff_bar, 0x20, buff_count);
        return b;
    }
};

// Wires a registered agent's game object to a body laid out as a character.
inline void dress_character(AgentRecord* a, Body* body)
{
    body->game = fake::agents_by_instance()[a->instance];
    u8* ch = body->character();
    put<u64>(ch, LINK + 8, (u64)body->defiance);
    put<u64>(ch, LINK + 16, (u64)body->buff_bar);
    put<u64>(ch, CORE_AT, (u64)body->core);
    put<u64>(ch, HEALTH_AT, (u64)body->health);
    put<u64>(body->buff_bar, 0x28, (u64)body->entries);
    put<u64>(body->game->transform, 0, (u64)transform_vtable);
    put<u16>(body->defiance, 64, 3);
}

inline void install_layout()
{
    fake::set_slot_value(PR_CHARACTER_STRUCT_OFFSETS + 0, CORE_AT);
    fake::set_slot_value(PR_CHARACTER_STRUCT_OFFSETS + 2, HEALTH_AT);
    fake::set_slot_value(PR_CHARACTER_STRUCT_OFFSETS + 3, EQUIPMENT_AT);
    fake::set_slot_value(PR_TRANSFORM_READERS_VT, TRANSFORM_VT);
    transform_vtable[(TRANSFORM_VT + 0x38) / 8] = (void*)read_position;
    transform_vtable[(TRANSFORM_VT - 8) / 8] = (void*)read_facing;
    transform_vtable[TRANSFORM_VT / 8] = (void*)read_velocity;
}

inline int count_code(u8 code)
{
    int n = 0;
    for (QueuedEvent* qe : fake::sunk())
        n += qe->ev.state_change == code && !qe->ev.buff && !qe->ev.activation;
    return n;
}

// A trait set as the build read gives one.
inline void give_traits(AgentRecord* a)
{
    if (a->trait_set)
        return;
    a->trait_set_bits = 4096;
    a->trait_set = (u8*)heap_alloc(4096 / 8 + 1);
    memset(a->trait_set, 0, 4096 / 8 + 1);
}

// The fight world with the fake game's layout, every event kept, the
// polling connected and the test's own clock.
class PollingFixture : public testing::Test {
protected:
    CombatState* cs = fightfx::world();
    FightState* fs = fight_state_get();
    void SetUp() override
    {
        fake::install();
        install_layout();
        combat_polling_connect();
        fightfx::clock_ms = 10'000'000;
        fight_hooks()->now = fightfx::test_clock;
        event_sink = fake::test_sink;
        fake::clear_sunk();
    }
    void TearDown() override
    {
        if (cs->fight_start)
            combat_fight_stop(cs);
        fight_hooks()->now = nullptr;
        event_sink = nullptr;
        fake::clear_sunk();
    }
    AgentRecord* character(u16 instance, u16 kind, Body* body, int squad = 0)
    {
        AgentRecord* a = fightfx::live_agent(instance, kind, squad);
        dress_character(a, body);
        return a;
    }
};

} // namespace pollfx
