// The stat pages an Area Stats window ranks its rows by.
//
//   1. Arithmetic: divisors that are never zero, float to integer
//   2. The two row orders (larger first, combat rows first)
//   3. Page keys and the 42 page comparators
//   4. The damage page's 16 variants
//   5. Player orders
//   6. The page table
//   7. The damage page: comparator and group picking, group sums, row values
//
// Every comparator is a strict weak order, as qsort needs: a row against
// itself compares equal, and the keys, a NaN among them, give one consistent
// order.
#include "stats/stat_pages.h"
#include <cmath>
#include "combat/agent.h"
#include "combat/combat_state.h"
#include "combat/fight_history.h"
#include "foundation/heap.h"
#include "foundation/main_state.h"

// ---------------------------------------------------------------------------
// 1. Arithmetic

// max(x, 1.0) where a NaN also gives 1, so that no key is ever divided by zero
// whatever a damaged block holds.
static f32 at_least_one(f32 x)
{
    // A fight of 0.4 seconds divides by 1, so its rate equals its total instead of being blown up
    // to 2.5 times that.
    return x > 1.0f ? x : 1.0f;
}

// A divisor of the sums: anything not above 0 (or NaN) divides by 1.
static f32 positive_or_one(f32 x)
{
    // Unlike at_least_one it lets fractions through: 0.5 stays 0.5 and doubles the quotient.
    return x > 0.0f ? x : 1.0f;
}

// Truncation that saturates instead of overflowing; NaN gives 0.
static i32 truncate_i32(f32 x)
{
    // Only a NaN differs from itself. It has to be caught first, since both range tests below are
    // false for it and the cast would then be undefined.
    if (x != x)
        return 0;
    // The bound is 2^31, which f32 holds exactly; 2147483647 itself has no f32 form. The largest
    // f32 below the bound still fits an i32.
    if (x >= 2147483648.0f)
        return 2147483647;
    if (x <= -2147483648.0f)
        return (i32)0x80000000u;
    return (i32)x;
}

// Sums wrap the way 32-bit adds do, without signed overflow.
static i32 add_wrapping(i32 a, i32 b)
{
    // For example 2147483647 + 1 gives -2147483648. A sum that has wrapped can therefore be
    // negative, even though its parts were not.
    return (i32)((u32)a + (u32)b);
}

// ---------------------------------------------------------------------------
// 2. Row orders

// qsort hands over pointers to the array's AgentRecord pointers.
static AgentRecord* row_of(const void* element)
{
    return *(AgentRecord* const*)element;
}

// Larger keys first; a NaN stands below every number, two NaNs are equal.
static int compare_keys(f32 ka, f32 kb)
{
    // NaN needs its own branch: both comparisons below are false for it, so it would tie with
    // every number while those numbers differ among themselves, and the order would no longer be
    // consistent.
    int nan_a = std::isnan(ka), nan_b = std::isnan(kb);
    if (nan_a || nan_b)
        return nan_a == nan_b ? 0 : nan_a ? 1 : -1;
    if (ka > kb)
        return -1;
    if (ka < kb)
        return 1;
    return 0;
}

// The last tie-break of every order here. qsort is not stable, so without it rows with equal keys
// could change places from one sort to the next. The values are compared rather than subtracted,
// as a 64-bit difference does not fit the int result.
static int compare_ids(u64 a, u64 b)
{
    return a < b ? -1 : a > b ? 1 : 0;
}

// Besides ordering, this leaves both sort flags set in the combat state. areastats_row_values
// reads them later and then gives every row a percentage. qsort calls no comparator for fewer than
// two rows, so such a sort leaves the flags as they were.
static int order_larger_first(CombatState* cs, const AgentRecord* a, f32 ka, const AgentRecord* b, f32 kb)
{
    cs->sort_all_rows = 1;
    cs->sort_combat_rows = 1;
    int by_key = compare_keys(ka, kb);
    return by_key ? by_key : compare_ids(a->id, b->id);
}

// An in-combat row with a value (a NaN counts as one: it is not zero).
static int leads_in_combat(const AgentRecord* row, f32 key)
{
    return row->in_combat_at_refresh && (std::isnan(key) || key != 0.0f);
}

// In-combat rows with a value come first, then every other row; inside each
// of the two the larger key goes first and equal keys by agent id. Ranking by
// the class first is what keeps this a strict weak order where keys can be
// negative (an in-combat row at -3 against an in-combat row at 0 and an idle
// row at 1 would otherwise go round in a circle).
static int order_combat_rows_first(CombatState* cs, const AgentRecord* a, f32 ka, const AgentRecord* b, f32 kb)
{
    // With in-combat rows at 50 and 0 and an idle row at 900, the order is 50, 900, 0: the first
    // leads by class, and the other two are ranked by key.
    int lead_a = leads_in_combat(a, ka), lead_b = leads_in_combat(b, kb);
    // The flag is only ever raised here, never cleared, so one leading row in any comparison is
    // enough. It tells areastats_row_values that the percentages belong to the in-combat rows;
    // left at 0, they go to the idle ones.
    if (cs->sort_all_rows || lead_a || lead_b)
        cs->sort_combat_rows = 1;
    if (lead_a != lead_b)
        return lead_a ? -1 : 1;
    int by_key = compare_keys(ka, kb);
    return by_key ? by_key : compare_ids(a->id, b->id);
}

// ---------------------------------------------------------------------------
// 3. Page keys and comparators

static const StatBlock no_stats = {};
static const DamageBlock no_damage = {};

// The agent's own blocks: what a row sorts by while no window points its sort
// pointers elsewhere (an agent without fight data has empty ones).
static const AgentFightData* own_data_of(const AgentRecord* row)
{
    return (const AgentFightData*)row->fight_history;
}

static const StatBlock* own_stats_of(const AgentRecord* row)
{
    const AgentFightData* data = own_data_of(row);
    return data ? &data->stats : &no_stats;
}

// A sort pointer set on the row takes precedence over the agent's own block. Whatever it points to
// must stay alive until the sort is done, as each comparison reads it again.
static const StatBlock* sort_stats_of(const AgentRecord* row)
{
    return row->sort_stats ? row->sort_stats : own_stats_of(row);
}

static const DamageBlock* sort_damage_of(const AgentRecord* row)
{
    if (row->sort_damage)
        return row->sort_damage;
    const AgentFightData* data = own_data_of(row);
    return data ? &data->damage : &no_damage;
}

// A key sees only one set of numbers and does not know which: page_set chooses it. That is why one
// function can serve both the fight page and the normalized page of a stat.
typedef f32 (*PageKey)(const StatSet* s);

// The index is not checked, so it must be one of the STAT_ constants of the set.
static f32 stat(const StatSet* s, u32 index)
{
    return s->v[index];
}

// 3000 over 60 seconds gives 50. Under one second the total itself is returned.
static f32 per_second(const StatSet* s, u32 index)
{
    return stat(s, index) / at_least_one(stat(s, STAT_DURATION));
}

static f32 key_times_downed(const StatSet* s) { return stat(s, STAT_TIMES_DOWNED); }
// Counts the stretches between downs, one more than the downs: 300 seconds with 2 downs gives 100,
// and with none the whole 300.
static f32 key_time_between_downing(const StatSet* s)
{
    return stat(s, STAT_DURATION) / at_least_one(stat(s, STAT_TIMES_DOWNED) + 1.0f);
}
static f32 key_times_died(const StatSet* s) { return stat(s, STAT_TIMES_DIED); }
static f32 key_time_between_dying(const StatSet* s)
{
    return stat(s, STAT_DURATION) / at_least_one(stat(s, STAT_TIMES_DIED) + 1.0f);
}
static f32 key_resurrects_rate(const StatSet* s) { return per_second(s, STAT_RESURRECTS); }
// Milliseconds become seconds before the division: 4500 ms over 90 seconds gives 0.05.
static f32 key_resurrect_time_rate(const StatSet* s)
{
    return stat(s, STAT_RESURRECT_MS) / 1000.0f / at_least_one(stat(s, STAT_DURATION));
}
static f32 key_cleanses(const StatSet* s) { return stat(s, STAT_CLEANSES); }
static f32 key_strips(const StatSet* s) { return stat(s, STAT_STRIPS); }
static f32 key_damage_rate(const StatSet* s) { return per_second(s, STAT_DAMAGE); }
static f32 key_damage_taken_rate(const StatSet* s) { return per_second(s, STAT_DAMAGE_TAKEN); }
static f32 key_defiance_rate(const StatSet* s) { return per_second(s, STAT_DEFIANCE_DAMAGE); }
static f32 key_damage(const StatSet* s) { return stat(s, STAT_DAMAGE); }
static f32 key_damage_taken(const StatSet* s) { return stat(s, STAT_DAMAGE_TAKEN); }
static f32 key_defiance(const StatSet* s) { return stat(s, STAT_DEFIANCE_DAMAGE); }
static f32 key_cleanses_rate(const StatSet* s) { return per_second(s, STAT_CLEANSES); }
static f32 key_strips_rate(const StatSet* s) { return per_second(s, STAT_STRIPS); }
// The stored sum is scaled by 0.1 before it is averaged over the duration: a sum of 120000 over 60
// seconds gives 200. The average is taken here, so the fight page and the normalized page both
// show one.
static f32 key_tag_distance(const StatSet* s)
{
    return stat(s, STAT_TAG_DISTANCE_SUM) * 0.1f / at_least_one(stat(s, STAT_DURATION));
}
static f32 key_kills_rate(const StatSet* s) { return per_second(s, STAT_KILLS); }
static f32 key_kills(const StatSet* s) { return stat(s, STAT_KILLS); }
static f32 key_downs_rate(const StatSet* s) { return per_second(s, STAT_DOWNS); }
static f32 key_downs(const StatSet* s) { return stat(s, STAT_DOWNS); }
static f32 key_downs_damage_rate(const StatSet* s) { return per_second(s, STAT_DOWNS_DAMAGE_CONTRIBUTION); }
static f32 key_downs_damage(const StatSet* s) { return stat(s, STAT_DOWNS_DAMAGE_CONTRIBUTION); }
// Same scaling as the tag distance: a sum of 1800 over 60 seconds gives 3.
static f32 key_minions(const StatSet* s)
{
    return stat(s, STAT_MINION_SUM) * 0.1f / at_least_one(stat(s, STAT_DURATION));
}
static f32 key_kills_damage_rate(const StatSet* s) { return per_second(s, STAT_KILLS_DAMAGE_CONTRIBUTION); }
static f32 key_kills_damage(const StatSet* s) { return stat(s, STAT_KILLS_DAMAGE_CONTRIBUTION); }
static f32 key_resurrects(const StatSet* s) { return stat(s, STAT_RESURRECTS); }
static f32 key_resurrect_time(const StatSet* s) { return stat(s, STAT_RESURRECT_MS) / 1000.0f; }
// The base is the damage in STAT_DAMAGE_PLAYERS, not STAT_DAMAGE: contributions of 3000 and 1000
// against 20000 give 20. Nothing caps the result at 100.
static f32 key_contribution_ratio(const StatSet* s)
{
    f32 contribution = stat(s, STAT_DOWNS_DAMAGE_CONTRIBUTION) + stat(s, STAT_KILLS_DAMAGE_CONTRIBUTION);
    return contribution * 100.0f / at_least_one(stat(s, STAT_DAMAGE_PLAYERS));
}
static f32 key_cc_count(const StatSet* s) { return stat(s, STAT_CC_COUNT); }
static f32 key_cc_count_rate(const StatSet* s) { return per_second(s, STAT_CC_COUNT); }
// Stays in milliseconds, unlike the resurrect time above, which is divided by 1000.
static f32 key_disabled(const StatSet* s) { return stat(s, STAT_DISABLED_MS); }
static f32 key_disabled_rate(const StatSet* s) { return per_second(s, STAT_DISABLED_MS); }
// A percentage of the disabled time: 1500 ms recovered out of 6000 gives 25. With no disabled time
// the divisor is 1, so nothing recovered gives 0.
static f32 key_recovered_ratio(const StatSet* s)
{
    return stat(s, STAT_RECOVERED_MS) * 100.0f / at_least_one(stat(s, STAT_DISABLED_MS));
}
static f32 key_downs_strips(const StatSet* s) { return stat(s, STAT_DOWNS_STRIPS_CONTRIBUTION); }
static f32 key_downs_strips_rate(const StatSet* s) { return per_second(s, STAT_DOWNS_STRIPS_CONTRIBUTION); }
static f32 key_downs_cc(const StatSet* s) { return stat(s, STAT_DOWNS_CC_CONTRIBUTION); }
static f32 key_downs_cc_rate(const StatSet* s) { return per_second(s, STAT_DOWNS_CC_CONTRIBUTION); }

// `normalized` decides two things in page_compare, the set the key reads and the row order used,
// and it also becomes the flag in the page table.
struct PageSpec {
    PageKey key;
    u8 normalized;
    u16 label, unit, tooltip; // text ids; 0 = none
};

enum { TEXT_PER_SECOND = 834, TEXT_SECONDS = 835, TEXT_PERCENT = 1119, TEXT_SECONDS_PER_SECOND = 1156 };

// The position in this list is the page number. The same number is given to PAGE_COMPARATOR and is
// the position in page_comparators, so a page added or moved has to change in all three places. A
// key may appear twice, as key_tag_distance does on pages 17 and 18, with only `normalized`
// telling the pages apart.
static const PageSpec page_specs[STAT_PAGE_COUNT] = {
    { nullptr, 0, 0, 0, 0 }, // the damage page: its variants below
    { key_times_downed, 0, 739, 0, 0 },
    { key_time_between_downing, 1, 740, TEXT_SECONDS, 0 },
    { key_times_died, 0, 741, 0, 0 },
    { key_time_between_dying, 1, 742, TEXT_SECONDS, 0 },
    { key_resurrects_rate, 1, 1115, TEXT_PER_SECOND, 0 },
    { key_resurrect_time_rate, 1, 1116, TEXT_SECONDS_PER_SECOND, 0 },
    { key_cleanses, 0, 745, 0, 0 },
    { key_strips, 0, 746, 0, 0 },
    { key_damage_rate, 1, 747, TEXT_PER_SECOND, 1183 },
    { key_damage_taken_rate, 1, 748, TEXT_PER_SECOND, 1183 },
    { key_defiance_rate, 1, 882, TEXT_PER_SECOND, 1144 },
    { key_damage, 0, 765, 0, 1183 },
    { key_damage_taken, 0, 766, 0, 1183 },
    { key_defiance, 0, 883, 0, 1144 },
    { key_cleanses_rate, 1, 833, TEXT_PER_SECOND, 0 },
    { key_strips_rate, 1, 832, TEXT_PER_SECOND, 0 },
    { key_tag_distance, 1, 855, 0, 1123 },
    { key_tag_distance, 0, 856, 0, 1123 },
    { key_kills_rate, 1, 864, TEXT_PER_SECOND, 1141 },
    { key_kills, 0, 865, 0, 1140 },
    { key_downs_rate, 1, 866, TEXT_PER_SECOND, 1140 },
    { key_downs, 0, 867, 0, 1140 },
    { key_downs_damage_rate, 1, 974, TEXT_PER_SECOND, 1117 },
    { key_downs_damage, 0, 975, 0, 1117 },
    { key_minions, 1, 1012, 0, 0 },
    { key_minions, 0, 1013, 0, 0 },
    { key_kills_damage_rate, 1, 1114, TEXT_PER_SECOND, 1118 },
    { key_kills_damage, 0, 1113, 0, 1118 },
    { key_resurrects, 0, 743, 0, 0 },
    { key_resurrect_time, 0, 744, TEXT_SECONDS, 0 },
    { key_contribution_ratio, 0, 1120, TEXT_PERCENT, 1122 },
    { key_contribution_ratio, 1, 1121, TEXT_PERCENT, 1122 },
    { key_cc_count, 0, 1137, 0, 1139 },
    { key_cc_count_rate, 1, 1138, TEXT_PER_SECOND, 1139 },
    { key_disabled, 0, 1145, 0, 1147 },
    { key_disabled_rate, 1, 1146, TEXT_PER_SECOND, 1147 },
    { key_recovered_ratio, 0, 1151, TEXT_PERCENT, 1153 },
    { key_recovered_ratio, 1, 1152, TEXT_PERCENT, 1153 },
    { key_downs_strips, 0, 1190, 0, 1192 },
    { key_downs_strips_rate, 1, 1191, TEXT_PER_SECOND, 1192 },
    { key_downs_cc, 0, 1194, 0, 1196 },
    { key_downs_cc_rate, 1, 1195, TEXT_PER_SECOND, 1196 },
};

// A normalized page reads the same set whichever fight is selected; sort_squad_fight matters only
// to the others.
static const StatSet* page_set(const CombatState* cs, const StatBlock* block, int normalized)
{
    if (normalized)
        return &block->normalized;
    return cs->sort_squad_fight ? &block->squad_fight : &block->own_fight;
}

// Must not be called for page 0, whose spec has no key function.
static int page_compare(const void* pa, const void* pb, u32 page)
{
    CombatState* cs = combat_state_get();
    const PageSpec& spec = page_specs[page];
    AgentRecord* a = row_of(pa);
    AgentRecord* b = row_of(pb);
    f32 ka = spec.key(page_set(cs, sort_stats_of(a), spec.normalized));
    f32 kb = spec.key(page_set(cs, sort_stats_of(b), spec.normalized));
    // Every comparison stores the keys in the rows, so after a sort of two or more rows each holds
    // the value it was ranked by. The elements are therefore not read-only to the sort, despite
    // the const pointers.
    a->sort_key = ka;
    b->sort_key = kb;
    // Own-fight pages alone put in-combat rows ahead; normalized pages and the squad's fight rank
    // every row by value.
    if (spec.normalized || cs->sort_squad_fight)
        return order_larger_first(cs, a, ka, b, kb);
    return order_combat_rows_first(cs, a, ka, b, kb);
}

// qsort passes no context to its comparator, so each page needs a function of its own with the
// page number built in.
#define PAGE_COMPARATOR(name, page) \
    static int name(const void* a, const void* b) { return page_compare(a, b, page); }

// The numbers are positions in page_specs. A wrong one would still compile and sort by another
// page's key.
PAGE_COMPARATOR(page_times_downed_fight_cmp, 1)
PAGE_COMPARATOR(page_time_between_downing_norm_cmp, 2)
PAGE_COMPARATOR(page_times_died_fight_cmp, 3)
PAGE_COMPARATOR(page_time_between_dying_norm_cmp, 4)
PAGE_COMPARATOR(page_resurrect_activations_norm_cmp, 5)
PAGE_COMPARATOR(page_resurrect_time_norm_cmp, 6)
PAGE_COMPARATOR(page_cleanses_fight_cmp, 7)
PAGE_COMPARATOR(page_strips_fight_cmp, 8)
PAGE_COMPARATOR(page_damage_norm_cmp, 9)
PAGE_COMPARATOR(page_damage_taken_norm_cmp, 10)
PAGE_COMPARATOR(page_defiance_damage_norm_cmp, 11)
PAGE_COMPARATOR(page_damage_fight_cmp, 12)
PAGE_COMPARATOR(page_damage_taken_fight_cmp, 13)
PAGE_COMPARATOR(page_defiance_damage_fight_cmp, 14)
PAGE_COMPARATOR(page_cleanses_norm_cmp, 15)
PAGE_COMPARATOR(page_strips_norm_cmp, 16)
PAGE_COMPARATOR(page_distance_to_tag_norm_cmp, 17)
PAGE_COMPARATOR(page_distance_to_tag_fight_cmp, 18)
PAGE_COMPARATOR(page_kills_count_norm_cmp, 19)
PAGE_COMPARATOR(page_kills_count_fight_cmp, 20)
PAGE_COMPARATOR(page_downs_count_norm_cmp, 21)
PAGE_COMPARATOR(page_downs_count_fight_cmp, 22)
PAGE_COMPARATOR(page_downs_damage_contribution_norm_cmp, 23)
PAGE_COMPARATOR(page_downs_damage_contribution_fight_cmp, 24)
PAGE_COMPARATOR(page_minions_average_norm_cmp, 25)
PAGE_COMPARATOR(page_minions_average_fight_cmp, 26)
PAGE_COMPARATOR(page_kills_damage_contribution_norm_cmp, 27)
PAGE_COMPARATOR(page_kills_damage_contribution_fight_cmp, 28)
PAGE_COMPARATOR(page_resurrect_activations_fight_cmp, 29)
PAGE_COMPARATOR(page_resurrect_time_fight_cmp, 30)
PAGE_COMPARATOR(page_contribution_damage_ratio_fight_cmp, 31)
PAGE_COMPARATOR(page_contribution_damage_ratio_norm_cmp, 32)
PAGE_COMPARATOR(page_crowd_control_count_fight_cmp, 33)
PAGE_COMPARATOR(page_crowd_control_count_norm_cmp, 34)
PAGE_COMPARATOR(page_duration_disabled_fight_cmp, 35)
PAGE_COMPARATOR(page_duration_disabled_norm_cmp, 36)
PAGE_COMPARATOR(page_recovered_ratio_fight_cmp, 37)
PAGE_COMPARATOR(page_recovered_ratio_norm_cmp, 38)
PAGE_COMPARATOR(page_downs_strips_contribution_fight_cmp, 39)
PAGE_COMPARATOR(page_downs_strips_contribution_norm_cmp, 40)
PAGE_COMPARATOR(page_downs_cc_contribution_fight_cmp, 41)
PAGE_COMPARATOR(page_downs_cc_contribution_norm_cmp, 42)

static const StatPageCompare page_comparators[STAT_PAGE_COUNT] = {
    nullptr,
    page_times_downed_fight_cmp,
    page_time_between_downing_norm_cmp,
    page_times_died_fight_cmp,
    page_time_between_dying_norm_cmp,
    page_resurrect_activations_norm_cmp,
    page_resurrect_time_norm_cmp,
    page_cleanses_fight_cmp,
    page_strips_fight_cmp,
    page_damage_norm_cmp,
    page_damage_taken_norm_cmp,
    page_defiance_damage_norm_cmp,
    page_damage_fight_cmp,
    page_damage_taken_fight_cmp,
    page_defiance_damage_fight_cmp,
    page_cleanses_norm_cmp,
    page_strips_norm_cmp,
    page_distance_to_tag_norm_cmp,
    page_distance_to_tag_fight_cmp,
    page_kills_count_norm_cmp,
    page_kills_count_fight_cmp,
    page_downs_count_norm_cmp,
    page_downs_count_fight_cmp,
    page_downs_damage_contribution_norm_cmp,
    page_downs_damage_contribution_fight_cmp,
    page_minions_average_norm_cmp,
    page_minions_average_fight_cmp,
    page_kills_damage_contribution_norm_cmp,
    page_kills_damage_contribution_fight_cmp,
    page_resurrect_activations_fight_cmp,
    page_resurrect_time_fight_cmp,
    page_contribution_damage_ratio_fight_cmp,
    page_contribution_damage_ratio_norm_cmp,
    page_crowd_control_count_fight_cmp,
    page_crowd_control_count_norm_cmp,
    page_duration_disabled_fight_cmp,
    page_duration_disabled_norm_cmp,
    page_recovered_ratio_fight_cmp,
    page_recovered_ratio_norm_cmp,
    page_downs_strips_contribution_fight_cmp,
    page_downs_strips_contribution_norm_cmp,
    page_downs_cc_contribution_fight_cmp,
    page_downs_cc_contribution_norm_cmp,
};

// ---------------------------------------------------------------------------
// 4. Damage page variants

// The DamageBlock's counters in the order of the variant table: the index is
// incoming × 4 + friendly × 2 + vs target.
static i32 damage_counter(const DamageBlock* block, u32 which)
{
    // The even numbers are the totals and the odd number after each is its part against the
    // target; areastats_row_values relies on that by asking for `which + 1`. Anything above 7
    // falls into the last case.
    switch (which) {
    case 0: return block->dealt;
    case 1: return block->dealt_vs_target;
    case 2: return block->friendly_dealt;
    case 3: return block->friendly_dealt_vs_target;
    case 4: return block->taken;
    case 5: return block->taken_vs_target;
    case 6: return block->friendly_taken;
    default: return block->friendly_taken_vs_target;
    }
}

// The i32 counter is exact in f32 only up to 16777216. Above that, neighbours such as 16777216 and
// 16777217 give the same key and are ordered by agent id.
static f32 damage_key(const DamageBlock* block, u32 which, int rate)
{
    f32 value = (f32)damage_counter(block, which);
    // The rate uses the block's own seconds, so 90000 over 45 seconds (2000) ranks above 100000
    // over 100 seconds (1000), while their totals rank the other way.
    return rate ? value / at_least_one(block->seconds) : value;
}

// Follows the same steps as page_compare, but a rate has no normalized set here: only
// sort_squad_fight takes the combat rows out of the lead.
static int damage_compare(const void* pa, const void* pb, u32 which, int rate)
{
    CombatState* cs = combat_state_get();
    AgentRecord* a = row_of(pa);
    AgentRecord* b = row_of(pb);
    f32 ka = damage_key(sort_damage_of(a), which, rate);
    f32 kb = damage_key(sort_damage_of(b), which, rate);
    a->sort_key = ka;
    b->sort_key = kb;
    if (cs->sort_squad_fight)
        return order_larger_first(cs, a, ka, b, kb);
    return order_combat_rows_first(cs, a, ka, b, kb);
}

// As with the pages, the variant and the choice of total or rate have to be built into the
// function.
#define DAMAGE_COMPARATOR(name, which, rate) \
    static int name(const void* a, const void* b) { return damage_compare(a, b, which, rate); }

DAMAGE_COMPARATOR(damage_dealt_cleave_total_cmp, 0, 0)
DAMAGE_COMPARATOR(damage_dealt_cleave_rate_cmp, 0, 1)
DAMAGE_COMPARATOR(damage_dealt_target_total_cmp, 1, 0)
DAMAGE_COMPARATOR(damage_dealt_target_rate_cmp, 1, 1)
DAMAGE_COMPARATOR(damage_dealt_friendly_cleave_total_cmp, 2, 0)
DAMAGE_COMPARATOR(damage_dealt_friendly_cleave_rate_cmp, 2, 1)
DAMAGE_COMPARATOR(damage_dealt_friendly_target_total_cmp, 3, 0)
DAMAGE_COMPARATOR(damage_dealt_friendly_target_rate_cmp, 3, 1)
DAMAGE_COMPARATOR(damage_taken_cleave_total_cmp, 4, 0)
DAMAGE_COMPARATOR(damage_taken_cleave_rate_cmp, 4, 1)
DAMAGE_COMPARATOR(damage_taken_target_total_cmp, 5, 0)
DAMAGE_COMPARATOR(damage_taken_target_rate_cmp, 5, 1)
DAMAGE_COMPARATOR(damage_taken_friendly_cleave_total_cmp, 6, 0)
DAMAGE_COMPARATOR(damage_taken_friendly_cleave_rate_cmp, 6, 1)
DAMAGE_COMPARATOR(damage_taken_friendly_target_total_cmp, 7, 0)
DAMAGE_COMPARATOR(damage_taken_friendly_target_rate_cmp, 7, 1)

// [incoming × 4 + friendly × 2 + vs target][per second]
static const StatPageCompare damage_variants[8][2] = {
    { damage_dealt_cleave_total_cmp, damage_dealt_cleave_rate_cmp },
    { damage_dealt_target_total_cmp, damage_dealt_target_rate_cmp },
    { damage_dealt_friendly_cleave_total_cmp, damage_dealt_friendly_cleave_rate_cmp },
    { damage_dealt_friendly_target_total_cmp, damage_dealt_friendly_target_rate_cmp },
    { damage_taken_cleave_total_cmp, damage_taken_cleave_rate_cmp },
    { damage_taken_target_total_cmp, damage_taken_target_rate_cmp },
    { damage_taken_friendly_cleave_total_cmp, damage_taken_friendly_cleave_rate_cmp },
    { damage_taken_friendly_target_total_cmp, damage_taken_friendly_target_rate_cmp },
};

// ---------------------------------------------------------------------------
// 5. Player orders

// Ascending, compared as f32 the way the pages compare.
static int compare_ascending(f32 a, f32 b)
{
    // Negating turns the order round and keeps 0 as equal. It would also put a NaN first, but the
    // callers pass converted fields that are never NaN.
    return -compare_keys(a, b);
}

// Profession ascends, while elite descends within it: the pairs (2, 0), (1, 5), (1, 7) come out as
// (1, 7), (1, 5), (2, 0). Neither player order writes sort_key, so a value from an earlier page
// sort stays in the row.
int players_by_profession_cmp(const void* pa, const void* pb)
{
    CombatState* cs = combat_state_get();
    cs->sort_all_rows = 1;
    cs->sort_combat_rows = 1;
    const AgentRecord* a = row_of(pa);
    const AgentRecord* b = row_of(pb);
    // Takes the agent's own block even when sort_stats points elsewhere. An agent without fight
    // data counts as profession 0, elite 0.
    const StatBlock* sa = own_stats_of(a);
    const StatBlock* sb = own_stats_of(b);
    int c = compare_ascending((f32)sa->profession, (f32)sb->profession);
    if (!c)
        c = compare_keys((f32)sa->elite, (f32)sb->elite);
    return c ? c : compare_ids(a->id, b->id);
}

// The subgroup is read from the record itself, so agents without fight data are placed like the
// others.
int players_by_subgroup_cmp(const void* pa, const void* pb)
{
    CombatState* cs = combat_state_get();
    cs->sort_all_rows = 1;
    cs->sort_combat_rows = 1;
    const AgentRecord* a = row_of(pa);
    const AgentRecord* b = row_of(pb);
    int c = compare_ascending((f32)a->subgroup, (f32)b->subgroup);
    return c ? c : compare_ids(a->id, b->id);
}

// ---------------------------------------------------------------------------
// 6. The page table

static const char* table_text(u32 id)
{
    // Returns the table's own pointer, not a copy. An id of 0, a missing table and an id past the
    // end all give null, which the page entry then holds as "no text".
    char** table = main_state_get()->text_table;
    if (!id || !table || id >= MAIN_TEXT_COUNT)
        return nullptr;
    return table[id];
}

// May be called again: the array is allocated once and its entries are rewritten in place. The
// entries hold text pointers, so after the text table is replaced this has to run again before
// they are used.
void stats_build_page_table(CombatState* cs)
{
    if (!cs->stat_pages)
        cs->stat_pages = (StatPage*)heap_alloc(sizeof(StatPage) * STAT_PAGE_COUNT);
    // Without memory stat_pages stays null, so readers of the table must allow for that; a later
    // call tries again.
    if (!cs->stat_pages)
        return;
    // The damage page has no fixed comparator: which one applies depends on the window's options,
    // and areastats_pick_comparator finds it.
    cs->stat_pages[0] = StatPage {};
    for (u32 page = 1; page < STAT_PAGE_COUNT; page++) {
        const PageSpec& spec = page_specs[page];
        StatPage& entry = cs->stat_pages[page];
        entry.compare = page_comparators[page];
        entry.label = table_text(spec.label);
        entry.unit = table_text(spec.unit);
        entry.tooltip = table_text(spec.tooltip);
        entry.flags = spec.normalized ? STAT_PAGE_NORMALIZED : 0;
    }
}

// ---------------------------------------------------------------------------
// 7. The damage page

StatPageCompare areastats_pick_comparator(const AreaStatsOptions* options)
{
    u32 page = options->page;
    if (page >= STAT_PAGE_COUNT)
        page = 0; // a stored page past the table is read as the damage page
    if (page)
        return page_comparators[page];
    // Any nonzero option counts as set, which keeps the index within 0 to 7. Incoming against the
    // target gives 4 + 0 + 1 = 5, the taken_target pair.
    u32 which = (options->incoming ? 4 : 0) + (options->friendly ? 2 : 0) + (options->sort_vs_target ? 1 : 0);
    // With last_ms set, areastats_row_values divides every row by that same length, so totals
    // already give the order of the rates. The rate comparators would divide by each block's own
    // seconds instead.
    int rate = options->sort_per_second && !options->last_ms;
    return damage_variants[which][rate];
}

// Groups are numbered incoming × 2 + friendly, without the target bit of the damage variants,
// because each group holds the target's sums next to the full ones. areastats_group_add_row fills
// them in this order.
AreaStatsGroup* areastats_pick_group(AreaStatsGroup groups[4], u32 incoming, u32 friendly)
{
    return &groups[(incoming ? 2 : 0) + (friendly ? 1 : 0)];
}

// With total 10000, target total 4000, factor 2 and 60 seconds, the group gains 5000 and 2000, and
// rates of 83 and 33.
int areastats_group_add_pair(AreaStatsGroup* group, i32 total, i32 target_total, f32 factor, f32 seconds)
{
    factor = positive_or_one(factor);
    seconds = positive_or_one(seconds);
    i32 t = truncate_i32((f32)total / factor);
    i32 v = truncate_i32((f32)target_total / factor);
    // The rate is taken from the total already divided and truncated, and truncated again for each
    // row. The group's rate sum can therefore be a little below its total sum divided by the
    // seconds.
    i32 p = truncate_i32((f32)t / seconds);
    i32 q = truncate_i32((f32)v / seconds);
    group->sum_total = add_wrapping(group->sum_total, t);
    group->sum_rate = add_wrapping(group->sum_rate, p);
    group->sum_target_total = add_wrapping(group->sum_target_total, v);
    group->sum_target_rate = add_wrapping(group->sum_target_rate, q);
    // Maxima are only ever raised, so the caller has to reset the group before a new round of
    // rows. In a zeroed group, negative values leave them at 0.
    if (t > group->max_total)
        group->max_total = t;
    if (p > group->max_rate)
        group->max_rate = p;
    if (v > group->max_target_total)
        group->max_target_total = v;
    if (q > group->max_target_rate)
        group->max_target_rate = q;
    return 0;
}

int areastats_group_add_row(AgentRecord* agent, AreaStatsGroup groups[4], const DamageBlock* block, u32 in_combat,
                            u32 every_row, f32 seconds)
{
    // Both sides are reduced to yes or no before they are compared, so any nonzero value means in
    // combat. With in_combat 0 only the idle rows are added, not all of them; every_row is what
    // lifts the filter.
    if (!every_row && (agent->in_combat_at_refresh != 0) != (in_combat != 0))
        return 0;
    // All four groups use the seconds passed in, not the block's own, so the group rates share one
    // time base when the caller passes the same value for each row.
    areastats_group_add_pair(&groups[0], block->dealt, block->dealt_vs_target, 1.0f, seconds);
    areastats_group_add_pair(&groups[1], block->friendly_dealt, block->friendly_dealt_vs_target, 1.0f, seconds);
    areastats_group_add_pair(&groups[2], block->taken, block->taken_vs_target, 1.0f, seconds);
    areastats_group_add_pair(&groups[3], block->friendly_taken, block->friendly_taken_vs_target, 1.0f, seconds);
    return 0;
}

// Rounds halves away from zero, 2.5 to 3 and -2.5 to -3, where the group sums truncate. Rounded
// row rates may thus add up to more than the group's rate.
static i32 rounded_i32(f32 x)
{
    return truncate_i32(std::round(x));
}

int areastats_row_values(const DamageBlock* block, const AreaStatsGroup* group, AreaStatsRowValues* out, u32 incoming,
                         u32 friendly, AgentRecord* agent, u32 last_ms)
{
    CombatState* cs = combat_state_get();
    u32 which = (incoming ? 4 : 0) + (friendly ? 2 : 0);
    i32 total = damage_counter(block, which);
    i32 target_total = damage_counter(block, which + 1);
    // last_ms replaces the block's time: 10000 gives 10 seconds. The minimum of 1 applies to both,
    // so 500 ms also divides by 1.
    f32 seconds = last_ms ? (f32)last_ms / 1000.0f : block->seconds;
    seconds = at_least_one(seconds);
    out->total = total;
    out->target_total = target_total;
    out->rate = rounded_i32((f32)total / seconds);
    out->target_rate = rounded_i32((f32)target_total / seconds);
    // Reads the flags the comparators raise, so the rows have to be sorted first. A row outside
    // the group being shown gets no percentages: both fields keep what the caller had in them, so
    // they should be set beforehand.
    if (cs->sort_all_rows || agent->in_combat_at_refresh == cs->sort_combat_rows) {
        // 250 out of a group sum of 1000 gives 25. An empty group divides by 1, so a row of 0
        // shows 0 instead of a NaN.
        out->percent = (f32)total / at_least_one((f32)group->sum_total) * 100.0f;
        out->target_percent = (f32)target_total / at_least_one((f32)group->sum_target_total) * 100.0f;
    }
    return 0;
}
