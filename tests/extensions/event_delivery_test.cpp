// Delivery to two in-process extensions: fake loaded slots whose callbacks
// copy out everything they are shown, events processed on the test's own
// thread, and the real timers.
#include <gtest/gtest.h>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>
#include "combat/agent_info.h"
#include "combat/detour_targets.h"
#include "extensions/event_delivery.h"
#include "foundation/clock.h"
#include "foundation/timer.h"
#include "foundation/main_state.h"
#include "tests/combat/fight_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using namespace fightfx;

// Keeps a null name apart from an empty one, since the tests expect one or the other in different
// cases. The copied info still holds the pointer the callback was shown, which need not outlive
// the call, so checks read the string copy instead.
struct SeenInfo {
    bool present = false;
    bool name_null = true;
    std::string name;
    AgentInfo info = {};
};

// One call of an extension's callback, as the extension saw it.
struct Seen {
    int extension;
    bool local;
    bool has_event;
    CombatEvent event;
    SeenInfo src, dst;
    bool skill_null;
    std::string skill;
    // Area and local records are numbered separately, each from 1 after SetUp, and a notice
    // carries id 0. The time is read when the call is noted, which for a held call is after its
    // wait on the gate.
    u64 id, revision, at;
};

// Guards seen, which the callbacks append to from the timers while the test's thread reads, copies
// or clears it.
std::mutex seen_lock;
std::vector<Seen> seen;

// Must run inside the callback, while the pointers are good. A null info gives present = false and
// leaves name_null true, so check present before reading anything else.
SeenInfo copy_info(const AgentInfo* info)
{
    SeenInfo s;
    if (!info)
        return s;
    s.present = true;
    s.info = *info;
    s.name_null = !info->name;
    s.name = info->name ? info->name : "";
    return s;
}

// Builds the whole copy before taking the lock, so parallel callbacks hold each other up only for
// the append. The order in seen is therefore the order of the appends, and two neighbouring
// entries may have times slightly out of order.
void note_call(int extension, bool local, CombatEvent* e, AgentInfo* src, AgentInfo* dst, const char* skill, u64 id,
               u64 revision)
{
    Seen s = {};
    s.extension = extension;
    s.local = local;
    s.has_event = e != nullptr;
    if (e)
        s.event = *e;
    s.src = copy_info(src);
    s.dst = copy_info(dst);
    s.skill_null = !skill;
    s.skill = skill ? skill : "";
    s.id = id;
    s.revision = revision;
    s.at = tick_now();
    std::lock_guard<std::mutex> hold(seen_lock);
    seen.push_back(s);
}

// While set, the first extension's area callback waits on it in the call
// for the event of this value.
HANDLE block_gate;
// The callbacks read this and the gate without a lock, so both are set before the events that
// could match are processed.
i32 block_value;

// Waits before noting the call, so a held record does not show up in seen until the gate opens.
// The wait ends by itself after two minutes, so a test that never opens the gate still finishes.
void first_area(CombatEvent* e, AgentInfo* s, AgentInfo* d, const char* n, u64 id, u64 r)
{
    if (e && block_gate && e->value == block_value)
        WaitForSingleObject(block_gate, 120000);
    note_call(0, false, e, s, d, n, id, r);
}
void first_local(CombatEvent* e, AgentInfo* s, AgentInfo* d, const char* n, u64 id, u64 r) { note_call(0, true, e, s, d, n, id, r); }
void second_area(CombatEvent* e, AgentInfo* s, AgentInfo* d, const char* n, u64 id, u64 r) { note_call(1, false, e, s, d, n, id, r); }
void second_local(CombatEvent* e, AgentInfo* s, AgentInfo* d, const char* n, u64 id, u64 r) { note_call(1, true, e, s, d, n, id, r); }

// Installed as event_sink, this processes an event inside the call that queues it. When
// event_strike returns, the delivery records are already made and only the timers remain to be
// waited for.
void process_now(QueuedEvent* qe)
{
    combat_process_event(combat_state_get(), qe);
}

void process_local_now(QueuedEvent* qe)
{
    combat_process_local_event(combat_state_get(), qe);
}

size_t seen_count()
{
    std::lock_guard<std::mutex> hold(seen_lock);
    return seen.size();
}

// Returns a copy so that a test can loop over it without the lock while late callbacks still
// append.
std::vector<Seen> seen_copy()
{
    std::lock_guard<std::mutex> hold(seen_lock);
    return seen;
}

// A writable array rather than a literal, because one test overwrites the name between the event
// and its delivery.
char strike_name[SKILL_NAME_BYTES] = "Ember Lash";
char first_entry_name[SKILL_NAME_BYTES] = "first entry";

// The two fake slots are set up once and stay loaded for the whole suite, while hooks, flags and
// record numbers are set afresh for each test. Agents a test makes are not removed in TearDown, so
// each test uses instance numbers of its own.
class Delivery : public testing::Test {
protected:
    static inline CombatState* cs;
    MainState* ms = main_state_get();
    u32 saved_min_delay = min_timer_delay;

    static void SetUpTestSuite()
    {
        cs = world();
        MainState* ms = main_state_get();
        // Another suite in the same process may have made the arrays already. They are then reused
        // and only cleared, which drops whatever slots were filled before.
        if (!ms->extension_slots) {
            ms->extension_slots = (ExtensionRecord*)heap_alloc(EXTENSION_SLOTS * sizeof(ExtensionRecord));
            ms->extension_callers = (u32*)heap_alloc(EXTENSION_SLOTS * sizeof(u32));
        }
        memset(ms->extension_slots, 0, EXTENSION_SLOTS * sizeof(ExtensionRecord));
        memset(ms->extension_callers, 0, EXTENSION_SLOTS * sizeof(u32));
        ExtensionRecord* a = &ms->extension_slots[0];
        ExtensionRecord* b = &ms->extension_slots[1];
        // No DLL is loaded here, so the test program's own handle fills the field that is null in
        // a free slot.
        a->module = b->module = (HMODULE)GetModuleHandleW(nullptr);
        a->sig = 0x1001;
        b->sig = 0x1002;
        a->on_area_event = first_area;
        a->on_local_event = first_local;
        b->on_area_event = second_area;
        b->on_local_event = second_local;
        a->loaded = b->loaded = 1;
        ms->extension_slot_count = 2;
        // Named as the game's answer would have named them.
        cs->skills[SKILL_STRIKE].name = strike_name;
        cs->skills[0].name = first_entry_name;
        cs->skills[SKILL_STRIKE].initialised = cs->skills[0].initialised = 1;
    }
    void SetUp() override
    {
        // A record left from an earlier test would call back after the clear below and be counted
        // as this test's, so nothing is reset until none is pending.
        ASSERT_TRUE(wait_until([] { return ext_records_pending == 0; }));
        event_sink = process_now;
        ms->ext_wants_combat = 1;
        ms->client_outdated = 0;
        cs->map_restricted = cs->map_record_missing = 0;
        extension_handover = { ext_deliver_event, ext_notice_squad_changed, ext_notice_member_removed };
        observation_hooks.selection_notice = ext_notice_selection;
        // Restarting both counters lets a test name its records by number: the first area record
        // is 1, and so is the first local one.
        cs->area_sequence = cs->local_sequence = 1;
        std::lock_guard<std::mutex> hold(seen_lock);
        seen.clear();
    }
    void TearDown() override
    {
        // Comes before the hooks and flags are put back, so that the records of this test are
        // delivered under the settings they were made with.
        EXPECT_TRUE(wait_until([] { return ext_records_pending == 0; })) << "every record freed";
        event_sink = nullptr;
        extension_handover = {};
        observation_hooks.selection_notice = nullptr;
        ms->ext_wants_combat = 0;
        ms->client_outdated = 0;
        min_timer_delay = saved_min_delay;
        cs->self = cs->none_agent;
    }
    // Registration and removal queue state changes of their own; these
    // tests look only at what they process themselves.
    static AgentRecord* agent(u16 instance, u16 kind, int squad, const char* name)
    {
        event_sink = nullptr;
        AgentRecord* a = live_agent(instance, kind, squad);
        event_sink = process_now;
        snprintf(a->name, AGENT_NAME_BYTES, "%s", name);
        return a;
    }
    // Only the event sink is off here. The member_removed handover stays connected, so removing a
    // squad member still produces its notices.
    static void remove(AgentRecord* a)
    {
        event_sink = nullptr;
        agent_remove(a);
        event_sink = process_now;
    }
    // True once at least n calls are in, so it cannot show that no further call follows. Tests
    // that need an exact number check the size as well.
    static bool all_seen(size_t n)
    {
        return wait_until([n] { return seen_count() >= n; });
    }
    // The calls of one record, in the order of the two extensions.
    static std::vector<Seen> calls(bool local, u64 id, int skill_id = -1)
    {
        // A negative skill_id takes any record with that id. With a skill given, notices drop out
        // too, since they carry no event to compare.
        std::vector<Seen> out;
        for (const Seen& s : seen_copy())
            if (s.local == local && s.id == id && (skill_id < 0 || (s.has_event && s.event.skill_id == (u32)skill_id)))
                out.push_back(s);
        return out;
    }
    static QueuedEvent* squad_state_change(u64 src_value, AgentRecord* dst)
    {
        QueuedEvent* qe = queued_event_alloc();
        qe->ev.state_change = SC_SQUAD_MARKER;
        qe->ev.src_agent = src_value;
        // src_is_value marks the source as a plain number, so that 777 is not taken for a record's
        // address. The target is still a record pointer here, and processing replaces it with the
        // agent's id.
        qe->src_is_value = qe->preset = qe->squad_side = 1;
        qe->ev.dst_agent = (u64)dst;
        queued_event_stamp(qe);
        return qe;
    }
};

// A null name argument demands a null pointer in the info, while "" demands a present but empty
// name. The assertion at the top returns only from this helper, so the calling test goes on with
// its next check.
void expect_info(const SeenInfo& s, const char* name, u64 id, u32 prof, u32 elite, u32 self, u16 team)
{
    ASSERT_TRUE(s.present);
    if (name) {
        EXPECT_FALSE(s.name_null);
        EXPECT_EQ(s.name, name);
    } else {
        EXPECT_TRUE(s.name_null) << s.name;
    }
    EXPECT_EQ(s.info.id, id);
    EXPECT_EQ(s.info.prof, prof);
    EXPECT_EQ(s.info.elite, elite);
    EXPECT_EQ(s.info.self, self);
    EXPECT_EQ(s.info.team, team);
}

TEST_F(Delivery, AnEventsRecordsCarryTheEventTheSkillNameAndBothAgentsToEveryExtension)
{
    AgentRecord* me = agent(301, AGENT_KIND_PLAYER, 1, "Ilse");
    me->profession = 4;
    me->elite = 55;
    AgentRecord* boss = agent(302, AGENT_KIND_CHARACTER, 0, "Great Boss");
    boss->species = 4242;
    AgentRecord* gadget = agent(303, AGENT_KIND_GADGET, 0, "Gate");
    gadget->species = 99;
    u8* my_character = (u8*)fake::agents_by_instance()[301]->character;
    // This value comes back as the team in the player's info, which is why the checks below expect
    // 9.
    fake::put<u16>(my_character, fake::STATE_OFFSET + 296, 9);
    fake::put<u8>(my_character, fake::STATE_OFFSET, 8); // the local player's character
    cs->self = me;

    event_strike(cs, me, boss, SKILL_STRIKE, 500, 0, 0);
    event_strike(cs, me, gadget, 5000, 20, 0, 0); // a skill id beyond the table
    QueuedEvent* own = squad_state_change(777, me);
    // Makes one event go both ways: it becomes area record 3, after the two strikes, and local
    // record 1.
    own->local_delivery = 1;
    process_now(own);
    // Three area records and one local, each to both extensions.
    ASSERT_TRUE(all_seen(8));
    // Cleared before the checks, since an assertion that fails further down would leave the test
    // with the mark still set.
    fake::put<u8>(my_character, fake::STATE_OFFSET, 0);

    std::vector<Seen> first = calls(false, 1, SKILL_STRIKE);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].extension, 0);
    EXPECT_EQ(first[1].extension, 1);
    for (const Seen& s : first) {
        ASSERT_TRUE(s.has_event);
        EXPECT_EQ(s.event.value, 500);
        EXPECT_EQ(s.event.src_agent, me->id);
        EXPECT_EQ(s.event.dst_agent, boss->id);
        EXPECT_EQ(s.skill, "Ember Lash");
        EXPECT_EQ(s.revision, 1u);
        expect_info(s.src, "Ilse", me->id, 4, 55, 1, 9);
        // For a character the profession field carries the species, 4242, and the elite field is
        // all ones, which tells it from a player.
        expect_info(s.dst, "Great Boss", boss->id, 4242, 0xFFFFFFFF, 0, 0);
    }
    std::vector<Seen> second = calls(false, 2, 5000);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].skill, "first entry") << "an id beyond the table names the first entry";
    // A gadget has the upper half of the profession field set to ones and its species in the lower
    // half: 99 is 0x63, giving 0xFFFF0063.
    expect_info(second[0].dst, "Gate", gadget->id, 0xFFFF0063, 0xFFFFFFFF, 0, 0);

    // A value source: an empty name and the event's own id for it.
    std::vector<Seen> area_own = calls(false, 3), local_own = calls(true, 1);
    ASSERT_EQ(area_own.size(), 2u);
    ASSERT_EQ(local_own.size(), 2u);
    for (const Seen& s : { area_own[0], local_own[0], local_own[1] }) {
        EXPECT_EQ(s.event.state_change, SC_SQUAD_MARKER);
        expect_info(s.src, "", 777, 0, 0, 0, 0);
        expect_info(s.dst, "Ilse", me->id, 4, 55, 1, 9);
    }
    EXPECT_EQ(seen_copy().size(), 8u) << "nothing else was delivered";
}

TEST_F(Delivery, ThePlayersOwnCombatTextGoesOnlyToTheLocalCallbacks)
{
    AgentRecord* me = agent(306, AGENT_KIND_PLAYER, 1, "Local Me");
    me->profession = 3;
    AgentRecord* boss = agent(307, AGENT_KIND_CHARACTER, 0, "Local Boss");
    boss->species = 17;
    u8* my_character = (u8*)fake::agents_by_instance()[306]->character;
    fake::put<u8>(my_character, fake::STATE_OFFSET, 8);
    cs->self = me;
    local_event_sink = process_local_now;
    QueuedEvent* qe = queued_event_alloc();
    qe->ev.src_agent = (u64)me;
    qe->ev.dst_agent = (u64)boss;
    qe->ev.skill_id = SKILL_STRIKE;
    qe->ev.value = -300;
    // Called through the pointer, the way the sink is used for the player's own combat text. The
    // agents go in as record pointers and come out as ids.
    local_event_sink(qe);
    local_event_sink = nullptr;
    ASSERT_TRUE(all_seen(2));
    fake::put<u8>(my_character, fake::STATE_OFFSET, 0);
    std::vector<Seen> got = calls(true, 1, SKILL_STRIKE);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].event.value, -300);
    EXPECT_EQ(got[0].event.src_agent, me->id);
    EXPECT_EQ(got[0].skill, "Ember Lash");
    expect_info(got[0].src, "Local Me", me->id, 3, 0, 1, 0);
    expect_info(got[0].dst, "Local Boss", boss->id, 17, 0xFFFFFFFF, 0, 0);
    // An area record would still be waiting for its timer when the two local calls are in. Only
    // with nothing pending does the count of 2 prove that the area callbacks got nothing.
    ASSERT_TRUE(wait_until([] { return ext_records_pending == 0; }));
    EXPECT_EQ(seen_count(), 2u) << "nothing for the area callbacks";
}

TEST_F(Delivery, APlayerOutsideTheSquadArrivesWithoutNameAndWithItsProfessionAsId)
{
    AgentRecord* stranger = agent(311, AGENT_KIND_PLAYER, 0, "Someone Else");
    stranger->profession = 7;
    stranger->elite = 0;
    AgentRecord* member = agent(312, AGENT_KIND_PLAYER, 1, "Member");
    member->profession = 2;
    event_strike(cs, stranger, member, 321, 50, 0, 0);
    ASSERT_TRUE(all_seen(2));
    std::vector<Seen> got = calls(false, 1, 321);
    ASSERT_EQ(got.size(), 2u);
    // The id is 7 because the profession is 7, and the event itself agrees: its source is 7 and
    // its instance 0xFFFF. The squad member on the other side keeps name and id.
    expect_info(got[0].src, nullptr, 7, 7, 0, 0, 0);
    expect_info(got[0].dst, "Member", member->id, 2, 0, 0, 0);
    EXPECT_EQ(got[0].event.src_agent, 7u);
    EXPECT_EQ(got[0].event.src_instance, 0xFFFF);
}

TEST_F(Delivery, NamesAreThoseOfTheEventEvenWhenTheAgentIsRenamedOrRemovedBeforeTheTimer)
{
    AgentRecord* member = agent(321, AGENT_KIND_PLAYER, 1, "First Name");
    AgentRecord* boss = agent(322, AGENT_KIND_CHARACTER, 0, "Doomed Boss");
    event_strike(cs, member, boss, SKILL_STRIKE, 10, 0, 0);
    // Everything changes before the area timer fires: a rename, the skill's
    // name arriving, the boss removed and its buffer reused.
    snprintf(member->name, AGENT_NAME_BYTES, "Renamed");
    // Passing needs a record with copies of all three strings made while the event was processed.
    // One that kept pointers would show the new texts at delivery.
    snprintf(strike_name, sizeof(strike_name), "Other Strike");
    remove(boss);
    memset(boss->name, 'X', AGENT_NAME_BYTES - 1);
    ASSERT_TRUE(all_seen(2));
    // The buffer serves the whole suite, so the old name goes back at once. The checks below read
    // copies and are not affected.
    snprintf(strike_name, sizeof(strike_name), "Ember Lash");
    std::vector<Seen> got = calls(false, 1, SKILL_STRIKE);
    ASSERT_EQ(got.size(), 2u);
    for (const Seen& s : got) {
        EXPECT_EQ(s.src.name, "First Name");
        EXPECT_EQ(s.dst.name, "Doomed Boss");
        EXPECT_EQ(s.skill, "Ember Lash");
    }
}

TEST_F(Delivery, SquadNoticesTellMembershipAndTheOwnCharacterGoesToBothTimers)
{
    AgentRecord* joiner = agent(331, AGENT_KIND_PLAYER, 1, "Joiner");
    joiner->profession = 5;
    joiner->elite = 0;
    joiner->subgroup = 3;
    snprintf(joiner->account, AGENT_NAME_BYTES, "joiner.1234");
    fake::put<u16>(fake::agents_by_instance()[331]->character, fake::STATE_OFFSET + 296, 6);
    AgentRecord* me = agent(332, AGENT_KIND_PLAYER, 1, "Me");
    me->profession = 1;
    me->elite = 62;
    me->subgroup = 2;
    snprintf(me->account, AGENT_NAME_BYTES, "me.1");
    cs->self = me;
    extension_handover.squad_changed(cs, joiner);
    extension_handover.squad_changed(cs, me);
    // Two calls for the joiner, one per extension, and four for the player, one per extension and
    // timer, make six.
    ASSERT_TRUE(all_seen(6)); // the joiner on the area timer, the player on both

    std::vector<Seen> all = seen_copy();
    int joiner_calls = 0, my_calls[2] = {};
    for (const Seen& s : all) {
        EXPECT_FALSE(s.has_event);
        EXPECT_TRUE(s.skill_null);
        EXPECT_EQ(s.id, 0u);
        if (s.src.info.id == joiner->id) {
            joiner_calls++;
            EXPECT_FALSE(s.local);
            // In a squad notice the source's profession field tells membership, here 1, and its
            // team is the real one, 6. The target is a second view of the same player: account as
            // name, instance 331 as id, the profession, and subgroup 3 in the team field.
            expect_info(s.src, "Joiner", joiner->id, 1, 0, 0, 6);
            expect_info(s.dst, "joiner.1234", 331, 5, 0, 0, 3);
        } else {
            my_calls[s.local]++;
            expect_info(s.src, "Me", me->id, 1, 0, 0, 0);
            expect_info(s.dst, "me.1", 332, 1, 62, 1, 2);
        }
    }
    EXPECT_EQ(joiner_calls, 2);
    EXPECT_EQ(my_calls[0], 2);
    EXPECT_EQ(my_calls[1], 2);

    // Leaving: membership 0, no account, subgroup 0.
    {
        // All six calls are in by now, so none of them can land after the clear and be taken for
        // the leaving notice.
        std::lock_guard<std::mutex> hold(seen_lock);
        seen.clear();
    }
    agent_leave_squad(joiner);
    extension_handover.squad_changed(cs, joiner);
    ASSERT_TRUE(all_seen(2));
    expect_info(seen_copy()[0].src, "Joiner", joiner->id, 0, 0, 0, 6);
    expect_info(seen_copy()[0].dst, "", 331, 5, 0, 0, 0);
}

TEST_F(Delivery, ARemovedMemberIsNoticedByIdAndInstanceTheOwnCharacterOnBothTimers)
{
    AgentRecord* member = agent(341, AGENT_KIND_PLAYER, 1, "Leaving");
    AgentRecord* me = agent(342, AGENT_KIND_PLAYER, 1, "Me Too");
    AgentRecord* outsider = agent(343, AGENT_KIND_CHARACTER, 0, "Not In Squad");
    // Read before the removals, after which the records may no longer hold these ids.
    u64 member_id = member->id, my_id = me->id;
    remove(member);
    remove(outsider);
    cs->self = me;
    remove(me);
    // The member gives two calls and the player four. The outsider gives none, and any call for it
    // would fail the id check in the loop.
    ASSERT_TRUE(all_seen(6));
    int calls_for[2][2] = {};
    for (const Seen& s : seen_copy()) {
        EXPECT_FALSE(s.has_event);
        bool mine = s.src.info.id == my_id;
        calls_for[mine][s.local]++;
        expect_info(s.src, "", mine ? my_id : member_id, 0, 0, 0, 0);
        expect_info(s.dst, "", mine ? 342 : 341, 0, 0, mine, 0);
    }
    EXPECT_EQ(calls_for[0][0], 2);
    EXPECT_EQ(calls_for[0][1], 0);
    EXPECT_EQ(calls_for[1][0], 2);
    EXPECT_EQ(calls_for[1][1], 2);
}

TEST_F(Delivery, RecordsMadeApartEachArriveOnceAndNoneBeforeItsOwnDelay)
{
    AgentRecord* member = agent(381, AGENT_KIND_PLAYER, 1, "Member");
    AgentRecord* boss = agent(382, AGENT_KIND_CHARACTER, 0, "Boss");
    const u32 n = 400;
    u64 made[2];
    for (u32 group = 0; group < 2; group++) {
        made[group] = tick_now();
        // The value equals the number the record will get: group 1 with i = 0 gives 401, and the
        // sequence, started at 1, has reached 401 by then. That ties each record to its own event
        // below.
        for (u32 i = 0; i < n; i++)
            event_strike(cs, member, boss, SKILL_STRIKE, (i32)(group * n + i + 1), 0, 0);
        // The second group falls due while the first is still waiting.
        if (group == 0) {
            ASSERT_TRUE(wait_until([&] { return tick_now() >= made[0] + 500; }));
        }
    }
    ASSERT_TRUE(all_seen(4 * n));
    // Records are delivered several at once, so in no fixed order; each
    // reaches each extension once, with its own event, never early.
    std::vector<Seen> all = seen_copy();
    for (int extension = 0; extension < 2; extension++) {
        std::vector<int> times_seen(2 * n + 1);
        for (const Seen& s : all) {
            if (s.extension != extension)
                continue;
            // Must be an assertion, because the id indexes times_seen on the next line. The vector
            // has 801 entries, and entry 0 stays unused.
            ASSERT_TRUE(s.id >= 1 && s.id <= 2 * n) << s.id;
            times_seen[s.id]++;
            EXPECT_EQ(s.event.value, (i32)s.id);
            u32 group = s.id > n;
            // The group's time was read before its first event, so it is no later than the making
            // of any record in the group. The 20 ms allow for the coarse step of the clock.
            EXPECT_GE(s.at, made[group] + EXT_AREA_DELAY_MS - 20) << "record " << s.id;
        }
        for (u32 id = 1; id <= 2 * n; id++)
            ASSERT_EQ(times_seen[id], 1) << "record " << id << " to extension " << extension;
    }
}

bool seen_by(int extension, i32 value)
{
    for (const Seen& s : seen_copy())
        if (s.extension == extension && s.has_event && s.event.value == value)
            return true;
    return false;
}

TEST_F(Delivery, AnExtensionInsideACallThatDoesNotReturnHoldsUpOnlyThatRecord)
{
    AgentRecord* member = agent(391, AGENT_KIND_PLAYER, 1, "Member");
    AgentRecord* boss = agent(392, AGENT_KIND_CHARACTER, 0, "Boss");
    block_value = 1;
    // Manual reset and not yet set: once opened the gate stays open for whoever waits on it.
    block_gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (i32 value = 1; value <= 3; value++)
        event_strike(cs, member, boss, SKILL_STRIKE, value, 0, 0);
    // The first extension stays inside its call for the first record; both
    // still get the records after it.
    EXPECT_TRUE(wait_until([] { return seen_by(0, 2) && seen_by(0, 3) && seen_by(1, 2) && seen_by(1, 3); }));
    // The second extension lacks the record as well, since one record goes to the extensions in
    // turn and the first has not returned. These checks do not stop the test, so the gate is
    // opened even after a failure.
    EXPECT_FALSE(seen_by(0, 1) || seen_by(1, 1)) << "the blocked record waits for the call to return";
    SetEvent(block_gate);
    EXPECT_TRUE(all_seen(6));
    EXPECT_TRUE(seen_by(1, 1));
    HANDLE gate = block_gate;
    // Cleared before the handle is closed, so that a later area call with value 1 does not wait on
    // a dead handle.
    block_gate = nullptr;
    CloseHandle(gate);
}

AgentRecord* hostile_one;
u8 hostile(AgentRecord* a, AgentRecord*) { return a == hostile_one ? 1 : 0; }

TEST_F(Delivery, ANewHostileSelectionIsNoticedOnBothTimersAndTheLocalOneComesFirst)
{
    min_timer_delay = 200; // as under Wine
    hostile_one = agent(351, AGENT_KIND_CHARACTER, 0, "Target");
    fight_hooks()->iff = hostile;
    HookRegisters r = {};
    r.rax = (u64)fake::agent_from_id(351);
    u64 before = tick_now();
    hook_selection_changed(&r);
    hook_selection_changed(&r); // the same again: no notice
    // Notices are made inside the hook call, so the hostility answer is no longer needed while the
    // timers run.
    fight_hooks()->iff = nullptr;
    ASSERT_TRUE(all_seen(4));
    std::vector<Seen> all = seen_copy();
    ASSERT_EQ(all.size(), 4u);
    for (const Seen& s : all) {
        EXPECT_FALSE(s.has_event);
        EXPECT_FALSE(s.dst.present);
        EXPECT_TRUE(s.skill_null);
        // A selection notice has the target's id, no name, and 1 in the elite field, with no
        // target info and no skill.
        expect_info(s.src, nullptr, hostile_one->id, 0, 1, 0, 0);
    }
    EXPECT_TRUE(all[0].local && all[1].local) << "the local records go first";
    EXPECT_FALSE(all[2].local || all[3].local);
    // Timer due times: never early by more than the clock's step.
    EXPECT_GE(all[0].at - before, 190u);
    EXPECT_GE(all[2].at - before, (u64)EXT_AREA_DELAY_MS - 20);
    EXPECT_LT(all[1].at, all[2].at);
}

TEST_F(Delivery, DegradedRecordsAreFreedAndNobodyIsCalled)
{
    AgentRecord* member = agent(361, AGENT_KIND_PLAYER, 1, "Member");
    ms->client_outdated = 1;
    event_strike(cs, member, member, SKILL_STRIKE, 10, 0, 0);
    ext_notice_selection(member->id);
    // Records are made even for an outdated client. It is at delivery that they are dropped, so
    // the pending count must rise first and then return to 0 without a call.
    EXPECT_GT(ext_records_pending, 0);
    ASSERT_TRUE(wait_until([] { return ext_records_pending == 0; }));
    EXPECT_EQ(seen_count(), 0u);
}

TEST_F(Delivery, NoRecordIsBuiltWhileNoExtensionTakesCombatEvents)
{
    ms->ext_wants_combat = 0;
    AgentRecord* member = agent(371, AGENT_KIND_PLAYER, 1, "Member");
    hostile_one = agent(372, AGENT_KIND_CHARACTER, 0, "Target");
    fight_hooks()->iff = hostile;
    // Tries the three ways a record could come about: an event, a new hostile selection and the
    // removal of a squad member.
    event_strike(cs, member, hostile_one, SKILL_STRIKE, 10, 0, 0);
    HookRegisters r = {};
    r.rax = (u64)fake::agent_from_id(372);
    hook_selection_changed(&r);
    remove(member);
    fight_hooks()->iff = nullptr;
    // Records are made on the spot: none now means none at all.
    EXPECT_EQ(ext_records_pending, 0);
    EXPECT_EQ(seen_count(), 0u);
}

} // namespace
