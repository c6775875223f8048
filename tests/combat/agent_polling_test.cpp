/*
 * Tests how agent values are read from game memory, polled into events and statistics, and used to
 * start and end fights. A test lays an AgentRecord over a fake Body, writes raw values at the
 * offsets the readers use, calls a query, poll or combat function, and checks its result, the
 * record's fields or the events caught in fake::sunk(). Poll intervals are made by moving
 * fightfx::clock_ms, not by waiting. The tests share cs, so those that set cs->self put none_agent
 * back before they remove that agent, and a fight is stopped before its agents go.
 */
#include <cfloat>
#include <cmath>
#include <functional>
#include <string>
#include "tests/combat/polling_fixture.h"

namespace {

using namespace pollfx;
using fake::put;

class AgentPolling : public PollingFixture {};

// Queries return floats, integers and flags; widening them all to f64 lets one table hold them.
// The test narrows both sides to f32 again before it compares them.
struct QueryRow {
    const char* what;
    std::function<f64(AgentRecord*)> query;
    f64 live;
    f64 fallback;
};

// Runs the same rows twice over unchanged memory, first with the agent present and then with its
// going-away mark set, so the mark alone can account for the second set of results.
TEST_F(AgentPolling, EveryQueryReadsTheGameAndAGoingAwayAgentGivesItsDefault)
{
    static Body body, other_body;
    AgentRecord* a = character(101, AGENT_KIND_CHARACTER, &body);
    AgentRecord* b = character(102, AGENT_KIND_CHARACTER, &other_body);
    u8* ch = body.character();
    body.set_health(500, 2000, 100);
    put<u8>(ch, STATE + 0, 0x20);       // in combat
    put<u8>(ch, STATE + 2, 5);          // class
    put<u8>(ch, STATE + 4, 0);          // targetable
    put<u16>(ch, STATE + 16, 2);        // downed
    put<u16>(ch, STATE + 296, 9);       // team
    put<u32>(ch, LINK, 1);              // attitude
    put<u16>(ch, LINK - 32, 4242);      // species
    put<u16>(ch, LINK + 24, 1);         // weapon set
    put<u16>(body.core, 172, 1), put<u16>(body.core, 512, 80);
    put<u16>(body.core, 224, 1), put<u16>(body.core, 564, 42);
    put<u16>(body.defiance, 64, 0), put<f32>(body.defiance, 68, 0.25f);
    body.set_position(0, 0, 0);
    body.set_velocity(1, 0, 0);
    other_body.set_position(300, 400, 0);
    // In every row the default differs from the live value, so a query that ignored the going-away
    // mark would fail its second check. The health fraction is 500 / 2000 = 0.25, and the distance
    // from (0, 0) to (300, 400) is 500.
    const QueryRow rows[] = {
        { "health fraction", [](AgentRecord* x) { return agent_health_fraction(x); }, 0.25, 0 },
        { "maximum health", [](AgentRecord* x) { return agent_max_health(x, 0); }, 2000, 0 },
        { "barrier", [](AgentRecord* x) { return agent_barrier(x, 0); }, 100, 0 },
        { "life state", [](AgentRecord* x) { return agent_life_state(x); }, 2, 3 },
        { "in combat", [](AgentRecord* x) { return agent_game_in_combat(x); }, 1, 0 },
        { "class", [](AgentRecord* x) { return agent_character_class(x); }, 5, 32 },
        { "attitude", [](AgentRecord* x) { return agent_attitude(x); }, 1, 4 },
        { "team", [](AgentRecord* x) { return agent_team_id(x); }, 9, 0 },
        { "level", [](AgentRecord* x) { return agent_level(x); }, 80, 0 },
        { "effective level", [](AgentRecord* x) { return agent_effective_level(x); }, 42, 0 },
        { "defiance state", [](AgentRecord* x) { return agent_defiance_state(x); }, 0, 3 },
        { "species", [](AgentRecord* x) { return agent_read_species_id(x); }, 4242, 0 },
        { "weapon set", [](AgentRecord* x) { return agent_active_weapon_set(x); }, 1, 3 },
        { "moving", [](AgentRecord* x) { return agent_is_moving(x); }, 1, 0 },
        { "targetable", [](AgentRecord* x) { return agent_targetable(x); }, 1, 0 },
        { "distance", [b](AgentRecord* x) { return agent_distance(x, b); }, 500, FLT_MAX },
        { "buff bar", [](AgentRecord* x) { return agent_game_buff_bar(x) != nullptr; }, 1, 0 },
    };
    for (const QueryRow& r : rows)
        EXPECT_FLOAT_EQ((f32)r.query(a), (f32)r.live) << r.what;
    // Only bit 2 is added; 8 is the value that stands there for a present agent and is put back
    // below.
    put<u8>(a->game_agent, 0x48, 8 | 2); // going away
    for (const QueryRow& r : rows)
        EXPECT_FLOAT_EQ((f32)r.query(a), (f32)r.fallback) << r.what << " of a going-away agent";
    put<u8>(a->game_agent, 0x48, 8);
    // Class 8 and players hide their health unless asked by force.
    put<u8>(ch, STATE + 2, CHARACTER_CLASS_HIDDEN);
    EXPECT_EQ(agent_max_health(a, 0), 0.0f);
    EXPECT_EQ(agent_max_health(a, 1), 2000.0f);
    agent_remove(a);
    agent_remove(b);
}

TEST_F(AgentPolling, ADamagedHealthStructureGivesValuesTheEventsCanCarry)
{
    static Body body;
    AgentRecord* a = character(105, AGENT_KIND_CHARACTER, &body);
    const f32 inf = INFINITY, nan = NAN;
    // Each row gives the raw current, maximum and barrier, then the three expected results.
    // Fractions stay within 0 to 1: 5000 of 1000 gives 1, and -5 gives 0. A maximum of zero or
    // infinity gives 0 throughout instead of a division that yields NaN or infinity. The maximum
    // 1e30 is capped at 2147483520, the largest f32 below 2^31, so it still fits a signed 32-bit
    // integer.
    struct { f32 current, maximum, barrier; f32 fraction, max, barrier_fraction; } rows[] = {
        { 500, 1000, 250, 0.5f, 1000, 0.25f },
        { nan, 1000, nan, 0, 1000, 0 },
        { 500, inf, 0, 0, 0, 0 },
        { -5, 1000, -1, 0, 1000, 0 },
        { 1e30f, 1e30f, 1e30f, 1, 2147483520.0f, 1 },
        { 5000, 1000, 9000, 1, 1000, 1 },
        { 500, 0, 100, 0, 0, 0 },
    };
    for (auto& r : rows) {
        body.set_health(r.current, r.maximum, r.barrier);
        // Exact comparison also catches a NaN that slips through, because NaN equals nothing, not
        // even itself.
        EXPECT_EQ(agent_health_fraction(a), r.fraction) << r.current << " of " << r.maximum;
        EXPECT_EQ(agent_max_health(a, 0), r.max) << r.maximum;
        EXPECT_EQ(agent_barrier_fraction(a), r.barrier_fraction) << r.barrier;
    }
    agent_remove(a);
}

TEST_F(AgentPolling, AnAttackTargetTakesItsOwnersLevelAndTwoThatOwnEachOtherHaveNone)
{
    static Body gadget_body, a_body, b_body;
    alignas(16) static u8 owner_of_a[16], owner_of_b[16];
    AgentRecord* gadget = character(181, AGENT_KIND_GADGET, &gadget_body);
    // A gadget is reached through a link 48 bytes into its character memory, and the level at 528
    // is counted from that link, not from the start of the memory.
    put<u64>(gadget->game_agent, 0x10, (u64)(gadget_body.character() + 48));
    put<u32>(gadget_body.character() + 48, 528, 77);
    AgentRecord* a = character(182, AGENT_KIND_ATTACK_TARGET, &a_body);
    AgentRecord* b = character(183, AGENT_KIND_ATTACK_TARGET, &b_body);
    // The owner is found in two steps: the target's memory points to owner_of_a, whose first 8
    // bytes point to the owner's game agent. Changing those 8 bytes is enough to give the target
    // another owner.
    put<u64>(a_body.character(), LINK + 88, (u64)owner_of_a);
    put<u64>(owner_of_a, 0, (u64)gadget->game_agent);
    EXPECT_EQ(agent_level(a), 77u);
    // Damaged memory: each names the other as its owner.
    put<u64>(owner_of_a, 0, (u64)b->game_agent);
    put<u64>(b_body.character(), LINK + 88, (u64)owner_of_b);
    put<u64>(owner_of_b, 0, (u64)a->game_agent);
    // Now a leads to b and b leads back to a. The search has to end by itself with level 0; one
    // that followed owners without a limit would hang or run out of stack here.
    EXPECT_EQ(agent_level(a), 0u);
    EXPECT_EQ(agent_effective_level(b), 0u);
    for (AgentRecord* x : { a, b, gadget })
        agent_remove(x);
}

// The transform is read through the game's own functions, found in its
// table: an unreadable transform, table or reader gives every query its
// default, and each fault is the readers' own (an unguarded read would end
// this test's process).
TEST_F(AgentPolling, AnUnreadableTransformGivesEveryQueryItsDefault)
{
    static Body ab, bb;
    AgentRecord* a = character(113, AGENT_KIND_CHARACTER, &ab);
    AgentRecord* b = character(114, AGENT_KIND_CHARACTER, &bb);
    ab.set_position(10, 0, 0);
    ab.set_velocity(1, 0, 0);
    bb.set_position(0, 0, 0);
    bb.set_facing(-1, 0, 0);
    u8* transform = ab.game->transform;
    // This table can be read, but its entries point into an unmapped page, so the fault comes when
    // a reader is called and not when it is looked up.
    alignas(16) static void* unreadable_readers[16];
    for (void*& entry : unreadable_readers)
        entry = fake::unmapped_page();
    // Each row breaks one link further along the chain: the agent's pointer to its transform, the
    // transform's pointer to its function table, then the functions in that table.
    struct { const char* what; u64 at; u64 value; } damages[] = {
        { "transform", 0x50, (u64)fake::unmapped_page() },
        { "function table", 0, (u64)fake::unmapped_page() },
        { "reader", 0, (u64)unreadable_readers },
    };
    EXPECT_EQ(agent_distance(a, b), 10.0f);
    for (auto& d : damages) {
        // The offset also picks the object to damage: 0x50 lies in the game agent, while 0 is the
        // start of the transform.
        u8* object = d.at == 0x50 ? (u8*)a->game_agent : transform;
        // The good pointer is kept and put back after each row, so that the next row meets only
        // its own damage. The distance of 10 checked after the loop shows that the chain works
        // again.
        u64 kept = 0;
        memcpy(&kept, object + d.at, 8);
        put<u64>(object, d.at, d.value);
        LONG faults = fault_guard_caught_count;
        // Starts at 1 so that the zero checked below must have been written by agent_position: a
        // failed read clears the output as well as returning 0.
        f32 p[3] = { 1, 1, 1 };
        EXPECT_EQ(agent_position(a, p), 0) << d.what;
        EXPECT_EQ(p[0], 0.0f) << d.what;
        EXPECT_EQ(agent_velocity(a, p), 0) << d.what;
        EXPECT_EQ(agent_facing(a, p), 0) << d.what;
        EXPECT_EQ(agent_is_moving(a), 0) << d.what;
        EXPECT_EQ(agent_distance(a, b), FLT_MAX) << d.what;
        EXPECT_EQ(agent_facing_angle(b, a), 0) << d.what;
        // The defaults alone would not show that the damaged memory was touched; the higher count
        // shows that at least one read faulted and was caught.
        EXPECT_GT(fault_guard_caught_count, faults) << d.what << ": the readers' guard took the faults";
        put<u64>(object, d.at, kept);
    }
    EXPECT_EQ(agent_distance(a, b), 10.0f);
    agent_remove(a);
    agent_remove(b);
}

TEST_F(AgentPolling, FacingAngleAndTeamRelation)
{
    static Body ab, bb;
    AgentRecord* a = character(111, AGENT_KIND_PLAYER, &ab);
    AgentRecord* b = character(112, AGENT_KIND_CHARACTER, &bb);
    ab.set_position(0, -100, 0);
    bb.set_position(0, 0, 0);
    bb.set_facing(0, 1, 0); // a stands straight behind b
    // The angle between b's facing and the direction from b to a is 180 degrees here, then 0, then
    // 90. The expected results 135, 0 and 45 are 45 less, with nothing below 0.
    EXPECT_EQ(agent_facing_angle(a, b), 135);
    bb.set_facing(0, -1, 0); // face to face
    EXPECT_EQ(agent_facing_angle(a, b), 0);
    bb.set_facing(1, 0, 0); // a quarter turn
    EXPECT_EQ(agent_facing_angle(a, b), 45);
    // x is a's attitude and y is b's. The pair 0 and 3 gives 0, 0 and 1 gives 1, and 4, which is
    // also the attitude reported for a going-away agent, gives 2.
    struct { u32 x, y; u8 iff; } rows[] = { { 0, 3, 0 }, { 1, 2, 2 }, { 4, 0, 2 }, { 0, 1, 1 }, { 3, 2, 1 } };
    for (auto& r : rows) {
        put<u32>(ab.character(), LINK, r.x);
        put<u32>(bb.character(), LINK, r.y);
        EXPECT_EQ(agent_iff(a, b), r.iff) << r.x << " " << r.y;
    }
    EXPECT_EQ(agent_iff(a, a), 0);
    agent_remove(a);
    agent_remove(b);
}

// The change is made to the fake body in place, so each row starts from what the rows before it
// left. A code of 0 means that no state change may be queued.
struct ChangeRow {
    const char* what;
    std::function<void(Body&)> change;
    u8 code;
};

TEST_F(AgentPolling, TheFightPollQueuesOneStateChangePerChangedValue)
{
    static Body self_body, body;
    AgentRecord* self = character(121, AGENT_KIND_PLAYER, &self_body, 1);
    AgentRecord* a = character(122, AGENT_KIND_CHARACTER, &body);
    cs->self = self;
    body.set_health(1000, 1000, 0);
    combat_fight_start(cs);
    PollPass pass = {};
    fake::clear_sunk();
    // The first poll has no earlier values to compare with, so it sends everything once. That sets
    // the base from which each row below must differ in one value only.
    agent_poll_state(a, &pass);
    // From unknown: health, barrier, maximum, position, velocity, facing,
    // defiance state and fraction, targetable.
    for (u8 code : { SC_HEALTH_UPDATE, SC_BARRIER_UPDATE, SC_MAX_HEALTH_UPDATE, SC_POSITION, SC_VELOCITY, SC_FACING,
                     SC_DEFIANCE_STATE, SC_DEFIANCE_PERCENT, SC_TARGETABLE })
        EXPECT_EQ(count_code(code), 1) << "code " << (int)code;
    // Health and barrier are sent as fractions, so the maximum health row must keep both: 1620 /
    // 1800 equals 900 / 1000, and 90 / 1800 equals 50 / 1000. Scaling only the maximum would queue
    // health and barrier changes too. The fraction 1.5 is refused and the earlier 0.5 stands.
    const ChangeRow rows[] = {
        { "nothing changed", [](Body&) {}, 0 },
        { "health", [](Body& b) { b.set_health(900, 1000, 0); }, SC_HEALTH_UPDATE },
        { "barrier", [](Body& b) { b.set_health(900, 1000, 50); }, SC_BARRIER_UPDATE },
        { "maximum health", [](Body& b) { b.set_health(900, 1800, 50); b.set_health(1620, 1800, 90); }, SC_MAX_HEALTH_UPDATE },
        { "position", [](Body& b) { b.set_position(5, 0, 0); }, SC_POSITION },
        { "velocity", [](Body& b) { b.set_velocity(0, 2, 0); }, SC_VELOCITY },
        { "facing", [](Body& b) { b.set_facing(0, 0, 1); }, SC_FACING },
        { "defiance state", [](Body& b) { put<u16>(b.defiance, 64, 1); }, SC_DEFIANCE_STATE },
        { "defiance fraction", [](Body& b) { put<f32>(b.defiance, 68, 0.5f); }, SC_DEFIANCE_PERCENT },
        { "defiance fraction above 1 is not taken", [](Body& b) { put<f32>(b.defiance, 68, 1.5f); }, 0 },
        { "targetable", [](Body& b) { put<u8>(b.character(), STATE + 4, 2); }, SC_TARGETABLE },
    };
    for (const ChangeRow& r : rows) {
        fake::clear_sunk();
        r.change(body);
        // 100 ms after the last accepted poll is too early and nothing may be queued; 140 ms more
        // makes exactly 240 ms, when the change must come through. The early poll must not restart
        // the interval, or the second one would be too early as well.
        fightfx::clock_ms += 100;
        agent_poll_state(a, &pass);
        EXPECT_EQ(fake::sunk().size(), 0u) << r.what << ": not before 240 ms";
        fightfx::clock_ms += 140;
        agent_poll_state(a, &pass);
        u32 state_changes = 0;
        // Counts events that carry a state change, so an event of another sort queued by the same
        // poll does not spoil the count.
        for (QueuedEvent* qe : fake::sunk())
            state_changes += qe->ev.state_change != 0;
        EXPECT_EQ(state_changes, r.code ? 1u : 0u) << r.what;
        if (r.code) {
            EXPECT_EQ(count_code(r.code), 1) << r.what;
        }
    }
    combat_fight_stop(cs);
    cs->self = cs->none_agent;
    agent_remove(a);
    agent_remove(self);
}

TEST_F(AgentPolling, AnAttackTargetPollsABarrierOfZeroOnce)
{
    static Body body;
    AgentRecord* t = character(131, AGENT_KIND_ATTACK_TARGET, &body);
    combat_fight_start(cs);
    PollPass pass = {};
    fake::clear_sunk();
    agent_poll_state(t, &pass);
    // Zero is news at first because the barrier is still unknown. After 240 ms it is a repeat, so
    // the count stays at 1.
    EXPECT_EQ(count_code(SC_BARRIER_UPDATE), 1);
    EXPECT_EQ(t->barrier_fraction, 0.0f);
    fightfx::clock_ms += 240;
    agent_poll_state(t, &pass);
    EXPECT_EQ(count_code(SC_BARRIER_UPDATE), 1);
    combat_fight_stop(cs);
    agent_remove(t);
}

// A pass that follows dropped ticks stands for every period since the pass
// before: one poll told to count four periods adds what four polls add.
TEST_F(AgentPolling, APollAfterDroppedTicksCountsEveryPeriodSinceTheLast)
{
    static Body self_body, stepwise_body, at_once_body;
    AgentRecord* self = character(151, AGENT_KIND_PLAYER, &self_body, 1);
    AgentRecord* stepwise = character(152, AGENT_KIND_PLAYER, &stepwise_body, 1);
    AgentRecord* at_once = character(153, AGENT_KIND_PLAYER, &at_once_body, 1);
    cs->self = self;
    for (Body* b : { &stepwise_body, &at_once_body }) {
        b->set_position(300, 0, 0);
        b->set_velocity(30, 40, 0);
    }
    // The first round runs out of combat and the second in combat, on the same records. Totals
    // carry over, which is why the idle sums are checked in both rounds: the combat round must
    // leave them at 0.4 s.
    for (int in_combat = 0; in_combat < 2; in_combat++) {
        for (AgentRecord* a : { stepwise, at_once }) {
            a->in_combat = (u8)in_combat;
            // A fresh contact with a player makes the combat round count towards the duration
            // against players as well.
            agent_fight(a)->contact_player = fightfx::clock_ms;
        }
        PollPass one = {};
        one.periods = 1;
        // The clock stands still between these four polls, so the time they add comes from
        // periods, 0.1 s for each, and not from elapsed milliseconds.
        for (int i = 0; i < 4; i++)
            agent_poll_state(stepwise, &one);
        PollPass four = {};
        four.periods = 4;
        agent_poll_state(at_once, &four);
        const StatBlock& s = agent_fight(stepwise)->stats;
        const StatBlock& o = agent_fight(at_once)->stats;
        const struct { const char* what; f32 stepwise, at_once; } sums[] = {
            { "combat seconds", stepwise->combat_seconds, at_once->combat_seconds },
            { "combat movement", stepwise->combat_movement, at_once->combat_movement },
            { "idle seconds", stepwise->idle_seconds, at_once->idle_seconds },
            { "idle movement", stepwise->idle_movement, at_once->idle_movement },
            { "block combat seconds", s.combat_seconds, o.combat_seconds },
            { "block combat distance", s.combat_distance, o.combat_distance },
            { "block idle seconds", s.idle_seconds, o.idle_seconds },
            { "block idle distance", s.idle_distance, o.idle_distance },
            { "duration against players", s.own_fight.v[STAT_DURATION_PLAYERS], o.own_fight.v[STAT_DURATION_PLAYERS] },
            { "tag distance sum", s.own_fight.v[STAT_TAG_DISTANCE_SUM], o.own_fight.v[STAT_TAG_DISTANCE_SUM] },
        };
        for (const auto& sum : sums)
            EXPECT_NEAR(sum.at_once, sum.stepwise, 1e-3f) << sum.what << (in_combat ? " in combat" : " out of combat");
        EXPECT_NEAR(at_once->idle_seconds, 0.4f, 1e-5f);
        // The velocity (30, 40, 0) has length 50, and 50 for 0.4 s gives the distance 20.
        EXPECT_NEAR(at_once->idle_movement, 20.0f, 1e-4f); // speed 50 for 0.4 s
    }
    EXPECT_NEAR(at_once->combat_seconds, 0.4f, 1e-5f);
    EXPECT_NEAR(agent_fight(at_once)->stats.own_fight.v[STAT_DURATION_PLAYERS], 0.4f, 1e-5f);
    cs->self = cs->none_agent;
    for (AgentRecord* a : { at_once, stepwise, self })
        agent_remove(a);
}

TEST_F(AgentPolling, RangeAndNearnessEndAtTheirDistances)
{
    static Body self_body, gadget_body, target_body, far_body;
    AgentRecord* self = character(141, AGENT_KIND_PLAYER, &self_body, 1);
    AgentRecord* gadget = character(142, AGENT_KIND_GADGET, &gadget_body);
    AgentRecord* target = character(143, AGENT_KIND_ATTACK_TARGET, &target_body);
    AgentRecord* other = character(144, AGENT_KIND_CHARACTER, &far_body);
    // A gadget's fields hang from its link, the gadget 48 bytes before it.
    put<u64>(gadget->game_agent, 0x10, (u64)(gadget_body.character() + 48));
    cs->self = self;
    gadget->potential_log_kind = 2;
    // Both limits are exclusive: nearness holds at 1999 and ends at 2000, range holds at 5999 and
    // ends at 6000.
    struct { f32 distance; u8 in_range, nearby; } rows[] = {
        { 100, 1, 1 }, { 1999, 1, 1 }, { 2000, 1, 0 }, { 5999, 1, 0 }, { 6000, 0, 0 }, { 9000, 0, 0 },
    };
    for (auto& r : rows) {
        // Cleared by hand so that each row's nearness comes from its own poll. The gadget's
        // log_kind is not cleared: going from 1999 to 2000, the poll itself has to take it from 2
        // back to 0.
        agent_fight(gadget)->near_self = agent_fight(target)->near_self = 0;
        for (Body* b : { &gadget_body, &target_body, &far_body })
            b->set_position(r.distance, 0, 0);
        PollPass pass = {};
        for (AgentRecord* a : { gadget, target, other })
            agent_poll_state(a, &pass);
        EXPECT_EQ(other->in_range, r.in_range) << r.distance;
        EXPECT_EQ(agent_fight(gadget)->near_self, r.nearby) << r.distance;
        EXPECT_EQ(gadget->log_kind, r.nearby ? 2 : 0) << r.distance;
        EXPECT_EQ(agent_fight(target)->near_self, r.nearby) << r.distance;
    }
    // On a map-log map everything is in range.
    cs->map_log_map = 1;
    PollPass pass = {};
    agent_poll_state(other, &pass);
    EXPECT_EQ(other->in_range, 1);
    cs->map_log_map = 0;
    cs->self = cs->none_agent;
    for (AgentRecord* a : { gadget, target, other, self })
        agent_remove(a);
}

TEST_F(AgentPolling, ABossFoundByTheIdentityPassBecomesTheCombatTarget)
{
    static Body self_body, boss_body;
    alignas(16) static u8 species[0x200] = {};
    put<u16>(species, 0x44, 1); // boss mark
    fake::content()[{ CONTENT_SPECIES, 5150 }] = species;
    AgentRecord* self = character(151, AGENT_KIND_PLAYER, &self_body, 1);
    // Registered with kind 0: agent_update_kind has to read the kind and the species from the
    // body, then find the boss mark in the species record placed in the fake content.
    AgentRecord* boss = character(152, 0, &boss_body);
    put<u16>(boss_body.character(), LINK + 50, AGENT_KIND_CHARACTER);
    put<u16>(boss_body.character(), LINK - 32, 5150);
    boss_body.set_health(1000, 1000, 0);
    agent_update_kind(boss);
    ASSERT_EQ(boss->kind, AGENT_KIND_CHARACTER);
    EXPECT_EQ(boss->log_kind, 1);
    cs->self = self;
    // Queued events carry the real tick: the fight starts before it.
    fightfx::clock_ms = tick_now() - 1000;
    combat_fight_start(cs);
    fake::clear_sunk();
    event_strike(cs, self, boss, fightfx::SKILL_STRIKE, 300, 0, 0);
    // Processing frees each event.
    std::vector<QueuedEvent*> queued;
    // The events are moved out before they are processed. The sink then holds no pointers to freed
    // events, and an event queued during processing does not grow the vector being walked.
    queued.swap(fake::sunk());
    for (QueuedEvent* qe : queued)
        combat_process_event(cs, qe);
    EXPECT_EQ(cs->target_mode, 1u);
    EXPECT_EQ(fs->target_agent_id, boss->id);
    EXPECT_EQ(fs->target_species, 5150u);
    combat_fight_stop(cs);
    cs->self = cs->none_agent;
    // The fake content is shared with other tests, so the species entry is taken out again.
    fake::content().erase({ CONTENT_SPECIES, 5150 });
    agent_remove(boss);
    agent_remove(self);
}

AgentRecord* entering;
// The hook takes no argument, so the agent and the answer pass through these two globals. -1 means
// that the hook was not called, which the test tells apart from 0, called without the lock.
int lock_held_at_start = -1;
void start_spy()
{
    // A critical section keeps its owner's thread id in a field typed as a handle, hence the
    // casts. The lock belongs to this thread only if the ids match.
    lock_held_at_start = (DWORD)(ULONG_PTR)entering->lock.OwningThread == GetCurrentThreadId();
    // The spy stands in place of the usual hook, so it has to start the fight itself for the
    // checks that follow.
    combat_fight_start(combat_state_get());
}

TEST_F(AgentPolling, TheFightStartsOutsideTheLockTheCombatFlagHookHolds)
{
    static Body self_body;
    AgentRecord* self = character(165, AGENT_KIND_PLAYER, &self_body, 1);
    cs->self = self;
    self_body.set_flags(0x08);
    entering = self;
    void (*kept)() = cs->hooks.fight_start;
    cs->hooks.fight_start = start_spy;
    // The test takes the lock first, as the combat flag hook would. agent_enter_combat must let go
    // of it around the start and hold it again on return.
    agent_lock(self);
    agent_enter_combat(self);
    EXPECT_EQ((DWORD)(ULONG_PTR)self->lock.OwningThread, GetCurrentThreadId()) << "taken back after the start";
    // One level of ownership means that the lock was taken back just once, so the single unlock
    // below really frees it.
    EXPECT_EQ(self->lock.RecursionCount, 1);
    agent_unlock(self);
    cs->hooks.fight_start = kept;
    EXPECT_EQ(lock_held_at_start, 0);
    EXPECT_NE(cs->fight_start, 0u);
    combat_fight_stop(cs);
    cs->self = cs->none_agent;
    agent_remove(self);
}

TEST_F(AgentPolling, EnteringCombatStartsTheSquadsFightAndLeavingEndsTheMembersPart)
{
    static Body self_body, foe_body;
    AgentRecord* self = character(161, AGENT_KIND_PLAYER, &self_body, 1);
    AgentRecord* foe = character(162, AGENT_KIND_CHARACTER, &foe_body);
    cs->self = self;
    self_body.set_flags(0x08); // the local player's character
    // The sink is not cleared in this test, so the counts add up: foe's entry makes 1 and self's
    // makes 2, while only self's starts the fight.
    agent_enter_combat(foe);
    EXPECT_EQ(foe->in_combat, 1);
    EXPECT_EQ(count_code(SC_ENTER_COMBAT), 1);
    EXPECT_EQ(cs->fight_start, 0u) << "only a squad member starts a fight";
    agent_enter_combat(self);
    EXPECT_EQ(count_code(SC_ENTER_COMBAT), 2);
    EXPECT_NE(cs->fight_start, 0u);
    EXPECT_EQ(self->fight_start, fightfx::clock_ms);
    // The game has marked it by now: a second call does nothing.
    self_body.set_flags(0x08 | 0x20);
    agent_enter_combat(self);
    EXPECT_EQ(count_code(SC_ENTER_COMBAT), 2);
    fightfx::clock_ms += 500;
    agent_exit_combat(self);
    EXPECT_EQ(self->in_combat, 0);
    EXPECT_EQ(self->left_combat, fightfx::clock_ms);
    EXPECT_EQ(count_code(SC_EXIT_COMBAT), 1);
    // Not marked in combat: leaving does nothing.
    agent_exit_combat(foe);
    // foe's record says in combat, but its body has no such mark, and leaving goes by the body. So
    // the record keeps 1 and no exit event is queued.
    EXPECT_EQ(foe->in_combat, 1);
    EXPECT_EQ(count_code(SC_EXIT_COMBAT), 1);
    combat_fight_stop(cs);
    cs->self = cs->none_agent;
    agent_remove(foe);
    agent_remove(self);
}

TEST_F(AgentPolling, TheCastPassesItsTimeAndThePseudoStepRunsOnce)
{
    static Body body;
    AgentRecord* a = character(171, AGENT_KIND_CHARACTER, &body);
    SkillRecord* skill = skill_record_get(cs, 300);
    skill->cast_time = 0.05f;
    a->activation_skill = skill;
    a->activation_progress = 0;
    a->pseudo_step_done = 0;
    // A call adds 0.01 s times the speed. Three calls at 1.5 give 0.045, still short of the cast
    // time 0.05; the fourth gives 0.06 and passes it, so the pseudo step runs then.
    a->attributes[2][17] = 50; // at most 1.5 times as fast
    for (int i = 0; i < 3; i++)
        agent_activation_progress(a);
    EXPECT_NEAR(a->activation_progress, 0.03f * 1.5f, 1e-4);
    EXPECT_EQ(a->pseudo_step_done, 0);
    agent_activation_progress(a);
    EXPECT_EQ(a->pseudo_step_done, 1);
    EXPECT_EQ(a->pseudo_skill, 23280u);
    skill->timing_flags = 1; // cast time unaffected by speed
    // Progress goes on past the cast time without starting again, so the step is measured as a
    // difference. The speed of 1.5 is still set, yet the flag brings the step back to 0.01.
    f32 before = a->activation_progress;
    agent_activation_progress(a);
    EXPECT_NEAR(a->activation_progress - before, 0.01f, 1e-5);
    // The skill record comes from cs and not from the agent, so its timing is put back by hand
    // before the agent is removed.
    skill->cast_time = 0, skill->timing_flags = 0;
    agent_remove(a);
}

} // namespace
