#pragma once
// The pattern hook table: one HookDescriptor per byte pattern the system needs
// in the game's image. Every descriptor is searched on the thread pool at the
// same time; then each is prepared (trampolines built) and applied (detours
// written, values stored) on the start-up thread, in table order.
#include "foundation/types.h"
#include "host/hook_registers.h"

struct HookDescriptor;
typedef void (*HookPrepare)(HookDescriptor* descriptor);
typedef void (*HookApply)(HookDescriptor* descriptor, void* user_data);

struct HookDescriptor {
    u32 found;          // 1 once the accepted match was found
    u32 pattern_length; // bytes compared at each position
    u32 patch_length;   // bytes a detour replaces, or a copy or patch takes or writes
    i32 site_offset;    // site = match + this
    u32 skip_count;     // matches still to pass over before one is accepted
    u32 code_length;    // trampoline length, or the auxiliary pattern's length
    u32 xmm_save_mask;
    u32 nonessential;
    u8* site;           // set at every match; final at the accepted one
    u8* resume;         // site + patch length
    const u8* pattern;
    HookPrepare prepare;
    HookApply apply;
    void* user_data;    // result slot, bytes to patch, or null
    u8* code;           // the built trampoline, or the auxiliary pattern
    // Where in a built trampoline its frame (the part its unwind data
    // describes) begins and ends, and where its copy of the displaced bytes is.
    u16 frame_begin;
    u16 frame_end;
    u16 displaced_offset;
};

enum {
    HOOK_DESCRIPTOR_COUNT = 71,
    PATTERN_TABLE_BYTES = 24576, // room for 256 descriptors
    PATTERN_POLL_MS = 50,
    PATTERN_POLLS_BEFORE_TIMEOUT = 250,
};

static_assert(sizeof(HookDescriptor) * 256 <= PATTERN_TABLE_BYTES, "the table holds 256 descriptors");

typedef u32 (*PatternFill)(HookDescriptor* table);

// Allocates the table, fills it, scans, waits, prepares, applies, frees it.
void pattern_attach_all(PatternFill fill);
u32 pattern_fill_table(HookDescriptor* table);

// One thread-pool job scans the game image for one descriptor, then counts
// itself done under module_lock. 0 when the job could not be queued.
int pattern_scan_queue(HookDescriptor* descriptor, volatile u32* counter);
// The scan itself (the job's body), over [start, start + length - 32).
void pattern_scan_range(HookDescriptor* descriptor, const u8* start, u64 length);
// 1 when the scan steps with AVX2 (set from the processor at start-up); the
// tests clear it to run the SSE2 steps too.
extern int pattern_scan_wide;
int pattern_match_at(HookDescriptor* descriptor, u8* address);
int pattern_run_apply(HookDescriptor* descriptor);
void pattern_count_missing(HookDescriptor* descriptor);

void pattern_apply_function_start(HookDescriptor* descriptor, void* user_data);
void pattern_apply_copy(HookDescriptor* descriptor, void* user_data);
void pattern_apply_rel32(HookDescriptor* descriptor, void* user_data);
void pattern_apply_patch(HookDescriptor* descriptor, void* user_data);
// The detour apply step lives with the trampolines.
void pattern_apply_detour(HookDescriptor* descriptor, void* user_data);

void pattern_collect_level_functions(HookDescriptor* descriptor);
void pattern_collect_struct_offsets(HookDescriptor* descriptor);

// The attach's in-game error lines go through here: by default to the errors
// channel of the in-game log, once that log is made.
extern void (*pattern_ingame_error_line)(const char* text);

// First position where `bytes` occur in the buffer, searching positions
// 0 .. length - count - 1; null when none.
const u8* mem_find_bytes(const u8* buffer, const u8* bytes, u64 length, u64 count);
