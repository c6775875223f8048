// The built simulated game as a file: every pattern of the shared table occurs
// in it exactly as often as intended, and it is laid out so that its code in
// memory equals its file.
#include <gtest/gtest.h>
#include <windows.h>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "host/pattern_bytes.h"
#include "tests/support/gamesim_image.h"

namespace {

u32 count_occurrences(const std::vector<u8>& hay, const u8* needle, u32 length)
{
    u32 count = 0;
    for (size_t i = 0; i + length <= hay.size(); ++i)
        if (hay[i] == needle[0] && memcmp(&hay[i], needle, length) == 0)
            ++count;
    return count;
}

class SimImage : public testing::Test {
protected:
    static void SetUpTestSuite() { image = read_whole_file(beside_this_program(L"gamesim.exe")); }
    static std::vector<u8> image;
};
std::vector<u8> SimImage::image;

TEST_F(SimImage, EveryPatternOccursAsOftenAsIntended)
{
    ASSERT_GT(image.size(), 4096u) << "gamesim.exe not found beside the test";
    for (u32 n = 0; n < PATTERN_COUNT; ++n) {
        const PatternBytes& p = pattern_bytes_table[n];
        EXPECT_EQ(count_occurrences(image, p.bytes, p.length), p.occurs) << "pattern " << n;
    }
}

TEST_F(SimImage, SharedPatternsAndTheirCounts)
{
    // Descriptors that find the same code twice (or two things in one place)
    // share their bytes; the level functions need at least ten matches.
    EXPECT_EQ(pattern_bytes_table[22].bytes, pattern_bytes_table[23].bytes);
    EXPECT_EQ(pattern_bytes_table[47].bytes, pattern_bytes_table[48].bytes);
    EXPECT_EQ(pattern_bytes_table[42].bytes, pattern_bytes_table[59].bytes);
    EXPECT_EQ(pattern_bytes_table[22].occurs, 2u);
    EXPECT_EQ(pattern_bytes_table[47].occurs, 2u);
    EXPECT_GE(pattern_bytes_table[61].occurs, 10u);
    const u8 present_call[] = {0x44, 0x8B, 0xC6, 0x41, 0x8B, 0xD4, 0xFF, 0x50, 0x40};
    ASSERT_EQ(pattern_bytes_table[0].length, sizeof(present_call));
    EXPECT_EQ(memcmp(pattern_bytes_table[0].bytes, present_call, sizeof(present_call)), 0);
}

TEST_F(SimImage, FixedBaseWithoutRelocations)
{
    ASSERT_GT(image.size(), 4096u);
    auto dos = (const IMAGE_DOS_HEADER*)image.data();
    auto nt = (const IMAGE_NT_HEADERS64*)(image.data() + dos->e_lfanew);
    ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
    EXPECT_EQ(nt->OptionalHeader.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE, 0);
    EXPECT_EQ(nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC].Size, 0u);
    // The entry point's section starts right after the headers' page and is
    // no longer in memory than in the file.
    auto section = IMAGE_FIRST_SECTION(nt);
    EXPECT_EQ(section->VirtualAddress, 0x1000u);
    EXPECT_LE(section->Misc.VirtualSize, section->SizeOfRawData);
    EXPECT_GE(nt->OptionalHeader.AddressOfEntryPoint, section->VirtualAddress);
    EXPECT_LT(nt->OptionalHeader.AddressOfEntryPoint, section->VirtualAddress + section->Misc.VirtualSize);
}

// Mapped beside the test (its imports left unbound), the image sits at its
// fixed base with its code as in the file, and that code runs.
TEST_F(SimImage, MappedImageRunsItsCode)
{
    std::map<std::string, u32> functions = gamesim_read_listing().functions;
    ASSERT_TRUE(functions.count("sim_level_scale_0") && functions.count("sim_path_tail"));
    HMODULE module = gamesim_load();
    ASSERT_NE(module, nullptr) << "error " << GetLastError();
    u8* base = (u8*)module;
    auto nt = (const IMAGE_NT_HEADERS64*)(image.data() + ((const IMAGE_DOS_HEADER*)image.data())->e_lfanew);
    EXPECT_EQ((u64)base, nt->OptionalHeader.ImageBase);
    auto code = IMAGE_FIRST_SECTION(nt);
    EXPECT_EQ(memcmp(base + code->VirtualAddress, image.data() + code->PointerToRawData, code->Misc.VirtualSize), 0);

    // Level functions refuse levels of 101 and above.
    typedef u64 (*LevelFn)(u32);
    LevelFn level0 = (LevelFn)(void*)(base + functions["sim_level_scale_0"]);
    EXPECT_EQ(level0(5), 150u);
    EXPECT_EQ(level0(100), 1100u);
    EXPECT_EQ(level0(101), 0u);

    // The path code keeps what follows the last backslash.
    typedef void (*PathFn)(const char*, char*);
    PathFn path_tail = (PathFn)(void*)(base + functions["sim_path_tail"]);
    char out[260] = {};
    path_tail("C:\\Games\\Quendrath\\Quendrath-64.exe", out);
    EXPECT_STREQ(out, "Quendrath-64.exe");
    path_tail("nobackslash", out);
    EXPECT_STREQ(out, "nobackslash");
    FreeLibrary(module);
}

} // namespace
