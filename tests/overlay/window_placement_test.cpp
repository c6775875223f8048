// Window placement: anchored positions as tables, the one-hot corner rule,
// titles cut on a character boundary keeping their id, and the Begin flags.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "foundation/main_state.h"
#include "imgui.h"
#include "overlay/panel_registry.h"
#include "overlay/window_placement.h"
#include "overlay/window_proc.h"
#include "tests/support/test_imgui.h"

namespace {

// Takes the place of the real keyboard for the movelock checks; fake_modifiers hands it out.
u32 modifiers_down;
u32 fake_modifiers(MainState*)
{
    return modifiers_down;
}

// Each test gets a freshly constructed registry with two windows: panel is the one being placed,
// anchor the one it may follow. The main state and the registry are shared by the whole process,
// so the settings and the window procedure's points are put back afterwards.
struct Placement : testing::Test {
    MainState* ms = main_state_get();
    PanelRegistry* registry = panel_registry_get();
    PanelRecord* panel = nullptr;
    PanelRecord* anchor = nullptr;
    SettingsBlock saved_settings;

    void SetUp() override
    {
        saved_settings = ms->settings;
        ms->settings_file_path = nullptr;
        memset(panel_callbacks, 0, sizeof panel_callbacks);
        panel_registry_construct(registry);
        registry->client = RECT{0, 0, 1920, 1080};
        panel = panel_create(registry, "chcli0", nullptr);
        anchor = panel_create(registry, "anchorwin", nullptr);
        anchor->position[0] = 100;
        anchor->position[1] = 200;
        anchor->size[0] = 50;
        anchor->size[1] = 60;
    }
    void TearDown() override
    {
        ms->settings = saved_settings;
        window_proc_points = WindowProcPoints{};
    }
    // Writes the fields directly, past the one-hot rule, so a test can set several corners at
    // once. The low byte of anchoring is the screen mode; corner_bytes has one byte per corner,
    // from the lowest: top-left, top-right, bottom-left, bottom-right.
    void screen(u32 corner_bytes, i32 x, i32 y)
    {
        panel->anchoring = 1;
        panel->anchor_corners = corner_bytes;
        panel->x = x;
        panel->y = y;
    }
    // The second byte of anchoring is the window mode. Here the corners are single bits: the low
    // four pick the anchor's corner and the high four this window's own, each in the order
    // top-left, top-right, bottom-left, bottom-right. So 0x24 puts the own top-right corner at the
    // anchor's bottom-left.
    void relative(const char* to, u32 bits, i32 x, i32 y)
    {
        panel->anchoring = 0x100;
        panel->anchor_corners = bits;
        snprintf(panel->anchor_window, PANEL_TEXT_BYTES, "%s", to);
        panel->x = x;
        panel->y = y;
    }
};

TEST_F(Placement, ScreenCorners)
{
    // The offsets run inwards from the chosen corner. A 300 x 200 window with offsets 10, 20 gets
    // 1920 - 300 - 10 = 1610 from the right edge and 1080 - 200 - 20 = 860 from the bottom edge.
    const struct { const char* what; u32 corners; f32 x, y; } cases[] = {
        {"top-left", 0x00000001, 10, 20},
        {"top-right", 0x00000100, 1610, 20},
        {"bottom-left", 0x00010000, 10, 860},
        {"bottom-right", 0x01000000, 1610, 860},
        {"none places like top-left", 0, 10, 20},
        {"bottom-right wins over the others", 0x01010101, 1610, 860},
        {"bottom-left wins over top-right", 0x00010100, 10, 860},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        screen(c.corners, 10, 20);
        f32 at[2] = {-1, -1};
        ASSERT_EQ(window_anchor_position(registry, panel, 300, 200, at), 1u);
        EXPECT_EQ(at[0], c.x);
        EXPECT_EQ(at[1], c.y);
    }
}

TEST_F(Placement, ScreenCornersOfAClientAreaThatDoesNotStartAtZero)
{
    // Right and bottom are edges, not a width and height: 805 - 100 = 705 and 607 - 50 = 557. From
    // the top-left corner the client area's own start is added: 5 + 3 = 8 and 7 + 4 = 11.
    registry->client = RECT{5, 7, 805, 607};
    screen(0x01000000, 0, 0);
    f32 at[2];
    window_anchor_position(registry, panel, 100, 50, at);
    EXPECT_EQ(at[0], 705);
    EXPECT_EQ(at[1], 557);
    screen(1, 3, 4);
    window_anchor_position(registry, panel, 100, 50, at);
    EXPECT_EQ(at[0], 8);
    EXPECT_EQ(at[1], 11);
}

TEST_F(Placement, FollowsTheAnchorWindowCorners)
{
    // Anchor at (100, 200) sized 50 x 60; this window 30 x 40, offsets 2, 3.
    const struct { const char* what; u32 bits; f32 x, y; } cases[] = {
        {"anchor top-left to own top-left", 0x11, 102, 203},
        {"anchor top-right (default) to own top-left", 0x00, 152, 203},
        {"anchor bottom-left to own top-right", 0x24, 68, 263},
        {"anchor bottom-right to own bottom-left", 0x48, 152, 217},
        {"anchor bottom-right to own bottom-right", 0x88, 118, 217},
        {"anchor bottom-right beats the others", 0x1F, 152, 263},
        {"own bottom-right beats the others", 0xF1, 68, 157},
    };
    // An offset is added when the window's own left or top edge is placed, and subtracted together
    // with the size when its right or bottom edge is. For 0x24 that is x = 100 - 30 - 2 = 68 and y
    // = 260 + 3 = 263.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        relative("anchorwin", c.bits, 2, 3);
        f32 at[2] = {-1, -1};
        ASSERT_EQ(window_anchor_position(registry, panel, 30, 40, at), 1u);
        EXPECT_EQ(at[0], c.x);
        EXPECT_EQ(at[1], c.y);
    }
    // It follows the anchor's latest recorded rect, drawn or closed.
    anchor->position[0] = 500;
    anchor->visible = 0;
    relative("anchorwin", 0x11, 0, 0);
    f32 at[2];
    window_anchor_position(registry, panel, 30, 40, at);
    EXPECT_EQ(at[0], 500);
}

TEST_F(Placement, MissingAnchorGoesToTheOriginAndManualStays)
{
    // A missing anchor still counts as placed: the result is 1, the position 0, 0, and the offsets
    // of 5 are not added.
    relative("nosuchwindow", 0, 5, 5);
    f32 at[2] = {-1, -1};
    ASSERT_EQ(window_anchor_position(registry, panel, 30, 40, at), 1u);
    EXPECT_EQ(at[0], 0);
    EXPECT_EQ(at[1], 0);
    // With neither mode on, the result is 0: there is no position to apply.
    panel->anchoring = 0;
    EXPECT_EQ(window_anchor_position(registry, panel, 30, 40, at), 0u);
}

TEST_F(Placement, TwoWindowsAnchoredToEachOtherEmptyBothNames)
{
    // Each window names the other, so neither has a fixed place to start from. The first call
    // finds the loop, returns 0 and empties the name in both records. The window mode stays on,
    // which is why the next call returns 1 and not 0.
    relative("anchorwin", 0, 0, 0);
    anchor->anchoring = 0x100;
    snprintf(anchor->anchor_window, PANEL_TEXT_BYTES, "chcli0");
    f32 at[2];
    EXPECT_EQ(window_anchor_position(registry, panel, 30, 40, at), 0u);
    EXPECT_STREQ(panel->anchor_window, "");
    EXPECT_STREQ(anchor->anchor_window, "");
    // From then on neither finds its anchor: both go to the origin.
    ASSERT_EQ(window_anchor_position(registry, anchor, 30, 40, at), 1u);
    EXPECT_EQ(at[0], 0);
    EXPECT_EQ(at[1], 0);
}

TEST_F(Placement, OneHotCorners)
{
    const struct { const char* what; u8 before[4]; u8 now[4]; u8 after[4]; } cases[] = {
        {"top-right checked while top-left set", {1, 0, 0, 0}, {1, 1, 0, 0}, {0, 1, 0, 0}},
        {"unchecking the only corner leaves none", {0, 0, 1, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"nothing newly set keeps the bytes", {1, 0, 0, 1}, {1, 0, 0, 1}, {1, 0, 0, 1}},
        {"the first newly set wins", {0, 0, 0, 0}, {0, 1, 0, 1}, {0, 1, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        u8 now[4];
        memcpy(now, c.now, 4);
        // Edits the bytes in place. A byte that is set now and was clear before is the new choice,
        // and the others are zeroed. Without such a byte nothing changes, so even two set bytes
        // stay as they are.
        corners_one_hot(now, c.before);
        EXPECT_EQ(memcmp(now, c.after, 4), 0);
    }
}

TEST_F(Placement, TurningOnePlacementModeOnClearsTheOther)
{
    // before and now are the anchoring values around a change of the byte that mode_byte names. If
    // that byte went from 0 to 1, the other mode is cleared along with the corners and offsets,
    // since the two modes read the corners differently. Setting the window byte turns 0x001 into
    // 0x101, which ends as 0x100.
    const struct { const char* what; u32 before, now, mode_byte, after; u32 cleared; } cases[] = {
        {"window on while screen was on", 0x001, 0x101, ANCHOR_WINDOW_BYTE, 0x100, 1},
        {"screen on while window was on", 0x100, 0x101, ANCHOR_SCREEN_BYTE, 0x001, 1},
        {"screen stays on alone", 0x001, 0x001, ANCHOR_SCREEN_BYTE, 0x001, 0},
        {"window turned off", 0x101, 0x001, ANCHOR_WINDOW_BYTE, 0x001, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        panel->anchoring = c.now;
        panel->anchor_corners = 0x01000000;
        panel->x = 7;
        panel->y = 8;
        placement_mode_switch(panel, c.mode_byte, c.before);
        EXPECT_EQ(panel->anchoring, c.after);
        EXPECT_EQ(panel->anchor_corners, c.cleared ? 0u : 0x01000000u);
        EXPECT_EQ(panel->x, c.cleared ? 0 : 7);
    }
}

// --- titles ------------------------------------------------------------------------

TEST_F(Placement, TitlesKeepTheirIdAndCutOnACharacterBoundary)
{
    char title[PANEL_TEXT_BYTES];
    // 12 bytes of text, 3 of ### and 6 of id make 21, without the terminator. ImGui takes the id
    // from ### onwards, so the window stays the same one when its text changes.
    EXPECT_EQ(window_title_compose(title, sizeof title, "Area Stats 1", "chcli0"), 21u);
    EXPECT_STREQ(title, "Area Stats 1###chcli0");

    std::string ascii(500, 'a');
    u32 n = window_title_compose(title, sizeof title, ascii.c_str(), "detail");
    EXPECT_EQ(n, 383u);
    EXPECT_EQ(strlen(title), 383u);
    EXPECT_EQ(std::string(title).substr(383 - 9), "###detail");

    // "é" is two bytes, and 373 bytes are left for the text: the cut would
    // fall inside a character.
    std::string accents;
    for (int i = 0; i < 200; i++)
        accents += "\xC3\xA9";
    n = window_title_compose(title, sizeof title, accents.c_str(), "chcli10");
    std::string t(title);
    ASSERT_EQ(t.substr(t.size() - 10), "###chcli10");
    EXPECT_EQ(t.size() - 10, 372u);
    EXPECT_EQ(t.substr(0, 372), accents.substr(0, 372));
    EXPECT_EQ(n, (u32)t.size());

    // A three-byte character ("€") that would straddle the cut stays whole.
    std::string euros = std::string(372, 'a') + "\xE2\x82\xAC";
    // 373 bytes are free and 372 are used, so just the first of the character's three bytes would
    // fit; all three are left out.
    window_title_compose(title, sizeof title, euros.c_str(), "chcli10");
    EXPECT_EQ(std::string(title), std::string(372, 'a') + "###chcli10");
}

TEST_F(Placement, TitleShowsNamesOrNumbersWhileTheCountdownsRun)
{
    PanelRecord* stats = panel_make_numbered(registry, PANEL_AREASTATS, 4, nullptr, nullptr);
    window_build_title(stats, "Area Stats 5");
    EXPECT_STREQ(stats->title, "Area Stats 5###chcli4");
    registry->numbers_in_titles = 2;
    window_build_title(stats, "Area Stats 5");
    EXPECT_STREQ(stats->title, "5###chcli4");
    window_build_title(anchor, "Anchor");
    EXPECT_STREQ(anchor->title, "Anchor###anchorwin");
    // With both countdowns running, the name wins over the number.
    registry->names_in_titles = 1;
    window_build_title(stats, "Area Stats 5");
    EXPECT_STREQ(stats->title, "chcli4###chcli4");
}

TEST_F(Placement, AreaStatsWindowsGoByTheirShownNameOrTheirNumber)
{
    PanelRecord* stats = panel_make_numbered(registry, PANEL_AREASTATS, 2, nullptr, nullptr);
    char shown[64];
    areastats_shown_name(stats, shown, sizeof shown);
    EXPECT_STREQ(shown, "Area Stats 3");
    // A name that fills its whole field has no end of its own.
    memset(stats->params + AREASTATS_OPTIONS_SHOWN_NAME, 'n', AREASTATS_SHOWN_NAME_BYTES);
    stats->params[AREASTATS_OPTIONS_SHOWN_NAME + AREASTATS_SHOWN_NAME_BYTES] = 'X';
    areastats_shown_name(stats, shown, sizeof shown);
    EXPECT_EQ(std::string(shown), std::string(AREASTATS_SHOWN_NAME_BYTES, 'n'));
}

TEST_F(Placement, HoveringANumberShowsEveryAreaStatsNumber)
{
    PanelRecord* stats = panel_make_numbered(registry, PANEL_AREASTATS, 0, nullptr, nullptr);
    ImGuiContext* context = test_imgui_context(ImVec2(640, 480));
    ImGuiIO& io = ImGui::GetIO();
    // The button covers x 10 to 110 and y 10 to 50, so the mouse is on it at 30, 30 and outside
    // the menu altogether at 400, 400.
    const struct { f32 mouse; u32 countdown; } cases[] = {{30, 2}, {400, 0}};
    for (const auto& c : cases) {
        registry->numbers_in_titles = 0;
        io.MousePos = ImVec2(c.mouse, c.mouse);
        // ImGui finds the hovered window among those of the frame before, so the first frame has
        // nothing to hover yet.
        for (int frame = 0; frame < 3; frame++) {
            ImGui::NewFrame();
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(200, 200));
            ImGui::Begin("menu");
            ImGui::SetCursorScreenPos(ImVec2(10, 10));
            ImGui::Button("number", ImVec2(100, 40));
            // Has to follow the button directly, as it goes by the item submitted last.
            areastats_number_tooltip(stats->id);
            ImGui::End();
            ImGui::EndFrame();
        }
        EXPECT_EQ(registry->numbers_in_titles, c.countdown);
    }
    ImGui::DestroyContext(context);
}

TEST_F(Placement, AnAnchoredWindowIsMovedInItsFrameAndRecordsItsRect)
{
    ImGuiContext* context = test_imgui_context(ImVec2(640, 480));
    registry->client = RECT{0, 0, 640, 480};
    screen(0x01000000, 10, 20);
    ImVec2 shown;
    for (int frame = 0; frame < 3; frame++) {
        ImGui::NewFrame();
        ImGui::SetNextWindowSize(ImVec2(100, 50));
        ImGui::Begin("anchored", nullptr, window_begin_flags(panel));
        // Both calls work on ImGui's current window, so they stand between Begin and End. The rect
        // is stored ahead of the move, so the recorded position is one frame behind until the
        // window has settled.
        window_store_rect(panel);
        window_apply_anchor(panel);
        shown = ImGui::GetWindowPos();
        ImGui::End();
        ImGui::EndFrame();
    }
    EXPECT_EQ(shown.x, 530);
    EXPECT_EQ(shown.y, 410);
    EXPECT_EQ(panel->position[0], 530); // recorded before this frame's move, which kept it
    EXPECT_EQ(panel->size[0], 100);
    EXPECT_EQ(panel->size[1], 50);
    ImGui::DestroyContext(context);
}

TEST_F(Placement, BeginFlagsLockAnchoredWindowsAndMovelock)
{
    window_proc_points.modifiers_held = fake_modifiers;
    ms->settings.movelock_altui = 0;
    panel->anchoring = 0;
    EXPECT_EQ(window_begin_flags(panel), (int)ImGuiWindowFlags_NoCollapse);
    panel->anchoring = 0x100;
    EXPECT_EQ(window_begin_flags(panel), (int)(ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoMove));
    panel->anchoring = 0;
    // Movelock adds NoMove to a window that is not anchored, and holding the modifiers takes it
    // off again.
    ms->settings.movelock_altui = 1;
    modifiers_down = 0;
    EXPECT_EQ(window_begin_flags(panel), (int)(ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoMove));
    modifiers_down = 1;
    EXPECT_EQ(window_begin_flags(panel), (int)ImGuiWindowFlags_NoCollapse);
}

} // namespace
