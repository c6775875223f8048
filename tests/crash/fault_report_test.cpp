/*
 * Causes access violations inside guarded calls and checks what they leave behind: a stamped
 * report with a short trace in the log file, a warning on the engine channel and a higher count in
 * the main state. The fixture opens a new log capture, connects the report hook and notes the
 * newest engine line, so that checks see only new output. Tests set the counter or the thread's
 * suppress flag first and then cause the fault. One test hands the reporter a context of its own,
 * and the last two cover the C library's handler for invalid parameters.
 */
#include <gtest/gtest.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include "crash/fault_report.h"
#include "foundation/fault_guard.h"
#include "foundation/log_file.h"
#include "foundation/message_log.h"
#include "foundation/main_state.h"
#include "host/module_lock.h"
#include "tests/support/log_capture.h"

namespace {

// The log is built once for the whole program; building it again for each test would be wasted on
// state the tests share.
MessageLog* message_log()
{
    static bool built = false;
    if (!built) {
        msglog_construct(msglog_get());
        built = true;
    }
    return msglog_get();
}

// Ends before the exception code, because the in-game line puts a colour tag there and the log
// file does not. The same words thus find both.
const char* const REPORT_WORDS = "warning: ignoring hardware exception ";

u32 count_of(const std::string& text, const std::string& part)
{
    u32 n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// In-game warnings on the engine channel, newest first, until an older line.
u32 engine_warnings_since(const MessageLine* before)
{
    MessageLog* log = message_log();
    MessageLine* top = msglog_line_prev(log, MSGLOG_ENGINE, nullptr, nullptr);
    u32 n = 0;
    // The older line is recognised by its address, not its text. If there was none, a null or a
    // line with empty text ends the walk.
    for (MessageLine* l = top; l && l != before && l->text[0]; l = msglog_line_prev(log, MSGLOG_ENGINE, l, top)) {
        if (strncmp(l->text, REPORT_WORDS, strlen(REPORT_WORDS)) == 0)
            n++;
    }
    return n;
}

class FaultReportTest : public testing::Test {
protected:
    MainState* ms = main_state_get();
    MessageLog* log = message_log();
    LogCapture file;
    MessageLine* engine_before = nullptr;
    void SetUp() override
    {
        module_lock_init();
        ms->settings = {};
        ms->hwex_report_count = 0;
        // The capture is open before the reports are connected, so the first fault of a test
        // already lands in it.
        ASSERT_TRUE(log_capture_open(&file, "fault_report"));
        crash_fault_reports_connect();
        engine_before = msglog_line_prev(log, MSGLOG_ENGINE, nullptr, nullptr);
    }
    void TearDown() override
    {
        // Disconnected again, and the suppress flag cleared, so that a test that ended early does
        // not affect the next.
        fault_report_hook = nullptr;
        crash_report_suppress_set(0);
        ms->hwex_report_count = 0;
        log_capture_end(&file);
    }
    // Reads one byte from an address that is not mapped. The copy returns 0 for the fault, and
    // `byte` is never used.
    static int fault_once()
    {
        u8 byte;
        return guarded_copy((const void*)0x1234, 1, &byte);
    }
};

// The groups are the fault address, the thread id and the address of the first trace frame.
const std::regex report_start("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}: warning: ignoring hardware exception "
                              "C0000005 at 0x([0-9A-F]{12}) thread (\\d+)\n"
                              "\t---- trace ---- frame -------- RVA ------ file short ---\n"
                              "\t0x([0-9A-F]{12}): [^\n]*\n");

TEST_F(FaultReportTest, The250thReportIsTheLastLoggedAndTheInGameWarningGoesOn)
{
    // Starting at 248, two faults are enough to reach the limit: the first makes 249, the second
    // 250.
    ms->hwex_report_count = 248;
    EXPECT_EQ(fault_once(), 0) << "the guard's failure path runs";
    EXPECT_EQ(ms->hwex_report_count, 249u);
    std::string after_249th = log_capture_text(&file);
    EXPECT_EQ(count_of(after_249th, REPORT_WORDS), 1u) << after_249th;
    EXPECT_EQ(count_of(after_249th, "suppressing"), 0u) << after_249th;

    EXPECT_EQ(fault_once(), 0);
    EXPECT_EQ(ms->hwex_report_count, 250u);
    std::string after_250th = log_capture_text(&file);
    std::string report = after_250th.substr(after_249th.size());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(report, m, report_start)) << report;
    EXPECT_EQ(m.position(0), 0) << report;
    EXPECT_EQ(strtoul(m[2].str().c_str(), nullptr, 10), GetCurrentThreadId());
    EXPECT_EQ(m[3].str(), m[1].str()) << "the trace starts at the faulting instruction";
    std::string address = m[1].str();
    // At most 6 frames, then the closing line that counts the rest.
    u32 frames = count_of(report, "\n\t0x");
    EXPECT_GE(frames, 1u);
    EXPECT_LE(frames, 6u) << report;
    // Anchored to the end of the text: the note about suppressing must be the last thing written.
    std::regex closing("\n\t\\.\\.\\. additional \\d+ frames skipped\n\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}: "
                       "warning: suppressing warnings and errors\n$");
    EXPECT_TRUE(std::regex_search(report, closing)) << report;

    MessageLine* warning = msglog_line_prev(log, MSGLOG_ENGINE, nullptr, nullptr);
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(std::string(warning->text), "warning: ignoring hardware exception <c=#FF6060>C0000005</c> at <c=#FF6060>0x"
                                              + address + "</c>");

    EXPECT_EQ(fault_once(), 0) << "the 251st";
    EXPECT_EQ(ms->hwex_report_count, 250u);
    EXPECT_EQ(log_capture_text(&file), after_250th) << "nothing more in the log file";
    // The 249th, 250th and 251st fault each give a warning in the game, although the last one
    // leaves the log file and the counter unchanged.
    EXPECT_EQ(engine_warnings_since(engine_before), 3u) << "an in-game warning every time";
    EXPECT_NE(msglog_line_prev(log, MSGLOG_ENGINE, nullptr, nullptr), warning);
}

TEST_F(FaultReportTest, WhileSuppressedAFaultIsHandledWithoutAnyReport)
{
    crash_report_suppress_set(1);
    EXPECT_EQ(crash_report_suppress_get(), 1u);
    EXPECT_EQ(fault_once(), 0) << "the guard's failure path runs";
    EXPECT_EQ(ms->hwex_report_count, 0u);
    EXPECT_EQ(log_capture_text(&file), "");
    EXPECT_EQ(engine_warnings_since(engine_before), 0u);

    // The flag is this thread's own.
    u32 other_thread_sees = 99;
    // The variable starts at 99, so a 0 can only have come from the other thread.
    HANDLE other = CreateThread(nullptr, 0, [](void* out) -> DWORD {
        *(u32*)out = crash_report_suppress_get();
        return 0;
    }, &other_thread_sees, 0, nullptr);
    WaitForSingleObject(other, INFINITE);
    CloseHandle(other);
    EXPECT_EQ(other_thread_sees, 0u);
}

// A fault whose stack cannot be read: the trace's guarded read of it faults
// while the report is being made. That fault reaches the report hook again
// and must stay silent, leaving one report.
TEST_F(FaultReportTest, AFaultWhileReportingIsHandledSilently)
{
    // Reserved but not committed, so no read in these 64 KiB can succeed and nothing else can be
    // mapped there meanwhile.
    void* reserved = VirtualAlloc(nullptr, 1 << 16, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(reserved, nullptr);
    CONTEXT context;
    RtlCaptureContext(&context);
    // The middle of the range, which leaves 32 KiB of unreadable memory on both sides of the stack
    // pointer.
    context.Rsp = (u64)(uintptr_t)reserved + 0x8000;
    context.Rbp = context.Rsp;
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    record.ExceptionAddress = (void*)(uintptr_t)context.Rip;
    EXCEPTION_POINTERS pointers = { &record, &context };

    LONG caught_before = fault_guard_caught_count;
    SetLastError(1234);
    errno = ERANGE;
    EXPECT_EQ(crash_report_hw_exception(EXCEPTION_ACCESS_VIOLATION, &pointers), EXCEPTION_EXECUTE_HANDLER);
    // Checked before anything else is called that could change the last error.
    EXPECT_EQ(GetLastError(), 1234u) << "the report keeps the thread's last error";
    EXPECT_EQ(errno, ERANGE);
    EXPECT_GT(fault_guard_caught_count, caught_before) << "the stack read faulted inside a guard";
    VirtualFree(reserved, 0, MEM_RELEASE);

    std::string text = log_capture_text(&file);
    EXPECT_EQ(count_of(text, REPORT_WORDS), 1u) << text;
    EXPECT_LE(count_of(text, "\n\t0x"), 1u) << "the walk ends at the unreadable stack\n" << text;
    EXPECT_EQ(ms->hwex_report_count, 1u);
    EXPECT_EQ(engine_warnings_since(engine_before), 1u);
    EXPECT_EQ(crash_report_suppress_get(), 0u) << "reports go on afterwards";
    // A further fault is reported and counted, so the silence lasted only while the report was
    // being made.
    EXPECT_EQ(fault_once(), 0);
    EXPECT_EQ(ms->hwex_report_count, 2u);
}

TEST_F(FaultReportTest, AnInvalidRuntimeParameterIsLoggedAndRaisedAsAnAccessViolation)
{
    EXPECT_EQ(guarded_run([](void*) {
        // The handler must read both values before its own work changes them: ERANGE is the 34 in
        // the expected line and ERROR_ACCESS_DENIED the 5.
        errno = ERANGE;
        SetLastError(ERROR_ACCESS_DENIED);
        crash_on_invalid_crt_parameter(L"expression", L"function", L"file", 12, 0);
    }, nullptr), 0) << "the raised violation reaches the guard";
    std::string text = log_capture_text(&file);
    std::string expected = std::string("error: intercepted invalid crt parameter, errno 34 (") + strerror(ERANGE)
        + "), GetLastError 5 (" + error_text(ERROR_ACCESS_DENIED) + "), raising as hardware exception c0000005\n";
    size_t at = text.find(expected);
    ASSERT_NE(at, std::string::npos) << text;
    // The search starts at the parameter line, so the report of the raised violation has to come
    // after it.
    EXPECT_NE(text.find("warning: ignoring hardware exception C0000005 at ", at), std::string::npos) << text;
    EXPECT_EQ(ms->hwex_report_count, 1u);
}

// Installing always makes it the C library's handler. The runtime library
// takes it only where it has a setter of its own, which Wine's msvcrt.dll
// lacks; that start-up installs it through its connection point is tested
// with start-up.
TEST_F(FaultReportTest, InstallingMakesItTheCLibrarysHandler)
{
    _invalid_parameter_handler before = _get_invalid_parameter_handler();
    // Cleared first, so that a handler installed earlier cannot make the check pass.
    _set_invalid_parameter_handler(nullptr);
    crash_invalid_parameter_handler_install();
    EXPECT_EQ(_get_invalid_parameter_handler(), crash_on_invalid_crt_parameter);
    _set_invalid_parameter_handler(before);
}

} // namespace
