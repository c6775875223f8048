/*
 * Checks that the heap wrappers hand out zero-filled blocks and that the two counters, bytes and
 * blocks in use, follow each tracked allocation and release. The counters belong to the whole
 * process, so each test takes a snapshot first and compares differences. Two helpers are covered
 * as well: a count of leading nonzero values and a budget derived from the cache size.
 */
#include <gtest/gtest.h>
#include <vector>
#include "foundation/heap.h"
#include "tests/support/heap_counters.h"

namespace {

TEST(Heap, MixedAllocationsReturnCountersToStart)
{
    HeapCounters before = heap_counters();
    std::vector<void*> blocks;
    u64 expected_bytes = 0;
    for (u64 size : { 0ull, 1ull, 4ull, 17ull, 4096ull, 100000ull, 1ull << 20 }) {
        void* b = heap_alloc(size);
        ASSERT_NE(b, nullptr);
        // Counted by what the heap holds for the block, not what was asked.
        u64 real = HeapSize(GetProcessHeap(), 0, b);
        // A request below 4 bytes is raised to 4, so even size 0 gives a usable block.
        EXPECT_GE(real, size < 4 ? 4 : size);
        expected_bytes += real;
        blocks.push_back(b);
    }
    EXPECT_EQ(heap_bytes_in_use - before.bytes, expected_bytes);
    EXPECT_EQ(heap_blocks_in_use - before.blocks, blocks.size());
    for (void* b : blocks)
        EXPECT_TRUE(heap_free(b));
    EXPECT_EQ(heap_counters().bytes, before.bytes);
    EXPECT_EQ(heap_counters().blocks, before.blocks);
}

TEST(Heap, BlocksAreZeroFilledAndZeroSizeGivesFourBytes)
{
    auto* b = (u8*)heap_alloc(0);
    EXPECT_GE(HeapSize(GetProcessHeap(), 0, b), 4u);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(b[i], 0);
    heap_free(b);
    auto* big = (u8*)heap_alloc(65536);
    for (int i = 0; i < 65536; i++)
        ASSERT_EQ(big[i], 0) << i;
    heap_free(big);
}

TEST(Heap, NullAndUntrackedLeaveCountersAlone)
{
    HeapCounters before = heap_counters();
    heap_free(nullptr);
    heap_track(nullptr);
    heap_untrack(nullptr);
    // Such a block has to be released with heap_free_untracked, as neither side of that pair
    // touches the counters.
    void* u = heap_alloc_untracked(128);
    EXPECT_EQ(heap_counters().bytes, before.bytes);
    heap_free_untracked(u);
    EXPECT_EQ(heap_counters().blocks, before.blocks);
}

TEST(Heap, ArraysAllocateAndFreeEachSlot)
{
    HeapCounters before = heap_counters();
    void* slots[5] = {};
    // The second argument is the size of the slot array in bytes, here 5 pointers of 8 bytes, and
    // the third the size of each block. That both are 40 is chance.
    heap_alloc_array(slots, sizeof(slots), 40);
    for (void* s : slots)
        EXPECT_NE(s, nullptr);
    EXPECT_EQ(heap_blocks_in_use - before.blocks, 5u);
    heap_free(slots[2]);
    // The slot is cleared after its block is freed, so that heap_free_array passes over it and
    // does not free the block twice.
    slots[2] = nullptr;
    heap_free_array(slots, sizeof(slots));
    EXPECT_EQ(heap_counters().bytes, before.bytes);
    EXPECT_EQ(heap_counters().blocks, before.blocks);
}

struct Tracked {
    u64 payload[37];
    int* destroyed;
    // Sets only the first element, so the others still show what the block held before
    // construction.
    explicit Tracked(int* d) : destroyed(d) { payload[0] = 7; }
    ~Tracked() { (*destroyed)++; }
};

TEST(Heap, RecordsAreCountedByTheirRealSizeAndUncountedOnRelease)
{
    HeapCounters before = heap_counters();
    int destroyed = 0;
    Tracked* t = record_new<Tracked>(&destroyed);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->payload[0], 7u);
    EXPECT_EQ(t->payload[1], 0u); // placed into a zero-filled block
    EXPECT_EQ(heap_bytes_in_use - before.bytes, HeapSize(GetProcessHeap(), 0, t));
    EXPECT_GE(heap_bytes_in_use - before.bytes, sizeof(Tracked));
    EXPECT_EQ(heap_blocks_in_use - before.blocks, 1u);
    record_delete(t);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(heap_counters().bytes, before.bytes);
    EXPECT_EQ(heap_counters().blocks, before.blocks);
}

// The three values end exactly at the page boundary, so a loop that tests the value before the
// index would fault. Counting stops at the first zero: 1, -5, 9 gives 3 and 1, 0, 9 gives 1.
TEST(Heap, CountLeadingNonzeroNeverReadsElementN)
{
    // Element n sits on an inaccessible page: reading it would fault.
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    auto* pages = (u8*)VirtualAlloc(nullptr, 2 * si.dwPageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    DWORD old;
    VirtualProtect(pages + si.dwPageSize, si.dwPageSize, PAGE_NOACCESS, &old);
    auto* values = (i32*)(pages + si.dwPageSize - 3 * sizeof(i32));
    values[0] = 1, values[1] = -5, values[2] = 9;
    EXPECT_EQ(count_leading_nonzero(values, 3), 3u);
    values[1] = 0;
    EXPECT_EQ(count_leading_nonzero(values, 3), 1u);
    EXPECT_EQ(count_leading_nonzero(values, 0), 0u);
    VirtualFree(pages, 0, MEM_RELEASE);
}

// The budget is the cache size kept between 16384 and 524288. 0xFFFFFFFF has to be compared as
// unsigned: taken as -1 it would end at the lower limit.
TEST(Heap, PoolBlockBudgetFromCacheSize)
{
    struct Case {
        u32 cache, budget;
    } cases[] = { { 0xFFFFFFFF, 524288 }, { 8192, 16384 }, { 16384, 16384 }, { 32768, 32768 }, { 524288, 524288 }, { 1 << 22, 524288 } };
    for (const Case& c : cases)
        EXPECT_EQ(pool_block_bytes_from_cache(c.cache), c.budget) << c.cache;
    u32 smallest = min_cache_size();
    EXPECT_GT(smallest, 0u);
}

} // namespace
