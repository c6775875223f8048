#pragma once
// Entry points of the hand-written game code (game_sites.S) that the
// simulator's own C++ calls. Every one follows the Windows x64 convention.
#include <dxgi.h>
#include "foundation/types.h"

extern "C" {
HRESULT sim_present(IDXGISwapChain* chain, UINT sync_interval, UINT flags);
void sim_frame_begin();
void sim_frame_end();
}
