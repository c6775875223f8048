// Time of saving a fight of one million events and 60 agents: the EVTC write,
// the archive and the rename to ".zevtc", beside a plain zlib deflate at
// level 6 of the same EVTC bytes in the same run. Aim: the whole save at most
// 1.3 times the deflate alone.
#include "bench/bench_support.h"
#include <windows.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "combat/fight_state.h"
#include "combat/skill_table.h"
#include "combatlog/evtc_save.h"
#include "combatlog/evtc_writer.h"
#include "foundation/block_pool.h"
#include "foundation/clock.h"
#include "foundation/fault_guard.h"
#include "foundation/heap.h"
#include "foundation/message_log.h"

// Builds a synthetic fight in memory, writes it as an EVTC file, has that file archived, and times
// both steps against deflating the same bytes. Each round makes its own job, whose two pools feed
// the writer and are deleted at the round's end. The file is read back between the two timed
// steps, because the store removes it. The skill table is set up once in the shared combat state,
// before the first write. The figures printed are the best over the rounds.
enum : u32 { AGENTS = 60, SKILLS = 2000, FIRST_AGENT = 3000 };
static u32 events = 1000000;

// A fight's lists: squad players and enemies, and events whose fields vary
// the way a fight's do (rising times, a few hundred skills, mostly-zero flags,
// some state changes and some events kept only for logged agents).
static void build_fight(LogSaveJob* job)
{
    job->events = block_pool_new(pool_items_per_block(sizeof(QueuedEvent), 8), sizeof(QueuedEvent));
    job->agents = block_pool_new(pool_items_per_block(sizeof(LogAgentEntry)), sizeof(LogAgentEntry));
    job->species_id = 17154;
    for (u32 i = 0; i < AGENTS; i++) {
        LogAgentEntry a = {};
        a.id = FIRST_AGENT + i;
        // The first ten agents are the squad, with kinds 1 to 9 and then 1 again for the tenth.
        // The others get a kind of their own each, 17010 to 17059.
        a.kind_id = i < 10 ? 1 + i % 9 : 17000 + i;
        a.elite = i < 10 ? 40 : 0xFFFFFFFF;
        a.attr_a = (i16)(800 + i), a.attr_b = (i16)(300 + i), a.attr_c = 100, a.attr_d = 200;
        snprintf(a.name, sizeof(a.name), "Agent %u", i);
        a.squad = i < 10 ? 2 : 0;
        block_pool_push(job->agents, &a);
    }
    // The generator restarts from the same seed in each call, so every round saves an identical
    // fight and the best times compare like with like.
    u32 state = 0x9E3779B9u;
    auto next = [&state]() { state ^= state << 13, state ^= state >> 17, state ^= state << 5; return state; };
    u64 time = 5000000;
    for (u32 n = 0; n < events; n++) {
        QueuedEvent e = {};
        // Steps of 0 to 24: times never fall, but neighbouring events may share one.
        time += next() % 25;
        e.ev.time = time;
        e.ev.src_agent = FIRST_AGENT + next() % AGENTS;
        e.ev.dst_agent = FIRST_AGENT + next() % AGENTS;
        e.ev.value = (i32)(next() % 20000) - 1000;
        e.ev.buff_dmg = (next() % 4) == 0 ? (i32)(next() % 3000) : 0;
        // Skills 1000 to 1399, all below SKILLS, so each has its record in the table that main
        // fills.
        e.ev.skill_id = 1000 + next() % 400;
        e.ev.src_instance = (u16)(e.ev.src_agent - 2900);
        e.ev.dst_instance = (u16)(e.ev.dst_agent - 2900);
        e.ev.iff = (u8)(next() % 3);
        e.ev.buff = (u8)((next() % 3) == 0);
        e.ev.result = (u8)(next() % 10);
        e.ev.facing_angle = (u8)next();
        e.category = e.ev.buff ? CAT_BUFFAPPLY : CAT_STRIKEDAMAGE;
        // About one event in sixteen becomes a state change. This comes after the category chosen
        // from the buff flag and overrides it; the other fields keep their values.
        if ((next() % 16) == 0) {
            e.ev.state_change = (u8)(1 + next() % 30);
            e.category = CAT_STATECHANGE;
        }
        if ((next() % 50) == 0)
            e.not_logged = e.keep_if_agent_logged = 1;
        block_pool_push(job->events, &e);
    }
}

// Returns an empty vector when the file cannot be opened or is not read in full. The size passes
// through ftell's long, which has 32 bits on Windows.
static std::vector<u8> read_whole(const std::wstring& path)
{
    std::vector<u8> bytes;
    FILE* file = _wfopen(path.c_str(), L"rb");
    if (!file)
        return bytes;
    fseek(file, 0, SEEK_END);
    bytes.resize((size_t)ftell(file));
    fseek(file, 0, SEEK_SET);
    if (fread(bytes.data(), 1, bytes.size(), file) != bytes.size())
        bytes.clear();
    fclose(file);
    return bytes;
}

int main(int argc, char** argv)
{
    bool short_run = bench_short_mode(&argc, argv);
    if (short_run)
        events = 20000;
    heap_init();
    clock_attach();
    sleep_resolve();
    fault_guard_init();
    msglog_construct(msglog_get());
    CombatState* cs = combat_state_get();
    // The table is cleared before the ids are set, so apart from its id, which equals its index,
    // every record is zero.
    cs->skills = (SkillRecord*)heap_alloc(SKILLS * sizeof(SkillRecord));
    memset(cs->skills, 0, SKILLS * sizeof(SkillRecord));
    for (u32 i = 0; i < SKILLS; i++)
        cs->skills[i].id = i;
    cs->skill_count = SKILLS;

    std::wstring folder = bench_temp_folder(L"ostrel_save_bench_");
    std::wstring raw = folder + L"\\20260304-050607";
    std::wstring final_name = raw + L".zevtc";

    double best_write = 1e9, best_store = 1e9, best_save = 1e9, best_deflate = 1e9;
    u64 evtc_size = 0, deflated = 0;
    const int rounds = short_run ? 1 : 3;
    for (int round = 0; round < rounds; round++) {
        LogSaveJob job = {};
        build_fight(&job);
        DeleteFileW(final_name.c_str());
        double start = bench_seconds_now();
        FILE* file = _wfopen(raw.c_str(), L"w+b");
        u64 written = file ? evtc_write_file(file, &job, EVTC_MAP_RECORDED | MAP_CLASS_PVE) : 0;
        // The close belongs to the timed write, since it flushes what the stream still buffers. A
        // failed open leaves both results zero, and the check below ends the run.
        int closed = file && fclose(file) == 0;
        double wrote = bench_seconds_now();
        if (!written || !closed) {
            printf("write failed\n");
            return 1;
        }
        // The deflate of the same bytes, read back outside the timings.
        std::vector<u8> bytes = read_whole(raw);
        evtc_size = bytes.size();
        // A second clock start keeps the read-back out of the store's time.
        double store_start = bench_seconds_now();
        int saved = evtc_store_archive(raw.c_str());
        double stored = bench_seconds_now();
        if (!saved) {
            printf("store failed\n");
            return 1;
        }
        double d = bench_deflate_seconds(bytes, &deflated);
        double w = wrote - start, s = stored - store_start;
        best_write = w < best_write ? w : best_write;
        best_store = s < best_store ? s : best_store;
        // The best whole save is the least sum within one round, not the sum of the two bests.
        // Rounds of 0.4 + 1.2 s and 0.5 + 1.0 s give a write of 0.4, a store of 1.0 and a save of
        // 1.5.
        best_save = w + s < best_save ? w + s : best_save;
        best_deflate = d < best_deflate ? d : best_deflate;
        // The next round builds new pools, so without these two calls each round would leave its
        // whole fight on the heap.
        block_pool_delete(job.events);
        block_pool_delete(job.agents);
    }
    DeleteFileW(final_name.c_str());
    RemoveDirectoryW(folder.c_str());

    double mb = (double)evtc_size / (1 << 20);
    printf("fight: %u events, %u agents -> %.1f MB of EVTC (best of %d rounds)\n", events, AGENTS, mb, rounds);
    printf("zlib deflate level 6 alone:       %8.3f s  %7.1f MB/s  -> %llu bytes\n", best_deflate, mb / best_deflate,
           (unsigned long long)deflated);
    printf("EVTC write:                       %8.3f s\n", best_write);
    printf("archive + rename:                 %8.3f s\n", best_store);
    printf("whole save (write+archive+rename): %7.3f s\n", best_save);
    bench_print_aim("ratio save / deflate", best_save / best_deflate, 3, true, 1.3);
    return 0;
}
