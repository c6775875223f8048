#pragma once
// A stand-in for the game inside the test's own memory: objects laid out at
// the game's offsets, and game functions of the test's own placed into the
// MainState pattern-result slots.
#include <windows.h>
#include <cstring>
#include <map>
#include <vector>
#include "combat/agent.h"
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "combat/event_producers.h"
#include "combat/name_queue.h"
#include "combat/skill_table.h"
#include "host/game_functions.h"
#include "host/game_memory.h"
#include "foundation/main_state.h"

namespace fake {

template <typename T>
inline void put(void* object, u32 offset, T value)
{
    memcpy((u8*)object + offset, &value, sizeof(T));
}

template <typename T>
inline T get(const void* object, u32 offset)
{
    T v;
    memcpy(&v, (const u8*)object + offset, sizeof(T));
    return v;
}

inline void set_slot(int slot, const void* value)
{
    main_state_get()->pattern_results[slot] = (u64)value;
}

inline void set_slot_value(int slot, u64 value)
{
    main_state_get()->pattern_results[slot] = value;
}

inline void clear_slots()
{
    memset(main_state_get()->pattern_results, 0, sizeof(main_state_get()->pattern_results));
}

// A page that faults on every access.
inline u8* unmapped_page()
{
    static u8* page = nullptr;
    if (!page) {
        page = (u8*)VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        DWORD old;
        VirtualProtect(page, 4096, PAGE_NOACCESS, &old);
    }
    return page;
}

// A game agent with its character, laid out as the game keeps them.
struct Agent {
    alignas(16) u8 agent[0x60] = {};
    alignas(16) u8 character[0x400] = {};
    alignas(16) u8 transform[0x40] = {};
};

inline std::map<u32, Agent*>& agents_by_instance()
{
    static std::map<u32, Agent*> m;
    return m;
}

inline void* agent_from_id(u32 instance)
{
    auto& m = agents_by_instance();
    auto it = m.find(instance);
    return it == m.end() ? nullptr : it->second->agent;
}

enum { LINK_IN_CHARACTER = 72, STATE_OFFSET = 0x100 };

inline Agent* make_agent(u16 instance, u8 flags = 8)
{
    Agent* a = new Agent();
    put<u16>(a->agent, 0x0C, instance);
    put<u64>(a->agent, 0x10, (u64)(a->character + LINK_IN_CHARACTER));
    put<u64>(a->agent, 0x38, (u64)a->agent);
    put<u8>(a->agent, 0x48, flags);
    put<u64>(a->agent, 0x50, (u64)a->transform);
    agents_by_instance()[instance] = a;
    return a;
}

inline void drop_agent(u16 instance)
{
    auto& m = agents_by_instance();
    auto it = m.find(instance);
    if (it != m.end()) {
        delete it->second;
        m.erase(it);
    }
}

// Game content: kind and id to record.
inline std::map<std::pair<u32, u32>, void*>& content()
{
    static std::map<std::pair<u32, u32>, void*> m;
    return m;
}

inline u32& content_calls()
{
    static u32 n;
    return n;
}

inline void* content_lookup(void* tables_plus_8, u32 kind, u32 id)
{
    (void)tables_plus_8;
    content_calls()++;
    auto it = content().find({ kind, id });
    return it == content().end() ? nullptr : it->second;
}

alignas(16) inline u8 context[0x100];
alignas(16) inline u8 content_tables[0x40];
enum { CONTENT_TABLES_AT = 0x48 };

inline void* get_context()
{
    return context;
}

// Text service: text id to token, token to text; completions are answered by
// the test when it wants (answer_pending).
struct PendingText {
    void* request;
    GameTextCompletion completion;
    const wchar_t* text;
};
inline std::map<u32, const wchar_t*>& texts()
{
    static std::map<u32, const wchar_t*> m;
    return m;
}
inline std::vector<PendingText>& pending_texts()
{
    static std::vector<PendingText> v;
    return v;
}
struct Token {
    u8 first = 1;
    const wchar_t* text;
};
inline std::map<u32, Token>& tokens()
{
    static std::map<u32, Token> m;
    return m;
}
inline void* text_from_id(u32 text_id, u64)
{
    auto it = texts().find(text_id);
    if (it == texts().end())
        return nullptr;
    Token& t = tokens()[text_id];
    t.text = it->second;
    return &t;
}
inline u64 text_decode(void* token, GameTextCompletion completion, void* request)
{
    pending_texts().push_back({ request, completion, ((Token*)token)->text });
    return 1;
}
inline void answer_pending()
{
    std::vector<PendingText> now;
    now.swap(pending_texts());
    for (PendingText& p : now)
        p.completion(p.request, p.text);
}

// Wires the fake game into the pattern slots.
inline void install()
{
    clear_slots();
    set_slot(PR_GAME_AGENT_FROM_ID, (void*)agent_from_id);
    set_slot(PR_GAME_GET_CONTEXT, (void*)get_context);
    set_slot_value(PR_CONTENT_TABLES_OFFSET, CONTENT_TABLES_AT);
    put<u64>(context, CONTENT_TABLES_AT, (u64)content_tables);
    set_slot(PR_CONTENT_LOOKUP, (void*)content_lookup);
    set_slot(PR_CONTENT_LOOKUP_B, (void*)content_lookup);
    set_slot(PR_TEXT_FROM_ID, (void*)text_from_id);
    set_slot(PR_TEXT_DECODE, (void*)text_decode);
    set_slot_value(PR_CHARACTER_LINK_OFFSET, LINK_IN_CHARACTER);
    set_slot_value(PR_CHARACTER_STATE_OFFSET, STATE_OFFSET);
}

// The combat state, made once per test program.
inline CombatState* combat()
{
    CombatState* cs = combat_state_get();
    if (!cs->live_table) {
        combat_state_construct(cs);
        name_queue_construct(name_queue_get());
        combat_state_make_sentinels(cs);
    }
    return cs;
}

// Events handed to the sink, in order.
inline std::vector<QueuedEvent*>& sunk()
{
    static std::vector<QueuedEvent*> v;
    return v;
}
inline void test_sink(QueuedEvent* qe)
{
    sunk().push_back(qe);
}
inline void clear_sunk()
{
    for (QueuedEvent* qe : sunk())
        queued_event_free(qe);
    sunk().clear();
}

} // namespace fake
