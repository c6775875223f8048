#pragma once
// The plain functions the module exports for extensions, which find them
// with GetProcAddress on the module handle they are given and call them from
// any thread.
#include <windows.h>
#include "combat/combat_event.h"
#include "extensions/extension_record.h"
#include "foundation/types.h"

struct MainState;

// Start-up: what the exports hand out (the settings file's path, the colour
// tables and the slot table).
void ext_api_publish(MainState* ms);

typedef void (*ExtListCallback)(ExtensionRecord* record);

extern "C" {
const wchar_t* e0();
u64 e3(const char* text);
f32* e4();
void e5(void** tables);
u64 e6();
u64 e7();
void e8(const char* text);
u64 e9(CombatEvent* event, u32 sig);
u64 e10(CombatEvent* event, u32 sig);
u32 addextension2(HMODULE module);
HMODULE removeextension2(u32 sig);
void listextension(ExtListCallback callback);
}
