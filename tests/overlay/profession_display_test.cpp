// Colours of event-line parts; text and icon of a profession and elite pair.
#include <gtest/gtest.h>
#include <cstring>
#include "combat/combat_state.h"
#include "foundation/heap.h"
#include "foundation/main_state.h"
#include "overlay/overlay_icons.h"
#include "overlay/profession_display.h"
#include "overlay/string_table.h"

namespace {

TEST(EventLineColours, OfAttitudeResultAndBuff)
{
    const struct { u32 attitude; const char* colour; } attitudes[] = {
        {0, "60FF60"}, {3, "60FF60"}, {2, "FFFF60"}, {4, "FFFF60"}, {1, "FF6060"}, {5, "FFFFFF"}, {7, "FFFFFF"},
    };
    for (const auto& c : attitudes)
        EXPECT_STREQ(overlay_colour_by_attitude(c.attitude), c.colour) << "attitude " << c.attitude;

    const struct { u32 result, shield; const char* colour; } results[] = {
        {1, 0, "FF6060"}, {2, 0, "8040FF"}, {0, 0, "F38400"}, {9, 0, "F38400"}, {1, 1, "FFFF60"}, {0, 7, "FFFF60"},
    };
    for (const auto& c : results)
        EXPECT_STREQ(overlay_colour_by_result(c.result, c.shield), c.colour) << c.result << "/" << c.shield;

    EXPECT_STREQ(overlay_colour_by_buff(1), "FF60FF");
    EXPECT_STREQ(overlay_colour_by_buff(0), "60FFFF");
}

struct ProfessionCase {
    const char* what;
    u32 profession, elite;
    const char* text; // "???" when not recognised
    u32 entry;        // icon table entry, 0 for none
};

// An elite of a lower-numbered profession's row counts too; a profession
// outside 1 to 9 takes any row's elite but never "no elite".
const ProfessionCase profession_cases[] = {
    {"first profession, no elite", 1, 0, "Gdn", 1},
    {"last profession, third elite", 9, 69, "Vin", 79},
    {"second elite", 4, 55, "Slb", 65},
    {"elite of a later row", 1, 18, "???", 0},
    {"elite of an earlier row", 2, 27, "Dgh", 37},
    {"profession 0, no elite", 0, 0, "???", 0},
    {"profession 10, no elite", 10, 0, "???", 0},
    {"profession 10 takes any row's elite", 10, 69, "Vin", 79},
    {"profession 0 takes the first row's elite", 0, 27, "Dgh", 37},
    {"an elite no row has", 5, 99, "???", 0},
    {"elite code 5 of row 4", 4, 5, "Dru", 15},
};

class ProfessionDisplay : public ::testing::Test {
protected:
    static constexpr u32 BOUND = 125;
    ID3D11ShaderResourceView* table[BOUND + ICON_TABLE_EXTRA] = {};
    MainState* ms = main_state_get();
    CombatState* cs = combat_state_get();
    void* saved_table = nullptr;
    u32 saved_bound = 0;

    void SetUp() override
    {
        heap_free(ms->text_table);
        ms->text_table = nullptr;
        string_table_fill_defaults();
        saved_table = ms->icon_table;
        saved_bound = cs->size_kind380;
        // Each entry stands for itself: a distinct non-null marker.
        for (u32 i = 0; i < BOUND + ICON_TABLE_EXTRA; i++)
            table[i] = (ID3D11ShaderResourceView*)(uintptr_t)(0x1000 + i);
    }
    void TearDown() override
    {
        ms->icon_table = saved_table;
        cs->size_kind380 = saved_bound;
    }
    ID3D11ShaderResourceView* marker(u32 entry) { return entry ? table[entry] : nullptr; }
};

TEST_F(ProfessionDisplay, TextAndIconOfEachPair)
{
    ms->icon_table = table;
    cs->size_kind380 = BOUND;
    for (const auto& c : profession_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_STREQ(overlay_profession_text(c.profession, c.elite), c.text);
        EXPECT_EQ(overlay_profession_icon(c.profession, c.elite), marker(c.entry));
    }
}

TEST_F(ProfessionDisplay, TextsComeFromTheStringTable)
{
    char* own = ms->text_table[987];
    char translated[] = "Vnd";
    ms->text_table[987] = translated;
    EXPECT_STREQ(overlay_profession_text(9, 69), "Vnd");
    ms->text_table[987] = own;
}

TEST_F(ProfessionDisplay, NoIconBeforeTheTableOrAboveTheBound)
{
    ms->icon_table = nullptr;
    cs->size_kind380 = 0;
    for (const auto& c : profession_cases)
        EXPECT_EQ(overlay_profession_icon(c.profession, c.elite), nullptr) << c.what;

    // A bound below an elite code leaves that elite without its icon, while
    // the professions' own icons stay.
    ms->icon_table = table;
    cs->size_kind380 = 60;
    EXPECT_EQ(overlay_profession_icon(9, 69), nullptr);
    EXPECT_EQ(overlay_profession_icon(1, 27), marker(37));
    EXPECT_EQ(overlay_profession_icon(3, 0), marker(3));

    // An icon that failed to load is null in the table.
    cs->size_kind380 = BOUND;
    table[79] = nullptr;
    EXPECT_EQ(overlay_profession_icon(9, 69), nullptr);
}

} // namespace
