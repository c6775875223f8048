/*
 * Holds the one CombatState and turns what the game hands over (an agent, character, reference or
 * instance id) into the program's own agent records. combat_state_construct clears the state and
 * allocates its tables, then combat_state_make_sentinels creates the sentinel agents; both have to
 * run before the lookups. The agent lookups funnel into combat_agent_from_game_quick, to which
 * combat_agent_from_game adds stricter checks. A failed agent lookup gives none_agent, so callers
 * compare against that sentinel and not against null.
 */
#include "combat/combat_state.h"
#include <cstring>
#include "combat/agent.h"
#include "combat/combat_event.h"
#include "combat/fight_state.h"
#include "combat/name_pool.h"
#include "combat/skill_table.h"
#include "foundation/fault_guard.h"
#include "foundation/heap.h"
#include "foundation/ring_pool.h"
#include "host/game_functions.h"
#include "host/game_memory.h"

static CombatState combat_state;

CombatState* combat_state_get()
{
    return &combat_state;
}

NameRecord* name_pool_find(BlockPool* pool, u32 id)
{
    // A linear search that stops at the first record with this id; a missing pool and an unknown
    // id both give null.
    if (!pool)
        return nullptr;
    block_pool_lock(pool);
    BlockPoolWalk walk;
    NameRecord* found = nullptr;
    for (auto* r = (NameRecord*)block_pool_first(pool, &walk); r; r = (NameRecord*)block_pool_next(pool, &walk))
        if (r->id == id) {
            found = r;
            break;
        }
    block_pool_unlock(pool);
    return found;
}

NameRecord* name_pool_add(BlockPool* pool, const NameRecord* record)
{
    return (NameRecord*)block_pool_push(pool, record);
}

static NameRecord* fixed_name_record(u32 id, const char* text)
{
    auto* r = (NameRecord*)heap_alloc(sizeof(NameRecord));
    memset(r, 0, sizeof(*r));
    r->id = id;
    r->name_state = NAME_RESOLVED;
    // The copy stops one byte short of the buffer and the memset above zeroed that byte, so a text
    // that is cut stays terminated.
    strncpy(r->text, text, sizeof(r->text) - 1);
    return r;
}

static void* zeroed(u64 bytes)
{
    void* p = heap_alloc(bytes);
    memset(p, 0, bytes);
    return p;
}

static u32 items_for(u32 item_size, u32 multiple)
{
    return pool_items_per_block(item_size, multiple);
}

void combat_state_construct(CombatState* cs)
{
    // This clear has to come first: run later, or again on a state in use, it would wipe the table
    // pointers and the initialised locks.
    memset(cs, 0, sizeof(*cs));
    cs->next_agent_id = COMBAT_FIRST_AGENT_ID;
    ContentConstants& k = cs->constants;
    // Six constants start as "not found"; the gear kinds read later do too.
    k.stacking_type_1122 = k.stacking_type_725 = k.stacking_type_718 = 0xFFFF;
    k.stacking_type_740 = k.stacking_type_38134 = k.type_736 = 0xFFFF;
    // An unread skill record has type 0: until the types are read no buff
    // may pass for a boon or a condition.
    k.type_740 = k.type_762 = k.type_46587 = k.type_46668 = 0xFFFF;
    for (u32& v : cs->gear_kind_values)
        v = 0xFFFF;
    // One entry for each possible u16 instance id, so the lookups index it without a range check.
    cs->live_table = (u8*)zeroed(65536);
    cs->live_list = (u16*)zeroed(65536 * sizeof(u16));
    cs->message_handlers = (MessageHandler*)zeroed(65536 * sizeof(MessageHandler));
    cs->message_handlers_2 = (MessageHandler*)zeroed(65536 * sizeof(MessageHandler));
    cs->statechange_marks = (u8*)zeroed(256);
    cs->level_table = (f32*)zeroed(128 * sizeof(f32));
    cs->area_sequence = cs->local_sequence = 1;
    lock_init(&cs->agent_list_lock);
    lock_init(&cs->fight_lock);
    cs->name_none = fixed_name_record(0, "0");
    cs->name_wvw = fixed_name_record(920, "WvW");
    cs->name_pve = fixed_name_record(1166, "PvE");
    cs->target_name = cs->map_name = cs->name_none;
    for (BlockPool*& pool : cs->name_pools)
        pool = block_pool_new(items_for(sizeof(NameRecord), 1), sizeof(NameRecord));
    for (char*& text : cs->fixed_texts)
        text = (char*)zeroed(128);
    cs->gadget_entries = block_pool_new(items_for(sizeof(GadgetEntry), 8), sizeof(GadgetEntry));
    cs->departed = slot_list_new(items_for(sizeof(DepartedMember), 1), sizeof(DepartedMember));
    cs->detail_options[0] = cs->detail_options[1] = 1;
    cs->dispatch_counter = 1;
    // Writes into the 256 bytes allocated above, so it has to follow that allocation.
    state_change_marks_fill(cs->statechange_marks);
}

void combat_state_make_sentinels(CombatState* cs)
{
    AgentRecord* none = agent_new();
    strcpy(none->name, "0");
    // The none agent is its own master, so following the link from it ends on the same sentinel.
    none->master = none;
    cs->none_agent = none;
    AgentRecord* shadow = agent_new();
    strcpy(shadow->name, "l");
    shadow->squad_member = 1;
    cs->self_shadow = shadow;
    cs->spare_sentinel = agent_new();
    cs->self = cs->selected = cs->selected_hostile = cs->squad_tag = none;
}

AgentRecord* combat_agent_from_game_quick(CombatState* cs, void* game_agent)
{
    // The instance id must be live and the record must hold the same id: a game agent reporting
    // 512 whose record says 513 gives none_agent. The record's id is read with a guard because the
    // pointer to it comes from game memory.
    u16 instance = 0;
    AgentRecord* rec = nullptr;
    if (!game_agent_read_identity(game_agent, &instance, &rec) || !instance || !cs->live_table[instance])
        return cs->none_agent;
    u16 stored_instance = 0;
    if (!rec || !guarded_copy(&rec->instance, sizeof(stored_instance), &stored_instance) || stored_instance != instance)
        return cs->none_agent;
    return rec;
}

AgentRecord* combat_agent_from_game(CombatState* cs, void* game_agent)
{
    AgentRecord* rec = combat_agent_from_game_quick(cs, game_agent);
    // Leaves before the check below, which would otherwise look up the sentinel's own instance id.
    if (rec == cs->none_agent)
        return rec;
    // The back-pointer must lead to the game's own agent of that instance.
    if (game_agent_from_id(rec->instance) != game_agent || !agent_is_live(cs, rec))
        return cs->none_agent;
    return rec;
}

AgentRecord* combat_agent_from_character(CombatState* cs, void* character)
{
    return combat_agent_from_game(cs, (void*)game_character_get_agent(character));
}

AgentRecord* combat_agent_from_character_quick(CombatState* cs, void* character)
{
    return combat_agent_from_game_quick(cs, (void*)game_character_get_agent(character));
}

AgentRecord* combat_agent_from_game_ref(CombatState* cs, void* object)
{
    u64 agent = 0;
    // The object's first eight bytes are the agent's address, one step further away than in the
    // other lookups.
    if (!object || !guarded_copy(object, 8, &agent))
        return cs->none_agent;
    return combat_agent_from_game(cs, (void*)agent);
}

AgentRecord* combat_agent_from_instance(CombatState* cs, u16 instance_id)
{
    if (!instance_id || !cs->live_table[instance_id])
        return cs->none_agent;
    return combat_agent_from_game(cs, game_agent_from_id(instance_id));
}

AgentRecord* combat_self_agent(CombatState* cs)
{
    AgentRecord* self = cs->self;
    if (!self || self == cs->none_agent || !agent_is_live(cs, self))
        return cs->none_agent;
    u64 link = game_agent_get_entity_link(self->game_agent);
    u64 offset = pattern_slot(PR_CHARACTER_STATE_OFFSET);
    u8 flags = 0;
    // A missing link, an offset of zero or an unreadable byte all count as having no self agent.
    if (!link || !offset || !guarded_copy((const u8*)(link - 72) + offset, 1, &flags))
        return cs->none_agent;
    // Bit 3 decides: flags of 0x0A return self, 0x07 returns none_agent.
    return (flags & 8) ? self : cs->none_agent;
}

SkillRecord* skill_record_get(CombatState* cs, u32 id)
{
    // Before the first frame builds the table every id reads one empty record.
    static SkillRecord no_table;
    if (!cs->skills)
        return &no_table;
    // An id out of range reads record 0: with 40 skills, id 50 gives the same record as id 0, and
    // callers get no null.
    return &cs->skills[id < cs->skill_count ? id : 0];
}

AgentRecord* combat_selected_agent(CombatState* cs, int hostile)
{
    return hostile ? cs->selected_hostile : cs->selected;
}

u64 combat_selected_target_id(CombatState* cs)
{
    if (fight_state_get()->history_selected || cs->target_mode == 1)
        return 0;
    AgentRecord* hostile = cs->selected_hostile;
    u64 id = hostile ? hostile->id : 0;
    // A hostile record whose id is zero falls back to the id stored in the state.
    return id ? id : cs->selected_target_id;
}

void combat_fight_lock(CombatState* cs) { lock_enter(&cs->fight_lock); }
void combat_fight_unlock(CombatState* cs) { lock_leave(&cs->fight_lock); }
void combat_agents_lock(CombatState* cs) { lock_enter(&cs->agent_list_lock); }
void combat_agents_unlock(CombatState* cs) { lock_leave(&cs->agent_list_lock); }
