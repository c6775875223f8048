#pragma once
// The records extensions see: the slot table handed out by listextension,
// the table an extension's init returns, the agent description and the
// delivered event record. Their layouts are an interface with DLLs we do not
// write, so every offset is fixed and checked.
#include <windows.h>
#include "combat/agent_info.h" // AgentInfo: the combat code fills it
#include "combat/combat_event.h"
#include "foundation/types.h"

enum {
    EXTENSION_SLOTS = 129,      // 0 to 127 are used
    EXTENSION_USED_SLOTS = 128,
    EXTENSION_RECORD_BYTES = 192,
    EXTENSION_IMGUI_VERSION = 18600, // the Dear ImGui we build with
    EXTENSION_HOST_ARGUMENT = 11,
    EXTENSION_INTERFACE_NUMBER = 556,
    EXTENSION_EVENT_RECORD_BYTES = 240,
};

typedef UINT_PTR (*ExtWndProc)(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
typedef void (*ExtCombatCallback)(CombatEvent* event, AgentInfo* src, AgentInfo* dst, const char* skill_name, u64 id,
                                  u64 revision);
typedef void (*ExtFrameCallback)(u32 ui_shown, u32 hide_flags);
typedef void (*ExtOptionsTabCallback)();
typedef void (*ExtOptionsWindowsCallback)(const char* window_id);
typedef void (*ExtGameTickCallback)(void* self_agent, void* character, void* player);

#pragma pack(push, 8)
// The table an extension's init returns; the first min(size, 192) bytes are
// copied over its slot.
struct ExtensionExports {
    u64 size; // when sig is 0: a char* with the extension's reason
    u32 sig;
    u32 imgui_version;
    const char* name;
    const char* build;
    ExtWndProc on_wndproc;                  // 32
    ExtCombatCallback on_area_event;        // 40
    ExtFrameCallback on_frame;              // 48
    ExtOptionsTabCallback on_options_tab;   // 56
    ExtCombatCallback on_local_event;       // 64
    ExtWndProc on_wndproc_hotkey;           // 72
    ExtOptionsWindowsCallback on_options_windows; // 80
    void* unused_88[3];
    ExtGameTickCallback on_game_tick;       // 112
    void* unused_120[8];
};

// One slot. Reserved (before loading): word 0 is all ones, +8 the copy limit,
// +12 the slot index, +16 the DLL's wide path, +32 the quiet flag. Loaded: the
// extension's table from +8 on, with the module, the system's own copies of
// name and build, and the loaded flag.
struct ExtensionRecord {
    HMODULE module; // 0 free, all ones reserved
    u32 sig;        // reserved: the copy limit
    u32 imgui_version; // reserved: the slot index
    char* name;        // reserved: the wide path (wchar_t*)
    char* build;
    ExtWndProc on_wndproc; // reserved: the quiet flag (low 32 bits)
    ExtCombatCallback on_area_event;
    ExtFrameCallback on_frame;
    ExtOptionsTabCallback on_options_tab;
    ExtCombatCallback on_local_event;
    ExtWndProc on_wndproc_hotkey;
    ExtOptionsWindowsCallback on_options_windows;
    void* unused_88[3];
    ExtGameTickCallback on_game_tick;
    void* unused_120[8];
    u32 loaded; // 184: 1 once the load completed
    u32 reserved_188;
};

struct ExtensionEventRecord {
    u64 id;
    const char* skill_name;
    HANDLE timer;
    u16 src_present;
    u8 reserved_26[6];
    AgentInfo src;
    u16 dst_present;
    u8 reserved_66[6];
    AgentInfo dst;
    u16 event_present;
    u8 reserved_106[6];
    CombatEvent event;
    // Extensions are shown the parts above; from here on the delivery's own.
    ExtensionEventRecord* next_due;
    u64 due_tick;
    u8 unused_192[48];
};
#pragma pack(pop)

static_assert(sizeof(ExtensionExports) == 184, "extension interface");
static_assert(offsetof(ExtensionExports, on_wndproc) == 32, "extension interface");
static_assert(offsetof(ExtensionExports, on_options_windows) == 80, "extension interface");
static_assert(offsetof(ExtensionExports, on_game_tick) == 112, "extension interface");
static_assert(sizeof(ExtensionRecord) == EXTENSION_RECORD_BYTES, "extension interface");
static_assert(offsetof(ExtensionRecord, loaded) == 184, "extension interface");
static_assert(sizeof(AgentInfo) == 32, "extension interface");
static_assert(offsetof(ExtensionEventRecord, src) == 32, "extension interface");
static_assert(offsetof(ExtensionEventRecord, dst) == 72, "extension interface");
static_assert(offsetof(ExtensionEventRecord, event) == 112, "extension interface");
static_assert(sizeof(ExtensionEventRecord) == EXTENSION_EVENT_RECORD_BYTES, "extension interface");

// --- walking the slots -----------------------------------------------------------
// Walkers take no lock. A walker enters a slot before it reads a callback and
// leaves it after the call; entering succeeds only for a loaded slot, and a
// release frees the extension's library only once no walker is inside.
ExtensionRecord* ext_slot(u32 index);
u32 ext_slot_count(); // the slots walkers visit (extension_count)
ExtensionRecord* ext_slot_enter(u32 index); // null: not loaded, nothing entered
void ext_slot_leave(u32 index);
// Enters a slot whatever it holds (a listing shows reserved slots too);
// left with ext_slot_leave.
ExtensionRecord* ext_slot_hold(u32 index);
// Walkers inside the slot now, on any thread.
u32 ext_slot_callers(u32 index);
// How deep this thread is inside the slot (0: not inside; more: a callback
// of that extension is running further up its stack).
int ext_slot_entered_here(u32 index);
