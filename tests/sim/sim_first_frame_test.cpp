// The add-on's first game frame inside the simulated game, seen from outside
// the game's process: the records that start-up publishes in the game image
// lead to MainState and CombatState, which are read from the running game
// while it plays frames. The first frame's tables must be there and the
// worker and both tick threads must be running.
#include <gtest/gtest.h>
#include <windows.h>
#include <string>
#include <vector>
#include "combat/combat_state.h"
#include "foundation/main_state.h"
#include "tests/support/game_folder.h"
#include "tests/support/running_game.h"

namespace {

const DWORD deadline_ms = 60000;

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
