// The Present and ResizeBuffers hooks and the late start-up thread, run in
// this process: frames through the game's Present call site, a dummy swap
// chain whose shared function table gets its Present entry patched (on a
// real Direct3D 11 device under the virtual display), the window check and
// the bounded wait for the first frames.
#include <gtest/gtest.h>
#include <d3d11.h>
#include <atomic>
#include <string>
#include "foundation/clock.h"
#include "addon/frame_hooks.h"
#include "foundation/main_state.h"
#include "host/proxy_libraries.h"
#include "host/trampoline.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_game_window.h"

namespace {

// The name tested is looked for inside the game's class name, not the reverse: "Gr_Window" and "H"
// pass, while the longer "...Class2" fails. Case counts, and an empty name is refused although it
// is formally part of every string.
TEST(WindowCheck, TheClassNameMustOccurWithinTheGamesClass)
{
    struct Case {
        const wchar_t* name;
        int expected;
    } cases[] = {
        { L"Halvenor_Gr_Window_Class", 1 }, { L"Gr_Window", 1 }, { L"H", 1 },
        { L"Other_Window", 0 }, { L"Halvenor_Gr_Window_Class2", 0 }, { L"halvenor", 0 },
        { L"", 0 }, { nullptr, 0 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(swapchain_window_class_expected(c.name), c.expected) << (c.name ? c.name : L"(null)");
}

// Atomic because the hook thread can raise them while the test's own thread reads them.
std::atomic<u32> discoveries, resizes;
void count_discovery() { discoveries++; }
void count_resize(MainState*) { resizes++; }

// Just a recognisable address with no object behind it; it may be stored, compared or turned into
// a number, but not called through.
IDXGISwapChain* const fake_chain = (IDXGISwapChain*)(u64)0x5000;
// Shared by both fakes with different meanings per index, so the values of one call must be
// checked before the other fake runs.
UINT seen_args[5];
// Returns an unusual value so that a test can see the hook hand back the saved function's own
// result.
HRESULT STDMETHODCALLTYPE fake_present(IDXGISwapChain* chain, UINT sync, UINT flags)
{
    seen_args[0] = (UINT)(u64)chain, seen_args[1] = sync, seen_args[2] = flags;
    return 0x1234;
}
HRESULT STDMETHODCALLTYPE fake_resize(IDXGISwapChain*, UINT count, UINT width, UINT height, DXGI_FORMAT format, UINT flags)
{
    seen_args[0] = count, seen_args[1] = width, seen_args[2] = height, seen_args[3] = format, seen_args[4] = flags;
    return 0x4321;
}

// Loads the library once by its full system path and keeps it for the rest of the process. A
// failure leaves the static null, so the next call tries again.
HMODULE system_d3d11()
{
    static HMODULE module = nullptr;
    wchar_t path[MAX_PATH];
    if (!module && proxy_system_library_path(L"d3d11.dll", path, MAX_PATH))
        module = LoadLibraryW(path);
    return module;
}

class SwapchainHooks : public testing::Test {
protected:
    // One state shared by the whole process, which is why SetUp resets the fields these tests
    // change.
    MainState* ms = main_state_get();
    LogCapture log = {};

    void SetUp() override
    {
        ms->present_site_hooked = 0;
        ms->frame_end_site = 0;
        ms->game_frame_count = 0;
        ms->present_count = 0;
        ms->first_frame_done = 0;
        ms->swap_chain = nullptr;
        ms->swap_chain_vtable = nullptr;
        ms->saved_present = ms->saved_resize_buffers = nullptr;
        ms->present_hook_active = 0;
        // Set anew for each test because the fallback test below points it at another library.
        real_d3d11_module = system_d3d11();
        swapchain_hook_points = { swapchain_count_present, count_resize, count_discovery };
        swapchain_first_wait_ms = SWAPCHAIN_FIRST_WAIT_MS;
        discoveries = resizes = 0;
        ASSERT_TRUE(log_capture_open(&log, "swapchain_hooks"));
    }

    // Puts the game's Present back, so that a later patch saves it again.
    void restore_present_entry()
    {
        // The table is shared by the swap chains of this process, so a patch left behind would
        // outlive the test. The next patch would then save hook_present as the original, and the
        // hook would call itself without end. The entry is written only if it still holds the
        // hook.
        void** table = ms->swap_chain_vtable;
        if (table && ms->saved_present && table[SWAPCHAIN_PRESENT_ENTRY] == (void*)hook_present)
            code_write(&ms->saved_present, &table[SWAPCHAIN_PRESENT_ENTRY], sizeof(void*));
        ms->present_hook_active = 0;
        ms->saved_present = nullptr;
    }

    void TearDown() override
    {
        // Also needed when a test stops early at a fatal assertion with the entry still patched.
        restore_present_entry();
        swapchain_first_wait_ms = SWAPCHAIN_FIRST_WAIT_MS;
        log_capture_end(&log);
    }

    HANDLE start_thread() { return CreateThread(nullptr, 0, swapchain_hook_thread, nullptr, 0, nullptr); }

    // Closes the handle even after a timeout, so it may be called only once per thread. Loops that
    // poll the thread wait on the handle directly and call this last.
    static bool ended(HANDLE thread, DWORD timeout_ms = 60000)
    {
        bool done = WaitForSingleObject(thread, timeout_ms) == WAIT_OBJECT_0;
        CloseHandle(thread);
        return done;
    }

    void present_call(IDXGISwapChain* chain)
    {
        HookRegisters r = {};
        // In the x64 calling convention rcx carries the first argument, which for a Present call
        // is the swap chain itself.
        r.rcx = (u64)chain;
        hook_present_call(&r);
    }

    std::string text() { return log_capture_text(&log); }
};

// Before the first frame is done a call records the chain but leaves the count at 0. Two more
// calls then bring it to 2, and once the table hook is active a call with another chain changes
// neither value.
TEST_F(SwapchainHooks, PresentCallSiteCountsOnlyAfterTheFirstFrameAndYieldsToTheTableHook)
{
    present_call(fake_chain);
    EXPECT_EQ(ms->swap_chain, fake_chain);
    EXPECT_EQ(ms->present_count, 0u) << "nothing before the first game frame is done";
    ms->first_frame_done = 1;
    present_call(fake_chain);
    present_call(fake_chain);
    EXPECT_EQ(ms->present_count, 2u);
    ms->present_hook_active = 1;
    IDXGISwapChain* other = (IDXGISwapChain*)(u64)0x6000;
    present_call(other);
    EXPECT_EQ(ms->swap_chain, fake_chain);
    EXPECT_EQ(ms->present_count, 2u) << "the function-table hook draws instead";
}

TEST_F(SwapchainHooks, TableHooksTakeTheChainRunTheOverlayAndCallTheSavedEntries)
{
    ms->first_frame_done = 1;
    // With the fakes as saved entries the hooks can be called directly, without a device or a
    // patched table. The table pointer stays null, so TearDown has nothing to write back.
    ms->saved_present = (void*)fake_present;
    ms->saved_resize_buffers = (void*)fake_resize;
    EXPECT_EQ(hook_present(fake_chain, 1, 2), (HRESULT)0x1234);
    EXPECT_EQ(ms->swap_chain, fake_chain);
    EXPECT_EQ(ms->present_count, 1u);
    EXPECT_EQ(seen_args[0], 0x5000u);
    EXPECT_EQ(seen_args[1], 1u);
    EXPECT_EQ(seen_args[2], 2u);

    IDXGISwapChain* other = (IDXGISwapChain*)(u64)0x7000;
    // A resize takes over the chain as well, so swap_chain moves from 0x5000 to 0x7000. The five
    // arguments must reach the saved function in their order.
    EXPECT_EQ(hook_resize_buffers(other, 2, 640, 480, DXGI_FORMAT_B8G8R8A8_UNORM, 8), (HRESULT)0x4321);
    EXPECT_EQ(ms->swap_chain, other);
    EXPECT_EQ(resizes.load(), 1u);
    EXPECT_EQ(seen_args[0], 2u);
    EXPECT_EQ(seen_args[1], 640u);
    EXPECT_EQ(seen_args[2], 480u);
    EXPECT_EQ(seen_args[3], (UINT)DXGI_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(seen_args[4], 8u);
}

TEST_F(SwapchainHooks, FramesThroughTheCallSiteNeedNoDummySwapChain)
{
    ms->present_site_hooked = 1;
    ms->frame_end_site = 0x1000;
    HANDLE thread = start_thread();
    // The game's frames: a few Presents before the first frame is done.
    for (int i = 0; i < 3; i++) {
        // These three calls come before first_frame_done and are not counted; the rising
        // game_frame_count is what tells the thread that the game is alive.
        present_call(fake_chain);
        ms->game_frame_count++;
        Sleep(5);
    }
    ms->first_frame_done = 1;
    // The short wait on the thread both paces the frames and notices its end. 6000 turns of 10 ms
    // bound the loop at about a minute, so a stuck thread fails the test instead of hanging it.
    for (int i = 0; i < 6000 && WaitForSingleObject(thread, 10) == WAIT_TIMEOUT; i++) {
        present_call(fake_chain);
        ms->game_frame_count = 5; // well below 30: only the frames end the wait
    }
    ASSERT_TRUE(ended(thread));
    EXPECT_NE(ms->present_count, 0u);
    // SetUp cleared this pointer, so null shows that the thread found the frames sufficient and
    // never got as far as patching a table.
    EXPECT_EQ(ms->swap_chain_vtable, nullptr) << "a dummy swap chain was made";
    EXPECT_EQ(ms->present_hook_active, 0u);
    EXPECT_EQ(discoveries.load(), 1u);
    EXPECT_EQ(text().find("warning"), std::string::npos) << text();
}

// A visible top-level window of the given class, with a swap chain of its own
// (as the game has) when asked.
struct TestWindow {
    HWND window = nullptr;
    IDXGISwapChain* chain = nullptr;
    ID3D11Device* device = nullptr;
    ID3D11DeviceContext* context = nullptr;

    // Without a swap chain, success means only that the window exists; with one it is the result
    // of make_swap_chain. Members filled before a failure are still released by close.
    bool open(const wchar_t* class_name, bool with_swap_chain)
    {
        WNDCLASSEXW wc = {};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = class_name;
        // The result is not needed: if the class is already registered this call fails but the
        // class remains usable, and a real problem shows as a null window.
        RegisterClassExW(&wc);
        window = CreateWindowExW(0, class_name, L"game", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 320, 240, nullptr,
                                 nullptr, wc.hInstance, nullptr);
        if (!window || !with_swap_chain)
            return window != nullptr;
        return make_swap_chain(window, 320, 240, DXGI_SWAP_EFFECT_DISCARD, &chain, &device, &context);
    }

    void close()
    {
        if (context)
            context->Release();
        if (device)
            device->Release();
        if (chain)
            chain->Release();
        if (window)
            DestroyWindow(window);
        // Cleared so that a second call, such as the destructor's after an explicit close,
        // releases nothing twice.
        context = nullptr, device = nullptr, chain = nullptr, window = nullptr;
    }
    ~TestWindow() { close(); }
};

TEST_F(SwapchainHooks, WithoutFramesTheSharedTablesPresentEntryIsPatched)
{
    TestWindow game;
    ASSERT_TRUE(game.open(L"Halvenor_Gr_Window_Class", true)) << "no Direct3D 11 device on this display";
    // Set before the thread starts so that the Presents made later through the hook are counted.
    ms->first_frame_done = 1;
    HANDLE thread = start_thread();
    // The flag goes up just before the entry is written.
    ASSERT_TRUE(wait_until([&] {
        void** t = ms->swap_chain_vtable;
        return ms->present_hook_active == 1 && t && t[SWAPCHAIN_PRESENT_ENTRY] == (void*)hook_present;
    }, 60000));
    void** table = ms->swap_chain_vtable;
    // A COM object begins with the pointer to its function table. Equal pointers mean that
    // patching the dummy's table also redirects the game's own chain.
    EXPECT_EQ(*(void***)game.chain, table) << "the game's swap chain shares the dummy's table";
    EXPECT_EQ(table[SWAPCHAIN_PRESENT_ENTRY], (void*)hook_present);
    EXPECT_NE(ms->saved_present, nullptr);
    // If the hook had saved itself, every Present would recurse endlessly.
    EXPECT_NE(ms->saved_present, (void*)hook_present);
    // The game presents on: every Present goes through the hook to the saved
    // entry until the thread sees the count and ends.
    HRESULT last = S_OK;
    u32 presents = 0;
    // Waiting 16 ms on the thread paces the Presents at roughly 60 a second. The limit of 10000
    // ends the loop after some 160 seconds if the thread never finishes.
    while (WaitForSingleObject(thread, 16) == WAIT_TIMEOUT && presents < 10000) {
        last = game.chain->Present(0, 0);
        presents++;
    }
    ASSERT_TRUE(ended(thread));
    EXPECT_EQ(last, S_OK) << "the saved Present ran";
    EXPECT_EQ(ms->swap_chain, game.chain);
    EXPECT_NE(ms->present_count, 0u);
    EXPECT_EQ(discoveries.load(), 1u);
    std::string lines = text();
    EXPECT_EQ(lines.find("warning"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("error"), std::string::npos) << lines;
}

TEST_F(SwapchainHooks, TheWindowCheckWarnsOfAnotherClassAndOfNoWindow)
{
    struct Case {
        const wchar_t* window_class; // null: no window
        const char* warning;         // null: none
    } cases[] = {
        { L"Other_Window", "warning: unexpected window class 'Other_Window'" },
        { nullptr, "warning: unexpected window class ''" },
        { L"Gr_Window", nullptr },
    };
    for (const Case& c : cases) {
        // Lives for one turn of the loop, so its window is gone before the next case; the case
        // without a window depends on that.
        TestWindow game;
        if (c.window_class) {
            ASSERT_TRUE(game.open(c.window_class, false));
        }
        // A new capture for each case, so that a warning from an earlier one is not found again.
        log_capture_end(&log);
        ASSERT_TRUE(log_capture_open(&log, "swapchain_hooks"));
        // The count, the table pointer and the discoveries go back to zero: the thread would
        // otherwise see the last case's frame, and the wait below would be satisfied by the last
        // case's table.
        ms->present_count = 0;
        ms->swap_chain_vtable = nullptr;
        discoveries = 0;
        HANDLE thread = start_thread();
        // Frames arrive once the dummy swap chain is made: no 30 s wait.
        ASSERT_TRUE(wait_until([&] { return ms->swap_chain_vtable != nullptr; }, 60000));
        // A count set by hand stands for a frame arriving through the hook and lets the thread
        // finish.
        ms->present_count = 1;
        ASSERT_TRUE(ended(thread));
        std::string lines = text();
        if (c.warning)
            EXPECT_NE(lines.find(c.warning), std::string::npos) << lines;
        else
            EXPECT_EQ(lines.find("unexpected window class"), std::string::npos) << lines;
        EXPECT_EQ(discoveries.load(), 1u);
        // Undone inside the loop, because the next case patches the same shared entry and must
        // save the real Present.
        restore_present_entry();
    }
}

TEST_F(SwapchainHooks, FramesThatStopComingEndTheFirstWaitAfterItsBound)
{
    ms->present_site_hooked = 1;
    ms->frame_end_site = 0x1000;
    ms->game_frame_count = 5; // the game presented a little, then stopped
    swapchain_first_wait_ms = 1500;
    // Taken before the thread exists, so the measured time cannot be shorter than the thread's own
    // wait.
    u64 start = tick_now();
    HANDLE thread = start_thread();
    // The table pointer appears only after the first wait is over, so it marks that wait's end.
    // The check below asks for 1400 of the 1500 ms, leaving 100 ms for coarse clocks.
    ASSERT_TRUE(wait_until([&] { return ms->swap_chain_vtable != nullptr; }, 60000)) << "still waiting for frames";
    EXPECT_GE(tick_now() - start, 1400u) << "the wait ended before its bound";
    ms->present_count = 1;
    ASSERT_TRUE(ended(thread));
    EXPECT_EQ(ms->present_hook_active, 1u) << "went on as when no frame came";
    EXPECT_EQ(discoveries.load(), 1u);
}

TEST_F(SwapchainHooks, AD3d11WithoutTheExportFallsBackToTheSystemOne)
{
    // A module that is loaded in every Windows process but does not export the Direct3D function,
    // which forces the fallback.
    real_d3d11_module = GetModuleHandleW(L"kernel32.dll");
    HANDLE thread = start_thread();
    ASSERT_TRUE(wait_until([&] { return ms->swap_chain_vtable != nullptr; }, 60000));
    ms->present_count = 1;
    ASSERT_TRUE(ended(thread));
    char expected[160];
    // Built from the same module address the thread was given, so the warning must name the
    // library that lacked the export and not the system one used instead.
    snprintf(expected, sizeof expected,
             "warning: loaded d3d11 (0x%llX) missing export D3D11CreateDeviceAndSwapChain, defaulting to system",
             (unsigned long long)(u64)real_d3d11_module);
    EXPECT_NE(text().find(expected), std::string::npos) << text();
}

} // namespace
