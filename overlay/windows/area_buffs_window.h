#pragma once
// The Area Buffs windows ("bufftable0", "bufftable1", ...): one row per squad
// player and one column per buff of the window's current buff list, each
// cell how much of the buff the player had or gave, with optional subgroup
// average rows, title-bar buttons for direction, list and method, the buff
// list editors and the right-click menu.
#include "foundation/types.h"
#include "stats/area_buffs_data.h"

struct AgentRecord;
struct CombatState;
struct PanelRecord;

// Draw and close callbacks of the kind (set with panel_set_callbacks).
void areabuffs_window_draw(PanelRecord* panel, u32 ui_allowed, u32 in_combat);
void areabuffs_close_callback(PanelRecord* panel);

// The game's first frame: the skill record of every buff id that an Area
// Buffs window lists exists, so that the pass and the headers find them.
void areabuffs_first_frame(CombatState* cs);

// The window's two blocks at their full sizes.
AreaBuffsOptions* areabuffs_options(PanelRecord* panel);
AreaBuffsData* areabuffs_data(PanelRecord* panel);
// What every draw repairs first (the default lists and names, the paddings,
// the last-milliseconds floor), so that the repaired values are also saved.
void areabuffs_normalise(AreaBuffsOptions* o);
// The ids of a list up to its first 0 (at most AREABUFFS_COLUMNS).
u32 areabuffs_list_length(const u32* list);

enum {
    AREABUFFS_SUBGROUPS = 50,
    // Every player cell's key lies below the first subgroup cell's key.
    AREABUFFS_KEY_ROW_STEP = 1000000,
    AREABUFFS_KEY_SUBGROUP_BASE = (AREABUFFS_MAX_ROWS + 1) * AREABUFFS_KEY_ROW_STEP,
};
// The key of the cell in column k of a player row with r rows still to draw
// (1..50), and of the cell of subgroup s (0..49).
u32 areabuffs_player_cell_key(u32 column, u32 rows_left);
u32 areabuffs_subgroup_cell_key(u32 column, u32 subgroup);

// Cell values per mille of one stack or one full duration: cells is rows x
// AREABUFFS_COLUMNS, subgroup_sums AREABUFFS_SUBGROUPS x AREABUFFS_COLUMNS,
// both zeroed by the caller. A row's values come from the pass's row of its
// agent with the window's direction and method; subgroups beyond the table
// add to no subgroup.
void areabuffs_compute_matrix(PanelRecord* panel, const u32* list, AgentRecord* const* sorted, u32 rows, f32* cells,
                              f32* subgroup_sums);
// Per column the sum over the rows (each row counting at least 1 while zero
// columns are shown); the number of columns whose sum is non-zero.
u32 areabuffs_column_sums(PanelRecord* panel, const u32* list, u32 rows, const f32* cells, f32* sums);

// Menu parts (area_buffs_menu.cpp).
void areabuffs_context_menu(PanelRecord* panel);
void areabuffs_buff_list_editor(PanelRecord* panel, u32 list);
