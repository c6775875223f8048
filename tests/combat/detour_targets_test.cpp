/*
 * Drives the combat hooks directly with hand-built messages, register sets and pointers, many of
 * them unreadable, and checks what they queue or store. A test fills a message's field block or a
 * HookRegisters, runs a hook through dispatch, within or a plain call, then reads the queued
 * events from fake::sunk() or the changed fields of the combat and main state. Queued events stay
 * until clear_sunk, so tests that check an exact count clear between steps. Much of the state is
 * global and shared by the tests, which is why many of them save a value or put it back at their
 * end.
 */
#include <gtest/gtest.h>
#include <cmath>
#include <limits>
#include <random>
#include "foundation/clock.h"
#include "host/hook_targets.h"
#include "tests/combat/message_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using namespace msgfx;
using fake::put;

// Memory a stale or damaged message may point at.
struct BadMemory {
    u8* freed;
    u8* edge; // 3 readable bytes, then a page that faults
    // Reads succeed here and writes fault, unlike the other two pointers, so it is left out of
    // all().
    u8* read_only;
    BadMemory()
    {
        // Decommitted but still reserved, so that nothing made later can
        // take its place.
        freed = (u8*)VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        freed[0] = 1;
        VirtualFree(freed, 4096, MEM_DECOMMIT);
        // Both pages come from one allocation, which guarantees that the second directly follows
        // the first.
        u8* two = (u8*)VirtualAlloc(nullptr, 8192, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        DWORD old;
        // VirtualProtect fails if its last argument is null, so old is passed although its value
        // is never used.
        VirtualProtect(two + 4096, 4096, PAGE_NOACCESS, &old);
        // 4096 - 3 = 4093, so bytes 4093 to 4095 of the first page can be read and a 4-byte read
        // from edge runs into the second page.
        edge = two + 4096 - 3;
        read_only = (u8*)VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        // VirtualAlloc hands out zeroed pages, so after this every byte reads as 0 and a test can
        // tell that nothing was written.
        VirtualProtect(read_only, 4096, PAGE_READONLY, &old);
    }
    // Each fails a read of 3 bytes or more; some are misaligned.
    std::vector<u8*> all() const { return { fake::unmapped_page(), fake::unmapped_page() + 3, freed, freed + 5, edge, edge + 1 }; }
};
// Built at the first call and then shared by all tests. The pages are never released, so the
// addresses keep their behaviour for the whole run.
BadMemory& bad()
{
    static BadMemory m;
    return m;
}

class Detours : public MessageTest {};

// Pairs of message id and field count, the two numbers a Message is built from.
// RandomFieldBlocksNeverCrash picks a row with % 8, so that number must follow the length of this
// table.
const u32 handled_ids[][2] = { { 33, 17 }, { 35, 38 }, { 57, 62 }, { 62, 30 }, { 67, 69 }, { 71, 14 }, { 76, 9 }, { 84, 22 } };

// Hooks that run while a message is being handled and take their data from its field block. The
// tests call them directly, without the game code that would surround them.
HookCallback field_hooks[] = {
    hook_buff_applied, hook_buff_activated, hook_buff_changed, hook_buff_reset, hook_buff_removed_all,
    hook_buff_removed_single, hook_located_event, hook_located_event_id, hook_message_value_event,
    hook_agent_value_message, hook_species_pseudo_activation, hook_server_clock, hook_capture_message_value,
};

// Takes the place of the server clock callback, so that hook_server_clock can run with damaged
// input without passing a time on to anything.
void no_server_clock(u32, u64, u32) {}

TEST_F(Detours, AFieldBlockThatCannotBeReadQueuesNothing)
{
    observation_hooks.server_clock = no_server_clock;
    for (u8* where : bad().all()) {
        for (auto& h : handled_ids) {
            // A fresh message for each pair, so nothing an earlier handler did to it carries over.
            Message m(h[0], h[1]);
            // Leaves an activation pending on agent a, so that handlers which look at one find it.
            // The test clears it at the end.
            running();
            // The type and object are sound and only the field block is replaced by the bad
            // address, so a handler gets as far as its first field read.
            dispatch(m.object, where);
            EXPECT_TRUE(events().empty()) << "message " << h[0];
        }
        // The hooks that read the message being handled.
        for (HookCallback hook : field_hooks) {
            Message m(35, 38);
            // There is no dispatch around these calls, so the message and its field block must be
            // put in the thread's context by hand.
            message_context_set(m.object, where);
            HookRegisters r = {};
            // The bad address goes into three registers at once, so a hook that takes a pointer
            // from one of them meets it as well.
            r.rdx = r.rbx = r.rsi = (u64)where;
            hook(&r);
            EXPECT_TRUE(events().empty());
        }
    }
    a->activation_pending = 0;
}

TEST_F(Detours, ASubRecordOrPointerThatCannotBeReadQueuesNothing)
{
    // Here the field block itself is readable and only a pointer stored in it is bad, so handlers
    // pass their first reads and fail one step later. Six addresses, 256 sub-types and eight
    // messages make 12,288 dispatches.
    for (u8* where : bad().all()) {
        // Each sub-type of the messages with sub-records.
        for (int sub_type = 0; sub_type < 256; sub_type++) {
            for (auto& h : handled_ids) {
                Message m(h[0], h[1]);
                // Names agent a, so that an unknown agent cannot be the reason why nothing is
                // queued.
                m.agent(SELF);
                // Byte 13 is the sub-type, and the 8-byte pointer to the sub-record follows
                // directly at 14.
                m.fields[13] = (u8)sub_type;
                put<u64>(m.fields, 14, (u64)where);
                running();
                dispatch(m);
                // Messages 33, 71 and 76 may queue events even with this pointer, so for them the
                // loop only shows that the dispatch returns.
                EXPECT_TRUE(events().empty() || h[0] == 33 || h[0] == 71 || h[0] == 76)
                    << "message " << h[0] << " sub-type " << sub_type;
                // Drops what those three may have queued, or the next message would fail the check
                // for events that are not its own.
                fake::clear_sunk();
            }
        }
        // The located event's two pointers and the value event's pointer.
        Message m(0, 0);
        m.agent(SELF);
        put<u16>(m.fields, 7, SELF);
        // One pointer is bad and the other good, then the other way round: either one alone must
        // be enough to drop the event.
        for (int which = 0; which < 2; which++) {
            f32 fine[3] = { 1, 0, 0 };
            put<u64>(m.fields, 25, which ? (u64)fine : (u64)where);
            put<u64>(m.fields, 33, which ? (u64)where : (u64)fine);
            within(m, hook_located_event);
            EXPECT_TRUE(events().empty());
        }
        // These eight bytes, 30 to 37, overlap both pointers of the located event at 25 and 33, so
        // this must come after the checks on that event.
        put<u64>(m.fields, 30, (u64)where);
        within(m, hook_message_value_event);
        EXPECT_TRUE(events().empty());
    }
    a->activation_pending = 0;
}

// There is no check on the events. The test passes if all 3000 rounds end without a fault.
TEST_F(Detours, RandomFieldBlocksNeverCrash)
{
    // The fixed seed gives the same bytes on every run, so a crash can be repeated.
    std::mt19937 random(1234);
    const std::vector<u8*> pointers = bad().all();
    for (int round = 0; round < 3000; round++) {
        Message m(0, 0);
        for (u8& byte : m.fields)
            byte = (u8)random();
        for (u8& byte : m.sub)
            byte = (u8)random();
        // Some instance ids name our agents; some pointers lead somewhere.
        if (round % 3 == 0)
            m.agent(SELF), put<u16>(m.sub, 1 + random() % 14, OTHER);
        // Rounds 0, 4, 8 point at the message's own sub-record, rounds 1, 5, 9 at bad memory, and
        // the rest keep random bytes. As 3 and 4 share no factor, each choice also meets the
        // rounds that name an agent: round 9 has both SELF and a bad pointer.
        if (round % 4 == 0)
            put<u64>(m.fields, 14, (u64)m.sub);
        else if (round % 4 == 1)
            put<u64>(m.fields, 14, (u64)pointers[random() % pointers.size()]);
        auto& h = handled_ids[random() % 8];
        // The message was built as 0, 0, so its id at 0x10 and its field count at 0x20 are filled
        // in now to make it reach a real handler.
        put<u32>(m.type, 0x10, h[0]);
        put<u32>(m.type, 0x20, h[1]);
        dispatch(m);
        HookRegisters r = {};
        r.rdx = r.rbx = r.rsi = (u64)m.sub;
        // The dispatch above leaves its message in this thread's context, so these hooks read the
        // same random block.
        for (HookCallback hook : field_hooks)
            hook(&r);
        fake::clear_sunk();
    }
    SUCCEED();
}

// The hooks a thread runs inside the game's handling of its message read that
// thread's message, while another thread dispatches its own.
struct TwoThreads {
    // first_inside says that the first thread is in the middle of its handler, second_done that
    // the other thread's dispatch has returned.
    HANDLE first_inside, second_done;
    Message* second;
};
// A message handler and its hook get no argument of the test's choosing, so both threads find the
// shared data here. It must be set before the second thread starts.
TwoThreads* two;

// Runs as the first message's handler, so it is still inside dispatch(first) when it lets the
// other thread dispatch. The hook is called only after that: with one context for all threads it
// would read the second message and queue skill 736 in place of 740.
void hold_while_the_other_thread_dispatches(void*, void*)
{
    SetEvent(two->first_inside);
    // The limit of 30 seconds turns a lost signal into a failed test instead of a hang.
    WaitForSingleObject(two->second_done, 30000);
    HookRegisters r = {};
    // The registers are all zero, so the hook can only get its values from the thread's context.
    hook_buff_applied(&r);
}

DWORD WINAPI second_thread(void*)
{
    WaitForSingleObject(two->first_inside, 30000);
    dispatch(*two->second);
    SetEvent(two->second_done);
    return 0;
}

TEST_F(Detours, TwoThreadsDispatchingAtOnceKeepTheirOwnMessage)
{
    enum { FIRST_ID = 40001, SECOND_ID = 40002 };
    cs->message_handlers[FIRST_ID] = hold_while_the_other_thread_dispatches;
    // The second message queues nothing itself, so the one event expected below must come from the
    // first thread's hook.
    cs->message_handlers[SECOND_ID] = combat_message_noop;
    Message first(FIRST_ID, 3), second(SECOND_ID, 3);
    // Both messages are alike except for the skill id at 10, which then tells which of them the
    // hook has read.
    for (Message* m : { &first, &second }) {
        m->agent(SELF);
        put<u16>(m->fields, 6, OTHER);
        put<u32>(m->fields, 14, 1);
        put<u32>(m->fields, 18, 3000);
    }
    put<u32>(first.fields, 10, 740);
    put<u32>(second.fields, 10, 736);
    // Manual-reset events that start unset: a signal given before the other thread begins to wait
    // is not lost.
    TwoThreads t = { CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr), &second };
    two = &t;
    HANDLE other = CreateThread(nullptr, 0, second_thread, nullptr, 0, nullptr);
    dispatch(first);
    // The thread must have ended before the handles are closed and before t and second, which it
    // uses, go out of scope.
    WaitForSingleObject(other, 30000);
    CloseHandle(other);
    CloseHandle(t.first_inside);
    CloseHandle(t.second_done);
    cs->message_handlers[FIRST_ID] = cs->message_handlers[SECOND_ID] = nullptr;
    ASSERT_EQ(fake::sunk().size(), 1u);
    EXPECT_EQ(fake::sunk()[0]->ev.skill_id, 740u) << "the first thread's own message";
    // The second dispatch began later and overwrote the shared word, while the context of this
    // thread still holds the first message.
    EXPECT_EQ(main_state_get()->current_message, (void*)second.object) << "the shared words mirror the last one";
    EXPECT_EQ(message_context_message(), (void*)first.object);
}

TEST_F(Detours, TheRemovalHookTakesOnlyALiveRecordOfOursForThatAgent)
{
    fightfx::live_agent(41, AGENT_KIND_CHARACTER, 0);
    AgentRecord* c = combat_agent_from_instance(cs, 41);
    ASSERT_NE(c, cs->none_agent);
    void* game_agent = fake::agent_from_id(41);
    // The hook gets this block in rdx and finds the game agent at 0x20. From the game agent it
    // reaches the stored record, which the cases below replace.
    alignas(16) u8 removal[0x30] = {};
    put<u64>(removal, 0x20, (u64)game_agent);
    HookRegisters r = {};
    r.rdx = (u64)removal;
    // An older record of the same agent, removed before.
    AgentRecord* older = agent_new();
    older->instance = 41;
    older->game_agent = game_agent;
    older->removed = 1;
    // In each case the stored pointer must be refused, either because it cannot be read as a
    // record or because the record is not the live one of agent 41.
    struct Case {
        const char* what;
        AgentRecord* stored;
    } cases[] = {
        { "freed memory", (AgentRecord*)bad().freed },
        { "an unmapped page", (AgentRecord*)fake::unmapped_page() },
        { "misaligned", (AgentRecord*)((u8*)c + 3) },
        { "another agent's record", b },
        { "a removed record of that agent", older },
        { "the none agent", cs->none_agent },
    };
    for (const Case& k : cases) {
        game_agent_set_own_record(game_agent, k.stored);
        hook_agent_removed(&r);
        EXPECT_EQ(c->removed, 0) << k.what;
        EXPECT_EQ(b->removed, 0) << k.what;
        // The live table must keep its entry too, since a half-done removal would leave the record
        // and the table in disagreement.
        EXPECT_EQ(cs->live_table[41], 1) << k.what;
    }
    // With the right record the same call does remove the agent, which shows that the refusals
    // came from the stored pointer and not from the set-up.
    game_agent_set_own_record(game_agent, c);
    hook_agent_removed(&r);
    EXPECT_EQ(c->removed, 1);
    EXPECT_EQ(cs->live_table[41], 0);
    // The game agent stopped pointing at this record when c was stored, so nothing reaches it
    // through the object once it is destroyed.
    agent_destroy(older);
    fake::clear_sunk();
}

TEST_F(Detours, TheCreationHookRegistersARecord)
{
    fake::make_agent(42);
    HookRegisters r = {};
    r.rbx = 0xABCD0000 | 42; // only the low 16 bits are the instance id
    hook_agent_created(&r);
    AgentRecord* d = combat_agent_from_instance(cs, 42);
    ASSERT_NE(d, cs->none_agent);
    EXPECT_EQ(d->instance, 42);
    // Counts the slots in use that hold 42, so a double entry shows as 2 and a missing one as 0.
    auto listed = [&] {
        u32 n = 0;
        for (u32 slot = 0; slot < cs->live_count; slot++)
            n += cs->live_list[slot] == 42;
        return n;
    };
    EXPECT_EQ(listed(), 1u);
    // The game creates the live instance again: the record it has is retired
    // (removed, and so freed later) before the new one takes its place.
    fake::clear_sunk();
    hook_agent_created(&r);
    AgentRecord* e = combat_agent_from_instance(cs, 42);
    ASSERT_NE(e, cs->none_agent);
    EXPECT_NE(e, d);
    EXPECT_EQ(d->removed, 1) << "the old record is retired";
    EXPECT_EQ(listed(), 1u) << "the instance is listed once";
    std::vector<u8> codes;
    for (QueuedEvent* qe : fake::sunk())
        if (qe->ev.state_change == SC_AGENT_REMOVED || qe->ev.state_change == SC_AGENT_ADDED)
            codes.push_back(qe->ev.state_change);
    // The order matters: whoever reads the queue must see the old record leave before the new one
    // with the same instance id arrives.
    EXPECT_EQ(codes, std::vector<u8>({ SC_AGENT_REMOVED, SC_AGENT_ADDED }));
    // Again with a new game object, which leads to no record: still listed
    // once (the old object stays, as the game would keep it).
    fake::make_agent(42);
    // The hook cannot reach e through the new object, so listing the instance once has to work
    // from the live table and list alone.
    hook_agent_created(&r);
    AgentRecord* g = combat_agent_from_instance(cs, 42);
    ASSERT_NE(g, cs->none_agent);
    EXPECT_EQ(listed(), 1u);
    // A record's slot must index its own entry in the live list, because removal depends on the
    // two agreeing.
    EXPECT_EQ(cs->live_list[g->slot], 42);
    agent_remove(g);
    EXPECT_EQ(listed(), 0u);
    // d was already retired by the second creation, so only g and e are left to remove.
    agent_remove(e);
    fake::clear_sunk();
}

TEST_F(Detours, TheFloatingTextFilterHidesByItsSettingsThroughTheGuardedWriter)
{
    SettingsBlock* s = &main_state_get()->settings;
    alignas(16) u8 skill_def[0x20] = {}, other_def[0x20] = {};
    put<u32>(skill_def, 0x10, CONTENT_SKILL);
    put<u32>(other_def, 0x10, 10);
    // The rows show the order of the rules. A restricted map switches hiding off whatever the
    // settings say, the setting for all texts hides whatever the definition is, and the one for
    // combat texts hides only where the definition's kind at 0x10 is CONTENT_SKILL.
    struct Case {
        const char* what;
        u32 all, combat;
        u16 restricted;
        u8* def;
        bool hidden;
    } cases[] = {
        { "nothing set", 0, 0, 0, skill_def, false },
        { "combat texts: a skill's", 0, 1, 0, skill_def, true },
        { "combat texts: not a skill's", 0, 1, 0, other_def, false },
        { "all texts", 1, 0, 0, other_def, true },
        { "restricted map", 1, 1, 1, skill_def, false },
    };
    for (const Case& c : cases) {
        // Zeroed again for each case, so a 0xFFFF written by the case before cannot make this one
        // pass.
        alignas(16) u8 text[LOCAL_TEXT_BYTES] = {};
        put<u64>(text, LOCAL_TEXT_SKILL_DEF, (u64)c.def);
        s->no_obl_alltext = c.all, s->no_obl_combattext = c.combat;
        cs->map_restricted = c.restricted;
        HookRegisters r = {};
        r.rdx = (u64)text;
        hook_floating_text_filter(&r);
        EXPECT_EQ(fake::get<u16>(text, LOCAL_TEXT_HIDDEN), c.hidden ? 0xFFFF : 0) << c.what;
    }
    // A record the game has made read-only or freed: no write, no crash.
    for (u8* where : { bad().read_only, bad().freed, bad().edge - LOCAL_TEXT_HIDDEN }) {
        HookRegisters r = {};
        r.rdx = (u64)where;
        hook_floating_text_filter(&r);
    }
    EXPECT_EQ(bad().read_only[LOCAL_TEXT_HIDDEN], 0);
    s->no_obl_alltext = s->no_obl_combattext = 0;
    cs->map_restricted = 0;
}

TEST_F(Detours, FieldHooksQueueWhatTheirFieldsSay)
{
    Message m(0, 0);
    m.agent(SELF);
    // The message's own agent becomes the destination and the instance at 6 the source, hence b as
    // source and a as destination below.
    put<u16>(m.fields, 6, OTHER);
    put<u32>(m.fields, 10, 740);
    put<u32>(m.fields, 14, 9);
    put<u32>(m.fields, 18, 0xFFFFFFFFu); // beyond i32: saturates
    put<u16>(m.fields, 23, 1);
    within(m, hook_buff_applied);
    ASSERT_EQ(fake::sunk().size(), 1u);
    EXPECT_EQ(fake::sunk()[0]->ev.skill_id, 740u);
    EXPECT_EQ(fake::sunk()[0]->ev.src_agent, (u64)b);
    EXPECT_EQ(fake::sunk()[0]->ev.dst_agent, (u64)a);
    EXPECT_EQ(fake::sunk()[0]->ev.stack_id, 9u);
    // Plain conversion of 0xFFFFFFFF to i32 would give -1, so a positive value shows that it was
    // held at the upper limit.
    EXPECT_GT(fake::sunk()[0]->ev.value, 0);
    fake::clear_sunk();

    // Located event with both pointers fine.
    f32 single = 2.0f;
    put<u32>(m.fields, 2, 55);
    put<u16>(m.fields, 7, SELF);
    put<u32>(m.fields, 9, 66);
    put<u32>(m.fields, 13, 77);
    put<u64>(m.fields, 25, (u64)&single);
    // A null second pointer is accepted and the event still goes out, whereas a pointer that is
    // set but unreadable drops it.
    put<u64>(m.fields, 33, 0);
    within(m, hook_located_event);
    EXPECT_EQ(joined(events()), "located A>N id=55 a=66 b=77");

    // Value event.
    u32 value = 4444;
    // The u16 at 6 becomes the event's value, and the number behind the pointer at 30 its
    // destination. Without a pointer there is no number, so unlike the located event this one is
    // dropped on null.
    put<u16>(m.fields, 6, 12);
    put<u64>(m.fields, 30, (u64)&value);
    within(m, hook_message_value_event);
    ASSERT_EQ(fake::sunk().size(), 1u);
    EXPECT_EQ(fake::sunk()[0]->ev.dst_agent, 4444u);
    EXPECT_EQ(fake::sunk()[0]->ev.value, 12);
    fake::clear_sunk();
    put<u64>(m.fields, 30, 0);
    within(m, hook_message_value_event);
    EXPECT_TRUE(events().empty()) << "null pointer";
}

TEST_F(Detours, TheKind180TableKeepsTheFirstPositiveValuesBits)
{
    u32 size_before = cs->size_kind180;
    u32* table_before = cs->kind180_values;
    u32 table[8] = {};
    // A small local table replaces the real one. It must be swapped back before the test returns,
    // as it lives on the stack.
    cs->kind180_values = table;
    cs->size_kind180 = 8;
    alignas(16) u8 holder[0x20] = {}, record[0x20] = {};
    put<u64>(holder, 0x18, (u64)record);
    // Builds the path the hook follows: rbx to the holder, the holder's 0x18 to the record, the
    // record's 0x14 to the table index. The number itself comes from the low four bytes of xmm6.
    auto run = [&](f32 x, u32 id, u64 rbx) {
        put<u32>(record, 0x14, id);
        HookRegisters r = {};
        memcpy(r.xmm[6].bytes, &x, 4);
        r.rbx = rbx;
        hook_record_kind180_value(&r);
    };
    run(0.25f, 3, (u64)holder);
    f32 stored;
    memcpy(&stored, &table[3], 4);
    // The table has u32 entries but holds the bits of a float, here 0.25 * 1000 = 250.0, so it is
    // copied out with memcpy and not converted.
    EXPECT_EQ(stored, 250.0f);
    // A second value for the same index would give 500.0, but an entry that is already filled
    // stays.
    run(0.5f, 3, (u64)holder);
    memcpy(&stored, &table[3], 4);
    EXPECT_EQ(stored, 250.0f) << "kept";
    run(-1.0f, 4, (u64)holder);
    run(std::numeric_limits<f32>::quiet_NaN(), 5, (u64)holder);
    // Index 8 equals the size and is the first one past the table, whose last valid index is 7.
    run(1.0f, 8, (u64)holder);
    run(1.0f, 6, (u64)bad().freed);
    for (int i : { 4, 5, 6 })
        EXPECT_EQ(table[i], 0u) << i;
    cs->kind180_values = table_before;
    cs->size_kind180 = size_before;
}

AgentRecord* hostile_one;
// Answers 1, hostile, for the chosen agent alone. As that is the attack target and not its gadget,
// the hook must ask about the agent that was selected, before it moves on to the master.
u8 hostile(AgentRecord* x, AgentRecord*) { return x == hostile_one ? 1 : 2; }
// The callback is a plain function and cannot carry test data, so it logs into this vector, which
// the test clears first.
std::vector<u64> notices;
void notice(u64 id) { notices.push_back(id); }

TEST_F(Detours, SelectingAnAttackTargetSelectsItsGadgetAndNoticesOnlyAChange)
{
    fightfx::live_agent(43, AGENT_KIND_GADGET, 0);
    fightfx::live_agent(44, AGENT_KIND_ATTACK_TARGET, 0);
    AgentRecord* gadget = combat_agent_from_instance(cs, 43);
    AgentRecord* target = combat_agent_from_instance(cs, 44);
    target->master = gadget;
    hostile_one = target;
    fight_hooks()->iff = hostile;
    observation_hooks.selection_notice = notice;
    main_state_get()->ext_wants_combat = 1;
    notices.clear();
    HookRegisters r = {};
    r.rax = (u64)fake::agent_from_id(44);
    hook_selection_changed(&r);
    EXPECT_EQ(cs->selected, target);
    // The selection stays the attack target itself, while the hostile selection and its id move to
    // the master, the gadget.
    EXPECT_EQ(cs->selected_hostile, gadget);
    EXPECT_EQ(cs->selected_target_id, gadget->id);
    hook_selection_changed(&r);
    EXPECT_EQ(notices, std::vector<u64>({ gadget->id })) << "the same again sends nothing";
    r.rax = (u64)fake::agent_from_id(OTHER);
    hook_selection_changed(&r);
    EXPECT_EQ(cs->selected, b);
    EXPECT_EQ(cs->selected_hostile, gadget) << "a friendly selection leaves the hostile one";
    // A null game agent means that nothing is selected, which is stored as the none agent and not
    // as a null pointer.
    r.rax = 0;
    hook_selection_changed(&r);
    EXPECT_EQ(cs->selected, cs->none_agent);
    fight_hooks()->iff = nullptr;
    main_state_get()->ext_wants_combat = 0;
    fake::clear_sunk();
}

TEST_F(Detours, AFrameWhoseSampleSumChangedQueuesOneMarkThenEachSample)
{
    MainState* ms = main_state_get();
    alignas(16) u8 samples[2][0x40] = {}, content[2][0x40] = {};
    for (int i = 0; i < 2; i++) {
        put<u32>(samples[i], 0x10, SELF);
        put<u64>(samples[i], 0x30, (u64)content[i]);
        // The two samples start as 5 and 7, which makes a frame sum of 12.
        put<u32>(content[i], 0x14, 5 + 2 * i);
    }
    // Plays one game frame: both samples under the same frame number, then the values queued by
    // them. The queue is emptied, so each result belongs to its own frame.
    auto frame = [&](u32 f) {
        ms->game_frame_count = f;
        for (auto& s : samples) {
            HookRegisters r = {};
            r.rcx = (u64)s;
            hook_agent_frame_sample(&r);
        }
        std::vector<i32> values;
        for (QueuedEvent* qe : fake::sunk()) {
            EXPECT_EQ(qe->ev.state_change, SC_FRAME_SAMPLE);
            values.push_back(qe->ev.value);
        }
        fake::clear_sunk();
        return values;
    };
    u32 f0 = ms->game_frame_count + 100;
    // The first two frames only give the hook two complete sums to compare, so what they queue is
    // ignored.
    frame(f0);
    frame(f0 + 1);
    EXPECT_TRUE(frame(f0 + 2).empty()) << "sums equal";
    put<u32>(content[1], 0x14, 9);
    EXPECT_TRUE(frame(f0 + 3).empty()) << "the change shows at the next frame";
    // The sum of a frame is complete only when the next one begins. Frame f0 + 3 adds up to 5 + 9
    // = 14 against 12 before, so the first sample of f0 + 4 finds the change and queues the mark,
    // 0, ahead of 5 and 9.
    EXPECT_EQ(frame(f0 + 4), std::vector<i32>({ 0, 5, 9 }));
    EXPECT_TRUE(frame(f0 + 5).empty());
    HookRegisters r = {};
    r.rcx = (u64)bad().freed;
    hook_agent_frame_sample(&r);
    EXPECT_TRUE(events().empty());
    // The game's id is 32 bits wide: one past 16 bits is not the agent its
    // low bits would name.
    put<u32>(samples[0], 0x10, 0x10000u | SELF);
    put<u32>(samples[1], 0x10, 0x10000u | SELF);
    // Cut to 16 bits, both ids would be SELF and the new sum of 5 + 30 = 35 would show at f0 + 7.
    // The agent's sum and last frame must stay as f0 + 5 left them.
    put<u32>(content[1], 0x14, 30);
    const u32 sum = a->frame_sample_sum;
    frame(f0 + 6);
    EXPECT_TRUE(frame(f0 + 7).empty());
    EXPECT_EQ(a->frame_sample_sum, sum);
    EXPECT_EQ(a->frame_last_seen, f0 + 5);
}

std::vector<MapLoadValues> maps;
void map_loaded(const MapLoadValues* v) { maps.push_back(*v); }

TEST_F(Detours, AMapLoadWith19FieldsReportsOnceAndLeavesTheMap)
{
    LogCapture log;
    ASSERT_TRUE(log_capture_open(&log, "mapload"));
    observation_hooks.map_loaded = map_loaded;
    maps.clear();
    MainState* ms = main_state_get();
    // The mismatch sets this flag for the whole program, so the earlier value is kept and put back
    // at the end.
    u32 outdated = ms->client_outdated;
    alignas(16) u8 first[0x30] = {}, second[0x80] = {};
    // One field short of the 20 the hook expects: 19 is the 0x13 and 20 the 0x14 in the error line
    // below.
    Message m(100, 19);
    put<u64>(m.object, 0x08, (u64)first);
    put<u64>(first, 0x28, (u64)second);
    put<u32>(second, 0x70, 0x5151);
    // Only the low 30 bits are the map id. The two top bits are set to show that they are ignored
    // when it is compared with rax.
    put<u32>(m.fields, 6, 0xC0000000u | 1155);
    put<u16>(m.fields, 10, 7);
    put<u16>(m.fields, 12, 8);
    HookRegisters r = {};
    r.rax = 1155;
    within(m, hook_map_loaded, r);
    // The second load with the same mismatch must restart the clock again but not repeat the
    // report.
    within(m, hook_map_loaded, r);
    EXPECT_TRUE(maps.empty());
    EXPECT_EQ(clock_updates(), std::vector<u64>({ 0, 0 })) << "the clock restarts in every case";
    EXPECT_EQ(ms->layout_mismatch_reported[MISMATCH_MAP_LOAD], 1u);
    EXPECT_EQ(ms->client_outdated, 1u);
    EXPECT_STREQ(fightfx::newest_line(MSGLOG_ERRORS), "<c=#FF6060>error</c>: map data mismatch, expected 0x14 but got 0x13");
    std::string text = log_capture_text(&log);
    size_t at = text.find("error: map data mismatch");
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(text.find("error: map data mismatch", at + 1), std::string::npos) << text;
    // Corrects the field count in the message type. The mismatch reported before does not stop
    // later loads from being read.
    put<u32>(m.type, 0x20, 20);
    within(m, hook_map_loaded, r);
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0].map_id_read, 1u);
    EXPECT_EQ(maps[0].map_id, 1155);
    EXPECT_EQ(maps[0].value_a, 7);
    EXPECT_EQ(maps[0].value_b, 8);
    EXPECT_EQ(maps[0].map_value_read, 1u);
    EXPECT_EQ(maps[0].map_value, 0x5151u);
    r.rax = 1156;
    // Each part is read on its own: the id fails because 1156 is not 1155 and the map value
    // because its block cannot be read, yet the load is still reported with both marked as not
    // read.
    put<u64>(first, 0x28, (u64)bad().freed);
    within(m, hook_map_loaded, r);
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_EQ(maps[1].map_id_read, 0u) << "the low 30 bits disagree";
    EXPECT_EQ(maps[1].map_value_read, 0u);
    log_capture_end(&log);
    ms->client_outdated = outdated;
}

TEST_F(Detours, TheAgentStateMessageNamesTheCharacterAndKeepsStates2And3Out)
{
    u8* character = fake::agents_by_instance()[SELF]->character;
    // Links the character back to its game agent, the way by which the hook gets from a character
    // to a record.
    put<u64>(character, fake::LINK_IN_CHARACTER - 40, (u64)fake::agent_from_id(SELF));
    alignas(16) u8 record[0x80] = {};
    put<u64>(record, 0x70, (u64)character);
    HookRegisters r = {};
    r.rcx = (u64)record;
    a->state_word = 0;
    // State 5 must come first: 2 and 3 each queue their event as well, but leave the stored word
    // at 5.
    for (u16 s : { 5, 2, 3 }) {
        r.rdx = s;
        hook_agent_state_message(&r);
        ASSERT_EQ(fake::sunk().size(), 1u);
        EXPECT_EQ(fake::sunk()[0]->ev.state_change, SC_AGENT_STATE);
        EXPECT_EQ(fake::sunk()[0]->ev.src_agent, (u64)a);
        EXPECT_EQ(fake::sunk()[0]->ev.dst_agent, (u64)s);
        fake::clear_sunk();
        EXPECT_EQ(a->state_word, 5) << s;
    }
}

std::vector<std::pair<AgentRecord*, int>> combat_changes;
// Starts true and is only ever set to false, so one call without the lock is enough to fail the
// test.
bool fight_lock_held_first = true;
// Entering combat may start the fight (fight lock, then every agent's lock):
// the hook must already hold the fight lock, or two threads deadlock.
void note_locks()
{
    CRITICAL_SECTION* fight = &combat_state_get()->fight_lock;
    // Windows keeps the owner's thread id in a field typed as a handle, hence the casts before the
    // comparison.
    if ((DWORD)(uintptr_t)fight->OwningThread != GetCurrentThreadId())
        fight_lock_held_first = false;
}
void entered(AgentRecord* x) { note_locks(), combat_changes.push_back({ x, 1 }); }
void left(AgentRecord* x) { note_locks(), combat_changes.push_back({ x, 0 }); }

TEST_F(Detours, TheCombatFlagHookEntersAndLeavesCombatForItsCharacter)
{
    u8* character = fake::agents_by_instance()[OTHER]->character;
    put<u64>(character, fake::LINK_IN_CHARACTER - 40, (u64)fake::agent_from_id(OTHER));
    observation_hooks.enter_combat = entered;
    observation_hooks.exit_combat = left;
    combat_changes.clear();
    HookRegisters r = {};
    r.rcx = (u64)character;
    r.rdx = 1;
    hook_agent_combat_flag(&r);
    r.rdx = 0;
    hook_agent_combat_flag(&r);
    // A character that cannot be read must call neither callback, so the count below stays at 2.
    r.rcx = (u64)bad().freed;
    hook_agent_combat_flag(&r);
    ASSERT_EQ(combat_changes.size(), 2u);
    EXPECT_EQ(combat_changes[0], std::make_pair(b, 1));
    EXPECT_EQ(combat_changes[1], std::make_pair(b, 0));
    EXPECT_TRUE(fight_lock_held_first);

    // The local player's character: its shadow follows.
    combat_changes.clear();
    AgentRecord* self_before = cs->self;
    // With b as the local player, one call of the hook must report two records, b first and then
    // the shadow.
    cs->self = b;
    put<u8>(character, fake::STATE_OFFSET, 8);
    r.rcx = (u64)character;
    r.rdx = 1;
    hook_agent_combat_flag(&r);
    // Put back before the ASSERT below, which leaves the test at once when it fails.
    cs->self = self_before;
    put<u8>(character, fake::STATE_OFFSET, 0);
    ASSERT_EQ(combat_changes.size(), 2u);
    EXPECT_EQ(combat_changes[0], std::make_pair(b, 1));
    EXPECT_EQ(combat_changes[1], std::make_pair(cs->self_shadow, 1));
}

TEST_F(Detours, EveryGameFacingHookHasItsSlot)
{
    for (int slot : { HOOK_AGENT_CREATED, HOOK_AGENT_REMOVED, HOOK_MESSAGE_DISPATCH, HOOK_MESSAGE_DISPATCH_SECOND,
                      HOOK_MAP_LOADED, HOOK_FLOATING_TEXT_FILTER, HOOK_AGENT_FRAME_SAMPLE, HOOK_SERVER_CLOCK })
        EXPECT_NE(hook_targets[slot], nullptr) << slot;
    EXPECT_EQ(hook_targets[HOOK_MESSAGE_DISPATCH], hook_message_dispatch);
    EXPECT_EQ(content_hooks.handlers[7], message_handler_84);
    EXPECT_EQ(cs->message_handlers[84], message_handler_84);
    // An id without a handler of its own gets the empty handler and not a null entry, so the table
    // can be called through.
    EXPECT_EQ(cs->message_handlers[32], combat_message_noop);
}


TEST_F(Detours, TheSpeciesPseudoActivationHitsAtMostEvery150MsWithoutAPendingActivation)
{
    // A lambda that is stored as a function pointer cannot capture, but it can use a static. The
    // value is set anew because a static survives a repeated run of the test.
    static u32 hits;
    hits = 0;
    cs->hooks.pseudo_hit = [](AgentRecord*, u32 skill) {
        if (skill == 23281)
            hits++;
    };
    a->species = 19767;
    Message m(0, 0);
    m.agent(SELF);
    put<u16>(m.fields, 10, 1);
    within(m, hook_species_pseudo_activation);
    EXPECT_EQ(hits, 1u);
    // The skill noted on the agent, 23282, is not the one that hits, 23281.
    EXPECT_EQ(a->pseudo_skill, 23282u);
    within(m, hook_species_pseudo_activation);
    EXPECT_EQ(hits, 1u) << "within 150 ms";
    // Moves the last hit 150 ms into the past instead of waiting. From here on the time limit is
    // met, so each refusal has the other reason named beside it.
    a->species_pseudo_hit_at -= 150;
    running();
    within(m, hook_species_pseudo_activation);
    EXPECT_EQ(hits, 1u) << "an activation is pending";
    a->activation_pending = 0;
    put<u16>(m.fields, 6, 1);
    within(m, hook_species_pseudo_activation);
    EXPECT_EQ(hits, 1u) << "u16 +6 set";
    put<u16>(m.fields, 6, 0);
    // This hit also shows that the refused calls did not restart the 150 ms, or it would still be
    // too early.
    within(m, hook_species_pseudo_activation);
    EXPECT_EQ(hits, 2u);
}

TEST_F(Detours, ALocalCombatTextsDamagedAmountsBecomeWholeNumbers)
{
    alignas(16) u8 skill_def[0x80] = {};
    put<u32>(skill_def, 0x10, CONTENT_SKILL);
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    // The expected values fit a sum of both parts, each made whole first. Fractions are cut off,
    // and NaN or infinity counts as 0, so NaN with 5.5 gives 0 + 5 = 5. In the last row each part
    // stops at 2147483520, the largest f32 below 2^31, and their sum is held at the i32 maximum.
    struct Case {
        f32 amount, second;
        i32 value;
        u32 overstack;
    } cases[] = {
        { 120.9f, 0.0f, 120, 0 },
        { nan, 5.5f, 5, 5 },
        { std::numeric_limits<f32>::infinity(), 0.0f, 0, 0 },
        { 1e12f, 1e12f, 2147483647, 2147483520u },
    };
    for (const Case& c : cases) {
        alignas(16) u8 text[LOCAL_TEXT_BYTES] = {};
        put<u64>(text, LOCAL_TEXT_SKILL_DEF, (u64)skill_def);
        text[LOCAL_TEXT_KIND] = 8;
        put<f32>(text, LOCAL_TEXT_AMOUNT, c.amount);
        put<f32>(text, LOCAL_TEXT_SECOND, c.second);
        HookRegisters r = {};
        r.rcx = (u64)text;
        hook_local_combat_text(&r);
        ASSERT_EQ(fake::sunk().size(), 1u) << c.amount;
        EXPECT_EQ(fake::sunk()[0]->ev.value, c.value) << c.amount;
        EXPECT_EQ(fake::sunk()[0]->ev.overstack, c.overstack) << c.amount;
        fake::clear_sunk();
    }
    HookRegisters r = {};
    r.rcx = (u64)bad().edge;
    hook_local_combat_text(&r);
    EXPECT_TRUE(events().empty());
}

u32 server_seconds, server_offset;
// Keeps what the hook reports so that the test can compare it; the middle argument is not looked
// at.
void server_clock(u32 seconds, u64, u32 offset) { server_seconds = seconds, server_offset = offset; }

TEST_F(Detours, RegisterHooksStoreWhatTheirRegistersCarry)
{
    MainState* ms = main_state_get();
    HookRegisters r = {};
    // A bit above the low 32 is set to show that the tick is taken from the lower half alone,
    // which leaves 4321.
    r.r9 = 0x100000000ull | 4321;
    hook_game_tick(&r);
    EXPECT_EQ(clock_updates(), std::vector<u64>({ 4321 }));
    r.rdx = 77;
    hook_ui_state(&r);
    EXPECT_EQ(ms->game_ui_state, 77u);
    r.r14 = 0x1234;
    hook_capture_header_value(&r);
    EXPECT_EQ(ms->captured_header_value, 0x1234u);
    u16 id = 900;
    r.rsi = (u64)&id, r.rdx = 5, r.rsp = 6;
    hook_message_dispatch_second(&r);
    EXPECT_EQ(ms->second_dispatch_values[0], (u64)&id);
    EXPECT_EQ(ms->second_dispatch_values[2], 6u);
    // The registers are stored as they are, but the id behind rsi has to be read. With freed
    // memory the call must simply return.
    r.rsi = (u64)bad().freed;
    hook_message_dispatch_second(&r);
    // The server clock: seconds since 2001 and the wall clock's offset.
    observation_hooks.server_clock = server_clock;
    Message m(0, 0);
    // 978307200 is the start of 2001 in Unix time. Taking off 50 more seconds makes the server's
    // clock 50 behind, so the offset must be at least 50, and up to 60 is allowed for a slow run.
    u32 seconds = (u32)(time(nullptr) - 978307200 - 50);
    put<u32>(m.fields, 2, seconds);
    within(m, hook_server_clock);
    EXPECT_EQ(server_seconds, seconds);
    EXPECT_GE(server_offset, 50u);
    EXPECT_LE(server_offset, 60u);
    put<u32>(m.fields, 2, 0xABCD);
    within(m, hook_capture_message_value);
    EXPECT_EQ(cs->message_value_50, 0xABCDu);
    cs->message_value_50 = 0;
}

} // namespace
