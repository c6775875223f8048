// The version check, the download of a newer build and the translation
// file's refresh against the loopback HTTPS server (https_fixture.sh), with
// the add-on module signed at test set-up (make_signed_files.sh): an
// installed build, a newer one of the same publisher, one of another
// certificate with the same subject name and an unsigned copy. Each case
// serves its own folder of the fixture, named by the test location variable.
#include <gtest/gtest.h>
#include <windows.h>
#include <string>
#include <vector>
#include "extensions/close_and_update.h"
#include "extensions/update_check.h"
#include "foundation/heap.h"
#include "foundation/log_file.h"
#include "foundation/main_state.h"
#include "foundation/message_log.h"
#include "foundation/settings_file.h"
#include "foundation/https_client.h"
#include "foundation/update_location.h"
#include "overlay/panel_registry.h"
#include "overlay/string_table.h"
#include "tests/support/game_folder.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"
#include "tests/support/update_files.h"

namespace {

// Stamps a file with midnight UTC on 15 June of the given year; a digest file of 2026 then reads
// as 20260615 in the check. The file must exist already. A failed assertion leaves this helper
// alone, so the calling test goes on with the failure recorded.
void set_date(const std::wstring& path, WORD year)
{
    SYSTEMTIME st = {};
    st.wYear = year;
    st.wMonth = 6;
    st.wDay = 15;
    FILETIME ft;
    SystemTimeToFileTime(&st, &ft);
    HANDLE f = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    SetFileTime(f, nullptr, nullptr, &ft);
    CloseHandle(f);
}

// Deletes the files directly inside the folder, then the folder itself. It does not descend, so a
// subfolder would stay and make RemoveDirectoryW fail. A folder already gone is passed over, which
// TearDown needs because the translation test lists lang_good twice.
void remove_folder(const std::wstring& folder)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                DeleteFileW((folder + L"\\" + found.cFileName).c_str());
        } while (FindNextFileW(search, &found));
        // Closed before the removal below, since an open search handle would keep the folder in
        // place.
        FindClose(search);
    }
    RemoveDirectoryW(folder.c_str());
}

// What the update check asked of its replaced sleep and thread starts, for a case to compare
// afterwards.
struct Recheck {
    std::vector<u32> slept;
    u32 checks_started = 0;
    u32 downloads_started = 0;
};
// Global because the replacing functions are plain function pointers and get no context to record
// into.
Recheck recheck;
// Returns at once, so a case compares the length asked for instead of waiting it out.
void record_sleep(u32 ms) { recheck.slept.push_back(ms); }
void record_check() { recheck.checks_started++; }
void record_download() { recheck.downloads_started++; }

// The game folder and the main state's paths are shared by the whole suite, while the installed
// module, the log capture, the replaced points and the notice are set up afresh for each test.
// Tests call the thread functions directly, so their results are there when the call returns.
class UpdateCheck : public testing::Test {
protected:
    static inline TempGameFolder* game;
    static inline std::wstring module;
    // Taken when the fixture object is built, which is before SetUp installs the recording
    // functions, so TearDown can put the real ones back.
    UpdateCheckPoints kept_points = update_check_points;
    LogCapture capture = {};
    // Folders for TearDown to remove; a name may be in here more than once.
    std::vector<std::wstring> served_folders;

    static void SetUpTestSuite()
    {
        test_process_attach();
        MainState* ms = main_state_get();
        msglog_construct(msglog_get());
        if (!panel_registry_get()->panels)
            panel_registry_construct(panel_registry_get());
        game = new TempGameFolder(L"update_check");
        module = game->path + L"d3d11.dll";
        // The main state gets bare pointers into these strings, so neither string may be
        // reassigned or freed while a test runs.
        ms->module_path = const_cast<wchar_t*>(module.c_str());
        ms->addon_folder = const_cast<wchar_t*>(game->path.c_str());
    }
    static void TearDownTestSuite()
    {
        // A null value deletes the variable from this process, so what runs later does not inherit
        // the last case's location.
        SetEnvironmentVariableW(OSTREL_TEST_UPDATE_VARIABLE, nullptr);
        delete game;
    }
    void SetUp() override
    {
        ASSERT_NE(GetFileAttributesW(signed_file(L"addon_first.dll").c_str()), INVALID_FILE_ATTRIBUTES)
            << "the signed add-on builds are made by the signed_files_setup test";
        // Overwrites whatever an earlier test left, so each test starts with the same installed
        // build.
        ASSERT_TRUE(CopyFileW(signed_file(L"addon_first.dll").c_str(), module.c_str(), FALSE));
        recheck = Recheck();
        // Without these, a check on a degraded system would really sleep and start another check,
        // outside the case's control.
        update_check_points = {record_sleep, record_check, record_download};
        close_notice();
        main_state_get()->client_outdated = 0;
        ASSERT_EQ(log_capture_open(&capture, "update_check"), 1);
    }
    void TearDown() override
    {
        update_check_points = kept_points;
        close_notice();
        log_capture_end(&capture);
        for (const std::wstring& f : served_folders)
            remove_folder(f);
    }
    // Does nothing when no notice is open, so it can be called before the first case as well as
    // between cases. The panel registry must have been constructed.
    static void close_notice()
    {
        if (PanelRecord* p = update_notice_find())
            panel_remove(panel_registry_get(), p);
    }

    // A folder of the fixture with the builds a case serves; its name in
    // the location.
    std::wstring serve(const std::wstring& name, const std::string& digest_text, const wchar_t* module_file,
                       WORD year = 0)
    {
        std::wstring folder = fixture_path(L"files\\" + name);
        CreateDirectoryW(folder.c_str(), nullptr);
        served_folders.push_back(folder);
        // An empty text leaves the digest file out, and a request for it then gets a 404. Year 0
        // keeps the time at which the file was written.
        if (!digest_text.empty()) {
            write_text(folder + L"\\d3d11.dll.md5sum", digest_text);
            if (year)
                set_date(folder + L"\\d3d11.dll.md5sum", year);
        }
        if (module_file)
            CopyFileW(signed_file(module_file).c_str(), (folder + L"\\d3d11.dll").c_str(), FALSE);
        // Only the name is returned, for the caller to build the location: "check_0" becomes
        // "/files/check_0" on the loopback server.
        return name;
    }
    static void point_at(const std::wstring& location)
    {
        SetEnvironmentVariableW(OSTREL_TEST_UPDATE_VARIABLE, location.c_str());
    }
    // The location carries no scheme. Naming "untrusted_port" reaches the same paths through a
    // port whose certificate the client refuses.
    static std::wstring loopback(const std::wstring& path, const wchar_t* port_file = L"port")
    {
        return L"localhost:" + std::to_wstring(fixture_port(port_file)) + path;
    }
    // Everything logged since SetUp. To judge one case, take the size before the call and search
    // from there, or a line from an earlier case will match.
    std::string log_text() const { return log_capture_text(&capture); }
};

std::string digest_line(const wchar_t* module_file)
{
    return md5_of(signed_file(module_file)) + "  d3d11.dll\n";
}

// Two conditions must hold for the notice: the digest differs and the date is not before the
// installed build's. The same build dated 2026 fails the first, another build dated 2020 the
// second. A degraded system asks again only where no notice opened.
TEST_F(UpdateCheck, OnlyADifferentBuildThatIsNotOlderOpensTheNoticeAndADegradedSystemAsksAgain)
{
    struct Case {
        const char* label;
        const wchar_t* served;  // whose digest the server names
        WORD year;              // of the digest file; the installed build is of 2024-12-26
        // Goes into client_outdated before the check runs.
        u32 degraded;
        bool window;
        u32 rechecks;
    };
    const Case cases[] = {
        {"same build", L"addon_first.dll", 2026, 0, false, 0},
        {"same build, degraded", L"addon_first.dll", 2026, 1, false, 1},
        {"older build", L"addon_update_first.dll", 2020, 0, false, 0},
        {"older build, degraded", L"addon_update_first.dll", 2020, 1, false, 1},
        {"newer build", L"addon_update_first.dll", 2026, 0, true, 0},
        {"newer build, degraded", L"addon_update_first.dll", 2026, 1, true, 0},
    };
    // The check may only report; the installed module has to stay byte for byte the same.
    const std::string before = read_text(module);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        close_notice();
        recheck = Recheck();
        main_state_get()->client_outdated = c.degraded;
        // The case's index in the array makes the folder name, check_0 to check_5. This works only
        // while the loop variable is a reference into the array.
        std::wstring name = serve(L"check_" + std::to_wstring(&c - cases), digest_line(c.served), nullptr, c.year);
        point_at(loopback(L"/files/" + name));
        update_check_thread(nullptr);
        EXPECT_EQ(update_notice_find() != nullptr, c.window);
        EXPECT_EQ(recheck.checks_started, c.rechecks);
        // Builds an empty list for 0 rechecks and a list of one UPDATE_RECHECK_MS for 1, so both
        // the number of sleeps and their length are compared.
        EXPECT_EQ(recheck.slept, std::vector<u32>(c.rechecks, (u32)UPDATE_RECHECK_MS));
        EXPECT_EQ(read_text(module), before);
    }
    // The state still holds what the last case left, the newer build of 2026. Dates are packed as
    // year, month and day in decimal: 15 June 2026 is 20260615. Reordering the cases would change
    // what is expected here.
    const UpdateState* u = &main_state_get()->update;
    EXPECT_EQ(std::string(u->remote_digest), md5_of(signed_file(L"addon_update_first.dll")));
    EXPECT_EQ(u->remote_date, 20260615u);
    EXPECT_EQ(std::string(u->local_digest), md5_of(module));
    EXPECT_EQ(u->local_date, 20241226u);
    // A second check that finds the newer build again keeps the one window.
    update_check_thread(nullptr);
    // Entries not in use are left out of the count, so a notice closed by an earlier case does not
    // add to it.
    u32 windows = 0;
    BlockPoolWalk walk;
    for (auto* p = (PanelRecord*)block_pool_last(panel_registry_get()->panels, &walk); p;
         p = (PanelRecord*)block_pool_prev(panel_registry_get()->panels, &walk))
        windows += p->in_use && !strcmp(p->name, "vercheck");
    EXPECT_EQ(windows, 1u);
}

// Each answer fails in its own way, and the log line has to name that reason. The module must not
// change in any case.
TEST_F(UpdateCheck, EveryFailedAnswerOfTheCheckLogsItsLineAndOpensNothing)
{
    struct Case {
        const char* label;
        std::wstring location;
        const char* line;
    };
    // A digest and date that would open the notice if they were accepted. The cases that use this
    // folder therefore show that the missing date or the certificate stopped it.
    std::wstring good = serve(L"check_fail_good", digest_line(L"addon_update_first.dll"), nullptr, 2026);
    // 16 hex digits where an MD5 digest has 32; the next one has the right length but no hex
    // digits.
    std::wstring short_digest = serve(L"check_fail_short", "0123456789abcdef\n", nullptr, 2026);
    std::wstring not_hex = serve(L"check_fail_hex", std::string(32, 'z') + "\n", nullptr, 2026);
    std::wstring empty = serve(L"check_fail_missing", "", nullptr);
    // The numbers are Windows error codes: 38 is the end of file reached early, 223 a file over
    // the size limit, 12157 a failure in the secure channel.
    const Case cases[] = {
        {"missing digest file", loopback(L"/files/" + empty), "warning: failed to get remote version info. http response: 404"},
        {"no such path", loopback(L"/nothing"), "warning: failed to get remote version info. http response: 404"},
        {"no date", loopback(L"/no-date/" + good), "warning: failed to get remote version info: no date"},
        {"short digest", loopback(L"/files/" + short_digest), "warning: failed to get remote version info: invalid digest"},
        {"digest not in hex", loopback(L"/files/" + not_hex), "warning: failed to get remote version info: invalid digest"},
        {"truncated", loopback(L"/truncated"), "warning: failed to get remote version info: error 38 ("},
        {"too large", loopback(L"/large/5000000"), "warning: failed to get remote version info: error 223 ("},
        {"untrusted certificate", loopback(L"/files/" + good, L"untrusted_port"),
         "warning: failed to get remote version info: error 12157 ("},
        {"a host beyond this machine: no request at all", L"updates.brindlecompute.example", nullptr},
    };
    const std::string before = read_text(module);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        point_at(c.location);
        const size_t from = log_text().size();
        update_check_thread(nullptr);
        EXPECT_EQ(update_notice_find(), nullptr);
        // A null line demands that the log did not grow at all, so even a logged refusal would
        // fail that case.
        if (c.line)
            EXPECT_NE(log_text().find(c.line, from), std::string::npos) << log_text();
        else
            EXPECT_EQ(log_text().size(), from) << log_text();
        EXPECT_EQ(read_text(module), before);
    }
}

// Each case runs the check first, to open the notice, and then the download, which writes its
// outcome into that same notice. The file counts as verified only if it arrived whole, matches the
// digest and carries the installed build's signer.
TEST_F(UpdateCheck, OnlyAWholeDownloadOfTheSamePublisherIsMarkedVerified)
{
    struct Case {
        const char* label;
        const wchar_t* served;      // the module the server hands out
        const wchar_t* named;       // whose digest the server names
        const wchar_t* download_at; // null: the case's own folder
        const wchar_t* port_file;
        bool verified;
        const char* line;
    };
    // The unsigned build and the other publisher's build are served with their own digests. The
    // hash therefore matches, and only the signature can refuse them. The second of these also
    // shows that an equal subject name is not enough.
    const Case cases[] = {
        {"newer build of the same publisher", L"addon_update_first.dll", L"addon_update_first.dll", nullptr, L"port",
         true, "info: downloaded ostrel update: "},
        {"digest of another build", L"addon_update_first.dll", L"addon_update_second.dll", nullptr, L"port", false,
         "warning: failed to verify ostrel update, hash mismatch: "},
        {"unsigned", L"addon_unsigned.dll", L"addon_unsigned.dll", nullptr, L"port", false, "refused: not signed"},
        {"other publisher of the same subject name", L"addon_update_second.dll", L"addon_update_second.dll", nullptr,
         L"port", false, "refused: signed by another publisher than \""},
        {"missing module", nullptr, L"addon_update_first.dll", nullptr, L"port", false,
         "warning: failed to get ostrel update from server: HTTP response 404"},
        {"truncated", L"addon_update_first.dll", L"addon_update_first.dll", L"/truncated", L"port", false,
         "warning: failed to get ostrel update from server: error 38 ("},
        {"too large", L"addon_update_first.dll", L"addon_update_first.dll", L"/large/70000000", L"port", false,
         "warning: failed to get ostrel update from server: error 223 ("},
        {"untrusted certificate", L"addon_update_first.dll", L"addon_update_first.dll", nullptr, L"untrusted_port",
         false, "warning: failed to get ostrel update from server: error 12157 ("},
    };
    const std::string before = read_text(module);
    wchar_t update_path[MAX_PATH];
    ASSERT_EQ(update_file_path(main_state_get(), update_path, MAX_PATH), 1);
    EXPECT_EQ(std::wstring(update_path), game->path + L"d3d11.dll_update") << "beside the module";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        close_notice();
        // Removes the file of an earlier case, which could otherwise pass for this one's download.
        DeleteFileW(update_path);
        std::wstring name = serve(L"download_" + std::to_wstring(&c - cases), digest_line(c.named), c.served, 2026);
        point_at(loopback(L"/files/" + name));
        // Always run against the good port and the case's own folder, so the notice opens even
        // where the download is to fail.
        update_check_thread(nullptr);
        PanelRecord* notice = update_notice_find();
        ASSERT_NE(notice, nullptr);
        // Moved only after the check has succeeded: the truncated, oversized and untrusted answers
        // are meant for the download alone.
        point_at(c.download_at ? loopback(c.download_at, c.port_file) : loopback(L"/files/" + name, c.port_file));
        const size_t from = log_text().size();
        update_download_thread(nullptr);
        // The notice keeps its values in raw bytes at fixed offsets, a flag byte and a pointer to
        // the error text. The pointer must be null exactly when the flag is set.
        EXPECT_EQ(notice->data[UPDATE_NOTICE_VERIFIED] != 0, c.verified);
        const char* error = *(const char**)(notice->data + UPDATE_NOTICE_ERROR);
        EXPECT_EQ(error == nullptr, c.verified) << (error ? error : "");
        EXPECT_NE(log_text().find(c.line, from), std::string::npos) << log_text();
        EXPECT_EQ(read_text(module), before) << "the installed module stays";
        if (c.verified)
            EXPECT_EQ(read_text(update_path), read_text(signed_file(c.served)));
        else
            EXPECT_EQ(log_text().find("info: downloaded ostrel update", from), std::string::npos);
    }
}

// Failed refreshes are run directly through the thread function; the good one goes through loading
// the file, which starts the download itself.
TEST_F(UpdateCheck, TranslationRefreshReplacesTheFileOnlyWithAGoodAnswer)
{
    MainState* ms = main_state_get();
    if (!ms->text_table)
        ms->text_table = (char**)heap_alloc(MAIN_TEXT_COUNT * sizeof(char*));
    // Connects the download to the string table's loading, which the last case depends on; the
    // hooks are cleared again at the end.
    update_check_connect();
    ms->settings.check_version3_lang = 1;
    std::wstring lang = game->path + L"ostrel_lang.ini";
    struct Case {
        const char* label;
        const wchar_t* folder; // of the fixture, serving lang.ini; null: none
        std::wstring url;
        std::string served;    // as that folder's lang.ini; empty: none
        bool replaced;
        const char* line;
    };
    const std::string fresh = "[lang]\r\n205=fresh text\r\n";
    // The untrusted case offers the same good file as the last one, so nothing but the certificate
    // can keep it from being taken.
    const Case cases[] = {
        {"missing", L"lang_missing", loopback(L"/files/lang_missing/lang.ini"), "", false,
         "translation update from server: HTTP response 404"},
        {"page without a lang section", L"lang_page", loopback(L"/files/lang_page/lang.ini"), "<html>busy</html>\n",
         false, "translation update from server: invalid data or response"},
        {"truncated", nullptr, loopback(L"/truncated"), "", false, "translation update from server: error 38 ("},
        {"untrusted certificate", L"lang_good", loopback(L"/files/lang_good/lang.ini", L"untrusted_port"), fresh, false,
         "translation update from server: error 12157 ("},
        {"good", L"lang_good", loopback(L"/files/lang_good/lang.ini"), fresh, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Narrowing character by character is enough here because the locations are plain ASCII.
        std::string url(c.url.begin(), c.url.end());
        // The file names its own download location in its url line, and that is where the load in
        // the good case finds it.
        const std::string old = "[lang]\r\n205=old text\r\nurl=" + url + "\r\n";
        write_text(lang, old);
        if (c.folder) {
            std::wstring folder = fixture_path(std::wstring(L"files\\") + c.folder);
            CreateDirectoryW(folder.c_str(), nullptr);
            served_folders.push_back(folder);
            // Clears what an earlier case or run left, so the missing case really gets a 404.
            DeleteFileW((folder + L"\\lang.ini").c_str());
            if (!c.served.empty())
                write_text(folder + L"\\lang.ini", c.served);
        }
        const size_t from = log_text().size();
        if (c.replaced) {
            // The whole way: the load starts the download on its own thread,
            // whose reload sets the downloaded text. The file is read only
            // then: a reader holding it would keep it from being replaced.
            string_table_load_file(0);
            // Polls the text in memory for up to a minute, since the download finishes on another
            // thread.
            EXPECT_TRUE(wait_until([&] { return std::string(string_table_text(205)) == "fresh text"; }, 60000))
                << log_text();
            EXPECT_EQ(read_text(lang), fresh);
        } else {
            // One more character for the terminator: a location of 30 characters takes 62 bytes.
            size_t bytes = (c.url.size() + 1) * sizeof(wchar_t);
            // Allocated from the add-on's heap and handed over to the thread function; the test
            // does not free it.
            auto* copy = (wchar_t*)heap_alloc(bytes);
            memcpy(copy, c.url.c_str(), bytes);
            update_translation_thread(copy);
            EXPECT_NE(log_text().find(c.line, from), std::string::npos) << log_text();
            EXPECT_EQ(read_text(lang), old);
            // Nothing in this branch loads the file, so the old text can only be there because the
            // thread function loads it even after a failed download.
            EXPECT_STREQ(string_table_text(205), "old text");
        }
    }
    // Left connected, a later load of a string table in this process could start a download.
    string_table_download_start = nullptr;
    settings_version_check_thread = nullptr;
}

// What this callback returns becomes the result of http_get, which lets a test read the error
// directly.
u64 keep_error(HttpResult* r)
{
    return r->error;
}

// The refused hosts are an ordinary name, a numeric address and a name that merely begins with
// "localhost".
TEST_F(UpdateCheck, ThisBuildAsksNoHostBeyondThisMachine)
{
    const wchar_t* refused[] = {L"updates.brindlecompute.example/ostrel/x64/d3d11.dll.md5sum",
                                L"https://192.0.2.1/x", L"http://localhost.example/x"};
    for (const wchar_t* url : refused) {
        EXPECT_EQ(http_get(url, keep_error, nullptr, HTTP_BODY_CAP_TEXT), (u64)ERROR_ACCESS_DENIED);
        EXPECT_NE(log_text().find("refused: this build asks only loopback hosts"), std::string::npos);
    }
    // The counterpart to the refusals: a loopback host is asked, and its 404 is an answer, not an
    // error, so the result is 0.
    EXPECT_EQ(http_get(loopback(L"/nothing").c_str(), keep_error, nullptr, HTTP_BODY_CAP_TEXT), 0u);
    EXPECT_EQ(update_location_is_loopback(L"https://127.0.0.1:5/x"), 1);
    // The whole host name has to match, not just its start; the bracketed IPv6 form below must be
    // parsed apart from its port.
    EXPECT_EQ(update_location_is_loopback(L"localhost.example:5/x"), 0);
    EXPECT_EQ(update_location_is_loopback(L"[::1]:443/x"), 1);
}

} // namespace
