/*
 * Turns the ticks and server seconds the game reports into running estimates, and sorts the
 * current map into classes. Each reported tick becomes the latest tick and, when enough time has
 * passed, one of two spaced samples; the estimate runs on from the latest tick at the speed the
 * samples give. Server time runs on in the same way from the last reported seconds. The map id
 * stored at map load is the key for the content lookup behind the map classes, so it has to be set
 * before combat_map_state_update runs. The state is shared through MainState, while the map
 * classes go to CombatState.
 */
#include "combat/game_clock.h"
#include <ctime>
#include "combat/agent.h"
#include "combat/combat_state.h"
#include "combat/fight_state.h"
#include "combat/name_pool.h"
#include "combat/name_queue.h"
#include "combat/skill_table.h"
#include "foundation/clock.h"
#include "host/game_functions.h"
#include "host/game_memory.h"
#include "foundation/main_state.h"

enum {
    SAMPLE_KEEP_MS = 200,     // a newer tick within this keeps the latest sample
    SAMPLE_SPACING_MS = 300,  // the previous sample is replaced only when this much older
    EXTRAPOLATE_MS = 400,     // estimated at the measured speed, later at 40 ms a tick
    GAME_UI_HIDDEN = 10,
    SELF_IN_WORLD_BIT = 0x20,
    MAP_RESTRICTED_ID = 350,
};

static GameClockState* game_clock()
{
    return &main_state_get()->game_clock;
}

// Zero receipts mean "no tick" and "no sample" to the readers. The server clock and the map values
// are left as they are, since they do not depend on ticks.
void game_clock_clear()
{
    GameClockState* c = game_clock();
    c->latest_tick_receipt = 0;
    c->latest_tick = 0;
    c->sample_receipt[0] = c->sample_receipt[1] = 0;
    c->sample_tick[0] = c->sample_tick[1] = 0;
    c->tick_epoch = 0;
}

void game_clock_update_at(u32 tick, u64 now)
{
    GameClockState* c = game_clock();
    if (tick == 0) {
        game_clock_clear();
        return;
    }
    // Renewed on every nonzero report, even when the samples below stay, so the estimate starts
    // from the freshest tick.
    c->latest_tick = tick;
    c->latest_tick_receipt = now;
    if (c->sample_receipt[0] && now - c->sample_receipt[0] <= SAMPLE_KEEP_MS)
        return;
    // Keeps the pair far enough apart to measure a speed. Reports at 1000, 1240, 1480 and 1720 ms
    // give the pairs (1000, none), (1240, 1000), (1480, 1000) and (1720, 1480): at 1480 the old
    // pair is only 240 ms apart, so the previous sample stays.
    if (!c->sample_receipt[1] || c->sample_receipt[0] - c->sample_receipt[1] > SAMPLE_SPACING_MS) {
        c->sample_tick[1] = c->sample_tick[0];
        c->sample_receipt[1] = c->sample_receipt[0];
    }
    c->sample_tick[0] = tick;
    c->sample_receipt[0] = now;
    // The clock value at which tick 0 would have fallen at nominal speed: tick 1000 at 100000 ms
    // gives 60000. The cast comes first so that the product is taken in 64 bits.
    c->tick_epoch = now - (u64)tick * GAME_TICK_MS;
}

void game_clock_update(u32 tick)
{
    game_clock_update_at(tick, tick_now());
}

void game_server_clock_update_at(u32 seconds_since_2001, u64 now, i64 unix_now)
{
    GameClockState* c = game_clock();
    c->server_seconds = seconds_since_2001;
    c->server_receipt = now;
    // Seconds our clock is ahead of the server's; when ours is behind by 3, the u32 wraps to
    // 0xFFFFFFFD.
    c->server_offset = (u32)(unix_now - (i64)seconds_since_2001 - UNIX_TIME_OF_2001);
}

void game_server_clock_update(u32 seconds_since_2001)
{
    game_server_clock_update_at(seconds_since_2001, tick_now(), (i64)time(nullptr));
}

void game_map_loaded(u16 map_id, u16 value_a, u16 value_b)
{
    GameClockState* c = game_clock();
    c->map_id = map_id;
    c->map_values[0] = value_a;
    c->map_values[1] = value_b;
}

void game_map_load_value(u32 value)
{
    game_clock()->map_load_value = value;
}

void game_log_header_values(LogHeaderValues* out)
{
    const GameClockState* c = game_clock();
    out->header_value = main_state_get()->captured_header_value;
    out->game_build = game_get_build();
    out->map_value = c->map_values[0];
    out->map_id = c->map_id;
    out->tick_epoch = c->tick_epoch;
    out->map_load_value = c->map_load_value;
}

static int both_samples(const GameClockState* c)
{
    // Callers subtract the receipts and game_tick_rate divides by the result, so equal or reversed
    // receipts count as no pair.
    return c->sample_receipt[0] && c->sample_receipt[1] && c->sample_receipt[0] > c->sample_receipt[1];
}

f32 game_tick_rate()
{
    const GameClockState* c = game_clock();
    if (!both_samples(c))
        return 0.0f;
    // The subtraction is taken in u32, so a tick counter that wrapped between the samples still
    // gives the right distance. 30 ticks in 1200 ms make 25 per second.
    f64 ticks = (f64)(u32)(c->sample_tick[0] - c->sample_tick[1]);
    f64 ms = (f64)(c->sample_receipt[0] - c->sample_receipt[1]);
    return (f32)(ticks / ms * 1000.0);
}

u32 game_tick_now_at(u64 now)
{
    const GameClockState* c = game_clock();
    if (!c->latest_tick_receipt)
        return 0;
    // Without two samples the game's nominal speed stands in.
    u64 ms_per_tick = GAME_TICK_MS;
    if (both_samples(c)) {
        // Whole milliseconds, rounded down: 1210 ms over 30 ticks gives 40. Equal ticks count as
        // one, which avoids dividing by zero.
        u32 ticks = c->sample_tick[0] - c->sample_tick[1];
        ms_per_tick = (c->sample_receipt[0] - c->sample_receipt[1]) / (ticks > 1 ? ticks : 1);
    }
    // More ticks than milliseconds round down to 0, which would be a divisor below.
    if (ms_per_tick < 1)
        ms_per_tick = 1;
    // With latest tick 5000, 50 ms per tick and 1000 ms elapsed, the first 400 ms add 8 ticks and
    // the other 600 ms add 15 at nominal speed, giving 5023. A now older than the receipt counts
    // as no time elapsed instead of wrapping.
    u64 elapsed = now > c->latest_tick_receipt ? now - c->latest_tick_receipt : 0;
    u64 early = elapsed < (u64)EXTRAPOLATE_MS ? elapsed : (u64)EXTRAPOLATE_MS;
    u64 late = elapsed > EXTRAPOLATE_MS ? (elapsed - EXTRAPOLATE_MS) / GAME_TICK_MS : 0;
    return c->latest_tick + (u32)(early / ms_per_tick) + (u32)late;
}

u32 game_tick_now()
{
    return game_tick_now_at(tick_now());
}

void game_tick_publish(CombatState* cs)
{
    cs->game_tick = game_tick_now();
}

u32 game_server_time_now_at(u64 now, i64 unix_now)
{
    const GameClockState* c = game_clock();
    if (!c->server_receipt)
        return (u32)unix_now;
    // Only full seconds since the receipt count: 100 reported 2500 ms ago gives 102 plus the 2001
    // offset.
    return c->server_seconds + (u32)((now - c->server_receipt) / 1000) + UNIX_TIME_OF_2001;
}

u32 game_server_time_now()
{
    return game_server_time_now_at(tick_now(), (i64)time(nullptr));
}

u16 game_map_id()
{
    return game_clock()->map_id;
}

static void* map_record()
{
    return game_content_lookup(CONTENT_MAP, game_map_id());
}

u32 game_map_type()
{
    void* map = map_record();
    return map ? game_mapdef_get_type(map) : 0;
}

// Reference maps, in the order of the content constants.
enum { REF_MAP_LOG = 2, REF_WVW_FIRST = 3, REF_WVW_LAST = 9, REF_RESTRICTED = 10 };

static int type_is_reference(CombatState* cs, u32 type, int index)
{
    // game_map_type gives 0 for a map without a record, which would otherwise equal a reference
    // still at 0.
    u32 ref = cs->constants.reference_map_types[index];
    // An unread reference (0 or 0xFFFF) matches nothing.
    return ref != 0 && ref != 0xFFFF && type == ref;
}

int game_map_is_wvw()
{
    CombatState* cs = combat_state_get();
    u32 type = game_map_type();
    for (int i = REF_WVW_FIRST; i <= REF_WVW_LAST; i++)
        if (type_is_reference(cs, type, i))
            return 1;
    return 0;
}

int game_map_is_restricted()
{
    return type_is_reference(combat_state_get(), game_map_type(), REF_RESTRICTED) || game_map_id() == MAP_RESTRICTED_ID;
}

void combat_map_state_update(CombatState* cs)
{
    void* map = map_record();
    if (!map) {
        // Only the flag changes here: the classes and the name keep the values of the last map
        // that had a record.
        cs->map_record_missing = 1;
        return;
    }
    cs->map_record_missing = 0;
    cs->map_wvw = (u16)game_map_is_wvw();
    cs->map_restricted = (u16)game_map_is_restricted();
    // PvE is whatever the two classes above leave over, so both must be set first.
    cs->map_pve = !cs->map_wvw && !cs->map_restricted;
    cs->map_log_map = (u16)type_is_reference(cs, game_mapdef_get_type(map), REF_MAP_LOG);
    cs->map_name = combat_get_name_record(cs, game_map_id(), game_mapdef_get_name_text(map), NAME_TARGET_RECORD,
                                          cs->name_pools[NAME_POOL_MAPS]);
    FightState* fs = fight_state_get();
    // A nonzero start time stands for a map log already running, so a repeated call for the same
    // map does not start another.
    if (cs->map_log_map && main_state_get()->settings.boss_encounter_savemap && !fs->map_log_start)
        combat_map_log_start(cs);
}

int game_state_allows_ui()
{
    CombatState* cs = combat_state_get();
    if (main_state_get()->game_ui_state == GAME_UI_HIDDEN || cs->self == cs->none_agent || !cs->self)
        return 0;
    // The flag reader gives all bits set for an object it cannot read: a
    // local player's agent that has gone would show the UI.
    if (!agent_is_live(cs, cs->self))
        return 0;
    return (game_agent_get_flags(cs->self->game_agent) & SELF_IN_WORLD_BIT) != 0;
}
