#pragma once
// The modifiers that skills and buffs attach to their game definitions,
// imported once per SkillRecord and applied to an attribute array.
#include "foundation/types.h"

struct AgentRecord;
struct SkillRecord;

// The two consumable modes of attr_apply_skill_modifiers; any other value is
// the source game agent of the modifiers (0: none).
enum { MODIFIER_MODE_FIRST_CONSUMABLE = 1, MODIFIER_MODE_SECOND_CONSUMABLE = 2 };

void skill_import_modifiers(SkillRecord* skill);
void attr_apply_skill_modifiers(f32* attributes, SkillRecord* skill, AgentRecord* bearer, u64 mode_or_source);
