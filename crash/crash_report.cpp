// The game's error paths and the crash report.
//   guarded copies   the game's texts, exception pointers and context
//   report text      bounded sections
//   first three      assertion, unhandled exception, fatal shutdown
//   sections         system, modules, threads, registers, code, stack, trace
//   report           crash_write_report and the finish decision
#include "crash/crash_report.h"
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <d3d11.h>
#include <dxgi.h>
#include <psapi.h>
#include <tlhelp32.h>
#include "crash/crash_finish.h"
#include "crash/fault_report.h"
#include "crash/stack_trace.h"
#include "foundation/fault_guard.h"
#include "foundation/heap.h"
#include "foundation/log_file.h"
#include "foundation/message_log.h"
#include "foundation/process_utils.h"
#include "host/game_functions.h"
#include "host/game_memory.h"
#include "host/hook_targets.h"
#include "foundation/main_state.h"

// Hooks on the game's error paths record why the game is failing and log one short account, and
// crash_write_report then writes the full report section by section. The three crash_on_ functions
// set crash_reason, which the report function reads to decide whether the finish runs, so they
// have to come before it. Sections share one CrashReport and one text buffer, emptied for each
// section and written to the log straight after it. What comes from the failing game is read
// through guarded copies, probes or guarded runs, with fault reports suppressed around them.
volatile u32 crash_reason;

static void end_process_now(u32 code)
{
    // The game is failing: its other threads may hold any lock, so nothing of
    // the process's own shutdown runs.
    TerminateProcess(GetCurrentProcess(), code);
}

CrashReportPoints crash_report_points = { crash_finish, end_process_now, CRASH_REPORT_BYTES };

static const char UNREADABLE[] = "???";
static const char CUT_NOTE[] = "\t... section cut: the report buffer is full\n";
// Kept free at the buffer's end so that the cut note fits after a full section: the note has 44
// characters and a terminator.
enum { CUT_NOTE_ROOM = 64 };

// --- guarded copies ----------------------------------------------------------------

// Copies made here must not report their faults: the game is already failing,
// and a fault in what it hands over is expected.
struct QuietCopies {
    // The earlier value is restored, not 0, so a quiet copy made while suppression is already on
    // leaves it on.
    u32 was_suppressed;
};

static void quiet_begin(QuietCopies* quiet)
{
    quiet->was_suppressed = crash_report_suppress_get();
    crash_report_suppress_set(1);
}

static void quiet_end(QuietCopies* quiet)
{
    crash_report_suppress_set(quiet->was_suppressed);
}

void crash_copy_game_text(const char* text, char* out, u32 size)
{
    if (!out || !size)
        return;
    QuietCopies quiet;
    quiet_begin(&quiet);
    u32 n = 0;
    int readable = text != nullptr;
    // Byte by byte: a text may end just before memory that cannot be read.
    for (; readable && n + 1 < size; n++) {
        char c;
        if (!guarded_copy(text + n, 1, &c)) {
            readable = 0;
            break;
        }
        out[n] = c;
        if (!c)
            break;
    }
    quiet_end(&quiet);
    if (!readable) {
        snprintf(out, size, "%s", UNREADABLE);
        return;
    }
    // For "abcdef" and size 4 the loop copies three characters and leaves with n at 3, so the
    // terminator lands in the last place.
    out[n < size ? n : size - 1] = 0;
}

static int copy_quietly(const void* from, u32 length, void* to)
{
    QuietCopies quiet;
    quiet_begin(&quiet);
    int ok = guarded_copy(from, length, to);
    quiet_end(&quiet);
    return ok;
}

// --- report text -------------------------------------------------------------------

void report_text_begin(ReportText* text, char* data, u32 size)
{
    text->data = data;
    text->size = size;
    text->used = 0;
    // Clearing the mark gives the next section the whole buffer again, even if the one before was
    // cut.
    text->cut = 0;
    if (data && size)
        data[0] = 0;
}

static u32 report_text_room(const ReportText* text)
{
    // A 1000-byte buffer takes text up to 936 bytes; one of 64 bytes or fewer takes no lines at
    // all.
    u32 limit = text->size > CUT_NOTE_ROOM ? text->size - CUT_NOTE_ROOM : 0;
    return limit > text->used ? limit - text->used : 0;
}

static void report_text_append(ReportText* text, const char* line, u32 length)
{
    // With 36 bytes of room a line of 35 characters fits with its terminator and one of 36 does
    // not. Once the mark is set, shorter lines are dropped as well, so a section stops at one
    // place and has no gaps.
    if (text->cut || length >= report_text_room(text)) {
        text->cut = 1;
        return;
    }
    // The extra byte is the terminator, so the buffer is a valid string after each line.
    memcpy(text->data + text->used, line, length + 1);
    text->used += length;
}

void report_text_add(ReportText* text, u32 line_bytes, const char* format, ...)
{
    char line[CRASH_REPORT_THREAD_LINE_BYTES];
    if (line_bytes > sizeof(line))
        line_bytes = sizeof(line);
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, line_bytes, format, args);
    va_end(args);
    if (n < 0)
        return;
    // vsnprintf returns the length the full line would have had. With line_bytes 100 and a result
    // of 140, the array holds 99 characters, and that is what gets appended.
    u32 length = (u32)n < line_bytes ? (u32)n : line_bytes - 1;
    report_text_append(text, line, length);
}

void report_text_end(ReportText* text)
{
    if (!text->cut || !text->data)
        return;
    u32 length = sizeof(CUT_NOTE) - 1;
    // The room kept back makes this true for any buffer above 64 bytes; the test protects very
    // small ones, where the note is left out.
    if (text->used + length < text->size) {
        memcpy(text->data + text->used, CUT_NOTE, length + 1);
        text->used += length;
    }
}

static void report_text_write(ReportText* text)
{
    report_text_end(text);
    // The text goes in as an argument: module paths may hold percent signs, which must not be read
    // as format codes.
    logfile_printf_plain("%s", text->data);
}

static void report_dashes(ReportText* text, u32 count)
{
    char line[128];
    line[0] = '\t';
    // At most 125 dashes, which leaves places for the tab, the newline and the terminator.
    u32 n = count < sizeof(line) - 3 ? count : (u32)sizeof(line) - 3;
    memset(line + 1, '-', n);
    line[n + 1] = '\n';
    line[n + 2] = 0;
    report_text_add(text, CRASH_REPORT_LINE_BYTES, "%s", line);
}

static void report_heading(ReportText* text, u32 dashes, const char* heading)
{
    report_dashes(text, dashes);
    report_text_add(text, CRASH_REPORT_LINE_BYTES, "%s", heading);
    report_dashes(text, dashes);
}

// --- modules -----------------------------------------------------------------------

struct ModuleRange {
    HMODULE handle;
    u64 base;
    u64 size;
};

// The array belongs to whoever sets up the list. A null array is allowed and reads as an empty
// list.
struct ModuleList {
    ModuleRange* ranges; // CRASH_REPORT_MODULES
    u32 count;
};

static void module_list_read(ModuleList* list)
{
    list->count = 0;
    if (!list->ranges)
        return;
    // From the heap: the failing thread may have little stack left (after a
    // stack overflow, a few KiB), and this list alone would take 8 KiB.
    const DWORD bytes = CRASH_REPORT_MODULES * sizeof(HMODULE);
    auto* handles = (HMODULE*)HeapAlloc(heap_process, 0, bytes);
    if (!handles)
        return;
    DWORD needed = 0;
    HANDLE process = GetCurrentProcess();
    if (!K32EnumProcessModules(process, handles, bytes, &needed))
        needed = 0;
    // Windows reports the bytes needed for all modules, even when the array holds fewer: 8800
    // bytes means 1100 handles. The clamp below keeps the loop inside what was really filled.
    u32 count = needed / sizeof(HMODULE);
    if (count > CRASH_REPORT_MODULES)
        count = CRASH_REPORT_MODULES;
    for (u32 i = 0; i < count; i++) {
        MODULEINFO info = {};
        if (!K32GetModuleInformation(process, handles[i], &info, sizeof(info)))
            continue;
        // The count moves only for a module whose range was read, so skipped ones leave no holes.
        ModuleRange& range = list->ranges[list->count++];
        range.handle = handles[i];
        range.base = (u64)(uintptr_t)info.lpBaseOfDll;
        range.size = info.SizeOfImage;
    }
    HeapFree(heap_process, 0, handles);
}

static void module_file_name(HMODULE module, char* name, u32 size)
{
    if (!K32GetModuleFileNameExA(GetCurrentProcess(), module, name, size))
        snprintf(name, size, "%s", UNREADABLE);
}

// The last listed module whose range holds the address (end included), or
// null; `end_exclusive` leaves the end out.
static const ModuleRange* module_holding(const ModuleList* list, u64 address, int end_exclusive)
{
    const ModuleRange* found = nullptr;
    for (u32 i = 0; i < list->count; i++) {
        const ModuleRange& r = list->ranges[i];
        // For base 0x10000 and size 0x1000, address 0x11000 counts as inside unless end_exclusive
        // is set. Where one module ends at the next one's base, that address matches both and the
        // later entry wins.
        u64 end = r.base + r.size;
        if (address >= r.base && (end_exclusive ? address < end : address <= end))
            found = &r;
    }
    return found;
}

// --- the first three ---------------------------------------------------------------

static int reports_still_written()
{
    // Once the shared count reaches the limit, the assertion and shutdown hooks still set the
    // reason but write no line.
    return main_state_get()->hwex_report_count < FAULT_REPORT_LIMIT;
}

void crash_on_game_assert(HookRegisters* registers)
{
    // Set before the early return, because the finish decision depends on it even when no line is
    // written.
    crash_reason = CRASH_REASON_GAME_ASSERT;
    if (!reports_still_written())
        return;
    char expression[CRASH_TEXT_BYTES], file[CRASH_TEXT_BYTES];
    // The hook's registers hold addresses in the game: rdi the expression, rbx the file name. The
    // line number is in rsi as a plain value and needs no guarded copy.
    crash_copy_game_text((const char*)(uintptr_t)registers->rdi, expression, sizeof(expression));
    crash_copy_game_text((const char*)(uintptr_t)registers->rbx, file, sizeof(file));
    logfile_printf("error: intercepted qdr assertion fail \"%s\", file \"%s\", line %u", expression, file,
                   (u32)registers->rsi);
}

void crash_on_game_fatal_exit(HookRegisters* registers)
{
    crash_reason = CRASH_REASON_GAME_FATAL_EXIT;
    if (!reports_still_written())
        return;
    char text[CRASH_TEXT_BYTES], file[CRASH_TEXT_BYTES];
    // rdx and r8 carry the second and third arguments in the Windows x64 calling convention.
    crash_copy_game_text((const char*)(uintptr_t)registers->rdx, text, sizeof(text));
    crash_copy_game_text((const char*)(uintptr_t)registers->r8, file, sizeof(file));
    logfile_printf("error: intercepted qdr shutdown \"%s\", file \"%s\"", text, file);
}

struct ExceptionFacts {
    u64 code;
    u64 address;
    u64 flags;
};

// Zero for whatever cannot be read.
static void exception_facts_read(u64 pointers_address, ExceptionFacts* facts)
{
    memset(facts, 0, sizeof(*facts));
    EXCEPTION_POINTERS pointers;
    EXCEPTION_RECORD record;
    // Two steps in a fixed order: the second copy follows a pointer that the first one fetched.
    // The record is copied only up to NumberParameters, which covers the three fields used and
    // asks for less readable memory.
    if (!copy_quietly((const void*)(uintptr_t)pointers_address, sizeof(pointers), &pointers)
        || !copy_quietly(pointers.ExceptionRecord, offsetof(EXCEPTION_RECORD, NumberParameters), &record))
        return;
    facts->code = record.ExceptionCode;
    facts->address = (u64)(uintptr_t)record.ExceptionAddress;
    facts->flags = record.ExceptionFlags;
}

void crash_on_game_exception(HookRegisters* registers)
{
    crash_reason = CRASH_REASON_HARDWARE_EXCEPTION;
    ExceptionFacts facts;
    // rcx holds the address of the EXCEPTION_POINTERS. If they cannot be read, the facts stay zero
    // and the lines below are still written.
    exception_facts_read(registers->rcx, &facts);
    ModuleList modules = {};
    modules.ranges = (ModuleRange*)HeapAlloc(heap_process, HEAP_ZERO_MEMORY, sizeof(ModuleRange) * CRASH_REPORT_MODULES);
    module_list_read(&modules);
    const ModuleRange* module = module_holding(&modules, facts.address, 0);
    char name[MAX_PATH];
    snprintf(name, sizeof(name), "%s", UNREADABLE);
    if (module)
        module_file_name(module->handle, name, sizeof(name));
    // Inside a module the offset from its base is printed, which stays comparable between runs
    // that load it elsewhere: address 0x180012345 with base 0x180000000 gives 12345.
    logfile_printf("error: intercepted unhandled hardware exception at \"%s :0+x%llX\" thread %u", name,
                   (unsigned long long)(module ? facts.address - module->base : facts.address),
                   (unsigned)GetCurrentThreadId());
    logfile_printf_plain("\t---------------------\n\t---- info -----------\n\t---------------------\n"
                         "\tcode:    %12llX\n\taddress: %12llX\n\tflags:   %12llX\n",
                         (unsigned long long)facts.code, (unsigned long long)facts.address,
                         (unsigned long long)facts.flags);
    if (modules.ranges)
        HeapFree(heap_process, 0, modules.ranges);
}

// --- sections ----------------------------------------------------------------------

struct CrashReport {
    ReportText text;
    ModuleList modules;
    // Both contexts live in this heap record because each takes over 1 KiB, more than a nearly
    // exhausted stack should carry.
    CONTEXT context;
    CONTEXT thread_context; // another thread's, read while it is suspended
    // When 0, the context is all zeros and the register section prints its address instead of
    // values.
    int context_read;
    u64 context_address;
    // Set by section_modules and read by section_code, so the modules section has to run first.
    int rip_in_module;
    int saved_errno;
    DWORD saved_last_error;
};

static void section_system_gpu(ReportText* text)
{
    auto* device = (ID3D11Device*)main_state_get()->device;
    // Without a device the gpu line is simply left out; the same holds for a failure in the steps
    // below.
    if (!device)
        return;
    IDXGIDevice* dxgi = nullptr;
    // QueryInterface and GetAdapter each hand over a reference, which the matching Release calls
    // below give back.
    if (FAILED(device->QueryInterface(__uuidof(IDXGIDevice), (void**)&dxgi)) || !dxgi)
        return;
    IDXGIAdapter* adapter = nullptr;
    DXGI_ADAPTER_DESC desc;
    if (SUCCEEDED(dxgi->GetAdapter(&adapter)) && adapter) {
        if (SUCCEEDED(adapter->GetDesc(&desc))) {
            // Forces an end on the 128-character array before it is printed as a string.
            desc.Description[127] = 0;
            report_text_add(text, CRASH_REPORT_LINE_BYTES, "\tgpu: %ls\n", desc.Description);
        }
        adapter->Release();
    }
    dxgi->Release();
}

static void section_system(CrashReport* report)
{
    ReportText* text = &report->text;
    report_heading(text, 19, "\t---- system -------\n");
    RTL_OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    if (os_version(&version) == 0) {
        // Windows 11 still reports major version 10, so the build number decides: 22631 prints as
        // 11.0.22631, while 19045 stays 10.0.19045.
        u32 major = version.dwBuildNumber >= 22000 ? 11 : (u32)version.dwMajorVersion;
        report_text_add(text, CRASH_REPORT_LINE_BYTES, "\twindows: %u.%u.%u\n", major, (u32)version.dwMinorVersion,
                        (u32)version.dwBuildNumber);
    }
    char cpu[CRASH_REPORT_LINE_BYTES] = {};
    // One byte less than the zeroed array, so the last byte stays a terminator.
    DWORD cpu_bytes = CRASH_REPORT_LINE_BYTES - 1;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", "ProcessorNameString",
                     RRF_RT_REG_SZ, nullptr, cpu, &cpu_bytes) == ERROR_SUCCESS)
        report_text_add(text, CRASH_REPORT_LINE_BYTES, "\tcpu: %s\n", cpu);
    PERFORMANCE_INFORMATION performance = {};
    SYSTEM_INFO system = {};
    GetSystemInfo(&system);
    if (K32GetPerformanceInfo(&performance, sizeof(performance))) {
        // Pages times page size, then shifted to MB: 4194304 pages of 4096 bytes give 16384. The
        // cast comes first so the product is made in 64 bits.
        u64 total = (u64)performance.PhysicalTotal * system.dwPageSize >> 20;
        u64 available = (u64)performance.PhysicalAvailable * system.dwPageSize >> 20;
        report_text_add(text, CRASH_REPORT_LINE_BYTES, "\tram: %lluMB / %lluMB used\n",
                        (unsigned long long)(total - available), (unsigned long long)total);
    }
    section_system_gpu(text);
    typedef const char*(CDECL * WineGetVersion)();
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    // Wine's ntdll exports this function and Windows' own does not, so the line appears only under
    // Wine.
    auto wine_get_version = ntdll ? (WineGetVersion)(void*)GetProcAddress(ntdll, "wine_get_version") : nullptr;
    if (wine_get_version)
        report_text_add(text, CRASH_REPORT_LINE_BYTES, "\twine: %s\n", wine_get_version());
}

static void section_modules(CrashReport* report)
{
    ReportText* text = &report->text;
    report_heading(text, 83,
                   "\t---- module range ----------- file ------------------------------------------------\n");
    u64 rip = report->context.Rip;
    report->rip_in_module = 0;
    for (u32 i = 0; i < report->modules.count; i++) {
        const ModuleRange& r = report->modules.ranges[i];
        char name[MAX_PATH];
        module_file_name(r.handle, name, sizeof(name));
        // The printed range leaves out 4096 bytes at each end: base 0x180000000 with size 0x10000
        // shows as 0x180001000 to 0x18000F000. The RIP test below uses the full range.
        report_text_add(text, CRASH_REPORT_LINE_BYTES, "\t0x%012llX 0x%012llX %s\n", (unsigned long long)(r.base + 4096),
                        (unsigned long long)(r.base + r.size - 4096), name);
        if (rip >= r.base && rip <= r.base + r.size)
            report->rip_in_module = 1;
    }
}

typedef LONG(NTAPI* QueryThreadFn)(HANDLE, ULONG, void*, ULONG, ULONG*);
enum { THREAD_QUERY_START_ADDRESS = 9 };

static const char* short_file_name(const char* path)
{
    // Keeps the last folder with the file: "C:\game\bin\a.dll" becomes "\bin\a.dll". A path with
    // fewer than two backslashes comes back whole. The result points into the argument, so that
    // must outlive it.
    const char* last = strrchr(path, '\\');
    if (!last)
        return path;
    for (const char* at = last - 1; at >= path; at--) {
        if (*at == '\\')
            return at;
    }
    return path;
}

static void thread_line(CrashReport* report, QueryThreadFn query, DWORD thread_id)
{
    HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT | THREAD_SUSPEND_RESUME,
                               FALSE, thread_id);
    // A thread may have ended since the snapshot was taken; it then gets no line.
    if (!thread)
        return;
    u64 start = 0;
    if (query(thread, THREAD_QUERY_START_ADDRESS, &start, sizeof(start), nullptr) < 0)
        start = 0;
    const ModuleRange* module = module_holding(&report->modules, start, 1);
    char name[MAX_PATH];
    snprintf(name, sizeof(name), "%s", UNREADABLE);
    const char* short_name = name;
    int have_rip = 0;
    u64 rip = 0;
    // A thread that starts outside the listed modules is not suspended, and its line shows
    // "<callthread>" in place of an instruction pointer.
    if (module) {
        // The name is fetched before the suspension, since that call may need locks the other
        // thread holds.
        module_file_name(module->handle, name, sizeof(name));
        short_name = short_file_name(name);
        // Nothing between suspending and resuming may take a lock the
        // suspended thread could hold (the heap's above all).
        CONTEXT* context = &report->thread_context;
        // The current thread is left out: suspending itself, it could never reach the resume.
        if (thread_id != GetCurrentThreadId() && SuspendThread(thread) != (DWORD)-1) {
            memset(context, 0, sizeof(*context));
            // GetThreadContext reads this field to learn which registers are wanted, so it is set
            // after the clearing.
            context->ContextFlags = CONTEXT_FULL;
            if (GetThreadContext(thread, context)) {
                rip = context->Rip;
                have_rip = 1;
            }
            // Runs even when the context could not be read; otherwise the thread would stay
            // frozen. The line is formatted only after this.
            ResumeThread(thread);
        }
    }
    if (have_rip)
        report_text_add(&report->text, CRASH_REPORT_THREAD_LINE_BYTES, "\t%5u: 0x%012llX 0x%012llX ...%s\n",
                        (unsigned)thread_id, (unsigned long long)start, (unsigned long long)rip, short_name);
    else
        report_text_add(&report->text, CRASH_REPORT_THREAD_LINE_BYTES, "\t%5u: 0x%012llX 0x<callthread> ...%s\n",
                        (unsigned)thread_id, (unsigned long long)start, short_name);
    CloseHandle(thread);
}

static void section_threads(CrashReport* report)
{
    ReportText* text = &report->text;
    report_heading(text, 61, "\t---- thread start --- RIP ---------- file short -------------\n");
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto query = ntdll ? (QueryThreadFn)(void*)GetProcAddress(ntdll, "NtQueryInformationThread") : nullptr;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    // Without the query function or the snapshot, the section consists of its heading alone.
    if (!query || snapshot == INVALID_HANDLE_VALUE) {
        if (snapshot != INVALID_HANDLE_VALUE)
            CloseHandle(snapshot);
        return;
    }
    DWORD process_id = GetCurrentProcessId();
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        // A thread snapshot covers the whole system, so threads of other processes are passed over
        // here.
        if (entry.th32OwnerProcessID == process_id)
            thread_line(report, query, entry.th32ThreadID);
        // A full section reads no more threads: each one is suspended.
        if (text->cut)
            break;
        entry.dwSize = sizeof(entry);
    }
    CloseHandle(snapshot);
}

static u32 flag(u32 flags, u32 bit)
{
    // Bits count from 0: for flags 0x246, bit 6 gives 0x246 >> 6 = 9, whose lowest bit is 1, so ZF
    // is set.
    return (flags >> bit) & 1;
}

static void section_registers(CrashReport* report)
{
    ReportText* text = &report->text;
    report_heading(text, 47, "\t---- registers --------------------------------\n");
    if (!report->context_read) {
        report_text_add(text, CRASH_REPORT_LINE_BYTES, "\tunreadable context at 0x%012llX\n",
                        (unsigned long long)report->context_address);
        return;
    }
    const CONTEXT& c = report->context;
    typedef unsigned long long ull;
    const struct {
        const char* left;
        u64 a;
        const char* right;
        u64 b;
    } pairs[] = {
        {"RAX", c.Rax, "R8: ", c.R8}, {"RBX", c.Rbx, "R9: ", c.R9}, {"RCX", c.Rcx, "R10:", c.R10},
        {"RDX", c.Rdx, "R11:", c.R11}, {"RBP", c.Rbp, "R12:", c.R12}, {"RSP", c.Rsp, "R13:", c.R13},
        {"RSI", c.Rsi, "R14:", c.R14}, {"RDI", c.Rdi, "R15:", c.R15},
    };
    for (const auto& p : pairs)
        report_text_add(text, CRASH_REPORT_LINE_BYTES, "\t%s: 0x%016llX %s 0x%016llX\n", p.left, (ull)p.a, p.right,
                        (ull)p.b);
    u32 f = c.EFlags;
    report_text_add(text, CRASH_REPORT_LINE_BYTES, "\tRIP: 0x%016llX\n", (ull)c.Rip);
    report_text_add(text, CRASH_REPORT_LINE_BYTES, "\tRFLAGS: 0x%08lX\n", (unsigned long)f);
    report_text_add(text, CRASH_REPORT_LINE_BYTES, "\tZF: %u PF: %u AF: %u\n", flag(f, 6), flag(f, 2), flag(f, 4));
    report_text_add(text, CRASH_REPORT_LINE_BYTES, "\tOF: %u SF: %u DF: %u\n", flag(f, 11), flag(f, 7), flag(f, 10));
    report_text_add(text, CRASH_REPORT_LINE_BYTES, "\tCF: %u TF: %u IF: %u\n", flag(f, 0), flag(f, 8), flag(f, 9));
    // These flags tell which register groups the context was filled with; values of groups not
    // named there, such as the debug registers, may mean nothing.
    report_text_add(text, CRASH_REPORT_LINE_BYTES, "\tCFLAGS: 0x%08lX\n", (unsigned long)c.ContextFlags);
    report_text_add(text, CRASH_REPORT_LINE_BYTES, "\tGS: 0x%04X FS: 0x%04X\n", (u32)c.SegGs, (u32)c.SegFs);
    report_text_add(text, CRASH_REPORT_LINE_BYTES, "\tES: 0x%04X DS: 0x%04X\n", (u32)c.SegEs, (u32)c.SegDs);
    report_text_add(text, CRASH_REPORT_LINE_BYTES, "\tCS: 0x%04X SS: 0x%04X\n", (u32)c.SegCs, (u32)c.SegSs);
    report_text_add(text, CRASH_REPORT_LINE_BYTES, "\tMXCSR: 0x%08lX\n", (unsigned long)c.MxCsr);
    report_text_add(text, CRASH_REPORT_LINE_BYTES, "\tDR0: 0x%016llX DR3: 0x%016llX\n", (ull)c.Dr0, (ull)c.Dr3);
    report_text_add(text, CRASH_REPORT_LINE_BYTES, "\tDR1: 0x%016llX DR6: 0x%016llX\n", (ull)c.Dr1, (ull)c.Dr6);
    report_text_add(text, CRASH_REPORT_LINE_BYTES, "\tDR2: 0x%016llX DR7: 0x%016llX\n", (ull)c.Dr2, (ull)c.Dr7);
    // Both were saved on entry to crash_write_report, as the calls made for the earlier sections
    // may have changed the live ones.
    report_text_add(text, CRASH_REPORT_LINE_BYTES, "\terrno: %d GetLastError: %d\n", report->saved_errno,
                    (int)report->saved_last_error);
}

// Rows of 16 bytes from `start` while below `end`, ">" at the row that
// starts at `mark`. Runs inside a guard: a fault ends it, keeping its rows.
struct DumpJob {
    ReportText* text;
    u64 start;
    u64 end;
    u64 mark;
};

static void dump_rows(void* context)
{
    auto* job = (DumpJob*)context;
    // Stops at a full buffer too, so no memory is read for rows that could not be kept.
    for (u64 row = job->start; row < job->end && !job->text->cut; row += 16) {
        const volatile u8* b = (const volatile u8*)(uintptr_t)row;
        u8 v[16];
        // The whole row is read before any of it is formatted, so a fault here leaves complete
        // rows behind and no half line.
        for (u32 i = 0; i < 16; i++)
            v[i] = b[i];
        report_text_add(job->text, CRASH_REPORT_LINE_BYTES,
                        "\t0x%012llX%s %02X%02X%02X%02X %02X%02X%02X%02X %02X%02X%02X%02X %02X%02X%02X%02X\n",
                        (unsigned long long)row, row == job->mark ? ">" : ":", v[0], v[1], v[2], v[3], v[4], v[5],
                        v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14], v[15]);
    }
}

static void section_code(CrashReport* report)
{
    ReportText* text = &report->text;
    report_heading(text, 51, "\t---- code ----- 0 ------ 4 ------ 8 ------ C ------\n");
    u64 rip = report->context.Rip;
    // An unreadable context has RIP 0, which is in no module, and ends here as well.
    if (!report->rip_in_module || !mem_probe_readable((const void*)(uintptr_t)rip, 4)) {
        report_text_add(text, CRASH_REPORT_LINE_BYTES, "\tinvalid RIP\n");
        return;
    }
    DumpJob job = { text, rip, rip + 64, rip };
    // The first test keeps the subtraction from wrapping. 64 is a multiple of 16, so one row
    // starts exactly at RIP and gets the mark. The full dump is 128 bytes, or 8 rows.
    if (rip >= 64 && mem_probe_readable((const void*)(uintptr_t)(rip - 64), 16))
        job.start = rip - 64;
    // Only the first bytes were probed; the guard handles a later row that runs into unreadable
    // memory.
    guarded_run(dump_rows, &job);
}

static int stack_readable(u64 rsp)
{
    return rsp && mem_probe_readable((const void*)(uintptr_t)rsp, 16);
}

static void section_stack(CrashReport* report)
{
    ReportText* text = &report->text;
    report_heading(text, 51, "\t---- stack ---- 0 ------ 4 ------ 8 ------ C ------\n");
    u64 rsp = report->context.Rsp;
    DumpJob job = { text, rsp, rsp + 512, rsp };
    // Begins six rows before RSP when that memory can be read, else at RSP itself. With the 512
    // bytes after it, this makes up to 38 rows.
    if (rsp >= 96 && mem_probe_readable((const void*)(uintptr_t)(rsp - 96), 16))
        job.start = rsp - 96;
    // Checks the address the dump really begins at, which may lie below RSP.
    if (!stack_readable(job.start)) {
        report_text_add(text, CRASH_REPORT_LINE_BYTES, "\tinvalid RSP\n");
        return;
    }
    guarded_run(dump_rows, &job);
}

static void section_trace(CrashReport* report)
{
    ReportText* text = &report->text;
    report_heading(text, 56, "\t---- trace ---- frame -------- RVA ------ file short ---\n");
    if (text->cut)
        return;
    // The trace is written straight into the buffer behind the heading. It gets only the room
    // before the reserve, so the cut note still fits afterwards.
    u32 room = report_text_room(text);
    crash_stack_trace_text(&report->context, text->data + text->used, room, CRASH_REPORT_TRACE_FRAMES);
    u32 length = (u32)strlen(text->data + text->used);
    text->used += length;
    // The trace leaves out a line that does not fit: say so as for any section.
    if (length + STACK_TRACE_LINE_BYTES >= room)
        text->cut = 1;
}

// --- report ------------------------------------------------------------------------

typedef void (*SectionFn)(CrashReport* report);

static void report_section(CrashReport* report, SectionFn section)
{
    // The same memory serves each section in turn, so the whole report may be longer than the
    // buffer. Writing at once also keeps finished sections in the log if a later one fails.
    report_text_begin(&report->text, report->text.data, report->text.size);
    section(report);
    report_text_write(&report->text);
}

static void report_unknown_reason()
{
    MessageLog* log = msglog_get();
    // The on-screen line needs the message log's channels; the log file gets its line either way.
    if (log->channels)
        msglog_add_line(log, MSGLOG_ERRORS,
                        "<c=#%s>error</c>: client crash report generator called, crash reason unknown. info in ostrel.log",
                        "FF6060");
    logfile_printf("error: client crash report generator called, crash reason unknown");
}

static void report_read_context(CrashReport* report, u64 address)
{
    report->context_address = address;
    // A failed copy may have filled part of the record, hence the clearing below. RIP and RSP are
    // then 0, so the code and stack sections print that they are invalid and the trace is skipped.
    report->context_read = copy_quietly((const void*)(uintptr_t)address, sizeof(CONTEXT), &report->context);
    if (!report->context_read)
        memset(&report->context, 0, sizeof(report->context));
}

static int finish_wanted()
{
    MainState* ms = main_state_get();
    // No finish when no hook gave a reason, or when the setting names the running build. With the
    // setting at 100, build 100 goes on without the finish and build 101 gets it again.
    return crash_reason != CRASH_REASON_UNKNOWN && game_get_build() != ms->settings.ueh_filter;
}

void crash_write_report(HookRegisters* registers)
{
    // Taken before anything here changes them.
    int saved_errno = errno;
    DWORD saved_last_error = GetLastError();
    // Each allocation is tried only if the one before succeeded, so a non-null ranges below proves
    // that all three exist.
    auto* report = (CrashReport*)HeapAlloc(heap_process, HEAP_ZERO_MEMORY, sizeof(CrashReport));
    u32 bytes = crash_report_points.buffer_bytes ? crash_report_points.buffer_bytes : (u32)CRASH_REPORT_BYTES;
    char* buffer = report ? (char*)HeapAlloc(heap_process, HEAP_ZERO_MEMORY, bytes) : nullptr;
    ModuleRange* ranges = buffer ? (ModuleRange*)HeapAlloc(heap_process, HEAP_ZERO_MEMORY,
                                                          sizeof(ModuleRange) * CRASH_REPORT_MODULES)
                                 : nullptr;
    // Comes before the memory check, so an unknown reason is logged even when no report can be
    // made.
    if (crash_reason == CRASH_REASON_UNKNOWN)
        report_unknown_reason();
    if (ranges) {
        report->saved_errno = saved_errno;
        report->saved_last_error = saved_last_error;
        report->text.data = buffer;
        report->text.size = bytes;
        report->modules.ranges = ranges;
        module_list_read(&report->modules);
        // rdi holds the address of the CONTEXT the game prepared. The sections below read the
        // copy.
        report_read_context(report, registers->rdi);
        report_section(report, section_system);
        report_section(report, section_modules);
        report_section(report, section_threads);
        report_section(report, section_registers);
        u32 was_suppressed = crash_report_suppress_get();
        // Covers the dumps and the trace, which read memory the crash may have damaged; faults
        // there are expected and must not start reports of their own.
        crash_report_suppress_set(1);
        report_section(report, section_code);
        report_section(report, section_stack);
        // With an unreadable stack, the trace is left out together with its heading.
        if (stack_readable(report->context.Rsp))
            report_section(report, section_trace);
        crash_report_suppress_set(was_suppressed);
    } else {
        logfile_printf("error: no memory for the crash report");
    }
    if (ranges)
        HeapFree(heap_process, 0, ranges);
    if (buffer)
        HeapFree(heap_process, 0, buffer);
    if (report)
        HeapFree(heap_process, 0, report);
    // Comes last because the finish closes the log and the default end_process does not return. It
    // also runs when there was no memory for a report. If no finish is wanted, control goes back
    // to the caller.
    if (finish_wanted()) {
        crash_report_points.finish();
        crash_report_points.end_process(1);
    }
}

void crash_error_paths_connect()
{
    // The hooks reach these functions through this table. All four are needed together: the other
    // three supply the reason without which crash_write_report does not finish the process.
    hook_targets[HOOK_CRASH_WRITE_REPORT] = crash_write_report;
    hook_targets[HOOK_CRASH_ON_GAME_ASSERT] = crash_on_game_assert;
    hook_targets[HOOK_CRASH_ON_GAME_EXCEPTION] = crash_on_game_exception;
    hook_targets[HOOK_CRASH_ON_GAME_FATAL_EXIT] = crash_on_game_fatal_exit;
}
