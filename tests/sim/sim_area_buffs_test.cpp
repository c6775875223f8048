// The two Area Buffs windows inside the simulated game playing
// sim/scenarios/short_area_buffs.txt, read from outside the game's process:
// the first shows incoming buffs (uptime as volume applied), the second
// outgoing ones (generation as volume on any). Each cell is the buff time of
// the scenario, by hand, over the player's range as the pass measured it,
// per mille; the buffs nobody has get no column; and the game's last
// picture shows both windows where they stand. Then the window's menu,
// opened and clicked with the mouse, changes an option that the settings
// file keeps across the game's exit and the next game's start.
//
// By hand, list A (740, 725, 1187, 30328):
//   Ana receives 740 from Bo: 3000 + 2000 = 5000 ms; Bo generates those 5000.
//   Cy receives 725 from Ana: 1500 ms; Ana generates those 1500.
#include <gtest/gtest.h>
#include <windows.h>
#include <algorithm>
#include <map>
#include <string>
#include <vector>
#include "combat/agent.h"
#include "foundation/digest.h"
#include "stats/area_buffs_data.h"
#include "tests/support/game_folder.h"
#include "tests/support/game_panels.h"
#include "tests/support/picture.h"
#include "tests/support/running_game.h"

namespace {

// ms of each listed buff (740, 725) by player, incoming and outgoing.
const std::map<std::string, std::vector<f32>> received = {{"Ana", {5000, 0}}, {"Bo", {0, 0}}, {"Cy", {0, 1500}}};
const std::map<std::string, std::vector<f32>> generated = {{"Ana", {0, 1500}}, {"Bo", {5000, 0}}, {"Cy", {0, 0}}};

struct Look {
    bool complete = false;
    u32 shown_columns = 0;
    std::string problem;
};

// One look at a window: every row's pass sums match the scenario, and each
// drawn cell is its sum over max(range, 1000) per mille.
Look look_at(RunningGame& game, const PanelRecord& panel, bool incoming)
{
    Look look;
    AreaBuffsData d;
    if (panel.data_size < sizeof d || !game.read(panel.data, &d, sizeof d) || d.row_count != 3 || !d.rows ||
        !d.cell_values) {
        look.problem = "no three rows drawn";
        return look;
    }
    std::vector<AreaBuffsRow> rows(3);
    std::vector<f32> cells(3 * AREABUFFS_COLUMNS);
    if (!game.read(d.rows, rows.data(), 3 * sizeof(AreaBuffsRow)) ||
        !game.read(d.cell_values, cells.data(), cells.size() * sizeof(f32))) {
        look.problem = "rows unreadable";
        return look;
    }
    const auto& expected = incoming ? received : generated;
    for (u32 i = 0; i < 3; i++) {
        const AreaBuffsRow* r = nullptr;
        for (const AreaBuffsRow& row : rows)
            r = row.agent == d.sorted_rows[i] ? &row : r;
        AgentRecord agent;
        char name[AGENT_NAME_BYTES] = {};
        if (!r || !game.read(r->agent, &agent, sizeof agent) || !game.read(agent.name, name, sizeof name - 1)) {
            look.problem = "row " + std::to_string(i) + " has no agent";
            return look;
        }
        auto e = expected.find(name);
        if (e == expected.end()) {
            look.problem = std::string("unknown row ") + name;
            return look;
        }
        const f32* sums = incoming ? r->received[0] : r->generated[0];
        f32 divisor = r->range > 1000 ? r->range : 1000;
        for (u32 k = 0; k < 2; k++) {
            f32 cell = cells[i * AREABUFFS_COLUMNS + k];
            if (sums[k] != e->second[k] || std::abs(cell - e->second[k] / divisor * 1000) > 0.5f) {
                look.problem = std::string(name) + " column " + std::to_string(k) + ": sum " +
                               std::to_string(sums[k]) + " cell " + std::to_string(cell) + " range " +
                               std::to_string(r->range);
                return look;
            }
        }
    }
    look.complete = true;
    look.shown_columns = d.shown_columns;
    return look;
}

std::string params_of(u8 incoming)
{
    AreaBuffsOptions o = {};
    o.incoming = incoming;
    char* text = nullptr;
    u32 n = base64_encode(&text, &o, sizeof o);
    return n ? std::string(text, n) : std::string();
}

TEST(SimAreaBuffs, UptimeAndGenerationOfTheScenariosBuffs)
{
    TempGameFolder folder(L"sim_area_buffs");
    ASSERT_TRUE(folder.add_game(L"short_area_buffs.txt"));
    // Both windows shown on every map kind; the first one incoming.
    std::string settings = "[session]\r\nalways_draw_windows=1\r\n";
    settings += "[panel_bufftable0]\r\nvisible=65792\r\nparams=" + params_of(1) + "\r\n";
    settings += "[panel_bufftable1]\r\nvisible=65792\r\nparams=" + params_of(0) + "\r\n";
    ASSERT_TRUE(folder.write_settings(settings, "[Window][###bufftable0]\r\nPos=20,200\r\nCollapsed=0\r\n"
                                                "[Window][###bufftable1]\r\nPos=20,360\r\nCollapsed=0\r\n"
                                                "[Window][###chcli0]\r\nPos=400,10\r\nCollapsed=0\r\n"));
    RunningGame game;
    ASSERT_TRUE(game.start(folder, L"--scenario short_area_buffs.txt --step-limit 50 --shot last.png"));

    const char* names[2] = {"bufftable0", "bufftable1"};
    PanelRecord panels[2] = {};
    Look looks[2];
    const DWORD deadline_ms = 300000;
    for (DWORD waited = 0; waited < deadline_ms && !(looks[0].complete && looks[1].complete);
         waited += 100, Sleep(100)) {
        void* at = nullptr;
        PanelRegistry registry;
        if (!game.published_registry(&at) || !game.read(at, &registry, sizeof registry))
            continue;
        for (u32 w = 0; w < 2; w++) {
            if (!looks[w].complete && find_panel(game, registry, names[w], &panels[w]))
                looks[w] = look_at(game, panels[w], w == 0);
        }
        if (WaitForSingleObject(game.pi.hProcess, 0) == WAIT_OBJECT_0)
            break;
    }
    for (u32 w = 0; w < 2; w++) {
        SCOPED_TRACE(names[w]);
        EXPECT_TRUE(looks[w].complete) << looks[w].problem;
        EXPECT_EQ(looks[w].shown_columns, 2u) << "740 and 725; nobody has 1187 or 30328";
    }

    ASSERT_EQ(WaitForSingleObject(game.pi.hProcess, 560000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(game.pi.hProcess, &code);
    EXPECT_EQ(code, 0u);
    for (u32 w = 0; w < 2; w++) {
        SCOPED_TRACE(names[w]);
        ASSERT_GT(panels[w].size[0], 50);
        ASSERT_GT(panels[w].size[1], 40);
        int x0 = (int)panels[w].position[0], y0 = (int)panels[w].position[1];
        long inside = 0;
        long changed = changed_pixels(folder.path + L"last.png", x0, y0, x0 + (int)panels[w].size[0],
                                      y0 + (int)panels[w].size[1], &inside);
        ASSERT_GT(inside, 0) << "the window lies on the picture";
        EXPECT_GT(changed, inside / 2) << "of " << inside << " pixels";
    }
}

// The window's options as the settings file holds them; empty when the
// section or its blob is missing.
std::vector<u8> stored_options(const std::wstring& file)
{
    wchar_t text[2048] = {};
    GetPrivateProfileStringW(L"panel_bufftable0", L"params", L"", text, 2048, file.c_str());
    char narrow[2048] = {};
    WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow, sizeof narrow, nullptr, nullptr);
    std::vector<u8> bytes(sizeof(AreaBuffsOptions) + 8);
    u8* out = bytes.data();
    u32 n = base64_decode(&out, narrow, (u32)bytes.size());
    bytes.resize(n);
    return bytes;
}

u32 mouse_at(u32 x, u32 y)
{
    return (y << 16) | x;
}

TEST(SimAreaBuffs, TheMenusIncomingBoxOutlivesTheGame)
{
    TempGameFolder folder(L"sim_area_buffs_menu");
    ASSERT_TRUE(folder.add_game(L"short_area_buffs.txt"));
    std::wstring settings = folder.addon_file(L"ostrel.ini");
    ASSERT_TRUE(folder.write_settings("[session]\r\nalways_draw_windows=1\r\n[panel_bufftable0]\r\nvisible=65792\r\n",
                                      "[Window][###bufftable0]\r\nPos=20,20\r\nCollapsed=0\r\n"
                                      "[Window][###chcli0]\r\nPos=400,300\r\nCollapsed=0\r\n"));
    // A right click inside the window opens its menu at the mouse; its third
    // line is the "incoming" box, left clicked.
    wchar_t script[512];
    swprintf(script, 512,
             L" --send 100:0x200:0:%u --send 103:0x204:2:%u --send 104:0x205:0:%u"
             L" --send 110:0x200:0:%u --send 113:0x201:1:%u --send 114:0x202:0:%u",
             mouse_at(60, 60), mouse_at(60, 60), mouse_at(60, 60), mouse_at(100, 103), mouse_at(100, 103),
             mouse_at(100, 103));
    std::wstring game = folder.path + L"gamesim.exe";
    ASSERT_EQ(run_program(game, L"--scenario short_area_buffs.txt --frames 130" + std::wstring(script), folder.path,
                          120000),
              0);
    std::vector<u8> saved = stored_options(settings);
    ASSERT_EQ(saved.size(), sizeof(AreaBuffsOptions)) << "the window's options were saved at the exit";
    EXPECT_EQ(saved[offsetof(AreaBuffsOptions, incoming)], 1) << "the menu's click turned incoming on";

    // The next game starts with it and saves it again at its own exit.
    ASSERT_EQ(run_program(game, L"--scenario short_area_buffs.txt --frames 60", folder.path, 120000), 0);
    saved = stored_options(settings);
    ASSERT_EQ(saved.size(), sizeof(AreaBuffsOptions));
    EXPECT_EQ(saved[offsetof(AreaBuffsOptions, incoming)], 1) << "loaded and kept by the next game";
}

} // namespace
