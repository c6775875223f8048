// Entering and leaving extension slots around callback calls. The caller
// counts sit beside the slot table so that a release can wait for them.
#include "extensions/extension_record.h"
#include "host/main_state.h"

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
    return ms->extension_callers ? (volatile LONG*)&ms->extension_callers[index] : nullptr;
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
    if (*(volatile u32*)&slot->loaded == 1)
        return slot;
    InterlockedDecrement(callers);
    return nullptr;
}

void ext_slot_leave(u32 index)
{
    if (volatile LONG* callers = slot_callers(index))
        InterlockedDecrement(callers);
}
