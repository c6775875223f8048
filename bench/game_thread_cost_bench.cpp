// What the add-on costs the game's own thread. The stress scenario (fifty
// players striking a boss, 25,000 combat messages a second) is played through
// the simulated game mapped into this program: every message is built by the
// game's message code and handed to its real dispatchers. The timeline is
// played once before the add-on's hooks are attached and once after, as fast
// as the game thread can, and the difference per message is the added cost.
// A third play at the scenario's own pace, hooks attached and the worker
// processing, shows whether the worker keeps up (its backlog sampled each
// second).
//
// Usage: game_thread_cost_bench [--short] [scenario]   (default: scenarios\stress.txt;
// the short run plays only the timeline's first second)
#include <windows.h>
#include <cstdio>
#include <string>
#include <vector>
#include "bench/bench_support.h"
#include "combat/combat_event.h"
#include "combat/event_producers.h"
#include "combat/fight_state.h"
#include "foundation/worker.h"
#include "sim/scenario_play.h"
#include "sim/scenario_reader.h"
#include "tests/support/mapped_game.h"
#include "tests/support/test_support.h"

static volatile LONG64 handed_over, processed;

static void processed_area(void* qe)
{
    combat_apc_area_event(qe);
    InterlockedIncrement64(&processed);
}

static void processed_local(void* qe)
{
    combat_apc_local_event(qe);
    InterlockedIncrement64(&processed);
}

// The worker's queue as start-up connects it, counted at both ends.
static void counted_post(QueuedEvent* qe, WorkRoutine run)
{
    InterlockedIncrement64(&handed_over);
    if (!worker_post(run, qe)) {
        queued_event_free(qe);
        InterlockedIncrement64(&processed);
    }
}
static void counted_area_sink(QueuedEvent* qe) { counted_post(qe, processed_area); }
static void counted_local_sink(QueuedEvent* qe) { counted_post(qe, processed_local); }

// Each event freed as it is handed over: the producers without the worker.
static void freeing_sink(QueuedEvent* qe)
{
    InterlockedIncrement64(&handed_over);
    InterlockedIncrement64(&processed);
    queued_event_free(qe);
}

static void mark_done(void* flag) { InterlockedExchange((volatile LONG*)flag, 1); }

static void drain()
{
    volatile LONG done = 0;
    if (!worker_post(mark_done, (void*)&done))
        return;
    while (!done)
        Sleep(1);
}

// Where the plays stop: the timeline's end, or earlier for a short run.
static u64 play_limit = ~0ull;

// Combat messages the timeline sends up to the limit: one per strike played.
static u64 timeline_messages(const Scenario& s)
{
    u64 n = 0;
    for (const ScenarioEntry& e : s.entries) {
        if (e.action != ACT_STRIKE || e.at > play_limit)
            continue;
        u64 until = e.until < play_limit ? e.until : play_limit;
        n += e.every ? (until - e.at) / e.every + 1 : 1;
    }
    return n;
}

static u64 timeline_end(const Scenario& s)
{
    u64 end = 0;
    for (const ScenarioEntry& e : s.entries)
        end = e.at > end ? e.at : end;
    return end < play_limit ? end : play_limit;
}

// The whole timeline in 16 ms frames, as fast as the thread runs; seconds.
static double play_fast(Scenario& s)
{
    u64 end = timeline_end(s);
    double start = bench_seconds_now();
    for (u64 now = 16; now <= end + 16; now += 16)
        if (!scenario_step(s, now))
            break;
    return bench_seconds_now() - start;
}

struct Sample {
    u32 second;
    u64 handed, done;
};

// The timeline at its own pace: a frame whenever 16 ms have passed.
static std::vector<Sample> play_paced(Scenario& s, double* stepping)
{
    *stepping = 0;
    std::vector<Sample> samples;
    u64 end = timeline_end(s);
    double start = bench_seconds_now();
    u32 next_second = 1;
    for (;;) {
        u64 now = (u64)((bench_seconds_now() - start) * 1000.0);
        double step_start = bench_seconds_now();
        bool more = scenario_step(s, now);
        *stepping += bench_seconds_now() - step_start;
        if (now >= next_second * 1000ull) {
            samples.push_back({next_second, (u64)handed_over, (u64)processed});
            ++next_second;
        }
        if (!more || now > end + 100)
            break;
        Sleep(1);
    }
    return samples;
}

int main(int argc, char** argv)
{
    if (bench_short_mode(&argc, argv))
        play_limit = 1000;
    test_process_attach();
    world_init(4);
    std::wstring wide = beside_this_program(L"scenarios\\stress.txt");
    std::string path = argc > 1 ? argv[1] : std::string(wide.begin(), wide.end());
    Scenario scenario;
    if (!scenario_read(path.c_str(), scenario)) {
        printf("cannot read the scenario %s\n", path.c_str());
        return 1;
    }
    MappedGame game;
    if (!mapped_game_open(game)) {
        printf("the simulated game is not built beside this program\n");
        return 1;
    }
    Scenario no_sink = scenario, freed = scenario, hooked = scenario, paced = scenario;
    u64 messages = timeline_messages(scenario);

    // Without the add-on: the game's first frame (agents, map) and then the
    // whole timeline.
    scenario_start(scenario);
    scenario_step(scenario, 0);
    double bare = play_fast(scenario);

    // With it: the hooks attached, the agents the game has announced to it,
    // the worker running and a fight under way.
    mapped_game_attach(game);
    MainState* ms = main_state_get();
    if (!worker_start(ms, nullptr)) {
        printf("worker could not be started\n");
        return 1;
    }
    combat_processing_connect();
    event_sink = counted_area_sink;
    local_event_sink = counted_local_sink;
    for (SimAgent* a : world_get()->agents)
        mapped_game_announce(a);
    CombatState* cs = combat_state_get();
    combat_fight_start(cs);
    // The parts of the cost: the hooks and handlers with nothing to hand
    // over to (the producers stop at once), then the producers with every
    // event freed on the spot, then the worker's queue as start-up has it.
    event_sink = nullptr;
    local_event_sink = nullptr;
    double without_sink = play_fast(no_sink);
    event_sink = freeing_sink;
    local_event_sink = freeing_sink;
    double freeing = play_fast(freed);
    event_sink = counted_area_sink;
    local_event_sink = counted_local_sink;
    u64 before = (u64)handed_over;
    double with_hooks = play_fast(hooked);
    u64 events_fast = (u64)handed_over - before;
    double drain_start = bench_seconds_now();
    drain();
    double drain_seconds = bench_seconds_now() - drain_start;

    double bare_us = bare * 1e6 / (double)messages, hooked_us = with_hooks * 1e6 / (double)messages;
    printf("stress timeline: %llu combat messages, %u agents\n", (unsigned long long)messages,
           (u32)world_get()->agents.size());
    printf("%-44s %10s %12s\n", "game thread", "seconds", "us/message");
    printf("%-44s %10.3f %12.3f\n", "without the add-on's hooks", bare, bare_us);
    printf("%-44s %10.3f %12.3f\n", "hooks and handlers, no event sink", without_sink,
           without_sink * 1e6 / (double)messages);
    printf("%-44s %10.3f %12.3f\n", "hooks, handlers, producers (events freed)", freeing,
           freeing * 1e6 / (double)messages);
    printf("%-44s %10.3f %12.3f\n", "with the hooks, handlers and worker queue", with_hooks, hooked_us);
    double per_message = 1e6 / (double)messages;
    printf("the worker hand-over: %.3f us per message\n", (with_hooks - freeing) * per_message);
    printf("parts of the added cost (us/message): hooks and handlers %.3f, producers %.3f, hand-over %.3f\n",
           (without_sink - bare) * per_message, (freeing - without_sink) * per_message,
           (with_hooks - freeing) * per_message);
    bench_print_aim("added per message over the game without hooks, fast play (us)", hooked_us - bare_us, 3, true, 1.2);
    printf("events queued by the hooked play: %llu (%.2f per message); the worker took %.3f s more to drain them\n",
           (unsigned long long)events_fast, (double)events_fast / (double)messages, drain_seconds);

    // At the scenario's own pace.
    u64 handed_start = (u64)handed_over, done_start = (u64)processed;
    double paced_seconds = 0;
    std::vector<Sample> samples = play_paced(paced, &paced_seconds);
    printf("\nat the scenario's pace (25,000 messages/s), the worker's backlog each second:\n");
    printf("%8s %14s %14s %10s\n", "second", "handed over", "processed", "backlog");
    u64 largest = 0, first_half = 0, second_half = 0;
    for (size_t i = 0; i < samples.size(); i++) {
        const Sample& s = samples[i];
        u64 handed = s.handed - handed_start, done = s.done - done_start;
        u64 backlog = handed > done ? handed - done : 0;
        largest = backlog > largest ? backlog : largest;
        u64& half = i < samples.size() / 2 ? first_half : second_half;
        half = backlog > half ? backlog : half;
        printf("%8u %14llu %14llu %10llu\n", s.second, (unsigned long long)handed, (unsigned long long)done,
               (unsigned long long)backlog);
    }
    bool keeps_up = second_half <= first_half + 25000 && largest < 25000;
    printf("largest backlog %llu events; %s\n", (unsigned long long)largest,
           keeps_up ? "the worker keeps up (the backlog does not grow)" : "THE BACKLOG GROWS: the worker falls behind");
    double paced_us = paced_seconds * 1e6 / (double)messages;
    printf("game thread at that pace, hooks attached: %.3f us per message inside the frames' message handling "
           "(%.3f without the hooks, from the first play)\n",
           paced_us, bare_us);
    bench_print_aim("added per message over the game without hooks, at the scenario's pace (us)", paced_us - bare_us, 3,
                    true, 2.0);
    drain();
    scenario_stop(scenario);
    return 0;
}
