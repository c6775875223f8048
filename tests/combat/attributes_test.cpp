// The attribute simulation over gear, builds and buffs laid out as the game
// keeps them. Modifier lists are the test's own: each skill id adds a fixed
// amount to one attribute, so that what reaches the arrays can be counted.
#include <map>
#include <memory>
#include <vector>
#include "combat/attributes.h"
#include "combat/buff_modifiers.h"
#include "combat/fight_history.h"
#include "foundation/fault_guard.h"
#include "foundation/heap.h"
#include "tests/combat/polling_fixture.h"

namespace {

using namespace pollfx;
using fake::put;

struct Effect {
    u32 id;   // attribute id
    f32 add;
};

// Shared by the whole test program, since the map lives in a function static. SetUp empties it, so
// a test sees only the effects it entered itself.
std::map<u32, Effect>& effects()
{
    static std::map<u32, Effect> m;
    return m;
}
// One entry of skill id and mode for each call of apply_effect, in call order. Tests read both the
// number of calls and their order from it.
std::vector<std::pair<u32, u64>>& applied()
{
    static std::vector<std::pair<u32, u64>> v;
    return v;
}

// Stands in for attr_apply_skill_modifiers through attr_modifier_apply. The call is logged before
// the mode is checked, so applied() also holds calls that add nothing to the array.
void apply_effect(f32* array, SkillRecord* skill, AgentRecord*, u64 mode)
{
    applied().push_back({ skill->id, mode });
    // As the real list does: consumables only in their own mode.
    u64 own_mode = skill->type == 30 ? MODIFIER_MODE_FIRST_CONSUMABLE : skill->type == 31 ? MODIFIER_MODE_SECOND_CONSUMABLE : 0;
    // A skill of type 30 or 31 passes only in its own mode. A skill of another type passes in mode
    // 0 or in a mode above MODIFIER_MODE_SECOND_CONSUMABLE, and is turned away in the modes
    // reserved for consumables.
    if ((own_mode || mode <= MODIFIER_MODE_SECOND_CONSUMABLE) && mode != own_mode)
        return;
    auto it = effects().find(skill->id);
    // Attribute ids count from 1 and the array from 0, so id 5 lands in array[4]. An effect with
    // id 0 would write before the array.
    if (it != effects().end())
        array[it->second.id - 1] += it->second.add;
}

// The buff stacks of the derived step go through the same list.
void apply_stack(SkillRecord* skill, AgentRecord* agent, f32* array, u64)
{
    // Mode 0 makes apply_effect skip consumables, so a food buff that was already counted in its
    // own mode is logged a second time as a stack but does not add its amount twice.
    apply_effect(array, skill, agent, 0);
}

// Code 100 is a multiplier of 1 and code 50 is 0.5. The code is the one definition() stores at
// 0x60, and SetUp puts this function into the slot PR_ITEM_ATTRIBUTE_SCALE.
f32 slot_scale(void*, u64 code, u64)
{
    return (f32)code / 100.0f;
}

// Linear on purpose of easy sums: level 80 gives 80 x 10 + 100 = 900, the factor behind the
// expected values of the species test.
u64 level_scale(u64 level)
{
    return level * 10 + 100;
}

// Counts calls in every mode, including those apply_effect turned away. Where the mode matters,
// the tests walk applied() themselves.
u32 count_applied(u32 id)
{
    u32 n = 0;
    for (auto& a : applied())
        n += a.first == id;
    return n;
}

enum : u16 { KIND_WEAPON = 1, KIND_ARMOUR = 2 };
// Size of each test player's trait set. Ids 0 to 2999 fit, so a trait with id 3000 is the first
// one outside.
enum : u32 { TRAIT_SET_BITS = 3000 };

// Builds game records as raw zeroed blocks linked by addresses stored as u64. The blocks belong to
// this object and stay where they are when the vector grows, so a record remains valid until the
// fixture is destroyed, and no longer.
struct Game {
    std::vector<std::unique_ptr<u8[]>> blocks;
    // The trailing parentheses zero the block. The builders rely on this: a field they do not
    // write reads as 0 or as a null pointer.
    u8* make(u32 bytes)
    {
        blocks.emplace_back(new u8[bytes]());
        return blocks.back().get();
    }
    // The extra 8 bytes leave a null entry after the last item, so even an empty list is a
    // readable array. The length is not stored here; callers write it into the owning record.
    u8* list(const std::vector<u8*>& items)
    {
        u8* l = make(8 * (u32)items.size() + 8);
        for (size_t i = 0; i < items.size(); i++)
            put<u64>(l, 8 * (u32)i, (u64)items[i]);
        return l;
    }
    u8* skill(u32 id)
    {
        u8* def = make(0x80);
        put<u32>(def, 0x28, id);
        return def;
    }
    // An attribute list with up to three parts: the ordinary entries, entries for WvW maps, and a
    // buff skill whose modifiers come along. Without WvW entries the pointer at 0x40 stays null,
    // and the gear test expects such an item to give its ordinary list on WvW maps too.
    u8* stats(const std::vector<std::pair<u32, i32>>& entries, u32 buff = 0,
              const std::vector<std::pair<u32, i32>>& wvw = {})
    {
        u8* set = make(0x60);
        // Writes the array's address at the given offset and its length 8 bytes later. Each entry
        // takes 8 bytes, the attribute id first and then the signed amount.
        auto fill = [&](u32 at, const std::vector<std::pair<u32, i32>>& e) {
            u8* array = make(8 * (u32)e.size() + 8);
            for (size_t i = 0; i < e.size(); i++)
                put<u32>(array, 8 * (u32)i, e[i].first), put<i32>(array, 8 * (u32)i + 4, e[i].second);
            put<u64>(set, at, (u64)array);
            put<u32>(set, at + 8, (u32)e.size());
        };
        fill(0x30, entries);
        if (!wvw.empty())
            fill(0x40, wvw);
        if (buff)
            put<u64>(set, 0x50, (u64)skill(buff));
        return set;
    }
    // The gear kind sits in a separate record reached through 0x30, while id, item kind and scale
    // code are in the definition itself. Armour and weapons share this layout.
    u8* definition(u32 id, u16 kind, u16 gear_kind, u16 scale_code)
    {
        u8* def = make(0x80);
        u8* kind_record = make(0x40);
        put<u16>(kind_record, 12, gear_kind);
        put<u32>(def, 0x28, id);
        put<u16>(def, 0x2C, kind);
        put<u64>(def, 0x30, (u64)kind_record);
        put<u16>(def, 0x60, scale_code);
        return def;
    }
    // Tiers are stored from the lowest up, one skill for each further piece worn, so two worn
    // pieces reach the first two entries.
    u8* set_record(const std::vector<u32>& tiers)
    {
        u8* set = make(0x40);
        std::vector<u8*> defs;
        for (u32 t : tiers)
            defs.push_back(skill(t));
        put<u64>(set, SET_TIERS, (u64)list(defs));
        put<u32>(set, SET_TIER_COUNT, (u32)tiers.size());
        return set;
    }
    // The attribute list hangs one step deeper than on an item, behind a holder record. A null set
    // makes an upgrade or infusion that belongs to no set.
    u8* upgrade(u32 id, u8* own_stats, u8* set = nullptr)
    {
        u8* u = make(0x100);
        u8* holder = make(0x20);
        put<u32>(u, 0x28, id);
        put<u64>(holder, 0x10, (u64)own_stats);
        put<u64>(u, 0x30, (u64)holder);
        put<u64>(u, 0xA8, (u64)set);
        return u;
    }
    u8* armour(u32 id, u16 scale_code, u8* stat_set, u8* up = nullptr, const std::vector<u8*>& infusions = {})
    {
        u8* item = make(0x100);
        put<u64>(item, 0x40, (u64)definition(id, KIND_ARMOUR, 24, scale_code));
        put<u64>(item, 0xA0, (u64)stat_set);
        put<u64>(item, 0xB0, (u64)list(infusions));
        put<u16>(item, 0xB8, (u16)infusions.size());
        put<u64>(item, 0xC0, (u64)up);
        return item;
    }
    // Weapons keep their attribute list at 0xA8 and upgrades at 0xC8 and 0xD0, where armour uses
    // 0xA0 and 0xC0. The scale code is fixed at 100, so a weapon's amounts arrive unscaled.
    u8* weapon(u32 id, u16 gear_kind, u8* stat_set, u8* first = nullptr, u8* second = nullptr)
    {
        u8* item = make(0x100);
        put<u64>(item, 0x40, (u64)definition(id, KIND_WEAPON, gear_kind, 100));
        put<u64>(item, 0xA8, (u64)stat_set);
        put<u64>(item, 0xC8, (u64)first);
        put<u64>(item, 0xD0, (u64)second);
        return item;
    }
    // A trait whose linked skill holds conversion rows {from, to, percent, map flags}.
    u8* trait(u32 id, u32 skill_id, const std::vector<std::vector<f32>>& conversions, u32 restriction = 0)
    {
        u8* t = make(0x60);
        put<u32>(t, 0x28, id);
        put<u32>(t, 0x38, restriction);
        // With skill id 0 the trait has no linked skill. It can still be marked in the trait set,
        // but brings neither conversions nor modifiers.
        if (!skill_id)
            return t;
        u8* def = skill(skill_id);
        u8* details = make(0x40);
        u8* effect = make(0x30);
        u8* rows_record = make(0x20);
        u8* rows = make(0x28 * (u32)conversions.size() + 0x28);
        for (size_t i = 0; i < conversions.size(); i++) {
            // Rows lie 0x28 bytes apart, which must equal the value SetUp stores for
            // PR_VALUE_ROW_STRIDE. Otherwise the second and later conversions would be read from
            // the wrong place.
            u8* row = rows + 0x28 * i;
            u8* record = make(0x10);
            put<u32>(record, 0, (u32)conversions[i][0]);
            put<u32>(record, 4, (u32)conversions[i][1]);
            put<f32>(record, 8, conversions[i][2]);
            put<u32>(row, VALUE_ROW_TYPE, VALUE_ROW_CONVERSION);
            put<u64>(row, VALUE_ROW_RECORD, (u64)record);
            put<u32>(row, VALUE_ROW_MAP_FLAGS, (u32)conversions[i][3]);
        }
        // Links the chain from the inside out: trait, skill list, skill definition, details,
        // effect, row record, rows. Every link is needed to reach a conversion from the trait.
        put<u64>(rows_record, 0x10, (u64)rows);
        put<u32>(rows_record, 0x18, (u32)conversions.size());
        put<u64>(effect, 0x08, (u64)rows_record);
        put<u64>(details, 0x20, (u64)effect);
        put<u64>(def, 0x60, (u64)details);
        put<u64>(t, TRAIT_LINKED_SKILLS, (u64)list({ def }));
        return t;
    }
    // Three specialisations (the third elite when asked), chosen traits by
    // row and each specialisation's own list.
    u8* build(const std::vector<u8*>& chosen, const std::vector<u8*>& third_list = {})
    {
        u8* b = make(0xD0);
        for (u32 s = 0; s < 3; s++) {
            u8* spec = make(0x80);
            put<u32>(spec, 0x28, 10 + s);
            // Only the third specialisation gets a trait list of its own. The other two keep a
            // null list and a count of 0.
            if (s == 2) {
                put<u64>(spec, SPEC_TRAITS, (u64)list(third_list));
                put<u16>(spec, 0x70, (u16)third_list.size());
            }
            put<u64>(b, BUILD_SPECIALISATIONS + 8 * s, (u64)spec);
        }
        // A build has nine chosen places, three for each specialisation. Those not filled stay
        // null, so a short list is a valid build.
        for (size_t i = 0; i < chosen.size() && i < 9; i++)
            put<u64>(b, BUILD_CHOSEN_TRAITS + 8 * (u32)i, (u64)chosen[i]);
        return b;
    }
};

// Sets up the simulation with readable scales and the logging modifier list. Each test gets a new
// fixture object, so equipment starts zeroed and the Game records are its own, while effects(),
// applied() and the hooks are global and have to be set and put back here.
class Attributes : public PollingFixture {
protected:
    Game game;
    alignas(16) u8 equipment[0x200] = {};
    void SetUp() override
    {
        PollingFixture::SetUp();
        fake::set_slot(PR_ITEM_ATTRIBUTE_SCALE, (void*)slot_scale);
        fake::set_slot(PR_LEVEL_FUNCTIONS, (void*)level_scale);
        fake::set_slot_value(PR_VALUE_ROW_STRIDE, 0x28);
        for (u32 i = 0; i < 4; i++)
            cs->gear_kind_values[i] = i + 1;
        // These two types must match the 30 and 31 in apply_effect, or the simulation and the
        // test's list would disagree about which buffs are consumables.
        cs->constants.type_46587 = 30;
        cs->constants.type_46668 = 31;
        cs->map_wvw = 0;
        attr_modifier_apply = apply_effect;
        effects().clear();
        applied().clear();
    }
    void TearDown() override
    {
        // The hook is global, so the real function has to return before other tests run; they
        // would otherwise go on writing to the test's log.
        attr_modifier_apply = attr_apply_skill_modifiers;
        buff_estimate_hooks = {};
        PollingFixture::TearDown();
    }
    // Makes a player whose character points to the given equipment and gives it an empty trait
    // set. 3000 / 8 + 1 makes 376 bytes, enough for bits 0 to 3000. The set comes from heap_alloc
    // and is cleared, so no trait is present until the simulation marks it.
    AgentRecord* player(u16 instance, Body* body, u8* equip)
    {
        AgentRecord* a = character(instance, AGENT_KIND_PLAYER, body);
        put<u64>(body->character(), EQUIPMENT_AT, (u64)equip);
        a->trait_set_bits = TRAIT_SET_BITS;
        a->trait_set = (u8*)heap_alloc(TRAIT_SET_BITS / 8 + 1);
        memset(a->trait_set, 0, TRAIT_SET_BITS / 8 + 1);
        return a;
    }
    // Passing null empties the slot. The record is not copied, so the item must outlive the
    // computation; items from game do.
    void slot(u32 s, u8* item) { put<u64>(equipment, EQUIPMENT_SLOTS + 8 * s, (u64)item); }
    // In the tests a set of 1 means under water, where states 0 and 1 pick the weapon, and 0 means
    // on land, where states 4 and 5 pick the pair. A state of the other group selects no weapon.
    void weapons(Body* body, u16 set, u8 state)
    {
        put<u16>(body->character(), LINK + 24, set);
        put<u8>(equipment, EQUIPMENT_WEAPON_STATE, state);
    }
    static std::vector<f32> base(AgentRecord* a) { return std::vector<f32>(a->attributes[0], a->attributes[0] + 22); }
    // Ids that are not named become 0, so comparing with the result also proves that nothing else
    // changed. Keys must lie between 1 and 22, since they index the vector directly.
    static std::vector<f32> ids(std::map<u32, f32> values)
    {
        std::vector<f32> v(22, 0.0f);
        for (auto& e : values)
            v[e.first - 1] = e.second;
        return v;
    }
};

TEST_F(Attributes, APlayerWithoutGearStartsAtAThousandInTheFirstFour)
{
    static Body body;
    AgentRecord* a = player(401, &body, equipment);
    // Id 10 holds a value no rule of this test would produce. Its absence afterwards shows that
    // the array is started anew and not added to.
    a->attributes[0][9] = 77; // the last build's leftovers go
    attr_compute_player_base(a, nullptr);
    EXPECT_EQ(base(a), ids({ { 1, 1000 }, { 2, 1000 }, { 3, 1000 }, { 4, 1000 } }));
    EXPECT_EQ(a->attributes_dirty, 1);
    put<u64>(body.character(), EQUIPMENT_AT, 0);
    attr_compute_player_base(a, nullptr);
    EXPECT_EQ(base(a), ids({ { 1, 1000 }, { 2, 1000 }, { 3, 1000 }, { 4, 1000 } })) << "no equipment record";
    agent_remove(a);
}

TEST_F(Attributes, GearAddsEachSlotsListByItsMultiplierAndTheWvwListOnWvwMaps)
{
    static Body body;
    AgentRecord* a = player(402, &body, equipment);
    slot(GEAR_A6, game.armour(501, 100, game.stats({ { 1, 100 }, { 7, 50 } })));
    slot(GEAR_A1, game.armour(502, 100, game.stats({ { 1, 900 } }))); // the underwater helm: not worn on land
    // Code 50 halves the 33 to 16.5, which becomes 17. Ids 23 and 0 lie just outside the 22
    // attributes on either side and must be passed over without touching neighbouring memory.
    slot(GEAR_A2, game.armour(503, 50, game.stats({ { 2, 33 }, { 23, 5 }, { 0, 5 } })));
    // The WvW list replaces the ordinary one: id 3 ends at 1000 + 99 = 1099 on a WvW map, and not
    // at 1109 with both lists added.
    slot(GEAR_A3, game.armour(504, 100, game.stats({ { 3, 10 } }, 0, { { 3, 99 } })));
    slot(GEAR_T1, game.armour(505, 75, game.stats({ { 6, 41 } })));
    slot(GEAR_P1_MAIN, game.weapon(506, 5, game.stats({ { 7, 20 } })));
    // The first pair is active, but its off hand is empty, so this weapon of the second pair is
    // borrowed and its 12 appears under id 8.
    slot(GEAR_P2_OFF, game.weapon(507, 7, game.stats({ { 8, 12 } })));
    weapons(&body, 0, 4);
    struct { const char* what; u16 wvw; std::map<u32, f32> expected; } rows[] = {
        // 0.5 x 33 = 16.5 rounds away from zero; 0.75 x 41 = 30.75.
        { "PvE", 0, { { 1, 1100 }, { 2, 1017 }, { 3, 1010 }, { 4, 1000 }, { 6, 31 }, { 7, 70 }, { 8, 12 } } },
        { "WvW", 1, { { 1, 1100 }, { 2, 1017 }, { 3, 1099 }, { 4, 1000 }, { 6, 31 }, { 7, 70 }, { 8, 12 } } },
    };
    for (auto& r : rows) {
        cs->map_wvw = r.wvw;
        attr_compute_player_base(a, nullptr);
        EXPECT_EQ(base(a), ids(r.expected)) << r.what;
    }
    EXPECT_EQ(a->slot_multipliers[GEAR_A2], 0.5f);
    EXPECT_EQ(a->slot_multipliers[GEAR_A4], 0.0f) << "an empty slot";
    // The two worn weapons are of kinds 5 and 7. After two computations the sum is still 2, so
    // marks do not pile up from one run to the next.
    EXPECT_EQ(a->gear_kind_marks[5] + a->gear_kind_marks[7], 2);
    agent_remove(a);
}

TEST_F(Attributes, WeaponsFollowTheWeaponStateAndAnEmptyHandBorrowsTheOtherPairs)
{
    static Body body;
    AgentRecord* a = player(403, &body, equipment);
    // Each weapon slot adds 1 to an attribute of its own.
    const u32 attr_of[] = { 5, 18, 9, 10, 11, 14 }; // W1, W2, P1 main, P1 off, P2 main, P2 off
    // The four kinds stand for first main, first off, second main and second off hand, with 0 for
    // an empty slot. In the row with 5, 0, 5, 7 the first main hand gives id 9 and the borrowed
    // second off hand id 14. Kinds 1, 2 and 12 are the two-handed ones here.
    struct { const char* what; u16 set; u8 state; u16 kinds[4]; std::vector<u32> added; } rows[] = {
        { "underwater, first", 1, 0, { 5, 7, 5, 7 }, { 5 } },
        { "underwater, second", 1, 1, { 5, 7, 5, 7 }, { 18 } },
        { "underwater, a land state", 1, 4, { 5, 7, 5, 7 }, {} },
        { "first pair", 0, 4, { 5, 7, 5, 7 }, { 9, 10 } },
        { "second pair", 0, 5, { 5, 7, 5, 7 }, { 11, 14 } },
        { "empty off hand borrows", 0, 4, { 5, 0, 5, 7 }, { 9, 14 } },
        { "not beside a two-handed main hand", 0, 4, { 1, 0, 5, 7 }, { 9 } },
        { "nor beside the other pair's two-handed one", 0, 4, { 5, 0, 2, 7 }, { 9 } },
        { "empty main hand borrows", 0, 4, { 0, 7, 5, 7 }, { 10, 11 } },
        { "not a two-handed one", 0, 4, { 0, 7, 12, 7 }, { 10 } },
        { "second pair's empty off hand", 0, 5, { 5, 7, 5, 0 }, { 11, 10 } },
        { "no state", 0, 0, { 5, 7, 5, 7 }, {} },
    };
    for (auto& r : rows) {
        slot(GEAR_W1, game.weapon(601, 5, game.stats({ { attr_of[0], 1 } })));
        slot(GEAR_W2, game.weapon(602, 5, game.stats({ { attr_of[1], 1 } })));
        // Relies on the four hand slots being numbered in a row from GEAR_P1_MAIN. Kind 0 stores
        // null, which also clears the weapon left by the row before.
        for (u32 h = 0; h < 4; h++)
            slot(GEAR_P1_MAIN + h, r.kinds[h] ? game.weapon(603 + h, r.kinds[h], game.stats({ { attr_of[2 + h], 1 } })) : nullptr);
        weapons(&body, r.set, r.state);
        attr_compute_player_base(a, nullptr);
        std::map<u32, f32> expected = { { 1, 1000 }, { 2, 1000 }, { 3, 1000 }, { 4, 1000 } };
        for (u32 id : r.added)
            expected[id] = 1;
        // Each weapon gives exactly 1, so a slot counted twice would show as 2 and a wrongly
        // chosen slot under another id.
        EXPECT_EQ(base(a), ids(expected)) << r.what;
    }
    agent_remove(a);
}

TEST_F(Attributes, ASetCountsOnceAtItsFirstPieceAndInfusionsOnlyThroughTheirBuffs)
{
    static Body body;
    AgentRecord* a = player(404, &body, equipment);
    enum : u32 { TIER_1 = 1601, TIER_2 = 1602, TIER_3 = 1603, OTHER_TIER = 1611, UPGRADE_BUFF = 1620, INFUSION_BUFF = 1630 };
    // Amounts of 1, 10 and 100 make the sum tell which tiers ran: 11 means the first two once
    // each, 22 would mean they were applied for both pieces, and 111 that the third tier was
    // reached.
    effects()[TIER_1] = { 5, 1 };
    effects()[TIER_2] = { 5, 10 };
    effects()[TIER_3] = { 5, 100 };
    effects()[OTHER_TIER] = { 9, 1 };
    effects()[UPGRADE_BUFF] = { 10, 3 };
    effects()[INFUSION_BUFF] = { 14, 7 };
    u8* set = game.set_record({ TIER_1, TIER_2, TIER_3 });
    // The same rune record goes into three items, and set membership comes from the shared set
    // record. Its 400 for id 1 is a decoy that must not show up, while its buff adds 3 for each
    // rune, 9 in all.
    u8* rune = game.upgrade(701, game.stats({ { 1, 400 } }, UPGRADE_BUFF), set);
    u8* other = game.upgrade(702, game.stats({}), game.set_record({ OTHER_TIER }));
    // Has an attribute list but no buff, so it must leave no trace. The next infusion differs only
    // in having a buff, whose 7 arrives under id 14.
    u8* plain_infusion = game.upgrade(703, game.stats({ { 1, 500 } }));
    u8* buff_infusion = game.upgrade(704, game.stats({ { 2, 500 } }, INFUSION_BUFF));
    slot(GEAR_A6, game.armour(711, 100, game.stats({}), rune, { plain_infusion }));
    slot(GEAR_A3, game.armour(712, 100, game.stats({}), rune, { buff_infusion }));
    slot(GEAR_A4, game.armour(713, 100, game.stats({}), other));
    slot(GEAR_A2, game.armour(714, 100, game.stats({}), rune)); // not a set slot: its own list only
    attr_compute_player_base(a, nullptr);
    // Two pieces of the set: tiers 2 and 1 once, the highest first.
    std::vector<u32> tiers;
    for (auto& e : applied())
        if (e.first == TIER_1 || e.first == TIER_2 || e.first == TIER_3)
            tiers.push_back(e.first);
    EXPECT_EQ(tiers, (std::vector<u32>{ TIER_2, TIER_1 }));
    EXPECT_EQ(count_applied(OTHER_TIER), 1u);
    EXPECT_EQ(count_applied(UPGRADE_BUFF), 3u) << "each rune's own list";
    EXPECT_EQ(base(a), ids({ { 1, 1000 }, { 2, 1000 }, { 3, 1000 }, { 4, 1000 }, { 5, 11 }, { 9, 1 }, { 10, 9 }, { 14, 7 } }))
        << "upgrades' and infusions' attribute lists count nothing";
    agent_remove(a);
}

TEST_F(Attributes, TraitsConvertBeforeTheirModifiersAndMarkTheTraitSet)
{
    static Body body;
    AgentRecord* a = player(405, &body, equipment);
    // Brings id 1 to 1200 before traits are looked at, the amount the first conversion takes its
    // 10 % from.
    slot(GEAR_A6, game.armour(801, 100, game.stats({ { 1, 200 } })));
    enum : u32 { CONVERTING = 1701, RESTRICTED = 1702, MODIFYING = 1703, LISTED = 1704 };
    effects()[MODIFYING] = { 1, 100 }; // after the conversions: they do not see it
    effects()[CONVERTING] = { 2, 1 };
    u8* converting = game.trait(2301, CONVERTING, {
        { 1, 6, 10, 1 },   // 10 % of 1200 into id 6
        { 6, 7, 50, 1 },   // then half of that into id 7: rows see earlier ones
        { 1, 8, 10, 8 },   // WvW maps only
        { 0, 8, 10, 1 }, { 1, 23, 10, 1 }, // outside the arrays
    });
    // The restriction holds back the conversion, so id 9 stays 0. The trait is still marked as
    // owned and its skill as coming from a trait.
    u8* restricted = game.trait(2302, RESTRICTED, { { 1, 9, 10, 1 } }, 1);
    u8* modifying = game.trait(2303, MODIFYING, {});
    // Its id equals the size of the trait set, one past the last valid id. Marking it would go
    // beyond the set, so the whole trait is passed over, conversion included.
    u8* too_high = game.trait(TRAIT_SET_BITS, LISTED, { { 1, 10, 10, 1 } });
    u8* listed = game.trait(2304, 0, {});
    attr_compute_player_base(a, game.build({ converting, restricted, modifying, too_high }, { listed }));
    // Id 6 is 10 % of 1200 = 120 and id 7 half of that, 60. Had the modifiers run first, id 1
    // would have been 1300 during the conversion and id 6 would be 130.
    EXPECT_EQ(base(a), ids({ { 1, 1300 }, { 2, 1001 }, { 3, 1000 }, { 4, 1000 }, { 6, 120 }, { 7, 60 } }));
    for (u32 t : { 2301u, 2302u, 2303u, 2304u })
        EXPECT_TRUE(agent_has_trait(a, t)) << t;
    EXPECT_FALSE(agent_has_trait(a, TRAIT_SET_BITS));
    EXPECT_EQ(cs->skills[CONVERTING].from_trait + cs->skills[RESTRICTED].from_trait + cs->skills[MODIFYING].from_trait, 3);
    EXPECT_EQ(cs->skills[LISTED].from_trait, 0) << "a trait beyond the set is not applied";
    EXPECT_EQ(count_applied(CONVERTING), 1u) << "one pass of modifiers";
    agent_remove(a);
}

TEST_F(Attributes, AChangedBuildStartsTheStatisticsAgainButTheFirstOneDoesNot)
{
    static Body body;
    AgentRecord* a = player(406, &body, equipment);
    StatBlock* stats = &agent_fight(a)->stats;
    // A fingerprint of 1 counts as no build seen yet. That is why the first row keeps its
    // statistics although the fingerprint changes and the reset setting is on.
    stats->build_fingerprint = 1;
    u8* first = game.build({ game.trait(2401, 0, {}) });
    u8* second = game.build({ game.trait(2402, 0, {}) });
    slot(GEAR_A6, game.armour(901, 100, game.stats({})));
    struct { const char* what; u8* build; u32 reset_setting; f32 kept; } rows[] = {
        { "first real fingerprint", first, 1, 5 },
        { "same build", first, 1, 5 },
        { "changed, reset off", second, 0, 5 },
        { "changed back, reset on", first, 1, 0 },
    };
    for (auto& r : rows) {
        main_state_get()->settings.reset_on_buildchange = r.reset_setting;
        // All three blocks are filled again for each row, since a reset in one row must not decide
        // the next. Their sum is 15 when kept and 0 when all were cleared.
        stats->own_fight.v[0] = stats->squad_fight.v[0] = stats->normalized.v[0] = 5;
        attr_compute_player_base(a, r.build);
        EXPECT_EQ(stats->own_fight.v[0] + stats->squad_fight.v[0] + stats->normalized.v[0], 3 * r.kept) << r.what;
        // The fingerprint is stored even when the reset is switched off. Without that, the third
        // row would leave the first build's value behind and the return to it in the fourth row
        // would not count as a change.
        EXPECT_EQ(stats->build_fingerprint, attr_gear_fingerprint(equipment) + attr_build_fingerprint(r.build, a)) << r.what;
    }
    main_state_get()->settings.reset_on_buildchange = 1;
    agent_remove(a);
}

TEST_F(Attributes, ANonPlayerTakesItsSpeciesCoefficientsByLevel)
{
    static Body body, master_body;
    AgentRecord* a = character(407, AGENT_KIND_CHARACTER, &body);
    AgentRecord* master = character(408, AGENT_KIND_CHARACTER, &master_body);
    a->species = 1901;
    put<u16>(body.core, 224, 1);
    put<u16>(body.core, 564, 80); // scale 900
    u8* k = game.make(0x20);
    u8* m = game.make(0x20);
    // The first four coefficients go to ids 1 to 4 times the level scale of 900, with the second
    // record's values multiplied in: 900 x 1 x 2 = 1800 for id 1. The last two go to ids 7 and 6
    // times the plain level, with the second record's values added: (4 + 0.5) x 80 = 360 for id 6.
    const f32 kv[6] = { 1.0f, 0.5f, 2.0f, 1.5f, 3.0f, 4.0f }, mv[6] = { 2.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.5f };
    memcpy(k, kv, sizeof(kv));
    memcpy(m, mv, sizeof(mv));
    u8* species = game.make(0x200);
    u8* coefficients = game.make(0x40);
    u8* second = game.make(0x40);
    put<u64>(coefficients, SPECIES_COEFFICIENTS, (u64)k);
    put<u64>(second, SPECIES_COEFFICIENTS, (u64)m);
    put<u64>(coefficients, SPECIES_SECOND_RECORD, (u64)second);
    put<u64>(species, 0x48, (u64)coefficients);
    fake::content()[{ 66, 1901 }] = species;
    struct { const char* what; AgentRecord* master; std::map<u32, f32> expected; } rows[] = {
        { "on its own: the second record too", cs->none_agent,
          { { 1, 1800 }, { 2, 450 }, { 3, 1800 }, { 4, 1350 }, { 6, 360 }, { 7, 320 } } },
        { "a minion: the first record only", master,
          { { 1, 900 }, { 2, 450 }, { 3, 1800 }, { 4, 1350 }, { 6, 320 }, { 7, 240 } } },
    };
    // An agent whose master is none_agent stands on its own. The dirty flag is cleared before each
    // run, so the check sees it raised by this computation.
    for (auto& r : rows) {
        a->master = r.master;
        a->attributes_dirty = 0;
        attr_compute_base(a);
        EXPECT_EQ(base(a), ids(r.expected)) << r.what;
        EXPECT_EQ(a->attributes_dirty, 1);
    }
    // The content table is global while the species record belongs to this test's Game, so the
    // entry has to go before that memory is freed.
    fake::content().erase({ 66, 1901 });
    agent_remove(a);
    agent_remove(master);
}

TEST_F(Attributes, DerivedAddsConsumablesThenStacksWithTheirPercentSteps)
{
    static Body body;
    AgentRecord* a = character(409, AGENT_KIND_CHARACTER, &body);
    enum : u32 { FOOD = 1801, TONIC = 1802, MIGHTY = 1803, FOCUS = 1804, SECOND_FOOD = 1805 };
    effects()[FOOD] = { 19, 3 };
    effects()[TONIC] = { 20, 4 };
    effects()[MIGHTY] = { 12, 10 };
    effects()[FOCUS] = { 13, 50 };
    for (u32 id : { FOOD, TONIC, MIGHTY, FOCUS, SECOND_FOOD }) {
        // The records have no definition to import from, so they are marked as imported and linked
        // beforehand. Both foods share type 30, which lets the test see that only one of them is
        // taken as the consumable.
        cs->skills[id].modifiers_imported = 1;
        cs->skills[id].has_link = 1;
        cs->skills[id].type = id == FOOD || id == SECOND_FOOD ? 30 : id == TONIC ? 31 : 0;
    }
    buff_estimate_hooks.apply_modifiers = apply_stack;
    const f32 base_values[22] = { 1000, 1000, 0, 0, 0, 0, 200 };
    memcpy(a->attributes[0], base_values, sizeof(base_values));
    body.add_buff(FOOD, 1, 0, 5000, 1, nullptr);
    body.add_buff(SECOND_FOOD, 2, 0, 5000, 1, nullptr);
    body.add_buff(TONIC, 3, 0, 5000, 1, nullptr);
    body.add_buff(MIGHTY, 4, 0, 5000, 1, nullptr);
    body.add_buff(FOCUS, 5, 0, 5000, 1, nullptr);
    attr_compute_derived(a);
    // 12: +10 % of ids 1 to 9; 13: +50 % of id 7.
    std::vector<f32> expected = ids({ { 1, 1100 }, { 2, 1100 }, { 7, 320 }, { 12, 10 }, { 13, 50 }, { 19, 3 }, { 20, 4 } });
    EXPECT_EQ(std::vector<f32>(a->attributes[1], a->attributes[1] + 22), expected);
    EXPECT_EQ(std::vector<f32>(a->attributes[2], a->attributes[2] + 22), expected) << "published";
    EXPECT_EQ(count_applied(SECOND_FOOD), 1u) << "as a stack only: the first of its type counts as the consumable";
    u32 food_modes = 0;
    // The food is logged twice, once as consumable and once as a stack in mode 0. Only the first
    // call adds its 3, so id 19 must not reach 6.
    for (auto& e : applied())
        food_modes += e.first == FOOD && e.second == MODIFIER_MODE_FIRST_CONSUMABLE;
    EXPECT_EQ(food_modes, 1u);
    agent_remove(a);
}

// A bar longer than the stacks the step keeps aside, ending at an entry that
// cannot be read: a consumable past the kept stacks still counts, every
// started stack before the fault counts once, and each pass over the bar
// reports its fault.
TEST_F(Attributes, DerivedOverALongBarThatEndsAtAFault)
{
    static Body body;
    AgentRecord* a = character(410, AGENT_KIND_CHARACTER, &body);
    enum : u32 { FILLER = 1811, FOOD = 1812, LATER = 1813, READABLE = 300 };
    effects()[FILLER] = { 1, 1 };
    effects()[FOOD] = { 19, 3 };
    effects()[LATER] = { 2, 1 };
    for (u32 id : { FILLER, FOOD, LATER }) {
        cs->skills[id].modifiers_imported = 1;
        cs->skills[id].has_link = 1;
        cs->skills[id].type = id == FOOD ? 30 : 0;
    }
    Buff* filler = body.add_buff(FILLER, 1, 0, 5000, 1, nullptr);
    Buff* food = body.add_buff(FOOD, 2, 0, 5000, 1, nullptr);
    Buff* later = body.add_buff(LATER, 3, 0, 5000, 1, nullptr, 5000);
    u8* pages = (u8*)VirtualAlloc(nullptr, 3 * 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    DWORD old;
    VirtualProtect(pages + 2 * 4096, 4096, PAGE_NOACCESS, &old);
    // Places 300 entries of 24 bytes so that the last one ends exactly where the inaccessible page
    // begins. Reading entry 300 faults, while everything before it is readable.
    u8* entries = pages + 2 * 4096 - 24 * READABLE;
    for (u32 i = 0; i < READABLE; i++) {
        // All entries point to just three buffs. One null entry, one food and one buff not yet
        // started leave 297 filler stacks, hence the expected 1000 + 300 - 3 = 1297 for id 1.
        Buff* b = i == 280 ? food : i == 290 ? later : filler;
        put<u64>(entries, 24 * i + 8, i == 10 ? 0 : (u64)b->bytes);
    }
    put<u64>(body.buff_bar, 0x28, (u64)entries);
    // The bar claims 400 entries though only 300 can be read, which drives each pass over it into
    // the protected page.
    put<u32>(body.buff_bar, 0x20, 400);
    buff_estimate_hooks.apply_modifiers = apply_stack;
    const f32 base_values[22] = { 1000, 1000 };
    memcpy(a->attributes[0], base_values, sizeof(base_values));
    applied().clear();
    // The counter is global and keeps rising, so only the difference across the call is compared.
    LONG faults = fault_guard_caught_count;
    attr_compute_derived(a);
    EXPECT_EQ(std::vector<f32>(a->attributes[2], a->attributes[2] + 22),
              ids({ { 1, 1000 + READABLE - 3 }, { 2, 1000 }, { 19, 3 } }));
    EXPECT_EQ(count_applied(LATER), 0u) << "a stack not started yet";
    u32 food_modes = 0;
    for (auto& e : applied())
        food_modes += e.first == FOOD && e.second == MODIFIER_MODE_FIRST_CONSUMABLE;
    EXPECT_EQ(food_modes, 1u) << "the consumable past the kept stacks";
    EXPECT_EQ(fault_guard_caught_count - faults, 2) << "the consumables' pass and the stacks' pass";
    // The body is static and the agent still refers to it, so the bar must point back to its own
    // entries before the pages are released.
    put<u64>(body.buff_bar, 0x28, (u64)body.entries);
    put<u32>(body.buff_bar, 0x20, 0);
    VirtualFree(pages, 0, MEM_RELEASE);
    agent_remove(a);
}

TEST_F(Attributes, AMinionOfAnElite70MasterSharesTheMastersAttributes)
{
    static Body master_body, minion_body;
    AgentRecord* master = player(410, &master_body, equipment);
    AgentRecord* minion = character(411, AGENT_KIND_CHARACTER, &minion_body);
    minion->master = master;
    master->elite = 70;
    effects()[740] = { 7, 25 };
    master->attributes[2][6] = 1200;
    master->attributes[0][0] = 1400;
    // The minion takes half of the master's published 1200, and each of its own stacks adds 25
    // after the halving: 600 + 2 x 25 = 650. With trait 2270 on the master the 1200 stays whole
    // and the result is 1250.
    struct { const char* what; int halving_trait; u32 minion_stacks; f32 attr7; } rows[] = {
        { "no shared buff", 0, 0, 600 },
        { "its own two stacks", 0, 2, 650 },
        { "the master's trait keeps it whole", 1, 2, 1250 },
    };
    for (auto& r : rows) {
        agent_set_trait(master, 2270, r.halving_trait);
        // The body is kept from row to row, so the stacks of the previous row are dropped before
        // new ones are added.
        minion_body.buff_count = 0;
        for (u32 i = 0; i < r.minion_stacks; i++)
            minion_body.add_buff(740, 10 + i, 0, 5000, 1, nullptr);
        attr_compute_derived(minion);
        EXPECT_EQ(minion->attributes[2][6], r.attr7) << r.what;
        EXPECT_EQ(minion->attributes[2][0], 1700.0f) << r.what;
    }
    master->elite = 71;
    minion_body.buff_count = 0;
    attr_compute_derived(minion);
    EXPECT_EQ(minion->attributes[2][6], 0.0f) << "another elite shares nothing";
    agent_remove(minion);
    agent_remove(master);
}

// Shared by the test and two threads. The holder raises holding, the test raises release, the
// rebuilding thread raises done. seen is written under the agent's lock and read by the test only
// after the holder has ended.
struct HeldReader {
    AgentRecord* agent;
    volatile LONG holding, release, done;
    f32 seen[22];
};

// Takes the lock, reports it, and copies the base array only when told to let go. The copy
// therefore shows whether anything was written during the whole time the lock was held.
DWORD WINAPI hold_lock(void* p)
{
    auto* r = (HeldReader*)p;
    agent_lock(r->agent);
    InterlockedExchange(&r->holding, 1);
    // Exchanging 0 for 0 never changes the flag; it serves as an atomic read with a full barrier.
    while (!InterlockedCompareExchange(&r->release, 0, 0))
        SwitchToThread();
    memcpy(r->seen, r->agent->attributes[0], sizeof(r->seen));
    agent_unlock(r->agent);
    return 0;
}

DWORD WINAPI rebuild(void* p)
{
    auto* r = (HeldReader*)p;
    attr_compute_player_base(r->agent, nullptr);
    InterlockedExchange(&r->done, 1);
    return 0;
}

// Polls about once a millisecond, up to 20000 times, so a lock that is never taken makes the test
// fail and not hang. The condition is asked once more at the end, and that answer is returned.
template <typename F>
bool wait_for(F condition)
{
    for (int i = 0; i < 20000 && !condition(); i++)
        Sleep(1);
    return condition();
}

TEST_F(Attributes, BaseChangesOnlyWhileNoReaderHoldsTheAgentsLock)
{
    static Body body;
    AgentRecord* a = player(412, &body, equipment);
    slot(GEAR_A6, game.armour(1001, 100, game.stats({ { 5, 40 } })));
    for (int i = 0; i < 22; i++)
        a->attributes[0][i] = 7;
    HeldReader r = { a, 0, 0, 0, {} };
    HANDLE holder = CreateThread(nullptr, 0, hold_lock, &r, 0, nullptr);
    // The rebuild may start only once the lock is held. Otherwise it could finish first and the
    // reader would see the new values for a harmless reason.
    ASSERT_TRUE(wait_for([&] { return r.holding != 0; }));
    HANDLE builder = CreateThread(nullptr, 0, rebuild, &r, 0, nullptr);
    // The rebuild waits on the lock with everything else done.
    bool waiting = wait_for([&] { return a->lock.LockCount > 0 || r.done; });
    // Released whether or not the wait succeeded, so both threads can end and be joined. They hold
    // a pointer to r on this stack, which is also why the result is checked only after the joins.
    InterlockedExchange(&r.release, 1);
    WaitForSingleObject(holder, INFINITE);
    WaitForSingleObject(builder, INFINITE);
    CloseHandle(holder);
    CloseHandle(builder);
    EXPECT_TRUE(waiting);
    EXPECT_EQ(std::vector<f32>(r.seen, r.seen + 22), std::vector<f32>(22, 7.0f)) << "the reader saw base whole";
    EXPECT_EQ(base(a), ids({ { 1, 1000 }, { 2, 1000 }, { 3, 1000 }, { 4, 1000 }, { 5, 40 } }));
    agent_remove(a);
}

} // namespace
