#pragma once
// Event producers: each turns one thing the game reported into a zero-filled
// QueuedEvent, stamps its time last and hands it to the event sink, which at
// start-up becomes the worker thread's queue. Nothing is produced before the
// skill table and the sink exist, nor after shutdown.
#include "foundation/types.h"

struct CombatState;
struct AgentRecord;
struct QueuedEvent;
struct BlockPool;

typedef void (*EventSink)(QueuedEvent* qe);
// Area events (every producer but the local combat text).
extern EventSink volatile event_sink;
// The local combat text, stamped by its receiver.
extern EventSink volatile local_event_sink;

// After this returns no producer hands anything to the sinks any more, so the
// worker's handle may be closed.
void event_producers_shutdown(CombatState* cs);
int event_producers_ready(CombatState* cs);

// State changes of one agent.
void event_enter_combat(CombatState* cs, AgentRecord* agent);
void event_exit_combat(CombatState* cs, AgentRecord* agent);
void event_agent_added(CombatState* cs, AgentRecord* agent);
void event_agent_removed(CombatState* cs, AgentRecord* agent);
void event_health_changed(CombatState* cs, AgentRecord* agent);
void event_agent_state(CombatState* cs, AgentRecord* agent, u32 state_word);
void event_max_health_changed(CombatState* cs, AgentRecord* agent);
void event_position_changed(CombatState* cs, AgentRecord* agent);
void event_velocity_changed(CombatState* cs, AgentRecord* agent);
void event_facing_changed(CombatState* cs, AgentRecord* agent);
void event_team_value(CombatState* cs, AgentRecord* agent, u16 a, u16 b);
void event_attack_target_owner(CombatState* cs, AgentRecord* agent);
void event_flag_changed(CombatState* cs, AgentRecord* agent);
void event_defiance_state(CombatState* cs, AgentRecord* agent, u16 v);
void event_defiance_fraction(CombatState* cs, AgentRecord* agent, f32 f);
void event_frame_sample(CombatState* cs, AgentRecord* agent, const void* sample);
void event_barrier_changed(CombatState* cs, AgentRecord* agent);
void event_in_combat_tick(CombatState* cs, AgentRecord* agent);
void event_sc55(CombatState* cs, AgentRecord* agent, u32 v);
void event_stunbreak(CombatState* cs, AgentRecord* agent, u32 v);
void event_state_from_message(CombatState* cs, AgentRecord* agent, u8 code, u8 extra);
// The game's tick rate fell: src carries how far below 25 it is.
void event_tick_rate_low(CombatState* cs, u32 below);
// A squad marker moved: its position and its index (0-7).
void event_squad_marker(CombatState* cs, u32 index, const f32 position[3]);

void event_message_value(CombatState* cs, u32 a, i32 b);
void event_located(CombatState* cs, AgentRecord* src, AgentRecord* dst, u32 id, u32 a, u32 b, const void* position,
                   const void* direction, const void* single, u8 byte);
void event_buff_activated(CombatState* cs, AgentRecord* agent, void* game_buff, u32 ms);
void event_buff_reset(CombatState* cs, AgentRecord* agent, void* game_buff, i32 ms);

// Strikes, buffs and activations.
void event_strike(CombatState* cs, AgentRecord* src, AgentRecord* dst, u32 skill, i32 amount, i32 shield_part, u8 result);
// game_buff is the game's stack when the caller has it (buff visitors), else null.
void event_buff_apply(CombatState* cs, AgentRecord* src, AgentRecord* dst, u32 skill, u32 instance_id, i32 duration,
                      u8 active, u32 mode, void* game_buff);
void event_buff_change(CombatState* cs, AgentRecord* agent, void* game_buff, i32 new_duration);
void event_buff_damage(CombatState* cs, AgentRecord* src, AgentRecord* dst, u32 skill, u8 tag, i32 amount);
void event_buff_tick_record(CombatState* cs, AgentRecord* src, AgentRecord* dst, u32 skill, i32 ms, BlockPool* pool);
void event_buff_remove(CombatState* cs, AgentRecord* agent, AgentRecord* remover, u32 skill, u32 id, u8 kind, void* game_buff);
void event_activation_start(CombatState* cs, AgentRecord* agent, u32 skill, u8 kind, const f32* target_position);
void event_activation_end(CombatState* cs, AgentRecord* agent, u8 kind, int finished);

// What the game's floating combat text of the local player carries, read by
// its hook.
struct LocalCombatText {
    void* skill_def;
    u8 kind;
    u16 type;
    u8 buff_flag;
    void* src_game_agent;
    void* dst_game_agent;
    f32 amount;
    f32 second_amount;
};
void event_local_combat_text(CombatState* cs, const LocalCombatText* text);
// On the worker thread: an extension's 64-byte event, queued unchanged but
// for its time.
void event_from_extension(CombatState* cs, const void* event64);
void event_fight_start_sweep(CombatState* cs);
