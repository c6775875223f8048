#include <gtest/gtest.h>
#include "foundation/clock.h"
#include "foundation/heap.h"
#include "tests/combat/agents_fixture.h"

// Its own program: no other removed agent may be released meanwhile, so that
// the heap counters tell this one's release alone.
namespace {

class Agents : public AgentsFixture {};

TEST_F(Agents, RemovedRecordStaysReadableForTenSecondsThenIsFreedWhole)
{
    // A spare event record stays counted while it waits for the next
    // producer: keep one ready so that the counters compare the agent alone.
    queued_event_free(queued_event_alloc());
    u64 blocks_before = heap_blocks_in_use;
    u64 bytes_before = heap_bytes_in_use;
    AgentRecord* a = registered(61);
    fake::clear_sunk();
    u64 blocks_alive = heap_blocks_in_use;
    ASSERT_GT(blocks_alive, blocks_before);
    u64 removed_at = tick_now();
    agent_remove(a);
    fake::clear_sunk();
    // Until the delay has passed the record is intact (timers never fire early).
    while (tick_now() < removed_at + AGENT_RELEASE_DELAY_MS - 500) {
        ASSERT_STREQ(a->name, "ag61");
        ASSERT_GE(heap_blocks_in_use, blocks_alive);
        Sleep(100);
    }
    // Freed at last, its pools 10 s after that: every block comes back.
    u64 deadline = tick_now() + 40000;
    while ((heap_blocks_in_use != blocks_before || heap_bytes_in_use != bytes_before) && tick_now() < deadline)
        Sleep(50);
    EXPECT_EQ(heap_blocks_in_use, blocks_before);
    EXPECT_EQ(heap_bytes_in_use, bytes_before);
}

} // namespace
