// sample_fight.exe OUTDIR: plays a small scripted fight through the real
// event producers, the worker thread's processing, the fight's end rule and
// the save thread, and leaves its combat log "*.zevtc" under OUTDIR, and its
// log file OUTDIR\ostrel.log with the in-game lines mirrored into it.
//
// A squad of three players fights one boss for about three seconds: strikes,
// a boon and a condition applied and removed, one player goes down and then
// dies, the others fight on; then the squad leaves combat and the fight ends
// by the end rule. The game itself is stood in for by the test world's fake
// game objects, and the periodic pass that starts a fight when the squad
// enters combat by a loop of frames here.
#include <windows.h>
#include <shellapi.h>
#include <cstdio>
#include <ctime>
#include <cwchar>
#include "combat/event_producers.h"
#include "combat/fight_state.h"
#include "combat/name_queue.h"
#include "combatlog/evtc_save_job.h"
#include "foundation/clock.h"
#include "foundation/fault_guard.h"
#include "foundation/heap.h"
#include "foundation/log_file.h"
#include "foundation/worker.h"
#include "tests/combat/fight_fixture.h"

namespace {

enum { BOSS_SPECIES = 17154, FRAME_MS = 16, FIGHT_MS = 3200, SAVE_DEADLINE_MS = 30000 };
enum { SKILL_SWORD = 101, SKILL_AXE = 102, SKILL_STAFF = 103, SKILL_CLEAVE = 104 };

struct Member {
    const char* name;
    const char* account;
    u16 instance;
    u32 profession, elite;
    u16 subgroup;
    u32 skill;
};

const Member squad[] = {
    { "Maren Quillstep", ":maren.4821", 41, 1, 18, 1, SKILL_SWORD },
    { "Borin Ashfall", ":borin.1177", 42, 4, 0, 1, SKILL_AXE },
    { "Cass Emberleaf", ":cass.3090", 43, 6, 40, 2, SKILL_STAFF },
};

AgentRecord* player(const Member& m)
{
    AgentRecord* a = fightfx::live_agent(m.instance, AGENT_KIND_PLAYER, 1);
    snprintf(a->name, AGENT_NAME_BYTES, "%s", m.name);
    snprintf(a->account, AGENT_NAME_BYTES, "%s", m.account);
    a->profession = m.profession;
    a->elite = m.elite;
    a->subgroup = m.subgroup;
    return a;
}

void name_skill(CombatState* cs, u32 id, const char* name)
{
    SkillRecord* s = &cs->skills[id];
    s->name = (char*)heap_alloc(SKILL_NAME_BYTES);
    snprintf(s->name, SKILL_NAME_BYTES, "%s", name);
    s->initialised = 1;
}

void wait_ms(u64 until)
{
    while (tick_now() < until)
        Sleep(1);
}

// One frame: what the periodic pass and the frame hook do for the fight.
void frame(CombatState* cs, AgentRecord* const* members, u32 count)
{
    if (!cs->fight_start) {
        for (u32 i = 0; i < count; i++)
            if (members[i]->in_combat) {
                combat_fight_start(cs);
                break;
            }
    }
    combat_frame_update(cs);
}

void print_channel(u32 channel)
{
    MessageLine* top = msglog_line_prev(msglog_get(), channel, nullptr, nullptr);
    // Oldest first: collect newest first, print backwards.
    MessageLine* lines[64];
    u32 n = 0;
    for (MessageLine* l = top; l && l->text[0] && n < 64; l = msglog_line_prev(msglog_get(), channel, l, top))
        lines[n++] = l;
    while (n > 0)
        printf("%s\n", lines[--n]->text);
}

int saved_line_written()
{
    MessageLine* top = msglog_line_prev(msglog_get(), MSGLOG_ENGINE, nullptr, nullptr);
    for (MessageLine* l = top; l && l->text[0]; l = msglog_line_prev(msglog_get(), MSGLOG_ENGINE, l, top))
        if (strstr(l->text, ".zevtc saved"))
            return 1;
    return 0;
}

} // namespace

int main()
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc != 2) {
        fprintf(stderr, "usage: sample_fight.exe OUTDIR\n");
        return 2;
    }
    heap_init();
    clock_attach();
    sleep_resolve();
    fault_guard_init();

    CombatState* cs = fightfx::world();
    MainState* ms = main_state_get();
    char build[32];
    time_t now = time(nullptr);
    struct tm local;
    localtime_s(&local, &now);
    strftime(build, sizeof(build), "%Y%m%d sample", &local);
    ms->build_text = build;

    // Settings that make the fight a saved PvE boss log under OUTDIR.
    SettingsBlock* s = &ms->settings;
    // The folder chain is made from a full path.
    if (!GetFullPathNameW(argv[1], SETTINGS_PATH_CHARS, s->boss_encounter_path, nullptr)) {
        fprintf(stderr, "sample_fight: bad OUTDIR\n");
        return 2;
    }
    wchar_t log_path[SETTINGS_PATH_CHARS + 16];
    swprintf(log_path, sizeof(log_path) / sizeof(log_path[0]), L"%ls\\ostrel.log", s->boss_encounter_path);
    CreateDirectoryW(s->boss_encounter_path, nullptr);
    if (!logfile_open(log_path)) {
        fprintf(stderr, "sample_fight: cannot open the log file under OUTDIR (error %lu)\n", GetLastError());
        return 2;
    }
    logfile_printf("sample fight: a squad of three against one boss");
    s->log_to_file = 1;
    s->boss_encounter_saving = 1;
    s->boss_encounter_npc_dirs = 1;
    s->minimum_log_duration_pve = 2;
    s->minimum_fight_duration = 2;
    cs->map_pve = 1;

    ms->worker_thread_handle = INVALID_HANDLE_VALUE;
    if (!worker_start(ms, nullptr)) {
        fprintf(stderr, "sample_fight: the worker thread did not start\n");
        return 1;
    }
    combat_processing_connect();
    evtc_save_connect();

    name_skill(cs, SKILL_SWORD, "Gleamcut");
    name_skill(cs, SKILL_AXE, "Hewstroke");
    name_skill(cs, SKILL_STAFF, "Wisp Dart");
    name_skill(cs, SKILL_CLEAVE, "Marrow Sweep");
    name_skill(cs, fightfx::SKILL_BOON, "Emberheart");
    name_skill(cs, fightfx::SKILL_CONDITION, "Rustrot");

    AgentRecord* members[3];
    for (u32 i = 0; i < 3; i++)
        members[i] = player(squad[i]);
    AgentRecord* boss = fightfx::live_agent(60, AGENT_KIND_CHARACTER, 0);
    snprintf(boss->name, AGENT_NAME_BYTES, "%s", "Murkspire Sentinel");
    boss->species = BOSS_SPECIES;
    // The species name as the identity pass would have it from the game.
    boss->name_record = combat_add_name_record(cs, BOSS_SPECIES, cs->name_pools[NAME_POOL_SPECIES]);
    snprintf(boss->name_record->text, sizeof(boss->name_record->text), "%s", boss->name);
    boss->name_record->name_state = NAME_RESOLVED;
    boss->log_kind = 1;

    for (AgentRecord* m : members) {
        m->in_combat = 1;
        event_enter_combat(cs, m);
    }
    boss->in_combat = 1;
    event_enter_combat(cs, boss);

    u64 start = tick_now();
    u32 step = 0;
    AgentRecord* fallen = members[1];
    for (u64 t = start; t < start + FIGHT_MS; t += FRAME_MS, step++) {
        wait_ms(t);
        for (u32 i = 0; i < 3; i++) {
            AgentRecord* m = members[i];
            if (m == fallen && step >= 100)
                continue;
            if (step % 3 == i)
                event_strike(cs, m, boss, squad[i].skill, (i32)(800 + 37 * ((step * 7 + i) % 23)), 0, 0);
        }
        if (step % 10 == 0) {
            event_buff_apply(cs, members[2], members[step / 10 % 3], fightfx::SKILL_BOON, 5000 + step, 6000, 1, 0,
                             nullptr);
            event_buff_apply(cs, members[0], boss, fightfx::SKILL_CONDITION, 9000 + step, 4000, 1, 0, nullptr);
        }
        if (step % 25 == 5)
            event_strike(cs, boss, members[step / 25 % 3], SKILL_CLEAVE, 2400, 300, 0);
        if (step == 60) {
            event_buff_remove(cs, boss, members[2], fightfx::SKILL_CONDITION, 0, 1, nullptr);
            event_state_from_message(cs, fallen, SC_CHANGE_DOWN, 0);
        }
        if (step == 100) {
            event_state_from_message(cs, fallen, SC_CHANGE_DEAD, 0);
            fallen->in_combat = 0;
            event_exit_combat(cs, fallen);
        }
        frame(cs, members, 3);
    }

    // The boss falls; the squad leaves combat and the end rule stops the fight.
    event_state_from_message(cs, boss, SC_CHANGE_DEAD, 0);
    for (AgentRecord* m : members) {
        if (m->in_combat) {
            m->in_combat = 0;
            event_exit_combat(cs, m);
        }
    }
    u64 deadline = tick_now() + SAVE_DEADLINE_MS;
    while (cs->fight_start && tick_now() < deadline) {
        Sleep(FRAME_MS);
        frame(cs, members, 3);
    }
    while ((evtc_saves_in_flight() || !saved_line_written()) && tick_now() < deadline)
        Sleep(10);

    print_channel(MSGLOG_ENGINE);
    print_channel(MSGLOG_ERRORS);
    worker_stop(ms);
    worker_wait_ended(SAVE_DEADLINE_MS);
    logfile_close();
    if (!saved_line_written()) {
        fprintf(stderr, "sample_fight: no combat log was saved\n");
        return 1;
    }
    return 0;
}
