#pragma once
// The data block of a details window and the rows of its tables: what the
// statistics pass builds for one agent (skills, targets and subgroups in four
// directions, a summary, the cancel and removal lists, four graph series)
// and what the window keeps of its own. The pass publishes every table and
// series under the agent's own lock, and the window reads them under it.
//
// Directions, as an event's primary selector gives them for the agent:
// 0 it acts on a foe or handles a buff, 1 a foe acts on it or it gains or
// loses a buff, 2 it acts on a friend, 3 a friend acts on it.
#include "foundation/types.h"
#include "combat/stat_block.h"

struct AgentRecord;
struct BlockPool;
struct NameRecord;
struct SkillRecord;

enum {
    DETAIL_DIRECTIONS = 4,
    DETAIL_TARGET_CAPACITY = 32,   // a new window's target rows, and the step they grow by
    DETAIL_SUBGROUP_CAPACITY = 10, // a new window's subgroup rows
    DETAIL_SUBGROUP_GROWTH = 16,
    DETAIL_GRAPH_MIN_WIDTH = 4,    // narrower graphs would leave no bin to divide by
    DETAIL_EVENT_LINES = 120,
    DETAIL_LINE_BYTES = 384,
    DETAIL_INTERVAL_MS = 950,
};

// One (direction, merged skill, from a minion) row.
struct SkillEntry {
    SkillRecord* skill;
    u16 in_use;
    u16 buff_row;
    u16 from_minion;
    u16 strike_range_set, apply_range_set, condition_range_set;
    u32 hits;
    u32 pseudo_hits;
    u32 condition_ticks;
    u32 defiance_hits;
    u32 crowd_control_hits;
    f32 total;
    f32 condition_total;
    f32 defiance_total;
    f32 crowd_control_total;
    f32 min, condition_min;
    f32 max, condition_max;
    f32 to_own_subgroup;
    f32 to_squad;
    u32 shielded_strikes;
    f32 shield_total;
    f32 downed_total;
    u32 result_ticks;
    u32 groups;
    u32 condition_groups;
    u64 last_strike, last_apply, last_condition;
    f32 vs_target_total, vs_target_condition_total;
    f32 starts;
    f32 completions, completion_ms;
    f32 interruptions, interruption_ms;
    u32 plain_strikes;
    u32 result_1, result_2;
    u32 reduced;
    u32 results[5]; // results 3 to 7
    u32 empty_strikes;
    u32 kills, downs;
    u32 over_90, under_50, moving, flanking;
    f32 overstack_total, overstack_own_subgroup, overstack_squad;
    f32 manual_removal_total;
};

// One (direction, species or profession) row.
struct TargetEntry {
    NameRecord* name;
    u16 in_use;
    u32 id;   // the species of a character or gadget, the profession of a player
    u32 kind;
    f32 strike_damage;
    f32 condition_damage;
    f32 shield_damage;
    f32 foe_buff_durations, friendly_buff_durations;
    u32 strikes;
    u32 shielded_strikes;
    u32 foe_applications, friendly_applications;
    u32 result_1, result_2;
    u32 reduced;
    u32 results[5]; // results 3 to 7
    u32 moving, flanking;
};

struct SubgroupEntry {
    u32 subgroup;
    u16 in_use;
    f32 total; // summed application durations, ms
};

struct CancelEntry {
    u32 skill_id;
    u32 count;
    f32 time_wasted; // ms
};

// Keys of a removal list: the cleanse type and the strip type of buff.
enum { REMOVAL_KEY_CLEANSE = 0, REMOVAL_KEY_STRIP = 1 };
struct RemovalEntry {
    u32 skill_id;
    i32 count;
    i32 result_sum;
    u8 key;
    u64 buff_damage_sum;
    u64 value_sum;
};

// Each array has capacity + 1 entries, zero-filled: a walk over the rows
// stops at the first entry not in use. One heap block holds them all,
// starting with the first direction's entries.
struct DetailSkillTables {
    u32 capacity; // what the next build makes room for
    u32 rows;     // the capacity of the published build
    SkillEntry* entries[DETAIL_DIRECTIONS];
    SkillEntry** by_damage[DETAIL_DIRECTIONS]; // damage order: buff rows by condition total
    SkillEntry** by_total[DETAIL_DIRECTIONS];
};

struct DetailTargetTables {
    u32 capacity;
    u32 rows;
    TargetEntry* entries[DETAIL_DIRECTIONS];
    TargetEntry** order[DETAIL_DIRECTIONS];
};

struct DetailSubgroupTables {
    u32 capacity;
    u32 rows;
    SubgroupEntry* entries[DETAIL_DIRECTIONS];
    SubgroupEntry** order[DETAIL_DIRECTIONS];
};

// One side of the summary: the agent's own outgoing hits, its minions' or
// the incoming ones; counts are turned into percents of the hits. The three
// groups share this shape (the minion group leaves its rates, minion total
// and removals at 0).
struct DetailHitGroup {
    f32 rate, rate_vs_target; // damage per second of the tallies
    f32 total;                // plain rows
    f32 condition_total;      // buff rows
    f32 minion_total;         // every minion row
    f32 hits;
    f32 critical_pct, glance_pct, reduced_pct, under_50_pct, over_90_pct, moving_pct, flanking_pct;
    f32 downed_pct;           // of the tallies' damage
    f32 shield_total;
    f32 results[5];           // results 3 to 7
    f32 empty_strikes;
    f32 kills, downs;
    f32 strip_count;
    u64 strip_buff_damage, strip_value;
    f32 cleanse_count;
    u32 unused;
    u64 cleanse_buff_damage, cleanse_value;
    BlockPool* removals;      // RemovalEntry
};
static_assert(sizeof(DetailHitGroup) == 36 * 4, "a summary group is 36 slots");

struct DetailSummary {
    DetailHitGroup own, minion, incoming;
    f32 self_cleanse_count;
    u32 unused;
    u64 self_cleanse_buff_damage, self_cleanse_value;
    f32 completion_pct;   // own plain rows' completion time, of the fight
    f32 interruptions;
    f32 interruption_ms;
    f32 dodges;
    f32 dodge_pct;        // dodge time, of the fight, at most 100
    u32 unused_2;
    BlockPool* self_removals; // RemovalEntry
    BlockPool* cancels;       // CancelEntry
    f32 downed_ms;
    f32 seconds;          // at least 1
};
static_assert(sizeof(DetailSummary) == 126 * 4, "the summary is 126 slots");

// The graph series; each series' arrays share one heap block (the first
// array's address).
struct DamageSeries {
    f32* all;
    f32* target;
    u32 bins;
    f32 maximum;
};
struct SkillSeries {
    f32* value;
    f32* quiet;
    f32* active;
    u32 bins;
    f32 value_maximum;
    f32 count_maximum;
};
struct BuffSeries {
    f32* coverage;
    f32* given;
    u32 bins;
    f32 coverage_maximum, given_maximum;
};
struct TargetSeries {
    f32* damage;
    u32 bins;
    f32 maximum;
};

// The window's runtime block (zero-filled at creation, never saved).
struct DetailData {
    AgentRecord* agent;
    u64 agent_id;
    char* event_lines; // DETAIL_EVENT_LINES of DETAIL_LINE_BYTES
    char* skill_filter;
    char* target_filter;
    char* log_filter;
    u64 hovered_skill_row, hovered_target_row, hovered_subgroup_row; // written by the lists
    void* history_slot;
    void* list_node;
    u32 list_slot;
    u8 damage_graph_not_on_top;
    u8 incoming; // direction: 0 out, 1 in
    u8 buffs;
    u8 friendly; // direction: 0 hostile, 1 friendly
    u8 mode;     // 0 skills or buffs, 1 targets, 2 log, 3 buff distribution
    u8 hide_scroll_bar;
    u8 hide_index_numbers;
    i32 log_lines;
    u8 show_activation, show_buff_remove, show_buff_apply;
    u8 hide_buff_damage, hide_buff_heal, hide_strike_damage, hide_strike_heal, hide_minion;
    u8 detailed;
    u8 hide_defiance_damage, hide_crowd_control;
    u8 show_hidden_buffs;
    u8 hide_target;
    i32 rolling_window_ms; // the damage graph's window; 0 means 3500
    f32 button_width;
    u32 account_names;
    u32 range_selector; // non-zero: the squad's fight range instead of the agent's own
    u8 exclude_flags[6];
    u8 exclude_mask;
    u64 last_rebuild;
    DetailSkillTables skills;
    DetailTargetTables targets;
    DetailSubgroupTables subgroups;
    DamageBlock tallies;
    DetailSummary summary;
    i32 graph_width;
    DamageSeries damage;
    u32 chosen_skill; // skill id + 1, 0 none
    SkillSeries skill_series;
    u32 chosen_buff; // buff id + 1, 0 none
    BuffSeries buff_series;
    u32 chosen_target; // species or profession id + 1, 0 none
    u32 chosen_target_kind;
    TargetSeries target_series;
    f32 buff_average_selected; // coverage averaged over the chosen skill's hits
    f32 buff_average_all;      // and over all hits
};
enum { DETAIL_DATA_BYTES = 1104 }; // the runtime block a details window is made with
static_assert(sizeof(DetailData) <= DETAIL_DATA_BYTES, "the details record fits its block");
