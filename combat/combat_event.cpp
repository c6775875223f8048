#include "combat/combat_event.h"
#include <windows.h>
#include <cstring>
#include "foundation/clock.h"
#include "foundation/heap.h"

u8 event_category(const CombatEvent* ev)
{
    if (ev->state_change)
        return CAT_STATECHANGE;
    if (ev->activation)
        return CAT_ACTIVATION;
    if (ev->buff_remove)
        return CAT_BUFFREMOVE;
    if (ev->buff)
        return ev->value ? CAT_BUFFAPPLY : CAT_BUFFDAMAGE;
    switch (ev->result) {
    case 10: return CAT_DEFIANCE;
    case 11: return CAT_PSEUDO_HIT;
    case 12: return CAT_CROWD_CONTROL;
    default: return CAT_STRIKEDAMAGE;
    }
}

u8 event_category_local(const CombatEvent* ev)
{
    if (ev->buff)
        return ev->buff_dmg > 0 ? CAT_BUFFHEAL : CAT_BUFFDAMAGE;
    return ev->value > 0 ? CAT_STRIKEHEAL : CAT_STRIKEDAMAGE;
}

void state_change_marks_fill(u8 marks[256])
{
    static const u8 marked[] = { SC_NONE, SC_ENTER_COMBAT, SC_EXIT_COMBAT, SC_CHANGE_UP, SC_CHANGE_DEAD, SC_CHANGE_DOWN,
                                 SC_AGENT_STATE, SC_BUFF_STACK_REPORT, SC_BUFF_ACTIVATED, SC_BUFF_RESET, SC_COMBAT_TICK };
    for (int i = 0; i < 256; i++)
        marks[i] = 0;
    for (u8 code : marked)
        marks[code] = 1;
}

// Freed records wait on a lock-free stack for the next producer instead of
// going back to the heap: the worker frees while the game's threads allocate,
// and under that contention the heap's lock costs more than processing the
// event. The stack holds a burst the worker is still behind on (6 MiB of
// records at most), so that a burst does not keep more of its memory.
// Spares stay in the heap counters: they are memory the system holds.
alignas(16) static SLIST_HEADER queued_event_spares;

QueuedEvent* queued_event_alloc()
{
    void* spare = InterlockedPopEntrySList(&queued_event_spares);
    if (spare) {
        // The spare below was last written by the worker's core: ask for it
        // now, so that it arrives while this event is filled and handed over
        // instead of stalling the next one. A stale link is harmless here.
        const char* next = (const char*)((SLIST_ENTRY*)spare)->Next;
        __builtin_prefetch(next, 1);
        __builtin_prefetch(next + 64, 1);
        memset(spare, 0, sizeof(QueuedEvent));
        return (QueuedEvent*)spare;
    }
    return (QueuedEvent*)heap_alloc(sizeof(QueuedEvent));
}

void queued_event_free(QueuedEvent* qe)
{
    if (!qe)
        return;
    if (QueryDepthSList(&queued_event_spares) < QUEUED_EVENT_SPARE_MAX)
        InterlockedPushEntrySList(&queued_event_spares, (SLIST_ENTRY*)qe);
    else
        heap_free(qe);
}

// Pushed one at a time, every processed record would pull the stack's head
// from the game thread that popped the one before it: gathered into a chain,
// the head moves once for the whole chain.
struct SpareChain {
    SLIST_ENTRY* first;
    SLIST_ENTRY* last; // its link is null
    u32 count;
};
static SpareChain processed_spares;

// Windows 8 and later push a chain in one step; before them, one at a time.
typedef PSLIST_ENTRY(WINAPI* PushListFn)(PSLIST_HEADER head, PSLIST_ENTRY first, PSLIST_ENTRY last, ULONG count);
static PushListFn push_list;
static u32 push_list_resolved;

static void spare_chain_push(SpareChain* chain)
{
    if (!push_list_resolved) {
        HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
        if (kernel32)
            push_list = (PushListFn)(void*)GetProcAddress(kernel32, "InterlockedPushListSListEx");
        push_list_resolved = 1;
    }
    if (push_list) {
        push_list(&queued_event_spares, chain->first, chain->last, chain->count);
        return;
    }
    for (SLIST_ENTRY *e = chain->first, *next; e; e = next) {
        next = e->Next;
        InterlockedPushEntrySList(&queued_event_spares, e);
    }
}

void queued_event_free_processed(QueuedEvent* qe)
{
    if (!qe)
        return;
    SpareChain* chain = &processed_spares;
    auto* entry = (SLIST_ENTRY*)qe;
    entry->Next = chain->first;
    if (!chain->first)
        chain->last = entry;
    chain->first = entry;
    if (++chain->count < QUEUED_EVENT_CHAIN)
        return;
    if (QueryDepthSList(&queued_event_spares) + chain->count <= QUEUED_EVENT_SPARE_MAX) {
        spare_chain_push(chain);
    } else {
        for (SLIST_ENTRY *e = chain->first, *next; e; e = next) {
            next = e->Next;
            heap_free(e);
        }
    }
    *chain = {};
}

void queued_event_stamp(QueuedEvent* qe)
{
    u64 now = tick_now();
    // Keep the compiler from moving earlier field stores past the stamp.
    __atomic_store_n(&qe->ev.time, now, __ATOMIC_RELEASE);
}
