/*
 * Checks helpers that read a program file's entry section, a module's version number, a process's
 * main window and basic system facts. The running test program serves as its own sample: its
 * headers in memory give the expected section, and shortened copies of its file stand for damaged
 * input. Copies go to the temp folder and are deleted by the test that made them. The window test
 * creates real windows and destroys them again, since the search covers the whole process.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <string>
#include <vector>
#include "foundation/process_utils.h"
#include "tests/support/test_support.h"

namespace {

std::wstring own_path()
{
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

// The process id in the name keeps test programs that run at the same time from sharing a file.
std::wstring temp_file(const wchar_t* name)
{
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    return std::wstring(dir) + L"ostrel_process_" + std::to_wstring(GetCurrentProcessId()) + L"_" + name;
}

// The entry section of this program as loaded, from its headers in memory.
const IMAGE_SECTION_HEADER* loaded_entry_section(const u8* base)
{
    auto* nt = (const IMAGE_NT_HEADERS64*)(base + ((const IMAGE_DOS_HEADER*)base)->e_lfanew);
    u32 entry = nt->OptionalHeader.AddressOfEntryPoint;
    auto* s = IMAGE_FIRST_SECTION(nt);
    // The end of a section is exclusive: with a start of 0x1000 and a size of 0x500, an entry at
    // 0x14FF is inside and one at 0x1500 is not.
    for (u32 i = 0; i < nt->FileHeader.NumberOfSections; i++)
        if (entry >= s[i].VirtualAddress && entry < s[i].VirtualAddress + s[i].Misc.VirtualSize)
            return &s[i];
    return nullptr;
}

TEST(PeEntrySection, OwnImageMatchesTheCodeInMemory)
{
    auto* base = (const u8*)GetModuleHandleW(nullptr);
    const IMAGE_SECTION_HEADER* section = loaded_entry_section(base);
    ASSERT_NE(section, nullptr);
    const u8* bytes = nullptr;
    u32 size = 0;
    ASSERT_EQ(pe_entry_section(own_path().c_str(), &bytes, &size), 1);
    // The smaller size counts. Raw data is padded to the file alignment, and a section larger in
    // memory has no file bytes for the rest. A virtual size of 0x1234 with 0x1400 raw bytes gives
    // 0x1234.
    u32 expected = section->Misc.VirtualSize < section->SizeOfRawData ? section->Misc.VirtualSize : section->SizeOfRawData;
    EXPECT_EQ(size, expected);
    // The code at the entry point holds no relocated addresses.
    auto* nt = (const IMAGE_NT_HEADERS64*)(base + ((const IMAGE_DOS_HEADER*)base)->e_lfanew);
    // Turns the entry address into an offset within the section: 0x1450 in a section starting at
    // 0x1000 is 0x450.
    u32 into = nt->OptionalHeader.AddressOfEntryPoint - section->VirtualAddress;
    EXPECT_EQ(memcmp(bytes + into, base + nt->OptionalHeader.AddressOfEntryPoint, 32), 0);
    pe_entry_section_release(bytes);
    MEMORY_BASIC_INFORMATION info;
    // Only asks about the address and does not read it, as the view should be gone by now.
    VirtualQuery(bytes, &info, sizeof info);
    EXPECT_NE(info.Type, (DWORD)MEM_MAPPED) << "view released";
}

std::wstring truncated_copy(const wchar_t* name, u64 length)
{
    std::wstring copy = temp_file(name);
    CopyFileW(own_path().c_str(), copy.c_str(), FALSE);
    HANDLE h = CreateFileW(copy.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)length;
    SetFilePointerEx(h, at, nullptr, FILE_BEGIN);
    // Cuts the file at the position set just before.
    SetEndOfFile(h);
    CloseHandle(h);
    return copy;
}

TEST(PeEntrySection, DamagedFilesAreRefused)
{
    auto* base = (const u8*)GetModuleHandleW(nullptr);
    const IMAGE_SECTION_HEADER* section = loaded_entry_section(base);
    ASSERT_NE(section, nullptr);
    struct Case {
        const wchar_t* name;
        // The lengths stop at different stages: within the section's data, after the 64-byte DOS
        // header but inside the 264-byte NT headers, inside the DOS header, and before any byte.
        u64 length;
    } cases[] = {
        { L"cut_in_code.exe", section->PointerToRawData + section->SizeOfRawData / 2 },
        { L"cut_in_headers.exe", 200 },
        { L"cut_in_dos_header.exe", 10 },
        { L"empty.exe", 0 },
    };
    for (auto& c : cases) {
        std::wstring copy = truncated_copy(c.name, c.length);
        const u8* bytes = nullptr;
        u32 size = 0;
        EXPECT_EQ(pe_entry_section(copy.c_str(), &bytes, &size), 0) << c.length;
        EXPECT_EQ(bytes, nullptr);
        EXPECT_TRUE(DeleteFileW(copy.c_str())) << "nothing left mapped or open";
    }
    // Intact headers, but the PE offset pointing past the end.
    std::wstring copy = truncated_copy(L"bad_lfanew.exe", 4096);
    HANDLE h = CreateFileW(copy.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // Still positive as a signed 32-bit number, but adding the size of the NT headers goes past
    // 0x7FFFFFFF, so a bounds check in 32-bit signed arithmetic would overflow.
    LONG far_away = 0x7FFFFFF0;
    DWORD written;
    SetFilePointer(h, offsetof(IMAGE_DOS_HEADER, e_lfanew), nullptr, FILE_BEGIN);
    WriteFile(h, &far_away, 4, &written, nullptr);
    CloseHandle(h);
    const u8* bytes = nullptr;
    u32 size = 0;
    EXPECT_EQ(pe_entry_section(copy.c_str(), &bytes, &size), 0);
    DeleteFileW(copy.c_str());
    EXPECT_EQ(pe_entry_section(temp_file(L"missing.exe").c_str(), &bytes, &size), 0);
}

TEST(FileVersion, ModuleVersionResource)
{
    // The add-on module is built beside the test programs.
    EXPECT_EQ(file_version_number(beside_this_program(L"d3d11.dll").c_str()), 120241226u);
    EXPECT_EQ(file_version_number(own_path().c_str()), 0u) << "a program without a version resource";
    EXPECT_EQ(file_version_number(temp_file(L"missing.dll").c_str()), 0u);
}

// STATIC is a window class of the system, so none has to be registered. Without a child style, the
// window passed in becomes the owner, not the parent.
HWND make_window(DWORD style, HWND owner)
{
    return CreateWindowExW(0, L"STATIC", L"ostrel test", style, 0, 0, 100, 100, owner, nullptr, nullptr, nullptr);
}

TEST(ProcessWindow, TakesOnlyAVisibleUnownedTopLevelWindow)
{
    DWORD self = GetCurrentProcessId();
    HWND hidden = make_window(WS_OVERLAPPEDWINDOW, nullptr);
    HWND owned = make_window(WS_OVERLAPPEDWINDOW | WS_VISIBLE, hidden);
    ASSERT_TRUE(hidden && owned);
    EXPECT_EQ(find_process_window(self), nullptr) << "a hidden window and a visible window it owns";
    // Shows the window without taking the focus from whatever the user is working in.
    ShowWindow(hidden, SW_SHOWNOACTIVATE);
    EXPECT_EQ(find_process_window(self), hidden);
    // The owned window goes first, because destroying an owner destroys the windows it owns too.
    DestroyWindow(owned);
    DestroyWindow(hidden);
    EXPECT_EQ(find_process_window(self), nullptr);
    EXPECT_EQ(find_process_window(0xFFFFFFF0), nullptr) << "no such process";
}

TEST(SystemInfo, VersionElevationAndCodeStart)
{
    RTL_OSVERSIONINFOW info = {};
    info.dwOSVersionInfoSize = sizeof info;
    EXPECT_EQ(os_version(&info), 0u);
    EXPECT_GE(info.dwMajorVersion, 6u);
    // Either answer is right, depending on how the tests were started.
    EXPECT_LE(is_elevated(), 1u);
    EXPECT_EQ(module_code_start(nullptr), 0u);
    MODULEINFO module = { (void*)0x140000000ull, 0x10000, nullptr };
    // The code start is taken as 0x1000 past the module's base, and a null module gives 0.
    EXPECT_EQ(module_code_start(&module), 0x140001000ull);
}

} // namespace
