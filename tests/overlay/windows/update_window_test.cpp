// The update notice window in-process: what it shows for each way the
// add-on came in, the download started once on its first frame, the button
// only for a verified download out of combat, and what failed shown in
// place of the button. The download and close-and-update are stand-ins.
#include <gtest/gtest.h>
#include <windows.h>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <string>
#include "extensions/update_check.h"
#include "foundation/appearance.h"
#include "foundation/main_state.h"
#include "foundation/message_log.h"
#include "host/proxy_libraries.h"
#include "imgui.h"
#include "imgui_internal.h"
#include "overlay/panel_registry.h"
#include "overlay/string_table.h"
#include "overlay/windows/update_window.h"
#include "tests/support/test_game_window.h"
#include "tests/support/test_imgui.h"

namespace {

u32 downloads_started;
u32 close_and_update_calls;
int has_entry_answer;
int close_and_update_answer;
void count_download() { downloads_started++; }
int answer_has_entry(const wchar_t*) { return has_entry_answer; }
// Counts every call, whatever the answer. It writes to the error buffer only when it fails, and
// the window is expected to show that text after its own "error: ".
int answer_close_and_update(char* error, u32 size)
{
    close_and_update_calls++;
    if (!close_and_update_answer)
        snprintf(error, size, "failed to start update: rundll32: error 2 (not found)");
    return close_and_update_answer;
}

struct UpdateWindow : testing::Test {
    MainState* ms = main_state_get();
    PanelRegistry* registry = panel_registry_get();
    PanelRecord* panel = nullptr;
    ImGuiContext* context = nullptr;
    // These initialisers run when the fixture is constructed, before SetUp replaces the originals,
    // so they hold the values to put back.
    UpdateCheckPoints kept_check = update_check_points;
    UpdateWindowPoints kept_window = update_window_points;
    f32 colours[CCOL_CORE_COUNT * 4] = {};
    f32* kept_colours = nullptr;
    UpdateState kept_update = {};
    char remote[40] = "0dd089172aed02b5b2533dd5188a0765";
    char local[40] = "292f3e42e815f126c924e1e686e4c0c7";
    wchar_t module[64] = L"C:\\Games\\Q\\d3d11.dll";
    wchar_t* kept_module = nullptr;
    u32 kept_entry[2] = {proxy_entry_d3d11, proxy_entry_export};

    void SetUp() override
    {
        msglog_errors_added = nullptr; // no hook-errors window behind these
        msglog_construct(msglog_get());
        string_table_fill_defaults();
        memset(panel_callbacks, 0, sizeof panel_callbacks);
        panel_registry_construct(registry);
        update_window_connect();
        downloads_started = close_and_update_calls = 0;
        has_entry_answer = close_and_update_answer = 1;
        // Only counts, so no download happens and nothing marks one as verified. Tests that need
        // the mark set it themselves.
        update_check_points.start_download = count_download;
        update_window_points = {answer_has_entry, answer_close_and_update};
        for (u32 i = 0; i < CCOL_CORE_COUNT * 4; i++)
            colours[i] = 1.0f;
        kept_colours = ms->colours_core;
        // The global keeps a pointer into this fixture, as do the update state and the module path
        // set below. TearDown must restore them all before the object is gone.
        ms->colours_core = colours;
        kept_update = ms->update;
        // Each date is one number made of year, month and day digits. The window is expected to
        // print it with dashes between the parts.
        ms->update = {20261227, remote, 20241226, local};
        kept_module = ms->module_path;
        ms->module_path = module;
        // Read after the callbacks were cleared and update_window_connect has run. Copying the
        // slot any earlier could put a cleared pointer into the setup.
        PanelSetup setup = {panel_callbacks[PANEL_VERCHECK], 1, 0, 1, 1, 0};
        panel = panel_reserve(registry, "vercheck");
        // The data block is attached before the record is published, so the draw function finds it
        // from its first frame.
        panel_data(panel, UPDATE_NOTICE_DATA_BYTES);
        panel_publish(panel, &setup);
        context = ImGui::CreateContext();
        test_imgui_prepare(ImVec2(800, 600));
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    }
    void TearDown() override
    {
        ImGui::DestroyContext(context);
        update_check_points = kept_check;
        update_window_points = kept_window;
        ms->colours_core = kept_colours;
        ms->update = kept_update;
        ms->module_path = kept_module;
        proxy_entry_d3d11 = kept_entry[0];
        proxy_entry_export = kept_entry[1];
    }
    void frame(u32 in_combat = 0)
    {
        ImGui::NewFrame();
        panel->draw(panel, 1, in_combat);
        ImGui::EndFrame();
    }
    // What one frame printed, through the toolkit's text log.
    std::string logged_frame(u32 in_combat = 0)
    {
        return logged_frame_of([&] { panel->draw(panel, 1, in_combat); });
    }
    // Only the part from ### on decides the ID, so the visible title may change without breaking
    // this lookup.
    ImGuiWindow* window() { return ImGui::FindWindowByName("ostrel###vercheck"); }
    // Down the window's left part until the button is hovered: its place.
    bool find_button(ImVec2* at)
    {
        ImGuiWindow* w = window();
        if (!w)
            return false;
        // Built from the same string table entry as the button's label, so the search does not
        // depend on the wording.
        ImGuiID id = w->GetID(string_table_text(1054));
        for (f32 y = w->Pos.y; y < w->Pos.y + w->Size.y; y += 2) {
            ImGui::GetIO().MousePos = ImVec2(w->Pos.x + 20, y);
            // Two frames for each position: the first draws the button under the mouse, and the
            // second's NewFrame moves that hover into HoveredIdPreviousFrame, which is what gets
            // compared.
            frame();
            frame();
            if (GImGui->HoveredIdPreviousFrame == id) {
                *at = ImGui::GetIO().MousePos;
                return true;
            }
        }
        return false;
    }
    // An ImGui button fires on release, over the item where the press began, so the press and the
    // release need a frame each. The combat flag goes to all three frames, so the button sees the
    // same state throughout.
    void click(ImVec2 at, u32 in_combat = 0)
    {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = at;
        frame(in_combat);
        io.MouseDown[0] = true;
        frame(in_combat);
        io.MouseDown[0] = false;
        frame(in_combat);
    }
    void verified() { panel->data[UPDATE_NOTICE_VERIFIED] = 1; }
    // The notice of a verified download, the add-on in as the game's own
    // d3d11: its button's place.
    bool verified_notice_button(ImVec2* at)
    {
        proxy_entry_d3d11 = 11;
        proxy_entry_export = 4;
        // Comes before the mark, so the notice has already started its download and its window
        // exists for the search.
        frame();
        verified();
        return find_button(at);
    }
};

TEST_F(UpdateWindow, WhatItShowsFollowsHowTheAddOnCameIn)
{
    // The three ways in differ in two answers: an outside loader adds the warning but still
    // downloads, while the factory export shows neither the warning nor a download.
    struct Case {
        const char* label;
        u32 d3d11, export_number;
        bool loader_warning, download;
    };
    const Case cases[] = {
        {"Direct3D 11 export", 11, 4, false, true},
        {"outside loader", 1, 0, true, true},
        {"factory export", 0, 6, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        proxy_entry_d3d11 = c.d3d11;
        proxy_entry_export = c.export_number;
        // The rows share one panel. Without clearing this mark, a download started by one row
        // would keep the next row from starting its own.
        panel->data[UPDATE_NOTICE_STARTED] = 0;
        downloads_started = 0;
        std::string first = logged_frame();
        // The update text is looked for in the second frame only, after the first has started the
        // download. Nothing is verified here, so the text alone does not mean that the button
        // works. The count, read after both frames, shows that the second did not start another
        // download.
        std::string second = logged_frame();
        EXPECT_NE(first.find("available"), std::string::npos) << first;
        EXPECT_NE(first.find("2026-12-27"), std::string::npos) << first;
        EXPECT_NE(first.find(remote), std::string::npos);
        EXPECT_NE(first.find("2024-12-26"), std::string::npos);
        EXPECT_NE(first.find(local), std::string::npos);
        EXPECT_NE(first.find("Try clearing browser cache"), std::string::npos);
        EXPECT_EQ(first.find("Updating may fail or crash") != std::string::npos, c.loader_warning);
        EXPECT_EQ(downloads_started, c.download ? 1u : 0u) << "started once, on the first frame";
        EXPECT_EQ(second.find("update and restart") != std::string::npos, c.download) << second;
    }
}

TEST_F(UpdateWindow, TheButtonWorksOnlyForAVerifiedDownloadOutOfCombat)
{
    ImVec2 at;
    ASSERT_TRUE(verified_notice_button(&at));
    // Each of the first two rows breaks just one condition, and the last meets both. The button's
    // place is found once, with the download verified and out of combat, and used for all three.
    struct Case {
        const char* label;
        u8 verified;
        u32 in_combat;
        u32 calls;
    };
    const Case cases[] = {
        {"not verified", 0, 0, 0},
        {"in combat", 1, 1, 0},
        {"verified, out of combat", 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        close_and_update_calls = 0;
        panel->data[UPDATE_NOTICE_VERIFIED] = c.verified;
        click(at, c.in_combat);
        EXPECT_EQ(close_and_update_calls, c.calls);
    }
    EXPECT_EQ(panel->data[UPDATE_NOTICE_VERIFIED], 1) << "marked again after the start";
}

TEST_F(UpdateWindow, WhatFailedIsShownInPlaceOfTheButton)
{
    ImVec2 at;
    ASSERT_TRUE(verified_notice_button(&at));
    // The first row lets the start succeed, so its error can only come from the missing entry. The
    // second has the entry, and its text is the one answer_close_and_update writes.
    struct Case {
        const char* label;
        int has_entry, started;
        const char* shown;
    };
    const Case cases[] = {
        {"no close-and-update entry in the update", 0, 1, "error: failed to get export from update"},
        {"rundll32 did not start", 1, 0, "error: failed to start update: rundll32: error 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        *(const char**)(panel->data + UPDATE_NOTICE_ERROR) = nullptr;
        // The error was cleared just above, which brings the button back to the same place for
        // this row's click. The verified mark from the start of the test has to hold as well.
        has_entry_answer = c.has_entry;
        close_and_update_answer = c.started;
        click(at);
        // The error is read in a frame after the click, where it must have taken the button's
        // place.
        std::string text = logged_frame();
        EXPECT_NE(text.find(c.shown), std::string::npos) << text;
        EXPECT_EQ(text.find("update and restart"), std::string::npos) << text;
    }
    // A failed download is shown the same way.
    *(const char**)(panel->data + UPDATE_NOTICE_ERROR) = nullptr;
    // The text is passed without "error: ", which the window puts in front when it draws.
    update_notice_set_error("failed to verify ostrel update, hash mismatch: 00");
    std::string text = logged_frame();
    EXPECT_NE(text.find("error: failed to verify ostrel update, hash mismatch: 00"), std::string::npos) << text;
}

} // namespace
