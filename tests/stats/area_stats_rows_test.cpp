// What the pass computes per player: the damage tallies against a fight
// worked out by hand, the statistics folded under the exclude flags, and the
// Area Buffs row of stack sums and durations.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "foundation/clock.h"
#include "stats/area_stats.h"
#include "tests/combat/fight_fixture.h"

namespace {

using namespace fightfx;

enum { PLAYER = 500, BOSS = 501, ADD = 502, ALLY = 503, OUTSIDER = 504 };

// Fixture whose tests build events by hand, pool them and compare what the stats code makes of
// them with sums worked out on paper. The combat state, the fight state and the five agents
// outlive each test, so whatever a test changes beyond what SetUp and TearDown reset it has to put
// back itself.
class AreaRows : public testing::Test {
protected:
    CombatState* cs = world();
    FightState* fs = fight_state_get();
    // Static, so the records are created by the first test that runs and reused by the later ones;
    // their pools and fight ranges carry over as well.
    static inline AgentRecord *player, *boss, *add, *ally, *outsider;
    void SetUp() override
    {
        // The five records are created together, so testing one pointer covers them all.
        if (!player) {
            player = live_agent(PLAYER, AGENT_KIND_PLAYER, 1);
            boss = live_agent(BOSS, AGENT_KIND_CHARACTER, 0);
            add = live_agent(ADD, AGENT_KIND_CHARACTER, 0);
            ally = live_agent(ALLY, AGENT_KIND_PLAYER, 1);
            outsider = live_agent(OUTSIDER, AGENT_KIND_PLAYER, 0);
        }
        // An earlier test may have left the reused record changed. The range set here, 10000 to
        // 20000, is the view most tests rely on: 10 s for the tallies, 10000 ms for the buff rows.
        block_pool_clear(player->fight_events);
        player->fight_start = 10000;
        player->last_activity = 20000;
        player->in_combat = 1;
        cs->selected_target_id = 0;
        cs->selected_hostile = nullptr; // no hostile selected: the target id alone
    }
    void TearDown() override
    {
        block_pool_clear(player->fight_events);
        block_pool_clear(fs->squad_events);
        cs->selected_target_id = 0;
        // Outside a test the selection is the none agent rather than null; null is only the state
        // these tests run in.
        cs->selected_hostile = cs->none_agent;
    }
    // A strike or buff damage into the player's pool, classified as pooling
    // classifies it.
    QueuedEvent damage(AgentRecord* src, AgentRecord* dst, u8 category, i32 amount, u8 iff, u64 time)
    {
        // A strike carries its amount in value; the other categories carry it in buff_dmg,
        // including the heals and applications some tests build through here. Only the boss counts
        // as logged, which makes it the target while no target id is selected.
        QueuedEvent e = {};
        e.category = category;
        e.ev.src_agent = src->id, e.ev.dst_agent = dst->id, e.ev.iff = iff, e.ev.time = time;
        if (category == CAT_STRIKEDAMAGE)
            e.ev.value = amount;
        else
            e.ev.buff_dmg = amount;
        e.both_in_range = 1;
        e.src_logged = src == boss, e.dst_logged = dst == boss;
        return e;
    }
    // Takes the event by value, so classification changes the copy that is stored and not the
    // caller's. With a pool given, the event goes in unclassified: the squad's list serves several
    // players, and the walk has to work out the direction for each of them.
    void pool(QueuedEvent e, BlockPool* into = nullptr)
    {
        if (!into) {
            agent_classify_event(player, &e);
            into = player->fight_events;
        }
        block_pool_push(into, &e);
    }
    DamageBlock tallies(u8 mask = 0, u32 last_ms = 0, u32 squad = 0)
    {
        // The block starts as garbage, so a field the tally fails to write shows up as a wrong
        // number instead of passing as 0.
        DamageBlock b;
        memset(&b, 0xCC, sizeof b);
        areastats_player_tallies(player, mask, last_ms, squad, &b);
        return b;
    }
    // The fight of the tallies test, as the notes beside each line add up.
    void hand_fight()
    {
        // Each line adds to a known tally or must add nothing. The ones that must not count carry
        // large amounts, 999 or 4000, so a single leak is plain in the sum.
        QueuedEvent strike = damage(player, boss, CAT_STRIKEDAMAGE, 1000, 1, 11000);
        strike.ev.overstack = 200; // 800 into health: dealt, vs target
        pool(strike);
        pool(damage(boss, player, CAT_STRIKEDAMAGE, 500, 1, 12000));  // taken 500, vs target
        pool(damage(player, add, CAT_BUFFDAMAGE, 300, 1, 13000));    // dealt 300, not the boss
        QueuedEvent shielded = damage(player, add, CAT_BUFFDAMAGE, 999, 1, 13100);
        shielded.ev.shield_active = 1; // went into a barrier: nothing
        pool(shielded);
        pool(damage(player, ally, CAT_STRIKEDAMAGE, 50, 0, 14000));   // friendly dealt 50
        pool(damage(player, player, CAT_STRIKEDAMAGE, 70, 0, 15000)); // friendly dealt and taken 70
        QueuedEvent minion = damage(add, boss, CAT_STRIKEDAMAGE, 100, 1, 16000);
        // The source stays the add and only the master id names the player. The strike therefore
        // counts as dealt by the player, and still has the add as one of its ends when the add is
        // the selected target.
        minion.src_has_master = 1, minion.src_master_id = player->id; // its minion: dealt 100, vs target
        pool(minion);
        // Pooled between events of 16000 and 17000, so this pool is not in time order: an event
        // past the end has to be skipped without ending the walk.
        pool(damage(player, add, CAT_STRIKEDAMAGE, 4000, 1, 25000)); // after the view's end
        QueuedEvent distant = damage(player, add, CAT_STRIKEDAMAGE, 4000, 1, 17000);
        distant.both_in_range = 0;
        pool(distant);
        QueuedEvent gadget = damage(player, add, CAT_STRIKEDAMAGE, 60, 1, 17500);
        // Bit 2, which is what the third exclude flag turns into in the mask; a mask of 4
        // therefore drops this 60 and nothing else in the fight.
        gadget.kind_bits = 4; // destination a gadget
        pool(gadget);
        QueuedEvent others = damage(outsider, add, CAT_STRIKEDAMAGE, 4000, 1, 18000);
        // Pushed directly, so its direction bytes stay zero. The player is neither source,
        // destination nor master here.
        block_pool_push(player->fight_events, &others); // not the player's
    }
};

TEST_F(AreaRows, TalliesAddUpTheHandComputedFight)
{
    // Dealt is 1260 and taken 500. Against the target only what touches the boss counts, 800 + 100
    // = 900. The strike on oneself lands on both friendly sides: 70 taken, and 50 + 70 = 120
    // dealt.
    hand_fight();
    DamageBlock b = tallies();
    EXPECT_EQ(b.taken, 500);
    EXPECT_EQ(b.taken_vs_target, 500);
    EXPECT_EQ(b.dealt, 800 + 300 + 100 + 60);
    EXPECT_EQ(b.dealt_vs_target, 900);
    EXPECT_EQ(b.friendly_taken, 70);
    EXPECT_EQ(b.friendly_taken_vs_target, 0);
    EXPECT_EQ(b.friendly_dealt, 120);
    EXPECT_EQ(b.friendly_dealt_vs_target, 0);
    EXPECT_FLOAT_EQ(b.seconds, 10.0f);

    EXPECT_EQ(tallies(4).dealt, 800 + 300 + 100) << "gadgets excluded";
}

TEST_F(AreaRows, TalliesAgainstASelectedTargetAndAsThatTarget)
{
    hand_fight();
    // A selected id replaces the boss as target: the 800 into the boss drops out, and the 500 the
    // boss dealt is no longer taken from the target.
    cs->selected_target_id = add->id;
    DamageBlock b = tallies();
    EXPECT_EQ(b.dealt, 1260);
    EXPECT_EQ(b.dealt_vs_target, 300 + 100 + 60) << "the add is the source of its minion strike too";
    EXPECT_EQ(b.taken_vs_target, 0);

    // With the player as the target, every tally against the target is 0, even for the strike on
    // oneself, while the totals stay as they were.
    cs->selected_target_id = player->id;
    b = tallies();
    EXPECT_EQ(b.dealt, 1260);
    EXPECT_EQ(b.taken, 500);
    EXPECT_EQ(b.taken_vs_target, 0);
    EXPECT_EQ(b.dealt_vs_target, 0);
    EXPECT_EQ(b.friendly_taken_vs_target, 0);
    EXPECT_EQ(b.friendly_dealt_vs_target, 0);
}

TEST_F(AreaRows, TalliesOverTheLastMillisecondsFollowTheClockNotTheFight)
{
    // The tally reads the clock again later, so the events sit seconds away from the edge of the
    // 10000 ms window: one 5 s inside it, the other 10 s outside. A slow run does not move either
    // across.
    u64 now = tick_now();
    // Pooled in time order, as events are: the newest-first walk stops at
    // the first one before the window.
    pool(damage(player, boss, CAT_STRIKEDAMAGE, 222, 1, now - 20000));
    pool(damage(player, boss, CAT_STRIKEDAMAGE, 111, 1, now - 5000));
    // The fight's range, from 60 s to 30 s ago, holds neither event, so the 111 can only come from
    // the window on the clock.
    player->fight_start = now - 60000;
    player->last_activity = now - 30000; // the window is not the fight's range
    DamageBlock b = tallies(0, 10000);
    EXPECT_EQ(b.dealt, 111);
    EXPECT_FLOAT_EQ(b.seconds, 10.0f);
}

TEST_F(AreaRows, SquadFightTalliesClassifyTheSquadsEventsForThePlayer)
{
    // TearDown does not restore the squad's range or history selection, so they are saved here and
    // put back at the end.
    u64 kept_start = cs->fight_start, kept_activity = fs->last_activity;
    SquadHistoryEntry* kept_selected = fs->history_selected;
    SquadHistoryEntry* kept_history = fs->history;
    // With no history entry selected the range is that of the running squad fight, 30000 to 34000,
    // hence 4.0 seconds. The player's own range of 10000 to 20000 must not be used: it would let
    // in the strike at 12000.
    fs->history_selected = nullptr;
    cs->fight_start = 30000;
    fs->last_activity = 34000;
    pool(damage(player, boss, CAT_STRIKEDAMAGE, 400, 1, 31000), fs->squad_events);
    pool(damage(boss, player, CAT_STRIKEDAMAGE, 90, 1, 32000), fs->squad_events);
    pool(damage(player, boss, CAT_STRIKEDAMAGE, 5, 1, 12000), fs->squad_events); // before the squad's fight
    DamageBlock b = tallies(0, 0, 1);
    EXPECT_EQ(b.dealt, 400);
    EXPECT_EQ(b.dealt_vs_target, 400);
    EXPECT_EQ(b.taken, 90);
    EXPECT_FLOAT_EQ(b.seconds, 4.0f);

    // The override narrows the view to 31500-33000: the strike at 31000 falls out and the hit at
    // 32000 stays.
    cs->range_override_start = 31500, cs->range_override_end = 33000;
    b = tallies(0, 0, 1);
    EXPECT_EQ(b.dealt, 0);
    EXPECT_EQ(b.taken, 90);
    // Both ends go back to 0, as the override is shared state that would otherwise narrow the
    // ranges of later tests.
    cs->range_override_start = cs->range_override_end = 0;
    cs->fight_start = kept_start;
    fs->last_activity = kept_activity;
    fs->history_selected = kept_selected;
    fs->history = kept_history;
}

// The squad's fight walked once for every member gives each member what its
// own walk of the squad's fight gives.
TEST_F(AreaRows, OneWalkOfTheSquadsFightEqualsEachMembersOwnWalk)
{
    u64 kept_start = cs->fight_start, kept_activity = fs->last_activity;
    SquadHistoryEntry* kept_selected = fs->history_selected;
    fs->history_selected = nullptr;
    cs->fight_start = 30000;
    fs->last_activity = 60000;
    // The three members come first, so an index below 3 picks a member; the master ids further
    // down depend on that order.
    AgentRecord* sides[] = { player, ally, outsider, boss, add };
    // A fixed seed instead of a random one, so a failure can be repeated. The shift drops the low
    // bits, which repeat after a few steps in a generator of this kind.
    u32 seed = 7;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    const u8 categories[] = { CAT_STRIKEDAMAGE, CAT_BUFFDAMAGE, CAT_BUFFAPPLY, CAT_STRIKEHEAL };
    for (u32 i = 0; i < 3000; i++) {
        AgentRecord* src = sides[next() % 5];
        // One event in four is aimed at its own source, so strikes on oneself come up often enough
        // to matter.
        AgentRecord* dst = next() % 4 ? sides[next() % 5] : src;
        // Times run from 25000 to 64999 around a fight of 30000 to 60000, so events fall before,
        // inside and after it. Two of the four categories are no damage and must be ignored by
        // both ways of walking.
        QueuedEvent e = damage(src, dst, categories[next() % 4], (i32)(next() % 900), (u8)(next() % 3),
                               25000 + next() % 40000);
        e.ev.overstack = next() % 4 ? 0 : next() % 300;
        e.ev.shield_active = next() % 5 == 0;
        e.both_in_range = next() % 8 != 0;
        e.kind_bits = (u8)(1u << (next() % 6));
        if (next() % 6 == 0) {
            e.src_has_master = 1;
            e.src_master_id = sides[next() % 3]->id;
        }
        block_pool_push(fs->squad_events, &e);
    }
    AgentRecord* members[] = { player, ally, outsider };
    // No target, a hostile, and one of the members: the last is the case where a player is
    // compared with itself as the target.
    const u64 targets[] = { 0, add->id, player->id };
    for (u64 target : targets) {
        cs->selected_target_id = target;
        // 0x12 sets bits 1 and 4, the NPC flags of both directions.
        for (u8 mask : { (u8)0, (u8)0x12 }) {
            DamageBlock together[3];
            areastats_squad_tallies(members, 3, mask, 0, together);
            for (u32 i = 0; i < 3; i++) {
                DamageBlock alone;
                areastats_player_tallies(members[i], mask, 0, 1, &alone);
                // Compared byte for byte, so the seconds have to match exactly too, not just
                // nearly.
                EXPECT_EQ(memcmp(&alone, &together[i], sizeof alone), 0)
                    << "member " << i << ", target " << target << ", mask " << (u32)mask;
            }
            // Two empty results would be equal as well; this makes sure there was something to
            // compare.
            EXPECT_NE(together[0].dealt, 0);
        }
    }
    cs->fight_start = kept_start;
    fs->last_activity = kept_activity;
    fs->history_selected = kept_selected;
}

// --- fold ---------------------------------------------------------------------------

TEST_F(AreaRows, FoldRecomputesTotalsAndDurationUnderTheExcludeFlags)
{
    // A reference into the player's live record, which later tests share; the copy is written back
    // at the end.
    StatBlock& s = agent_fight(player)->stats;
    StatBlock kept = s;
    for (StatSet* set : { &s.own_fight, &s.squad_fight, &s.normalized }) {
        statset_clear(set);
        for (u32 part = 0; part < 3; part++) {
            // The three parts are players, NPCs and gadgets, in the slots after the total.
            // Doubling values give each combination its own sum, so a wrong total tells which part
            // was left in or out.
            set->v[STAT_DAMAGE + 1 + part] = (f32)(100 << part);       // 100, 200, 400
            set->v[STAT_CLEANSES + 1 + part] = (f32)(1 + part);        // 1, 2, 3
            set->v[STAT_DAMAGE_TAKEN + 1 + part] = (f32)(10 << part);  // 10, 20, 40
            set->v[STAT_DISABLED_MS + 1 + part] = (f32)(1000 * (part + 1));
            set->v[STAT_DURATION + 1 + part] = (f32)(30 - 10 * part); // 30, 20, 10
        }
        set->v[STAT_DOWNS] = 7;
    }
    struct Case {
        const char* what;
        u8 exclude[6];
        f32 damage, cleanses, taken, disabled, duration;
    };
    // The first three flags drop parts of what the player did, the last three parts of what was
    // done to it, disabled time included. Duration is the largest part, not the sum, and a part
    // leaves it only when both its flags are set: excluding players both ways turns 30 into 20.
    const Case cases[] = {
        { "nothing excluded", { 0, 0, 0, 0, 0, 0 }, 700, 6, 70, 6000, 30 },
        { "vs players", { 1, 0, 0, 0, 0, 0 }, 600, 5, 70, 6000, 30 },
        { "players both ways", { 1, 0, 0, 1, 0, 0 }, 600, 5, 60, 5000, 20 },
        { "npcs one way keeps their duration", { 1, 1, 0, 1, 0, 0 }, 400, 3, 60, 5000, 20 },
        { "npcs both ways drops it", { 1, 1, 0, 1, 1, 0 }, 400, 3, 40, 3000, 10 },
        { "everything", { 1, 1, 1, 1, 1, 1 }, 0, 0, 0, 0, 0 },
    };
    for (const Case& c : cases) {
        StatBlock out;
        // The fold writes to a separate block and leaves the source alone, so each case starts
        // from the same parts.
        areastats_fold_stats(player, c.exclude, 0, &out);
        for (StatSet* set : { &out.own_fight, &out.squad_fight, &out.normalized }) {
            EXPECT_EQ(set->v[STAT_DAMAGE], c.damage) << c.what;
            EXPECT_EQ(set->v[STAT_CLEANSES], c.cleanses) << c.what;
            EXPECT_EQ(set->v[STAT_DAMAGE_TAKEN], c.taken) << c.what;
            EXPECT_EQ(set->v[STAT_DISABLED_MS], c.disabled) << c.what;
            EXPECT_EQ(set->v[STAT_DURATION], c.duration) << c.what;
            EXPECT_EQ(set->v[STAT_DOWNS], 7) << c.what << ": other fields unchanged";
            EXPECT_EQ(set->v[STAT_DAMAGE_NPCS], 200) << c.what;
        }
    }
    // The largest of the three is -5, below the floor of 0.
    s.own_fight.v[STAT_DURATION_PLAYERS] = -5;
    s.own_fight.v[STAT_DURATION_NPCS] = -6;
    s.own_fight.v[STAT_DURATION_GADGETS] = -7;
    StatBlock out;
    const u8 none[6] = {};
    areastats_fold_stats(player, none, 0, &out);
    EXPECT_EQ(out.own_fight.v[STAT_DURATION], 0) << "a largest below 0 is 0";
    s = kept;
}

TEST(ExcludeHelpers, MaskAndRange)
{
    const u8 flags[6] = { 1, 0, 1, 0, 0, 1 };
    // Flag i becomes bit i: 1 + 4 + 32 = 0x25. The event's kind bit 0x02 is not among them, so
    // that mask lets it through.
    EXPECT_EQ(exclude_mask(flags), 0x25);
    QueuedEvent e = {};
    e.ev.time = 100;
    e.kind_bits = 0x02;
    EXPECT_EQ(event_in_range(&e, 100, 100, 0x25), 1) << "both ends included";
    EXPECT_EQ(event_in_range(&e, 101, 200, 0), 0);
    EXPECT_EQ(event_in_range(&e, 0, 99, 0), 0);
    EXPECT_EQ(event_in_range(&e, 0, 200, 0x02), 0);
}

// --- Area Buffs rows -------------------------------------------------------------------

struct BuffRows : AreaRows {
    // New for each test, so a test sets only the options it is about.
    AreaBuffsOptions o = {};
    AreaBuffsRow row = {};
    // shield_active marks an application as active here, whereas on damage it means the hit went
    // into a barrier.
    QueuedEvent buff(u8 category, u32 skill, AgentRecord* src, AgentRecord* dst, u64 time, i32 value = 0)
    {
        QueuedEvent e = {};
        e.category = category;
        e.ev.skill_id = skill;
        e.ev.src_agent = src->id, e.ev.dst_agent = dst->id, e.ev.time = time, e.ev.value = value;
        e.ev.shield_active = 1;
        return e;
    }
    // Source and destination are the same agent; a test that needs another receiver overwrites
    // dst_agent.
    QueuedEvent state(u8 code, u32 skill, AgentRecord* src, u64 time)
    {
        QueuedEvent e = buff(CAT_STATECHANGE, skill, src, src, time);
        e.ev.state_change = code;
        return e;
    }
    QueuedEvent strike(AgentRecord* src, AgentRecord* dst, u64 time)
    {
        QueuedEvent e = damage(src, dst, CAT_STRIKEDAMAGE, 10, 1, time);
        return e;
    }
    void push(const QueuedEvent& e) { block_pool_push(player->fight_events, &e); }
    // Clears the row first, so a test can build again after changing options or events. Each build
    // has its own work, begun and ended here; with walk 0 the events are not read.
    void build(int walk = 1)
    {
        memset(&row, 0, sizeof row);
        BuffTableWork w;
        ASSERT_EQ(buff_table_work_begin(&w, cs, &o), 1);
        areabuffs_build_row(&w, &o, player, walk, &row);
        buff_table_work_end(&w);
    }
};

TEST_F(BuffRows, StacksAreSampledAtStrikesAndEvery200Ms)
{
    o.lists[0][0] = SKILL_BOON;
    o.lists[0][1] = SKILL_CONDITION;
    push(buff(CAT_BUFFAPPLY, SKILL_BOON, ally, player, 10100, 5000));     // one stack, received 5000
    push(strike(player, boss, 10300));                                       // hit: 1; poll: 1
    push(buff(CAT_BUFFAPPLY, SKILL_CONDITION, boss, player, 10350, 800));  // a second column
    push(strike(boss, player, 10360));                                       // the player was hit: no hit sample
    QueuedEvent removal = buff(CAT_BUFFREMOVE, SKILL_BOON, player, ally, 10500);
    removal.ev.buff_remove = 2;
    push(removal);                                                           // back to 0, no tail
    push(damage(player, boss, CAT_STRIKEHEAL, 0, 1, 10700));                 // poll: boon 0, condition 1
    push(buff(CAT_BUFFAPPLY, SKILL_BOON, player, ally, 10800, 3000));      // generated by the player
    // The boon is 1 at 10300 and 0 at the later two polls, sum 1; the condition is 0, 1, 1, sum 2.
    // The removal at 10500 takes no poll. 10700 and 10800 both do though only 100 ms apart, so the
    // interval does not restart at the last sampled event.
    build();
    EXPECT_EQ(row.agent, player);
    EXPECT_FLOAT_EQ(row.hit_samples, 1);
    EXPECT_FLOAT_EQ(row.time_samples, 3) << "at 10300, 10700 and 10800";
    EXPECT_FLOAT_EQ(row.hit_sums[0][0], 1);
    EXPECT_FLOAT_EQ(row.hit_sums[0][1], 0);
    EXPECT_FLOAT_EQ(row.polled_sums[0][0], 1);
    EXPECT_FLOAT_EQ(row.polled_sums[0][1], 2);
    EXPECT_FLOAT_EQ(row.received[0][0], 5000);
    EXPECT_FLOAT_EQ(row.received[0][1], 800);
    EXPECT_FLOAT_EQ(row.generated[0][0], 3000);
    EXPECT_FLOAT_EQ(row.range, 10000);
    for (u32 k = 2; k < AREABUFFS_COLUMNS; k++)
        EXPECT_EQ(row.polled_sums[0][k] + row.received[0][k], 0) << "behind the list's end";
    for (u32 k = 0; k < AREABUFFS_COLUMNS; k++)
        EXPECT_EQ(row.polled_sums[1][k] + row.hit_sums[1][k], 0) << "the other list stays 0";

    // The sample moves to the strike at 10360, by which time both buffs have one stack.
    o.use_hits_taken[0] = 1;
    build();
    EXPECT_FLOAT_EQ(row.hit_samples, 1) << "the strike the player took";
    EXPECT_FLOAT_EQ(row.hit_sums[0][0], 1);
    EXPECT_FLOAT_EQ(row.hit_sums[0][1], 1);

    build(0);
    EXPECT_FLOAT_EQ(row.time_samples, 0) << "not shown on this map: no walk";
    EXPECT_FLOAT_EQ(row.range, 10000);
}

TEST_F(BuffRows, TheFirstStackReportDiscardsWhatCameBeforeIt)
{
    o.lists[1][0] = SKILL_BOON;
    o.current_list = 1;
    push(buff(CAT_BUFFAPPLY, SKILL_BOON, ally, player, 10100));
    push(strike(player, boss, 10300));
    // This report names the ally as receiver, so it gives the player no stack but still triggers
    // the discard; the next one, to the player, adds the stack. Without the discard the hits would
    // sum to 1 + 2 = 3.
    push(state(SC_BUFF_STACK_REPORT, SKILL_BOON, ally, 10400)); // counts are zeroed, then its own stack
    QueuedEvent report = state(SC_BUFF_STACK_REPORT, SKILL_BOON, ally, 10401);
    report.ev.dst_agent = player->id;
    push(report);
    push(strike(player, boss, 10600));
    build();
    EXPECT_FLOAT_EQ(row.hit_sums[1][0], 1) << "only the strike after the report";
    EXPECT_FLOAT_EQ(row.hit_sums[0][0], 0);
    EXPECT_FLOAT_EQ(row.hit_samples, 2) << "samples are not discarded";
}

TEST_F(BuffRows, ResetsNeverGoBelowZeroAndActivationsAddStacks)
{
    o.lists[0][0] = SKILL_BOON;
    // The count goes 0, 1, 2, 1. Had the first reset taken it to -1, the strike would find 0
    // stacks instead of 1.
    push(state(SC_BUFF_RESET, SKILL_BOON, player, 10100)); // from 0 stays 0
    push(state(SC_BUFF_ACTIVATED, SKILL_BOON, player, 10200));
    push(state(SC_BUFF_ACTIVATED, SKILL_BOON, player, 10210));
    push(state(SC_BUFF_RESET, SKILL_BOON, player, 10220));
    push(strike(player, boss, 10300));
    build();
    EXPECT_FLOAT_EQ(row.hit_sums[0][0], 1);
    EXPECT_FLOAT_EQ(row.polled_sums[0][0], 1);

    // An ignored active flag: inactive applications count, activations don't.
    o.ignore_active[0][0] = 1;
    block_pool_clear(player->fight_events);
    // The inactive application alone makes the 1: counting the activation as well would give 2.
    QueuedEvent inactive = buff(CAT_BUFFAPPLY, SKILL_BOON, ally, player, 10100);
    inactive.ev.shield_active = 0;
    push(inactive);
    push(state(SC_BUFF_ACTIVATED, SKILL_BOON, player, 10200));
    push(strike(player, boss, 10300));
    build();
    EXPECT_FLOAT_EQ(row.hit_sums[0][0], 1);
}

// Buff ids come from the options and from events: one outside the skill
// table has no element in the per-skill arrays.
TEST_F(BuffRows, IdsOutsideTheSkillTableChangeNothing)
{
    // One id lies just behind the table and the others are extremes; 0xFFFFFFFF would be -1 in a
    // signed comparison. The bad id also sits first in the list, to show that the column after it
    // still works.
    u32 beyond = cs->skill_count + 7;
    o.lists[0][0] = beyond;
    o.lists[0][1] = SKILL_BOON;
    push(buff(CAT_BUFFAPPLY, beyond, ally, player, 10100, 900));
    push(buff(CAT_BUFFAPPLY, 0xFFFFFFFF, ally, player, 10110, 900));
    push(buff(CAT_BUFFAPPLY, SKILL_BOON, ally, player, 10120, 400));
    push(state(SC_BUFF_ACTIVATED, 0x7FFFFFFF, player, 10130));
    push(strike(player, boss, 10300));
    build();
    EXPECT_FLOAT_EQ(row.received[0][0], 0);
    EXPECT_FLOAT_EQ(row.hit_sums[0][0], 0);
    EXPECT_FLOAT_EQ(row.received[0][1], 400);
    EXPECT_FLOAT_EQ(row.hit_sums[0][1], 1);
}

TEST_F(BuffRows, OutgoingDurationsSplitBySquadAndSubgroup)
{
    o.lists[0][0] = SKILL_BOON;
    // Generated is 1000 + 300 + 50 = 1350, the minion's share coming in through its master id.
    // Only this event has squad_acts set and equal subgroups; the others go from 2 to 3 and from 1
    // to 2.
    QueuedEvent to_squad = buff(CAT_BUFFAPPLY, SKILL_BOON, player, ally, 10100, 1000);
    to_squad.squad_acts = 1, to_squad.src_subgroup = 2, to_squad.dst_subgroup = 2;
    push(to_squad);
    QueuedEvent elsewhere = buff(CAT_BUFFAPPLY, SKILL_BOON, player, outsider, 10200, 300);
    elsewhere.src_subgroup = 2, elsewhere.dst_subgroup = 3;
    push(elsewhere);
    QueuedEvent by_minion = buff(CAT_BUFFAPPLY, SKILL_BOON, add, ally, 10300, 50);
    by_minion.src_has_master = 1, by_minion.src_master_id = player->id;
    by_minion.src_subgroup = 1, by_minion.dst_subgroup = 2;
    push(by_minion);
    push(buff(CAT_BUFFAPPLY, SKILL_BOON, player, ally, 25000, 7000)); // after the view
    build();
    EXPECT_FLOAT_EQ(row.generated[0][0], 1350);
    EXPECT_FLOAT_EQ(row.to_squad[0][0], 1000);
    EXPECT_FLOAT_EQ(row.to_subgroup[0][0], 1000);
    EXPECT_FLOAT_EQ(row.received[0][0], 0);
}

// The squad's list holds strikes between others too, their direction bytes
// set for whoever they were classified for: they are no hits of the player.
TEST_F(BuffRows, OnTheSquadsFightOnlyThePlayersOwnStrikesAreHits)
{
    u64 kept_start = cs->fight_start, kept_activity = fs->last_activity;
    SquadHistoryEntry* kept_selected = fs->history_selected;
    fs->history_selected = nullptr;
    cs->fight_start = 30000;
    fs->last_activity = 40000;
    o.lists[0][0] = SKILL_BOON;
    o.squad_fight = 1;
    QueuedEvent boon = buff(CAT_BUFFAPPLY, SKILL_BOON, ally, player, 30100);
    block_pool_push(fs->squad_events, &boon);
    QueuedEvent others = strike(outsider, boss, 30300); // selector 0 as pooled
    block_pool_push(fs->squad_events, &others);
    QueuedEvent own = strike(player, boss, 30400);
    block_pool_push(fs->squad_events, &own);
    // The outsider's strike at 30300 takes the poll, and the player's own, 100 ms later, takes the
    // hit sample but no second poll.
    build();
    EXPECT_FLOAT_EQ(row.hit_samples, 1);
    EXPECT_FLOAT_EQ(row.hit_sums[0][0], 1);
    EXPECT_FLOAT_EQ(row.time_samples, 1) << "polls come from every event";
    EXPECT_FLOAT_EQ(row.range, 10000);
    cs->fight_start = kept_start;
    fs->last_activity = kept_activity;
    fs->history_selected = kept_selected;
}

// One work serves every player of a rebuild: a stack count of a buff off
// the list, left by one player's walk, must not decide whether the next
// player's single removal of it ends there or reaches the polls.
TEST_F(BuffRows, EachPlayersWalkStartsFromZeroStackCounts)
{
    o.lists[0][0] = SKILL_BOON;
    const u32 unlisted = 1500;
    push(buff(CAT_BUFFAPPLY, unlisted, ally, player, 10100)); // the player's count of it: 1
    QueuedEvent removal = buff(CAT_BUFFREMOVE, unlisted, ally, ally, 10300);
    removal.ev.buff_remove = 2;
    block_pool_push(ally->fight_events, &removal); // the ally's count is 0: on to the polls
    u64 ally_start = ally->fight_start, ally_activity = ally->last_activity;
    // SetUp gives a range only to the player, so the ally needs one for its removal at 10300 to be
    // in view.
    ally->fight_start = 10000, ally->last_activity = 20000;
    AreaBuffsRow alone = {}, after = {};
    // Called directly instead of through build(), which would begin a fresh work for each row and
    // hide anything carried over. The ally is walked before and after the player, so the first row
    // is the measure for the last.
    BuffTableWork w;
    ASSERT_EQ(buff_table_work_begin(&w, cs, &o), 1);
    areabuffs_build_row(&w, &o, ally, 1, &alone);
    areabuffs_build_row(&w, &o, player, 1, &row);
    areabuffs_build_row(&w, &o, ally, 1, &after);
    buff_table_work_end(&w);
    EXPECT_FLOAT_EQ(alone.time_samples, 1);
    EXPECT_FLOAT_EQ(after.time_samples, 1) << "the player's count carried into the ally's walk";
    // TearDown clears the player's and the squad's pools only.
    block_pool_clear(ally->fight_events);
    ally->fight_start = ally_start, ally->last_activity = ally_activity;
}

TEST_F(BuffRows, LastMillisecondsMoveBothMarks)
{
    o.lists[0][0] = SKILL_BOON;
    // Counted back from the last activity at 20000, not from the clock as the tallies do. The
    // strike at 17000 is before both marks and gives neither a hit nor a poll; the one at 18500
    // gives one of each.
    o.last_ms = 2000; // marks at 18000
    push(buff(CAT_BUFFAPPLY, SKILL_BOON, ally, player, 10100));
    push(strike(player, boss, 17000));
    push(strike(player, boss, 18500));
    build();
    EXPECT_FLOAT_EQ(row.hit_samples, 1);
    EXPECT_FLOAT_EQ(row.time_samples, 1);
}

} // namespace
