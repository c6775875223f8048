// The add-on's observation of the simulated game, end to end inside this
// program: gamesim.exe is mapped beside it with a world of the test's own,
// scanned and detoured with the real pattern table and the add-on's own
// callbacks, and its timeline entries send their messages through the game's
// real dispatchers. What the hooks and message handlers hand to the worker is
// caught at the event sink and read back as short sentences.
#include <gtest/gtest.h>
#include <windows.h>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>
#include "combat/agent.h"
#include "combat/agent_state.h"
#include "combat/buff_visitors.h"
#include "combat/combat_event.h"
#include "combat/event_producers.h"
#include "combat/message_handlers.h"
#include "sim/messages.h"
#include "sim/scenario_play.h"
#include "sim/scenario_reader.h"
#include "tests/support/mapped_game.h"

namespace {

typedef std::vector<std::string> Events;

CRITICAL_SECTION sink_lock;
std::vector<QueuedEvent*> area_sunk, local_sunk;

void area_sink(QueuedEvent* qe)
{
    EnterCriticalSection(&sink_lock);
    area_sunk.push_back(qe);
    LeaveCriticalSection(&sink_lock);
}
void local_sink(QueuedEvent* qe)
{
    EnterCriticalSection(&sink_lock);
    local_sunk.push_back(qe);
    LeaveCriticalSection(&sink_lock);
}

std::string name_of(u64 p, bool is_value)
{
    CombatState* cs = combat_state_get();
    if (is_value)
        return std::to_string(p);
    if (!p)
        return "0";
    if (p == (u64)cs->none_agent)
        return "N";
    switch (((AgentRecord*)p)->instance) {
    case 800: return "ME";
    case 801: return "A";
    case 802: return "B";
    case 803: return "C";
    case 804: return "G";
    case 805: return "T";
    default: return "#" + std::to_string(((AgentRecord*)p)->instance);
    }
}

std::string describe(const QueuedEvent* qe)
{
    const CombatEvent& ev = qe->ev;
    std::string src = name_of(ev.src_agent, qe->src_is_value), dst = name_of(ev.dst_agent, qe->dst_is_value);
    std::ostringstream o;
    if (ev.state_change)
        o << "sc" << (u32)ev.state_change << " " << src << " " << dst << " v=" << ev.value;
    else if (ev.activation == 1 || ev.activation == 2)
        o << "start " << src << " " << ev.skill_id << " kind=" << (u32)ev.result;
    else if (ev.activation)
        o << "end " << src << " kind=" << (u32)ev.result << (ev.activation == 5 ? " unfinished" : "");
    else if (ev.buff_remove == 1)
        o << "remove " << src << " by " << dst << " " << ev.skill_id << " kind=1 stacks=" << (u32)ev.result;
    else if (ev.buff_remove)
        o << "remove " << src << " by " << dst << " " << ev.skill_id << " kind=" << (u32)ev.buff_remove;
    else if (ev.buff && ev.extra && qe->src_is_value)
        o << "change " << dst << " " << ev.skill_id << " v=" << ev.value << " new=" << ev.overstack;
    else if (ev.buff)
        o << "buff " << src << ">" << dst << " " << ev.skill_id << " v=" << ev.value << " d=" << ev.buff_dmg;
    else
        o << "hit " << src << ">" << dst << " " << ev.skill_id << " v=" << ev.value << " s=" << (i32)ev.overstack
          << " r=" << (u32)ev.result;
    return o.str();
}

Events take(std::vector<QueuedEvent*>& from)
{
    EnterCriticalSection(&sink_lock);
    Events out;
    for (QueuedEvent* qe : from) {
        out.push_back(describe(qe));
        queued_event_free(qe);
    }
    from.clear();
    LeaveCriticalSection(&sink_lock);
    return out;
}

std::string joined(const Events& v)
{
    std::string s;
    for (const std::string& e : v)
        s += (s.empty() ? "" : " | ") + e;
    return s;
}

std::string write_temp(const char* name, const std::string& text)
{
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    std::string path = std::string(dir) + "ostrel_observation_" + std::to_string(GetCurrentProcessId()) + "_" + name;
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return path;
}

u32 lines_with(const char* wanted)
{
    u32 n = 0;
    MessageLog* log = msglog_get();
    MessageLine* newest = msglog_line_prev(log, MSGLOG_ERRORS, nullptr, nullptr);
    for (MessageLine* l = newest; l; l = msglog_line_prev(log, MSGLOG_ERRORS, l, newest))
        if (strstr(l->text, wanted))
            ++n;
    return n;
}

u32 mismatch_lines(u32 id)
{
    char wanted[64];
    snprintf(wanted, sizeof wanted, "data mismatch (0x%x)", id);
    return lines_with(wanted);
}

std::vector<u16> maps_loaded;
void record_map(const MapLoadValues* v) { maps_loaded.push_back(v->map_id_read ? v->map_id : 0); }

// The cast: the local player, another player and a hostile boss from the
// start; a character that appears later.
const char* declarations =
    "map 2417\n"
    "skill 77 name=\"Ash Cut\"\n"
    "player me instance=800 account=Me.1 character=\"Me\" profession=2 subgroup=1 local\n"
    "player a instance=801 account=A.1 character=\"A\" profession=1 subgroup=1\n"
    "character b instance=802 species=15438 health=100000 attitude=2 team=2\n"
    "character c instance=803 species=4242 health=5000 attitude=2 team=2 hidden\n"
    "gadget g instance=804 id=47188 health=50 attitude=2\n"
    "target t instance=805 master=g\n";

// Every test's entries in one timeline (the reader names agents per file),
// 100 ms apart; each test plays its own slice, in the file's order.
struct Case {
    const char* entry;
    Events area;
    Events local;
};
// A strike's queued value is its amount with the barrier part added.
const std::vector<Case> kind_cases = {
    {"strike a b skill=77 amount=500 shield=3", {"hit A>B 77 v=503 s=3 r=0"}, {}},
    {"strike a b skill=77 amount=600 result=crit", {"hit A>B 77 v=600 s=0 r=1"}, {}},
    {"strike a b skill=77 amount=700 result=glance", {"hit A>B 77 v=700 s=0 r=2"}, {}},
    {"strike a b skill=78 result=block", {"hit A>B 78 v=0 s=0 r=3"}, {}},
    {"strike a b skill=78 result=evade", {"hit A>B 78 v=0 s=0 r=4"}, {}},
    {"strike a b skill=78 result=absorb", {"hit A>B 78 v=0 s=0 r=6"}, {}},
    {"strike a b skill=78 result=miss", {"hit A>B 78 v=0 s=0 r=7"}, {}},
    {"strike a b skill=79 amount=2500 result=defiance", {"hit A>B 79 v=2500 s=0 r=10"}, {}},
    // The local player's strikes also show a floating text, which the
    // local-text hook reads from the game's text record.
    {"strike me b skill=77 amount=1234 shield=5 result=crit", {"hit ME>B 77 v=1239 s=5 r=1"},
     {"hit ME>B 77 v=1239 s=5 r=1"}},
    {"cast a skill=80 1 2 3", {"start A 80 kind=1"}, {}},
    {"cast-end a", {"end A kind=12"}, {}},
    {"channel a skill=81", {"start A 81 kind=5"}, {}},
    {"strike b a skill=82 result=interrupt", {"hit B>A 82 v=0 s=0 r=5", "end A kind=8"}, {}},
    {"dodge a", {"start A 23275 kind=2", "end A kind=5 unfinished"}, {}},
    // Each application is followed by its stack's activation (state change
    // 27 naming the game's stack instance).
    {"buff a b skill=740 duration=900", {"buff A>B 740 v=900 d=0", "sc27 B 1000 v=0"}, {}},
    // The game's removals name nobody as the remover: no remover, the
    // destination a value of 0.
    {"buff-remove b skill=740", {"remove B by 0 740 kind=2"}, {}},
    // The game passes its sites on the stacks as they were before the step:
    // a change reads the stack's old duration (8000 -> 6000 is -2000), and a
    // removal of all stacks still finds both, each reported on its own.
    {"buff a b skill=740 duration=8000", {"buff A>B 740 v=8000 d=0", "sc27 B 1001 v=0"}, {}},
    {"buff a b skill=740 duration=900", {"buff A>B 740 v=900 d=0", "sc27 B 1002 v=0"}, {}},
    {"buff-change b skill=740 duration=6000", {"change B 740 v=-2000 new=6000"}, {}},
    {"buff-remove b skill=740 all",
     {"remove B by A 740 kind=3", "remove B by A 740 kind=3", "remove B by 0 740 kind=1 stacks=2"}, {}},
    {"control a b kind=stagger amount=300", {"hit A>B 23300 v=620 s=320 r=12"}, {}},
    {"down a by=b", {"sc5 A 0 v=0", "hit B>A 23289 v=0 s=0 r=9"}, {}},
    {"die b by=a", {"sc4 B 0 v=0", "hit A>B 23288 v=0 s=0 r=8"}, {}},
    {"stunbreak a", {}, {}},
    // An agent appears: its record is made (6), its team value (22) and the
    // value pair behind the value message (17) arrive, then its state (11,
    // the state message's record naming its character); message 62 itself
    // only passes its layout check.
    {"appear c", {"sc6 C 0 v=0", "sc22 C 2 v=0", "sc17 0 2409 v=803", "sc11 C 0 v=0"}, {}},
};
// Strikes and activations while the game's messages carry a field more or
// fewer than the handlers were built for, then again once they agree.
const std::vector<const char*> mismatch_entries = {
    "strike a b skill=77 amount=10", "strike a b skill=77 amount=11", "cast a skill=80",
    "cast a skill=80",               "strike a b skill=77 amount=12", "cast a skill=83",
    "map-load 1155",                 "map-load 1156",                 "map-load 1157",
};

class SimObservation : public testing::Test {
protected:
    static MappedGame game;
    static Scenario scenario;
    static std::vector<std::string> entries;

    static void SetUpTestSuite()
    {
        InitializeCriticalSection(&sink_lock);
        world_init(4);
        if (!mapped_game_open(game))
            return;
        mapped_game_attach(game);
        event_sink = area_sink;
        local_event_sink = local_sink;
        // The stack count of a removal of all stacks, as the composition root connects it.
        combat_state_get()->hooks.sum_durations = buff_sum_removed_stacks;
        for (const Case& c : kind_cases)
            entries.push_back(c.entry);
        for (const char* e : mismatch_entries)
            entries.push_back(e);
        std::string text = declarations;
        for (size_t i = 0; i < entries.size(); i++)
            text += "at " + std::to_string(time_of(i)) + " " + entries[i] + "\n";
        text += "at " + std::to_string(time_of(entries.size())) + " end\n";
        std::string path = write_temp("timeline.txt", text);
        bool read = scenario_read(path.c_str(), scenario);
        DeleteFileA(path.c_str());
        if (!read) {
            game.attached = false;
            return;
        }
        scenario_start(scenario);
        scenario_step(scenario, 0); // the game's first frame: the agents there from the start, the map
        // The add-on's frame pass learns what kind each agent is, as in the game.
        for (u16 instance : {800, 801, 802})
            agent_update_kind(combat_agent_from_instance(combat_state_get(), instance));
        take(area_sunk);
        take(local_sunk);
    }

    static void TearDownTestSuite()
    {
        scenario_stop(scenario);
        combat_state_get()->hooks.sum_durations = nullptr;
    }

    void SetUp() override
    {
        if (!game.attached)
            GTEST_SKIP() << "the simulated game is not built";
    }

    static u64 time_of(size_t entry) { return 1000 + 100 * (u64)entry; }

    // Plays the n entries from the first, each in a frame of its own, and
    // returns what each queued (area events, local events).
    static std::vector<std::pair<Events, Events>> play(size_t first, size_t n)
    {
        scenario_step(scenario, time_of(first) - 50);
        take(area_sunk);
        take(local_sunk);
        std::vector<std::pair<Events, Events>> out;
        for (size_t i = first; i < first + n; i++) {
            scenario_step(scenario, time_of(i));
            Events area = take(area_sunk);
            out.push_back({area, take(local_sunk)});
        }
        return out;
    }
};
MappedGame SimObservation::game;
Scenario SimObservation::scenario;
std::vector<std::string> SimObservation::entries;

TEST_F(SimObservation, EachMessageKindReachesItsHandlerAndQueuesItsEvents)
{
    auto seen = play(0, kind_cases.size());
    for (size_t i = 0; i < kind_cases.size(); i++) {
        EXPECT_EQ(joined(seen[i].first), joined(kind_cases[i].area)) << kind_cases[i].entry;
        EXPECT_EQ(joined(seen[i].second), joined(kind_cases[i].local)) << kind_cases[i].entry;
    }
    EXPECT_EQ(main_state_get()->layout_mismatch_reported[MISMATCH_ANY], 0u);
}

// The game's combat messages gain a field and its activations lose one: each
// handler reports its mismatch once (the log line and the in-game line) and
// drops those messages, the system runs degraded; once the layouts agree
// again the messages are handled.
TEST_F(SimObservation, ALayoutMismatchIsReportedOnceAndDegrades)
{
    MainState* ms = main_state_get();
    size_t first = kind_cases.size();
    sim_message_set_field_delta(MSG_COMBAT, 1);
    sim_message_set_field_delta(MSG_ACTIVATION, -1);
    auto seen = play(first, 4);
    sim_message_set_field_delta(MSG_COMBAT, 0);
    sim_message_set_field_delta(MSG_ACTIVATION, 0);
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(joined(seen[i].first), "") << mismatch_entries[i];
    EXPECT_EQ(mismatch_lines(84), 1u);
    EXPECT_EQ(mismatch_lines(35), 1u);
    EXPECT_EQ(ms->layout_mismatch_reported[MISMATCH_ANY], 1u);
    EXPECT_EQ(ms->layout_mismatch_reported[MISMATCH_HANDLER_FIRST + 7], 1u) << "message 84's flag";
    EXPECT_EQ(ms->layout_mismatch_reported[MISMATCH_HANDLER_FIRST + 1], 1u) << "message 35's flag";
    EXPECT_EQ(ms->layout_mismatch_reported[MISMATCH_HANDLER_FIRST + 0], 0u) << "message 33 never disagreed";
    EXPECT_EQ(ms->client_outdated, 1u);
    MessageLine* newest = msglog_line_prev(msglog_get(), MSGLOG_ERRORS, nullptr, nullptr);
    ASSERT_NE(newest, nullptr);
    EXPECT_NE(strstr(newest->text, "expected 0x26 but got 0x25"), nullptr) << newest->text;

    seen = play(first + 4, 2);
    EXPECT_EQ(joined(seen[0].first), "hit A>B 77 v=12 s=0 r=0");
    EXPECT_EQ(joined(seen[1].first), "start A 83 kind=1");
    EXPECT_EQ(mismatch_lines(84), 1u);
    EXPECT_EQ(mismatch_lines(35), 1u);

    // The map-load message a field short: reported once, the map kept.
    observation_hooks.map_loaded = record_map;
    maps_loaded.clear();
    sim_message_set_field_delta(MSG_MAP_LOAD, -1);
    play(first + 6, 2);
    sim_message_set_field_delta(MSG_MAP_LOAD, 0);
    EXPECT_TRUE(maps_loaded.empty());
    EXPECT_EQ(lines_with("map data mismatch, expected 0x14 but got 0x13"), 1u);
    EXPECT_EQ(ms->layout_mismatch_reported[MISMATCH_MAP_LOAD], 1u);
    play(first + 8, 1);
    EXPECT_EQ(maps_loaded, std::vector<u16>{1157});
    EXPECT_EQ(lines_with("map data mismatch"), 1u);
    observation_hooks.map_loaded = nullptr;
}

// An attack target names its owner through a game object of the owner's:
// the add-on's identity pass makes the gadget its master, names it after
// both and reports the owner (state change 23); the gadget is always logged.
TEST_F(SimObservation, AnAttackTargetIsKnownByItsOwner)
{
    CombatState* cs = combat_state_get();
    AgentRecord* gadget = combat_agent_from_instance(cs, 804);
    AgentRecord* target = combat_agent_from_instance(cs, 805);
    ASSERT_NE(gadget, cs->none_agent);
    ASSERT_NE(target, cs->none_agent);
    take(area_sunk);
    agent_update_kind(gadget);
    take(area_sunk);
    agent_update_kind(target);
    EXPECT_EQ(joined(take(area_sunk)), "sc23 T G v=0");
    EXPECT_EQ(target->master, gadget);
    EXPECT_STREQ(target->name, "at47188-805-804");
    EXPECT_EQ(gadget->forced_log, 1u);
    // Its level is its owner's.
    EXPECT_EQ(agent_level(target), 80u);
}

// Two game threads each in the middle of a buff message. The other thread
// dispatches its message while this one is still handling its own, and then
// each thread passes the game's buff site: each hook reads the fields of the
// message its own thread is handling.
struct CrossThread {
    HANDLE dispatch, dispatched, pass_site, site_passed;
};
CrossThread cross;

SimMessage buff_message(u16 carrier, u16 source, u32 skill, u32 duration)
{
    SimMessage m = sim_message_begin(MSG_BUFF);
    field_u16(m.fields, 2, carrier);
    field_u16(m.fields, 6, source);
    field_u32(m.fields, 10, skill);
    field_u32(m.fields, 14, 77);
    field_u32(m.fields, 18, duration);
    field_u16(m.fields, 23, 1);
    return m;
}

DWORD WINAPI other_game_thread(void*)
{
    WaitForSingleObject(cross.dispatch, 30000);
    sim_message_send(buff_message(801, 802, 999, 5000), nullptr, nullptr);
    SetEvent(cross.dispatched);
    WaitForSingleObject(cross.pass_site, 30000);
    world_sites.buff_applied();
    SetEvent(cross.site_passed);
    return 0;
}

void handle_while_the_other_dispatches(void*)
{
    SetEvent(cross.dispatch);
    WaitForSingleObject(cross.dispatched, 30000);
    world_sites.buff_applied();
}

TEST_F(SimObservation, EachGameThreadReadsTheMessageItIsHandling)
{
    cross = {CreateEventA(nullptr, FALSE, FALSE, nullptr), CreateEventA(nullptr, FALSE, FALSE, nullptr),
             CreateEventA(nullptr, FALSE, FALSE, nullptr), CreateEventA(nullptr, FALSE, FALSE, nullptr)};
    HANDLE other = CreateThread(nullptr, 0, other_game_thread, nullptr, 0, nullptr);
    ASSERT_NE(other, nullptr);
    take(area_sunk);
    sim_message_send(buff_message(802, 801, 740, 1200), handle_while_the_other_dispatches, nullptr);
    EXPECT_EQ(joined(take(area_sunk)), "buff A>B 740 v=1200 d=0");
    // This thread moves on to a message of its own; the other thread's
    // context still names its buff message.
    sim_message_send(sim_message_begin(MSG_STUN), nullptr, nullptr);
    SetEvent(cross.pass_site);
    EXPECT_EQ(WaitForSingleObject(cross.site_passed, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(joined(take(area_sunk)), "buff B>A 999 v=5000 d=0");
    WaitForSingleObject(other, 30000);
    CloseHandle(other);
    for (HANDLE h : {cross.dispatch, cross.dispatched, cross.pass_site, cross.site_passed})
        CloseHandle(h);
}

} // namespace
