#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>
#include "foundation/worker.h"
#include "tests/combat/fight_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using namespace fightfx;

std::mutex delivered_lock;
std::vector<DeliveryJob> delivered; // the events are copied out below
std::vector<QueuedEvent> delivered_events;

int extensions_listen()
{
    return 1;
}

void capture_delivery(DeliveryJob* job)
{
    std::lock_guard<std::mutex> hold(delivered_lock);
    delivered.push_back(*job);
    delivered_events.push_back(*job->event);
}

void mark_done(void* flag)
{
    InterlockedExchange((volatile LONG*)flag, 1);
}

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
        fight_hooks()->extensions_take_events = extensions_listen;
        fight_hooks()->deliver = capture_delivery;
    }
    static void TearDownTestSuite()
    {
        worker_stop(main_state_get());
        EXPECT_TRUE(worker_wait_ended(30000));
    }
    void TearDown() override
    {
        drain();
        if (cs->fight_start)
            combat_fight_stop(cs);
        drain();
    }
    // Everything queued before has been processed once the worker runs this.
    static void drain()
    {
        volatile LONG done = 0;
        ASSERT_EQ(worker_post(mark_done, (void*)&done), 1);
        ASSERT_TRUE(wait_until([&] { return done == 1; }));
    }
    static std::vector<QueuedEvent> strikes_in(BlockPool* pool, u64 src)
    {
        std::vector<QueuedEvent> out;
        BlockPoolWalk walk;
        for (auto* e = (QueuedEvent*)block_pool_first(pool, &walk); e; e = (QueuedEvent*)block_pool_next(pool, &walk))
            if (e->category == CAT_STRIKEDAMAGE && e->ev.src_agent == src)
                out.push_back(*e);
        return out;
    }
    static bool delivered_where(bool (*match)(const DeliveryJob&, const QueuedEvent&))
    {
        std::lock_guard<std::mutex> hold(delivered_lock);
        for (size_t i = 0; i < delivered.size(); i++)
            if (match(delivered[i], delivered_events[i]))
                return true;
        return false;
    }
};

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
}

TEST_F(EventPipeline, APlayerOutsideTheSquadIsMaskedForExtensionsOnly)
{
    combat_fight_start(cs);
    event_strike(cs, stranger, member, 321, 50, 0, 0);
    drain();
    std::vector<QueuedEvent> logged = strikes_in(fs->fight_log, stranger->id);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].ev.src_instance, 34);
    ASSERT_TRUE(wait_until([] {
        return delivered_where([](const DeliveryJob&, const QueuedEvent& e) { return e.ev.skill_id == 321; });
    }));
    EXPECT_TRUE(delivered_where([](const DeliveryJob& j, const QueuedEvent& e) {
        return e.ev.skill_id == 321 && e.ev.src_agent == 7 && e.ev.src_instance == 0xFFFF && j.with_agents;
    }));
}

TEST_F(EventPipeline, CopiesDeferredToTheFightsEndGoAtOnceWithoutAFight)
{
    ASSERT_EQ(cs->fight_start, 0u);
    event_buff_apply(cs, member, member2, 501, 9001, 4000, 1, 0, nullptr);
    drain();
    ASSERT_TRUE(wait_until([] {
        return delivered_where([](const DeliveryJob&, const QueuedEvent& e) {
            return e.ev.skill_id == 501 && e.ev.state_change == SC_NONE && e.defer_to_fight_end;
        });
    }));

    combat_fight_start(cs);
    event_buff_apply(cs, member, member2, 502, 9002, 4000, 1, 0, nullptr);
    drain();
    EXPECT_EQ(block_pool_count(fs->deferred_events), 1u);
    combat_fight_stop(cs);
    ASSERT_TRUE(wait_until([] {
        return delivered_where([](const DeliveryJob& j, const QueuedEvent& e) {
            return e.ev.skill_id == 502 && e.ev.state_change == SC_DEFERRED_EVENT && !j.with_agents;
        });
    }));
}

} // namespace
