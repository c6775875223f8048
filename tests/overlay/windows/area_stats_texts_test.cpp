// The Area Stats row and title texts as tables: every "@" token, tokens it
// does not know, padding with spaces, the page total's decimals (NaN and
// negative totals too), stored templates without their zero, and the
// largest row text the buffer must hold.
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <string>
#include "combat/agent.h"
#include "combat/combat_state.h"
#include "combat/name_queue.h"
#include "foundation/heap.h"
#include "foundation/main_state.h"
#include "overlay/windows/area_stats_window.h"
#include "overlay/panel_registry.h"
#include "stats/stat_pages.h"

namespace {

// Formats row and title texts straight from hand-filled options and data, with no window drawn,
// and compares the finished strings. SetUp makes one panel in a new registry, and the helpers
// write its PvE templates, which are read because map_pve is set to 1. row() and title() then run
// the formatter on a stack buffer and hold the returned length against the text's real one. The
// combat state is shared with the rest of the process, so each test works on it between a copy
// taken first and its restoring in TearDown.
struct Texts : testing::Test {
    PanelRegistry* registry = panel_registry_get();
    CombatState* cs = combat_state_get();
    MainState* ms = main_state_get();
    PanelRecord* panel = nullptr;
    AreaStatsOptions* o = nullptr;
    AreaStatsData* d = nullptr;
    StatPage pages[STAT_PAGE_COUNT] = {};
    CombatState saved;

    void SetUp() override
    {
        // Taken before the lines below change the map kind, the target and the page table. Putting
        // it back also drops the pointer to this fixture's pages, which are gone after the test.
        saved = *cs;
        ms->settings_file_path = nullptr;
        memset(panel_callbacks, 0, sizeof panel_callbacks);
        panel_registry_construct(registry);
        panel = panel_create(registry, "chcli0", nullptr);
        o = (AreaStatsOptions*)panel_params(panel, AREASTATS_OPTIONS_BYTES);
        d = (AreaStatsData*)panel_data(panel, panel_kinds[PANEL_AREASTATS].data_bytes);
        pages[3].label = "Times died";
        pages[3].unit = "x";
        pages[9].label = "Damage normalized";
        pages[9].unit = "/s";
        pages[9].flags = STAT_PAGE_NORMALIZED;
        cs->stat_pages = pages;
        cs->map_pve = 1;
        cs->target_mode = 0;
        cs->target_name = nullptr;
        cs->selected_hostile = nullptr;
    }
    void TearDown() override { *cs = saved; }

    // snprintf cuts to the field and ends it with a zero, so a template without its zero has to be
    // written with memset.
    void row_template(const char* t) { snprintf(o->row_template_pve, sizeof o->row_template_pve, "%s", t); }
    void title_template(const char* t) { snprintf(o->title_template_pve, sizeof o->title_template_pve, "%s", t); }
    // page_value counts on pages other than the damage page: with 7, page 3 gives "7x", while the
    // damage page fills its template from v and ignores it.
    std::string row(const AreaStatsRowValues& v, f32 page_value = 0)
    {
        char out[AREASTATS_TEXT_BYTES];
        u32 n = areastats_format_row(panel, nullptr, &v, page_value, out);
        // EXPECT because an ASSERT can't be used in a function that returns a value.
        EXPECT_EQ(n, strlen(out));
        return out;
    }
    std::string title(const AreaStatsGroup* g)
    {
        char out[AREASTATS_TEXT_BYTES];
        u32 n = areastats_format_title(panel, g, out);
        EXPECT_EQ(n, strlen(out));
        return out;
    }
};

// In token order: @1 to @3 are total, per second and percent, @4 to @6 the same for the target.
// 75.4 is there to show that a percent prints without decimals.
const AreaStatsRowValues sample = {1200, 40, 75.4f, 300, 10, 25.0f};

TEST_F(Texts, RowTemplateTokens)
{
    // What is no token is copied and the search goes on at the next character. In "@@1" the first
    // sign is copied and the second starts @1, which gives "@1200".
    const struct { const char* what; const char* tmpl; u8 hide_units; const char* text; } cases[] = {
        {"the default", "@1 (@2, @3)", 0, "1200 (40/s, 75%)"},
        {"the target's three", "@4|@5|@6", 0, "300|10/s|25%"},
        {"units hidden", "@2 @5", 1, "40 10"},
        {"an unknown token stays", "@1@7@", 0, "1200@7@"},
        {"an at sign before a token", "@@1", 0, "@1200"},
        {"an at sign at the end", "x@", 0, "x@"},
        {"@0 is no token", "@0@9", 0, "@0@9"},
        {"no tokens", "plain", 0, "plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        row_template(c.tmpl);
        o->hide_units = c.hide_units;
        EXPECT_EQ(row(sample), c.text);
    }
}

TEST_F(Texts, RowPaddingWithSpaces)
{
    o->pad_with_spaces = 1;
    // The widths come from these and not from the row: 1200 makes totals four wide, so 5 gets
    // three spaces, and 40 makes rates two wide, so 5 gets one.
    d->largest_total = 1200;
    d->largest_rate = 40;
    d->smallest_total = 5;
    const struct { const char* what; const char* tmpl; AreaStatsRowValues v; const char* text; } cases[] = {
        {"a small total right-aligned", "[@1]", {5, 0, 0, 0, 0, 0}, "[   5]"},
        {"the largest unchanged", "[@1]", {1200, 0, 0, 0, 0, 0}, "[1200]"},
        {"the target total to the same width", "[@4]", {0, 0, 0, 7, 0, 0}, "[   7]"},
        {"per second padded before the unit", "[@2]", {0, 5, 0, 0, 0, 0}, "[ 5/s]"},
        {"two-wide percent", "[@3]", {0, 0, 5, 0, 0, 0}, "[ 5%]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        row_template(c.tmpl);
        EXPECT_EQ(row(c.v), c.text);
    }
    // Every row the same: room for 100%.
    d->smallest_total = d->largest_total;
    row_template("[@3]");
    EXPECT_EQ(row({0, 0, 5, 0, 0, 0}), "[  5%]");
}

TEST_F(Texts, OtherPagesShowTheValueAndUnit)
{
    o->page = 3;
    EXPECT_EQ(row(sample, 7), "7x");
    o->hide_units = 1;
    EXPECT_EQ(row(sample, 7), "7");
    // A page beyond the table draws as the damage page; the byte is kept.
    o->page = 50;
    row_template("@1");
    EXPECT_EQ(row(sample, 7), "1200");
    EXPECT_EQ(o->page, 50);
}

TEST_F(Texts, TheTemplateOfTheMapKind)
{
    snprintf(o->row_template_pve, 32, "pve @1");
    snprintf(o->row_template_other, 32, "other @1");
    cs->map_pve = 1;
    // Both templates are filled, so the text tells which of them was read.
    EXPECT_EQ(row(sample), "pve 1200");
    cs->map_pve = 0;
    EXPECT_EQ(row(sample), "other 1200");
}

TEST_F(Texts, StoredTemplatesWithoutTheirZeroAreReadToTheirOwnSize)
{
    memset(o->row_template_pve, 'x', 32);
    snprintf(o->row_template_other, 32, "@1");
    // Exactly 32 characters: the read has to stop at the field's size, as no zero ends it.
    EXPECT_EQ(row(sample), std::string(32, 'x'));
    memset(o->title_template_pve, 'y', 32);
    snprintf(o->title_template_other, 32, "@2");
    EXPECT_EQ(title(nullptr), std::string(32, 'y'));
}

TEST_F(Texts, TheLargestRowFitsTheBuffer)
{
    // 15 tokens of 63 characters and one more character: a unit text of a
    // translation is cut to what one token may take.
    std::string long_unit(80, 'u');
    char** saved_table = ms->text_table;
    char* table[MAIN_TEXT_COUNT] = {};
    table[1057] = &long_unit[0];
    ms->text_table = table;
    std::string tmpl;
    for (int i = 0; i < 15; i++)
        tmpl += "@2";
    tmpl += "z";
    row_template(tmpl.c_str());
    // Eight bytes more than the formatter may use, filled with a pattern that shows a write past
    // its end.
    char out[AREASTATS_TEXT_BYTES + 8];
    memset(out, 0x5A, sizeof out);
    u32 n = areastats_format_row(panel, nullptr, &sample, 0, out);
    // The table is a local array, so the old pointer goes back right after the one call that needs
    // it, before any check.
    ms->text_table = saved_table;
    // 946 characters, or 947 bytes with the zero. The 'z' at the end shows that each token was
    // cut, not the text as a whole.
    EXPECT_EQ(n, 15u * 63 + 1);
    EXPECT_EQ(out[n], 0);
    EXPECT_EQ(out[n - 1], 'z');
    for (u32 i = AREASTATS_TEXT_BYTES; i < sizeof out; i++)
        EXPECT_EQ(out[i], 0x5A) << "written past the buffer at " << i;
}

TEST_F(Texts, TitleTokens)
{
    // Titles number their tokens differently from rows: @1 is the rate and @2 the total.
    AreaStatsGroup g = {};
    g.sum_total = 5000;
    g.sum_rate = 250;
    g.sum_target_total = 800;
    g.sum_target_rate = 40;
    title_template("@1|@2|@3|@4|@5|@6");
    EXPECT_EQ(title(&g), "250/s|5000|40/s|800|-|0");
    o->hide_units = 1;
    EXPECT_EQ(title(&g), "250|5000|40|800|-|0");
    o->hide_units = 0;
    // Other pages: no damage sums; the page total with the page's unit.
    o->page = 3;
    // @6 reads this field of the window's data, not the group. The group still holds 5000 and 250,
    // yet the damage tokens must give 0 on this page.
    d->key_total = 4;
    EXPECT_EQ(title(&g), "0/s|0|0/s|0|-|4x");
}

TEST_F(Texts, TitleTargetName)
{
    title_template("@5");
    auto* agent = (AgentRecord*)heap_alloc(sizeof(AgentRecord));
    memset(agent, 0, sizeof *agent);
    char name[] = "Selected Foe";
    agent->name = name;
    cs->selected_hostile = agent;
    EXPECT_EQ(title(nullptr), "Selected Foe");
    NameRecord target = {};
    snprintf(target.text, sizeof target.text, "Training Golem");
    cs->target_name = &target;
    // In mode 1 the target's name wins over the selected agent. Mode 3 goes back to the selection
    // although target_name is still set.
    cs->target_mode = 1;
    EXPECT_EQ(title(nullptr), "Training Golem");
    cs->target_mode = 3; // fight started, no target yet
    EXPECT_EQ(title(nullptr), "Selected Foe");
    // The agent that stands for "none" counts as no selection, even with a name in it.
    cs->selected_hostile = cs->none_agent = agent;
    EXPECT_EQ(title(nullptr), "-");
    heap_free(agent);
}

TEST_F(Texts, PageTotalDecimals)
{
    title_template("@6");
    o->page = 3;
    o->hide_units = 1;
    // A total between 0 and 1 gets as many decimals as it needs to show a digit: one for 0.5, two
    // for 0.05. 1e-30 would need thirty and stops at nine. -0.05 has one decimal and gives -0.1,
    // because the nearest f32 lies slightly beyond -0.05.
    const struct { f32 total; const char* text; } cases[] = {
        {0.05f, "0.05"}, {0.5f, "0.5"}, {12, "12"}, {0, "0"}, {1, "1"}, {0.1f, "0.1"},
        // Below what an f32 shows in decimals: capped, and no endless search.
        {1e-30f, "0.000000000"},
        // Negative totals: one decimal; values that are no number: none.
        {-3.5f, "-3.5"}, {-0.05f, "-0.1"},
        {NAN, "nan"}, {INFINITY, "inf"}, {-INFINITY, "-inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        d->key_total = c.total;
        EXPECT_EQ(title(nullptr), c.text);
    }
}

} // namespace
