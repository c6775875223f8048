// The overlay inside the simulated game, seen from outside its process: the
// frame driver's set-up on the game's own swap chain and window, the icons
// once the content tables exist, and the game's picture, which the overlay
// leaves as the game drew it where no window shows.
#include <gtest/gtest.h>
#include <windows.h>
#include <psapi.h>
#include <string>
#include <vector>
#include "foundation/main_state.h"
#include "tests/support/game_folder.h"
#include "tests/support/picture.h"
#include "tests/support/running_game.h"

namespace {

const DWORD deadline_ms = 60000;

TEST(SimOverlay, TheFirstUsablePresentSetsUpTheOverlayOnTheGamesChainAndWindow)
{
    TempGameFolder folder(L"sim_overlay");
    ASSERT_TRUE(folder.add_game());
    RunningGame game;
    ASSERT_TRUE(game.start(folder, L"--frames 100000"));
    static MainState ms; // large: kept off the stack
    bool ready = false;
    for (DWORD waited = 0; waited < deadline_ms && !ready; waited += 50, Sleep(50)) {
        void *at = nullptr, *combat = nullptr;
        ready = game.published(&at, &combat) && game.read(at, &ms, sizeof(ms)) && ms.renderer_ready && ms.render_target_view &&
                ms.icon_table && ms.present_count >= 30;
    }
    ASSERT_TRUE(ready) << "no overlay frames with a renderer, a target and icons";
    DWORD owner = 0;
    GetWindowThreadProcessId(ms.game_window, &owner);
    EXPECT_EQ(owner, game.pi.dwProcessId) << "the game's own window is subclassed";
    EXPECT_NE(ms.saved_resize_buffers, nullptr);
    EXPECT_NE(ms.device, nullptr);
    EXPECT_NE(ms.immediate_context, nullptr);
    void* icons[83] = {};
    ASSERT_TRUE(game.read(ms.icon_table, icons, sizeof(icons)));
    for (u32 entry : {1u, 9u, 15u, 37u, 65u, 82u})
        EXPECT_NE(icons[entry], nullptr) << "icon entry " << entry;
    EXPECT_EQ(icons[10], nullptr);
}

TEST(SimOverlay, WhereNoWindowShowsTheGamesPictureIsUntouched)
{
    TempGameFolder folder(L"sim_overlay_shot");
    ASSERT_TRUE(folder.add_game());
    // The options window opens at a first start: closed here, no window is left.
    folder.make_addon_folder();
    ASSERT_TRUE(WritePrivateProfileStringW(L"panel_options", L"visible", L"0", folder.addon_file(L"ostrel.ini").c_str()));
    ASSERT_EQ(folder.run_game(L"--frames 60 --shot last.png"), 0);
    Picture picture = read_picture(folder.path + L"last.png");
    const u32 side = 40;
    std::vector<u8> centre = picture_part(picture, {(picture.width - side) / 2, (picture.height - side) / 2, side, side});
    ASSERT_FALSE(centre.empty());
    for (size_t i = 0; i < centre.size(); i += 4) {
        ASSERT_NEAR(centre[i + 0], 128, 2) << "pixel " << i / 4;
        ASSERT_NEAR(centre[i + 1], 64, 2) << "pixel " << i / 4;
        ASSERT_NEAR(centre[i + 2], 32, 2) << "pixel " << i / 4;
    }
    std::vector<std::string> log = folder.addon_log();
    EXPECT_EQ(find_line(log, "error: icon"), -1);
    EXPECT_EQ(find_line(log, "warning: no window in swapchain desc"), -1);
}

} // namespace
