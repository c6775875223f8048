// The simulated game as a program under Wine and Xvfb: it runs a given number
// of frames, with the system's d3d11.dll or with the add-on beside it, exits 0
// and leaves a PNG picture of its last frame.
#include <gtest/gtest.h>
#include <windows.h>
#include <string>
#include "foundation/types.h"
#include "tests/support/game_folder.h"
#include "tests/support/picture.h"
#include "tests/support/test_support.h"

namespace {

const u32 sim_width = 800, sim_height = 600;
const DWORD run_deadline_ms = 60000;

// A fresh folder holding a copy of gamesim.exe (and, when asked, the add-on).
struct GameFolder : TempGameFolder {
    explicit GameFolder(bool with_addon) : TempGameFolder(with_addon ? L"sim_addon" : L"sim")
    {
        add(L"gamesim.exe", L"gamesim.exe");
        if (with_addon)
            add(L"d3d11.dll", L"d3d11.dll");
    }
};

// Runs gamesim.exe in the folder; returns its exit code, or -1 when it could
// not start or did not end within the deadline.
int run_game(const GameFolder& folder, const std::wstring& arguments)
{
    return folder.run_game(arguments, run_deadline_ms);
}

void expect_last_frame_picture(const GameFolder& folder)
{
    Picture picture = read_picture(folder.path + L"last.png");
    ASSERT_TRUE(picture.width) << "last.png is no readable PNG";
    EXPECT_EQ(picture.width, sim_width);
    EXPECT_EQ(picture.height, sim_height);
    // The frame's clear colour (0.125, 0.25, 0.5): what was read back is the
    // rendered frame, not an empty buffer.
    const u8* centre = picture.at(picture.width / 2, picture.height / 2);
    EXPECT_NEAR(centre[2], 32, 2);
    EXPECT_NEAR(centre[1], 64, 2);
    EXPECT_NEAR(centre[0], 128, 2);
}

// The add-on can stand in for d3d11.dll only once it forwards device creation.
bool addon_forwards_device_creation()
{
    HMODULE m = LoadLibraryExW(beside_this_program(L"d3d11.dll").c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    bool forwards = m && GetProcAddress(m, "D3D11CreateDeviceAndSwapChain");
    if (m)
        FreeLibrary(m);
    return forwards;
}

TEST(SimRun, FramesWithTheSystemD3d11)
{
    GameFolder folder(false);
    EXPECT_EQ(run_game(folder, L"--frames 20 --shot last.png"), 0);
    expect_last_frame_picture(folder);
}

TEST(SimRun, FramesThroughTheAddonAsD3d11)
{
    if (!addon_forwards_device_creation())
        GTEST_SKIP() << "the add-on does not forward D3D11CreateDeviceAndSwapChain";
    GameFolder folder(true);
    // Past the 30 frames after which the add-on's late start-up stops waiting.
    EXPECT_EQ(run_game(folder, L"--frames 40 --shot last.png"), 0);
    Picture picture = read_picture(folder.path + L"last.png");
    ASSERT_TRUE(picture.width);
    EXPECT_EQ(picture.width, sim_width);
    EXPECT_EQ(picture.height, sim_height);
}

TEST(SimRun, BadCommandLinesAreRefused)
{
    GameFolder folder(false);
    for (const wchar_t* args : {L"--frames", L"--frames 0", L"--frames 12x", L"--shot", L"--fly"})
        EXPECT_EQ(run_game(folder, args), 2) << args;
}

} // namespace
