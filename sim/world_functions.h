#pragma once
// The game functions the add-on calls, as the world answers them. The game's
// code (game_sites.S, game_functions.cpp) reaches them through one table that
// the program installs at start (sim_world_install), so that the same code
// also serves a test that maps gamesim.exe beside itself and installs its own
// world: the mapped image then runs its real entry code into that world.
// Every entry follows the Windows x64 convention.
#include "foundation/types.h"

struct SimWorldFunctions {
    void* (*agent_from_id)(u64 instance_id);
    void* (*get_context)();
    u64 (*attach_thread)(u64 a, u64 b, u64 c, u64 d);
    void* (*get_roster)(void* player);
    u64 (*roster_entry_is_member)(void* entry);
    void* (*get_squad)();
    const wchar_t* (*guild_get_name)(void* guild);
    void* (*content_lookup_b)(void* tables, u64 kind, u64 id);
    void* (*content_lookup)(void* tables, u64 kind, u64 id);
    f32 (*item_attribute_scale)(void* item_def, u64 slot, u64 value);
    u64 (*skill_read_timings)(void* work, void** def_place, u64 pass);
    void* (*text_from_id)(u64 text_id, u64 zero);
    u64 (*text_decode)(void* token, void* completion, void* request);
    u32 (*get_build)();
    u64 (*get_ping)(u32* current, u32* reference);
    u64 (*get_frame_rate)(u64 a, u64 b);
    void* (*profession_name_text)(u64 profession, u64 elite);
};

// The world's own table (world_objects.cpp).
extern const SimWorldFunctions world_functions;

extern "C" {
// In game_functions.cpp: which table the game's entry code uses; null
// answers as a game with nothing loaded.
void sim_world_install(const SimWorldFunctions* table);
}

// The game's code sites the world passes, as the running program has them
// (its own game_sites.S, or those of a mapped image in a test): each entry is
// the sim_<name> function of game_sites.h.
typedef void (*SimSiteCombatFlag)(void*, u64);
typedef void (*SimSiteStateMessage)(void*, u16);
typedef void (*SimSiteDispatch)(void*, void*, void (*)(void*, void*));
typedef void (*SimSiteDispatchSecond)(u16*, u64);
typedef void (*SimSiteKind180)(void*, float);
template <typename T> using SimSiteType = T;

#define SIM_SITE_LIST(X) \
    X(game_tick, void (*)(u32)) \
    X(agent_created, void (*)(u16)) \
    X(agent_removed, void (*)(void*)) \
    X(selection_changed, void (*)(void*)) \
    X(buff_activated, void (*)(void*)) \
    X(buff_reset, void (*)(void*)) \
    X(buff_changed, void (*)(void*)) \
    X(buff_removed_single, void (*)(void*)) \
    X(agent_combat_flag, SimSiteCombatFlag) \
    X(capture_header_value, void (*)(u64)) \
    X(capture_skill_timing_table, void (*)(void*)) \
    X(agent_state_message, SimSiteStateMessage) \
    X(agent_frame_sample, void (*)(void*)) \
    X(map_loaded, void (*)(u32)) \
    X(ui_state, void (*)(u64)) \
    X(buff_applied, void (*)()) \
    X(buff_removed_all, void (*)()) \
    X(located_event, void (*)()) \
    X(located_event_id, void (*)()) \
    X(species_pseudo_activation, void (*)()) \
    X(agent_value_message, void (*)()) \
    X(capture_message_value, void (*)()) \
    X(server_clock, void (*)()) \
    X(message_value_event, void (*)()) \
    X(dispatch_a, SimSiteDispatch) \
    X(dispatch_b, SimSiteDispatch) \
    X(dispatch_second, SimSiteDispatchSecond) \
    X(local_combat_text, void (*)(void*)) \
    X(floating_text_filter, void (*)(void*)) \
    X(record_kind180_value, SimSiteKind180)

struct SimSites {
#define SIM_SITE_FIELD(name, type) SimSiteType<type> name;
    SIM_SITE_LIST(SIM_SITE_FIELD)
#undef SIM_SITE_FIELD
};
extern SimSites world_sites;
