// The details window and the local player's two windows inside the
// simulated game, driven through its input script (the cursor step moves the
// system cursor, which the range drag reads): a details window opened by a
// name click shows its summary, graph and skill list and takes the range
// dragged over its graph; a click on the same name in a second Area Stats
// window keeps it open; Self Stats and Self Skills draw their values and
// rows, and options changed in their menus are in the settings file after
// the game exits. The frames are the runs' waits; regions are compared,
// not pictures.
#include <gtest/gtest.h>
#include <windows.h>
#include <algorithm>
#include <string>
#include <vector>
#include "foundation/digest.h"
#include "foundation/heap.h"
#include "overlay/panel_registry.h"
#include "overlay/windows/self_windows.h"
#include "tests/support/game_folder.h"
#include "tests/support/picture.h"
#include "tests/support/running_game.h"
#include "tests/support/test_support.h"

namespace {

bool covered(const u8* px) { return !is_game_background(px); }
// Text and lines: well above the windows' dark background.
bool bright(const u8* px) { return px[0] + px[1] + px[2] > 300; }
// The bars of the lists: a profession's strong colour.
bool coloured(const u8* px)
{
    int hi = std::max(px[0], std::max(px[1], px[2])), lo = std::min(px[0], std::min(px[1], px[2]));
    return hi - lo > 60 && hi > 120 && !is_game_background(px);
}

// The cursor step's value: at that frame, to that client point.
std::wstring cursor_at(u32 frame, u32 x, u32 y)
{
    return std::to_wstring(frame) + L":" + std::to_wstring(x) + L":" + std::to_wstring(y);
}

// A left click at a client point: the cursor step, then the button down and
// up a few frames apart, so that the toolkit sees each in a frame of its own.
std::wstring click(u32 frame, u32 x, u32 y, bool right = false)
{
    const wchar_t* down = right ? L":0x204:2:0" : L":0x201:1:0";
    const wchar_t* up = right ? L":0x205:0:0" : L":0x202:0:0";
    return L" --cursor " + cursor_at(frame, x, y) + L" --send " + std::to_wstring(frame + 3) + down +
           L" --send " + std::to_wstring(frame + 6) + up;
}

// Windows are drawn whatever the game's UI state; hotkeys need no modifier.
const std::string base_settings = "[session]\r\nalways_draw_windows=1\r\n"
                                  "[keys]\r\nglobal_mod1=0\r\nglobal_mod2=0\r\n";

struct GameRun {
    TempGameFolder folder;
    explicit GameRun(const wchar_t* tag) : folder(tag) {}
    bool prepare(const std::string& settings, const std::string& layout)
    {
        return folder.add_game(L"self_fight.txt") && folder.write_settings(settings, layout);
    }
    std::wstring arguments(u32 frames, const std::wstring& script)
    {
        return L"--scenario self_fight.txt --step-limit 50 --frames " + std::to_wstring(frames) + script +
               L" --shot \"" + folder.path + L"last.png\"";
    }
    Picture run(u32 frames, const std::wstring& script)
    {
        int code = folder.run_game(arguments(frames, script), 300000);
        EXPECT_EQ(code, 0);
        return read_picture(folder.path + L"last.png");
    }
    // The options block the game saved for a window at its exit.
    std::vector<u8> saved_params(const char* window)
    {
        char text[512] = {};
        std::string section = std::string("panel_") + window;
        std::wstring ini = folder.addon_file(L"ostrel.ini");
        std::string path(ini.begin(), ini.end());
        GetPrivateProfileStringA(section.c_str(), "params", "", text, sizeof text, path.c_str());
        u8* bytes = nullptr;
        u32 n = base64_decode(&bytes, text, 0);
        std::vector<u8> out(bytes, bytes + n);
        heap_free(bytes);
        return out;
    }
};

// The first Area Stats window at the top left; its one row is the local
// player's, the name at (70, 43).
const std::string chcli0_layout = "[Window][###chcli0]\r\nPos=10,10\r\nCollapsed=0\r\n";
const u32 name_x = 70, name_y = 43;

// The details window at (80, 180), 700 x 400: the summary column from x 88
// to 264, the graph from x 272 to 772 and y 207 to about 405, the list below.
const std::string detail_layout = "[Window][###detail0]\r\nPos=80,180\r\nSize=700,400\r\nCollapsed=0\r\n";
const Region summary = {90, 210, 160, 300}, graph = {280, 210, 480, 180}, list = {270, 415, 500, 30};

// The window's title as the game last built it; empty while there is none.
std::string detail_title(RunningGame& game)
{
    void* at = nullptr;
    PanelRegistry registry;
    if (!game.published_registry(&at) || !game.read(at, &registry, sizeof registry))
        return "";
    BlockPool pool;
    if (!game.read(registry.panels, &pool, sizeof pool))
        return "";
    PoolBlock block;
    for (PoolBlock* b = pool.oldest; b && game.read(b, &block, sizeof block); b = block.newer) {
        std::vector<PanelRecord> items(block.slot_count);
        std::vector<u8> in_use(block.slot_count + 1);
        if (!game.read(block.items, items.data(), items.size() * sizeof(PanelRecord)) ||
            !game.read(block.in_use, in_use.data(), in_use.size()))
            return "";
        for (u32 i = 0; i < block.slot_count; i++) {
            char name[8] = {}, title[PANEL_TEXT_BYTES] = {};
            if (in_use[i] && items[i].in_use && game.read(items[i].name, name, 7) && !strcmp(name, "detail") &&
                game.read(items[i].title, title, sizeof title - 1))
                return title;
        }
    }
    return "";
}

TEST(SimDetailsWindows, ANameClickOpensTheDetailsWindowWhichTakesADraggedRange)
{
    GameRun run(L"sim_details_drag");
    ASSERT_TRUE(run.prepare(base_settings, chcli0_layout + detail_layout));
    // The name click opens it; a drag across the graph from x 372 to 672,
    // then the cursor rests on the graph.
    std::wstring script = click(80, name_x, name_y) + L" --cursor 150:372:300 --send 155:0x201:1:0" +
                          L" --cursor 165:672:300 --send 170:0x202:0:0 --cursor 190:520:320";
    RunningGame game;
    ASSERT_TRUE(game.start(run.folder, run.arguments(230, script)));
    std::string title, last;
    for (DWORD waited = 0; waited < 300000 && WaitForSingleObject(game.pi.hProcess, 100) == WAIT_TIMEOUT;
         waited += 100) {
        std::string now = detail_title(game);
        if (!now.empty())
            last = now;
        if (now.find("(range: ") != std::string::npos)
            title = now;
    }
    ASSERT_EQ(WaitForSingleObject(game.pi.hProcess, 300000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(game.pi.hProcess, &code);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(title.rfind("Hero 0 (range: ", 0), 0u) << "the drag left a range; the title was " << last;
    EXPECT_NE(title.find("###detail0"), std::string::npos) << title;

    Picture p = read_picture(run.folder.path + L"last.png");
    ASSERT_EQ(p.width, 800u);
    EXPECT_EQ(count(p, {80, 180, 700, 400}, covered), 700 * 400) << "the window stands where its layout put it";
    EXPECT_GT(count(p, summary, bright), 400) << "the summary's labels and values";
    // The drag is timed in frames and the fight in milliseconds, so the slice
    // of the fight it picks, and the length of the line drawn over it, move
    // with the machine's load: 185 to several hundred bright pixels.
    EXPECT_GT(count(p, graph, bright), 100) << "the graph's lines and labels";
    EXPECT_GT(count(p, list, coloured), 2000) << "the skill rows' bars";
}

TEST(SimDetailsWindows, ANameClickInAnotherAreaStatsWindowKeepsTheDetailsOpen)
{
    GameRun run(L"sim_details_opener");
    // Two Area Stats windows shown on the map; the second's one row has its
    // name at (480, 43).
    std::string settings = base_settings + "[panel_chcli0]\r\nvisible=256\r\n[panel_chcli1]\r\nvisible=256\r\n";
    std::string layout = chcli0_layout + "[Window][###chcli1]\r\nPos=420,10\r\nCollapsed=0\r\n" + detail_layout;
    ASSERT_TRUE(run.prepare(settings, layout));
    Picture p = run.run(160, click(80, name_x, name_y) + click(120, 480, name_y));
    EXPECT_GT(count(p, list, coloured), 2000) << "the details window is still open";
}

TEST(SimDetailsWindows, SelfWindowsDrawAndTheirMenuOptionsOutliveTheGame)
{
    GameRun run(L"sim_self_windows");
    std::string settings = base_settings + "[panel_dps]\r\nvisible=1\r\n[panel_skills]\r\nvisible=1\r\n";
    std::string layout = chcli0_layout + "[Window][###dps]\r\nPos=10,250\r\nCollapsed=0\r\n" +
                         "[Window][###skills]\r\nPos=300,250\r\nCollapsed=0\r\n";
    ASSERT_TRUE(run.prepare(settings, layout));
    // A right click opens a window's menu at the cursor; its rows lie 16
    // pixels apart from 10 below it: "total" is the ninth row of the Self
    // Stats menu, "incoming" the third of the Self Skills menu.
    std::wstring script = click(90, 30, 280, true) + click(100, 44, 280 + 10 + 8 * 16) +
                          click(120, 330, 280, true) + click(130, 344, 280 + 10 + 2 * 16);
    Picture p = run.run(170, script);
    ASSERT_EQ(p.width, 800u);
    EXPECT_GT(count(p, {14, 275, 200, 28}, bright), 100) << "Self Stats shows its values";
    EXPECT_GT(count(p, {304, 275, 280, 16}, coloured), 300) << "Self Skills shows a bar of what the boss dealt";

    std::vector<u8> dps = run.saved_params("dps"), skills = run.saved_params("skills");
    ASSERT_EQ(dps.size(), (size_t)SELFSTATS_PARAMS_BYTES);
    ASSERT_EQ(skills.size(), (size_t)SELFSKILLS_PARAMS_BYTES);
    EXPECT_EQ(dps[SELFSTATS_TOTALS], 1) << "\"total\" was checked";
    EXPECT_EQ(skills[SELFSKILLS_INCOMING], 1) << "\"incoming\" was checked";
}

} // namespace
