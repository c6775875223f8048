/*
 * Tests detours written into running machine code: small assembly functions with known register
 * contents get their bytes replaced by a jump into an arena, and the checks cover what a callback
 * sees, what the function gets back, and how the writer copes with threads that run, stand still
 * or hold locks. A typical test describes a site, builds its trampoline, installs it at the
 * suite's cursor, calls the assembly function and then reads globals filled by the callback and by
 * the site. Installed detours stay in place, so tests that install one use sites of their own
 * while sharing the arena and cursor. The first test must also be the first to install, because it
 * expects its trampoline at the very start of the arena.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>
#include <windows.h>
#include "foundation/heap.h"
#include "foundation/main_state.h"
#include "host/trampoline.h"

// Test sites: each function loads known values into every register, sets the
// carry flag and writes a canary into the 32 bytes above its stack pointer,
// then reaches an 8-byte site of two flag-neutral instructions
// (rax += r8 + 1). After the site it records what the registers, the stack
// pointer and the canary are, and returns rax + carry.
struct SiteRecord {
    // The assembly stores into this struct by fixed byte offsets: rsp_at_site at 0, rbx at 8, r15
    // at 64, rsp_after at 72 and canary at 80. Moving, adding or resizing a field means changing
    // the offsets in TEST_SITE as well.
    u64 rsp_at_site;
    u64 rbx, rbp, rsi, rdi, r12, r13, r14, r15;
    u64 rsp_after;
    u64 canary[4];
};
// C linkage keeps the symbol name plain, so the assembly can address it as site_record.
extern "C" SiteRecord site_record;
SiteRecord site_record;

// On entry rsp is 8 past a 16-byte boundary; with eight pushes (64) and the 40 bytes that makes
// 112, so rsp is 16-byte aligned at the site. r10 is never zero here, so rsp is always recorded.
// Nothing between stc and adc touches the flags, so a trampoline that loses the carry makes the
// result one too small. A pad of 0 puts the site on an 8-byte boundary; a pad of 5 puts it five
// bytes past one, so its eight bytes straddle the next.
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

// The TEST_SITE functions carry no unwind data, while seh_site and seh_caller do, so an exception
// can be passed up through those two. The handler declines with 1 during an unwind. Otherwise it
// edits the context record, setting the result, the stack pointer from the frame it was given and
// the address of seh_caller_done, and returns 0 to continue there. It need not restore rbx, as
// seh_caller pops its own copy.
asm(".intel_syntax noprefix\n .text\n .p2align 4\n"
    TEST_SITE(site_registers, 0)
    TEST_SITE(site_changes, 0)
    TEST_SITE(site_threads, 5)
    TEST_SITE(site_live, 5)
    TEST_SITE(site_live_aligned, 0)
    TEST_SITE(site_unwind, 0)
    TEST_SITE(site_unwind_first, 0)
    TEST_SITE(site_locks, 0)
    ".globl park_one\n park_one:\n mov eax, 1\n ret\n"
    ".globl park_two\n park_two:\n mov eax, 2\n ret\n"
    ".globl park_three\n park_three:\n mov eax, 3\n ret\n"
    ".globl park_four\n park_four:\n mov eax, 4\n ret\n"
    // A loop that waits for *flag inside its own 6 bytes (the short jump
    // back lands inside them, so a copy of them loops in the copy).
    ".p2align 4\n .globl site_spin\n site_spin:\n nop\n"
    ".globl site_spin_site\n site_spin_site:\n"
    "mov eax, dword ptr [rcx]\n test eax, eax\n .byte 0x74, 0xFA\n"
    ".globl site_spin_resume\n site_spin_resume:\n"
    "mov eax, 7\n ret\n"
    // A function with unwind data whose 5-byte site reads through rbx (its
    // argument), and a caller with an exception handler of its own around
    // it: the handler resumes the caller after its call with the exception
    // code in eax.
    ".p2align 4\n .globl seh_site\n .def seh_site; .scl 2; .type 32; .endef\n .seh_proc seh_site\n seh_site:\n"
    "push rbx\n .seh_pushreg rbx\n sub rsp, 32\n .seh_stackalloc 32\n .seh_endprologue\n"
    "mov rbx, rcx\n"
    ".globl seh_site_site\n seh_site_site:\n"
    "mov eax, dword ptr [rbx]\n lea eax, [rax + 1]\n"
    ".globl seh_site_resume\n seh_site_resume:\n"
    "nop\n add rsp, 32\n pop rbx\n ret\n .seh_endproc\n"
    ".p2align 4\n .globl seh_caller\n .def seh_caller; .scl 2; .type 32; .endef\n .seh_proc seh_caller\n seh_caller:\n"
    ".seh_handler seh_caller_handler, @except\n"
    "push rbx\n .seh_pushreg rbx\n sub rsp, 32\n .seh_stackalloc 32\n .seh_endprologue\n"
    "call seh_site\n"
    "seh_caller_done:\n"
    "nop\n add rsp, 32\n pop rbx\n ret\n .seh_endproc\n"
    ".p2align 4\n .def seh_caller_handler; .scl 3; .type 32; .endef\n .seh_proc seh_caller_handler\n seh_caller_handler:\n .seh_endprologue\n"
    "test dword ptr [rcx + 4], 0x66\n jnz 2f\n"
    "mov eax, dword ptr [rcx]\n mov qword ptr [r8 + 0x78], rax\n mov qword ptr [r8 + 0x98], rdx\n"
    "lea rax, [rip + seh_caller_done]\n mov qword ptr [r8 + 0xF8], rax\n xor eax, eax\n ret\n"
    "2:\n mov eax, 1\n ret\n .seh_endproc\n"
    ".att_syntax\n");

// The two labels are declared as arrays so that their names give the code addresses directly, with
// nothing loaded from them.
#define DECLARE_SITE(name)               \
    extern "C" u64 name(u64 a, u64 b);   \
    extern "C" u8 name##_site[];         \
    extern "C" u8 name##_resume[];
DECLARE_SITE(site_registers)
DECLARE_SITE(site_changes)
DECLARE_SITE(site_threads)
DECLARE_SITE(site_live)
DECLARE_SITE(site_live_aligned)
DECLARE_SITE(site_unwind)
DECLARE_SITE(site_unwind_first)
DECLARE_SITE(site_locks)
extern "C" u32 park_one();
// The park functions return different numbers, so a result shows which body a redirected thread
// really ran.
extern "C" u32 park_two();
extern "C" u32 park_three();
extern "C" u32 park_four();
extern "C" u32 site_spin(volatile LONG* flag);
extern "C" u8 site_spin_site[];
extern "C" u8 site_spin_resume[];
extern "C" u32 seh_caller(const u32* value);
extern "C" u8 seh_site_site[];
extern "C" u8 seh_site_resume[];

namespace {

// What a TEST_SITE function returns when no callback changes anything: a comes in through rax and
// b through r8, the site adds 1 and the carry adds 1. For example, 1000 and 234 give 1236.
u64 unhooked_result(u64 a, u64 b)
{
    return a + b + 1 + 1; // the carry set before the site
}

// A found site whose whole span up to resume is displaced; its callback is
// read from slot.
HookDescriptor site_descriptor(u8* site, u8* resume, u32 mask, HookCallback volatile* slot)
{
    HookDescriptor d;
    // Fields not set below stay zero, among them nonessential and, until a trampoline is built,
    // code_length.
    memset(&d, 0, sizeof d);
    d.found = 1;
    d.site = site;
    d.resume = resume;
    // This is 8 for the TEST_SITE functions, 6 for site_spin and 5 for seh_site, where the jump
    // fills the site exactly and needs no nops.
    d.patch_length = (u32)(resume - site);
    d.xmm_save_mask = mask;
    // The address of the slot is handed over, not the callback in it, so a test can change or
    // clear the callback after the detour is installed.
    d.user_data = (void*)slot;
    return d;
}

class Trampoline : public testing::Test {
protected:
    // Start of the reserved area; it stays fixed while cursor moves.
    static u8* arena;
    // Where the next trampoline goes. detour_install gets its address and moves it past what was
    // written, so it must carry over from test to test.
    static u8* cursor;

    static void SetUpTestSuite()
    {
        MODULE_INFO_SET();
        DWORD error = 0;
        arena = trampoline_arena_reserve(image_start, image_size, &error);
        // Without an arena nothing below can work, so a failed reservation ends the suite's setup
        // with the system error.
        ASSERT_NE(arena, nullptr) << "error " << error;
        trampoline_arena_fill_traps(arena);
        cursor = arena;
    }

    static u64 image_start, image_size;
    static void MODULE_INFO_SET()
    {
        u8* base = (u8*)GetModuleHandleW(nullptr);
        IMAGE_NT_HEADERS* nt = (IMAGE_NT_HEADERS*)(base + ((IMAGE_DOS_HEADER*)base)->e_lfanew);
        // The first 0x1000 bytes of the module are left out, and the size shrinks by the same
        // amount so that the end of the range remains the end of the image.
        image_start = (u64)base + 0x1000;
        image_size = nt->OptionalHeader.SizeOfImage - 0x1000;
    }

    // Builds and installs in one step, at the suite's cursor. The assertion returns from this
    // helper only, so the calling test still runs on after a failed install.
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
    // Copied during the callback so that the test can compare the values once the site has
    // returned.
    seen = *r;
    seen_calls += 1;
}

// Only the low 64 bits are compared, because the sites load their vector registers with movq from
// a general register.
u64 xmm_low(const HookRegisters& r, int n)
{
    u64 v;
    memcpy(&v, r.xmm[n].bytes, 8);
    return v;
}

TEST_F(Trampoline, CallbackSeesTheSiteRegistersAndTheGameRunsOnUnchanged)
{
    // Static because the detour outlives the test body and keeps reading the slot through the
    // address it was given.
    static HookCallback volatile slot = record_registers;
    // The mask 0x240 is bits 6 and 9, the two registers above xmm5 that the site loads.
    HookDescriptor d = site_descriptor(site_registers_site, site_registers_resume, 0x240, &slot);
    install(&d);

    // The site now starts with a jump into the area, padded with nops.
    EXPECT_EQ(site_registers_site[0], 0xE9);
    i32 displacement;
    memcpy(&displacement, site_registers_site + 1, 4);
    // A near jump counts its displacement from the end of its own five bytes, hence the + 5. The
    // target equals arena only while no earlier test has moved the cursor.
    EXPECT_EQ(site_registers_site + 5 + displacement, arena);
    // Eight displaced bytes minus the five of the jump leave three to fill.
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
    // The rsp a callback sees lies 8 bytes below the game's own at the site, so a callback that
    // reads the game's stack has to add 8.
    EXPECT_EQ(seen.rsp, site_record.rsp_at_site - 8);
    // Bit 0 of the flags is the carry, which the site sets just before it is reached.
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
    // The canary sits directly above the site's stack pointer, so a save frame that reached
    // upwards instead of down would show here.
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
    // rax is 7 at the site and 1007 after the callback; the displaced bytes add 8 and 1, and the
    // cleared carry adds nothing, giving 1016.
    EXPECT_EQ(site_changes(7, 8), 7u + 1000u + 8u + 1u);
    // The site records the changed rbx before its epilogue pops the saved one, so the test's own
    // rbx is not disturbed.
    EXPECT_EQ(site_record.rbx, 0xB0B0B0B0B0B0B0B0ull);
    EXPECT_EQ(site_record.rsp_after, site_record.rsp_at_site);
}

TEST_F(Trampoline, DisplacedFirstRunsTheGameInstructionsBeforeTheCallback)
{
    // The order of the pieces in the built code: displaced bytes first (for
    // the Present call and the single-stack removal) or just before the jump
    // back.
    static HookCallback volatile slot = nullptr;
    // These bytes are only built into trampolines and never patched, so they may live on the
    // stack, out of reach of the arena.
    u8 fake_site[8] = {0x4A, 0x8D, 0x04, 0x00, 0x48, 0x8D, 0x40, 0x01};
    HookDescriptor d = site_descriptor(fake_site, fake_site + 8, 0, &slot);
    trampoline_build_hook_displaced_first(&d);
    // The save opens the frame with the game address it stands for: the
    // resume address once the displaced bytes have run, else the site.
    const u8* resume = fake_site + 8;
    const u8* site = fake_site;
    EXPECT_EQ(0, memcmp(d.code, fake_site, 8));
    EXPECT_EQ(d.frame_begin, 8u);
    EXPECT_EQ(d.displaced_offset, 0u);
    EXPECT_EQ(0, memcmp(d.code + 8, "\x50\x48\xB8", 3)); // then the save
    // Offset 11 is the 8 displaced bytes plus the 3 bytes matched just above; the address follows
    // them.
    EXPECT_EQ(0, memcmp(d.code + 11, &resume, 8));
    EXPECT_EQ(0, memcmp(d.code + d.code_length - 5, "\x99\xF9\xF9\xF9\xF9", 5));
    HookDescriptor n = site_descriptor(fake_site, fake_site + 8, 0, &slot);
    trampoline_build_hook(&n);
    EXPECT_EQ(n.frame_begin, 0u);
    EXPECT_EQ(0, memcmp(n.code, "\x50\x48\xB8", 3));
    EXPECT_EQ(0, memcmp(n.code + 3, &site, 8));
    // The last 13 bytes are the 8 displaced ones and the 5 that end the code, so the displaced
    // copy starts 13 before the end.
    EXPECT_EQ(n.displaced_offset, n.code_length - 13);
    EXPECT_EQ(0, memcmp(n.code + n.code_length - 13, fake_site, 8));
}

TEST_F(Trampoline, VectorRegistersFollowTheMask)
{
    struct Case { u32 mask; int saved[16]; };
    // A mask of zero saves no vector register. Any other mask saves xmm0 to xmm5 and adds the
    // registers whose bits are set: 0x8100 has bits 8 and 15, so xmm8 and xmm15 join the first
    // six.
    const Case cases[] = {
        {0x0, {0}},
        {0x1, {1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {0x40, {1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {0x8100, {1, 1, 1, 1, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        u8 code[TRAMPOLINE_BUFFER_BYTES];
        u32 n = trampoline_emit_save(code, c.mask, nullptr);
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
            // The store is looked for at every offset, so the test does not fix the order in which
            // the registers are saved.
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
    // The displacement is stored low byte first, and with a length of 5 the sixth byte must stay
    // untouched.
    EXPECT_EQ(trampoline_emit_jmp(five, 0x01020304, 5), 5u);
    EXPECT_EQ(0, memcmp(five, "\xE9\x04\x03\x02\x01\x00", 6));
    u8 eight[8];
    // The displacement -16 is 0xFFFFFFF0, stored as F0 FF FF FF; a length of 8 leaves three nops.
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
    // The displaced bytes were already copied when the trampoline was built, so the site can be
    // swapped before the install. The static buffer is part of the image and therefore within
    // reach of the arena.
    d.site = copy_site;
    d.resume = copy_site + 8;
    ASSERT_TRUE(detour_install(&d, &cursor));
    u64 end = (u64)before + d.code_length;
    EXPECT_EQ((u64)cursor % 16, 0u);
    // Together these checks leave one possible value, the next multiple of 16 strictly after the
    // end: code ending at offset 0x90 or at 0x91 moves the cursor to 0xA0 in both cases.
    EXPECT_GT((u64)cursor, end);
    EXPECT_LE((u64)cursor - end, 16u);
}

// Set by each thread before it calls the site, so the callback can tell its own caller's registers
// from the other thread's.
thread_local u64 expected_a;
std::atomic<u32> wrong_registers;
std::atomic<u32> passes;
void per_thread_registers(HookRegisters* r)
{
    if (r->rcx != expected_a || r->rax != expected_a)
        wrong_registers++;
    SwitchToThread(); // let the other thread reach the site meanwhile
    // Checked again after the yield: a save area shared between threads would by now hold the
    // other thread's value.
    if (r->rcx != expected_a)
        wrong_registers++;
    // The doubled value reaches the site through rax, so the first call with 1000000 returns
    // 2000000 + 3 + 1 + 1 = 2000005.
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
    // The two ranges are 20000 long and start 4000000 apart, so a value from the wrong thread can
    // never pass as the right one.
    std::thread one(run, 1000000);
    std::thread two(run, 5000000);
    one.join();
    two.join();
    EXPECT_EQ(passes.load(), 40000u);
    EXPECT_EQ(wrong_registers.load(), 0u);
    EXPECT_EQ(wrong_results.load(), 0u);
}

// Counts passes through count_pass. Tests that share it set it to zero before they rely on the
// count.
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
            // Each runner goes on until the install is over and 1000 passes have gone through the
            // callback, so the traffic covers the time before, during and after the write. The
            // caller must zero live_passes first and pass a slot whose callback counts.
            while (!stop.load() || live_passes.load() < 1000) {
                u64 a = (u64)t * 100000000 + (i++ % 1000000);
                // The callback only counts, so the expected result is the same whether a call went
                // through the old bytes or the detour.
                if (function(a, 9) != unhooked_result(a, 9))
                    wrong++;
            }
        });
    // Gives the runners time to be inside the site before it is written.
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
    // Guards the premise of the test: this site needs the path for unaligned writes and the one
    // below needs the other, which depends on the pad given to TEST_SITE.
    ASSERT_NE((u64)site_live_site % 8, 0u);
    live_passes = 0;
    install_under_traffic(site_live, site_live_site, site_live_resume, &slot, &cursor);
    ASSERT_EQ((u64)site_live_aligned_site % 8, 0u);
    // Reset, or the passes of the first site would already satisfy the runners of the second.
    live_passes = 0;
    install_under_traffic(site_live_aligned, site_live_aligned_site, site_live_aligned_resume, &slot, &cursor);
}

TEST_F(Trampoline, AThreadMeetingAParkedSiteGoesToTheRedirect)
{
    EXPECT_EQ(park_one(), 1u);
    // Parking overwrites the start of the function, so its first byte is kept to put back
    // afterwards.
    u8 first = ((u8*)park_one)[0];
    ASSERT_TRUE(code_site_park((u8*)park_one, (u8*)park_two));
    u32 result = 0;
    std::thread other([&] { result = park_one(); });
    other.join();
    EXPECT_EQ(result, 2u);
    ASSERT_TRUE(code_write(&first, (u8*)park_one, 1));
    EXPECT_EQ(park_one(), 1u);
}

// The registers a stack walk finds in the frame above a callback's own.
struct Unwound {
    // Stays below 2 when a frame on the way has no unwind data; the registers then remain zero.
    u32 steps;
    u64 rip, rsp, rbx, rbp, rsi, rdi, r12, r13, r14, r15;
};
Unwound unwound;
void unwind_out_of_the_trampoline(HookRegisters*)
{
    // The walk starts in this callback's own frame, and each virtual unwind turns the context into
    // that of the caller.
    CONTEXT context;
    RtlCaptureContext(&context);
    memset(&unwound, 0, sizeof unwound);
    for (int step = 0; step < 2; ++step) { // the callback's frame, then the trampoline's
        DWORD64 base = 0;
        RUNTIME_FUNCTION* function = RtlLookupFunctionEntry(context.Rip, &base, nullptr);
        if (!function)
            return;
        void* handler_data = nullptr;
        DWORD64 frame = 0;
        RtlVirtualUnwind(UNW_FLAG_NHANDLER, base, context.Rip, function, &context, &handler_data, &frame, nullptr);
        unwound.steps += 1;
    }
    unwound.rip = context.Rip;
    unwound.rsp = context.Rsp;
    unwound.rbx = context.Rbx;
    unwound.rbp = context.Rbp;
    unwound.rsi = context.Rsi;
    unwound.rdi = context.Rdi;
    unwound.r12 = context.R12;
    unwound.r13 = context.R13;
    unwound.r14 = context.R14;
    unwound.r15 = context.R15;
}

TEST_F(Trampoline, AStackWalkFromACallbackComesOutAtTheSiteWithTheGameRegisters)
{
    static HookCallback volatile slot = unwind_out_of_the_trampoline;
    struct Case {
        u64 (*function)(u64, u64);
        u8* site;
        u8* resume;
        int displaced_first;
        u32 mask;
    };
    // One case has vector registers in its frame and the other has none, and the two differ in
    // which side of the callback the displaced bytes run on, so both frame layouts are unwound.
    const Case cases[] = {
        {site_unwind, site_unwind_site, site_unwind_resume, 0, 0x40},
        {site_unwind_first, site_unwind_first_site, site_unwind_first_resume, 1, 0},
    };
    for (const Case& c : cases) {
        HookDescriptor d = site_descriptor(c.site, c.resume, c.mask, &slot);
        install(&d, c.displaced_first);
        EXPECT_EQ(c.function(3, 4), unhooked_result(3, 4));
        ASSERT_EQ(unwound.steps, 2u) << "no unwind data for the trampoline";
        // The frame stands for the game's code where the callback runs.
        EXPECT_EQ(unwound.rip, (u64)(c.displaced_first ? c.resume : c.site));
        // The unwound stack pointer must be the game's exact one, without the 8 bytes of
        // difference a callback sees in its registers.
        EXPECT_EQ(unwound.rsp, site_record.rsp_at_site);
        EXPECT_EQ(unwound.rbx, 0x1111111111111111u);
        EXPECT_EQ(unwound.rbp, 0x2222222222222222u);
        EXPECT_EQ(unwound.rsi, 0x3333333333333333u);
        EXPECT_EQ(unwound.rdi, 0x4444444444444444u);
        EXPECT_EQ(unwound.r12, 0x5555555555555555u);
        EXPECT_EQ(unwound.r13, 0x6666666666666666u);
        EXPECT_EQ(unwound.r14, 0x7777777777777777u);
        EXPECT_EQ(unwound.r15, 0x0123456789ABCDEFu);
    }
}

// Null from static initialization. The pointer is volatile, so the compiler has to load it and
// cannot treat the store as a known null write.
int* volatile nowhere;
void fault_in_the_callback(HookRegisters*)
{
    *nowhere = 1;
}

TEST_F(Trampoline, FaultsInTheCallbackAndInTheDisplacedBytesReachTheHandlerAboveTheSite)
{
    // The site's function has unwind data: the frames chain to it.
    static HookCallback volatile slot = nullptr;
    HookDescriptor d = site_descriptor(seh_site_site, seh_site_resume, 0, &slot);
    install(&d);
    u32 value = 41;
    EXPECT_EQ(seh_caller(&value), 42u);
    // The slot is still empty here, so the fault comes from the copy of the site's read inside the
    // trampoline, and the handler of seh_caller has to be found from there.
    EXPECT_EQ(seh_caller(nullptr), (u32)EXCEPTION_ACCESS_VIOLATION); // in the displaced read
    slot = fault_in_the_callback;
    EXPECT_EQ(seh_caller(&value), (u32)EXCEPTION_ACCESS_VIOLATION);
    slot = nullptr;
    // The same detour must work again after two passes that were abandoned halfway.
    EXPECT_EQ(seh_caller(&value), 42u);
}

std::atomic<u32> spin_passes;
void count_spin_pass(HookRegisters*)
{
    spin_passes++;
}

struct Spinner {
    // The loop in site_spin runs while this is zero.
    volatile LONG flag;
    u32 result;
};

DWORD WINAPI run_spinner(void* parameter)
{
    Spinner* s = (Spinner*)parameter;
    s->result = site_spin(&s->flag);
    return 0;
}

u64 thread_ip(HANDLE thread)
{
    alignas(16) CONTEXT context;
    memset(&context, 0, sizeof context);
    context.ContextFlags = CONTEXT_CONTROL;
    // Zero means the context could not be read; it lies outside any site, so callers take it as
    // not being there.
    return GetThreadContext(thread, &context) ? context.Rip : 0;
}

void set_thread_ip(HANDLE thread, u64 ip)
{
    alignas(16) CONTEXT context;
    memset(&context, 0, sizeof context);
    context.ContextFlags = CONTEXT_CONTROL;
    // The current context is read first so that the stack pointer and flags are written back
    // unchanged along with the new address.
    ASSERT_TRUE(GetThreadContext(thread, &context));
    context.Rip = ip;
    ASSERT_TRUE(SetThreadContext(thread, &context));
}

TEST_F(Trampoline, AThreadStoppedInsideTheDisplacedBytesGoesOnInTheirCopy)
{
    static HookCallback volatile slot = count_spin_pass;
    spin_passes = 0;
    Spinner spinner = {0, 0};
    HANDLE thread = CreateThread(nullptr, 0, run_spinner, &spinner, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // Stop the thread in its loop and put it past the site's first
    // instruction: a thread there would run the jump's displacement as code.
    u8* inside = site_spin_site + 2;
    bool parked = false;
    // The thread may be caught before it has entered the loop, so it is resumed and tried again
    // for up to 20 seconds. Once it is moved it stays suspended until after the install.
    for (u64 deadline = GetTickCount64() + 20000; !parked && GetTickCount64() < deadline;) {
        SuspendThread(thread);
        u64 ip = thread_ip(thread);
        if (ip >= (u64)site_spin_site && ip < (u64)site_spin_resume) {
            set_thread_ip(thread, (u64)inside);
            parked = true;
        } else {
            ResumeThread(thread);
            SwitchToThread();
        }
    }
    ASSERT_TRUE(parked);

    // The cursor before the install is the address where this trampoline will start.
    u8* trampoline = cursor;
    HookDescriptor d = site_descriptor(site_spin_site, site_spin_resume, 0, &slot);
    install(&d);
    u64 ip = thread_ip(thread);
    // The thread stood 2 bytes into the displaced bytes, so it must now stand 2 bytes into their
    // copy, which begins at displaced_offset.
    EXPECT_EQ(ip, (u64)(trampoline + d.displaced_offset + 2));
    if (ip == (u64)inside)
        set_thread_ip(thread, (u64)site_spin_site); // not moved: let it run the jump rather than crash
    ResumeThread(thread);
    // Ends the loop, which by now runs inside the copy; the thread then leaves through the jump
    // back and returns 7.
    spinner.flag = 1;
    ASSERT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_EQ(spinner.result, 7u);
    EXPECT_EQ(spin_passes.load(), 0u); // it was past the callback already

    // The next pass goes through the detour.
    EXPECT_EQ(site_spin(&spinner.flag), 7u);
    // The flag is already set, so this call passes the callback once and leaves the loop at the
    // first test.
    EXPECT_EQ(spin_passes.load(), 1u);
}

// A thread that holds the counted heap's lock and the process heap's while
// the writer has the threads suspended; a watchdog the writer does not hold
// frees it when the writer waits for either.
struct LockHolder {
    HANDLE thread;
    // Handshake: the hook sets take, the holder answers with holding once it owns both locks, and
    // the watchdog sets release.
    volatile LONG take, holding, release;
    // watchdog_fired stays zero unless the holder failed to finish in time after its release.
    volatile LONG watchdog_running, watchdog_fired;
};
LockHolder holder;

DWORD WINAPI hold_heap_locks(void*)
{
    while (!holder.take)
        SwitchToThread();
    lock_enter(&heap_lock);
    HeapLock(GetProcessHeap());
    holder.holding = 1;
    while (!holder.release)
        SwitchToThread();
    HeapUnlock(GetProcessHeap());
    lock_leave(&heap_lock);
    return 0;
}

DWORD WINAPI free_a_stuck_holder(void*)
{
    holder.watchdog_running = 1;
    // The first byte of the site turning into the jump shows that the writer got through; after 20
    // seconds the watchdog goes on regardless.
    for (u64 deadline = GetTickCount64() + 20000; site_locks_site[0] != 0xE9 && GetTickCount64() < deadline;)
        SwitchToThread();
    holder.release = 1;
    // A holder that is still suspended cannot see release. If it does not end within 20 seconds,
    // the writer is taken to be stuck waiting for one of its locks.
    if (WaitForSingleObject(holder.thread, 20000) == WAIT_TIMEOUT) {
        holder.watchdog_fired = 1;
        // ResumeThread returns the suspend count from before the call, so a result of 1 means the
        // thread has just started running again.
        while (ResumeThread(holder.thread) > 1) {
        }
    }
    return 0;
}

// Runs with the threads gathered, before they are suspended.
void take_locks_before_the_hold()
{
    // A thread still starting may want the heap: the watchdog runs first.
    CloseHandle(CreateThread(nullptr, 0, free_a_stuck_holder, nullptr, 0, nullptr));
    for (u64 deadline = GetTickCount64() + 20000; !holder.watchdog_running && GetTickCount64() < deadline;)
        SwitchToThread();
    // The holder may take the locks only now, once the other threads have been gathered and the
    // watchdog is running.
    holder.take = 1;
    // Returning before both locks are held would let the writer suspend the holder too early, and
    // the test would prove nothing.
    for (u64 deadline = GetTickCount64() + 20000; !holder.holding && GetTickCount64() < deadline;)
        SwitchToThread();
}

TEST_F(Trampoline, WritingASiteTakesNoLockAHeldThreadMayOwn)
{
    static HookCallback volatile slot = count_pass;
    memset(&holder, 0, sizeof holder);
    holder.thread = CreateThread(nullptr, 0, hold_heap_locks, nullptr, 0, nullptr);
    ASSERT_NE(holder.thread, nullptr);
    detour_threads_gathered = take_locks_before_the_hold;
    HookDescriptor d = site_descriptor(site_locks_site, site_locks_resume, 0, &slot);
    install(&d);
    // Cleared so that installs in later tests do not start another watchdog.
    detour_threads_gathered = nullptr;
    EXPECT_EQ(holder.holding, 1);
    EXPECT_EQ(holder.watchdog_fired, 0) << "the writer waited for a lock of a suspended thread";
    EXPECT_EQ(WaitForSingleObject(holder.thread, 20000), WAIT_OBJECT_0);
    CloseHandle(holder.thread);
    live_passes = 0;
    EXPECT_EQ(site_locks(1, 2), unhooked_result(1, 2));
    EXPECT_EQ(live_passes.load(), 1u);
}

TEST_F(Trampoline, ADetourThatCannotBeWrittenCountsAsMissing)
{
    static HookCallback volatile slot = nullptr;
    MainState* ms = main_state_get();
    // pattern_apply_detour works with the cursor in the main state, so the suite's cursor is lent
    // to it and the old value is put back at the end.
    u8* saved_cursor = ms->trampoline_arena;
    ms->trampoline_arena = cursor;
    // A site no 32-bit jump from the area reaches.
    u8* far_site = (u8*)VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE | MEM_TOP_DOWN, PAGE_EXECUTE_READWRITE);
    ASSERT_NE(far_site, nullptr);
    memset(far_site, 0x90, 16);
    struct Case {
        const char* what;
        u32 nonessential;
        bool build;
        u8* site;
    };
    const Case cases[] = {
        {"no trampoline built", 0, false, site_registers_site},
        {"site out of reach", 0, true, far_site},
        {"nonessential, out of reach", 1, true, far_site},
    };
    for (const Case& c : cases) {
        // Zeroed for each case so that the two counters are exactly 0 or 1 afterwards.
        memset(ms->missing_patterns, 0, sizeof ms->missing_patterns);
        u8 before[8];
        memcpy(before, c.site, 8);
        HookDescriptor d = site_descriptor(c.site, c.site + 8, 0, &slot);
        d.nonessential = c.nonessential;
        if (c.build)
            trampoline_build_hook(&d);
        pattern_apply_detour(&d, nullptr);
        // The first counter is for detours that are needed, the second for those marked
        // nonessential; a failure must raise one and leave the other alone.
        EXPECT_EQ(ms->missing_patterns[0], c.nonessential ? 0u : 1u) << c.what;
        EXPECT_EQ(ms->missing_patterns[1], c.nonessential ? 1u : 0u) << c.what;
        EXPECT_EQ(0, memcmp(before, c.site, 8)) << c.what;
        // A failed detour must not use up arena space.
        EXPECT_EQ(ms->trampoline_arena, cursor) << c.what;
    }
    ms->trampoline_arena = saved_cursor;
    memset(ms->missing_patterns, 0, sizeof ms->missing_patterns);
    VirtualFree(far_site, 0, MEM_RELEASE);
}

// Sends a breakpoint at park_three that nothing else takes to park_four.
LONG CALLBACK last_breakpoint_handler(EXCEPTION_POINTERS* pointers)
{
    // Any other exception, or a breakpoint elsewhere, is passed on to the next handler.
    if (pointers->ExceptionRecord->ExceptionCode != EXCEPTION_BREAKPOINT ||
        pointers->ExceptionRecord->ExceptionAddress != (void*)park_three)
        return EXCEPTION_CONTINUE_SEARCH;
    pointers->ContextRecord->Rip = (DWORD64)park_four;
    return EXCEPTION_CONTINUE_EXECUTION;
}

TEST_F(Trampoline, ReleasingTheParkedSitesRemovesTheirHandler)
{
    // The zero puts this handler at the end of the list, so it sees the breakpoint only when no
    // earlier handler has dealt with it.
    void* last = AddVectoredExceptionHandler(0, last_breakpoint_handler);
    ASSERT_NE(last, nullptr);
    u8 first = ((u8*)park_three)[0];
    ASSERT_TRUE(code_site_park((u8*)park_three, (u8*)park_two));
    EXPECT_EQ(park_three(), 2u);
    // The parked byte stays in place and only the handler goes, so the next call still hits the
    // breakpoint and ends in park_four.
    code_write_release();
    EXPECT_EQ(park_three(), 4u); // only the test's own handler is left
    ASSERT_TRUE(code_site_park((u8*)park_three, (u8*)park_two)); // a new write adds it again
    EXPECT_EQ(park_three(), 2u);
    ASSERT_TRUE(code_write(&first, (u8*)park_three, 1));
    EXPECT_EQ(park_three(), 3u);
    RemoveVectoredExceptionHandler(last);
}

TEST_F(Trampoline, CodeWriteFailsWithoutWritingWhenProtectionCannotChange)
{
    // Reserved but uncommitted memory cannot be made writable.
    u8* reserved = (u8*)VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(reserved, nullptr);
    u8 bytes[4] = {1, 2, 3, 4};
    EXPECT_FALSE(code_write(bytes, reserved, 4));
    // Here the destination comes first and the source second, the reverse of code_write.
    EXPECT_FALSE(code_write_site(reserved + 3, bytes, 4, reserved));
    VirtualFree(reserved, 0, MEM_RELEASE);

    u8* page = (u8*)VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READONLY);
    // Committed but read-only memory is accepted, as code_write changes the protection by itself.
    ASSERT_TRUE(code_write(bytes, page + 100, 4));
    EXPECT_EQ(0, memcmp(page + 100, bytes, 4));
    VirtualFree(page, 0, MEM_RELEASE);
}

TEST_F(Trampoline, ArenaIsWithinReachOfTheWholeImage)
{
    u64 a = (u64)arena;
    u64 low = a < image_start ? a : image_start;
    u64 high = std::max(a + TRAMPOLINE_ARENA_BYTES, image_start + image_size);
    // The span runs from the lower start to the higher end of arena and image, so a 32-bit
    // displacement can join any two points in them, in either direction.
    EXPECT_LT(high - low, 0x7FFFFFFFull);
    MEMORY_BASIC_INFORMATION info;
    ASSERT_NE(VirtualQuery(arena, &info, sizeof info), 0u);
    // Trampolines are written and run in the same pages, so the arena has to allow both.
    EXPECT_EQ(info.Protect, (DWORD)PAGE_EXECUTE_READWRITE);
}

} // namespace
