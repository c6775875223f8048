#pragma once
// Visitors of an agent's buff stacks (see agent_for_each_buff): each gets the
// agent, the game's stack and one user argument, and counts, reports,
// removes, samples or estimates the stack.
#include "foundation/types.h"

struct AgentRecord;
struct GameBuffFields;
struct SkillRecord;

enum { BUFF_MARK_COUNT = 11 };
static const u32 PENDING_TAKE_MAX_MS = 1000, BUFF_DURATION_MAX = 0x7FFFFFFF;

struct BuffCountRecord {
    u32 count;
    u32 max_stacks;
    u32 buff_id;
    u32 new_instance_id; // the stack just applied, not counted
    u32 smallest_pending;
};

struct BuffRemovalRecord {
    i64 sum; // saturates at BUFF_DURATION_MAX
    i32 longest;
    u32 buff_id;
    u32 count;
    u8 marks[BUFF_MARK_COUNT]; // of the stacks that stay
};

void buff_visit_tick_active(AgentRecord* agent, void* game_buff, void* pending_pool);
void buff_visit_count_stacks(AgentRecord* agent, void* game_buff, void* count_record);
void buff_visit_report_stack(AgentRecord* agent, void* game_buff, void* mode);
void buff_visit_sum_durations(AgentRecord* agent, void* game_buff, void* removal_record);
void buff_visit_tick_flagged(AgentRecord* agent, void* game_buff, void* pending_pool);
void buff_visit_estimate_tick(AgentRecord* agent, void* game_buff, void* striker);
void buff_visit_estimate_skill(AgentRecord* agent, void* game_buff, void* struck);
void buff_visit_apply_modifiers(AgentRecord* agent, void* game_buff, void* attributes);
void buff_visit_any_flagged(AgentRecord* agent, void* game_buff, void* flag);
// buff_visit_apply_modifiers for a stack whose fields are already read.
void buff_apply_stack_modifiers(AgentRecord* agent, const GameBuffFields* stack, f32* attributes);

// The buff marks that a stack of this skill gives its carrier.
void buff_marks_of_skill(const SkillRecord* skill, u8 marks[BUFF_MARK_COUNT]);

// The buff formulas and modifiers of the attribute simulation; null until it
// is built in, and then nothing is estimated or applied. tick_estimate values
// a buff tick of ms between two agents (below 0: none); skill_estimate is the
// per-skill estimator of a buff that has one (its applier, bearer and the
// agent struck).
struct BuffEstimateHooks {
    f64 (*tick_estimate)(SkillRecord* buff, u32 ms, AgentRecord* src, AgentRecord* dst, u32 mode, u8* result);
    f64 (*skill_estimate)(SkillRecord* buff, AgentRecord* stack_source, AgentRecord* carrier, AgentRecord* struck);
    // source_game_agent: the stack's source as the game names it (0: none).
    void (*apply_modifiers)(SkillRecord* buff, AgentRecord* agent, f32* attributes, u64 source_game_agent);
};
extern BuffEstimateHooks buff_estimate_hooks;
f64 buff_tick_estimate(SkillRecord* buff, u32 ms, AgentRecord* src, AgentRecord* dst, u32 mode, u8* result);

// The CombatState hooks that walk an agent's stacks.
u32 buff_count_other_stacks(AgentRecord* agent, u32 skill, u32 instance_id, u32* smallest_pending);
u32 buff_sum_removed_stacks(AgentRecord* agent, u32 skill, i64* sum, i32* longest);
void buff_report_stacks(AgentRecord* agent, u32 mode);
void buff_source_estimates(AgentRecord* src, AgentRecord* dst, SkillRecord* skill);
void buff_destination_estimates(AgentRecord* src, AgentRecord* dst, SkillRecord* skill);
