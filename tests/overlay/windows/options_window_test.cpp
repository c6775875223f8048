// The options window's rules that need no frame: where the "open" button's
// folder is and when it counts as made, the key the capture field keeps, and
// a style brought back into the toolkit's ranges after an edit.
#include <gtest/gtest.h>
#include <windows.h>
#include <string>
#include "foundation/message_log.h"
#include "foundation/settings.h"
#include "imgui.h"
#include "overlay/windows/options_window.h"

namespace {

TEST(OptionsWindow, TheLogsFolderIsInsideTheSettingElseInsideDocuments)
{
    // An empty setting falls back to the documents folder, otherwise the setting is the root and
    // documents is ignored. The function adds the separator in front of the folder name and a
    // backslash at the end.
    const struct {
        const wchar_t* setting;
        const wchar_t* expected;
    } cases[] = {
        {L"", L"C:\\docs\\ostrel.cbtlogs\\"},
        {L"D:\\fights", L"D:\\fights\\ostrel.cbtlogs\\"},
    };
    for (const auto& c : cases) {
        wchar_t out[MAX_PATH];
        ASSERT_EQ(options_logs_folder(c.setting, L"C:\\docs", out, MAX_PATH), 1u);
        EXPECT_STREQ(out, c.expected);
    }
    // This root alone fills MAX_PATH characters and leaves no room for the folder name or the
    // zero. The result is then 0 with an empty output, not a path cut short that might name some
    // other folder.
    std::wstring long_root(MAX_PATH, L'x');
    wchar_t out[MAX_PATH];
    EXPECT_EQ(options_logs_folder(long_root.c_str(), L"C:\\docs", out, MAX_PATH), 0u);
    EXPECT_EQ(out[0], 0);
}

// A scratch folder named after the process ID, so test processes running side by side do not share
// one. Tests within one process do get the same name and depend on the destructor having emptied
// it. The path ends in a backslash, so names are simply appended.
struct TempFolder {
    std::wstring path;
    TempFolder()
    {
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        path = std::wstring(dir) + L"ostrel_options_" + std::to_wstring(GetCurrentProcessId()) + L"\\";
        CreateDirectoryW(path.c_str(), nullptr);
    }
    ~TempFolder()
    {
        // Deepest first, because RemoveDirectoryW only removes empty folders. Names a test never
        // made just fail without harm. Any other file a test creates must be deleted by that test,
        // or the folder itself stays behind.
        for (const wchar_t* name : {L"a\\b\\c", L"a\\b", L"a"})
            RemoveDirectoryW((path + name).c_str());
        DeleteFileW((path + L"file").c_str());
        RemoveDirectoryW(path.c_str());
    }
};

TEST(OptionsWindow, AFolderIsMadeWithItsParentsAndAFileInItsPlaceIsAFailure)
{
    TempFolder t;
    HANDLE f = CreateFileW((t.path + L"file").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    CloseHandle(f);
    // The order of the rows matters: the first creates the chain and the second needs to find it
    // there. The last row has a file as the parent.
    const struct {
        const wchar_t* name;
        bool made;
    } cases[] = {
        {L"a\\b\\c", true}, // missing parents
        {L"a\\b\\c", true}, // already there
        {L"file", false},   // a file where the folder should be
        {L"file\\d", false},
    };
    for (const auto& c : cases) {
        // Traced by index, since two rows share a name.
        SCOPED_TRACE(testing::Message() << (&c - cases));
        u32 code = options_make_folder((t.path + c.name).c_str());
        if (c.made) {
            EXPECT_EQ(code, 0u);
            DWORD attributes = GetFileAttributesW((t.path + c.name).c_str());
            // INVALID_FILE_ATTRIBUTES has all bits set, so testing the directory bit alone would
            // also pass for a missing path.
            EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));
        } else {
            EXPECT_NE(code, 0u);
        }
    }
    EXPECT_EQ(options_make_folder((t.path + L"file").c_str()), (u32)ERROR_FILE_EXISTS);
}

TEST(OptionsWindow, TheOpenButtonOpensNothingWhereAFileTakesTheFoldersPlace)
{
    TempFolder t;
    HANDLE f = CreateFileW((t.path + L"ostrel.cbtlogs").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    CloseHandle(f);
    // Static storage starts out zeroed, so every field not set here is 0.
    static SettingsBlock s;
    // The trailing backslash is dropped because the folder function adds its own. With this
    // setting filled in, the documents argument below is never the root.
    std::wstring root = t.path.substr(0, t.path.size() - 1);
    wcscpy(s.boss_encounter_path, root.c_str());
    if (!msglog_get()->channels)
        msglog_construct(msglog_get());
    EXPECT_EQ(options_open_logs_folder(&s, L"C:\\unused"), 0u);
    MessageLine* line = msglog_line_prev(msglog_get(), MSGLOG_ERRORS, nullptr, nullptr);
    ASSERT_NE(line, nullptr);
    std::string text = line->text;
    EXPECT_NE(text.find("failed to create \""), std::string::npos) << text;
    // 80 is ERROR_FILE_EXISTS, the code options_make_folder returned for a file in the test above.
    // The match ends at the bracket and leaves the wording after it open.
    EXPECT_NE(text.find("ostrel.cbtlogs\\\": error 80 ("), std::string::npos) << text;
    // TempFolder does not know this name, so the file has to go before its destructor tries to
    // remove the folder.
    DeleteFileW((t.path + L"ostrel.cbtlogs").c_str());
}

TEST(OptionsWindow, TheCaptureFieldKeepsTheBindingForBackspaceAndNoKey)
{
    // A captured 0 and Backspace both keep the old binding; any other key in the table replaces
    // it, even when nothing was bound before.
    const struct {
        u32 binding, captured, expected;
    } cases[] = {
        {'K', 0, 'K'}, {'K', VK_BACK, 'K'}, {'K', 'J', 'J'}, {0, VK_F5, VK_F5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(options_captured_binding(c.binding, c.captured), c.expected) << c.binding << " " << c.captured;
}

TEST(OptionsWindow, AStyleEditedPastItsBoundsIsBroughtBack)
{
    // Each row pairs an edit that breaks a default style with a check of the repaired one. Several
    // of these limits are ones ImGui asserts on in NewFrame, such as a minimum window size of at
    // least 1 and tessellation values above 0. Alpha is clamped at both ends: 0 becomes 0.25, so
    // the windows can still be seen, and 3 becomes 1.
    const struct {
        const char* what;
        void (*edit)(ImGuiStyle&);
        bool (*usable)(const ImGuiStyle&);
    } cases[] = {
        {"window minimum size", [](ImGuiStyle& s) { s.WindowMinSize = ImVec2(0, -5); },
         [](const ImGuiStyle& s) { return s.WindowMinSize.x >= 1 && s.WindowMinSize.y >= 1; }},
        {"tessellation", [](ImGuiStyle& s) { s.CircleTessellationMaxError = 0; s.CurveTessellationTol = 0; },
         [](const ImGuiStyle& s) { return s.CircleTessellationMaxError > 0 && s.CurveTessellationTol > 0; }},
        {"negative sizes", [](ImGuiStyle& s) { s.WindowPadding = ImVec2(-3, -3); s.ScrollbarSize = -1; },
         [](const ImGuiStyle& s) { return s.WindowPadding.x >= 0 && s.WindowPadding.y >= 0 && s.ScrollbarSize >= 1; }},
        {"alpha", [](ImGuiStyle& s) { s.Alpha = 0; }, [](const ImGuiStyle& s) { return s.Alpha == 0.25f; }},
        {"alpha above one", [](ImGuiStyle& s) { s.Alpha = 3; }, [](const ImGuiStyle& s) { return s.Alpha == 1.0f; }},
    };
    for (const auto& c : cases) {
        // A fresh default style for each row, so one edit cannot hide or cause another row's
        // failure.
        ImGuiStyle style;
        c.edit(style);
        options_style_repair(&style);
        EXPECT_TRUE(c.usable(style)) << c.what;
    }
}

} // namespace
