/*
 * Draws the update notice: the remote and the local build by date and digest, and under them a row
 * that fetches the update and starts it. The row's progress lives in the panel's data block, so
 * each frame picks up where the last one stopped. The first draw asks for the download, and later
 * draws show either an error or a button that works once the verified byte is set and the player
 * is out of combat. A press looks for the needed export in the downloaded file, then starts the
 * close-and-update; a failure lands in the error slot and the errors log.
 */
#include "overlay/windows/update_window.h"
#include <windows.h>
#include <cstdio>
#include <cstring>
#include "extensions/close_and_update.h"
#include "extensions/extension_slots.h"
#include "extensions/update_check.h"
#include "foundation/appearance.h"
#include "foundation/log_file.h"
#include "foundation/main_state.h"
#include "foundation/message_log.h"
#include "host/proxy_libraries.h"
#include "imgui.h"
#include "overlay/draw_helpers.h"
#include "overlay/panel_registry.h"
#include "overlay/string_table.h"
#include "overlay/window_placement.h"

static int update_has_entry(const wchar_t* update_path)
{
    ExtFileExports exports = {};
    return ext_read_file_exports(update_path, &exports) && exports.c_closeandupdate;
}

static int start_close_and_update(char* error, u32 error_size)
{
    return update_close_and_update_start(main_state_get(), error, error_size);
}

// A press reaches both of its steps through these pointers, so either can be replaced without
// touching the window.
UpdateWindowPoints update_window_points = {update_has_entry, start_close_and_update};

static void build_line(u32 label_id, u32 label_colour, f32 column, u32 date, const char* digest)
{
    ImGui::PushStyleColor(ImGuiCol_Text, overlay_core_colour(label_colour));
    ImGui::TextUnformatted(string_table_text(label_id));
    ImGui::PopStyleColor();
    ImGui::SameLine(column);
    // The date is one decimal number, year first: 20240315 splits into 20240315 / 10000 = 2024,
    // 202403 % 100 = 3 and 20240315 % 100 = 15, shown as 2024-03-15.
    ImGui::Text(" %04u-%02u-%02u", date / 10000, date / 100 % 100, date % 100);
    ImGui::SameLine(0, 0);
    ImGui::PushStyleColor(ImGuiCol_Text, overlay_core_colour(CCOL_DGREY));
    ImGui::Text("  %s", digest ? digest : "");
    ImGui::PopStyleColor();
}

static void build_lines(const UpdateState* u)
{
    f32 wider = ImGui::CalcTextSize(string_table_text(708)).x;
    f32 other = ImGui::CalcTextSize(string_table_text(709)).x;
    // Both dates start after the wider of the two labels, so they line up in any language.
    f32 column = ImGui::GetCursorPosX() + (wider > other ? wider : other);
    build_line(708, CCOL_LGREEN, column, u->remote_date, u->remote_digest);
    build_line(709, CCOL_LYELLOW, column, u->local_date, u->local_digest);
}

static void coloured_text(u32 colour, const char* text)
{
    ImGui::PushStyleColor(ImGuiCol_Text, overlay_core_colour(colour));
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
}

// The data block keeps only a pointer that later frames read, while press_update passes a buffer
// on its stack, so the text is copied to static storage first. There is one such buffer: a new
// error overwrites the previous one, and longer text is cut.
static void set_error(u8* data, const char* text)
{
    static char kept[UPDATE_ERROR_BYTES];
    snprintf(kept, sizeof kept, "%s", text);
    // The release store pairs with the acquire load in update_row, so whoever sees the pointer
    // also sees the finished text.
    __atomic_store_n((const char**)(data + UPDATE_NOTICE_ERROR), (const char*)kept, __ATOMIC_RELEASE);
}

static void press_update(u8* data)
{
    static const char warning_colour[] = "FFFF60";
    wchar_t path[UPDATE_ARGUMENT_PATH_CHARS];
    // The path is tested first, so the export check never gets an unfilled buffer, and nothing is
    // started unless both succeed.
    if (!update_file_path(main_state_get(), path, UPDATE_ARGUMENT_PATH_CHARS) || !update_window_points.has_entry(path)) {
        set_error(data, "failed to get export from update");
        msglog_add_line(msglog_get(), MSGLOG_ERRORS, "<c=#%s>warning</c>: failed to get export from update",
                        warning_colour);
        return;
    }
    char error[UPDATE_ERROR_BYTES] = {};
    if (!update_window_points.close_and_update(error, sizeof error)) {
        set_error(data, error);
        msglog_add_line(msglog_get(), MSGLOG_ERRORS, "<c=#%s>warning</c>: %s", warning_colour, error);
        return;
    }
    data[UPDATE_NOTICE_VERIFIED] = 1;
}

// The download, what failed, or the button: only when the add-on came in
// through the Direct3D 11 library or an outside loader.
static void update_row(u8* data, u32 in_combat)
{
    if (!data[UPDATE_NOTICE_STARTED]) {
        // Set before the call, so the download is asked for once and not again on each frame.
        data[UPDATE_NOTICE_STARTED] = 1;
        update_check_points.start_download();
        return;
    }
    // An error takes the place of the button, so after a failed press there is no second try while
    // the pointer stays set.
    const char* error = __atomic_load_n((const char**)(data + UPDATE_NOTICE_ERROR), __ATOMIC_ACQUIRE);
    if (error) {
        ImGui::PushStyleColor(ImGuiCol_Text, overlay_core_colour(CCOL_LRED));
        ImGui::Text("%s: %s", string_table_text(1055), error);
        ImGui::PopStyleColor();
        return;
    }
    bool verified = __atomic_load_n(&data[UPDATE_NOTICE_VERIFIED], __ATOMIC_ACQUIRE) != 0;
    // Worked out once and used for both the push and the pop of the colour, which therefore always
    // match.
    bool enabled = verified && !in_combat;
    ImGui::BeginDisabled(!enabled);
    if (enabled)
        ImGui::PushStyleColor(ImGuiCol_Text, overlay_core_colour(CCOL_LGREEN));
    bool pressed = ImGui::Button(string_table_text(1054));
    if (enabled)
        ImGui::PopStyleColor();
    ImGui::EndDisabled();
    if (pressed && enabled)
        press_update(data);
}

void update_notice_window_draw(PanelRecord* panel, u32, u32 in_combat)
{
    // Only the low byte counts as the visible switch: a value of 0x100 is treated as hidden.
    if (!(panel->visible & 0xFF))
        return;
    u8* data = panel_data(panel, UPDATE_NOTICE_DATA_BYTES);
    window_title_compose(panel->title, PANEL_TEXT_BYTES, "ostrel", "vercheck");
    int flags = window_begin_flags(panel) | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoResize;
    if (ImGui::Begin(panel->title, nullptr, flags)) {
        window_apply_anchor(panel);
        window_store_rect(panel);
        build_lines(&main_state_get()->update);
        if (proxy_entry_export == 0)
            coloured_text(CCOL_LRED, string_table_text(1064));
        coloured_text(CCOL_MGREY, string_table_text(1052));
        if (proxy_entry_d3d11 == 11 || proxy_entry_d3d11 == 1)
            update_row(data, in_combat);
    }
    // Outside the condition, because ImGui wants End even when Begin returned false.
    ImGui::End();
}

void update_window_connect()
{
    panel_set_callbacks(panel_registry_get(), PANEL_VERCHECK, update_notice_window_draw, nullptr, nullptr);
}
