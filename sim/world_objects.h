#pragma once
// The simulated game's world: its agents, characters, gadgets, players,
// buffs, squad, roster, guilds, content records and texts, all in the
// program's own memory and laid out as the game lays them out, so that the
// add-on reads them with its guarded readers exactly as it would in the game.
// Fields that the add-on writes into game records (an agent's back-pointer
// halves, a buff's pending counter, a species' boss mark, kind-142 marks, a
// text record's +0x2C) are left to it.
//
// Sections: objects and their layout, agents, buffs, squad and roster,
// content (world_content.cpp), texts, the world's game functions.
#include <windows.h>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "foundation/types.h"
#include "sim/world_layout.h"

// --- layout of the objects (offsets in bytes) ------------------------------
// Fixed by the game's build; the pattern-found ones are in world_layout.h.
enum {
    AGENT_SECONDARY_KIND = 0x08, AGENT_INSTANCE = 0x0C, AGENT_LINK = 0x10, AGENT_OWN_HIGH = 0x34,
    AGENT_SELF = 0x38, AGENT_FLAGS = 0x48, AGENT_OWN_LOW = 0x4C, AGENT_TRANSFORM = 0x50, AGENT_BYTES = 0x80,

    LINK_KIND = 50, LINK_SECOND_SIZE = 112,
    CHARACTER_IN_LINK = 72, GADGET_IN_LINK = 48,

    // Character fields relative to the link offset L and the state offset S.
    CH_AGENT_BEFORE_LINK = 40, CH_SPECIES_BEFORE_LINK = 32, CH_DEFIANCE_AFTER_LINK = 8,
    CH_BUFFS_AFTER_LINK = 16, CH_WEAPON_SET_AFTER_LINK = 24,
    CH_STATE_CLASS = 2, CH_STATE_BYTE = 4, CH_STATE_LIFE = 16, CH_STATE_SIZE = 244, CH_STATE_TEAM = 296,
    CH_FLAG_LOCAL = 0x08, CH_FLAG_COMBAT = 0x20,
    CH_WORLD_AGENT = 0x5F8, CHARACTER_BYTES = 0x600,

    CORE_PROFESSION = 300, CORE_LEVEL_FLAG = 172, CORE_LEVEL = 512, CORE_EFFECTIVE_FLAG = 224,
    CORE_EFFECTIVE_LEVEL = 564, CORE_BYTES = 0x240,

    // Gadget fields relative to its link.
    GD_ATTITUDE = 52, GD_DEFIANCE = 312, GD_BUFFS = 368, GD_HEALTH = 488, GD_SIZE = 516, GD_LEVEL = 528,
    GD_OWNER = 532, GD_ID_PARTS = 548, GD_WORLD_AGENT = 0x2F8, GADGET_BYTES = 0x300,

    // Attack-target fields relative to its link (the object itself); the
    // owner field points to a game object whose first word is the owner's agent.
    AT_TARGETABLE = 36, AT_OWNER = 88, AT_WORLD_AGENT = 0xF8, ATTACK_TARGET_BYTES = 0x100,

    HEALTH_CURRENT = 12, HEALTH_MAX = 16, HEALTH_BARRIER = 40,
    DEFIANCE_STATE = 64, DEFIANCE_FRACTION = 68, DEFIANCE_BYTES = 0x80,
    TRANSFORM_VALID = 0x20, TRANSFORM_POSITION = 0x30, TRANSFORM_FACING = 0x40, TRANSFORM_VELOCITY = 0x50,
    TRANSFORM_WORLD_AGENT = 0x80,

    BUFFLIST_COUNT = 0x20, BUFFLIST_ENTRIES = 0x28, BUFFLIST_OWNER = 0xB0, BUFFLIST_BYTES = 0xC0,
    BUFF_ENTRY_BYTES = 24, BUFF_CAPACITY = 256,
    BUFF_ID = 0x08, BUFF_PENDING = 0x0C, BUFF_LINK = 0x10, BUFF_INSTANCE = 0x18, BUFF_SOURCE = 0x28,
    BUFF_DURATION = 0x40, BUFF_START = 0x44, BUFF_ACTIVE = 0x4C, BUFF_BYTES = 0x60,

    PLAYER_CHARACTER = 0x20, PLAYER_NAME = 0x68, PLAYER_ID = 0x78, PLAYER_WORLD_AGENT = 0xF8, PLAYER_BYTES = 0x100,
    BUILD_SPECS = 0x58, BUILD_TRAITS = 0x78, BUILD_BYTES = 0xD0,
    SPEC_ID = 0x28, SPEC_ELITE = 0x38, SPEC_TRAITS = 0x68, SPEC_TRAIT_COUNT = 0x70, SPEC_BYTES = 0x80,
    GUILD_ID = 0x1B4, GUILD_NAME = 0x200, GUILD_BYTES = 0x300,
    ROSTER_ACCOUNT = 0x280, ROSTER_MEMBER = 0x380, ROSTER_ENTRY_BYTES = 0x400,
    SQUAD_COUNT = 0x90, SQUAD_MEMBERS = 0x98, SQUAD_ACTIVE = 0xF0, SQUAD_MARKERS = 0x148, SQUAD_BYTES = 0x200,
    SQUAD_MEMBER_BYTES = 28, SQUAD_MEMBER_SUBGROUP = 0x14, SQUAD_CAPACITY = 64,

    // Content records.
    CONTENT_KIND = 0x10, CONTENT_ID = 0x28, CONTENT_BYTES = 0x200,
    SKILL_NAME_TEXT = 0x34, SKILL_LINKED = 0x50, SKILL_IS_BUFF = 0x58, SKILL_DETAILS = 0x60,
    DETAILS_MAX_STACKS = 0x08, DETAILS_STACKING = 0x0C, DETAILS_CATEGORY = 0x14, DETAILS_TYPE = 0x18,
    DETAILS_EFFECT = 0x20, DETAILS_TIMING_FLAGS = 0x72, DETAILS_BYTES = 0x130,
    EFFECT_ROWS = 0x08, EFFECT_MODIFIERS = 0x10, EFFECT_MODIFIER_COUNT = 0x18, EFFECT_FACTS = 0x20,
    ROWS_ARRAY = 0x10, ROWS_COUNT = 0x18, MODIFIER_BYTES = 72,
    FACTS_ARRAY = 0x08, FACTS_COUNT = 0x10, FACT_BYTES = 32, FACT_NAME = 0, FACT_VALUE = 24,
    SPECIES_MARK = 0x44, SPECIES_RECORD = 0x48, SPECIES_NAME_TEXT = 0x194,
    MAP_TYPE = 0x2C, MAP_NAME_TEXT = 0x168,
    KIND34_VALUE = 0x2C, KIND142_LINK = 0x30, KIND311_CHECK = 0xA8,
    TEAM_ID = 0x14, TEAM_TABLE = 0x30, TEAM_DEFAULT = 0x2C, TEAM_ENTRIES = 0x60, TEAM_ENTRY_COUNT = 0x68,
    TIMING_COUNT = 0x2C, TIMING_RECORDS = 0x30, TIMING_RECORD_BYTES = 9,
    TEXT_TOKEN_ID = 0x08, TEXT_TOKEN_BYTES = 0x40,
};

// Kinds of the game's agents (the link record's kind word).
enum { SIM_KIND_PLAYER = 0x3000, SIM_KIND_CHARACTER = 0x2000, SIM_KIND_GADGET = 10, SIM_KIND_ATTACK_TARGET = 11 };

// --- agents ----------------------------------------------------------------
// A value at a byte offset of a game object, read or written whole whatever
// its alignment, as the game's own records lay them out.
template <typename T> inline void world_put(u8* base, u64 offset, T value)
{
    memcpy(base + offset, &value, sizeof(T));
}

template <typename T> inline T world_get(const u8* base, u64 offset)
{
    T value;
    memcpy(&value, base + offset, sizeof(T));
    return value;
}

struct SimAgentSpec {
    u32 kind;            // SIM_KIND_*
    u16 instance;
    std::wstring name;    // character name (players), else unused
    std::wstring account; // players
    u16 profession, elite, subgroup; // players; subgroup from 1, 0 outside the squad
    std::wstring guild;   // players; empty: no guild
    bool local;           // the local player
    u32 species;          // characters (a u16); gadgets: their gadget id
    f32 health, max_health;
    f32 position[3];
    u16 team;
    u32 attitude;
    u16 level;
    u16 character_class;
    bool defiance;        // has a defiance bar
    struct SimAgent* master; // characters and attack targets
};

struct SimAgent {
    SimAgentSpec spec;
    u8* agent;      // GameAgent
    u8* object;     // character, gadget or attack target
    u8* link;
    u8* transform;  // own page, may be made unreadable
    u8* health;     // own page (characters and gadgets)
    u8* defiance;
    u8* buff_list;
    u8* core;       // O0 record (characters)
    u8* equipment;  // O3 record (characters)
    u8* player;     // players
    u8* build;
    u8* guild;
    u8* roster_entry;
    u8* sample;     // per-frame sample record
    bool present;   // the game has the agent
    bool left;      // removed (not by a map load) since it last appeared: it comes back new
    // Pages made inaccessible on purpose: the game's own writes skip them,
    // as the add-on's reads of them fail.
    bool transform_unmapped, health_unmapped;
};

struct PendingText {
    void* completion;
    void* request;
    u32 text_id;
};

struct SimWorld {
    bool ready;
    CRITICAL_SECTION lock;    // texts and buffs are touched from more than one game thread
    u8* context;
    u8* content_tables;
    std::map<u64, u8*> content;   // (kind << 32 | id) -> record
    std::map<u32, std::wstring> texts;
    std::map<u32, u8*> text_tokens;
    std::vector<PendingText> pending_texts;
    std::vector<SimAgent*> agents;
    SimAgent* by_instance[65536];
    u8* squad;
    u8* roster;
    u32 build;
    u32 ping;
    u32 frame_rate;
    u16 content_check; // kind 311 id 9 at +0xA8: 4 in a matching build
    u32 next_buff_instance;
};

SimWorld* world_get();
// Makes the context, the roster, the squad and the content; once.
void world_init(u16 content_check);

// Chunks from VirtualAlloc, zero-filled; page: an allocation of its own page.
u8* world_alloc(u64 bytes);
u8* world_alloc_page();

SimAgent* world_add_agent(const SimAgentSpec& spec);
SimAgent* world_agent(u16 instance);
void world_set_position(SimAgent* a, const f32 position[3], const f32 velocity[3]);
void world_set_health(SimAgent* a, f32 health, f32 barrier);
void world_set_combat(SimAgent* a, bool in_combat);
void world_set_life(SimAgent* a, u16 life_state);
void world_set_defiance(SimAgent* a, u16 state, f32 fraction);
void world_set_leaving(SimAgent* a); // flag bits 1-2: going away
// A character as the game makes it anew: out of combat, alive, at full
// health without barrier, no buffs.
void world_make_fresh(SimAgent* a);
// The squad's tag flag on the agent's frame-sample content (u16 +0x3E).
void world_set_squad_tag(SimAgent* a, bool tagged);
// The unreadable variants: the page is made inaccessible, and the world's
// own setters leave it alone from then on.
void world_unmap_transform(SimAgent* a);
void world_unmap_health(SimAgent* a);

// --- buffs -----------------------------------------------------------------
u8* world_add_buff(SimAgent* target, SimAgent* source, u32 skill, u32 duration_ms, u16 active);
u8* world_find_buff(SimAgent* target, u32 skill, u32 instance); // instance 0: any stack
void world_remove_buff(SimAgent* target, u8* buff);

// --- squad -------------------------------------------------------------------
// A player joins the squad in a subgroup (from 1), leaves it, or moves to
// another subgroup; markers are the squad's eight world positions (index
// from 0), a cleared one all zero.
void world_squad_join(SimAgent* a, u16 subgroup);
void world_squad_leave(SimAgent* a);
void world_squad_set_subgroup(SimAgent* a, u16 subgroup);
void world_squad_set_marker(u32 index, const f32 position[3]);

// --- content (world_content.cpp) ---------------------------------------------
u8* world_content(u32 kind, u32 id);
u8* world_add_content(u32 kind, u32 id);
u8* world_add_skill(u32 id, const wchar_t* name, bool is_buff);
void world_add_species(u16 species, const wchar_t* name);
void world_add_map(u32 map, u16 type, const wchar_t* name);
void world_build_content(u16 content_check);
// A UTF-16 text of the game's own (a fact's name), kept for the world's life.
u8* world_text_copy(const wchar_t* text);

// --- buff definitions (world_buff_defs.cpp) ------------------------------------
// The buffs of the sample and their modifiers, facts and values; the damaging
// condition Searing Brand (SIM_SEARING_BRAND).
enum { SIM_SEARING_BRAND = 4421 };
void world_build_buff_defs();
u8* world_team_record(u16 team);

// --- gear and builds (world_gear.cpp) ------------------------------------------
// The equipment record (the character's O3 record), its items and what they
// link to, and the traits of a build.
enum {
    EQUIPMENT_WEAPON_STATE = 0x10, EQUIPMENT_SLOTS = 0x20,
    GAMEITEM_DEF = 0x40, ARMOUR_STATSET = 0xA0, ARMOUR_INFUSIONS = 0xB0, ARMOUR_INFUSION_COUNT = 0xB8,
    ARMOUR_UPGRADE = 0xC0, WEAPON_STATSET = 0xA8, WEAPON_INFUSIONS = 0xB8, WEAPON_INFUSION_COUNT = 0xC0,
    WEAPON_UPGRADE1 = 0xC8, WEAPON_UPGRADE2 = 0xD0, GAMEITEM_BYTES = 0x100,
    ITEMDEF_KIND = 0x2C, ITEMDEF_KIND_RECORD = 0x30, ITEMDEF_SCALE = 0x60, ITEMDEF_BYTES = 0x80,
    ITEM_KIND_WEAPON = 1, ITEM_KIND_ARMOUR = 2, // the kind-34 values the gear kinds compare with
    UPGRADE_HOLDER = 0x30, UPGRADE_SET = 0xA8, UPGRADE_BYTES = 0x100,
    STATSET_STATS = 0x30, STATSET_WVW_STATS = 0x40, STATSET_BUFF = 0x50, STATSET_BYTES = 0x60, STAT_ENTRY_BYTES = 8,
    SET_TIERS = 0x30, SET_TIER_COUNT = 0x38,
    TRAIT_RESTRICTION = 0x38, TRAIT_LINKED_SKILLS = 0x40, TRAIT_BYTES = 0x60,
    VALUE_ROW_TYPE = 0x0C, VALUE_ROW_RECORD = 0x10, VALUE_ROW_MAP_FLAGS = 0x18, VALUE_ROW_CONVERSION = 17,
};
// Slots in the record's order: armour a1-a8, trinkets t1-t5, underwater
// weapons w1 and w2, then the land pairs' main and off hands.
enum { SIM_GEAR_T1 = 8, SIM_GEAR_W1 = 13, SIM_GEAR_P1_MAIN = 15, SIM_GEAR_SLOTS = 19 };

struct SimStat {
    u32 code;
    i32 value;
};
struct SimConversion {
    u32 from, to;
    f32 percent;
    u32 map_flags;
};
struct SimGearItem {
    u32 slot;
    u32 item;        // the item definition's id
    u16 weapon_kind; // weapons: the gear kind (24: none)
    u16 scale;       // picks the game's attribute multiplier
    std::vector<SimStat> stats, wvw_stats;
    u32 buff;        // the stat set's linked buff
    u32 upgrade, upgrade2;
    std::vector<u32> infusions;
};

// An upgrade or infusion item: its own stat set, linked buff and set.
u8* world_gear_upgrade(u32 id, const std::vector<SimStat>& stats, u32 buff, u32 set);
u8* world_gear_find_upgrade(u32 id);
// A set-bonus record; tiers (buffs) when given.
u8* world_gear_set(u32 id, const std::vector<u32>& tiers);
void world_gear_put(SimAgent* a, const SimGearItem& item);
// The active weapon set word and the equipment's weapon-state byte.
void world_gear_weapons(SimAgent* a, u16 set, u8 state);
u8* world_gear_trait(u32 id, u32 skill, bool restricted, const std::vector<SimConversion>& conversions);
u8* world_gear_find_trait(u32 id);
// The build's chosen traits, three per specialisation in order.
void world_gear_build(SimAgent* a, const std::vector<u32>& chosen);

// --- texts -----------------------------------------------------------------
u32 world_add_text(u32 text_id, const std::wstring& text);
// Runs the decodes asked since the last call: the game answers later, on its
// own thread, never inside the request.
u32 world_run_pending_texts();

// Text ids of the world's names.
enum {
    TEXT_SKILL_BASE = 1000000, TEXT_SPECIES_BASE = 2000000, TEXT_MAP_BASE = 3000000, TEXT_PROFESSION_BASE = 4000000,
};
