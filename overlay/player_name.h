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

// Whether the agent's shown range is a chosen part of the fight (the details
// window's range without the squad flag, the Area Graphs window's range with
// it). Null until the code that keeps those ranges connects: no marker.
extern u32 (*player_range_chosen)(AgentRecord* agent, u32 squad_fight, const StatsView* view);

// Prints the cell as one text item (callers test it for click and hover).
void player_name_cell(AgentRecord* agent, i32 max_length, u32 account_name, u32 squad_fight, const StatsView* view);
