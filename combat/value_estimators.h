#pragma once
// Estimated values of buffs: one tick of a buff between two agents from its
// imported modifiers, the per-skill estimators, hit hook and attribute
// overrides, and the installer that puts them into their SkillRecords.
#include "foundation/types.h"

struct AgentRecord;
struct CombatState;
struct SkillRecord;

// -1.0 when the buff has nothing to estimate or no modifier counted.
f32 skill_estimate_tick_value(u32 buff_id, u32 ms, AgentRecord* source, AgentRecord* target, int per_second, u8 forced);
f32 skill_estimate_apply_percent_modifiers(AgentRecord* bearer, AgentRecord* third, f32 x);
f32 attr_level_scaled_attribute1(AgentRecord* agent);
// levels[min(effective level, level)] / levels[level]; 0 when a level is
// beyond the table or its entry is 0.
f32 agent_level_ratio(AgentRecord* agent);

// Estimators: (applier, bearer, third agent, skill id).
f32 skill_estimate_by_applier(AgentRecord* applier, AgentRecord* bearer, AgentRecord* third, u32 skill_id);
f32 skill_estimate_by_bearer_when_applier_buffed(AgentRecord* applier, AgentRecord* bearer, AgentRecord* third, u32 skill_id);
f32 skill_estimate_by_applier_low_health_double(AgentRecord* applier, AgentRecord* bearer, AgentRecord* third, u32 skill_id);
f32 skill_estimate_by_applier_1000ms(AgentRecord* applier, AgentRecord* bearer, AgentRecord* third, u32 skill_id);
f32 skill_estimate_by_applier_fixed(AgentRecord* applier, AgentRecord* bearer, AgentRecord* third, u32 skill_id);
f32 skill_estimate_by_bearer_500ms(AgentRecord* applier, AgentRecord* bearer, AgentRecord* third, u32 skill_id);
f32 skill_estimate_by_bearer_master_coefficients(AgentRecord* applier, AgentRecord* bearer, AgentRecord* third, u32 skill_id);
f32 skill_estimate_proc_chance(AgentRecord* applier, AgentRecord* bearer, AgentRecord* third, u32 skill_id);

void skill_hook_mark_attacker(SkillRecord* skill, AgentRecord* attacker, AgentRecord* target);

// Attribute overrides: 1 when they replace the modifier list.
int attr_adjust_skill_29502(AgentRecord* agent, f32* attributes, u32 reserved, u64 mode_or_source);
int attr_override_skill_33983(AgentRecord* agent, f32* attributes, u32 reserved, u64 mode_or_source);
int attr_override_skill_42246(AgentRecord* agent, f32* attributes, u32 reserved, u64 mode_or_source);
int attr_override_skill_35002(AgentRecord* agent, f32* attributes, u32 reserved, u64 mode_or_source);
int attr_override_skill_14049(AgentRecord* agent, f32* attributes, u32 reserved, u64 mode_or_source);
int attr_override_skill_14257(AgentRecord* agent, f32* attributes, u32 reserved, u64 mode_or_source);
int attr_override_skill_13732(AgentRecord* agent, f32* attributes, u32 reserved, u64 mode_or_source);
int attr_override_skill_26589(AgentRecord* agent, f32* attributes, u32 reserved, u64 mode_or_source);
int attr_override_skill_63360(AgentRecord* agent, f32* attributes, u32 reserved, u64 mode_or_source);

// Row `row` of a skill's value rows: a float and two integers; outputs not
// read keep the caller's values. 1 when the row was read.
int content_skill_value(u32 skill_id, u32 row, f32* value, i32* a, i32* b);

// The content_hooks entry: overrides, estimators with their coefficients and
// the hit hook into the skill table's records.
void value_estimators_install(CombatState* cs);

// The buff visitors' entries.
f64 value_tick_estimate(SkillRecord* buff, u32 ms, AgentRecord* src, AgentRecord* dst, u32 mode, u8* result);
f64 value_skill_estimate(SkillRecord* buff, AgentRecord* stack_source, AgentRecord* carrier, AgentRecord* struck);
void value_apply_modifiers(SkillRecord* buff, AgentRecord* agent, f32* attributes, u64 source_game_agent);

// Sets the content set-up's and the buff visitors' connection points.
void combat_estimates_connect();
