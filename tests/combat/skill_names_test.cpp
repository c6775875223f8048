/*
 * Drives the content and name code against a fake game whose definitions and texts are maps that
 * each test fills. A name takes two steps: asking for a record queues a request, name_queue_flush
 * hands it to the game's text decoder, and fake::answer_pending then delivers the answer that sets
 * the text and the name state. Between those steps a record shows its id as digits, which is what
 * many checks look at. The maps and the queue outlive a test, so the fixture empties them before
 * the next one. Further tests cover table sizes, content marks, message handlers and map modes.
 */
#include <gtest/gtest.h>
#include <string>
#include "foundation/clock.h"
#include "foundation/block_pool.h"
#include "foundation/heap.h"
#include "tests/combat/fake_game.h"

namespace {

using fake::put;

// A skill as the game lays it out, in separate blocks linked by pointers: the definition leads to
// the details, the details to the effect, and the effect to modifiers of 72 bytes. Because
// add_skill stores addresses inside the object, it must not be copied or moved afterwards.
struct FakeSkill {
    alignas(16) u8 def[0x80] = {};
    alignas(16) u8 details[0x100] = {};
    alignas(16) u8 effect[0x40] = {};
    u8 modifiers[3 * 72] = {};
};

// Links the blocks and files the definition under its id. The effect's modifier pointer (0x10) and
// count (0x18) stay 0, so a skill has no modifiers until the test sets both. The object stays
// allocated because the content map holds a raw pointer into it.
FakeSkill* add_skill(u32 id, u32 name_text, u16 is_buff = 0)
{
    auto* s = new FakeSkill();
    put<u32>(s->def, 0x10, CONTENT_SKILL);
    put<u32>(s->def, 0x28, id);
    put<u32>(s->def, 0x34, name_text);
    put<u16>(s->def, 0x58, is_buff);
    put<u64>(s->def, 0x60, (u64)s->details);
    put<u64>(s->details, 0x20, (u64)s->effect);
    fake::content()[{ CONTENT_SKILL, id }] = s->def;
    return s;
}

// Counts the requests still waiting to be sent. One that the decoder has taken is no longer in
// this list, even while its answer is outstanding.
u32 count_queued()
{
    u32 n = 0;
    for (NameRequest* r = name_queue_get()->head; r; r = r->next)
        n++;
    return n;
}

class SkillNames : public ::testing::Test {
protected:
    CombatState* cs = nullptr;
    void SetUp() override
    {
        cs = fake::combat();
        fake::install();
        fake::content().clear();
        fake::texts().clear();
        fake::pending_texts().clear();
        name_queue_flush(name_queue_get()); // nothing left from another test
        // The flush may just have handed leftover requests to the decoder; answering them here
        // keeps them from arriving in the middle of the test.
        fake::answer_pending();
    }
};

// A hit sets the count of misses back to zero, so gaps in the ids do not end the probe; a run of
// eleven does.
TEST_F(SkillNames, ProbingStopsAfterElevenMissesInARow)
{
    int marker;
    // The last id, 70300, exists but lies behind the eleven misses, so the probe must give up
    // before it gets there.
    for (u32 id : { 68000u, 68100u, 68300u, 69300u + 1000u })
        fake::content()[{ CONTENT_SKILL, id }] = &marker;
    // 68200 is a single miss; 68400 … 69400 are eleven: the size is the next id.
    EXPECT_EQ(content_probe_size(CONTENT_SKILL, 68000, 100,
                                 [](u32 k, u32 id) { return game_content_lookup(k, id); }),
              69500u);
    // With no content at all the run starts at the first id: 2250 to 3250 are the eleven misses,
    // and the next id, 3350, is the size.
    fake::content().clear();
    EXPECT_EQ(content_probe_size(CONTENT_TRAIT, 2250, 100, [](u32 k, u32 id) { return game_content_lookup(k, id); }),
              2250u + 11 * 100);
}

TEST_F(SkillNames, SkillTableFromContent)
{
    // The size probe asks only whether a lookup gives something, so the address of one int serves
    // for all these ids. They must not be used as real skills, since an int has no fields to read.
    int marker;
    for (u32 id = 68000; id <= 68400; id += 100)
        fake::content()[{ CONTENT_SKILL, id }] = &marker;
    content_build_skill_table(cs);
    // The last hit is 68400, the misses run from 68500 to 69500, and the size is therefore 69600.
    const u32 size = 68500 + 10 * 100 + 100;
    ASSERT_EQ(cs->skill_count, size);
    EXPECT_EQ(skill_record_get(cs, 1234)->id, 1234u);
    // A skill that was not merged names itself here, so merged_into can be followed without a
    // special case.
    EXPECT_EQ(skill_record_get(cs, 1234)->merged_into, 1234u);
    EXPECT_EQ(skill_record_get(cs, size), &cs->skills[0]) << "the size itself reads entry 0";
    EXPECT_EQ(skill_record_get(cs, size - 1)->id, size - 1);
    EXPECT_EQ(skill_record_get(cs, 30070)->crowd_control, 1);
    EXPECT_EQ(skill_record_get(cs, 30071)->crowd_control, 0);
    EXPECT_STREQ(skill_record_get(cs, 23275)->name, "Dodge");
    EXPECT_STREQ(skill_record_get(cs, 23281)->name, "Self Cast OnActivate");
    EXPECT_STREQ(skill_record_get(cs, 23299)->name, "Generic Control Effect From Buff");
    // The build gives names to certain ids and leaves others between them null, so a name may be
    // missing until the record has been ensured.
    EXPECT_EQ(skill_record_get(cs, 23283)->name, nullptr);
    EXPECT_EQ(skill_record_get(cs, 23300)->initialised, 1);
    // No game modifiers on skill 738: the constants keep their start values.
    EXPECT_EQ(cs->constants.simulation_complete, 0u);
    EXPECT_EQ(cs->constants.type_736, 0xFFFFu);
    EXPECT_EQ(cs->statechange_marks[18], 1);
    EXPECT_EQ(cs->statechange_marks[6], 0);

    // The merge list has one entry more than the table and always ends with 0.
    for (u32 i = 1; i <= size + 5; i++)
        skill_merge_add(cs, i);
    // The loop adds five ids more than there is room for. Ids 1 to size fill the indices 0 to size
    // - 1, the rest are dropped, and the last index keeps the 0 that ends the list.
    EXPECT_EQ(cs->skill_merge_ids[0], 1u);
    EXPECT_EQ(cs->skill_merge_ids[size - 1], size);
    EXPECT_EQ(cs->skill_merge_ids[size], 0u);
}

TEST_F(SkillNames, ContentConstantsWhenTheSimulationCheckPasses)
{
    int marker;
    // One hit is enough for a table that holds the skills below: the misses run from 68100 to
    // 69100, which gives a size of 69200.
    fake::content()[{ CONTENT_SKILL, 68000 }] = &marker;
    // The simulation check depends on skill 738. One modifier passes it, even with zeros in all
    // its fields, while in the test above, where the skill has none, the constants keep their
    // start values.
    FakeSkill* s738 = add_skill(738, 0);
    put<u64>(s738->effect, 0x10, (u64)s738->modifiers);
    put<u16>(s738->effect, 0x18, 1);
    FakeSkill* s736 = add_skill(736, 0);
    put<u32>(s736->details, 0x18, 44); // type
    put<u64>(s736->effect, 0x10, (u64)s736->modifiers);
    put<u16>(s736->effect, 0x18, 1);
    put<u32>(s736->modifiers, 0, 0x515);
    FakeSkill* s762 = add_skill(762, 0);
    put<u32>(s762->details, 0x14, 6); // category
    FakeSkill* s740 = add_skill(740, 0);
    put<u32>(s740->details, 0x0C, 3); // stacking type
    // Two modifiers of one skill feed two different slots: the word at byte 4 of the first ends up
    // in formula_slots[2], the same word of the second, 72 bytes on, in formula_slots[6].
    FakeSkill* s35149 = add_skill(35149, 0);
    put<u64>(s35149->effect, 0x10, (u64)s35149->modifiers);
    put<u16>(s35149->effect, 0x18, 2);
    put<u32>(s35149->modifiers, 4, 17);
    put<u32>(s35149->modifiers + 72, 4, 18);
    content_build_skill_table(cs);
    const ContentConstants& k = cs->constants;
    EXPECT_EQ(k.simulation_complete, 1u);
    EXPECT_EQ(k.type_736, 44u);
    EXPECT_EQ(k.modifier_words_first[7], 0x515u) << "skill 736's first modifier";
    EXPECT_EQ(k.categories[0], 6u);
    EXPECT_EQ(k.stacking_type_740, 3u);
    EXPECT_EQ(k.formula_slots[2], 17u);
    EXPECT_EQ(k.formula_slots[6], 18u);
    EXPECT_EQ(k.modifier_words_second[0], 0xFFFFu) << "skill 45744 has no definition";
}

TEST_F(SkillNames, BossMarksGadgetsAndMapTypes)
{
    // Static, because the content map keeps these addresses after the test returns, until the next
    // SetUp clears it.
    alignas(16) static u8 species[2][0x200];
    alignas(16) static u8 map[0x200];
    memset(species, 0, sizeof(species));
    fake::content()[{ CONTENT_SPECIES, 15438 }] = species[0];
    fake::content()[{ CONTENT_SPECIES, 15434 }] = species[1];
    put<u16>(map, 0x2C, 4);
    fake::content()[{ CONTENT_MAP, 1155 }] = map;
    // The pool may already hold entries from earlier work on the same combat state, so the growth
    // is checked and not the total.
    u32 gadgets_before = block_pool_count(cs->gadget_entries);
    content_mark_boss_species(cs);
    // The mark is written into the game's own species definition, and its value differs by
    // species: 1 for 15438, 2 for 15434.
    EXPECT_EQ(fake::get<u16>(species[0], 0x44), 1);
    EXPECT_EQ(fake::get<u16>(species[1], 0x44), 2);
    EXPECT_EQ(block_pool_count(cs->gadget_entries), gadgets_before + 3);
    content_read_map_types(cs);
    EXPECT_EQ(cs->constants.reference_map_types[1], 4u);
    // A reference map without a definition reads as type 0 and does not stop the others from being
    // read.
    EXPECT_EQ(cs->constants.reference_map_types[0], 0u);
}

TEST_F(SkillNames, EnsureRequestsTheNameAndRetriesAtMostTenTimes)
{
    int marker;
    fake::content()[{ CONTENT_SKILL, 68000 }] = &marker;
    add_skill(5000, 77);
    content_build_skill_table(cs);
    SkillRecord* s = skill_record_ensure(cs, 5000, nullptr);
    // The record can be shown at once: the id in digits holds the place until a text arrives.
    EXPECT_STREQ(s->name, "5000");
    EXPECT_NE(s->definition, nullptr);
    EXPECT_EQ(s->name_state, NAME_PENDING);
    EXPECT_EQ(count_queued(), 1u);

    // The game has no text for it: every answer is empty.
    fake::texts()[77] = L"";
    // The ensure above made the first request and a round can add one more, so the limit of ten is
    // reached in the ninth round. The rounds after that show that further asking changes nothing.
    for (int round = 0; round < 15; round++) {
        name_queue_flush(name_queue_get());
        fake::answer_pending();
        EXPECT_EQ(s->name_state, NAME_NONE);
        skill_record_ensure(cs, 5000, nullptr);
        EXPECT_EQ(count_queued(), 0u) << "not again within 2000 ms";
        s->name_requested_at -= NAME_RETRY_MS; // as if the time had passed
        skill_record_ensure(cs, 5000, nullptr);
    }
    EXPECT_EQ(s->name_requests, SKILL_MAX_NAME_REQUESTS);
    EXPECT_STREQ(s->name, "5000");

    // Beyond the table: entry 0, which keeps no other skill's definition.
    SkillRecord* beyond = skill_record_ensure(cs, cs->skill_count + 7, nullptr);
    EXPECT_EQ(beyond, &cs->skills[0]);
    EXPECT_STREQ(beyond->name, "0");
    EXPECT_EQ(beyond->definition, nullptr);
}

TEST_F(SkillNames, CompletionWritesTheNameWithoutLineFeedsAndNotesItForMerging)
{
    int marker;
    fake::content()[{ CONTENT_SKILL, 68000 }] = &marker;
    add_skill(6000, 88);
    add_skill(6001, 89, 1);
    content_build_skill_table(cs);
    fake::texts()[88] = L"Glow\npebble";
    fake::texts()[89] = L"Emberheart";
    SkillRecord* a = skill_record_ensure(cs, 6000, nullptr);
    SkillRecord* b = skill_record_ensure(cs, 6001, nullptr);
    // Set before the answers arrive, because the completion goes by this flag when it notes an id
    // for merging: 6000 is noted, 6001 is not.
    b->is_buff = 1;
    EXPECT_EQ(name_queue_flush(name_queue_get()), 2u);
    fake::answer_pending();
    EXPECT_STREQ(a->name, "Glowpebble");
    EXPECT_EQ(a->name_state, NAME_RESOLVED);
    // A resolved name needs no retry, so its request time goes back to 0; a request that was given
    // up keeps its time, as the next test shows.
    EXPECT_EQ(a->name_requested_at, 0u);
    EXPECT_STREQ(b->name, "Emberheart");
    EXPECT_EQ(cs->skill_merge_ids[0], 6000u);
    EXPECT_EQ(cs->skill_merge_ids[1], 0u) << "buffs are not merged";
}

TEST_F(SkillNames, ARequestWithoutATextTokenIsRetriedThenSettled)
{
    CombatState* c = cs;
    // The record comes back at once with its id as text, and the request for text 999 waits in the
    // queue.
    NameRecord* rec = combat_get_name_record(c, 321, 999, NAME_TARGET_RECORD, c->name_pools[NAME_POOL_SPECIES]);
    EXPECT_STREQ(rec->text, "321");
    EXPECT_EQ(rec->name_state, NAME_PENDING);
    // Text 999 does not exist (yet): kept for a few frames ...
    name_queue_flush(name_queue_get());
    // Without a text token there is nothing to hand to the decoder, so the flush leaves the
    // request queued for the next frame.
    EXPECT_EQ(count_queued(), 1u);
    EXPECT_EQ(rec->name_state, NAME_PENDING);
    // ... and answered once the game has it.
    fake::texts()[999] = L"Wurm";
    name_queue_flush(name_queue_get());
    fake::answer_pending();
    EXPECT_STREQ(rec->text, "Wurm");
    EXPECT_EQ(rec->name_state, NAME_RESOLVED);
    // Finding the record again gives the same address, so a caller may hold on to the pointer
    // while the name is outstanding.
    EXPECT_EQ(combat_find_name_record(c, 321, c->name_pools[NAME_POOL_SPECIES]), rec);

    // Never there: settled for a later asker instead of pending for ever.
    NameRecord* never = combat_get_name_record(c, 322, 1000, NAME_TARGET_RECORD, c->name_pools[NAME_POOL_SPECIES]);
    // Five flushes without a token are enough for the request to be given up; the record then
    // falls back to NAME_NONE and keeps its digits.
    for (int frame = 0; frame < 5; frame++)
        name_queue_flush(name_queue_get());
    EXPECT_EQ(count_queued(), 0u);
    EXPECT_EQ(never->name_state, NAME_NONE);
    EXPECT_NE(never->name_requested_at, 0u);
    EXPECT_STREQ(never->text, "322");

    // Id 0 and an id that was not added both give the shared none record instead of null, and
    // neither queues a request.
    EXPECT_EQ(combat_get_name_record(c, 0, 5, NAME_TARGET_RECORD, c->name_pools[0]), c->name_none);
    EXPECT_EQ(combat_find_name_record(c, 4444, c->name_pools[0]), c->name_none);
    EXPECT_EQ(count_queued(), 0u);
}

// A decoder that takes the request and answers later, yet returns 0.
u32 decoder_calls;
// The 0 looks like a refusal. A caller that believed it and sent the request again would get two
// answers for it, and one that freed it would leave the pending answer pointing at freed memory.
u64 decode_and_return_0(void* token, GameTextCompletion completion, void* request)
{
    decoder_calls++;
    fake::text_decode(token, completion, request);
    return 0;
}

TEST_F(SkillNames, TheDecodersRequestIsNeverSentAgainNorFreed)
{
    fake::set_slot(PR_TEXT_DECODE, (void*)decode_and_return_0);
    decoder_calls = 0;
    fake::texts()[777] = L"Drake";
    NameRecord* rec = combat_get_name_record(cs, 4242, 777, NAME_TARGET_RECORD, cs->name_pools[NAME_POOL_SPECIES]);
    // Further frames give the queue the chance to send the request again, which would show in
    // decoder_calls.
    for (int frame = 0; frame < 4; frame++)
        name_queue_flush(name_queue_get());
    EXPECT_EQ(decoder_calls, 1u) << "handed over once";
    EXPECT_EQ(count_queued(), 0u);
    EXPECT_EQ(rec->name_state, NAME_PENDING) << "still the game's to answer";
    ASSERT_EQ(fake::pending_texts().size(), 1u);
    fake::answer_pending(); // the request is still whole
    EXPECT_STREQ(rec->text, "Drake");
    EXPECT_EQ(rec->name_state, NAME_RESOLVED);

    // A direct send is the game's too.
    char buffer[128] = "none";
    NameRequest* r = name_request_new(5, NAME_TARGET_BUFFER, sizeof(buffer), buffer, nullptr);
    // This path skips the queue. It reports 1 although the decoder returned 0, so the decoder's
    // return value does not decide whether the request was handed over.
    EXPECT_EQ(name_request_decode(r, game_text_from_id(777)), 1);
    fake::answer_pending();
    EXPECT_STREQ(buffer, "Drake");
    EXPECT_EQ(decoder_calls, 2u);
    // Puts the fake's own decoder back into the slot for whatever runs next.
    fake::install();
}

// A name longer than its target is cut on a whole character: two-byte
// letters into an odd number of bytes, and a record's 128 bytes.
TEST_F(SkillNames, ALongNameIsCutOnAWholeCharacter)
{
    std::wstring long_name(70, L'\u0416'); // 140 bytes of UTF-8
    fake::texts()[778] = long_name.c_str();
    NameRecord* rec = combat_get_name_record(cs, 4243, 778, NAME_TARGET_RECORD, cs->name_pools[NAME_POOL_SPECIES]);
    name_queue_flush(name_queue_get());
    fake::answer_pending();
    std::string letters;
    // The letter is the two bytes D0 96 in UTF-8. The record's 128 bytes leave 127 beside the
    // terminator, so 63 letters fit in 126 bytes and half a letter must not fill the last one.
    for (int i = 0; i < 63; i++)
        letters += "\xD0\x96";
    EXPECT_EQ(std::string(rec->text), letters) << "126 of the 127 bytes: the 64th letter does not fit";

    fake::texts()[779] = L"\u0416\u0416\u0416\u0416";
    // Seven bytes are six and a terminator, so three of the four letters fit exactly.
    char buffer[7] = "none";
    NameRequest* r = name_request_new(779, NAME_TARGET_BUFFER, sizeof(buffer), buffer, nullptr);
    EXPECT_EQ(name_request_decode(r, game_text_from_id(779)), 1);
    fake::answer_pending();
    EXPECT_STREQ(buffer, "\xD0\x96\xD0\x96\xD0\x96");
}

TEST_F(SkillNames, ALateAnswerForARemovedAgentIsDropped)
{
    // Run by itself, this test finds no skill table, since no earlier test has built one.
    if (!cs->skills)
        content_minimal_skill_table(cs);
    fake::make_agent(90);
    AgentRecord* agent = agent_new();
    ASSERT_EQ(agent_register(agent, 90), 1);
    NameRecord* rec = combat_add_name_record(cs, 4711, cs->name_pools[NAME_POOL_GADGETS]);
    fake::texts()[55] = L"Turret";
    NameRequest* r = name_request_new(4711, NAME_TARGET_RECORD, 55, rec, agent);
    ASSERT_EQ(name_request_send(r), 1);
    // The removal comes while the decoder still holds a request that names this agent, which is
    // the moment the completion has to cope with.
    agent_remove(agent);
    fake::answer_pending();
    EXPECT_STREQ(agent->name, "ag90") << "the removed agent is not written";
    // The whole answer is dropped: the name record keeps its digits too, although it is still
    // valid itself.
    EXPECT_STREQ(rec->text, "4711");

    // The same for a live agent names both.
    fake::make_agent(91);
    AgentRecord* live = agent_new();
    ASSERT_EQ(agent_register(live, 91), 1);
    r = name_request_new(4711, NAME_TARGET_RECORD, 55, rec, live);
    ASSERT_EQ(name_request_send(r), 1);
    fake::answer_pending();
    EXPECT_STREQ(rec->text, "Turret");
    EXPECT_STREQ(live->name, "Turret");
    EXPECT_EQ(live->name_changed, 1);
    agent_remove(live);
}

} // namespace

namespace {

void handler_33(void*, void*) {}

// The tokens are static because the decoder reads them after this function has returned. The
// profession has to be 0 to 9, as it indexes both arrays directly.
void* profession_text(u64 profession, u64)
{
    static fake::Token tokens[10];
    static const wchar_t* names[10] = { L"", L"Bulwark", L"Striker", L"Tinker", L"Tracker", L"Cutpurse",
                                        L"Flamewright", L"Glamourist", L"Bonecaller", L"Echoist" };
    tokens[profession].text = names[profession];
    return &tokens[profession];
}

TEST_F(SkillNames, ContentSizesFixedNamesMarksAndHandlers)
{
    int marker;
    for (u32 id = 2250; id <= 2550; id += 100)
        fake::content()[{ CONTENT_TRAIT, id }] = &marker;
    for (u32 id = 39000; id <= 39100; id += 100)
        fake::content()[{ CONTENT_KIND_180, id }] = &marker;
    content_size_kind76(cs);
    // The last hit is 2550, so the misses start at 2650 and the size is eleven steps further,
    // 3750.
    EXPECT_EQ(cs->size_kind76, 2650u + 1100u);
    content_size_kind180(cs);
    EXPECT_EQ(cs->size_kind180, 39200u + 1100u);
    ASSERT_NE(cs->kind180_values, nullptr);
    // The value array has one zeroed entry per id, so size - 1 is its last index.
    EXPECT_EQ(cs->kind180_values[cs->size_kind180 - 1], 0u);
    content_size_kind289(cs);
    // Nothing exists for this kind, so the probe ends eleven steps after its first id: 3400 + 1100
    // = 4500.
    EXPECT_EQ(cs->size_kind289, 3400u + 1100u);

    fake::set_slot(PR_PROFESSION_NAME_TEXT, (void*)profession_text);
    content_request_fixed_names(cs);
    fake::answer_pending();
    EXPECT_STREQ(cs->fixed_texts[1], "Bulwark");
    EXPECT_STREQ(cs->fixed_texts[9], "Echoist");
    EXPECT_STREQ(cs->fixed_texts[0], "") << "profession 0 has no name";

    // Every record linked from a kind-142 entry gets the content mark.
    alignas(16) static u8 entries[2][0x40], linked[2][0x40];
    for (int i = 0; i < 2; i++) {
        fake::put<u64>(entries[i], 0x30, (u64)linked[i]);
        fake::content()[{ CONTENT_KIND_142, (u32)i + 1 }] = entries[i];
    }
    content_mark_kind142_entries(cs);
    EXPECT_EQ(fake::get<u16>(linked[0], 0x3E), 1);
    EXPECT_EQ(fake::get<u16>(linked[1], 0x3E), 1);

    // The hooks are global, so they are saved here and put back at the end; otherwise handler_33
    // would stay installed for later tests.
    ContentHooks saved = content_hooks;
    content_hooks.handlers[0] = handler_33;
    combat_install_message_handlers(cs);
    EXPECT_EQ(cs->message_handlers[33], handler_33);
    // Message 32 gets a handler that does nothing, whereas 34, which has no hook set, stays null.
    EXPECT_EQ(cs->message_handlers[32], combat_message_noop);
    EXPECT_EQ(cs->message_handlers[34], nullptr);
    content_hooks = saved;
}

TEST_F(SkillNames, MapModeFlags)
{
    cs->map_pve = 1, cs->map_wvw = 0, cs->map_restricted = 0;
    EXPECT_EQ(combat_map_mode_matches(cs, 0), 1);
    EXPECT_EQ(combat_map_mode_matches(cs, 1), 1);
    EXPECT_EQ(combat_map_mode_matches(cs, 2), 1);
    EXPECT_EQ(combat_map_mode_matches(cs, 8), 0);
    cs->map_pve = 0, cs->map_wvw = 1;
    EXPECT_EQ(combat_map_mode_matches(cs, 8), 1);
    EXPECT_EQ(combat_map_mode_matches(cs, 4), 0);

    // Modifier conditions: the logged agent's classes first, else the map's.
    EXPECT_EQ(combat_modifier_mode_applies(cs, 3, 0), 1);
    // The map is still WvW here, and with class 0 condition 3 held. The agent's PvE class
    // overrules the map, so 3 fails and 4 holds.
    EXPECT_EQ(combat_modifier_mode_applies(cs, 3, MAP_CLASS_PVE), 0);
    EXPECT_EQ(combat_modifier_mode_applies(cs, 4, MAP_CLASS_PVE), 1);
    EXPECT_EQ(combat_modifier_mode_applies(cs, 2, MAP_CLASS_RESTRICTED), 1);
    EXPECT_EQ(combat_modifier_mode_applies(cs, 0, MAP_CLASS_PVE), 1);
    // Condition 5 goes by message_value_50 and not by the map: it fails at 0 and holds at 7, where
    // condition 6 fails.
    EXPECT_EQ(combat_modifier_mode_applies(cs, 5, 0), 0);
    cs->message_value_50 = 7;
    EXPECT_EQ(combat_modifier_mode_applies(cs, 5, 0), 1);
    EXPECT_EQ(combat_modifier_mode_applies(cs, 6, 0), 0);
    cs->message_value_50 = 0;
    cs->map_wvw = 0;
}

} // namespace
