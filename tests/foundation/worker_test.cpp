#include <gtest/gtest.h>
#include <thread>
#include <vector>
#include "foundation/clock.h"
#include "foundation/runtime_threads.h"
#include "foundation/tick_threads.h"
#include "foundation/worker.h"
#include "foundation/main_state.h"
#include "tests/support/log_capture.h"

namespace {

struct Record {
    u32 producer;
    u32 sequence;
    DWORD thread;
};

// What the worker saw, in the order it ran the items.
struct Journal {
    std::vector<Record> seen;
    volatile LONG count;
};

struct Item {
    Journal* journal;
    u32 producer;
    u32 sequence;
};

void run_item(void* p)
{
    auto* item = (Item*)p;
    item->journal->seen.push_back({ item->producer, item->sequence, GetCurrentThreadId() });
    InterlockedIncrement(&item->journal->count);
    delete item;
}

class WorkerTest : public testing::Test {
protected:
    MainState* ms = main_state_get();
    void SetUp() override
    {
        ms->worker_thread_handle = INVALID_HANDLE_VALUE;
        ms->tick_thread_10ms_handle = INVALID_HANDLE_VALUE;
        ms->tick_thread_100ms_handle = INVALID_HANDLE_VALUE;
    }
    void TearDown() override
    {
        runtime_threads_stop(ms);
        EXPECT_TRUE(runtime_threads_wait_ended(30000));
    }
};

TEST_F(WorkerTest, WorkBeforeStartIsRefusedAndStaysTheCallers)
{
    Journal journal{};
    Item item{ &journal, 0, 0 };
    EXPECT_EQ(worker_post(run_item, &item), 0);
    ASSERT_TRUE(runtime_threads_start(ms, nullptr));
    Journal after{};
    ASSERT_EQ(worker_post(run_item, new Item{ &after, 0, 0 }), 1);
    ASSERT_TRUE(wait_until([&] { return after.count == 1; }));
    EXPECT_EQ(journal.count, 0); // refused work never runs later
}

TEST_F(WorkerTest, ItemsOfSeveralProducersRunOnTheWorkerInTheirOrder)
{
    ASSERT_TRUE(runtime_threads_start(ms, nullptr));
    DWORD worker_id = GetThreadId(ms->worker_thread_handle);
    Journal journal{};
    const u32 producers = 6, per_producer = 20000;
    std::vector<std::thread> threads;
    for (u32 p = 0; p < producers; p++) {
        threads.emplace_back([&, p] {
            for (u32 s = 0; s < per_producer; s++)
                ASSERT_EQ(worker_post(run_item, new Item{ &journal, p, s }), 1);
        });
    }
    for (auto& t : threads)
        t.join();
    ASSERT_TRUE(wait_until([&] { return journal.count == (LONG)(producers * per_producer); }));
    std::vector<u32> next(producers, 0);
    for (const Record& r : journal.seen) {
        ASSERT_EQ(r.thread, worker_id);
        ASSERT_EQ(r.sequence, next[r.producer]) << "producer " << r.producer;
        next[r.producer]++;
    }
}

// An item that posts another runs before it, and items posted from the worker
// itself keep their order behind what was already queued.
struct Chain {
    Journal* journal;
    u32 left;
};

void run_chain(void* p)
{
    auto* chain = (Chain*)p;
    chain->journal->seen.push_back({ 99, chain->left, GetCurrentThreadId() });
    InterlockedIncrement(&chain->journal->count);
    if (chain->left-- > 0) {
        EXPECT_EQ(worker_post(run_chain, chain), 1);
    }
}

TEST_F(WorkerTest, WorkPostedFromTheWorkerRunsAfterWhatWasQueued)
{
    ASSERT_TRUE(runtime_threads_start(ms, nullptr));
    Journal journal{};
    Chain chain{ &journal, 50 };
    ASSERT_EQ(worker_post(run_chain, &chain), 1);
    ASSERT_TRUE(wait_until([&] { return journal.count == 51; }));
    for (u32 i = 0; i < 51; i++)
        EXPECT_EQ(journal.seen[i].sequence, 50 - i);
}

TEST_F(WorkerTest, StopRunsWhatWasAcceptedAndRefusesTheRest)
{
    ASSERT_TRUE(runtime_threads_start(ms, nullptr));
    Journal journal{};
    const u32 accepted = 5000;
    for (u32 s = 0; s < accepted; s++)
        ASSERT_EQ(worker_post(run_item, new Item{ &journal, 0, s }), 1);
    runtime_threads_stop(ms);
    EXPECT_EQ(ms->worker_thread_handle, INVALID_HANDLE_VALUE);
    Item late{ &journal, 1, 0 };
    EXPECT_EQ(worker_post(run_item, &late), 0);
    ASSERT_TRUE(runtime_threads_wait_ended(30000));
    EXPECT_EQ(journal.count, (LONG)accepted);
    for (u32 s = 0; s < accepted; s++)
        EXPECT_EQ(journal.seen[s].sequence, s);
}

volatile LONG attach_calls;
void* attach_param_seen[3];

void count_attach(void* param)
{
    LONG n = InterlockedIncrement(&attach_calls);
    if (n <= 3)
        attach_param_seen[n - 1] = param;
}

TEST_F(WorkerTest, EachThreadAttachesWithTheStartParameterAndTheTickThreadsHaveTheirPriorities)
{
    attach_calls = 0;
    thread_attach_routine = count_attach;
    int context = 0;
    ASSERT_TRUE(runtime_threads_start(ms, &context));
    ASSERT_TRUE(wait_until([] { return attach_calls == 3; }));
    thread_attach_routine = nullptr;
    for (void* seen : attach_param_seen)
        EXPECT_EQ(seen, &context);
    EXPECT_EQ(GetThreadPriority(ms->tick_thread_100ms_handle), THREAD_PRIORITY_BELOW_NORMAL);
    EXPECT_EQ(GetThreadPriority(ms->tick_thread_10ms_handle), THREAD_PRIORITY_NORMAL);
    EXPECT_EQ(GetThreadPriority(ms->worker_thread_handle), THREAD_PRIORITY_NORMAL);
}

// A producer that posts without pause while the worker is started again and
// again: whatever it hands over while a start is under way must wait for the
// new thread's attach routine.
volatile DWORD attached_thread;
volatile LONG items_run, items_before_attach;

void note_attach(void*) { attached_thread = GetCurrentThreadId(); }

void check_attached(void*)
{
    if (attached_thread != GetCurrentThreadId())
        InterlockedIncrement(&items_before_attach);
    InterlockedIncrement(&items_run);
}

TEST_F(WorkerTest, NoItemRunsOnTheWorkerBeforeItsAttachRoutine)
{
    items_run = items_before_attach = 0;
    thread_attach_routine = note_attach;
    volatile LONG posting = 1;
    std::thread producer([&] {
        while (posting)
            worker_post(check_attached, nullptr);
    });
    for (u32 start = 0; start < 12; start++) {
        attached_thread = 0;
        ASSERT_TRUE(worker_start(ms, nullptr));
        LONG target = items_run + 100;
        ASSERT_TRUE(wait_until([&] { return items_run >= target; }));
        worker_stop(ms);
        ASSERT_TRUE(worker_wait_ended(30000));
    }
    posting = 0;
    producer.join();
    thread_attach_routine = nullptr;
    EXPECT_EQ(items_before_attach, 0);
}

// The worker's sleeps, seen through the clock's sleep: a sleep of a second or
// more is its long sleep, from which only a wake brings it back.
volatile DWORD watched_worker;
volatile LONG long_sleeps;

void watched_sleep(u32 ms)
{
    if (GetCurrentThreadId() == watched_worker && ms >= 1000)
        InterlockedIncrement(&long_sleeps);
    sleep_ms_alertable(ms);
}

volatile LONG apc_ran;
void CALLBACK note_apc(ULONG_PTR) { InterlockedIncrement(&apc_ran); }

TEST_F(WorkerTest, AQuietWorkerSleepsLongAlertablyAndAPostWakesIt)
{
    long_sleeps = apc_ran = 0;
    clock_source.sleep_alertable = watched_sleep;
    ASSERT_TRUE(worker_start(ms, nullptr));
    watched_worker = GetThreadId(ms->worker_thread_handle);
    Journal journal{};
    ASSERT_EQ(worker_post(run_item, new Item{ &journal, 0, 0 }), 1);
    ASSERT_TRUE(wait_until([&] { return journal.count == 1; }));
    // After its quiet stretch it goes to the long sleep: APCs still run on it,
    ASSERT_TRUE(wait_until([] { return long_sleeps >= 1; }));
    ASSERT_TRUE(QueueUserAPC(note_apc, ms->worker_thread_handle, 0));
    ASSERT_TRUE(wait_until([] { return apc_ran == 1; }));
    // and a post made while it sleeps so runs without waiting the sleep out.
    ASSERT_TRUE(wait_until([] { return long_sleeps >= 2; }));
    ASSERT_EQ(worker_post(run_item, new Item{ &journal, 0, 1 }), 1);
    EXPECT_TRUE(wait_until([&] { return journal.count == 2; }));
    runtime_threads_stop(ms);
    EXPECT_TRUE(runtime_threads_wait_ended(30000));
    clock_source_reset();
    EXPECT_EQ(journal.seen[1].sequence, 1u);
    EXPECT_EQ(journal.seen[1].thread, (DWORD)watched_worker);
}

// A nap that would last a minute: a burst that fills the queue past its
// high-water mark must cut it short.
volatile LONG naps_begun;

void minute_nap(u32 ms)
{
    if (GetCurrentThreadId() == watched_worker && ms < 1000) {
        InterlockedIncrement(&naps_begun);
        ms = 60000;
    }
    sleep_ms_alertable(ms);
}

TEST_F(WorkerTest, ABurstPastTheHighWaterMarkWakesANappingWorker)
{
    naps_begun = 0;
    watched_worker = 0;
    clock_source.sleep_alertable = minute_nap;
    ASSERT_TRUE(worker_start(ms, nullptr));
    watched_worker = GetThreadId(ms->worker_thread_handle);
    // Its queue empty, it naps; nothing it is handed runs before it wakes.
    ASSERT_TRUE(wait_until([] { return naps_begun >= 1; }));
    Journal journal{};
    const u32 burst = 5000;
    for (u32 s = 0; s < burst; s++)
        ASSERT_EQ(worker_post(run_item, new Item{ &journal, 0, s }), 1);
    EXPECT_TRUE(wait_until([&] { return journal.count > 0; }, 30000)) << "the burst did not wake it";
    // What came after the wake may wait for the next one: the stop runs it.
    runtime_threads_stop(ms);
    EXPECT_TRUE(runtime_threads_wait_ended(30000));
    clock_source_reset();
    ASSERT_EQ(journal.seen.size(), (size_t)burst);
    for (u32 s = 0; s < burst; s++)
        ASSERT_EQ(journal.seen[s].sequence, s);
}

} // namespace
