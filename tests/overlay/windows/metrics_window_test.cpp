// The metrics window: its format expanded into tagged lines as a table of
// formats and values (tokens, text around them, line ends, a stored format
// that fills its field without a zero, the spike colours), one drawn frame
// that brings back the default format and rounds the padding, and the mouse
// on the window: the tooltip's lines and the menu's format field.
#include <gtest/gtest.h>
#include <windows.h>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "combat/combat_state.h"
#include "foundation/heap.h"
#include "foundation/text_format.h"
#include "foundation/main_state.h"
#include "imgui.h"
#include "imgui_internal.h"
#include "overlay/windows/metrics_window.h"
#include "overlay/panel_registry.h"
#include "overlay/string_table.h"
#include "tests/support/test_game_window.h"
#include "tests/support/test_imgui.h"

namespace {

// The sink that metrics_expand_format calls for a line it has finished. The text is copied into a
// std::string, so the vector stays valid after the expansion returns, whatever becomes of the
// buffer behind the pointer.
void collect(const char* line, void* user)
{
    static_cast<std::vector<std::string>*>(user)->push_back(line);
}

// Runs a whole format through the expander and returns its lines in order. The expander's own
// return value, the length of the last line, is handed out only when a test passes a place for it.
// Both plain switches default to 0, which leaves the colours on.
std::vector<std::string> expand(const char* format, const MetricsValues& v, u32 ping_plain = 0, u32 rate_plain = 0,
                                u32* last = nullptr)
{
    std::vector<std::string> lines;
    u32 n = metrics_expand_format(format, &v, ping_plain, rate_plain, collect, &lines);
    if (last)
        *last = n;
    return lines;
}

using Lines = std::vector<std::string>;

// Values that colour none of the four tokens: "@1 @2 @3 @4" gives "60 42 25 99". The colour tests
// copy this and change just the fields they are about, so a colour in their output comes from that
// change.
const MetricsValues plain = {60, 42, 50, 25.0f, 100, 99};

TEST(MetricsFormat, DefaultFormatIsSixteenCharactersOfThreeLines)
{
    // Sixteen is what the expected output needs: F:@1, P:@2 and R:@3 are four characters each, and
    // the two line marks between them are two each, so 12 + 4 = 16.
    EXPECT_EQ(strlen(metrics_default_format), 16u);
    EXPECT_EQ(expand(metrics_default_format, plain), (Lines{"F:60", "P:42", "R:25"}));
}

TEST(MetricsFormat, TokensAndTextAroundThem)
{
    // A line mark here is two characters, a backslash and an n, not a newline. Whatever is not a
    // known token or mark passes through unchanged. A failed match must consume one character
    // only: in "@@1" the first @ is copied and the second still pairs with the 1, giving "@60",
    // and "\\@1" works the same way.
    const struct {
        const char* format;
        // A line mark ends one line and begins another even when nothing follows, so "a\\n" is two
        // lines, the second one empty.
        Lines lines;
    } cases[] = {
        {"@1 @2 @3 @4", {"60 42 25 99"}},
        {"@5", {"@5"}},
        {"@0@9", {"@0@9"}},
        {"x@", {"x@"}},
        {"@", {"@"}},
        {"@@1", {"@60"}},
        {"@a@", {"@a@"}},
        {"a\\n", {"a", ""}},
        {"\\n", {"", ""}},
        {"\\n\\n@1", {"", "", "60"}},
        {"\\x\\", {"\\x\\"}},
        {"\\@1", {"\\60"}},
        {"fps @1!", {"fps 60!"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(expand(c.format, plain), c.lines);
    }
}

TEST(MetricsFormat, EmptyFormatDrawsNothingAndTheLastLineLengthIsReturned)
{
    // Starts at a value that no call here returns, so the 0 expected below must have been written
    // by the call.
    u32 last = 99;
    EXPECT_TRUE(expand("", plain, 0, 0, &last).empty());
    EXPECT_EQ(last, 0u);
    expand("abc\\n@1xy", plain, 0, 0, &last);
    EXPECT_EQ(last, 4u); // "60xy"
    // A trailing mark also returns 0, but unlike the empty format it does hand an empty last line
    // to the sink. The returned length alone cannot tell the two apart.
    expand("abc\\n", plain, 0, 0, &last);
    EXPECT_EQ(last, 0u);
}

TEST(MetricsFormat, AStoredFormatThatFillsItsFieldIsReadWithinIt)
{
    // 32 characters without a zero, and what follows the field in the block.
    char block[48];
    memset(block, 'A', 32);
    // Six bytes: @, 1, backslash, n, B and a zero. A read past the 32-byte field would add "60" to
    // the first line and then give a second line "B", so an overrun shows in the comparison
    // instead of passing unseen.
    memcpy(block + 32, "@1\\nB", 6);
    memset(block + 38, 0, 10);
    EXPECT_EQ(expand(block, plain), (Lines{std::string(32, 'A')}));
    // A token cut by the field's end is copied as text.
    memset(block, 'A', 31);
    // Byte 31 is the last of the field. The bytes from 32 on still hold the text copied above, so
    // looking ahead for the token's digit would leave the field.
    block[31] = '@';
    EXPECT_EQ(expand(block, plain), (Lines{std::string(31, 'A') + "@"}));
}

TEST(MetricsFormat, SixteenColouredTokensFitOneLine)
{
    MetricsValues v = plain;
    // Ten digits is as long as an unsigned 32-bit number gets. With its colour tags each token
    // grows to 11 + 10 + 4 = 25 characters, so 16 tokens, which fill the 32-character field, make
    // a line of 400 characters that must arrive whole.
    v.ping = 4000000000u;
    v.ping_reference = 1;
    std::string format, expected;
    for (int i = 0; i < 16; i++) {
        format += "@2";
        expected += "<c=#FF6060>4000000000</c>";
    }
    EXPECT_EQ(expand(format.c_str(), v), (Lines{expected}));
}

TEST(MetricsFormat, PingSpikesAreRedOnlyAboveTwiceTheReference)
{
    // The limit is strict: with a reference of 45, a ping of 90 stays uncoloured and 91 turns red.
    // A reference of 0 means no comparison, otherwise any ping above 0 would be red. The last
    // number is the plain switch, which drops the colour and keeps the value.
    const struct {
        u32 ping, reference, plain;
        const char* line;
    } cases[] = {
        {95, 45, 0, "<c=#FF6060>95</c>"},
        {90, 45, 0, "90"},
        {91, 45, 0, "<c=#FF6060>91</c>"},
        {95, 0, 0, "95"},
        {95, 45, 1, "95"},
        {0, 0, 0, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ping);
        MetricsValues v = plain;
        v.ping = c.ping;
        v.ping_reference = c.reference;
        EXPECT_EQ(expand("@2", v, c.plain), (Lines{c.line}));
    }
}

TEST(MetricsFormat, TickRateColours)
{
    // The colour follows the rate before rounding: 21.5 and 22.0 both print as 22, but only the
    // first is yellow. A sample is stale from 8001 ms, not at 8000, and grey then wins over red
    // and yellow. A rate of 0 has no colour at either age, and the plain switch removes all of
    // them.
    const struct {
        f32 rate;
        u64 age_ms;
        u32 plain;
        const char* line;
    } cases[] = {
        {21.5f, 100, 0, "<c=#FFFF60>22</c>"},
        {19.9f, 100, 0, "<c=#FF6060>20</c>"},
        {22.0f, 100, 0, "22"},
        {25.0f, 100, 0, "25"},
        {25.0f, 8001, 0, "<c=#A0A0A0>25</c>"},
        {21.5f, 8000, 0, "<c=#FFFF60>22</c>"},
        {19.9f, 9000, 0, "<c=#A0A0A0>20</c>"},
        {0.0f, 100, 0, "0"},
        {0.0f, 9000, 0, "0"},
        {19.9f, 100, 1, "20"},
        {25.0f, 9000, 1, "25"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " " << c.age_ms << " " << c.plain);
        MetricsValues v = plain;
        v.tick_rate = c.rate;
        v.clock_sample_age_ms = c.age_ms;
        EXPECT_EQ(expand("@3", v, 0, c.plain), (Lines{c.line}));
    }
}

TEST(MetricsFormat, ATickThreadThatDidNotLoopShowsARedZero)
{
    MetricsValues v = plain;
    // Zero is the coloured case for this token, the reverse of a zero ping or a zero rate in the
    // tables above.
    v.tick_loops = 0;
    EXPECT_EQ(expand("@4", v), (Lines{"<c=#FF6060>0</c>"}));
    v.tick_loops = 97;
    EXPECT_EQ(expand("@4", v), (Lines{"97"}));
}

TEST(MetricsTooltip, TheClockOffsetIsSignedThirtyTwoBits)
{
    // The stored number is unsigned and read as two's complement: 0xFFFFFFFB is 2^32 - 5 and so
    // prints as -5. The sign is written for zero and positive values as well.
    const struct {
        u32 stored;
        const char* text;
    } cases[] = {{0, "+0"}, {5, "+5"}, {0xFFFFFFFBu, "-5"}, {0x7FFFFFFF, "+2147483647"}, {0x80000000u, "-2147483648"}};
    for (const auto& c : cases) {
        // The longest text, "-2147483648", takes 11 characters and a zero, so 16 bytes hold every
        // row.
        char out[16];
        metrics_offset_text(c.stored, out, sizeof out);
        EXPECT_STREQ(out, c.text) << c.stored;
    }
}

// Builds the registry again and makes a new ImGui context for each test. The tests rely on that:
// one expects an empty format and another a window size of 0 before anything was drawn.
struct MetricsDraw : testing::Test {
    PanelRegistry* registry = panel_registry_get();
    ImGuiContext* context = nullptr;
    void SetUp() override
    {
        main_state_get()->settings_file_path = nullptr;
        memset(panel_callbacks, 0, sizeof panel_callbacks);
        panel_registry_construct(registry);
        context = test_imgui_context(ImVec2(640, 480));
    }
    void TearDown() override { ImGui::DestroyContext(context); }
    // Calls the draw function directly, between the NewFrame and EndFrame that ImGui needs around
    // any window. Nothing is rendered, since the tests look at the panel record and ImGui's state
    // only.
    void frame(PanelRecord* panel)
    {
        ImGui::NewFrame();
        metrics_window_draw(panel, 1, 0);
        ImGui::EndFrame();
    }
};

TEST_F(MetricsDraw, AnEmptyFormatIsBackToTheDefaultAndPaddingIsRounded)
{
    PanelRecord* panel = panel_find(registry, "metrics");
    ASSERT_NE(panel, nullptr);
    panel->visible = 1;
    u8* params = panel_params(panel, METRICS_PARAMS_BYTES);
    // Picked to tell rounding from cutting off: 3.4 goes down to 3 and 6.6 goes up to 7. The pair
    // is copied in and out with memcpy because the parameters are a plain byte block. The rounded
    // values are read back from that block, so the draw must store them and not merely use them.
    f32 padding[2] = {3.4f, 6.6f};
    memcpy(params, padding, sizeof padding);
    frame(panel);
    EXPECT_STREQ((const char*)params + METRICS_PARAM_FORMAT, metrics_default_format);
    memcpy(padding, params, sizeof padding);
    EXPECT_EQ(padding[0], 3.0f);
    EXPECT_EQ(padding[1], 7.0f);
    EXPECT_GT(panel->size[0], 0.0f) << "the window was drawn";
}

TEST_F(MetricsDraw, AClosedWindowDrawsNothing)
{
    PanelRecord* panel = panel_find(registry, "metrics");
    ASSERT_NE(panel, nullptr);
    // The low byte is 0 here, so testing the whole word for non-zero would wrongly open the
    // window.
    panel->visible = 0x100; // only a map byte: the fixed window is closed
    u8* params = panel_params(panel, METRICS_PARAMS_BYTES);
    frame(panel);
    EXPECT_EQ(params[METRICS_PARAM_FORMAT], 0) << "not even repaired";
    EXPECT_EQ(panel->size[0], 0.0f);
}

} // namespace

namespace {

// The mouse on the window in-process, with the toolkit's stacks checked
// around every draw and a frame's text read back through the toolkit's log.
struct MetricsMouse : MetricsDraw {
    PanelRecord* panel = nullptr;
    u8* params = nullptr;
    // Draws for which balanced_draw returned false. They are only counted while a test runs, and
    // TearDown expects none, so every test of this fixture checks the stacks too.
    u32 unbalanced = 0;
    GameClockState saved_clock = {};

    void SetUp() override
    {
        // The base goes first: it creates the context that GetIO needs and builds the registry
        // that panel_find searches.
        MetricsDraw::SetUp();
        string_table_fill_defaults();
        saved_clock = main_state_get()->game_clock;
        // ImGui takes this position as no mouse at all, so nothing is hovered until a test moves
        // it.
        ImGui::GetIO().MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
        panel = panel_find(registry, "metrics");
        ASSERT_NE(panel, nullptr);
        panel->visible = 1;
        params = panel_params(panel, METRICS_PARAMS_BYTES);
    }
    void TearDown() override
    {
        EXPECT_EQ(unbalanced, 0u) << "draws that left the toolkit's stacks changed";
        // The clock and the combat value live outside the fixture, so they are put back here
        // before later tests can see them.
        main_state_get()->game_clock = saved_clock;
        combat_state_get()->message_value_50 = 0;
        MetricsDraw::TearDown();
    }
    void checked_draw() { unbalanced += !balanced_draw(panel, metrics_window_draw); }
    // Hides the base's frame(panel): inside this fixture a plain frame() is the checked one.
    void frame()
    {
        ImGui::NewFrame();
        checked_draw();
        ImGui::EndFrame();
    }
    // A window's End (the tooltip's too) stops logging and drops an
    // in-memory log, so the log goes to a file.
    std::string logged_frame()
    {
        return logged_frame_of([&] { checked_draw(); });
    }
    // Takes three frames, because ImGui sees a press or release as a change from one frame to the
    // next and needs the mouse in place before the press. The mouse stays at the given position
    // afterwards.
    void click(ImVec2 at, int button = 0)
    {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = at;
        frame();
        io.MouseDown[button] = true;
        frame();
        io.MouseDown[button] = false;
        frame();
    }
    ImGuiWindow* window() { return ImGui::FindWindowByName(panel->title); }
    // A point two pixels inside the padding, on the text block. It needs a frame drawn before it,
    // as the window does not exist until then.
    ImVec2 in_block()
    {
        ImGuiWindow* w = window();
        return ImVec2(w->Pos.x + w->WindowPadding.x + 2, w->Pos.y + w->WindowPadding.y + 2);
    }
    // Level 0 is the menu and level 1 its submenu. The result is null when fewer popups are open,
    // and also while an opened one has not been drawn yet.
    ImGuiWindow* popup(int level)
    {
        ImGuiContext& g = *GImGui;
        return g.OpenPopupStack.Size > level ? g.OpenPopupStack[level].Window : nullptr;
    }
    // Moves the mouse down a column of the window until the item is hovered.
    bool find_in_column(ImGuiWindow* w, ImGuiID id, ImVec2* at)
    {
        f32 x = w->Pos.x + w->WindowPadding.x + 4;
        // One frame for each position, since HoveredId is only set while the items are drawn. On
        // success the mouse is left on the item; on failure the caller's position is not written.
        for (f32 y = w->Pos.y + 1; y < w->Pos.y + w->Size.y; y += 2) {
            ImGui::GetIO().MousePos = ImVec2(x, y);
            frame();
            if (GImGui->HoveredId == id) {
                *at = ImVec2(x, y);
                return true;
            }
        }
        return false;
    }
    // The menu by a right-click on the block, then one of its submenus.
    ImGuiWindow* open_submenu(const char* label)
    {
        click(ImVec2(-FLT_MAX, -FLT_MAX)); // a click outside closes any menu
        frame();
        click(in_block(), 1);
        ImGuiWindow* menu = popup(0);
        ImVec2 at;
        // Hashes the label with the popup's own ID as the seed, which matches an item drawn
        // directly in that popup with no ID pushed around it.
        if (!menu || !find_in_column(menu, ImHashStr(label, 0, menu->ID), &at))
            return nullptr;
        click(at);
        return popup(1);
    }
};

TEST_F(MetricsMouse, TheHoveredBlockShowsTheTooltipLines)
{
    MainState* ms = main_state_get();
    ms->game_clock.map_id = 1172;
    ms->game_clock.map_values[0] = 3;
    // The first value is expected in decimal and the second in hexadecimal with an h after it,
    // which gives "(3:beefh)".
    ms->game_clock.map_values[1] = 0xBEEF;
    ms->game_clock.server_offset = (u32)-5;
    combat_state_get()->message_value_50 = 80;
    frame();
    std::string text = logged_frame();
    EXPECT_NE(text.find("F:"), std::string::npos) << text;
    EXPECT_EQ(text.find("Map ID"), std::string::npos) << "no tooltip while the mouse is away";

    ImGui::GetIO().MousePos = in_block();
    // ImGui finds the hovered window from the layout of the frame before, so one frame passes
    // before the text is read.
    frame();
    // The heap figures as the tooltip reads them; what the frame itself
    // allocates is counted on top when they are put back.
    u64 bytes = heap_bytes_in_use, blocks = heap_blocks_in_use;
    heap_bytes_in_use = 3u << 20;
    heap_blocks_in_use = 4321;
    text = logged_frame();
    // Keeps what the frame itself changed: if it took 100 bytes, the counter is put back to the
    // old figure plus 100. Restoring the old figure alone would put later frees out of step with
    // it.
    heap_bytes_in_use = bytes + (heap_bytes_in_use - (3u << 20));
    heap_blocks_in_use = blocks + (heap_blocks_in_use - 4321);
    char size[32];
    // The expected size comes from the same formatter the overlay uses, so this checks the line's
    // content without fixing how a size is spelled.
    text_format_size((f32)(3u << 20), size, sizeof size, 0);
    EXPECT_NE(text.find("Map ID: 1172 (3:beefh)"), std::string::npos) << text;
    EXPECT_NE(text.find("Map Level: 80"), std::string::npos) << text;
    EXPECT_NE(text.find("(-5s)"), std::string::npos) << text;
    EXPECT_NE(text.find("Mem QDR: "), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("Mem ost: ") + size + ", 4321"), std::string::npos) << text;
    EXPECT_NE(text.find("Dist cbt: "), std::string::npos) << "the totals without a self agent";

    ms->game_clock.server_offset = 7;
    combat_state_get()->message_value_50 = 0;
    text = logged_frame();
    EXPECT_NE(text.find("(+7s)"), std::string::npos) << text;
    EXPECT_EQ(text.find("Map Level"), std::string::npos) << "only while it has a value";
}

TEST_F(MetricsMouse, TheMenuEditsTheFormatAndLeavesTheRestAlone)
{
    // Whole numbers and a format that is not empty, so the draw has nothing to round or replace.
    // The snapshot taken after one frame can then be compared byte for byte.
    f32 padding[2] = {4.0f, 2.0f};
    memcpy(params + METRICS_PARAM_PADDING, padding, sizeof padding);
    params[METRICS_PARAM_PING_PLAIN] = 1;
    memcpy(params + METRICS_PARAM_FORMAT, "@1", 3);
    frame();
    u8 before[METRICS_PARAMS_BYTES];
    memcpy(before, params, sizeof before);

    ASSERT_NE(open_submenu("Style"), nullptr) << "the style submenu";
    EXPECT_EQ(memcmp(params, before, sizeof before), 0) << "opening menus changes nothing";
    ImGuiWindow* display = open_submenu("Display");
    ASSERT_NE(display, nullptr) << "the display submenu";
    EXPECT_EQ(memcmp(params, before, sizeof before), 0);

    ImVec2 at;
    // ImGui starts the hash again at ###, so only that part of the label decides the ID.
    ASSERT_TRUE(find_in_column(display, ImHashStr("metric format###metricfmt", 0, display->ID), &at));
    click(ImVec2(at.x + 40, at.y)); // past the text: the cursor at its end
    ASSERT_EQ(GImGui->ActiveId, ImHashStr("metric format###metricfmt", 0, display->ID));
    for (const char* c = "!@4"; *c; c++)
        ImGui::GetIO().AddInputCharacter((unsigned)*c);
    frame();
    EXPECT_STREQ((const char*)params + METRICS_PARAM_FORMAT, "@1!@4");
    // Compares the bytes in front of the format field, where the other options are stored.
    EXPECT_EQ(memcmp(params, before, METRICS_PARAM_FORMAT), 0) << "the other options stay";

    // More than the field holds is cut to its 31 characters and a zero.
    for (int i = 0; i < 40; i++)
        ImGui::GetIO().AddInputCharacter('A');
    frame();
    // Five characters were there already, so 26 of the 40 typed fit: 5 + 26 = 31. The terminating
    // zero takes the last byte of the field, which is also the last byte of the whole block.
    EXPECT_EQ(std::string((const char*)params + METRICS_PARAM_FORMAT), "@1!@4" + std::string(26, 'A'));
    EXPECT_EQ(params[METRICS_PARAMS_BYTES - 1], 0);
    EXPECT_EQ(memcmp(params, before, METRICS_PARAM_FORMAT), 0);
}

} // namespace
