#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <vector>
#include "foundation/block_pool.h"
#include "foundation/heap.h"
#include "foundation/main_state.h"
#include "tests/support/heap_counters.h"

namespace {

struct Item {
    u32 value;
    u32 pad;
    u64 tag;
};

std::vector<u32> forward(BlockPool* pool)
{
    std::vector<u32> seen;
    BlockPoolWalk walk;
    for (void* p = block_pool_first(pool, &walk); p; p = block_pool_next(pool, &walk))
        seen.push_back(((Item*)p)->value);
    return seen;
}

std::vector<u32> backward(BlockPool* pool)
{
    std::vector<u32> seen;
    BlockPoolWalk walk;
    for (void* p = block_pool_last(pool, &walk); p; p = block_pool_prev(pool, &walk))
        seen.push_back(((Item*)p)->value);
    return seen;
}

Item* push(BlockPool* pool, u32 value)
{
    Item item = { value, 0, 0 };
    return (Item*)block_pool_push(pool, &item);
}

int destroyed_items;
void count_destroyed(void*) { InterlockedIncrement((volatile LONG*)&destroyed_items); }

TEST(BlockPool, EmptyPoolWalksCopiesAndSortsNothing)
{
    HeapCounters before = heap_counters();
    BlockPool* pool = block_pool_new(4, sizeof(Item));
    for (int round = 0; round < 2; round++) {
        // A walk that starts on a block with nothing handed out must end at
        // once in both directions, not step below the block's first slot.
        EXPECT_TRUE(forward(pool).empty());
        EXPECT_TRUE(backward(pool).empty());
        void* copy = (void*)1;
        EXPECT_EQ(block_pool_copy_out(pool, &copy), 0u);
        EXPECT_EQ(copy, nullptr);
        EXPECT_EQ(block_pool_sort(pool, [](const void*, const void*) { return 0; }), 1);
        EXPECT_EQ(block_pool_at(pool, 0), nullptr);
        EXPECT_EQ(block_pool_count(pool), 0u);
        // The same after a clear, which leaves one fresh empty block.
        for (u32 i = 0; i < 9; i++)
            push(pool, i);
        EXPECT_EQ(block_pool_clear(pool), 1);
        EXPECT_EQ(pool->block_count, 1u);
    }
    EXPECT_EQ(block_pool_delete(pool), 1);
    EXPECT_TRUE(heap_counters() == before);
}

TEST(BlockPool, WalksBothWaysAcrossBlocksAndSkipFreeSlots)
{
    HeapCounters before = heap_counters();
    BlockPool* pool = block_pool_new(4, sizeof(Item));
    std::vector<Item*> items;
    for (u32 i = 0; i < 9; i++)
        items.push_back(push(pool, i));
    EXPECT_EQ(pool->block_count, 3u);
    EXPECT_EQ(block_pool_count(pool), 9u);
    EXPECT_EQ(forward(pool), (std::vector<u32>{ 0, 1, 2, 3, 4, 5, 6, 7, 8 }));
    EXPECT_EQ(backward(pool), (std::vector<u32>{ 8, 7, 6, 5, 4, 3, 2, 1, 0 }));

    // Slot index order is hand-out order while nothing was reused.
    for (u32 i = 0; i < 9; i++)
        EXPECT_EQ(block_pool_at(pool, i), items[i]) << i;
    EXPECT_EQ(block_pool_at(pool, 9), nullptr); // handed out never
    EXPECT_EQ(block_pool_at(pool, 12), nullptr); // items per block x block count

    // Empty the whole middle block and the first slot: walks pass over them.
    for (u32 i : { 0u, 4u, 5u, 6u, 7u })
        EXPECT_EQ(block_pool_remove(pool, items[i]), 1) << i;
    EXPECT_EQ(block_pool_at(pool, 5), nullptr);
    EXPECT_EQ(block_pool_count(pool), 4u);
    EXPECT_EQ(forward(pool), (std::vector<u32>{ 1, 2, 3, 8 }));
    EXPECT_EQ(backward(pool), (std::vector<u32>{ 8, 3, 2, 1 }));

    // Unknown addresses, addresses inside an item and second removes change nothing.
    Item outside;
    EXPECT_EQ(block_pool_remove(pool, &outside), 0);
    EXPECT_EQ(block_pool_remove(pool, (u8*)items[1] + 4), 0);
    EXPECT_EQ(block_pool_remove(pool, items[4]), 0);
    EXPECT_EQ(block_pool_count(pool), 4u);
    block_pool_delete(pool);
    EXPECT_TRUE(heap_counters() == before);
}

TEST(BlockPool, ReuseFillsFreedSlotsInPlace)
{
    BlockPool* pool = block_pool_new(4, sizeof(Item));
    std::vector<Item*> items;
    for (u32 i = 0; i < 6; i++)
        items.push_back(push(pool, i));
    block_pool_remove(pool, items[2]);
    block_pool_remove(pool, items[4]);

    Item fresh = { 100, 0, 0 };
    // The oldest block with a free slot gives its highest one.
    EXPECT_EQ(block_pool_reuse(pool, &fresh), items[2]);
    EXPECT_EQ(forward(pool), (std::vector<u32>{ 0, 1, 100, 3, 5 }));
    // A null item keeps the removed item's bytes.
    EXPECT_EQ(block_pool_reuse(pool, nullptr), items[4]);
    EXPECT_EQ(items[4]->value, 4u);
    // The reuse above counted the newest block's top fresh slot as handed
    // out; it is the next free slot from the top.
    Item* next = (Item*)block_pool_reuse(pool, &fresh);
    EXPECT_EQ(block_pool_at(pool, 6), next);
    EXPECT_EQ(block_pool_count(pool), 7u);
    EXPECT_EQ(forward(pool), (std::vector<u32>{ 0, 1, 100, 3, 4, 5, 100 }));
    block_pool_delete(pool);
}

void number_slot(void* item, u64 slot_number) { ((Item*)item)->tag = slot_number + 1000; }

TEST(BlockPool, InitialiserNumbersSlotsInHandOutOrder)
{
    BlockPool* pool = block_pool_new(32, sizeof(Item), nullptr, number_slot);
    Item* last = nullptr;
    for (u32 i = 0; i < 40; i++)
        last = (Item*)block_pool_push(pool, nullptr);
    EXPECT_EQ(last->tag, 1000u + 39);
    EXPECT_EQ(((Item*)block_pool_at(pool, 0))->tag, 1000u);
    EXPECT_EQ(((Item*)block_pool_at(pool, 33))->tag, 1000u + 33);
    block_pool_delete(pool);
}

TEST(BlockPool, CopyOutSortAppendAndPushMany)
{
    HeapCounters before = heap_counters();
    BlockPool* pool = block_pool_new(3, sizeof(Item));
    std::vector<Item> source;
    for (u32 v : { 7u, 3u, 9u, 1u, 8u, 2u, 6u })
        source.push_back({ v, 0, v * 10ull });
    EXPECT_EQ(block_pool_push_many(pool, source.data(), source.size() * sizeof(Item)), 0);
    std::vector<Item*> slots_before;
    BlockPoolWalk walk;
    for (void* p = block_pool_first(pool, &walk); p; p = block_pool_next(pool, &walk))
        slots_before.push_back((Item*)p);

    void* copy = nullptr;
    EXPECT_EQ(block_pool_copy_out(pool, &copy), 7 * sizeof(Item));
    for (u32 i = 0; i < 7; i++)
        EXPECT_EQ(((Item*)copy)[i].value, source[i].value);
    heap_free(copy);

    auto by_value = [](const void* a, const void* b) {
        u32 x = (*(Item* const*)a)->value, y = (*(Item* const*)b)->value;
        return x < y ? -1 : x > y ? 1 : 0;
    };
    EXPECT_EQ(block_pool_sort(pool, by_value), 1);
    EXPECT_EQ(forward(pool), (std::vector<u32>{ 1, 2, 3, 6, 7, 8, 9 }));
    // Items moved whole, slots stayed.
    std::vector<Item*> slots_after;
    for (void* p = block_pool_first(pool, &walk); p; p = block_pool_next(pool, &walk)) {
        slots_after.push_back((Item*)p);
        EXPECT_EQ(((Item*)p)->tag, ((Item*)p)->value * 10ull);
    }
    EXPECT_EQ(slots_after, slots_before);

    BlockPool* target = block_pool_new(4, sizeof(Item));
    push(target, 42);
    EXPECT_EQ(block_pool_append_to(pool, target), 7u);
    EXPECT_EQ(forward(target), (std::vector<u32>{ 42, 1, 2, 3, 6, 7, 8, 9 }));
    BlockPool* empty = block_pool_new(4, sizeof(Item));
    EXPECT_EQ(block_pool_append_to(empty, target), 0u);
    block_pool_delete(empty);
    block_pool_delete(target);
    block_pool_delete(pool);
    EXPECT_TRUE(heap_counters() == before);
}

TEST(BlockPool, DestructorRunsOnRemoveClearAndDestroy)
{
    destroyed_items = 0;
    BlockPool* pool = block_pool_new(2, sizeof(Item), count_destroyed);
    std::vector<Item*> items;
    for (u32 i = 0; i < 5; i++)
        items.push_back(push(pool, i));
    block_pool_remove(pool, items[1]);
    EXPECT_EQ(destroyed_items, 1);
    block_pool_clear(pool);
    EXPECT_EQ(destroyed_items, 5);
    for (u32 i = 0; i < 3; i++)
        push(pool, i);
    block_pool_delete(pool);
    EXPECT_EQ(destroyed_items, 8);
}

TEST(BlockPool, ItemsPerBlockFollowTheBudget)
{
    MainState* state = main_state_get();
    u32 saved = state->pool_block_bytes;
    state->pool_block_bytes = 0; // before start-up: the largest budget
    EXPECT_EQ(pool_items_per_block(16), 524288u / 16);
    state->pool_block_bytes = 16384;
    EXPECT_EQ(pool_items_per_block(16), 1024u);
    EXPECT_EQ(pool_items_per_block(16, 4), 4096u);
    EXPECT_EQ(pool_items_per_block(100000), 1u);
    state->pool_block_bytes = saved;
}

struct SharedPoolWork {
    BlockPool* pool;
    u32 thread_index;
};

DWORD WINAPI push_remove_reuse(void* param)
{
    auto* work = (SharedPoolWork*)param;
    std::vector<Item*> mine;
    for (u32 i = 0; i < 3000; i++)
        mine.push_back(push(work->pool, work->thread_index * 100000 + i));
    for (u32 i = 0; i < 3000; i += 2)
        block_pool_remove(work->pool, mine[i]);
    for (u32 i = 0; i < 500; i++) {
        Item item = { work->thread_index * 100000 + 50000 + i, 0, 0 };
        block_pool_reuse(work->pool, &item);
    }
    return 0;
}

TEST(BlockPool, SharedBetweenThreadsLosesNothing)
{
    BlockPool* pool = block_pool_new(64, sizeof(Item));
    SharedPoolWork work[4];
    HANDLE threads[4];
    for (u32 t = 0; t < 4; t++) {
        work[t] = { pool, t };
        threads[t] = CreateThread(nullptr, 0, push_remove_reuse, &work[t], 0, nullptr);
    }
    // A walker that holds the lock meets a consistent pool while others change it.
    for (int round = 0; round < 50; round++) {
        block_pool_lock(pool);
        u32 walked = (u32)forward(pool).size();
        EXPECT_EQ(walked, block_pool_count(pool));
        block_pool_unlock(pool);
    }
    WaitForMultipleObjects(4, threads, TRUE, INFINITE);
    for (HANDLE h : threads)
        CloseHandle(h);
    std::vector<u32> expected;
    for (u32 t = 0; t < 4; t++) {
        for (u32 i = 1; i < 3000; i += 2)
            expected.push_back(t * 100000 + i);
        for (u32 i = 0; i < 500; i++)
            expected.push_back(t * 100000 + 50000 + i);
    }
    std::vector<u32> seen = forward(pool);
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(block_pool_count(pool), expected.size());
    block_pool_delete(pool);
}

std::vector<u32> after_cursor(BlockPoolCursor* c)
{
    std::vector<u32> seen;
    while (void* p = block_pool_cursor_next(c))
        seen.push_back(((Item*)p)->value);
    return seen;
}

// A record as large as an event, every word of which carries its number: a
// reader that meets it half-written sees words that disagree.
struct Stamped {
    u64 words[16];
};

struct SoleWriterWork {
    BlockPool* pool;
    u32 count;
    volatile LONG done;
};

DWORD WINAPI append_stamped(void* param)
{
    auto* work = (SoleWriterWork*)param;
    for (u32 i = 0; i < work->count; i++) {
        Stamped r;
        for (u64& w : r.words)
            w = i;
        block_pool_push_sole_writer(work->pool, &r);
    }
    InterlockedExchange(&work->done, 1);
    return 0;
}

// Every word agrees and the numbers run on from the last one met (forward)
// or back from it (newest first); counts the records met.
struct StampCheck {
    u32 met = 0, torn = 0, out_of_order = 0;
    i64 last = -1;
    int step = 1;
    void see(const void* p)
    {
        const Stamped* r = (const Stamped*)p;
        for (u64 w : r->words)
            torn += w != r->words[0];
        if (last >= 0 && (i64)r->words[0] != last + step)
            out_of_order++;
        last = (i64)r->words[0];
        met++;
    }
};

// One thread appends without the lock while another walks the pool every way
// it can (in insertion order, newest first, by a kept cursor, holding the
// lock and not): no walk meets a half-written record or a gap, and at the
// end every record is there in order. Most looks are at the newest records,
// where the writer is; small blocks, so that walks often meet a block being
// linked.
TEST(BlockPool, SoleWriterAppendsAreSeenWholeByWalkersOnOtherThreads)
{
    BlockPool* pool = block_pool_new(7, sizeof(Stamped));
    SoleWriterWork work = { pool, 1000000, 0 };
    HANDLE writer = CreateThread(nullptr, 0, append_stamped, &work, 0, nullptr);
    BlockPoolCursor cursor;
    block_pool_cursor_start(pool, &cursor);
    StampCheck kept;
    u32 torn = 0, out_of_order = 0;
    for (u32 round = 0; !InterlockedCompareExchange(&work.done, 0, 0) || round < 3; round++) {
        int locked = round & 1, whole = round % 512 == 0;
        if (locked)
            block_pool_lock(pool);
        StampCheck forward_walk, newest_first;
        newest_first.step = -1;
        BlockPoolWalk walk;
        for (void* p = block_pool_first(pool, &walk); p && whole; p = block_pool_next(pool, &walk))
            forward_walk.see(p);
        for (void* p = block_pool_last(pool, &walk); p && (whole || newest_first.met < 3);
             p = block_pool_prev(pool, &walk))
            newest_first.see(p);
        if (locked)
            block_pool_unlock(pool);
        while (void* p = block_pool_cursor_next(&cursor))
            kept.see(p);
        for (const StampCheck* c : { &forward_walk, &newest_first, &kept }) {
            torn += c->torn;
            out_of_order += c->out_of_order;
        }
        kept.torn = kept.out_of_order = 0;
        if (torn || out_of_order)
            break;
        if (whole) {
            EXPECT_EQ(forward_walk.last + 1, (i64)forward_walk.met) << "a forward walk starts at the first record";
            EXPECT_EQ(newest_first.last, newest_first.met ? 0 : -1) << "a newest-first walk ends at the first record";
        }
    }
    WaitForSingleObject(writer, INFINITE);
    CloseHandle(writer);
    EXPECT_EQ(torn, 0u) << "half-written records met";
    EXPECT_EQ(out_of_order, 0u) << "records met out of order or with gaps";
    while (void* p = block_pool_cursor_next(&cursor))
        kept.see(p);
    EXPECT_EQ(kept.met, work.count) << "the kept cursor met every record once";
    EXPECT_EQ(block_pool_count(pool), work.count);
    StampCheck final_walk;
    BlockPoolWalk walk;
    for (void* p = block_pool_first(pool, &walk); p; p = block_pool_next(pool, &walk))
        final_walk.see(p);
    EXPECT_EQ(final_walk.met, work.count);
    EXPECT_EQ(final_walk.torn + final_walk.out_of_order, 0u);
    block_pool_delete(pool);
}

// A kept cursor finds exactly the items appended since, across blocks and
// from an empty pool; every change other than an append renews the serial,
// and then the cursor no longer holds.
TEST(BlockPool, CursorsFindTheAppendedItemsAndSerialsMarkEveryOtherChange)
{
    BlockPool* pool = block_pool_new(4, sizeof(Item));
    BlockPool* other = block_pool_new(4, sizeof(Item));
    EXPECT_NE(block_pool_serial(pool), block_pool_serial(other)) << "new at create";
    BlockPoolCursor c;
    block_pool_cursor_start(pool, &c);
    EXPECT_TRUE(after_cursor(&c).empty());
    for (u32 i = 0; i < 3; i++)
        push(pool, i);
    EXPECT_EQ(after_cursor(&c), (std::vector<u32>{ 0, 1, 2 }));
    EXPECT_TRUE(after_cursor(&c).empty());
    for (u32 i = 3; i < 10; i++)
        push(pool, i);
    EXPECT_TRUE(block_pool_cursor_holds(&c, pool)) << "appends keep the serial";
    EXPECT_FALSE(block_pool_cursor_holds(&c, other));
    EXPECT_EQ(after_cursor(&c), (std::vector<u32>{ 3, 4, 5, 6, 7, 8, 9 }));

    struct Change {
        const char* name;
        void (*apply)(BlockPool* pool);
    };
    const Change changes[] = {
        { "remove", [](BlockPool* p) { block_pool_remove(p, block_pool_at(p, 2)); } },
        { "reuse", [](BlockPool* p) { block_pool_reuse(p, nullptr); } },
        { "sort", [](BlockPool* p) { block_pool_sort(p, [](const void*, const void*) { return 0; }); } },
        { "clear", [](BlockPool* p) { block_pool_clear(p); } },
    };
    for (const Change& change : changes) {
        push(pool, 50);
        block_pool_cursor_start(pool, &c);
        after_cursor(&c);
        u64 serial = block_pool_serial(pool);
        change.apply(pool);
        EXPECT_NE(block_pool_serial(pool), serial) << change.name;
        EXPECT_FALSE(block_pool_cursor_holds(&c, pool)) << change.name;
    }
    u64 serial = block_pool_serial(pool);
    EXPECT_EQ(block_pool_remove(pool, (void*)&c), 0);
    EXPECT_EQ(block_pool_serial(pool), serial) << "a remove that found nothing changed nothing";
    block_pool_delete(pool);
    block_pool_delete(other);
}

// Blocks of a destroyed pool wait, still counted, for the next pool of their
// shape, within the bytes the bound allows; what they held before never
// shows through.
TEST(BlockPool, SpareBlocksOfADestroyedPoolGoToTheNextPoolOfTheirShape)
{
    struct Record {
        u8 bytes[128];
    };
    const u32 slots = 256; // 32 KiB of items: a block of a pool that grows
    const u64 per_block = (u64)slots * sizeof(Record) + slots + 1 + sizeof(PoolBlock);
    HeapCounters before = heap_counters();
    block_pool_spares_limit(3 * per_block);
    Record full;
    memset(&full, 0xAB, sizeof(full));
    BlockPool* pool = block_pool_new(slots, sizeof(Record));
    for (u32 i = 0; i < 4 * slots + 5; i++)
        block_pool_push(pool, &full);
    block_pool_remove(pool, block_pool_at(pool, 3));
    std::vector<u8*> kept_items;
    for (PoolBlock* b = pool->oldest; b; b = b->newer)
        kept_items.push_back(b->items);
    BlockPool* small = block_pool_new(16, 24); // too small to be kept
    block_pool_push(small, &full);
    block_pool_delete(small);
    EXPECT_EQ(block_pool_spares_held(), 0u);
    block_pool_delete(pool);
    EXPECT_EQ(block_pool_spares_held(), 3 * per_block) << "five blocks destroyed, room for three";
    EXPECT_EQ(heap_counters().blocks, before.blocks + 3 * 3) << "items, flags and record of each stay counted";

    BlockPool* other = block_pool_new(2 * slots, sizeof(Record));
    EXPECT_EQ(block_pool_spares_held(), 3 * per_block) << "another shape takes none";
    block_pool_delete(other);
    EXPECT_EQ(block_pool_spares_held(), 3 * per_block) << "and finds no room";

    BlockPool* next = block_pool_new(slots, sizeof(Record));
    EXPECT_EQ(block_pool_spares_held(), 2 * per_block);
    u32 in_use = 0;
    for (u32 i = 0; i < slots; i++)
        in_use += block_pool_at(next, i) != nullptr;
    EXPECT_EQ(in_use, 0u) << "no in-use flag carried over";
    Record marked;
    memset(&marked, 0x11, sizeof(marked));
    for (u32 i = 0; i < 3 * slots; i++)
        block_pool_push(next, i % 2 ? &marked : nullptr);
    EXPECT_EQ(block_pool_spares_held(), 0u);
    u32 walked = 0, zeroed = 0, copied = 0;
    BlockPoolWalk walk;
    for (auto* r = (Record*)block_pool_first(next, &walk); r; r = (Record*)block_pool_next(next, &walk), walked++) {
        zeroed += std::all_of(r->bytes, r->bytes + sizeof(r->bytes), [](u8 b) { return b == 0; });
        copied += memcmp(r, &marked, sizeof(marked)) == 0;
    }
    EXPECT_EQ(walked, 3 * slots);
    EXPECT_EQ(zeroed, 3 * slots / 2) << "a slot pushed without an item is zero-filled";
    EXPECT_EQ(copied, 3 * slots / 2) << "and one pushed with an item holds it whole";
    for (PoolBlock* b = next->oldest; b; b = b->newer)
        EXPECT_NE(std::find(kept_items.begin(), kept_items.end(), b->items), kept_items.end());
    block_pool_delete(next);
    EXPECT_EQ(block_pool_spares_held(), 3 * per_block);
    block_pool_spares_limit(0);
    EXPECT_EQ(block_pool_spares_held(), 0u);
    EXPECT_TRUE(heap_counters() == before) << "a lower bound frees what it no longer allows";
}

// Waits on the real 10 s delay: the delay is part of what readers on other
// threads rely on.
TEST(BlockPool, DestroyLaterReleasesEverythingOnce)
{
    HeapCounters before = heap_counters();
    destroyed_items = 0;
    BlockPool* pool = block_pool_new(4, sizeof(Item), count_destroyed);
    for (u32 i = 0; i < 6; i++)
        push(pool, i);
    u64 started = GetTickCount64();
    EXPECT_EQ(block_pool_destroy_later(pool), 1);
    EXPECT_EQ(block_pool_destroy_later(pool), 1); // no second timer
    // Still usable while dying; the owner can no longer destroy it itself.
    EXPECT_EQ(forward(pool).size(), 6u);
    EXPECT_EQ(block_pool_destroy(pool), 0);
    EXPECT_EQ(destroyed_items, 0);
    while (!(destroyed_items == 6 && heap_counters() == before) && GetTickCount64() - started < 30000)
        Sleep(50);
    EXPECT_EQ(destroyed_items, 6);
    EXPECT_TRUE(heap_counters() == before);
    EXPECT_GE(GetTickCount64() - started, 9000u);
}

} // namespace
