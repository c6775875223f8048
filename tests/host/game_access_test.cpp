/*
 * Checks the functions that read a game's memory and call its functions, using hand-built byte
 * buffers in place of the game's objects. A test puts stub functions or offsets into pattern
 * slots, writes fields at fixed offsets with put, calls the reader and compares the result. The
 * stubs report back through the file-wide call counter and argument array. Failure paths are
 * driven with null, with an unmapped page and with objects placed across the edge of an unreadable
 * page. The combat state and the clock source are shared, so the timing, gear and clock-wrap tests
 * put back what they replaced.
 */
#include <gtest/gtest.h>
#include <cmath>
#include <thread>
#include "foundation/clock.h"
#include "foundation/fault_guard.h"
#include "foundation/heap.h"
#include "tests/combat/fake_game.h"
#include "combat/game_readers.h"

namespace {

using fake::put;

// Stubs add to this without any locking, so those that count belong on the test's own thread.
// Tests also zero it midway, to show that the calls after that point reached no stub.
u32 calls;
// SetUp does not clear this, so an entry means something only after a stub has run in the same
// test.
u64 last_args[4];

// Takes three integer arguments and gives back a recognisable value, so one call shows both that
// the arguments arrived in order and that the wrapper returns the result unchanged.
u64 record_call3(u64 a, u64 b, u64 c)
{
    calls++;
    last_args[0] = a, last_args[1] = b, last_args[2] = c;
    return 0x1234;
}

// Ten times the level makes the argument visible in the result: level 100 comes back as 1000.
u64 level_function(u64 level)
{
    calls++;
    return level * 10;
}

// A valid pointer to an empty string, which the wrapper is expected to report as null. The array
// is static because the pointer must outlive the call.
const wchar_t* guild_name_empty(void*)
{
    static const wchar_t empty[] = L"";
    return empty;
}

const wchar_t* guild_name_real(void*)
{
    return L"Guild";
}

// Keeps its first argument, which is where a virtual call passes the object, so the test can check
// that the wrapper handed over the right one.
u64 vcall_result(void* object)
{
    calls++;
    last_args[0] = (u64)object;
    return 0xBEEF;
}

// The three transform stubs write different triples (1, 4 or 7 first), so the first component
// alone tells which table entry was called. They return 0 while the wrappers are expected to
// return 1, so a wrapper's result is not the stub's.
int transform_position(void*, f32* out)
{
    out[0] = 1, out[1] = 2, out[2] = 3;
    return 0;
}
int transform_facing(void*, f32* out)
{
    out[0] = 4, out[1] = 5, out[2] = 6;
    return 0;
}
int transform_velocity(void*, f32* out)
{
    out[0] = 7, out[1] = 8, out[2] = 9;
    return 0;
}

class GameAccess : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Slots outlive a single test, so a stub left by the test before would otherwise still be
        // called.
        fake::clear_slots();
        calls = 0;
        fake::combat();
    }
};

TEST_F(GameAccess, UnresolvedSlotsGiveZeroAndCallNothing)
{
    // A real object rather than null, so that for the calls taking it the fallback cannot be put
    // down to a null argument.
    alignas(16) u8 object[64] = {};
    f32 v[3];
    u32 a, b;
    EXPECT_EQ(game_agent_from_id(5), nullptr);
    EXPECT_EQ(game_character_get_player(object), nullptr);
    EXPECT_EQ(game_get_context(), nullptr);
    EXPECT_EQ(game_attach_thread(1, 2, 3, 4), 0u);
    EXPECT_EQ(game_get_roster(object), nullptr);
    EXPECT_EQ(game_roster_entry_is_member(object), 0u);
    EXPECT_EQ(game_get_squad(), nullptr);
    EXPECT_EQ(game_guild_get_name(object), nullptr);
    EXPECT_EQ(game_get_content_tables(), nullptr);
    EXPECT_EQ(game_content_lookup(63, 5), nullptr);
    EXPECT_EQ(game_content_lookup_b(142, 5), nullptr);
    EXPECT_EQ(game_item_attribute_scale(object), 0.0f);
    EXPECT_EQ(game_skill_read_timings(object), 0);
    EXPECT_EQ(game_text_from_id(5), nullptr);
    EXPECT_EQ(game_text_decode(object, nullptr, nullptr), 0u);
    EXPECT_EQ(game_get_build(), 0u);
    EXPECT_EQ(game_get_ping(&a, &b), 0);
    EXPECT_EQ(game_get_frame_rate(4, 3), 0u);
    EXPECT_EQ(game_character_get_master(object), nullptr);
    EXPECT_EQ(game_roster_find_player(object, object), nullptr);
    EXPECT_EQ(game_profession_name_text(1, 0), nullptr);
    EXPECT_EQ(game_level_scale(0, 80), 0u);
    EXPECT_EQ(game_player_get_guild(object), nullptr);
    EXPECT_EQ(game_player_get_build(object), nullptr);
    EXPECT_EQ(game_object_get_agent(object), nullptr);
    EXPECT_EQ(game_transform_get_position(object, v), 0);
    EXPECT_EQ(game_transform_get_facing(object, v), 0);
    EXPECT_EQ(game_transform_get_velocity(object, v), 0);
}

TEST_F(GameAccess, DirectCallsPassArgumentsAndGuardInputs)
{
    fake::install();
    fake::set_slot(PR_CONTENT_LOOKUP, (void*)record_call3);
    EXPECT_EQ(game_content_lookup(63, 77), (void*)0x1234);
    // The cast binds before the addition, so this is eight bytes past the start of the tables,
    // whatever their element type.
    EXPECT_EQ(last_args[0], (u64)fake::content_tables + 8);
    EXPECT_EQ(last_args[1], 63u);
    EXPECT_EQ(last_args[2], 77u);
    // The lookup above has already counted one call, so the count starts again before the refused
    // one.
    calls = 0;
    EXPECT_EQ(game_content_lookup(63, 0), nullptr);
    EXPECT_EQ(calls, 0u) << "id 0 is never looked up";

    // The four level functions sit in consecutive slots, and the first argument of
    // game_level_scale picks one of them.
    for (int i = 0; i < 4; i++)
        fake::set_slot(PR_LEVEL_FUNCTIONS + i, (void*)level_function);
    calls = 0;
    // Index 3 and level 100 are accepted, while index 4 and level 101 are each refused with 0. The
    // single call counted afterwards shows that the refusals happen before the function is
    // reached.
    EXPECT_EQ(game_level_scale(3, 100), 1000u);
    EXPECT_EQ(game_level_scale(4, 10), 0u);
    EXPECT_EQ(game_level_scale(0, 101), 0u);
    EXPECT_EQ(calls, 1u);

    fake::set_slot(PR_GUILD_GET_NAME, (void*)guild_name_empty);
    // The stubs ignore their argument, so the guild only has to be non-null.
    alignas(8) u8 guild[8] = {};
    EXPECT_EQ(game_guild_get_name(guild), nullptr);
    fake::set_slot(PR_GUILD_GET_NAME, (void*)guild_name_real);
    EXPECT_STREQ(game_guild_get_name(guild), L"Guild");
    // The stub in the slot would answer "Guild" for any argument, so null here shows that the
    // wrapper tests the pointer before it calls.
    EXPECT_EQ(game_guild_get_name(nullptr), nullptr);
}

TEST_F(GameAccess, VirtualCallsReadTheObjectsFunctionTable)
{
    // Stands for a virtual function table. The object's first eight bytes point to it and each
    // entry is eight bytes wide, so a byte offset divided by 8 gives the index.
    void* table[32] = {};
    alignas(16) u8 object[64] = {};
    put<u64>(object, 0, (u64)table);
    table[0x30 / 8] = (void*)vcall_result;
    table[2] = (void*)vcall_result; // entry 2: the owner's agent
    // This slot holds a byte offset into the table, not a function address: 0x30 is entry 6. The
    // agent call below uses the fixed entry 2 instead and needs no slot.
    fake::set_slot_value(PR_CHARACTER_GET_MASTER_VT, 0x30);
    EXPECT_EQ(game_character_get_master(object), (void*)0xBEEF);
    EXPECT_EQ(last_args[0], (u64)object);
    EXPECT_EQ(game_object_get_agent(object), (void*)0xBEEF);

    // 0x38 is entry 7, still zero from the initialiser.
    fake::set_slot_value(PR_CHARACTER_GET_MASTER_VT, 0x38); // null entry
    calls = 0;
    EXPECT_EQ(game_character_get_master(object), nullptr);
    put<u64>(object, 0, 0); // null table
    EXPECT_EQ(game_object_get_agent(object), nullptr);
    put<u64>(object, 0, (u64)fake::unmapped_page()); // table in unmapped memory
    EXPECT_EQ(game_object_get_agent(object), nullptr);
    // Covers the three calls since the reset: a null entry, a null table and an unmapped table.
    EXPECT_EQ(calls, 0u);

    // Position at base + 0x38, facing at base − 8, velocity at base.
    put<u64>(object, 0, (u64)table);
    // With base 0x40 the position is at 0x78 (entry 15), the facing at 0x38 (entry 7) and the
    // velocity at 0x40 (entry 8). Changing the base moves the three together.
    fake::set_slot_value(PR_TRANSFORM_READERS_VT, 0x40);
    table[0x78 / 8] = (void*)transform_position;
    table[0x38 / 8] = (void*)transform_facing;
    table[0x40 / 8] = (void*)transform_velocity;
    f32 v[3];
    ASSERT_EQ(game_transform_get_position(object, v), 1);
    EXPECT_EQ(v[0], 1.0f);
    ASSERT_EQ(game_transform_get_facing(object, v), 1);
    EXPECT_EQ(v[0], 4.0f);
    ASSERT_EQ(game_transform_get_velocity(object, v), 1);
    EXPECT_EQ(v[0], 7.0f);
}

// The timing holder the fake game hands out while its timing call runs.
alignas(16) u8 timing_holder[0x40];
// Two packed records of nine bytes each: a type byte, then a 16-bit time in milliseconds at offset
// 1. The second starts at byte 9, so its time is at the unaligned offset 10.
u8 timing_records[18];

// Stands in for the game's timing function. It writes three floats into the work area on each pass
// and reports a holder through skill_timing_holder_store, as the capture site would.
u64 read_timings(u8* work, void** def_place, u64 pass)
{
    (void)def_place;
    f32 a = 0.7f, b = 0.9f, c = 2.5f;
    memcpy(work + 36, &a, 4);
    memcpy(work + 40, &b, 4);
    memcpy(work + 44, &c, 4);
    // Pass 0 hands over the holder and a later pass hands over null, so the test can tell the
    // holder kept from the first pass from the one kept afterwards.
    skill_timing_holder_store(pass ? nullptr : timing_holder);
    return 0;
}

TEST_F(GameAccess, SkillTimingsFromTheHolderRecords)
{
    CombatState* cs = fake::combat();
    content_minimal_skill_table(cs);
    // A two-entry table so that skill 1 has its own record.
    SkillRecord* table = (SkillRecord*)heap_alloc(2 * sizeof(SkillRecord));
    // Starts the records at zero, so a non-zero field found later was put there by the read.
    memset(table, 0, 2 * sizeof(SkillRecord));
    SkillRecord* old = cs->skills;
    // Table and count are replaced as a pair: skill 1 uses the second record, which a one-entry
    // table does not have.
    cs->skills = table;
    cs->skill_count = 2;

    alignas(16) u8 def[0x80] = {};
    alignas(16) u8 details[0x80] = {};
    // The id at 0x28 selects the record to fill, here table[1]. The fields at 0x58 and 0x60 are
    // the ones read by game_skilldef_is_buff and game_skilldef_get_details.
    put<u32>(def, 0x28, 1);
    put<u16>(def, 0x58, 0);
    put<u64>(def, 0x60, (u64)details);
    put<u8>(details, 0x72, 1);
    // Type 0 with 1500 ms is expected as a return_time of 1.5 s, and type 1 with 250 ms as an
    // expected_time of 0.25 s.
    timing_records[0] = 0;
    put<u16>(timing_records, 1, 1500);
    timing_records[9] = 1;
    put<u16>(timing_records, 10, 250);
    // The holder keeps its record count at 0x2C and the pointer to the packed records at 0x30.
    put<u32>(timing_holder, 0x2C, 2);
    put<u64>(timing_holder, 0x30, (u64)timing_records);
    fake::set_slot(PR_SKILL_READ_TIMINGS, (void*)read_timings);

    ASSERT_EQ(game_skill_read_timings(def), 1);
    SkillRecord* s = &table[1];
    EXPECT_FLOAT_EQ(s->return_time, 1.5f);
    EXPECT_FLOAT_EQ(s->expected_time, 0.25f);
    // The cast time follows the type 0 record's 1.5 s, not the 0.7 that the stub wrote at offset
    // 36 of the work area. The other two floats, 0.9 and 2.5, do come through from offsets 40 and
    // 44.
    EXPECT_FLOAT_EQ(s->cast_time, 1.5f);
    EXPECT_FLOAT_EQ(s->alternative_time, 0.9f);
    EXPECT_FLOAT_EQ(s->timing_value, 2.5f);
    EXPECT_EQ(s->timing_flags, 1);
    EXPECT_EQ(s->timing_holder, (void*)timing_holder);
    EXPECT_EQ(s->timing_holder_after, nullptr);
    EXPECT_EQ(s->timings_read, 1);

    // The shared state goes back to its old table before the temporary one is freed, so it does
    // not keep a pointer to released memory.
    cs->skills = old;
    cs->skill_count = 1;
    heap_free(table);
}

// The game's timing function as a script per skill id: the holder its
// capture site hands over on the first pass (null: the site is skipped), and
// ordering points before and after that capture.
struct TimingScript {
    void* holder;
    void (*before_capture)();
    void (*after_capture)();
};
// Indexed by skill id. An entry left at zero has no holder and no hooks, so a read of that skill
// captures nothing.
TimingScript timing_script[3];

// Plays the script of the skill being read. On pass 0 it runs the before hook, the capture and the
// after hook in that order, which lets a test stop a thread on either side of its capture.
u64 scripted_timings(u8*, void** def_place, u64 pass)
{
    u32 id = fake::get<u32>(*def_place, 0x28);
    // An id outside the script falls back to entry 0, which keeps the index within the array.
    const TimingScript& step = timing_script[id < 3 ? id : 0];
    // Later passes do nothing, so the hooks run once per read and the holder of the first pass is
    // not replaced.
    if (pass)
        return 0;
    if (step.before_capture)
        step.before_capture();
    if (step.holder)
        skill_timing_holder_store(step.holder);
    if (step.after_capture)
        step.after_capture();
    return 0;
}

// Three skills with their own records, and two holders of the game: A with
// a (0, 1500 ms) record, B with a (1, 250 ms) record.
class SkillTimingHolder : public GameAccess {
protected:
    SkillRecord* table = nullptr;
    // The shared state's own table, borrowed for the length of a test and put back by TearDown.
    SkillRecord* old = nullptr;
    // Each definition takes 0x80 bytes, a multiple of 16, so all three rows keep the alignment.
    alignas(16) u8 defs[3][0x80] = {};
    alignas(16) u8 details[0x80] = {};
    alignas(16) u8 holder_a[0x40] = {}, holder_b[0x40] = {};
    // Room for exactly one packed record per holder: the type byte, the 16-bit time at offset 1
    // and six bytes these tests leave at zero.
    u8 records_a[9] = {}, records_b[9] = {};

    void SetUp() override
    {
        // Has to come first: it clears the slots, and would wipe the timing function set at the
        // end of this method.
        GameAccess::SetUp();
        CombatState* cs = fake::combat();
        content_minimal_skill_table(cs);
        table = (SkillRecord*)heap_alloc(3 * sizeof(SkillRecord));
        memset(table, 0, 3 * sizeof(SkillRecord));
        old = cs->skills;
        cs->skills = table;
        cs->skill_count = 3;
        for (u32 id = 0; id < 3; id++) {
            put<u32>(defs[id], 0x28, id);
            put<u64>(defs[id], 0x60, (u64)details);
        }
        // The type byte stays 0, so A's time is read as a return time, while B's type 1 makes its
        // 250 ms an expected time. The two holders therefore fill different fields.
        put<u16>(records_a, 1, 1500);
        records_b[0] = 1;
        put<u16>(records_b, 1, 250);
        put<u32>(holder_a, 0x2C, 1);
        put<u64>(holder_a, 0x30, (u64)records_a);
        put<u32>(holder_b, 0x2C, 1);
        put<u64>(holder_b, 0x30, (u64)records_b);
        // The script is global but points at holders inside the fixture object, which is gone once
        // its test ends, so old entries must not survive into the next test.
        memset(timing_script, 0, sizeof(timing_script));
        fake::set_slot(PR_SKILL_READ_TIMINGS, (void*)scripted_timings);
    }

    // GoogleTest runs this even when an ASSERT has ended the test early, so the shared state gets
    // its table back before this one is freed.
    void TearDown() override
    {
        CombatState* cs = fake::combat();
        cs->skills = old;
        cs->skill_count = 1;
        heap_free(table);
    }
};

// Both reads run on one thread, so a holder left over from skill 1 would show up as 1.5 s in skill
// 2. Without a capture the times stay 0, yet the read still counts as done and sets timings_read.
TEST_F(SkillTimingHolder, ACallWhoseCaptureIsSkippedGetsNoHolder)
{
    timing_script[1].holder = holder_a;
    timing_script[2].holder = nullptr;
    ASSERT_EQ(game_skill_read_timings(defs[1]), 1);
    ASSERT_EQ(game_skill_read_timings(defs[2]), 1);
    EXPECT_EQ(table[1].timing_holder, (void*)holder_a);
    EXPECT_FLOAT_EQ(table[1].return_time, 1.5f);
    EXPECT_EQ(table[2].timing_holder, nullptr) << "the holder of the skill read before";
    EXPECT_EQ(table[2].return_time, 0.0f);
    EXPECT_EQ(table[2].cast_time, 0.0f);
    EXPECT_EQ(table[2].timings_read, 1);
}

HANDLE worker_captured, game_captured;
// The worker's after hook. It signals before it waits, because the game thread does not capture
// until it sees that signal; the other order would leave both waiting until the 30 second limit.
void signal_worker_captured_and_wait()
{
    SetEvent(worker_captured);
    WaitForSingleObject(game_captured, 30000);
}
void wait_for_worker_capture() { WaitForSingleObject(worker_captured, 30000); }
void signal_game_captured() { SetEvent(game_captured); }

// Two threads read timings at once: the worker's capture comes first, the
// game thread's lands before the worker reads its holder back.
TEST_F(SkillTimingHolder, EachThreadReadsTheHolderItsOwnCallCaptured)
{
    // Manual-reset events that start unset. Once set they stay set, so a thread that reaches its
    // wait late still passes.
    worker_captured = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    game_captured = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The worker stores B and signals, the main thread then stores A and signals, and only after
    // that does the worker read its holder back. With one holder place for both threads, skill 2
    // would get A and a return time of 1.5.
    timing_script[2] = { holder_b, nullptr, signal_worker_captured_and_wait };
    timing_script[1] = { holder_a, wait_for_worker_capture, signal_game_captured };
    std::thread worker([&] { game_skill_read_timings(defs[2]); });
    game_skill_read_timings(defs[1]);
    // The join comes before the handles are closed and before table[2] is checked, since the
    // worker uses both.
    worker.join();
    CloseHandle(worker_captured);
    CloseHandle(game_captured);

    EXPECT_EQ(table[1].timing_holder, (void*)holder_a);
    EXPECT_FLOAT_EQ(table[1].return_time, 1.5f);
    EXPECT_EQ(table[2].timing_holder, (void*)holder_b) << "took the other thread's holder";
    EXPECT_FLOAT_EQ(table[2].expected_time, 0.25f);
    EXPECT_EQ(table[2].return_time, 0.0f);
}

// The agent's transform reader gives all bits set on a fault; what uses a
// transform takes that as none, without touching memory (no fault reported).
TEST_F(GameAccess, AFaultedTransformReadsAsNone)
{
    // The offset is set so that the getters below cannot give 0 merely because their slot is
    // unresolved.
    fake::set_slot_value(PR_TRANSFORM_READERS_VT, 0x40);
    void* faulted = (void*)game_agent_get_transform(fake::unmapped_page());
    ASSERT_EQ((u64)faulted, ~0ull);
    // Taken after the transform read above, which itself goes into unmapped memory, so that only
    // faults from the calls below would count.
    LONG faults = fault_guard_caught_count;
    f32 v[3] = {};
    EXPECT_EQ(game_transform_is_valid(faulted), 0u);
    EXPECT_EQ(game_transform_get_position(faulted, v), 0);
    EXPECT_EQ(game_transform_get_facing(faulted, v), 0);
    EXPECT_EQ(game_transform_get_velocity(faulted, v), 0);
    EXPECT_EQ(fault_guard_caught_count, faults) << "a faulted transform was read through";
}

// Every simple reader against an object of the game's layout, against null
// and against unmapped memory.
TEST_F(GameAccess, SimpleReadersReadTheirFieldOrGiveTheirFallback)
{
    // One reader with the offset and byte width of its field, and the value it gives when the
    // object cannot be read.
    struct Case {
        const char* name;
        u64 (*read)(const void*);
        u32 offset;
        u32 width;
        u64 fallback;
    };
// Wraps each reader in a lambda without captures, which converts to a plain function pointer and
// widens the reader's own return type to u64. The reader's name becomes the failure message.
#define R(fn, off, w, fb) { #fn, [](const void* o) -> u64 { return (u64)fn(o); }, off, w, fb }
    // Most fallbacks are 0, but some are not: 0xFFFF for two type fields, 4 for the default
    // attitude, 255 for the agent flags and all bits set for the transform. Code that tests for a
    // failed read has to use the matching value.
    const Case cases[] = {
        R(game_bufflist_get_entries, 0x28, 8, 0), R(game_bufflist_get_count, 0x20, 4, 0),
        R(game_buff_get_pending, 0x0C, 4, 0), R(game_buff_get_instance_id, 0x18, 4, 0),
        R(game_buff_get_active, 0x4C, 2, 0), R(game_agent_get_entity_link, 0x10, 8, 0),
        R(game_buff_get_id, 0x08, 4, 0), R(game_buff_get_start_time, 0x44, 4, 0),
        R(game_skilldetails_get_category, 0x14, 4, 0), R(game_content_get_u16_28, 0x28, 2, 0),
        R(game_item_get_def, 0x40, 8, 0), R(game_armor_get_infusions, 0xB0, 8, 0),
        R(game_armor_get_infusion_count, 0xB8, 2, 0), R(game_armor_get_statset, 0xA0, 8, 0),
        R(game_armor_get_upgrade, 0xC0, 8, 0), R(game_def_get_id, 0x28, 4, 0),
        R(game_itemdef_get_u32_4c, 0x4C, 4, 0), R(game_itemdef_get_u16_60, 0x60, 2, 0),
        R(game_content_get_u16_2c, 0x2C, 2, 0xFFFF), R(game_weapon_get_statset, 0xA8, 8, 0),
        R(game_weapon_get_infusions, 0xB8, 8, 0), R(game_weapon_get_infusion_count, 0xC0, 2, 0),
        R(game_weapon_get_upgrade1, 0xC8, 8, 0), R(game_weapon_get_upgrade2, 0xD0, 8, 0),
        R(game_mapdef_get_name_text, 0x168, 4, 0), R(game_mapdef_get_type, 0x2C, 2, 0),
        R(game_content_get_u16_3e, 0x3E, 2, 0), R(game_player_get_name, 0x68, 8, 0),
        R(game_content_get_u16_a8, 0xA8, 2, 0), R(game_skilldef_get_details, 0x60, 8, 0),
        R(game_skilldef_is_buff, 0x58, 2, 0), R(game_skilldef_get_name_text, 0x34, 4, 0),
        R(game_statset_get_buff, 0x50, 8, 0), R(game_skilldetails_get_record_120, 0x120, 8, 0),
        R(game_squad_get_member_count, 0x90, 4, 0), R(game_skilldetails_get_u8_72, 0x72, 1, 0),
        R(game_skilldetails_get_type, 0x18, 4, 0xFFFF), R(game_skilldetails_get_u32_70, 0x70, 4, 0),
        R(game_facts_get_array, 0x08, 8, 0), R(game_facts_get_count, 0x10, 2, 0),
        R(game_spec_is_elite, 0x38, 2, 0), R(game_spec_get_trait_count, 0x70, 2, 0),
        R(game_species_get_record_48, 0x48, 8, 0), R(game_species_get_mark, 0x44, 2, 0),
        R(game_species_get_name_text, 0x194, 4, 0), R(game_squad_get_active, 0xF0, 8, 0),
        R(game_squad_get_members, 0x98, 8, 0), R(game_team_get_default_attitude, 0x2C, 2, 4),
        R(game_team_get_entry_count, 0x68, 4, 0), R(game_trait_get_u32_38, 0x38, 4, 0),
        R(game_skill_get_timings, 0x30, 8, 0), R(game_skill_get_timing_count, 0x2C, 4, 0),
        R(game_agent_get_self, 0x38, 8, 0), R(game_agent_get_flags, 0x48, 1, 255),
        R(game_agent_get_instance_id, 0x0C, 2, 0), R(game_agent_get_transform, 0x50, 8, ~0ull),
        R(game_record_get_u32_14, 0x14, 4, 0), R(game_record_get_kind, 0x10, 4, 0),
        R(game_record_get_agent, 0x70, 8, 0),
    };
#undef R
    // Large enough for the furthest field in the table, which starts at 0x194 and ends before
    // 0x198.
    alignas(16) static u8 object[0x200];
    for (const Case& c : cases) {
        memset(object, 0, sizeof(object));
        // Each byte differs, so a reader that starts at the wrong offset or reads too few bytes
        // gives another value.
        u64 value = 0x0102030405060708ull;
        memcpy(object + c.offset, &value, c.width);
        // Little-endian order puts the low bytes in the field: a width of 2 expects 0x0708 and a
        // width of 4 expects 0x05060708. Width 8 is handled apart, because shifting a 64-bit value
        // by 64 is undefined.
        u64 expected = c.width == 8 ? value : value & ((1ull << (8 * c.width)) - 1);
        EXPECT_EQ(c.read(object), expected) << c.name;
        EXPECT_EQ(c.read(nullptr), c.fallback) << c.name << " on null";
        EXPECT_EQ(c.read(fake::unmapped_page()), c.fallback) << c.name << " on unmapped memory";
    }
}

TEST_F(GameAccess, FloatAndTwoStepReaders)
{
    alignas(16) u8 details[0x100] = {}, effect[0x40] = {}, rows[0x40] = {}, record_a8[0x20] = {};
    put<f32>(details, 0xA0, 1.25f);
    put<f32>(details, 0xA4, -2.0f);
    // Builds a chain: details at 0x20 leads to effect, and effect at 0x08 leads to rows, which
    // holds the row pointer and count. Modifiers and facts sit in effect itself, one step nearer.
    put<u64>(details, 0x20, (u64)effect);
    put<u64>(effect, 0x08, (u64)rows);
    // The repeated-digit values are returned as they are and not followed, so they need not be
    // valid addresses.
    put<u64>(rows, 0x10, 0xAAAA);
    put<u32>(rows, 0x18, 7);
    put<u64>(effect, 0x10, 0xBBBB);
    put<u16>(effect, 0x18, 3);
    put<u64>(effect, 0x20, 0xCCCC);
    put<u64>(details, 0xA8, (u64)record_a8);
    put<u64>(record_a8, 0x08, 0xDDDD);
    EXPECT_EQ(game_skilldetails_get_float_a0(details), 1.25f);
    EXPECT_EQ(game_skilldetails_get_float_a4(details), -2.0f);
    EXPECT_EQ(game_skilldetails_get_float_a0(fake::unmapped_page()), 0.0f);
    EXPECT_EQ(game_skilldetails_get_rows(details), 0xAAAAu);
    EXPECT_EQ(game_skilldetails_get_row_count(details), 7u);
    EXPECT_EQ(game_skilldetails_get_modifiers(details), 0xBBBBu);
    EXPECT_EQ(game_skilldetails_get_modifier_count(details), 3u);
    EXPECT_EQ(game_skilldetails_get_facts(details), 0xCCCCu);
    EXPECT_EQ(game_skilldetails_get_record_a8(details), 0xDDDDu);
    // The first step leads into unmapped memory.
    put<u64>(details, 0x20, (u64)fake::unmapped_page());
    // A fault partway along the chain gives the same 0 as an unreadable first object.
    EXPECT_EQ(game_skilldetails_get_rows(details), 0u);
    EXPECT_EQ(game_skilldetails_get_modifier_count(details), 0u);
    EXPECT_EQ(game_upgrade_get_statset(nullptr), 0u);
}

TEST_F(GameAccess, PointerReadersAndWriters)
{
    alignas(16) u8 object[0x300] = {};
    // These readers return an address inside the object, not a copy, so the result is valid only
    // as long as the object is.
    EXPECT_EQ(game_player_get_id(object), object + 0x78);
    EXPECT_EQ(game_guild_get_id(object), object + 0x1B4);
    EXPECT_EQ(game_squad_get_markers(object), object + 0x148);
    EXPECT_EQ((const u8*)game_roster_get_account_name(object), object + 0x280);
    // Null rather than the page address plus 0x78: the reader finds out that the memory is
    // unreadable before handing out an address in it.
    EXPECT_EQ(game_player_get_id(fake::unmapped_page()), nullptr);
    EXPECT_EQ(game_player_get_id(nullptr), nullptr);

    // A writer returns non-zero when the value was stored and 0 when the object is null or
    // unreadable.
    EXPECT_NE(game_buff_set_pending(object, 321), 0);
    EXPECT_EQ(fake::get<u32>(object, 0x0C), 321u);
    EXPECT_NE(game_species_set_mark(object, 2), 0);
    EXPECT_EQ(fake::get<u16>(object, 0x44), 2u);
    EXPECT_NE(game_content_set_u16_3e(object, 1), 0);
    EXPECT_EQ(fake::get<u16>(object, 0x3E), 1u);
    EXPECT_EQ(game_buff_set_pending(nullptr, 1), 0);
    EXPECT_EQ(game_species_set_mark(fake::unmapped_page(), 1), 0);

    // A made-up address with different digits in each half, since the record is stored and
    // compared but not read. The agent keeps it split: the low 32 bits, 0x56789ABC, at 0x4C and
    // the high 32 bits, 0x1234, at 0x34.
    auto* record = (AgentRecord*)0x123456789ABCull;
    EXPECT_EQ(game_agent_set_own_record(object, record), record);
    EXPECT_EQ(fake::get<u32>(object, 0x4C), 0x56789ABCu);
    EXPECT_EQ(fake::get<u32>(object, 0x34), 0x1234u);
    EXPECT_EQ(game_agent_get_own_record(object), record);
    EXPECT_EQ(game_agent_get_own_record(fake::unmapped_page()), nullptr);
    // Success returns the record that was stored, so null is how a failed write is told apart.
    EXPECT_EQ(game_agent_set_own_record(fake::unmapped_page(), record), nullptr);
}

TEST_F(GameAccess, BuffDurationsAndRemainingTime)
{
    alignas(16) u8 buff[0x60] = {};
    // A duration with all bits set is reported as 2147483647, the largest signed 32-bit value, and
    // does not count down even when the second argument is 1.
    put<u32>(buff, 0x40, 0xFFFFFFFFu);
    EXPECT_EQ(game_buff_get_duration(buff), 2147483647u);
    EXPECT_EQ(game_buff_get_remaining(buff, 0), 2147483647u);
    EXPECT_EQ(game_buff_get_remaining(buff, 1), 2147483647u);

    put<u32>(buff, 0x40, 5000);
    put<u16>(buff, 0x4C, 0);
    EXPECT_EQ(game_buff_get_remaining(buff, 0), 5000u) << "an inactive stack keeps its whole duration";
    // The real clock keeps running during the check, so the time is read before and after the call
    // to bound the answer.
    u64 t0 = tick_now();
    u32 now = (u32)t0;
    put<u32>(buff, 0x44, now - 1000);
    // The active flag is still 0, so it is the second argument that makes the reader count down:
    // 5000 ms less the 1000 already gone leaves 4000, or a little less by the time it is read.
    u32 forced = game_buff_get_remaining(buff, 1);
    u64 elapsed = tick_now() - t0;
    EXPECT_LE(forced, 4000u);
    EXPECT_GE(forced, 4000u - elapsed);
    put<u16>(buff, 0x4C, 1);
    // Started 6000 ms ago with a duration of 5000: the remainder has to stop at 0 and not wrap
    // round to a huge unsigned number.
    put<u32>(buff, 0x44, now - 6000);
    EXPECT_EQ(game_buff_get_remaining(buff, 0), 0u) << "expired";
    EXPECT_EQ(game_buff_get_remaining(fake::unmapped_page(), 1), 0u);
}

u32 fake_tick_reading;
// Takes the place of the clock's tick source, so that the test sets the time itself.
u32 read_fake_tick()
{
    return fake_tick_reading;
}

// The game stamps buffs with its 32-bit millisecond clock, which wraps every
// 49.7 days; a stack running across the wrap still has what is left of it.
TEST_F(GameAccess, RemainingTimeOfABuffRunningAcrossTheClockWrap)
{
    alignas(16) u8 buff[0x60] = {};
    put<u32>(buff, 0x40, 1000);
    put<u16>(buff, 0x4C, 1);
    // Starts 256 ms before the wrap. At 0xFFFFFF80, 128 ms have passed and 872 of 1000 are left;
    // at 0x100 it is 512 and 488; at 0x400 it is 1280, past the end.
    put<u32>(buff, 0x44, 0xFFFFFF00u);
    clock_source.read_tick = read_fake_tick;
    struct { u32 now, left; } cases[] = {
        { 0xFFFFFF80u, 872 }, // before the wrap
        { 0x00000100u, 488 }, // 512 ms later, after it
        { 0x00000400u, 0 },   // over
    };
    for (auto c : cases) {
        fake_tick_reading = c.now;
        EXPECT_EQ(game_buff_get_remaining(buff, 0), c.left) << std::hex << c.now;
    }
    // Without this, later tests would go on reading the frozen tick.
    clock_source_reset();
}

TEST_F(GameAccess, MaxStacksByStackingType)
{
    CombatState* cs = fake::combat();
    // Each stacking type constant gets its own number, so the cases below show which constant
    // leads to which limit.
    cs->constants.stacking_type_38134 = 1;
    cs->constants.stacking_type_740 = 2;
    cs->constants.stacking_type_1122 = 3;
    cs->constants.stacking_type_725 = 4;
    cs->constants.stacking_type_718 = 5;
    alignas(16) u8 details[0x40] = {};
    // A second argument of 0 gives 0 stacks, whatever the type.
    EXPECT_EQ(game_skilldetails_max_stacks(details, 0), 0u);
    // The first type allows 1 stack, the next two 25 and the last two 9. Type 77 matches none of
    // the constants and gives 999.
    struct { u32 type, stacks; } cases[] = { { 1, 1 }, { 2, 25 }, { 3, 25 }, { 4, 9 }, { 5, 9 }, { 77, 999 } };
    for (auto c : cases) {
        put<u32>(details, 0x0C, c.type);
        EXPECT_EQ(game_skilldetails_max_stacks(details, 1), c.stacks) << c.type;
    }
    // A count stored at 0x08 goes before the type: the type is still 77 from the last case, which
    // alone would give 999.
    put<u32>(details, 0x08, 12);
    EXPECT_EQ(game_skilldetails_max_stacks(details, 1), 12u);
    EXPECT_EQ(game_skilldetails_max_stacks(fake::unmapped_page(), 1), 1u);
}

TEST_F(GameAccess, GearKindFromTheKindRecord)
{
    CombatState* cs = fake::combat();
    // These values belong to the shared combat state, so they are kept here and copied back at the
    // end.
    u32 saved[4];
    memcpy(saved, cs->gear_kind_values, sizeof(saved));
    cs->gear_kind_values[0] = 10, cs->gear_kind_values[1] = 11, cs->gear_kind_values[2] = 12, cs->gear_kind_values[3] = 13;
    alignas(16) u8 def[0x40] = {}, record[0x40] = {};
    // Each of the first three kinds takes its gear number from another place in the record: kind
    // 10 from offset 12, kind 11 from 8 and kind 12 from 32. Kind 13 is always 160, and an unknown
    // kind gives 24.
    put<u16>(record, 12, 3);
    put<u16>(record, 8, 4);
    put<u16>(record, 32, 5);
    put<u64>(def, 0x30, (u64)record);
    struct { u16 kind; u32 gear; } cases[] = { { 10, 3 }, { 11, 4 }, { 12, 5 }, { 13, 160 }, { 99, 24 } };
    for (auto c : cases) {
        put<u16>(def, 0x2C, c.kind);
        EXPECT_EQ(game_itemdef_get_gear_kind(def), c.gear) << c.kind;
    }
    // The fourth kind needs no record read at all.
    put<u16>(def, 0x2C, 13);
    put<u64>(def, 0x30, (u64)fake::unmapped_page());
    EXPECT_EQ(game_itemdef_get_gear_kind(def), 160u);
    put<u16>(def, 0x2C, 10);
    // A kind whose record is unreadable or null gives 24, the same as an unknown kind, so a caller
    // cannot tell these apart.
    EXPECT_EQ(game_itemdef_get_gear_kind(def), 24u);
    put<u64>(def, 0x30, 0);
    EXPECT_EQ(game_itemdef_get_gear_kind(def), 24u);
    memcpy(cs->gear_kind_values, saved, sizeof(saved));
}

TEST_F(GameAccess, SquadMembersTeamsAndTraits)
{
    alignas(16) u8 squad[0x200] = {};
    // Members are 28 bytes apart, with a 16-byte id at the start and the subgroup, counted from
    // zero, at 0x14.
    u8 members[3 * 28] = {};
    for (int i = 0; i < 3; i++) {
        memset(members + 28 * i, 0x10 + i, 16);
        // Stores subgroups 0, 2 and 4, which are reported as 1, 3 and 5. Adding one keeps the
        // result 0 free to mean that no member has the id.
        put<u32>(members + 28 * i, 0x14, (u32)i * 2);
    }
    put<u32>(squad, 0x90, 3);
    put<u64>(squad, 0x98, (u64)members);
    u8 id[16];
    memset(id, 0x10, 16);
    EXPECT_EQ(game_squad_member_subgroup(squad, id), 1u) << "stored 0 is subgroup 1";
    memset(id, 0x12, 16);
    // The third member, two entries of 28 bytes past the start.
    EXPECT_EQ(game_squad_find_member(squad, id), members + 56);
    EXPECT_EQ(game_squad_member_subgroup(squad, id), 5u);
    memset(id, 0x55, 16);
    EXPECT_EQ(game_squad_member_subgroup(squad, id), 0u);
    put<u64>(squad, 0x98, (u64)fake::unmapped_page());
    EXPECT_EQ(game_squad_find_member(squad, id), nullptr);

    alignas(16) u8 team[0x40] = {}, table[0x80] = {}, other_a[0x20] = {}, other_b[0x20] = {};
    // Attitude entries are 16 bytes: the attitude in the first byte and, at 8, a pointer to the
    // other team, whose number is at 0x14.
    u8 entries[2 * 16] = {};
    put<u32>(other_a, 0x14, 7);
    put<u32>(other_b, 0x14, 9);
    entries[0] = 1;
    put<u64>(entries, 0x08, (u64)other_a);
    entries[16] = 2;
    put<u64>(entries + 16, 0x08, (u64)other_b);
    put<u64>(team, 0x30, (u64)table);
    // The default for a team that has no entry: looking up 5 finds neither 7 nor 9 and gives 3. A
    // null team gives 4 instead, since there is no table to take a default from.
    put<u16>(table, 0x2C, 3);
    put<u64>(table, 0x60, (u64)entries);
    put<u32>(table, 0x68, 2);
    EXPECT_EQ(game_team_attitude(team, 9), 2u);
    EXPECT_EQ(game_team_attitude(team, 7), 1u);
    EXPECT_EQ(game_team_attitude(team, 5), 3u);
    EXPECT_EQ(game_team_attitude(nullptr, 5), 4u);

    alignas(16) u8 trait[0x50] = {};
    u64 linked[1] = { 0x7777 };
    put<u64>(trait, 0x40, (u64)linked);
    // The skill is the first element of the array that 0x40 points to, and it is given only while
    // the field at 0x38 is 0.
    EXPECT_EQ(game_trait_get_skill(trait), 0x7777u);
    put<u32>(trait, 0x38, 1);
    EXPECT_EQ(game_trait_get_skill(trait), 0u);
}

TEST_F(GameAccess, ReadersThroughPatternOffsets)
{
    alignas(16) u8 character[0x100] = {};
    // The agent link lies 40 bytes before the offset held in the slot, so an offset of 0x50 reads
    // the field at 0x28.
    put<u64>(character, 0x50 - 40, 0xABCD);
    EXPECT_EQ(game_character_get_agent(character), 0u) << "no link offset yet";
    fake::set_slot_value(PR_CHARACTER_LINK_OFFSET, 0x50);
    EXPECT_EQ(game_character_get_agent(character), 0xABCDu);
    put<u16>(character, 0x22, 99);
    // With no offset set the reader gives 0 even though the field holds 99; it does not fall back
    // to reading at offset 0.
    EXPECT_EQ(game_object_get_u16_at_offset(character), 0u);
    fake::set_slot_value(PR_OBJECT_U16_OFFSET, 0x22);
    EXPECT_EQ(game_object_get_u16_at_offset(character), 99u);
    EXPECT_EQ(game_object_get_u16_at_offset(fake::unmapped_page()), 0u);
}

// The identity of an agent (instance id +0x0C, own record +0x4C low and
// +0x34 high) is read whole or not at all.
TEST_F(GameAccess, AnAgentsIdentityIsReadWholeOrNotAtAll)
{
    u8* page = (u8*)VirtualAlloc(nullptr, 8192, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    DWORD old;
    // Makes the second page unreadable, so an object can be placed with its fields on either side
    // of an exact boundary.
    VirtualProtect(page + 4096, 4096, PAGE_NOACCESS, &old);
    alignas(8) u8 whole[0x50] = {};
    // Starting 0x40 bytes before the boundary leaves the fields at 0x0C and 0x34 readable and puts
    // the one at 0x4C beyond it.
    u8* cut = page + 4096 - 0x40; // instance and high half readable, low half not
    for (u8* agent : { whole, cut }) {
        put<u16>(agent, 0x0C, 321);
        put<u32>(agent, 0x34, 0x12);
    }
    // Written to the whole agent alone, because the same write to the cut one would fault in the
    // test itself.
    put<u32>(whole, 0x4C, 0x3456789A);
    struct Case {
        const char* what;
        const void* agent;
        int read;
        u16 instance;
        u64 own;
    } cases[] = {
        { "a whole agent", whole, 1, 321, 0x123456789Aull },
        { "an agent cut by a fault", cut, 0, 7, 0x77 },
        { "an unreadable agent", fake::unmapped_page(), 0, 7, 0x77 },
        { "no agent", nullptr, 0, 7, 0x77 },
    };
    for (const Case& c : cases) {
        // Values that no agent here holds: a failed read must leave both outputs as they were,
        // even for the cut agent, whose instance id could have been read.
        u16 instance = 7;
        AgentRecord* own = (AgentRecord*)0x77;
        EXPECT_EQ(game_agent_read_identity(c.agent, &instance, &own), c.read) << c.what;
        EXPECT_EQ(instance, c.instance) << c.what;
        EXPECT_EQ((u64)own, c.own) << c.what;
    }
    VirtualFree(page, 0, MEM_RELEASE);
}

TEST_F(GameAccess, ProbeReadable)
{
    u8 bytes[100] = {};
    EXPECT_EQ(mem_probe_readable(bytes, sizeof(bytes)), 1);
    EXPECT_EQ(mem_probe_readable(nullptr, 8), 0);
    EXPECT_EQ(mem_probe_readable(fake::unmapped_page(), 8), 0);
    // A range that runs from readable into unmapped memory.
    u8* page = (u8*)VirtualAlloc(nullptr, 8192, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    DWORD old;
    VirtualProtect(page + 4096, 4096, PAGE_NOACCESS, &old);
    // Six bytes from 4090 end exactly at the boundary and pass, while twelve run six bytes into
    // the closed page and fail.
    EXPECT_EQ(mem_probe_readable(page + 4090, 6), 1);
    EXPECT_EQ(mem_probe_readable(page + 4090, 12), 0);
    VirtualFree(page, 0, MEM_RELEASE);
}

// A pass over a whole bar reads each run of entries and each stack under one
// guard; a fault still ends the run at the entry that faults, and a stack
// only partly readable still gives the fields before the fault.
TEST_F(GameAccess, BarRunsAndStackFieldsUnderOneGuard)
{
    u8* page = (u8*)VirtualAlloc(nullptr, 8192, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    DWORD old;
    VirtualProtect(page + 4096, 4096, PAGE_NOACCESS, &old);

    u8* cut = page + 4096 - 0x4C; // its active flag lies on the unreadable page
    alignas(8) u8 whole[0x50] = {};
    for (u8* stack : { whole, cut }) {
        put<u32>(stack, 0x08, 77);
        put<u64>(stack, 0x28, 0xABCDEF);
        put<u32>(stack, 0x44, 1234);
    }
    put<u16>(whole, 0x4C, 1);
    struct StackCase {
        const char* what;
        const void* stack;
        u32 id, start;
        u64 source;
        u16 active;
        // The cut stack is expected to fault twice, first in the read of the whole run and then on
        // the flag by itself. A null stack is turned away without a fault.
        LONG faults;
    } stacks[] = {
        { "a whole stack", whole, 77, 1234, 0xABCDEF, 1, 0 },
        { "a stack cut by a fault", cut, 77, 1234, 0xABCDEF, 0, 2 },
        { "no stack", nullptr, 0, 0, 0, 0, 0 },
    };
    for (const StackCase& c : stacks) {
        LONG faults = fault_guard_caught_count;
        GameBuffFields f;
        // Fills the fields with a pattern, so a 0 found afterwards was written by the reader and
        // not left over.
        memset(&f, 0xCC, sizeof f);
        game_buff_read_fields(c.stack, &f);
        EXPECT_EQ(f.id, c.id) << c.what;
        EXPECT_EQ(f.start_time, c.start) << c.what;
        EXPECT_EQ(f.source, c.source) << c.what;
        EXPECT_EQ(f.active, c.active) << c.what;
        EXPECT_EQ(fault_guard_caught_count - faults, c.faults) << c.what << ": the run's and the field's";
    }

    // Three entries, the third one's stack pointer on the unreadable page.
    u8* entries = page + 4096 - 24 * 2 - 8;
    // Writes the first two pointers and skips the third, whose end at 64 lies past the 56 readable
    // bytes.
    for (u64 i = 0; i < 3; i++)
        if (24 * i + 16 <= 24 * 2 + 8)
            put<u64>(entries, 24 * i + 8, 0x1000 + i);
    alignas(8) u8 bar[0x30] = {};
    put<u64>(bar, 0x28, (u64)entries);
    struct RunCase {
        const char* what;
        // In order: the count the bar claims, the index to start from, the number of places
        // offered and the number of stacks expected back.
        u32 count, first, room, got;
        // 1 when the bar has nothing more to give, by its count or by a fault, and 0 when the room
        // ran out first and the caller has to go on from there.
        int ended;
        u64 first_stack;
        LONG faults;
    } runs[] = {
        { "a run up to the fault", 3, 0, 64, 2, 1, 0x1000, 1 },
        { "a run that the room ends", 2, 0, 1, 1, 0, 0x1000, 0 },
        { "a run to the bar's end", 2, 1, 64, 1, 1, 0x1001, 0 },
        { "a run past the bar's end", 2, 2, 64, 0, 1, 0, 0 },
    };
    for (const RunCase& c : runs) {
        put<u32>(bar, 0x20, c.count);
        u64 got[GAME_BUFFLIST_RUN] = {};
        // Neither 0 nor 1, so the comparison fails unless the call sets it.
        int ended = -1;
        LONG faults = fault_guard_caught_count;
        EXPECT_EQ(game_bufflist_read_stacks(bar, c.first, got, c.room, &ended), c.got) << c.what;
        EXPECT_EQ(ended, c.ended) << c.what;
        EXPECT_EQ(got[0], c.first_stack) << c.what;
        EXPECT_EQ(fault_guard_caught_count - faults, c.faults) << c.what;
    }
    int ended = 0;
    // The null output array is not touched, since an unreadable bar gives no stacks to store.
    EXPECT_EQ(game_bufflist_read_stacks(fake::unmapped_page(), 0, nullptr, 64, &ended), 0u);
    EXPECT_EQ(ended, 1) << "a bar that cannot be read ends at once";
    VirtualFree(page, 0, MEM_RELEASE);
}

} // namespace
