#include "combat/boss_marks.h"
#include "combat/skill_table.h"
#include "host/game_functions.h"
#include "host/game_memory.h"

// Both accessors do nothing while their patterns are unresolved.
void mark_species_in_game(u32 species_id, u8 enabled)
{
    game_species_set_mark(game_content_lookup(CONTENT_SPECIES, species_id), enabled);
}
