#pragma once
// A player's name cell in the statistics windows' player lists: the
// character or account name, cut to a maximum length on whole characters,
// with the markers "*" (a pinned or history fight is shown) and "-" (the
// shown range is a chosen part of the fight).
#include "foundation/types.h"

struct AgentRecord;
struct StatsView;

enum { PLAYER_NAME_CELL_BYTES = 64, PLAYER_NAME_DEFAULT_LENGTH = 63 };

// The cell's text in out (PLAYER_NAME_CELL_BYTES): at most max_length
// characters in all (63 for 0; nothing at all for a negative length), the
// name losing whole characters so that the suffix always fits, and never
// more than 63 bytes.
u32 player_name_text(char* out, const char* name, const char* suffix, i32 max_length);

// The ranges a user chooses, kept by the details and Area Graphs windows.
// Null entries until that code connects: no range is chosen.
struct PlayerRangePoints {
    // The agent's chosen range (both ends non-zero), in ms: 1 with its ends.
    u32 (*chosen_range)(AgentRecord* agent, u64* start, u64* end);
    // The squad view is cut to the range chosen in the Area Graphs window.
    u32 (*squad_view_cut)(const StatsView* view);
};
extern PlayerRangePoints player_range_points;

// Prints the cell as one text item (callers test it for click and hover).
void player_name_cell(AgentRecord* agent, i32 max_length, u32 account_name, u32 squad_fight, const StatsView* view);

// The body of a player row's tooltip: the other name in the profession's
// colour, combat time, the chosen range or the last ms, and which fight is
// shown.
void player_tooltip(AgentRecord* agent, u32 account_name, u32 squad_fight, u32 normalized, u32 last_ms,
                    f32 combat_seconds);
