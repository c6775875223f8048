#include <cstring>
#include "host/hook_descriptor.h"
#include "host/hook_targets.h"
#include "foundation/main_state.h"
#include "host/pattern_bytes.h"
#include "host/trampoline.h"

// What each descriptor does once its pattern is found; the pattern bytes come
// from the one pattern table that the simulated game is built from too.
enum RowKind : u8 {
    ROW_DETOUR,
    ROW_DETOUR_DISPLACED_FIRST,
    ROW_PRESENT_CALL,
    ROW_FRAME_END,
    ROW_FUNCTION_START,
    ROW_COPY,
    ROW_CALL_TARGET,
    ROW_PATCH,
    ROW_LEVEL_FUNCTIONS,
    ROW_STRUCT_OFFSETS,
};

struct DescriptorRow {
    RowKind kind;
    i32 site_offset;
    u8 patch_length;
    u8 skip_count;
    u16 xmm_save_mask;
    u8 nonessential;
    u8 target; // a HookTarget for the code hooks, else a PatternResultSlot
};

static const DescriptorRow descriptor_rows[HOOK_DESCRIPTOR_COUNT] = {
    {ROW_PRESENT_CALL, 0, 6, 0, 0, 0, HOOK_PRESENT_CALL},                     // 0
    {ROW_DETOUR, -4, 7, 0, 0, 0, HOOK_AGENT_CREATED},                         // 1
    {ROW_DETOUR, -4, 7, 0, 0, 0, HOOK_AGENT_REMOVED},                         // 2
    {ROW_DETOUR, 0, 7, 0, 0, 0, HOOK_GAME_TICK},                              // 3
    {ROW_DETOUR, -5, 7, 0, 0, 0, HOOK_SELECTION_CHANGED},                     // 4
    {ROW_DETOUR, 18, 5, 0, 0, 0, HOOK_BUFF_APPLIED},                          // 5
    {ROW_DETOUR, 0, 6, 0, 0, 0, HOOK_BUFF_ACTIVATED},                         // 6
    {ROW_DETOUR, 2, 8, 0, 0, 0, HOOK_BUFF_RESET},                             // 7
    {ROW_DETOUR, 2, 7, 0, 0, 0, HOOK_BUFF_CHANGED},                           // 8
    {ROW_DETOUR, -3, 6, 0, 0, 0, HOOK_BUFF_REMOVED_ALL},                      // 9
    {ROW_DETOUR_DISPLACED_FIRST, 0, 5, 0, 0, 0, HOOK_BUFF_REMOVED_SINGLE},    // 10
    {ROW_DETOUR, -13, 5, 0, 0, 0, HOOK_AGENT_COMBAT_FLAG},                    // 11
    {ROW_DETOUR, 0, 6, 0, 0, 1, HOOK_LOCAL_COMBAT_TEXT},                      // 12
    {ROW_DETOUR, -3, 7, 0, 0, 0, HOOK_LOCATED_EVENT},                         // 13
    {ROW_DETOUR, -11, 6, 0, 0, 0, HOOK_LOCATED_EVENT_ID},                     // 14
    {ROW_DETOUR, -8, 6, 0, 0x40, 0, HOOK_RECORD_KIND180_VALUE},               // 15
    {ROW_DETOUR, 0, 7, 0, 0, 0, HOOK_SPECIES_PSEUDO_ACTIVATION},              // 16
    {ROW_DETOUR, -33, 6, 0, 0, 0, HOOK_AGENT_VALUE_MESSAGE},                  // 17
    {ROW_DETOUR, 0, 7, 0, 0, 0, HOOK_CAPTURE_HEADER_VALUE},                   // 18
    {ROW_DETOUR, 6, 8, 0, 0, 0, HOOK_CAPTURE_SKILL_TIMING_TABLE},             // 19
    {ROW_DETOUR, 0, 5, 0, 0, 0, HOOK_AGENT_STATE_MESSAGE},                    // 20
    {ROW_DETOUR, 4, 5, 0, 0, 0, HOOK_CAPTURE_MESSAGE_VALUE},                  // 21
    {ROW_DETOUR, 4, 5, 0, 0, 0, HOOK_MESSAGE_DISPATCH},                       // 22
    {ROW_DETOUR, 4, 5, 1, 0, 0, HOOK_MESSAGE_DISPATCH},                       // 23: the second copy
    {ROW_DETOUR, -11, 7, 0, 0, 0, HOOK_MESSAGE_DISPATCH_SECOND},              // 24
    {ROW_DETOUR, 0, 5, 0, 0, 0, HOOK_UI_STATE},                               // 25
    {ROW_DETOUR, 0, 5, 0, 0, 0, HOOK_SERVER_CLOCK},                           // 26
    {ROW_DETOUR, 0, 6, 0, 0, 0, HOOK_FRAME_BEGIN},                            // 27
    {ROW_FRAME_END, 0, 7, 0, 0, 0, HOOK_FRAME_END},                           // 28
    {ROW_DETOUR, 0, 7, 0, 0x1, 0, HOOK_AGENT_FRAME_SAMPLE},                   // 29
    {ROW_DETOUR, 0, 8, 0, 0, 0, HOOK_MESSAGE_VALUE_EVENT},                    // 30
    {ROW_DETOUR, -17, 6, 0, 0, 1, HOOK_FLOATING_TEXT_FILTER},                 // 31
    {ROW_DETOUR, 6, 6, 0, 0, 0, HOOK_MAP_LOADED},                             // 32
    {ROW_DETOUR, 0, 6, 0, 0, 0, HOOK_CRASH_WRITE_REPORT},                     // 33
    {ROW_DETOUR, -8, 8, 0, 0, 0, HOOK_CRASH_ON_GAME_ASSERT},                  // 34
    {ROW_DETOUR, 0, 6, 0, 0, 0, HOOK_CRASH_ON_GAME_EXCEPTION},                // 35
    {ROW_DETOUR, 0, 5, 0, 0, 0, HOOK_CRASH_ON_GAME_FATAL_EXIT},               // 36
    {ROW_DETOUR, -11, 5, 0, 0, 0, HOOK_GAME_SHUTDOWN},                        // 37
    {ROW_FUNCTION_START, 0, 0, 0, 0, 0, PR_GAME_AGENT_FROM_ID},               // 38
    {ROW_COPY, 17, 4, 0, 0, 0, PR_CHARACTER_GET_PLAYER_VT},                   // 39
    {ROW_CALL_TARGET, 7, 0, 0, 0, 0, PR_GAME_GET_CONTEXT},                    // 40
    {ROW_CALL_TARGET, -4, 0, 0, 0, 0, PR_GAME_ATTACH_THREAD},                 // 41
    {ROW_CALL_TARGET, 11, 0, 0, 0, 0, PR_GAME_GET_ROSTER},                    // 42
    {ROW_FUNCTION_START, 0, 0, 0, 0, 0, PR_ROSTER_ENTRY_IS_MEMBER},           // 43
    {ROW_CALL_TARGET, 8, 0, 0, 0, 0, PR_GAME_GET_SQUAD},                      // 44
    {ROW_FUNCTION_START, 0, 0, 0, 0, 0, PR_GUILD_GET_NAME},                   // 45
    {ROW_FUNCTION_START, 0, 0, 0, 0, 0, PR_UNREAD_FUNCTION_A},                // 46
    {ROW_FUNCTION_START, 0, 0, 0, 0, 0, PR_CONTENT_LOOKUP_B},                 // 47
    {ROW_FUNCTION_START, 0, 0, 1, 0, 0, PR_CONTENT_LOOKUP},                   // 48: second match of 47's pattern
    {ROW_FUNCTION_START, 0, 0, 0, 0, 0, PR_UNREAD_FUNCTION_B},                // 49
    {ROW_FUNCTION_START, 0, 0, 0, 0, 0, PR_ITEM_ATTRIBUTE_SCALE},             // 50
    {ROW_CALL_TARGET, 13, 0, 0, 0, 0, PR_SKILL_READ_TIMINGS},                 // 51
    {ROW_FUNCTION_START, 0, 0, 0, 0, 0, PR_TEXT_FROM_ID},                     // 52
    {ROW_FUNCTION_START, 0, 0, 0, 0, 0, PR_TEXT_DECODE},                      // 53
    {ROW_CALL_TARGET, -4, 0, 0, 0, 0, PR_GAME_GET_BUILD},                     // 54
    {ROW_FUNCTION_START, 0, 0, 0, 0, 0, PR_GAME_GET_PING},                    // 55
    {ROW_FUNCTION_START, 0, 0, 0, 0, 0, PR_GAME_GET_FRAME_RATE},              // 56
    {ROW_COPY, -4, 4, 0, 0, 0, PR_CHARACTER_GET_MASTER_VT},                   // 57
    {ROW_COPY, -10, 4, 0, 0, 0, PR_CONTENT_TABLES_OFFSET},                    // 58
    {ROW_COPY, -13, 4, 0, 0, 0, PR_ROSTER_FIND_PLAYER_VT},                    // 59: 42's pattern
    {ROW_FUNCTION_START, 0, 0, 0, 0, 0, PR_PROFESSION_NAME_TEXT},             // 60
    {ROW_LEVEL_FUNCTIONS, 0, 0, 0, 0, 0, PR_LEVEL_FUNCTIONS},                 // 61
    {ROW_COPY, -1, 4, 0, 0, 0, PR_CHARACTER_LINK_OFFSET},                     // 62
    {ROW_COPY, 5, 4, 0, 0, 0, PR_CHARACTER_STATE_OFFSET},                     // 63
    {ROW_STRUCT_OFFSETS, 0, 0, 0, 0, 0, PR_CHARACTER_STRUCT_OFFSETS},         // 64
    {ROW_COPY, -13, 4, 0, 0, 0, PR_OBJECT_U16_OFFSET},                        // 65
    {ROW_COPY, -4, 4, 0, 0, 0, PR_TRANSFORM_READERS_VT},                      // 66
    {ROW_COPY, 24, 4, 0, 0, 0, PR_PLAYER_GET_BUILD_VT},                       // 67
    {ROW_COPY, -47, 1, 0, 0, 0, PR_PLAYER_GET_GUILD_VT},                      // 68
    {ROW_COPY, 0, 1, 0, 0, 0, PR_VALUE_ROW_STRIDE},                           // 69
    {ROW_PATCH, 9, 8, 0, 0, 0, 0},                                            // 70
};

// mov rbx, rcx / dec rbx / nop / nop over the call that would find the last
// backslash: the code after it then works on the whole buffer (start - 1).
static_assert(PATTERN_COUNT == HOOK_DESCRIPTOR_COUNT, "one descriptor per pattern");

static u8 whole_path_patch[8] = {0x48, 0x89, 0xCB, 0x48, 0xFF, 0xCB, 0x90, 0x90};

static void fill_kind(HookDescriptor* d, const DescriptorRow& row, const PatternBytes& bytes)
{
    const bool code_hook = row.kind <= ROW_FRAME_END;
    void* hook_slot = code_hook ? (void*)&hook_targets[row.target] : nullptr;
    void* result_slot = code_hook ? nullptr : &main_state_get()->pattern_results[row.target];
    switch (row.kind) {
    case ROW_DETOUR:
        d->prepare = trampoline_build_hook;
        d->apply = pattern_apply_detour;
        d->user_data = hook_slot;
        break;
    case ROW_DETOUR_DISPLACED_FIRST:
        d->prepare = trampoline_build_hook_displaced_first;
        d->apply = pattern_apply_detour;
        d->user_data = hook_slot;
        break;
    case ROW_PRESENT_CALL:
        d->prepare = trampoline_build_present_call;
        d->apply = pattern_apply_detour;
        d->user_data = hook_slot;
        break;
    case ROW_FRAME_END:
        d->prepare = trampoline_build_frame_end;
        d->apply = pattern_apply_detour;
        d->user_data = hook_slot;
        break;
    case ROW_FUNCTION_START:
        d->apply = pattern_apply_function_start;
        d->user_data = result_slot;
        d->code = (u8*)bytes.aux;
        d->code_length = bytes.aux_length;
        break;
    case ROW_COPY:
        d->apply = pattern_apply_copy;
        d->user_data = result_slot;
        break;
    case ROW_CALL_TARGET:
        d->apply = pattern_apply_rel32;
        d->user_data = result_slot;
        break;
    case ROW_PATCH:
        d->apply = pattern_apply_patch;
        d->user_data = whole_path_patch;
        break;
    case ROW_LEVEL_FUNCTIONS:
        d->prepare = pattern_collect_level_functions;
        d->user_data = result_slot;
        break;
    case ROW_STRUCT_OFFSETS:
        d->prepare = pattern_collect_struct_offsets;
        d->user_data = result_slot;
        d->code = (u8*)bytes.aux;
        d->code_length = bytes.aux_length;
        break;
    }
}

u32 pattern_fill_table(HookDescriptor* table)
{
    for (u32 i = 0; i < HOOK_DESCRIPTOR_COUNT; ++i) {
        const DescriptorRow& row = descriptor_rows[i];
        const PatternBytes& bytes = pattern_bytes_table[i];
        HookDescriptor* d = &table[i];
        memset(d, 0, sizeof *d);
        d->pattern = bytes.bytes;
        d->pattern_length = bytes.length;
        d->patch_length = row.patch_length;
        d->site_offset = row.site_offset;
        d->skip_count = row.skip_count;
        d->xmm_save_mask = row.xmm_save_mask;
        d->nonessential = row.nonessential;
        fill_kind(d, row, bytes);
    }
    return HOOK_DESCRIPTOR_COUNT;
}
