// Delivery of combat events and notices to extensions.
//   records                 allocation, name copies, freeing
//   calling the extensions  the slot walk of one due record
//   lanes                   the queue and timer of each kind
//   builders                event records and the three notices
#include "extensions/event_delivery.h"
#include <cstring>
#include "combat/agent.h"
#include "combat/agent_info.h"
#include "combat/agent_state.h"
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "combat/skill_table.h"
#include "foundation/clock.h"
#include "foundation/heap.h"
#include "foundation/log_file.h"
#include "foundation/timer.h"
#include "foundation/main_state.h"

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

// --- calling the extensions --------------------------------------------------------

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
    // Degraded, the game's data cannot be trusted: nobody is called.
    if (!*(volatile u32*)&main_state_get()->client_outdated)
        call_extensions(r, local);
    record_free(r);
}

void ext_deliver_area_event(ExtensionEventRecord* r)
{
    deliver(r, 0);
}

void ext_deliver_local_event(ExtensionEventRecord* r)
{
    deliver(r, 1);
}

// --- lanes -------------------------------------------------------------------------
// Wine's timer queue keeps its timers in one sorted list, so with a timer per
// record and the tens of thousands of records a large fight keeps waiting
// (2786 ms of its events) every new timer walks that list, and delivery falls
// minutes behind. Records of one kind all wait the same time, so they fall
// due in the order they are made: each kind keeps them in a queue with one
// one-shot timer at a time, due when the queue's head is.
//
// The timer's thread calls no extension: due records are taken, one at a
// time, by couriers, thread-pool threads (QueueUserWorkItem) that each
// deliver one record and then take the next due one. An extension that takes
// long, or never returns, holds only the courier inside it: at each tick,
// when due records wait and the couriers took none since the last tick (or
// none runs), one more courier is started, and while records are due the
// timer ticks every COURIER_WATCH_MS. So the other records, and the other
// extensions, go on, several records at once when a call is slow. A pool
// submission per record costs tens of microseconds under Wine, which caps
// delivery below the 25,000 events a second of a large fight. A lane's timer is non-null while a tick is armed or running; it is
// null only while the queue is empty.

enum { COURIER_WATCH_MS = 50 };

struct DeliveryLane {
    CRITICAL_SECTION lock;
    ExtensionEventRecord* head;
    ExtensionEventRecord* tail;
    HANDLE timer;
    u32 couriers;      // running, inside a call or not
    u64 taken;         // records the couriers took, ever
    u64 taken_at_tick; // the same at the last tick
    int local;
};

static DeliveryLane lanes[2];
static INIT_ONCE lanes_made = INIT_ONCE_STATIC_INIT;

static BOOL CALLBACK lanes_construct(INIT_ONCE*, void*, void**)
{
    for (int i = 0; i < 2; i++) {
        lock_init(&lanes[i].lock);
        lanes[i].local = i;
    }
    return TRUE;
}

static DeliveryLane* lane_get(u32 kind)
{
    InitOnceExecuteOnce(&lanes_made, lanes_construct, nullptr, nullptr);
    return &lanes[kind == DELIVER_LOCAL ? 1 : 0];
}

static void CALLBACK lane_tick(void* param, BOOLEAN);

// Under the lane's lock, so that the tick finds its handle stored.
static int lane_arm(DeliveryLane* lane, u32 wait)
{
    HANDLE timer = nullptr;
    if (!CreateTimerQueueTimer(&timer, nullptr, lane_tick, lane, wait, 0, WT_EXECUTEDEFAULT))
        return 0;
    lane->timer = timer;
    return 1;
}

// Under the lane's lock: until the head falls due, or, when it is due
// already, until the couriers are looked at again.
static u32 lane_wait(const DeliveryLane* lane, u64 now)
{
    u64 due = lane->head->due_tick;
    return due > now ? (u32)(due - now) : (u32)COURIER_WATCH_MS;
}

// Under the lane's lock: the head when it is due, detached.
static ExtensionEventRecord* lane_take_due(DeliveryLane* lane, u64 now)
{
    ExtensionEventRecord* r = lane->head;
    if (!r || r->due_tick > now)
        return nullptr;
    lane->head = r->next_due;
    if (!lane->head)
        lane->tail = nullptr;
    r->next_due = nullptr;
    return r;
}

static DWORD WINAPI courier_run(void* param)
{
    auto* lane = (DeliveryLane*)param;
    for (;;) {
        lock_enter(&lane->lock);
        u64 now = tick_now();
        ExtensionEventRecord* r = lane_take_due(lane, now);
        u64 wait = 0;
        if (r) {
            lane->taken++;
        } else if (lane->head && lane->couriers == 1) {
            // The last courier waits for the next head itself, so that
            // records falling due one after another go out without a tick
            // between them.
            wait = lane->head->due_tick - now;
        } else {
            lane->couriers--;
        }
        lock_leave(&lane->lock);
        if (r)
            deliver(r, lane->local);
        else if (wait)
            Sleep((DWORD)wait);
        else
            return 0;
    }
}

// Under the lane's lock, at a tick: one more courier when due records wait
// and no courier took one since the last tick. 0 when one was needed and the
// pool would not take it.
static int lane_staff(DeliveryLane* lane, u64 now)
{
    int due = lane->head && lane->head->due_tick <= now;
    int stalled = lane->couriers == 0 || lane->taken == lane->taken_at_tick;
    lane->taken_at_tick = lane->taken;
    if (!due || !stalled)
        return 1;
    if (!QueueUserWorkItem(courier_run, lane, WT_EXECUTEDEFAULT))
        return 0;
    lane->couriers++;
    return 1;
}

static void CALLBACK lane_tick(void* param, BOOLEAN)
{
    auto* lane = (DeliveryLane*)param;
    lock_enter(&lane->lock);
    HANDLE own = lane->timer;
    lock_leave(&lane->lock);
    for (;;) {
        lock_enter(&lane->lock);
        u64 now = tick_now();
        // Without a courier the tick delivers the due records itself.
        ExtensionEventRecord* r = lane_staff(lane, now) ? nullptr : lane_take_due(lane, now);
        int armed = 0;
        u32 wait = 0;
        if (!r) {
            if (!lane->head)
                lane->timer = nullptr;
            armed = !lane->head || lane_arm(lane, lane_wait(lane, now));
            wait = armed ? 0 : lane_wait(lane, now);
        }
        lock_leave(&lane->lock);
        if (r) {
            deliver(r, lane->local);
            continue;
        }
        if (armed)
            break;
        // No timer could be made: this tick waits itself.
        Sleep(wait);
    }
    DeleteTimerQueueTimer(nullptr, own, nullptr);
}

static void record_start(ExtensionEventRecord* r, u32 kind)
{
    DeliveryLane* lane = lane_get(kind);
    u32 delay = kind == DELIVER_LOCAL ? min_timer_delay : (u32)EXT_AREA_DELAY_MS;
    lock_enter(&lane->lock);
    u64 now = tick_now();
    r->due_tick = now + delay;
    r->next_due = nullptr;
    if (lane->tail)
        lane->tail->next_due = r;
    else
        lane->head = r;
    lane->tail = r;
    int started = lane->timer || lane_arm(lane, delay);
    if (!started)
        lane->head = lane->tail = nullptr; // the queue held only this record
    lock_leave(&lane->lock);
    if (!started) {
        logfile_printf("error: extension delivery: no timer (error %lu)", GetLastError());
        record_free(r);
    }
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
