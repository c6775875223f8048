#pragma once
// Scripted fights: the scenario file read before the first frame, and its
// timeline played across frames through the game's objects, functions, sites
// and messages (scenario_play.cpp). The format is described at the top of
// scenario_reader.cpp and in sim/scenarios/README.md.
#include <string>
#include <vector>
#include "foundation/types.h"

struct SimAgent;

enum ScenarioAction {
    ACT_APPEAR, ACT_LEAVE, ACT_COMBAT, ACT_MOVE, ACT_STRIKE, ACT_CAST, ACT_DODGE, ACT_BUFF, ACT_BUFF_CHANGE,
    ACT_BUFF_RESET, ACT_BUFF_REMOVE, ACT_DOWN, ACT_DIE, ACT_HEALTH, ACT_DEFIANCE, ACT_SELECT, ACT_MAP_LOAD,
    ACT_CLOCK, ACT_EFFECT, ACT_CAST_END, ACT_CHANNEL, ACT_CONTROL, ACT_STUNBREAK, ACT_WEAPON, ACT_END,
};

struct ScenarioEntry {
    u64 at, every, until; // every 0: once
    u32 line;
    u32 action;
    SimAgent* a;
    SimAgent* b;
    u32 skill;
    u32 value;      // amount, duration, map id, seconds, life state
    u32 extra;      // barrier, shield part, state
    u32 result;     // strike result word index
    f32 point[6];   // position and velocity
    bool flag;      // combat on, remove all
    u64 next;       // next time a repeating entry plays
};

struct Scenario {
    std::string path;
    u32 map;
    std::vector<ScenarioEntry> entries; // in time order
    u32 content_check;
    bool second_thread;
    bool no_frame_end;
    std::wstring window_class;
    std::vector<std::pair<u32, i32>> field_deltas;
    std::vector<SimAgent*> unmapped_transform, unmapped_health;
};

// Reads the file (a UTF-8 path) into the world; on an error prints
// "gamesim: FILE:LINE: <what is wrong>" and returns false.
bool scenario_read(const char* path, Scenario& out);
// A variant from the command line ("--variant WORDS", the words of a variant
// line); on an error prints "gamesim: --variant WORDS: <what>".
bool scenario_variant(const char* words, Scenario& out);

// Strike results the file names, in the order of the sub-types they use.
extern const char* const strike_result_names[];
// Crowd-control kinds the file names: message 35 sub-types 12, 9, 8, then
// message 57 sub-types 14, 12, 8.
extern const char* const control_kind_names[];
