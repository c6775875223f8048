/*
 * Builds heap records that describe the add-on to each loader, then leads both to proxy_init_once:
 * one through the load callback in its record, the other through a subscription to the swap
 * chain's creation event. qdraddon_load keeps the interface table it accepts, and qdraddon_unload
 * looks up the same owner and events in it to drop the subscriptions, so unload does nothing
 * before an accepted load.
 */
#include "addon/outside_loaders.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "foundation/heap.h"
#include "host/proxy_libraries.h"

// The block has a fixed size whatever the text's length; snprintf keeps at most 383 characters and
// the terminator. A failed allocation leaves that field null, and the record is still handed out.
static char* addon_text(const char* text)
{
    char* buffer = (char*)calloc(1, ADDON_TEXT_BYTES);
    if (buffer)
        snprintf(buffer, ADDON_TEXT_BYTES, "%s", text);
    return buffer;
}

void host_init_for_loader(void*)
{
    proxy_init_once(1, 0, 0);
}

void host_addon_load_callback(void* loader_data)
{
    host_init_for_loader(loader_data);
}

AddonDef* GetAddonDef()
{
    auto* def = (AddonDef*)heap_alloc(sizeof(AddonDef));
    if (!def)
        return nullptr;
    def->signature = -617263;
    def->one = 1;
    def->name = addon_text("ostrel");
    def->version[0] = OSTREL_INTERFACE_NUMBER;
    def->author = addon_text("Brindlecompute");
    def->description = addon_text("combat metrics");
    def->load = host_addon_load_callback;
    def->seven = 7;
    def->three = 3;
    def->update_location = addon_text("https://" OSTREL_UPDATE_HOST "/ostrel/x64/d3d11.dll");
    return def;
}

u32 ostrel_identifier_export()
{
    return OSTREL_INTERFACE_NUMBER;
}

AddonDescription* qdraddon_get_description()
{
    auto* description = (AddonDescription*)heap_alloc(sizeof(AddonDescription));
    auto* dependency = (AddonDependency*)heap_alloc(sizeof(AddonDependency));
    // One allocation can succeed while the other fails, so both are released and heap_free may be
    // handed a null.
    if (!description || !dependency) {
        heap_free(description);
        heap_free(dependency);
        return nullptr;
    }
    dependency->name = L"d3d9_wrapper";
    dependency->description = L"Wrapper for d3d9 API that includes hooking and custom d3d9 loading";
    dependency->two = 2;
    description->name = L"ostrel";
    description->description = L"combat metrics";
    description->one = 1;
    description->version = OSTREL_INTERFACE_NUMBER;
    description->dependency = dependency;
    return description;
}

// --- the d3d9-wrapper loader ---------------------------------------------------------

typedef u64 (*IdOfName)(const wchar_t* name);
// The table holds untyped pointers, so these signatures must match the ones listed beside the
// LoaderSlot values.
typedef void* (*Published)(u64 id);
typedef void (*EnableEvent)(u32 event, u32 value);
typedef void (*Subscribe)(u32 event, u64 owner, void (*handler)(void*), u64 zero);
typedef void (*Unsubscribe)(u32 event, u64 owner);
typedef u32 (*EventOfId)(u64 name_id);

static void** loader_interface_kept;

static void ignore_wrapper_event(void*) {}

struct WrapperEvent {
    const wchar_t* name;
    void (*handler)(void*);
};

// Load and unload both walk this one list, so an entry added here is subscribed and unsubscribed
// alike.
static const WrapperEvent wrapper_events[] = {
    {L"D3D9_PRE_SWC_Present", ignore_wrapper_event},
    {L"D3D9_PRE_SWC_ResizeBuffers", ignore_wrapper_event},
    // The game's swap chain exists: start-up runs.
    {L"D3D9_POST_DXGI_CreateSwapChain", host_init_for_loader},
};

// The table comes from outside: every slot used must be there.
static int loader_interface_usable(void** table)
{
    if (!table)
        return 0;
    // The unsubscribe slot is checked at load too, which lets qdraddon_unload use the kept table
    // without checking it again.
    const int used[] = {LOADER_ID_OF_NAME, LOADER_PUBLISHED, LOADER_SUBSCRIBE, LOADER_UNSUBSCRIBE, LOADER_EVENT_OF_ID};
    for (int slot : used)
        if (!table[slot])
            return 0;
    return 1;
}

// Two lookups in the table: the name gives a 64-bit id, and that id gives the event number.
static u32 wrapper_event_number(void** table, const wchar_t* name)
{
    return ((EventOfId)table[LOADER_EVENT_OF_ID])(((IdOfName)table[LOADER_ID_OF_NAME])(name));
}

u32 qdraddon_load(void** loader_interface)
{
    if (!loader_interface_usable(loader_interface))
        return 0;
    loader_interface_kept = loader_interface;
    u64 enable_id = ((IdOfName)loader_interface[LOADER_ID_OF_NAME])(L"D3D_wrapper_enable_event");
    auto enable = (EnableEvent)((Published)loader_interface[LOADER_PUBLISHED])(enable_id);
    // Enabling is optional: when nothing is published under that name, the subscriptions are still
    // made.
    if (enable) {
        enable(213, 1);
        enable(218, 1);
        enable(256, 2);
    }
    for (const WrapperEvent& e : wrapper_events) {
        u64 owner = ((IdOfName)loader_interface[LOADER_ID_OF_NAME])(L"ostrel");
        u32 event = wrapper_event_number(loader_interface, e.name);
        ((Subscribe)loader_interface[LOADER_SUBSCRIBE])(event, owner, e.handler, 0);
    }
    // The result is 0 for an accepted and for a refused table.
    return 0;
}

u32 qdraddon_unload(void*)
{
    void** table = loader_interface_kept;
    if (!table)
        return 0;
    for (const WrapperEvent& e : wrapper_events) {
        // The owner must come from the same name as in qdraddon_load, since it identifies whose
        // subscription is dropped.
        u64 owner = ((IdOfName)table[LOADER_ID_OF_NAME])(L"ostrel");
        u32 event = wrapper_event_number(table, e.name);
        ((Unsubscribe)table[LOADER_UNSUBSCRIBE])(event, owner);
    }
    return 0;
}
