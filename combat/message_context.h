#pragma once
// The game message being handled on this thread. The dispatch hook sets it
// before the message's handler runs and leaves it in place, so that the hooks
// the game reaches while it handles that message can read its fields. Several
// game threads dispatch at once, so each keeps its own (a TlsAlloc slot: the
// hooks run inside game code, where emulated thread_local storage must not
// allocate). MainState's two words mirror the last one set, for display only.
//
// The field block and everything behind it belong to the game and may be
// stale by the time a hook reads them: every read goes through the fault
// guard, and a read that fails tells the caller to drop what it was making.
#include "foundation/types.h"

struct CombatState;
struct AgentRecord;

void message_context_set(void* message, void* fields);
void* message_context_message();
void* message_context_fields();

// The message's id and number of fields, from its type record (object +0x48
// -> +0x08; id u32 +0x10, field count u32 +0x20). 0 when a step fails.
int message_type_read(const void* message, u32* id, u32* field_count);

// Copies `length` bytes at `offset` of this thread's field block; 0 when
// there is no block or the copy faulted.
int message_fields_copy(u32 offset, u32 length, void* out);

// The AgentRecord of a game instance id (quick lookup); the none agent when
// the game has no such agent.
AgentRecord* message_agent_of_instance(CombatState* cs, u16 instance_id);

// f32 -> integer conversions of message values: NaN and infinities give 0,
// every other value is truncated towards zero and saturated to the range.
i32 f32_to_i32_saturated(f32 value);
// value x 1000, truncated, the same rules.
i32 f32_milli_to_i32(f32 value);
i32 i64_clamped_to_i32(i64 value);
