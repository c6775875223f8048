// The metrics window.
//
// Sections:
//   expansion   the format's tokens into tagged lines (no toolkit)
//   values      what a frame shows, read from the game and the threads
//   tooltip     clocks, map values, running totals, memory
//   menu        the right-click menu
//   window      the draw callback
#include "overlay/windows/metrics_window.h"
#include <windows.h>
#include <psapi.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include "combat/agent.h"
#include "combat/combat_state.h"
#include "combat/fight_history.h"
#include "combat/game_clock.h"
#include "foundation/appearance.h"
#include "foundation/clock.h"
#include "foundation/heap.h"
#include "foundation/text_format.h"
#include "host/game_functions.h"
#include "foundation/main_state.h"
#include "imgui.h"
#include "overlay/draw_helpers.h"
#include "overlay/panel_registry.h"
#include "overlay/string_table.h"
#include "overlay/window_placement.h"

// Each frame the draw callback repairs the stored options, reads one set of values from the game
// and the threads, and expands the user's format into tagged lines that a sink callback draws one
// by one. Expansion itself makes no toolkit call. The tooltip reads game, combat and memory state
// directly instead of using that set of values. The right-click menu edits the options block in
// place and runs before the format is expanded, so a changed format shows in the same frame, while
// padding and background are pushed before the window begins and follow a frame later.
const char metrics_default_format[] = "F:@1\\nP:@2\\nR:@3";
static_assert(sizeof(metrics_default_format) <= METRICS_FORMAT_BYTES, "the default fits the field");

// --- expansion ---------------------------------------------------------------------

struct LineBuilder {
    // The size works out as 32 / 2 * 64 + 1 = 1025 bytes: sixteen tokens of up to 63 characters,
    // and the closing zero.
    char text[METRICS_LINE_BYTES];
    u32 length;
};

static void line_append(LineBuilder* line, const char* text)
{
    size_t n = strlen(text);
    // The subtraction cannot wrap, because length never exceeds the buffer size less one. Keep
    // that true wherever length is set.
    if (n > sizeof(line->text) - 1 - line->length)
        n = sizeof(line->text) - 1 - line->length; // never reached: the size covers the longest format
    memcpy(line->text + line->length, text, n);
    line->length += (u32)n;
    line->text[line->length] = 0;
}

// A null colour means plain text. Otherwise the value is wrapped in a tag, so "250" in red becomes
// "<c=#FF6060>250</c>". Values come from 32-byte buffers and the tag adds 15 characters, so the
// token buffer is large enough.
static void append_coloured(LineBuilder* line, const char* colour, const char* value)
{
    char token[METRICS_TOKEN_MAX_BYTES];
    if (colour)
        snprintf(token, sizeof token, "<c=#%s>%s</c>", colour, value);
    else
        snprintf(token, sizeof token, "%s", value);
    line_append(line, token);
}

static const char* ping_colour(const MetricsValues* v, u32 plain)
{
    if (plain || v->ping_reference == 0)
        return nullptr;
    // Only a ping above twice the reference is red: with a reference of 40, 80 stays plain and 81
    // is coloured. The sum is done in 64 bits so that doubling a large reference cannot wrap.
    return (u64)v->ping > 2 * (u64)v->ping_reference ? "FF6060" : nullptr;
}

static const char* rate_colour(const MetricsValues* v, u32 plain)
{
    if (plain || v->tick_rate == 0.0f)
        return nullptr;
    // Age is tested before the thresholds, so a rate from an old sample turns grey instead of
    // looking like a slow map. A sample of exactly 8000 ms still counts as fresh.
    if (v->clock_sample_age_ms > METRICS_STALE_CLOCK_MS)
        return "A0A0A0";
    // The thresholds see the unrounded rate while the text is rounded, so 19.6 prints as "20" and
    // is still red, and 21.8 prints as "22" in yellow.
    if (v->tick_rate < 20.0f)
        return "FF6060";
    if (v->tick_rate < 22.0f)
        return "FFFF60";
    return nullptr;
}

// One "@1" to "@4" token; 0 for any other digit.
static u32 append_token(LineBuilder* line, char digit, const MetricsValues* v, u32 ping_plain, u32 rate_plain)
{
    char value[32];
    switch (digit) {
    case '1':
        snprintf(value, sizeof value, "%u", v->frame_rate);
        append_coloured(line, nullptr, value);
        return 1;
    case '2':
        snprintf(value, sizeof value, "%.0f", (f64)v->ping);
        append_coloured(line, ping_colour(v, ping_plain), value);
        return 1;
    case '3':
        snprintf(value, sizeof value, "%.0f", (f64)v->tick_rate);
        append_coloured(line, rate_colour(v, rate_plain), value);
        return 1;
    case '4':
        snprintf(value, sizeof value, "%u", v->tick_loops);
        // Zero loops are red whatever the two plain switches say, since those cover only ping and
        // tick rate.
        append_coloured(line, v->tick_loops == 0 ? "FF6060" : nullptr, value);
        return 1;
    }
    return 0;
}

// With 60 frames, a ping of 45 and a rate of 25, the default format gives the sink "F:60", "P:45"
// and "R:25", and the result is 4. Any tag characters count towards that length. All lines share
// one static buffer, so the sink must use or copy its text before it returns and must not call
// this function again.
u32 metrics_expand_format(const char* format, const MetricsValues* values, u32 ping_plain, u32 rate_plain,
                          MetricsLineSink sink, void* user)
{
    // A stored block need not hold the format's zero.
    u32 n = (u32)strnlen(format, METRICS_FORMAT_BYTES);
    if (n == 0)
        return 0;
    static LineBuilder line; // render thread only; large for the stack of a frame
    line.length = 0;
    line.text[0] = 0;
    for (u32 i = 0; i < n; i++) {
        char c = format[i];
        // The bounds test comes first, so a closing "@" is never paired with a byte past the
        // format. An unknown pair such as "@9" adds nothing here; its "@" is copied below and the
        // "9" on the next pass.
        if (c == '@' && i + 1 < n && append_token(&line, format[i + 1], values, ping_plain, rate_plain)) {
            i++;
            continue;
        }
        // A line break is the two typed characters, backslash and n. A lone backslash falls
        // through and is copied as text.
        if (c == '\\' && i + 1 < n && format[i + 1] == 'n') {
            sink(line.text, user);
            line.length = 0;
            line.text[0] = 0;
            i++;
            continue;
        }
        char one[2] = {c, 0};
        line_append(&line, one);
    }
    // The last line has no break after it, so it is handed over here. A format that ends in a
    // break therefore gives an empty last line and a result of 0.
    sink(line.text, user);
    return line.length;
}

// --- values ------------------------------------------------------------------------

void metrics_read_values(MetricsValues* out)
{
    MainState* ms = main_state_get();
    memset(out, 0, sizeof *out);
    // The game hands its frame rate back in 32 bits.
    out->frame_rate = (u32)game_get_frame_rate(4, 3);
    game_get_ping(&out->ping, &out->ping_reference);
    out->tick_rate = game_tick_rate();
    u64 sampled = ms->game_clock.sample_receipt[0];
    u64 now = tick_now();
    // A missing sample, or one stamped at or after now, gives age 0. Without the comparison the
    // unsigned subtraction would wrap to a huge age and turn the rate grey.
    out->clock_sample_age_ms = sampled && now > sampled ? now - sampled : 0;
    out->tick_loops = ms->tick_stats_10ms.passes_last_second;
}

// --- tooltip -----------------------------------------------------------------------

void metrics_offset_text(u32 stored_offset, char* out, u32 size)
{
    // The word is read as signed and then widened, so 0xFFFFFFFF gives "-1". In 64 bits even the
    // lowest 32-bit value can be negated, and its text fits the caller's 16 bytes.
    i64 offset = (i64)(i32)stored_offset;
    snprintf(out, size, "%s%lld", offset < 0 ? "-" : "+", (long long)(offset < 0 ? -offset : offset));
}

static void tooltip_clock_lines(MainState* ms)
{
    time_t server = (time_t)game_server_time_now();
    // The text starts empty so that a time gmtime cannot convert prints as nothing.
    char clock[16] = "";
    if (const struct tm* utc = gmtime(&server)) // the runtime's buffer is per thread
        strftime(clock, sizeof clock, "%H:%M:%S", utc);
    char offset[16];
    metrics_offset_text(ms->game_clock.server_offset, offset, sizeof offset);
    ImGui::Text("%s (%ss)", clock, offset);

    u64 base = ms->game_clock.tick_epoch;
    u64 now = tick_now();
    // Milliseconds become seconds, 90500 giving 90.5. An unset epoch, or one not yet passed, shows
    // a duration of zero.
    f32 since = base && now > base ? (f32)(now - base) / 1000.0f : 0.0f;
    char duration[25];
    text_format_duration(since, duration, sizeof duration, 0, 0, 0);
    ImGui::Text("%s", duration);
    ImGui::Text("%ut", game_tick_now());
}

static void tooltip_map_lines(MainState* ms, CombatState* cs)
{
    const GameClockState& c = ms->game_clock;
    ImGui::Text("%s: %u (%u:%xh)", string_table_text(454), (u32)game_map_id(), (u32)c.map_values[0],
                (u32)c.map_values[1]);
    if (cs->message_value_50)
        ImGui::Text("%s: %llu", string_table_text(455), (unsigned long long)cs->message_value_50);
}

// "%s: %s (%s)", with the unit after both values when there is one.
static void pair_line(u32 text_id, const char* unit, f32 own, f32 kept, u32 as_duration)
{
    char a[32], b[32];
    if (as_duration) {
        text_format_duration(own, a, sizeof a, 0, 0, 0);
        text_format_duration(kept, b, sizeof b, 0, 0, 0);
    } else {
        text_format_number(own, a, sizeof a, 0, 0);
        text_format_number(kept, b, sizeof b, 0, 0);
    }
    ImGui::Text("%s: %s%s (%s%s)", string_table_text(text_id), a, unit, b, unit);
}

// Adds three neighbouring slots, so it depends on the three parts of a damage total staying next
// to each other in the stat order.
static f32 sum_of_parts(const StatSet& set, u32 first_part)
{
    return set.v[first_part] + set.v[first_part + 1] + set.v[first_part + 2];
}

static void tooltip_self_lines(CombatState* cs)
{
    AgentRecord* self = cs->live_table ? combat_self_agent(cs) : nullptr;
    // The none agent means there is no player, so it is treated like a missing record and the
    // lines below print zeros.
    if (self == cs->none_agent)
        self = nullptr;
    // Read as it is: the render thread makes no fight data of its own.
    const AgentFightData* data = self ? (const AgentFightData*)self->fight_history : nullptr;
    static const StatBlock no_stats = {};
    // An all-zero block takes the place of missing fight data, which keeps the lines in the
    // tooltip without a null test on each.
    const StatBlock& s = data ? data->stats : no_stats;
    pair_line(725, "u", self ? self->combat_movement : 0.0f, s.combat_distance, 0);
    pair_line(726, "u", self ? self->idle_movement : 0.0f, s.idle_distance, 0);
    pair_line(727, "", self ? self->combat_seconds : 0.0f, s.combat_seconds, 1);
    pair_line(728, "", self ? self->idle_seconds : 0.0f, s.idle_seconds, 1);
    // For movement and time the first value comes from the agent record; for damage both values
    // come from the fight data.
    pair_line(776, "", data ? data->damage_dealt_sum : 0.0f, sum_of_parts(s.normalized, STAT_DAMAGE_PLAYERS),
              0);
    pair_line(777, "", data ? data->damage_taken_sum : 0.0f,
              sum_of_parts(s.normalized, STAT_DAMAGE_TAKEN_PLAYERS), 0);
}

static void tooltip_memory_lines()
{
    PROCESS_MEMORY_COUNTERS counters = {};
    // The call needs the structure's size set beforehand. Its result is not checked: the counters
    // start at zero, and that is what a failed query would show.
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    char a[32], b[32];
    text_format_size((f32)counters.PagefileUsage, a, sizeof a, 0);
    text_format_size((f32)counters.WorkingSetSize, b, sizeof b, 0);
    ImGui::Text("%s: %s (%s)", string_table_text(723), a, b);
    text_format_size((f32)heap_bytes_in_use, a, sizeof a, 0);
    ImGui::Text("%s: %s, %llu", string_table_text(724), a, (unsigned long long)heap_blocks_in_use);
}

static void metrics_tooltip()
{
    MainState* ms = main_state_get();
    CombatState* cs = combat_state_get();
    ImGui::BeginTooltip();
    tooltip_clock_lines(ms);
    tooltip_map_lines(ms, cs);
    tooltip_self_lines(cs);
    tooltip_memory_lines();
    ImGui::EndTooltip();
}

// --- menu --------------------------------------------------------------------------

static void note(u32 text_id)
{
    ImGui::PushStyleColor(ImGuiCol_Text, overlay_core_colour(CCOL_MGREY));
    ImGui::TextUnformatted(string_table_text(text_id));
    ImGui::PopStyleColor();
}

// A checkbox ticked while the byte is 0.
static void checkbox_off_byte(u32 text_id, u8* byte)
{
    // The byte is stored inverted, so a zeroed block has the option on. Any nonzero byte shows as
    // unticked and is rewritten only when the user clicks.
    bool on = *byte == 0;
    if (ImGui::Checkbox(string_table_text(text_id), &on))
        *byte = on ? 0 : 1;
}

static void format_field(u8* params)
{
    char* stored = (char*)params + METRICS_PARAM_FORMAT;
    // The field edits a terminated copy: the stored text keeps its length
    // until the user changes it.
    char edit[METRICS_FORMAT_BYTES + 1];
    u32 n = (u32)strnlen(stored, METRICS_FORMAT_BYTES);
    memcpy(edit, stored, n);
    edit[n] = 0;
    char label[PANEL_TEXT_BYTES + 16];
    // The part after "###" alone forms the widget's identity, so the field keeps its state when
    // the label's text changes.
    snprintf(label, sizeof label, "%s###metricfmt", string_table_text(891));
    ImGui::PushItemWidth(font_scaled(10.0f));
    if (ImGui::InputText(label, edit, METRICS_FORMAT_BYTES)) {
        // Clearing the whole field first removes the tail of a longer old text. At most 31
        // characters are copied back, so an edited format always ends in a zero.
        memset(stored, 0, METRICS_FORMAT_BYTES);
        memcpy(stored, edit, strnlen(edit, METRICS_FORMAT_BYTES - 1));
    }
    ImGui::PopItemWidth();
    if (ImGui::IsItemHovered())
        string_table_draw_tooltip(890);
}

void metrics_context_menu(PanelRecord* panel)
{
    // The early return must stay ahead of the style push: a closed popup needs neither the pop nor
    // EndPopup.
    if (!ImGui::BeginPopupContextWindow("###pconf", ImGuiPopupFlags_MouseButtonRight))
        return;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    u8* params = panel_params(panel, METRICS_PARAMS_BYTES);
    if (ImGui::BeginMenu(string_table_text(691))) {
        note(762);
        checkbox_off_byte(888, &params[METRICS_PARAM_PING_PLAIN]);
        checkbox_off_byte(889, &params[METRICS_PARAM_RATE_PLAIN]);
        format_field(params);
        ImGui::EndMenu();
    }
    if (ImGui::BeginMenu(string_table_text(688))) {
        note(763);
        checkbox_off_byte(663, &params[METRICS_PARAM_NO_BACKGROUND]);
        char label[PANEL_TEXT_BYTES + 16];
        snprintf(label, sizeof label, "%s x###metrpad", string_table_text(662));
        ImGui::PushItemWidth(font_scaled(5.0f));
        // The numbers go into the block as typed. The next draw rounds them, so 3.6 becomes 4.
        ImGui::InputFloat2(label, (f32*)(params + METRICS_PARAM_PADDING), "%.0f");
        ImGui::PopItemWidth();
        ImGui::EndMenu();
    }
    window_position_section(panel);
    ImGui::PopStyleVar();
    ImGui::EndPopup();
}

// --- window ------------------------------------------------------------------------

static void draw_metrics_line(const char* line, void*)
{
    ImVec2 at = ImGui::GetCursorPos();
    draw_tagged_text(line, 0);
    // Going back to the start and placing a blank there moves the layout on by one text line, so
    // an empty line of the format keeps its height.
    ImGui::SetCursorPos(at);
    ImGui::TextUnformatted(" ");
}

u32 metrics_format_line(PanelRecord* panel)
{
    u8* params = panel_params(panel, METRICS_PARAMS_BYTES);
    MetricsValues values;
    metrics_read_values(&values);
    return metrics_expand_format((const char*)params + METRICS_PARAM_FORMAT, &values,
                                 params[METRICS_PARAM_PING_PLAIN], params[METRICS_PARAM_RATE_PLAIN],
                                 draw_metrics_line, nullptr);
}

static f32 whole(f32 value)
{
    // A stored NaN or infinity becomes 0 before it can reach the layout. Halves round away from
    // zero, 2.5 giving 3.
    return std::isfinite(value) ? roundf(value) : 0.0f;
}

void metrics_window_draw(PanelRecord* panel, u32, u32)
{
    if (!(panel->visible & 0xFF))
        return;
    u8* params = panel_params(panel, METRICS_PARAMS_BYTES);
    // An emptied format is refilled here, so clearing the field in the menu brings the default
    // back on the next draw.
    if (params[METRICS_PARAM_FORMAT] == 0)
        memcpy(params + METRICS_PARAM_FORMAT, metrics_default_format, sizeof metrics_default_format);
    f32 padding[2];
    memcpy(padding, params + METRICS_PARAM_PADDING, sizeof padding);
    padding[0] = whole(padding[0]);
    padding[1] = whole(padding[1]);
    memcpy(params + METRICS_PARAM_PADDING, padding, sizeof padding);
    // Both pushes are conditional, so they are counted and exactly that many are popped at the
    // end.
    int vars = 0, colours = 0;
    // Zero in both directions means the style's own padding is kept. If only one is nonzero, both
    // are applied, the other as a true 0.
    if (padding[0] != 0.0f || padding[1] != 0.0f) {
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(padding[0], padding[1]));
        vars++;
    }
    if (params[METRICS_PARAM_NO_BACKGROUND]) {
        ImGui::PushStyleColor(ImGuiCol_WindowBg, overlay_core_colour(CCOL_TRANSPARENT));
        colours++;
    }
    window_build_title(panel, string_table_text(450));
    int flags = window_begin_flags(panel) | ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize;
    if (ImGui::Begin(panel->title, nullptr, flags)) {
        window_store_rect(panel);
        window_apply_anchor(panel);
        metrics_context_menu(panel);
        // The group turns all the lines into one item, so the hover test after it covers the whole
        // block and not just the last line.
        ImGui::BeginGroup();
        metrics_format_line(panel);
        ImGui::EndGroup();
        if (ImGui::IsItemHovered())
            metrics_tooltip();
    }
    // End is called even when Begin returns false, as the toolkit requires.
    ImGui::End();
    ImGui::PopStyleColor(colours);
    ImGui::PopStyleVar(vars);
}
