// The lists of the details and self windows.
//
//   pieces         colours, names, filters, label rows, tooltips
//   list rows      the bar, index, name and value of one row
//   subgroups      the buff distribution by subgroup
//   skills         the skill and buff list and its tooltip
//   targets        the target list and its tooltip
//   summary lists  cancelled casts and removals
#include "overlay/draw_lists.h"
#include <cmath>
#include <cstdio>
#include <cstring>
#include "combat/agent.h"
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "combat/fight_history.h"
#include "combat/name_queue.h"
#include "combat/skill_table.h"
#include "foundation/appearance.h"
#include "foundation/main_state.h"
#include "foundation/text_format.h"
#include "imgui.h"
#include "overlay/draw_helpers.h"
#include "overlay/panel_registry.h"
#include "overlay/string_table.h"
#include "overlay/window_placement.h"
#include "stats/details_tables.h"

// Name limits are in characters, and a character takes up to four bytes, hence buffers of 63 * 4 +
// 1 = 253 bytes; FILTER_BYTES is in bytes. The minion limit is lower because a suffix follows the
// name on those rows.
enum { NAME_FULL_CHARS = 63, NAME_COMPACT_CHARS = 19, NAME_COMPACT_MINION_CHARS = 14, FILTER_BYTES = 384 };

// --- pieces --------------------------------------------------------------------------

static ImVec4 colour_of(u32 table, u32 entry)
{
    const f32* c = appearance_tables()->table[table] + entry * 4;
    return ImVec4(c[0], c[1], c[2], c[3]);
}

static void text_in(u32 table, u32 entry, const char* text)
{
    ImGui::PushStyleColor(ImGuiCol_Text, colour_of(table, entry));
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
}

static const char* text_of(u32 id)
{
    return string_table_text(id);
}

// The first `chars` characters of name into out.
static void cut_name(const char* name, u32 chars, char* out, u32 size)
{
    if (!name)
        name = "";
    u32 bytes = text_utf8_prefix_bytes(name, chars);
    // The limit in characters may still exceed the buffer: a target's name is asked for with up to
    // 252 characters, and 200 three-byte ones need 600 bytes against 253. The cut is then made at
    // the last whole character that leaves room for the terminator.
    if (bytes >= size)
        bytes = text_utf8_bytes_within(name, size - 1);
    memcpy(out, name, bytes);
    out[bytes] = 0;
}

// Case-insensitive containment; an empty filter keeps everything.
static int name_passes(const char* name, const char* filter)
{
    if (!filter || !filter[0])
        return 1;
    char a[FILTER_BYTES], b[FILTER_BYTES];
    // Lower-casing works in place, so both texts are copied first. Each copy ends after at most
    // 383 bytes, and a match beyond that in a longer name is not found.
    snprintf(a, sizeof a, "%s", name ? name : "");
    snprintf(b, sizeof b, "%s", filter);
    text_utf8_lower(a);
    text_utf8_lower(b);
    return strstr(a, b) != nullptr;
}

static f32 safe_div(f32 a, f32 b)
{
    // A divisor below 1 counts as 1, as does not-a-number, so an empty list or a row without hits
    // does not divide by zero: 30 / 120 gives 0.25, but 0.3 / 0.5 gives 0.3.
    return a / fmaxf(b, 1.0f);
}

static void begin_row_tooltip()
{
    f32 width = font_scaled(15.0f);
    ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(width, 10000));
    ImGui::BeginTooltip();
    ImVec2 at = ImGui::GetCursorPos();
    // An item of no height stretches the tooltip to its full width, which the right-aligned values
    // inside need; the cursor goes back so that the first line starts at the top. Callers close
    // the tooltip themselves.
    ImGui::Dummy(ImVec2(width, 0));
    ImGui::SetCursorPos(at);
}

// The formats are this file's literals.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

static void uint_row(u32 label_id, const char* format, u64 value)
{
    draw_label_uint_row("%s", text_of(label_id), format, value, 0.0f);
}

static void float_row(u32 label_id, const char* format, f32 value)
{
    draw_label_float_row("%s", text_of(label_id), format, &value, 0.0f);
}

static void seconds_row(u32 label_id, f32 ms)
{
    char number[64], text[72];
    text_format_number(ms / 1000.0f, number, sizeof number, 0, 1);
    // The finished text is handed on as the value's format, so it must not contain a percent sign.
    snprintf(text, sizeof text, "%ss", number);
    f32 value = ms;
    // The value is shown as text; its zero-ness still picks the colour.
    draw_label_float_row("%s", text_of(label_id), text, &value, 0.0f);
}

static void duration_row(u32 label_id, f32 ms)
{
    char text[64];
    text_format_duration(ms / 1000.0f, text, sizeof text, 0, 0, 0);
    f32 value = ms;
    draw_label_float_row("%s", text_of(label_id), text, &value, 0.0f);
}

static void id_line(u32 id)
{
    char text[32];
    snprintf(text, sizeof text, "id %u", id);
    text_in(COLOURS_CORE, CCOL_MGREY, text);
}

// --- list rows -----------------------------------------------------------------------

struct ListRow {
    // The cursor before the bars were drawn. Index, value and the step to the next row are placed
    // from it, not from the last item drawn.
    ImVec2 start;
    f32 width;
    f32 height;
    f32 pad;
};

static ListRow row_begin(u32 colour, f32 a, f32 b, u32 by_subgroup)
{
    ListRow r;
    r.start = ImGui::GetCursorPos();
    r.width = ImGui::GetContentRegionAvail().x;
    r.pad = ImGui::GetStyle().WindowPadding.x;
    // Must match the height draw_split_bar gives its bars for a padding of 0, because row_value
    // moves down by it; otherwise rows would overlap or leave gaps.
    r.height = ImGui::GetTextLineHeightWithSpacing() + 1.0f;
    draw_split_bar(colour, a, b, r.width, 0.0f, by_subgroup);
    ImGui::SetCursorPos(ImVec2(r.start.x + r.pad, r.start.y));
    return r;
}

static void row_index(const ListRow* r, u32 number, u32 friendly)
{
    char text[16];
    snprintf(text, sizeof text, "%u:", number);
    text_in(COLOURS_LISTS, friendly ? CCOL_LISTS_INDEX_FRIEND : CCOL_LISTS_INDEX_HOSTILE, text);
    ImGui::SameLine(0.0f, 0.0f);
    ImGui::SetCursorPosX(r->start.x + r->pad + main_state_get()->index_column_width);
}

static void row_value(const ListRow* r, const char* value)
{
    // An empty value draws nothing, but the cursor still has to go on to the next row.
    if (value[0]) {
        ImGui::SameLine(0.0f, 0.0f);
        ImGui::SetCursorPosX(r->start.x + r->width - ImGui::CalcTextSize(value).x - r->pad);
        ImGui::TextUnformatted(value);
    }
    ImGui::SetCursorPos(ImVec2(r->start.x, r->start.y + r->height));
}

// A space where the last row was, so that the list's content covers the
// right-aligned column; the cursor goes back.
static void list_end(const ListRow* last)
{
    if (!last)
        return;
    ImVec2 at = ImGui::GetCursorPos();
    ImGui::SetCursorPos(last->start);
    ImGui::TextUnformatted(" ");
    ImGui::SetCursorPos(at);
}

static StatsView view_of(AgentRecord* agent, u32 view_selector)
{
    StatsView v = {};
    if (agent)
        agent_stats_view(agent, &v, view_selector ? 1 : 0);
    return v;
}

static DetailData* details_of(AgentRecord* agent)
{
    auto* panel = agent ? (PanelRecord*)agent->details_window : nullptr;
    // The panel's data is read as DetailData when it is large enough for one. Null means there is
    // no selection to read or change, and each caller tests for it.
    if (!panel || panel->data_size < sizeof(DetailData))
        return nullptr;
    return (DetailData*)panel->data;
}

static void ask_refresh()
{
    combat_state_get()->refresh_request = 1;
}

// --- subgroups -----------------------------------------------------------------------

static void subgroup_tooltip(const SubgroupEntry* row)
{
    begin_row_tooltip();
    f32 seconds = row->total / 1000.0f;
    char number[64];
    text_format_number(seconds, number, sizeof number, 0, 1);
    ImGui::BeginGroup();
    string_table_draw_text(792);
    ImGui::SameLine(0.0f, 0.0f);
    ImGui::SetCursorPosX(ImGui::GetContentRegionMax().x - ImGui::CalcTextSize(number).x);
    text_in(COLOURS_LISTS, CCOL_LISTS_STAT_NONZERO, number);
    ImGui::EndGroup();
    ImGui::Spacing();
    id_line(row->subgroup);
    ImGui::EndTooltip();
}

void draw_subgroup_list(SubgroupEntry* const* rows, u32 count, AgentRecord* agent, u64* hovered, u32 max_rows,
                        u32 flags, u32 view_selector)
{
    u64 unused = LIST_NONE_HOVERED;
    if (!hovered)
        hovered = &unused;
    u32 in_use = subgroup_rows_in_use(rows, count);
    // The largest total scales the bars and the sum gives the percents, so both are needed before
    // the first row is drawn. They cover every row in use, also those max_rows cuts off.
    f32 maximum = 0, sum = 0;
    for (u32 i = 0; i < in_use; i++) {
        maximum = fmaxf(maximum, rows[i]->total);
        sum += rows[i]->total;
    }
    // A max_rows of 0 means no limit. The limit counts rows looked at, and zero rows among them
    // are skipped, so fewer may be drawn.
    u32 drawn_rows = max_rows && max_rows <= in_use ? max_rows : in_use;
    StatsView v = view_of(agent, view_selector);
    u64 now = LIST_NONE_HOVERED;
    ListRow last, *have = nullptr;
    u32 number = 0;
    for (u32 i = 0; i < drawn_rows; i++) {
        const SubgroupEntry* row = rows[i];
        if (row->total == 0.0f)
            continue;
        number++;
        f32 seconds = row->total / 1000.0f;
        // A total of 30000 against a maximum of 60000 fills half the bar; a maximum under one
        // second counts as one second.
        f32 bar = seconds / fmaxf(1.0f, maximum / 1000.0f);
        ImGui::PushID((int)i);
        // The colour is that of the agent's own subgroup, the same for each row, not the row's
        // subgroup.
        last = row_begin(v.subgroup, bar, bar, 1);
        have = &last;
        if (flags & LIST_INDEX)
            row_index(&last, number, 1);
        char name[96];
        snprintf(name, sizeof name, "%u (%s)", row->subgroup, text_of(792));
        ImGui::BeginGroup();
        // The hover word holds the subgroup plus 1, so subgroup 3 is stored as 4. It comes from
        // the previous call, while this call's hover gathers in now and is stored at the end.
        text_in(COLOURS_LISTS, *hovered == (u64)row->subgroup + 1 ? CCOL_LISTS_NAME_HIGHLIGHT : CCOL_LISTS_NAME_ANY,
                name);
        ImGui::EndGroup();
        if (ImGui::IsItemHovered()) {
            now = (u64)row->subgroup + 1;
            subgroup_tooltip(row);
        }
        f32 percent = seconds / fmaxf(1.0f, sum / 1000.0f) * 100.0f;
        char value[96], number_text[64];
        if (max_rows) {
            snprintf(value, sizeof value, "%.0f%%", (double)percent);
        } else {
            text_format_number(seconds, number_text, sizeof number_text, 0, 1);
            snprintf(value, sizeof value, "%s (%.1f%%)", number_text, (double)percent);
        }
        row_value(&last, value);
        ImGui::PopID();
    }
    list_end(have);
    *hovered = now;
}

// --- skills --------------------------------------------------------------------------

static int skill_row_shown(const SkillEntry* r, u32 flags, const char* filter)
{
    // The buff list takes buff rows, and without LIST_HIDDEN_BUFFS just those whose skill has
    // has_link set. The other list leaves out a buff row without condition damage unless
    // LIST_AS_DAMAGE is set.
    if (flags & LIST_BUFFS) {
        if (!r->buff_row)
            return 0;
        if (!(flags & LIST_HIDDEN_BUFFS) && !(r->skill && r->skill->has_link))
            return 0;
    } else if (r->buff_row && r->condition_total == 0.0f && !(flags & LIST_AS_DAMAGE)) {
        return 0;
    }
    return name_passes(r->skill ? r->skill->name : "", filter);
}

struct SkillValues {
    // Both are in the unit of the list, milliseconds for buff durations and damage otherwise;
    // vs_value is the part that becomes the front bar. The two texts below are the halves of "left
    // (rate)".
    f32 value, vs_value;
    char left[64];
    char rate[96];
};

static SkillValues skill_values(const SkillEntry* r, u32 flags, f32 sum, f32 seconds)
{
    SkillValues s = {};
    // Buff durations are summed in milliseconds: a total of 90000 in a fight of 60 seconds gives
    // 90 seconds and a rate of 1.5.
    if ((flags & LIST_BUFFS) && !(flags & LIST_AS_DAMAGE)) {
        s.value = r->total;
        s.vs_value = r->vs_target_total;
        char number[48];
        text_format_number(r->total / 1000.0f, number, sizeof number, 0, 0);
        snprintf(s.left, sizeof s.left, "%ss", number);
        text_format_number(r->total / 1000.0f / fmaxf(seconds, 1.0f), number, sizeof number, 0, 1);
        snprintf(s.rate, sizeof s.rate, "%s/s", number);
        return s;
    }
    // Condition damage, where there is some, becomes the row's value; the plain total of a buff
    // row is a time in milliseconds, not damage.
    int condition = r->condition_total != 0.0f;
    s.value = condition ? r->condition_total : r->total;
    s.vs_value = condition ? r->vs_target_condition_total : r->vs_target_total;
    text_format_number(s.value, s.left, sizeof s.left, 0, 0);
    f32 percent = safe_div(s.value, sum) * 100.0f;
    if (flags & (LIST_PERCENT_ONLY | LIST_AS_DAMAGE)) {
        snprintf(s.rate, sizeof s.rate, "%.1f%%", (double)percent);
        return s;
    }
    // A strike skill is divided by its completion time, raised to 0.2 seconds when shorter and
    // taken as 1 when there is none: 1000 damage in 500 ms gives 2000. A buff row is divided by
    // its total time less manual_removal_total, at least 1 second.
    f32 divisor;
    if (!r->buff_row)
        divisor = fmaxf(r->completion_ms / 1000.0f, r->completion_ms > 0.0f ? 0.2f : 1.0f);
    else
        divisor = fmaxf((r->total - r->manual_removal_total) / 1000.0f, 1.0f);
    char number[48];
    text_format_number(s.value / divisor, number, sizeof number, 0, 0);
    snprintf(s.rate, sizeof s.rate, "%s/as, %.1f%%", number, (double)percent);
    return s;
}

static u64 skill_row_key(const SkillEntry* r)
{
    // The skill's address with a mark for minion rows, so a skill used by both agent and minion
    // has two keys and just the row under the mouse lights up.
    return (u64)(uintptr_t)r->skill | (r->from_minion ? (u64)SKILL_ROW_MINION_KEY : 0);
}

static u32 skill_selection(DetailData* d, u32 flags)
{
    if (!d)
        return 0;
    // Both words hold a skill id plus 1, and 0 means nothing chosen.
    return (flags & LIST_BUFFS) ? d->chosen_buff : d->chosen_skill;
}

static void skill_toggle(AgentRecord* agent, const SkillEntry* r, u32 flags)
{
    DetailData* d = details_of(agent);
    if (!d || !r->skill)
        return;
    // Buffs and skills have separate selections. A click on skill 100 stores 101, and a second
    // click on it stores 0 again.
    u32* selected = (flags & LIST_BUFFS) ? &d->chosen_buff : &d->chosen_skill;
    *selected = *selected == r->skill->id + 1 ? 0 : r->skill->id + 1;
    ask_refresh();
}

static void skill_name(const SkillEntry* r, u32 flags, u32 compact, f32 value, u64 hovered_key, u32 selected)
{
    u64 key = skill_row_key(r);
    u32 colour = CCOL_LISTS_NAME_ANY;
    if (hovered_key == key)
        colour = CCOL_LISTS_NAME_HIGHLIGHT;
    else if ((flags & LIST_INDEX) && r->skill && selected == r->skill->id + 1)
        colour = CCOL_LISTS_NAME_SELECTED;
    char name[NAME_FULL_CHARS * 4 + 1];
    u32 chars = !compact ? NAME_FULL_CHARS : r->from_minion ? NAME_COMPACT_MINION_CHARS : NAME_COMPACT_CHARS;
    cut_name(compact && value == 0.0f ? "" : r->skill ? r->skill->name : "", chars, name, sizeof name);
    text_in(COLOURS_LISTS, colour, name);
    if (r->from_minion) {
        ImGui::SameLine();
        text_in(COLOURS_CORE, CCOL_LGREY, text_of(1059));
    }
}

void draw_skill_list(SkillEntry* const* rows, u32 count, const DamageBlock* tallies, AgentRecord* agent, u64* hovered,
                     const char* name_filter, u32 max_rows, u32 flags, u32 view_selector)
{
    u64 unused = LIST_NONE_HOVERED;
    if (!hovered)
        hovered = &unused;
    f32 seconds = tallies ? tallies->seconds : 0.0f;
    // These cover the rows that pass the filter, so percents refer to what the filter leaves,
    // including rows that max_rows later cuts off.
    f32 sum = 0, maximum = 0, vs_sum = 0, vs_maximum = 0;
    // The walk ends at the first row not in use, so rows in use must stand at the front of the
    // array.
    for (u32 i = 0; rows && i < count && rows[i]->in_use; i++) {
        if (!skill_row_shown(rows[i], flags, name_filter))
            continue;
        // The sum is not known yet and 0 is passed; the rate text built from it is dropped, and
        // the second pass computes it again.
        SkillValues s = skill_values(rows[i], flags, 0.0f, seconds);
        sum += s.value;
        vs_sum += s.vs_value;
        maximum = fmaxf(maximum, s.value);
        vs_maximum = fmaxf(vs_maximum, s.vs_value);
    }
    StatsView v = view_of(agent, view_selector);
    u32 selected = skill_selection(details_of(agent), flags);
    u64 now = LIST_NONE_HOVERED;
    ListRow last, *have = nullptr;
    u32 drawn = 0;
    for (u32 i = 0; rows && i < count && rows[i]->in_use; i++) {
        const SkillEntry* r = rows[i];
        if (!skill_row_shown(r, flags, name_filter))
            continue;
        if (max_rows && drawn >= max_rows)
            break;
        drawn++;
        SkillValues s = skill_values(r, flags, sum, seconds);
        f32 a = safe_div(s.value, maximum);
        // The front bar is a share of a: a value of 400 against a maximum of 800 gives a = 0.5,
        // and a vs_value of 100 makes b = 0.125.
        f32 b = s.vs_value / fmaxf(s.value, 1.0f) * a;
        ImGui::PushID((int)i);
        last = row_begin(v.profession, a, b, 0);
        have = &last;
        if (flags & LIST_INDEX)
            row_index(&last, drawn, flags & LIST_FRIENDLY);
        // The group turns the name and its minion suffix into one item, so hover and click below
        // apply to both.
        ImGui::BeginGroup();
        skill_name(r, flags, max_rows, s.value, *hovered, selected);
        ImGui::EndGroup();
        if (ImGui::IsItemHovered()) {
            now = skill_row_key(r);
            draw_skill_tooltip(r, agent, flags & LIST_AS_DAMAGE);
        }
        if (ImGui::IsItemClicked())
            skill_toggle(agent, r, flags);
        char value[192];
        if (max_rows)
            snprintf(value, sizeof value, s.value != 0.0f ? "%.0f%%" : "", (double)(safe_div(s.value, sum) * 100.0f));
        else
            snprintf(value, sizeof value, "%s (%s)", s.left, s.rate);
        row_value(&last, value);
        ImGui::PopID();
    }
    list_end(have);
    *hovered = now;
}

static void plain_tooltip(const SkillEntry* r)
{
    if (r->crowd_control_hits) {
        uint_row(1142, "%u", r->crowd_control_hits);
        float_row(1143, "%.0f", r->crowd_control_total);
        return;
    }
    // Base of the percents: a result_1 of 25 in 100 hits shows 25.0%. With no hits safe_div
    // divides by 1 instead.
    f32 hits = (f32)r->hits;
    float_row(133, "%.0f", r->starts);
    duration_row(635, r->completion_ms);
    float_row(134, "%.0f", r->interruptions);
    duration_row(135, r->interruption_ms);
    uint_row(136, "%u", r->groups);
    uint_row(137, "%u", r->hits);
    uint_row(632, "%u", r->plain_strikes);
    float_row(142, "%.1f%%", safe_div((f32)r->result_1, hits) * 100.0f);
    float_row(152, "%.1f%%", safe_div((f32)r->result_2, hits) * 100.0f);
    float_row(636, "%.1f%%", safe_div((f32)r->reduced, hits) * 100.0f);
    uint_row(153, "%u", r->results[4]);
    uint_row(640, "%u", r->results[0]);
    uint_row(642, "%u", r->results[3]);
    uint_row(643, "%u", r->empty_strikes);
    uint_row(641, "%u", r->results[1]);
    float_row(631, "%.1f", r->shield_total);
    uint_row(637, "%u", r->kills);
    uint_row(638, "%u", r->downs);
    float_row(143, "%.1f", r->total);
    float_row(144, "%.1f", r->min);
    float_row(145, "%.1f", safe_div(r->total, hits));
    float_row(146, "%.1f", r->max);
}

static void pair_row(u32 label_id, u32 a, u32 b)
{
    char text[64];
    snprintf(text, sizeof text, "%u (%u)", a, b);
    // The sum decides the colour, so "0 (2)" is shown as a nonzero value.
    f32 value = (f32)(a + b);
    draw_label_float_row("%s", text_of(label_id), text, &value, 0.0f);
}

static void buff_tooltip(const SkillEntry* r)
{
    pair_row(136, r->groups, r->condition_groups);
    pair_row(632, r->hits, r->condition_ticks);
    seconds_row(143, r->total);
    if (r->condition_total != 0.0f) {
        float_row(146, "%.1f", r->condition_max);
        float_row(631, "%.1f", r->shield_total);
        // Capped at 100, as is the removal share below, so a count that runs ahead of its base
        // does not show more than the whole.
        float_row(151, "%.1f%%", fminf(safe_div((f32)r->result_ticks, (f32)r->condition_ticks) * 100.0f, 100.0f));
        float_row(636, "%.1f%%", safe_div((f32)r->reduced, (f32)r->condition_ticks) * 100.0f);
    }
    float_row(150, "%.1f%%", fminf(safe_div(r->manual_removal_total, r->total) * 100.0f, 100.0f));
    seconds_row(148, r->overstack_total);
    // With kills at 0 the second test is true when there are downs, so the lines appear for any
    // kill, any down or any condition damage.
    if (r->kills || r->kills != r->downs || r->condition_total != 0.0f) {
        uint_row(637, "%u", r->kills);
        uint_row(638, "%u", r->downs);
    }
    seconds_row(144, r->min);
    seconds_row(145, safe_div(r->total, (f32)r->hits));
    seconds_row(146, r->max);
}

static void damage_tooltip(const SkillEntry* r)
{
    // Here the kind of row picks the fields, not the presence of condition damage as in
    // skill_values, so a buff row without it shows its condition total of 0.
    int condition = r->buff_row;
    u32 hits = condition ? r->condition_ticks : r->hits;
    uint_row(136, "%u", condition ? r->condition_groups : r->groups);
    uint_row(137, "%u", hits);
    uint_row(632, "%u", condition ? r->condition_ticks : r->plain_strikes);
    f32 total = condition ? r->condition_total : r->total;
    float_row(143, "%.1f", total);
    float_row(639, "%.1f", r->shield_total);
    float_row(144, "%.1f", condition ? r->condition_min : r->min);
    float_row(145, "%.1f", safe_div(total, (f32)hits));
    float_row(146, "%.1f", condition ? r->condition_max : r->max);
}

void draw_skill_tooltip(const SkillEntry* row, AgentRecord* agent, u32 as_damage)
{
    (void)agent;
    if (!row)
        return;
    begin_row_tooltip();
    if (as_damage)
        damage_tooltip(row);
    else if (row->buff_row)
        buff_tooltip(row);
    else
        plain_tooltip(row);
    ImGui::Spacing();
    id_line(row->skill ? row->skill->id : 0);
    if (row->from_minion) {
        ImGui::SameLine();
        text_in(COLOURS_CORE, CCOL_MGREY, text_of(1048));
    }
    const SkillRecord* s = row->skill;
    // A row without a skill has shown id 0 above and lists no merged ids. At most eight ids are
    // read, whatever the count says.
    for (u32 i = 0; s && i < s->merged_count && i < 8; i++) {
        id_line(s->merged_ids[i]);
        ImGui::SameLine();
        text_in(COLOURS_CORE, CCOL_MGREY, "+");
    }
    ImGui::EndTooltip();
}

// --- targets -------------------------------------------------------------------------

// The row's name: a player's profession, else its name record, looked up
// again while the row has only the placeholder.
static const char* target_row_name(TargetEntry* r)
{
    CombatState* cs = combat_state_get();
    if (r->kind == AGENT_KIND_PLAYER || r->id < 10) {
        // Ids below 10 take a fixed text when there is one. A player with a higher id goes on to
        // its name record like the other kinds.
        if (r->id < 10 && cs->fixed_texts[r->id])
            return cs->fixed_texts[r->id];
    }
    // The placeholder is recognised by its address. A record found is stored in the row, so the
    // next call needs no search; while none is found, each call tries again.
    if (r->name == cs->name_none) {
        BlockPool* pool = cs->name_pools[r->kind == AGENT_KIND_GADGET ? NAME_POOL_GADGETS : NAME_POOL_SPECIES];
        if (NameRecord* found = pool ? combat_find_name_record(cs, r->id, pool) : nullptr)
            r->name = found;
    }
    return r->name ? r->name->text : "";
}

static void target_toggle(AgentRecord* agent, const TargetEntry* r)
{
    DetailData* d = details_of(agent);
    if (!d)
        return;
    if (d->chosen_target == r->id + 1) {
        // Clearing leaves chosen_target_kind as it was, so the kind has a meaning only while
        // chosen_target is not 0.
        d->chosen_target = 0;
    } else {
        d->chosen_target = r->id + 1;
        d->chosen_target_kind = r->kind;
    }
    ask_refresh();
}

void draw_target_list(TargetEntry* const* rows, u32 count, const DamageBlock* tallies, AgentRecord* agent,
                      u64* hovered, const char* name_filter, u32 max_rows, u32 flags)
{
    u64 unused = TARGET_LIST_NONE_HOVERED;
    if (!hovered)
        hovered = &unused;
    u32 in_use = target_rows_in_use(rows, count);
    // Unlike in the skill list, these are taken before the name filter, so a filtered list still
    // shows each target's share of the damage to all of them.
    f32 sum = 0, maximum = 0;
    for (u32 i = 0; i < in_use; i++) {
        f32 v = rows[i]->strike_damage + rows[i]->condition_damage;
        sum += v;
        maximum = fmaxf(maximum, v);
    }
    f32 seconds = tallies ? tallies->seconds : 0.0f;
    DetailData* d = details_of(agent);
    u64 now = TARGET_LIST_NONE_HOVERED;
    ListRow last, *have = nullptr;
    u32 drawn = 0;
    for (u32 i = 0; i < in_use; i++) {
        TargetEntry* r = rows[i];
        if (r->strike_damage == 0.0f && r->condition_damage == 0.0f)
            continue;
        const char* full_name = target_row_name(r);
        if (!name_passes(full_name, name_filter))
            continue;
        if (max_rows && drawn >= max_rows)
            break;
        drawn++;
        f32 value = r->strike_damage + r->condition_damage;
        f32 bar = safe_div(value, maximum);
        ImGui::PushID((int)i);
        // The id serves as the colour index; draw_split_bar replaces one outside the table by 0.
        last = row_begin(r->id, bar, bar, 0);
        have = &last;
        if (flags & LIST_INDEX)
            row_index(&last, drawn, flags & LIST_FRIENDLY);
        u32 colour = CCOL_LISTS_NAME_ANY;
        // The word holds the bare id, not the id plus 1 as chosen_target does, so the value for no
        // hover is this list's own TARGET_LIST_NONE_HOVERED.
        if (*hovered == r->id)
            colour = CCOL_LISTS_NAME_HIGHLIGHT;
        else if ((flags & LIST_INDEX) && d && d->chosen_target == r->id + 1)
            colour = CCOL_LISTS_NAME_SELECTED;
        char name[NAME_FULL_CHARS * 4 + 1];
        cut_name(max_rows && value == 0.0f ? "" : full_name, max_rows ? NAME_COMPACT_CHARS : NAME_FULL_CHARS * 4,
                 name, sizeof name);
        ImGui::BeginGroup();
        text_in(COLOURS_LISTS, colour, name);
        ImGui::EndGroup();
        if (ImGui::IsItemHovered()) {
            now = r->id;
            draw_target_tooltip(r, agent, flags & LIST_BUFFS, flags & LIST_FRIENDLY);
        }
        if (ImGui::IsItemClicked())
            target_toggle(agent, r);
        f32 percent = safe_div(value, sum) * 100.0f;
        char text[192], number[48], rate[48];
        if (max_rows) {
            snprintf(text, sizeof text, value != 0.0f ? "%.0f%%" : "", (double)percent);
        } else {
            text_format_number(value, number, sizeof number, 0, 0);
            text_format_number(value / fmaxf(seconds, 1.0f), rate, sizeof rate, 0, 0);
            snprintf(text, sizeof text, "%s (%s/s, %.1f%%)", number, rate, (double)percent);
        }
        row_value(&last, text);
        ImGui::PopID();
    }
    list_end(have);
    *hovered = now;
}

void draw_target_tooltip(const TargetEntry* row, AgentRecord* agent, u32 buffs, u32 friendly)
{
    (void)agent;
    if (!row)
        return;
    begin_row_tooltip();
    // This count heads the tooltip and is the base of the percents below, so the percents of a
    // buff list refer to applications rather than strikes.
    u32 first = buffs ? (friendly ? row->friendly_applications : row->foe_applications) : row->strikes;
    uint_row(137, "%u", first);
    float_row(633, "%.1f", row->strike_damage);
    float_row(634, "%.1f", row->condition_damage);
    f32 base = (f32)first;
    float_row(141, "%.1f%%", safe_div((f32)row->flanking, base) * 100.0f);
    float_row(142, "%.1f%%", safe_div((f32)row->result_1, base) * 100.0f);
    float_row(152, "%.1f%%", safe_div((f32)row->result_2, base) * 100.0f);
    float_row(636, "%.1f%%", safe_div((f32)row->reduced, base) * 100.0f);
    float_row(631, "%.1f", row->shield_damage);
    ImGui::Spacing();
    id_line(row->id);
    if (row->kind == AGENT_KIND_GADGET || row->kind == AGENT_KIND_ATTACK_TARGET) {
        ImGui::SameLine(0.0f, 0.0f);
        text_in(COLOURS_CORE, CCOL_MGREY, row->kind == AGENT_KIND_GADGET ? " gadget" : " attacktarget");
    }
    ImGui::EndTooltip();
}

// --- summary lists -------------------------------------------------------------------

static const char* skill_name_of(u32 id)
{
    const char* name = skill_record_get(combat_state_get(), id)->name;
    return name ? name : "";
}

// The skill's name and its value right-aligned on the name's line.
static void named_value_line(const char* name, const char* value)
{
    ImGui::BeginGroup();
    text_in(COLOURS_LISTS, CCOL_LISTS_INDEX_HOSTILE, name);
    ImGui::SameLine(0.0f, 0.0f);
    f32 name_width = ImGui::CalcTextSize(name).x, value_width = ImGui::CalcTextSize(value).x;
    // Normally the right edge of the content; when the name is too long, the value follows the
    // name instead. With a content edge of 200, a name ending at 180 and a value 50 wide, right is
    // 230 and the value starts at 180.
    f32 right = fmaxf(ImGui::GetContentRegionMax().x, ImGui::GetCursorPosX() + value_width);
    ImGui::SetCursorPosX(right - value_width);
    ImGui::TextUnformatted(value);
    // An invisible item as wide as name, value and padding together makes a self-sizing window
    // grow until both fit on the line.
    ImGui::Dummy(ImVec2(name_width + value_width + ImGui::GetStyle().WindowPadding.x, 0));
    ImGui::EndGroup();
}

void draw_cancel_list(BlockPool* cancels, PoolItemCompare compare, u32 count_first)
{
    if (!cancels || !block_pool_count(cancels)) {
        ImGui::TextUnformatted("n/a");
        return;
    }
    // The sort changes the caller's pool. The walk below runs from the last entry to the first, so
    // what compare puts last is drawn on top.
    if (compare)
        block_pool_sort(cancels, compare);
    BlockPoolWalk walk;
    for (auto* c = (CancelEntry*)block_pool_last(cancels, &walk); c; c = (CancelEntry*)block_pool_prev(cancels, &walk)) {
        char duration[48], value[96];
        text_format_duration(c->time_wasted / 1000.0f, duration, sizeof duration, 0, 0, 0);
        if (count_first)
            snprintf(value, sizeof value, " %3u | %7s", c->count, duration);
        else
            snprintf(value, sizeof value, " %7s | %3u", duration, c->count);
        named_value_line(skill_name_of(c->skill_id), value);
    }
}

// The removals of the key: the first pass those of ordinary stacking, the
// second the others. 1 when a line was drawn (or, with `count_only`, would be).
static int category_pass(BlockPool* removals, u8 key, int ordinary, int count_only = 0)
{
    CombatState* cs = combat_state_get();
    u32 a = cs->constants.stacking_type_1122, b = cs->constants.stacking_type_740;
    int drawn = 0;
    BlockPoolWalk walk;
    for (auto* r = (RemovalEntry*)block_pool_last(removals, &walk); r;
         r = (RemovalEntry*)block_pool_prev(removals, &walk)) {
        if (r->key != key)
            continue;
        u32 stacking = skill_record_get(cs, r->skill_id)->stacking_type;
        // The left side is 1 for a skill of neither stacking type, so ordinary = 1 keeps those and
        // ordinary = 0 keeps the skills of the two types.
        if ((stacking != a && stacking != b) != ordinary)
            continue;
        if (count_only)
            return 1;
        char duration[48], value[96];
        text_format_duration((f32)((f64)r->value_sum / 1000.0), duration, sizeof duration, 0, 0, 0);
        snprintf(value, sizeof value, "  %s | %3u", duration, (u32)r->count);
        named_value_line(skill_name_of(r->skill_id), value);
        drawn = 1;
    }
    return drawn;
}

void draw_category_list(BlockPool* removals, u8 key)
{
    if (!removals) {
        ImGui::TextUnformatted("n/a");
        return;
    }
    int first = category_pass(removals, key, 1);
    // The second group is probed before it is drawn, because the gap must stand above it and
    // appear when both groups have lines. With an empty first group the probe is skipped.
    if (first && category_pass(removals, key, 0, 1))
        ImGui::Spacing();
    int second = category_pass(removals, key, 0);
    if (!first && !second)
        ImGui::TextUnformatted("n/a");
}

#pragma GCC diagnostic pop
