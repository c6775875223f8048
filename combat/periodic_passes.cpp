/*
 * Keeps the combat state current from two tick threads. The 10 ms pass publishes the game tick and
 * then steps the live agents; the 100 ms pass polls them into one PollPass, whose sums feed the
 * squad size and centre once the walk is done. pass_state carries the centre and the time of the
 * last low-rate event from pass to pass. combat_polling_connect fills the hooks and registers both
 * passes, which do nothing while there is no live table.
 */
#include "combat/periodic_passes.h"
#include <cmath>
#include <cstring>
#include "combat/agent.h"
#include "combat/agent_state.h"
#include "combat/buff_visitors.h"
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "combat/event_producers.h"
#include "combat/fight_state.h"
#include "combat/game_clock.h"
#include "combat/skill_table.h"
#include "foundation/fault_guard.h"
#include "foundation/tick_threads.h"
#include "host/game_functions.h"
#include "host/game_memory.h"

enum { MARKER_BYTES = 16 };

static CombatPassState pass_state;

CombatPassState* combat_pass_state_get()
{
    return &pass_state;
}

void combat_pass_10ms(CombatState* cs)
{
    if (!cs->live_table)
        return;
    game_tick_publish(cs);
    combat_for_each_live(cs, [](AgentRecord* a) {
        agent_activation_progress(a);
        agent_tick(a);
    });
}

// Sends at most one event per 500 ms while the rate is under 20. A last_low_rate_event of 0 means
// none was sent yet, so the first low reading is reported at once.
void combat_check_tick_rate(CombatState* cs)
{
    f32 rate = game_tick_rate();
    u64 now = fight_now();
    if (rate >= (f32)LOW_TICK_RATE || (pass_state.last_low_rate_event && now - pass_state.last_low_rate_event < LOW_RATE_EVENT_MS))
        return;
    pass_state.last_low_rate_event = now;
    // The shortfall is counted from 25, not from the threshold: a rate of 17.4 leaves 7.6 and is
    // sent as 7. A NaN rate also gets here, and the comparison below turns it into 0.
    f32 below = floorf(25.0f - rate);
    event_tick_rate_low(cs, below > 0.0f ? (u32)below : 0);
}

void combat_check_squad_markers(CombatState* cs)
{
    void* squad = game_get_squad();
    const u8* markers = squad ? game_squad_get_markers(squad) : nullptr;
    u8 copy[SQUAD_MARKERS * MARKER_BYTES];
    // One guarded copy reads all entries, so a failed read leaves the stored markers alone and
    // sends nothing.
    if (!markers || !guarded_copy(markers, sizeof(copy), copy))
        return;
    FightState* fs = fight_state_get();
    for (u32 i = 0; i < SQUAD_MARKERS; i++) {
        const u8* position = copy + i * MARKER_BYTES;
        // Only the first 12 of an entry's 16 bytes are compared and stored; a change in the last
        // four raises no event.
        if (memcmp(position, fs->squad_markers[i], 12) == 0)
            continue;
        memcpy(fs->squad_markers[i], position, 12);
        event_squad_marker(cs, i, fs->squad_markers[i]);
    }
}

// Prefers the tag's position, then the mean of the polled sums, then the own agent's position. The
// count test keeps the division off zero.
static void update_squad_centre(CombatState* cs, const PollPass* pass)
{
    f32* centre = pass_state.squad_centre;
    AgentRecord* tag = cs->squad_tag;
    if (tag && tag != cs->none_agent) {
        agent_position(tag, centre);
    } else if (pass->centre_count) {
        for (int i = 0; i < 3; i++)
            centre[i] = (f32)(pass->centre_sum[i] / pass->centre_count);
    } else {
        agent_position(combat_self_agent(cs), centre);
    }
}

static void update_fight_clock(CombatState* cs, u32 periods)
{
    FightState* fs = fight_state_get();
    combat_fight_lock(cs);
    // The clock grows only during a fight, by 0.1 s per period: three periods add 0.3 s.
    if (cs->fight_start)
        fs->fight_clock += 0.1f * (f32)periods;
    pass_state.shown_fight_seconds = fs->history_selected ? fs->history_selected->fight_seconds : fs->fight_clock;
    combat_fight_unlock(cs);
}

static int name_resolved(const SkillRecord* s)
{
    return s->name_state == NAME_RESOLVED && s->name;
}

// Links both ways: skill points at canonical, and canonical lists skill in its first free (0)
// slot. With all eight slots taken, only the link from skill is made.
static void merge_into(SkillRecord* skill, SkillRecord* canonical)
{
    skill->merged_into = canonical->id;
    for (u32 slot = 0; slot < 8; slot++) {
        if (canonical->merged_ids[slot] == 0) {
            canonical->merged_ids[slot] = skill->id;
            canonical->merged_count = (u8)(slot + 1);
            return;
        }
    }
}

// Each listed skill is settled once. With ids 10, 20 and 30 alike in name and user kind, 10
// becomes canonical and lists 20 and 30.
void combat_merge_skill_names(CombatState* cs)
{
    u32* ids = cs->skill_merge_ids;
    if (!ids)
        return;
    for (u32 i = 0; ids[i]; i++) {
        SkillRecord* s = skill_record_get(cs, ids[i]);
        // A skill still without a user kind or resolved name stays unhandled, so a later pass
        // looks at it again.
        if (s->merge_handled || !s->first_user_kind || !name_resolved(s))
            continue;
        s->merge_handled = 1;
        SkillRecord* match = nullptr;
        for (u32 j = 0; ids[j] && !match; j++) {
            SkillRecord* c = skill_record_get(cs, ids[j]);
            // Only canonical records can match, so merges stay one level deep.
            if (c != s && c->canonical && name_resolved(c) && c->first_user_kind == s->first_user_kind
                && strcmp(c->name, s->name) == 0)
                match = c;
        }
        if (match)
            merge_into(s, match);
        else
            s->canonical = 1;
    }
}

void combat_pass_100ms(CombatState* cs, u32 periods)
{
    if (!cs->live_table)
        return;
    if (periods == 0)
        periods = 1;
    PollPass pass = {};
    pass.periods = periods;
    // The poll works with the centre of the pass before, since the new one comes from sums this
    // walk is still building.
    memcpy(pass.squad_centre, pass_state.squad_centre, sizeof(pass.squad_centre));
    combat_for_each_live(cs, [&](AgentRecord* a) { agent_poll_state(a, &pass); });
    combat_check_tick_rate(cs);
    combat_check_squad_markers(cs);
    pass_state.squad_size = pass.squad_size;
    fight_state_get()->squad_size_last_pass = pass.squad_size;
    update_squad_centre(cs, &pass);
    update_fight_clock(cs, periods);
    combat_drop_departed();
    combat_merge_skill_names(cs);
    // The squad history is trimmed by the statistics pass that follows.
}

// ---- connection ------------------------------------------------------------

static void pass_10ms(void* context) { combat_pass_10ms((CombatState*)context); }
static void pass_100ms(void* context)
{
    combat_pass_100ms((CombatState*)context, tick_pass_periods(&tick_passes_100ms));
}

static int has_defiance_bar(AgentRecord* a) { return agent_defiance_bar(a) != nullptr; }
static int is_downed(AgentRecord* a) { return agent_life_state_any(a) == LIFE_DOWNED; }
static int level_is_one(AgentRecord* a) { return agent_level(a) == 1; }
static int has_health_structure(AgentRecord* a) { return agent_game_health(a) != nullptr; }

static void flush_on_kill(AgentRecord* a, SkillRecord*)
{
    agent_flush_buff_ticks(a, a->pending_ticks, 0);
}

void combat_polling_connect()
{
    CombatState* cs = combat_state_get();
    CombatHooks& h = cs->hooks;
    h.life_state = agent_life_state_any;
    h.barrier = agent_barrier;
    h.max_health = agent_max_health;
    h.has_defiance_bar = has_defiance_bar;
    h.count_stacks = buff_count_other_stacks;
    h.sum_durations = buff_sum_removed_stacks;
    h.pseudo_hit = agent_pseudo_hit;
    h.source_estimates = buff_source_estimates;
    h.destination_estimates = buff_destination_estimates;
    h.report_stacks = buff_report_stacks;

    FightHooks* f = fight_hooks();
    f->server_time = game_server_time_now;
    f->header_values = game_log_header_values;
    // The save thread joins the game's thread bookkeeping with it, as the
    // long-lived threads do.
    f->game_context = game_get_context;
    f->iff = agent_iff;
    f->facing_angle = agent_facing_angle;
    f->is_moving = agent_is_moving;
    f->is_downed = is_downed;
    f->level_is_one = level_is_one;
    f->has_health_structure = has_health_structure;
    f->squad_subgroup = agent_squad_subgroup;
    f->flush_buff_ticks_on_kill = flush_on_kill;
    f->size_values = agent_size_values;

    static int registered;
    if (!registered) {
        registered = 1;
        tick_pass_register(&tick_passes_10ms, pass_10ms, cs);
        tick_pass_register(&tick_passes_100ms, pass_100ms, cs);
    }
}
