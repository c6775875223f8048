// A player's name cell: cut to its length on whole characters, markers kept.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "overlay/player_name.h"

namespace {

TEST(PlayerName, CutToTheLengthWithTheSuffixKept)
{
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
    u32 n = player_name_text(cell, accents.c_str(), " *", 0);
    EXPECT_EQ(n, 62u);
    EXPECT_EQ(std::string(cell), accents.substr(0, 60) + " *");
}

} // namespace
