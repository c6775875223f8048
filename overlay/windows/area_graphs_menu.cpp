// The Area Graphs window's right-click menu.
//
// Sections: small controls; series rows; buff select; filter; the menu.
#include <cmath>
#include <cstdio>
#include <cstring>
#include "combat/agent.h"
#include "combat/combat_state.h"
#include "combat/fight_history.h"
#include "combat/skill_table.h"
#include "foundation/appearance.h"
#include "foundation/block_pool.h"
#include "foundation/ring_pool.h"
#include "imgui.h"
#include "overlay/draw_helpers.h"
#include "overlay/panel_registry.h"
#include "overlay/string_table.h"
#include "overlay/window_placement.h"
#include "overlay/windows/area_graphs_menu.h"
#include "stats/area_buffs_data.h"

// --- small controls --------------------------------------------------------------------

static void indent_by(f32 units)
{
    // Rounding up gives whole pixels. unindent_by repeats the same expression, so a pair with
    // equal units cancels exactly; changing one side alone would let the rows below drift.
    ImGui::Indent(ceilf(ImGui::GetTextLineHeight() * units));
}

static void unindent_by(f32 units)
{
    ImGui::Unindent(ceilf(ImGui::GetTextLineHeight() * units));
}

static bool checkbox_on(u32 text, u8* byte)
{
    // ImGui ticks a bool while the options store a u8, so the box works on a copy. The byte is
    // written only after a click, and drawing the menu alone leaves the options untouched.
    bool v = *byte != 0;
    bool changed = ImGui::Checkbox(string_table_text(text), &v);
    if (changed)
        *byte = v ? 1 : 0;
    return changed;
}

// Ticked while the byte is clear.
static bool checkbox_off(u32 text, u8* byte)
{
    bool v = *byte == 0;
    bool changed = ImGui::Checkbox(string_table_text(text), &v);
    if (changed)
        *byte = v ? 0 : 1;
    return changed;
}

static bool int_field(u32 text, i32* value, f32 width)
{
    ImGui::PushItemWidth(font_scaled(width));
    // Steps of 0 leave out the plus and minus buttons. The number is not range-checked here:
    // graphs_repair_options brings stride_ms and squad_rows back into range at the next draw.
    bool changed = ImGui::InputInt(string_table_text(text), value, 0, 0);
    ImGui::PopItemWidth();
    return changed;
}

static bool float_field(u32 text, f32* value, f32 width)
{
    ImGui::PushItemWidth(font_scaled(width));
    bool changed = ImGui::InputFloat(string_table_text(text), value, 0, 0, "%.0f");
    ImGui::PopItemWidth();
    return changed;
}

// Meant for changes that need new graph data. Options that are read only while drawing, such as
// colours and hidden professions, show up in the next draw without it.
static void ask_refresh()
{
    combat_state_get()->refresh_request = 1;
}

// --- series rows ---------------------------------------------------------------------------

void graphs_type_row(PanelRecord*, const GraphSeriesEntry* e)
{
    // Noted before the checkbox, so that the height fields line up in one column however long each
    // label is.
    f32 row_x = ImGui::GetCursorPosX();
    bool shown = graphs_series_shown(e) != 0;
    if (ImGui::Checkbox(e->label, &shown)) {
        *e->shown = (u8)(e->inverted ? !shown : shown);
        ask_refresh();
    }
    // The click has already updated shown, so the two extra controls appear or vanish in the same
    // frame.
    if (!shown)
        return;
    char id[160];
    ImGui::SameLine(row_x + font_scaled(10.0f));
    // The doubled percent sign prints as one, which is the visible label. The text after ### alone
    // forms the id and keeps the rows apart although they all show the same sign.
    snprintf(id, sizeof id, "%%###pctgc%s", e->label);
    ImGui::PushItemWidth(font_scaled(3.0f));
    // height_percent points straight into the options. A height under 20 typed here becomes 100 at
    // the next draw through graphs_repair_options.
    ImGui::InputFloat(id, e->height_percent, 0, 0, "%.0f");
    ImGui::PopItemWidth();
    ImGui::SameLine();
    snprintf(id, sizeof id, "###maxgc%s", e->label);
    bool max_shown = *e->max_hidden == 0;
    if (ImGui::Checkbox(id, &max_shown))
        *e->max_hidden = max_shown ? 0 : 1;
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", string_table_text(916));
}

// --- buff select ------------------------------------------------------------------------------

u32 graphs_manual_rows(const u32 list[GRAPHS_MANUAL_BUFFS])
{
    // Gaps count as rows: with entries at indices 0 and 3 only, last is 3 and 5 rows are offered,
    // the fifth one empty. A list filled to its end is capped at its own size.
    i32 last = -1;
    for (u32 i = 0; i < GRAPHS_MANUAL_BUFFS; i++)
        if (list[i])
            last = (i32)i;
    if (last < 0)
        return GRAPHS_MANUAL_BUFFS;
    // One empty row after the last entry, so that the list can grow.
    u32 rows = (u32)last + 2;
    return rows < (u32)GRAPHS_MANUAL_BUFFS ? rows : (u32)GRAPHS_MANUAL_BUFFS;
}

static const char* known_name(u32 id)
{
    if (!id)
        return nullptr;
    // Null stands for an id of 0, a missing record and an empty name alike, so callers need a
    // single test.
    SkillRecord* rec = skill_record_get(combat_state_get(), id);
    return rec && rec->name && rec->name[0] ? rec->name : nullptr;
}

static ImVec4 buff_colour(const GraphsOptions* o, const SquadGraphData* d, u32 id)
{
    // Hover wins over the chosen buff. The id test matters because a hovered_buff_id of 0 means no
    // hover, and an empty row would otherwise match it.
    if (id && id == d->hovered_buff_id)
        return overlay_core_colour(CCOL_WHITE);
    if (id && id == o->buff_id)
        return overlay_core_colour(CCOL_LWHITE);
    return overlay_core_colour(CCOL_LGREY);
}

static void choose_buff(GraphsOptions* o, SquadGraphData* d, u32 id)
{
    // The id is stored before the refresh is asked for, so that the rebuild finds the new buff.
    // The graph's label follows buff_id at the next draw.
    o->buff_id = id;
    d->last_rebuild = 0;
    ask_refresh();
}

// The name (or number) of a buff row, with its hover and click.
static void buff_name(GraphsOptions* o, SquadGraphData* d, u32 id, u32* hovered)
{
    const char* name = known_name(id);
    char number[16];
    snprintf(number, sizeof number, "%u", id);
    // An empty row still draws a blank, which gives the text item a place on the line; the id
    // tests below keep it from being hovered or chosen.
    const char* shown = name ? name : id ? number : " ";
    ImGui::TextColored(buff_colour(o, d, id), "%s", shown);
    // The flag is only ever raised here. The caller clears it once before all of its rows, so one
    // hovered row among several lists is enough.
    if (ImGui::IsItemHovered() && id) {
        d->hovered_buff_id = id;
        *hovered = 1;
    }
    if (ImGui::IsItemClicked(0) && id)
        choose_buff(o, d, id);
}

void graphs_buff_id_row(PanelRecord* panel, u32 list[GRAPHS_MANUAL_BUFFS], u32 row, u32* hovered)
{
    GraphsOptions* o = graphs_options(panel);
    SquadGraphData* d = graphs_data(panel);
    char id[48];
    // The list's address and the row number together make the id, so two lists drawn in one window
    // do not share input fields.
    snprintf(id, sizeof id, "###list%llxid%u", (unsigned long long)(uintptr_t)list, row);
    ImGui::PushItemWidth(font_scaled(4.0f));
    i32 value = (i32)list[row];
    // Negative input is stored as 0, an empty entry; -5 would otherwise turn into a huge unsigned
    // id.
    if (ImGui::InputInt(id, &value, 0, 0))
        list[row] = value > 0 ? (u32)value : 0;
    ImGui::PopItemWidth();
    ImGui::SameLine();
    buff_name(o, d, list[row], hovered);
}

static void area_buffs_list(PanelRecord* panel, const AreaBuffsOptions* b, u32 which, u32* hovered)
{
    GraphsOptions* o = graphs_options(panel);
    SquadGraphData* d = graphs_data(panel);
    char heading[96];
    const char* name = b->list_names[which];
    // The name is a fixed array from the options, so it is printed only if a terminating zero lies
    // inside it. Otherwise the heading falls back to the list's number counted from 1.
    if (name[0] && memchr(name, 0, sizeof b->list_names[which]))
        snprintf(heading, sizeof heading, "%s (%s)", string_table_text(948), name);
    else
        snprintf(heading, sizeof heading, "%s (%u)", string_table_text(948), which + 1);
    menu_heading(heading);
    for (u32 i = 0; i < AREABUFFS_COLUMNS; i++) {
        u32 id = b->lists[which][i];
        if (!known_name(id))
            continue;
        // The second list's ids start at AREABUFFS_COLUMNS, so a buff that stands in both lists
        // gets two different ids.
        ImGui::PushID((int)(which * AREABUFFS_COLUMNS + i));
        buff_name(o, d, id, hovered);
        ImGui::PopID();
    }
}

// The Area Buffs window of the lowest number: the list is kept in number
// order.
static PanelRecord* first_area_buffs_window()
{
    PanelRegistry* r = panel_registry_get();
    if (!r->areabuffs_list)
        return nullptr;
    BlockPoolWalk walk;
    auto* id = (u32*)block_pool_first(r->areabuffs_list, &walk);
    return id ? panel_by_id(r, *id) : nullptr;
}

static void buff_select(PanelRecord* panel)
{
    GraphsOptions* o = graphs_options(panel);
    SquadGraphData* d = graphs_data(panel);
    // BeginMenu is reached only while a buff series is shown, and EndMenu must follow only when
    // BeginMenu returned true; the early return keeps both rules.
    if (!(o->buff_out_shown || o->buff_in_shown) || !ImGui::BeginMenu(string_table_text(947)))
        return;
    menu_heading(string_table_text(946));
    u32 hovered = 0;
    u32 rows = graphs_manual_rows(o->manual_buffs);
    for (u32 r = 0; r < rows; r++)
        graphs_buff_id_row(panel, o->manual_buffs, r, &hovered);
    if (PanelRecord* buffs = first_area_buffs_window()) {
        auto* b = (const AreaBuffsOptions*)panel_params(buffs, AREABUFFS_OPTIONS_BYTES);
        if (b) {
            area_buffs_list(panel, b, 0, &hovered);
            area_buffs_list(panel, b, 1, &hovered);
        }
    }
    // Cleared only after the manual rows and both Area Buffs lists are drawn. Clearing it earlier
    // would lose the highlight, since buff_colour compares with the id stored by an earlier row or
    // frame.
    if (!hovered)
        d->hovered_buff_id = 0;
    ImGui::EndMenu();
}

// --- filter -----------------------------------------------------------------------------------

static void unhide_block(StatBlock* s)
{
    if (s)
        s->graph_hidden = 0;
}

void graphs_unhide_all(CombatState* cs, SquadGraphData* d)
{
    for (u32 p = 1; p < GRAPHS_PROFESSIONS; p++)
        d->hidden_professions[p] = 0;
    for (u32 g = 1; g < GRAPHS_SUBGROUPS; g++)
        d->subgroups_seen[g] = 0;
    // The pass swaps the member list and its agents under this lock.
    combat_agents_lock(cs);
    // A player's own hidden flag lives in the stat block of the fight data, not in the window's
    // block, so each published agent has to be visited.
    for (u32 i = 0; i < d->players && i < GRAPHS_MAX_PLAYERS; i++)
        if (AgentRecord* a = d->agents[i])
            if (AgentFightData* f = agent_fight(a))
                unhide_block(&f->stats);
    combat_agents_unlock(cs);
    if (!cs->departed)
        return;
    // Departed members keep their stat block in fight_history, which is null when nothing was
    // kept. Their list has its own lock, taken after the agent lock is released, so the two are
    // not held together here.
    slot_list_lock(cs->departed);
    for (void* node = slot_list_head(cs->departed); node; node = slot_list_next(cs->departed, node)) {
        auto* m = (DepartedMember*)node;
        if (m->fight_history)
            unhide_block(&((AgentFightData*)m->fight_history)->stats);
    }
    slot_list_unlock(cs->departed);
}

static void subgroup_list(SquadGraphData* d)
{
    u32 n = 0;
    // Each test adds 0 or 1, and the loop that draws the boxes uses the same condition. The height
    // therefore fits the rows: 3 subgroups give 3 rows, 14 give 10 and the rest scroll.
    for (u32 g = 1; g < GRAPHS_SUBGROUPS; g++)
        n += d->subgroups_seen[g] || d->hidden_subgroups[g];
    f32 rows = (f32)(n < 10 ? n : 10);
    ImGui::BeginChild("###subhidelist", ImVec2(0, rows * ImGui::GetFrameHeightWithSpacing()));
    for (u32 g = 1; g < GRAPHS_SUBGROUPS; g++) {
        // A hidden subgroup stays listed even if it is not marked as seen, or there would be no
        // box left to show it again.
        if (!d->subgroups_seen[g] && !d->hidden_subgroups[g])
            continue;
        char label[8];
        snprintf(label, sizeof label, "%u", g);
        bool hidden = d->hidden_subgroups[g] != 0;
        if (ImGui::Checkbox(label, &hidden))
            d->hidden_subgroups[g] = hidden ? 1 : 0;
    }
    ImGui::EndChild();
}

static void filter_menu(PanelRecord* panel)
{
    SquadGraphData* d = graphs_data(panel);
    if (!ImGui::BeginMenu(string_table_text(1177)))
        return;
    if (ImGui::BeginTable("###tbfilter", 3)) {
        ImGui::TableNextColumn();
        menu_heading(string_table_text(927));
        for (u32 p = 1; p <= 9; p++) {
            bool hidden = d->hidden_professions[p] != 0;
            // Professions 1 to 9 read texts 931 to 939, so these nine strings must stay together
            // and in profession order. A tick means hidden here, unlike in the series rows.
            if (ImGui::Checkbox(string_table_text(930 + p), &hidden))
                d->hidden_professions[p] = hidden ? 1 : 0;
        }
        ImGui::TableNextColumn();
        menu_heading(string_table_text(1178));
        subgroup_list(d);
        ImGui::TableNextColumn();
        ImGui::EndTable();
    }
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(font_scaled(0.15f), font_scaled(0.1f)));
    if (ImGui::Button(string_table_text(928)))
        graphs_unhide_all(combat_state_get(), d);
    ImGui::PopStyleVar();
    ImGui::EndMenu();
}

// --- the menu -----------------------------------------------------------------------------------

static void timing_menu(GraphsOptions* o)
{
    if (!ImGui::BeginMenu(string_table_text(917)))
        return;
    menu_heading(string_table_text(918));
    bool changed = float_field(940, &o->pixels_per_segment, 5.0f);
    // The |= runs every field's call; a short-circuiting || would stop drawing the later fields in
    // a frame where an earlier one changed.
    changed |= int_field(923, &o->stride_ms, 5.0f);
    changed |= int_field(872, &o->last_ms, 3.0f);
    menu_heading(string_table_text(942));
    bool rolling = !o->full_range;
    if (ImGui::Checkbox(string_table_text(941), &rolling)) {
        o->full_range = rolling ? 0 : 1;
        changed = true;
    }
    if (changed)
        ask_refresh();
    ImGui::EndMenu();
}

static void display_menu(GraphsOptions* o)
{
    if (!ImGui::BeginMenu(string_table_text(691)))
        return;
    menu_heading(string_table_text(762));
    checkbox_on(1167, &o->subgroup_colours);
    checkbox_on(950, &o->unique_colours);
    checkbox_on(949, &o->keep_selected_colour);
    checkbox_on(699, &o->profession_text);
    checkbox_off(892, &o->hide_icons);
    checkbox_on(945, &o->auto_select_self);
    // Both opacities are percentages: 40 draws the other lines at 0.4, values above 100 count as
    // 100, and 0 or less is reset to 100 at the next draw.
    float_field(943, &o->non_selected_opacity, 5.0f);
    float_field(944, &o->non_highlighted_opacity, 5.0f);
    ImGui::EndMenu();
}

static void style_menu(GraphsOptions* o)
{
    if (!ImGui::BeginMenu(string_table_text(688)))
        return;
    menu_heading(string_table_text(763));
    checkbox_off(1086, &o->hide_title_buttons);
    checkbox_on(705, &o->title_in_window_style);
    checkbox_off(675, &o->hide_scroll_bar);
    int_field(915, &o->squad_rows, 5.0f);
    ImGui::EndMenu();
}

void graphs_context_menu(PanelRecord* panel)
{
    // The popup belongs to the window being drawn. The main window and its player list child
    // therefore each call this, so that a right click on either opens the menu.
    if (!ImGui::BeginPopupContextWindow("###pconf", ImGuiPopupFlags_MouseButtonRight))
        return;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    GraphsOptions* o = graphs_options(panel);
    SquadGraphData* d = graphs_data(panel);
    ImGui::TextUnformatted(string_table_text(696));
    indent_by(0.8f);
    if (ImGui::BeginMenu(string_table_text(1164))) {
        draw_squad_history_picker(&d->history_hovered);
        ImGui::EndMenu();
    }
    unindent_by(0.8f);
    menu_heading(string_table_text(929));
    indent_by(0.2f);
    // The table is null until graphs_build_series_table has filled it; the menu then simply has no
    // series rows.
    if (const GraphSeriesEntry* t = graphs_series_table())
        for (u32 s = 0; s < GRAPH_SERIES; s++)
            graphs_type_row(panel, &t[s]);
    unindent_by(0.2f);
    indent_by(0.8f);
    buff_select(panel);
    window_exclude_section(panel, o->exclude, string_table_text(1181));
    timing_menu(o);
    filter_menu(panel);
    unindent_by(0.8f);
    display_menu(o);
    style_menu(o);
    window_position_section(panel);
    ImGui::PopStyleVar();
    ImGui::EndPopup();
}
