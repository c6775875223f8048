// Entering and leaving extension slots around callback calls. The caller
// counts sit beside the slot table so that a release can wait for them; each
// thread also knows which slots it is inside, so that a release asked for
// from inside an extension's own callback does not wait for itself.
#include "extensions/extension_record.h"
#include "extensions/extension_slots.h"
#include "foundation/main_state.h"

// Per thread: how deep it is inside each slot.
static thread_local u16 entered_here[EXTENSION_USED_SLOTS];

ExtensionRecord* ext_slot(u32 index)
{
    MainState* ms = main_state_get();
    if (!ms->extension_slots || index >= EXTENSION_USED_SLOTS)
        return nullptr;
    return &ms->extension_slots[index];
}

u32 ext_slot_count()
{
    u32 n = *(volatile u32*)&main_state_get()->extension_slot_count;
    return n > (u32)EXTENSION_USED_SLOTS ? (u32)EXTENSION_USED_SLOTS : n;
}

static volatile LONG* slot_callers(u32 index)
{
    MainState* ms = main_state_get();
    return ms->extension_callers && index < EXTENSION_USED_SLOTS ? (volatile LONG*)&ms->extension_callers[index]
                                                                 : nullptr;
}

ExtensionRecord* ext_slot_enter(u32 index)
{
    ExtensionRecord* slot = ext_slot(index);
    volatile LONG* callers = slot ? slot_callers(index) : nullptr;
    if (!callers)
        return nullptr;
    // Counted first, checked second: a release clears the loaded flag first
    // and waits for the count second, so one of the two always sees the other.
    InterlockedIncrement(callers);
    if (*(volatile u32*)&slot->loaded == 1) {
        entered_here[index]++;
        return slot;
    }
    if (InterlockedDecrement(callers) == 0 && ext_release_pending(index))
        ext_finish_deferred_release(index);
    return nullptr;
}

ExtensionRecord* ext_slot_hold(u32 index)
{
    ExtensionRecord* slot = ext_slot(index);
    volatile LONG* callers = slot ? slot_callers(index) : nullptr;
    if (!callers)
        return nullptr;
    InterlockedIncrement(callers);
    entered_here[index]++;
    return slot;
}

void ext_slot_leave(u32 index)
{
    volatile LONG* callers = slot_callers(index);
    if (!callers)
        return;
    if (entered_here[index])
        entered_here[index]--;
    // The last one out finishes a release that had to wait for it.
    if (InterlockedDecrement(callers) == 0 && ext_release_pending(index))
        ext_finish_deferred_release(index);
}

u32 ext_slot_callers(u32 index)
{
    volatile LONG* callers = slot_callers(index);
    return callers ? (u32)*callers : 0;
}

int ext_slot_entered_here(u32 index)
{
    return index < EXTENSION_USED_SLOTS ? entered_here[index] : 0;
}
