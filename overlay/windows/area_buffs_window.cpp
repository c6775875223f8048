// The Area Buffs windows: the pass's rows turned into a table of buff
// uptime (incoming) or generation (outgoing) per player and per subgroup.
//
// Sections:
//   blocks and repairs      the options as the draw uses them
//   cell values             the method, the matrix, the column sums, keys
//   order                   self only, profession, matched window, subgroup
//   geometry and title
//   title-bar buttons
//   header, rows, subgroups
//   the window              draw and close callbacks, the first frame
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include "combat/agent.h"
#include "combat/agent_state.h"
#include "combat/combat_state.h"
#include "combat/fight_history.h"
#include "combat/skill_table.h"
#include "foundation/appearance.h"
#include "foundation/heap.h"
#include "foundation/log_file.h"
#include "foundation/main_state.h"
#include "foundation/text_format.h"
#include "imgui.h"
#include "overlay/draw_helpers.h"
#include "overlay/panel_registry.h"
#include "overlay/player_name.h"
#include "overlay/profession_display.h"
#include "overlay/stats_window_points.h"
#include "overlay/string_table.h"
#include "overlay/window_placement.h"
#include "overlay/windows/area_buffs_window.h"
#include "overlay/windows/area_window_parts.h"
#include "stats/area_stats_data.h"
#include "stats/stat_pages.h"

static ImVec4 buffs_colour(u32 entry)
{
    return area_colour_of(main_state_get()->colours_buffs, entry);
}

// --- blocks and repairs ----------------------------------------------------------------------

AreaBuffsOptions* areabuffs_options(PanelRecord* panel)
{
    return (AreaBuffsOptions*)panel_params(panel, AREABUFFS_OPTIONS_BYTES);
}

// Code that can meet a window without its blocks checks the pointer first: the close callback
// looks at panel->data and areabuffs_first_frame at panel->params.
AreaBuffsData* areabuffs_data(PanelRecord* panel)
{
    return (AreaBuffsData*)panel_data(panel, AREABUFFS_DATA_BYTES);
}

// The first zero id ends a list, whatever follows it: {740, 0, 1187} has length 1. A list without
// a zero ends at AREABUFFS_COLUMNS, so a full one needs no terminator.
u32 areabuffs_list_length(const u32* list)
{
    u32 n = 0;
    while (n < AREABUFFS_COLUMNS && list[n])
        n++;
    return n;
}

static const u32 default_list_a[] = {740, 725, 1187, 30328};
static const u32 default_list_b[] = {717, 718, 1122, 719, 26980, 726, 873, 743};

// Four zeros at the front mean a list to be filled; ids further back aren't looked at and may be
// overwritten. A list whose first slot alone was emptied is left as it is, with length 0. The
// menu's reset button relies on this test.
static void default_list(u32* list, const u32* ids, u32 count)
{
    if (list[0] || list[1] || list[2] || list[3])
        return;
    memcpy(list, ids, count * sizeof ids[0]);
}

static void default_name(char* name, char text)
{
    if (!name[0]) {
        name[0] = text;
        name[1] = 0;
    }
}

// Brings the options into the ranges the draw counts on and writes the result into the block it is
// given. It runs in each draw of a visible window before the options are used, so values typed in
// the menu are corrected by the next draw.
void areabuffs_normalise(AreaBuffsOptions* o)
{
    // With the own row on top, 0 is kept; player_rows then still gives the list the height of one
    // row.
    if (o->rows_shown == 0 && !o->self_on_top)
        o->rows_shown = 10;
    // hide_self takes the own row out of the list, so without the row on top the player would not
    // appear at all.
    if (!o->self_on_top)
        o->hide_self = 0;
    if (!o->subgroup_average)
        o->subgroup_average_only = 0;
    if (o->max_name_length == 0)
        o->max_name_length = 19;
    // 0 stays 0, for which the title names no time. A value from 1 to 9999 is raised: 5000 becomes
    // 10000.
    if (o->last_ms > 0 && o->last_ms < 10000)
        o->last_ms = 10000;
    if (o->sort_window < 1)
        o->sort_window = 1;
    default_list(o->lists[0], default_list_a, sizeof default_list_a / sizeof default_list_a[0]);
    default_list(o->lists[1], default_list_b, sizeof default_list_b / sizeof default_list_b[0]);
    default_name(o->list_names[0], '1');
    default_name(o->list_names[1], '2');
    area_round_paddings(o->window_padding, o->bar_padding);
}

// --- cell values -------------------------------------------------------------------------------

// The row's sums and divisor for the window's direction and method.
static const f32* method_sums(const AreaBuffsOptions* o, const AreaBuffsRow* r, u32 set, f32* divisor)
{
    // The time range in milliseconds, taken as one second at least, so that the first moments of a
    // fight don't produce huge values. The hit and poll counts are returned as they are;
    // areabuffs_compute_matrix raises a divisor under 1.
    f32 volume = r->range > 1000 ? r->range : 1000;
    // If both percentage bytes are set, hits win over polls. With neither set, the method is the
    // volume received, divided by time.
    if (o->incoming) {
        if (o->percent_of_hits) {
            *divisor = r->hit_samples;
            return r->hit_sums[set];
        }
        if (o->percent_polled) {
            *divisor = r->time_samples;
            return r->polled_sums[set];
        }
        *divisor = volume;
        return r->received[set];
    }
    *divisor = volume;
    if (o->volume_on_squad)
        return r->to_squad[set];
    if (o->volume_on_subgroup)
        return r->to_subgroup[set];
    return r->generated[set];
}

// Searches the pass's rows for the agent, since the sorted list no longer follows their order. The
// result points into those rows and is null for an agent without one, whose cells then stay 0.
static const AreaBuffsRow* pass_row(const AreaBuffsData* d, const AgentRecord* a)
{
    if (!d->rows)
        return nullptr;
    u32 n = d->row_count < (u32)AREABUFFS_MAX_ROWS ? d->row_count : (u32)AREABUFFS_MAX_ROWS;
    for (u32 i = 0; i < n; i++) {
        if (d->rows[i].agent == a)
            return &d->rows[i];
    }
    return nullptr;
}

// Fills one row of cells per sorted agent, AREABUFFS_COLUMNS apart even if the list is shorter,
// and adds the cells to the agent's subgroup. Both arrays must come in zeroed: skipped agents
// write nothing, and the subgroup sums are added to, not set.
void areabuffs_compute_matrix(PanelRecord* panel, const u32* list, AgentRecord* const* sorted, u32 rows, f32* cells,
                              f32* subgroup_sums)
{
    const AreaBuffsOptions* o = areabuffs_options(panel);
    const AreaBuffsData* d = areabuffs_data(panel);
    CombatState* cs = combat_state_get();
    u32 columns = areabuffs_list_length(list);
    u32 set = o->current_list ? 1 : 0;
    for (u32 i = 0; i < rows; i++) {
        AgentRecord* a = sorted[i];
        if (!a || a == cs->none_agent)
            continue;
        agent_lock(a);
        const AreaBuffsRow* r = pass_row(d, a);
        f32 divisor = 1;
        const f32* sums = r ? method_sums(o, r, set, &divisor) : nullptr;
        // Written as a negation so that a NaN divisor fails the test too and becomes 1.
        if (!(divisor >= 1))
            divisor = 1;
        // The subgroup number comes from the game: one beyond the table
        // adds to no subgroup.
        f32* group = a->subgroup < AREABUFFS_SUBGROUPS ? subgroup_sums + a->subgroup * AREABUFFS_COLUMNS : nullptr;
        for (u32 k = 0; sums && k < columns; k++) {
            // A sum of 5000 over a range of 10000 ms gives 0.5, kept as 500. The drawing divides
            // by 1000 again and prints it as 50.
            f32 v = sums[k] / divisor * 1000;
            if (!(v > 0))
                v = 0;
            cells[i * AREABUFFS_COLUMNS + k] = v;
            if (group)
                group[k] += v;
        }
        agent_unlock(a);
    }
}

// Makes the sums that decide which columns appear, and returns how many do. With zero columns
// shown, 1 is added per row, so five rows of zeros sum to 5 and the column stays. The sums are
// therefore a test for visibility, not totals to print.
u32 areabuffs_column_sums(PanelRecord* panel, const u32* list, u32 rows, const f32* cells, f32* sums)
{
    const AreaBuffsOptions* o = areabuffs_options(panel);
    u32 columns = areabuffs_list_length(list);
    u32 shown = 0;
    for (u32 k = 0; k < columns; k++) {
        f32 sum = 0;
        for (u32 i = 0; i < rows; i++)
            sum += cells[i * AREABUFFS_COLUMNS + k] + (o->show_zero_columns ? 1.0f : 0.0f);
        sums[k] = sum;
        shown += sum != 0;
    }
    return shown;
}

// Numbers a player's cell so that the hovered one can be found again in the next draw. rows_left
// is at least 1 for a drawn row, which sets these keys apart from 0, the value for no hovered
// cell.
u32 areabuffs_player_cell_key(u32 column, u32 rows_left)
{
    return column + AREABUFFS_KEY_ROW_STEP * rows_left;
}

// The base shifts these keys away from the players' keys, since both kinds are compared with the
// same hovered_cell.
u32 areabuffs_subgroup_cell_key(u32 column, u32 subgroup)
{
    return column + AREABUFFS_KEY_ROW_STEP * subgroup + AREABUFFS_KEY_SUBGROUP_BASE;
}

// --- order -------------------------------------------------------------------------------------

struct BuffsDraw {
    PanelRecord* panel;
    AreaBuffsOptions* o;
    AreaBuffsData* d;
    CombatState* cs;
    AgentRecord* self;
    const u32* list;
    u32 columns;          // ids in the list
    u32 rows;             // sorted rows
    // Indexed by list position. A column's place on screen is counted separately and skips the
    // hidden ones.
    bool shown[AREABUFFS_COLUMNS];
    // The value that fills a bar in each column, here for player rows and in group_max for
    // subgroup rows.
    f32 player_max[AREABUFFS_COLUMNS];
    f32 group_max[AREABUFFS_COLUMNS];
    // Drawable rows per subgroup. They divide its sums into averages, so a subgroup with 0 has to
    // be skipped.
    u32 members[AREABUFFS_SUBGROUPS];
    bool group_in_combat[AREABUFFS_SUBGROUPS];
    // geometry, in window coordinates
    f32 x0, column, lead, index_width, profession_width, icon_width, name_width;
    // Set when a name or cell is under the mouse in this draw; if it stays false, draw_body clears
    // the remembered hover.
    bool hovered;
};

static bool drawable(BuffsDraw& s, AgentRecord* a)
{
    return a && a != s.cs->none_agent;
}

// Copies the agents of the pass's rows into sorted_rows, the array that the sort reorders, and
// leaves the rows themselves in place. A missing row array counts as no rows, and the count is
// held to AREABUFFS_MAX_ROWS before it bounds the loop.
static void take_rows(BuffsDraw& s)
{
    AreaBuffsData* d = s.d;
    if (!d->rows)
        d->row_count = 0;
    u32 n = d->row_count < (u32)AREABUFFS_MAX_ROWS ? d->row_count : (u32)AREABUFFS_MAX_ROWS;
    s.rows = 0;
    for (u32 i = 0; i < n; i++) {
        AgentRecord* a = d->rows[i].agent;
        if (!a)
            continue;
        // The comparators read the agent's own blocks.
        a->sort_damage = nullptr;
        a->sort_stats = nullptr;
        if (s.o->self_only && a != s.self)
            continue;
        d->sorted_rows[s.rows++] = a;
    }
    if (s.o->self_only && s.rows > 1)
        s.rows = 1;
}

// The order of the Area Stats window to follow, when it shows these agents.
static void match_window(BuffsDraw& s)
{
    // sort_window counts from 1, a minimum areabuffs_normalise has set. Each early return below
    // leaves the rows in the order of the pass.
    PanelRecord* m = areastats_at(panel_registry_get(), s.o->sort_window - 1);
    if (!m || !areastats_shown(m))
        return;
    const AreaStatsData* md = (const AreaStatsData*)m->data;
    if (m->data_size < sizeof(AreaStatsData) || md->row_count != s.rows)
        return;
    // With equal counts and no agent listed twice, finding all of the other window's agents here
    // means both hold the same set, so the copy merely reorders the rows. A single agent missing
    // here and the order isn't taken.
    for (u32 i = 0; i < s.rows; i++) {
        if (area_rows_find(s.d->sorted_rows, s.rows, md->sorted_rows[i]) == s.rows)
            return;
    }
    memcpy(s.d->sorted_rows, md->sorted_rows, s.rows * sizeof s.d->sorted_rows[0]);
}

// Picks one order: by profession first, then a matched window, else by subgroup. qsort hands the
// comparators nothing but two elements, so the group option reaches them through sort_squad_fight,
// set for the sort and cleared afterwards.
static void sort_rows(BuffsDraw& s)
{
    AgentRecord** rows = s.d->sorted_rows;
    s.cs->sort_squad_fight = s.o->squad_fight;
    int (*compare)(const void*, const void*) = nullptr;
    if (s.o->sort_by_profession)
        compare = players_by_profession_cmp;
    else if (s.o->sort_match_window)
        match_window(s);
    else
        compare = players_by_subgroup_cmp;
    if (compare && s.rows == 1) {
        // The comparators keep state of their own: one row is still compared.
        AgentRecord* pair[2] = {rows[0], rows[0]};
        qsort(pair, 2, sizeof pair[0], compare);
    } else if (compare && s.rows > 1) {
        qsort(rows, s.rows, sizeof rows[0], compare);
    }
    s.cs->sort_squad_fight = 0;
}

// --- geometry and title ----------------------------------------------------------------------

static u16 nominal_maximum(CombatState* cs, u32 id)
{
    SkillRecord* skill = skill_record_get(cs, id);
    // A missing record or one with another id yields 0, which then serves as the nominal value in
    // limited and in the header tooltip.
    return skill && skill->id == id ? skill->max_stacks : 0;
}

// Adjusts the scale of the incoming bars to the buff's nominal maximum; the printed values aren't
// touched. With a nominal 25, a highest value of 30 is cut to 25 by the max option and 8 is raised
// to 25 by the min option, so both together fix the scale at 25.
static f32 limited(BuffsDraw& s, f32 b, u32 k)
{
    if (!s.o->incoming)
        return b;
    f32 nominal = nominal_maximum(s.cs, s.list[k]);
    if (s.o->limit_to_nominal_max && b > nominal)
        b = nominal;
    if (s.o->limit_to_nominal_min && b < nominal)
        b = nominal;
    return b;
}

static const f32* cell_row(BuffsDraw& s, u32 i)
{
    return s.d->cell_values + i * AREABUFFS_COLUMNS;
}

// Finds the highest value per column for the bars, one for players and one for subgroup averages.
// Cells of 500 and 300 in a subgroup of two average 800 / 1000 / 2 = 0.4. count_subgroups must
// have run before, because its member counts are the divisors.
static void maxima(BuffsDraw& s)
{
    for (u32 k = 0; k < s.columns; k++) {
        f32 b = 0, m = 0;
        for (u32 i = 0; i < s.rows; i++)
            b = cell_row(s, i)[k] / 1000 > b ? cell_row(s, i)[k] / 1000 : b;
        for (u32 g = 0; g < AREABUFFS_SUBGROUPS; g++) {
            if (!s.members[g])
                continue;
            f32 a = s.d->subgroup_sums[g * AREABUFFS_COLUMNS + k] / 1000 / s.members[g];
            m = a > m ? a : m;
        }
        s.player_max[k] = limited(s, b, k);
        s.group_max[k] = limited(s, m, k);
    }
}

// Applies the same bound on the subgroup number as areabuffs_compute_matrix, so that sums and
// member counts cover the same agents. One member in combat is enough to mark the subgroup.
static void count_subgroups(BuffsDraw& s)
{
    memset(s.members, 0, sizeof s.members);
    memset(s.group_in_combat, 0, sizeof s.group_in_combat);
    for (u32 i = 0; i < s.rows; i++) {
        AgentRecord* a = s.d->sorted_rows[i];
        if (!drawable(s, a) || a->subgroup >= AREABUFFS_SUBGROUPS)
            continue;
        s.members[a->subgroup]++;
        if (a->in_combat_at_refresh)
            s.group_in_combat[a->subgroup] = true;
    }
}

// Clears the pointers as it frees, so a repeated call finds nothing left. It runs before each
// rebuild of the matrices, after a failed one and when the window closes.
static void free_matrices(AreaBuffsData* d)
{
    for (f32** m : {&d->cell_values, &d->column_sums, &d->subgroup_sums}) {
        if (*m)
            heap_free(*m);
        *m = nullptr;
    }
}

// A request for zero floats becomes one for a single float: null means that memory ran out, and a
// window without rows must not look like that.
static f32* zeroed_floats(u32 n)
{
    auto* p = (f32*)heap_alloc((n ? n : 1) * sizeof(f32));
    if (p)
        memset(p, 0, (n ? n : 1) * sizeof(f32));
    return p;
}

// Builds what the table shows in the order its parts depend on: cells from the sorted rows, column
// sums from the cells, visible columns from those sums, then member counts and the maxima that
// divide by them. The rows must not be reordered afterwards, as cell row i belongs to sorted row
// i.
static bool build_matrices(BuffsDraw& s)
{
    AreaBuffsData* d = s.d;
    free_matrices(d);
    s.list = s.o->lists[s.o->current_list ? 1 : 0];
    s.columns = areabuffs_list_length(s.list);
    // Points into the options block; it is no copy of the list.
    d->current_list = (u32*)s.list;
    d->cell_values = zeroed_floats(s.rows * AREABUFFS_COLUMNS);
    d->column_sums = zeroed_floats(AREABUFFS_COLUMNS);
    d->subgroup_sums = zeroed_floats(AREABUFFS_SUBGROUPS * AREABUFFS_COLUMNS);
    // One missing matrix gives up all three, so a non-null cell_values tells the draw that the
    // other two exist as well.
    if (!d->cell_values || !d->column_sums || !d->subgroup_sums) {
        free_matrices(d);
        d->shown_columns = 0;
        return false;
    }
    areabuffs_compute_matrix(s.panel, s.list, d->sorted_rows, s.rows, d->cell_values, d->subgroup_sums);
    d->shown_columns = areabuffs_column_sums(s.panel, s.list, s.rows, d->cell_values, d->column_sums);
    for (u32 k = 0; k < AREABUFFS_COLUMNS; k++)
        s.shown[k] = k < s.columns && d->column_sums[k] != 0;
    count_subgroups(s);
    maxima(s);
    return true;
}

// Measures the table and also stores the widths from which the cells are placed, so it has to run
// before draw_body. The result is the visible columns plus the leading index, profession, icon and
// name parts.
static f32 table_width(BuffsDraw& s)
{
    const ImGuiStyle& style = ImGui::GetStyle();
    const AreaBuffsOptions* o = s.o;
    MainState* ms = main_state_get();
    f32 line = ImGui::GetTextLineHeight();
    // A line height of 13, no bar padding and a spacing of 8 give ceil(41.6) + 8 = 50.
    s.column = 2 * o->bar_padding[0] + ceilf(line * 3.2f) + style.ItemSpacing.x;
    // Room for one letter more than the limit, measured with the letter w: a limit of 19 reserves
    // 20. A negative limit gives a width of 0, which name_cell takes as no name column.
    i32 letters = o->max_name_length + 1 > 0 ? o->max_name_length + 1 : 0;
    s.name_width = o->max_name_length < 0 ? 0 : letters * ImGui::CalcTextSize("w").x + 2 * style.WindowPadding.x;
    s.index_width = o->hide_index_numbers ? 0 : ms->index_column_width;
    s.profession_width = o->profession_text_column ? ms->profession_column_width : 0;
    s.icon_width = o->hide_profession_icons ? 0 : ImGui::GetTextLineHeightWithSpacing();
    s.lead = s.index_width + s.profession_width + s.icon_width + s.name_width;
    f32 width = s.d->shown_columns * s.column + s.lead;
    // An own row hidden from the list doesn't count towards the need for a scroll bar: 11 rows
    // less 1 fit into 10 and add no width.
    u32 listed = s.rows - (o->self_on_top && o->hide_self && s.rows ? 1 : 0);
    if (!o->hide_scroll_bar && !o->subgroup_average_only && listed > (u32)(o->rows_shown > 0 ? o->rows_shown : 0))
        width += style.ScrollbarSize;
    return width;
}

static void title_text(BuffsDraw& s, char* out, u32 size)
{
    const AreaBuffsOptions* o = s.o;
    char name[sizeof o->list_names[0] + 1];
    // The precision limits the read to the stored field, so a name that fills it without a
    // terminator doesn't run into the bytes behind it.
    snprintf(name, sizeof name, "%.*s", (int)sizeof o->list_names[0], o->list_names[o->current_list ? 1 : 0]);
    snprintf(out, size, "%s", o->title_is_list_name ? name : string_table_text_or(590, "Area Buffs"));
    char parts[96] = "";
    auto add = [&](const char* part) {
        size_t n = strlen(parts);
        snprintf(parts + n, sizeof parts - n, "%s%s", n ? " " : "", part);
    };
    if (o->squad_fight)
        add(string_table_text_or(1160, "group"));
    if (s.d->exclude_mask)
        add(string_table_text_or(751, "excl"));
    if (o->last_ms) {
        char seconds[32];
        // Rounded up to whole seconds: 10500 ms is shown as 11s.
        snprintf(seconds, sizeof seconds, "%.0fs", ceilf(o->last_ms / 1000.0f));
        add(seconds);
    }
    if (parts[0]) {
        size_t n = strlen(out);
        snprintf(out + n, size - n, " (%s)", parts);
    }
}

// --- title-bar buttons -------------------------------------------------------------------------

static bool title_button(const char* id, const char* text, const char* tip, bool active)
{
    char label[96];
    // Two buttons may show the same letter, as with two lists of the same initial; the id after
    // ### keeps them apart.
    snprintf(label, sizeof label, "%s###%s", text, id);
    ImGui::PushStyleColor(ImGuiCol_Text, buffs_colour(active ? CCOL_BUFFS_UNNAMED_9 : CCOL_BUFFS_TABLE_OOC));
    bool clicked = ImGui::Button(label);
    ImGui::PopStyleColor();
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", tip);
    ImGui::SameLine();
    return clicked;
}

// No refresh is asked for: a pass row carries sums for both directions and method_sums picks among
// them. This draw's cells were built before the buttons, so a click changes the values in the next
// draw.
static void direction_buttons(AreaBuffsOptions* o)
{
    if (title_button("buffbdirin", string_table_text_or(1018, "i"), string_table_text_or(670, "incoming"),
                     o->incoming))
        o->incoming = 1;
    if (title_button("buffbdirout", string_table_text_or(1019, "o"), string_table_text_or(904, "out"),
                     !o->incoming))
        o->incoming = 0;
}

static void list_buttons(BuffsDraw& s)
{
    AreaBuffsOptions* o = s.o;
    static const char* const ids[2] = {"buffbtabl", "buffbtabr"};
    for (u32 i = 0; i < 2; i++) {
        char name[sizeof o->list_names[0] + 1];
        snprintf(name, sizeof name, "%.*s", (int)sizeof o->list_names[0], o->list_names[i]);
        char first[2] = {name[0] ? name[0] : (char)('1' + i), 0};
        if (title_button(ids[i], first, name, o->current_list == i) && o->current_list != i) {
            // The current draw goes on with s.list, taken before the buttons ran, so its ids and
            // cells still match. The new list takes effect in the next draw.
            o->current_list = (u8)i;
            s.cs->refresh_request = 1;
        }
    }
}

// Shows the methods of the active direction; the first button lights up when neither byte is set.
// A click leaves at most one of the two bytes on, the same rule the menu keeps through
// check_one_of.
static void method_buttons(AreaBuffsOptions* o)
{
    if (o->incoming) {
        if (title_button("buffbmv", string_table_text_or(1004, "v"), string_table_text_or(990, "as volume applied"),
                         !o->percent_of_hits && !o->percent_polled))
            o->percent_of_hits = o->percent_polled = 0;
        if (title_button("buffbmh", string_table_text_or(1002, "h"),
                         string_table_text_or(988, "as percentage of hits"), o->percent_of_hits)) {
            o->percent_of_hits = 1;
            o->percent_polled = 0;
        }
        if (title_button("buffbmu", string_table_text_or(1003, "u"),
                         string_table_text_or(989, "as percentage polled"), o->percent_polled)) {
            o->percent_polled = 1;
            o->percent_of_hits = 0;
        }
        return;
    }
    if (title_button("buffbma", string_table_text_or(1025, "a"), string_table_text_or(1022, "as volume on any"),
                     !o->volume_on_squad && !o->volume_on_subgroup))
        o->volume_on_squad = o->volume_on_subgroup = 0;
    if (title_button("buffbms", string_table_text_or(1026, "s"), string_table_text_or(1023, "as volume on squad"),
                     o->volume_on_squad)) {
        o->volume_on_squad = 1;
        o->volume_on_subgroup = 0;
    }
    if (title_button("buffbmg", string_table_text_or(1027, "g"),
                     string_table_text_or(1024, "as volume on subgroup"), o->volume_on_subgroup)) {
        o->volume_on_subgroup = 1;
        o->volume_on_squad = 0;
    }
}

// Draws ordinary buttons over the title bar by moving the cursor above the content, then puts the
// cursor back so that the table starts where it would without them. Their width isn't known
// beforehand, so the one measured in the previous draw places them.
static void title_bar_buttons(BuffsDraw& s)
{
    AreaBuffsOptions* o = s.o;
    AreaBuffsData* d = s.d;
    if (o->hide_title_bar || (o->hide_in_out_buttons && o->hide_list_buttons && o->hide_method_buttons))
        return;
    const ImGuiStyle& style = ImGui::GetStyle();
    ImVec2 back = ImGui::GetCursorPos();
    // Zero means not yet measured. In that first draw the window's own clip rect, which leaves out
    // the title bar, still applies to the buttons; later draws widen it so that they show there.
    bool clipped = d->button_width != 0;
    if (clipped)
        ImGui::PushClipRect(ImVec2(0, 0), ImVec2(20000, 20000), false);
    // Right-aligned: a window 400 wide with buttons of 120 and a padding of 8 gives x = 272. If
    // the window is too narrow, the buttons start at the left edge of the content.
    f32 x = ImGui::GetWindowWidth() - d->button_width - style.WindowPadding.x;
    f32 y = back.y - (ImGui::GetTextLineHeight() + style.FramePadding.y + style.WindowPadding.y);
    ImGui::SetCursorPos(ImVec2(x > back.x ? x : back.x, y));
    ImVec4 button = style.Colors[ImGuiCol_Button];
    button.w *= 0.5f;
    ImGui::PushStyleColor(ImGuiCol_Button, button);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(font_scaled(0.3f), 0));
    f32 first = ImGui::GetCursorScreenPos().x;
    if (!o->hide_in_out_buttons)
        direction_buttons(o);
    if (!o->hide_list_buttons)
        list_buttons(s);
    if (!o->hide_method_buttons)
        method_buttons(o);
    if (!o->title_in_window_style)
        ImGui::Dummy(ImVec2(font_scaled(2), 1)); // room for the close button
    else
        ImGui::Dummy(ImVec2(1, 1));
    // The Dummy is the last item, so its right edge ends the measured span and its space is part
    // of the width. At least 1 is stored, since 0 stands for unmeasured.
    f32 width = ImGui::GetItemRectMax().x - first;
    d->button_width = width >= 1 ? width : 1;
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    if (clipped)
        ImGui::PopClipRect();
    ImGui::SetCursorPos(back);
}

// --- header, rows, subgroups -----------------------------------------------------------------

static const char* buff_name(CombatState* cs, u32 id)
{
    SkillRecord* skill = skill_record_get(cs, id);
    return skill && skill->id == id && skill->name && skill->name[0] ? skill->name : nullptr;
}

// Column j's right end, where its text ends, in window coordinates.
static f32 column_start(BuffsDraw& s, u32 j)
{
    // j counts visible columns, not list positions: with list positions 0 and 2 visible, position
    // 2 is drawn at j = 1. Bars start at this x and run to the right.
    return s.x0 + s.lead + j * s.column;
}

static f32 bar_width(BuffsDraw& s)
{
    f32 w = s.column - ImGui::GetStyle().WindowPadding.x;
    return w > 1 ? w : 1;
}

// Ends the text one bar padding before the bar's right end; text too wide for that begins at the
// column's start and runs over. The text is the last item afterwards, which header_row's hover
// test depends on.
static void right_aligned(BuffsDraw& s, u32 j, f32 y, const char* text)
{
    f32 w = ImGui::CalcTextSize(text).x;
    f32 x = column_start(s, j) + bar_width(s) - s.o->bar_padding[0] - w;
    ImGui::SetCursorPos(ImVec2(x > column_start(s, j) ? x : column_start(s, j), y));
    ImGui::TextUnformatted(text);
}

static void header_tooltip(BuffsDraw& s, u32 id)
{
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(font_scaled(15));
    const char* name = buff_name(s.cs, id);
    char number[16];
    snprintf(number, sizeof number, "%u", id);
    ImGui::TextUnformatted(name ? name : number);
    ImGui::Spacing();
    u64 nominal = nominal_maximum(s.cs, id);
    ImGui::PushStyleColor(ImGuiCol_Text, overlay_core_colour(CCOL_LWHITE));
    draw_label_uint_row("%s", string_table_text_or(894, "max active stacks"), "%llu", nominal, 0);
    // Cells print 100 for a value of 1, and the nominal figures use the same scale: a maximum of
    // 25 gives 2500 for one target, 12500 for five and 25000 for ten.
    draw_label_uint_row("%s", string_table_text_or(895, "1 target nominal"), "%llu", nominal * 100, 0);
    if (!s.o->incoming) {
        draw_label_uint_row("%s", string_table_text_or(896, "5 target nominal"), "%llu", nominal * 500, 0);
        draw_label_uint_row("%s", string_table_text_or(897, "10 target nominal"), "%llu", nominal * 1000, 0);
    }
    ImGui::PopStyleColor();
    ImGui::TextColored(overlay_core_colour(CCOL_LGREY), "id %u", id);
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
}

static void header_row(BuffsDraw& s)
{
    if (s.o->hide_header_row)
        return;
    f32 y = ImGui::GetCursorPosY();
    // Without columns an empty line is still drawn, so the rows below don't move up.
    if (!s.d->shown_columns) {
        ImGui::NewLine();
        return;
    }
    ImGui::PushStyleColor(ImGuiCol_Text, buffs_colour(CCOL_BUFFS_ABBREV));
    u32 j = 0;
    for (u32 k = 0; k < s.columns; k++) {
        if (!s.shown[k])
            continue;
        char text[64];
        text_abbreviate(text, sizeof text, buff_name(s.cs, s.list[k]), s.list[k], 4);
        text_utf8_lower(text);
        right_aligned(s, j++, y, text);
        if (ImGui::IsItemHovered()) {
            // A pushed style colour would reach into the tooltip as well, so the header colour is
            // taken off for it, then pushed again for the remaining columns and the final pop.
            ImGui::PopStyleColor();
            header_tooltip(s, s.list[k]);
            ImGui::PushStyleColor(ImGuiCol_Text, buffs_colour(CCOL_BUFFS_ABBREV));
        }
    }
    ImGui::PopStyleColor();
}

// One height for drawing a row, testing the mouse over it and sizing the list. A different formula
// in one of these places would put them out of step.
static f32 row_step(const AreaBuffsOptions* o)
{
    return ImGui::GetTextLineHeightWithSpacing() + 2 * o->bar_padding[1];
}

// Whether the mouse is over a cell at window position (x, y) this frame.
static bool cell_hovered(BuffsDraw& s, f32 x, f32 y, f32 height)
{
    ImVec2 pos = ImGui::GetWindowPos();
    // Cell positions count from the top of the content, scrolled parts included, while the mouse
    // is in screen coordinates. Adding the window's position and subtracting the scroll turns one
    // into the other.
    ImVec2 min(pos.x - ImGui::GetScrollX() + x, pos.y - ImGui::GetScrollY() + y);
    ImVec2 max(min.x + s.column, min.y + height);
    return ImGui::IsWindowHovered() && ImGui::IsMouseHoveringRect(min, max);
}

// Works as a toggle: a details window that is in use and visible gets hidden, and in the other
// cases one is opened.
static void open_details(BuffsDraw& s, AgentRecord* a)
{
    auto* details = (PanelRecord*)a->details_window;
    if (details && details->in_use && details->visible) {
        details->visible = 0;
        return;
    }
    panel_open_detail(panel_registry_get(), a, nullptr, s.panel);
}

// Later rules override earlier ones: own or friend colour, then loading, profession, subgroup and
// last the hover highlight. name_cell records the hovered agent after drawing its name, so the
// highlight follows the mouse by one draw.
static ImVec4 name_colour(BuffsDraw& s, AgentRecord* a, const StatsView& view)
{
    const AreaBuffsOptions* o = s.o;
    ImVec4 c = buffs_colour(a == s.self ? CCOL_BUFFS_NAME_SELF : CCOL_BUFFS_NAME_FRIEND);
    if (!o->no_red_loading_names && !(agent_game_flags(a) & 0x20))
        c = buffs_colour(CCOL_BUFFS_NAME_LOADING);
    const ColourTables* tables = appearance_tables();
    if (o->name_colour_by_profession && view.profession < COLOURS_PROFESSION_COUNT) {
        c = area_colour_of(tables->table[COLOURS_PROFESSION_BAR], view.profession);
        c.w = 1;
    }
    if (o->name_colour_by_subgroup && view.subgroup < COLOURS_SUBGROUP_COUNT) {
        c = area_colour_of(tables->table[COLOURS_SUBGROUP_BAR], view.subgroup);
        c.w = 1;
    }
    if (a == s.d->hovered_agent)
        c = buffs_colour(CCOL_BUFFS_NAME_HIGHLIGHT);
    return c;
}

// Places index, icon and profession text from left to right, adding the widths that table_width
// reserved. It leaves the cursor at the name's position, where name_cell draws without setting
// one, so the two calls must stay in this order.
static void lead_cells(BuffsDraw& s, AgentRecord* shown, u32 position, bool self_row, const StatsView& view, f32 y)
{
    const AreaBuffsOptions* o = s.o;
    f32 x = s.x0;
    if (!o->hide_index_numbers) {
        ImGui::SetCursorPos(ImVec2(x, y));
        ImGui::PushStyleColor(ImGuiCol_Text, buffs_colour(CCOL_BUFFS_INDEX_FRIEND));
        if (self_row)
            ImGui::TextUnformatted("");
        else
            ImGui::Text("%d:", (int)position + 1);
        ImGui::PopStyleColor();
        x += s.index_width;
    }
    if (!o->hide_profession_icons) {
        if (ID3D11ShaderResourceView* icon = overlay_profession_icon(view.profession, view.elite)) {
            f32 line = ImGui::GetTextLineHeight();
            ImGui::SetCursorPos(ImVec2(x, y + 1));
            ImGui::Image((ImTextureID)icon, ImVec2(line - 1, line - 1), ImVec2(0, 0), ImVec2(1, 1),
                         ImVec4(1, 1, 1, 0.8f));
        }
        // Added even when there is no icon, so that what follows stays aligned with the other
        // rows.
        x += s.icon_width;
    }
    if (o->profession_text_column) {
        ImGui::SetCursorPos(ImVec2(x, y));
        // The pop below takes this count, and a count of 0 pops nothing, so push and pop stay
        // balanced when the index is shown.
        int pushed = o->hide_index_numbers ? 1 : 0;
        if (pushed)
            ImGui::PushStyleColor(ImGuiCol_Text, buffs_colour(CCOL_BUFFS_PROF_FRIEND));
        ImGui::Text("(%s)", overlay_profession_text(view.profession, view.elite));
        ImGui::PopStyleColor(pushed);
        x += s.profession_width;
    }
    (void)shown;
    ImGui::SetCursorPos(ImVec2(x, y));
}

static void name_cell(BuffsDraw& s, AgentRecord* a, AgentRecord* shown, bool anonymous_hidden, const StatsView& view,
                      const AreaBuffsRow* r)
{
    const AreaBuffsOptions* o = s.o;
    if (s.name_width <= 0)
        return;
    ImGui::PushStyleColor(ImGuiCol_Text, name_colour(s, a, view));
    player_name_cell(shown, o->max_name_length, o->account_names, o->squad_fight, &view);
    ImGui::PopStyleColor();
    // The drawn name comes from shown, but the tooltip and the details window are for a, the real
    // agent. In an anonymised row they would give away who it is.
    if (anonymous_hidden)
        return;
    if (ImGui::IsItemClicked())
        open_details(s, a);
    if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        ImGui::PushStyleColor(ImGuiCol_Text, overlay_core_colour(CCOL_LWHITE));
        player_tooltip(a, o->account_names, o->squad_fight, 0, o->last_ms, r ? r->range / 1000 : 0);
        ImGui::PopStyleColor();
        ImGui::EndTooltip();
        s.d->hovered_agent = a;
        s.hovered = true;
    }
}

// Turns a value into a percentage: 0.5 becomes 50 and 12.5 becomes 1250. From 1000 on the number
// would have six digits or more, and a mark replaces it.
static void value_text(f32 c, char* out, u32 size)
{
    if (c >= 1000)
        snprintf(out, size, "!");
    else
        snprintf(out, size, "%.0f", c * 100);
}

// Draws the visible cells of matrix row i. The text colour is chosen from hovered_cell before this
// cell can set it, so a highlight appears one draw after the mouse arrives.
static void player_cells(BuffsDraw& s, AgentRecord* a, u32 i, u32 rows_left, bool anonymous_hidden, const StatsView& view,
                         f32 y)
{
    const AreaBuffsOptions* o = s.o;
    ImVec4 text = buffs_colour(a->in_combat_at_refresh ? CCOL_BUFFS_TABLE_COMBAT : CCOL_BUFFS_TABLE_OOC);
    u32 j = 0;
    f32 height = row_step(o);
    for (u32 k = 0; k < s.columns; k++) {
        if (!s.shown[k])
            continue;
        f32 c = cell_row(s, i)[k] / 1000;
        f32 x = column_start(s, j);
        if (!o->hide_bars) {
            // Thin marks at both ends of the bar's range, against which a short bar can be judged.
            if (o->min_max_line) {
                ImGui::SetCursorPos(ImVec2(x, y));
                draw_split_bar(0, 1, 1, 1, o->bar_padding[1], 0);
                ImGui::SetCursorPos(ImVec2(x + bar_width(s) - 1, y));
                draw_split_bar(0, 1, 1, 1, o->bar_padding[1], 0);
            }
            ImGui::SetCursorPos(ImVec2(x, y));
            u32 colour = o->bar_colour_by_subgroup ? view.subgroup : view.profession;
            f32 b = s.player_max[k];
            // The bar shows the value's share of the column's scale: 0.4 on a scale of 0.8 fills
            // half. A scale of 0 gives an empty bar instead of a division by zero.
            draw_split_bar(colour, b > 0 ? c / b : 0, 0, bar_width(s), o->bar_padding[1], o->bar_colour_by_subgroup);
        }
        u32 key = areabuffs_player_cell_key(k, rows_left);
        bool over = cell_hovered(s, x, y, height);
        char value[32];
        value_text(c, value, sizeof value);
        ImGui::PushStyleColor(ImGuiCol_Text, s.d->hovered_cell == key ? buffs_colour(CCOL_BUFFS_UNNAMED_9) : text);
        right_aligned(s, j, y + o->bar_padding[1], value);
        ImGui::PopStyleColor();
        if (over) {
            s.d->hovered_cell = key;
            s.hovered = true;
            // A click anywhere in the cell acts like one on the name, and like there not in an
            // anonymised row.
            if (!anonymous_hidden && ImGui::IsMouseClicked(0))
                open_details(s, a);
        }
        j++;
    }
    if (!j) {
        ImGui::SetCursorPos(ImVec2(column_start(s, 0), y));
        ImGui::TextUnformatted(" ");
    }
}

// Draws one agent's line while holding its lock. In an anonymised row the view is made from the
// sentinel, if there is one, so profession, icon and bar colours come from it, while the numbers
// remain the agent's own. position selects the matrix row and, plus 1, is the number shown.
static void draw_row(BuffsDraw& s, AgentRecord* a, u32 position, u32 rows_left, bool self_row)
{
    const AreaBuffsOptions* o = s.o;
    bool anonymous_hidden = o->anonymous && a != s.self;
    AgentRecord* shown = anonymous_hidden && s.cs->spare_sentinel ? s.cs->spare_sentinel : a;
    u32 i = position;
    agent_lock(a);
    StatsView view = {};
    agent_stats_view(shown, &view, o->squad_fight);
    f32 y = ImGui::GetCursorPosY();
    player_cells(s, a, i, rows_left, anonymous_hidden, view, y);
    lead_cells(s, shown, position, self_row, view, y + o->bar_padding[1]);
    name_cell(s, a, shown, anonymous_hidden, view, pass_row(s.d, a));
    agent_unlock(a);
    // Every row takes the same height, so that the list's height holds its rows.
    ImGui::SetCursorPos(ImVec2(s.x0, y + row_step(o)));
}

// When the local player is unknown there is no subgroup to compare with, and the filter lets
// everyone through.
static bool in_own_subgroup(BuffsDraw& s, AgentRecord* a)
{
    return !s.o->subgroup_only || !drawable(s, s.self) || a->subgroup == s.self->subgroup;
}

static void player_rows(BuffsDraw& s)
{
    const AreaBuffsOptions* o = s.o;
    // With a single row there is no separate row on top; the list then shows it even if hide_self
    // is on.
    bool top = o->self_on_top && s.rows >= 2;
    // area_rows_find returns the row count for an agent it doesn't find, and AREABUFFS_MAX_ROWS is
    // used when no search is made. Both fail the self_at < s.rows test below.
    u32 self_at = top ? area_rows_find(s.d->sorted_rows, s.rows, s.self) : (u32)AREABUFFS_MAX_ROWS;
    if (self_at < s.rows && drawable(s, s.self)) {
        // Drawn outside the child window, so this row stays in place while the list scrolls.
        draw_row(s, s.self, self_at, s.rows, true);
        ImGui::PushStyleColor(ImGuiCol_Separator, buffs_colour(CCOL_BUFFS_TABLE_SEPARATOR));
        ImGui::Separator();
        ImGui::PopStyleColor();
    }
    u32 hidden = o->self_on_top && o->hide_self ? 1 : 0;
    // Counted with the subgroup filter of the drawing loop below, so that the height fits what is
    // drawn. With 12 candidates, the own row hidden and 10 rows allowed, the list is 10 rows high;
    // with 6 candidates it is 5. One row is the minimum, which leaves room for the text about no
    // players.
    u32 candidates = 0;
    for (u32 i = 0; i < s.rows; i++)
        candidates += drawable(s, s.d->sorted_rows[i]) && in_own_subgroup(s, s.d->sorted_rows[i]);
    i32 r = (i32)candidates - (i32)hidden < o->rows_shown ? (i32)candidates - (i32)hidden : o->rows_shown;
    if (r < 1)
        r = 1;
    f32 height = r * row_step(o) + 1;
    int flags = o->hide_scroll_bar ? ImGuiWindowFlags_NoScrollbar : 0;
    if (ImGui::BeginChild("###buffsplist", ImVec2(0, height), false, flags)) {
        areabuffs_context_menu(s.panel);
        // The child has coordinates of its own, so the left edge is taken anew for its rows and
        // put back for the subgroup rows, which are drawn in the parent.
        f32 saved = s.x0;
        s.x0 = ImGui::GetCursorPosX();
        u32 drawn = 0;
        for (u32 i = 0; i < s.rows; i++) {
            AgentRecord* a = s.d->sorted_rows[i];
            if (!drawable(s, a) || !in_own_subgroup(s, a) || (top && hidden && a == s.self))
                continue;
            // Passes i, not the count of drawn rows, because it selects the matrix row. The
            // numbers shown can therefore have gaps when a filter leaves agents out.
            draw_row(s, a, i, s.rows - i, false);
            drawn++;
        }
        if (!drawn)
            ImGui::TextColored(overlay_core_colour(CCOL_LGREY), "%s", string_table_text_or(322, "No players in range"));
        s.x0 = saved;
    }
    // ImGui requires EndChild even when BeginChild returned false.
    ImGui::EndChild();
}

// Recovers the total from the average: 0.4 over 2 members is 0.4 * 100 * 2 = 80.
static void subgroup_tooltip(f32 a, u32 members)
{
    char text[256];
    snprintf(text, sizeof text, "%.0f <c=#%s>%s /</c> %.0f <c=#%s>%s", a * 100 * members, "A0A0A0",
             string_table_text_or(667, "total"), (f32)members, "A0A0A0", string_table_text_or(1197, "players"));
    ImGui::BeginTooltip();
    draw_tagged_text(text, 0);
    ImGui::EndTooltip();
}

// Draws a subgroup's averages in the same columns as the players' values. subgroup_rows skips
// empty subgroups, so the member count that divides the sums is at least 1.
static void subgroup_row(BuffsDraw& s, u32 g)
{
    const AreaBuffsOptions* o = s.o;
    f32 y = ImGui::GetCursorPosY();
    if (o->max_name_length > 0) {
        // Subgroups above 15 share the colour of entry 15.
        ImVec4 c = area_colour_of(appearance_tables()->table[COLOURS_SUBGROUP_BAR], g < 15 ? g : 15);
        c.w = 1;
        ImGui::SetCursorPos(ImVec2(s.x0 + s.index_width + s.icon_width + s.profession_width, y + o->bar_padding[1]));
        ImGui::TextColored(c, "%d:", (int)g);
    }
    ImVec4 text = buffs_colour(s.group_in_combat[g] ? CCOL_BUFFS_TABLE_COMBAT : CCOL_BUFFS_TABLE_OOC);
    u32 j = 0;
    for (u32 k = 0; k < s.columns; k++) {
        if (!s.shown[k])
            continue;
        f32 a = s.d->subgroup_sums[g * AREABUFFS_COLUMNS + k] / 1000 / s.members[g];
        f32 m = s.group_max[k];
        // j moves on before the test below, so a column left blank keeps its place.
        f32 x = column_start(s, j++);
        // A visible column can lack subgroup values, for example when its buff is on agents whose
        // subgroup number lies beyond the table. It is left blank unless zero columns are shown.
        if (m + (o->show_zero_columns ? 1 : 0) == 0)
            continue;
        if (!o->hide_bars) {
            ImGui::SetCursorPos(ImVec2(x, y));
            draw_split_bar(g, m > 0 ? a / m : 0, 0, bar_width(s), o->bar_padding[1], 1);
        }
        u32 key = areabuffs_subgroup_cell_key(k, g);
        char value[32];
        if (a > 999.9f)
            snprintf(value, sizeof value, "!");
        else
            snprintf(value, sizeof value, "%.0f", a * 100);
        ImGui::PushStyleColor(ImGuiCol_Text, s.d->hovered_cell == key ? buffs_colour(CCOL_BUFFS_UNNAMED_9) : text);
        right_aligned(s, j - 1, y + o->bar_padding[1], value);
        ImGui::PopStyleColor();
        if (cell_hovered(s, x, y, row_step(o))) {
            s.d->hovered_cell = key;
            s.hovered = true;
            subgroup_tooltip(a, s.members[g]);
        }
    }
    ImGui::SetCursorPos(ImVec2(s.x0, y + row_step(o)));
}

static void subgroup_rows(BuffsDraw& s)
{
    if (!s.o->subgroup_average)
        return;
    for (u32 g = 0; g < AREABUFFS_SUBGROUPS; g++) {
        if (s.members[g])
            subgroup_row(s, g);
    }
    ImGui::Dummy(ImVec2(1, 1));
}

// --- the window --------------------------------------------------------------------------------

static void draw_body(BuffsDraw& s)
{
    if (s.cs->map_restricted) {
        ImGui::TextColored(overlay_core_colour(CCOL_LGREY), "%s", string_table_text_or(732, "Simulation disabled"));
        s.d->hovered_agent = nullptr;
        return;
    }
    title_bar_buttons(s);
    // The left edge for the header and the rows, read after the buttons have put the cursor back.
    s.x0 = ImGui::GetCursorPosX();
    header_row(s);
    if (!s.o->hide_header_row && s.d->shown_columns)
        ImGui::SetCursorPos(ImVec2(s.x0, ImGui::GetCursorPosY()));
    if (!s.o->subgroup_average_only)
        player_rows(s);
    subgroup_rows(s);
    // Cleared at the end, after names and cells had their chance to claim the hover. Clearing it
    // before they are drawn would lose the highlight, since they read the old value before setting
    // a new one.
    if (!s.hovered) {
        s.d->hovered_agent = nullptr;
        s.d->hovered_cell = 0;
    }
}

// Works in a fixed order: repair the options, take the agents lock, collect and sort the rows,
// build the matrices, measure title and table, then open the window at that width. The table's
// data is thus complete before the first widget is drawn. A window that isn't visible returns
// before any of this.
void areabuffs_window_draw(PanelRecord* panel, u32, u32)
{
    if (!areabuffs_is_visible(panel))
        return;
    BuffsDraw s = {};
    s.panel = panel;
    s.o = areabuffs_options(panel);
    s.d = areabuffs_data(panel);
    s.cs = combat_state_get();
    areabuffs_normalise(s.o);
    const AreaBuffsOptions* o = s.o;

    StyleStack stack;
    bool padded = area_push_window_style(stack, o->window_padding, o->hide_background);

    combat_agents_lock(s.cs);
    s.self = combat_self_agent(s.cs);
    take_rows(s);
    sort_rows(s);
    s.d->shown_rows = s.rows;
    // Without memory the window still opens with its title and menu; the test of cell_values
    // further down leaves out the body.
    if (!build_matrices(s))
        logfile_printf("error: the buff table of %s was not drawn: no memory", panel->name ? panel->name : "?");

    char title[PANEL_TEXT_BYTES];
    title_text(s, title, sizeof title);
    window_build_title(panel, title);
    const ImGuiStyle& style = ImGui::GetStyle();
    f32 width = table_width(s);
    // The buttons share the title bar with the title, so their last measured width counts here;
    // the wider of title and table sets the window's width.
    f32 title_width = 3 * style.FramePadding.x + ImGui::CalcTextSize(title).x + s.d->button_width;
    width = width > title_width ? width : title_width;
    // Equal minimum and maximum fix the width, while the height can follow the content up to
    // 10000.
    ImGui::SetNextWindowSizeConstraints(ImVec2(width, 1), ImVec2(width, 10000));
    int flags = window_begin_flags(panel) | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoScrollWithMouse;
    if (o->hide_title_bar)
        flags |= ImGuiWindowFlags_NoTitleBar;
    bool open = true;
    bool drawn = area_window_begin(panel, stack, o->title_in_window_style != 0, padded, flags, &open);
    if (drawn) {
        areabuffs_context_menu(panel);
        // title_bar_buttons and bar_width read WindowPadding from the style while the body is
        // drawn, so the window's own padding has to be in force here.
        if (padded)
            stack.var(ImGuiStyleVar_WindowPadding, ImVec2(o->window_padding[0], o->window_padding[1]));
        if (s.d->cell_values)
            draw_body(s);
        if (padded)
            stack.pop_vars(1);
    }
    area_window_end(panel, open, stack);
}

// Holds the agents lock through the whole teardown, the same lock the draw takes before it reads
// rows or replaces matrices. A window can close without a data block, and then there are no
// matrices to free.
void areabuffs_close_callback(PanelRecord* panel)
{
    CombatState* cs = combat_state_get();
    combat_agents_lock(cs);
    AreaBuffsData* d = panel->data ? areabuffs_data(panel) : nullptr;
    area_window_leave(panel, panel_registry_get()->areabuffs_list, d && d->delete_on_close);
    // The matrices are heap blocks of their own and the data block holds just their addresses, so
    // they are freed separately.
    if (d)
        free_matrices(d);
    combat_agents_unlock(cs);
}

// Walks the listed windows and asks for a skill record for each id in both buff lists, whichever
// list is in use. buff_name and nominal_maximum later look those records up.
void areabuffs_first_frame(CombatState* cs)
{
    PanelRegistry* registry = panel_registry_get();
    if (!registry->areabuffs_list)
        return;
    lock_enter(&registry->lock);
    BlockPoolWalk walk;
    for (auto* e = (u32*)block_pool_first(registry->areabuffs_list, &walk); e;
         e = (u32*)block_pool_next(registry->areabuffs_list, &walk)) {
        // The pool's entries are panel ids; one without a panel or without an options block is
        // passed over.
        PanelRecord* p = panel_by_id(registry, *e);
        if (!p || !p->params)
            continue;
        // The lists as the first draw will show them: a window never drawn
        // still has its default lists to come.
        AreaBuffsOptions o = *areabuffs_options(p);
        // Repairs a copy, so the panel's stored options stay as they are.
        areabuffs_normalise(&o);
        for (u32 list = 0; list < 2; list++) {
            for (u32 k = 0; k < areabuffs_list_length(o.lists[list]); k++)
                skill_record_ensure(cs, o.lists[list][k], nullptr);
        }
    }
    lock_leave(&registry->lock);
}
