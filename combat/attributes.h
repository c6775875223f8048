#pragma once
// The attribute simulation: every character's 22 combat attributes rebuilt
// from what the game shows of it. Base (level, gear, upgrades, sets, traits)
// is rebuilt when identity, gear or build is read again; derived (base plus
// the buffs on the agent) on the 10 ms thread while the agent is dirty;
// published is derived's copy that other threads and other agents read.
// Arrays hold attribute id N at index N - 1.
#include "foundation/types.h"

struct AgentRecord;
struct SkillRecord;

enum {
    ATTRIBUTE_COUNT = 22,
    GEAR_SLOT_COUNT = 19,
    GEAR_KIND_MARK_COUNT = 24,
    SET_LIST_SIZE = 6,
};

// Gear slots of the game's equipment record, in the order of their
// multipliers: armour, trinkets (both read as armour items), the two
// underwater weapons and the two land pairs (read as weapons).
enum GearSlot {
    GEAR_A1 = 0, GEAR_A2, GEAR_A3, GEAR_A4, GEAR_A5, GEAR_A6, GEAR_A7, GEAR_A8,
    GEAR_T1, GEAR_T2, GEAR_T3, GEAR_T4, GEAR_T5,
    GEAR_W1, GEAR_W2,
    GEAR_P1_MAIN, GEAR_P1_OFF, GEAR_P2_MAIN, GEAR_P2_OFF,
};

// The game's equipment record and the records behind its items, as far as
// the simulation reads them.
enum {
    EQUIPMENT_WEAPON_STATE = 0x10, // u8: 0/1 underwater weapon, 4/5 land pair
    EQUIPMENT_SLOTS = 0x20,        // GEAR_SLOT_COUNT GameItem pointers
    STAT_ENTRY_BYTES = 8,          // {u32 attribute code, i32 value}
    SET_TIERS = 0x30,              // set-bonus record: -> tier buff definitions
    SET_TIER_COUNT = 0x38,         // u32
    SPECIES_COEFFICIENTS = 0x28,   // species coefficient record: -> six f32
    SPECIES_SECOND_RECORD = 0x30,  // -> a second coefficient record
    BUILD_SPECIALISATIONS = 0x58,  // three specialisation pointers
    BUILD_CHOSEN_TRAITS = 0x78,    // three rows of three trait pointers
    SPEC_TRAITS = 0x68,
    TRAIT_LINKED_SKILLS = 0x40,
    // A value row of type 17 names a conversion.
    VALUE_ROW_TYPE = 0x0C,         // u32
    VALUE_ROW_RECORD = 0x10,       // -> {u32 source id, u32 target id, f32 percent}
    VALUE_ROW_MAP_FLAGS = 0x18,    // u32, as combat_map_mode_matches takes them
    VALUE_ROW_CONVERSION = 17,
};

// Where the simulation applies a skill's modifiers (array, skill, bearer,
// mode or source game agent): attr_apply_skill_modifiers, unless a test
// stands in for it.
typedef void (*AttrModifierApply)(f32* array, SkillRecord* skill, AgentRecord* bearer, u64 mode_or_source);
extern AttrModifierApply attr_modifier_apply;

enum { ATTR_PASS_MODIFIERS = 1, ATTR_PASS_CONVERSIONS = 2 };

// x rounded to the nearest whole number, halves away from zero.
f32 attr_nearest(f32 x);
int gear_kind_has_second_upgrade(u32 kind);

// Base of a character that is not a player (species coefficients).
void attr_compute_base(AgentRecord* agent);
// Base of a player whose gear or build was read again: gear, + 1000 to ids
// 1 to 4, traits, then the fingerprint against the StatBlock's.
void attr_compute_player_base(AgentRecord* agent, void* build);
// Derived and published; the 10 ms step calls it while the agent is dirty.
void attr_compute_derived(AgentRecord* agent);

void attr_read_slot_multipliers(void* equipment, AgentRecord* agent);
void attr_add_gear(f32* array, void* equipment, AgentRecord* agent);
void attr_add_gear_item(f32* array, void* item, f32 multiplier, void** set_list, AgentRecord* agent);
void attr_add_weapon(f32* array, void* item, f32 multiplier, AgentRecord* agent);
void attr_add_item_stats(f32* array, f32 multiplier, void* stat_set, AgentRecord* agent);
void attr_add_upgrades(f32* array, void* upgrades, u32 count, AgentRecord* agent);
void attr_add_upgrade_set(f32* array, void** set_list, void* upgrade, AgentRecord* agent);
void attr_add_traits(f32* array, void* build, AgentRecord* agent);
void attr_add_trait(f32* array, void* trait, AgentRecord* agent, u32 pass_bits);
void attr_apply_conversions(f32* array, const u8* rows, u32 count, const f32* source);

// 64-bit sums of ids; 0 when unreadable.
u64 attr_gear_fingerprint(void* equipment);
u64 attr_build_fingerprint(void* build, AgentRecord* agent);

// Puts the simulation into the polling passes.
void combat_attributes_connect();
