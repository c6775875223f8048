// The short scenarios (sim/scenarios/short_*.txt) played in the simulated game
// mapped into this program with the add-on's combat side inside: what the
// add-on's hooks and handlers queued for each, with the values, in order.
// The game drops every agent after each scenario, so the next one starts
// with none.
#include <gtest/gtest.h>
#include <windows.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include "combat/agent.h"
#include "combat/combat_event.h"
#include "combat/event_producers.h"
#include "combat/message_handlers.h"
#include "sim/messages.h"
#include "sim/scenario_play.h"
#include "sim/scenario_reader.h"
#include "tests/support/mapped_game.h"
#include "tests/support/test_support.h"

// The polling side's connection (and marker pass), declared here: its header's
// marker count shares its name with the game's squad field.
void combat_polling_connect();

namespace {

CRITICAL_SECTION sink_lock;
DWORD game_thread;
// Each queued event, and whether it came by the local player's floating text.
std::vector<std::pair<QueuedEvent*, bool>> sunk;

void sink_from(QueuedEvent* qe, bool local)
{
    EnterCriticalSection(&sink_lock);
    if (GetCurrentThreadId() == game_thread)
        sunk.push_back({qe, local});
    else
        queued_event_free(qe); // the second thread's
    LeaveCriticalSection(&sink_lock);
}
void area_sink(QueuedEvent* qe) { sink_from(qe, false); }
void local_sink(QueuedEvent* qe) { sink_from(qe, true); }

std::string name_of(u64 p, bool is_value)
{
    if (is_value)
        return std::to_string(p);
    if (!p)
        return "0";
    if (p == (u64)combat_state_get()->none_agent)
        return "N";
    return "#" + std::to_string(((AgentRecord*)p)->instance);
}

std::string describe(const QueuedEvent* qe)
{
    const CombatEvent& ev = qe->ev;
    std::string src = name_of(ev.src_agent, qe->src_is_value), dst = name_of(ev.dst_agent, qe->dst_is_value);
    std::ostringstream o;
    u32 a, b;
    memcpy(&a, (const u8*)&ev + 48, 4);
    memcpy(&b, (const u8*)&ev + 52, 4);
    if (ev.state_change == 51) // a located event: id, a, b
        o << "located " << src << " " << dst << " id=" << ev.skill_id << " a=" << a << " b=" << b;
    else if (ev.state_change)
        o << "sc" << (u32)ev.state_change << " " << src << " " << dst << " v=" << ev.value;
    else if (ev.activation == 1 || ev.activation == 2)
        o << "start " << src << " " << ev.skill_id << " kind=" << (u32)ev.result;
    else if (ev.activation)
        o << "end " << src << " kind=" << (u32)ev.result << " act=" << (u32)ev.activation;
    else if (ev.buff_remove)
        o << "remove " << src << " by " << dst << " " << ev.skill_id << " kind=" << (u32)ev.buff_remove;
    else if (ev.buff && !ev.src_agent)
        // A duration change; its value depends on the order of the game's
        // steps, which the buff tests check.
        o << "change " << dst << " " << ev.skill_id << " to=" << ev.overstack;
    else if (ev.buff)
        o << "buff " << src << ">" << dst << " " << ev.skill_id << " v=" << ev.value;
    else
        o << "hit " << src << ">" << dst << " " << ev.skill_id << " v=" << ev.value << " s=" << (i32)ev.overstack
          << " r=" << (u32)ev.result;
    return o.str();
}

std::string take()
{
    EnterCriticalSection(&sink_lock);
    std::string out;
    for (auto& q : sunk) {
        if (q.first->ev.state_change != 37)
            out += (out.empty() ? "" : " | ") + std::string(q.second ? "L " : "") + describe(q.first);
        queued_event_free(q.first);
    }
    sunk.clear();
    LeaveCriticalSection(&sink_lock);
    return out;
}

std::vector<u32> maps_loaded;
void record_map(const MapLoadValues* v) { maps_loaded.push_back(v->map_id_read ? v->map_id : 0); }
std::vector<u32> server_seconds;
void record_server_clock(u32 seconds, u64, u32) { server_seconds.push_back(seconds); }

MappedGame game;

bool open_game()
{
    static bool opened = false, ok = false;
    if (opened)
        return ok;
    opened = true;
    InitializeCriticalSection(&sink_lock);
    game_thread = GetCurrentThreadId();
    world_init(4);
    if (!mapped_game_open(game))
        return false;
    mapped_game_attach(game);
    combat_polling_connect();
    observation_hooks.map_loaded = record_map;
    observation_hooks.server_clock = record_server_clock;
    event_sink = area_sink;
    local_event_sink = local_sink;
    return ok = true;
}

// Plays the scenario to its end, a frame every 50 ms; what the add-on
// queued on the game's thread. The game then removes every agent it has and
// takes back the scenario's variants.
std::string play(const char* file)
{
    Scenario s;
    std::wstring path = beside_this_program((std::wstring(L"scenarios\\") + std::wstring(file, file + strlen(file))).c_str());
    if (!scenario_read(std::string(path.begin(), path.end()).c_str(), s))
        return "unreadable scenario";
    scenario_start(s);
    for (u64 t = 0; scenario_step(s, t) && t < 60000; t += 50) {
    }
    scenario_stop(s);
    std::string queued = take();
    static u8 removal[0x40];
    for (SimAgent* a : world_get()->agents)
        if (a->present) {
            memcpy(removal + 0x20, &a->agent, 8);
            world_sites.agent_removed(removal);
            world_set_leaving(a);
        }
    for (auto& d : s.field_deltas)
        sim_message_set_field_delta(d.first, 0);
    take();
    return queued;
}

// What the add-on queues as the game creates a character: its record (6),
// team value (22), value pair (17) and state (11).
std::string appears(u32 instance, u32 team)
{
    std::string i = std::to_string(instance);
    return "sc6 #" + i + " 0 v=0 | sc22 #" + i + " " + std::to_string(team) + " v=0 | sc17 0 " +
           std::to_string(instance * 3) + " v=" + i + " | sc11 #" + i + " 0 v=0";
}

// A strike the local player sees: its floating text's event, then the message's.
std::string both(const std::string& hit) { return "L " + hit + " | " + hit + " | "; }

TEST(SimShortScenarios, EachQueuesWhatItsStepsTell)
{
    if (!open_game())
        GTEST_SKIP() << "the simulated game is not built";
    const std::string ana = appears(10, 1), bo = appears(11, 1), boss = appears(20, 2);
    const struct {
        const char* file;
        std::string queued;
    } cases[] = {
        // The dodge ends the cast still under way (kind 14).
        {"short_activations.txt",
         ana + " | start #10 4418 kind=1 | end #10 kind=14 act=4 | start #10 23275 kind=2 | end #10 kind=5 act=5"},
        // The gadget and its attack target have no state message; the effect
        // passes both located sites; the boss leaves.
        {"short_agents.txt", ana + " | sc6 #30 0 v=0 | sc22 #30 2 v=0 | sc17 0 90 v=30 | sc6 #31 0 v=0 | sc22 #31 2 v=0 | "
                             "sc17 0 93 v=31 | " + boss + " | located #20 N id=4321 a=7 b=0 | located N N id=0 a=0 b=4321 | "
                             "sc7 #20 0 v=0"},
        // Applied and activated, changed, reset with the stack's duration,
        // removed by the one who applied it.
        {"short_buffs.txt", ana + " | " + bo + " | buff #11>#10 740 v=3000 | sc27 #10 1000 v=0 | change #10 740 to=2000 | "
                            "sc28 #10 0 v=2000 | remove #10 by #11 740 kind=2"},
        {"short_downs.txt", ana + " | " + boss + " | sc5 #10 0 v=0 | hit #20>#10 23289 v=0 s=0 r=9 | sc3 #10 0 v=0 | "
                            "sc5 #10 0 v=0 | hit #20>#10 23289 v=0 s=0 r=9 | sc4 #10 0 v=0 | hit #20>#10 23288 v=0 s=0 r=8"},
        // Every strike of the local player's passes its floating text too,
        // but the defiance strike.
        {"short_strikes.txt", ana + " | " + boss + " | " +
                                  both("hit #10>#20 4417 v=1000 s=0 r=0") + both("hit #10>#20 4417 v=2000 s=0 r=1") +
                                  both("hit #10>#20 4417 v=500 s=0 r=2") + both("hit #10>#20 4417 v=500 s=200 r=0") +
                                  both("hit #20>#10 4417 v=0 s=0 r=3") + both("hit #20>#10 4417 v=0 s=0 r=4") +
                                  both("hit #10>#20 4417 v=0 s=0 r=5") + both("hit #20>#10 4417 v=0 s=0 r=6") +
                                  both("hit #20>#10 4417 v=0 s=0 r=7") + "hit #10>#20 4417 v=750 s=0 r=10"},
    };
    for (auto& c : cases)
        EXPECT_EQ(play(c.file), c.queued) << c.file;
}

// The map loaded on the first frame and during play, and the server clock
// twice.
TEST(SimShortScenarios, TheMapAndTheClock)
{
    if (!open_game())
        GTEST_SKIP() << "the simulated game is not built";
    maps_loaded.clear();
    server_seconds.clear();
    // The map loaded during play re-creates the player.
    EXPECT_EQ(play("short_map_clock.txt"), appears(10, 1) + " | sc7 #10 0 v=0 | " + appears(10, 1));
    EXPECT_EQ(maps_loaded, (std::vector<u32>{2417, 1155}));
    EXPECT_EQ(server_seconds, (std::vector<u32>{1798000000u - 978307200u, 1798000001u - 978307200u}));
}

// The combat message a field too long: the strike is dropped and the
// mismatch reported, with the second thread dispatching meanwhile. The
// window class matters to the overlay only: nothing is queued.
TEST(SimShortScenarios, TheVariants)
{
    if (!open_game())
        GTEST_SKIP() << "the simulated game is not built";
    MainState* ms = main_state_get();
    EXPECT_EQ(ms->layout_mismatch_reported[MISMATCH_HANDLER_FIRST + 7], 0u);
    EXPECT_EQ(play("short_variants.txt"), appears(10, 1) + " | " + appears(20, 2));
    EXPECT_EQ(ms->layout_mismatch_reported[MISMATCH_HANDLER_FIRST + 7], 1u);
    EXPECT_EQ(play("short_window_class.txt"), appears(10, 1));
}

} // namespace
