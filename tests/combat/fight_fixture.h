#pragma once
// The combat world of the fight tests: the fake game, the combat and fight
// state, a skill table with the buff types the accounting tells apart, and
// agents registered in the live containers.
#include <cstring>
#include "combat/fight_history.h"
#include "combat/fight_state.h"
#include "foundation/block_pool.h"
#include "foundation/heap.h"
#include "foundation/message_log.h"
#include "tests/combat/fake_game.h"

namespace fightfx {

enum { SKILLS = 2000, TYPE_CONDITION = 1, TYPE_BOON = 2 };
enum { SKILL_CONDITION = 736, SKILL_BOON = 740, SKILL_STRIKE = 100, SKILL_BUFF = 200 };

inline u64 clock_ms;
inline u64 test_clock()
{
    return clock_ms;
}

// The fight settings as a fresh settings file gives them.
inline void fight_settings_defaults(SettingsBlock* s)
{
    s->boss_encounter_saving = s->boss_encounter_savewvw = s->boss_encounter_savemap = 0;
    s->boss_encounter_minsq = 5;
    s->boss_encounter_maxsq = 50;
    s->boss_encounter_pctsq = 50;
    s->boss_encounter_minenemy = 1;
    s->minimum_log_duration = s->minimum_log_duration_pve = 10;
    s->minimum_fight_duration = 3;
    s->wvwinactive = 15;
    s->history_length = s->history_length_individual = 10;
    s->historyselfonly2 = 0;
    s->target_mb_usage = 1024;
}

inline CombatState* world()
{
    static bool made;
    CombatState* cs = fake::combat();
    if (made)
        return cs;
    made = true;
    fake::install();
    cs->skills = (SkillRecord*)heap_alloc(SKILLS * sizeof(SkillRecord));
    memset(cs->skills, 0, SKILLS * sizeof(SkillRecord));
    for (u32 i = 0; i < SKILLS; i++)
        cs->skills[i].id = i;
    cs->skill_count = cs->size_kind63 = SKILLS;
    cs->skill_merge_ids = (u32*)heap_alloc((SKILLS + 1) * sizeof(u32));
    memset(cs->skill_merge_ids, 0, (SKILLS + 1) * sizeof(u32));
    cs->constants.type_736 = TYPE_CONDITION;
    cs->constants.type_740 = TYPE_BOON;
    cs->skills[SKILL_CONDITION].type = TYPE_CONDITION;
    cs->skills[SKILL_BOON].type = TYPE_BOON;
    cs->skills[1122].type = TYPE_BOON;
    state_change_marks_fill(cs->statechange_marks);
    msglog_construct(msglog_get());
    fight_state_construct(fight_state_get());
    fight_settings_defaults(fight_settings());
    // The test agents' identity is the test's own, not read from the game.
    fight_hooks()->update_identity = nullptr;
    return cs;
}

// A registered agent the lookups accept.
inline AgentRecord* live_agent(u16 instance, u16 kind, int squad)
{
    fake::make_agent(instance);
    AgentRecord* a = agent_new();
    agent_register(a, instance);
    a->kind = kind;
    a->squad_member = (u8)squad;
    a->in_range = 1;
    a->loggable = 1;
    return a;
}

inline const char* newest_line(u32 channel)
{
    MessageLine* l = msglog_line_prev(msglog_get(), channel, nullptr, nullptr);
    return l ? l->text : "";
}

inline const char* line_before_newest(u32 channel)
{
    MessageLine* top = msglog_line_prev(msglog_get(), channel, nullptr, nullptr);
    MessageLine* l = top ? msglog_line_prev(msglog_get(), channel, top, top) : nullptr;
    return l ? l->text : "";
}

inline StatSet& own(AgentRecord* a)
{
    return agent_fight(a)->stats.own_fight;
}

} // namespace fightfx
