// The stress scenario's strikes (fifty players on a boss, each every 2 ms:
// 25,000 events a second) through the worker's processing to two in-process
// extensions: events delivered per second, the timer-queue depth (records
// waiting for their timer), the memory those records hold, and how late the
// area deliveries come after their 2786 ms. Then a burst produced as fast as
// the producers go, to see the rate the delivery itself can take. Last, the
// first extension hangs in every call for a while the strikes go on: what the
// waiting records and the delivery's threads cost meanwhile.
//   extension_delivery_bench [--short] [paced seconds, default 8 (1 short)] [burst events, default 200000 (20000 short)]
//                            [hang seconds, default 4 (1 short)]
#include <windows.h>
#include <tlhelp32.h>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include "bench/bench_support.h"
#include "combat/agent_info.h"
#include "extensions/event_delivery.h"
#include "foundation/clock.h"
#include "foundation/fault_guard.h"
#include "foundation/timer.h"
#include "foundation/worker.h"
#include "foundation/main_state.h"
#include "tests/combat/fight_fixture.h"

enum { SQUAD = 50, STRIKE_EVERY_MS = 2, LATE_BUCKETS = 20000 };

static volatile LONG64 delivered[2];
static volatile LONG64 first_delivery_at, last_delivery_at;
static volatile LONG late_counts[LATE_BUCKETS + 1]; // ms late, the last bucket holds the rest
static volatile LONG early_count;

static HANDLE hang_gate; // set: the first extension waits on it in every call

static void on_call(int extension, CombatEvent* e)
{
    if (extension == 0 && hang_gate)
        WaitForSingleObject(hang_gate, INFINITE);
    InterlockedIncrement64(&delivered[extension]);
    if (extension != 0 || !e)
        return;
    i64 now = (i64)tick_now();
    InterlockedCompareExchange64(&first_delivery_at, now, 0);
    InterlockedExchange64(&last_delivery_at, now);
    i64 late = now - (i64)e->time - EXT_AREA_DELAY_MS;
    if (late < 0) {
        InterlockedIncrement(&early_count);
        late = 0;
    }
    InterlockedIncrement(&late_counts[late < LATE_BUCKETS ? late : (i64)LATE_BUCKETS]);
}

static void first_area(CombatEvent* e, AgentInfo*, AgentInfo*, const char*, u64, u64) { on_call(0, e); }
static void second_area(CombatEvent* e, AgentInfo*, AgentInfo*, const char*, u64, u64) { on_call(1, e); }

static void mark_done(void* flag)
{
    InterlockedExchange((volatile LONG*)flag, 1);
}

static void drain()
{
    volatile LONG done = 0;
    worker_post(mark_done, (void*)&done);
    while (!done)
        SwitchToThread();
}

static void reset_figures()
{
    delivered[0] = delivered[1] = 0;
    first_delivery_at = last_delivery_at = 0;
    early_count = 0;
    for (volatile LONG& c : late_counts)
        c = 0;
}

static u32 late_percentile(f64 p)
{
    u64 total = 0;
    for (LONG c : late_counts)
        total += (u64)c;
    if (!total)
        return 0;
    u64 want = (u64)(total * p), seen = 0;
    if (want >= total)
        want = total - 1;
    for (u32 i = 0; i <= LATE_BUCKETS; i++) {
        seen += (u64)late_counts[i];
        if (seen > want)
            return i;
    }
    return LATE_BUCKETS;
}

struct Peak {
    LONG records;
};

static void note_peak(Peak* peak)
{
    LONG now = ext_records_pending;
    if (now > peak->records)
        peak->records = now;
}

static void wait_all_delivered(Peak* peak)
{
    while (ext_records_pending > 0) {
        note_peak(peak);
        Sleep(5);
    }
}

// What one waiting record holds on the heap: the record and its name copies.
static f64 bytes_per_record(CombatState* cs, AgentRecord* member, AgentRecord* boss)
{
    const u32 n = 10000;
    MainState* ms = main_state_get();
    ms->client_outdated = 1; // freed uncalled when their timers fire
    QueuedEvent* qe = queued_event_alloc();
    qe->ev.skill_id = fightfx::SKILL_STRIKE;
    u64 before = heap_bytes_in_use;
    for (u32 i = 0; i < n; i++)
        ext_deliver_event(cs, qe, member, boss, DELIVER_AREA);
    f64 per = (f64)(heap_bytes_in_use - before) / n;
    queued_event_free(qe);
    Peak ignored = {};
    wait_all_delivered(&ignored);
    ms->client_outdated = 0;
    return per;
}

static void report(const char* what, u64 events, Peak peak, f64 record_bytes)
{
    f64 span = (f64)(last_delivery_at - first_delivery_at) / 1000.0;
    printf("%s\n", what);
    printf("  events processed            %12llu\n", (unsigned long long)events);
    printf("  calls (two extensions)      %12lld %12lld\n", (long long)delivered[0], (long long)delivered[1]);
    printf("  delivered events/s          %12.0f   (over %.2f s of deliveries)\n",
           span > 0 ? (f64)delivered[0] / span : 0.0, span);
    printf("  timer-queue depth, peak     %12ld   records waiting\n", peak.records);
    printf("  memory held at peak         %12.1f   MiB (%.0f bytes a record)\n",
           peak.records * record_bytes / (1024.0 * 1024.0), record_bytes);
    printf("  late after stamp + 2786, p50 %11u   ms\n", late_percentile(0.50));
    printf("  late, p99                   %12u   ms\n", late_percentile(0.99));
    printf("  late, max                   %12u   ms\n", late_percentile(1.0));
    printf("  early                       %12ld\n", early_count);
}

static u32 process_threads()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 e = {};
    e.dwSize = sizeof(e);
    u32 n = 0;
    if (Thread32First(snapshot, &e)) {
        do {
            if (e.th32OwnerProcessID == GetCurrentProcessId())
                n++;
        } while (Thread32Next(snapshot, &e));
    }
    CloseHandle(snapshot);
    return n;
}

// Strikes paced as the scenario for `seconds` while the first extension
// hangs in every call; then it returns and the backlog drains.
static void hang_phase(CombatState* cs, AgentRecord** squad, AgentRecord* boss, u32 seconds, f64 record_bytes)
{
    reset_figures();
    u32 threads_before = process_threads();
    hang_gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    u64 start = tick_now(), ticks = (u64)seconds * 1000 / STRIKE_EVERY_MS;
    for (u64 t = 0; t < ticks; t++) {
        while (tick_now() < start + t * STRIKE_EVERY_MS)
            SwitchToThread();
        for (u32 i = 0; i < SQUAD; i++)
            event_strike(cs, squad[i], boss, 4417, 10, 0, 0);
    }
    drain();
    // Every record falls due and meets the hang.
    while (tick_now() < start + seconds * 1000 + EXT_AREA_DELAY_MS + 1000)
        Sleep(50);
    LONG waiting = ext_records_pending;
    u32 threads = process_threads();
    LONG64 seen_first = delivered[0], seen_second = delivered[1];
    HANDLE gate = hang_gate;
    hang_gate = nullptr;
    SetEvent(gate);
    u64 released = tick_now();
    Peak ignored = {};
    wait_all_delivered(&ignored);
    printf("hang: the first extension blocked in every call for %u s of strikes and until all fell due\n",
           seconds);
    printf("  records waiting at the end  %12ld   (%.1f MiB, %.0f bytes a record)\n", waiting,
           waiting * record_bytes / (1024.0 * 1024.0), record_bytes);
    printf("  calls meanwhile             %12lld %12lld\n", (long long)seen_first, (long long)seen_second);
    printf("  threads, before and during  %12u %12u\n", threads_before, threads);
    printf("  backlog delivered in        %12llu   ms after the hang ended\n",
           (unsigned long long)(tick_now() - released));
    CloseHandle(gate);
}

int main(int argc, char** argv)
{
    bool short_run = bench_short_mode(&argc, argv);
    u32 paced_seconds = argc > 1 ? (u32)atoi(argv[1]) : short_run ? 1 : 8;
    u32 burst_events = argc > 2 ? (u32)atoi(argv[2]) : short_run ? 20000 : 200000;
    u32 hang_seconds = argc > 3 ? (u32)atoi(argv[3]) : short_run ? 1 : 4;
    heap_init();
    fault_guard_init();
    clock_attach();
    sleep_resolve();
    CombatState* cs = fightfx::world();
    MainState* ms = main_state_get();
    ms->worker_thread_handle = INVALID_HANDLE_VALUE;
    if (!worker_start(ms, nullptr)) {
        printf("worker could not be started\n");
        return 1;
    }
    ms->extension_slots = (ExtensionRecord*)heap_alloc(EXTENSION_SLOTS * sizeof(ExtensionRecord));
    ms->extension_callers = (u32*)heap_alloc(EXTENSION_SLOTS * sizeof(u32));
    memset(ms->extension_slots, 0, EXTENSION_SLOTS * sizeof(ExtensionRecord));
    memset(ms->extension_callers, 0, EXTENSION_SLOTS * sizeof(u32));
    ms->extension_slots[0].on_area_event = first_area;
    ms->extension_slots[1].on_area_event = second_area;
    ms->extension_slots[0].loaded = ms->extension_slots[1].loaded = 1;
    ms->extension_slot_count = 2;
    ms->ext_wants_combat = 1;
    extension_handover.event = ext_deliver_event;

    AgentRecord* squad[SQUAD];
    for (u32 i = 0; i < SQUAD; i++) {
        squad[i] = fightfx::live_agent((u16)(100 + i), AGENT_KIND_PLAYER, 1);
        snprintf(squad[i]->name, AGENT_NAME_BYTES, "Stress %u", i);
        squad[i]->profession = (u16)(1 + i % 9);
        squad[i]->subgroup = (u16)(1 + i / 5);
        squad[i]->in_combat = 1;
    }
    AgentRecord* boss = fightfx::live_agent(200, AGENT_KIND_CHARACTER, 0);
    snprintf(boss->name, AGENT_NAME_BYTES, "Stress Boss");
    boss->species = 15438;
    boss->log_kind = 1;
    boss->in_combat = 1;
    f64 record_bytes = bytes_per_record(cs, squad[0], boss);
    combat_processing_connect();
    combat_fight_start(cs);

    // Paced as the scenario: every 2 ms each player strikes once.
    reset_figures();
    Peak peak = {};
    u64 events = 0;
    u64 start = tick_now(), ticks = (u64)paced_seconds * 1000 / STRIKE_EVERY_MS;
    for (u64 t = 0; t < ticks; t++) {
        while (tick_now() < start + t * STRIKE_EVERY_MS) {
            note_peak(&peak);
            SwitchToThread();
        }
        for (u32 i = 0; i < SQUAD; i++)
            event_strike(cs, squad[i], boss, 4417, 10, 0, 0);
        events += SQUAD;
    }
    u64 produced_ms = tick_now() - start;
    drain();
    wait_all_delivered(&peak);
    char title[128];
    snprintf(title, sizeof(title), "paced: %u s at %u events/s (produced in %llu ms)", paced_seconds,
             SQUAD * 1000 / STRIKE_EVERY_MS, (unsigned long long)produced_ms);
    report(title, events, peak, record_bytes);

    // As fast as the producers go.
    reset_figures();
    peak = {};
    start = tick_now();
    for (u32 n = 0; n < burst_events; n++)
        event_strike(cs, squad[n % SQUAD], boss, 4417, 10, 0, 0);
    drain();
    u64 processed_ms = tick_now() - start;
    wait_all_delivered(&peak);
    snprintf(title, sizeof(title), "burst: %u events processed in %llu ms", burst_events,
             (unsigned long long)processed_ms);
    report(title, burst_events, peak, record_bytes);

    if (hang_seconds)
        hang_phase(cs, squad, boss, hang_seconds, record_bytes);
    return 0;
}
