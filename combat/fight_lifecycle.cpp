// Fights start with the squad's first combat and stop one frame after nobody
// in the squad fights any more; a stopped fight is saved as a combat log when
// it meets the saving conditions, and filed into the squad history.
//
// Sections, in order:
//   state and settings   fight_state_get, fight_hooks, clocks, pools
//   departing agents     retiring lists, ending a departed agent's fight
//   construction         fight_state_construct, live agent slots
//   squad statistics     guild text, resets of the squad and all stats
//   log header           combat_write_log_header
//   start and frame      combat_fight_start, first squad damage,
//                        combat_frame_update
//   saving rules         fight_save_decide, the not-saved line
//   log agents           names, attributes, owners, combat_write_log_agent
//   save jobs            making, handing over, the agent table
//   stop                 deferred deliveries, reset, combat_fight_stop
//   history              entries, trimming
//   map log              combat_map_log_start, combat_map_log_save
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include "combat/agent.h"
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "combat/event_producers.h"
#include "combat/fight_history.h"
#include "combat/fight_state.h"
#include "combat/name_queue.h"
#include "foundation/block_pool.h"
#include "foundation/clock.h"
#include "foundation/fault_guard.h"
#include "foundation/heap.h"
#include "foundation/message_log.h"
#include "foundation/ring_pool.h"
#include "foundation/text_format.h"
#include "host/game_functions.h"
#include "host/game_memory.h"
#include "foundation/main_state.h"

// Runs one squad fight at a time: a non-zero cs->fight_start marks it as running, and start and
// stop both return early when there is nothing to change. Meanwhile events and agent entries
// gather in pools of the single static FightState. Stop completes the agent table, has
// fight_save_decide judge the fight, then moves the pools themselves into a save job or a history
// entry and puts fresh ones in their place. The map log runs beside it with its own pools, marked
// by map_log_start. fight_state_construct has to come first, as it makes the pools and installs
// the callbacks.
enum { LOG_PATH_CHARS = 260, BUILD_TEXT_IN_EVENT = 47 };

static FightState fight_state;
static FightHooks hooks;

FightState* fight_state_get()
{
    return &fight_state;
}

FightHooks* fight_hooks()
{
    return &hooks;
}

// Times compared with cs->fight_start must come from this clock, in milliseconds: with a now hook
// set, a raw tick_now() could be on another scale.
u64 fight_now()
{
    return hooks.now ? hooks.now() : tick_now();
}

// Whole Unix seconds, for stamps that have to mean something outside the process; spans are
// measured with fight_now() instead.
i64 fight_unix_now()
{
    return hooks.unix_now ? hooks.unix_now() : (i64)time(nullptr);
}

SettingsBlock* fight_settings()
{
    return &main_state_get()->settings;
}

static BlockPool* event_pool()
{
    return block_pool_new(pool_items_per_block(sizeof(QueuedEvent), 8), sizeof(QueuedEvent));
}

static BlockPool* agent_pool()
{
    return block_pool_new(pool_items_per_block(sizeof(LogAgentEntry), 8), sizeof(LogAgentEntry));
}

// Zeroed, so it reads as an empty string until something is written. Ownership can move to a save
// job, and log_save_job_free then releases it with heap_free.
static wchar_t* text_buffer()
{
    auto* t = (wchar_t*)heap_alloc(FIGHT_TEXT_CHARS * sizeof(wchar_t));
    memset(t, 0, FIGHT_TEXT_CHARS * sizeof(wchar_t));
    return t;
}

// Lists that windows or a save thread may still walk are destroyed later.
static void pool_retire(BlockPool* pool)
{
    // Null is let through. A zero from block_pool_destroy_later means the pool was not taken over,
    // so it is deleted here at once. Either way the caller has to drop or replace its pointer.
    if (pool && !block_pool_destroy_later(pool))
        block_pool_delete(pool);
}

static void start_from_producer()
{
    combat_fight_start(combat_state_get());
}

static void stop_from_removal()
{
    combat_fight_stop(combat_state_get());
}

static void end_departing_fight(AgentRecord* agent)
{
    // Forced, because an unforced call may answer "too early" and leave the fight of a departing
    // agent open.
    agent_end_fight(agent, 1);
}

// The agent tables of a stop are built from the agents still live then, so
// one that leaves earlier is written now, or its events would name nobody.
static void log_departing_agent(AgentRecord* a)
{
    CombatState* cs = combat_state_get();
    FightState* fs = fight_state_get();
    // Fight lock first, agent lock second, as in combat_fight_stop; the other order could deadlock
    // against it. combat_write_log_agent takes the fight lock again inside, so that lock has to be
    // re-entrant.
    combat_fight_lock(cs);
    agent_lock(a);
    // A fight log and a map log can run together, and the agent then goes into both. The entries
    // land in the kept pools with which build_agent_table later begins its table.
    if (cs->fight_start)
        combat_write_log_agent(cs, a, fs->fight_log_agents, fs->fight_log, 0);
    if (fs->map_log_start)
        combat_write_log_agent(cs, a, fs->map_log_agents, fs->map_log, 1);
    agent_unlock(a);
    combat_fight_unlock(cs);
}

void fight_state_construct(FightState* fs)
{
    // The wipe frees nothing, so a second call on the same state would lose the pools and text
    // buffers of the first.
    memset(fs, 0, sizeof(*fs));
    fs->squad_events = event_pool();
    fs->deferred_events = event_pool();
    fs->fight_log = event_pool();
    fs->map_log = event_pool();
    fs->fight_log_agents = agent_pool();
    fs->map_log_agents = agent_pool();
    fs->self_name_text = text_buffer();
    fs->guild_text = text_buffer();
    fs->target_species = 1;
    CombatState* cs = combat_state_get();
    cs->hooks.fight_start = start_from_producer;
    cs->hooks.fight_stop = stop_from_removal;
    cs->hooks.end_agent_fight = end_departing_fight;
    cs->hooks.log_departing_agent = log_departing_agent;
    // A hook installed before construction is kept; the default fills an empty place.
    if (!hooks.update_identity)
        hooks.update_identity = agent_update_kind;
}

u32 combat_live_slots(CombatState* cs)
{
    return cs->live_count;
}

// The slot is not range-checked: it must be below combat_live_slots(). Null is a normal answer,
// both for an empty slot (instance 0) and for an instance that resolves to the shared none_agent,
// so loops have to skip it.
AgentRecord* combat_live_agent_at(CombatState* cs, u32 slot)
{
    u16 instance = cs->live_list[slot];
    if (!instance)
        return nullptr;
    AgentRecord* a = combat_agent_from_instance(cs, instance);
    return a == cs->none_agent ? nullptr : a;
}

static AgentRecord* pov_agent(CombatState* cs)
{
    return combat_self_agent(cs);
}

// The guild the local player shows, as the game names it; empty when the
// game knows none.
static void self_guild_text(AgentRecord* pov, wchar_t* out, u32 chars)
{
    u64 link = game_agent_get_entity_link(pov->game_agent);
    // The link is an address 72 bytes into the character object, so that much is taken off. Each
    // step of this chain runs only if the one before gave something, and a break anywhere leaves
    // name null and the result empty.
    void* player = link ? game_character_get_player((void*)(link - 72)) : nullptr;
    void* guild = player ? game_player_get_guild(player) : nullptr;
    const wchar_t* name = guild ? game_guild_get_name(guild) : nullptr;
    // The game's text is read through the guard, one character at a time.
    u32 n = 0;
    // n + 1 < chars keeps one place for the terminator below. A failed guarded read ends the text
    // at the characters already copied, so a name that disappears midway gives a shortened string.
    for (; name && n + 1 < chars; n++)
        if (!guarded_copy(name + n, sizeof(wchar_t), &out[n]) || !out[n])
            break;
    out[n] = 0;
}

static u32 server_time(FightHooks* h)
{
    return h->server_time ? h->server_time() : (u32)fight_unix_now();
}

static void for_each_departed(CombatState* cs, void (*visit)(AgentFightData*))
{
    // visit runs with the list lock held, and members that carry no fight data are passed over.
    if (!cs->departed)
        return;
    slot_list_lock(cs->departed);
    for (void* node = slot_list_head(cs->departed); node; node = slot_list_next(cs->departed, node)) {
        auto* m = (DepartedMember*)node;
        if (m->fight_history)
            visit((AgentFightData*)m->fight_history);
    }
    slot_list_unlock(cs->departed);
}

static void clear_squad_set(AgentFightData* d)
{
    statset_clear(&d->stats.squad_fight);
}

static void clear_normalized_set(AgentFightData* d)
{
    statset_clear(&d->stats.normalized);
}

// Clears the squad_fight set and leaves the other sets of the agent alone. Departed members are
// cleared too, since they take their data back on return and would otherwise bring numbers of an
// earlier fight into the new one.
void combat_reset_squad_stats(CombatState* cs)
{
    combat_for_each_live(cs, [](AgentRecord* a) {
        if (a->squad_member)
            clear_squad_set(agent_fight(a));
    });
    for_each_departed(cs, clear_squad_set);
}

// Unlike the squad reset, this clears the normalized set of each live agent, squad member or not.
void combat_reset_all_stats(CombatState* cs)
{
    combat_for_each_live(cs, [](AgentRecord* a) { clear_normalized_set(agent_fight(a)); });
    for_each_departed(cs, clear_normalized_set);
}

static void push_header(BlockPool* pool, u64 tick, u8 code, u64 src, u64 dst, i32 value, i32 buff_dmg)
{
    QueuedEvent e = {};
    e.ev.time = tick;
    e.ev.state_change = code;
    e.ev.src_agent = src;
    e.ev.dst_agent = dst;
    e.ev.value = value;
    e.ev.buff_dmg = buff_dmg;
    e.category = CAT_STATECHANGE;
    block_pool_push(pool, &e);
}

void combat_write_log_header(CombatState* cs, BlockPool* pool, u32 kind)
{
    FightHooks* h = fight_hooks();
    LogHeaderValues v = {};
    if (h->header_values)
        h->header_values(&v);
    // Read once, so that all header events carry the same tick.
    u64 now = fight_now();
    // The letters are packed from the lowest byte up: 0x6F, 0x73 and 0x74 give 0x74736F, which
    // lies in little-endian memory as the bytes "ost" followed by zeros.
    const u64 letters = 'o' | 's' << 8 | 't' << 16;
    push_header(pool, now, SC_LOG_START, letters, kind, (i32)server_time(h), (i32)fight_unix_now());
    push_header(pool, now, SC_POINT_OF_VIEW, pov_agent(cs)->id, 0, 0, 0);
    push_header(pool, now, SC_HEADER_VALUE, v.header_value, 0, 0, 0);
    QueuedEvent build = {};
    build.ev.time = now;
    build.ev.state_change = SC_BUILD_TEXT;
    build.category = CAT_STATECHANGE;
    const char* text = main_state_get()->build_text;
    if (text) {
        // From byte 8 on, ending before byte 56.
        char* at = (char*)&build + offsetof(CombatEvent, src_agent);
        // At most 47 bytes are copied, to bytes 8 through 54; byte 55 stays zero from the
        // initialiser and ends the text. The offset is taken in CombatEvent but applied to the
        // QueuedEvent, so ev has to remain its first member.
        size_t n = strnlen(text, BUILD_TEXT_IN_EVENT);
        memcpy(at, text, n);
    }
    block_pool_push(pool, &build);
    push_header(pool, now, SC_GAME_BUILD, v.game_build, 0, 0, 0);
    push_header(pool, now, SC_MAP_VALUE, v.map_value, 0, 0, 0);
    push_header(pool, now, SC_MAP_ID, v.map_id, 0, 0, 0);
    // The hook's value wins over the one kept in the combat state; when both are zero the event is
    // left out altogether.
    u64 message_value = v.message_value ? v.message_value : cs->message_value_50;
    if (message_value)
        push_header(pool, now, SC_MESSAGE_VALUE, message_value, 0, 0, 0);
    // Gives the tick at which the game's counter stood at zero, counting 40 ms a step: with now at
    // 100000 and game_tick at 1000 the result is 60000.
    push_header(pool, now, SC_TICK_EPOCH, now - cs->game_tick * 40, 0, (i32)v.map_load_value, 0);
}

// Turns marks 6, 7 and 8 into 1, 2 and 4. The lowest mark set wins, so 7 and 8 together give 2,
// and 0 means that none is set.
static int fight_marker(AgentRecord* pov)
{
    for (int i = 6; i <= 8; i++)
        if (pov->buff_marks[i])
            return 1 << (i - 6);
    return 0;
}

void combat_fight_start(CombatState* cs)
{
    FightState* fs = fight_state_get();
    FightHooks* h = fight_hooks();
    combat_fight_lock(cs);
    if (cs->fight_start) {
        combat_fight_unlock(cs);
        return;
    }
    combat_reset_squad_stats(cs);
    AgentRecord* pov = pov_agent(cs);
    fs->self_name_text[0] = fs->guild_text[0] = 0;
    // The hook fills both texts itself. Without it they come from the local player's agent, and
    // with no such agent (none_agent) both stay empty.
    if (h->self_texts)
        h->self_texts(fs->self_name_text, fs->guild_text, FIGHT_TEXT_CHARS);
    else if (pov != cs->none_agent) {
        // One wide character less than the buffer holds is offered, so a name that fills the rest
        // still meets the zero left at the end by text_buffer().
        MultiByteToWideChar(CP_UTF8, 0, pov->name, -1, fs->self_name_text, FIGHT_TEXT_CHARS - 1);
        self_guild_text(pov, fs->guild_text, FIGHT_TEXT_CHARS);
    }

    // Stop copies the kept agents into its own table and delivers the deferred events, but leaves
    // both pools filled, so they are replaced here. squad_events and fight_log need no such step:
    // reset_fight has already renewed them.
    fs->fight_clock = 0;
    pool_retire(fs->fight_log_agents);
    fs->fight_log_agents = agent_pool();
    pool_retire(fs->deferred_events);
    fs->deferred_events = event_pool();

    u64 now = fight_now();
    fs->target_species = 1;
    cs->target_mode = 3;
    // The fight gets its own copy of the map's mode because the two can differ: a fight marker
    // below switches to WvW mode on any map.
    cs->mode_pve = cs->map_pve;
    cs->mode_map_log = cs->map_log_map;
    cs->mode_wvw = cs->map_wvw;
    fs->last_activity = now;
    cs->restart_pending = 0;
    fs->fight_start_time = fight_unix_now();
    memset(fs->squad_markers, 0, sizeof(fs->squad_markers));

    int marker = fight_marker(pov);
    if (cs->map_wvw || marker) {
        cs->target_name = cs->name_wvw;
        fs->boss_interact = fight_settings()->boss_encounter_minenemy == 0;
        cs->mode_map_log = 0;
        cs->mode_wvw = 1;
        cs->mode_pve = 0;
    } else {
        cs->target_name = cs->map_pve ? cs->name_pve : cs->name_none;
    }

    // Written while cs->fight_start is still 0, so that no event of the running fight can get into
    // fight_log ahead of the header.
    combat_write_log_header(cs, fs->fight_log, LOG_KIND_FIGHT);
    msglog_add_line(msglog_get(), MSGLOG_ENGINE, "squad: <c=#%s>combat started</c>", "FFFF60");
    // The header just written already holds an SC_LOG_START for the log, hence FE_NOT_LOGGED on
    // this one.
    fight_queue_state(cs, SC_LOG_START, fs->target_species, nullptr, (i32)server_time(h), (i32)fight_unix_now(), 0,
                      FE_NOT_LOGGED | FE_LOCAL_DELIVERY);
    if (marker)
        fight_queue_state(cs, SC_FIGHT_MARKERS, (u64)marker, nullptr, 0, 0, 0, FE_NOT_FOR_EXTENSIONS);

    combat_for_each_live(cs, [&](AgentRecord* a) {
        // A member already in combat keeps its subgroup; the others are brought up to date, or put
        // in subgroup 1 when no hook can tell.
        if (a->squad_member && !a->in_combat)
            a->subgroup = h->squad_subgroup ? h->squad_subgroup(a) : 1;
        AgentFightData* d = agent_fight(a);
        d->near_self = 0;
        // owner_takes_part compares this with the running fight's start tick, so zero means "not
        // touched in this fight".
        d->last_squad_contact_fight = 0;
        // Without this, an agent written into the previous log would be refused by
        // combat_write_log_agent and be missing from the new one.
        a->written_fight_log = 0;
    });
    // The worker may process the sweep's events at once: the fight must
    // already run for them to go into its lists.
    cs->fight_start = now;
    event_fight_start_sweep(cs);
    cs->refresh_request = 1;
    combat_fight_unlock(cs);
}

// Without the life_state hook nobody counts as dead, so a dead member then still keeps the squad
// from being idle.
static int is_dead(CombatState* cs, AgentRecord* a)
{
    return cs->hooks.life_state && cs->hooks.life_state(a) == 1;
}

static void split_at_first_squad_damage(CombatState* cs)
{
    FightState* fs = fight_state_get();
    fight_queue_state(cs, SC_FIRST_SQUAD_DAMAGE, fs->target_species, nullptr, 0, 0, 0, FE_NOT_LOGGED | FE_LOCAL_DELIVERY);
    combat_for_each_live(cs, [&](AgentRecord* a) {
        if (!a->squad_member || !a->in_combat)
            return;
        agent_lock(a);
        // Unforced, so a member whose own fight is still too young answers 0 and simply goes on
        // with it. Otherwise its next fight begins now, already marked as engaged with a player.
        int r = agent_end_fight(a, 0);
        if (r) {
            a->fight_start = a->last_activity = fight_now();
            agent_fight(a)->player_engaged = 1;
        }
        // Result 2 means that a snapshot went into the history; with result 1 nothing was kept and
        // no stacks are reported.
        if (r == 2 && cs->hooks.report_stacks)
            cs->hooks.report_stacks(a, 1);
        agent_unlock(a);
    });
    fs->first_squad_damage_due = 0;
}

void combat_frame_update(CombatState* cs)
{
    FightState* fs = fight_state_get();
    FightHooks* h = fight_hooks();
    // Idle is assumed first, and a single squad member who is in combat, in range and not dead
    // takes it back. The result is rebuilt from nothing on each call.
    cs->squad_idle = 1;
    combat_for_each_live(cs, [&](AgentRecord* a) {
        if (h->update_identity)
            h->update_identity(a);
        if (a->squad_member && a->in_combat && a->in_range && !is_dead(cs, a))
            cs->squad_idle = 0;
    });
    // Done before the stop test, so that a split which is due still happens in a fight that ends
    // in this same frame.
    if (fs->first_squad_damage_due)
        split_at_first_squad_damage(cs);
    u64 now = fight_now();
    // Applies on WvW maps only. With wvwinactive at 60 and the last activity at tick 100000, the
    // fight counts as inactive from tick 160001. The cast makes the multiplication 64-bit, so a
    // large setting cannot wrap around.
    int inactive = cs->map_wvw && fs->last_activity + (u64)fight_settings()->wvwinactive * 1000 < now;
    // The grace period keeps a fight from being stopped right after its start, before any member
    // shows up as fighting.
    int idle = cs->squad_idle && cs->fight_start + FIGHT_IDLE_GRACE_MS < now;
    if (cs->fight_start && (idle || inactive)) {
        combat_fight_stop(cs);
        // Set after the stop, to ask for a new start; combat_fight_start clears it again.
        if (inactive)
            cs->restart_pending = 1;
    }
}

SaveDecision fight_save_decide(const SettingsBlock* s, const FightFacts* f)
{
    SaveDecision d = {};
    // Map log mode and PvE mode share one set of rules and take precedence: with mode_wvw set as
    // well, the fight is still judged as PvE-like.
    int pve_like = f->mode_map_log || f->mode_pve;
    int wvw = !pve_like && f->mode_wvw;
    int long_enough = pve_like ? f->seconds >= s->minimum_log_duration_pve : f->seconds >= s->minimum_log_duration;
    int squad_minimum = f->squad_members >= s->boss_encounter_minsq;
    // A maximum of 50 or more switches the upper limit off.
    int squad_maximum_exceeded = s->boss_encounter_maxsq < 50 && f->squad_members > s->boss_encounter_maxsq;
    // In floating point, and an empty squad never meets the share.
    u32 pct = s->boss_encounter_pctsq < 100 ? s->boss_encounter_pctsq : 100;
    // With 50 percent asked, 5 of 10 members pass (0.5 >= 0.5) and 4 of 10 do not. The cap at 100
    // lets a full squad pass even if the setting is larger. Integer division would turn any share
    // below one into 0.
    int squad_percent = f->squad_size_last_pass > 0
        && (f64)f->squad_members / (f64)f->squad_size_last_pass >= (f64)pct / 100.0;
    int enemy_minimum = f->enemies >= s->boss_encounter_minenemy;
    int enabled = (s->boss_encounter_saving && pve_like) || (s->boss_encounter_savewvw && wvw);
    int wvw_conditions = squad_minimum && !squad_maximum_exceeded && squad_percent && enemy_minimum;

    // The first rule that fails gives the reason, so the order decides what the user reads: a
    // fight that is too short while saving is disabled is reported as "saving disabled".
    if (!pve_like && !wvw)
        d.failed = "invalid map type";
    else if (!enabled)
        d.failed = "saving disabled";
    else if (!long_enough)
        d.failed = "short duration";
    else if (pve_like && !f->boss_interact)
        d.failed = "no boss interact";
    else if (wvw && !squad_minimum)
        d.failed = "unmet condition (squad minimum)";
    else if (wvw && squad_maximum_exceeded)
        d.failed = "unmet condition (squad maximum)";
    else if (wvw && !squad_percent)
        d.failed = "unmet condition (squad percent)";
    else if (wvw && !enemy_minimum)
        d.failed = "unmet condition (enemy minimum)";
    else if (wvw && !f->enemy_players_engaged)
        d.failed = "no boss interact";
    d.save = d.failed == nullptr;
    // Filing is judged apart from saving and has its own minimum duration, so a fight that is not
    // logged, for instance because saving is disabled, can still enter the history.
    d.history = (pve_like || wvw) && f->seconds >= s->minimum_fight_duration
        && ((pve_like && f->enemy_players_engaged) || (wvw && wvw_conditions));
    return d;
}

void fight_not_saved_line(const char* failed, char* out, u32 size)
{
    snprintf(out, size, "evtc: <c=#%s>log not saved due to %s</c>", "FFFF60", failed);
}

static void log_agent_name(LogAgentEntry* entry, AgentRecord* a, int with_account)
{
    // Without an account the bytes behind the name stay zero from the caller's initialiser, so
    // account and subgroup read as empty strings.
    if (!with_account) {
        snprintf(entry->name, sizeof(entry->name), "%s", a->name);
        return;
    }
    // Name, account and subgroup share the 64 bytes. The name is cut first,
    // at a character boundary, so that the account keeps at least its
    // terminator and the subgroup its 3 bytes whatever the name's length.
    u32 n = (u32)strnlen(a->name, AGENT_NAME_BYTES);
    if (n > 59)
        n = 59;
    // If the first byte cut off is a UTF-8 continuation byte, the cut goes through a character and
    // moves back to its start. A three-byte character at bytes 58 to 60 thus brings n from 59 down
    // to 58. A name that fits whole is left alone by the length test.
    while (n > 0 && n < strnlen(a->name, AGENT_NAME_BYTES) && ((u8)a->name[n] & 0xC0) == 0x80)
        n--;
    memcpy(entry->name, a->name, n);
    entry->name[n] = 0;
    // Name, zero and account have to end by byte 60, leaving 61 to 63 for the subgroup. With n at
    // 59 the room is 1, just the account's terminator; with n at 10 it is 50.
    u32 room = 60 - n; // the account's bytes, terminator included
    const char* account = a->account && a->account[0] ? a->account : ":.0000";
    char* at = entry->name + n + 1;
    snprintf(at, room, "%s", account);
    at += strlen(at) + 1;
    // Three bytes hold two digits and the terminator.
    snprintf(at, 3, "%u", (u32)a->subgroup);
}

// Attribute ids count from 1, so id 3 reads element 2. Clamping comes before the cast because
// converting a float outside the range of i16 is undefined; 40000 becomes 32767. An agent without
// attributes gives 0.
static i16 capped(const f32* attributes, u32 id)
{
    if (!attributes)
        return 0;
    f32 v = attributes[id - 1];
    return (i16)(v > 32767.0f ? 32767.0f : v < -32768.0f ? -32768.0f : v);
}

static int owner_takes_part(CombatState* cs, AgentRecord* a)
{
    // A minion is judged by its master, so the pet of a squad member takes part even if the squad
    // never touched the pet itself. The tests below need a running fight: with fight_start at 0,
    // an untouched agent would match.
    AgentRecord* owner = a->master && a->master != cs->none_agent ? a->master : a;
    AgentFightData* d = agent_fight(owner);
    switch (owner->kind) {
    case AGENT_KIND_PLAYER:
        return owner->squad_member || d->last_squad_contact_fight == cs->fight_start;
    case AGENT_KIND_CHARACTER:
        return d->last_squad_contact_fight == cs->fight_start;
    case AGENT_KIND_ATTACK_TARGET:
        return d->near_self != 0;
    case AGENT_KIND_GADGET:
        // A gadget has to be near and have a health structure; if the hook is not installed, no
        // gadget takes part.
        return d->near_self && fight_hooks()->has_health_structure && fight_hooks()->has_health_structure(owner);
    default:
        return 1;
    }
}

// Id, kind and elite have to agree together, so one agent id seen with another elite value counts
// as a new entry.
static int entry_present(BlockPool* agents, const LogAgentEntry* e)
{
    BlockPoolWalk walk;
    for (auto* x = (LogAgentEntry*)block_pool_first(agents, &walk); x; x = (LogAgentEntry*)block_pool_next(agents, &walk))
        if (x->id == e->id && x->kind_id == e->kind_id && x->elite == e->elite)
            return 1;
    return 0;
}

// Callers hold the agent's lock. Returns 1 when the agent is in the table afterwards and 0 when
// this call adds nothing: not loggable, already written, or without a part in the fight.
int combat_write_log_agent(CombatState* cs, AgentRecord* a, BlockPool* agents, BlockPool* events, int map_log)
{
    // The flags are the record's own: fight data travels with a departing
    // squad member and comes back with it, long after the log it was
    // written into.
    u8* written = map_log ? &a->written_map_log : &a->written_fight_log;
    if (!a->loggable || *written)
        return 0;
    // The map log, and a fight in map log mode, take each loggable agent whether or not the squad
    // had anything to do with it.
    if (!map_log && !cs->mode_map_log && !owner_takes_part(cs, a))
        return 0;

    LogAgentEntry entry = {};
    entry.id = a->id;
    f32 first = 0, second = 0;
    if (fight_hooks()->size_values)
        fight_hooks()->size_values(a, &first, &second);
    // Rounds to the nearest integer with halves away from zero, since the cast alone cuts towards
    // zero: 2.5 becomes 3 and -2.5 becomes -3.
    entry.size_first = (i16)(first < 0 ? first - 0.5f : first + 0.5f);
    entry.size_second = (i16)(second < 0 ? second - 0.5f : second + 0.5f);
    const f32* base = a->attributes[0];
    switch (a->kind) {
    case AGENT_KIND_PLAYER:
        entry.kind_id = a->profession;
        entry.elite = a->elite;
        // Stays 0 for whatever is not a player, so 1 means a player outside the squad and 2 a
        // squad member. count_table relies on these values.
        entry.squad = (u8)(a->squad_member + 1);
        entry.engaged = a->engaged;
        if (a->squad_member && cs->mode_map_log) {
            // The test keeps the subtraction inside i16: 2000 becomes 1000, -31768 still gives
            // exactly -32768, and anything lower is held there.
            entry.attr_a = (i16)(capped(base, 3) < -31768 ? -32768 : capped(base, 3) - 1000);
            entry.attr_b = capped(base, 8);
            entry.attr_c = capped(base, 6);
            entry.attr_d = capped(base, 7);
        }
        log_agent_name(&entry, a, a->squad_member);
        break;
    case AGENT_KIND_CHARACTER:
        entry.kind_id = a->species;
        entry.elite = 0xFFFFFFFF;
        entry.attr_a = capped(base, 3);
        entry.attr_c = entry.attr_d = capped(base, 7);
        log_agent_name(&entry, a, 0);
        break;
    case AGENT_KIND_GADGET:
    case AGENT_KIND_ATTACK_TARGET:
        entry.kind_id = agent_kind_id(a);
        entry.elite = 0xFFFFFFFF;
        log_agent_name(&entry, a, 0);
        break;
    default:
        log_agent_name(&entry, a, 0);
        break;
    }
    combat_fight_lock(cs);
    // Checked before the team event is pushed, so that an agent already in the table does not get
    // a second one in the events.
    if (entry_present(agents, &entry)) {
        combat_fight_unlock(cs);
        return 1;
    }
    QueuedEvent team = {};
    team.ev.time = fight_now();
    team.ev.state_change = SC_TEAM_CHANGE;
    team.ev.src_agent = a->id;
    team.ev.value = a->team;
    team.category = CAT_STATECHANGE;
    block_pool_push(events, &team);
    *written = 1;
    block_pool_push(agents, &entry);
    combat_fight_unlock(cs);
    return 1;
}

// Accepts null. The pools are retired rather than deleted outright because someone may still be
// walking them. subject_name is left alone: the job merely borrows that record.
void log_save_job_free(LogSaveJob* job)
{
    if (!job)
        return;
    pool_retire(job->events);
    pool_retire(job->agents);
    heap_free(job->player_name);
    heap_free(job->guild_text);
    heap_free(job->path);
    heap_free(job);
}

// The job becomes the owner of both pools, so the caller has to replace any pointer of its own to
// them straight away.
static LogSaveJob* save_job_new(BlockPool* events, BlockPool* agents)
{
    auto* job = (LogSaveJob*)heap_alloc(sizeof(LogSaveJob));
    memset(job, 0, sizeof(*job));
    job->stop_time = fight_unix_now();
    job->events = events;
    job->agents = agents;
    job->path = (wchar_t*)heap_alloc(LOG_PATH_CHARS * sizeof(wchar_t));
    memset(job->path, 0, LOG_PATH_CHARS * sizeof(wchar_t));
    job->game_context = fight_hooks()->game_context ? fight_hooks()->game_context() : nullptr;
    return job;
}

static void save_job_hand_over(LogSaveJob* job)
{
    FightHooks* h = fight_hooks();
    // A non-zero answer passes the job on to the saver. With no hook, or a refusal, it is freed
    // here, so in neither case may the caller touch it afterwards.
    if (!h->log_save_start || !h->log_save_start(job))
        log_save_job_free(job);
}

static BlockPool* build_agent_table(CombatState* cs, BlockPool* kept, BlockPool* events, int map_log)
{
    BlockPool* table = agent_pool();
    // Agents that left during the log come first, then those still live. Writing the live ones
    // also pushes their team events into the event pool, so the table has to be built before that
    // pool is handed over.
    block_pool_append_to(kept, table);
    combat_for_each_live(cs, [&](AgentRecord* a) {
        agent_lock(a);
        combat_write_log_agent(cs, a, table, events, map_log);
        agent_unlock(a);
    });
    return table;
}

static void count_table(BlockPool* table, u32* squad_members, u32* enemies)
{
    BlockPoolWalk walk;
    for (auto* e = (LogAgentEntry*)block_pool_first(table, &walk); e; e = (LogAgentEntry*)block_pool_next(table, &walk)) {
        if (!e->squad)
            continue;
        // Engaged is tested first, so an engaged player counts as an enemy whatever its squad
        // value. A player with squad 1 who is not engaged counts for neither side. The counters
        // are added to, so they have to start at zero.
        if (e->engaged)
            (*enemies)++;
        else if (e->squad > 1)
            (*squad_members)++;
    }
}

static void deliver_deferred(CombatState* cs, FightState* fs)
{
    BlockPoolWalk walk;
    for (auto* e = (QueuedEvent*)block_pool_first(fs->deferred_events, &walk); e;
         e = (QueuedEvent*)block_pool_next(fs->deferred_events, &walk)) {
        // Changes the stored event itself, not a copy; the pool keeps it in this form until the
        // next start replaces the pool.
        e->ev.state_change = SC_DEFERRED_EVENT;
        combat_deliver_area_event(cs, e, nullptr, nullptr);
    }
}

static void reset_fight(CombatState* cs, FightState* fs)
{
    cs->target_name = cs->name_none;
    fs->second_species = 0;
    fs->target_agent_id = 0;
    cs->fight_start = 0;
    cs->target_mode = 0;
    fs->enemy_players_engaged = 0;
    fs->boss_interact = 0;
    cs->mode_pve = cs->mode_map_log = cs->mode_wvw = 0;
    fs->first_squad_damage = 0;
    // A pool already handed to a save job or a history entry was replaced by an empty one, so this
    // retires just what nobody took, such as the events of a fight that was not saved.
    if (block_pool_count(fs->squad_events)) {
        pool_retire(fs->squad_events);
        fs->squad_events = event_pool();
    }
    if (block_pool_count(fs->fight_log)) {
        pool_retire(fs->fight_log);
        fs->fight_log = event_pool();
    }
}

void combat_fight_stop(CombatState* cs)
{
    FightState* fs = fight_state_get();
    FightHooks* h = fight_hooks();
    combat_fight_lock(cs);
    if (!cs->fight_start) {
        combat_fight_unlock(cs);
        return;
    }
    FightFacts f = {};
    // Whole seconds, cut off: a fight of 59999 ms counts as 59 and misses a minimum of 60.
    f.seconds = (u32)((fight_now() - cs->fight_start) / 1000);
    f.mode_pve = cs->mode_pve;
    f.mode_map_log = cs->mode_map_log;
    f.mode_wvw = cs->mode_wvw;
    f.squad_size_last_pass = fs->squad_size_last_pass;
    f.boss_interact = fs->boss_interact;
    f.enemy_players_engaged = fs->enemy_players_engaged;
    // The fight lock is held while each agent's lock is taken: that is the
    // one order of the two, everywhere.
    BlockPool* table = build_agent_table(cs, fs->fight_log_agents, fs->fight_log, 0);
    count_table(table, &f.squad_members, &f.enemies);
    SaveDecision d = fight_save_decide(fight_settings(), &f);
    if (!d.save) {
        char line[MSGLOG_TEXT_CHARS];
        fight_not_saved_line(d.failed, line, sizeof(line));
        msglog_add_line(msglog_get(), MSGLOG_ENGINE, "%s", line);
        // The events stay in fight_log here and go with reset_fight below.
        pool_retire(table);
    } else {
        LogSaveJob* job = save_job_new(fs->fight_log, table);
        fs->fight_log = event_pool();
        job->target_mode = cs->target_mode;
        job->species_id = fs->target_species;
        job->run_on_species_id = fs->second_species;
        job->subject_name = cs->target_name;
        // The buffers themselves move to the job, and new ones take their place before the
        // hand-over, because a refused job frees them at once.
        job->player_name = fs->self_name_text;
        job->guild_text = fs->guild_text;
        fs->self_name_text = text_buffer();
        fs->guild_text = text_buffer();
        save_job_hand_over(job);
    }
    // Has to come before reset_fight, which clears the start tick and target name that the entry
    // records and retires the squad events it takes.
    if (d.history)
        combat_add_history_entry(cs);
    deliver_deferred(cs, fs);
    fight_queue_state(cs, SC_LOG_END, fs->target_species, nullptr, (i32)server_time(h), (i32)fight_unix_now(), 0,
                      FE_NOT_LOGGED | FE_LOCAL_DELIVERY);
    if (cs->target_name == cs->name_none)
        msglog_add_line(msglog_get(), MSGLOG_ENGINE, "squad: <c=#%s>combat stopped</c>", "FFFF60");
    else
        msglog_add_line(msglog_get(), MSGLOG_ENGINE, "squad: <c=#%s>combat stopped (%s)</c>", "FFFF60",
                        cs->target_name->text);
    // Last under the lock, since the message above still reads target_name. From here on a new
    // fight can start.
    reset_fight(cs, fs);
    combat_fight_unlock(cs);
}

static void local_time_text(i64 unix_seconds, char* out, u32 size)
{
    time_t t = (time_t)unix_seconds;
    struct tm local;
    // If the conversion fails or the text does not fit, the result is an empty string; "HH:MM:SS"
    // needs 9 bytes with its terminator.
    if (localtime_s(&local, &t) != 0 || !strftime(out, size, "%H:%M:%S", &local))
        out[0] = 0;
}

void combat_add_history_entry(CombatState* cs)
{
    FightState* fs = fight_state_get();
    combat_fight_lock(cs);
    auto* entry = (SquadHistoryEntry*)heap_alloc(sizeof(SquadHistoryEntry));
    memset(entry, 0, sizeof(*entry));
    u64 now = fight_now();
    entry->time_filed = now;
    entry->fight_start = cs->fight_start;
    entry->last_activity = fs->last_activity;
    entry->fight_seconds = fs->fight_clock;
    local_time_text(fs->fight_start_time, entry->start_time, sizeof(entry->start_time));
    text_format_duration((f32)((now - cs->fight_start) / 1000), entry->duration, sizeof(entry->duration), 0, 0, 1);
    text_copy_utf8_within(entry->target_name, sizeof(entry->target_name), cs->target_name ? cs->target_name->text : "");
    // The pool changes owner here, so the entry keeps the events without copying them and the
    // state goes on with an empty pool.
    entry->squad_events = fs->squad_events;
    fs->squad_events = event_pool();
    combat_for_each_live(cs, [&](AgentRecord* a) {
        if (a->squad_member && entry->count < HISTORY_MAX_MEMBERS) {
            entry->members[entry->count].agent_id = a->id;
            // The statistics are copied, so resets at the next start do not reach the entry. Live
            // members take places first; departed ones get what is left up to HISTORY_MAX_MEMBERS,
            // and any beyond that are left out.
            entry->members[entry->count].stats = agent_fight(a)->stats;
            entry->count++;
        }
    });
    if (cs->departed) {
        slot_list_lock(cs->departed);
        for (void* node = slot_list_head(cs->departed); node && entry->count < HISTORY_MAX_MEMBERS;
             node = slot_list_next(cs->departed, node)) {
            auto* m = (DepartedMember*)node;
            if (!m->fight_history)
                continue;
            entry->members[entry->count].agent_id = m->agent_id;
            entry->members[entry->count].stats = ((AgentFightData*)m->fight_history)->stats;
            entry->count++;
        }
        slot_list_unlock(cs->departed);
    }
    entry->older = fs->history;
    fs->history = entry;
    combat_fight_unlock(cs);
}

static u32 history_count(FightState* fs)
{
    u32 count = 0;
    for (SquadHistoryEntry* e = fs->history; e; e = e->older)
        count++;
    return count;
}

static void drop_oldest_history_entry(FightState* fs)
{
    // Walks the links rather than the entries, so cutting off the last one works the same when it
    // is the head. The list must not be empty; the caller's counts see to that.
    SquadHistoryEntry** link = &fs->history;
    while ((*link)->older)
        link = &(*link)->older;
    SquadHistoryEntry* oldest = *link;
    *link = nullptr;
    // The members' pins still show the dropped fight: they go back to the
    // current one with the selection, at the next pass's first step.
    if (fs->history_selected == oldest) {
        fs->history_selected = nullptr;
        combat_state_get()->history_back_request = 1;
    }
    pool_retire(oldest->squad_events);
    heap_free(oldest);
}

void combat_trim_squad_history(CombatState* cs)
{
    FightState* fs = fight_state_get();
    combat_fight_lock(cs);
    // Corrects the setting itself and not just a local copy, so other readers see the 2 as well.
    if (fight_settings()->history_length < 2)
        fight_settings()->history_length = 2;
    // One entry per pass is enough while fights are filed one at a time; after the setting is
    // lowered, the chain shrinks over several passes.
    if (history_count(fs) > fight_settings()->history_length)
        drop_oldest_history_entry(fs);
    // Over the memory target the chain shrinks as well, one more entry per
    // pass, but never below two.
    if ((heap_bytes_in_use >> 20) > fight_settings()->target_mb_usage && history_count(fs) >= 3)
        drop_oldest_history_entry(fs);
    combat_fight_unlock(cs);
}

void combat_map_log_start(CombatState* cs)
{
    FightState* fs = fight_state_get();
    if (!cs->map_log_map || !fight_settings()->boss_encounter_savemap)
        return;
    combat_fight_lock(cs);
    // The agents kept for an earlier map log are dropped, and the flags cleared below let each
    // agent be written again.
    pool_retire(fs->map_log_agents);
    fs->map_log_agents = agent_pool();
    combat_for_each_live(cs, [](AgentRecord* a) { a->written_map_log = 0; });
    combat_write_log_header(cs, fs->map_log, LOG_KIND_MAP);
    // Set after the header is in, because a non-zero value is what lets log_departing_agent write
    // into the map log.
    fs->map_log_start = fight_unix_now();
    combat_fight_unlock(cs);
}

void combat_map_log_save(CombatState* cs, NameRecord* subject)
{
    FightState* fs = fight_state_get();
    combat_fight_lock(cs);
    if (!fs->map_log_start) {
        combat_fight_unlock(cs);
        return;
    }
    // Cleared first under the lock, so a second call finds no running map log and does nothing.
    fs->map_log_start = 0;
    BlockPool* table = build_agent_table(cs, fs->map_log_agents, fs->map_log, 1);
    LogSaveJob* job = save_job_new(fs->map_log, table);
    fs->map_log = event_pool();
    job->target_mode = 2;
    job->species_id = 2;
    job->subject_name = subject;
    // A map log carries no player or guild name; the job still gets real, empty buffers, so its
    // owner can read and free them as for a fight.
    job->player_name = text_buffer();
    job->guild_text = text_buffer();
    // By now the state points to a new pool and the job belongs to this call alone, so handing it
    // over does not need the fight lock.
    combat_fight_unlock(cs);
    save_job_hand_over(job);
}
