// The details tables of one player against a short fight worked out by
// hand: the skill, target and subgroup rows in their directions and orders,
// the summary with its cancel and removal lists, a chosen time range, and
// the row operations the lists use.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "combat/name_queue.h"
#include "foundation/block_pool.h"
#include "stats/area_stats.h"
#include "stats/details_tables.h"
#include "stats/stats_refresh.h"
#include "tests/combat/fight_fixture.h"

namespace {

using namespace fightfx;

enum { PLAYER = 600, BOSS = 601, ALLY = 602, MINION = 603 };
enum { BOSS_SPECIES = 77, PLAYER_PROFESSION = 3, ALLY_PROFESSION = 5 };
// OTHERS_ONLY gets a condition's type in SetUp, yet its removal by the bearer itself must not
// count as a cleanse. DODGE lies beyond the skill table, so it adds to the summary without getting
// a skill row.
enum { STRIKE = 100, BOSS_STRIKE = 101, CAST = 102, TICKS = 300, OTHERS_ONLY = 720, DODGE = 23275 };

class DetailTables : public testing::Test {
protected:
    CombatState* cs = world();
    // Created by the first test and kept for the later ones, so SetUp has to reset each field of
    // the player that a test may have changed.
    static inline AgentRecord *player, *boss, *ally, *minion;
    DetailData d = {};

    void SetUp() override
    {
        if (!player) {
            player = live_agent(PLAYER, AGENT_KIND_PLAYER, 1);
            boss = live_agent(BOSS, AGENT_KIND_CHARACTER, 0);
            ally = live_agent(ALLY, AGENT_KIND_PLAYER, 1);
            minion = live_agent(MINION, AGENT_KIND_CHARACTER, 0);
        }
        // Each skill is merged into itself, so every id keeps a row of its own and the expected
        // orders can be read straight from the ids.
        for (u32 id : {(u32)STRIKE, (u32)BOSS_STRIKE, (u32)CAST, (u32)TICKS, (u32)SKILL_CONDITION, (u32)SKILL_BOON})
            cs->skills[id].merged_into = id;
        cs->skills[OTHERS_ONLY].type = TYPE_CONDITION;
        cs->constants.stacking_type_38134 = 99; // no skill here stacks that way
        BlockPool* species = cs->name_pools[NAME_POOL_SPECIES];
        // The world outlives a single test, so the record is added only when an earlier test has
        // not done so already.
        if (!combat_find_name_record(cs, BOSS_SPECIES, species))
            combat_add_name_record(cs, BOSS_SPECIES, species);
        cs->selected_target_id = 0;
        cs->selected_hostile = nullptr;
        block_pool_clear(player->fight_events);
        player->fight_start = 10000;
        player->last_activity = 20000;
        player->in_combat = 1;
        // The chosen range is stored on the shared player, not in d. With both ends at 0 the
        // tables cover the whole fight, 10000 to 20000.
        agent_fight(player)->override_start = agent_fight(player)->override_end = 0;
        detail_data_bind(&d, player);
    }
    void TearDown() override
    {
        detail_data_free(&d);
        block_pool_clear(player->fight_events);
    }

    // The base of the other builders. A null source or destination gives id, species and kind 0,
    // as activations and state changes need for their destination. Only the boss is logged, which
    // is what makes a strike on it count towards the target totals.
    QueuedEvent event(AgentRecord* src, AgentRecord* dst, u8 category, u32 skill, u64 time, u8 iff = 1)
    {
        QueuedEvent e = {};
        e.category = category;
        e.ev.src_agent = src ? src->id : 0;
        e.ev.dst_agent = dst ? dst->id : 0;
        e.ev.skill_id = skill, e.ev.time = time, e.ev.iff = iff;
        e.both_in_range = 1;
        // Players carry their profession in the species field, so the target tables get rows with
        // the ids 3 and 5 for the player and the ally.
        auto species = [&](AgentRecord* a) -> u16 {
            return a == boss ? BOSS_SPECIES : a == ally ? ALLY_PROFESSION : a == minion ? 9 : PLAYER_PROFESSION;
        };
        e.src_species = src ? species(src) : 0, e.dst_species = dst ? species(dst) : 0;
        e.src_kind = src ? src->kind : 0, e.dst_kind = dst ? dst->kind : 0;
        e.src_logged = src == boss, e.dst_logged = dst == boss;
        return e;
    }
    QueuedEvent strike(AgentRecord* src, AgentRecord* dst, u32 skill, i32 value, u64 time, u8 result = 0)
    {
        QueuedEvent e = event(src, dst, CAT_STRIKEDAMAGE, skill, time);
        e.ev.value = value, e.ev.result = result;
        return e;
    }
    QueuedEvent apply(AgentRecord* src, AgentRecord* dst, u32 skill, i32 ms, u64 time, u8 iff = 0)
    {
        QueuedEvent e = event(src, dst, CAT_BUFFAPPLY, skill, time, iff);
        e.ev.value = ms, e.ev.buff = 1;
        return e;
    }
    // Removal of all stacks: the source bears the buff, the destination removes it.
    QueuedEvent removal(AgentRecord* bearer, AgentRecord* remover, u32 skill, i32 ms, u64 time, u8 iff)
    {
        QueuedEvent e = event(bearer, remover, CAT_BUFFREMOVE, skill, time, iff);
        e.ev.value = ms, e.ev.buff_remove = 1, e.ev.buff = 1;
        return e;
    }
    QueuedEvent activation(u32 skill, u8 kind, i32 value, u64 time)
    {
        QueuedEvent e = event(player, nullptr, CAT_ACTIVATION, skill, time);
        e.ev.activation = kind, e.ev.value = value;
        return e;
    }
    QueuedEvent state(u8 code, u64 time)
    {
        QueuedEvent e = event(player, nullptr, CAT_STATECHANGE, 0, time);
        e.ev.state_change = code;
        return e;
    }
    void pool(QueuedEvent e)
    {
        // Classification is relative to the player and comes before the push, since the tables are
        // built from the pooled events.
        agent_classify_event(player, &e);
        block_pool_push(player->fight_events, &e);
    }

    // The fight; the notes give what each line adds.
    void hand_fight(bool with_late_event = true)
    {
        // The overstack part is taken off the total but not off the maximum: this strike adds 800
        // to the row's total while max shows the full 1000.
        QueuedEvent crit = strike(player, boss, STRIKE, 1000, 11000, 1);
        crit.ev.overstack = 200; // 800 into health, a crit
        pool(crit);
        QueuedEvent healthy = strike(player, boss, STRIKE, 500, 11020);
        healthy.ev.src_healthy = 1; // 20 ms later: the same group
        pool(healthy);
        pool(strike(player, boss, STRIKE, 0, 11100, 7)); // a miss: a plain strike, no hit, not empty
        pool(strike(player, boss, STRIKE, 0, 11200, 0)); // an empty strike
        QueuedEvent gadget = strike(player, boss, STRIKE, 777, 11500);
        gadget.kind_bits = 4; // vs a gadget: excluded by the mask
        pool(gadget);
        // The strike has the same skill id as the player's own, but rows are kept per skill and
        // minion flag, so it gets a separate row. In the target table both end up in the boss's
        // row.
        QueuedEvent by_minion = strike(minion, boss, STRIKE, 400, 12000);
        by_minion.src_has_master = 1, by_minion.src_master_id = player->id; // a second row, from a minion
        pool(by_minion);
        pool(strike(boss, player, BOSS_STRIKE, 300, 13000)); // incoming
        for (auto [amount, time] : {std::pair<i32, u64>{250, 14000}, {100, 14020}, {50, 14100}}) {
            QueuedEvent tick = event(player, boss, CAT_BUFFDAMAGE, TICKS, time);
            tick.ev.buff_dmg = amount, tick.ev.buff = 1; // 400 in two groups
            pool(tick);
        }
        // From subgroup 1 to subgroup 2, so these 5000 ms count for the squad but not for the
        // player's own subgroup; the next boon, from 1 to 1, counts for both.
        QueuedEvent boon = apply(player, ally, SKILL_BOON, 5000, 15000);
        boon.src_subgroup = 1, boon.dst_subgroup = 2, boon.squad_acts = 1;
        pool(boon);
        QueuedEvent own = apply(player, player, SKILL_BOON, 3000, 15500);
        own.src_subgroup = own.dst_subgroup = 1, own.squad_acts = 1;
        pool(own); // also the incoming side: the player gains it
        pool(activation(CAST, 4, 700, 16000));   // cancelled after 700 ms
        pool(activation(STRIKE, 3, 2000, 16100)); // 2 s of completed casts
        pool(activation(DODGE, 1, 0, 16500));
        QueuedEvent dodge_time = activation(DODGE, 5, 0, 16600);
        dodge_time.ev.buff_dmg = 500;
        pool(dodge_time);
        pool(removal(player, ally, SKILL_CONDITION, 2000, 17000, 0)); // the ally cleanses the player
        pool(removal(boss, player, SKILL_BOON, 4000, 17100, 1));      // the player strips the boss
        pool(removal(player, player, SKILL_CONDITION, 1500, 17200, 0)); // the player cleanses itself
        pool(removal(player, player, OTHERS_ONLY, 900, 17300, 0));  // not a cleanse: by itself
        pool(state(SC_CHANGE_DOWN, 18000));
        pool(state(SC_CHANGE_UP, 19000)); // 1 s downed
        // Left out when a test pools more events afterwards: those lie before 20000, and an event
        // at 25000 ahead of them would break the time order of the pool.
        if (with_late_event)
            pool(strike(player, boss, STRIKE, 9999, 25000)); // after the view's end
    }

    // Flag 2 and mask 4 go together, as 4 is bit 2. It matches the kind_bits of the gadget strike,
    // so the default build drops the 777; build(0) lets it in.
    void build(u8 mask = 4)
    {
        d.exclude_flags[2] = mask ? 1 : 0;
        d.exclude_mask = mask;
        detail_rebuild(&d);
    }

    // Writes each row as id * 10 + minion flag, so 1001 is skill 100 by a minion. It stops at the
    // first row not in use, relying on the used rows standing at the front.
    static std::vector<u32> skill_order(SkillEntry* const* rows, u32 n)
    {
        std::vector<u32> ids;
        for (u32 i = 0; i < n && rows[i]->in_use; i++)
            ids.push_back(rows[i]->skill->id * 10 + rows[i]->from_minion);
        return ids;
    }
    // Searches the unsorted entries of one direction, 0 for outgoing and 1 for incoming, and
    // returns null when the skill has no row there. Since d.skills is filled by build(), it has to
    // be called after that.
    SkillEntry* row(u32 direction, u32 skill, u16 from_minion = 0)
    {
        for (u32 i = 0; i < d.skills.rows && d.skills.entries[direction][i].in_use; i++) {
            SkillEntry* r = &d.skills.entries[direction][i];
            if (r->skill->id == skill && r->from_minion == from_minion)
                return r;
        }
        return nullptr;
    }
};

TEST_F(DetailTables, SkillRowsOfTheHandComputedFight)
{
    hand_fight();
    build();
    // Distinct (skill, minion) pairs in range: 100, 100 by the minion, 101,
    // 102, 300, 736, 740, 720 and the state changes' 0 (the dodge's id lies
    // beyond this skill table).
    EXPECT_EQ(d.skills.rows, 9u);

    SkillEntry* s = row(0, STRIKE);
    ASSERT_NE(s, nullptr);
    // 800 from the critical strike plus 500. The gadget's 777 is masked out, the minion's 400 has
    // its own row and the 9999 comes after the view's end.
    EXPECT_FLOAT_EQ(s->total, 1300.0f);
    EXPECT_FLOAT_EQ(s->vs_target_total, 1300.0f);
    EXPECT_EQ(s->hits, 2u);
    EXPECT_EQ(s->plain_strikes, 4u);
    // Only hits open a group. The miss comes 80 ms after the last hit, far enough to start a new
    // one, but it and the empty strike leave the count at 1.
    EXPECT_EQ(s->groups, 1u);
    EXPECT_EQ(s->result_1, 1u);
    EXPECT_EQ(s->over_90, 1u);
    EXPECT_EQ(s->results[4], 1u) << "the miss";
    EXPECT_EQ(s->empty_strikes, 1u);
    // The miss and the empty strike do not pull the minimum down to 0.
    EXPECT_FLOAT_EQ(s->min, 500.0f);
    EXPECT_FLOAT_EQ(s->max, 1000.0f);
    EXPECT_FLOAT_EQ(s->completion_ms, 2000.0f);

    SkillEntry* m = row(0, STRIKE, 1);
    ASSERT_NE(m, nullptr);
    EXPECT_FLOAT_EQ(m->total, 400.0f);

    SkillEntry* t = row(0, TICKS);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->buff_row);
    EXPECT_FLOAT_EQ(t->condition_total, 400.0f);
    EXPECT_EQ(t->condition_ticks, 3u);
    EXPECT_EQ(t->condition_groups, 2u);

    SkillEntry* boon = row(0, SKILL_BOON);
    ASSERT_NE(boon, nullptr);
    EXPECT_FLOAT_EQ(boon->total, 8000.0f);
    EXPECT_EQ(boon->hits, 2u);
    EXPECT_FLOAT_EQ(boon->to_own_subgroup, 3000.0f);
    EXPECT_FLOAT_EQ(boon->to_squad, 8000.0f);
    // A buff the player puts on itself counts in both directions, so its 3000 ms are part of the
    // outgoing 8000 and are the whole incoming total.
    ASSERT_NE(row(1, SKILL_BOON), nullptr);
    EXPECT_FLOAT_EQ(row(1, SKILL_BOON)->total, 3000.0f) << "the boon the player gave itself";

    ASSERT_NE(row(1, BOSS_STRIKE), nullptr);
    EXPECT_FLOAT_EQ(row(1, BOSS_STRIKE)->total, 300.0f);
    EXPECT_EQ(row(0, BOSS_STRIKE), nullptr);

    // Damage order: buff rows by condition total, plain rows by total, ties
    // to the larger id; total order by total alone.
    EXPECT_EQ(skill_order(d.skills.by_damage[0], d.skills.rows),
              (std::vector<u32>{1000, 3000, 1001, 7400, 7360, 1020}));
    // Here the 8000 ms of the boon lead. Skill 300 drops back because its 400 is kept in
    // condition_total and its total is 0.
    EXPECT_EQ(skill_order(d.skills.by_total[0], d.skills.rows),
              (std::vector<u32>{7400, 1000, 1001, 7360, 3000, 1020}));
}

TEST_F(DetailTables, SummaryOfTheHandComputedFight)
{
    hand_fight();
    build();
    const DetailSummary& s = d.summary;
    EXPECT_FLOAT_EQ(s.seconds, 10.0f);
    // The rate takes in the player's strikes, the condition ticks and the minion, 2100 over 10 s,
    // although own.total holds only the 1300 of the player's strikes.
    EXPECT_FLOAT_EQ(s.own.rate, (800 + 500 + 400 + 400) / 10.0f);
    EXPECT_FLOAT_EQ(s.incoming.rate, 30.0f);
    EXPECT_FLOAT_EQ(s.own.total, 1300.0f);
    EXPECT_FLOAT_EQ(s.own.condition_total, 400.0f);
    EXPECT_FLOAT_EQ(s.own.minion_total, 400.0f);
    EXPECT_FLOAT_EQ(s.minion.total, 400.0f);
    EXPECT_FLOAT_EQ(s.own.hits, 2.0f);
    // Percentages are taken over the two hits and not the four plain strikes: one critical of two
    // is 50.
    EXPECT_FLOAT_EQ(s.own.critical_pct, 50.0f);
    EXPECT_FLOAT_EQ(s.own.over_90_pct, 50.0f);
    EXPECT_FLOAT_EQ(s.own.results[4], 1.0f);
    EXPECT_FLOAT_EQ(s.own.empty_strikes, 1.0f);
    EXPECT_FLOAT_EQ(s.incoming.total, 300.0f);
    EXPECT_FLOAT_EQ(s.incoming.hits, 1.0f);
    // The shares of time are measured against the 10 s of the fight: 2000 ms of completed casts
    // make 20 percent, and the 500 ms of dodging below make 5.
    EXPECT_FLOAT_EQ(s.completion_pct, 20.0f);
    EXPECT_FLOAT_EQ(s.interruptions, 1.0f);
    EXPECT_FLOAT_EQ(s.interruption_ms, 700.0f);
    EXPECT_FLOAT_EQ(s.dodges, 1.0f);
    EXPECT_FLOAT_EQ(s.dodge_pct, 5.0f);
    EXPECT_FLOAT_EQ(s.downed_ms, 1000.0f);

    // The side says who acted. The ally's cleanse of the player is incoming, the player's strip of
    // the boss is its own, and a removal by the bearer itself has separate fields.
    EXPECT_FLOAT_EQ(s.incoming.cleanse_count, 1.0f);
    EXPECT_EQ(s.incoming.cleanse_value, 2000u);
    EXPECT_FLOAT_EQ(s.own.strip_count, 1.0f);
    EXPECT_EQ(s.own.strip_value, 4000u);
    EXPECT_FLOAT_EQ(s.self_cleanse_count, 1.0f) << "the removal of skill 720 by the player itself does not count";
    EXPECT_EQ(s.self_cleanse_value, 1500u);
    // Counts cannot be negative, so a sum of 0 shows that both are 0 and that no removal was
    // booked on the wrong side.
    EXPECT_FLOAT_EQ(s.own.cleanse_count + s.incoming.strip_count, 0.0f);

    // Each list holds one entry per removal kind with a count and a summed duration. The self list
    // files its entry under REMOVAL_KEY_STRIP even though the summary counts it as a self cleanse.
    struct ListCase {
        const char* what;
        BlockPool* list;
        u32 skill;
        u8 key;
        u64 value;
    } lists[] = {
        {"incoming", s.incoming.removals, SKILL_CONDITION, REMOVAL_KEY_CLEANSE, 2000},
        {"outgoing", s.own.removals, SKILL_BOON, REMOVAL_KEY_STRIP, 4000},
        {"self", s.self_removals, SKILL_CONDITION, REMOVAL_KEY_STRIP, 1500},
    };
    for (const ListCase& c : lists) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.list, nullptr);
        // One entry in the self list also means that the removal of skill 720 is missing from the
        // list and not just from the count.
        ASSERT_EQ(block_pool_count(c.list), 1u);
        BlockPoolWalk walk;
        auto* r = (RemovalEntry*)block_pool_first(c.list, &walk);
        EXPECT_EQ(r->skill_id, c.skill);
        EXPECT_EQ(r->key, c.key);
        EXPECT_EQ(r->count, 1);
        EXPECT_EQ(r->value_sum, c.value);
    }
    // Only the cast of kind 4 is listed; the completed strike of kind 3 adds to the completion
    // time instead.
    ASSERT_EQ(block_pool_count(s.cancels), 1u);
    BlockPoolWalk walk;
    auto* cancel = (CancelEntry*)block_pool_first(s.cancels, &walk);
    EXPECT_EQ(cancel->skill_id, (u32)CAST);
    EXPECT_EQ(cancel->count, 1u);
    EXPECT_FLOAT_EQ(cancel->time_wasted, 700.0f);
}

TEST_F(DetailTables, TargetAndSubgroupRows)
{
    hand_fight();
    build();
    TargetEntry** t = d.targets.order[0];
    // Rows go by species or profession and not by agent: the boss, and the player and the ally
    // through the boons they received.
    ASSERT_EQ(target_rows_in_use(t, d.targets.rows), 3u);
    EXPECT_EQ(t[0]->id, (u32)BOSS_SPECIES);
    // The minion's strike counts for its master here: 1300 + 400. In the same way the five strikes
    // are the player's four plain ones and the minion's one.
    EXPECT_FLOAT_EQ(t[0]->strike_damage, 1700.0f);
    EXPECT_FLOAT_EQ(t[0]->condition_damage, 400.0f);
    EXPECT_EQ(t[0]->strikes, 5u);
    EXPECT_EQ(t[0]->result_1, 1u);
    EXPECT_EQ(t[1]->id, (u32)PLAYER_PROFESSION) << "no damage: the smaller id first";
    EXPECT_EQ(t[2]->id, (u32)ALLY_PROFESSION);
    EXPECT_FLOAT_EQ(t[2]->friendly_buff_durations, 5000.0f);
    EXPECT_FLOAT_EQ(t[1]->friendly_buff_durations, 0.0f) << "a buff on itself";
    EXPECT_EQ(d.targets.order[1][0]->id, (u32)BOSS_SPECIES);
    EXPECT_FLOAT_EQ(d.targets.order[1][0]->strike_damage, 300.0f);

    SubgroupEntry** g = d.subgroups.order[0];
    ASSERT_EQ(subgroup_rows_in_use(g, d.subgroups.rows), 2u);
    // Outgoing rows go by the receiver's subgroup, largest total first. On the incoming side there
    // is only the boon the player gave itself, hence a single row.
    EXPECT_EQ(g[0]->subgroup, 2u);
    EXPECT_FLOAT_EQ(g[0]->total, 5000.0f);
    EXPECT_EQ(g[1]->subgroup, 1u);
    EXPECT_FLOAT_EQ(g[1]->total, 3000.0f);
    ASSERT_EQ(subgroup_rows_in_use(d.subgroups.order[1], d.subgroups.rows), 1u);
    EXPECT_EQ(d.subgroups.order[1][0]->subgroup, 1u);
}

TEST_F(DetailTables, AChosenRangeCutsEveryTable)
{
    hand_fight();
    // From 13500 to 15600 the ticks at 14000 to 14100 and the boons at 15000 and 15500 remain; the
    // strikes lie before it, and the casts, dodges, removals and downed time after it.
    agent_fight(player)->override_start = 13500;
    agent_fight(player)->override_end = 15600;
    build();
    EXPECT_EQ(row(0, STRIKE), nullptr);
    ASSERT_NE(row(0, TICKS), nullptr);
    EXPECT_FLOAT_EQ(row(0, TICKS)->condition_total, 400.0f);
    EXPECT_FLOAT_EQ(row(0, SKILL_BOON)->total, 8000.0f);
    EXPECT_FLOAT_EQ(d.summary.own.strip_count, 0.0f);
    EXPECT_FLOAT_EQ(d.summary.downed_ms, 0.0f);
    EXPECT_FLOAT_EQ(d.summary.dodges, 0.0f);
    // All three targets keep their rows: the boss through the ticks alone, the player and the ally
    // through the boons.
    EXPECT_EQ(target_rows_in_use(d.targets.order[0], d.targets.rows), 3u);
    EXPECT_FLOAT_EQ(d.targets.order[0][0]->strike_damage, 0.0f);
    EXPECT_FLOAT_EQ(d.targets.order[0][0]->condition_damage, 400.0f);
}

TEST_F(DetailTables, WithoutTheMaskTheGadgetStrikeCounts)
{
    hand_fight();
    build(0);
    EXPECT_FLOAT_EQ(row(0, STRIKE)->total, 1300.0f + 777.0f);
}

// A pass walks only what was pooled since the last; its tables are those of
// a walk of everything.
TEST_F(DetailTables, AWalkGoneOnFromItsKeptPlaceMatchesAFullWalk)
{
    hand_fight(false);
    // This first build leaves d with a kept place in the pool, and the second build below goes on
    // from there, adding the five new events to the existing tables.
    build();
    pool(strike(player, boss, STRIKE, 600, 19500));
    pool(strike(player, boss, BOSS_STRIKE, 50, 19550)); // a new row
    pool(removal(boss, player, SKILL_BOON, 1000, 19600, 1));
    // Downed time that is still open runs to the newest event at 19900 and not to the fight's end
    // at 20000, so it adds 200 ms to the 1000 already closed.
    pool(state(SC_CHANGE_DOWN, 19700)); // still down at the newest event
    pool(strike(boss, player, BOSS_STRIKE, 10, 19900));
    build();
    // A zeroed DetailData has no kept place, so its build walks all events. It needs the same
    // exclusion as d, or the gadget strike would make the two differ.
    DetailData full = {};
    detail_data_bind(&full, player);
    full.exclude_flags[2] = 1;
    full.exclude_mask = 4;
    detail_rebuild(&full);

    EXPECT_EQ(d.skills.rows, full.skills.rows);
    EXPECT_EQ(skill_order(d.skills.by_damage[0], d.skills.rows), skill_order(full.skills.by_damage[0], full.skills.rows));
    ASSERT_NE(row(0, STRIKE), nullptr);
    EXPECT_FLOAT_EQ(row(0, STRIKE)->total, 1300.0f + 600.0f);
    // With 1900 the player's STRIKE leads the damage order, so the first row of the full walk is
    // the one to compare with.
    EXPECT_EQ(row(0, STRIKE)->hits, full.skills.by_damage[0][0]->hits);
    EXPECT_FLOAT_EQ(d.summary.own.strip_count, 2.0f);
    EXPECT_FLOAT_EQ(d.summary.own.strip_count, full.summary.own.strip_count);
    EXPECT_EQ(d.summary.own.strip_value, full.summary.own.strip_value);
    EXPECT_FLOAT_EQ(d.summary.downed_ms, 1000.0f + 200.0f);
    EXPECT_FLOAT_EQ(d.summary.downed_ms, full.summary.downed_ms);
    EXPECT_FLOAT_EQ(d.summary.own.critical_pct, full.summary.own.critical_pct);
    EXPECT_EQ(block_pool_count(d.summary.own.removals), block_pool_count(full.summary.own.removals));
    EXPECT_FLOAT_EQ(d.targets.order[0][0]->strike_damage, full.targets.order[0][0]->strike_damage);
    EXPECT_FLOAT_EQ(d.targets.order[1][0]->strike_damage, 310.0f);
    EXPECT_FLOAT_EQ(d.subgroups.order[0][0]->total, full.subgroups.order[0][0]->total);
    // TearDown frees only d, so the second set of tables is released here.
    detail_data_free(&full);
}

// The pass's step for a window: due, open on one of the pass's members.
TEST_F(DetailTables, ThePassRebuildsADueWindowOfAMember)
{
    // These hooks are global, so they are put back at the end. Between the two only EXPECT is
    // used, which does not leave the test when it fails, so the restore is still reached.
    StatsWindowPoints saved = stats_window_points;
    // The window's runtime block stands for the window here.
    stats_window_points.data = [](PanelRecord* panel, u64) { return (u8*)panel; };
    auto* panel = (PanelRecord*)&d;
    AgentRecord* members[] = { ally, player };
    // The limit is strict: 951 ms since the last rebuild is due, 950 is not. Forcing skips the
    // wait but not the other conditions; an agent outside the first member_count members and the
    // none agent are refused even then.
    const struct {
        const char* what;
        u32 forced;
        u64 last_rebuild, tick;
        u32 member_count;
        AgentRecord* agent;
        u32 rebuilt;
    } cases[] = {
        {"due: 950 ms since the last", 0, 1000, 1951, 2, player, 1},
        {"not yet due", 0, 1000, 1950, 2, player, 0},
        {"forced", 1, 1000, 1001, 2, player, 1},
        {"not among the pass's members", 1, 0, 5000, 1, player, 0},
        {"the none agent", 1, 0, 5000, 2, nullptr, 0},
    };
    pool(strike(player, boss, STRIKE, 100, 11000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        d.agent = c.agent ? c.agent : cs->none_agent;
        d.last_rebuild = c.last_rebuild;
        // Clearing the row count makes it a witness: the pooled strike gives a rebuild at least
        // one row, so a count still at 0 means the tables were not built.
        d.skills.rows = 0;
        EXPECT_EQ(detail_rebuild_panel(panel, c.forced, c.tick, members, c.member_count), c.rebuilt);
        EXPECT_EQ(d.skills.rows != 0, c.rebuilt != 0);
        // A refused window keeps its old time, so the wait goes on from the last real rebuild.
        EXPECT_EQ(d.last_rebuild, c.rebuilt ? c.tick : c.last_rebuild);
    }
    // The last case left d on the none agent.
    d.agent = player;
    stats_window_points = saved;
}

// A stamp per skill that wraps after 256 calls would make a skill last
// counted 256 calls ago look counted; each call keeps its own set.
TEST_F(DetailTables, SkillCountIsTheSameWhateverCameBefore)
{
    pool(strike(player, boss, STRIKE, 10, 11000));
    // The two pools differ only in skill 101, and swapping the player's pool pointer changes what
    // is counted without touching the tables.
    BlockPool* one_skill = player->fight_events;
    BlockPool* two_skills = block_pool_new(64, sizeof(QueuedEvent));
    QueuedEvent e = strike(player, boss, STRIKE, 10, 11000);
    agent_classify_event(player, &e);
    block_pool_push(two_skills, &e);
    e = strike(player, boss, BOSS_STRIKE, 10, 11000);
    agent_classify_event(player, &e);
    block_pool_push(two_skills, &e);
    DetailSkillTables t = {};
    player->fight_events = two_skills;
    detail_count_skills(&t, player, 0);
    EXPECT_EQ(t.capacity, 2u);
    player->fight_events = one_skill;
    // With the first count that makes 256 calls, so the next one is number 257 and would get the
    // stamp of number 1 again if stamps had 8 bits. Skill 101, last seen in call 1, would then
    // look counted and the capacity would stay at 1.
    for (u32 i = 0; i < 255; i++)
        detail_count_skills(&t, player, 0);
    EXPECT_EQ(t.capacity, 1u);
    player->fight_events = two_skills;
    detail_count_skills(&t, player, 0);
    EXPECT_EQ(t.capacity, 2u);
    // The player outlives the test, and TearDown clears its pool, so the pointer has to leave
    // two_skills before that pool is deleted.
    player->fight_events = one_skill;
    block_pool_delete(two_skills);
}

TEST_F(DetailTables, OneEventIntoARow)
{
    // Plain strikes, hits and empty strikes are counted independently. Result 7 lands in
    // results[4] and keeps a strike of 0 from being empty; result 8 is a kill that still hits but
    // is no plain strike.
    struct Case {
        const char* what;
        u8 category;
        i32 value;
        u8 result;
        u32 plain, hits, empty, result_7, kills;
    } cases[] = {
        {"a strike of 0 with result 7: plain, a miss, no hit, not empty", CAT_STRIKEDAMAGE, 0, 7, 1, 0, 0, 1, 0},
        {"a strike of 0 with result 0: plain and empty", CAT_STRIKEDAMAGE, 0, 0, 1, 0, 1, 0, 0},
        {"a killing strike on a player: no plain strike", CAT_STRIKEDAMAGE, 50, 8, 0, 1, 0, 0, 1},
        {"a positive strike", CAT_STRIKEDAMAGE, 50, 0, 1, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SkillEntry r = {};
        QueuedEvent e = strike(boss, player, STRIKE, c.value, 1000, c.result);
        e.category = c.category;
        skill_entry_add_event(&r, &e, 0);
        EXPECT_EQ(r.plain_strikes, c.plain);
        EXPECT_EQ(r.hits, c.hits);
        EXPECT_EQ(r.empty_strikes, c.empty);
        EXPECT_EQ(r.results[4], c.result_7);
        EXPECT_EQ(r.kills, c.kills);
    }
    // Strikes and ticks at t, t + 20 and t + 100 ms: two groups each.
    SkillEntry r = {};
    // Strikes and ticks alternate on one row, and each kind keeps its own group time. A gap of 20
    // ms stays in the group and one of 80 ms opens the next, so both counts reach 2.
    for (u64 t : {5000, 5020, 5100}) {
        QueuedEvent s = strike(player, boss, STRIKE, 10, t);
        QueuedEvent k = event(player, boss, CAT_BUFFDAMAGE, TICKS, t);
        k.ev.buff_dmg = 5;
        skill_entry_add_event(&r, &s, 0);
        skill_entry_add_event(&r, &k, 0);
    }
    EXPECT_EQ(r.groups, 2u);
    EXPECT_EQ(r.condition_groups, 2u);

    TargetEntry target = {};
    QueuedEvent long_buff = apply(player, ally, SKILL_BOON, 130000, 1000);
    target_entry_add_event(&target, &long_buff);
    EXPECT_EQ(target.friendly_applications + target.foe_applications, 0u) << "130 s is no application here";
}

TEST_F(DetailTables, TargetRowsGrowOnlyWhenAnEventWasDropped)
{
    // 32 different species fill the table exactly and leave the capacity alone. The 33rd finds no
    // free row in this build, which still shows 32, but doubles the capacity to 64 for the next
    // one.
    for (u32 targets : {32u, 33u}) {
        SCOPED_TRACE(targets);
        block_pool_clear(player->fight_events);
        DetailTargetTables t = {};
        t.capacity = DETAIL_TARGET_CAPACITY;
        for (u32 i = 0; i < targets; i++) {
            QueuedEvent e = strike(player, boss, STRIKE, 10, 11000 + i);
            e.dst_species = (u16)(1000 + i);
            e.dst_kind = AGENT_KIND_PLAYER; // no name record needed
            pool(e);
        }
        detail_build_target_tables(&t, player, 0, 0);
        EXPECT_EQ(t.rows, 32u);
        EXPECT_EQ(target_rows_in_use(t.order[0], t.rows), 32u);
        EXPECT_EQ(t.capacity, targets == 32 ? 32u : 64u);
        // This table is not part of d, so TearDown does not reach it and its rows are released
        // here.
        heap_free(t.entries[0]);
    }
}

TEST_F(DetailTables, AnAgentWithoutHitsShowsZeroPercents)
{
    // No events are pooled, so the percentages would divide by zero hits and have to come out as
    // 0. The length does not depend on events and stays at 10 s.
    build();
    EXPECT_FLOAT_EQ(d.summary.own.critical_pct, 0.0f);
    EXPECT_FLOAT_EQ(d.summary.own.downed_pct, 0.0f);
    EXPECT_FLOAT_EQ(d.summary.seconds, 10.0f);
    EXPECT_EQ(skill_rows_count(SKILL_KIND_DAMAGE, d.skills.rows, d.skills.by_damage[0], 0), 0u);
}

TEST_F(DetailTables, RowOperationsOfTheLists)
{
    hand_fight();
    build();
    // For skill rows the index is the direction plus 2 when the third argument is set, so (1, 0,
    // 1) gives 1 + 2 = 3; the second argument picks the total order. The subgroup picker differs:
    // with a first argument of 1 it returns orders 0 and 2.
    EXPECT_EQ(detail_pick_skill_rows(0, 0, 0, &d.skills), d.skills.by_damage[0]);
    EXPECT_EQ(detail_pick_skill_rows(1, 1, 0, &d.skills), d.skills.by_total[1]);
    EXPECT_EQ(detail_pick_skill_rows(1, 0, 1, &d.skills), d.skills.by_damage[3]);
    EXPECT_EQ(detail_pick_target_rows(0, 1, &d.targets), d.targets.order[2]);
    EXPECT_EQ(detail_pick_subgroup_rows(1, 0, &d.subgroups), d.subgroups.order[0]);
    EXPECT_EQ(detail_pick_subgroup_rows(1, 1, &d.subgroups), d.subgroups.order[2]);

    SkillEntry** rows = d.skills.by_damage[0];
    // Buff rows 300, 740, 736; plain rows 100, 100 (minion), 102.
    EXPECT_EQ(skill_rows_count(SKILL_KIND_BUFFS, d.skills.rows, rows, 0), 3u);
    EXPECT_EQ(skill_rows_count(SKILL_KIND_DAMAGE, d.skills.rows, rows, 0), 4u) << "buff rows with a condition total";
    // The last argument drops the filter on buff rows: the three plain rows are joined by 736 and
    // 740, which have no condition total, besides 300.
    EXPECT_EQ(skill_rows_count(SKILL_KIND_DAMAGE, d.skills.rows, rows, 1), 6u);
    f32 sum = 0, max = 0, vs_sum = 0, vs_max = 0;
    EXPECT_EQ(skill_rows_totals(rows, d.skills.rows, SKILL_KIND_DAMAGE, &sum, &max, &vs_sum, &vs_max, 0), 4u);
    // 1300 and 400 are the totals of the two rows of skill 100, and the other 400 is the condition
    // total of 300. Skill 102 is counted as the fourth row and adds 0.
    EXPECT_FLOAT_EQ(sum, 1300.0f + 400.0f + 400.0f);
    EXPECT_FLOAT_EQ(max, 1300.0f);
    // Cleared so that the 0 expected below cannot be mistaken for, or hidden by, the 2100 of the
    // first call.
    sum = max = vs_sum = vs_max = 0;
    // The sorted lists point at the rows themselves, so a change made through row() is seen by the
    // totals without another build.
    row(0, SKILL_BOON)->total = 2e9f;
    EXPECT_EQ(skill_rows_totals(rows, d.skills.rows, SKILL_KIND_BUFFS, &sum, &max, &vs_sum, &vs_max, 0), 3u);
    EXPECT_FLOAT_EQ(sum, 0.0f) << "a total of 2e9 is counted but not added";
}

} // namespace
