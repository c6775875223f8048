// What the Area Stats and the Area Buffs windows draw alike.
#include "overlay/windows/area_window_parts.h"
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include "combat/combat_state.h"
#include "foundation/appearance.h"
#include "foundation/block_pool.h"
#include "foundation/ini.h"
#include "foundation/log_file.h"
#include "foundation/main_state.h"
#include "overlay/draw_helpers.h"
#include "overlay/panel_registry.h"
#include "overlay/panel_settings.h"
#include "overlay/stats_window_points.h"
#include "overlay/string_table.h"
#include "overlay/window_placement.h"

// --- menu boxes and fields ---------------------------------------------------------------

bool area_check(const char* label, u8* byte)
{
    // ImGui edits a bool while the setting is a byte. Any nonzero byte shows as checked, and the
    // byte is written back after a click, as 0 or 1.
    bool on = *byte != 0;
    if (!ImGui::Checkbox(label, &on))
        return false;
    *byte = on;
    return true;
}

bool area_check_inverted(const char* label, u8* byte)
{
    // The byte is negated on the way in and again on the way out: a stored 0 shows a checked box,
    // and unchecking it stores 1.
    bool on = *byte == 0;
    if (!ImGui::Checkbox(label, &on))
        return false;
    *byte = !on;
    return true;
}

void area_tooltip(const char* shown)
{
    // The hover test reads the item submitted last, so the call has to follow its widget directly.
    // The text goes through "%s" so that a percent sign in it is not taken for a format.
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", shown);
}

void area_input_int(const char* label, i32* value, f32 width)
{
    ImGui::PushItemWidth(font_scaled(width));
    // A step of 0 leaves out the plus and minus buttons.
    ImGui::InputInt(label, value, 0);
    ImGui::PopItemWidth();
}

void area_stored_text(char* out, const char* field, u32 bytes)
{
    // strnlen stops at the field's size, so a full field without a zero is not read past its end.
    // With n equal to bytes the zero lands at out[bytes], which is why out needs one byte more.
    u32 n = (u32)strnlen(field, bytes);
    memcpy(out, field, n);
    out[n] = 0;
}

void area_input_text(const char* label, char* field, u32 bytes, f32 width)
{
    // ImGui wants a terminated buffer: edit a copy one byte longer.
    char copy[64];
    area_stored_text(copy, field, bytes);
    ImGui::PushItemWidth(font_scaled(width));
    // The size given to InputText counts the terminating zero, so bytes + 1 lets the user fill the
    // whole field.
    if (ImGui::InputText(label, copy, bytes + 1)) {
        size_t n = strnlen(copy, bytes);
        memcpy(field, copy, n);
        // For a field of 32 bytes, a text of 32 characters takes all of them and gets no zero; one
        // of 10 gets its zero at field[10].
        if (n < bytes)
            field[n] = 0;
    }
    ImGui::PopItemWidth();
}

// --- menu parts ----------------------------------------------------------------------------

bool area_menu_begin()
{
    if (!ImGui::BeginPopupContextWindow("###pconf"))
        return false;
    // The padding is pushed once the popup is open, so a false return leaves nothing to undo.
    // area_menu_end, which pops it and ends the popup, belongs to the true case alone.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    return true;
}

static void window_name_line(PanelRecord* panel, const char* shown_name, u32 name_bytes)
{
    char name[64];
    // The length is held to 63 so that the text and its zero fit into name, even if the caller's
    // field is larger.
    area_stored_text(name, shown_name, name_bytes < sizeof name ? name_bytes : (u32)sizeof name - 1);
    u32 number = panel_window_number(panel);
    char line[96];
    if (name[0])
        snprintf(line, sizeof line, "%s (%u)", name, number);
    else
        snprintf(line, sizeof line, "%u", number);
    menu_heading(line);
}

void area_menu_end(PanelRecord* panel, const char* shown_name, u32 name_bytes)
{
    window_position_section(panel);
    window_name_line(panel, shown_name, name_bytes);
    // Undone in the reverse order of area_menu_begin: the padding was pushed inside the popup, so
    // it is popped before the popup ends.
    ImGui::PopStyleVar();
    ImGui::EndPopup();
}

f32 area_data_part(void** history_picker_slot)
{
    ImGui::TextUnformatted(string_table_text_or(696, "Data"));
    f32 indent = font_scaled(0.8f);
    // The indent outlives this function so that the caller's further entries line up under the
    // heading; the caller takes it back with the returned width.
    ImGui::Indent(indent);
    if (ImGui::BeginMenu(string_table_text_or(1164, "group history"))) {
        draw_squad_history_picker(history_picker_slot);
        ImGui::EndMenu();
    }
    return indent;
}

// Finds an entry by counting along the list from 0, so the cost grows with the position. The
// result points at the list's own entry, not at a copy, and is null for a negative position or one
// past the end.
static const u32* areastats_id_at(PanelRegistry* registry, i32 position)
{
    if (position < 0)
        return nullptr;
    BlockPoolWalk walk;
    i32 n = 0;
    for (auto* e = (const u32*)block_pool_first(registry->areastats_list, &walk); e;
         e = (const u32*)block_pool_next(registry->areastats_list, &walk), n++) {
        if (n == position)
            return e;
    }
    return nullptr;
}

void area_match_window_input(i32* number)
{
    ImGui::SameLine();
    // The menu runs with zero frame padding; this field gets a little back for its own width only.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(font_scaled(0.3f), 0));
    area_input_int("###sortchcli", number, 3);
    ImGui::PopStyleVar();
    // The number names an Area Stats window by its place in their list.
    const u32* id = *number >= 1 ? areastats_id_at(panel_registry_get(), *number - 1) : nullptr;
    // Shown numbers start at 1 and positions at 0: 1 finds the first window. A number of 0 or
    // less, or one beyond the list, gives no id and no tooltip.
    if (id)
        areastats_number_tooltip(*id);
}

void area_combat_time_menu(u8* squad_fight, u32* last_ms, bool with_last_ms)
{
    if (!ImGui::BeginMenu(string_table_text_or(788, "combat time")))
        return;
    menu_heading(
        string_table_text_or(1067, "Default combat duration is from individual combat\nstart to last damage event"));
    if (area_check(string_table_text_or(1157, "use squad current fight for combat duration"), squad_fight))
        combat_state_get()->refresh_request = 1;
    if (with_last_ms) {
        // InputInt works on a signed int, so the unsigned setting is edited as a copy; a negative
        // entry is stored as 0.
        i32 ms = (i32)*last_ms;
        area_input_int(string_table_text_or(872, "only calculate last milliseconds"), &ms, 5);
        *last_ms = ms < 0 ? 0 : (u32)ms;
    }
    ImGui::EndMenu();
}

void area_player_boxes(const AreaPlayerBoxes& b)
{
    area_check_inverted(string_table_text_or(698, "index numbers"), b.hide_index_numbers);
    area_check(string_table_text_or(699, "profession text"), b.profession_text_column);
    area_check_inverted(string_table_text_or(892, "profession icons"), b.hide_profession_icons);
    area_tooltip(string_table_text(898));
    area_check(string_table_text_or(1186, "replace player with account name"), b.account_names);
    area_check(string_table_text_or(720, "use profession for name colour"), b.name_colour_by_profession);
    area_check(string_table_text_or(721, "use subgroup for name colour"), b.name_colour_by_subgroup);
    area_check_inverted(string_table_text_or(868, "use red names for players loading"), b.no_red_loading_names);
    area_check(string_table_text_or(874, "self on top"), b.self_on_top);
    // Read after the box above has handled its click, so "hide self" appears or goes in the same
    // frame.
    if (*b.self_on_top)
        area_check(string_table_text_or(875, "hide self from list"), b.hide_self);
    area_check(string_table_text_or(1014, "self only"), b.self_only);
    area_check(string_table_text_or(1124, "anonymous mode"), b.anonymous);
    area_tooltip(string_table_text_or(1125, "Hides player names and colours. Disables\ntooltips and details"));
}

void area_row_limits(i32* max_name_length, i32* rows_shown)
{
    area_input_int(string_table_text_or(713, "max name length"), max_name_length, 3);
    area_tooltip(string_table_text_or(1187, "Set to -1 to hide"));
    area_input_int(string_table_text_or(674, "max displayed"), rows_shown, 3);
}

void area_padding_fields(f32* window_padding, f32* title_align, f32* bar_padding)
{
    // The text after "###" alone forms the ImGui id, so a field keeps its identity when the string
    // table supplies another text. The extra 32 bytes hold that suffix.
    char label[PANEL_TEXT_BYTES + 32];
    ImGui::PushItemWidth(font_scaled(5));
    snprintf(label, sizeof label, "%s###areapad", string_table_text_or(662, "window padding"));
    ImGui::InputFloat2(label, window_padding, "%.0f");
    if (title_align) {
        snprintf(label, sizeof label, "%s###areatitlealign", string_table_text_or(1129, "title align"));
        ImGui::InputFloat2(label, title_align, "%.2f");
    }
    snprintf(label, sizeof label, "%s###areabarpad", string_table_text_or(1037, "bar padding"));
    ImGui::InputFloat2(label, bar_padding, "%.0f");
    ImGui::PopItemWidth();
}

void area_shown_name_field(char* shown_name, u32 bytes)
{
    char label[PANEL_TEXT_BYTES + 32];
    snprintf(label, sizeof label, "%s###areacustomname", string_table_text_or(885, "shown name in options"));
    area_input_text(label, shown_name, bytes, 10);
}

// --- draw ---------------------------------------------------------------------------------

ImVec4 area_colour_of(const f32* table, u32 entry)
{
    // Without a table the colour is opaque white. Entries are four floats each, so entry 3 starts
    // at float 12; entry itself is not checked and has to lie inside the table.
    if (!table)
        return ImVec4(1, 1, 1, 1);
    const f32* c = table + entry * 4;
    return ImVec4(c[0], c[1], c[2], c[3]);
}

bool area_push_window_style(StyleStack& stack, const f32* window_padding, u8 hide_background)
{
    // One nonzero side is enough to push both values; 0 and 0 keep the padding of the current
    // style. The result is meant for area_window_begin, which pops this one push.
    bool padded = window_padding[0] != 0 || window_padding[1] != 0;
    if (padded)
        stack.var(ImGuiStyleVar_WindowPadding, ImVec2(window_padding[0], window_padding[1]));
    if (hide_background)
        stack.colour(ImGuiCol_WindowBg, overlay_core_colour(CCOL_TRANSPARENT));
    return padded;
}

void area_round_paddings(f32* window_padding, f32* bar_padding)
{
    // 2.6 becomes 3; infinities and NaN become 0.
    for (f32* v : {&window_padding[0], &window_padding[1], &bar_padding[0], &bar_padding[1]})
        *v = std::isfinite(*v) ? roundf(*v) : 0;
}

bool area_window_begin(PanelRecord* panel, StyleStack& stack, bool styled_title, bool padded, int flags, bool* open)
{
    if (styled_title) {
        // Read after any push of area_push_window_style, so a window with a hidden background gets
        // a see-through title too.
        ImVec4 bg = ImGui::GetStyleColorVec4(ImGuiCol_WindowBg);
        stack.colour(ImGuiCol_TitleBg, bg);
        stack.colour(ImGuiCol_TitleBgCollapsed, bg);
        stack.colour(ImGuiCol_TitleBgActive, bg);
    }
    // With a null pointer ImGui draws no close button, and *open keeps the caller's value.
    bool drawn = ImGui::Begin(panel->title, styled_title ? nullptr : open, flags);
    // Position and size belong to the current window, so both calls need Begin to have run. They
    // also run for a collapsed window.
    window_store_rect(panel);
    window_apply_anchor(panel);
    // These pops take the latest pushes: the three title colours have to be the newest colours on
    // the stack, and the window padding the newest var.
    if (styled_title)
        stack.pop_colours(3);
    if (padded)
        stack.pop_vars(1);
    return drawn;
}

void area_window_end(PanelRecord* panel, bool open, StyleStack& stack)
{
    // ImGui wants End after each Begin, whatever Begin returned.
    ImGui::End();
    CombatState* cs = combat_state_get();
    // The visible field is addressed as bytes, one per map kind, so closing the window on a WvW
    // map leaves its PvE byte as it was.
    if (!open)
        ((u8*)&panel->visible)[cs->map_wvw ? PANEL_WVW_BYTE : PANEL_PVE_BYTE] = 0;
    // The lock is not taken in these helpers: the draw has to hold it when it gets here.
    combat_agents_unlock(cs);
    stack.pop_all();
}

static void forget_settings(PanelRecord* panel, const wchar_t* file)
{
    wchar_t section[80];
    wchar_t name[65];
    // With length -1 the terminating zero is converted too and has to fit, so a name of more than
    // 64 wide characters returns 0 and takes the branch below.
    int n = MultiByteToWideChar(CP_UTF8, 0, panel->name, -1, name, 65);
    if (n <= 0) {
        // a longer name keeps its first 64 characters
        n = MultiByteToWideChar(CP_UTF8, 0, panel->name, (int)strnlen(panel->name, 64), name, 64);
        // A conversion with an explicit length writes no zero. At most 64 characters were written,
        // so index 64 is still inside name; a failed conversion leaves an empty name.
        name[n > 0 ? n : 0] = 0;
    }
    // "panel_" and 64 characters with the zero make 71, which fits the 80.
    swprintf(section, 80, L"panel_%ls", name);
    if (!ini_delete_section(section, file))
        logfile_printf("error: the settings of window %s were not deleted", panel->name);
}

void area_window_leave(PanelRecord* panel, BlockPool* list, bool forget)
{
    // Comes before the checks below, so a window without a name or a settings file still leaves
    // its list.
    panel_list_remove(list, panel->id);
    const wchar_t* file = main_state_get()->settings_file_path;
    if (!file || !panel->name)
        return;
    if (forget)
        forget_settings(panel, file);
    else
        settings_save_panel(panel, file);
}

PanelRecord* areastats_at(PanelRegistry* registry, i32 position)
{
    const u32* id = areastats_id_at(registry, position);
    return id ? panel_by_id(registry, *id) : nullptr;
}

bool areastats_shown(const PanelRecord* p)
{
    // The order matters: the parameters and data are known to exist before areastats_is_visible
    // looks at the panel.
    return p->in_use && p->params && p->data && areastats_is_visible(p);
}

u32 area_rows_find(AgentRecord* const* rows, u32 count, const AgentRecord* a)
{
    // Agents are compared by address, not by id or name. An absent agent gives count, so a caller
    // tests the result against count before using it as an index.
    for (u32 i = 0; i < count; i++) {
        if (rows[i] == a)
            return i;
    }
    return count;
}
