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
#include "overlay/windows/area_window_parts.h"

// Two options of which at most one is on.
static void check_one_of(const char* label, u8* byte, u8* other)
{
    // Switching one option on clears the other. Switching it off touches nothing, so both can be
    // off, and that third state has its own meaning: plain volume for the methods, order by
    // subgroup for the sorting.
    if (area_check(label, byte) && *byte)
        *other = 0;
}

// Raises a flag on the combat state and computes nothing here. The rows hold their sums by list
// and slot position, so after an id changes or two slots swap, old sums would stand under the new
// ids until the rows are filled again.
static void ask_refresh()
{
    combat_state_get()->refresh_request = 1;
}

// --- buff list editor --------------------------------------------------------------------------

enum { EDITOR_SLOTS = 23 };

// Shows one slot as a number field labelled with its buff's name. Typing 0 empties the slot and
// the list then ends there: slot 1 of {740, 725, 1187} set to 0 leaves a length of 1, though 1187
// stays in its slot.
static void slot_id_input(CombatState* cs, u32* ids, u32 slot)
{
    char label[96];
    u32 id = ids[slot];
    SkillRecord* skill = id ? skill_record_get(cs, id) : nullptr;
    // The text before ### changes with the id, but ImGui takes the widget's identity from ###
    // onward, so the field keeps its focus while the id is edited. The name is used when the
    // record carries the very id asked for; otherwise the number is the label.
    if (!id)
        snprintf(label, sizeof label, "###bufflist%d", (int)slot);
    else if (skill && skill->id == id && skill->name && skill->name[0])
        snprintf(label, sizeof label, "%s###bufflist%d", skill->name, (int)slot);
    else
        snprintf(label, sizeof label, "%d###bufflist%d", (int)id, (int)slot);
    i32 value = (i32)id;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(font_scaled(0.3f), ImGui::GetStyle().FramePadding.y));
    ImGui::PushItemWidth(font_scaled(5));
    // InputInt works on a signed value, so a negative number is refused before the cast to u32.
    // The step of 0 leaves out the plus and minus buttons.
    if (ImGui::InputInt(label, &value, 0) && value >= 0 && (u32)value != id) {
        ids[slot] = (u32)value;
        ask_refresh();
    }
    ImGui::PopItemWidth();
    ImGui::PopStyleVar();
}

// Makes the slot's handle both source and target of a drag. A drop swaps two slots and shifts
// nothing between them: slot 0 dropped on slot 2 turns {740, 725, 1187} into {1187, 725, 740}.
static void slot_drag(u32* ids, u8* ignore, u32 slot, const char* payload_type)
{
    char label[32];
    snprintf(label, sizeof label, " == ###bufflistdd%d", (int)slot);
    ImGui::Button(label);
    area_tooltip(string_table_text_or(1075, "Drag"));
    if (ImGui::BeginDragDropSource()) {
        int from = (int)slot;
        ImGui::SetDragDropPayload(payload_type, &from, sizeof from);
        ImGui::Text("%u", ids[slot]);
        ImGui::EndDragDropSource();
    }
    if (ImGui::BeginDragDropTarget()) {
        const ImGuiPayload* p = ImGui::AcceptDragDropPayload(payload_type);
        // The size is checked before the bytes are read as an int, and the slot number before it
        // indexes the arrays. A slot dropped on itself changes nothing.
        if (p && p->DataSize == sizeof(int)) {
            int from = *(const int*)p->Data;
            if (from >= 0 && from < AREABUFFS_COLUMNS && (u32)from != slot) {
                u32 id = ids[slot];
                ids[slot] = ids[from];
                ids[from] = id;
                // The ignore flag moves with its id, or it would apply to the other buff after the
                // swap.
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
    // Gives the two lists of a window different numbers: panel id 5 makes 10 for the first list
    // and 11 for the second. The number is part of the payload type, so a slot can't be dropped
    // into another list or another window.
    u64 unique = ((u64)panel->id << 1) | list;
    char name[sizeof o->list_names[0] + 1];
    area_stored_text(name, o->list_names[list], sizeof o->list_names[0]);
    char label[160];
    // The name in this label can be edited inside the menu itself. The part from ### on stays the
    // same, so the menu keeps its identity and remains open while the name is typed.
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
    // The box works on a copy, and the option is flipped, not set. With two lists that covers both
    // clicks: ticking the unused list selects it, unticking the used one selects the other.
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
        // Read before the widgets run: a slot that receives its id in this frame still ends the
        // loop, and the next empty slot appears one frame later.
        bool empty = ids[slot] == 0;
        if (empty)
            ignore[slot] = 0;
        // The box below has the same id text in every slot; the pushed slot number is what makes
        // them distinct for ImGui.
        ImGui::PushID((int)slot);
        slot_drag(ids, ignore, slot, payload);
        ImGui::SameLine();
        char box[48];
        snprintf(box, sizeof box, "###bufflistaa%llx", (unsigned long long)unique);
        area_check(box, &ignore[slot]);
        area_tooltip(string_table_text_or(1179, "Ignore active flag when calculating buff stats"));
        ImGui::SameLine();
        slot_id_input(cs, ids, slot);
        ImGui::PopID();
        // The first empty slot takes a new id; the list ends there.
        if (empty)
            break;
    }
    snprintf(label, sizeof label, "%s###areacustomname%llx", string_table_text_or(885, "shown name in options"),
             (unsigned long long)unique);
    area_input_text(label, o->list_names[list], sizeof o->list_names[0], 7.5f);
    if (ImGui::Button(string_table_text_or(1068, "reset defaults"))) {
        // The next draw puts the list's default ids back.
        memset(ids, 0, sizeof o->lists[list]);
        // The flags belong to slots, so without this the old ones would apply to the default ids
        // that move in.
        memset(ignore, 0, sizeof o->ignore_active[list]);
        ask_refresh();
    }
    ImGui::EndMenu();
}

// --- the right-click menu ----------------------------------------------------------------------

static void method_part(AreaBuffsOptions* o)
{
    area_check(string_table_text_or(670, "incoming"), &o->incoming);
    area_tooltip(string_table_text_or(990, "as volume applied"));
    u32 set = o->current_list ? 1 : 0;
    // Options of the other direction are hidden here but keep their values; method_sums reads
    // those of the active direction.
    if (o->incoming) {
        check_one_of(string_table_text_or(989, "as percentage polled"), &o->percent_polled, &o->percent_of_hits);
        check_one_of(string_table_text_or(988, "as percentage of hits"), &o->percent_of_hits, &o->percent_polled);
        area_check(string_table_text_or(991, "use hits taken"), &o->use_hits_taken[set]);
        area_check(string_table_text_or(1005, "use hits boss"), &o->use_hits_boss[set]);
    } else {
        check_one_of(string_table_text_or(1023, "as volume on squad"), &o->volume_on_squad, &o->volume_on_subgroup);
        check_one_of(string_table_text_or(1024, "as volume on subgroup"), &o->volume_on_subgroup, &o->volume_on_squad);
    }
}

static void sorting_part(AreaBuffsOptions* o)
{
    check_one_of(string_table_text_or(1065, "sort by profession"), &o->sort_by_profession, &o->sort_match_window);
    check_one_of(string_table_text_or(1090, "sort match window"), &o->sort_match_window, &o->sort_by_profession);
    // IsItemHovered asks about the item drawn last, so this block has to follow the match box
    // directly.
    if (ImGui::IsItemHovered()) {
        ImGui::SetTooltip("%s", string_table_text_or(1198, "Area stats ID is displayed in title bar"));
        panel_registry_get()->numbers_in_titles = 2;
    }
    if (o->sort_match_window)
        area_match_window_input(&o->sort_window);
}

static void display_menu(AreaBuffsOptions* o)
{
    if (!ImGui::BeginMenu(string_table_text_or(691, "Display")))
        return;
    menu_heading(string_table_text_or(762, "Data display"));
    area_check(string_table_text_or(893, "subgroup average"), &o->subgroup_average);
    // Offered while the average is on. Once that goes off, the next areabuffs_normalise clears
    // this option too, or the window would show neither player rows nor averages.
    if (o->subgroup_average)
        area_check(string_table_text_or(963, "subgroup average only"), &o->subgroup_average_only);
    area_check(string_table_text_or(992, "subgroup only"), &o->subgroup_only);
    area_check_inverted(string_table_text_or(791, "draw bars"), &o->hide_bars);
    area_check(string_table_text_or(692, "use subgroup for bar colour"), &o->bar_colour_by_subgroup);
    // Stored as "show zero columns", on by default.
    area_check_inverted(string_table_text_or(1047, "hide zero buff columns"), &o->show_zero_columns);
    area_check(string_table_text_or(1095, "hide header row"), &o->hide_header_row);
    area_check(string_table_text_or(902, "limit in to nominal (maximum)"), &o->limit_to_nominal_max);
    area_check(string_table_text_or(905, "limit in to nominal (minimum)"), &o->limit_to_nominal_min);
    area_check(string_table_text_or(965, "min/max line indicator"), &o->min_max_line);
    area_player_boxes({&o->hide_index_numbers, &o->profession_text_column, &o->hide_profession_icons,
                       &o->account_names, &o->name_colour_by_profession, &o->name_colour_by_subgroup,
                       &o->no_red_loading_names, &o->self_on_top, &o->hide_self, &o->self_only, &o->anonymous});
    area_check(string_table_text_or(592, "use buff list name as title"), &o->title_is_list_name);
    // Zero stands for a default in areabuffs_normalise: a name length of 0 becomes 19, and 0 rows
    // become 10 unless the own row is on top. A negative name length removes the name column.
    area_row_limits(&o->max_name_length, &o->rows_shown);
    ImGui::EndMenu();
}

static void style_menu(AreaBuffsOptions* o)
{
    if (!ImGui::BeginMenu(string_table_text_or(688, "Style")))
        return;
    menu_heading(string_table_text_or(763, "Window style"));
    area_check_inverted(string_table_text_or(671, "title bar"), &o->hide_title_bar);
    area_check_inverted(string_table_text_or(1086, "title bar in/out buttons"), &o->hide_in_out_buttons);
    area_check_inverted(string_table_text_or(1087, "title bar lists buttons"), &o->hide_list_buttons);
    area_check_inverted(string_table_text_or(1088, "title bar method buttons"), &o->hide_method_buttons);
    area_check(string_table_text_or(705, "use window style for title bar"), &o->title_in_window_style);
    area_check_inverted(string_table_text_or(675, "scroll bar"), &o->hide_scroll_bar);
    area_check_inverted(string_table_text_or(663, "background"), &o->hide_background);
    area_padding_fields(o->window_padding, nullptr, o->bar_padding);
    area_shown_name_field(o->shown_name, sizeof o->shown_name);
    ImGui::EndMenu();
}

// Called from the window and again inside the child that holds the player rows, because ImGui ties
// a context menu to the window it is begun in.
void areabuffs_context_menu(PanelRecord* panel)
{
    if (!area_menu_begin())
        return;
    AreaBuffsOptions* o = areabuffs_options(panel);
    AreaBuffsData* d = areabuffs_data(panel);
    f32 indent = area_data_part(&d->history_picker_slot);
    method_part(o);
    sorting_part(o);
    areabuffs_buff_list_editor(panel, 0);
    areabuffs_buff_list_editor(panel, 1);
    ImGui::Unindent(indent);
    window_exclude_section(panel, o->exclude,
                           string_table_text_or(1180, "Exclude events from calculation. Affects\n"
                                                      "all events for volume, damage hits for\n"
                                                      "hits uptime, no effect on poll uptime"));
    area_combat_time_menu(&o->squad_fight, &o->last_ms, true);
    display_menu(o);
    style_menu(o);
    area_menu_end(panel, o->shown_name, sizeof o->shown_name);
}
