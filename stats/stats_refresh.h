#pragma once
// The statistics pass of the 100 ms tick thread: answers the windows' history
// requests, trims the squad and personal fight histories, collects the squad
// members and rebuilds the data blocks behind the open statistics windows,
// each kind on its own interval. A forced pass (refresh_request) rebuilds
// everything at once; otherwise every unit of work is followed by a sleep as
// long as the unit took.
#include "foundation/types.h"

struct AgentRecord;
struct CombatState;
struct PanelRecord;

enum {
    STATS_MAX_MEMBERS = 50,
    AREASTATS_INTERVAL_MS = 50,
    AREASTATS_SQUAD_INTERVAL_MS = 950,
    AREABUFFS_INTERVAL_MS = 950,
};

enum StatsWindowList { STATS_LIST_AREASTATS, STATS_LIST_AREABUFFS, STATS_LIST_DETAILS };

// The windows, as the overlay keeps them. The statistics code sits below the
// overlay, so the overlay sets these at start-up; a pass with the list entries
// null rebuilds no window (the history and member steps still run).
struct StatsWindowPoints {
    // The registry lock; windows read published rows under it and then the
    // agent lock. Lists are walked under it.
    void (*registry_lock)();
    void (*registry_unlock)();
    // The lock of the details list, which its windows' removal takes. It
    // comes before any agent's own lock: the details builders publish under
    // the agent's lock while the pass holds this one.
    void (*details_lock)();
    void (*details_unlock)();
    // The windows of a list in list order: how many entries it has, and up to
    // `capacity` of its live windows into out (the number written).
    u32 (*list_count)(u32 list);
    u32 (*list_windows)(u32 list, PanelRecord** out, u32 capacity);
    // 1 while the window is still in the list (its removal may come mid-pass).
    u32 (*list_contains)(u32 list, PanelRecord* panel);
    // The window's options and runtime blocks, at least n bytes.
    u8* (*params)(PanelRecord* panel, u64 n);
    u8* (*data)(PanelRecord* panel, u64 n);
    // Non-zero visible word.
    u32 (*is_open)(PanelRecord* panel);
    u32 (*areastats_is_visible)(PanelRecord* panel);
    u32 (*areabuffs_is_visible)(PanelRecord* panel);
    // Later steps. A details window's tables and series, built and published
    // by the details code (under the agent's own lock) while the pass holds
    // the details-list lock; 1 when it was rebuilt (it was due, open, with an
    // agent), so that the pass paces after it.
    u32 (*details_rebuild)(PanelRecord* panel, u32 forced, u64 tick, AgentRecord* const* members, u32 count);
    // The Area Graphs series: built without locks (null: nothing due or no bin
    // target yet), then published under the agent lock.
    void* (*graphs_build)(CombatState* cs, u32 forced, AgentRecord* const* members, u32 count);
    void (*graphs_publish)(void* built);
};
extern StatsWindowPoints stats_window_points;

// The clock of the pass; tests and the benchmark swap in their own.
struct StatsPassClock {
    u64 (*tick)();          // timeGetTime ms: schedules and last rebuilds
    u64 (*work_ms)();       // performance-counter ms: what a unit took
    void (*sleep)(u32 ms);  // the pacing sleep
    // Called right before each publication (tests use it to order a removal).
    void (*before_publish)(CombatState* cs);
};
extern StatsPassClock stats_pass_clock;
void stats_pass_clock_reset();

// What the last pass did, for tests and the benchmark.
struct StatsPassReport {
    u32 forced;
    u32 members;
    u32 areastats_rebuilt;
    u32 areastats_shared; // windows that took another window's walks
    u32 areabuffs_rebuilt;
    u32 details_rebuilt;
    u32 graphs_built;
    u64 slept_ms;
};
extern StatsPassReport stats_pass_report;

void stats_refresh_windows(CombatState* cs);
// Registers the pass on the 100 ms tick thread, after the per-agent poll.
void stats_refresh_connect();
