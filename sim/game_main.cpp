// gamesim: the program that takes the game's place. It opens the game's
// window, makes its Direct3D 11 device and swap chain through the d3d11.dll
// beside it (the add-on, when one is there), and runs frames through the
// game's frame and Present code in game_sites.S, so that the add-on finds
// and hooks the same places it would in the game.
//
//   gamesim.exe [--frames N] [--shot FILE.png] [--scenario FILE] [--variant WORDS]... [--content-mismatch]
//               [--step-limit MS] [--crash assert|fault|fatal|report [--crash-frame N]]
//
// A scenario (scenario_reader.cpp) is read before the first frame and its
// timeline played once per frame in game_step; the game then runs until the
// timeline ends (or for --frames frames when given). The timeline follows the
// wall clock, so a stalled frame plays every entry due meanwhile at once;
// --step-limit MS lets one frame advance it by at most MS, so that entries
// far apart in the scenario stay frames apart however slow the frames are
// (the timeline then runs behind the clock until it catches up). --variant takes the
// words of a scenario's variant line (for example "no-frame-end").
// --send and --resize: what the player does to the window (sim/input_script.h).
#include <windows.h>
#include <d3d11.h>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include "sim/error_paths.h"
#include "sim/game_sites.h"
#include "sim/input_script.h"
#include "sim/png_write.h"
#include "sim/world_functions.h"
#include "sim/world_objects.h"
#include "sim/scenario_play.h"
#include <mmsystem.h>

namespace {

const wchar_t* const window_class_name = L"Halvenor_Gr_Window_Class";
const u32 window_width = 800;
const u32 window_height = 600;
// The colour every frame is cleared to; tests look for it in the picture.
const float clear_colour[4] = {0.125f, 0.25f, 0.5f, 1.0f};

struct SimOptions {
    u32 frames;
    const wchar_t* shot_path; // null: no picture
    const wchar_t* scenario_path; // null: no scenario
    const wchar_t* variants[16];
    u32 variant_count;
    u32 step_limit_ms; // 0: none
    bool frames_given;
};

struct SimGame {
    HWND window;
    HMODULE d3d11_module;
    IDXGISwapChain* swap_chain;
    ID3D11Device* device;
    ID3D11DeviceContext* context;
    ID3D11RenderTargetView* target_view;
    u32 frame;
    bool window_closed;
    Scenario scenario;
    bool scenario_running;
    DWORD first_frame_ms;
    u64 timeline_ms;
    u32 step_limit_ms;
};

SimGame sim;

int usage(const wchar_t* problem, const wchar_t* arg)
{
    fwprintf(stderr, L"gamesim: %ls '%ls'\nusage: gamesim.exe [--frames N] [--shot FILE.png] [--scenario FILE] [--variant WORDS] [--content-mismatch] [--step-limit MS]\n", problem, arg);
    return 2;
}

// Returns 0 when the command line was understood, else the exit code.
int parse_options(int argc, wchar_t** argv, SimOptions& options)
{
    options.frames = 300;
    options.shot_path = nullptr;
    options.scenario_path = nullptr;
    options.variant_count = 0;
    options.step_limit_ms = 0;
    options.frames_given = false;
    for (int i = 1; i < argc; ++i) {
        const wchar_t* arg = argv[i];
        const wchar_t* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (wcscmp(arg, L"--frames") == 0 && value) {
            wchar_t* end = nullptr;
            unsigned long n = wcstoul(value, &end, 10);
            if (*value == 0 || *end != 0 || n == 0 || n > 10000000)
                return usage(L"--frames takes a whole number from 1 to 10000000, not", value);
            options.frames = (u32)n;
            options.frames_given = true;
            ++i;
        } else if (wcscmp(arg, L"--step-limit") == 0 && value) {
            wchar_t* end = nullptr;
            unsigned long n = wcstoul(value, &end, 10);
            if (*value == 0 || *end != 0 || n == 0 || n > 60000)
                return usage(L"--step-limit takes milliseconds from 1 to 60000, not", value);
            options.step_limit_ms = (u32)n;
            ++i;
        } else if (wcscmp(arg, L"--variant") == 0 && value) {
            if (options.variant_count == 16)
                return usage(L"too many variants at", value);
            options.variants[options.variant_count++] = value;
            ++i;
        } else if (wcscmp(arg, L"--content-mismatch") == 0) {
            // The content the add-on checks at the first frame differs, as in
            // a game build the add-on does not know.
            if (options.variant_count == 16)
                return usage(L"too many variants at", arg);
            options.variants[options.variant_count++] = L"content-mismatch";
        } else if (wcscmp(arg, L"--scenario") == 0 && value) {
            options.scenario_path = value;
            ++i;
        } else if (wcscmp(arg, L"--shot") == 0 && value) {
            options.shot_path = value;
            ++i;
        } else if (int used = sim_error_paths_option(arg, value)) {
            if (used < 0)
                return usage(L"--crash takes assert, fault, fatal or report and --crash-frame a frame number, not",
                             value ? value : arg);
            i += used - 1;
        } else if (int taken = sim_input_script_option(arg, value)) {
            if (taken < 0)
                return usage(L"malformed value of", arg);
            ++i;
        } else {
            return usage(L"unknown or incomplete option", arg);
        }
    }
    return 0;
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_DESTROY) {
        sim.window_closed = true;
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

bool create_window()
{
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, (LPCWSTR)IDC_ARROW);
    const wchar_t* class_name = sim.scenario.window_class.empty() ? window_class_name : sim.scenario.window_class.c_str();
    wc.lpszClassName = class_name;
    if (!RegisterClassExW(&wc))
        return false;
    DWORD style = WS_OVERLAPPEDWINDOW;
    RECT rect = {0, 0, (LONG)window_width, (LONG)window_height};
    AdjustWindowRect(&rect, style, FALSE);
    sim.window = CreateWindowExW(0, class_name, L"Quendrath", style, CW_USEDEFAULT, CW_USEDEFAULT,
                                 rect.right - rect.left, rect.bottom - rect.top, nullptr, nullptr, wc.hInstance, nullptr);
    if (!sim.window)
        return false;
    ShowWindow(sim.window, SW_SHOW);
    return true;
}

// The d3d11.dll in the game's own folder when there is one (the add-on),
// else the system's.
HMODULE load_d3d11()
{
    wchar_t path[MAX_PATH + 16];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
        wchar_t* slash = wcsrchr(path, L'\\');
        if (slash) {
            wcscpy(slash + 1, L"d3d11.dll");
            if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) {
                wprintf(L"gamesim: using %ls\n", path);
                return LoadLibraryW(path);
            }
        }
    }
    wprintf(L"gamesim: using the system d3d11.dll\n");
    return LoadLibraryW(L"d3d11.dll");
}

typedef HRESULT(WINAPI* CreateDeviceAndSwapChainFn)(IDXGIAdapter*, D3D_DRIVER_TYPE, HMODULE, UINT,
                                                     const D3D_FEATURE_LEVEL*, UINT, UINT,
                                                     const DXGI_SWAP_CHAIN_DESC*, IDXGISwapChain**,
                                                     ID3D11Device**, D3D_FEATURE_LEVEL*, ID3D11DeviceContext**);

bool create_device()
{
    sim.d3d11_module = load_d3d11();
    if (!sim.d3d11_module) {
        fwprintf(stderr, L"gamesim: cannot load d3d11.dll (error %lu)\n", GetLastError());
        return false;
    }
    auto create = (CreateDeviceAndSwapChainFn)(void*)GetProcAddress(sim.d3d11_module, "D3D11CreateDeviceAndSwapChain");
    if (!create) {
        fwprintf(stderr, L"gamesim: d3d11.dll has no D3D11CreateDeviceAndSwapChain\n");
        return false;
    }
    DXGI_SWAP_CHAIN_DESC desc = {};
    desc.BufferDesc.Width = window_width;
    desc.BufferDesc.Height = window_height;
    desc.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    desc.BufferCount = 1;
    desc.OutputWindow = sim.window;
    desc.Windowed = TRUE;
    // Sequential keeps the back buffer's content after Present, so that the
    // last frame (with whatever the add-on drew into it) can be read back.
    desc.SwapEffect = DXGI_SWAP_EFFECT_SEQUENTIAL;
    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0};
    HRESULT hr = create(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels, 1, D3D11_SDK_VERSION, &desc,
                        &sim.swap_chain, &sim.device, nullptr, &sim.context);
    if (FAILED(hr)) {
        fwprintf(stderr, L"gamesim: D3D11CreateDeviceAndSwapChain failed: 0x%08lX\n", (unsigned long)hr);
        return false;
    }
    ID3D11Texture2D* back_buffer = nullptr;
    hr = sim.swap_chain->GetBuffer(0, __uuidof(ID3D11Texture2D), (void**)&back_buffer);
    if (SUCCEEDED(hr)) {
        hr = sim.device->CreateRenderTargetView(back_buffer, nullptr, &sim.target_view);
        back_buffer->Release();
    }
    if (FAILED(hr)) {
        fwprintf(stderr, L"gamesim: no render target for the back buffer: 0x%08lX\n", (unsigned long)hr);
        return false;
    }
    return true;
}

void release_device()
{
    if (sim.context)
        sim.context->ClearState();
    if (sim.target_view)
        sim.target_view->Release();
    if (sim.swap_chain)
        sim.swap_chain->Release();
    if (sim.context)
        sim.context->Release();
    if (sim.device)
        sim.device->Release();
    sim.target_view = nullptr;
    sim.swap_chain = nullptr;
    sim.context = nullptr;
    sim.device = nullptr;
}

void pump_messages()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// What the game does between frame begin and its drawing: the scenario's
// entries due by now, then what the game does every frame.
void game_step()
{
    if (sim.frame == 0)
        sim.first_frame_ms = timeGetTime();
    u64 now = (u64)(timeGetTime() - sim.first_frame_ms);
    if (sim.step_limit_ms && now > sim.timeline_ms + sim.step_limit_ms)
        now = sim.timeline_ms + sim.step_limit_ms;
    sim.timeline_ms = now;
    if (sim.scenario_running)
        sim.scenario_running = scenario_step(sim.scenario, now);
    world_frame(now);
}

void run_frame()
{
    sim_frame_begin();
    game_step();
    sim.context->OMSetRenderTargets(1, &sim.target_view, nullptr);
    sim.context->ClearRenderTargetView(sim.target_view, clear_colour);
    HRESULT hr = sim_present(sim.swap_chain, 0, 0);
    if (FAILED(hr) && sim.frame == 0)
        fwprintf(stderr, L"gamesim: Present failed: 0x%08lX\n", (unsigned long)hr);
    if (!sim.scenario.no_frame_end)
        sim_frame_end();
    ++sim.frame;
}

// Copies the back buffer through a staging texture and writes it as PNG.
bool save_last_frame(const wchar_t* path)
{
    ID3D11Texture2D* back_buffer = nullptr;
    if (FAILED(sim.swap_chain->GetBuffer(0, __uuidof(ID3D11Texture2D), (void**)&back_buffer)))
        return false;
    D3D11_TEXTURE2D_DESC desc;
    back_buffer->GetDesc(&desc);
    desc.BindFlags = 0;
    desc.MiscFlags = 0;
    desc.Usage = D3D11_USAGE_STAGING;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    ID3D11Texture2D* staging = nullptr;
    bool ok = false;
    if (SUCCEEDED(sim.device->CreateTexture2D(&desc, nullptr, &staging))) {
        sim.context->CopyResource(staging, back_buffer);
        D3D11_MAPPED_SUBRESOURCE mapped;
        if (SUCCEEDED(sim.context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped))) {
            const char* problem = png_write_rgb(path, (const u8*)mapped.pData, desc.Width, desc.Height, mapped.RowPitch);
            sim.context->Unmap(staging, 0);
            if (problem)
                fwprintf(stderr, L"gamesim: %ls: %hs\n", path, problem);
            ok = problem == nullptr;
        }
        staging->Release();
    }
    back_buffer->Release();
    return ok;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    SimOptions options;
    if (int code = parse_options(argc, argv, options))
        return code;
    world_init(4);
#define SIM_SITE_OWN(name, type) world_sites.name = sim_##name;
    SIM_SITE_LIST(SIM_SITE_OWN)
#undef SIM_SITE_OWN
    sim_world_install(&world_functions);
    if (options.scenario_path) {
        char path[MAX_PATH * 3];
        if (!WideCharToMultiByte(CP_UTF8, 0, options.scenario_path, -1, path, sizeof(path), nullptr, nullptr))
            return usage(L"scenario path too long", options.scenario_path);
        if (!scenario_read(path, sim.scenario))
            return 2;
        sim.scenario_running = true;
        if (!options.frames_given)
            options.frames = 10000000;
    }
    for (u32 i = 0; i < options.variant_count; ++i) {
        char words[512];
        if (!WideCharToMultiByte(CP_UTF8, 0, options.variants[i], -1, words, sizeof(words), nullptr, nullptr))
            return usage(L"variant too long", options.variants[i]);
        if (!scenario_variant(words, sim.scenario))
            return 2;
    }
    if (!create_window()) {
        fwprintf(stderr, L"gamesim: cannot create the window (error %lu)\n", GetLastError());
        return 1;
    }
    if (!create_device())
        return 1;
    sim_error_paths_install();
    sim.step_limit_ms = options.step_limit_ms;
    scenario_start(sim.scenario);
    while (sim.frame < options.frames && !sim.window_closed && (sim.scenario_running || !options.scenario_path)) {
        sim_input_script_step(sim.window, sim.frame, {sim.swap_chain, sim.device, sim.context, &sim.target_view});
        pump_messages();
        if (!sim.window_closed)
            run_frame();
        sim_error_paths_after_frame(sim.frame);
    }
    int code = 0;
    if (options.shot_path) {
        if (save_last_frame(options.shot_path)) {
            wprintf(L"gamesim: picture of frame %u in %ls\n", sim.frame, options.shot_path);
        } else {
            fwprintf(stderr, L"gamesim: cannot write the picture %ls\n", options.shot_path);
            code = 1;
        }
    }
    scenario_stop(sim.scenario);
    // The game's own shutdown runs while its window still exists.
    sim_game_shutdown();
    release_device();
    if (!sim.window_closed) {
        DestroyWindow(sim.window);
        pump_messages();
    }
    wprintf(L"gamesim: %u frames\n", sim.frame);
    fflush(stdout);
    return code;
}
