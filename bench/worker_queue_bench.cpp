// Handing work to the worker thread: the ordered queue (a wake only for a
// worker in its long sleep) beside one QueueUserAPC per item, in the same run. Prints the items per
// second end to end and what each item costs the posting thread.
#include <windows.h>
#include <cstdio>
#include <thread>
#include <vector>
#include "bench/bench_support.h"
#include "foundation/clock.h"
#include "foundation/heap.h"
#include "foundation/worker.h"
#include "foundation/main_state.h"

static volatile LONG64 items_done;

static void count_item(void*)
{
    items_done++; // runs on the worker only
}

static void CALLBACK count_item_apc(ULONG_PTR)
{
    items_done++;
}

struct Figures {
    f64 items_per_second; // first post to last item run
    f64 post_ns;          // the posting threads' time per item
};

static void wait_done(LONG64 target)
{
    while (__atomic_load_n(&items_done, __ATOMIC_ACQUIRE) < target)
        SwitchToThread();
}

// `post` is called `per_thread` times on each of `threads` threads.
template <typename Post>
static Figures measure(u32 threads, u64 per_thread, Post post)
{
    items_done = 0;
    std::vector<u64> spent(threads, 0);
    u64 start = time_now(1000000);
    std::vector<std::thread> producers;
    for (u32 t = 0; t < threads; t++) {
        producers.emplace_back([&, t] {
            u64 t0 = time_now(1000000);
            for (u64 i = 0; i < per_thread; i++)
                post();
            spent[t] = time_now(1000000) - t0;
        });
    }
    for (auto& p : producers)
        p.join();
    wait_done((LONG64)(threads * per_thread));
    u64 total_us = time_now(1000000) - start;
    u64 posting_us = 0;
    for (u64 s : spent)
        posting_us += s;
    u64 items = threads * per_thread;
    return { items * 1e6 / (f64)(total_us ? total_us : 1), posting_us * 1000.0 / (f64)items };
}

int main(int argc, char** argv)
{
    bool short_run = bench_short_mode(&argc, argv);
    u64 queue_items = short_run ? 50000 : 2000000, apc_items = short_run ? 2000 : 40000;
    heap_init();
    clock_attach();
    sleep_resolve();
    MainState* ms = main_state_get();
    ms->worker_thread_handle = ms->tick_thread_10ms_handle = ms->tick_thread_100ms_handle = INVALID_HANDLE_VALUE;
    if (!worker_start(ms, nullptr)) {
        printf("worker could not be started\n");
        return 1;
    }
    HANDLE worker = ms->worker_thread_handle;
    printf("%-28s %8s %12s %14s %14s\n", "mode", "threads", "items", "items/s", "post ns/item");
    f64 queue_single = 0, apc_single = 0, queue_post = 0, apc_post = 0;
    for (u32 threads : { 1u, 4u }) {
        u64 per_thread = queue_items / threads;
        Figures q = measure(threads, per_thread, [] { worker_post(count_item, nullptr); });
        printf("%-28s %8u %12llu %14.0f %14.1f\n", "ordered queue", threads, (unsigned long long)(threads * per_thread), q.items_per_second, q.post_ns);
        u64 apc_per_thread = apc_items / threads;
        Figures a = measure(threads, apc_per_thread, [worker] { QueueUserAPC(count_item_apc, worker, 0); });
        printf("%-28s %8u %12llu %14.0f %14.1f\n", "one APC per item", threads, (unsigned long long)(threads * apc_per_thread), a.items_per_second, a.post_ns);
        if (threads == 1) {
            queue_single = q.items_per_second;
            apc_single = a.items_per_second;
            queue_post = q.post_ns;
            apc_post = a.post_ns;
        }
    }
    printf("one thread: queue %.1fx the items/s of one APC per item; an item costs its poster %.1fx less\n",
        queue_single / (apc_single > 0 ? apc_single : 1), apc_post / (queue_post > 0 ? queue_post : 1));
    worker_stop(ms);
    worker_wait_ended(30000);
    return 0;
}
