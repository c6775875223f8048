#pragma once
// The game clock (a running estimate of the game's 40 ms tick from the ticks
// it reports), the server time, and the class flags of the current map.
//
// The clock is written on game threads by the tick, map-load and
// server-clock hooks and read everywhere without a lock, one word at a time.
#include "foundation/types.h"

struct CombatState;

enum { GAME_TICK_MS = 40, UNIX_TIME_OF_2001 = 978307200 };

// A tick the game reported; tick 0 (a map load) clears the clock.
void game_clock_update(u32 tick);
void game_clock_update_at(u32 tick, u64 now);
// Both samples, the latest tick and the tick epoch gone (the local player left).
void game_clock_clear();
// The server-clock message: seconds since 2001-01-01.
void game_server_clock_update(u32 seconds_since_2001);
void game_server_clock_update_at(u32 seconds_since_2001, u64 now, i64 unix_now);
// The map-load message: the map id and its two further values.
void game_map_loaded(u16 map_id, u16 value_a, u16 value_b);
// The u32 that the map-load message's record carries (the combat log's tick
// epoch event reports it).
void game_map_load_value(u32 value);
struct LogHeaderValues;
// What the combat log's header reports of the game: the captured header
// value, the game's build, the map-load values, the map id and the tick epoch.
void game_log_header_values(LogHeaderValues* out);

// Ticks per second between the two samples; 0 without both.
f32 game_tick_rate();
// The game tick now: the first 400 ms after the latest reported tick at the
// measured speed, the rest at 40 ms per tick; 0 while the clock is clear.
u32 game_tick_now();
u32 game_tick_now_at(u64 now);
// Unix seconds by the server's clock, or by ours without one.
u32 game_server_time_now();
u32 game_server_time_now_at(u64 now, i64 unix_now);
// Refreshes CombatState's copy of the game tick that agents are stamped with.
void game_tick_publish(CombatState* cs);

u16 game_map_id();
// The type of the map's content record; 0 without one.
u32 game_map_type();
int game_map_is_wvw();
int game_map_is_restricted();
// Map classes and name, from the map's content record; the map log starts
// on a map-log map when saving it is enabled. Run when the local player's
// agent is set up.
void combat_map_state_update(CombatState* cs);
// 1 when the game shows its UI and the local player's agent is in the world.
int game_state_allows_ui();
