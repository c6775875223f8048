#include <emmintrin.h>
#include <immintrin.h>
#include <cstdio>
#include <cstring>
#include <windows.h>
#include "foundation/clock.h"
#include "foundation/heap.h"
#include "foundation/log_file.h"
#include "foundation/message_log.h"
#include "host/hook_descriptor.h"
#include "foundation/main_state.h"
#include "host/module_lock.h"
#include "host/trampoline.h"

// Next position p in [from, end) where from[0] and from[1] are the pattern's
// first two bytes, or null. Reads up to 16 bytes past `end`, which callers
// keep inside the image. Only positions that pass it are compared in full, so
// a job costs about one pass over the image instead of one compare per byte.
static const u8* scan_next_candidate(const u8* from, const u8* end, u8 first, u8 second)
{
    const __m128i want_first = _mm_set1_epi8((char)first);
    const __m128i want_second = _mm_set1_epi8((char)second);
    for (const u8* block = from; block < end; block += 16) {
        __m128i a = _mm_loadu_si128((const __m128i*)block);
        __m128i b = _mm_loadu_si128((const __m128i*)(block + 1));
        u32 hits = (u32)_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, want_first), _mm_cmpeq_epi8(b, want_second)));
        if (hits) {
            const u8* p = block + __builtin_ctz(hits);
            return p < end ? p : nullptr;
        }
    }
    return nullptr;
}

// The same search 32 bytes at a step, for processors with AVX2: a job over a
// large image is then bound by memory, not by the compares.
__attribute__((target("avx2"))) static const u8* scan_next_candidate_wide(const u8* from, const u8* end, u8 first,
                                                                          u8 second)
{
    const __m256i want_first = _mm256_set1_epi8((char)first);
    const __m256i want_second = _mm256_set1_epi8((char)second);
    for (const u8* block = from; block < end; block += 32) {
        __m256i a = _mm256_loadu_si256((const __m256i*)block);
        __m256i b = _mm256_loadu_si256((const __m256i*)(block + 1));
        u32 hits = (u32)_mm256_movemask_epi8(
            _mm256_and_si256(_mm256_cmpeq_epi8(a, want_first), _mm256_cmpeq_epi8(b, want_second)));
        if (hits) {
            const u8* p = block + __builtin_ctz(hits);
            return p < end ? p : nullptr;
        }
    }
    return nullptr;
}

// The in-game log is made before the attach runs; without it (a bare test)
// only the log file has the line.
static void pattern_ingame_error_to_log(const char* text)
{
    MessageLog* log = msglog_get();
    if (log->channels)
        msglog_add_line(log, MSGLOG_ERRORS, "%s", text);
}

void (*pattern_ingame_error_line)(const char* text) = pattern_ingame_error_to_log;

// First position p in [from, end) with the pattern at p and p + length <= end.
static const u8* find_bytes_forward(const u8* from, const u8* end, const u8* pattern, u32 length)
{
    if (length == 0 || from + length > end)
        return nullptr;
    const u8* last = end - length; // last position that fits
    const u8* fast_end = end - 32 > from ? end - 32 : from;
    const u8* p = from;
    if (length >= 2) {
        for (; p < fast_end; ++p) {
            p = scan_next_candidate(p, fast_end, pattern[0], pattern[1]);
            if (!p)
                break;
            if (memcmp(p, pattern, length) == 0)
                return p;
        }
        p = fast_end;
    }
    for (; p <= last; ++p)
        if (memcmp(p, pattern, length) == 0)
            return p;
    return nullptr;
}

int pattern_match_at(HookDescriptor* descriptor, u8* address)
{
    if (memcmp(address, descriptor->pattern, descriptor->pattern_length) != 0)
        return 0;
    descriptor->site = address + descriptor->site_offset;
    descriptor->resume = descriptor->site + descriptor->patch_length;
    if (descriptor->skip_count != 0) {
        descriptor->skip_count -= 1;
        return 0;
    }
    descriptor->found = 1;
    return 1;
}

void pattern_scan_range(HookDescriptor* descriptor, const u8* start, u64 length)
{
    if (length <= 32 || descriptor->pattern_length == 0)
        return;
    const u8* end = start + (length - 32);
    if (descriptor->pattern_length == 1) {
        for (const u8* p = start; p < end; ++p)
            if (pattern_match_at(descriptor, (u8*)p))
                return;
        return;
    }
    const u8 first = descriptor->pattern[0];
    const u8 second = descriptor->pattern[1];
    // The wide search reads up to 32 bytes past `end`, which the range's
    // 32 spare bytes cover.
    static const int wide = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    for (const u8* p = start; p < end; ++p) {
        p = wide ? scan_next_candidate_wide(p, end, first, second) : scan_next_candidate(p, end, first, second);
        if (!p || pattern_match_at(descriptor, (u8*)p))
            return;
    }
}

struct PatternScanJob { // 32 bytes, freed by the job itself
    HookDescriptor* descriptor;
    const u8* start;
    u64 length;
    volatile u32* counter;
};

static void pattern_scan_count_done(volatile u32* counter)
{
    lock_enter(&module_lock);
    __atomic_store_n(counter, *counter + 1, __ATOMIC_RELEASE);
    lock_leave(&module_lock);
}

static DWORD WINAPI pattern_scan_work(void* parameter)
{
    PatternScanJob* job = (PatternScanJob*)parameter;
    volatile u32* counter = job->counter;
    pattern_scan_range(job->descriptor, job->start, job->length);
    heap_free(job);
    pattern_scan_count_done(counter);
    return 0;
}

int pattern_scan_queue(HookDescriptor* descriptor, volatile u32* counter)
{
    MainState* ms = main_state_get();
    PatternScanJob* job = (PatternScanJob*)heap_alloc(sizeof(PatternScanJob));
    job->descriptor = descriptor;
    job->start = (const u8*)ms->game_code_start;
    job->length = ms->game_code_size;
    job->counter = counter;
    if (QueueUserWorkItem(pattern_scan_work, job, WT_EXECUTEDEFAULT))
        return 1;
    heap_free(job);
    return 0;
}

static void pattern_report_timeout(u32 done, u32 total)
{
    logfile_printf("error: attach timeout at %u/%u", done, total);
    char line[128];
    snprintf(line, sizeof line, "<c=#%s>error</c>: attach timeout at %u/%u", "FF6060", done, total);
    if (pattern_ingame_error_line)
        pattern_ingame_error_line(line);
}

void pattern_attach_all(PatternFill fill)
{
    HookDescriptor* table = (HookDescriptor*)heap_alloc(PATTERN_TABLE_BYTES);
    u32 n = fill(table);
    volatile u32 counter = 0;
    for (u32 i = 0; i < n; ++i) {
        if (!pattern_scan_queue(&table[i], &counter)) {
            // The pool refused the job: scan here rather than wait for ever.
            MainState* ms = main_state_get();
            pattern_scan_range(&table[i], (const u8*)ms->game_code_start, ms->game_code_size);
            pattern_scan_count_done(&counter);
        }
    }
    u32 polls = 0;
    while (__atomic_load_n(&counter, __ATOMIC_ACQUIRE) < n) {
        sleep_ms(PATTERN_POLL_MS);
        if (++polls == PATTERN_POLLS_BEFORE_TIMEOUT + 1)
            pattern_report_timeout(__atomic_load_n(&counter, __ATOMIC_ACQUIRE), n);
    }
    for (u32 i = 0; i < n; ++i)
        if (table[i].prepare)
            table[i].prepare(&table[i]);
    for (u32 i = 0; i < n; ++i)
        pattern_run_apply(&table[i]);
    heap_free(table);
}

int pattern_run_apply(HookDescriptor* descriptor)
{
    if (!descriptor->apply)
        return 0;
    descriptor->apply(descriptor, descriptor->user_data);
    return 1;
}

void pattern_count_missing(HookDescriptor* descriptor)
{
    MainState* ms = main_state_get();
    ms->missing_patterns[descriptor->nonessential ? 1 : 0] += 1;
}

static u32 read_u32(const u8* at)
{
    u32 value;
    memcpy(&value, at, 4);
    return value;
}

static const u8* game_code_begin()
{
    return (const u8*)main_state_get()->game_code_start;
}

static const u8* game_code_end()
{
    MainState* ms = main_state_get();
    return (const u8*)(ms->game_code_start + ms->game_code_size);
}

// Nearest address at or below `from`, and not below `lowest`, where the bytes
// occur; null when none.
static const u8* find_bytes_downward(const u8* from, const u8* lowest, const u8* bytes, u32 count)
{
    for (const u8* p = from; p >= lowest; --p)
        if (memcmp(p, bytes, count) == 0)
            return p;
    return nullptr;
}

void pattern_apply_function_start(HookDescriptor* descriptor, void* user_data)
{
    if (!descriptor->found) {
        pattern_count_missing(descriptor);
        return;
    }
    u64* slot = (u64*)user_data;
    if (descriptor->code_length == 0) {
        *slot = (u64)descriptor->site;
        return;
    }
    const u8* start = find_bytes_downward(descriptor->site, game_code_begin(), descriptor->code, descriptor->code_length);
    *slot = (u64)start;
}

void pattern_apply_copy(HookDescriptor* descriptor, void* user_data)
{
    if (!descriptor->found) {
        pattern_count_missing(descriptor);
        return;
    }
    if (read_u32(descriptor->site) != 0)
        memcpy(user_data, descriptor->site, descriptor->patch_length);
}

void pattern_apply_rel32(HookDescriptor* descriptor, void* user_data)
{
    if (!descriptor->found) {
        pattern_count_missing(descriptor);
        return;
    }
    i32 displacement = (i32)read_u32(descriptor->site);
    if (displacement != 0)
        *(u64*)user_data = (u64)(descriptor->site + 4 + displacement);
}

void pattern_apply_patch(HookDescriptor* descriptor, void* user_data)
{
    if (!descriptor->found) {
        pattern_count_missing(descriptor);
        return;
    }
    // A thread that reaches the site while it is being written waits at the
    // site and then runs the new bytes.
    if (read_u32(descriptor->site) != 0)
        code_write_site(descriptor->site, (const u8*)user_data, descriptor->patch_length, descriptor->site);
}

void pattern_collect_level_functions(HookDescriptor* descriptor)
{
    if (!descriptor->found)
        return;
    u64* slots = (u64*)descriptor->user_data;
    const u8* end = game_code_end();
    const u32 length = descriptor->pattern_length;
    const u8* match = descriptor->site;
    for (u32 number = 2; number <= 10; ++number) {
        const u8* found = find_bytes_forward(match + 1, end, descriptor->pattern, length);
        if (!found)
            return;
        match = found;
        if (number >= 7)
            slots[number - 7] = (u64)match;
    }
}

void pattern_collect_struct_offsets(HookDescriptor* descriptor)
{
    if (!descriptor->found)
        return;
    u64* slots = (u64*)descriptor->user_data;
    // The value sits in the 4 bytes before each match, so a match needs them
    // inside the image.
    const u8* lowest = game_code_begin() + 4;
    const u8* from = descriptor->site;
    for (int slot = 6; slot >= 0; --slot) {
        if (from < lowest)
            return;
        const u8* match = find_bytes_downward(from, lowest, descriptor->code, descriptor->code_length);
        if (!match)
            return;
        slots[slot] = read_u32(match - 4);
        from = match - 1;
    }
}

const u8* mem_find_bytes(const u8* buffer, const u8* bytes, u64 length, u64 count)
{
    if (count == 0 || length <= count)
        return nullptr;
    for (u64 i = 0; i < length - count; ++i)
        if (memcmp(buffer + i, bytes, count) == 0)
            return buffer + i;
    return nullptr;
}
