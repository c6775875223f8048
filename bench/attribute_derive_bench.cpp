// The derived-attribute step of the 10 ms thread for a squad of 50 players,
// each with a full buff bar: the time one step over all of them takes,
// beside a tenth of the thread's period. The buffs' modifiers are applied
// by a stand-in that adds three values per stack, as a short game list does.
#include <windows.h>
#include <algorithm>
#include <vector>
#include <cstdio>
#include <cstring>
#include "bench/bench_support.h"
#include "combat/agent_state.h"
#include "combat/attributes.h"
#include "combat/buff_visitors.h"
#include "foundation/clock.h"
#include "foundation/fault_guard.h"
#include "foundation/heap.h"
#include "tests/combat/fight_fixture.h"

enum { SQUAD = 50, STACKS = 120, PERIOD_US = 10000, FIRST_BUFF = 1100, BUFF_IDS = 40 };

struct BuffBar {
    alignas(16) u8 bar[0xC0];
    alignas(16) u8 entries[24 * STACKS];
    alignas(16) u8 stacks[STACKS][0x50];
};

static BuffBar bars[SQUAD];
static AgentRecord* squad[SQUAD];

static void apply_three(SkillRecord* skill, AgentRecord*, f32* attributes, u64)
{
    attributes[skill->id % 11] += 1.0f;
    attributes[11] += 0.5f;
    attributes[6] += 2.0f;
}

static void visit_nothing(AgentRecord*, void*, void*) {}

static void fill_bar(BuffBar* b, AgentRecord* source)
{
    u32 now = (u32)tick_now();
    for (u32 i = 0; i < STACKS; i++) {
        u8* s = b->stacks[i];
        fake::put<u32>(s, 0x08, FIRST_BUFF + i % BUFF_IDS);
        fake::put<u32>(s, 0x18, 5000 + i);
        fake::put<u64>(s, 0x28, (u64)source->game_agent);
        fake::put<u32>(s, 0x40, 600000);
        fake::put<u32>(s, 0x44, now - 10);
        fake::put<u16>(s, 0x4C, 1);
        fake::put<u64>(b->entries, 24 * i + 8, (u64)s);
    }
    fake::put<u32>(b->bar, 0x20, STACKS);
    fake::put<u64>(b->bar, 0x28, (u64)b->entries);
}

int main(int argc, char** argv)
{
    bool short_run = bench_short_mode(&argc, argv);
    heap_init();
    fault_guard_init();
    clock_attach();
    CombatState* cs = fightfx::world();
    fake::install();
    for (u32 id = FIRST_BUFF; id < FIRST_BUFF + BUFF_IDS; id++)
        cs->skills[id].has_link = 1;
    buff_estimate_hooks.apply_modifiers = apply_three;
    for (u32 i = 0; i < SQUAD; i++) {
        squad[i] = fightfx::live_agent((u16)(300 + i), AGENT_KIND_PLAYER, 1);
        u8* character = fake::agents_by_instance()[300 + i]->character;
        fake::put<u64>(character, fake::LINK_IN_CHARACTER + 16, (u64)bars[i].bar);
        for (u32 a = 0; a < 22; a++)
            squad[i]->attributes[0][a] = 1000.0f + (f32)a;
    }
    for (u32 i = 0; i < SQUAD; i++)
        fill_bar(&bars[i], squad[(i + 1) % SQUAD]);

    // The median of the rounds: the machine's other load comes and goes.
    const u32 rounds = short_run ? 3 : 400;
    std::vector<double> times;
    for (u32 r = 0; r < rounds; r++) {
        double start = bench_seconds_now();
        for (AgentRecord* a : squad)
            attr_compute_derived(a);
        times.push_back((bench_seconds_now() - start) * 1e6);
    }
    // Beside it: one bare walk of the same bars, the floor of any step that
    // reads every stack through the guarded walk.
    std::vector<double> walks;
    for (u32 r = 0; r < rounds; r++) {
        double start = bench_seconds_now();
        for (AgentRecord* a : squad)
            agent_for_each_buff(a, visit_nothing, nullptr);
        walks.push_back((bench_seconds_now() - start) * 1e6);
    }
    std::sort(walks.begin(), walks.end());
    printf("one bare walk of the same bars: median %.1f us\n", walks[walks.size() / 2]);
    std::sort(times.begin(), times.end());
    double median = times[times.size() / 2];
    printf("derived step, %d players with %d stacks each: median %.1f us, best %.1f us, period %d us\n", SQUAD, STACKS,
           median, times[0], PERIOD_US);
    bench_print_aim("derived step over the squad (us)", median, 1, true, PERIOD_US / 10.0);
    f32 check = squad[0]->attributes[2][6];
    printf("published id 7 of the first player: %.1f\n", check);
    return 0;
}
