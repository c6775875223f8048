/*
 * Checks the text that crash_stack_trace_text writes for a captured CONTEXT, using call stacks
 * whose depth is known beforehand. A zeroed TraceJob carries the depth and frame limit in and the
 * context, text and line count out. Calls go through trace_chain_end into run_recursion and
 * recurse, whose innermost frame captures and traces itself. The text is then split into lines and
 * matched against frame_line. One test goes through a callback from a copied library instead, to
 * see how its folder changes the names shown.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#include "crash/stack_trace.h"
#include "foundation/types.h"
#include "tests/support/test_support.h"

namespace {

// trace_chain_end(fn, arg) calls fn(arg) from a frame whose return address,
// as its unwind data describes it, is 0: a walk from inside fn ends there, so
// the number of frames does not depend on the test runner's own calls.
extern "C" void trace_chain_end(void (*fn)(void*), void* arg);
// The unwind data declares the 32 bytes but not the pushed zero, so an unwinder that steps over 32
// bytes reads that zero as the return address. The real return drops both with addq $40 (32 + 8).
// The 32 bytes are the shadow space the x64 calling convention demands, and the push also aligns
// the stack to 16 for the call. The nop keeps the return address off the addq, where the unwinder
// would recognise an epilogue and find the real caller.
asm(R"(
    .text
    .p2align 4
    .globl trace_chain_end
    .def trace_chain_end; .scl 2; .type 32; .endef
    .seh_proc trace_chain_end
trace_chain_end:
    pushq $0
    subq $32, %rsp
    .seh_stackalloc 32
    .seh_endprologue
    movq %rcx, %rax
    movq %rdx, %rcx
    callq *%rax
    nop
    addq $40, %rsp
    retq
    .seh_endproc
)");

// Must come from calloc: the trace is appended to text, so text has to start as a valid string.
struct TraceJob {
    u32 depth;      // frames of the recursion, the capturing one included
    u32 max_frames;
    char text[32 * STACK_TRACE_LINE_BYTES];
    u32 written;
    CONTEXT captured;
};

// noipa stops the compiler from inlining or cloning the function, which would change the number of
// frames. The context is captured at depth 1, so that frame is the first line of the trace.
__attribute__((noipa)) int recurse(TraceJob* job, u32 depth)
{
    if (depth <= 1) {
        RtlCaptureContext(&job->captured);
        job->written = crash_stack_trace_text(&job->captured, job->text, sizeof(job->text), job->max_frames);
        return 1;
    }
    // Used after the call, so that the recursion stays real calls.
    volatile int below = recurse(job, depth - 1);
    return below + 1;
}

// The expected 10 frames include none for this function: its call comes last and the result is
// dropped, so it can be compiled as a jump. Work added after the call would add a frame.
void run_recursion(void* context)
{
    auto* job = (TraceJob*)context;
    recurse(job, job->depth);
}

// Keeps the newline on each line, so the tests also check line ends. A last piece without a
// newline becomes a line of its own, and empty text gives no lines.
std::vector<std::string> lines_of(const char* text)
{
    std::vector<std::string> lines;
    std::string all(text);
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos) {
            lines.push_back(all.substr(at));
            break;
        }
        lines.push_back(all.substr(at, end - at + 1));
        at = end + 1;
    }
    return lines;
}

// Group 1 is the pc, group 2 the offset in the module, group 3 the module name with its leading
// space, group 4 the export part from the @ on. Hex digits must be upper case.
const std::regex frame_line("\t0x([0-9A-F]{12}): 0x[0-9A-F]{12} :0\\+([0-9A-F]{7,})( [^ @\n]+)?(@.*)?\n");

// The recursion's 9 frames and the chain end: a stack of 10 frames.
const u32 RECURSION_FRAMES = 9;
const u32 STACK_FRAMES = 10;

TEST(StackTrace, TenFramesCutAtSixCountTheFourSkipped)
{
    // With 10 frames, a limit of 6 leaves 10 - 6 = 4 skipped. The closing line appears as soon as
    // the limit is reached, even at exactly 10 with 0 left over; a limit of 99 is not reached, so
    // the trace ends with a frame.
    struct Case {
        u32 max_frames;
        u32 lines_written;
        const char* closing; // null: the last line is a frame
    } cases[] = {
        { 6, 6, "\t... additional 4 frames skipped\n" },
        { 10, 10, "\t... additional 0 frames skipped\n" },
        { 99, 10, nullptr },
        { 1, 1, "\t... additional 9 frames skipped\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max_frames);
        auto* job = (TraceJob*)calloc(1, sizeof(TraceJob));
        job->depth = RECURSION_FRAMES;
        job->max_frames = c.max_frames;
        strcpy(job->text, "before\n");
        trace_chain_end(run_recursion, job);

        EXPECT_EQ(job->written, c.lines_written);
        std::vector<std::string> lines = lines_of(job->text);
        // For the limit of 6 this is 1 + 6 + 1 = 8 lines: "before", the frames and the closing
        // line. written counts the frames alone.
        ASSERT_EQ(lines.size(), 1 + c.lines_written + (c.closing ? 1 : 0)) << job->text;
        EXPECT_EQ(lines[0], "before\n") << "the trace appends";
        for (u32 i = 1; i <= c.lines_written; i++)
            EXPECT_TRUE(std::regex_match(lines[i], frame_line)) << lines[i];
        if (c.closing) {
            EXPECT_EQ(lines.back(), c.closing);
        }
        free(job);
    }
}

TEST(StackTrace, FramesShowPcAndItsOffsetInTheModule)
{
    auto* job = (TraceJob*)calloc(1, sizeof(TraceJob));
    job->depth = RECURSION_FRAMES;
    job->max_frames = 99;
    trace_chain_end(run_recursion, job);
    std::vector<std::string> lines = lines_of(job->text);
    ASSERT_EQ(lines.size(), (size_t)STACK_FRAMES) << job->text;

    // These frames all lie in the test program itself, so one base address serves for every line's
    // offset.
    u64 base = (u64)(uintptr_t)GetModuleHandleW(nullptr);
    char expected_start[64];
    snprintf(expected_start, sizeof expected_start, "\t0x%012llX: ", (unsigned long long)job->captured.Rip);
    EXPECT_EQ(lines[0].rfind(expected_start, 0), 0u) << lines[0];
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, frame_line)) << line;
        u64 pc = strtoull(m[1].str().c_str(), nullptr, 16);
        EXPECT_EQ(strtoull(m[2].str().c_str(), nullptr, 16), pc - base) << line;
        EXPECT_EQ(m[3].str(), " stack_trace_test") << line;
    }
    // The recursion's own frames return to one place inside it.
    for (u32 i = 2; i < RECURSION_FRAMES; i++)
        EXPECT_EQ(lines[i].substr(0, 16), lines[1].substr(0, 16)) << i;
    free(job);
}

void trace_at_depth_one(void* context)
{
    auto* job = (TraceJob*)context;
    job->depth = 1;
    run_recursion(job);
}

// The library is loaded from a copy in a folder of the test's own; frames in
// it have only export names. Those are shown for libraries under a Windows
// folder (whatever its case), where they still tell which call it was.
std::string trace_through_library_in(const wchar_t* folder_name)
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    wchar_t folder[MAX_PATH], copy[MAX_PATH];
    // Gives a folder such as ostrel_trace_1234_WINDOWS, so the wanted word is just the tail of the
    // folder's name. The process id keeps runs at the same time apart.
    swprintf(folder, MAX_PATH, L"%lsostrel_trace_%lu_%ls", temp, GetCurrentProcessId(), folder_name);
    swprintf(copy, MAX_PATH, L"%ls\\trace_export_module.dll", folder);
    CreateDirectoryW(folder, nullptr);
    std::wstring built = beside_this_program(L"test_modules\\trace_export_module.dll");
    if (!CopyFileW(built.c_str(), copy, FALSE))
        return "copy failed";
    HMODULE library = LoadLibraryW(copy);
    if (!library)
        return "load failed";
    auto call_back = (int (*)(void (*)(void*), void*))(void*)GetProcAddress(library, "trace_module_call_back");
    auto* job = (TraceJob*)calloc(1, sizeof(TraceJob));
    job->max_frames = 2;
    call_back(trace_at_depth_one, job);
    std::string text = job->text;
    free(job);
    // The order matters: a loaded library's file can't be deleted, and a folder must be empty to
    // be removed.
    FreeLibrary(library);
    DeleteFileW(copy);
    RemoveDirectoryW(folder);
    return text;
}

TEST(StackTrace, ExportNamesShowOnlyForLibrariesUnderAWindowsFolder)
{
    struct Case {
        const wchar_t* folder;
        const char* second_line_end;
    } cases[] = {
        { L"WINDOWS", " trace_export_module@trace_module_call_back (via export)\n" },
        { L"windows", " trace_export_module@trace_module_call_back (via export)\n" },
        { L"plain", " trace_export_module\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "folder of " << c.second_line_end);
        std::string text = trace_through_library_in(c.folder);
        std::vector<std::string> lines = lines_of(text.c_str());
        // Two frames and the closing line. A "copy failed" or "load failed" text is a single line,
        // so it stops here and is printed.
        ASSERT_EQ(lines.size(), 3u) << text;
        EXPECT_TRUE(std::regex_match(lines[1], frame_line)) << lines[1];
        const std::string& line = lines[1];
        std::string end = c.second_line_end;
        // The size check comes first because the subtraction would wrap around for a line shorter
        // than the expected end.
        EXPECT_TRUE(line.size() > end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0) << text;
    }
}

TEST(StackTrace, TracesFromSeveralThreadsAtOnceAreEachComplete)
{
    std::vector<std::thread> threads;
    // Three threads with two traces each should give 6. The threads share this counter alone,
    // hence the interlocked increment; each trace has its own job, and the joins come before the
    // counter is read.
    volatile LONG complete = 0;
    for (int t = 0; t < 3; t++) {
        threads.emplace_back([&complete] {
            for (int i = 0; i < 2; i++) {
                auto* job = (TraceJob*)calloc(1, sizeof(TraceJob));
                job->depth = RECURSION_FRAMES;
                job->max_frames = 6;
                trace_chain_end(run_recursion, job);
                if (job->written == 6 && strstr(job->text, "\t... additional 4 frames skipped\n"))
                    InterlockedIncrement(&complete);
                free(job);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(complete, 6);
}

} // namespace
