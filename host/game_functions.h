#pragma once
// Calls into the game. Each game function the pattern scan resolved sits in a
// MainState pattern-result slot: either its address (direct) or a byte offset
// into an object's function table (virtual). Every accessor returns 0 while
// its slot is unresolved or an input it checks is null, so an unresolved game
// function reads like a missing value to every caller.
#include "foundation/types.h"

// Pattern-result slots, in descriptor order of the pattern table.
enum PatternSlot {
    PSLOT_AGENT_FROM_ID = 0,
    PSLOT_CHARACTER_GET_PLAYER,    // virtual
    PSLOT_GET_CONTEXT,
    PSLOT_ATTACH_THREAD,
    PSLOT_GET_ROSTER,
    PSLOT_ROSTER_ENTRY_IS_MEMBER,
    PSLOT_GET_SQUAD,
    PSLOT_GUILD_GET_NAME,
    PSLOT_UNUSED_46,
    PSLOT_CONTENT_LOOKUP_B,
    PSLOT_CONTENT_LOOKUP,
    PSLOT_UNUSED_49,
    PSLOT_ITEM_ATTRIBUTE_SCALE,
    PSLOT_SKILL_READ_TIMINGS,
    PSLOT_TEXT_FROM_ID,
    PSLOT_TEXT_DECODE,
    PSLOT_GET_BUILD,
    PSLOT_GET_PING,
    PSLOT_GET_FRAME_RATE,
    PSLOT_CHARACTER_GET_MASTER,    // virtual
    PSLOT_CONTENT_TABLES_OFFSET,   // offset in the game context
    PSLOT_ROSTER_FIND_PLAYER,      // virtual on the roster service
    PSLOT_PROFESSION_NAME_TEXT,
    PSLOT_LEVEL_FUNCTION_0,        // four level functions
    PSLOT_LEVEL_FUNCTION_3 = PSLOT_LEVEL_FUNCTION_0 + 3,
    PSLOT_CHARACTER_LINK_OFFSET,
    PSLOT_CHARACTER_STATE_OFFSET,
    PSLOT_CHARACTER_STRUCT_OFFSET_0, // seven structure offsets
    PSLOT_CHARACTER_STRUCT_OFFSET_6 = PSLOT_CHARACTER_STRUCT_OFFSET_0 + 6,
    PSLOT_OBJECT_U16_OFFSET,
    PSLOT_TRANSFORM_VTABLE_OFFSET, // virtual base of position, facing, velocity
    PSLOT_PLAYER_GET_BUILD,        // virtual
    PSLOT_PLAYER_GET_GUILD,        // virtual, one-byte offset
    PSLOT_VALUE_ROW_STRIDE,        // one-byte stride
    PSLOT_COUNT
};
static_assert(PSLOT_COUNT == 41, "one slot per pattern result");

u64 pattern_slot(int slot);

// Completion the game's text decoder calls with the request and the text.
typedef void (*GameTextCompletion)(void* request, const wchar_t* text);

void* game_agent_from_id(u32 instance_id);
void* game_character_get_player(void* character);
void* game_get_context();
u64 game_attach_thread(u64 a, u64 b, u64 c, u64 d);
void* game_get_roster(void* player);
u64 game_roster_entry_is_member(void* roster_entry);
void* game_get_squad();
const wchar_t* game_guild_get_name(void* guild);
void* game_get_content_tables();
void* game_content_lookup_b(u32 kind, u32 id);
void* game_content_lookup(u32 kind, u32 id);
f32 game_item_attribute_scale(void* item_def);
int game_skill_read_timings(void* skill_def);
void* game_text_from_id(u32 text_id);
u64 game_text_decode(void* token, GameTextCompletion completion, void* request);
u32 game_get_build();
int game_get_ping(u32* current, u32* reference);
u64 game_get_frame_rate(u64 a, u64 b);
void* game_character_get_master(void* character);
void* game_roster_find_player(void* roster, void* player);
void* game_profession_name_text(u32 profession, u32 elite);
u64 game_level_scale(u32 index, u32 level);
void* game_player_get_guild(void* player);
void* game_player_get_build(void* player);
void* game_object_get_agent(void* object);
int game_transform_get_position(void* transform, f32 out[3]);
int game_transform_get_facing(void* transform, f32 out[3]);
int game_transform_get_velocity(void* transform, f32 out[3]);
