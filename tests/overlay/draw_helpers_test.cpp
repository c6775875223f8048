// The statistics windows' drawing helpers, drawn in-process into a window
// without a device: what they draw is read back from the window's draw list
// (vertex colours and positions) and from ImGui's text log.
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "combat/agent.h"
#include "combat/combat_state.h"
#include "combat/fight_history.h"
#include "combat/fight_state.h"
#include "foundation/appearance.h"
#include "foundation/heap.h"
#include "foundation/main_state.h"
#include "imgui.h"
#include "imgui_internal.h"
#include "overlay/draw_helpers.h"
#include "overlay/string_table.h"
#include "tests/support/test_imgui.h"

namespace {

// Every colour a helper may use gets a red byte of its own, so that a vertex
// names the table entry it was drawn with.
u32 colour_byte(u32 table, u32 entry)
{
    // Table 1, entry 3 gives 10 + 24 + 3 = 37. The bytes stay distinct only while a table has at
    // most 24 entries and the sum stays within 255.
    return 10 + table * 24 + entry;
}

// The vertex colour to expect for a table entry. Its green, blue and alpha must match the
// constants in give_every_colour_its_byte, or no vertex would be found.
ImU32 packed(u32 table, u32 entry)
{
    return IM_COL32(colour_byte(table, entry), 128, 64, 255);
}

void give_every_colour_its_byte()
{
    const ColourTables* t = appearance_tables();
    for (u32 table = 0; table < COLOUR_TABLE_COUNT; table++)
        for (u32 e = 0; e < colour_table_entries(table); e++) {
            // An entry is four consecutive floats, red first, so entry e starts at e * 4. Dividing
            // by 255 lets ImGui's rounding give back exactly the same byte.
            f32* c = t->table[table] + e * 4;
            c[0] = (f32)colour_byte(table, e) / 255.0f;
            c[1] = 128.0f / 255.0f;
            c[2] = 64.0f / 255.0f;
            c[3] = 1.0f;
        }
}

// Bounds of the vertices found so far. With no vertex min stays above max, so a test checks the
// vertex count before it trusts the bounds.
struct Box {
    u32 vertices = 0;
    ImVec2 min{1e9f, 1e9f}, max{-1e9f, -1e9f};
};

// What one frame left behind, copied out so that it outlives the frame: ImGui reuses its draw list
// and log buffer for the next one.
struct Drawn {
    std::vector<ImDrawVert> vertices; // what the helper added
    std::string log;
    ImVec2 cursor_before, cursor_after; // window coordinates
    f32 content_right;                  // screen x of the content region's right edge
    u32 colour_stack_before, colour_stack_after, var_stack_before, var_stack_after;

    // Matches the packed colour exactly, alpha included, so a shade that is off by one counts as a
    // different colour and gives an empty box.
    Box box(ImU32 colour) const
    {
        Box b;
        for (const ImDrawVert& v : vertices)
            if (v.col == colour) {
                b.vertices++;
                b.min = ImMin(b.min, v.pos);
                b.max = ImMax(b.max, v.pos);
            }
        return b;
    }
};

class DrawHelpers : public ::testing::Test {
protected:
    ImGuiContext* context = nullptr;

    // Runs for this suite and again for the one derived from it, so a combat state that already
    // has a live table is left as it is.
    static void SetUpTestSuite()
    {
        CombatState* cs = combat_state_get();
        if (!cs->live_table) {
            combat_state_construct(cs);
            combat_state_make_sentinels(cs);
        }
        string_table_fill_defaults();
    }

    void SetUp() override
    {
        context = test_imgui_context(ImVec2(800, 600));
        give_every_colour_its_byte();
        // High enough to keep the memory note out of the logs; the test of that note lowers it
        // itself.
        main_state_get()->settings.target_mb_usage = 100000;
        // The combat state outlives a test, so requests left by an earlier click are cleared here.
        CombatState* cs = combat_state_get();
        cs->refresh_request = cs->history_back_request = 0;
        cs->history_pick_request = nullptr;
    }

    void TearDown() override { ImGui::DestroyContext(context); }

    // One frame with `draw` inside a fixed window of the given width.
    Drawn frame(const std::function<void()>& draw, f32 width = 400.0f)
    {
        Drawn d;
        ImGuiIO& io = ImGui::GetIO();
        io.DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(width, 500));
        ImGui::Begin("helpers", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings);
        // Logging starts after Begin and before the helper, so the log holds only the text the
        // helper draws.
        ImGui::LogToBuffer();
        ImDrawList* list = ImGui::GetWindowDrawList();
        // Begin has already put the window's background in this list; counting from here leaves it
        // out of the result.
        int first = list->VtxBuffer.Size;
        d.cursor_before = ImGui::GetCursorPos();
        // ImGui gives the content region relative to the window, so the window's position is added
        // to get a screen x that compares with vertex positions.
        d.content_right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
        // Stack sizes on both sides of the call show whether the helper popped as many colours and
        // style variables as it pushed.
        d.colour_stack_before = (u32)GImGui->ColorStack.Size;
        d.var_stack_before = (u32)GImGui->StyleVarStack.Size;
        draw();
        d.colour_stack_after = (u32)GImGui->ColorStack.Size;
        d.var_stack_after = (u32)GImGui->StyleVarStack.Size;
        d.cursor_after = ImGui::GetCursorPos();
        d.vertices.assign(list->VtxBuffer.Data + first, list->VtxBuffer.Data + list->VtxBuffer.Size);
        // Read before LogFinish, which empties the buffer.
        d.log = GImGui->LogBuffer.c_str();
        // ImGui ends log lines with \r\n on Windows; without the \r the tests can search for \n
        // alone.
        d.log.erase(std::remove(d.log.begin(), d.log.end(), '\r'), d.log.end());
        ImGui::LogFinish();
        ImGui::End();
        ImGui::EndFrame();
        return d;
    }
};

// --- tagged text ---------------------------------------------------------------------

// A text colour of a tag: each byte divided by 256, so FF gives 255/256.
ImU32 tag_colour(u32 r, u32 g, u32 b)
{
    // FF becomes 255/256, and 255/256 * 255 = 254.004 rounds to 254. Small values survive: 1/256 *
    // 255 = 0.996 rounds to 1.
    return ImGui::ColorConvertFloat4ToU32(ImVec4(r / 256.0f, g / 256.0f, b / 256.0f, 1.0f));
}

// Drops line breaks as well, so a comparison does not depend on where the text wrapped.
std::string without_spaces(std::string s)
{
    s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\n'; }), s.end());
    return s;
}

TEST_F(DrawHelpers, TagColoursTheWordsUpToItsClose)
{
    const ImU32 plain = ImGui::GetColorU32(ImGuiCol_Text);
    Drawn d = frame([] { draw_tagged_text("before <c=#FF0000>red words</c> after", 0); });
    EXPECT_EQ(tag_colour(0xFF, 0, 0), IM_COL32(254, 0, 0, 255)); // 255/256, not 255/255
    Box red = d.box(IM_COL32(254, 0, 0, 255)), rest = d.box(plain);
    // Pure red would mean the digits had been divided by 255.
    EXPECT_EQ(d.box(IM_COL32(255, 0, 0, 255)).vertices, 0u);
    // "redwords" is 8 glyphs of 4 vertices, between the plain words on one line.
    EXPECT_EQ(red.vertices, 8u * 4u);
    // The 6 letters of "before" and the 5 of "after"; spaces add no vertices.
    EXPECT_EQ(rest.vertices, (6u + 5u) * 4u);
    EXPECT_GT(red.min.x, rest.min.x);
    EXPECT_LT(red.max.x, rest.max.x);
    // Tops differ a little from glyph to glyph, so half a line height is the limit for being on
    // one line.
    EXPECT_LT(std::fabs(red.min.y - rest.min.y), ImGui::GetTextLineHeight() / 2);
    EXPECT_EQ(d.colour_stack_after, d.colour_stack_before);
    EXPECT_EQ(d.var_stack_after, d.var_stack_before);
}

// An opening tag up to its digits is 10 characters, so the 11th has to be the >. With two tags
// open, the one close goes back to blue, and the b after it is drawn in blue. The digits 1zzzzz
// read as the number 1, which is a blue byte of 1.
TEST_F(DrawHelpers, TagsThatDoNotMeetTheRulesAreWordsOrSkipped)
{
    const struct {
        const char* what;
        const char* text;
        const char* logged; // the log without its spaces
        ImU32 coloured;     // a tag colour that must appear, 0 for none
    } cases[] = {
        {"a close without an open tag is skipped", "a</c>b", "ab", 0},
        {"an unterminated tag at the end is a word", "x <c=#FF00", "x<c=#FF00", 0},
        {"an 11th character other than > is a word", "<c=#00FF00x>y", "<c=#00FF00x>y", 0},
        {"a tag never closed is popped at the end", "<c=#00FF00>green", "green", tag_colour(0, 0xFF, 0)},
        {"two open tags, one close", "<c=#0000FF><c=#00FF00>g</c>b", "gb", tag_colour(0, 0, 0xFF)},
        {"non-hex digits read as far as they go", "<c=#1zzzzz>q", "q", tag_colour(0, 0, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Drawn d = frame([&] { draw_tagged_text(c.text, 0); });
        EXPECT_EQ(without_spaces(d.log), c.logged);
        // A 0 here means that only the text and the stacks are checked.
        if (c.coloured) {
            EXPECT_GT(d.box(c.coloured).vertices, 0u);
        }
        // Holds for the unclosed tags too: what is still pushed at the end of the text must be
        // popped before the helper returns, or the colour would leak into later widgets.
        EXPECT_EQ(d.colour_stack_after, d.colour_stack_before);
        EXPECT_EQ(d.var_stack_after, d.var_stack_before);
    }
}

TEST_F(DrawHelpers, WordWiderThanTheRestOfTheLineWraps)
{
    // "bb " in red, then a blue word of 12 b: in a narrow window it no longer
    // fits beside the red one.
    const char* text = "<c=#FF0000>bb </c><c=#0000FF>bbbbbbbbbbbb</c>";
    const ImU32 red = tag_colour(0xFF, 0, 0), blue = tag_colour(0, 0, 0xFF);
    // An indent of 1 is two spaces, 2 * 7 = 14 px. On one line the blue word starts after the
    // three glyphs of "bb ", 3 * 7 = 21 px.
    const f32 two_spaces = 14.0f, three_glyphs = 21.0f; // the default font's 7 px advance
    // A 120 px window less 8 px of padding on each side leaves 104 px, and 21 + 12 * 7 = 105 px no
    // longer fits. In the 400 px window the indent of 1 has no effect, since it applies only to a
    // wrapped line.
    const struct {
        const char* what;
        f32 width;
        u32 indent;
        bool wraps;
        f32 blue_shift; // blue start - red start
    } cases[] = {
        {"fits in a wide window", 400.0f, 1, false, three_glyphs},
        {"wraps without indent", 120.0f, 0, true, 0.0f},
        {"wraps indented by two spaces", 120.0f, 1, true, two_spaces},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Drawn d = frame([&] { draw_tagged_text(text, c.indent); }, c.width);
        Box r = d.box(red), b = d.box(blue);
        // Two glyphs of red and twelve of blue, at 4 vertices each.
        ASSERT_EQ(r.vertices, 8u);
        ASSERT_EQ(b.vertices, 48u);
        EXPECT_EQ(b.min.y > r.max.y, c.wraps);
        // Both words begin with the same letter, so the blank margin inside the glyph cancels out
        // and the difference can be compared exactly.
        EXPECT_EQ(b.min.x - r.min.x, c.blue_shift);
    }
}

TEST_F(DrawHelpers, LineBreakStartsANewLine)
{
    Drawn d = frame([] { draw_tagged_text("<c=#FF0000>a</c>\n<c=#0000FF>a</c>", 0); });
    Box r = d.box(tag_colour(0xFF, 0, 0)), b = d.box(tag_colour(0, 0, 0xFF));
    EXPECT_GT(b.min.y, r.max.y);
    // The same letter on both lines again, which makes the left edges equal to the pixel.
    EXPECT_EQ(b.min.x, r.min.x);
}

// Splits the log into its lines, spaces dropped.
std::vector<std::string> log_lines(const std::string& log)
{
    std::vector<std::string> lines;
    size_t at = 0;
    // at may equal the size when the log ends in a line break; that last round finds an empty line
    // and drops it. After it at is past the size and the loop ends, and an empty log gives no
    // lines.
    while (at <= log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos)
            end = log.size();
        std::string line = without_spaces(log.substr(at, end - at));
        if (!line.empty())
            lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// Checks the form only: a lead byte followed by the right number of continuation bytes. An empty
// string passes.
bool whole_utf8_characters(const std::string& s)
{
    for (size_t i = 0; i < s.size();) {
        unsigned char c = (unsigned char)s[i];
        // The lead byte's top bits give the length: 110 two bytes, 1110 three, 11110 four. E4 >> 4
        // is 14, so three bytes follow from there, itself included. A continuation byte in this
        // place gives 0 and fails.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        // Continuation bytes have the top bits 10, which is 2 after the shift.
        for (size_t k = 1; k < n; k++)
            if (((unsigned char)s[i + k] >> 6) != 2)
                return false;
        i += n;
    }
    return true;
}

// A word longer than the piece buffer is drawn whole, in pieces of whole
// characters that each fit it: a 2000-byte word, and a translated text of 383
// three-byte characters (1149 bytes, one word).
TEST_F(DrawHelpers, LongWordsAreDrawnInPiecesOfWholeCharacters)
{
    std::string cjk;
    for (int i = 0; i < 383; i++)
        cjk += "\xE4\xB8\xAD";
    // In the last case 382 single bytes put the two-byte character at bytes 383 and 384, followed
    // by one more letter: 385 bytes in all.
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"2000 ASCII bytes", std::string(2000, 'x')},
        {"383 wide characters", cjk},
        {"one character past the buffer", std::string(382, 'y') + "\xC3\xA9" + "z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Fenced by guard bytes, so that a read past the end would show.
        std::string fenced = c.text + std::string(1, '\0') + "GUARD";
        Drawn d = frame([&] { draw_tagged_text(fenced.c_str(), 0); }, 300.0f);
        std::vector<std::string> lines = log_lines(d.log);
        // None of the texts has a space or a line break, so a second line can only come from the
        // helper cutting the word.
        ASSERT_GE(lines.size(), 2u);
        std::string joined;
        for (const std::string& line : lines) {
            // Strictly less, which leaves a byte of the constant's size for a terminating zero.
            EXPECT_LT(line.size(), (size_t)TAGGED_WORD_BYTES);
            EXPECT_TRUE(whole_utf8_characters(line));
            joined += line;
        }
        // Equal only if no byte was lost or repeated at a cut and nothing was read from beyond the
        // zero.
        EXPECT_EQ(joined, c.text);
    }
}

// --- split bar -----------------------------------------------------------------------

TEST_F(DrawHelpers, SplitBarFractionsColoursAndCursor)
{
    // Index 15 is valid for subgroups and 16 is not, while 10 is already out of range for
    // professions. Either falls back to entry 0. The fractions are limited separately, so 2.0 and
    // 7.0 both fill the whole width.
    const struct {
        const char* what;
        u32 index, by_subgroup;
        f32 a, b;
        u32 entry;      // the table entry expected
        f32 a_fill, b_fill; // fractions drawn
    } cases[] = {
        {"profession colours", 3, 0, 0.5f, 0.25f, 3, 0.5f, 0.25f},
        {"fractions above 1 fill the bar", 3, 0, 2.0f, 7.0f, 3, 1.0f, 1.0f},
        {"profession index out of range uses entry 0", 10, 0, 0.5f, 0.5f, 0, 0.5f, 0.5f},
        {"subgroup colours", 15, 1, 0.5f, 0.25f, 15, 0.5f, 0.25f},
        {"subgroup index out of range uses entry 0", 16, 1, 1.0f, 0.5f, 0, 1.0f, 0.5f},
    };
    const f32 width = 200.0f, padding = 2.0f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Drawn d = frame([&] { draw_split_bar(c.index, c.a, c.b, width, padding, c.by_subgroup); });
        // One line of text with its spacing, 1 px more, and the padding above and below: with a
        // padding of 2 that is the line plus 5 px.
        const f32 height = ImGui::GetTextLineHeightWithSpacing() + 1.0f + 2.0f * padding;
        // by_subgroup picks the pair of tables: the first fraction is drawn in the bar table's
        // colour, the second in the text table's.
        Box bar = d.box(packed(c.by_subgroup ? COLOURS_SUBGROUP_BAR : COLOURS_PROFESSION_BAR, c.entry));
        Box over = d.box(packed(c.by_subgroup ? COLOURS_SUBGROUP_TEXT : COLOURS_PROFESSION_TEXT, c.entry));
        // One filled rectangle is 4 vertices, so each colour is used for exactly one of them.
        ASSERT_EQ(bar.vertices, 4u);
        ASSERT_EQ(over.vertices, 4u);
        // Of the 200 px, a fraction of 0.5 gives 100 px and 0.25 gives 50 px.
        EXPECT_FLOAT_EQ(bar.max.x - bar.min.x, c.a_fill * width);
        EXPECT_FLOAT_EQ(over.max.x - over.min.x, c.b_fill * width);
        EXPECT_FLOAT_EQ(bar.max.y - bar.min.y, height);
        // Both rectangles start in the same corner, so the second lies over the first and does not
        // follow it.
        EXPECT_EQ(over.min.x, bar.min.x);
        EXPECT_EQ(over.min.y, bar.min.y);
        // Both frames in the core table's transparent colour (given alpha 1
        // here, so that they show), nothing else.
        Box frames = d.box(packed(COLOURS_CORE, CCOL_TRANSPARENT));
        EXPECT_EQ(frames.vertices, 8u);
        EXPECT_FLOAT_EQ(frames.max.x - frames.min.x, width);
        // Two fills and two frames of 4 vertices each; a larger number would mean something else
        // was drawn.
        EXPECT_EQ(d.vertices.size(), 16u);
        // The cursor is back where it was, so whatever the caller draws next lands on top of the
        // bar.
        EXPECT_EQ(d.cursor_after.x, d.cursor_before.x);
        EXPECT_EQ(d.cursor_after.y, d.cursor_before.y);
        EXPECT_EQ(d.colour_stack_after, d.colour_stack_before);
        EXPECT_EQ(d.var_stack_after, d.var_stack_before);
    }
}

// --- label rows and tooltip lines ----------------------------------------------------

TEST_F(DrawHelpers, LabelRowValueColourAndPlace)
{
    const f32 nan = std::nanf("");
    // Negative zero compares equal to 0 and takes the zero colour. A NaN compares unequal to
    // everything and so takes the other one.
    const struct {
        const char* what;
        bool is_float;
        u64 u;
        f32 f;
        bool zero;
    } cases[] = {
        {"unsigned zero", false, 0, 0, true},
        {"unsigned non-zero", false, 12345678901234ull, 0, false},
        {"float zero", true, 0, 0.0f, true},
        {"float negative zero", true, 0, -0.0f, true},
        {"float non-zero", true, 0, 2.5f, false},
        {"not a number counts as non-zero", true, 0, nan, false},
    };
    const f32 right_pad = 20.0f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The label text itself holds a %s: if it were used as a format a second time, it would
        // ask for an argument that was not passed.
        Drawn d = frame([&] {
            if (c.is_float)
                draw_label_float_row("%s:", "100%s", "%.1f", &c.f, right_pad);
            else
                draw_label_uint_row("%s:", "100%s", "%llu", c.u, right_pad);
        });
        // The label's argument is a text, shown as it is.
        EXPECT_EQ(d.log.find("\n100%s:"), 0u) << d.log;
        // The value needs more than 32 bits, so finding all its digits shows that it was not cut
        // short on the way.
        if (!c.is_float && c.u) {
            EXPECT_NE(d.log.find("12345678901234"), std::string::npos) << d.log;
        }
        Box heading = d.box(packed(COLOURS_LISTS, CCOL_LISTS_STAT_HEADING));
        Box value = d.box(packed(COLOURS_LISTS, c.zero ? CCOL_LISTS_STAT_ZERO : CCOL_LISTS_STAT_NONZERO));
        // The other value colour must be absent, which catches a row drawn in both.
        EXPECT_EQ(d.box(packed(COLOURS_LISTS, c.zero ? CCOL_LISTS_STAT_NONZERO : CCOL_LISTS_STAT_ZERO)).vertices, 0u);
        ASSERT_GT(heading.vertices, 0u);
        ASSERT_GT(value.vertices, 0u);
        // Right-aligned before the pad, on the label's line.
        EXPECT_LE(value.max.x, d.content_right - right_pad);
        // The right edge may fall short of the pad by less than one glyph's 7 px advance, the
        // blank margin of the last glyph.
        EXPECT_GT(value.max.x, d.content_right - right_pad - 7.0f);
        EXPECT_LT(std::fabs(value.min.y - heading.min.y), 4.0f);
    }
}

// The log's lines, each with its spaces collapsed to one.
std::vector<std::string> spaced_lines(const std::string& log)
{
    std::vector<std::string> lines;
    std::string line;
    // The added line break flushes a last line that has none of its own.
    for (char ch : log + "\n") {
        if (ch == '\n') {
            if (!line.empty())
                lines.push_back(line);
            // Leading spaces are dropped and a run inside the line becomes one; a single space at
            // the end of a line would stay.
            line.clear();
        } else if (ch != ' ' || (!line.empty() && line.back() != ' ')) {
            line += ch;
        }
    }
    return lines;
}

// Leftmost vertex of a colour on each line (by its top), left to right.
std::vector<f32> line_starts(const Drawn& d, ImU32 colour)
{
    std::vector<std::pair<f32, f32>> tops; // (top, left)
    // A glyph is a quad of 4 vertices with its top left corner first. The step of 4 relies on the
    // helper having drawn nothing but quads.
    for (size_t i = 0; i + 3 < d.vertices.size(); i += 4) {
        if (d.vertices[i].col != colour)
            continue;
        f32 top = d.vertices[i].pos.y, left = d.vertices[i].pos.x;
        bool found = false;
        // Glyphs on one line have different tops, so tops less than 6 px apart count as the same
        // line, and the leftmost x is kept.
        for (auto& t : tops)
            if (std::fabs(t.first - top) < 6.0f) {
                t.second = std::min(t.second, left);
                found = true;
            }
        if (!found)
            tops.push_back({top, left});
    }
    // The lines come out in the order in which they were first drawn.
    std::vector<f32> lefts;
    for (auto& t : tops)
        lefts.push_back(t.second);
    return lefts;
}

TEST_F(DrawHelpers, DamageLinePercentsAndColumns)
{
    // Strike, condition and minions are shares of the total: 150 of 200 is 75%. The shield part is
    // a share of the total plus itself: 100 / (200 + 100) is 33%, and 40 / (0 + 40) is 100%. The
    // 65 seconds print as 1m05s.
    const struct {
        const char* what;
        f32 total;
        DamageParts parts;
        std::vector<std::string> lines;
    } cases[] = {
        {"parts of a total", 200, {150, 50, 0, 100},
         {"200 / 1m05s", "150 (75%) strike", "50 (25%) condition", "0 (0%) minions", "100 (33%) vs shield"}},
        {"total 0 divides by 1", 0, {0, 0, 0, 0},
         {"0 / 1m05s", "0 (0%) strike", "0 (0%) condition", "0 (0%) minions", "0 (0%) vs shield"}},
        {"only shield: against itself", 0, {0, 0, 0, 40},
         {"0 / 1m05s", "0 (0%) strike", "0 (0%) condition", "0 (0%) minions", "40 (100%) vs shield"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        f32 label_x = 0;
        // The expected column is worked out inside the frame, since the text size and cursor
        // position depend on the current window and font.
        Drawn d = frame([&] {
            std::string total = c.lines[0].substr(0, c.lines[0].find(' '));
            f32 column = 2.0f * ImGui::GetStyle().ItemSpacing.x + ImGui::CalcTextSize(total.c_str()).x;
            // The labels start past the total's text, two item spacings and a number column of 3.8
            // line heights rounded up: 13 px * 3.8 = 49.4 becomes 50.
            label_x = ImGui::GetCursorScreenPos().x + column + std::ceil(ImGui::GetTextLineHeight() * 3.8f);
            draw_damage_line(c.total, 65.0f, &c.parts);
        });
        EXPECT_EQ(spaced_lines(d.log), c.lines);
        // "/ time" and the four labels in the hostile colour, in one column.
        std::vector<f32> starts = line_starts(d, packed(COLOURS_LISTS, CCOL_LISTS_INDEX_HOSTILE));
        ASSERT_EQ(starts.size(), 5u);
        for (f32 x : starts) {
            EXPECT_GE(x, label_x);
            // A glyph's left margin can move its first vertex by up to a few pixels, so the column
            // is a range of 3 px.
            EXPECT_LT(x, label_x + 3.0f);
        }
    }
}

TEST_F(DrawHelpers, HealthLineRoundsUpAndShowsMinionsWhenThereAreAny)
{
    // 50% of 1001 is 500.5 and shows as 501; 33.4% of 300 is 100.2 and shows as 101, with the
    // percentage itself rounded up to 34. A minion maximum of 0 leaves the second line out,
    // whatever its percentage.
    const struct {
        const char* what;
        f32 minion_percent, minion_maximum;
        std::vector<std::string> lines;
    } cases[] = {
        {"no minions", 50, 0, {"health 501 / 1001 (50%)"}},
        {"with minions", 33.4f, 300, {"health 501 / 1001 (50%)", "minions 101 / 300 (34%)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Drawn d = frame([&] { draw_health_line("health", 50, 1001, c.minion_percent, c.minion_maximum); });
        EXPECT_EQ(spaced_lines(d.log), c.lines);
        EXPECT_EQ(line_starts(d, packed(COLOURS_LISTS, CCOL_LISTS_INDEX_HOSTILE)).size(), c.lines.size());
        // The values start in one column past the wider label and a line height.
        std::vector<f32> values = line_starts(d, ImGui::GetColorU32(ImGuiCol_Text));
        ASSERT_EQ(values.size(), c.lines.size());
        // 8 + 7 * 7 + 13 = 70 px. The width of "minions" counts even when that line is not drawn,
        // so the health value does not move when minions appear.
        const f32 column = 8.0f + 7.0f * 7 + 13.0f; // padding, "minions", line height
        for (f32 x : values) {
            EXPECT_GE(x, column);
            EXPECT_LT(x, column + 3.0f);
        }
    }
}

// --- history pickers -----------------------------------------------------------------

// Drives the mouse over a window of picker entries: hover, press, release.
class Pickers : public DrawHelpers {
protected:
    // Handed to the picker by address and kept between frames, so a frame starts with the entry
    // that the one before it reported.
    void* hovered = nullptr;
    u32 drawn = 0;
    // Set by the test before any of the methods below is used.
    std::function<u32(void**)> picker;

    Drawn picker_frame(ImVec2 mouse, bool down)
    {
        // The mouse state is set before frame calls NewFrame, which is where ImGui reads it.
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = mouse;
        io.MouseDown[0] = down;
        return frame([&] { drawn = picker(&hovered); });
    }

    // The mouse position at which the entry's word is hovered; found by
    // walking the mouse down the window.
    ImVec2 find(const void* entry)
    {
        picker_frame(ImVec2(-100, -100), false);
        // Steps of 3 px are smaller than a line of text, so no entry is stepped over. The walk
        // stops on the first hit and leaves the mouse there with the button up.
        for (f32 y = 0; y < 200; y += 3) {
            picker_frame(ImVec2(40, y), false);
            if (hovered == entry)
                return ImVec2(40, y);
        }
        // Records a failure without ending the test, and the position returned is outside the
        // window, so a click that follows hits nothing.
        ADD_FAILURE() << "entry never hovered";
        return ImVec2(-100, -100);
    }

    void click(const void* entry)
    {
        ImVec2 at = find(entry);
        // Press and release take a frame each, because ImGui detects both from the change since
        // the frame before.
        picker_frame(at, true);
        picker_frame(at, false);
    }

    // The first frame clears the hover, the second is drawn without it; only the second is
    // returned, so no entry has the hover colour.
    Drawn away()
    {
        picker_frame(ImVec2(-100, -100), false);
        return picker_frame(ImVec2(-100, -100), false);
    }
};

FightSnapshot* snapshot(const char* start, const char* duration, const char* target)
{
    auto* s = (FightSnapshot*)heap_alloc(sizeof(FightSnapshot));
    // Zeroed so that the link to an older snapshot, and whatever the tests do not set, starts as
    // null or 0. The texts are copied without a length check and must fit the record's arrays.
    memset(s, 0, sizeof *s);
    strcpy(s->start_time, start);
    strcpy(s->duration, duration);
    strcpy(s->target_name, target);
    return s;
}

// Built like a snapshot, but for the squad's history. It comes from heap_alloc, so the tests
// release it with heap_free after unlinking it.
SquadHistoryEntry* squad_entry(const char* start, const char* duration, const char* target)
{
    auto* e = (SquadHistoryEntry*)heap_alloc(sizeof(SquadHistoryEntry));
    memset(e, 0, sizeof *e);
    strcpy(e->start_time, start);
    strcpy(e->duration, duration);
    strcpy(e->target_name, target);
    return e;
}

TEST_F(Pickers, AgentWithoutHistory)
{
    AgentRecord* agent = agent_new();
    picker = [&](void** h) { return draw_agent_history_picker(agent, h); };
    // A stale value on purpose: the picker has to reset it even though it has no entry to offer.
    hovered = (void*)agent;
    Drawn d = away();
    EXPECT_EQ(drawn, 0u);
    EXPECT_EQ(hovered, nullptr);
    EXPECT_NE(d.log.find("no history"), std::string::npos) << d.log;
    EXPECT_GT(d.box(packed(COLOURS_CORE, CCOL_LGREY)).vertices, 0u);
    // Fight data without snapshots is no history either.
    agent_fight(agent);
    d = away();
    EXPECT_EQ(drawn, 0u);
    EXPECT_NE(d.log.find("no history"), std::string::npos) << d.log;
}

TEST_F(Pickers, AgentEntriesPinAndUnpin)
{
    AgentRecord* agent = agent_new();
    AgentFightData* data = agent_fight(agent);
    FightSnapshot* newer = snapshot("12:05:00", "30s", "");
    FightSnapshot* older = snapshot("12:00:00", "1m05s", "Boss");
    // The list is linked from the newest snapshot to the oldest, and the fight data holds its
    // head.
    newer->older = older;
    data->history = newer;
    picker = [&](void** h) { return draw_agent_history_picker(agent, h); };
    CombatState* cs = combat_state_get();

    Drawn d = away();
    // Counts the two snapshots; the "current" row above them is not included.
    EXPECT_EQ(drawn, 2u);
    EXPECT_EQ(hovered, nullptr);
    EXPECT_NE(d.log.find("current"), std::string::npos) << d.log;
    // With an empty target the line ends right after the duration, without brackets.
    EXPECT_NE(d.log.find("12:05:00, 30s\n"), std::string::npos) << d.log;
    EXPECT_NE(d.log.find("12:00:00, 1m05s (Boss)"), std::string::npos) << d.log;
    EXPECT_LT(d.log.find("12:05:00"), d.log.find("12:00:00")); // newest first
    // Nothing pinned: "current" is the entry shown.
    EXPECT_EQ(d.box(packed(COLOURS_CORE, CCOL_LWHITE)).vertices, 7u * 4u);

    click(older);
    ASSERT_NE(data->pinned, nullptr);
    // Pinning stores a separate record that remembers which snapshot it came from, and the picker
    // recognises the pinned row by that source.
    EXPECT_EQ(data->pinned->source, older);
    EXPECT_STREQ(data->pinned->target_name, "Boss");
    EXPECT_EQ(cs->refresh_request, 1u);
    d = away();
    // The pinned copy's source is the entry shown; the hovered one drew white.
    Box shown = d.box(packed(COLOURS_CORE, CCOL_LWHITE));
    // 20 characters without the spaces, so 80 vertices. The count also shows that "current" has
    // lost this colour.
    EXPECT_EQ(shown.vertices, (u32)strlen("12:00:00,1m05s(Boss)") * 4u);

    // Cleared so that the check after the next click sees a new request and not the old one.
    cs->refresh_request = 0;
    // The "current" row reports the agent itself as its entry, which is how it is told from the
    // snapshots.
    find(agent);
    // One more frame where find left the mouse, this time drawn with the hover already set.
    d = picker_frame(ImGui::GetIO().MousePos, false);
    EXPECT_EQ(hovered, (void*)agent);
    EXPECT_EQ(d.box(packed(COLOURS_CORE, CCOL_WHITE)).vertices, 7u * 4u);
    click(agent);
    // Clicking "current" drops the pin and asks for a refresh, just as pinning did.
    EXPECT_EQ(data->pinned, nullptr);
    EXPECT_EQ(cs->refresh_request, 1u);
}

TEST_F(Pickers, SquadEntriesAskThePass)
{
    FightState* fs = fight_state_get();
    SquadHistoryEntry* newer = squad_entry("13:00:00", "2m00s", "Golem");
    SquadHistoryEntry* older = squad_entry("12:30:00", "45s", "");
    newer->older = older;
    fs->history = newer;
    fs->history_selected = nullptr;
    picker = [&](void** h) { return draw_squad_history_picker(h); };
    CombatState* cs = combat_state_get();

    Drawn d = away();
    EXPECT_EQ(drawn, 2u);
    EXPECT_NE(d.log.find("13:00:00, 2m00s (Golem)"), std::string::npos) << d.log;
    EXPECT_NE(d.log.find("12:30:00, 45s"), std::string::npos) << d.log;
    EXPECT_EQ(d.log.find("45s ("), std::string::npos) << d.log; // no target, no brackets
    EXPECT_EQ(d.box(packed(COLOURS_CORE, CCOL_LWHITE)).vertices, 7u * 4u);

    click(older);
    // A click only leaves a request in the combat state; picking an entry and going back to the
    // current fight use separate fields.
    EXPECT_EQ(cs->history_pick_request, (void*)older);
    EXPECT_EQ(cs->refresh_request, 1u);
    EXPECT_EQ(cs->history_back_request, 0u);
    EXPECT_EQ(fs->history_selected, nullptr); // the pass makes the selection

    // The test does the pass's part here by hand, to see the row drawn as selected.
    fs->history_selected = older;
    d = away();
    EXPECT_EQ(d.box(packed(COLOURS_CORE, CCOL_LWHITE)).vertices, (u32)strlen("12:30:00,45s") * 4u);

    cs->refresh_request = 0;
    // There is no agent to stand for "current" here, so a marker address does; it must differ from
    // the entries or a click could not be told apart.
    const void* current = squad_history_current_marker();
    EXPECT_NE(current, (const void*)newer);
    EXPECT_NE(current, (const void*)older);
    click(current);
    EXPECT_EQ(cs->history_back_request, 1u);
    EXPECT_EQ(cs->refresh_request, 1u);

    fs->history = nullptr;
    fs->history_selected = nullptr;
    // A hover left over from the full list must be cleared once the list is empty.
    hovered = (void*)current;
    d = away();
    EXPECT_EQ(drawn, 0u);
    EXPECT_EQ(hovered, nullptr);
    EXPECT_NE(d.log.find("no history"), std::string::npos) << d.log;
    // Freed only after the fight state, which outlives the test, has let go of them.
    heap_free(newer);
    heap_free(older);
}

TEST_F(Pickers, MemoryNoteAboveTheTarget)
{
    FightState* fs = fight_state_get();
    AgentRecord* agent = agent_new();
    SquadHistoryEntry* entry = squad_entry("13:00:00", "2m00s", "Golem");
    // 3 << 20 is 3 MiB, enough to exceed a target of 1 while staying far below 100000.
    void* ballast = heap_alloc(3u << 20); // at least 2 MiB in use
    const struct {
        const char* what;
        std::function<u32(void**)> picker;
    } pickers[] = {
        {"agent without history", [&](void** h) { return draw_agent_history_picker(agent, h); }},
        {"squad", [&](void** h) { return draw_squad_history_picker(h); }},
    };
    // The squad picker gets an entry and the agent picker none, so the note is checked both with a
    // list and with the "no history" text.
    fs->history = entry;
    for (const auto& p : pickers) {
        SCOPED_TRACE(p.what);
        picker = p.picker;
        for (u32 target : {100000u, 1u}) {
            // The low target stays set after the loop; the next test's SetUp puts the high one
            // back.
            main_state_get()->settings.target_mb_usage = target;
            Drawn d = away();
            bool note = d.log.find("high memory use, some history will be removed") != std::string::npos;
            EXPECT_EQ(note, target == 1u) << d.log;
            if (note) {
                EXPECT_GT(d.box(packed(COLOURS_CORE, CCOL_MGREY)).vertices, 0u);
            }
        }
    }
    // Unlinked first, because the fight state is shared and a later test would otherwise follow a
    // freed entry.
    fs->history = nullptr;
    heap_free(entry);
    heap_free(ballast);
}

} // namespace
