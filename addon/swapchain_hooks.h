#pragma once
// The overlay's way onto the game's swap chain: a detour at the game's own
// call of Present, and, when that call site yields no frame, the Present entry
// of the swap chains' shared function table, patched by the late start-up
// thread through a dummy swap chain of its own. ResizeBuffers is taken over
// the same way by the overlay.
#include <windows.h>
#include <dxgi.h>
#include "foundation/types.h"
#include "host/hook_registers.h"
#include "host/swapchain_table.h"

struct MainState;

// Trampoline of the Present call site (rcx = the swap chain). Draws only
// while the function-table hook is not active.
void hook_present_call(HookRegisters* registers);
// Entry 8 (Present) of the swap chain's function table, once patched.
HRESULT STDMETHODCALLTYPE hook_present(IDXGISwapChain* chain, UINT sync_interval, UINT flags);
// Entry 13 (ResizeBuffers), installed by the overlay.
HRESULT STDMETHODCALLTYPE hook_resize_buffers(IDXGISwapChain* chain, UINT buffer_count, UINT width, UINT height,
                                              DXGI_FORMAT format, UINT flags);

// Started once by host_startup when the system runs (default stack, no
// parameter); its handle is closed at once. Returns 0.
DWORD WINAPI swapchain_hook_thread(void* unused);

enum {
    // The late start-up thread gives up waiting for the game's first frames
    // after this long and goes on as when no frame came.
    SWAPCHAIN_FIRST_WAIT_MS = 30000,
};

// The overlay's frame driver and what the late start-up thread ends with.
// overlay_on_present starts as swapchain_count_present; the others are null
// (nothing happens) until the overlay and the extensions connect them.
struct SwapchainHookPoints {
    void (*overlay_on_present)(MainState* ms);
    void (*overlay_on_resize)(MainState* ms);
    void (*ext_discover)();
};
extern SwapchainHookPoints swapchain_hook_points;

// Until the frame driver is connected: nothing before the first game frame is
// done, then every Present is counted.
void swapchain_count_present(MainState* ms);

// The first wait's bound in milliseconds (SWAPCHAIN_FIRST_WAIT_MS; tests
// shorten it).
extern u32 swapchain_first_wait_ms;

// The window check: the class name of the game's top-level window must occur
// within the game's window class. An empty name (no window) fails.
int swapchain_window_class_expected(const wchar_t* class_name);
