// Close-and-update: the hex argument, the game's side that starts rundll32,
// and the entry run through rundll32 against a stand-in game
// (close_update_game_program) that has loaded a signed stand-in module. The
// signed copies come from the signed_files fixture (make_signed_files.sh).
#include <gtest/gtest.h>
#include <windows.h>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>
#include "extensions/close_and_update.h"
#include "foundation/clock.h"
#include "foundation/main_state.h"
#include "tests/support/test_support.h"
#include "tests/support/game_folder.h"
#include "tests/support/update_files.h"

namespace {

// 32 lower-case hex digits, the form the decoder accepts; the refusal test shortens it or changes
// one digit.
const char DIGEST[] = "0123456789abcdef0123456789abcdef";

// The texts are copied without a length check, so they must fit the arrays of UpdateArgument.
// Nothing is validated here, which lets the refusal test build bad arguments with it.
UpdateArgument sample_argument(const wchar_t* path, const wchar_t* command_line)
{
    UpdateArgument a = {};
    a.process_id = 0x1234abcd;
    wcscpy(a.update_path, path);
    strcpy(a.digest, DIGEST);
    wcscpy(a.command_line, command_line);
    return a;
}

// Encodes and decodes arguments whose texts hold the characters most likely to break a
// comma-separated form: spaces, commas, quotes, a lone closing quote, non-ASCII letters and an
// empty command line.
TEST(UpdateArgument, RoundTripKeepsEveryFieldWhole)
{
    struct Case {
        const wchar_t* path;
        const wchar_t* command_line;
    } cases[] = {
        { L"C:\\Games\\Q\\addons\\ostrel\\d3d11.dll_update", L"\"C:\\Games\\Q\\game.exe\" -mapload" },
        // An unquoted program path with spaces, commas and quotes in the arguments.
        { L"C:\\Games\\Q R\\addons\\ostrel\\d3d11.dll_update", L"C:\\Games\\QR\\game.exe a,b \"c d\" \"" },
        { L"D:\\Spiele\\\x00fc\x4e2d,x\\d3d11.dll_update", L"" },
    };
    for (auto& c : cases) {
        UpdateArgument in = sample_argument(c.path, c.command_line);
        char text[8192];
        u32 length = update_argument_encode(&in, text, sizeof(text));
        ASSERT_GT(length, 0u);
        EXPECT_EQ(strspn(text, "0123456789abcdef,"), strlen(text)) << "hex digits and commas only";
        UpdateArgument out;
        ASSERT_EQ(update_argument_decode(text, &out), UPDATE_ARGUMENT_OK) << text;
        EXPECT_EQ(out.process_id, in.process_id);
        EXPECT_STREQ(out.update_path, in.update_path);
        EXPECT_STREQ(out.digest, in.digest);
        EXPECT_STREQ(out.command_line, in.command_line);
        // Decodes the same text again with a space and a quote on both sides, which must make no
        // difference to the result.
        std::string quoted = std::string(" \"") + text + "\" ";
        ASSERT_EQ(update_argument_decode(quoted.c_str(), &out), UPDATE_ARGUMENT_OK) << "rundll32 may keep the quotes";
        EXPECT_STREQ(out.command_line, in.command_line);
    }
    UpdateArgument in = sample_argument(cases[0].path, cases[0].command_line);
    // The path alone has 41 characters, at least 82 hex digits, so 64 bytes can't hold the
    // argument. The encoder must then return 0 and leave an empty string, not a cut-off argument
    // that could be passed on.
    char small[64];
    EXPECT_EQ(update_argument_encode(&in, small, sizeof(small)), 0u) << "too small a buffer";
    EXPECT_STREQ(small, "");
}

// Gives an empty string when the encoder returns 0, so callers see a failure as text the decoder
// refuses.
std::string encoded(const UpdateArgument& a)
{
    char text[8192];
    return update_argument_encode(&a, text, sizeof(text)) ? text : "";
}

// The old form, a decimal process id followed by the plain command line, has a result of its own
// so that it can be told from damage. In the third example "12345678" would also pass as hex, so
// what follows the comma has to decide.
TEST(UpdateArgument, RefusesTheOldFormAndDamagedFields)
{
    UpdateArgument out;
    EXPECT_EQ(update_argument_decode("\"4242,\"C:\\Games\\Q\\game.exe\" -x\"", &out), UPDATE_ARGUMENT_OLD_FORM);
    EXPECT_EQ(update_argument_decode("4242,\"C:\\Games\\game.exe\"", &out), UPDATE_ARGUMENT_OLD_FORM);
    EXPECT_EQ(update_argument_decode("\"12345678,C:\\Games\\game.exe -x\"", &out), UPDATE_ARGUMENT_OLD_FORM)
        << "an unquoted program path, eight digits of process id";

    // This argument is shown to decode first. The variants below each change one thing in it, so a
    // refusal can be put down to that change.
    UpdateArgument good = sample_argument(L"C:\\Q\\addons\\ostrel\\d3d11.dll_update", L"game.exe");
    std::string text = encoded(good);
    ASSERT_EQ(update_argument_decode(text.c_str(), &out), UPDATE_ARGUMENT_OK);
    UpdateArgument zero_id = good;
    zero_id.process_id = 0;
    UpdateArgument relative = sample_argument(L"addons\\d3d11.dll_update", L"game.exe");
    UpdateArgument not_update = sample_argument(L"C:\\Q\\addons\\ostrel\\d3d11.dll", L"game.exe");
    UpdateArgument short_digest = good;
    strcpy(short_digest.digest, "0123456789abcdef");
    UpdateArgument bad_digest = good;
    bad_digest.digest[5] = 'x';
    std::string odd = text;
    // One digit more leaves the last field with an odd number of digits, which can't be split into
    // whole bytes.
    odd.insert(odd.size() - 2, "a");
    std::string foreign = text;
    // A letter outside the hex digits, with the length and the commas left as they were.
    foreign[12] = 'g';
    // Besides the variants: nothing at all, four empty fields, one field too many and one too few.
    // Since encoded gives "" on failure and "" is itself refused, a bad field passes this test
    // whether the encoder or the decoder turns it down.
    const std::string refused[] = {
        "", ",,,", text + ",00", text.substr(0, text.rfind(',')), encoded(zero_id), encoded(relative),
        encoded(not_update), encoded(short_digest), encoded(bad_digest), odd, foreign,
    };
    for (auto& r : refused)
        EXPECT_EQ(update_argument_decode(r.c_str(), &out), UPDATE_ARGUMENT_INVALID) << r;
    EXPECT_EQ(update_argument_decode(nullptr, &out), UPDATE_ARGUMENT_INVALID);
}

// The target is the update path without its "_update" ending, and a path without that ending gives
// 0. The game arguments are what follows the program in a command line.
TEST(UpdateArgument, TargetAndGameArguments)
{
    wchar_t target[MAX_PATH];
    ASSERT_EQ(update_target_path(L"C:\\Q\\addons\\ostrel\\d3d11.dll_update", target, MAX_PATH), 1);
    EXPECT_STREQ(target, L"C:\\Q\\addons\\ostrel\\d3d11.dll");
    EXPECT_EQ(update_target_path(L"C:\\Q\\d3d11.dll", target, MAX_PATH), 0);

    // The space before the first argument is kept. A quoted program ends at its closing quote, an
    // unquoted one at the first space; with no arguments or an unclosed quote the result is an
    // empty string, not null.
    struct Case {
        const wchar_t* command_line;
        const wchar_t* arguments;
    } cases[] = {
        { L"\"C:\\Games\\Q R\\game.exe\" -mapload", L" -mapload" },
        { L"C:\\Games\\QR\\game.exe -mapload -x", L" -mapload -x" },
        { L"C:\\Games\\QR\\game.exe", L"" },
        { L"\"C:\\Games\\Q R\\game.exe\"", L"" },
        { L"\"C:\\unclosed", L"" },
    };
    for (auto& c : cases)
        EXPECT_STREQ(update_game_arguments(c.command_line), c.arguments) << c.command_line;
}

// --- the game's side -----------------------------------------------------------------

struct StartRecord {
    std::vector<std::string> steps;
    std::wstring program, text;
    int start_result = 1;
    u32 elevated = 1;
    u32 slept = 0;
} record;

void record_save() { record.steps.push_back("save"); }
void record_wait(u32) { record.steps.push_back("wait"); }
u32 record_elevated() { return record.elevated; }
// Sets error 5 (access denied) while record_process sets error 2 (file not found), so a failure
// message shows which start it came from. The error is set on success too, where it must not reach
// the caller's text.
int record_runas(const wchar_t* program, const wchar_t* parameters)
{
    record.steps.push_back("runas");
    record.program = program;
    record.text = parameters;
    SetLastError(ERROR_ACCESS_DENIED);
    return record.start_result;
}
// Gets a whole command line, the program included, where record_runas gets the parameters alone.
int record_process(const wchar_t* program, wchar_t* command_line)
{
    record.steps.push_back("process");
    record.program = program;
    record.text = command_line;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return record.start_result;
}
void record_sleep(u32 ms)
{
    record.steps.push_back("sleep");
    record.slept = ms;
}

struct StartSide : testing::Test {
    // The kept values are read while the fixture is constructed, before SetUp overwrites them. ms
    // has to stay declared above the members that read through it.
    CloseUpdateStartPoints kept = close_update_start_points;
    MainState* ms = main_state_get();
    wchar_t folder[64] = L"C:\\Games\\Q\\addons\\ostrel";
    // A writable buffer, since the module path test copies other paths into it; they must stay
    // under 64 characters.
    wchar_t module[64] = L"C:\\Games\\Q\\addons\\ostrel\\d3d11.dll";
    char digest[40] = "0123456789abcdef0123456789abcdef";
    wchar_t* kept_folder = ms->addon_folder;
    wchar_t* kept_module = ms->module_path;
    char* kept_digest = ms->update.remote_digest;
    void SetUp() override
    {
        record = StartRecord();
        close_update_start_points = { record_save, record_wait, record_elevated, record_runas, record_process, record_sleep };
        ms->addon_folder = folder;
        ms->module_path = module;
        ms->update.remote_digest = digest;
    }
    // The main state outlives the fixture, so leaving these pointers in place would make it point
    // into a destroyed object.
    void TearDown() override
    {
        close_update_start_points = kept;
        ms->addon_folder = kept_folder;
        ms->module_path = kept_module;
        ms->update.remote_digest = kept_digest;
    }
    std::wstring rundll32()
    {
        wchar_t system[MAX_PATH];
        GetSystemDirectoryW(system, MAX_PATH);
        return std::wstring(system) + L"\\rundll32.exe";
    }
};

// Runs both ways of starting. They must take the same steps in the same order and differ just in
// the start call and in the form of its text.
TEST_F(StartSide, ElevatedAndPlainStartSaveWaitStartAndSleep)
{
    for (u32 elevated : { 1u, 0u }) {
        record = StartRecord();
        record.elevated = elevated;
        // Starts as "x" so that the empty string expected afterwards proves the call cleared it.
        char error[UPDATE_ERROR_BYTES] = "x";
        ASSERT_EQ(update_close_and_update_start(ms, error, sizeof(error)), 1);
        EXPECT_STREQ(error, "");
        std::vector<std::string> expected = { "save", "wait", elevated ? "runas" : "process", "sleep" };
        EXPECT_EQ(record.steps, expected);
        EXPECT_EQ(record.slept, (u32)UPDATE_RESTART_WAIT_MS);
        EXPECT_EQ(record.program, rundll32()) << "by its system-folder path";
        std::wstring parameters = L"\"C:\\Games\\Q\\addons\\ostrel\\d3d11.dll_update\",c_closeandupdate ";
        // The elevated start passes the program separately, so its text begins with the module
        // path. The plain start passes a full command line, which begins with the quoted rundll32
        // path.
        std::wstring expected_text = elevated ? parameters : L"\"" + rundll32() + L"\" " + parameters;
        ASSERT_EQ(record.text.compare(0, expected_text.size(), expected_text), 0) << record.text.c_str();
        // What remains is the encoded argument. It holds hex digits and commas, so narrowing each
        // wide character to a char loses nothing.
        std::wstring hex = record.text.substr(expected_text.size());
        UpdateArgument argument;
        ASSERT_EQ(update_argument_decode(std::string(hex.begin(), hex.end()).c_str(), &argument), UPDATE_ARGUMENT_OK);
        EXPECT_EQ(argument.process_id, GetCurrentProcessId());
        EXPECT_STREQ(argument.update_path, L"C:\\Games\\Q\\addons\\ostrel\\d3d11.dll_update");
        EXPECT_STREQ(argument.digest, digest);
        EXPECT_STREQ(argument.command_line, GetCommandLineW());
    }
}

// When the start call returns 0 the sequence must end with it: no sleep follows, and the error
// text names the failure and its code.
TEST_F(StartSide, AFailedStartIsReportedAndDoesNotSleep)
{
    for (u32 elevated : { 1u, 0u }) {
        record = StartRecord();
        record.elevated = elevated;
        record.start_result = 0;
        char error[UPDATE_ERROR_BYTES] = "";
        EXPECT_EQ(update_close_and_update_start(ms, error, sizeof(error)), 0);
        EXPECT_EQ(record.slept, 0u);
        EXPECT_EQ(record.steps.back(), elevated ? "runas" : "process");
        // The space after the number keeps "error 5 " from matching a longer code such as 53.
        std::string code = elevated ? "error 5 " : "error 2 ";
        EXPECT_NE(strstr(error, "failed to start update"), nullptr) << error;
        EXPECT_NE(strstr(error, code.c_str()), nullptr) << error;
    }
    // Without a remote digest the call must give up before its first step, so not even the save is
    // recorded, and still leave an error text.
    record = StartRecord();
    ms->update.remote_digest = nullptr;
    char error[UPDATE_ERROR_BYTES] = "";
    EXPECT_EQ(update_close_and_update_start(ms, error, sizeof(error)), 0);
    EXPECT_TRUE(record.steps.empty()) << "nothing verified: nothing started";
    EXPECT_NE(error[0], 0);
}

TEST_F(StartSide, TheUpdateFileLiesBesideTheModuleItReplaces)
{
    // The entry replaces the file the update's name points to, so a module
    // loaded from the game folder gets its update there, not in the add-on
    // folder.
    struct Case {
        const wchar_t* module;
        const wchar_t* update; // null: none
    };
    // The .dll ending is matched whatever its case and comes back in lower case, as ostrel.DLL
    // shows. Another extension, a name that is nothing but ".dll" and a path without a folder all
    // give no update path.
    const Case cases[] = {
        {L"C:\\Games\\Q\\d3d11.dll", L"C:\\Games\\Q\\d3d11.dll_update"},
        {L"C:\\Games\\Q\\addons\\ostrel\\ostrel.DLL", L"C:\\Games\\Q\\addons\\ostrel\\ostrel.dll_update"},
        {L"C:\\Games\\Q\\d3d11.exe", nullptr},
        {L"C:\\Games\\Q\\.dll", nullptr},
        {L"d3d11.dll", nullptr},
    };
    for (const Case& c : cases) {
        // Changes the buffer that ms->module_path already points to, so the main state needs no
        // new assignment.
        wcscpy(module, c.module);
        wchar_t out[MAX_PATH] = {};
        EXPECT_EQ(update_file_path(ms, out, MAX_PATH), c.update ? 1 : 0);
        if (c.update) {
            EXPECT_STREQ(out, c.update);
        }
    }
}

// --- the entry through rundll32 ------------------------------------------------------

// Waits (generously) until the condition holds; its last value.
template <class F> bool wait_for(F condition, u32 deadline_ms = 90000)
{
    u64 end = GetTickCount64() + deadline_ms;
    while (!condition()) {
        // Past the deadline the condition is tried once more, so a change during the last 50 ms
        // sleep still counts.
        if (GetTickCount64() > end)
            return condition();
        Sleep(50);
    }
    return true;
}

// Counts newlines, so a line still being written doesn't count until it is finished.
u32 lines_in(const std::wstring& path)
{
    std::string s = read_text(path);
    u32 n = 0;
    for (char c : s)
        n += c == '\n';
    return n;
}

// index starts at 0. Returns the number at the start of that line, or 0 when there is no such line
// or it doesn't begin with a number.
u32 line_value(const std::wstring& path, u32 index)
{
    std::istringstream in(read_text(path));
    std::string line;
    for (u32 i = 0; std::getline(in, line); i++) {
        if (i == index)
            return (u32)strtoul(line.c_str(), nullptr, 10);
    }
    return 0;
}

struct EntryRun : testing::Test {
    std::wstring folder, addon, module, update, marker, messages, game_exe, command_line;
    // Null until the game has been started, so that TearDown, which googletest runs even after a
    // failed SetUp, knows whether there is a process to end.
    HANDLE game = nullptr;
    DWORD game_id = 0;

    void SetUp() override
    {
        ASSERT_NE(GetFileAttributesW(signed_file(L"installed_first.dll").c_str()), INVALID_FILE_ATTRIBUTES)
            << "the signed files are made by the signed_files_setup test";
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // The process id and tick count make the name new for each test. CreateDirectoryW fails on
        // an existing folder, so leftovers of an earlier run can't be mistaken for this one's.
        folder = std::wstring(temp) + L"ostrel_close_update_" + std::to_wstring(GetCurrentProcessId()) + L"_"
                 + std::to_wstring(GetTickCount64());
        addon = folder + L"\\addons\\ostrel";
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
        CreateDirectoryW((folder + L"\\addons").c_str(), nullptr);
        ASSERT_TRUE(CreateDirectoryW(addon.c_str(), nullptr));
        module = addon + L"\\standin.dll";
        update = addon + L"\\standin.dll_update";
        marker = folder + L"\\started.txt";
        messages = folder + L"\\messages.txt";
        game_exe = folder + L"\\game.exe";
        ASSERT_TRUE(CopyFileW(beside_this_program(L"test_programs\\close_update_game_program.exe").c_str(),
                              game_exe.c_str(), FALSE));
        ASSERT_TRUE(CopyFileW(signed_file(L"installed_first.dll").c_str(), module.c_str(), FALSE));
        // Used twice: to start the game here, and inside the update argument, from which the entry
        // starts it again. The second start therefore writes to the same marker.
        command_line = L"\"" + game_exe + L"\" \"" + module + L"\" \"" + marker + L"\"";
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info = {};
        // A copy, because CreateProcessW may write into the command line it is given and
        // command_line is needed again later.
        std::wstring line = command_line;
        ASSERT_TRUE(CreateProcessW(game_exe.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                   &info));
        CloseHandle(info.hThread);
        game = info.hProcess;
        game_id = info.dwProcessId;
        // The entry looks for the module in the game's module list, so running it before the
        // module is loaded would fail for the wrong reason.
        ASSERT_TRUE(wait_for([&] { return lines_in(marker) >= 1; })) << "the stand-in game loads its module";
    }

    void TearDown() override
    {
        // Processes go first, as Windows won't delete the file of a running program or a loaded
        // library. TerminateProcess doesn't wait for the end, hence the wait before the files are
        // deleted.
        if (game) {
            TerminateProcess(game, 0);
            WaitForSingleObject(game, 30000);
            CloseHandle(game);
        }
        // The second marker line begins with the process id of the restarted game, which this
        // fixture has no handle for. The value is 0 when the game was not started again, as after
        // a refusal.
        u32 again = line_value(marker, 1);
        if (again) {
            HANDLE restarted = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, again);
            if (restarted) {
                TerminateProcess(restarted, 0);
                WaitForSingleObject(restarted, 30000);
                CloseHandle(restarted);
            }
        }
        for (auto name : { L"\\addons\\ostrel\\standin.dll", L"\\addons\\ostrel\\standin.dll_update", L"\\started.txt",
                           L"\\messages.txt", L"\\game.exe" })
            DeleteFileW((folder + name).c_str());
        // From the innermost folder outwards, because RemoveDirectoryW takes only an empty folder.
        RemoveDirectoryW(addon.c_str());
        RemoveDirectoryW((folder + L"\\addons").c_str());
        RemoveDirectoryW(folder.c_str());
    }

    // rundll32 on the built module's entry, messages into a file; its exit code.
    DWORD run_entry(const std::string& argument)
    {
        wchar_t system[MAX_PATH];
        GetSystemDirectoryW(system, MAX_PATH);
        std::wstring program = std::wstring(system) + L"\\rundll32.exe";
        std::wstring line = L"\"" + program + L"\" \"" + beside_this_program(L"d3d11.dll")
                            + L"\",c_closeandupdate " + std::wstring(argument.begin(), argument.end());
        // The new process gets its copy of the environment when it is created, so the variable can
        // be removed from the test program straight afterwards.
        SetEnvironmentVariableW(L"OSTREL_UPDATE_MESSAGE_FILE", messages.c_str());
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info = {};
        BOOL started = CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                      &info);
        SetEnvironmentVariableW(L"OSTREL_UPDATE_MESSAGE_FILE", nullptr);
        // Two codes stand for failures of the run itself: 0xFFFFFFFF when rundll32 didn't start,
        // 0xFFFFFFFE when it didn't end within 120 seconds. Neither equals the 0 that the refusal
        // test expects.
        if (!started)
            return 0xFFFFFFFF;
        CloseHandle(info.hThread);
        DWORD code = 0xFFFFFFFE;
        if (WaitForSingleObject(info.hProcess, 120000) == WAIT_OBJECT_0)
            GetExitCodeProcess(info.hProcess, &code);
        CloseHandle(info.hProcess);
        return code;
    }

    std::string argument_for(const std::wstring& update_path, const std::string& digest)
    {
        UpdateArgument a = {};
        a.process_id = game_id;
        wcscpy(a.update_path, update_path.c_str());
        // strncpy adds no terminator when it copies the full count, so the zeroed struct has to
        // supply it.
        strncpy(a.digest, digest.c_str(), UPDATE_DIGEST_CHARS);
        wcscpy(a.command_line, command_line.c_str());
        return encoded(a);
    }

    // The file's bytes are taken as wchar_t as they stand, two bytes to a character. An empty
    // string means that no message was written.
    std::wstring message_text()
    {
        std::string bytes = read_text(messages);
        return std::wstring((const wchar_t*)bytes.data(), bytes.size() / sizeof(wchar_t));
    }

    // A wait of 0 ms returns at once, and a timeout means the process has not ended. The handle
    // belongs to the first game, so a restarted one doesn't count as running here.
    bool game_running() { return WaitForSingleObject(game, 0) == WAIT_TIMEOUT; }
};

// The whole way through: the module's content is replaced, the first game ends, a second start
// shows in the marker and no message is written.
TEST_F(EntryRun, ReplacesTheModuleWithTheSignedUpdateAndStartsTheGameAgain)
{
    ASSERT_TRUE(CopyFileW(signed_file(L"update_first.dll").c_str(), update.c_str(), FALSE));
    // Read before the entry runs, because the update file need not be there afterwards. The next
    // check makes sure the two files differ; otherwise finding the wanted content in the module
    // would prove nothing.
    std::string wanted = read_text(update);
    ASSERT_NE(wanted, read_text(module));
    run_entry(argument_for(update, md5_of(update)));
    EXPECT_EQ(message_text(), L"");
    EXPECT_EQ(read_text(module), wanted) << "the update is in place";
    // The entry's return doesn't promise that the old process has gone or that the new one has
    // written its line, so both are waited for.
    EXPECT_TRUE(wait_for([&] { return !game_running(); })) << "the game was ended";
    EXPECT_TRUE(wait_for([&] { return lines_in(marker) >= 2; })) << "and started again with its arguments";
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((addon + L"\\*.tmp").c_str(), &found);
    EXPECT_EQ(search, INVALID_HANDLE_VALUE) << "no temporary copy left behind";
    if (search != INVALID_HANDLE_VALUE)
        FindClose(search);
}

// Every refusal must leave the module's bytes, the running game and the single marker line as they
// were. The cases share one game, so a case that ended it would make the later ones fail too.
TEST_F(EntryRun, RefusalsLeaveTheOldModuleAndTheGameRunning)
{
    std::string installed = read_text(module);
    // Each case is wrong in one respect. The wrong digest comes with a properly signed file, the
    // signature cases carry the right digest of their own file, and other.dll_update passes both
    // but names a module the game hasn't loaded. The last two replace the argument itself.
    struct Case {
        const char* name;
        const wchar_t* update_source;  // copied to the update path
        std::string digest;            // empty: the copy's own
        std::wstring update_path;      // empty: beside the module
        std::string argument;          // set: used as is
        const wchar_t* message;
    } cases[] = {
        { "digest", L"update_first.dll", "00000000000000000000000000000000", L"", "", L"hash mismatch" },
        { "changed after signing", L"tampered_first.dll", "", L"", "", L"not signed by the publisher" },
        { "another publisher", L"update_second.dll", "", L"", "", L"not signed by the publisher" },
        { "unsigned", L"unsigned.dll", "", L"", "", L"not signed by the publisher" },
        { "not a game module", L"update_first.dll", "", folder + L"\\other.dll_update", "",
          L"failed to find ostrel in process module list" },
        { "old form", L"update_first.dll", "", L"", "\"" + std::to_string(game_id) + ",\"C:\\game.exe\" -x\"",
          L"older ostrel build" },
        { "not hex", L"update_first.dll", "", L"", "zz", L"invalid update argument" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's message, which could otherwise satisfy the check in this
        // one.
        DeleteFileW(messages.c_str());
        std::wstring path = c.update_path.empty() ? update : c.update_path;
        ASSERT_TRUE(CopyFileW(signed_file(c.update_source).c_str(), path.c_str(), FALSE));
        std::string digest = c.digest.empty() ? md5_of(path) : c.digest;
        std::string argument = c.argument.empty() ? argument_for(path, digest) : c.argument;
        // The exit code is 0 even for a refusal, so it shows just that rundll32 ran to its end.
        // The message tells the reason.
        EXPECT_EQ(run_entry(argument), 0u);
        EXPECT_NE(message_text().find(c.message), std::wstring::npos) << std::string(c.name) << ": "
                                                                       << std::string(message_text().begin(),
                                                                                      message_text().end());
        EXPECT_EQ(read_text(module), installed);
        EXPECT_TRUE(game_running());
        EXPECT_EQ(lines_in(marker), 1u);
        // TearDown deletes a fixed list of names that lacks this one, and a file left here would
        // keep the folder from being removed.
        if (path != update)
            DeleteFileW(path.c_str());
    }
    WIN32_FIND_DATAW found;
    // Looked for after all the cases, so a temporary copy left by any of them in the add-on folder
    // would be found.
    HANDLE search = FindFirstFileW((addon + L"\\*.tmp").c_str(), &found);
    EXPECT_EQ(search, INVALID_HANDLE_VALUE) << "no temporary copy left behind";
    if (search != INVALID_HANDLE_VALUE)
        FindClose(search);
}

} // namespace
