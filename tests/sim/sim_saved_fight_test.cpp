// The sample fight played in the simulated game with the add-on inside it and
// saving on: the ".zevtc" the add-on wrote is read back with the independent
// reader, which finds the scenario's squad and boss and their strikes.
#include "tests/combatlog/combatlog_test_files.h"
#include "tests/combatlog/evtc_reader.h"
#include <gtest/gtest.h>
#include <windows.h>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>
#include "tests/support/game_folder.h"

namespace {

std::string joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const std::string& l : lines)
        all += l + "\n";
    return all;
}

void find_saved_logs(const std::wstring& folder, std::vector<std::wstring>* found)
{
    WIN32_FIND_DATAW f;
    HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &f);
    if (h == INVALID_HANDLE_VALUE)
        return;
    do {
        std::wstring name = f.cFileName;
        if (name == L"." || name == L"..")
            continue;
        std::wstring path = folder + L"\\" + name;
        if (f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            find_saved_logs(path, found);
        else if (name.size() > 6 && name.compare(name.size() - 6, 6, L".zevtc") == 0)
            found->push_back(path);
    } while (FindNextFileW(h, &f));
    FindClose(h);
}

// The settings the README's main job writes: saving on, logs into the game folder.
bool write_saving_settings(const std::wstring& game_folder)
{
    std::wstring addon = game_folder + L"addons";
    CreateDirectoryW(addon.c_str(), nullptr);
    addon += L"\\ostrel";
    CreateDirectoryW(addon.c_str(), nullptr);
    std::string text = "[session]\r\nboss_encounter_saving=1\r\nboss_encounter_path=" + utf8(game_folder) + "\r\n";
    return write_file(addon + L"\\ostrel.ini", std::vector<u8>(text.begin(), text.end()));
}

TEST(SimSavedFight, TheSampleFightIsSavedFromInsideTheGame)
{
    TempGameFolder folder(L"saved_fight");
    ASSERT_TRUE(folder.add(L"gamesim.exe", L"gamesim.exe"));
    ASSERT_TRUE(folder.add(L"d3d11.dll", L"d3d11.dll"));
    ASSERT_TRUE(folder.add(L"scenarios\\sample.txt", L"sample.txt"));
    ASSERT_TRUE(write_saving_settings(folder.path));
    // About 30 s alone; far longer beside the whole suite on a loaded machine.
    ASSERT_EQ(run_program(folder.path + L"gamesim.exe", L"--scenario sample.txt", folder.path, 560000), 0);

    std::vector<std::wstring> logs;
    find_saved_logs(folder.path + L"ostrel.cbtlogs", &logs);
    ASSERT_EQ(logs.size(), 1u) << joined(folder.addon_log());
    EXPECT_NE(logs[0].find(L"\\ostrel.cbtlogs\\Grellmoor Colossus (15438)\\"), std::wstring::npos);
    ZipReadResult z = zip_read_single_entry(read_file(logs[0]));
    ASSERT_EQ(z.problem, "");
    EvtcReadResult r = evtc_read(z.content);
    ASSERT_EQ(r.problem, "");
    EXPECT_EQ(r.species, 15438);

    // The ten squad members with their professions and accounts, and the boss.
    const std::map<std::string, u32> professions = {
        { "Hero 0", 1 }, { "Hero 1", 2 }, { "Hero 2", 3 }, { "Hero 3", 4 }, { "Hero 4", 5 },
        { "Hero 5", 6 }, { "Hero 6", 7 }, { "Hero 7", 8 }, { "Hero 8", 9 }, { "Hero 9", 2 },
    };
    std::map<u64, std::string> members;
    u64 boss = 0;
    for (const EvtcReadAgent& a : r.agents) {
        if (a.squad == 2) {
            members[a.id] = a.name;
            auto p = professions.find(a.name);
            ASSERT_NE(p, professions.end()) << a.name;
            EXPECT_EQ(a.kind_id, p->second) << a.name;
            std::string account(a.raw_name.c_str() + a.name.size() + 1);
            EXPECT_EQ(account, "Player" + a.name.substr(5) + ".100" + a.name.substr(5));
        }
        if (a.name == "Grellmoor Colossus" && a.kind_id == 15438 && a.elite == 0xFFFFFFFF)
            boss = a.id;
    }
    EXPECT_EQ(members.size(), 10u);
    ASSERT_NE(boss, 0u);

    // Every member's repeated strike on the boss, the crit and the boss's own.
    std::map<u64, u32> strikes_on_boss;
    u32 crits = 0, boss_strikes = 0;
    for (const EvtcReadEvent& e : r.events) {
        if (e.state_change() != 0 || e.bytes[49])
            continue;
        if (e.dst() == boss && e.skill() == 4417 && members.count(e.src()))
            strikes_on_boss[e.src()]++;
        crits += e.dst() == boss && e.skill() == 4418 && e.value() == 3000;
        boss_strikes += e.src() == boss && e.skill() == 4418 && members.count(e.dst());
    }
    EXPECT_EQ(strikes_on_boss.size(), 10u);
    for (const auto& s : strikes_on_boss)
        EXPECT_GE(s.second, 20u) << members[s.first];
    EXPECT_EQ(crits, 1u);
    EXPECT_GE(boss_strikes, 5u);

    // The totem's attack target is in the table under the name its owner
    // gives it: the owner's gadget id and both instances.
    u32 totem_targets = 0;
    for (const EvtcReadAgent& a : r.agents)
        totem_targets += a.name == "at47188-111-110";
    EXPECT_EQ(totem_targets, 1u);

    // The change of Hero 0's 8000 ms stack to 6000 ms, against the stack as
    // it was: -2000, with the new duration beside it.
    u32 changes = 0;
    for (const EvtcReadEvent& e : r.events)
        changes += e.state_change() == 0 && e.bytes[49] && e.bytes[59] == 1 && e.skill() == 740 &&
                   e.value() == -2000 && e.get<u32>(32) == 6000;
    EXPECT_EQ(changes, 1u);

    // The header reports what the game told: its build and the map loaded.
    u64 build = 0, map_id = 0;
    for (const EvtcReadEvent& e : r.events) {
        if (e.state_change() == 15 && !build)
            build = e.src();
        if (e.state_change() == 25 && !map_id)
            map_id = e.src();
    }
    EXPECT_EQ(build, 125731u);
    EXPECT_EQ(map_id, 2417u);
}

} // namespace
