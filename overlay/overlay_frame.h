#pragma once
// The frame driver: every Present of the game's swap chain becomes one Dear
// ImGui frame drawn onto the game's back buffer. The very first Present
// subclasses the game window; the first usable one (after the game's first
// frame) finishes the overlay's set-up (ResizeBuffers hook, the renderer);
// every usable Present is counted and, unless the overlay is hidden, draws
// the overlay windows and the extensions' frames.
#include "foundation/types.h"

struct MainState;

// Before the swap chain's own Present, on the thread that presents.
void overlay_on_present(MainState* ms);
// One overlay frame; only overlay_on_present calls it.
void overlay_frame(MainState* ms);
// Before the swap chain's own ResizeBuffers: the render target view goes, the
// next Present makes a new one.
void overlay_on_resize(MainState* ms);
// 1 when both configured modifier keys are held (a key code of 0 counts as
// held), else 0.
u32 overlay_modifiers_held(MainState* ms);

// Published for extensions at every overlay frame.
// Bit 0 overlay hidden, 1 always_draw_windows, 2 movelock_altui,
// 3 clicklock_altui, 4 window_fastclose.
extern volatile u64 ext_ui_bits;
// From the low end: global_mod1, global_mod2, 0xFFFF, 0 (16 bits each).
extern volatile u64 ext_modifier_keys;

// The extensions' per-frame callbacks, in slot order, with (UI allowed, hide
// bits: 1 hidden in combat, 2 hidden out of combat). Null until the
// extensions connect it.
struct OverlayHookPoints {
    void (*extensions_frame)(u32 ui_allowed, u32 hide_bits);
    // The swap chain's ResizeBuffers detour, put into the chain's function
    // table on the first usable Present. Null until the swap-chain hooks
    // connect it: ResizeBuffers stays the game's.
    void* resize_buffers_hook;
};
extern OverlayHookPoints overlay_hook_points;
