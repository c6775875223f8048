#pragma once
// Plays a scenario's timeline across frames, through the game's objects,
// functions, sites and messages only.
#include "sim/scenario_reader.h"

// Before the first frame: variants, the agents the game has from the start.
void scenario_start(Scenario& s);
// Once per frame after frame begin, with the milliseconds since the first
// frame. Returns false once the timeline has played to its end.
bool scenario_step(Scenario& s, u64 now_ms);
void scenario_stop(Scenario& s);
// What the game does every frame, with or without a scenario: its tick, its
// UI state, the second dispatcher, the per-agent samples and the answers to
// the text decodes asked meanwhile.
void world_frame(u64 now_ms);
