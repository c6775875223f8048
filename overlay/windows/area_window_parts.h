#pragma once
// What the Area Stats and the Area Buffs windows draw alike: the boxes and
// fields of their right-click menus and the menu parts built of them, the
// style pushes of a draw, the window begin and the close callback's save.
// Where the two differ, the caller passes its own texts and option bytes.
#include "foundation/types.h"
#include "imgui.h"

struct AgentRecord;
struct BlockPool;
struct PanelRecord;
struct PanelRegistry;

// --- menu boxes and fields ---------------------------------------------------------------

// A byte shown as a box; true when the click changed it.
bool area_check(const char* label, u8* byte);
// A byte that stores the opposite of what its box says ("hide ...").
bool area_check_inverted(const char* label, u8* byte);
void area_tooltip(const char* shown);
void area_input_int(const char* label, i32* value, f32 width);
// A stored text need not end inside its field: it is read up to the field's
// size at most; out holds bytes + 1.
void area_stored_text(char* out, const char* field, u32 bytes);
// Edits a field of at most 63 bytes; a text of the field's full size is
// stored without its zero.
void area_input_text(const char* label, char* field, u32 bytes, f32 width);

// --- menu parts ----------------------------------------------------------------------------

// The popup "###pconf" with the menu's frame padding pushed; area_menu_end
// draws the position section and the window's name line and closes both.
bool area_menu_begin();
void area_menu_end(PanelRecord* panel, const char* shown_name, u32 name_bytes);
// The "Data" heading and the group history picker, left indented by the
// returned width.
f32 area_data_part(void** history_picker_slot);
// The number of the Area Stats window to follow, with that window's tooltip.
void area_match_window_input(i32* number);
// "combat time": the squad-fight box (a change asks for a refresh) and,
// where the window offers it, the last-milliseconds field.
void area_combat_time_menu(u8* squad_fight, u32* last_ms, bool with_last_ms);

// The option bytes of the index, profession, name and self boxes of a
// "Display" menu.
struct AreaPlayerBoxes {
    u8* hide_index_numbers;
    u8* profession_text_column;
    u8* hide_profession_icons;
    u8* account_names;
    u8* name_colour_by_profession;
    u8* name_colour_by_subgroup;
    u8* no_red_loading_names;
    u8* self_on_top;
    u8* hide_self;
    u8* self_only;
    u8* anonymous;
};
void area_player_boxes(const AreaPlayerBoxes& b);
void area_row_limits(i32* max_name_length, i32* rows_shown);
// The padding fields of a "Style" menu (title_align may be null) and the
// window's shown name.
void area_padding_fields(f32* window_padding, f32* title_align, f32* bar_padding);
void area_shown_name_field(char* shown_name, u32 bytes);

// --- draw ---------------------------------------------------------------------------------

// Pushes counted so that every path out of a draw pops exactly them.
struct StyleStack {
    int vars = 0, colours = 0;
    void var(ImGuiStyleVar which, ImVec2 v)
    {
        ImGui::PushStyleVar(which, v);
        vars++;
    }
    void colour(ImGuiCol which, ImVec4 c)
    {
        ImGui::PushStyleColor(which, c);
        colours++;
    }
    void pop_vars(int n)
    {
        n = n < vars ? n : vars;
        ImGui::PopStyleVar(n);
        vars -= n;
    }
    void pop_colours(int n)
    {
        n = n < colours ? n : colours;
        ImGui::PopStyleColor(n);
        colours -= n;
    }
    void pop_all()
    {
        pop_vars(vars);
        pop_colours(colours);
    }
};

ImVec4 area_colour_of(const f32* table, u32 entry);
// The window's own padding and see-through background, pushed on the
// stack; whether a padding was pushed (the last var on the stack).
bool area_push_window_style(StyleStack& stack, const f32* window_padding, u8 hide_background);
// Paddings are whole pixels; one that is not a number is none.
void area_round_paddings(f32* window_padding, f32* bar_padding);
// The window's Begin: a title in the window's style has no close button;
// the window padding pushed on the stack is the window's own and is popped
// after Begin, so that menus and tooltips keep theirs. Whether the window
// draws; *open turns false when the close button was clicked.
bool area_window_begin(PanelRecord* panel, StyleStack& stack, bool styled_title, bool padded, int flags, bool* open);
// After the window's Begin: its End, the close button's click turning the
// window off on the current map kind only, the agent list let go and every
// push popped.
void area_window_end(PanelRecord* panel, bool open, StyleStack& stack);
// The close callback's part under the agent list's lock: the window leaves
// its kind's list; its settings are saved, or deleted when it asked so.
void area_window_leave(PanelRecord* panel, BlockPool* list, bool forget);

// The Area Stats window at a place in their list (0 is the first), null
// where there is none; whether one is in use, built and visible.
PanelRecord* areastats_at(PanelRegistry* registry, i32 position);
bool areastats_shown(const PanelRecord* p);
// The place of an agent among rows, or `count` when it is not there.
u32 area_rows_find(AgentRecord* const* rows, u32 count, const AgentRecord* a);
