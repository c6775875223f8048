#pragma once
// The two blocks of an Area Buffs window: its options (saved with the window
// as its "params", so the layout is a stored format), its runtime block,
// whose row array the statistics pass replaces, and the row itself.
#include <cstddef>
#include "foundation/types.h"

struct AgentRecord;

enum {
    AREABUFFS_COLUMNS = 24,
    AREABUFFS_MAX_ROWS = 50,
    AREABUFFS_OPTIONS_BYTES = 456,
    AREABUFFS_DATA_BYTES = 544,
    AREABUFFS_POLL_MS = 200,
};

#pragma pack(push, 1)
struct AreaBuffsOptions {
    i32 rows_shown;               // 0
    u8 incoming;                  // 4
    u8 hide_title_bar;            // 5
    u8 hide_scroll_bar;           // 6
    u8 hide_background;           // 7
    u8 hide_index_numbers;        // 8
    u8 reserved_9[3];
    i32 max_name_length;          // 12
    u8 name_colour_by_profession; // 16
    u8 name_colour_by_subgroup;   // 17
    u8 reserved_18;
    u8 bar_colour_by_subgroup;    // 19
    u8 hide_bars;                 // 20
    u8 reserved_21[3];
    f32 window_padding[2];        // 24
    u8 title_in_window_style;     // 32
    u8 no_red_loading_names;      // 33
    u8 self_on_top;               // 34
    u8 hide_self;                 // 35
    u8 current_list;              // 36: 0 list A, 1 list B
    u8 hide_profession_icons;     // 37
    u8 profession_text_column;    // 38
    u8 subgroup_average;          // 39
    u32 lists[2][AREABUFFS_COLUMNS]; // 40, 136; a list ends at its first 0
    char list_names[2][24];       // 232, 256
    u8 limit_to_nominal_max;      // 280
    u8 reserved_281;
    u8 limit_to_nominal_min;      // 282
    u8 subgroup_average_only;     // 283
    u8 min_max_line;              // 284
    u8 percent_of_hits;           // 285
    u8 percent_polled;            // 286
    u8 use_hits_taken[2];         // 287, 288: per list
    u8 subgroup_only;             // 289
    char shown_name[24];          // 290
    u8 title_is_list_name;        // 314
    u8 use_hits_boss[2];          // 315, 316: per list
    u8 self_only;                 // 317
    u8 volume_on_squad;           // 318
    u8 volume_on_subgroup;        // 319
    f32 bar_padding[2];           // 320
    u8 show_zero_columns;         // 328
    u8 sort_by_profession;        // 329
    u8 reserved_330[2];
    u32 last_ms;                  // 332
    u8 reserved_336[48];
    u8 hide_in_out_buttons;       // 384
    u8 hide_list_buttons;         // 385
    u8 hide_method_buttons;       // 386
    u8 reserved_387;
    i32 sort_window;              // 388
    u8 sort_match_window;         // 392
    u8 hide_header_row;           // 393
    u8 reserved_394;
    u8 anonymous;                 // 395
    u8 squad_fight;               // 396
    u8 exclude[6];                // 397
    u8 reserved_403;
    u8 ignore_active[2][AREABUFFS_COLUMNS]; // 404, 428
    u8 reserved_452;
    u8 account_names;             // 453
    u8 reserved_454[2];
};
#pragma pack(pop)
static_assert(sizeof(AreaBuffsOptions) == AREABUFFS_OPTIONS_BYTES, "stored layout");
static_assert(offsetof(AreaBuffsOptions, lists) == 40, "stored layout");
static_assert(offsetof(AreaBuffsOptions, percent_of_hits) == 285, "stored layout");
static_assert(offsetof(AreaBuffsOptions, use_hits_boss) == 315, "stored layout");
static_assert(offsetof(AreaBuffsOptions, last_ms) == 332, "stored layout");
static_assert(offsetof(AreaBuffsOptions, squad_fight) == 396, "stored layout");
static_assert(offsetof(AreaBuffsOptions, ignore_active) == 404, "stored layout");

// One player of an Area Buffs window. Each set is [0] list A, [1] list B; a
// rebuild fills only the set of the window's current list.
struct AreaBuffsRow {
    AgentRecord* agent;
    f32 hit_samples;
    f32 time_samples;
    f32 range;
    f32 hit_sums[2][AREABUFFS_COLUMNS];
    f32 polled_sums[2][AREABUFFS_COLUMNS];
    f32 received[2][AREABUFFS_COLUMNS];
    f32 generated[2][AREABUFFS_COLUMNS];
    f32 to_squad[2][AREABUFFS_COLUMNS];
    f32 to_subgroup[2][AREABUFFS_COLUMNS];
};

// The window number, the visibility pointers and the last rebuild sit where
// the registry writes them when it makes the window.
struct AreaBuffsData {
    u32 window_number;
    u32 shown_columns;
    f32* cell_values;
    f32* column_sums;
    f32* subgroup_sums;
    u32 shown_rows;
    AgentRecord* sorted_rows[AREABUFFS_MAX_ROWS];
    u32 row_count;          // written by the pass
    u32* current_list;
    AgentRecord* hovered_agent;
    u32 hovered_cell;
    u8 exclude_mask;        // written by the pass
    void* history_picker_slot;
    f32 button_width;
    u64 last_rebuild;       // written by the pass
    AreaBuffsRow* rows;     // written by the pass: AREABUFFS_MAX_ROWS rows, replaced whole
    void* list_node;
    u8* shown_pve;
    u8* shown_other;
    u8 delete_on_close;
    u8 reserved[15];
};
static_assert(sizeof(AreaBuffsData) == AREABUFFS_DATA_BYTES, "the registry makes blocks of this size");
static_assert(offsetof(AreaBuffsData, last_rebuild) == 488, "the registry clears it to ask for a rebuild");
static_assert(offsetof(AreaBuffsData, shown_pve) == 512 && offsetof(AreaBuffsData, shown_other) == 520,
              "the registry points these at the window's visibility bytes");
