// Sections: what start-up publishes; settings, log and colours (e0 to e5);
// UI state (e6, e7); the in-game log and injected events (e8 to e10); adding,
// removing and listing extensions.
#include "extensions/extension_api.h"
#include "combat/fight_state.h"
#include "extensions/extension_slots.h"
#include "foundation/appearance.h"
#include "foundation/heap.h"
#include "foundation/log_file.h"
#include "foundation/message_log.h"
#include "foundation/main_state.h"
#include "host/module_lock.h"
#include "overlay/overlay_frame.h"

enum { EXT_MODULE_PATH_CHARS = 260 };

struct ExtApiPublished {
    const wchar_t* settings_file_path;
    f32* core;
    f32* groups[4]; // profession bar, profession text, subgroup bar, subgroup text
    ExtensionRecord* slots;
};
static ExtApiPublished published;

void ext_api_publish(MainState* ms)
{
    const ColourTables* t = appearance_tables();
    published.settings_file_path = ms->settings_file_path;
    published.core = t->table[COLOURS_CORE];
    published.groups[0] = t->table[COLOURS_PROFESSION_BAR];
    published.groups[1] = t->table[COLOURS_PROFESSION_TEXT];
    published.groups[2] = t->table[COLOURS_SUBGROUP_BAR];
    published.groups[3] = t->table[COLOURS_SUBGROUP_TEXT];
    published.slots = ms->extension_slots;
}

// --- settings, log and colours -------------------------------------------------------------

const wchar_t* e0()
{
    return published.settings_file_path;
}

u64 e3(const char* text)
{
    if (!text)
        return 0;
    logfile_write_line(text, 0);
    return 1;
}

f32* e4()
{
    return published.core;
}

void e5(void** tables)
{
    if (!tables)
        return;
    tables[0] = published.core;
    for (u32 i = 0; i < 4; i++)
        tables[1 + i] = published.groups[i];
}

// --- UI state ---------------------------------------------------------------------------------

u64 e6()
{
    return ext_ui_bits;
}

u64 e7()
{
    return ext_modifier_keys;
}

// --- the in-game log and injected events ------------------------------------------------------

void e8(const char* text)
{
    // The extension's text is shown as it stands, never used as a format.
    if (text)
        msglog_add_line(msglog_get(), MSGLOG_EXTENSION, "%s", text);
}

static u64 inject(CombatEvent* event, u32 sig, u8 code)
{
    if (!event)
        return 0;
    event->stack_id = sig;
    event->state_change = code;
    return (u64)event_queue_from_extension(event);
}

u64 e9(CombatEvent* event, u32 sig)
{
    return inject(event, sig, SC_EXTENSION_EVENT);
}

u64 e10(CombatEvent* event, u32 sig)
{
    return inject(event, sig, SC_EXTENSION_SKILL_EVENT);
}

// --- adding, removing and listing --------------------------------------------------------------

u32 addextension2(HMODULE module)
{
    wchar_t path[EXT_MODULE_PATH_CHARS + 1] = {};
    DWORD n = module ? GetModuleFileNameW(module, path, EXT_MODULE_PATH_CHARS) : 0;
    if (n == 0 || n >= EXT_MODULE_PATH_CHARS)
        return EXT_LOAD_FAILED;
    // A module already loaded as an extension is refused before its init
    // could run a second time.
    lock_enter(&module_lock);
    int already = ext_find_by_module(module) != nullptr;
    lock_leave(&module_lock);
    if (already)
        return EXT_ALREADY_LOADED;
    ExtensionRecord* slot = ext_reserve_slot();
    if (!slot)
        return EXT_LOAD_FAILED;
    ext_slot_prepare(slot, path, 1);
    // The extension keeps this reference for as long as it stays loaded.
    LoadLibraryW(path);
    return ext_load(slot);
}

HMODULE removeextension2(u32 sig)
{
    return ext_release_by_sig(sig, 1);
}

void listextension(ExtListCallback callback)
{
    if (!callback)
        return;
    for (u32 i = 0; i < ext_slot_count(); i++) {
        ExtensionRecord* s = ext_slot(i);
        if (!s || *(HMODULE volatile*)&s->module == nullptr)
            continue;
        // Held while the callback reads it, so that a release does not free
        // the name and build texts under it.
        ext_slot_hold(i);
        callback(s);
        ext_slot_leave(i);
    }
}
