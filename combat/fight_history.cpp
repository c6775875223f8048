/*
 * Keeps what each agent's fights leave behind: the running totals, a chain of finished fights with
 * the newest first, and one holder for a fight pinned for viewing. Ending a fight moves the
 * agent's live event pool into a new snapshot and gives the agent a fresh pool, and trimming later
 * drops snapshots from the old end. Pinning builds a separate set of events in the holder, either
 * from a snapshot or by sorting a squad entry's list among its members. The view functions then
 * choose between pinned, live and finished data and lend out pointers to it, so a view is valid
 * only while its source lives.
 */
#include "combat/fight_history.h"
#include <cstdio>
#include <cstring>
#include <ctime>
#include "combat/agent.h"
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "combat/fight_state.h"
#include "combat/name_queue.h"
#include "foundation/block_pool.h"
#include "foundation/heap.h"
#include "foundation/text_format.h"

enum { SNAPSHOT_MIN_FIGHT_MS = 2200, THROTTLE_ITEMS_PER_BLOCK = 16 };

// One pass granted by agent_throttle: tick is when it was granted, and other is the second agent's
// address, not its id, or 0 for none.
struct ThrottleItem {
    u64 tick;
    u64 other;
    u64 key;
};

static void* zeroed(u64 bytes)
{
    void* p = heap_alloc(bytes);
    if (p)
        memset(p, 0, bytes);
    return p;
}

AgentFightData* agent_fight(AgentRecord* agent)
{
    auto* data = (AgentFightData*)agent->fight_history;
    if (data)
        return data;
    // The worker and the game thread may both be first: one of them wins.
    auto* made = (AgentFightData*)zeroed(sizeof(AgentFightData));
    // The loser of the race frees its own block and uses the winner's, so both threads end up
    // writing to the same data.
    void* before = InterlockedCompareExchangePointer(&agent->fight_history, made, nullptr);
    if (before) {
        heap_free(made);
        return (AgentFightData*)before;
    }
    return made;
}

// A snapshot owns its event pool. The direct delete runs only when block_pool_destroy_later
// returns 0, so the pool is given up once.
static void snapshot_free(FightSnapshot* s)
{
    if (s->events && !block_pool_destroy_later(s->events))
        block_pool_delete(s->events);
    heap_free(s);
}

void history_chain_free(FightSnapshot* chain)
{
    while (chain) {
        // The link has to be read before the snapshot holding it is freed.
        FightSnapshot* older = chain->older;
        snapshot_free(chain);
        chain = older;
    }
}

void agent_fight_free(void* p)
{
    auto* data = (AgentFightData*)p;
    if (!data)
        return;
    history_chain_free(data->history);
    // The holder is never linked into the history chain, so it needs its own release. The pinned
    // field only points at this holder and must not be freed as well.
    if (data->pinned_holder)
        snapshot_free(data->pinned_holder);
    heap_free(data);
}

BlockPool* agent_new_fight_pool(AgentRecord* agent)
{
    return block_pool_new(pool_items_per_block(sizeof(QueuedEvent), agent->squad_member ? 8 : 1), sizeof(QueuedEvent));
}

static void local_time_text(i64 unix_seconds, char* out, u32 size)
{
    time_t t = (time_t)unix_seconds;
    // strftime leaves the buffer undefined when the text doesn't fit, so both failures end in an
    // empty string.
    struct tm local;
    if (localtime_s(&local, &t) != 0 || !strftime(out, size, "%H:%M:%S", &local))
        out[0] = 0;
}

// Returns 0 when the fight is too short to end, 1 when it ends without a snapshot, and 2 when one
// was stored. With 0 or 1 the agent keeps its current event pool.
int agent_end_fight(AgentRecord* agent, int forced)
{
    CombatState* cs = combat_state_get();
    u64 now = fight_now();
    if (!forced && now - agent->fight_start < SNAPSHOT_MIN_FIGHT_MS)
        return 0;
    AgentFightData* data = agent_fight(agent);
    // forced skips only the test above. A forced end of a fight that began at 10000 with its last
    // activity at 11500 still returns 1, because 11500 is below 12200.
    if (!agent->squad_member || agent->last_activity < agent->fight_start + SNAPSHOT_MIN_FIGHT_MS
        || (fight_settings()->historyselfonly2 && agent != cs->self) || !data->player_engaged)
        return 1;

    auto* s = (FightSnapshot*)zeroed(sizeof(FightSnapshot));
    // The pool changes owner rather than being copied, so the agent must get a new one at once or
    // later events would land in the finished fight.
    s->events = agent->fight_events;
    agent->fight_events = agent_new_fight_pool(agent);
    s->fight_start = agent->fight_start;
    s->last_activity = agent->last_activity;
    s->profession = agent->profession;
    s->elite = agent->elite;
    s->subgroup = agent->subgroup;
    s->stats = data->stats;
    local_time_text(data->combat_wall_time, s->start_time, sizeof(s->start_time));
    // The division is done in whole numbers before the cast, so 65900 ms is shown as 65 seconds.
    text_format_duration((f32)((agent->last_activity - agent->fight_start) / 1000), s->duration, sizeof(s->duration), 0, 0, 1);
    if (cs->target_name && cs->target_name != cs->name_none)
        text_copy_utf8_within(s->target_name, sizeof(s->target_name), cs->target_name->text);
    // The old head must be linked before the new one replaces it, otherwise the snapshot would
    // point to itself and the rest of the chain would be lost.
    s->older = data->history;
    data->history = s;
    data->last_snapshot_tick = now;
    // Clearing this means another end without new engagement returns 1 instead of storing a second
    // snapshot.
    data->player_engaged = 0;
    return 2;
}

static u32 chain_length(FightSnapshot* s)
{
    u32 n = 0;
    for (; s; s = s->older)
        n++;
    return n;
}

static void drop_oldest(AgentFightData* data)
{
    // link walks the pointers rather than the snapshots, so the head needs no special case. For A,
    // B, C it stops at B's older field, clears that and frees C; for a single snapshot it clears
    // data->history itself.
    FightSnapshot** link = &data->history;
    while (*link && (*link)->older)
        link = &(*link)->older;
    if (!*link)
        return;
    FightSnapshot* oldest = *link;
    *link = nullptr;
    snapshot_free(oldest);
}

void agent_trim_history(AgentRecord* agent)
{
    SettingsBlock* s = fight_settings();
    // The floor is written back to the settings, so other readers see 2 as well.
    if (s->history_length_individual < 2)
        s->history_length_individual = 2;
    AgentFightData* data = agent_fight(agent);
    if (chain_length(data->history) > s->history_length_individual)
        drop_oldest(data);
    // The shift turns bytes into whole MiB. Each test drops at most one snapshot, so a call
    // removes two at most, and neither test leaves fewer than two.
    if ((heap_bytes_in_use >> 20) > s->target_mb_usage && chain_length(data->history) >= 3)
        drop_oldest(data);
}

// The holder is reused from pin to pin. Its previous events are released here, so callers must
// fill it again before it is shown.
static FightSnapshot* pinned_holder(AgentFightData* data)
{
    if (!data->pinned_holder)
        data->pinned_holder = (FightSnapshot*)zeroed(sizeof(FightSnapshot));
    FightSnapshot* h = data->pinned_holder;
    if (h->events && !block_pool_destroy_later(h->events))
        block_pool_delete(h->events);
    // Without this the next pin would release the same pool twice.
    h->events = nullptr;
    return h;
}

void agent_pin_snapshot(AgentRecord* agent, FightSnapshot* snapshot)
{
    AgentFightData* data = agent_fight(agent);
    FightSnapshot* h = pinned_holder(data);
    *h = *snapshot;
    h->older = nullptr;
    h->source = snapshot;
    // The struct copy above left the holder pointing at the snapshot's own pool. It needs a
    // separate one, because each side frees its events on its own.
    h->events = agent_new_fight_pool(agent);
    if (snapshot->events)
        block_pool_append_to(snapshot->events, h->events);
    // A time range chosen for the fight shown before would otherwise replace this fight's start
    // and end in agent_stats_view.
    data->override_start = data->override_end = 0;
    data->pinned = h;
}

// The members of one pin, found by agent id: open addressing over a table of
// at least twice as many slots as members.
struct PinMembers {
    u64* ids;
    u32* index; // member index + 1, 0 free
    u32 mask;
};

// Five agents give 16 slots and a mask of 15. On failure it returns 0 with whatever was allocated
// still in the table, which the caller frees.
static int pin_members_make(PinMembers* t, AgentRecord* const* agents, u32 count)
{
    u32 slots = 4;
    // The size stays a power of two so the mask works, and at least half the slots stay free so
    // that every probe ends.
    while (slots < count * 2)
        slots *= 2;
    t->ids = (u64*)zeroed(slots * sizeof(u64));
    t->index = (u32*)zeroed(slots * sizeof(u32));
    t->mask = slots - 1;
    if (!t->ids || !t->index)
        return 0;
    for (u32 i = 0; i < count; i++) {
        u64 id = agents[i]->id;
        u32 s = (u32)((id * 0x9E3779B97F4A7C15ull) >> 32) & t->mask;
        // A taken slot moves the search to the next one, wrapping at the end. If an id occurs
        // twice, the first index is kept.
        while (t->index[s] && t->ids[s] != id)
            s = (s + 1) & t->mask;
        if (!t->index[s]) {
            t->ids[s] = id;
            t->index[s] = i + 1;
        }
    }
    return 1;
}

static int pin_member_find(const PinMembers* t, u64 id)
{
    // The start slot must be computed exactly as in pin_members_make, or stored ids would not be
    // found. A free slot proves the id is absent.
    for (u32 s = (u32)((id * 0x9E3779B97F4A7C15ull) >> 32) & t->mask;; s = (s + 1) & t->mask) {
        if (!t->index[s])
            return -1;
        if (t->ids[s] == id)
            return (int)t->index[s] - 1;
    }
}

static void pin_members_free(PinMembers* t)
{
    heap_free(t->ids);
    heap_free(t->index);
}

static void pin_add(AgentRecord* agent, BlockPool* events, const QueuedEvent* e)
{
    // Classification writes into the event and depends on the agent, so each member gets its own
    // copy and the squad's list stays unchanged.
    QueuedEvent copy = *e;
    agent_classify_event(agent, &copy);
    block_pool_push(events, &copy);
}

// The entry's squad list walked once: each marked event goes to the member
// that acts (or whose minion acts) and to the one affected, classified for
// each, in the list's order.
static void pin_distribute(SquadHistoryEntry* entry, AgentRecord* const* agents, BlockPool** events,
                           const PinMembers* t)
{
    CombatState* cs = combat_state_get();
    if (!entry->squad_events)
        return;
    BlockPoolWalk walk;
    for (auto* e = (QueuedEvent*)block_pool_first(entry->squad_events, &walk); e;
         e = (QueuedEvent*)block_pool_next(entry->squad_events, &walk)) {
        if (!cs->statechange_marks[e->ev.state_change])
            continue;
        // A minion's event counts for its master: a hit by a minion whose master is 7 goes to
        // agent 7.
        u64 src = e->src_has_master ? e->src_master_id : e->ev.src_agent;
        u64 dst = e->dst_has_master ? e->dst_master_id : e->ev.dst_agent;
        int i = pin_member_find(t, src);
        if (i >= 0)
            pin_add(agents[i], events[i], e);
        // When both sides are the same agent the event is added once, since agent_classify_event
        // fills in both directions for that case.
        int j = dst == src ? -1 : pin_member_find(t, dst);
        if (j >= 0)
            pin_add(agents[j], events[j], e);
    }
}

// The built events become the agent's pinned holder under its lock, which
// the windows read it under.
static void pin_install(AgentRecord* agent, SquadHistoryEntry* entry, BlockPool* events)
{
    agent_lock(agent);
    AgentFightData* data = agent_fight(agent);
    FightSnapshot* h = pinned_holder(data);
    // This must follow pinned_holder, which still needs the old events pointer to release it. An
    // agent absent from the entry's members keeps the zeroed stats.
    memset(h, 0, sizeof(*h));
    h->events = events;
    h->fight_start = entry->fight_start;
    h->last_activity = entry->last_activity;
    for (u32 i = 0; i < entry->count; i++)
        if (entry->members[i].agent_id == agent->id) {
            h->stats = entry->members[i].stats;
            h->profession = h->stats.profession;
            h->elite = h->stats.elite;
            h->subgroup = h->stats.subgroup;
            break;
        }
    memcpy(h->duration, entry->duration, sizeof(h->duration));
    memcpy(h->target_name, entry->target_name, sizeof(h->target_name));
    memcpy(h->start_time, entry->start_time, sizeof(h->start_time));
    data->override_start = data->override_end = 0;
    data->pinned = h;
    agent_unlock(agent);
}

void agents_pin_squad_fight(AgentRecord* const* agents, u32 count, SquadHistoryEntry* entry)
{
    if (!count)
        return;
    // Starting zeroed keeps the cleanup below valid when the events array fails before the table
    // is made.
    PinMembers table = {};
    auto** events = (BlockPool**)zeroed(count * sizeof(BlockPool*));
    if (!events || !pin_members_make(&table, agents, count)) {
        heap_free(events);
        pin_members_free(&table);
        return;
    }
    // All pools are filled before any agent is locked, so each lock is held only for the exchange
    // in pin_install.
    for (u32 i = 0; i < count; i++)
        events[i] = agent_new_fight_pool(agents[i]);
    pin_distribute(entry, agents, events, &table);
    for (u32 i = 0; i < count; i++)
        pin_install(agents[i], entry, events[i]);
    pin_members_free(&table);
    // Only the array is freed, because each pool now belongs to its agent's holder.
    heap_free(events);
}

void agent_pin_squad_fight(AgentRecord* agent, SquadHistoryEntry* entry)
{
    agents_pin_squad_fight(&agent, 1, entry);
}

static void view_from_snapshot(StatsView* v, const FightSnapshot* s)
{
    v->start = s->fight_start;
    v->end = s->last_activity;
    v->profession = s->profession;
    v->elite = s->elite;
    v->subgroup = s->subgroup;
    v->events = s->events;
    v->stats = &s->stats;
}

// A pinned fight comes first. Live data follows if there is no history, the agent is in combat or
// the squad range is wanted; otherwise the newest finished fight is shown.
void agent_stats_view(AgentRecord* agent, StatsView* view, int with_squad_range)
{
    AgentFightData* data = agent_fight(agent);
    memset(view, 0, sizeof(*view));
    if (data->pinned) {
        view_from_snapshot(view, data->pinned);
        view->pinned = 1;
    } else if (!data->history || with_squad_range || agent->in_combat) {
        view->start = agent->fight_start;
        view->end = agent->last_activity;
        view->profession = agent->profession;
        view->elite = agent->elite;
        view->subgroup = agent->subgroup;
        view->events = agent->fight_events;
        view->stats = &data->stats;
    } else {
        view_from_snapshot(view, data->history);
    }
    // The range applies to whichever source was chosen, but only when both ends are set.
    if (data->override_start && data->override_end) {
        view->start = data->override_start;
        view->end = data->override_end;
    }
    if (with_squad_range)
        combat_fight_summary(view, agent);
}

// Uses the selected squad fight, or the newest one while no fight is running, or else the live
// squad data. Only an explicit selection sets view->history.
void combat_fight_summary(StatsView* view, AgentRecord* agent)
{
    CombatState* cs = combat_state_get();
    FightState* fs = fight_state_get();
    SquadHistoryEntry* entry = fs->history_selected;
    if (entry)
        view->history = 1;
    else if (fs->history && !cs->fight_start)
        entry = fs->history;
    if (!entry) {
        view->squad_start = cs->fight_start;
        view->squad_end = fs->last_activity;
        view->squad_events = fs->squad_events;
        return;
    }
    view->squad_start = entry->fight_start;
    view->squad_end = entry->last_activity;
    view->squad_events = entry->squad_events;
    // The member's stored stats replace those already in the view, while the agent's own start,
    // end and events stay. An agent not in the entry keeps everything.
    for (u32 i = 0; i < entry->count; i++)
        if (entry->members[i].agent_id == agent->id) {
            const StatBlock* s = &entry->members[i].stats;
            view->stats = s;
            view->profession = s->profession;
            view->elite = s->elite;
            view->subgroup = s->subgroup;
            break;
        }
}

void agent_classify_event(AgentRecord* agent, QueuedEvent* e)
{
    u64 acting, affected;
    if (e->category == CAT_BUFFREMOVE) {
        // For buff removals the roles are swapped: the event's source is the one losing the buff
        // and its destination counts as acting. Masters are not considered here.
        acting = e->ev.dst_agent;
        affected = e->ev.src_agent;
    } else {
        acting = e->src_has_master ? e->src_master_id : e->ev.src_agent;
        affected = e->dst_has_master ? e->dst_master_id : e->ev.dst_agent;
    }
    int is_acting = acting == agent->id, is_affected = affected == agent->id;
    int hostile = e->ev.iff == 1 || e->ev.iff == 2;
    int friendly = e->ev.iff == 0 || e->ev.iff == 3;
    if (hostile && is_acting) {
        e->direction = 2, e->direction_target = 3, e->selector = 0;
    } else if (hostile && is_affected) {
        e->direction = 0, e->direction_target = 1, e->selector = 1;
    } else if (friendly && (is_acting || is_affected)) {
        // A friendly strike on oneself gets selector 2 and self_selector 3; a buff applied to
        // oneself gets 0 and 1.
        u8 c = 3, d = 2;
        if (e->category == CAT_BUFFREMOVE || e->category == CAT_BUFFAPPLY)
            c = 1, d = 0;
        if (is_acting) {
            e->direction = 2, e->direction_target = 3, e->selector = d;
            if (is_affected)
                e->self_direction = 0, e->self_direction_target = 1, e->self_selector = c, e->self_targeted = 1;
        } else {
            e->direction = 0, e->direction_target = 1, e->selector = c;
        }
    } else if (is_acting) {
        // Other iff values use the same numbers as hostile events. If the agent is on neither
        // side, the fields keep what they had.
        e->direction = 2, e->direction_target = 3, e->selector = 0;
    } else if (is_affected) {
        e->direction = 0, e->direction_target = 1, e->selector = 1;
    }
}

// A strike of 1000 with an overstack of 300 gives 700. Buff damage counts in full unless
// shield_active is set, and other categories give 0.
i64 event_damage_value(const QueuedEvent* e)
{
    // Both amounts widen before the subtraction: a barrier part larger than
    // the hit (or one with the top bit set) must not wrap into a huge value.
    if (e->category == CAT_STRIKEDAMAGE)
        return (i64)e->ev.value - (i64)e->ev.overstack;
    if (e->category == CAT_BUFFDAMAGE && !e->ev.shield_active)
        return e->ev.buff_dmg;
    return 0;
}

// Adds up damage from iff 1 events the agent did not cause. Bit 1 means the squad dealt more than
// half, bit 2 that other or its master dealt some, bit 4 that the squad's sum is not zero.
u32 agent_contribution_flags(AgentRecord* agent, AgentRecord* other)
{
    CombatState* cs = combat_state_get();
    u64 other_id = other ? other->id : 0;
    // none_agent stands for having no master, so it must not be compared as a real one.
    u64 other_master = other && other->master && other->master != cs->none_agent ? other->master->id : 0;
    f64 total = 0, squad = 0;
    u32 flags = 0;
    BlockPool* pool = agent->fight_events;
    BlockPoolWalk walk;
    for (auto* e = (QueuedEvent*)block_pool_first(pool, &walk); e; e = (QueuedEvent*)block_pool_next(pool, &walk)) {
        if (e->ev.src_agent == agent->id || e->ev.iff != 1)
            continue;
        i64 d = event_damage_value(e);
        total += (f64)d;
        if (d && other_id && (e->ev.src_agent == other_id || (other_master && e->ev.src_agent == other_master)))
            flags |= 2;
        if (e->squad_acts)
            squad += (f64)d;
    }
    // Exactly half is not enough: with a total of 1000, a squad sum of 500 sets only 4, while 501
    // sets 1 and 4.
    if (squad > total / 2 && total > 0)
        flags |= 1;
    if (squad != 0)
        flags |= 4;
    return flags;
}

// Returns 1 when the action may go ahead and 0 while the last pass is under ms old. With ms at 0
// nothing is recorded.
int agent_throttle(AgentRecord* agent, u64 key, u32 ms, AgentRecord* other)
{
    if (ms == 0)
        return 1;
    u64 now = fight_now();
    u64 other_id = other ? (u64)(uintptr_t)other : 0;
    BlockPool* pool = agent->throttle;
    BlockPoolWalk walk;
    for (auto* t = (ThrottleItem*)block_pool_last(pool, &walk); t; t = (ThrottleItem*)block_pool_prev(pool, &walk)) {
        // Without an other agent the key alone decides, so the latest entry for that key matches
        // whichever agent it was stored with.
        if (t->key != key || (other && t->other != other_id))
            continue;
        // With ms at 5000 and a pass at 10000, a call at 14999 is refused and one at 15000 passes.
        // A refusal leaves tick alone, so repeated calls don't extend the wait.
        if (now < t->tick + ms)
            return 0;
        // Updating the entry in place means the pool grows only for new combinations.
        t->tick = now;
        return 1;
    }
    ThrottleItem item = { now, other_id, key };
    block_pool_push(pool, &item);
    return 1;
}
