#pragma once
// Calls into the game. Each game function the pattern scan resolved sits in a
// MainState pattern-result slot: either its address (direct) or a byte offset
// into an object's function table (virtual). Every accessor returns 0 while
// its slot is unresolved or an input it checks is null, so an unresolved game
// function reads like a missing value to every caller.
#include "foundation/types.h"
#include "foundation/main_state.h"

// The slots are the pattern results of MainState (PatternResultSlot, PR_*).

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
