#pragma once
// The Area Stats windows ("chcli0", "chcli1", ...): the squad's players as a
// numbered list with one bar and one value each for the chosen stat page,
// their title and row texts, the page chooser and the right-click menu.
#include "foundation/types.h"
#include "overlay/stats_window_points.h"
#include "stats/area_stats_data.h"

struct PanelRecord;
struct StatPage;

// Draw and close callbacks of the kind (set with panel_set_callbacks).
void areastats_window_draw(PanelRecord* panel, u32 ui_allowed, u32 in_combat);
void areastats_close_callback(PanelRecord* panel);
void areastats_draw_bar(PanelRecord* panel, u32 colour_index, f32 cleave, f32 target, f32 width, f32 bar_padding_y);
// With "combine bars across windows": the fractions of a row of the given
// width as the window's part of the bar its group of windows shares.
void areastats_combined_fractions(PanelRecord* panel, f32* cleave, f32* target, f32 width);

// The window's two blocks at their full sizes, the page it shows (a stored
// page beyond the table shows as the damage page; the stored value stays) and
// that page's table entry (null before the table is built).
AreaStatsOptions* areastats_options(PanelRecord* panel);
AreaStatsData* areastats_data(PanelRecord* panel);
u32 areastats_page_shown(const AreaStatsOptions* options);
const StatPage* areastats_page_entry(u32 page);

// Texts, chooser and menu. The row buffer holds the worst case of a
// 31-character template of 15 tokens of 63 characters each.
enum { AREASTATS_TEXT_BYTES = 15 * 63 + 2 };
u32 areastats_format_row(PanelRecord* panel, AgentRecord* agent, const AreaStatsRowValues* values, f32 page_value,
                         char* out);
u32 areastats_format_title(PanelRecord* panel, const AreaStatsGroup* group, char* out);
void areastats_page_row(PanelRecord* panel, u32 fight_page, u32 normalized_page);
void areastats_context_menu(PanelRecord* panel);
