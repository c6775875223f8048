#pragma once
// The Area Graphs window ("squad"): every squad member's rate series stacked
// one graph per shown series, a player list below them, hover and selection
// of a player, a time range dragged across a graph, and the right-click menu
// that edits the window's options. The series come from the statistics pass
// (stats/area_graphs.h) through the two calls it is connected with here.
#include "foundation/types.h"
#include "stats/area_graphs.h"

struct AgentRecord;
struct CombatState;
struct PanelRecord;
struct StatsView;

// One entry of the ten-entry series table, built at the first game frame
// with the stat pages and kept in the CombatState; its pointers point into
// the window's options block.
struct GraphSeriesEntry {
    u8* shown;         // holds 1 for hidden when `inverted`
    u8 inverted;
    u8 buff_series;
    u8* max_hidden;
    f32* height_percent;
    const char* label;
};

// The "squad" window, the first time it is asked for (null without it).
PanelRecord* graphs_panel();
GraphsOptions* graphs_options(PanelRecord* panel);
SquadGraphData* graphs_data(PanelRecord* panel);
// The repairs applied to the stored values at the start of every frame.
void graphs_repair_options(GraphsOptions* o);
u32 graphs_series_shown(const GraphSeriesEntry* entry);

// Fills the CombatState's series table for the "squad" window (nothing
// without that window); from the first game frame.
void graphs_build_series_table(CombatState* cs);
const GraphSeriesEntry* graphs_series_table();

// Layout: one player's place in the list below the graphs, the number of
// player columns of a row width (at least 1), and the bins the pass should
// build for a plot width (0: no target).
f32 graphs_row_width(const GraphsOptions* o);
u32 graphs_column_count(f32 available_width, f32 row_width);
i32 graphs_bin_target(f32 available_width, f32 pixels_per_segment);
// Hover and selection no longer among the published players are dropped.
void graphs_check_players(SquadGraphData* d);
// The range dragged across a graph: a press at a fraction of its width, a
// release at another (fractions below 0 count as 0).
void graphs_range_press(CombatState* cs, const SquadGraphData* d, f32 fraction);
void graphs_range_release(CombatState* cs, const SquadGraphData* d, f32 fraction);
void graphs_window_draw(PanelRecord* panel, u32 ui_allowed, u32 in_combat);
void graphs_draw_graph(PanelRecord* panel, u32 series, f32 width, f32 height, const char* label);

// The statistics pass's two calls for this window, and the squad view's
// range mark for the player lists.
void* graphs_pass_build(CombatState* cs, u32 forced, AgentRecord* const* members, u32 count);
void graphs_pass_publish(void* built);
u32 graphs_squad_view_cut(const StatsView* view);
