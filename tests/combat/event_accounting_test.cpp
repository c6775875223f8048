/*
 * Feeds single hand-built events to agent_account_event and checks which counters of one agent, A,
 * they change. A Row describes an event and the counters it should move; the fixture's account
 * turns it into a QueuedEvent, clears A's three stat sets and passes it on. The later tests build
 * their events by hand to follow the marks left on the fight and the copy placed in the agent's
 * event pool. The combat and fight state are shared, so tests set the fields they depend on before
 * the call.
 */
#include <gtest/gtest.h>
#include <vector>
#include "combat/event_accounting.h"
#include "tests/combat/fight_fixture.h"

namespace {

using namespace fightfx;

enum : u64 { ID_A = 5001, ID_NPC = 5002, ID_PLAYER = 5003 };
// Flags for kind_bits: the kind of the destination sits in the low three bits and that of the
// source above them, so one of each can be combined.
enum : u8 { DST_PLAYER = 1, DST_NPC = 2, DST_GADGET = 4, SRC_PLAYER = 8, SRC_NPC = 16 };

// The rows are filled by position, so the order of these members must not change without the
// tables below.
struct Row {
    const char* what;
    u8 category;
    u64 src, dst;
    i32 value;
    u32 overstack;
    i32 buff_dmg;
    u32 skill;
    u8 kind_bits, iff, result, extra, buff_remove, activation, shield, in_range, not_counted;
    int a_in_combat;
    // A counter that is not listed must stay 0, so an empty list means that the event counts
    // nowhere.
    std::vector<std::pair<u32, f32>> expected; // counters of A other than 0
};

class Accounting : public testing::Test {
protected:
    // Set while the fixture is being constructed, so the world is there before SetUp makes its
    // first agent.
    CombatState* cs = world();
    AgentRecord* a = nullptr;
    AgentRecord* npc = nullptr;
    AgentRecord* player = nullptr;
    void SetUp() override
    {
        a = agent_new();
        npc = agent_new();
        player = agent_new();
        // A belongs to the squad, which lets the squad counters and resurrects be expected in the
        // table. The test for agents outside the squad takes this back.
        a->id = ID_A, a->kind = AGENT_KIND_PLAYER, a->squad_member = 1;
        npc->id = ID_NPC, npc->kind = AGENT_KIND_CHARACTER;
        player->id = ID_PLAYER, player->kind = AGENT_KIND_PLAYER;
    }
    AgentRecord* by_id(u64 id)
    {
        // An id that is neither A's nor the npc's gives the player, and so does the 0 used as
        // destination in the resurrect rows.
        return id == ID_A ? a : id == ID_NPC ? npc : player;
    }
    void account(const Row& r)
    {
        // Cleared for every row, so the expected numbers are those of one event and not a running
        // total.
        for (StatSet* s : { &agent_fight(a)->stats.own_fight, &agent_fight(a)->stats.squad_fight,
                            &agent_fight(a)->stats.normalized })
            statset_clear(s);
        a->in_combat = (u8)r.a_in_combat;
        QueuedEvent e = {};
        e.category = r.category;
        e.ev.src_agent = r.src, e.ev.dst_agent = r.dst;
        e.ev.value = r.value, e.ev.overstack = r.overstack, e.ev.buff_dmg = r.buff_dmg;
        e.ev.skill_id = r.skill, e.kind_bits = r.kind_bits, e.ev.iff = r.iff;
        e.ev.result = r.result, e.ev.extra = r.extra, e.ev.buff_remove = r.buff_remove;
        e.ev.activation = r.activation, e.ev.shield_active = r.shield;
        e.both_in_range = r.in_range, e.not_counted = r.not_counted;
        // Derived from the category, so a row cannot contradict itself.
        e.ev.buff = r.category == CAT_BUFFREMOVE || r.category == CAT_BUFFAPPLY || r.category == CAT_BUFFDAMAGE;
        // In a removal the event's source is the agent that had the buff and its destination the
        // one who removed it. The acting side is therefore swapped: in the friendly cleanse the
        // source is the player and A, the destination, is the one who gets the credit.
        u64 acting = r.category == CAT_BUFFREMOVE ? r.dst : r.src;
        u64 other = r.category == CAT_BUFFREMOVE ? r.src : r.dst;
        agent_account_event(a, &e, by_id(acting), by_id(other));
    }
};

// Amounts are value less overstack: 1000 - 200 = 800 dealt, 100 - 300 = -200 without a stop at 0,
// and 3000 - 500 = 2500 ms disabled. Results 8 and 9 count as a kill or a down when the blow has
// no damage. For removals the result is the number of stacks, and 1122 needs two of them.
// Activation 1 counts a resurrect and 3 adds its time.
TEST_F(Accounting, StrikesBuffsAndRemovalsAddToTheExpectedCounters)
{
    // After the skill and the kind bits come iff, result, extra, buff_remove, activation, shield,
    // in_range, not_counted and a_in_combat. The first row's 1, 0, 0, 0, 0, 0, 1, 0, 1 thus means
    // a hostile side, both agents in range and A in combat.
    const Row rows[] = {
        { "strike dealt to an npc, barrier part taken off", CAT_STRIKEDAMAGE, ID_A, ID_NPC, 1000, 200, 0, SKILL_STRIKE,
          DST_NPC | SRC_PLAYER, 1, 0, 0, 0, 0, 0, 1, 0, 1, { { STAT_DAMAGE_NPCS, 800 } } },
        { "strike taken from an npc", CAT_STRIKEDAMAGE, ID_NPC, ID_A, 500, 0, 0, SKILL_STRIKE, DST_PLAYER | SRC_NPC, 1, 0,
          0, 0, 0, 0, 1, 0, 1, { { STAT_DAMAGE_TAKEN_NPCS, 500 } } },
        { "barrier part above the hit stays a small negative amount", CAT_STRIKEDAMAGE, ID_A, ID_NPC, 100, 300, 0,
          SKILL_STRIKE, DST_NPC, 1, 0, 0, 0, 0, 0, 1, 0, 1, { { STAT_DAMAGE_NPCS, -200 } } },
        { "buff damage", CAT_BUFFDAMAGE, ID_A, ID_NPC, 0, 0, 300, SKILL_BUFF, DST_NPC, 1, 0, 0, 0, 0, 0, 1, 0, 1,
          { { STAT_DAMAGE_NPCS, 300 } } },
        { "buff damage into a barrier counts nowhere", CAT_BUFFDAMAGE, ID_A, ID_NPC, 0, 0, 300, SKILL_BUFF, DST_NPC, 1, 0,
          0, 0, 0, 1, 1, 0, 1, {} },
        { "out of range counts nowhere", CAT_STRIKEDAMAGE, ID_A, ID_NPC, 1000, 0, 0, SKILL_STRIKE, DST_NPC, 1, 0, 0, 0, 0,
          0, 0, 0, 1, {} },
        { "not counted", CAT_STRIKEDAMAGE, ID_A, ID_NPC, 1000, 0, 0, SKILL_STRIKE, DST_NPC, 1, 0, 0, 0, 0, 0, 1, 1, 1, {} },
        { "strike out of combat still counts", CAT_STRIKEDAMAGE, ID_A, ID_NPC, 40, 0, 0, SKILL_STRIKE, DST_NPC, 1, 0, 0, 0,
          0, 0, 1, 0, 0, { { STAT_DAMAGE_NPCS, 40 } } },
        { "friendly cleanse of a condition", CAT_BUFFREMOVE, ID_PLAYER, ID_A, 0, 0, 0, SKILL_CONDITION, DST_PLAYER, 0, 0,
          0, 1, 0, 0, 1, 0, 1, { { STAT_CLEANSES_PLAYERS, 1 } } },
        { "the owner's own cleanse counts as players whatever the kind", CAT_BUFFREMOVE, ID_A, ID_A, 0, 0, 0,
          SKILL_CONDITION, DST_GADGET, 0, 0, 0, 1, 0, 0, 1, 0, 1, { { STAT_CLEANSES_PLAYERS, 1 } } },
        { "strip of a boon from a hostile npc", CAT_BUFFREMOVE, ID_NPC, ID_A, 0, 0, 0, SKILL_BOON, DST_PLAYER, 1, 0, 0,
          1, 0, 0, 1, 0, 1, { { STAT_STRIPS_PLAYERS, 1 } } },
        { "single stack of 1122 counts nowhere", CAT_BUFFREMOVE, ID_NPC, ID_A, 0, 0, 0, 1122, DST_PLAYER, 1, 1, 0, 1, 0,
          0, 1, 0, 1, {} },
        { "two stacks of 1122 count once", CAT_BUFFREMOVE, ID_NPC, ID_A, 0, 0, 0, 1122, DST_PLAYER, 1, 2, 0, 1, 0, 0, 1,
          0, 1, { { STAT_STRIPS_PLAYERS, 1 } } },
        { "removal of which A is the owner, not the remover", CAT_BUFFREMOVE, ID_A, ID_NPC, 0, 0, 0, SKILL_BOON, DST_NPC,
          1, 0, 0, 1, 0, 0, 1, 0, 1, {} },
        { "crowd control dealt", CAT_CROWD_CONTROL, ID_A, ID_NPC, 2000, 0, 0, 23299, DST_NPC, 1, 12, 0, 0, 0, 0, 1, 0, 1,
          { { STAT_CC_COUNT_NPCS, 1 } } },
        { "crowd control on a downed destination", CAT_CROWD_CONTROL, ID_A, ID_NPC, 2000, 0, 0, 23299, DST_NPC, 1, 12, 1,
          0, 0, 0, 1, 0, 1, {} },
        { "crowd control taken", CAT_CROWD_CONTROL, ID_NPC, ID_A, 3000, 500, 0, 23299, SRC_NPC | DST_PLAYER, 1, 12, 0, 0,
          0, 0, 1, 0, 1, { { STAT_DISABLED_MS_NPCS, 2500 } } },
        { "defiance damage", CAT_DEFIANCE, ID_A, ID_NPC, 700, 0, 0, SKILL_STRIKE, DST_NPC, 1, 10, 0, 0, 0, 0, 1, 0, 1,
          { { STAT_DEFIANCE_DAMAGE_NPCS, 700 } } },
        { "killing blow of no damage", CAT_STRIKEDAMAGE, ID_A, ID_PLAYER, 0, 0, 0, SKILL_STRIKE, DST_PLAYER, 1, 8, 0, 0, 0,
          0, 1, 0, 1, { { STAT_KILLS, 1 } } },
        { "killing blow with damage counts as damage only", CAT_STRIKEDAMAGE, ID_A, ID_PLAYER, 500, 0, 0, SKILL_STRIKE,
          DST_PLAYER, 1, 8, 0, 0, 0, 0, 1, 0, 1, { { STAT_DAMAGE_PLAYERS, 500 } } },
        { "downing blow", CAT_STRIKEDAMAGE, ID_A, ID_PLAYER, 0, 0, 0, SKILL_STRIKE, DST_PLAYER, 1, 9, 0, 0, 0, 0, 1, 0, 1,
          { { STAT_DOWNS, 1 } } },
        { "resurrect started", CAT_ACTIVATION, ID_A, 0, 0, 0, 0, SKILL_RESURRECT, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1,
          { { STAT_RESURRECTS, 1 } } },
        { "resurrect finished", CAT_ACTIVATION, ID_A, 0, 2500, 0, 0, SKILL_RESURRECT, 0, 0, 0, 0, 0, 3, 0, 1, 0, 1,
          { { STAT_RESURRECT_MS, 2500 } } },
        { "buff application out of combat counts nowhere", CAT_BUFFAPPLY, ID_A, ID_NPC, 5000, 0, 0, SKILL_BUFF, DST_NPC,
          0, 0, 0, 0, 0, 0, 1, 0, 0, {} },
    };
    for (const Row& r : rows) {
        account(r);
        const AgentFightData* d = agent_fight(a);
        // Goes through every counter and not just the listed ones, so an event that also adds to a
        // wrong counter fails.
        for (u32 i = 0; i < STAT_COUNT; i++) {
            f32 want = 0;
            for (auto& [index, value] : r.expected)
                if (index == i)
                    want = value;
            // A is in the squad and each set starts empty, so one event must leave the same number
            // in all three.
            EXPECT_EQ(d->stats.own_fight.v[i], want) << r.what << ", counter " << i;
            EXPECT_EQ(d->stats.squad_fight.v[i], want) << r.what << ", counter " << i;
            EXPECT_EQ(d->stats.normalized.v[i], want) << r.what << ", counter " << i;
        }
    }
}

TEST_F(Accounting, AResurrectOfAnAgentOutsideTheSquadIsNotAccountedOffMapLogMaps)
{
    a->squad_member = 0;
    cs->map_log_map = 0;
    account({ "resurrect", CAT_ACTIVATION, ID_A, 0, 0, 0, 0, SKILL_RESURRECT, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1, {} });
    EXPECT_EQ(own(a).v[STAT_RESURRECTS], 0);
    // The same event as before: outside the squad, only this setting decides whether the resurrect
    // counts.
    cs->map_log_map = 1;
    account({ "resurrect", CAT_ACTIVATION, ID_A, 0, 0, 0, 0, SKILL_RESURRECT, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1, {} });
    EXPECT_EQ(own(a).v[STAT_RESURRECTS], 1);
    cs->map_log_map = 0;
}

TEST_F(Accounting, DamageFromAPlayerMarksTheFightAndEventsArePooledWhileAFightRuns)
{
    FightState* fs = fight_state_get();
    fs->enemy_players_engaged = 0;
    // A fight start other than 0 means that a squad fight is running, which is what allows an id
    // to be replaced by the target's.
    cs->fight_start = 1;
    fs->target_agent_id = 777;
    a->in_combat = 1;
    QueuedEvent e = {};
    // Built by hand, as a Row has no place for the time or for src_logged.
    e.category = CAT_STRIKEDAMAGE;
    e.ev.time = 1234;
    e.ev.src_agent = ID_PLAYER, e.ev.dst_agent = ID_A, e.ev.value = 10, e.kind_bits = DST_PLAYER | SRC_PLAYER;
    e.both_in_range = 1, e.src_logged = 1, e.ev.iff = 1;
    agent_account_event(a, &e, player, a);
    EXPECT_EQ(agent_fight(a)->player_engaged, 1);
    EXPECT_EQ(fs->enemy_players_engaged, 1);
    EXPECT_EQ(agent_fight(a)->contact_player, 1234u);
    ASSERT_EQ(block_pool_count(a->fight_events), 1u);
    BlockPoolWalk walk;
    auto* pooled = (QueuedEvent*)block_pool_first(a->fight_events, &walk);
    EXPECT_EQ(pooled->ev.src_agent, 777u); // a logged side counts as the target
    EXPECT_EQ(pooled->selector, 1);        // incoming for A
    // The id was replaced in the pooled copy only. The caller's event must keep the real one for
    // whoever uses it next.
    EXPECT_EQ(e.ev.src_agent, (u64)ID_PLAYER);
    cs->fight_start = 0;
    fs->enemy_players_engaged = 0;
}


// The agent's own fight goes on without a squad fight: its events are pooled
// then too, only with their own ids.
TEST_F(Accounting, EventsArePooledWithoutAFightUnderTheirOwnIds)
{
    FightState* fs = fight_state_get();
    cs->fight_start = 0;
    // A target is set although no fight runs, so its id would show in the pooled event if it were
    // used without checking the fight.
    fs->target_agent_id = 777;
    a->in_combat = 1;
    QueuedEvent e = {};
    e.category = CAT_STRIKEDAMAGE;
    e.ev.time = 4321;
    e.ev.src_agent = ID_NPC, e.ev.dst_agent = ID_A, e.ev.value = 10, e.kind_bits = DST_PLAYER | SRC_NPC;
    // src_logged is set as in the test before, which leaves the missing fight as the reason why
    // the id stays.
    e.both_in_range = 1, e.src_logged = 1, e.ev.iff = 1;
    agent_account_event(a, &e, npc, a);
    EXPECT_EQ(own(a).v[STAT_DAMAGE_TAKEN_NPCS], 10);
    ASSERT_EQ(block_pool_count(a->fight_events), 1u);
    BlockPoolWalk walk;
    auto* pooled = (QueuedEvent*)block_pool_first(a->fight_events, &walk);
    EXPECT_EQ(pooled->ev.src_agent, (u64)ID_NPC) << "no fight, so no target to count it as";
    EXPECT_EQ(pooled->ev.dst_agent, (u64)ID_A);
    // The tick is the time of the event itself and not that of the clock.
    EXPECT_EQ(agent_fight(a)->last_pooled_tick, 4321u);
    fs->target_agent_id = 0;
}

} // namespace
