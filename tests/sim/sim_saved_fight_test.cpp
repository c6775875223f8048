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
bool write_saving_settings(const TempGameFolder& folder)
{
    return folder.write_settings("[session]\r\nboss_encounter_saving=1\r\nboss_encounter_path=" + utf8(folder.path) +
                                 "\r\n");
}

// The modifier list follows each buff's information (state change 31): the
// game modifiers of the sample's buffs as sim/world_buff_defs.cpp defines
// them, with the formula kinds the reference skills name (the constant
// formula at slot 11, the level-linear one with attribute 7 at slot 5) and
// the raw code 208 of the ticking special code.
void expect_buff_modifiers(const EvtcReadResult& r)
{
    struct Expected { u32 skill; f32 kind, attribute, third, c1, c2, value; u8 value_kind; } expected[] = {
        { 740, 11, 1, 0, 25, 0, 740, 2 },   // Emberheart: +25 to id 1, valued by its own definition
        { 717, 11, 2, 0, 120, 0, 0, 0 },    // Stoneshell: +120 to id 2
        { 717, 40, 5, 2, 0.1f, 0, 0, 0 },   // and by its facts 10 % of id 2 into id 5
        { 4421, 5, 208, 0, 40, 2, 0, 0 },   // Searing Brand: level x 2 + 40 + 0.4 x id 7 a second
    };
    for (const Expected& x : expected) {
        u32 found = 0;
        for (const EvtcReadEvent& e : r.events)
            found += e.state_change() == 31 && e.skill() == x.skill && e.get<f32>(0) == x.kind &&
                     e.get<f32>(4) == x.attribute && e.get<f32>(8) == x.third && e.get<f32>(12) == x.c1 &&
                     e.get<f32>(16) == x.c2 && e.get<f32>(32) == x.value && e.bytes[60] == x.value_kind;
        EXPECT_EQ(found, 1u) << "modifier of skill " << x.skill << " kind " << x.kind;
    }
}

// Searing Brand from Hero 3 on the boss: applied for 1000 ms and reset at
// once to 5000 ms more. Its one modifier counts level x c2 + c1 + id 7 x c3
// = 80 x 2 + 40 + 0.4 x id 7 a second (the sample's players are level 80, so
// the level ratio is 1), id 7 being Hero 3's from the sample's gear and
// build: the helm's 43 and the main hand's 90 (slot multipliers 1), and 20 %
// of id 6 by trait 2291, where id 6 = the trinket's nearest(0.75 x 70) = 53
// plus 5 % of id 1 by trait 2290, id 1 = 1000 + 63 + nearest(0.75 x 116) + 125
// = 1275, so id 6 = 53 + nearest(63.75) = 117 and id 7 = 43 + 90 +
// nearest(23.4) = 156 (no buff of the sample changes id 7). A second is then
// 200 + 62.4, written as 262. The condition factor is 1: the boss's ids 17
// and 22 and Hero 3's id 15 are 0. The boss was not sampled before, so the
// application ticks the 1000 ms up to its first sample; each sample then
// takes 1000 ms of the reset's 5000: six ticks of ceil(1000 / 40) x 40 / 1000
// x 262.4, 1572 in all. The stack stays on until 11000 ms; a tick after its
// time ran out is 0.
void expect_searing_brand_ticks(const EvtcReadResult& r, u64 hero3, u64 boss)
{
    ASSERT_NE(hero3, 0u);
    i64 sum = 0;
    u32 full_seconds = 0, ticks = 0;
    for (const EvtcReadEvent& e : r.events) {
        bool buff_damage = e.state_change() == 0 && e.bytes[49] && !e.bytes[51] && !e.bytes[52] && e.value() == 0;
        if (!buff_damage || e.skill() != 4421)
            continue;
        EXPECT_EQ(e.src(), hero3);
        EXPECT_EQ(e.dst(), boss);
        i32 amount = e.get<i32>(28);
        if (amount == 0)
            continue;
        ticks++;
        sum += amount;
        full_seconds += amount == 262;
    }
    EXPECT_EQ(sum, 1572);
    EXPECT_EQ(ticks, 6u);
    EXPECT_EQ(full_seconds, 6u);
}

TEST(SimSavedFight, TheSampleFightIsSavedFromInsideTheGame)
{
    TempGameFolder folder(L"saved_fight");
    ASSERT_TRUE(folder.add_game(L"sample.txt"));
    ASSERT_TRUE(write_saving_settings(folder));
    // About 30 s alone; far longer beside the whole suite on a loaded machine.
    ASSERT_EQ(folder.run_game(L"--scenario sample.txt", 560000), 0);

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

    expect_buff_modifiers(r);
    u64 hero3 = 0;
    for (const auto& m : members)
        if (m.second == "Hero 3")
            hero3 = m.first;
    expect_searing_brand_ticks(r, hero3, boss);
}

} // namespace
