#include <gtest/gtest.h>
#include <thread>
#include <vector>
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

} // namespace
