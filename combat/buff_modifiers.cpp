/*
 * Reads a buff's modifiers out of the game's skill details into a Modifier list on its
 * SkillRecord, then applies such lists to attribute arrays. skill_modifiers triggers the import on
 * first use; it runs under one lock, gathers into an ImportResult, publishes that and sets the
 * imported flag last. attr_apply_skill_modifiers walks the list, asks combat_modifier_applies
 * about map, flags, traits and buffs, computes a value through formula_table and writes it through
 * combiner_table. modifier_tables_install fills both tables from the content constants, so those
 * have to be read first; until then applying a list changes nothing.
 */
#include "combat/buff_modifiers.h"
#include <windows.h>
#include <cmath>
#include <cstring>
#include "combat/agent.h"
#include "combat/agent_state.h"
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "combat/skill_table.h"
#include "combat/value_estimators.h"
#include "foundation/fault_guard.h"
#include "foundation/heap.h"
#include "host/game_functions.h"
#include "host/game_memory.h"

// ---- formulas and combiners ---------------------------------------------

ModifierFormula formula_table[FORMULA_TABLE_SIZE];
// Indexed by the attribute id itself, with entry 0 for "no attribute", while attribute arrays hold
// id N at N - 1. The table therefore needs ATTRIBUTE_IDS + 1 entries.
ModifierCombiner combiner_table[COMBINER_TABLE_SIZE];

// Before anything is installed every formula gives 0 and no combiner changes
// anything, whatever thread asks first.
static struct TablesAtStart {
    TablesAtStart()
    {
        // Before this constructor has run the entries are null, which modifier_value and
        // modifier_combine treat alike: value 0 and no change.
        for (ModifierFormula& f : formula_table)
            f = formula_zero;
        for (ModifierCombiner& c : combiner_table)
            c = formula_combine_none;
    }
} tables_at_start;

// Halves go away from zero: -2.5 becomes -floorf(3.0) = -3, where a plain floorf(x + 0.5f) would
// give -2.
f32 nearest(f32 x)
{
    return x < 0 ? -floorf(-x + 0.5f) : floorf(x + 0.5f);
}

// Ids count from 1. A null array, id 0 or an id past the end reads as 0, so a formula simply loses
// that term.
f32 attribute_of(const f32* attributes, u32 id)
{
    if (!attributes || id < 1 || id > ATTRIBUTE_IDS)
        return 0.0f;
    return attributes[id - 1];
}

// Without an agent the level is 0, which leaves a formula its c1 and attribute terms.
static f32 level_of(AgentRecord* agent)
{
    return agent ? (f32)agent_effective_level(agent) : 0.0f;
}

f32 formula_zero(AgentRecord*, AgentRecord*, const f32*, const Modifier*) { return 0.0f; }

// With level 80, c1 = 10 and c2 = 2 this gives 80 * 2 + 10 = 170.
f32 formula_level_linear(AgentRecord* agent, AgentRecord*, const f32*, const Modifier* m)
{
    return level_of(agent) * m->c2 + m->c1;
}

f32 formula_level_linear_attr7(AgentRecord* agent, AgentRecord*, const f32* attributes, const Modifier* m)
{
    return level_of(agent) * m->c2 + m->c1 + attribute_of(attributes, 7) * m->c3;
}

// Only the level is squared: at level 80 with c2 = 0.5 the level term is 6400 * 0.5 = 3200, to
// which c1 and the attribute term are added.
f32 formula_level_square_attr7(AgentRecord* agent, AgentRecord*, const f32* attributes, const Modifier* m)
{
    f32 lvl = level_of(agent);
    return lvl * lvl * m->c2 + m->c1 + attribute_of(attributes, 7) * m->c3;
}

f32 formula_level_linear_attr1(AgentRecord* agent, AgentRecord*, const f32* attributes, const Modifier* m)
{
    return level_of(agent) * m->c2 + m->c1 + attribute_of(attributes, 1) * m->c3;
}

f32 formula_level_square_attr1(AgentRecord* agent, AgentRecord*, const f32* attributes, const Modifier* m)
{
    f32 lvl = level_of(agent);
    return lvl * lvl * m->c2 + m->c1 + attribute_of(attributes, 1) * m->c3;
}

f32 formula_constant(AgentRecord*, AgentRecord*, const f32*, const Modifier* m) { return m->c1; }

// For modifiers built from facts c1 is already a fraction: 13 percent of 1005 is 130.65, which
// rounds to 131.
f32 formula_attribute_share(AgentRecord*, AgentRecord*, const f32* attributes, const Modifier* m)
{
    return nearest(attribute_of(attributes, m->second_attribute) * m->c1);
}

// The comparison is strict: with c2 = 0.9 an agent at exactly 0.9 gets 0. No agent also gives 0.
f32 formula_value_if_health_above(AgentRecord* agent, AgentRecord*, const f32*, const Modifier* m)
{
    return agent && agent->health_fraction > m->c2 ? m->c1 : 0.0f;
}

f32 formula_combine_none(f32 current, f32) { return current; }
f32 formula_combine_add(f32 current, f32 value) { return current + value; }

// Keeps a running factor in the array. Starting from 0, a value of 150 stores 1.5 and a following
// 120 makes it 1.8.
f32 formula_combine_percent(f32 current, f32 value)
{
    // 0 means that no percentage has been applied yet, so the product starts from 1.
    if (current == 0.0f)
        current = 1.0f;
    // A real 0 percent must not store 0, or the next modifier would take the slot for an untouched
    // one and start again from 1. A tiny factor keeps the result near 0.
    if (value == 0.0f)
        value = 0.000001f;
    return value / 100.0f * current;
}

// formula_kind comes from the game's data, so it is checked before it indexes the table. Kinds
// without an installed formula give 0.
f32 modifier_value(AgentRecord* agent, AgentRecord* other, const f32* attributes, const Modifier* m)
{
    if (m->formula_kind >= FORMULA_TABLE_SIZE)
        return 0.0f;
    ModifierFormula f = formula_table[m->formula_kind];
    return f ? f(agent, other, attributes, m) : 0.0f;
}

void modifier_combine(f32* attributes, u32 id, f32 value)
{
    if (!attributes || id < 1 || id > ATTRIBUTE_IDS)
        return;
    // The id picks the combiner directly but the array element at id - 1.
    if (ModifierCombiner c = combiner_table[id])
        attributes[id - 1] = c(attributes[id - 1], value);
}

static void set_formula(u32 slot, ModifierFormula f)
{
    // Slots come from the game's content: one beyond the table names nothing.
    if (slot < FORMULA_TABLE_SIZE)
        formula_table[slot] = f;
}

// Has to run again if the content constants change, since the slot numbers are copied into the
// table positions only here.
void modifier_tables_install(CombatState* cs)
{
    const u32* slots = cs->constants.formula_slots; // 2492, 723, 35149, 69, 751, 9148, second of 35149
    set_formula(slots[0], formula_level_linear);
    set_formula(slots[4], formula_level_linear);
    set_formula(slots[1], formula_level_linear_attr7);
    set_formula(slots[2], formula_level_square_attr7);
    set_formula(slots[3], formula_constant);
    set_formula(slots[5], formula_level_linear_attr1);
    set_formula(slots[6], formula_level_square_attr1);
    // The two fixed kinds are written after the content slots, so a slot that happens to have the
    // same number cannot replace them.
    formula_table[FORMULA_ATTRIBUTE_SHARE] = formula_attribute_share;
    formula_table[FORMULA_HEALTH_ABOVE] = formula_value_if_health_above;
    combiner_table[0] = formula_combine_none;
    // Ids 1 to 20 are sums; ids from 21 up are factors and multiply.
    for (u32 id = 1; id <= ATTRIBUTE_IDS; id++)
        combiner_table[id] = id >= 21 ? formula_combine_percent : formula_combine_add;
}

// ---- the import -----------------------------------------------------------

// A content constant that was never read (0, or the 0xFFFF of "absent")
// matches no game value.
static int constant_is(u32 constant, u32 value)
{
    return constant != 0 && constant != 0xFFFF && constant == value;
}

// Translates the game's attribute code into the simulation's id, or 0 when the code is unknown.
// The fixed pairs are tried first and win over the constants; several codes may share one id, as
// 14 and 15 both give 1.
static u32 mapped_attribute(const ContentConstants& k, u32 code)
{
    struct Fixed { u32 code, id; };
    static const Fixed fixed[] = {
        { 1, 11 }, { 14, 1 }, { 15, 1 }, { 16, 2 }, { 17, 2 }, { 18, 3 }, { 19, 3 }, { 20, 4 }, { 21, 4 },
        { 10, 5 }, { 11, 5 }, { 12, 6 }, { 13, 6 }, { 6, 7 }, { 7, 7 }, { 4, 8 }, { 5, 8 }, { 8, 9 }, { 9, 9 },
    };
    for (const Fixed& f : fixed)
        if (f.code == code)
            return f.id;
    // Ids 12 to 22 take the codes of the reference skills' modifiers.
    const u32 read[11] = {
        k.modifier_words_first[0], k.modifier_words_first[1], k.modifier_words_first[4], k.modifier_words_second[2],
        k.modifier_words_first[2], k.modifier_words_second[0], k.modifier_words_first[10], k.modifier_words_third[1],
        k.modifier_words_third[0], k.modifier_words_first[3], k.modifier_words_second[1],
    };
    // The position in the array decides the id: a match at index 2 gives 12 + 2 = 14. Reordering
    // the entries would therefore renumber attributes.
    for (u32 i = 0; i < 11; i++)
        if (constant_is(read[i], code))
            return 12 + i;
    return 0;
}

// Relies on SPECIAL_S1 to SPECIAL_S8 being consecutive and in the order of this array: a match at
// index 2 gives SPECIAL_S1 + 2, which is SPECIAL_S3.
static u32 special_code(const ContentConstants& k, u32 code)
{
    const u32 specials[8] = {
        k.modifier_words_first[5], k.modifier_words_second[3], k.modifier_words_first[6], k.modifier_words_first[7],
        k.modifier_words_second[4], k.modifier_words_second[5], k.modifier_words_first[8], k.modifier_words_first[9],
    };
    for (u32 i = 0; i < 8; i++)
        if (constant_is(specials[i], code))
            return SPECIAL_S1 + i;
    return 0;
}

// The game's entry of 72 bytes.
struct GameModifierEntry {
    // The field order and widths mirror the game's memory, since read_modifiers copies an entry
    // over this struct byte for byte.
    u32 attribute_code;
    u32 formula_kind;
    f32 c1, c2, c3;
    u32 map_mode;
    u64 value_record;
    u64 source_trait;
    u32 flags;
    // Fills the gap after flags, so that target_trait starts at byte 48, on an 8-byte boundary.
    u32 pad;
    u64 target_trait;
    u64 source_buff;
    u64 target_buff;
};
static_assert(sizeof(GameModifierEntry) == GAME_MODIFIER_ENTRY_BYTES, "game modifier entries are 72 bytes");

// The buff fields and flags one import gathers before it publishes them.
struct ImportResult {
    u8 has_link, type, category, category_mark, crowd_control, squad_shared;
    // publish ORs these marks into the record, while fields such as type and max_stacks replace
    // what was there.
    u8 ticking, ticking_pair, gadget_ticks, sampled, pseudo_hits, sixth_flag;
    u16 max_stacks, stack_limit, stacking_type, proc_chance;
    u32 game_value;
    // Heap memory that passes to the SkillRecord in publish; null when no modifier was found.
    Modifier* list;
    u32 count;
};

// A null definition becomes id 0, which trait_holds and buff_holds read as "no condition".
static u32 definition_id(u64 def)
{
    return def ? game_def_get_id((const void*)def) : 0;
}

// Records a special code twice: on the modifier, so that it can be told apart in the list, and on
// the import, so that the skill as a whole carries the mark. S5 and S6 set ticking as well as
// their own mark.
static void mark_special(ImportResult* r, Modifier* m, u32 special)
{
    switch (special) {
    case SPECIAL_S3: case SPECIAL_S4: case SPECIAL_S7:
        r->ticking = 1, m->mark_a = (u8)special;
        break;
    case SPECIAL_S5:
        r->ticking = r->gadget_ticks = 1, m->mark_a = (u8)special;
        break;
    case SPECIAL_S6:
        r->ticking = r->ticking_pair = 1, m->mark_a = (u8)special;
        break;
    case SPECIAL_S8:
        r->sampled = 1, m->mark_b = 1;
        break;
    case SPECIAL_S2:
        r->pseudo_hits = 1, m->mark_c = 1;
        break;
    case SPECIAL_S1:
        r->sixth_flag = 1, m->mark_d = 1;
        break;
    default:
        break;
    }
}

static void copy_game_modifier(CombatState* cs, ImportResult* r, const GameModifierEntry& g, Modifier* m)
{
    const ContentConstants& k = cs->constants;
    m->formula_kind = g.formula_kind;
    m->c1 = g.c1, m->c2 = g.c2, m->c3 = g.c3;
    m->map_mode = g.map_mode;
    m->flags = g.flags;
    u32 id = mapped_attribute(k, g.attribute_code);
    u32 special = special_code(k, g.attribute_code);
    // An unmapped code is kept as it came; whether the entry takes part is decided by enabled, not
    // by this field.
    m->attribute_id = id ? id : g.attribute_code;
    m->enabled = id != 0 || special != 0;
    mark_special(r, m, special);
    if (g.value_record) {
        const void* v = (const void*)g.value_record;
        m->value_kind = game_record_get_kind(v);
        // A skill record is stored by its id, another kind by a word of the record, so value can
        // only be read together with value_kind.
        m->value = m->value_kind == CONTENT_SKILL ? game_def_get_id(v) : game_record_get_u32_14(v);
    }
    m->source_trait = definition_id(g.source_trait);
    m->target_trait = definition_id(g.target_trait);
    m->source_buff = definition_id(g.source_buff);
    m->target_buff = definition_id(g.target_buff);
    // Ids have to stay below the table sizes before anything looks them up by number.
    int traits_out = m->source_trait >= cs->size_kind76 || m->target_trait >= cs->size_kind76;
    int buffs_out = m->source_buff >= cs->skill_count || m->target_buff >= cs->skill_count;
    if (traits_out || buffs_out) {
        if (traits_out)
            m->source_trait = m->target_trait = 0;
        if (buffs_out)
            m->source_buff = m->target_buff = 0;
        // Clearing the ids alone would turn the condition into one that holds for everybody, so
        // the whole modifier is switched off too.
        m->attribute_id = 0;
        m->enabled = 0;
    }
}

// The named facts, by the name the game gives them.
enum FactName { FACT_TO, FACT_FROM, FACT_PERCENTAGE, FACT_ATTRIBUTE, FACT_STAT_INCREASE, FACT_HEALTH_PERCENT,
                // These values index both fact_names and KeptFacts, so the three must keep the
                // same order. FACT_OTHER lies one past the end and must not be used as an index;
                // read_facts skips it first.
                FACT_HEALTH_COMPARISON, FACT_PROC_CHANCE, FACT_NAMES, FACT_OTHER = FACT_NAMES };
static const wchar_t* const fact_names[FACT_NAMES] = {
    L"To Attribute", L"From Attribute", L"Percentage", L"Attribute", L"Stat Increase", L"Health Percent",
    L"Health Comparison", L"Proc Chance",
};
enum { FACT_ENTRY_BYTES = 32, FACT_VALUE_OFFSET = 24, FACT_NAME_CHARS = 32 };

// The entry starts with a pointer to the name. An unreadable pointer or character gives
// FACT_OTHER.
static FactName fact_name(const u8* entry)
{
    u64 text = 0;
    if (!guarded_copy(entry, 8, &text) || !text)
        return FACT_OTHER;
    wchar_t name[FACT_NAME_CHARS] = {};
    // Copied one character at a time, so that reading stops at the terminator and doesn't run on
    // into memory that may not be mapped. At most 31 characters are taken; the last stays 0 and
    // ends the string for wcscmp.
    for (u32 i = 0; i + 1 < FACT_NAME_CHARS; i++) {
        if (!guarded_copy((const u8*)text + 2 * i, 2, &name[i]))
            return FACT_OTHER;
        if (!name[i])
            break;
    }
    for (int n = 0; n < FACT_NAMES; n++)
        if (wcscmp(name, fact_names[n]) == 0)
            return (FactName)n;
    return FACT_OTHER;
}

struct KeptFacts {
    // 0 means "not seen yet", so a fact whose value is 0 never completes a group.
    f32 values[FACT_NAMES];
};

// Called after each fact that was read. Facts of a group may arrive in any order; once one group
// is complete a single modifier is written and the collection starts afresh. Fields not set here
// rely on the list having been zeroed.
static void emit_fact_modifiers(ImportResult* r, KeptFacts* kept, Modifier* list, u32 room)
{
    f32* v = kept->values;
    if (r->count >= room)
        return;
    Modifier* m = &list[r->count];
    if (v[FACT_PERCENTAGE] != 0 && v[FACT_FROM] != 0 && v[FACT_TO] != 0) {
        m->formula_kind = FORMULA_ATTRIBUTE_SHARE;
        m->attribute_id = (u32)v[FACT_TO];
        m->second_attribute = (u32)v[FACT_FROM];
        m->c1 = v[FACT_PERCENTAGE];
        m->enabled = 1;
    } else if (v[FACT_ATTRIBUTE] != 0 && v[FACT_STAT_INCREASE] != 0 && v[FACT_HEALTH_COMPARISON] != 0 &&
               v[FACT_HEALTH_PERCENT] != 0) {
        m->formula_kind = FORMULA_HEALTH_ABOVE;
        m->attribute_id = (u32)v[FACT_ATTRIBUTE];
        m->second_attribute = (u32)v[FACT_HEALTH_COMPARISON];
        m->c1 = v[FACT_STAT_INCREASE];
        m->c2 = v[FACT_HEALTH_PERCENT];
        m->enabled = 1;
    } else if (v[FACT_PROC_CHANCE] != 0) {
        // enabled stays 0, so attr_apply_skill_modifiers passes over this entry; the chance
        // reaches the record through proc_chance.
        m->formula_kind = FORMULA_PROC_CHANCE;
        m->c1 = v[FACT_PROC_CHANCE];
        r->proc_chance = (u16)v[FACT_PROC_CHANCE];
    } else {
        // No group is complete: the facts stay in kept and wait for the next one.
        return;
    }
    r->count++;
    // Left in place, these values would combine with later facts into a modifier that the game
    // doesn't list.
    memset(kept, 0, sizeof(*kept));
}

static void read_facts(ImportResult* r, const void* details, Modifier* list, u32 room)
{
    const void* facts = (const void*)game_skilldetails_get_facts(details);
    const u8* array = (const u8*)game_facts_get_array(facts);
    u16 count = game_facts_get_count(facts);
    if (!array)
        return;
    KeptFacts kept = {};
    for (u16 i = 0; i < count; i++) {
        const u8* entry = array + (u64)i * FACT_ENTRY_BYTES;
        FactName name = fact_name(entry);
        if (name == FACT_OTHER)
            continue;
        u32 raw = 0;
        if (!guarded_copy(entry + FACT_VALUE_OFFSET, 4, &raw))
            continue;
        // This fact holds the bits of a float, the others an integer in the low 16 bits. 90.0
        // becomes 0.9 here, to compare with health_fraction, and a Percentage of 13 becomes 0.13.
        if (name == FACT_HEALTH_PERCENT) {
            f32 f;
            memcpy(&f, &raw, 4);
            kept.values[name] = f / 100.0f;
        } else if (name == FACT_PERCENTAGE) {
            kept.values[name] = (f32)(u16)raw / 100.0f;
        } else {
            kept.values[name] = (f32)(u16)raw;
        }
        emit_fact_modifiers(r, &kept, list, room);
    }
}

static void read_buff_fields(CombatState* cs, ImportResult* r, const void* def, const void* details)
{
    const ContentConstants& k = cs->constants;
    r->has_link = game_read_at<u64>((u64)def, 0x50, 0) != 0;
    r->stacking_type = (u16)game_buff_get_pending(details);
    r->max_stacks = (u16)game_read_at<u32>((u64)details, 0x08, 0);
    // Only this stacking type allows more than one stack: with max_stacks 25 the limit is 25 for
    // it and 1 for any other type.
    r->stack_limit = constant_is(k.stacking_type_740, r->stacking_type) ? r->max_stacks : 1;
    r->game_value = game_skilldetails_get_u32_70(details);
    u32 category = game_skilldetails_get_category(details);
    r->category = (u8)category;
    r->category_mark = constant_is(k.categories[0], category) || constant_is(k.categories[1], category);
    r->crowd_control = constant_is(k.categories[4], category) || constant_is(k.categories[5], category) ||
                       constant_is(k.categories[6], category);
    u32 type = game_skilldetails_get_type(details);
    r->type = (u8)type;
    r->squad_shared = constant_is(k.type_740, type) || constant_is(k.type_736, type) ||
                      constant_is(k.type_46587, type) || constant_is(k.type_46668, type);
}

static void read_modifiers(CombatState* cs, ImportResult* r, const void* details)
{
    const u8* entries = (const u8*)game_skilldetails_get_modifiers(details);
    u16 game_count = entries ? game_skilldetails_get_modifier_count(details) : 0;
    const void* facts = (const void*)game_skilldetails_get_facts(details);
    u16 fact_count = game_facts_get_array(facts) ? game_facts_get_count(facts) : 0;
    // An upper bound: a game entry fills one place and a fact completes at most one modifier. Two
    // entries and three facts reserve five places, even if the facts yield only one.
    u32 room = (u32)game_count + fact_count;
    if (!room)
        return;
    Modifier* list = (Modifier*)heap_alloc((u64)room * sizeof(Modifier));
    // Both writers set just the fields they need and count on the rest being 0, such as enabled
    // and the condition ids.
    memset(list, 0, (u64)room * sizeof(Modifier));
    for (u16 i = 0; i < game_count; i++) {
        GameModifierEntry g;
        // An unreadable entry or an attribute code of 0 ends the game's list; the entries before
        // it are kept.
        if (!guarded_copy(entries + (u64)i * GAME_MODIFIER_ENTRY_BYTES, sizeof(g), &g) || g.attribute_code == 0)
            break;
        copy_game_modifier(cs, r, g, &list[r->count++]);
    }
    // Modifiers from facts go behind the game's own, continuing at r->count.
    read_facts(r, details, list, room);
    if (!r->count) {
        heap_free(list);
        return;
    }
    r->list = list;
}

// One import at a time: the worker, the save thread and the 10 ms thread may
// all reach a record's first use together.
static SRWLOCK import_lock = SRWLOCK_INIT;

// The volatile read makes the compiler fetch the flag anew at each call, since another thread may
// set it in between.
static int imported(const SkillRecord* s)
{
    return *(volatile const u8*)&s->modifiers_imported != 0;
}

// Runs under import_lock and before the imported flag is set, so readers that check the flag don't
// see a half-filled record.
static void publish(SkillRecord* s, const ImportResult& r)
{
    s->is_buff = 1;
    s->has_link = r.has_link;
    s->stacking_type = r.stacking_type;
    s->max_stacks = r.max_stacks;
    s->stack_limit = r.stack_limit;
    s->game_value = r.game_value;
    s->category = r.category;
    s->category_mark = r.category_mark;
    // ORed, so a mark the record already carries survives an import that doesn't find it.
    s->crowd_control |= r.crowd_control;
    s->type = r.type;
    s->squad_shared |= r.squad_shared;
    s->ticking |= r.ticking;
    s->ticking_pair |= r.ticking_pair;
    s->gadget_ticks |= r.gadget_ticks;
    s->sampled |= r.sampled;
    s->pseudo_hits |= r.pseudo_hits;
    s->sixth_flag |= r.sixth_flag;
    // Without a proc chance fact the record keeps the chance and estimator it had.
    if (r.proc_chance) {
        s->proc_chance = r.proc_chance;
        if (constant_is(combat_state_get()->constants.type_46587, r.type))
            s->tick_estimator = skill_estimate_proc_chance;
    }
    s->modifier_count = r.count;
    s->modifiers = r.list;
}

// The caller holds import_lock. The flag is set for skills that aren't buffs too, which leaves
// them without a new list but saves looking again.
static void import_locked(CombatState* cs, SkillRecord* s)
{
    void* def = s->definition ? s->definition : game_content_lookup(CONTENT_SKILL, s->id);
    if (!def)
        return; // a later call tries again
    s->definition = def;
    const void* details = (const void*)game_skilldef_get_details(def);
    u64 effect = game_read_at<u64>((u64)details, 0x20, 0);
    if (effect && game_skilldef_is_buff(def)) {
        ImportResult r = {};
        read_buff_fields(cs, &r, def, details);
        read_modifiers(cs, &r, details);
        publish(s, r);
    }
    // The record's fields must be visible to other threads before the flag; the barrier in
    // skill_modifiers is the reading side of this.
    MemoryBarrier();
    *(volatile u8*)&s->modifiers_imported = 1;
}

void skill_import_modifiers(SkillRecord* skill)
{
    // Quick way out without the lock once the import is done.
    if (!skill || imported(skill))
        return;
    AcquireSRWLockExclusive(&import_lock);
    // Asked again under the lock: another thread may have finished the import while this one
    // waited, and a second run would replace a list that readers already hold.
    if (!imported(skill))
        import_locked(combat_state_get(), skill);
    ReleaseSRWLockExclusive(&import_lock);
}

// The list belongs to the record and must not be freed by the caller. The skill must not be null.
// While the definition can't be found the result is null with count 0, and a later call may
// succeed.
const Modifier* skill_modifiers(SkillRecord* skill, u32* count)
{
    skill_import_modifiers(skill);
    if (!imported(skill)) {
        *count = 0;
        return nullptr;
    }
    MemoryBarrier();
    *count = skill->modifier_count;
    return (const Modifier*)skill->modifiers;
}

// ---- applicability --------------------------------------------------------

// Buff marks (buff_marks_of_skill): the categories of 31413, 72113, 72110 and
// 72118, the boon and the condition type.
enum { MARK_CLEANSE_BLOCK = 5, MARK_PVE = 6, MARK_WVW = 7, MARK_RESTRICTED = 8, MARK_BOON = 9, MARK_CONDITION = 10 };

// The first mark found decides, so PvE wins over WvW and WvW over restricted.
static u32 target_map_classes(const AgentRecord* target)
{
    if (!target)
        return 0;
    if (target->buff_marks[MARK_PVE])
        return MAP_CLASS_PVE;
    if (target->buff_marks[MARK_WVW])
        return MAP_CLASS_WVW;
    if (target->buff_marks[MARK_RESTRICTED])
        return MAP_CLASS_RESTRICTED;
    return 0; // the current map's
}

// Trait 0 is no condition. Any other trait fails for a missing agent and for one that isn't a
// player.
static int trait_holds(const AgentRecord* agent, u32 trait)
{
    return !trait || (agent && agent->kind == AGENT_KIND_PLAYER && agent_has_trait(agent, trait));
}

static int buff_holds(const AgentRecord* agent, u32 buff)
{
    return !buff || (agent && agent_has_buff(agent, buff));
}

// Every condition has to hold. When a list is applied, target is the bearer of the buff and source
// the agent it came from.
int combat_modifier_applies(AgentRecord* source, AgentRecord* target, const Modifier* m)
{
    CombatState* cs = combat_state_get();
    if (!combat_modifier_mode_applies(cs, m->map_mode, target_map_classes(target)))
        return 0;
    // A missing target counts as "not a player": MODIFIER_NOT_PLAYERS lets it through and
    // MODIFIER_NOT_OTHERS rejects it.
    int player = target && target->kind == AGENT_KIND_PLAYER;
    if ((m->flags & MODIFIER_NOT_PLAYERS) && player)
        return 0;
    if ((m->flags & MODIFIER_NOT_OTHERS) && !player)
        return 0;
    if ((m->flags & MODIFIER_NEEDS_BOON) && !(target && target->buff_marks[MARK_BOON]))
        return 0;
    if ((m->flags & MODIFIER_NEEDS_CONDITION) && !(target && target->buff_marks[MARK_CONDITION]))
        return 0;
    return trait_holds(source, m->source_trait) && trait_holds(target, m->target_trait) &&
           buff_holds(source, m->source_buff) && buff_holds(target, m->target_buff);
}

// ---- applying a list ------------------------------------------------------

static int mode_passes(const ContentConstants& k, const SkillRecord* s, u64 mode_or_source)
{
    int first = constant_is(k.type_46587, s->type);
    int second = constant_is(k.type_46668, s->type);
    // mode_or_source carries either a small mode number or a game agent's address. Each consumable
    // type passes only in its own mode; other types pass only when neither mode is given.
    if (mode_or_source == MODIFIER_MODE_FIRST_CONSUMABLE)
        return first;
    if (mode_or_source == MODIFIER_MODE_SECOND_CONSUMABLE)
        return second;
    return !first && !second;
}

void attr_apply_skill_modifiers(f32* attributes, SkillRecord* skill, AgentRecord* bearer, u64 mode_or_source)
{
    if (!attributes || !skill || !bearer)
        return;
    CombatState* cs = combat_state_get();
    u32 count = 0;
    // Has to come before mode_passes, because the import is what fills in skill->type.
    const Modifier* list = skill_modifiers(skill, &count);
    if (!mode_passes(cs->constants, skill, mode_or_source))
        return;
    // An override that returns nonzero has done the work itself, and the list is left alone.
    if (skill->attribute_override && skill->attribute_override(bearer, attributes, 0, mode_or_source))
        return;
    if (constant_is(cs->constants.type_736, skill->type) && bearer->buff_marks[MARK_CLEANSE_BLOCK])
        return;
    // Most stacks carry no enabled modifier: the source is looked up in the
    // game only for the first one that is.
    AgentRecord* source = nullptr;
    // Formulas read the bearer's attributes[1] while results go to attributes. Without that array
    // they read the one being written, so earlier modifiers in the list then influence later ones.
    const f32* derived = bearer->attributes[1] ? bearer->attributes[1] : attributes;
    for (u32 i = 0; i < count; i++) {
        const Modifier* m = &list[i];
        if (!m->enabled)
            continue;
        // Values above the two modes are agent addresses. If the lookup finds no agent, source
        // stays null and conditions on the source's traits or buffs fail.
        if (!source)
            source = mode_or_source > MODIFIER_MODE_SECOND_CONSUMABLE
                         ? combat_agent_from_game(cs, (void*)mode_or_source) : cs->none_agent;
        if (!combat_modifier_applies(source, bearer, m))
            continue;
        // The bearer is passed as the agent, so level, health and attributes in the formulas are
        // the bearer's, not the source's.
        f32 v = modifier_value(bearer, source, derived, m);
        // With the additive combiner, a value of 150 for id 1 turns attributes[0] from 1000 into
        // 1150.
        modifier_combine(attributes, m->attribute_id, v);
        // Reached only by a modifier that was applied; one that was disabled or whose conditions
        // failed doesn't end the list.
        if (m->flags & MODIFIER_STOP)
            break;
    }
}
