// The game-frame hooks in-process, against the fake game: the frame stamps,
// the first frame's start-up (tables, content check, the three threads) and
// the per-frame work with its background limiter.
#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include "foundation/clock.h"
#include "foundation/message_log.h"
#include "foundation/runtime_threads.h"
#include "foundation/worker.h"
#include "addon/frame_hooks.h"
#include "tests/combat/fake_game.h"
#include "tests/support/log_capture.h"

namespace {

using fake::put;

// The expected sleep is what is left of 66 ms, and only when both flags are non-zero: 10 ms
// elapsed gives 66 - 10 = 56. At 67 the unsigned difference would wrap to a huge sleep, so the
// cases past 66 pin the result to 0. The case with slowva 7 shows that any non-zero value switches
// the limiter on, not just 1.
TEST(FrameLimiter, SleepsOnlyInTheBackgroundWithSlowvaUpTo66ms)
{
    struct Case {
        u32 slowva, inactive;
        u64 elapsed;
        u32 sleep;
    } cases[] = {
        { 0, 0, 10, 0 },  { 0, 1, 10, 0 },  { 1, 0, 10, 0 },   { 1, 1, 10, 56 },
        { 1, 1, 0, 66 },  { 1, 1, 65, 1 },  { 1, 1, 66, 0 },   { 1, 1, 67, 0 },
        { 1, 1, 5000, 0 }, { 7, 1, 30, 36 }, { 0, 0, 0, 0 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(frame_limiter_sleep_ms(c.slowva, c.inactive, c.elapsed), c.sleep)
            << "slowva " << c.slowva << ", inactive " << c.inactive << ", elapsed " << c.elapsed;
}

// Atomic because the started threads write these while the test thread polls them.
std::atomic<u32> attach_calls;
std::atomic<void*> attach_param;
void record_attach(void* param)
{
    // Stored before the count goes up, so a test that has seen the count reach 3 also sees a
    // parameter that was passed.
    attach_param = param;
    attach_calls++;
}

// Plain variables: the tests read them right after frame() without waiting, so these callbacks
// have to be finished when the hooks return.
u32 stat_page_builds, area_buffs_calls, tick_calls;
AgentRecord* tick_self;
void* tick_character;
void* tick_player;
void count_stat_pages(CombatState*) { stat_page_builds++; }
void count_area_buffs(CombatState*) { area_buffs_calls++; }
void record_game_tick(AgentRecord* self, void* character, void* player)
{
    tick_calls++;
    tick_self = self, tick_character = character, tick_player = player;
}
u32 window_inactive;
u32 read_window_inactive() { return window_inactive; }

// Large enough for the 16-bit field at 0xA8 that the content check compares; SetUp writes the
// matching value again for each test.
alignas(16) u8 content_check_record[0x100];
alignas(16) u8 skill_68000[0x80];

// The hooks work on process-wide state, so SetUp puts back whatever an earlier test changed, and
// TearDown ends the threads that a first frame started.
class FrameHooks : public testing::Test {
protected:
    MainState* ms = main_state_get();
    CombatState* cs = nullptr;
    LogCapture log = {};

    void SetUp() override
    {
        // The message log is constructed once for all the tests of this fixture, so lines of an
        // earlier test may still be in it. A test that expects a new line has to compare with the
        // last one from before.
        static bool once = false;
        if (!once) {
            msglog_construct(msglog_get());
            once = true;
        }
        cs = fake::combat();
        fake::install();
        fake::content().clear();
        fake::content()[{ CONTENT_KIND_311, 9 }] = content_check_record;
        // 4 passes the content check; the mismatch test writes 3 over it.
        put<u16>(content_check_record, 0xA8, 4);
        fake::content()[{ CONTENT_SKILL, 68000 }] = skill_68000;
        // Marks the threads as not started; a test can then tell from an unchanged handle that no
        // start-up took place.
        ms->worker_thread_handle = ms->tick_thread_100ms_handle = ms->tick_thread_10ms_handle = INVALID_HANDLE_VALUE;
        // With first_frame_done at 0, the next frame that finds the game's context runs the whole
        // start-up again.
        ms->first_frame_done = ms->content_mismatch = ms->client_outdated = 0;
        ms->game_frame_count = 0;
        ms->settings.slowva = 0;
        thread_attach_routine = record_attach;
        attach_calls = 0;
        attach_param = nullptr;
        stat_page_builds = area_buffs_calls = tick_calls = 0;
        window_inactive = 0;
        // Filled by position, so the order has to follow the members of the struct.
        frame_hook_points = { count_stat_pages, count_area_buffs, read_window_inactive, record_game_tick };
        ASSERT_TRUE(log_capture_open(&log, "frame_hooks"));
    }

    void TearDown() override
    {
        // The threads have to be gone before the attach routine and the hook points are cleared
        // and the log capture is closed, since they may still be using them.
        runtime_threads_stop(ms);
        EXPECT_TRUE(runtime_threads_wait_ended(30000));
        thread_attach_routine = nullptr;
        frame_hook_points = {};
        log_capture_end(&log);
    }

    void frame()
    {
        hook_frame_begin(nullptr);
        hook_frame_end(nullptr);
    }

    // A wait of 0 ms only polls: a thread's handle is signalled once the thread has ended, so a
    // timeout means that it still runs. INVALID_HANDLE_VALUE has to be ruled out first, because it
    // is also the pseudo-handle of the current process, and a wait on it would time out as if a
    // thread were running.
    bool running(HANDLE thread) { return thread != INVALID_HANDLE_VALUE && thread && WaitForSingleObject(thread, 0) == WAIT_TIMEOUT; }

    void expect_three_threads_running()
    {
        EXPECT_TRUE(running(ms->worker_thread_handle));
        EXPECT_TRUE(running(ms->tick_thread_10ms_handle));
        EXPECT_TRUE(running(ms->tick_thread_100ms_handle));
        // The handles exist before the new threads have run any code, so the attach calls are
        // waited for. The parameter checked next is that of the last call only.
        EXPECT_TRUE(wait_until([] { return attach_calls.load() == 3; }));
        EXPECT_EQ(attach_param.load(), (void*)fake::context) << "each thread attaches to the game's context";
    }
};

// The units differ between the two arrays: stamp 0 is in milliseconds and stamps 1 and 2 in
// microseconds, while duration 1 is in milliseconds and durations 0 and 2 in microseconds.
TEST_F(FrameHooks, EachFrameIsCountedAndTimed)
{
    ms->frame_start_stamps[0] = ms->frame_start_stamps[1] = ms->frame_start_stamps[2] = 0;
    hook_frame_begin(nullptr);
    EXPECT_EQ(ms->game_frame_count, 1u);
    u64 ms_stamp = ms->frame_start_stamps[0];
    EXPECT_NE(ms_stamp, 0u);
    EXPECT_LE(ms->frame_start_stamps[2], ms->frame_start_stamps[1]) << "the first microsecond stamp is taken first";
    // Compares the two clocks in milliseconds, with 1 ms of slack for rounding.
    EXPECT_LE(ms->frame_start_stamps[1] / 1000, ms_stamp + 1);
    sleep_ms(20);
    hook_frame_end(nullptr);
    // The bounds are 15 ms, not the 20 slept, to leave room for the timer's granularity.
    EXPECT_GE(ms->frame_durations[1], 15u);
    EXPECT_GE(ms->frame_durations[0], 15000u);
    EXPECT_GE(ms->frame_durations[2], 15000u);
    EXPECT_LT(ms->frame_durations[1], 60000u);
}

TEST_F(FrameHooks, FramesBeforeTheGameContextChangeNothing)
{
    fake::set_slot(PR_GAME_GET_CONTEXT, nullptr);
    frame();
    frame();
    EXPECT_EQ(ms->first_frame_done, 0u);
    EXPECT_EQ(stat_page_builds, 0u);
    EXPECT_EQ(ms->worker_thread_handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(tick_calls, 0u);
    // Frames are counted even while there is no context to start up with.
    EXPECT_EQ(ms->game_frame_count, 2u);

    // Nothing else is reset here, so this shows that start-up is tried again on each frame until
    // the context is there.
    fake::set_slot(PR_GAME_GET_CONTEXT, (void*)fake::get_context);
    frame();
    EXPECT_EQ(ms->first_frame_done, 1u) << "the first frame that has the context starts up";
    EXPECT_EQ(stat_page_builds, 1u);
}

TEST_F(FrameHooks, TheFirstFrameBuildsTheTablesAndStartsTheThreeThreads)
{
    // Cleared so that values left by an earlier test cannot pass for the work of this first frame.
    cs->message_handlers[32] = nullptr;
    cs->kind180_values = nullptr;
    frame();
    EXPECT_EQ(ms->first_frame_done, 1u);
    EXPECT_EQ(ms->content_mismatch, 0u);
    EXPECT_EQ(ms->client_outdated, 0u);
    EXPECT_EQ(stat_page_builds, 1u);
    EXPECT_EQ(cs->message_handlers[32], combat_message_noop) << "message handlers installed";
    // 68000 answers, then eleven misses: 68100 … 69100.
    EXPECT_EQ(cs->skill_count, 69200u);
    // A skill's record stands at the index equal to its id, which is why the table spans the
    // unused ids as well.
    EXPECT_EQ(cs->skills[68000].id, 68000u);
    EXPECT_NE(cs->kind180_values, nullptr) << "the builders after the skill table ran";
    expect_three_threads_running();
    EXPECT_EQ(area_buffs_calls, 1u);
    EXPECT_EQ(tick_calls, 0u) << "the per-frame work starts with the next frame";
    EXPECT_EQ(log_capture_text(&log).find("content mismatch"), std::string::npos);
}

TEST_F(FrameHooks, AContentMismatchDegradesButStillStartsTheThreads)
{
    put<u16>(content_check_record, 0xA8, 3);
    // The newest error line before the frame; the line found afterwards has to be a different one.
    MessageLine* before = msglog_line_prev(msglog_get(), MSGLOG_ERRORS, nullptr, nullptr);
    frame();
    EXPECT_EQ(ms->first_frame_done, 1u);
    EXPECT_EQ(ms->content_mismatch, 1u);
    EXPECT_EQ(ms->client_outdated, 1u);
    EXPECT_EQ(cs->skill_count, 1u) << "one zero-filled skill record";
    EXPECT_EQ(cs->skills[0].id, 0u);
    // With a single record in the table, the lookup of any larger id has to fall back to record 0
    // instead of indexing past the end.
    EXPECT_EQ(skill_record_get(cs, 68000), &cs->skills[0]);
    EXPECT_EQ(cs->message_handlers[32], combat_message_noop);
    expect_three_threads_running();
    EXPECT_EQ(area_buffs_calls, 1u);
    MessageLine* line = msglog_line_prev(msglog_get(), MSGLOG_ERRORS, nullptr, nullptr);
    ASSERT_NE(line, nullptr);
    EXPECT_NE(line, before);
    EXPECT_STREQ(line->text, "<c=#FF6060>error</c>: content mismatch");
    // The log file gets the text without the colour markup that the message window's line carries.
    EXPECT_NE(log_capture_text(&log).find("error: content mismatch"), std::string::npos);
}

TEST_F(FrameHooks, AMissingContentRecordIsAMismatch)
{
    // No record at all has to end in the same reduced state as a record with the wrong value.
    fake::content().erase({ CONTENT_KIND_311, 9 });
    frame();
    EXPECT_EQ(ms->content_mismatch, 1u);
    EXPECT_EQ(cs->skill_count, 1u);
    expect_three_threads_running();
}

TEST_F(FrameHooks, LaterFramesFlushNamesAndCallTheExtensions)
{
    // The start-up frame does no per-frame work, so it has to be over before the name queue and
    // the tick callback can be tested.
    frame();
    ASSERT_EQ(ms->first_frame_done, 1u);
    // Drops requests that start-up may have made, so that the count of 1 below belongs to the
    // queued name alone.
    fake::pending_texts().clear();
    fake::texts()[4321] = L"Named";
    NameRecord record = {};
    name_queue_add(name_queue_get(), 7, NAME_TARGET_RECORD, 4321, &record);
    ASSERT_NE(name_queue_get()->head, nullptr);
    frame();
    EXPECT_EQ(name_queue_get()->head, nullptr);
    ASSERT_EQ(fake::pending_texts().size(), 1u) << "the request went to the game's decoder";
    // The frame only hands the request over; the text reaches the record when the decoder answers.
    // The record is a local, so the answer has to come before the test returns.
    fake::answer_pending();
    EXPECT_STREQ(record.text, "Named");
    EXPECT_EQ(tick_calls, 1u);
    EXPECT_EQ(tick_self, combat_self_agent(cs));
    EXPECT_EQ(tick_character, nullptr) << "the none agent has no character";
    EXPECT_EQ(tick_player, nullptr);
    frame();
    EXPECT_EQ(tick_calls, 2u);
}

TEST_F(FrameHooks, TheLimiterSleepsABackgroundFrameTo66ms)
{
    frame();
    ms->settings.slowva = 1;
    window_inactive = 1;
    // Starts the limiter's interval now, so nearly the full 66 ms is left to sleep; the checks ask
    // for 50 to allow for timing error.
    ms->limiter_stamp = tick_now();
    u64 start = tick_now();
    hook_frame_end(nullptr);
    u64 took = tick_now() - start;
    EXPECT_GE(took, 50u) << "slept the rest of the 66 ms";
    // The stamp is taken after the sleep, so the next interval does not include the time slept.
    EXPECT_GE(ms->limiter_stamp, start + 50);

    // Active window: no sleep, the stamp stays.
    window_inactive = 0;
    // Far in the past, so that even one write of the current time would show. The elapsed time
    // alone would already rule out a sleep; the unchanged stamp is what proves that the limiter
    // was skipped.
    u64 stamp = ms->limiter_stamp = tick_now() - 1000000;
    hook_frame_end(nullptr);
    EXPECT_EQ(ms->limiter_stamp, stamp);
}

} // namespace
