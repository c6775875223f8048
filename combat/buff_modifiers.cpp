#include "combat/buff_modifiers.h"

// Nothing is imported or applied until the modifier tables are built in.
void skill_import_modifiers(SkillRecord*) {}
void attr_apply_skill_modifiers(f32*, SkillRecord*, AgentRecord*, u64) {}
