#pragma once
// The two blocks of an Area Stats window: its options (saved with the window
// as its "params", so the layout is a stored format) and its runtime block,
// which the statistics pass fills with rows and the window's draw sorts and
// sums every frame.
#include "foundation/types.h"
#include "combat/stat_block.h"

struct AgentRecord;

enum { AREASTATS_MAX_ROWS = 50, AREASTATS_PAGE_COUNT = 43, AREASTATS_OPTIONS_BYTES = 324 };

#pragma pack(push, 1)
struct AreaStatsOptions {
    char row_template_pve[32];   // 0
    char row_template_other[32]; // 32
    char old_title_pve[16];      // 64, read only
    char old_title_other[16];    // 80, read only
    i32 rows_shown;              // 96
    i32 window_width;            // 100
    f32 window_padding[2];       // 104
    u8 incoming;                 // 112
    u8 reserved_113;
    u8 friendly;                 // 114
    u8 hide_title_bar;           // 115
    u8 hide_scroll_bar;          // 116
    u8 hide_background;          // 117
    u8 combat_time_column;       // 118
    u8 sort_per_second;          // 119
    u8 sort_vs_target;           // 120
    u8 reserved_121[7];
    u8 bar_colour_by_subgroup;   // 128
    u8 reserved_129;
    u8 hide_index_numbers;       // 130
    u8 reserved_131[3];
    u8 title_in_window_style;    // 134
    u8 reserved_135;
    i32 max_name_length;         // 136
    u8 no_default_title;         // 140
    u8 reserved_141;
    u16 page;                    // 142
    u8 detail_friendly;          // 144
    u8 detail_incoming;          // 145
    u8 detail_activation;        // 146
    u8 detail_buff_remove;       // 147
    u8 detail_buff_apply;        // 148
    u8 detail_hide_buff_damage;  // 149
    u8 detail_hide_buff_heal;    // 150
    u8 detail_hide_strike_damage; // 151
    u8 detail_hide_strike_heal;  // 152
    u8 detail_hide_minion;       // 153
    u8 detail_detailed;          // 154
    u8 reserved_155[3];
    u8 exclude[6];               // 158: vs players, vs npcs, vs gadgets, from players, from npcs, from gadgets
    u8 no_red_loading_names;     // 164
    u8 reserved_165[3];
    u32 last_ms;                 // 168: only calculate the last N ms, 0 off
    u8 self_on_top;              // 172
    u8 hide_self;                // 173
    u8 detail_hide_defiance;     // 174
    u8 reserved_175;
    u8 name_colour_by_profession; // 176
    u8 name_colour_by_subgroup;  // 177
    char shown_name[24];         // 178
    u8 hide_profession_icons;    // 202
    char title_template_pve[32]; // 203
    char title_template_other[32]; // 235
    u8 profession_text_column;   // 267
    i32 detail_stride_ms;        // 268
    u8 detail_show_hidden_buffs; // 272
    u8 detail_hide_target;       // 273
    u8 pad_with_spaces;          // 274
    u8 reserved_275[2];
    u8 self_only;                // 277
    u8 reserved_278[2];
    f32 bar_padding[2];          // 280
    u8 hide_target_bar;          // 288
    u8 hide_cleave_bar;          // 289
    u8 hide_units;               // 290
    u8 sort_by_subgroup;         // 291
    u8 sort_by_profession;       // 292
    u8 sort_match_window;        // 293
    u8 reserved_294[2];
    i32 match_window;            // 296: 1-based; 0 = own number for combining bars
    u8 match_scroll;             // 300
    u8 anonymous;                // 301
    u8 combine_bars;             // 302
    u8 reserved_303;
    i32 min_height;              // 304
    f32 title_align[2];          // 308
    u8 no_focus;                 // 316
    u8 detail_hide_crowd_control; // 317
    u8 squad_fight;              // 318
    u8 reserved_319;
    u8 account_names;            // 320
    u8 reserved_321[3];
};
#pragma pack(pop)
static_assert(sizeof(AreaStatsOptions) == AREASTATS_OPTIONS_BYTES, "stored layout");
static_assert(offsetof(AreaStatsOptions, page) == 142, "stored layout");
static_assert(offsetof(AreaStatsOptions, exclude) == 158, "stored layout");
static_assert(offsetof(AreaStatsOptions, title_template_pve) == 203, "stored layout");
static_assert(offsetof(AreaStatsOptions, squad_fight) == 318, "stored layout");

// Sums and maxima of one direction of the damage page: dealt, friendly dealt,
// taken, friendly taken (in that order in a window's four records).
struct AreaStatsGroup {
    i32 sum_total, sum_rate, max_total, max_rate;
    i32 sum_target_total, sum_target_rate, max_target_total, max_target_rate;
};

struct AreaStatsRowValues {
    i32 total, rate;
    f32 percent;
    i32 target_total, target_rate;
    f32 target_percent;
};

// The window number sits where the registry writes it when it makes the window.
struct AreaStatsData {
    u8 page_checks[AREASTATS_PAGE_COUNT];
    AgentRecord* hovered;
    u32 window_number;
    void* history_picker_slot;
    // written by the statistics pass, under the registry lock and then the agent lock
    u8 exclude_mask;
    u32 row_count;
    AgentRecord* row_agents[AREASTATS_MAX_ROWS];
    DamageBlock row_tallies[AREASTATS_MAX_ROWS];
    StatBlock row_stats[AREASTATS_MAX_ROWS];
    // rebuilt by every draw
    AgentRecord* sorted_rows[AREASTATS_MAX_ROWS];
    AreaStatsGroup groups[4];
    f32 key_total;
    f32 largest_total;
    f32 largest_rate;
    f32 smallest_total;
    void* list_node;
    f32 scroll_position;
    u64 last_rebuild;
    u8* shown_pve;
    u8* shown_other;
    u8 delete_on_close;
};
static_assert(offsetof(AreaStatsData, window_number) == 56, "the registry writes the number there");
