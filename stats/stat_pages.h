#pragma once
// The stat pages an Area Stats window ranks its rows by, the damage page's 16
// variants, the two player orders used as secondary sorts, and the damage
// page's group sums and row values. Comparators are qsort comparators over
// arrays of AgentRecord pointers; they leave each row's value in its agent's
// sort key and set the CombatState's sort context words.
#include "foundation/types.h"
#include "stats/area_stats_data.h"

struct CombatState;
struct PanelRecord;

enum { STAT_PAGE_COUNT = 43, STAT_PAGE_NORMALIZED = 4 };

typedef int (*StatPageCompare)(const void* a, const void* b);

struct StatPage {
    StatPageCompare compare; // null for page 0, the damage page
    const char* label;
    const char* unit;    // null: no unit
    const char* tooltip; // null: no tooltip
    u32 flags;
};

// Fills the 42 pages from the StringTable; once, from the first game frame.
void stats_build_page_table(CombatState* cs);

int players_by_profession_cmp(const void* a, const void* b);
int players_by_subgroup_cmp(const void* a, const void* b);

StatPageCompare areastats_pick_comparator(const AreaStatsOptions* options);
AreaStatsGroup* areastats_pick_group(AreaStatsGroup groups[4], u32 incoming, u32 friendly);
int areastats_group_add_row(AgentRecord* agent, AreaStatsGroup groups[4], const DamageBlock* block, u32 in_combat,
                            u32 every_row, f32 seconds);
int areastats_group_add_pair(AreaStatsGroup* group, i32 total, i32 target_total, f32 factor, f32 seconds);
int areastats_row_values(const DamageBlock* block, const AreaStatsGroup* group, AreaStatsRowValues* out, u32 incoming,
                         u32 friendly, AgentRecord* agent, u32 last_ms);
