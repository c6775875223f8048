#pragma once
// The game content that the add-on reads as the game starts: its content
// check record (kind 311, id 9).
#include "foundation/types.h"

// Hangs the content tables into the game context. With `mismatch` the check
// record holds another value than the add-on expects, as a game build with
// changed content would.
// Plain C entry points: tests call them in a mapped image.
extern "C" {
void sim_startup_content_set_up(u32 mismatch);
void* sim_startup_content_lookup(void* tables, u32 kind, u32 id);
}
