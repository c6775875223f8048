#include "root/composition_root.h"
#include "combat/fight_state.h"
#include "combat/periodic_passes.h"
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

void composition_root_connect()
{
    proxy_host_startup = host_startup;
    thread_attach_routine = attach_to_game;
    startup_hooks.invalid_parameter_handler = crash_on_invalid_crt_parameter;
    crash_fault_reports_connect();
    combat_processing_connect();
    combat_polling_connect();
    evtc_save_connect();
    frame_hooks_connect();
    hook_targets[HOOK_GAME_SHUTDOWN] = hook_game_shutdown;
}
