/*
 * Hands hand-built game messages to the dispatch hook and compares the events the handlers queue,
 * turned into short sentences, with the sentences expected. A typical step fills a Message, points
 * +14 of its fields at the sub-record, dispatches, then reads the sink through events(), which
 * also empties it, so the next step starts clean. The ticks that reach the clock hook are recorded
 * apart, because a message can move the clock without queueing an event. World, agents A and B and
 * the main state outlive a single test, so whatever the fixture does not reset has to be put back
 * or measured from a baseline. The last test leaves messages aside and checks the number
 * conversions directly.
 */
#include <gtest/gtest.h>
#include <cmath>
#include <functional>
#include <limits>
#include "foundation/clock.h"
#include "foundation/log_file.h"
#include "tests/combat/message_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using namespace msgfx;
using fake::put;
typedef std::vector<std::string> Events;

// Answers for the life_state hook: 1 keeps message 76 from breaking a stun and lets sub-type 'I'
// of message 84 queue its event, 0 does the reverse.
u32 life_dead(AgentRecord*) { return 1; }
u32 life_alive(AgentRecord*) { return 0; }

class Handlers : public MessageTest {};

// One row of a decoding table. The sentences in want are joined before they are compared, so their
// order counts as well as their text; an empty list means that no event may be queued.
struct SubCase {
    const char* what;
    u8 sub_type;
    // Runs after the loop has written the common bytes and may overwrite them. Null where the
    // common bytes are enough.
    std::function<void(u8* s)> fill;
    Events want;
};

// Here the sub-type is the byte at +13 of the fields and the sub-record hangs off the pointer at
// +14. Each row must also pass the tick at +4 to the clock exactly once, even for a sub-type that
// queues nothing.
TEST_F(Handlers, Message35DecodesEachSubType)
{
    const std::vector<SubCase> cases = {
        { "13: the running activation ends (kind 3) before the new one starts with the message's target", 13,
          [](u8* s) { put<u32>(s, 2, 1234); }, { "end A kind=3", "start A 1234 kind=1" } },
        { "12: a break-bar strike of amount c with the rest as its shield part", 12, [](u8* s) { put<i16>(s, 10, 800); },
          { "hit B>A 23300 v=800 s=300 r=12", "end A kind=11" } },
        { "9: c + 1000 + the signed value at +7", 9, [](u8* s) { put<i16>(s, 7, -20); },
          { "hit B>A 23294 v=1480 s=0 r=12", "end A kind=11" } },
        { "8: the signed value at +6", 8, [](u8* s) { put<i16>(s, 6, -5); },
          { "hit B>A 23296 v=-5 s=0 r=12", "end A kind=11" } },
        { "another sub-type: only the clock", 7, nullptr, {} },
    };
    for (const SubCase& c : cases) {
        Message m(35, 38);
        m.agent(SELF);
        put<u32>(m.fields, 4, 777);
        m.fields[13] = c.sub_type;
        put<u64>(m.fields, 14, (u64)m.sub);
        // This is the c of the row texts. Sub-type 12 with 800 gives a shield part of 800 - 500 =
        // 300; sub-type 9 with -20 gives 500 + 1000 - 20 = 1480.
        put<u16>(m.fields, 34, 500);
        // Three different values, one of them negative and each exact in binary, so that swapped
        // coordinates show and plain equality is enough.
        const f32 target[3] = { 1.5f, -2.5f, 3.0f };
        memcpy(m.fields + 22, target, sizeof(target));
        // The striking agent's id. It must be written before fill runs: the row for sub-type 13
        // puts the skill id 1234 over the same bytes.
        put<u16>(m.sub, 2, OTHER);
        if (c.fill)
            c.fill(m.sub);
        running();
        clock_updates().clear();
        dispatch(m);
        // Has to come before events(), which empties the sink. The assert on the count protects
        // the index 1 below it, since the start is queued second, after the end.
        if (c.sub_type == 13) {
            ASSERT_EQ(fake::sunk().size(), 2u);
            const CombatEvent& start = fake::sunk()[1]->ev;
            f32 xy[2], z;
            // A start carries its target in fields meant for other things: x and y as two floats
            // in the eight bytes of dst_agent, z in the bytes of overstack. Hence the byte copies
            // in place of a conversion.
            memcpy(xy, &start.dst_agent, 8);
            memcpy(&z, &start.overstack, 4);
            EXPECT_EQ(xy[0], 1.5f);
            EXPECT_EQ(xy[1], -2.5f);
            EXPECT_EQ(z, 3.0f);
        }
        EXPECT_EQ(joined(events()), joined(c.want)) << c.what;
        EXPECT_EQ(clock_updates(), std::vector<u64>({ 777 })) << c.what;
        // Rows such as sub-type 7 leave the activation running, so it is ended by hand before the
        // next row.
        a->activation_pending = 0;
    }
    // A sub-record that cannot be read: nothing queued, but the clock still
    // takes the message's tick.
    for (u8 sub_type : { 13, 12, 9, 8 }) {
        Message m(35, 38);
        m.agent(SELF);
        put<u32>(m.fields, 4, 779);
        m.fields[13] = sub_type;
        // The pointer is not null but leads to a page that cannot be read, which is a different
        // case from the null pointer further down: here the clock still moves.
        put<u64>(m.fields, 14, (u64)fake::unmapped_page());
        running();
        clock_updates().clear();
        dispatch(m);
        EXPECT_TRUE(events().empty()) << (int)sub_type;
        EXPECT_EQ(clock_updates(), std::vector<u64>({ 779 })) << (int)sub_type;
        a->activation_pending = 0;
    }
    // Without a sub-type or a sub-record nothing happens, not even the clock.
    for (int which = 0; which < 2; which++) {
        Message m(35, 38);
        m.agent(SELF);
        // Pass 0 has a good sub-record but sub-type 0; pass 1 has sub-type 12 but a null
        // sub-record. Either one alone is enough to stop the message before the clock.
        m.fields[13] = which ? 12 : 0;
        put<u64>(m.fields, 14, which ? 0 : (u64)m.sub);
        clock_updates().clear();
        dispatch(m);
        EXPECT_TRUE(events().empty());
        EXPECT_TRUE(clock_updates().empty());
    }
}

// The layout matches message 35 up to the sub-record, but the field count is 62 and the amounts
// split differently. Sub-type 14 with 1000 leaves 1000 - 680 = 320 beside a shield part of 680,
// while sub-type 12 with 400 takes 320 first and leaves 400 - 320 = 80 as shield part. An amount
// of 0 in sub-type 14 queues nothing, yet the tick still counts.
TEST_F(Handlers, Message57DecodesEachSubType)
{
    const std::vector<SubCase> cases = {
        { "14: h - 680 with 680 as shield part", 14, [](u8* s) { put<i16>(s, 12, 1000); }, { "hit B>A 23297 v=1000 s=680 r=12" } },
        { "14 with h 0: nothing", 14, [](u8* s) { put<i16>(s, 12, 0); }, {} },
        { "13: end kind 13, start kind 4", 13, [](u8* s) { put<u32>(s, 2, 4321); }, { "end A kind=13", "start A 4321 kind=4" } },
        { "12: 320 and the rest as shield part", 12, [](u8* s) { put<i16>(s, 10, 400); }, { "hit B>A 23295 v=400 s=80 r=12" } },
        { "8: the signed value at +6", 8, [](u8* s) { put<i16>(s, 6, 90); }, { "hit B>A 23298 v=90 s=0 r=12" } },
    };
    for (const SubCase& c : cases) {
        Message m(57, 62);
        m.agent(SELF);
        put<u32>(m.fields, 4, 778);
        m.fields[13] = c.sub_type;
        put<u64>(m.fields, 14, (u64)m.sub);
        put<u16>(m.sub, 2, OTHER);
        // Called without a null check, so every row of this table needs a fill; an empty
        // std::function would throw here.
        c.fill(m.sub);
        running();
        clock_updates().clear();
        dispatch(m);
        EXPECT_EQ(joined(events()), joined(c.want)) << c.what;
        EXPECT_EQ(clock_updates(), std::vector<u64>({ 778 })) << c.what;
        a->activation_pending = 0;
    }
    // A sub-record that cannot be read: only the clock.
    for (u8 sub_type : { 14, 13, 12, 8 }) {
        Message m(57, 62);
        m.agent(SELF);
        put<u32>(m.fields, 4, 780);
        m.fields[13] = sub_type;
        // All four sub-types known to this message are tried, so that each one's read of the
        // sub-record is shown to fail quietly.
        put<u64>(m.fields, 14, (u64)fake::unmapped_page());
        running();
        clock_updates().clear();
        dispatch(m);
        EXPECT_TRUE(events().empty()) << (int)sub_type;
        EXPECT_EQ(clock_updates(), std::vector<u64>({ 780 })) << (int)sub_type;
        a->activation_pending = 0;
    }
}

TEST_F(Handlers, Messages33And67And71And62)
{
    {
        Message m(33, 17);
        m.agent(SELF);
        m.fields[8] = 0x72;
        put<u64>(m.fields, 9, 1);
        running();
        dispatch(m);
        EXPECT_EQ(joined(events()), "end A kind=12");
        // Only this byte changes and an activation is running again, so the silence can come from
        // nothing but the byte at +8.
        m.fields[8] = 0x71;
        running();
        dispatch(m);
        EXPECT_TRUE(events().empty()) << "another byte at +8";
        a->activation_pending = 0;
    }
    {
        Message m(67, 69);
        m.agent(SELF);
        m.fields[13] = 13;
        put<u64>(m.fields, 14, (u64)m.sub);
        put<u32>(m.sub, 2, 999);
        running();
        dispatch(m);
        EXPECT_EQ(joined(events()), "end A kind=13 | start A 999 kind=5");
        // The flag left behind here is the one message 76 looks at when it ends an activation with
        // kind 15.
        EXPECT_EQ(a->pseudo_step_done, 1);
        m.fields[13] = 12;
        dispatch(m);
        EXPECT_TRUE(events().empty()) << "only sub-type 13";
        a->activation_pending = 0;
    }
    {
        // x = 360 starts the pseudo activation; the next message with another
        // x ends it, unfinished.
        Message m(71, 14);
        m.agent(SELF);
        put<f32>(m.fields, 10, 360.0f);
        running();
        dispatch(m);
        EXPECT_EQ(joined(events()), "end A kind=14 | start A 23275 kind=2");
        EXPECT_EQ(a->pseudo_activation, 1);
        put<f32>(m.fields, 10, 12.0f);
        dispatch(m);
        EXPECT_EQ(joined(events()), "end A kind=5 unfinished");
        EXPECT_EQ(a->pseudo_activation, 0);
        // The same message a second time: x is still 12, but with pseudo_activation back at 0
        // there is nothing left to end.
        dispatch(m);
        EXPECT_TRUE(events().empty()) << "the flag is cleared";
        put<f32>(m.fields, 10, 391.02f);
        // The x already has a starting value, so this byte alone holds the start back. Clearing it
        // on the same message lets the start through.
        m.fields[9] = 1;
        dispatch(m);
        EXPECT_TRUE(events().empty()) << "the byte at +9 set";
        m.fields[9] = 0;
        dispatch(m);
        EXPECT_EQ(joined(events()), "start A 23275 kind=2") << "391.02 starts it too (nothing running to end)";
        a->activation_pending = 0;
    }
    {
        Message m(62, 30);
        m.agent(SELF);
        dispatch(m);
        EXPECT_TRUE(events().empty());
    }
}

// The stun's window runs from crowd_control_start to crowd_control_end, and last_downed_at blocks
// the break for a while after a down. Each row but the first spoils one of these conditions and
// leaves the others good.
TEST_F(Handlers, Message76BreaksAStunOnlyInsideItsWindowAndNotRightAfterADown)
{
    cs->hooks.life_state = life_alive;
    Message m(76, 9);
    m.agent(SELF);
    struct Case {
        const char* what;
        // Distances in milliseconds from now, signed so that a row can reach the other side:
        // start_ago -1000 puts the start one second ahead, end_in -10 puts the end 10 ms back.
        i64 start_ago, end_in, downed_ago;
        bool breaks;
    } cases[] = {
        { "inside the window, down long ago", 100, 5000, 100000, true },
        { "1000 ms or less after the down", 100, 5000, 900, false },
        { "window over", 5000, -10, 100000, false },
        { "window not begun", -1000, 5000, 100000, false },
    };
    for (const Case& c : cases) {
        // Taken anew for each row because the handler works with the time at which it runs. The
        // 900 ms row stays 100 ms under the limit, which leaves room for a slow machine.
        u64 now = tick_now();
        a->crowd_control_start = now - c.start_ago;
        a->crowd_control_end = now + c.end_in;
        a->last_downed_at = now - c.downed_ago;
        dispatch(m);
        Events e = events();
        if (c.breaks) {
            ASSERT_EQ(e.size(), 1u) << c.what;
            // Only the beginning of the sentence is compared; the number after v= is left open.
            EXPECT_EQ(e[0].rfind("sc56 A v=", 0), 0u) << c.what;
            EXPECT_EQ(a->crowd_control_end, 0u) << c.what;
        } else {
            EXPECT_TRUE(e.empty()) << c.what << ": " << joined(e);
        }
    }
    // A dead agent breaks nothing; a pseudo step ends its activation.
    cs->hooks.life_state = life_dead;
    // The window is open and no recent down stands in the way, so the dead life state is the only
    // thing that prevents the break. The end of kind 15 comes from the pseudo step flag and the
    // running activation.
    a->crowd_control_start = tick_now() - 100;
    a->crowd_control_end = tick_now() + 5000;
    a->last_downed_at = 0;
    a->pseudo_step_done = 1;
    running();
    dispatch(m);
    EXPECT_EQ(joined(events()), "end A kind=15");
}

// For this message the sub-type is the first byte of the sub-record itself, with an agent id
// straight after it at +1. The byte at +13 of the fields, which messages 35 and 57 use, stays 0.
TEST_F(Handlers, Message84DecodesEachSubType)
{
    u32 pseudo_hits = 0;
    // The hook's lambda captures nothing, so it can reach the local counter only through a static
    // pointer, which is set again on every run of the test.
    static u32* hits;
    hits = &pseudo_hits;
    cs->hooks.pseudo_hit = [](AgentRecord*, u32 skill) {
        if (skill == 23277)
            (*hits)++;
    };
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const f32 inf = std::numeric_limits<f32>::infinity();
    // Makes a fill that writes one float at a given offset. It captures by value because the fill
    // runs long after the arguments are gone.
    auto f32_at = [](u32 at, f32 v) { return [=](u8* s) { put<f32>(s, at, v); }; };
    // Some rows worked out: '0' with 2.5 gives 2.5 x 1000 = 2500, and -3e6 x 1000 falls below the
    // i32 range and stops at its lower end. '2' adds its two parts, 1000 + 200 = 1200, reports 200
    // as shield part, and gives r=2 for 0x11 but r=1 for 0x01 in the byte at +19. 0x8E cuts 1234.9
    // down to 1234. '1' with t 1 or 2 queues an end, a start and another end, so the pseudo skill
    // is over as soon as it begins.
    const std::vector<SubCase> cases = {
        { "'-' with its pseudo skill", 0x2D, nullptr, { "hit B>A 23286 v=0 s=0 r=3" } },
        { "'-' with a skill", 0x2D, [](u8* s) { put<u32>(s, 5, 77); }, { "hit B>A 77 v=0 s=0 r=3" } },
        { "'0' defiance x 1000", 0x30, f32_at(5, 2.5f), { "hit B>A 23276 v=2500 s=0 r=10" } },
        { "'0' zero: nothing", 0x30, f32_at(5, 0.0f), {} },
        { "'0' NaN is non-zero and gives 0", 0x30, f32_at(5, nan), { "hit B>A 23276 v=0 s=0 r=10" } },
        { "'0' infinity gives 0", 0x30, f32_at(5, -inf), { "hit B>A 23276 v=0 s=0 r=10" } },
        { "'0' saturates", 0x30, f32_at(5, 1e30f), { "hit B>A 23276 v=2147483647 s=0 r=10" } },
        { "'0' saturates low", 0x30, f32_at(5, -3e6f), { "hit B>A 23276 v=-2147483648 s=0 r=10" } },
        { "'1' t 1", 0x31, [](u8* s) { s[1] = 1; },
          { "end A kind=7 unfinished", "start A 23284 kind=3", "end A kind=5 unfinished" } },
        { "'1' t 2", 0x31, [](u8* s) { s[1] = 2; },
          { "end A kind=7 unfinished", "start A 23285 kind=3", "end A kind=5 unfinished" } },
        { "'1' t 5 only ends", 0x31, [](u8* s) { s[1] = 5; }, { "end A kind=7 unfinished" } },
        { "'E'", 0x45, nullptr, { "end A kind=5 unfinished" } },
        { "'2' critical", 0x32, [](u8* s) { put<u32>(s, 11, 1000), put<u32>(s, 15, 200), s[19] = 0x11; },
          { "hit B>A 23287 v=1200 s=200 r=2" } },
        { "'2' plain, amount beyond i32 clamped", 0x32,
          [](u8* s) { put<u32>(s, 11, 0xFFFFFFFFu), put<u32>(s, 15, 0), s[19] = 0x01; },
          { "hit B>A 23287 v=2147483647 s=0 r=1" } },
        { "'3' death", 0x33, [](u8* s) { put<u16>(s, 8, OTHER); },
          { "end A kind=9", "sc4 A v=0 x=0", "hit B>A 23288 v=0 s=0 r=8" } },
        { "'4' down", 0x34, [](u8* s) { put<u16>(s, 8, OTHER); },
          { "end A kind=10", "sc5 A v=0 x=0", "hit B>A 23289 v=0 s=0 r=9" } },
        { "'5'", 0x35, [](u8* s) { put<u32>(s, 1, 4242); }, { "located N>N id=0 a=0 b=4242" } },
        { "'6'", 0x36, [](u8* s) { put<u32>(s, 9, 11), put<u32>(s, 13, 12), put<u32>(s, 54, 13); },
          { "located B>A id=11 a=12 b=13" } },
        { "'7'", 0x37, [](u8* s) { put<u32>(s, 9, 11), put<u32>(s, 17, 14), put<u32>(s, 54, 13); },
          { "located B>A id=11 a=14 b=0" } },
        { "0x91", 0x91, [](u8* s) { put<u32>(s, 9, 11), put<u32>(s, 17, 14); }, { "located B>A id=11 a=14 b=0" } },
        { "'8'", 0x38, nullptr, { "hit B>A 23290 v=0 s=0 r=4" } },
        { "'<'", 0x3C, nullptr, { "hit B>A 23291 v=0 s=0 r=5", "end A kind=8" } },
        { "'='", 0x3D, nullptr, { "hit B>A 23292 v=0 s=0 r=6" } },
        { "'B'", 0x42, nullptr, { "hit B>A 23293 v=0 s=0 r=7" } },
        { "'F'", 0x46, nullptr, { "end A kind=6" } },
        { "'G'", 0x47, nullptr, { "end A kind=4" } },
        { "'L' any value non-zero", 0x4C, f32_at(10, 0.5f), { "sc55 A v=1 x=0" } },
        { "'L' all zero", 0x4C, nullptr, { "sc55 A v=0 x=0" } },
        { "0x87", 0x87, [](u8* s) { put<f32>(s, 5, 0.001f), put<u16>(s, 9, OTHER); }, { "hit B>A 23276 v=1 s=0 r=10" } },
        { "0x8E", 0x8E, [](u8* s) { put<f32>(s, 1, 1234.9f), put<u32>(s, 9, 0), put<u16>(s, 13, OTHER), s[18] = 0x01; },
          { "hit B>A 23287 v=1234 s=0 r=1" } },
        { "0x90", 0x90, [](u8* s) { put<u32>(s, 9, 1), put<u32>(s, 13, 2), put<u32>(s, 54, 3); },
          { "located B>A id=1 a=2 b=3" } },
        { "another sub-type", 0x99, nullptr, {} },
    };
    for (const SubCase& c : cases) {
        Message m(84, 22);
        m.agent(SELF);
        put<u32>(m.fields, 4, 779);
        put<u64>(m.fields, 14, (u64)m.sub);
        m.sub[0] = c.sub_type;
        put<u16>(m.sub, 1, OTHER);
        // These two rows also get B at +9, straight behind the float at +5.
        if (c.sub_type == 0x30 || c.sub_type == 0x87)
            put<u16>(m.sub, 9, OTHER);
        // Last on purpose. The '5' row writes 4242 over the agent id at +1, and its sentence
        // accordingly names no agent on either side.
        if (c.fill)
            c.fill(m.sub);
        running();
        clock_updates().clear();
        dispatch(m);
        EXPECT_EQ(joined(events()), joined(c.want)) << c.what;
        EXPECT_EQ(clock_updates(), std::vector<u64>({ 779 })) << c.what;
        a->activation_pending = 0;
    }
    // The fixture sets A's species to 0, so none of the rows, not even '6' with its located event,
    // may report skill 23277.
    EXPECT_EQ(pseudo_hits, 0u) << "not the species";
    // Without a sub-record only the clock is updated.
    Message m(84, 22);
    // The pointer at +14 stays null. Message 35 leaves the clock alone in that case; this one
    // still hands its tick on.
    m.agent(SELF);
    put<u32>(m.fields, 4, 780);
    clock_updates().clear();
    dispatch(m);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(clock_updates(), std::vector<u64>({ 780 }));
}

TEST_F(Handlers, Message84DeathsAndDownsCountInAllThreeSetsButTheShroudTakesTheDownBack)
{
    Message m(84, 22);
    m.agent(SELF);
    put<u64>(m.fields, 14, (u64)m.sub);
    put<u16>(m.sub, 8, OTHER);
    StatBlock& s = agent_fight(a)->stats;
    // The counts carry over from earlier tests, since the fixture does not reset them, so the test
    // measures from here. The other sets are compared with this same baseline and must therefore
    // hold equal counts at the start.
    f32 died = s.own_fight.v[STAT_TIMES_DIED], downed = s.own_fight.v[STAT_TIMES_DOWNED];
    m.sub[0] = 0x33;
    dispatch(m);
    EXPECT_EQ(s.own_fight.v[STAT_TIMES_DIED], died + 1);
    EXPECT_EQ(s.squad_fight.v[STAT_TIMES_DIED], died + 1);
    EXPECT_EQ(s.normalized.v[STAT_TIMES_DIED], died + 1);
    m.sub[0] = 0x34;
    u64 before = tick_now();
    dispatch(m);
    EXPECT_EQ(s.own_fight.v[STAT_TIMES_DOWNED], downed + 1);
    EXPECT_EQ(s.normalized.v[STAT_TIMES_DOWNED], downed + 1);
    EXPECT_GE(a->last_downed_at, before);
    // Profession 6 together with buff 5620 is what the handler takes for the shroud. Clearing
    // last_downed_at first makes it visible if the second down leaves a time behind.
    a->profession = 6;
    agent_set_buff(a, 5620, 1);
    a->last_downed_at = 0;
    before = tick_now();
    // The death and the first down are still in the sink and would otherwise show up in the
    // sentences checked below.
    fake::clear_sunk();
    running();
    dispatch(m);
    // Still one above the baseline, which is the first down; the second adds nothing in the end.
    EXPECT_EQ(s.own_fight.v[STAT_TIMES_DOWNED], downed + 1) << "the shroud took it back";
    EXPECT_EQ(a->last_downed_at, 0u);
    // The tick lies at least 2000 ms ahead of the dispatch, not at the dispatch itself.
    EXPECT_GE(agent_fight(a)->last_full_health_tick, before + 2000);
    Events e = events();
    EXPECT_EQ(joined(e), "end A kind=10 | sc5 A v=0 x=0 | hit B>A 23289 v=0 s=0 r=9") << "the down is still queued";
    // 'I' of an agent not alive: the shroud is told in the extra byte.
    cs->hooks.life_state = life_dead;
    m.sub[0] = 0x49;
    dispatch(m);
    EXPECT_EQ(joined(events()), "sc3 A v=0 x=1");
    // Shows the extra byte falling to 0 for the same message, and also takes the buff off A, which
    // later tests share.
    agent_set_buff(a, 5620, 0);
    dispatch(m);
    EXPECT_EQ(joined(events()), "sc3 A v=0 x=0");
    cs->hooks.life_state = life_alive;
    dispatch(m);
    EXPECT_TRUE(events().empty());
}

// The pseudo hit needs species 17172 and the agent's own id at +1 of the sub-record, and it comes
// again only once 300 ms have passed since the time kept in species_pseudo_hit_at.
TEST_F(Handlers, Message84SpeciesPseudoHitsAtMostEvery300Ms)
{
    static u32 hits;
    hits = 0;
    cs->hooks.pseudo_hit = [](AgentRecord*, u32 skill) {
        if (skill == 23277)
            hits++;
    };
    a->species = 17172;
    Message m(84, 22);
    m.agent(SELF);
    put<u64>(m.fields, 14, (u64)m.sub);
    m.sub[0] = 0x36;
    put<u16>(m.sub, 1, SELF); // its own
    dispatch(m);
    EXPECT_EQ(hits, 1u);
    EXPECT_EQ(a->pseudo_skill, 23278u);
    dispatch(m);
    EXPECT_EQ(hits, 1u) << "within 300 ms";
    // Moves the stored time back in place of a wait. Exactly 300 ms of age is already enough for
    // the next hit.
    a->species_pseudo_hit_at -= 300;
    dispatch(m);
    EXPECT_EQ(hits, 2u);
    put<u16>(m.sub, 1, OTHER);
    // With the stored time at 0 the interval cannot be what holds the hit back, so the foreign id
    // at +1 must be.
    a->species_pseudo_hit_at = 0;
    dispatch(m);
    EXPECT_EQ(hits, 2u) << "another agent's";
    fake::clear_sunk();
}

TEST_F(Handlers, ALayoutMismatchIsReportedOncePerHandlerAndDropsEveryMismatchingMessage)
{
    LogCapture log;
    // Catches the log file's text, so that the report can be counted there as well as in the
    // message log.
    ASSERT_TRUE(log_capture_open(&log, "layout"));
    MainState* ms = main_state_get();
    // The flag belongs to the shared main state; it is kept here and put back at the end.
    u32 outdated = ms->client_outdated;
    ms->client_outdated = 0;
    for (int i = 0; i < 3; i++) {
        // The counts are 39, 37 and 39 where 38 is expected. The rest of the message is valid, so
        // the count alone gets it dropped. The one report says 0x27, which is 39, so it comes from
        // the first message, and the different count of the second does not bring a new one.
        Message m(35, i == 1 ? 37 : 39);
        m.agent(SELF);
        m.fields[13] = 8;
        put<u64>(m.fields, 14, (u64)m.sub);
        put<u16>(m.sub, 2, OTHER);
        dispatch(m);
    }
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(clock_updates().empty());
    EXPECT_EQ(ms->layout_mismatch_reported[MISMATCH_HANDLER_FIRST + 1], 1u);
    EXPECT_EQ(ms->layout_mismatch_reported[MISMATCH_ANY], 1u);
    EXPECT_EQ(ms->client_outdated, 1u);
    EXPECT_STREQ(fightfx::newest_line(MSGLOG_ERRORS),
                 "<c=#FF6060>error</c>: data mismatch (0x23), expected 0x26 but got 0x27");
    std::string text = log_capture_text(&log);
    size_t first = text.find("error: data mismatch (0x23)");
    EXPECT_NE(first, std::string::npos) << text;
    // Searches on from just behind the first hit, so any second report in the log is found.
    EXPECT_EQ(text.find("error: data mismatch", first + 1), std::string::npos) << "reported once: " << text;
    // The right count still works.
    Message ok(35, 38);
    // A mismatch drops the message, not the handler: the next one with the right count is decoded
    // as usual.
    ok.agent(SELF);
    ok.fields[13] = 8;
    put<u64>(ok.fields, 14, (u64)ok.sub);
    put<u16>(ok.sub, 2, OTHER);
    dispatch(ok);
    EXPECT_EQ(events().size(), 1u);
    log_capture_end(&log);
    ms->client_outdated = outdated;
}

// Where the message's type chain or a sub-record runs into memory that
// cannot be read, the message is dropped: no handler, no event, no report;
// a sub-record cut after its sub-type byte still lets the clock take the tick.
TEST_F(Handlers, AMessageThatRunsIntoUnreadableMemoryIsDropped)
{
    u8* page = (u8*)VirtualAlloc(nullptr, 8192, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    DWORD old;
    VirtualProtect(page + 4096, 4096, PAGE_NOACCESS, &old);
    // The first byte that cannot be read. Something placed n bytes before it can be read for
    // exactly n bytes, which lets a row choose where a record breaks off.
    u8* edge = page + 4096;
    struct Case {
        const char* what;
        std::function<void(Message& m)> cut;
        // Empty where the type chain itself fails, because no handler runs then; one tick where
        // only the sub-record is cut.
        std::vector<u64> clock;
    } cases[] = {
        { "info on an unreadable page", [&](Message& m) { put<u64>(m.object, 0x48, (u64)edge); }, {} },
        { "type on an unreadable page", [&](Message& m) { put<u64>(m.info, 0x08, (u64)edge); }, {} },
        { "field count on an unreadable page",
          [&](Message& m) {
              // The id at +0x10 lies in front of the edge, while the count at +0x20 falls exactly
              // on it.
              u8* type = edge - 0x20; // id readable, count not
              put<u32>(type, 0x10, 84);
              put<u64>(m.info, 0x08, (u64)type);
          },
          {} },
        { "a strike cut after its sub-type",
          [&](Message& m) {
              // The single readable byte is the sub-type; the agent id at +1 is already over the
              // edge.
              edge[-1] = 0x32;
              put<u64>(m.fields, 14, (u64)(edge - 1));
          },
          { 781 } },
    };
    MainState* ms = main_state_get();
    // Tests before this one may have set the flag already, so only a change counts.
    u32 reported = ms->layout_mismatch_reported[MISMATCH_ANY];
    for (const Case& c : cases) {
        Message m(84, 22);
        m.agent(SELF);
        put<u32>(m.fields, 4, 781);
        put<u64>(m.fields, 14, (u64)m.sub);
        m.sub[0] = 0x32;
        put<u16>(m.sub, 1, OTHER);
        // Runs after the message has been made valid, so that the cut is its only defect.
        c.cut(m);
        running();
        clock_updates().clear();
        u8 counter = cs->dispatch_counter;
        dispatch(m);
        EXPECT_TRUE(events().empty()) << c.what;
        EXPECT_EQ(clock_updates(), c.clock) << c.what;
        // The counter goes up for a dropped message too. It is one byte wide, so the sum is cut to
        // a byte to survive the step from 255 to 0.
        EXPECT_EQ((u8)(counter + 1), cs->dispatch_counter) << c.what;
        // Both start at 1, so the zero sum checked below shows that a failed read cleared them,
        // including the id that could be read in the third row.
        u32 id = 1, count = 1;
        EXPECT_EQ(message_type_read(m.object, &id, &count), c.clock.empty() ? 0 : 1) << c.what;
        if (c.clock.empty()) {
            EXPECT_EQ(id + count, 0u) << c.what << ": nothing half-read is given";
        }
    }
    EXPECT_EQ(ms->layout_mismatch_reported[MISMATCH_ANY], reported) << "nothing is reported";
    // The same strike whole is taken.
    Message whole(84, 22);
    whole.agent(SELF);
    put<u64>(whole.fields, 14, (u64)whole.sub);
    whole.sub[0] = 0x32;
    put<u16>(whole.sub, 1, OTHER);
    running();
    dispatch(whole);
    EXPECT_EQ(events().size(), 1u);
    // MEM_RELEASE demands a size of 0 and frees both pages, whatever their protection.
    VirtualFree(page, 0, MEM_RELEASE);
}

TEST_F(Handlers, AnIdWithoutAHandlerOnlyRaisesTheDispatchCounter)
{
    u8 before = cs->dispatch_counter;
    Message m(1234, 5);
    m.agent(SELF);
    dispatch(m);
    EXPECT_EQ((u8)(before + 1), cs->dispatch_counter);
    EXPECT_TRUE(events().empty());
    // The context still points into m, a local of this test. TearDown sets it to null once m is
    // gone.
    EXPECT_EQ(message_context_message(), (void*)m.object) << "the context stays after the message";
    EXPECT_EQ(message_context_fields(), (void*)m.fields);
}

// The whole column is the float cut towards zero, the milli column the same after multiplying by
// 1000. So 2.2e6 fits as a whole number, but its 2.2e9 thousandths stop at the i32 limit. 3e38
// must saturate as well, although a thousand times that is beyond what an f32 can hold; only a
// true infinity or NaN as input gives 0.
TEST(F32Conversion, NaNAndInfinitiesGiveZeroOthersSaturate)
{
    const f32 nan = std::numeric_limits<f32>::quiet_NaN(), inf = std::numeric_limits<f32>::infinity();
    struct Case {
        f32 in;
        i32 whole, milli;
    } cases[] = {
        { 0.0f, 0, 0 },          { 1.9999f, 1, 1999 },       { -1.9999f, -1, -1999 },
        { nan, 0, 0 },           { inf, 0, 0 },              { -inf, 0, 0 },
        { 3e9f, 2147483647, 2147483647 }, { -3e9f, (-2147483647 - 1), (-2147483647 - 1) },
        { 2147.0f, 2147, 2147000 }, { 2.2e6f, 2200000, 2147483647 },
        { 3e38f, 2147483647, 2147483647 }, { -3e38f, (-2147483647 - 1), (-2147483647 - 1) },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(f32_to_i32_saturated(c.in), c.whole) << c.in;
        EXPECT_EQ(f32_milli_to_i32(c.in), c.milli) << c.in;
    }
    // 2 to the power of 40 is far outside the i32 range on either side, so each call has to stop
    // at its limit.
    EXPECT_EQ(i64_clamped_to_i32(1ll << 40), 2147483647);
    EXPECT_EQ(i64_clamped_to_i32(-(1ll << 40)), (-2147483647 - 1));
}

} // namespace
