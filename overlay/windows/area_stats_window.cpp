// The Area Stats windows: one numbered list of the squad's players per
// window, sorted by the window's stat page, with a bar and a value per row.
//
// Sections:
//   blocks and repairs      the options as the draw uses them
//   style stack             what the draw pushed, popped on every path
//   order                   main sort, secondary order, matched window
//   sums and title          group sums, maxima, the default title
//   bars                    combined across windows
//   one row
//   the window              draw and close callbacks
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "combat/agent.h"
#include "combat/agent_state.h"
#include "combat/combat_state.h"
#include "combat/fight_history.h"
#include "foundation/appearance.h"
#include "foundation/text_format.h"
#include "foundation/main_state.h"
#include "imgui.h"
#include "overlay/string_table.h"
#include "overlay/windows/area_stats_window.h"
#include "overlay/windows/area_window_parts.h"
#include "overlay/draw_helpers.h"
#include "overlay/panel_registry.h"
#include "overlay/player_name.h"
#include "overlay/profession_display.h"
#include "overlay/window_placement.h"
#include "stats/stat_pages.h"

static ImVec4 chcli_colour(u32 entry)
{
    return area_colour_of(main_state_get()->colours_chcli, entry);
}

// --- blocks and repairs --------------------------------------------------------------------

AreaStatsOptions* areastats_options(PanelRecord* panel)
{
    return (AreaStatsOptions*)panel_params(panel, AREASTATS_OPTIONS_BYTES);
}

// The block is asked for at the larger of the registered size and the struct's own size, so the
// cast result has room for every field even if the registry entry states fewer bytes.
AreaStatsData* areastats_data(PanelRecord* panel)
{
    u64 bytes = panel_kinds[PANEL_AREASTATS].data_bytes;
    return (AreaStatsData*)panel_data(panel, bytes > sizeof(AreaStatsData) ? bytes : sizeof(AreaStatsData));
}

// A stored page beyond the table draws as the damage page; the stored byte
// stays as it is.
u32 areastats_page_shown(const AreaStatsOptions* o)
{
    return o->page < STAT_PAGE_COUNT ? o->page : 0;
}

// Returns null while the combat state has no page table or when the page lies beyond it, so
// callers test the result before reading flags or label.
const StatPage* areastats_page_entry(u32 page)
{
    CombatState* cs = combat_state_get();
    return cs->stat_pages && page < STAT_PAGE_COUNT ? &cs->stat_pages[page] : nullptr;
}

static bool page_normalized(u32 page)
{
    const StatPage* p = areastats_page_entry(page);
    return p && (p->flags & STAT_PAGE_NORMALIZED);
}

static bool empty_field(const char* field)
{
    return field[0] == 0;
}

// Fills an empty title from the older field and leaves a title that has text alone. The older
// field is read for at most 16 bytes because it may fill them without a terminator, so the title
// buffer needs room for 17.
static void repair_title_template(char* title, const char* older)
{
    if (!empty_field(title) || empty_field(older))
        return;
    u32 n = (u32)strnlen(older, 16);
    memcpy(title, older, n);
    title[n] = 0;
}

static const char default_row_template[] = "@1 (@2, @3)";

// What every draw repairs first, so that the repaired values are also what
// is saved.
static void areastats_normalise(AreaStatsOptions* o, AreaStatsData* d)
{
    // Zero list rows is a valid choice only while the player's own row is drawn on top. Without
    // that row the window would have nothing to show, so the count becomes 10.
    if (o->rows_shown == 0 && !o->self_on_top)
        o->rows_shown = 10;
    // Hiding the own row in the list makes sense only when it is drawn above the list; otherwise
    // the player would not appear at all.
    if (!o->self_on_top)
        o->hide_self = 0;
    if (o->window_width == 0)
        o->window_width = 400;
    if (o->title_align[1] == 0)
        o->title_align[1] = 0.5f;
    if (empty_field(o->row_template_pve))
        memcpy(o->row_template_pve, default_row_template, sizeof default_row_template);
    if (empty_field(o->row_template_other))
        memcpy(o->row_template_other, default_row_template, sizeof default_row_template);
    repair_title_template(o->title_template_pve, o->old_title_pve);
    repair_title_template(o->title_template_other, o->old_title_other);
    // Zero means no time limit and stays zero. Any other span is raised to at least five seconds,
    // so 1200 becomes 5000 and 8000 stays.
    if (o->last_ms > 0 && o->last_ms < 5000)
        o->last_ms = 5000;
    // These two pages are rewritten in the stored options, unlike a page beyond the table, which
    // areastats_page_shown only maps while drawing. This has to come before the next step, which
    // marks the page that is really drawn.
    if (o->page == 12 || o->page == 13)
        o->page = 0;
    d->page_checks[areastats_page_shown(o)] = 1;
    area_round_paddings(o->window_padding, o->bar_padding);
}

// --- order ---------------------------------------------------------------------------------

struct AreaDraw {
    PanelRecord* panel;
    AreaStatsOptions* o;
    AreaStatsData* d;
    CombatState* cs;
    AgentRecord* self;
    AreaStatsGroup* group;
    const AreaStatsOptions* bar_options; // this window's, or the matched one's
    u32 rows;
    u8 row_of[AREASTATS_MAX_ROWS]; // sorted position -> row of the pass
    f32 bar_max;
    bool matched;
    f32 matched_scroll;
    bool hovered_row;
};

// Rows the sort may touch: a missing agent sorts as the none agent, whose
// tallies are empty.
static DamageBlock no_tallies;
static StatBlock no_stats;

// Gives a row without an agent the none agent. The result can still be null if the combat state
// has no none agent, which is why take_rows and main_sort test it.
static AgentRecord* row_agent(AreaDraw& s, u32 i)
{
    AgentRecord* a = s.d->row_agents[i];
    return a ? a : s.cs->none_agent;
}

// The none agent takes part in the sort as a placeholder, but it must not add to the sums or get a
// row of its own.
static bool drawable(AreaDraw& s, AgentRecord* a)
{
    return a && a != s.cs->none_agent;
}

// Copies the pass's rows into sorted_rows and points each agent at its tallies and stats in this
// window's data. Those pointers live on the agent, which other windows share, so they have to be
// set again in each draw before the sort.
static void take_rows(AreaDraw& s)
{
    // Clamping here protects every later loop: sorted_rows and row_of are indexed up to s.rows
    // without another check.
    s.rows = s.d->row_count < (u32)AREASTATS_MAX_ROWS ? s.d->row_count : (u32)AREASTATS_MAX_ROWS;
    for (u32 i = 0; i < s.rows; i++) {
        AgentRecord* a = row_agent(s, i);
        s.d->sorted_rows[i] = a;
        if (!a)
            continue;
        bool real = drawable(s, a);
        a->sort_damage = real ? &s.d->row_tallies[i] : &no_tallies;
        a->sort_stats = real ? &s.d->row_stats[i] : &no_stats;
    }
}

// Sorts by the page's comparator, then copies each agent's sort key into the values that the row
// text, sums and bars read. These fields sit on the shared agent records, so they hold this
// window's values only until another window sorts the same agents.
static void main_sort(AreaDraw& s)
{
    // The comparator is picked from a copy so that a stored page beyond the table sorts as the
    // page that is drawn, without changing the saved option.
    AreaStatsOptions chosen = *s.o;
    chosen.page = (u16)areastats_page_shown(s.o);
    StatPageCompare compare = areastats_pick_comparator(&chosen);
    if (compare && s.rows == 1) {
        // The comparator caches the row's key: one row is still compared.
        AgentRecord* pair[2] = {s.d->sorted_rows[0], s.d->sorted_rows[0]};
        qsort(pair, 2, sizeof pair[0], compare);
    } else if (compare && s.rows > 1) {
        qsort(s.d->sorted_rows, s.rows, sizeof s.d->sorted_rows[0], compare);
    }
    for (u32 i = 0; i < s.rows; i++) {
        AgentRecord* a = s.d->sorted_rows[i];
        if (a)
            a->row_value = a->bar_value = a->sort_key;
    }
}

// Takes over the row order of another shown window, and its scroll position for draw_list. The
// order is copied only if each of that window's rows is found among this window's own, since a
// foreign agent would have no tallies here; the scroll position and bar options are taken even
// when the order is not.
static void match_window(AreaDraw& s)
{
    // Number 0 names no window to match (it only groups combined bars).
    if (s.o->match_window < 1)
        return;
    // The option counts from 1 while the lookup takes an index from 0, so option 3 asks for index
    // 2.
    PanelRecord* m = areastats_at(panel_registry_get(), s.o->match_window - 1);
    if (!m || m == s.panel || !areastats_shown(m))
        return;
    // Only a window with a lower number can be followed, so two windows can never follow each
    // other in a circle. Differing row counts mean that the lists can't be the same players.
    AreaStatsData* md = areastats_data(m);
    if (md->row_count != s.d->row_count || md->window_number >= s.d->window_number)
        return;
    s.matched = true;
    s.matched_scroll = md->scroll_position;
    bool all = s.rows > 0;
    for (u32 i = 0; i < s.rows && all; i++)
        all = area_rows_find(s.d->sorted_rows, s.rows, md->sorted_rows[i]) < s.rows;
    if (all) {
        memcpy(s.d->sorted_rows, md->sorted_rows, s.rows * sizeof s.d->sorted_rows[0]);
        if (s.o->combine_bars) {
            for (u32 i = 0; i < s.rows; i++)
                s.d->sorted_rows[i]->bar_value = s.d->sorted_rows[i]->sort_key;
        }
    }
    // A combined bar is split over several windows, so its parts must be scaled by the same page
    // and sort settings; this window therefore draws its bars with the matched window's options.
    if (s.o->combine_bars)
        s.bar_options = areastats_options(m);
}

// At most one of these orders applies: subgroup wins over profession, and profession over the
// matched window. The values copied by main_sort stay on the agents, so only the order of the rows
// changes.
static void secondary_order(AreaDraw& s)
{
    if (s.o->sort_by_subgroup)
        qsort(s.d->sorted_rows, s.rows, sizeof s.d->sorted_rows[0], players_by_subgroup_cmp);
    else if (s.o->sort_by_profession)
        qsort(s.d->sorted_rows, s.rows, sizeof s.d->sorted_rows[0], players_by_profession_cmp);
    else if (s.o->sort_match_window)
        match_window(s);
    s.cs->sort_squad_fight = 0;
}

// Each sorted position's row of the pass, for its tallies and stats.
static void index_rows(AreaDraw& s)
{
    for (u32 i = 0; i < s.rows; i++) {
        s.row_of[i] = 0;
        for (u32 j = 0; j < s.rows; j++) {
            if (row_agent(s, j) == s.d->sorted_rows[i]) {
                // The index is kept in one byte, so AREASTATS_MAX_ROWS must not exceed 256. Rows
                // that share the none agent all find the first such row, which does no harm
                // because they are neither summed nor drawn.
                s.row_of[i] = (u8)j;
                break;
            }
        }
    }
}

// --- sums and title ------------------------------------------------------------------------

static f32 tallies_seconds(const AreaStatsOptions* o, const DamageBlock* t)
{
    if (o->last_ms)
        return o->last_ms / 1000.0f;
    return t->seconds > 1 ? t->seconds : 1;
}

// Tells whether a row takes part in the bar scale: either all rows do, or only those whose combat
// state at the last refresh equals the sort's combat flag. bar_fractions applies the same test, so
// a row left out of the maximum also gets no bar.
static bool row_counts(const CombatState* cs, const AgentRecord* a)
{
    return cs->sort_all_rows || (a->in_combat_at_refresh != 0) == (cs->sort_combat_rows != 0);
}

// Adds the drawable rows to the groups and collects the totals and extremes. It needs row_of to
// find each agent's tallies after sorting, and row_value and bar_value from main_sort. A row with
// 12000 damage in 60 seconds offers 12000 to largest_total and 200 to largest_rate.
static void sums(AreaDraw& s)
{
    u32 c = s.cs->sort_all_rows || s.cs->sort_combat_rows;
    s.bar_max = 0;
    for (u32 i = 0; i < s.rows; i++) {
        AgentRecord* a = s.d->sorted_rows[i];
        if (!drawable(s, a))
            continue;
        const DamageBlock* t = &s.d->row_tallies[s.row_of[i]];
        f32 seconds = tallies_seconds(s.o, t);
        areastats_group_add_row(a, s.d->groups, t, c, s.o->squad_fight, seconds);
        s.d->key_total += a->row_value;
        f32 total = (f32)(s.o->incoming ? t->taken : t->dealt);
        if (total > s.d->largest_total)
            s.d->largest_total = total;
        if (total / seconds > s.d->largest_rate)
            s.d->largest_rate = total / seconds;
        if (total < s.d->smallest_total)
            s.d->smallest_total = total;
        if (row_counts(s.cs, a) && a->bar_value > s.bar_max)
            s.bar_max = a->bar_value;
    }
}

// Joins the words for the title's brackets with single spaces. The text must hold a terminated
// string before the first add, since each add appends at its end; what does not fit is cut off.
struct TitleParts {
    char text[160];
    u32 count = 0;
    void add(const char* part)
    {
        size_t n = strlen(text);
        snprintf(text + n, sizeof text - n, "%s%s", count++ ? " " : "", part);
    }
};

// Writes the page's name and then the active restrictions in brackets. With the fallback texts,
// incoming damage for the squad fight over 5500 ms, with nothing excluded, reads "Damage taken
// (group 6s)", because the seconds are rounded up.
static void default_title(AreaDraw& s, char* out, u32 size)
{
    const AreaStatsOptions* o = s.o;
    u32 page = areastats_page_shown(o);
    TitleParts parts;
    parts.text[0] = 0;
    // The damage page is ruled out first, so its title shows the squad fight mark even if its
    // table entry carries the normalized flag.
    bool normalized = page != 0 && page_normalized(page);
    if (page == 0) {
        if (o->incoming)
            snprintf(out, size, "%s %s", string_table_text_or(703, "Damage"), string_table_text_or(704, "taken"));
        else
            snprintf(out, size, "%s", string_table_text_or(703, "Damage"));
    } else {
        const StatPage* p = areastats_page_entry(page);
        snprintf(out, size, "%s", p && p->label ? p->label : "");
    }
    if (normalized)
        parts.add(string_table_text_or(1185, "normalized"));
    else if (o->squad_fight)
        parts.add(string_table_text_or(1160, "group"));
    if (s.d->exclude_mask)
        parts.add(string_table_text_or(751, "excl"));
    if (page == 0 && o->last_ms) {
        char seconds[32];
        snprintf(seconds, sizeof seconds, "%.0fs", ceilf(o->last_ms / 1000.0f));
        parts.add(seconds);
    }
    if (parts.count) {
        size_t n = strlen(out);
        snprintf(out + n, size - n, " (%s)", parts.text);
    }
}

// Joins the default title and the player's own title template. The buffer has room for both at
// full size. The template is given the chosen group, so this has to run after prepare_rows has
// filled the sums; on a restricted map it is left out.
static void build_title(AreaDraw& s)
{
    char title[PANEL_TEXT_BYTES + AREASTATS_TEXT_BYTES];
    title[0] = 0;
    if (!s.o->no_default_title)
        default_title(s, title, PANEL_TEXT_BYTES);
    if (!s.cs->map_restricted) {
        char expanded[AREASTATS_TEXT_BYTES];
        areastats_format_title(s.panel, s.group, expanded);
        size_t n = strlen(title);
        snprintf(title + n, sizeof title - n, "%s", expanded);
    }
    window_build_title(s.panel, title);
}

// --- bars ----------------------------------------------------------------------------------

void areastats_combined_fractions(PanelRecord* panel, f32* cleave, f32* target, f32 width)
{
    AreaStatsOptions* o = areastats_options(panel);
    AreaStatsData* d = areastats_data(panel);
    if (!o->combine_bars || width <= 0)
        return;
    // The windows of one group share one bar: each shows its part of it.
    i32 group = o->match_window ? o->match_window : (i32)d->window_number;
    f32 pad = ImGui::GetStyle().WindowPadding.x;
    f32 total = 0, offset = 0;
    PanelRegistry* registry = panel_registry_get();
    BlockPoolWalk walk;
    for (auto* e = (u32*)block_pool_first(registry->areastats_list, &walk); e;
         e = (u32*)block_pool_next(registry->areastats_list, &walk)) {
        PanelRecord* p = panel_by_id(registry, *e);
        if (!p || !areastats_shown(p))
            continue;
        const AreaStatsOptions* po = areastats_options(p);
        u32 number = panel_window_number(p);
        // A window belongs to the group if it carries the group's number or matches it. Squad
        // fight windows and others are never joined, since their values cover different fights.
        if (!po->combine_bars || po->squad_fight != o->squad_fight ||
            ((i32)number != group && po->match_window != group))
            continue;
        f32 usable = po->window_width - 2 * pad;
        total += usable;
        // Windows with lower numbers come before this one on the shared bar, so their widths are
        // taken off its start.
        if (number < d->window_number)
            offset += usable;
    }
    *cleave = total * *cleave > offset ? (total * *cleave - offset) / width : 0;
    *target = total * *target > offset ? (total * *target - offset) / width : 0;
}

void areastats_draw_bar(PanelRecord* panel, u32 colour_index, f32 cleave, f32 target, f32 width, f32 bar_padding_y)
{
    areastats_combined_fractions(panel, &cleave, &target, width);
    u32 by_subgroup = areastats_options(panel)->bar_colour_by_subgroup;
    draw_split_bar(colour_index, cleave, target, width, bar_padding_y, by_subgroup);
}

// --- one row -------------------------------------------------------------------------------

static void bar_fractions(AreaDraw& s, AgentRecord* a, const AreaStatsRowValues& v, f32* cleave, f32* target)
{
    const AreaStatsOptions* b = s.bar_options;
    if (areastats_page_shown(b) == 0) {
        // With a fixed span each total is divided by the same time, so totals give the same
        // proportions as rates.
        bool rate = b->sort_per_second && !b->last_ms;
        f32 value = (f32)(rate ? v.rate : v.total);
        f32 largest = (f32)(rate ? s.group->max_rate : s.group->max_total);
        f32 part = (f32)(rate ? v.target_rate : v.target_total);
        *cleave = value / (largest > 1 ? largest : 1);
        *target = part / (value > 1 ? value : 1) * *cleave;
    } else {
        *cleave = *target = s.bar_max > 0 ? a->bar_value / s.bar_max : 0;
    }
    // Hiding one part sets it equal to the other, so that no second shade is left to see. With
    // both hidden these two steps would still leave a bar, so the test below them clears it.
    if (b->hide_cleave_bar)
        *cleave = *target;
    if (b->hide_target_bar)
        *target = *cleave;
    if ((b->hide_cleave_bar && b->hide_target_bar) || !row_counts(s.cs, a))
        *cleave = *target = 0;
}

// The fight time comes from where the page's values come from: the tallies for damage, the stored
// duration for normalized pages, and otherwise the view's start and end in milliseconds. A view
// that does not end after it starts gives 0.
static f32 row_seconds(AreaDraw& s, u32 row, const StatsView& view)
{
    u32 page = areastats_page_shown(s.o);
    if (page == 0)
        return s.d->row_tallies[row].seconds;
    if (page_normalized(page))
        return s.d->row_stats[row].normalized.v[STAT_DURATION];
    return view.end > view.start ? (view.end - view.start) / 1000.0f : 0;
}

// Moves to the next column at a fixed distance from the start so that rows line up. Content wider
// than its column pushes the next one on instead of being overdrawn: with a column of 20, 26 used
// and a spacing of 8, the step is 34.
static void next_column(f32 start, f32 column, f32 used)
{
    f32 step = column > used ? column : used + ImGui::GetStyle().ItemSpacing.x;
    ImGui::SameLine(start + step);
}

// Later choices replace earlier ones: self or friend, then loading, profession, subgroup, and last
// the hovered row. The table colours are made opaque because they are meant for bars and may carry
// transparency.
static ImVec4 name_colour(AreaDraw& s, AgentRecord* a, AgentRecord* shown)
{
    const AreaStatsOptions* o = s.o;
    ImVec4 c = chcli_colour(a == s.self ? CCOL_CHCLI_NAME_SELF : CCOL_CHCLI_NAME_FRIEND);
    if (!o->no_red_loading_names && !(agent_game_flags(a) & 0x20))
        c = chcli_colour(CCOL_CHCLI_NAME_LOADING);
    const ColourTables* tables = appearance_tables();
    if (o->name_colour_by_profession && a->profession < COLOURS_PROFESSION_COUNT) {
        c = area_colour_of(tables->table[COLOURS_PROFESSION_BAR], a->profession);
        c.w = 1;
    }
    if (o->name_colour_by_subgroup && a->subgroup < COLOURS_SUBGROUP_COUNT && shown->subgroup < COLOURS_SUBGROUP_COUNT) {
        c = area_colour_of(tables->table[COLOURS_SUBGROUP_BAR], shown->subgroup);
        c.w = 1;
    }
    // The hovered agent is recorded after its name has been drawn, so the highlight shows from the
    // next drawing of that agent on, normally in the next frame.
    if (a == s.d->hovered)
        c = chcli_colour(CCOL_CHCLI_NAME_HIGHLIGHT);
    return c;
}

static void profession_cells(AreaDraw& s, AgentRecord* shown, u32 row, const StatsView& view)
{
    const AreaStatsOptions* o = s.o;
    MainState* ms = main_state_get();
    u32 profession = shown->profession, elite = shown->elite;
    // A pinned or past fight shows the profession recorded with that fight, since the agent's
    // present one may differ. The damage page takes it from the view, the other pages from the
    // row's stats.
    if (view.pinned || view.history) {
        bool damage = areastats_page_shown(o) == 0;
        profession = damage ? view.profession : s.d->row_stats[row].profession;
        elite = damage ? view.elite : s.d->row_stats[row].elite;
    }
    int pushed = 0;
    if (o->hide_index_numbers) {
        ImGui::PushStyleColor(ImGuiCol_Text,
                              chcli_colour(o->friendly ? CCOL_CHCLI_PROF_FRIEND : CCOL_CHCLI_PROF_HOSTILE));
        pushed = 1;
    }
    f32 line = ImGui::GetTextLineHeight();
    if (!o->hide_profession_icons) {
        if (ID3D11ShaderResourceView* icon = overlay_profession_icon(profession, elite)) {
            f32 x = ImGui::GetCursorPosX();
            // The icon starts one pixel lower and is one pixel smaller than the text line, so it
            // ends level with the line and does not make the row taller.
            ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 1);
            ImGui::Image((ImTextureID)icon, ImVec2(line - 1, line - 1), ImVec2(0, 0), ImVec2(1, 1),
                         ImVec4(1, 1, 1, 0.8f));
            ImGui::SameLine(x + ImGui::GetTextLineHeightWithSpacing());
        }
    }
    if (o->profession_text_column) {
        f32 x = ImGui::GetCursorPosX();
        ImGui::Text("(%s)", overlay_profession_text(profession, elite));
        next_column(x, ms->profession_column_width, ImGui::GetItemRectSize().x);
    }
    // Popping zero colours does nothing, so the call is right whether or not a colour was pushed
    // above.
    ImGui::PopStyleColor(pushed);
}

// Hides the details window only if this same window opened it. If another window did, the click
// goes on to panel_open_detail, with this window as the opener.
static void toggle_details(AreaDraw& s, AgentRecord* a)
{
    auto* details = (PanelRecord*)a->details_window;
    if (details && details->in_use && details->visible && a->details_opener == s.panel) {
        details->visible = 0;
        return;
    }
    panel_open_detail(panel_registry_get(), a, s.panel, s.panel);
}

// A row's height; its bar reaches one pixel further.
static f32 row_step(const AreaStatsOptions* o)
{
    return ImGui::GetTextLineHeightWithSpacing() + 2 * o->bar_padding[1];
}

static void draw_row(AreaDraw& s, AgentRecord* a, u32 position, bool self_row)
{
    const AreaStatsOptions* o = s.o;
    u32 row = s.row_of[position];
    bool anonymous_hidden = o->anonymous && a != s.self;
    AgentRecord* shown = anonymous_hidden && s.cs->spare_sentinel ? s.cs->spare_sentinel : a;
    agent_lock(a);
    AreaStatsRowValues v = {};
    areastats_row_values(&s.d->row_tallies[row], s.group, &v, o->incoming, o->friendly, a, o->last_ms);
    char row_text[AREASTATS_TEXT_BYTES];
    areastats_format_row(s.panel, a, &v, a->row_value, row_text);

    f32 cleave, target;
    bar_fractions(s, a, v, &cleave, &target);
    StatsView view = {};
    agent_stats_view(shown, &view, o->squad_fight);
    u32 colour = o->bar_colour_by_subgroup ? view.subgroup : view.profession;
    f32 width = ImGui::GetContentRegionAvail().x;
    const ImGuiStyle& style = ImGui::GetStyle();
    f32 row_y = ImGui::GetCursorPosY();
    areastats_draw_bar(s.panel, colour, cleave, target, width, o->bar_padding[1]);
    f32 start = ImGui::GetCursorPosX() + style.WindowPadding.x + o->bar_padding[0];
    ImGui::SetCursorPos(ImVec2(start, row_y + o->bar_padding[1]));

    MainState* ms = main_state_get();
    if (!o->hide_index_numbers) {
        ImGui::PushStyleColor(ImGuiCol_Text,
                              chcli_colour(o->friendly ? CCOL_CHCLI_INDEX_FRIEND : CCOL_CHCLI_INDEX_HOSTILE));
        // The own row on top has no number, but an empty text is still drawn so that next_column
        // has an item to measure and continue from, which keeps its columns in line with the list.
        if (self_row)
            ImGui::TextUnformatted("");
        else
            ImGui::Text("%u:", position + 1);
        ImGui::PopStyleColor();
        next_column(start, ms->index_column_width, ImGui::GetItemRectSize().x);
    }
    profession_cells(s, shown, row, view);

    f32 seconds = row_seconds(s, row, view);
    if (o->combat_time_column) {
        char duration[64];
        text_format_duration(seconds, duration, sizeof duration, 0, 0, 1);
        f32 x = ImGui::GetCursorPosX();
        f32 column = ms->duration_column_width;
        f32 used = ImGui::CalcTextSize(duration).x;
        // Aligns the duration to the right of its column: with a column of 50 and a text of 38 it
        // starts 12 further on. A text wider than the column starts at the column's left edge.
        if (column > used)
            ImGui::SetCursorPosX(x + column - used);
        ImGui::PushStyleColor(ImGuiCol_Text, chcli_colour(CCOL_CHCLI_COMBATTIME));
        ImGui::TextUnformatted(duration);
        ImGui::PopStyleColor();
        ImGui::SameLine(x + (column > used ? column : used) + 2 * style.WindowPadding.x);
    }

    ImGui::PushStyleColor(ImGuiCol_Text, name_colour(s, a, shown));
    player_name_cell(shown, o->max_name_length, o->account_names, o->squad_fight, &view);
    ImGui::PopStyleColor();
    // An anonymous row takes neither click nor hover, since the details window and the tooltip
    // would show the real agent.
    if (!anonymous_hidden) {
        if (ImGui::IsItemClicked())
            toggle_details(s, a);
        if (ImGui::IsItemHovered()) {
            ImGui::BeginTooltip();
            ImGui::PushStyleColor(ImGuiCol_Text, overlay_core_colour(CCOL_LWHITE));
            player_tooltip(a, o->account_names, o->squad_fight, page_normalized(areastats_page_shown(o)), o->last_ms,
                           seconds);
            ImGui::PopStyleColor();
            ImGui::EndTooltip();
            s.d->hovered = a;
            s.hovered_row = true;
        }
    }

    f32 text_width = ImGui::CalcTextSize(row_text).x;
    f32 x = width - text_width - o->bar_padding[0] - (self_row ? 0 : style.WindowPadding.x);
    // An offset of 0 makes ImGui continue right after the previous item, so a value text too wide
    // for the row follows the name instead of starting left of the window.
    ImGui::SameLine(x > 0 ? x : 0);
    ImGui::PushStyleColor(ImGuiCol_Text,
                          chcli_colour(a->in_combat_at_refresh ? CCOL_CHCLI_STAT_COMBAT : CCOL_CHCLI_STAT_OOC));
    ImGui::TextUnformatted(row_text);
    ImGui::PopStyleColor();
    ImGui::SameLine();
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + o->bar_padding[1]);
    ImGui::TextUnformatted(" ");
    // Every row takes the same height, whatever its items took, so that the
    // list's height holds its rows.
    ImGui::SetCursorPosY(row_y + row_step(o));
    agent_unlock(a);
}

// --- the window ----------------------------------------------------------------------------

static void draw_list(AreaDraw& s)
{
    const AreaStatsOptions* o = s.o;
    bool top = o->self_on_top && s.rows >= 2;
    // Without a top row the position is set to AREASTATS_MAX_ROWS, which is never below the
    // clamped row count, so the test that follows fails without a separate flag.
    u32 self_at = top ? area_rows_find(s.d->sorted_rows, s.rows, s.self) : (u32)AREASTATS_MAX_ROWS;
    if (self_at < s.rows && drawable(s, s.self)) {
        draw_row(s, s.self, self_at, true);
        ImGui::PushStyleColor(ImGuiCol_Separator, chcli_colour(CCOL_CHCLI_LIST_SEPARATOR));
        ImGui::Separator();
        ImGui::PopStyleColor();
    }
    u32 hidden = o->self_on_top && o->hide_self ? 1 : 0;
    i32 shown = o->self_only ? 1 : o->rows_shown;
    // The list is as high as its rows but no higher than the chosen count. Five rows with the own
    // row hidden and ten allowed give 4; three allowed give 3. A single row with hiding on gives 0
    // and is raised to 1, which fits because the own row is then still drawn in the list.
    i32 r = (i32)s.rows - (i32)hidden < shown ? (i32)s.rows - (i32)hidden : shown;
    if (r < 1)
        r = 1;
    // The last row's bar reaches one pixel below its row.
    f32 height = r * row_step(o) + 1;
    int flags = 0;
    if (o->hide_scroll_bar)
        flags |= ImGuiWindowFlags_NoScrollbar;
    if (o->match_scroll)
        flags |= ImGuiWindowFlags_NoScrollWithMouse;
    if (ImGui::BeginChild("###areaplist", ImVec2(0, height), false, flags)) {
        // A window that follows no other publishes its scroll position for its followers to read
        // in match_window. A follower only applies the position, and only after a match was found
        // in this draw.
        if (!o->sort_match_window)
            s.d->scroll_position = ImGui::GetScrollY();
        else if (o->match_scroll && s.matched)
            ImGui::SetScrollY(s.matched_scroll);
        // The list is a child window of its own to ImGui, so the menu is offered here as well as
        // for the outer window.
        areastats_context_menu(s.panel);
        for (u32 i = 0; i < s.rows; i++) {
            AgentRecord* a = s.d->sorted_rows[i];
            if (!drawable(s, a) || (top && hidden && a == s.self))
                continue;
            // The position in the full order is passed on, so hiding the own row leaves a gap in
            // the numbers: with the player in second place the list shows 1, 3, 4.
            draw_row(s, a, i, false);
        }
    }
    // ImGui requires EndChild after every BeginChild, even when that returned false and nothing
    // was drawn.
    ImGui::EndChild();
}

static void draw_body(AreaDraw& s)
{
    if (s.cs->map_restricted) {
        ImGui::TextColored(overlay_core_colour(CCOL_LGREY), "%s", string_table_text_or(732, "Simulation disabled"));
        return;
    }
    if (s.rows == 0) {
        ImGui::TextColored(overlay_core_colour(CCOL_LGREY), "%s", string_table_text_or(322, "No players in range"));
        s.d->hovered = nullptr;
        return;
    }
    draw_list(s);
    // Forgets the highlighted agent once a draw finds no row under the mouse; otherwise its name
    // would stay highlighted after the mouse has left.
    if (!s.hovered_row)
        s.d->hovered = nullptr;
}

// Runs the steps that turn the pass's rows into sorted, summed ones. The order is fixed: the sort
// needs the tallies set by take_rows, index_rows needs the final order, and sums needs both the
// index and the values from the sort. The sort flags live in the shared combat state, so each
// window sets them again first.
static void prepare_rows(AreaDraw& s)
{
    AreaStatsData* d = s.d;
    s.group = areastats_pick_group(d->groups, s.o->incoming, s.o->friendly);
    s.self = combat_self_agent(s.cs);
    s.cs->sort_squad_fight = s.cs->sort_all_rows = s.o->squad_fight;
    s.cs->sort_combat_rows = 0;
    d->key_total = d->largest_total = d->largest_rate = 0;
    // Starting at infinity lets the first drawable row set the smallest total. If there is none,
    // the value stays infinite.
    d->smallest_total = INFINITY;
    // Clearing the groups does not upset s.group, which points into this array and sees the new
    // sums once they are added.
    memset(d->groups, 0, sizeof d->groups);
    take_rows(s);
    main_sort(s);
    secondary_order(s);
    index_rows(s);
    sums(s);
}

static int window_flags(PanelRecord* panel, const AreaStatsOptions* o)
{
    int flags = window_begin_flags(panel) | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoScrollWithMouse;
    if (o->hide_title_bar)
        flags |= ImGuiWindowFlags_NoTitleBar;
    if (o->no_focus)
        flags |= ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoBringToFrontOnFocus |
                 ImGuiWindowFlags_NoNavFocus;
    return flags;
}

void areastats_window_draw(PanelRecord* panel, u32, u32)
{
    if (!areastats_is_visible(panel))
        return;
    AreaDraw s = {};
    s.panel = panel;
    s.o = areastats_options(panel);
    s.d = areastats_data(panel);
    s.cs = combat_state_get();
    s.bar_options = s.o;
    // The options are repaired before anything reads them, so the sort, the title and the window
    // size all work from the same values.
    areastats_normalise(s.o, s.d);
    const AreaStatsOptions* o = s.o;

    StyleStack stack;
    if (o->title_align[0] != 0 || o->title_align[1] != 0)
        stack.var(ImGuiStyleVar_WindowTitleAlign, ImVec2(o->title_align[0], o->title_align[1]));
    bool padded = area_push_window_style(stack, o->window_padding, o->hide_background);

    combat_agents_lock(s.cs);
    prepare_rows(s);
    build_title(s);

    f32 min_height = (f32)(o->min_height > 1 ? o->min_height : 1);
    // Equal minimum and maximum widths fix the width, while automatic resizing lets the height
    // follow the list. The limits apply to the next window begun, so no other window may start
    // between this call and area_window_begin.
    ImGui::SetNextWindowSizeConstraints(ImVec2((f32)o->window_width, min_height), ImVec2((f32)o->window_width, 10000));
    bool open = true;
    bool drawn = area_window_begin(panel, stack, o->title_in_window_style != 0, padded, window_flags(panel, o), &open);
    if (drawn) {
        areastats_context_menu(panel);
        draw_body(s);
    }
    area_window_end(panel, open, stack);
}

// Leaves the window's list while holding the agents lock. A panel without data counts as not to be
// deleted, and the flag is read before the call, so area_window_leave gets a plain value and not a
// pointer into the data.
void areastats_close_callback(PanelRecord* panel)
{
    CombatState* cs = combat_state_get();
    combat_agents_lock(cs);
    AreaStatsData* d = panel->data ? areastats_data(panel) : nullptr;
    area_window_leave(panel, panel_registry_get()->areastats_list, d && d->delete_on_close);
    combat_agents_unlock(cs);
}
