// The details window.
//
// Sections:
//   opening     the block a new or reopened window starts from
//   range       the time range dragged over the graph
//   log         the event list's lines
//   summary     the summary column
//   graph       the graph area
//   buttons     the mode and direction buttons in the title bar
//   menu        the right-click menu
//   window      the draw, close and release callbacks
#include "overlay/windows/details_window.h"
#include <windows.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include "combat/agent.h"
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "combat/fight_history.h"
#include "foundation/appearance.h"
#include "foundation/heap.h"
#include "foundation/main_state.h"
#include "foundation/text_format.h"
#include "imgui.h"
#include "overlay/draw_helpers.h"
#include "overlay/draw_lists.h"
#include "overlay/event_lines.h"
#include "overlay/panel_registry.h"
#include "overlay/string_table.h"
#include "overlay/window_placement.h"
#include "stats/area_stats.h"
#include "stats/area_stats_data.h"
#include "stats/details_data.h"
#include "stats/details_tables.h"

// Gives the panel's data block as DetailData, or null when the panel is missing or its block is
// too small to be one. The callbacks below test for null before they touch the block.
static DetailData* detail_of(PanelRecord* panel)
{
    return panel && panel->data_size >= sizeof(DetailData) ? (DetailData*)panel->data : nullptr;
}

static ImVec4 colour_of(u32 table, u32 entry)
{
    // A missing table or an entry beyond its table gives opaque white instead of a read outside
    // it. Each entry takes four floats: red, green, blue and alpha.
    const ColourTables* tables = appearance_tables();
    if (!tables || !tables->table[table] || entry >= colour_table_entries(table))
        return ImVec4(1, 1, 1, 1);
    const f32* c = tables->table[table] + entry * 4;
    return ImVec4(c[0], c[1], c[2], c[3]);
}

static ImVec4 lists_colour(u32 entry) { return colour_of(COLOURS_LISTS, entry); }

// --- opening ---------------------------------------------------------------------------

static void copy_source_options(DetailData* d, const AreaStatsOptions* o)
{
    d->hide_scroll_bar = o->hide_scroll_bar;
    d->hide_index_numbers = o->hide_index_numbers;
    d->friendly = o->detail_friendly;
    d->incoming = o->detail_incoming;
    d->show_activation = o->detail_activation;
    d->show_buff_remove = o->detail_buff_remove;
    d->show_buff_apply = o->detail_buff_apply;
    d->hide_buff_damage = o->detail_hide_buff_damage;
    d->hide_buff_heal = o->detail_hide_buff_heal;
    d->hide_strike_damage = o->detail_hide_strike_damage;
    d->hide_strike_heal = o->detail_hide_strike_heal;
    d->hide_minion = o->detail_hide_minion;
    d->detailed = o->detail_detailed;
    d->hide_defiance_damage = o->detail_hide_defiance;
    d->hide_crowd_control = o->detail_hide_crowd_control;
    d->show_hidden_buffs = o->detail_show_hidden_buffs;
    d->hide_target = o->detail_hide_target;
    d->rolling_window_ms = o->detail_stride_ms;
    d->account_names = o->account_names;
    // This flag decides which time range the window works on: nonzero means the range the squad
    // shares in the combat state, zero the agent's own range.
    d->range_selector = o->squad_fight;
    memcpy(d->exclude_flags, o->exclude, sizeof d->exclude_flags);
    // The mask is derived from the flags, so it has to be worked out again after they are copied;
    // the log, for one, filters by the mask and not by the flags.
    d->exclude_mask = exclude_mask(d->exclude_flags);
    // The filter buffers are allocated by the first draw, so a new window has none yet. A reopened
    // one starts with empty skill and target filters; the log filter is left alone.
    if (d->skill_filter)
        d->skill_filter[0] = 0;
    if (d->target_filter)
        d->target_filter[0] = 0;
}

// Sets a details window up in two steps: the full set of options from source, then a few values
// from opener, which win where both apply. The two panels may differ, and either may be null.
// Without a data block or an agent nothing is changed.
void detail_fill(PanelRecord* panel, AgentRecord* agent, PanelRecord* source, PanelRecord* opener, u32 is_new)
{
    DetailData* d = detail_of(panel);
    if (!d || !agent)
        return;
    // The size is compared because the parameters of another kind of panel may be smaller than
    // AreaStatsOptions.
    if (source && source->params && source->params_size >= sizeof(AreaStatsOptions))
        copy_source_options(d, (const AreaStatsOptions*)source->params);
    // The Area Stats window that opens it shows skills, not buffs.
    if (opener && opener->params && opener->params_size >= sizeof(AreaStatsOptions) && opener->name &&
        strncmp(opener->name, panel_kinds[PANEL_AREASTATS].name, strlen(panel_kinds[PANEL_AREASTATS].name)) == 0) {
        const auto* o = (const AreaStatsOptions*)opener->params;
        d->buffs = 0;
        d->account_names = o->account_names;
        d->range_selector = o->squad_fight;
    }
    (void)is_new;
    // Recorded on the agent rather than in the window; detail_close_callback clears it when the
    // agent still belongs to the closing window.
    agent->details_opener = opener;
}

// --- range -------------------------------------------------------------------------------

DetailRangeSlots detail_range_slots(DetailData* d)
{
    // Returns pointers, so press and release write straight into the shared state. With the squad
    // range, a drag in one details window changes the range of the others that use it too.
    if (d->range_selector) {
        CombatState* cs = combat_state_get();
        return {&cs->range_override_start, &cs->range_override_end};
    }
    AgentFightData* f = agent_fight(d->agent);
    return {&f->override_start, &f->override_end};
}

u64 detail_mouse_time(u64 view_start, u64 view_end, f32 x, f32 plot_x, f32 width)
{
    // A pointer at x 150 over a plot that starts at 100 and is 200 wide gives a share of 0.25; in
    // a view from 1000 to 9000 that is time 3000. A plot without width gives the view's start.
    f64 share = width > 0 ? (f64)(x - plot_x) / width : 0.0;
    // Left of the plot the share would be negative, and a negative product has no valid conversion
    // to u64.
    if (share < 0)
        share = 0;
    // The times are unsigned: a view whose end lies before its start would wrap to a huge length,
    // so it counts as empty.
    u64 length = view_end > view_start ? view_end - view_start : 0;
    return view_start + (u64)((f64)length * share);
}

void detail_range_press(DetailData* d, u64 mouse_time)
{
    DetailRangeSlots s = detail_range_slots(d);
    // With a range in place the press clears it and starts no new one. The start is then 0, so the
    // release of the same click does nothing in detail_range_release.
    if (*s.start || *s.end) {
        *s.start = 0;
        *s.end = 0;
        combat_state_get()->refresh_request = 1;
        return;
    }
    *s.start = mouse_time;
}

void detail_range_release(DetailData* d, u64 mouse_time)
{
    DetailRangeSlots s = detail_range_slots(d);
    if (!*s.start)
        return;
    // Kept in a local because *s.start is overwritten before *s.end is worked out. A drag from
    // 8000 back to 3000 has to store 3000 as the start and 8000 as the end.
    u64 start = *s.start;
    combat_state_get()->refresh_request = 1;
    // A press and release at the same time is a click, not a drag: it leaves no range and also
    // drops the chosen skill, buff and target.
    if (start == mouse_time) {
        *s.start = 0;
        *s.end = 0;
        d->chosen_skill = 0;
        d->chosen_buff = 0;
        d->chosen_target = 0;
        return;
    }
    *s.start = start < mouse_time ? start : mouse_time;
    *s.end = start < mouse_time ? mouse_time : start;
}

// The system cursor in the game window's client area: the graph follows the
// pointer even where the toolkit's own position lags a frame.
static f32 cursor_client_x()
{
    POINT p = {};
    if (!GetCursorPos(&p))
        return ImGui::GetIO().MousePos.x;
    HWND game = main_state_get()->game_window;
    // GetCursorPos gives screen coordinates. They are turned into the game window's client area to
    // be comparable with the plot's x; without a window handle they stay as they are.
    if (game)
        ScreenToClient(game, &p);
    return (f32)p.x;
}

// Has to be called right after the item that covers the graph, since the hover test is about the
// last item. Turns the pointer into a time and hands clicks and releases to the range functions.
static void detail_timeline_select(DetailData* d, f32 plot_x, f32 width)
{
    if (!ImGui::IsItemHovered())
        return;
    StatsView view;
    agent_stats_view(d->agent, &view, d->range_selector ? 1 : 0);
    u64 start = view.start, end = view.end;
    // The squad's times replace the agent's once they have an end; until then the agent's own view
    // is used in the squad mode too.
    if (d->range_selector && view.squad_end) {
        start = view.squad_start;
        end = view.squad_end;
    }
    u64 t = detail_mouse_time(start, end, cursor_client_x(), plot_x, width);
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left))
        detail_range_press(d, t);
    else if (ImGui::IsMouseReleased(ImGuiMouseButton_Left))
        detail_range_release(d, t);
}

// --- log ---------------------------------------------------------------------------------

struct LogWalk {
    DetailData* d;
    const char* filter;
    // wanted is the limit of lines; kept is both the number of lines stored so far and the index
    // of the next free line buffer.
    u32 wanted, kept;
    // The time that the formatted lines are given as their reference; 0 until the first event has
    // passed the mask.
    u64 reference;
};

// Nonzero means that the event is left out. The show flags are negated and the hide flags taken as
// they are. An event from a minion can be dropped whatever its category, and a category not named
// here stays in.
static int log_event_hidden(const DetailData* d, const QueuedEvent* e)
{
    if (d->hide_minion && e->src_has_master)
        return 1;
    switch (e->category) {
    case CAT_ACTIVATION:
    case CAT_PSEUDO_HIT: return !d->show_activation;
    case CAT_BUFFREMOVE: return !d->show_buff_remove;
    case CAT_BUFFAPPLY: return !d->show_buff_apply;
    case CAT_BUFFDAMAGE: return d->hide_buff_damage;
    case CAT_DEFIANCE: return d->hide_defiance_damage;
    case CAT_CROWD_CONTROL: return d->hide_crowd_control;
    case CAT_STRIKEDAMAGE: return d->hide_strike_damage;
    default: return 0;
    }
}

// Called by detail_walk for the events it visits. Each event is formatted straight into the next
// free line buffer, and the count goes up once the line has passed the text filter, so a rejected
// line is overwritten by the next one.
static void log_visit(void* state, const QueuedEvent* e, int passes_mask)
{
    auto* w = (LogWalk*)state;
    DetailData* d = w->d;
    // The callback has no way to end the walk, so once enough lines are kept it ignores the rest.
    if (!passes_mask || w->kept >= w->wanted)
        return;
    // Taken before the direction and category tests, so hiding a kind of event does not shift the
    // times of the lines that stay.
    if (!w->reference)
        w->reference = e->ev.time;
    // State changes skip these two tests and appear for both directions. Other events need a
    // selector of 0 or 2 for outgoing and of 1 or 3 for incoming.
    if (e->category != CAT_STATECHANGE) {
        if (e->selector != d->incoming && e->selector != d->incoming + 2)
            return;
        if (log_event_hidden(d, e))
            return;
    }
    char* line = d->event_lines + (size_t)w->kept * DETAIL_LINE_BYTES;
    AgentRecord* none = combat_state_get()->none_agent;
    if (!event_format_line(e, none, none, line, DETAIL_LINE_BYTES, d->incoming + 1, w->reference, d->detailed))
        return;
    // The filter is compared with the finished line, not with fields of the event, and upper and
    // lower case count as different.
    if (w->filter && w->filter[0] && !strstr(line, w->filter))
        return;
    w->kept++;
}

// Fills event_lines from the start and returns how many lines are valid. A negative log_lines asks
// for none, 0 for as many as there are buffers, and a larger number is cut to that.
u32 detail_collect_event_lines(DetailData* d, const char* filter)
{
    if (!d->event_lines || d->log_lines < 0)
        return 0;
    // Only so many line buffers exist, whatever "max displayed" asks for.
    u32 most = DETAIL_EVENT_LINES;
    u32 wanted = d->log_lines == 0 || (u32)d->log_lines > most ? most : (u32)d->log_lines;
    DetailView v;
    detail_view(d->agent, d->range_selector, d->exclude_mask, &v);
    DetailRangeSlots slots = detail_range_slots(d);
    // Without a finished range the end is left open, so events later than the view's own end are
    // not cut off.
    if (!*slots.end)
        v.end = ~0ull;
    LogWalk w = {d, filter, wanted, 0, 0};
    DetailVisit visit = {log_visit, &w};
    detail_walk(&v, 1, &visit, 1);
    return w.kept;
}

static void detail_event_list(DetailData* d, const char* filter)
{
    // The lines are collected anew on each draw of the log, so changed filters and options take
    // effect at once.
    u32 n = detail_collect_event_lines(d, filter);
    for (u32 i = 0; i < n; i++) {
        draw_tagged_text(d->event_lines + (size_t)i * DETAIL_LINE_BYTES, 1);
        ImGui::Spacing();
    }
}

// --- summary -------------------------------------------------------------------------------

f32 detail_time_percent(f32 ms, f32 seconds)
{
    // 2500 ms in a fight of 10 seconds is 25 percent. Less than one second counts as one, which
    // avoids a division by zero and wild values at the start of a fight.
    return ms / 1000.0f / (seconds < 1 ? 1 : seconds) * 100.0f;
}

static void row_tooltip_health(f32 value, f32 maximum, f32 minion_value, f32 minion_maximum)
{
    if (!ImGui::IsItemHovered())
        return;
    ImGui::BeginTooltip();
    draw_health_line("", value, maximum, minion_value, minion_maximum);
    ImGui::EndTooltip();
}

static void float_row(u32 label_id, const char* format, f32 value)
{
    draw_label_float_row("%s", string_table_text(label_id), format, &value, 0);
}

static void damage_row(u32 label_id, const DetailHitGroup* g, f32 seconds)
{
    char number[64];
    text_format_number(g->rate, number, sizeof number, 1, 0);
    // The value is a formatted number, not one the label rows format.
    ImGui::BeginGroup();
    ImGui::PushStyleColor(ImGuiCol_Text, lists_colour(CCOL_LISTS_STAT_HEADING));
    ImGui::TextUnformatted(string_table_text(label_id));
    ImGui::PopStyleColor();
    // The number's width is taken off the right edge of the content, so numbers of different
    // length end in one column.
    ImGui::SameLine(ImGui::GetContentRegionMax().x - ImGui::CalcTextSize(number).x);
    ImGui::PushStyleColor(ImGuiCol_Text, lists_colour(g->rate == 0 ? CCOL_LISTS_STAT_ZERO : CCOL_LISTS_STAT_NONZERO));
    ImGui::TextUnformatted(number);
    ImGui::PopStyleColor();
    ImGui::EndGroup();
    // The group is the last item here, so pointing at the label, the number or the gap between
    // them opens the tooltip.
    if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        DamageParts parts = {g->total, g->condition_total, g->minion_total, g->shield_total};
        // The rate is turned back into an amount with the same seconds that are passed beside it;
        // the caller has already raised them to at least 1.
        draw_damage_line(g->rate * seconds, seconds, &parts);
        ImGui::EndTooltip();
    }
}

static void result_rows(const DetailSummary* s, const DetailHitGroup* g, u32 out)
{
    // The separate minion figures go with the outgoing side. For incoming hits m is null and the
    // minion part of each row is 0.
    const DetailHitGroup* m = out ? &s->minion : nullptr;
    struct { u32 id; f32 value, minion; } percents[] = {
        {346, g->critical_pct, m ? m->critical_pct : 0}, {357, g->glance_pct, m ? m->glance_pct : 0},
        {379, g->reduced_pct, m ? m->reduced_pct : 0},   {347, g->over_90_pct, m ? m->over_90_pct : 0},
        {348, g->under_50_pct, m ? m->under_50_pct : 0}, {349, g->moving_pct, m ? m->moving_pct : 0},
        {350, g->flanking_pct, m ? m->flanking_pct : 0},
    };
    for (const auto& r : percents) {
        float_row(r.id, "%.2f%%", r.value);
        // The tooltip sets the row's value against the group's number of hits.
        row_tooltip_health(r.value, g->hits, r.minion, m ? m->hits : 0);
    }
    float_row(382, "%.2f%%", g->downed_pct);
    if (ImGui::IsItemHovered()) {
        char downed[64], all[64];
        // The percentage is shown as amounts: with a rate of 2000 over 20 seconds the damage is
        // 40000, and 25 percent of it makes the pair 10000 and 40000.
        f32 damage = g->rate * s->seconds;
        text_format_number(g->downed_pct / 100.0f * damage, downed, sizeof downed, 0, 0);
        text_format_number(damage, all, sizeof all, 0, 0);
        ImGui::SetTooltip("%s / %s", downed, all);
    }
    // Results 3 to 7 sit at 0 to 4 of the group's results.
    struct { u32 id; f32 value, minion; } counts[] = {
        {359, g->results[2], m ? m->results[2] : 0}, {360, g->results[4], m ? m->results[4] : 0},
        {371, g->results[0], m ? m->results[0] : 0}, {372, g->results[3], m ? m->results[3] : 0},
        {358, g->results[1], m ? m->results[1] : 0}, {383, g->empty_strikes, m ? m->empty_strikes : 0},
    };
    for (const auto& r : counts) {
        float_row(r.id, "%.0f", r.value);
        row_tooltip_health(r.value, g->hits, r.minion, m ? m->hits : 0);
    }
    CombatState* cs = combat_state_get();
    // Kills and downs are listed for the outgoing side, and not on PvE maps.
    if (out && !cs->map_pve) {
        float_row(380, "%.0f", g->kills);
        // The group's count includes the minions': with 5 kills, 2 of them by minions, the tooltip
        // gets 3 and 2.
        row_tooltip_health(g->kills - s->minion.kills, g->kills, s->minion.kills, s->minion.kills);
        float_row(381, "%.0f", g->downs);
        row_tooltip_health(g->downs - s->minion.downs, g->downs, s->minion.downs, s->minion.downs);
    }
}

// One list can hold several kinds of removal; the key picks the kind that the tooltip shows.
static void removal_row(u32 id, f32 value, BlockPool* list, u8 key)
{
    float_row(id, "%.0f", value);
    if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        draw_category_list(list, key);
        ImGui::EndTooltip();
    }
}

static void detail_summary_panel(DetailData* d)
{
    const DetailSummary* s = &d->summary;
    u32 out = !d->incoming;
    // The direction chooses the group for the result rows. The two damage rows and the removal
    // rows show both directions either way.
    const DetailHitGroup* g = out ? &s->own : &s->incoming;
    f32 seconds = s->seconds < 1 ? 1 : s->seconds;
    damage_row(342, &s->own, seconds);
    damage_row(344, &s->incoming, seconds);
    ImGui::Spacing();
    if (out) {
        // The stored share may exceed 100 percent; the row and its tooltip are held to 100.
        f32 uptime = s->completion_pct > 100 ? 100 : s->completion_pct;
        float_row(378, "%.2f%%", uptime);
        row_tooltip_health(uptime, seconds, 0, 0);
        float_row(831, "%.2f%%", s->dodge_pct);
        if (ImGui::IsItemHovered()) {
            ImGui::BeginTooltip();
            // The percentage is turned back into seconds of the fight: 5 percent of 60 seconds
            // reads "3 / 60".
            f32 whole = roundf(seconds);
            ImGui::Text("%.0f / %u", (double)(whole * s->dodge_pct / 100.0f), (u32)whole);
            ImGui::PushStyleColor(ImGuiCol_Text, lists_colour(CCOL_LISTS_INDEX_HOSTILE));
            ImGui::Text("%.0f %s", (double)s->dodges, string_table_text(361));
            ImGui::PopStyleColor();
            ImGui::EndTooltip();
        }
        float_row(368, "%.0f", s->interruptions);
        if (ImGui::IsItemHovered()) {
            ImGui::BeginTooltip();
            // This row and the time row below share one list of cancels, sorted here by count and
            // there by time.
            draw_cancel_list(s->cancels, cancel_list_by_count_cmp, 1);
            ImGui::EndTooltip();
        }
        // A time over the fight's seconds, in percent like the rows beside it.
        float_row(351, "%.2f%%", detail_time_percent(s->interruption_ms, seconds));
        if (ImGui::IsItemHovered()) {
            ImGui::BeginTooltip();
            draw_cancel_list(s->cancels, cancel_list_by_time_cmp, 0);
            ImGui::EndTooltip();
        }
    }
    ImGui::Spacing();
    result_rows(s, g, out);
    ImGui::Spacing();
    removal_row(355, s->own.cleanse_count, s->own.removals, REMOVAL_KEY_CLEANSE);
    removal_row(365, s->incoming.cleanse_count, s->incoming.removals, REMOVAL_KEY_CLEANSE);
    removal_row(373, s->self_cleanse_count, s->self_removals, REMOVAL_KEY_STRIP);
    removal_row(356, s->own.strip_count, s->own.removals, REMOVAL_KEY_STRIP);
    removal_row(366, s->incoming.strip_count, s->incoming.removals, REMOVAL_KEY_STRIP);
    if (out) {
        ImGui::Spacing();
        f32 down = detail_time_percent(s->downed_ms, seconds);
        float_row(367, "%.2f%%", down);
        row_tooltip_health(down, seconds, 0, 0);
    }
}

i32 detail_graph_width(f32 area_width, f32 frame_padding_x)
{
    // The series' bins are counted from this width: never below the narrowest
    // graph they can divide by.
    f32 width = area_width - 2 * frame_padding_x;
    // An area 400 wide with a padding of 4 gives 392. The fraction is dropped, so the bins do not
    // exceed the width.
    return width < DETAIL_GRAPH_MIN_WIDTH ? DETAIL_GRAPH_MIN_WIDTH : (i32)width;
}

// --- graph ---------------------------------------------------------------------------------

static void graph_colours(u32 plain, u32 hover, f32 alpha_divisor)
{
    // Leaves four colours pushed, which the caller takes back with PopStyleColor(4). Lines and
    // histograms get the same pair, so it does not matter which of them plot_at draws next.
    ImVec4 c = lists_colour(plain), h = lists_colour(hover);
    // Only the plain colour is faded: a divisor of 2.5 leaves 40 percent of its alpha, while the
    // hover colour keeps all of its own.
    c.w /= alpha_divisor;
    ImGui::PushStyleColor(ImGuiCol_PlotLines, c);
    ImGui::PushStyleColor(ImGuiCol_PlotHistogram, c);
    ImGui::PushStyleColor(ImGuiCol_PlotLinesHovered, h);
    ImGui::PushStyleColor(ImGuiCol_PlotHistogramHovered, h);
}

static void plot_at(ImVec2 at, const char* id, const f32* values, u32 count, f32 max, ImVec2 size, int histogram,
                    int active)
{
    // The position is set outright, so plots can lie on top of each other instead of following one
    // another.
    ImGui::SetCursorScreenPos(at);
    // An inactive plot neither hovers nor shows its tooltip.
    if (!active)
        ImGui::BeginDisabled(true);
    if (histogram)
        ImGui::PlotHistogram(id, values, (int)count, 0, nullptr, 0.0f, max, size);
    else
        ImGui::PlotLines(id, values, (int)count, 0, nullptr, 0.0f, max, size);
    if (!active)
        ImGui::EndDisabled();
}

static f32 axis_maximum(const DetailData* d)
{
    f32 a = d->damage.maximum;
    if (d->damage_graph_not_on_top) {
        // The axis follows the curve in front. With damage on top that is the total damage;
        // otherwise a chosen skill comes before a chosen target, and each needs its series to
        // exist.
        if (d->chosen_skill && d->skill_series.value)
            a = d->skill_series.value_maximum;
        else if (d->chosen_target && d->target_series.damage)
            a = d->target_series.maximum;
    }
    // A maximum of exactly 1 is treated as no scale. With 0 the grid and the labels leave out
    // their two lower marks and keep the top one.
    return a == 1.0f ? 0.0f : a;
}

static void grid_lines(ImVec2 origin, f32 w, f32 k, f32 a)
{
    ImDrawList* dl = ImGui::GetWindowDrawList();
    f32 bottom = origin.y + k;
    dl->AddRectFilled(ImVec2(origin.x, bottom - 1), ImVec2(origin.x + w, bottom),
                      ImGui::GetColorU32(colour_of(COLOURS_CORE, CCOL_MGREY)));
    f32 l = k / 3;
    for (u32 i = 1; i <= 3; i++) {
        // The lines sit at one, two and three thirds of the height, matching the values in
        // axis_labels. The test is the same there, so a line and its label appear or go together.
        if (i < 3 && a * (f32)i / 3 == 0)
            continue;
        f32 y = bottom - l * (f32)i;
        dl->AddRectFilled(ImVec2(origin.x, y), ImVec2(origin.x + w, y + 1),
                          ImGui::GetColorU32(lists_colour(CCOL_LISTS_GRAPH_SPLITTER)));
    }
}

static void axis_labels(ImVec2 origin, f32 k, f32 a)
{
    f32 l = k / 3, h = ImGui::GetTextLineHeight();
    ImGui::PushStyleColor(ImGuiCol_Text, lists_colour(CCOL_LISTS_GRAPH_RANGE));
    for (u32 i = 1; i <= 3; i++) {
        f32 value = a * (f32)i / 3;
        if (i < 3 && value == 0)
            continue;
        // Half a text line is taken off so that the label is centred on its grid line. With k =
        // 300 the first mark is 200 below the origin, and a text 16 high starts at 192.
        ImGui::SetCursorScreenPos(ImVec2(origin.x + 2, origin.y + k - l * (f32)i + h / 2 - h));
        ImGui::Text("%.0f", (double)value);
    }
    ImGui::PopStyleColor();
}

static void right_label(f32 right, const char* text, ImVec4 colour, u32 tooltip_id)
{
    f32 w = ImGui::CalcTextSize(text).x;
    // Only x is set. The y is where the previous text left the cursor, so successive calls stack
    // their labels downwards along the right edge.
    ImGui::SetCursorScreenPos(ImVec2(right - w, ImGui::GetCursorScreenPos().y));
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
    if (tooltip_id && ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", string_table_text(tooltip_id));
}

static void buff_labels(const DetailData* d, ImVec2 origin, f32 w, f32 k)
{
    char text[96];
    f32 right = origin.x + w;
    // Starts at the lower third of the graph, where the two buff curves are drawn.
    ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y + k * 2 / 3));
    snprintf(text, sizeof text, "%.0f", (double)d->buff_series.coverage_maximum);
    right_label(right, text, lists_colour(CCOL_LISTS_GRAPH_3), 1016);
    snprintf(text, sizeof text, "%s %.1f", string_table_text(1020), (double)d->buff_average_all);
    right_label(right, text, colour_of(COLOURS_CORE, CCOL_LGREY), 0);
    snprintf(text, sizeof text, "%s %.1f", string_table_text(1021), (double)d->buff_average_selected);
    right_label(right, text, colour_of(COLOURS_CORE, CCOL_LGREY), 0);
    snprintf(text, sizeof text, "%.0f", (double)d->buff_series.given_maximum);
    right_label(right, text, lists_colour(CCOL_LISTS_GRAPH_2), 1017);
}

// The plots of the graph area; the position and width of the last one drawn.
struct LastPlot {
    ImVec2 at;
    // While this stays false nothing has been plotted, and the graph area draws a flat line of
    // zeros instead.
    bool drawn;
};

// Draws back to front: the grid, then the chosen buff, skill and target, then the damage curve,
// and last an invisible button for the range drag and the labels. At most one layer reacts to the
// pointer, chosen through the active argument of plot_at.
static void detail_graph_area(DetailData* d, u32 profession, ImVec2 origin, f32 w, f32 k)
{
    const ImGuiStyle& style = ImGui::GetStyle();
    f32 a = axis_maximum(d);
    // Stored on each draw, so the number of bins follows the window when it is resized.
    d->graph_width = detail_graph_width(w, style.FramePadding.x);
    grid_lines(origin, w, k, a);
    f32 l = k / 3;
    bool on_top = !d->damage_graph_not_on_top;
    // A choice alone is not enough: its series may not have been built yet, and then the layer is
    // skipped.
    bool buff = d->chosen_buff && d->buff_series.coverage;
    bool skill = d->chosen_skill && d->skill_series.value;
    bool target = d->chosen_target && d->target_series.damage;
    LastPlot last = {origin, false};
    // The plots share one area, so their frames have to be transparent or each would cover the
    // grid and the plots before it.
    ImGui::PushStyleColor(ImGuiCol_FrameBg, colour_of(COLOURS_CORE, CCOL_TRANSPARENT));
    if (buff) {
        graph_colours(CCOL_LISTS_GRAPH_2, CCOL_LISTS_GRAPH_2HOVER, 1);
        // The two buff curves share the lowest third. With k = 300 they start at 200 and 250 and
        // are 50 high each.
        ImVec2 at(origin.x, origin.y + 2 * l);
        plot_at(at, "###aggrptsalt", d->buff_series.given, d->buff_series.bins,
                fmaxf(d->buff_series.given_maximum, 1), ImVec2(w, l / 2), 0, !on_top);
        ImGui::PopStyleColor(4);
        graph_colours(CCOL_LISTS_GRAPH_3, CCOL_LISTS_GRAPH_3HOVER, 1);
        at.y += l / 2;
        plot_at(at, "###aggrpts", d->buff_series.coverage, d->buff_series.bins,
                fmaxf(d->buff_series.coverage_maximum, 1), ImVec2(w, l / 2), 0, !on_top);
        ImGui::PopStyleColor(4);
        last = {at, true};
    }
    if (skill) {
        const SkillSeries& s = d->skill_series;
        // With damage on top none of the chosen layers reacts. Otherwise the buff comes first,
        // then the skill, then the target.
        int active = !on_top && !buff;
        graph_colours(CCOL_LISTS_GRAPH_0, CCOL_LISTS_GRAPH_0HOVER, 1);
        plot_at(origin, "###skillpts", s.value, s.bins, s.value_maximum, ImVec2(w, k), 1, active);
        ImGui::PopStyleColor(4);
        graph_colours(CCOL_LISTS_GRAPH_1, CCOL_LISTS_GRAPH_1HOVER, 1);
        // Counts are scaled to eleven times their maximum, so the tallest bar takes one eleventh
        // of the height and stays at the foot of the skill's values.
        plot_at(origin, "###skillptsalt", s.quiet, s.bins, 11 * s.count_maximum, ImVec2(w, k), 1, active);
        ImGui::PopStyleColor(4);
        graph_colours(CCOL_LISTS_GRAPH_2, CCOL_LISTS_GRAPH_2HOVER, 1);
        plot_at(origin, "###skillptsact", s.active, s.bins, 11 * s.count_maximum, ImVec2(w, k), 1, active);
        ImGui::PopStyleColor(4);
        last = {origin, true};
    }
    if (target) {
        // The target bars fade when damage or a buff is to stay readable over them.
        f32 divisor = on_top || buff ? 2.5f : 1.0f;
        graph_colours(CCOL_LISTS_GRAPH_4, CCOL_LISTS_GRAPH_4HOVER, divisor);
        plot_at(origin, "###targetpts", d->target_series.damage, d->target_series.bins, d->target_series.maximum,
                ImVec2(w, k), 1, !on_top && !buff && !skill);
        ImGui::PopStyleColor(4);
        last = {origin, true};
    }
    bool other = buff || skill || target;
    // Damage is drawn when nothing else is chosen or when it is to be on top; over another layer
    // it is half transparent.
    if (d->damage.all && (!other || on_top)) {
        f32 f = other ? 0.5f : 1.0f;
        ImVec4 c = colour_of(COLOURS_PROFESSION_BAR, profession);
        ImVec4 hover = lists_colour(CCOL_LISTS_GRAPH_0HOVER);
        ImGui::PushStyleColor(ImGuiCol_PlotLinesHovered, hover);
        // The part dealt to the target goes below the total and uses the same maximum, so the two
        // heights can be compared.
        if (!d->hide_target && d->damage.target) {
            ImGui::PushStyleColor(ImGuiCol_PlotLines, ImVec4(c.x, c.y, c.z, 0.475f * f));
            plot_at(origin, "###aggrpts", d->damage.target, d->damage.bins, d->damage.maximum, ImVec2(w, k), 0, 0);
            ImGui::PopStyleColor();
        }
        ImGui::PushStyleColor(ImGuiCol_PlotLines, ImVec4(c.x, c.y, c.z, f));
        plot_at(origin, "###aggrpts", d->damage.all, d->damage.bins, d->damage.maximum, ImVec2(w, k), 0, !other);
        // Takes back the line colour and the hover colour pushed before the target curve.
        ImGui::PopStyleColor(2);
        last = {origin, true};
    }
    if (!last.drawn) {
        static const f32 zeros[4] = {};
        plot_at(origin, "###nopts", zeros, 4, 1, ImVec2(w, k), 0, 1);
    }
    ImGui::PopStyleColor();
    // The last plot decides hovering over the whole area.
    ImGui::SetCursorScreenPos(origin);
    // ImGui does not accept a button of size zero, so each side is at least 1. The button spans
    // the whole graph, and the range selection after it tests this item.
    ImGui::InvisibleButton("###timeline", ImVec2(w > 1 ? w : 1, k > 1 ? k : 1));
    detail_timeline_select(d, origin.x, w);
    if (buff)
        buff_labels(d, origin, w, k);
    // Drawn after the plots so that the numbers are not covered.
    axis_labels(origin, k, a);
}

// --- buttons -------------------------------------------------------------------------------

struct ModeButton {
    u32 text, tooltip;
    // sets_direction tells what a click changes: 0 the mode and buffs, 1 incoming, 2 friendly. The
    // fields that belong to the other kinds are left at 0 and not read.
    u8 mode, buffs, sets_direction, incoming, friendly;
};

static bool button_active(const DetailData* d, const ModeButton& b)
{
    switch (b.sets_direction) {
    case 1: return d->incoming == b.incoming;
    case 2: return d->friendly == b.friendly;
    // Skills and buffs share one mode and differ in the buffs flag, so that flag is compared for
    // this mode alone.
    default: return d->mode == b.mode && (b.mode != DETAIL_MODE_SKILLS || d->buffs == b.buffs);
    }
}

static void button_click(DetailData* d, const ModeButton& b)
{
    if (b.sets_direction == 1)
        d->incoming = b.incoming;
    else if (b.sets_direction == 2)
        d->friendly = b.friendly;
    else {
        // A change of mode picks among data that is already there, so it returns before the
        // refresh that a change of direction asks for.
        d->mode = b.mode;
        d->buffs = b.buffs;
        return;
    }
    combat_state_get()->refresh_request = 1;
}

static void title_buttons(DetailData* d)
{
    static const ModeButton buttons[] = {
        {1028, 678, DETAIL_MODE_SKILLS, 0, 0, 0, 0},  {1029, 689, DETAIL_MODE_SKILLS, 1, 0, 0, 0},
        {1162, 1161, DETAIL_MODE_DISTRIBUTION, 0, 0, 0, 0}, {1030, 679, DETAIL_MODE_TARGETS, 0, 0, 0, 0},
        {1031, 680, DETAIL_MODE_LOG, 0, 0, 0, 0},     {1019, 904, 0, 0, 1, 0, 0},
        {1018, 670, 0, 0, 1, 1, 0},                   {1032, 953, 0, 0, 2, 0, 0},
        {676, 954, 0, 0, 2, 0, 1},
    };
    const ImGuiStyle& style = ImGui::GetStyle();
    f32 h = ImGui::GetTextLineHeight();
    ImVec2 content = ImGui::GetCursorPos();
    f32 avail = ImGui::GetContentRegionAvail().x;
    ImVec2 saved = content;
    // The width is known once the buttons have been laid out. The first draw places them at the
    // top of the content and measures them; later draws move them up into the title bar, right
    // aligned. The title bar lies outside the content's clip rectangle, hence the wide one.
    if (d->button_width > 0) {
        ImGui::PushClipRect(ImVec2(0, 0), ImVec2(20000, 20000), false);
        ImGui::SetCursorPos(ImVec2(content.x + avail - d->button_width,
                                   content.y - (h + style.FramePadding.y + style.WindowPadding.y)));
    }
    ImVec4 button = style.Colors[ImGuiCol_Button];
    button.w *= 0.5f;
    ImGui::PushStyleColor(ImGuiCol_Button, button);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ceilf(h * 0.3f), 0));
    f32 first = ImGui::GetCursorPosX();
    u32 group = 0;
    for (u32 i = 0; i < sizeof buttons / sizeof buttons[0]; i++) {
        const ModeButton& b = buttons[i];
        if (i > 0) {
            u32 g = b.sets_direction;
            // Buttons of one kind keep the normal spacing, which -1 asks for; a change of kind
            // adds a gap of three frame paddings.
            ImGui::SameLine(0, g != group ? 3 * style.FramePadding.x + style.ItemSpacing.x : -1);
            group = g;
        }
        ImGui::PushStyleColor(ImGuiCol_Text, colour_of(COLOURS_CORE, button_active(d, b) ? CCOL_WHITE : CCOL_LGREY));
        char label[64];
        // The index after "###" gives each button an id that does not depend on its text.
        snprintf(label, sizeof label, "%s###dbtn%u", string_table_text(b.text), i);
        if (ImGui::Button(label))
            button_click(d, b);
        ImGui::PopStyleColor();
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("%s", string_table_text(b.tooltip));
    }
    ImGui::SameLine(0, 0);
    // An empty strip two text heights wide counts towards the measured width, which keeps the last
    // button clear of the title bar's right end.
    ImGui::Dummy(ImVec2(ceilf(h * 2), 1));
    f32 end = ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x;
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    if (d->button_width > 0)
        ImGui::PopClipRect();
    // Used by the next draw, so a change in the texts moves the buttons one frame later.
    d->button_width = end - first;
    // Puts the cursor back where the content starts, as if no buttons had been drawn.
    ImGui::SetCursorPos(saved);
}

// --- menu ----------------------------------------------------------------------------------

static void checkbox_u8(u32 text_id, u8* value, u32 inverted, u32 refresh)
{
    // For an inverted setting the box says the opposite of the byte: a stored 0 shows as checked.
    // The byte changes after a click alone, and refresh asks for new statistics in that case.
    bool on = inverted ? !*value : *value != 0;
    if (ImGui::Checkbox(string_table_text(text_id), &on)) {
        *value = (u8)(inverted ? !on : on);
        if (refresh)
            combat_state_get()->refresh_request = 1;
    }
}

// Each list keeps its own filter text, so switching the mode does not lose what was typed. The
// distribution has no filter and gives null, which the menu shows as a disabled box.
static char* mode_filter(DetailData* d)
{
    switch (d->mode) {
    case DETAIL_MODE_TARGETS: return d->target_filter;
    case DETAIL_MODE_LOG: return d->log_filter;
    case DETAIL_MODE_DISTRIBUTION: return nullptr;
    default: return d->skill_filter;
    }
}

static void events_menu(DetailData* d)
{
    if (!ImGui::BeginMenu(string_table_text(426)))
        return;
    // The show flags are used directly and the hide flags inverted, so that a checked box means
    // "listed" for each kind of event.
    struct { const char* text; u8* value; u32 inverted; } kinds[] = {
        {"activation", &d->show_activation, 0},      {"buffremove", &d->show_buff_remove, 0},
        {"buffapply", &d->show_buff_apply, 0},       {"buffdamage", &d->hide_buff_damage, 1},
        {"strikedamage", &d->hide_strike_damage, 1}, {"defiancedamage", &d->hide_defiance_damage, 1},
        {"crowdcontrol", &d->hide_crowd_control, 1}, {"minion", &d->hide_minion, 1},
        {"detailed", &d->detailed, 0},
    };
    for (const auto& k : kinds) {
        bool on = k.inverted ? !*k.value : *k.value != 0;
        if (ImGui::Checkbox(k.text, &on))
            *k.value = (u8)(k.inverted ? !on : on);
    }
    ImGui::SetNextItemWidth(font_scaled(3));
    // Edits the stored number directly; detail_collect_event_lines deals with 0, negative and too
    // large values.
    ImGui::InputInt(string_table_text(674), &d->log_lines, 0, 0);
    ImGui::EndMenu();
}

static void detail_context_menu(PanelRecord* panel, DetailData* d)
{
    // Pushed before the popup is opened, so both ways out have to pop it, and the normal one does
    // so after EndPopup.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    if (!ImGui::BeginPopupContextWindow("###pconf", ImGuiPopupFlags_MouseButtonRight)) {
        ImGui::PopStyleVar();
        return;
    }
    f32 h = ImGui::GetTextLineHeight();
    menu_heading(string_table_text(696));
    f32 wide = ceilf(h * 0.8f), narrow = ceilf(h * 0.2f);
    ImGui::Indent(wide);
    // The history offered matches the range in use: the squad's fights or those of this agent.
    // Both pickers work on the same slot.
    if (d->range_selector) {
        if (ImGui::BeginMenu(string_table_text(1164))) {
            draw_squad_history_picker(&d->history_slot);
            ImGui::EndMenu();
        }
    } else if (ImGui::BeginMenu(string_table_text(736))) {
        draw_agent_history_picker(d->agent, &d->history_slot);
        ImGui::EndMenu();
    }
    ImGui::Unindent(wide);
    ImGui::Indent(narrow);
    bool selector = d->range_selector != 0;
    if (ImGui::Checkbox(string_table_text(1157), &selector)) {
        d->range_selector = selector;
        combat_state_get()->refresh_request = 1;
    }
    checkbox_u8(880, &d->damage_graph_not_on_top, 1, 0);
    checkbox_u8(960, &d->hide_target, 1, 0);
    checkbox_u8(958, &d->show_hidden_buffs, 0, 0);
    ImGui::SetNextItemWidth(ceilf(h * 5));
    char* filter = mode_filter(d);
    if (filter) {
        // The size has to equal the one allocate_texts gives the filter buffers, or typing could
        // run past their end.
        ImGui::InputText(string_table_text(1034), filter, DETAIL_LINE_BYTES);
    } else {
        char empty[2] = "";
        ImGui::BeginDisabled(true);
        ImGui::InputText(string_table_text(1034), empty, sizeof empty);
        ImGui::EndDisabled();
    }
    ImGui::Unindent(narrow);
    ImGui::Indent(wide);
    window_exclude_section(panel, d->exclude_flags, string_table_text(1181));
    if (d->mode == DETAIL_MODE_LOG)
        events_menu(d);
    ImGui::Unindent(wide);
    ImGui::PushStyleColor(ImGuiCol_Text, colour_of(COLOURS_CORE, CCOL_MGREY));
    // Slots count from 0 and are shown from 1.
    ImGui::Text("%u", d->list_slot + 1);
    ImGui::PopStyleColor();
    ImGui::EndPopup();
    ImGui::PopStyleVar();
}

// --- window --------------------------------------------------------------------------------

static void allocate_texts(DetailData* d)
{
    // A buffer is allocated when it is missing, so repeated draws cost nothing and a failed
    // allocation is tried again on the next one. detail_window_draw stops if one of the four is
    // still missing.
    if (!d->event_lines)
        d->event_lines = (char*)heap_alloc((u64)DETAIL_EVENT_LINES * DETAIL_LINE_BYTES);
    char** filters[] = {&d->skill_filter, &d->target_filter, &d->log_filter};
    for (char** f : filters)
        if (!*f)
            *f = (char*)heap_alloc(DETAIL_LINE_BYTES);
}

// The link has to hold in both directions: the window names an agent and that agent names this
// window. An agent that has moved to another window, or the empty placeholder agent, counts as
// unbound.
static bool still_bound(PanelRecord* panel, const DetailData* d)
{
    return d->agent && d->agent->details_window == panel && d->agent != combat_state_get()->none_agent;
}

static void time_suffix(DetailData* d, const StatsView& view, char* out, u32 size)
{
    char a[64], b[64];
    // Range times are shown relative to the first event; the view's start stands in when there is
    // no event.
    u64 t0 = view.start;
    BlockPool* pool = d->range_selector && view.squad_events ? view.squad_events : view.events;
    if (pool) {
        BlockPoolWalk walk;
        if (auto* first = (const QueuedEvent*)block_pool_first(pool, &walk))
            t0 = first->ev.time;
    }
    AgentFightData* f = agent_fight(d->agent);
    CombatState* cs = combat_state_get();
    u64 start = 0, end = 0;
    if (!d->range_selector && (f->override_start || f->override_end)) {
        start = f->override_start;
        end = f->override_end;
    } else if (d->range_selector && cs->range_override_end) {
        start = view.squad_start;
        end = view.squad_end;
    }
    // An end of 0 means that no range is complete. While the mouse is still held during a drag
    // only the start is set, so the title goes on showing the full duration.
    if (end) {
        // With a first event at 5000, a range from 65000 to 95000 is formatted as 60 and 90
        // seconds. A time before the first event gives 0 rather than an unsigned wrap.
        text_format_duration((f32)((f64)(start > t0 ? start - t0 : 0) / 1000.0), a, sizeof a, 0, 0, 1);
        text_format_duration((f32)((f64)(end > t0 ? end - t0 : 0) / 1000.0), b, sizeof b, 0, 0, 1);
        snprintf(out, size, "(%s: %s - %s)", string_table_text(955), a, b);
        return;
    }
    u64 s0 = d->range_selector ? view.squad_start : view.start, s1 = d->range_selector ? view.squad_end : view.end;
    text_format_duration((f32)((f64)(s1 > s0 ? s1 - s0 : 0) / 1000.0), a, sizeof a, 0, 0, 1);
    snprintf(out, size, "(%s: %s)", string_table_text(613), a);
}

// The title's name part and suffix; the view it was made from.
static void detail_title(PanelRecord* panel, DetailData* d, StatsView* view, char* name, u32 name_size, char* suffix,
                         u32 suffix_size)
{
    name[0] = 0;
    suffix[0] = 0;
    // Cleared first because an unbound window returns without filling the view.
    memset(view, 0, sizeof *view);
    if (!still_bound(panel, d)) {
        snprintf(name, name_size, "0");
        return;
    }
    AgentRecord* a = d->agent;
    // The account name needs the option and a text that is not empty; otherwise the character name
    // is used.
    const char* shown = d->account_names && a->account && a->account[0] ? a->account : a->name;
    if (a->kind == AGENT_KIND_PLAYER)
        snprintf(name, name_size, "%s", shown ? shown : "");
    else
        snprintf(name, name_size, "%s (%lu%s)", shown ? shown : "", (unsigned long)a->species,
                 a->kind == AGENT_KIND_GADGET ? " gadget" : "");
    agent_stats_view(a, view, d->range_selector ? 1 : 0);
    // An agent outside the squad gets no suffix; detail_window_draw shows a message instead of the
    // body for it.
    if (!a->squad_member)
        return;
    u32 n = 0;
    if (d->range_selector)
        n = (u32)snprintf(suffix, suffix_size, " (%s%s) ", string_table_text(1160), d->exclude_mask ? " excl" : "");
    else if (d->exclude_mask)
        n = (u32)snprintf(suffix, suffix_size, " (%s) ", string_table_text(751));
    else
        n = (u32)snprintf(suffix, suffix_size, " ");
    // snprintf returns the length it wanted to write. Were that beyond the buffer, the subtraction
    // would wrap and the write would start outside it.
    if (n < suffix_size)
        time_suffix(d, *view, suffix + n, suffix_size - n);
}

static void draw_list(DetailData* d, u32 index_numbers)
{
    u32 flags = index_numbers ? LIST_INDEX : 0;
    switch (d->mode) {
    case DETAIL_MODE_TARGETS: {
        flags |= (d->buffs ? LIST_BUFFS : 0) | (d->friendly ? LIST_FRIENDLY : 0);
        // The picked rows may be null, as in the other list modes; the list is then left empty.
        TargetEntry** rows = detail_pick_target_rows(d->incoming, d->friendly, &d->targets);
        if (rows)
            draw_target_list(rows, d->targets.rows, &d->tallies, d->agent, &d->hovered_target_row, d->target_filter,
                             0, flags);
        break;
    }
    case DETAIL_MODE_LOG: detail_event_list(d, d->log_filter); break;
    case DETAIL_MODE_DISTRIBUTION: {
        SubgroupEntry** rows = detail_pick_subgroup_rows(0, d->friendly, &d->subgroups);
        if (rows)
            draw_subgroup_list(rows, d->subgroups.rows, d->agent, &d->hovered_subgroup_row, 0, flags,
                               d->range_selector);
        break;
    }
    default: {
        // Buff rows make no difference between friendly and hostile, so the flag is dropped before
        // it reaches either the row choice or the list flags.
        u32 friendly = d->buffs ? 0 : d->friendly;
        flags |= (d->buffs ? LIST_BUFFS : 0) | (friendly ? LIST_FRIENDLY : 0) |
                 (d->show_hidden_buffs ? LIST_HIDDEN_BUFFS : 0) | (d->incoming ? LIST_PERCENT_ONLY : 0);
        SkillEntry** rows = detail_pick_skill_rows(d->incoming, d->buffs, friendly, &d->skills);
        if (rows)
            draw_skill_list(rows, d->skills.rows, &d->tallies, d->agent, &d->hovered_skill_row, d->skill_filter, 0,
                            flags, d->range_selector);
        break;
    }
    }
}

static void detail_body(PanelRecord* panel, DetailData* d, const StatsView& view)
{
    const ImGuiStyle& style = ImGui::GetStyle();
    f32 h = ImGui::GetTextLineHeight();
    title_buttons(d);
    AgentRecord* a = d->agent;
    // Held while the summary, the graph and the list are drawn, so their data does not change
    // halfway through. A return added between here and agent_unlock would leave the agent locked.
    agent_lock(a);
    ImVec2 top = ImGui::GetCursorScreenPos();
    f32 full = ImGui::GetContentRegionAvail().y;
    ImGui::BeginChild("###summary", ImVec2(ceilf(h * 13.5f), full), false, ImGuiWindowFlags_AlwaysVerticalScrollbar);
    // The popup belongs to the window it is opened from, so the menu is called again in each
    // child; otherwise a right click there would not open it.
    detail_context_menu(panel, d);
    detail_summary_panel(d);
    ImGui::EndChild();
    ImGui::SameLine();
    ImVec2 origin = ImGui::GetCursorScreenPos();
    origin.y = top.y;
    f32 w = ImGui::GetContentRegionAvail().x;
    // The graph takes the height that is left after 12.8 text lines are set aside for the list and
    // its spacing. In a low window the result could be negative, so it is held to at least 1.
    f32 k = ImGui::GetContentRegionAvail().y - ceilf(h * 12.8f);
    if (k < 1)
        k = 1;
    detail_graph_area(d, view.profession, origin, w, k);
    // The graph code leaves the cursor at its last label, so the place of the list is worked out
    // from the graph's origin.
    ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y + k + 2 * style.ItemSpacing.y));
    ImGuiWindowFlags list_flags = d->hide_scroll_bar ? ImGuiWindowFlags_NoScrollbar : 0;
    ImGui::BeginChild("###list", ImVec2(0, ceilf(ImGui::GetTextLineHeightWithSpacing() * 10)), false, list_flags);
    draw_list(d, !d->hide_index_numbers);
    detail_context_menu(panel, d);
    ImGui::EndChild();
    agent_unlock(a);
}

void detail_window_draw(PanelRecord* panel, u32, u32)
{
    DetailData* d = detail_of(panel);
    if (!d || !panel->visible)
        return;
    allocate_texts(d);
    if (!d->event_lines || !d->skill_filter || !d->target_filter || !d->log_filter)
        return;
    char name[160], suffix[200];
    StatsView view;
    detail_title(panel, d, &view, name, sizeof name, suffix, sizeof suffix);
    // The visible title changes with the agent and the time. The part after "###" stays the same,
    // so ImGui treats it as one window and keeps its place and size; the slot number separates
    // several details windows.
    snprintf(panel->title, PANEL_TEXT_BYTES, "%s%s###%s%u", name, suffix, panel->name, d->list_slot);
    f32 h = ImGui::GetTextLineHeight();
    ImGui::SetNextWindowSizeConstraints(ImVec2(ceilf(h * 50.8f), h + ceilf(ImGui::GetTextLineHeightWithSpacing() * 22)),
                                        ImVec2(6000, 4000));
    bool open = true;
    // The window itself does not scroll; the summary and the list are children that do so on their
    // own.
    int flags = window_begin_flags(panel) | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
    if (ImGui::Begin(panel->title, &open, flags)) {
        // Inside the branch, so a collapsed window leaves the stored rectangle alone.
        window_store_rect(panel);
        detail_context_menu(panel, d);
        // The checks go from unbound to outside the squad to the body, so detail_body can rely on
        // a bound agent.
        if (!still_bound(panel, d)) {
            ImGui::PushStyleColor(ImGuiCol_Text, colour_of(COLOURS_CORE, CCOL_LGREY));
            ImGui::TextUnformatted(string_table_text(614));
            ImGui::PopStyleColor();
        } else if (!d->agent->squad_member) {
            ImGui::PushStyleColor(ImGuiCol_Text, colour_of(COLOURS_CORE, CCOL_LRED));
            ImGui::TextUnformatted(string_table_text(313));
            ImGui::PopStyleColor();
        } else {
            detail_body(panel, d, view);
        }
    }
    ImGui::End();
    if (!open)
        panel->visible = 0;
}

void detail_close_callback(PanelRecord* panel)
{
    DetailData* d = detail_of(panel);
    if (!d)
        return;
    PanelRegistry* registry = panel_registry_get();
    // The details-list lock comes before the agent's own lock, as in the
    // statistics pass; the entry goes once the agent is let go.
    block_pool_lock(registry->details_list);
    AgentRecord* a = d->agent;
    // The placeholder agent stands for "none" and is shared, so it is neither locked nor changed.
    if (a && a != combat_state_get()->none_agent) {
        agent_lock(a);
        // The agent may already belong to another details window, and then its link and range have
        // to stay. The range cleared here is the agent's own; the squad's range is kept.
        if (a->details_window == panel) {
            a->details_window = nullptr;
            a->details_opener = nullptr;
            AgentFightData* f = agent_fight(a);
            f->override_start = 0;
            f->override_end = 0;
        }
        agent_unlock(a);
    }
    // The node is set to null after its removal, so a second close finds nothing to remove.
    if (d->list_node) {
        *(u32*)d->list_node = d->list_slot;
        block_pool_remove(registry->details_list, d->list_node);
        d->list_node = nullptr;
    }
    block_pool_unlock(registry->details_list);
}

void detail_destroy_callback(PanelRecord* copy)
{
    DetailData* d = detail_of(copy);
    if (!d)
        return;
    heap_free(d->event_lines);
    heap_free(d->skill_filter);
    heap_free(d->target_filter);
    heap_free(d->log_filter);
    // Cleared so that no later use of the block reaches the freed texts and allocate_texts would
    // allocate them again.
    d->event_lines = d->skill_filter = d->target_filter = d->log_filter = nullptr;
    detail_data_free(d);
}

void details_windows_connect()
{
    panel_set_callbacks(panel_registry_get(), PANEL_DETAIL, detail_window_draw, detail_close_callback,
                        detail_destroy_callback);
    // The opening code reaches detail_fill through this pointer, so this function has to run
    // before a details window is filled.
    panel_detail_fill = detail_fill;
}
