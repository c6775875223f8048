/*
 * Runs the periodic combat passes against faked game memory and looks at the events and figures
 * they leave. Most tests call a pass by hand, move fightfx::clock_ms forward where time matters,
 * and pick events from the fake sink by their code. The sink is mostly not emptied between steps,
 * so the counts are running totals. Fight state, pass state, game clock and cs->self are shared,
 * which is why tests zero what they depend on and detach their agents at the end. The last test
 * lets the real tick threads do the calling and therefore brings a sink of its own with a lock.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>
#include "combat/game_clock.h"
#include "foundation/runtime_threads.h"
#include "foundation/tick_threads.h"
#include "tests/combat/polling_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using namespace pollfx;
using fake::put;

// Stands for the game's squad object, which the passes get through get_squad. The highest marker
// used, 7, ends at 0x148 + 16 * 7 + 12 = 0x1C4, inside the 0x200 bytes.
alignas(16) u8 squad[0x200];
void* get_squad()
{
    return squad;
}

void set_marker(u32 index, f32 x, f32 y, f32 z)
{
    f32 p[3] = { x, y, z };
    // Markers lie 16 bytes apart, but a position takes only 12; the last four bytes of each are
    // left as they are.
    memcpy(squad + 0x148 + 16 * index, p, 12);
}

class PeriodicPasses : public PollingFixture {
protected:
    void SetUp() override
    {
        PollingFixture::SetUp();
        fake::set_slot(PR_GAME_GET_SQUAD, (void*)get_squad);
        // Drops clock samples from earlier tests; the tick rate test counts on having none at its
        // start.
        main_state_get()->game_clock = {};
    }
    // Gives out the sink's own pointers and leaves the events in it, so a second call finds the
    // old ones again.
    std::vector<QueuedEvent*> with_code(u8 code)
    {
        std::vector<QueuedEvent*> out;
        for (QueuedEvent* qe : fake::sunk())
            if (qe->ev.state_change == code)
                out.push_back(qe);
        return out;
    }
};

TEST_F(PeriodicPasses, EachMovedSquadMarkerQueuesItsPositionOnce)
{
    // The squad memory and the last known positions are both zeroed, so the first check sees no
    // difference. Without this, markers left by an earlier test would count as moved.
    memset(squad, 0, sizeof(squad));
    memset(fs->squad_markers, 0, sizeof(fs->squad_markers));
    combat_check_squad_markers(cs);
    EXPECT_TRUE(with_code(SC_SQUAD_MARKER).empty()) << "markers that did not move";
    set_marker(2, 10, 20, 30);
    combat_check_squad_markers(cs);
    auto moved = with_code(SC_SQUAD_MARKER);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0]->ev.skill_id, 2u);
    f32 p[3];
    // The three floats sit together from byte 8 of the event, across fields of other types, so
    // they are copied out as bytes.
    memcpy(p, (u8*)&moved[0]->ev + 8, 12);
    EXPECT_EQ(p[0], 10.0f);
    EXPECT_EQ(p[1], 20.0f);
    EXPECT_EQ(p[2], 30.0f);
    EXPECT_TRUE(moved[0]->src_is_value && moved[0]->dst_is_value && moved[0]->not_for_extensions);
    // The first report stored the new position, so checking again without a move leaves the total
    // at 1. The two markers moved next bring it to 3.
    combat_check_squad_markers(cs);
    EXPECT_EQ(with_code(SC_SQUAD_MARKER).size(), 1u);
    set_marker(0, 1, 1, 1);
    set_marker(7, 2, 2, 2);
    combat_check_squad_markers(cs);
    EXPECT_EQ(with_code(SC_SQUAD_MARKER).size(), 3u);
    // No squad: nothing read.
    fake::set_slot(PR_GAME_GET_SQUAD, nullptr);
    // Moved on purpose while there is no squad: the total must stay at 3 although a position
    // differs.
    set_marker(1, 5, 5, 5);
    combat_check_squad_markers(cs);
    EXPECT_EQ(with_code(SC_SQUAD_MARKER).size(), 3u);
}

TEST_F(PeriodicPasses, ALowTickRateIsReportedEvery500Ms)
{
    // With no earlier report on record, the 500 ms limit cannot hold back the first one.
    combat_pass_state_get()->last_low_rate_event = 0;
    // The advances add up: the third row comes 100 + 400 = 500 ms after the first report, so the
    // limit itself is already enough for a new one.
    struct { u64 advance; int events; u32 below; } rows[] = {
        { 0, 1, 25 },   // no clock samples: rate 0
        { 100, 1, 25 }, // within 500 ms: still the first
        { 400, 2, 25 },
    };
    for (auto& r : rows) {
        fightfx::clock_ms += r.advance;
        combat_check_tick_rate(cs);
        auto events = with_code(SC_TICK_RATE_LOW);
        ASSERT_EQ((int)events.size(), r.events) << r.advance;
        EXPECT_EQ(events.back()->ev.src_agent, r.below);
    }
    // 12.5 ticks a second gives 12; a healthy rate nothing.
    game_clock_update_at(100, 1000);
    game_clock_update_at(105, 1400);
    fightfx::clock_ms += 500;
    combat_check_tick_rate(cs);
    EXPECT_EQ(with_code(SC_TICK_RATE_LOW).back()->ev.src_agent, 12u);
    // 20 ticks in the next 400 ms. The 500 ms limit is passed again, so the total staying at 3 is
    // due to the rate and not to the limit.
    game_clock_update_at(125, 1800);
    fightfx::clock_ms += 500;
    combat_check_tick_rate(cs);
    EXPECT_EQ(with_code(SC_TICK_RATE_LOW).size(), 3u);
}

// 10 comes first and takes in the later skills with its name and kind of user. 12 differs in kind,
// 14 in name, and 13 has to wait until its name is resolved.
TEST_F(PeriodicPasses, SkillsOfTheSameNameAndUserKindMergeIntoTheFirst)
{
    char strike[] = "Strike", other[] = "Other";
    struct { u32 id; char* name; u16 state; u16 kind; } skills[] = {
        { 10, strike, NAME_RESOLVED, AGENT_KIND_PLAYER },
        { 11, strike, NAME_RESOLVED, AGENT_KIND_PLAYER },
        { 12, strike, NAME_RESOLVED, AGENT_KIND_CHARACTER },
        { 13, strike, NAME_PENDING, AGENT_KIND_PLAYER },
        { 14, other, NAME_RESOLVED, AGENT_KIND_PLAYER },
    };
    u32 n = 0;
    for (auto& s : skills) {
        SkillRecord* r = &cs->skills[s.id];
        r->name = s.name, r->name_state = s.state, r->first_user_kind = s.kind;
        r->merged_into = s.id;
        cs->skill_merge_ids[n++] = s.id;
    }
    // A zero id ends the list.
    cs->skill_merge_ids[n] = 0;
    combat_merge_skill_names(cs);
    SkillRecord* k = cs->skills;
    EXPECT_TRUE(k[10].canonical);
    EXPECT_EQ(k[11].merged_into, 10u);
    EXPECT_FALSE(k[11].canonical);
    EXPECT_TRUE(k[12].canonical) << "another kind of user";
    EXPECT_FALSE(k[13].merge_handled) << "its name has not come";
    EXPECT_TRUE(k[14].canonical);
    EXPECT_EQ(k[10].merged_count, 1);
    // The second run picks up 13 alone. 11 was merged before and is not counted again, so 10 ends
    // with two merged ids, 13 in the second place.
    k[13].name_state = NAME_RESOLVED;
    combat_merge_skill_names(cs);
    EXPECT_EQ(k[13].merged_into, 10u);
    EXPECT_EQ(k[10].merged_ids[1], 13u);
    EXPECT_EQ(k[10].merged_count, 2);
    // The names point at arrays local to this test, so they are taken out of the shared skill
    // table before the arrays go away. The zero written below empties the merge list.
    for (auto& s : skills)
        k[s.id].name = nullptr;
    cs->skill_merge_ids[0] = 0;
}

// The centre is the mean of the two members, (0 + 100) / 2 = 50, and one period adds 0.1 s to the
// fight clock.
TEST_F(PeriodicPasses, ThePassGathersTheSquadAndRunsTheFightClock)
{
    static Body self_body, member_body;
    AgentRecord* self = character(401, AGENT_KIND_PLAYER, &self_body, 1);
    AgentRecord* member = character(402, AGENT_KIND_PLAYER, &member_body, 1);
    cs->self = self;
    self_body.set_position(0, 0, 0);
    member_body.set_position(100, 0, 0);
    self->in_combat = member->in_combat = 1;
    combat_fight_start(cs);
    combat_pass_100ms(cs, 1);
    EXPECT_EQ(fs->squad_size_last_pass, 2u);
    EXPECT_FLOAT_EQ(combat_pass_state_get()->squad_centre[0], 50.0f);
    EXPECT_FLOAT_EQ(fs->fight_clock, 0.1f);
    EXPECT_FLOAT_EQ(combat_pass_state_get()->shown_fight_seconds, 0.1f);
    EXPECT_GT(self->combat_seconds, 0.0f);
    EXPECT_EQ(self->in_range, 1);
    combat_fight_stop(cs);
    // The world lets go of the agent before it is removed, so cs->self does not keep pointing at a
    // removed record.
    cs->self = cs->none_agent;
    agent_remove(member);
    agent_remove(self);
}

TEST_F(PeriodicPasses, APassAfterDroppedTicksRunsTheFightClockForEachPeriod)
{
    static Body self_body;
    AgentRecord* self = character(406, AGENT_KIND_PLAYER, &self_body, 1);
    cs->self = self;
    self->in_combat = 1;
    combat_fight_start(cs);
    combat_pass_100ms(cs, 1);
    // The second argument is the number of 100 ms periods the pass stands for: 1 + 4 = 5 periods
    // make 0.5 s on all three clocks. The comparison allows a small error because 0.1 has no exact
    // float.
    combat_pass_100ms(cs, 4); // three ticks dropped before it
    EXPECT_NEAR(fs->fight_clock, 0.5f, 1e-5f);
    EXPECT_NEAR(combat_pass_state_get()->shown_fight_seconds, 0.5f, 1e-5f);
    EXPECT_NEAR(self->combat_seconds, 0.5f, 1e-5f);
    combat_fight_stop(cs);
    cs->self = cs->none_agent;
    agent_remove(self);
}

// A NaN is unequal even to itself, so a plain comparison with the last value would see a move at
// every poll, and one such member would spoil the whole squad's mean. The centre's x is 50 whether
// the odd member is counted, (0 + 100 + 50) / 3, or left out, (0 + 100) / 2.
TEST_F(PeriodicPasses, ANonFiniteTransformIsAFailedReadAndPoisonsNoSquadFigure)
{
    static Body self_body, member_body, odd_body;
    AgentRecord* self = character(403, AGENT_KIND_PLAYER, &self_body, 1);
    AgentRecord* member = character(404, AGENT_KIND_PLAYER, &member_body, 1);
    AgentRecord* odd = character(405, AGENT_KIND_PLAYER, &odd_body, 1);
    cs->self = self;
    self_body.set_position(0, 0, 0);
    member_body.set_position(100, 0, 0);
    self->in_combat = member->in_combat = odd->in_combat = 1;
    combat_fight_start(cs);
    const f32 nan = std::numeric_limits<f32>::quiet_NaN(), inf = std::numeric_limits<f32>::infinity();
    // The odd member stands at the centre whenever its position can be read.
    struct Case {
        const char* what;
        f32 position[3], velocity[3];
    } cases[] = {
        { "a NaN in the position", { nan, 0, 0 }, { 0, 0, 0 } },
        { "an infinite height", { 50, 0, inf }, { 0, 0, 0 } },
        { "a NaN in the velocity", { 50, 0, 0 }, { 0, nan, 0 } },
        { "an infinite velocity", { 50, 0, 0 }, { -inf, 0, 0 } },
    };
    for (const Case& c : cases) {
        odd_body.set_position(c.position[0], c.position[1], c.position[2]);
        odd_body.set_velocity(c.velocity[0], c.velocity[1], c.velocity[2]);
        fightfx::clock_ms += 300;
        combat_pass_100ms(cs, 1);
        // The pass before this may still report the change from the previous row. Only the two
        // passes that follow must stay silent about the odd member.
        fake::clear_sunk();
        for (int pass = 0; pass < 2; pass++) {
            fightfx::clock_ms += 300;
            combat_pass_100ms(cs, 1);
            const f32* centre = combat_pass_state_get()->squad_centre;
            EXPECT_FLOAT_EQ(centre[0], 50.0f) << c.what;
            EXPECT_TRUE(std::isfinite(centre[1]) && std::isfinite(centre[2])) << c.what;
        }
        u32 moves = 0;
        for (QueuedEvent* qe : fake::sunk())
            moves += qe->ev.src_agent == (u64)odd && (qe->ev.state_change == SC_POSITION || qe->ev.state_change == SC_VELOCITY);
        EXPECT_EQ(moves, 0u) << c.what << ": an unreadable value does not change at every poll";
        EXPECT_EQ(odd->combat_movement, 0.0f) << c.what;
        EXPECT_EQ(agent_is_moving(odd), 0) << c.what;
        EXPECT_TRUE(std::isfinite(member->combat_movement)) << c.what;
    }
    combat_fight_stop(cs);
    cs->self = cs->none_agent;
    for (AgentRecord* a : { odd, member, self })
        agent_remove(a);
}

TEST_F(PeriodicPasses, TheFightsLogHeaderCarriesTheServersTime)
{
    // The first argument plus 978,307,200 gives the third, 1,678,307,200. The header's value is
    // checked against that sum, with two seconds of room for the time the test itself takes.
    game_server_clock_update_at(700'000'000, tick_now(), 1'678'307'200);
    combat_fight_start(cs);
    const QueuedEvent* start = nullptr;
    BlockPoolWalk walk;
    // Walks the fight's own log rather than the sink, and stops at the first log start event.
    for (auto* e = (QueuedEvent*)block_pool_first(fs->fight_log, &walk); e && !start;
         e = (QueuedEvent*)block_pool_next(fs->fight_log, &walk))
        if (e->ev.state_change == SC_LOG_START)
            start = e;
    ASSERT_NE(start, nullptr);
    EXPECT_GE((u32)start->ev.value, 700'000'000u + 978'307'200u);
    EXPECT_LE((u32)start->ev.value, 700'000'002u + 978'307'200u);
    combat_fight_stop(cs);
    // Keeps the server time set here from reaching later tests.
    main_state_get()->game_clock = {};
}

// The tick threads run the passes themselves.
std::mutex threaded_lock;
// Written on the tick threads and read by the test, in both cases under threaded_lock.
std::vector<u8> threaded_codes;
// Notes the event's code and then frees the event, which this sink has to do itself. The lock
// covers only the list, not the freeing.
void threaded_sink(QueuedEvent* qe)
{
    {
        std::lock_guard<std::mutex> hold(threaded_lock);
        threaded_codes.push_back(qe->ev.state_change);
    }
    queued_event_free(qe);
}

TEST_F(PeriodicPasses, TheTickThreadsRunThePasses)
{
    static Body self_body, sampled_body;
    AgentRecord* self = character(411, AGENT_KIND_PLAYER, &self_body, 1);
    AgentRecord* sampled = character(412, AGENT_KIND_CHARACTER, &sampled_body);
    cs->self = self;
    fight_hooks()->now = nullptr;
    event_sink = threaded_sink;
    // Zeroed so that the wait below can only be met by a pass that one of the threads ran.
    fs->squad_size_last_pass = 0;
    combat_pass_state_get()->last_low_rate_event = 0;
    // A single sample gives no healthy rate, so the low rate event is due as well. The game tick
    // published later must be at least this 1000.
    game_clock_update(1000);
    sampled->sampling = 1;
    sampled->buff_marks[2] = 1;
    // Makes the first sample due at once.
    sampled->next_sample_tick = 0;
    MainState* ms = main_state_get();
    ms->worker_thread_handle = ms->tick_thread_10ms_handle = ms->tick_thread_100ms_handle = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(runtime_threads_start(ms, nullptr));
    // Waits for two results: the squad count, which is 1 because only self was made a squad
    // member, and at least one sample of the other agent.
    EXPECT_TRUE(wait_until([&] { return fs->squad_size_last_pass == 1 && sampled->sample_count >= 1; }));
    EXPECT_GE(cs->game_tick, 1000u) << "the 10 ms pass publishes the game tick";
    EXPECT_EQ(sampled->in_range, 1);
    runtime_threads_stop(ms);
    // The threads must have ended before the sink is switched back and the agents are removed,
    // because a pass still running would use both.
    EXPECT_TRUE(runtime_threads_wait_ended(30000));
    event_sink = fake::test_sink;
    {
        std::lock_guard<std::mutex> hold(threaded_lock);
        EXPECT_NE(std::find(threaded_codes.begin(), threaded_codes.end(), (u8)SC_TICK_RATE_LOW), threaded_codes.end());
    }
    cs->self = cs->none_agent;
    agent_remove(sampled);
    agent_remove(self);
}

} // namespace
