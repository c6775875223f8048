#include "combatlog/evtc_save_job.h"
#include "foundation/message_log.h"
#include <cstring>
#include "combat/combat_state.h"
#include "combat/fight_state.h"
#include "combatlog/evtc_save.h"
#include "combatlog/evtc_writer.h"
#include "foundation/block_pool.h"
#include "foundation/heap.h"
#include "foundation/log_file.h"
#include "host/game_functions.h"
#include "foundation/main_state.h"
#include "foundation/settings_file.h"

static const char EVTC_COLOUR_ANNOUNCE[] = "FFFF60";

static volatile LONG saves_in_flight;
u64 (*evtc_save_writer)(FILE* file, LogSaveJob* job, u32 map_classes) = evtc_write_file;

u32 evtc_saves_in_flight()
{
    return (u32)saves_in_flight;
}

// A TlsAlloc slot: it is read on a crashing thread, where emulated
// thread-locals would allocate.
static DWORD save_here_slot = TLS_OUT_OF_INDEXES;
static volatile LONG save_here_slot_state; // 0 none, 1 being made, 2 ready

static DWORD save_here_slot_get()
{
    if (save_here_slot_state != 2) {
        if (InterlockedCompareExchange(&save_here_slot_state, 1, 0) == 0) {
            save_here_slot = TlsAlloc();
            InterlockedExchange(&save_here_slot_state, 2);
        }
        while (save_here_slot_state != 2)
            YieldProcessor();
    }
    return save_here_slot;
}

static void save_here_set(u32 running)
{
    DWORD slot = save_here_slot_get();
    if (slot != TLS_OUT_OF_INDEXES)
        TlsSetValue(slot, (void*)(uintptr_t)running);
}

void evtc_saves_wait(u32 (*pending)(), u32 timeout_ms)
{
    DWORD start = GetTickCount();
    while (pending() && GetTickCount() - start < timeout_ms)
        Sleep(20);
}

u32 evtc_save_running_here()
{
    DWORD slot = save_here_slot_get();
    if (slot == TLS_OUT_OF_INDEXES)
        return 0;
    DWORD last_error = GetLastError();
    u32 running = (u32)(uintptr_t)TlsGetValue(slot);
    SetLastError(last_error);
    return running ? 1 : 0;
}

static void utf8_of(const wchar_t* wide, char* out, u32 bytes)
{
    out[0] = 0;
    if (wide && WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, (int)bytes, nullptr, nullptr) <= 0)
        out[0] = 0;
}

static void evtc_save_run(EvtcSaveTask* task)
{
    LogSaveJob* job = task->job;
    msglog_add_line(msglog_get(), EVTC_CHANNEL_ENGINE, "evtc: <c=#%s>logged for npc: %u</c>, agents: %u, events: %u",
                     EVTC_COLOUR_ANNOUNCE, job->species_id, block_pool_count(job->agents),
                     block_pool_count(job->events));

    EvtcFolderOptions options;
    evtc_folder_options_from_settings(&main_state_get()->settings, &options);
    // The options window may set a new folder at any moment: this save uses
    // the one of its start, whole.
    wchar_t root[SETTINGS_PATH_CHARS];
    settings_copy_combat_log_path(&main_state_get()->settings, root);
    options.boss_encounter_path = root;
    EvtcLogNames names = {};
    names.stop_time = job->stop_time;
    names.species_id = job->species_id;
    names.subject_name = task->subject_name;
    names.player_name = job->player_name;
    names.guild_text = job->guild_text;
    FILE* file = evtc_open_file(&options, &names, job->path);
    // No log folder could take the file: the fight is kept all the same.
    int kept = !file;
    if (kept)
        file = evtc_open_kept_file(&names, job->path);
    if (!file)
        return;

    u64 written = evtc_save_writer(file, job, task->map_classes);
    int closed = fclose(file) == 0;
    char path_text[EVTC_NAME_CHARS];
    utf8_of(job->path, path_text, sizeof(path_text));
    if (!written || !closed) {
        // A partial log is no log: it stays as the raw file and is not archived.
        evtc_report_error("failed to write \"%s\"; raw log kept", path_text);
        return;
    }
    if (kept) {
        evtc_report_error("no log folder could be made; the log is kept as \"%s\"", path_text);
        return;
    }
    evtc_store_archive(job->path);
}

static void evtc_job_release(LogSaveJob* job)
{
    // Other threads may still be walking the lists: they go 10 s later.
    if (job->events && !block_pool_destroy_later(job->events))
        block_pool_delete(job->events);
    if (job->agents && !block_pool_destroy_later(job->agents))
        block_pool_delete(job->agents);
    heap_free(job->player_name);
    heap_free(job->guild_text);
    heap_free(job->path);
    heap_free(job);
}

DWORD WINAPI evtc_save_thread(void* param)
{
    auto* task = (EvtcSaveTask*)param;
    LogSaveJob* job = task->job;
    save_here_set(1);
    game_attach_thread((u64)job->game_context, 0, 0, 0);
    // A game whose code did not match its patterns gets no logs.
    if (!main_state_get()->client_outdated)
        evtc_save_run(task);
    evtc_job_release(job);
    heap_free(task);
    InterlockedDecrement(&saves_in_flight);
    save_here_set(0);
    return 0;
}

int evtc_save_start(LogSaveJob* job)
{
    auto* task = (EvtcSaveTask*)heap_alloc(sizeof(EvtcSaveTask));
    if (!task)
        return 0;
    memset(task, 0, sizeof(*task));
    task->job = job;
    task->map_classes = evtc_map_classes_now(combat_state_get());
    if (job->subject_name)
        snprintf(task->subject_name, sizeof(task->subject_name), "%.*s", (int)sizeof(task->subject_name) - 1,
                 job->subject_name->text);
    InterlockedIncrement(&saves_in_flight);
    HANDLE thread = CreateThread(nullptr, 0, evtc_save_thread, task, 0, nullptr);
    if (!thread) {
        // The fight is not dropped for want of a thread: save it here.
        logfile_printf("error: no save thread, error %u (%s); saving in place", (u32)GetLastError(),
                       error_text(GetLastError()));
        evtc_save_thread(task);
        return 1;
    }
    CloseHandle(thread);
    return 1;
}

void evtc_save_connect()
{
    fight_hooks()->log_save_start = evtc_save_start;
}
