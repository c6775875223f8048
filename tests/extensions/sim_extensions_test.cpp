// The example extension inside the simulated game, found where discovery
// looks (the game folder, its "bin64" folder, the add-on's own folder),
// called through the game's frames and window, calling every export, and
// released at the game's exit. What it received it wrote beside itself.
#include <gtest/gtest.h>
#include <windows.h>
#include <cstdlib>
#include <string>
#include <vector>
#include "foundation/types.h"
#include "tests/support/game_folder.h"
#include "tests/support/picture.h"
#include "tests/support/test_support.h"

namespace {

// How many pixels of the part are not the game's own background.
size_t drawn_over(const std::vector<u8>& part)
{
    size_t n = 0;
    for (size_t i = 0; i + 3 < part.size(); i += 4)
        if (std::abs(part[i] - 128) > 8 || std::abs(part[i + 1] - 64) > 8 || std::abs(part[i + 2] - 32) > 8)
            n++;
    return n;
}

struct Placement {
    const char* what;
    const wchar_t* addon_folder;     // relative to the game folder; "" the game folder
    const wchar_t* extension_folder; // the same
};

// The game with the add-on and the example extension placed as asked; the
// example's record file afterwards.
std::vector<std::string> play_with_example(TempGameFolder& folder, const Placement& p, int* exit_code)
{
    EXPECT_TRUE(folder.add(L"gamesim.exe", L"gamesim.exe"));
    std::wstring addon_at = std::wstring(p.addon_folder) + L"d3d11.dll";
    if (p.addon_folder[0]) {
        CreateDirectoryW((folder.path + p.addon_folder).c_str(), nullptr);
        EXPECT_TRUE(folder.add(L"test_modules\\forward_proxy_module.dll", L"d3d11.dll"));
    }
    EXPECT_TRUE(folder.add(L"d3d11.dll", addon_at.c_str()));
    std::wstring ext = p.extension_folder;
    if (!ext.empty())
        CreateDirectoryW((folder.path + ext).c_str(), nullptr);
    CreateDirectoryW((folder.path + ext + L"ostrel_example").c_str(), nullptr);
    EXPECT_TRUE(folder.add(L"ostrel_example.dll", (ext + L"ostrel_example.dll").c_str()));
    EXPECT_TRUE(folder.add(L"ostrel_example_helper.dll", (ext + L"ostrel_example\\ostrel_example_helper.dll").c_str()));
    // The options window, open at a first start, stays out of the picture.
    folder.make_addon_folder();
    EXPECT_TRUE(WritePrivateProfileStringW(L"panel_options", L"visible", L"0", folder.addon_file(L"ostrel.ini").c_str()));
    std::wstring scenario = beside_this_program(L"scenarios\\sample.txt");
    *exit_code =
        folder.run_game(L"--frames 900 --scenario \"" + scenario + L"\" --shot last.png --send 400:512:0:0", 240000);
    return read_lines(folder.path + ext + L"ostrel_example.txt");
}

TEST(SimExtensions, TheExampleLoadsFromEachFolderAndIsCalledAndReleased)
{
    const Placement placements[] = {
        {"game folder", L"", L""},
        {"bin64", L"", L"bin64\\"},
        {"the add-on's own folder", L"addon\\", L"addon\\"},
    };
    for (const Placement& p : placements) {
        SCOPED_TRACE(p.what);
        TempGameFolder folder(L"sim_ext");
        int code = -1;
        std::vector<std::string> got = play_with_example(folder, p, &code);
        EXPECT_EQ(code, 0);
        std::vector<std::string> log = folder.addon_log();
        EXPECT_NE(find_line(log, "extensions: example 0x"), -1) << "the host's log names the loaded extension";
        EXPECT_NE(find_line(log, "extensions: example helper 0x"), -1);
        EXPECT_EQ(find_line(log, "warning: failed to load"), -1);
        const char* expected[] = {
            "get_init_addr: build 20", "init: interface 556 imgui 18600", "e0: ", "e3: 1", "e4: colours",
            "e5: 1 1 1 1 1", "e8: done", "listextension: slot", "frame 1: ui ", ": ui 1 hide 0", "e6: 0x", "game tick 1: self 1", ": self 1 character 1 player 1",
            "e9: 1 stack_id 0xE8A1 state_change 40", "e10: 1 stack_id 0xE8A1 state_change 49", "e9 null: 0",
            "helper: loaded", "addextension2: 0", "addextension2 again: 4", "listextension: sig 0xE8A2 name example helper",
            "removeextension2: helper", "removeextension2 again: null", "wndproc: first message", "release: frames",
        };
        std::string all;
        for (const std::string& line : got)
            all += line + "\n";
        for (const char* line : expected)
            EXPECT_NE(find_line(got, line), -1) << "missing: " << line << " in\n" << all;
        int at = find_line(got, "e0: ");
        if (at >= 0) {
            EXPECT_NE(got[at].find("addons\\ostrel\\ostrel.ini"), std::string::npos) << got[at];
        }
        int released = find_line(got, "release: frames");
        ASSERT_NE(released, -1);
        EXPECT_EQ(released, (int)got.size() - 1) << "the release is the last thing it saw";
        EXPECT_EQ(got[released].find("wndproc messages 0 "), std::string::npos) << got[released];
        EXPECT_EQ(count_lines(got, "init: interface"), 1) << "loaded once";
        // The sample fight's strikes reach it, squad-wide and with their
        // agents and skill as the scenario has them.
        EXPECT_NE(find_line(got, "area event: id 1 revision 1 "), -1) << "area ids count from 1";
        bool strike_seen = false;
        for (const std::string& line : got)
            strike_seen |= line.rfind("area event: ", 0) == 0 && line.find(" event 1 src \"Hero ") != std::string::npos &&
                           line.find(" dst \"Grellmoor Colossus\" ") != std::string::npos &&
                           line.find(" skill Ember Lash:4417 ") != std::string::npos;
        EXPECT_TRUE(strike_seen) << "no squad member's Ember Lash on the boss in\n" << all;
        // Its window, drawn through the host's ImGui context, covers most of
        // the place it asked for; the picture elsewhere is the game's.
        Picture picture = read_picture(folder.path + L"last.png");
        std::vector<u8> window = picture_part(picture, {24, 24, 200, 60});
        ASSERT_FALSE(window.empty());
        EXPECT_GT(drawn_over(window), window.size() / 4 * 9 / 10);
        EXPECT_EQ(drawn_over(picture_part(picture, {380, 280, 40, 40})), 0u);
    }
}

} // namespace
