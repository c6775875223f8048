#pragma once
// What the counted heap holds at one moment, to compare before and after.
#include "foundation/heap.h"

struct HeapCounters {
    u64 bytes, blocks;
    bool operator==(const HeapCounters& o) const { return bytes == o.bytes && blocks == o.blocks; }
};

inline HeapCounters heap_counters()
{
    return { heap_bytes_in_use, heap_blocks_in_use };
}
