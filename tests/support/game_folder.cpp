/*
 * Gives a test a throwaway folder to run the game in. Constructing the object makes the folder and
 * destroying it takes the folder away again, so whatever a test wants to keep must be read before
 * then. In between, programs and scenarios are copied in, settings or a changed scenario are
 * written, the game is run, and its log is read back as lines. The free functions further down do
 * the file and process work from their arguments alone, so they serve other paths too.
 */
#include "tests/support/game_folder.h"
#include <windows.h>
#include <fstream>
#include "tests/support/test_support.h"

TempGameFolder::TempGameFolder(const wchar_t* tag)
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // The process id keeps test programs that run at the same time apart. The trailing backslash
    // matters: file names are appended to the path directly.
    path = std::wstring(temp) + L"ostrel_" + tag + L"_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
           std::to_wstring(GetTickCount64()) + L"\\";
    CreateDirectoryW(path.c_str(), nullptr);
}

TempGameFolder::~TempGameFolder()
{
    remove_tree(path);
}

bool TempGameFolder::add(const wchar_t* from_beside_program, const wchar_t* as)
{
    // FALSE lets the copy replace a file already there, so adding a second version under the same
    // name works.
    return CopyFileW(beside_this_program(from_beside_program).c_str(), (path + as).c_str(), FALSE) != 0;
}

bool TempGameFolder::add_game(const wchar_t* scenario)
{
    if (!add(L"gamesim.exe", L"gamesim.exe") || !add(L"d3d11.dll", L"d3d11.dll"))
        return false;
    // The scenario lands in the folder itself, not in a scenarios subfolder, so the game is given
    // its bare name.
    return !scenario || add((std::wstring(L"scenarios\\") + scenario).c_str(), scenario);
}

std::wstring TempGameFolder::addon_file(const wchar_t* name) const
{
    return path + L"addons\\ostrel\\" + name;
}

static bool folder_made(const std::wstring& folder)
{
    // A folder that is already there counts as made, which lets settings be written more than
    // once.
    return CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

bool TempGameFolder::make_addon_folder() const
{
    // CreateDirectoryW makes one level at a time, so the parent has to come first.
    return folder_made(path + L"addons") && folder_made(path + L"addons\\ostrel");
}

bool TempGameFolder::write_settings(const std::string& settings, const std::string& layout) const
{
    if (!make_addon_folder() || !write_text(addon_file(L"ostrel.ini"), settings))
        return false;
    // An empty layout writes nothing and leaves an earlier layout file as it was.
    return layout.empty() || write_text(addon_file(L"ostrel_imgui.ini"), layout);
}

bool TempGameFolder::write_scenario_variant(const wchar_t* from, const wchar_t* to, const std::string& line,
                                            const std::string& instead) const
{
    std::string scenario = read_text(path + from);
    // The search is for text, not whole lines: replacing "a=1" in "a=1\r\nb=2" leaves the line
    // break in place. An unreadable scenario reads as empty and so ends in false for any non-empty
    // `line`.
    size_t at = scenario.find(line);
    if (at == std::string::npos)
        return false;
    scenario.replace(at, line.size(), instead);
    return write_text(path + to, scenario);
}

int TempGameFolder::run_game(const std::wstring& arguments, unsigned deadline_ms) const
{
    return run_program(path + L"gamesim.exe", arguments, path, deadline_ms);
}

std::vector<std::string> TempGameFolder::addon_log() const
{
    return read_lines(addon_file(L"ostrel.log"));
}

// The folder must end with a backslash. Contents go first, depth first, because RemoveDirectoryW
// only takes an empty folder.
void remove_tree(const std::wstring& folder)
{
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((folder + L"*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            // Following ".." would climb out and delete the parent folder's contents.
            if (name == L"." || name == L"..")
                continue;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                remove_tree(folder + name + L"\\");
            else
                DeleteFileW((folder + name).c_str());
        } while (FindNextFileW(h, &found));
        // The search handle must be closed before the folder is removed, as it keeps the folder in
        // use.
        FindClose(h);
    }
    RemoveDirectoryW(folder.c_str());
}

int run_program(const std::wstring& program, const std::wstring& arguments, const std::wstring& folder,
                unsigned deadline_ms)
{
    // CreateProcessW may write into the command line, so it needs a buffer of its own that can be
    // changed.
    std::wstring command = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &si, &pi))
        return -1;
    int code = -1;
    if (WaitForSingleObject(pi.hProcess, deadline_ms) == WAIT_OBJECT_0) {
        DWORD exit_code = 0;
        GetExitCodeProcess(pi.hProcess, &exit_code);
        // Crash codes turn negative here: 0xC0000005 comes back as -1073741819.
        code = (int)exit_code;
    } else {
        // The 99 is only what the system records for the killed process; the caller still gets -1.
        TerminateProcess(pi.hProcess, 99);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

std::vector<std::string> read_lines(const std::wstring& path)
{
    std::vector<std::string> lines;
    std::string all = read_text(path);
    size_t at = 0;
    // "a\r\nb\n" gives "a" and "b": the second line ends at 4, `at` becomes 5, the size, and no
    // empty last line is added. Blank lines in between are kept.
    while (at < all.size()) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos)
            end = all.size();
        std::string line = all.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

int find_line(const std::vector<std::string>& lines, const char* text)
{
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].find(text) != std::string::npos)
            return (int)i;
    return -1;
}

int count_lines(const std::vector<std::string>& lines, const char* text)
{
    int n = 0;
    for (const std::string& l : lines)
        n += l.find(text) != std::string::npos;
    return n;
}

bool write_text(const std::wstring& path, const std::string& text)
{
    // Binary mode keeps "\n" from being written as "\r\n".
    std::ofstream out(path.c_str(), std::ios::binary);
    out << text;
    return (bool)out;
}

std::string read_text(const std::wstring& path)
{
    std::string text;
    // The add-on may still hold its log open.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return text;
    char buffer[65536];
    DWORD got = 0;
    // At the end of the file ReadFile succeeds with 0 bytes, which is what ends the loop.
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got)
        text.append(buffer, got);
    CloseHandle(h);
    return text;
}
