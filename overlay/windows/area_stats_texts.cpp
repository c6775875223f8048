// The text side of an Area Stats window.
//
// Sections:
//   shared          texts, the stored templates, the current page
//   row and title   template expansion
//   page chooser    one row of the "stats" menu
//   menu            the right-click menu "###pconf"
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include "combat/agent.h"
#include "combat/combat_state.h"
#include "combat/name_queue.h"
#include "foundation/appearance.h"
#include "foundation/text_format.h"
#include "foundation/main_state.h"
#include "imgui.h"
#include "overlay/windows/area_stats_window.h"
#include "overlay/windows/area_window_parts.h"
#include "overlay/draw_helpers.h"
#include "overlay/panel_registry.h"
#include "overlay/string_table.h"
#include "overlay/window_placement.h"
#include "stats/stat_pages.h"

// --- shared ----------------------------------------------------------------------------

static const char* page_unit(const AreaStatsOptions* o, u32 page)
{
    // The entry is tested for null here and in the two helpers below, so a page without one yields
    // plain text instead of a bad read. Units vanish when the option hides them, when there is no
    // entry, or when the entry has no unit.
    const StatPage* p = areastats_page_entry(page);
    if (o->hide_units || !p || !p->unit)
        return "";
    return p->unit;
}

// Gives an empty string, not null, for a page without entry or label, so the chooser can hand the
// result straight to ImGui.
static const char* page_label(u32 page)
{
    const StatPage* p = areastats_page_entry(page);
    return p && p->label ? p->label : "";
}

static bool page_normalized(u32 page)
{
    const StatPage* p = areastats_page_entry(page);
    return p && (p->flags & STAT_PAGE_NORMALIZED);
}

// Returns one of its two arguments unchanged, not a copy. The formatters read through the result
// and the menu edits through it, so both work on the same template, the one for the kind of map
// the player is on now.
static const char* map_kind_field(const char* pve, const char* other)
{
    return combat_state_get()->map_pve ? pve : other;
}

// --- row and title ------------------------------------------------------------------------

enum { EXPANSION_BYTES = 64 };

static u32 number_text(f32 value, char* out)
{
    return text_format_number(value, out, EXPANSION_BYTES, 0, 0);
}

// Measures by formatting the value for real, so the width agrees with what number_text prints for
// the same value. A width of 0 is raised to 1.
static u32 number_width(f32 value)
{
    char t[EXPANSION_BYTES];
    u32 n = number_text(value, t);
    return n ? n : 1;
}

static const char* rate_unit(const AreaStatsOptions* o)
{
    return o->hide_units ? "" : string_table_text_or(1057, "/s");
}

// Appends one character or one expansion, never past the buffer's last byte.
struct BoundedText {
    // The caller's buffer, which needs limit + 1 bytes: length stops at limit and the ending zero
    // goes after it.
    char* at;
    u32 length, limit;
    void put(const char* s)
    {
        // Text that does not fit is dropped without notice. The zero is written again after each
        // piece, so the buffer is a complete string between calls.
        while (*s && length < limit)
            at[length++] = *s++;
        at[length] = 0;
    }
};

// What one row's expansion needs, borrowed from the caller for the length of a single
// expand_template call.
struct RowTokens {
    const AreaStatsOptions* o;
    const AreaStatsData* d;
    const AreaStatsRowValues* v;
};

// Padding goes in front, up to the width of the largest total, so the numbers line up at their
// right edge. If the largest prints as 5 characters, a 3-character number gets 2 spaces. Cleave
// and target totals share that width.
static void total_token(const RowTokens& t, i32 value, char* out)
{
    char n[EXPANSION_BYTES];
    number_text((f32)value, n);
    if (t.o->pad_with_spaces)
        snprintf(out, EXPANSION_BYTES, "%*s", (int)number_width(t.d->largest_total), n);
    else
        snprintf(out, EXPANSION_BYTES, "%s", n);
}

static void rate_token(const RowTokens& t, i32 value, char* out)
{
    char n[EXPANSION_BYTES];
    number_text((f32)value, n);
    // A width of 0 makes "%*s" add nothing, so one format serves both cases. The unit follows the
    // padded number and is not counted in the width.
    int width = t.o->pad_with_spaces ? (int)number_width(t.d->largest_rate) : 0;
    snprintf(out, EXPANSION_BYTES, "%*s%s", width, n, rate_unit(t.o));
}

static void percent_token(const RowTokens& t, f32 value, char* out)
{
    if (!t.o->pad_with_spaces) {
        snprintf(out, EXPANSION_BYTES, "%.0f%%", value);
        return;
    }
    // When the smallest and largest totals are equal and not 0, the column is three digits wide,
    // otherwise two. So 7 prints as "  7%" in the first case and " 7%" in the second. The width is
    // only a minimum: 100 still prints in full with the narrower format.
    bool even = t.d->smallest_total == t.d->largest_total && t.d->largest_total != 0;
    snprintf(out, EXPANSION_BYTES, even ? "%3.0f%%" : "%2.0f%%", value);
}

static void row_token(const RowTokens& t, char token, char* out)
{
    switch (token) {
    case '1': total_token(t, t.v->total, out); break;
    case '2': rate_token(t, t.v->rate, out); break;
    case '3': percent_token(t, t.v->percent, out); break;
    case '4': total_token(t, t.v->target_total, out); break;
    case '5': rate_token(t, t.v->target_rate, out); break;
    // Only '6' arrives here, because expand_template passes on no character outside '1' to '6'.
    default: percent_token(t, t.v->target_percent, out); break;
    }
}

// Copies the template, replacing "@1".."@6" by expand(token); everything
// else, "@" before any other character too, stays as it is.
template <typename Expand>
static u32 expand_template(const char* tmpl, char* out, Expand expand)
{
    // One byte of AREASTATS_TEXT_BYTES is kept for the ending zero, so out must have that full
    // size whatever the template's length.
    BoundedText w = {out, 0, AREASTATS_TEXT_BYTES - 1};
    // An empty template never reaches put, so without this line out would keep its old contents.
    out[0] = 0;
    for (const char* c = tmpl; *c; c++) {
        // At the last character c[1] is the ending zero, which fails the test, so a lone "@" at
        // the end is copied like other text. Only the template is scanned: a target name
        // containing "@1" is not expanded again.
        if (c[0] == '@' && c[1] >= '1' && c[1] <= '6') {
            char piece[EXPANSION_BYTES];
            piece[0] = 0;
            expand(c[1], piece);
            w.put(piece);
            // Steps over the digit; the loop's own increment then moves on to the character after
            // it.
            c++;
            continue;
        }
        char one[2] = {*c, 0};
        w.put(one);
    }
    return w.length;
}

// Page 0, the damage page, expands the player's template from values and ignores page_value. The
// other pages do the reverse: they print page_value with the page's unit and never touch values or
// the template.
u32 areastats_format_row(PanelRecord* panel, AgentRecord*, const AreaStatsRowValues* values, f32 page_value, char* out)
{
    AreaStatsOptions* o = areastats_options(panel);
    u32 page = areastats_page_shown(o);
    if (page != 0) {
        char n[EXPANSION_BYTES];
        text_format_number(page_value, n, sizeof n, 0, -1);
        return (u32)snprintf(out, AREASTATS_TEXT_BYTES, "%s%s", n, page_unit(o, page));
    }
    // One byte longer than the option field, leaving room for an ending zero after text that fills
    // the whole field. The pve field's size serves for both templates.
    char tmpl[sizeof o->row_template_pve + 1];
    area_stored_text(tmpl, map_kind_field(o->row_template_pve, o->row_template_other), sizeof o->row_template_pve);
    RowTokens t = {o, areastats_data(panel), values};
    return expand_template(tmpl, out, [&](char token, char* piece) { row_token(t, token, piece); });
}

// The decimals "@6" shows: enough that a total below 1 is not shown as 0,
// never more than an f32 holds. Totals that are not a plain positive number
// show none; a finite negative one shows one.
static u32 total_decimals(f32 total)
{
    if (!std::isfinite(total))
        return 0;
    if (total < 0)
        return 1;
    // Each turn divides step by ten and adds a decimal until step is no larger than the total. For
    // 0.05, step goes 1, 0.1, 0.01, which gives 2 decimals and the text "0.05". A total of 1 or
    // more skips the loop, so 12.7 prints as "13".
    u32 d = 0;
    if (total > 0 && total < 1) {
        f32 step = 1.0f;
        while (step > total && d < FLT_DECIMAL_DIG) {
            step /= 10;
            d++;
        }
    }
    return d;
}

// Tries the recorded target name first, but only in target mode 1, then the name of the selected
// agent, and last "-". The special none records and empty names are passed over, so the result is
// never null or empty.
static const char* target_name()
{
    CombatState* cs = combat_state_get();
    NameRecord* target = cs->target_name;
    if (cs->target_mode == 1 && target && target != cs->name_none && target->text[0])
        return target->text;
    AgentRecord* selected = combat_selected_agent(cs, 1);
    if (selected && selected != cs->none_agent && selected->name && selected->name[0])
        return selected->name;
    return "-";
}

// The title's counterpart of RowTokens, with the group's sums in place of one player's values. It
// also carries the page, because "@6" prints that page's unit.
struct TitleTokens {
    const AreaStatsOptions* o;
    const AreaStatsData* d;
    const AreaStatsGroup* g; // null on pages other than the damage page
    u32 page;
};

// Unlike the row tokens, title numbers are never padded, whatever the padding option says.
static void title_number(f32 value, const char* unit, char* out)
{
    char n[EXPANSION_BYTES];
    number_text(value, n);
    snprintf(out, EXPANSION_BYTES, "%s%s", n, unit);
}

static void title_token(const TitleTokens& t, char token, char* out)
{
    // With no group, "@1" to "@4" print a zero and do not disappear; "@1" then reads "0/s" if
    // units are shown in the default text. "@5" and "@6" do not use the group.
    const AreaStatsGroup* g = t.g;
    switch (token) {
    case '1': title_number(g ? (f32)g->sum_rate : 0, rate_unit(t.o), out); break;
    case '2': title_number(g ? (f32)g->sum_total : 0, "", out); break;
    case '3': title_number(g ? (f32)g->sum_target_rate : 0, rate_unit(t.o), out); break;
    case '4': title_number(g ? (f32)g->sum_target_total : 0, "", out); break;
    case '5': snprintf(out, EXPANSION_BYTES, "%s", target_name()); break;
    default: {
        f32 total = t.d->key_total;
        snprintf(out, EXPANSION_BYTES, "%.*f%s", (int)total_decimals(total), total,
                 page_unit(t.o, t.page));
        break;
    }
    }
}

u32 areastats_format_title(PanelRecord* panel, const AreaStatsGroup* group, char* out)
{
    AreaStatsOptions* o = areastats_options(panel);
    u32 page = areastats_page_shown(o);
    char tmpl[sizeof o->title_template_pve + 1];
    area_stored_text(tmpl, map_kind_field(o->title_template_pve, o->title_template_other), sizeof o->title_template_pve);
    // The group is dropped on pages other than 0 even if the caller passes one. The template
    // itself applies on every page, unlike the row template, which is used on page 0 alone.
    TitleTokens t = {o, areastats_data(panel), page == 0 ? group : nullptr, page};
    return expand_template(tmpl, out, [&](char token, char* piece) { title_token(t, token, piece); });
}

// --- page chooser ---------------------------------------------------------------------------

enum { CHOOSER_DAMAGE = 12, CHOOSER_DAMAGE_TAKEN = 13 };

// Makes one page the only marked one: the marks are cleared before the new one is set. An incoming
// of 0 or 1 is stored with the page, while -1 leaves the stored direction alone. The page indexes
// page_checks, so callers must have checked its range.
static void choose_page(AreaStatsOptions* o, AreaStatsData* d, u32 page, int incoming)
{
    memset(d->page_checks, 0, sizeof d->page_checks);
    o->page = (u16)page;
    if (incoming >= 0)
        o->incoming = (u8)incoming;
    d->page_checks[page] = 1;
}

static void page_tooltip(u32 page)
{
    // IsItemHovered asks about the item drawn last, so this has to be called directly after the
    // label it explains.
    const StatPage* p = areastats_page_entry(page);
    if (p && p->tooltip && ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", p->tooltip);
}

// Draws one row: a box for the current fight page a, a box for the normalized page b, and one
// label. Numbers outside the page table draw nothing, since both index page_checks.
void areastats_page_row(PanelRecord* panel, u32 a, u32 b)
{
    AreaStatsOptions* o = areastats_options(panel);
    AreaStatsData* d = areastats_data(panel);
    if (a >= STAT_PAGE_COUNT || b >= STAT_PAGE_COUNT)
        return;
    u32 page = areastats_page_shown(o);
    bool fight;
    // The two damage rows are not pages of their own. Both stand for page 0 and differ only in the
    // incoming flag, so their boxes are worked out from those two values and not from
    // page_checks[12] or [13].
    if (a == CHOOSER_DAMAGE)
        fight = page == 0 && !o->incoming;
    else if (a == CHOOSER_DAMAGE_TAKEN)
        fight = page == 0 && o->incoming;
    else
        fight = d->page_checks[a] != 0;
    // Every row uses the same two hidden labels, so the row's own number is needed to keep their
    // ImGui ids apart.
    ImGui::PushID((int)a);
    // The value the click leaves in fight is not used. Clicking a marked box chooses the same page
    // again instead of clearing it, so the boxes behave like radio buttons.
    if (ImGui::Checkbox("##fight", &fight)) {
        if (a == CHOOSER_DAMAGE || a == CHOOSER_DAMAGE_TAKEN)
            choose_page(o, d, 0, a == CHOOSER_DAMAGE_TAKEN);
        else
            choose_page(o, d, a, -1);
    }
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", string_table_text_or(1149, "Current fight"));
    ImGui::SameLine();
    bool normalized = d->page_checks[b] != 0;
    if (ImGui::Checkbox("##normalized", &normalized))
        choose_page(o, d, b, -1);
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", string_table_text_or(1148, "Normalized"));
    ImGui::SameLine();
    // The shown page is asked for again because a click just above may have changed it. While it
    // is a normalized page, all rows take their label and tooltip from b, otherwise from a.
    u32 labelled = page_normalized(areastats_page_shown(o)) ? b : a;
    ImGui::TextUnformatted(page_label(labelled));
    page_tooltip(labelled);
    ImGui::PopID();
}

// --- menu ------------------------------------------------------------------------------------

static bool check_setting(const char* label, u32* setting)
{
    // ImGui edits a bool while the setting is a u32, hence the copy. It is written back only after
    // a click, so drawing the menu never alters the stored value.
    bool on = *setting != 0;
    if (!ImGui::Checkbox(label, &on))
        return false;
    *setting = on;
    return true;
}

static void sorting_part(PanelRecord* panel, AreaStatsOptions* o)
{
    f32 indent = font_scaled(0.8f);
    ImGui::Indent(indent);
    // The order matters: the first two apply to the damage page only, and the loop starts at 2 on
    // other pages. The ids and English texts below run in the same order.
    u8* sorts[5] = {&o->sort_per_second, &o->sort_vs_target, &o->sort_by_subgroup, &o->sort_by_profession,
                    &o->sort_match_window};
    static const u32 ids[5] = {687, 690, 722, 1065, 1090};
    static const char* const english[5] = {"sort by per second", "sort by vs target", "sort by subgroup",
                                           "sort by profession", "sort match window"};
    for (u32 i = areastats_page_shown(o) == 0 ? 0 : 2; i < 5; i++) {
        // Only switching a sort on clears others; switching one off may leave none set. Ticking
        // "by subgroup" (i = 2) clears 0, 1, 3 and 4, while ticking "vs target" (i = 1) clears 2,
        // 3 and 4 but keeps "per second". Sorts 0 and 1 are cleared this way even when their boxes
        // are not drawn.
        if (area_check(string_table_text_or(ids[i], english[i]), sorts[i]) && *sorts[i]) {
            for (u32 j = 0; j < 5; j++) {
                // per second and vs target go together
                if (j != i && !(i < 2 && j < 2))
                    *sorts[j] = 0;
            }
        }
        if (i == 4 && ImGui::IsItemHovered()) {
            ImGui::SetTooltip("%s", string_table_text_or(1092,
                                                         "Area stats ID is displayed in title bar. Must use ID lower\n"
                                                         "than current window"));
            // Written to the shared registry on each frame the box is hovered, so that window
            // numbers can be read while one is being chosen.
            panel_registry_get()->numbers_in_titles = 2;
        }
    }
    // Tested after the loop, so these fields appear or vanish in the same frame as the click on
    // the box above.
    if (o->sort_match_window) {
        area_match_window_input(&o->match_window);
        ImGui::SameLine();
        area_check(string_table_text_or(1093, "also match scroll"), &o->match_scroll);
        area_tooltip(string_table_text_or(1094, "Works only if same height window, disables scrolling"));
    }
    ImGui::Unindent(indent);
    (void)panel;
}

static void stats_menu(PanelRecord* panel, AreaStatsOptions* o)
{
    // ImGui wants EndMenu only after a BeginMenu that returned true, so a closed menu leaves at
    // once. The other submenus follow the same rule.
    if (!ImGui::BeginMenu(string_table_text_or(733, "stats")))
        return;
    menu_heading(string_table_text_or(860, "Current fight and normalized stats"));
    // Each pair is the fight page and its normalized page, listed in display order. The first
    // number also becomes the row's ImGui id, so it must not occur twice in that column.
    static const u8 rows[21][2] = {
        {12, 9},  {13, 10}, {14, 11}, {7, 15},  {8, 16},  {33, 34}, {35, 36}, {37, 38}, {24, 23}, {39, 40}, {41, 42},
        {22, 21}, {28, 27}, {20, 19}, {31, 32}, {18, 17}, {26, 25}, {29, 5},  {30, 6},  {1, 2},   {3, 4},
    };
    for (const auto& r : rows)
        areastats_page_row(panel, r[0], r[1]);
    menu_heading(string_table_text_or(1184, "Format"));
    // Read after the rows are drawn, so a page chosen this frame already decides which format
    // fields and tooltips follow.
    bool damage_page = areastats_page_shown(o) == 0;
    char label[PANEL_TEXT_BYTES + 32];
    // ImGui builds the id only from "###" onward, so the field keeps its identity when the
    // translated text in front of it changes.
    snprintf(label, sizeof label, "%s###areatitlefmt", string_table_text_or(707, "title bar format"));
    // The cast is needed because map_kind_field returns const text, but the pointer leads into the
    // options block. Only the template for the current kind of map is edited; the other keeps its
    // text.
    area_input_text(label, (char*)map_kind_field(o->title_template_pve, o->title_template_other),
                    sizeof o->title_template_pve, 10);
    if (damage_page)
        area_tooltip(string_table_text_or(706, "@1: cleave per second\n@2: cleave total\n@3: target per second\n"
                                               "@4: target total\n"
                                               "@5: target name"));
    else
        area_tooltip(string_table_text_or(1112, "@5: target name\n@6: current fight or nomralized stat total"));
    // The row format is offered on the damage page alone, as areastats_format_row uses no template
    // elsewhere.
    if (damage_page) {
        snprintf(label, sizeof label, "%s###areaplayerfmt", string_table_text_or(694, "stats format"));
        area_input_text(label, (char*)map_kind_field(o->row_template_pve, o->row_template_other),
                        sizeof o->row_template_pve, 10);
        area_tooltip(string_table_text_or(693, "@1: cleave total\n@2: cleave per second\n@3: cleave percent of total\n"
                                               "@4: target total\n"
                                               "@5: target per second\n@6: target percent of total"));
    }
    menu_heading(string_table_text_or(863, "Reset normalized stats on"));
    // These four settings live in the main state and not in this window's options, so a change
    // here is not limited to this window.
    SettingsBlock& s = main_state_get()->settings;
    check_setting(string_table_text_or(768, "squad join and leave"), &s.reset_on_partychange);
    check_setting(string_table_text_or(769, "profession change"), &s.reset_on_profchange);
    check_setting(string_table_text_or(787, "build change"), &s.reset_on_buildchange);
    check_setting(string_table_text_or(973, "map change"), &s.reset_on_mapchange);
    ImGui::EndMenu();
}

// Stores its choices in this window's options and opens nothing itself. The fields that hide
// something use the inverted check, because their labels name what is shown.
static void detail_menu(AreaStatsOptions* o)
{
    if (!ImGui::BeginMenu(string_table_text_or(770, "detail window")))
        return;
    menu_heading(string_table_text_or(771, "Details windows initial settings\nwhen opened from this window"));
    area_check(string_table_text_or(670, "incoming"), &o->detail_incoming);
    area_check(string_table_text_or(954, "friendly"), &o->detail_friendly);
    area_check(string_table_text_or(428, "activation"), &o->detail_activation);
    area_check(string_table_text_or(429, "buffremove"), &o->detail_buff_remove);
    area_check(string_table_text_or(430, "buffapply"), &o->detail_buff_apply);
    area_check_inverted(string_table_text_or(431, "buffdamage"), &o->detail_hide_buff_damage);
    area_check_inverted(string_table_text_or(433, "strikedamage"), &o->detail_hide_strike_damage);
    area_check_inverted(string_table_text_or(437, "defiancedamage"), &o->detail_hide_defiance);
    area_check_inverted(string_table_text_or(439, "crowdcontrol"), &o->detail_hide_crowd_control);
    area_check_inverted(string_table_text_or(436, "minion"), &o->detail_hide_minion);
    area_check(string_table_text_or(729, "detailed"), &o->detail_detailed);
    area_check(string_table_text_or(958, "show hidden buffs"), &o->detail_show_hidden_buffs);
    area_check_inverted(string_table_text_or(960, "show target"), &o->detail_hide_target);
    area_input_int(string_table_text_or(923, "stride ms"), &o->detail_stride_ms, 5);
    ImGui::EndMenu();
}

static void display_menu(AreaStatsOptions* o)
{
    if (!ImGui::BeginMenu(string_table_text_or(691, "Display")))
        return;
    menu_heading(string_table_text_or(762, "Data display"));
    area_check(string_table_text_or(686, "combat time"), &o->combat_time_column);
    // The field holds 1 for hidden while the label reads "units", hence the inverted check.
    // page_unit and rate_unit both obey it, in rows and title alike.
    area_check_inverted(string_table_text_or(1058, "units"), &o->hide_units);
    area_check_inverted(string_table_text_or(1044, "target bar"), &o->hide_target_bar);
    area_check_inverted(string_table_text_or(1045, "cleave bar"), &o->hide_cleave_bar);
    area_tooltip(string_table_text_or(1046, "Does not affect bar percentage calculation"));
    area_check(string_table_text_or(1126, "combine bars across windows"), &o->combine_bars);
    area_tooltip(string_table_text_or(1127, "Combining bars assumes area stats ID order of\n"
                                            "windows with same sort-by and combat time "
                                            "options"));
    area_check(string_table_text_or(692, "use subgroup for bar colour"), &o->bar_colour_by_subgroup);
    // The pointers are matched by position, so their order decides which box edits which option;
    // swapping two would compile without complaint.
    area_player_boxes({&o->hide_index_numbers, &o->profession_text_column, &o->hide_profession_icons,
                       &o->account_names, &o->name_colour_by_profession, &o->name_colour_by_subgroup,
                       &o->no_red_loading_names, &o->self_on_top, &o->hide_self, &o->self_only, &o->anonymous});
    // Turns on the padding in total_token, rate_token and percent_token. It therefore affects only
    // the damage page's rows.
    area_check(string_table_text_or(972, "stats format padding with spaces"), &o->pad_with_spaces);
    area_row_limits(&o->max_name_length, &o->rows_shown);
    ImGui::EndMenu();
}

static void style_menu(AreaStatsOptions* o)
{
    if (!ImGui::BeginMenu(string_table_text_or(688, "Style")))
        return;
    menu_heading(string_table_text_or(763, "Window style"));
    area_check_inverted(string_table_text_or(671, "title bar"), &o->hide_title_bar);
    area_check(string_table_text_or(705, "use window style for title bar"), &o->title_in_window_style);
    area_check_inverted(string_table_text_or(675, "scroll bar"), &o->hide_scroll_bar);
    area_check_inverted(string_table_text_or(663, "background"), &o->hide_background);
    area_check_inverted(string_table_text_or(697, "default title"), &o->no_default_title);
    area_check_inverted(string_table_text_or(1130, "allow focus"), &o->no_focus);
    area_input_int(string_table_text_or(702, "window width"), &o->window_width, 5);
    area_input_int(string_table_text_or(1128, "window minimum height"), &o->min_height, 5);
    area_padding_fields(o->window_padding, o->title_align, o->bar_padding);
    area_shown_name_field(o->shown_name, sizeof o->shown_name);
    ImGui::EndMenu();
}

// Draws the whole right-click menu in order, each part editing the options in place. If
// area_menu_begin returns false nothing may be drawn, and area_menu_end is not called.
void areastats_context_menu(PanelRecord* panel)
{
    if (!area_menu_begin())
        return;
    AreaStatsOptions* o = areastats_options(panel);
    AreaStatsData* d = areastats_data(panel);
    // area_data_part runs first as the argument, and the width it returns is then taken off the
    // indent before the sorting options are drawn.
    ImGui::Unindent(area_data_part(&d->history_picker_slot));
    sorting_part(panel, o);
    stats_menu(panel, o);
    window_exclude_section(panel, o->exclude,
                           string_table_text_or(750, "Exclude events from calculation. Excluding\n"
                                                     "both vs and from of a type also "
                                                     "affects\nnormalization time"));
    // The page is looked up here, after stats_menu, so a page picked in that submenu already
    // counts in the same frame.
    area_combat_time_menu(&o->squad_fight, &o->last_ms, areastats_page_shown(o) == 0);
    detail_menu(o);
    display_menu(o);
    style_menu(o);
    area_menu_end(panel, o->shown_name, sizeof o->shown_name);
}
