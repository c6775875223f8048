#pragma once
// The skill table (one SkillRecord per skill id below a size found by probing
// the game's content), the content constants, boss marks, reference map
// types and the message-handler table, all built at the first game frame.
#include "combat/combat_state.h"
#include "foundation/types.h"

struct CombatState;
struct AgentRecord;
struct SkillRecord;

// Per-skill estimators: (the buff's applier, its bearer, the third agent of
// the hit, the skill id) -> the estimated value.
typedef f32 (*SkillTickEstimator)(AgentRecord* applier, AgentRecord* bearer, AgentRecord* third, u32 skill_id);
typedef f32 (*SkillHitEstimator)(AgentRecord* applier, AgentRecord* bearer, AgentRecord* third, u32 skill_id);
typedef void (*SkillHitHook)(SkillRecord* skill, AgentRecord* src, AgentRecord* dst);
// Called before the modifier list is applied; 1 replaces the list.
typedef int (*SkillAttributeOverride)(AgentRecord* agent, f32* attributes, u32 reserved, u64 mode_or_source);

enum { SKILL_NAME_BYTES = 128, SKILL_MAX_NAME_REQUESTS = 10, NAME_RETRY_MS = 2000 };
enum NameState : u16 { NAME_NONE = 0, NAME_PENDING = 1, NAME_RESOLVED = 2 };

struct SkillRecord {
    char* name;
    u64 name_requested_at;
    u16 name_state;
    u16 first_user_kind;
    u8 name_requests;
    u8 initialised;
    void* definition;
    u32 id;
    u32 merged_into;
    u32 merged_ids[8];
    u8 merged_count;
    u8 merge_handled;
    u8 canonical;
    u8 is_buff;
    u8 has_link;
    u8 squad_shared;
    u8 modifiers_imported;
    u8 from_trait;
    u32 game_value;
    u16 max_stacks;
    u16 stack_limit;
    u16 stacking_type;
    u8 type;
    u8 category;
    u8 ticking, ticking_pair, gadget_ticks, sampled, pseudo_hits, sixth_flag;
    u8 category_mark;
    u8 crowd_control;
    u32 modifier_count;
    void* modifiers;
    u16 timings_read;
    u16 timing_flags;
    f32 alternative_time;
    void* timing_holder;
    void* timing_holder_after;
    f32 return_time;
    f32 expected_time;
    f32 cast_time;
    f32 timing_value;
    f32 coefficient_1;
    i32 coefficient_1_a, coefficient_1_b;
    f32 coefficient_2;
    i32 coefficient_2_a, coefficient_2_b;
    u16 proc_chance;
    SkillTickEstimator tick_estimator;
    SkillHitEstimator hit_estimator;
    SkillHitHook hit_hook;
    SkillAttributeOverride attribute_override;
};

// Content kinds the combat code reads.
enum ContentKind : u32 {
    CONTENT_VALUES = 34, CONTENT_MAP = 44, CONTENT_SKILL = 63, CONTENT_SPECIES = 66, CONTENT_TRAIT = 76,
    CONTENT_KIND_142 = 142, CONTENT_KIND_180 = 180, CONTENT_KIND_289 = 289, CONTENT_KIND_311 = 311,
    CONTENT_KIND_380 = 380, CONTENT_TEAM = 395,
};

struct GadgetEntry {
    u32 gadget_id;
    u8 enabled;
    u8 log_kind;
    u8 pad[6];
};
static_assert(sizeof(GadgetEntry) == 12, "gadget entries are 12 bytes");

// Parts of the content set-up that belong to other subsystems; null until
// those are built in (the formulas and estimators, the modifier import, the
// pseudo-skill texts).
struct ContentHooks {
    void (*import_modifiers)(SkillRecord* skill);
    const char* (*text)(u32 text_id);
    void (*install_estimators)(CombatState* cs);
    void (*install_formulas)(CombatState* cs);
    void (*apply_user_boss_ids)(CombatState* cs);
    MessageHandler handlers[8]; // message ids 33, 35, 57, 62, 67, 71, 76, 84
};
extern ContentHooks content_hooks;

// The size probe: ids start, start + step, … until 11 in a row miss; the
// size is the id that would have been probed next.
u32 content_probe_size(u32 kind, u32 start, u32 step, void* (*lookup)(u32 kind, u32 id));

void content_build_skill_table(CombatState* cs);
// The one-entry table used when the game's content failed its check.
void content_minimal_skill_table(CombatState* cs);
void content_read_kind34_values(CombatState* cs);
void content_size_kind76(CombatState* cs);
void content_request_fixed_names(CombatState* cs);
void content_size_kind180(CombatState* cs);
void content_size_kind289(CombatState* cs);
void content_mark_boss_species(CombatState* cs);
void content_read_map_types(CombatState* cs);
void content_mark_kind142_entries(CombatState* cs);
void combat_install_message_handlers(CombatState* cs);
GadgetEntry* content_add_gadget_entry(CombatState* cs, u32 gadget_id, u8 enabled, u8 log_kind);

SkillRecord* skill_record_ensure(CombatState* cs, u32 id, const char* name_text);
// Notes a named, non-buff skill for name merging; the list always ends with 0.
void skill_merge_add(CombatState* cs, u32 id);
// A record without its name asks again at most 10 times, 2000 ms apart.
int skill_name_may_ask(const SkillRecord* skill);
void combat_message_noop(void* message, void* fields);
// 1 when flags (bit 0 always, bit 1 PvE, bit 2 restricted, bit 3 WvW) fit the current map.
int combat_map_mode_matches(CombatState* cs, u32 flags);
// Map classes of a logged agent entry; 0 takes the current map's.
enum MapClass : u32 { MAP_CLASS_PVE = 1, MAP_CLASS_WVW = 2, MAP_CLASS_RESTRICTED = 4 };
// Whether a game modifier's map condition holds for the fight of a logged
// agent (its map classes) or, without one, for the current map.
int combat_modifier_mode_applies(CombatState* cs, u32 mode, u32 entry_classes);
