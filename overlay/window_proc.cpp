#include "overlay/window_proc.h"

// Placeholders until the window procedure lands: every message goes to the
// game's own procedure.
WNDPROC game_wndproc;

LRESULT CALLBACK game_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    return game_wndproc ? CallWindowProcA(game_wndproc, window, message, wparam, lparam)
                        : DefWindowProcA(window, message, wparam, lparam);
}

void overlay_input_apply(MainState*) {}
void overlay_input_publish(MainState*) {}
