/*
 * Checks the evtc writer and the thread that saves a log, by building small fights, writing them
 * and reading the bytes back with evtc_read. A fight is a LogSaveJob with a pool of agents and a
 * pool of events; evtc_write_file lays out a header, the agents, the skills, the events that pass
 * its filter and then metadata from skill and content records. One combat world and one set of
 * fake records serve a whole suite, so a test that changes them has to put them back. The thread
 * tests give the job to evtc_save_start and wait until no save is in flight.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <ctime>
#include <string>
#include <vector>
#include "combatlog/evtc_save.h"
#include "combatlog/evtc_save_job.h"
#include "combatlog/evtc_writer.h"
#include "tests/combat/fight_fixture.h"
#include "tests/combatlog/combatlog_test_files.h"
#include "tests/combatlog/evtc_reader.h"
#include "tests/support/log_capture.h"

namespace {

using fake::put;

enum : u64 { ALICE = 2001, BOB = 2002, BOSS = 2003 };
enum : u32 { SPECIES = 4242, RUN_ON = 77, STRIKE = 100, BUFF = 200, SKILL_TIMED = 300, STACK_REPORTED = 400 };

// The 13 skills every log carries that lie inside the test's skill table.
const u32 fixed_in_table[] = { 717, 718, 719, 723, 725, 726, 736, 738, 740, 742, 861, 873, 1187 };

// The name literal may hold several texts, each with its terminator.
template <size_t N>
LogAgentEntry agent(u64 id, u32 kind_id, u32 elite, i16 a, i16 b, i16 c, i16 d, const char (&name)[N], u8 squad)
{
    // N counts every terminator in the literal: "Alice", ":acct.1234" and "1" take 6 + 11 + 2 = 19
    // bytes, all copied by the memcpy. The rest of the field stays zero from the initialisation,
    // which the comparison of whole records relies on.
    static_assert(N <= 64, "names fit the record");
    LogAgentEntry e = {};
    e.id = id;
    e.kind_id = kind_id;
    e.elite = elite;
    e.attr_a = a, e.attr_b = b, e.attr_c = c, e.attr_d = d;
    e.size_first = 50, e.size_second = 120;
    memcpy(e.name, name, N);
    e.squad = squad;
    return e;
}

QueuedEvent event(u8 category, u8 code, u64 src, u64 dst, u32 skill, i32 value)
{
    QueuedEvent e = {};
    e.ev.time = 1000 + skill;
    e.ev.src_agent = src;
    e.ev.dst_agent = dst;
    e.ev.skill_id = skill;
    e.ev.value = value;
    e.ev.state_change = code;
    e.ev.stack_id = 0xA1B2C3D4;
    e.category = category;
    return e;
}

// An event held back by not_logged but let through when one of its agents is in the agent table.
// With neither agent given (0, 0) it passes as long as the table is not empty.
QueuedEvent kept_if_logged(u64 src, u64 dst, u32 skill)
{
    QueuedEvent e = event(CAT_STRIKEDAMAGE, 0, src, dst, skill, 1);
    e.not_logged = 1;
    e.keep_if_agent_logged = 1;
    return e;
}

// Two modifiers of the buff: one for every map, one for WvW maps only.
int test_modifiers(const SkillRecord* skill, u32 index, EvtcModifierView* out)
{
    // Zero says there is no modifier at this index, for other skills as well as after the buff's
    // two.
    if (skill->id != BUFF || index > 1)
        return 0;
    *out = {};
    out->formula_kind = 3 + index;
    out->attribute_id = 7;
    out->coefficients[0] = 0.5f;
    out->fifth_word = 11, out->eighth_word = 12;
    out->map_mode = index == 0 ? 0 : 3;
    // The type of the second lies 6 above the content base of 100 that the suite setup stores in
    // fact_value_1001; 63 lies below that base, so it falls under a rule of its own.
    out->value_type = index == 0 ? 63 : 100 + 6;
    out->value = index == 0 ? 250 : 0x3F000000; // second: 0.5f as bits
    return 1;
}

// Fake game records as raw bytes, filled by offset and linked to each other by address. The object
// must therefore stay where it is for as long as the content table and the skills point into it.
// The 16-byte alignment keeps the wider values put at these offsets aligned.
struct FakeSkills {
    alignas(16) u8 buff_def[0x80] = {};
    alignas(16) u8 buff_details[0x140] = {};
    alignas(16) u8 timed_def[0x80] = {};
    alignas(16) u8 timed_details[0x140] = {};
    alignas(16) u8 wvw_record[0x10] = {};
    alignas(16) u8 timing_holder[0x40] = {};
    // Two packed records of nine bytes: one byte, then an eight-byte little-endian value. They
    // read back as 4 with 0x1234 and 9 with 0xABCD.
    u8 timings[18] = { 4, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 9, 0xCD, 0xAB };
    alignas(16) u8 content_180[0x40] = {};
    alignas(16) u8 content_289[0x40] = {};
};

class EvtcWriter : public testing::Test {
protected:
    static inline CombatState* cs;
    static inline FakeSkills* fk;
    LogSaveJob job = {};
    std::wstring root;

    // Runs once for EvtcWriter and again for EvtcSaveThread, which inherits it; the second run
    // makes a new FakeSkills and points the content table and the timed skill at it.
    static void SetUpTestSuite()
    {
        cs = fightfx::world();
        test_log_path();
        channel_text(MSGLOG_ERRORS);
        fk = new FakeSkills();
        // The buff: a definition whose details say 25 stacks and carry a word at 0x70.
        put<u16>(fk->buff_def, 0x58, 1);
        put<u64>(fk->buff_def, 0x60, (u64)fk->buff_details);
        put<u32>(fk->buff_details, 0x08, 25);
        put<u32>(fk->buff_details, 0x70, 0xABCD);
        fake::content()[{ CONTENT_SKILL, BUFF }] = fk->buff_def;
        // The timed skill: details with the squad word, two floats, a WvW
        // record and a captured timing list of two records.
        put<u64>(fk->timed_def, 0x60, (u64)fk->timed_details);
        // The same output field has two sources: this 7 on ordinary maps, and the -12 of the
        // record linked at 0x120 when the fight was on a WvW map.
        put<u32>(fk->timed_details, 0x90, 7);
        put<f32>(fk->timed_details, 0xA0, 1.5f);
        put<f32>(fk->timed_details, 0xA4, 2.5f);
        put<u64>(fk->timed_details, 0x120, (u64)fk->wvw_record);
        put<i32>(fk->wvw_record, 4, -12);
        put<u64>(fk->timing_holder, 0x30, (u64)fk->timings);
        put<u32>(fk->timing_holder, 0x2C, 2);
        fake::content()[{ CONTENT_SKILL, SKILL_TIMED }] = fk->timed_def;
        for (u32 i = 0; i < 16; i++)
            fk->content_180[i] = (u8)(0x10 + i), fk->content_289[i] = (u8)(0x80 + i);
        // The two kinds keep their word at different offsets, 0x28 and 0x3E, and both arrive at
        // offset 40 of their event. 0x3E is the last place where two bytes fit into the 0x40.
        put<u16>(fk->content_180, 0x28, 0x1180);
        put<u16>(fk->content_289, 0x3E, 0x1289);
        fake::content()[{ CONTENT_KIND_180, 5 }] = fk->content_180;
        fake::content()[{ CONTENT_KIND_289, 7 }] = fk->content_289;

        SkillRecord* strike = &cs->skills[STRIKE];
        strike->name = (char*)heap_alloc(SKILL_NAME_BYTES);
        snprintf(strike->name, SKILL_NAME_BYTES, "%s", "Strike of a name longer than sixty-three bytes, cut at the room");
        strike->initialised = 1;
        cs->skills[BUFF].category = 31;
        cs->skills[BUFF].type = 2;
        cs->skills[BUFF].stacking_type = 3;
        cs->skills[SKILL_TIMED].timing_holder = fk->timing_holder;
        cs->skills[SKILL_TIMED].alternative_time = 0.75f;

        cs->size_kind180 = cs->size_kind289 = 50;
        cs->kind180_values = (u32*)heap_alloc(50 * sizeof(u32));
        memset(cs->kind180_values, 0, 50 * sizeof(u32));
        f32 half = 0.5f;
        // The slot is declared as u32 but carries the bits of a float; slot 5 comes back as 0.5 at
        // offset 28 of the kind 180 event.
        memcpy(&cs->kind180_values[5], &half, 4);
        for (u32 i = 0; i < 10; i++)
            cs->constants.categories[i] = 90 + i;
        cs->constants.categories[2] = 31; // the buff's category is the one taken from skill 27737
        cs->constants.type_736 = fightfx::TYPE_CONDITION;
        // A word of 0 or 0xFFFF counts as missing and would add the note "simulation incomplete",
        // which would upset the metadata order expected below.
        cs->constants.modifier_words_first[7] = 1; // skill 736's word
        cs->constants.modifier_words_second[5] = 1;
        cs->constants.fact_value_1001 = 100;
        main_state_get()->build_text = (char*)"20261221 build";
        main_state_get()->timer_not_invariant = 1;
        evtc_writer_hooks.modifier_at = test_modifiers;
    }

    void SetUp() override
    {
        root = scratch_folder(L"writer");
        job.events = block_pool_new(64, sizeof(QueuedEvent));
        job.agents = block_pool_new(16, sizeof(LogAgentEntry));
        job.species_id = SPECIES;
        job.run_on_species_id = RUN_ON;
    }
    void TearDown() override
    {
        // The pointers are not cleared here, so a test that calls TearDown itself must call SetUp
        // at once, or the framework's own TearDown would delete the same pools again. They are
        // null when a save has taken the pools over.
        if (job.events)
            block_pool_delete(job.events);
        if (job.agents)
            block_pool_delete(job.agents);
        remove_tree(root);
    }

    void add(const LogAgentEntry& e) { block_pool_push(job.agents, &e); }
    void add(const QueuedEvent& e) { block_pool_push(job.events, &e); }

    // The fight of most tests: two squad players and the boss.
    void hand_built_fight()
    {
        // The "1" is a literal of its own because "\01" would be read as one octal escape instead
        // of a terminator and a digit.
        add(agent(ALICE, 3, 40, 100, 200, 71, 0, "Alice\0:acct.1234\0" "1", 2));
        add(agent(BOB, 5, 0, 150, 300, 47, -5, "Bob\0:bob.5678\0" "2", 2));
        add(agent(BOSS, SPECIES, 0xFFFFFFFF, 32767, 0, -32768, -32768, "Boss", 0));
        add(event(CAT_STRIKEDAMAGE, 0, ALICE, BOSS, STRIKE, 500));
        add(event(CAT_BUFFAPPLY, 0, BOB, ALICE, BUFF, 4000));
        QueuedEvent hidden = event(CAT_STRIKEDAMAGE, 0, ALICE, BOSS, SKILL_TIMED, 9);
        hidden.not_logged = 1;
        add(hidden);                            // not written, yet its skill is
        add(kept_if_logged(BOSS, 9999, 501));   // written: the boss is logged
        add(kept_if_logged(9999, 8888, 502));   // dropped: neither agent is
        add(kept_if_logged(0, 0, 503));         // written: no agent, and the table has some
        // Marks content instead of a skill: the 5 in the skill field stands for id 5 of kind 180,
        // and the 7 in the value field of the next event for id 7 of kind 289. Both are answered
        // by a metadata event of code 46.
        add(event(CAT_STATECHANGE, SC_LOCATED_EVENT, ALICE, 0, 5, 0));
        add(event(CAT_STATECHANGE, SC_FRAME_SAMPLE, ALICE, 0, 0, 7));
        add(event(CAT_STATECHANGE, SC_BUFF_STACK_REPORT, ALICE, 0, STACK_REPORTED, 0));
        add(event(CAT_STATECHANGE, SC_FRAME_SAMPLE, ALICE, 0, 0, -3)); // outside the marks
        add(event(CAT_STATECHANGE, SC_ENTER_COMBAT, ALICE, 0, 601, 0));  // a state change marks nothing
    }

    std::vector<u8> write(u32 map_classes, u64* result = nullptr)
    {
        std::wstring path = root + L"\\raw";
        FILE* file = _wfopen(path.c_str(), L"w+b");
        EXPECT_NE(file, nullptr);
        // The writer places everything from offset 0, wherever the file stands.
        fwrite("junk", 1, 4, file);
        u64 written = evtc_write_file(file, &job, map_classes);
        fclose(file);
        if (result)
            *result = written;
        return read_file(path);
    }
};

TEST_F(EvtcWriter, HeaderAgentsSkillsAndEventsAreLaidOutByteForByte)
{
    hand_built_fight();
    // Copies taken before the write, so the file is compared with what was handed in and not with
    // anything the writer may have changed in the pool.
    std::vector<QueuedEvent> inputs;
    BlockPoolWalk walk;
    for (auto* e = (QueuedEvent*)block_pool_first(job.events, &walk); e; e = (QueuedEvent*)block_pool_next(job.events, &walk))
        inputs.push_back(*e);
    u64 written = 0;
    std::vector<u8> file = write(EVTC_MAP_RECORDED | MAP_CLASS_PVE, &written);
    ASSERT_EQ(written, file.size());

    // After the tag and the eight build digits comes a 1, then the species in little-endian order:
    // 0x1092 is 4242.
    const u8 header[16] = { 'E', 'V', 'T', 'C', '2', '0', '2', '6', '1', '2', '2', '1', 1, 0x92, 0x10, 0 };
    ASSERT_GE(file.size(), 16u);
    EXPECT_EQ(memcmp(file.data(), header, 16), 0);

    EvtcReadResult r = evtc_read(file);
    ASSERT_EQ(r.problem, "");
    ASSERT_EQ(r.agents.size(), 3u);
    // The agent records are the entries as given, but for the attribute
    // fields of the players.
    LogAgentEntry alice = agent(ALICE, 3, 40, 10, 10, 10, 0, "Alice\0:acct.1234\0" "1", 2);
    // Bob against Alice, field by field: 150 to 100 and 300 to 200 are exactly 1.5, so both get
    // 10. 71 to 47 is about 1.51, so only Alice has a 10 in the third. In the fourth, 0 and -5 are
    // too low for either.
    LogAgentEntry bob = agent(BOB, 5, 0, 10, 10, 0, 0, "Bob\0:bob.5678\0" "2", 2);
    LogAgentEntry boss = agent(BOSS, SPECIES, 0xFFFFFFFF, 32767, 0, -32768, -32768, "Boss", 0);
    // The table begins after the 16 header bytes and a four-byte count, and a second four-byte
    // count follows it, which makes the skills start at 24 + 96 per agent.
    EXPECT_EQ(memcmp(&file[20], &alice, 96), 0);
    EXPECT_EQ(memcmp(&file[20 + 96], &bob, 96), 0);
    EXPECT_EQ(memcmp(&file[20 + 192], &boss, 96), 0);
    EXPECT_EQ(r.agents[0].raw_name.substr(0, 18), std::string("Alice\0:acct.1234\0" "1", 18));

    // Sorted by id and not by arrival: 400 was reported after 503 yet stands before 501. The
    // skills of the two unwritten events, 300 and 502, are included, since an event marks its
    // skill whether or not it is written. 5 and 601 are absent because the state changes that
    // carry them mark no skill.
    std::vector<u32> skill_ids = { STRIKE, BUFF, SKILL_TIMED, STACK_REPORTED, 501, 502, 503 };
    skill_ids.insert(skill_ids.end(), std::begin(fixed_in_table), std::end(fixed_in_table));
    ASSERT_EQ(r.skills.size(), skill_ids.size());
    for (size_t i = 0; i < skill_ids.size(); i++)
        EXPECT_EQ(r.skills[i].id, skill_ids[i]);
    EXPECT_EQ(r.skills[0].name, std::string(cs->skills[STRIKE].name).substr(0, 63));
    EXPECT_EQ(r.skills[1].name, "200") << "a skill the game has not named yet";
    EXPECT_EQ(r.skills_offset, 24u + 96 * 3);

    // The logged events, unchanged and in order, then the metadata.
    const size_t logged[] = { 0, 1, 3, 5, 6, 7, 8, 9, 10 };
    // Eleven events go in and nine come out. Missing are 2, which is hidden, and 4, whose agents
    // are not in the table.
    ASSERT_GT(r.events.size(), std::size(logged));
    for (size_t i = 0; i < std::size(logged); i++)
        EXPECT_EQ(memcmp(r.events[i].bytes, &inputs[logged[i]].ev, 64), 0) << "event " << i;
    EXPECT_EQ(file.size(), 24 + 96 * r.agents.size() + 68 * r.skills.size() + 64 * r.events.size());
}

TEST_F(EvtcWriter, MetadataFollowsInItsOrderWithItsFields)
{
    hand_built_fight();
    main_state_get()->missing_patterns[1] = 0;
    EvtcReadResult r = evtc_read(write(EVTC_MAP_RECORDED | MAP_CLASS_PVE));
    ASSERT_EQ(r.problem, "");
    std::vector<EvtcReadEvent> meta(r.events.begin() + 9, r.events.end());
    std::vector<std::pair<u8, u32>> order; // code and skill or content id
    for (const EvtcReadEvent& e : meta)
        order.push_back({ e.state_change(), e.skill() });
    // Records are grouped by skill: the buff's own event and its modifier follow its skill event,
    // and the two timings follow the timed skill, before the next id begins. Content, notes and
    // the closing event of code 10 come after all skills.
    std::vector<std::pair<u8, u32>> expected = {
        { 32, STRIKE }, { 30, BUFF }, { 31, BUFF }, { 32, SKILL_TIMED }, { 33, SKILL_TIMED }, { 33, SKILL_TIMED },
        { 32, STACK_REPORTED }, { 32, 501 }, { 32, 502 }, { 32, 503 },
    };
    for (u32 id : fixed_in_table)
        expected.push_back({ 32, id });
    expected.insert(expected.end(), { { 46, 5 }, { 46, 7 }, { 36, 0 }, { 36, 0 }, { 10, 0 } });
    ASSERT_EQ(order, expected);

    // Gives the first match, or a blank event if there is none, so a missing record shows up as
    // wrong values in the checks below.
    auto at = [&](u8 code, u32 id) {
        for (const EvtcReadEvent& e : meta)
            if (e.state_change() == code && e.skill() == id)
                return e;
        return EvtcReadEvent{};
    };
    EvtcReadEvent buff = at(30, BUFF);
    EXPECT_EQ(buff.get<u32>(32), 0xABCDu);
    EXPECT_EQ(buff.get<u16>(44), 25);
    EXPECT_EQ(buff.bytes[57], 0);
    EXPECT_EQ(buff.bytes[58], 1);
    EXPECT_EQ(buff.bytes[59], 2);
    EXPECT_EQ(buff.bytes[60], 3);
    EXPECT_EQ(buff.get<u64>(0), 0u) << "metadata carries no time";

    EvtcReadEvent modifier = at(31, BUFF); // the WvW-only one is left out on this PvE fight
    EXPECT_EQ(modifier.get<f32>(0), 3.0f);
    EXPECT_EQ(modifier.get<f32>(4), 7.0f);
    EXPECT_EQ(modifier.get<f32>(12), 0.5f);
    EXPECT_EQ(modifier.get<f32>(24), 11.0f);
    EXPECT_EQ(modifier.get<f32>(44), 12.0f);
    EXPECT_EQ(modifier.get<f32>(32), 250.0f);
    EXPECT_EQ(modifier.bytes[60], 2);

    EvtcReadEvent timed = at(32, SKILL_TIMED);
    EXPECT_EQ(timed.get<f32>(0), 7.0f) << "the squad word off WvW maps";
    EXPECT_EQ(timed.get<f32>(4), 1.5f);
    EXPECT_EQ(timed.get<f32>(8), 2.5f);
    EXPECT_EQ(timed.get<f32>(12), 0.75f);
    // Taken by position, since both timing events share code and skill id and the lookup would
    // give the first one twice.
    EXPECT_EQ(meta[4].get<u64>(8), 4u);
    EXPECT_EQ(meta[4].get<u64>(16), 0x1234u);
    EXPECT_EQ(meta[5].get<u64>(8), 9u);
    EXPECT_EQ(meta[5].get<u64>(16), 0xABCDu);

    EvtcReadEvent c180 = at(46, 5), c289 = at(46, 7);
    for (u32 i = 0; i < 16; i++) {
        EXPECT_EQ(c180.bytes[8 + i], 0x10 + i);
        EXPECT_EQ(c289.bytes[8 + i], 0x80 + i);
    }
    EXPECT_EQ(c180.get<f32>(28), 0.5f);
    EXPECT_EQ(c180.get<u32>(32), 0u);
    EXPECT_EQ(c180.get<u16>(40), 0x1180);
    EXPECT_EQ(c289.get<u32>(32), 1u);
    EXPECT_EQ(c289.get<u16>(40), 0x1289);

    size_t notes = meta.size() - 3;
    EXPECT_STREQ((const char*)meta[notes].bytes, "possible run-on species 77");
    EXPECT_STREQ((const char*)meta[notes + 1].bytes, "timer not invariant");
    const EvtcReadEvent& end = meta.back();
    EXPECT_NE(end.get<u64>(0), 0u);
    EXPECT_EQ(memcmp(end.bytes + 8, "ost\0\0\0\0\0", 8), 0);
    EXPECT_GT(end.get<i32>(24), 1700000000) << "without a server clock the server time is the local one";
    EXPECT_GT(end.get<i32>(28), 1700000000);
}

TEST_F(EvtcWriter, AModifierValueTakesEachRuleItsTypeMeets)
{
    // The first modifier has type 63; where 63 also lies at an offset of the
    // content base, that rule follows and has the last word.
    struct Case {
        // The offset of 63 from the base picks the rule. At 57 it is 6, and the integer 250 is
        // stored as it is; at 50 it is 13, and 250 becomes the float 0x437A0000. Both set the mark
        // to 1. At 55 it is 8, which changes nothing, so the float and the mark 2 from the type 63
        // rule remain.
        u32 base;
        u32 value_bits; // of the f32 at 32
        u8 kind;
    } cases[] = {
        { 100, 0x437A0000, 2 }, // below the base: the type-63 rule alone, 250.0
        { 57, 250, 1 },         // 63 = base + 6: the word's own bits
        { 50, 0x437A0000, 1 },  // 63 = base + 13: the word as signed
        { 55, 0x437A0000, 2 },  // 63 = base + 8: no rule of the base, kept
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        hand_built_fight();
        cs->constants.fact_value_1001 = c.base;
        EvtcReadResult r = evtc_read(write(EVTC_MAP_RECORDED | MAP_CLASS_PVE));
        cs->constants.fact_value_1001 = 100;
        ASSERT_EQ(r.problem, "");
        const EvtcReadEvent* modifier = nullptr;
        for (const EvtcReadEvent& e : r.events)
            if (e.state_change() == 31 && !modifier)
                modifier = &e;
        ASSERT_NE(modifier, nullptr);
        EXPECT_EQ(modifier->get<u32>(32), c.value_bits) << "base " << c.base;
        EXPECT_EQ(modifier->bytes[60], c.kind) << "base " << c.base;
    }
}

TEST_F(EvtcWriter, AContentWordTheSimulationNeedsMissingMarksItIncomplete)
{
    // 0: never read (no first frame yet); 0xFFFF: the game has no such word.
    for (u32 missing : { 0u, 0xFFFFu }) {
        for (int which = 0; which < 3; which++) {
            TearDown();
            SetUp();
            hand_built_fight();
            u32* word = which == 0   ? &cs->constants.categories[0]
                        : which == 1 ? &cs->constants.modifier_words_first[7]
                                     : &cs->constants.modifier_words_second[5];
            u32 kept = *word;
            *word = missing;
            EvtcReadResult r = evtc_read(write(EVTC_MAP_RECORDED | MAP_CLASS_PVE));
            *word = kept;
            ASSERT_EQ(r.problem, "");
            ASSERT_GE(r.events.size(), 2u);
            // The note stands directly before the closing event, hence second from the end.
            EXPECT_STREQ((const char*)r.events[r.events.size() - 2].bytes, "simulation incomplete")
                << "constant " << which << " at " << missing;
        }
    }
}

TEST_F(EvtcWriter, UnreadCategoriesMarkNoBuffInfo)
{
    hand_built_fight();
    // With the skill and all ten known categories at 0, a plain comparison would find them equal;
    // a 0 means unread and must match nothing.
    cs->skills[BUFF].category = 0; // a record whose category the game never gave
    for (u32 i = 0; i < 10; i++)
        cs->constants.categories[i] = 0;
    EvtcReadResult r = evtc_read(write(EVTC_MAP_RECORDED | MAP_CLASS_PVE));
    for (u32 i = 0; i < 10; i++)
        cs->constants.categories[i] = 90 + i;
    cs->constants.categories[2] = 31;
    cs->skills[BUFF].category = 31;
    ASSERT_EQ(r.problem, "");
    const EvtcReadEvent* info = nullptr;
    for (const EvtcReadEvent& e : r.events)
        if (e.state_change() == 30 && e.get<u32>(36) == BUFF)
            info = &e;
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->bytes[57], 0);
    EXPECT_EQ(info->bytes[58], 0);
    EXPECT_EQ(info->bytes[61], 0);
}

TEST_F(EvtcWriter, MapConditionsFollowTheFightsMapNotTheCurrentOne)
{
    // The player has moved on to a WvW map; the fight was on a PvE map, and
    // the other way round.
    struct Case {
        u16 map_wvw_now;
        u32 fight_classes;
        f32 timed_field;
        size_t modifiers;
    } cases[] = {
        { 1, EVTC_MAP_RECORDED | MAP_CLASS_PVE, 7.0f, 1 },
        { 0, EVTC_MAP_RECORDED | MAP_CLASS_WVW, -12.0f, 2 },
        { 1, EVTC_MAP_RECORDED, 7.0f, 1 }, // a map of no class stays one
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        hand_built_fight();
        // The current map is set against the fight's, so a writer that looked at it would pick the
        // wrong source: 7 where -12 is due, or the reverse. In the third row the recorded flag
        // without a class still has to win over the current WvW map.
        cs->map_wvw = c.map_wvw_now;
        cs->map_pve = !c.map_wvw_now;
        EvtcReadResult r = evtc_read(write(c.fight_classes));
        cs->map_wvw = cs->map_pve = 0;
        ASSERT_EQ(r.problem, "");
        size_t modifiers = 0;
        for (const EvtcReadEvent& e : r.events) {
            modifiers += e.state_change() == 31;
            if (e.state_change() == 32 && e.skill() == SKILL_TIMED) {
                EXPECT_EQ(e.get<f32>(0), c.timed_field);
            }
        }
        EXPECT_EQ(modifiers, c.modifiers);
    }
}

// One modifier of the buff, held to the captured message value (condition 5).
int message_value_modifier(const SkillRecord* skill, u32 index, EvtcModifierView* out)
{
    if (skill->id != BUFF || index > 0)
        return 0;
    *out = {};
    out->map_mode = 5;
    out->value_type = 63;
    out->value = 1;
    return 1;
}

// The local player's leaving clears the message value before the map log it
// ends is written: the log's own value is recorded with its map classes.
TEST_F(EvtcWriter, ConditionFiveFollowsTheMessageValueRecordedForTheLog)
{
    // The classes are a copy taken at the moment of the call: with 9 here the flag is set in them,
    // and it stays set after the value is cleared.
    cs->message_value_50 = 9;
    u32 recorded = evtc_map_classes_now(cs);
    cs->message_value_50 = 0;
    EXPECT_EQ(recorded & EVTC_MAP_MESSAGE_VALUE, (u32)EVTC_MAP_MESSAGE_VALUE);
    EXPECT_EQ(evtc_map_classes_now(cs) & EVTC_MAP_MESSAGE_VALUE, 0u);

    evtc_writer_hooks.modifier_at = message_value_modifier;
    struct Case {
        // Contradicts the flag in both rows, so the count shows which of the two the writer obeys.
        u64 value_now;
        u32 log_classes;
        size_t modifiers;
    } cases[] = {
        { 0, EVTC_MAP_RECORDED | MAP_CLASS_PVE | EVTC_MAP_MESSAGE_VALUE, 1 },
        { 9, EVTC_MAP_RECORDED | MAP_CLASS_PVE, 0 },
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        hand_built_fight();
        cs->message_value_50 = c.value_now;
        EvtcReadResult r = evtc_read(write(c.log_classes));
        cs->message_value_50 = 0;
        ASSERT_EQ(r.problem, "");
        size_t modifiers = 0;
        for (const EvtcReadEvent& e : r.events)
            modifiers += e.state_change() == 31;
        EXPECT_EQ(modifiers, c.modifiers) << "value now " << c.value_now;
    }
    // The suite setup installs the hook only once, so later tests depend on this line.
    evtc_writer_hooks.modifier_at = test_modifiers;
}

// The largest value among the players, but at least a floor of the field, is divided by each
// player's value, which counts as 1 if it is lower. A quotient up to 1.5 gives 10, a higher one 0.
// In the row 60 and 40 the floor 71 is the largest: 71 / 60 is about 1.18 and 71 / 40 about 1.78.
TEST(EvtcNormalise, PlayerFieldsBecomeTenWithinAFactorOneAndAHalfOfTheLargest)
{
    struct Case {
        i16 value, other; // field 18 of two players
        i16 expected_value, expected_other;
    } cases[] = {
        { 200, 300, 10, 10 },    // 300 / 200 is exactly 1.5
        { 199, 300, 0, 10 },     // just beyond
        { 0, 1, 0, 0 },          // the floor 71 is the largest: 71 / 1 > 1.5
        { -32768, 32767, 0, 10 }, // the lowest value counts as 1
        { 60, 40, 10, 0 },       // 71 / 60 within, 71 / 40 not
        { 32767, 32767, 10, 10 },
    };
    for (const Case& c : cases) {
        LogAgentEntry a = agent(ALICE, 1, 0, 0, c.value, 0, 0, "A", 2);
        LogAgentEntry b = agent(BOB, 1, 0, 0, c.other, 0, 0, "B", 2);
        // Its 32000 would dwarf the players' values if it took part in the search for the largest;
        // 200 and 300 could then not both get 10.
        LogAgentEntry npc = agent(BOSS, SPECIES, 0xFFFFFFFF, 5, 32000, -7, 9, "N", 0);
        LogAgentEntry* entries[] = { &a, &npc, &b };
        evtc_normalise_attributes(entries, 3);
        EXPECT_EQ(a.attr_b, c.expected_value) << c.value << " beside " << c.other;
        EXPECT_EQ(b.attr_b, c.expected_other) << c.value << " beside " << c.other;
        EXPECT_EQ(a.attr_a, 0) << "field 16 starts at 9: 9 / 1 is beyond 1.5";
        EXPECT_EQ(npc.attr_a, 5);
        EXPECT_EQ(npc.attr_b, 32000) << "others than players keep their raw values";
        EXPECT_EQ(npc.attr_c, -7);
        EXPECT_EQ(npc.attr_d, 9);
    }
}

TEST_F(EvtcWriter, AttributesReachTheAgentTableClampedBothWays)
{
    // A character's raw attributes go into the file as they are, so far
    // beyond 16 bits they must stop at either end rather than wrap.
    AgentRecord* npc = fightfx::live_agent(70, AGENT_KIND_CHARACTER, 0);
    npc->species = SPECIES;
    static f32 base[22];
    base[3 - 1] = 1.0e6f;
    base[7 - 1] = -1.0e6f;
    npc->attributes[0] = base;
    ASSERT_EQ(combat_write_log_agent(cs, npc, job.agents, job.events, 1), 1);
    // The agent stays in the shared world, so the pointer to the test's array is taken out again
    // once the entry is written.
    npc->attributes[0] = nullptr;
    EvtcReadResult r = evtc_read(write(EVTC_MAP_RECORDED));
    ASSERT_EQ(r.problem, "");
    ASSERT_EQ(r.agents.size(), 1u);
    EXPECT_EQ(r.agents[0].attributes[0], 32767);
    EXPECT_EQ(r.agents[0].attributes[2], -32768);
    EXPECT_EQ(r.agents[0].attributes[3], -32768);
}

TEST_F(EvtcWriter, AnEmptyAgentTableKeepsNoEventThatWaitsForAnAgent)
{
    add(event(CAT_STRIKEDAMAGE, 0, ALICE, BOSS, STRIKE, 500));
    // In hand_built_fight the same event is kept; here no agent is in the table, so it is dropped.
    add(kept_if_logged(0, 0, 503));
    add(kept_if_logged(ALICE, BOSS, 504));
    EvtcReadResult r = evtc_read(write(EVTC_MAP_RECORDED));
    ASSERT_EQ(r.problem, "");
    EXPECT_EQ(r.agents.size(), 0u);
    EXPECT_EQ(r.skills_offset, 24u);
    EXPECT_EQ(r.events[0].skill(), (u32)STRIKE);
    EXPECT_NE(r.events[1].skill(), 503u);
    EXPECT_NE(r.events[1].skill(), 504u);
}

TEST_F(EvtcWriter, AFailedWriteReturnsZeroAndSaysWhy)
{
    hand_built_fight();
    std::wstring path = root + L"\\read_only";
    write_file(path, { 1, 2, 3 });
    FILE* file = _wfopen(path.c_str(), L"rb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(evtc_write_file(file, &job, EVTC_MAP_RECORDED), 0u);
    fclose(file);
    EXPECT_NE(log_text().find("error: fwrite failed, error "), std::string::npos);
}

TEST_F(EvtcWriter, TheArchiveInflatesToTheExactEvtcBytes)
{
    hand_built_fight();
    std::wstring path = root + L"\\20260304-050607";
    FILE* file = _wfopen(path.c_str(), L"w+b");
    ASSERT_NE(file, nullptr);
    ASSERT_GT(evtc_write_file(file, &job, EVTC_MAP_RECORDED), 0u);
    fclose(file);
    std::vector<u8> raw = read_file(path);
    ASSERT_EQ(evtc_store_archive(path.c_str()), 1);
    EXPECT_FALSE(file_exists(path));
    ZipReadResult z = zip_read_single_entry(read_file(path + L".zevtc"));
    ASSERT_EQ(z.problem, "");
    EXPECT_EQ(z.entries, 1u);
    EXPECT_EQ(z.name, "20260304-050607");
    EXPECT_EQ(z.method, 8u);
    EXPECT_TRUE(z.content == raw);
    EXPECT_EQ(evtc_read(z.content).problem, "");
}

// --- the save thread ---------------------------------------------------------------------

i64 stop_time()
{
    struct tm local = {};
    local.tm_year = 126, local.tm_mon = 2, local.tm_mday = 4;
    local.tm_hour = 5, local.tm_min = 6, local.tm_sec = 7, local.tm_isdst = -1;
    return (i64)mktime(&local);
}

// Leaves four bytes in the file and reports failure with 0, so the save has a partial raw file to
// keep.
u64 failing_writer(FILE* file, LogSaveJob*, u32)
{
    fwrite("EVTC", 1, 4, file);
    return 0;
}

// Runs whole saves on their own thread. heap_job moves the fight into a job on the heap, the
// settings send the log to the scratch root, and evtc_save_writer lets a test put its own function
// in place of the writer.
class EvtcSaveThread : public EvtcWriter {
protected:
    NameRecord subject = {};
    LogSaveJob* heap_job()
    {
        auto* j = (LogSaveJob*)heap_alloc(sizeof(LogSaveJob));
        *j = job;
        job.events = job.agents = nullptr; // the save owns them now
        j->stop_time = stop_time();
        snprintf(subject.text, sizeof(subject.text), "%s", "Boss<1>");
        j->subject_name = &subject;
        j->player_name = (wchar_t*)heap_alloc(FIGHT_TEXT_CHARS * sizeof(wchar_t));
        j->guild_text = (wchar_t*)heap_alloc(FIGHT_TEXT_CHARS * sizeof(wchar_t));
        j->player_name[0] = j->guild_text[0] = 0;
        j->path = (wchar_t*)heap_alloc(2 * EVTC_PATH_CHARS * sizeof(wchar_t));
        j->path[0] = 0;
        return j;
    }
    void SetUp() override
    {
        EvtcWriter::SetUp();
        SettingsBlock* s = &main_state_get()->settings;
        swprintf(s->boss_encounter_path, SETTINGS_PATH_CHARS, L"%ls", root.c_str());
        s->boss_encounter_npc_dirs = 1;
        s->boss_encounter_player_dirs = s->boss_encounter_guild_dirs = 0;
    }
    void TearDown() override
    {
        // Done here and not in the tests, so the real writer returns even after a failed ASSERT.
        evtc_save_writer = evtc_write_file;
        EvtcWriter::TearDown();
    }
    // The subject "Boss<1>" loses its brackets, and the species is added because the NPC folder
    // setting is on.
    std::wstring raw_path() const { return root + L"\\ostrel.cbtlogs\\Boss1 (4242)\\20260304-050607"; }
};

TEST_F(EvtcSaveThread, ASavedFightIsAnnouncedArchivedAndTheRawFileRemoved)
{
    hand_built_fight();
    // Must be counted before heap_job takes the pool away. The announced number is that of the
    // whole pool, 11, including the two events that are not written.
    u32 events = block_pool_count(job.events);
    ASSERT_EQ(evtc_save_start(heap_job()), 1);
    // The name may change before the thread looks: the job holds its copy.
    snprintf(subject.text, sizeof(subject.text), "%s", "Someone else");
    ASSERT_TRUE(wait_until([] { return evtc_saves_in_flight() == 0; }));

    std::string engine = channel_text(MSGLOG_ENGINE);
    EXPECT_NE(engine.find("evtc: <c=#FFFF60>logged for npc: 4242</c>, agents: 3, events: " + std::to_string(events)),
              std::string::npos)
        << engine;
    EXPECT_NE(engine.find("evtc: <c=#60FF60>" + utf8(raw_path()) + ".zevtc saved</c>"), std::string::npos) << engine;
    EXPECT_FALSE(file_exists(raw_path()));
    ZipReadResult z = zip_read_single_entry(read_file(raw_path() + L".zevtc"));
    ASSERT_EQ(z.problem, "");
    EvtcReadResult r = evtc_read(z.content);
    ASSERT_EQ(r.problem, "");
    EXPECT_EQ(r.species, SPECIES);
    EXPECT_EQ(r.agents.size(), 3u);
}

TEST_F(EvtcSaveThread, AGameThatDidNotMatchGetsNoLog)
{
    hand_built_fight();
    // The channel may hold lines of earlier tests, so the whole text is compared before and after.
    std::string engine_before = channel_text(MSGLOG_ENGINE);
    main_state_get()->client_outdated = 1;
    ASSERT_EQ(evtc_save_start(heap_job()), 1);
    ASSERT_TRUE(wait_until([] { return evtc_saves_in_flight() == 0; }));
    // Reset only when the save is over, since it runs on another thread and may read the flag
    // late.
    main_state_get()->client_outdated = 0;
    EXPECT_FALSE(file_exists(root + L"\\ostrel.cbtlogs"));
    EXPECT_EQ(channel_text(MSGLOG_ENGINE), engine_before) << "nothing announced";
}

TEST_F(EvtcSaveThread, AFailedWriteKeepsTheRawFileAndWritesNoSavedLine)
{
    hand_built_fight();
    evtc_save_writer = failing_writer;
    // Counts the lines instead of looking for one, since earlier saves may have left theirs in the
    // channel.
    auto saved_lines = [] {
        std::string engine = channel_text(MSGLOG_ENGINE);
        size_t n = 0;
        for (size_t at = engine.find(".zevtc saved"); at != std::string::npos; at = engine.find(".zevtc saved", at + 1))
            n++;
        return n;
    };
    size_t saved_before = saved_lines();
    ASSERT_EQ(evtc_save_start(heap_job()), 1);
    ASSERT_TRUE(wait_until([] { return evtc_saves_in_flight() == 0; }));
    std::string line = "failed to write \"" + utf8(raw_path()) + "\"; raw log kept";
    EXPECT_NE(channel_text(MSGLOG_ERRORS).find("<c=#FF6060>error</c>: " + line), std::string::npos);
    EXPECT_NE(log_text().find("error: " + line), std::string::npos);
    EXPECT_TRUE(read_file(raw_path()) == std::vector<u8>({ 'E', 'V', 'T', 'C' }));
    EXPECT_FALSE(file_exists(raw_path() + L".zevtc"));
    EXPECT_FALSE(file_exists(raw_path() + L".tmp.zip"));
    EXPECT_EQ(saved_lines(), saved_before);
}


// Set on the save thread and read by the test after the wait; a plain function used as writer has
// nowhere else to keep it.
u32 classes_seen;
u64 classes_writer(FILE* file, LogSaveJob* job, u32 map_classes)
{
    classes_seen = map_classes;
    return evtc_write_file(file, job, map_classes);
}

TEST_F(EvtcSaveThread, TheMapClassesAreThoseOfTheHandOver)
{
    hand_built_fight();
    evtc_save_writer = classes_writer;
    classes_seen = 0;
    cs->map_pve = 1;
    cs->message_value_50 = 3;
    // The classes have to be taken inside this call: the two values change right after it, perhaps
    // before the thread has started.
    ASSERT_EQ(evtc_save_start(heap_job()), 1);
    cs->map_pve = 0; // the player leaves before the thread writes
    cs->message_value_50 = 0;
    ASSERT_TRUE(wait_until([] { return evtc_saves_in_flight() == 0; }));
    EXPECT_EQ(classes_seen, (u32)(EVTC_MAP_RECORDED | MAP_CLASS_PVE | EVTC_MAP_MESSAGE_VALUE));
}

u32 running_here_seen, in_flight_seen;
u64 running_here_writer(FILE* file, LogSaveJob* job, u32 map_classes)
{
    running_here_seen = evtc_save_running_here();
    in_flight_seen = evtc_saves_in_flight();
    return evtc_write_file(file, job, map_classes);
}

// What the crash finish needs to wait for the saves of other threads only.
TEST_F(EvtcSaveThread, ASaveThreadKnowsItRunsASaveAndOtherThreadsDoNot)
{
    hand_built_fight();
    evtc_save_writer = running_here_writer;
    running_here_seen = in_flight_seen = 0;
    ASSERT_EQ(evtc_save_start(heap_job()), 1);
    // Asked while the save may still be running: the answer concerns the calling thread, not the
    // process.
    EXPECT_EQ(evtc_save_running_here(), 0u);
    ASSERT_TRUE(wait_until([] { return evtc_saves_in_flight() == 0; }));
    EXPECT_EQ(running_here_seen, 1u);
    // The count includes the save that asks. A save waiting for zero would wait for itself, which
    // is why it needs to know its own share.
    EXPECT_EQ(in_flight_seen, 1u);
    EXPECT_EQ(evtc_save_running_here(), 0u);
}

// The last resort: no folder of the log chain can be made, so the events go
// into a raw file in the add-on folder, and an error line says where.
TEST_F(EvtcSaveThread, WithNoLogFolderTheLogIsKeptRawInTheAddonFolder)
{
    hand_built_fight();
    std::wstring blocker = root + L"\\blocker";
    ASSERT_TRUE(write_file(blocker, { 0 }));
    SettingsBlock* s = &main_state_get()->settings;
    swprintf(s->boss_encounter_path, SETTINGS_PATH_CHARS, L"%ls", blocker.c_str());
    std::wstring addon = root + L"\\addon";
    ASSERT_TRUE(CreateDirectoryW(addon.c_str(), nullptr));
    MainState* ms = main_state_get();
    wchar_t* kept_addon = ms->addon_folder;
    ms->addon_folder = &addon[0];
    ASSERT_EQ(evtc_save_start(heap_job()), 1);
    ASSERT_TRUE(wait_until([] { return evtc_saves_in_flight() == 0; }));
    // Only after the wait, because the save thread may read the folder until then; the addon
    // string has to live as long too.
    ms->addon_folder = kept_addon;

    std::wstring kept = addon + L"\\20260304-050607.evtc";
    EvtcReadResult r = evtc_read(read_file(kept));
    ASSERT_EQ(r.problem, "");
    EXPECT_EQ(r.species, SPECIES);
    EXPECT_EQ(r.agents.size(), 3u);
    std::string line = "no log folder could be made; the log is kept as \"" + utf8(kept) + "\"";
    EXPECT_NE(channel_text(MSGLOG_ERRORS).find("<c=#FF6060>error</c>: " + line), std::string::npos)
        << channel_text(MSGLOG_ERRORS);
    EXPECT_NE(log_text().find("error: " + line), std::string::npos);
    EXPECT_FALSE(file_exists(kept + L".zevtc"));
}

} // namespace
