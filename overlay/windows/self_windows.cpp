// The Self Stats and Self Skills windows.
//
// Sections:
//   data        the shared data of "dps" and its refresh
//   self stats  the value columns, the menu and the window
//   self skills the list, the menu and the window
#include "overlay/windows/self_windows.h"
#include <cmath>
#include <cstdio>
#include <cstring>
#include "combat/agent.h"
#include "combat/combat_state.h"
#include "combat/fight_history.h"
#include "foundation/appearance.h"
#include "foundation/clock.h"
#include "foundation/text_format.h"
#include "imgui.h"
#include "overlay/draw_helpers.h"
#include "overlay/draw_lists.h"
#include "overlay/panel_registry.h"
#include "overlay/string_table.h"
#include "overlay/window_placement.h"
#include "stats/area_stats.h"
#include "stats/details_tables.h"

static ImVec4 core_colour(u32 entry)
{
    return overlay_core_colour(entry);
}

// --- data ----------------------------------------------------------------------------------

static AgentRecord* live_self()
{
    CombatState* cs = combat_state_get();
    AgentRecord* self = combat_self_agent(cs);
    // Having no player yet, the placeholder agent and an agent that is no longer live all become
    // null here. Both draw functions then skip the frame, and the history menu leaves out its
    // picker.
    return self && self != cs->none_agent && agent_is_live(cs, self) ? self : nullptr;
}

void selfstats_refresh(PanelRecord* dps)
{
    if (!dps)
        return;
    auto* d = (SelfStatsData*)panel_data(dps, SELFSTATS_DATA_BYTES);
    AgentRecord* self = live_self();
    if (!d || !self)
        return;
    // A zero stamp means never computed, so the first call always goes through. When both windows
    // are drawn in one frame, the second call finds the fresh stamp and keeps the same counters,
    // which keeps the two windows in step.
    if (d->last_refresh && !deadline_passed(d->last_refresh, SELF_REFRESH_MS))
        return;
    // The details-list lock before the player's own, as the statistics pass
    // takes them: the skill counting shares the pass's tables and stamps.
    BlockPool* list = panel_registry_get()->details_list;
    block_pool_lock(list);
    agent_lock(self);
    // Both sets restart from zero on every refresh, so nothing of the previous pass is left in
    // them when the events are counted below.
    memset(&d->counters, 0, sizeof d->counters);
    memset(&d->counters_vs_target, 0, sizeof d->counters_vs_target);
    areastats_player_tallies(self, 0, 0, 0, &agent_fight(self)->damage);
    // Counted over the view the rows are built from, so that no row of the
    // build lacks its place.
    detail_count_skills(&d->skills, self, 0);
    detail_build_skill_tables(&d->skills, self, 0, 0);
    selfstats_count_events(&d->counters, &d->counters_vs_target, self);
    // Stamped once the work is done, so the interval runs from the end of one refresh to the next.
    // The early returns above leave the old stamp and the old data as they were.
    d->last_refresh = tick_now();
    agent_unlock(self);
    block_pool_unlock(list);
}

i32 selfstats_value(const SelfStatsCounters* c, u32 incoming, u32 row, f32 divisor)
{
    // The direction is picked once and the row after it: 0 damage, 1 healing, anything else
    // barrier. Callers pass the index of the row in their own table, so the two orders must agree.
    const SelfDirectionCounters& d = c->direction[incoming ? SELF_IN : SELF_OUT];
    i32 total = row == 0 ? d.total_damage : row == 1 ? d.healing : d.barrier;
    // A divisor of zero or less counts as 1, so there is never a division by zero. The cast cuts
    // toward zero: a total of 12345 over 10 seconds gives 1234, not 1235.
    return (i32)((f32)total / (divisor > 0 ? divisor : 1));
}

// Rounds in place, and the pointer leads into the panel's option bytes, so the rounded value is
// what stays there: a typed 2.4 becomes 2 at the next draw.
static void round_padding(f32* padding)
{
    padding[0] = roundf(padding[0]);
    padding[1] = roundf(padding[1]);
}

// What a window pushes for itself: its padding and a see-through background.
struct SelfStyle {
    // How many of each were pushed, so that the pops match exactly. self_window_begin zeroes vars
    // after popping them early.
    int vars, colours;
};

static SelfStyle push_style(f32* padding, u8 no_background)
{
    SelfStyle s = {0, 0};
    round_padding(padding);
    // Padding of 0, 0 pushes nothing and leaves the style's own window padding in force. One
    // non-zero side is enough to push both, so 4, 0 really gives no vertical padding.
    if (padding[0] != 0 || padding[1] != 0) {
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(padding[0], padding[1]));
        s.vars = 1;
    }
    if (no_background) {
        ImGui::PushStyleColor(ImGuiCol_WindowBg, core_colour(CCOL_TRANSPARENT));
        s.colours = 1;
    }
    return s;
}

// Inverted is for options stored as a "no" byte under a label that says the opposite: byte 0 shows
// a ticked box, and a click stores 1. With inverted 0 any non-zero byte is ticked. The byte is
// written only on a click, so other values survive being shown.
static void checkbox_byte(u32 text_id, u8* value, u32 inverted)
{
    bool on = inverted ? !*value : *value != 0;
    if (ImGui::Checkbox(string_table_text(text_id), &on))
        *value = (u8)(inverted ? !on : on);
}

static void history_menu(AgentRecord* self, void** hovered)
{
    menu_heading(string_table_text(696));
    f32 h = ImGui::GetTextLineHeight();
    ImGui::Indent(h * 0.8f);
    if (ImGui::BeginMenu(string_table_text(736))) {
        // Without a live player the submenu still opens, only empty; EndMenu is owed either way
        // once BeginMenu returned true.
        if (self)
            draw_agent_history_picker(self, hovered);
        ImGui::EndMenu();
    }
    ImGui::Unindent(h * 0.8f);
}

// The menu "###pconf" with its frame padding and history part pushed;
// false while it is closed.
static bool self_menu_begin(void** hovered)
{
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    if (!ImGui::BeginPopupContextWindow("###pconf", ImGuiPopupFlags_MouseButtonRight)) {
        // The callers return at once on false and never reach self_menu_end, so the push has to be
        // undone here. After true, self_menu_end must follow, as it closes the popup and pops the
        // padding.
        ImGui::PopStyleVar();
        return false;
    }
    history_menu(live_self(), hovered);
    return true;
}

static void self_menu_end(PanelRecord* panel)
{
    // The position section is drawn before the popup ends, so it closes the menu's contents and
    // still has the zero frame padding.
    window_position_section(panel);
    ImGui::EndPopup();
    ImGui::PopStyleVar();
}

// Only the part after ### makes the widget's id, so the visible text may change with the language
// without the field losing its state. The numbers go straight into the options; push_style rounds
// them at the next draw.
static void padding_field(const char* id, f32* padding)
{
    char label[96];
    snprintf(label, sizeof label, "%s x###%s", string_table_text(662), id);
    ImGui::SetNextItemWidth(font_scaled(5));
    ImGui::InputFloat2(label, padding, "%.0f");
}

// The window's Begin; the window took its padding there, so it is popped
// at once and the menu has the default one.
static bool self_window_begin(PanelRecord* panel, u32 title, int flags, u8 no_title_bar, SelfStyle* style, bool* open)
{
    window_build_title(panel, string_table_text(title));
    flags |= window_begin_flags(panel);
    if (no_title_bar)
        flags |= ImGuiWindowFlags_NoTitleBar;
    bool shown = ImGui::Begin(panel->title, open, flags);
    // Popped whether or not Begin returned true, since the push happened either way. The count is
    // then zeroed, so that the second pop in self_window_end removes nothing.
    ImGui::PopStyleVar(style->vars);
    style->vars = 0;
    if (shown) {
        window_store_rect(panel);
        window_apply_anchor(panel);
    }
    return shown;
}

// Must run after every self_window_begin, also when that returned false, because ImGui wants an
// End for each Begin. It also releases the agent's lock that the draw function took before opening
// the window.
static void self_window_end(PanelRecord* panel, AgentRecord* self, bool open, SelfStyle style)
{
    ImGui::End();
    agent_unlock(self);
    // The title bar's close button clears open; with visible at 0 the draw function returns at its
    // first test from the next frame on.
    if (!open)
        panel->visible = 0;
    ImGui::PopStyleColor(style.colours);
    ImGui::PopStyleVar(style.vars);
}

// --- self stats ----------------------------------------------------------------------------

static void selfstats_context_menu(PanelRecord* panel)
{
    u8* p = panel_params(panel, SELFSTATS_PARAMS_BYTES);
    auto* d = (SelfStatsData*)panel_data(panel, SELFSTATS_DATA_BYTES);
    if (!self_menu_begin(&d->history_hovered))
        return;
    f32 h = ImGui::GetTextLineHeight();
    ImGui::Indent(h * 0.2f);
    // Options of zero thus mean damage and healing shown, barrier hidden, both the target and the
    // cleave column, outgoing values and per-second figures.
    checkbox_byte(205, &p[SELFSTATS_NO_DAMAGE], 1);
    checkbox_byte(208, &p[SELFSTATS_NO_HEALING], 1);
    checkbox_byte(226, &p[SELFSTATS_BARRIER], 0);
    checkbox_byte(668, &p[SELFSTATS_NO_CLEAVE], 1);
    checkbox_byte(669, &p[SELFSTATS_NO_TARGET], 1);
    checkbox_byte(670, &p[SELFSTATS_INCOMING], 0);
    checkbox_byte(667, &p[SELFSTATS_TOTALS], 0);
    ImGui::Unindent(h * 0.2f);
    ImGui::Spacing();
    ImGui::Spacing();
    if (ImGui::BeginMenu(string_table_text(688))) {
        menu_heading(string_table_text(763));
        ImGui::Spacing();
        checkbox_byte(671, &p[SELFSTATS_NO_TITLE_BAR], 1);
        checkbox_byte(663, &p[SELFSTATS_NO_BACKGROUND], 1);
        checkbox_byte(697, &p[SELFSTATS_NO_LABELS], 1);
        padding_field("dpspad", (f32*)(p + SELFSTATS_PADDING));
        ImGui::EndMenu();
    }
    self_menu_end(panel);
}

// The place in the array is the row number handed to selfstats_value, so a hidden row is skipped
// and never removed, and the order damage, healing, barrier has to stay.
struct SelfRow {
    u32 text;
    u8 shown;
};

static void value_column(const SelfStatsCounters* c, const SelfRow* rows, u32 incoming, f32 divisor, u32 totals,
                         u32 pinned, const char* duration)
{
    for (u32 r = 0; r < 3; r++) {
        if (!rows[r].shown)
            continue;
        char number[64], text[96];
        text_format_number((f32)selfstats_value(c, incoming, r, divisor), number, sizeof number, 0, 1);
        snprintf(text, sizeof text, "%s%s%s", number, totals ? "" : "/s", pinned ? "*" : "");
        ImGui::TextUnformatted(text);
        // Per-second figures show the undivided total on hover by asking for the same row with
        // divisor 1: 90000 damage in 60 seconds is drawn from 1500 and the tooltip says 90000 with
        // the duration. In totals mode there is nothing to add.
        if (!totals && ImGui::IsItemHovered())
            ImGui::SetTooltip("%d, %s", selfstats_value(c, incoming, r, 1), duration);
    }
}

static void column_gap(f32 start, f32 widest, bool more)
{
    if (!more)
        return;
    ImGui::SameLine(start + widest + ImGui::CalcTextSize("WW").x);
}

// Measures the same text that value_column draws, but always with the asterisk, so that the next
// column does not jump when the view becomes pinned. A change to the format there must be made
// here too.
static f32 widest_value(const SelfStatsCounters* c, const SelfRow* rows, u32 incoming, f32 divisor, u32 totals)
{
    f32 w = 0;
    for (u32 r = 0; r < 3; r++) {
        if (!rows[r].shown)
            continue;
        char number[64], text[96];
        text_format_number((f32)selfstats_value(c, incoming, r, divisor), number, sizeof number, 0, 1);
        snprintf(text, sizeof text, "%s%s*", number, totals ? "" : "/s");
        w = fmaxf(w, ImGui::CalcTextSize(text).x);
    }
    return w;
}

static void selfstats_body(const u8* p, const SelfStatsData* d, f32 seconds, const char* duration, u32 pinned)
{
    f32 divisor = p[SELFSTATS_TOTALS] ? 1 : seconds;
    u32 incoming = p[SELFSTATS_INCOMING];
    SelfRow rows[3] = {{205, (u8)!p[SELFSTATS_NO_DAMAGE]}, {208, (u8)!p[SELFSTATS_NO_HEALING]},
                       {226, p[SELFSTATS_BARRIER]}};
    // With every row switched off, a placeholder keeps the auto-sized window from shrinking to
    // nothing, so there is still something to right-click for the menu.
    if (!rows[0].shown && !rows[1].shown && !rows[2].shown) {
        ImGui::TextUnformatted("???");
        return;
    }
    bool target = !p[SELFSTATS_NO_TARGET], cleave = !p[SELFSTATS_NO_CLEAVE];
    ImGui::BeginGroup();
    f32 start = ImGui::GetCursorPosX();
    if (!p[SELFSTATS_NO_LABELS]) {
        f32 w = fmaxf(ImGui::CalcTextSize(string_table_text(205)).x, ImGui::CalcTextSize(string_table_text(208)).x) +
                ImGui::CalcTextSize("WW").x;
        if (incoming)
            w += ImGui::CalcTextSize(string_table_text(704)).x + ImGui::CalcTextSize("W").x;
        ImGui::BeginGroup();
        ImGui::PushStyleColor(ImGuiCol_Text, core_colour(CCOL_LGREY));
        for (const SelfRow& r : rows)
            if (r.shown) {
                if (incoming)
                    ImGui::Text("%s %s", string_table_text(r.text), string_table_text(704));
                else
                    ImGui::TextUnformatted(string_table_text(r.text));
            }
        ImGui::PopStyleColor();
        ImGui::EndGroup();
        // Stays on the line only when a value column follows the labels.
        if (target || cleave)
            ImGui::SameLine(start + w);
    }
    u32 totals = p[SELFSTATS_TOTALS];
    if (target) {
        f32 x = ImGui::GetCursorPosX();
        ImGui::BeginGroup();
        value_column(&d->counters_vs_target, rows, incoming, divisor, totals, pinned, duration);
        ImGui::EndGroup();
        column_gap(x, widest_value(&d->counters_vs_target, rows, incoming, divisor, totals), cleave);
    }
    if (cleave) {
        ImGui::BeginGroup();
        value_column(&d->counters, rows, incoming, divisor, totals, pinned, duration);
        ImGui::EndGroup();
    }
    ImGui::EndGroup();
}

void selfstats_window_draw(PanelRecord* panel, u32, u32)
{
    if (!panel->visible)
        return;
    u8* p = panel_params(panel, SELFSTATS_PARAMS_BYTES);
    auto* d = (SelfStatsData*)panel_data(panel, SELFSTATS_DATA_BYTES);
    AgentRecord* self = live_self();
    if (!p || !d || !self)
        return;
    // Has to come before agent_lock below: the refresh takes the details-list lock first and the
    // player's second, and calling it with the player's lock held would turn that order round.
    selfstats_refresh(panel);
    SelfStyle style = push_style((f32*)(p + SELFSTATS_PADDING), p[SELFSTATS_NO_BACKGROUND]);
    agent_lock(self);
    // At least one second, so that the start of a fight does not inflate the rates: 300 damage
    // after 0.3 seconds shows as 300 per second, not 1000.
    f32 seconds = fmaxf(agent_fight(self)->damage.seconds, 1.0f);
    char duration[64];
    text_format_duration(seconds, duration, sizeof duration, 0, 0, 1);
    StatsView view;
    agent_stats_view(self, &view, 0);
    bool open = true;
    if (self_window_begin(panel, 200, ImGuiWindowFlags_AlwaysAutoResize, p[SELFSTATS_NO_TITLE_BAR], &style, &open)) {
        selfstats_context_menu(panel);
        selfstats_body(p, d, seconds, duration, view.pinned);
    }
    self_window_end(panel, self, open, style);
}

// --- self skills ---------------------------------------------------------------------------

static i32 param_i32(const u8* p, u32 at)
{
    i32 v;
    // Copied bytewise, so the option may sit at any offset without an aligned read.
    memcpy(&v, p + at, sizeof v);
    return v;
}

static void selfskills_context_menu(PanelRecord* panel)
{
    u8* p = panel_params(panel, SELFSKILLS_PARAMS_BYTES);
    auto* hovered = (void**)panel_data(panel, SELFSKILLS_DATA_BYTES);
    if (!self_menu_begin(hovered))
        return;
    f32 h = ImGui::GetTextLineHeight();
    ImGui::Indent(h * 0.2f);
    checkbox_byte(670, &p[SELFSKILLS_INCOMING], 0);
    checkbox_byte(954, &p[SELFSKILLS_FRIENDLY], 0);
    ImGui::Unindent(h * 0.2f);
    ImGui::Spacing();
    ImGui::Spacing();
    if (ImGui::BeginMenu(string_table_text(691))) {
        menu_heading(string_table_text(762));
        ImGui::SetNextItemWidth(font_scaled(3));
        // Step 0 leaves out the plus and minus buttons. A typed 0 is kept as 0 and read by the
        // draw function as the default of 10 rows; the width below works the same way with 300.
        ImGui::InputInt(string_table_text(674), (int*)(p + SELFSKILLS_ROWS), 0, 0);
        ImGui::EndMenu();
    }
    if (ImGui::BeginMenu(string_table_text(688))) {
        menu_heading(string_table_text(763));
        checkbox_byte(671, &p[SELFSKILLS_NO_TITLE_BAR], 1);
        checkbox_byte(675, &p[SELFSKILLS_NO_SCROLL_BAR], 1);
        checkbox_byte(663, &p[SELFSKILLS_NO_BACKGROUND], 1);
        ImGui::SetNextItemWidth(font_scaled(5));
        ImGui::InputInt(string_table_text(702), (int*)(p + SELFSKILLS_WIDTH), 0, 0);
        padding_field("skpad", (f32*)(p + SELFSKILLS_PADDING));
        ImGui::EndMenu();
    }
    self_menu_end(panel);
}

void selfskills_window_draw(PanelRecord* panel, u32, u32)
{
    if (!panel->visible)
        return;
    u8* p = panel_params(panel, SELFSKILLS_PARAMS_BYTES);
    auto* hovered = (u64*)panel_data(panel, SELFSKILLS_DATA_BYTES);
    // The rows come from the data block of "dps", which must exist but need not be visible, as
    // this window refreshes it itself.
    PanelRecord* dps = panel_find(panel_registry_get(), "dps");
    AgentRecord* self = live_self();
    if (!p || !hovered || !dps || !self)
        return;
    i32 rows_shown = param_i32(p, SELFSKILLS_ROWS);
    i32 width = param_i32(p, SELFSKILLS_WIDTH);
    if (rows_shown == 0)
        rows_shown = SELFSKILLS_DEFAULT_ROWS;
    if (width == 0)
        width = SELFSKILLS_DEFAULT_WIDTH;
    selfstats_refresh(dps);
    auto* d = (SelfStatsData*)panel_data(dps, SELFSTATS_DATA_BYTES);
    SelfStyle style = push_style((f32*)(p + SELFSKILLS_PADDING), p[SELFSKILLS_NO_BACKGROUND]);
    agent_lock(self);
    u32 incoming = p[SELFSKILLS_INCOMING], friendly = p[SELFSKILLS_FRIENDLY];
    SkillEntry** rows = d ? detail_pick_skill_rows(incoming, 0, friendly, &d->skills) : nullptr;
    u32 count = rows ? skill_rows_count(SKILL_KIND_DAMAGE, d->skills.rows, rows, 0) : 0;
    // The smaller of the wanted and the present rows, never below 1: 10 wanted with 4 present
    // gives 4, with 25 present gives 10 and the rest scrolls. The minimum leaves room for the grey
    // line of an empty list and also catches a negative setting.
    i32 lines = rows_shown < (i32)count ? rows_shown : (i32)count;
    if (lines < 1)
        lines = 1;
    const ImGuiStyle& st = ImGui::GetStyle();
    f32 list_height = frame_scaled((f32)lines);
    f32 limit = list_height + 5 * st.FramePadding.y;
    if (!p[SELFSKILLS_NO_TITLE_BAR])
        limit += ImGui::GetTextLineHeightWithSpacing();
    // Equal minimum and maximum pin the width, while the height may follow the content up to the
    // limit. It applies to the next Begin, so it must stay ahead of self_window_begin.
    ImGui::SetNextWindowSizeConstraints(ImVec2((f32)width, 1), ImVec2((f32)width, limit));
    bool open = true;
    int flags = ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoScrollWithMouse;
    if (self_window_begin(panel, 240, flags, p[SELFSKILLS_NO_TITLE_BAR], &style, &open)) {
        selfskills_context_menu(panel);
        ImGuiWindowFlags child = p[SELFSKILLS_NO_SCROLL_BAR] ? ImGuiWindowFlags_NoScrollbar : 0;
        ImGui::BeginChild("###skillslist", ImVec2(0, list_height), false, child);
        u32 list_flags = (friendly ? LIST_FRIENDLY : 0) | LIST_AS_DAMAGE | (incoming ? LIST_PERCENT_ONLY : 0) |
                         (p[SELFSKILLS_NO_INDEX] ? 0 : LIST_INDEX);
        if (rows && count)
            draw_skill_list(rows, d->skills.rows, &agent_fight(self)->damage, self, hovered, "", 0, list_flags, 0);
        else {
            ImGui::PushStyleColor(ImGuiCol_Text, core_colour(CCOL_LGREY));
            ImGui::TextUnformatted(string_table_text(149));
            ImGui::PopStyleColor();
        }
        // The popup opens for the window it is called in, and the list is a child window of its
        // own. Without this second call a right-click on the rows would not bring up the menu.
        selfskills_context_menu(panel);
        ImGui::EndChild();
    }
    self_window_end(panel, self, open, style);
}

void self_windows_connect()
{
    PanelRegistry* registry = panel_registry_get();
    panel_set_callbacks(registry, PANEL_SELFSTATS, selfstats_window_draw, nullptr, nullptr);
    panel_set_callbacks(registry, PANEL_SELFSKILLS, selfskills_window_draw, nullptr, nullptr);
}
