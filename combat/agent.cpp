#include "combat/agent.h"
#include "combat/agent_info.h"
#include <cmath>
#include <cstdio>
#include <cstring>
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "combat/event_producers.h"
#include "combat/name_queue.h"
#include "combat/fight_history.h"
#include "combat/fight_state.h"
#include "combat/game_clock.h"
#include "foundation/block_pool.h"
#include "foundation/clock.h"
#include "foundation/heap.h"
#include "foundation/log_file.h"
#include "foundation/ring_pool.h"
#include "foundation/timer.h"
#include "foundation/worker.h"
#include "host/game_functions.h"
#include "host/game_memory.h"
#include "foundation/main_state.h"

enum { ATTRIBUTE_COUNT = 22 };

static void* zeroed(u64 bytes)
{
    void* p = heap_alloc(bytes);
    memset(p, 0, bytes);
    return p;
}

void agent_construct(AgentRecord* agent)
{
    CombatState* cs = combat_state_get();
    memset(agent, 0, sizeof(*agent));
    lock_init(&agent->lock);
    agent->name = (char*)zeroed(AGENT_NAME_BYTES);
    agent->account = (char*)zeroed(AGENT_NAME_BYTES);
    agent->release_timer = INVALID_HANDLE_VALUE;
    agent->slot = AGENT_NO_SLOT;
    agent->fight_events = block_pool_new(pool_items_per_block(128), 128);
    agent->pending_ticks = block_pool_new(pool_items_per_block(128), 128);
    agent->throttle = block_pool_new(16, 24);
    for (f32*& a : agent->attributes)
        a = (f32*)zeroed(ATTRIBUTE_COUNT * sizeof(f32));
    u32 skills = cs->skill_count ? cs->skill_count : 1;
    agent->buff_set = (u8*)zeroed(skills / 8 + 1);
    agent->buff_set_bits = skills;
    agent->master = cs->none_agent;
    agent->name_record = cs->name_none;
    u64 now = tick_now();
    agent->fight_start = agent->last_activity = now;
    agent->next_sample_tick = cs->game_tick + 24;
}

AgentRecord* agent_new()
{
    AgentRecord* agent = record_new<AgentRecord>();
    agent_construct(agent);
    // The first sentinel is its own master.
    if (!agent->master)
        agent->master = agent;
    return agent;
}

void agent_reset_polled_values(AgentRecord* agent)
{
    agent->health_fraction = agent->barrier_fraction = agent->max_health = agent->defiance_fraction = -1.0f;
    agent->position[2] = agent->velocity[2] = agent->facing[2] = -INFINITY;
    agent->defiance_state = agent->targetable = 0xFFFF;
    agent->frame_sample_mark = -1;
}

// The first free live-list slot, never the "no slot" mark.
static u16 live_list_take_slot(CombatState* cs, u16 instance)
{
    for (u32 slot = 0; slot < 0xFFFF; slot++) {
        if (cs->live_list[slot] == 0) {
            cs->live_list[slot] = instance;
            if (slot + 1 >= cs->live_count)
                cs->live_count = (u16)(slot + 1);
            return (u16)slot;
        }
    }
    return AGENT_NO_SLOT;
}

// The game can create an instance again before it removes it. The record the
// instance has is retired first, as a removal would: else the instance would
// be listed twice (every pass would count it twice) and the old record would
// never be freed.
static void retire_previous_record(CombatState* cs, u16 instance_id, void* game_agent)
{
    if (!cs->live_table[instance_id])
        return;
    AgentRecord* previous = combat_agent_from_game_quick(cs, game_agent);
    if (previous != cs->none_agent)
        agent_remove(previous);
}

// The live-list slot the instance still holds when its record could not be
// found to be retired: the new record takes that one, so the instance stays
// listed once.
static u16 live_list_slot_of(CombatState* cs, u16 instance)
{
    for (u32 slot = 0; slot < cs->live_count; slot++)
        if (cs->live_list[slot] == instance)
            return (u16)slot;
    return AGENT_NO_SLOT;
}

int agent_register(AgentRecord* agent, u16 instance_id)
{
    CombatState* cs = combat_state_get();
    // Instance id 0 is the none agent's and the live list's free mark.
    if (!instance_id)
        return 0;
    agent->instance = instance_id;
    agent->game_agent = game_agent_from_id(instance_id);
    retire_previous_record(cs, instance_id, agent->game_agent);
    agent->id = (u64)InterlockedExchangeAdd64((volatile LONG64*)&cs->next_agent_id, 1);
    snprintf(agent->name, AGENT_NAME_BYTES, "ag%u", (u32)instance_id);
    event_agent_added(cs, agent);
    game_agent_set_own_record(agent->game_agent, agent);
    combat_agents_lock(cs);
    agent->slot = cs->live_table[instance_id] ? live_list_slot_of(cs, instance_id) : (u16)AGENT_NO_SLOT;
    cs->live_table[instance_id] = 1;
    if (agent->slot == AGENT_NO_SLOT)
        agent->slot = live_list_take_slot(cs, instance_id);
    combat_agents_unlock(cs);
    agent_reset_polled_values(agent);
    return 1;
}

static void statblock_clear_sets(StatBlock* stats)
{
    statset_clear(&stats->own_fight);
    statset_clear(&stats->squad_fight);
    statset_clear(&stats->normalized);
}

static void departed_save(CombatState* cs, AgentRecord* agent)
{
    DepartedMember m = {};
    m.save_tick = tick_now();
    memcpy(m.player_id, agent->player_id, 16);
    m.agent_id = agent->id;
    m.fight_history = agent->fight_history;
    m.details_window = agent->details_window;
    agent->fight_history = nullptr;
    slot_list_insert(cs->departed, &m);
}

static void agent_release_callback(void* job)
{
    agent_destroy((AgentRecord*)job);
}

void agent_remove(AgentRecord* agent)
{
    CombatState* cs = combat_state_get();
    if (!agent || agent == cs->none_agent || agent == cs->self_shadow || agent == cs->spare_sentinel)
        return;
    // A repeated removal (the hook again, or a stale back-pointer) must not
    // retire and free the record twice.
    if (InterlockedCompareExchange(&agent->removed, 1, 0) != 0)
        return;
    // The fight lock comes before any agent's lock: stopping the fight takes
    // it and then every agent's, so the stop runs before this agent's lock is
    // held. The fight ends while the agent is still in the live table.
    if (agent == cs->self && cs->fight_start && cs->hooks.fight_stop)
        cs->hooks.fight_stop();
    if (cs->hooks.log_departing_agent)
        cs->hooks.log_departing_agent(agent);
    // The local player leaving ends the whole-map log too; the save takes
    // every live agent's lock, so it also runs before this agent's is held.
    if (agent == cs->self)
        combat_map_log_save(cs, cs->map_name);
    agent_lock(agent);
    if (agent->squad_member) {
        if (cs->hooks.end_agent_fight)
            cs->hooks.end_agent_fight(agent);
        departed_save(cs, agent);
        if (extension_handover.member_removed && extensions_want_combat())
            extension_handover.member_removed(cs, agent);
    }
    event_agent_removed(cs, agent);
    if (agent == cs->self) {
        cs->selected_target_id = 0;
        cs->message_value_50 = 0;
        game_clock_clear();
        cs->map_wvw = cs->map_pve = cs->map_restricted = cs->map_log_map = 0;
        cs->map_record_missing = 0;
        cs->self = cs->none_agent;
        cs->self_shadow->instance = 0;
        cs->self_shadow->game_agent = nullptr;
        cs->self_shadow->profession = 0;
    }
    if (cs->squad_tag == agent)
        cs->squad_tag = cs->none_agent;
    if (cs->selected == agent)
        cs->selected = cs->none_agent;
    if (cs->selected_hostile == agent)
        cs->selected_hostile = cs->none_agent;
    agent->master = cs->none_agent;
    // A stale back-pointer in the game's object must not lead here later.
    if (agent->game_agent && game_agent_get_own_record(agent->game_agent) == agent)
        game_agent_set_own_record(agent->game_agent, nullptr);
    agent_unlock(agent);

    // The agent-list lock comes before any agent's lock (a window draw holds
    // it while it takes each row's), so the live slots are cleared only now.
    combat_agents_lock(cs);
    if (agent->instance)
        cs->live_table[agent->instance] = 0;
    if (agent->slot != AGENT_NO_SLOT && cs->live_list[agent->slot] == agent->instance)
        cs->live_list[agent->slot] = 0;
    agent->slot = AGENT_NO_SLOT;
    combat_agents_unlock(cs);

    agent->release_timer = nullptr;
    if (!timer_once(AGENT_RELEASE_DELAY_MS, agent_release_callback, agent))
        logfile_printf("error: agent %llu not released: no timer", (unsigned long long)agent->id);
}

void agent_destroy(AgentRecord* agent)
{
    if (!agent)
        return;
    DeleteCriticalSection(&agent->lock);
    heap_free(agent->name);
    heap_free(agent->account);
    // Other threads may still walk these for a while.
    for (BlockPool* pool : { agent->fight_events, agent->pending_ticks, agent->throttle })
        if (pool && !block_pool_destroy_later(pool))
            block_pool_delete(pool);
    if (agent->trait_set)
        heap_free(agent->trait_set);
    heap_free(agent->buff_set);
    for (f32* a : agent->attributes)
        heap_free(a);
    // Still here unless a departing squad member handed it to its
    // DepartedMember.
    agent_fight_free(agent->fight_history);
    record_delete(agent);
}

int combat_restore_departed(const u8 player_id[16], DepartedMember* out)
{
    CombatState* cs = combat_state_get();
    u64 max_age = (u64)main_state_get()->settings.disconnected_history_time * 60000;
    u64 now = tick_now();
    int found = 0;
    slot_list_lock(cs->departed);
    for (void* node = slot_list_head(cs->departed); node; node = slot_list_next(cs->departed, node)) {
        auto* m = (DepartedMember*)node;
        if (memcmp(m->player_id, player_id, 16) == 0 && now - m->save_tick < max_age) {
            *out = *m;
            slot_list_remove(cs->departed, node);
            found = 1;
            break;
        }
    }
    slot_list_unlock(cs->departed);
    return found;
}

void combat_drop_departed()
{
    CombatState* cs = combat_state_get();
    u64 older_than_ms = ((u64)main_state_get()->settings.disconnected_history_time + 1) * 60000;
    u64 now = tick_now();
    slot_list_lock(cs->departed);
    for (void* node = slot_list_head(cs->departed); node;) {
        void* older = slot_list_next(cs->departed, node);
        auto* m = (DepartedMember*)node;
        if (now - m->save_tick > older_than_ms) {
            agent_fight_free(m->fight_history);
            slot_list_remove(cs->departed, node);
        }
        node = older;
    }
    slot_list_unlock(cs->departed);
}

void agent_fight_retire(void* data)
{
    if (!data)
        return;
    // The worker may be accounting an event into it right now; it frees the
    // data after that event, before any event queued later. Without a
    // worker nothing else writes into it.
    if (!worker_post(agent_fight_free, data))
        agent_fight_free(data);
}

void agent_join_squad(AgentRecord* agent, const u8 player_id[16], const char* name, const char* account, u16 subgroup)
{
    memcpy(agent->player_id, player_id, 16);
    if (name && name[0]) {
        snprintf(agent->name, AGENT_NAME_BYTES, "%s", name);
        agent->name_known = 1;
    }
    snprintf(agent->account, AGENT_NAME_BYTES, "%s", account ? account : "");
    agent->subgroup = subgroup ? subgroup : 1;
    agent->squad_member = 1;
    agent->name_changed = 1;
    CombatState* cs = combat_state_get();
    // What an agent gathered before it joined is not squad statistics.
    if (agent != cs->self && agent->fight_history)
        statblock_clear_sets(&((AgentFightData*)agent->fight_history)->stats);
    DepartedMember m;
    if (combat_restore_departed(player_id, &m)) {
        agent->id = m.agent_id;
        agent_lock(agent);
        void* gathered = InterlockedExchangePointer(&agent->fight_history, m.fight_history);
        agent->details_window = m.details_window;
        agent_unlock(agent);
        agent_fight_retire(gathered);
        auto* back = (AgentFightData*)m.fight_history;
        if (back && back->stats.profession != agent->profession && main_state_get()->settings.reset_on_profchange)
            statblock_clear_sets(&back->stats);
        FightState* fs = fight_state_get();
        combat_fight_lock(cs);
        if (fs->history_selected)
            agent_pin_squad_fight(agent, fs->history_selected);
        combat_fight_unlock(cs);
    } else {
        StatBlock* stats = &agent_fight(agent)->stats;
        stats->profession = agent->profession;
        stats->subgroup = agent->subgroup;
    }
    // Local events are accounted to the shadow, so it takes the identity of
    // the local player's agent (with the id it may just have taken back).
    if (agent == cs->self) {
        AgentRecord* shadow = cs->self_shadow;
        shadow->id = agent->id;
        shadow->instance = agent->instance;
        shadow->kind = agent->kind;
        shadow->game_agent = agent->game_agent;
        shadow->profession = agent->profession;
        shadow->squad_member = 1;
        combat_map_state_update(cs);
    }
}

void agent_leave_squad(AgentRecord* agent)
{
    // Into the logs first, with the account and subgroup of a member.
    CombatState* cs = combat_state_get();
    if (cs->hooks.log_departing_agent)
        cs->hooks.log_departing_agent(agent);
    agent->subgroup = 0;
    agent->account[0] = 0;
    agent->squad_member = 0;
}

int agent_is_live(CombatState* cs, const AgentRecord* agent)
{
    if (!agent || !agent->instance || !cs->live_table[agent->instance])
        return 0;
    if (!agent->game_agent || game_agent_get_self(agent->game_agent) != (u64)agent->game_agent)
        return 0;
    u8 flags = game_agent_get_flags(agent->game_agent);
    return (flags & 8) && !(flags & 6);
}

int agent_is_self(CombatState* cs, AgentRecord* agent)
{
    return agent != cs->none_agent && agent == combat_self_agent(cs);
}

void agent_lock(AgentRecord* agent) { lock_enter(&agent->lock); }
void agent_unlock(AgentRecord* agent) { lock_leave(&agent->lock); }

static int bit_get(const u8* set, u32 bits, u32 index)
{
    return set && index < bits ? (set[index >> 3] >> (index & 7)) & 1 : 0;
}

static void bit_set(u8* set, u32 bits, u32 index, int on)
{
    if (!set || index >= bits)
        return;
    if (on)
        set[index >> 3] |= (u8)(1 << (index & 7));
    else
        set[index >> 3] &= (u8)~(1 << (index & 7));
}

int agent_has_buff(const AgentRecord* a, u32 skill) { return bit_get(a->buff_set, a->buff_set_bits, skill); }
void agent_set_buff(AgentRecord* a, u32 skill, int on) { bit_set(a->buff_set, a->buff_set_bits, skill, on); }
int agent_has_trait(const AgentRecord* a, u32 trait) { return bit_get(a->trait_set, a->trait_set_bits, trait); }
void agent_set_trait(AgentRecord* a, u32 trait, int on) { bit_set(a->trait_set, a->trait_set_bits, trait, on); }

u32 agent_kind_id(const AgentRecord* agent)
{
    if (agent->kind == AGENT_KIND_PLAYER)
        return agent->profession;
    if (agent->kind == AGENT_KIND_GADGET || agent->kind == AGENT_KIND_ATTACK_TARGET)
        return (u32)agent->species - 0x10000;
    return agent->species;
}
