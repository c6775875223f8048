#pragma once
// The Area Graphs window's right-click menu: which series are shown and how
// high, the buff of the buff series, exclusions, timing, hidden professions
// and subgroups, and display and style options. Every control writes the
// window's options or runtime block at once.
#include "foundation/types.h"
#include "overlay/windows/area_graphs_window.h"

struct CombatState;
struct PanelRecord;

void graphs_context_menu(PanelRecord* panel);
void graphs_type_row(PanelRecord* panel, const GraphSeriesEntry* entry);
// One row of the manual buff-id list; sets *hovered when the row is hovered.
void graphs_buff_id_row(PanelRecord* panel, u32 list[GRAPHS_MANUAL_BUFFS], u32 row, u32* hovered);
// Rows of the manual list offered: every one up to the last non-zero entry
// (and the one after it, to add to), all of them when every entry is 0.
u32 graphs_manual_rows(const u32 list[GRAPHS_MANUAL_BUFFS]);
// "unhide all": professions, players and departed members shown again, read
// under the agent lock the pass publishes under.
void graphs_unhide_all(CombatState* cs, SquadGraphData* d);
