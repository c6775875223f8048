#pragma once
// What the update tests share: the signed builds and extensions the build
// puts beside the test program, the HTTPS fixture's folder and port, and a
// file's digest as an update's ".md5sum" names it.
#include <string>

// "signed_files\<name>" and "signed_extensions\<name>" beside the program.
std::wstring signed_file(const wchar_t* name);
std::wstring signed_extension(const wchar_t* name);
// "https_fixture\<name>" beside the program: where the fixture serves from.
std::wstring fixture_path(const std::wstring& name);
// The port the fixture wrote in its file; a test failure when it wrote none.
int fixture_port(const wchar_t* file = L"port");
// The file's MD5 digest in hex; empty when it cannot be read.
std::string md5_of(const std::wstring& path);
