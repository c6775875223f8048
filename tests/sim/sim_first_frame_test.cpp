// The add-on's first game frame inside the simulated game, seen from outside
// the game's process: the records that start-up publishes in the game image
// lead to MainState and CombatState, which are read from the running game
// while it plays frames. The first frame's tables must be there and the
// worker and both tick threads must be running.
#include <gtest/gtest.h>
#include <windows.h>
#include <psapi.h>
#include <string>
#include <vector>
#include "combat/combat_state.h"
#include "host/main_state.h"
#include "tests/support/game_folder.h"

namespace {

const DWORD deadline_ms = 60000;

struct RunningGame {
    PROCESS_INFORMATION pi = {};
    u8* base = nullptr;
    u32 image_size = 0;

    bool start(const TempGameFolder& folder, const std::wstring& arguments)
    {
        std::wstring program = folder.path + L"gamesim.exe";
        std::wstring command = L"\"" + program + L"\" " + arguments;
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        return CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, folder.path.c_str(),
                              &si, &pi) != 0;
    }
    ~RunningGame()
    {
        if (!pi.hProcess)
            return;
        TerminateProcess(pi.hProcess, 99);
        WaitForSingleObject(pi.hProcess, deadline_ms);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }

    bool read(const void* at, void* out, size_t size) const
    {
        SIZE_T got = 0;
        return at && ReadProcessMemory(pi.hProcess, at, out, size, &got) && got == size;
    }
    // The game's executable is its first module.
    bool find_image()
    {
        HMODULE modules[1];
        DWORD needed = 0;
        MODULEINFO info = {};
        if (!K32EnumProcessModules(pi.hProcess, modules, sizeof(modules), &needed) || !needed ||
            !K32GetModuleInformation(pi.hProcess, modules[0], &info, sizeof(info)))
            return false;
        base = (u8*)info.lpBaseOfDll;
        image_size = info.SizeOfImage;
        return true;
    }
    // MainState and CombatState, as the HostRecordBlock 100 bytes before the
    // image's end names them; false until start-up wrote it.
    bool published(void** main_state, void** combat_state) const
    {
        void* block[6] = {};
        if (!read(base + image_size - 100, block, sizeof(block)) || !block[0] || !block[1])
            return false;
        *main_state = block[0];
        *combat_state = block[1];
        return true;
    }
    // A thread handle of the game's process still names a running thread.
    bool thread_running(HANDLE in_game) const
    {
        HANDLE here = nullptr;
        if (!in_game || in_game == INVALID_HANDLE_VALUE ||
            !DuplicateHandle(pi.hProcess, in_game, GetCurrentProcess(), &here, SYNCHRONIZE, FALSE, 0))
            return false;
        bool running = WaitForSingleObject(here, 0) == WAIT_TIMEOUT;
        CloseHandle(here);
        return running;
    }
};

struct FirstFrameSeen {
    bool published = false, first_frame_done = false;
    bool worker = false, tick_10ms = false, tick_100ms = false;
    u32 content_mismatch = 0, client_outdated = 0, skill_count = 0;
    bool handler_installed = false;
};

// Polls the running game until the first frame is done and both tick threads
// have made passes, or the deadline passes.
FirstFrameSeen watch_first_frame(RunningGame& game)
{
    FirstFrameSeen seen;
    static MainState ms; // large: kept off the stack
    CombatState cs;
    for (DWORD waited = 0; waited < deadline_ms; waited += 50, Sleep(50)) {
        void *ms_at = nullptr, *cs_at = nullptr;
        if (!game.base && !game.find_image())
            continue;
        if (!game.published(&ms_at, &cs_at))
            continue;
        seen.published = true;
        if (!game.read(ms_at, &ms, sizeof(ms)) || !ms.first_frame_done)
            continue;
        if (!ms.tick_stats_10ms.passes_total || !ms.tick_stats_100ms.passes_total)
            continue;
        if (!game.read(cs_at, &cs, sizeof(cs)))
            continue;
        seen.first_frame_done = true;
        seen.content_mismatch = ms.content_mismatch;
        seen.client_outdated = ms.client_outdated;
        seen.skill_count = cs.skill_count;
        seen.worker = game.thread_running(ms.worker_thread_handle);
        seen.tick_10ms = game.thread_running(ms.tick_thread_10ms_handle);
        seen.tick_100ms = game.thread_running(ms.tick_thread_100ms_handle);
        // Message 32 is always answered (by a handler that ignores it) once
        // the first frame installed the handler table.
        MessageHandler ignored = nullptr;
        seen.handler_installed = game.read(cs.message_handlers + 32, &ignored, sizeof(ignored)) && ignored;
        break;
    }
    return seen;
}

TEST(SimFirstFrame, TablesAreBuiltAndTheThreeThreadsRun)
{
    struct Case {
        const wchar_t* arguments;
        u32 mismatch;
    } cases[] = {
        {L"--frames 100000", 0},
        {L"--frames 100000 --content-mismatch", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "gamesim " << std::string(c.arguments, c.arguments + wcslen(c.arguments)));
        TempGameFolder folder(L"first_frame");
        ASSERT_TRUE(folder.add(L"gamesim.exe", L"gamesim.exe"));
        ASSERT_TRUE(folder.add(L"d3d11.dll", L"d3d11.dll"));
        FirstFrameSeen seen;
        {
            RunningGame game;
            ASSERT_TRUE(game.start(folder, c.arguments));
            seen = watch_first_frame(game);
        }
        ASSERT_TRUE(seen.published) << "start-up published no records";
        ASSERT_TRUE(seen.first_frame_done) << "no first frame with passes of both tick threads";
        EXPECT_TRUE(seen.worker);
        EXPECT_TRUE(seen.tick_10ms);
        EXPECT_TRUE(seen.tick_100ms);
        EXPECT_TRUE(seen.handler_installed);
        EXPECT_EQ(seen.content_mismatch, c.mismatch);
        EXPECT_EQ(seen.client_outdated, c.mismatch);
        // The content check decides the skill table: the game's whole range,
        // or one empty record.
        if (c.mismatch)
            EXPECT_EQ(seen.skill_count, 1u);
        else
            EXPECT_GT(seen.skill_count, 1u);
        std::vector<std::string> log = folder.addon_log();
        EXPECT_EQ(find_line(log, "error: content mismatch") >= 0, c.mismatch == 1);
    }
}

} // namespace
