#include <cstdio>
#include <cstring>
#include "combat/agent.h"
#include "combat/agent_info.h"
#include "combat/attributes.h"
#include "combat/agent_state.h"
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "combat/event_producers.h"
#include "combat/fight_history.h"
#include "combat/fight_state.h"
#include "combat/name_pool.h"
#include "combat/name_queue.h"
#include "combat/skill_table.h"
#include "foundation/clock.h"
#include "foundation/fault_guard.h"
#include "foundation/heap.h"
#include "foundation/text_format.h"
#include "host/game_functions.h"
#include "host/game_memory.h"
#include "foundation/main_state.h"
#include "combat/game_readers.h"

// Where the game keeps what the identity passes read, relative to the game
// agent's entity link (the link record) or to the character.
enum {
    LINK_KIND = 50,               // u16, the primary kind word
    AGENT_SECONDARY_KIND = 8,     // u16 in the game agent
    CHARACTER_IN_LINK = 72,       // a character is the link less this
    CHARACTER_SPECIES_BEFORE_LINK = 32, // u16 at character + link offset − 32
    GADGET_OWNER_INSTANCE = 532,  // u32 from the link
    GADGET_ID_PARTS = 548,        // five u16 from the link, summed
    ATTACK_TARGET_OWNER = 88,     // → the owner's game object, from the link
    CHARACTER_LOCAL_PLAYER_BIT = 8,
    CHARACTER_LIFE_STATE = 16,    // u16 at character + state offset + 16: 0 alive
    CORE_PROFESSION = 300,        // u16 in the record behind the first struct offset
    HEALTH_CURRENT = 12,          // f32 in the health structure
    HEALTH_MAXIMUM = 16,
    BUILD_THIRD_SPECIALISATION = 0x68,
};

// What the local player's squad state is made of: a party (the roster marks
// the player a member) and a squad.
enum { PARTY_STATE_PARTY = 1, PARTY_STATE_SQUAD = 2 };

static u64 agent_link(AgentRecord* agent)
{
    return game_agent_get_entity_link(agent->game_agent);
}

static u16 read_kind(AgentRecord* agent, u64 link)
{
    u16 kind = game_read_at<u16>(link, LINK_KIND, 0xFFFF);
    if (kind == 0)
        kind = game_read_at<u16>((u64)agent->game_agent, AGENT_SECONDARY_KIND, 0xFFFF);
    return kind == 0xFFFF ? (u16)AGENT_KIND_UNREADABLE : kind;
}

void agent_update_kind(AgentRecord* agent)
{
    CombatState* cs = combat_state_get();
    u64 link = agent_link(agent);
    if (!link)
        return;
    agent->kind = read_kind(agent, link);
    switch (agent->kind) {
    case AGENT_KIND_GADGET: agent_update_gadget(agent); break;
    case AGENT_KIND_ATTACK_TARGET: agent_update_attack_target(agent); break;
    case AGENT_KIND_CHARACTER:
    case AGENT_KIND_PLAYER: agent_update_character(agent); break;
    default: break;
    }
    // A frame marked by the frame-sample hook is closed once the game has
    // gone on to another frame.
    i32 mark = agent->frame_sample_mark;
    if (mark != -1 && (u32)mark < main_state_get()->game_frame_count) {
        agent->frame_sample_mark = -1;
        event_frame_sample(cs, agent, nullptr);
    }
    if (agent->master != cs->none_agent && !agent_is_live(cs, agent->master))
        agent->master = cs->none_agent;
}

void agent_update_attack_target(AgentRecord* agent)
{
    CombatState* cs = combat_state_get();
    if (!agent->attack_target_initialised) {
        agent->attack_target_initialised = 1;
        agent->loggable = 1;
    }
    void* owner_object = (void*)game_read_at<u64>(agent_link(agent), ATTACK_TARGET_OWNER, 0);
    AgentRecord* owner = combat_agent_from_game_ref(cs, owner_object);
    if (owner == agent->master)
        return;
    agent->master = owner;
    agent->name_changed = 1;
    if (owner != cs->none_agent)
        owner->forced_log = 1;
    snprintf(agent->name, AGENT_NAME_BYTES, "at%u-%u-%u", (u32)owner->species, (u32)agent->instance,
             (u32)owner->instance);
    event_attack_target_owner(cs, agent);
}

// The record the character keeps behind entry `index` of the struct offsets.
static u64 character_struct(void* character, int index)
{
    u64 offset = pattern_slot(PR_CHARACTER_STRUCT_OFFSETS + index);
    return offset ? game_read_at<u64>((u64)character, offset, 0) : 0;
}

static u16 read_profession(void* character)
{
    return game_read_at<u16>(character_struct(character, 0), CORE_PROFESSION, 0);
}

// The elite specialisation's id when the build's third specialisation is
// elite, else 0.
static u32 read_elite(void* player)
{
    void* build = game_player_get_build(player);
    const void* third = (const void*)game_read_at<u64>((u64)build, BUILD_THIRD_SPECIALISATION, 0);
    return third && game_spec_is_elite(third) ? game_def_get_id(third) : 0;
}

// Alive and at exactly full health; 0 when anything cannot be read.
static int at_full_health(void* character)
{
    u64 state_offset = pattern_slot(PR_CHARACTER_STATE_OFFSET);
    if (!state_offset || game_read_at<u16>((u64)character, state_offset + CHARACTER_LIFE_STATE, 0xFFFF) != 0)
        return 0;
    u64 health = character_struct(character, 2);
    f32 current = game_read_at<f32>(health, HEALTH_CURRENT, -1.0f);
    f32 maximum = game_read_at<f32>(health, HEALTH_MAXIMUM, 0.0f);
    return maximum > 0.0f && current == maximum;
}

// Gear and build were read again: base is built now (a player's from its
// build too), the derived attributes follow on the next tick.
static void agent_gear_read(AgentRecord* agent, void* build)
{
    if (agent->kind == AGENT_KIND_PLAYER)
        attr_compute_player_base(agent, build);
    else
        attr_compute_base(agent);
    agent->attributes_dirty = 1;
    agent->gear_dirty = 0;
}

void agent_update_character(AgentRecord* agent)
{
    CombatState* cs = combat_state_get();
    u64 link = agent_link(agent);
    void* character = (void*)(link - CHARACTER_IN_LINK);
    if (!agent->character_initialised) {
        agent->character_initialised = 1;
        u64 link_offset = pattern_slot(PR_CHARACTER_LINK_OFFSET);
        if (link_offset)
            agent->species = game_read_at<u16>((u64)character, link_offset - CHARACTER_SPECIES_BEFORE_LINK, 0);
        // Until gear and build give a real one.
        agent_fight(agent)->stats.build_fingerprint = 1;
        if (agent->kind != AGENT_KIND_PLAYER) {
            agent->loggable = 1;
            agent->gear_dirty = 1;
            snprintf(agent->name, AGENT_NAME_BYTES, "ch%u-%u", (u32)agent->species, (u32)agent->instance);
            u32 name_text = game_species_get_name_text(game_content_lookup(CONTENT_SPECIES, agent->species));
            agent->name_record = combat_get_name_record(cs, agent->species, name_text, NAME_TARGET_RECORD,
                                                        cs->name_pools[NAME_POOL_SPECIES]);
            if (agent->name_record->name_state == NAME_RESOLVED) {
                agent_name_set(agent, agent->name_record->text);
                agent->name_changed = 1;
            }
            agent_update_log_kind(agent);
        }
    }
    if (agent->kind == AGENT_KIND_PLAYER) {
        agent_update_player(agent, character);
        return;
    }
    agent->master = combat_agent_from_character(cs, game_character_get_master(character));
    if (agent->gear_dirty)
        agent_gear_read(agent, nullptr);
}

void agent_update_gadget(AgentRecord* agent)
{
    CombatState* cs = combat_state_get();
    u64 link = agent_link(agent);
    if (!agent->gadget_initialised) {
        agent->gadget_initialised = 1;
        agent->loggable = 1;
        u32 id = 0;
        for (int i = 0; i < 5; i++)
            id += game_read_at<u16>(link, GADGET_ID_PARTS + 2 * i, 0);
        agent->species = (u16)id;
        snprintf(agent->name, AGENT_NAME_BYTES, "gd%u-%u", id, (u32)agent->instance);
        BlockPool* pool = cs->name_pools[NAME_POOL_GADGETS];
        NameRecord* rec = name_pool_find(pool, id);
        if (!rec)
            rec = combat_add_name_record(cs, id, pool);
        // Gadget names are asked once, never retried.
        rec->name_state = NAME_RESOLVED;
        agent->name_record = rec;
        agent_update_log_kind(agent);
    }
    u32 owner_instance = game_read_at<u32>(link, GADGET_OWNER_INSTANCE, 0);
    agent->master = owner_instance <= 0xFFFF ? combat_agent_from_instance(cs, (u16)owner_instance) : cs->none_agent;
}

int agent_name_from_game(const wchar_t* text, char* out)
{
    out[0] = 0;
    // Unit by unit up to the terminator: a short name may end a page. One
    // unit gives at least one UTF-8 byte, so this many always fill the name.
    wchar_t copy[AGENT_NAME_BYTES] = {};
    for (u32 n = 0; text && n + 1 < AGENT_NAME_BYTES; n++)
        if (!guarded_copy(text + n, sizeof(wchar_t), &copy[n]) || !copy[n])
            break;
    if (!copy[0])
        return 0;
    // A unit takes up to 3 bytes: converted whole, then cut.
    char utf8[AGENT_NAME_BYTES * 3 + 1];
    if (WideCharToMultiByte(CP_UTF8, 0, copy, -1, utf8, sizeof(utf8), nullptr, nullptr) <= 0)
        return 0;
    text_copy_utf8_within(out, AGENT_NAME_BYTES, utf8);
    return out[0] != 0;
}

void agent_name_set(AgentRecord* agent, const char* text)
{
    text_copy_utf8_within(agent->name, AGENT_NAME_BYTES, text);
}

// Players outside the squad are shown by their profession's name.
static void request_profession_name(AgentRecord* agent)
{
    void* token = game_profession_name_text(agent->profession, agent->elite);
    if (!token)
        return;
    NameRequest* r = name_request_new(agent->profession, NAME_TARGET_BUFFER, AGENT_NAME_BYTES, agent->name, agent);
    name_request_decode(r, token);
}

void agent_update_player(AgentRecord* agent, void* character)
{
    CombatState* cs = combat_state_get();
    void* player = game_character_get_player(character);
    if (!player || !game_player_check_character(player, agent))
        return;
    int first = !agent->player_initialised;
    if (first) {
        agent->player_initialised = 1;
        agent->loggable = 1;
        agent->gear_dirty = 1;
        agent->profession = read_profession(character);
        agent->elite = read_elite(player);
        agent->name_changed = 1;
        if (!agent->trait_set) {
            agent->trait_set_bits = cs->size_kind76;
            agent->trait_set = (u8*)heap_alloc(cs->size_kind76 / 8 + 1);
            memset(agent->trait_set, 0, cs->size_kind76 / 8 + 1);
        }
    }
    u64 state_offset = pattern_slot(PR_CHARACTER_STATE_OFFSET);
    u8 flags = state_offset ? game_read_at<u8>((u64)character, state_offset, 0) : 0;
    void* entry = game_roster_find_player(game_get_roster(player), player);
    void* squad = game_get_squad();
    u8 party_state = (game_roster_entry_is_member(entry) ? PARTY_STATE_PARTY : 0) |
                     (game_squad_get_active(squad) ? PARTY_STATE_SQUAD : 0);
    if ((flags & CHARACTER_LOCAL_PLAYER_BIT) && cs->self == cs->none_agent)
        cs->self = agent;
    if (agent == cs->self) {
        // Joining or leaving a party or squad starts the statistics again
        // when asked; the first look only learns the state.
        if (party_state != agent->party_state && !first && main_state_get()->settings.reset_on_partychange) {
            combat_reset_all_stats(cs);
            combat_reset_squad_stats(cs);
        }
        agent->party_state = party_state;
    }
    int member = agent == cs->self || (party_state & PARTY_STATE_PARTY) != 0;
    u8 was_member = agent->squad_member;
    if (member && !agent->squad_member) {
        const u8* id = game_player_get_id(player);
        u8 player_id[16] = {};
        if (id)
            guarded_copy(id, 16, player_id);
        char name[AGENT_NAME_BYTES], account[AGENT_NAME_BYTES];
        agent_name_from_game((const wchar_t*)game_player_get_name(player), name);
        agent_name_from_game(game_roster_get_account_name(entry), account);
        u16 subgroup = game_squad_get_active(squad) ? (u16)game_squad_member_subgroup(squad, player_id) : 1;
        agent_join_squad(agent, player_id, name, account, subgroup);
        if (!name[0])
            request_profession_name(agent);
    } else if (!member && agent->squad_member) {
        agent_leave_squad(agent);
    }
    if (agent->squad_member != was_member && extension_handover.squad_changed && extensions_want_combat())
        extension_handover.squad_changed(cs, agent);
    // Downs credit what the agent took since it was last whole.
    if (at_full_health(character)) {
        AgentFightData* data = agent_fight(agent);
        u64 now = tick_now();
        if (now > data->last_full_health_tick)
            data->last_full_health_tick = now;
    }
    if (first && !agent->squad_member)
        request_profession_name(agent);
    if (agent->gear_dirty) {
        agent->elite = read_elite(player);
        agent_gear_read(agent, game_player_get_build(player));
        // The build may have brought another specialisation's name.
        if (!first && !agent->squad_member)
            request_profession_name(agent);
    }
}
