#include <gtest/gtest.h>
#include "combat/fight_history.h"
#include "foundation/clock.h"
#include "foundation/heap.h"
#include "foundation/worker.h"
#include "tests/combat/agents_fixture.h"

// Its own program: the worker runs here, and nothing else frees meanwhile,
// so that the heap counters tell when the replaced fight data goes.
namespace {

class Agents : public AgentsFixture {};

HANDLE release_worker;
HANDLE worker_waiting;
HANDLE worker_past;
void hold_the_worker(void*)
{
    SetEvent(worker_waiting);
    WaitForSingleObject(release_worker, 60000);
}
void note_worker_past(void*)
{
    SetEvent(worker_past);
}

TEST_F(Agents, ARejoiningMembersReplacedDataIsFreedAfterTheWorkersCurrentEvent)
{
    MainState* ms = main_state_get();
    ms->settings.disconnected_history_time = 30;
    ms->worker_thread_handle = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(worker_start(ms, nullptr));
    const u8 player[16] = { 0x55, 2 };
    AgentRecord* a = registered(21);
    agent_join_squad(a, player, "Eve", "eve.3", 1);
    AgentFightData* kept = agent_fight(a);
    agent_remove(a);
    AgentRecord* back = registered(22);
    AgentFightData* gathered = agent_fight(back);

    // The worker is busy with an event that may be writing into the data
    // the agent carries now.
    release_worker = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    worker_waiting = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    worker_past = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The worker's queue keeps two arrays that it swaps: once both are made
    // a post takes no memory, and the counters tell the fight data alone.
    for (int round = 0; round < 2; round++) {
        ResetEvent(worker_past);
        ASSERT_TRUE(worker_post(note_worker_past, nullptr));
        ASSERT_EQ(WaitForSingleObject(worker_past, 30000), WAIT_OBJECT_0);
    }
    ResetEvent(worker_past);
    ASSERT_TRUE(worker_post(hold_the_worker, nullptr));
    ASSERT_EQ(WaitForSingleObject(worker_waiting, 30000), WAIT_OBJECT_0);
    const u64 data_bytes = sizeof(AgentFightData);
    u64 bytes = heap_bytes_in_use;
    agent_join_squad(back, player, "Eve", "eve.3", 1);
    EXPECT_EQ(back->fight_history, kept);
    EXPECT_EQ(heap_bytes_in_use, bytes) << "not freed under the worker's feet";
    gathered->stats.own_fight.v[STAT_DAMAGE_NPCS] = 1; // still the worker's to write

    ASSERT_TRUE(worker_post(note_worker_past, nullptr));
    SetEvent(release_worker);
    ASSERT_EQ(WaitForSingleObject(worker_past, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(heap_bytes_in_use + data_bytes, bytes) << "freed once the worker is past its event";

    worker_stop(ms);
    EXPECT_TRUE(worker_wait_ended(30000));
    CloseHandle(release_worker);
    CloseHandle(worker_waiting);
    CloseHandle(worker_past);
    agent_leave_squad(back);
    agent_remove(back);
}

} // namespace
