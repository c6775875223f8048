// The statistics pass over a squad of 50 players and a boss, with fights of
// 10^5 and 10^6 events in the players' pools and the squad list: the pass's
// own working time beside the 100 ms period of its thread, for two Area
// Stats windows and then with an Area Buffs window and a squad-fight Area
// Stats window besides, that Area Buffs window on the squad's fight, a
// second Area Buffs window on uptime with subgroup rows, and a pick of the
// fight filed as a squad history entry; then details windows on five
// players, one of each list and direction, each with a skill, a buff and a
// target chosen so that every graph is built, over the players' own fights
// and then one of them over the squad's fight. The windows' first
// pass walks the whole fight; every later pass (a forced one, which never
// sleeps, and an unforced one with its pacing sleeps counted but not slept)
// follows a fight that goes on, NEW_PER_PASS events further each time.
#include <windows.h>
#include <cstdio>
#include <cstring>
#include "bench/bench_fight.h"
#include "bench/bench_support.h"
#include "foundation/clock.h"
#include "foundation/fault_guard.h"
#include "foundation/main_state.h"
#include "overlay/panel_registry.h"
#include "overlay/stats_window_points.h"
#include "overlay/windows/details_window.h"
#include "stats/area_stats.h"
#include "stats/area_graphs.h"
#include "stats/area_stats_data.h"
#include "stats/details_data.h"
#include "stats/details_tables.h"
#include "stats/stats_refresh.h"
#include "tests/combat/fight_fixture.h"

enum { SQUAD = 50, PERIOD_MS = 100, RUNS = 5, FIGHT_MS = 300000, NEW_PER_PASS = 250 };
enum { DETAILS = 5, GRAPH_WIDTH = 400 };

static AgentRecord* squad[SQUAD];
static BenchFight fight;
static u64 counted_sleep_ms;

static u64 fight_tick() { return 1000 + FIGHT_MS; }
static u64 work_ms() { return time_now(1000); }
static void count_sleep(u32 ms) { counted_sleep_ms += ms; }

// The fight goes on: the events of one more period.
static void fight_goes_on()
{
    for (u32 i = 0; i < NEW_PER_PASS; i++)
        bench_fight_pool_event(&fight, fight.end + 1 + (u64)i * PERIOD_MS / NEW_PER_PASS);
    bench_fight_set_end(&fight, fight.end + PERIOD_MS);
}

static PanelRecord* window(u32 kind, u32 n)
{
    PanelRecord* p = panel_make_numbered(panel_registry_get(), kind, n, nullptr, L"bench-missing.ini");
    ((u8*)&p->visible)[PANEL_PVE_BYTE] = 1;
    return p;
}

struct Figures {
    f64 first_ms;
    f64 forced_ms;
    f64 unforced_work_ms;
};

static f64 forced_pass(CombatState* cs)
{
    cs->refresh_request = 1;
    u64 t0 = time_now(1000000);
    stats_refresh_windows(cs);
    return (time_now(1000000) - t0) / 1000.0;
}

static Figures measure(CombatState* cs)
{
    Figures f = { forced_pass(cs), 1e30, 1e30 };
    for (u32 run = 0; run < RUNS; run++) {
        fight_goes_on();
        f64 forced = forced_pass(cs);
        fight_goes_on();
        // Unforced: every window due again, the sleeps counted and subtracted.
        BlockPoolWalk walk;
        for (auto* p = (PanelRecord*)block_pool_first(panel_registry_get()->panels, &walk); p;
             p = (PanelRecord*)block_pool_next(panel_registry_get()->panels, &walk))
            if (p->in_use && p->data && p->data_size == sizeof(AreaBuffsData))
                ((AreaBuffsData*)p->data)->last_rebuild = 0;
            else if (p->in_use && p->data && p->data_size >= sizeof(AreaStatsData))
                ((AreaStatsData*)p->data)->last_rebuild = 0;
            else if (p->in_use && p->data && p->data_size == DETAIL_DATA_BYTES)
                ((DetailData*)p->data)->last_rebuild = 0;
        counted_sleep_ms = 0;
        u64 t0 = time_now(1000000);
        stats_refresh_windows(cs);
        f64 unforced = (time_now(1000000) - t0) / 1000.0;
        if (forced < f.forced_ms)
            f.forced_ms = forced;
        if (unforced < f.unforced_work_ms)
            f.unforced_work_ms = unforced;
    }
    return f;
}

static void report(const char* what, u32 events, Figures f, const char* aim)
{
    printf("%-52s %9u %10.2f %10.2f %10.2f %7u  %s\n", what, events, f.first_ms, f.forced_ms, f.unforced_work_ms,
           (u32)PERIOD_MS, aim);
}

// Details windows on the first players, as the hotkey or a name click opens
// them, one of each list a player switches to (skills, buffs, buff
// distribution, targets, the log) in every direction, over their own
// fights; every graph asked for.
static DetailData* details[DETAILS];

static void open_details()
{
    const struct {
        u8 mode, buffs, incoming, friendly;
    } kinds[DETAILS] = {
        {DETAIL_MODE_SKILLS, 0, 0, 0},
        {DETAIL_MODE_SKILLS, 1, 1, 0},
        {DETAIL_MODE_DISTRIBUTION, 0, 0, 1},
        {DETAIL_MODE_TARGETS, 0, 1, 1},
        {DETAIL_MODE_LOG, 0, 0, 0},
    };
    for (u32 i = 0; i < DETAILS; i++) {
        squad[i]->details_window = nullptr; // its window went with the registry of the last size
        PanelRecord* p = panel_open_detail(panel_registry_get(), squad[i], nullptr, nullptr);
        auto* d = details[i] = (DetailData*)p->data;
        d->mode = kinds[i].mode;
        d->buffs = kinds[i].buffs;
        d->incoming = kinds[i].incoming;
        d->friendly = kinds[i].friendly;
        d->graph_width = GRAPH_WIDTH;
        d->chosen_skill = BENCH_FIGHT_STRIKE_SKILLS + 1;
        d->chosen_buff = fightfx::SKILL_BOON + 1;
        d->chosen_target = BENCH_FIGHT_BOSS_SPECIES + 1;
    }
}

// A pick of the fight, filed as a squad history entry: the pass that pins
// the entry's share of all members, with no window open.
static void report_pick(CombatState* cs, u32 events)
{
    FightState* fs = fight_state_get();
    combat_add_history_entry(cs);
    panel_registry_construct(panel_registry_get());
    f64 best = 1e30;
    for (u32 run = 0; run < RUNS; run++) {
        cs->history_pick_request = fs->history;
        u64 t0 = time_now(1000000);
        stats_refresh_windows(cs);
        f64 ms = (time_now(1000000) - t0) / 1000.0;
        if (ms < best)
            best = ms;
    }
    cs->history_back_request = 1;
    stats_refresh_windows(cs);
    printf("%-52s %9u %10s %10.2f\n", "a pick of a squad history entry, 50 members", events, "", best);
}

// The Area Graphs series of the whole squad over the fight, as the pass
// builds them every 950 ms: a plot of about 1050 pixels at 7 pixels a
// segment, the default stride, a buff series shown. Every pass carries a new
// stamp, so every walk looks the rows up again.
static f64 report_graphs(CombatState* cs, u32 events)
{
    FightState* fs = fight_state_get();
    cs->skills[fightfx::SKILL_BOON].squad_shared = 1;
    GraphsBuildInputs inputs = {};
    inputs.events = fs->squad_events;
    inputs.start = cs->fight_start;
    inputs.end = fight.end;
    inputs.bin_target = 150;
    inputs.stride_ms = GRAPHS_MIN_STRIDE_MS;
    inputs.buff_id = fightfx::SKILL_BOON;
    inputs.target_id = 0;
    // The squad's own events, as pooling marks them (the windows above do
    // not look at the mark; it is taken off again afterwards).
    BlockPoolWalk walk;
    for (auto* e = (QueuedEvent*)block_pool_first(fs->squad_events, &walk); e;
         e = (QueuedEvent*)block_pool_next(fs->squad_events, &walk))
        e->squad_acts = 1;
    f64 best = 1e30;
    for (u32 run = 0; run < RUNS; run++) {
        inputs.pass_stamp = ++cs->refresh_pass_counter;
        u64 t0 = time_now(1000000);
        GraphsBuilt* built = graphs_build_series(cs, &inputs, squad, SQUAD);
        f64 ms = (time_now(1000000) - t0) / 1000.0;
        graphs_built_free(built);
        if (ms < best)
            best = ms;
    }
    for (auto* e = (QueuedEvent*)block_pool_first(fs->squad_events, &walk); e;
         e = (QueuedEvent*)block_pool_next(fs->squad_events, &walk))
        e->squad_acts = 0;
    printf("%-52s %9u %10s %10.2f %7u  <= %u (a tenth of its period)\n", "Area Graphs series, 50 players", events, "",
           best, (u32)GRAPHS_BUILD_INTERVAL_MS, (u32)GRAPHS_BUILD_INTERVAL_MS / 10);
    return best;
}

int main(int argc, char** argv)
{
    bench_short_mode(&argc, argv); // the full sizes take only seconds: the short run keeps them
    heap_init();
    fault_guard_init();
    clock_attach();
    sleep_resolve();
    CombatState* cs = fightfx::world();
    main_state_get()->settings_file_path = nullptr;
    for (u32 i = 0; i < SQUAD; i++) {
        squad[i] = fightfx::live_agent((u16)(100 + i), AGENT_KIND_PLAYER, 1);
        squad[i]->in_combat = 1;
    }
    fight.squad = squad;
    fight.squad_count = SQUAD;
    fight.boss = fightfx::live_agent(200, AGENT_KIND_CHARACTER, 0);
    cs->map_pve = 1;
    for (u32 i = 0; i < cs->skill_count; i++)
        cs->skills[i].merged_into = i;
    cs->skills[fightfx::SKILL_BOON].squad_shared = 1;
    panel_registry_construct(panel_registry_get());
    stats_window_points_connect();
    stats_window_points.details_rebuild = detail_rebuild_panel; // as the composition root connects it
    stats_pass_clock.tick = fight_tick;
    stats_pass_clock.work_ms = work_ms;
    stats_pass_clock.sleep = count_sleep;

    printf("%-52s %9s %10s %10s %10s %7s  %s\n", "windows", "events", "first ms", "forced ms", "paced ms",
           "period", "aim (forced ms)");
    printf("(first: the windows' first pass, a walk of the whole fight; forced and paced: the best of %u passes,\n"
           " each after %u more events; paced: an unforced pass, its own sleeps not slept)\n",
           (u32)RUNS, (u32)NEW_PER_PASS);
    const u32 sizes[] = { 100000, 1000000 };
    f64 two_windows_ms[2] = {};
    for (u32 k = 0; k < 2; k++) {
        u32 events = sizes[k];
        int large = events == 1000000;
        bench_fight_fill(&fight, cs, 1000, FIGHT_MS, events);
        panel_registry_construct(panel_registry_get());
        window(PANEL_AREASTATS, 0);
        window(PANEL_AREASTATS, 1);
        Figures two = measure(cs);
        two_windows_ms[k] = two.forced_ms;
        report("two Area Stats windows", events, two, large ? "<= 0.5, and <= 2x the 10^5 figure" : "");
        PanelRecord* buffs = window(PANEL_AREABUFFS, 0);
        auto* o = (AreaBuffsOptions*)buffs->params;
        o->lists[0][0] = fightfx::SKILL_BOON;
        report("  and an Area Buffs window", events, measure(cs), "");
        PanelRecord* squad_window = window(PANEL_AREASTATS, 2);
        ((AreaStatsOptions*)squad_window->params)->squad_fight = 1;
        report("  and a squad-fight Area Stats window (950 ms)", events, measure(cs), "");
        o->squad_fight = 1;
        report("  with the Area Buffs window on the squad's fight", events, measure(cs), large ? "<= 10" : "");
        PanelRecord* uptime = window(PANEL_AREABUFFS, 1);
        auto* u = (AreaBuffsOptions*)uptime->params;
        u->lists[0][0] = fightfx::SKILL_BOON;
        u->incoming = 1;
        u->subgroup_average = 1;
        report("  and a second Area Buffs window (uptime, subgroups)", events, measure(cs), large ? "<= 10" : "");
        open_details();
        Figures all = measure(cs);
        report("  and details windows of every list on five players", events, all, large ? "<= 10" : "");
        // As an Area Stats window on the squad's fight opens them. Its graph
        // series walk the squad's whole fight on each of its passes.
        details[DETAILS - 1]->range_selector = 1;
        report("  with the log one on the squad's fight", events, measure(cs), "");
        if (large)
            bench_print_aim("forced pass, two Area Buffs windows and details windows of every list on five players, "
                            "10^6 events (ms)",
                            all.forced_ms, 2, true, 10.0);
        f64 graphs = report_graphs(cs, events);
        report_pick(cs, events);
        if (large)
            bench_print_aim("Area Graphs series build, 50 players, 10^6 events (ms)", graphs, 2, true,
                            GRAPHS_BUILD_INTERVAL_MS / 10.0);
    }
    printf("two Area Stats windows, 10^6 beside 10^5: %.2fx (aim at most 2x)\n",
           two_windows_ms[0] > 0 ? two_windows_ms[1] / two_windows_ms[0] : 0.0);
    return 0;
}
