/*
 * Checks the sort comparators of the stat pages, the table that lists them, and the sums and
 * percentages computed from damage rows. Tests fill Row blocks through the fixture, set the sort
 * flags in the shared CombatState, qsort pointers to the agents, then look at the order, at the
 * key cached in sort_key and at the flags left behind. Those flags carry results onward: a
 * comparator can raise sort_all_rows and sort_combat_rows, and the group and row arithmetic
 * depends on them, so the context is set before a sort and the sort comes before the sums. The
 * last test reads the finished table out of a running game instead.
 */
#include <gtest/gtest.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>
#include "combat/agent.h"
#include "combat/combat_state.h"
#include "combat/fight_history.h"
#include "foundation/heap.h"
#include "foundation/main_state.h"
#include "stats/stat_pages.h"
#include "tests/support/game_folder.h"
#include "tests/support/running_game.h"

namespace {

const f32 NaN = std::numeric_limits<f32>::quiet_NaN();
const f32 INF = std::numeric_limits<f32>::infinity();

// A row as a window hands it to the comparators: the agent with its sort
// pointers at the row's own copies.
struct Row {
    // StatPages::row points this agent at the other members of the same Row, so a filled Row must
    // stay where it is. A copy would still point at the blocks of the Row it was copied from.
    AgentRecord agent = {};
    StatBlock stats = {};
    DamageBlock damage = {};
    AgentFightData fight = {};
};

// Fixture over the process-wide CombatState. Because tests share that object, the three sort flags
// are cleared on both sides of each test, while the page table is built once and then kept.
class StatPages : public testing::Test {
protected:
    CombatState* cs = combat_state_get();
    // All sixteen rows exist from the start, so handing one out never reallocates and the pointers
    // stored in earlier rows stay valid. A seventeenth request makes at() throw.
    std::vector<Row> rows = std::vector<Row>(16);
    // Rows handed out so far. Setting it to 0 reuses the rows from the front but does not clear
    // their values.
    u32 used = 0;

    void SetUp() override
    {
        if (!cs->stat_pages)
            stats_build_page_table(cs);
        cs->sort_squad_fight = cs->sort_all_rows = cs->sort_combat_rows = 0;
    }
    void TearDown() override
    {
        cs->sort_squad_fight = cs->sort_all_rows = cs->sort_combat_rows = 0;
    }
    // Takes the next unused row and ties its agent to its own blocks. Only the id, the combat flag
    // and the pointers are written, so a reused row keeps its old numbers unless the caller resets
    // them.
    Row& row(u64 id, u8 in_combat)
    {
        Row& r = rows.at(used++);
        r.agent.id = id;
        r.agent.in_combat_at_refresh = in_combat;
        r.agent.sort_stats = &r.stats;
        r.agent.sort_damage = &r.damage;
        r.agent.fight_history = &r.fight;
        return r;
    }
    // The context as the window sets it before its main sort.
    void window_context(u16 squad_fight)
    {
        // Both flags start equal, but a comparator may raise sort_all_rows by itself, as a
        // normalized page does with the squad-fight option off. Call this again before each sort
        // whose flags matter, or the previous sort's result leaks in.
        cs->sort_squad_fight = cs->sort_all_rows = squad_fight;
        cs->sort_combat_rows = 0;
    }
    std::vector<u64> sorted_ids(StatPageCompare cmp, std::vector<AgentRecord*> list)
    {
        // The elements are pointers, so the comparator receives AgentRecord** and only the
        // pointers move. The rows keep their creation order, and the list, taken by value, leaves
        // the caller's copy unsorted.
        qsort(list.data(), list.size(), sizeof(AgentRecord*), cmp);
        std::vector<u64> ids;
        for (AgentRecord* a : list)
            ids.push_back(a->id);
        return ids;
    }
    std::vector<AgentRecord*> all_rows()
    {
        std::vector<AgentRecord*> list;
        for (u32 i = 0; i < used; i++)
            list.push_back(&rows[i].agent);
        return list;
    }
};

AreaStatsOptions options_for(u16 page)
{
    AreaStatsOptions o = {};
    o.page = page;
    return o;
}

// The key a comparator leaves for one row, compared against itself.
f32 key_of(StatPageCompare cmp, AgentRecord* a)
{
    // A marker that no expected key uses, so a comparator that forgets to cache its key fails the
    // caller's check instead of passing on a leftover.
    a->sort_key = -12345.0f;
    int r = cmp(&a, &a);
    EXPECT_EQ(r, 0) << "a row against itself";
    return a->sort_key;
}

// Reduces a result to -1, 0 or 1, because qsort gives meaning only to the sign and two comparators
// may use different magnitudes.
int sign(int v)
{
    return (v > 0) - (v < 0);
}

// ---------------------------------------------------------------------------
// Page order, as a table of rows.

struct OrderRow {
    u64 id;
    u8 in_combat;
    f32 value;
};

// One sort to run: the rows in creation order, the ids expected after sorting, and the two flag
// values the comparators must leave behind.
struct OrderCase {
    const char* what;
    u16 page;
    u16 squad_fight;
    std::vector<OrderRow> rows;
    std::vector<u64> order;
    u16 all_rows_after, combat_rows_after;
};

// Writes the value where the page reads it, and a decoy that would reverse
// the order into every place it must not read.
void put_value(Row& r, u16 page, u16 squad_fight, u32 index, f32 value)
{
    // The decoy falls as the value rises: 5 and 9 become 995 and 991. A comparator reading the
    // wrong place therefore sorts the pair the other way round and fails visibly.
    f32 decoy = 1000.0f - value;
    if (page == 0) {
        // Only the third member, the damage dealt, carries the value; that is what the damage page
        // reads with its options off. The seconds stay 0.
        r.damage = { (i32)decoy, (i32)decoy, (i32)value, (i32)decoy, (i32)decoy, (i32)decoy, (i32)decoy, (i32)decoy, 0 };
        return;
    }
    int normalized = combat_state_get()->stat_pages[page].flags & STAT_PAGE_NORMALIZED;
    // A normalized page reads the normalized set whatever the squad-fight flag says; the flag
    // chooses only between the other two sets.
    StatSet* read = normalized ? &r.stats.normalized : squad_fight ? &r.stats.squad_fight : &r.stats.own_fight;
    for (StatSet* set : { &r.stats.own_fight, &r.stats.squad_fight, &r.stats.normalized })
        set->v[index] = set == read ? value : decoy;
}

TEST_F(StatPages, RowsGoInPageOrderWithTheirTieRules)
{
    // Indexed by page and filled only for the pages used below; the entry for page 0 is unused
    // because put_value returns before reading it. On page 9 the duration stays 0 and divides as
    // 1, so the key equals the damage put in.
    const u32 counter_of[] = { 0, STAT_TIMES_DOWNED, 0, 0, 0, 0, 0, STAT_CLEANSES, 0, STAT_DAMAGE, 0, 0, STAT_DAMAGE };
    // In own fight an in-combat row leads only if its key is not 0, which is why id 8 with key 0
    // ends up last in the third case. In the negative case, letting only the value decide between
    // ids 1 and 2 would make a circle: 1 before 3 by combat, 3 before 2 by 1 > 0, and 2 before 1
    // by 0 > -3. Putting id 1 with its -3 in the leading part gives 1, 3, 2.
    const OrderCase cases[] = {
        { "own fight: the in-combat row with a value goes before a larger idle one", 1, 0,
          { { 3, 1, 5 }, { 1, 0, 9 } }, { 3, 1 }, 0, 1 },
        { "own fight: both keys 0, so equal keys go by id and no row leads", 1, 0,
          { { 7, 1, 0 }, { 2, 0, 0 } }, { 2, 7 }, 0, 0 },
        { "own fight: several rows, in-combat ones first, each part larger first, ties by id", 7, 0,
          { { 9, 0, 40 }, { 4, 1, 10 }, { 6, 1, 30 }, { 2, 0, 40 }, { 5, 1, 10 }, { 8, 1, 0 }, { 1, 0, 0 } },
          { 6, 4, 5, 2, 9, 1, 8 }, 0, 1 },
        { "squad fight: larger first whatever is in combat", 1, 1,
          { { 3, 1, 5 }, { 1, 0, 9 }, { 2, 0, 5 } }, { 1, 2, 3 }, 1, 1 },
        { "normalized page: larger first even with the squad-fight option off", 9, 0,
          { { 3, 1, 5 }, { 1, 0, 9 }, { 4, 0, 9 } }, { 1, 4, 3 }, 1, 1 },
        { "damage page, own fight: combat rows first", 0, 0,
          { { 3, 1, 500 }, { 1, 0, 900 } }, { 3, 1 }, 0, 1 },
        { "damage page, squad fight: larger first", 0, 1,
          { { 3, 1, 500 }, { 1, 0, 900 } }, { 1, 3 }, 1, 1 },
        { "negative keys: in-combat rows with a value lead, no circle", 12, 0,
          { { 2, 1, 0 }, { 1, 1, -3 }, { 3, 0, 1 } }, { 1, 3, 2 }, 0, 1 },
        { "NaN keys stand below every number, among themselves by id", 12, 1,
          { { 5, 0, NaN }, { 4, 0, 5 }, { 3, 0, NaN }, { 2, 0, 7 }, { 1, 0, -1 } }, { 2, 4, 1, 3, 5 }, 1, 1 },
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.what);
        used = 0;
        // Clears what the previous case wrote. It has to come before the row() calls, which store
        // addresses into these elements.
        rows.assign(16, Row {});
        for (const OrderRow& o : c.rows)
            put_value(row(o.id, o.in_combat), c.page, c.squad_fight, counter_of[c.page], o.value);
        AreaStatsOptions options = options_for(c.page);
        StatPageCompare cmp = areastats_pick_comparator(&options);
        window_context(c.squad_fight);
        EXPECT_EQ(sorted_ids(cmp, all_rows()), c.order);
        EXPECT_EQ(cs->sort_all_rows, c.all_rows_after);
        EXPECT_EQ(cs->sort_combat_rows, c.combat_rows_after);
        for (u32 i = 0; i < used; i++) {
            // Row i still matches case row i, since the sort moved only pointers.
            f32 expected = c.rows[i].value;
            // NaN is unequal to itself, so EXPECT_EQ could never pass for such a key.
            if (std::isnan(expected)) {
                EXPECT_TRUE(std::isnan(rows[i].agent.sort_key));
            } else {
                EXPECT_EQ(rows[i].agent.sort_key, expected) << "cached key of row " << c.rows[i].id;
            }
        }
    }
}

TEST_F(StatPages, EqualKeysKeepOneOrderWhicheverRowIsPassedFirst)
{
    Row& a = row(8, 1);
    Row& b = row(3, 1);
    // Both keys are 2 and both rows are in combat, which leaves the id to decide: 3 goes before 8
    // in either argument order.
    a.stats.own_fight.v[STAT_TIMES_DOWNED] = b.stats.own_fight.v[STAT_TIMES_DOWNED] = 2;
    AgentRecord* pa = &a.agent;
    AgentRecord* pb = &b.agent;
    StatPageCompare cmp = cs->stat_pages[1].compare;
    window_context(0);
    EXPECT_EQ(cmp(&pb, &pa), -1);
    EXPECT_EQ(cmp(&pa, &pb), 1);
}

// Every comparator must be a strict weak order, or qsort may run off the
// array: nothing before itself, antisymmetric, and transitive in both its
// order and its ties, over rows with zero, negative, infinite and NaN values.
TEST_F(StatPages, EveryComparatorIsAStrictWeakOrder)
{
    // The repeated 0, 5 and NaN produce ties, so the id rule is exercised along with the values.
    const f32 values[] = { 0, 0, 5, 5, -3, 1, INF, NaN, NaN, 2.5f, -INF, 0.4f };
    // Includes 0, fractions below 1 and NaN, so the divisors of the rate keys meet their lower
    // bound too.
    const f32 seconds[] = { 0, 2, 0.5f, NaN, 10, 1, 3, 0, 4, 1, 0, 20 };
    const u64 ids[] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 11 }; // the last two share an id
    for (u32 i = 0; i < 12; i++) {
        // Rows 0, 3, 6 and 9 are idle and the others in combat, which mixes both parts of the
        // own-fight order.
        Row& r = row(ids[i], (u8)(i % 3 != 0));
        for (StatSet* set : { &r.stats.own_fight, &r.stats.squad_fight, &r.stats.normalized })
            for (f32& v : set->v)
                v = values[i];
        // Only the own-fight set gets separate seconds; in the other two sets the duration keeps
        // the row's value, so it may be negative, infinite or NaN there.
        r.stats.own_fight.v[STAT_DURATION] = seconds[i];
        i32 d = std::isnan(values[i]) ? 7 : std::isinf(values[i]) ? (values[i] > 0 ? 2000000000 : -2000000000)
                                                                  : (i32)(values[i] * 100);
        r.damage = { d, d / 2, d, -d, d, d / 3, d, d, seconds[i] };
    }
    std::vector<StatPageCompare> comparators;
    for (u32 page = 1; page < STAT_PAGE_COUNT; page++)
        comparators.push_back(cs->stat_pages[page].compare);
    // The four bits of v run through the sixteen combinations of the damage page's options. For
    // example v = 5 gives friendly and per second, with incoming and target off.
    for (u32 v = 0; v < 16; v++) {
        AreaStatsOptions o = {};
        o.incoming = (u8)(v & 8 ? 1 : 0), o.friendly = (u8)(v & 4 ? 1 : 0);
        o.sort_vs_target = (u8)(v & 2 ? 1 : 0), o.sort_per_second = (u8)(v & 1);
        comparators.push_back(areastats_pick_comparator(&o));
    }
    comparators.push_back(players_by_profession_cmp);
    comparators.push_back(players_by_subgroup_cmp);
    std::vector<AgentRecord*> list = all_rows();
    u32 n = (u32)list.size();
    for (u32 k = 0; k < comparators.size(); k++) {
        for (u16 squad = 0; squad < 2; squad++) {
            SCOPED_TRACE(testing::Message() << "comparator " << k << ", squad fight " << squad);
            window_context(squad);
            StatPageCompare cmp = comparators[k];
            // An n by n table of signs, with row i and column j holding how i compares to j. Each
            // pair is compared once per context, and the checks below then work on the stored
            // signs alone.
            std::vector<int> less(n * n);
            for (u32 i = 0; i < n; i++)
                for (u32 j = 0; j < n; j++)
                    less[i * n + j] = sign(cmp(&list[i], &list[j]));
            // Violations are counted and asserted once, so a broken comparator gives one failure
            // per context and not up to thousands.
            u32 faults = 0;
            for (u32 i = 0; i < n; i++) {
                faults += less[i * n + i] != 0;
                for (u32 j = 0; j < n; j++) {
                    faults += less[i * n + j] != -less[j * n + i];
                    for (u32 m = 0; m < n; m++) {
                        int ij = less[i * n + j], jm = less[j * n + m], im = less[i * n + m];
                        if (ij < 0 && jm < 0)
                            faults += im >= 0; // order is transitive
                        if (ij == 0 && jm == 0)
                            faults += im != 0; // so are ties
                    }
                }
            }
            EXPECT_EQ(faults, 0u);
        }
    }
}

// ---------------------------------------------------------------------------
// Keys of every page on one hand-made StatSet: counter i holds i + 1, the
// duration 10 seconds.

TEST_F(StatPages, EveryPageComputesItsKeyFromItsStatSet)
{
    // Page 2 is the duration over the count plus one: the downed counter holds 36, so 10 / (36 +
    // 1). Page 9 is damage per second: the counter holds 9, and 9 / 10 is 0.9. Entry 0 is a
    // placeholder, as the damage page has no comparator in the table.
    const f32 expected[STAT_PAGE_COUNT] = {
        0,
        36, 10.0f / 37, 37, 10.0f / 38, 4, 0.0041f, 1, 5, 0.9f, 1.3f,        // 1-10
        1.7f, 9, 13, 17, 0.1f, 0.5f, 0.38f, 0.38f, 3.4f, 34,                 // 11-20
        3, 30, 3.1f, 31, 0.39f, 0.39f, 3.5f, 35, 40, 0.041f,                 // 21-30
        660, 660, 21, 2.1f, 25, 2.5f, 116, 116, 32, 3.2f,                    // 31-40
        33, 3.3f,                                                            // 41-42
    };
    StatSet set = {};
    for (u32 i = 0; i < STAT_COUNT; i++)
        set.v[i] = (f32)(i + 1);
    set.v[STAT_DURATION] = 10;
    for (u32 page = 1; page < STAT_PAGE_COUNT; page++) {
        SCOPED_TRACE(testing::Message() << "page " << page);
        // The flags are compared as a whole, so a page with some additional bit fails the check on
        // the next line.
        int normalized = cs->stat_pages[page].flags == STAT_PAGE_NORMALIZED;
        EXPECT_TRUE(cs->stat_pages[page].flags == 0 || normalized);
        // The set the page reads holds the values, the other two stay zero.
        for (u16 squad = 0; squad < 2; squad++) {
            used = 0;
            Row& r = row(1, 1);
            // The squad loop reuses the same row, and without this reset the set filled in the
            // first pass would still hold values in the second.
            r.stats = {};
            (normalized ? r.stats.normalized : squad ? r.stats.squad_fight : r.stats.own_fight) = set;
            window_context(squad);
            f32 key = key_of(cs->stat_pages[page].compare, &r.agent);
            // The tolerance is relative above 1 and a flat 1e-4 below, because many keys are
            // quotients that f32 cannot hold exactly.
            EXPECT_NEAR(key, expected[page], 1e-4f * std::fmax(1.0f, expected[page]));
        }
    }
}

TEST_F(StatPages, RateKeysDivideByAtLeastOneSecond)
{
    Row& r = row(1, 1);
    StatSet& n = r.stats.normalized;
    n.v[STAT_DAMAGE] = 200;
    // Dividing by the raw 0.4 would give 500; with the divisor raised to 1 the key stays 200.
    n.v[STAT_DURATION] = 0.4f;
    EXPECT_EQ(key_of(cs->stat_pages[9].compare, &r.agent), 200.0f) << "0.4 s counts as 1 s";
    n.v[STAT_DURATION] = 30;
    n.v[STAT_TIMES_DOWNED] = 0;
    EXPECT_EQ(key_of(cs->stat_pages[2].compare, &r.agent), 30.0f) << "never downed: the whole duration";
}

// A damaged block must not make a key divide by zero: the count plus one of
// "time between" and every max(x, 1) divisor stay at least 1.
TEST_F(StatPages, DamagedCountersNeverDivideByZero)
{
    Row& r = row(1, 1);
    StatSet& n = r.stats.normalized;
    n.v[STAT_DURATION] = 30;
    // With -1 the count plus one is 0, and 30 / 0 would be infinite. The divisor is held at 1, so
    // both "time between" pages give 30.
    n.v[STAT_TIMES_DOWNED] = -1;
    n.v[STAT_TIMES_DIED] = -1;
    EXPECT_EQ(key_of(cs->stat_pages[2].compare, &r.agent), 30.0f);
    EXPECT_EQ(key_of(cs->stat_pages[4].compare, &r.agent), 30.0f);
    n.v[STAT_DAMAGE] = 50;
    n.v[STAT_DURATION] = NaN;
    EXPECT_EQ(key_of(cs->stat_pages[9].compare, &r.agent), 50.0f) << "a NaN duration divides by 1";
    n.v[STAT_DOWNS_DAMAGE_CONTRIBUTION] = 3;
    // This page is a percentage: 3 over a divisor that falls back to 1, times 100, gives 300.
    n.v[STAT_DAMAGE_PLAYERS] = NaN;
    EXPECT_EQ(key_of(cs->stat_pages[32].compare, &r.agent), 300.0f);
    r.damage.dealt = 90;
    r.damage.seconds = NaN;
    AreaStatsOptions o = options_for(0);
    o.sort_per_second = 1;
    EXPECT_EQ(key_of(areastats_pick_comparator(&o), &r.agent), 90.0f);
}

// ---------------------------------------------------------------------------
// The page table's texts come from the StringTable.

TEST_F(StatPages, TableTakesLabelsUnitsAndTooltipsFromTheStringTable)
{
    MainState* ms = main_state_get();
    char** saved = ms->text_table;
    static char texts[MAIN_TEXT_COUNT][8];
    std::vector<char*> table(MAIN_TEXT_COUNT);
    for (u32 i = 0; i < MAIN_TEXT_COUNT; i++) {
        // Each text spells its own index, so a label reading "t747" proves which StringTable entry
        // the builder took.
        snprintf(texts[i], sizeof(texts[i]), "t%u", i);
        table[i] = texts[i];
    }
    ms->text_table = table.data();
    CombatState fresh = {};
    stats_build_page_table(&fresh);
    // Restored before the first ASSERT, which would leave the function on failure; the shared
    // state would then keep a pointer into the local table after its destruction.
    ms->text_table = saved;
    ASSERT_NE(fresh.stat_pages, nullptr) << "allocated when missing";
    StatPage* pages = fresh.stat_pages;
    // Page 0 is the damage page. Its comparator depends on the options, so
    // areastats_pick_comparator chooses it and the table entry stays empty.
    EXPECT_EQ(pages[0].compare, nullptr);
    EXPECT_EQ(pages[0].label, nullptr);
    EXPECT_STREQ(pages[9].label, "t747");
    EXPECT_STREQ(pages[9].unit, "t834");
    EXPECT_STREQ(pages[9].tooltip, "t1183");
    EXPECT_EQ(pages[9].flags, (u32)STAT_PAGE_NORMALIZED);
    EXPECT_STREQ(pages[1].label, "t739");
    EXPECT_EQ(pages[1].unit, nullptr);
    EXPECT_EQ(pages[1].tooltip, nullptr);
    EXPECT_EQ(pages[1].flags, 0u);
    EXPECT_STREQ(pages[6].unit, "t1156");
    EXPECT_STREQ(pages[31].unit, "t1119");
    EXPECT_STREQ(pages[30].unit, "t835");
    EXPECT_STREQ(pages[42].label, "t1195");
    EXPECT_STREQ(pages[42].tooltip, "t1196");
    u32 normalized = 0;
    for (u32 page = 1; page < STAT_PAGE_COUNT; page++) {
        EXPECT_NE(pages[page].compare, nullptr);
        EXPECT_NE(pages[page].label, nullptr);
        EXPECT_EQ(pages[page].compare, cs->stat_pages[page].compare) << "one comparator per page";
        normalized += pages[page].flags == STAT_PAGE_NORMALIZED;
    }
    EXPECT_EQ(normalized, 21u);
    StatPage* before = fresh.stat_pages;
    // By now the original text table is back, so this call fills in other texts; only the address
    // of the table is compared.
    stats_build_page_table(&fresh);
    EXPECT_EQ(fresh.stat_pages, before) << "a table already there is filled again, not replaced";
    EXPECT_EQ(fresh.graph_labels, nullptr);
    // The builder allocated this table for the local CombatState, so the test has to release it.
    heap_free(fresh.stat_pages);
}

// ---------------------------------------------------------------------------
// The damage page's variants and the comparator choice.

TEST_F(StatPages, PickComparatorChoosesThePageOrTheDamageVariant)
{
    Row& r = row(1, 1);
    // Distinct counters, so the key names the counter a variant reads.
    r.damage = { 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 10 };
    // Gives page 1 a key that no damage variant can produce, so 77 shows the page won over the
    // damage options.
    r.stats.own_fight.v[STAT_TIMES_DOWNED] = 77;
    struct Case {
        u16 page;
        u8 incoming, friendly, vs_target, per_second;
        u32 last_ms;
        f32 key;
    };
    const Case cases[] = {
        { 0, 0, 0, 0, 0, 0, 3000 }, { 0, 0, 0, 0, 1, 0, 300 }, { 0, 0, 0, 1, 0, 0, 4000 },
        { 0, 0, 0, 1, 1, 0, 400 }, { 0, 0, 1, 0, 0, 0, 7000 }, { 0, 0, 1, 0, 1, 0, 700 },
        { 0, 0, 1, 1, 0, 0, 8000 }, { 0, 0, 1, 1, 1, 0, 800 }, { 0, 1, 0, 0, 0, 0, 1000 },
        { 0, 1, 0, 0, 1, 0, 100 }, { 0, 1, 0, 1, 0, 0, 2000 }, { 0, 1, 0, 1, 1, 0, 200 },
        { 0, 1, 1, 0, 0, 0, 5000 }, { 0, 1, 1, 0, 1, 0, 500 }, { 0, 1, 1, 1, 0, 0, 6000 },
        { 0, 1, 1, 1, 1, 0, 600 },
        // per second counts as off while "only calculate last milliseconds" is set
        { 0, 0, 0, 0, 1, 5000, 3000 }, { 0, 1, 1, 1, 1, 8000, 6000 },
        // pages 1..42 take the page, whatever the damage options say
        { 1, 1, 1, 1, 1, 0, 77 },
        // a stored page past the last one reads as the damage page
        { 43, 0, 0, 0, 0, 0, 3000 }, { 0xFFFF, 1, 0, 0, 1, 0, 100 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "page " << c.page << " in " << (int)c.incoming << " fr " << (int)c.friendly
                                        << " vs " << (int)c.vs_target << " ps " << (int)c.per_second << " last "
                                        << c.last_ms);
        AreaStatsOptions o = options_for(c.page);
        o.incoming = c.incoming, o.friendly = c.friendly, o.sort_vs_target = c.vs_target;
        o.sort_per_second = c.per_second, o.last_ms = c.last_ms;
        StatPageCompare cmp = areastats_pick_comparator(&o);
        ASSERT_NE(cmp, nullptr);
        EXPECT_EQ(key_of(cmp, &r.agent), c.key);
        // A page past the last one is only treated as the damage page; the number in the options
        // is not corrected.
        EXPECT_EQ(o.page, c.page) << "the stored page is kept";
        if (c.page >= 1 && c.page < STAT_PAGE_COUNT) {
            EXPECT_EQ(cmp, cs->stat_pages[c.page].compare);
        }
    }
}

TEST_F(StatPages, PickGroupByDirection)
{
    AreaStatsGroup groups[4] = {};
    EXPECT_EQ(areastats_pick_group(groups, 0, 0), &groups[0]);
    EXPECT_EQ(areastats_pick_group(groups, 0, 1), &groups[1]);
    EXPECT_EQ(areastats_pick_group(groups, 1, 0), &groups[2]);
    // The index is 2 for incoming plus 1 for friendly, and any nonzero argument counts as 1, so 5
    // and 9 pick the last group and not something outside the array.
    EXPECT_EQ(areastats_pick_group(groups, 5, 9), &groups[3]);
}

// ---------------------------------------------------------------------------
// A hand-computed fight: the damage sort, the group sums as the window's draw
// adds them, and the row values.

class DamageFight : public StatPages {
protected:
    Row* r1 = nullptr;
    Row* r2 = nullptr;
    Row* r3 = nullptr;
    void SetUp() override
    {
        StatPages::SetUp();
        r1 = &row(1, 1);
        r2 = &row(2, 1);
        r3 = &row(3, 0);
        //           taken, vs,   dealt, vs,   fr taken, vs, fr dealt, vs, seconds
        r1->damage = { 3000, 1000, 12000, 8000, 0, 0, 500, 0, 20 };
        r2->damage = { 9000, 4500, 6000, 2000, 0, 0, 0, 0, 0.5f };
        r3->damage = { 0, 0, 3000, 3000, 0, 0, 0, 0, 10 };
    }
    // The draw's step: seconds max(1, the row's), or the window's last ms.
    void add_rows(AreaStatsGroup groups[4], u32 every_row, u32 last_ms)
    {
        // Either flag is enough to count in-combat rows. In own fight it is the preceding sort
        // that raises sort_combat_rows, so this helper must run after a sort or after the flag is
        // set by hand.
        u32 c = cs->sort_all_rows || cs->sort_combat_rows ? 1 : 0;
        for (Row* r : { r1, r2, r3 }) {
            f32 seconds = last_ms ? last_ms / 1000.0f : std::fmax(1.0f, r->damage.seconds);
            EXPECT_EQ(areastats_group_add_row(&r->agent, groups, &r->damage, c, every_row, seconds), 0);
        }
    }
};

// The expected numbers come in the order sum, summed rate, largest total, largest rate, then the
// same four against the target.
void expect_group(const AreaStatsGroup& g, std::vector<i32> v)
{
    std::vector<i32> got = { g.sum_total, g.sum_rate, g.max_total, g.max_rate,
                             g.sum_target_total, g.sum_target_rate, g.max_target_total, g.max_target_rate };
    EXPECT_EQ(got, v);
}

TEST_F(DamageFight, SortThenGroupSumsOfTheCountingRows)
{
    AreaStatsOptions o = options_for(0);
    window_context(0);
    // Row 1 dealt 12000 and row 2 dealt 6000; row 3 is idle and follows them.
    EXPECT_EQ(sorted_ids(areastats_pick_comparator(&o), all_rows()), (std::vector<u64> { 1, 2, 3 }));
    EXPECT_EQ(cs->sort_combat_rows, 1);
    o.sort_per_second = 1;
    window_context(0);
    EXPECT_EQ(sorted_ids(areastats_pick_comparator(&o), all_rows()), (std::vector<u64> { 2, 1, 3 }))
        << "6000 in 0.5 s counts as 6000/s";

    AreaStatsGroup groups[4] = {};
    add_rows(groups, 0, 0); // the idle row does not count
    // Rates: 12000 / 20 = 600 and 6000 / 1 = 6000, together 6600. Against the target, 8000 / 20 =
    // 400 and 2000 / 1 = 2000 make 2400. The idle row's 3000 is absent from the 18000.
    expect_group(groups[0], { 18000, 6600, 12000, 6000, 10000, 2400, 8000, 2000 });
    expect_group(groups[1], { 500, 25, 500, 25, 0, 0, 0, 0 });
    expect_group(groups[2], { 12000, 9150, 9000, 9000, 5500, 4550, 4500, 4500 });
    expect_group(groups[3], { 0, 0, 0, 0, 0, 0, 0, 0 });

    AreaStatsGroup every[4] = {};
    add_rows(every, 1, 0); // squad fight: every row counts
    // The idle row adds 3000 and 3000 / 10 = 300, while the maxima stay with rows 1 and 2.
    expect_group(every[0], { 21000, 6900, 12000, 6000, 13000, 2700, 8000, 2000 });

    AreaStatsGroup last[4] = {};
    add_rows(last, 0, 4000); // only the last 4 s
    // Totals are unchanged and only the divisor differs: 12000 / 4 + 6000 / 4 = 4500, whatever
    // seconds the rows hold.
    expect_group(last[0], { 18000, 4500, 12000, 3000, 10000, 2500, 8000, 2000 });
}

TEST_F(DamageFight, RowValuesAndPercentOnlyForCountingRows)
{
    AreaStatsGroup groups[4] = {};
    window_context(0);
    cs->sort_combat_rows = 1; // as the comparators left it
    add_rows(groups, 0, 0);
    struct Case {
        const char* what;
        Row* row_of_case;
        u32 incoming, last_ms;
        AreaStatsRowValues expected;
    };
    // Percentages are the row's total over the group's total, so the last-ms setting changes the
    // rates only: 12000 / 3.5 = 3428.57 rounds to 3429. The groups were summed without the idle
    // row, so its percent has no matching sum.
    const Case cases[] = {
        { "dealt over 20 s", r1, 0, 0, { 12000, 600, 12000.0f / 18000 * 100, 8000, 400, 80 } },
        { "0.5 s divides by 1", r2, 0, 0, { 6000, 6000, 6000.0f / 18000 * 100, 2000, 2000, 20 } },
        { "taken", r2, 1, 0, { 9000, 9000, 75, 4500, 4500, 4500.0f / 5500 * 100 } },
        { "last 3500 ms divide by 3.5, rounded", r1, 0, 3500, { 12000, 3429, 12000.0f / 18000 * 100, 8000, 2286, 80 } },
        { "an idle row keeps its percents", r3, 0, 0, { 3000, 300, -1, 3000, 300, -1 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The percents start at -1 because the function writes them only for rows that count; for
        // the idle row the caller's value must survive.
        AreaStatsRowValues v = { 0, 0, -1, 0, 0, -1 };
        const AreaStatsGroup* g = areastats_pick_group(groups, c.incoming, 0);
        EXPECT_EQ(areastats_row_values(&c.row_of_case->damage, g, &v, c.incoming, 0, &c.row_of_case->agent, c.last_ms), 0);
        EXPECT_EQ(v.total, c.expected.total);
        EXPECT_EQ(v.rate, c.expected.rate);
        EXPECT_FLOAT_EQ(v.percent, c.expected.percent);
        EXPECT_EQ(v.target_total, c.expected.target_total);
        EXPECT_EQ(v.target_rate, c.expected.target_rate);
        EXPECT_FLOAT_EQ(v.target_percent, c.expected.target_percent);
    }
    // Every row counts while sort_all_rows is set; an empty group divides by 1.
    cs->sort_all_rows = 1;
    AreaStatsGroup empty = {};
    AreaStatsRowValues v = { 0, 0, -1, 0, 0, -1 };
    areastats_row_values(&r3->damage, &empty, &v, 0, 0, &r3->agent, 0);
    // The idle row now counts: 3000 over a sum of 0 taken as 1, times 100.
    EXPECT_FLOAT_EQ(v.percent, 300000);
    // Rounding goes half away from zero: 7 over 2 s is 4/s.
    DamageBlock odd = { 0, 0, 7, 0, 0, 0, 0, 0, 2 };
    areastats_row_values(&odd, &empty, &v, 0, 0, &r1->agent, 0);
    EXPECT_EQ(v.rate, 4);
}

TEST_F(StatPages, GroupPairTruncatesAndNeverDividesByZero)
{
    AreaStatsGroup g = {};
    // The first divisor scales both amounts before they are stored, and the second turns the
    // scaled amount into the rate. Both steps drop the fraction, unlike the row values, which
    // round.
    EXPECT_EQ(areastats_group_add_pair(&g, 1000, 999, 3.0f, 7.0f), 0);
    // 1000 / 3 = 333, 333 / 7 = 47; 999 / 3 = 333 too
    expect_group(g, { 333, 47, 333, 47, 333, 47, 333, 47 });
    AreaStatsGroup z = {};
    // Divisors of 0 act as 1, so totals and rates both keep the amounts passed in.
    areastats_group_add_pair(&z, 500, 100, 0.0f, 0.0f);
    expect_group(z, { 500, 500, 500, 500, 100, 100, 100, 100 });
    AreaStatsGroup n = {};
    areastats_group_add_pair(&n, 500, 100, 1.0f, NaN);
    expect_group(n, { 500, 500, 500, 500, 100, 100, 100, 100 });
}

// ---------------------------------------------------------------------------
// Player orders.

TEST_F(StatPages, PlayerOrders)
{
    struct P {
        u64 id;
        u32 profession, elite;
        u16 subgroup;
    };
    // Profession ascends, then the larger elite goes first, then the id: among profession 3, id 9
    // with elite 40 precedes ids 4 and 5, which share elite 10.
    const P players[] = { { 5, 3, 10, 2 }, { 2, 1, 0, 4 }, { 9, 3, 40, 1 }, { 4, 3, 10, 2 }, { 1, 7, 0, 1 } };
    for (const P& p : players) {
        Row& r = row(p.id, 0);
        r.fight.stats.profession = p.profession;
        r.fight.stats.elite = p.elite;
        // If the order read this copy, all five would tie on it and come out by id as 1, 2, 4, 5,
        // 9.
        r.stats.profession = 99; // the sort copy is not what the order reads
        r.agent.subgroup = p.subgroup;
    }
    window_context(0);
    EXPECT_EQ(sorted_ids(players_by_profession_cmp, all_rows()), (std::vector<u64> { 2, 9, 4, 5, 1 }));
    // Player orders raise both flags even in own fight, so idle rows count in what is computed
    // after them.
    EXPECT_EQ(cs->sort_all_rows, 1);
    EXPECT_EQ(cs->sort_combat_rows, 1);
    window_context(0);
    // Inside subgroup 1 the id decides, not the profession: id 1 has profession 7 and still
    // precedes id 9 with profession 3.
    EXPECT_EQ(sorted_ids(players_by_subgroup_cmp, all_rows()), (std::vector<u64> { 1, 9, 4, 5, 2 }));
    EXPECT_EQ(cs->sort_all_rows, 1);
    EXPECT_EQ(cs->sort_combat_rows, 1);
    AgentRecord* a = &rows[0].agent;
    EXPECT_EQ(players_by_profession_cmp(&a, &a), 0);
    EXPECT_EQ(players_by_subgroup_cmp(&a, &a), 0);
}

// Outside a window's sort the pointers are unset: a row sorts by the agent's
// own blocks, and an agent without fight data by empty ones.
TEST_F(StatPages, UnsetSortPointersReadTheAgentsOwnBlocks)
{
    Row& r = row(1, 1);
    r.agent.sort_stats = nullptr;
    r.agent.sort_damage = nullptr;
    // The row's own copies stay zero, so a key of 4 can only come from the fight data.
    r.fight.stats.own_fight.v[STAT_TIMES_DOWNED] = 4;
    r.fight.damage.dealt = 600;
    AreaStatsOptions o = options_for(0);
    EXPECT_EQ(key_of(cs->stat_pages[1].compare, &r.agent), 4.0f);
    EXPECT_EQ(key_of(areastats_pick_comparator(&o), &r.agent), 600.0f);
    // With neither sort pointers nor fight data, the comparators must still return a key, and it
    // is 0.
    r.agent.fight_history = nullptr;
    EXPECT_EQ(key_of(cs->stat_pages[1].compare, &r.agent), 0.0f);
    EXPECT_EQ(key_of(areastats_pick_comparator(&o), &r.agent), 0.0f);
    AgentRecord* a = &r.agent;
    EXPECT_EQ(players_by_profession_cmp(&a, &a), 0);
}

// ---------------------------------------------------------------------------
// Inside the simulated game: the first game frame builds the table from the
// game's own StringTable.

std::string read_text(const RunningGame& game, const char* at)
{
    char text[64] = {};
    if (!at || !game.read(at, text, sizeof(text) - 1))
        return "";
    return text;
}

TEST(StatPagesInGame, TheFirstFrameBuildsTheTableFromTheStringTable)
{
    TempGameFolder folder(L"stat_pages");
    ASSERT_TRUE(folder.add_game());
    RunningGame game;
    ASSERT_TRUE(game.start(folder, L"--frames 100000"));
    static CombatState cs; // large: kept off the stack
    void* main_at = nullptr;
    bool built = false;
    // Tries about every 50 ms for up to 60 seconds of waiting. The checks run in order: without
    // published addresses there is nothing to read, and only a successful copy makes cs.stat_pages
    // meaningful.
    for (DWORD waited = 0; waited < 60000 && !built; waited += 50, Sleep(50)) {
        void* combat_at = nullptr;
        built = game.published(&main_at, &combat_at) && game.read(combat_at, &cs, sizeof(cs)) && cs.stat_pages;
    }
    ASSERT_TRUE(built) << "no stat page table in the running game";
    static StatPage pages[STAT_PAGE_COUNT];
    ASSERT_TRUE(game.read(cs.stat_pages, pages, sizeof(pages)));
    char** texts = nullptr;
    ASSERT_TRUE(game.read((u8*)main_at + offsetof(MainState, text_table), &texts, sizeof(texts)));
    char* damage_label = nullptr;
    // texts is the game's address, so adding 747 only computes where the entry lies; the read then
    // fetches the pointer stored there.
    ASSERT_TRUE(game.read(texts + 747, &damage_label, sizeof(damage_label)));
    EXPECT_EQ(pages[0].compare, nullptr);
    for (u32 page = 1; page < STAT_PAGE_COUNT; page++)
        EXPECT_NE(pages[page].compare, nullptr) << "page " << page;
    // Compares addresses, not characters: the table must hold the StringTable's pointer itself and
    // not a copy of the text.
    EXPECT_EQ(pages[9].label, damage_label) << "the StringTable's own text";
    EXPECT_EQ(read_text(game, pages[9].label), "Damage");
    EXPECT_EQ(read_text(game, pages[9].unit), "/s");
    EXPECT_EQ(read_text(game, pages[9].tooltip), "Current fight damage stats use different title bar variables");
    EXPECT_EQ(read_text(game, pages[2].label), "Time between downing");
    EXPECT_EQ(read_text(game, pages[2].unit), "s");
    EXPECT_EQ(pages[2].flags, (u32)STAT_PAGE_NORMALIZED);
    EXPECT_EQ(pages[1].flags, 0u);
}

} // namespace
