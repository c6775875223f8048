// What players wear and how they are built: items in the character's
// equipment record with their stat sets, upgrades and infusions, set-bonus
// records whose tiers are buffs, traits with linked skills whose value rows
// convert one attribute into another, and the chosen traits of a build.
// Laid out as the game keeps them (world_objects.h).
#include <cstring>
#include "sim/world_objects.h"

namespace {

// Builds items, upgrades, set-bonus records and traits as zero-filled blocks written at fixed
// offsets, and links them into an agent's equipment or build. Upgrades, sets and traits are
// registered by id in these three maps, and items and builds pick them up from there. An upgrade
// or trait must therefore exist before world_gear_put or world_gear_build names it; an unknown id
// is skipped or stored as null. Registering an upgrade or trait id again changes only what later
// lookups find, not items already built.
std::map<u32, u8*> upgrades, sets, traits;

// The extra 8 bytes stay zero, so the list ends in a null pointer and an empty list still has a
// real address.
u8* pointer_list(const std::vector<u8*>& items)
{
    u8* list = world_alloc(8 * items.size() + 8);
    for (size_t i = 0; i < items.size(); ++i)
        world_put<u8*>(list, 8 * i, items[i]);
    return list;
}

// The array pointer goes to the given place and the count to 8 bytes after it. With no stats both
// keep the zero of the fresh block.
void fill_stats(u8* set, u64 at, const std::vector<SimStat>& stats)
{
    if (stats.empty())
        return;
    u8* array = world_alloc(STAT_ENTRY_BYTES * stats.size());
    for (size_t i = 0; i < stats.size(); ++i) {
        world_put<u32>(array, STAT_ENTRY_BYTES * i, stats[i].code);
        world_put<i32>(array, STAT_ENTRY_BYTES * i + 4, stats[i].value);
    }
    world_put<u8*>(set, at, array);
    world_put<u32>(set, at + 8, (u32)stats.size());
}

u8* make_stat_set(const std::vector<SimStat>& stats, const std::vector<SimStat>& wvw, u32 buff)
{
    u8* set = world_alloc(STATSET_BYTES);
    fill_stats(set, STATSET_STATS, stats);
    fill_stats(set, STATSET_WVW_STATS, wvw);
    if (buff)
        world_put<u8*>(set, STATSET_BUFF, world_add_skill(buff, nullptr, true));
    return set;
}

// The item definition: its kind and kind record give the gear kind (a
// weapon's kind sits at +12 of the weapon record), +0x60 picks the
// attribute multiplier of the game's table.
u8* make_definition(u32 id, bool weapon, u16 weapon_kind, u16 scale)
{
    u8* def = world_alloc(ITEMDEF_BYTES);
    world_put<u32>(def, CONTENT_ID, id);
    world_put<u16>(def, ITEMDEF_KIND, weapon ? ITEM_KIND_WEAPON : ITEM_KIND_ARMOUR);
    u8* kind_record = world_alloc(0x40);
    world_put<u16>(kind_record, 12, weapon_kind);
    world_put<u8*>(def, ITEMDEF_KIND_RECORD, kind_record);
    world_put<u16>(def, ITEMDEF_SCALE, scale);
    return def;
}

// Relies on the slot numbering: everything from SIM_GEAR_W1 up is a weapon. world_gear_put has
// already refused slots past the end.
bool is_weapon_slot(u32 slot)
{
    return slot >= SIM_GEAR_W1;
}

} // namespace

u8* world_gear_upgrade(u32 id, const std::vector<SimStat>& stats, u32 buff, u32 set)
{
    u8* upgrade = world_alloc(UPGRADE_BYTES);
    u8* holder = world_alloc(0x20);
    world_put<u32>(upgrade, CONTENT_ID, id);
    world_put<u8*>(holder, 0x10, make_stat_set(stats, {}, buff));
    world_put<u8*>(upgrade, UPGRADE_HOLDER, holder);
    // An empty tier list finds or creates the set without touching its tiers, so the upgrade and
    // the full set may be registered in either order.
    if (set)
        world_put<u8*>(upgrade, UPGRADE_SET, world_gear_set(set, {}));
    upgrades[id] = upgrade;
    return upgrade;
}

u8* world_gear_find_upgrade(u32 id)
{
    auto it = upgrades.find(id);
    return it == upgrades.end() ? nullptr : it->second;
}

u8* world_gear_set(u32 id, const std::vector<u32>& tiers)
{
    // A new id inserts a null entry, which is then filled through this reference; std::map keeps
    // it valid while other ids are added. Calls with the same id share one record.
    u8*& set = sets[id];
    if (!set) {
        set = world_alloc(0x40);
        world_put<u32>(set, CONTENT_ID, id);
    }
    if (!tiers.empty()) {
        std::vector<u8*> defs;
        for (u32 t : tiers)
            defs.push_back(world_add_skill(t, nullptr, true));
        world_put<u8*>(set, SET_TIERS, pointer_list(defs));
        world_put<u32>(set, SET_TIER_COUNT, (u32)tiers.size());
    }
    return set;
}

void world_gear_put(SimAgent* a, const SimGearItem& g)
{
    if (!a->equipment || g.slot >= SIM_GEAR_SLOTS)
        return;
    bool weapon = is_weapon_slot(g.slot);
    u8* item = world_alloc(GAMEITEM_BYTES);
    world_put<u8*>(item, GAMEITEM_DEF, make_definition(g.item, weapon, g.weapon_kind, g.scale));
    std::vector<u8*> infusions;
    // Unknown infusion ids are dropped, so the count covers only those found: three ids with one
    // unknown give 2. An unknown upgrade id leaves a null pointer instead.
    for (u32 id : g.infusions)
        if (u8* u = world_gear_find_upgrade(id))
            infusions.push_back(u);
    u8* stats = make_stat_set(g.stats, g.wvw_stats, g.buff);
    if (weapon) {
        world_put<u8*>(item, WEAPON_STATSET, stats);
        world_put<u8*>(item, WEAPON_INFUSIONS, pointer_list(infusions));
        world_put<u16>(item, WEAPON_INFUSION_COUNT, (u16)infusions.size());
        world_put<u8*>(item, WEAPON_UPGRADE1, world_gear_find_upgrade(g.upgrade));
        world_put<u8*>(item, WEAPON_UPGRADE2, world_gear_find_upgrade(g.upgrade2));
    } else {
        world_put<u8*>(item, ARMOUR_STATSET, stats);
        world_put<u8*>(item, ARMOUR_INFUSIONS, pointer_list(infusions));
        world_put<u16>(item, ARMOUR_INFUSION_COUNT, (u16)infusions.size());
        world_put<u8*>(item, ARMOUR_UPGRADE, world_gear_find_upgrade(g.upgrade));
    }
    // Written last, once the item is complete. An item already in the slot is replaced, not freed.
    world_put<u8*>(a->equipment, EQUIPMENT_SLOTS + 8 * g.slot, item);
}

void world_gear_weapons(SimAgent* a, u16 set, u8 state)
{
    // Only characters have equipment, so this also ensures that a->object has the character layout
    // the next write assumes.
    if (!a->equipment)
        return;
    world_put<u16>(a->object, SIM_CHARACTER_LINK + CH_WEAPON_SET_AFTER_LINK, set);
    world_put<u8>(a->equipment, EQUIPMENT_WEAPON_STATE, state);
}

u8* world_gear_trait(u32 id, u32 skill, bool restricted, const std::vector<SimConversion>& conversions)
{
    u8* trait = world_alloc(TRAIT_BYTES);
    world_put<u32>(trait, CONTENT_ID, id);
    world_put<u32>(trait, TRAIT_RESTRICTION, restricted ? 1 : 0);
    if (skill) {
        u8* def = world_add_skill(skill, nullptr, false);
        world_put<u8*>(trait, TRAIT_LINKED_SKILLS, pointer_list({def}));
        if (!conversions.empty()) {
            // The value rows hang at the end of this chain of records, which world_add_skill must
            // already have filled in.
            u8* details = world_get<u8*>(def, SKILL_DETAILS);
            u8* effect = world_get<u8*>(details, DETAILS_EFFECT);
            u8* rows_record = world_get<u8*>(effect, EFFECT_ROWS);
            u8* rows = world_alloc(SIM_VALUE_ROW_STRIDE * conversions.size());
            for (size_t i = 0; i < conversions.size(); ++i) {
                u8* row = rows + SIM_VALUE_ROW_STRIDE * i;
                u8* record = world_alloc(0x10);
                world_put<u32>(record, 0, conversions[i].from);
                world_put<u32>(record, 4, conversions[i].to);
                world_put<f32>(record, 8, conversions[i].percent);
                world_put<u32>(row, VALUE_ROW_TYPE, VALUE_ROW_CONVERSION);
                world_put<u8*>(row, VALUE_ROW_RECORD, record);
                world_put<u32>(row, VALUE_ROW_MAP_FLAGS, conversions[i].map_flags);
            }
            world_put<u8*>(rows_record, ROWS_ARRAY, rows);
            world_put<u32>(rows_record, ROWS_COUNT, (u32)conversions.size());
        }
    }
    traits[id] = trait;
    return trait;
}

u8* world_gear_find_trait(u32 id)
{
    auto it = traits.find(id);
    return it == traits.end() ? nullptr : it->second;
}

void world_gear_build(SimAgent* a, const std::vector<u32>& chosen)
{
    if (!a->build)
        return;
    // At most nine traits are written, and an unknown id writes null. A shorter list leaves the
    // later places as they were: three ids change places 0 to 2 only.
    for (size_t i = 0; i < chosen.size() && i < 9; ++i)
        world_put<u8*>(a->build, BUILD_TRAITS + 8 * i, world_gear_find_trait(chosen[i]));
}
