#pragma once
// The detours on the game's own error paths: its assertion handler, its
// unhandled-exception filter, its fatal-shutdown routine and its crash-report
// generator. The first three note why the game fails and log what it passes;
// the last writes the crash report into the log file and, for a failure the
// first three saw, ends the game through the crash finish. Everything runs on
// the failing game thread, so whatever the game hands over is copied through
// the fault guard first.
#include <windows.h>
#include "foundation/types.h"
#include "host/hook_registers.h"

enum CrashReason : u32 {
    CRASH_REASON_UNKNOWN = 0,
    CRASH_REASON_HARDWARE_EXCEPTION = 1,
    CRASH_REASON_GAME_ASSERT = 2,
    CRASH_REASON_GAME_FATAL_EXIT = 3,
};
extern volatile u32 crash_reason;

enum {
    CRASH_REPORT_BYTES = 4 << 20,
    CRASH_REPORT_LINE_BYTES = 384,
    CRASH_REPORT_THREAD_LINE_BYTES = 448,
    CRASH_REPORT_MODULES = 1024,
    CRASH_REPORT_TRACE_FRAMES = 99,
    CRASH_TEXT_BYTES = 512, // room for one of the game's texts, with its terminator
};

// What the crash report does after writing itself, and how big its section
// buffer is: tests put their own in place (a small buffer shows the bounds).
struct CrashReportPoints {
    void (*finish)();               // crash_finish
    void (*end_process)(u32 code);  // ends the game
    u32 buffer_bytes;               // CRASH_REPORT_BYTES
};
extern CrashReportPoints crash_report_points;

// Hook callbacks (descriptors of the game's error paths).
void crash_on_game_assert(HookRegisters* registers);      // rdi text, rbx file, esi line
void crash_on_game_exception(HookRegisters* registers);   // rcx EXCEPTION_POINTERS
void crash_on_game_fatal_exit(HookRegisters* registers);  // rdx text, r8 file
void crash_write_report(HookRegisters* registers);        // rdi CONTEXT

// Stores the four callbacks in their hook slots; for the composition root.
void crash_error_paths_connect();

// Copies the zero-terminated text at `text` through the fault guard into
// `out` (at most size - 1 characters, cut there when longer), without fault
// reports; "???" when it is null or cannot be read.
void crash_copy_game_text(const char* text, char* out, u32 size);

// A section of the report being built: lines are added while they fit in the
// room left, keeping room for the note that says the section was cut.
struct ReportText {
    char* data;
    u32 size;
    u32 used;
    u32 cut;
};
void report_text_begin(ReportText* text, char* data, u32 size);
void report_text_add(ReportText* text, u32 line_bytes, const char* format, ...) __attribute__((format(gnu_printf, 3, 4)));
// Closes the section: adds the cut note when a line was left out.
void report_text_end(ReportText* text);
