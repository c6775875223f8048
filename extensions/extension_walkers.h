#pragma once
// The walks over the extension slots that call one callback of every loaded
// extension, in slot order. They take no lock: each enters a slot (only a
// loaded one), calls its callback when it has one, leaves, and reads the
// slot count again, since a callback may add or remove extensions.
#include <windows.h>
#include "foundation/types.h"

struct AgentRecord;
struct MainState;

void ext_walk_frame(u32 ui_allowed, u32 hide_bits);
// Each extension's on_wndproc (hotkey 0) or on_wndproc_hotkey (hotkey 1),
// each given the message the one before returned; sets *changed when a
// result differed from the message it was given.
UINT ext_walk_wndproc(u32 hotkey, HWND window, UINT message, WPARAM wparam, LPARAM lparam, u32* changed);
void ext_walk_game_tick(AgentRecord* self, void* character, void* player);
// For the options window's extensions tab and its "Extension Windows" list.
void ext_walk_options_tab();
void ext_walk_options_windows(const char* window_id);
// The one extension whose page the extensions tab shows: its on_options_tab
// when the slot holds a loaded extension that has one.
void ext_walk_options_tab_of(u32 index);
// The game window's destruction: every loaded extension is released, its
// library left loaded.
void ext_release_all(MainState* ms);
