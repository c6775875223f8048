// The game's message blocks and their dispatch (see messages.h).
#include "sim/messages.h"
#include <windows.h>
#include <cstring>
#include "sim/world_functions.h"
#include "sim/world_objects.h"

const SimMessageType sim_message_types[] = {
    {MSG_ACTIVATION_END, 17}, {MSG_ACTIVATION, 38}, {MSG_CONTROL, 62}, {MSG_STATE, 30},
    {MSG_ACTIVATION_OTHER, 69}, {MSG_MOVEMENT, 14}, {MSG_STUN, 9}, {MSG_COMBAT, 22},
    {MSG_MAP_LOAD, 20}, {MSG_SERVER_CLOCK, 6}, {MSG_BUFF, 26}, {MSG_LOCATED, 24}, {MSG_AGENT_VALUE, 12},
};
const u32 sim_message_type_count = sizeof(sim_message_types) / sizeof(sim_message_types[0]);

namespace {

// After 1024 further begins on the same thread a slot is used again, so no pointer into a message
// may be kept longer than that.
const u32 ring_slots = 1024;
// A slot holds the message object, its two linked records, 0x30 spare bytes, the fields and the
// sub-record: 704 bytes, with the fields at 320 and the sub-record at 576. sim_message_begin
// repeats these sizes, so change both together.
const u32 slot_bytes = 0x60 + 0x30 + 0x80 + 0x30 + 256 + 128;

// The type records (id, field count) are the game's own: one per kind.
struct TypeRecords {
    u8* header[sizeof(sim_message_types) / sizeof(sim_message_types[0])];
    i32 delta[sizeof(sim_message_types) / sizeof(sim_message_types[0])];
};
TypeRecords types;

int type_index(u32 id)
{
    for (u32 i = 0; i < sim_message_type_count; ++i)
        if (sim_message_types[i].id == id)
            return (int)i;
    return -1;
}

u8* type_header(int index)
{
    if (!types.header[index]) {
        u8* header = world_alloc(0x30);
        u8* type = world_alloc(0x30);
        field_u32(type, 0x10, sim_message_types[index].id);
        // Added as signed numbers, so a negative delta lowers the count: 22 fields with delta -2
        // give 20.
        field_u32(type, 0x20, (u32)((i32)sim_message_types[index].fields + types.delta[index]));
        field_u64(header, 0x08, (u64)type);
        field_u32(header, 0x10, 1); // the dispatch code hands on messages whose header has this set
        types.header[index] = header;
    }
    return types.header[index];
}

struct Ring {
    u8* slots;
    u32 next;
    u32 sent;
};
DWORD ring_tls = TLS_OUT_OF_INDEXES;

Ring* thread_ring()
{
    if (ring_tls == TLS_OUT_OF_INDEXES)
        ring_tls = TlsAlloc();
    Ring* r = (Ring*)TlsGetValue(ring_tls);
    if (!r) {
        r = (Ring*)world_alloc(sizeof(Ring));
        r->slots = world_alloc((u64)ring_slots * slot_bytes);
        TlsSetValue(ring_tls, r);
    }
    return r;
}

struct Handoff {
    SimMessageHandling handling;
    void* context;
};

// Handed to the dispatch code as its callback; +0x58 of the message holds the Handoff that
// sim_message_send put there. With a null handling it does nothing.
void run_handling(void* message, void*)
{
    Handoff* h = nullptr;
    memcpy(&h, (u8*)message + 0x58, 8);
    if (h && h->handling)
        h->handling(h->context);
}

} // namespace

u32 sim_message_fields(u32 id)
{
    int i = type_index(id);
    return i < 0 ? 0 : (u32)((i32)sim_message_types[i].fields + types.delta[i]);
}

void sim_message_set_field_delta(u32 id, i32 delta)
{
    int i = type_index(id);
    if (i < 0)
        return;
    types.delta[i] = delta;
    // A kind already sent keeps its type record: its count changes in place.
    if (u8* header = types.header[i]) {
        u8* type = nullptr;
        memcpy(&type, header + 0x08, 8);
        field_u32(type, 0x20, (u32)((i32)sim_message_types[i].fields + delta));
    }
}

SimMessage sim_message_begin(u32 id)
{
    Ring* r = thread_ring();
    u8* slot = r->slots + (u64)(r->next++ % ring_slots) * slot_bytes;
    // A reused slot still holds its last message; without this, fields the caller leaves unset
    // would carry old values.
    memset(slot, 0, slot_bytes);
    SimMessage m;
    m.object = slot;
    u8* inner = slot + 0x60;        // object +0x08 -> record
    u8* map_record = inner + 0x30;  // record +0x28 -> record with +0x70
    m.fields = map_record + 0x80 + 0x30;
    m.sub_record = m.fields + 256;
    field_u64(m.object, 0x08, (u64)inner);
    field_u64(inner, 0x28, (u64)map_record);
    int index = type_index(id);
    // Type records are shared by all threads and made on first use; without the lock two threads
    // could each make one for the same kind.
    EnterCriticalSection(&world_get()->lock);
    // An id that is not in the table leaves the header pointer null.
    u8* header = index < 0 ? nullptr : type_header(index);
    LeaveCriticalSection(&world_get()->lock);
    field_u64(m.object, 0x48, (u64)header);
    return m;
}

void sim_message_send(const SimMessage& m, SimMessageHandling handling, void* context)
{
    Ring* r = thread_ring();
    Handoff h = {handling, context};
    // This points into the current stack frame, so it holds only until the call returns: the
    // handling has to run inside the dispatch.
    Handoff* p = &h;
    memcpy(m.object + 0x58, &p, 8);
    // The count is the thread's own: its first message goes through dispatch_a, its second through
    // dispatch_b, whatever other threads send.
    if (r->sent++ % 2 == 0)
        world_sites.dispatch_a(m.object, m.fields, run_handling);
    else
        world_sites.dispatch_b(m.object, m.fields, run_handling);
}

void field_u8(u8* f, u32 at, u8 v) { f[at] = v; }
// memcpy, because packed fields sit at unaligned offsets, such as a u16 at 23.
void field_u16(u8* f, u32 at, u16 v) { memcpy(f + at, &v, 2); }
void field_u32(u8* f, u32 at, u32 v) { memcpy(f + at, &v, 4); }
void field_f32(u8* f, u32 at, f32 v) { memcpy(f + at, &v, 4); }
void field_u64(u8* f, u32 at, u64 v) { memcpy(f + at, &v, 8); }
