// A player's name cell: cut to its length on whole characters, markers kept.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "combat/agent.h"
#include "foundation/heap.h"
#include "imgui.h"
#include "imgui_internal.h"
#include "overlay/player_name.h"
#include "tests/support/test_imgui.h"

namespace {

TEST(PlayerName, CutToTheLengthWithTheSuffixKept)
{
    // max counts characters and includes the suffix: with 5 and the three characters of " *-", two
    // are left for the name, giving "Ab *-". The suffix is not cut, so a max of 2 still prints all
    // three of its characters and none of the name.
    const struct { const char* what; const char* name; const char* suffix; i32 max; const char* cell; } cases[] = {
        {"five with both markers", "Abcdefgh", " *-", 5, "Ab *-"},
        {"five with one marker", "Abcdefgh", " *", 5, "Abc *"},
        {"no markers", "Abcdefgh", "", 5, "Abcde"},
        {"shorter than the length", "Ab", " -", 10, "Ab -"},
        {"negative prints nothing", "Abcdefgh", " *-", -1, ""},
        {"a suffix longer than the length", "Abcdefgh", " *-", 2, " *-"},
        {"characters, not bytes", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "", 3, "\xC3\xA9\xC3\xA9\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char cell[PLAYER_NAME_CELL_BYTES];
        u32 n = player_name_text(cell, c.name, c.suffix, c.max);
        EXPECT_STREQ(cell, c.cell);
        // The return value is a length in bytes, not characters: the three accented characters of
        // the last case give 6.
        EXPECT_EQ(n, (u32)strlen(c.cell));
    }
}

TEST(PlayerName, LengthZeroMeansSixtyThreeBytesOnWholeCharacters)
{
    std::string ascii(100, 'a');
    char cell[PLAYER_NAME_CELL_BYTES];
    EXPECT_EQ(player_name_text(cell, ascii.c_str(), "", 0), 63u);
    // 40 two-byte characters take 80 bytes: 30 whole ones and the suffix fit
    // in 63.
    std::string accents;
    for (int i = 0; i < 40; i++)
        accents += "\xC3\xA9";
    // The suffix takes 2 of the 63 bytes and leaves 61. An odd byte cannot hold a two-byte
    // character, so the name stops at 60 and the total is 62, not 63.
    u32 n = player_name_text(cell, accents.c_str(), " *", 0);
    EXPECT_EQ(n, 62u);
    EXPECT_EQ(std::string(cell), accents.substr(0, 60) + " *");
}

// The hook is a plain function pointer with no context argument, so the range it reports has to
// sit outside the function.
u64 range_start, range_end;
u32 fake_range(AgentRecord*, u64* start, u64* end)
{
    *start = range_start;
    *end = range_end;
    return range_start && range_end;
}

// What the tooltip body prints, through ImGui's own text capture.
std::string tooltip_text(AgentRecord* agent, u32 account, u32 squad, u32 normalized, u32 last_ms, f32 seconds)
{
    // Logging starts inside the window, after Begin, and the text is copied before LogFinish,
    // which empties the buffer. The caller must have created an ImGui context.
    test_imgui_prepare(ImVec2(640, 480));
    ImGui::NewFrame();
    ImGui::Begin("t");
    ImGui::LogToBuffer();
    player_tooltip(agent, account, squad, normalized, last_ms, seconds);
    std::string text = GImGui->LogBuffer.c_str();
    ImGui::LogFinish();
    ImGui::End();
    ImGui::EndFrame();
    return text;
}

TEST(PlayerName, TooltipBody)
{
    ImGuiContext* context = ImGui::CreateContext();
    auto* agent = (AgentRecord*)heap_alloc(sizeof(AgentRecord));
    memset(agent, 0, sizeof *agent);
    char name[] = "Some Char", account[] = ":Some.1234";
    // The record only borrows these local arrays. heap_free below releases the record alone,
    // before the arrays go out of scope.
    agent->name = name;
    agent->account = account;
    agent->profession = 12; // out of the table: entry 0

    // With account 0 the tooltip shows the account name, and with 1 the character name. 65 seconds
    // print as 1m05s.
    std::string t = tooltip_text(agent, 0, 1, 0, 250, 65);
    EXPECT_NE(t.find("Some.1234"), std::string::npos) << t; // the other name, without ':'
    EXPECT_EQ(t.find(":Some"), std::string::npos) << t;
    EXPECT_NE(t.find("combat time: 1m05s"), std::string::npos) << t;
    EXPECT_NE(t.find("(group)"), std::string::npos) << t;
    EXPECT_NE(t.find("last ms: 250"), std::string::npos) << t;
    EXPECT_NE(t.find("historical: current"), std::string::npos) << t;

    // A last_ms of 0 leaves its line out, where 250 above printed one.
    t = tooltip_text(agent, 1, 0, 1, 0, 5);
    EXPECT_NE(t.find("Some Char"), std::string::npos) << t;
    EXPECT_NE(t.find("(normalized)"), std::string::npos) << t;
    EXPECT_EQ(t.find("last ms"), std::string::npos) << t;
    heap_free(agent);
    ImGui::DestroyContext(context);
}

TEST(PlayerName, ChosenRangeMarksTheCell)
{
    ImGuiContext* context = ImGui::CreateContext();
    auto* agent = (AgentRecord*)heap_alloc(sizeof(AgentRecord));
    memset(agent, 0, sizeof *agent);
    char name[] = "Abcdefgh";
    agent->name = name;
    player_range_points.chosen_range = fake_range;
    range_start = 1000;
    range_end = 5000;
    test_imgui_prepare(ImVec2(640, 480));
    ImGui::NewFrame();
    ImGui::Begin("t");
    ImGui::LogToBuffer();
    // The length of 5 includes the range marker: " -" takes two characters and leaves "Abc" of the
    // name.
    player_name_cell(agent, 5, 0, 0, nullptr);
    std::string text = GImGui->LogBuffer.c_str();
    ImGui::LogFinish();
    ImGui::End();
    ImGui::EndFrame();
    EXPECT_NE(text.find("Abc -"), std::string::npos) << text;
    // The hook is global, so it is cleared to keep the marker out of the cells of later tests.
    player_range_points = PlayerRangePoints{};
    heap_free(agent);
    ImGui::DestroyContext(context);
}

} // namespace
