/*
 * Finds the size of several content kinds by probing, then fills CombatState with the tables,
 * constants and marks the combat code reads. content_build_skill_table allocates the records, lets
 * the estimator hook write into them, names the pseudo skills, and reads constants and formulas
 * only if skill 738 has modifiers. Afterwards skill_record_ensure completes a record on first use
 * and asks for its name. Hooks must be set before the build, because it skips a null one.
 */
#include "combat/skill_table.h"
#include <cstdio>
#include <cstring>
#include "combat/combat_event.h"
#include "combat/name_queue.h"
#include "foundation/block_pool.h"
#include "foundation/clock.h"
#include "foundation/fault_guard.h"
#include "foundation/heap.h"
#include "host/game_functions.h"
#include "host/game_memory.h"

ContentHooks content_hooks;

enum { PROBE_MISSES = 11, GAME_MODIFIER_BYTES = 72 };

// Kinds the game keeps in its second content table.
static void* content_get(u32 kind, u32 id)
{
    // A kind not listed here goes to the first table, so a new kind of the second table must be
    // added to this list.
    switch (kind) {
    case CONTENT_KIND_142: case CONTENT_KIND_180: case CONTENT_KIND_289: case CONTENT_KIND_311: case CONTENT_TEAM:
        return game_content_lookup_b(kind, id);
    default:
        return game_content_lookup(kind, id);
    }
}

// Gaps shorter than 11 steps are bridged. With start 70 and step 5, a last hit at 85 is followed
// by misses at 90 to 140 and the size is 145. The size lies above the last id found, so lookups
// below it can still miss.
u32 content_probe_size(u32 kind, u32 start, u32 step, void* (*lookup)(u32 kind, u32 id))
{
    u32 id = start;
    for (u32 misses = 0; misses < PROBE_MISSES; id += step)
        misses = lookup(kind, id) ? 0 : misses + 1;
    return id;
}

static void* skill_def(u32 id)
{
    return content_get(CONTENT_SKILL, id);
}

static void* skill_details(u32 id)
{
    return (void*)game_skilldef_get_details(skill_def(id));
}

// Word `word` (u32) of game modifier entry `entry` of a skill; 0xFFFF when absent.
static u32 modifier_word(u32 skill, u32 entry, u32 word)
{
    void* details = skill_details(skill);
    u64 mods = game_skilldetails_get_modifiers(details);
    u16 count = game_skilldetails_get_modifier_count(details);
    u32 value = 0xFFFF;
    if (!mods || entry >= count)
        return value;
    // Entry 2, word 1 lies 2 * 72 + 4 = 148 bytes in. A failed read leaves the 0xFFFF in place.
    const u8* p = (const u8*)mods + (u64)entry * GAME_MODIFIER_BYTES + 4 * word;
    u32 read;
    if (guarded_copy(p, 4, &read))
        value = read;
    return value;
}

// Leaves just entry 0, the record of "no skill", and a merge list of two zeros, so code that walks
// either finds a valid, empty table.
void content_minimal_skill_table(CombatState* cs)
{
    cs->skills = (SkillRecord*)heap_alloc(sizeof(SkillRecord));
    memset(cs->skills, 0, sizeof(SkillRecord));
    cs->skill_count = 1;
    cs->size_kind63 = 1;
    cs->skill_merge_ids = (u32*)heap_alloc(2 * sizeof(u32));
    memset(cs->skill_merge_ids, 0, 2 * sizeof(u32));
}

// The text hook is asked for text_id; text is used when the hook is unset or returns null. Ids may
// share a text, as 23277, 23279 and 23281 do.
struct PseudoSkill {
    u32 id;
    u32 text_id;
    const char* text;
};

static const PseudoSkill pseudo_skills[] = {
    { 23275, 1099, "Dodge" },
    { 23276, 1100, "Defiance Damage" },
    { 23277, 967, "Self Cast OnActivate" },
    { 23279, 967, "Self Cast OnActivate" },
    { 23281, 967, "Self Cast OnActivate" },
    { 23278, 968, "Enemy Cast OnActivate" },
    { 23280, 968, "Enemy Cast OnActivate" },
    { 23282, 968, "Enemy Cast OnActivate" },
    { 23284, 1102, "Weapon Draw" },
    { 23285, 1101, "Weapon Stow" },
    { 23286, 1103, "Generic Block" },
    { 23287, 1104, "Generic Damage" },
    { 23288, 1105, "Generic Kill" },
    { 23289, 1106, "Generic Down" },
    { 23290, 1107, "Generic Evade" },
    { 23291, 1108, "Generic Interrupt" },
    { 23292, 1109, "Generic Absorb" },
    { 23293, 1110, "Generic Miss" },
    { 23294, 1131, "Generic Knockdown" },
    { 23295, 1132, "Generic Knockback and Pull" },
    { 23296, 1133, "Generic Float" },
    { 23297, 1134, "Generic Launch" },
    { 23298, 1135, "Generic Water Float and Sink" },
    { 23299, 1136, "Generic Control Effect From Buff" },
    { 23300, 1154, "Generic Stagger" },
};

static void name_pseudo_skills(CombatState* cs)
{
    for (const PseudoSkill& p : pseudo_skills) {
        if (p.id >= cs->skill_count)
            continue;
        SkillRecord* s = &cs->skills[p.id];
        // The save thread and the worker may initialise the same record at
        // once: only one name buffer may win.
        if (!s->name) {
            void* made = heap_alloc(SKILL_NAME_BYTES);
            if (InterlockedCompareExchangePointer((void* volatile*)&s->name, made, nullptr) != nullptr)
                heap_free(made);
        }
        const char* text = content_hooks.text ? content_hooks.text(p.text_id) : nullptr;
        snprintf(s->name, SKILL_NAME_BYTES, "%s", text ? text : p.text);
        // Marked as initialised so that skill_record_ensure keeps this name and looks up no
        // definition; with definition still null it queues no name request either.
        s->initialised = 1;
    }
}

// Samples known skills so that later code can compare with the running game's own values instead
// of fixed numbers; skill_estimate_tick_value, for one, tests a buff's type against type_736.
static void read_content_constants(CombatState* cs)
{
    ContentConstants& k = cs->constants;
    static const u32 category_skills[10] = { 762, 52329, 27737, 31413, 872, 791, 27705, 72113, 72110, 72118 };
    for (int i = 0; i < 10; i++)
        k.categories[i] = game_skilldetails_get_category(skill_details(category_skills[i]));
    // The first, second and third sets hold word 0 of modifier entries 0, 1 and 2. Position
    // counts: slot i belongs to skill i of its list, and 0xFFFF marks an absent entry.
    static const u32 first_skills[11] = { 20612, 51706, 45744, 32134, 34659, 16120, 15773, 736, 7858, 786, 26766 };
    for (int i = 0; i < 11; i++)
        k.modifier_words_first[i] = modifier_word(first_skills[i], 0, 0);
    static const u32 second_skills[6] = { 45744, 32134, 34659, 28450, 20197, 19426 };
    for (int i = 0; i < 6; i++)
        k.modifier_words_second[i] = modifier_word(second_skills[i], 1, 0);
    k.modifier_words_third[0] = modifier_word(45744, 2, 0);
    k.modifier_words_third[1] = modifier_word(34659, 2, 0);
    // The first named fact of skill 1001 carries the value.
    u64 facts = game_skilldetails_get_facts(skill_details(1001));
    u64 fact_array = game_facts_get_array((const void*)facts);
    u32 fact_value = 0;
    if (fact_array && game_facts_get_count((const void*)facts) && !guarded_copy((const u8*)fact_array + 24, 4, &fact_value))
        fact_value = 0;
    k.fact_value_1001 = fact_value;
    // The stacking type shares its offset with a buff's pending counter.
    k.stacking_type_1122 = game_buff_get_pending(skill_details(1122));
    k.stacking_type_725 = game_buff_get_pending(skill_details(725));
    k.stacking_type_718 = game_buff_get_pending(skill_details(718));
    k.stacking_type_740 = game_buff_get_pending(skill_details(740));
    k.stacking_type_38134 = game_buff_get_pending(skill_details(38134));
    k.type_740 = game_skilldetails_get_type(skill_details(740));
    k.type_762 = game_skilldetails_get_type(skill_details(762));
    k.type_736 = game_skilldetails_get_type(skill_details(736));
    k.type_46587 = game_skilldetails_get_type(skill_details(46587));
    k.type_46668 = game_skilldetails_get_type(skill_details(46668));
    // Word 1 this time: six slots from entry 0, and the seventh from entry 1 of skill 35149, which
    // also fills slot 2.
    static const u32 formula_skills[6] = { 2492, 723, 35149, 69, 751, 9148 };
    for (int i = 0; i < 6; i++)
        k.formula_slots[i] = modifier_word(formula_skills[i], 0, 1);
    k.formula_slots[6] = modifier_word(35149, 1, 1);
}

// Fills both arrays, points cs at them and only then frees the old ones. SkillRecord pointers
// taken before the call must not be used after it.
void content_build_skill_table(CombatState* cs)
{
    u32 size = content_probe_size(CONTENT_SKILL, 68000, 100, content_get);
    SkillRecord* skills = (SkillRecord*)heap_alloc((u64)size * sizeof(SkillRecord));
    memset(skills, 0, (u64)size * sizeof(SkillRecord));
    // An unmerged skill is its own merge target, so merged_into can be read without a test.
    for (u32 i = 0; i < size; i++)
        skills[i].id = skills[i].merged_into = i;
    // One entry more than there are skills, so the list always ends with 0.
    u32* merge = (u32*)heap_alloc(((u64)size + 1) * sizeof(u32));
    memset(merge, 0, ((u64)size + 1) * sizeof(u32));
    SkillRecord* old_skills = cs->skills;
    u32* old_merge = cs->skill_merge_ids;
    cs->skill_merge_ids = merge;
    cs->skill_count = cs->size_kind63 = size;
    cs->skills = skills;
    if (old_skills)
        heap_free(old_skills);
    if (old_merge)
        heap_free(old_merge);

    // Needs the new table in cs, since value_estimators_install writes callbacks and coefficients
    // straight into the records.
    if (content_hooks.install_estimators)
        content_hooks.install_estimators(cs);
    static const u32 crowd_control_skills[] = { 30070, 33423, 15090, 53180, 1870, 3138 };
    // An id beyond the table yields entry 0; storing the result of id < size writes 0 there, so
    // entry 0 is not marked as crowd control.
    for (u32 id : crowd_control_skills)
        skill_record_get(cs, id)->crowd_control = id < size;
    name_pseudo_skills(cs);

    void* details_738 = skill_details(738);
    // Skill 738 serves as the probe: without its modifiers the other constants keep their values
    // and no formulas are installed.
    cs->constants.simulation_complete =
        game_skilldetails_get_modifiers(details_738) && game_skilldetails_get_modifier_count(details_738);
    if (cs->constants.simulation_complete) {
        read_content_constants(cs);
        if (content_hooks.install_formulas)
            content_hooks.install_formulas(cs);
    }
    state_change_marks_fill(cs->statechange_marks);
}

void content_read_kind34_values(CombatState* cs)
{
    static const u32 ids[4] = { 46762, 48075, 39233, 37039 };
    for (int i = 0; i < 4; i++) {
        void* rec = content_get(CONTENT_VALUES, ids[i]);
        cs->gear_kind_values[i] = rec ? game_content_get_u16_2c(rec) : 0xFFFF;
    }
}

void content_size_kind76(CombatState* cs)
{
    cs->size_kind76 = content_probe_size(CONTENT_TRAIT, 2250, 100, content_get);
}

// Professions 1 to 9 use their number as request id and as index into fixed_texts; entry 0 is not
// requested here.
void content_request_fixed_names(CombatState* cs)
{
    cs->size_kind380 = content_probe_size(CONTENT_KIND_380, 70, 5, content_get);
    for (u32 profession = 1; profession < 10; profession++) {
        void* token = game_profession_name_text(profession, 0);
        NameRequest* r = name_request_new(profession, NAME_TARGET_BUFFER, 128, cs->fixed_texts[profession], nullptr);
        name_request_decode(r, token);
    }
}

void content_size_kind180(CombatState* cs)
{
    cs->size_kind180 = content_probe_size(CONTENT_KIND_180, 39000, 100, content_get);
    if (cs->kind180_values)
        heap_free(cs->kind180_values);
    cs->kind180_values = (u32*)heap_alloc((u64)cs->size_kind180 * sizeof(u32));
    memset(cs->kind180_values, 0, (u64)cs->size_kind180 * sizeof(u32));
}

void content_size_kind289(CombatState* cs)
{
    cs->size_kind289 = content_probe_size(CONTENT_KIND_289, 3400, 100, content_get);
}

static const u32 boss_species_1[] = {
    15438, 15429, 15375, 16123, 16088, 16115, 16253, 16235, 16247, 16246, 17194, 17172, 17188, 17154, 19767, 19828,
    19691, 19536, 19844, 19450, 21105, 20934, 21964, 22006, 22000, 26725, 26774, 26712, 21333, 17021, 17028, 16948,
    17632, 17949, 17759, 23254, 25577, 26231, 22154, 22343, 22492, 22521, 22711, 24033, 23957, 24485, 24266, 25413,
    25414, 25705, 25989, 16199, 16177, 16198, 16178, 16202, 16169, 16176, 16174, 19645, 19676,
};
static const u32 boss_species_2[] = {
    15434, 15372, 15404, 15430, 16125, 16137, 16286, 17208, 19651, 21089, 26771, 26742, 22315, 22481, 22436,
    24768, 25247, 23612, 24660, 24261, 23618, 24254, 25259, 25271, 25236, 25242, 25280, 25415, 25419, 25416,
    25423, 17068, 17578, 17929, 17695, 17651, 17599, 17770, 17851, 17673, 17893, 17730, 26270, 26260,
};
// The counts are pinned, so adding or removing an id means changing them here too.
static_assert(sizeof(boss_species_1) / sizeof(u32) == 61 && sizeof(boss_species_2) / sizeof(u32) == 44, "boss lists");

GadgetEntry* content_add_gadget_entry(CombatState* cs, u32 gadget_id, u8 enabled, u8 log_kind)
{
    GadgetEntry e = {};
    e.gadget_id = gadget_id;
    e.enabled = enabled;
    e.log_kind = log_kind;
    return (GadgetEntry*)block_pool_push(cs->gadget_entries, &e);
}

// The first list gets mark 1, the second mark 2. The user's ids come last, after the built-in ones
// are in place.
void content_mark_boss_species(CombatState* cs)
{
    for (u32 id : boss_species_1)
        game_species_set_mark(content_get(CONTENT_SPECIES, id), 1);
    for (u32 id : boss_species_2)
        game_species_set_mark(content_get(CONTENT_SPECIES, id), 2);
    for (u32 id : { 47188u, 43974u, 43488u })
        content_add_gadget_entry(cs, id, 1, 1);
    if (content_hooks.apply_user_boss_ids)
        content_hooks.apply_user_boss_ids(cs);
}

void content_read_map_types(CombatState* cs)
{
    static const u32 maps[11] = { 73, 1155, 1154, 38, 1099, 96, 95, 968, 899, 1315, 894 };
    for (int i = 0; i < 11; i++)
        cs->constants.reference_map_types[i] = game_mapdef_get_type(content_get(CONTENT_MAP, maps[i]));
}

// Where a kind-142 entry keeps its linked record.
enum { KIND142_LINK_OFFSET = 0x30 };

// Ids are taken to run from 1 without a gap: the first missing one ends the walk. An entry whose
// link cannot be read is skipped and the walk goes on.
void content_mark_kind142_entries(CombatState*)
{
    for (u32 id = 1;; id++) {
        void* entry = content_get(CONTENT_KIND_142, id);
        if (!entry)
            break;
        u64 linked = 0;
        if (guarded_copy((const u8*)entry + KIND142_LINK_OFFSET, 8, &linked))
            game_content_set_u16_3e((void*)linked, 1);
    }
}

void combat_message_noop(void*, void*) {}

// handlers[i] serves message ids[i], so this list and the order in ContentHooks must stay the
// same. An unset hook leaves a null handler.
void combat_install_message_handlers(CombatState* cs)
{
    static const u32 ids[8] = { 33, 35, 57, 62, 67, 71, 76, 84 };
    for (int i = 0; i < 8; i++)
        cs->message_handlers[ids[i]] = content_hooks.handlers[i];
    cs->message_handlers[32] = combat_message_noop;
}

// Entries fill from the front, so the first 0 is the free place and a duplicate is met before it.
// Id 0 equals that first 0 and adds nothing.
void skill_merge_add(CombatState* cs, u32 id)
{
    u32* list = cs->skill_merge_ids;
    if (!list)
        return;
    // The last entry is never written: the list ends with 0.
    for (u32 i = 0; i < cs->skill_count; i++) {
        if (list[i] == id)
            return;
        if (list[i] == 0) {
            list[i] = id;
            return;
        }
    }
}

// The first call looks up the definition, makes the name buffer and imports modifiers; name_text
// counts only then. Later calls can still queue a request for the real name while
// skill_name_may_ask allows it.
SkillRecord* skill_record_ensure(CombatState* cs, u32 id, const char* name_text)
{
    SkillRecord* s = skill_record_get(cs, id);
    if (!s->initialised) {
        // An id beyond the table reads entry 0, which stays the record of
        // "no skill": it takes no other skill's definition or name.
        s->definition = skill_def(s->id);
        // The save thread and the worker may initialise the same record at
        // once: only one name buffer may win.
        if (!s->name) {
            void* made = heap_alloc(SKILL_NAME_BYTES);
            if (InterlockedCompareExchangePointer((void* volatile*)&s->name, made, nullptr) != nullptr)
                heap_free(made);
        }
        if (name_text)
            snprintf(s->name, SKILL_NAME_BYTES, "%s", name_text);
        else
            snprintf(s->name, SKILL_NAME_BYTES, "%u", s->id);
        if (!s->modifiers_imported && content_hooks.import_modifiers)
            content_hooks.import_modifiers(s);
        s->initialised = 1;
    }
    if (s->definition && skill_name_may_ask(s)) {
        // Count, state and time are set before queueing; set afterwards, NAME_PENDING could
        // overwrite the result of a request answered in between.
        s->name_requests++;
        s->name_state = NAME_PENDING;
        s->name_requested_at = tick_now();
        name_queue_add(name_queue_get(), s->id, NAME_TARGET_SKILL, game_skilldef_get_name_text(s->definition), s);
    }
    return s;
}

// Flags of 10 (2 + 8) fit PvE or WvW maps, and 0 fits any map. The bit values differ from
// MapClass, where WvW is 2 and restricted is 4, so the two cannot be exchanged.
int combat_map_mode_matches(CombatState* cs, u32 flags)
{
    if (flags == 0 || (flags & 1))
        return 1;
    return ((flags & 2) && cs->map_pve) || ((flags & 8) && cs->map_wvw) || ((flags & 4) && cs->map_restricted);
}

int combat_modifier_mode_applies(CombatState* cs, u32 mode, u32 entry_classes)
{
    // The entry's own classes win over the current map: mode 3 with classes 2 holds even while the
    // current map is PvE. Mode 5 looks at neither, and an unknown mode does not apply.
    u32 classes = entry_classes;
    if (!classes)
        classes = (cs->map_pve ? (u32)MAP_CLASS_PVE : 0u) | (cs->map_wvw ? (u32)MAP_CLASS_WVW : 0u) |
                  (cs->map_restricted ? (u32)MAP_CLASS_RESTRICTED : 0u);
    switch (mode) {
    case 0: return 1;
    case 1:
    case 4: return (classes & MAP_CLASS_PVE) != 0;
    case 2: return (classes & MAP_CLASS_RESTRICTED) != 0;
    case 3: return (classes & MAP_CLASS_WVW) != 0;
    case 5: return cs->message_value_50 != 0;
    default: return 0;
    }
}
