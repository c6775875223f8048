/*
 * Checks the functions that turn numbers, sizes, durations and names into short display text,
 * along with the UTF-8 helpers, the character edits and a distance function. Most tests run a
 * table of inputs and compare both the text and the returned length. Buffers filled with 'x'
 * reveal writes past a given size, and a text placed against an inaccessible page reveals reads
 * past its end.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <cmath>
#include <cstring>
#include <string>
#include "foundation/text_format.h"

namespace {

// A text placed so that its terminating zero is the last readable byte: any
// read past it faults.
struct GuardedText {
    // Start of the two-page allocation, kept because VirtualFree needs this address and not the
    // one the text begins at.
    u8* pages = nullptr;
    char* text = nullptr;
    explicit GuardedText(const char* s)
    {
        SYSTEM_INFO si;
        GetSystemInfo(&si);
        pages = (u8*)VirtualAlloc(nullptr, 2 * si.dwPageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        DWORD old;
        // The second page becomes inaccessible. VirtualProtect fails without a place to store the
        // old protection, even though it is not used here.
        VirtualProtect(pages + si.dwPageSize, si.dwPageSize, PAGE_NOACCESS, &old);
        size_t n = strlen(s) + 1;
        // Counts back from the end of the first page. "Gusto" takes 6 bytes with its zero, so with
        // pages of 4096 bytes it starts at offset 4090 and ends at 4095.
        text = (char*)pages + si.dwPageSize - n;
        memcpy(text, s, n);
    }
    // MEM_RELEASE requires a size of 0 and gives back both pages.
    ~GuardedText() { VirtualFree(pages, 0, MEM_RELEASE); }
};

TEST(TextFormat, Numbers)
{
    struct Case {
        f32 value;
        // Shows "-" for zero and NaN. A value that only rounds to zero, such as -0.3, still prints
        // "0".
        int dash;
        // Zero or more sets decimals: 12346 at 2 gives "12.35k". Below 1 such a precision gives
        // "0", as 0.3 at 2 shows; a negative one lets small values appear with one significant
        // digit, so 0.0123 at -2 gives "0.01".
        i32 precision;
        const char* expected;
    } cases[] = {
        { 0.0f, 1, 0, "-" },
        { 0.0f, 0, 0, "0" },
        { NAN, 1, 0, "-" },
        { NAN, 0, 2, "0" },
        { INFINITY, 0, 0, "0" },
        { 0.3f, 0, 2, "0" },
        { -0.3f, 1, 0, "0" },
        { 0.97f, 0, -3, "1" },   // raised to 1
        { 0.96f, 0, -3, "0.9" }, // one significant digit, cut not rounded
        { 0.0123f, 0, -2, "0.01" },
        { 0.5f, 0, -1, "0.5" },
        { -0.5f, 0, -1, "-0.5" },
        { 1234.7f, 0, -3, "1235" },
        { 1.0f, 0, 0, "1" },
        { 999.0f, 0, 0, "999" },
        { 1000.0f, 0, 0, "1000" },
        { 9999.9f, 0, 1, "9999.9" },
        { 10000.0f, 0, 0, "10.0k" },
        { 12345.0f, 0, 0, "12.3k" },
        { 12346.0f, 0, 2, "12.35k" },
        { -12345.0f, 0, 0, "-12.3k" },
        { 999999.0f, 0, 0, "1000.0k" },
        { 1000000.0f, 0, 0, "1.000M" },
        { 1234567.0f, 0, 0, "1.235M" },
        { 12345678.0f, 0, 0, "12.35M" },
        { 123456789.0f, 0, 0, "123.5M" },
        { 1234567890.0f, 0, 0, "1.23B" },
        { -42.7f, 0, 0, "-43" },
    };
    // The unit is chosen before rounding: 999999 is below a million, stays in thousands and prints
    // as "1000.0k". Thousands begin at 10000, so 9999.9 is still written out.
    for (const Case& c : cases) {
        char buffer[64];
        u32 n = text_format_number(c.value, buffer, sizeof(buffer), c.dash, c.precision);
        EXPECT_STREQ(buffer, c.expected) << c.value << " precision " << c.precision;
        // The returned length leaves out the terminating zero.
        EXPECT_EQ(n, strlen(c.expected)) << c.value;
    }
}

// Units step by 1024 and fractions are cut: 999999 / 1024 is 976.56 and prints as "976kB".
// Megabytes are the largest unit in these cases, so 5e9 gives "4768MB". Negative sizes and those
// below one byte print as "0B".
TEST(TextFormat, Sizes)
{
    struct Case {
        f32 bytes;
        int dash;
        const char* expected;
    } cases[] = {
        { 0.0f, 0, "0B" },       { 0.0f, 1, "-" },         { 0.5f, 0, "0B" },      { -5.0f, 0, "0B" },
        { NAN, 1, "-" },         { 1.0f, 0, "1B" },        { 999.0f, 0, "999B" },  { 1000.0f, 0, "1000B" },
        { 1023.0f, 0, "1023B" }, { 1024.0f, 0, "1kB" },    { 999999.0f, 0, "976kB" }, { 1048575.0f, 0, "1023kB" },
        { 1048576.0f, 0, "1MB" }, { 5e9f, 0, "4768MB" },
    };
    for (const Case& c : cases) {
        char buffer[32];
        u32 n = text_format_size(c.bytes, buffer, sizeof(buffer), c.dash);
        EXPECT_STREQ(buffer, c.expected) << c.bytes;
        EXPECT_EQ(n, strlen(c.expected));
    }
}

// 90061.5 seconds are one day, one hour, one minute and 1.5 seconds. The first unit shown has no
// leading zero, those after it have two digits, and empty units in front are left out while later
// ones stay, as in "1d00h00m". NaN is treated as zero.
TEST(TextFormat, Durations)
{
    struct Case {
        f32 seconds;
        // Takes effect only together with a unit limit; without one, zero prints as "0.00s".
        int dash;
        // The largest number of units to show, counted from the first that is not empty; 0 sets no
        // limit. 3725 seconds with a limit of 2 give "1h02m", the seconds being dropped.
        u32 units;
        // Drops the hundredths from the seconds without rounding up, so 59.999 gives "59s".
        int whole;
        const char* expected;
    } cases[] = {
        { 5.5f, 0, 0, 0, "5.50s" },
        { 65.25f, 0, 0, 0, "1m05.25s" },
        { 3725.0f, 0, 0, 0, "1h02m05.00s" },
        { 90061.5f, 0, 0, 0, "1d01h01m01.50s" },
        { 3725.0f, 0, 2, 0, "1h02m" },
        { 90061.5f, 0, 1, 0, "1d" },
        { 0.0f, 1, 0, 0, "0.00s" }, // the short zero needs a unit limit
        { 0.0f, 0, 1, 0, "0s" },
        { 0.0f, 1, 1, 0, "-" },
        { 0.004f, 0, 1, 0, "0s" },
        { 59.999f, 0, 0, 0, "59.99s" }, // hundredths are cut, not rounded
        { 59.999f, 0, 0, 1, "59s" },
        { 60.0f, 0, 0, 0, "1m00.00s" },
        { 999.0f, 0, 0, 0, "16m39.00s" },
        { 3600.0f, 0, 0, 0, "1h00m00.00s" },
        { 86400.0f, 0, 3, 0, "1d00h00m" },
        { 86400.0f, 0, 0, 1, "1d00h00m00s" },
        { 45.0f, 0, 2, 1, "45s" },
        { -5.5f, 0, 0, 0, "-5.50s" },
        { -65.25f, 0, 1, 0, "-1m" },
        { NAN, 0, 0, 0, "0.00s" },
        { NAN, 1, 1, 0, "-" },
    };
    for (const Case& c : cases) {
        char buffer[64];
        u32 n = text_format_duration(c.seconds, buffer, sizeof(buffer), c.dash, c.units, c.whole);
        EXPECT_STREQ(buffer, c.expected) << c.seconds << " units " << c.units;
        EXPECT_EQ(n, strlen(c.expected));
    }
}

TEST(TextFormat, FormattersCutToTheBuffer)
{
    char buffer[8];
    memset(buffer, 'x', sizeof(buffer));
    // The size includes the terminating zero: 5 leaves room for "1d01". The byte after the given
    // size must still hold its filler.
    EXPECT_EQ(text_format_duration(90061.5f, buffer, 5, 0, 0, 0), 4u);
    EXPECT_STREQ(buffer, "1d01");
    EXPECT_EQ(buffer[5], 'x');
    EXPECT_EQ(text_format_number(1234567.0f, buffer, 4, 0, 0), 3u);
    EXPECT_STREQ(buffer, "1.2");
    // With size 0 there is no room even for the terminating zero, so the '1' of the previous
    // result has to survive.
    EXPECT_EQ(text_format_size(1.0f, buffer, 0, 0), 0u);
    EXPECT_EQ(buffer[0], '1'); // size 0: nothing written
}

// Without a name the digits of the number are used. Several words give their first letters, and
// extra spaces do not count as words; a single word gives its beginning.
TEST(TextFormat, Abbreviations)
{
    struct Case {
        const char* name;
        u32 number;
        // Counted in bytes, not characters: a width of 4 holds two initials of two bytes each.
        u32 width;
        const char* expected;
    } cases[] = {
        { nullptr, 12345, 3, "123" },
        { nullptr, 12345, 10, "12345" },
        { "Quick Silver Arrow", 0, 2, "QS" },
        { "Quick Silver Arrow", 0, 5, "QSA" },
        { "  Quick   Silver ", 0, 5, "QS" },
        { "Emberheart", 0, 4, "Embe" },
        { "Gusto", 0, 0, "" },
        { "\xC3\x86r\xC3\xB6", 0, 3, "\xC3\x86r" },       // a two-byte character counts 2
        { "\xC3\x86var \xC3\x98rn", 0, 4, "\xC3\x86\xC3\x98" },
    };
    for (const Case& c : cases) {
        char buffer[32];
        u32 n = text_abbreviate(buffer, sizeof(buffer), c.name, c.number, c.width);
        EXPECT_STREQ(buffer, c.expected) << (c.name ? c.name : "(no name)") << " width " << c.width;
        EXPECT_EQ(n, strlen(c.expected));
    }
    // A one-word name shorter than the width: the whole name, nothing read beyond.
    GuardedText gusto("Gusto");
    char buffer[32];
    // The width of 10 goes past the five letters, so a copy that trusted the width would run into
    // the guarded page.
    EXPECT_EQ(text_abbreviate(buffer, sizeof(buffer), gusto.text, 0, 10), 5u);
    EXPECT_STREQ(buffer, "Gusto");
}

// Here the width of 8 is larger than the buffers, so the buffer size sets the limit. One byte goes
// to the terminating zero: size 3 leaves "Em", and size 2 cannot hold a two-byte character at all.
TEST(TextFormat, AbbreviationNeverWritesPastItsBuffer)
{
    struct Case {
        const char* name;
        u32 size;
        const char* expected;
    } cases[] = {
        { "Emberheart", 3, "Em" },
        { "Quick Silver Arrow", 2, "Q" },
        { "\xC3\x86x", 2, "" }, // a character that does not fit whole is left out
        { nullptr, 2, "9" },
    };
    for (const Case& c : cases) {
        char buffer[16];
        memset(buffer, 'x', sizeof(buffer));
        u32 n = text_abbreviate(buffer, c.size, c.name, 987, 8);
        EXPECT_STREQ(buffer, c.expected) << c.size;
        EXPECT_EQ(n, strlen(c.expected));
        // Looks at the bytes from the given size onward, which still belong to the array but not
        // to the function.
        for (u32 i = c.size; i < sizeof(buffer); i++)
            ASSERT_EQ(buffer[i], 'x') << "written at " << i;
    }
    char untouched = 'x';
    EXPECT_EQ(text_abbreviate(&untouched, 0, "Emberheart", 0, 4), 0u);
    EXPECT_EQ(untouched, 'x');
}

// The length is in bytes and includes the space that ends the word, while a line break or tag is
// not counted. An opening tag has exactly 11 characters, "<c=#", six digits and ">"; anything else
// starting with "<" is ordinary text, which is why "ab<c=#ff00>" counts in full.
TEST(TextFormat, WordLengthStopsAtColourTags)
{
    struct Case {
        const char* text;
        u32 expected;
    } cases[] = {
        { "abc <c=#ff0000>x</c>", 4 }, // the space is counted
        { "ab</c>", 2 },
        { "abc\ndef", 3 },
        { "abc", 3 },
        { "", 0 },
        { "<c=#ff0000>red", 0 },
        { "ab<c=#ff00>", 11 },  // too short to be a tag
        { "ab<c=#ff0000x", 13 }, // no closing '>'
        { "a<b c", 4 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(text_word_length(c.text), c.expected) << c.text;
    EXPECT_EQ(text_word_length(nullptr), 0u);
    // The text ends inside what could be a tag. Looking ahead for the full 11 characters without
    // stopping at the zero would fault.
    GuardedText cut("ab<c=#ff");
    EXPECT_EQ(text_word_length(cut.text), 8u);
}

// A broken or cut sequence has length 1, so code stepping through a text still moves forward and
// does not skip the terminating zero.
TEST(TextFormat, Utf8Helpers)
{
    struct Case {
        const char* at;
        u32 length;
    } cases[] = {
        { "a", 1 },
        { "\xC3\xA6", 2 },
        { "\xE2\x82\xAC", 3 },
        { "\xF0\x9F\x98\x80", 4 },
        { "\xC3", 1 },         // cut by the end
        { "\xE2\x82", 1 },
        { "\x80", 1 },         // a stray continuation byte
        { "\xFF", 1 },
        { "\xC3\x41", 1 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(text_utf8_char_length(c.at), c.length) << (int)(u8)c.at[0];

    // Four characters of one, two, three and four bytes, ten in all. The first three take 6 bytes,
    // and asking for more characters than there are gives the whole 10.
    const char* mixed = "a\xC3\x86\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(text_utf8_prefix_bytes(mixed, 3), 6u);
    EXPECT_EQ(text_utf8_prefix_bytes(mixed, 10), 10u);
    EXPECT_EQ(text_utf8_prefix_bytes("", 2), 0u);

    // Copies cut before the character that does not fit whole.
    struct Copy {
        u32 size;
        const char* want;
    } copies[] = { { 11, mixed }, { 10, "a\xC3\x86\xE2\x82\xAC" }, { 3, "a" }, { 2, "a" }, { 1, "" } };
    for (const Copy& c : copies) {
        char out[16];
        memset(out, 'x', sizeof(out));
        text_copy_utf8_within(out, c.size, mixed);
        EXPECT_STREQ(out, c.want) << c.size;
    }
    char none[4] = "abc";
    // A null source empties the target instead of leaving the old "abc" in it.
    text_copy_utf8_within(none, sizeof(none), nullptr);
    EXPECT_STREQ(none, "");

    // Only ASCII letters are lowered; the capital in two bytes stays. The result, 8, is the length
    // in bytes. The literal is split because "B" would extend the hex escape.
    char text[] = "\xC3\x86" "BCd\xC3\xA9Z";
    EXPECT_EQ(text_utf8_lower(text), 8u);
    EXPECT_STREQ(text, "\xC3\x86" "bcd\xC3\xA9z");

    EXPECT_EQ(text_has_length("abc", 3), 1);
    EXPECT_EQ(text_has_length("abc", 4), 0);
    EXPECT_EQ(text_has_length("", 0), 1);
}

// The characters Windows forbids in file names are removed, not replaced, so the text gets shorter
// in place. Other characters, including those outside ASCII, stay.
TEST(TextFormat, CharacterEditsAndFileNames)
{
    char name[] = "a<b>c:d\"e/f\\g|h?i*";
    text_sanitize_filename(name);
    EXPECT_STREQ(name, "abcdefghi");
    wchar_t wide[] = L"\u00fc<a>:\"b/\\|?*c";
    text_sanitize_filename_wide(wide);
    EXPECT_STREQ(wide, L"\u00fc" L"abc");

    char spaced[] = "one two  three";
    text_replace_char(spaced, ' ', '_');
    EXPECT_STREQ(spaced, "one_two__three");
    // Works on the result of the replacement: the double space became two underscores, and both
    // must go.
    text_remove_char(spaced, '_');
    EXPECT_STREQ(spaced, "onetwothree");
}

// The first case is 9 + 16 + 144 = 169, whose root is 13. The second has neither point at the
// origin; the differences 1, 2 and 3 give the root of 14.
TEST(TextFormat, Distance)
{
    f32 origin[3] = { 0, 0, 0 }, remote[3] = { 3, 4, 12 }, shifted[3] = { 4, 6, 15 };
    EXPECT_FLOAT_EQ(distance3(origin, remote), 13.0f);
    EXPECT_FLOAT_EQ(distance3(remote, shifted), std::sqrt(14.0f));
    EXPECT_EQ(distance3(remote, remote), 0.0f);
}

} // namespace
