// The crash finish with its process start, wait and thread end put in the
// test's hands (no message process is started, nothing is opened), the
// message's command line, and the checks of the message entry.
#include <gtest/gtest.h>
#include <windows.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include "crash/crash_finish.h"
#include "foundation/log_file.h"
#include "foundation/main_state.h"
#include "tests/support/game_folder.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

std::wstring system_folder()
{
    wchar_t folder[MAX_PATH];
    GetSystemDirectoryW(folder, MAX_PATH);
    return folder;
}

// Joins the lines with a plain newline after each, so the result doesn't depend on how the last
// line of the file ends.
std::string file_text(const std::wstring& path)
{
    std::string all;
    for (const std::string& l : read_lines(path))
        all += l + "\n";
    return all;
}

// Keeps copies of both strings, so a test can look at them after crash_finish has returned and its
// buffers are gone.
struct Started {
    std::wstring program;
    std::wstring command;
};
std::vector<Started> started;
// Atomic because crash_finish is called from several threads at once in some tests. The list above
// has no lock and relies on a single thread getting as far as starting the message.
std::atomic<u32> ended_threads;
// Runs inside the fake wait, so a test can act at the moment the first thread is waiting for the
// message process.
void (*while_waiting)();
std::atomic<u32> saves_left;

int fake_start(const wchar_t* program, wchar_t* command, HANDLE* process)
{
    started.push_back({program, command});
    *process = CreateEventW(nullptr, TRUE, TRUE, nullptr); // something the finish can close
    return 1;
}
void fake_wait(HANDLE)
{
    if (while_waiting)
        while_waiting();
}
// Counts and returns, unlike a real thread end. The losing thread then leaves crash_finish
// normally and can be joined.
void fake_end_thread(u32) { ended_threads++; }
// Read afresh on each call, so a test can end a save from another thread while the finish is
// waiting.
u32 fake_saves() { return saves_left; }

class CrashFinishTest : public testing::Test {
protected:
    MainState* ms = main_state_get();
    TempGameFolder folder{L"crash_finish"};
    std::wstring addon_folder, crash_log, module_path;
    LogCapture file;
    void SetUp() override
    {
        addon_folder = folder.path + L"addons";
        CreateDirectoryW(addon_folder.c_str(), nullptr);
        crash_log = addon_folder + L"\\ostrel_lastcrash.log";
        module_path = folder.path + L"d3d11.dll";
        // The main state gets raw pointers into the fixture's strings. These must not be changed
        // or reallocated while a test runs, and TearDown clears the pointers before the strings
        // are destroyed.
        ms->addon_folder = &addon_folder[0];
        ms->module_path = &module_path[0];
        ms->settings = {};
        ASSERT_TRUE(log_capture_open(&file, "crash_finish"));
        ms->log_file_path = file.path;
        // Replaces everything that would reach outside the test. The final value is the longest
        // wait for saves in milliseconds, long enough that only the test of the bound runs into
        // it.
        crash_finish_points = {fake_start, fake_wait, fake_end_thread, fake_saves, 10000};
        // This marks the finish as taken. It has to go back to 0 before each new finish, or the
        // call would be treated as a second crashing thread and start no message.
        crash_finishing = 0;
        started.clear();
        ended_threads = 0;
        while_waiting = nullptr;
        saves_left = 0;
    }
    void TearDown() override
    {
        ms->addon_folder = nullptr;
        ms->module_path = nullptr;
        ms->log_file_path = nullptr;
        crash_finishing = 0;
        log_capture_end(&file);
    }
    std::wstring expected_command(const std::wstring& argument)
    {
        // The form rundll32 expects: its own path, the module, a comma directly followed by the
        // export's name, then the argument. The quotes keep paths with spaces in one piece.
        return L"\"" + system_folder() + L"\\rundll32.exe\" \"" + module_path + L"\",c_exceptionerrormsg \"" + argument
               + L"\"";
    }
};

TEST_F(CrashFinishTest, KeepsTheLogAsTheCrashLogAndStartsTheMessageOnIt)
{
    logfile_printf("error: intercepted qdr assertion fail \"a\", file \"b\", line 1");
    logfile_printf_plain("\t---- registers ----\n");
    // Taken before the finish, so both the kept copy and the closed log can be compared with what
    // was written up to the crash.
    std::string at_crash = log_capture_text(&file);
    crash_finish();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].program, system_folder() + L"\\rundll32.exe") << "by its full path";
    EXPECT_EQ(started[0].command, expected_command(crash_log));
    EXPECT_EQ(file_text(crash_log), at_crash);
    // The finish closes the log and leaves the invalid handle behind, which is how later log lines
    // come to be dropped.
    EXPECT_EQ(ms->log_file, INVALID_HANDLE_VALUE);
    logfile_printf("info: after the finish");
    EXPECT_EQ(log_capture_text(&file), at_crash) << "later lines are dropped";
    EXPECT_EQ(file_text(crash_log), at_crash);
}

TEST_F(CrashFinishTest, FailInPlaceOfThePathWhenTheLogIsNotToBeOpenedOrNotKept)
{
    // With this setting the user is not to be shown the log, so the message gets the word "fail"
    // instead of a path.
    ms->settings.ignore_error_log = 1;
    crash_finish();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].command, expected_command(L"fail"));
    // The last 7 characters are a space, a quote, the four letters and a quote, which pins the end
    // of the command without using the helper.
    EXPECT_EQ(started[0].command.substr(started[0].command.size() - 7), L" \"fail\"");
    EXPECT_NE(GetFileAttributesW(crash_log.c_str()), INVALID_FILE_ATTRIBUTES) << "the crash log is kept all the same";

    // No log file open: nothing to keep.
    crash_finishing = 0;
    started.clear();
    ms->settings.ignore_error_log = 0;
    // The first finish has closed the log, so this second one has no source to copy. Deleting the
    // earlier crash log first makes its absence afterwards proof that none was written.
    DeleteFileW(crash_log.c_str());
    crash_finish();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].command, expected_command(L"fail"));
    EXPECT_EQ(GetFileAttributesW(crash_log.c_str()), INVALID_FILE_ATTRIBUTES);
}

// A second thread that crashes while the first one shows the message ends
// itself without a second message.
TEST_F(CrashFinishTest, ASecondCrashingThreadGivesNoSecondMessage)
{
    // The join happens inside the first thread's wait, so the second call must return without
    // waiting for the first, or the two would block each other for good.
    while_waiting = [] {
        std::thread second([] { crash_finish(); });
        second.join();
    };
    crash_finish();
    EXPECT_EQ(started.size(), 1u);
    EXPECT_EQ(ended_threads, 1u);

    // Two threads that reach the finish at the same moment: one message.
    while_waiting = nullptr;
    // A race shows only now and then, so it is tried 50 times, with the flag and both records
    // reset for each round.
    for (int round = 0; round < 50; round++) {
        crash_finishing = 0;
        started.clear();
        ended_threads = 0;
        std::atomic<u32> ready{0};
        auto racer = [&ready] {
            ready++;
            // Each thread spins until both have arrived, which brings their calls to crash_finish
            // as close together as possible.
            while (ready < 2)
                YieldProcessor();
            crash_finish();
        };
        std::thread a(racer), b(racer);
        a.join();
        b.join();
        ASSERT_EQ(started.size(), 1u) << "round " << round;
        ASSERT_EQ(ended_threads, 1u) << "round " << round;
    }
}

TEST_F(CrashFinishTest, WaitsBoundedForSavesOnOtherThreadsBeforeTheLogCloses)
{
    saves_left = 1;
    std::atomic<bool> done{false};
    // The finish blocks while a save is left, so it runs on its own thread and this one can watch
    // it and then release it.
    std::thread finishing([&done] {
        crash_finish();
        done = true;
    });
    // 300 ms is far below the bound of 10000 set in SetUp, so a finish that is done by now did not
    // wait for the save.
    Sleep(300);
    EXPECT_FALSE(done) << "a save still runs";
    EXPECT_NE(ms->log_file, INVALID_HANDLE_VALUE) << "its lines can still reach the log";
    saves_left = 0;
    finishing.join();
    EXPECT_EQ(started.size(), 1u);

    // A save that never ends holds the finish only for the bound.
    crash_finishing = 0;
    started.clear();
    saves_left = 1;
    // The save count stays at 1 from here on, so only this shorter bound can let the finish go on.
    crash_finish_points.save_wait_ms = 400;
    DWORD start = GetTickCount();
    crash_finish();
    // The limit is 350 and not 400 because GetTickCount advances in coarse steps and can show less
    // time than has passed. The unsigned subtraction also holds if the counter wraps.
    EXPECT_GE(GetTickCount() - start, 350u);
    EXPECT_EQ(started.size(), 1u);
}

TEST(CrashMessageCommandLine, FullRundllPathTheModuleAndTheQuotedArgument)
{
    wchar_t out[CRASH_COMMAND_CHARS];
    ASSERT_TRUE(crash_message_command_line(L"C:\\windows\\system32", L"C:\\Games\\Q\\d3d11.dll",
                                           L"C:\\Games\\Q\\addons\\ostrel\\ostrel_lastcrash.log", 0, out, CRASH_COMMAND_CHARS));
    EXPECT_STREQ(out, L"\"C:\\windows\\system32\\rundll32.exe\" \"C:\\Games\\Q\\d3d11.dll\",c_exceptionerrormsg "
                      L"\"C:\\Games\\Q\\addons\\ostrel\\ostrel_lastcrash.log\"");
    // The 1 asks for "fail" in place of the path, although a valid path is given.
    ASSERT_TRUE(crash_message_command_line(L"C:\\windows\\system32", L"C:\\Q\\d3d11.dll", L"C:\\x.log", 1, out,
                                           CRASH_COMMAND_CHARS));
    EXPECT_STREQ(out, L"\"C:\\windows\\system32\\rundll32.exe\" \"C:\\Q\\d3d11.dll\",c_exceptionerrormsg \"fail\"");
    EXPECT_FALSE(crash_message_command_line(L"C:\\windows\\system32", L"C:\\Q\"\\d3d11.dll", L"C:\\x.log", 0, out,
                                            CRASH_COMMAND_CHARS))
        << "a quote would end the argument";
    // The quoted program takes 34 characters, the space 1 and the quoted module 16, which is 51
    // already. With room for 40 the function must refuse and not hand out a cut command.
    EXPECT_FALSE(crash_message_command_line(L"C:\\windows\\system32", L"C:\\Q\\d3d11.dll", L"C:\\x.log", 0, out, 40));
    wchar_t program[MAX_PATH];
    ASSERT_TRUE(crash_message_program(program, MAX_PATH));
    EXPECT_EQ(std::wstring(program), system_folder() + L"\\rundll32.exe");
}

TEST(CrashMessageEntry, TheModuleExportsTheNarrowAndTheWideEntry)
{
    // The full path matters: by its bare name, Windows could load the system's own d3d11.dll,
    // which lacks these exports.
    HMODULE module = LoadLibraryW(beside_this_program(L"d3d11.dll").c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_NE(GetProcAddress(module, "c_exceptionerrormsg"), nullptr);
    EXPECT_NE(GetProcAddress(module, "c_exceptionerrormsgW"), nullptr) << "the one rundll32 prefers";
    FreeLibrary(module);
}

// --- the message entry ------------------------------------------------------------------

u32 boxes;
std::vector<std::wstring> opened;
void fake_box() { boxes++; }
int fake_open(const wchar_t* path)
{
    opened.push_back(path);
    // An arbitrary value that the entry must hand back unchanged, which shows that the result came
    // from the open action.
    return 42;
}
const CrashMessageActions fake_actions = {fake_box, fake_open};

class CrashMessageTest : public testing::Test {
protected:
    TempGameFolder folder{L"crash_message"};
    std::wstring log;
    void SetUp() override
    {
        log = folder.path + L"ostrel_lastcrash.log";
        HANDLE h = CreateFileW(log.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        CloseHandle(h);
        CreateDirectoryW((folder.path + L"sub").c_str(), nullptr);
        // A folder with the crash log's exact name, so a check that looks only at the name and at
        // existence would wrongly accept it.
        CreateDirectoryW((folder.path + L"sub\\ostrel_lastcrash.log").c_str(), nullptr);
        // An existing file with another name, so its refusal can only come from the name.
        HANDLE other = CreateFileW((folder.path + L"other.log").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        CloseHandle(other);
        boxes = 0;
        opened.clear();
    }
};

TEST_F(CrashMessageTest, OpensOnlyAnExistingLocalCrashLogByItsAbsolutePath)
{
    wchar_t path[MAX_PATH];
    std::wstring folder_no_slash = folder.path.substr(0, folder.path.size() - 1);
    // One pair of quotes and outer spaces are accepted, and case does not matter. The forms with
    // "sub\..\" and ".\" lead to the real crash log but are refused, so reaching the right file is
    // not enough: the path itself must be plain, absolute and on a drive. Relative, server,
    // device, stream and forward-slash forms fail too.
    struct Case {
        std::wstring argument;
        bool allowed;
    } cases[] = {
        {L"\"" + log + L"\"", true},
        {log, true},
        {L"  \"" + log + L"\" ", true},
        {folder.path + L"OSTREL_LASTCRASH.LOG", true},
        {folder.path + L"other.log", false},
        {folder.path + L"missing\\ostrel_lastcrash.log", false},
        {folder.path + L"sub\\ostrel_lastcrash.log", false},
        {folder.path + L"sub\\..\\ostrel_lastcrash.log", false},
        {folder.path + L".\\ostrel_lastcrash.log", false},
        {log + L":stream", false},
        {log + L"\\", false},
        {L"ostrel_lastcrash.log", false},
        {L"addons\\ostrel\\ostrel_lastcrash.log", false},
        {L"\\\\server\\share\\ostrel_lastcrash.log", false},
        {L"\\\\?\\" + log, false},
        {L"\\\\.\\" + log, false},
        {L"\\ostrel_lastcrash.log", false},
        {L"http://example.com/ostrel_lastcrash.log", false},
        {L"C:/x/ostrel_lastcrash.log", false},
        {L"\"C:\\x\\ostrel_lastcrash.log\" \"calc.exe\"", false},
        {L"\"fail\"", false},
        {L"", false},
        {L"\"\"", false},
    };
    for (const Case& c : cases) {
        int allowed = crash_message_path_allowed(c.argument.c_str(), path);
        EXPECT_EQ(allowed != 0, c.allowed) << std::string(c.argument.begin(), c.argument.end());
        if (allowed) {
            // Compared without case, because the upper-case argument is allowed and may come back
            // in the case it was given.
            EXPECT_EQ(_wcsicmp(path, log.c_str()), 0);
        }
    }
    EXPECT_FALSE(crash_message_path_allowed(nullptr, path));
}

TEST_F(CrashMessageTest, ShowsTheBoxThenOpensTheCheckedPathOrNothing)
{
    // The result tells the outcomes apart: the open action's own value when a path is opened, 7
    // for "fail", and 0 for a refused or null argument.
    EXPECT_EQ(crash_message_run((L"\"" + log + L"\"").c_str(), &fake_actions), 42);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], log) << "the bare path, without its quotes";
    EXPECT_EQ(crash_message_run(L"\"fail\"", &fake_actions), 7);
    EXPECT_EQ(crash_message_run((folder.path + L"other.log").c_str(), &fake_actions), 0);
    EXPECT_EQ(crash_message_run(L"\"cmd.exe\"", &fake_actions), 0);
    EXPECT_EQ(crash_message_run(nullptr, &fake_actions), 0);
    EXPECT_EQ(opened.size(), 1u) << "nothing else is opened";
    // Five calls were made and one of them opened a file, so the box does not depend on whether
    // the argument is accepted.
    EXPECT_EQ(boxes, 5u) << "the box is shown every time";
}

} // namespace
