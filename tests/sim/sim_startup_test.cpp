// What start-up asks of the simulated game, and the add-on starting up inside
// it: the game context with its content-check record, the build number and
// the level scales, read through the add-on's own accessors from the mapped
// image; then the game run under Wine with the add-on as its d3d11.dll.
#include <gtest/gtest.h>
#include <windows.h>
#include <map>
#include <string>
#include <vector>
#include "host/game_functions.h"
#include "host/game_memory.h"
#include "host/hook_descriptor.h"
#include "host/main_state.h"
#include "tests/support/game_folder.h"
#include "tests/support/gamesim_image.h"

namespace {

class SimStartupContent : public testing::Test {
protected:
    static u8* base;
    static std::map<std::string, u32> functions;

    static void SetUpTestSuite()
    {
        functions = gamesim_read_listing().functions;
        HMODULE module = gamesim_load();
        if (!module || functions.empty() || !gamesim_prepare_attach((u8*)module))
            return;
        base = (u8*)module;
        pattern_attach_all(pattern_fill_table);
    }

    void SetUp() override
    {
        if (!base || !functions.count("sim_startup_content_set_up"))
            GTEST_SKIP() << "the simulated game is not built";
    }

    static void set_up_content(u32 mismatch)
    {
        ((void (*)(u32))(base + functions["sim_startup_content_set_up"]))(mismatch);
    }
};
u8* SimStartupContent::base;
std::map<std::string, u32> SimStartupContent::functions;

TEST_F(SimStartupContent, ContentCheckRecordHoldsFourOrAnotherValueInTheMismatchVariant)
{
    EXPECT_NE(game_get_context(), nullptr);
    set_up_content(0);
    void* record = game_content_lookup_b(311, 9);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(game_content_get_u16_a8(record), 4);
    EXPECT_EQ(game_content_lookup_b(311, 8), nullptr);
    EXPECT_EQ(game_content_lookup_b(310, 9), nullptr);
    set_up_content(1);
    EXPECT_NE(game_content_get_u16_a8(game_content_lookup_b(311, 9)), 4);
    set_up_content(0);
}

TEST_F(SimStartupContent, BuildNumberAndLevelScales)
{
    EXPECT_NE(game_get_build(), 0u);
    // Scale i of level j: (10 + 2i) * j + 100 (i + 1).
    for (u32 i = 0; i < 4; i++)
        for (u32 level : {0u, 1u, 80u, 100u})
            EXPECT_EQ(game_level_scale(i, level), (u64)((10 + 2 * i) * level + 100 * (i + 1))) << i << " " << level;
}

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
        ASSERT_TRUE(folder.add(L"gamesim.exe", L"gamesim.exe"));
        ASSERT_TRUE(folder.add(L"d3d11.dll", L"d3d11.dll"));
        EXPECT_EQ(run_program(folder.path + L"gamesim.exe", std::wstring(L"--frames 40") + variant, folder.path), 0);
        std::vector<std::string> log = folder.addon_log();
        EXPECT_EQ(find_line(log, "info: build "), 0) << joined(log);
        EXPECT_GE(find_line(log, "info: as proxy "), 0) << joined(log);
        EXPECT_GE(find_line(log, "info: detected wine "), 0) << joined(log);
        EXPECT_LT(find_line(log, "couldn't find"), 0) << joined(log);
        EXPECT_LT(find_line(log, "warning: client"), 0) << joined(log);
        EXPECT_LT(find_line(log, "error: client"), 0) << joined(log);
    }
}

} // namespace
