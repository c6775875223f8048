// The menus of an Area Buffs window: the right-click menu "###pconf" and the
// editors of its two buff lists.
#include <cstdio>
#include <cstring>
#include "combat/combat_state.h"
#include "combat/skill_table.h"
#include "foundation/block_pool.h"
#include "imgui.h"
#include "overlay/draw_helpers.h"
#include "overlay/panel_registry.h"
#include "overlay/string_table.h"
#include "overlay/window_placement.h"
#include "overlay/windows/area_buffs_window.h"

static bool check(const char* label, u8* byte)
{
    bool on = *byte != 0;
    if (!ImGui::Checkbox(label, &on))
        return false;
    *byte = on;
    return true;
}

// A byte that stores the opposite of what its box says.
static bool check_inverted(const char* label, u8* byte)
{
    bool on = *byte == 0;
    if (!ImGui::Checkbox(label, &on))
        return false;
    *byte = !on;
    return true;
}

// Two options of which at most one is on.
static void check_one_of(const char* label, u8* byte, u8* other)
{
    if (check(label, byte) && *byte)
        *other = 0;
}

static void tooltip(const char* shown)
{
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", shown);
}

static void input_int(const char* label, i32* value, f32 width)
{
    ImGui::PushItemWidth(font_scaled(width));
    ImGui::InputInt(label, value, 0);
    ImGui::PopItemWidth();
}

static void stored_text(char* out, const char* field, u32 bytes)
{
    u32 n = (u32)strnlen(field, bytes);
    memcpy(out, field, n);
    out[n] = 0;
}

static void input_text(const char* label, char* field, u32 bytes, f32 width)
{
    // The toolkit wants a terminated buffer: edit a copy one byte longer.
    char copy[64];
    stored_text(copy, field, bytes);
    ImGui::PushItemWidth(font_scaled(width));
    if (ImGui::InputText(label, copy, bytes + 1)) {
        size_t n = strnlen(copy, bytes);
        memcpy(field, copy, n);
        if (n < bytes)
            field[n] = 0;
    }
    ImGui::PopItemWidth();
}

static void ask_refresh()
{
    combat_state_get()->refresh_request = 1;
}

// --- buff list editor --------------------------------------------------------------------------

enum { EDITOR_SLOTS = 23 };

static void slot_id_input(CombatState* cs, u32* ids, u32 slot)
{
    char label[96];
    u32 id = ids[slot];
    SkillRecord* skill = id ? skill_record_get(cs, id) : nullptr;
    if (!id)
        snprintf(label, sizeof label, "###bufflist%d", (int)slot);
    else if (skill && skill->id == id && skill->name && skill->name[0])
        snprintf(label, sizeof label, "%s###bufflist%d", skill->name, (int)slot);
    else
        snprintf(label, sizeof label, "%d###bufflist%d", (int)id, (int)slot);
    i32 value = (i32)id;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(font_scaled(0.3f), ImGui::GetStyle().FramePadding.y));
    ImGui::PushItemWidth(font_scaled(5));
    if (ImGui::InputInt(label, &value, 0) && value >= 0 && (u32)value != id) {
        ids[slot] = (u32)value;
        ask_refresh();
    }
    ImGui::PopItemWidth();
    ImGui::PopStyleVar();
}

static void slot_drag(u32* ids, u8* ignore, u32 slot, const char* payload_type)
{
    char label[32];
    snprintf(label, sizeof label, " == ###bufflistdd%d", (int)slot);
    ImGui::Button(label);
    tooltip(string_table_text_or(1075, "Drag"));
    if (ImGui::BeginDragDropSource()) {
        int from = (int)slot;
        ImGui::SetDragDropPayload(payload_type, &from, sizeof from);
        ImGui::Text("%u", ids[slot]);
        ImGui::EndDragDropSource();
    }
    if (ImGui::BeginDragDropTarget()) {
        const ImGuiPayload* p = ImGui::AcceptDragDropPayload(payload_type);
        if (p && p->DataSize == sizeof(int)) {
            int from = *(const int*)p->Data;
            if (from >= 0 && from < AREABUFFS_COLUMNS && (u32)from != slot) {
                u32 id = ids[slot];
                ids[slot] = ids[from];
                ids[from] = id;
                u8 flag = ignore[slot];
                ignore[slot] = ignore[from];
                ignore[from] = flag;
                ask_refresh();
            }
        }
        ImGui::EndDragDropTarget();
    }
}

void areabuffs_buff_list_editor(PanelRecord* panel, u32 list)
{
    AreaBuffsOptions* o = areabuffs_options(panel);
    list = list ? 1 : 0;
    u64 unique = ((u64)panel->id << 1) | list;
    char name[sizeof o->list_names[0] + 1];
    stored_text(name, o->list_names[list], sizeof o->list_names[0]);
    char label[160];
    if (name[0])
        snprintf(label, sizeof label, "%s (%s)###bufflist%llx", string_table_text_or(901, "buff list"), name,
                 (unsigned long long)unique);
    else
        snprintf(label, sizeof label, "%s###bufflist%llx", string_table_text_or(901, "buff list"),
                 (unsigned long long)unique);
    if (!ImGui::BeginMenu(label))
        return;
    menu_heading(string_table_text_or(900, "Buff IDs can be found in details\nwindow buff tooltips. Drag == and drop to\n"
                                           "rearrange list"));
    bool current = o->current_list == list;
    if (ImGui::Checkbox(string_table_text_or(1098, "use this buff list"), &current)) {
        o->current_list = o->current_list ? 0 : 1;
        ask_refresh();
    }
    u32* ids = o->lists[list];
    u8* ignore = o->ignore_active[list];
    char payload[32];
    snprintf(payload, sizeof payload, "bufflistdd%llx", (unsigned long long)unique);
    CombatState* cs = combat_state_get();
    for (u32 slot = 0; slot < EDITOR_SLOTS; slot++) {
        bool empty = ids[slot] == 0;
        if (empty)
            ignore[slot] = 0;
        ImGui::PushID((int)slot);
        slot_drag(ids, ignore, slot, payload);
        ImGui::SameLine();
        char box[48];
        snprintf(box, sizeof box, "###bufflistaa%llx", (unsigned long long)unique);
        check(box, &ignore[slot]);
        tooltip(string_table_text_or(1179, "Ignore active flag when calculating buff stats"));
        ImGui::SameLine();
        slot_id_input(cs, ids, slot);
        ImGui::PopID();
        // The first empty slot takes a new id; the list ends there.
        if (empty)
            break;
    }
    snprintf(label, sizeof label, "%s###areacustomname%llx", string_table_text_or(885, "shown name in options"),
             (unsigned long long)unique);
    input_text(label, o->list_names[list], sizeof o->list_names[0], 7.5f);
    if (ImGui::Button(string_table_text_or(1068, "reset defaults"))) {
        // The next draw puts the list's default ids back.
        memset(ids, 0, sizeof o->lists[list]);
        memset(ignore, 0, sizeof o->ignore_active[list]);
        ask_refresh();
    }
    ImGui::EndMenu();
}

// --- the right-click menu ----------------------------------------------------------------------

static void method_part(AreaBuffsOptions* o)
{
    check(string_table_text_or(670, "incoming"), &o->incoming);
    tooltip(string_table_text_or(990, "as volume applied"));
    u32 set = o->current_list ? 1 : 0;
    if (o->incoming) {
        check_one_of(string_table_text_or(989, "as percentage polled"), &o->percent_polled, &o->percent_of_hits);
        check_one_of(string_table_text_or(988, "as percentage of hits"), &o->percent_of_hits, &o->percent_polled);
        check(string_table_text_or(991, "use hits taken"), &o->use_hits_taken[set]);
        check(string_table_text_or(1005, "use hits boss"), &o->use_hits_boss[set]);
    } else {
        check_one_of(string_table_text_or(1023, "as volume on squad"), &o->volume_on_squad, &o->volume_on_subgroup);
        check_one_of(string_table_text_or(1024, "as volume on subgroup"), &o->volume_on_subgroup, &o->volume_on_squad);
    }
}

static void sorting_part(AreaBuffsOptions* o)
{
    check_one_of(string_table_text_or(1065, "sort by profession"), &o->sort_by_profession, &o->sort_match_window);
    check_one_of(string_table_text_or(1090, "sort match window"), &o->sort_match_window, &o->sort_by_profession);
    if (ImGui::IsItemHovered()) {
        ImGui::SetTooltip("%s", string_table_text_or(1198, "Area stats ID is displayed in title bar"));
        panel_registry_get()->numbers_in_titles = 2;
    }
    if (!o->sort_match_window)
        return;
    ImGui::SameLine();
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(font_scaled(0.3f), 0));
    input_int("###sortchcli", &o->sort_window, 3);
    ImGui::PopStyleVar();
    // The number names an Area Stats window by its place in their list.
    PanelRegistry* registry = panel_registry_get();
    BlockPoolWalk walk;
    i32 n = 1;
    for (auto* e = (u32*)block_pool_first(registry->areastats_list, &walk); e;
         e = (u32*)block_pool_next(registry->areastats_list, &walk), n++) {
        if (n == o->sort_window) {
            areastats_number_tooltip(*e);
            break;
        }
    }
}

static void combat_time_menu(AreaBuffsOptions* o)
{
    if (!ImGui::BeginMenu(string_table_text_or(788, "combat time")))
        return;
    menu_heading(
        string_table_text_or(1067, "Default combat duration is from individual combat\nstart to last damage event"));
    if (check(string_table_text_or(1157, "use squad current fight for combat duration"), &o->squad_fight))
        ask_refresh();
    i32 ms = (i32)o->last_ms;
    input_int(string_table_text_or(872, "only calculate last milliseconds"), &ms, 5);
    o->last_ms = ms < 0 ? 0 : (u32)ms;
    ImGui::EndMenu();
}

static void display_menu(AreaBuffsOptions* o)
{
    if (!ImGui::BeginMenu(string_table_text_or(691, "Display")))
        return;
    menu_heading(string_table_text_or(762, "Data display"));
    check(string_table_text_or(893, "subgroup average"), &o->subgroup_average);
    if (o->subgroup_average)
        check(string_table_text_or(963, "subgroup average only"), &o->subgroup_average_only);
    check(string_table_text_or(992, "subgroup only"), &o->subgroup_only);
    check_inverted(string_table_text_or(791, "draw bars"), &o->hide_bars);
    check(string_table_text_or(692, "use subgroup for bar colour"), &o->bar_colour_by_subgroup);
    // Stored as "show zero columns", on by default.
    check_inverted(string_table_text_or(1047, "hide zero buff columns"), &o->show_zero_columns);
    check(string_table_text_or(1095, "hide header row"), &o->hide_header_row);
    check(string_table_text_or(902, "limit in to nominal (maximum)"), &o->limit_to_nominal_max);
    check(string_table_text_or(905, "limit in to nominal (minimum)"), &o->limit_to_nominal_min);
    check(string_table_text_or(965, "min/max line indicator"), &o->min_max_line);
    check_inverted(string_table_text_or(698, "index numbers"), &o->hide_index_numbers);
    check(string_table_text_or(699, "profession text"), &o->profession_text_column);
    check_inverted(string_table_text_or(892, "profession icons"), &o->hide_profession_icons);
    tooltip(string_table_text(898));
    check(string_table_text_or(1186, "replace player with account name"), &o->account_names);
    check(string_table_text_or(720, "use profession for name colour"), &o->name_colour_by_profession);
    check(string_table_text_or(721, "use subgroup for name colour"), &o->name_colour_by_subgroup);
    check_inverted(string_table_text_or(868, "use red names for players loading"), &o->no_red_loading_names);
    check(string_table_text_or(874, "self on top"), &o->self_on_top);
    if (o->self_on_top)
        check(string_table_text_or(875, "hide self from list"), &o->hide_self);
    check(string_table_text_or(1014, "self only"), &o->self_only);
    check(string_table_text_or(1124, "anonymous mode"), &o->anonymous);
    tooltip(string_table_text_or(1125, "Hides player names and colours. Disables\ntooltips and details"));
    check(string_table_text_or(592, "use buff list name as title"), &o->title_is_list_name);
    input_int(string_table_text_or(713, "max name length"), &o->max_name_length, 3);
    tooltip(string_table_text_or(1187, "Set to -1 to hide"));
    input_int(string_table_text_or(674, "max displayed"), &o->rows_shown, 3);
    ImGui::EndMenu();
}

static void style_menu(AreaBuffsOptions* o)
{
    if (!ImGui::BeginMenu(string_table_text_or(688, "Style")))
        return;
    menu_heading(string_table_text_or(763, "Window style"));
    check_inverted(string_table_text_or(671, "title bar"), &o->hide_title_bar);
    check_inverted(string_table_text_or(1086, "title bar in/out buttons"), &o->hide_in_out_buttons);
    check_inverted(string_table_text_or(1087, "title bar lists buttons"), &o->hide_list_buttons);
    check_inverted(string_table_text_or(1088, "title bar method buttons"), &o->hide_method_buttons);
    check(string_table_text_or(705, "use window style for title bar"), &o->title_in_window_style);
    check_inverted(string_table_text_or(675, "scroll bar"), &o->hide_scroll_bar);
    check_inverted(string_table_text_or(663, "background"), &o->hide_background);
    char label[PANEL_TEXT_BYTES + 32];
    ImGui::PushItemWidth(font_scaled(5));
    snprintf(label, sizeof label, "%s###areapad", string_table_text_or(662, "window padding"));
    ImGui::InputFloat2(label, o->window_padding, "%.0f");
    snprintf(label, sizeof label, "%s###areabarpad", string_table_text_or(1037, "bar padding"));
    ImGui::InputFloat2(label, o->bar_padding, "%.0f");
    ImGui::PopItemWidth();
    snprintf(label, sizeof label, "%s###areacustomname", string_table_text_or(885, "shown name in options"));
    input_text(label, o->shown_name, sizeof o->shown_name, 10);
    ImGui::EndMenu();
}

static void window_name_line(PanelRecord* panel, const AreaBuffsOptions* o)
{
    char name[sizeof o->shown_name + 1];
    stored_text(name, o->shown_name, sizeof o->shown_name);
    u32 number = panel_window_number(panel);
    char line[96];
    if (name[0])
        snprintf(line, sizeof line, "%s (%u)", name, number);
    else
        snprintf(line, sizeof line, "%u", number);
    menu_heading(line);
}

void areabuffs_context_menu(PanelRecord* panel)
{
    if (!ImGui::BeginPopupContextWindow("###pconf"))
        return;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    AreaBuffsOptions* o = areabuffs_options(panel);
    AreaBuffsData* d = areabuffs_data(panel);
    ImGui::TextUnformatted(string_table_text_or(696, "Data"));
    f32 indent = font_scaled(0.8f);
    ImGui::Indent(indent);
    if (ImGui::BeginMenu(string_table_text_or(1164, "group history"))) {
        draw_squad_history_picker(&d->history_picker_slot);
        ImGui::EndMenu();
    }
    method_part(o);
    sorting_part(o);
    areabuffs_buff_list_editor(panel, 0);
    areabuffs_buff_list_editor(panel, 1);
    ImGui::Unindent(indent);
    window_exclude_section(panel, o->exclude,
                           string_table_text_or(1180, "Exclude events from calculation. Affects\n"
                                                      "all events for volume, damage hits for\n"
                                                      "hits uptime, no effect on poll uptime"));
    combat_time_menu(o);
    display_menu(o);
    style_menu(o);
    window_position_section(panel);
    window_name_line(panel, o);
    ImGui::PopStyleVar();
    ImGui::EndPopup();
}
