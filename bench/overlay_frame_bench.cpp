// An overlay frame beside a bare Dear ImGui frame (new frame, one empty
// window, render) on the same device and window in the same run: CPU time of
// the render thread per frame, and wall time. Run under Wine and Xvfb.
#include <windows.h>
#include <d3d11.h>
#include <cstdio>
#include "bench_support.h"
#include "foundation/clock.h"
#include "foundation/heap.h"
#include "host/imgui_context.h"
#include "host/main_state.h"
#include "host/proxy_libraries.h"
#include "imgui.h"
#include "imgui_impl_dx11.h"
#include "overlay/overlay_frame.h"
#include "overlay/panel_registry.h"

namespace {

const int frames = 2000;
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
    return {cpu / frames * 1e6, wall / frames * 1e6};
}

} // namespace

int main()
{
    heap_init();
    clock_attach();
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
    Figures overlay = measure(g, [&] { overlay_on_present(ms); });
    Figures bare = measure(g, [&] { bare_frame(g); });
    printf("overlay_frame_bench: %d frames each, 800 x 600, render thread\n", frames);
    printf("  overlay frame (overlay_on_present, the registry's windows): %8.1f us CPU, %8.1f us wall\n",
           overlay.cpu_us, overlay.wall_us);
    printf("  bare ImGui frame (new frame, one empty window, render):      %8.1f us CPU, %8.1f us wall\n",
           bare.cpu_us, bare.wall_us);
    return 0;
}
