/*
 * Turns a hardware exception caught by a guard into a warning in the log file and, once it exists,
 * the in-game log, then tells the guard to run its handler. The filters all forward to
 * crash_report_hw_exception, which a per-thread flag keeps from reporting a fault raised by its
 * own reporting. The fault guard reaches it through the hook set in crash_fault_reports_connect.
 * Invalid C runtime parameters are logged and raised as an access violation, so they take the
 * exception path too.
 */
#include "crash/fault_report.h"
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include "crash/stack_trace.h"
#include "foundation/fault_guard.h"
#include "foundation/heap.h"
#include "foundation/log_file.h"
#include "foundation/message_log.h"
#include "foundation/main_state.h"

// Keeps this value if TlsAlloc fails; the flag then reads as 0 and setting it does nothing.
static DWORD suppress_slot = TLS_OUT_OF_INDEXES;
static volatile LONG suppress_slot_state; // 0 none, 1 being made, 2 ready

static void suppress_slot_init()
{
    if (suppress_slot_state == 2)
        return;
    // Only the thread that moves the state from 0 to 1 allocates, so racing first callers share
    // one slot. State 2 is set after the index is stored, so whoever sees 2 can use the index.
    if (InterlockedCompareExchange(&suppress_slot_state, 1, 0) == 0) {
        suppress_slot = TlsAlloc();
        InterlockedExchange(&suppress_slot_state, 2);
        return;
    }
    while (suppress_slot_state != 2)
        YieldProcessor();
}

u32 crash_report_suppress_get()
{
    suppress_slot_init();
    if (suppress_slot == TLS_OUT_OF_INDEXES)
        return 0;
    DWORD last_error = GetLastError(); // TlsGetValue clears it
    u32 value = (u32)(uintptr_t)TlsGetValue(suppress_slot);
    SetLastError(last_error);
    return value;
}

void crash_report_suppress_set(u32 suppress)
{
    suppress_slot_init();
    if (suppress_slot != TLS_OUT_OF_INDEXES)
        TlsSetValue(suppress_slot, (void*)(uintptr_t)suppress);
}

// Uses up one report even when the buffer can't be allocated. The report that reaches the limit is
// still written, followed by the suppression notice; later ones leave nothing in the log file.
static void report_to_log(u32 exception_code, EXCEPTION_POINTERS* pointers)
{
    MainState* ms = main_state_get();
    // Read and written without a lock: around the limit a report more or less
    // is of no consequence.
    if (ms->hwex_report_count >= FAULT_REPORT_LIMIT)
        return;
    u32 count = ms->hwex_report_count + 1;
    ms->hwex_report_count = count;
    auto* text = (char*)HeapAlloc(heap_process, HEAP_ZERO_MEMORY, FAULT_REPORT_BYTES);
    if (text) {
        heap_track(text);
        // The address is padded to 12 hex digits: 0x401000 prints as 0x000000401000.
        snprintf(text, FAULT_REPORT_BYTES, "warning: ignoring hardware exception %lX at 0x%012llX thread %u\n"
                 "\t---- trace ---- frame -------- RVA ------ file short ---\n",
                 (unsigned long)exception_code, (unsigned long long)(uintptr_t)pointers->ExceptionRecord->ExceptionAddress,
                 (unsigned)GetCurrentThreadId());
        crash_stack_trace_text(pointers->ContextRecord, text, FAULT_REPORT_BYTES, FAULT_REPORT_FRAMES);
        logfile_write_line(text, 0);
        heap_free(text);
    }
    if (count == FAULT_REPORT_LIMIT)
        logfile_printf("warning: suppressing warnings and errors");
}

// Returns EXCEPTION_EXECUTE_HANDLER on every path, so suppression or missing exception details
// silence the report but never change how the fault is handled. The thread's last error and errno
// are put back because logging may overwrite them.
int crash_report_hw_exception(u32 exception_code, EXCEPTION_POINTERS* pointers)
{
    if (crash_report_suppress_get())
        return EXCEPTION_EXECUTE_HANDLER;
    DWORD last_error = GetLastError();
    int saved_errno = errno;
    // A guarded read that faults while this report is made (the trace reads
    // the faulted stack through guarded copies) must not report again.
    crash_report_suppress_set(1);
    if (pointers && pointers->ExceptionRecord && pointers->ContextRecord) {
        report_to_log(exception_code, pointers);
        // The report limit covers the log file only; this line is added for later faults as well.
        MessageLog* log = msglog_get();
        // Faults can come before start-up has made the in-game log.
        if (log->channels)
            msglog_add_line(log, MSGLOG_ENGINE, "warning: ignoring hardware exception <c=#%s>%lX</c> at <c=#%s>0x%012llX</c>",
                            "FF6060", (unsigned long)exception_code, "FF6060",
                            (unsigned long long)(uintptr_t)pointers->ExceptionRecord->ExceptionAddress);
    }
    // Zero is the value found on entry, since a nonzero flag returned early.
    crash_report_suppress_set(0);
    errno = saved_errno;
    SetLastError(last_error);
    return EXCEPTION_EXECUTE_HANDLER;
}

int crash_filter_guarded_calls(u32 exception_code, EXCEPTION_POINTERS* pointers)
{
    return crash_report_hw_exception(exception_code, pointers);
}

int crash_filter_report_block1(u32 exception_code, EXCEPTION_POINTERS* pointers)
{
    return crash_report_hw_exception(exception_code, pointers);
}

int crash_filter_report_block2(u32 exception_code, EXCEPTION_POINTERS* pointers)
{
    return crash_report_hw_exception(exception_code, pointers);
}

int crash_filter_guarded_copy(u32 exception_code, EXCEPTION_POINTERS* pointers)
{
    return crash_report_hw_exception(exception_code, pointers);
}

int crash_filter_probe(u32 exception_code, EXCEPTION_POINTERS* pointers)
{
    return crash_report_hw_exception(exception_code, pointers);
}

// The fault guard has one report hook for all its guards (copies, calls,
// probes, runs): every kind reports alike, so it goes through the filter of
// the guarded calls.
static void fault_report_from_guard(u32 exception_code, EXCEPTION_POINTERS* pointers)
{
    crash_filter_guarded_calls(exception_code, pointers);
}

void crash_fault_reports_connect()
{
    // Made before the hook is set, so the first guarded fault finds the slot ready.
    suppress_slot_init();
    fault_report_hook = fault_report_from_guard;
}

void crash_on_invalid_crt_parameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t)
{
    // Both codes are read first, before the logging calls can change them.
    DWORD last_error = GetLastError();
    int error = errno;
    logfile_printf("error: intercepted invalid crt parameter, errno %d (%s), GetLastError %d (%s), raising as hardware "
                   "exception c0000005",
                   error, strerror(error), (int)last_error, error_text(last_error));
    // Carries no parameters, so handlers get no access type or faulting address, unlike with a
    // real access violation.
    RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 0, nullptr);
}

// Each C runtime keeps its own handler, so a separately loaded msvcrt.dll needs a second
// installation. Returns 1 only when that was done; 0 means msvcrt.dll is not loaded, lacks the
// setter or shares this module's, whose handler is set regardless.
int crash_invalid_parameter_handler_install()
{
    typedef _invalid_parameter_handler (*SetHandler)(_invalid_parameter_handler);
    HMODULE runtime = GetModuleHandleW(L"msvcrt.dll");
    auto set_handler = runtime ? (SetHandler)(void*)GetProcAddress(runtime, "_set_invalid_parameter_handler") : nullptr;
    _set_invalid_parameter_handler(crash_on_invalid_crt_parameter);
    if (!set_handler || set_handler == _set_invalid_parameter_handler)
        return 0;
    set_handler(crash_on_invalid_crt_parameter);
    return 1;
}
