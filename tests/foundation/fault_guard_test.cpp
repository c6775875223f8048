/*
 * Drives the fault guard through guarded_copy, guarded_call and guarded_run, which return 1 when
 * the work finishes and 0 when a fault was caught or the arguments were refused. Faults come from
 * protected pages, bad addresses, assembly routines and raised exceptions. The tests share
 * process-wide state: fault_guard_caught_count is compared by difference, and a test that sets
 * fault_report_hook must put it back to null. One fault has to end the process, so the last test
 * starts this program again and a static object faults in that child before main runs.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include "foundation/fault_guard.h"

// Test routines written in assembly, so that the registers are exactly as
// planned: one that wrecks every non-volatile register and then faults (as a
// foreign function may), one that works, and a caller that fills the
// non-volatile registers, makes a guarded call and reports which of them
// changed (bits 0..7) plus the guard's result (bit 16).
extern "C" u64 test_clobber_and_fault();
// Returns the first argument plus 2 times the second, 3 times the third and so on up to 8 times
// the eighth, so an argument in the wrong place changes the sum.
extern "C" u64 test_sum8(u64, u64, u64, u64, u64, u64, u64, u64);
extern "C" u32 test_registers_after_guarded_call(const void* fn);
// test_clobber_and_fault also sets the direction flag and fills xmm6, then loads from address 0.
// test_sum8 finds its fifth argument at 40(%rsp), behind the return address and the 32 bytes of
// home space. The register test subtracts 40 for that home space plus 8 bytes that align the stack
// to 16 for the call. It leaves fn in rcx and passes null, 0 and null for the other arguments. Its
// checks use only r10 and r11, which a call may change anyway, so they do not disturb the
// registers under test.
asm(R"(
    .text
    .globl test_clobber_and_fault
test_clobber_and_fault:
    movq $-1, %rbx
    movq $-1, %rbp
    movq $-1, %rdi
    movq $-1, %rsi
    movq $-1, %r12
    movq $-1, %r13
    movq $-1, %r14
    movq $-1, %r15
    pcmpeqd %xmm6, %xmm6
    std
    xorl %eax, %eax
    movq (%rax), %rax
    retq

    .globl test_sum8
test_sum8:
    leaq (%rcx,%rdx,2), %rax
    leaq (%r8,%r8,2), %r10
    addq %r10, %rax
    leaq (,%r9,4), %r10
    addq %r10, %rax
    movq 40(%rsp), %r10
    imulq $5, %r10
    addq %r10, %rax
    movq 48(%rsp), %r10
    imulq $6, %r10
    addq %r10, %rax
    movq 56(%rsp), %r10
    imulq $7, %r10
    addq %r10, %rax
    movq 64(%rsp), %r10
    imulq $8, %r10
    addq %r10, %rax
    retq

    .globl test_registers_after_guarded_call
    .seh_proc test_registers_after_guarded_call
test_registers_after_guarded_call:
    pushq %rbx
    .seh_pushreg %rbx
    pushq %rbp
    .seh_pushreg %rbp
    pushq %rdi
    .seh_pushreg %rdi
    pushq %rsi
    .seh_pushreg %rsi
    pushq %r12
    .seh_pushreg %r12
    pushq %r13
    .seh_pushreg %r13
    pushq %r14
    .seh_pushreg %r14
    pushq %r15
    .seh_pushreg %r15
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    movq $0x1010101010101011, %rbx
    movq $0x2020202020202022, %rbp
    movq $0x3030303030303033, %rdi
    movq $0x4040404040404044, %rsi
    movq $0x5050505050505055, %r12
    movq $0x6060606060606066, %r13
    movq $0x7070707070707077, %r14
    movq $0x8080808080808088, %r15
    xorl %edx, %edx
    xorl %r8d, %r8d
    xorl %r9d, %r9d
    call _Z12guarded_callPKvPKyjPy
    movl %eax, %r10d
    shll $16, %r10d
    movq $0x1010101010101011, %r11
    cmpq %r11, %rbx
    je 1f
    orl $1, %r10d
1:  movq $0x2020202020202022, %r11
    cmpq %r11, %rbp
    je 1f
    orl $2, %r10d
1:  movq $0x3030303030303033, %r11
    cmpq %r11, %rdi
    je 1f
    orl $4, %r10d
1:  movq $0x4040404040404044, %r11
    cmpq %r11, %rsi
    je 1f
    orl $8, %r10d
1:  movq $0x5050505050505055, %r11
    cmpq %r11, %r12
    je 1f
    orl $16, %r10d
1:  movq $0x6060606060606066, %r11
    cmpq %r11, %r13
    je 1f
    orl $32, %r10d
1:  movq $0x7070707070707077, %r11
    cmpq %r11, %r14
    je 1f
    orl $64, %r10d
1:  movq $0x8080808080808088, %r11
    cmpq %r11, %r15
    je 1f
    orl $128, %r10d
1:  movl %r10d, %eax
    addq $40, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rsi
    popq %rdi
    popq %rbp
    popq %rbx
    retq
    .seh_endproc
)");

// Foreign functions with structured exception handlers of their own, as the
// game's functions have: each faults inside a scope of __C_specific_handler.
// test_handles_own_fault's filter (callee_filter) decides whether it takes the
// fault (then it returns 42); test_cleans_up_on_fault has a termination
// handler (callee_finally) that the unwinding of a guard must run, as a game
// function releases its lock there.
extern "C" u64 test_handles_own_fault();
extern "C" u64 test_cleans_up_on_fault();
extern "C" LONG callee_filter(EXCEPTION_POINTERS* pointers, void* frame);
extern "C" void callee_finally(BOOLEAN abnormal, void* frame);
// Both functions clear rbx and load through it, from address 0 in the first and 8 in the second,
// so the fault lies between the begin and end labels of their scope. The scope record of the first
// names a filter and a target: once the filter takes the fault, execution goes on at the target
// and returns 42. In the second record a 0 in place of the target marks callee_finally as a
// termination handler. The 7 would be returned only if the load did not fault. The unwind
// directives describe each frame, which the system needs to find these handlers and to unwind past
// them.
asm(R"(
    .text
    .globl test_handles_own_fault
    .seh_proc test_handles_own_fault
test_handles_own_fault:
    pushq %rbx
    .seh_pushreg %rbx
    subq $32, %rsp
    .seh_stackalloc 32
    .seh_endprologue
    xorl %ebx, %ebx
test_own_scope_begin:
    movq (%rbx), %rax
    nop
test_own_scope_end:
    movl $7, %eax
    jmp 1f
test_own_target:
    movl $42, %eax
1:  addq $32, %rsp
    popq %rbx
    retq
    .seh_handler __C_specific_handler, @except
    .seh_handlerdata
    .long 1
    .rva test_own_scope_begin, test_own_scope_end, callee_filter, test_own_target
    .text
    .seh_endproc

    .globl test_cleans_up_on_fault
    .seh_proc test_cleans_up_on_fault
test_cleans_up_on_fault:
    pushq %rbx
    .seh_pushreg %rbx
    subq $32, %rsp
    .seh_stackalloc 32
    .seh_endprologue
    xorl %ebx, %ebx
test_finally_scope_begin:
    movq 8(%rbx), %rax
    nop
test_finally_scope_end:
    movl $7, %eax
    addq $32, %rsp
    popq %rbx
    retq
    .seh_handler __C_specific_handler, @unwind, @except
    .seh_handlerdata
    .long 1
    .rva test_finally_scope_begin, test_finally_scope_end, callee_finally
    .long 0
    .text
    .seh_endproc
)");

// What the callee's handlers saw, in the order it happened.
std::vector<std::string> handler_trace;
// What callee_filter answers: EXCEPTION_EXECUTE_HANDLER takes the fault, EXCEPTION_CONTINUE_SEARCH
// passes it on to the guard. Each test case sets it before its call.
LONG callee_decision = EXCEPTION_EXECUTE_HANDLER;
extern "C" LONG callee_filter(EXCEPTION_POINTERS*, void*)
{
    handler_trace.push_back("callee filter");
    return callee_decision;
}
// The system passes a nonzero abnormal when the scope is left by unwinding, so the trace can tell
// a fault from a normal exit.
extern "C" void callee_finally(BOOLEAN abnormal, void*)
{
    handler_trace.push_back(abnormal ? "callee cleanup after fault" : "callee cleanup");
}

namespace {

// Through a volatile pointer, so that the compiler cannot see the null store
// (which it may treat as unreachable and drop the code before it).
int* volatile null_target = nullptr;
void write_to_null() { *null_target = 1; }

// Two committed pages; the second made inaccessible (or a guard page) so that
// a copy can run into the boundary part-way.
struct PagePair {
    u8* base = nullptr;
    u32 page = 0;
    explicit PagePair(DWORD second_protection)
    {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        page = info.dwPageSize;
        base = (u8*)VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        // The fill has to come before the protection change, as writing to the second page would
        // fault afterwards.
        for (u32 i = 0; i < 2 * page; i++)
            base[i] = (u8)(i * 7 + 1);
        DWORD old;
        VirtualProtect(base + page, page, second_protection, &old);
    }
    // MEM_RELEASE takes the base of the whole reservation and a size of 0.
    ~PagePair() { VirtualFree(base, 0, MEM_RELEASE); }
    u8* boundary() const { return base + page; }
};

// Allocating and releasing a range gives an ordinary user address with nothing behind it. It stays
// unmapped only until a later allocation takes the range.
void* unmapped_address()
{
    void* p = VirtualAlloc(nullptr, 65536, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    VirtualFree(p, 0, MEM_RELEASE);
    return p;
}

TEST(GuardedCopy, CopiesOrFailsWithoutCrashing)
{
    u8 source[64];
    for (int i = 0; i < 64; i++)
        source[i] = (u8)i;
    u8 dst[64];
    memset(dst, 0xEE, sizeof dst);
    EXPECT_EQ(guarded_copy(source, 64, dst), 1);
    EXPECT_EQ(memcmp(source, dst, 64), 0);
    // A length of 0 counts as success.
    EXPECT_EQ(guarded_copy(source, 0, dst), 1);

    LONG faults = fault_guard_caught_count;
    EXPECT_EQ(guarded_copy(nullptr, 8, dst), 0);
    EXPECT_EQ(fault_guard_caught_count, faults) << "a null source is refused, not faulted on";

    // The first address lies in the range that Windows keeps unmapped to catch null pointers, the
    // second in the system half. The last is not a canonical address, so the processor reports it
    // by another exception than a page fault, and Windows turns that into an access violation as
    // well.
    const void* bad[] = { (void*)16, (void*)0xFFFFFFFFFFFF0000ull, unmapped_address(), (void*)0x8000000000000000ull };
    for (const void* p : bad) {
        memset(dst, 0xEE, sizeof dst);
        EXPECT_EQ(guarded_copy(p, 8, dst), 0) << p;
        EXPECT_EQ(dst[0], 0xEE) << "nothing copied before the first byte faulted";
    }
    EXPECT_EQ(fault_guard_caught_count, faults + 4);
}

TEST(GuardedCopy, StopsAtTheFirstUnreadableByte)
{
    // Touching a guard page raises its own exception code and makes Windows drop PAGE_GUARD from
    // the page. Without a step that puts the flag back, the second copy below would succeed and
    // VirtualQuery would report plain PAGE_READWRITE.
    for (DWORD protection : { (DWORD)PAGE_NOACCESS, (DWORD)(PAGE_READWRITE | PAGE_GUARD) }) {
        PagePair pages(protection);
        u8 dst[64];
        memset(dst, 0xEE, sizeof dst);
        // Sixteen of the 64 bytes lie before the boundary: exactly those must arrive, and bytes 16
        // to 63 of dst must keep their 0xEE.
        EXPECT_EQ(guarded_copy(pages.boundary() - 16, 64, dst), 0) << protection;
        EXPECT_EQ(memcmp(dst, pages.boundary() - 16, 16), 0);
        for (int i = 16; i < 64; i++)
            ASSERT_EQ(dst[i], 0xEE) << "byte " << i << " written past the fault";
        // A guard page stays one (it may be the end of a thread's stack).
        EXPECT_EQ(guarded_copy(pages.boundary(), 4, dst), 0) << protection;
        MEMORY_BASIC_INFORMATION info;
        VirtualQuery(pages.boundary(), &info, sizeof info);
        EXPECT_EQ(info.Protect, protection);
    }
}

// The same address is readable, then not, then readable again, so an answer remembered from an
// earlier call would be wrong here. Changing the protection keeps the page's contents.
TEST(GuardedCopy, PageThatBecomesUnreadable)
{
    PagePair pages(PAGE_READWRITE);
    u8 dst[32];
    DWORD old;
    EXPECT_EQ(guarded_copy(pages.boundary(), 32, dst), 1);
    VirtualProtect(pages.boundary(), pages.page, PAGE_NOACCESS, &old);
    EXPECT_EQ(guarded_copy(pages.boundary(), 32, dst), 0);
    VirtualProtect(pages.boundary(), pages.page, PAGE_READONLY, &old);
    EXPECT_EQ(guarded_copy(pages.boundary(), 32, dst), 1);
    EXPECT_EQ(memcmp(dst, pages.boundary(), 32), 0);
}

TEST(GuardedCopy, ManyThreadsFaultingAtOnce)
{
    PagePair pages(PAGE_NOACCESS);
    const int threads = 8, rounds = 5000;
    LONG faults = fault_guard_caught_count;
    // Each thread writes only its own element, so no lock is needed, and the main thread reads
    // them after the joins.
    std::vector<int> wrong(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            u8 dst[16];
            for (int r = 0; r < rounds; r++) {
                // A good copy between faults shows that a thread's guard
                // state is back in order after each recovery.
                if (guarded_copy(pages.boundary() - 4, 16, dst) != 0 || memcmp(dst, pages.boundary() - 4, 4) != 0)
                    wrong[t]++;
                // Each thread starts at another offset, and neighbouring bytes of the fill differ,
                // so data from another thread's copy would not match.
                if (guarded_copy(pages.base + t, 16, dst) != 1 || memcmp(dst, pages.base + t, 16) != 0)
                    wrong[t]++;
            }
        });
    }
    for (auto& w : workers)
        w.join();
    for (int t = 0; t < threads; t++)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
    // 8 threads with 5000 faults each must give 40000; a counter without atomic increments could
    // lose some.
    EXPECT_EQ(fault_guard_caught_count - faults, threads * rounds);
}

TEST(GuardedCall, PassesEightArgumentsAndReturnsRax)
{
    // With the weights of test_sum8 each argument fills one decimal digit of its own, and the sum
    // is 87654321.
    const u64 args[8] = { 1, 10, 100, 1000, 10000, 100000, 1000000, 10000000 };
    u64 result = 0;
    EXPECT_EQ(guarded_call((const void*)test_sum8, args, 8, &result), 1);
    EXPECT_EQ(result, 1u + 20 + 300 + 4000 + 50000 + 600000 + 7000000 + 80000000);
    // Nine arguments are more than guarded_call passes on, so the call is refused.
    EXPECT_EQ(guarded_call((const void*)test_sum8, args, 9, &result), 0);
}

TEST(GuardedCall, FaultingFunctionLeavesCallerRegistersIntact)
{
    u64 result = 77;
    EXPECT_EQ(guarded_call((const void*)test_clobber_and_fault, nullptr, 0, &result), 0);
    EXPECT_EQ(result, 77u) << "no result is stored after a fault";
    // The fault comes while fetching the first instruction, at an address that belongs to no
    // function and has no unwind data.
    EXPECT_EQ(guarded_call(unmapped_address(), nullptr, 0, &result), 0) << "a call into nowhere";

    // The mask 0xFF covers the eight general registers. Bits 16 and up hold the guard's result,
    // which is 0 after the fault.
    u32 outcome = test_registers_after_guarded_call((const void*)test_clobber_and_fault);
    EXPECT_EQ(outcome & 0xFF, 0u) << "changed non-volatile registers (bit mask)";
    EXPECT_EQ(outcome >> 16, 0u);
    outcome = test_registers_after_guarded_call((const void*)test_sum8);
    // Exactly bit 16 means that the call succeeded and no register changed. The sum itself is not
    // looked at, as no result pointer is passed.
    EXPECT_EQ(outcome, 1u << 16);
}

void tracing_hook(u32, EXCEPTION_POINTERS*) { handler_trace.push_back("guard report"); }

// The callee's own handlers come first: the guard sees only what they leave,
// and what it takes is unwound through the callee's termination handlers.
TEST(GuardedCall, CalleesOwnHandlersRunBeforeTheGuard)
{
    // Windows handles an exception in two passes: it first asks the filters from the inside out,
    // then unwinds the frames up to the one that took the fault. That is why the guard reports
    // before the callee's cleanup runs in the last case. There callee_decision has no effect,
    // since that function has no filter.
    struct Case {
        const char* name;
        const void* fn;
        LONG callee_decision;
        int ok;
        u64 result;
        std::vector<std::string> trace;
    } cases[] = {
        { "handles its own fault", (const void*)test_handles_own_fault, EXCEPTION_EXECUTE_HANDLER, 1, 42, { "callee filter" } },
        { "declines its fault", (const void*)test_handles_own_fault, EXCEPTION_CONTINUE_SEARCH, 0, 0,
          { "callee filter", "guard report" } },
        { "cleans up when unwound", (const void*)test_cleans_up_on_fault, EXCEPTION_CONTINUE_SEARCH, 0, 0,
          { "guard report", "callee cleanup after fault" } },
    };
    fault_report_hook = tracing_hook;
    for (const Case& c : cases) {
        handler_trace.clear();
        callee_decision = c.callee_decision;
        LONG faults = fault_guard_caught_count;
        u64 result = 0;
        EXPECT_EQ(guarded_call(c.fn, nullptr, 0, &result), c.ok) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(handler_trace, c.trace) << c.name;
        // A fault that the callee handles itself is not counted as caught by the guard.
        EXPECT_EQ(fault_guard_caught_count - faults, c.ok ? 0 : 1) << c.name;
    }
    fault_report_hook = nullptr;
    callee_decision = EXCEPTION_EXECUTE_HANDLER;
}

TEST(GuardedRun, OtherProcessorFaultsAndSoftwareRaisedAccessViolation)
{
    struct Case {
        const char* name;
        void (*body)(void*);
    } cases[] = {
        { "illegal instruction", [](void*) { asm volatile("ud2"); } },
        { "divide by zero", [](void*) {
             // Volatile keeps the compiler from working out the division itself, so the processor
             // has to perform it.
             volatile int zero = 0, x = 5;
             x = x / zero;
         } },
        // What the runtime's invalid-parameter handler raises.
        { "raised access violation", [](void*) { RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 0, nullptr); } },
    };
    // The raised access violation carries no parameters, whereas one from the processor has the
    // access type and the address; the guard has to catch it all the same.
    for (auto& c : cases)
        EXPECT_EQ(guarded_run(c.body, nullptr), 0) << c.name;
    EXPECT_EQ(guarded_run([](void*) {}, nullptr), 1);
}

// Volatile: what the guarded code stored before its fault must be in memory.
struct Nesting {
    // The -1 is neither result of guarded_copy, so it would show that the inner copy never
    // returned.
    volatile int inner_result = -1;
    volatile int after_inner = 0;
};

TEST(GuardedRun, InnerGuardCatchesItsOwnFaultThenOuterCatchesItsOwn)
{
    Nesting n;
    int outer = guarded_run(
        [](void* c) {
            auto* n = (Nesting*)c;
            u8 byte;
            n->inner_result = guarded_copy((void*)8, 1, &byte);
            n->after_inner = 1;
            write_to_null();
            n->after_inner = 2;
        },
        &n);
    EXPECT_EQ(outer, 0);
    EXPECT_EQ(n.inner_result, 0);
    // 1 shows that the outer body went on after the inner recovery and stopped at the null store;
    // 2 would mean that the store did not fault.
    EXPECT_EQ(n.after_inner, 1);
    u8 byte = 0, one = 1;
    EXPECT_EQ(guarded_copy(&one, 1, &byte), 1) << "both guards left";
}

u32 hook_code;
const void* hook_address;
// Set to 1 to make the next report fault inside the hook.
int hook_faults_once;
void recording_hook(u32 code, EXCEPTION_POINTERS* pointers)
{
    hook_code = code;
    // For an access violation, element 1 holds the address that was accessed.
    hook_address = (const void*)pointers->ExceptionRecord->ExceptionInformation[1];
    if (hook_faults_once) {
        // Cleared before the fault, so that the hook can run to its end if it is called for its
        // own fault.
        hook_faults_once = 0;
        write_to_null();
    }
}

TEST(GuardedRun, HookSeesTheFaultAndAFaultInTheHookGoesOutward)
{
    fault_report_hook = recording_hook;
    u8 byte;
    EXPECT_EQ(guarded_copy((void*)0x1234, 1, &byte), 0);
    EXPECT_EQ(hook_code, (u32)EXCEPTION_ACCESS_VIOLATION);
    EXPECT_EQ(hook_address, (const void*)0x1234);

    int reached_after_inner = 0;
    hook_faults_once = 1;
    // The copy from 0x20 faults, the hook is called for it and faults in turn. The outer guard
    // must catch this second fault, so the store after the copy is never reached and outer is 0.
    int outer = guarded_run(
        [](void* c) {
            u8 b;
            guarded_copy((void*)0x20, 1, &b);
            *(volatile int*)c = 1;
        },
        &reached_after_inner);
    fault_report_hook = nullptr;
    EXPECT_EQ(outer, 0);
    EXPECT_EQ(reached_after_inner, 0);
}

// A C++ exception travels through the same Windows mechanism as a fault, yet the guard must
// neither swallow it nor stay registered once it has passed.
TEST(GuardedRun, CppExceptionPassesThroughAndLeavesTheGuard)
{
    bool caught = false;
    try {
        guarded_run([](void*) { throw 5; }, nullptr);
    } catch (int) {
        caught = true;
    }
    EXPECT_TRUE(caught);
    // With a stale guard left behind this fault would resume in a dead frame.
    u8 b;
    EXPECT_EQ(guarded_copy((void*)0x30, 1, &b), 0);
}

// A second release in a row must do no harm, and guards have to work again after the new init.
TEST(FaultGuard, ReleaseAndInitAgain)
{
    fault_guard_release();
    fault_guard_release();
    fault_guard_init();
    u8 b;
    EXPECT_EQ(guarded_copy((void*)0x50, 1, &b), 0);
}

// The child side: a fault outside any guard must reach the normal handlers
// (here the unhandled-exception filter, which ends the process with a code the
// parent recognises).
const DWORD unguarded_fault_exit = 0xFA17;
// Ending the process here, before any default handling, gives the parent an exit code of its own
// to look for.
LONG WINAPI end_with_fault_code(EXCEPTION_POINTERS*)
{
    TerminateProcess(GetCurrentProcess(), unguarded_fault_exit);
    return EXCEPTION_EXECUTE_HANDLER;
}
// The constructor of the static object below runs before main in every start of this program.
// Without the environment variable it returns at once; with it, the process ends inside the
// constructor and no test runs.
struct ChildFault {
    ChildFault()
    {
        if (!getenv("OSTREL_UNGUARDED_FAULT_CHILD"))
            return;
        SetUnhandledExceptionFilter(end_with_fault_code);
        fault_guard_init();
        u8 b;
        guarded_copy((void*)0x40, 1, &b); // a guard used and left before
        write_to_null();
        // Reached only if the null store did not end the process; the parent then sees 1 in place
        // of 0xFA17.
        ExitProcess(1);
    }
} child_fault;

TEST(FaultGuard, FaultOutsideAnyGuardStillReachesTheNormalHandlers)
{
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    wchar_t command[MAX_PATH + 64];
    // The filter matches no test, so a child that gets past the constructor cannot start further
    // children. CreateProcessW may write to the command line, hence the local array.
    swprintf(command, MAX_PATH + 64, L"\"%ls\" --gtest_filter=None", exe);
    // The child inherits a copy of this environment. The variable is removed again right after the
    // start and before the assertion, so a failed start does not leave it set.
    SetEnvironmentVariableW(L"OSTREL_UNGUARDED_FAULT_CHILD", L"1");
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    BOOL started = CreateProcessW(exe, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableW(L"OSTREL_UNGUARDED_FAULT_CHILD", nullptr);
    ASSERT_TRUE(started);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(code, unguarded_fault_exit);
}

} // namespace
