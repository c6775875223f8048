// The Area Graphs window.
//
// Sections:
//   blocks and repairs   the options as the draw uses them, the series table
//   layout               columns, bin target, hover checks, ranges
//   colours              profession, subgroup and unique colours
//   one graph
//   title and buttons
//   player list
//   the window
//   the pass's calls
#include <windows.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "combat/agent.h"
#include "combat/combat_state.h"
#include "combat/fight_history.h"
#include "combat/game_clock.h"
#include "combat/skill_table.h"
#include "foundation/appearance.h"
#include "foundation/clock.h"
#include "foundation/heap.h"
#include "foundation/digest.h"
#include "foundation/main_state.h"
#include "foundation/text_format.h"
#include "imgui.h"
#include "overlay/draw_helpers.h"
#include "overlay/panel_registry.h"
#include "overlay/player_name.h"
#include "overlay/profession_display.h"
#include "overlay/string_table.h"
#include "overlay/window_placement.h"
#include "overlay/windows/area_graphs_menu.h"
#include "overlay/windows/area_graphs_window.h"
#include "stats/stat_pages.h"

// --- blocks and repairs ----------------------------------------------------------------

enum { GRAPHS_MIN_WIDTH_UNITS = 20 };

// The fixed window is never released: it is looked up once per registry.
PanelRecord* graphs_panel()
{
    static PanelRecord* found;
    static BlockPool* found_in;
    PanelRegistry* r = panel_registry_get();
    // The result is kept together with the pool it was found in. A different pool forces a new
    // lookup, and a failed lookup leaves found_in null, so later calls search again until the
    // window exists.
    if (r->panels != found_in) {
        found = r->panels ? panel_find(r, panel_kinds[PANEL_GRAPHS].name) : nullptr;
        found_in = found ? r->panels : nullptr;
    }
    return found;
}

GraphsOptions* graphs_options(PanelRecord* panel)
{
    // Asks for the block at its full size. graphs_pass_build reads panel->params directly and
    // gives up on a smaller block, so both places must use the same constant.
    return (GraphsOptions*)panel_params(panel, GRAPHS_PARAMS_BYTES);
}

SquadGraphData* graphs_data(PanelRecord* panel)
{
    return (SquadGraphData*)panel_data(panel, GRAPHS_DATA_BYTES);
}

static void at_least_20(f32* height)
{
    // The negated comparison also catches NaN. Anything under 20 becomes 100 rather than 20: 19
    // gives 100, while 20 stays.
    if (!(*height >= 20))
        *height = 100;
}

void graphs_repair_options(GraphsOptions* o)
{
    // Later code leans on these repairs: draw_body casts squad_rows to unsigned, which needs it to
    // be at least 1, and graphs_bin_target divides by pixels_per_segment.
    if (o->squad_rows < 1)
        o->squad_rows = 5;
    if (o->stride_ms < GRAPHS_MIN_STRIDE_MS)
        o->stride_ms = GRAPHS_MIN_STRIDE_MS;
    f32* heights[] = { &o->height_dps_out, &o->height_dps_in, &o->height_cleanse_out, &o->height_cleanse_in,
                       &o->height_strip_out, &o->height_strip_in, &o->height_buff_out, &o->height_buff_in,
                       &o->height_dps_out_target, &o->height_dps_in_target };
    for (f32* h : heights)
        at_least_20(h);
    if (!(o->pixels_per_segment > 0))
        o->pixels_per_segment = 7;
    // An opacity of 0 counts as unset, so a zeroed options block draws its lines at full strength
    // instead of making them vanish.
    if (!(o->non_selected_opacity > 0))
        o->non_selected_opacity = 100;
    if (!(o->non_highlighted_opacity > 0))
        o->non_highlighted_opacity = 100;
    if (!o->buff_id)
        o->buff_id = GRAPHS_DEFAULT_BUFF;
}

u32 graphs_series_shown(const GraphSeriesEntry* e)
{
    return e->inverted ? *e->shown == 0 : *e->shown != 0;
}

void graphs_build_series_table(CombatState* cs)
{
    PanelRecord* panel = graphs_panel();
    if (!panel)
        return;
    GraphsOptions* o = graphs_options(panel); // at its full size: never moved again
    if (!o)
        return;
    // Allocated on the first call and refilled in place on later ones, so the table keeps its
    // address while labels and pointers are renewed.
    if (!cs->graph_labels)
        cs->graph_labels = heap_alloc(GRAPH_SERIES * sizeof(GraphSeriesEntry));
    auto* t = (GraphSeriesEntry*)cs->graph_labels;
    if (!t)
        return;
    // The rows must stand in the order of the SERIES_ values, because the loop below uses the row
    // index as the series number. A row out of place would pair a series with another one's
    // switch, height and label.
    struct Row {
        u8* shown;
        f32* height;
        u32 text;
    } rows[GRAPH_SERIES] = {
        { &o->dps_out_hidden, &o->height_dps_out, 907 },
        { &o->dps_in_shown, &o->height_dps_in, 908 },
        { &o->dps_out_target_shown, &o->height_dps_out_target, 961 },
        { &o->dps_in_target_shown, &o->height_dps_in_target, 962 },
        { &o->cleanse_out_shown, &o->height_cleanse_out, 909 },
        { &o->cleanse_in_shown, &o->height_cleanse_in, 910 },
        { &o->strip_out_shown, &o->height_strip_out, 911 },
        { &o->strip_in_shown, &o->height_strip_in, 912 },
        { &o->buff_out_shown, &o->height_buff_out, 913 },
        { &o->buff_in_shown, &o->height_buff_in, 914 },
    };
    for (u32 s = 0; s < GRAPH_SERIES; s++) {
        t[s].shown = rows[s].shown;
        // Outgoing damage is stored as a hidden flag and the other series as shown flags. A zeroed
        // options block thus shows this one series alone.
        t[s].inverted = s == SERIES_DPS_OUT;
        t[s].buff_series = s == SERIES_BUFF_OUT || s == SERIES_BUFF_IN;
        // Each series uses the odd entry of its pair: series 0 has max_labels[1], series 4 has
        // max_labels[9]. A zero there means that the maximum is printed.
        t[s].max_hidden = &o->max_labels[1 + 2 * s];
        t[s].height_percent = rows[s].height;
        t[s].label = string_table_text(rows[s].text);
    }
}

const GraphSeriesEntry* graphs_series_table()
{
    // Null until graphs_build_series_table has run with the window present, so callers test the
    // result before indexing it.
    return (const GraphSeriesEntry*)combat_state_get()->graph_labels;
}

// --- layout --------------------------------------------------------------------------

u32 graphs_column_count(f32 available, f32 row_width)
{
    // Narrower than one row still lists the players, one a row: the count
    // divides the players into rows.
    if (!std::isfinite(available) || !std::isfinite(row_width) || !(row_width > 0) || !(available >= row_width))
        return 1;
    // A width of 630 with rows of 200 gives 3 columns. The cap is applied before the cast, so a
    // very large quotient never reaches the integer conversion. The result is at least 1, and
    // draw_body divides by it.
    f32 n = floorf(available / row_width);
    return n > 50 ? 50 : (u32)n;
}

i32 graphs_bin_target(f32 available, f32 pixels)
{
    // A width of nothing, a negative one or no number at all sets no target,
    // as would a bin length that comes out at or below 0.
    if (!std::isfinite(available) || !std::isfinite(pixels) || !(pixels > 0) || !(available > 0))
        return 0;
    // With 1000 pixels available and 7 per segment the target is 142. The upper limit is tested on
    // the float, which keeps the cast within i32.
    f32 n = floorf(available / pixels);
    if (!(n >= 1))
        return 0;
    return n > 100000 ? 100000 : (i32)n;
}

static int published(const SquadGraphData* d, const AgentRecord* a)
{
    // Only addresses are compared and the agent is not read, so a pointer left over from an
    // earlier member list can be passed in.
    for (u32 i = 0; i < d->players && i < GRAPHS_MAX_PLAYERS; i++)
        if (d->agents[i] == a)
            return 1;
    return 0;
}

// Call this under the agent lock and before anything follows graph_hovered or graph_selected.
// Either may point to an agent that is no longer in the published list, and such a pointer is
// dropped here without being read.
void graphs_check_players(SquadGraphData* d)
{
    if (d->graph_hovered && !published(d, d->graph_hovered))
        d->graph_hovered = d->graph_hovered_copy = nullptr;
    if (d->graph_selected && !published(d, d->graph_selected))
        d->graph_selected = nullptr;
}

static u64 range_at(const SquadGraphData* d, f32 fraction)
{
    // Written as a negated test so that NaN becomes 0 as well as negative fractions.
    if (!(fraction > 0))
        fraction = 0;
    // An end at or before the start gives a span of 0 instead of an unsigned wrap. With a range
    // from 1000 to 5000, a fraction of 0.25 gives 2000.
    u64 span = d->range_end > d->range_start ? d->range_end - d->range_start : 0;
    return d->range_start + (u64)((f64)span * fraction);
}

void graphs_range_press(CombatState* cs, const SquadGraphData* d, f32 fraction)
{
    // With a finished selection in place, a press clears it and does not begin a new one. The
    // start is then 0, so the release of that same click finds nothing to finish.
    if (cs->range_override_end) {
        cs->range_override_start = cs->range_override_end = 0;
        cs->refresh_request = 1;
        return;
    }
    // A start without an end marks a drag in progress. No refresh is asked for yet, because the
    // selection counts only once the end is set.
    cs->range_override_start = range_at(d, fraction);
}

void graphs_range_release(CombatState* cs, const SquadGraphData* d, f32 fraction)
{
    u64 start = cs->range_override_start;
    if (!start || cs->range_override_end)
        return;
    u64 end = range_at(d, fraction);
    // A click without movement selects nothing, so the start is taken back. A drag to the left is
    // swapped: pressing at 4000 and releasing at 2000 stores 2000 to 4000.
    if (end == start) {
        cs->range_override_start = 0;
    } else if (end < start) {
        cs->range_override_start = end;
        cs->range_override_end = start;
    } else {
        cs->range_override_end = end;
    }
    cs->refresh_request = 1;
}

// --- colours ---------------------------------------------------------------------------

static ImVec4 table_colour(const f32* table, u32 entry)
{
    // Without a table everything is drawn white. Entries are four floats each, red, green, blue
    // and alpha, so entry 3 begins at float 12.
    if (!table)
        return ImVec4(1, 1, 1, 1);
    const f32* c = table + entry * 4;
    return ImVec4(c[0], c[1], c[2], c[3]);
}

static ImVec4 graphs_colour(u32 entry)
{
    return table_colour(main_state_get()->colours_graphs, entry);
}

static ImVec4 profession_bar(u32 profession)
{
    ImVec4 c = table_colour(appearance_tables()->table[COLOURS_PROFESSION_BAR], profession);
    // The table's own alpha is replaced by 1, so that the only fading of a line comes from the
    // opacity that line_colour multiplies in.
    c.w = 1;
    return c;
}

static ImVec4 subgroup_bar(u32 subgroup)
{
    ImVec4 c = table_colour(appearance_tables()->table[COLOURS_SUBGROUP_BAR], subgroup);
    c.w = 1;
    return c;
}

static StatBlock* stat_block_of(AgentRecord* a)
{
    AgentFightData* f = a ? agent_fight(a) : nullptr;
    return f ? &f->stats : nullptr;
}

static int colour_taken(const SquadGraphData* d, const f32 c[4])
{
    for (u32 i = 0; i < d->players && i < GRAPHS_MAX_PLAYERS; i++) {
        StatBlock* s = stat_block_of(d->agents[i]);
        // An exact byte comparison is enough, since candidates come from a small fixed set of
        // values computed the same way. A block that has no colour yet has alpha 0 and cannot
        // match a candidate, whose alpha is 1.
        if (s && !memcmp(s->graph_colour, c, 4 * sizeof(f32)))
            return 1;
    }
    return 0;
}

static void choose_unique_colour(const SquadGraphData* d, StatBlock* s)
{
    f32 c[4] = { 0, 0, 0, 1 };
    // After 11 tries the last candidate is used even if another player has it. This bounds the
    // work when many players share the few possible colours.
    for (u32 attempt = 0; attempt < 11; attempt++) {
        // j takes one of six values from 0.13 to 0.63 and k one of four from 0 to 0.3. With one
        // channel always at 1, that makes 72 bright colours.
        f32 j = (f32)(random_xorshift96() % 6) / 10.0f + 0.13f;
        f32 k = (f32)(random_xorshift96() % 4) / 10.0f;
        switch (random_xorshift96() % 3) {
        case 0: c[0] = j, c[1] = k, c[2] = 1; break;
        case 1: c[0] = j, c[1] = 1, c[2] = k; break;
        default: c[0] = 1, c[1] = j, c[2] = k; break;
        }
        if (!colour_taken(d, c))
            break;
    }
    memcpy(s->graph_colour, c, sizeof c);
}

struct GraphDraw {
    PanelRecord* panel;
    GraphsOptions* o;
    SquadGraphData* d;
    CombatState* cs;
    AgentRecord* self;
};

static ImVec4 line_colour(GraphDraw& g, AgentRecord* a, const StatsView& v, f32 opacity)
{
    ImVec4 c = overlay_core_colour(CCOL_MGREY);
    // The later choices override the earlier ones: profession first, then subgroup, then the
    // player's unique colour. Profession 0 is light grey, and one beyond the table keeps the
    // medium grey.
    if (v.profession < COLOURS_PROFESSION_COUNT)
        c = v.profession ? profession_bar(v.profession) : overlay_core_colour(CCOL_LGREY);
    if (g.o->subgroup_colours && v.subgroup < COLOURS_SUBGROUP_COUNT)
        c = subgroup_bar(v.subgroup);
    if (g.o->unique_colours) {
        if (StatBlock* s = stat_block_of(a)) {
            // An alpha of 0 marks a block without a colour. The choice is stored in the stat
            // block, so the player keeps it from frame to frame and player_list can show the same
            // one.
            if (s->graph_colour[3] == 0)
                choose_unique_colour(g.d, s);
            c = ImVec4(s->graph_colour[0], s->graph_colour[1], s->graph_colour[2], 1);
        }
    }
    c.w *= opacity;
    return c;
}

// --- one graph --------------------------------------------------------------------------

static GraphDraw frame_draw;

// Fills v only after the first checks have passed, so callers may read v only when the result is
// 1. The profession and subgroup tests check the index before using it on the hidden tables.
static int player_drawn(GraphDraw& g, AgentRecord* a, StatsView* v)
{
    if (!a || a == g.cs->none_agent)
        return 0;
    StatBlock* s = stat_block_of(a);
    if (s && s->graph_hidden)
        return 0;
    agent_stats_view(a, v, 1);
    if (v->profession < GRAPHS_PROFESSIONS && g.d->hidden_professions[v->profession])
        return 0;
    return !(v->subgroup < GRAPHS_SUBGROUPS && g.d->hidden_subgroups[v->subgroup]);
}

static void plot_line(const char* id, const f32* values, u32 bins, f32 scale, ImVec2 at, ImVec2 size, ImVec4 colour,
                      ImVec4 hovered, bool reacts)
{
    ImGui::SetCursorScreenPos(at);
    ImGui::PushStyleColor(ImGuiCol_PlotLines, colour);
    ImGui::PushStyleColor(ImGuiCol_PlotLinesHovered, hovered);
    // Disabling the plot keeps it from reacting to the mouse. All lines lie on the same rectangle,
    // and without this several of them could answer the hover with their own values.
    if (!reacts)
        ImGui::BeginDisabled();
    ImGui::PlotLines(id, values, (int)bins, 0, nullptr, 0.0f, scale, size);
    if (!reacts)
        ImGui::EndDisabled();
    ImGui::PopStyleColor(2);
}

// Where the system's cursor stands in the game window's client area, as the
// range is read from it; the toolkit's mouse where there is no window.
static f32 cursor_client_x()
{
    HWND window = main_state_get()->game_window;
    POINT p;
    if (window && GetCursorPos(&p) && ScreenToClient(window, &p))
        return (f32)p.x;
    return ImGui::GetIO().MousePos.x;
}

static void range_selection(GraphDraw& g, ImVec2 at, f32 width, f32 height)
{
    // While a mouse button is held, ImGui may treat an item as active, which would normally block
    // the hover. The flag lifts that, so the release that ends a drag is still seen.
    if (!ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem)
        || !ImGui::IsMouseHoveringRect(at, ImVec2(at.x + width, at.y + height)))
        return;
    f32 fraction = width > 0 ? (cursor_client_x() - at.x) / width : 0;
    if (ImGui::IsMouseClicked(0))
        graphs_range_press(g.cs, g.d, fraction);
    else if (ImGui::IsMouseReleased(0))
        graphs_range_release(g.cs, g.d, fraction);
}

void graphs_draw_graph(PanelRecord* panel, u32 series, f32 width, f32 height, const char* label)
{
    GraphDraw& g = frame_draw;
    // Within graphs_window_draw the state already belongs to this panel and is reused for each
    // series. A call from elsewhere finds panel null and builds its own state first.
    if (g.panel != panel) {
        g = GraphDraw{ panel, graphs_options(panel), graphs_data(panel), combat_state_get(), nullptr };
        g.self = combat_self_agent(g.cs);
    }
    SquadGraphData* d = g.d;
    if (!g.o || !d || !d->series || series >= GRAPH_SERIES)
        return;
    ImVec2 at = ImGui::GetCursorScreenPos();
    ImVec2 size(width, floorf(height));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, overlay_core_colour(CCOL_TRANSPARENT));
    // ImGui fades disabled items by this factor. At 1 the plots that are disabled only to ignore
    // the mouse keep their full colour.
    ImGui::PushStyleVar(ImGuiStyleVar_DisabledAlpha, 1.0f);
    static const f32 zeros[2] = { 0, 0 };
    // Two zero values draw a flat line along the bottom, the base line under the players' lines.
    // The frame is transparent, so the plots stacked on this spot do not cover each other.
    plot_line("###sqbg", zeros, 2, 1.0f, at, size, overlay_core_colour(CCOL_MGREY), overlay_core_colour(CCOL_MGREY),
              false);
    // Only this player's line reacts to the mouse: the hovered one, else the selected one, else
    // the user's own agent.
    AgentRecord* highlight = d->graph_hovered ? d->graph_hovered : d->graph_selected ? d->graph_selected : g.self;
    f32 opacity = 1;
    // A selection decides the fading even while another player is hovered. The division turns
    // percent into a factor, so 40 gives 0.4, and fminf holds larger settings at 1.
    if (d->graph_selected)
        opacity = fminf(1, g.o->non_selected_opacity / 100);
    else if (d->graph_hovered)
        opacity = fminf(1, g.o->non_highlighted_opacity / 100);
    // The block starts with one maximum per series. The floor of 1 keeps a series of zeros from
    // being drawn on a scale of no height.
    f32 scale = fmaxf(1, d->series[series]);
    char id[48];
    for (u32 p = 0; p < d->players; p++) {
        AgentRecord* a = *graphs_block_agent(d->series, d->bins, p);
        StatsView v;
        // The hovered and selected players are left to the second loop. ImGui paints in call
        // order, so their lines end up on top of the others.
        if (a == d->graph_hovered || a == d->graph_selected || !player_drawn(g, a, &v))
            continue;
        snprintf(id, sizeof id, "###sq%upl%u", series, p);
        // Each player's values lie series after series, with d->bins values for each: with 100
        // bins, series 2 starts at value 200. The cast makes the product 64 bits wide.
        const f32* values = graphs_block_values(d->series, d->bins, p) + (u64)series * d->bins;
        plot_line(id, values, d->bins, scale, at, size, line_colour(g, a, v, opacity), overlay_core_colour(CCOL_WHITE),
                  a == highlight);
    }
    for (u32 p = 0; p < d->players; p++) {
        AgentRecord* a = *graphs_block_agent(d->series, d->bins, p);
        StatsView v;
        bool selected = a == d->graph_selected, hovered = a == d->graph_hovered;
        if ((!selected && !hovered) || !player_drawn(g, a, &v))
            continue;
        const f32* values = graphs_block_values(d->series, d->bins, p) + (u64)series * d->bins;
        ImVec4 own = v.profession > 0 && v.profession < COLOURS_PROFESSION_COUNT ? profession_bar(v.profession)
                                                                                 : overlay_core_colour(CCOL_MGREY);
        // A player who is both hovered and selected takes this branch and is drawn once, in the
        // highlight colour.
        if (hovered) {
            snprintf(id, sizeof id, "###sqhig%u", series);
            plot_line(id, values, d->bins, scale, at, size, graphs_colour(CCOL_GRAPHS_NAME_HIGHLIGHT), own,
                      a == highlight);
        } else {
            snprintf(id, sizeof id, "###sqsel%u", series);
            ImVec4 c = g.o->keep_selected_colour ? own : graphs_colour(CCOL_GRAPHS_NAME_SELECTED);
            plot_line(id, values, d->bins, scale, at, size, c, own, a == highlight);
        }
    }
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    range_selection(g, at, width, height);
    // The plots have moved the cursor, so it goes back to the top left corner, where the label is
    // written over the graph.
    ImGui::SetCursorScreenPos(at);
    const GraphSeriesEntry* t = graphs_series_table();
    if (t && !*t[series].max_hidden) {
        char number[32];
        text_format_number(d->series[series], number, sizeof number, 0, 0);
        ImGui::Text("%s %s: %s", label, string_table_text(916), number);
    } else {
        ImGui::TextUnformatted(label);
    }
    // Leaves the cursor below the graph by the same rounded-down height that the plots used,
    // whatever the label did to it.
    ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + size.y));
}

// --- title and buttons --------------------------------------------------------------------

static void build_title(GraphDraw& g)
{
    char title[PANEL_TEXT_BYTES];
    snprintf(title, sizeof title, "%s", string_table_text(906));
    const GraphsOptions* o = g.o;
    if (g.d->exclude_mask || o->last_ms) {
        size_t n = strlen(title);
        char seconds[32] = "";
        // Rounded up to whole seconds, so 2500 ms shows as 3s. The leading blank is added only
        // when the exclusion text stands before it.
        if (o->last_ms)
            snprintf(seconds, sizeof seconds, "%s%.0fs", g.d->exclude_mask ? " " : "", ceilf(o->last_ms / 1000.0f));
        // Appends at the current end of the title with the remaining size as the limit. snprintf
        // cuts a long title short and still ends it with a zero.
        snprintf(title + n, sizeof title - n, " (%s%s)", g.d->exclude_mask ? string_table_text(751) : "", seconds);
    }
    if (g.self && g.self != g.cs->none_agent) {
        StatsView v;
        agent_stats_view(g.self, &v, 1);
        char a[32], b[32];
        size_t n = strlen(title);
        u64 override_end = g.cs->range_override_end;
        if (override_end) {
            u64 origin = v.squad_start;
            // The unsigned difference is read as signed before the division, so a selection that
            // starts 2 seconds before squad_start gives -2 and not a huge number.
            f32 s = (f32)((f64)(i64)(g.cs->range_override_start - origin) / 1000.0);
            f32 e = (f32)((f64)(i64)(override_end - origin) / 1000.0);
            text_format_duration(s, a, sizeof a, 0, 0, 1);
            text_format_duration(e, b, sizeof b, 0, 0, 1);
            snprintf(title + n, sizeof title - n, " (%s: %s - %s)", string_table_text(955), a, b);
        } else {
            // The order is tested before subtracting, as both times are unsigned; an end that is
            // not after the start shows as a duration of 0.
            f32 span = v.squad_end > v.squad_start ? (f32)((v.squad_end - v.squad_start) / 1000.0) : 0;
            text_format_duration(span, a, sizeof a, 0, 0, 1);
            snprintf(title + n, sizeof title - n, " (%s: %s)", string_table_text(613), a);
        }
    }
    window_build_title(g.panel, title);
}

static bool title_button(u32 text, bool active, u32 tooltip)
{
    ImGui::PushStyleColor(ImGuiCol_Text, overlay_core_colour(active ? CCOL_WHITE : CCOL_LGREY));
    char label[64];
    // The text after ### is the button's id, so the visible words can change without the button
    // losing its state. Each button needs its own text number, since the number is what tells them
    // apart.
    snprintf(label, sizeof label, "%s###sqbtn%u", string_table_text(text), text);
    bool clicked = ImGui::Button(label);
    ImGui::PopStyleColor();
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", string_table_text(tooltip));
    return clicked;
}

static void title_buttons(GraphDraw& g, bool normal_title)
{
    GraphsOptions* o = g.o;
    const ImGuiStyle& style = ImGui::GetStyle();
    ImVec2 start = ImGui::GetCursorPos();
    f32 up = ImGui::GetTextLineHeight() + style.FramePadding.y + style.WindowPadding.y;
    // The row is aligned to the right by the width measured in an earlier draw, because a group's
    // width is known only once it has been drawn. Subtracting up lifts it from the content into
    // the title bar.
    ImGui::SetCursorPos(ImVec2(start.x + ImGui::GetContentRegionAvail().x - g.d->header_row_width, start.y - up));
    if (g.d->header_row_width > 0)
        ImGui::PushClipRect(ImVec2(-10000, -10000), ImVec2(10000, 10000), false);
    ImVec4 button = style.Colors[ImGuiCol_Button];
    button.w *= 0.5f;
    ImGui::PushStyleColor(ImGuiCol_Button, button);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(font_scaled(0.3f), 0));
    ImGui::BeginGroup();
    // The three colour buttons write both flags, so a click leaves exactly one mode active; with
    // both at 0 the lines use profession colours. No refresh is needed, as the flags are read on
    // each draw.
    if (title_button(1170, !o->subgroup_colours && !o->unique_colours, 1169))
        o->subgroup_colours = o->unique_colours = 0;
    ImGui::SameLine(0, style.FramePadding.x);
    if (title_button(1171, o->subgroup_colours, 1167))
        o->subgroup_colours = 1, o->unique_colours = 0;
    ImGui::SameLine(0, style.FramePadding.x);
    if (title_button(1172, o->unique_colours, 950))
        o->unique_colours = 1, o->subgroup_colours = 0;
    ImGui::SameLine(0, style.FramePadding.x * 3);
    // Unlike the colour modes, this changes which time span is built, so the pass is asked for new
    // data.
    if (title_button(1174, o->full_range, 1173))
        o->full_range = 1, g.cs->refresh_request = 1;
    ImGui::SameLine(0, style.FramePadding.x);
    if (title_button(1176, !o->full_range, 1175))
        o->full_range = 0, g.cs->refresh_request = 1;
    if (normal_title) {
        // The blank widens the group and so moves the buttons left, leaving room for the close
        // button that the normal title bar has.
        ImGui::SameLine(0, 0);
        ImGui::Dummy(ImVec2(font_scaled(2.0f), 1));
    }
    ImGui::EndGroup();
    f32 w = ImGui::GetItemRectSize().x;
    g.d->header_row_width = w > 1 ? w : 1;
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    if (g.d->header_row_width > 0)
        ImGui::PopClipRect();
    ImGui::SetCursorPos(start);
}

// --- player list ----------------------------------------------------------------------------

static ImVec4 row_colour(GraphDraw& g, AgentRecord* a, const StatsView& v)
{
    // Each later test overrides the earlier ones. Selection and hover beat the colour modes, a
    // hidden profession or subgroup beats those, and the player's own hidden flag comes last.
    ImVec4 c = overlay_core_colour(CCOL_LGREY);
    if (v.profession >= 1 && v.profession <= 9)
        c = profession_bar(v.profession);
    if (g.o->subgroup_colours && v.subgroup < COLOURS_SUBGROUP_COUNT)
        c = subgroup_bar(v.subgroup);
    StatBlock* s = stat_block_of(a);
    if (g.o->unique_colours && s)
        c = ImVec4(s->graph_colour[0], s->graph_colour[1], s->graph_colour[2], 1);
    if (a == g.d->graph_selected)
        c = graphs_colour(CCOL_GRAPHS_NAME_SELECTED);
    if (a == g.d->graph_hovered)
        c = graphs_colour(CCOL_GRAPHS_NAME_HIGHLIGHT);
    if ((v.profession < GRAPHS_PROFESSIONS && g.d->hidden_professions[v.profession])
        || (v.subgroup < GRAPHS_SUBGROUPS && g.d->hidden_subgroups[v.subgroup]))
        c = overlay_core_colour(CCOL_LGREY);
    if (s && s->graph_hidden)
        c = overlay_core_colour(CCOL_MGREY);
    return c;
}

// Goes on along the line to window position x. Inside a group SameLine(x)
// would add the group's own start, putting an entry of the list's second
// column its whole column width too far right.
static void next_field_at(f32 x)
{
    ImGui::SameLine(0, 0);
    ImGui::SetCursorPosX(x);
}

static bool list_entry(GraphDraw& g, AgentRecord* a)
{
    StatsView v;
    agent_stats_view(a, &v, 1);
    StatBlock* s = stat_block_of(a);
    ImVec4 colour = row_colour(g, a, v);
    f32 line = ImGui::GetTextLineHeight();
    ImGui::BeginGroup();
    char id[40];
    snprintf(id, sizeof id, "###cb%llu", (unsigned long long)a->id);
    // An agent without a stat block shows as ticked, and clicking its box stores nothing, because
    // the flag has no place to live.
    bool shown = !(s && s->graph_hidden);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    if (ImGui::Checkbox(id, &shown) && s)
        s->graph_hidden = shown ? 0 : 1;
    ImGui::PopStyleVar();
    ImGui::SameLine(0, font_scaled(1.5f));
    if (!g.o->hide_icons) {
        f32 x = ImGui::GetCursorPosX();
        if (ID3D11ShaderResourceView* icon = overlay_profession_icon(v.profession, v.elite)) {
            ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 1);
            ImGui::Image((ImTextureID)icon, ImVec2(line - 1, line - 1));
        } else {
            // Without an icon an empty item of the same size is drawn, so next_field_at has an
            // item to continue from and the names stay aligned.
            ImGui::Dummy(ImVec2(line - 1, line - 1));
        }
        next_field_at(x + ImGui::GetTextLineHeightWithSpacing());
    }
    if (g.o->profession_text) {
        f32 x = ImGui::GetCursorPosX();
        ImGui::Text("(%s)", overlay_profession_text(v.profession, v.elite));
        // The step is a fixed column width and not the text's own, so names start at the same
        // place. graphs_row_width adds the same amounts for icon and text; change them together.
        next_field_at(x + main_state_get()->profession_column_width);
    }
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    player_name_cell(a, 0, g.o->account_names, 1, &v);
    ImGui::PopStyleColor();
    ImGui::EndGroup();
    // EndGroup makes the whole entry one item, so hovering the box, the icon or the name counts
    // alike.
    bool hovered = ImGui::IsItemHovered();
    if (hovered)
        g.d->graph_hovered = g.d->graph_hovered_copy = a;
    // A press on the checkbox makes the group active, and the second test keeps it from selecting
    // the player too. Clicking the selected player again clears the selection.
    if (ImGui::IsItemClicked(0) && !ImGui::IsItemActive())
        g.d->graph_selected = g.d->graph_selected == a ? nullptr : a;
    return hovered;
}

static void player_list(GraphDraw& g, AgentRecord** sorted, u32 count, f32 row_width, f32 rows)
{
    f32 height = rows * ImGui::GetFrameHeightWithSpacing();
    int flags = ImGuiWindowFlags_AlwaysAutoResize;
    if (g.o->hide_scroll_bar)
        flags |= ImGuiWindowFlags_NoScrollbar;
    ImGui::BeginChild("###sqlist", ImVec2(0, height), false, flags);
    // The width left from an entry's start decides whether the next one goes
    // beside it, so a row holds as many players as the list height counts on.
    const f32 left = ImGui::GetCursorPosX(), width = ImGui::GetContentRegionAvail().x;
    bool any_hovered = false;
    for (u32 i = 0; i < count; i++) {
        AgentRecord* a = sorted[i];
        if (!a || a == g.cs->none_agent)
            continue;
        f32 x = ImGui::GetCursorPosX();
        any_hovered |= list_entry(g, a);
        // Room is needed for this entry and another full one. With a width of 2.5 rows, the first
        // entry sees 2.5 and continues the line; the second sees 1.5 and ends it, giving the 2
        // columns that graphs_column_count returns.
        if (width - (x - left) > 2 * row_width && i + 1 < count)
            ImGui::SameLine(x + row_width);
    }
    graphs_context_menu(g.panel);
    ImGui::EndChild();
    // Cleared only when the whole list has no hovered entry. The graphs are drawn before the list,
    // so a new hover reaches their lines in the next frame.
    if (!any_hovered)
        g.d->graph_hovered = g.d->graph_hovered_copy = nullptr;
    // A player hidden while selected loses the selection; otherwise the other lines would stay
    // faded for a line that is not drawn.
    StatBlock* s = stat_block_of(g.d->graph_selected);
    if (s && s->graph_hidden)
        g.d->graph_selected = nullptr;
}

// --- the window ----------------------------------------------------------------------------------

static f32 height_weight(const GraphSeriesEntry* t)
{
    // Sums the shown heights as factors: series at 100 and 50 percent give 1.5. A missing table or
    // no shown series gives 0, for which draw_graphs draws nothing.
    f32 f = 0;
    for (u32 s = 0; t && s < GRAPH_SERIES; s++)
        if (graphs_series_shown(&t[s]))
            f += *t[s].height_percent / 100.0f;
    return f;
}

static void map_change(GraphDraw& g)
{
    u32 map = game_map_id();
    SquadGraphData* d = g.d;
    if (map == d->graph_map_id)
        return;
    // Agents picked on the previous map are forgotten before the new map id is stored, so this
    // runs once per change.
    d->graph_selected = d->graph_hovered = d->graph_hovered_copy = nullptr;
    d->graph_map_id = map;
    // The user's own agent is selected only if it differs from the last one selected this way, so
    // a selection that the user cleared does not return with the same agent.
    if (g.o->auto_select_self && g.self && g.self != g.cs->none_agent && g.self != d->graph_auto_selected)
        d->graph_auto_selected = d->graph_selected = g.self;
}

f32 graphs_row_width(const GraphsOptions* o)
{
    const ImGuiStyle& style = ImGui::GetStyle();
    f32 l = 2 * style.WindowPadding.x + 21 * ImGui::CalcTextSize("w").x;
    if (!o->hide_icons)
        l += ImGui::GetTextLineHeightWithSpacing();
    if (o->profession_text)
        l += main_state_get()->profession_column_width;
    return l;
}

static void draw_graphs(GraphDraw& g, f32 area_height, f32 weight)
{
    const GraphSeriesEntry* t = graphs_series_table();
    SquadGraphData* d = g.d;
    // Besides missing data, this stops a weight of 0 before it is used as a divisor below.
    if (!t || !d->series || !d->bins || !(weight > 0))
        return;
    f32 width = ImGui::GetContentRegionAvail().x;
    ImVec2 top = ImGui::GetCursorScreenPos();
    for (u32 s = 0; s < GRAPH_SERIES; s++) {
        if (!graphs_series_shown(&t[s]))
            continue;
        // The area is shared out by weight: 300 pixels with series at 100 and 50 percent give 200
        // and 100. The heights therefore set proportions and not absolute sizes.
        f32 h = area_height * (*t[s].height_percent / 100.0f) / weight;
        ImGui::SetCursorScreenPos(top);
        char label[SKILL_NAME_BYTES + 64];
        if (t[s].buff_series) {
            SkillRecord* rec = skill_record_get(g.cs, g.o->buff_id);
            snprintf(label, sizeof label, "%s (%s)", t[s].label, rec && rec->name ? rec->name : "-");
        } else {
            snprintf(label, sizeof label, "%s", t[s].label);
        }
        graphs_draw_graph(g.panel, s, width, h, label);
        // Advances by the rounded-down height that graphs_draw_graph uses, so the graphs join
        // without gaps or overlap and together do not exceed the area.
        top.y += floorf(h);
    }
    ImGui::SetCursorScreenPos(top);
}

static void draw_body(GraphDraw& g, bool normal_title, f32 weight, f32 row_width, u32 columns)
{
    SquadGraphData* d = g.d;
    // Runs first because the title, list and graphs below follow the hovered and selected
    // pointers. The caller holds the agent lock, so the published list cannot change before they
    // are used.
    graphs_check_players(d);
    if (!g.o->hide_title_buttons)
        title_buttons(g, normal_title);
    AgentRecord* sorted[GRAPHS_MAX_PLAYERS];
    u32 listed = d->players < (u32)GRAPHS_MAX_PLAYERS ? d->players : (u32)GRAPHS_MAX_PLAYERS;
    u32 count = 0;
    for (u32 i = 0; i < listed; i++) {
        AgentRecord* a = d->agents[i];
        if (!a || a == g.cs->none_agent)
            continue;
        sorted[count++] = a;
        // qsort passes its comparison function nothing but the two elements, so the sort data is
        // hung on the agents for the length of the sort. It is taken off again right after, so no
        // agent keeps a pointer to a stat block.
        a->sort_stats = stat_block_of(a);
        a->sort_damage = nullptr;
        if (a->sort_stats && a->sort_stats->subgroup < GRAPHS_SUBGROUPS)
            d->subgroups_seen[a->sort_stats->subgroup] = 1;
    }
    qsort(sorted, count, sizeof sorted[0], g.o->subgroup_colours ? players_by_subgroup_cmp : players_by_profession_cmp);
    for (u32 i = 0; i < count; i++)
        sorted[i]->sort_stats = nullptr;
    // Rounds up: 11 players in 5 columns need 3 rows. The list never takes more than squad_rows
    // rows and scrolls beyond that, which leaves the remaining height to the graphs.
    u32 list_rows = (count + columns - 1) / columns;
    if (list_rows > (u32)g.o->squad_rows)
        list_rows = (u32)g.o->squad_rows;
    f32 list_height = list_rows * ImGui::GetFrameHeightWithSpacing();
    f32 area = ImGui::GetContentRegionAvail().y - list_height - ImGui::GetStyle().ItemSpacing.y;
    draw_graphs(g, area > 0 ? area : 0, weight);
    player_list(g, sorted, count, row_width, (f32)list_rows);
}

void graphs_window_draw(PanelRecord* panel, u32, u32)
{
    // Only the low byte says whether the window is shown. Closing it clears just that byte and
    // keeps the higher bits.
    if (!(panel->visible & 0xFF))
        return;
    GraphDraw& g = frame_draw;
    g = GraphDraw{};
    g.panel = panel;
    g.o = graphs_options(panel);
    g.d = graphs_data(panel);
    g.cs = combat_state_get();
    if (!g.o || !g.d)
        return;
    g.self = combat_self_agent(g.cs);
    // The repair comes before the options are used for the weight, the title and the layout, so a
    // bad saved value does not reach the drawing.
    graphs_repair_options(g.o);
    map_change(g);
    f32 weight = height_weight(graphs_series_table());
    build_title(g);
    // At least 20 x 10 font units: narrow enough for a quarter of a small
    // game window beside the others.
    ImGui::SetNextWindowSizeConstraints(ImVec2(font_scaled(GRAPHS_MIN_WIDTH_UNITS), font_scaled(10)),
                                        ImVec2(6000, 2000));
    bool styled_title = g.o->title_in_window_style != 0;
    int colours = 0;
    if (styled_title) {
        ImVec4 bg = ImGui::GetStyleColorVec4(ImGuiCol_WindowBg);
        ImGui::PushStyleColor(ImGuiCol_TitleBg, bg);
        ImGui::PushStyleColor(ImGuiCol_TitleBgCollapsed, bg);
        ImGui::PushStyleColor(ImGuiCol_TitleBgActive, bg);
        colours = 3;
    }
    bool open = true;
    int flags = window_begin_flags(panel) | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
    // A null open pointer gives a title bar without a close button, which is how the window style
    // title is drawn; open then stays true and the window is not hidden below.
    bool drawn = ImGui::Begin(panel->title, styled_title ? nullptr : &open, flags);
    // The title bar is painted by Begin, so its colours are taken off here and do not leak into
    // the content. The count is 0 when none were pushed.
    ImGui::PopStyleColor(colours);
    window_store_rect(panel);
    window_apply_anchor(panel);
    if (drawn) {
        graphs_context_menu(panel);
        f32 available = ImGui::GetContentRegionAvail().x;
        f32 row_width = graphs_row_width(g.o);
        u32 columns = graphs_column_count(available, row_width);
        // Stored on each drawn frame, so a resized window or a new pixel setting changes the
        // target. It is 0 when no usable target can be worked out.
        g.d->graph_bin_target = graphs_bin_target(available, g.o->pixels_per_segment);
        if (g.cs->map_restricted) {
            ImGui::TextColored(overlay_core_colour(CCOL_LGREY), "%s", string_table_text(732));
        } else if (!g.d->players) {
            ImGui::TextColored(overlay_core_colour(CCOL_LGREY), "%s", string_table_text(322));
        } else {
            // Held for the whole body, since the sorted list, the graphs and the name cells all
            // read agents that the pass replaces under this lock.
            combat_agents_lock(g.cs);
            draw_body(g, !styled_title, weight, row_width, columns);
            combat_agents_unlock(g.cs);
        }
    }
    // ImGui needs End after every Begin, even when Begin reports that the content is collapsed or
    // clipped.
    ImGui::End();
    if (!open)
        panel->visible &= ~0xFFu;
    g.panel = nullptr; // the frame's state is not kept for later calls
}

// --- the pass's calls ------------------------------------------------------------------------------

void* graphs_pass_build(CombatState* cs, u32 forced, AgentRecord* const* members, u32 count)
{
    PanelRecord* panel = graphs_panel();
    // A hidden window costs the pass nothing: null is returned before any building. The blocks are
    // read directly here, without asking for them at full size, so their presence and sizes are
    // tested first.
    if (!panel || !(panel->visible & 0xFF) || !panel->params || !panel->data)
        return nullptr;
    if (panel->params_size < GRAPHS_PARAMS_BYTES || panel->data_size < GRAPHS_DATA_BYTES)
        return nullptr; // the window makes them whole on its first frame
    return area_graphs_build(cs, forced, tick_now(), (const GraphsOptions*)panel->params,
                             (SquadGraphData*)panel->data, members, count);
}

void graphs_pass_publish(void* built)
{
    area_graphs_publish((GraphsBuilt*)built);
}

u32 graphs_squad_view_cut(const StatsView*)
{
    // Tests the end alone, because the start is already set while a drag is still in progress and
    // only the end marks a finished selection.
    return combat_state_get()->range_override_end != 0;
}
