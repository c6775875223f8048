#pragma once
// The local player's two small windows: Self Stats ("dps": damage, healing
// and barrier per second or as totals, against the target and against
// everything) and Self Skills ("skills": the player's skill rows with bars).
// Both read the data of "dps", recomputed at most every 100 ms while either
// is drawn. Render thread.
#include "foundation/types.h"
#include "stats/details_data.h"
#include "stats/self_counters.h"

struct PanelRecord;

// "dps" options (24 bytes), byte offsets.
enum {
    SELFSTATS_PARAMS_BYTES = 24,
    SELFSTATS_INCOMING = 0,
    SELFSTATS_NO_TITLE_BAR = 1,
    SELFSTATS_NO_BACKGROUND = 2,
    SELFSTATS_TOTALS = 3,
    SELFSTATS_NO_DAMAGE = 4,
    SELFSTATS_NO_HEALING = 5,
    SELFSTATS_NO_CLEAVE = 6,
    SELFSTATS_NO_TARGET = 7,
    SELFSTATS_NO_LABELS = 8,
    SELFSTATS_PADDING = 12, // f32 x, y
    SELFSTATS_BARRIER = 20,
};
// "skills" options (24 bytes), byte offsets.
enum {
    SELFSKILLS_PARAMS_BYTES = 24,
    SELFSKILLS_ROWS = 0,  // i32, 0 = 10
    SELFSKILLS_WIDTH = 4, // i32, 0 = 300
    SELFSKILLS_PADDING = 8,
    SELFSKILLS_INCOMING = 16,
    SELFSKILLS_FRIENDLY = 17,
    SELFSKILLS_NO_TITLE_BAR = 18,
    SELFSKILLS_NO_SCROLL_BAR = 19,
    SELFSKILLS_NO_BACKGROUND = 20,
    SELFSKILLS_NO_INDEX = 22,
    SELFSKILLS_DEFAULT_ROWS = 10,
    SELFSKILLS_DEFAULT_WIDTH = 300,
    SELFSKILLS_DATA_BYTES = 8,
};

struct SelfStatsData {
    SelfStatsCounters counters;
    SelfStatsCounters counters_vs_target;
    u64 last_refresh;
    void* history_hovered;
    DetailSkillTables skills;
};
enum { SELFSTATS_DATA_BYTES = 408, SELF_REFRESH_MS = 100 };
static_assert(sizeof(SelfStatsData) <= SELFSTATS_DATA_BYTES, "the data fits its block");

void selfstats_window_draw(PanelRecord* panel, u32 ui_allowed, u32 in_combat);
void selfskills_window_draw(PanelRecord* panel, u32 ui_allowed, u32 in_combat);
// Recomputes the data of "dps" for the local player when 100 ms have passed
// since the last time. The caller holds no agent's lock: the details-list
// lock goes first, then the player's own.
void selfstats_refresh(PanelRecord* dps);
// A value of the window: a total of the counters in the chosen direction
// divided by the divisor, cut to a whole number. row 0 damage, 1 healing,
// 2 barrier.
i32 selfstats_value(const SelfStatsCounters* c, u32 incoming, u32 row, f32 divisor);

void self_windows_connect();
