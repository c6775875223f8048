#pragma once
// The overlay's panels in the running simulated game, found from outside its
// process by walking the registry's block pool.
#include "overlay/panel_registry.h"
#include "tests/support/running_game.h"

// The in-use panel named `name` in the game's registry, copied out; false
// when there is none or the game's memory cannot be read.
bool find_panel(RunningGame& game, const PanelRegistry& registry, const char* name, PanelRecord* out);
