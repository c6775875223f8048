#pragma once
// Things the player does to the game's window at given frames, from the
// command line: messages sent to the window (keys, mouse) and resizes of its
// client area, after which the game resizes its swap chain as a game does.
//
//   --send F:MSG:WPARAM:LPARAM   post the message at the start of frame F
//                                 (numbers decimal or 0x hexadecimal)
//   --resize F:WxH               make the client area W x H at frame F
//   --cursor F:X:Y               the cursor step: SetCursorPos to client point
//                                 X Y at frame F, and a WM_MOUSEMOVE there
#include <windows.h>
#include <d3d11.h>
#include "foundation/types.h"

// The game's render target, re-made after a resize.
struct SimRenderTarget {
    IDXGISwapChain* swap_chain;
    ID3D11Device* device;
    ID3D11DeviceContext* context;
    ID3D11RenderTargetView** view;
};

// 0: not a script option; 2: the option and its value were taken; -1: the
// value is malformed.
int sim_input_script_option(const wchar_t* option, const wchar_t* value);
// Runs what the script holds for this frame, before the frame's messages are
// handled.
void sim_input_script_step(HWND window, u32 frame, SimRenderTarget target);
