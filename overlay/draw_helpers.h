#pragma once
// Recurring pieces of the statistics windows, drawn with Dear ImGui inside a
// window the caller has begun: the two-part bar behind a list row, text with
// colour tags, label and value rows, the damage and health tooltip lines and
// the fight-history pickers. Render thread only; no state of their own.
#include "foundation/types.h"
#include "imgui.h"

struct AgentRecord;

// An entry of the core colour table; white while the table is not made yet
// or for an entry beyond it.
ImVec4 overlay_core_colour(u32 entry);

enum {
    TAGGED_WORD_BYTES = 384,    // a word is drawn in pieces of at most 383 bytes of whole characters
    LABEL_ROW_VALUE_BYTES = 64, // the value text of a label row
};

// Two bars at one place: fraction a in the bar colour, b over it in the text
// colour of the profession tables (or the subgroup tables); both clamped to 1.
// The cursor returns to the row's start.
void draw_split_bar(u32 colour_index, f32 a, f32 b, f32 width, f32 bar_padding_y, u32 by_subgroup);
// "<c=#RRGGBB>...</c>" spans, line breaks and word wrap; with `indent` a
// wrapped line starts with two spaces.
void draw_tagged_text(const char* text, u32 indent);
void draw_label_uint_row(const char* label_format, const char* label_argument, const char* value_format, u64 value,
                         f32 right_pad);
void draw_label_float_row(const char* label_format, const char* label_argument, const char* value_format,
                          const f32* value, f32 right_pad);

struct DamageParts {
    f32 strike, condition, minions, shield;
};
void draw_damage_line(f32 total, f32 seconds, const DamageParts* parts);
void draw_health_line(const char* label, f32 percent, f32 maximum, f32 minion_percent, f32 minion_maximum);

// Menu contents; the number of history entries drawn. `hovered` is the
// caller's word for the entry under the mouse.
u32 draw_agent_history_picker(AgentRecord* agent, void** hovered);
u32 draw_squad_history_picker(void** hovered);
// What the squad picker stores in `hovered` while "current" is under the mouse.
const void* squad_history_current_marker();
