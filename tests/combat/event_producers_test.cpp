/*
 * Calls the event producers directly and compares what they queue, field by field, with literal
 * expectations. SetUp points both sinks at a list in the fake game, resets the hooks and registers
 * two agents; a test then runs a producer, reads the list and clears it before the next call. The
 * combat state and the skill table outlive each test, so flags such as shut_down are put back and
 * altered skill records have ids of their own. Later tests turn to effects on agents and buffs,
 * shutdown under running threads, and the start, restart and stop of a fight.
 */
#include <gtest/gtest.h>
#include <cmath>
#include <functional>
#include <sstream>
#include "foundation/block_pool.h"
#include "foundation/clock.h"
#include "tests/combat/fake_game.h"

namespace {

using fake::put;

// Takes the float's bytes as an integer, with memcpy to stay within the aliasing rules: 1.0f gives
// 0x3F800000. Expectations need it because positions, directions and some fractions travel
// unrounded in integer fields.
u32 f32_bits(f32 f)
{
    u32 u;
    memcpy(&u, &f, 4);
    return u;
}

// The fraction makes the conversion visible: 999.9 has to arrive as 999, so it is cut off and not
// rounded to 1000.
f32 fixed_max_health(AgentRecord*, int)
{
    return 999.9f;
}

// Routing flags by their short names, as a set to compare whole.
std::string flags_of(const QueuedEvent* qe)
{
    std::string s;
    // The order of this table is the order of names in the result, and expectations have to follow
    // it: preset with dst_is_value reads "P DV". With no flag set the result is empty.
    const std::pair<const char*, u8> all[] = {
        { "P", qe->preset }, { "NL", qe->not_logged }, { "NM", qe->not_map_logged },
        { "NX", qe->not_for_extensions }, { "NC", qe->not_counted }, { "NS", qe->not_in_squad_list },
        { "SV", qe->src_is_value }, { "DV", qe->dst_is_value }, { "SS", qe->squad_side },
        { "LD", qe->local_delivery }, { "DF", qe->defer_to_fight_end }, { "KL", qe->keep_if_agent_logged },
    };
    for (auto& f : all)
        if (f.second)
            s += (s.empty() ? "" : " ") + std::string(f.first);
    return s;
}

// The case tables fill this by position, so a field added in the middle shifts every initializer.
// In the frame_sample case, for instance, the 77 is the value and the 3 after three zeros is buff.
struct Expect {
    u8 code;
    u64 src, dst;
    i32 value, buff_dmg;
    u32 overstack, skill;
    u8 buff, result, activation, buff_remove, shield, extra;
    u32 stack_id;
    const char* flags;
};

// Gathers all mismatches into one text; an empty string means that everything matched. The time is
// left out because it changes from run to run, and members such as category and skill_is_buff are
// checked separately where they matter.
std::string differences(const QueuedEvent* qe, const Expect& e)
{
    std::ostringstream o;
    const CombatEvent& ev = qe->ev;
    auto check = [&](const char* name, u64 got, u64 want) {
        if (got != want)
            o << " " << name << "=" << got << " (want " << want << ")";
    };
    check("state_change", ev.state_change, e.code);
    check("src", ev.src_agent, e.src);
    check("dst", ev.dst_agent, e.dst);
    check("value", (u32)ev.value, (u32)e.value);
    check("buff_dmg", (u32)ev.buff_dmg, (u32)e.buff_dmg);
    check("overstack", ev.overstack, e.overstack);
    check("skill", ev.skill_id, e.skill);
    check("buff", ev.buff, e.buff);
    check("result", ev.result, e.result);
    check("activation", ev.activation, e.activation);
    check("buff_remove", ev.buff_remove, e.buff_remove);
    check("shield", ev.shield_active, e.shield);
    check("extra", ev.extra, e.extra);
    check("stack_id", ev.stack_id, e.stack_id);
    if (flags_of(qe) != e.flags)
        o << " flags=\"" << flags_of(qe) << "\" (want \"" << e.flags << "\")";
    return o.str();
}

// a and b are registered anew for each test, while cs is shared by all. The byte arrays are game
// memory as the producers read it, with fields placed by offset through put; a new fixture object
// per test means that they start zeroed.
class Producers : public ::testing::Test {
protected:
    CombatState* cs = nullptr;
    AgentRecord* a = nullptr;
    AgentRecord* b = nullptr;
    alignas(16) u8 buff[0x60] = {};
    alignas(16) u8 equipment[0x40] = {};
    alignas(16) u8 sample[0x40] = {};
    alignas(16) u8 sample_content[0x40] = {};

    void SetUp() override
    {
        cs = fake::combat();
        fake::install();
        // Built once and then kept. The content entry points at a local variable, so the content
        // is emptied before marker goes out of scope.
        if (cs->skill_count < 2) {
            int marker;
            fake::content()[{ CONTENT_SKILL, 68000 }] = &marker;
            content_build_skill_table(cs);
            fake::content().clear();
        }
        event_sink = fake::test_sink;
        local_event_sink = fake::test_sink;
        fake::clear_sunk();
        cs->hooks = CombatHooks();
        a = make(101);
        b = make(102);
        a->kind = AGENT_KIND_CHARACTER;
        a->species = 77;
        a->subgroup = 2;
        a->elite = 5;
        // Drops whatever registering the two agents queued, so that counts in a test start from
        // zero.
        fake::clear_sunk();

        // The default buff has skill 740, stack id 55 and a duration of 1000, and many
        // expectations lean on these numbers. Offset 0x0C, left at 0 here, is the pending counter
        // that some producers write.
        put<u32>(buff, 0x08, 740);
        put<u32>(buff, 0x18, 55);
        put<u32>(buff, 0x40, 1000);
        // Started long ago and inactive: its remaining time does not depend
        // on how fast the test runs.
        put<u32>(buff, 0x44, (u32)tick_now() - 100000);
        put<u16>(buff, 0x4C, 0);
    }
    void TearDown() override
    {
        // The agents leave while the sinks are still set; what that may queue is dropped by
        // clear_sunk below.
        agent_remove(a);
        agent_remove(b);
        event_sink = nullptr;
        local_event_sink = nullptr;
        fake::clear_sunk();
        cs->hooks = CombatHooks();
    }
    AgentRecord* make(u16 instance)
    {
        fake::make_agent(instance);
        AgentRecord* r = agent_new();
        agent_register(r, instance);
        return r;
    }
    // Runs one producer and returns the single event it queued.
    const QueuedEvent* one(const std::function<void()>& produce)
    {
        // Treat the pointer from an earlier call as gone once this has run.
        fake::clear_sunk();
        // The stamp is bracketed by two clock readings, so no exact time is needed. A producer
        // that leaves the time at 0, as local combat text does, cannot be checked through here.
        u64 before = tick_now();
        produce();
        if (fake::sunk().size() != 1) {
            ADD_FAILURE() << fake::sunk().size() << " events queued";
            return nullptr;
        }
        const QueuedEvent* qe = fake::sunk()[0];
        EXPECT_GE(qe->ev.time, before);
        EXPECT_LE(qe->ev.time, tick_now());
        return qe;
    }
};

TEST_F(Producers, EachProducerQueuesExactlyItsFields)
{
    const u64 A = (u64)a, B = (u64)b, N = (u64)cs->none_agent;
    // Picked so that each conversion shows: health 0.5 becomes 5000 and barrier 0.1 becomes 1000,
    // in ten-thousandths, and maximum health 12345.7 is cut to 12345.
    cs->hooks.max_health = fixed_max_health;
    a->health_fraction = 0.5f;
    a->max_health = 12345.7f;
    a->barrier_fraction = 0.1f;
    a->position[0] = 1, a->position[1] = 2, a->position[2] = 3;
    a->velocity[0] = 4, a->velocity[1] = 5, a->velocity[2] = 6;
    a->facing[0] = 0, a->facing[1] = -1, a->facing[2] = 0.5f;
    a->targetable = 1;
    a->master = b;
    // The u16 the game keeps in the character's equipment structure.
    fake::set_slot_value(PR_CHARACTER_STRUCT_OFFSETS + 3, 0x80);
    // These lines build a chain: character + 0x80 holds the address of equipment, and equipment +
    // 0x10 holds 0x4242, the value expected from agent_state. The two slot values tell the
    // producer which offsets to follow.
    fake::set_slot_value(PR_OBJECT_U16_OFFSET, 0x10);
    put<u64>(fake::agents_by_instance()[101]->character, 0x80, (u64)equipment);
    put<u16>(equipment, 0x10, 0x4242);
    // The sample leads to its content through the pointer at 0x30. From there 77 is reported as
    // value and 3 as buff; with a null sample both stay 0.
    put<u64>(sample, 0x30, (u64)sample_content);
    put<u32>(sample_content, 0x14, 77);
    put<u16>(sample_content, 0x3E, 3);
    u8 extension_event[64] = {};
    put<u64>(extension_event, 8, 0xAB);
    put<i32>(extension_event, 24, 42);
    put<u8>(extension_event, 56, 0);

    // Three floats are spread over two fields: x in the low half of dst, y in its high half, and z
    // in value.
    const u64 pos = (u64)f32_bits(1) | ((u64)f32_bits(2) << 32);
    const u64 vel = (u64)f32_bits(4) | ((u64)f32_bits(5) << 32);
    const u64 fac = (u64)f32_bits(0) | ((u64)f32_bits(-1) << 32);
    // A producer runs only when the loop below reaches its case. All cases work on the same agents
    // and buff, so what an earlier one wrote is still there for a later one.
    struct Case {
        const char* producer;
        std::function<void()> run;
        Expect e;
    };
    const char* all6 = "P NX NC NS DV KL";
    // Activation with 300 of the buff's 1000 carries 300 and 1000 - 300 = 700. A change to 1500
    // carries the difference, 500, and a change to the same 1000 carries 1, not 0. Strike amounts
    // add up, 100 + 20 = 120, and 2147483000 + 1000 is held at 2147483647. In an application a
    // duration of 0 counts as 1 and -1 as 0x7FFFFFFF.
    const Case cases[] = {
        { "enter_combat", [&] { event_enter_combat(cs, a); }, { 1, A, 2, 77, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, "P DV" } },
        { "exit_combat", [&] { event_exit_combat(cs, a); }, { 2, A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "P DV" } },
        { "agent_added", [&] { event_agent_added(cs, a); }, { 6, A, 0, 999, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, all6 } },
        { "agent_removed", [&] { event_agent_removed(cs, a); }, { 7, A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, all6 } },
        { "health_changed", [&] { event_health_changed(cs, a); }, { 8, A, 5000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, all6 } },
        { "agent_state", [&] { event_agent_state(cs, a, 3); }, { 11, A, 3, 0x4242, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "P DV" } },
        { "max_health_changed", [&] { event_max_health_changed(cs, a); },
          { 12, A, 12345, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "P NX NC NS DV" } },
        { "position_changed", [&] { event_position_changed(cs, a); },
          { 19, A, pos, (i32)f32_bits(3), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, all6 } },
        { "velocity_changed", [&] { event_velocity_changed(cs, a); },
          { 20, A, vel, (i32)f32_bits(6), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, all6 } },
        { "facing_changed", [&] { event_facing_changed(cs, a); },
          { 21, A, fac, (i32)f32_bits(0.5f), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, all6 } },
        { "team_value", [&] { event_team_value(cs, a, 7, 8); },
          { 22, A, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "P NC NS DV KL" } },
        { "attack_target_owner", [&] { event_attack_target_owner(cs, a); },
          { 23, A, B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "P NX NC NS" } },
        { "flag_changed", [&] { event_flag_changed(cs, a); }, { 24, A, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, all6 } },
        { "defiance_state", [&] { event_defiance_state(cs, a, 2); }, { 34, A, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, all6 } },
        { "defiance_fraction", [&] { event_defiance_fraction(cs, a, 0.25f); },
          { 35, A, 0, (i32)f32_bits(0.25f), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, all6 } },
        { "frame_sample", [&] { event_frame_sample(cs, a, sample); }, { 37, A, 0, 77, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, all6 } },
        { "frame_sample without sample", [&] { event_frame_sample(cs, a, nullptr); },
          { 37, A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, all6 } },
        { "barrier_changed", [&] { event_barrier_changed(cs, a); }, { 38, A, 1000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, all6 } },
        { "in_combat_tick", [&] { event_in_combat_tick(cs, a); }, { 48, A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "P NL NX DV" } },
        { "sc55", [&] { event_sc55(cs, a, 9); }, { 55, A, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, all6 } },
        { "stunbreak", [&] { event_stunbreak(cs, a, 600); }, { 56, A, 0, 600, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, all6 } },
        { "state_from_message", [&] { event_state_from_message(cs, a, 4, 1); },
          { 4, A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, "P DV KL" } },
        { "message_value", [&] { event_message_value(cs, 5, -3); },
          { 17, 0, 5, -3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "P NC NS SV DV SS LD" } },
        { "buff_activated", [&] { event_buff_activated(cs, a, buff, 300); },
          { 27, A, 55, 300, 700, 0, 740, 0, 0, 0, 0, 0, 0, 0, "DV" } },
        { "buff_reset, 0 ms counts as 1", [&] { event_buff_reset(cs, a, buff, 0); },
          { 28, A, 0, 1, 1000, 0, 740, 0, 0, 0, 0, 0, 0, 55, "DV" } },
        { "buff_change", [&] { event_buff_change(cs, a, buff, 1500); },
          { 0, 0, A, 500, 0, 1500, 740, 1, 0, 0, 0, 0, 1, 55, "SV" } },
        { "buff_change to the same duration", [&] { event_buff_change(cs, a, buff, 1000); },
          { 0, 0, A, 1, 0, 1000, 740, 1, 0, 0, 0, 0, 1, 55, "SV" } },
        { "strike", [&] { event_strike(cs, a, b, 5000, 100, 20, 0); },
          { 0, A, B, 120, 0, 20, 5000, 0, 0, 0, 0, 1, 0, 0, "" } },
        { "strike without agents", [&] { event_strike(cs, nullptr, nullptr, 5000, 7, 0, 4); },
          { 0, N, N, 7, 0, 0, 5000, 0, 4, 0, 0, 0, 0, 0, "" } },
        { "strike amounts do not wrap", [&] { event_strike(cs, a, b, 5000, 2147483000, 1000, 0); },
          { 0, A, B, 2147483647, 0, 1000, 5000, 0, 0, 0, 0, 1, 0, 0, "" } },
        { "buff_apply, duration 0", [&] { event_buff_apply(cs, a, b, 5001, 66, 0, 1, 0, nullptr); },
          { 0, A, B, 1, 0, 0, 5001, 1, 0, 0, 0, 1, 0, 66, "DF" } },
        { "buff_apply, unbounded", [&] { event_buff_apply(cs, nullptr, b, 5001, 66, -1, 0, 0, nullptr); },
          { 0, N, B, 0x7FFFFFFF, 0, 0, 5001, 1, 0, 0, 0, 0, 0, 66, "DF" } },
        { "buff_apply, visitor report 1", [&] { event_buff_apply(cs, a, b, 740, 55, 400, 1, 1, buff); },
          { 18, A, B, 400, 1000, 0, 740, 18, 0, 0, 0, 1, 0, 55, "NL NM NX NS" } },
        { "buff_apply, visitor report 2", [&] { event_buff_apply(cs, a, b, 740, 55, 400, 0, 2, buff); },
          { 18, A, B, 400, 1000, 0, 740, 18, 0, 0, 0, 0, 0, 55, "NM NC" } },
        { "buff_damage", [&] { event_buff_damage(cs, a, b, 740, 4, 50); },
          { 0, A, B, 0, 50, 0, 740, 1, 0, 0, 0, 0, 4, 0, "" } },
        { "buff_remove single, inactive stack counts whole", [&] { event_buff_remove(cs, a, b, 740, 55, 2, buff); },
          { 0, A, B, 1000, 1000, 0, 740, 1, 1, 0, 2, 0, 0, 55, "DF" } },
        { "buff_remove without remover", [&] { event_buff_remove(cs, a, nullptr, 740, 55, 3, buff); },
          { 0, A, 0, 1000, 1000, 0, 740, 1, 1, 0, 3, 0, 0, 55, "DV DF" } },
        { "buff_remove by the none agent, as the game's removals name nobody",
          [&] { event_buff_remove(cs, a, cs->none_agent, 740, 55, 3, buff); },
          { 0, A, 0, 1000, 1000, 0, 740, 1, 1, 0, 3, 0, 0, 55, "DV DF" } },
        { "from_extension", [&] { event_from_extension(cs, extension_event); },
          { 0, 0xAB, 0, 42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "P SV DV SS LD" } },
    };
    // When one() returns null it has already recorded the failure, so the loop just moves on and a
    // single run reports every producer that differs.
    for (const Case& c : cases) {
        const QueuedEvent* qe = one(c.run);
        if (qe) {
            EXPECT_EQ(differences(qe, c.e), "") << c.producer;
        }
    }
}

TEST_F(Producers, LocalDeliveryForTheLocalPlayer)
{
    cs->self = a;
    const QueuedEvent* qe = one([&] { event_enter_combat(cs, a); });
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(flags_of(qe), "P DV LD");
    qe = one([&] { event_exit_combat(cs, a); });
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(flags_of(qe), "P DV LD");
    cs->self = cs->none_agent;
    // With the same hook an agent of the character kind reports 999 in the table test, so the 0
    // expected here comes from the kind alone.
    a->kind = AGENT_KIND_PLAYER;
    cs->hooks.max_health = fixed_max_health;
    qe = one([&] { event_agent_added(cs, a); });
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(qe->ev.value, 0) << "players carry no maximum health";
}

TEST_F(Producers, NothingWithoutTheSkillTableOrTheSinkOrAfterShutdown)
{
    event_sink = nullptr;
    event_strike(cs, a, b, 5000, 1, 0, 0);
    event_enter_combat(cs, a);
    EXPECT_TRUE(fake::sunk().empty());
    event_sink = fake::test_sink;
    SkillRecord* skills = cs->skills;
    cs->skills = nullptr;
    event_strike(cs, a, b, 5000, 1, 0, 0);
    event_buff_apply(cs, a, b, 740, 1, 100, 1, 0, nullptr);
    event_health_changed(cs, a);
    EXPECT_TRUE(fake::sunk().empty());
    cs->skills = skills;
    event_producers_shutdown(cs);
    event_strike(cs, a, b, 5000, 1, 0, 0);
    event_located(cs, a, b, 1, 2, 3, nullptr, nullptr, nullptr, 0);
    EXPECT_TRUE(fake::sunk().empty());
    // Repeating the same strike with the flag cleared shows that the silence before came from the
    // shutdown and not from the arguments. It also leaves cs usable for the tests that follow.
    cs->shut_down = 0;
    event_strike(cs, a, b, 5000, 1, 0, 0);
    EXPECT_EQ(fake::sunk().size(), 1u);
}

TEST_F(Producers, NothingForSkillZeroOrAnUnknownAmount)
{
    // Four ways to have nothing to report: skill id 0, a damage amount of -1, a removal from the
    // none agent, and an end without a start. Each has to drop out before anything is queued.
    event_strike(cs, a, b, 0, 100, 0, 0);
    event_buff_damage(cs, a, b, 740, 0, -1);
    event_buff_remove(cs, cs->none_agent, b, 740, 1, 2, buff);
    event_activation_end(cs, a, 3, 1); // nothing pending
    EXPECT_TRUE(fake::sunk().empty());
}

TEST_F(Producers, CrowdControlWindowNeverWraps)
{
    // The window is the amount less 40, so 1000 gives 960. For 30 an unsigned subtraction would
    // wrap to 4294967286, so amounts below 40 must end the window where it starts; the negative
    // amount checks the same rule.
    event_strike(cs, nullptr, b, 5000, 1000, 0, 12);
    EXPECT_EQ(b->crowd_control_end - b->crowd_control_start, 960u);
    event_strike(cs, nullptr, b, 5000, 30, 0, 12);
    EXPECT_EQ(b->crowd_control_end, b->crowd_control_start) << "an amount below 40 gives an empty window";
    event_strike(cs, nullptr, b, 5000, -5, 0, 12);
    EXPECT_EQ(b->crowd_control_end, b->crowd_control_start);
}

TEST_F(Producers, CrowdControlPseudoHitFollowsTheApplication)
{
    SkillRecord* cc = skill_record_get(cs, 30070);
    ASSERT_EQ(cc->crowd_control, 1);
    fake::clear_sunk();
    event_buff_apply(cs, a, b, 30070, 9, 2000, 1, 0, nullptr);
    ASSERT_EQ(fake::sunk().size(), 2u);
    const QueuedEvent* apply = fake::sunk()[0];
    const QueuedEvent* hit = fake::sunk()[1];
    EXPECT_EQ(apply->ev.skill_id, 30070u);
    EXPECT_EQ(apply->ev.buff, 1);
    // The pseudo hit repeats the agents and the 2000 under SKILL_CROWD_CONTROL with result 12, the
    // result that also opens the window for a plain strike. Here the window is 2000 - 40 = 1960.
    EXPECT_EQ(differences(hit, { 0, (u64)a, (u64)b, 2000, 0, 0, SKILL_CROWD_CONTROL, 0, 12, 0, 0, 0, 0, 0, "" }), "");
    EXPECT_LE(apply->ev.time, hit->ev.time);
    EXPECT_EQ(a->last_target_instance, b->instance);
    EXPECT_EQ(b->crowd_control_end - b->crowd_control_start, 1960u);
}

// The details tables sort a skill into the buff rows by its first event, so
// the game's buff mark must be on the very first strike of a skill, before
// processing ever made its record ready.
TEST_F(Producers, StrikesCarryTheGameBuffMarkFromTheFirstHitOn)
{
    alignas(16) u8 buff_def[0x60] = {};
    put<u16>(buff_def, 0x58, 1);
    const u32 skill = 5123;
    // The test has a point only while this record has no definition: then the mark has to come
    // from the content itself. A test that made skill 5123 ready earlier would spoil it.
    ASSERT_EQ(skill_record_get(cs, skill)->definition, nullptr);
    fake::content()[{ CONTENT_SKILL, skill }] = buff_def;
    fake::content()[{ CONTENT_SKILL, SKILL_CROWD_CONTROL }] = buff_def;
    event_strike(cs, a, b, skill, 100, 0, 0);
    event_buff_apply(cs, a, b, 30070, 9, 2000, 1, 0, nullptr);
    // buff_def is a local, so the content lets go of it before an ASSERT can leave the test.
    fake::content().clear();
    ASSERT_EQ(fake::sunk().size(), 3u);
    EXPECT_EQ(fake::sunk()[0]->skill_is_buff, 1) << "strike";
    EXPECT_EQ(fake::sunk()[2]->skill_is_buff, 1) << "crowd-control pseudo hit";
}

TEST_F(Producers, LocatedEventPacksPositionAndDirection)
{
    const f32 position[3] = { 1.5f, -2.0f, 300.0f };
    const f32 direction[3] = { 0.5f, -40.0f, 1.0f };
    const QueuedEvent* qe =
        one([&] { event_located(cs, a, nullptr, 12, 0x11223344, 0x55667788, position, direction, nullptr, 9); });
    ASSERT_NE(qe, nullptr);
    // A located event uses the event's bytes for other data, so they are read by offset: the
    // position as three floats from 24, the direction as three i16 in thousandths from 58. Thus
    // 0.5 becomes 500, while -40 would be -40000, beyond an i16, and is held at -32767.
    const u8* raw = (const u8*)&qe->ev;
    EXPECT_EQ(qe->ev.state_change, SC_LOCATED_EVENT);
    EXPECT_EQ(qe->ev.src_agent, (u64)a);
    EXPECT_EQ(qe->ev.dst_agent, (u64)cs->none_agent);
    EXPECT_EQ(qe->ev.skill_id, 12u);
    EXPECT_EQ(memcmp(raw + 24, position, 12), 0);
    EXPECT_EQ(fake::get<u32>(raw, 48), 0x11223344u);
    EXPECT_EQ(fake::get<u32>(raw, 52), 0x55667788u);
    EXPECT_EQ(raw[57], 9);
    EXPECT_EQ(fake::get<i16>(raw, 58), 500);
    EXPECT_EQ(fake::get<i16>(raw, 60), -32767) << "clamped";
    EXPECT_EQ(fake::get<i16>(raw, 62), 1000);
    EXPECT_EQ(flags_of(qe), "P NX NC NS KL");

    // A readable single value wins over the direction; unreadable memory reads as nothing.
    const f32 single = 2.0f;
    // The single value 2.0 lands as 2000 in the third direction slot and leaves the first at 0,
    // although a direction starting with 0.5 was passed as well.
    qe = one([&] { event_located(cs, nullptr, nullptr, 0, 0, 7, fake::unmapped_page(), direction, &single, 0); });
    ASSERT_NE(qe, nullptr);
    raw = (const u8*)&qe->ev;
    EXPECT_EQ(fake::get<u32>(raw, 24), 0u);
    EXPECT_EQ(fake::get<i16>(raw, 58), 0);
    EXPECT_EQ(fake::get<i16>(raw, 62), 2000);
}

TEST_F(Producers, ActivationsStartAndEnd)
{
    SkillRecord* slow = skill_record_get(cs, 6100);
    // With the timings marked as read, the producer works with the times written here. Seconds
    // come out as milliseconds: 0.75 as the value 750 and 0.5 as 500 in buff_dmg. The target's x
    // and y share dst, and its z goes to overstack.
    slow->timings_read = 1;
    slow->cast_time = 1.0f;
    slow->expected_time = 0.75f;
    slow->return_time = 0.5f;
    const f32 target[3] = { 10, 20, 30 };
    const QueuedEvent* qe = one([&] { event_activation_start(cs, a, 6100, 1, target); });
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(differences(qe, { 0, (u64)a, (u64)f32_bits(10) | ((u64)f32_bits(20) << 32), 750, 500, f32_bits(30), 6100,
                                0, 1, 1, 0, 0, 0, 0, "DV" }),
              "");
    EXPECT_EQ(a->activation_pending, 1);
    EXPECT_EQ(slow->first_user_kind, AGENT_KIND_CHARACTER);

    // The way an activation ends depends on its progress and the last argument: halfway gives 4,
    // 0.97 gives 3, and a last argument of 0 gives 5. Each end clears activation_pending, so every
    // further end below needs a start before it.
    a->activation_progress = 0.5f; // interrupted halfway
    qe = one([&] { event_activation_end(cs, a, 7, 1); });
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(qe->ev.activation, 4);
    EXPECT_EQ(qe->ev.buff_dmg, 500);
    EXPECT_EQ(qe->ev.skill_id, 6100u);
    EXPECT_EQ(qe->ev.result, 7);
    EXPECT_EQ(a->activation_pending, 0);

    event_activation_start(cs, a, 6100, 2, nullptr);
    a->activation_progress = 0.97f;
    qe = one([&] { event_activation_end(cs, a, 3, 1); });
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(qe->ev.activation, 3) << "finished";
    event_activation_start(cs, a, 6100, 2, nullptr);
    qe = one([&] { event_activation_end(cs, a, 3, 0); });
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(qe->ev.activation, 5);

    // An instant skill of kind 1 ends at once.
    SkillRecord* instant = skill_record_get(cs, 6101);
    // Marked as read but given no times, the skill is over as soon as it starts: one call queues
    // both the start and the end and leaves nothing pending.
    instant->timings_read = 1;
    fake::clear_sunk();
    event_activation_start(cs, a, 6101, 1, nullptr);
    ASSERT_EQ(fake::sunk().size(), 2u);
    EXPECT_EQ(fake::sunk()[0]->ev.activation, 1);
    EXPECT_EQ(fake::sunk()[1]->ev.activation, 5);
    EXPECT_EQ(fake::sunk()[1]->ev.result, 1);
    EXPECT_EQ(a->pseudo_skill, 23280u);
    EXPECT_EQ(a->activation_pending, 0);
}

TEST_F(Producers, BuffDamageOnMarkedDestinations)
{
    // The marks replace the result: [3] gives 1 and takes the amount away, [4] gives 3. Each is
    // cleared before the next check so that it acts alone.
    b->buff_marks[3] = 1;
    const QueuedEvent* qe = one([&] { event_buff_damage(cs, a, b, 740, 3, 80); });
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(qe->ev.result, 1);
    EXPECT_EQ(qe->ev.buff_dmg, 0);
    b->buff_marks[3] = 0;
    b->buff_marks[4] = 1;
    qe = one([&] { event_buff_damage(cs, a, b, 740, 3, 80); });
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(qe->ev.result, 3);
    b->buff_marks[4] = 0;
    cs->hooks.life_state = [](AgentRecord*) -> u32 { return 2; };
    // overstack has to show the full 80 although this hook reports only 10, so the amount is not
    // cut to what the barrier holds.
    cs->hooks.barrier = [](AgentRecord*, int) -> f32 { return 10.0f; };
    qe = one([&] { event_buff_damage(cs, a, b, 740, 3, 80); });
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(qe->ev.stack_id, 1u) << "downed";
    EXPECT_EQ(qe->ev.overstack, 80u) << "into barrier";
    EXPECT_EQ(qe->ev.shield_active, 1);
}

TEST_F(Producers, UnreadContentConstantsMarkNoBuff)
{
    // The game's content gave no constants (the simulation check failed):
    // a buff of an unread category and type is neither of the marked kinds.
    ASSERT_EQ(cs->constants.simulation_complete, 0u);
    // The buff's category and type are unread, and so are the constants they are compared with.
    // Two unread values must not count as a match, or any such buff would be marked and its damage
    // could be treated as something else.
    event_buff_apply(cs, a, b, 6400, 81, 3000, 1, 0, nullptr);
    for (int i = 4; i < 11; i++)
        EXPECT_EQ(b->buff_marks[i], 0) << "mark " << i;
    const QueuedEvent* qe = one([&] { event_buff_damage(cs, a, b, 6400, 4, 50); });
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(qe->ev.result, 0);
    EXPECT_EQ(qe->ev.buff_dmg, 50) << "buff damage keeps its amount";
    EXPECT_EQ(qe->category, 0);
    EXPECT_EQ(cs->constants.type_740, 0xFFFFu);
    EXPECT_EQ(cs->constants.type_762, 0xFFFFu);

    // Once read, the categories and types mark their buffs.
    ContentConstants kept = cs->constants;
    cs->constants.categories[2] = 31;  // skill 27737's
    cs->constants.categories[7] = 12;  // skill 72113's: a fight marker
    cs->constants.type_740 = 4;
    SkillRecord* rec = skill_record_get(cs, 6401);
    // Marked as initialised so that the category and type written here are used as they stand.
    // Skill 6401 matches categories[2] and type_740 but not categories[7]; marks 4 and 9 have to
    // follow, and 6 must stay clear.
    rec->initialised = 1;
    rec->category = 31;
    rec->type = 4;
    event_buff_apply(cs, a, b, 6401, 82, 3000, 1, 0, nullptr);
    EXPECT_EQ(b->buff_marks[4], 1);
    EXPECT_EQ(b->buff_marks[6], 0);
    EXPECT_EQ(b->buff_marks[9], 1);
    // cs outlives the test, and the ASSERT at its top needs the constants unread when the test is
    // repeated in one run.
    cs->constants = kept;
    memset(b->buff_marks, 0, sizeof(b->buff_marks));
    agent_set_buff(b, 6400, 0);
    agent_set_buff(b, 6401, 0);
}

TEST_F(Producers, BuffResetAndChangeWriteThePendingCounter)
{
    // These producers also write to the game's buff: a negative duration leaves 0x7FFFFFFF in the
    // counter, and a change from 1000 to 1300 leaves the difference, 300.
    event_buff_reset(cs, a, buff, -5);
    EXPECT_EQ(fake::get<u32>(buff, 0x0C), 0x7FFFFFFFu);
    event_buff_change(cs, a, buff, 1300);
    EXPECT_EQ(fake::get<u32>(buff, 0x0C), 300u);
    EXPECT_EQ(a->attributes_dirty, 1);
}

TEST_F(Producers, LocalCombatTextGoesToTheLocalRoutineUnstamped)
{
    alignas(16) u8 def[0x80] = {};
    put<u32>(def, 0x10, CONTENT_SKILL);
    put<u32>(def, 0x28, 5000);
    LocalCombatText text = {};
    text.skill_def = def;
    text.kind = 8;
    text.type = 0;
    text.src_game_agent = a->game_agent;
    text.dst_game_agent = b->game_agent;
    text.amount = -300.7f;
    text.second_amount = -20.2f;
    // Not run through one(), whose time check would reject the unstamped event. The two amounts
    // combine to -320 with the fractions cut off, and the second one sits in overstack as the u32
    // form of -20.
    event_local_combat_text(cs, &text);
    ASSERT_EQ(fake::sunk().size(), 1u);
    const QueuedEvent* qe = fake::sunk()[0];
    EXPECT_EQ(qe->ev.time, 0u);
    EXPECT_EQ(differences(qe, { 0, (u64)a, (u64)b, -320, 0, (u32)-20, 5000, 0, 0, 0, 0, 1, 0, 0, "" }), "");

    // Kind and type together give the result: kind 1 leads to 1 with type 2 but to 2 with type 8.
    // An unknown kind, here 77, gives 255 and is passed on in activation, so that it can still be
    // told apart.
    struct { u8 k; u16 t; u8 result, activation; } map[] = {
        { 3, 2, 8, 0 }, { 4, 0, 9, 0 }, { 1, 2, 1, 0 }, { 1, 8, 2, 0 }, { 6, 0, 4, 0 }, { 0, 0, 3, 0 }, { 77, 0, 255, 77 },
    };
    for (auto m : map) {
        fake::clear_sunk();
        text.kind = m.k, text.type = m.t;
        event_local_combat_text(cs, &text);
        ASSERT_EQ(fake::sunk().size(), 1u);
        EXPECT_EQ(fake::sunk()[0]->ev.result, m.result) << (int)m.k;
        EXPECT_EQ(fake::sunk()[0]->ev.activation, m.activation) << (int)m.k;
    }
    // A buff text without the record's buff flag, and a non-skill record: dropped.
    fake::clear_sunk();
    put<u16>(def, 0x58, 1);
    event_local_combat_text(cs, &text);
    // The mark at 0x58 is taken away again, so the record type 44 is the one remaining reason for
    // this event to be dropped.
    put<u32>(def, 0x10, 44);
    put<u16>(def, 0x58, 0);
    event_local_combat_text(cs, &text);
    EXPECT_TRUE(fake::sunk().empty());
}

} // namespace

namespace {

u32 restarts;
void count_restart()
{
    restarts++;
}

// Three other stacks meet the limit of max_stacks = 3, so the application has to report the
// smallest one's 250 in overstack.
u32 three_other_stacks(AgentRecord*, u32, u32, u32* smallest)
{
    *smallest = 250;
    return 3;
}

// The three answers end up in three fields of the removal event: the sum 3000 in value, the
// longest 2000 in buff_dmg and the count 2 in result.
u32 two_stacks_summed(AgentRecord*, u32, i64* sum, i32* longest)
{
    *sum = 3000;
    *longest = 2000;
    return 2;
}

f32 estimate_proc(AgentRecord*, AgentRecord*, AgentRecord*, u32)
{
    return 444;
}

TEST_F(Producers, ApplicationOfATickingStackedBuff)
{
    SkillRecord* rec = skill_record_get(cs, 6200);
    rec->initialised = 1;
    rec->max_stacks = 3;
    rec->ticking = 1;
    cs->hooks.count_stacks = three_other_stacks;
    cs->game_tick = 1000;
    // Sampling is off beforehand, so the application has to switch it on and set the next sample
    // to 1000 + 25 = 1025. Of the 5000, the pending tick takes 25 * 40 = 1000 and 4000 remain on
    // the counter.
    b->sampling = 0;
    event_buff_apply(cs, a, b, 6200, 77, 5000, 1, 0, buff);
    ASSERT_EQ(fake::sunk().size(), 1u);
    EXPECT_EQ(fake::sunk()[0]->ev.overstack, 250u) << "the stack limit was reached";
    EXPECT_EQ(b->buff_marks[0], 1);
    EXPECT_EQ(agent_has_buff(b, 6200), 1);
    EXPECT_EQ(b->sampling, 1);
    EXPECT_EQ(b->next_sample_tick, 1025u);
    // A pending tick up to the next sample (25 game ticks of 40 ms), the rest
    // on the game's pending counter.
    BlockPoolWalk walk;
    auto* tick = (QueuedEvent*)block_pool_first(b->pending_ticks, &walk);
    ASSERT_NE(tick, nullptr);
    EXPECT_EQ(tick->ev.value, 1000);
    EXPECT_EQ(tick->ev.skill_id, 6200u);
    EXPECT_EQ(tick->ev.src_agent, (u64)a);
    EXPECT_EQ(fake::get<u32>(buff, 0x0C), 4000u);
    for (int i = 1; i < 11; i++)
        EXPECT_EQ(b->buff_marks[i], 0) << "mark " << i << ": the skill gives only [0]";
    block_pool_clear(b->pending_ticks);
    b->buff_marks[0] = 0;
    agent_set_buff(b, 6200, 0);
}

TEST_F(Producers, RemovalOfAllStacksClearsPendingTicksAndArmsTheDelayedProc)
{
    SkillRecord* rec = skill_record_get(cs, 6300);
    rec->ticking = 1;
    rec->hit_estimator = estimate_proc;
    cs->hooks.sum_durations = two_stacks_summed;
    alignas(16) static u8 source_agent[0x60];
    // The buff points to its source at 0x28, and the source holds b's instance at 0x0C. The
    // delayed proc further down therefore names b as its source, although a is the one who
    // strikes.
    put<u16>(source_agent, 0x0C, b->instance);
    put<u64>(buff, 0x28, (u64)source_agent);
    // No remover reaches the producer as null or, from the game's removals,
    // as the none agent; a remover clears the pending ticks without keeping.
    struct Case {
        const char* what;
        AgentRecord* remover;
        u64 dst;
        const char* flags;
        i32 kept;
        u32 kept_skill;
        u8 category;
    } cases[] = {
        { "no remover (null)", nullptr, 0, "DV DF", 700, 6300, 1 },
        { "no remover (the none agent)", cs->none_agent, 0, "DV DF", 700, 6300, 1 },
        { "removed by another agent", b, (u64)b, "DF", 0, 0, 0 },
    };
    for (const Case& c : cases) {
        // A tick of 700 is waiting when the removal comes, and its skill id becomes 0 in all
        // cases. With no remover named, 700 moves to buff_dmg and 6300 to overstack, with category
        // 1; a removal by b leaves all of them 0.
        event_buff_tick_record(cs, b, a, 6300, 700, a->pending_ticks);
        agent_set_buff(a, 6300, 1);
        fake::clear_sunk();
        event_buff_remove(cs, a, c.remover, 6300, 0, 1, buff);
        ASSERT_EQ(fake::sunk().size(), 1u) << c.what;
        EXPECT_EQ(differences(fake::sunk()[0], { 0, (u64)a, c.dst, 3000, 2000, 0, 6300, 1, 2, 0, 1, 0, 0, 0, c.flags }), "")
            << c.what;
        EXPECT_EQ(agent_has_buff(a, 6300), 0) << c.what;
        BlockPoolWalk walk;
        auto* tick = (QueuedEvent*)block_pool_first(a->pending_ticks, &walk);
        ASSERT_NE(tick, nullptr) << c.what;
        EXPECT_EQ(tick->ev.skill_id, 0u) << c.what << ": no more estimates for it";
        EXPECT_EQ(tick->ev.buff_dmg, c.kept) << c.what;
        EXPECT_EQ(tick->ev.overstack, c.kept_skill) << c.what;
        EXPECT_EQ(tick->category, c.category) << c.what;
        block_pool_clear(a->pending_ticks);

        // A strike within 40 ms asks the removed buff's estimator first.
        fake::clear_sunk();
        // The removal arms the estimator for a single strike. This one queues the proc, with 444
        // from the estimator, ahead of itself, which is why the proc is expected at index 0; the
        // next strike queues only itself.
        event_strike(cs, a, b, 5000, 10, 0, 0);
        ASSERT_EQ(fake::sunk().size(), 2u) << c.what;
        const QueuedEvent* proc = fake::sunk()[0];
        EXPECT_EQ(differences(proc, { 0, (u64)b, (u64)b, 0, 444, 0, 6300, 1, 0, 0, 0, 0, 5, 0, "" }), "") << c.what;
        EXPECT_EQ(fake::sunk()[1]->ev.skill_id, 5000u);
        fake::clear_sunk();
        event_strike(cs, a, b, 5000, 10, 0, 0);
        EXPECT_EQ(fake::sunk().size(), 1u) << c.what << ": asked once";
    }
}

TEST_F(Producers, DefianceDamageOfASelfStrikeNamesTheRecordedSource)
{
    // In a strike of b on itself with result 10 the event names a instead, found by the recorded
    // instance. When a strikes b directly, the record is erased.
    b->defiance_source_instance = a->instance;
    const QueuedEvent* qe = one([&] { event_strike(cs, b, b, 5000, 50, 0, 10); });
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(qe->ev.src_agent, (u64)a);
    qe = one([&] { event_strike(cs, a, b, 5000, 50, 0, 10); });
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(b->defiance_source_instance, 0) << "cleared by a strike from another";
}

TEST_F(Producers, AStrikeAfterAnInactivityStopRestartsTheFightFirst)
{
    restarts = 0;
    // count_restart only counts and leaves restart_pending set, so the second strike still finds
    // it. A squad member as destination is enough to trigger the restart; a strike with none on
    // either side must not do so.
    cs->hooks.fight_start = count_restart;
    cs->restart_pending = 1;
    event_strike(cs, a, b, 5000, 1, 0, 0);
    EXPECT_EQ(restarts, 0u) << "no squad member involved";
    b->squad_member = 1;
    event_strike(cs, a, b, 5000, 1, 0, 0);
    EXPECT_EQ(restarts, 1u);
    cs->restart_pending = 0;
    b->squad_member = 0;
}

} // namespace

namespace {

volatile LONG sink_calls;
// Runs on four threads at once, hence the interlocked count. The sink owns each event it is given,
// so it has to free it.
void counting_sink(QueuedEvent* qe)
{
    InterlockedIncrement(&sink_calls);
    queued_event_free(qe);
}

struct Producer {
    CombatState* cs;
    AgentRecord* a;
    AgentRecord* b;
    volatile LONG* stop;
};

DWORD WINAPI produce_until_stopped(void* param)
{
    auto* p = (Producer*)param;
    while (!*p->stop)
        event_strike(p->cs, p->a, p->b, 5000, 1, 0, 0);
    return 0;
}

TEST_F(Producers, NothingReachesTheSinkOnceShutdownReturns)
{
    sink_calls = 0;
    event_sink = counting_sink;
    volatile LONG stop = 0;
    Producer p = { cs, a, b, &stop };
    HANDLE threads[4];
    for (HANDLE& t : threads)
        t = CreateThread(nullptr, 0, produce_until_stopped, &p, 0, nullptr);
    // The shutdown is meant to hit producers at full work, so the test first waits for 1000 calls,
    // for at most 20 seconds.
    u64 deadline = tick_now() + 20000;
    while (sink_calls < 1000 && tick_now() < deadline)
        Sleep(1);
    ASSERT_GE(sink_calls, 1000);
    // Turning new producers away is not enough: one may have passed the check already and be on
    // its way into the sink. The call has to outlast those, as the count read right after it is
    // taken as final.
    event_producers_shutdown(cs);
    LONG at_shutdown = sink_calls;
    // The producers keep running for a while: none of them gets through.
    for (int i = 0; i < 50; i++) {
        Sleep(2);
        ASSERT_EQ(sink_calls, at_shutdown);
    }
    // All threads are joined before the last comparison, so no late call can follow it, and
    // shut_down is cleared only when none of them is left to produce.
    stop = 1;
    WaitForMultipleObjects(4, threads, TRUE, INFINITE);
    for (HANDLE t : threads)
        CloseHandle(t);
    EXPECT_EQ(sink_calls, at_shutdown);
    cs->shut_down = 0;
}

u32 fight_stops;
TEST_F(Producers, RemovingTheLocalPlayerStopsTheFightFirst)
{
    fight_stops = 0;
    // Without captures, the lambda reaches the state through combat_state_get(). It looks up the
    // table by self's instance, so self must still be the leaving player here; it becomes
    // none_agent only after the stop.
    cs->hooks.fight_stop = [] {
        CombatState* c = combat_state_get();
        // Still in the live table while the fight stops.
        EXPECT_EQ(c->live_table[c->self->instance], 1);
        fight_stops++;
    };
    cs->self = a;
    cs->fight_start = 1;
    agent_remove(a);
    EXPECT_EQ(fight_stops, 1u);
    EXPECT_EQ(cs->self, cs->none_agent);
    cs->fight_start = 0;
}

} // namespace

namespace {

// The 16 bytes run from 0xA0 to 0xAF, so a shifted or shortened copy shows at either end. The
// sweep has to place them in bytes 16 to 31 of the event.
void* guild_of_player(void*)
{
    alignas(16) static u8 guild[0x200];
    for (int i = 0; i < 16; i++)
        guild[0x1B4 + i] = (u8)(0xA0 + i);
    return guild;
}

TEST_F(Producers, FightStartSweepReportsSquadGuildsOwnersAndTheFallen)
{
    // a: a squad player whose guild the game knows; b: an attack target.
    static void* table[4] = {};
    alignas(16) static u8 player[0x100];
    // One function table serves both the character and the player. The two slots are byte offsets,
    // and with pointers of 8 bytes, 8 and 16 are entries 1 and 2: the first leads from a character
    // to its player, the second from a player to its guild.
    table[1] = (void*)+[](void*) -> void* { return player; };
    table[2] = (void*)guild_of_player;
    fake::set_slot_value(PR_CHARACTER_GET_PLAYER_VT, 8);
    fake::set_slot_value(PR_PLAYER_GET_GUILD_VT, 16);
    put<u64>(player, 0, (u64)table);
    put<u64>(fake::agents_by_instance()[101]->character, 0, (u64)table);
    a->kind = AGENT_KIND_PLAYER;
    a->squad_member = 1;
    a->health_fraction = 0.5f;
    b->kind = AGENT_KIND_ATTACK_TARGET;
    b->master = a;
    AgentRecord* fallen = make(103);
    fallen->kind = AGENT_KIND_CHARACTER;
    cs->hooks.life_state = [](AgentRecord* x) -> u32 { return x->instance == 103 ? 1 : 0; };
    fake::clear_sunk();
    event_fight_start_sweep(cs);

    EXPECT_EQ(a->health_fraction, -1.0f) << "polled values are unknown again";
    const QueuedEvent* guild = nullptr;
    const QueuedEvent* owner = nullptr;
    const QueuedEvent* dead = nullptr;
    // Events are picked by their state change, so the test does not depend on the order of the
    // sweep. The final count of 3 shows that nothing else was queued for these agents.
    for (const QueuedEvent* qe : fake::sunk()) {
        if (qe->ev.state_change == SC_GUILD)
            guild = qe;
        if (qe->ev.state_change == SC_TARGET_OWNER)
            owner = qe;
        if (qe->ev.state_change == SC_CHANGE_DEAD)
            dead = qe;
    }
    ASSERT_NE(guild, nullptr);
    EXPECT_EQ(guild->ev.src_agent, (u64)a);
    EXPECT_EQ(((const u8*)&guild->ev)[16], 0xA0);
    EXPECT_EQ(((const u8*)&guild->ev)[31], 0xAF);
    EXPECT_EQ(flags_of(guild), "P NX NC NS DV");
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(owner->ev.src_agent, (u64)b);
    EXPECT_EQ(owner->ev.dst_agent, (u64)a);
    ASSERT_NE(dead, nullptr);
    EXPECT_EQ(dead->ev.src_agent, (u64)fallen);
    EXPECT_EQ(flags_of(dead), "P DV KL");
    EXPECT_EQ(fake::sunk().size(), 3u);
    // TearDown removes only a and b, so the third agent has to go here.
    agent_remove(fallen);
}

} // namespace
