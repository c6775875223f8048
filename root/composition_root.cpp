/*
 * Joins the add-on's modules, which reach each other through tables of function pointers. One
 * connect function fills those tables, so startup, the frame and swap chain hooks and the combat
 * observation later call into code they do not name themselves. The small static functions above
 * it are adapters for places where the caller's signature and the callee's differ. They keep no
 * state of their own and only convert, filter or drop arguments.
 */
#include "root/composition_root.h"
#include "combat/agent_state.h"
#include "combat/detour_targets.h"
#include "combat/game_clock.h"
#include "combat/fight_state.h"
#include "combat/periodic_passes.h"
#include "combatlog/evtc_save_job.h"
#include "crash/crash_report.h"
#include "crash/fault_report.h"
#include "foundation/worker.h"
#include "host/frame_hooks.h"
#include "host/game_functions.h"
#include "host/hook_targets.h"
#include "host/proxy_libraries.h"
#include "host/startup.h"
#include "host/swapchain_hooks.h"
#include "overlay/font.h"
#include "overlay/log_window.h"
#include "overlay/metrics_window.h"
#include "overlay/overlay_frame.h"
#include "overlay/panel_registry.h"
#include "overlay/panel_startup.h"
#include "overlay/string_table.h"
#include "overlay/window_proc.h"
#include "foundation/settings_file.h"

// Each long-lived thread first joins the game's own thread bookkeeping, with
// the game context it was started with.
static void attach_to_game(void* game_context)
{
    game_attach_thread((u64)game_context, 0, 0, 0);
}

// The unnamed state parameter is there only to fit the startup hook's function type; the defaults
// are filled without it.
static void fill_default_texts(MainState*)
{
    string_table_fill_defaults();
}

static void load_translations()
{
    string_table_load_file(0);
}

static void load_font(MainState*)
{
    overlay_load_font();
}

// The observation hooks hand the game's clock, map and combat flags to the
// polling code.
static void clock_update(u64 tick)
{
    // Only the low 32 bits go on, so a tick of 0x100000005 arrives as 5.
    game_clock_update((u32)tick);
}

// The offset arrives unsigned but is read as signed: 0xFFFFFFFE moves the time back by 2 seconds.
// Both terms are widened to 64 bits before the addition, so the sum does not wrap at 32 bits.
static void server_clock(u32 server_seconds, u64 receipt_tick, u32 clock_offset)
{
    // The hook read the wall clock once; the offset carries that reading.
    i64 unix_now = (i64)(i32)clock_offset + (i64)server_seconds + UNIX_TIME_OF_2001;
    game_server_clock_update_at(server_seconds, receipt_tick, unix_now);
}

static void map_loaded(const MapLoadValues* v)
{
    // The two flags are independent, as a load may bring either part without the other. A part
    // whose flag is clear is not passed on, so the polling code never receives an unread field.
    if (v->map_id_read)
        game_map_loaded(v->map_id, v->value_a, v->value_b);
    if (v->map_value_read)
        game_map_load_value(v->map_value);
}

static u32 team_id(AgentRecord* a)
{
    return agent_team_id(a);
}

// Saves are written on threads of their own; the game's exit waits for them.
static void wait_for_saves(u32 timeout_ms)
{
    evtc_saves_wait(evtc_saves_in_flight, timeout_ms);
}

// Has to run before the tables it fills are used; a call made through them earlier would not reach
// these functions.
void composition_root_connect()
{
    proxy_host_startup = host_startup;
    thread_attach_routine = attach_to_game;
    startup_hooks.invalid_parameter_handler = crash_on_invalid_crt_parameter;
    crash_fault_reports_connect();
    crash_error_paths_connect();
    combat_processing_connect();
    combat_polling_connect();
    evtc_save_connect();
    frame_hooks_connect();
    startup_hooks.panel_registry_construct = panel_startup_construct;
    startup_hooks.settings_load_panels = panel_startup_load_panels;
    startup_hooks.save_panels = panel_startup_save;
    settings_load_appearance = panel_startup_load_appearance;
    startup_hooks.string_table_fill_defaults = fill_default_texts;
    settings_load_translations = load_translations;
    startup_hooks.overlay_load_font = load_font;
    frame_hook_points.game_window_inactive = panel_startup_window_inactive;
    hook_targets[HOOK_GAME_SHUTDOWN] = hook_game_shutdown;
    swapchain_hook_points.overlay_on_present = overlay_on_present;
    swapchain_hook_points.overlay_on_resize = overlay_on_resize;
    window_proc_points.modifiers_held = overlay_modifiers_held;
    // The assignments below follow this call, so they have the last word on the fields they set.
    combat_observation_connect();
    observation_hooks.game_clock_update = clock_update;
    observation_hooks.server_clock = server_clock;
    observation_hooks.map_loaded = map_loaded;
    observation_hooks.enter_combat = agent_enter_combat;
    observation_hooks.exit_combat = agent_exit_combat;
    observation_hooks.team_id = team_id;
    startup_hooks.wait_for_saves = wait_for_saves;
    // The log, hook-errors and metrics windows.
    log_windows_connect();
    startup_hooks.panel_log_texts = log_window_name_channels;
    // Acts on the registry at once, whereas the construct hook above is only stored for startup to
    // call.
    panel_set_callbacks(panel_registry_get(), PANEL_METRICS, metrics_window_draw, nullptr, nullptr);
}
