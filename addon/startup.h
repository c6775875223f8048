#pragma once
// The system's life inside the game's process: start-up on the first trigger
// (host_startup, which runs the main initialisation), the game's shutdown
// routine and the destruction of the game window.
#include <windows.h>
#include "foundation/types.h"
#include "host/hook_registers.h"

struct MainState;

// What host_startup hands to host_initialise about the game-image marker.
enum MarkerState : u32 { MARKER_PLACED = 0, MARKER_ALREADY_THERE = 1, MARKER_PLACE_IN_USE = 2 };

// The parts of start-up and shutdown that belong to code above the host
// layer, or to code not yet in the system. Each is set by the composition
// root (or by the code that owns it when it lands); an empty entry skips its
// step.
struct StartupHooks {
    // Makes the crash code's handler the runtime's invalid-parameter handler;
    // run by host_startup before anything else can pass a bad parameter.
    int (*install_invalid_parameter_handler)();
    // The late start-up thread host_startup creates when the system runs.
    LPTHREAD_START_ROUTINE late_startup_thread;

    // Main initialisation, in the order they run.
    void* (*panel_registry_construct)();                       // returns the PanelRegistry
    void (*string_table_fill_defaults)(MainState* ms);         // the built-in texts into the text table
    void (*panel_log_texts)(MainState* ms);                    // texts 802-805 and 884 to the panel "log"
    void (*settings_load_panels)(const wchar_t* settings_file); // the window sections, before the scan
    void (*overlay_load_font)(MainState* ms);
    void (*publish_for_extensions)(MainState* ms);             // what the extension exports hand out

    // Game window destroyed, after at least one overlay frame.
    void (*save_panels)(MainState* ms);                        // appearance and window sections
    void (*release_extensions)(MainState* ms);                 // every loaded extension slot

    // Game shutdown, before the long-lived threads are told to end: a fight
    // still running is stopped as its end rule would.
    void (*stop_fight_at_shutdown)(MainState* ms);
    // Game window destroyed: waits at most timeout_ms for the fight saves
    // still being written, before the log file closes.
    void (*wait_for_saves)(u32 timeout_ms);

    // The frame hooks and the late start-up thread keep their own points
    // (frame_hook_points, swapchain_hook_points).
};
extern StartupHooks startup_hooks;

// The PanelRegistry that panel_registry_construct made (null until then);
// published in the game image with the other global records.
extern void* panel_registry;

// Run once by the first trigger, on its thread, after the real system
// libraries are loaded and module_lock is released.
void host_startup();
// The main initialisation; 1 when the system runs, 0 when it stays a plain
// forwarding proxy.
u32 host_initialise(MainState* ms, u32 marker_state);
// The game-image marker as host_startup claims it: eight 0x90 bytes written
// in one compare-and-exchange when the place is zero (MARKER_PLACED), else
// the state of what was there. Of copies that claim it at the same moment,
// exactly one places it.
u32 host_claim_marker();
// The records host_initialise constructs (CombatState, FightState, the
// PanelRegistry, the MessageLog, the NameRequestQueue and the sentinel
// agents), after the composition root connected them: the connection points
// among them keep what was set.
void host_construct_records(MainState* ms);

// The game's shutdown routine: the overlay is hidden for good, a running
// fight is stopped (its save handed on) and the three long-lived threads told
// to end, the worker after what was queued.
void host_on_game_shutdown(MainState* ms);
// The detour callback of the game's shutdown routine.
void hook_game_shutdown(HookRegisters* registers);
// The game window's destruction: saves what the session changed (when a frame
// was drawn), logs "info: game exit" and closes the log file. Runs once, and
// never in a plain forwarder.
void host_game_exit(MainState* ms);

// The start time (milliseconds, tick_now) that host_startup took.
extern u64 startup_time;
