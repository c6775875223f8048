// Sections: clock and points; requests; trimming; members; pacing and window
// lists; Area Stats; Area Buffs; details; Area Graphs; the pass.
#include "stats/stats_refresh.h"
#include <cstring>
#include "combat/agent.h"
#include "combat/agent_state.h"
#include "combat/combat_state.h"
#include "combat/fight_history.h"
#include "combat/fight_state.h"
#include "foundation/clock.h"
#include "foundation/heap.h"
#include "foundation/log_file.h"
#include "foundation/tick_threads.h"
#include "stats/area_stats.h"
#include "stats/area_stats_data.h"
#include "stats/kept_rows.h"

// --- clock and points ------------------------------------------------------------

StatsWindowPoints stats_window_points;
// Holds the counts of one pass. A pass that finds no live table returns before the clearing, so
// the previous counts then stay.
StatsPassReport stats_pass_report;

static u64 work_ms_default()
{
    // end_unit reads this as milliseconds and passes the difference of two readings on as a sleep
    // length.
    return time_now(1000);
}

// The tick decides when a window is due, while work_ms only measures how long a unit took. A null
// before_publish is skipped.
StatsPassClock stats_pass_clock = { tick_now, work_ms_default, sleep_ms, nullptr };

// Restores the same four values as the initialiser above, so a change to one must be made in both.
void stats_pass_clock_reset()
{
    stats_pass_clock = { tick_now, work_ms_default, sleep_ms, nullptr };
}

enum { CHARACTER_FLAG_LOCAL_PLAYER = 8 };

// The squad as collected once per pass. The pointers are not owned and an agent may be removed
// while the pass runs, so the steps ask still_here again before using one. An index into agents is
// also the index of that member's tallies or row.
struct PassMembers {
    AgentRecord* agents[STATS_MAX_MEMBERS];
    u32 count;
    AgentRecord* self; // the none agent when the local player is not known
};

static void* zeroed(u64 bytes)
{
    // At least one byte is requested, so an empty list (n = 0) does not look like a failed
    // allocation. The caller owns the block.
    void* p = heap_alloc(bytes ? bytes : 1);
    if (p)
        memset(p, 0, bytes ? bytes : 1);
    return p;
}

// --- requests ---------------------------------------------------------------------

static int history_entry_listed(FightState* fs, SquadHistoryEntry* entry)
{
    // Only the pointer is compared and the entry itself is not read, so this can be asked about an
    // entry that has already been freed.
    for (SquadHistoryEntry* e = fs->history; e; e = e->older)
        if (e == entry)
            return 1;
    return 0;
}

static void answer_back_request(CombatState* cs, u32* forced)
{
    if (!cs->history_back_request)
        return;
    // Cleared before the work, so a request set while the pins are being removed is answered by
    // the next pass.
    cs->history_back_request = 0;
    // The selection goes before the pins, so that a member who joins during the walk below does
    // not find the old entry still selected.
    fight_state_get()->history_selected = nullptr;
    combat_for_each_live(cs, [](AgentRecord* a) {
        if (!a->squad_member)
            return;
        agent_lock(a);
        agent_fight(a)->pinned = nullptr; // the holder stays with the agent
        agent_unlock(a);
    });
    *forced = 1;
}

// Pinning walks the entry's whole event list, which may be long; the game
// thread's combat-flag detour waits for the fight lock, so the lock is held
// only to see that the entry is still kept. Only trimming frees entries, and
// it runs later in this pass on this thread.
static void answer_pick_request(CombatState* cs, u32* forced)
{
    auto* entry = (SquadHistoryEntry*)cs->history_pick_request;
    if (!entry)
        return;
    cs->history_pick_request = nullptr;
    FightState* fs = fight_state_get();
    combat_fight_lock(cs);
    int listed = history_entry_listed(fs, entry);
    // Selected before the pins, so that a member who joins meanwhile pins
    // the entry itself.
    if (listed)
        fs->history_selected = entry;
    combat_fight_unlock(cs);
    if (!listed) {
        logfile_printf("warning: squad history entry no longer kept; the pick is dropped");
        return;
    }
    u32 slots = combat_live_slots(cs);
    auto** members = (AgentRecord**)zeroed(slots * sizeof(AgentRecord*));
    u32 count = 0;
    if (members)
        combat_for_each_live(cs, [&](AgentRecord* a) {
            // The array was sized before this walk. The bound keeps the writes inside it if the
            // live table has grown since.
            if (a->squad_member && count < slots)
                members[count++] = a;
        });
    agents_pin_squad_fight(members, count, entry);
    heap_free(members);
    // Both ends are reset only when the pick succeeds; a dropped pick has returned above and
    // leaves the range and the forced flag as they were.
    cs->range_override_start = 0;
    cs->range_override_end = 0;
    *forced = 1;
}

// --- trimming ---------------------------------------------------------------------

static void trim_personal(AgentRecord* a)
{
    // One agent's lock is held at a time, so a long trim holds up users of that agent's lock only.
    agent_lock(a);
    agent_trim_history(a);
    agent_unlock(a);
}

static void trim_histories(CombatState* cs)
{
    combat_trim_squad_history(cs);
    combat_for_each_live(cs, [](AgentRecord* a) {
        if (a->squad_member)
            trim_personal(a);
    });
    if (cs->self_shadow)
        trim_personal(cs->self_shadow);
}

// --- members ----------------------------------------------------------------------

static AgentRecord* pass_self(CombatState* cs)
{
    // Read once, so that the agent tested is the agent returned. Callers can rely on comparing the
    // result with none_agent, which stands for a null self and for a self without the local player
    // flag alike.
    AgentRecord* self = cs->self;
    if (!self || self == cs->none_agent)
        return cs->none_agent;
    return (agent_character_flags(self) & CHARACTER_FLAG_LOCAL_PLAYER) ? self : cs->none_agent;
}

static void collect_members(CombatState* cs, PassMembers* m)
{
    m->count = 0;
    // Decided once per pass, so that the windows agree on who the local player is.
    m->self = pass_self(cs);
    combat_agents_lock(cs);
    u32 slots = combat_live_slots(cs);
    // Members beyond STATS_MAX_MEMBERS are left out of the pass, which keeps the fixed arrays here
    // and in squad_tallies_paced within bounds.
    for (u32 slot = 0; slot < slots && m->count < STATS_MAX_MEMBERS; slot++) {
        AgentRecord* a = combat_live_agent_at(cs, slot);
        if (!a || !a->squad_member)
            continue;
        // Fixes the combat state as 0 or 1 at the time of collecting, since in_combat may change
        // while the pass is working or sleeping.
        a->in_combat_at_refresh = a->in_combat ? 1 : 0;
        m->agents[m->count++] = a;
    }
    combat_agents_unlock(cs);
}

// A member removed during the pass is freed AGENT_RELEASE_DELAY_MS after its
// removal; one not yet removed when this is asked is safe for that long.
static int still_here(CombatState* cs, AgentRecord* a)
{
    return a && a != cs->none_agent && !a->removed;
}

// --- pacing and window lists --------------------------------------------------------

static u64 begin_unit()
{
    return stats_pass_clock.work_ms();
}

static void end_unit(u64 started, u32 forced)
{
    u64 now = stats_pass_clock.work_ms();
    // The second test also protects the unsigned subtraction below, which would wrap to a huge
    // value if the clock had not advanced.
    if (forced || now <= started)
        return;
    // The pass sleeps as long as it worked, up to the cap, so it is busy about half the time at
    // most: a unit from 100 to 107 sleeps 7 ms. A unit longer than the cap sleeps only for the
    // cap.
    u64 took = now - started;
    if (took > SLEEP_MAX_MS)
        took = SLEEP_MAX_MS;
    stats_pass_report.slept_ms += took;
    stats_pass_clock.sleep((u32)took);
}

// Owns the array but not the window records in it. free_windows releases the array.
struct WindowList {
    PanelRecord** panels;
    u32 count;
};

// The windows of a list, taken under the registry lock and the agent lock
// (closing a window takes the latter to unlist it) and walked after both are
// left, so that the pass never sleeps holding what the frame takes.
static WindowList collect_windows(CombatState* cs, u32 list)
{
    WindowList w = {};
    StatsWindowPoints& p = stats_window_points;
    if (!p.list_count || !p.list_windows || !p.registry_lock)
        return w;
    // The registry lock is taken before the agent lock, as in both publish functions. Taking them
    // the other way round in one place could deadlock.
    p.registry_lock();
    combat_agents_lock(cs);
    // Counted and listed under the same locks, so the array fits the list. If the allocation
    // fails, count stays 0 and the step simply has no windows to walk.
    u32 n = p.list_count(list);
    w.panels = (PanelRecord**)zeroed(n * sizeof(PanelRecord*));
    if (w.panels)
        w.count = p.list_windows(list, w.panels, n);
    combat_agents_unlock(cs);
    p.registry_unlock();
    return w;
}

static void free_windows(WindowList* w)
{
    heap_free(w->panels);
    w->panels = nullptr;
    w->count = 0;
}

// The window is still listed and still has the data block the pass began
// with (a window record may be reused by another window meanwhile).
static u32 still_listed(u32 list, PanelRecord* panel, const void* data)
{
    StatsWindowPoints& p = stats_window_points;
    if (p.list_contains && !p.list_contains(list, panel))
        return 0;
    // The data pointer is only compared, so it does no harm if the block it named has gone since.
    return p.data(panel, 0) == data;
}

static void before_publish(CombatState* cs)
{
    // Runs with neither the registry lock nor the agent lock held, after the rows are worked out
    // and before they are stored.
    if (stats_pass_clock.before_publish)
        stats_pass_clock.before_publish(cs);
}

// --- Area Stats -------------------------------------------------------------------

static int areastats_due(const AreaStatsOptions* o, const AreaStatsData* d, u64 now, u32 forced)
{
    if (forced)
        return 1;
    u64 interval = o->squad_fight ? AREASTATS_SQUAD_INTERVAL_MS : AREASTATS_INTERVAL_MS;
    // The comparison is strict: with a last rebuild at 5000 and an interval of, say, 1000, a
    // window is not due at 6000 but is at 6001.
    return d->last_rebuild + interval < now;
}

static void publish_areastats(CombatState* cs, PanelRecord* panel, AreaStatsData* d, const AreaStatsOptions* o,
                              const PassMembers* m, const DamageBlock* blocks, const DamageBlock* self_block)
{
    before_publish(cs);
    StatsWindowPoints& p = stats_window_points;
    p.registry_lock();
    combat_agents_lock(cs);
    // The slow walks are already done, so the locks cover only folding and copying. A window
    // closed or reused meanwhile is left untouched.
    if (still_listed(STATS_LIST_AREASTATS, panel, d)) {
        u32 rows = 0;
        // If the local player was removed during the pass, this leaves zero rows and does not fall
        // back to the squad. The squad is shown when the local player was unknown from the start.
        if (o->self_only && m->self != cs->none_agent) {
            if (still_here(cs, m->self)) {
                areastats_fold_stats(m->self, o->exclude, o->squad_fight, &d->row_stats[0]);
                d->row_tallies[0] = *self_block;
                d->row_agents[0] = m->self;
                rows = 1;
            }
        } else {
            for (u32 i = 0; i < m->count; i++) {
                if (!still_here(cs, m->agents[i]))
                    continue;
                areastats_fold_stats(m->agents[i], o->exclude, o->squad_fight, &d->row_stats[rows]);
                // Tallies are read by member index but written by row, which closes gaps: with
                // members 0, 1, 2 and member 1 gone, blocks[2] lands in row 1.
                d->row_tallies[rows] = blocks[i];
                d->row_agents[rows] = m->agents[i];
                rows++;
            }
        }
        d->row_count = rows;
    }
    combat_agents_unlock(cs);
    p.registry_unlock();
}

static void tallies_paced(CombatState* cs, AgentRecord* a, const AreaStatsOptions* o, u8 mask, u32 forced,
                          DamageBlock* out)
{
    if (!still_here(cs, a))
        return;
    u64 started = begin_unit();
    // A clock window moves with time, so it is walked afresh; without one the kept variant is
    // used. For a removed agent neither runs and out keeps the caller's zeroes.
    if (o->last_ms)
        areastats_player_tallies(a, mask, o->last_ms, o->squad_fight, out);
    else
        areastats_player_tallies_kept(a, mask, o->squad_fight, out);
    end_unit(started, forced);
}

// With the squad's fight every member walks the same pool: one walk serves
// them all, paced as one unit.
static void squad_tallies_paced(CombatState* cs, const PassMembers* m, const AreaStatsOptions* o, u8 mask, u32 forced,
                                DamageBlock* blocks)
{
    AgentRecord* here[STATS_MAX_MEMBERS];
    u32 at[STATS_MAX_MEMBERS];
    u32 n = 0;
    for (u32 i = 0; i < m->count; i++)
        if (still_here(cs, m->agents[i])) {
            // The call below wants a dense list, so at[] remembers where each result belongs. With
            // member 1 of four gone, at[] is 0, 2, 3 and out[1] goes to blocks[2].
            here[n] = m->agents[i];
            at[n++] = i;
        }
    if (!n)
        return;
    DamageBlock out[STATS_MAX_MEMBERS];
    u64 started = begin_unit();
    if (o->last_ms)
        areastats_squad_tallies(here, n, mask, o->last_ms, out);
    else
        areastats_squad_tallies_kept(here, n, mask, out);
    end_unit(started, forced);
    for (u32 k = 0; k < n; k++)
        blocks[at[k]] = out[k];
}

// Windows of one pass that ask for the same tallies (same exclusions, range
// kind and self-only state, no clock window) get the first one's walks: on
// the same events the walks could only repeat them.
struct SharedTallies {
    // The other fields mean something only while this is 1. The blocks follow the member order of
    // the current pass, so they must not outlive it.
    int kept;
    u8 mask;
    u8 squad_fight;
    u8 self_only;
    DamageBlock* blocks; // the members' tallies, owned
    DamageBlock self_block;
};

static int shares(const SharedTallies* s, u8 mask, const AreaStatsOptions* o, int self_only)
{
    // The option is reduced to 0 or 1 to match what keep stored, so two different nonzero values
    // still compare equal.
    return s->kept && !o->last_ms && s->mask == mask && s->squad_fight == (o->squad_fight ? 1 : 0)
           && s->self_only == self_only;
}

static void keep(SharedTallies* s, u8 mask, const AreaStatsOptions* o, int self_only, const DamageBlock* blocks,
                 const DamageBlock* self_block, u32 count)
{
    if (o->last_ms)
        return;
    // Only the latest set is held. Three windows with masks A, B, A therefore walk three times,
    // while A, A, B walks twice.
    heap_free(s->blocks);
    s->blocks = (DamageBlock*)zeroed(count * sizeof(DamageBlock));
    if (!s->blocks) {
        s->kept = 0;
        return;
    }
    memcpy(s->blocks, blocks, count * sizeof(DamageBlock));
    s->self_block = *self_block;
    s->mask = mask;
    s->squad_fight = o->squad_fight ? 1 : 0;
    s->self_only = (u8)self_only;
    s->kept = 1;
}

static void rebuild_areastats(CombatState* cs, PanelRecord* panel, const PassMembers* m, u32 forced,
                              SharedTallies* shared)
{
    StatsWindowPoints& p = stats_window_points;
    auto* stored = (AreaStatsOptions*)p.params(panel, sizeof(AreaStatsOptions));
    auto* d = (AreaStatsData*)p.data(panel, sizeof(AreaStatsData));
    if (!stored || !d)
        return;
    AreaStatsOptions o = *stored; // the render thread may edit it meanwhile
    u64 now = stats_pass_clock.tick();
    if (!areastats_due(&o, d, now, forced))
        return;
    u8 mask = exclude_mask(o.exclude);
    // Stamped before the walks, so their time and the pacing sleeps count towards the interval.
    d->last_rebuild = now;
    d->exclude_mask = mask;
    // Starts as zeroes, and members that are not walked keep them.
    auto* blocks = (DamageBlock*)zeroed(m->count * sizeof(DamageBlock));
    if (!blocks)
        return;
    DamageBlock self_block = {};
    int self_only = o.self_only && m->self != cs->none_agent;
    // A hidden window skips the walks but is still published, with its rows present and their
    // tallies zero. Without a visibility function the window counts as hidden.
    if (p.areastats_is_visible && p.areastats_is_visible(panel)) {
        if (shares(shared, mask, &o, self_only)) {
            memcpy(blocks, shared->blocks, m->count * sizeof(DamageBlock));
            self_block = shared->self_block;
            stats_pass_report.areastats_shared++;
        } else {
            if (self_only)
                tallies_paced(cs, m->self, &o, mask, forced, &self_block);
            else if (o.squad_fight)
                squad_tallies_paced(cs, m, &o, mask, forced, blocks);
            else
                for (u32 i = 0; i < m->count; i++)
                    tallies_paced(cs, m->agents[i], &o, mask, forced, &blocks[i]);
            keep(shared, mask, &o, self_only, blocks, &self_block, m->count);
        }
    }
    publish_areastats(cs, panel, d, &o, m, blocks, &self_block);
    heap_free(blocks);
    stats_pass_report.areastats_rebuilt++;
}

static void areastats_step(CombatState* cs, const PassMembers* m, u32 forced)
{
    if (!stats_window_points.params || !stats_window_points.data)
        return;
    WindowList w = collect_windows(cs, STATS_LIST_AREASTATS);
    SharedTallies shared = {};
    for (u32 i = 0; i < w.count; i++)
        rebuild_areastats(cs, w.panels[i], m, forced, &shared);
    heap_free(shared.blocks);
    free_windows(&w);
}

// --- Area Buffs -------------------------------------------------------------------

static void publish_areabuffs(CombatState* cs, PanelRecord* panel, AreaBuffsData* d, AreaBuffsRow* rows, u32 count)
{
    before_publish(cs);
    StatsWindowPoints& p = stats_window_points;
    p.registry_lock();
    combat_agents_lock(cs);
    if (still_listed(STATS_LIST_AREABUFFS, panel, d)) {
        // Rows of members removed during the pass are left out.
        u32 kept = 0;
        for (u32 i = 0; i < count; i++)
            if (still_here(cs, rows[i].agent))
                rows[kept++] = rows[i];
        // Closing the gaps leaves stale copies at the end: A, B, C, D without B becomes A, C, D,
        // D, and this clears the second D.
        if (kept < count)
            memset(rows + kept, 0, (count - kept) * sizeof(AreaBuffsRow));
        // The window takes over the new array and rows then names the old one, so the single
        // heap_free below releases the old rows after a swap, or the unused new ones if the window
        // has gone.
        AreaBuffsRow* old = d->rows;
        d->rows = rows;
        d->row_count = kept;
        rows = old;
    }
    heap_free(rows);
    combat_agents_unlock(cs);
    p.registry_unlock();
}

static void rebuild_areabuffs(CombatState* cs, PanelRecord* panel, const PassMembers* m, u32 forced, u64 tick)
{
    StatsWindowPoints& p = stats_window_points;
    auto* stored = (AreaBuffsOptions*)p.params(panel, sizeof(AreaBuffsOptions));
    auto* d = (AreaBuffsData*)p.data(panel, sizeof(AreaBuffsData));
    if (!stored || !d)
        return;
    if (!forced && !(d->last_rebuild + AREABUFFS_INTERVAL_MS < tick))
        return;
    AreaBuffsOptions o = *stored;
    d->last_rebuild = tick;
    d->exclude_mask = exclude_mask(o.exclude);
    BuffTableWork work;
    // One work area serves all the members of this window. Once it has begun, each way out must
    // end it.
    if (!buff_table_work_begin(&work, cs, &o)) {
        logfile_printf("error: buff table rows not rebuilt: no memory for %u skills", cs->skill_count);
        return;
    }
    // Sized for the maximum rather than for the current members, because the block becomes the
    // window's own row array.
    auto* rows = (AreaBuffsRow*)zeroed(AREABUFFS_MAX_ROWS * sizeof(AreaBuffsRow));
    if (!rows) {
        buff_table_work_end(&work);
        return;
    }
    int visible = p.areabuffs_is_visible && p.areabuffs_is_visible(panel);
    for (u32 i = 0; i < m->count; i++) {
        AgentRecord* a = m->agents[i];
        u64 started = begin_unit();
        // A hidden window or a removed member still gets a call, with the flag at 0. Rows of
        // removed members are dropped at publishing.
        areabuffs_build_row_kept(&work, &o, a, visible && still_here(cs, a), &rows[i]);
        end_unit(started, forced);
    }
    buff_table_work_end(&work);
    publish_areabuffs(cs, panel, d, rows, m->count);
    stats_pass_report.areabuffs_rebuilt++;
}

static void areabuffs_step(CombatState* cs, const PassMembers* m, u32 forced, u64 tick)
{
    if (!stats_window_points.params || !stats_window_points.data)
        return;
    WindowList w = collect_windows(cs, STATS_LIST_AREABUFFS);
    for (u32 i = 0; i < w.count; i++)
        rebuild_areabuffs(cs, w.panels[i], m, forced, tick);
    free_windows(&w);
}

// --- details ----------------------------------------------------------------------

// Each window is rebuilt under the details-list lock, so that it cannot be
// removed meanwhile; the lock is left before the pacing sleep, as the frame
// and the self-statistics windows take it too.
static void details_step(CombatState* cs, const PassMembers* m, u32 forced, u64 tick)
{
    StatsWindowPoints& p = stats_window_points;
    if (!p.details_rebuild || !p.details_lock || !p.list_count || !p.list_windows)
        return;
    p.details_lock();
    u32 n = p.list_count(STATS_LIST_DETAILS);
    auto* panels = (PanelRecord**)zeroed(n * sizeof(PanelRecord*));
    u32 count = panels ? p.list_windows(STATS_LIST_DETAILS, panels, n) : 0;
    p.details_unlock();
    for (u32 i = 0; i < count; i++) {
        PanelRecord* panel = panels[i];
        p.details_lock();
        u32 rebuilt = 0;
        // Started after the lock is held, so time spent waiting for it does not lengthen the
        // sleep.
        u64 started = begin_unit();
        // The lock was free since the list was taken, so the window may have closed. Its data is
        // asked for only if it passes the earlier tests; a missing list_contains or is_open counts
        // as a yes.
        if ((!p.list_contains || p.list_contains(STATS_LIST_DETAILS, panel)) && (!p.is_open || p.is_open(panel))
            && p.data(panel, 0))
            rebuilt = p.details_rebuild(panel, forced, tick, m->agents, m->count);
        p.details_unlock();
        // A window that was not rebuilt is not paced, so many idle windows do not slow the pass.
        if (rebuilt) {
            stats_pass_report.details_rebuilt++;
            end_unit(started, forced);
        }
    }
    heap_free(panels);
    (void)cs;
}

// --- Area Graphs ------------------------------------------------------------------

static void graphs_step(CombatState* cs, const PassMembers* m, u32 forced)
{
    StatsWindowPoints& p = stats_window_points;
    if (!p.graphs_build || !p.graphs_publish)
        return;
    // Built without the agent lock, which is then held only for the publishing. A null result
    // means there is nothing to publish.
    void* built = p.graphs_build(cs, forced, m->agents, m->count);
    if (!built)
        return;
    combat_agents_lock(cs);
    p.graphs_publish(built);
    combat_agents_unlock(cs);
    stats_pass_report.graphs_built++;
}

// --- the pass ---------------------------------------------------------------------

void stats_refresh_windows(CombatState* cs)
{
    if (!cs->live_table)
        return;
    stats_pass_report = {};
    // Read and cleared in one atomic step, so a request that arrives later is kept for the next
    // pass and not lost.
    u32 forced = InterlockedExchange((volatile LONG*)&cs->refresh_request, 0) ? 1 : 0;
    cs->refresh_pass_counter = cs->refresh_pass_counter + 1;
    // Both requests come first because they can turn an ordinary pass into a forced one, which
    // ignores the intervals and does not sleep. When both are waiting, the pick is answered last
    // and its entry stays selected.
    answer_back_request(cs, &forced);
    answer_pick_request(cs, &forced);
    // Follows the pick because trimming frees history entries, and the picked one has to stay
    // valid while it is being pinned.
    trim_histories(cs);
    PassMembers members;
    collect_members(cs, &members);
    stats_pass_report.forced = forced;
    stats_pass_report.members = members.count;
    kept_rows_pass_begin();
    areastats_step(cs, &members, forced);
    // Read after Area Stats, whose sleeps may have taken a while. Area Buffs and details share
    // this reading, whereas Area Stats takes a new one for each window.
    u64 tick = stats_pass_clock.tick();
    areabuffs_step(cs, &members, forced, tick);
    details_step(cs, &members, forced, tick);
    graphs_step(cs, &members, forced);
}

static void refresh_pass(void* context)
{
    stats_refresh_windows((CombatState*)context);
}

void stats_refresh_connect()
{
    // Makes a second call do nothing; otherwise the pass would be registered twice.
    static int registered;
    if (registered)
        return;
    registered = 1;
    tick_pass_register(&tick_passes_100ms, refresh_pass, combat_state_get());
}
