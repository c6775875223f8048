// gamesim.exe --scenario as a program: a scenario with an error stops before
// the first frame with its file, line and what is wrong, and exit code 2; a
// valid one plays to its end and exits 0.
#include <gtest/gtest.h>
#include <windows.h>
#include <cstdio>
#include <string>
#include "foundation/types.h"
#include <map>
#include <vector>
#include "tests/support/game_folder.h"
#include "tests/support/test_support.h"

namespace {

struct GameRun {
    int code;
    std::string err;
};

std::string temp_file(const std::string& name, const std::string& text)
{
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    std::string path = std::string(folder) + "ostrel_scenario_" + std::to_string(GetCurrentProcessId()) + "_" + name;
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return path;
}

// Runs gamesim.exe (the one beside this program, so without the add-on only
// when none is built there) with its error output in a file.
GameRun run_game(const std::string& arguments, DWORD deadline_ms = 120000)
{
    GameRun run = {-1, ""};
    std::string err_path = temp_file("stderr.txt", "");
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE err = CreateFileA(err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    std::wstring exe = beside_this_program(L"gamesim.exe");
    std::string command = "\"" + std::string(exe.begin(), exe.end()) + "\" " + arguments;
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdError = err;
    si.hStdOutput = err;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi = {};
    if (CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        if (WaitForSingleObject(pi.hProcess, deadline_ms) == WAIT_OBJECT_0) {
            DWORD code = 0;
            GetExitCodeProcess(pi.hProcess, &code);
            run.code = (int)code;
        } else {
            TerminateProcess(pi.hProcess, 99);
        }
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(err);
    FILE* f = fopen(err_path.c_str(), "rb");
    char buffer[4096];
    size_t n = f ? fread(buffer, 1, sizeof buffer, f) : 0;
    if (f)
        fclose(f);
    run.err.assign(buffer, n);
    DeleteFileA(err_path.c_str());
    return run;
}

const char* const header = "map 1155\nplayer a instance=10 account=A.1 character=Ana profession=1 local\n";

TEST(SimScenarioRun, ErrorsStopBeforeTheFirstFrameWithFileAndLine)
{
    const struct {
        const char* body;
        u32 line;
        const char* what;
    } cases[] = {
        {"at 0 jump a\n", 3, "unknown word 'jump'"},
        {"at 0 strike a a skill=12x\n", 3, "bad number for skill"},
        {"at 0 strike a ghost skill=1\n", 3, "agent 'ghost' not declared"},
        {"at 100 combat a on\nat 50 combat a off\n", 4, "time runs back"},
        {"at 0 combat a maybe\n", 3, "combat needs on or off"},
        {"at 99999999999999999999999 end\n", 3, "bad number for time"},
        {"player b instance=10 account=B character=B profession=1\nat 0 end\n", 3, "instance id must be unique"},
        {"at 0 cast-stop a how=sideways\n", 3, "unknown word 'sideways'"},
        {"at 0 marker 9 1 2 3\n", 3, "marker out of range: 9"},
        {"at 0 subgroup a 0\n", 3, "subgroup from 1 to 15"},
        {"at 0 buff-remove a skill=1 inactive\n", 3, "unknown word 'inactive'"},
        {"gear a z9 item=1\n", 3, "unknown slot 'z9'"},
        {"gear a a6 item=1 upgrade=77\n", 3, "upgrade 77 not declared"},
        {"build a traits=4242\n", 3, "trait 4242 not declared"},
        {"trait 5 convert=1:2\n", 3, "bad list: '1:2'"},
    };
    for (auto& c : cases) {
        std::string path = temp_file("bad.txt", std::string(header) + c.body);
        GameRun run = run_game("--scenario \"" + path + "\"");
        DeleteFileA(path.c_str());
        EXPECT_EQ(run.code, 2) << c.body;
        std::string expected = "gamesim: " + path + ":" + std::to_string(c.line) + ": " + c.what;
        EXPECT_NE(run.err.find(expected), std::string::npos) << run.err << "\nwanted: " << expected;
        EXPECT_EQ(run.err.find("frames"), std::string::npos) << "no frame may run";
    }
    GameRun missing = run_game("--scenario no_such_scenario.txt");
    EXPECT_EQ(missing.code, 2);
}

TEST(SimScenarioRun, AShortScenarioPlaysToItsEnd)
{
    std::string path = temp_file("short.txt", std::string(header) +
                                                  "character b instance=20 species=15438 health=100\n"
                                                  "at 0 combat a on\nat 100 strike a b skill=5 amount=9\n"
                                                  "at 300 combat a off\nat 400 end\n");
    GameRun run = run_game("--scenario \"" + path + "\"");
    DeleteFileA(path.c_str());
    EXPECT_EQ(run.code, 0) << run.err;
}

// Plays a shipped scenario in a game folder of its own with the add-on
// beside the game; the error lines of the add-on's log (a line "exit N" or
// "the add-on did not start" when the game failed or the add-on never ran).
std::vector<std::string> errors_with_the_addon(const std::wstring& file)
{
    TempGameFolder folder(L"scenario_addon");
    if (!folder.add_game(file.c_str()))
        return {"cannot make the game folder"};
    std::vector<std::string> errors;
    int code = folder.run_game(L"--scenario " + file, 300000);
    if (code != 0)
        errors.push_back("exit " + std::to_string(code));
    std::vector<std::string> log = folder.addon_log();
    if (find_line(log, "info: as proxy ") < 0)
        errors.push_back("the add-on did not start");
    for (const std::string& line : log)
        if (line.find(" error: ") != std::string::npos)
            errors.push_back(line.substr(line.find(" error: ") + 1));
    return errors;
}

// An agent whose transform and health pages the game made unreadable is
// still struck, moved, healed and killed: the game's own writes skip those
// pages. (Each fault the add-on meets there is reported with a trace, which
// takes seconds under Wine: one agent keeps them few.)
TEST(SimScenarioRun, UnreadablePagesTakeNoWritesOfTheGame)
{
    std::string path = temp_file("unreadable.txt", std::string(header) +
                                                       "character b instance=20 species=15438 health=100\n"
                                                       "unreadable b health\nunreadable b transform\n"
                                                       "at 0 combat a on\n"
                                                       "at 100 strike a b skill=5 amount=9\n"
                                                       "at 150 move b 1 2 3 1 0 0\n"
                                                       "at 200 health b 50 barrier=5\n"
                                                       "at 250 die b by=a\n"
                                                       "at 300 combat a off\nat 400 end\n");
    GameRun run = run_game("--scenario \"" + path + "\"", 300000);
    DeleteFileA(path.c_str());
    EXPECT_EQ(run.code, 0) << run.err;
}

// The short scenarios, variants included (a message kind with a field too
// many, the content check failing, an unreadable transform, a second
// dispatching thread, a window of another class, no frame end), each run in
// a game folder of its own with the add-on beside the game: each ends
// normally, the add-on started inside it, and its log holds the errors the
// variants cause and no other (what the add-on queued of each is checked by
// sim_short_scenarios_test).
TEST(SimScenarioRun, TheShortScenariosPlayToTheirEnd)
{
    // The errors each one's log holds; every short scenario is named here.
    const std::map<std::wstring, std::vector<std::string>> errors_of = {
        {L"short_activations.txt", {}},
        {L"short_agents.txt", {}},
        {L"short_area_buffs.txt", {}},
        {L"short_buffs.txt", {}},
        {L"short_downs.txt", {}},
        {L"short_map_clock.txt", {}},
        {L"short_strikes.txt", {}},
        {L"short_variants.txt", {"error: content mismatch", "error: data mismatch (0x54)"}},
        {L"short_window_class.txt", {}},
    };
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW(beside_this_program(L"scenarios\\short_*.txt").c_str(), &found);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "no scenarios beside the test";
    u32 played = 0;
    do {
        std::wstring file = found.cFileName;
        std::string name(file.begin(), file.end());
        auto expected = errors_of.find(file);
        EXPECT_NE(expected, errors_of.end()) << name << " has no expectations here";
        if (expected == errors_of.end())
            continue;
        EXPECT_EQ(errors_with_the_addon(file), expected->second) << name;
        ++played;
    } while (FindNextFileW(h, &found));
    FindClose(h);
    EXPECT_EQ(played, errors_of.size());
}

// The scenario of every path the handlers read, with the add-on inside: what
// it queued of each step is checked by sim_all_paths_test.
TEST(SimScenarioRun, TheScenarioOfEveryPathPlaysWithTheAddOnInside)
{
    EXPECT_EQ(errors_with_the_addon(L"all_paths.txt"), std::vector<std::string>());
}

TEST(SimScenarioRun, TheSamplePlaysToItsEnd)
{
    std::wstring path = beside_this_program(L"scenarios\\sample.txt");
    GameRun run = run_game("--scenario \"" + std::string(path.begin(), path.end()) + "\"");
    EXPECT_EQ(run.code, 0) << run.err;
}

TEST(SimScenarioRun, VariantsFromTheCommandLine)
{
    GameRun ok = run_game("--frames 3 --variant no-frame-end --variant \"fields=84,-1 second-thread\"");
    EXPECT_EQ(ok.code, 0) << ok.err;
    GameRun bad = run_game("--frames 3 --variant sideways");
    EXPECT_EQ(bad.code, 2);
    EXPECT_NE(bad.err.find("gamesim: --variant sideways: unknown word 'sideways'"), std::string::npos) << bad.err;
}

// Mutated scenarios as the program sees them: each run exits 0 (still a
// valid scenario, one frame played) or 2 with its line error; never a crash
// or a hang.
TEST(SimScenarioRun, MutatedScenariosExitZeroOrTwo)
{
    std::wstring source = beside_this_program(L"scenarios\\short_strikes.txt");
    FILE* f = _wfopen(source.c_str(), L"rb");
    ASSERT_NE(f, nullptr);
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    fclose(f);
    u32 seed = 777;
    auto next = [&]() { return seed = seed * 1103515245u + 12345u; };
    for (int run = 0; run < 10; ++run) {
        std::string mutated = text;
        for (int k = 0; k < 3; ++k) {
            size_t at = next() % mutated.size();
            if (next() % 2)
                mutated[at] = (char)(next() & 0xFF);
            else
                mutated.insert(at, run % 2 ? std::string("99999999999999999999") : std::string("\x00\xfe", 2));
        }
        std::string path = temp_file("mutated.txt", mutated);
        GameRun result = run_game("--frames 2 --scenario \"" + path + "\"");
        DeleteFileA(path.c_str());
        EXPECT_TRUE(result.code == 0 || result.code == 2) << "exit " << result.code << "\n" << result.err;
        if (result.code == 2) {
            EXPECT_NE(result.err.find("gamesim: " + path + ":"), std::string::npos) << result.err;
        }
    }
}

} // namespace
