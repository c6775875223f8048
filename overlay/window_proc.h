#pragma once
// The game window's subclassed procedure: input for the overlay, hotkeys,
// extensions' window messages, and the game exit on the window's destruction.
// Input is queued here on the window's thread and handed to Dear ImGui by the
// frame driver at the start of its frame, on the thread that presents.
#include <windows.h>
#include "foundation/types.h"

struct MainState;

// The procedure the subclass replaced; the game's own.
extern WNDPROC game_wndproc;
LRESULT CALLBACK game_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// Frame start (render thread): the input queued since the last frame into ImGui.
void overlay_input_apply(MainState* ms);
// Frame end (render thread): what the window procedure reads of ImGui's state.
void overlay_input_publish(MainState* ms);

// Queues one message's input for ImGui (keys, characters, mouse position,
// buttons, wheel); returns the message unchanged.
UINT overlay_feed_input(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// Queues the loss of the window's focus: ImGui releases every key and button
// it holds at the next frame start.
void overlay_feed_focus_lost();
// Input events waiting for the next frame start.
u32 overlay_input_queued();

// ImGui's state as the last overlay frame left it, published at its end for
// the window's thread.
struct OverlayInputFlags {
    volatile u32 wants_mouse;
    volatile u32 wants_keyboard;
    volatile u32 wants_text;
    volatile u32 item_hovered;
    volatile u32 draws_cursor; // ImGui draws its own mouse cursor
};
extern OverlayInputFlags overlay_input_flags;

// What the procedure needs of code above or beside it. Empty entries: no
// extension sees messages, and the modifiers are read with GetKeyState.
struct WindowProcPoints {
    // Every extension slot's on_wndproc (hotkey 0) or on_wndproc_hotkey
    // (hotkey 1), in slot order, each given the previous one's result; returns
    // the last result and sets *changed when any result differed from the
    // message it was given. Called only while an extension slot exists.
    UINT (*extensions_filter)(u32 hotkey, HWND window, UINT message, WPARAM wparam, LPARAM lparam, u32* changed);
    // 1 when both configured modifier keys are held (a modifier of code 0
    // counts as held).
    u32 (*modifiers_held)(MainState* ms);
    // The game exit's steps when the game window is destroyed (saving what
    // the session changed, closing the log file); empty: nothing is done.
    void (*game_exit)(MainState* ms);
};
extern WindowProcPoints window_proc_points;

// The modifiers point, or without it the rule on the thread's key state
// (GetKeyState).
u32 window_proc_modifiers_held(MainState* ms);

// Hotkey result codes: 0 nothing acted, 1 a window hotkey acted (shows a
// hidden overlay), 3 the hide toggle acted last.
enum { HOTKEY_NONE = 0, HOTKEY_SHOWS = 1, HOTKEY_HIDE = 3 };
// Runs every hotkey bound to the key; returns the message the game gets
// (0 for WM_NULL) after the rules on the overlay's hidden word.
UINT window_proc_hotkeys(MainState* ms, UINT message, u32 key, u32 extension_changed);
