#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <windows.h>
#include "foundation/heap.h"
#include "foundation/log_file.h"
#include "foundation/message_log.h"
#include "host/hook_descriptor.h"
#include "host/hook_targets.h"
#include "foundation/main_state.h"
#include "host/module_lock.h"
#include "host/pattern_bytes.h"
#include "host/trampoline.h"
#include "tests/support/gamesim_image.h"
#include "tests/support/log_capture.h"

namespace {

// A synthetic game image laid out by the test: every pattern of the table at
// its own place, with the values each descriptor resolves planted beside it.
enum { IMAGE_BYTES = 256 * 1024, FIRST_PLACE = 8192, PLACE_STRIDE = 512 };

struct Options {
    int omit = -1;              // a descriptor whose pattern is left out
    u32 level_copies = 10;      // occurrences of the level-function prologue
    int zero_copy_value = -1;   // a copy descriptor whose site holds 0
};

struct Expected {
    u8* site[HOOK_DESCRIPTOR_COUNT];
    u64 slot[MAIN_PATTERN_RESULTS];
};

// What each descriptor looked like when the scan was done (recorded by a
// prepare step put in front of the real one).
struct Seen {
    u32 found;
    u8* site;
    u8* resume;
};
Seen seen[HOOK_DESCRIPTOR_COUNT];
HookPrepare real_prepare[HOOK_DESCRIPTOR_COUNT];
HookDescriptor* table_base;

void recording_prepare(HookDescriptor* d)
{
    u32 i = (u32)(d - table_base);
    seen[i] = {d->found, d->site, d->resume};
    if (real_prepare[i])
        real_prepare[i](d);
}

u32 recording_fill(HookDescriptor* table)
{
    u32 n = pattern_fill_table(table);
    table_base = table;
    for (u32 i = 0; i < n; ++i) {
        real_prepare[i] = table[i].prepare;
        table[i].prepare = recording_prepare;
    }
    return n;
}

u32 descriptor_slot(u32 i)
{
    if (i >= 38 && i <= 60)
        return PR_GAME_AGENT_FROM_ID + (i - 38);
    if (i == 62 || i == 63)
        return PR_CHARACTER_LINK_OFFSET + (i - 62);
    return PR_OBJECT_U16_OFFSET + (i - 65);
}

class PatternScan : public testing::Test {
protected:
    static u8* image;
    static u8* arena;
    HookDescriptor rows[HOOK_DESCRIPTOR_COUNT];
    Expected expected;

    static void SetUpTestSuite()
    {
        module_lock_init();
        image = (u8*)VirtualAlloc(nullptr, IMAGE_BYTES, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
        DWORD error = 0;
        arena = trampoline_arena_reserve((u64)image, IMAGE_BYTES, &error);
    }

    static u8* place(u32 i)
    {
        return image + FIRST_PLACE + i * PLACE_STRIDE;
    }

    void put_u32(u8* at, u32 v) { memcpy(at, &v, 4); }

    void lay_out(const Options& o)
    {
        ASSERT_NE(image, nullptr);
        ASSERT_NE(arena, nullptr);
        u32 x = 0x9E3779B9;
        for (u32 i = 0; i < IMAGE_BYTES; ++i) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            image[i] = (u8)(x >> 11) | 0x01; // no zero bytes: zeros belong to the planted values
        }
        pattern_fill_table(rows);
        memset(&expected, 0, sizeof expected);
        MainState* ms = main_state_get();
        ms->game_code_start = (u64)image;
        ms->game_code_size = IMAGE_BYTES;
        ms->trampoline_arena = arena;
        trampoline_arena_fill_traps(arena);
        memset(ms->pattern_results, 0, sizeof ms->pattern_results);
        memset(ms->missing_patterns, 0, sizeof ms->missing_patterns);
        ms->present_site_hooked = 0;
        ms->frame_end_site = 0;

        for (u32 i = 0; i < HOOK_DESCRIPTOR_COUNT; ++i) {
            if ((int)i == o.omit || i == 59)
                continue; // 59 shares 42's occurrence
            if (i == 23 && o.omit == 22)
                continue;
            memcpy(place(i), rows[i].pattern, rows[i].pattern_length);
        }
        for (u32 i = 0; i < HOOK_DESCRIPTOR_COUNT; ++i) {
            u8* p = place(i == 59 ? 42 : i);
            u8* site = p + rows[i].site_offset;
            expected.site[i] = site;
            HookDescriptor& d = rows[i];
            if (d.apply == pattern_apply_function_start) {
                memcpy(p - 64, d.code, d.code_length);
                expected.slot[descriptor_slot(i)] = (u64)(p - 64);
            } else if (d.apply == pattern_apply_copy) {
                bool overlaps = site + 4 > p && site < p + d.pattern_length;
                if ((int)i == o.zero_copy_value) {
                    put_u32(site, 0);
                } else if (!overlaps) {
                    put_u32(site, 0x11223344u + i);
                }
                u64 value = 0;
                u32 first;
                memcpy(&first, site, 4);
                if (first != 0)
                    memcpy(&value, site, d.patch_length);
                expected.slot[descriptor_slot(i)] = value;
            } else if (d.apply == pattern_apply_rel32) {
                i32 displacement = 0x100 + (i32)i * 8;
                put_u32(site, (u32)displacement);
                expected.slot[descriptor_slot(i)] = (u64)(site + 4 + displacement);
            }
        }
        // The level functions: the 7th to 10th occurrences, counting the site.
        u8* level_copies = image + FIRST_PLACE + 80 * PLACE_STRIDE;
        for (u32 k = 1; k < o.level_copies && o.omit != 61; ++k) {
            u8* at = level_copies + k * 64;
            memcpy(at, rows[61].pattern, rows[61].pattern_length);
            if (k + 1 >= 7)
                expected.slot[PR_LEVEL_FUNCTIONS + (k + 1 - 7)] = (u64)at;
        }
        // Seven structure offsets below descriptor 64's site, each the u32
        // before a 00 00 00 00 48 tail; the nearest fills the last slot.
        for (u32 k = 1; k <= 7; ++k) {
            u8* tail = place(64) - 16 * k;
            memcpy(tail, rows[64].code, rows[64].code_length);
            put_u32(tail - 4, 0x0100 + k * 8);
            expected.slot[PR_CHARACTER_STRUCT_OFFSETS + 7 - k] = 0x0100 + k * 8;
        }
        if (o.omit == 61)
            memset(expected.slot + PR_LEVEL_FUNCTIONS, 0, 4 * 8);
    }

    void attach()
    {
        memset(seen, 0, sizeof seen);
        pattern_attach_all(recording_fill);
    }
};
u8* PatternScan::image;
u8* PatternScan::arena;

TEST_F(PatternScan, EveryDescriptorFindsItsSiteResumeAndValue)
{
    lay_out(Options());
    attach();
    MainState* ms = main_state_get();
    for (u32 i = 0; i < HOOK_DESCRIPTOR_COUNT; ++i) {
        EXPECT_EQ(seen[i].found, 1u) << "descriptor " << i;
        EXPECT_EQ(seen[i].site, expected.site[i]) << "descriptor " << i;
        EXPECT_EQ(seen[i].resume, expected.site[i] + rows[i].patch_length) << "descriptor " << i;
    }
    for (u32 s = 0; s < MAIN_PATTERN_RESULTS; ++s)
        EXPECT_EQ(ms->pattern_results[s], expected.slot[s]) << "slot " << s;
    EXPECT_EQ(ms->missing_patterns[0], 0u);
    EXPECT_EQ(ms->missing_patterns[1], 0u);

    // Every code hook now jumps into the detour-code area, and its trampoline
    // jumps back to the resume address.
    for (u32 i = 0; i <= 37; ++i) {
        u8* site = expected.site[i];
        ASSERT_EQ(site[0], 0xE9) << "descriptor " << i;
        i32 d;
        memcpy(&d, site + 1, 4);
        u8* trampoline = site + 5 + d;
        EXPECT_GE(trampoline, arena);
        EXPECT_LT(trampoline, arena + TRAMPOLINE_ARENA_BYTES);
        for (u32 k = 5; k < rows[i].patch_length; ++k)
            EXPECT_EQ(site[k], 0x90);
    }
    EXPECT_EQ(ms->present_site_hooked, 1u);
    EXPECT_EQ(ms->frame_end_site, (u64)expected.site[28]);
    // The path patch replaced the call and the three bytes after it.
    EXPECT_EQ(0, memcmp(expected.site[70], "\x48\x89\xCB\x48\xFF\xCB\x90\x90", 8));
}

TEST_F(PatternScan, SecondMatchOfASharedPatternNeedsTwoOccurrences)
{
    // Pattern 22 once only: 22 takes it, 23 (skip 1) is missing.
    lay_out(Options());
    memset(place(23), 0xAB, rows[23].pattern_length);
    attach();
    EXPECT_EQ(seen[22].found, 1u);
    EXPECT_EQ(seen[22].site, expected.site[22]);
    EXPECT_EQ(seen[23].found, 0u);
    MainState* ms = main_state_get();
    EXPECT_EQ(ms->missing_patterns[0], 1u);
    EXPECT_EQ(ms->missing_patterns[1], 0u);
    EXPECT_NE(expected.site[23][0], 0xE9); // its site was never written
}

TEST_F(PatternScan, MissingPatternsAreCountedByKind)
{
    struct Case { int omit; u32 essential; u32 nonessential; };
    const Case cases[] = {
        {12, 0, 1}, // nonessential detour
        {31, 0, 1}, // nonessential detour
        {5, 1, 0},  // essential detour
        {40, 1, 0}, // call target
        {50, 1, 0}, // function start
        {61, 0, 0}, // the level functions are never counted
        {64, 0, 0}, // nor the structure offsets
    };
    for (const Case& c : cases) {
        Options o;
        o.omit = c.omit;
        lay_out(o);
        attach();
        MainState* ms = main_state_get();
        EXPECT_EQ(seen[c.omit].found, 0u) << "omitted " << c.omit;
        EXPECT_EQ(ms->missing_patterns[0], c.essential) << "omitted " << c.omit;
        EXPECT_EQ(ms->missing_patterns[1], c.nonessential) << "omitted " << c.omit;
        if (c.omit == 64) {
            for (u32 k = 0; k < 7; ++k)
                EXPECT_EQ(ms->pattern_results[PR_CHARACTER_STRUCT_OFFSETS + k], 0u);
        }
        if (c.omit == 61) {
            for (u32 k = 0; k < 4; ++k)
                EXPECT_EQ(ms->pattern_results[PR_LEVEL_FUNCTIONS + k], 0u);
        }
    }
}

TEST_F(PatternScan, ZeroValueAtACopySiteLeavesTheSlotEmptyAndIsNotMissing)
{
    Options o;
    o.zero_copy_value = 57;
    lay_out(o);
    attach();
    MainState* ms = main_state_get();
    EXPECT_EQ(seen[57].found, 1u);
    EXPECT_EQ(ms->pattern_results[PR_CHARACTER_GET_MASTER_VT], 0u);
    EXPECT_EQ(ms->missing_patterns[0], 0u);
}

TEST_F(PatternScan, FewerLevelFunctionsFillOnlyTheSlotsReached)
{
    Options o;
    o.level_copies = 8;
    lay_out(o);
    attach();
    MainState* ms = main_state_get();
    EXPECT_EQ(ms->pattern_results[PR_LEVEL_FUNCTIONS + 0], expected.slot[PR_LEVEL_FUNCTIONS + 0]);
    EXPECT_EQ(ms->pattern_results[PR_LEVEL_FUNCTIONS + 1], expected.slot[PR_LEVEL_FUNCTIONS + 1]);
    EXPECT_NE(ms->pattern_results[PR_LEVEL_FUNCTIONS + 1], 0u);
    EXPECT_EQ(ms->pattern_results[PR_LEVEL_FUNCTIONS + 2], 0u);
    EXPECT_EQ(ms->pattern_results[PR_LEVEL_FUNCTIONS + 3], 0u);
}

HANDLE timeout_reported;
std::vector<std::string> ingame_lines;
void (*ingame_line_sender)(const char* text);
void capture_ingame_line(const char* text)
{
    ingame_lines.push_back(text);
    if (ingame_line_sender)
        ingame_line_sender(text);
    SetEvent(timeout_reported);
}

TEST_F(PatternScan, AScanThatOutlastsTheDeadlineIsReportedOnceAndWaitedFor)
{
    lay_out(Options());
    LogCapture log;
    ASSERT_TRUE(log_capture_open(&log, "attach_timeout_test"));
    timeout_reported = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ingame_lines.clear();
    MessageLog* message_log = msglog_get();
    if (!message_log->channels)
        msglog_construct(message_log);
    ingame_line_sender = pattern_ingame_error_line;
    pattern_ingame_error_line = capture_ingame_line;

    // While the lock is held no job can count itself done.
    lock_enter(&module_lock);
    std::thread attacher([] { pattern_attach_all(pattern_fill_table); });
    EXPECT_EQ(WaitForSingleObject(timeout_reported, 60000), WAIT_OBJECT_0);
    Sleep(500); // a few more polls, which must stay silent
    lock_leave(&module_lock);
    attacher.join();
    pattern_ingame_error_line = ingame_line_sender;
    logfile_close();
    CloseHandle(timeout_reported);

    ASSERT_EQ(ingame_lines.size(), 1u);
    EXPECT_EQ(ingame_lines[0], "<c=#FF6060>error</c>: attach timeout at 0/71");
    // The line goes to the errors channel of the in-game log.
    MessageLine* newest = msglog_line_prev(message_log, MSGLOG_ERRORS, nullptr, nullptr);
    ASSERT_NE(newest, nullptr);
    EXPECT_STREQ(newest->text, "<c=#FF6060>error</c>: attach timeout at 0/71");
    std::string all = log_capture_text(&log);
    size_t first = all.find("error: attach timeout at 0/71");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(all.find("attach timeout", first + 20), std::string::npos);
    // The attach still finished once the jobs could.
    EXPECT_EQ(main_state_get()->missing_patterns[0], 0u);
    EXPECT_EQ(main_state_get()->pattern_results[PR_GAME_GET_CONTEXT], expected.slot[PR_GAME_GET_CONTEXT]);
    log_capture_end(&log);
}

// The simulated game's own image, laid into memory section by section the
// way the loader would, and scanned with the real table. The game's build
// lists what every descriptor must resolve to (site, resume, value as RVAs or
// copied values).
u8* map_image(const std::wstring& path)
{
    std::vector<u8> bytes = read_whole_file(path);
    if (bytes.empty())
        return nullptr;
    IMAGE_NT_HEADERS64* nt = (IMAGE_NT_HEADERS64*)(bytes.data() + ((IMAGE_DOS_HEADER*)bytes.data())->e_lfanew);
    u8* base = (u8*)VirtualAlloc(nullptr, nt->OptionalHeader.SizeOfImage, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
    memcpy(base, bytes.data(), nt->OptionalHeader.SizeOfHeaders);
    IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    for (u32 i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
        u32 count = section->SizeOfRawData < section->Misc.VirtualSize ? section->SizeOfRawData : section->Misc.VirtualSize;
        if (section->PointerToRawData + count <= bytes.size())
            memcpy(base + section->VirtualAddress, bytes.data() + section->PointerToRawData, count);
    }
    return base;
}

TEST(PatternScanGame, TheSimulatedGameResolvesEveryDescriptorAsItsBuildLists)
{
    GamesimListing listing = gamesim_read_listing();
    u8* base = map_image(beside_this_program(L"gamesim.exe"));
    if (!listing.found || !base)
        GTEST_SKIP() << "the simulated game is not built";
    ASSERT_TRUE(gamesim_prepare_attach(base));
    MainState* ms = main_state_get();
    memset(seen, 0, sizeof seen);
    pattern_attach_all(recording_fill);

    HookDescriptor rows[HOOK_DESCRIPTOR_COUNT];
    pattern_fill_table(rows);
    EXPECT_EQ(ms->missing_patterns[0], 0u);
    EXPECT_EQ(ms->missing_patterns[1], 0u);
    for (const GamesimSite& listed : listing.sites) {
        u32 n = listed.descriptor;
        ASSERT_LT(n, (u32)HOOK_DESCRIPTOR_COUNT);
        EXPECT_EQ(seen[n].found, 1u) << "descriptor " << n;
        EXPECT_EQ((u64)(seen[n].site - base), listed.site) << "descriptor " << n;
        EXPECT_EQ((u64)(seen[n].resume - base), listed.resume) << "descriptor " << n;
        HookDescriptor& d = rows[n];
        u64 got = 0;
        if (d.apply == pattern_apply_function_start || d.apply == pattern_apply_rel32)
            got = ms->pattern_results[descriptor_slot(n)] - (u64)base;
        else if (d.apply == pattern_apply_copy)
            got = ms->pattern_results[descriptor_slot(n)];
        else if (n == 61)
            got = ms->pattern_results[PR_LEVEL_FUNCTIONS] - (u64)base;
        else if (n == 64)
            got = ms->pattern_results[PR_CHARACTER_STRUCT_OFFSETS + 6];
        EXPECT_EQ(got, listed.value) << "descriptor " << n;
        if (n <= 37) {
            EXPECT_EQ(seen[n].site[0], 0xE9) << "descriptor " << n;
        }
    }
    EXPECT_EQ(listing.sites.size(), 71u);
    for (u32 k = 0; k < 4; ++k)
        EXPECT_NE(ms->pattern_results[PR_LEVEL_FUNCTIONS + k], 0u);
    for (u32 k = 0; k < 7; ++k)
        EXPECT_NE(ms->pattern_results[PR_CHARACTER_STRUCT_OFFSETS + k], 0u);
    EXPECT_EQ(0, memcmp(seen[70].site, "\x48\x89\xCB\x48\xFF\xCB\x90\x90", 8));
}

// Both ways of stepping: the processor's own (AVX2 where it has it) and the
// SSE2 steps every x86-64 processor has.
const int scan_paths[] = {1, 0};

struct ScanPath {
    int saved = pattern_scan_wide;
    explicit ScanPath(int wide) { pattern_scan_wide = wide && saved; }
    ~ScanPath() { pattern_scan_wide = saved; }
};

HookDescriptor scan_descriptor(const u8* pattern, u32 length, u32 skip)
{
    HookDescriptor d;
    memset(&d, 0, sizeof d);
    d.pattern = pattern;
    d.pattern_length = length;
    d.patch_length = 5;
    d.site_offset = -1;
    d.skip_count = skip;
    return d;
}

TEST(PatternScanRange, FirstAcceptedMatchAndSkipCountsAtEveryAlignment)
{
    // The candidate skipping must give exactly what a compare at every
    // position gives, wherever the matches fall within a 64-byte step and
    // near the end of the scanned range.
    std::vector<u8> buffer(4096 + 64, 0x5A);
    static const u8 pattern[] = {0x41, 0xBA, 0x01, 0x02, 0x03};
    for (int wide : scan_paths) {
        ScanPath path(wide);
        for (u32 first = 0; first < 72; ++first) {
            for (u32 skip = 0; skip < 3; ++skip) {
                std::fill(buffer.begin(), buffer.end(), 0x41); // every byte a first-byte candidate
                u32 at[3] = {first, first + 17, 4096 - 32 - 1 - (first % 40)};
                for (u32 a : at)
                    memcpy(&buffer[a], pattern, sizeof pattern);
                HookDescriptor d = scan_descriptor(pattern, sizeof pattern, skip);
                pattern_scan_range(&d, buffer.data(), 4096);
                EXPECT_EQ(d.found, 1u);
                EXPECT_EQ(d.site, &buffer[at[skip]] - 1) << wide << " " << first << " " << skip;
                EXPECT_EQ(d.resume, d.site + 5);
            }
        }
        // A match at the first position past the range is not taken; the one
        // before it is.
        std::fill(buffer.begin(), buffer.end(), 0x00);
        memcpy(&buffer[4096 - 32], pattern, sizeof pattern);
        HookDescriptor d = scan_descriptor(pattern, sizeof pattern, 0);
        pattern_scan_range(&d, buffer.data(), 4096);
        EXPECT_EQ(d.found, 0u);
        memcpy(&buffer[4096 - 33], pattern, sizeof pattern);
        pattern_scan_range(&d, buffer.data(), 4096);
        EXPECT_EQ(d.found, 1u);
    }
}

TEST(PatternScanRange, EveryCandidateOfAStepIsComparedInAddressOrder)
{
    // Near misses share the pattern's first, second and last bytes, so they
    // reach the full compare; the match after them in the same 64-byte step
    // must still be the one taken, and with a skip count the second match
    // of the step.
    static const u8 pattern[] = {0x48, 0x8B, 0x05, 0x11, 0x22, 0x33, 0xC3};
    static const u8 near_miss[] = {0x48, 0x8B, 0x05, 0x11, 0x99, 0x33, 0xC3};
    enum { NONE = 1000 };
    struct Case { u32 misses[4]; u32 matches[2]; u32 skip; u32 taken; };
    const Case cases[] = {
        {{0, 7, 20, 31}, {40, 50}, 0, 0},      // misses in the lower half, the match in the upper
        {{1, 9, 33, 41}, {57, NONE}, 0, 0},    // misses in both halves
        {{2, 12, 22, NONE}, {30, 45}, 1, 1},   // the first match skipped, both in one step
        {{3, 20, NONE, NONE}, {36, 63}, 1, 1}, // the second match at the step's last position
        {{58, 65, 72, NONE}, {80, NONE}, 0, 0}, // misses on both sides of a step boundary
    };
    // Offsets as at the range's start; the shifted copies move them within
    // the steps.
    std::vector<u8> buffer(1024 + 64);
    for (int wide : scan_paths) {
        ScanPath path(wide);
        for (const Case& c : cases) {
            for (u32 base : {0u, 1u, 17u}) {
                std::fill(buffer.begin(), buffer.end(), 0x48);
                for (u32 m : c.misses)
                    if (m != NONE)
                        memcpy(&buffer[base + m], near_miss, sizeof near_miss);
                for (u32 m : c.matches)
                    if (m != NONE)
                        memcpy(&buffer[base + m], pattern, sizeof pattern);
                HookDescriptor d = scan_descriptor(pattern, sizeof pattern, c.skip);
                pattern_scan_range(&d, buffer.data(), 1024);
                EXPECT_EQ(d.found, 1u) << wide << " " << base << " " << c.matches[0];
                EXPECT_EQ(d.site, &buffer[base + c.matches[c.taken]] - 1) << wide << " " << base << " " << c.matches[0];
                EXPECT_EQ(d.skip_count, 0u);
            }
        }
    }
}

// A range that ends where readable memory ends: any read past the range's
// 32 spare bytes faults.
struct GuardedRange {
    u8* page = nullptr;
    u8* end = nullptr;
    GuardedRange()
    {
        page = (u8*)VirtualAlloc(nullptr, 2 * 65536, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        DWORD old = 0;
        if (page && VirtualProtect(page + 65536, 65536, PAGE_NOACCESS, &old))
            end = page + 65536;
    }
    ~GuardedRange()
    {
        if (page)
            VirtualFree(page, 0, MEM_RELEASE);
    }
};

TEST(PatternScanRange, APatternAtTheVeryEndOfTheRangeIsFoundWithoutReadingPastIt)
{
    GuardedRange guarded;
    ASSERT_NE(guarded.end, nullptr);
    static const u8 pattern[16] = {0x48, 0x8B, 0x0D, 0x70, 0x61, 0x52, 0x43, 0x34,
                                   0x25, 0x16, 0x07, 0xF8, 0xE9, 0xDA, 0xCB, 0xBC};
    // Range lengths that leave different numbers of positions after the
    // last whole step.
    for (int wide : scan_paths) {
        ScanPath path(wide);
        for (u32 length : {2u, 3u, 5u, 9u, 16u}) {
            for (u64 range : {4096ull, 4096ull + 37, 4096ull + 63}) {
                const u8* start = guarded.end - range;
                u8* last_position = guarded.end - 33;
                memset(guarded.end - 8192, 0x48, 8192);
                HookDescriptor d = scan_descriptor(pattern, length, 0);
                pattern_scan_range(&d, start, range);
                EXPECT_EQ(d.found, 0u) << wide << " " << length << " " << range;
                memcpy(last_position, pattern, length);
                d = scan_descriptor(pattern, length, 0);
                pattern_scan_range(&d, start, range);
                EXPECT_EQ(d.found, 1u) << wide << " " << length << " " << range;
                EXPECT_EQ(d.site, last_position - 1) << wide << " " << length << " " << range;
            }
        }
    }
}

TEST(PatternScanRange, LaterOccurrencesAreFoundUpToTheLastByteOfTheImage)
{
    // The level functions are the 7th to 10th occurrences of their prologue,
    // searched on from the accepted match up to the image's very end, where
    // there are no spare bytes.
    GuardedRange guarded;
    ASSERT_NE(guarded.end, nullptr);
    HookDescriptor rows[HOOK_DESCRIPTOR_COUNT];
    pattern_fill_table(rows);
    HookDescriptor& d = rows[61];
    const u32 length = d.pattern_length;
    u8* image = guarded.end - 4096;
    MainState* ms = main_state_get();
    u64 saved_start = ms->game_code_start, saved_size = ms->game_code_size;
    ms->game_code_start = (u64)image;
    ms->game_code_size = 4096;
    for (int wide : scan_paths) {
        ScanPath path(wide);
        memset(image, 0x40, 4096);
        u8* at[10];
        for (u32 k = 0; k < 9; ++k)
            at[k] = image + 64 + k * 97;
        at[9] = guarded.end - length; // ends on the image's last byte
        for (u8* a : at)
            memcpy(a, d.pattern, length);
        u64 slots[4] = {};
        d.found = 1;
        d.site = at[0];
        d.user_data = slots;
        pattern_collect_level_functions(&d);
        for (u32 k = 0; k < 4; ++k)
            EXPECT_EQ(slots[k], (u64)at[6 + k]) << wide << " slot " << k;
    }
    ms->game_code_start = saved_start;
    ms->game_code_size = saved_size;
}

TEST(PatternScanRange, MatchesACompareAtEveryPosition)
{
    // Small alphabets make candidates, near misses, overlapping and repeated
    // matches common; every result must equal the plain walk's.
    std::vector<u8> buffer(2048 + 64);
    u8 pattern[16];
    u64 x = 0x2545F4914F6CDD1Dull;
    auto next = [&x]() {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        return x;
    };
    for (int wide : scan_paths) {
        ScanPath path(wide);
        for (u32 round = 0; round < 3000; ++round) {
            u32 length = 1 + next() % 16;
            u32 alphabet = 2 + next() % 3;
            u64 range = 33 + next() % 2048;
            for (u32 i = 0; i < length; ++i)
                pattern[i] = (u8)(0x48 + next() % alphabet);
            for (u8& b : buffer)
                b = (u8)(0x48 + next() % alphabet);
            HookDescriptor scanned = scan_descriptor(pattern, length, next() % 4);
            HookDescriptor walked = scanned;
            pattern_scan_range(&scanned, buffer.data(), range);
            for (u64 i = 0; i + 32 < range; ++i)
                if (pattern_match_at(&walked, buffer.data() + i))
                    break;
            ASSERT_EQ(scanned.found, walked.found) << wide << " round " << round;
            ASSERT_EQ(scanned.site, walked.site) << wide << " round " << round;
            ASSERT_EQ(scanned.resume, walked.resume) << wide << " round " << round;
            ASSERT_EQ(scanned.skip_count, walked.skip_count) << wide << " round " << round;
        }
    }
}

TEST(PatternTable, LengthsAndSharedPatternsAsTheTableStates)
{
    static const u32 lengths[HOOK_DESCRIPTOR_COUNT] = {9, 8, 8, 8, 9, 14, 8, 7, 7, 10, 10, 9, 9, 7, 8, 5, 8, 6, 9,
        10, 11, 9, 9, 9, 7, 7, 16, 8, 12, 7, 9, 7, 8, 8, 8, 6, 7, 8, 9, 12, 6, 5, 11, 12, 7, 13, 8, 8, 8, 6, 7, 13, 10,
        11, 10, 11, 7, 9, 9, 11, 8, 13, 9, 5, 5, 12, 11, 9, 9, 5, 10};
    HookDescriptor t[HOOK_DESCRIPTOR_COUNT];
    EXPECT_EQ(pattern_fill_table(t), 71u);
    for (u32 i = 0; i < HOOK_DESCRIPTOR_COUNT; ++i)
        EXPECT_EQ(t[i].pattern_length, lengths[i]) << "descriptor " << i;
    EXPECT_EQ(0, memcmp(t[22].pattern, t[23].pattern, 9));
    EXPECT_EQ(0, memcmp(t[47].pattern, t[48].pattern, 8));
    EXPECT_EQ(0, memcmp(t[42].pattern, t[59].pattern, 11));
    EXPECT_EQ(0, memcmp(t[0].pattern, "\x44\x8B\xC6\x41\x8B\xD4\xFF\x50\x40", 9));
    EXPECT_EQ(0, memcmp(t[61].pattern, "\x40\x53\x48\x83\xEC\x20\x8B\xD9\x83\xF9\x65\x72\x19", 13));
    EXPECT_EQ(0, memcmp(t[70].pattern, "\x00\x00\x00\xB2\x5C\x48\x8D\x4D\x40\xE8", 10));
    EXPECT_EQ(t[12].nonessential + t[31].nonessential, 2u);
    EXPECT_EQ(t[15].xmm_save_mask, 0x40u);
    EXPECT_EQ(t[29].xmm_save_mask, 0x1u);
    EXPECT_EQ(t[64].code_length, 5u);
    EXPECT_EQ(0, memcmp(t[64].code, "\x00\x00\x00\x00\x48", 5));
    EXPECT_EQ(t[23].skip_count + t[48].skip_count, 2u);
}

TEST(MemFindBytes, SearchesUpToLengthMinusCount)
{
    const u8 buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const u8 three[] = {3, 4};
    const u8 last[] = {7, 8};
    EXPECT_EQ(mem_find_bytes(buffer, three, 8, 2), buffer + 2);
    EXPECT_EQ(mem_find_bytes(buffer, last, 8, 2), nullptr);
}

} // namespace
