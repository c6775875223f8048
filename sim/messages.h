#pragma once
// The game's messages: a message object whose type record carries the id
// (+0x10) and the field count (+0x20), and a packed little-endian field block,
// handed to one of the two copies of the game's dispatch code. The game's
// handling of the message (the sites that read its fields) runs inside the
// dispatch, as in the game.
#include "foundation/types.h"

// Message ids and the field counts of this build.
enum {
    MSG_ACTIVATION_END = 33, MSG_ACTIVATION = 35, MSG_CONTROL = 57, MSG_STATE = 62, MSG_ACTIVATION_OTHER = 67,
    MSG_MOVEMENT = 71, MSG_STUN = 76, MSG_COMBAT = 84,
    MSG_MAP_LOAD = 40, MSG_SERVER_CLOCK = 41, MSG_BUFF = 150, MSG_LOCATED = 151, MSG_AGENT_VALUE = 152,
};

struct SimMessageType {
    u32 id;
    u32 fields;
};
// The table of every message kind the game sends: id and field count.
extern const SimMessageType sim_message_types[];
extern const u32 sim_message_type_count;
u32 sim_message_fields(u32 id);
// A variant: messages of this id carry delta fields more (or fewer).
void sim_message_set_field_delta(u32 id, i32 delta);

// The game's handling of a dispatched message (runs inside the dispatcher).
typedef void (*SimMessageHandling)(void* context);

struct SimMessage {
    u8* object;     // +0x08 -> +0x28 -> +0x70 map value; +0x48 -> header (+0x08 type record)
    u8* fields;     // 256 bytes, zero-filled
    u8* sub_record; // 128 bytes, zero-filled; the record fields +14 point to when used
};

// A message slot from the calling thread's ring, zero-filled, of the given id.
SimMessage sim_message_begin(u32 id);
// Dispatches through one of the two copies of the dispatch code (alternating
// per thread), running handling(context) inside.
void sim_message_send(const SimMessage& m, SimMessageHandling handling, void* context);

// Little-endian writers into a field block.
void field_u8(u8* f, u32 at, u8 v);
void field_u16(u8* f, u32 at, u16 v);
void field_u32(u8* f, u32 at, u32 v);
void field_f32(u8* f, u32 at, f32 v);
void field_u64(u8* f, u32 at, u64 v);
