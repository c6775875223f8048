// Estimated values: one tick of a buff from its modifiers, the level ratio,
// the percent modifiers, the per-skill estimators on their coefficient sets,
// the attribute overrides and the installer.
#include "combat/buff_modifiers.h"
#include "combat/value_estimators.h"
#include "tests/combat/polling_fixture.h"

namespace {

using namespace pollfx;
using fake::put;

// SLOT_CONSTANT has to be the same number in the slot list that SetUp installs and in the
// modifiers that special() builds. A modifier of this kind yields its c1, so expected values can
// be read straight from the rows.
enum : u32 { SLOT_CONSTANT = 11, BUFF = 1800, LEVEL = 80 };

// Replaces the level table with a straight line so that ratios can be worked out by hand: entry i
// is 100 + 10 i, which gives 900 for level 80 and 700 for level 60. The old table is kept and put
// back, because the combat state outlives the test.
class Estimates : public PollingFixture {
protected:
    f32 saved_levels[128];
    void SetUp() override
    {
        // The base class comes first: it sets up the fake game and the clock that the rest builds
        // on.
        PollingFixture::SetUp();
        const u32 slots[7] = { 4, 5, 21, SLOT_CONSTANT, 3, 30, 22 };
        // Written before modifier_tables_install, so that the install runs with these slot numbers
        // in place.
        memcpy(cs->constants.formula_slots, slots, sizeof(slots));
        modifier_tables_install(cs);
        memcpy(saved_levels, cs->level_table, sizeof(saved_levels));
        for (u32 i = 0; i < 128; i++)
            cs->level_table[i] = 100.0f + 10.0f * (f32)i;
        cs->map_pve = cs->map_wvw = cs->map_restricted = 0;
    }
    void TearDown() override
    {
        memcpy(cs->level_table, saved_levels, sizeof(saved_levels));
        cs->map_wvw = 0;
        PollingFixture::TearDown();
    }
    // Registers an agent and writes its two levels into the body's core. The game object keeps raw
    // pointers into the body, so the body has to outlive the agent; the tests use static ones.
    AgentRecord* at_level(u16 instance, u16 kind, Body* body, u16 level, u16 effective)
    {
        AgentRecord* a = character(instance, kind, body);
        put<u16>(body->core, 172, 1), put<u16>(body->core, 512, level);
        put<u16>(body->core, 224, 1), put<u16>(body->core, 564, effective);
        return a;
    }
    // A buff whose list is given as it stands after the import.
    SkillRecord* buff_with(std::vector<Modifier>& list, u8 type = 3)
    {
        // The record is wiped and then points into the caller's vector. The vector must stay alive
        // and unchanged in size while the record is in use, and the caller has to clear the
        // pointer afterwards.
        SkillRecord* s = &cs->skills[BUFF];
        memset(s, 0, sizeof(*s));
        s->id = BUFF;
        s->modifiers = list.data();
        s->modifier_count = (u32)list.size();
        // Marks the list as already imported, so that the one given here is used and not one read
        // from the game.
        s->modifiers_imported = 1;
        s->type = type;
        // A tick value is given only for a buff with one of a few flags set; without this one the
        // rows would yield -1.
        s->ticking = 1;
        return s;
    }
};

// Builds an enabled modifier that carries one special code. The codes are spread over four fields:
// S1, S2 and S8 each have a mark of their own that is set to 1, and the others are stored as a
// number in mark_a.
Modifier special(u8 a, f32 c1, u32 flags = 0)
{
    Modifier m = {};
    m.formula_kind = SLOT_CONSTANT;
    m.c1 = c1;
    m.flags = flags;
    m.enabled = 1;
    if (a == SPECIAL_S1)
        m.mark_d = 1;
    else if (a == SPECIAL_S2)
        m.mark_c = 1;
    else if (a == SPECIAL_S8)
        m.mark_b = 1;
    else
        m.mark_a = a;
    return m;
}

TEST_F(Estimates, LevelRatioIsBoundedByTheTableAndAZeroEntryGivesNone)
{
    static Body body;
    // The ratio is the table entry of the lower level divided by the entry of the agent's own
    // level: 80 with 60 gives 700 / 900, and 80 with 90 gives 900 / 900. An entry_zeroed_at of -1
    // leaves the table whole. Level 127 is the last valid index, so 130 gives 0, as does a zero
    // divisor.
    struct Row { u16 level, effective; f32 entry_zeroed_at; f32 expected; } rows[] = {
        { 80, 80, -1, 1.0f },
        { 80, 60, -1, 700.0f / 900.0f },
        { 80, 90, -1, 1.0f },  // the lower level counts
        { 130, 80, -1, 0.0f }, // beyond the table
        { 70, 60, 70, 0.0f },  // a zero divisor
        { 127, 127, -1, 1.0f },
    };
    AgentRecord* a = at_level(431, AGENT_KIND_PLAYER, &body, 0, 0);
    for (const Row& r : rows) {
        // The levels change under an agent that is already registered, so the ratio has to be read
        // from the body on each call.
        put<u16>(body.core, 512, r.level), put<u16>(body.core, 564, r.effective);
        if (r.entry_zeroed_at >= 0)
            cs->level_table[(u32)r.entry_zeroed_at] = 0;
        EXPECT_FLOAT_EQ(agent_level_ratio(a), r.expected) << r.level << "/" << r.effective;
        // Puts the straight-line value back, so the next row starts with a whole table.
        if (r.entry_zeroed_at >= 0)
            cs->level_table[(u32)r.entry_zeroed_at] = 100.0f + 10.0f * r.entry_zeroed_at;
    }
    agent_remove(a);
}

// S4 scales with the duration, 10 x 1000 / 1000 = 10, and the 50 ms row comes out as if 80 ms had
// passed: 10 x 80 / 1000 = 0.8. S1 and S2 yield a full second in the per-second mode, whatever the
// duration. S5 needs movement or the forced flag, S6 needs standing still, and S7 counts on the
// third sample but not on the fourth.
TEST_F(Estimates, TickValuesByCodeModeDurationAndConditionFactor)
{
    static Body sb, tb, pb;
    AgentRecord* src = at_level(441, AGENT_KIND_PLAYER, &sb, LEVEL, LEVEL);
    AgentRecord* dst = at_level(442, AGENT_KIND_CHARACTER, &tb, LEVEL, LEVEL);
    AgentRecord* player_dst = at_level(443, AGENT_KIND_PLAYER, &pb, LEVEL, LEVEL);
    // The maximum of 2000 is what S3 works from: 0.01 x 2000 = 20, whatever the current health is.
    tb.set_health(1000, 2000, 0);
    struct Row {
        const char* what;
        std::vector<Modifier> list;
        u32 ms;
        int per_second;
        u8 forced, moving, condition;
        u32 samples;
        AgentRecord* target;
        // An expected -1 means that no modifier counted, which callers must keep apart from a
        // counted value of 0.
        f32 expected;
    } rows[] = {
        { "S4 of 10 over 1000 ms", { special(SPECIAL_S4, 10) }, 1000, 0, 0, 0, 0, 1, dst, 10.0f },
        { "S4 of 10 over 50 ms", { special(SPECIAL_S4, 10) }, 50, 0, 0, 0, 0, 1, dst, 0.8f },
        { "S4 per second does not count", { special(SPECIAL_S4, 10) }, 0, 1, 0, 0, 0, 1, dst, -1.0f },
        { "S2 per second: one second", { special(SPECIAL_S2, 10) }, 0, 1, 0, 0, 0, 1, dst, 10.0f },
        { "S2 outside it", { special(SPECIAL_S2, 10) }, 1000, 0, 0, 0, 0, 1, dst, -1.0f },
        { "S1 per second", { special(SPECIAL_S1, 4) }, 300, 1, 0, 0, 0, 1, dst, 4.0f },
        { "S5 forced", { special(SPECIAL_S5, 10) }, 1000, 0, 1, 0, 0, 1, dst, 10.0f },
        { "S5 still", { special(SPECIAL_S5, 10) }, 1000, 0, 0, 0, 0, 1, dst, -1.0f },
        { "S5 moving", { special(SPECIAL_S5, 10) }, 1000, 0, 0, 1, 0, 1, dst, 10.0f },
        { "S6 still", { special(SPECIAL_S6, 10) }, 1000, 0, 0, 0, 0, 1, dst, 10.0f },
        { "S6 moving", { special(SPECIAL_S6, 10) }, 1000, 0, 0, 1, 0, 1, dst, -1.0f },
        { "S7 on the third sample", { special(SPECIAL_S7, 10) }, 1000, 0, 0, 0, 0, 3, dst, 10.0f },
        { "S7 on the fourth", { special(SPECIAL_S7, 10) }, 1000, 0, 0, 0, 0, 4, dst, -1.0f },
        { "S8 never counts", { special(SPECIAL_S8, 10) }, 1000, 0, 0, 0, 0, 1, dst, -1.0f },
        { "a counted 0 is a value", { special(SPECIAL_S4, 0) }, 1000, 0, 0, 0, 0, 1, dst, 0.0f },
        { "the first stops the walk", { special(SPECIAL_S4, 10, MODIFIER_STOP), special(SPECIAL_S4, 100) },
          1000, 0, 0, 0, 0, 1, dst, 10.0f },
        { "a stop that did not count still stops",
          { special(SPECIAL_S2, 10, MODIFIER_STOP), special(SPECIAL_S4, 100) }, 1000, 0, 0, 0, 0, 1, dst, -1.0f },
        { "two that count add up", { special(SPECIAL_S4, 10), special(SPECIAL_S7, 5) }, 1000, 0, 0, 0, 0, 3, dst,
          15.0f },
        { "a condition: id 17 -50 and id 15 +20", { special(SPECIAL_S4, 10) }, 1000, 0, 0, 0, 1, 1, dst, 6.0f },
        { "S3 of another: its maximum health", { special(SPECIAL_S3, 0.01f) }, 1000, 0, 0, 0, 1, 1, dst, 20.0f },
        { "S3 of a player: the level scale", { special(SPECIAL_S3, 0.001f) }, 1000, 0, 0, 0, 0, 1, player_dst,
          15.922f },
    };
    for (Row& r : rows) {
        SkillRecord* s = buff_with(r.list, r.condition ? fightfx::TYPE_CONDITION : 3);
        r.target->moving = r.moving;
        r.target->sample_count = r.samples;
        // Attribute ids start at 1 and the array at 0, so id 17 is index 16 on the target and id
        // 15 is index 14 on the source. The two percentages multiply: 10 x 0.5 x 1.2 = 6, where
        // adding them would give 7. The first S3 row sets them as well and still expects 20, so S3
        // is left out of this factor.
        if (r.condition) {
            r.target->attributes[2][16] = -50;
            src->attributes[2][14] = 20;
        }
        EXPECT_NEAR(skill_estimate_tick_value(BUFF, r.ms, src, r.target, r.per_second, r.forced), r.expected, 1e-4)
            << r.what;
        // The agents are shared by the rows, so the percentages must not carry over to the next
        // one.
        r.target->attributes[2][16] = 0;
        src->attributes[2][14] = 0;
        // The list belongs to the row and ends with this test, while the skill record stays in the
        // table.
        s->modifiers = nullptr, s->modifier_count = 0;
    }
    agent_remove(src);
    agent_remove(dst);
    agent_remove(player_dst);
}

TEST_F(Estimates, TickValuesNeedAFlagAndReadableArrays)
{
    static Body sb, tb;
    AgentRecord* src = at_level(451, AGENT_KIND_PLAYER, &sb, LEVEL, LEVEL);
    AgentRecord* dst = at_level(452, AGENT_KIND_CHARACTER, &tb, LEVEL, LEVEL);
    std::vector<Modifier> list = { special(SPECIAL_S4, 10) };
    SkillRecord* s = buff_with(list);
    // Without a flag the answer is -1 even though the list holds a modifier that would count.
    s->ticking = 0;
    EXPECT_EQ(skill_estimate_tick_value(BUFF, 1000, src, dst, 0, 0), -1.0f) << "no ticking, pseudo-hit or sixth flag";
    s->sixth_flag = 1;
    EXPECT_EQ(skill_estimate_tick_value(BUFF, 1000, src, dst, 0, 0), 10.0f) << "the sixth flag is enough";
    // A source without its array reads the none agent's; without either, none.
    f32* own = src->attributes[2];
    f32* none = cs->none_agent->attributes[2];
    src->attributes[2] = nullptr;
    EXPECT_EQ(skill_estimate_tick_value(BUFF, 1000, src, dst, 0, 0), 10.0f);
    cs->none_agent->attributes[2] = nullptr;
    EXPECT_EQ(skill_estimate_tick_value(BUFF, 1000, src, dst, 0, 0), -1.0f);
    // Both pointers go back before the agents are removed. The none agent matters most, since it
    // is the fallback for others as well.
    src->attributes[2] = own;
    cs->none_agent->attributes[2] = none;
    s->modifiers = nullptr, s->modifier_count = 0;
    agent_remove(src);
    agent_remove(dst);
}

TEST_F(Estimates, PercentModifiersAndLevelScaledAttribute)
{
    static Body bb, tb, mb;
    AgentRecord* bearer = at_level(461, AGENT_KIND_PLAYER, &bb, LEVEL, LEVEL);
    AgentRecord* third = at_level(462, AGENT_KIND_CHARACTER, &tb, LEVEL, LEVEL);
    // The value is multiplied by 1 + percent / 100 for the bearer's id 19 and the third agent's id
    // 20, and a factor below 0 counts as 0: -150 and -300 both give 0, not a negative value. The
    // result is rounded with halves going away from zero, so 2.5 becomes 3 and -2.5 becomes -3.
    struct Row { f32 x, bearer19, third20; f32 expected; } rows[] = {
        { 100, 10, -150, 0 }, { 100, 10, 0, 110 }, { 100, 0, 50, 150 }, { 2.5f, 0, 0, 3 }, { -2.5f, 0, 0, -3 },
        { 100, -300, 0, 0 },
    };
    for (const Row& r : rows) {
        bearer->attributes[2][18] = r.bearer19, third->attributes[2][19] = r.third20;
        EXPECT_FLOAT_EQ(skill_estimate_apply_percent_modifiers(bearer, third, r.x), r.expected) << r.x;
    }
    bearer->attributes[2][18] = 10;
    EXPECT_FLOAT_EQ(skill_estimate_apply_percent_modifiers(bearer, nullptr, 100), 110) << "no third: a factor of 1";
    bearer->attributes[2][18] = 0, third->attributes[2][19] = 0;

    // Level 80 with an effective 60 gives the master a ratio of 700 / 900, while the bearer's own
    // is 1. The result therefore shows that both the attribute and the ratio come from the master.
    AgentRecord* master = at_level(463, AGENT_KIND_PLAYER, &mb, 80, 60);
    master->attributes[2][0] = 1800;
    bearer->attributes[2][0] = 1000;
    EXPECT_FLOAT_EQ(attr_level_scaled_attribute1(bearer), 1000);
    bearer->master = master;
    EXPECT_FLOAT_EQ(attr_level_scaled_attribute1(bearer), 1400) << "the master's: 1800 x 700 / 900";
    // The none agent stands for having no master; set here so that the bearer no longer points at
    // a record about to be removed.
    bearer->master = cs->none_agent;
    agent_remove(bearer);
    agent_remove(third);
    agent_remove(master);
}

TEST_F(Estimates, EstimatorsOnTheirCoefficientSetsAndGates)
{
    static Body ab, bb, tb, ob;
    AgentRecord* applier = at_level(471, AGENT_KIND_PLAYER, &ab, LEVEL, LEVEL);
    AgentRecord* bearer = at_level(472, AGENT_KIND_PLAYER, &bb, LEVEL, LEVEL);
    AgentRecord* third = at_level(473, AGENT_KIND_CHARACTER, &tb, LEVEL, LEVEL);
    AgentRecord* other_third = at_level(474, AGENT_KIND_CHARACTER, &ob, LEVEL, LEVEL);
    applier->attributes[2][0] = 1000;
    bearer->attributes[2][0] = 500;
    enum : u32 { SKILL = 1810 };
    SkillRecord* s = &cs->skills[SKILL];
    // A set gives L x b + lvl^2 x a + the plain coefficient. For the applier set 1 is 1000 x 2 +
    // 6400 x 1 + 5 = 8405 and set 2 is 1000 x 1 + 0 + 1 = 1001, far enough apart to show which set
    // was used.
    s->coefficient_1 = 5, s->coefficient_1_a = 1, s->coefficient_1_b = 2;
    s->coefficient_2 = 1, s->coefficient_2_a = 0, s->coefficient_2_b = 1;
    // L = level-scaled attribute 1 (ratio 1 here), lvl 80: lvl^2 = 6400.
    struct Row {
        const char* what;
        SkillHitEstimator fn;
        u8 wvw;
        f32 third_health;
        f32 expected;
    } rows[] = {
        { "by the applier, set 1", skill_estimate_by_applier, 0, 1, 1000 * 2 + 6400 * 1 + 5 },
        { "by the applier on WvW, set 2", skill_estimate_by_applier, 1, 1, 1000 * 1 + 0 + 1 },
        { "low health doubles", skill_estimate_by_applier_low_health_double, 0, 0.4f, 2 * 8405 },
        { "health at half does not", skill_estimate_by_applier_low_health_double, 0, 0.5f, 8405 },
        { "fixed coefficients", skill_estimate_by_applier_fixed, 0, 1, 120 }, // 66.6 + 48 + 5
        { "by the bearer, set 1", skill_estimate_by_bearer_500ms, 0, 1, 500 * 2 + 6400 + 5 },
        { "bearer, applier not its master", skill_estimate_by_bearer_master_coefficients, 0, 1, 500 * 2 + 6400 + 5 },
    };
    for (const Row& r : rows) {
        cs->map_wvw = r.wvw;
        third->health_fraction = r.third_health;
        // The estimators have rate gates that answer 0 when asked again too soon. Five seconds
        // between rows opens them, so a row does not fail because of the one before it.
        fightfx::clock_ms += 5000;
        EXPECT_FLOAT_EQ(r.fn(applier, bearer, third, SKILL), r.expected) << r.what;
    }
    cs->map_wvw = 0;

    // Gates: the rate gate of the bearer, per skill.
    fightfx::clock_ms += 5000;
    // The first call passes and starts the gate, the second comes at the same clock time and gets
    // 0, and a call exactly 500 ms after the first passes again: the limit itself counts as open.
    EXPECT_GT(skill_estimate_by_applier_fixed(applier, bearer, third, SKILL), 0.0f);
    EXPECT_EQ(skill_estimate_by_applier_fixed(applier, bearer, third, SKILL), 0.0f) << "within 500 ms";
    fightfx::clock_ms += 500;
    EXPECT_GT(skill_estimate_by_applier_fixed(applier, bearer, third, SKILL), 0.0f) << "500 ms later";
    fightfx::clock_ms += 1000;
    EXPECT_GT(skill_estimate_by_applier_1000ms(applier, bearer, third, SKILL), 0.0f);
    // One millisecond short of the limit, to pin down the boundary of the longer gate.
    fightfx::clock_ms += 999;
    EXPECT_EQ(skill_estimate_by_applier_1000ms(applier, bearer, third, SKILL), 0.0f) << "within 1000 ms";

    // Shared by six skills: only from an applier with the trait, gated per struck agent.
    EXPECT_EQ(skill_estimate_by_bearer_when_applier_buffed(applier, bearer, third, SKILL), 0.0f) << "no trait";
    // The trait set has to exist before a trait can be written into it.
    give_traits(applier);
    agent_set_trait(applier, 1130, 1);
    // The trait is the applier's but the value comes from the bearer: 500 x 2 + 6400 + 5 = 7405.
    // It passes although the clock has not moved since the refused call above, so this gate is
    // separate from the bearer's.
    EXPECT_FLOAT_EQ(skill_estimate_by_bearer_when_applier_buffed(applier, bearer, third, SKILL), 7405);
    EXPECT_EQ(skill_estimate_by_bearer_when_applier_buffed(applier, bearer, third, SKILL), 0.0f) << "within 40 ms";
    EXPECT_FLOAT_EQ(skill_estimate_by_bearer_when_applier_buffed(applier, bearer, other_third, SKILL), 7405)
        << "another struck agent has its own gate";
    agent_set_trait(applier, 1130, 0);

    bearer->master = applier;
    fightfx::clock_ms += 5000;
    // A minion's level-scaled attribute is its master's: 1000 x 1 + 0 + 1.
    EXPECT_FLOAT_EQ(skill_estimate_by_bearer_master_coefficients(applier, bearer, third, SKILL), 1000 + 1)
        << "its master applied it: set 2";
    bearer->master = cs->none_agent;

    // The bearer's and the third agent's percent modifiers apply last.
    bearer->attributes[2][18] = 10;
    fightfx::clock_ms += 5000;
    // The expected value is rounded as well, because the percent modifiers round their result.
    EXPECT_FLOAT_EQ(skill_estimate_by_applier(applier, bearer, third, SKILL), nearest(8405 * 1.1f));
    bearer->attributes[2][18] = 0;
    // Clears both coefficient sets in one go. This relies on their fields lying together, from
    // coefficient_1 up to just before proc_chance; a field moved into that range would be cleared
    // too.
    memset(&s->coefficient_1, 0, (u8*)&s->proc_chance - (u8*)&s->coefficient_1);
    for (AgentRecord* a : { applier, bearer, third, other_third })
        agent_remove(a);
}

// An override adds its amounts to the array and returns whether it takes the place of the skill's
// modifier list. Of those tested here, 29502 returns 0 and so works in addition to the list, while
// the others return 1 even when their condition fails and they change nothing.
TEST_F(Estimates, AttributeOverridesAndWhetherTheyReplaceTheList)
{
    static Body body;
    AgentRecord* a = at_level(481, AGENT_KIND_PLAYER, &body, LEVEL, LEVEL);
    give_traits(a);
    // Three different values, so that an amount drawn from the wrong attribute would show.
    a->attributes[0][0] = 1000, a->attributes[0][1] = 800, a->attributes[0][6] = 400;
    struct Row {
        const char* what;
        SkillAttributeOverride fn;
        // A trait of 0 means none is set, and a gear_kind of 99 stands for no gear.
        u32 trait, gear_kind;
        u16 species, defiance;
        u8 wvw, pve;
        int replaces;
        std::vector<std::pair<u32, f32>> changes; // id, amount
    } rows[] = {
        { "29502 with its trait", attr_adjust_skill_29502, 2011, 99, 0, 3, 0, 0, 0, { { 5, 80 }, { 7, 100 } } },
        { "29502 without", attr_adjust_skill_29502, 0, 99, 0, 3, 0, 0, 0, {} },
        { "33983", attr_override_skill_33983, 0, 99, 0, 3, 0, 0, 1, { { 16, -75 }, { 17, -50 } } },
        { "42246 with its trait", attr_override_skill_42246, 1900, 99, 0, 3, 0, 0, 1, { { 1, 150 }, { 7, 150 } } },
        { "42246 on WvW", attr_override_skill_42246, 1900, 99, 0, 3, 1, 0, 1, { { 1, 75 }, { 7, 75 } } },
        { "42246 without", attr_override_skill_42246, 0, 99, 0, 3, 0, 0, 1, {} },
        { "35002 broken bar of its species", attr_override_skill_35002, 0, 99, 16286, 0, 0, 0, 1,
          { { 16, -80 }, { 17, -80 } } },
        { "35002 bar standing", attr_override_skill_35002, 0, 99, 16286, 3, 0, 0, 1, {} },
        { "35002 another species", attr_override_skill_35002, 0, 99, 100, 0, 0, 0, 1, {} },
        { "14049 plain", attr_override_skill_14049, 0, 99, 0, 3, 0, 0, 1, { { 7, 120 } } },
        { "14049 with gear 5", attr_override_skill_14049, 0, 5, 0, 3, 0, 0, 1, { { 7, 240 } } },
        { "14257 with gear 0", attr_override_skill_14257, 0, 0, 0, 3, 0, 0, 1, { { 9, 120 }, { 7, 120 } } },
        { "13732 with gear 12", attr_override_skill_13732, 0, 12, 0, 3, 0, 0, 1, { { 7, 240 } } },
        { "26589 no gear", attr_override_skill_26589, 0, 99, 0, 3, 0, 0, 1, {} },
        { "26589 one kind", attr_override_skill_26589, 0, 3, 0, 3, 0, 0, 1, { { 14, 5 }, { 15, 5 }, { 19, 5 } } },
        { "63360 with gear 11", attr_override_skill_63360, 0, 11, 0, 3, 0, 0, 1, { { 7, 180 }, { 6, 28 } } },
    };
    for (const Row& r : rows) {
        // Starts at zero, so what is in the array after the call is exactly what the override
        // added.
        f32 arr[ATTRIBUTE_IDS] = {};
        memset(a->gear_kind_marks, 0, sizeof(a->gear_kind_marks));
        if (r.gear_kind < sizeof(a->gear_kind_marks))
            a->gear_kind_marks[r.gear_kind] = 1;
        if (r.trait)
            agent_set_trait(a, r.trait, 1);
        a->species = r.species, a->defiance_state = r.defiance;
        cs->map_wvw = r.wvw, cs->map_pve = r.pve;
        EXPECT_EQ(r.fn(a, arr, 0, 0), r.replaces) << r.what;
        // Ids without a listed change are expected to stay 0, so a write to the wrong attribute
        // fails the row too. Ids count from 1, hence the - 1.
        f32 expected[ATTRIBUTE_IDS] = {};
        for (auto& c : r.changes)
            expected[c.first - 1] = c.second;
        for (u32 i = 0; i < ATTRIBUTE_IDS; i++)
            EXPECT_NEAR(arr[i], expected[i], 1e-3) << r.what << " id " << i + 1;
        // Taken away again, because the following row may test the same skill without its trait.
        if (r.trait)
            agent_set_trait(a, r.trait, 0);
    }
    // Two kinds of gear: 2.5 more on PvE maps, 5 elsewhere.
    memset(a->gear_kind_marks, 0, sizeof(a->gear_kind_marks));
    a->gear_kind_marks[1] = a->gear_kind_marks[2] = 1;
    for (u8 pve : { 1, 0 }) {
        f32 arr[ATTRIBUTE_IDS] = {};
        cs->map_pve = pve;
        attr_override_skill_26589(a, arr, 0, 0);
        // Index 18 is id 19. One kind of gear gave 5 in the rows above; the second brings it to
        // 7.5 on PvE maps and to 10 elsewhere.
        EXPECT_FLOAT_EQ(arr[18], pve ? 7.5f : 10.0f);
    }
    cs->map_pve = cs->map_wvw = 0;
    memset(a->gear_kind_marks, 0, sizeof(a->gear_kind_marks));
    agent_remove(a);
}

// The installer puts each callback into its own skill's record, with the
// coefficients read from the reference skills' value rows; entry 0, which
// every id beyond the table reads, gets none.
TEST_F(Estimates, InstallerFillsTheSlotsOfSkillsInsideTheTable)
{
    // The test swaps in a table of its own and puts the shared one back afterwards, so the
    // installed callbacks do not reach other tests.
    SkillRecord* kept = cs->skills;
    u32 kept_count = cs->skill_count;
    // Has to be above 72975, the highest id checked below.
    u32 size = 73000;
    cs->skills = (SkillRecord*)heap_alloc((u64)size * sizeof(SkillRecord));
    // Zeroed, so a slot that the installer does not fill reads as null.
    memset(cs->skills, 0, (u64)size * sizeof(SkillRecord));
    cs->skill_count = size;
    // Skill 28027's value rows: row r holds (r + 0.5, 10 r, 20 r) at a stride of 0x28.
    alignas(16) static u8 def[0x100], details[0x130], effect[0x30], rows_record[0x20], rows[0x28 * 4];
    // The installer reaches the rows through a chain of pointers: definition, details, effect,
    // rows record, rows. The record also holds the number of rows, 4 here.
    put<u64>(def, 0x60, (u64)details);
    put<u64>(details, 0x20, (u64)effect);
    put<u64>(effect, 0x08, (u64)rows_record);
    put<u64>(rows_record, 0x10, (u64)rows);
    put<u32>(rows_record, 0x18, 4);
    // No two rows are alike, so a coefficient tells which row it came from: row 1 is (1.5, 10, 20)
    // and row 3 is (3.5, 30, 60).
    for (u32 r = 0; r < 4; r++) {
        put<f32>(rows, 0x28 * r, r + 0.5f);
        put<i32>(rows, 0x28 * r + 4, (i32)(10 * r));
        put<i32>(rows, 0x28 * r + 8, (i32)(20 * r));
    }
    fake::content()[{ CONTENT_SKILL, 28027 }] = def;
    fake::set_slot_value(PR_VALUE_ROW_STRIDE, 0x28);
    value_estimators_install(cs);
    SkillRecord* s = cs->skills;
    EXPECT_EQ((void*)s[26646].hit_estimator, (void*)skill_estimate_by_applier);
    // Set 1 of skill 26646 comes from row 1, and set 2 below from row 3.
    EXPECT_FLOAT_EQ(s[26646].coefficient_1, 1.5f);
    EXPECT_EQ(s[26646].coefficient_1_a, 10);
    EXPECT_EQ(s[26646].coefficient_1_b, 20);
    EXPECT_FLOAT_EQ(s[26646].coefficient_2, 3.5f);
    EXPECT_EQ(s[26646].coefficient_2_b, 60);
    for (u32 id : { 13036u, 13054u, 13094u, 13095u, 13133u, 21780u })
        EXPECT_EQ((void*)s[id].hit_estimator, (void*)skill_estimate_by_bearer_when_applier_buffed) << id;
    EXPECT_EQ((void*)s[72975].hit_estimator, (void*)skill_estimate_by_applier_low_health_double);
    EXPECT_EQ((void*)s[45026].tick_estimator, (void*)skill_estimate_by_applier_1000ms);
    EXPECT_EQ((void*)s[51692].tick_estimator, (void*)skill_estimate_by_applier_fixed);
    EXPECT_EQ((void*)s[30285].tick_estimator, (void*)skill_estimate_by_bearer_500ms);
    EXPECT_EQ((void*)s[13814].tick_estimator, (void*)skill_estimate_by_bearer_master_coefficients);
    EXPECT_EQ((void*)s[30105].hit_hook, (void*)skill_hook_mark_attacker);
    EXPECT_EQ((void*)s[33983].attribute_override, (void*)attr_override_skill_33983);
    EXPECT_EQ((void*)s[29502].attribute_override, (void*)attr_adjust_skill_29502);
    EXPECT_EQ((void*)s[63360].attribute_override, (void*)attr_override_skill_63360);
    // Removed before the second install, which then runs without these rows.
    fake::content().erase({ CONTENT_SKILL, 28027 });
    heap_free(cs->skills);
    cs->skills = kept;
    cs->skill_count = kept_count;

    // A table too small for them: nothing lands in entry 0.
    value_estimators_install(cs);
    // An id beyond the table is looked up as entry 0. An installer that wrote through that lookup
    // unchecked would give entry 0 a callback, and all unknown skills would then share it.
    EXPECT_EQ(cs->skills[0].hit_estimator, nullptr);
    EXPECT_EQ(cs->skills[0].tick_estimator, nullptr);
    EXPECT_EQ(cs->skills[0].attribute_override, nullptr);
    EXPECT_EQ(cs->skills[0].hit_hook, nullptr);
}

} // namespace
