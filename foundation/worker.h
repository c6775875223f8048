#pragma once
// The worker thread: everything handed to it runs on it one item at a time,
// in the order it was handed over, and it sleeps only alertably, so APCs
// queued to it run on it too. Every event producer posts here (queued combat
// events, injected extension events, undelayed log lines).
//
// Under Wine one QueueUserAPC costs the calling thread tens of microseconds,
// far too much per combat event on a game thread. Items therefore go into one
// ordered queue, and a post pays for a wake only when the worker would not
// look at the queue by itself soon: after running work it looks again every
// few milliseconds, and only after a quiet stretch does it go to its long
// sleep and wait to be woken (or when a burst fills the queue past a
// high-water mark). A busy producer pays a short lock per item. No item runs
// on the worker before its attach routine.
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
