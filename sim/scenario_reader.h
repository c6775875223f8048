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
    ACT_CLOCK, ACT_EFFECT, ACT_CAST_END, ACT_CHANNEL, ACT_CONTROL, ACT_STUNBREAK, ACT_WEAPON, ACT_CAST_STOP,
    ACT_AGENT_EFFECT, ACT_EFFECT_GONE, ACT_RALLY, ACT_REVIVE, ACT_DISPLACE, ACT_HEAL, ACT_CONTROL_CAST,
    ACT_AGENT_STATE, ACT_MARKER, ACT_TAG, ACT_SQUAD_JOIN, ACT_SQUAD_LEAVE, ACT_SUBGROUP, ACT_BUFF_EXPIRE,
    ACT_MESSAGE_LAG, ACT_END,
};

struct ScenarioEntry {
    u64 at, every, until; // every 0: once
    u32 line;
    u32 action;
    SimAgent* a;
    SimAgent* b;
    u32 skill;
    u32 value;      // amount, duration, map id, seconds, life state, subgroup, marker, state, lag
    u32 extra;      // barrier, shield part, state, second effect value
    u32 result;     // strike result, control kind, dodge form, cast-stop and agent-effect step index
    f32 point[6];   // position and velocity
    bool flag;      // combat on, remove all, inactive stack, tag on, marker set, reset with a duration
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
    bool first_frame_played = false;
};

// Reads the file (a UTF-8 path) into the world; on an error prints
// "gamesim: FILE:LINE: <what is wrong>" and returns false.
bool scenario_read(const char* path, Scenario& out);
// A variant from the command line ("--variant WORDS", the words of a variant
// line); on an error prints "gamesim: --variant WORDS: <what>".
bool scenario_variant(const char* words, Scenario& out);

// Strike results the file names, in the order of the sub-types they use.
extern const char* const strike_result_names[];
// The ways a cast stops (message 84 sub-types 0x45, 0x46, 0x47), the steps
// of an effect on an agent (0x36, 0x90, 0x37, 0x91) and the dodge forms
// (message 71 with 360, 367 and 391.02).
extern const char* const cast_stop_names[];
extern const char* const agent_effect_step_names[];
extern const char* const dodge_form_names[];
// Crowd-control kinds the file names: message 35 sub-types 12, 9, 8, then
// message 57 sub-types 14, 12, 8.
extern const char* const control_kind_names[];
