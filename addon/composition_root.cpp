#include "addon/composition_root.h"
#include "combat/agent_info.h"
#include "combat/attributes.h"
#include "combat/boss_marks.h"
#include "combat/agent_state.h"
#include "combat/detour_targets.h"
#include "combat/game_clock.h"
#include "combat/fight_state.h"
#include "combat/periodic_passes.h"
#include "combat/skill_table.h"
#include "combatlog/evtc_save_job.h"
#include "combatlog/evtc_writer.h"
#include "combat/buff_modifiers.h"
#include "combat/value_estimators.h"
#include "crash/crash_report.h"
#include "extensions/event_delivery.h"
#include "crash/fault_report.h"
#include "extensions/extension_api.h"
#include "extensions/extension_slots.h"
#include "extensions/extension_update.h"
#include "extensions/update_check.h"
#include "extensions/extension_walkers.h"
#include "foundation/worker.h"
#include "addon/frame_hooks.h"
#include "host/game_functions.h"
#include "host/hook_targets.h"
#include "foundation/main_state.h"
#include "host/proxy_libraries.h"
#include "addon/startup.h"
#include "combat/fight_history.h"
#include "addon/swapchain_hooks.h"
#include "overlay/windows/area_graphs_window.h"
#include "overlay/windows/area_buffs_window.h"
#include "overlay/windows/area_stats_window.h"
#include "overlay/windows/details_window.h"
#include "overlay/font.h"
#include "overlay/windows/log_window.h"
#include "overlay/windows/metrics_window.h"
#include "overlay/windows/options_window.h"
#include "overlay/windows/update_window.h"
#include "overlay/windows/self_windows.h"
#include "overlay/overlay_frame.h"
#include "overlay/panel_registry.h"
#include "overlay/player_name.h"
#include "overlay/panel_startup.h"
#include "overlay/stats_window_points.h"
#include "overlay/string_table.h"
#include "overlay/window_proc.h"
#include "stats/details_tables.h"
#include "stats/stat_pages.h"
#include "foundation/settings_file.h"
#include "combat/agent.h"
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "overlay/event_lines.h"
#include "stats/stats_refresh.h"

// Each long-lived thread first joins the game's own thread bookkeeping, with
// the game context it was started with.
static void attach_to_game(void* game_context)
{
    game_attach_thread((u64)game_context, 0, 0, 0);
}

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
    game_clock_update((u32)tick);
}

static void server_clock(u32 server_seconds, u64 receipt_tick, u32 clock_offset)
{
    // The hook read the wall clock once; the offset carries that reading.
    i64 unix_now = (i64)(i32)clock_offset + (i64)server_seconds + UNIX_TIME_OF_2001;
    game_server_clock_update_at(server_seconds, receipt_tick, unix_now);
}

static void map_loaded(const MapLoadValues* v)
{
    if (v->map_id_read)
        game_map_loaded(v->map_id, v->value_a, v->value_b);
    if (v->map_value_read)
        game_map_load_value(v->map_value);
}

static u32 team_id(AgentRecord* a)
{
    return agent_team_id(a);
}

// A pseudo skill's name, or null (its built-in name) while the table has no
// text for it.
static const char* pseudo_skill_text(u32 text_id)
{
    return string_table_text_or(text_id, nullptr);
}

// The boss ids the user added mark their species once the content is built.
static void apply_user_boss_ids(CombatState*)
{
    settings_apply_boss_ids(&main_state_get()->settings);
}

// Saves are written on threads of their own; the game's exit waits for them.
static void wait_for_saves(u32 timeout_ms)
{
    evtc_saves_wait(evtc_saves_in_flight, timeout_ms);
}

// The in-game log's event lines. The area channels show the live, verbose
// form.
static u32 area_event_line(QueuedEvent* e, AgentRecord* actor, AgentRecord* other, char* out, u32 size)
{
    return event_format_line(e, actor, other, out, size, EVENT_LINE_LIVE, 0, 1);
}

// The stat pages and the Area Graphs series table, which points into that
// window's options, are built together on the first game frame.
static void build_stat_pages(CombatState* cs)
{
    stats_build_page_table(cs);
    graphs_build_series_table(cs);
}

// The log's modifier events take the entries of a skill's imported list.
static int modifier_view(const SkillRecord* skill, u32 index, EvtcModifierView* out)
{
    u32 count = 0;
    const Modifier* list = skill_modifiers((SkillRecord*)skill, &count);
    if (index >= count)
        return 0;
    const Modifier& m = list[index];
    out->formula_kind = m.formula_kind;
    out->attribute_id = m.attribute_id;
    out->third_word = m.second_attribute;
    out->coefficients[0] = m.c1, out->coefficients[1] = m.c2, out->coefficients[2] = m.c3;
    out->fifth_word = m.flags, out->sixth_word = m.source_trait;
    out->seventh_word = m.target_trait, out->eighth_word = m.source_buff;
    out->map_mode = m.map_mode;
    out->value_type = m.value_kind;
    out->value = m.value;
    return 1;
}

// A player's name cell shows the range chosen in its details window.
static u32 agent_chosen_range(AgentRecord* agent, u64* start, u64* end)
{
    AgentFightData* f = agent_fight(agent);
    if (!f || !f->override_start || !f->override_end)
        return 0;
    *start = f->override_start;
    *end = f->override_end;
    return 1;
}

void composition_root_connect()
{
    proxy_host_startup = host_startup;
    thread_attach_routine = attach_to_game;
    startup_hooks.install_invalid_parameter_handler = crash_invalid_parameter_handler_install;
    crash_fault_reports_connect();
    crash_error_paths_connect();
    combat_processing_connect();
    combat_polling_connect();
    combat_attributes_connect();
    evtc_save_connect();
    frame_hooks_connect();
    startup_hooks.panel_registry_construct = panel_startup_construct;
    startup_hooks.settings_load_panels = panel_startup_load_panels;
    startup_hooks.save_panels = panel_startup_save;
    settings_load_appearance = panel_startup_load_appearance;
    startup_hooks.string_table_fill_defaults = fill_default_texts;
    settings_load_translations = load_translations;
    boss_mark_setter = mark_species_in_game;
    startup_hooks.overlay_load_font = load_font;
    frame_hook_points.game_window_inactive = panel_startup_window_inactive;
    hook_targets[HOOK_GAME_SHUTDOWN] = hook_game_shutdown;
    swapchain_hook_points.overlay_on_present = overlay_on_present;
    swapchain_hook_points.overlay_on_resize = overlay_on_resize;
    window_proc_points.modifiers_held = overlay_modifiers_held;
    window_proc_points.game_exit = host_game_exit;
    overlay_hook_points.resize_buffers_hook = (void*)hook_resize_buffers;
    combat_observation_connect();
    startup_hooks.stop_fight_at_shutdown = combat_stop_fight_at_shutdown;
    observation_hooks.game_clock_update = clock_update;
    observation_hooks.server_clock = server_clock;
    observation_hooks.map_loaded = map_loaded;
    observation_hooks.enter_combat = agent_enter_combat;
    observation_hooks.exit_combat = agent_exit_combat;
    observation_hooks.team_id = team_id;
    startup_hooks.wait_for_saves = wait_for_saves;
    fight_hooks()->format_line = area_event_line;
    fight_hooks()->format_local_line = event_format_local_line;
    // The first frame's content set-up: the pseudo skills' names from the
    // StringTable and the user's boss ids.
    content_hooks.text = pseudo_skill_text;
    content_hooks.apply_user_boss_ids = apply_user_boss_ids;
    // Buff modifiers, formulas and estimated values, and the log's list.
    combat_estimates_connect();
    evtc_writer_hooks.modifier_at = modifier_view;

    // The stat pages: built on the first game frame, once the texts are in.
    frame_hook_points.build_stat_pages = build_stat_pages;
    // Combat events and notices reach extensions as records built at once.
    extension_handover.event = ext_deliver_event;
    extension_handover.squad_changed = ext_notice_squad_changed;
    extension_handover.member_removed = ext_notice_member_removed;
    observation_hooks.selection_notice = ext_notice_selection;

    // Extensions: discovery after the swap chain is hooked, their callbacks
    // from the frame driver, the window procedure and the game frame, their
    // release at the game's exit; an extension that names a download
    // location for itself is refreshed from it before its init.
    swapchain_hook_points.ext_discover = ext_discover;
    extension_hooks.update_check = ext_update_check;
    overlay_hook_points.extensions_frame = ext_walk_frame;
    window_proc_points.extensions_filter = ext_walk_wndproc;
    frame_hook_points.extensions_game_tick = ext_walk_game_tick;
    startup_hooks.release_extensions = ext_release_all;
    startup_hooks.publish_for_extensions = ext_api_publish;
    // The statistics pass runs on the 100 ms thread right after the per-agent
    // poll registered above, over the overlay's windows.
    stats_window_points_connect();
    stats_window_points.details_rebuild = detail_rebuild_panel;
    stats_refresh_connect();
    // The Area Stats windows draw and close themselves.
    panel_set_callbacks(panel_registry_get(), PANEL_AREASTATS, areastats_window_draw, areastats_close_callback,
                        nullptr);
    // The Area Buffs windows too; the first frame makes the skill records of
    // the buffs they list.
    panel_set_callbacks(panel_registry_get(), PANEL_AREABUFFS, areabuffs_window_draw, areabuffs_close_callback,
                        nullptr);
    frame_hook_points.area_buffs_first_frame = areabuffs_first_frame;
    // The log, hook-errors and metrics windows.
    log_windows_connect();
    startup_hooks.panel_log_texts = log_window_name_channels;
    panel_set_callbacks(panel_registry_get(), PANEL_METRICS, metrics_window_draw, nullptr, nullptr);
    // The options window, the editor of every setting.
    options_window_connect();
    // The Area Graphs window: its series from the statistics pass, and the
    // range it chooses marked in the squad views of the player lists.
    stats_window_points.graphs_build = graphs_pass_build;
    stats_window_points.graphs_publish = graphs_pass_publish;
    panel_set_callbacks(panel_registry_get(), PANEL_GRAPHS, graphs_window_draw, nullptr, nullptr);
    player_range_points.squad_view_cut = graphs_squad_view_cut;
    // The version check from the settings load, the translation file's
    // refresh, and the update notice window it may open.
    update_check_connect();
    update_window_connect();
    // The details windows and the two windows of the local player.
    details_windows_connect();
    player_range_points.chosen_range = agent_chosen_range;
    self_windows_connect();
}
