#pragma once
// AgentRecord: one per agent the game shows (player, other character, gadget,
// attack target). Created and registered on the game's agent-creation hook,
// retired on its removal hook and freed 10 seconds after that, so that
// threads still holding the pointer can finish reading it.
#include <windows.h>
#include "foundation/types.h"

struct CombatState;
struct NameRecord;
struct SkillRecord;
struct BlockPool;

enum { AGENT_NAME_BYTES = 64, AGENT_NO_SLOT = 0xFFFF, AGENT_RELEASE_DELAY_MS = 10000 };
enum { AGENT_KIND_UNREADABLE = 0x8000 };

struct AgentRecord {
    // identity
    u64 id;
    char* name;    // AGENT_NAME_BYTES, UTF-8
    char* account; // AGENT_NAME_BYTES, UTF-8
    NameRecord* name_record;
    u8 player_id[16];
    void* game_agent;
    AgentRecord* master;
    u16 kind;
    u16 instance;
    u16 slot; // AGENT_NO_SLOT while out of the live list
    u16 species;
    u16 subgroup;
    u16 profession;
    u32 elite;

    // flags
    u8 buff_marks[11];
    u8 engaged;
    u8 gear_kind_marks[24];
    u8 squad_member;
    u8 party_state;
    u8 in_range;
    u8 log_kind;
    u8 forced_log;
    u8 state_word;
    u8 name_changed;
    u8 name_known;
    u8 attributes_dirty;
    u8 character_initialised, player_initialised, gadget_initialised, attack_target_initialised;
    u8 name_requested;
    u8 loggable;
    u8 gear_dirty;
    // Already in the running fight's or map's log table; cleared for the
    // live agents when that log starts, and a new record starts clear.
    u8 written_fight_log;
    u8 written_map_log;
    volatile LONG removed; // set once by the first removal

    // state
    // Innermost of the combat locks: taken after the agent-list lock and the
    // fight lock, never before either (see CombatState), and after the
    // overlay's details-list lock (see PanelRegistry).
    CRITICAL_SECTION lock;
    HANDLE release_timer; // INVALID_HANDLE_VALUE until removal
    BlockPool* fight_events;
    BlockPool* pending_ticks;
    BlockPool* throttle;
    u8* trait_set;
    u8* buff_set;
    u32 buff_set_bits;
    u32 trait_set_bits;
    f32* attributes[3]; // base, derived, published: 22 each
    f32 slot_multipliers[19]; // of the gear slots, from the last gear read

    // combat times
    u8 in_combat;
    u64 fight_start;
    u64 last_activity;
    u64 left_combat;

    // activation
    u64 activation_start;
    u32 pseudo_skill;
    u8 activation_pending;
    u8 pseudo_step_done;
    f32 activation_progress;
    SkillRecord* activation_skill;

    // sampling
    u8 sampling;
    u64 next_sample_tick;
    u32 sample_count;

    // polled values; -1.0, minus infinity and 0xFFFF mean unknown
    f32 health_fraction;
    f32 barrier_fraction;
    f32 max_health;
    f32 position[3];
    f32 velocity[3];
    f32 facing[3];
    u16 defiance_state;
    f32 defiance_fraction;
    u16 targetable;
    u16 team;
    i32 frame_sample_mark;

    // last-hit data and windows written by the producers
    u16 last_target_instance;
    u8 last_hit_was_critical;
    u16 defiance_source_instance;
    u64 crowd_control_start;
    u64 crowd_control_end;
    u32 removed_estimator_buff;      // a buff with a hit estimator that just went
    u16 removed_estimator_source;
    u64 removed_estimator_at;

    void* fight_history;
    void* details_window;
    // The window whose name click opened the details window: a click there
    // closes it, a click in another window opens it from that one.
    void* details_opener;

    // statistics windows: set by the statistics pass and the Area Stats draw
    u8 in_combat_at_refresh;
    f32 sort_key;                    // written by the page comparators
    const struct StatBlock* sort_stats;     // the row's folded copy while a window sorts
    const struct DamageBlock* sort_damage;  // the row's tallies while a window sorts
    f32 row_value, bar_value;

    // written by the message hooks, without the agent's lock
    u8 pseudo_activation;      // a species pseudo activation (23275) runs
    u64 species_pseudo_hit_at; // the last species pseudo hit
    u64 last_downed_at;
    u32 frame_last_seen;       // the game frame of the last per-frame sample
    u32 frame_sample_sum;      // this frame's sum of the samples' values
    u32 frame_sample_sum_previous;

    // game-state polling
    u8 moving;             // from the last buff sample
    u8 potential_log_kind; // a gadget's, taken as log_kind while near the local player
    u16 pseudo_hit_dispatch; // the game message whose pseudo hit was queued
    u64 last_derived_tick;   // game tick of the last derived-attribute update
    u64 last_state_poll;
    u64 last_combat_tick_event;
    f32 combat_seconds, idle_seconds;
    f32 combat_movement, idle_movement;
    u32 minions_counting, minions_visible_counting; // this pass
    u32 minions, minions_visible;                   // the last pass
    u64 build_fingerprint;
};

// A squad member that left: kept so that a returning player takes back its
// agent id, history and statistics.
struct DepartedMember {
    u64 save_tick;
    u8 player_id[16];
    u64 agent_id;
    void* fight_history;
    void* details_window;
};

void agent_construct(AgentRecord* agent);
AgentRecord* agent_new();
// 1 when the agent went into the live containers. Instance id 0 is the none
// agent's and is never registered: the caller then frees the record.
int agent_register(AgentRecord* agent, u16 instance_id);
// Retires the agent and frees it AGENT_RELEASE_DELAY_MS later; a second call
// for the same record does nothing.
void agent_remove(AgentRecord* agent);
void agent_destroy(AgentRecord* agent);
// Polled values back to "unknown", as at registration.
void agent_reset_polled_values(AgentRecord* agent);

// Squad membership changes of a player agent (the identity pass calls these).
void agent_join_squad(AgentRecord* agent, const u8 player_id[16], const char* name, const char* account, u16 subgroup);
void agent_leave_squad(AgentRecord* agent);
// A departed member may return for disconnected_history_time minutes; the
// 100 ms pass drops it a minute after that.
int combat_restore_departed(const u8 player_id[16], DepartedMember* out);
// Frees fight data that an agent no longer carries, once no event being
// processed can still be writing into it.
void agent_fight_retire(void* data);
void combat_drop_departed();

int agent_is_live(CombatState* cs, const AgentRecord* agent);
int agent_is_self(CombatState* cs, AgentRecord* agent);
void agent_lock(AgentRecord* agent);
void agent_unlock(AgentRecord* agent);
int agent_has_buff(const AgentRecord* agent, u32 skill);
void agent_set_buff(AgentRecord* agent, u32 skill, int on);
int agent_has_trait(const AgentRecord* agent, u32 trait);
void agent_set_trait(AgentRecord* agent, u32 trait, int on);
u32 agent_kind_id(const AgentRecord* agent);

// Identity passes, once per game frame for every live agent: kind, species,
// master, squad membership and the placeholder names ("ch%u-%u", "gd%u-%u",
// "at%u-%u-%u") until the game's name arrives.
void agent_update_kind(AgentRecord* agent);
void agent_update_character(AgentRecord* agent);
void agent_update_gadget(AgentRecord* agent);
void agent_update_attack_target(AgentRecord* agent);
void agent_update_player(AgentRecord* agent, void* character);
// A name the game keeps in UTF-16, as UTF-8 in out (AGENT_NAME_BYTES) cut on
// a whole character; empty when it cannot be read. 1 when a name was read.
int agent_name_from_game(const wchar_t* text, char* out);
// A UTF-8 text as an agent's name: cut on a whole character.
void agent_name_set(AgentRecord* agent, const char* text);
