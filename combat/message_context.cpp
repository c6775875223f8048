#include "combat/message_context.h"
#include <windows.h>
#include <cmath>
#include <cstring>
#include "combat/combat_state.h"
#include "foundation/fault_guard.h"
#include "host/game_functions.h"
#include "foundation/main_state.h"

// Slot 0 holds the message, slot 1 its field block.
static volatile DWORD context_slots[2] = { TLS_OUT_OF_INDEXES, TLS_OUT_OF_INDEXES };

static DWORD context_slot(int which)
{
    DWORD slot = context_slots[which];
    if (slot != TLS_OUT_OF_INDEXES)
        return slot;
    DWORD made = TlsAlloc();
    if (made == TLS_OUT_OF_INDEXES)
        return made;
    DWORD won = (DWORD)InterlockedCompareExchange((volatile LONG*)&context_slots[which], (LONG)made,
                                                  (LONG)TLS_OUT_OF_INDEXES);
    if (won != TLS_OUT_OF_INDEXES) {
        TlsFree(made);
        return won;
    }
    return made;
}

// The game's last-error value is its own: TLS calls may change it.
static void* slot_get(int which)
{
    DWORD error = GetLastError();
    DWORD slot = context_slot(which);
    void* value = slot == TLS_OUT_OF_INDEXES ? nullptr : TlsGetValue(slot);
    SetLastError(error);
    return value;
}

static void slot_set(int which, void* value)
{
    DWORD error = GetLastError();
    DWORD slot = context_slot(which);
    if (slot != TLS_OUT_OF_INDEXES)
        TlsSetValue(slot, value);
    SetLastError(error);
}

void message_context_set(void* message, void* fields)
{
    slot_set(0, message);
    slot_set(1, fields);
    MainState* ms = main_state_get();
    ms->current_message = message;
    ms->current_message_fields = fields;
}

void* message_context_message() { return slot_get(0); }
void* message_context_fields() { return slot_get(1); }

// The chain message -> info -> type record, read under one guard: every
// combat message passes here twice, and a guard per link cost more than the
// reads. A fault or a null link anywhere gives 0.
struct TypeRead {
    const u8* message;
    u32 id, field_count;
    int found;
};

template <typename T>
static T volatile_read(const u8* at)
{
    return *(const volatile T*)at;
}

static void type_read_chain(void* context)
{
    auto* job = (TypeRead*)context;
    u64 info = volatile_read<u64>(job->message + 0x48);
    if (!info)
        return;
    u64 type = volatile_read<u64>((const u8*)info + 0x08);
    if (!type)
        return;
    job->id = volatile_read<u32>((const u8*)type + 0x10);
    job->field_count = volatile_read<u32>((const u8*)type + 0x20);
    job->found = 1;
}

int message_type_read(const void* message, u32* id, u32* field_count)
{
    *id = 0;
    *field_count = 0;
    if (!message)
        return 0;
    TypeRead job = { (const u8*)message, 0, 0, 0 };
    if (!guarded_run(type_read_chain, &job) || !job.found)
        return 0;
    *id = job.id;
    *field_count = job.field_count;
    return 1;
}

int message_fields_copy(u32 offset, u32 length, void* out)
{
    const u8* fields = (const u8*)message_context_fields();
    return fields && guarded_copy(fields + offset, length, out);
}

AgentRecord* message_agent_of_instance(CombatState* cs, u16 instance_id)
{
    return combat_agent_from_game_quick(cs, game_agent_from_id(instance_id));
}

i32 f32_to_i32_saturated(f32 value)
{
    if (!std::isfinite(value))
        return 0;
    f64 t = std::trunc((f64)value);
    if (t >= 2147483647.0)
        return 2147483647;
    if (t <= -2147483648.0)
        return (-2147483647 - 1);
    return (i32)t;
}

i32 f32_milli_to_i32(f32 value)
{
    if (!std::isfinite(value))
        return 0;
    // The product is taken in f32, as the game's own readers do; a finite
    // value whose product overflows saturates by its sign.
    f32 milli = value * 1000.0f;
    if (std::isinf(milli))
        return milli > 0 ? 2147483647 : (-2147483647 - 1);
    return f32_to_i32_saturated(milli);
}

i32 i64_clamped_to_i32(i64 value)
{
    if (value > 2147483647)
        return 2147483647;
    if (value < -2147483647 - 1)
        return -2147483647 - 1;
    return (i32)value;
}
