// The pattern scan over a large synthetic image, beside one memchr sweep of
// the same image (the memory-bandwidth floor) and beside jobs that compare at
// every byte. The 71 patterns are planted in the last MiB, so every job runs
// over nearly the whole image.
#include "bench/bench_support.h"
#include <cstdio>
#include <cstring>
#include <windows.h>
#include "foundation/heap.h"
#include "host/hook_descriptor.h"
#include "foundation/main_state.h"
#include "host/module_lock.h"

static u64 image_bytes = 64ull << 20, runs = 3;

// Code-like filler: half the bytes from the opcodes and operands compilers
// emit most, half uniform, so that two-byte candidates such as 48 8B are
// common, as in a real image.
static void fill_code_like(u8* image, u64 size, u8 absent)
{
    static const u8 common[] = {0x48, 0x8B, 0x89, 0x41, 0x00, 0xFF, 0xE8, 0x83, 0xC4, 0x24, 0x4C, 0x8D, 0x0F,
        0x85, 0x84, 0xC0, 0x74, 0x75, 0xEB, 0x90, 0xCC, 0x44, 0x45, 0x49, 0xB8, 0xBA, 0xBB, 0x81, 0xF2, 0xF3};
    u64 x = 0x9E3779B97F4A7C15ull;
    for (u64 i = 0; i < size; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        u8 b = (x >> 40) & 1 ? common[(x >> 8) % sizeof common] : (u8)(x >> 24);
        image[i] = b == absent ? (u8)(absent + 1) : b;
    }
}

static int pattern_uses(const HookDescriptor* table, u8 value)
{
    for (u32 i = 0; i < HOOK_DESCRIPTOR_COUNT; ++i)
        if (memchr(table[i].pattern, value, table[i].pattern_length))
            return 1;
    return 0;
}

struct NaiveJob {
    HookDescriptor* descriptor;
    volatile u32* counter;
};

static DWORD WINAPI naive_scan(void* parameter)
{
    NaiveJob* job = (NaiveJob*)parameter;
    MainState* ms = main_state_get();
    u8* start = (u8*)ms->game_code_start;
    for (u64 i = 0; i < ms->game_code_size - 32; ++i)
        if (pattern_match_at(job->descriptor, start + i))
            break;
    __atomic_add_fetch(job->counter, 1, __ATOMIC_RELEASE);
    return 0;
}

static void wait_for(volatile u32* counter, u32 n)
{
    while (__atomic_load_n(counter, __ATOMIC_ACQUIRE) < n)
        SwitchToThread();
}

int main(int argc, char** argv)
{
    if (bench_short_mode(&argc, argv))
        image_bytes = 8ull << 20, runs = 1;
    heap_init();
    module_lock_init();
    u8* image = (u8*)VirtualAlloc(nullptr, image_bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!image) {
        printf("cannot allocate the image\n");
        return 1;
    }
    static HookDescriptor table[HOOK_DESCRIPTOR_COUNT];
    pattern_fill_table(table);
    u8 absent = 0;
    while (pattern_uses(table, absent))
        ++absent;
    fill_code_like(image, image_bytes, absent);
    u8* late = image + image_bytes - (1u << 20);
    for (u32 i = 0; i < HOOK_DESCRIPTOR_COUNT; ++i)
        memcpy(late + i * 4096 + 512, table[i].pattern, table[i].pattern_length);

    MainState* ms = main_state_get();
    ms->game_code_start = (u64)image;
    ms->game_code_size = image_bytes;

    double sweep = 1e9, scan = 1e9, naive = 1e9;
    double run_sweep[8] = {}, run_scan[8] = {};
    u32 found = 0;
    for (u32 run = 0; run < runs; ++run) {
        double t0 = bench_seconds_now();
        const void* hit = memchr(image, absent, image_bytes);
        double t1 = bench_seconds_now();
        if (hit)
            printf("unexpected byte found\n");
        sweep = t1 - t0 < sweep ? t1 - t0 : sweep;
        run_sweep[run] = t1 - t0;

        pattern_fill_table(table);
        volatile u32 counter = 0;
        t0 = bench_seconds_now();
        for (u32 i = 0; i < HOOK_DESCRIPTOR_COUNT; ++i)
            pattern_scan_queue(&table[i], &counter);
        wait_for(&counter, HOOK_DESCRIPTOR_COUNT);
        t1 = bench_seconds_now();
        scan = t1 - t0 < scan ? t1 - t0 : scan;
        run_scan[run] = t1 - t0;
        found = 0;
        for (u32 i = 0; i < HOOK_DESCRIPTOR_COUNT; ++i)
            found += table[i].found;
    }
    {
        // Once is enough for the slow reference.
        pattern_fill_table(table);
        volatile u32 counter = 0;
        static NaiveJob jobs[HOOK_DESCRIPTOR_COUNT];
        double t0 = bench_seconds_now();
        for (u32 i = 0; i < HOOK_DESCRIPTOR_COUNT; ++i) {
            jobs[i] = {&table[i], &counter};
            QueueUserWorkItem(naive_scan, &jobs[i], WT_EXECUTEDEFAULT);
        }
        wait_for(&counter, HOOK_DESCRIPTOR_COUNT);
        naive = bench_seconds_now() - t0;
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    printf("image %llu MiB, %u processors, best of %llu runs\n", (unsigned long long)(image_bytes >> 20),
        (unsigned)info.dwNumberOfProcessors, (unsigned long long)runs);
    // The pool starts most of its threads during the first run's queueing,
    // so that run also shows what the attach pays at start-up.
    for (u32 run = 0; run < runs; ++run)
        printf("run %u: sweep %.4f s, scan %.4f s, ratio %.2f%s\n", run + 1, run_sweep[run], run_scan[run],
            run_scan[run] / run_sweep[run], run == 0 ? " (the pool starts its threads)" : "");
    printf("one memchr sweep:                 %8.4f s\n", sweep);
    printf("pattern scan, 71 jobs:            %8.4f s  (%u of 71 found)\n", scan, found);
    printf("compare at every byte, 71 jobs:   %8.4f s  (%.1f x the sweep)\n", naive, naive / sweep);
    bench_print_aim("pattern scan / one memory sweep", scan / sweep, 2, true, 1.5);
    return found == 71 ? 0 : 1;
}
