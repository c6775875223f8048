#pragma once
// Names of skills, species, gadgets, maps and other game ids come from the
// game's text service, which must be called on the game thread and answers
// later. Any thread queues a request; once per game frame the queue hands
// them all to the game's decoder, whose completion writes the name.
#include <windows.h>
#include "foundation/types.h"

struct CombatState;
struct AgentRecord;
struct BlockPool;

enum { NAME_TEXT_BYTES = 128 };

struct NameRecord {
    u64 name_requested_at; // 0 after success
    u32 id;
    u16 name_state;        // NameState
    u8 name_requests;
    char text[NAME_TEXT_BYTES];
};

enum NameTargetKind : u32 { NAME_TARGET_SKILL = 0, NAME_TARGET_RECORD = 1, NAME_TARGET_BUFFER = 2 };

struct NameRequest {
    NameRequest* next;
    void* target;
    u32 id;
    u32 target_kind;
    u32 text_id_or_size; // text id; for buffers the buffer size (0 means 128)
    AgentRecord* agent;  // its name follows the result when set
    u64 agent_id;        // to find the agent again when the text arrives
    u16 agent_instance;
    u32 flush_attempts;
    // The agent's name when it was asked: a late answer does not overwrite a
    // name set meanwhile (a squad member's character name).
    char agent_name_asked[64];
};

struct NameRequestQueue {
    NameRequest* head; // newest first
    CRITICAL_SECTION lock;
};

NameRequestQueue* name_queue_get();
void name_queue_construct(NameRequestQueue* queue);
// Queues a request for the game text `text_id` into target. With id or text
// id 0 nothing is queued and the target is settled as it stands.
void name_queue_add(NameRequestQueue* queue, u32 id, u32 kind, u32 text_id, void* target);
// On the game thread, once a frame: hands every waiting request to the
// game's decoder. Returns the number handled.
u32 name_queue_flush(NameRequestQueue* queue);
// For callers already on the game thread: asks the decoder at once. A
// request that cannot be sent settles its target for a later retry. Once the
// decoder has the token the request is the game's until the completion runs,
// whatever the decoder returns: it is never freed or sent again here.
int name_request_send(NameRequest* request);
// The same with a text token the caller already has.
int name_request_decode(NameRequest* request, void* token);
NameRequest* name_request_new(u32 id, u32 kind, u32 text_id_or_size, void* target, AgentRecord* agent);
// The decoder's completion.
void name_request_complete(void* request, const wchar_t* text);

NameRecord* combat_get_name_record(CombatState* cs, u32 id, u32 text_id, u32 kind, BlockPool* pool);
NameRecord* combat_find_name_record(CombatState* cs, u32 id, BlockPool* pool);
NameRecord* combat_add_name_record(CombatState* cs, u32 id, BlockPool* pool);
