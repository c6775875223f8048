// The agent passes: the buff walk, entering and leaving combat, the log
// kind, pending buff ticks, the 10 ms activation and sampling step and the
// 100 ms poll.
//
//   buff walk ........ agent_for_each_buff
//   combat ........... agent_enter_combat, agent_exit_combat
//   log kind ......... agent_update_log_kind
//   buff ticks ....... agent_flush_buff_ticks, agent_pseudo_hit
//   10 ms ............ agent_activation_progress, agent_tick
//   100 ms ........... agent_poll_state
#include <cmath>
#include <cstdio>
#include <cstring>
#include "combat/agent.h"
#include "combat/agent_state.h"
#include "combat/buff_visitors.h"
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "combat/event_producers.h"
#include "combat/fight_history.h"
#include "combat/fight_state.h"
#include "combat/name_queue.h"
#include "combat/skill_table.h"
#include "foundation/block_pool.h"
#include "foundation/clock.h"
#include "foundation/fault_guard.h"
#include "foundation/text_format.h"
#include "host/game_functions.h"
#include "host/game_memory.h"

// Either hook may stay unset: without gear_fingerprint a player's fingerprint is its state_word
// alone, and without derive_attributes a dirty agent is marked clean with nothing derived.
PollingHooks polling_hooks;

enum {
    SKILL_PSEUDO_SELF_CAST = 23279,
    SKILL_PSEUDO_ENEMY_CAST = 23280,
    PSEUDO_HIT_RESULT = 11,
    // Counted in cs->game_tick, unlike the _MS values, which are compared with differences of
    // fight_now().
    SAMPLE_TICKS = 25,
    STATE_POLL_MS = 240,
    COMBAT_TICK_MS = 200,
    CONTACT_WINDOW_MS = 5500,
    ATTRIBUTE_SPEED = 17, // attribute id 18
    // Bounds an array on the stack; a flush that meets more distinct sums still delivers them,
    // only without merging.
    FLUSH_SUMS = 64,
};

static CombatState* cs_get()
{
    return combat_state_get();
}

// ---- buff walk ------------------------------------------------------------

struct BuffWalk {
    // Bundles the arguments of one walk, because guarded_run passes its callback a single context
    // pointer.
    AgentRecord* agent;
    void* bar;
    BuffVisitor visit;
    void* user;
};

// The game changes the bar while we walk it: count and entries are read
// again before every step, and an entry that cannot be read ends the walk
// (the rest of the bar is as unreadable, and each fault costs).
static void buff_walk_run(void* context)
{
    auto* w = (BuffWalk*)context;
    CombatState* cs = cs_get();
    u32 now = (u32)tick_now();
    // Liveness is tested before every step, since the agent may be removed while a visitor runs;
    // the fixed maximum bounds the walk even if the count read from the game is nonsense.
    for (u32 i = 0; i < GAME_BUFF_BAR_MAX_ENTRIES && agent_is_live(cs, w->agent); i++) {
        u32 count = game_bufflist_get_count(w->bar);
        u64 entries = game_bufflist_get_entries(w->bar);
        if (!entries || i >= count)
            break;
        u64 buff = 0;
        // Entries are 24 bytes apart with the buff pointer 8 bytes in, so entry 2 is read at
        // offset 56. A failed copy ends the walk, while a null pointer is merely an empty slot and
        // is passed over.
        if (!guarded_copy((const u8*)entries + 24 * (u64)i + 8, 8, &buff))
            break;
        if (!buff)
            continue;
        u32 start = game_buff_get_start_time((void*)buff);
        // Skips buffs starting more than 1 tick ahead. The signed difference holds across the
        // 32-bit wrap: with start 5 and now 0xFFFFFFFE it is 7, so the buff counts as future,
        // where a plain start > now would call it past.
        if ((i32)(start - now) > 1)
            continue;
        w->visit(w->agent, (void*)buff, w->user);
    }
}

// Calls visit for each started buff on the agent's bar and hands user through untouched. An agent
// without a bar gets no visits, so results kept in user must be preset by the caller.
void agent_for_each_buff(AgentRecord* a, BuffVisitor visit, void* user)
{
    BuffWalk w = { a, agent_game_buff_bar(a), visit, user };
    if (!w.bar)
        return;
    // A fault ends the walk; the guard's report names it, the visits made
    // so far stand.
    guarded_run(buff_walk_run, &w);
}

// ---- combat ---------------------------------------------------------------

static void read_character_name(AgentRecord* a)
{
    // Any missing link, from character to player to readable text, leaves the present name and
    // both name flags as they are.
    void* character = agent_game_character(a);
    void* player = character ? game_character_get_player(character) : nullptr;
    if (!player)
        return;
    char name[AGENT_NAME_BYTES] = {};
    if (!agent_name_from_game((const wchar_t*)game_player_get_name(player), name) || strcmp(name, a->name) == 0)
        return;
    memcpy(a->name, name, AGENT_NAME_BYTES);
    a->name_known = 1;
    a->name_changed = 1;
}

// The combat-flag hook calls in holding the agent's lock, but the fight lock
// comes before any agent's: the agent's lock is left around the start (which
// checks everything again under the fight lock) and taken back after it.
static void start_fight_outside_agent_lock(CombatState* cs, AgentRecord* a)
{
    // Only the current thread can have stored its own id as owner, so this comparison needs no
    // lock: another thread's id, or none, simply means not held.
    int held = (DWORD)(ULONG_PTR)a->lock.OwningThread == GetCurrentThreadId();
    LONG depth = held ? a->lock.RecursionCount : 0;
    // A critical section is free for others only after as many leaves as enters. Held twice, it is
    // left twice here and entered twice afterwards, so the caller's own unlocks still balance.
    // Other threads may change the agent in between.
    for (LONG i = 0; i < depth; i++)
        agent_unlock(a);
    cs->hooks.fight_start();
    for (LONG i = 0; i < depth; i++)
        agent_lock(a);
}

// Resets the agent's fight data, then reports the entry and, for a squad member, may start the
// squad's fight. An agent that agent_game_in_combat already reports as fighting is left alone,
// which keeps a repeated call from wiping its running data.
void agent_enter_combat(AgentRecord* a)
{
    CombatState* cs = cs_get();
    if (agent_game_in_combat(a))
        return;
    u64 now = fight_now();
    a->fight_start = a->last_activity = now;
    AgentFightData* data = agent_fight(a);
    data->combat_wall_time = fight_unix_now();
    BlockPool* old = a->fight_events;
    a->fight_events = agent_new_fight_pool(a);
    // The new pool is in place before the old one is retired. When deferred destruction is
    // refused, ownership stays here and the pool is deleted at once, or it would leak.
    if (old && !block_pool_destroy_later(old))
        block_pool_delete(old);
    data->stats.profession = a->profession;
    data->stats.elite = a->elite;
    data->stats.subgroup = a->subgroup;
    a->in_combat = 1;
    statset_clear(&data->stats.own_fight);
    // The shadow agent keeps fight data of its own but produces no events, stack reports or squad
    // fight.
    if (a == cs->self_shadow)
        return;
    event_enter_combat(cs, a);
    buff_report_stacks(a, 1);
    // Makes the next identity pass read gear again and rebuild the base attributes.
    a->gear_dirty = 1;
    if (!a->squad_member)
        return;
    a->subgroup = agent_squad_subgroup(a);
    if (!a->name_known)
        read_character_name(a);
    // Comes last because the agent's lock may be given up inside: nothing after it relies on
    // values read before. A fight already running, or a local player not yet known, starts
    // nothing.
    if (!cs->fight_start && combat_self_agent(cs) != cs->none_agent && cs->hooks.fight_start)
        start_fight_outside_agent_lock(cs, a);
}

// Mirror of agent_enter_combat: does nothing once agent_game_in_combat says the agent is out. Only
// squad members and the shadow agent have their fight ended here; for others just the flag, the
// time and the event are recorded.
void agent_exit_combat(AgentRecord* a)
{
    CombatState* cs = cs_get();
    if (!agent_game_in_combat(a))
        return;
    a->in_combat = 0;
    a->left_combat = fight_now();
    if (a != cs->self_shadow)
        event_exit_combat(cs, a);
    if (a->squad_member || a == cs->self_shadow)
        agent_end_fight(a, 1);
}

// ---- log kind -------------------------------------------------------------

static u8 gadget_log_kind(CombatState* cs, u32 gadget_id)
{
    BlockPoolWalk walk;
    // The first enabled entry with this id decides; disabled ones are passed over, so a later
    // enabled duplicate still counts. No match gives 0.
    for (auto* e = (GadgetEntry*)block_pool_first(cs->gadget_entries, &walk); e;
         e = (GadgetEntry*)block_pool_next(cs->gadget_entries, &walk))
        if (e->gadget_id == gadget_id && e->enabled)
            return e->log_kind;
    return 0;
}

void agent_update_log_kind(AgentRecord* a)
{
    CombatState* cs = cs_get();
    if (a->kind == AGENT_KIND_CHARACTER) {
        u16 mark = game_species_get_mark(game_content_lookup(CONTENT_SPECIES, a->species));
        // Any other mark leaves log_kind as it was instead of clearing it.
        if (mark == 1 || mark == 2)
            a->log_kind = (u8)mark;
    } else if (a->kind == AGENT_KIND_GADGET) {
        // Only a candidate: poll_nearness copies it into log_kind while the gadget is near the
        // local player and puts 0 there otherwise.
        a->potential_log_kind = gadget_log_kind(cs, a->species);
    }
    if (a->log_kind == 1) {
        // Preset to 0 because the visitor may never run; the mark then ends up cleared rather than
        // stale.
        u8 flagged = 0;
        agent_for_each_buff(a, buff_visit_any_flagged, &flagged);
        a->buff_marks[3] = flagged;
    }
}

// ---- buff ticks -----------------------------------------------------------

struct TickSum {
    // One merged total; source, target and skill together form its key.
    AgentRecord* src;
    AgentRecord* dst;
    u32 skill;
    f64 sum;
};

// A record's agent, or the none agent once that agent has gone.
static AgentRecord* record_agent(CombatState* cs, u64 pointer, u16 instance)
{
    // The stored pointer is compared, not followed, as its record may already be freed. If the
    // instance id now belongs to another agent, the comparison fails and the none agent stands in.
    auto* a = (AgentRecord*)pointer;
    if (!a || a == cs->none_agent)
        return cs->none_agent;
    return combat_agent_from_instance(cs, instance) == a ? a : cs->none_agent;
}

static void queue_sum(CombatState* cs, const TickSum* s, u32 mode)
{
    // Rounded once, after summing: two ticks of 2.4 give 4.8 and go out as 5, where rounding each
    // would give 4. The cap comes first because a larger sum does not fit an i32. Sums are never
    // negative, as the flush drops negative estimates.
    i32 amount = s->sum >= 2147483647.0 ? 2147483647 : (i32)llround(s->sum);
    event_buff_damage(cs, s->src, s->dst, s->skill, (u8)mode, amount);
}

// Turns the pool's tick records into damage events, one per source, target and skill, and leaves
// the pool empty. A null pool is ignored. The merged events are queued after the pool's lock is
// released.
void agent_flush_buff_ticks(AgentRecord*, BlockPool* pool, u32 mode)
{
    CombatState* cs = cs_get();
    if (!pool)
        return;
    TickSum sums[FLUSH_SUMS];
    u32 count = 0;
    block_pool_lock(pool);
    BlockPoolWalk walk;
    for (auto* r = (QueuedEvent*)block_pool_first(pool, &walk); r; r = (QueuedEvent*)block_pool_next(pool, &walk)) {
        if (!r->ev.skill_id)
            continue;
        TickSum s = { record_agent(cs, r->ev.src_agent, r->ev.src_instance),
                      record_agent(cs, r->ev.dst_agent, r->ev.dst_instance), r->ev.skill_id, 0.0 };
        f64 v = buff_tick_estimate(skill_record_get(cs, s.skill), (u32)r->ev.value, s.src, s.dst, mode, &r->ev.result);
        // Zero marks the record as used, and the test above skips such records. It is set before
        // the estimate is judged, so a rejected record is used up as well.
        r->ev.skill_id = 0;
        // Written as a negated comparison so that NaN is dropped together with negative estimates;
        // one NaN would spoil the whole sum.
        if (!(v >= 0.0))
            continue;
        u32 i = 0;
        // A linear search is enough for at most FLUSH_SUMS keys. Ending with i equal to count
        // means the key is new.
        while (i < count && !(sums[i].src == s.src && sums[i].dst == s.dst && sums[i].skill == s.skill))
            i++;
        if (i == count) {
            if (count == FLUSH_SUMS) {
                // More distinct sources than room: this one goes out alone.
                s.sum = v;
                queue_sum(cs, &s, mode);
                continue;
            }
            sums[count++] = s;
        }
        sums[i].sum += v;
    }
    block_pool_clear(pool);
    block_pool_unlock(pool);
    for (u32 i = 0; i < count; i++)
        queue_sum(cs, &sums[i], mode);
}

// Estimates what the tick-flagged buffs on the agent yield for one artificial hit. The ticks are
// gathered in a temporary pool, so those waiting in pending_ticks are untouched, and the strike is
// queued ahead of the damage it causes.
void agent_pseudo_hit(AgentRecord* a, u32 skill)
{
    CombatState* cs = cs_get();
    if (!a->buff_marks[1])
        return;
    BlockPool* pool = block_pool_new(128, sizeof(QueuedEvent));
    agent_for_each_buff(a, buff_visit_tick_flagged, pool);
    event_strike(cs, nullptr, a, skill, 1, 0, PSEUDO_HIT_RESULT);
    agent_flush_buff_ticks(a, pool, 1);
    block_pool_delete(pool);
}

// ---- 10 ms ----------------------------------------------------------------

static int has_ready_defiance_bar(AgentRecord* a)
{
    return agent_defiance_bar(a) && agent_defiance_state(a) == 0;
}

// Adds one 10 ms step to the running activation and, when the cast time is passed, fires the
// pseudo hit once. Without a skill the progress still grows but nothing fires.
void agent_activation_progress(AgentRecord* a)
{
    SkillRecord* skill = a->activation_skill;
    if (!skill || (skill->timing_flags & 1) || has_ready_defiance_bar(a)) {
        a->activation_progress += 0.01f;
    } else {
        f32 speed = a->attributes[2] ? a->attributes[2][ATTRIBUTE_SPEED] : 0.0f;
        // Speed shortens the cast, down to about two thirds of its time. Speed 0 adds 0.01 per
        // step; speed 50 gives scale 50, raised to 66.666, and adds about 0.015; a negative speed
        // adds less than 0.01.
        f32 scale = 100.0f - speed;
        if (scale < 66.666f)
            scale = 66.666f;
        a->activation_progress += 0.01f / (scale / 100.0f);
    }
    if (!skill || a->pseudo_step_done || !(a->activation_progress > skill->cast_time))
        return;
    // Set before the hit so that later steps of this activation return early.
    a->pseudo_step_done = 1;
    a->pseudo_skill = SKILL_PSEUDO_ENEMY_CAST;
    agent_pseudo_hit(a, SKILL_PSEUDO_SELF_CAST);
}

void agent_tick(AgentRecord* a)
{
    CombatState* cs = cs_get();
    // Derives at most once per game tick; an agent made dirty again within the same tick stays
    // dirty until the next one.
    if (a->attributes_dirty && a->last_derived_tick != cs->game_tick) {
        a->last_derived_tick = cs->game_tick;
        if (polling_hooks.derive_attributes)
            polling_hooks.derive_attributes(a);
        a->attributes_dirty = 0;
    }
    if (!a->sampling || cs->game_tick < a->next_sample_tick)
        return;
    a->moving = (u8)agent_is_moving(a);
    // The order matters: the ticks gathered at the previous sample are sent and the pool emptied
    // before the current buffs fill it. Reversed, the fresh records would be flushed at once,
    // before their interval had passed.
    agent_flush_buff_ticks(a, a->pending_ticks, 0);
    agent_for_each_buff(a, buff_visit_tick_active, a->pending_ticks);
    // Advanced from the planned tick, not the current one, so a late call does not shift the later
    // samples.
    a->next_sample_tick += SAMPLE_TICKS;
    a->sample_count++;
    // With both marks clear there is nothing left to sample, and the agent costs only the test
    // above until sampling is switched on again.
    if (!a->buff_marks[0] && !a->buff_marks[2])
        a->sampling = 0;
}

// ---- 100 ms ---------------------------------------------------------------

static int vectors_differ(const f32 a[3], const f32 b[3])
{
    // Exact comparison is intended: the unknown marker minus infinity equals itself and reports no
    // change, whereas a NaN would differ at every poll.
    return a[0] != b[0] || a[1] != b[1] || a[2] != b[2];
}

static void poll_vector(CombatState* cs, AgentRecord* a, f32 stored[3], int (*read)(AgentRecord*, f32*),
                        void (*queue)(CombatState*, AgentRecord*))
{
    f32 v[3];
    read(a, v);
    if (!vectors_differ(v, stored))
        return;
    // Stored before queueing, since the event function is handed the agent and not the new vector.
    memcpy(stored, v, sizeof(v));
    queue(cs, a);
}

// The state changes of one agent while a fight runs.
static void poll_changes(CombatState* cs, AgentRecord* a)
{
    f32 health = agent_health_fraction(a);
    if (health != a->health_fraction) {
        a->health_fraction = health;
        event_health_changed(cs, a);
    }
    f32 barrier = agent_barrier_fraction(a);
    if (barrier != a->barrier_fraction) {
        a->barrier_fraction = barrier;
        event_barrier_changed(cs, a);
    }
    // A player's maximum health is not followed here.
    if (a->kind != AGENT_KIND_PLAYER) {
        f32 maximum = agent_max_health(a, 0);
        if (maximum != a->max_health) {
            a->max_health = maximum;
            event_max_health_changed(cs, a);
        }
    }
    poll_vector(cs, a, a->position, agent_position, event_position_changed);
    poll_vector(cs, a, a->velocity, agent_velocity, event_velocity_changed);
    poll_vector(cs, a, a->facing, agent_facing, event_facing_changed);
    u16 defiance = agent_defiance_state(a);
    if (defiance != a->defiance_state) {
        a->defiance_state = defiance;
        event_defiance_state(cs, a, defiance);
    }
    f32 fraction = agent_defiance_fraction(a);
    // Fractions above 1.0 are ignored and the last accepted value stays.
    if (fraction != a->defiance_fraction && fraction <= 1.0f) {
        a->defiance_fraction = fraction;
        event_defiance_fraction(cs, a, fraction);
    }
    u16 targetable = agent_targetable(a);
    if (targetable != a->targetable) {
        a->targetable = targetable;
        event_flag_changed(cs, a);
    }
    // Kept current without an event.
    a->team = agent_team_id(a);
}

static void poll_identity(CombatState* cs, AgentRecord* a)
{
    if (a->kind == AGENT_KIND_PLAYER) {
        // Adding state_word makes a change of that state count as a change of gear, so the
        // attributes are rebuilt for it too.
        u64 fingerprint = (polling_hooks.gear_fingerprint ? polling_hooks.gear_fingerprint(a) : 0) + a->state_word;
        if (fingerprint != a->build_fingerprint) {
            a->build_fingerprint = fingerprint;
            a->gear_dirty = 1;
        }
    }
    AgentRecord* master = a->master;
    if (master && master != cs->none_agent && master != a && master->kind == AGENT_KIND_PLAYER
        && agent_life_state_any(a) == LIFE_ALIVE && agent_effective_level(a) > 1) {
        // Each minion adds itself to its master while being polled. The master publishes and
        // clears the count at its own poll, so a minion polled after its master appears in the
        // next total.
        master->minions_counting++;
        if (agent_character_class(a) != CHARACTER_CLASS_HIDDEN)
            master->minions_visible_counting++;
    }
    NameRecord* rec = a->name_record;
    if (a->kind == AGENT_KIND_CHARACTER && rec && rec != cs->name_none && rec->name_state == NAME_RESOLVED) {
        // Compared as it is cut, or a long name would change at every poll.
        char name[AGENT_NAME_BYTES] = {};
        text_copy_utf8_within(name, sizeof(name), rec->text);
        if (strcmp(a->name, name) != 0) {
            memcpy(a->name, name, sizeof(name));
            a->name_changed = 1;
        }
    }
}

static void poll_nearness(CombatState* cs, AgentRecord* a)
{
    if (a->kind != AGENT_KIND_GADGET && a->kind != AGENT_KIND_ATTACK_TARGET)
        return;
    int nearby = agent_distance(a, cs->self) < (f32)NEAR_SELF_RANGE;
    // Only ever set here: having been near once is remembered in the fight data, while a gadget's
    // log_kind below follows the present distance.
    if (nearby)
        agent_fight(a)->near_self = 1;
    if (a->kind == AGENT_KIND_GADGET)
        a->log_kind = nearby ? a->potential_log_kind : 0;
}

static f32 vector_length(const f32 v[3])
{
    return sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// Each sample stands for the periods since the pass before: an overrunning
// pass that made its thread drop ticks still counts the time that passed.
static void poll_squad_member(CombatState* cs, AgentRecord* a, PollPass* pass, u64 now)
{
    pass->squad_size++;
    // A pass reporting 0 periods counts as one. With 3 periods, seconds is 0.3 and a velocity of
    // length 300 adds 90 to the distance; despite its name, speed holds the distance covered.
    f32 periods = (f32)(pass->periods ? pass->periods : 1);
    f32 seconds = 0.1f * periods;
    f32 v[3];
    agent_velocity(a, v);
    f32 speed = vector_length(v) * 0.1f * periods;
    AgentRecord* tag = cs->squad_tag;
    // Without a squad tag the distance is measured to the squad's centre. The cap keeps one
    // far-off member from dominating the average.
    f32 tag_distance = tag && tag != cs->none_agent ? agent_distance(a, tag)
                                                    : agent_distance_to_point(a, pass->squad_centre);
    if (tag_distance > (f32)IN_RANGE_DISTANCE)
        tag_distance = (f32)IN_RANGE_DISTANCE;
    AgentFightData* data = agent_fight(a);
    StatBlock* stats = &data->stats;
    if (!a->in_combat) {
        a->idle_movement += speed;
        a->idle_seconds += seconds;
        stats->idle_distance += speed;
        stats->idle_seconds += seconds;
        return;
    }
    a->combat_movement += speed;
    a->combat_seconds += seconds;
    if (a->in_range) {
        // The order must match the three consecutive duration statistics starting at
        // STAT_DURATION_PLAYERS. A stamp of 0 means no contact yet; one 5499 ms old still counts,
        // one 5500 ms old does not.
        const u64 contacts[3] = { data->contact_player, data->contact_character, data->contact_gadget };
        for (int part = 0; part < 3; part++)
            if (contacts[part] && now - contacts[part] < CONTACT_WINDOW_MS)
                statblock_add(stats, STAT_DURATION_PLAYERS + part, seconds);
        // Weighted by time, so that dividing by the seconds gives a mean. The minion sum is
        // weighted by periods instead: 4 minions over 3 periods add 12.
        statblock_add(stats, STAT_TAG_DISTANCE_SUM, tag_distance * seconds);
        statblock_add(stats, STAT_MINION_SUM, (f32)a->minions * periods);
        stats->combat_seconds += seconds;
        stats->combat_distance += speed;
    }
    // Idle members have already returned, so the centre is built from members in combat who are
    // not dead and whose position could be read.
    if (agent_life_state_any(a) != LIFE_DEAD) {
        f32 p[3];
        if (agent_position(a, p)) {
            for (int i = 0; i < 3; i++)
                pass->centre_sum[i] += p[i];
            pass->centre_count++;
        }
    }
}

void agent_poll_state(AgentRecord* a, PollPass* pass)
{
    CombatState* cs = cs_get();
    u64 now = fight_now();
    poll_identity(cs, a);
    poll_nearness(cs, a);
    // Checked at every 100 ms poll, so the 240 ms threshold is normally met at each third one,
    // after about 300 ms.
    if (cs->fight_start && now - a->last_state_poll >= STATE_POLL_MS) {
        a->last_state_poll = now;
        poll_changes(cs, a);
    }
    if (a->in_combat && now - a->last_combat_tick_event >= COMBAT_TICK_MS) {
        a->last_combat_tick_event = now;
        event_in_combat_tick(cs, a);
    }
    // Must precede poll_squad_member, which counts combat statistics only for members in range.
    // While map_log_map is set, distance does not matter.
    a->in_range = cs->map_log_map || agent_distance(a, cs->self) < (f32)IN_RANGE_DISTANCE;
    if (a->squad_member)
        poll_squad_member(cs, a, pass, now);
    if (a->kind == AGENT_KIND_PLAYER || a->kind == AGENT_KIND_CHARACTER) {
        // Published after the squad statistics, which therefore use the total of the previous
        // poll; clearing the counters starts the next count.
        a->minions = a->minions_counting;
        a->minions_visible = a->minions_visible_counting;
        a->minions_counting = a->minions_visible_counting = 0;
    }
}
