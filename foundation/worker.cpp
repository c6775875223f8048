#include "foundation/worker.h"
#include <cstring>
#include "foundation/clock.h"
#include "foundation/heap.h"
#include "foundation/main_state.h"

void (*thread_attach_routine)(void* param);

struct WorkItem {
    WorkRoutine run;
    void* item;
};

// Producers append to `incoming` under the lock; the worker swaps it with
// `draining` and runs that outside the lock, so the lock is held only for an
// append or a swap. The lock is made on first use, so that posts before any
// start are answered safely.
//
// Waking the worker costs the poster an APC (tens of microseconds under
// Wine), so a post wakes it only when it would not look at the queue by
// itself soon: after running work the worker naps briefly and looks again,
// and only after a quiet stretch does it park in its long sleep and ask to be
// woken. A burst that fills the queue past the high-water mark cuts a nap
// short. Until the worker has attached it is looking, so no APC can reach
// the new thread before its attach routine.
enum WorkerSleep {
    WORKER_LOOKING, // running work or about to look at the queue: no wake needed
    WORKER_NAPPING, // a short sleep: woken only past the high-water mark
    WORKER_PARKED,  // the long sleep: every post wakes it
};

struct WorkQueue {
    CRITICAL_SECTION lock;
    WorkItem* incoming;
    u32 incoming_count;
    u32 incoming_capacity;
    WorkItem* draining;
    u32 draining_capacity;
    u32 accepting;    // 1 from start to stop
    u32 sleep_state;  // WorkerSleep
    u32 wake_pending; // a wake APC is queued: posts need not queue another
    volatile LONG wakers; // posts between deciding to wake and QueueUserAPC returning
    HANDLE thread;    // the queue's own handle; MainState's is closed at shutdown
};

enum {
    WORKER_NAP_MS = 2,
    WORKER_QUIET_MS = 100,
    WORK_QUEUE_HIGH_WATER = 2048,
    WORK_PREFETCH_AHEAD = 2,
};

static WorkQueue work_queue;
static INIT_ONCE work_queue_once = INIT_ONCE_STATIC_INIT;

static BOOL CALLBACK work_queue_init(INIT_ONCE*, void*, void**)
{
    lock_init(&work_queue.lock);
    return TRUE;
}

static void queue_lock(WorkQueue* q)
{
    InitOnceExecuteOnce(&work_queue_once, work_queue_init, nullptr, nullptr);
    EnterCriticalSection(&q->lock);
}

static void queue_unlock(WorkQueue* q)
{
    LeaveCriticalSection(&q->lock);
}

static const u32 WORK_QUEUE_FIRST_CAPACITY = 4096;

static int work_queue_grow(WorkQueue* q)
{
    u32 capacity = q->incoming_capacity ? q->incoming_capacity * 2 : WORK_QUEUE_FIRST_CAPACITY;
    auto* items = (WorkItem*)heap_alloc((u64)capacity * sizeof(WorkItem));
    if (!items)
        return 0;
    if (q->incoming_count)
        memcpy(items, q->incoming, (u64)q->incoming_count * sizeof(WorkItem));
    heap_free(q->incoming);
    q->incoming = items;
    q->incoming_capacity = capacity;
    return 1;
}

// Runs what is queued, in order, until the queue is empty; returns how many
// items ran.
static u32 work_queue_drain(WorkQueue* q)
{
    u32 ran = 0;
    for (;;) {
        queue_lock(q);
        u32 count = q->incoming_count;
        if (count == 0) {
            queue_unlock(q);
            return ran;
        }
        WorkItem* batch = q->incoming;
        u32 batch_capacity = q->incoming_capacity;
        q->incoming = q->draining;
        q->incoming_capacity = q->draining_capacity;
        q->incoming_count = 0;
        q->draining = batch;
        q->draining_capacity = batch_capacity;
        queue_unlock(q);
        // Only this thread touches `draining`, and items may post again.
        // An item was written by the poster's thread moments ago: fetching
        // the next ones early (for writing, as routines complete their
        // records) overlaps their transfer with the current item's work.
        for (u32 i = 0; i < count; i++) {
            if (i + WORK_PREFETCH_AHEAD < count) {
                const char* next = (const char*)batch[i + WORK_PREFETCH_AHEAD].item;
                __builtin_prefetch(next, 1);
                __builtin_prefetch(next + 64, 1);
            }
            batch[i].run(batch[i].item);
        }
        ran += count;
    }
}

// The wake itself does nothing: ending the alertable sleep is enough, the
// worker then looks at the queue.
static void CALLBACK worker_wake_apc(ULONG_PTR)
{
}

static int post_should_wake(const WorkQueue* q)
{
    if (q->wake_pending)
        return 0;
    if (q->sleep_state == WORKER_PARKED)
        return 1;
    return q->sleep_state == WORKER_NAPPING && q->incoming_count >= WORK_QUEUE_HIGH_WATER;
}

int worker_post(WorkRoutine run, void* item)
{
    WorkQueue* q = &work_queue;
    queue_lock(q);
    int accepted = q->accepting && (q->incoming_count < q->incoming_capacity || work_queue_grow(q));
    int wake = 0;
    if (accepted) {
        q->incoming[q->incoming_count++] = { run, item };
        if (post_should_wake(q)) {
            q->wake_pending = 1;
            InterlockedIncrement(&q->wakers);
            wake = 1;
        }
    }
    HANDLE thread = q->thread;
    queue_unlock(q);
    // The APC is queued outside the lock: it costs tens of microseconds under
    // Wine, and other producers keep appending meanwhile. `wakers` keeps the
    // handle open until this call is done.
    if (wake) {
        if (!QueueUserAPC(worker_wake_apc, thread, 0)) {
            queue_lock(q);
            q->wake_pending = 0; // the next post tries again; a stop drains the rest
            queue_unlock(q);
        }
        InterlockedDecrement(&q->wakers);
    }
    return accepted;
}

// Chosen under the lock, so that a post either finds the new state or has its
// item seen here. 0 = look again at once.
static u32 worker_choose_sleep(WorkQueue* q, int quiet)
{
    queue_lock(q);
    u32 ms = 0;
    if (q->incoming_count == 0) {
        q->sleep_state = quiet ? WORKER_PARKED : WORKER_NAPPING;
        ms = quiet ? (u32)SLEEP_MAX_MS : (u32)WORKER_NAP_MS;
    }
    queue_unlock(q);
    return ms;
}

static void worker_end_sleep(WorkQueue* q)
{
    queue_lock(q);
    q->sleep_state = WORKER_LOOKING;
    q->wake_pending = 0; // a wake still on its way only cuts a later sleep short
    queue_unlock(q);
}

DWORD WINAPI worker_thread_main(void* param)
{
    if (thread_attach_routine)
        thread_attach_routine(param);
    MainState* ms = main_state_get();
    WorkQueue* q = &work_queue;
    u64 last_work = tick_now();
    while (*(HANDLE volatile*)&ms->worker_thread_handle != INVALID_HANDLE_VALUE) {
        if (work_queue_drain(q))
            last_work = tick_now();
        // The sleep stays alertable: APCs queued to the worker still run on it.
        u32 sleep = worker_choose_sleep(q, tick_now() - last_work >= WORKER_QUIET_MS);
        if (sleep) {
            clock_source.sleep_alertable(sleep);
            worker_end_sleep(q);
        }
    }
    // Work accepted before the stop still runs; nothing is accepted after it.
    work_queue_drain(q);
    return 0;
}

int worker_start(MainState* ms, void* param)
{
    WorkQueue* q = &work_queue;
    if (q->thread) {
        // A worker of an earlier start must be gone before its queue is reused.
        if (WaitForSingleObject(q->thread, 0) != WAIT_OBJECT_0)
            return 0;
        while (InterlockedCompareExchange(&q->wakers, 0, 0) != 0)
            SwitchToThread();
        CloseHandle(q->thread);
        q->thread = nullptr;
    }
    // Suspended, so that the handle is stored before the thread first reads it.
    HANDLE thread = CreateThread(nullptr, 0, worker_thread_main, param, CREATE_SUSPENDED, nullptr);
    if (!thread)
        return 0;
    HANDLE own = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        TerminateThread(thread, 0);
        CloseHandle(thread);
        return 0;
    }
    ms->worker_thread_handle = thread;
    queue_lock(q);
    q->thread = own;
    q->incoming_count = 0;
    q->sleep_state = WORKER_LOOKING; // until its attach, nothing may wake the new thread
    q->wake_pending = 0;
    q->accepting = 1;
    queue_unlock(q);
    ResumeThread(thread);
    return 1;
}

void worker_stop(MainState* ms)
{
    WorkQueue* q = &work_queue;
    queue_lock(q);
    q->accepting = 0;
    HANDLE own = q->thread;
    queue_unlock(q);
    HANDLE thread = ms->worker_thread_handle;
    if (thread != INVALID_HANDLE_VALUE) {
        ms->worker_thread_handle = INVALID_HANDLE_VALUE;
        if (thread)
            CloseHandle(thread);
    }
    // End a long sleep now rather than minutes later.
    if (own)
        QueueUserAPC(worker_wake_apc, own, 0);
}

int worker_wait_ended(u32 timeout_ms)
{
    HANDLE own = work_queue.thread;
    return !own || WaitForSingleObject(own, timeout_ms) == WAIT_OBJECT_0;
}
