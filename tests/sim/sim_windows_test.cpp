// Overlay windows inside the simulated game, seen in the picture of its last
// frame: the metrics window in each screen corner, shown and hidden by its
// hotkey, the hide and close hotkeys, after a resize of the game's window,
// and anchored to another window;
// the log window's lines of the chosen channel, the sample fight's event
// lines in their colours, and the hook-errors window that an error line
// opens; and Presents still counted while the overlay is hidden. Each
// run's frames are its wait; regions are compared, not pictures.
#include <gtest/gtest.h>
#include <windows.h>
#include <string>
#include <vector>
#include "foundation/main_state.h"
#include "tests/support/game_folder.h"
#include "tests/support/picture.h"
#include "tests/support/running_game.h"
#include "tests/support/test_support.h"

namespace {

bool is_bright(const u8* px)
{
    return (px[0] > 150 && px[1] > 150 && px[2] > 150) || px[2] > 200; // text, white or red
}

// The colours of the lines' tags: "FFFF60" and "FF6060".
bool is_yellow(const u8* px)
{
    return px[2] > 200 && px[1] > 200 && px[0] < 140;
}

bool is_red(const u8* px)
{
    return px[2] > 200 && px[1] < 140 && px[0] < 140;
}

// The event lines' colours: "60FF60" (a friend), "60FFFF" (the skill). Text
// edges blend toward the window, so only the strong channels are bounded.
bool is_green(const u8* px)
{
    return px[1] > 200 && px[2] < 140 && px[0] < 140;
}

bool is_cyan(const u8* px)
{
    return px[1] > 200 && px[0] > 200 && px[2] < 140;
}

// Pixels of the region that the overlay covered.
int covered(const Picture& p, Region r)
{
    return count(p, r, [](const u8* px) { return !is_game_background(px); });
}

int bright(const Picture& p, Region r)
{
    return count(p, r, is_bright);
}

// The four corner squares of a picture, in corner order (top-left,
// top-right, bottom-left, bottom-right).
const u32 side = 12;
Region corner(const Picture& p, u32 c)
{
    u32 x = c & 1 ? p.width - side - 2 : 2;
    u32 y = c & 2 ? p.height - side - 2 : 2;
    return {x, y, side, side};
}

struct GameRun {
    TempGameFolder folder;
    explicit GameRun(const wchar_t* tag) : folder(tag) {}
    // The settings file and the toolkit's layout file are written before the
    // game starts; returns the picture of the last frame.
    Picture run(const std::string& settings, const std::wstring& arguments, const std::string& layout = "")
    {
        EXPECT_TRUE(folder.add_game());
        // The options window, open at a first start, is closed: these
        // pictures are of the other windows.
        EXPECT_TRUE(folder.write_settings(settings + "[panel_options]\r\nvisible=0\r\n", layout));
        std::wstring shot = folder.path + L"last.png";
        int code = folder.run_game(arguments + L" --shot \"" + shot + L"\"", 120000);
        EXPECT_EQ(code, 0);
        return read_picture(shot);
    }
};

// Windows are drawn whatever the game's UI state; hotkeys need no modifier.
const std::string base_settings = "[session]\r\nalways_draw_windows=1\r\n"
                                  "[keys]\r\nglobal_mod1=0\r\nglobal_mod2=0\r\nglobal_metrics=77\r\n";

std::string metrics_section(u32 visible, u32 corner_bytes)
{
    return "[panel_metrics]\r\nvisible=" + std::to_string(visible) + "\r\nsubpage=1\r\na=" +
           std::to_string(corner_bytes) + "\r\n";
}

const u32 corner_bytes[4] = {0x1, 0x100, 0x10000, 0x1000000};

TEST(SimWindows, MetricsWindowAnchorsToEachScreenCorner)
{
    for (u32 c = 0; c < 4; c++) {
        SCOPED_TRACE(testing::Message() << "corner " << c);
        GameRun game(L"sim_windows_corner");
        Picture p = game.run(base_settings + metrics_section(1, corner_bytes[c]), L"--frames 150");
        ASSERT_EQ(p.width, 800u);
        for (u32 other = 0; other < 4; other++) {
            int n = covered(p, corner(p, other));
            if (other == c) {
                EXPECT_EQ(n, (int)(side * side)) << "the window sits in its corner";
            } else {
                EXPECT_EQ(n, 0) << "corner " << other << " shows the game";
            }
        }
    }
}

TEST(SimWindows, HotkeysOpenHideAndKeepTheMetricsWindow)
{
    // WM_KEYDOWN of M (the metrics key here), H (hide) and Q (close).
    const std::wstring m60 = L" --send 60:0x100:77:0", m100 = L" --send 100:0x100:77:0";
    const std::wstring h60 = L" --send 60:0x100:72:0", h100 = L" --send 100:0x100:72:0";
    const std::wstring q100 = L" --send 100:0x100:81:0";
    const struct {
        const char* what;
        u32 visible;
        std::wstring keys;
        bool shown;
    } cases[] = {
        {"closed, no key", 0, L"", false},
        {"its key opens it", 0, m60, true},
        {"its key again closes it", 0, m60 + m100, false},
        {"the close key leaves it: it is not closable", 0, m60 + q100, true},
        {"the hide key hides the overlay", 1, h60, false},
        {"the hide key again shows it", 1, h60 + h100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GameRun game(L"sim_windows_keys");
        Picture p = game.run(base_settings + metrics_section(c.visible, corner_bytes[0]), L"--frames 160" + c.keys);
        ASSERT_EQ(p.width, 800u);
        EXPECT_EQ(covered(p, corner(p, 0)), c.shown ? (int)(side * side) : 0);
    }
}

TEST(SimWindows, AfterAResizeTheWindowIsDrawnInTheNewCorner)
{
    GameRun game(L"sim_windows_resize");
    Picture p = game.run(base_settings + metrics_section(1, corner_bytes[3]), L"--frames 160 --resize 60:400x300");
    ASSERT_EQ(p.width, 400u);
    ASSERT_EQ(p.height, 300u);
    EXPECT_EQ(covered(p, corner(p, 3)), (int)(side * side)) << "drawn on the new back buffer, in its corner";
    EXPECT_EQ(covered(p, corner(p, 0)), 0);
}

TEST(SimWindows, PresentsAreCountedWhileTheOverlayIsHidden)
{
    TempGameFolder folder(L"sim_windows_hidden");
    ASSERT_TRUE(folder.add_game());
    ASSERT_TRUE(folder.write_settings(base_settings));
    RunningGame game;
    ASSERT_TRUE(game.start(folder, L"--frames 1000000 --send 40:0x100:72:0"));
    static MainState ms; // large: kept off the stack
    auto read_state = [&]() {
        void *at = nullptr, *combat = nullptr;
        return game.published(&at, &combat) && game.read(at, &ms, sizeof(ms));
    };
    bool hidden = false;
    for (DWORD waited = 0; waited < 60000 && !hidden; waited += 50, Sleep(50))
        hidden = read_state() && ms.overlay_hidden;
    ASSERT_TRUE(hidden) << "the hide key reached the overlay";
    u64 first = ms.present_count;
    bool counted = false;
    for (DWORD waited = 0; waited < 60000 && !counted; waited += 50, Sleep(50))
        counted = read_state() && ms.overlay_hidden && ms.present_count >= first + 30;
    EXPECT_TRUE(counted) << "Presents went on being counted: " << first << " then " << ms.present_count;
}

// --- the log and hook-errors windows -------------------------------------------------

// The log window's options: channel n, the default line limit.
std::string log_section(u32 channel)
{
    static const char* const params[] = {
        "AAAAAAAAAAAAAAAAAAAAAAAAAAA=", "AAAAAAEAAAAAAAAAAAAAAAAAAAA=", "AAAAAAIAAAAAAAAAAAAAAAAAAAA=",
        "AAAAAAMAAAAAAAAAAAAAAAAAAAA=", "AAAAAAQAAAAAAAAAAAAAAAAAAAA=", "", "", "", "", "AAAAAAkAAAAAAAAAAAAAAAAAAAA=",
    };
    return std::string("[panel_log]\r\nvisible=1\r\nparams=") + params[channel] + "\r\n";
}

// The log window placed away from where the hook-errors window opens.
const std::string log_layout = "[Window][###log]\r\nPos=200,300\r\nSize=560,200\r\nCollapsed=0\r\n";
// Right of the channel list and below the top row: the listed lines.
const Region log_lines = {370, 340, 380, 150};
// Where the hook-errors window opens, and its first line.
const Region hookerr_lines = {60, 60, 440, 60};

TEST(SimWindows, TheLogWindowListsTheChannelItsOptionsName)
{
    GameRun errors(L"sim_windows_log_errors");
    // The layout check at the first frame writes an error line.
    Picture with_error =
        errors.run("[session]\r\n" + log_section(9), L"--frames 150 --content-mismatch", log_layout);
    GameRun empty(L"sim_windows_log_empty");
    Picture without = empty.run("[session]\r\n" + log_section(4), L"--frames 150 --content-mismatch", log_layout);
    ASSERT_EQ(with_error.width, 800u);
    ASSERT_EQ(without.width, 800u);
    EXPECT_GT(bright(with_error, log_lines), 40) << "the error line in the errors channel";
    EXPECT_GT(count(with_error, log_lines, is_red), 10) << "its tag drawn as a colour";
    EXPECT_EQ(bright(without, log_lines), 0) << "the extension channel has no lines";
}

TEST(SimWindows, AnErrorLineOpensTheHookErrorsWindow)
{
    GameRun plain(L"sim_windows_hookerr_none");
    Picture none = plain.run("[session]\r\n", L"--frames 150");
    GameRun mismatch(L"sim_windows_hookerr");
    Picture shown = mismatch.run("[session]\r\n", L"--frames 150 --content-mismatch");
    ASSERT_EQ(none.width, 800u);
    ASSERT_EQ(shown.width, 800u);
    EXPECT_EQ(covered(none, hookerr_lines), 0) << "no error, no window";
    EXPECT_GT(bright(shown, hookerr_lines), 40) << "the window with its line";
}

TEST(SimWindows, TheLogWindowShowsTheSampleFightsEngineLines)
{
    GameRun game(L"sim_windows_log_fight");
    ASSERT_TRUE(game.folder.add(L"scenarios\\sample.txt", L"sample.txt"));
    Picture p = game.run("[session]\r\n" + log_section(3), L"--scenario sample.txt", log_layout);
    ASSERT_EQ(p.width, 800u);
    EXPECT_GT(bright(p, log_lines), 40) << "combat started and stopped";
    EXPECT_GT(count(p, log_lines, is_yellow), 40) << "their tags drawn as colours";
}

TEST(SimWindows, TheLogWindowShowsTheSampleFightsEventLinesInTheirColours)
{
    GameRun game(L"sim_windows_log_events");
    ASSERT_TRUE(game.folder.add(L"scenarios\\sample.txt", L"sample.txt"));
    Picture p = game.run("[session]\r\n" + log_section(2), L"--scenario sample.txt", log_layout);
    ASSERT_EQ(p.width, 800u);
    EXPECT_GT(count(p, log_lines, is_green), 100) << "the squad's actors";
    EXPECT_GT(count(p, log_lines, is_cyan), 100) << "the skills";
    EXPECT_GT(count(p, log_lines, is_yellow), 100) << "the foes";
}

TEST(SimWindows, TheMetricsWindowFollowsTheWindowItIsAnchoredTo)
{
    // Window relative (byte 1 of the mode word), to the log window. Each
    // case places the log window elsewhere and picks other corners; the
    // regions are inside the metrics window at its anchored corner and on
    // either side of it, where only the game shows.
    const struct {
        const char* what;
        const char* layout;
        u32 corners, x, y;
        Region inside, beside, gap;
    } cases[] = {
        {"its top-left 20 px below the log window's bottom-left",
         "[Window][###log]\r\nPos=200,300\r\nSize=560,200\r\nCollapsed=0\r\n", 0x14, 0, 20,
         {202, 522, 12, 12}, {186, 522, 12, 12}, {210, 503, 20, 14}},
        {"its bottom-right 20 px above and left of the log window's top-left",
         "[Window][###log]\r\nPos=300,100\r\nSize=400,200\r\nCollapsed=0\r\n", 0x81, 20, 20,
         {266, 66, 12, 12}, {283, 66, 14, 12}, {266, 83, 12, 14}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GameRun game(L"sim_windows_follow");
        std::string metrics = "[panel_metrics]\r\nvisible=1\r\nsubpage=256\r\npage=log\r\na=" +
                              std::to_string(c.corners) + "\r\nx=" + std::to_string(c.x) +
                              "\r\ny=" + std::to_string(c.y) + "\r\n";
        Picture p = game.run(base_settings + log_section(0) + metrics, L"--frames 150", c.layout);
        ASSERT_EQ(p.width, 800u);
        EXPECT_EQ(covered(p, c.inside), (int)(c.inside.w * c.inside.h)) << "the metrics window at its place";
        EXPECT_EQ(covered(p, c.beside), 0) << "and no further across";
        EXPECT_EQ(covered(p, c.gap), 0) << "the offset left between the windows";
    }
}

} // namespace
