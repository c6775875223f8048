#pragma once
// The boss marks the settings' boss-id list asks for, written into the
// game's species records (boss_mark_setter, set by the composition root).
#include "foundation/types.h"

// The game's species record takes the mark; does nothing while the content
// lookup or the species record is not there.
void mark_species_in_game(u32 species_id, u8 enabled);
