#include "root/composition_root.h"
#include "combat/detour_targets.h"
#include "combat/fight_state.h"
#include "combatlog/evtc_save_job.h"
#include "crash/fault_report.h"
#include "foundation/worker.h"
#include "host/frame_hooks.h"
#include "host/game_functions.h"
#include "host/hook_targets.h"
#include "host/proxy_libraries.h"
#include "host/startup.h"

// Each long-lived thread first joins the game's own thread bookkeeping, with
// the game context it was started with.
static void attach_to_game(void* game_context)
{
    game_attach_thread((u64)game_context, 0, 0, 0);
}

// Saves are written on threads of their own; the game's exit waits for them.
static void wait_for_saves(u32 timeout_ms)
{
    DWORD start = GetTickCount();
    while (evtc_saves_in_flight() && GetTickCount() - start < timeout_ms)
        Sleep(10);
}

void composition_root_connect()
{
    proxy_host_startup = host_startup;
    thread_attach_routine = attach_to_game;
    startup_hooks.invalid_parameter_handler = crash_on_invalid_crt_parameter;
    crash_fault_reports_connect();
    combat_processing_connect();
    evtc_save_connect();
    frame_hooks_connect();
    hook_targets[HOOK_GAME_SHUTDOWN] = hook_game_shutdown;
    combat_observation_connect();
    startup_hooks.wait_for_saves = wait_for_saves;
}
