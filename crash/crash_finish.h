#pragma once
// The crash finish: the log file closed and kept as the crash log
// "ostrel_lastcrash.log", saves in flight given a bounded time to end, and
// the crash message shown by a process of its own (rundll32 on this module's
// c_exceptionerrormsg), which then opens the crash log. Only one thread
// finishes a crash.
#include <windows.h>
#include "foundation/types.h"

extern volatile LONG crash_finishing;

enum {
    CRASH_COMMAND_CHARS = 2048,
    CRASH_SAVE_WAIT_MS = 15000,
};

// How the finish starts, waits and ends: tests put their own in place.
struct CrashFinishPoints {
    // Starts the message process (application: its full path); 1 with
    // *process set, or 0.
    int (*start_message)(const wchar_t* application, wchar_t* command_line, HANDLE* process);
    void (*wait_message)(HANDLE process);
    // Ends the calling thread (a second crashing thread).
    void (*end_thread)(u32 code);
    // Combat-log saves still being written on threads other than this one.
    u32 (*saves_elsewhere)();
    u32 save_wait_ms;
};
extern CrashFinishPoints crash_finish_points;

void crash_finish();

// "<folder>\ostrel_lastcrash.log"; 0 when it does not fit.
int crash_log_path(const wchar_t* addon_folder, wchar_t* out, u32 chars);

// The message process's command line: rundll32 by its full path in the
// system folder, this module and its message entry, then the crash log's path
// in quotes, or "fail" in quotes when no crash log is to be opened. 0 when it
// does not fit or a path holds a double quote.
int crash_message_command_line(const wchar_t* system_folder, const wchar_t* module_path, const wchar_t* crash_log,
                               int fail, wchar_t* out, u32 chars);
// "<system folder>\rundll32.exe"; 0 when the folder is unknown.
int crash_message_program(wchar_t* out, u32 chars);

// What the message entry does, with its two outside actions: the message box,
// then, unless the argument is "fail" in quotes, opening the crash log. The
// argument is the command-line tail rundll32 passes on.
struct CrashMessageActions {
    void (*message_box)();
    // Opens the file (a checked absolute path) with the "open" verb; the
    // shell's result.
    int (*open_file)(const wchar_t* path);
};
int crash_message_run(const wchar_t* argument, const CrashMessageActions* actions);
extern const CrashMessageActions crash_message_system_actions;

// The argument names a crash log the message may open: an absolute path on a
// local drive (no share, device or "\\?\" form, no ".." step, no stream) to
// an existing regular file named "ostrel_lastcrash.log", in optional double
// quotes. Fills path (MAX_PATH) with the bare path. 1 when allowed.
int crash_message_path_allowed(const wchar_t* argument, wchar_t* path);
