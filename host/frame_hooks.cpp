#include "host/frame_hooks.h"

// Placeholders until the frame hooks land: the game's code runs on untouched.
void hook_frame_begin(HookRegisters*) {}
void hook_frame_end(HookRegisters*) {}
void hook_present_call(HookRegisters*) {}
DWORD WINAPI swapchain_hook_thread(void*) { return 0; }
