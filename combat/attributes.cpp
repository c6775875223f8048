// The attribute simulation.
//
//   base ......... attr_compute_base, attr_compute_player_base
//   gear ......... attr_read_slot_multipliers, attr_add_gear, attr_add_gear_item,
//                  attr_add_weapon, attr_add_item_stats, attr_add_upgrades,
//                  attr_add_upgrade_set
//   build ........ attr_add_traits, attr_add_trait, attr_apply_conversions
//   fingerprints . attr_gear_fingerprint, attr_build_fingerprint
//   derived ...... attr_compute_derived
#include "combat/attributes.h"
#include <cmath>
#include <cstring>
#include "combat/agent.h"
#include "combat/agent_state.h"
#include "combat/buff_modifiers.h"
#include "combat/buff_visitors.h"
#include "combat/combat_state.h"
#include "combat/fight_history.h"
#include "combat/game_readers.h"
#include "combat/skill_table.h"
#include "combat/stat_block.h"
#include "foundation/clock.h"
#include "foundation/main_state.h"
#include "host/game_functions.h"
#include "host/game_memory.h"

// Works out an agent's attributes in two stages, in arrays where attribute id n sits at index n -
// 1. The base stage reads the slot multipliers, adds gear scaled by them, then adds either species
// coefficients or a player's flat 1000 and traits, and publishes the result to attributes[0]. The
// derived stage copies that into attributes[1], adds consumables, buff stacks, percentages and the
// minion rule, and copies the finished array to attributes[2], where minions read their master's
// values. Base therefore has to be published before derived values mean anything. Gear and build
// also give a sum of ids that tells when either has changed.
enum {
    ATTR_1 = 0, ATTR_6 = 5, ATTR_7 = 6, ATTR_12 = 11, ATTR_13 = 12,
    ELITE_OF_MINION_RULE = 70,
    TRAIT_HALVING_MINION_SHARE = 2270,
    BUFF_MINION_SHARED = 740,
};

// Gear, trait, consumable and minion steps call through this pointer, so replacing it changes all
// of them together. The agent's own buff stacks go through buff_apply_stack_modifiers instead.
AttrModifierApply attr_modifier_apply = attr_apply_skill_modifiers;

static CombatState* cs_get()
{
    return combat_state_get();
}

f32 attr_nearest(f32 x)
{
    // Halves go away from zero whatever the floating-point rounding mode: 2.5 becomes 3 and -2.5
    // becomes -3.
    return (f32)std::round((double)x);
}

// This list has two uses: whether attr_add_weapon reads a second upgrade, and whether
// add_land_pair treats a weapon as filling both hands. A change here affects both.
int gear_kind_has_second_upgrade(u32 kind)
{
    switch (kind) {
    case 1: case 2: case 3: case 6: case 9: case 10: case 12: case 19: case 20: case 21: return 1;
    default: return 0;
    }
}

// The SkillRecord of a game definition, or null for an id outside the table
// (entry 0 stays the record of "no skill").
static SkillRecord* skill_of_definition(const void* def)
{
    CombatState* cs = cs_get();
    u32 id = def ? game_def_get_id(def) : 0;
    if (!id || !cs->skills || id >= cs->skill_count)
        return nullptr;
    return skill_record_ensure(cs, id, nullptr);
}

static void apply_definition(f32* array, const void* def, AgentRecord* agent)
{
    if (SkillRecord* skill = skill_of_definition(def))
        attr_modifier_apply(array, skill, agent, 0);
}

static void* pointer_at(const void* base, u64 offset)
{
    return (void*)game_read_at<u64>((u64)base, offset, 0);
}

static void* gear_slot(void* equipment, u32 slot)
{
    return pointer_at(equipment, EQUIPMENT_SLOTS + 8 * (u64)slot);
}

static u32 gear_kind_of(void* item)
{
    void* def = item ? (void*)game_item_get_def(item) : nullptr;
    // Without a definition the kind is one past the last mark, so the bound check in
    // attr_add_weapon sets no mark for it.
    return def ? game_itemdef_get_gear_kind(def) : (u32)GEAR_KIND_MARK_COUNT;
}

// ---- gear -----------------------------------------------------------------

void attr_read_slot_multipliers(void* equipment, AgentRecord* agent)
{
    // Writes each slot, also without equipment, so an item taken off leaves 0 and not its old
    // multiplier.
    for (u32 slot = 0; slot < GEAR_SLOT_COUNT; slot++) {
        void* item = equipment ? gear_slot(equipment, slot) : nullptr;
        void* def = item ? (void*)game_item_get_def(item) : nullptr;
        agent->slot_multipliers[slot] = def ? game_item_attribute_scale(def) : 0.0f;
    }
}

// Each entry holds an attribute id in its first four bytes and a signed value in the next four. It
// is scaled and rounded before it is added: id 3 with value 33 and multiplier 1.5 adds 50 to
// array[2]. The stat set's buff is applied after the list, and that happens even when the list is
// missing or breaks off.
void attr_add_item_stats(f32* array, f32 multiplier, void* stat_set, AgentRecord* agent)
{
    if (!stat_set)
        return;
    u64 stats = game_statset_get_stats(stat_set);
    u32 count = game_statset_get_stat_count(stat_set);
    for (u32 i = 0; stats && i < count; i++) {
        u8 entry[STAT_ENTRY_BYTES];
        if (!guarded_copy((const void*)(stats + STAT_ENTRY_BYTES * (u64)i), sizeof(entry), entry))
            break;
        u32 code;
        i32 value;
        memcpy(&code, entry, 4);
        memcpy(&value, entry + 4, 4);
        // The game's lists name a 23rd attribute the simulation has no room for.
        if (code >= 1 && code <= ATTRIBUTE_COUNT)
            array[code - 1] += attr_nearest(multiplier * (f32)value);
    }
    apply_definition(array, (const void*)game_statset_get_buff(stat_set), agent);
}

void attr_add_upgrades(f32* array, void* upgrades, u32 count, AgentRecord* agent)
{
    for (u32 i = 0; upgrades && i < count; i++) {
        void* upgrade = pointer_at(upgrades, 8 * (u64)i);
        // Multiplier 0 cancels the listed values, so an upgrade or infusion counts only through
        // the buff of its stat set.
        if (upgrade)
            attr_add_item_stats(array, 0.0f, (void*)game_upgrade_get_statset(upgrade), agent);
    }
}

static void* set_record_of(void* upgrade)
{
    // The upgrade's set-bonus record shares its place with a weapon's stat set.
    return upgrade ? (void*)game_weapon_get_statset(upgrade) : nullptr;
}

// The first piece of a set counts all its pieces in the list and clears them, so the bonuses are
// applied once. With four pieces of one set, the first finds 4 and applies four tiers if the set
// has that many; the other three find 0 and add just their own upgrade. A null list skips the
// bonuses but not the upgrade.
void attr_add_upgrade_set(f32* array, void** set_list, void* upgrade, AgentRecord* agent)
{
    if (!upgrade)
        return;
    void* set = set_record_of(upgrade);
    u32 count = 0;
    for (u32 i = 0; set && set_list && i < SET_LIST_SIZE; i++) {
        if (set_list[i] == set) {
            set_list[i] = nullptr;
            count++;
        }
    }
    if (count) {
        u32 tiers = game_read_at<u32>((u64)set, SET_TIER_COUNT, 0);
        void* tier_list = pointer_at(set, SET_TIERS);
        u32 n = count < tiers ? count : tiers;
        // Counts down from the highest tier reached to tier 0. The test comes before the decrement
        // takes effect in the body, so the unsigned index stays within the list.
        for (u32 i = n; tier_list && i-- > 0;)
            apply_definition(array, pointer_at(tier_list, 8 * (u64)i), agent);
    }
    // The address of the parameter serves as a list of one pointer, so a single upgrade takes the
    // same path as a list of infusions.
    attr_add_upgrades(array, &upgrade, 1, agent);
}

void attr_add_gear_item(f32* array, void* item, f32 multiplier, void** set_list, AgentRecord* agent)
{
    if (!item)
        return;
    attr_add_item_stats(array, multiplier, (void*)game_armor_get_statset(item), agent);
    attr_add_upgrades(array, (void*)game_armor_get_infusions(item), game_armor_get_infusion_count(item), agent);
    attr_add_upgrade_set(array, set_list, (void*)game_armor_get_upgrade(item), agent);
}

// Weapons pass no set list, so their upgrades give no set bonuses. An empty slot returns early and
// leaves no mark.
void attr_add_weapon(f32* array, void* item, f32 multiplier, AgentRecord* agent)
{
    if (!item)
        return;
    u32 kind = gear_kind_of(item);
    attr_add_item_stats(array, multiplier, (void*)game_weapon_get_statset(item), agent);
    attr_add_upgrades(array, (void*)game_weapon_get_infusions(item), game_weapon_get_infusion_count(item), agent);
    attr_add_upgrade_set(array, nullptr, (void*)game_weapon_get_upgrade1(item), agent);
    if (gear_kind_has_second_upgrade(kind))
        attr_add_upgrade_set(array, nullptr, (void*)game_weapon_get_upgrade2(item), agent);
    if (kind < GEAR_KIND_MARK_COUNT)
        agent->gear_kind_marks[kind] = 1;
}

static void add_weapon_slot(f32* array, void* equipment, u32 slot, AgentRecord* agent)
{
    attr_add_weapon(array, gear_slot(equipment, slot), agent->slot_multipliers[slot], agent);
}

// An empty hand of the active land pair borrows the other pair's, unless a
// weapon that takes two upgrades (a two-handed one) stands in the way.
static void add_land_pair(f32* array, void* equipment, int second, AgentRecord* agent)
{
    // Relies on the slot numbering, in which each off hand directly follows its main hand.
    u32 main = second ? GEAR_P2_MAIN : GEAR_P1_MAIN, off = main + 1;
    u32 other_main = second ? GEAR_P1_MAIN : GEAR_P2_MAIN, other_off = other_main + 1;
    add_weapon_slot(array, equipment, main, agent);
    add_weapon_slot(array, equipment, off, agent);
    void* main_item = gear_slot(equipment, main);
    void* off_item = gear_slot(equipment, off);
    int main_two = gear_kind_has_second_upgrade(gear_kind_of(main_item));
    int other_main_two = gear_kind_has_second_upgrade(gear_kind_of(gear_slot(equipment, other_main)));
    // With a one-handed main and an empty off hand, the other pair's off hand is added. If either
    // main is two-handed, nothing is borrowed here.
    if (!off_item && !main_two && !other_main_two)
        add_weapon_slot(array, equipment, other_off, agent);
    // A two-handed weapon is not borrowed into a half-filled or empty pair. If both hands are
    // empty and the other main is one-handed, both of the other pair's weapons are added.
    if (!main_item && !other_main_two && !gear_kind_has_second_upgrade(gear_kind_of(off_item)))
        add_weapon_slot(array, equipment, other_main, agent);
}

void attr_add_gear(f32* array, void* equipment, AgentRecord* agent)
{
    // Cleared before the equipment test, so an agent whose equipment is gone keeps no marks from
    // earlier gear.
    memset(agent->gear_kind_marks, 0, sizeof(agent->gear_kind_marks));
    if (!equipment)
        return;
    int underwater = agent_active_weapon_set(agent) == 1;
    // Just one of the two head slots counts at a time; it goes into the set list as well, so set
    // bonuses follow the switch.
    u32 head = underwater ? GEAR_A1 : GEAR_A6;
    const u32 set_slots[SET_LIST_SIZE] = { head, GEAR_A3, GEAR_A4, GEAR_A5, GEAR_A7, GEAR_A8 };
    void* set_list[SET_LIST_SIZE];
    // The list has to be complete before any item is added, because the first piece of a set
    // counts all of the set's entries.
    for (u32 i = 0; i < SET_LIST_SIZE; i++)
        set_list[i] = set_record_of((void*)game_armor_get_upgrade(gear_slot(equipment, set_slots[i])));
    const u32 armour_slots[] = { head, GEAR_A2, GEAR_A3, GEAR_A4, GEAR_A5, GEAR_A7, GEAR_A8,
                                 GEAR_T1, GEAR_T2, GEAR_T3, GEAR_T4, GEAR_T5 };
    for (u32 slot : armour_slots) {
        // These slots take no part in set bonuses. The comparison needs the GEAR_T slots to be
        // numbered above the armour slots.
        void** list = slot == GEAR_A2 || slot >= GEAR_T1 ? nullptr : set_list;
        attr_add_gear_item(array, gear_slot(equipment, slot), agent->slot_multipliers[slot], list, agent);
    }

    // The fallback matches none of the states below, so weapons are left out when the state cannot
    // be read. The state also has to fit the weapon set: 0 or 1 underwater, 4 or 5 on land.
    u8 state = game_read_at<u8>((u64)equipment, EQUIPMENT_WEAPON_STATE, 0xFF);
    if (underwater) {
        if (state == 0 || state == 1)
            add_weapon_slot(array, equipment, state == 0 ? GEAR_W1 : GEAR_W2, agent);
    } else if (state == 4 || state == 5) {
        add_land_pair(array, equipment, state == 5, agent);
    }
}

// ---- build ----------------------------------------------------------------

void attr_apply_conversions(f32* array, const u8* rows, u32 count, const f32* source)
{
    CombatState* cs = cs_get();
    // Only the low byte of the slot is the row size; 0 means it is not known, and then no row can
    // be located.
    u64 stride = pattern_slot(PR_VALUE_ROW_STRIDE) & 0xFF;
    if (!rows || !stride)
        return;
    for (u32 i = 0; i < count; i++) {
        u64 row = (u64)rows + stride * i;
        if (game_read_at<u32>(row, VALUE_ROW_TYPE, 0) != VALUE_ROW_CONVERSION)
            continue;
        u64 record = game_read_at<u64>(row, VALUE_ROW_RECORD, 0);
        u32 from = game_read_at<u32>(record, 0, 0);
        u32 to = game_read_at<u32>(record, 4, 0);
        f32 percent = game_read_at<f32>(record, 8, 0.0f);
        // The ids index both arrays, so they are checked before use; a percentage that is not
        // finite would spoil the target attribute for good.
        if (from < 1 || from > ATTRIBUTE_COUNT || to < 1 || to > ATTRIBUTE_COUNT || !std::isfinite(percent))
            continue;
        if (!combat_map_mode_matches(cs, game_read_at<u32>(row, VALUE_ROW_MAP_FLAGS, 0)))
            continue;
        // Source may be the same array, as it is for traits, and then each row sees what earlier
        // rows added. With ids 1 and 2 at 1000, 10 percent of id 1 into id 2 makes it 1100, and a
        // later 10 percent of id 2 gives 110.
        array[to - 1] += attr_nearest(percent / 100.0f * source[from - 1]);
    }
}

void attr_add_trait(f32* array, void* trait, AgentRecord* agent, u32 pass_bits)
{
    if (!trait)
        return;
    u32 id = game_def_get_id(trait);
    // The id is a bit position in the agent's trait set, so one beyond its size is dropped before
    // anything is written.
    if (id >= agent->trait_set_bits || !agent->trait_set)
        return;
    // Recorded before the linked skill is looked up, so a trait without a usable skill is still in
    // the set.
    agent_set_trait(agent, id, 1);
    void* linked = pointer_at(pointer_at(trait, TRAIT_LINKED_SKILLS), 0);
    SkillRecord* skill = skill_of_definition(linked);
    if (!skill)
        return;
    skill->from_trait = 1;
    if (pass_bits & ATTR_PASS_MODIFIERS)
        attr_modifier_apply(array, skill, agent, 0);
    // game_trait_get_skill gives nothing for a trait whose restriction word is set.
    if ((pass_bits & ATTR_PASS_CONVERSIONS) && game_trait_get_skill(trait)) {
        void* details = (void*)game_skilldef_get_details(linked);
        attr_apply_conversions(array, (const u8*)game_skilldetails_get_rows(details),
                               game_skilldetails_get_row_count(details), array);
    }
}

static void add_trait_list(f32* array, void* spec, int backwards, AgentRecord* agent, u32 pass)
{
    void* traits = pointer_at(spec, SPEC_TRAITS);
    u32 count = traits ? game_spec_get_trait_count(spec) : 0;
    // For a count of 3 the backward walk takes 2, 1, 0. The order can change the outcome, since
    // conversions read the array they write.
    for (u32 i = 0; i < count; i++)
        attr_add_trait(array, pointer_at(traits, 8 * (u64)(backwards ? count - 1 - i : i)), agent, pass);
}

void attr_add_traits(f32* array, void* build, AgentRecord* agent)
{
    // Emptied even when there is no build, so dropped traits do not linger. The buffer must hold
    // trait_set_bits / 8 + 1 bytes.
    if (agent->trait_set)
        memset(agent->trait_set, 0, agent->trait_set_bits / 8 + 1);
    if (!build)
        return;
    void* specs[3];
    for (int s = 0; s < 3; s++)
        specs[s] = pointer_at(build, BUILD_SPECIALISATIONS + 8 * (u64)s);
    // All conversions run before any modifier, so they draw on gear, the flat amount and earlier
    // conversions, but not on what trait modifiers add.
    const u32 passes[2] = { ATTR_PASS_CONVERSIONS, ATTR_PASS_MODIFIERS };
    for (u32 pass : passes) {
        for (int choice = 0; choice < 3; choice++)
            for (int s = 0; s < 3; s++)
                attr_add_trait(array, pointer_at(build, BUILD_CHOSEN_TRAITS + 24 * (u64)s + 8 * (u64)choice), agent, pass);
        add_trait_list(array, specs[0], 0, agent, pass);
        add_trait_list(array, specs[1], 0, agent, pass);
        add_trait_list(array, specs[2], 1, agent, pass);
    }
}

// ---- fingerprints -----------------------------------------------------------

static u64 upgrades_fingerprint(void* upgrades, u32 count)
{
    u64 sum = 0;
    for (u32 i = 0; upgrades && i < count; i++)
        if (void* u = pointer_at(upgrades, 8 * (u64)i))
            sum += game_def_get_id(u);
    return sum;
}

// A plain sum of ids, so the same items in other slots give the same value. 0 comes back without
// equipment, and note_fingerprint takes that as not read.
u64 attr_gear_fingerprint(void* equipment)
{
    if (!equipment)
        return 0;
    u64 sum = 0;
    for (u32 slot = 0; slot < GEAR_SLOT_COUNT; slot++) {
        void* item = gear_slot(equipment, slot);
        if (!item)
            continue;
        sum += game_def_get_id((const void*)game_item_get_def(item));
        // Slots below GEAR_W1 are read with the armour calls and the rest with the weapon calls,
        // so this depends on the slot order.
        if (slot < GEAR_W1) {
            sum += upgrades_fingerprint((void*)game_armor_get_infusions(item), game_armor_get_infusion_count(item));
            void* upgrade = (void*)game_armor_get_upgrade(item);
            sum += upgrade ? game_def_get_id(upgrade) : 0;
        } else {
            sum += upgrades_fingerprint((void*)game_weapon_get_infusions(item), game_weapon_get_infusion_count(item));
            void* first = (void*)game_weapon_get_upgrade1(item);
            void* second = (void*)game_weapon_get_upgrade2(item);
            sum += (first ? game_def_get_id(first) : 0) + (second ? game_def_get_id(second) : 0);
        }
    }
    // The state picks which weapons attr_add_gear counts, so a change of state has to change the
    // sum even though the items are the same.
    return sum + game_read_at<u8>((u64)equipment, EQUIPMENT_WEAPON_STATE, 0);
}

// The traits a specialisation always brings are not added separately; its own id stands for them.
u64 attr_build_fingerprint(void* build, AgentRecord*)
{
    if (!build)
        return 0;
    u64 sum = 0;
    for (int s = 0; s < 3; s++) {
        void* spec = pointer_at(build, BUILD_SPECIALISATIONS + 8 * (u64)s);
        sum += spec ? game_def_get_id(spec) : 0;
        for (int choice = 0; choice < 3; choice++) {
            void* trait = pointer_at(build, BUILD_CHOSEN_TRAITS + 24 * (u64)s + 8 * (u64)choice);
            sum += trait ? game_def_get_id(trait) : 0;
        }
    }
    return sum;
}

static void* player_build(AgentRecord* agent)
{
    void* character = agent_game_character(agent);
    void* player = character ? game_character_get_player(character) : nullptr;
    return player ? game_player_get_build(player) : nullptr;
}

// The same sum that note_fingerprint stores, so the two can be compared directly.
static u64 gear_and_build_fingerprint(AgentRecord* agent)
{
    return attr_gear_fingerprint(agent_game_equipment(agent)) + attr_build_fingerprint(player_build(agent), agent);
}

// ---- base -------------------------------------------------------------------

// The combat log reads base under the agent's lock at a fight's stop or a
// member's departure: base is built aside and copied in whole under it.
static void publish_base(AgentRecord* agent, const f32* scratch)
{
    if (!agent->attributes[0])
        return;
    agent_lock(agent);
    memcpy(agent->attributes[0], scratch, ATTRIBUTE_COUNT * sizeof(f32));
    agent_unlock(agent);
    // Raised after the copy, when the whole new base is in place.
    agent->attributes_dirty = 1;
}

static void add_species_coefficients(f32* array, AgentRecord* agent)
{
    void* species = game_content_lookup(CONTENT_SPECIES, agent->species);
    void* record = (void*)game_species_get_record_48(species);
    void* k = pointer_at(record, SPECIES_COEFFICIENTS);
    if (!k)
        return;
    u32 level = agent_effective_level(agent);
    f32 s = (f32)game_level_scale(0, level);
    f32 c[6];
    for (int i = 0; i < 6; i++)
        c[i] = game_read_at<f32>((u64)k, 4 * (u64)i, 0.0f);
    f32 values[ATTRIBUTE_COUNT] = {};
    // The first four coefficients scale with the level curve and are rounded, while the last two
    // scale with the level itself. Note the crossing: coefficient 4 goes to id 7 and coefficient 5
    // to id 6.
    for (int i = 0; i < 4; i++)
        values[i] = attr_nearest(s * c[i]);
    values[ATTR_7] = (f32)level * c[4];
    values[ATTR_6] = (f32)level * c[5];
    void* m = pointer_at(pointer_at(record, SPECIES_SECOND_RECORD), SPECIES_COEFFICIENTS);
    // Only an agent without a master takes the second record. Its first four values multiply and
    // its last two add, with fallbacks 1 and 0 that change nothing. At level 80, a coefficient of
    // 2 plus a second one of 0.5 gives 160 + 40 = 200.
    if (m && agent->master == cs_get()->none_agent) {
        for (int i = 0; i < 4; i++)
            values[i] *= game_read_at<f32>((u64)m, 4 * (u64)i, 1.0f);
        values[ATTR_7] += (f32)level * game_read_at<f32>((u64)m, 16, 0.0f);
        values[ATTR_6] += (f32)level * game_read_at<f32>((u64)m, 20, 0.0f);
    }
    for (int i = 0; i < ATTRIBUTE_COUNT; i++)
        if (std::isfinite(values[i]))
            array[i] += values[i];
}

void attr_compute_base(AgentRecord* agent)
{
    f32 scratch[ATTRIBUTE_COUNT] = {};
    void* equipment = agent_game_equipment(agent);
    attr_read_slot_multipliers(equipment, agent);
    attr_add_gear(scratch, equipment, agent);
    add_species_coefficients(scratch, agent);
    publish_base(agent, scratch);
}

// A changed gear or build starts the player's statistics again when asked;
// the first real fingerprint only replaces the placeholder 1.
static void note_fingerprint(AgentRecord* agent, u64 gear, u64 build)
{
    StatBlock* stats = &agent_fight(agent)->stats;
    u64 sum = gear + build;
    // A half that is 0 was not read; taking it as a change would clear the statistics over a
    // passing failure.
    if (!gear || !build || sum == stats->build_fingerprint)
        return;
    if (stats->build_fingerprint != 1 && main_state_get()->settings.reset_on_buildchange) {
        statset_clear(&stats->own_fight);
        statset_clear(&stats->squad_fight);
        statset_clear(&stats->normalized);
    }
    // Stored even when the setting is off, so switching it on later does not act on an old change.
    stats->build_fingerprint = sum;
}

void attr_compute_player_base(AgentRecord* agent, void* build)
{
    f32 scratch[ATTRIBUTE_COUNT] = {};
    void* equipment = agent_game_equipment(agent);
    attr_read_slot_multipliers(equipment, agent);
    attr_add_gear(scratch, equipment, agent);
    // Added before the traits so that conversions count it: with 500 from gear, 10 percent of id 1
    // gives 150 and not 50.
    for (int i = 0; i < 4; i++)
        scratch[i] += 1000.0f;
    attr_add_traits(scratch, build, agent);
    StatBlock* stats = &agent_fight(agent)->stats;
    // The first nonzero value is kept; a later change of the agent's elite does not replace it.
    if (!stats->elite)
        stats->elite = agent->elite;
    note_fingerprint(agent, attr_gear_fingerprint(equipment), attr_build_fingerprint(build, agent));
    publish_base(agent, scratch);
}

// ---- derived ----------------------------------------------------------------

// Ids whose import found nothing during one step: content missing for one
// stack of a buff is missing for its next stack too, and each try costs a
// lookup in the game under the import lock.
enum { FAILED_IMPORTS_KEPT = 64 };
struct FailedImports {
    u32 ids[FAILED_IMPORTS_KEPT];
    u32 count;
};

// The first buff of each of two types on the agent's bar, in one walk.
struct FirstOfTypes {
    u32 types[2];
    SkillRecord* found[2];
    FailedImports* failed; // null: every stack tries
};

static int import_failed_before(const FailedImports* failed, u32 id)
{
    for (u32 i = 0; failed && i < failed->count; i++)
        if (failed->ids[i] == id)
            return 1;
    return 0;
}

static void import_once_a_step(SkillRecord* skill, FailedImports* failed)
{
    if (skill->modifiers_imported || import_failed_before(failed, skill->id))
        return;
    skill_import_modifiers(skill);
    // Once the list is full, further failures are not remembered and their stacks simply try
    // again.
    if (failed && !skill->modifiers_imported && failed->count < FAILED_IMPORTS_KEPT)
        failed->ids[failed->count++] = skill->id;
}

static void note_first_of_types(FirstOfTypes* f, u32 id)
{
    CombatState* cs = cs_get();
    // When both places are filled, the rest of the bar costs no record lookup or import.
    if ((f->found[0] && f->found[1]) || !id || !cs->skills || id >= cs->skill_count)
        return;
    SkillRecord* skill = skill_record_ensure(cs, id, nullptr);
    import_once_a_step(skill, f->failed);
    for (int i = 0; i < 2; i++)
        if (!f->found[i] && skill->modifiers_imported && skill->type == f->types[i] && f->types[i] != 0xFFFF)
            f->found[i] = skill;
}

static void visit_first_of_types(AgentRecord*, void* game_buff, void* user)
{
    note_first_of_types((FirstOfTypes*)user, game_buff_get_id(game_buff));
}

static void first_buffs_of_types(AgentRecord* agent, u32 first_type, u32 second_type, SkillRecord* found[2])
{
    FirstOfTypes f = { { first_type, second_type }, { nullptr, nullptr }, nullptr };
    agent_for_each_buff(agent, visit_first_of_types, &f);
    found[0] = f.found[0];
    found[1] = f.found[1];
}

enum { STACKS_KEPT = 256 };

// The started stacks of the bar from entry *next on, at most room of them:
// one guard for each run of entries and one for each stack. *next
// becomes the first entry not read; *ended is set at the bar's end or at an
// entry that cannot be read (the rest of the bar is as unreadable).
static u32 read_started_stacks(void* bar, u32 now, u32* next, GameBuffFields* out, u32 room, int* ended)
{
    u32 n = 0;
    *ended = 0;
    while (n < room && !*ended) {
        u64 stacks[GAME_BUFFLIST_RUN];
        // Asking for no more entries than there is room left keeps n within out, even if each
        // entry turns out to be a started stack.
        u32 want = room - n < GAME_BUFFLIST_RUN ? room - n : (u32)GAME_BUFFLIST_RUN;
        u32 got = game_bufflist_read_stacks(bar, *next, stacks, want, ended);
        *next += got;
        for (u32 i = 0; i < got; i++) {
            if (!stacks[i])
                continue;
            GameBuffFields f;
            game_buff_read_fields((const void*)stacks[i], &f);
            // The signed difference survives the wrap of the 32-bit clock. A stack due one tick
            // ahead counts as started: at 1000, a start of 1001 is kept and 1002 is left out.
            if ((i32)(f.start_time - now) <= 1)
                out[n++] = f;
        }
    }
    return n;
}

struct StackCount {
    u32 id;
    u32 count;
};

static void visit_count_stacks(AgentRecord*, void* game_buff, void* user)
{
    auto* c = (StackCount*)user;
    if (game_buff_get_id(game_buff) == c->id)
        c->count++;
}

static u32 stacks_of(AgentRecord* agent, u32 id)
{
    StackCount c = { id, 0 };
    agent_for_each_buff(agent, visit_count_stacks, &c);
    return c.count;
}

// What one stack of a buff adds to id 7 of the agent.
static f32 one_stack_attr7(AgentRecord* agent, u32 buff)
{
    CombatState* cs = cs_get();
    if (!cs->skills || buff >= cs->skill_count)
        return 0.0f;
    // Starting from zeros leaves in v only what this one buff adds.
    f32 v[ATTRIBUTE_COUNT] = {};
    attr_modifier_apply(v, skill_record_ensure(cs, buff, nullptr), agent, 0);
    return v[ATTR_7];
}

// A minion of such a master takes its share of the master's id 7 (less what
// the master's own shared buff and second consumable give it) and half of
// the master's base id 1.
static void apply_minion_rule(AgentRecord* agent, f32* derived)
{
    CombatState* cs = cs_get();
    AgentRecord* master = agent->master;
    if (!master || master == cs->none_agent || master == agent || master->elite != ELITE_OF_MINION_RULE)
        return;
    // This is the master's last finished array, so the minion may work with values from the
    // master's previous step.
    const f32* published = master->attributes[2];
    const f32* master_base = master->attributes[0];
    if (!published || !master_base)
        return;
    // With the trait the minion gets the full share; without it, half.
    f32 f = agent_has_trait(master, TRAIT_HALVING_MINION_SHARE) ? 1.0f : 2.0f;
    f32 a = published[ATTR_7];
    f32 b = (f32)stacks_of(master, BUFF_MINION_SHARED) * one_stack_attr7(master, BUFF_MINION_SHARED);
    f32 c = 0.0f;
    SkillRecord* consumables[2];
    // Type 0xFFFF leaves the first place empty, so only the second consumable is looked for.
    first_buffs_of_types(master, 0xFFFF, cs->constants.type_46668, consumables);
    if (SkillRecord* consumable = consumables[1]) {
        // The consumable is applied to a copy of the master's base, and the difference is what it
        // gave. An empty array would miss whatever depends on the other attributes.
        f32 v[ATTRIBUTE_COUNT];
        memcpy(v, master_base, sizeof(v));
        attr_modifier_apply(v, consumable, master, MODIFIER_MODE_SECOND_CONSUMABLE);
        c = v[ATTR_7] - master_base[ATTR_7];
    }
    f32 own = (f32)stacks_of(agent, BUFF_MINION_SHARED) * one_stack_attr7(agent, BUFF_MINION_SHARED);
    // With a = 1500, b = 300, c = 100, own = 150 and no trait, this is 600 + 150 - 50 = 700; with
    // the trait it is 1200 + 150 - 100 = 1250. Both results replace the minion's own values. A
    // master's base id 1 of 1600 gives 1800.
    derived[ATTR_7] = (a - b) / f + own - c / f;
    derived[ATTR_1] = master_base[ATTR_1] * 0.5f + 1000.0f;
}

void attr_compute_derived(AgentRecord* agent)
{
    CombatState* cs = cs_get();
    f32* derived = agent->attributes[1];
    if (!derived || !agent->attributes[0] || !agent->attributes[2])
        return;
    // Held just for the copy, so publish_base cannot change the base halfway through it.
    agent_lock(agent);
    memcpy(derived, agent->attributes[0], ATTRIBUTE_COUNT * sizeof(f32));
    agent_unlock(agent);
    // Each stack is read once: the consumables come from every stack, then
    // they go into derived before any stack's modifiers. A bar longer than
    // the kept stacks has the rest read again for their modifiers.
    FailedImports failed;
    failed.count = 0;
    FirstOfTypes consumables = { { cs->constants.type_46587, cs->constants.type_46668 }, { nullptr, nullptr },
                                 &failed };
    GameBuffFields kept[STACKS_KEPT];
    void* bar = agent_game_buff_bar(agent);
    // One time for all readings of the bar, so the repeated part is cut off at the same moment as
    // the first time.
    u32 now = (u32)tick_now();
    u32 next = 0, count = 0;
    // Set beforehand so that without a readable bar the loops over the rest do not run.
    int ended = 1;
    if (bar && agent_is_live(cs, agent))
        count = read_started_stacks(bar, now, &next, kept, STACKS_KEPT, &ended);
    for (u32 i = 0; i < count; i++)
        note_first_of_types(&consumables, kept[i].id);
    // Marks where the kept stacks end; the second reading goes back to it.
    u32 rest = next;
    while (!ended) {
        GameBuffFields more[GAME_BUFFLIST_RUN];
        u32 n = read_started_stacks(bar, now, &next, more, GAME_BUFFLIST_RUN, &ended);
        for (u32 i = 0; i < n; i++)
            note_first_of_types(&consumables, more[i].id);
    }
    // Put into derived and not into working, so the percentages further down scale the consumables
    // as well.
    if (consumables.found[0])
        attr_modifier_apply(derived, consumables.found[0], agent, MODIFIER_MODE_FIRST_CONSUMABLE);
    if (consumables.found[1])
        attr_modifier_apply(derived, consumables.found[1], agent, MODIFIER_MODE_SECOND_CONSUMABLE);
    // The modifiers read no more of the game's bar: an agent gone meanwhile
    // is seen once, before them.
    f32 working[ATTRIBUTE_COUNT] = {};
    int live = count && agent_is_live(cs, agent);
    for (u32 i = 0; live && i < count; i++)
        buff_apply_stack_modifiers(agent, &kept[i], working);
    // If next has not moved past rest, the kept stacks were the whole bar and nothing needs a
    // second reading.
    ended = !live || rest == next;
    next = rest;
    while (!ended) {
        GameBuffFields more[GAME_BUFFLIST_RUN];
        u32 n = read_started_stacks(bar, now, &next, more, GAME_BUFFLIST_RUN, &ended);
        for (u32 i = 0; i < n; i++)
            buff_apply_stack_modifiers(agent, &more[i], working);
    }
    f32 p12 = working[ATTR_12] / 100.0f;
    // Id 12 is a percentage on the first nine attributes, taken from derived as it was before the
    // buffs: 20 on a value of 1000 adds 200, whatever flat amount the buffs gave.
    for (int i = 0; i < 9; i++)
        working[i] += derived[i] * p12;
    // Also taken from derived, so the two percentages add and do not compound: 10 from id 12 and
    // 20 from id 13 on 1000 give 300 and not 320.
    working[ATTR_7] += derived[ATTR_7] * working[ATTR_13] / 100.0f;
    for (int i = 0; i < ATTRIBUTE_COUNT; i++)
        derived[i] += working[i];
    // Comes after the sums because it overwrites ids 1 and 7; buffs added later would land on top
    // of the master's share.
    apply_minion_rule(agent, derived);
    // Copied last, so a minion reading its master finds finished values here and not the steps in
    // between.
    memcpy(agent->attributes[2], derived, ATTRIBUTE_COUNT * sizeof(f32));
}

// Has to run before the polling passes can derive anything; until then both hooks are null.
void combat_attributes_connect()
{
    polling_hooks.derive_attributes = attr_compute_derived;
    polling_hooks.gear_fingerprint = gear_and_build_fingerprint;
}
