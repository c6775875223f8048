// The scenario that goes through every path the add-on's message handlers
// and hooks read (sim/scenarios/all_paths.txt), played step by step in the
// simulated game mapped into this program with the add-on's combat side
// inside: each step's queued events, with their values, and what the
// add-on's own readers find in the game afterwards. A second game thread
// dispatches messages about the same agents the whole time.
#include <gtest/gtest.h>
#include <windows.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "combat/agent.h"
#include "combat/agent_state.h"
#include "combat/combat_event.h"
#include "combat/event_producers.h"
#include "combat/message_handlers.h"
#include "sim/scenario_play.h"
#include "sim/scenario_reader.h"
#include "tests/support/mapped_game.h"
#include "tests/support/test_support.h"

// The polling side's connection (and marker pass), declared here: its header's
// marker count shares its name with the game's squad field.
void combat_check_squad_markers(CombatState* cs);
void combat_polling_connect();

namespace {

typedef std::vector<std::string> Events;

CRITICAL_SECTION sink_lock;
DWORD game_thread;
std::vector<QueuedEvent*> sunk;
std::set<u16> other_thread_agents; // the agents the second thread's messages named
u32 other_thread_others;            // its events of any other kind

void sink(QueuedEvent* qe)
{
    EnterCriticalSection(&sink_lock);
    if (GetCurrentThreadId() == game_thread) {
        sunk.push_back(qe);
    } else {
        // Its messages about an agent the add-on does not have (yet) name the
        // none agent.
        if (qe->ev.state_change == 55 && qe->ev.value == 0 && qe->ev.src_agent == (u64)combat_state_get()->none_agent)
            ;
        else if (qe->ev.state_change == 55 && qe->ev.value == 0 && qe->ev.src_agent)
            other_thread_agents.insert(((AgentRecord*)qe->ev.src_agent)->instance);
        else
            ++other_thread_others;
        queued_event_free(qe);
    }
    LeaveCriticalSection(&sink_lock);
}

std::string name_of(u64 p, bool is_value)
{
    if (is_value)
        return std::to_string(p);
    if (!p)
        return "0";
    if (p == (u64)combat_state_get()->none_agent)
        return "N";
    static const std::map<u16, const char*> names = {{900, "ME"},  {901, "ALLY"},   {902, "JOINER"},
                                                     {910, "FOE"}, {911, "VEILED"}, {912, "MOTH"},
                                                     {913, "WISP"}};
    auto it = names.find(((AgentRecord*)p)->instance);
    return it == names.end() ? "#" + std::to_string(((AgentRecord*)p)->instance) : it->second;
}

std::string describe(const QueuedEvent* qe)
{
    const CombatEvent& ev = qe->ev;
    std::string src = name_of(ev.src_agent, qe->src_is_value), dst = name_of(ev.dst_agent, qe->dst_is_value);
    std::ostringstream o;
    const u8* raw = (const u8*)&ev;
    u32 a, b;
    memcpy(&a, raw + 48, 4);
    memcpy(&b, raw + 52, 4);
    f32 at[3];
    memcpy(at, &ev.src_agent, 8);
    memcpy(at + 2, &ev.dst_agent, 4);
    if (ev.state_change == 51) // a located event: id, a, b
        o << "located " << src << " " << dst << " id=" << ev.skill_id << " a=" << a << " b=" << b;
    else if (ev.state_change == 53) // a squad marker: index and position
        o << "marker " << ev.skill_id << " at " << at[0] << "," << at[1] << "," << at[2];
    else if (ev.state_change)
        o << "sc" << (u32)ev.state_change << " " << src << " " << dst << " v=" << ev.value << " skill=" << ev.skill_id;
    else if (ev.activation == 1 || ev.activation == 2)
        o << "start " << src << " " << ev.skill_id << " kind=" << (u32)ev.result;
    else if (ev.activation)
        o << "end " << src << " kind=" << (u32)ev.result << " act=" << (u32)ev.activation;
    else if (ev.buff_remove)
        o << "remove " << src << " by " << dst << " " << ev.skill_id << " kind=" << (u32)ev.buff_remove;
    else if (ev.buff)
        o << "buff " << src << ">" << dst << " " << ev.skill_id << " v=" << ev.value << " d=" << ev.buff_dmg
          << " active=" << (u32)ev.shield_active;
    else
        o << "hit " << src << ">" << dst << " " << ev.skill_id << " v=" << ev.value << " s=" << (i32)ev.overstack
          << " r=" << (u32)ev.result;
    return o.str();
}

std::string take()
{
    EnterCriticalSection(&sink_lock);
    std::string out;
    for (QueuedEvent* qe : sunk) {
        // A frame sample is the frame's, not the step's.
        if (qe->ev.state_change != 37)
            out += (out.empty() ? "" : " | ") + describe(qe);
        queued_event_free(qe);
    }
    sunk.clear();
    LeaveCriticalSection(&sink_lock);
    return out;
}

// The tick each message handler on the game thread handed to the clock.
u32 clock_tick;
void record_clock(u64 tick)
{
    if (GetCurrentThreadId() == game_thread)
        clock_tick = (u32)tick;
}

CombatState* cs() { return combat_state_get(); }
AgentRecord* record(u16 instance) { return combat_agent_from_instance(cs(), instance); }

void count_buff(AgentRecord*, void*, void* user) { ++*(u32*)user; }
u32 buffs_of(AgentRecord* a)
{
    u32 n = 0;
    agent_for_each_buff(a, count_buff, &n);
    return n;
}

const u16 instances[] = {900, 901, 902, 910, 911, 912, 913};

class SimAllPaths : public testing::Test {
protected:
    static MappedGame game;
    static Scenario scenario;

    static void SetUpTestSuite()
    {
        InitializeCriticalSection(&sink_lock);
        game_thread = GetCurrentThreadId();
        world_init(4);
        if (!mapped_game_open(game))
            return;
        mapped_game_attach(game);
        // The connections start-up leaves for the handlers: the life state
        // (rallies and revives read it) and the clock.
        combat_polling_connect();
        observation_hooks.game_clock_update = record_clock;
        event_sink = sink;
        local_event_sink = sink;
        std::wstring path = beside_this_program(L"scenarios\\all_paths.txt");
        if (!scenario_read(std::string(path.begin(), path.end()).c_str(), scenario)) {
            game.attached = false;
            return;
        }
        scenario_start(scenario);
        scenario_step(scenario, 0); // the first frame: the agents there from the start, the map
        for (u16 i : instances)
            if (AgentRecord* a = record(i))
                agent_update_kind(a);
        take();
    }

    static void TearDownTestSuite() { scenario_stop(scenario); }

    void SetUp() override
    {
        if (!game.attached)
            GTEST_SKIP() << "the simulated game is not built";
    }

    // Plays the step at this time (a frame of its own); what it queued.
    static std::string step(u64 at)
    {
        scenario_step(scenario, at - 50);
        take();
        scenario_step(scenario, at);
        return take();
    }
};
MappedGame SimAllPaths::game;
Scenario SimAllPaths::scenario;

struct Step {
    u64 at;
    const char* queued;
};

// The steps in the file's order; each test plays its own, so the tests run
// in this file's order.
TEST_F(SimAllPaths, EffectsCastsDodgesAndTheOtherCombatSubTypes)
{
    const Step steps[] = {
        // An effect of the ally's on the foe: begun and renewed with both
        // values, ended and dropped with one; then one gone by its value.
        {1000, "located ALLY FOE id=7001 a=11 b=12"},
        {1100, "located ALLY FOE id=7001 a=13 b=14"},
        {1200, "located ALLY FOE id=7001 a=15 b=0"},
        {1300, "located ALLY FOE id=7001 a=16 b=0"},
        {1400, "located N N id=0 a=0 b=7001"},
        // Cancelled (kind 5, not finished), completed (6) and aborted (4),
        // each before its cast time was up.
        {1500, "start ME 61001 kind=1"},
        {1600, "end ME kind=5 act=5"},
        {1700, "start ME 61001 kind=1"},
        {1800, "end ME kind=6 act=4"},
        {1900, "start ME 61001 kind=1"},
        {2000, "end ME kind=4 act=4"},
        {2100, "start ALLY 61002 kind=4"},
        // Each dodge form starts the pseudo activation; the next movement
        // message ends it.
        {2200, "start ME 23275 kind=2 | end ME kind=5 act=5"},
        {2300, "start ME 23275 kind=2 | end ME kind=5 act=5"},
        {2400, "start ME 23275 kind=2 | end ME kind=5 act=5"},
        {2500, "sc55 FOE 0 v=1 skill=0"},
        {2600, "hit ALLY>FOE 23276 v=3300 s=0 r=10"},
        {2700, "hit ALLY>ME 61003 v=-1500 s=0 r=0"},
    };
    for (const Step& s : steps)
        EXPECT_EQ(step(s.at), s.queued) << "at " << s.at;

    // An effect of its own on an agent of that species is also a pseudo hit.
    AgentRecord* wisp = record(913);
    ASSERT_NE(wisp, nullptr);
    EXPECT_EQ(step(2750), "located WISP WISP id=7002 a=1 b=2");
    EXPECT_EQ(wisp->pseudo_skill, 23278u);
    EXPECT_NE(wisp->species_pseudo_hit_at, 0u);
}

TEST_F(SimAllPaths, DownsRalliesDeathsRevivesAndAgentStates)
{
    AgentRecord* me = record(900);
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(step(2800), "sc5 ME 0 v=0 skill=0 | hit FOE>ME 23289 v=0 s=0 r=9");
    EXPECT_EQ(agent_life_state(me), 2u);
    EXPECT_EQ(step(2900), "sc3 ME 0 v=0 skill=0");
    EXPECT_EQ(agent_life_state(me), 0u);
    EXPECT_EQ(step(3000), "sc4 ME 0 v=0 skill=0 | hit FOE>ME 23288 v=0 s=0 r=8");
    EXPECT_EQ(agent_life_state(me), 1u);
    EXPECT_EQ(step(3100), "sc3 ME 0 v=0 skill=0");
    EXPECT_EQ(agent_life_state(me), 0u);

    AgentRecord* foe = record(910);
    ASSERT_NE(foe, nullptr);
    EXPECT_EQ(step(3200), "sc11 FOE 5 v=0 skill=0");
    EXPECT_EQ(foe->state_word, 5u);
    EXPECT_EQ(step(3300), "sc11 FOE 2 v=0 skill=0");
    EXPECT_EQ(step(3400), "sc11 FOE 3 v=0 skill=0");
    EXPECT_EQ(foe->state_word, 5u) << "states 2 and 3 leave the state word";
}

TEST_F(SimAllPaths, InactiveStacksResetsAndExpiry)
{
    // No activation follows an inactive stack.
    EXPECT_EQ(step(3500), "buff ALLY>ME 61010 v=4000 d=0 active=0");
    EXPECT_EQ(step(3600), "sc28 ME 0 v=4000 skill=61010");
    EXPECT_EQ(step(3700), "sc28 ME 0 v=2500 skill=61010");
    // An expiry names no remover.
    EXPECT_EQ(step(3800), "remove ME by 0 61010 kind=2");
    EXPECT_EQ(buffs_of(record(900)), 0u);
}

TEST_F(SimAllPaths, MessageTicksThatLagTheGamesTick)
{
    EXPECT_EQ(step(3900), "");
    clock_tick = 0;
    EXPECT_EQ(step(4000), "hit ALLY>FOE 61001 v=700 s=0 r=0");
    EXPECT_EQ(clock_tick, 4000u / 40 - 50);
    EXPECT_EQ(step(4100), "");
}

TEST_F(SimAllPaths, SquadChangesMarkersAndTheTag)
{
    AgentRecord* joiner = record(902);
    AgentRecord* ally = record(901);
    ASSERT_TRUE(joiner && ally);
    EXPECT_EQ(joiner->squad_member, 0u);
    EXPECT_EQ(step(4200), "");
    agent_update_kind(joiner);
    EXPECT_EQ(joiner->squad_member, 1u);
    EXPECT_EQ(joiner->subgroup, 3u);
    EXPECT_EQ(step(4300), "");
    EXPECT_EQ(agent_squad_subgroup(ally), 4u);
    EXPECT_EQ(step(4400), "");
    agent_update_kind(ally);
    EXPECT_EQ(ally->squad_member, 0u);
    take();

    EXPECT_EQ(step(4500), "");
    combat_check_squad_markers(cs());
    EXPECT_EQ(take(), "marker 1 at 100,200,300");
    EXPECT_EQ(step(4600), "");
    combat_check_squad_markers(cs());
    EXPECT_EQ(take(), "marker 1 at 0,0,0");

    EXPECT_NE(cs()->squad_tag, record(900));
    EXPECT_EQ(step(4700), "");
    world_frame(4700);
    take();
    EXPECT_EQ(cs()->squad_tag, record(900));
}

// A character of class 8 hides its health's maximum and barrier unless asked.
TEST_F(SimAllPaths, AClassEightCharacterHidesItsHealth)
{
    AgentRecord* veiled = record(911);
    AgentRecord* foe = record(910);
    ASSERT_TRUE(veiled && foe);
    EXPECT_EQ(agent_character_class(veiled), 8u);
    EXPECT_EQ(agent_max_health(veiled, 0), 0.0f);
    EXPECT_EQ(agent_max_health(veiled, 1), 5000.0f);
    EXPECT_EQ(agent_max_health(foe, 0), 90000.0f);
}

TEST_F(SimAllPaths, ACharacterThatComesBackIsNew)
{
    EXPECT_EQ(step(4800), "");
    EXPECT_EQ(step(4900), "buff ME>MOTH 61010 v=9000 d=0 active=1 | sc27 MOTH 1001 v=0 skill=61010");
    EXPECT_EQ(step(5000), "sc4 MOTH 0 v=0 skill=0 | hit ME>MOTH 23288 v=0 s=0 r=8");
    AgentRecord* before = record(912);
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(agent_game_in_combat(before), 1);
    EXPECT_EQ(buffs_of(before), 1u);
    EXPECT_EQ(step(5100), "sc7 MOTH 0 v=0 skill=0");
    EXPECT_EQ(step(5200), "sc6 MOTH 0 v=0 skill=0 | sc22 MOTH 2 v=0 skill=0 | sc17 0 2736 v=912 skill=0 | "
                          "sc11 MOTH 0 v=0 skill=0");
    AgentRecord* after = record(912);
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, before);
    agent_update_kind(after); // as the identity pass does
    EXPECT_EQ(agent_game_in_combat(after), 0);
    EXPECT_EQ(agent_life_state(after), 0u);
    EXPECT_EQ(buffs_of(after), 0u);
    EXPECT_EQ(world_agent(912)->agent[AGENT_FLAGS], 0x28);
}

TEST_F(SimAllPaths, AMapLoadRecreatesEveryAgent)
{
    std::map<u16, AgentRecord*> before;
    for (u16 i : instances)
        before[i] = record(i);
    // Every agent removed (7), then each created with its team value, value
    // pair and state.
    std::string removed, created;
    for (u16 i : instances) {
        std::string n = name_of((u64)before[i], false);
        u32 team = i < 910 ? 1 : 2;
        removed += "sc7 " + n + " 0 v=0 skill=0 | ";
        created += " | sc6 " + n + " 0 v=0 skill=0 | sc22 " + n + " " + std::to_string(team) + " v=0 skill=0 | sc17 0 " +
                   std::to_string(i * 3) + " v=" + std::to_string(i) + " skill=0 | sc11 " + n + " 0 v=0 skill=0";
    }
    EXPECT_EQ(step(5300), removed.substr(0, removed.size() - 3) + created);
    for (u16 i : instances) {
        EXPECT_NE(record(i), nullptr) << i;
        EXPECT_NE(record(i), before[i]) << i;
        EXPECT_EQ(world_agent(i)->agent[AGENT_FLAGS], 0x28) << i;
    }
}

// The second game thread's messages named every agent of the scenario and
// made nothing else.
TEST_F(SimAllPaths, TheSecondThreadHandledTheSameAgents)
{
    const std::set<u16> all(std::begin(instances), std::end(instances));
    std::set<u16> seen;
    u32 others = 0;
    // The thread goes on until stopped; a loaded machine may not have let it
    // reach every agent yet.
    for (DWORD waited = 0; waited < 60000 && seen != all; waited += 10) {
        EnterCriticalSection(&sink_lock);
        seen = other_thread_agents;
        LeaveCriticalSection(&sink_lock);
        if (seen != all)
            Sleep(10);
    }
    scenario_stop(scenario);
    EnterCriticalSection(&sink_lock);
    others = other_thread_others;
    LeaveCriticalSection(&sink_lock);
    EXPECT_EQ(seen, all);
    EXPECT_EQ(others, 0u);
}

} // namespace
