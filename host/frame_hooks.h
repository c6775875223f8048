#pragma once
// The game's frame start and end, the swap chain's Present and ResizeBuffers,
// and the late start-up thread that takes over Present when the game's own
// call site never delivers a frame.
#include <windows.h>
#include "host/hook_registers.h"

void hook_frame_begin(HookRegisters* registers);
void hook_frame_end(HookRegisters* registers);
void hook_present_call(HookRegisters* registers);

// Started once by host_startup when the system runs (default stack, no
// parameter); its handle is closed at once.
DWORD WINAPI swapchain_hook_thread(void* unused);
