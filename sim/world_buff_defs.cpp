// Buff definitions of the game's content: the game modifiers (72-byte
// entries in a definition's effect record), named facts and value records of
// the sample's buffs, and the damaging condition Searing Brand.
//
// The attribute codes and formula kinds that the add-on learns from the
// reference skills are read back from those skills' own modifier lists, so a
// buff here means what the game's constants say it means.
#include <cstring>
#include "sim/world_objects.h"

namespace {

enum {
    GM_CODE = 0, GM_FORMULA = 4, GM_C1 = 8, GM_C2 = 12, GM_C3 = 16, GM_MAP_MODE = 20, GM_VALUE = 24,
    GM_SOURCE_TRAIT = 32, GM_FLAGS = 40, GM_TARGET_TRAIT = 48, GM_SOURCE_BUFF = 56, GM_TARGET_BUFF = 64,
};

u8* details_of(u32 skill)
{
    u8* def = world_content(63, skill);
    return def ? world_get<u8*>(def, SKILL_DETAILS) : nullptr;
}

u8* effect_of(u32 skill)
{
    u8* details = details_of(skill);
    return details ? world_get<u8*>(details, DETAILS_EFFECT) : nullptr;
}

// Word `word` of game modifier `entry` of a reference skill.
u32 reference_word(u32 skill, u32 entry, u32 word)
{
    u8* effect = effect_of(skill);
    u8* list = effect ? world_get<u8*>(effect, EFFECT_MODIFIERS) : nullptr;
    return list ? world_get<u32>(list + MODIFIER_BYTES * entry, 4 * word) : 0;
}

struct GameModifier {
    u32 code, formula;
    f32 c1, c2, c3;
    u8* value_record;
};

struct Fact {
    const wchar_t* name;
    u32 value;
};

struct BuffShape {
    u32 id;
    u32 type_of;  // the skill whose type the buff takes (0: type 3)
    u32 stacking, max_stacks, category;
};

void shape(const BuffShape& b)
{
    u8* def = world_add_skill(b.id, nullptr, true);
    u8* details = world_get<u8*>(def, SKILL_DETAILS);
    u8* type_from = b.type_of ? details_of(b.type_of) : nullptr;
    world_put<u32>(details, DETAILS_TYPE, type_from ? world_get<u32>(type_from, DETAILS_TYPE) : 3);
    world_put<u32>(details, DETAILS_STACKING, b.stacking);
    world_put<u32>(details, DETAILS_MAX_STACKS, b.max_stacks);
    world_put<u32>(details, DETAILS_CATEGORY, b.category);
}

void set_modifiers(u32 skill, const GameModifier* mods, u16 count)
{
    // One more entry than given: a code of 0 ends the list.
    u8* list = world_alloc(MODIFIER_BYTES * (count + 1));
    for (u16 i = 0; i < count; ++i) {
        u8* m = list + MODIFIER_BYTES * i;
        world_put<u32>(m, GM_CODE, mods[i].code);
        world_put<u32>(m, GM_FORMULA, mods[i].formula);
        world_put<f32>(m, GM_C1, mods[i].c1);
        world_put<f32>(m, GM_C2, mods[i].c2);
        world_put<f32>(m, GM_C3, mods[i].c3);
        world_put<u8*>(m, GM_VALUE, mods[i].value_record);
    }
    u8* effect = effect_of(skill);
    world_put<u8*>(effect, EFFECT_MODIFIERS, list);
    world_put<u16>(effect, EFFECT_MODIFIER_COUNT, (u16)(count + 1));
}

void set_facts(u32 skill, const Fact* facts, u16 count)
{
    u8* record = world_alloc(0x20);
    u8* array = world_alloc(FACT_BYTES * count);
    for (u16 i = 0; i < count; ++i) {
        world_put<u8*>(array + FACT_BYTES * i, FACT_NAME, world_text_copy(facts[i].name));
        world_put<u32>(array + FACT_BYTES * i, FACT_VALUE, facts[i].value);
    }
    world_put<u8*>(record, FACTS_ARRAY, array);
    world_put<u16>(record, FACTS_COUNT, count);
    world_put<u8*>(effect_of(skill), EFFECT_FACTS, record);
}

} // namespace

u8* world_text_copy(const wchar_t* text)
{
    u64 bytes = (wcslen(text) + 1) * sizeof(wchar_t);
    u8* copy = world_alloc(bytes);
    memcpy(copy, text, bytes);
    return copy;
}

void world_build_buff_defs()
{
    // What the add-on reads as constants: the first modifier of 736 names the
    // plain ticking code, those of 2492 and 69 the linear and constant formulas.
    u32 ticking_code = reference_word(736, 0, 0);
    u32 level_linear_attr7 = reference_word(723, 0, 1);
    u32 constant = reference_word(69, 0, 1);

    // Emberheart (740, a boon of up to 25 stacks, already shaped by the
    // content): +25 to attribute code 14 (attribute id 1); its value record
    // names the buff itself.
    const GameModifier emberheart[] = {{14, constant, 25.0f, 0.0f, 0.0f, world_content(63, 740)}};
    set_modifiers(740, emberheart, 1);

    // Stoneshell (717): +120 to code 16 (attribute id 2), and a conversion by
    // facts: 10.00 % of attribute 2 into attribute 5.
    shape({717, 0, 3, 1, 0});
    const GameModifier stoneshell[] = {{16, constant, 120.0f, 0.0f, 0.0f, nullptr}};
    set_modifiers(717, stoneshell, 1);
    const Fact stoneshell_facts[] = {{L"Duration", 5000}, {L"From Attribute", 2}, {L"Percentage", 10},
                                     {L"To Attribute", 5}};
    set_facts(717, stoneshell_facts, 4);

    // Searing Brand: a condition (the type of 736) that ticks for level x 2 + 40
    // and 0.4 of its applier's attribute 7 each second.
    shape({SIM_SEARING_BRAND, 736, world_get<u32>(details_of(736), DETAILS_STACKING), 1, 0});
    const GameModifier searing[] = {{ticking_code, level_linear_attr7, 40.0f, 2.0f, 0.4f, nullptr}};
    set_modifiers(SIM_SEARING_BRAND, searing, 1);
}
