#include <gtest/gtest.h>
#include <set>
#include <vector>
#include "foundation/heap.h"
#include "foundation/ring_pool.h"
#include "tests/support/heap_counters.h"

namespace {

TEST(RingPool, NewRingHoldsTwoStepsAndStartsPastTheFirst)
{
    HeapCounters before = heap_counters();
    RingPool* ring = ring_pool_new(2048, 24);
    EXPECT_EQ(ring->total_slots, 4096u);
    void* first = ring_pool_acquire(ring);
    EXPECT_EQ(ring_pool_position(ring, first), 2049u);
    ring_pool_delete(ring);
    // A one-slot step still grows into a slot of its own for a held slot.
    ring = ring_pool_new(1, 8);
    void* a = ring_pool_acquire(ring);
    void* b = ring_pool_acquire(ring);
    void* c = ring_pool_acquire(ring); // meets held a: grows
    EXPECT_EQ(ring->total_slots, 3u);
    EXPECT_TRUE(c != a && c != b);
    EXPECT_LT(ring->cursor, ring->total_slots);
    ring_pool_delete(ring);
    EXPECT_TRUE(heap_counters() == before);
}

TEST(RingPool, ReleasedSlotsAreRecycledOldestFirstWithoutGrowth)
{
    RingPool* ring = ring_pool_new(4, 16);
    u32 total = ring->total_slots;
    u32 start = ring->cursor;
    void* first = nullptr;
    for (u32 i = 0; i < total; i++) {
        void* slot = ring_pool_acquire(ring);
        if (i == 0)
            first = slot;
        ring_pool_release(ring, slot);
    }
    EXPECT_EQ(ring->total_slots, total);
    EXPECT_EQ(ring->cursor, start);
    EXPECT_EQ(ring_pool_acquire(ring), first);
    ring_pool_delete(ring);
}

TEST(RingPool, HeldSlotGrowsTheRingOnceThenIsTakenOver)
{
    RingPool* ring = ring_pool_new(2, 8); // 4 slots, cursor 3
    void* held = ring_pool_acquire(ring);
    EXPECT_EQ(ring_pool_position(ring, held), 3u);
    for (u32 p = 0; p < 3; p++) {
        void* s = ring_pool_acquire(ring);
        EXPECT_EQ(ring_pool_position(ring, s), p);
        ring_pool_release(ring, s);
    }
    // First meeting: grows by one step and hands out past the first new slot.
    void* after_growth = ring_pool_acquire(ring);
    EXPECT_EQ(ring->total_slots, 6u);
    EXPECT_EQ(ring_pool_position(ring, after_growth), 5u);
    ring_pool_release(ring, after_growth);
    EXPECT_EQ(ring_pool_position(ring, held), 3u); // existing slots keep their places
    for (u32 p = 0; p < 3; p++)
        ring_pool_release(ring, ring_pool_acquire(ring));
    // Second meeting while still held: taken over, no further growth.
    EXPECT_EQ(ring_pool_acquire(ring), held);
    EXPECT_EQ(ring->total_slots, 6u);
    EXPECT_EQ(ring_pool_position(ring, ring_pool_acquire(ring)), 4u);
    ring_pool_delete(ring);
}

TEST(RingPool, StepsBackNewestFirstForOneFullTurn)
{
    RingPool* ring = ring_pool_new(2, 8); // cursor 3
    void* newest = ring_pool_acquire(ring);
    ring_pool_release(ring, newest);
    EXPECT_EQ(ring->cursor, 0u);
    // Cursor wrapped to 0: the newest is at the last position.
    EXPECT_EQ(ring_pool_prev(ring, nullptr, nullptr), newest);
    std::vector<u32> positions;
    for (void* s = ring_pool_prev(ring, nullptr, newest); s; s = ring_pool_prev(ring, s, newest))
        positions.push_back(ring_pool_position(ring, s));
    EXPECT_EQ(positions, (std::vector<u32>{ 2, 1, 0 }));
    ring_pool_delete(ring);
}

struct Member {
    u32 id;
    char name[13]; // an item size that is not a multiple of 8
};

std::vector<u32> walk_ids(SlotList* list)
{
    std::vector<u32> ids;
    slot_list_lock(list);
    for (void* n = slot_list_head(list); n; n = slot_list_next(list, n))
        ids.push_back(((Member*)n)->id);
    slot_list_unlock(list);
    return ids;
}

TEST(SlotList, NewestFirstOrderAndUnlinking)
{
    HeapCounters before = heap_counters();
    SlotList* list = slot_list_new(4, sizeof(Member));
    Member a = { 1, "one" }, b = { 2, "two" }, c = { 3, "three" };
    void* na = slot_list_insert(list, &a);
    EXPECT_EQ(list->head, na);
    EXPECT_EQ(list->tail, na);
    EXPECT_EQ(slot_list_remove(list, na), 1);
    EXPECT_EQ(list->head, nullptr);
    EXPECT_EQ(list->tail, nullptr);
    EXPECT_EQ(list->count, 0u);
    EXPECT_EQ(slot_list_remove(list, na), 0); // not linked any more

    na = slot_list_insert(list, &a);
    void* nb = slot_list_insert(list, &b);
    void* nc = slot_list_insert(list, &c);
    EXPECT_EQ(walk_ids(list), (std::vector<u32>{ 3, 2, 1 }));
    EXPECT_STREQ(((Member*)nc)->name, "three");
    slot_list_remove(list, nb);
    EXPECT_EQ(walk_ids(list), (std::vector<u32>{ 3, 1 }));
    slot_list_remove(list, nc);
    EXPECT_EQ(list->head, na);
    EXPECT_EQ(list->tail, na);

    // Removing while walking: take the older neighbour first.
    for (u32 id = 10; id < 16; id++) {
        Member m = { id, "" };
        slot_list_insert(list, &m);
    }
    slot_list_lock(list);
    for (void* n = slot_list_head(list); n;) {
        void* older = slot_list_next(list, n);
        if (((Member*)n)->id % 2 == 0)
            slot_list_remove(list, n);
        n = older;
    }
    slot_list_unlock(list);
    EXPECT_EQ(walk_ids(list), (std::vector<u32>{ 15, 13, 11, 1 }));
    EXPECT_EQ(list->count, 4u);
    slot_list_delete(list);
    EXPECT_TRUE(heap_counters() == before);
}

TEST(SlotList, LinkedNodesAreNeverHandedOutAgain)
{
    SlotList* list = slot_list_new(2, sizeof(Member));
    Member keep = { 7, "kept" };
    void* kept = slot_list_insert(list, &keep);
    // Churn far past the ring's take-over rule while one node stays linked.
    for (u32 i = 0; i < 200; i++) {
        Member m = { 100 + i, "churn" };
        void* n = slot_list_insert(list, &m);
        EXPECT_NE(n, kept);
        slot_list_remove(list, n);
    }
    EXPECT_STREQ(((Member*)kept)->name, "kept");
    EXPECT_EQ(walk_ids(list), (std::vector<u32>{ 7 }));
    u32 total_after_churn = list->nodes->total_slots;
    EXPECT_EQ(total_after_churn, 4u); // free slots were enough: no growth

    // Every slot held: the ring grows instead of reusing one.
    std::set<void*> nodes = { kept };
    for (u32 i = 0; i < 9; i++) {
        Member m = { i, "" };
        EXPECT_TRUE(nodes.insert(slot_list_insert(list, &m)).second);
    }
    EXPECT_EQ(list->count, 10u);
    EXPECT_EQ(walk_ids(list), (std::vector<u32>{ 8, 7, 6, 5, 4, 3, 2, 1, 0, 7 }));
    slot_list_delete(list);
}

} // namespace
