#pragma once
// The fight: its lists, its target, the squad history, the save decision and
// the connection points to the parts of the system built elsewhere (event
// lines, the save thread).
//
// Lock order: the fight lock (CombatState::fight_lock) is always taken before
// any agent's own lock, never the other way round. Code holding an agent's
// lock that needs the fight lock leaves the agent's lock first.
#include <windows.h>
#include "foundation/settings.h"
#include "foundation/types.h"
#include "combat/stat_block.h"

struct AgentRecord;
struct BlockPool;
struct CombatState;
struct NameRecord;
struct QueuedEvent;
struct SkillRecord;

enum {
    FIGHT_TEXT_CHARS = 384,
    HISTORY_MAX_MEMBERS = 50,
    FIGHT_IDLE_GRACE_MS = 2000,
    LOG_KIND_MAP = 2,
    LOG_KIND_FIGHT = 3,
};

// The settings this part reads live in MainState's SettingsBlock.
SettingsBlock* fight_settings();

struct HistoryMember {
    u64 agent_id;
    StatBlock stats;
};

struct SquadHistoryEntry {
    u64 time_filed;
    BlockPool* squad_events; // owned
    SquadHistoryEntry* older;
    u64 fight_start;
    u64 last_activity;
    char start_time[16];
    char duration[16];
    char target_name[64];
    f32 fight_seconds;
    u32 count;
    HistoryMember members[HISTORY_MAX_MEMBERS];
};

#pragma pack(push, 1)
struct LogAgentEntry {
    u64 id;
    u32 kind_id;
    u32 elite;
    i16 attr_a; // see combat_write_log_agent
    i16 attr_b;
    i16 attr_c;
    i16 size_second;
    i16 attr_d;
    i16 size_first;
    char name[64];
    u8 squad;
    u8 engaged;
    u16 reserved;
};
#pragma pack(pop)
static_assert(sizeof(LogAgentEntry) == 96, "log agent entries are 96 bytes");

// One log to save; the save code owns it (and its lists and buffers) from the
// hand-over on.
struct LogSaveJob {
    i64 stop_time;
    BlockPool* events;
    BlockPool* agents;
    u32 target_mode;
    u32 species_id;
    u32 run_on_species_id;
    NameRecord* subject_name;
    wchar_t* player_name; // FIGHT_TEXT_CHARS
    wchar_t* guild_text;  // FIGHT_TEXT_CHARS
    wchar_t* path;        // 260
    void* game_context;
};
// Frees a job the save code never took.
void log_save_job_free(LogSaveJob* job);

// The values the header events carry, read from the game.
struct LogHeaderValues {
    u64 header_value;
    u64 game_build;
    u64 map_value;
    u64 map_id;
    u64 message_value;
    u64 tick_epoch;
    u32 map_load_value;
};

// Everything outside this part that fight processing asks for or hands on.
// Null entries behave as "nothing there".
struct FightHooks {
    u64 (*now)();          // the event clock (tick_now); tests inject their own
    i64 (*unix_now)();     // wall clock, Unix seconds (time)
    u32 (*server_time)();  // the game's server clock, Unix seconds
    u8 (*iff)(AgentRecord* a, AgentRecord* b);
    u8 (*facing_angle)(AgentRecord* a, AgentRecord* b);
    int (*is_moving)(AgentRecord* agent);
    int (*is_downed)(AgentRecord* agent);
    int (*level_is_one)(AgentRecord* agent);
    int (*has_health_structure)(AgentRecord* agent);
    u16 (*squad_subgroup)(AgentRecord* agent); // 1 without a squad
    void (*self_texts)(wchar_t* name, wchar_t* guild, u32 chars);
    void (*header_values)(LogHeaderValues* out);
    void* (*game_context)();
    // The per-frame identity pass of one agent (kind, names, master, squad).
    void (*update_identity)(AgentRecord* agent);
    // A player killed by a ticking buff: its pending buff ticks are flushed
    // into events before the kill is credited (the buff-tick records' own
    // code does the moving, capping and queueing).
    void (*flush_buff_ticks_on_kill)(AgentRecord* agent, SkillRecord* skill);
    // The agent's two size values as the log's agent table keeps them.
    void (*size_values)(AgentRecord* agent, f32* first, f32* second);
    // Event lines of the in-game log; 0 when nothing to show.
    u32 (*format_line)(QueuedEvent* event, AgentRecord* actor, AgentRecord* other, char* out, u32 size);
    u32 (*format_local_line)(const QueuedEvent* event, AgentRecord* source, AgentRecord* destination, char* out, u32 size);
    // The save thread: takes the job, or returns 0 and the job is freed here.
    int (*log_save_start)(LogSaveJob* job);
};
FightHooks* fight_hooks();
u64 fight_now();
i64 fight_unix_now();

struct FightState {
    // The fight's event lists (these four) are changed only under the fight
    // lock, and only by appends while they are the fight's: an append under
    // it needs no pool lock of the list's own (block_pool_push_sole_writer).
    // A list handed on (to the save thread, the history) is replaced first.
    BlockPool* squad_events;
    BlockPool* deferred_events;
    BlockPool* fight_log;
    BlockPool* fight_log_agents;
    BlockPool* map_log;
    BlockPool* map_log_agents;
    i64 fight_start_time;
    i64 map_log_start;
    u32 target_species;
    u32 second_species;
    u64 target_agent_id;
    u16 enemy_players_engaged;
    u16 boss_interact;
    u16 first_squad_damage;
    volatile u16 first_squad_damage_due;
    u64 last_activity;
    wchar_t* self_name_text;
    wchar_t* guild_text;
    SquadHistoryEntry* history;
    SquadHistoryEntry* history_selected; // null while none; the only record of the selection
    u32 kill_counts[2];
    f32 squad_markers[8][3];
    f32 fight_clock;
    u32 squad_size_last_pass;
};
FightState* fight_state_get();
// Makes the lists and buffers; after combat_state_construct.
void fight_state_construct(FightState* fs);

// Processing on the worker thread.
void combat_fill_event(CombatState* cs, QueuedEvent* event, AgentRecord* src, AgentRecord* dst);
void combat_process_event(CombatState* cs, QueuedEvent* event);
void combat_process_local_event(CombatState* cs, QueuedEvent* event);
void combat_apc_area_event(void* event);
void combat_apc_local_event(void* event);
// An extension's 64-byte event, copied and queued; 0 when the worker refused.
int event_queue_from_extension(const void* event64);
// Points the producers' sinks at the worker queue.
void combat_processing_connect();
// Hands one processed event to the extensions (agent_info.h); src and dst
// null deliver it without agent descriptions.
void combat_deliver_area_event(CombatState* cs, QueuedEvent* event, AgentRecord* src, AgentRecord* dst);
void combat_deliver_local_event(CombatState* cs, QueuedEvent* event, AgentRecord* src, AgentRecord* dst);

// The fight lifecycle.
void combat_fight_start(CombatState* cs);
void combat_frame_update(CombatState* cs);
void combat_fight_stop(CombatState* cs);
void combat_write_log_header(CombatState* cs, BlockPool* pool, u32 kind);
int combat_write_log_agent(CombatState* cs, AgentRecord* agent, BlockPool* agents, BlockPool* events, int map_log);
void combat_add_history_entry(CombatState* cs);
void combat_trim_squad_history(CombatState* cs);
void combat_map_log_start(CombatState* cs);
void combat_map_log_save(CombatState* cs, NameRecord* subject);
void combat_reset_all_stats(CombatState* cs);
void combat_reset_squad_stats(CombatState* cs);

// What the save decision looks at, and what it decides.
struct FightFacts {
    u32 seconds;
    u16 mode_pve, mode_map_log, mode_wvw;
    u32 squad_members;
    u32 enemies;
    u32 squad_size_last_pass;
    u16 boss_interact;
    u16 enemy_players_engaged;
};
struct SaveDecision {
    int save;             // write the log
    int history;          // file the fight into the squad history
    const char* failed;   // the first unmet condition, null when saved
};
SaveDecision fight_save_decide(const SettingsBlock* s, const FightFacts* f);
// The in-game line for a log not saved, into out.
void fight_not_saved_line(const char* failed, char* out, u32 size);

// Queues a state change of the fight itself (src a value, dst an agent or
// none); the worker processes it after whatever it is processing now.
enum FightEventFlags : u32 { FE_NOT_LOGGED = 1, FE_NOT_FOR_EXTENSIONS = 2, FE_LOCAL_DELIVERY = 4 };
void fight_queue_state(CombatState* cs, u8 code, u64 src_value, AgentRecord* dst, i32 value, i32 buff_dmg, u8 angle,
                       u32 flags);

// Calls visit on every live agent but the none agent, in live-list order.
AgentRecord* combat_live_agent_at(CombatState* cs, u32 slot);
u32 combat_live_slots(CombatState* cs);
template <typename Visit>
void combat_for_each_live(CombatState* cs, Visit visit)
{
    u32 slots = combat_live_slots(cs);
    for (u32 slot = 0; slot < slots; slot++)
        if (AgentRecord* a = combat_live_agent_at(cs, slot))
            visit(a);
}
