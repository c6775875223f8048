// Present and ResizeBuffers hooks and the late start-up thread.
//   hooks             Present call site, function-table Present, ResizeBuffers
//   first frames      the bounded wait for frames through the call site
//   dummy swap chain  a window and swap chain of our own, for the shared table
//   table patch       Present entry 8, then the wait for the first Present
//   window check      the class of the game's top-level window
#include "addon/swapchain_hooks.h"
#include <d3d11.h>
#include <cwchar>
#include "foundation/clock.h"
#include "foundation/log_file.h"
#include "foundation/process_utils.h"
#include "foundation/main_state.h"
#include "host/proxy_libraries.h"
#include "host/trampoline.h"

SwapchainHookPoints swapchain_hook_points = { swapchain_count_present, nullptr, nullptr };
u32 swapchain_first_wait_ms = SWAPCHAIN_FIRST_WAIT_MS;

// MainState words that other threads write, read afresh on every poll.
template <typename T>
static T word(const T& field)
{
    return *(const volatile T*)&field;
}

// --- hooks -------------------------------------------------------------------------

void swapchain_count_present(MainState* ms)
{
    if (!ms->swap_chain || !ms->first_frame_done)
        return;
    ms->present_count++;
}

static void overlay_present(MainState* ms)
{
    void (*present)(MainState*) = swapchain_hook_points.overlay_on_present;
    if (present)
        present(ms);
}

void hook_present_call(HookRegisters* registers)
{
    MainState* ms = main_state_get();
    // Once the function-table hook is in, it draws every frame instead.
    if (word(ms->present_hook_active))
        return;
    ms->swap_chain = (IDXGISwapChain*)registers->rcx;
    overlay_present(ms);
}

typedef HRESULT(STDMETHODCALLTYPE* PresentFn)(IDXGISwapChain*, UINT, UINT);
typedef HRESULT(STDMETHODCALLTYPE* ResizeBuffersFn)(IDXGISwapChain*, UINT, UINT, UINT, DXGI_FORMAT, UINT);

HRESULT STDMETHODCALLTYPE hook_present(IDXGISwapChain* chain, UINT sync_interval, UINT flags)
{
    MainState* ms = main_state_get();
    ms->swap_chain = chain;
    overlay_present(ms);
    PresentFn present = (PresentFn)word(ms->saved_present);
    return present ? present(chain, sync_interval, flags) : DXGI_ERROR_INVALID_CALL;
}

HRESULT STDMETHODCALLTYPE hook_resize_buffers(IDXGISwapChain* chain, UINT buffer_count, UINT width, UINT height,
                                              DXGI_FORMAT format, UINT flags)
{
    MainState* ms = main_state_get();
    ms->swap_chain = chain;
    if (swapchain_hook_points.overlay_on_resize)
        swapchain_hook_points.overlay_on_resize(ms);
    ResizeBuffersFn resize = (ResizeBuffersFn)word(ms->saved_resize_buffers);
    return resize ? resize(chain, buffer_count, width, height, format, flags) : DXGI_ERROR_INVALID_CALL;
}

// --- first frames ------------------------------------------------------------------

enum { FIRST_FRAMES_ENOUGH = 30, FIRST_FRAMES_POLL_MS = 10 };

// While the game's own Present call site is hooked and its frames are
// counted, they may bring the first overlay frame by themselves. A game that
// stops presenting half-way (a long load, a hang) must not hold the thread
// for good: after swapchain_first_wait_ms it goes on as when no frame came.
static void wait_for_first_frames(MainState* ms)
{
    if (!word(ms->present_site_hooked) || !word(ms->frame_end_site) || word(ms->game_frame_count) >= FIRST_FRAMES_ENOUGH)
        return;
    u64 start = tick_now();
    while (!(word(ms->present_count) && word(ms->first_frame_done)) && word(ms->game_frame_count) < FIRST_FRAMES_ENOUGH) {
        if (tick_now() - start >= swapchain_first_wait_ms)
            return;
        sleep_ms(FIRST_FRAMES_POLL_MS);
    }
}

// --- dummy swap chain --------------------------------------------------------------

static const char dummy_class_name[] = "dummy";

static PFN_D3D11_CREATE_DEVICE_AND_SWAP_CHAIN resolve_create_device()
{
    const char* name = "D3D11CreateDeviceAndSwapChain";
    HMODULE loaded = real_d3d11_module;
    void* found = loaded ? (void*)GetProcAddress(loaded, name) : nullptr;
    if (found)
        return (PFN_D3D11_CREATE_DEVICE_AND_SWAP_CHAIN)found;
    logfile_printf("warning: loaded d3d11 (0x%llX) missing export D3D11CreateDeviceAndSwapChain, defaulting to system",
                   (unsigned long long)(u64)loaded);
    wchar_t path[MAX_PATH];
    HMODULE system = proxy_system_library_path(L"d3d11.dll", path, MAX_PATH) ? LoadLibraryW(path) : nullptr;
    if (!system) {
        logfile_printf("error: failed to load system d3d11, aborting");
        return nullptr;
    }
    found = (void*)GetProcAddress(system, name);
    if (!found)
        logfile_printf("error: loaded d3d11 (0x%llX) missing export D3D11CreateDeviceAndSwapChain, aborting",
                       (unsigned long long)(u64)system);
    return (PFN_D3D11_CREATE_DEVICE_AND_SWAP_CHAIN)found;
}

static int create_dummy_swap_chain(MainState* ms, HWND window, PFN_D3D11_CREATE_DEVICE_AND_SWAP_CHAIN create)
{
    static const D3D_FEATURE_LEVEL levels[2] = { D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_11_1 };
    DXGI_SWAP_CHAIN_DESC desc = {};
    desc.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    desc.BufferCount = 1;
    desc.OutputWindow = window;
    desc.Windowed = (GetWindowLongA(window, GWL_STYLE) & WS_POPUP) ? FALSE : TRUE;
    desc.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
    IDXGISwapChain* chain = nullptr;
    ID3D11Device* device = nullptr;
    ID3D11DeviceContext* context = nullptr;
    D3D_FEATURE_LEVEL level;
    HRESULT hr = create(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_SINGLETHREADED, levels, 2,
                        D3D11_SDK_VERSION, &desc, &chain, &device, &level, &context);
    if (FAILED(hr) || !chain) {
        logfile_printf("warning: failed to create swapchain: 0x%llX", (unsigned long long)(u32)hr);
        if (context)
            context->Release();
        if (device)
            device->Release();
        return 0;
    }
    // Every swap chain of the device's kind shares this table, the game's too.
    ms->swap_chain_vtable = *(void***)chain;
    chain->Release();
    if (device)
        device->Release();
    if (context)
        context->Release();
    return 1;
}

// Keeps the swap chains' function table in MainState; 0 when no swap chain
// could be made (the reason is logged).
static int take_swap_chain_table(MainState* ms)
{
    WNDCLASSEXA window_class = {};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = DefWindowProcA;
    window_class.lpszClassName = dummy_class_name;
    RegisterClassExA(&window_class);
    HWND window = CreateWindowExA(0, dummy_class_name, "", WS_DISABLED, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    PFN_D3D11_CREATE_DEVICE_AND_SWAP_CHAIN create = resolve_create_device();
    int taken = create && create_dummy_swap_chain(ms, window, create);
    if (window)
        DestroyWindow(window);
    UnregisterClassA(dummy_class_name, nullptr);
    return taken;
}

// --- table patch -------------------------------------------------------------------

enum { PRESENT_WAIT_BEFORE_PATCH = 5, PRESENT_WAIT_TOTAL = 30, PRESENT_WAIT_STEP_MS = 1000 };

static void patch_present_entry(MainState* ms)
{
    void** entry = &ms->swap_chain_vtable[SWAPCHAIN_PRESENT_ENTRY];
    void* hook = (void*)hook_present;
    ms->present_hook_active = 1;
    // Patched already (a second pass in one process): keep the game's Present
    // as the saved one, or hook_present would call itself.
    if (word(*entry) != hook)
        ms->saved_present = word(*entry);
    // Made writable only; the pointer itself goes in with one store, since a
    // thread may be presenting through the table right now.
    if (code_write(entry, entry, sizeof(void*)))
        __atomic_store_n(entry, hook, __ATOMIC_SEQ_CST);
}

// Waits for the first Present (up to 5 s), patches, then waits for the
// first Present through the patched entry until 30 one-second sleeps have
// passed in all.
static void take_over_present(MainState* ms)
{
    u32 slept = 0;
    while (slept < PRESENT_WAIT_BEFORE_PATCH && !word(ms->present_count)) {
        sleep_ms(PRESENT_WAIT_STEP_MS);
        slept++;
    }
    patch_present_entry(ms);
    while (!word(ms->present_count)) {
        sleep_ms(PRESENT_WAIT_STEP_MS);
        if (++slept >= PRESENT_WAIT_TOTAL) {
            if (word(ms->swap_chain_vtable[SWAPCHAIN_PRESENT_ENTRY]) == (void*)hook_present)
                logfile_printf("warning: present never called, hook ok");
            else
                logfile_printf("warning: present never called, hook was modified");
            return;
        }
    }
}

// --- window check ------------------------------------------------------------------

static const wchar_t game_window_class[] = L"Halvenor_Gr_Window_Class";

int swapchain_window_class_expected(const wchar_t* class_name)
{
    return class_name && class_name[0] && wcsstr(game_window_class, class_name) != nullptr;
}

enum { WINDOW_CLASS_CHARS = 128 };

static void check_game_window()
{
    wchar_t name[WINDOW_CLASS_CHARS + 1] = {};
    HWND window = find_process_window(GetCurrentProcessId());
    if (window)
        GetClassNameW(window, name, WINDOW_CLASS_CHARS + 1);
    if (!swapchain_window_class_expected(name))
        logfile_printf("warning: unexpected window class '%ls'", name);
}

// --- the thread --------------------------------------------------------------------

static void discover_extensions()
{
    if (swapchain_hook_points.ext_discover)
        swapchain_hook_points.ext_discover();
}

DWORD WINAPI swapchain_hook_thread(void*)
{
    MainState* ms = main_state_get();
    wait_for_first_frames(ms);
    if (word(ms->present_count)) {
        // The call site delivers frames: no swap chain of our own is needed.
        discover_extensions();
        return 0;
    }
    if (!take_swap_chain_table(ms))
        return 0;
    take_over_present(ms);
    check_game_window();
    discover_extensions();
    return 0;
}
