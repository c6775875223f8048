// Recurring pieces of the statistics windows.
//
//   colours        the table lookups every helper shares
//   split bar      the two bars behind a list row
//   tagged text    "<c=#RRGGBB>" spans, line breaks and word wrap
//   label rows     a heading and its right-aligned value
//   tooltip lines  damage parts and health
//   pickers        the agent's and the squad's fight history
#include "overlay/draw_helpers.h"
#include <cmath>
#include <cstdio>
#include <cstring>
#include "combat/agent.h"
#include "combat/combat_state.h"
#include "combat/fight_history.h"
#include "combat/fight_state.h"
#include "foundation/appearance.h"
#include "foundation/heap.h"
#include "foundation/text_format.h"
#include "foundation/main_state.h"
#include "imgui.h"
#include "overlay/string_table.h"
#include "overlay/window_placement.h"

// --- colours -------------------------------------------------------------------------

static const f32* table_entry(u32 table, u32 entry)
{
    // An entry is four consecutive floats, so entry 3 starts at float 12. Neither index is checked
    // here, so the caller must pass a table and an entry that exist.
    return appearance_tables()->table[table] + entry * 4;
}

static ImVec4 table_colour(u32 table, u32 entry)
{
    const f32* c = table_entry(table, entry);
    return ImVec4(c[0], c[1], c[2], c[3]);
}

ImVec4 overlay_core_colour(u32 entry)
{
    const f32* c = main_state_get()->colours_core;
    if (!c || entry >= CCOL_CORE_COUNT)
        return ImVec4(1, 1, 1, 1);
    return ImVec4(c[entry * 4], c[entry * 4 + 1], c[entry * 4 + 2], c[entry * 4 + 3]);
}

static void text_coloured(u32 table, u32 entry, const char* text)
{
    ImGui::PushStyleColor(ImGuiCol_Text, table_colour(table, entry));
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
}

static void string_coloured(u32 table, u32 entry, u32 text_id)
{
    string_table_draw_text_coloured(text_id, table_entry(table, entry));
}

// --- split bar -----------------------------------------------------------------------

static f32 bar_fraction(f32 f)
{
    // Not-a-number fills nothing rather than reaching the vertex positions.
    if (f >= 1.0f)
        return 1.0f;
    return f > 0.0f ? f : 0.0f;
}

void draw_split_bar(u32 colour_index, f32 a, f32 b, f32 width, f32 bar_padding_y, u32 by_subgroup)
{
    u32 bar_table = by_subgroup ? COLOURS_SUBGROUP_BAR : COLOURS_PROFESSION_BAR;
    u32 text_table = by_subgroup ? COLOURS_SUBGROUP_TEXT : COLOURS_PROFESSION_TEXT;
    u32 entries = by_subgroup ? COLOURS_SUBGROUP_COUNT : COLOURS_PROFESSION_COUNT;
    // Callers may pass an index that is no table entry: the target list passes a target's id. Such
    // a row takes entry 0 instead of reading beyond the table.
    if (colour_index >= entries)
        colour_index = 0;
    ImVec2 start = ImGui::GetCursorPos();
    // The height must be taken before the item spacing is pushed to zero, because the line height
    // with spacing includes it. row_begin in the lists computes the same height for a padding of
    // 0, so change both together.
    ImVec2 size(width, ImGui::GetTextLineHeightWithSpacing() + 1.0f + 2.0f * bar_padding_y);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemInnerSpacing, ImVec2(0, 0));
    // The second bar is drawn over the first, so its unfilled part has to be transparent or it
    // would hide the first one.
    ImGui::PushStyleColor(ImGuiCol_FrameBg, table_colour(COLOURS_CORE, CCOL_TRANSPARENT));

    ImGui::PushStyleColor(ImGuiCol_PlotHistogram, table_colour(bar_table, colour_index));
    ImGui::ProgressBar(bar_fraction(a), size, " ");
    ImGui::SetItemAllowOverlap();
    ImGui::PopStyleColor();

    // Back to the same place for the front bar. With a = 0.8, b = 0.2 and a width of 200, the
    // first 40 pixels show the text colour and the next 120 the bar colour.
    ImGui::SetCursorPos(start);
    ImGui::PushStyleColor(ImGuiCol_PlotHistogram, table_colour(text_table, colour_index));
    ImGui::ProgressBar(bar_fraction(b), size, " ");
    ImGui::SetItemAllowOverlap();
    ImGui::PopStyleColor();

    ImGui::PopStyleColor();
    ImGui::PopStyleVar(2);
    ImGui::SetCursorPos(start);
}

// --- tagged text ---------------------------------------------------------------------

static int opens_colour_tag(const char* at)
{
    // The tag is 11 bytes: "<c=#", six places and ">" at index 10. That byte is read last, after
    // the prefix and length tests have passed. The six places are not checked for digits here.
    return strncmp(at, "<c=#", 4) == 0 && text_has_length(at + 4, 7) && at[10] == '>';
}

// The six places between "#" and ">", read as far as they are hexadecimal.
static u32 tag_colour_value(const char* digits)
{
    // "FF8000" gives 0xFF8000. "12G456" stops at the G with 0x12, which push_tag_colour then takes
    // as blue, since the digits read so far end up in the lowest places.
    u32 value = 0;
    for (int i = 0; i < 6; i++) {
        int d = text_hex_digit(digits[i]);
        if (d < 0)
            break;
        value = value * 16 + (u32)d;
    }
    return value;
}

static void push_tag_colour(const char* tag)
{
    u32 v = tag_colour_value(tag + 4);
    // Red, green and blue are bits 16-23, 8-15 and 0-7. The division is by 256, so FF becomes
    // about 0.996. The colour stays pushed until the caller pops it.
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4((f32)((v >> 16) & 0xFF) / 256.0f, (f32)((v >> 8) & 0xFF) / 256.0f,
                                                (f32)(v & 0xFF) / 256.0f, 1.0f));
}

struct TaggedLine {
    f32 wrap_margin;  // the window's item spacing on both sides of a word
    // Nonzero makes lines broken by wrapping start with two spaces; a line break in the text
    // itself is not indented.
    u32 indent;
    int has_words;    // something was drawn on the current line
};

static void tagged_new_line(TaggedLine* line, int indented)
{
    ImGui::NewLine();
    // The flag stays 0 after the indent is drawn, so the first piece of the new line cannot wrap
    // again at once.
    line->has_words = 0;
    if (indented) {
        ImGui::TextUnformatted("  ");
        ImGui::SameLine(0.0f, 0.0f);
    }
}

// One piece of a word, at most TAGGED_WORD_BYTES - 1 bytes of whole
// characters: a word longer than that (a translated text can be) is drawn in
// several pieces, each wrapped like a word of its own.
static u32 tagged_piece(TaggedLine* line, const char* at, u32 word_bytes)
{
    u32 limit = word_bytes < TAGGED_WORD_BYTES - 1 ? word_bytes : (u32)TAGGED_WORD_BYTES - 1;
    u32 bytes = text_utf8_bytes_within(at, limit);
    // At least one byte must be used up, or the caller's loop over the word would not end.
    if (bytes == 0)
        bytes = 1; // a broken sequence at the word's end goes out byte by byte
    char piece[TAGGED_WORD_BYTES];
    memcpy(piece, at, bytes);
    piece[bytes] = 0;
    // With an item spacing of 8 the margin is 16, so a 50 pixel piece moves to a new line when 66
    // pixels or fewer are left.
    f32 width = ImGui::CalcTextSize(piece).x;
    // A word wider than the whole line keeps the line it starts: breaking
    // before it would only leave an empty line.
    if (line->has_words && ImGui::GetContentRegionAvail().x <= line->wrap_margin + width)
        tagged_new_line(line, line->indent);
    ImGui::TextUnformatted(piece);
    ImGui::SameLine(0.0f, 0.0f);
    line->has_words = 1;
    return bytes;
}

void draw_tagged_text(const char* text, u32 indent)
{
    if (!text)
        return;
    // The spacing has to be read before the next line pushes it to zero, or the wrap margin would
    // be 0.
    TaggedLine line = {2.0f * ImGui::GetStyle().ItemSpacing.x, indent, 0};
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    ImGui::BeginGroup();
    // Counts the colours pushed and not yet popped. A "</c>" without an opening tag pops nothing,
    // and tags left open are popped at the end, so ImGui's style stack is balanced again on
    // return.
    u32 pushed = 0;
    int last_was_word = 0;
    const char* at = text;
    while (*at) {
        if (opens_colour_tag(at)) {
            push_tag_colour(at);
            pushed++;
            at += 11;
        } else if (strncmp(at, "</c>", 4) == 0) {
            if (pushed) {
                ImGui::PopStyleColor();
                pushed--;
            }
            at += 4;
        } else if (*at == '\n') {
            tagged_new_line(&line, 0);
            last_was_word = 0;
            at++;
        } else {
            u32 word = text_word_length(at);
            if (word == 0) {
                at++;
                continue;
            }
            while (word) {
                u32 drawn = tagged_piece(&line, at, word);
                at += drawn;
                word -= drawn;
            }
            last_was_word = 1;
        }
    }
    if (pushed)
        ImGui::PopStyleColor((int)pushed);
    // A last word left its line open with SameLine, so the line is closed here. After a final line
    // break this would add an empty line.
    if (last_was_word)
        ImGui::NewLine();
    ImGui::EndGroup();
    ImGui::PopStyleVar();
}

// --- label rows ----------------------------------------------------------------------

// Puts the next item on the current line at x (window coordinates).
static void same_line_at(f32 x)
{
    // The order matters: SameLine sets the cursor to the end of the last item, so x must be set
    // after it.
    ImGui::SameLine(0.0f, 0.0f);
    ImGui::SetCursorPosX(x);
}

struct LabelRow {
    // Both are measured before the label is drawn, so the value's right edge does not depend on
    // the label's width.
    f32 start, available;
};

// The formats are the callers' literals; only their arguments come from texts.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

static LabelRow label_row_label(const char* label_format, const char* label_argument)
{
    // The group opened here is closed in label_row_value, so the two functions must be called as a
    // pair.
    ImGui::BeginGroup();
    LabelRow row = {ImGui::GetCursorPosX(), ImGui::GetContentRegionAvail().x};
    ImGui::PushStyleColor(ImGuiCol_Text, table_colour(COLOURS_LISTS, CCOL_LISTS_STAT_HEADING));
    ImGui::Text(label_format, label_argument ? label_argument : "");
    ImGui::PopStyleColor();
    return row;
}

static void label_row_value(const LabelRow* row, const char* value, int zero, f32 right_pad)
{
    // With start 10, 200 available, a value 30 wide and a pad of 5, the value starts at 175 and
    // ends at 205.
    same_line_at(row->start + row->available - ImGui::CalcTextSize(value).x - right_pad);
    text_coloured(COLOURS_LISTS, zero ? CCOL_LISTS_STAT_ZERO : CCOL_LISTS_STAT_NONZERO, value);
    ImGui::EndGroup();
}

void draw_label_uint_row(const char* label_format, const char* label_argument, const char* value_format, u64 value,
                         f32 right_pad)
{
    LabelRow row = label_row_label(label_format, label_argument);
    char text[LABEL_ROW_VALUE_BYTES];
    snprintf(text, sizeof text, value_format, value);
    label_row_value(&row, text, value == 0, right_pad);
}

void draw_label_float_row(const char* label_format, const char* label_argument, const char* value_format,
                          const f32* value, f32 right_pad)
{
    f32 v = value ? *value : 0.0f;
    LabelRow row = label_row_label(label_format, label_argument);
    char text[LABEL_ROW_VALUE_BYTES];
    snprintf(text, sizeof text, value_format, (double)v);
    // Not-a-number is no zero: it shows in the colour of a value.
    label_row_value(&row, text, v == 0.0f, right_pad);
}

#pragma GCC diagnostic pop

// --- tooltip lines -------------------------------------------------------------------

static void number_text(f32 value, char* out, u32 size)
{
    text_format_number(value, out, size, 0, 0);
}

static void percent_text(f32 part, f32 whole, char* out, u32 size)
{
    // A whole below 1 counts as 1, which avoids a division by zero: 30 of 120 gives "(25%)" and 0
    // of 0 gives "(0%)".
    snprintf(out, size, "(%.0f%%)", (double)(part / fmaxf(whole, 1.0f) * 100.0f));
}

// One part line: its number, its percent at the value column and its label
// one column further.
static void damage_part_line(f32 part, f32 whole, f32 column, u32 label_id)
{
    f32 start = ImGui::GetCursorPosX();
    char number[64], percent[64];
    number_text(part, number, sizeof number);
    percent_text(part, whole, percent, sizeof percent);
    ImGui::TextUnformatted(number);
    same_line_at(start + column);
    ImGui::TextUnformatted(percent);
    same_line_at(start + column + font_scaled(3.8f));
    string_coloured(COLOURS_LISTS, CCOL_LISTS_INDEX_HOSTILE, label_id);
}

void draw_damage_line(f32 total, f32 seconds, const DamageParts* parts)
{
    char number[64], duration[64], per[80];
    number_text(total, number, sizeof number);
    text_format_duration(seconds, duration, sizeof duration, 0, 0, 1);
    snprintf(per, sizeof per, "/ %s", duration);
    // The percent column starts after the total's width and two item spacings; the part lines get
    // the same column, so their percents line up.
    f32 column = 2.0f * ImGui::GetStyle().ItemSpacing.x + ImGui::CalcTextSize(number).x;
    f32 start = ImGui::GetCursorPosX();
    ImGui::TextUnformatted(number);
    same_line_at(start + column + font_scaled(3.8f));
    text_coloured(COLOURS_LISTS, CCOL_LISTS_INDEX_HOSTILE, per);
    if (!parts)
        return;
    damage_part_line(parts->strike, total, column, 970);
    damage_part_line(parts->condition, total, column, 971);
    damage_part_line(parts->minions, total, column, 1039);
    // The shield part is measured against shield plus total, the others against the total alone:
    // 50 shield beside a total of 150 shows 25%.
    damage_part_line(parts->shield, parts->shield + total, column, 369);
}

static void health_values(f32 percent, f32 maximum, char* out, u32 size)
{
    // Rounding up keeps a small rest of health from showing as 0: 0.5 percent of 100 is written as
    // "1 / 100 (1%)".
    snprintf(out, size, "%.0f / %.0f (%.0f%%)", (double)ceilf(percent / 100.0f * maximum), (double)ceilf(maximum),
             (double)ceilf(percent));
}

void draw_health_line(const char* label, f32 percent, f32 maximum, f32 minion_percent, f32 minion_maximum)
{
    if (!label)
        label = "";
    const char* minions = string_table_text(1039);
    // The wider of the two labels sets the column. The minion label is measured even when its line
    // is not drawn, so the first line's values do not shift when it appears.
    f32 column = fmaxf(ImGui::CalcTextSize(label).x, ImGui::CalcTextSize(minions).x) + ImGui::GetTextLineHeight();
    f32 start = ImGui::GetCursorPosX();
    char values[128];
    text_coloured(COLOURS_LISTS, CCOL_LISTS_INDEX_HOSTILE, label);
    same_line_at(start + column);
    health_values(percent, maximum, values, sizeof values);
    ImGui::TextUnformatted(values);
    if (minion_maximum == 0.0f)
        return;
    text_coloured(COLOURS_LISTS, CCOL_LISTS_INDEX_HOSTILE, minions);
    same_line_at(start + column);
    health_values(minion_percent, minion_maximum, values, sizeof values);
    ImGui::TextUnformatted(values);
}

// --- pickers -------------------------------------------------------------------------

// The squad picker's word for "current": no entry has this address.
static const char squad_current_marker = 0;

const void* squad_history_current_marker()
{
    return &squad_current_marker;
}

static u32 entry_colour(int hovered, int shown)
{
    return hovered ? CCOL_WHITE : shown ? CCOL_LWHITE : CCOL_LGREY;
}

// One menu entry in its core colour; 1 when it was clicked. `id` keeps two
// entries of the same text apart.
static int picker_entry(const void* id, const char* text, u32 colour)
{
    ImGui::PushID(id);
    ImGui::PushStyleColor(ImGuiCol_Text, table_colour(COLOURS_CORE, colour));
    int clicked = ImGui::MenuItem(text);
    ImGui::PopStyleColor();
    ImGui::PopID();
    return clicked;
}

static void fight_text(char* out, u32 size, const char* start_time, const char* duration, const char* target)
{
    // The precisions bound the text to 101 bytes with a target, so it fits the callers' 160 bytes
    // uncut.
    if (target[0])
        snprintf(out, size, "%.16s, %.16s (%.64s)", start_time, duration, target);
    else
        snprintf(out, size, "%.16s, %.16s", start_time, duration);
}

static void memory_note()
{
    // The shift gives whole mebibytes, so with a setting of 256 the note appears from 257 MiB on.
    if ((heap_bytes_in_use >> 20) > main_state_get()->settings.target_mb_usage)
        string_coloured(COLOURS_CORE, CCOL_MGREY, 1043);
}

static void no_history(void** hovered)
{
    string_coloured(COLOURS_CORE, CCOL_LGREY, 672);
    *hovered = nullptr;
    memory_note();
}

static void ask_refresh()
{
    combat_state_get()->refresh_request = 1;
}

u32 draw_agent_history_picker(AgentRecord* agent, void** hovered)
{
    void* unused;
    if (!hovered)
        hovered = &unused;
    auto* data = agent ? (AgentFightData*)agent->fight_history : nullptr;
    if (!data) {
        no_history(hovered);
        return 0;
    }
    // The statistics pass trims the chain under this lock.
    agent_lock(agent);
    if (!data->history) {
        agent_unlock(agent);
        no_history(hovered);
        return 0;
    }
    // The caller's word carries the hover from one call to the next: the value stored last time
    // colours the entries now, and what is hovered now is stored at the end.
    void* before = *hovered;
    void* now = nullptr;
    // The agent's own address stands for the "current" entry, and a null pinned means that one is
    // shown.
    if (picker_entry(agent, string_table_text(1163), entry_colour(before == agent, !data->pinned))) {
        data->pinned = nullptr;
        ask_refresh();
    }
    if (ImGui::IsItemHovered())
        now = agent;
    u32 drawn = 0;
    for (FightSnapshot* s = data->history; s; s = s->older, drawn++) {
        // The pinned record can be the entry itself or one whose source is the entry; either marks
        // it as shown.
        int shown = data->pinned && (data->pinned == s || data->pinned->source == s);
        char text[160];
        fight_text(text, sizeof text, s->start_time, s->duration, s->target_name);
        if (picker_entry(s, text, entry_colour(before == s, shown))) {
            agent_pin_snapshot(agent, s);
            ask_refresh();
        }
        if (ImGui::IsItemHovered())
            now = s;
    }
    agent_unlock(agent);
    *hovered = now;
    memory_note();
    return drawn;
}

u32 draw_squad_history_picker(void** hovered)
{
    void* unused;
    if (!hovered)
        hovered = &unused;
    CombatState* cs = combat_state_get();
    FightState* fs = fight_state_get();
    combat_fight_lock(cs);
    if (!fs->history) {
        combat_fight_unlock(cs);
        no_history(hovered);
        return 0;
    }
    const void* current = squad_history_current_marker();
    void* before = *hovered;
    void* now = nullptr;
    if (picker_entry(current, string_table_text(1163), entry_colour(before == current, !fs->history_selected))) {
        // Unlike the agent picker, which changes the pin itself, this one leaves requests in the
        // combat state and does not touch history_selected.
        cs->history_back_request = 1;
        ask_refresh();
    }
    if (ImGui::IsItemHovered())
        now = (void*)current;
    u32 drawn = 0;
    for (SquadHistoryEntry* e = fs->history; e; e = e->older, drawn++) {
        char text[160];
        fight_text(text, sizeof text, e->start_time, e->duration, e->target_name);
        if (picker_entry(e, text, entry_colour(before == e, fs->history_selected == e))) {
            cs->history_pick_request = e;
            ask_refresh();
        }
        if (ImGui::IsItemHovered())
            now = e;
    }
    combat_fight_unlock(cs);
    *hovered = now;
    memory_note();
    return drawn;
}
