#include "foundation/fault_guard.h"

FaultReportHook volatile fault_report_hook;
volatile LONG fault_guard_caught_count;

// The guard's frame and its scope filter (fault_guard_thunk.S).
extern "C" int fault_guard_enter(void (*fn)(void*), void* context);
extern "C" LONG fault_guard_filter(EXCEPTION_POINTERS* pointers, void* frame);
// Where the frame keeps its "reporting" mark.
enum { GUARD_FRAME_REPORTING = 32 };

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

// Asked only for what the callee's own handlers left. The system runs it
// before it unwinds anything, so the report sees the faulting context.
extern "C" LONG fault_guard_filter(EXCEPTION_POINTERS* pointers, void* frame)
{
    DWORD code = pointers->ExceptionRecord->ExceptionCode;
    auto* reporting = (volatile u64*)((u8*)frame + GUARD_FRAME_REPORTING);
    // A fault in the report is dispatched through this frame again: it is
    // the next outer guard's.
    if (*reporting || !is_hardware_fault(code))
        return EXCEPTION_CONTINUE_SEARCH;
    *reporting = 1;
    InterlockedIncrement(&fault_guard_caught_count);
    if (code == EXCEPTION_GUARD_PAGE)
        rearm_guard_page(pointers->ExceptionRecord);
    FaultReportHook hook = fault_report_hook;
    if (hook)
        hook(code, pointers);
    return EXCEPTION_EXECUTE_HANDLER;
}

// A guard is a frame of its own: there is nothing process-wide to install.
void fault_guard_init() {}
void fault_guard_release() {}

int guarded_run(void (*fn)(void* context), void* context)
{
    if (!fn)
        return 0;
    return fault_guard_enter(fn, context);
}

struct CopyJob {
    const volatile u8* src;
    u8* dst;
    u32 length;
};

// Byte by byte, in order, through a volatile source: the compiler may neither
// turn it into a memcpy call nor reorder it, so the destination holds exactly
// the bytes read before a fault.
// The job's fields are taken into locals first: a byte store through dst may
// alias the job, so reading them in the loop would reload all three per byte.
static void copy_bytes(void* context)
{
    auto* job = (CopyJob*)context;
    const volatile u8* src = job->src;
    u8* dst = job->dst;
    u32 length = job->length;
    for (u32 i = 0; i < length; i++)
        dst[i] = src[i];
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
