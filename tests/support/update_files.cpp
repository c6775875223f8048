/*
 * Locates the update tests' files beside the program and reads the fixture's port and file
 * digests.
 */
#include "tests/support/update_files.h"
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>
#include <cstdlib>
#include "foundation/digest.h"
#include "foundation/heap.h"
#include "tests/support/game_folder.h"
#include "tests/support/test_support.h"

std::wstring signed_file(const wchar_t* name)
{
    return beside_this_program(L"signed_files\\") + name;
}

std::wstring signed_extension(const wchar_t* name)
{
    return beside_this_program(L"signed_extensions\\") + name;
}

std::wstring fixture_path(const std::wstring& name)
{
    return beside_this_program(L"https_fixture\\") + name;
}

int fixture_port(const wchar_t* file)
{
    // atoi gives 0 for empty or non-numeric text, which the check below turns into a test failure;
    // the caller still gets the number back.
    int port = atoi(read_text(fixture_path(file)).c_str());
    if (port <= 0)
        ADD_FAILURE() << "the HTTPS fixture is not running (no port in https_fixture)";
    return port;
}

std::string md5_of(const std::wstring& path)
{
    char* text = nullptr;
    if (!file_digest_hex(path.c_str(), &text, CALG_MD5))
        return "";
    // Copied first, because the digest text is the caller's to free.
    std::string s = text;
    heap_free(text);
    return s;
}
