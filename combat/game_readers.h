#pragma once
// Game readers that need combat's own records (host/game_memory.h and
// host/game_functions.h hold the plain guarded reads and calls): they read
// the combat state's content constants and map kind, follow the agent table
// or fill a SkillRecord. Each gives its fallback for a null object or a
// fault, as the plain readers do.
#include "foundation/types.h"

struct AgentRecord;

u64 game_player_check_character(const void* player, const AgentRecord* agent);
u32 game_itemdef_get_gear_kind(const void* item_def);
u32 game_skilldetails_max_stacks(const void* details, int ask);
u64 game_statset_get_stats(const void* statset);
u32 game_statset_get_stat_count(const void* statset);

void* game_bufflist_find_by_type(const void* list, u32 category);
void* game_bufflist_find_by_id(const void* list, u32 buff_id, int active_only);
void* game_bufflist_find_by_key(const void* list, u32 key);
u32 game_bufflist_count_id(const void* list, u32 buff_id);

// Fills the skill's SkillRecord from the game's timing function; 1 when
// filled. Runs on game, worker and save threads at once, so the holder it
// reads is the one captured on the calling thread during each call.
int game_skill_read_timings(void* skill_def);
// The game's timing holder, stored by the capture hook on whichever thread
// runs the game's timing function, and read back on that same thread. Kept
// in a TlsAlloc slot (the hook runs inside game code, where emulated
// thread_local storage must not allocate).
void skill_timing_holder_store(void* holder);
void* skill_timing_holder_current();
