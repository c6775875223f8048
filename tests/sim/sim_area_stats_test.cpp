// The first Area Stats window inside the simulated game during the sample
// fight, read from outside the game's process: its rows are the squad's ten
// players with the damage the scenario has them deal and take, in the order
// of its page (damage dealt), and the game's last picture shows the window
// where it stands.
//
// The game plays its timeline with a step limit: on a loaded machine a
// stalled frame would otherwise play the moves, the combat flags and the
// first strikes at once, before the add-on's 100 ms poll has seen the boss
// in range, and those strikes rightly count nowhere.
//
// The rows tally each player's own current fight, and that fight is split at
// the boss's first squad damage when the frame pass that notices it comes
// 2200 ms or more after the player entered combat: on a loaded machine (a
// stalled game frame, a late worker) the split can fall after the first
// strikes, which then belong to the split-off part. The counters of the
// player's fight (its StatBlock, not split) hold the whole figures in any
// timing; the tallies hold them whenever no split came.
#include <gtest/gtest.h>
#include <windows.h>
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>
#include "combat/agent.h"
#include "combat/combat_state.h"
#include "stats/area_stats_data.h"
#include "tests/support/game_folder.h"
#include "tests/support/game_panels.h"
#include "tests/support/picture.h"
#include "tests/support/running_game.h"

namespace {

struct Row {
    std::string name;
    i32 dealt;
    i32 taken;
    bool operator==(const Row& o) const { return name == o.name && dealt == o.dealt && taken == o.taken; }
};

std::ostream& operator<<(std::ostream& out, const Row& r)
{
    return out << r.name << " dealt " << r.dealt << " taken " << r.taken;
}

// The figures of sim/scenarios/sample.txt, by hand. A repeated strike runs at
// its time and every 400 ms after it up to and including its until= time
// (15000), so p0 strikes 36 times (1000, 1400, ..., 15000) and p1 to p9, who
// start 37 ms apart after it, 35 times (p9's last at 1333 + 34 x 400 = 14933).
// Only strikes with an amount count (normal, crit, glance); block, evade,
// interrupt, absorb and miss carry none, and the defiance strike's 250 is
// defiance, not damage.
//   Hero 0: 36 x 900 + 3000 (crit at 2000) + 400000 (at 15500) = 435400
//   Hero 1: 35 x 910 = 31850              (the interrupt at 9000 has no amount)
//   Hero 2: 35 x 920 + 30000 (add1 at 6000) = 62200
//   Hero 3: 35 x 930 + 30000 (add2 at 6500, glancing) + 1572 (Searing Brand
//           on the boss: six ticks of 262, as sim_saved_fight_test works out) = 64122
//   Hero 4: 35 x 940 = 32900
//   Hero 5: 35 x 950 = 33250
//   Hero 6: 35 x 960 = 33600
//   Hero 7: 35 x 970 = 33950              (+ the defiance strike, no damage)
//   Hero 8: 35 x 980 = 34300
//   Hero 9: 35 x 990 = 34650
// Taken: Hero 3 1200 (boss at 2500), Hero 8 5000 (add1 at 4000), Hero 9 18000
// (boss at 7000); the boss's block, evade, absorb and miss on Heroes 4, 5, 1
// and 2 take nothing. In the page's order, dealt from the most.
const std::vector<Row> expected_rows = {
    {"Hero 0", 435400, 0}, {"Hero 3", 64122, 1200}, {"Hero 2", 62200, 0},  {"Hero 9", 34650, 18000},
    {"Hero 8", 34300, 5000}, {"Hero 7", 33950, 0},  {"Hero 6", 33600, 0},  {"Hero 5", 33250, 0},
    {"Hero 4", 32900, 0},    {"Hero 1", 31850, 0},
};

// What one look at the window found: its rows in drawn order with their
// tallies, the same rows with the counters of their fights, and whether any
// row's own fight was split after the squad's fight began.
struct Look {
    std::vector<Row> rows;
    std::vector<Row> counted;
    bool split = false;
};

// The window's rows in its drawn order, each with the dealt damage the pass
// published for it; empty until the window has drawn ten rows. The squad
// enters combat in one frame, so a row whose agent's fight began a second or
// more after the squad's (squad_start, 0 while unknown) was split.
Look drawn_rows(RunningGame& game, const PanelRecord& panel, AreaStatsData* data, u64 squad_start)
{
    Look look;
    std::vector<Row>& rows = look.rows;
    if (panel.data_size < sizeof(AreaStatsData) || !game.read(panel.data, data, sizeof *data) ||
        data->row_count != 10)
        return {};
    for (u32 i = 0; i < data->row_count; i++) {
        AgentRecord* at = data->sorted_rows[i];
        u32 row = 0;
        while (row < data->row_count && data->row_agents[row] != at)
            row++;
        AgentRecord agent;
        char name[AGENT_NAME_BYTES] = {};
        if (!at || row == data->row_count || !game.read(at, &agent, sizeof agent) ||
            !game.read(agent.name, name, sizeof name - 1))
            return {};
        rows.push_back({name, data->row_tallies[row].dealt, data->row_tallies[row].taken});
        const StatSet& fight = data->row_stats[row].own_fight;
        look.counted.push_back({name, (i32)fight.v[STAT_DAMAGE], (i32)fight.v[STAT_DAMAGE_TAKEN]});
        look.split |= squad_start && agent.fight_start >= squad_start + 1000;
    }
    return look;
}

std::vector<Row> by_name(std::vector<Row> rows)
{
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
    return rows;
}

TEST(SimAreaStats, TheWindowShowsTheSquadInTheOrderOfItsPage)
{
    TempGameFolder folder(L"sim_area_stats");
    ASSERT_TRUE(folder.add_game(L"sample.txt"));
    RunningGame game;
    ASSERT_TRUE(game.start(folder, L"--scenario sample.txt --step-limit 50 --shot last.png"));

    // The first window is shown by default; the pass fills it and the draw
    // sorts it while the fight runs, and it keeps the fight's figures once
    // the last strike is in.
    static AreaStatsData data; // large: kept off the stack
    PanelRecord panel = {};
    Look look;
    u64 squad_start = 0;
    const std::vector<Row> expected_counted = by_name(expected_rows);
    auto complete = [&] {
        return by_name(look.counted) == expected_counted && (look.rows == expected_rows || look.split);
    };
    const DWORD deadline_ms = 300000;
    for (DWORD waited = 0; waited < deadline_ms && !complete(); waited += 100, Sleep(100)) {
        void *at = nullptr, *main_state = nullptr, *combat_state = nullptr;
        PanelRegistry registry;
        if (!squad_start && game.published(&main_state, &combat_state))
            game.read((u8*)combat_state + offsetof(CombatState, fight_start), &squad_start, sizeof squad_start);
        if (!game.published_registry(&at) || !game.read(at, &registry, sizeof registry) ||
            !find_panel(game, registry, "chcli0", &panel))
            continue;
        Look now = drawn_rows(game, panel, &data, squad_start);
        if (!now.rows.empty())
            look = now;
        if (WaitForSingleObject(game.pi.hProcess, 0) == WAIT_OBJECT_0)
            break;
    }
    const std::vector<Row>& rows = look.rows;
    ASSERT_EQ(rows.size(), expected_rows.size()) << "no ten rows while the game ran";
    EXPECT_EQ(by_name(look.counted), expected_counted) << "the counters of the players' fights";
    if (!look.split) {
        for (size_t i = 0; i < rows.size(); i++)
            EXPECT_EQ(rows[i], expected_rows[i]) << "row " << i;
    } else {
        printf("note: the players' own fights were split after the squad's began; the tallies hold the later part\n");
        // The tallies cover the part after the split: never more than the
        // whole, and the page still orders them.
        std::vector<Row> whole = by_name(expected_rows), part = by_name(rows);
        for (size_t i = 0; i < part.size(); i++) {
            EXPECT_EQ(part[i].name, whole[i].name);
            EXPECT_LE(part[i].dealt, whole[i].dealt) << part[i].name;
            EXPECT_LE(part[i].taken, whole[i].taken) << part[i].name;
        }
        for (size_t i = 1; i < rows.size(); i++)
            EXPECT_GE(rows[i - 1].dealt, rows[i].dealt) << "row " << i;
    }
    EXPECT_GT(data.key_total, 0) << "the page total is summed";

    ASSERT_EQ(WaitForSingleObject(game.pi.hProcess, 560000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(game.pi.hProcess, &code);
    EXPECT_EQ(code, 0u);
    // The window stays where it stood; its region is no longer the game's
    // clear colour.
    ASSERT_GT(panel.size[0], 50);
    ASSERT_GT(panel.size[1], 20);
    int x0 = (int)panel.position[0], y0 = (int)panel.position[1];
    long inside = 0;
    long changed =
        changed_pixels(folder.path + L"last.png", x0, y0, x0 + (int)panel.size[0], y0 + (int)panel.size[1], &inside);
    ASSERT_GT(inside, 0) << "the window lies on the picture";
    EXPECT_GT(changed, inside / 2) << "of " << inside << " pixels";
}

} // namespace
