// The game's error-path hooks and the crash report, called with register
// blocks, exception pointers and contexts of the test's own (readable and
// not), and then through the simulated game's own sites.
#include <gtest/gtest.h>
#include <windows.h>
#include <psapi.h>
#include <atomic>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "crash/crash_report.h"
#include "crash/fault_report.h"
#include "foundation/log_file.h"
#include "foundation/message_log.h"
#include "host/game_functions.h"
#include "host/hook_descriptor.h"
#include "host/hook_targets.h"
#include "foundation/main_state.h"
#include "host/module_lock.h"
#include "tests/support/gamesim_image.h"
#include "tests/support/log_capture.h"

namespace {

// Text of the report that a guarded fault leaves in the log. The tests below mostly look for its
// absence: reading bad pointers must fault silently.
const char* const FAULT_WORDS = "warning: ignoring hardware exception";

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
u32 count_of(const std::string& text, const std::string& part)
{
    u32 n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// A final line break adds no empty line at the end, so the size of the result is the number of
// lines written, which the exception test relies on for its count of seven.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The rows of the section whose heading is `heading` (without its tab and
// line break): the lines after its closing dashes, up to the next dashes line
// or a line of the log with a time stamp.
std::vector<std::string> section(const std::string& text, const std::string& heading)
{
    std::vector<std::string> lines = lines_of(text), rows;
    size_t i = 0;
    // Whole lines are compared, tab included. If the heading is missing, i ends at lines.size()
    // and the loop below adds nothing, so a missing section and an empty one both give no rows.
    while (i < lines.size() && lines[i] != "\t" + heading)
        i++;
    // Adding 2 steps over the heading itself and the dashes line that closes it.
    for (i += 2; i < lines.size(); i++) {
        const std::string& l = lines[i];
        // A cut note begins with a tab and dots, not dashes, so it is kept as a row of its
        // section.
        if (l.empty() || l[0] != '\t' || l.compare(0, 4, "\t---") == 0)
            break;
        rows.push_back(l);
    }
    return rows;
}

// Tells a section that is missing from one that is there but has no rows, which section() cannot
// do.
bool has_heading(const std::string& text, const std::string& heading)
{
    return text.find("\t" + heading + "\n") != std::string::npos;
}

// The headings are matched character for character, so a change of spacing or dashes in the report
// has to be made here as well. They stand in the order in which the report writes its sections.
const char* const H_SYSTEM = "---- system -------";
const char* const H_MODULES = "---- module range ----------- file ------------------------------------------------";
const char* const H_THREADS = "---- thread start --- RIP ---------- file short -------------";
const char* const H_REGISTERS = "---- registers --------------------------------";
const char* const H_CODE = "---- code ----- 0 ------ 4 ------ 8 ------ C ------";
const char* const H_STACK = "---- stack ---- 0 ------ 4 ------ 8 ------ C ------";
const char* const H_TRACE = "---- trace ---- frame -------- RVA ------ file short ---";

// The fakes only count their calls, so a report that goes as far as ending the process still
// returns to the test, which can then check how far it went.
std::atomic<u32> finish_calls, end_calls;
u32 end_code;
void fake_finish() { finish_calls++; }
void fake_end(u32 code) { end_code = code; end_calls++; }

// A page that cannot be read, and a text that runs up to it without an end.
struct Unreadable {
    // Two pages of 4096 bytes: the first is filled with 'A' and readable, the second has no
    // access.
    u8* pages = nullptr;
    Unreadable()
    {
        pages = (u8*)VirtualAlloc(nullptr, 8192, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        DWORD old;
        // Only the second page loses its access, so the fill below must stop at 4096 bytes or it
        // would fault itself.
        VirtualProtect(pages + 4096, 4096, PAGE_NOACCESS, &old);
        memset(pages, 'A', 4096);
    }
    // MEM_RELEASE takes the base address and a size of 0, and gives back both pages at once.
    ~Unreadable() { VirtualFree(pages, 0, MEM_RELEASE); }
    const char* no_access() const { return (const char*)(pages + 4096); }
    // Sixteen readable characters come before the barrier and none of them is a terminator, so a
    // string read from here succeeds at first and faults on the 17th byte.
    const char* runs_into_no_access() const { return (const char*)(pages + 4096 - 16); }
};

// Crash reason, report counter, settings and report points are shared by the whole process. SetUp
// puts them in a known state before each test and opens a fresh log capture; a test that needs
// other values sets them afterwards.
class CrashReportTest : public testing::Test {
protected:
    MainState* ms = main_state_get();
    LogCapture file;
    void SetUp() override
    {
        module_lock_init();
        // The message log outlives a single test, so it is built only when its channels are not
        // there yet.
        if (!msglog_get()->channels)
            msglog_construct(msglog_get());
        ms->settings = {};
        ms->settings.ueh_filter = 103000;
        ms->hwex_report_count = 0;
        crash_reason = CRASH_REASON_UNKNOWN;
        // With the fault reports connected, a guarded fault would show up in the log and in the
        // counter. Without this, the checks that no such report appears would prove nothing.
        crash_fault_reports_connect();
        crash_report_points.finish = fake_finish;
        crash_report_points.end_process = fake_end;
        crash_report_points.buffer_bytes = CRASH_REPORT_BYTES;
        finish_calls = 0;
        end_calls = 0;
        ASSERT_TRUE(log_capture_open(&file, "crash_report"));
    }
    void TearDown() override
    {
        // One test shrinks the buffer to 1200 bytes. Restoring it here also covers a test that an
        // ASSERT ended early.
        crash_report_points.buffer_bytes = CRASH_REPORT_BYTES;
        crash_reason = CRASH_REASON_UNKNOWN;
        ms->hwex_report_count = 0;
        log_capture_end(&file);
    }
};

// Registers not named stay zero. The assertion hook takes text, file and line from rdi, rbx and
// rsi; the report takes its context from rdi alone.
HookRegisters registers_with(u64 rdi, u64 rbx = 0, u64 rsi = 0)
{
    HookRegisters r = {};
    r.rdi = rdi;
    r.rbx = rbx;
    r.rsi = rsi;
    return r;
}

// --- the first three -----------------------------------------------------------------

TEST_F(CrashReportTest, AssertionAndShutdownLinesCopyTheGameTextsAndStopAfterThe250thReport)
{
    Unreadable bad;
    // A null text_shown marks a case that must log nothing. The counts 249 and 250 sit on either
    // side of the limit: with 249 reports made the line is still written, with 250 it is not.
    struct Case {
        u32 count_before;
        const char* text;
        const char* file;
        const char* text_shown;
        const char* file_shown;
    } cases[] = {
        {0, "index < count", "d:\\game\\list.cpp", "index < count", "d:\\game\\list.cpp"},
        {249, "", "x.cpp", "", "x.cpp"},
        {0, nullptr, bad.no_access(), "???", "???"},
        {0, (const char*)0x1234, bad.runs_into_no_access(), "???", "???"},
        {250, "silent", "silent.cpp", nullptr, nullptr},
        {4000, "silent", "silent.cpp", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // Each case runs twice, once through the assertion hook and once through the shutdown
        // hook, which read their texts from different registers.
        for (int shutdown = 0; shutdown < 2; shutdown++) {
            // Set again on each pass, so that both hooks start from the count of the case.
            ms->hwex_report_count = c.count_before;
            std::string before = log_capture_text(&file);
            HookRegisters r = {};
            if (shutdown) {
                r.rdx = (u64)(uintptr_t)c.text;
                r.r8 = (u64)(uintptr_t)c.file;
                crash_on_game_fatal_exit(&r);
                EXPECT_EQ(crash_reason, (u32)CRASH_REASON_GAME_FATAL_EXIT);
            } else {
                // The upper half of rsi is filled with ones while the expected line says 412, so
                // only the low 32 bits may be used as the line number.
                r = registers_with((u64)(uintptr_t)c.text, (u64)(uintptr_t)c.file, 0xFFFFFFFF00000000ull | 412);
                crash_on_game_assert(&r);
                EXPECT_EQ(crash_reason, (u32)CRASH_REASON_GAME_ASSERT);
            }
            // The log grows over all cases. Cutting off what was there before leaves the output of
            // this one call.
            std::string added = log_capture_text(&file).substr(before.size());
            EXPECT_EQ(ms->hwex_report_count, c.count_before) << "no fault report for the game's texts";
            EXPECT_EQ(count_of(added, FAULT_WORDS), 0u) << added;
            // The checks of the crash reason stand above this, so the reason must be set even when
            // the hook writes nothing.
            if (!c.text_shown) {
                EXPECT_EQ(added, "") << "silent from the 250th report on";
                continue;
            }
            std::string expected = shutdown ? std::string("error: intercepted qdr shutdown \"") + c.text_shown
                                                  + "\", file \"" + c.file_shown + "\"\n"
                                             : std::string("error: intercepted qdr assertion fail \"") + c.text_shown
                                                  + "\", file \"" + c.file_shown + "\", line 412\n";
            // Without this check a shorter text would make the unsigned subtraction below wrap,
            // and substr would throw instead of failing the test with a message.
            ASSERT_GE(added.size(), expected.size()) << added;
            EXPECT_EQ(added.substr(added.size() - expected.size()), expected);
            // The stamp "YYYY-MM-DD hh:mm:ss.mmm" is 10 + 1 + 12 = 23 characters long, so the
            // colon after it is at index 23. A match further on would mean that something was
            // written before the line.
            EXPECT_EQ(added.find(": error: intercepted qdr"), 23u) << "one stamped line: " << added;
        }
    }
}

TEST_F(CrashReportTest, GameTextsAreCopiedBoundedAndAFaultMakesNoReport)
{
    std::string long_text(5000, 'x');
    char out[CRASH_TEXT_BYTES];
    // A text longer than the buffer is cut and still terminated, which leaves CRASH_TEXT_BYTES - 1
    // characters.
    crash_copy_game_text(long_text.c_str(), out, sizeof(out));
    EXPECT_EQ(strlen(out), (size_t)CRASH_TEXT_BYTES - 1);
    // A size of 4 has room for three characters and the terminator.
    crash_copy_game_text("short", out, 4);
    EXPECT_STREQ(out, "sho");
    Unreadable bad;
    // The fault comes after 16 characters could be read. The placeholder has to replace them, so
    // no half-copied text is left in the buffer.
    crash_copy_game_text(bad.runs_into_no_access(), out, sizeof(out));
    EXPECT_STREQ(out, "???");
    EXPECT_EQ(ms->hwex_report_count, 0u);
    EXPECT_EQ(crash_report_suppress_get(), 0u) << "the suppression is given back";
    // The copy has to restore the earlier value of the flag and not simply clear it, or a caller
    // that was already suppressing reports would lose its protection halfway.
    crash_report_suppress_set(1);
    crash_copy_game_text("kept", out, sizeof(out));
    EXPECT_EQ(crash_report_suppress_get(), 1u) << "as it was before";
    // The flag belongs to the thread, and the fixture does not clear it, so the test has to do so
    // itself.
    crash_report_suppress_set(0);
}

// The report prints the full path of a module, so the tests compare with the path Windows gives
// for the running program.
std::string this_program_path()
{
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    return path;
}

TEST_F(CrashReportTest, ExceptionLineNamesTheFaultingModuleAndTheInfoBlockFollowsAlways)
{
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = 0xC0000005;
    record.ExceptionFlags = 0x1;
    u8* base = (u8*)GetModuleHandleW(nullptr);
    // An address 0x1234 bytes into the test program, so the line must show this program's path and
    // the offset x1234.
    record.ExceptionAddress = base + 0x1234;
    CONTEXT context = {};
    EXCEPTION_POINTERS pointers = {&record, &context};
    Unreadable bad;
    // Here the pointer pair can be read but the record it names cannot, so the failure comes one
    // step later than with an unreadable pair.
    EXCEPTION_POINTERS unreadable_record = {(EXCEPTION_RECORD*)bad.no_access(), &context};
    EXCEPTION_RECORD outside = record;
    outside.ExceptionAddress = (void*)0x10;
    EXCEPTION_POINTERS outside_pointers = {&outside, &context};
    // A null block means that only the place and the number of lines are checked for that case.
    struct Case {
        const void* pointers;
        std::string place;
        const char* block;
    } cases[] = {
        {&pointers, this_program_path() + " :0+x1234",
         "\t---------------------\n\t---- info -----------\n\t---------------------\n\tcode:        C0000005\n"},
        {&outside_pointers, "??? :0+x10", nullptr},
        {bad.no_access(), "??? :0+x0",
         "\t---------------------\n\t---- info -----------\n\t---------------------\n\tcode:               0\n"
         "\taddress:            0\n\tflags:              0\n"},
        {&unreadable_record, "??? :0+x0", nullptr},
        {nullptr, "??? :0+x0", nullptr},
    };
    for (const Case& c : cases) {
        ms->hwex_report_count = 250; // the exception line is written all the same
        std::string before = log_capture_text(&file);
        HookRegisters r = {};
        r.rcx = (u64)(uintptr_t)c.pointers;
        crash_on_game_exception(&r);
        EXPECT_EQ(crash_reason, (u32)CRASH_REASON_HARDWARE_EXCEPTION);
        std::string added = log_capture_text(&file).substr(before.size());
        char line[512];
        snprintf(line, sizeof(line), ": error: intercepted unhandled hardware exception at \"%s\" thread %u\n",
                 c.place.c_str(), (unsigned)GetCurrentThreadId());
        EXPECT_EQ(added.find(line), 23u) << added;
        std::vector<std::string> lines = lines_of(added);
        // One stamped line, three lines of heading and one each for code, address and flags make
        // seven. Unreadable pointers give the same seven, with zeros as values.
        ASSERT_EQ(lines.size(), 7u) << added;
        EXPECT_EQ(lines[2], "\t---- info -----------");
        EXPECT_EQ(count_of(added, FAULT_WORDS), 0u) << added;
        if (c.block) {
            EXPECT_NE(added.find(c.block), std::string::npos) << added;
        }
    }
    std::string all = log_capture_text(&file);
    char columns[96];
    snprintf(columns, sizeof(columns), "\taddress: %12llX\n\tflags:              1\n", (unsigned long long)(uintptr_t)(base + 0x1234));
    EXPECT_NE(all.find(columns), std::string::npos) << "address and flags in 12 columns: " << all;
}

// How deep a call reaches below its caller: the stack below is painted
// first, and the lowest byte the call changed marks how far it went.
const u8 STACK_PAINT = 0xA5;
// The painted 64 KiB bound what can be measured. A call that goes deeper still reads as about 64
// KiB, far over the 4096 bytes allowed, so the test fails as it should.
enum { STACK_PAINTED = 64 << 10 };
u8* painted_low;

// It must not be inlined: the area has to be given back on return, so that the measured call runs
// over the same bytes. painted_low therefore points into stack that is no longer in use, on
// purpose.
__attribute__((noinline)) void paint_stack_below()
{
    u8* area = (u8*)__builtin_alloca(STACK_PAINTED);
    memset(area, STACK_PAINT, STACK_PAINTED);
    // Tells the compiler that the painted bytes are used. Without it the memset could be dropped,
    // as nothing reads the area before the function returns.
    asm volatile("" : : "r"(area) : "memory");
    painted_low = area;
}

// Paints, calls and then scans upwards from the lowest painted byte. If the first changed byte
// lies 3000 bytes below this frame, the result is 3000. Reading through volatile keeps the
// compiler from assuming what the bytes hold.
__attribute__((noinline)) u64 stack_depth_of(void (*call)(void*), void* argument)
{
    const volatile u8* top = (const volatile u8*)__builtin_frame_address(0);
    paint_stack_below();
    call(argument);
    const volatile u8* p = painted_low;
    while (p < top && *p == STACK_PAINT)
        p++;
    return (u64)(top - p);
}

// A thread that overflowed its stack has about a page left when the game's
// filter reports it (the guard page, or what the thread guaranteed itself):
// the exception line and its block must be written within it, so the report
// keeps its larger buffers off the stack.
TEST_F(CrashReportTest, TheExceptionLineNeedsLittleStack)
{
    enum { STACK_AFTER_OVERFLOW = 4096 };
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = EXCEPTION_STACK_OVERFLOW;
    record.ExceptionAddress = (u8*)GetModuleHandleW(nullptr) + 0x1234;
    CONTEXT context = {};
    EXCEPTION_POINTERS pointers = {&record, &context};
    HookRegisters registers = {};
    registers.rcx = (u64)(uintptr_t)&pointers;
    u64 depth = 0;
    // The call runs on a stack of its own, as it would in a failing thread. The lambda writes
    // depth by reference, so it may only be read after the join.
    std::thread failing([&] {
        depth = stack_depth_of([](void* r) { crash_on_game_exception((HookRegisters*)r); }, &registers);
    });
    failing.join();
    std::string text = log_capture_text(&file);
    // Checked before the depth: a call that returned without writing its line would also use
    // little stack.
    ASSERT_NE(text.find("error: intercepted unhandled hardware exception at \"" + this_program_path() + " :0+x1234\""),
              std::string::npos) << text;
    EXPECT_LT(depth, (u64)STACK_AFTER_OVERFLOW) << "bytes of stack the exception line took";
}

// --- the report ----------------------------------------------------------------------

__attribute__((noinline)) void capture_here(CONTEXT* context)
{
    RtlCaptureContext(context);
}

// One row of the module section. Both ends count as part of the range when a RIP is looked up.
struct Range {
    u64 low, high;
    std::string file;
};

// Parses the rows back into numbers. A row of another form fails the test but not the loop, and a
// cut note would be such a row, so this is for reports that were not cut.
std::vector<Range> module_rows(const std::string& report)
{
    std::vector<Range> ranges;
    std::regex row("\t0x([0-9A-F]{12}) 0x([0-9A-F]{12}) (.+)");
    for (const std::string& l : section(report, H_MODULES)) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(l, m, row)) << l;
        // After a failed match there are no groups to read.
        if (!m.empty())
            ranges.push_back({strtoull(m[1].str().c_str(), nullptr, 16), strtoull(m[2].str().c_str(), nullptr, 16),
                              m[3].str()});
    }
    return ranges;
}

// Checks dump rows: 16 bytes each from `first`, ">" at `mark` only, the bytes
// as they are in memory.
void expect_dump_rows(const std::vector<std::string>& rows, u64 first, u64 mark, u32 count)
{
    // An ASSERT here leaves only this function; the calling test goes on with its next check.
    ASSERT_EQ(rows.size(), count);
    std::regex row("\t0x([0-9A-F]{12})([>:]) ([0-9A-F]{8}) ([0-9A-F]{8}) ([0-9A-F]{8}) ([0-9A-F]{8})");
    for (u32 i = 0; i < count; i++) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(rows[i], m, row)) << rows[i];
        u64 address = strtoull(m[1].str().c_str(), nullptr, 16);
        // Rows start at exactly `first` and are not rounded to a multiple of 16.
        EXPECT_EQ(address, first + 16 * i);
        EXPECT_EQ(m[2].str(), address == mark ? ">" : ":") << rows[i];
        char bytes[40];
        const u8* b = (const u8*)(uintptr_t)address;
        snprintf(bytes, sizeof(bytes), "%02X%02X%02X%02X", b[0], b[1], b[2], b[3]);
        if (address != mark || i > 0) // the stack below the mark changes as the report runs
            continue;
        EXPECT_EQ(m[3].str(), bytes);
    }
}

TEST_F(CrashReportTest, FullReportHasEverySectionAndTheyParse)
{
    // A thread that waits, so that the thread section has one with a RIP.
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD waiter_id = 0;
    HANDLE waiter = CreateThread(nullptr, 0, [](void* event) -> DWORD {
        WaitForSingleObject(event, INFINITE);
        return 0;
    }, stop, 0, &waiter_id);
    alignas(16) CONTEXT context = {};
    capture_here(&context);
    // Two different values are put in, so that swapped or missing segment registers would show in
    // the row checked below.
    context.SegGs = 0x2B;
    context.SegFs = 0x53;
    HookRegisters r = registers_with((u64)(uintptr_t)&context);
    crash_write_report(&r);
    // The waiter is released only after the report is written. Had it ended sooner, it could be
    // missing from the thread section.
    SetEvent(stop);
    WaitForSingleObject(waiter, INFINITE);
    CloseHandle(waiter);
    CloseHandle(stop);

    std::string report = log_capture_text(&file);
    EXPECT_NE(report.find(": error: client crash report generator called, crash reason unknown\n"), std::string::npos);
    MessageLine* error = msglog_line_prev(msglog_get(), MSGLOG_ERRORS, nullptr, nullptr);
    ASSERT_NE(error, nullptr);
    // The in-game line has colour tags and names the log file; the line in the file itself has
    // neither.
    EXPECT_STREQ(error->text, "<c=#FF6060>error</c>: client crash report generator called, crash reason unknown. info in "
                              "ostrel.log");
    EXPECT_EQ(finish_calls, 0u) << "an unknown reason leaves the game's own reporter to go on";
    EXPECT_EQ(end_calls, 0u);

    // Each search starts where the last heading was found, so the headings must not only be there
    // but also come in this order.
    size_t at = 0;
    for (const char* heading : {H_SYSTEM, H_MODULES, H_THREADS, H_REGISTERS, H_CODE, H_STACK, H_TRACE}) {
        size_t found = report.find(std::string("\t") + heading + "\n", at);
        ASSERT_NE(found, std::string::npos) << heading << "\n" << report;
        at = found;
    }
    EXPECT_EQ(count_of(report, "section cut"), 0u);

    std::vector<std::string> system = section(report, H_SYSTEM);
    ASSERT_GE(system.size(), 3u) << report;
    EXPECT_TRUE(std::regex_match(system[0], std::regex("\twindows: \\d+\\.\\d+\\.\\d+"))) << system[0];
    EXPECT_NE(report.find("\tram: "), std::string::npos);
    EXPECT_NE(report.find("\twine: "), std::string::npos) << "the tests run under Wine";

    std::vector<Range> modules = module_rows(report);
    const Range* holder = nullptr;
    for (const Range& m : modules)
        if (context.Rip >= m.low && context.Rip <= m.high)
            holder = &m;
    ASSERT_NE(holder, nullptr) << "the crash RIP's module is listed";
    EXPECT_EQ(holder->file, this_program_path());

    std::vector<std::string> threads = section(report, H_THREADS);
    // A row has the thread id, its start address, its RIP and the short file name after three
    // dots. The thread that writes the report shows "<callthread>" in place of a RIP.
    std::regex thread_row("\t *(\\d+): 0x([0-9A-F]{12}) (0x[0-9A-F]{12}|0x<callthread>) \\.\\.\\.(.+)");
    bool seen_self = false, seen_waiter = false;
    for (const std::string& l : threads) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, thread_row)) << l;
        DWORD id = strtoul(m[1].str().c_str(), nullptr, 10);
        if (id == GetCurrentThreadId()) {
            seen_self = true;
            EXPECT_EQ(m[3].str(), "0x<callthread>") << l;
        }
        if (id == waiter_id) {
            seen_waiter = true;
            EXPECT_NE(m[3].str(), "0x<callthread>") << "another thread's RIP is read: " << l;
        }
    }
    EXPECT_TRUE(seen_self) << report;
    EXPECT_TRUE(seen_waiter) << report;

    std::vector<std::string> registers = section(report, H_REGISTERS);
    char rip_line[64], rsp_line[80];
    snprintf(rip_line, sizeof(rip_line), "\tRIP: 0x%016llX", (unsigned long long)context.Rip);
    snprintf(rsp_line, sizeof(rsp_line), "\tRSP: 0x%016llX R13: 0x%016llX", (unsigned long long)context.Rsp,
             (unsigned long long)context.R13);
    // The checks below pick rows by index, so the number of rows is settled first.
    ASSERT_EQ(registers.size(), 22u) << report;
    char r8_line[80];
    snprintf(r8_line, sizeof(r8_line), "\tRAX: 0x%016llX R8:  0x%016llX", (unsigned long long)context.Rax,
             (unsigned long long)context.R8);
    EXPECT_EQ(registers[0], r8_line);
    EXPECT_EQ(registers[8], rip_line);
    EXPECT_EQ(registers[5], rsp_line);
    EXPECT_EQ(registers[14], "\tGS: 0x002B FS: 0x0053");
    EXPECT_TRUE(std::regex_match(registers.back(), std::regex("\terrno: -?\\d+ GetLastError: -?\\d+"))) << registers.back();

    // The code dump starts 64 bytes before RIP and has 8 rows, so the marked row is the fifth (64
    // / 16 = 4 rows come before it). The stack dump starts 96 bytes before RSP and has 608 / 16 =
    // 38 rows, with the seventh marked.
    expect_dump_rows(section(report, H_CODE), context.Rip - 64, context.Rip, 8);
    expect_dump_rows(section(report, H_STACK), context.Rsp - 96, context.Rsp, (96 + 512) / 16);

    std::vector<std::string> trace = section(report, H_TRACE);
    // The first frame must be the RIP of the context given, and at least one caller must follow,
    // which shows that the stack was really walked.
    ASSERT_GE(trace.size(), 2u) << report;
    char first_frame[32];
    snprintf(first_frame, sizeof(first_frame), "\t0x%012llX: ", (unsigned long long)context.Rip);
    EXPECT_EQ(trace[0].compare(0, strlen(first_frame), first_frame), 0) << trace[0];
    EXPECT_EQ(count_of(report, FAULT_WORDS), 0u);
}

TEST_F(CrashReportTest, InvalidRipAndRspAndAnUnreadableContext)
{
    alignas(16) CONTEXT context = {};
    capture_here(&context);
    // Low addresses that cannot be read, while the rest of the context stays valid.
    context.Rip = 0x10;
    context.Rsp = 0x20;
    HookRegisters r = registers_with((u64)(uintptr_t)&context);
    crash_write_report(&r);
    std::string report = log_capture_text(&file);
    // The section keeps its heading, and the message stands as its only row in place of the dump.
    EXPECT_EQ(section(report, H_CODE), std::vector<std::string>{"\tinvalid RIP"});
    EXPECT_EQ(section(report, H_STACK), std::vector<std::string>{"\tinvalid RSP"});
    EXPECT_FALSE(has_heading(report, H_TRACE)) << "no trace of an unreadable stack";

    Unreadable bad;
    std::string before = log_capture_text(&file);
    r = registers_with((u64)(uintptr_t)bad.no_access());
    crash_write_report(&r);
    std::string second = log_capture_text(&file).substr(before.size());
    char unreadable[80];
    snprintf(unreadable, sizeof(unreadable), "\tunreadable context at 0x%012llX", (unsigned long long)(uintptr_t)bad.no_access());
    // Without a readable context the register section holds only this line, and RIP counts as
    // invalid. The module list needs no context and is still written.
    EXPECT_EQ(section(second, H_REGISTERS), std::vector<std::string>{unreadable});
    EXPECT_EQ(section(second, H_CODE), std::vector<std::string>{"\tinvalid RIP"});
    EXPECT_TRUE(has_heading(second, H_MODULES));
    // The reads that failed above must not count as faults of their own, neither in the log nor in
    // the counter.
    EXPECT_EQ(count_of(report + second, FAULT_WORDS), 0u);
    EXPECT_EQ(ms->hwex_report_count, 0u);
}

TEST_F(CrashReportTest, EverySectionStaysWithinItsBufferAndSaysWhenItWasCut)
{
    // Enough threads that their lines do not fit either.
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<HANDLE> waiters;
    for (int i = 0; i < 16; i++)
        waiters.push_back(CreateThread(nullptr, 0, [](void* event) -> DWORD {
            WaitForSingleObject(event, INFINITE);
            return 0;
        }, stop, 0, nullptr));
    // Small enough to overflow: a dump row takes 53 characters with its line break, so the 38 rows
    // of the stack section alone need 2014 bytes, while the 8 rows of code need only 424.
    const u32 small = 1200;
    crash_report_points.buffer_bytes = small;
    alignas(16) CONTEXT context = {};
    capture_here(&context);
    HookRegisters r = registers_with((u64)(uintptr_t)&context);
    crash_write_report(&r);
    // The event is of the manual-reset kind, so setting it once releases all sixteen threads.
    SetEvent(stop);
    for (HANDLE w : waiters) {
        WaitForSingleObject(w, INFINITE);
        CloseHandle(w);
    }
    CloseHandle(stop);
    std::string report = log_capture_text(&file);
    // Each section is one write: split the report at its headings' first
    // dashes lines and measure each piece.
    std::vector<size_t> starts;
    for (const char* heading : {H_SYSTEM, H_MODULES, H_THREADS, H_REGISTERS, H_CODE, H_STACK, H_TRACE}) {
        size_t at = report.find(std::string("\t") + heading + "\n");
        ASSERT_NE(at, std::string::npos) << heading << "\n" << report;
        // `at` is the tab of the heading and at - 1 the line break before it. Searching back from
        // at - 2 finds the break before the opening dashes line, so the piece starts with those
        // dashes.
        size_t dashes = report.rfind("\n", at - 2);
        starts.push_back(dashes + 1);
    }
    // The end of the log closes the last piece, so each piece runs from starts[i] to starts[i +
    // 1].
    starts.push_back(report.size());
    // Strictly less than the buffer size, because the terminator needs a byte as well.
    for (size_t i = 0; i + 1 < starts.size(); i++)
        EXPECT_LT(starts[i + 1] - starts[i], (size_t)small) << report.substr(starts[i], starts[i + 1] - starts[i]);
    // The indexes follow the order of the headings above: 1 is modules, 2 threads, 5 stack and 6
    // trace.
    std::string modules = report.substr(starts[1], starts[2] - starts[1]);
    EXPECT_NE(modules.find("\t... section cut: the report buffer is full\n"), std::string::npos) << modules;
    std::string threads = report.substr(starts[2], starts[3] - starts[2]);
    EXPECT_NE(threads.find("\t... section cut: the report buffer is full\n"), std::string::npos) << threads;
    std::string stack = report.substr(starts[5], starts[6] - starts[5]);
    EXPECT_NE(stack.find("section cut"), std::string::npos) << stack;
    std::string trace = report.substr(starts[6]);
    EXPECT_NE(trace.find("section cut"), std::string::npos) << trace;
}

TEST_F(CrashReportTest, ReportTextKeepsRoomForItsCutNote)
{
    // Twenty lines of 23 characters need 460 bytes, so 200 are sure to overflow.
    char data[200];
    ReportText text;
    report_text_begin(&text, data, sizeof(data));
    for (int i = 0; i < 20; i++)
        report_text_add(&text, CRASH_REPORT_LINE_BYTES, "line %02d of the section\n", i);
    report_text_end(&text);
    EXPECT_EQ(text.cut, 1u);
    EXPECT_LT(text.used, (u32)sizeof(data));
    // `used` does not count the terminator, but the text must be terminated there even after a
    // cut.
    EXPECT_EQ(strlen(data), text.used);
    std::string s = data;
    // The note is 44 characters long with its tab and line break, and it must come out whole
    // although the buffer was full.
    EXPECT_EQ(s.substr(s.size() - 44), "\t... section cut: the report buffer is full\n");
    // The first line has 23 characters; the 24th is the start of the second, so nothing stands
    // between them.
    EXPECT_EQ(s.compare(0, 24, "line 00 of the section\nl"), 0);
    // A line longer than its line bound is cut to it.
    report_text_begin(&text, data, sizeof(data));
    // The bound includes the terminator: 10 leaves nine characters, "012345678".
    report_text_add(&text, 10, "%s", "0123456789abcdef");
    EXPECT_STREQ(data, "012345678");
}

TEST_F(CrashReportTest, FinishRunsForAKnownReasonOnAnotherBuildThanTheFilter)
{
    u32 build = game_get_build();
    // The finish needs both a known reason and a filter that differs from the build. The last two
    // cases each break one of these conditions and expect no call.
    struct Case {
        u32 reason;
        u32 filter;
        u32 finishes;
    } cases[] = {
        {CRASH_REASON_GAME_ASSERT, build + 1, 1},
        {CRASH_REASON_HARDWARE_EXCEPTION, build + 1, 1},
        {CRASH_REASON_GAME_FATAL_EXIT, build + 1, 1},
        {CRASH_REASON_GAME_ASSERT, build, 0},
        {CRASH_REASON_UNKNOWN, build + 1, 0},
    };
    alignas(16) CONTEXT context = {};
    capture_here(&context);
    for (const Case& c : cases) {
        finish_calls = 0;
        end_calls = 0;
        // Cleared so that the code of an earlier case cannot pass for this one.
        end_code = 0;
        crash_reason = c.reason;
        ms->settings.ueh_filter = c.filter;
        HookRegisters r = registers_with((u64)(uintptr_t)&context);
        crash_write_report(&r);
        EXPECT_EQ(finish_calls, c.finishes) << c.reason << " " << c.filter;
        // Finishing and ending the process go together: both are called once or neither is.
        EXPECT_EQ(end_calls, c.finishes);
        if (c.finishes) {
            EXPECT_EQ(end_code, 1u);
        }
    }
}

// --- through the simulated game's own sites -------------------------------------------

class CrashSites : public CrashReportTest {
protected:
    // Stays null if the simulated game could not be loaded or prepared, which SetUp takes as the
    // sign to skip the test.
    static u8* base;
    static std::map<std::string, u32> functions;

    static void SetUpTestSuite()
    {
        // Gives the offset of each function from the module's base; game() adds the two to get an
        // address to call.
        functions = gamesim_read_listing().functions;
        HMODULE module = gamesim_load();
        // Leaving here keeps base null, so the tests are skipped and not run against a game
        // without hooks.
        if (!module || functions.empty() || !gamesim_prepare_attach((u8*)module))
            return;
        base = (u8*)module;
        crash_error_paths_connect();
        pattern_attach_all(pattern_fill_table);
    }
    void SetUp() override
    {
        CrashReportTest::SetUp();
        if (!base || !functions.count("sim_crash_report"))
            GTEST_SKIP() << "the simulated game is not built";
    }
    template <typename Fn>
    static Fn game(const char* name)
    {
        // The name must be in the listing: operator[] would enter an unknown one with offset 0 and
        // so give the base of the module.
        return (Fn)(void*)(base + functions[name]);
    }
};
u8* CrashSites::base;
std::map<std::string, u32> CrashSites::functions;

TEST_F(CrashSites, EachErrorPathOfTheGameReachesItsHookWithItsRegisters)
{
    game<void (*)(const char*, const char*, u32)>("sim_assert_failed")("x != nullptr", "d:\\src\\x.cpp", 77);
    EXPECT_EQ(crash_reason, (u32)CRASH_REASON_GAME_ASSERT);
    game<void (*)(const char*, const char*)>("sim_fatal_exit")("no memory", "d:\\src\\heap.cpp");
    EXPECT_EQ(crash_reason, (u32)CRASH_REASON_GAME_FATAL_EXIT);
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = 0xC0000094;
    // An address inside the simulated game, so the exception line has to name gamesim.exe and not
    // the test program.
    record.ExceptionAddress = base + functions["sim_crash_report"];
    alignas(16) CONTEXT context = {};
    capture_here(&context);
    EXCEPTION_POINTERS pointers = {&record, &context};
    // The value 0 is EXCEPTION_CONTINUE_SEARCH: the hook must leave the result of the game's
    // filter as it was.
    EXPECT_EQ(game<LONG (*)(EXCEPTION_POINTERS*)>("sim_exception_filter")(&pointers), 0) << "the game's filter goes on";
    EXPECT_EQ(crash_reason, (u32)CRASH_REASON_HARDWARE_EXCEPTION);
    // The reason is known by now, so only a filter equal to the build keeps the report from
    // finishing.
    ms->settings.ueh_filter = game_get_build();
    game<void (*)(CONTEXT*)>("sim_crash_report")(&context);

    std::string log = log_capture_text(&file);
    EXPECT_NE(log.find(": error: intercepted qdr assertion fail \"x != nullptr\", file \"d:\\src\\x.cpp\", line 77\n"),
              std::string::npos) << log;
    EXPECT_NE(log.find(": error: intercepted qdr shutdown \"no memory\", file \"d:\\src\\heap.cpp\"\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("gamesim.exe :0+x"), std::string::npos) << log;
    EXPECT_NE(log.find("\tcode:        C0000094\n"), std::string::npos) << log;
    char rip_line[64];
    snprintf(rip_line, sizeof(rip_line), "\tRIP: 0x%016llX\n", (unsigned long long)context.Rip);
    EXPECT_NE(log.find(rip_line), std::string::npos) << "the report is of the context in rdi";
    EXPECT_TRUE(has_heading(log, H_TRACE));
    EXPECT_EQ(finish_calls, 0u) << "on the build named by the filter the game's reporter goes on";
}

} // namespace
