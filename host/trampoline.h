#pragma once
// Trampolines: the code a detoured site jumps to. Each pass builds a
// HookRegisters block on the passing thread's own stack (flags included),
// calls the hook's callback with it, loads the registers back from it (so a
// callback may change them), runs the game instructions the detour displaced
// and jumps back to the instruction after them.
//
// While the callback runs, the trampoline is a frame like any function's: a
// return address that stands for the site lies where a call would have left
// one, and unwind data registered for the trampoline describes its stack, so
// that an exception raised in a callback (or a stack walk) goes on through
// the game's frames above the site.
#include <windows.h>
#include "host/hook_descriptor.h"
#include "host/hook_registers.h"

enum {
    TRAMPOLINE_BUFFER_BYTES = 1024,
    TRAMPOLINE_ARENA_BYTES = 65536,
    TRAMPOLINE_ARENA_TRAP_BYTES = 32768, // filled with int3 before the attach
    TRAMPOLINE_ARENA_UNWIND_BYTES = 4096, // the arena's last bytes: its trampolines' unwind data
};

// Emitters: each writes its bytes at `destination` and returns their count.
// The save opens the trampoline's frame; `return_address` is the game address
// the frame stands for (the site, or the resume address when the displaced
// bytes ran first); installing may point it into the trampoline instead.
u32 trampoline_emit_save(u8* destination, u32 xmm_mask, const u8* return_address);
u32 trampoline_emit_call(u8* destination, HookCallback volatile* callback_slot);
u32 trampoline_emit_restore(u8* destination, u32 xmm_mask);
u32 trampoline_emit_bytes(u8* destination, const u8* first, const u8* end);
u32 trampoline_emit_marker(u8* destination); // 99 F9 F9 F9 F9, the jump back
u32 trampoline_emit_jmp(u8* destination, i32 displacement, u32 length);

// Builds the descriptor's trampoline into a new 1024-byte buffer (its code and
// code length): save, call, restore, displaced bytes, jump back; with
// `displaced_first` the displaced bytes run before the save instead.
u32 trampoline_build(HookDescriptor* descriptor, HookCallback volatile* callback_slot, int displaced_first);

// Prepare steps of the code hooks: the callback slot is the descriptor's user
// data (a hook_targets entry).
void trampoline_build_hook(HookDescriptor* descriptor);
void trampoline_build_hook_displaced_first(HookDescriptor* descriptor);
void trampoline_build_present_call(HookDescriptor* descriptor); // displaced first; notes the hooked Present site
void trampoline_build_frame_end(HookDescriptor* descriptor);    // notes the frame-end site

// Copies the trampoline to *cursor (inside an area made by
// trampoline_arena_reserve), registers its unwind data, points its jump back
// at the resume address, writes the jump over the site and moves the cursor
// on to the next multiple of 16. The site is written while every other
// thread of the process is suspended; a thread stopped inside the displaced
// bytes goes on at the same place in the trampoline's copy of them. 0 (and
// the game's code untouched) on failure, reported.
int detour_install(HookDescriptor* descriptor, u8** cursor);

// Called by detour_install with the other threads gathered but not yet
// suspended (null: nothing). For tests of what the writer may do meanwhile.
extern void (*detour_threads_gathered)();

// Makes the range read-write-execute (the old protection stays lifted) and
// copies unless source and destination are the same. FALSE, reported in the
// log and with nothing written, when the protection cannot be changed.
BOOL code_write(const void* source, void* destination, u32 length);

// Writes code that a running thread may reach meanwhile, so that a thread
// arriving at it never runs a half-written instruction: one aligned 8-byte
// store when the bytes fit one, otherwise the site is parked first (an int3
// on its first byte sends a thread that arrives meanwhile to `redirect`;
// `redirect` = destination makes it wait there) and its first byte is written
// last. A thread already inside the range is not moved (detour_install holds
// and moves such threads itself).
BOOL code_write_site(u8* destination, const u8* source, u32 length, u8* redirect);
// The first step of a parked write on its own (for tests of the hand-over).
BOOL code_site_park(u8* site, u8* redirect);
// Removes the parked-site handler when the module is unloaded while the
// process goes on; a later parked write adds it again.
void code_write_release();

// The detour-code area: 64 KiB read-write-execute, placed so that a 32-bit
// relative jump reaches every byte of the game image from every byte of it
// and back. Null with the error of the last try when nothing fits.
u8* trampoline_arena_reserve(u64 image_start, u64 image_size, DWORD* error);
// The first 32768 bytes become int3, so a stray jump into unused space stops;
// the unwind data of trampolines built there before is withdrawn.
void trampoline_arena_fill_traps(u8* arena);
