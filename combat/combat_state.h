#pragma once
// The one process-wide record of combat: agent containers and lookups, the
// sentinel agents, the skill table and content constants, the name-record
// pools, the message-handler tables and the fight's state. Created once at
// start-up and never freed.
#include <windows.h>
#include "foundation/types.h"

struct AgentRecord;
struct SkillRecord;
struct NameRecord;
struct BlockPool;
struct SlotList;
struct QueuedEvent;

enum { COMBAT_FIRST_AGENT_ID = 2000, COMBAT_NAME_POOLS = 6 };
enum NamePoolIndex { NAME_POOL_SPECIES = 0, NAME_POOL_GADGETS, NAME_POOL_MAPS, NAME_POOL_OTHER_3, NAME_POOL_OTHER_4, NAME_POOL_OTHER_5 };

typedef void (*MessageHandler)(void* message, void* fields);

// Values read from game content at the first frame; 0xFFFF where the game
// gave nothing. Which skill each came from is in its name.
struct ContentConstants {
    u32 categories[10];      // skills 762, 52329, 27737, 31413, 872, 791, 27705, 72113, 72110, 72118
    u32 modifier_words_first[11];  // word 0 of the first game modifier of 20612 … 26766
    u32 modifier_words_second[6];  // word 0 of the second modifier of 45744 … 19426
    u32 modifier_words_third[2];   // word 0 of the third modifier of 45744 and 34659
    u32 fact_value_1001;
    u32 stacking_type_1122, stacking_type_725, stacking_type_718, stacking_type_740, stacking_type_38134;
    u32 type_740, type_762, type_736, type_46587, type_46668;
    u32 formula_slots[7];
    u32 reference_map_types[11];   // maps 73, 1155, 1154, 38, 1099, 96, 95, 968, 899, 1315, 894
    u32 simulation_complete;       // skill 738 had game modifiers
};

// The parts of other subsystems that the producers and the agent passes call.
// Each is null until that subsystem is built in; a null entry counts as
// "nothing known" (alive state unknown, no barrier, no visit).
struct CombatHooks {
    u32 (*life_state)(AgentRecord* agent);                 // 0 alive, 1 dead, 2 downed, 3 unknown
    f32 (*barrier)(AgentRecord* agent, int force);
    f32 (*max_health)(AgentRecord* agent, int force);
    int (*has_defiance_bar)(AgentRecord* agent);
    void (*fight_start)();
    void (*fight_stop)();
    // A departing squad member's fight ends with a forced snapshot.
    void (*end_agent_fight)(AgentRecord* agent);
    // An agent leaving before the fight stops (removed, or out of the squad)
    // goes into the running logs' agent tables while it is still whole.
    void (*log_departing_agent)(AgentRecord* agent);
    // Buff damage estimated for a strike from the source's and from the
    // destination's buff stacks; queued before the strike itself.
    // Other stacks of `skill` on `agent` except `instance_id`; the smallest
    // pending counter among them.
    u32 (*count_stacks)(AgentRecord* agent, u32 skill, u32 instance_id, u32* smallest_pending);
    // Sums the stacks of a buff removed all at once; recomputes buff marks.
    u32 (*sum_durations)(AgentRecord* agent, u32 skill, i64* sum, i32* longest);
    void (*pseudo_hit)(AgentRecord* agent, u32 skill);
    void (*source_estimates)(AgentRecord* src, AgentRecord* dst, SkillRecord* skill);
    void (*destination_estimates)(AgentRecord* src, AgentRecord* dst, SkillRecord* skill);
    // Reports every buff stack of the agent (buff_visit_report_stack) in a mode.
    void (*report_stacks)(AgentRecord* agent, u32 mode);
};

struct CombatState {
    u64 next_agent_id;
    // Lock order, outermost first: the panel registry's lock, this agent-list
    // lock, the fight lock, an agent's own lock. A draw of the statistics
    // windows holds this one while it takes each row's agent lock (and the
    // fight lock for its history menu), so code holding an agent's lock or
    // the fight lock leaves it before it takes this one: a member leaving
    // clears its live slots only after leaving its own lock.
    CRITICAL_SECTION agent_list_lock;
    u16 live_count;
    u8* live_table;  // 65536
    u16* live_list;  // 65536
    AgentRecord* self_shadow;
    AgentRecord* none_agent;
    AgentRecord* spare_sentinel;
    SlotList* departed;
    u8* statechange_marks; // 256
    volatile u64 area_sequence, local_sequence;
    // Lock order: the fight lock after the agent-list lock and before any
    // agent's own lock, never the other way round (stopping a fight takes it
    // and then every agent's lock); code that holds an agent's lock leaves it
    // before it takes the fight lock.
    CRITICAL_SECTION fight_lock;

    u64 fight_start;
    u16 restart_pending;
    u16 mode_pve, mode_map_log, mode_wvw;
    u64 selected_target_id;
    u32 target_mode;
    volatile u32 refresh_request; // non-zero asks the statistics pass for a forced pass

    // Requests of the squad history picker, consumed by the statistics pass.
    volatile u32 history_back_request;
    void* volatile history_pick_request; // SquadHistoryEntry*
    // Stamps the pool copies' cached graph rows as fresh; wide enough that a
    // stamp never comes round again while its copy is still kept.
    u32 refresh_pass_counter;
    volatile u64 range_override_start, range_override_end; // in force while the end is non-zero

    // The stat pages and their sort context; the context words are written
    // only on the render thread, by the Area Stats draw and the comparators.
    struct StatPage* stat_pages; // STAT_PAGE_COUNT entries
    void* graph_labels;
    u16 sort_squad_fight, sort_all_rows, sort_combat_rows;

    NameRecord* map_name;
    NameRecord* target_name;
    NameRecord* name_none;
    NameRecord* name_wvw;
    NameRecord* name_pve;
    BlockPool* gadget_entries;
    SkillRecord* skills;
    u32 skill_count;
    u32* skill_merge_ids; // skill_count + 1 entries, ends with 0
    BlockPool* name_pools[COMBAT_NAME_POOLS];
    char* fixed_texts[10];
    MessageHandler* message_handlers;   // 65536
    MessageHandler* message_handlers_2; // 65536
    f32* level_table;                   // 128
    u8 detail_options[2];
    u8 dispatch_counter;

    AgentRecord* selected_hostile;
    AgentRecord* selected;
    AgentRecord* self;
    AgentRecord* squad_tag;
    u16 map_wvw, map_pve, map_restricted, map_log_map;
    u16 map_record_missing;
    u16 squad_idle;
    u64 message_value_50; // the captured message value that state change 50 carries

    ContentConstants constants;
    u32 gear_kind_values[4]; // kind-34 entries 46762, 48075, 39233, 37039
    u32 size_kind63, size_kind76, size_kind380, size_kind180, size_kind289;
    u32* kind180_values;

    CombatHooks hooks;
    u64 game_tick;           // the game clock's tick (40 ms steps)
    volatile LONG shut_down; // producers stop queueing once set
    volatile LONG producers_in_flight;
};

CombatState* combat_state_get();
void combat_state_construct(CombatState* cs);
// The three sentinel agents, made right after construction.
void combat_state_make_sentinels(CombatState* cs);

AgentRecord* combat_agent_from_game(CombatState* cs, void* game_agent);
AgentRecord* combat_agent_from_game_quick(CombatState* cs, void* game_agent);
AgentRecord* combat_agent_from_character(CombatState* cs, void* character);
AgentRecord* combat_agent_from_character_quick(CombatState* cs, void* character);
AgentRecord* combat_agent_from_game_ref(CombatState* cs, void* object);
AgentRecord* combat_agent_from_instance(CombatState* cs, u16 instance_id);
AgentRecord* combat_self_agent(CombatState* cs);
SkillRecord* skill_record_get(CombatState* cs, u32 id);
AgentRecord* combat_selected_agent(CombatState* cs, int hostile);
u64 combat_selected_target_id(CombatState* cs);

void combat_fight_lock(CombatState* cs);
void combat_fight_unlock(CombatState* cs);
void combat_agents_lock(CombatState* cs);
void combat_agents_unlock(CombatState* cs);
