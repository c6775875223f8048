// An overlay frame beside a bare Dear ImGui frame (new frame, one empty
// window, render) on the same device and window in the same run: CPU time of
// the render thread per frame, and wall time. The overlay frame is measured
// twice: with the registry's windows as made (none open), and with an Area
// Stats window on a squad of ten in a small fight, the log window on a
// hundred lines and the metrics window open; then once more with the first
// Area Buffs window, a details window on one of the ten players and the
// local player's Self Stats and Self Skills windows open as well. What the
// windows draw is what a statistics pass published from the fight's pools
// (rows, tables, graph series); no pass runs while the frames are timed, as
// none runs on the render thread, but Self Stats counts its own figures in
// the frame every 100 ms as in the game. Run under Wine and Xvfb.
#include <windows.h>
#include <d3d11.h>
#include <cstdio>
#include "bench_fight.h"
#include "bench_support.h"
#include "combat/agent.h"
#include "combat/combat_state.h"
#include "combat/skill_table.h"
#include "foundation/message_log.h"
#include "foundation/appearance.h"
#include "foundation/clock.h"
#include "foundation/fault_guard.h"
#include "foundation/heap.h"
#include "overlay/imgui_context.h"
#include "foundation/main_state.h"
#include "host/proxy_libraries.h"
#include "imgui.h"
#include "imgui_impl_dx11.h"
#include "overlay/windows/area_buffs_window.h"
#include "overlay/windows/area_stats_window.h"
#include "overlay/windows/details_window.h"
#include "overlay/windows/self_windows.h"
#include "overlay/windows/log_window.h"
#include "overlay/windows/metrics_window.h"
#include "overlay/overlay_frame.h"
#include "overlay/stats_window_points.h"
#include "overlay/panel_registry.h"
#include "overlay/string_table.h"
#include "stats/details_tables.h"
#include "stats/stat_pages.h"
#include "stats/stats_refresh.h"

namespace {

int frames = 2000;
const float clear_colour[4] = {0.125f, 0.25f, 0.5f, 1.0f};

struct Game {
    HWND window = nullptr;
    IDXGISwapChain* chain = nullptr;
    ID3D11Device* device = nullptr;
    ID3D11DeviceContext* context = nullptr;
    ID3D11RenderTargetView* view = nullptr;
};

bool open_game(Game& g)
{
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = L"Halvenor_Gr_Window_Class";
    RegisterClassExW(&wc);
    g.window = CreateWindowExW(0, wc.lpszClassName, L"game", WS_POPUP | WS_VISIBLE, 0, 0, 800, 600, nullptr,
                               nullptr, nullptr, nullptr);
    wchar_t path[MAX_PATH];
    HMODULE d3d11 = proxy_system_library_path(L"d3d11.dll", path, MAX_PATH) ? LoadLibraryW(path) : nullptr;
    auto create = d3d11 ? (PFN_D3D11_CREATE_DEVICE_AND_SWAP_CHAIN)(void*)GetProcAddress(
                              d3d11, "D3D11CreateDeviceAndSwapChain")
                        : nullptr;
    if (!g.window || !create)
        return false;
    DXGI_SWAP_CHAIN_DESC desc = {};
    desc.BufferDesc.Width = 800;
    desc.BufferDesc.Height = 600;
    desc.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    desc.BufferCount = 1;
    desc.OutputWindow = g.window;
    desc.Windowed = TRUE;
    desc.SwapEffect = DXGI_SWAP_EFFECT_SEQUENTIAL;
    const D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
    if (FAILED(create(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, &level, 1, D3D11_SDK_VERSION, &desc, &g.chain,
                      &g.device, nullptr, &g.context)))
        return false;
    ID3D11Texture2D* back = nullptr;
    g.chain->GetBuffer(0, __uuidof(ID3D11Texture2D), (void**)&back);
    g.device->CreateRenderTargetView(back, nullptr, &g.view);
    back->Release();
    return true;
}

double thread_cpu_seconds()
{
    FILETIME created, ended, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user);
    auto ticks = [](FILETIME t) { return ((u64)t.dwHighDateTime << 32) | t.dwLowDateTime; };
    return (double)(ticks(kernel) + ticks(user)) / 1e7;
}

void bare_frame(Game& g)
{
    ImGui_ImplDX11_NewFrame();
    ImGui::GetIO().DisplaySize = ImVec2(800, 600);
    ImGui::NewFrame();
    ImGui::Begin("empty");
    ImGui::End();
    ImGui::Render();
    g.context->OMSetRenderTargets(1, &g.view, nullptr);
    ImGui_ImplDX11_RenderDrawData(ImGui::GetDrawData());
}

struct Figures {
    double cpu_us, wall_us;
    int vertices; // of the last frame: what was drawn
};

// The game's own part of each frame (clear, Present) is outside the figures.
template <typename Frame>
Figures measure(Game& g, Frame frame)
{
    double cpu = 0, wall = 0;
    for (int i = 0; i < frames; i++) {
        g.context->OMSetRenderTargets(1, &g.view, nullptr);
        g.context->ClearRenderTargetView(g.view, clear_colour);
        double cpu_start = thread_cpu_seconds(), wall_start = bench_seconds_now();
        frame();
        wall += bench_seconds_now() - wall_start;
        cpu += thread_cpu_seconds() - cpu_start;
        g.chain->Present(0, 0);
    }
    ImDrawData* drawn = ImGui::GetDrawData();
    return {cpu / frames * 1e6, wall / frames * 1e6, drawn ? drawn->TotalVtxCount : 0};
}

void print_figures(const char* what, Figures f)
{
    printf("  %-68s %8.1f us CPU, %8.1f us wall, %6d vertices\n", what, f.cpu_us, f.wall_us, f.vertices);
    fflush(stdout);
}

// The game's UI is up and the squad fights.
void fighting(u32* ui_allowed, u32* in_combat)
{
    *ui_allowed = 1;
    *in_combat = 1;
}

// The squad of ten against a boss, and the names their skills show.
enum { SQUAD = 10, FIGHT_EVENTS = 20000, FIGHT_MS = 120000 };
AgentRecord* squad[SQUAD];
BenchFight fight;
const char* const strike_names[BENCH_FIGHT_STRIKE_KINDS] = {
    "Ember Lash", "Frost Needle", "Quarry Hammer", "Tidal Cut", "Ashen Volley", "Gale Spike", "Thorn Ring", "Brass Knell",
    "Cinder Sweep", "Rime Arc", "Marrow Strike", "Glass Rain", "Slate Crush", "Vesper Bolt", "Ivy Snare", "Hollow Jab"};

void name_skills(CombatState* cs)
{
    for (u32 i = 0; i < cs->skill_count; i++)
        cs->skills[i].merged_into = i;
    for (u32 k = 0; k < BENCH_FIGHT_STRIKE_KINDS; k++)
        skill_record_ensure(cs, BENCH_FIGHT_STRIKE_SKILLS + k, strike_names[k]);
    skill_record_ensure(cs, fightfx::SKILL_BOON, "Vigil of Halls");
    cs->skills[fightfx::SKILL_BOON].squad_shared = 1;
}

void make_squad(CombatState* cs)
{
    for (u32 i = 0; i < SQUAD; i++) {
        AgentRecord* a = squad[i] = fightfx::live_agent((u16)(100 + i), AGENT_KIND_PLAYER, 1);
        snprintf(a->name, AGENT_NAME_BYTES, "Hero %u", i);
        a->profession = 1 + i % 9;
        a->subgroup = 1 + (u16)(i / 5);
        a->in_combat = 1;
    }
    fight.squad = squad;
    fight.squad_count = SQUAD;
    fight.boss = fightfx::live_agent(200, AGENT_KIND_CHARACTER, 0);
    bench_fight_fill(&fight, cs, 1000, FIGHT_MS, FIGHT_EVENTS);
}

// A statistics pass as the 100 ms thread makes one after a window opened,
// between the frame where the windows place themselves and size their graphs
// and the one where they take the size of what it published.
void publish_pass(MainState* ms)
{
    overlay_on_present(ms);
    CombatState* cs = combat_state_get();
    cs->refresh_request = 1;
    stats_refresh_windows(cs);
    overlay_on_present(ms);
}

// The squad in its fight, the pass connected to the windows as the add-on
// connects it, a hundred coloured lines in the squad's channel, and the
// three windows open with their draw callbacks.
PanelRecord* area_window; // the Area Stats window, a details window's source

bool open_windows(MainState* ms)
{
    CombatState* cs = fightfx::world();
    string_table_fill_defaults();
    // The colours a settings file would load; without them every row and
    // bar would be drawn transparent, that is not at all.
    const ColourTables* colours = appearance_tables();
    for (u32 t = 0; t < COLOUR_TABLE_COUNT; t++)
        colour_table_defaults(colours, t);
    stats_build_page_table(cs);
    cs->map_pve = 1;
    cs->self = cs->none_agent;
    name_skills(cs);
    make_squad(cs);
    stats_window_points_connect();
    stats_window_points.details_rebuild = detail_rebuild_panel;
    PanelRegistry* registry = panel_registry_get();
    panel_set_callbacks(registry, PANEL_AREASTATS, areastats_window_draw, areastats_close_callback, nullptr);
    log_windows_connect();
    log_window_name_channels(ms);
    panel_set_callbacks(registry, PANEL_METRICS, metrics_window_draw, nullptr, nullptr);
    panel_frame_state = fighting;

    PanelRecord* area = panel_open_areastats(registry, 0);
    area_window = area;
    PanelRecord* log = panel_find(registry, "log");
    PanelRecord* metrics = panel_find(registry, "metrics");
    if (!area || !log || !metrics)
        return false;
    ((u8*)&area->visible)[PANEL_PVE_BYTE] = 1;
    log->visible = 1;
    panel_params(log, LOG_PARAMS_BYTES)[LOG_PARAM_CHANNEL] = MSGLOG_COMBAT_SQUAD;
    for (u32 i = 0; i < 100; i++)
        msglog_add_line(msglog_get(), MSGLOG_COMBAT_SQUAD,
                        "<c=#60FF60>Hero %u</c> <c=#60FFFF>Ember Lash:4417</c> <c=#FFFF60>Grellmoor Colossus</c> %u",
                        i % 10, 1200 + i);
    metrics->visible = 1;
    publish_pass(ms);
    return ((AreaStatsData*)area->data)->row_count == SQUAD;
}

// The newer windows beside those: the first Area Buffs window, a details
// window on the first listed player, and the local player's two windows,
// their callbacks connected as the add-on connects them.
bool open_newer_windows(MainState* ms)
{
    CombatState* cs = combat_state_get();
    // The first of the squad is the local player.
    fake::put<u8>(fake::agents_by_instance()[squad[0]->instance]->character, fake::STATE_OFFSET, 8);
    cs->self = squad[0];
    PanelRegistry* registry = panel_registry_get();
    panel_set_callbacks(registry, PANEL_AREABUFFS, areabuffs_window_draw, areabuffs_close_callback, nullptr);
    details_windows_connect();
    self_windows_connect();
    PanelRecord* area = area_window;
    PanelRecord* buffs = panel_open_areabuffs(registry, 0);
    PanelRecord* dps = panel_find(registry, "dps");
    PanelRecord* skills = panel_find(registry, "skills");
    auto* rows = area ? (AreaStatsData*)area->data : nullptr;
    if (!buffs || !dps || !skills || !rows || !rows->row_count)
        return false;
    areabuffs_first_frame(cs);
    ((u8*)&buffs->visible)[PANEL_PVE_BYTE] = 1;
    dps->visible = 1;
    skills->visible = 1;
    PanelRecord* details = panel_open_detail(registry, rows->row_agents[0], area, nullptr);
    if (!details)
        return false;
    publish_pass(ms);
    auto* d = (DetailData*)details->data;
    auto* b = (AreaBuffsData*)buffs->data;
    return d->damage.all && d->damage.bins > 1 && d->skills.rows && b->row_count == SQUAD;
}

} // namespace

int main(int argc, char** argv)
{
    if (bench_short_mode(&argc, argv))
        frames = 50;
    heap_init();
    fault_guard_init();
    clock_attach();
    sleep_resolve();
    Game g;
    if (!open_game(g)) {
        printf("overlay_frame_bench: no Direct3D 11 device on this display\n");
        return 1;
    }
    MainState* ms = main_state_get();
    imgui_context_create(ms);
    ImGui::GetIO().IniFilename = nullptr;
    panel_registry_construct(panel_registry_get());
    ms->swap_chain = g.chain;
    ms->first_frame_done = 1;
    // The first Present's set-up (renderer, shaders, font atlas) is not a frame's cost.
    overlay_on_present(ms);
    printf("overlay_frame_bench: %d frames each, 800 x 600, render thread\n", frames);
    fflush(stdout);
    Figures overlay = measure(g, [&] { overlay_on_present(ms); });
    print_figures("overlay frame (overlay_on_present, the registry as made, none open)", overlay);
    Figures bare = measure(g, [&] { bare_frame(g); });
    print_figures("bare ImGui frame (new frame, one empty window, render)", bare);
    if (!open_windows(ms)) {
        printf("overlay_frame_bench: the windows could not be opened\n");
        return 1;
    }
    Figures windows = measure(g, [&] { overlay_on_present(ms); });
    print_figures("overlay frame, Area Stats (10 rows), log (100 lines), metrics", windows);
    if (!open_newer_windows(ms)) {
        printf("overlay_frame_bench: the newer windows could not be opened or were not filled\n");
        return 1;
    }
    Figures newer = measure(g, [&] { overlay_on_present(ms); });
    print_figures("overlay frame, those and Area Buffs, details, Self Stats, Self Skills", newer);
    bench_print_aim("overlay frame with every window open / bare ImGui frame (CPU)", newer.cpu_us / bare.cpu_us, 2,
                    true, 3.0);
    return 0;
}
