// The simulated game's error paths (see error_paths.h). Each path ends in
// the game's crash-report generator (sim_crash_report, rdi = the context);
// when that returns, the game's own crash reporter runs: it says so and ends
// the game with code 3.
#include "sim/error_paths.h"
#include <windows.h>
#include <cstdio>
#include <cwchar>
#include "sim/game_sites.h"

namespace {

enum CrashPath { PATH_NONE, PATH_ASSERT, PATH_FAULT, PATH_FATAL, PATH_REPORT };

// Stays PATH_NONE unless the command line names a path, and the run then passes the chosen frame
// without a crash.
CrashPath crash_path = PATH_NONE;
u32 crash_frame = 10;

[[noreturn]] void game_own_crash_reporter(const char* why)
{
    printf("gamesim: the game's crash reporter: %s\n", why);
    // ExitProcess bypasses the C runtime's own exit, so a line still in the buffer could be lost
    // without this flush.
    fflush(stdout);
    ExitProcess(3);
}

// The generator is handed the context of the place that failed.
[[noreturn]] __attribute__((noinline)) void game_report_here(const char* why)
{
    CONTEXT context = {};
    // As this function is not inlined, the captured registers belong to its own frame, with the
    // failing path as its caller.
    RtlCaptureContext(&context);
    sim_crash_report(&context);
    game_own_crash_reporter(why);
}

// Passes on the context stored with the exception, so the report points at the faulting
// instruction and not at this handler. The site's result is not used, because the process ends
// here.
LONG WINAPI game_unhandled_exception(EXCEPTION_POINTERS* info)
{
    sim_exception_filter(info);
    sim_crash_report(info->ContextRecord);
    game_own_crash_reporter("unhandled exception");
}

__attribute__((noinline)) void game_assert(const char* expression, const char* file, u32 line)
{
    sim_assert_failed(expression, file, line);
    game_report_here("assertion");
}

__attribute__((noinline)) void game_fatal_exit(const char* text, const char* file)
{
    sim_fatal_exit(text, file);
    game_report_here("fatal shutdown");
}

// A pointer the game believes valid.
volatile u32* volatile broken_pointer = (volatile u32*)(uintptr_t)0x10;

// The pointer itself is volatile, so the compiler must load it and cannot reason about the
// address. The write to 0x10 raises an access violation that ends up in the unhandled-exception
// filter.
__attribute__((noinline)) void game_fault()
{
    *broken_pointer = 1;
}

} // namespace

int sim_error_paths_option(const wchar_t* arg, const wchar_t* value)
{
    if (wcscmp(arg, L"--crash") == 0) {
        const wchar_t* names[] = {L"assert", L"fault", L"fatal", L"report"};
        const CrashPath paths[] = {PATH_ASSERT, PATH_FAULT, PATH_FATAL, PATH_REPORT};
        // Names and paths are matched by index, so both arrays must keep the same order and length
        // as the 4 here. A missing value skips the loop and gives -1, like an unknown word.
        for (u32 i = 0; value && i < 4; i++) {
            if (wcscmp(value, names[i]) == 0) {
                crash_path = paths[i];
                return 2;
            }
        }
        return -1;
    }
    if (wcscmp(arg, L"--crash-frame") == 0) {
        wchar_t* end = nullptr;
        unsigned long n = value ? wcstoul(value, &end, 10) : 0;
        // The null test must come first, since end is still null when there is no value. For "12x"
        // end stops at the x, so the value is refused.
        if (!value || !*value || *end || n > 10000000)
            return -1;
        crash_frame = (u32)n;
        return 2;
    }
    return 0;
}

void sim_error_paths_install()
{
    // The filter is process-wide and the last one set wins; main installs it after loading
    // d3d11.dll.
    SetUnhandledExceptionFilter(game_unhandled_exception);
}

void sim_error_paths_after_frame(u32 frames)
{
    // The count includes the frame just run, so 3 acts after the third frame. A run that ends
    // sooner finishes normally.
    if (frames != crash_frame)
        return;
    switch (crash_path) {
    case PATH_ASSERT:
        game_assert("agent->health <= agent->max_health", "d:\\build\\game\\agent_state.cpp", 412);
        break;
    case PATH_FAULT:
        game_fault();
        break;
    case PATH_FATAL:
        game_fatal_exit("out of memory in the texture cache", "d:\\build\\game\\texture_cache.cpp");
        break;
    case PATH_REPORT:
        game_report_here("crash report");
        break;
    case PATH_NONE:
        break;
    }
}
