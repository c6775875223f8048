#pragma once
// What the game shows of an agent, read through the guarded readers (every
// query gives its stated default for an agent that is not live or a read that
// fails), and the agent passes that turn changes into events: entering and
// leaving combat, the 10 ms activation and sampling step, the 100 ms poll,
// the log kind, the buff walk and the flushing of pending buff ticks.
#include "foundation/types.h"

struct AgentRecord;
struct BlockPool;
struct CombatState;
struct SkillRecord;

enum {
    LIFE_ALIVE = 0, LIFE_DEAD = 1, LIFE_DOWNED = 2, LIFE_UNKNOWN = 3,
    CHARACTER_CLASS_HIDDEN = 8,
    NEAR_SELF_RANGE = 2000,
    IN_RANGE_DISTANCE = 6000,
};

// Game objects behind the agent.
void* agent_game_character(AgentRecord* a);
void* agent_game_gadget(AgentRecord* a);
void* agent_game_health(AgentRecord* a);
void* agent_defiance_bar(AgentRecord* a);
void* agent_game_buff_bar(AgentRecord* a);
void* agent_game_equipment(AgentRecord* a);

// Fractions stay within 0..1 and amounts are finite and non-negative
// whatever the game's structure holds.
f32 agent_health_fraction(AgentRecord* a);
// Barrier over maximum health; 0 for gadgets, attack targets and agents
// without a health structure.
f32 agent_barrier_fraction(AgentRecord* a);
// Players and class-8 characters hide these: 0 unless forced.
f32 agent_max_health(AgentRecord* a, int force);
f32 agent_barrier(AgentRecord* a, int force);
u32 agent_life_state(AgentRecord* a);     // characters; LIFE_UNKNOWN otherwise
u32 agent_life_state_any(AgentRecord* a); // gadgets too: dead when their health is 0
u8 agent_character_flags(AgentRecord* a);
int agent_game_in_combat(AgentRecord* a);
u8 agent_character_class(AgentRecord* a);
u32 agent_attitude(AgentRecord* a);
u16 agent_team_id(AgentRecord* a);
u16 agent_read_team_id(AgentRecord* a);
u32 agent_level(AgentRecord* a);
u32 agent_effective_level(AgentRecord* a);
u16 agent_defiance_state(AgentRecord* a);
f32 agent_defiance_fraction(AgentRecord* a);
u16 agent_targetable(AgentRecord* a);
// Position, velocity and facing of the game's transform; all 0 when unread.
int agent_position(AgentRecord* a, f32 out[3]);
int agent_velocity(AgentRecord* a, f32 out[3]);
int agent_facing(AgentRecord* a, f32 out[3]);
int agent_is_moving(AgentRecord* a);
f32 agent_distance(AgentRecord* a, AgentRecord* b);
f32 agent_distance_to_point(AgentRecord* a, const f32 point[3]);
u8 agent_facing_angle(AgentRecord* a, AgentRecord* b);
u8 agent_iff(AgentRecord* a, AgentRecord* b);
u16 agent_read_species_id(AgentRecord* a);
u32 agent_gadget_id(AgentRecord* a);
u32 agent_gadget_level(AgentRecord* a);
u32 agent_gadget_size_value(AgentRecord* a);
u16 agent_read_profession(AgentRecord* a);
u16 agent_active_weapon_set(AgentRecord* a);
u8 agent_game_flags(AgentRecord* a);
u32 agent_ms_to_next_sample(AgentRecord* a);
u32 agent_flag_byte_sum(AgentRecord* a);
// The agent's squad subgroup from the game's squad; 1 without a squad.
u16 agent_squad_subgroup(AgentRecord* a);
// The two size values the log's agent table keeps.
void agent_size_values(AgentRecord* a, f32* first, f32* second);

// Calls visit for each buff stack that has started, while the agent stays live.
typedef void (*BuffVisitor)(AgentRecord* agent, void* game_buff, void* user);
void agent_for_each_buff(AgentRecord* a, BuffVisitor visit, void* user);

// The combat flag is about to change. The caller may hold the agent's own
// lock (and no other): a squad member's entry that starts the fight leaves
// it around the start, since the fight lock comes first.
void agent_enter_combat(AgentRecord* a);
void agent_exit_combat(AgentRecord* a);

void agent_update_log_kind(AgentRecord* a);
// Values every pending buff tick of the pool, queues the sums as buff damage
// and empties the pool. Modes: 0 sampling and kills, 1 pseudo hits, 3 strike
// estimates of the source's buffs, 4 of the destination's.
void agent_flush_buff_ticks(AgentRecord* a, BlockPool* pool, u32 mode);
void agent_pseudo_hit(AgentRecord* a, u32 skill);

// The 10 ms step: activation progress, then derived attributes and sampling.
void agent_activation_progress(AgentRecord* a);
void agent_tick(AgentRecord* a);

// What one 100 ms pass gathers across agents.
struct PollPass {
    u32 squad_size;
    u32 centre_count;
    f64 centre_sum[3];
    f32 squad_centre[3]; // of the pass before
    u32 periods;         // 100 ms periods since the pass before (0 counts as 1)
};
void agent_poll_state(AgentRecord* a, PollPass* pass);

// Parts of the attribute simulation the passes call; null until it is built
// in (no derived attributes, no gear fingerprint).
struct PollingHooks {
    void (*derive_attributes)(AgentRecord* agent);
    u64 (*gear_fingerprint)(AgentRecord* agent); // gear plus build fingerprint
};
extern PollingHooks polling_hooks;
