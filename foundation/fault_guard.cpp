#include "foundation/fault_guard.h"

// One recovery point. It lives on the stack of the guarded entry, so a guard
// costs no allocation; the offsets are those the entry routine below writes.
struct alignas(16) FaultGuard {
    u64 rbx, rbp, rdi, rsi, r12, r13, r14, r15; // 0..63
    u64 rsp;                                    // 64: stack at the recovery point
    u64 rip;                                    // 72: the recovery point
    M128A xmm[10];                              // 80: xmm6..xmm15
    u32 mxcsr;                                  // 240
    u16 fpu_control;                            // 244
    u16 pad;
    FaultGuard* outer;                          // 248: the enclosing guard of this thread
};
static_assert(offsetof(FaultGuard, rsp) == 64 && offsetof(FaultGuard, xmm) == 80, "entry routine offsets");
static_assert(offsetof(FaultGuard, mxcsr) == 240 && offsetof(FaultGuard, fpu_control) == 244, "entry routine offsets");

FaultReportHook volatile fault_report_hook;
volatile LONG fault_guard_caught_count;

static DWORD fault_guard_tls = TLS_OUT_OF_INDEXES;
static void* fault_guard_handle;
static volatile LONG fault_guard_state; // 0 none, 1 being installed, 2 ready

// fault_guard_enter(guard, fn, context): captures the recovery point into the
// guard, calls fn(context) and returns 1; after a fault the handler resumes at
// fault_guard_recover with the captured registers, which returns 0.
extern "C" int fault_guard_enter(FaultGuard* guard, void (*fn)(void*), void* context);
extern "C" char fault_guard_recover[];
asm(R"(
    .text
    .p2align 4
    .globl fault_guard_enter
    .def fault_guard_enter; .scl 2; .type 32; .endef
    .seh_proc fault_guard_enter
fault_guard_enter:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    movq %rbx, 0(%rcx)
    movq %rbp, 8(%rcx)
    movq %rdi, 16(%rcx)
    movq %rsi, 24(%rcx)
    movq %r12, 32(%rcx)
    movq %r13, 40(%rcx)
    movq %r14, 48(%rcx)
    movq %r15, 56(%rcx)
    movq %rsp, 64(%rcx)
    leaq fault_guard_recover(%rip), %rax
    movq %rax, 72(%rcx)
    movups %xmm6, 80(%rcx)
    movups %xmm7, 96(%rcx)
    movups %xmm8, 112(%rcx)
    movups %xmm9, 128(%rcx)
    movups %xmm10, 144(%rcx)
    movups %xmm11, 160(%rcx)
    movups %xmm12, 176(%rcx)
    movups %xmm13, 192(%rcx)
    movups %xmm14, 208(%rcx)
    movups %xmm15, 224(%rcx)
    stmxcsr 240(%rcx)
    fnstcw 244(%rcx)
    movq %rdx, %rax
    movq %r8, %rcx
    callq *%rax
    movl $1, %eax
    addq $40, %rsp
    retq
    .globl fault_guard_recover
fault_guard_recover:
    xorl %eax, %eax
    addq $40, %rsp
    retq
    .seh_endproc
)");

// Faults raised by the processor (and the access violation the runtime's
// invalid-parameter handler raises). Breakpoints, single steps and C++
// exceptions are not faults of the guarded code. A stack overflow is left to
// the normal handlers: recovering from it would leave the thread without its
// guard page, and the next overflow would end the process without a report.
static bool is_hardware_fault(DWORD code)
{
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_GUARD_PAGE:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_UNDERFLOW:
    case STATUS_FLOAT_MULTIPLE_FAULTS:
    case STATUS_FLOAT_MULTIPLE_TRAPS:
        return true;
    default:
        return false;
    }
}

static void resume_at_guard(CONTEXT* c, const FaultGuard* g)
{
    c->Rbx = g->rbx;
    c->Rbp = g->rbp;
    c->Rdi = g->rdi;
    c->Rsi = g->rsi;
    c->R12 = g->r12;
    c->R13 = g->r13;
    c->R14 = g->r14;
    c->R15 = g->r15;
    c->Rsp = g->rsp;
    c->Rip = g->rip;
    c->Rax = 0;
    M128A* xmm = &c->Xmm6;
    for (int i = 0; i < 10; i++)
        xmm[i] = g->xmm[i];
    c->MxCsr = g->mxcsr;
    c->FltSave.MxCsr = g->mxcsr;
    c->FltSave.ControlWord = g->fpu_control;
    c->EFlags &= ~0x400u; // the convention wants the direction flag clear
}

// Touching a guard page clears its guard. Such a page is usually the end of
// another thread's stack, which then could no longer grow: put the guard back.
static void rearm_guard_page(const EXCEPTION_RECORD* record)
{
    if (record->NumberParameters < 2)
        return;
    auto* address = (void*)record->ExceptionInformation[1];
    MEMORY_BASIC_INFORMATION info;
    DWORD old;
    if (VirtualQuery(address, &info, sizeof info) && info.State == MEM_COMMIT && !(info.Protect & PAGE_GUARD))
        VirtualProtect(address, 1, info.Protect | PAGE_GUARD, &old);
}

static LONG CALLBACK fault_guard_handler(EXCEPTION_POINTERS* pointers)
{
    DWORD code = pointers->ExceptionRecord->ExceptionCode;
    if (!is_hardware_fault(code))
        return EXCEPTION_CONTINUE_SEARCH;
    // TlsGetValue clears the last error; a fault we pass on keeps it.
    DWORD last_error = GetLastError();
    auto* guard = (FaultGuard*)TlsGetValue(fault_guard_tls);
    SetLastError(last_error);
    if (!guard)
        return EXCEPTION_CONTINUE_SEARCH;
    // Leave the guard first, so that a fault in the report reaches the outer
    // guard instead of resuming here again.
    TlsSetValue(fault_guard_tls, guard->outer);
    InterlockedIncrement(&fault_guard_caught_count);
    if (code == EXCEPTION_GUARD_PAGE)
        rearm_guard_page(pointers->ExceptionRecord);
    FaultReportHook hook = fault_report_hook;
    if (hook)
        hook(code, pointers);
    resume_at_guard(pointers->ContextRecord, guard);
    return EXCEPTION_CONTINUE_EXECUTION;
}

void fault_guard_init()
{
    if (fault_guard_state == 2)
        return;
    if (InterlockedCompareExchange(&fault_guard_state, 1, 0) == 0) {
        fault_guard_tls = TlsAlloc();
        // First in the chain: a guarded fault is ours before anyone else sees it.
        fault_guard_handle = AddVectoredExceptionHandler(1, fault_guard_handler);
        InterlockedExchange(&fault_guard_state, 2);
        return;
    }
    while (fault_guard_state != 2)
        YieldProcessor();
}

void fault_guard_release()
{
    if (InterlockedCompareExchange(&fault_guard_state, 1, 2) != 2)
        return;
    if (fault_guard_handle)
        RemoveVectoredExceptionHandler(fault_guard_handle);
    fault_guard_handle = nullptr;
    if (fault_guard_tls != TLS_OUT_OF_INDEXES)
        TlsFree(fault_guard_tls);
    fault_guard_tls = TLS_OUT_OF_INDEXES;
    InterlockedExchange(&fault_guard_state, 0);
}

int guarded_run(void (*fn)(void* context), void* context)
{
    if (!fn)
        return 0;
    fault_guard_init();
    if (fault_guard_tls == TLS_OUT_OF_INDEXES)
        return 0;
    FaultGuard guard;
    guard.outer = (FaultGuard*)TlsGetValue(fault_guard_tls);
    TlsSetValue(fault_guard_tls, &guard);
    // Left on every way out, a C++ exception passing through included: a
    // stale guard would resume a later fault in a frame that is gone.
    struct Leave {
        FaultGuard* outer;
        ~Leave() { TlsSetValue(fault_guard_tls, outer); }
    } leave = { guard.outer };
    return fault_guard_enter(&guard, fn, context);
}

struct CopyJob {
    const volatile u8* src;
    u8* dst;
    u32 length;
};

// Byte by byte, in order, through a volatile source: the compiler may neither
// turn it into a memcpy call nor reorder it, so the destination holds exactly
// the bytes read before a fault.
static void copy_bytes(void* context)
{
    auto* job = (CopyJob*)context;
    for (u32 i = 0; i < job->length; i++)
        job->dst[i] = job->src[i];
}

int guarded_copy(const void* src, u32 length, void* dst)
{
    if (!src)
        return 0;
    CopyJob job = { (const volatile u8*)src, (u8*)dst, length };
    return guarded_run(copy_bytes, &job);
}

struct CallJob {
    const void* fn;
    u64 args[8];
    u64 result;
};

typedef u64 (*ForeignFunction8)(u64, u64, u64, u64, u64, u64, u64, u64);

// Every callee is called with eight arguments: in this convention the caller
// owns the argument area, so a function taking fewer simply ignores the rest.
// The compiler provides the 16-byte alignment and the shadow space.
static void call_foreign(void* context)
{
    auto* job = (CallJob*)context;
    auto fn = (ForeignFunction8)(uintptr_t)job->fn;
    const u64* a = job->args;
    job->result = fn(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
}

int guarded_call(const void* fn, const u64* args, u32 arg_count, u64* result)
{
    if (!fn || arg_count > 8 || (arg_count && !args))
        return 0;
    CallJob job = {};
    job.fn = fn;
    for (u32 i = 0; i < arg_count; i++)
        job.args[i] = args[i];
    int ok = guarded_run(call_foreign, &job);
    if (ok && result)
        *result = job.result;
    return ok;
}
