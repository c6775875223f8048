// The metrics window: its format expanded into tagged lines as a table of
// formats and values (tokens, text around them, line ends, a stored format
// that fills its field without a zero, the spike colours), and one drawn
// frame that brings back the default format and rounds the padding.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "host/main_state.h"
#include "imgui.h"
#include "overlay/metrics_window.h"
#include "overlay/panel_registry.h"

namespace {

// Called once for each finished line; user is the vector that receives a copy.
void collect(const char* line, void* user)
{
    static_cast<std::vector<std::string>*>(user)->push_back(line);
}

// Gathers the expanded lines. The function's return value is the length of the last line, not a
// count of lines, and goes to last when a test asks for it.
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

// Values that give no colour: ping 42 is below twice its reference of 50, the tick rate of 25 is
// high enough, its sample is 100 ms old and the tick thread looped 99 times. Tests copy this and
// change only the field they are about.
const MetricsValues plain = {60, 42, 50, 25.0f, 100, 99};

TEST(MetricsFormat, DefaultFormatIsSixteenCharactersOfThreeLines)
{
    EXPECT_EQ(strlen(metrics_default_format), 16u);
    EXPECT_EQ(expand(metrics_default_format, plain), (Lines{"F:60", "P:42", "R:25"}));
}

TEST(MetricsFormat, TokensAndTextAroundThem)
{
    // The doubled backslashes reach the code as a backslash and an n, two characters and not a
    // newline. Each such pair ends a line even when nothing follows, so "a\\n" gives two lines.
    // Anything that is no token from @1 to @4 is copied: in "@@1" the first @ stays and @1 becomes
    // 60.
    const struct {
        const char* format;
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
    // Starts at 99, so the zero below proves that the value was written.
    u32 last = 99;
    EXPECT_TRUE(expand("", plain, 0, 0, &last).empty());
    EXPECT_EQ(last, 0u);
    expand("abc\\n@1xy", plain, 0, 0, &last);
    EXPECT_EQ(last, 4u); // "60xy"
    expand("abc\\n", plain, 0, 0, &last);
    EXPECT_EQ(last, 0u);
}

TEST(MetricsFormat, AStoredFormatThatFillsItsFieldIsReadWithinIt)
{
    // 32 characters without a zero, and what follows the field in the block.
    char block[48];
    memset(block, 'A', 32);
    // Six bytes with the terminator. A reader that ran past the 32-byte field would show itself by
    // adding 60 and a second line.
    memcpy(block + 32, "@1\\nB", 6);
    memset(block + 38, 0, 10);
    EXPECT_EQ(expand(block, plain), (Lines{std::string(32, 'A')}));
    // A token cut by the field's end is copied as text.
    memset(block, 'A', 31);
    // The @ is the field's last byte, and the token text behind the field is still in place. Only
    // the 31 letters and the @ may come out.
    block[31] = '@';
    EXPECT_EQ(expand(block, plain), (Lines{std::string(31, 'A') + "@"}));
}

TEST(MetricsFormat, SixteenColouredTokensFitOneLine)
{
    MetricsValues v = plain;
    // The worst case for the line's length: 16 tokens fill the 32 characters of the format, and
    // each grows to 25 characters, 11 for the colour tag, 10 digits and 4 for the closing tag, 400
    // in all.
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
    // With a reference of 45 the bound is 90: 90 itself stays plain and 91 is red. A reference of
    // 0 or the plain flag turns the colour off.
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
    // The number is rounded for display, but the colour follows the unrounded rate: 21.5 shows as
    // 22 in yellow, while 22.0 has no colour. A sample older than 8000 ms turns the line grey in
    // place of red or yellow. A rate of 0 and the plain flag leave it uncoloured.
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
    v.tick_loops = 0;
    EXPECT_EQ(expand("@4", v), (Lines{"<c=#FF6060>0</c>"}));
    v.tick_loops = 97;
    EXPECT_EQ(expand("@4", v), (Lines{"97"}));
}

TEST(MetricsTooltip, TheClockOffsetIsSignedThirtyTwoBits)
{
    const struct {
        u32 stored;
        const char* text;
    } cases[] = {{0, "+0"}, {5, "+5"}, {0xFFFFFFFBu, "-5"}, {0x7FFFFFFF, "+2147483647"}, {0x80000000u, "-2147483648"}};
    for (const auto& c : cases) {
        char out[16];
        metrics_offset_text(c.stored, out, sizeof out);
        EXPECT_STREQ(out, c.text) << c.stored;
    }
}

// Gives each test a fresh registry and ImGui context, with the font atlas built so that frames can
// run without a renderer.
struct MetricsDraw : testing::Test {
    PanelRegistry* registry = panel_registry_get();
    ImGuiContext* context = nullptr;
    void SetUp() override
    {
        main_state_get()->settings_file_path = nullptr;
        memset(panel_callbacks, 0, sizeof panel_callbacks);
        panel_registry_construct(registry);
        context = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(640, 480);
        io.IniFilename = nullptr;
        unsigned char* pixels;
        int w, h;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    void TearDown() override { ImGui::DestroyContext(context); }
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
    // The padding is two floats at the start of the options block: 3.4 rounds down to 3 and 6.6 up
    // to 7. The format is left empty as the registry made it.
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
    // The value is not zero, so a mere test for non-zero would take the window for open; its low
    // byte is what counts.
    panel->visible = 0x100; // only a map byte: the fixed window is closed
    u8* params = panel_params(panel, METRICS_PARAMS_BYTES);
    frame(panel);
    EXPECT_EQ(params[METRICS_PARAM_FORMAT], 0) << "not even repaired";
    EXPECT_EQ(panel->size[0], 0.0f);
}

} // namespace
