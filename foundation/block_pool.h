#pragma once
// BlockPool: the general container of the system. Fixed-size records are
// stored by value in chained blocks and never move once stored, so callers
// keep pointers to them. One lock per pool guards every change; walks take no
// lock (a walker of a shared pool holds block_pool_lock around its walk).
// A pool whose every change is an append by one writer at a time (one
// thread alone, or threads that all hold one outer lock) may be appended to
// without its lock (block_pool_push_sole_writer): walkers, holding the lock
// or not, then meet every item complete or not at all. Lock order: a pool's lock, then the spare blocks' lock (a block being
// made), then the heap's; a sole writer's append takes only the latter two.
//
// Slots of a block are handed out from the top down: slot (slots - 1) first,
// then (slots - 2) ... 0. A block's fresh count is the number of slots never
// handed out, so no slot below it is ever in use.
#include <windows.h>
#include "foundation/types.h"

typedef void (*PoolItemDestructor)(void* item);
// Called on every slot of a new block with its slot number, which counts the
// pool's slots in hand-out order (0, 1, 2 ... across blocks).
typedef void (*PoolItemInitialiser)(void* item, u64 slot_number);
// As for qsort over an array of item pointers: a and b point to item pointers.
typedef int (*PoolItemCompare)(const void* a, const void* b);

struct PoolBlock {
    struct BlockPool* owner;
    PoolBlock* older;
    PoolBlock* newer;
    u8* items;     // slot_count * item_size bytes, zero-filled unless stale
    u8* in_use;    // slot_count + 1 flags, 1 = slot in use
    PoolItemDestructor item_destructor;
    u32 slot_count;
    u32 item_size;
    u32 fresh_count; // slots never handed out; only ever decreases
    u32 stale_items; // a kept block taken again: a slot is zeroed when handed out without an item
};

struct BlockPool {
    PoolBlock* newest;
    PoolBlock* oldest;
    PoolItemDestructor item_destructor;
    PoolItemInitialiser item_initialiser;
    CRITICAL_SECTION lock;
    u32 items_per_block;
    u32 item_size;
    volatile u32 item_count;
    u32 block_count; // blocks made since creation or the last clear
    volatile LONG dying;
    // Unique in the process: new at create, renewed by every change other
    // than an append (clear, sort, remove, reuse). Readers that kept a place
    // in the pool trust it only while the pool and its serial still match.
    volatile u64 serial;
};

// The state of one walk, owned by the walker (usually on its stack).
struct BlockPoolWalk {
    BlockPool* pool;
    PoolBlock* block;
    u32 position;
    u32 remaining; // slots of the current block still to visit
};

// A place kept between walks: the items appended after it are the pool's
// new ones. Valid only while block_pool_cursor_holds says so; until then its
// block pointer is never followed.
struct BlockPoolCursor {
    BlockPool* pool;
    u64 serial;
    PoolBlock* block;
    u32 slot;  // the next slot to visit is slot - 1
    u32 limit; // the block's fresh count when last read
};

// Items per block for a pool of items of this size: the pool block budget
// (MainState pool_block_bytes, or 524288 before start-up has set it) divided
// by the item size, times `multiple` for pools that grow large; at least 1.
u32 pool_items_per_block(u32 item_size, u32 multiple = 1);

// Sets up a caller-owned record: clears it, makes its lock and first block.
// The record is counted by however its memory was allocated.
BlockPool* block_pool_create(BlockPool* pool, u32 items_per_block, u32 item_size,
                             PoolItemDestructor item_destructor, PoolItemInitialiser item_initialiser);
// A pool whose header is a counted heap block; the only kind that may be
// destroyed later.
BlockPool* block_pool_new(u32 items_per_block, u32 item_size,
                          PoolItemDestructor item_destructor = nullptr, PoolItemInitialiser item_initialiser = nullptr);
// Destroys every block (destructor on every used item) and the lock; the
// record itself stays with its owner. A pool already handed to
// block_pool_destroy_later belongs to its timer: the call then does nothing
// and returns 0.
int block_pool_destroy(BlockPool* pool);
// block_pool_destroy, then frees a header made by block_pool_new.
int block_pool_delete(BlockPool* pool);
// For pools other threads may still walk: the pool stays valid for 10 s, then
// a timer destroys it and frees its header (block_pool_new pools only). A
// repeated call does nothing and returns 1; 0 when no timer could be made, in
// which case the caller still owns the pool.
int block_pool_destroy_later(BlockPool* pool);
void block_pool_release_callback(void* pool);

// Takes the top fresh slot (a new block when the newest has none) and copies
// item into it; with a null item the slot stays zero-filled.
void* block_pool_push(BlockPool* pool, const void* item);
// block_pool_push without the pool's lock, for a pool whose every change is
// an append by one writer at a time: one thread alone (an agent's fight pool,
// filled by the worker) or threads that all hold one outer lock (a fight's
// lists, changed only under the fight lock). The item is copied and its flag
// set before the block's fresh count is lowered, and a new block is linked
// only once it is complete, so a walker on another thread never meets a
// half-written item.
void* block_pool_push_sole_writer(BlockPool* pool, const void* item);
// Takes the highest free slot of the oldest block that has one, else pushes.
// With a null item a reused slot keeps the bytes of the item removed from it.
void* block_pool_reuse(BlockPool* pool, const void* item);
// Pushes array_bytes / item_size items; returns 0.
int block_pool_push_many(BlockPool* pool, const void* items, u64 array_bytes);
// Pushes a copy of every item of source (walked without its lock) into
// target; returns the number appended.
u32 block_pool_append_to(BlockPool* source, BlockPool* target);
// 1 when the item at that address was in use and is now removed, else 0.
int block_pool_remove(BlockPool* pool, void* item);
int block_pool_clear(BlockPool* pool);
u32 block_pool_count(BlockPool* pool);
// The item at a slot index counted oldest block first, each block from its
// top slot down, every block counted as full; null for a free slot or an
// index beyond the pool.
void* block_pool_at(BlockPool* pool, u64 index);

// Insertion order: oldest block first, each from its top slot down.
void* block_pool_first(BlockPool* pool, BlockPoolWalk* walk);
void* block_pool_next(BlockPool* pool, BlockPoolWalk* walk);
// Newest first: the exact mirror.
void* block_pool_last(BlockPool* pool, BlockPoolWalk* walk);
void* block_pool_prev(BlockPool* pool, BlockPoolWalk* walk);

// Copies the items in insertion order into one heap_alloc block stored in
// *out (the caller frees it with heap_free), null when empty. Returns the
// byte length.
u64 block_pool_copy_out(BlockPool* pool, void** out);
// Reorders the items so that a walk in insertion order meets them sorted;
// slots stay where they are. Returns 1.
int block_pool_sort(BlockPool* pool, PoolItemCompare compare);

u64 block_pool_serial(BlockPool* pool);
// Puts the cursor before the pool's first item.
void block_pool_cursor_start(BlockPool* pool, BlockPoolCursor* cursor);
// 1 when the cursor was kept on this very pool (pointer and serial) and may
// be walked on; the cursor's own pointers are only compared.
int block_pool_cursor_holds(const BlockPoolCursor* cursor, BlockPool* pool);
// The next item in insertion order after the cursor, which moves past it;
// null when the pool has nothing newer (the cursor then stays at the end,
// where later appends will be found).
void* block_pool_cursor_next(BlockPoolCursor* cursor);

// Spare blocks: a destroyed pool's large blocks (16 KiB of items or more) are
// kept for pools made later, up to a bound of bytes, and zero-filled again
// when a pool takes one; they stay in the heap counters while kept. Start-up
// sets the bound; 0 (the default) keeps nothing. A lower bound frees kept
// blocks at once.
enum : u64 { POOL_SPARE_BYTES = 64ull << 20 };
void block_pool_spares_limit(u64 bytes);
// The bytes kept now (items, flags and block records).
u64 block_pool_spares_held();

int block_pool_lock(BlockPool* pool);
int block_pool_unlock(BlockPool* pool);
