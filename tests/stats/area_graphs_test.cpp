// The Area Graphs series against a short fight worked out by hand: the bin
// sizes for a range and a bin target, damage, cleanses and buff coverage per
// bin, the running average of the full range, and when the pass's step
// builds at all.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "stats/area_graphs.h"
#include "tests/combat/fight_fixture.h"

namespace {

using namespace fightfx;

enum { P = 600, Q = 601, BOSS = 602, STACKING_38134 = 77, SKILL_FOOD = 300 };

class AreaGraphs : public testing::Test {
protected:
    CombatState* cs = world();
    static inline AgentRecord *p, *q, *boss;
    BlockPool* pool = nullptr;
    GraphsBuildInputs inputs = {};
    GraphsBuilt* built = nullptr;

    void SetUp() override
    {
        if (!p) {
            p = live_agent(P, AGENT_KIND_PLAYER, 1);
            q = live_agent(Q, AGENT_KIND_PLAYER, 1);
            boss = live_agent(BOSS, AGENT_KIND_CHARACTER, 0);
        }
        pool = block_pool_new(64, sizeof(QueuedEvent));
        cs->constants.stacking_type_38134 = STACKING_38134;
        cs->skills[SKILL_FOOD].type = TYPE_CONDITION;
        cs->skills[SKILL_FOOD].stacking_type = STACKING_38134;
        inputs.events = pool;
        inputs.start = 10000, inputs.end = 20000;
        inputs.bin_target = 150;
        inputs.stride_ms = 3500;
        inputs.pass_stamp = 7;
    }
    void TearDown() override
    {
        graphs_built_free(built);
        block_pool_delete(pool);
        cs->constants.stacking_type_38134 = 0;
    }
    QueuedEvent& push(AgentRecord* src, AgentRecord* dst, u8 category, i32 value, u64 time)
    {
        QueuedEvent e = {};
        e.category = category;
        e.ev.src_agent = src->id, e.ev.dst_agent = dst->id, e.ev.value = value, e.ev.time = time;
        e.ev.iff = src->kind == dst->kind ? 0 : 1;
        e.squad_acts = 1;
        e.src_logged = src == boss, e.dst_logged = dst == boss;
        return *(QueuedEvent*)block_pool_push(pool, &e);
    }
    void removal(AgentRecord* bearer, AgentRecord* remover, u32 skill, u64 time)
    {
        QueuedEvent& e = push(bearer, remover, CAT_BUFFREMOVE, 1, time);
        e.ev.buff_remove = 1, e.ev.skill_id = skill, e.ev.iff = 0;
    }
    void apply(AgentRecord* giver, AgentRecord* receiver, i32 ms, u64 time)
    {
        QueuedEvent& e = push(giver, receiver, CAT_BUFFAPPLY, ms, time);
        e.ev.skill_id = SKILL_BOON, e.ev.shield_active = 1;
    }
    void build()
    {
        AgentRecord* members[] = { p, q };
        built = graphs_build_series(cs, &inputs, members, 2);
        ASSERT_NE(built, nullptr);
    }
    const f32* series(u32 row, u32 s) { return graphs_block_values(built->series, built->bins, row) + s * built->bins; }
    void expect_bins(u32 row, u32 s, const std::vector<f32>& want)
    {
        ASSERT_EQ(want.size(), built->bins);
        for (u32 b = 0; b < built->bins; b++)
            EXPECT_NEAR(series(row, s)[b], want[b], 1e-4) << "row " << row << " series " << s << " bin " << b;
    }
};

TEST(AreaGraphsBins, BinsNeverExceedTheTargetAndNoTargetGivesNone)
{
    struct Case {
        u64 start, end;
        i32 target;
        u32 bins, seconds;
    } cases[] = {
        { 10000, 20000, 150, 10, 1 },   // 10 s: one-second bins
        { 0, 300000, 150, 100, 3 },     // 300 s: q = 2
        { 5000, 5900, 150, 2, 1 },      // under 2 s counts as 2 s
        { 20000, 10000, 150, 2, 1 },    // an end before the start too
        { 0, 10000, 3, 2, 4 },          // q = 3: two bins of 4 s
        { 0, 10000, 0, 0, 1 },          // the window has not drawn yet
        { 0, 10000, -40, 0, 1 },        // a negative width
    };
    for (const Case& c : cases) {
        u32 bins = 99, seconds = 99;
        graphs_bins(c.start, c.end, c.target, &bins, &seconds);
        EXPECT_EQ(bins, c.bins) << c.start << "-" << c.end << " target " << c.target;
        if (bins) {
            EXPECT_EQ(seconds, c.seconds) << c.start << "-" << c.end << " target " << c.target;
        }
    }
}

// 10 s of fight in 1 s bins; each point is the damage of the 3.5 s stride
// up to its bin's end over 3.5 s.
TEST_F(AreaGraphs, DamageAndCleansesFillTheStrideBeforeEachBinEnd)
{
    // Pooled in time order, as the squad's pool is.
    push(p, q, CAT_STRIKEDAMAGE, 70, 11000);     // friendly: bins 0-3, 20 each
    removal(p, q, SKILL_CONDITION, 12500);      // Q cleanses P: bins 2-4
    removal(p, q, SKILL_FOOD, 12600);           // never a cleanse
    push(p, boss, CAT_STRIKEDAMAGE, 700, 15000); // bins 4-7, 200 each, target
    QueuedEvent& state = push(p, boss, CAT_STATECHANGE, 5000, 16000);
    state.ev.state_change = SC_HEALTH_UPDATE;
    push(boss, q, CAT_STRIKEDAMAGE, 350, 19500); // bin 9: 100 in, target
    push(p, boss, CAT_STRIKEDAMAGE, 9000, 25000); // after the last bin
    build();
    EXPECT_EQ(built->bins, 10u);
    const f32 c = 1 / 3.5f;
    expect_bins(0, SERIES_DPS_OUT, { 20, 20, 20, 20, 200, 200, 200, 200, 0, 0 });
    expect_bins(0, SERIES_DPS_OUT_TARGET, { 0, 0, 0, 0, 200, 200, 200, 200, 0, 0 });
    expect_bins(1, SERIES_DPS_IN, { 20, 20, 20, 20, 0, 0, 0, 0, 0, 100 });
    expect_bins(1, SERIES_DPS_IN_TARGET, { 0, 0, 0, 0, 0, 0, 0, 0, 0, 100 });
    expect_bins(0, SERIES_DPS_IN, { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 });
    expect_bins(1, SERIES_CLEANSE_OUT, { 0, 0, c, c, c, 0, 0, 0, 0, 0 });
    expect_bins(0, SERIES_CLEANSE_IN, { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }); // the remover is a player
    EXPECT_FLOAT_EQ(built->series[SERIES_DPS_OUT], 200);
    EXPECT_FLOAT_EQ(built->series[SERIES_DPS_IN], 100);
    EXPECT_EQ(*graphs_block_agent(built->series, built->bins, 1), q);
}

// Stacks as the average count over each bin; a stack running past the last
// bin is cut there and leaves the next player's record alone.
TEST_F(AreaGraphs, BuffCoverageSpreadsOverTheBinsAndStopsAtTheLast)
{
    inputs.buff_id = SKILL_BOON;
    apply(p, boss, 9000, 12000); // the boss is no member: P gives, nobody receives
    apply(p, q, 2500, 14500);    // half of bin 4, bins 5 and 6
    apply(q, p, 60000, 18500);   // half of bin 8, bin 9, then beyond the fight
    build();
    expect_bins(1, SERIES_BUFF_IN, { 0, 0, 0, 0, 0.5f, 1, 1, 0, 0, 0 });
    expect_bins(0, SERIES_BUFF_OUT, { 0, 0, 1, 1, 1.5f, 2, 2, 1, 1, 1 });
    expect_bins(0, SERIES_BUFF_IN, { 0, 0, 0, 0, 0, 0, 0, 0, 0.5f, 1 });
    expect_bins(1, SERIES_BUFF_OUT, { 0, 0, 0, 0, 0, 0, 0, 0, 0.5f, 1 });
    EXPECT_EQ(*graphs_block_agent(built->series, built->bins, 1), q) << "the next record stays whole";
    EXPECT_FLOAT_EQ(built->series[SERIES_BUFF_OUT], 2);

    graphs_built_free(built);
    inputs.buff_id = 0; // no chosen buff: both series stay empty
    build();
    EXPECT_FLOAT_EQ(built->series[SERIES_BUFF_OUT], 0);
    EXPECT_FLOAT_EQ(built->series[SERIES_BUFF_IN], 0);
}

TEST_F(AreaGraphs, FullRangeIsTheRunningAverageFromTheFirstBin)
{
    inputs.stride_ms = 0; // the window is one bin
    inputs.full_range = 1;
    push(p, boss, CAT_STRIKEDAMAGE, 100, 10500);
    build();
    expect_bins(0, SERIES_DPS_OUT, { 100, 50, 100 / 3.0f, 25, 20, 100 / 6.0f, 100 / 7.0f, 12.5f, 100 / 9.0f, 10 });
    EXPECT_FLOAT_EQ(built->series[SERIES_DPS_OUT], 100);
}

TEST_F(AreaGraphs, EachEventsRowsAreLookedUpOncePerPass)
{
    QueuedEvent& e = push(p, q, CAT_STRIKEDAMAGE, 70, 15000);
    build();
    EXPECT_EQ(e.graph_pass_stamp, 7u);
    EXPECT_EQ(e.graph_src_row, 0u);
    EXPECT_EQ(e.graph_dst_row, 1u);
    graphs_built_free(built);
    e.graph_dst_row = GRAPH_ROW_NONE; // what a stamp of this pass keeps is used as it is
    build();
    EXPECT_FLOAT_EQ(built->series[SERIES_DPS_IN], 0);
    graphs_built_free(built);
    inputs.pass_stamp = 8;
    build();
    EXPECT_FLOAT_EQ(built->series[SERIES_DPS_IN], 20) << "a new pass looks the rows up again";
}

// The pass's step builds when forced or due, and never without a bin target.
TEST_F(AreaGraphs, TheStepBuildsOnlyWhenDueAndWithATarget)
{
    GraphsOptions o = {};
    SquadGraphData d = {};
    AgentRecord* members[] = { p, q };
    struct Case {
        i32 target;
        u32 forced;
        u64 last_rebuild, now;
        bool builds;
    } cases[] = {
        { 150, 1, 5000, 5000, true },
        { 150, 0, 5000, 5950, false },
        { 150, 0, 5000, 5951, true },
        { 0, 1, 0, 9000, false },
        { -12, 1, 0, 9000, false },
    };
    for (const Case& c : cases) {
        d.graph_bin_target = c.target;
        d.last_rebuild = c.last_rebuild;
        GraphsBuilt* b = area_graphs_build(cs, c.forced, c.now, &o, &d, members, 2);
        EXPECT_EQ(b != nullptr, c.builds) << "target " << c.target << " at " << c.now;
        if (b) {
            EXPECT_EQ(b->into, &d);
            area_graphs_publish(b);
            EXPECT_EQ(d.players, 2u);
            EXPECT_EQ(d.agents[1], q);
        }
    }
    heap_free(d.series);
}

} // namespace
