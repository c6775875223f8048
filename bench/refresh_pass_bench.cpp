// The statistics pass over a squad of 50 players and a boss, with fights of
// 10^5 and 10^6 events in the players' pools and the squad list: the pass's
// own working time (a forced pass, which never sleeps; and an unforced one
// with its pacing sleeps counted but not slept) beside the 100 ms period of
// its thread, for two Area Stats windows and then with an Area Buffs window
// and a squad-fight Area Stats window besides, and that Area Buffs window on
// the squad's fight, and a pick of the fight filed as a squad history entry.
#include <windows.h>
#include <cstdio>
#include <cstring>
#include "bench/bench_support.h"
#include "foundation/clock.h"
#include "foundation/fault_guard.h"
#include "foundation/main_state.h"
#include "overlay/panel_registry.h"
#include "overlay/stats_window_points.h"
#include "stats/area_stats.h"
#include "stats/area_stats_data.h"
#include "stats/stats_refresh.h"
#include "tests/combat/fight_fixture.h"

enum { SQUAD = 50, PERIOD_MS = 100, RUNS = 5, FIGHT_MS = 300000 };

static AgentRecord* squad[SQUAD];
static AgentRecord* boss;
static u64 counted_sleep_ms;

static u64 fight_tick() { return 1000 + FIGHT_MS; }
static u64 work_ms() { return time_now(1000); }
static void count_sleep(u32 ms) { counted_sleep_ms += ms; }

static u32 seed = 12345;
static u32 next_random()
{
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
}

static QueuedEvent fight_event(AgentRecord* player, u64 time)
{
    QueuedEvent e = {};
    e.ev.time = time;
    e.both_in_range = 1;
    e.ev.iff = 1;
    u32 kind = next_random() % 10;
    if (kind < 6) {
        e.category = CAT_STRIKEDAMAGE;
        e.ev.src_agent = player->id, e.ev.dst_agent = boss->id;
        e.ev.value = 500 + (i32)(next_random() % 1000);
        e.dst_logged = 1;
        e.kind_bits = 2;
    } else if (kind < 8) {
        e.category = CAT_STRIKEDAMAGE;
        e.ev.src_agent = boss->id, e.ev.dst_agent = player->id;
        e.ev.value = 300;
        e.src_logged = 1;
        e.kind_bits = 16;
    } else if (kind < 9) {
        e.category = CAT_BUFFAPPLY;
        e.ev.src_agent = squad[next_random() % SQUAD]->id, e.ev.dst_agent = player->id;
        e.ev.skill_id = fightfx::SKILL_BOON;
        e.ev.value = 2000, e.ev.shield_active = 1, e.ev.iff = 0;
    } else {
        e.category = CAT_BUFFREMOVE;
        e.ev.src_agent = player->id, e.ev.dst_agent = player->id;
        e.ev.skill_id = fightfx::SKILL_BOON;
        e.ev.buff_remove = 2, e.ev.shield_active = 1, e.ev.iff = 0;
    }
    return e;
}

static void fill_fight(CombatState* cs, u32 events)
{
    FightState* fs = fight_state_get();
    block_pool_clear(fs->squad_events);
    for (AgentRecord* a : squad) {
        block_pool_clear(a->fight_events);
        a->fight_start = 1000;
        a->last_activity = 1000 + FIGHT_MS;
    }
    for (u32 i = 0; i < events; i++) {
        AgentRecord* player = squad[next_random() % SQUAD];
        QueuedEvent e = fight_event(player, 1000 + (u64)i * FIGHT_MS / events);
        block_pool_push(fs->squad_events, &e);
        agent_classify_event(player, &e);
        block_pool_push(player->fight_events, &e);
    }
    cs->fight_start = 1000;
    fs->last_activity = 1000 + FIGHT_MS;
}

static PanelRecord* window(u32 kind, u32 n)
{
    PanelRecord* p = panel_make_numbered(panel_registry_get(), kind, n, nullptr, L"bench-missing.ini");
    ((u8*)&p->visible)[PANEL_PVE_BYTE] = 1;
    return p;
}

struct Figures {
    f64 forced_ms;
    f64 unforced_work_ms;
};

static Figures measure(CombatState* cs)
{
    Figures f = { 1e30, 1e30 };
    for (u32 run = 0; run < RUNS; run++) {
        cs->refresh_request = 1;
        u64 t0 = time_now(1000000);
        stats_refresh_windows(cs);
        f64 forced = (time_now(1000000) - t0) / 1000.0;
        // Unforced: every window due again, the sleeps counted and subtracted.
        BlockPoolWalk walk;
        for (auto* p = (PanelRecord*)block_pool_first(panel_registry_get()->panels, &walk); p;
             p = (PanelRecord*)block_pool_next(panel_registry_get()->panels, &walk))
            if (p->in_use && p->data && p->data_size == sizeof(AreaBuffsData))
                ((AreaBuffsData*)p->data)->last_rebuild = 0;
            else if (p->in_use && p->data && p->data_size >= sizeof(AreaStatsData))
                ((AreaStatsData*)p->data)->last_rebuild = 0;
        counted_sleep_ms = 0;
        t0 = time_now(1000000);
        stats_refresh_windows(cs);
        f64 unforced = (time_now(1000000) - t0) / 1000.0;
        if (forced < f.forced_ms)
            f.forced_ms = forced;
        if (unforced < f.unforced_work_ms)
            f.unforced_work_ms = unforced;
    }
    return f;
}

static void report(const char* what, u32 events, Figures f)
{
    printf("%-52s %9u %10.2f %10.2f %7u  %5.1f%%\n", what, events, f.forced_ms, f.unforced_work_ms, (u32)PERIOD_MS,
           100.0 * f.forced_ms / PERIOD_MS);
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
    printf("%-52s %9u %10.2f\n", "a pick of a squad history entry, 50 members", events, best);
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
    boss = fightfx::live_agent(200, AGENT_KIND_CHARACTER, 0);
    cs->map_pve = 1;
    panel_registry_construct(panel_registry_get());
    stats_window_points_connect();
    stats_pass_clock.tick = fight_tick;
    stats_pass_clock.work_ms = work_ms;
    stats_pass_clock.sleep = count_sleep;

    printf("%-52s %9s %10s %10s %7s  %6s\n", "windows", "events", "forced ms", "paced ms", "period",
           "share");
    printf("(paced: an unforced pass, its own sleeps not slept; share: forced time of the period, aim at most 10%%)\n");
    const u32 sizes[] = { 100000, 1000000 };
    for (u32 events : sizes) {
        fill_fight(cs, events);
        panel_registry_construct(panel_registry_get());
        window(PANEL_AREASTATS, 0);
        window(PANEL_AREASTATS, 1);
        report("two Area Stats windows", events, measure(cs));
        PanelRecord* buffs = window(PANEL_AREABUFFS, 0);
        auto* o = (AreaBuffsOptions*)buffs->params;
        o->lists[0][0] = fightfx::SKILL_BOON;
        report("  and an Area Buffs window", events, measure(cs));
        PanelRecord* squad_window = window(PANEL_AREASTATS, 2);
        ((AreaStatsOptions*)squad_window->params)->squad_fight = 1;
        report("  and a squad-fight Area Stats window (950 ms)", events, measure(cs));
        o->squad_fight = 1;
        report("  with the Area Buffs window on the squad's fight", events, measure(cs));
        report_pick(cs, events);
    }
    return 0;
}
