#pragma once
// The modifiers that skills and buffs attach to their game definitions,
// imported once per SkillRecord and applied to an attribute array through a
// table of formulas and a table of combiners.
#include "foundation/types.h"

struct AgentRecord;
struct CombatState;
struct SkillRecord;

// The two consumable modes of attr_apply_skill_modifiers; any other value is
// the source game agent of the modifiers (0: none).
enum { MODIFIER_MODE_FIRST_CONSUMABLE = 1, MODIFIER_MODE_SECOND_CONSUMABLE = 2 };

enum {
    FORMULA_TABLE_SIZE = 128,
    COMBINER_TABLE_SIZE = 23,
    ATTRIBUTE_IDS = 22, // arrays hold ids 1 to 22 at index id - 1
    FORMULA_ATTRIBUTE_SHARE = 40,
    FORMULA_HEALTH_ABOVE = 41,
    FORMULA_PROC_CHANCE = 42,
    GAME_MODIFIER_ENTRY_BYTES = 72,
};

// Modifier flags bits.
enum {
    MODIFIER_STOP = 1 << 0,
    MODIFIER_NEEDS_BOON = 1 << 1,
    MODIFIER_NEEDS_CONDITION = 1 << 2,
    MODIFIER_NOT_PLAYERS = 1 << 3,
    MODIFIER_NOT_OTHERS = 1 << 4,
};

// The special attribute codes of the game, S1 to S8, as the modifier marks
// keep them (mark A holds 3 to 7).
enum { SPECIAL_S1 = 1, SPECIAL_S2, SPECIAL_S3, SPECIAL_S4, SPECIAL_S5, SPECIAL_S6, SPECIAL_S7, SPECIAL_S8 };

struct Modifier {
    u32 formula_kind;
    u32 attribute_id;     // 1 to 22; 0 none; an unmapped code stays raw
    u32 second_attribute; // kind 40: the source id; kind 41: the health comparison
    f32 c1, c2, c3;
    u32 map_mode;
    u32 flags;
    u32 source_trait, target_trait;
    u32 source_buff, target_buff;
    u32 value;
    u32 value_kind;
    u8 mark_a; // SPECIAL_S3 … SPECIAL_S7
    u8 mark_b; // S8
    u8 enabled;
    u8 mark_c; // S2
    u8 mark_d; // S1
    u8 pad[3];
};
static_assert(sizeof(Modifier) == 64, "modifier entries are 64 bytes");

typedef f32 (*ModifierFormula)(AgentRecord* agent, AgentRecord* other, const f32* attributes, const Modifier* m);
typedef f32 (*ModifierCombiner)(f32 current, f32 value);

// Indexed by formula kind and by attribute id; every formula starts as the
// zero formula and every combiner as "no change" until they are installed.
extern ModifierFormula formula_table[FORMULA_TABLE_SIZE];
extern ModifierCombiner combiner_table[COMBINER_TABLE_SIZE];

f32 formula_zero(AgentRecord*, AgentRecord*, const f32*, const Modifier*);
f32 formula_level_linear(AgentRecord* agent, AgentRecord*, const f32*, const Modifier* m);
f32 formula_level_linear_attr7(AgentRecord* agent, AgentRecord*, const f32* attributes, const Modifier* m);
f32 formula_level_square_attr7(AgentRecord* agent, AgentRecord*, const f32* attributes, const Modifier* m);
f32 formula_level_linear_attr1(AgentRecord* agent, AgentRecord*, const f32* attributes, const Modifier* m);
f32 formula_level_square_attr1(AgentRecord* agent, AgentRecord*, const f32* attributes, const Modifier* m);
f32 formula_constant(AgentRecord*, AgentRecord*, const f32*, const Modifier* m);
f32 formula_attribute_share(AgentRecord*, AgentRecord*, const f32* attributes, const Modifier* m);
f32 formula_value_if_health_above(AgentRecord* agent, AgentRecord*, const f32*, const Modifier* m);
f32 formula_combine_none(f32 current, f32 value);
f32 formula_combine_add(f32 current, f32 value);
f32 formula_combine_percent(f32 current, f32 value);

// Sets the formulas at the slots the reference skills named (slots outside
// the table are skipped) and the combiners; the content_hooks entry.
void modifier_tables_install(CombatState* cs);

// A formula of a kind outside the table gives 0.
f32 modifier_value(AgentRecord* agent, AgentRecord* other, const f32* attributes, const Modifier* m);
// Combines value into attributes[id - 1]; ids outside 1 to 22 change nothing.
void modifier_combine(f32* attributes, u32 id, f32 value);
// An attribute of an array by id; 0 for ids outside 1 to 22 or no array.
f32 attribute_of(const f32* attributes, u32 id);
// x rounded to the nearest whole number, halves away from zero.
f32 nearest(f32 x);

// Fills the record's list and buff fields once; safe to call from several
// threads at once: one fills, the others wait and then see it whole.
void skill_import_modifiers(SkillRecord* skill);
// The imported list, importing it first when needed; null with count 0 for
// an empty list.
const Modifier* skill_modifiers(SkillRecord* skill, u32* count);
void attr_apply_skill_modifiers(f32* attributes, SkillRecord* skill, AgentRecord* bearer, u64 mode_or_source);
int combat_modifier_applies(AgentRecord* source, AgentRecord* target, const Modifier* m);
