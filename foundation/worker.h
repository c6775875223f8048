#pragma once
// The worker thread: it only sleeps alertably, so everything handed to it runs
// on it one item at a time, in the order it was handed over. Every event
// producer posts here (queued combat events, injected extension events,
// undelayed log lines).
//
// Under Wine one QueueUserAPC costs the calling thread about 50 us, far too
// much per combat event on a game thread. Items therefore go into an ordered
// queue; only the post that finds the queue idle queues an APC, and that one
// APC drains the queue in order, so a busy producer pays a short lock per item.
#include <windows.h>
#include "foundation/types.h"

struct MainState;

typedef void (*WorkRoutine)(void* item);

// Hands run(item) to the worker. Returns 1 when accepted: it will run on the
// worker thread after every item accepted before it. Returns 0 when the worker
// is not running (not yet started, or stopped): nothing is kept and the caller
// still owns item and must free it.
int worker_post(WorkRoutine run, void* item);

// Creates the worker thread (default stack, normal priority), stores its handle
// in MainState and starts accepting work. `param` goes to thread_attach_routine.
// Returns 0 when the thread could not be made.
int worker_start(MainState* ms, void* param);
// Game shutdown: refuses further work, closes the handle in MainState and sets
// it to -1, and wakes the worker, which runs what was accepted and ends.
// Does not wait.
void worker_stop(MainState* ms);
// Waits up to `timeout_ms` for a stopped worker to end; 1 when it has.
int worker_wait_ended(u32 timeout_ms);

// Called first by each long-lived thread of the system with its start
// parameter (the game attaches the thread to its own context); null = none.
extern void (*thread_attach_routine)(void* param);

DWORD WINAPI worker_thread_main(void* param);
