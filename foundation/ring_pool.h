#pragma once
// RingPool: a ring of fixed-size slots handed out in order, so that a ring
// whose slots are given back at once keeps the last (total) items written.
// When the cursor meets a slot that is still held the ring grows once by its
// growth step; meeting the same held slot again, it takes the slot over.
//
// SlotList: a locked doubly linked list (newest at the head) whose nodes are
// RingPool slots.
#include <windows.h>
#include "foundation/block_pool.h"
#include "foundation/types.h"

struct RingPool {
    BlockPool* slots;  // items per block = growth step, item size = slot size
    u8** slot_table;   // total_slots entries, table order is ring order
    CRITICAL_SECTION lock;
    u32 slot_size;     // item bytes (rounded up to 8) + ring position + use counter
    u32 growth_step;
    u32 total_slots;
    u32 cursor;        // table index of the next slot to hand out
    // Never hands out a held slot: passes over held slots and grows only when
    // every slot is held. SlotList nodes need it, since a node still linked
    // must not be handed out again.
    u32 keeps_held;
};

// Slot count n per growth step; a new ring holds 2n slots, cursor at n + 1.
RingPool* ring_pool_create(RingPool* ring, u32 n, u32 item_size);
RingPool* ring_pool_new(u32 n, u32 item_size);
void ring_pool_destroy(RingPool* ring);
void ring_pool_delete(RingPool* ring);
// The slot (its item bytes) to write next, marked held.
void* ring_pool_acquire(RingPool* ring);
void ring_pool_release(RingPool* ring, void* slot);
// Adds one growth step of slots; with the ring lock held or during creation.
void ring_pool_grow(RingPool* ring);
// With no newest slot: the slot acquired last. Otherwise the slot before
// current (before newest when current is null) in ring order, or null when
// that is the newest slot again after a full turn.
void* ring_pool_prev(RingPool* ring, void* current, void* newest);
// The slot's index in ring order (tests and walkers).
u32 ring_pool_position(RingPool* ring, const void* slot);

struct SlotList {
    RingPool* nodes;
    u8* head; // newest node, or null
    u8* tail; // oldest node, or null
    CRITICAL_SECTION lock;
    u32 node_size; // item bytes (rounded up to 8) + newer and older links
    u32 item_size;
    volatile u32 count;
};

SlotList* slot_list_create(SlotList* list, u32 slots_per_step, u32 item_size);
SlotList* slot_list_new(u32 slots_per_step, u32 item_size);
void slot_list_destroy(SlotList* list);
void slot_list_delete(SlotList* list);
// Copies item into a new node linked as the head; returns the node, whose
// first bytes are the item.
void* slot_list_insert(SlotList* list, const void* item);
// Unlinks the node and gives its slot back; 0 when it was not linked.
int slot_list_remove(SlotList* list, void* node);
// A walk: slot_list_lock, head, next ... null, slot_list_unlock. To remove
// while walking, take the next node before removing (the lock is recursive).
void* slot_list_head(SlotList* list);
void* slot_list_next(SlotList* list, void* node);
int slot_list_lock(SlotList* list);
int slot_list_unlock(SlotList* list);
