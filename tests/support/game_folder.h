#pragma once
// A fresh game folder under the temporary folder for tests that run a program
// as the game (or as a loader) with the add-on beside it, and what the
// add-on leaves there.
#include <string>
#include <vector>

struct TempGameFolder {
    std::wstring path; // ends with a backslash
    explicit TempGameFolder(const wchar_t* tag);
    ~TempGameFolder();
    // Copies a file from beside this test program into the folder.
    bool add(const wchar_t* from_beside_program, const wchar_t* as);
    // The simulated game and the add-on beside it; with a scenario, the
    // build's scenarios\<scenario> copied in as <scenario>.
    bool add_game(const wchar_t* scenario = nullptr);
    // A file of the add-on's own folder, addons\ostrel\.
    std::wstring addon_file(const wchar_t* name) const;
    // The add-on's own folder, made where it is not yet.
    bool make_addon_folder() const;
    // The add-on's settings file and, when given, the toolkit's window
    // layout, in the add-on's own folder (made first).
    bool write_settings(const std::string& settings, const std::string& layout = std::string()) const;
    // A copy of the folder's scenario `from` named `to`, with its first line
    // `line` read as `instead`; false when `from` has no such line.
    bool write_scenario_variant(const wchar_t* from, const wchar_t* to, const std::string& line,
                                const std::string& instead) const;
    // Runs the folder's gamesim.exe in the folder (see run_program).
    int run_game(const std::wstring& arguments, unsigned deadline_ms = 240000) const;
    // The add-on's log file in this folder, split into lines (empty when none).
    std::vector<std::string> addon_log() const;
};

// Runs the program with the arguments (the program's path is quoted for
// them) in the folder; its exit code, or -1 when it did not start or end
// within the deadline.
int run_program(const std::wstring& program, const std::wstring& arguments, const std::wstring& folder,
                unsigned deadline_ms = 240000);

// The file's lines without their line breaks; empty when it cannot be read.
std::vector<std::string> read_lines(const std::wstring& path);
// Writes the text as the file's whole content, bytes as given.
bool write_text(const std::wstring& path, const std::string& text);
// The file's whole content, bytes as they are; empty when it cannot be read.
std::string read_text(const std::wstring& path);
// The index of the first line that contains `text`, or -1.
int find_line(const std::vector<std::string>& lines, const char* text);
int count_lines(const std::vector<std::string>& lines, const char* text);
void remove_tree(const std::wstring& folder);
