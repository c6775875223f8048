// The statistics pass inside the simulated game, seen from outside its
// process: the 100 ms tick thread runs it pass after pass while the sample
// fight plays.
#include <gtest/gtest.h>
#include <windows.h>
#include "combat/combat_state.h"
#include "tests/support/game_folder.h"
#include "tests/support/running_game.h"

namespace {

const DWORD deadline_ms = 60000;

TEST(SimRefreshPass, TheHundredMsThreadRunsThePassInTheGame)
{
    TempGameFolder folder(L"sim_refresh_pass");
    ASSERT_TRUE(folder.add_game(L"sample.txt"));
    RunningGame game;
    ASSERT_TRUE(game.start(folder, L"--scenario sample.txt --frames 100000"));
    void *main_state = nullptr, *combat = nullptr;
    u32 first = 0, seen = 0;
    u32 changes = 0;
    bool have_first = false;
    for (DWORD waited = 0; waited < deadline_ms && changes < 5; waited += 50, Sleep(50)) {
        if (!game.published(&main_state, &combat))
            continue;
        u32 counter;
        if (!game.read((u8*)combat + offsetof(CombatState, refresh_pass_counter), &counter, sizeof counter))
            continue;
        if (!have_first) {
            have_first = true;
            first = seen = counter;
        } else if (counter != seen) {
            seen = counter;
            changes++;
        }
    }
    ASSERT_TRUE(have_first) << "the game never published its CombatState";
    EXPECT_GE(changes, 5u) << "the pass counter stayed at " << first;
}

} // namespace
