// The game's content: the records its content tables hand out by (kind, id),
// filled so that what the add-on reads on its first frame finds what a game
// build holds: skills over the range its probe walks, with names, details,
// facts, value rows and timing tables; skill 738 with a game-modifier list;
// traits, kinds 380, 180 and 289 over their probes; species with the boss
// marks' species among them; maps; kinds 34, 142, 311 and 395.
//
// Sections: records, skills, the fixed content, the build of it all.
#include <cstdio>
#include <cstring>
#include "sim/world_objects.h"

namespace {

std::wstring numbered(const wchar_t* what, u32 id)
{
    wchar_t text[64];
    swprintf(text, 64, L"%ls %u", what, id);
    return text;
}

// A timing table: (kind 0, the return time) and (kind 1, the activation).
u8* make_timing_holder(u32 id)
{
    // The two records are stored activation first, return time second, so a reader has to go by
    // the kind byte and not by position.
    u8* holder = world_alloc(0x40);
    u8* records = world_alloc(TIMING_RECORD_BYTES * 2);
    // Derived from the id so that neighbouring skills differ, from 250 to 1125 in steps of 125.
    // Skill 738 has remainder 2, which gives an activation of 500 and a return time of 250.
    u16 cast = (u16)(250 + (id % 8) * 125);
    records[0] = 1;
    // The 16-bit time starts right after the one-byte kind, at an odd offset, so it is copied
    // bytewise and not stored through a u16 pointer.
    memcpy(records + 1, &cast, 2);
    u16 back = (u16)(cast / 2);
    records[TIMING_RECORD_BYTES] = 0;
    memcpy(records + TIMING_RECORD_BYTES + 1, &back, 2);
    world_put<u32>(holder, TIMING_COUNT, 2);
    world_put<u8*>(holder, TIMING_RECORDS, records);
    return holder;
}

// Value rows of the skill's effect: stride from the game's code.
u8* make_rows(u32 id, u32 count)
{
    u8* rows = world_alloc(SIM_VALUE_ROW_STRIDE * count);
    for (u32 r = 0; r < count; ++r) {
        // The values depend on both id and row, so a read from the wrong row or skill shows. Row 2
        // of skill 738 holds 3.3 (0.5 + 2 + 0.8), 210 and 738.
        world_put<f32>(rows + SIM_VALUE_ROW_STRIDE * r, 0, 0.5f + (f32)r + (f32)(id % 10) / 10.0f);
        world_put<i32>(rows + SIM_VALUE_ROW_STRIDE * r, 4, (i32)(100 * r + 10));
        world_put<i32>(rows + SIM_VALUE_ROW_STRIDE * r, 8, (i32)(id % 1000));
    }
    return rows;
}

// Two named facts whose values come from the last two digits of the id: skill 738 gets Duration 38
// and Value 43.
u8* make_facts(u32 id)
{
    u8* facts = world_alloc(0x20);
    u8* array = world_alloc(FACT_BYTES * 2);
    const wchar_t* names[2] = {L"Duration", L"Value"};
    for (int i = 0; i < 2; ++i) {
        world_put<u8*>(array + FACT_BYTES * i, FACT_NAME, world_text_copy(names[i]));
        world_put<u32>(array + FACT_BYTES * i, FACT_VALUE, id % 100 + (u32)i * 5);
    }
    world_put<u8*>(facts, FACTS_ARRAY, array);
    world_put<u16>(facts, FACTS_COUNT, 2);
    return facts;
}

// Skills whose details the add-on reads as constants: (id, category, type,
// stacking type, max stacks).
struct SkillShape {
    u32 id, category, type, stacking, max_stacks;
};
// Applied by world_build_content on top of the default details. An entry with more than one stack
// is also marked as a buff there, so 872 is and 762 is not.
const SkillShape shaped_skills[] = {
    {762, 1, 3, 0, 1}, {52329, 2, 3, 0, 1}, {27737, 3, 1, 0, 1}, {31413, 4, 1, 0, 1}, {872, 5, 2, 1, 25},
    {791, 6, 2, 1, 25}, {27705, 7, 2, 0, 1}, {72113, 8, 1, 0, 1}, {72110, 9, 1, 0, 1}, {72118, 10, 1, 0, 1},
    {1122, 11, 4, 2, 25}, {725, 12, 4, 3, 9}, {718, 13, 4, 4, 9}, {740, 14, 5, 5, 25}, {38134, 15, 6, 6, 1},
    {736, 16, 7, 3, 9}, {46587, 17, 8, 0, 1}, {46668, 18, 9, 0, 1}, {1001, 19, 2, 0, 1},
};

// Skills whose game-modifier lists the add-on reads words of.
const u32 modifier_skills[] = {738, 2492, 723, 35149, 69, 751, 9148, 20612, 51706, 45744, 32134, 34659,
                               16120, 15773, 736, 7858, 786, 26766, 28450, 20197, 19426};

// Fills only the first two words of each entry, both rising by one per entry. For 738 the codes
// are 214, 215, 216 and the formula slots 20, 21, 22. world_build_buff_defs reads some of these
// words back, so changing the arithmetic also changes the modifiers of the buffs built there.
u8* make_modifiers(u32 id, u16 count)
{
    u8* list = world_alloc(MODIFIER_BYTES * count);
    for (u16 i = 0; i < count; ++i) {
        world_put<u32>(list + MODIFIER_BYTES * i, 0, 100 + (id % 50) * 3 + i);      // word 0
        world_put<u32>(list + MODIFIER_BYTES * i, 4, 2 + (id % 30) + i);            // word 1: a formula slot
    }
    return list;
}

} // namespace

// A pure lookup: an unknown pair gives nullptr and adds nothing. The key holds the kind in its
// upper 32 bits and the id in the lower, a layout that world_team_record takes apart again.
u8* world_content(u32 kind, u32 id)
{
    SimWorld* w = world_get();
    auto it = w->content.find((u64)kind << 32 | id);
    return it == w->content.end() ? nullptr : it->second;
}

// Finds or creates: an existing record comes back unchanged, with whatever was already filled in,
// so callers may ask for the same pair repeatedly.
u8* world_add_content(u32 kind, u32 id)
{
    u8* record = world_content(kind, id);
    if (record)
        return record;
    record = world_alloc(CONTENT_BYTES);
    world_put<u32>(record, CONTENT_KIND, kind);
    world_put<u32>(record, CONTENT_ID, id);
    world_get()->content[(u64)kind << 32 | id] = record;
    return record;
}

// The details, rows, facts and timing are built only on the first call for an id; later calls can
// add a name or the buff mark but leave the rest alone. That is why 736, listed among both the
// shaped and the modifier skills, keeps its shape when its modifiers are added. Passing false for
// is_buff does not clear an earlier mark.
u8* world_add_skill(u32 id, const wchar_t* name, bool is_buff)
{
    u8* def = world_content(63, id);
    if (!def) {
        def = world_add_content(63, id);
        u8* details = world_alloc(DETAILS_BYTES);
        u8* effect = world_alloc(0x30);
        u8* rows_record = world_alloc(0x20);
        // The row count stored below must match the number of rows allocated here.
        world_put<u8*>(rows_record, ROWS_ARRAY, make_rows(id, 6));
        world_put<u32>(rows_record, ROWS_COUNT, 6);
        world_put<u8*>(effect, EFFECT_ROWS, rows_record);
        world_put<u8*>(effect, EFFECT_FACTS, make_facts(id));
        world_put<u8*>(details, DETAILS_EFFECT, effect);
        world_put<u32>(details, DETAILS_MAX_STACKS, 1);
        world_put<u8>(details, DETAILS_TIMING_FLAGS, 0);
        u8* facts_holder = world_alloc(0x10);
        // Built from id + 1 so that these facts differ from the effect's own: for 738 they are 39
        // and 44 against 38 and 43.
        world_put<u8*>(facts_holder, 8, make_facts(id + 1));
        world_put<u8*>(details, 0xA8, facts_holder);
        world_put<u8*>(def, SKILL_DETAILS, details);
        world_put<u32>(def, SKILL_NAME_TEXT, TEXT_SKILL_BASE + id);
        world_put<u8*>(def, 0x100, make_timing_holder(id));
    }
    // A numbered name is only a fallback for an id without text, so a later call without a name
    // keeps the one given before.
    if (name)
        world_add_text(TEXT_SKILL_BASE + id, name);
    else if (!world_get()->texts.count(TEXT_SKILL_BASE + id))
        world_add_text(TEXT_SKILL_BASE + id, numbered(L"Skill", id));
    if (is_buff) {
        world_put<u16>(def, SKILL_IS_BUFF, 1);
        // Each call with is_buff set puts a new block here, so a pointer read before such a call
        // is no longer the one in the record.
        world_put<u8*>(def, SKILL_LINKED, world_alloc(0x40));
    }
    return def;
}

void world_add_species(u16 species, const wchar_t* name)
{
    u8* record = world_add_content(66, species);
    u8* coefficients = world_alloc(0x40);
    u8* multipliers = world_alloc(0x60);
    // 22 floats take 88 of the 96 bytes allocated. At 1.0 each, they leave whatever they multiply
    // unchanged.
    for (int i = 0; i < 22; ++i)
        world_put<f32>(multipliers, 4 * i, 1.0f);
    world_put<u8*>(coefficients, 0x28, multipliers);
    world_put<u8*>(record, SPECIES_RECORD, coefficients);
    world_put<u32>(record, SPECIES_NAME_TEXT, TEXT_SPECIES_BASE + species);
    world_add_text(TEXT_SPECIES_BASE + species, name ? name : numbered(L"Species", species));
}

void world_add_map(u32 map, u16 type, const wchar_t* name)
{
    u8* record = world_add_content(44, map);
    world_put<u16>(record, MAP_TYPE, type);
    world_put<u32>(record, MAP_NAME_TEXT, TEXT_MAP_BASE + map);
    world_add_text(TEXT_MAP_BASE + map, name ? name : numbered(L"Map", map));
}

// Finds or creates a team. A new one is entered in the table of each team already known and they
// in its own, so the order in which teams are first asked for does not decide who knows whom.
u8* world_team_record(u16 team)
{
    u8* record = world_content(395, team);
    if (record)
        return record;
    record = world_add_content(395, team);
    world_put<u32>(record, TEAM_ID, team);
    u8* table = world_alloc(0x80);
    world_put<u16>(table, TEAM_DEFAULT, 2);
    // Room for 16 entries of 16 bytes. The entry count is not set here; the loop below counts on
    // world_alloc handing out zeroed memory.
    world_put<u8*>(table, TEAM_ENTRIES, world_alloc(16 * 16));
    world_put<u8*>(record, TEAM_TABLE, table);
    // Every team already known is friendly (1) or hostile (2) to the new one.
    SimWorld* w = world_get();
    for (auto& entry : w->content) {
        // The upper half of the key is the kind. The new record is already in the map at this
        // point and must not be linked to itself.
        if (entry.first >> 32 != 395 || entry.second == record)
            continue;
        u8* other = entry.second;
        u16 other_team = (u16)(entry.first & 0xFFFF);
        // Teams of equal parity are friendly: 1 and 3 give attitude 1, while 1 and 2 give 2.
        u8 attitude = (other_team % 2) == (team % 2) ? 1 : 2;
        // The first pass writes the other team into the new team's table, the second the new team
        // into the other's, both with the same attitude.
        for (int side = 0; side < 2; ++side) {
            u8* from = side ? other : record;
            u8* to = side ? record : other;
            u8* t = nullptr;
            memcpy(&t, from + TEAM_TABLE, 8);
            u32 count = 0;
            memcpy(&count, t + TEAM_ENTRY_COUNT, 4);
            // A full table takes no more entries, which keeps the writes inside its 16 slots. Only
            // this direction is skipped; the other side is still tried.
            if (count >= 16)
                continue;
            u8* entries = nullptr;
            memcpy(&entries, t + TEAM_ENTRIES, 8);
            // An entry is the attitude byte at offset 0 and a pointer to the other team's record
            // at offset 8.
            entries[16 * count] = attitude;
            world_put<u8*>(entries + 16 * count, 8, to);
            world_put<u32>(t, TEAM_ENTRY_COUNT, count + 1);
        }
    }
    return record;
}

void world_build_content(u16 content_check)
{
    // Skills over the probe's range: every 100th id from 68000 to 74900, so the
    // probe ends at 76100.
    for (u32 id = 68000; id < 75000; id += 100)
        world_add_skill(id, nullptr, false);
    for (const SkillShape& s : shaped_skills) {
        u8* def = world_add_skill(s.id, nullptr, s.max_stacks > 1);
        u8* details = nullptr;
        memcpy(&details, def + SKILL_DETAILS, 8);
        world_put<u32>(details, DETAILS_CATEGORY, s.category);
        world_put<u32>(details, DETAILS_TYPE, s.type);
        world_put<u32>(details, DETAILS_STACKING, s.stacking);
        world_put<u32>(details, DETAILS_MAX_STACKS, s.max_stacks);
    }
    // Has to run before world_build_buff_defs, which takes its codes from these lists and reads 0
    // where a list is absent. With the values made here it finds ticking code 208 (736), linear
    // formula 5 (723) and constant formula 11 (69).
    for (u32 id : modifier_skills) {
        u8* def = world_add_skill(id, nullptr, true);
        u8* details = nullptr;
        u8* effect = nullptr;
        memcpy(&details, def + SKILL_DETAILS, 8);
        memcpy(&effect, details + DETAILS_EFFECT, 8);
        world_put<u8*>(effect, EFFECT_MODIFIERS, make_modifiers(id, 3));
        world_put<u16>(effect, EFFECT_MODIFIER_COUNT, 3);
    }
    // Skills the estimators read rows of, and the ones they stand for.
    for (u32 id : {28027u, 14191u, 72975u, 45026u, 51692u, 30566u, 30285u, 13814u, 26646u, 30105u, 13036u})
        world_add_skill(id, nullptr, false);

    for (u32 id = 2250; id < 2750; id += 100)
        world_add_content(76, id);
    for (u32 id = 70; id <= 120; id += 5)
        world_add_content(380, id);
    for (u32 id = 39000; id < 39500; id += 100)
        world_add_content(180, id);
    for (u32 id = 3400; id < 3800; id += 100)
        world_put<u8*>(world_add_content(289, id), KIND142_LINK, world_alloc(0x40));
    for (u32 id = 1; id <= 6; ++id)
        world_put<u8*>(world_add_content(142, id), KIND142_LINK, world_alloc(0x40));
    // The caller chooses this value, so a world can be built with a matching or a differing
    // content check.
    world_put<u16>(world_add_content(311, 9), KIND311_CHECK, content_check);
    const u32 kind34[][2] = {{46762, 1}, {48075, 2}, {39233, 3}, {37039, 4}};
    for (auto& v : kind34)
        world_put<u16>(world_add_content(34, v[0]), KIND34_VALUE, (u16)v[1]);

    // Reference maps, each of its own type.
    const u32 reference_maps[] = {73, 1155, 1154, 38, 1099, 96, 95, 968, 899, 1315, 894};
    // Types run from 1 in list order: map 73 gets 1 and map 894 gets 11, so reordering the list
    // changes the types.
    u16 type = 1;
    for (u32 map : reference_maps)
        world_add_map(map, type++, nullptr);

    for (u32 profession = 1; profession <= 9; ++profession)
        world_add_text(TEXT_PROFESSION_BASE + profession * 100, numbered(L"Profession", profession));
    // Team 1 finds no other team yet; creating team 2 then links the two as hostile, since their
    // parity differs.
    world_team_record(1);
    world_team_record(2);
    // Comes last because it reads the modifier lists of 736, 723 and 69 and the details of 736,
    // and fills the effect of 740, all created above.
    world_build_buff_defs();
}
