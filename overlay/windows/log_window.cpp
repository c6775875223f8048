// The log window and the hook-errors window.
//
// Sections:
//   rules       options repair, kind filters, the listing under the lock
//   channels    the names the log window lists
//   log window  top row, channel column, message child
//   hook errors
#include "overlay/windows/log_window.h"
#include <cstdio>
#include <cstring>
#include "foundation/appearance.h"
#include "foundation/heap.h"
#include "foundation/main_state.h"
#include "imgui.h"
#include "imgui_internal.h"
#include "overlay/draw_helpers.h"
#include "overlay/panel_registry.h"
#include "overlay/string_table.h"
#include "overlay/window_placement.h"

// --- rules -------------------------------------------------------------------------

int log_kind_hide_byte(u32 kind)
{
    // Kinds 1 to 11 in order; 2 and 10 (activations) share a byte.
    static const int bytes[12] = {-1, 8, 9, 10, 11, 12, 13, 14, 15, 17, 9, 19};
    // A result of -1 means the kind has no hide byte, so line_wanted keeps the line. Kind 0 and
    // any kind past the table both end there, and the range test comes before the table is
    // indexed.
    return kind < 12 ? bytes[kind] : -1;
}

// Runs on each draw of an open log window, before anything reads the options. A line count of 0
// becomes the default and one above the most allowed becomes the cap. A negative count passes
// through unchanged, and log_list_lines then lists nothing for it.
void log_params_repair(u8* params, const LogWindowData* data)
{
    i32 lines;
    // The options are a plain byte block, so the count is copied out and back rather than read
    // through a cast pointer, which could break alignment or aliasing rules.
    memcpy(&lines, params + LOG_PARAM_LINES, sizeof lines);
    if (lines == 0)
        lines = LOG_DEFAULT_LINES;
    else if (lines > LOG_MOST_LINES)
        lines = LOG_CAPPED_LINES;
    memcpy(params + LOG_PARAM_LINES, &lines, sizeof lines);
    u8 channel = params[LOG_PARAM_CHANNEL];
    // The range test must come first, since the byte then indexes channel_names. A channel without
    // a name can't be picked in the column either, so the choice falls back to channel 0.
    if (channel >= MSGLOG_CHANNELS || !data->channel_names[channel])
        params[LOG_PARAM_CHANNEL] = 0;
}

// The text filter applies to every kind, including 0. It is case-sensitive and looks at the
// message text alone, not at the time shown beside it. Kind 0 then depends on list_kind0 only,
// while other kinds depend on their hide byte; null params hide nothing.
static u32 line_wanted(const MessageLine* line, const LogListRules* rules)
{
    if (rules->filter && rules->filter[0] && !strstr(line->text, rules->filter))
        return 0;
    u32 kind = line->kind;
    if (kind == 0)
        return rules->list_kind0;
    int hide = rules->params ? log_kind_hide_byte(kind) : -1;
    return hide < 0 || !rules->params[hide];
}

// Works in two passes: it walks back from the newest line collecting wanted lines, then draws them
// in the order asked for. The limit counts lines kept, not lines visited, so a narrow filter
// reaches further back. Returns the number collected, or LOG_LIST_BUSY, which callers must tell
// apart from an empty list.
u32 log_list_lines(MessageLog* log, const LogListRules* rules, LogLineDraw draw, void* user)
{
    if (rules->limit < 1 || rules->channel >= MSGLOG_CHANNELS)
        return 0;
    // Writers hold the lock for the whole of an addition: while one does, the
    // newest line may be half written, so this frame lists nothing.
    if (!TryEnterCriticalSection(&log->lock))
        return LOG_LIST_BUSY;
    u32 count = 0;
    // The limit is at least 1 here, so the size is never zero or negative. If the allocation
    // fails, the lock is still released and the result is 0.
    auto** found = (MessageLine**)heap_alloc((u64)rules->limit * sizeof(MessageLine*));
    if (found) {
        MessageLine* newest = msglog_line_prev(log, rules->channel, nullptr, nullptr);
        for (MessageLine* line = newest; line && count < (u32)rules->limit;
             line = msglog_line_prev(log, rules->channel, line, newest)) {
            // A line with empty text ends the walk instead of being skipped.
            if (!line->text[0])
                break;
            if (line_wanted(line, rules))
                found[count++] = line;
        }
        // The array holds pointers to the log's own lines, not copies, so drawing has to finish
        // before the lock is left. Lines were collected newest first: with three found and
        // newest_first 0, the indices drawn are 2, 1, 0, which puts the newest at the bottom.
        for (u32 i = 0; i < count; i++)
            draw(found[rules->newest_first ? i : count - 1 - i], user);
        heap_free(found);
    }
    lock_leave(&log->lock);
    return count;
}

// --- channels ----------------------------------------------------------------------

static LogWindowData* log_data_of(PanelRegistry* registry)
{
    PanelRecord* log = registry->panels ? panel_find(registry, "log") : nullptr;
    return log ? (LogWindowData*)panel_data(log, sizeof(LogWindowData)) : nullptr;
}

void log_window_name_channels(MainState*)
{
    LogWindowData* data = log_data_of(panel_registry_get());
    if (!data)
        return;
    const char* names[STRING_TABLE_LOG_CHANNEL_NAMES];
    string_table_log_channel_names(names);
    // Only the pointers are stored, so the strings must stay valid for as long as the window may
    // draw them.
    for (u32 i = 0; i < STRING_TABLE_LOG_CHANNEL_NAMES; i++)
        data->channel_names[i] = names[i];
    data->channel_hovered = LOG_NO_CHANNEL;
}

// Until this runs, a null name keeps the errors channel out of the column. Setting it makes
// channel_list show the entry and log_params_repair accept it as a choice.
void log_window_name_errors_channel(PanelRegistry* registry)
{
    if (LogWindowData* data = log_data_of(registry))
        data->channel_names[MSGLOG_ERRORS] = string_table_text(1041);
}

// --- log window --------------------------------------------------------------------

static void draw_line(const MessageLine* line, void*)
{
    ImGui::PushStyleColor(ImGuiCol_Text, overlay_core_colour(CCOL_LGREY));
    ImGui::TextUnformatted(line->time);
    ImGui::PopStyleColor();
    ImGui::SameLine();
    draw_tagged_text(line->text, 0);
}

static void size_constraints()
{
    ImGui::SetNextWindowSizeConstraints(ImVec2(font_scaled(38.0f), font_scaled(9.5f)), ImVec2(2000.0f, 2000.0f));
}

// Closing the window through its button clears the open byte.
static void keep_open_byte(PanelRecord* panel, bool open)
{
    // Only the low byte is cleared; the higher bits of the word keep their values.
    if (!open)
        panel->visible &= ~0xFFu;
}

static void checkbox_word(u32 text_id, u32* word)
{
    // Any nonzero word shows as ticked, and the word is rewritten only on a click, when it becomes
    // exactly 0 or 1.
    bool on = *word != 0;
    if (ImGui::Checkbox(string_table_text(text_id), &on))
        *word = on ? 1 : 0;
}

// A checkbox ticked while the byte is 0.
static void checkbox_off_byte(u32 text_id, u8* byte)
{
    bool on = *byte == 0;
    if (ImGui::Checkbox(string_table_text(text_id), &on))
        *byte = on ? 0 : 1;
}

static void spacer()
{
    ImGui::SameLine();
    ImGui::TextUnformatted(" ");
    ImGui::SameLine();
}

static void top_row(u8* params, LogWindowData* data)
{
    MainState* ms = main_state_get();
    char label[PANEL_TEXT_BYTES + 16];
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    // ImGui takes the widget's identity from the part starting at ###, so the visible text can
    // change with the string table without the field losing its state.
    snprintf(label, sizeof label, "%s###loglines", string_table_text(422));
    ImGui::PushItemWidth(font_scaled(5.0f));
    i32 lines;
    memcpy(&lines, params + LOG_PARAM_LINES, sizeof lines);
    // Steps of 0 leave out the plus and minus buttons. The new value is repaired only at the next
    // draw, but message_child reads it in this one, so an entered 0 lists nothing for one frame.
    if (ImGui::InputInt(label, &lines, 0, 0))
        memcpy(params + LOG_PARAM_LINES, &lines, sizeof lines);
    ImGui::PopItemWidth();
    spacer();
    snprintf(label, sizeof label, "%s###logfilter", string_table_text(398));
    ImGui::PushItemWidth(font_scaled(10.0f));
    ImGui::InputText(label, data->filter, LOG_FILTER_BYTES);
    ImGui::PopItemWidth();
    spacer();
    checkbox_off_byte(438, &params[LOG_PARAM_AUTOSCROLL_OFF]);
    spacer();
    checkbox_word(423, &ms->settings.suppress_logging);
    spacer();
    checkbox_word(830, &ms->settings.log_to_file);
    ImGui::PopStyleVar();
}

static void channel_list(u8* params, LogWindowData* data)
{
    string_table_draw_text(418);
    ImGui::Indent(7.0f);
    bool hovered_now = false;
    for (u32 i = 0; i < MSGLOG_CHANNELS; i++) {
        const char* name = data->channel_names[i];
        if (!name)
            continue;
        // The hover colour uses the index stored by the previous frame, because ImGui can only
        // report hovering once the text has been submitted. Hover wins over the chosen channel's
        // colour.
        u32 colour = data->channel_hovered == i ? CCOL_WHITE : params[LOG_PARAM_CHANNEL] == i ? CCOL_LWHITE : CCOL_LGREY;
        ImGui::PushStyleColor(ImGuiCol_Text, overlay_core_colour(colour));
        ImGui::TextUnformatted(name);
        ImGui::PopStyleColor();
        if (ImGui::IsItemHovered()) {
            data->channel_hovered = i;
            hovered_now = true;
        }
        if (ImGui::IsItemClicked())
            params[LOG_PARAM_CHANNEL] = (u8)i;
    }
    data->hovered_this_frame = hovered_now;
    if (!hovered_now)
        data->channel_hovered = LOG_NO_CHANNEL;
    ImGui::Unindent(7.0f);
}

static void kind_filters(u8* params)
{
    // This hides the checkboxes only. message_child passes the options for every channel, so hide
    // bytes set here still filter lines in channels where the boxes aren't shown.
    if (params[LOG_PARAM_CHANNEL] > MSGLOG_COMBAT_SQUAD)
        return;
    string_table_draw_text(426);
    f32 indent = font_scaled(0.2f);
    ImGui::Indent(indent);
    // Each byte must match log_kind_hide_byte: byte 9, for example, covers kinds 2 and 10 with one
    // box. Bytes 13 and 15, for kinds 6 and 8, have no box here.
    static const struct {
        u16 text_id;
        u8 byte;
    } kinds[] = {{427, 8}, {428, 9}, {429, 10}, {430, 11}, {431, 12}, {433, 14}, {437, 17}, {439, 19}};
    for (const auto& k : kinds)
        checkbox_off_byte(k.text_id, &params[k.byte]);
    ImGui::Unindent(indent);
}

static void message_child(u8* params, LogWindowData* data)
{
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    if (ImGui::BeginChild("###logmessages", ImVec2(0, 0))) {
        // Where the view was at the end of the last frame's content.
        bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
        i32 limit;
        memcpy(&limit, params + LOG_PARAM_LINES, sizeof limit);
        // Lists kind 0 lines too, and puts the newest last, which is why following the log means
        // scrolling to the bottom.
        LogListRules rules = {params[LOG_PARAM_CHANNEL], limit, data->filter, params, 1, 0};
        if (log_list_lines(msglog_get(), &rules, draw_line, nullptr) == LOG_LIST_BUSY) {
            // Nothing listed, yet the list keeps last frame's height: an
            // empty child would have its scroll clamped to 0 by the next
            // frame, and a view the user scrolled up would jump.
            ImGui::Dummy(ImVec2(0.0f, ImGui::GetCurrentWindow()->ContentSize.y));
        } else if (!params[LOG_PARAM_AUTOSCROLL_OFF] && at_end) {
            // The cursor now stands below the last line, and 1.0 aligns it with the bottom edge.
            // Requiring at_end leaves a view alone once the user has scrolled up.
            ImGui::SetScrollHereY(1.0f);
        }
    }
    // ImGui needs EndChild whatever BeginChild returned, so it stays outside the if.
    ImGui::EndChild();
    ImGui::PopStyleVar();
}

void log_window_draw(PanelRecord* panel, u32, u32)
{
    if (!(panel->visible & 0xFF))
        return;
    u8* params = panel_params(panel, LOG_PARAMS_BYTES);
    auto* data = (LogWindowData*)panel_data(panel, sizeof(LogWindowData));
    // The filter is handed to strstr and to the text field, both of which need a terminated
    // string.
    data->filter[LOG_FILTER_BYTES - 1] = 0;
    log_params_repair(params, data);
    // ImGui applies these limits to the next window begun, so the call has to precede Begin.
    size_constraints();
    window_build_title(panel, string_table_text(390));
    int flags = window_begin_flags(panel) | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                ImGuiWindowFlags_NoCollapse;
    bool open = true;
    if (ImGui::Begin(panel->title, &open, flags)) {
        window_store_rect(panel);
        top_row(params, data);
        // EndTable may be called only when BeginTable returned true, unlike End below. The fixed
        // column fits the channel names and filters; the stretched one gives the messages the
        // remaining width.
        if (ImGui::BeginTable("###tblogmain", 2)) {
            ImGui::TableSetupColumn("###collogopts", ImGuiTableColumnFlags_WidthFixed);
            ImGui::TableSetupColumn("###collogmsgs", ImGuiTableColumnFlags_WidthStretch);
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
            channel_list(params, data);
            kind_filters(params);
            ImGui::PopStyleVar();
            ImGui::TableSetColumnIndex(1);
            message_child(params, data);
            ImGui::EndTable();
        }
    }
    ImGui::End();
    keep_open_byte(panel, open);
}

// --- hook errors -------------------------------------------------------------------

void hookerr_window_draw(PanelRecord* panel, u32, u32)
{
    if (!(panel->visible & 0xFF))
        return;
    // This window's data is a single byte, the state of the checkbox in its right-click menu.
    u8* show_old = panel_data(panel, 1);
    window_title_compose(panel->title, PANEL_TEXT_BYTES, "ostrel", "hookerr");
    size_constraints();
    bool open = true;
    if (ImGui::Begin(panel->title, &open, window_begin_flags(panel))) {
        window_store_rect(panel);
        if (ImGui::BeginPopupContextWindow("###pconf", ImGuiPopupFlags_MouseButtonRight)) {
            ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
            bool on = *show_old != 0;
            if (ImGui::Checkbox("show old messages", &on))
                *show_old = on ? 1 : 0;
            ImGui::PopStyleVar();
            ImGui::EndPopup();
        }
        // Nothing writes lines of kind 0 yet; the option is there for them.
        LogListRules rules = {MSGLOG_ERRORS, HOOKERR_LINES, nullptr, nullptr, *show_old, 1};
        // With no filter and no params, only kind 0 can be left out. The result is ignored, so a
        // busy log leaves the list blank for that frame.
        log_list_lines(msglog_get(), &rules, draw_line, nullptr);
    }
    ImGui::End();
    keep_open_byte(panel, open);
}

void log_windows_connect()
{
    PanelRegistry* registry = panel_registry_get();
    panel_set_callbacks(registry, PANEL_LOG, log_window_draw, nullptr, nullptr);
    panel_set_callbacks(registry, PANEL_HOOKERR, hookerr_window_draw, nullptr, nullptr);
    // The registry calls back through this pointer, so the errors channel is named from there and
    // not by log_window_name_channels.
    panel_hookerr_opened = log_window_name_errors_channel;
}
