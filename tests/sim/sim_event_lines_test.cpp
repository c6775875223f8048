// The sample fight played in the simulated game with the add-on inside it:
// the squad's strikes on the boss reach the in-game log's squad channel as
// event lines, read from the running game's MessageLog from outside.
#include <gtest/gtest.h>
#include <windows.h>
#include <string>
#include <vector>
#include "foundation/message_log.h"
#include "tests/support/game_folder.h"
#include "tests/support/running_game.h"

namespace {

// Start-up publishes its records at the end of the game's image; the
// MessageLog is the fifth.
enum { PUBLISHED_MESSAGE_LOG = 4, PUBLISHED_POINTERS = 6 };

// The texts of one channel's lines in the running game; empty while the
// channel has none or cannot be read.
std::vector<std::string> channel_texts(RunningGame& game, u32 channel)
{
    std::vector<std::string> texts;
    void *main_state = nullptr, *combat_state = nullptr;
    void* block[PUBLISHED_POINTERS] = {};
    MessageLog log = {};
    if (!game.published(&main_state, &combat_state) ||
        !game.read(game.base + game.image_size - 100, block, sizeof(block)) ||
        !game.read(block[PUBLISHED_MESSAGE_LOG], &log, sizeof(log)) || !log.channels)
        return texts;
    MessageChannel ch = {};
    if (!game.read(log.channels + channel, &ch, sizeof(ch)) || !ch.used || !ch.lines)
        return texts;
    static std::vector<MessageLine> lines(MSGLOG_CHANNEL_LINES); // large: kept off the stack
    if (!game.read(ch.lines, lines.data(), lines.size() * sizeof(MessageLine)))
        return texts;
    for (MessageLine& line : lines) {
        line.text[sizeof(line.text) - 1] = 0;
        if (line.text[0])
            texts.push_back(line.text);
    }
    return texts;
}

// A squad member's strike on the boss, as the live verbose form writes it.
bool is_strike_on_boss(const std::string& text)
{
    size_t hit = text.find("</c> hit <c=#");
    size_t boss = text.find(">Grellmoor Colossus:100</c> for <c=#");
    return text.rfind("<c=#", 0) == 0 && text.find(">Hero ") != std::string::npos && hit != std::string::npos &&
           boss != std::string::npos && hit < boss && text.find("</c> with <c=#60FFFF>") != std::string::npos &&
           text.find(" iff <c=#A0A0A0>1</c>") != std::string::npos;
}

TEST(SimEventLines, TheSampleFightsStrikesReachTheSquadChannel)
{
    TempGameFolder folder(L"sim_event_lines");
    ASSERT_TRUE(folder.add_game(L"sample.txt"));
    RunningGame game;
    ASSERT_TRUE(game.start(folder, L"--scenario sample.txt"));
    // The strikes start a second into the fight; a loaded machine plays it
    // far slower.
    std::string found, last;
    for (DWORD waited = 0; waited < 300000 && found.empty(); waited += 200, Sleep(200)) {
        for (const std::string& text : channel_texts(game, MSGLOG_COMBAT_SQUAD)) {
            last = text;
            if (is_strike_on_boss(text)) {
                found = text;
                break;
            }
        }
        if (WaitForSingleObject(game.pi.hProcess, 0) == WAIT_OBJECT_0)
            break;
    }
    EXPECT_FALSE(found.empty()) << "no strike line in the squad channel; a line there: " << last;
}

} // namespace
