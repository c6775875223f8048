#include "combat/name_queue.h"
#include <cstdio>
#include <cstring>
#include "combat/agent.h"
#include "combat/combat_state.h"
#include "combat/name_pool.h"
#include "combat/skill_table.h"
#include "foundation/clock.h"
#include "foundation/fault_guard.h"
#include "foundation/heap.h"
#include "foundation/text_format.h"
#include "host/game_functions.h"

// A request that the game gives no text token for is kept for this many
// frames before its target is settled for a later retry.
enum { NAME_FLUSH_ATTEMPTS = 3 };

static NameRequestQueue name_queue;
static_assert(sizeof(NameRequest::agent_name_asked) == AGENT_NAME_BYTES, "a whole agent name");

NameRequestQueue* name_queue_get()
{
    return &name_queue;
}

void name_queue_construct(NameRequestQueue* queue)
{
    queue->head = nullptr;
    lock_init(&queue->lock);
}

NameRequest* name_request_new(u32 id, u32 kind, u32 text_id_or_size, void* target, AgentRecord* agent)
{
    auto* r = (NameRequest*)heap_alloc(sizeof(NameRequest));
    memset(r, 0, sizeof(*r));
    r->id = id;
    r->target_kind = kind;
    r->text_id_or_size = text_id_or_size;
    r->target = target;
    r->agent = agent;
    if (agent) {
        r->agent_id = agent->id;
        r->agent_instance = agent->instance;
        snprintf(r->agent_name_asked, sizeof(r->agent_name_asked), "%s", agent->name);
    }
    return r;
}

// Marks a SkillRecord or NameRecord target, the only kinds with a state.
static void target_set_state(NameRequest* r, u16 state, u64 requested_at)
{
    if (r->target_kind == NAME_TARGET_SKILL) {
        auto* s = (SkillRecord*)r->target;
        s->name_state = state;
        s->name_requested_at = requested_at;
    } else if (r->target_kind == NAME_TARGET_RECORD) {
        auto* n = (NameRecord*)r->target;
        n->name_state = state;
        n->name_requested_at = requested_at;
    }
}

void name_queue_add(NameRequestQueue* queue, u32 id, u32 kind, u32 text_id, void* target)
{
    if (!id || !text_id) {
        // No text to ask for: settle the target so it is not asked again.
        NameRequest probe = {};
        probe.target_kind = kind;
        probe.target = target;
        if (target)
            target_set_state(&probe, NAME_PENDING, 0);
        return;
    }
    NameRequest* r = name_request_new(id, kind, text_id, target, nullptr);
    lock_enter(&queue->lock);
    r->next = queue->head;
    queue->head = r;
    lock_leave(&queue->lock);
}

// Hands the request to the game's decoder when the decoder can take the
// token; from then on the request is the game's, whatever the decoder
// returns (it may answer at once, later, or keep the request after returning
// 0), so the caller neither frees nor sends it again. 0 when nothing was
// handed over.
static int hand_to_decoder(NameRequest* r, void* token)
{
    u8 first = 0;
    if (!token || !pattern_slot(PR_TEXT_DECODE) || !guarded_copy(token, 1, &first) || !first)
        return 0;
    game_text_decode(token, name_request_complete, r);
    return 1;
}

int name_request_send(NameRequest* request)
{
    return name_request_decode(request, game_text_from_id(request->text_id_or_size));
}

int name_request_decode(NameRequest* request, void* token)
{
    if (hand_to_decoder(request, token))
        return 1;
    // Nothing was sent: leave the target free to be asked again later
    // instead of pending for ever.
    target_set_state(request, NAME_NONE, tick_now());
    heap_free(request);
    return 0;
}

u32 name_queue_flush(NameRequestQueue* queue)
{
    lock_enter(&queue->lock);
    NameRequest* list = queue->head;
    queue->head = nullptr;
    lock_leave(&queue->lock);

    u32 handled = 0;
    NameRequest* retry = nullptr;
    while (list) {
        NameRequest* r = list;
        list = r->next;
        r->next = nullptr;
        handled++;
        void* token = game_text_from_id(r->text_id_or_size);
        if (hand_to_decoder(r, token))
            continue;
        // The game may not have the text ready yet: try again next frame, a
        // few times, then settle the target for a later asker.
        if (++r->flush_attempts < NAME_FLUSH_ATTEMPTS) {
            r->next = retry;
            retry = r;
            continue;
        }
        target_set_state(r, NAME_NONE, tick_now());
        heap_free(r);
    }
    if (retry) {
        lock_enter(&queue->lock);
        NameRequest* tail = retry;
        while (tail->next)
            tail = tail->next;
        tail->next = queue->head;
        queue->head = retry;
        lock_leave(&queue->lock);
    }
    return handled;
}

// Copies src without line feeds, always terminated.
static void copy_without_line_feeds(char* dst, u32 size, const char* src)
{
    u32 n = 0;
    for (const char* p = src; *p && n + 1 < size; p++)
        if (*p != '\n')
            dst[n++] = *p;
    dst[n] = 0;
}

// The agent a request was made for, only while it is still registered: a
// late answer for a removed agent is dropped.
static AgentRecord* request_live_agent(NameRequest* r)
{
    if (!r->agent)
        return nullptr;
    CombatState* cs = combat_state_get();
    AgentRecord* live = combat_agent_from_instance(cs, r->agent_instance);
    return live == r->agent && live->id == r->agent_id ? live : nullptr;
}

void name_request_complete(void* request, const wchar_t* text)
{
    auto* r = (NameRequest*)request;
    if (!r)
        return;
    AgentRecord* agent = request_live_agent(r);
    int agent_gone = r->agent && !agent;
    char utf8[384];
    utf8[0] = 0;
    if (text && text[0]) {
        int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof(utf8), nullptr, nullptr);
        if (n <= 0)
            utf8[0] = 0;
        utf8[sizeof(utf8) - 1] = 0;
    }
    if (agent_gone) {
        // The target may have been freed with its agent.
        if (r->target_kind != NAME_TARGET_BUFFER)
            target_set_state(r, NAME_NONE, tick_now());
        heap_free(r);
        return;
    }
    if (!utf8[0]) {
        target_set_state(r, NAME_NONE, tick_now());
        heap_free(r);
        return;
    }
    char clean[384];
    copy_without_line_feeds(clean, sizeof(clean), utf8);
    // An agent named meanwhile (a player's character name) keeps that name.
    int name_follows = agent && strcmp(agent->name, r->agent_name_asked) == 0;
    if (agent && (void*)agent->name == r->target && !name_follows) {
        heap_free(r);
        return;
    }
    // Every target is cut on a whole character: a name that ends in half of
    // one shows as garbage in the windows and in the combat log.
    switch (r->target_kind) {
    case NAME_TARGET_SKILL: {
        auto* s = (SkillRecord*)r->target;
        if (s->name)
            text_copy_utf8_within(s->name, SKILL_NAME_BYTES, clean);
        if (!s->is_buff)
            skill_merge_add(combat_state_get(), s->id);
        break;
    }
    case NAME_TARGET_RECORD:
        text_copy_utf8_within(((NameRecord*)r->target)->text, NAME_TEXT_BYTES, clean);
        break;
    default:
        text_copy_utf8_within((char*)r->target, r->text_id_or_size ? r->text_id_or_size : 128, clean);
        break;
    }
    if (name_follows) {
        if ((void*)agent->name != r->target)
            text_copy_utf8_within(agent->name, AGENT_NAME_BYTES, clean);
        agent->name_changed = 1;
    }
    target_set_state(r, NAME_RESOLVED, 0);
    heap_free(r);
}

// The next request of a record that asks again at most 10 times, 2000 ms apart.
static int name_may_ask(u16 state, u64 requested_at, u8 requests)
{
    if (state != NAME_NONE || requests >= SKILL_MAX_NAME_REQUESTS)
        return 0;
    return requested_at == 0 || tick_now() - requested_at >= NAME_RETRY_MS;
}

NameRecord* combat_get_name_record(CombatState* cs, u32 id, u32 text_id, u32 kind, BlockPool* pool)
{
    if (!id)
        return cs->name_none;
    NameRecord* rec = name_pool_find(pool, id);
    if (!rec)
        rec = combat_add_name_record(cs, id, pool);
    if (name_may_ask(rec->name_state, rec->name_requested_at, rec->name_requests)) {
        rec->name_state = NAME_PENDING;
        rec->name_requests++;
        rec->name_requested_at = tick_now();
        name_queue_add(name_queue_get(), id, kind, text_id, rec);
    }
    return rec;
}

NameRecord* combat_find_name_record(CombatState* cs, u32 id, BlockPool* pool)
{
    NameRecord* rec = id ? name_pool_find(pool, id) : nullptr;
    return rec ? rec : cs->name_none;
}

NameRecord* combat_add_name_record(CombatState*, u32 id, BlockPool* pool)
{
    NameRecord fresh = {};
    fresh.id = id;
    snprintf(fresh.text, sizeof(fresh.text), "%u", id);
    return name_pool_add(pool, &fresh);
}

int skill_name_may_ask(const SkillRecord* s)
{
    return name_may_ask(s->name_state, s->name_requested_at, s->name_requests);
}
