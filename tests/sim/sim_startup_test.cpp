// The add-on starting up inside the simulated game: the game run under Wine
// with the add-on as its d3d11.dll, its log read back from the game folder.
#include <gtest/gtest.h>
#include <windows.h>
#include <map>
#include <string>
#include <vector>
#include "host/game_functions.h"
#include "host/game_memory.h"
#include "host/hook_descriptor.h"
#include "foundation/main_state.h"
#include "tests/support/game_folder.h"
#include "tests/support/gamesim_image.h"

namespace {

std::string joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const std::string& l : lines)
        all += l + "\n";
    return all;
}

// The README's main job, in short.
TEST(SimStartup, TheAddonStartsUpInsideTheGame)
{
    for (const wchar_t* variant : {L"", L" --content-mismatch"}) {
        TempGameFolder folder(L"sim_startup");
        ASSERT_TRUE(folder.add_game());
        EXPECT_EQ(folder.run_game(std::wstring(L"--frames 40") + variant), 0);
        std::vector<std::string> log = folder.addon_log();
        EXPECT_EQ(find_line(log, "info: build "), 0) << joined(log);
        EXPECT_GE(find_line(log, "info: as proxy "), 0) << joined(log);
        EXPECT_GE(find_line(log, "info: detected wine "), 0) << joined(log);
        EXPECT_LT(find_line(log, "couldn't find"), 0) << joined(log);
        EXPECT_LT(find_line(log, "warning: client"), 0) << joined(log);
        EXPECT_LT(find_line(log, "error: client"), 0) << joined(log);
    }
}

// The game window's destruction ends the session: also when the game closes
// before the overlay drew a frame.
TEST(SimStartup, ClosingTheGameWindowEndsTheLogWithOrWithoutAnOverlayFrame)
{
    const struct {
        const char* what;
        const wchar_t* arguments;
    } cases[] = {
        {"closed after its first frame, before any overlay frame", L"--frames 1"},
        {"closed without ever ending a frame", L"--frames 5 --variant no-frame-end"},
        {"closed after overlay frames", L"--frames 40"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempGameFolder folder(L"sim_exit");
        ASSERT_TRUE(folder.add_game());
        EXPECT_EQ(folder.run_game(c.arguments), 0);
        std::vector<std::string> log = folder.addon_log();
        ASSERT_GE(find_line(log, "info: as proxy "), 0) << joined(log);
        EXPECT_EQ(count_lines(log, "info: game exit"), 1) << joined(log);
        EXPECT_LT(find_line(log, "error"), 0) << joined(log);
    }
}

} // namespace
