/*
 * Sends combat events from the producer calls through the worker thread and checks what processing
 * leaves behind: pools, credited statistics, the chosen target, log lines and the copies handed to
 * extensions. One worker and one set of agents serve the whole suite, so figures carry over and a
 * statistic's growth is measured against a snapshot. A test queues events, calls drain so that the
 * worker has caught up, and only then reads pools or statistics. Deliveries are collected under a
 * lock and polled for, since a drain is not taken as proof that they have arrived.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>
#include "combat/agent_info.h"
#include "foundation/clock.h"
#include "foundation/worker.h"
#include "tests/combat/fight_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using namespace fightfx;

std::mutex delivered_lock;
// What the processing handed over for extensions, copied out at once.
struct Delivery {
    // True when at least one of the two agent pointers came along; copies released at a fight's
    // end arrive with neither.
    bool with_agents;
    u32 kind;
};
// Entry i here and entry i of delivered_events describe one delivery. Nothing empties the two
// between tests, so searches go by a skill id particular to the test: 321, 501 or 502.
std::vector<Delivery> delivered;
std::vector<QueuedEvent> delivered_events;

void capture_delivery(CombatState*, const QueuedEvent* e, AgentRecord* src, AgentRecord* dst, u32 kind)
{
    // Both appends share one hold. If the lock were released between them, delivered_where could
    // index an event that is not there yet.
    std::lock_guard<std::mutex> hold(delivered_lock);
    delivered.push_back({ src || dst, kind });
    delivered_events.push_back(*e);
}

void mark_done(void* flag)
{
    InterlockedExchange((volatile LONG*)flag, 1);
}

// Agents, combat state and worker are made once for the suite. A test that changes a shared agent,
// a hook or cs has to put it back itself, since TearDown only drains the queue and ends a running
// fight.
class EventPipeline : public testing::Test {
protected:
    static inline CombatState* cs;
    static inline AgentRecord *member, *member2, *boss, *stranger;
    FightState* fs = fight_state_get();

    static void SetUpTestSuite()
    {
        cs = world();
        MainState* ms = main_state_get();
        ms->worker_thread_handle = INVALID_HANDLE_VALUE;
        ASSERT_TRUE(worker_start(ms, nullptr));
        combat_processing_connect();
        member = live_agent(31, AGENT_KIND_PLAYER, 1);
        member2 = live_agent(32, AGENT_KIND_PLAYER, 1);
        boss = live_agent(33, AGENT_KIND_CHARACTER, 0);
        boss->species = 4242;
        boss->log_kind = 1;
        stranger = live_agent(34, AGENT_KIND_PLAYER, 0);
        stranger->profession = 7;
        member->in_combat = member2->in_combat = boss->in_combat = 1;
        main_state_get()->ext_wants_combat = 1;
        extension_handover.event = capture_delivery;
    }
    static void TearDownTestSuite()
    {
        main_state_get()->ext_wants_combat = 0;
        extension_handover.event = nullptr;
        worker_stop(main_state_get());
        EXPECT_TRUE(worker_wait_ended(30000));
    }
    void TearDown() override
    {
        // The first drain lets the test's events be processed while its fight is still on. The
        // second takes in what the stop queued, so the next test begins with an idle queue and no
        // fight.
        drain();
        if (cs->fight_start)
            combat_fight_stop(cs);
        drain();
    }
    // Everything queued before has been processed once the worker runs this.
    static void drain()
    {
        volatile LONG done = 0;
        // A failed ASSERT in here leaves only drain; the calling test is marked as failed but goes
        // on.
        ASSERT_EQ(worker_post(mark_done, (void*)&done), 1);
        ASSERT_TRUE(wait_until([&] { return done == 1; }));
    }
    // Pooled events carry the agent's id as source, so callers pass member->id and not the
    // record's address. Copies come back in pool order and stay valid when the pool is replaced.
    static std::vector<QueuedEvent> strikes_in(BlockPool* pool, u64 src)
    {
        std::vector<QueuedEvent> out;
        BlockPoolWalk walk;
        for (auto* e = (QueuedEvent*)block_pool_first(pool, &walk); e; e = (QueuedEvent*)block_pool_next(pool, &walk))
            if (e->category == CAT_STRIKEDAMAGE && e->ev.src_agent == src)
                out.push_back(*e);
        return out;
    }
    // Takes a plain function pointer, so a lambda passed here cannot capture and has its expected
    // numbers written inside. It runs under the lock and must not search again.
    static bool delivered_where(bool (*match)(const Delivery&, const QueuedEvent&))
    {
        std::lock_guard<std::mutex> hold(delivered_lock);
        for (size_t i = 0; i < delivered.size(); i++)
            if (match(delivered[i], delivered_events[i]))
                return true;
        return false;
    }
};

// Amounts run from 1 to 3000, so a swapped or lost strike shows at its index. Their sum, 3000 *
// 3001 / 2 = 4501500, is below 2^24, so an f32 holds it and every partial sum exactly; a much
// larger n would bring rounding into the equality checks.
TEST_F(EventPipeline, StrikesKeepTheirQueueOrderFillTheListsAndSetTheTarget)
{
    combat_fight_start(cs);
    ASSERT_NE(cs->fight_start, 0u);
    StatSet before = own(member);
    const u32 n = 3000;
    for (u32 i = 0; i < n; i++)
        event_strike(cs, member, boss, SKILL_STRIKE, (i32)(i + 1), 0, 0);
    drain();

    std::vector<QueuedEvent> logged = strikes_in(fs->fight_log, member->id);
    ASSERT_EQ(logged.size(), n);
    for (u32 i = 0; i < n; i++)
        ASSERT_EQ(logged[i].ev.value, (i32)(i + 1)) << "queue order at " << i;
    EXPECT_EQ(logged[0].ev.dst_agent, boss->id);
    EXPECT_EQ(logged[0].kind_bits, 2 | 8);
    EXPECT_EQ(logged[0].squad_acts, 1);
    EXPECT_EQ(strikes_in(fs->squad_events, member->id).size(), n);
    EXPECT_EQ(own(member).v[STAT_DAMAGE_NPCS] - before.v[STAT_DAMAGE_NPCS], (f32)n * (n + 1) / 2);
    // Compared without a snapshot, unlike member's figure: the boss must enter this test with no
    // damage taken from players.
    EXPECT_EQ(own(boss).v[STAT_DAMAGE_TAKEN_PLAYERS], (f32)n * (n + 1) / 2);
    EXPECT_EQ(boss->engaged, 1);

    EXPECT_EQ(cs->target_mode, 1u);
    EXPECT_EQ(fs->target_species, 4242u);
    EXPECT_EQ(fs->target_agent_id, boss->id);
    EXPECT_EQ(fs->boss_interact, 1);
    bool line_seen = false;
    MessageLine* top = msglog_line_prev(msglog_get(), MSGLOG_ENGINE, nullptr, nullptr);
    for (MessageLine* l = top; l; l = msglog_line_prev(msglog_get(), MSGLOG_ENGINE, l, top))
        if (std::string(l->text) == "squad: <c=#FFFF60>combat set to 4242:0 (0)</c>")
            line_seen = true;
    EXPECT_TRUE(line_seen);
    // The boss's own pool counts every part of it as the target.
    EXPECT_GE(block_pool_count(boss->fight_events), n);

    // A second boss of another species after the target was set.
    AgentRecord* add = live_agent(36, AGENT_KIND_CHARACTER, 0);
    add->species = 5151;
    add->log_kind = 1;
    event_strike(cs, member, add, SKILL_STRIKE, 10, 0, 0);
    drain();
    // The field receives the species that was set first, 4242, and not the newcomer's 5151.
    EXPECT_EQ(fs->second_species, 4242u);
    fs->target_species = 6000; // as if a third had come: the first stays
    event_strike(cs, member, add, SKILL_STRIKE, 10, 0, 0);
    drain();
    EXPECT_EQ(fs->second_species, 4242u) << "kept once";
    EXPECT_EQ(fs->target_agent_id, boss->id);
}

// A later fight's pools take the blocks that the fight before left behind:
// what they hold and what is credited come out as on fresh blocks.
TEST_F(EventPipeline, ALaterFightOnSpareBlocksKeepsIdenticalResults)
{
    MainState* ms = main_state_get();
    u32 saved_budget = ms->pool_block_bytes;
    ms->pool_block_bytes = 16384; // a few thousand events fill several blocks
    AgentRecord* agents[] = { member, member2, boss };
    // As a stop and the next combat entry replace them; destroyed at once,
    // since nothing else walks them here.
    auto renew_pools = [&] {
        // The worker may still be appending to the old pools and has to catch up before they are
        // swapped and deleted.
        drain();
        for (BlockPool** p : { &fs->fight_log, &fs->squad_events }) {
            // The new pool is in place before the old one goes, so the field does not refer to
            // freed blocks. With a spare limit above 0, this delete is also what supplies the
            // spares for the next round.
            BlockPool* old = *p;
            *p = block_pool_new(pool_items_per_block(sizeof(QueuedEvent), 8), sizeof(QueuedEvent));
            block_pool_delete(old);
        }
        for (AgentRecord* a : agents) {
            BlockPool* old = a->fight_events;
            a->fight_events = agent_new_fight_pool(a);
            block_pool_delete(old);
        }
    };
    struct Round {
        std::vector<std::vector<u8>> pooled; // strikes with their times cleared
        std::vector<std::vector<u8>> credited;
        u64 spare_bytes_taken;
    };
    std::vector<StatBlock> start_stats;
    for (AgentRecord* a : agents)
        start_stats.push_back(agent_fight(a)->stats);
    auto play = [&] {
        Round r;
        // Both rounds grow from the same statistics. Float sums depend on their starting value, so
        // equal strikes could otherwise end in different bytes.
        for (u32 i = 0; i < 3; i++)
            agent_fight(agents[i])->stats = start_stats[i];
        u64 spares = block_pool_spares_held();
        // Everything derives from i, so both rounds queue the same strikes. For example, i = 12
        // has member hit boss with SKILL_STRIKE + 2 for 112 and a second amount of 50, i = 4 has
        // member2 hit boss for 11, and i = 5 has boss hit member for 35.
        for (u32 i = 0; i < 6000; i++) {
            if (i % 3 == 0)
                event_strike(cs, member, boss, SKILL_STRIKE + i % 5, (i32)(100 + i), (i & 3) ? 0 : 50, 0);
            else if (i % 3 == 1)
                event_strike(cs, member2, boss, SKILL_STRIKE, (i32)(7 + i % 11), 0, 0);
            else
                event_strike(cs, boss, i & 1 ? member : member2, SKILL_STRIKE + 1, (i32)(30 + i % 7), 0, 0);
        }
        drain();
        r.spare_bytes_taken = spares - block_pool_spares_held();
        for (BlockPool* pool : { fs->fight_log, fs->squad_events, member->fight_events, member2->fight_events,
                                 boss->fight_events }) {
            std::vector<u8> bytes;
            BlockPoolWalk walk;
            for (auto* e = (QueuedEvent*)block_pool_first(pool, &walk); e; e = (QueuedEvent*)block_pool_next(pool, &walk)) {
                if (e->ev.state_change)
                    continue; // only the first fight's start is marked in its lists
                QueuedEvent copy = *e;
                // The time differs between rounds by nature. The rest of the record is compared
                // byte for byte, so leftovers in a reused block would show.
                copy.ev.time = 0;
                bytes.insert(bytes.end(), (u8*)&copy, (u8*)&copy + sizeof(copy));
            }
            r.pooled.push_back(bytes);
        }
        for (AgentRecord* a : agents) {
            const u8* stats = (const u8*)&agent_fight(a)->stats;
            r.credited.push_back(std::vector<u8>(stats, stats + sizeof(StatBlock)));
        }
        return r;
    };
    renew_pools(); // pools of the small budget, nothing kept yet
    block_pool_spares_limit(POOL_SPARE_BYTES);
    combat_fight_start(cs);
    Round fresh = play();
    // The limit was still unraised at the first renewal, so the first round must take 0 spare
    // bytes. This time the first round's blocks are kept and the second round has to draw on them.
    renew_pools();
    u64 kept = block_pool_spares_held();
    Round later = play();
    EXPECT_EQ(fresh.spare_bytes_taken, 0u);
    EXPECT_GT(kept, 0u);
    EXPECT_GT(later.spare_bytes_taken, 0u) << "the later fight took the kept blocks";
    ASSERT_EQ(fresh.pooled.size(), later.pooled.size());
    for (size_t i = 0; i < fresh.pooled.size(); i++) {
        // Two empty pools would also compare equal; the size check rules that out.
        EXPECT_GT(fresh.pooled[i].size(), 0u) << "pool " << i;
        EXPECT_TRUE(fresh.pooled[i] == later.pooled[i]) << "pool " << i;
    }
    for (size_t i = 0; i < fresh.credited.size(); i++)
        EXPECT_TRUE(fresh.credited[i] == later.credited[i]) << "agent " << i;
    block_pool_spares_limit(0);
    ms->pool_block_bytes = saved_budget;
}

TEST_F(EventPipeline, NoTargetOnAWvwMapAndNothingCountedOnALevelOneTarget)
{
    // Set before the fight starts and put back after it stops, as the suite shares cs. The strike
    // that made 4242 the target in the first test leaves mode 3 and species 1 here.
    cs->map_wvw = 1;
    combat_fight_start(cs);
    event_strike(cs, member, boss, SKILL_STRIKE, 10, 0, 0);
    drain();
    EXPECT_EQ(cs->target_mode, 3u);
    EXPECT_EQ(fs->target_species, 1u);
    combat_fight_stop(cs);
    cs->map_wvw = 0;

    fight_hooks()->level_is_one = [](AgentRecord* a) { return a == boss ? 1 : 0; };
    combat_fight_start(cs);
    f32 before = own(member).v[STAT_DAMAGE_NPCS];
    event_strike(cs, member, boss, 777, 10, 0, 0);
    drain();
    fight_hooks()->level_is_one = nullptr;
    EXPECT_EQ(own(member).v[STAT_DAMAGE_NPCS], before);
    EXPECT_EQ(strikes_in(fs->squad_events, member->id).size(), 0u);
    // One and not two: what the fight on the WvW map logged is not in the pool read here.
    EXPECT_EQ(strikes_in(fs->fight_log, member->id).size(), 1u) << "still logged";
}

TEST_F(EventPipeline, APlayerOutsideTheSquadIsMaskedForExtensionsOnly)
{
    combat_fight_start(cs);
    event_strike(cs, stranger, member, 321, 50, 0, 0);
    drain();
    std::vector<QueuedEvent> logged = strikes_in(fs->fight_log, stranger->id);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].ev.src_instance, 34);
    // Waiting for any delivery of skill 321 separates two failures: a timeout here means that
    // nothing arrived, a false result below means that it arrived unmasked. Masked, the source is
    // the stranger's profession, 7, while the log keeps instance 34.
    ASSERT_TRUE(wait_until([] {
        return delivered_where([](const Delivery&, const QueuedEvent& e) { return e.ev.skill_id == 321; });
    }));
    EXPECT_TRUE(delivered_where([](const Delivery& j, const QueuedEvent& e) {
        return e.ev.skill_id == 321 && e.ev.src_agent == 7 && e.ev.src_instance == 0xFFFF && j.with_agents;
    }));
}

TEST_F(EventPipeline, CopiesDeferredToTheFightsEndGoAtOnceWithoutAFight)
{
    ASSERT_EQ(cs->fight_start, 0u);
    event_buff_apply(cs, member, member2, 501, 9001, 4000, 1, 0, nullptr);
    drain();
    ASSERT_TRUE(wait_until([] {
        return delivered_where([](const Delivery&, const QueuedEvent& e) {
            return e.ev.skill_id == 501 && e.ev.state_change == SC_NONE && e.defer_to_fight_end;
        });
    }));

    combat_fight_start(cs);
    event_buff_apply(cs, member, member2, 502, 9002, 4000, 1, 0, nullptr);
    drain();
    // During a fight the copy is parked in this pool. Stopping the fight releases it as
    // SC_DEFERRED_EVENT and without agents, where a copy that goes at once keeps SC_NONE.
    EXPECT_EQ(block_pool_count(fs->deferred_events), 1u);
    combat_fight_stop(cs);
    ASSERT_TRUE(wait_until([] {
        return delivered_where([](const Delivery& j, const QueuedEvent& e) {
            return e.ev.skill_id == 502 && e.ev.state_change == SC_DEFERRED_EVENT && !j.with_agents;
        });
    }));
}

// Gives 0 when both agents have the same squad flag and 1 otherwise, so squad membership alone
// decides the answer of the iff hook.
u8 squad_against_others(AgentRecord* a, AgentRecord* b)
{
    return a->squad_member == b->squad_member ? 0 : 1;
}

TEST_F(EventPipeline, AKillCreditsTheDamageDealtToThePlayerSinceTheFightStarted)
{
    AgentRecord* enemy = live_agent(35, AGENT_KIND_PLAYER, 0);
    enemy->in_combat = 1;
    fight_hooks()->iff = squad_against_others;
    combat_fight_start(cs);
    // Strikes in the same millisecond as the start do not count as after it.
    ASSERT_TRUE(wait_until([] { return tick_now() > cs->fight_start; }));
    f32 kills_before = own(member).v[STAT_KILLS_DAMAGE_CONTRIBUTION];
    f32 kills2_before = own(member2).v[STAT_KILLS_DAMAGE_CONTRIBUTION];
    u32 counted_before = fs->kill_counts[0];
    event_strike(cs, member, enemy, 401, 100, 0, 0);
    event_strike(cs, member, enemy, 402, 200, 0, 0);
    event_strike(cs, member2, enemy, 403, 50, 0, 0);
    // Result 8 makes this the kill. Its amount is 0, so it names 404 as the killing skill and
    // leaves the credits at 100 + 200 = 300 and 50.
    event_strike(cs, member, enemy, 404, 0, 0, 8);
    drain();
    EXPECT_EQ(own(member).v[STAT_KILLS_DAMAGE_CONTRIBUTION] - kills_before, 300);
    EXPECT_EQ(own(member2).v[STAT_KILLS_DAMAGE_CONTRIBUTION] - kills2_before, 50);
    EXPECT_EQ(fs->kill_counts[0], counted_before + 1) << "the squad did all of the damage";
    EXPECT_EQ(agent_fight(enemy)->killing_skill, 404u);
    fight_hooks()->iff = nullptr;
}

TEST_F(EventPipeline, AStunBreakInRangeAddsItsDurationToRecoveredMs)
{
    f32 before = own(member).v[STAT_RECOVERED_MS];
    event_stunbreak(cs, member, 1500);
    // Keeps the first event apart from the change of in_range. Without this drain the worker could
    // process the 1500 after the flag became 0, and it would not be counted.
    drain();
    member->in_range = 0;
    event_stunbreak(cs, member, 700);
    drain();
    member->in_range = 1;
    EXPECT_EQ(own(member).v[STAT_RECOVERED_MS] - before, 1500);
}

u32 local_line(const QueuedEvent* e, AgentRecord*, AgentRecord*, char* out, u32 size)
{
    return (u32)snprintf(out, size, "local %d in category %u", e->ev.value, e->category);
}

TEST_F(EventPipeline, LocalCombatTextOfThePlayerIsAccountedToTheSelfShadow)
{
    // The local player's character as the game marks it.
    fake::put<u8>(fake::agents_by_instance()[31]->character, fake::STATE_OFFSET, 8);
    cs->self = member;
    cs->self_shadow->id = member->id;
    fight_hooks()->format_local_line = local_line;
    StatSet before = own(cs->self_shadow);
    // Skips the producer and hands the event straight to the local routine, with record addresses
    // as agents. It is not freed here: the routine owns it from then on.
    auto post = [&](i32 value) {
        QueuedEvent* qe = queued_event_alloc();
        qe->ev.src_agent = (u64)member;
        qe->ev.dst_agent = (u64)boss;
        qe->ev.skill_id = SKILL_STRIKE;
        qe->ev.value = value;
        local_event_sink(qe);
    };
    post(-300); // damage dealt
    post(500);  // healing of a hostile agent does not count
    drain();
    // Damage dealt arrives as a negative amount and is credited as a positive one: -300 adds 300
    // and falls in category 7. The positive 500 gets category 8 and adds nothing to the damage
    // taken.
    EXPECT_EQ(own(cs->self_shadow).v[STAT_DAMAGE_NPCS] - before.v[STAT_DAMAGE_NPCS], 300);
    EXPECT_EQ(own(cs->self_shadow).v[STAT_DAMAGE_TAKEN_NPCS], before.v[STAT_DAMAGE_TAKEN_NPCS]);
    EXPECT_STREQ(line_before_newest(MSGLOG_COMBAT_LOCAL), "local -300 in category 7");
    EXPECT_STREQ(newest_line(MSGLOG_COMBAT_LOCAL), "local 500 in category 8");
    fight_hooks()->format_local_line = nullptr;
    cs->self = cs->none_agent;
    fake::put<u8>(fake::agents_by_instance()[31]->character, fake::STATE_OFFSET, 0);
}

} // namespace
