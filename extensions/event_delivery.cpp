// Delivery of combat events and notices to extensions.
//   records   allocation, name copies, freeing
//   timers    start, and the two callbacks that walk the slots
//   builders  event records and the three notices
#include "extensions/event_delivery.h"
#include <cstring>
#include "combat/agent.h"
#include "combat/agent_info.h"
#include "combat/agent_state.h"
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "combat/skill_table.h"
#include "foundation/heap.h"
#include "foundation/timer.h"
#include "host/main_state.h"

enum { NAME_COPY_LIMIT = 256 };

volatile LONG ext_records_pending;

// --- records -----------------------------------------------------------------------

static ExtensionEventRecord* record_new()
{
    auto* r = (ExtensionEventRecord*)heap_alloc(sizeof(ExtensionEventRecord));
    memset(r, 0, sizeof(*r));
    InterlockedIncrement(&ext_records_pending);
    return r;
}

// A copy of its own: the agent's and the skill's buffers change (renames,
// name requests) and agents are freed while records wait for their timer.
static const char* name_copy(const char* text)
{
    if (!text)
        return nullptr;
    size_t n = strnlen(text, NAME_COPY_LIMIT - 1);
    auto* copy = (char*)heap_alloc(n + 1);
    memcpy(copy, text, n);
    copy[n] = 0;
    return copy;
}

static void record_free(ExtensionEventRecord* r)
{
    for (const char* name : { r->skill_name, r->src.name, r->dst.name })
        if (name)
            heap_free((void*)name);
    heap_free(r);
    InterlockedDecrement(&ext_records_pending);
}

static ExtensionEventRecord* record_duplicate(const ExtensionEventRecord* from)
{
    ExtensionEventRecord* r = record_new();
    *r = *from;
    r->timer = nullptr;
    r->skill_name = name_copy(from->skill_name);
    r->src.name = name_copy(from->src.name);
    r->dst.name = name_copy(from->dst.name);
    return r;
}

// --- timers ------------------------------------------------------------------------

static void record_start(ExtensionEventRecord* r, u32 kind)
{
    WAITORTIMERCALLBACK callback = kind == DELIVER_LOCAL ? ext_deliver_local_event : ext_deliver_area_event;
    u32 due = kind == DELIVER_LOCAL ? min_timer_delay : (u32)EXT_AREA_DELAY_MS;
    if (!CreateTimerQueueTimer(&r->timer, nullptr, callback, r, due, 0, WT_EXECUTEDEFAULT))
        record_free(r);
}

static void call_extensions(ExtensionEventRecord* r, int local)
{
    CombatEvent* event = r->event_present ? &r->event : nullptr;
    AgentInfo* src = r->src_present ? &r->src : nullptr;
    AgentInfo* dst = r->dst_present ? &r->dst : nullptr;
    // The count is read again after every call: a callback may load or
    // remove extensions.
    for (u32 i = 0; i < ext_slot_count(); i++) {
        ExtensionRecord* slot = ext_slot_enter(i);
        if (!slot)
            continue;
        ExtCombatCallback callback = local ? slot->on_local_event : slot->on_area_event;
        if (callback)
            callback(event, src, dst, r->skill_name, r->id, EXT_EVENT_REVISION);
        ext_slot_leave(i);
    }
}

static void deliver(ExtensionEventRecord* r, int local)
{
    // A timer due at once can fire before CreateTimerQueueTimer has stored
    // its handle in the record.
    HANDLE timer;
    while (!(timer = InterlockedCompareExchangePointer(&r->timer, nullptr, nullptr)))
        SwitchToThread();
    // Degraded, the game's data cannot be trusted: nobody is called.
    if (!*(volatile u32*)&main_state_get()->client_outdated)
        call_extensions(r, local);
    DeleteTimerQueueTimer(nullptr, timer, nullptr);
    record_free(r);
}

void CALLBACK ext_deliver_area_event(void* record, BOOLEAN)
{
    deliver((ExtensionEventRecord*)record, 0);
}

void CALLBACK ext_deliver_local_event(void* record, BOOLEAN)
{
    deliver((ExtensionEventRecord*)record, 1);
}

// --- builders ----------------------------------------------------------------------

static void fill_event_side(CombatState* cs, AgentRecord* agent, u8 is_value, u64 event_id, AgentInfo* out)
{
    if (is_value || !agent || agent == cs->none_agent) {
        *out = AgentInfo{};
        out->name = "";
        out->id = event_id;
    } else {
        agent_fill_info(cs, agent, out);
    }
    out->name = name_copy(out->name);
}

void ext_deliver_event(CombatState* cs, const QueuedEvent* e, AgentRecord* src, AgentRecord* dst, u32 kind)
{
    ExtensionEventRecord* r = record_new();
    volatile u64* sequence = kind == DELIVER_LOCAL ? &cs->local_sequence : &cs->area_sequence;
    // The counters start at 1 and the first record carries 1.
    r->id = (u64)InterlockedExchangeAdd64((volatile LONG64*)sequence, 1);
    r->skill_name = name_copy(skill_record_get(cs, e->ev.skill_id)->name);
    if (src || dst) {
        r->src_present = r->dst_present = 1;
        fill_event_side(cs, src, e->src_is_value, e->ev.src_agent, &r->src);
        fill_event_side(cs, dst, e->dst_is_value, e->ev.dst_agent, &r->dst);
    }
    r->event_present = 1;
    r->event = e->ev;
    record_start(r, kind);
}

// A notice goes to the area callbacks, and to the local ones too when it
// concerns the player's own character: two records of the same content.
static void notice_start(ExtensionEventRecord* r, int local_too)
{
    ExtensionEventRecord* local = local_too ? record_duplicate(r) : nullptr;
    record_start(r, DELIVER_AREA);
    if (local)
        record_start(local, DELIVER_LOCAL);
}

void ext_notice_squad_changed(CombatState* cs, AgentRecord* a)
{
    ExtensionEventRecord* r = record_new();
    r->src_present = r->dst_present = 1;
    r->src.name = name_copy(a->name);
    r->src.id = a->id;
    r->src.prof = a->squad_member;
    r->src.team = agent_team_id(a);
    r->dst.name = name_copy(a->account);
    r->dst.id = a->instance;
    r->dst.prof = a->profession;
    r->dst.elite = a->elite;
    r->dst.self = a == cs->self;
    r->dst.team = a->subgroup;
    notice_start(r, a == cs->self);
}

void ext_notice_member_removed(CombatState* cs, AgentRecord* a)
{
    ExtensionEventRecord* r = record_new();
    r->src_present = r->dst_present = 1;
    r->src.name = name_copy("");
    r->src.id = a->id;
    r->dst.name = name_copy("");
    r->dst.id = a->instance;
    r->dst.self = a == cs->self;
    notice_start(r, a == cs->self);
}

void ext_notice_selection(u64 agent_id)
{
    ExtensionEventRecord* r = record_new();
    r->src_present = 1;
    r->src.id = agent_id;
    r->src.elite = 1;
    notice_start(r, 1);
}
