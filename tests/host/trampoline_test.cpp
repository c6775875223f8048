#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>
#include <windows.h>
#include "host/main_state.h"
#include "host/trampoline.h"

// Test sites: each function loads known values into every register, sets the
// carry flag and writes a canary into the 32 bytes above its stack pointer,
// then reaches an 8-byte site of two flag-neutral instructions
// (rax += r8 + 1). After the site it records what the registers, the stack
// pointer and the canary are, and returns rax + carry.
struct SiteRecord {
    u64 rsp_at_site;
    u64 rbx, rbp, rsi, rdi, r12, r13, r14, r15;
    u64 rsp_after;
    u64 canary[4];
};
extern "C" SiteRecord site_record;
SiteRecord site_record;

#define TEST_SITE(name, pad)                                                \
    ".globl " #name "\n" #name ":\n"                                        \
    "push rbx\n push rbp\n push rsi\n push rdi\n"                           \
    "push r12\n push r13\n push r14\n push r15\n"                           \
    "sub rsp, 40\n"                                                         \
    "mov rbx, 0x1111111111111111\n mov rbp, 0x2222222222222222\n"           \
    "mov rsi, 0x3333333333333333\n mov rdi, 0x4444444444444444\n"           \
    "mov r12, 0x5555555555555555\n mov r13, 0x6666666666666666\n"           \
    "mov r14, 0x7777777777777777\n mov r15, 0x0123456789ABCDEF\n"           \
    "mov r10, 0x1010101010101010\n mov r11, 0x1111000011110000\n"           \
    "mov qword ptr [rsp], rbx\n mov qword ptr [rsp+8], rbp\n"               \
    "mov qword ptr [rsp+16], rsi\n mov qword ptr [rsp+24], rdi\n"           \
    "mov rax, rcx\n mov r8, rdx\n mov r9, rcx\n"                            \
    "movq xmm6, rcx\n movq xmm0, rdx\n movq xmm9, rcx\n"                    \
    "cmp r10, 0\n jz 1f\n mov qword ptr [rip + site_record], rsp\n 1:\n"   \
    "stc\n"                                                                 \
    ".p2align 3\n .rept " #pad "\n nop\n .endr\n"                           \
    ".globl " #name "_site\n" #name "_site:\n"                              \
    "lea rax, [rax + r8]\n lea rax, [rax + 1]\n"                            \
    ".globl " #name "_resume\n" #name "_resume:\n"                          \
    "adc rax, 0\n"                                                          \
    "mov qword ptr [rip + site_record + 8], rbx\n"                          \
    "mov qword ptr [rip + site_record + 16], rbp\n"                         \
    "mov qword ptr [rip + site_record + 24], rsi\n"                         \
    "mov qword ptr [rip + site_record + 32], rdi\n"                         \
    "mov qword ptr [rip + site_record + 40], r12\n"                         \
    "mov qword ptr [rip + site_record + 48], r13\n"                         \
    "mov qword ptr [rip + site_record + 56], r14\n"                         \
    "mov qword ptr [rip + site_record + 64], r15\n"                         \
    "mov qword ptr [rip + site_record + 72], rsp\n"                         \
    "mov rcx, qword ptr [rsp]\n mov qword ptr [rip + site_record + 80], rcx\n"   \
    "mov rcx, qword ptr [rsp+8]\n mov qword ptr [rip + site_record + 88], rcx\n" \
    "mov rcx, qword ptr [rsp+16]\n mov qword ptr [rip + site_record + 96], rcx\n" \
    "mov rcx, qword ptr [rsp+24]\n mov qword ptr [rip + site_record + 104], rcx\n" \
    "add rsp, 40\n"                                                         \
    "pop r15\n pop r14\n pop r13\n pop r12\n"                               \
    "pop rdi\n pop rsi\n pop rbp\n pop rbx\n"                               \
    "ret\n"

asm(".intel_syntax noprefix\n .text\n .p2align 4\n"
    TEST_SITE(site_registers, 0)
    TEST_SITE(site_changes, 0)
    TEST_SITE(site_threads, 5)
    TEST_SITE(site_live, 5)
    TEST_SITE(site_live_aligned, 0)
    ".globl park_one\n park_one:\n mov eax, 1\n ret\n"
    ".globl park_two\n park_two:\n mov eax, 2\n ret\n"
    ".att_syntax\n");

#define DECLARE_SITE(name)               \
    extern "C" u64 name(u64 a, u64 b);   \
    extern "C" u8 name##_site[];         \
    extern "C" u8 name##_resume[];
DECLARE_SITE(site_registers)
DECLARE_SITE(site_changes)
DECLARE_SITE(site_threads)
DECLARE_SITE(site_live)
DECLARE_SITE(site_live_aligned)
extern "C" u32 park_one();
extern "C" u32 park_two();

namespace {

u64 unhooked_result(u64 a, u64 b)
{
    return a + b + 1 + 1; // the carry set before the site
}

// A found site whose whole span up to resume is displaced; its callback is
// read from slot.
HookDescriptor site_descriptor(u8* site, u8* resume, u32 mask, HookCallback volatile* slot)
{
    HookDescriptor d;
    memset(&d, 0, sizeof d);
    d.found = 1;
    d.site = site;
    d.resume = resume;
    d.patch_length = (u32)(resume - site);
    d.xmm_save_mask = mask;
    d.user_data = (void*)slot;
    return d;
}

class Trampoline : public testing::Test {
protected:
    static u8* arena;
    static u8* cursor;

    static void SetUpTestSuite()
    {
        MODULE_INFO_SET();
        DWORD error = 0;
        arena = trampoline_arena_reserve(image_start, image_size, &error);
        ASSERT_NE(arena, nullptr) << "error " << error;
        trampoline_arena_fill_traps(arena);
        cursor = arena;
    }

    static u64 image_start, image_size;
    static void MODULE_INFO_SET()
    {
        u8* base = (u8*)GetModuleHandleW(nullptr);
        IMAGE_NT_HEADERS* nt = (IMAGE_NT_HEADERS*)(base + ((IMAGE_DOS_HEADER*)base)->e_lfanew);
        image_start = (u64)base + 0x1000;
        image_size = nt->OptionalHeader.SizeOfImage - 0x1000;
    }

    static void install(HookDescriptor* d, int displaced_first = 0)
    {
        if (displaced_first)
            trampoline_build_hook_displaced_first(d);
        else
            trampoline_build_hook(d);
        ASSERT_TRUE(detour_install(d, &cursor));
    }
};
u8* Trampoline::arena;
u8* Trampoline::cursor;
u64 Trampoline::image_start;
u64 Trampoline::image_size;

HookRegisters seen;
u32 seen_calls;
void record_registers(HookRegisters* r)
{
    seen = *r;
    seen_calls += 1;
}

u64 xmm_low(const HookRegisters& r, int n)
{
    u64 v;
    memcpy(&v, r.xmm[n].bytes, 8);
    return v;
}

TEST_F(Trampoline, CallbackSeesTheSiteRegistersAndTheGameRunsOnUnchanged)
{
    static HookCallback volatile slot = record_registers;
    HookDescriptor d = site_descriptor(site_registers_site, site_registers_resume, 0x240, &slot);
    install(&d);

    // The site now starts with a jump into the area, padded with nops.
    EXPECT_EQ(site_registers_site[0], 0xE9);
    i32 displacement;
    memcpy(&displacement, site_registers_site + 1, 4);
    EXPECT_EQ(site_registers_site + 5 + displacement, arena);
    EXPECT_EQ(0, memcmp(site_registers_site + 5, "\x90\x90\x90", 3));

    seen_calls = 0;
    u64 result = site_registers(1000, 234);
    EXPECT_EQ(result, unhooked_result(1000, 234));
    ASSERT_EQ(seen_calls, 1u);
    EXPECT_EQ(seen.rax, 1000u);
    EXPECT_EQ(seen.rcx, 1000u);
    EXPECT_EQ(seen.rdx, 234u);
    EXPECT_EQ(seen.r8, 234u);
    EXPECT_EQ(seen.r9, 1000u);
    EXPECT_EQ(seen.rbx, 0x1111111111111111u);
    EXPECT_EQ(seen.rbp, 0x2222222222222222u);
    EXPECT_EQ(seen.rsi, 0x3333333333333333u);
    EXPECT_EQ(seen.rdi, 0x4444444444444444u);
    EXPECT_EQ(seen.r10, 0x1010101010101010u);
    EXPECT_EQ(seen.r11, 0x1111000011110000u);
    EXPECT_EQ(seen.r12, 0x5555555555555555u);
    EXPECT_EQ(seen.r13, 0x6666666666666666u);
    EXPECT_EQ(seen.r14, 0x7777777777777777u);
    EXPECT_EQ(seen.r15, 0x0123456789ABCDEFu);
    EXPECT_EQ(seen.rsp, site_record.rsp_at_site - 8);
    EXPECT_EQ(seen.rflags & 1, 1u);
    EXPECT_EQ(xmm_low(seen, 0), 234u);  // any mask saves xmm0-xmm5
    EXPECT_EQ(xmm_low(seen, 6), 1000u); // bit 6
    EXPECT_EQ(xmm_low(seen, 9), 1000u); // bit 9

    // Every register, the stack pointer and the 32 bytes above it are the
    // game's own again after the site.
    EXPECT_EQ(site_record.rbx, 0x1111111111111111u);
    EXPECT_EQ(site_record.rbp, 0x2222222222222222u);
    EXPECT_EQ(site_record.rsi, 0x3333333333333333u);
    EXPECT_EQ(site_record.rdi, 0x4444444444444444u);
    EXPECT_EQ(site_record.r12, 0x5555555555555555u);
    EXPECT_EQ(site_record.r13, 0x6666666666666666u);
    EXPECT_EQ(site_record.r14, 0x7777777777777777u);
    EXPECT_EQ(site_record.r15, 0x0123456789ABCDEFu);
    EXPECT_EQ(site_record.rsp_after, site_record.rsp_at_site);
    EXPECT_EQ(site_record.canary[0], 0x1111111111111111u);
    EXPECT_EQ(site_record.canary[1], 0x2222222222222222u);
    EXPECT_EQ(site_record.canary[2], 0x3333333333333333u);
    EXPECT_EQ(site_record.canary[3], 0x4444444444444444u);

    // An empty slot lets the game run on untouched.
    slot = nullptr;
    seen_calls = 0;
    EXPECT_EQ(site_registers(5, 6), unhooked_result(5, 6));
    EXPECT_EQ(seen_calls, 0u);
}

void change_registers(HookRegisters* r)
{
    r->rax += 1000;     // the game continues with the new value
    r->rflags &= ~1ull; // and with the carry cleared
    r->rbx = 0xB0B0B0B0B0B0B0B0ull;
}

TEST_F(Trampoline, RegistersAndFlagsWrittenByTheCallbackReachTheGame)
{
    static HookCallback volatile slot = change_registers;
    HookDescriptor d = site_descriptor(site_changes_site, site_changes_resume, 0, &slot);
    install(&d);
    EXPECT_EQ(site_changes(7, 8), 7u + 1000u + 8u + 1u);
    EXPECT_EQ(site_record.rbx, 0xB0B0B0B0B0B0B0B0ull);
    EXPECT_EQ(site_record.rsp_after, site_record.rsp_at_site);
}

TEST_F(Trampoline, DisplacedFirstRunsTheGameInstructionsBeforeTheCallback)
{
    // The order of the pieces in the built code: displaced bytes first (for
    // the Present call and the single-stack removal) or just before the jump
    // back.
    static HookCallback volatile slot = nullptr;
    u8 fake_site[8] = {0x4A, 0x8D, 0x04, 0x00, 0x48, 0x8D, 0x40, 0x01};
    HookDescriptor d = site_descriptor(fake_site, fake_site + 8, 0, &slot);
    trampoline_build_hook_displaced_first(&d);
    EXPECT_EQ(0, memcmp(d.code, fake_site, 8));
    EXPECT_EQ(d.code[8], 0x9C); // then the save (pushfq first)
    EXPECT_EQ(0, memcmp(d.code + d.code_length - 5, "\x99\xF9\xF9\xF9\xF9", 5));
    HookDescriptor n = site_descriptor(fake_site, fake_site + 8, 0, &slot);
    trampoline_build_hook(&n);
    EXPECT_EQ(n.code[0], 0x9C);
    EXPECT_EQ(0, memcmp(n.code + n.code_length - 13, fake_site, 8));
}

TEST_F(Trampoline, VectorRegistersFollowTheMask)
{
    struct Case { u32 mask; int saved[16]; };
    const Case cases[] = {
        {0x0, {0}},
        {0x1, {1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {0x40, {1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {0x8100, {1, 1, 1, 1, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        u8 code[TRAMPOLINE_BUFFER_BYTES];
        u32 n = trampoline_emit_save(code, c.mask);
        for (int x = 0; x < 16; ++x) {
            // movdqu [rsp + 128 + 16x], xmmx
            u8 want[9] = {0xF3};
            u32 k = 1;
            if (x >= 8)
                want[k++] = 0x44;
            want[k++] = 0x0F;
            want[k++] = 0x7F;
            want[k++] = (u8)(0x84 | ((x & 7) << 3));
            want[k++] = 0x24;
            u32 offset = 128 + 16 * x;
            memcpy(want + k, &offset, 4);
            k += 4;
            bool present = false;
            for (u32 i = 0; i + k <= n; ++i)
                present = present || memcmp(code + i, want, k) == 0;
            EXPECT_EQ(present, c.saved[x] != 0) << "mask " << c.mask << " xmm" << x;
        }
    }
}

TEST_F(Trampoline, JumpsArePaddedWithNops)
{
    u8 five[8] = {0};
    EXPECT_EQ(trampoline_emit_jmp(five, 0x01020304, 5), 5u);
    EXPECT_EQ(0, memcmp(five, "\xE9\x04\x03\x02\x01\x00", 6));
    u8 eight[8];
    EXPECT_EQ(trampoline_emit_jmp(eight, -16, 8), 8u);
    EXPECT_EQ(0, memcmp(eight, "\xE9\xF0\xFF\xFF\xFF\x90\x90\x90", 8));
}

TEST_F(Trampoline, ConsecutiveTrampolinesStartOnSixteenByteBoundariesWithAGap)
{
    static HookCallback volatile slot = nullptr;
    u8* before = cursor;
    u8 fake[8] = {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
    HookDescriptor d = site_descriptor(fake, fake + 8, 0, &slot);
    trampoline_build_hook(&d);
    // Only the cursor arithmetic is wanted here: install on a writable copy.
    static u8 copy_site[16];
    d.site = copy_site;
    d.resume = copy_site + 8;
    ASSERT_TRUE(detour_install(&d, &cursor));
    u64 end = (u64)before + d.code_length;
    EXPECT_EQ((u64)cursor % 16, 0u);
    EXPECT_GT((u64)cursor, end);
    EXPECT_LE((u64)cursor - end, 16u);
}

thread_local u64 expected_a;
std::atomic<u32> wrong_registers;
std::atomic<u32> passes;
void per_thread_registers(HookRegisters* r)
{
    if (r->rcx != expected_a || r->rax != expected_a)
        wrong_registers++;
    SwitchToThread(); // let the other thread reach the site meanwhile
    if (r->rcx != expected_a)
        wrong_registers++;
    r->rax = r->rcx * 2;
    passes++;
}

TEST_F(Trampoline, TwoThreadsThroughOneSiteKeepTheirOwnRegisters)
{
    static HookCallback volatile slot = per_thread_registers;
    HookDescriptor d = site_descriptor(site_threads_site, site_threads_resume, 0x1, &slot);
    install(&d);
    wrong_registers = 0;
    passes = 0;
    std::atomic<u32> wrong_results{0};
    auto run = [&](u64 base) {
        for (u64 i = 0; i < 20000; ++i) {
            expected_a = base + i;
            if (site_threads(base + i, 3) != (base + i) * 2 + 3 + 1 + 1)
                wrong_results++;
        }
    };
    std::thread one(run, 1000000);
    std::thread two(run, 5000000);
    one.join();
    two.join();
    EXPECT_EQ(passes.load(), 40000u);
    EXPECT_EQ(wrong_registers.load(), 0u);
    EXPECT_EQ(wrong_results.load(), 0u);
}

std::atomic<u32> live_passes;
void count_pass(HookRegisters*)
{
    live_passes++;
}

// Detours written while other threads keep running through the site: the
// aligned site takes one store, the unaligned one is parked first.
void install_under_traffic(u64 (*function)(u64, u64), u8* site, u8* resume, HookCallback volatile* slot, u8** cursor)
{
    std::atomic<bool> stop{false};
    std::atomic<u32> wrong{0};
    std::vector<std::thread> runners;
    for (int t = 0; t < 3; ++t)
        runners.emplace_back([&, t] {
            u64 i = 0;
            while (!stop.load() || live_passes.load() < 1000) {
                u64 a = (u64)t * 100000000 + (i++ % 1000000);
                if (function(a, 9) != unhooked_result(a, 9))
                    wrong++;
            }
        });
    Sleep(20);
    HookDescriptor d = site_descriptor(site, resume, 0, slot);
    trampoline_build_hook(&d);
    EXPECT_TRUE(detour_install(&d, cursor));
    stop = true;
    for (std::thread& r : runners)
        r.join();
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_GE(live_passes.load(), 1000u);
}

TEST_F(Trampoline, DetoursWrittenWhileThreadsRunThroughTheSite)
{
    static HookCallback volatile slot = count_pass;
    ASSERT_NE((u64)site_live_site % 8, 0u);
    live_passes = 0;
    install_under_traffic(site_live, site_live_site, site_live_resume, &slot, &cursor);
    ASSERT_EQ((u64)site_live_aligned_site % 8, 0u);
    live_passes = 0;
    install_under_traffic(site_live_aligned, site_live_aligned_site, site_live_aligned_resume, &slot, &cursor);
}

TEST_F(Trampoline, AThreadMeetingAParkedSiteGoesToTheRedirect)
{
    EXPECT_EQ(park_one(), 1u);
    u8 first = ((u8*)park_one)[0];
    ASSERT_TRUE(code_site_park((u8*)park_one, (u8*)park_two));
    u32 result = 0;
    std::thread other([&] { result = park_one(); });
    other.join();
    EXPECT_EQ(result, 2u);
    ASSERT_TRUE(code_write(&first, (u8*)park_one, 1));
    EXPECT_EQ(park_one(), 1u);
}

TEST_F(Trampoline, CodeWriteFailsWithoutWritingWhenProtectionCannotChange)
{
    // Reserved but uncommitted memory cannot be made writable.
    u8* reserved = (u8*)VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(reserved, nullptr);
    u8 bytes[4] = {1, 2, 3, 4};
    EXPECT_FALSE(code_write(bytes, reserved, 4));
    EXPECT_FALSE(code_write_site(reserved + 3, bytes, 4, reserved));
    VirtualFree(reserved, 0, MEM_RELEASE);

    u8* page = (u8*)VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READONLY);
    ASSERT_TRUE(code_write(bytes, page + 100, 4));
    EXPECT_EQ(0, memcmp(page + 100, bytes, 4));
    VirtualFree(page, 0, MEM_RELEASE);
}

TEST_F(Trampoline, ArenaIsWithinReachOfTheWholeImage)
{
    u64 a = (u64)arena;
    u64 low = a < image_start ? a : image_start;
    u64 high = std::max(a + TRAMPOLINE_ARENA_BYTES, image_start + image_size);
    EXPECT_LT(high - low, 0x7FFFFFFFull);
    MEMORY_BASIC_INFORMATION info;
    ASSERT_NE(VirtualQuery(arena, &info, sizeof info), 0u);
    EXPECT_EQ(info.Protect, (DWORD)PAGE_EXECUTE_READWRITE);
}

} // namespace
