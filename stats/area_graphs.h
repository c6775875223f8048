#pragma once
// The Area Graphs series: for every collected squad member ten rate series
// over the shown fight (damage out and in, the same against the target,
// cleanses and strips out and in, and the coverage of one chosen buff given
// and received), built by the statistics pass into a fresh block and swapped
// into the window's runtime block under the agent lock. The window's two
// blocks are defined here, below the overlay that draws them.
#include <cstddef>
#include "foundation/types.h"

struct AgentRecord;
struct BlockPool;
struct CombatState;

enum {
    GRAPH_SERIES = 10,
    GRAPHS_MAX_PLAYERS = 50,
    GRAPHS_PARAMS_BYTES = 228,
    GRAPHS_DATA_BYTES = 624,
    GRAPHS_BUILD_INTERVAL_MS = 950,
    GRAPHS_MANUAL_BUFFS = 24,
    GRAPHS_MIN_STRIDE_MS = 3500,
    GRAPHS_DEFAULT_BUFF = 740,
    GRAPHS_PROFESSIONS = 10,
    GRAPHS_SUBGROUPS = 50,
};

enum GraphSeriesIndex {
    SERIES_DPS_OUT,
    SERIES_DPS_IN,
    SERIES_DPS_OUT_TARGET,
    SERIES_DPS_IN_TARGET,
    SERIES_CLEANSE_OUT,
    SERIES_CLEANSE_IN,
    SERIES_STRIP_OUT,
    SERIES_STRIP_IN,
    SERIES_BUFF_OUT,
    SERIES_BUFF_IN,
};

// The window's options, saved with it as its "params": a stored format.
#pragma pack(push, 1)
struct GraphsOptions {
    u8 dps_out_hidden;           // 0: the one series shown by default
    u8 dps_in_shown;             // 1
    u8 cleanse_out_shown;        // 2
    u8 cleanse_in_shown;         // 3
    u8 strip_out_shown;          // 4
    u8 strip_in_shown;           // 5
    u8 subgroup_colours;         // 6
    u8 title_in_window_style;    // 7
    i32 last_ms;                 // 8: 0 the whole range
    u8 hide_icons;               // 12
    u8 profession_text;          // 13
    u8 reserved_14[2];
    i32 squad_rows;              // 16
    u8 hide_scroll_bar;          // 20
    u8 reserved_21[3];
    i32 stride_ms;               // 24
    f32 height_dps_out;          // 28
    f32 height_dps_in;           // 32
    f32 height_cleanse_out;      // 36
    f32 height_cleanse_in;       // 40
    f32 height_strip_out;        // 44
    f32 height_strip_in;         // 48
    f32 pixels_per_segment;      // 52
    u8 full_range;               // 56: 0 rolling
    u8 auto_select_self;         // 57
    u8 reserved_58[2];
    f32 non_selected_opacity;    // 60: percent
    u8 buff_out_shown;           // 64
    u8 buff_in_shown;            // 65
    u8 reserved_66[2];
    u32 buff_id;                 // 68
    u32 manual_buffs[GRAPHS_MANUAL_BUFFS]; // 72
    f32 height_buff_out;         // 168
    f32 height_buff_in;          // 172
    u8 keep_selected_colour;     // 176
    u8 reserved_177[3];
    f32 non_highlighted_opacity; // 180: percent
    u8 unique_colours;           // 184
    u8 dps_out_target_shown;     // 185
    u8 dps_in_target_shown;      // 186
    u8 reserved_187;
    f32 height_dps_out_target;   // 188
    f32 height_dps_in_target;    // 192
    u8 max_labels[20];           // 196: series s's "max" hidden at byte 1 + 2s
    u8 exclude[6];               // 216
    u8 hide_title_buttons;       // 222
    u8 reserved_223;
    u8 account_names;            // 224
    u8 reserved_225[3];
};
#pragma pack(pop)
static_assert(sizeof(GraphsOptions) == GRAPHS_PARAMS_BYTES, "the stored options block");
static_assert(offsetof(GraphsOptions, manual_buffs) == 72 && offsetof(GraphsOptions, height_buff_out) == 168,
              "buff fields");
static_assert(offsetof(GraphsOptions, max_labels) == 196 && offsetof(GraphsOptions, exclude) == 216, "tail fields");

// The window's runtime block. The pass writes the published series and the
// fields above `subgroups_seen`; the window writes the rest.
struct SquadGraphData {
    u64 last_rebuild; // tick of the last build
    u8 exclude_mask;
    u8 reserved_9[3];
    i32 graph_bin_target; // most bins the window can show; 0 until it has drawn
    f32* series;          // GRAPHS block layout below; freed when replaced
    u32 bins;
    u32 players;
    AgentRecord* agents[GRAPHS_MAX_PLAYERS];
    u64 range_start, range_end;
    u8 subgroups_seen[GRAPHS_SUBGROUPS];
    u8 hidden_professions[GRAPHS_PROFESSIONS];
    u8 hidden_subgroups[GRAPHS_SUBGROUPS];
    AgentRecord* graph_hovered;
    AgentRecord* graph_hovered_copy;
    AgentRecord* graph_selected;
    AgentRecord* graph_auto_selected;
    u32 graph_map_id;
    u32 hovered_buff_id;
    f32 header_row_width;
    void* history_hovered; // the squad history picker's entry under the mouse
};
static_assert(sizeof(SquadGraphData) <= GRAPHS_DATA_BYTES, "fits the kind's runtime block");

// Series block: GRAPH_SERIES maxima, then per player its AgentRecord pointer
// and GRAPH_SERIES runs of `bins` values (series s of a player at s * bins + b).
u64 graphs_block_bytes(u32 bins, u32 players);
f32* graphs_block_values(f32* block, u32 bins, u32 player); // the player's first run
AgentRecord** graphs_block_agent(f32* block, u32 bins, u32 player);

// What one build needs besides the pool: the range, the bin target and the
// options, read once.
struct GraphsBuildInputs {
    BlockPool* events;
    u64 start, end;
    i32 bin_target;
    i32 stride_ms;
    i32 last_ms;
    u8 full_range;
    u8 mask;
    u32 buff_id;        // 0: no buff series
    u64 target_id;      // 0: target events are those of logged bosses
    u32 target_species;
    u32 pass_stamp;     // marks the pool copies' cached rows
};

// A built block with what it is published with.
struct GraphsBuilt {
    f32* series;
    u32 bins, players;
    AgentRecord* agents[GRAPHS_MAX_PLAYERS];
    u64 start, end;
    u8 mask;
    u8 subgroups_seen[GRAPHS_SUBGROUPS];
    SquadGraphData* into;
};

// Bin count and length for a range and target: 0 bins when there is no
// target (<= 0).
void graphs_bins(u64 start, u64 end, i32 bin_target, u32* bins, u32* bin_seconds);
// Builds the series of the members over the inputs; null when no memory or no
// bin target. The caller frees it with graphs_built_free unless published.
GraphsBuilt* graphs_build_series(CombatState* cs, const GraphsBuildInputs* inputs, AgentRecord* const* members,
                                 u32 count);
void graphs_built_free(GraphsBuilt* built);

// The pass's step: the inputs from the CombatState and the window's blocks;
// null when nothing is due (not forced and built less than the interval ago)
// or there is no bin target.
GraphsBuilt* area_graphs_build(CombatState* cs, u32 forced, u64 now, const GraphsOptions* options,
                               SquadGraphData* data, AgentRecord* const* members, u32 count);
// Under the agent lock: swaps the block in and frees the previous one.
void area_graphs_publish(GraphsBuilt* built);
