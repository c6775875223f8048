// A details record inside the simulated game, read from outside its
// process: the hotkey that opens one for the selected agent during the
// sample fight (the local player selected instead of the boss), and the
// statistics pass filling its tables while the fight runs: the player's row
// of the fight's strike skill with its hits, the boss among its targets, and
// the summary.
#include <gtest/gtest.h>
#include <windows.h>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>
#include "combat/agent.h"
#include "combat/skill_table.h"
#include "stats/details_data.h"
#include "tests/support/game_folder.h"
#include "tests/support/game_panels.h"
#include "tests/support/running_game.h"

namespace {

enum { STRIKE_SKILL = 4417, KEY_S = 83 }; // the sample's "Ember Lash"; the hotkey's default key

struct Found {
    u32 direction = 0;
    SkillEntry row = {};
    u32 targets = 0;
};

// The strike skill's row in any direction of the published tables, with the
// number of target rows of that direction.
bool strike_row(RunningGame& game, const DetailData& d, Found* out)
{
    if (!d.skills.rows || d.skills.rows > 100000)
        return false;
    for (u32 dir = 0; dir < DETAIL_DIRECTIONS; dir++) {
        std::vector<SkillEntry> rows(d.skills.rows);
        if (!d.skills.entries[dir] || !game.read(d.skills.entries[dir], rows.data(), rows.size() * sizeof(SkillEntry)))
            return false;
        for (const SkillEntry& r : rows) {
            u32 id = 0;
            if (!r.in_use)
                break;
            if (!game.read((const u8*)r.skill + offsetof(SkillRecord, id), &id, sizeof id) || id != STRIKE_SKILL ||
                !r.hits)
                continue;
            out->direction = dir;
            out->row = r;
            std::vector<TargetEntry> targets(d.targets.rows);
            if (d.targets.entries[dir] &&
                game.read(d.targets.entries[dir], targets.data(), targets.size() * sizeof(TargetEntry)))
                for (const TargetEntry& t : targets)
                    out->targets += t.in_use ? 1 : 0;
            return true;
        }
    }
    return false;
}

TEST(SimDetails, TheHotkeysDetailsRecordHasItsTablesBuiltByThePass)
{
    TempGameFolder folder(L"sim_details");
    ASSERT_TRUE(folder.add_game(L"sample.txt"));
    ASSERT_TRUE(folder.write_scenario_variant(L"sample.txt", L"details.txt", "at 300 select boss", "at 300 select p0"));
    ASSERT_TRUE(folder.write_settings("[keys]\r\nglobal_mod1=0\r\nglobal_mod2=0\r\nglobal_self=83\r\n"));
    // With the step limit the timeline is at most 20 s in at frame 400, so
    // the key comes while the fight's strikes (1 s to 15 s) or its end run.
    RunningGame game;
    ASSERT_TRUE(game.start(folder, L"--scenario details.txt --step-limit 50 --send 400:0x100:83:0"));

    DetailData d = {};
    Found found;
    bool have_record = false, have_row = false;
    const DWORD deadline_ms = 300000;
    for (DWORD waited = 0; waited < deadline_ms && !have_row; waited += 100, Sleep(100)) {
        void* at = nullptr;
        PanelRegistry registry;
        PanelRecord panel = {};
        if (!game.published_registry(&at) || !game.read(at, &registry, sizeof registry) ||
            !find_panel(game, registry, "detail", &panel))
            continue;
        if (panel.data_size < sizeof(DetailData) || !game.read(panel.data, &d, sizeof d))
            continue;
        have_record = d.agent != nullptr;
        have_row = have_record && strike_row(game, d, &found);
        if (WaitForSingleObject(game.pi.hProcess, 0) == WAIT_OBJECT_0)
            break;
    }
    ASSERT_TRUE(have_record) << "the hotkey made no details record bound to an agent";
    ASSERT_TRUE(have_row) << "no row of the strike skill with hits while the game ran";
    // The player strikes the boss: its outgoing direction.
    char name[AGENT_NAME_BYTES] = {};
    AgentRecord agent;
    ASSERT_TRUE(game.read(d.agent, &agent, sizeof agent) && game.read(agent.name, name, sizeof name - 1));
    EXPECT_STREQ(name, "Hero 0");
    EXPECT_EQ(found.direction, 0u);
    EXPECT_GT(found.row.total, 0.0f);
    EXPECT_GE(found.row.plain_strikes, found.row.hits);
    EXPECT_GE(found.targets, 1u);
    EXPECT_GE(d.summary.seconds, 1.0f);
    EXPECT_NE(d.summary.cancels, nullptr) << "the summary is published with its lists";
    EXPECT_GT(d.summary.own.rate, 0.0f);

    ASSERT_EQ(WaitForSingleObject(game.pi.hProcess, 560000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(game.pi.hProcess, &code);
    EXPECT_EQ(code, 0u);
}

} // namespace
