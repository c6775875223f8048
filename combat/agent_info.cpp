/*
 * Turns an agent's current state into the flat description extensions receive, and holds the table
 * of callbacks that combat code tests for null before calling.
 */
#include "combat/agent_info.h"
#include "combat/agent.h"
#include "combat/agent_state.h"
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "foundation/main_state.h"

ExtensionHandover extension_handover;

int extensions_want_combat()
{
    // Read through volatile so that each call loads the flag again and a change made by another
    // thread is noticed.
    return *(volatile u32*)&main_state_get()->ext_wants_combat != 0;
}

static int is_character(const AgentRecord* a)
{
    return a->kind == AGENT_KIND_PLAYER || a->kind == AGENT_KIND_CHARACTER;
}

void agent_fill_info(CombatState* cs, AgentRecord* agent, AgentInfo* info)
{
    *info = AgentInfo{};
    int player = agent->kind == AGENT_KIND_PLAYER;
    info->name = agent->name;
    info->id = agent->id;
    info->prof = agent_kind_id(agent);
    info->elite = player ? agent->elite : 0xFFFFFFFFu;
    info->self = player && agent_is_self(cs, agent);
    info->team = is_character(agent) && agent != cs->none_agent ? agent_team_id(agent) : 0;
    if (player && !agent->squad_member) {
        info->name = nullptr;
        info->id = agent->profession;
    }
}
