/*
 * Turns buffs and skills into estimated values and supplies attribute overrides for single skills.
 * combat_estimates_connect only stores pointers; during the skill table's build,
 * value_estimators_install writes estimators, overrides and coefficients into the records. At run
 * time the buff hooks enter through the value_ functions, which lead to skill_estimate_tick_value
 * or a record's tick_estimator. The per-skill estimators share one path: a gate on the bearer, a
 * base value, then the percent modifiers. From the value_ functions -1 means no estimate, while 0
 * is an estimate of nothing.
 */
#include "combat/value_estimators.h"
#include <cmath>
#include "combat/agent.h"
#include "combat/agent_state.h"
#include "combat/buff_modifiers.h"
#include "combat/buff_visitors.h"
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "combat/fight_history.h"
#include "combat/skill_table.h"
#include "foundation/digest.h"
#include "foundation/fault_guard.h"
#include "foundation/main_state.h"
#include "host/game_functions.h"
#include "host/game_memory.h"

enum { LEVEL_TABLE_ENTRIES = 128, PLAYER_HEALTH_SCALE = 15922 };

static CombatState* cs_get()
{
    return combat_state_get();
}

static const f32* published(const AgentRecord* a)
{
    return a ? a->attributes[2] : nullptr;
}

static f32 level_entry(u32 level)
{
    const f32* levels = cs_get()->level_table;
    return levels && level < LEVEL_TABLE_ENTRIES ? levels[level] : 0.0f;
}

f32 agent_level_ratio(AgentRecord* agent)
{
    if (!agent)
        return 0.0f;
    u32 level = agent_level(agent);
    u32 effective = agent_effective_level(agent);
    f32 divisor = level_entry(level);
    // A zero entry (or a level beyond the table) has no ratio.
    if (divisor == 0.0f)
        return 0.0f;
    // An effective level above the own level counts as the own one, so the ratio is then 1. Level
    // 80 with effective level 60 gives entry 60 divided by entry 80.
    return level_entry(effective < level ? effective : level) / divisor;
}

// ---- one tick of a buff ---------------------------------------------------

static f32 capped_percent(f32 v)
{
    // Turns -30 into 0.7 and 50 into 1.5. The floor at -100 keeps the factor from going negative;
    // there is no upper cap.
    return 1.0f + (v < -100.0f ? -100.0f : v) / 100.0f;
}

// Modifiers with mark_c or mark_d count per second only, the others per tick only. Among the
// latter S5 needs a moving target and S6 one that is not moving, unless forced lets both through;
// S7 counts on samples 0, 3, 6 and so on. With no target S6 counts and S7 does not.
static int counts(const Modifier* m, AgentRecord* target, int per_second, u8 forced)
{
    if (m->mark_c || m->mark_d)
        return per_second;
    if (per_second)
        return 0;
    switch (m->mark_a) {
    case SPECIAL_S3: case SPECIAL_S4: return 1;
    case SPECIAL_S5: return forced || (target && target->moving);
    case SPECIAL_S6: return forced || !(target && target->moving);
    case SPECIAL_S7: return target && target->sample_count % 3 == 0;
    default: return 0;
    }
}

static f32 target_scale(AgentRecord* target)
{
    // Players are measured against a fixed 15922 scaled by level, other agents against their own
    // maximum health.
    if (target && target->kind == AGENT_KIND_PLAYER)
        return agent_level_ratio(target) * PLAYER_HEALTH_SCALE;
    return target ? agent_max_health(target, 1) : 0.0f;
}

// Sums the modifiers that apply and count, each times the span in seconds. Returns -1 if the buff
// has none of the three flags, no attributes are published or nothing counted.
f32 skill_estimate_tick_value(u32 buff_id, u32 ms, AgentRecord* source, AgentRecord* target, int per_second, u8 forced)
{
    CombatState* cs = cs_get();
    SkillRecord* rec = skill_record_get(cs, buff_id);
    u32 count = 0;
    const Modifier* list = skill_modifiers(rec, &count);
    if (!rec->ticking && !rec->pseudo_hits && !rec->sixth_flag)
        return -1.0f;
    // An agent without published attributes borrows those of none_agent, but the level ratio is
    // still taken from source, so a null source scales to 0.
    const f32* src_attr = published(source) ? published(source) : published(cs->none_agent);
    const f32* dst_attr = published(target) ? published(target) : published(cs->none_agent);
    if (!src_attr || !dst_attr)
        return -1.0f;
    f32 r = agent_level_ratio(source);
    // modifier_value is handed attributes 1 and 7 alone, at index id - 1 and scaled by the
    // source's level ratio; the other entries stay 0.
    f32 local[ATTRIBUTE_IDS] = {};
    local[0] = r * src_attr[0];
    local[6] = r * src_attr[6];
    f32 o = 1.0f;
    int condition = rec->type == cs->constants.type_736;
    if (condition) {
        // A stored 0 at index 21 is read as 1, or it would wipe out the value. With -33 at index
        // 16 and 20 at index 14 the product is then 0.67 * 1 * 1.2 = 0.804.
        f32 taken = dst_attr[21] != 0.0f ? dst_attr[21] : 1.0f;
        o = capped_percent(dst_attr[16]) * taken * capped_percent(src_attr[14]);
    }
    f32 d = per_second ? 1000.0f : (f32)ms;
    // Time is rounded up to whole 40 ms steps: 1010 ms becomes 26 steps, 1.04 s.
    f32 span = ceilf(d / 40.0f) * 40.0f / 1000.0f;
    f32 result = 0.0f;
    int counted = 0;
    for (u32 i = 0; i < count; i++) {
        const Modifier* m = &list[i];
        if (!combat_modifier_applies(source, target, m))
            continue;
        if (counts(m, target, per_second, forced)) {
            f32 v = modifier_value(source, target, local, m);
            if (m->mark_a == SPECIAL_S3)
                v *= target_scale(target);
            else if (condition)
                v *= o;
            counted = 1;
            if (v != 0.0f)
                result += span * v;
        }
        // Only a modifier that applies can end the list, whether or not it counted.
        if (m->flags & MODIFIER_STOP)
            break;
    }
    return counted ? result : -1.0f;
}

// With x = 100, 10 at the bearer's index 18 and -20 at the third agent's index 19 the result is
// 100 * 1.1 * 0.8 = 88. A missing agent contributes a factor of 1.
f32 skill_estimate_apply_percent_modifiers(AgentRecord* bearer, AgentRecord* third, f32 x)
{
    const f32* b = published(bearer);
    const f32* t = published(third);
    f32 bearer_factor = b ? capped_percent(b[18]) : 1.0f;
    f32 third_factor = t ? capped_percent(t[19]) : 1.0f;
    return nearest(x * bearer_factor * third_factor);
}

f32 attr_level_scaled_attribute1(AgentRecord* agent)
{
    CombatState* cs = cs_get();
    if (!agent)
        return 0.0f;
    // An agent with a master uses the master's attribute and level ratio; none_agent as master
    // counts as having none.
    AgentRecord* q = agent->master && agent->master != cs->none_agent ? agent->master : agent;
    const f32* p = published(q);
    return p ? nearest(agent_level_ratio(q) * p[0]) : 0.0f;
}

// ---- per-skill estimators -------------------------------------------------

struct Coefficients {
    f32 c1, c2, c3;
};

static Coefficients coefficient_set(const SkillRecord* s, int second)
{
    if (second)
        return { s->coefficient_2, (f32)s->coefficient_2_a, (f32)s->coefficient_2_b };
    return { s->coefficient_1, (f32)s->coefficient_1_a, (f32)s->coefficient_1_b };
}

static Coefficients by_map(const SkillRecord* s)
{
    // The second set holds for WvW maps, the first for the rest.
    return coefficient_set(s, cs_get()->map_wvw != 0);
}

static f32 scaled(AgentRecord* x, const Coefficients& c)
{
    f32 lvl = x ? (f32)agent_effective_level(x) : 0.0f;
    // A scaled attribute of 2000 at level 80 with { 5, 0.0075, 0.0666 } gives 133.2 + 48 + 5 =
    // 186.2. The level is x's own even where the attribute is its master's; without an agent only
    // c1 remains.
    return attr_level_scaled_attribute1(x) * c.c3 + lvl * lvl * c.c2 + c.c1;
}

static int gate(AgentRecord* bearer, u32 skill_id, u32 ms, AgentRecord* keyed_with)
{
    // Passing may hold the gate shut for ms, so callers put conditions that can reject the hit
    // before it. A closed gate makes the base 0, not -1.
    return bearer && agent_throttle(bearer, skill_id, ms, keyed_with);
}

static f32 finish(AgentRecord* bearer, AgentRecord* third, f32 b)
{
    return skill_estimate_apply_percent_modifiers(bearer, third, b);
}

static SkillRecord* record(u32 skill_id)
{
    return skill_record_get(cs_get(), skill_id);
}

f32 skill_estimate_by_applier(AgentRecord* applier, AgentRecord* bearer, AgentRecord* third, u32 skill_id)
{
    f32 b = gate(bearer, skill_id, 0, nullptr) ? scaled(applier, by_map(record(skill_id))) : 0.0f;
    return finish(bearer, third, b);
}

enum { TRAIT_SHARED_ESTIMATE = 1130 };

f32 skill_estimate_by_bearer_when_applier_buffed(AgentRecord* applier, AgentRecord* bearer, AgentRecord* third, u32 skill_id)
{
    // The trait is tested before the gate, so an applier without it uses up no 40 ms window. The
    // base comes from the bearer, not the applier.
    int pass = applier && agent_has_trait(applier, TRAIT_SHARED_ESTIMATE) && gate(bearer, skill_id, 40, third);
    f32 b = pass ? scaled(bearer, by_map(record(skill_id))) : 0.0f;
    return finish(bearer, third, b);
}

f32 skill_estimate_by_applier_low_health_double(AgentRecord* applier, AgentRecord* bearer, AgentRecord* third, u32 skill_id)
{
    f32 b = 0.0f;
    if (gate(bearer, skill_id, 0, nullptr)) {
        b = scaled(applier, by_map(record(skill_id)));
        if (third && third->health_fraction < 0.5f)
            b *= 2.0f;
    }
    return finish(bearer, third, b);
}

f32 skill_estimate_by_applier_1000ms(AgentRecord* applier, AgentRecord* bearer, AgentRecord* third, u32 skill_id)
{
    f32 b = gate(bearer, skill_id, 1000, nullptr) ? scaled(applier, coefficient_set(record(skill_id), 0)) : 0.0f;
    return finish(bearer, third, b);
}

f32 skill_estimate_by_applier_fixed(AgentRecord* applier, AgentRecord* bearer, AgentRecord* third, u32 skill_id)
{
    // The coefficients are built in, so this skill's slot has rows_skill 0 and reads none.
    f32 b = gate(bearer, skill_id, 500, nullptr) ? scaled(applier, { 5.0f, 0.0075f, 0.0666f }) : 0.0f;
    return finish(bearer, third, b);
}

f32 skill_estimate_by_bearer_500ms(AgentRecord*, AgentRecord* bearer, AgentRecord* third, u32 skill_id)
{
    f32 b = gate(bearer, skill_id, 500, nullptr) ? scaled(bearer, coefficient_set(record(skill_id), 0)) : 0.0f;
    return finish(bearer, third, b);
}

f32 skill_estimate_by_bearer_master_coefficients(AgentRecord* applier, AgentRecord* bearer, AgentRecord* third, u32 skill_id)
{
    f32 b = 0.0f;
    if (gate(bearer, skill_id, 0, nullptr)) {
        CombatState* cs = cs_get();
        // Here the second set does not depend on the map: it is taken when the applier is the
        // bearer's own master.
        int master = applier && bearer->master && bearer->master != cs->none_agent && applier == bearer->master;
        b = scaled(bearer, coefficient_set(record(skill_id), master));
    }
    return finish(bearer, third, b);
}

enum { PROC_GATE_MS = 2000 };

f32 skill_estimate_proc_chance(AgentRecord* applier, AgentRecord* bearer, AgentRecord* third, u32 skill_id)
{
    f32 b = 0.0f;
    SkillRecord* s = record(skill_id);
    // Only a bearer in combat can proc; the chance is rolled before the gate
    // so that a failed roll does not hold the gate shut.
    if (bearer && bearer->in_combat && random_float(0.0f, 100.0f) < (f32)s->proc_chance &&
        gate(bearer, skill_id, PROC_GATE_MS, nullptr))
        b = (applier ? (f32)agent_effective_level(applier) : 0.0f) * 4.0625f;
    return finish(bearer, third, b);
}

void skill_hook_mark_attacker(SkillRecord*, AgentRecord* attacker, AgentRecord* target)
{
    if (attacker && target)
        target->defiance_source_instance = attacker->instance;
}

// ---- attribute overrides --------------------------------------------------

static void add(f32* attributes, u32 id, f32 v)
{
    // Ids count from 1 and the array from 0; an id outside the range is ignored.
    if (id >= 1 && id <= ATTRIBUTE_IDS)
        attributes[id - 1] += v;
}

static f32 base_of(const AgentRecord* agent, u32 id)
{
    return attribute_of(agent->attributes[0], id);
}

static int wears(const AgentRecord* agent, u32 kind)
{
    return kind < sizeof(agent->gear_kind_marks) && agent->gear_kind_marks[kind] != 0;
}

// Returns 0, so the modifier list is still applied as well. A base attribute 2 of 1000 adds 100 to
// attribute 5.
int attr_adjust_skill_29502(AgentRecord* agent, f32* attributes, u32, u64)
{
    if (agent_has_trait(agent, 2011)) {
        add(attributes, 5, 0.1f * base_of(agent, 2));
        add(attributes, 7, 0.1f * base_of(agent, 1));
    }
    return 0;
}

int attr_override_skill_33983(AgentRecord*, f32* attributes, u32, u64)
{
    add(attributes, 16, -75.0f);
    add(attributes, 17, -50.0f);
    return 1;
}

// The result is 1 even without the trait, so the buff then changes no attribute instead of falling
// back to its modifier list.
int attr_override_skill_42246(AgentRecord* agent, f32* attributes, u32, u64)
{
    if (agent_has_trait(agent, 1900)) {
        f32 v = cs_get()->map_wvw ? 75.0f : 150.0f;
        add(attributes, 1, v);
        add(attributes, 7, v);
    }
    return 1;
}

int attr_override_skill_35002(AgentRecord* agent, f32* attributes, u32, u64)
{
    if (agent->defiance_state == 0 && (agent->species == 16286 || agent->species == 16246)) {
        add(attributes, 16, -80.0f);
        add(attributes, 17, -80.0f);
    }
    return 1;
}

int attr_override_skill_14049(AgentRecord* agent, f32* attributes, u32, u64)
{
    add(attributes, 7, 120.0f);
    if (wears(agent, 14) || wears(agent, 5))
        add(attributes, 7, 120.0f);
    return 1;
}

int attr_override_skill_14257(AgentRecord* agent, f32* attributes, u32, u64)
{
    add(attributes, 9, 120.0f);
    if (wears(agent, 0))
        add(attributes, 7, 120.0f);
    return 1;
}

int attr_override_skill_13732(AgentRecord* agent, f32* attributes, u32, u64)
{
    add(attributes, 7, 120.0f);
    if (wears(agent, 12))
        add(attributes, 7, 120.0f);
    return 1;
}

int attr_override_skill_26589(AgentRecord* agent, f32* attributes, u32, u64)
{
    u32 n = 0;
    for (u8 mark : agent->gear_kind_marks)
        n += mark != 0;
    // No marked kind gives 0, one gives 5, two or more give 7.5 on PvE maps and 10 elsewhere.
    f32 v = n >= 1 ? 5.0f : 0.0f;
    if (n > 1)
        v += cs_get()->map_pve ? 2.5f : 5.0f;
    static const u32 ids[3] = { 14, 15, 19 };
    for (u32 id : ids)
        add(attributes, id, v);
    return 1;
}

int attr_override_skill_63360(AgentRecord* agent, f32* attributes, u32, u64)
{
    add(attributes, 7, 90.0f);
    if (wears(agent, 11))
        add(attributes, 7, 90.0f);
    // Taken from the base attribute 7, so the 90 or 180 added above does not raise it: a base of
    // 1000 gives 70.
    add(attributes, 6, 0.07f * base_of(agent, 7));
    return 1;
}

// ---- the installer --------------------------------------------------------

int content_skill_value(u32 skill_id, u32 row, f32* value, i32* a, i32* b)
{
    void* def = game_content_lookup(CONTENT_SKILL, skill_id);
    const void* details = (const void*)game_skilldef_get_details(def);
    const u8* rows = (const u8*)game_skilldetails_get_rows(details);
    u32 stride = (u32)(main_state_get()->pattern_results[PR_VALUE_ROW_STRIDE] & 0xFF);
    if (!rows || !stride || row >= game_skilldetails_get_row_count(details))
        return 0;
    const u8* at = rows + (u64)row * stride;
    // Read into a local first, so the caller's values change only after a complete read.
    struct { f32 value; i32 a, b; } read;
    if (!guarded_copy(at, sizeof(read), &read))
        return 0;
    *value = read.value, *a = read.a, *b = read.b;
    return 1;
}

static SkillRecord* slot_record(CombatState* cs, u32 id)
{
    // Entry 0 stands for every id beyond the table and gets no callbacks.
    return id && id < cs->skill_count ? &cs->skills[id] : nullptr;
}

static void read_coefficients(SkillRecord* s, u32 from_skill, u32 row_1, u32 row_2)
{
    // A row that cannot be read leaves its three fields as they were, which is 0 in a newly built
    // table.
    content_skill_value(from_skill, row_1, &s->coefficient_1, &s->coefficient_1_a, &s->coefficient_1_b);
    content_skill_value(from_skill, row_2, &s->coefficient_2, &s->coefficient_2_a, &s->coefficient_2_b);
}

// rows_skill names the skill whose value rows supply the two coefficient sets, which may be
// another one: 26646 uses rows 1 and 3 of 28027. With 0 no rows are read.
struct EstimatorSlot {
    u32 skill;
    SkillHitEstimator hit;
    SkillTickEstimator tick;
    u32 rows_skill, row_1, row_2;
};

static const EstimatorSlot estimator_slots[] = {
    { 26646, skill_estimate_by_applier, nullptr, 28027, 1, 3 },
    { 13036, skill_estimate_by_bearer_when_applier_buffed, nullptr, 14191, 0, 1 },
    { 13054, skill_estimate_by_bearer_when_applier_buffed, nullptr, 14191, 0, 1 },
    { 13094, skill_estimate_by_bearer_when_applier_buffed, nullptr, 14191, 0, 1 },
    { 13095, skill_estimate_by_bearer_when_applier_buffed, nullptr, 14191, 0, 1 },
    { 13133, skill_estimate_by_bearer_when_applier_buffed, nullptr, 14191, 0, 1 },
    { 21780, skill_estimate_by_bearer_when_applier_buffed, nullptr, 14191, 0, 1 },
    { 72975, skill_estimate_by_applier_low_health_double, nullptr, 72975, 0, 1 },
    { 45026, nullptr, skill_estimate_by_applier_1000ms, 45026, 0, 0 },
    { 51692, nullptr, skill_estimate_by_applier_fixed, 0, 0, 0 },
    { 30285, nullptr, skill_estimate_by_bearer_500ms, 30566, 4, 5 },
    { 13814, nullptr, skill_estimate_by_bearer_master_coefficients, 13814, 4, 2 },
};

struct OverrideSlot {
    u32 skill;
    SkillAttributeOverride fn;
};

static const OverrideSlot override_slots[] = {
    { 13732, attr_override_skill_13732 }, { 14049, attr_override_skill_14049 },
    { 14257, attr_override_skill_14257 }, { 26589, attr_override_skill_26589 },
    { 63360, attr_override_skill_63360 }, { 29502, attr_adjust_skill_29502 },
    { 42246, attr_override_skill_42246 }, { 33983, attr_override_skill_33983 },
    { 35002, attr_override_skill_35002 },
};

void value_estimators_install(CombatState* cs)
{
    for (const OverrideSlot& o : override_slots)
        if (SkillRecord* s = slot_record(cs, o.skill))
            s->attribute_override = o.fn;
    for (const EstimatorSlot& e : estimator_slots) {
        SkillRecord* s = slot_record(cs, e.skill);
        if (!s)
            continue;
        s->hit_estimator = e.hit;
        s->tick_estimator = e.tick;
        if (e.rows_skill)
            read_coefficients(s, e.rows_skill, e.row_1, e.row_2);
    }
    if (SkillRecord* s = slot_record(cs, 30105))
        s->hit_hook = skill_hook_mark_attacker;
}

// ---- the buff visitors' entries -------------------------------------------

// Every flush but the sampling one (mode 0: sampling and kills) values a
// hit: one second of the buff.
f64 value_tick_estimate(SkillRecord* buff, u32 ms, AgentRecord* src, AgentRecord* dst, u32 mode, u8* result)
{
    if (!buff)
        return -1.0;
    // With a mode other than 0 the ms are ignored. result is read here, not written: in mode 0 a
    // nonzero byte lets both S5 and S6 modifiers count.
    return skill_estimate_tick_value(buff->id, ms, src, dst, mode != 0, result ? *result : 0);
}

f64 value_skill_estimate(SkillRecord* buff, AgentRecord* stack_source, AgentRecord* carrier, AgentRecord* struck)
{
    if (!buff || !buff->tick_estimator)
        return -1.0;
    return buff->tick_estimator(stack_source, carrier, struck, buff->id);
}

void value_apply_modifiers(SkillRecord* buff, AgentRecord* agent, f32* attributes, u64 source_game_agent)
{
    attr_apply_skill_modifiers(attributes, buff, agent, source_game_agent);
}

// Must run before content_build_skill_table, which calls the install hooks during the build and
// skips null ones.
void combat_estimates_connect()
{
    content_hooks.import_modifiers = skill_import_modifiers;
    content_hooks.install_estimators = value_estimators_install;
    content_hooks.install_formulas = modifier_tables_install;
    buff_estimate_hooks.tick_estimate = value_tick_estimate;
    buff_estimate_hooks.skill_estimate = value_skill_estimate;
    buff_estimate_hooks.apply_modifiers = value_apply_modifiers;
}
