/*
 * Checks the two ways a shutdown reaches the combat code: the shutdown notice, which has to stop a
 * running fight and hand its log over for saving, and the game exit, which has to wait for saves
 * while the log file is still open. The tests put their own functions into the startup and fight
 * hooks, and these note what they saw in file-level variables that the test reads afterwards.
 */
#include <gtest/gtest.h>
#include "combat/detour_targets.h"
#include "foundation/log_file.h"
#include "foundation/main_state.h"
#include "addon/startup.h"
#include "addon/composition_root.h"
#include "tests/combat/fight_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using namespace fightfx;

LogSaveJob* handed_job;
int take_job(LogSaveJob* job)
{
    // The job is kept rather than saved, so the test has to free it once it has been checked.
    handed_job = job;
    return 1;
}

TEST(ShutdownSave, AFightRunningWhenTheGameShutsDownIsStoppedAndSaved)
{
    CombatState* cs = world();
    combat_observation_connect();
    startup_hooks.stop_fight_at_shutdown = combat_stop_fight_at_shutdown;
    AgentRecord* member = live_agent(21, AGENT_KIND_PLAYER, 1);
    member->in_combat = 1;
    clock_ms = 10'000'000;
    fight_hooks()->now = test_clock;
    fight_hooks()->log_save_start = take_job;
    cs->map_pve = 1;
    fight_settings()->boss_encounter_saving = 1;
    combat_fight_start(cs);
    ASSERT_NE(cs->fight_start, 0u);
    FightState* fs = fight_state_get();
    fs->boss_interact = 1;
    fs->enemy_players_engaged = 1;
    // Taken before the shutdown, because the job must carry this same pool and not a copy of it.
    BlockPool* log = fs->fight_log;
    clock_ms += 12'000;
    // The member is still fighting: only the shutdown ends the fight.
    host_on_game_shutdown(main_state_get());
    EXPECT_EQ(cs->fight_start, 0u);
    ASSERT_NE(handed_job, nullptr) << "the save decision applied and the log was handed to the save code";
    EXPECT_EQ(handed_job->events, log);
    EXPECT_STREQ(newest_line(MSGLOG_ENGINE), "squad: <c=#FFFF60>combat stopped (PvE)</c>");
    EXPECT_EQ(main_state_get()->worker_thread_handle, INVALID_HANDLE_VALUE) << "the threads were told to end after";
    log_save_job_free(handed_job);
    fight_hooks()->log_save_start = nullptr;
    fight_hooks()->now = nullptr;
}

// Starts at -1, so a hook that was not called can be told from one that found the log file closed.
int log_open_while_waiting = -1;
u32 waited_up_to;
void note_wait(u32 timeout_ms)
{
    log_open_while_waiting = main_state_get()->log_file != INVALID_HANDLE_VALUE;
    waited_up_to = timeout_ms;
}

TEST(ShutdownSave, TheGameExitWaitsForSavesBeforeTheLogFileCloses)
{
    composition_root_connect();
    ASSERT_NE(startup_hooks.wait_for_saves, nullptr);
    DWORD start = GetTickCount();
    startup_hooks.wait_for_saves(10000);
    EXPECT_LT(GetTickCount() - start, 5000u) << "nothing in flight: no wait";

    LogCapture capture;
    ASSERT_TRUE(log_capture_open(&capture, "exit_wait"));
    MainState* ms = main_state_get();
    ms->state_ready = 1;
    ms->present_count = 0;
    startup_hooks.wait_for_saves = note_wait;
    host_game_exit(ms);
    EXPECT_EQ(log_open_while_waiting, 1);
    EXPECT_EQ(waited_up_to, 10000u);
    EXPECT_NE(log_capture_text(&capture).find("info: game exit"), std::string::npos);
    log_capture_end(&capture);
}

} // namespace
