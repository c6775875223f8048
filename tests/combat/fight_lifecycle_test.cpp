/*
 * Tests for the life of a squad fight: whether its log is saved, how it starts and stops, which
 * agents and events the log holds, and how squad and personal histories are kept and trimmed. The
 * FightLifecycle tests share one world and one FightState, move time by hand through clock_ms and
 * call combat_frame_update so that the fight code reacts. Where take_job is installed, a save ends
 * in handed_job, whose lists the test reads before the job is freed. World, agents and histories
 * outlive a test, so each test has to undo what TearDown does not restore.
 */
#include <gtest/gtest.h>
#include <string>
#include "foundation/clock.h"
#include "tests/combat/fight_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using namespace fightfx;

// The save decision, row by row: what the settings and the fight were, and
// the line written (empty when the log is saved).
struct DecisionRow {
    const char* what;
    u32 saving, savewvw, minsq, maxsq, pctsq, minenemy;
    FightFacts facts;
    const char* line;
    // Expected filing in the squad history, which does not follow from the save: the unengaged PvE
    // fight is saved with 0 here, while the short PvE fight is refused and still has 1.
    int history;
};

// Each refused row spoils one fact or setting of a fight that would otherwise be saved, so the
// line can only come from that condition.
TEST(SaveDecision, TheFirstUnmetConditionNamesTheLine)
{
    //            seconds pve maplog wvw members enemies squad boss players
    const FightFacts pve = { 30, 1, 0, 0, 10, 0, 10, 1, 1 };
    // boss_interact is 0 here and the fight is still saved. In WvW the line "no boss interact" is
    // written when enemy_players_engaged is 0.
    const FightFacts wvw = { 30, 0, 0, 1, 10, 3, 10, 0, 1 };
    FightFacts pve_short = pve, pve_no_boss = pve, none = pve, wvw_few = wvw, wvw_half = wvw, wvw_empty = wvw,
               wvw_no_enemy = wvw, wvw_unengaged = wvw, pve_unengaged = pve;
    pve_short.seconds = 9;
    pve_no_boss.boss_interact = 0;
    none.mode_pve = 0;
    wvw_few.squad_members = 4;
    wvw_half.squad_size_last_pass = 21; // 10 of 21 is below half
    wvw_empty.squad_size_last_pass = 0;
    wvw_no_enemy.enemies = 0;
    wvw_unengaged.enemy_players_engaged = 0;
    pve_unengaged.enemy_players_engaged = 0;
    const std::string prefix = "evtc: <c=#FFFF60>log not saved due to ";
    // The numbers follow the order saving, savewvw, minsq, maxsq, pctsq, minenemy. With maxsq 9
    // the 10 members are one too many, while pctsq 250 passes at 10 of 10, because the share asked
    // for is cut to 100.
    const DecisionRow rows[] = {
        { "pve fight saved", 1, 0, 5, 50, 50, 1, pve, nullptr, 1 },
        { "no map class", 1, 1, 5, 50, 50, 1, none, "invalid map type", 0 },
        { "pve saving off", 0, 1, 5, 50, 50, 1, pve, "saving disabled", 1 },
        { "wvw saving off", 1, 0, 5, 50, 50, 1, wvw, "saving disabled", 1 },
        { "short pve fight", 1, 0, 5, 50, 50, 1, pve_short, "short duration", 1 },
        { "pve without boss interact", 1, 0, 5, 50, 50, 1, pve_no_boss, "no boss interact", 1 },
        { "pve fight without player damage is saved but not filed", 1, 0, 5, 50, 50, 1, pve_unengaged, nullptr, 0 },
        { "wvw fight saved", 0, 1, 5, 50, 50, 1, wvw, nullptr, 1 },
        { "wvw squad minimum", 0, 1, 5, 50, 50, 1, wvw_few, "unmet condition (squad minimum)", 0 },
        { "wvw squad maximum", 0, 1, 5, 9, 50, 1, wvw, "unmet condition (squad maximum)", 0 },
        { "a maximum of 50 or more is no maximum", 0, 1, 5, 50, 50, 1, wvw, nullptr, 1 },
        { "wvw squad percent", 0, 1, 5, 50, 50, 1, wvw_half, "unmet condition (squad percent)", 0 },
        { "an empty squad never meets the share", 0, 1, 5, 50, 50, 1, wvw_empty, "unmet condition (squad percent)", 0 },
        { "a share above 100 counts as 100", 0, 1, 5, 50, 250, 1, wvw, nullptr, 1 },
        { "wvw enemy minimum", 0, 1, 5, 50, 50, 1, wvw_no_enemy, "unmet condition (enemy minimum)", 0 },
        { "wvw without enemy players engaged", 0, 1, 5, 50, 50, 1, wvw_unengaged, "no boss interact", 1 },
    };
    for (const DecisionRow& r : rows) {
        SettingsBlock s = {};
        fight_settings_defaults(&s);
        s.boss_encounter_saving = r.saving, s.boss_encounter_savewvw = r.savewvw;
        s.boss_encounter_minsq = r.minsq, s.boss_encounter_maxsq = r.maxsq, s.boss_encounter_pctsq = r.pctsq;
        s.boss_encounter_minenemy = r.minenemy;
        SaveDecision d = fight_save_decide(&s, &r.facts);
        EXPECT_EQ(d.save, r.line == nullptr) << r.what;
        EXPECT_EQ(d.history, r.history) << r.what;
        if (r.line) {
            char line[384];
            fight_not_saved_line(d.failed, line, sizeof(line));
            EXPECT_EQ(std::string(line), prefix + r.line + "</c>") << r.what;
        }
    }
}

// The job last passed to take_job, owned by the tests from then on. TearDown frees it; a test that
// takes a second job must free and clear the first, because take_job overwrites the pointer.
LogSaveJob* handed_job;
int take_job(LogSaveJob* job)
{
    handed_job = job;
    return 1;
}

// member and second are static and made once, so their records and personal histories carry over
// from test to test, as does the world they live in. Each test begins with member in combat,
// second out of it and no map class set.
class FightLifecycle : public testing::Test {
protected:
    CombatState* cs = world();
    FightState* fs = fight_state_get();
    SettingsBlock* settings = fight_settings();
    // Copied when the fixture object is built, which GoogleTest does anew for each test, so
    // TearDown can put back settings changed by the test or by the trimming code.
    SettingsBlock kept_settings = *settings;
    static inline AgentRecord* member;
    static inline AgentRecord* second;
    void SetUp() override
    {
        if (!member) {
            member = live_agent(21, AGENT_KIND_PLAYER, 1);
            second = live_agent(22, AGENT_KIND_PLAYER, 1);
        }
        // Large enough that a test can place a start some seconds back, as with clock_ms - 5000,
        // without the unsigned time passing below zero.
        clock_ms = 10'000'000;
        fight_hooks()->now = test_clock;
        member->in_combat = 1;
        second->in_combat = 0;
        cs->map_wvw = cs->map_pve = cs->map_log_map = 0;
    }
    void TearDown() override
    {
        // A fight still running is stopped while the test's clock, settings and save hook are in
        // place. A job handed over by this stop is freed below.
        if (cs->fight_start)
            combat_fight_stop(cs);
        cs->restart_pending = 0;
        *settings = kept_settings;
        fight_hooks()->now = nullptr;
        fight_hooks()->log_save_start = nullptr;
        if (handed_job)
            log_save_job_free(handed_job);
        handed_job = nullptr;
    }
    // Steps of 16 ms run on to the first frame at or past ms. Counted from a fight's start, 2000
    // ends exactly at 2000 after 125 frames, 14,990 at 14,992 and 15,100 at 15,104.
    void frames_until(u64 ms)
    {
        while (clock_ms < ms) {
            clock_ms += 16;
            combat_frame_update(cs);
        }
    }
};

TEST_F(FightLifecycle, NoStopWithin2000MsThenStopOnceTheLastMemberLeftCombat)
{
    combat_fight_start(cs);
    ASSERT_EQ(cs->fight_start, clock_ms);
    EXPECT_STREQ(newest_line(MSGLOG_ENGINE), "squad: <c=#FFFF60>combat started</c>");
    EXPECT_EQ(cs->target_mode, 3u);
    EXPECT_EQ(fs->target_species, 1u);
    u64 start = cs->fight_start;

    // second is out of combat as well, so neither of the two fights now. The frame at exactly 2000
    // ms still has to leave the fight running.
    member->in_combat = 0;
    frames_until(start + 2000);
    EXPECT_EQ(cs->fight_start, start) << "idle within the first 2000 ms";
    member->in_combat = 1;
    second->in_combat = 1;
    frames_until(start + 8000);
    EXPECT_EQ(cs->fight_start, start) << "members still fight";
    member->in_combat = 0;
    frames_until(start + 9000);
    EXPECT_EQ(cs->fight_start, start) << "one member still fights";
    second->in_combat = 0;
    clock_ms += 16;
    combat_frame_update(cs);
    EXPECT_EQ(cs->fight_start, 0u);
    // The save decision writes its line before the stop is announced, hence the order of the two
    // lines. No map flag is set, so the reason given is the map type.
    EXPECT_STREQ(line_before_newest(MSGLOG_ENGINE), "evtc: <c=#FFFF60>log not saved due to invalid map type</c>");
    EXPECT_STREQ(newest_line(MSGLOG_ENGINE), "squad: <c=#FFFF60>combat stopped</c>");
    EXPECT_EQ(cs->restart_pending, 0);
}

// member stays in combat throughout, so the stop comes from inactivity and not from members
// leaving combat. restart_pending tells the two apart: it is 1 here and 0 after the stop in the
// test above.
TEST_F(FightLifecycle, WvwInactivityStopsTheFightAndLeavesARestartPending)
{
    cs->map_wvw = 1;
    combat_fight_start(cs);
    EXPECT_EQ(cs->mode_wvw, 1);
    EXPECT_EQ(cs->target_name, cs->name_wvw);
    u64 start = cs->fight_start;
    frames_until(start + 14'990);
    EXPECT_EQ(cs->fight_start, start) << "not yet inactive for wvwinactive seconds";
    frames_until(start + 15'100);
    EXPECT_EQ(cs->fight_start, 0u);
    EXPECT_EQ(cs->restart_pending, 1);
    EXPECT_STREQ(line_before_newest(MSGLOG_ENGINE), "evtc: <c=#FFFF60>log not saved due to saving disabled</c>");
    EXPECT_STREQ(newest_line(MSGLOG_ENGINE), "squad: <c=#FFFF60>combat stopped (WvW)</c>");
}

const wchar_t* self_guild_name(void*)
{
    return L"Guild of Self";
}

// Follows a saved fight from start to hand-over: the header and the player's names are taken at
// the start, the agent table and the team events are completed at the stop, then the list goes to
// the job and a new one takes its place in FightState.
TEST_F(FightLifecycle, ASavedFightHandsItsListsToTheSaveCodeAndFilesTheHistory)
{
    cs->map_pve = 1;
    settings->boss_encounter_saving = 1;
    fight_hooks()->log_save_start = take_job;
    // The local player, whose game player belongs to a guild.
    static void* table[4] = {};
    alignas(16) static u8 player[0x100];
    // The slot values set below are byte offsets into this table: 8 picks table[1], the
    // character's player, and 16 picks table[2], the player's guild. Both return the same buffer,
    // which therefore acts as player and guild at once.
    table[1] = table[2] = (void*)+[](void*) -> void* { return player; };
    fake::put<u64>(player, 0, (u64)table);
    u8* character = fake::agents_by_instance()[21]->character;
    fake::put<u64>(character, 0, (u64)table);
    fake::put<u8>(character, fake::STATE_OFFSET, 8); // the local player's character
    fake::set_slot_value(PR_CHARACTER_GET_PLAYER_VT, 8);
    fake::set_slot_value(PR_PLAYER_GET_GUILD_VT, 16);
    fake::set_slot(PR_GUILD_GET_NAME, (void*)self_guild_name);
    // cs->self, the name and the fake slots are put back right after the start. The job must still
    // read "Self" and the guild's name at the stop, which works only if both texts were captured
    // when the fight began.
    AgentRecord* self_before = cs->self;
    cs->self = member;
    char name_before[AGENT_NAME_BYTES];
    memcpy(name_before, member->name, AGENT_NAME_BYTES);
    snprintf(member->name, AGENT_NAME_BYTES, "%s", "Self");
    combat_fight_start(cs);
    cs->self = self_before;
    memcpy(member->name, name_before, AGENT_NAME_BYTES);
    fake::put<u64>(character, 0, 0);
    fake::put<u8>(character, fake::STATE_OFFSET, 0);
    fake::set_slot_value(PR_CHARACTER_GET_PLAYER_VT, 0);
    fake::set_slot_value(PR_PLAYER_GET_GUILD_VT, 0);
    fake::set_slot_value(PR_GUILD_GET_NAME, 0);
    // Set by hand, as no events are fed in: a PvE fight needs boss_interact to be saved and
    // enemy_players_engaged to be filed in the history.
    fs->boss_interact = 1;
    fs->enemy_players_engaged = 1;
    // Kept before the stop, which replaces fs->fight_log. The job must carry this very list and
    // not a copy.
    BlockPool* log = fs->fight_log;
    u32 header_events = block_pool_count(log);
    EXPECT_GE(header_events, 8u);
    SquadHistoryEntry* before = fs->history;
    clock_ms += 12'000;
    member->in_combat = 0;
    combat_frame_update(cs);
    ASSERT_NE(handed_job, nullptr);
    EXPECT_EQ(handed_job->events, log);
    EXPECT_NE(fs->fight_log, log);
    EXPECT_EQ(handed_job->species_id, 1u);
    EXPECT_EQ(handed_job->subject_name, cs->name_pve);
    EXPECT_STREQ(handed_job->player_name, L"Self");
    EXPECT_STREQ(handed_job->guild_text, L"Guild of Self");
    // Both squad members are in the agent table; each gave a team event.
    EXPECT_EQ(block_pool_count(handed_job->agents), 2u);
    EXPECT_EQ(block_pool_count(log), header_events + 2);
    // Agent tables grow large in big fights: their blocks are sized as the
    // fight's event lists are.
    const u32 agents_per_block = pool_items_per_block(sizeof(LogAgentEntry), 8);
    EXPECT_EQ(handed_job->agents->items_per_block, agents_per_block);
    EXPECT_EQ(fs->fight_log_agents->items_per_block, agents_per_block);
    EXPECT_STREQ(newest_line(MSGLOG_ENGINE), "squad: <c=#FFFF60>combat stopped (PvE)</c>");
    ASSERT_NE(fs->history, before);
    EXPECT_EQ(fs->history->older, before);
    EXPECT_EQ(fs->history->count, 2u);
}

// The log's agent table is built from the live agents when the fight stops:
// an agent gone before that (a boss part that despawned, a player who left
// the squad) must already be in it, or its events name nobody.
TEST_F(FightLifecycle, AgentsThatLeaveDuringTheFightStayInTheSavedLogsAgentTable)
{
    cs->map_pve = 1;
    settings->boss_encounter_saving = 1;
    fight_hooks()->log_save_start = take_job;
    combat_fight_start(cs);
    fs->boss_interact = 1;
    AgentRecord* add = live_agent(31, AGENT_KIND_CHARACTER, 0);
    // Marks the agent as met by the squad in this fight. The mark is the fight's start time, so
    // one left from an earlier fight does not match.
    agent_fight(add)->last_squad_contact_fight = cs->fight_start;
    AgentRecord* leaver = live_agent(32, AGENT_KIND_PLAYER, 1);
    strcpy(leaver->account, ":leaver.1234");
    leaver->subgroup = 3;
    u64 add_id = add->id, leaver_id = leaver->id;
    // Two ways of going: add is removed outright, while leaver gives up its membership but keeps
    // its record, which is why it is removed at the end of the test.
    agent_remove(add);
    agent_leave_squad(leaver);
    clock_ms += 12'000;
    member->in_combat = 0;
    combat_frame_update(cs);
    ASSERT_NE(handed_job, nullptr);
    const LogAgentEntry* found_add = nullptr;
    const LogAgentEntry* found_leaver = nullptr;
    BlockPoolWalk walk;
    for (auto* e = (LogAgentEntry*)block_pool_first(handed_job->agents, &walk); e;
         e = (LogAgentEntry*)block_pool_next(handed_job->agents, &walk)) {
        if (e->id == add_id)
            found_add = e;
        if (e->id == leaver_id)
            found_leaver = e;
    }
    EXPECT_NE(found_add, nullptr) << "removed during the fight";
    ASSERT_NE(found_leaver, nullptr) << "left the squad during the fight";
    EXPECT_EQ(found_leaver->squad, 2) << "written while still a squad member";
    // The name field packs name, account and subgroup one after another, each with its own
    // terminator, so the account starts one byte past the name's end.
    EXPECT_STREQ(&found_leaver->name[strlen(found_leaver->name) + 1], ":leaver.1234");
    agent_remove(leaver);
}

// Leaving the map (the local player's agent goes) ends the whole-map log.
TEST_F(FightLifecycle, RemovingTheLocalPlayersAgentSavesTheRunningMapLog)
{
    fight_hooks()->log_save_start = take_job;
    cs->map_log_map = 1;
    settings->boss_encounter_savemap = 1;
    combat_map_log_start(cs);
    ASSERT_NE(fs->map_log_start, 0);
    AgentRecord* me = live_agent(33, AGENT_KIND_PLAYER, 1);
    // The removal has to hit the agent in cs->self: that is what ends the map log and sets self
    // back to none_agent.
    cs->self = me;
    agent_remove(me);
    EXPECT_EQ(cs->self, cs->none_agent);
    EXPECT_EQ(fs->map_log_start, 0) << "no map log runs after the save";
    ASSERT_NE(handed_job, nullptr);
    EXPECT_EQ(handed_job->target_mode, 2u);
    EXPECT_EQ(handed_job->subject_name, cs->map_name);
}

void process_at_once(QueuedEvent* qe)
{
    combat_process_event(combat_state_get(), qe);
}

u32 dead_life_state(AgentRecord*)
{
    return 1;
}

// The worker may take an event the moment it is queued: what the start
// queues about the agents (here: a member already dead) belongs to the fight.
TEST_F(FightLifecycle, WhatTheStartQueuesAboutTheAgentsGoesIntoTheFightLog)
{
    clock_ms = tick_now();
    EventSink kept_sink = event_sink;
    // This sink processes each event before the queueing call returns, so the fight's list must
    // already be in place when the start queues events about agents; otherwise dead would stay 0.
    // The life state hook reports whichever agent it is asked about as dead, hence the count by
    // member's id.
    event_sink = process_at_once;
    cs->hooks.life_state = dead_life_state;
    combat_fight_start(cs);
    cs->hooks.life_state = nullptr;
    event_sink = kept_sink;
    u32 dead = 0;
    BlockPoolWalk walk;
    for (auto* e = (QueuedEvent*)block_pool_first(fs->fight_log, &walk); e;
         e = (QueuedEvent*)block_pool_next(fs->fight_log, &walk))
        if (e->ev.state_change == SC_CHANGE_DEAD && e->ev.src_agent == member->id)
            dead++;
    EXPECT_EQ(dead, 1u);
}

TEST_F(FightLifecycle, ALongNameIsCutSoNameAccountAndSubgroupStayInTheirField)
{
    AgentRecord* a = live_agent(23, AGENT_KIND_PLAYER, 1);
    memset(a->name, 'n', AGENT_NAME_BYTES - 1);
    a->name[AGENT_NAME_BYTES - 1] = 0;
    strcpy(a->account, ":account.1234");
    a->subgroup = 7;
    BlockPool* agents = block_pool_new(16, sizeof(LogAgentEntry));
    BlockPool* events = block_pool_new(16, sizeof(QueuedEvent));
    ASSERT_EQ(combat_write_log_agent(cs, a, agents, events, 1), 1);
    BlockPoolWalk walk;
    auto* e = (LogAgentEntry*)block_pool_first(agents, &walk);
    ASSERT_NE(e, nullptr);
    // The 59 characters fill bytes 0 to 58 and their terminator is byte 59. Byte 60 ends an empty
    // account and the subgroup starts at 61, so a long name costs the account its place but not
    // the subgroup.
    EXPECT_EQ(strlen(e->name), 59u);
    EXPECT_EQ(e->name[60], 0) << "no room left for the account but its terminator";
    EXPECT_STREQ(&e->name[61], "7");
    EXPECT_EQ(e->squad, 2);
    EXPECT_EQ(e->engaged, 0);
    EXPECT_EQ(e->kind_id, a->profession);

    // A short name keeps the whole account.
    AgentRecord* b = live_agent(24, AGENT_KIND_PLAYER, 1);
    strcpy(b->name, "Short");
    b->subgroup = 12;
    ASSERT_EQ(combat_write_log_agent(cs, b, agents, events, 1), 1);
    block_pool_first(agents, &walk);
    auto* f = (LogAgentEntry*)block_pool_next(agents, &walk);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->name, "Short");
    // "Short" ends with its terminator at byte 5, the account takes 6 to 11 and its terminator 12,
    // so the subgroup follows at 13.
    EXPECT_STREQ(&f->name[6], ":.0000");
    EXPECT_STREQ(&f->name[13], "12");
    // An agent gets one entry per log. The refused write adds nothing to events either, which stay
    // at one for a and one for b.
    EXPECT_EQ(combat_write_log_agent(cs, b, agents, events, 1), 0) << "already in this log";
    EXPECT_EQ(block_pool_count(events), 2u);
    block_pool_delete(agents);
    block_pool_delete(events);
    // Otherwise both would count as squad members in the tests run afterwards in this world.
    a->squad_member = b->squad_member = 0;
}

TEST_F(FightLifecycle, AHistoryEntryCutsTheTargetsNameOnAWholeCharacter)
{
    // 40 two-byte characters: 80 bytes for the entry's 64.
    NameRecord boss = {};
    std::string name;
    for (int i = 0; i < 40; i++)
        name += "\xD0\x96";
    snprintf(boss.text, sizeof(boss.text), "%s", name.c_str());
    // boss lives on this test's stack, so the world's pointer has to go back before the test
    // returns.
    NameRecord* kept = cs->target_name;
    cs->target_name = &boss;
    combat_add_history_entry(cs);
    cs->target_name = kept;
    // The entry has room for 63 bytes and a terminator. A plain cut at 63 would keep half of the
    // 32nd character, so 31 whole characters, 62 bytes, remain.
    EXPECT_EQ(std::string(fs->history->target_name), name.substr(0, 62));
}

TEST_F(FightLifecycle, SquadHistoryIsTrimmedToItsLimitOneEntryPerPass)
{
    for (int i = 0; i < 5; i++)
        combat_add_history_entry(cs);
    auto count = [&] {
        u32 n = 0;
        for (SquadHistoryEntry* e = fs->history; e; e = e->older)
            n++;
        return n;
    };
    // At least five, not exactly: the chain may hold entries from earlier tests, so the next
    // checks compare with a count taken here.
    ASSERT_GE(count(), 5u);
    settings->history_length = 0;
    u32 before = count();
    // A limit below 2 is raised to 2 in the settings themselves, and one pass drops one entry even
    // when several are over the limit.
    combat_trim_squad_history(cs);
    EXPECT_EQ(settings->history_length, 2u);
    EXPECT_EQ(count(), before - 1);
    for (int i = 0; i < 20; i++)
        combat_trim_squad_history(cs);
    EXPECT_EQ(count(), 2u);

    // Over the memory target (whole megabytes in use) the chain shrinks too,
    // one entry per pass, down to two.
    for (int i = 0; i < 3; i++)
        combat_add_history_entry(cs);
    // A limit of 10 is out of reach for five entries, which leaves memory as the cause of
    // trimming. The shift below rounds down: with 5.9 MB in use it gives 5, and a target of 5 does
    // not count as exceeded.
    settings->history_length = 10;
    u32 megabytes = (u32)(heap_bytes_in_use >> 20);
    // With less than one megabyte in use, even a target of 0 would not be exceeded and the last
    // part could not trim.
    ASSERT_GT(megabytes, 0u);
    settings->target_mb_usage = megabytes;
    combat_trim_squad_history(cs);
    EXPECT_EQ(count(), 5u) << "within the target's last megabyte";
    settings->target_mb_usage = 0;
    combat_trim_squad_history(cs);
    EXPECT_EQ(count(), 4u);
    for (int i = 0; i < 20; i++)
        combat_trim_squad_history(cs);
    EXPECT_EQ(count(), 2u);
}

// agent_end_fight answers 0 when the fight goes on, 1 when it ends without a snapshot and 2 when
// it ends with one stored in the agent's history.
TEST_F(FightLifecycle, PersonalHistoryKeepsSnapshotsOfEngagedFightsToItsLimit)
{
    AgentRecord* a = member;
    AgentFightData* d = agent_fight(a);
    // member is shared between tests, so its old chain is dropped to let the counts start from
    // zero. The pointer is cleared because the chain it named is gone.
    history_chain_free(d->history);
    d->history = nullptr;
    auto fight = [&](u64 length, int engaged) {
        a->fight_start = clock_ms;
        clock_ms += length;
        a->last_activity = clock_ms;
        d->player_engaged = (u16)engaged;
        return agent_end_fight(a, 0);
    };
    EXPECT_EQ(fight(1000, 1), 0) << "too early to end";
    a->fight_start = clock_ms - 1000;
    a->last_activity = clock_ms;
    EXPECT_EQ(agent_end_fight(a, 1), 1) << "forced, but shorter than 2200 ms";
    EXPECT_EQ(fight(5000, 0), 1) << "never engaged by a player";
    // Lengths 5000 to 5003 tell the snapshots apart: the newest has 5003, shown in whole seconds
    // as 5s, and has to survive the trimming.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(fight(5000 + i, 1), 2);
    u32 n = 0;
    for (FightSnapshot* s = d->history; s; s = s->older)
        n++;
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(d->player_engaged, 0);
    EXPECT_STREQ(d->history->duration, "5s");
    settings->history_length_individual = 1;
    // A target far above the use keeps memory out of this part, so the length limit, raised from 1
    // to 2, does the trimming.
    settings->target_mb_usage = 100000;
    for (int i = 0; i < 5; i++)
        agent_trim_history(a);
    EXPECT_EQ(settings->history_length_individual, 2u);
    n = 0;
    for (FightSnapshot* s = d->history; s; s = s->older)
        n++;
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(d->history->fight_start + 5003, d->history->last_activity) << "the newest stays";

    EXPECT_EQ(fight(6000, 1), 2);
    settings->history_length_individual = 10;
    u32 megabytes = (u32)(heap_bytes_in_use >> 20);
    ASSERT_GT(megabytes, 0u);
    settings->target_mb_usage = megabytes;
    agent_trim_history(a);
    n = 0;
    for (FightSnapshot* s = d->history; s; s = s->older)
        n++;
    EXPECT_EQ(n, 3u) << "within the target's last megabyte";
    settings->target_mb_usage = 0;
    for (int i = 0; i < 3; i++)
        agent_trim_history(a);
    n = 0;
    for (FightSnapshot* s = d->history; s; s = s->older)
        n++;
    EXPECT_EQ(n, 2u) << "over the target, down to two";
}

TEST_F(FightLifecycle, PinningASquadFightKeepsTheAgentsMarkedEventsClassifiedAndItsStatistics)
{
    AgentRecord* other = second;
    // A zero code makes a strike, any other a state change. The last two arguments make dst a
    // minion of the given master.
    auto push = [&](u64 src, u64 dst, u8 code, u8 dst_has_master, u64 dst_master) {
        QueuedEvent e = {};
        e.ev.src_agent = src, e.ev.dst_agent = dst, e.ev.state_change = code, e.ev.iff = 1;
        e.dst_has_master = dst_has_master, e.dst_master_id = dst_master;
        e.category = code ? CAT_STATECHANGE : CAT_STRIKEDAMAGE;
        block_pool_push(fs->squad_events, &e);
    };
    push(member->id, 9999, 0, 0, 0);          // its own strike
    push(other->id, 9999, 0, 0, 0);           // someone else's
    push(member->id, 9999, SC_LOG_START, 0, 0); // an unmarked state change
    push(9999, 8888, 0, 1, member->id);       // against its minion
    // Written before the entry is made and zeroed after it, so a 1234 read later can only come
    // from the statistics kept in the entry.
    agent_fight(member)->stats.own_fight.v[STAT_DAMAGE_NPCS] = 1234;
    combat_add_history_entry(cs);
    SquadHistoryEntry* entry = fs->history;
    agent_fight(member)->stats.own_fight.v[STAT_DAMAGE_NPCS] = 0;

    agent_pin_squad_fight(member, entry);
    StatsView view;
    agent_stats_view(member, &view, 0);
    EXPECT_EQ(view.pinned, 1);
    // Of the four events, the member's own strike and the one against its minion stay; the other
    // member's strike and the unmarked state change are left out.
    ASSERT_EQ(block_pool_count(view.events), 2u);
    BlockPoolWalk walk;
    auto* first = (QueuedEvent*)block_pool_first(view.events, &walk);
    EXPECT_EQ(first->ev.src_agent, member->id);
    EXPECT_EQ(first->selector, 0); // outgoing
    auto* second_event = (QueuedEvent*)block_pool_next(view.events, &walk);
    EXPECT_EQ(second_event->selector, 1); // incoming, through the minion
    EXPECT_EQ(view.stats->own_fight.v[STAT_DAMAGE_NPCS], 1234);

    // Without a pin the view takes its events from the agent's own list, but squad events and
    // statistics from the newest entry: the live counter is 0 and 1234 is still shown.
    agent_fight(member)->pinned = nullptr;
    member->in_combat = 1;
    agent_stats_view(member, &view, 1);
    EXPECT_EQ(view.pinned, 0);
    EXPECT_EQ(view.events, member->fight_events);
    EXPECT_EQ(view.squad_events, entry->squad_events) << "no fight runs: the newest entry";
    EXPECT_EQ(view.stats->own_fight.v[STAT_DAMAGE_NPCS], 1234);
}

TEST_F(FightLifecycle, TheTargetsFirstSquadDamageSplitsTheMembersFights)
{
    combat_fight_start(cs);
    AgentFightData* d = agent_fight(member);
    history_chain_free(d->history);
    d->history = nullptr;
    member->fight_start = clock_ms - 5000;
    member->last_activity = clock_ms;
    d->player_engaged = 1;
    second->in_combat = 0;
    // Raised by hand in place of the target's first hit. The next frame acts on it and clears it,
    // so the split happens once.
    fs->first_squad_damage_due = 1;
    clock_ms += 16;
    combat_frame_update(cs);
    EXPECT_EQ(fs->first_squad_damage_due, 0);
    ASSERT_NE(d->history, nullptr);
    // The snapshot ends at the last activity and not at the frame 16 ms later, while the member's
    // new fight begins at that frame.
    EXPECT_EQ(d->history->last_activity - d->history->fight_start, 5000u);
    EXPECT_EQ(member->fight_start, clock_ms);
    EXPECT_EQ(member->last_activity, clock_ms);
    // An ordinary end resets player_engaged to 0. The split has to carry it over, or the second
    // part could end as never engaged and leave no snapshot.
    EXPECT_EQ(d->player_engaged, 1);
}


// --- agent tables of members who leave and come back ---------------------------------------

u32 entries_with_id(BlockPool* table, u64 id)
{
    u32 n = 0;
    BlockPoolWalk walk;
    for (auto* e = (LogAgentEntry*)block_pool_first(table, &walk); e; e = (LogAgentEntry*)block_pool_next(table, &walk))
        n += e->id == id;
    return n;
}

// A squad member's agent as the identity pass makes it: a new record that
// takes back a departed member's id and fight data.
AgentRecord* member_agent(u16 instance, u8 player)
{
    AgentRecord* a = live_agent(instance, AGENT_KIND_PLAYER, 0);
    // The identity depends on player alone: instances 41 and 42 with player 1 are two agents of
    // one member, and the second takes back the first's id.
    u8 player_id[16] = { 0xA0, player };
    char name[16];
    snprintf(name, sizeof(name), "Member %u", (u32)player);
    agent_join_squad(a, player_id, name, ":member.1000", 2);
    return a;
}

// Out of the squad first, so that no departed member is left for the tests
// that follow.
void drop_member(AgentRecord* a)
{
    agent_leave_squad(a);
    agent_remove(a);
}

TEST_F(FightLifecycle, AMemberWhoReturnsDuringAFightIsInThatFightsAgentTable)
{
    settings->disconnected_history_time = 10;
    AgentRecord* returner = member_agent(41, 1);
    u64 returner_id = returner->id;
    // An earlier fight writes the member into its table; it leaves after it.
    combat_fight_start(cs);
    clock_ms += 3000;
    member->in_combat = 0;
    combat_frame_update(cs);
    ASSERT_EQ(cs->fight_start, 0u);
    // Removed while still in the squad, unlike in drop_member, so the member counts as departed
    // and can come back.
    agent_remove(returner);

    cs->map_pve = 1;
    settings->boss_encounter_saving = 1;
    fight_hooks()->log_save_start = take_job;
    member->in_combat = 1;
    combat_fight_start(cs);
    fs->boss_interact = 1;
    // This member was already written to the earlier fight's table, which must not pass for being
    // in this one.
    AgentRecord* back = member_agent(42, 1);
    ASSERT_EQ(back->id, returner_id) << "the departed member's id is taken back";
    // One more leaves and comes back within this fight.
    AgentRecord* leaver = member_agent(43, 2);
    u64 leaver_id = leaver->id;
    agent_remove(leaver);
    AgentRecord* leaver_back = member_agent(44, 2);
    ASSERT_EQ(leaver_back->id, leaver_id);
    clock_ms += 12'000;
    member->in_combat = 0;
    combat_frame_update(cs);
    ASSERT_NE(handed_job, nullptr);
    EXPECT_EQ(entries_with_id(handed_job->agents, returner_id), 1u) << "returned after its last fight";
    EXPECT_EQ(entries_with_id(handed_job->agents, leaver_id), 1u) << "left and returned within the fight";
    drop_member(back);
    drop_member(leaver_back);
}

TEST_F(FightLifecycle, EveryMapLogsAgentTableHoldsTheMembersWhetherTheyStayedOrReturned)
{
    settings->disconnected_history_time = 10;
    settings->boss_encounter_savemap = 1;
    fight_hooks()->log_save_start = take_job;
    AgentRecord* stayer = member_agent(45, 3);
    AgentRecord* goer = member_agent(46, 4);
    u64 goer_id = goer->id;
    // The first index is the log, the second the member: 0 for stayer, 1 for goer. The counts are
    // kept because each job is freed within its round.
    u32 saved_map_log_agents[2][2] = {};
    for (int log = 0; log < 2; log++) {
        cs->map_log_map = 1;
        combat_map_log_start(cs);
        ASSERT_NE(fs->map_log_start, 0);
        // goer returns when the second log already runs, so its entry cannot come from the agents
        // present at that log's start.
        if (log == 1)
            goer = member_agent(48, 4); // back between the two logs
        AgentRecord* me = live_agent((u16)(50 + log), AGENT_KIND_PLAYER, 0);
        cs->self = me;
        agent_remove(me); // the local player leaves: the map log is saved
        ASSERT_NE(handed_job, nullptr);
        saved_map_log_agents[log][0] = entries_with_id(handed_job->agents, stayer->id);
        saved_map_log_agents[log][1] = entries_with_id(handed_job->agents, goer_id);
        log_save_job_free(handed_job);
        handed_job = nullptr;
        if (log == 0)
            agent_remove(goer); // leaves with the map
    }
    ASSERT_EQ(goer->id, goer_id);
    for (int log = 0; log < 2; log++) {
        EXPECT_EQ(saved_map_log_agents[log][0], 1u) << "stayed, map log " << log + 1;
        EXPECT_EQ(saved_map_log_agents[log][1], 1u) << "returned, map log " << log + 1;
    }
    drop_member(stayer);
    drop_member(goer);
}

// --- the map log and the save that takes it ------------------------------------------------

QueuedEvent* produced;
void keep_produced(QueuedEvent* qe)
{
    produced = qe;
}

DWORD WINAPI process_on_worker(void* e)
{
    combat_process_event(combat_state_get(), (QueuedEvent*)e);
    return 0;
}

u32 strikes_in(BlockPool* pool)
{
    u32 n = 0;
    BlockPoolWalk walk;
    for (auto* e = (QueuedEvent*)block_pool_first(pool, &walk); e; e = (QueuedEvent*)block_pool_next(pool, &walk))
        n += e->category == CAT_STRIKEDAMAGE;
    return n;
}

// The save of the map log swaps the list and hands it over under the fight
// lock. An event the worker processes meanwhile must wait for the lock, or
// it lands in the handed list behind the writer's closing event.
TEST_F(FightLifecycle, AnEventProcessedWhileTheMapLogIsHandedOverStaysOutOfTheHandedList)
{
    fight_hooks()->log_save_start = take_job;
    cs->map_log_map = 1;
    settings->boss_encounter_savemap = 1;
    combat_map_log_start(cs);
    EventSink kept_sink = event_sink;
    event_sink = keep_produced;
    produced = nullptr;
    event_strike(cs, member, second, SKILL_STRIKE, 5, 0, 0);
    event_sink = kept_sink;
    ASSERT_NE(produced, nullptr);

    combat_fight_lock(cs); // as the save does
    BlockPool* handed = fs->map_log;
    // Read while this thread holds the lock and before the worker exists, so a later change means
    // that the worker has run into the lock.
    LONG uncontended = cs->fight_lock.LockCount;
    HANDLE worker = CreateThread(nullptr, 0, process_on_worker, produced, 0, nullptr);
    ASSERT_NE(worker, nullptr);
    // The worker either waits for the lock now or got through without it.
    EXPECT_TRUE(wait_until([&] {
        return cs->fight_lock.LockCount != uncontended || WaitForSingleObject(worker, 0) == WAIT_OBJECT_0;
    }));
    u32 pushed_while_held = strikes_in(handed);
    // Called with the lock held: a critical section lets its owner enter again, so locking inside
    // the save does not block this thread.
    combat_map_log_save(cs, cs->map_name);
    combat_fight_unlock(cs);
    // The worker can finish only after the unlock, and the last count of the handed list means
    // something only once it has finished.
    EXPECT_EQ(WaitForSingleObject(worker, 30000), WAIT_OBJECT_0);
    CloseHandle(worker);
    ASSERT_NE(handed_job, nullptr);
    EXPECT_EQ(handed_job->events, handed);
    EXPECT_EQ(pushed_while_held, 0u) << "pushed while the lock was held elsewhere";
    EXPECT_EQ(strikes_in(handed), 0u) << "the handed list takes nothing after the hand-over";
    cs->map_log_map = 0;
}

} // namespace
