// Game frame hooks.
//   frame stamps      hook_frame_begin and the durations of hook_frame_end
//   first frame       tables, content check, the three long-lived threads
//   every frame       combat end, name requests, limiter, extensions
#include "addon/frame_hooks.h"
#include "combat/agent.h"
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "combat/fight_state.h"
#include "combat/name_queue.h"
#include "combat/skill_table.h"
#include "foundation/clock.h"
#include "foundation/log_file.h"
#include "foundation/message_log.h"
#include "foundation/runtime_threads.h"
#include "host/game_functions.h"
#include "host/game_memory.h"
#include "host/hook_targets.h"
#include "foundation/main_state.h"

FrameHookPoints frame_hook_points;

void frame_hooks_connect()
{
    hook_targets[HOOK_FRAME_BEGIN] = hook_frame_begin;
    hook_targets[HOOK_FRAME_END] = hook_frame_end;
    hook_targets[HOOK_PRESENT_CALL] = hook_present_call;
}

// --- frame stamps ---------------------------------------------------------------

void hook_frame_begin(HookRegisters*)
{
    MainState* ms = main_state_get();
    ms->game_frame_count++;
    ms->frame_start_stamps[2] = time_now(1000000);
    ms->frame_start_stamps[0] = time_now(1000);
    ms->frame_start_stamps[1] = time_now(1000000);
}

static void frame_take_durations(MainState* ms)
{
    ms->frame_durations[0] = time_now(1000000) - ms->frame_start_stamps[2];
    ms->frame_durations[1] = time_now(1000) - ms->frame_start_stamps[0];
    ms->frame_durations[2] = time_now(1000000) - ms->frame_start_stamps[1];
}

// --- first frame -----------------------------------------------------------------

// The game's content is the one this build knows when its record of kind 311,
// id 9 holds 4.
static int content_check_passes()
{
    return game_content_get_u16_a8(game_content_lookup_b(CONTENT_KIND_311, 9)) == 4;
}

static void content_build_all(CombatState* cs)
{
    content_build_skill_table(cs);
    content_read_kind34_values(cs);
    content_size_kind76(cs);
    content_request_fixed_names(cs);
    content_size_kind180(cs);
    content_size_kind289(cs);
    content_mark_boss_species(cs);
    content_read_map_types(cs);
    content_mark_kind142_entries(cs);
}

static void content_degrade(MainState* ms, CombatState* cs)
{
    ms->content_mismatch = 1;
    logfile_printf("error: content mismatch");
    msglog_add_line(msglog_get(), MSGLOG_ERRORS, "<c=#%s>error</c>: content mismatch", "FF6060");
    ms->client_outdated = 1;
    content_minimal_skill_table(cs);
}

// Returns 1 once start-up is complete; 0 while the game has no context yet.
static int frame_first(MainState* ms, CombatState* cs)
{
    void* context = game_get_context();
    if (!context)
        return 0;
    if (frame_hook_points.build_stat_pages)
        frame_hook_points.build_stat_pages(cs);
    combat_install_message_handlers(cs);
    if (content_check_passes())
        content_build_all(cs);
    else
        content_degrade(ms, cs);
    // Each thread attaches itself to the game's context first.
    if (!runtime_threads_start(ms, context))
        logfile_printf("error: failed to start the worker and tick threads");
    if (frame_hook_points.area_buffs_first_frame)
        frame_hook_points.area_buffs_first_frame(cs);
    ms->first_frame_done = 1;
    return 1;
}

// --- every frame -----------------------------------------------------------------

u32 frame_limiter_sleep_ms(u32 slowva, u32 window_inactive, u64 elapsed)
{
    if (!slowva || !window_inactive || elapsed > FRAME_LIMIT_MS)
        return 0;
    return (u32)(FRAME_LIMIT_MS - elapsed);
}

static void frame_limit(MainState* ms)
{
    u32 inactive = frame_hook_points.game_window_inactive ? frame_hook_points.game_window_inactive() : 0;
    if (!ms->settings.slowva || !inactive)
        return;
    u32 sleep = frame_limiter_sleep_ms(ms->settings.slowva, inactive, tick_now() - ms->limiter_stamp);
    if (sleep)
        sleep_ms(sleep);
    ms->limiter_stamp = tick_now();
}

// The game character of a live player or other character; null otherwise.
static void* self_game_character(CombatState* cs, AgentRecord* self)
{
    if (!self || self == cs->none_agent || !agent_is_live(cs, self))
        return nullptr;
    if (self->kind != AGENT_KIND_PLAYER && self->kind != AGENT_KIND_CHARACTER)
        return nullptr;
    // A character is its game agent's entity link less 72.
    u64 link = game_agent_get_entity_link(self->game_agent);
    return link ? (void*)(link - 72) : nullptr;
}

static void frame_extensions_tick(CombatState* cs)
{
    if (!frame_hook_points.extensions_game_tick)
        return;
    AgentRecord* self = combat_self_agent(cs);
    void* character = self_game_character(cs, self);
    void* player = character ? game_character_get_player(character) : nullptr;
    frame_hook_points.extensions_game_tick(self, character, player);
}

static void frame_every(MainState* ms, CombatState* cs)
{
    combat_frame_update(cs);
    NameRequestQueue* names = name_queue_get();
    if (names->head)
        name_queue_flush(names);
    frame_limit(ms);
    frame_extensions_tick(cs);
}

void hook_frame_end(HookRegisters*)
{
    MainState* ms = main_state_get();
    CombatState* cs = combat_state_get();
    frame_take_durations(ms);
    if (!ms->first_frame_done) {
        // The per-frame work starts with the frame after the first.
        frame_first(ms, cs);
        return;
    }
    frame_every(ms, cs);
}
