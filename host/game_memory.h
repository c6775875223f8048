#pragma once
// Guarded readers and writers of the game's own objects. The game may free or
// change any of them at any moment, so every field is copied through the fault
// guard and a null object or a fault gives the reader's fixed fallback value.
// Offsets are those of the game's layout; whatever stands in for the game
// (the simulated game, the tests) lays its objects out the same way.
#include "foundation/fault_guard.h"
#include "foundation/types.h"

struct AgentRecord;

// One field of type T at base + offset, through the guard; the fallback for a
// null base or a fault. For fields that have no reader of their own.
template <typename T>
T game_read_at(u64 base, u64 offset, T fallback)
{
    T value;
    if (!base || !guarded_copy((const void*)(base + offset), sizeof(T), &value))
        return fallback;
    return value;
}

// 1 when every byte of the range could be read; 0 for null or a fault.
int mem_probe_readable(const void* address, u64 byte_count);

// Simple readers: one object, one field.
u64 game_bufflist_get_entries(const void* list);  // +0x28; also a buff's source agent
u32 game_bufflist_get_count(const void* list);    // +0x20
u32 game_buff_get_duration(const void* buff);     // +0x40, at most 2147483647
u32 game_buff_get_pending(const void* buff);      // +0x0C; also details' stacking type
u32 game_buff_get_instance_id(const void* buff);  // +0x18
u16 game_buff_get_active(const void* buff);       // +0x4C
u64 game_agent_get_entity_link(const void* agent); // +0x10; also a buff's link
u32 game_buff_get_id(const void* buff);           // +0x08
u32 game_buff_get_start_time(const void* buff);   // +0x44
u32 game_skilldetails_get_category(const void* details); // +0x14; also team id
u16 game_content_get_u16_28(const void* record);
u64 game_item_get_def(const void* item);          // +0x40
u64 game_armor_get_infusions(const void* item);   // +0xB0
u16 game_armor_get_infusion_count(const void* item); // +0xB8
u64 game_armor_get_statset(const void* item);     // +0xA0
u64 game_armor_get_upgrade(const void* item);     // +0xC0
u32 game_def_get_id(const void* def);             // +0x28
u32 game_itemdef_get_u32_4c(const void* def);
u16 game_itemdef_get_u16_60(const void* def);
u16 game_content_get_u16_2c(const void* record);  // 0xFFFF on fault
u64 game_weapon_get_statset(const void* item);    // +0xA8
u64 game_weapon_get_infusions(const void* item);  // +0xB8
u16 game_weapon_get_infusion_count(const void* item); // +0xC0
u64 game_weapon_get_upgrade1(const void* item);   // +0xC8
u64 game_weapon_get_upgrade2(const void* item);   // +0xD0
u32 game_mapdef_get_name_text(const void* map);   // +0x168
u16 game_mapdef_get_type(const void* map);        // +0x2C
u16 game_content_get_u16_3e(const void* record);
u64 game_player_get_name(const void* player);     // +0x68
u16 game_content_get_u16_a8(const void* record);
u64 game_skilldef_get_details(const void* def);   // +0x60
u16 game_skilldef_is_buff(const void* def);       // +0x58
u32 game_skilldef_get_name_text(const void* def); // +0x34
u64 game_statset_get_buff(const void* statset);   // +0x50
u64 game_skilldetails_get_record_120(const void* details);
u32 game_squad_get_member_count(const void* squad); // +0x90
u8 game_skilldetails_get_u8_72(const void* details);
f32 game_skilldetails_get_float_a0(const void* details);
f32 game_skilldetails_get_float_a4(const void* details);
u32 game_skilldetails_get_type(const void* details); // +0x18, 0xFFFF on fault
u32 game_skilldetails_get_u32_70(const void* details);
u64 game_facts_get_array(const void* facts);      // +0x08
u16 game_facts_get_count(const void* facts);      // +0x10
u16 game_spec_is_elite(const void* spec);         // +0x38
u16 game_spec_get_trait_count(const void* spec);  // +0x70
u64 game_species_get_record_48(const void* species);
u16 game_species_get_mark(const void* species);   // +0x44
u32 game_species_get_name_text(const void* species); // +0x194
u64 game_squad_get_active(const void* squad);     // +0xF0
u64 game_squad_get_members(const void* squad);    // +0x98
u16 game_team_get_default_attitude(const void* table); // +0x2C, 4 on fault
u32 game_team_get_entry_count(const void* table); // +0x68
u32 game_trait_get_u32_38(const void* trait);
u64 game_skill_get_timings(const void* holder);   // +0x30
u32 game_skill_get_timing_count(const void* holder); // +0x2C
u64 game_agent_get_self(const void* agent);       // +0x38
u8 game_agent_get_flags(const void* agent);       // +0x48, 255 on fault
u16 game_agent_get_instance_id(const void* agent); // +0x0C
u64 game_agent_get_transform(const void* agent);  // +0x50, all bits on fault
// Whether a transform pointer names one: the reader's fault value (all bits
// set) means none, as null does.
inline int game_transform_present(const void* transform)
{
    return transform && (u64)transform != ~0ull;
}
u32 game_record_get_u32_14(const void* record);
u32 game_record_get_kind(const void* record);     // +0x10
u64 game_record_get_agent(const void* record);    // +0x70
u32 game_transform_is_valid(const void* transform); // +0x20, 1 when non-zero

// Two-step readers: 0 when either step fails.
u64 game_upgrade_get_statset(const void* upgrade);
u64 game_skilldetails_get_record_a8(const void* details);
u64 game_skilldetails_get_modifiers(const void* details);
u16 game_skilldetails_get_modifier_count(const void* details);
u64 game_skilldetails_get_facts(const void* details);
u64 game_skilldetails_get_rows(const void* details);
u32 game_skilldetails_get_row_count(const void* details);

// Pointer readers: the field's address when readable, else null.
const u8* game_guild_get_id(const void* guild);
const u8* game_player_get_id(const void* player);
const u8* game_squad_get_markers(const void* squad);
const wchar_t* game_roster_get_account_name(const void* roster_entry);

// Writers: non-zero on success, 0 for null or a fault.
int game_buff_set_pending(void* buff, u32 ms);
int game_content_set_u16_3e(void* record, u16 value);
int game_species_set_mark(void* species, u16 mark);
AgentRecord* game_agent_set_own_record(void* agent, AgentRecord* record);

// Readers with logic.
AgentRecord* game_agent_get_own_record(const void* agent);
// The agent's instance id and the record the add-on left in it, both under
// one guard (every combat message looks up two agents); 0 for null or a fault.
int game_agent_read_identity(const void* agent, u16* instance, AgentRecord** own);
u64 game_character_get_agent(const void* character);
u16 game_object_get_u16_at_offset(const void* object);
u32 game_buff_get_remaining(const void* buff, int force);
const u8* game_squad_find_member(const void* squad, const u8* player_id);
u32 game_squad_member_subgroup(const void* squad, const u8* player_id);
u32 game_team_attitude(const void* team, u32 other_team_id);
u64 game_trait_get_skill(const void* trait);

// A walk of a buff bar ends at the first entry it cannot read (the game is
// changing the bar) and never goes past this many entries: a real bar holds
// far fewer stacks, a larger count is a bar being torn down or no bar at all.
enum { GAME_BUFF_BAR_MAX_ENTRIES = 4096 };

// The fields of one stack that a pass over every stack of a bar needs, read
// under one guard. When that read faults (a stack only partly readable),
// each field is read on its own and gets its reader's value.
struct GameBuffFields {
    u32 id;         // +0x08
    u32 start_time; // +0x44
    u64 source;     // +0x28
    u16 active;     // +0x4C
};
void game_buff_read_fields(const void* buff, GameBuffFields* fields);

// The stack pointers of entries first.. of a bar (null entries included), at
// most room and GAME_BUFFLIST_RUN of them, read under one guard. Fewer when
// the bar is shorter or an entry cannot be read; *ended is set when the bar
// ends there (a fault ends it: the rest of the bar is as unreadable).
enum { GAME_BUFFLIST_RUN = 64 };
u32 game_bufflist_read_stacks(const void* list, u32 first, u64* stacks, u32 room, int* ended);
