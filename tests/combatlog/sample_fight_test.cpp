/*
 * Runs the sample_fight.exe that sits beside the test program as a child process and checks the
 * one combat log it leaves in a scratch folder. The compressed log is found by a recursive search,
 * unpacked by the zip reader, and the unpacked bytes go on to the evtc reader. Each stage is
 * asserted before the next, because later checks index into its result. The contents are then
 * judged by agents, skills and events, with the ids found among the agents used to pick out
 * events.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <set>
#include <string>
#include "tests/combatlog/combatlog_test_files.h"
#include "tests/combatlog/evtc_reader.h"

namespace {

std::wstring own_folder()
{
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A null module gives the path of the running program; cutting at the last backslash leaves
    // the folder without a trailing one, so callers add their own.
    std::wstring p = path;
    return p.substr(0, p.find_last_of(L'\\'));
}

std::vector<std::wstring> files_ending(const std::wstring& folder, const std::wstring& ending)
{
    std::vector<std::wstring> found;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    // A folder that can't be listed gives an empty result, which looks the same as one without
    // matches.
    if (find == INVALID_HANDLE_VALUE)
        return found;
    do {
        std::wstring name = data.cFileName;
        // Without this skip the recursion would re-enter the same folder or climb to its parent
        // without end.
        if (name == L"." || name == L"..")
            continue;
        std::wstring path = folder + L"\\" + name;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            for (const std::wstring& p : files_ending(path, ending))
                found.push_back(p);
        } else if (name.size() > ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
            // The size test before the compare keeps the unsigned subtraction from wrapping on
            // short names. Being strict, it also leaves out a file whose whole name is the ending,
            // such as ".zevtc".
            found.push_back(path);
        }
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return found;
}

// Returns the child's exit code, 0xFFFFFFFF if it could not be started, or 0xFFFFFFFE if it did
// not end within five minutes. A caller expecting 0 therefore fails in all of these cases.
DWORD run(const std::wstring& command_line)
{
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write into its command line buffer, so it gets a modifiable copy.
    std::wstring line = command_line;
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return 0xFFFFFFFF;
    DWORD code = 0xFFFFFFFE;
    if (WaitForSingleObject(pi.hProcess, 300000) == WAIT_OBJECT_0)
        GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

TEST(SampleFight, LeavesOneCombatLogThatAnIndependentReaderAccepts)
{
    std::wstring out = scratch_folder(L"sample_fight");
    ASSERT_EQ(run(L"\"" + own_folder() + L"\\sample_fight.exe\" \"" + out + L"\""), 0u);
    std::vector<std::wstring> logs = files_ending(out, L".zevtc");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].find(L"\\ostrel.cbtlogs\\Murkspire Sentinel (17154)\\"), std::wstring::npos);
    EXPECT_TRUE(files_ending(out, L".tmp.zip").empty());
    // The in-game "saved" line is mirrored into the log file before it closes.
    std::vector<u8> log_file = read_file(out + L"\\ostrel.log");
    EXPECT_NE(std::string(log_file.begin(), log_file.end()).find(".zevtc saved"), std::string::npos);

    ZipReadResult z = zip_read_single_entry(read_file(logs[0]));
    ASSERT_EQ(z.problem, "");
    EvtcReadResult r = evtc_read(z.content);
    ASSERT_EQ(r.problem, "");
    EXPECT_EQ(r.species, 17154);
    // The size must add up exactly, so no byte is left unexplained: with 4 agents, 24 + 96 * 4 =
    // 408 bytes come before the skill and event terms are added.
    EXPECT_EQ(z.content.size(), 24 + 96 * r.agents.size() + 68 * r.skills.size() + 64 * r.events.size());

    // Three squad members with name, account and subgroup, and the boss.
    ASSERT_EQ(r.agents.size(), 4u);
    std::set<std::string> members;
    u64 borin = 0, boss = 0;
    for (const EvtcReadAgent& a : r.agents) {
        if (a.squad == 2) {
            members.insert(a.name);
            // The raw name holds the name, a zero, then the account. For "Borin Ashfall", 13
            // characters long, the account starts at offset 14.
            std::string account(a.raw_name.c_str() + a.name.size() + 1);
            EXPECT_EQ(account[0], ':');
        }
        if (a.name == "Borin Ashfall")
            borin = a.id;
        if (a.kind_id == 17154 && a.elite == 0xFFFFFFFF)
            boss = a.id;
    }
    EXPECT_EQ(members, (std::set<std::string>{ "Maren Quillstep", "Borin Ashfall", "Cass Emberleaf" }));
    ASSERT_NE(boss, 0u);

    std::set<std::string> skill_names;
    for (const EvtcReadSkill& s : r.skills)
        skill_names.insert(s.name);
    for (const char* name : { "Gleamcut", "Hewstroke", "Wisp Dart", "Marrow Sweep", "Emberheart", "Rustrot" })
        EXPECT_EQ(skill_names.count(name), 1u) << name;

    u32 strikes_on_boss = 0, boss_strikes = 0, downs = 0, deaths = 0, buffs = 0;
    u64 last_time = 0;
    bool times_rise = true;
    for (const EvtcReadEvent& e : r.events) {
        if (e.state_change() == 0 && !e.bytes[49] && e.dst() == boss)
            strikes_on_boss++;
        if (e.state_change() == 0 && e.src() == boss && e.skill() == 104)
            boss_strikes++;
        if (e.state_change() == 0 && e.bytes[49] && e.skill() == 740)
            buffs++;
        downs += e.state_change() == 5 && e.src() == borin;
        deaths += e.state_change() == 4 && e.src() == borin;
        // Only events with state change 0 take part in the order check; equal times pass.
        if (e.state_change() == 0) {
            times_rise = times_rise && e.time() >= last_time;
            last_time = e.time();
        }
    }
    EXPECT_GT(strikes_on_boss, 100u);
    EXPECT_GT(boss_strikes, 3u);
    EXPECT_GT(buffs, 5u);
    EXPECT_EQ(downs, 1u);
    EXPECT_EQ(deaths, 1u);
    EXPECT_TRUE(times_rise);
    EXPECT_EQ(r.events.front().state_change(), 9) << "the log starts with its header";
    remove_tree(out);
}

} // namespace
