// The crash finish and the crash message.
//   finish         one thread, log closed and copied, saves given time, message
//   command line   rundll32 by its full path on this module's entry
//   message        the box, the checked crash-log path, opening it
#include "crash/crash_finish.h"
#include <cwchar>
#include "combatlog/evtc_save_job.h"
#include "foundation/log_file.h"
#include "foundation/main_state.h"
#include "foundation/process_utils.h"

// Ends a crash for the whole process: the first thread in gives combat-log saves a bounded wait,
// closes and copies the log, then has a separate rundll32 process show the message and waits for
// it. The exchange on crash_finishing picks that thread. Order counts, because closing the log
// stops later lines and the result of the copy decides whether the command line carries the crash
// log's path or "fail". The message part runs from that command line: it shows the box, checks the
// argument as untrusted text and opens the file.
volatile LONG crash_finishing;

// Used both to build the path and to check it, so a path made by crash_log_path passes the name
// test in crash_message_path_allowed.
static const wchar_t CRASH_LOG_NAME[] = L"ostrel_lastcrash.log";

// --- finish ------------------------------------------------------------------------

static int start_message_process(const wchar_t* application, wchar_t* command_line, HANDLE* process)
{
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    // CreateProcessW may write into the command line, so the caller must pass a writable array. No
    // handles are inherited.
    if (!CreateProcessW(application, command_line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return 0;
    // Only the process handle is handed on; the caller closes it after the wait.
    CloseHandle(info.hThread);
    *process = info.hProcess;
    return 1;
}

static void wait_message_process(HANDLE process)
{
    // No time limit: the failing process stays until the message process has ended.
    WaitForSingleObject(process, INFINITE);
}

static void end_this_thread(u32 code)
{
    ExitThread(code);
}

static u32 saves_on_other_threads()
{
    u32 running = evtc_saves_in_flight();
    u32 here = evtc_save_running_here();
    // The counts are unsigned, so a negative difference would wrap to a huge number and look like
    // saves that never end. With 3 in flight and 1 here the answer is 2.
    return running > here ? running - here : 0;
}

CrashFinishPoints crash_finish_points = { start_message_process, wait_message_process, end_this_thread,
                                          saves_on_other_threads, CRASH_SAVE_WAIT_MS };

// A combat log still being written would be cut off by the end of the
// process: give its save a bounded time. The crashing thread may itself be
// a save thread, which is not waited for.
static void wait_for_saves()
{
    evtc_saves_wait(crash_finish_points.saves_elsewhere, crash_finish_points.save_wait_ms);
}

// Closes the log file (later lines are dropped) and copies it to the crash
// log; 1 when the crash log was written.
static int keep_crash_log(MainState* ms, const wchar_t* crash_log)
{
    HANDLE file = ms->log_file;
    if (!file || file == INVALID_HANDLE_VALUE)
        return 0;
    // The shared handle is replaced before the close, so nobody who reads the field afterwards
    // picks up a closed handle.
    ms->log_file = INVALID_HANDLE_VALUE;
    FlushFileBuffers(file);
    CloseHandle(file);
    if (!crash_log[0] || !ms->log_file_path)
        return 0;
    // The previous crash log goes first: if the copy then fails, no old log is left that could be
    // taken for this crash's.
    DeleteFileW(crash_log);
    return CopyFileW(ms->log_file_path, crash_log, FALSE) != 0;
}

void crash_finish()
{
    // The exchange returns the old value: the first thread gets 0 and goes on, a later one gets 1
    // and is ended. The return below it matters when a replaced end_thread comes back.
    if (InterlockedExchange(&crash_finishing, 1)) {
        crash_finish_points.end_thread(1);
        return;
    }
    MainState* ms = main_state_get();
    wait_for_saves();
    wchar_t crash_log[MAX_PATH] = {};
    // An empty path still lets keep_crash_log close the log; it then copies nothing and returns 0.
    if (!ms->addon_folder || !crash_log_path(ms->addon_folder, crash_log, MAX_PATH))
        crash_log[0] = 0;
    int kept = keep_crash_log(ms, crash_log);
    wchar_t program[MAX_PATH];
    wchar_t module_path[MAX_PATH] = {};
    HMODULE self = nullptr;
    // At most MAX_PATH - 1 characters go into a zeroed array, so the terminator survives. Without
    // a recorded path, the module is found through the address of a function inside it, with its
    // reference count unchanged.
    if (ms->module_path)
        wcsncpy(module_path, ms->module_path, MAX_PATH - 1);
    else if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                (LPCWSTR)(void*)crash_finish, &self))
        GetModuleFileNameW(self, module_path, MAX_PATH);
    wchar_t system_folder[MAX_PATH];
    UINT folder_chars = GetSystemDirectoryW(system_folder, MAX_PATH);
    // Static, so its 4096 bytes do not burden a stack that may be nearly used up. One buffer is
    // enough because a single thread gets this far.
    static wchar_t command[CRASH_COMMAND_CHARS];
    int fail = ms->settings.ignore_error_log || !kept;
    // GetSystemDirectoryW returns 0 on failure and the needed size when the buffer is too small;
    // both end here without a message, but with the log already copied.
    if (!folder_chars || folder_chars >= MAX_PATH || !crash_message_program(program, MAX_PATH)
        || !crash_message_command_line(system_folder, module_path, crash_log, fail, command, CRASH_COMMAND_CHARS))
        return;
    HANDLE process = nullptr;
    if (crash_finish_points.start_message(program, command, &process)) {
        crash_finish_points.wait_message(process);
        CloseHandle(process);
    }
}

// --- command line ------------------------------------------------------------------

int crash_log_path(const wchar_t* addon_folder, wchar_t* out, u32 chars)
{
    int n = swprintf(out, chars, L"%ls\\%ls", addon_folder, CRASH_LOG_NAME);
    return n > 0 && (u32)n < chars;
}

int crash_message_program(wchar_t* out, u32 chars)
{
    return system_program_path(L"rundll32.exe", out, chars);
}

int crash_message_command_line(const wchar_t* system_folder, const wchar_t* module_path, const wchar_t* crash_log,
                               int fail, wchar_t* out, u32 chars)
{
    const wchar_t* argument = fail ? L"fail" : crash_log;
    // A double quote inside a path would close its quoted part early and turn the rest into
    // further arguments.
    if (!system_folder || !module_path || !argument || wcschr(system_folder, L'"') || wcschr(module_path, L'"')
        || wcschr(argument, L'"'))
        return 0;
    int n = swprintf(out, chars, L"\"%ls\\rundll32.exe\" \"%ls\",c_exceptionerrormsg \"%ls\"", system_folder, module_path,
                     argument);
    return n > 0 && (u32)n < chars;
}

// --- message -----------------------------------------------------------------------

static int is_space(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

// The argument without surrounding spaces: its start, and its length in *length.
static const wchar_t* argument_trimmed(const wchar_t* argument, u32* length)
{
    while (is_space(*argument))
        argument++;
    u32 n = (u32)wcslen(argument);
    while (n && is_space(argument[n - 1]))
        n--;
    *length = n;
    return argument;
}

// The argument without surrounding spaces and one pair of double quotes.
static int argument_unquoted(const wchar_t* argument, wchar_t* out, u32 chars)
{
    if (!argument)
        return 0;
    u32 length;
    argument = argument_trimmed(argument, &length);
    // The length test keeps a single quote character from counting as both the opening and the
    // closing one.
    if (length >= 2 && argument[0] == L'"' && argument[length - 1] == L'"') {
        argument++;
        length -= 2;
    }
    // A length equal to chars is refused too, since the terminator needs one more place.
    if (!length || length >= chars)
        return 0;
    wmemcpy(out, argument, length);
    out[length] = 0;
    return 1;
}

int crash_message_path_allowed(const wchar_t* argument, wchar_t* path)
{
    path[0] = 0;
    wchar_t bare[MAX_PATH];
    if (!argument_unquoted(argument, bare, MAX_PATH))
        return 0;
    // "X:\" on a drive letter: no share, device or long-path prefix.
    wchar_t drive = bare[0] & ~0x20;
    // Clearing bit 0x20 turns 'c' (0x63) into 'C' (0x43). The tests run left to right and stop at
    // the first mismatch, so a short argument is not read past its terminator.
    if (drive < L'A' || drive > L'Z' || bare[1] != L':' || bare[2] != L'\\')
        return 0;
    for (const wchar_t* at = bare + 3; *at; at++) {
        // A colon here would name a stream. A forward slash also separates folders on Windows and
        // would slip past the backslash-only step checks below.
        if (*at < 32 || wcschr(L"\"*?<>|:/", *at))
            return 0;
    }
    if (wcsstr(bare, L"\\..\\") || wcsstr(bare, L"\\.\\") || wcsstr(bare, L"\\\\"))
        return 0;
    // The backslash at index 2 guarantees that wcsrchr finds one.
    const wchar_t* name = wcsrchr(bare, L'\\') + 1;
    if (_wcsicmp(name, CRASH_LOG_NAME) != 0)
        return 0;
    DWORD attributes = GetFileAttributesW(bare);
    // A reparse point is refused because it can lead to a file other than the one named.
    if (attributes == INVALID_FILE_ATTRIBUTES
        || (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)))
        return 0;
    wchar_t root[4] = { bare[0], L':', L'\\', 0 };
    // A network share mapped to a drive letter passes the text checks above, so the drive's type
    // is asked.
    if (GetDriveTypeW(root) == DRIVE_REMOTE)
        return 0;
    wcscpy(path, bare);
    return 1;
}

static int argument_is_fail(const wchar_t* argument)
{
    if (!argument)
        return 0;
    u32 length;
    argument = argument_trimmed(argument, &length);
    // The six characters include both quotes. A bare fail does not match and is then refused as a
    // path.
    return length == 6 && wcsncmp(argument, L"\"fail\"", 6) == 0;
}

int crash_message_run(const wchar_t* argument, const CrashMessageActions* actions)
{
    // The box comes before any look at the argument, so it appears even when the argument is
    // refused.
    actions->message_box();
    if (argument_is_fail(argument))
        return 7;
    wchar_t path[MAX_PATH];
    if (!crash_message_path_allowed(argument, path))
        return 0;
    return actions->open_file(path);
}

static void show_crash_message_box()
{
    MessageBoxW(nullptr, L"Intercepted unhandled exception in QDR process. Game will terminate when this box is closed",
                nullptr, MB_OK);
}

static int open_with_shell(const wchar_t* path)
{
    return shell_execute(L"open", path, nullptr);
}

const CrashMessageActions crash_message_system_actions = { show_crash_message_box, open_with_shell };
