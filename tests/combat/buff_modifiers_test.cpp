// Buff modifiers: the formula and combiner tables, the import from a game
// definition laid out in the test's memory, applicability and applying a
// list to an attribute array.
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>
#include "combat/buff_modifiers.h"
#include "combat/value_estimators.h"
#include "tests/combat/polling_fixture.h"
#include "tests/support/heap_counters.h"

namespace {

using namespace pollfx;
using fake::put;

// Codes the content constants name: S1 … S8 and the reference codes of ids 12 … 22.
enum : u32 {
    // CODE_S1 to CODE_S8 run from 301 to 308. CODE_UNMAPPED is stored in none of the constants, so
    // the import finds no attribute for it.
    CODE_S1 = 301, CODE_S2, CODE_S3, CODE_S4, CODE_S5, CODE_S6, CODE_S7, CODE_S8,
    CODE_ID16 = 316, CODE_UNMAPPED = 999,
    TYPE_FIRST_CONSUMABLE = 8, TYPE_SECOND_CONSUMABLE = 9,
    // Places in the formula table, passed to the code through formula_slots. The numbers only need
    // to differ from each other and from the fixed kinds, and to lie within the table.
    SLOT_LINEAR = 4, SLOT_ATTR7 = 5, SLOT_SQUARE7 = 21, SLOT_CONSTANT = 11, SLOT_ATTR1 = 30, SLOT_SQUARE1 = 22,
    TRAIT_SET_SIZE = 2350,
};

// Fills in the content constants that modifier codes, consumable types and formula places are
// compared with. It has to run before modifier_tables_install, which reads formula_slots.
void set_constants(CombatState* cs)
{
    ContentConstants& k = cs->constants;
    k.modifier_words_first[5] = CODE_S1, k.modifier_words_second[3] = CODE_S2;
    k.modifier_words_first[6] = CODE_S3, k.modifier_words_first[7] = CODE_S4;
    k.modifier_words_second[4] = CODE_S5, k.modifier_words_second[5] = CODE_S6;
    k.modifier_words_first[8] = CODE_S7, k.modifier_words_first[9] = CODE_S8;
    k.modifier_words_first[2] = CODE_ID16; // 45744/0 names id 16
    k.type_46587 = TYPE_FIRST_CONSUMABLE, k.type_46668 = TYPE_SECOND_CONSUMABLE;
    k.stacking_type_740 = 5;
    // The position in this array decides which formula goes to a place: linear, linear with id 7,
    // square with id 7, constant, one these tests give no name, linear with id 1, square with id
    // 1.
    const u32 slots[7] = { SLOT_LINEAR, SLOT_ATTR7, SLOT_SQUARE7, SLOT_CONSTANT, 3, SLOT_ATTR1, SLOT_SQUARE1 };
    memcpy(k.formula_slots, slots, sizeof(slots));
    cs->size_kind76 = TRAIT_SET_SIZE;
}

// A game buff definition: record, details, effect, modifiers and facts.
struct GameDef {
    // The parts refer to each other by address, from the definition to details and effect and on
    // to modifiers and facts. An object must therefore stay where it was built, as a copy would
    // still point into the original. The tests keep them static, so records may refer to them
    // after a test ends.
    alignas(16) u8 def[0x100] = {};
    alignas(16) u8 details[0x130] = {};
    alignas(16) u8 effect[0x30] = {};
    // Room for twelve modifiers of 72 bytes, and likewise for twelve facts of 32 below. The add
    // functions do not check this, and the import test uses all twelve modifiers.
    alignas(16) u8 modifiers[72 * 12] = {};
    alignas(16) u8 facts[0x20] = {};
    alignas(16) u8 fact_entries[32 * 12] = {};
    alignas(16) u8 linked[0x40] = {};
    alignas(16) u8 buff_def[0x40] = {};
    u16 modifier_count = 0, fact_count = 0;

    // The 1 at 0x58 is what makes the definition count as a buff; a test clears it to get a plain
    // skill. The 9 and 5 are two different stack limits, so the import shows which one it took.
    GameDef(u32 type, u32 category = 0)
    {
        put<u16>(def, 0x58, 1);
        put<u64>(def, 0x50, (u64)linked);
        put<u64>(def, 0x60, (u64)details);
        put<u32>(details, 0x08, 9);
        put<u32>(details, 0x0C, 5);
        put<u32>(details, 0x14, category);
        put<u32>(details, 0x18, type);
        put<u32>(details, 0x70, 4242);
        put<u64>(details, 0x20, (u64)effect);
        put<u64>(effect, 0x10, (u64)modifiers);
        put<u64>(effect, 0x20, (u64)facts);
        put<u64>(facts, 0x08, (u64)fact_entries);
    }
    // Appends an entry and updates the count the import reads. The returned address lets a caller
    // set the rarer fields, such as the value definition at 24 or the source buff at 56. It stays
    // valid, since the array never moves.
    u8* add_modifier(u32 code, u32 formula, f32 c1, f32 c2 = 0, f32 c3 = 0, u32 map_mode = 0, u32 flags = 0)
    {
        u8* m = modifiers + 72 * modifier_count++;
        put<u32>(m, 0, code), put<u32>(m, 4, formula);
        put<f32>(m, 8, c1), put<f32>(m, 12, c2), put<f32>(m, 16, c3);
        put<u32>(m, 20, map_mode), put<u32>(m, 40, flags);
        put<u16>(effect, 0x18, modifier_count);
        return m;
    }
    // Only the address of the name is stored, so the text must live as long as the definition. The
    // value is kept as 32 raw bits; a fact read as a float needs the float's bits.
    void add_fact(const wchar_t* name, u32 value)
    {
        u8* f = fact_entries + 32 * fact_count++;
        put<u64>(f, 0, (u64)name);
        put<u32>(f, 24, value);
        put<u16>(facts, 0x10, fact_count);
    }
};

class BuffModifiers : public PollingFixture {
protected:
    void SetUp() override
    {
        PollingFixture::SetUp();
        set_constants(cs);
        modifier_tables_install(cs);
    }
    // Clears the record completely, including its imported mark and list pointer, so the next use
    // imports again. A list still attached is not freed here, which is up to the caller.
    SkillRecord* fresh(u32 id, GameDef* g)
    {
        SkillRecord* s = &cs->skills[id];
        memset(s, 0, sizeof(*s));
        s->id = id;
        s->definition = g ? g->def : nullptr;
        return s;
    }
    // Writes the same level into both pairs of fields in the core record, so a formula gets this
    // level whichever pair is read.
    void set_level(Body* body, u16 level)
    {
        put<u16>(body->core, 172, 1), put<u16>(body->core, 512, level);
        put<u16>(body->core, 224, 1), put<u16>(body->core, 564, level);
    }
};

TEST_F(BuffModifiers, FormulasByKindWithLevelAttributesAndOutOfRangeKinds)
{
    static Body body;
    AgentRecord* a = character(401, AGENT_KIND_PLAYER, &body);
    set_level(&body, 80);
    a->health_fraction = 0.6f;
    f32 arr[ATTRIBUTE_IDS] = {};
    arr[0] = 1000, arr[6] = 500, arr[2] = 333;
    // At level 80 the linear kind gives 5 + 2 x 80 = 165, and a tenth of the 500 in id 7 makes it
    // 215. The square kind gives 5 + 0.5 x 6400 + 50 = 3255. The share of id 3 is 0.15 x 333 =
    // 49.95, rounded to 50. The health comparison is strict: at a fraction of 0.6 a threshold of
    // 0.6 gives nothing.
    struct Row { const char* what; u32 kind, second; f32 c1, c2, c3, expected; } rows[] = {
        { "level linear", SLOT_LINEAR, 0, 5, 2, 0, 165 },
        { "linear + id 7", SLOT_ATTR7, 0, 5, 2, 0.1f, 215 },
        { "square + id 7", SLOT_SQUARE7, 0, 5, 0.5f, 0.1f, 3255 },
        { "linear + id 1", SLOT_ATTR1, 0, 5, 2, 0.1f, 265 },
        { "square + id 1", SLOT_SQUARE1, 0, 5, 0.5f, 0.1f, 3305 },
        { "constant", SLOT_CONSTANT, 0, 42, 9, 9, 42 },
        { "share of id 3, rounded", FORMULA_ATTRIBUTE_SHARE, 3, 0.15f, 0, 0, 50 },
        { "share of id 23 reads 0", FORMULA_ATTRIBUTE_SHARE, 23, 0.5f, 0, 0, 0 },
        { "share of id 0 reads 0", FORMULA_ATTRIBUTE_SHARE, 0, 0.5f, 0, 0, 0 },
        { "health above 0.5", FORMULA_HEALTH_ABOVE, 0, 70, 0.5f, 0, 70 },
        { "health not above 0.6", FORMULA_HEALTH_ABOVE, 0, 70, 0.6f, 0, 0 },
        { "proc chance has no formula", FORMULA_PROC_CHANCE, 0, 25, 0, 0, 0 },
        { "unset kind", 99, 0, 7, 7, 7, 0 },
        { "kind beyond the table", 128, 0, 7, 7, 7, 0 },
        { "kind far beyond", 0xFFFFFFFF, 0, 7, 7, 7, 0 },
    };
    for (const Row& r : rows) {
        Modifier m = {};
        m.formula_kind = r.kind, m.second_attribute = r.second, m.c1 = r.c1, m.c2 = r.c2, m.c3 = r.c3;
        EXPECT_FLOAT_EQ(modifier_value(a, cs->none_agent, arr, &m), r.expected) << r.what;
    }
    agent_remove(a);
}

TEST_F(BuffModifiers, FormulaSlotsBeyondTheTableAreSkipped)
{
    // SetUp has already installed the table. Blanking it first makes sure that whatever is found
    // below comes from the second install.
    for (ModifierFormula& f : formula_table)
        f = formula_zero;
    u32 kept[7];
    memcpy(kept, cs->constants.formula_slots, sizeof(kept));
    // Only the fourth place, the constant formula's, lies inside the table. The others begin at
    // 128, the first index beyond it, and a missing range check would write past the end.
    const u32 slots[7] = { 128, 0xFFFF, 500, 11, 0xFFFFFFFF, 129, 1000 };
    memcpy(cs->constants.formula_slots, slots, sizeof(slots));
    modifier_tables_install(cs);
    for (u32 k = 0; k < FORMULA_TABLE_SIZE; k++) {
        // Kinds 40 and 41 are installed whatever the content constants say, so they appear beside
        // the one usable slot.
        ModifierFormula expected = k == 11 ? formula_constant : k == 40 ? formula_attribute_share
                                 : k == 41 ? formula_value_if_health_above : formula_zero;
        EXPECT_EQ((void*)formula_table[k], (void*)expected) << k;
    }
    memcpy(cs->constants.formula_slots, kept, sizeof(kept));
}

TEST_F(BuffModifiers, CombinersAddOrScaleAndIgnoreIdsOutsideTheArray)
{
    f32 arr[ATTRIBUTE_IDS + 2] = {};
    // With the array shifted by one, id 0 would hit arr[0] and the id just past the last one the
    // final element. Both stay 0 if the combiner checks its range.
    f32* a = arr + 1; // guards either side
    // Id 21 multiplies, and an entry of 0 is taken as 1: the first 90 gives 0.9 and the second 0.9
    // x 0.9 = 0.81.
    modifier_combine(a, 21, 90);
    modifier_combine(a, 21, 90);
    EXPECT_FLOAT_EQ(a[20], 0.81f) << "two percent modifiers of 90 from 0";
    a[21] = 50;
    modifier_combine(a, 22, 0);
    EXPECT_FLOAT_EQ(a[21], 50 * 0.000001f / 100) << "a value of 0 counts as 0.000001";
    // Ids 1 and 20 add their values, so 25 and -5 leave 20.
    modifier_combine(a, 1, 25);
    modifier_combine(a, 1, -5);
    modifier_combine(a, 20, 3);
    EXPECT_FLOAT_EQ(a[0], 20);
    EXPECT_FLOAT_EQ(a[19], 3);
    for (u32 id : { 0u, 23u, 24u, 1000u, 0xFFFFFFFFu })
        modifier_combine(a, id, 77);
    EXPECT_EQ(arr[0], 0.0f);
    EXPECT_EQ(arr[ATTRIBUTE_IDS + 1], 0.0f);
}

TEST_F(BuffModifiers, ImportMapsCodesMarksSpecialCodesAndTurnsFactsIntoModifiers)
{
    enum : u32 { BUFF = 1700, SOURCE_BUFF = 1701 };
    static GameDef g(TYPE_FIRST_CONSUMABLE);
    // One small definition serves two purposes, as the value a modifier refers to and as its
    // source buff. The id at 0x28 is read for both, the content kind at 0x10 for the value.
    put<u32>(g.buff_def, 0x28, SOURCE_BUFF);
    u8* value_def = g.buff_def;
    put<u32>(value_def, 0x10, CONTENT_SKILL);
    g.add_modifier(14, SLOT_CONSTANT, 10);                   // 0: id 1
    g.add_modifier(CODE_UNMAPPED, SLOT_CONSTANT, 10);        // 1: raw, disabled
    g.add_modifier(CODE_ID16, SLOT_CONSTANT, 10);            // 2: id 16 by a reference code
    put<u64>(g.add_modifier(CODE_S4, SLOT_CONSTANT, 10), 24, (u64)value_def); // 3
    g.add_modifier(CODE_S5, SLOT_CONSTANT, 1);               // 4
    g.add_modifier(CODE_S6, SLOT_CONSTANT, 1);               // 5
    g.add_modifier(CODE_S8, SLOT_CONSTANT, 1);               // 6
    g.add_modifier(CODE_S2, SLOT_CONSTANT, 1);               // 7
    g.add_modifier(CODE_S1, SLOT_CONSTANT, 1);               // 8
    // Its source buff has id 1701, which equals the lowered skill count and so is the first id
    // outside the table. The entry still takes its place in the list, but with attribute 0 and
    // disabled.
    put<u64>(g.add_modifier(6, SLOT_CONSTANT, 1), 56, (u64)g.buff_def); // 9: a source buff beyond the table
    // Code 0 ends the list although the count says there are more entries. The imported list
    // therefore has ten game modifiers and not twelve.
    g.add_modifier(0, SLOT_CONSTANT, 1);                     // ends the list
    g.add_modifier(14, SLOT_CONSTANT, 1);                    // never read
    static const wchar_t* names[] = { L"From Attribute", L"Percentage", L"Duration", L"To Attribute",
                                      L"Attribute", L"Stat Increase", L"Health Comparison", L"Health Percent",
                                      L"Proc Chance" };
    // The facts are collected by name and combined. From Attribute 2, Percentage 10 and To
    // Attribute 5 become a share of 0.1 of id 2 for id 5. Attribute 3, Stat Increase 50 and the
    // two health facts become 50 for id 3 above a health fraction of 0.9.
    g.add_fact(names[0], 2);
    g.add_fact(names[1], 10);
    g.add_fact(names[2], 5000);
    g.add_fact(names[3], 5);
    g.add_fact(names[4], 3);
    g.add_fact(names[5], 50);
    g.add_fact(names[6], 1);
    // This fact carries a float in its 32 bits, unlike Percentage, which is a whole number.
    // Passing 90 as an integer would be read as a tiny fraction.
    f32 health = 90.0f;
    u32 bits;
    memcpy(&bits, &health, 4);
    g.add_fact(names[7], bits);
    g.add_fact(names[8], 25);

    u32 old_count = cs->skill_count;
    cs->skill_count = SOURCE_BUFF; // the source buff's id reaches the table's size
    SkillRecord* s = fresh(BUFF, &g);
    skill_import_modifiers(s);
    // Put back before the first assertion, as a failing ASSERT leaves the test at once and would
    // keep the lowered count.
    cs->skill_count = old_count;

    ASSERT_TRUE(s->modifiers_imported);
    EXPECT_EQ(s->is_buff, 1);
    EXPECT_EQ(s->has_link, 1);
    EXPECT_EQ(s->max_stacks, 9);
    EXPECT_EQ(s->stack_limit, 9) << "counted stacking keeps the maximum";
    EXPECT_EQ(s->game_value, 4242u);
    EXPECT_EQ(s->squad_shared, 1) << "the first consumable type";
    EXPECT_EQ(s->ticking, 1);
    EXPECT_EQ(s->gadget_ticks, 1);
    EXPECT_EQ(s->ticking_pair, 1);
    EXPECT_EQ(s->sampled, 1);
    EXPECT_EQ(s->pseudo_hits, 1);
    EXPECT_EQ(s->sixth_flag, 1);
    EXPECT_EQ(s->proc_chance, 25);
    EXPECT_EQ((void*)s->tick_estimator, (void*)skill_estimate_proc_chance);

    ASSERT_EQ(s->modifier_count, 13u) << "ten game modifiers, then kinds 40, 41 and 42";
    const Modifier* m = (const Modifier*)s->modifiers;
    // The special codes stay in attribute_id as they are but are enabled and carry one mark each,
    // S4 to S6 in mark_a, S8 in mark_b, S2 in mark_c and S1 in mark_d. The unmapped code also
    // stays raw, yet is disabled and unmarked.
    struct Out { u32 attribute, enabled; u8 a, b, c, d; } out[10] = {
        { 1, 1, 0, 0, 0, 0 }, { CODE_UNMAPPED, 0, 0, 0, 0, 0 }, { 16, 1, 0, 0, 0, 0 },
        { CODE_S4, 1, SPECIAL_S4, 0, 0, 0 }, { CODE_S5, 1, SPECIAL_S5, 0, 0, 0 }, { CODE_S6, 1, SPECIAL_S6, 0, 0, 0 },
        { CODE_S8, 1, 0, 1, 0, 0 }, { CODE_S2, 1, 0, 0, 1, 0 }, { CODE_S1, 1, 0, 0, 0, 1 }, { 0, 0, 0, 0, 0, 0 },
    };
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(m[i].attribute_id, out[i].attribute) << i;
        EXPECT_EQ(m[i].enabled, out[i].enabled) << i;
        EXPECT_EQ(m[i].mark_a, out[i].a) << i;
        EXPECT_EQ(m[i].mark_b, out[i].b) << i;
        EXPECT_EQ(m[i].mark_c, out[i].c) << i;
        EXPECT_EQ(m[i].mark_d, out[i].d) << i;
    }
    EXPECT_EQ(m[3].value, (u32)SOURCE_BUFF);
    EXPECT_EQ(m[3].value_kind, (u32)CONTENT_SKILL);
    EXPECT_EQ(m[9].source_buff, 0u);
    EXPECT_EQ(m[10].formula_kind, (u32)FORMULA_ATTRIBUTE_SHARE);
    EXPECT_EQ(m[10].attribute_id, 5u);
    EXPECT_EQ(m[10].second_attribute, 2u);
    EXPECT_FLOAT_EQ(m[10].c1, 0.1f);
    EXPECT_EQ(m[10].enabled, 1);
    EXPECT_EQ(m[11].formula_kind, (u32)FORMULA_HEALTH_ABOVE);
    EXPECT_EQ(m[11].attribute_id, 3u);
    EXPECT_EQ(m[11].second_attribute, 1u);
    EXPECT_FLOAT_EQ(m[11].c1, 50);
    EXPECT_FLOAT_EQ(m[11].c2, 0.9f);
    EXPECT_EQ(m[12].formula_kind, (u32)FORMULA_PROC_CHANCE);
    EXPECT_FLOAT_EQ(m[12].c1, 25);
    // A proc chance is kept in the list for its value but disabled, so applying the list does not
    // change an attribute. The chance itself is also in proc_chance.
    EXPECT_EQ(m[12].enabled, 0);
}

TEST_F(BuffModifiers, WithoutADefinitionTheImportWaitsAndANonBuffIsOnlyMarked)
{
    enum : u32 { MISSING = 1702, PLAIN = 1703 };
    SkillRecord* missing = fresh(MISSING, nullptr);
    skill_import_modifiers(missing);
    EXPECT_FALSE(missing->modifiers_imported) << "a later call tries again";
    static GameDef g(3);
    // Without this mark the definition is no buff, so the modifier added next must be ignored. The
    // record still counts as imported, since there is nothing to wait for.
    put<u16>(g.def, 0x58, 0);
    g.add_modifier(14, SLOT_CONSTANT, 10);
    fake::content()[{ CONTENT_SKILL, MISSING }] = g.def;
    skill_import_modifiers(missing);
    EXPECT_TRUE(missing->modifiers_imported);
    EXPECT_EQ((void*)missing->definition, (void*)g.def);
    EXPECT_EQ(missing->modifier_count, 0u) << "not a buff: nothing imported";
    EXPECT_EQ(missing->is_buff, 0);
    fake::content().erase({ CONTENT_SKILL, MISSING });

    static GameDef empty(3);
    SkillRecord* plain = fresh(PLAIN, &empty);
    skill_import_modifiers(plain);
    EXPECT_TRUE(plain->modifiers_imported);
    EXPECT_EQ(plain->modifier_count, 0u);
    EXPECT_EQ(plain->modifiers, nullptr);
}

// The worker, the save thread and the 10 ms thread may each be first to use
// a record: every reader sees the whole list, and exactly one list is made.
TEST_F(BuffModifiers, RecordsImportedByManyThreadsAtOnceAreSeenWholeAndMadeOnce)
{
    enum : u32 { FIRST = 1710, RECORDS = 40, THREADS = 4, ROUNDS = 20 };
    static GameDef g(3);
    // Each entry has its own index as first coefficient, so a reader can tell a complete list from
    // one still being filled.
    for (int i = 0; i < 8; i++)
        g.add_modifier(14, SLOT_CONSTANT, (f32)i);
    for (u32 round = 0; round < ROUNDS; round++) {
        for (u32 i = 0; i < RECORDS; i++)
            fresh(FIRST + i, &g);
        HeapCounters before = heap_counters();
        std::atomic<int> ready{0}, wrong{0};
        std::vector<std::thread> threads;
        for (u32 t = 0; t < THREADS; t++) {
            threads.emplace_back([&, t] {
                ready++;
                // Holds every thread until all four have started, so that they reach the records
                // at nearly the same time.
                while (ready.load() < (int)THREADS) {
                }
                for (u32 k = 0; k < RECORDS; k++) {
                    // The threads start at records 0, 7, 14 and 21 and go round all 40. They meet
                    // at different records, with some first to import and others arriving during
                    // or after it.
                    u32 i = (k + t * 7) % RECORDS;
                    u32 count = 0;
                    const Modifier* list = skill_modifiers(&cs->skills[FIRST + i], &count);
                    // Count and list are checked together, as a reader must not get one without
                    // the other. Skipping the rest also avoids walking a null list.
                    if (count != 8 || !list) {
                        wrong++;
                        continue;
                    }
                    for (u32 j = 0; j < count; j++)
                        wrong += list[j].c1 != (f32)j || list[j].attribute_id != 1;
                }
            });
        }
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(wrong.load(), 0) << "round " << round;
        HeapCounters after = heap_counters();
        // The live blocks must grow by exactly 40. A thread that lost the race and left its own
        // list behind would raise the number.
        EXPECT_EQ(after.blocks - before.blocks, (u64)RECORDS) << "one list per record, round " << round;
        // The lists are freed here because fresh clears the records in the next round and their
        // addresses would be lost.
        for (u32 i = 0; i < RECORDS; i++)
            heap_free(cs->skills[FIRST + i].modifiers);
    }
}

TEST_F(BuffModifiers, ApplicabilityByMapClassFlagsTraitsAndBuffs)
{
    static Body pb, ob;
    AgentRecord* player = character(411, AGENT_KIND_PLAYER, &pb);
    AgentRecord* other = character(412, AGENT_KIND_CHARACTER, &ob);
    give_traits(player);
    cs->map_pve = 1, cs->map_wvw = 0, cs->map_restricted = 0;
    enum : u32 { TRAIT = 2300, BUFF = 1720 };
    // The marks belong to the target: 7 for WvW, 9 for a boon, 10 for a condition. On this PvE map
    // modes 0, 1 and 4 apply, while mode 3 needs the target's WvW mark. A source trait fails for a
    // source that is not a player as well as for a player without it.
    struct Row { const char* what; AgentRecord* src; AgentRecord* dst; u32 mode, flags, src_trait, dst_buff; u8 wvw_mark, boon, condition; int applies; } rows[] = {
        { "every map", player, other, 0, 0, 0, 0, 0, 0, 0, 1 },
        { "PvE on a PvE map", player, other, 1, 0, 0, 0, 0, 0, 0, 1 },
        { "PvE class 4 on a PvE map", player, other, 4, 0, 0, 0, 0, 0, 0, 1 },
        { "WvW on a PvE map", player, other, 3, 0, 0, 0, 0, 0, 0, 0 },
        { "WvW for a target marked WvW", player, other, 3, 0, 0, 0, 1, 0, 0, 1 },
        { "restricted", player, other, 2, 0, 0, 0, 0, 0, 0, 0 },
        { "an unknown mode", player, other, 6, 0, 0, 0, 0, 0, 0, 0 },
        { "not for players, on a player", other, player, 0, MODIFIER_NOT_PLAYERS, 0, 0, 0, 0, 0, 0 },
        { "not for players, on another", player, other, 0, MODIFIER_NOT_PLAYERS, 0, 0, 0, 0, 0, 1 },
        { "not for others, on another", player, other, 0, MODIFIER_NOT_OTHERS, 0, 0, 0, 0, 0, 0 },
        { "needs a boon, none", player, other, 0, MODIFIER_NEEDS_BOON, 0, 0, 0, 0, 0, 0 },
        { "needs a boon, has one", player, other, 0, MODIFIER_NEEDS_BOON, 0, 0, 0, 1, 0, 1 },
        { "needs a condition, has one", player, other, 0, MODIFIER_NEEDS_CONDITION, 0, 0, 0, 0, 1, 1 },
        { "source trait, player lacks it", player, other, 0, 0, TRAIT, 0, 0, 0, 0, 0 },
        { "source trait, not a player", other, player, 0, 0, TRAIT, 0, 0, 0, 0, 0 },
        { "target buff missing", player, other, 0, 0, 0, BUFF, 0, 0, 0, 0 },
    };
    for (const Row& r : rows) {
        Modifier m = {};
        m.map_mode = r.mode, m.flags = r.flags, m.source_trait = r.src_trait, m.target_buff = r.dst_buff;
        r.dst->buff_marks[7] = r.wvw_mark, r.dst->buff_marks[9] = r.boon, r.dst->buff_marks[10] = r.condition;
        EXPECT_EQ(combat_modifier_applies(r.src, r.dst, &m), r.applies) << r.what;
        // Both agents are used again by later rows, so a mark left behind could make one of them
        // pass for the wrong reason.
        r.dst->buff_marks[7] = r.dst->buff_marks[9] = r.dst->buff_marks[10] = 0;
    }
    agent_set_trait(player, TRAIT, 1);
    agent_set_buff(other, BUFF, 1);
    Modifier m = {};
    // Both conditions are set on one modifier, and each has been seen to fail alone in the rows
    // above. Together they pass only because the trait and the buff were just given.
    m.source_trait = TRAIT, m.target_buff = BUFF;
    EXPECT_EQ(combat_modifier_applies(player, other, &m), 1) << "the trait and the buff are there";
    agent_set_trait(player, TRAIT, 0);
    agent_set_buff(other, BUFF, 0);
    cs->map_pve = 0;
    agent_remove(player);
    agent_remove(other);
}

TEST_F(BuffModifiers, ApplyingAListFollowsModesOverridesStopsAndSkipsProcChances)
{
    static Body body;
    AgentRecord* a = character(421, AGENT_KIND_PLAYER, &body);
    enum : u32 { PLAIN = 1730, CONSUMABLE = 1731, STOPPING = 1732, OVERRIDDEN = 1733, CONDITION = 1734 };
    static GameDef plain(3), consumable(TYPE_FIRST_CONSUMABLE), stopping(3), overridden(3),
        condition(fightfx::TYPE_CONDITION);
    plain.add_modifier(14, SLOT_CONSTANT, 25);
    plain.add_modifier(CODE_UNMAPPED, SLOT_CONSTANT, 25); // disabled
    plain.add_modifier(6, SLOT_CONSTANT, 7, 0, 0, 3);     // WvW only
    plain.add_fact(L"Proc Chance", 30);                   // kind 42 changes nothing
    consumable.add_modifier(14, SLOT_CONSTANT, 40);
    // The stop flag takes effect after its own entry is applied: id 1 gets this 1, and the 100
    // that follows is never reached.
    stopping.add_modifier(14, SLOT_CONSTANT, 1, 0, 0, 0, MODIFIER_STOP);
    stopping.add_modifier(14, SLOT_CONSTANT, 100);
    overridden.add_modifier(14, SLOT_CONSTANT, 1000);
    condition.add_modifier(14, SLOT_CONSTANT, 3);
    fresh(PLAIN, &plain), fresh(CONSUMABLE, &consumable), fresh(STOPPING, &stopping);
    // The override is a function on the record and runs in place of the list. The 1000 in the
    // definition is large enough to show at once if the list were applied too.
    fresh(OVERRIDDEN, &overridden)->attribute_override = attr_override_skill_33983;
    fresh(CONDITION, &condition);
    struct Row { const char* what; u32 skill; u64 mode; u32 id; f32 expected; u8 cleanse_block; } rows[] = {
        { "plain, with a source", PLAIN, 0, 1, 25, 0 },
        { "plain in a consumable mode", PLAIN, MODIFIER_MODE_FIRST_CONSUMABLE, 1, 0, 0 },
        { "consumable in its mode", CONSUMABLE, MODIFIER_MODE_FIRST_CONSUMABLE, 1, 40, 0 },
        { "consumable in the other mode", CONSUMABLE, MODIFIER_MODE_SECOND_CONSUMABLE, 1, 0, 0 },
        { "consumable as a source's buff", CONSUMABLE, 0, 1, 0, 0 },
        { "the first stops the walk", STOPPING, 0, 1, 1, 0 },
        { "an override replaces the list", OVERRIDDEN, 0, 16, -75, 0 },
        { "an override's list is not applied", OVERRIDDEN, 0, 1, 0, 0 },
        { "a condition", CONDITION, 0, 1, 3, 0 },
        { "a condition on a bearer that blocks them", CONDITION, 0, 1, 0, 1 },
    };
    for (const Row& r : rows) {
        f32 arr[ATTRIBUTE_IDS] = {};
        a->buff_marks[5] = r.cleanse_block;
        // No record was imported beforehand, so the call has to bring in the list itself on first
        // use. Each row gets a zeroed array, and what is found there comes from this one call.
        attr_apply_skill_modifiers(arr, &cs->skills[r.skill], a, r.mode);
        EXPECT_FLOAT_EQ(arr[r.id - 1], r.expected) << r.what;
        f32 others = 0;
        // Adds up the absolute values of all other entries, so that a plus and a minus cannot
        // cancel. The override changes ids 16 and 17 together, so both are left out for that
        // skill.
        for (u32 i = 0; i < ATTRIBUTE_IDS; i++)
            others += i == r.id - 1 || (r.skill == OVERRIDDEN && (i == 15 || i == 16)) ? 0 : fabsf(arr[i]);
        EXPECT_EQ(others, 0.0f) << r.what << ": nothing else changes";
    }
    a->buff_marks[5] = 0;
    agent_remove(a);
}

} // namespace
