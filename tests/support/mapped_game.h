#pragma once
// The simulated game mapped into this program with the add-on's combat side
// inside it: gamesim.exe at its fixed base, a world of this program's own
// installed into it, the combat records made as start-up makes them, and
// (once attached) the real pattern scan with the add-on's own callbacks on
// every game-facing site and its message handlers in the dispatch table.
// Header only: a program that includes it links gamesim_world.
#include <windows.h>
#include <cstring>
#include <map>
#include <string>
#include "combat/combat_state.h"
#include "combat/detour_targets.h"
#include "combat/fight_state.h"
#include "combat/message_context.h"
#include "combat/name_queue.h"
#include "combat/skill_table.h"
#include "foundation/heap.h"
#include "foundation/message_log.h"
#include "host/hook_descriptor.h"
#include "foundation/main_state.h"
#include "sim/world_functions.h"
#include "sim/world_objects.h"
#include "tests/support/gamesim_image.h"

struct MappedGame {
    u8* base;
    std::map<std::string, u32> functions;
    bool attached;
};

// Skill records up to past the pseudo skills, each with a cast time so that
// an activation start does not end at once.
enum { MAPPED_GAME_SKILLS = 24000 };

inline void mapped_game_make_records()
{
    CombatState* cs = combat_state_get();
    if (cs->live_table)
        return;
    MainState* ms = main_state_get();
    ms->worker_thread_handle = INVALID_HANDLE_VALUE;
    combat_state_construct(cs);
    fight_state_construct(fight_state_get());
    msglog_construct(msglog_get());
    name_queue_construct(name_queue_get());
    combat_state_make_sentinels(cs);
    cs->skills = (SkillRecord*)heap_alloc(MAPPED_GAME_SKILLS * sizeof(SkillRecord));
    memset(cs->skills, 0, MAPPED_GAME_SKILLS * sizeof(SkillRecord));
    for (u32 i = 0; i < MAPPED_GAME_SKILLS; i++) {
        cs->skills[i].id = i;
        cs->skills[i].cast_time = 1.0f;
        cs->skills[i].timings_read = 1;
    }
    cs->skill_count = cs->size_kind63 = MAPPED_GAME_SKILLS;
    cs->skill_merge_ids = (u32*)heap_alloc((MAPPED_GAME_SKILLS + 1) * sizeof(u32));
    memset(cs->skill_merge_ids, 0, (MAPPED_GAME_SKILLS + 1) * sizeof(u32));
}

// Maps the game and points its entry code at this program's world (which
// world_init has made). False when the game is not built.
inline bool mapped_game_open(MappedGame& g)
{
    g = MappedGame();
    g.functions = gamesim_read_listing().functions;
    HMODULE module = gamesim_load();
    if (!module || !g.functions.count("sim_world_install"))
        return false;
    if (!gamesim_prepare_attach((u8*)module))
        return false;
    g.base = (u8*)module;
    mapped_game_make_records();
    typedef void (*InstallFn)(const SimWorldFunctions*);
    ((InstallFn)(void*)(g.base + g.functions["sim_world_install"]))(&world_functions);
#define MAPPED_GAME_SITE(name, type) world_sites.name = (SimSiteType<type>)(void*)(g.base + g.functions["sim_" #name]);
    SIM_SITE_LIST(MAPPED_GAME_SITE)
#undef MAPPED_GAME_SITE
    return true;
}

// The add-on's hooks on the game's sites and its handlers in the dispatch
// table, as start-up and the first frame leave them.
inline void mapped_game_attach(MappedGame& g)
{
    combat_observation_connect();
    pattern_attach_all(pattern_fill_table);
    combat_install_message_handlers(combat_state_get());
    g.attached = true;
}

// The game announces an agent it already has, as on its first frame.
inline void mapped_game_announce(SimAgent* a)
{
    a->present = true;
    world_sites.agent_created(a->spec.instance);
}
