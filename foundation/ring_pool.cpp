#include "foundation/ring_pool.h"
#include <cstring>
#include "foundation/heap.h"

// Items are rounded up to 8 bytes so that the trailing fields (and the items
// of the next slot) stay aligned.
static u32 round_up_8(u32 n)
{
    return (n + 7u) & ~7u;
}

static u32* slot_position(RingPool* ring, u8* slot)
{
    return (u32*)(slot + ring->slot_size - 8);
}

static volatile u32* slot_use(RingPool* ring, u8* slot)
{
    return (volatile u32*)(slot + ring->slot_size - 4);
}

void ring_pool_grow(RingPool* ring)
{
    u32 old = ring->total_slots;
    ring->total_slots = old + ring->growth_step;
    // The first new slot (position old) is handed out only after the cursor
    // has come round again; with a one-slot step it is the only new slot.
    ring->cursor = old + 1 < ring->total_slots ? old + 1 : old;
    for (u32 i = 0; i < ring->growth_step; i++)
        block_pool_push(ring->slots, nullptr);
    auto* table = (u8**)heap_alloc((u64)ring->total_slots * sizeof(u8*));
    u32 i = 0;
    BlockPoolWalk walk;
    for (void* slot = block_pool_first(ring->slots, &walk); slot && i < ring->total_slots;
         slot = block_pool_next(ring->slots, &walk), i++) {
        table[i] = (u8*)slot;
        *slot_position(ring, table[i]) = i;
    }
    heap_free(ring->slot_table);
    ring->slot_table = table;
}

RingPool* ring_pool_create(RingPool* ring, u32 n, u32 item_size)
{
    memset(ring, 0, sizeof(*ring));
    n = n ? n : 1;
    ring->slot_size = round_up_8(item_size) + 8;
    ring->growth_step = n;
    ring->slots = block_pool_new(n, ring->slot_size);
    lock_init(&ring->lock);
    // The first n slots, then one growth: 2n slots with the cursor at n + 1.
    ring->slot_table = (u8**)heap_alloc((u64)n * sizeof(u8*));
    for (u32 i = 0; i < n; i++) {
        ring->slot_table[i] = (u8*)block_pool_push(ring->slots, nullptr);
        *slot_position(ring, ring->slot_table[i]) = i;
    }
    ring->total_slots = n;
    ring_pool_grow(ring);
    return ring;
}

RingPool* ring_pool_new(u32 n, u32 item_size)
{
    return ring_pool_create((RingPool*)heap_alloc(sizeof(RingPool)), n, item_size);
}

void ring_pool_destroy(RingPool* ring)
{
    if (!ring)
        return;
    block_pool_delete(ring->slots);
    heap_free(ring->slot_table);
    DeleteCriticalSection(&ring->lock);
    ring->slots = nullptr;
    ring->slot_table = nullptr;
}

void ring_pool_delete(RingPool* ring)
{
    if (!ring)
        return;
    ring_pool_destroy(ring);
    heap_free(ring);
}

// For rings that never hand out a held slot: the next free slot from the
// cursor on, or a new growth step when every slot is held.
static u8* ring_next_free(RingPool* ring)
{
    for (u32 tried = 0; tried < ring->total_slots; tried++) {
        u8* slot = ring->slot_table[ring->cursor];
        if (*slot_use(ring, slot) == 0)
            return slot;
        ring->cursor = (ring->cursor + 1) % ring->total_slots;
    }
    ring_pool_grow(ring);
    return ring->slot_table[ring->cursor];
}

void* ring_pool_acquire(RingPool* ring)
{
    lock_enter(&ring->lock);
    u8* slot;
    if (ring->keeps_held) {
        slot = ring_next_free(ring);
    } else {
        slot = ring->slot_table[ring->cursor];
        volatile u32* use = slot_use(ring, slot);
        if (*use != 0) {
            *use = *use + 1;
            if (*use < 3) {
                // First meeting: the held slot keeps counter 2 and the ring grows.
                ring_pool_grow(ring);
                slot = ring->slot_table[ring->cursor];
            }
            // Second meeting while still held: the slot is taken over.
        }
    }
    *slot_use(ring, slot) = 1;
    ring->cursor = (ring->cursor + 1) % ring->total_slots;
    lock_leave(&ring->lock);
    return slot;
}

void ring_pool_release(RingPool* ring, void* slot)
{
    *slot_use(ring, (u8*)slot) = 0;
}

u32 ring_pool_position(RingPool* ring, const void* slot)
{
    return *slot_position(ring, (u8*)slot);
}

void* ring_pool_prev(RingPool* ring, void* current, void* newest)
{
    lock_enter(&ring->lock);
    u32 total = ring->total_slots;
    u8* result;
    if (!newest) {
        result = ring->slot_table[ring->cursor == 0 ? total - 1 : ring->cursor - 1];
    } else {
        u8* start = (u8*)(current ? current : newest);
        u32 p = *slot_position(ring, start);
        result = ring->slot_table[p == 0 ? total - 1 : p - 1];
        if (result == newest)
            result = nullptr;
    }
    lock_leave(&ring->lock);
    return result;
}

// --- SlotList -------------------------------------------------------------------

struct SlotListLinks {
    u8* newer; // null at the head
    u8* older; // null at the tail
};

static SlotListLinks* node_links(SlotList* list, u8* node)
{
    return (SlotListLinks*)(node + list->node_size - sizeof(SlotListLinks));
}

SlotList* slot_list_create(SlotList* list, u32 slots_per_step, u32 item_size)
{
    memset(list, 0, sizeof(*list));
    list->node_size = round_up_8(item_size) + (u32)sizeof(SlotListLinks);
    list->item_size = item_size;
    list->nodes = ring_pool_new(slots_per_step, list->node_size);
    list->nodes->keeps_held = 1;
    lock_init(&list->lock);
    return list;
}

SlotList* slot_list_new(u32 slots_per_step, u32 item_size)
{
    return slot_list_create((SlotList*)heap_alloc(sizeof(SlotList)), slots_per_step, item_size);
}

void slot_list_destroy(SlotList* list)
{
    if (!list)
        return;
    ring_pool_delete(list->nodes);
    DeleteCriticalSection(&list->lock);
    list->nodes = nullptr;
    list->head = list->tail = nullptr;
    list->count = 0;
}

void slot_list_delete(SlotList* list)
{
    if (!list)
        return;
    slot_list_destroy(list);
    heap_free(list);
}

void* slot_list_insert(SlotList* list, const void* item)
{
    auto* node = (u8*)ring_pool_acquire(list->nodes);
    memcpy(node, item, list->item_size);
    lock_enter(&list->lock);
    SlotListLinks* links = node_links(list, node);
    links->newer = nullptr;
    links->older = list->head;
    if (list->head)
        node_links(list, list->head)->newer = node;
    else
        list->tail = node;
    list->head = node;
    list->count++;
    lock_leave(&list->lock);
    return node;
}

int slot_list_remove(SlotList* list, void* node_item)
{
    auto* node = (u8*)node_item;
    lock_enter(&list->lock);
    SlotListLinks* links = node_links(list, node);
    // A node that is not linked (already removed) leaves the list alone.
    int linked = links->newer ? node_links(list, links->newer)->older == node : list->head == node;
    if (linked) {
        if (links->newer)
            node_links(list, links->newer)->older = links->older;
        else
            list->head = links->older;
        if (links->older)
            node_links(list, links->older)->newer = links->newer;
        else
            list->tail = links->newer;
        links->newer = links->older = nullptr;
        list->count--;
        ring_pool_release(list->nodes, node);
    }
    lock_leave(&list->lock);
    return linked;
}

void* slot_list_head(SlotList* list)
{
    return list->head;
}

void* slot_list_next(SlotList* list, void* node)
{
    return node_links(list, (u8*)node)->older;
}

int slot_list_lock(SlotList* list)
{
    return lock_enter(&list->lock);
}

int slot_list_unlock(SlotList* list)
{
    return lock_leave(&list->lock);
}
