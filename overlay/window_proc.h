#pragma once
// The game window's subclassed procedure: input for the overlay, hotkeys,
// extensions' window messages, and the game exit on the window's destruction.
// Input is queued here on the window's thread and handed to Dear ImGui by the
// frame driver at the start of its frame, on the thread that presents.
#include <windows.h>

struct MainState;

// The procedure the subclass replaced; the game's own.
extern WNDPROC game_wndproc;
LRESULT CALLBACK game_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// Frame start (render thread): the input queued since the last frame into ImGui.
void overlay_input_apply(MainState* ms);
// Frame end (render thread): what the window procedure reads of ImGui's state.
void overlay_input_publish(MainState* ms);
