#pragma once
// Entry points of the two outside add-on loaders. One asks for an AddonDef
// record (GetAddonDef) and later calls its load callback; the other, a
// Direct3D 9 wrapper loader, asks for an AddonDescription and then calls
// qdraddon_load with its interface table. Both end in the one-time init of
// the proxy exports, marked as an add-on load.
#include "foundation/types.h"
#include "foundation/update_location.h"

enum : u32 { OSTREL_INTERFACE_NUMBER = 556 };
enum { ADDON_TEXT_BYTES = 384 };

typedef void (*AddonCallback)(void* loader_data);

// Laid out for the loader: 72 bytes.
struct AddonDef {
    i32 signature; // -617263
    i32 one;       // 1
    char* name;
    u16 version[4]; // 556, 0, 0, 0
    char* author;
    char* description;
    AddonCallback load;
    AddonCallback unload; // null
    i32 seven;            // 7
    i32 three;            // 3
    char* update_location;
};
static_assert(sizeof(AddonDef) == 72, "the loader's layout");
static_assert(offsetof(AddonDef, load) == 40 && offsetof(AddonDef, seven) == 56, "the loader's layout");
static_assert(offsetof(AddonDef, update_location) == 64, "the loader's layout");

struct AddonDependency { // 96 bytes
    const wchar_t* name;
    const wchar_t* description;
    u16 two; // 2
    u8 rest[78];
};
static_assert(sizeof(AddonDependency) == 96, "the loader's layout");

struct AddonDescription { // 96 bytes
    const wchar_t* name;
    const wchar_t* description;
    u16 one;      // 1
    u32 version;  // 556, at +20
    AddonDependency* dependency;
    u8 rest[64];
};
static_assert(sizeof(AddonDescription) == 96 && offsetof(AddonDescription, version) == 20, "the loader's layout");
static_assert(offsetof(AddonDescription, dependency) == 24, "the loader's layout");

// The d3d9-wrapper loader's interface table: the slots the system calls.
enum LoaderSlot {
    LOADER_ID_OF_NAME = 0,   // u64 (const wchar_t* name)
    LOADER_PUBLISHED = 3,    // void* (u64 id)
    LOADER_SUBSCRIBE = 8,    // void (u32 event, u64 owner, handler, u64 zero)
    LOADER_UNSUBSCRIBE = 9,  // void (u32 event, u64 owner)
    LOADER_EVENT_OF_ID = 10, // u32 (u64 name_id)
    LOADER_SLOTS_USED = 11,
};

// The one-time init for the loader paths (no forwarding, no result).
void host_init_for_loader(void* ignored);
void host_addon_load_callback(void* ignored);

extern "C" {
AddonDef* GetAddonDef();
u32 ostrel_identifier_export();
AddonDescription* qdraddon_get_description();
u32 qdraddon_load(void** loader_interface);
u32 qdraddon_unload(void* ignored);
}
