// The add-on's first game frame inside the simulated game, seen from outside
// the game's process: the records that start-up publishes in the game image
// lead to MainState and CombatState, which are read from the running game
// while it plays frames. The first frame's tables must be there and the
// worker and both tick threads must be running, and CombatState's hooks,
// which the composition root connected before start-up built the record,
// must all be set.
#include <gtest/gtest.h>
#include <windows.h>
#include <cstring>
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
    std::vector<u32> null_hooks; // word numbers of CombatState's hooks left null
};

// The hooks are a record of function pointers.
std::vector<u32> null_words(const CombatHooks& hooks)
{
    void* words[sizeof(CombatHooks) / sizeof(void*)];
    memcpy(words, &hooks, sizeof words);
    std::vector<u32> nulls;
    for (u32 i = 0; i < sizeof words / sizeof words[0]; i++)
        if (!words[i])
            nulls.push_back(i);
    return nulls;
}

std::string listed(const std::vector<u32>& numbers)
{
    std::string text;
    for (u32 n : numbers)
        text += " " + std::to_string(n);
    return text;
}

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
        seen.null_hooks = null_words(cs.hooks);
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
        ASSERT_TRUE(folder.add_game());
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
        EXPECT_TRUE(seen.null_hooks.empty()) << "CombatState hooks left null, by word:" << listed(seen.null_hooks);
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

// The session's files are saved when the game window closes, and only after
// the overlay drew a frame: a game that closes before its first frame ends
// leaves the settings and the ImGui layout as they were, while one that ran
// overlay frames rewrites both.
TEST(SimFirstFrame, TheSessionIsSavedAtTheWindowsCloseOnlyAfterAnOverlayFrame)
{
    const struct {
        const char* what;
        const wchar_t* arguments;
        bool saved;
    } cases[] = {
        {"closed without ever ending a frame", L"--frames 5 --variant no-frame-end", false},
        {"closed after overlay frames", L"--frames 40", true},
    };
    // A UTF-16 settings file, as the add-on makes it, and a layout of its own.
    const std::wstring settings_text = L"\uFEFF[session]\r\nslowva=0\r\n";
    const std::string settings((const char*)settings_text.data(), settings_text.size() * sizeof(wchar_t));
    const std::string layout = "[Window][Debug##Default]\r\nPos=60,60\r\nSize=400,400\r\nCollapsed=0\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempGameFolder folder(L"first_frame_exit");
        ASSERT_TRUE(folder.add_game());
        ASSERT_TRUE(folder.write_settings(settings, layout));
        EXPECT_EQ(folder.run_game(c.arguments), 0);
        std::vector<std::string> log = folder.addon_log();
        ASSERT_GE(find_line(log, "info: as proxy "), 0) << "the add-on did not start";
        // The exit ran in both cases: only what it saves differs.
        EXPECT_GE(find_line(log, "info: game exit"), 0) << "the game's exit was not seen";
        EXPECT_EQ(read_text(folder.addon_file(L"ostrel.ini")) != settings, c.saved) << "the settings file";
        EXPECT_EQ(read_text(folder.addon_file(L"ostrel_imgui.ini")) != layout, c.saved) << "the ImGui layout";
    }
}

} // namespace
