// Start-up, game shutdown and game exit of the system in one process, with
// the simulated game's image mapped beside the program as the game. Each case
// runs in a child process of its own (this program copied into a game folder
// as game.exe, started again with OSTREL_STARTUP_CHILD naming the case), since
// start-up runs once per process and leaves its files in the game folder.
#include <gtest/gtest.h>
#include <windows.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include "combat/agent.h"
#include "combat/combat_state.h"
#include "combat/name_queue.h"
#include "crash/fault_report.h"
#include "foundation/heap.h"
#include "foundation/log_file.h"
#include "foundation/message_log.h"
#include "foundation/runtime_threads.h"
#include "foundation/timer.h"
#include "foundation/worker.h"
#include "host/hook_targets.h"
#include "foundation/main_state.h"
#include "addon/module_attach.h"
#include "host/proxy_libraries.h"
#include "addon/startup.h"
#include "host/trampoline.h"
#include "imgui.h"
#include "addon/composition_root.h"
#include "tests/support/game_folder.h"
#include "tests/support/gamesim_image.h"

namespace {

// The child's exit codes for the parent. Neither is 0 or 1, the usual results of a gtest program,
// so a child that skips its test or ends before the final ExitProcess cannot pass for a success.
enum { CHILD_PASSED = 42, CHILD_FAILED = 43 };

// --- the child ------------------------------------------------------------------

FILE* child_result;
int child_failures;

// Stands in for the gtest macros inside the child, whose verdict reaches the parent through
// child_result.txt and the exit code. A failed check is recorded and the child goes on, so one run
// lists several failures, but code after a check must cope with the condition being false.
void check(bool ok, const char* what)
{
    if (!ok) {
        fprintf(child_result, "failed: %s\n", what);
        // Flushed at once, so the line survives if a later step crashes the child before fclose.
        fflush(child_result);
        child_failures++;
    }
}

// A manual-reset event that stays set once the late thread has run. One case can therefore wait
// for it, while others probe it with a zero timeout to see that no such thread has signalled.
HANDLE late_thread_ran;

DWORD WINAPI record_late_thread(void*)
{
    SetEvent(late_thread_ran);
    return 0;
}

// Where the simulated game is mapped; offsets from its listing are added to this to get callable
// addresses.
u8* gamesim_base;

// The invalid-parameter handler is installed through its start-up point.
int (*connected_install)();
int install_calls;

// Counts the call, then forwards to the installer saved in connected_install. check_running_system
// can so tell that start-up went through the point exactly once and that the real handler still
// got installed.
int counting_install()
{
    install_calls++;
    return connected_install();
}

// What the module's attach and first trigger do, with the mapped simulated
// game standing in for the executable's image.
bool attach_with_gamesim()
{
    test_process_attach();
    module_attach(GetModuleHandleW(nullptr));
    HMODULE sim = gamesim_load();
    if (!sim)
        return false;
    gamesim_base = (u8*)sim;
    // e_lfanew leads from the DOS header to the NT headers, whose SizeOfImage gives the length of
    // the whole mapped image.
    auto nt = (const IMAGE_NT_HEADERS64*)(gamesim_base + ((const IMAGE_DOS_HEADER*)gamesim_base)->e_lfanew);
    module_set_game_image((u64)gamesim_base, nt->OptionalHeader.SizeOfImage);
    composition_root_connect();
    // Saved and wrapped only after composition_root_connect, since the later check expects the
    // saved pointer to be the crash code's installer. Taken earlier, it would be whatever the
    // point held before connecting.
    connected_install = startup_hooks.install_invalid_parameter_handler;
    startup_hooks.install_invalid_parameter_handler = counting_install;
    // What the one-time load of the system libraries finds: no chain-load library.
    chainload_active = 0;
    late_thread_ran = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Replaces the late routine with one that only signals, so a case learns that the thread was
    // started without doing its work. The event must exist before start-up can launch the thread.
    startup_hooks.late_startup_thread = record_late_thread;
    return true;
}

// All ones means the attributes could not be read, which keeps a missing file apart from an empty
// one of size 0. The two halves are joined: high 1 and low 5 give 4294967301.
u64 file_size(const wchar_t* path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data))
        return ~0ull;
    return ((u64)data.nFileSizeHigh << 32) | data.nFileSizeLow;
}

bool starts_with_utf16_mark(const wchar_t* path)
{
    u8 mark[2] = {};
    DWORD got = 0;
    // Sharing both reading and writing lets the open succeed while another handle still has the
    // file open for writing.
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    ReadFile(h, mark, 2, &got, nullptr);
    CloseHandle(h);
    // FF FE is the little-endian UTF-16 byte order mark. A file shorter than two bytes fails on
    // the count, so the zeroed buffer is not taken for content.
    return got == 2 && mark[0] == 0xFF && mark[1] == 0xFE;
}

// Expects a successful host_startup and no shutdown yet: it reads process-wide state that the
// later steps of child_run change.
void check_running_system(MainState* ms)
{
    check(ms->state_ready == 1, "state_ready");
    u64 marker = 0;
    memcpy(&marker, game_image_marker(), 8);
    check(marker == 0x9090909090909090ull, "the marker is placed");
    // Six pointers make 48 bytes in this 64-bit process, the size the marker cases use for the
    // whole block. The order of the pointers is part of what is checked.
    const void* published[6];
    memcpy(published, game_image_record_block(), sizeof published);
    check(published[0] == ms && published[1] == combat_state_get() && published[2] == name_queue_get() &&
              published[3] == panel_registry && published[4] == msglog_get() && published[5] == heap_process,
          "the host record block publishes the global records");
    // The thread runs independently of host_startup, so it gets up to ten seconds; if the event is
    // already set the wait returns at once.
    check(WaitForSingleObject(late_thread_ran, 10000) == WAIT_OBJECT_0, "the late start-up thread ran");
    check(ms->missing_patterns[0] == 0 && ms->missing_patterns[1] == 0, "every pattern found in the game");
    check(ms->present_site_hooked == 1, "the Present call site is hooked");
    // Holds only under Wine, as does the "detected wine" log line the parent expects, so this case
    // has to be run there.
    check(min_timer_delay == 200 && ms->wine_version, "Wine detected");
    check(ms->pool_block_bytes >= 16384 && ms->pool_block_bytes <= 524288, "pool block budget");
    check(ms->settings.font_size == 13 && ms->settings.window_fastclose == 1, "the settings were loaded");
    check(starts_with_utf16_mark(ms->settings_file_path), "the settings file is made as UTF-16");
    // In the table check below, index 83 gives 10 * 83 + 100 = 930 and index 84 is still 0, so 83
    // is the last level filled. These whole numbers are exact as floats, which makes == usable.
    CombatState* cs = combat_state_get();
    // The simulated game's level scale 0 is 10 * level + 100.
    check(cs->level_table[0] == 100.0f && cs->level_table[83] == 930.0f && cs->level_table[84] == 0.0f,
          "the level table");
    check(cs->none_agent && cs->none_agent->master == cs->none_agent && cs->self == cs->none_agent,
          "the sentinel agents");

    ImGuiContext* context = ImGui::GetCurrentContext();
    // The next check tests context again because a failed check does not stop the child, and
    // HeapValidate with a null block would examine the whole heap and could succeed without any
    // context.
    check(context != nullptr, "the ImGui context exists");
    // Made by the counted heap: a block of the process heap.
    check(context && HeapValidate(GetProcessHeap(), 0, context), "the ImGui context comes from the process heap");
    ImGuiIO& io = ImGui::GetIO();
    // -1 is ImGui's value for a key without a mapping; Insert and Space are expected to stay that
    // way.
    check(io.KeyMap[ImGuiKey_Tab] == VK_TAB && io.KeyMap[ImGuiKey_PageUp] == VK_PRIOR &&
              io.KeyMap[ImGuiKey_Z] == 'Z' && io.KeyMap[ImGuiKey_Insert] == -1 && io.KeyMap[ImGuiKey_Space] == -1,
          "the key map");
    // The first comparison is of pointers, not text: ImGui keeps the pointer it is given, so the
    // path must live in storage that lasts as long as the context, here MainState.
    check(io.IniFilename == ms->imgui_ini_path && strstr(ms->imgui_ini_path, "\\addons\\ostrel\\ostrel_imgui.ini"),
          "the ImGui layout file");
    check(hook_targets[HOOK_GAME_SHUTDOWN] == hook_game_shutdown && hook_targets[HOOK_FRAME_END] != nullptr,
          "the hook slots are connected");
    check(proxy_host_startup == host_startup && thread_attach_routine, "the composition root connected start-up");
    // Three facts together: the point was connected to the crash code's installer, it was called
    // once, and the C runtime now reports that code's handler as the current one.
    check(connected_install == crash_invalid_parameter_handler_install && install_calls == 1 &&
              _get_invalid_parameter_handler() == crash_on_invalid_crt_parameter,
          "start-up installed the crash code's invalid-parameter handler through its point");
    check(!msglog_line_prev(msglog_get(), MSGLOG_ERRORS, nullptr, nullptr), "no in-game error line");
}

// The game's shutdown routine runs through its detour.
void run_game_shutdown(MainState* ms)
{
    // The threads are started first so that the game's shutdown has something running to stop;
    // otherwise the checks on their handles and their end would prove little.
    check(runtime_threads_start(ms, nullptr) == 1, "the three threads start");
    GamesimListing listing = gamesim_read_listing();
    u32 rva = listing.functions["sim_game_shutdown"];
    check(rva != 0, "the listing names the shutdown routine");
    // An offset of 0 would make the call below land on the image's base, where its headers lie
    // instead of code.
    if (!rva)
        return;
    ((void (*)())(gamesim_base + rva))();
    check(ms->overlay_hidden == 1, "the overlay is hidden for good");
    check(ms->worker_thread_handle == INVALID_HANDLE_VALUE && ms->tick_thread_10ms_handle == INVALID_HANDLE_VALUE &&
              ms->tick_thread_100ms_handle == INVALID_HANDLE_VALUE,
          "the thread handles are -1");
    // The handles have been replaced by -1 by now, so the end of the threads is awaited through
    // this function and not through MainState.
    check(runtime_threads_wait_ended(20000) == 1, "the three threads end");
}

// The second host_game_exit must add nothing: the parent expects five log lines with one "game
// exit" at the end, and a repeated line would make six.
void child_run(MainState* ms)
{
    host_startup();
    check_running_system(ms);
    run_game_shutdown(ms);
    host_game_exit(ms);
    check(ms->state_ready == 0 && ms->log_file == INVALID_HANDLE_VALUE, "the game exit closes the log");
    host_game_exit(ms);
}

// A frame was drawn: the session's settings and the ImGui layout are saved.
void child_exit_after_a_frame(MainState* ms)
{
    host_startup();
    check(ms->state_ready == 1, "state_ready");
    std::wstring imgui_file = std::wstring(ms->addon_folder) + L"\\ostrel_imgui.ini";
    // Measured after start-up has made the file and before the setting changes, so growth beyond
    // this size comes from the exit.
    u64 settings_size = file_size(ms->settings_file_path);
    // Removed first, so that finding the layout file afterwards shows that the exit wrote it.
    DeleteFileW(imgui_file.c_str());
    ms->settings.slowva = 1;
    // A nonzero count stands for a drawn frame; nothing is actually presented here.
    ms->present_count = 1;
    host_game_exit(ms);
    check(file_size(ms->settings_file_path) > settings_size, "the settings are saved");
    // The default is 0, so a result of 1 can only have been read from the file.
    check(GetPrivateProfileIntW(L"session", L"slowva", 0, ms->settings_file_path) == 1, "the changed setting is saved");
    check(file_size(imgui_file.c_str()) != ~0ull, "the ImGui layout is written");
    check(ms->log_file == INVALID_HANDLE_VALUE, "the log is closed");
}

// A file stands where the add-on folder belongs: the folder, the log file and
// the settings files cannot be made; each says so in game and start-up goes on.
void child_folder_blocked(MainState* ms)
{
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    // Overwrites the program's name behind the last backslash, turning "...\game.exe" into
    // "...\addons".
    wcscpy(wcsrchr(path, L'\\') + 1, L"addons");
    HANDLE blocker = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    check(blocker != INVALID_HANDLE_VALUE, "the blocking file is made");
    // The handle is not needed further: the file's name alone keeps a folder of that name from
    // being made.
    CloseHandle(blocker);
    host_startup();
    check(ms->state_ready == 1, "start-up went on");
    check(ms->log_file == INVALID_HANDLE_VALUE, "no log file");
    u32 created = 0, opened = 0, other = 0;
    MessageLine* top = msglog_line_prev(msglog_get(), MSGLOG_ERRORS, nullptr, nullptr);
    // Walks back from the line first returned, passing both the current line and that first one,
    // and stops at null or at an empty text. The compared lengths 40 and 43 reach up to and
    // including the opening quote, so the path that follows does not matter.
    for (MessageLine* l = top; l && l->text[0]; l = msglog_line_prev(msglog_get(), MSGLOG_ERRORS, l, top)) {
        if (strncmp(l->text, "<c=#FF6060>error</c>: failed to create \"", 40) == 0)
            created++;
        else if (strncmp(l->text, "<c=#FF6060>error</c>: failed to open file \"", 43) == 0)
            opened++;
        else
            other++;
    }
    // Two lines of each kind are expected and no others, four in all, so a message given twice
    // fails as surely as one left out.
    check(created == 2, "the folder and the log file say they could not be made");
    check(opened == 2, "both settings files say they could not be opened");
    check(other == 0, "no other error line");
}

void child_marker_in_use(MainState* ms)
{
    // Neither zero nor 0x90 bytes, so the place counts as used by something else. All eight
    // differ, so even a partial overwrite shows in the comparison after start-up.
    const u8 other[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    code_write(other, game_image_marker(), 8);
    host_startup();
    check(ms->state_ready == 0, "a plain forwarder");
    check(memcmp(game_image_marker(), other, 8) == 0, "the marker place is left as it was");
    const u8 zero[48] = {};
    check(memcmp(game_image_record_block(), zero, 48) == 0, "no host record block");
    // A zero timeout only asks for the event's state at this moment and does not wait.
    check(WaitForSingleObject(late_thread_ran, 0) == WAIT_TIMEOUT, "no late start-up thread");
    check(ImGui::GetCurrentContext() == nullptr, "no ImGui context");
    // The hook slots are filled by composition_root_connect in the child's set-up, so they are
    // connected even though start-up declined. The missing patterns read 0 here because nothing
    // was looked for.
    check(hook_targets[HOOK_FRAME_END] != nullptr && ms->missing_patterns[0] == 0 && !ms->present_site_hooked,
          "no scan and no hook");
    // Exit is called even though start-up declined; the parent then checks that it wrote no "game
    // exit" line.
    host_game_exit(ms);
}

// Another copy of the system started first: it placed the marker, published
// its records and keeps the log file open, writing into it.
void child_marker_already_there(MainState* ms)
{
    const u8 nops[8] = {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
    code_write(nops, game_image_marker(), 8);
    // A recognisable filling that cannot be mistaken for an empty block or for real record
    // pointers; it must come through start-up unchanged.
    u8 first_copy_records[48];
    memset(first_copy_records, 0xAB, sizeof first_copy_records);
    code_write(first_copy_records, game_image_record_block(), 48);
    wchar_t folder[MAX_PATH];
    GetModuleFileNameW(nullptr, folder, MAX_PATH);
    *wcsrchr(folder, L'\\') = 0;
    std::wstring addon = std::wstring(folder) + L"\\addons\\ostrel";
    // CreateDirectoryW makes only the last part of a path, so "addons" has to exist before
    // "ostrel" inside it.
    CreateDirectoryW((std::wstring(folder) + L"\\addons").c_str(), nullptr);
    CreateDirectoryW(addon.c_str(), nullptr);
    check(logfile_open((addon + L"\\ostrel.log").c_str()) == 1, "the first copy opens the log");
    // One process plays both copies and they share one MainState, so the first copy's handle is
    // kept aside before start-up puts its own in the same field.
    HANDLE first_copy_log = ms->log_file;
    logfile_write_line("first copy: running", 0);

    host_startup();
    check(ms->state_ready == 0, "the second copy stays a plain forwarder");
    // The add-on folder was there already: no error for it.
    check(!msglog_line_prev(msglog_get(), MSGLOG_ERRORS, nullptr, nullptr), "no in-game error line");
    check(memcmp(game_image_record_block(), first_copy_records, 48) == 0, "the first copy's records stay published");
    check(WaitForSingleObject(late_thread_ran, 0) == WAIT_TIMEOUT, "no late start-up thread");
    HANDLE second_copy_log = ms->log_file;
    // The handles are swapped to let the two copies write in turn. The first copy writes after
    // start-up has opened the file again, and the second after that; the parent finds both lines
    // in this order only if neither handle overwrites what the other wrote.
    ms->log_file = first_copy_log;
    logfile_write_line("first copy: still running", 0);
    ms->log_file = second_copy_log;
    logfile_write_line("second copy: after it", 0);
    host_game_exit(ms);
}

// Serves as the child's main program. In an ordinary run the variable is absent and the test skips
// itself; in a child it ends the process directly, so control does not return to gtest.
TEST(StartupChild, Run)
{
    const char* action = getenv("OSTREL_STARTUP_CHILD");
    if (!action)
        GTEST_SKIP() << "runs only as the child of the start-up tests";
    // A relative name, so the file lands in the game folder that run_child passes to run_program
    // and reads back from.
    child_result = fopen("child_result.txt", "w");
    MainState* ms = main_state_get();
    if (!child_result || !attach_with_gamesim())
        ExitProcess(CHILD_FAILED);
    if (strcmp(action, "run") == 0)
        child_run(ms);
    else if (strcmp(action, "exit-after-frame") == 0)
        child_exit_after_a_frame(ms);
    else if (strcmp(action, "folder-blocked") == 0)
        child_folder_blocked(ms);
    else if (strcmp(action, "marker-in-use") == 0)
        child_marker_in_use(ms);
    else if (strcmp(action, "marker-there") == 0)
        child_marker_already_there(ms);
    else
        check(false, "known action");
    // Closed before ExitProcess, so the results are complete on disk before the parent reads them.
    fclose(child_result);
    ExitProcess(child_failures ? CHILD_FAILED : CHILD_PASSED);
}

// --- the parent -----------------------------------------------------------------

struct ChildRun {
    // CHILD_PASSED only if the child reached its end with no failed check.
    int code;
    // One line for each failed check, empty when all held.
    std::vector<std::string> result;
    std::vector<std::string> log;
};

// Builds a fresh game folder, runs one case in it and copies the results into memory while the
// folder object still exists. The action must be one of the names StartupChild.Run compares with;
// another is reported as a failed check.
ChildRun run_child(const char* action)
{
    TempGameFolder folder(L"startup");
    EXPECT_TRUE(folder.add(L"startup_test.exe", L"game.exe"));
    EXPECT_TRUE(folder.add(L"gamesim.exe", L"gamesim.exe"));
    EXPECT_TRUE(folder.add(L"gamesim_sites.txt", L"gamesim_sites.txt"));
    // The child inherits this process's environment, so the variable is set before the start and
    // removed afterwards by passing nullptr.
    SetEnvironmentVariableA("OSTREL_STARTUP_CHILD", action);
    ChildRun run;
    // The filter matters: the copied program also contains the parent tests, and without it the
    // child would run those and start children of its own.
    run.code = run_program(folder.path + L"game.exe", L"--gtest_filter=StartupChild.Run", folder.path);
    SetEnvironmentVariableA("OSTREL_STARTUP_CHILD", nullptr);
    run.result = read_lines(folder.path + L"child_result.txt");
    run.log = folder.addon_log();
    return run;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const std::string& l : lines)
        all += l + "\n";
    return all;
}

// Each line after its time stamp "YYYY-MM-DD HH:MM:SS.mmm: ".
std::vector<std::string> texts(const std::vector<std::string>& log)
{
    std::vector<std::string> out;
    // The stamp fills indexes 0 to 22, so a colon stands at 23, a space at 24 and the text begins
    // at 25. A line of another shape keeps its content behind "(unstamped) ", which makes an exact
    // comparison fail visibly.
    for (const std::string& line : log)
        out.push_back(line.size() > 25 && line[23] == ':' ? line.substr(25) : "(unstamped) " + line);
    return out;
}

bool begins(const std::string& text, const char* prefix)
{
    // Searching backwards from position 0 can match only at the very start, so the rest of the
    // text is not scanned.
    return text.rfind(prefix, 0) == 0;
}

TEST(Startup, RunsInOrderWithItsLogLinesThenShutsDownAndExitsOnce)
{
    ChildRun run = run_child("run");
    EXPECT_EQ(run.code, CHILD_PASSED) << joined(run.result);
    std::vector<std::string> t = texts(run.log);
    // Fatal, because the fixed indexes below need all five lines; the exact count also rules out
    // extra warnings and a second exit line.
    ASSERT_EQ(t.size(), 5u) << joined(run.log);
    EXPECT_EQ(t[0], "info: build 20241226.171818-556-x64");
    EXPECT_TRUE(begins(t[1], "info: in process ") && t[1].find("\\game.exe, 0x150001000-0x") != std::string::npos)
        << t[1];
    // Started in-process without a proxy export: the add-on path.
    EXPECT_TRUE(begins(t[2], "info: as addon ") && t[2].find("\\game.exe, 0x") != std::string::npos) << t[2];
    EXPECT_TRUE(begins(t[3], "info: detected wine ")) << t[3];
    EXPECT_EQ(t[4], "info: game exit");
}

TEST(Startup, GameExitAfterADrawnFrameSavesTheSession)
{
    ChildRun run = run_child("exit-after-frame");
    EXPECT_EQ(run.code, CHILD_PASSED) << joined(run.result);
    std::vector<std::string> t = texts(run.log);
    // Fatal, since back() on an empty vector is undefined.
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back(), "info: game exit");
}

TEST(Startup, FilesThatCannotBeMadeGiveInGameErrorLinesAndStartUpGoesOn)
{
    ChildRun run = run_child("folder-blocked");
    EXPECT_EQ(run.code, CHILD_PASSED) << joined(run.result);
    // No log can exist, as a plain file occupies the name of its parent folder; the messages were
    // checked inside the child.
    EXPECT_TRUE(run.log.empty());
}

TEST(Startup, MarkerPlaceInUseLeavesAPlainForwarder)
{
    ChildRun run = run_child("marker-in-use");
    EXPECT_EQ(run.code, CHILD_PASSED) << joined(run.result);
    std::vector<std::string> t = texts(run.log);
    ASSERT_FALSE(t.empty());
    // Being last, the warning also shows that neither the rest of start-up nor the exit logged
    // anything after it.
    EXPECT_EQ(t.back(), "warning: client modification status unknown") << joined(run.log);
    EXPECT_EQ(count_lines(t, "game exit"), 0);
}

TEST(Startup, SecondCopyAddsItsLinesBehindTheRunningCopysAndKeepsItsRecords)
{
    ChildRun run = run_child("marker-there");
    EXPECT_EQ(run.code, CHILD_PASSED) << joined(run.result);
    std::vector<std::string> t = texts(run.log);
    ASSERT_GE(t.size(), 5u) << joined(run.log);
    EXPECT_EQ(t.front(), "first copy: running");
    // The build line directly behind the first copy's line shows that the second open kept the
    // existing content.
    EXPECT_EQ(t[1], "info: build 20241226.171818-556-x64");
    int modified = find_line(t, "error: client already modified");
    // Only the two lines written after start-up may follow the refusal. With the minimum of five
    // lines it stands at index 5 - 3 = 2; further start-up lines would come between the build line
    // and it.
    EXPECT_EQ(modified, (int)t.size() - 3) << joined(run.log);
    EXPECT_EQ(t[t.size() - 2], "first copy: still running");
    EXPECT_EQ(t.back(), "second copy: after it");
    EXPECT_EQ(count_lines(t, "game exit"), 0);
}

// Copies triggered on several threads at the same moment (a proxy and a
// loader, or two proxy names) claim the marker together: the claim is one
// step, so of a free place exactly one of them takes it and every other sees
// a copy already there; a place in use stays as it was.
TEST(Startup, OfCopiesClaimingTheMarkerAtOnceExactlyOneTakesAFreePlace)
{
    enum { PAGES = 2, THREADS = 8, ROUNDS = 50 };
    // module_set_game_image replaces these process-wide values, so they are saved here and put
    // back at the end for the tests that follow.
    const u64 saved_start = game_code_start, saved_size = game_code_size;
    // Read-only, as a game image's last page is: the claim makes it writable.
    u8* image = (u8*)VirtualAlloc(nullptr, PAGES * 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY);
    ASSERT_NE(image, nullptr);
    module_set_game_image((u64)image, PAGES * 4096);
    const u64 nops = 0x9090909090909090ull, other = 0x8877665544332211ull;
    // In each row the three counts add up to THREADS, so every claim is accounted for: 1 + 7 + 0,
    // 0 + 8 + 0 and 0 + 0 + 8.
    const struct {
        const char* what;
        u64 before;
        u32 placed, there, in_use;
        u64 after;
    } cases[] = {
        {"a free place", 0, 1, THREADS - 1, 0, nops},
        {"a copy already there", nops, 0, THREADS, 0, nops},
        {"a place something else uses", other, 0, 0, THREADS, other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (u32 round = 0; round < ROUNDS; round++) {
            // Each round starts from the same content; without this, a free place would already
            // hold the marker from the second round on.
            ASSERT_TRUE(code_write(&c.before, game_image_marker(), 8));
            // A starting gate: each thread counts itself in and spins until go is set, so the
            // claims overlap as closely as possible. Without it an early thread could finish
            // before the next was created.
            std::atomic<u32> waiting{0};
            std::atomic<bool> go{false};
            u32 states[THREADS] = {};
            std::vector<std::thread> copies;
            for (u32 t = 0; t < THREADS; t++)
                copies.emplace_back([&, t] {
                    waiting++;
                    while (!go.load())
                        YieldProcessor();
                    // Each thread writes only its own element and the array is read after the
                    // joins, so it needs no lock.
                    states[t] = host_claim_marker();
                });
            while (waiting.load() < THREADS)
                std::this_thread::yield();
            go = true;
            for (std::thread& t : copies)
                t.join();
            u32 counts[3] = {};
            // An unexpected state of 3 or more is counted in the last slot, which keeps the index
            // inside the array.
            for (u32 state : states)
                counts[state < 3 ? state : 2]++;
            u64 after = 0;
            memcpy(&after, game_image_marker(), 8);
            ASSERT_EQ(counts[MARKER_PLACED], c.placed) << "round " << round;
            ASSERT_EQ(counts[MARKER_ALREADY_THERE], c.there) << "round " << round;
            ASSERT_EQ(counts[MARKER_PLACE_IN_USE], c.in_use) << "round " << round;
            ASSERT_EQ(after, c.after) << "round " << round;
        }
    }
    // An image of address 0 and size 0 stands for no game; the claim must then answer without
    // writing. This comes before the saved values are restored.
    module_set_game_image(0, 0);
    EXPECT_EQ(host_claim_marker(), (u32)MARKER_PLACE_IN_USE) << "no image: no place to write into";
    game_code_start = saved_start;
    game_code_size = saved_size;
    // MEM_RELEASE frees the whole reservation and requires a size of 0.
    VirtualFree(image, 0, MEM_RELEASE);
}

} // namespace
