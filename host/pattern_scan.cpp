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

// Where a search may look: match positions lie in [from, end), and no read
// reaches readable_end (the scan's range keeps 32 spare bytes after `end`).
// Steps of 64 positions, which also read the pattern's length less one byte
// past the step, start only before step_limit.
struct PatternSearch {
    const u8* pattern;
    u32 length;
    const u8* end;
    const u8* readable_end;
    const u8* step_limit;
};

static PatternSearch pattern_search(const u8* pattern, u32 length, const u8* end, const u8* readable_end)
{
    PatternSearch search = {pattern, length, end, readable_end, end};
    if ((u64)(readable_end - end) < length - 1)
        search.step_limit = readable_end - (length - 1);
    return search;
}

// Positions at..at + 15 with the pattern's first, second and last bytes.
static inline __attribute__((always_inline)) __m128i candidates_16(const u8* at, u32 last, __m128i want_first,
                                                                   __m128i want_second, __m128i want_last)
{
    __m128i a = _mm_loadu_si128((const __m128i*)at);
    __m128i b = _mm_loadu_si128((const __m128i*)(at + 1));
    __m128i c = _mm_loadu_si128((const __m128i*)(at + last));
    return _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, want_first), _mm_cmpeq_epi8(b, want_second)),
                         _mm_cmpeq_epi8(c, want_last));
}

// A candidate position has the pattern's first, second and last bytes: the
// last rules out most of the positions where common opcode pairs such as
// 48 8B match the first two. Returns the first step in [block, stop) with a
// candidate, its candidates in *candidates (bit i: position step + i), or
// stop. The loop makes no call, so the wanted bytes stay in registers.
static const u8* next_candidate_step(const u8* block, const u8* stop, const PatternSearch& search, u64* candidates)
{
    const u32 last = search.length - 1;
    const __m128i want_first = _mm_set1_epi8((char)search.pattern[0]);
    const __m128i want_second = _mm_set1_epi8((char)search.pattern[1]);
    const __m128i want_last = _mm_set1_epi8((char)search.pattern[last]);
    for (; block < stop; block += 64) {
        __m128i h0 = candidates_16(block, last, want_first, want_second, want_last);
        __m128i h1 = candidates_16(block + 16, last, want_first, want_second, want_last);
        __m128i h2 = candidates_16(block + 32, last, want_first, want_second, want_last);
        __m128i h3 = candidates_16(block + 48, last, want_first, want_second, want_last);
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(h0, h1), _mm_or_si128(h2, h3)))) {
            *candidates = (u64)(u32)_mm_movemask_epi8(h0) | (u64)(u32)_mm_movemask_epi8(h1) << 16 |
                          (u64)(u32)_mm_movemask_epi8(h2) << 32 | (u64)(u32)_mm_movemask_epi8(h3) << 48;
            return block;
        }
    }
    return stop;
}

// The same for processors with AVX2, 32 positions a compare.
__attribute__((target("avx2"))) static const u8* next_candidate_step_wide(const u8* block, const u8* stop,
                                                                          const PatternSearch& search, u64* candidates)
{
    const u32 last = search.length - 1;
    const __m256i want_first = _mm256_set1_epi8((char)search.pattern[0]);
    const __m256i want_second = _mm256_set1_epi8((char)search.pattern[1]);
    const __m256i want_last = _mm256_set1_epi8((char)search.pattern[last]);
    for (; block < stop; block += 64) {
        __m256i hits[2];
        for (u32 half = 0; half < 2; ++half) {
            const u8* at = block + half * 32;
            __m256i a = _mm256_loadu_si256((const __m256i*)at);
            __m256i b = _mm256_loadu_si256((const __m256i*)(at + 1));
            __m256i c = _mm256_loadu_si256((const __m256i*)(at + last));
            __m256i pair = _mm256_and_si256(_mm256_cmpeq_epi8(a, want_first), _mm256_cmpeq_epi8(b, want_second));
            hits[half] = _mm256_and_si256(pair, _mm256_cmpeq_epi8(c, want_last));
        }
        __m256i any = _mm256_or_si256(hits[0], hits[1]);
        if (!_mm256_testz_si256(any, any)) {
            *candidates = (u64)(u32)_mm256_movemask_epi8(hits[0]) | (u64)(u32)_mm256_movemask_epi8(hits[1]) << 32;
            return block;
        }
    }
    return stop;
}

static int cpu_has_avx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

int pattern_scan_wide = cpu_has_avx2();

// First position in [from, search.end) where the whole pattern lies, or null.
// Every candidate of a step is compared before the next step is looked at;
// positions too near the end for a whole step are compared one by one.
static const u8* find_pattern(const u8* from, const PatternSearch& search)
{
    const u8* p = from;
    if (search.length >= 2 && search.step_limit - from >= 64) {
        const u8* stop = from + (u64)(search.step_limit - from) / 64 * 64;
        while (p < stop) {
            u64 candidates = 0;
            p = pattern_scan_wide ? next_candidate_step_wide(p, stop, search, &candidates)
                                  : next_candidate_step(p, stop, search, &candidates);
            for (; candidates; candidates &= candidates - 1) {
                const u8* at = p + __builtin_ctzll(candidates);
                if (memcmp(at, search.pattern, search.length) == 0)
                    return at;
            }
            if (p < stop)
                p += 64;
        }
    }
    for (; p < search.end && p + search.length <= search.readable_end; ++p)
        if (memcmp(p, search.pattern, search.length) == 0)
            return p;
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
    return find_pattern(from, pattern_search(pattern, length, end - length + 1, end));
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
    PatternSearch search = pattern_search(descriptor->pattern, descriptor->pattern_length, start + (length - 32),
                                          start + length);
    for (const u8* p = start; (p = find_pattern(p, search)) != nullptr; ++p)
        if (pattern_match_at(descriptor, (u8*)p))
            return;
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
