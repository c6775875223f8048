/*
 * Wraps the process heap and the critical sections, and keeps the byte and block counters in step
 * under one lock. Ordinary allocations and frees count a block by the size the heap reports for
 * it; the untracked pair bypasses the counters, and heap_track and heap_untrack move a block in or
 * out of them separately. heap_init has to run first, since it supplies the heap handle and the
 * lock.
 */
#include "foundation/heap.h"

volatile u64 heap_bytes_in_use;
volatile u64 heap_blocks_in_use;
CRITICAL_SECTION heap_lock;
HANDLE heap_process;

static volatile LONG heap_init_done;

void heap_init()
{
    // Only the first call gets past the exchange; initialising the lock again while it is in use
    // would corrupt it.
    if (InterlockedCompareExchange(&heap_init_done, 1, 0) != 0)
        return;
    heap_process = GetProcessHeap();
    lock_init(&heap_lock);
}

static void heap_count(void* block, int direction)
{
    // Ask the heap first: the counters must move by exactly what the heap
    // holds for the block, and the heap call stays outside the lock.
    u64 size = HeapSize(heap_process, 0, block);
    lock_enter(&heap_lock);
    if (direction > 0) {
        heap_bytes_in_use += size;
        heap_blocks_in_use += 1;
    } else {
        heap_bytes_in_use -= size;
        heap_blocks_in_use -= 1;
    }
    lock_leave(&heap_lock);
}

void* heap_alloc_untracked(u64 size)
{
    // A failed allocation raises an exception instead of returning null, and a size of 0 still
    // yields a 4-byte block.
    return HeapAlloc(heap_process, HEAP_ZERO_MEMORY | HEAP_GENERATE_EXCEPTIONS, size < 4 ? 4 : size);
}

void* heap_alloc(u64 size)
{
    void* block = heap_alloc_untracked(size);
    if (block)
        heap_count(block, +1);
    return block;
}

void heap_alloc_array(void** pointers, u64 array_bytes, u64 block_size)
{
    // array_bytes is the size of the pointer array, not a count: 64 bytes means 8 pointers.
    for (u64 i = 0; i < array_bytes / 8; i++)
        pointers[i] = heap_alloc(block_size);
}

BOOL heap_free(void* block)
{
    // Uncounted first, because HeapSize needs a live block. A block that was never counted must go
    // through heap_free_untracked, or the counters would drop too far.
    if (block)
        heap_count(block, -1);
    return HeapFree(heap_process, 0, block);
}

void heap_free_array(void** pointers, u64 array_bytes)
{
    for (u64 i = 0; i < array_bytes / 8; i++) {
        if (pointers[i])
            heap_free(pointers[i]);
    }
}

BOOL heap_free_untracked(void* block)
{
    return HeapFree(heap_process, 0, block);
}

void heap_track(void* block)
{
    if (block)
        heap_count(block, +1);
}

void heap_untrack(void* block)
{
    if (block)
        heap_count(block, -1);
}

void lock_init(CRITICAL_SECTION* lock)
{
    InitializeCriticalSectionAndSpinCount(lock, 0x10000);
}

int lock_enter(CRITICAL_SECTION* lock)
{
    EnterCriticalSection(lock);
    return 1;
}

int lock_leave(CRITICAL_SECTION* lock)
{
    LeaveCriticalSection(lock);
    return 1;
}

u32 count_leading_nonzero(const i32* values, u32 n)
{
    u32 count = 0;
    // Stops at the first zero: {5, 7, 0, 9} gives 2.
    while (count < n && values[count] != 0)
        count++;
    return count;
}

static_assert(sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION) == 32, "the cache walk steps by 32-byte records");

u32 min_cache_size()
{
    DWORD length = 0;
    // This call is meant to fail: it only stores the needed size in length.
    GetLogicalProcessorInformation(nullptr, &length);
    auto* records = (SYSTEM_LOGICAL_PROCESSOR_INFORMATION*)heap_alloc(length);
    // Remains the result if the query fails or lists no cache; pool_block_bytes_from_cache then
    // clamps it to 0x80000.
    u32 smallest = 0xFFFFFFFF;
    if (GetLogicalProcessorInformation(records, &length)) {
        u64 count = length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION);
        for (u64 i = 0; i < count; i++) {
            if (records[i].Relationship == RelationCache && records[i].Cache.Size < smallest)
                smallest = records[i].Cache.Size;
        }
    }
    heap_free(records);
    return smallest;
}

u32 pool_block_bytes_from_cache(u32 smallest_cache)
{
    if (smallest_cache < 0x4000)
        return 0x4000;
    if (smallest_cache > 0x80000)
        return 0x80000;
    return smallest_cache;
}
