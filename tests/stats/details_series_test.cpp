// The graph series of a details window: bin lengths and counts, the rolling
// damage window, a buff's coverage spread over bins (one longer than the
// fight, one begun before it, a graph 3 pixels wide) and the skill and
// target graphs.
#include <gtest/gtest.h>
#include <cmath>
#include <vector>
#include "stats/details_series.h"
#include "stats/details_tables.h"
#include "tests/combat/fight_fixture.h"

namespace {

using namespace fightfx;

enum { PLAYER = 610, BOSS = 611, ALLY = 612 };
enum { BOSS_SPECIES = 88, STRIKE = 100 };

TEST(DetailBinsTest, LengthAndCountFromRangeAndWidth)
{
    // Every case starts at 5000 rather than 0, so only the difference of the two times may matter.
    // With 400 px, 10 s gives 10 / 100 + 1 = 1 s per bin; 600 s in bins of 7 s leaves 85 whole
    // bins, the last 5 s getting none.
    const struct {
        const char* what;
        u64 ms;
        i32 width;
        u32 length, count;
    } cases[] = {
        {"10 s, 400 px: 1 s bins", 10000, 400, 1, 10},
        {"600 s, 400 px: 600 / 100 + 1 = 7 s, 85 bins", 600000, 400, 7, 85},
        {"3 px counts as 4: no bin, no division by zero", 10000, 3, 11, 0},
        {"0 px as well", 10000, 0, 11, 0},
        {"a range below 3 s counts as 2 s", 1500, 400, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DetailBins b = detail_bins(5000, 5000 + c.ms, c.width);
        EXPECT_EQ(b.length, c.length);
        EXPECT_EQ(b.count, c.count);
    }
}

// Bins 0 to n - 1 and two guards after them.
TEST(DetailBinsTest, ABuffSpreadsOnlyOverTheBinsThere)
{
    // x is the buff's start counted in bins and may be negative; with 1 s bins, 2500 ms is 2.5
    // bins. From 4.5 it reaches 7.0: half of bin 4, all of 5 and 6. From -3.5, 5 bins reach 1.5:
    // all of bin 0 and half of bin 1.
    const struct {
        const char* what;
        f64 x, ms;
        std::vector<f32> bins; // n = 10
    } cases[] = {
        {"2.5 bins from half-way through bin 4", 4.5, 2500, {0, 0, 0, 0, 0.5f, 1, 1, 0, 0, 0}},
        {"longer than the range: stops at the last bin", 8.5, 60000, {0, 0, 0, 0, 0, 0, 0, 0, 0.5f, 1}},
        {"begun before the range", -3.5, 5000, {1, 0.5f, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"begun long before, ending before", -1e9, 5000, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"begun after the range", 12.0, 5000, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The two extra floats belong to the vector, so a write just past bin 9 shows up as a
        // failed expectation instead of damaging the heap.
        std::vector<f32> bins(12, 0.0f);
        detail_spread_buff(bins.data(), 10, c.x, c.ms, 1, 1.0f);
        for (u32 i = 0; i < 10; i++)
            EXPECT_NEAR(bins[i], c.bins[i], 1e-5) << "bin " << i;
        EXPECT_EQ(bins[10], 0.0f) << "past the last bin";
        EXPECT_EQ(bins[11], 0.0f);
    }
}

class DetailSeries : public testing::Test {
protected:
    CombatState* cs = world();
    // Static because gtest makes a new fixture object for each test while the agents are created
    // once and reused; d is fresh each time, but whatever a test leaves on the agents carries
    // over.
    static inline AgentRecord *player, *boss, *ally;
    DetailData d = {};

    void SetUp() override
    {
        if (!player) {
            player = live_agent(PLAYER, AGENT_KIND_PLAYER, 1);
            boss = live_agent(BOSS, AGENT_KIND_CHARACTER, 0);
            ally = live_agent(ALLY, AGENT_KIND_PLAYER, 1);
        }
        block_pool_clear(player->fight_events);
        // A fight from 10000 to 20000 is 10 s, which at the width of 400 set below gives ten bins
        // of 1 s: bin k starts at 10000 + k * 1000.
        player->fight_start = 10000;
        player->last_activity = 20000;
        player->in_combat = 1;
        // With no target chosen, the target curve of the damage graph has to come from dst_logged,
        // which strike() sets.
        fight_state_get()->target_agent_id = 0;
        cs->selected_hostile = nullptr;
        detail_data_bind(&d, player);
        d.graph_width = 400;
        d.rolling_window_ms = 3500;
    }
    void TearDown() override
    {
        detail_data_free(&d);
        block_pool_clear(player->fight_events);
        // The flag sits in the shared world, not in the fixture. Left at 1, it would give the test
        // of a buff without the flag a coverage, depending on test order.
        cs->skills[SKILL_BOON].squad_shared = 0;
    }
    void pool(QueuedEvent e)
    {
        // The event is classified against the player before it is pushed, so what reaches the pool
        // already carries its classification.
        agent_classify_event(player, &e);
        block_pool_push(player->fight_events, &e);
    }
    QueuedEvent strike(i32 value, u64 time)
    {
        QueuedEvent e = {};
        e.category = CAT_STRIKEDAMAGE;
        e.ev.src_agent = player->id, e.ev.dst_agent = boss->id, e.ev.iff = 1;
        e.ev.skill_id = STRIKE, e.ev.value = value, e.ev.time = time;
        e.dst_species = BOSS_SPECIES, e.dst_logged = 1;
        return e;
    }
    QueuedEvent boon(AgentRecord* src, AgentRecord* dst, i32 ms, u64 time)
    {
        QueuedEvent e = {};
        e.category = CAT_BUFFAPPLY;
        e.ev.src_agent = src->id, e.ev.dst_agent = dst->id, e.ev.iff = 0;
        e.ev.skill_id = SKILL_BOON, e.ev.value = ms, e.ev.time = time, e.ev.buff = 1;
        e.ev.shield_active = 1; // active on its receiver
        return e;
    }
};

TEST_F(DetailSeries, DamageBinsAreTheRollingWindowUpToEachBinEnd)
{
    for (u32 i = 0; i < 10; i++)
        pool(strike(100, 10500 + i * 1000));
    detail_damage_series(&d);
    // The window leaves out its own start. Bin 3 ends at 14000 and reaches back to 10500, exactly
    // the time of the first strike; that strike no longer counts, so the bin holds 300 and not
    // 400.
    ASSERT_EQ(d.damage.bins, 10u);
    // Bin k ends at 11000 + k s and holds the strikes of the 3.5 s before.
    const f32 expected[] = {100, 200, 300, 300, 300, 300, 300, 300, 300, 300};
    for (u32 k = 0; k < 10; k++) {
        EXPECT_NEAR(d.damage.all[k], expected[k] / 3.5f, 1e-3) << "bin " << k;
        EXPECT_NEAR(d.damage.target[k], expected[k] / 3.5f, 1e-3) << "the boss is logged";
    }
    EXPECT_NEAR(d.damage.maximum, 300 / 3.5f, 1e-3);
}

TEST_F(DetailSeries, EmptyDamageGraphStillScales)
{
    detail_damage_series(&d);
    EXPECT_EQ(d.damage.bins, 10u);
    // The bins follow from the fight's length even without events, and the maximum falls back to 1
    // so that scaling by it never divides by zero.
    EXPECT_FLOAT_EQ(d.damage.maximum, 1.0f);
}

TEST_F(DetailSeries, BuffCoverageAndGeneration)
{
    cs->skills[SKILL_BOON].squad_shared = 1; // as the modifier import marks it
    // The chosen fields hold the id plus one, so skill id 0 would be stored as 1 and stay distinct
    // from the zero of an untouched DetailData.
    d.chosen_buff = SKILL_BOON + 1;
    d.chosen_skill = STRIKE + 1;
    pool(boon(ally, player, 3000, 12000));   // bins 2, 3, 4
    pool(boon(ally, player, 60000, 18000));  // longer than the fight: bins 8, 9
    // Had this buff been followed, its 5 s from 8000 would last until 13000 and fill bins 0 and 1,
    // which are expected to stay 0.
    pool(boon(ally, player, 5000, 8000));    // before the range: not followed
    pool(boon(player, ally, 1500, 15000));   // given: bin 5, half of bin 6
    pool(strike(10, 12500));                 // a hit while covered
    pool(strike(10, 16500));                 // and one while not
    detail_buff_series(&d);
    ASSERT_EQ(d.buff_series.bins, 10u);
    const f32 coverage[] = {0, 0, 1, 1, 1, 0, 0, 0, 1, 1};
    const f32 given[] = {0, 0, 0, 0, 0, 1, 0.5f, 0, 0, 0};
    for (u32 k = 0; k < 10; k++) {
        EXPECT_NEAR(d.buff_series.coverage[k], coverage[k], 1e-5) << "bin " << k;
        EXPECT_NEAR(d.buff_series.given[k], given[k], 1e-5) << "bin " << k;
    }
    EXPECT_FLOAT_EQ(d.buff_series.coverage_maximum, 1.0f);
    // One of the two strikes falls inside the first buff, 12000 to 15000, and the other between
    // the two buffs, hence one half. Both are the chosen skill, so the selected average is the
    // same.
    EXPECT_FLOAT_EQ(d.buff_average_all, 0.5f);
    EXPECT_FLOAT_EQ(d.buff_average_selected, 0.5f);
}

TEST_F(DetailSeries, ABuffWithoutTheSharedFlagHasNoCoverage)
{
    d.chosen_buff = SKILL_BOON + 1;
    pool(boon(ally, player, 3000, 12000));
    detail_buff_series(&d);
    ASSERT_EQ(d.buff_series.bins, 10u);
    for (u32 k = 0; k < 10; k++)
        EXPECT_EQ(d.buff_series.coverage[k], 0.0f);
    // Unlike the damage maximum, which becomes 1 on an empty graph, this one stays 0.
    EXPECT_EQ(d.buff_series.coverage_maximum, 0.0f);
}

TEST_F(DetailSeries, AGraphThreePixelsWideHasNoBinsAndNoFault)
{
    cs->skills[SKILL_BOON].squad_shared = 1;
    d.graph_width = 3;
    d.chosen_buff = SKILL_BOON + 1;
    d.chosen_skill = STRIKE + 1;
    d.chosen_target = BOSS_SPECIES + 1;
    // Events are pooled on purpose: each series then has something to place, and the damage and
    // buff series have no bin to put it in.
    pool(boon(ally, player, 60000, 12000));
    pool(strike(10, 12500));
    detail_damage_series(&d);
    detail_buff_series(&d);
    detail_skill_series(&d);
    detail_target_series(&d);
    EXPECT_EQ(d.damage.bins, 0u);
    EXPECT_EQ(d.buff_series.bins, 0u);
    EXPECT_EQ(d.skill_series.bins, 2u) << "the skill and target graphs take width / 2 of 4";
    EXPECT_EQ(d.target_series.bins, 2u);
}

TEST_F(DetailSeries, SkillGraphInQuarterSeconds)
{
    d.chosen_skill = STRIKE + 1;
    pool(strike(100, 10100)); // bin 0
    pool(strike(0, 10200));   // bin 0, quiet
    pool(strike(50, 19900));  // bin 39
    detail_skill_series(&d);
    // Ten seconds in steps of 250 ms make 40 bins. The strike at 19900 lies 9900 ms in, and 9900 /
    // 250 = 39.6 puts it in the last one.
    ASSERT_EQ(d.skill_series.bins, 40u);
    EXPECT_FLOAT_EQ(d.skill_series.value[0], 100.0f);
    // The strike of 0 raises the quiet count of its bin and adds nothing to the value, which stays
    // 100.
    EXPECT_FLOAT_EQ(d.skill_series.quiet[0], 1.0f);
    EXPECT_FLOAT_EQ(d.skill_series.value[39], 50.0f);
    EXPECT_FLOAT_EQ(d.skill_series.value_maximum, 100.0f);
    EXPECT_FLOAT_EQ(d.skill_series.count_maximum, 1.0f);
}

TEST_F(DetailSeries, TargetGraphPerSecond)
{
    d.chosen_target = BOSS_SPECIES + 1;
    pool(strike(100, 10500));
    pool(strike(40, 10900));
    pool(strike(70, 15500));
    // Same agent and same second as the strike of 70, but another species. The graph goes by
    // species, so bin 5 must stay at 70 rather than become 1069.
    QueuedEvent elsewhere = strike(999, 15600);
    elsewhere.dst_species = 5;
    pool(elsewhere);
    detail_target_series(&d);
    ASSERT_EQ(d.target_series.bins, 10u);
    // 10500 and 10900 both fall in the first second, so bin 0 adds them up: 100 + 40.
    EXPECT_FLOAT_EQ(d.target_series.damage[0], 140.0f);
    EXPECT_FLOAT_EQ(d.target_series.damage[5], 70.0f);
    EXPECT_FLOAT_EQ(d.target_series.maximum, 140.0f);
}

} // namespace
