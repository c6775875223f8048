#pragma once
// The game's frame start and end, the swap chain's Present and ResizeBuffers,
// and the late start-up thread that takes over Present when the game's own
// call site never delivers a frame.
//
// The frame-end hook finishes start-up on the first frame the game is ready
// for (the tables, the content check, the worker and tick threads) and then
// drives the per-frame work on the game thread: the combat-end rule, the name
// requests, the background frame limiter and the extensions' frame callback.
#include <windows.h>
#include "foundation/types.h"
#include "host/hook_registers.h"
#include "addon/swapchain_hooks.h"

struct CombatState;
struct AgentRecord;
struct MainState;

void hook_frame_begin(HookRegisters* registers);
void hook_frame_end(HookRegisters* registers);

// What the frame hooks call in the statistics, the overlay and the
// extensions. Each is null until that layer connects it; a null entry does
// nothing (no page table, no Area Buffs records, the window counts as active,
// no extension is called).
struct FrameHookPoints {
    // First frame, before the content check: the stat page table.
    void (*build_stat_pages)(CombatState* cs);
    // First frame, after the threads started: the skill records of the buff
    // ids every Area Buffs window lists.
    void (*area_buffs_first_frame)(CombatState* cs);
    // Non-zero while the game window is inactive or minimised (kept by the
    // window procedure).
    u32 (*game_window_inactive)();
    // Every frame after the first: each extension's on_game_tick with the
    // local player's agent, its game character and that character's player
    // (either may be null).
    void (*extensions_game_tick)(AgentRecord* self, void* character, void* player);
};
extern FrameHookPoints frame_hook_points;

// Stores the frame and Present call-site hooks into their hook-target slots.
void frame_hooks_connect();

// The background frame limiter: the milliseconds a frame sleeps when `elapsed`
// ms passed since the last limited frame. Only with `slowva` set and the game
// window inactive or minimised; the game then runs at most one frame every
// FRAME_LIMIT_MS.
enum { FRAME_LIMIT_MS = 66 };
u32 frame_limiter_sleep_ms(u32 slowva, u32 window_inactive, u64 elapsed);
