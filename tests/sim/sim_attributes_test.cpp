// The attribute simulation in the running game: a player of the scenario
// wears gear with upgrades, a two-piece set and an infusion, and its build's
// traits convert attributes. Its base and published arrays, read from the
// game's process through the records start-up publishes, must reach the
// values computed by hand from the scenario.
#include <gtest/gtest.h>
#include <windows.h>
#include <vector>
#include "combat/agent.h"
#include "combat/combat_state.h"
#include "foundation/main_state.h"
#include "tests/support/game_folder.h"
#include "tests/support/running_game.h"

namespace {

const DWORD deadline_ms = 60000;

struct SelfSeen {
    bool found = false;
    std::vector<f32> base, published, multipliers;
    u8 trait_2280 = 0;
};

u8 trait_bit(RunningGame& game, const AgentRecord& a, u32 trait)
{
    u8 byte = 0;
    if (!a.trait_set || trait >= a.trait_set_bits || !game.read(a.trait_set + trait / 8, &byte, 1))
        return 0;
    return (byte >> (trait % 8)) & 1;
}

// The local player's arrays once both equal `wanted`, or the last seen at
// the deadline.
SelfSeen watch_self(RunningGame& game, const std::vector<f32>& wanted)
{
    SelfSeen seen;
    static MainState ms;
    CombatState cs;
    for (DWORD waited = 0; waited < deadline_ms; waited += 50, Sleep(50)) {
        void *ms_at = nullptr, *cs_at = nullptr;
        if (!game.published(&ms_at, &cs_at) || !game.read(ms_at, &ms, sizeof(ms)) || !ms.first_frame_done)
            continue;
        AgentRecord self;
        if (!game.read(cs_at, &cs, sizeof(cs)) || !cs.self || cs.self == cs.none_agent ||
            !game.read(cs.self, &self, sizeof(self)))
            continue;
        std::vector<f32> base(22), published(22);
        if (!game.read(self.attributes[0], base.data(), 22 * sizeof(f32)) ||
            !game.read(self.attributes[2], published.data(), 22 * sizeof(f32)))
            continue;
        seen.found = true;
        seen.base = base;
        seen.published = published;
        seen.multipliers.assign(self.slot_multipliers, self.slot_multipliers + 19);
        seen.trait_2280 = trait_bit(game, self, 2280);
        if (base == wanted && published == wanted)
            break;
    }
    return seen;
}

std::vector<f32> ids(std::vector<std::pair<u32, f32>> values)
{
    std::vector<f32> v(22, 0.0f);
    for (auto& e : values)
        v[e.first - 1] = e.second;
    return v;
}

TEST(SimAttributes, APlayersGearAndTraitsGiveTheHandComputedTable)
{
    TempGameFolder folder(L"sim_attributes");
    ASSERT_TRUE(folder.add_game(L"attributes.txt"));
    // 1: 1000 + 60 (a6) + 141 (a3) + nearest(0.75 x 110) = 83 (t1) + 125 (first pair's main hand);
    //    the underwater helm a1 and weapon w1 are not worn on land, the infusion's list counts nothing.
    // 2: 1000 + 101; 3: 1000 + nearest(0.5 x 90) = 45; 4: 1000.
    // 6: nearest(0.75 x 70) = 53, then trait 2280 converts 10 % of id 1: + nearest(140.9) = 141.
    // 7: 43 + 90, then trait 2281 half of id 6: + 97.
    // 8: the second pair's off hand stands in for the empty one: 40. The
    //    WvW-only conversion and the restricted trait add nothing.
    std::vector<f32> wanted =
        ids({ { 1, 1409 }, { 2, 1101 }, { 3, 1045 }, { 4, 1000 }, { 6, 194 }, { 7, 230 }, { 8, 40 } });
    SelfSeen seen;
    {
        RunningGame game;
        ASSERT_TRUE(game.start(folder, L"--scenario attributes.txt"));
        seen = watch_self(game, wanted);
    }
    ASSERT_TRUE(seen.found) << "no local player's record";
    EXPECT_EQ(seen.base, wanted);
    EXPECT_EQ(seen.published, wanted);
    EXPECT_EQ(seen.multipliers[1], 0.5f) << "a2's multiplier";
    EXPECT_EQ(seen.multipliers[3], 0.0f) << "an empty slot";
    EXPECT_EQ(seen.trait_2280, 1);
}

} // namespace
