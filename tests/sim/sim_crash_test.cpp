// The simulated game made to fail with the add-on inside it: each error path
// leaves the crash log with a complete crash report, starts the crash
// message with its command line (the test ends that process by its id, since
// it waits for a person), and the game then ends with code 1. The crash-report
// generator called alone leaves the game's own reporter to go on.
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>
#include <algorithm>
#include <string>
#include <vector>
#include "foundation/types.h"
#include "tests/support/game_folder.h"

namespace {

// Lets command lines be compared without regard to case, since Windows paths and program names may
// come back spelled in another case than the test builds them.
std::wstring lower(std::wstring s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return (wchar_t)towlower(c); });
    return s;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const std::string& l : lines)
        all += l + "\n";
    return all;
}

// A child process of `parent` running the named program; 0 when none.
DWORD child_named(DWORD parent, const wchar_t* exe)
{
    // The snapshot freezes the process list at this moment, so a child started later is not in it
    // and the caller has to ask again.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    PROCESSENTRY32W entry = {};
    // Process32FirstW fails unless the structure's size is filled in first.
    entry.dwSize = sizeof(entry);
    DWORD found = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID == parent && _wcsicmp(entry.szExeFile, exe) == 0)
            found = entry.th32ProcessID;
    }
    CloseHandle(snapshot);
    return found;
}

// The command line a process was started with, from its process parameters.
std::wstring command_line_of(HANDLE process)
{
    typedef LONG(NTAPI * QueryProcess)(HANDLE, ULONG, void*, ULONG, ULONG*);
    // Looked up by name at run time, so the test needs no import library for ntdll. Information
    // class 0 fills the basic information, which holds the address of the process environment
    // block.
    auto query = (QueryProcess)(void*)GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess");
    PROCESS_BASIC_INFORMATION basic = {};
    if (!query || query(process, 0, &basic, sizeof(basic), nullptr) < 0)
        return L"";
    u8* parameters = nullptr;
    UNICODE_STRING line = {};
    SIZE_T got = 0;
    // These are the 64-bit layouts: the block keeps the pointer to the process parameters at 0x20,
    // and those keep the command line's UNICODE_STRING at 0x70. Each pointer is an address in the
    // other process, so every hop needs its own read.
    if (!ReadProcessMemory(process, (u8*)basic.PebBaseAddress + 0x20, &parameters, sizeof(parameters), &got)
        || !ReadProcessMemory(process, parameters + 0x70, &line, sizeof(line), &got) || !line.Buffer)
        return L"";
    // Length counts bytes without a terminator: 40 bytes make 20 characters.
    std::wstring text(line.Length / 2, L'\0');
    if (!ReadProcessMemory(process, line.Buffer, &text[0], line.Length, &got))
        return L"";
    return text;
}

// The defaults stand for "did not happen": exit_code stays -1 when the game could not be started
// or had to be killed, and message_command stays empty when the message process could not be
// opened or read.
struct CrashRun {
    int exit_code = -1;
    bool message_started = false;
    bool game_waited_for_message = false;
    std::wstring message_command;
};

// Runs the game on the path; ends the message process (when one comes) by
// its id.
CrashRun run_crashing_game(const TempGameFolder& folder, const std::wstring& path)
{
    CrashRun run;
    std::wstring program = folder.path + L"gamesim.exe";
    std::wstring command = L"\"" + program + L"\" --frames 60 --crash-frame 10 --crash " + path;
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write into the command line buffer, so it gets the string's own storage
    // and not a constant.
    if (!CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, folder.path.c_str(), &si, &pi))
        return run;
    DWORD start = GetTickCount();
    DWORD message = 0;
    // The 50 ms wait on the game also paces the search. A game that ends by itself leaves the loop
    // with message at 0; otherwise the search gives up after 60 s. The unsigned difference stays
    // right when the tick count wraps.
    while (!message && GetTickCount() - start < 60000) {
        if (WaitForSingleObject(pi.hProcess, 50) == WAIT_OBJECT_0)
            break;
        message = child_named(pi.dwProcessId, L"rundll32.exe");
    }
    if (message) {
        run.message_started = true;
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_TERMINATE, FALSE, message);
        if (process) {
            // The command line is in place once the process runs.
            for (DWORD t = GetTickCount(); run.message_command.empty() && GetTickCount() - t < 10000;)
                run.message_command = command_line_of(process);
            // A timeout here means the game is still running half a second later with the message
            // open. This has to be measured before the message process is ended, because that is
            // what lets a waiting game go on.
            run.game_waited_for_message = WaitForSingleObject(pi.hProcess, 500) == WAIT_TIMEOUT;
            TerminateProcess(process, 0);
            CloseHandle(process);
        }
    }
    if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        run.exit_code = (int)code;
    } else {
        // The 99 is not passed on: exit_code keeps its -1, so a game that hangs fails the caller's
        // check of the code.
        TerminateProcess(pi.hProcess, 99);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return run;
}

std::wstring system_folder()
{
    wchar_t folder[MAX_PATH];
    GetSystemDirectoryW(folder, MAX_PATH);
    return folder;
}

// Listed in the order the report must have them, because the test looks for each heading from the
// place where the one before it was found.
const char* const HEADINGS[] = {
    "\t---- system -------\n",
    "\t---- module range ----------- file ------------------------------------------------\n",
    "\t---- thread start --- RIP ---------- file short -------------\n",
    "\t---- registers --------------------------------\n",
    "\t---- code ----- 0 ------ 4 ------ 8 ------ C ------\n",
    "\t---- stack ---- 0 ------ 4 ------ 8 ------ C ------\n",
    "\t---- trace ---- frame -------- RVA ------ file short ---\n",
};

TEST(SimCrash, EachErrorPathLeavesTheCrashLogShowsTheMessageAndEndsTheGameWithCodeOne)
{
    // ignore_error_log decides both the setting written before the start and the argument expected
    // on the message's command line. The line is matched as a part of the log, so the fault case
    // can stop at the opening quote and leave the text after it open.
    struct Case {
        const wchar_t* path;
        bool ignore_error_log;
        const char* line;
    } cases[] = {
        {L"assert", false,
         ": error: intercepted qdr assertion fail \"agent->health <= agent->max_health\", file "
         "\"d:\\build\\game\\agent_state.cpp\", line 412\n"},
        {L"fault", true, ": error: intercepted unhandled hardware exception at \""},
        {L"fatal", true,
         ": error: intercepted qdr shutdown \"out of memory in the texture cache\", file "
         "\"d:\\build\\game\\texture_cache.cpp\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path, c.path + wcslen(c.path)));
        TempGameFolder folder(L"sim_crash");
        ASSERT_TRUE(folder.add_game());
        std::wstring addon = folder.addon_file(L"");
        // The folder has to exist before the setting is written, since WritePrivateProfileStringW
        // creates a missing file but not a missing folder.
        folder.make_addon_folder();
        if (c.ignore_error_log)
            WritePrivateProfileStringW(L"session", L"ignore_error_log", L"1", (addon + L"ostrel.ini").c_str());

        CrashRun run = run_crashing_game(folder, c.path);
        EXPECT_TRUE(run.message_started);
        EXPECT_TRUE(run.game_waited_for_message) << "the game waits for the message";
        EXPECT_EQ(run.exit_code, 1);
        // With the setting on, the message is given the word "fail" in place of the crash log's
        // path, though the log itself is still expected below.
        std::wstring argument = c.ignore_error_log ? L"fail" : addon + L"ostrel_lastcrash.log";
        std::wstring expected = L"\"" + system_folder() + L"\\rundll32.exe\" \"" + folder.path
                                + L"d3d11.dll\",c_exceptionerrormsg \"" + argument + L"\"";
        EXPECT_EQ(lower(run.message_command), lower(expected));

        std::string crash_log = read_text(addon + L"ostrel_lastcrash.log");
        EXPECT_EQ(crash_log, read_text(addon + L"ostrel.log")) << "the log as it stood at the finish";
        EXPECT_NE(crash_log.find(c.line), std::string::npos) << crash_log;
        size_t at = crash_log.find(c.line);
        for (const char* heading : HEADINGS) {
            // The search begins at the case's error line, so headings before it do not count.
            // After a miss it starts again from 0, which lets the remaining headings still be
            // checked.
            size_t found = crash_log.find(heading, at == std::string::npos ? 0 : at);
            EXPECT_NE(found, std::string::npos) << heading << crash_log;
            at = found;
        }
        EXPECT_NE(crash_log.find("gamesim.exe\n"), std::string::npos) << "the game in the module list";
        EXPECT_NE(crash_log.find(" gamesim\n"), std::string::npos) << "a trace frame in the game";
        if (std::wstring(c.path) == L"fault") {
            // C0000005 is the Windows code for an access violation, so only the fault case can
            // show it.
            EXPECT_NE(crash_log.find("\tcode:        C0000005\n"), std::string::npos) << crash_log;
            EXPECT_NE(crash_log.find("gamesim.exe :0+x"), std::string::npos) << crash_log;
        }
    }
}

TEST(SimCrash, TheGeneratorCalledAloneLeavesTheGamesOwnReporterToGoOn)
{
    TempGameFolder folder(L"sim_crash_report");
    ASSERT_TRUE(folder.add_game());
    CrashRun run = run_crashing_game(folder, L"report");
    // No message process was seen before the game ended, and the exit code of 3 tells this ending
    // from the 1 of the error paths above.
    EXPECT_FALSE(run.message_started);
    EXPECT_EQ(run.exit_code, 3) << "the game's own crash reporter";
    std::vector<std::string> log = folder.addon_log();
    EXPECT_GE(find_line(log, "error: client crash report generator called, crash reason unknown"), 0) << joined(log);
    EXPECT_GE(find_line(log, "\t---- trace ---- frame -------- RVA ------ file short ---"), 0) << joined(log);
    // This value means the attributes could not be read, here because no crash log was left; the
    // report is looked for in the ordinary log instead.
    EXPECT_EQ(GetFileAttributesW(folder.addon_file(L"ostrel_lastcrash.log").c_str()), INVALID_FILE_ATTRIBUTES);
}

} // namespace
