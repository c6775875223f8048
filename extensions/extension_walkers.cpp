/*
 * Passes host events (frames, window messages, game ticks, options pages) to the extensions in
 * slot order. Each walk calls ext_slot_enter, reads the callback once, calls it and then calls
 * ext_slot_leave; the caller count held in between makes a release of that slot wait until the
 * callback has returned. A null from ext_slot_enter means no count is held, so those paths skip
 * the leave. ext_release_all enters nothing and only asks for releases.
 */
#include "extensions/extension_walkers.h"
#include "extensions/extension_record.h"
#include "extensions/extension_slots.h"

// Reads a callback once: a release may clear it at any moment, but not while
// the slot is entered free the code it points to.
template <typename F>
static F callback_of(F* field)
{
    // The volatile read gives the null test and the call the same value; two plain reads could
    // find the pointer set and then cleared.
    return *(F volatile*)field;
}

void ext_walk_frame(u32 ui_allowed, u32 hide_bits)
{
    for (u32 i = 0; i < ext_slot_count(); i++) {
        ExtensionRecord* s = ext_slot_enter(i);
        if (!s)
            continue;
        if (ExtFrameCallback f = callback_of(&s->on_frame))
            f(ui_allowed, hide_bits);
        ext_slot_leave(i);
    }
}

UINT ext_walk_wndproc(u32 hotkey, HWND window, UINT message, WPARAM wparam, LPARAM lparam, u32* changed)
{
    UINT current = message;
    for (u32 i = 0; i < ext_slot_count(); i++) {
        ExtensionRecord* s = ext_slot_enter(i);
        if (!s)
            continue;
        ExtWndProc f = hotkey ? callback_of(&s->on_wndproc_hotkey) : callback_of(&s->on_wndproc);
        if (f) {
            // A result of 0 does not stop the walk: if slot 0 turns 0x100 into 0, *changed becomes
            // 1 and slot 1 is called with message 0.
            UINT result = (UINT)f(window, current, wparam, lparam);
            if (result != current && changed)
                *changed = 1;
            current = result;
        }
        ext_slot_leave(i);
    }
    return current;
}

void ext_walk_game_tick(AgentRecord* self, void* character, void* player)
{
    for (u32 i = 0; i < ext_slot_count(); i++) {
        ExtensionRecord* s = ext_slot_enter(i);
        if (!s)
            continue;
        if (ExtGameTickCallback f = callback_of(&s->on_game_tick))
            f(self, character, player);
        ext_slot_leave(i);
    }
}

void ext_walk_options_tab()
{
    for (u32 i = 0; i < ext_slot_count(); i++) {
        ExtensionRecord* s = ext_slot_enter(i);
        if (!s)
            continue;
        if (ExtOptionsTabCallback f = callback_of(&s->on_options_tab))
            f();
        ext_slot_leave(i);
    }
}

void ext_walk_options_tab_of(u32 index)
{
    ExtensionRecord* s = ext_slot_enter(index);
    if (!s)
        return;
    if (ExtOptionsTabCallback f = callback_of(&s->on_options_tab))
        f();
    ext_slot_leave(index);
}

void ext_walk_options_windows(const char* window_id)
{
    for (u32 i = 0; i < ext_slot_count(); i++) {
        ExtensionRecord* s = ext_slot_enter(i);
        if (!s)
            continue;
        if (ExtOptionsWindowsCallback f = callback_of(&s->on_options_windows))
            f(window_id);
        ext_slot_leave(i);
    }
}

void ext_release_all(MainState*)
{
    // Bounded by the table size, not by ext_slot_count(), so a slot beyond the current count is
    // covered too.
    for (u32 i = 0; i < EXTENSION_USED_SLOTS; i++)
        ext_release_loaded(i, 0);
}
