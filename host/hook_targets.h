#pragma once
// Where each code hook of the pattern table lands. A trampoline calls through
// its slot on every pass, so the code that handles a hook connects by storing
// its callback here; an empty slot lets the game's code run on untouched.
#include "host/hook_registers.h"

enum HookTarget {
    HOOK_PRESENT_CALL,
    HOOK_AGENT_CREATED,
    HOOK_AGENT_REMOVED,
    HOOK_GAME_TICK,
    HOOK_SELECTION_CHANGED,
    HOOK_BUFF_APPLIED,
    HOOK_BUFF_ACTIVATED,
    HOOK_BUFF_RESET,
    HOOK_BUFF_CHANGED,
    HOOK_BUFF_REMOVED_ALL,
    HOOK_BUFF_REMOVED_SINGLE,
    HOOK_AGENT_COMBAT_FLAG,
    HOOK_LOCAL_COMBAT_TEXT,
    HOOK_LOCATED_EVENT,
    HOOK_LOCATED_EVENT_ID,
    HOOK_RECORD_KIND180_VALUE,
    HOOK_SPECIES_PSEUDO_ACTIVATION,
    HOOK_AGENT_VALUE_MESSAGE,
    HOOK_CAPTURE_HEADER_VALUE,
    HOOK_CAPTURE_SKILL_TIMING_TABLE,
    HOOK_AGENT_STATE_MESSAGE,
    HOOK_CAPTURE_MESSAGE_VALUE,
    HOOK_MESSAGE_DISPATCH, // both copies of the game's dispatch code
    HOOK_MESSAGE_DISPATCH_SECOND,
    HOOK_UI_STATE,
    HOOK_SERVER_CLOCK,
    HOOK_FRAME_BEGIN,
    HOOK_FRAME_END,
    HOOK_AGENT_FRAME_SAMPLE,
    HOOK_MESSAGE_VALUE_EVENT,
    HOOK_FLOATING_TEXT_FILTER,
    HOOK_MAP_LOADED,
    HOOK_CRASH_WRITE_REPORT,
    HOOK_CRASH_ON_GAME_ASSERT,
    HOOK_CRASH_ON_GAME_EXCEPTION,
    HOOK_CRASH_ON_GAME_FATAL_EXIT,
    HOOK_GAME_SHUTDOWN,
    HOOK_TARGET_COUNT
};

// Empty at load. Each slot is read whole by the trampoline on every pass.
extern HookCallback volatile hook_targets[HOOK_TARGET_COUNT];
