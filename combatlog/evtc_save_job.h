#pragma once
// The save of one combat log, on a thread of its own: announce it, open the
// raw file, write the EVTC content, archive and rename it, free the job.
#include <windows.h>
#include <cstdio>
#include "combat/name_queue.h"
#include "foundation/types.h"

struct LogSaveJob;

// What the save needs beyond the job, taken when the job is built: the
// subject's name may still be arriving and the map may change before the
// thread runs.
struct EvtcSaveTask {
    LogSaveJob* job;  // owned
    u32 map_classes;  // evtc_map_classes_now at hand-over
    char subject_name[NAME_TEXT_BYTES];
};

// The fight code's hand-over (FightHooks::log_save_start), on the builder's
// thread: records the task and starts the save thread. Takes the job in every
// case (returns 1); when no thread can be made the save runs right here.
int evtc_save_start(LogSaveJob* job);
// Connects evtc_save_start to the fight code.
void evtc_save_connect();

// Thread routine; frees the task, the job, its buffers, and hands both lists
// to block_pool_destroy_later. Always returns 0.
DWORD WINAPI evtc_save_thread(void* task);

// The writer the save thread runs (evtc_write_file); a stand-in may take its
// place to show how a failed write is handled.
extern u64 (*evtc_save_writer)(FILE* file, LogSaveJob* job, u32 map_classes);

// Save threads started and not yet finished (shutdown waits for them).
u32 evtc_saves_in_flight();
// 1 while the calling thread runs a save (a save thread, or a save made in
// place), else 0: the crash finish waits for the others only.
u32 evtc_save_running_here();
// Waits, at most timeout_ms, while pending() counts saves still running
// (evtc_saves_in_flight, or those of other threads).
void evtc_saves_wait(u32 (*pending)(), u32 timeout_ms);
