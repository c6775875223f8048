#include <gtest/gtest.h>
#include <windows.h>
#include <mmsystem.h>
#include <string>
#include <vector>
#include "foundation/clock.h"
#include "foundation/runtime_threads.h"
#include "foundation/tick_threads.h"
#include "foundation/main_state.h"
#include "tests/support/log_capture.h"

namespace {

// A clock of the test's own: the counter counts milliseconds and only moves
// when a pass works or the pacer sleeps; the tick follows the real one's
// neighbourhood so that the 64-bit extension stays in its epoch.
i64 fake_ms;
u32 fake_tick;

int fake_counter(i64* count)
{
    *count = fake_ms;
    return 1;
}
u32 fake_read_tick() { return fake_tick; }
void fake_sleep(u32 ms) { fake_ms += ms; }

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class PacerTest : public testing::Test {
protected:
    LogCapture log;
    i64 saved_frequency = qpc_frequency;
    void SetUp() override
    {
        log_capture_open(&log, "pacer");
        fake_ms = 1000000;
        fake_tick = timeGetTime() - 100000;
        last_tick_seen = 0;
        main_state_get()->timer_not_invariant = 0;
        qpc_frequency = 1000; // one count per millisecond
        clock_source = { fake_counter, fake_read_tick, fake_sleep };
    }
    void TearDown() override
    {
        clock_source_reset();
        qpc_frequency = saved_frequency;
        log_capture_end(&log);
    }
    // Runs `passes` passes; work(i) is how long pass i takes, jump(i) how far
    // the counter moves during it. Returns the start time of each pass.
    template <typename Work>
    std::vector<i64> run(TickPacer* pacer, u32 passes, Work work)
    {
        std::vector<i64> starts;
        for (u32 i = 0; i < passes; i++) {
            starts.push_back(fake_ms);
            fake_ms += work(i);
            fake_tick += 10;
            tick_thread_pace(pacer);
        }
        return starts;
    }
};

TEST_F(PacerTest, ASlowPassDropsTheMissedDeadlinesWithoutABurst)
{
    TickPacer pacer;
    tick_pacer_init(&pacer, 10);
    i64 t0 = fake_ms;
    auto starts = run(&pacer, 30, [](u32 i) { return i == 5 ? 35 : 0; });
    // Ten passes would have started in the 100 ms from the slow one; the
    // three whose deadlines passed while it worked are dropped, not caught up.
    u32 in_window = 0;
    for (i64 s : starts)
        in_window += s >= t0 + 50 && s < t0 + 150;
    EXPECT_EQ(in_window, 7u);
    for (u32 i = 8; i < starts.size(); i++)
        EXPECT_EQ(starts[i] - starts[i - 1], 10) << i;
    EXPECT_EQ(pacer.interval, 10);
    EXPECT_EQ(log_capture_text(&log), "");
}

// The pacer drops the ticks an overrunning pass missed, but the time they
// stood for still passed: what the passes are told to count adds up to the
// time between their starts.
TEST_F(PacerTest, TicksDroppedForASlowPassAreCountedByTheNextPass)
{
    struct Case {
        i64 interval, slow_work;
        u32 periods_after_slow;
    } cases[] = { { 10, 35, 4 }, { 100, 350, 4 }, { 100, 1000, 10 }, { 10, 9, 1 } };
    for (const Case& c : cases) {
        TickPacer pacer;
        tick_pacer_init(&pacer, c.interval);
        std::vector<i64> starts;
        std::vector<u32> periods;
        for (u32 i = 0; i < 30; i++) {
            starts.push_back(fake_ms);
            fake_ms += i == 5 ? c.slow_work : 0;
            fake_tick += 10;
            tick_thread_pace(&pacer);
            periods.push_back(tick_pacer_periods(&pacer, c.interval));
        }
        EXPECT_EQ(periods[5], c.periods_after_slow) << c.slow_work;
        i64 counted = 0;
        for (u32 i = 0; i + 1 < starts.size(); i++) {
            counted += periods[i] * c.interval;
            if (i != 5) {
                EXPECT_EQ(periods[i], 1u) << c.slow_work << " pass " << i;
            }
        }
        EXPECT_EQ(counted, starts.back() - starts.front()) << c.slow_work;
    }
}

TEST_F(PacerTest, ACounterRunningBackwardsWarnsAndRebasesTheDeadline)
{
    TickPacer pacer;
    tick_pacer_init(&pacer, 10);
    auto starts = run(&pacer, 40, [](u32 i) { return i == 5 || i == 20 ? -50 : 0; });
    std::string text = log_capture_text(&log);
    std::string id = std::to_string(GetCurrentThreadId());
    EXPECT_EQ(count_of(text, "warning: thread " + id + " queryperformancecounter timer not invariant\n"), 1u);
    EXPECT_EQ(count_of(text, "warning: thread " + id + " queryperformancecounter time adjustment\n"), 2u);
    EXPECT_EQ(main_state_get()->timer_not_invariant, 1u);
    // Re-based, the thread runs on at half its rate after each jump: one
    // (doubled) interval between passes straight after the jump, no stall.
    for (u32 i = 1; i < starts.size(); i++) {
        i64 interval = i < 6 ? 10 : i < 21 ? 20 : 40;
        if (i == 6 || i == 21)
            EXPECT_EQ(starts[i] - starts[i - 1], -50 + (i == 6 ? 10 : 20)) << i; // the sleep planned before it
        else
            EXPECT_EQ(starts[i] - starts[i - 1], interval) << i;
    }
    EXPECT_EQ(pacer.interval, 40);
    EXPECT_EQ(pacer.threshold, -40);
}

TEST_F(PacerTest, ATickRunningBackwardsWarnsOncePerThread)
{
    TickPacer first, second;
    tick_pacer_init(&first, 10);
    tick_pacer_init(&second, 100);
    // Each pacer meets a tick behind the last one seen, three times over.
    for (int round = 0; round < 3; round++) {
        run(&first, 3, [](u32) { return 1; });
        fake_tick -= 1000;
        run(&second, 3, [](u32) { return 1; });
        fake_tick -= 1000;
    }
    std::string text = log_capture_text(&log);
    EXPECT_EQ(count_of(text, " timegettime timer not invariant\n"), 2u);
    EXPECT_EQ(count_of(text, "queryperformancecounter"), 0u);
    EXPECT_EQ(main_state_get()->timer_not_invariant, 1u);
}

// The ordering point of the race between the two tick threads: the next tick
// reading of one pacer is taken, and before that thread goes on, the other
// pacer runs a whole pacing call with a newer reading (as when the first
// thread is pre-empted right after its reading).
TickPacer* paced_inside_next_reading;
u32 reading_with_other_thread_between()
{
    u32 mine = fake_tick;
    if (TickPacer* other = paced_inside_next_reading) {
        paced_inside_next_reading = nullptr;
        fake_tick += 5;
        tick_thread_pace(other);
    }
    return mine;
}

TEST_F(PacerTest, AThreadPreemptedAfterItsTickReadingDoesNotWarn)
{
    clock_source.read_tick = reading_with_other_thread_between;
    TickPacer first, second;
    tick_pacer_init(&first, 10);
    tick_pacer_init(&second, 100);
    for (int round = 0; round < 4; round++) {
        TickPacer* pacer = round % 2 ? &second : &first;
        paced_inside_next_reading = round % 2 ? &first : &second;
        fake_ms += 1;
        fake_tick += 10;
        tick_thread_pace(pacer);
        EXPECT_EQ(paced_inside_next_reading, nullptr) << "the other pacer ran inside the reading";
    }
    EXPECT_EQ(count_of(log_capture_text(&log), "timegettime"), 0u) << log_capture_text(&log);
    EXPECT_EQ(main_state_get()->timer_not_invariant, 0u);

    // A clock that does run back is still reported.
    fake_tick -= 1000;
    tick_thread_pace(&first);
    EXPECT_EQ(count_of(log_capture_text(&log), " timegettime timer not invariant\n"), 1u);
    EXPECT_EQ(main_state_get()->timer_not_invariant, 1u);
}

TEST_F(PacerTest, LongStallsAndLongIntervalsKeepTheSleepWithinOneInterval)
{
    TickPacer pacer;
    tick_pacer_init(&pacer, 100);
    run(&pacer, 2, [](u32 i) { return i == 1 ? 50 * 86400000ll : 0; }); // a 50-day stall
    EXPECT_GE(pacer.next_sleep, 0);
    EXPECT_LE(pacer.next_sleep, 100);
}

TEST_F(PacerTest, AThreadHeldUpForLongCountsItsNextSecondAnew)
{
    TickThreadStats stats{};
    auto passes = [&](u32 n) {
        for (u32 i = 0; i < n; i++) {
            stats.passes_this_second++;
            tick_stats_count_second(&stats);
            fake_tick += 10;
        }
    };
    passes(250); // 100 passes a second
    EXPECT_NEAR(stats.passes_last_second, 100, 3);
    fake_tick += 60000; // a minute asleep (the fixture's tick stays behind the real one)
    passes(150);
    EXPECT_NEAR(stats.passes_last_second, 100, 3);
}

// The live threads, with passes of the test's own.
struct PassLog {
    volatile LONG first, second, slow;
    volatile LONG order_broken;
    volatile DWORD thread;
    HANDLE release;  // a held pass waits for it
    volatile LONG hold;
    volatile LONG held;
    volatile LONG periods_after_hold; // what the pass after a held one was told to count
};
PassLog pass_log;

void first_pass(void*)
{
    pass_log.thread = GetCurrentThreadId();
    InterlockedIncrement(&pass_log.first);
}
void second_pass(void* context)
{
    if (pass_log.first != pass_log.second + 1 || context != &pass_log)
        pass_log.order_broken = 1;
    InterlockedIncrement(&pass_log.second);
}
void holding_pass(void*)
{
    InterlockedIncrement(&pass_log.slow);
    if (pass_log.held && !pass_log.hold && !pass_log.periods_after_hold)
        pass_log.periods_after_hold = (LONG)tick_pass_periods(&tick_passes_100ms);
    if (pass_log.hold) {
        InterlockedExchange(&pass_log.held, 1);
        WaitForSingleObject(pass_log.release, 30000);
    }
}

class TickThreadsTest : public testing::Test {
protected:
    MainState* ms = main_state_get();
    LogCapture log;
    void SetUp() override
    {
        log_capture_open(&log, "tick_threads");
        pass_log = {};
        pass_log.release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        tick_passes_clear(&tick_passes_10ms);
        tick_passes_clear(&tick_passes_100ms);
        tick_pass_register(&tick_passes_10ms, first_pass, nullptr);
        tick_pass_register(&tick_passes_10ms, second_pass, &pass_log);
        tick_pass_register(&tick_passes_100ms, holding_pass, nullptr);
        ms->worker_thread_handle = ms->tick_thread_10ms_handle = ms->tick_thread_100ms_handle = INVALID_HANDLE_VALUE;
        ASSERT_TRUE(runtime_threads_start(ms, nullptr));
    }
    void TearDown() override
    {
        SetEvent(pass_log.release);
        runtime_threads_stop(ms);
        EXPECT_TRUE(runtime_threads_wait_ended(30000));
        clock_source_reset();
        tick_passes_clear(&tick_passes_10ms);
        tick_passes_clear(&tick_passes_100ms);
        CloseHandle(pass_log.release);
        log_capture_end(&log);
    }
};

TEST_F(TickThreadsTest, PassesRunInOrderAndTheLoadIsPublished)
{
    // The first pass publishes its own count; a whole second counted holds more.
    ASSERT_TRUE(wait_until([&] { return ms->tick_stats_10ms.passes_last_second > 5 && ms->tick_stats_100ms.passes_last_second > 1; }));
    EXPECT_GE(pass_log.second, 1);
    EXPECT_EQ(pass_log.order_broken, 0);
    EXPECT_EQ(pass_log.thread, GetThreadId(ms->tick_thread_10ms_handle));
    EXPECT_GE(ms->tick_stats_10ms.passes_total, (u64)pass_log.second);
    EXPECT_GT(ms->tick_stats_10ms.next_second_mark, 0u);
    // A 100 ms thread never runs more than about ten passes a second.
    EXPECT_LE(ms->tick_stats_100ms.passes_last_second, 12u);
}

TEST_F(TickThreadsTest, AStoppedThreadFinishesItsPassAndStartsNoOther)
{
    pass_log.hold = 1;
    ASSERT_TRUE(wait_until([] { return pass_log.held == 1; }));
    LONG passes = pass_log.slow;
    runtime_threads_stop(ms);
    SetEvent(pass_log.release);
    ASSERT_TRUE(runtime_threads_wait_ended(30000));
    EXPECT_EQ(pass_log.slow, passes);
}

TEST_F(TickThreadsTest, APassHeldPastSeveralTicksLetsTheNextCountThem)
{
    pass_log.hold = 1;
    ASSERT_TRUE(wait_until([] { return pass_log.held == 1; }));
    // Held for at least half a second: past four of its deadlines.
    u64 held_at = tick_now();
    ASSERT_TRUE(wait_until([&] { return tick_now() - held_at >= 500; }));
    pass_log.hold = 0;
    SetEvent(pass_log.release);
    ASSERT_TRUE(wait_until([] { return pass_log.periods_after_hold != 0; }));
    EXPECT_GE(pass_log.periods_after_hold, 4);
}

i64 live_jump_counts;
int counter_gone_back(i64* count)
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    *count = now.QuadPart - live_jump_counts;
    return 1;
}

TEST_F(TickThreadsTest, ACounterGoingBackOnTheLiveThreadsIsReportedByEach)
{
    ASSERT_TRUE(wait_until([&] { return ms->tick_stats_100ms.passes_total > 2 && ms->tick_stats_10ms.passes_total > 2; }));
    live_jump_counts = 10 * qpc_frequency; // ten seconds back
    clock_source.read_counter = counter_gone_back;
    std::string id10 = std::to_string(GetThreadId(ms->tick_thread_10ms_handle));
    std::string id100 = std::to_string(GetThreadId(ms->tick_thread_100ms_handle));
    ASSERT_TRUE(wait_until([&] {
        std::string text = log_capture_text(&log);
        return text.find("thread " + id10 + " queryperformancecounter time adjustment") != std::string::npos
            && text.find("thread " + id100 + " queryperformancecounter time adjustment") != std::string::npos;
    }));
    std::string text = log_capture_text(&log);
    EXPECT_EQ(count_of(text, "thread " + id10 + " queryperformancecounter timer not invariant"), 1u);
    EXPECT_EQ(count_of(text, "thread " + id100 + " queryperformancecounter timer not invariant"), 1u);
    EXPECT_EQ(ms->timer_not_invariant, 1u);
    // Re-based, the threads go on at their rate.
    u64 total = ms->tick_stats_10ms.passes_total;
    EXPECT_TRUE(wait_until([&] { return ms->tick_stats_10ms.passes_total > total + 5; }));
}

} // namespace
