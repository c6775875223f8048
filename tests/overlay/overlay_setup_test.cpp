// The first usable Present's set-up against a swap chain of the test's own
// (a function table whose entries fail, with a description that names no
// window): the process's window is taken and subclassed with the game's
// procedure kept, the warning comes once, ResizeBuffers is hooked without
// hooking itself, and without a renderer Presents are counted and nothing is
// drawn.
#include <gtest/gtest.h>
#include <dxgi.h>
#include <string>
#include "foundation/main_state.h"
#include "addon/swapchain_hooks.h"
#include "overlay/overlay_frame.h"
#include "overlay/window_proc.h"
#include "tests/support/log_capture.h"

namespace {

// Entries 0 to 17 of IDXGISwapChain: everything fails but the description.
HRESULT STDMETHODCALLTYPE entry_fails(void*)
{
    return E_FAIL;
}
HRESULT STDMETHODCALLTYPE desc_without_window(void*, DXGI_SWAP_CHAIN_DESC* desc)
{
    *desc = DXGI_SWAP_CHAIN_DESC{};
    return S_OK;
}
enum { GET_DESC_ENTRY = 12, CHAIN_ENTRIES = 18 };

struct FakeChain {
    void** table;
    void* entries[CHAIN_ENTRIES];
    FakeChain()
    {
        for (void*& e : entries)
            e = (void*)entry_fails;
        entries[GET_DESC_ENTRY] = (void*)desc_without_window;
        table = entries;
    }
    IDXGISwapChain* chain() { return (IDXGISwapChain*)this; }
};

u32 game_messages;
LRESULT CALLBACK game_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_USER + 7)
        game_messages++;
    return DefWindowProcW(window, message, wparam, lparam);
}

TEST(OverlaySetUp, AChainWithoutWindowTakesTheProcessWindowAndHooksOnce)
{
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = game_procedure;
    wc.lpszClassName = L"Halvenor_Gr_Window_Class";
    ASSERT_TRUE(RegisterClassExW(&wc));
    HWND window = CreateWindowExW(0, wc.lpszClassName, L"game", WS_POPUP | WS_VISIBLE, 0, 0, 64, 64, nullptr, nullptr,
                                  nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    LogCapture log = {};
    ASSERT_TRUE(log_capture_open(&log, "overlay_setup"));
    MainState* ms = main_state_get();
    FakeChain fake;
    ms->swap_chain = fake.chain();
    ms->first_frame_done = 1;
    overlay_hook_points.resize_buffers_hook = (void*)hook_resize_buffers;
    for (int i = 0; i < 3; i++)
        overlay_on_present(ms);

    EXPECT_EQ(ms->game_window, window);
    EXPECT_EQ((WNDPROC)GetWindowLongPtrW(window, GWLP_WNDPROC), (WNDPROC)game_window_proc);
    SendMessageW(window, WM_USER + 7, 0, 0);
    EXPECT_EQ(game_messages, 1u) << "the game's procedure still gets its messages";
    EXPECT_EQ(fake.entries[SWAPCHAIN_RESIZE_BUFFERS_ENTRY], (void*)hook_resize_buffers);
    EXPECT_EQ(ms->saved_resize_buffers, (void*)entry_fails);
    EXPECT_EQ(ms->renderer_ready, 0) << "the chain gives no device";
    EXPECT_EQ(ms->present_count, 3u) << "counted though nothing is drawn";
    std::string text = log_capture_text(&log);
    size_t first = text.find("warning: no window in swapchain desc");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("warning: no window in swapchain desc", first + 1), std::string::npos) << "once";

    // A second chain sharing the patched table: the saved entry stays the
    // game's, never the hook itself.
    FakeChain second;
    second.table = fake.entries;
    ms->swap_chain = second.chain();
    ms->saved_resize_buffers = nullptr;
    overlay_on_present(ms);
    EXPECT_NE(ms->saved_resize_buffers, (void*)hook_resize_buffers);
    log_capture_end(&log);
    DestroyWindow(window);
}

} // namespace
