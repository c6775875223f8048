// The built simulated game as a file: every pattern of the shared table occurs
// in it exactly as often as intended, and it is laid out so that its code in
// memory equals its file.
#include <gtest/gtest.h>
#include <windows.h>
#include <cstring>
#include <string>
#include <vector>
#include "host/pattern_bytes.h"

namespace {

std::wstring beside_this_program(const wchar_t* name)
{
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, n);
    return folder.substr(0, folder.find_last_of(L'\\') + 1) + name;
}

std::vector<u8> read_file(const std::wstring& path)
{
    std::vector<u8> bytes;
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return bytes;
    LARGE_INTEGER size;
    DWORD got = 0;
    if (GetFileSizeEx(f, &size) && size.QuadPart < (1 << 30)) {
        bytes.resize((size_t)size.QuadPart);
        if (!ReadFile(f, bytes.data(), (DWORD)bytes.size(), &got, nullptr) || got != bytes.size())
            bytes.clear();
    }
    CloseHandle(f);
    return bytes;
}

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
    static void SetUpTestSuite() { image = read_file(beside_this_program(L"gamesim.exe")); }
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

} // namespace
