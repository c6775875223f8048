#pragma once
// NameRecords are kept by value in BlockPools, one pool per kind of game id.
#include "combat/name_queue.h"
#include "foundation/block_pool.h"

// The pool's record with that id, or null.
NameRecord* name_pool_find(BlockPool* pool, u32 id);
// A copy of record, added to the pool.
NameRecord* name_pool_add(BlockPool* pool, const NameRecord* record);
