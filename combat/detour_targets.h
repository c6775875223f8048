#pragma once
// The callbacks of the game-facing code hooks: each reads the game's
// registers at its site (and the message being handled on its thread), turns
// what it sees into event producers' calls and small updates of the records,
// and returns. Nothing here processes an event.
#include "foundation/types.h"
#include "host/hook_registers.h"

struct AgentRecord;
struct MainState;

// What a map-load message told, for the map state.
struct MapLoadValues {
    u32 map_id_read; // the map id and its two values below were in the message
    u16 map_id;
    u16 value_a, value_b;
    u32 map_value_read;
    u32 map_value;
};

// The parts of other subsystems the hooks hand on to. Each is null until the
// code that owns it connects it; a null entry skips its step.
struct ObservationHooks {
    void (*game_clock_update)(u64 tick); // tick 0 restarts the clock
    // The server clock message: its seconds, the tick it arrived and the
    // offset of the wall clock against it.
    void (*server_clock)(u32 server_seconds, u64 receipt_tick, u32 clock_offset);
    void (*map_loaded)(const MapLoadValues* values);
    void (*enter_combat)(AgentRecord* agent);
    void (*exit_combat)(AgentRecord* agent);
    u32 (*team_id)(AgentRecord* agent);
    // A new hostile selection, for the extensions that take combat events.
    void (*selection_notice)(u64 agent_id);
};
extern ObservationHooks observation_hooks;

// Fills the hook slots with the callbacks below and puts the message handlers
// into the content set-up's table (the shutdown step below is set by the
// composition root).
void combat_observation_connect();

// Stops a fight still running when the game shuts down, as the end rule
// would (its save decision applies).
void combat_stop_fight_at_shutdown(MainState* ms);

void hook_agent_created(HookRegisters* r);
void hook_agent_removed(HookRegisters* r);
void hook_game_tick(HookRegisters* r);
void hook_selection_changed(HookRegisters* r);
void hook_buff_applied(HookRegisters* r);
void hook_buff_activated(HookRegisters* r);
void hook_buff_reset(HookRegisters* r);
void hook_buff_changed(HookRegisters* r);
void hook_buff_removed_all(HookRegisters* r);
void hook_buff_removed_single(HookRegisters* r);
void hook_agent_combat_flag(HookRegisters* r);
void hook_local_combat_text(HookRegisters* r);
void hook_located_event(HookRegisters* r);
void hook_located_event_id(HookRegisters* r);
void hook_record_kind180_value(HookRegisters* r);
void hook_species_pseudo_activation(HookRegisters* r);
void hook_agent_value_message(HookRegisters* r);
void hook_capture_header_value(HookRegisters* r);
void hook_capture_skill_timing_table(HookRegisters* r);
void hook_agent_state_message(HookRegisters* r);
void hook_capture_message_value(HookRegisters* r);
void hook_message_dispatch(HookRegisters* r);
void hook_message_dispatch_second(HookRegisters* r);
void hook_ui_state(HookRegisters* r);
void hook_server_clock(HookRegisters* r);
void hook_agent_frame_sample(HookRegisters* r);
void hook_message_value_event(HookRegisters* r);
void hook_floating_text_filter(HookRegisters* r);
void hook_map_loaded(HookRegisters* r);

// The game's floating combat text record as the local-text hook reads it.
enum LocalTextLayout : u32 {
    LOCAL_TEXT_KIND = 0x10,      // u8
    LOCAL_TEXT_TYPE = 0x12,      // u16
    LOCAL_TEXT_BUFF_FLAG = 0x14, // u8
    LOCAL_TEXT_SOURCE = 0x18,    // GameAgent*
    LOCAL_TEXT_TARGET = 0x20,    // GameAgent*
    LOCAL_TEXT_HIDDEN = 0x2C,    // u16, 0xFFFF hides the text
    LOCAL_TEXT_AMOUNT = 0x30,    // f32
    LOCAL_TEXT_SECOND = 0x34,    // f32, the barrier part
    LOCAL_TEXT_SKILL_DEF = 0x48, // the skill definition
    LOCAL_TEXT_BYTES = 0x50,
};
