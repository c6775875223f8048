/*
 * Drives the clock with hand-set readings: the fixture points the clock's sources at fakes that
 * return two globals, so a test sets a count or tick and checks the exact result. Teardown puts
 * back the sources and the counter frequency, both shared by the whole process. The sleep and
 * tick-wrap tests use no fixture and pass real waits or literal ticks instead.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <mmsystem.h>
#include "foundation/clock.h"

namespace {

i64 fake_count;
u32 fake_tick;
int fake_counter(i64* count)
{
    *count = fake_count;
    return 1;
}
int missing_counter(i64*) { return 0; }
u32 fake_read_tick() { return fake_tick; }

class ClockTest : public testing::Test {
protected:
    // Initialised when the fixture is constructed, before the test body overwrites the global
    // frequency.
    i64 saved_frequency = qpc_frequency;
    void SetUp() override { clock_source = { fake_counter, fake_read_tick, sleep_ms_alertable }; }
    void TearDown() override
    {
        clock_source_reset();
        qpc_frequency = saved_frequency;
    }
};

TEST_F(ClockTest, TimeNowScalesTheCounterOrFallsBackToTheTick)
{
    struct Case {
        // The result is whole units, rounded down: 12345678901 counts / 10 per microsecond gives
        // 1234567890, dropping the .1.
        i64 frequency;
        int (*counter)(i64*);
        u32 unit;
        u64 expected;
    } cases[] = {
        { 10000000, fake_counter, 1000000, 1234567890 }, // 12345678901 counts at 10 MHz
        { 10000000, fake_counter, 1000, 1234567 },
        { 10000000, fake_counter, 1, 1234 },
        { 0, fake_counter, 1000, 98765 },               // no counter: the tick, to the millisecond
        { 0, fake_counter, 1000000, 98765000 },
        { 10000000, missing_counter, 1000, 98765 },     // a counter that fails to read
    };
    fake_count = 12345678901;
    fake_tick = 98765;
    for (const Case& c : cases) {
        qpc_frequency = c.frequency;
        clock_source.read_counter = c.counter;
        EXPECT_EQ(time_now(c.unit), c.expected) << c.frequency << " " << c.unit;
    }
}

TEST_F(ClockTest, DeadlinesCompareAgainstTheTickNow)
{
    // Readings a little behind the real tick stay in its epoch.
    u32 base = timeGetTime() - 60000;
    fake_tick = base;
    u64 start = tick_now();
    struct Case {
        u32 later;
        // Both are 0 at exactly 1000 ms, as each comparison is strict.
        int passed, pending;
    } cases[] = { { 0, 0, 1 }, { 999, 0, 1 }, { 1000, 0, 0 }, { 1001, 1, 0 }, { 50000, 1, 0 } };
    for (const Case& c : cases) {
        fake_tick = base + c.later;
        EXPECT_EQ(deadline_passed(start, 1000), c.passed) << c.later;
        EXPECT_EQ(deadline_pending(start, 1000), c.pending) << c.later;
    }
}

void CALLBACK note_apc(ULONG_PTR flag)
{
    *(volatile int*)flag = 1;
}

TEST(Sleep, AnAlertableSleepEndsWithTheFirstApc)
{
    // A local is enough here, since the APC runs on this same thread during the sleep below.
    volatile int ran = 0;
    ASSERT_TRUE(QueueUserAPC(note_apc, GetCurrentThread(), (ULONG_PTR)&ran));
    sleep_ms_alertable(SLEEP_MAX_MS); // would take minutes without the APC
    EXPECT_EQ(ran, 1);
    DWORD before = GetTickCount();
    sleep_ms(30);
    // Half the requested time, because GetTickCount advances in coarse steps.
    EXPECT_GE(GetTickCount() - before, 15u);
}

// Kept last: it moves the process-wide tick into its next 2^32 epoch.
TEST(Tick, TheTickKeepsCountingAcrossTheWrapOfTheSystemTick)
{
    u64 before = tick_extend(0xFFFFFF00u);
    EXPECT_EQ(tick_extend(0xFFFFFFF0u) - before, 0xF0u);
    EXPECT_EQ(tick_extend(0x00000010u), 0x100000010ull);
    EXPECT_EQ(tick_extend(0xFFFFFFF8u), 0xFFFFFFF8ull); // a late reading from before the wrap
    // Still one epoch up: the late reading neither moved the epoch back nor made this count as a
    // second wrap.
    EXPECT_EQ(tick_extend(0x00000020u), 0x100000020ull);
    EXPECT_GT(tick_extend(0x00000020u + 1), before);
}

} // namespace
