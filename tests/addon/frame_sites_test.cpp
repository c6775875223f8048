// The frame hooks on the simulated game's own code: its image is mapped in
// this process, scanned and detoured with the real table, and its frame
// functions run as its frame loop runs them, so the hooks see the registers
// the game carries at its frame-begin, Present and frame-end sites, with the
// game's world behind its functions.
#include <gtest/gtest.h>
#include <atomic>
#include <map>
#include <string>
#include "foundation/message_log.h"
#include "foundation/runtime_threads.h"
#include "addon/frame_hooks.h"
#include "host/hook_descriptor.h"
#include "foundation/main_state.h"
#include "sim/world_functions.h"
#include "sim/world_objects.h"
#include "tests/combat/fake_game.h"
#include "tests/support/gamesim_image.h"
#include "tests/support/log_capture.h"

namespace {

// A swap chain as far as the game's call reaches: its table's Present entry.
struct FakeChain {
    void** table;
};
void* fake_table[32];
std::atomic<u32> game_presents;
UINT last_sync;
HRESULT STDMETHODCALLTYPE game_present(IDXGISwapChain*, UINT sync, UINT)
{
    last_sync = sync;
    game_presents++;
    return S_OK;
}

std::atomic<u32> discoveries;
void count_discovery() { discoveries++; }

class FrameSites : public testing::Test {
protected:
    static u8* base;
    static std::map<std::string, u32> functions;
    MainState* ms = main_state_get();
    LogCapture log = {};

    static void SetUpTestSuite()
    {
        functions = gamesim_read_listing().functions;
        HMODULE module = gamesim_load();
        if (!module || functions.empty())
            return;
        base = (u8*)module;
        if (!gamesim_prepare_attach(base))
            return;
        msglog_construct(msglog_get());
        fake::combat();
        frame_hooks_connect();
        pattern_attach_all(pattern_fill_table);
        // The game's answers (its context and content) come from a world
        // built in this process, as the game's own start builds one.
        if (!functions.count("sim_world_install"))
            return;
        world_init(4);
        typedef void (*InstallFn)(const SimWorldFunctions*);
        ((InstallFn)(void*)(base + functions["sim_world_install"]))(&world_functions);
    }

    void SetUp() override
    {
        if (!base || !ms->trampoline_arena)
            GTEST_SKIP() << "the simulated game is not built";
        ms->worker_thread_handle = ms->tick_thread_100ms_handle = ms->tick_thread_10ms_handle = INVALID_HANDLE_VALUE;
        swapchain_hook_points.ext_discover = count_discovery;
        ASSERT_TRUE(log_capture_open(&log, "frame_sites"));
    }

    void TearDown() override
    {
        runtime_threads_stop(ms);
        EXPECT_TRUE(runtime_threads_wait_ended(30000));
        swapchain_hook_points.ext_discover = nullptr;
        log_capture_end(&log);
    }

    template <typename F>
    static F game_function(const char* name)
    {
        return (F)(void*)(base + functions[name]);
    }
};
u8* FrameSites::base;
std::map<std::string, u32> FrameSites::functions;

TEST_F(FrameSites, TheGamesFramesFinishStartUpAndBringTheFirstOverlayFrames)
{
    ASSERT_EQ(ms->present_site_hooked, 1u);
    ASSERT_NE(ms->frame_end_site, 0u);
    fake_table[SWAPCHAIN_PRESENT_ENTRY] = (void*)game_present;
    FakeChain chain = { fake_table };
    auto frame_begin = game_function<void (*)()>("sim_frame_begin");
    auto frame_end = game_function<void (*)()>("sim_frame_end");
    auto present = game_function<HRESULT (*)(void*, UINT, UINT)>("sim_present");

    HANDLE thread = CreateThread(nullptr, 0, swapchain_hook_thread, nullptr, 0, nullptr);
    u32 frames = 0;
    while (WaitForSingleObject(thread, 5) == WAIT_TIMEOUT && frames < 5000) {
        frame_begin();
        EXPECT_EQ(present(&chain, 1, 0), S_OK);
        frame_end();
        frames++;
    }
    ASSERT_EQ(WaitForSingleObject(thread, 30000), (DWORD)WAIT_OBJECT_0);
    CloseHandle(thread);

    EXPECT_EQ(ms->game_frame_count, frames);
    EXPECT_EQ(ms->first_frame_done, 1u);
    EXPECT_EQ(ms->swap_chain, (IDXGISwapChain*)&chain) << "rcx at the Present call site";
    EXPECT_EQ(game_presents.load(), frames) << "the game's own Present ran on";
    EXPECT_EQ(last_sync, 1u);
    EXPECT_NE(ms->present_count, 0u);
    EXPECT_LT(ms->present_count, (u64)frames) << "the first Present came before the first frame was done";
    EXPECT_EQ(ms->swap_chain_vtable, nullptr) << "frames came through the call site: no dummy swap chain";
    EXPECT_EQ(discoveries.load(), 1u);
    for (HANDLE t : { ms->worker_thread_handle, ms->tick_thread_10ms_handle, ms->tick_thread_100ms_handle })
        EXPECT_EQ(WaitForSingleObject(t, 0), (DWORD)WAIT_TIMEOUT) << "one of the three threads is not running";
}

} // namespace
