#include "foundation/block_pool.h"
#include <cstdlib>
#include <cstring>
#include "foundation/heap.h"
#include "foundation/timer.h"
#include "foundation/main_state.h"

enum { POOL_BLOCK_BYTES_FALLBACK = 0x80000, POOL_DESTROY_DELAY_MS = 10000 };

u32 pool_items_per_block(u32 item_size, u32 multiple)
{
    u32 budget = main_state_get()->pool_block_bytes;
    if (budget == 0)
        budget = POOL_BLOCK_BYTES_FALLBACK;
    u64 items = (u64)(budget / (item_size ? item_size : 1)) * (multiple ? multiple : 1);
    if (items == 0)
        return 1;
    return items > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)items;
}

static volatile LONG64 last_serial;

static void renew_serial(BlockPool* pool)
{
    pool->serial = (u64)InterlockedIncrement64(&last_serial);
}

u64 block_pool_serial(BlockPool* pool)
{
    return pool->serial;
}

static u8* block_item(PoolBlock* block, u32 slot)
{
    return block->items + (u64)slot * block->item_size;
}

// Spare blocks: the blocks of destroyed pools, kept for pools made later, so
// that a session's later fights write their events into memory the process
// already holds instead of into fresh pages. The kept bytes are
// bounded (0, nothing kept, until start-up sets the bound) and stay in the
// heap counters, being heap blocks still. Only blocks of pools that grow
// large are kept, on a few shelves of one block shape each.
enum { SPARE_SHELVES = 8, SPARE_MIN_ITEMS_BYTES = 0x4000 };

struct SpareShelf {
    u32 slot_count;
    u32 item_size;
    PoolBlock* top; // linked through `older`
};

struct SpareBlocks {
    SRWLOCK lock;
    SpareShelf shelves[SPARE_SHELVES];
    volatile u64 bytes;
    volatile u64 limit;
};

static SpareBlocks spares = { SRWLOCK_INIT, {}, 0, 0 };

static u64 spare_bytes_of(u32 slot_count, u32 item_size)
{
    return (u64)slot_count * item_size + slot_count + 1 + sizeof(PoolBlock);
}

static SpareShelf* spare_shelf_find(u32 slot_count, u32 item_size)
{
    for (SpareShelf& shelf : spares.shelves) {
        if (shelf.top && shelf.slot_count == slot_count && shelf.item_size == item_size)
            return &shelf;
    }
    return nullptr;
}

static SpareShelf* spare_shelf_claim(u32 slot_count, u32 item_size)
{
    SpareShelf* shelf = spare_shelf_find(slot_count, item_size);
    for (u32 i = 0; !shelf && i < SPARE_SHELVES; i++) {
        if (!spares.shelves[i].top)
            shelf = &spares.shelves[i];
    }
    if (shelf) {
        shelf->slot_count = slot_count;
        shelf->item_size = item_size;
    }
    return shelf;
}

static void block_free(PoolBlock* block)
{
    heap_free(block->items);
    heap_free(block->in_use);
    heap_free(block);
}

// Takes a block whose items the pool no longer needs onto a shelf; 0 when it
// is not kept (too small, no room, no shelf) and the caller frees it.
static int spare_keep(PoolBlock* block)
{
    u64 size = spare_bytes_of(block->slot_count, block->item_size);
    if (!spares.limit || (u64)block->slot_count * block->item_size < SPARE_MIN_ITEMS_BYTES)
        return 0;
    AcquireSRWLockExclusive(&spares.lock);
    SpareShelf* shelf = nullptr;
    if (spares.bytes + size <= spares.limit)
        shelf = spare_shelf_claim(block->slot_count, block->item_size);
    if (shelf) {
        spares.bytes += size;
        block->older = shelf->top;
        shelf->top = block;
    }
    ReleaseSRWLockExclusive(&spares.lock);
    return shelf != nullptr;
}

// A kept block's items are not zeroed as a whole when it is taken: nearly
// every slot is written by a copy, and zeroing a large block at once would
// push from the cache the lines that the other pools are writing into. Only
// a slot handed out without an item is zeroed, as it is handed out. An
// initialiser expects zeroed items, so its pool's blocks are zeroed whole.
// Slots below the fresh count the block was kept with were never handed
// out and are zero still.
static void spare_reset(PoolBlock* block, int zero_items)
{
    u32 fresh = block->fresh_count;
    if (zero_items)
        memset(block_item(block, fresh), 0, (u64)(block->slot_count - fresh) * block->item_size);
    block->stale_items = !zero_items;
    memset(block->in_use, 0, (u64)block->slot_count + 1);
}

static void slot_fill(PoolBlock* block, u8* at, const void* item)
{
    if (item)
        memcpy(at, item, block->item_size);
    else if (block->stale_items)
        memset(at, 0, block->item_size);
}

static PoolBlock* spare_take(u32 slot_count, u32 item_size)
{
    if (!spares.bytes)
        return nullptr;
    AcquireSRWLockExclusive(&spares.lock);
    PoolBlock* block = nullptr;
    SpareShelf* shelf = spare_shelf_find(slot_count, item_size);
    if (shelf && shelf->top) {
        block = shelf->top;
        shelf->top = block->older;
        spares.bytes -= spare_bytes_of(slot_count, item_size);
    }
    ReleaseSRWLockExclusive(&spares.lock);
    return block;
}

// Frees kept blocks until the kept bytes are within the limit.
static void spares_trim(u64 limit)
{
    for (;;) {
        PoolBlock* block = nullptr;
        AcquireSRWLockExclusive(&spares.lock);
        if (spares.bytes > limit) {
            for (SpareShelf& shelf : spares.shelves) {
                if (shelf.top) {
                    block = shelf.top;
                    shelf.top = block->older;
                    spares.bytes -= spare_bytes_of(shelf.slot_count, shelf.item_size);
                    break;
                }
            }
        }
        ReleaseSRWLockExclusive(&spares.lock);
        if (!block)
            return;
        block_free(block);
    }
}

void block_pool_spares_limit(u64 bytes)
{
    spares.limit = bytes;
    spares_trim(bytes);
}

u64 block_pool_spares_held()
{
    return spares.bytes;
}

static PoolBlock* pool_block_get(BlockPool* pool)
{
    PoolBlock* block = spare_take(pool->items_per_block, pool->item_size);
    if (block) {
        spare_reset(block, pool->item_initialiser != nullptr);
        block->newer = nullptr;
        return block;
    }
    block = (PoolBlock*)heap_alloc(sizeof(PoolBlock));
    block->items = (u8*)heap_alloc((u64)pool->items_per_block * pool->item_size);
    block->in_use = (u8*)heap_alloc((u64)pool->items_per_block + 1);
    return block;
}

// A block is linked only once it is complete: walkers that do not hold the
// lock (or walk beside a sole writer's appends) follow the link at once.
static void pool_block_create(BlockPool* pool)
{
    PoolBlock* block = pool_block_get(pool);
    block->owner = pool;
    block->item_destructor = pool->item_destructor;
    block->slot_count = pool->items_per_block;
    block->item_size = pool->item_size;
    block->fresh_count = pool->items_per_block;
    block->older = pool->newest;
    u64 blocks_before = pool->block_count;
    if (pool->item_initialiser) {
        u32 slots = block->slot_count;
        for (u32 i = 0; i < slots; i++)
            pool->item_initialiser(block_item(block, slots - 1 - i), (u64)pool->items_per_block * blocks_before + i);
    }
    if (pool->newest)
        __atomic_store_n(&pool->newest->newer, block, __ATOMIC_RELEASE);
    __atomic_store_n(&pool->newest, block, __ATOMIC_RELEASE);
    if (!pool->oldest)
        __atomic_store_n(&pool->oldest, block, __ATOMIC_RELEASE);
    pool->block_count = (u32)blocks_before + 1;
}

static void pool_block_destroy(PoolBlock* block, int may_keep)
{
    if (block->item_destructor) {
        for (u32 slot = block->fresh_count; slot < block->slot_count; slot++) {
            if (block->in_use[slot])
                block->item_destructor(block_item(block, slot));
        }
    }
    if (!may_keep || !spare_keep(block))
        block_free(block);
}

static void pool_destroy_blocks(BlockPool* pool, int may_keep)
{
    PoolBlock* block = pool->newest;
    while (block) {
        PoolBlock* older = block->older;
        pool_block_destroy(block, may_keep);
        block = older;
    }
    pool->newest = nullptr;
    pool->oldest = nullptr;
}

BlockPool* block_pool_create(BlockPool* pool, u32 items_per_block, u32 item_size,
                             PoolItemDestructor item_destructor, PoolItemInitialiser item_initialiser)
{
    memset(pool, 0, sizeof(*pool));
    pool->items_per_block = items_per_block ? items_per_block : 1;
    pool->item_size = item_size ? item_size : 1;
    pool->item_destructor = item_destructor;
    pool->item_initialiser = item_initialiser;
    lock_init(&pool->lock);
    renew_serial(pool);
    pool_block_create(pool);
    return pool;
}

BlockPool* block_pool_new(u32 items_per_block, u32 item_size, PoolItemDestructor item_destructor,
                          PoolItemInitialiser item_initialiser)
{
    auto* pool = (BlockPool*)heap_alloc(sizeof(BlockPool));
    return block_pool_create(pool, items_per_block, item_size, item_destructor, item_initialiser);
}

static void pool_destroy_now(BlockPool* pool)
{
    DeleteCriticalSection(&pool->lock);
    pool->item_count = 0;
    pool_destroy_blocks(pool, 1);
}

int block_pool_destroy(BlockPool* pool)
{
    if (!pool || InterlockedCompareExchange(&pool->dying, 0, 0) != 0)
        return 0;
    pool_destroy_now(pool);
    return 1;
}

int block_pool_delete(BlockPool* pool)
{
    if (!block_pool_destroy(pool))
        return 0;
    heap_free(pool);
    return 1;
}

void block_pool_release_callback(void* pool)
{
    pool_destroy_now((BlockPool*)pool);
    heap_free(pool);
}

int block_pool_destroy_later(BlockPool* pool)
{
    lock_enter(&pool->lock);
    int result = 1;
    if (InterlockedExchange(&pool->dying, 1) == 0) {
        result = timer_once(POOL_DESTROY_DELAY_MS, block_pool_release_callback, pool);
        if (!result)
            InterlockedExchange(&pool->dying, 0); // still the caller's to destroy
    }
    lock_leave(&pool->lock);
    return result;
}

// The top fresh slot of a block, marked in use; null when the block is full.
// The item and its flag are written before the fresh count that lets walkers
// reach the slot is lowered.
static u8* block_take_fresh(PoolBlock* block, const void* item)
{
    if (block->fresh_count == 0)
        return nullptr;
    u32 slot = block->fresh_count - 1;
    u8* at = block_item(block, slot);
    slot_fill(block, at, item);
    block->in_use[slot] = 1;
    __atomic_store_n(&block->fresh_count, slot, __ATOMIC_RELEASE);
    // The next push writes the slot below: asking for its lines now lets
    // them arrive while the caller works, where a copy into lines that are
    // not in the cache would stall on every store behind it.
    if (slot > 0) {
        const u8* next = at - block->item_size;
        for (u32 line = 0; line < block->item_size && line < 256; line += 64)
            __builtin_prefetch(next + line, 1);
    }
    return at;
}

static u8* pool_push_locked(BlockPool* pool, const void* item)
{
    u8* at = block_take_fresh(pool->newest, item);
    if (!at) {
        pool_block_create(pool);
        at = block_take_fresh(pool->newest, item);
    }
    __atomic_store_n(&pool->item_count, pool->item_count + 1, __ATOMIC_RELEASE);
    return at;
}

void* block_pool_push(BlockPool* pool, const void* item)
{
    lock_enter(&pool->lock);
    u8* at = pool_push_locked(pool, item);
    lock_leave(&pool->lock);
    return at;
}

void* block_pool_push_sole_writer(BlockPool* pool, const void* item)
{
    return pool_push_locked(pool, item);
}

// The highest free slot of a block, marked in use; null when none is free.
static u8* block_take_free(PoolBlock* block, const void* item)
{
    for (u32 slot = block->slot_count; slot-- > 0;) {
        if (block->in_use[slot])
            continue;
        u8* at = block_item(block, slot);
        slot_fill(block, at, item);
        block->in_use[slot] = 1;
        // Keeps "no slot below the fresh count is in use" true.
        if (block->fresh_count > 0)
            block->fresh_count--;
        return at;
    }
    return nullptr;
}

void* block_pool_reuse(BlockPool* pool, const void* item)
{
    lock_enter(&pool->lock);
    renew_serial(pool); // a freed slot may be filled behind a kept cursor
    u8* at = nullptr;
    for (PoolBlock* block = pool->oldest; block && !at; block = block->newer)
        at = block_take_free(block, item);
    if (at)
        pool->item_count++;
    else
        at = pool_push_locked(pool, item);
    lock_leave(&pool->lock);
    return at;
}

int block_pool_push_many(BlockPool* pool, const void* items, u64 array_bytes)
{
    u64 n = array_bytes / pool->item_size;
    for (u64 i = 0; i < n; i++)
        block_pool_push(pool, (const u8*)items + i * pool->item_size);
    return 0;
}

u32 block_pool_append_to(BlockPool* source, BlockPool* target)
{
    u32 appended = 0;
    BlockPoolWalk walk;
    for (void* item = block_pool_first(source, &walk); item; item = block_pool_next(source, &walk)) {
        block_pool_push(target, item);
        appended++;
    }
    return appended;
}

int block_pool_remove(BlockPool* pool, void* item)
{
    lock_enter(&pool->lock);
    int removed = 0;
    for (PoolBlock* block = pool->oldest; block; block = block->newer) {
        u8* at = (u8*)item;
        u64 span = (u64)block->slot_count * block->item_size;
        if (at < block->items || at >= block->items + span)
            continue;
        u64 offset = (u64)(at - block->items);
        u32 slot = (u32)(offset / block->item_size);
        // Only the start of a slot in use: a second remove of the same item
        // must not count it off twice.
        if (offset % block->item_size == 0 && block->in_use[slot]) {
            if (block->item_destructor)
                block->item_destructor(at);
            block->in_use[slot] = 0;
            pool->item_count--;
            renew_serial(pool);
            removed = 1;
        }
        break;
    }
    lock_leave(&pool->lock);
    return removed;
}

int block_pool_clear(BlockPool* pool)
{
    lock_enter(&pool->lock);
    renew_serial(pool);
    pool->item_count = 0;
    pool->block_count = 0;
    pool_destroy_blocks(pool, 0);
    pool_block_create(pool);
    lock_leave(&pool->lock);
    return 1;
}

u32 block_pool_count(BlockPool* pool)
{
    return pool->item_count;
}

void* block_pool_at(BlockPool* pool, u64 index)
{
    u64 per_block = pool->items_per_block;
    if (index >= per_block * pool->block_count)
        return nullptr;
    u64 block_index = index / per_block;
    PoolBlock* block = pool->oldest;
    for (u64 b = 0; block && b < block_index; b++)
        block = block->newer;
    if (!block)
        return nullptr;
    u32 slot = block->slot_count - 1 - (u32)(index % per_block);
    return block->in_use[slot] ? block_item(block, slot) : nullptr;
}

// The appending thread copies an item before it lowers the fresh count, and
// a sole writer appends while others walk: a walk reads each block's count
// once, as it enters the block.
static u32 fresh_now(const PoolBlock* block)
{
    return __atomic_load_n(&block->fresh_count, __ATOMIC_ACQUIRE);
}

static PoolBlock* link_now(PoolBlock* const* link)
{
    return __atomic_load_n(link, __ATOMIC_ACQUIRE);
}

// Both walks test for an exhausted (or empty) block before they step, so a
// block with nothing handed out is passed over instead of being read below
// its first slot.
static void* walk_forward(BlockPoolWalk* walk)
{
    while (walk->block) {
        PoolBlock* block = walk->block;
        if (walk->remaining == 0) {
            walk->block = link_now(&block->newer);
            // Slots taken after this block was entered were taken before the
            // newer block was linked: visit them first, or the walk skips them.
            u32 fresh = walk->block ? fresh_now(block) : 0;
            if (walk->block && fresh < walk->position + 1) {
                walk->block = block;
                walk->remaining = walk->position + 1 - fresh;
                continue;
            }
            if (walk->block) {
                walk->position = walk->block->slot_count - 1;
                walk->remaining = walk->block->slot_count - fresh_now(walk->block);
            }
            continue;
        }
        u32 slot = walk->position--;
        walk->remaining--;
        if (block->in_use[slot])
            return block_item(block, slot);
    }
    return nullptr;
}

static void* walk_backward(BlockPoolWalk* walk)
{
    while (walk->block) {
        PoolBlock* block = walk->block;
        if (walk->remaining == 0) {
            walk->block = block->older;
            if (walk->block) {
                u32 fresh = fresh_now(walk->block);
                walk->position = fresh;
                walk->remaining = walk->block->slot_count - fresh;
            }
            continue;
        }
        u32 slot = walk->position++;
        walk->remaining--;
        if (block->in_use[slot])
            return block_item(block, slot);
    }
    return nullptr;
}

void* block_pool_first(BlockPool* pool, BlockPoolWalk* walk)
{
    PoolBlock* block = link_now(&pool->oldest);
    walk->pool = pool;
    walk->block = block;
    walk->position = block ? block->slot_count - 1 : 0;
    walk->remaining = block ? block->slot_count - fresh_now(block) : 0;
    return walk_forward(walk);
}

void* block_pool_next(BlockPool*, BlockPoolWalk* walk)
{
    return walk_forward(walk);
}

void* block_pool_last(BlockPool* pool, BlockPoolWalk* walk)
{
    PoolBlock* block = link_now(&pool->newest);
    walk->pool = pool;
    walk->block = block;
    u32 fresh = block ? fresh_now(block) : 0;
    walk->position = fresh;
    walk->remaining = block ? block->slot_count - fresh : 0;
    return walk_backward(walk);
}

void* block_pool_prev(BlockPool*, BlockPoolWalk* walk)
{
    return walk_backward(walk);
}

u64 block_pool_copy_out(BlockPool* pool, void** out)
{
    lock_enter(&pool->lock);
    u64 n = pool->item_count;
    u64 bytes = n * pool->item_size;
    u8* copy = nullptr;
    if (n > 0) {
        copy = (u8*)heap_alloc(bytes);
        u64 i = 0;
        BlockPoolWalk walk;
        for (void* item = block_pool_first(pool, &walk); item && i < n; item = block_pool_next(pool, &walk), i++)
            memcpy(copy + i * pool->item_size, item, pool->item_size);
    }
    *out = copy;
    lock_leave(&pool->lock);
    return bytes;
}

int block_pool_sort(BlockPool* pool, PoolItemCompare compare)
{
    lock_enter(&pool->lock);
    u64 n = pool->item_count;
    if (n > 0) {
        u64 size = pool->item_size;
        auto* buffer = (u8*)heap_alloc(n * size);
        auto* sorted = (u8**)heap_alloc(n * sizeof(u8*));
        auto* places = (u8**)heap_alloc(n * sizeof(u8*));
        u64 found = 0;
        BlockPoolWalk walk;
        for (void* item = block_pool_first(pool, &walk); item && found < n; item = block_pool_next(pool, &walk)) {
            sorted[found] = places[found] = (u8*)item;
            found++;
        }
        qsort(sorted, found, sizeof(u8*), compare);
        for (u64 j = 0; j < found; j++)
            memcpy(buffer + j * size, sorted[j], size);
        for (u64 j = 0; j < found; j++)
            memcpy(places[j], buffer + j * size, size);
        heap_free(places);
        heap_free(sorted);
        heap_free(buffer);
    }
    renew_serial(pool);
    lock_leave(&pool->lock);
    return 1;
}


static void cursor_enter(BlockPoolCursor* c, PoolBlock* block)
{
    c->block = block;
    c->slot = block ? block->slot_count : 0;
    c->limit = block ? fresh_now(block) : 0;
}

void block_pool_cursor_start(BlockPool* pool, BlockPoolCursor* c)
{
    c->pool = pool;
    c->serial = pool->serial;
    cursor_enter(c, link_now(&pool->oldest));
}

int block_pool_cursor_holds(const BlockPoolCursor* c, BlockPool* pool)
{
    return pool && c->pool == pool && c->serial == pool->serial && c->block;
}

void* block_pool_cursor_next(BlockPoolCursor* c)
{
    while (PoolBlock* block = c->block) {
        if (c->slot > c->limit) {
            u32 slot = --c->slot;
            if (block->in_use[slot])
                return block_item(block, slot);
            continue;
        }
        u32 fresh = fresh_now(block);
        if (fresh < c->limit) {
            c->limit = fresh;
            continue;
        }
        PoolBlock* newer = link_now(&block->newer);
        if (!newer)
            return nullptr;
        // The block's last slots may have been taken between the look at its
        // count and the link: they come before the newer block's items.
        if (fresh_now(block) < c->limit)
            continue;
        cursor_enter(c, newer);
    }
    return nullptr;
}

int block_pool_lock(BlockPool* pool)
{
    return lock_enter(&pool->lock);
}

int block_pool_unlock(BlockPool* pool)
{
    return lock_leave(&pool->lock);
}
