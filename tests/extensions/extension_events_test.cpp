// Events that extensions inject (e9, e10) run through the worker with the
// game's events. Their bytes are the extension's: a field that processing
// uses as an index (the skill id, an instance id) may hold anything.
#include <gtest/gtest.h>
#include "extensions/extension_api.h"
#include "foundation/worker.h"
#include "tests/combat/fight_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using namespace fightfx;

void mark_done(void* flag)
{
    InterlockedExchange((volatile LONG*)flag, 1);
}

void drain()
{
    volatile LONG done = 0;
    ASSERT_EQ(worker_post(mark_done, (void*)&done), 1);
    ASSERT_TRUE(wait_until([&] { return done == 1; }));
}

std::vector<QueuedEvent> injected_in(BlockPool* pool)
{
    std::vector<QueuedEvent> out;
    BlockPoolWalk walk;
    for (auto* e = (QueuedEvent*)block_pool_first(pool, &walk); e; e = (QueuedEvent*)block_pool_next(pool, &walk))
        if (e->ev.state_change == SC_EXTENSION_EVENT || e->ev.state_change == SC_EXTENSION_SKILL_EVENT)
            out.push_back(*e);
    return out;
}

TEST(ExtensionEvents, InjectedEventsWithWildFieldsAreProcessedInOrderAndKeptAsGiven)
{
    CombatState* cs = world();
    MainState* ms = main_state_get();
    ms->worker_thread_handle = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(worker_start(ms, nullptr));
    combat_processing_connect();
    AgentRecord* member = live_agent(41, AGENT_KIND_PLAYER, 1);
    member->in_combat = 1;
    combat_fight_start(cs);
    ASSERT_NE(cs->fight_start, 0u);

    EXPECT_EQ(event_queue_from_extension(nullptr), 0);
    EXPECT_EQ(e9(nullptr, 1), 0u);
    EXPECT_EQ(e10(nullptr, 1), 0u);
    CombatEvent wild;
    memset(&wild, 0xFF, sizeof(wild)); // every id, instance and flag byte at its highest
    wild.time = 0;
    EXPECT_EQ(e9(&wild, 0xA1), 1u);
    wild.skill_id = SKILLS + 5; // beyond the skill table
    EXPECT_EQ(e10(&wild, 0xA2), 1u);
    drain();

    std::vector<QueuedEvent> got = injected_in(fight_state_get()->fight_log);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].ev.stack_id, 0xA1u);
    EXPECT_EQ(got[0].ev.skill_id, 0xFFFFFFFFu);
    EXPECT_EQ(got[0].ev.src_agent, ~(u64)0);
    EXPECT_EQ(got[0].ev.src_instance, 0xFFFF);
    EXPECT_NE(got[0].ev.time, 0u) << "the time is the host's";
    EXPECT_EQ(got[1].ev.stack_id, 0xA2u);
    EXPECT_EQ(got[1].ev.skill_id, (u32)SKILLS + 5);
    // A skill id outside the table names the table's first record.
    EXPECT_TRUE(cs->skills[0].initialised);

    combat_fight_stop(cs);
    drain();
    worker_stop(ms);
    EXPECT_TRUE(worker_wait_ended(30000));
}

} // namespace
