// The built simulated game as a file: every pattern of the shared table occurs
// in it exactly as often as intended, and it is laid out so that its code in
// memory equals its file.
#include <gtest/gtest.h>
#include <windows.h>
#include <cstdio>
#include <cstring>
#include <map>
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

// The build's listing of the image: entry points by name (RVAs).
std::map<std::string, u32> read_function_listing()
{
    std::map<std::string, u32> functions;
    FILE* f = _wfopen(beside_this_program(L"gamesim_sites.txt").c_str(), L"r");
    if (!f)
        return functions;
    char line[256], name[128];
    unsigned rva;
    while (fgets(line, sizeof(line), f))
        if (sscanf(line, "function %127s 0x%x", name, &rva) == 2)
            functions[name] = rva;
    fclose(f);
    return functions;
}

// Mapped beside the test (its imports left unbound), the image sits at its
// fixed base with its code as in the file, and that code runs.
TEST_F(SimImage, MappedImageRunsItsCode)
{
    std::map<std::string, u32> functions = read_function_listing();
    ASSERT_TRUE(functions.count("sim_level_scale_0") && functions.count("sim_path_tail"));
    HMODULE module = LoadLibraryExW(beside_this_program(L"gamesim.exe").c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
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
