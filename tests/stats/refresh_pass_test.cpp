// The statistics pass over windows of the test's own: schedule and forcing,
// pacing, publication, the history requests and trimming, and the overlay's
// own connection of the pass to its registry.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "combat/agent_state.h"
#include "foundation/clock.h"
#include "foundation/tick_threads.h"
#include "foundation/main_state.h"
#include "overlay/windows/area_stats_window.h"
#include "overlay/panel_registry.h"
#include "overlay/stats_window_points.h"
#include "stats/area_stats.h"
#include "stats/stats_refresh.h"
#include "tests/combat/fight_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using namespace fightfx;

// Sixty agents are ten more than the fifty rows a window gets, so the limit can be tested.
enum { SQUAD_FIRST = 100, SQUAD_AGENTS = 60, BOSS = 300 };

// Windows as plain records; the pass reaches them through these points.
struct FakeWindows {
    // Indexed by the STATS_LIST_ values; a test opens and closes windows by changing these
    // vectors.
    std::vector<PanelRecord*> lists[3];
    // Counters in place of locks. They show whether a lock is held at a given moment and whether
    // each one taken was given back.
    int registry_depth = 0, details_depth = 0;
    int slept_under_lock = 0;
    u32 sleeps = 0;
    u64 slept = 0;
    // Moved by the tests alone, so a whole pass sees one and the same time.
    u64 tick = 0;
    u64 work = 0;
    u64 work_step = 0; // each reading of the work clock moves it on
    u32 details_calls = 0;
    void (*publish_hook)(CombatState*) = nullptr;
};
// Global because the points are plain function pointers, which carry no context of their own.
FakeWindows fw;

void registry_lock() { fw.registry_depth++; }
void registry_unlock() { fw.registry_depth--; }
void details_lock() { fw.details_depth++; }
void details_unlock() { fw.details_depth--; }
u32 list_count(u32 list) { return (u32)fw.lists[list].size(); }
u32 list_windows(u32 list, PanelRecord** out, u32 capacity)
{
    // At most capacity windows are written, and the number written is returned, which may be less
    // than list_count gives.
    u32 n = 0;
    for (PanelRecord* p : fw.lists[list])
        if (n < capacity)
            out[n++] = p;
    return n;
}
u32 list_contains(u32 list, PanelRecord* panel)
{
    // Compares pointers without reading the panel, so it can also be asked about a window that is
    // already gone.
    for (PanelRecord* p : fw.lists[list])
        if (p == panel)
            return 1;
    return 0;
}
u8* params(PanelRecord* p, u64) { return p->params; }
u8* data(PanelRecord* p, u64) { return p->data; }
// Looks at the whole visible field, whereas shown looks at its one byte for the current map kind.
// A window can thus be open without being shown.
u32 is_open(PanelRecord* p) { return p->visible != 0; }
u32 shown(PanelRecord* p) { return ((u8*)&p->visible)[PANEL_PVE_BYTE]; }
u32 details_rebuild(PanelRecord*, u32, u64, AgentRecord* const*, u32)
{
    fw.details_calls++;
    return 1;
}
u64 fake_tick() { return fw.tick; }
u64 fake_work()
{
    // Returns the value from before the step, so two readings around a unit of work differ by
    // exactly work_step: with 3 they give 0 and 3. With the default of 0 no unit takes any time.
    u64 now = fw.work;
    fw.work += fw.work_step;
    return now;
}
void fake_sleep(u32 ms)
{
    // Nothing really sleeps; the calls and their lengths are summed, and a call made while either
    // counter is above zero is noted.
    fw.sleeps++;
    fw.slept += ms;
    if (fw.registry_depth || fw.details_depth)
        fw.slept_under_lock++;
}
void publish_hook(CombatState* cs)
{
    // Stays installed in the pass clock while a test changes the hook in fw between two passes.
    // Without a hook it does nothing.
    if (fw.publish_hook)
        fw.publish_hook(cs);
}

// The record points into the two vectors beside it, so a panel must not be copied: the copy's
// record would still point at the first one's buffers.
struct FakePanel {
    PanelRecord record = {};
    std::vector<u8> params, data;
    // The vectors start filled with zeros, so options are off and the last rebuild is 0 until a
    // test or a pass writes them.
    FakePanel(u64 params_bytes, u64 data_bytes) : params(params_bytes), data(data_bytes)
    {
        record.params = params.data();
        record.params_size = params_bytes;
        record.data = data.data();
        record.data_size = data_bytes;
        ((u8*)&record.visible)[PANEL_PVE_BYTE] = 1;
    }
};

struct AreaStatsPanel : FakePanel {
    AreaStatsPanel() : FakePanel(sizeof(AreaStatsOptions), sizeof(AreaStatsData)) {}
    AreaStatsOptions* o() { return (AreaStatsOptions*)params.data(); }
    AreaStatsData* d() { return (AreaStatsData*)data.data(); }
};

struct AreaBuffsPanel : FakePanel {
    AreaBuffsPanel() : FakePanel(sizeof(AreaBuffsOptions), sizeof(AreaBuffsData)) {}
    // The pass leaves a heap array in the window's data, and no registry is there to free it with
    // the window.
    ~AreaBuffsPanel() { heap_free(d()->rows); }
    AreaBuffsOptions* o() { return (AreaBuffsOptions*)params.data(); }
    AreaBuffsData* d() { return (AreaBuffsData*)data.data(); }
};

// Fixture that puts fake windows, clocks and locks under the real pass. The world, its agents and
// its history outlive a test, so TearDown undoes requests and settings, and tests undo what they
// change on agents.
class RefreshPass : public testing::Test {
protected:
    CombatState* cs = world();
    FightState* fs = fight_state_get();
    SettingsBlock* settings = fight_settings();
    // Copied after settings has been set, since members are initialized in the order of their
    // declaration. TearDown writes it back.
    SettingsBlock kept_settings = *settings;
    static inline AgentRecord* squad[SQUAD_AGENTS];
    static inline AgentRecord* boss;

    void SetUp() override
    {
        if (!boss) {
            for (u32 i = 0; i < SQUAD_AGENTS; i++)
                squad[i] = live_agent((u16)(SQUAD_FIRST + i), AGENT_KIND_PLAYER, 0);
            boss = live_agent(BOSS, AGENT_KIND_CHARACTER, 0);
        }
        // No agent is a squad member until a test calls members.
        for (AgentRecord* a : squad)
            a->squad_member = 0;
        fw = FakeWindows();
        // Far above the longest interval, so a window whose last rebuild is still 0 is due in the
        // first pass.
        fw.tick = 100000;
        StatsWindowPoints& p = stats_window_points;
        // Points not set below stay null, among them details_rebuild, which the one test that has
        // details windows sets itself.
        p = {};
        p.registry_lock = registry_lock;
        p.registry_unlock = registry_unlock;
        p.details_lock = details_lock;
        p.details_unlock = details_unlock;
        p.list_count = list_count;
        p.list_windows = list_windows;
        p.list_contains = list_contains;
        p.params = params;
        p.data = data;
        p.is_open = is_open;
        p.areastats_is_visible = shown;
        p.areabuffs_is_visible = shown;
        stats_pass_clock = { fake_tick, fake_work, fake_sleep, publish_hook };
        cs->refresh_request = 0;
        cs->self = cs->none_agent;
        cs->map_pve = 1;
    }
    void TearDown() override
    {
        stats_window_points = {};
        stats_pass_clock_reset();
        *settings = kept_settings;
        cs->self = cs->none_agent;
        cs->map_pve = 0;
        // Requests a test left open are dropped, so the next test's first pass does not act on
        // them.
        cs->history_back_request = 0;
        cs->history_pick_request = nullptr;
        fs->history_selected = nullptr;
    }
    void members(u32 n)
    {
        // Sets the flag for the first n and clears it for the rest, so a later call with a smaller
        // n also shrinks the squad.
        for (u32 i = 0; i < SQUAD_AGENTS; i++)
            squad[i]->squad_member = i < n;
    }
    u32 history_count()
    {
        u32 n = 0;
        // The list starts at the newest entry and follows older.
        for (SquadHistoryEntry* e = fs->history; e; e = e->older)
            n++;
        return n;
    }
    void history_of(u32 n)
    {
        // Only adds. Entries left by earlier tests count too, so there may be more than n
        // afterwards.
        while (history_count() < n)
            combat_add_history_entry(cs);
    }
    void make_self(AgentRecord* a)
    {
        auto* game = fake::agents_by_instance()[a->instance];
        // The flag is written into the fake game's character behind the agent, not into the agent.
        // It stays there after the test, so the caller has to clear it.
        fake::put<u8>(game->character, fake::STATE_OFFSET, 8);
        cs->self = a;
        ASSERT_EQ(agent_character_flags(a) & 8, 8);
    }
};

// --- schedule and pacing -------------------------------------------------------------

TEST_F(RefreshPass, AreaStatsAreDueAfterTheirIntervalUnlessForced)
{
    members(3);
    AreaStatsPanel plain, squad_range;
    // The squad range moves this window from the 50 ms interval to the 950 ms one.
    squad_range.o()->squad_fight = 1;
    fw.lists[STATS_LIST_AREASTATS] = { &plain.record, &squad_range.record };
    struct Step {
        u64 tick;
        u32 forced;
        u64 plain_rebuild, squad_rebuild; // the last rebuild after the pass
    };
    // The age has to exceed the interval. At 100950 the plain window is 899 ms old and is rebuilt,
    // the other exactly 950 and is not. One millisecond later the plain one is 1 ms old and stays,
    // while the other reaches 951. At 100960 they are 10 and 9 ms old, so only forcing explains
    // their rebuild.
    const Step steps[] = {
        { 100000, 0, 100000, 100000 }, // new windows are due at once
        { 100050, 0, 100000, 100000 }, // exactly 50 ms later: not yet
        { 100051, 0, 100051, 100000 },
        { 100950, 0, 100950, 100000 }, // exactly 950 ms: not yet
        { 100951, 0, 100950, 100951 },
        { 100960, 1, 100960, 100960 }, // forced: both at once
    };
    for (const Step& s : steps) {
        fw.tick = s.tick;
        cs->refresh_request = s.forced;
        stats_refresh_windows(cs);
        // The pass takes the request back, so one request forces one pass.
        EXPECT_EQ(cs->refresh_request, 0u);
        EXPECT_EQ(plain.d()->last_rebuild, s.plain_rebuild) << "at " << s.tick;
        EXPECT_EQ(squad_range.d()->last_rebuild, s.squad_rebuild) << "at " << s.tick;
        EXPECT_EQ(stats_pass_report.forced, s.forced);
    }
}

TEST_F(RefreshPass, EachMembersWalkIsFollowedByAnEqualSleepExceptInAForcedPass)
{
    members(4);
    AreaStatsPanel stats;
    AreaBuffsPanel buffs;
    fw.lists[STATS_LIST_AREASTATS] = { &stats.record };
    fw.lists[STATS_LIST_AREABUFFS] = { &buffs.record };
    fw.work_step = 3; // every unit measures 3 ms
    stats_refresh_windows(cs);
    EXPECT_EQ(fw.sleeps, 8u) << "four tallies and four buff rows";
    // Eight units of 3 ms, each followed by a sleep of the same length.
    EXPECT_EQ(fw.slept, 24u);

    fw.sleeps = 0;
    // Late enough for both windows to be due without the request, so the missing sleeps come from
    // forcing and not from a shorter list of work.
    fw.tick += 2000;
    cs->refresh_request = 1;
    stats_refresh_windows(cs);
    // The rebuild counts show that the pass did walk, without which zero sleeps would prove
    // nothing.
    EXPECT_EQ(stats_pass_report.areastats_rebuilt, 1u);
    EXPECT_EQ(stats_pass_report.areabuffs_rebuilt, 1u);
    EXPECT_EQ(fw.sleeps, 0u);
}

// A one-byte stamp came round again after 256 passes, so rows cached that
// long ago looked fresh.
TEST_F(RefreshPass, TheCounterCountsPassesPastOneByte)
{
    cs->refresh_pass_counter = 254;
    stats_refresh_windows(cs);
    EXPECT_EQ(cs->refresh_pass_counter, 255u);
    stats_refresh_windows(cs);
    EXPECT_EQ(cs->refresh_pass_counter, 256u);
    // The unsigned counter goes round to 0 after its largest value; code that compares stamps has
    // to live with that.
    cs->refresh_pass_counter = 0xFFFFFFFFu;
    stats_refresh_windows(cs);
    EXPECT_EQ(cs->refresh_pass_counter, 0u);
}

// The details windows' lock is the one the frame and the self-statistics
// windows take: the pass leaves it before each pacing sleep.
TEST_F(RefreshPass, NoSleepIsTakenUnderALockTheFrameTakes)
{
    members(2);
    stats_window_points.details_rebuild = details_rebuild;
    AreaStatsPanel stats;
    FakePanel detail_a(0, 64), detail_b(0, 64), closed(0, 64);
    // Clears the whole field, including the byte the constructor set.
    closed.record.visible = 0;
    fw.lists[STATS_LIST_AREASTATS] = { &stats.record };
    fw.lists[STATS_LIST_DETAILS] = { &detail_a.record, &closed.record, &detail_b.record };
    fw.work_step = 5;
    stats_refresh_windows(cs);
    EXPECT_EQ(fw.details_calls, 2u) << "the closed window is left as it was";
    EXPECT_EQ(stats_pass_report.details_rebuilt, 2u);
    // Two members' tallies and two open details windows make four units.
    EXPECT_EQ(fw.sleeps, 4u);
    EXPECT_EQ(fw.slept_under_lock, 0);
    // Zero depth at the end means that the pass gave back each lock as often as it took it.
    EXPECT_EQ(fw.details_depth, 0);
    EXPECT_EQ(fw.registry_depth, 0);
}

// --- publication -------------------------------------------------------------------

TEST_F(RefreshPass, RowsAreTheFirstFiftySquadMembersInLiveListOrder)
{
    members(SQUAD_AGENTS);
    AreaStatsPanel stats;
    AreaBuffsPanel buffs;
    fw.lists[STATS_LIST_AREASTATS] = { &stats.record };
    fw.lists[STATS_LIST_AREABUFFS] = { &buffs.record };
    // Two different values, so the copies checked below cannot both come from a default.
    squad[0]->in_combat = 1;
    squad[1]->in_combat = 0;
    stats_refresh_windows(cs);
    EXPECT_EQ(stats_pass_report.members, 50u);
    ASSERT_EQ(stats.d()->row_count, 50u);
    ASSERT_EQ(buffs.d()->row_count, 50u);
    ASSERT_NE(buffs.d()->rows, nullptr);
    for (u32 i = 0; i < 50; i++) {
        EXPECT_EQ(stats.d()->row_agents[i], squad[i]);
        EXPECT_EQ(buffs.d()->rows[i].agent, squad[i]);
    }
    EXPECT_EQ(squad[0]->in_combat_at_refresh, 1);
    EXPECT_EQ(squad[1]->in_combat_at_refresh, 0);
    // The agents are shared with the other tests.
    squad[0]->in_combat = 0;
}

TEST_F(RefreshPass, SelfOnlyPublishesTheSelfAgentAloneWhenItIsKnown)
{
    AreaStatsPanel window;
    window.o()->self_only = 1;
    fw.lists[STATS_LIST_AREASTATS] = { &window.record };
    struct Case {
        const char* what;
        u32 members;
        int self_known;
        u32 rows;
    };
    // The self agent is squad[2]: a non-member in the second case and the third member in the
    // last, so it is published whether or not it belongs to the squad.
    const Case cases[] = {
        { "no members, no self", 0, 0, 0 },
        { "no members, self known", 0, 1, 1 },
        { "three members, self unknown: every member", 3, 0, 3 },
        { "three members, self known", 3, 1, 1 },
    };
    AgentRecord* self = squad[2];
    for (const Case& c : cases) {
        members(c.members);
        cs->self = cs->none_agent;
        if (c.self_known)
            make_self(self);
        // The tick stands still, so after the first case the window would not be due without the
        // request.
        cs->refresh_request = 1;
        stats_refresh_windows(cs);
        EXPECT_EQ(window.d()->row_count, c.rows) << c.what;
        if (c.self_known) {
            EXPECT_EQ(window.d()->row_agents[0], self) << c.what;
        }
    }
    // Takes back the flag make_self wrote, as later tests use the same agent.
    auto* game = fake::agents_by_instance()[self->instance];
    fake::put<u8>(game->character, fake::STATE_OFFSET, 0);
}

TEST_F(RefreshPass, AHiddenWindowPublishesRowsWithoutWalkingEvents)
{
    members(1);
    AgentRecord* a = squad[0];
    QueuedEvent e = {};
    e.category = CAT_STRIKEDAMAGE;
    e.ev.src_agent = a->id, e.ev.dst_agent = boss->id, e.ev.value = 700, e.ev.iff = 1;
    e.ev.time = 5000, e.both_in_range = 1, e.direction = 2, e.direction_target = 3;
    block_pool_clear(a->fight_events);
    block_pool_push(a->fight_events, &e);
    // The range from 4000 to 9000 encloses the event at 5000; outside it the walk would leave the
    // event out.
    a->fight_start = 4000, a->last_activity = 9000;
    // The same 700 is put into the running stats by hand. Row tallies come from walking the events
    // and row stats from these sums, so the two sources can be told apart below.
    agent_fight(a)->stats.own_fight.v[STAT_DAMAGE_NPCS] = 700;

    AreaStatsPanel shown_window, hidden_window;
    ((u8*)&hidden_window.record.visible)[PANEL_PVE_BYTE] = 0;
    fw.lists[STATS_LIST_AREASTATS] = { &shown_window.record, &hidden_window.record };
    stats_refresh_windows(cs);
    ASSERT_EQ(shown_window.d()->row_count, 1u);
    ASSERT_EQ(hidden_window.d()->row_count, 1u);
    EXPECT_EQ(shown_window.d()->row_tallies[0].dealt, 700);
    EXPECT_EQ(hidden_window.d()->row_tallies[0].dealt, 0);
    EXPECT_EQ(hidden_window.d()->row_stats[0].own_fight.v[STAT_DAMAGE], 700) << "the fold runs anyway";
    block_pool_clear(a->fight_events);
    agent_fight(a)->stats.own_fight.v[STAT_DAMAGE_NPCS] = 0;
}

// Windows asking for the same tallies take the first one's walks; the rows
// are what each window's own walks give on the same events.
TEST_F(RefreshPass, WindowsWithTheSameTalliesShareOneWalkWithEqualRows)
{
    members(3);
    AgentRecord* a = squad[1];
    block_pool_clear(a->fight_events);
    a->fight_start = 4000, a->last_activity = 9000;
    // The values are 100 to 103, 406 together. Without the last one, whose kind bit the mask 2
    // leaves out, 303 remain.
    for (u32 i = 0; i < 4; i++) {
        QueuedEvent e = {};
        e.category = CAT_STRIKEDAMAGE;
        e.ev.src_agent = a->id, e.ev.dst_agent = boss->id, e.ev.value = 100 + (i32)i, e.ev.iff = 1;
        e.ev.time = 5000 + i, e.both_in_range = 1, e.direction = 2, e.direction_target = 3;
        e.kind_bits = i == 3 ? 2 : 0; // the last one against an npc
        block_pool_push(a->fight_events, &e);
    }
    AreaStatsPanel first, same, other_mask, clock_window;
    // Index 1 of exclude stands for bit 1, so this window's mask is 2.
    other_mask.o()->exclude[1] = 1;
    clock_window.o()->last_ms = 60000;
    fw.lists[STATS_LIST_AREASTATS] = { &first.record, &same.record, &other_mask.record, &clock_window.record };
    // Only units that take time are followed by a sleep, which makes the number of sleeps a count
    // of the walks.
    fw.work_step = 2;
    stats_refresh_windows(cs);
    EXPECT_EQ(stats_pass_report.areastats_shared, 1u);
    // The first window, the one with a mask and the one with a time window walk for three members
    // each; the second takes the first one's result.
    EXPECT_EQ(fw.sleeps, 9u) << "three walks of three members";
    DamageBlock own, masked;
    areastats_player_tallies(a, 0, 0, 0, &own);
    areastats_player_tallies(a, 2, 0, 0, &masked);
    EXPECT_EQ(own.dealt, 406);
    EXPECT_EQ(masked.dealt, 303);
    ASSERT_EQ(same.d()->row_count, 3u);
    // Row 1 is squad[1], since rows follow the live list. The tallies are compared with a walk
    // made here, after the pass.
    EXPECT_EQ(memcmp(&same.d()->row_tallies[1], &own, sizeof own), 0);
    EXPECT_EQ(memcmp(&first.d()->row_tallies[1], &own, sizeof own), 0);
    EXPECT_EQ(memcmp(&other_mask.d()->row_tallies[1], &masked, sizeof masked), 0);
    block_pool_clear(a->fight_events);
}

// A member removed while the pass walks is freed AGENT_RELEASE_DELAY_MS later,
// which a long pass outlives: it is not published.
TEST_F(RefreshPass, AMemberRemovedDuringThePassIsNotPublished)
{
    members(2);
    // Outside the squad array, so members does not touch it; it is the third member through its
    // own flag.
    AgentRecord* leaving = live_agent(400, AGENT_KIND_PLAYER, 1);
    AreaStatsPanel stats;
    AreaBuffsPanel buffs;
    fw.lists[STATS_LIST_AREASTATS] = { &stats.record };
    fw.lists[STATS_LIST_AREABUFFS] = { &buffs.record };
    // Static, because the hook is a plain function pointer and its lambda can capture nothing.
    static AgentRecord* to_remove;
    to_remove = leaving;
    fw.publish_hook = [](CombatState*) {
        // The hook can run more than once in a pass; setting the pointer to null keeps the agent
        // from being removed twice.
        if (to_remove) {
            agent_remove(to_remove);
            to_remove = nullptr;
        }
    };
    stats_refresh_windows(cs);
    // Counted when the pass collected its members, before the removal; the rows below are one
    // fewer.
    EXPECT_EQ(stats_pass_report.members, 3u);
    ASSERT_EQ(stats.d()->row_count, 2u);
    EXPECT_EQ(stats.d()->row_agents[0], squad[0]);
    EXPECT_EQ(stats.d()->row_agents[1], squad[1]);
    ASSERT_EQ(buffs.d()->row_count, 2u) << "the buff window's walk came after the removal";
    for (u32 i = 0; i < 2; i++)
        EXPECT_NE(buffs.d()->rows[i].agent, leaving);
}

TEST_F(RefreshPass, AWindowClosedDuringThePassKeepsItsLastRows)
{
    members(2);
    AreaStatsPanel stats;
    fw.lists[STATS_LIST_AREASTATS] = { &stats.record };
    stats_refresh_windows(cs);
    ASSERT_EQ(stats.d()->row_count, 2u);
    // A third member makes a publication visible: the row count would become 3.
    members(3);
    fw.tick += 1000;
    // The list is emptied after the walk and before the rows are written, the moment at which the
    // pass has to look again whether the window still exists.
    fw.publish_hook = [](CombatState*) { fw.lists[STATS_LIST_AREASTATS].clear(); };
    stats_refresh_windows(cs);
    EXPECT_EQ(stats.d()->row_count, 2u);
}

TEST_F(RefreshPass, AreaBuffsRowsAreReplacedWholeEvery950Ms)
{
    members(2);
    AreaBuffsPanel buffs;
    buffs.o()->lists[0][0] = SKILL_BOON;
    buffs.o()->exclude[1] = 1;
    fw.lists[STATS_LIST_AREABUFFS] = { &buffs.record };
    stats_refresh_windows(cs);
    AreaBuffsRow* first = buffs.d()->rows;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(buffs.d()->last_rebuild, fw.tick);
    // Bit 1 for exclude[1], stored with the rows it applies to.
    EXPECT_EQ(buffs.d()->exclude_mask, 2);
    fw.tick += 950;
    stats_refresh_windows(cs);
    EXPECT_EQ(buffs.d()->rows, first) << "not yet due";
    fw.tick += 1;
    // A smaller squad shows by the row count that the rows are new. Their address would not do,
    // since a new array may lie where a freed one was.
    members(1);
    stats_refresh_windows(cs);
    EXPECT_EQ(buffs.d()->row_count, 1u);
    EXPECT_EQ(buffs.d()->last_rebuild, fw.tick);
}

// --- history requests and trimming ------------------------------------------------------

TEST_F(RefreshPass, BackRequestReturnsToTheCurrentFightAndForces)
{
    members(2);
    history_of(3);
    fs->history_selected = fs->history;
    // Selection and pin are set directly, without a pick request, so the pass below has nothing to
    // do but go back.
    agent_pin_squad_fight(squad[0], fs->history);
    ASSERT_NE(agent_fight(squad[0])->pinned, nullptr);
    cs->history_back_request = 1;
    stats_refresh_windows(cs);
    EXPECT_EQ(cs->history_back_request, 0u);
    EXPECT_EQ(fs->history_selected, nullptr);
    EXPECT_EQ(agent_fight(squad[0])->pinned, nullptr);
    EXPECT_NE(agent_fight(squad[0])->pinned_holder, nullptr) << "the snapshot stays with the agent";
    EXPECT_EQ(stats_pass_report.forced, 1u);
}

TEST_F(RefreshPass, PickRequestPinsTheEntryForEveryMemberAndClearsTheRangeOverride)
{
    members(2);
    history_of(3);
    SquadHistoryEntry* picked = fs->history->older;
    cs->range_override_start = 5, cs->range_override_end = 9;
    // Both requests are open at once. Were the pick handled first, going back would undo it.
    cs->history_back_request = 1;
    cs->history_pick_request = picked;
    stats_refresh_windows(cs);
    EXPECT_EQ(fs->history_selected, picked) << "back first, then the pick";
    EXPECT_EQ(cs->history_pick_request, nullptr);
    EXPECT_EQ(cs->range_override_start, 0u);
    EXPECT_EQ(cs->range_override_end, 0u);
    EXPECT_EQ(stats_pass_report.forced, 1u);
    for (u32 i = 0; i < 2; i++) {
        ASSERT_NE(agent_fight(squad[i])->pinned, nullptr);
        // The pin is a snapshot of its own and not the history entry, so the two are matched by
        // their fight's start.
        EXPECT_EQ(agent_fight(squad[i])->pinned->fight_start, picked->fight_start);
    }
    EXPECT_EQ(agent_fight(squad[2])->pinned, nullptr) << "not a squad member";
    // TearDown resets the selection but not the members' pins; a pass with a back request takes
    // both away.
    cs->history_back_request = 1;
    stats_refresh_windows(cs);
}

// Each member's pinned share is what a walk of the whole list for that member
// alone keeps: the marked events it acts in (itself or through its minion)
// or is affected by, in the list's order, classified for it.
std::vector<QueuedEvent> share_of(AgentRecord* a, BlockPool* list, const u8* marks)
{
    std::vector<QueuedEvent> share;
    BlockPoolWalk walk;
    for (auto* e = (QueuedEvent*)block_pool_first(list, &walk); e; e = (QueuedEvent*)block_pool_next(list, &walk)) {
        // An event of a minion counts for its master, and the minion's own id is then not looked
        // at.
        u64 src = e->src_has_master ? e->src_master_id : e->ev.src_agent;
        u64 dst = e->dst_has_master ? e->dst_master_id : e->ev.dst_agent;
        // Ordinary events carry SC_NONE, so the mark at that index decides about them as well.
        // Source and target are tested together, so an event of a member on itself is kept once.
        if (!marks[e->ev.state_change] || (src != a->id && dst != a->id))
            continue;
        // Classified on a copy, because the list is walked again for the next member and has to
        // stay as it was.
        QueuedEvent c = *e;
        agent_classify_event(a, &c);
        share.push_back(c);
    }
    return share;
}

std::vector<QueuedEvent> pinned_events(AgentRecord* a)
{
    std::vector<QueuedEvent> got;
    FightSnapshot* h = agent_fight(a)->pinned;
    // No pin and a pin without events both give an empty result; the sizes checked by the caller
    // keep that from passing as equal.
    if (!h || !h->events)
        return got;
    BlockPoolWalk walk;
    for (auto* e = (QueuedEvent*)block_pool_first(h->events, &walk); e; e = (QueuedEvent*)block_pool_next(h->events, &walk))
        got.push_back(*e);
    return got;
}

TEST_F(RefreshPass, APickGivesEachMemberTheShareOfAWalkForItAlone)
{
    members(3);
    AgentRecord* a = squad[0];
    AgentRecord* b = squad[1];
    AgentRecord* c = squad[2];
    struct Case {
        AgentRecord* src;
        AgentRecord* dst;
        AgentRecord* src_master;
        AgentRecord* dst_master;
        u8 state_change, category, iff;
    } cases[] = {
        { a, boss, nullptr, nullptr, SC_NONE, CAT_STRIKEDAMAGE, 1 },       // a alone, hostile
        { boss, b, nullptr, nullptr, SC_NONE, CAT_STRIKEDAMAGE, 1 },       // b alone, affected
        { a, b, nullptr, nullptr, SC_NONE, CAT_BUFFAPPLY, 0 },             // both, friendly
        { b, a, nullptr, nullptr, SC_NONE, CAT_BUFFREMOVE, 0 },            // both, removal
        { a, a, nullptr, nullptr, SC_NONE, CAT_STRIKEHEAL, 0 },            // a on itself: one copy
        { boss, boss, c, nullptr, SC_NONE, CAT_STRIKEDAMAGE, 2 },          // c's minion acts
        { boss, boss, nullptr, a, SC_NONE, CAT_STRIKEDAMAGE, 1 },          // a's minion is hit
        { boss, boss, nullptr, nullptr, SC_NONE, CAT_STRIKEDAMAGE, 1 },    // nobody's
        { a, b, nullptr, nullptr, SC_AGENT_REMOVED, CAT_STATECHANGE, 0 },  // not a marked code
        { c, b, nullptr, nullptr, SC_ENTER_COMBAT, CAT_STATECHANGE, 3 },   // marked code
        { squad[3], a, nullptr, nullptr, SC_NONE, CAT_STRIKEDAMAGE, 1 },   // a non-member acts on a
    };
    // The cases alternate within each round, so a share that gathered its events case by case
    // would have them in the wrong order.
    for (u32 round = 0; round < 40; round++)
        for (const Case& k : cases) {
            QueuedEvent e = {};
            e.ev.time = 1000 + round;
            e.ev.src_agent = k.src->id;
            e.ev.dst_agent = k.dst->id;
            e.src_has_master = k.src_master != nullptr;
            e.src_master_id = k.src_master ? k.src_master->id : 0;
            e.dst_has_master = k.dst_master != nullptr;
            e.dst_master_id = k.dst_master ? k.dst_master->id : 0;
            e.ev.state_change = k.state_change;
            e.category = k.category;
            e.ev.iff = k.iff;
            e.ev.value = (i32)round;
            block_pool_push(fs->squad_events, &e);
        }
    combat_add_history_entry(cs);
    SquadHistoryEntry* picked = fs->history;
    cs->history_pick_request = picked;
    stats_refresh_windows(cs);
    ASSERT_EQ(fs->history_selected, picked);
    // Per round the first member has cases 1, 3, 4, 5, 7 and 11, the second has 2, 3, 4 and 10,
    // and the third has 6 and 10. Forty rounds make 240, 160 and 80.
    const u32 expected_sizes[] = { 6 * 40, 4 * 40, 2 * 40 };
    for (u32 i = 0; i < 3; i++) {
        std::vector<QueuedEvent> want = share_of(squad[i], picked->squad_events, cs->statechange_marks);
        std::vector<QueuedEvent> got = pinned_events(squad[i]);
        // The reference is checked against fixed numbers too, so two walks that are wrong in the
        // same way do not pass for equal.
        EXPECT_EQ(want.size(), expected_sizes[i]) << "member " << i;
        ASSERT_EQ(got.size(), want.size()) << "member " << i;
        for (size_t k = 0; k < got.size(); k++)
            ASSERT_EQ(memcmp(&got[k], &want[k], sizeof(QueuedEvent)), 0) << "member " << i << " event " << k;
        EXPECT_EQ(agent_fight(squad[i])->pinned->fight_start, picked->fight_start);
    }
    cs->history_back_request = 1;
    stats_refresh_windows(cs);
}

struct PassOnThread {
    CombatState* cs;
};
// The thread reads the argument from the test's stack, so the test has to wait for the thread
// before it returns.
DWORD WINAPI pass_on_thread(void* p)
{
    stats_refresh_windows(((PassOnThread*)p)->cs);
    return 0;
}

// The game thread's combat-flag detour waits for the fight lock: a pick pins
// the members (a walk of the whole list) without holding it. The pass is
// held at a member's lock, where it installs that member's pin.
TEST_F(RefreshPass, APickPinsTheMembersWithoutTheFightLock)
{
    members(3);
    history_of(1);
    SquadHistoryEntry* picked = fs->history;
    cs->history_pick_request = picked;
    // Taken before the pass starts, so the pass stops at this member with its pinning half done.
    agent_lock(squad[1]);
    // Read while this thread is the sole owner; a second thread that queues for the lock changes
    // the value.
    LONG held = squad[1]->lock.LockCount;
    PassOnThread arg = { cs };
    HANDLE pass = CreateThread(nullptr, 0, pass_on_thread, &arg, 0, nullptr);
    ASSERT_NE(pass, nullptr);
    bool waits = wait_until([&] { return squad[1]->lock.LockCount != held; }, 60000);
    // Tried while the pass still waits for the member, and from another thread than the pass. A
    // critical section lets its own owner in again, so a try on the pass's thread would prove
    // nothing.
    bool fight_lock_free = TryEnterCriticalSection(&cs->fight_lock) != 0;
    if (fight_lock_free)
        combat_fight_unlock(cs);
    // Has to come before the wait, as the pass cannot finish while this lock is held.
    agent_unlock(squad[1]);
    ASSERT_EQ(WaitForSingleObject(pass, 60000), WAIT_OBJECT_0);
    CloseHandle(pass);
    // Checked only after the thread has ended and the locks are free, so a failure leaves neither
    // behind.
    EXPECT_TRUE(waits) << "the pass never came to the member's lock";
    EXPECT_TRUE(fight_lock_free) << "the fight lock was held while pinning";
    for (u32 i = 0; i < 3; i++)
        ASSERT_NE(agent_fight(squad[i])->pinned, nullptr);
    cs->history_back_request = 1;
    stats_refresh_windows(cs);
}

// The picker stores a pointer; trimming may have freed that entry before the
// pass comes to it.
TEST_F(RefreshPass, APickOfAnEntryNoLongerKeptIsDropped)
{
    members(1);
    history_of(2);
    // An entry outside the history chain, standing for a pointer whose entry was dropped after the
    // choice.
    SquadHistoryEntry gone = {};
    cs->history_pick_request = &gone;
    stats_refresh_windows(cs);
    EXPECT_EQ(cs->history_pick_request, nullptr);
    EXPECT_EQ(fs->history_selected, nullptr);
    EXPECT_EQ(agent_fight(squad[0])->pinned, nullptr);
}

TEST_F(RefreshPass, SquadHistoryShrinksByOneEntryPerPassAndDropsTheSelection)
{
    // High enough that memory does not trim anything here, which leaves the length as the single
    // limit.
    settings->target_mb_usage = 100000;
    history_of(5);
    // history_of does not remove entries, so what earlier tests left beyond five is trimmed first.
    while (history_count() > 5)
        stats_refresh_windows(cs);
    // Below the smallest length allowed; the pass raises it to 2 in the setting itself.
    settings->history_length = 0;
    SquadHistoryEntry* oldest = fs->history;
    while (oldest->older)
        oldest = oldest->older;
    // The oldest entry is the one trimmed next, so the selection points at what this pass frees.
    fs->history_selected = oldest;
    stats_refresh_windows(cs);
    EXPECT_EQ(settings->history_length, 2u);
    EXPECT_EQ(history_count(), 4u);
    EXPECT_EQ(fs->history_selected, nullptr) << "the selected entry was dropped";
    stats_refresh_windows(cs);
    stats_refresh_windows(cs);
    EXPECT_EQ(history_count(), 2u);
    // At the limit a further pass takes nothing away.
    stats_refresh_windows(cs);
    EXPECT_EQ(history_count(), 2u);

    // Over the memory target: two entries stay, a third goes once per pass.
    settings->history_length = 10;
    // With a target of 0 the memory in use is over it, while the length of 10 would let the
    // entries stay.
    settings->target_mb_usage = 0;
    stats_refresh_windows(cs);
    EXPECT_EQ(history_count(), 2u);
    history_of(3);
    stats_refresh_windows(cs);
    EXPECT_EQ(history_count(), 2u);
}

// Trimming the picked entry returns the members' pins to the current fight
// with the selection, so the rows do not go on showing the dropped fight.
TEST_F(RefreshPass, TrimmingThePickedEntryAlsoReturnsThePinsToTheCurrentFight)
{
    members(2);
    settings->target_mb_usage = 100000;
    history_of(3);
    // One less than there are, so exactly one entry, the oldest, is too many. With at least three
    // entries the length does not fall below the minimum of 2.
    settings->history_length = history_count() - 1;
    SquadHistoryEntry* oldest = fs->history;
    while (oldest->older)
        oldest = oldest->older;
    cs->history_pick_request = oldest;
    stats_refresh_windows(cs); // pinned, then trimmed in the same pass
    EXPECT_EQ(fs->history_selected, nullptr);
    // Requests are handled before trimming, so this one waits for the next pass; until then the
    // members still have their pins.
    EXPECT_EQ(cs->history_back_request, 1u) << "back to the current fight is asked with the drop";
    stats_refresh_windows(cs);
    EXPECT_EQ(cs->history_back_request, 0u);
    for (u32 i = 0; i < 2; i++)
        EXPECT_EQ(agent_fight(squad[i])->pinned, nullptr) << "member " << i;
}

TEST_F(RefreshPass, PersonalHistoriesOfMembersAndTheSelfShadowShrinkOnePerPass)
{
    members(1);
    settings->target_mb_usage = 100000;
    settings->history_length_individual = 2;
    // Replaces the agent's chain with n zeroed snapshots. They come from the heap because the pass
    // and history_chain_free give them back there; n = 0 leaves the chain empty.
    auto fill = [](AgentRecord* a, u32 n) {
        AgentFightData* d = agent_fight(a);
        history_chain_free(d->history);
        d->history = nullptr;
        for (u32 i = 0; i < n; i++) {
            auto* s = (FightSnapshot*)heap_alloc(sizeof(FightSnapshot));
            memset(s, 0, sizeof(*s));
            s->older = d->history;
            d->history = s;
        }
    };
    auto length = [](AgentRecord* a) {
        u32 n = 0;
        for (FightSnapshot* s = agent_fight(a)->history; s; s = s->older)
            n++;
        return n;
    };
    // Lengths after one pass are 4, 5 and 3, after three passes 2, 5 and 2. The non-member's chain
    // stays whole, and the shadow's stops at the limit one pass earlier than the member's.
    fill(squad[0], 5);
    fill(squad[1], 5); // not a member
    fill(cs->self_shadow, 4);
    stats_refresh_windows(cs);
    EXPECT_EQ(length(squad[0]), 4u);
    EXPECT_EQ(length(squad[1]), 5u);
    EXPECT_EQ(length(cs->self_shadow), 3u);
    stats_refresh_windows(cs);
    stats_refresh_windows(cs);
    EXPECT_EQ(length(squad[0]), 2u);
    EXPECT_EQ(length(cs->self_shadow), 2u);
    // No pass trims a non-member, so its chain is emptied by hand for the tests that follow.
    fill(squad[1], 0);
}

// --- the overlay's connection ------------------------------------------------------------

TEST_F(RefreshPass, TheOverlaysPointsReachTheRegistrysWindowsOnTheCurrentMapKind)
{
    MainState* ms = main_state_get();
    ms->settings_file_path = nullptr;
    PanelRegistry* registry = panel_registry_get();
    panel_registry_construct(registry);
    // Replaces the fake points from SetUp with the overlay's own, so from here on the pass sees
    // the registry's windows and not those in fw.
    stats_window_points_connect();
    members(2);
    PanelRecord* first = panel_make_numbered(registry, PANEL_AREASTATS, 0, nullptr, L"missing.ini");
    PanelRecord* second = panel_make_numbered(registry, PANEL_AREASTATS, 1, nullptr, L"missing.ini");
    PanelRecord* buffs = panel_make_numbered(registry, PANEL_AREABUFFS, 0, nullptr, L"missing.ini");
    u8* first_bytes = (u8*)&first->visible;
    u8* buff_bytes = (u8*)&buffs->visible;
    // The two windows are set the opposite way round, so a mixed-up map kind would show in both.
    first_bytes[PANEL_PVE_BYTE] = 0, first_bytes[PANEL_WVW_BYTE] = 1;
    buff_bytes[PANEL_PVE_BYTE] = 1, buff_bytes[PANEL_WVW_BYTE] = 0;
    struct Case {
        u16 pve, wvw;
        u32 first_shown, buffs_shown;
    };
    // The stats window shows in the second case and the buff window in the first. On neither map
    // kind both are hidden, whatever their bytes say.
    const Case cases[] = { { 1, 0, 0, 1 }, { 0, 1, 1, 0 }, { 0, 0, 0, 0 } };
    for (const Case& c : cases) {
        cs->map_pve = c.pve, cs->map_wvw = c.wvw;
        EXPECT_EQ(areastats_is_visible(first), c.first_shown);
        EXPECT_EQ(areabuffs_is_visible(buffs), c.buffs_shown);
    }
    cs->map_wvw = 0;
    // The last case left both map kinds at 0, so the pass runs with hidden windows, which still
    // get their rows.
    cs->refresh_request = 1;
    stats_refresh_windows(cs);
    EXPECT_EQ(stats_pass_report.areastats_rebuilt, 2u);
    EXPECT_EQ(stats_pass_report.areabuffs_rebuilt, 1u);
    auto* d = (AreaStatsData*)second->data;
    EXPECT_EQ(d->row_count, 2u);
    EXPECT_EQ(d->row_agents[1], squad[1]);
    auto* b = (AreaBuffsData*)buffs->data;
    EXPECT_EQ(b->row_count, 2u);
    // The window was made with index 0; the number in its data counts from 1.
    EXPECT_EQ(b->window_number, 1u);
    stats_window_points = {};
}

TEST(RefreshPassConnection, ThePassFollowsThePollOnThe100MsThread)
{
    // Counted relative to what is there already. The first connect must be the first in the
    // process, or it would add nothing and the assertion below would fail.
    u32 before = tick_passes_100ms.count;
    stats_refresh_connect();
    ASSERT_EQ(tick_passes_100ms.count, before + 1);
    stats_refresh_connect();
    EXPECT_EQ(tick_passes_100ms.count, before + 1) << "registered once";
}

} // namespace
