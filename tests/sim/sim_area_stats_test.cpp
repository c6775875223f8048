// The first Area Stats window inside the simulated game during the sample
// fight, read from outside the game's process: its rows are the squad's ten
// players in the order of its page (damage dealt), and the game's last
// picture shows the window where it stands.
#include <gtest/gtest.h>
#include <windows.h>
#include <wincodec.h>
#include <algorithm>
#include <set>
#include <string>
#include <vector>
#include "combat/agent.h"
#include "foundation/block_pool.h"
#include "overlay/panel_registry.h"
#include "stats/area_stats_data.h"
#include "tests/support/game_folder.h"
#include "tests/support/running_game.h"

namespace {

// The panel named `name` in the game's registry, copied out with its address.
bool find_panel(RunningGame& game, const PanelRegistry& registry, const char* name, PanelRecord* out)
{
    BlockPool pool;
    if (!game.read(registry.panels, &pool, sizeof pool))
        return false;
    PoolBlock block;
    for (PoolBlock* at = pool.oldest; at && game.read(at, &block, sizeof block); at = block.newer) {
        std::vector<PanelRecord> items(block.slot_count);
        std::vector<u8> in_use(block.slot_count + 1);
        if (!game.read(block.items, items.data(), items.size() * sizeof(PanelRecord)) ||
            !game.read(block.in_use, in_use.data(), in_use.size()))
            return false;
        for (u32 i = 0; i < block.slot_count; i++) {
            char text[16] = {};
            if (!in_use[i] || !items[i].in_use || !game.read(items[i].name, text, strlen(name) + 1))
                continue;
            if (!strcmp(text, name)) {
                *out = items[i];
                return true;
            }
        }
    }
    return false;
}

struct Row {
    std::string name;
    i32 dealt;
};

// The window's rows in its drawn order, each with the dealt damage the pass
// published for it; empty until the window has drawn ten rows.
std::vector<Row> drawn_rows(RunningGame& game, const PanelRecord& panel, AreaStatsData* data)
{
    std::vector<Row> rows;
    if (panel.data_size < sizeof(AreaStatsData) || !game.read(panel.data, data, sizeof *data) ||
        data->row_count != 10)
        return rows;
    for (u32 i = 0; i < data->row_count; i++) {
        AgentRecord* at = data->sorted_rows[i];
        u32 row = 0;
        while (row < data->row_count && data->row_agents[row] != at)
            row++;
        AgentRecord agent;
        char name[AGENT_NAME_BYTES] = {};
        if (!at || row == data->row_count || !game.read(at, &agent, sizeof agent) ||
            !game.read(agent.name, name, sizeof name - 1))
            return {};
        rows.push_back({name, data->row_tallies[row].dealt});
    }
    return rows;
}

bool in_order(const std::vector<Row>& rows)
{
    for (size_t i = 1; i < rows.size(); i++) {
        if (rows[i - 1].dealt < rows[i].dealt)
            return false;
    }
    return !rows.empty() && rows.back().dealt > 0;
}

// The picture's pixels inside the rect that are not the game's clear colour.
long changed_pixels(const std::wstring& path, int x0, int y0, int x1, int y1, long* inside)
{
    long changed = -1;
    *inside = 0;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IWICImagingFactory* factory = nullptr;
    IWICBitmapDecoder* decoder = nullptr;
    IWICBitmapFrameDecode* frame = nullptr;
    IWICFormatConverter* converter = nullptr;
    UINT width = 0, height = 0;
    if (SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory))) &&
        SUCCEEDED(factory->CreateDecoderFromFilename(path.c_str(), nullptr, GENERIC_READ,
                                                     WICDecodeMetadataCacheOnDemand, &decoder)) &&
        SUCCEEDED(decoder->GetFrame(0, &frame)) && SUCCEEDED(frame->GetSize(&width, &height)) &&
        SUCCEEDED(factory->CreateFormatConverter(&converter)) &&
        SUCCEEDED(converter->Initialize(frame, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                        WICBitmapPaletteTypeCustom))) {
        std::vector<u8> pixels((size_t)width * height * 4);
        if (SUCCEEDED(converter->CopyPixels(nullptr, width * 4, (UINT)pixels.size(), pixels.data()))) {
            changed = 0;
            for (int y = std::max(y0, 0); y < std::min(y1, (int)height); y++) {
                for (int x = std::max(x0, 0); x < std::min(x1, (int)width); x++) {
                    const u8* p = &pixels[((size_t)y * width + x) * 4];
                    (*inside)++;
                    changed += abs(p[0] - 128) > 2 || abs(p[1] - 64) > 2 || abs(p[2] - 32) > 2;
                }
            }
        }
    }
    if (converter) converter->Release();
    if (frame) frame->Release();
    if (decoder) decoder->Release();
    if (factory) factory->Release();
    return changed;
}

TEST(SimAreaStats, TheWindowShowsTheSquadInTheOrderOfItsPage)
{
    TempGameFolder folder(L"sim_area_stats");
    ASSERT_TRUE(folder.add(L"gamesim.exe", L"gamesim.exe"));
    ASSERT_TRUE(folder.add(L"d3d11.dll", L"d3d11.dll"));
    ASSERT_TRUE(folder.add(L"scenarios\\sample.txt", L"sample.txt"));
    RunningGame game;
    ASSERT_TRUE(game.start(folder, L"--scenario sample.txt --shot last.png"));

    // The first window is shown by default; the pass fills it and the draw
    // sorts it while the fight runs.
    static AreaStatsData data; // large: kept off the stack
    PanelRecord panel = {};
    std::vector<Row> rows;
    const DWORD deadline_ms = 300000;
    for (DWORD waited = 0; waited < deadline_ms && !in_order(rows); waited += 100, Sleep(100)) {
        void* at = nullptr;
        PanelRegistry registry;
        if (!game.published_registry(&at) || !game.read(at, &registry, sizeof registry) ||
            !find_panel(game, registry, "chcli0", &panel))
            continue;
        rows = drawn_rows(game, panel, &data);
        if (WaitForSingleObject(game.pi.hProcess, 0) == WAIT_OBJECT_0)
            break;
    }
    ASSERT_TRUE(in_order(rows)) << "no ten rows in damage order while the game ran";
    std::set<std::string> names;
    for (const Row& r : rows)
        names.insert(r.name);
    std::set<std::string> squad;
    for (int i = 0; i < 10; i++)
        squad.insert("Hero " + std::to_string(i));
    EXPECT_EQ(names, squad);
    EXPECT_GT(data.key_total, 0) << "the page total is summed";

    ASSERT_EQ(WaitForSingleObject(game.pi.hProcess, 560000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(game.pi.hProcess, &code);
    EXPECT_EQ(code, 0u);
    // The window stays where it stood; its region is no longer the game's
    // clear colour.
    ASSERT_GT(panel.size[0], 50);
    ASSERT_GT(panel.size[1], 20);
    int x0 = (int)panel.position[0], y0 = (int)panel.position[1];
    long inside = 0;
    long changed =
        changed_pixels(folder.path + L"last.png", x0, y0, x0 + (int)panel.size[0], y0 + (int)panel.size[1], &inside);
    ASSERT_GT(inside, 0) << "the window lies on the picture";
    EXPECT_GT(changed, inside / 2) << "of " << inside << " pixels";
}

} // namespace
