#pragma once
// Every buffer of the system comes from the process heap through these
// wrappers, which keep two process-wide counters (bytes and blocks in use) for
// the metrics window. Records with constructors are placed into process-heap
// blocks too (record_new), so that HeapSize gives their real size: under
// mingw the C runtime's own heap is not the process heap.
#include <new>
#include <utility>
#include <windows.h>
#include "foundation/types.h"

extern volatile u64 heap_bytes_in_use;
extern volatile u64 heap_blocks_in_use;
extern CRITICAL_SECTION heap_lock;
extern HANDLE heap_process;

// Module attach: the heap lock and the process heap handle. Safe to call again.
void heap_init();

void* heap_alloc(u64 size);
void heap_alloc_array(void** pointers, u64 array_bytes, u64 block_size);
void* heap_alloc_untracked(u64 size);
BOOL heap_free(void* block);
void heap_free_array(void** pointers, u64 array_bytes);
BOOL heap_free_untracked(void* block);
void heap_track(void* block);
void heap_untrack(void* block);

// Critical sections of the system all spin 0x10000 times before waiting.
void lock_init(CRITICAL_SECTION* lock);
int lock_enter(CRITICAL_SECTION* lock);
int lock_leave(CRITICAL_SECTION* lock);

u32 count_leading_nonzero(const i32* values, u32 n);
u32 min_cache_size();
// The pool block budget from the smallest cache: clamped to [16384, 524288].
u32 pool_block_bytes_from_cache(u32 smallest_cache);

// A record constructed in a counted process-heap block; released by
// record_delete, which uncounts it before the block goes back to the heap.
template <typename T, typename... Args>
T* record_new(Args&&... args)
{
    void* block = HeapAlloc(heap_process, HEAP_ZERO_MEMORY | HEAP_GENERATE_EXCEPTIONS, sizeof(T) < 4 ? 4 : sizeof(T));
    if (!block)
        return nullptr;
    T* record = new (block) T(std::forward<Args>(args)...);
    heap_track(block);
    return record;
}

template <typename T>
void record_delete(T* record)
{
    if (!record)
        return;
    heap_untrack(record);
    record->~T();
    HeapFree(heap_process, 0, record);
}
