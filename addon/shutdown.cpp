// The two ends of the system's life: the game's shutdown routine stops the
// long-lived threads; the destruction of the game window saves the session
// and closes the log file.
#include "foundation/log_file.h"
#include "foundation/runtime_threads.h"
#include "foundation/settings_file.h"
#include "overlay/imgui_context.h"
#include "foundation/main_state.h"
#include "addon/startup.h"

enum { SAVE_WAIT_AT_EXIT_MS = 10000 };

void host_on_game_shutdown(MainState* ms)
{
    ms->overlay_hidden = 1;
    if (startup_hooks.stop_fight_at_shutdown)
        startup_hooks.stop_fight_at_shutdown(ms);
    runtime_threads_stop(ms);
}

void hook_game_shutdown(HookRegisters*)
{
    host_on_game_shutdown(main_state_get());
}

void host_game_exit(MainState* ms)
{
    if (!ms->state_ready)
        return;
    ms->state_ready = 0;
    // Nothing drawn means nothing the session could have changed.
    if (ms->present_count) {
        imgui_context_save_layout(ms);
        settings_save();
        if (startup_hooks.save_panels)
            startup_hooks.save_panels(ms);
        if (startup_hooks.release_extensions)
            startup_hooks.release_extensions(ms);
    }
    // A save thread writes its lines into the log: let it finish first.
    if (startup_hooks.wait_for_saves)
        startup_hooks.wait_for_saves(SAVE_WAIT_AT_EXIT_MS);
    logfile_printf("info: game exit");
    logfile_close();
}
