/*
 * Tests the in-game message channels, the hook for error lines and the copying of lines into the
 * log file. All tests share one MessageLog that keeps its lines from test to test, so they compare
 * with the newest line of a channel instead of expecting an empty one. The fixture clears the
 * settings and installs a counting hook around each test. The mirror tests add a captured log
 * file, which the lines reach through the deferred writer, after a delay or when the log closes.
 */
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <thread>
#include "foundation/log_file.h"
#include "foundation/message_log.h"
#include "foundation/timer.h"
#include "foundation/main_state.h"
#include "tests/support/log_capture.h"

namespace {

// Constructs the shared log on first use only; constructing it again would discard state that
// earlier tests built up.
MessageLog* message_log()
{
    static bool built = false;
    if (!built) {
        msglog_construct(msglog_get());
        built = true;
    }
    return msglog_get();
}

// Two null positions ask for the start of a walk, which is the newest line. The result is null for
// an empty channel or a number that is no channel.
MessageLine* newest(u32 channel)
{
    return msglog_line_prev(message_log(), channel, nullptr, nullptr);
}

// Error lines reach the overlay's hook outside the MessageLog lock: another
// thread can take the lock while the hook runs.
volatile LONG errors_hook_calls;
volatile LONG errors_hook_lock_free;
void errors_hook(MessageLog* log)
{
    InterlockedIncrement(&errors_hook_calls);
    bool free_lock = false;
    // The probe needs a thread of its own: a critical section lets its owner enter again, so a try
    // from the hook's own thread would succeed even with the lock held.
    std::thread probe([&] {
        if (TryEnterCriticalSection(&log->lock)) {
            free_lock = true;
            LeaveCriticalSection(&log->lock);
        }
    });
    // After the join, free_lock can be read without further locking.
    probe.join();
    if (free_lock)
        InterlockedIncrement(&errors_hook_lock_free);
}

class MessageLogTest : public testing::Test {
protected:
    MainState* ms = main_state_get();
    MessageLog* log = message_log();
    void SetUp() override
    {
        // Turns suppression and mirroring off, whatever the previous test had set.
        ms->settings = {};
        errors_hook_calls = errors_hook_lock_free = 0;
        msglog_errors_added = errors_hook;
    }
    void TearDown() override
    {
        msglog_errors_added = nullptr;
        ms->settings = {};
    }
};

TEST_F(MessageLogTest, ALineHasItsTimeTickChannelKindAndTextAsGiven)
{
    // The percent signs arrive as an argument and must come out unchanged, not be formatted a
    // second time.
    MessageLine* line = msglog_add_line(log, MSGLOG_EXTENSION, "%s", "100% of %s and %n from outside");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line, newest(MSGLOG_EXTENSION));
    EXPECT_STREQ(line->text, "100% of %s and %n from outside");
    EXPECT_TRUE(std::regex_match(line->time, std::regex("\\d{2}:\\d{2}:\\d{2}\\.\\d{3}:"))) << line->time;
    EXPECT_EQ(line->channel, (u32)MSGLOG_EXTENSION);
    EXPECT_EQ(line->kind, (u32)MSGLOG_KIND_UNSET);
    EXPECT_GT(line->tick, 0u);
    std::string longer(600, 'x');
    // 600 characters are cut to fit the text field, with the last place kept for the terminator.
    EXPECT_EQ(strlen(msglog_add_line(log, MSGLOG_ENGINE, "%s", longer.c_str())->text), (size_t)MSGLOG_TEXT_CHARS - 1);
}

TEST_F(MessageLogTest, ABroadcastReachesChannelsZeroToEightButNotTheErrors)
{
    MessageLine* before_errors = newest(MSGLOG_ERRORS);
    // Returns null because there is no single line to return: each of the channels 0 to 8 gets its
    // own copy, carrying its own channel number.
    EXPECT_EQ(msglog_add_line(log, MSGLOG_BROADCAST, "squad: <c=#%s>everyone</c>", "FFFFFF"), nullptr);
    for (u32 c = 0; c <= 8; c++) {
        ASSERT_NE(newest(c), nullptr) << c;
        EXPECT_STREQ(newest(c)->text, "squad: <c=#FFFFFF>everyone</c>") << c;
        EXPECT_EQ(newest(c)->channel, c);
    }
    // The same pointer as before means that no line was added to the errors.
    EXPECT_EQ(newest(MSGLOG_ERRORS), before_errors);
    EXPECT_EQ(newest(MSGLOG_BROADCAST), nullptr);
    for (u32 beyond : { (u32)MSGLOG_CHANNELS, 1000u, 0xFFFFFFFFu })
        EXPECT_EQ(newest(beyond), nullptr) << "no such channel: " << beyond;
    EXPECT_EQ(errors_hook_calls, 0);
}

TEST_F(MessageLogTest, ErrorLinesGoToTheirChannelAndReachTheHookOutsideTheLock)
{
    MessageLine* line = msglog_add_line(log, MSGLOG_ERRORS, "<c=#%s>error</c>: %s", "FF6060", "pattern missing");
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(newest(MSGLOG_ERRORS)->text, "<c=#FF6060>error</c>: pattern missing");
    EXPECT_EQ(errors_hook_calls, 1);
    EXPECT_EQ(errors_hook_lock_free, 1);
}

TEST_F(MessageLogTest, SuppressedLinesAreDroppedButTheErrorsHookStillRuns)
{
    MessageLine* before = newest(MSGLOG_ERRORS);
    ms->settings.suppress_logging = 1;
    EXPECT_EQ(msglog_add_line(log, MSGLOG_ERRORS, "%s", "hidden"), nullptr);
    EXPECT_EQ(msglog_add_line(log, MSGLOG_BROADCAST, "%s", "hidden"), nullptr);
    EXPECT_EQ(newest(MSGLOG_ERRORS), before);
    // One call for the two dropped lines: the error line runs the hook, the broadcast does not.
    EXPECT_EQ(errors_hook_calls, 1);
}

TEST_F(MessageLogTest, AChannelKeepsItsLast4096LinesAndWalksNewestFirst)
{
    const u32 channel = 6;
    // Adds 4097 lines, 0 to 4096, one more than a channel holds.
    for (u32 i = 0; i <= MSGLOG_CHANNEL_LINES; i++)
        msglog_add_line(log, channel, "line %u", i);
    MessageLine* top = newest(channel);
    EXPECT_STREQ(top->text, "line 4096");
    u32 walked = 1;
    u32 expect = MSGLOG_CHANNEL_LINES - 1;
    // Passing top each time marks where the walk began, so it ends with null after one turn
    // instead of going round again. It visits 4095 down to 1, which with top makes 4096 lines.
    for (MessageLine* l = msglog_line_prev(log, channel, nullptr, top); l; l = msglog_line_prev(log, channel, l, top)) {
        ASSERT_EQ(std::string(l->text), "line " + std::to_string(expect)) << walked;
        expect--;
        walked++;
    }
    // Line 0 was overwritten by line 4096; the walk ends after one full turn.
    EXPECT_EQ(walked, (u32)MSGLOG_CHANNEL_LINES);
    EXPECT_EQ(expect, 0u);
}

class MirrorTest : public MessageLogTest {
protected:
    LogCapture file;
    u32 saved_min_delay = min_timer_delay;
    void SetUp() override
    {
        MessageLogTest::SetUp();
        log_capture_open(&file, "message_log");
        min_timer_delay = 200;
    }
    void TearDown() override
    {
        // Waits for the deferred lines before the file closes, so none of them lands in a later
        // test's log.
        EXPECT_TRUE(wait_until([] { return logfile_deferred_pending() == 0; }));
        min_timer_delay = saved_min_delay;
        log_capture_end(&file);
        MessageLogTest::TearDown();
    }
};

TEST_F(MirrorTest, MirroredLinesReachTheLogFileWithTheirMarkupLater)
{
    ms->settings.log_to_file = 1;
    // Lines of this channel are not copied to the file, so nothing becomes pending.
    msglog_add_line(log, MSGLOG_COMBAT_SELF, "%s", "self line never mirrored");
    EXPECT_EQ(logfile_deferred_pending(), 0u);
    DWORD added = GetTickCount();
    msglog_add_line(log, MSGLOG_ENGINE, "squad: <c=#%s>combat started</c>", "A0A0FF");
    EXPECT_EQ(logfile_deferred_pending(), 1u);
    ASSERT_TRUE(wait_until([&] { return logfile_deferred_pending() == 0; }));
    // Far above the 200 ms minimum, so the wait comes from the mirroring itself. The unsigned
    // difference stays right even when GetTickCount wraps to 0 in between.
    EXPECT_GE(GetTickCount() - added, 2700u);
    std::string written = log_capture_text(&file);
    EXPECT_TRUE(std::regex_match(written, std::regex("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}: squad: <c=#A0A0FF>combat started</c>\n"))) << written;
}

TEST_F(MirrorTest, MirroredLinesStillWaitingAreWrittenWhenTheLogCloses)
{
    ms->settings.log_to_file = 1;
    msglog_add_line(log, MSGLOG_BROADCAST, "%s", "said at game exit");
    // Suppression keeps lines out of the channels only, not out of the file.
    ms->settings.suppress_logging = 1;
    // Null because no channel took the line, yet its copy for the file is still queued.
    EXPECT_EQ(msglog_add_line(log, MSGLOG_ENGINE, "%s", "suppressed in game"), nullptr);
    // Closing writes the waiting lines right away, so the text can be read without waiting for the
    // timers.
    logfile_close();
    std::string written = log_capture_text(&file);
    EXPECT_NE(written.find(": said at game exit\n"), std::string::npos) << written;
    EXPECT_NE(written.find(": suppressed in game\n"), std::string::npos) << written;
}

} // namespace
