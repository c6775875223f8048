// The update of an extension before its init, against the loopback HTTPS
// server (tests/support/https_fixture.sh) with the update probe
// (update_probe_module.cpp) in two builds, signed at test set-up
// (make_signed_extensions.sh) with two certificates of one subject name.
#include <gtest/gtest.h>
#include <windows.h>
#include <fstream>
#include <string>
#include "extensions/extension_slots.h"
#include "extensions/extension_update.h"
#include "foundation/heap.h"
#include "foundation/log_file.h"
#include "foundation/main_state.h"
#include "foundation/message_log.h"
#include "host/module_lock.h"
#include "overlay/imgui_context.h"
#include "tests/support/game_folder.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"
#include "tests/support/update_files.h"

namespace {

// Passing -1 as the length makes the conversion include the terminator, so the buffer comes back
// as a C string. The text with its terminator has to fit in 2048 bytes, which paths and URLs here
// do.
std::string utf8(const std::wstring& w)
{
    char out[2048] = {};
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, out, sizeof(out), nullptr, nullptr);
    return out;
}

// Gives an empty string when the error channel holds no line. Otherwise the pointer leads into the
// message log's own line, so the test copies it into a std::string before it loads anything more.
const char* newest_error_line()
{
    MessageLine* line = msglog_line_prev(msglog_get(), MSGLOG_ERRORS, nullptr, nullptr);
    return line ? line->text : "";
}

// One row of the table below: what is installed, what the server offers, and what must be seen in
// the log, in the error channel and on disk after one load.
struct UpdateCase {
    const char* label;
    const wchar_t* installed;    // in signed_extensions
    const wchar_t* served;       // in signed_extensions, served as /files/<extension's name>; null: none
    const wchar_t* location;     // null: /files/<extension's name>; empty: the extension names none
    // The load itself must still succeed under this handle; only the replacement may fail.
    bool lock_installed;         // another handle keeps the installed file from being replaced
    const char* loaded_build;    // of the extension loaded afterwards
    const char* log_line;        // with "@" for the extension's quoted path, "^" for its location
    const char* error_line;      // the same in the error channel; null: none
    bool temporary_left;
};

class ExtensionUpdate : public testing::Test {
protected:
    // Shared by the whole suite: made in SetUpTestSuite, deleted in TearDownTestSuite. Each row
    // puts its own file in it.
    static inline TempGameFolder* folder;
    LogCapture capture = {};

    static void SetUpTestSuite()
    {
        test_process_attach();
        module_lock_init();
        MainState* ms = main_state_get();
        // Slots that already exist in this process are kept; the three buffers are only made
        // together, when there are none.
        if (!ms->extension_slots) {
            ms->extension_slots = (ExtensionRecord*)heap_alloc(EXTENSION_SLOTS * EXTENSION_RECORD_BYTES);
            ms->extension_callers = (u32*)heap_alloc(EXTENSION_SLOTS * sizeof(u32));
            ms->build_text = (char*)heap_alloc(64);
            strcpy(ms->build_text, "20241226.171818-556-x64");
        }
        ms->settings.check_version3_ext = 1;
        msglog_construct(msglog_get());
        imgui_context_create(ms);
        // The test never calls the update check itself: ext_load has to reach it through this
        // hook. TearDownTestSuite clears it again, so that later suites load without updates.
        extension_hooks.update_check = ext_update_check;
        folder = new TempGameFolder(L"ext_update");
    }
    static void TearDownTestSuite()
    {
        extension_hooks.update_check = nullptr;
        delete folder;
    }
    void SetUp() override
    {
        // A failed ASSERT in SetUp keeps the test body from running, so missing signed files give
        // this one message instead of a failure for every row.
        ASSERT_NE(GetFileAttributesW(signed_extension(L"installed_first.dll").c_str()), INVALID_FILE_ATTRIBUTES)
            << "the signed extensions are made by the signed_extensions_setup test";
    }
    void TearDown() override
    {
        // A failed ASSERT leaves the test body before the release at the end of its loop, so
        // whatever is still loaded is let go here.
        for (u32 i = 0; i < EXTENSION_USED_SLOTS; i++)
            ext_release_loaded(i, 1);
    }
};

// Puts the row's path and location, each in quotes, into a pattern: "failed to replace @: error "
// with C:\g\a.dll becomes "failed to replace "C:\g\a.dll": error ". A pattern therefore cannot
// hold a literal @ or ^.
std::string filled(const char* pattern, const std::string& path, const std::string& location)
{
    std::string out;
    for (const char* p = pattern; *p; p++) {
        if (*p == '@')
            out += "\"" + path + "\"";
        else if (*p == '^')
            out += "\"" + location + "\"";
        else
            out += *p;
    }
    return out;
}

TEST_F(ExtensionUpdate, OnlyANewerBuildOfTheSamePublisherReplacesTheFileAndEveryFailureLoadsTheOldOne)
{
    // Patterns may stop in the middle of a message, as after "error " or an opening quote, because
    // they are compared as a part of the log or as the start of the error line.
    const UpdateCase cases[] = {
        {"newer build of the same publisher", L"installed_first.dll", L"next_first.dll", nullptr, false, "next",
         "extensions: retrieved update for @", nullptr, false},
        {"unsigned download", L"installed_first.dll", L"next_unsigned.dll", nullptr, false, "installed",
         "refused: not signed", nullptr, false},
        {"other publisher of the same subject name", L"installed_first.dll", L"next_second.dll", nullptr, false,
         "installed", "refused: signed by another publisher than \"", nullptr, false},
        {"unsigned installed extension", L"installed_unsigned.dll", L"next_first.dll", nullptr, false, "installed",
         "the file it replaces, is not signed", nullptr, false},
        {"download that names no location of its own", L"installed_first.dll", L"no_location_first.dll", nullptr,
         false, "installed", "warning: failed to retrieve @, missing update export",
         "<c=#FFFF60>warning</c>: failed to retrieve @, missing update export", true},
        {"installed file held open elsewhere", L"installed_first.dll", L"next_first.dll", nullptr, true, "installed",
         "warning: failed to replace @: error ", nullptr, false},
        {"missing file", L"installed_first.dll", nullptr, nullptr, false, "installed",
         "warning: failed to retrieve extension ^: HTTP response 404",
         "<c=#FFFF60>warning</c>: failed to retrieve extension ^: HTTP response 404", false},
        {"body cut short", L"installed_first.dll", nullptr, L"/truncated", false, "installed",
         "warning: failed to retrieve extension ^: error 38 (",
         "<c=#FFFF60>warning</c>: failed to retrieve extension ^: error 38 (", false},
        {"no location named", L"installed_first.dll", nullptr, L"", false, "installed", nullptr, nullptr, false},
    };
    int port = fixture_port();
    ASSERT_GT(port, 0);
    u32 n = 0;
    for (const UpdateCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Each row gets a name of its own, ext_update_0.dll, ext_update_1.dll and so on, so no row
        // meets a file or module of an earlier one.
        std::wstring name = L"ext_update_" + std::to_wstring(n++) + L".dll";
        std::wstring path = folder->path + name;
        ASSERT_TRUE(CopyFileW(signed_extension(c.installed).c_str(), path.c_str(), FALSE));
        // A null location becomes, for the first row, /files/ext_update_0.dll. An empty one stays
        // empty, and then no .url file is written beside the extension.
        std::wstring location = c.location ? c.location : L"/files/" + name;
        std::wstring url = L"https://localhost:" + std::to_wstring(port) + location;
        if (!location.empty()) {
            std::ofstream((path + L".url").c_str(), std::ios::binary) << utf8(url);
        }
        std::wstring served = fixture_path(L"files\\" + name);
        // A copy left by an earlier run would be served in the "missing file" row, which needs a
        // 404.
        DeleteFileW(served.c_str());
        if (c.served) {
            ASSERT_TRUE(CopyFileW(signed_extension(c.served).c_str(), served.c_str(), FALSE));
        }
        HANDLE lock = INVALID_HANDLE_VALUE;
        // Sharing only reads lets the loader open the file, but denies others writing, deleting
        // and renaming it while the handle is open.
        if (c.lock_installed)
            lock = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_TRUE(log_capture_open(&capture, "ext_update"));
        // Copied before the load, to show later that a row without an error line added none.
        const std::string before = newest_error_line();

        ExtensionRecord* slot = ext_reserve_slot();
        ASSERT_NE(slot, nullptr);
        ext_slot_prepare(slot, path.c_str(), 0);
        // Every row expects success here, since a failed update must fall back to the installed
        // file. The build text then tells which of the two was loaded.
        EXPECT_EQ(ext_load(slot), (u32)EXT_LOADED);
        ASSERT_EQ(slot->loaded, 1u);
        EXPECT_STREQ(slot->build, c.loaded_build);

        if (lock != INVALID_HANDLE_VALUE)
            CloseHandle(lock);
        logfile_close();
        std::string log = log_capture_text(&capture);
        log_capture_end(&capture);
        std::string quoted_path = utf8(path);
        std::string where = utf8(url.substr(wcslen(L"https://")));
        if (c.log_line) {
            EXPECT_NE(log.find(filled(c.log_line, quoted_path, where)), std::string::npos) << log;
        }
        if (strcmp(c.loaded_build, "next") != 0) {
            EXPECT_EQ(log.find("retrieved update"), std::string::npos) << log;
        }
        std::string error_line = newest_error_line();
        if (c.error_line) {
            // Searching backwards from position 0 can only match at the start, so this is a prefix
            // test and the rest of the line is free.
            EXPECT_EQ(error_line.rfind(filled(c.error_line, quoted_path, where), 0), 0u) << error_line;
        } else {
            EXPECT_EQ(error_line, before);
        }

        // The file on disk is the one that loaded; a refused download is gone
        // unless it only lacked the update export.
        const wchar_t* expected_file = strcmp(c.loaded_build, "next") == 0 ? c.served : c.installed;
        // Compares whole contents, so a partly written replacement would fail too.
        EXPECT_EQ(read_text(path), read_text(signed_extension(expected_file)));
        EXPECT_EQ(GetFileAttributesW((path + L".tmp").c_str()) != INVALID_FILE_ATTRIBUTES, c.temporary_left);
        if (c.temporary_left) {
            EXPECT_EQ(read_text(path + L".tmp"), read_text(signed_extension(c.served)));
        }
        // The release takes an index, which is the slot's distance from the start of the slot
        // array.
        ext_release_loaded((u32)(slot - main_state_get()->extension_slots), 1);
        DeleteFileW(served.c_str());
    }
}

} // namespace
