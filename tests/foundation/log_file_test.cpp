/*
 * Exercises the log file writers, the system error texts, deferred log lines and one-shot timers.
 * Each log test writes into a capture file of its own and matches the whole text read back against
 * a regular expression. Deferred lines pass through the worker or a timer before they reach that
 * file, so those tests wait for the pending count to drop to zero before they read or clean up.
 * min_timer_delay is shared by the whole process, and each test that changes it has it put back
 * afterwards.
 */
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>
#include "foundation/clock.h"
#include "foundation/heap.h"
#include "foundation/log_file.h"
#include "foundation/runtime_threads.h"
#include "foundation/timer.h"
#include "foundation/worker.h"
#include "foundation/main_state.h"
#include "tests/support/log_capture.h"

namespace {

// A regular expression that fits a prefix such as "2024-05-06 07:08:09.123: ".
const char* const PREFIX = "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}: ";

class LogFileTest : public testing::Test {
protected:
    LogCapture log;
    void SetUp() override { log_capture_open(&log, "log_file"); }
    void TearDown() override { log_capture_end(&log); }
    std::string text() { return log_capture_text(&log); }
};

TEST_F(LogFileTest, LinesCarryTheTimePrefixAndExactlyOneLineBreak)
{
    struct Case {
        const char* text;
        // Nonzero leaves out the time prefix; the line break is added either way.
        int plain;
        std::string expected; // a pattern
    } cases[] = {
        { "info: build 1", 0, std::string(PREFIX) + "info: build 1\n" },
        { "ends with a break\n", 0, std::string(PREFIX) + "ends with a break\n" },
        { "", 0, std::string(PREFIX) + "\n" },
        { "crash block", 1, "crash block\n" },
        { "", 1, "\n" },
    };
    std::string expected;
    for (const Case& c : cases) {
        EXPECT_TRUE(logfile_write_line(c.text, c.plain)) << c.text;
        expected += c.expected;
    }
    std::string written = text();
    // regex_match has to cover the whole text, so an extra line or a doubled break fails as well.
    EXPECT_TRUE(std::regex_match(written, std::regex(expected))) << written;
}

TEST_F(LogFileTest, PrintfReturnsTheLengthAndWritesTextAsGiven)
{
    // The count includes the added line break: "error: 100% sure 7" has 18 characters, so 19 is
    // returned. The percent sign comes from an argument and must not be taken as a format again.
    EXPECT_EQ(logfile_printf("error: %s %d", "100% sure", 7), (int)strlen("error: 100% sure 7") + 1);
    EXPECT_EQ(logfile_printf_plain("%s", "plain %n text"), (int)strlen("plain %n text") + 1);
    std::string written = text();
    EXPECT_TRUE(std::regex_match(written, std::regex(std::string(PREFIX) + "error: 100% sure 7\nplain %n text\n"))) << written;
}

TEST_F(LogFileTest, NothingWrittenIsReportedAsFailure)
{
    // With the log closed, a write returns 0 and leaves nothing in the file.
    logfile_close();
    EXPECT_EQ(logfile_write_line("dropped", 0), 0);
    EXPECT_EQ(text(), "");
}

TEST_F(LogFileTest, AShortWriteIsLoggedAndReturnsZero)
{
    wchar_t path[MAX_PATH];
    swprintf(path, MAX_PATH, L"%ls.ro", log.path);
    FILE* create = _wfopen(path, L"wb");
    ASSERT_NE(create, nullptr);
    fclose(create);
    FILE* read_only = _wfopen(path, L"rb");
    ASSERT_NE(read_only, nullptr);
    char data[64] = {};
    // A stream opened for reading refuses the write, so no item is written. The full write further
    // down returns its 8 items and must add no line, since the pattern allows a single error line.
    EXPECT_EQ(fwrite_checked(data, 8, 8, read_only), 0u);
    fclose(read_only);
    FILE* writable = _wfopen(path, L"wb");
    EXPECT_EQ(fwrite_checked(data, 8, 8, writable), 8u);
    fclose(writable);
    DeleteFileW(path);
    std::string written = text();
    EXPECT_TRUE(std::regex_match(written, std::regex(std::string(PREFIX) + "error: fwrite failed, error \\d+ \\(.+\\)\n"))) << written;
}

TEST(ErrorText, SystemTextsHaveNoBreaksOrFullStopsAndSeveralFitInOneLine)
{
    const char* not_found = error_text(ERROR_FILE_NOT_FOUND);
    const char* denied = error_text(ERROR_ACCESS_DENIED);
    // Different pointers show that the second call did not reuse the buffer of the first.
    ASSERT_NE(not_found, denied);
    EXPECT_STRNE(not_found, denied);
    for (const char* t : { not_found, denied }) {
        EXPECT_GT(strlen(t), 0u);
        EXPECT_EQ(strpbrk(t, ".\r\n"), nullptr) << t;
    }
    // Both still intact after further calls on the same thread.
    std::string kept = not_found;
    // The two texts above took two of the ERROR_TEXT_KEPT slots, so this fills the rest without
    // coming round to the first. With 8 slots it would run 6 times.
    for (u32 i = 0; i + 2 < ERROR_TEXT_KEPT; i++)
        error_text(ERROR_INVALID_HANDLE);
    EXPECT_EQ(kept, not_found);
}

TEST(ErrorText, UnknownCodesAndModulesGiveTheFallbackText)
{
    // No system text exists for this code, so the text reports the failed lookup and its error
    // number instead.
    EXPECT_TRUE(std::regex_match(error_text(0x2345abcd), std::regex("formatmessage failed: \\d+")));
    EXPECT_TRUE(std::regex_match(error_text_from(12002, "not_loaded_here.dll"), std::regex("formatmessage \\(from not_loaded_here.dll\\) failed: \\d+")));
    // Many calls on one thread: each reused slot releases its old text.
    for (int i = 0; i < 10000; i++)
        error_text(i % 2 ? 0x2345abcd : ERROR_FILE_NOT_FOUND);
}

// Bytes in use in every heap of the process (the runtime's own included).
u64 heap_busy_bytes()
{
    HANDLE heaps[64];
    DWORD n = GetProcessHeaps(64, heaps);
    u64 busy = 0;
    for (DWORD i = 0; i < n && i < 64; i++) {
        // Keeps other threads from changing the heap between the steps of the walk.
        HeapLock(heaps[i]);
        // HeapWalk starts at the beginning of the heap only when the entry is zeroed.
        PROCESS_HEAP_ENTRY entry{};
        while (HeapWalk(heaps[i], &entry))
            busy += entry.wFlags & PROCESS_HEAP_ENTRY_BUSY ? entry.cbData : 0;
        HeapUnlock(heaps[i]);
    }
    return busy;
}

// Leaves four texts behind in the thread, two found and two fallback ones, for its end to release.
DWORD WINAPI report_errors(void*)
{
    error_text(ERROR_FILE_NOT_FOUND);
    error_text(ERROR_ACCESS_DENIED);
    error_text(0x2345abcd);
    error_text_from(12002, "not_loaded_here.dll");
    return 0;
}

void run_threads(u32 n)
{
    for (u32 i = 0; i < n; i++) {
        HANDLE thread = CreateThread(nullptr, 0, report_errors, nullptr, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        // Threads run one after another, and each has ended, its thread cleanup included, before
        // the heap is measured.
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
}

TEST(ErrorText, ThreadsThatEndLeaveNoTextsBehind)
{
    run_threads(20); // whatever the system keeps after its first threads
    u64 before = heap_busy_bytes();
    const u32 threads = 300;
    run_threads(threads);
    // The limit is 2400 bytes for 300 threads, so even 8 bytes left by each thread would fail.
    EXPECT_LT(heap_busy_bytes() - before, threads * 8u);
}

// Deferred lines need the worker (no delay) or a timer.
class DeferredLineTest : public LogFileTest {
protected:
    MainState* ms = main_state_get();
    // Read when the fixture is built, before a test body can change it.
    u32 saved_min_delay = min_timer_delay;
    void SetUp() override
    {
        LogFileTest::SetUp();
        // Every test starts without running threads; the refused line in the first test relies on
        // this.
        ms->worker_thread_handle = ms->tick_thread_10ms_handle = ms->tick_thread_100ms_handle = INVALID_HANDLE_VALUE;
    }
    // The order matters: the threads end first, then the lines still waiting are let go, and only
    // then does the log close. A line left pending could otherwise reach the log of the next test.
    void TearDown() override
    {
        runtime_threads_stop(ms);
        EXPECT_TRUE(runtime_threads_wait_ended(30000));
        EXPECT_TRUE(wait_until([] { return logfile_deferred_pending() == 0; }));
        min_timer_delay = saved_min_delay;
        LogFileTest::TearDown();
    }
};

TEST_F(DeferredLineTest, UndelayedLinesGoThroughTheWorkerInOrder)
{
    u64 blocks = heap_blocks_in_use;
    // A refused line returns 0 and must leave neither a pending entry nor a heap block.
    EXPECT_EQ(logfile_printf_later(0, "refused %d", 1), 0); // no worker yet
    EXPECT_EQ(logfile_deferred_pending(), 0u);
    EXPECT_EQ(heap_blocks_in_use, blocks);
    ASSERT_TRUE(runtime_threads_start(ms, nullptr));
    std::string expected;
    for (int i = 0; i < 200; i++) {
        EXPECT_EQ(logfile_printf_later(0, "line %03d", i), 9);
        expected += std::string(PREFIX) + "line " + (i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i) + "\n";
    }
    ASSERT_TRUE(wait_until([] { return logfile_deferred_pending() == 0; }));
    std::string written = text();
    EXPECT_TRUE(std::regex_match(written, std::regex(expected))) << written;
}

TEST_F(DeferredLineTest, DelayedLinesWaitAtLeastTheMinimumTimerDelay)
{
    min_timer_delay = 200;
    // Taken before the line is scheduled, so the measured time cannot come out shorter than the
    // real wait. The 5 ms asked for are raised to the 200 ms minimum.
    u64 scheduled = tick_now();
    EXPECT_EQ(logfile_printf_later(5, "%s", "late 50%"), 9);
    ASSERT_TRUE(wait_until([&] { return text().find("late 50%\n") != std::string::npos; }));
    // Timers may fire a timer tick early; 200 ms less a margin is never reached early.
    EXPECT_GE(tick_now() - scheduled, 180u);
}

TEST_F(DeferredLineTest, LinesStillWaitingAreWrittenBeforeTheLogCloses)
{
    EXPECT_GT(logfile_printf_later(5000, "%s", "waiting one"), 0);
    EXPECT_GT(logfile_printf_later(5000, "%s", "waiting two"), 0);
    // Closing writes both lines at once, in the order they were added, long before their 5 seconds
    // are over.
    logfile_close();
    std::string written = text();
    EXPECT_TRUE(std::regex_match(written, std::regex(std::string(PREFIX) + "waiting one\n" + PREFIX + "waiting two\n"))) << written;
    // Their timers still release them later; they write nothing more.
    EXPECT_EQ(logfile_deferred_pending(), 2u);
}

// A timer due at once may fire before CreateTimerQueueTimer has returned its
// handle; every one must still run exactly once and release itself.
volatile LONG timer_runs;
// The job is the address of one timer's own counter; the shared total only tells the test when to
// stop waiting.
void count_timer(void* job)
{
    InterlockedIncrement(&timer_runs);
    InterlockedIncrement((volatile LONG*)job);
}

TEST(OneShotTimer, TimersDueAtOnceRunOnceEachAndReleaseThemselves)
{
    u32 saved = min_timer_delay;
    // With the minimum at 0, the requested delay of 0 is not raised, which makes the timers due at
    // once.
    min_timer_delay = 0;
    timer_runs = 0;
    u64 blocks = heap_blocks_in_use;
    // Sized once and never grown, since the timers hold addresses of its elements.
    std::vector<LONG> runs(500, 0);
    for (LONG& r : runs)
        ASSERT_EQ(timer_once(0, count_timer, (void*)&r), 1);
    // A total of 500 could still hide one timer that ran twice and one that never ran, so the
    // counters are checked one by one below.
    ASSERT_TRUE(wait_until([] { return timer_runs == 500; }));
    ASSERT_TRUE(wait_until([&] { return heap_blocks_in_use <= blocks; })); // every job released
    for (LONG r : runs)
        EXPECT_EQ(r, 1);
    min_timer_delay = saved;
}

} // namespace
