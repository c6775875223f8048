/*
 * Each test gets its own directory under the temp path; SetUp swaps it into the shared main state,
 * and TearDown swaps the old pointer back and deletes what the test left there. The writers and
 * the reader take bare names and resolve them against that directory, so they need SetUp to have
 * run. The main state only borrows the string's buffer, so folder must not change between the two.
 */
#pragma once
// A fresh add-on folder whose name holds characters outside every ANSI code
// page, set as MainState's add-on folder for the test, and its files.
#include <gtest/gtest.h>
#include <windows.h>
#include <string>
#include "foundation/main_state.h"

struct AddonFolder : testing::Test {
    std::wstring folder;
    wchar_t* saved_folder = nullptr;

    void SetUp() override
    {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // Counts the tests of one process, while the process id keeps parallel runs apart.
        static int n;
        folder = std::wstring(temp) + L"ostrel \u00fc\u65e5\u672c\u0416 " + std::to_wstring(GetCurrentProcessId()) +
                 L"_" + std::to_wstring(n++);
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
        saved_folder = main_state_get()->addon_folder;
        main_state_get()->addon_folder = const_cast<wchar_t*>(folder.c_str());
    }
    void TearDown() override
    {
        main_state_get()->addon_folder = saved_folder;
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            // One level deep: a subdirectory goes only if it is empty, and directory names
            // starting with a dot, such as . and .., are passed over.
            do {
                std::wstring path = folder + L"\\" + found.cFileName;
                if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                    DeleteFileW(path.c_str());
                else if (found.cFileName[0] != L'.')
                    RemoveDirectoryW(path.c_str());
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
        RemoveDirectoryW(folder.c_str());
    }

    std::wstring file(const wchar_t* name) const { return folder + L"\\" + name; }

    void write_bytes(const wchar_t* name, const void* data, size_t size) const
    {
        HANDLE f = CreateFileW(file(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(f, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        WriteFile(f, data, (DWORD)size, &written, nullptr);
        CloseHandle(f);
        ASSERT_EQ(written, (DWORD)size);
    }
    // A profile file as translators save one that holds any character:
    // UTF-16 with its byte-order mark.
    void write_utf16(const wchar_t* name, const std::wstring& text) const
    {
        // In memory the mark is the bytes FF FE, as wchar_t is two little-endian bytes on Windows.
        std::wstring content = L"\xFEFF" + text;
        write_bytes(name, content.data(), content.size() * sizeof(wchar_t));
    }
    std::string read_bytes(const wchar_t* name) const
    {
        HANDLE f = CreateFileW(file(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (f == INVALID_HANDLE_VALUE)
            return "<none>";
        std::string out;
        char buffer[4096];
        DWORD read = 0;
        while (ReadFile(f, buffer, sizeof(buffer), &read, nullptr) && read)
            out.append(buffer, read);
        CloseHandle(f);
        return out;
    }
};
