// The update in the simulated game: the add-on in the game folder and the
// build the loopback HTTPS server (https_fixture.sh) offers are signed with
// one test certificate (make_signed_files.sh). The version check opens the
// update notice window, its download is verified, and its button hands the
// game to close-and-update, which puts the new build in place of the module
// and starts the game again. Waits are on the add-on's log lines and the
// game's Present count, never on time alone.
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>
#include <cstdio>
#include <string>
#include <vector>
#include "extensions/update_check.h"
#include "foundation/digest.h"
#include "foundation/main_state.h"
#include "foundation/update_location.h"
#include "tests/support/game_folder.h"
#include "tests/support/log_capture.h"
#include "tests/support/picture.h"
#include "tests/support/running_game.h"
#include "tests/support/test_support.h"
#include "tests/support/update_files.h"

namespace {

// The labels' and the enabled button's green; text edges blend, so only
// the strong channel is bounded from below.
bool is_green(const u8* px)
{
    return px[1] > 180 && px[2] < 150 && px[0] < 150;
}

bool is_yellow(const u8* px)
{
    return px[2] > 180 && px[1] > 180 && px[0] < 150;
}

bool log_has(const TempGameFolder& folder, const char* text)
{
    return find_line(folder.addon_log(), text) >= 0;
}

// The notice window placed where nothing else opens.
const u32 notice_x = 200, notice_y = 300;
const Region notice = {notice_x, notice_y, 420, 130};

struct UpdateGame {
    TempGameFolder folder;
    std::wstring served;
    RunningGame game;

    explicit UpdateGame(const wchar_t* tag) : folder(tag)
    {
        EXPECT_TRUE(folder.add(L"gamesim.exe", L"gamesim.exe"));
        EXPECT_TRUE(CopyFileW(signed_file(L"addon_first.dll").c_str(), (folder.path + L"d3d11.dll").c_str(), FALSE));
        EXPECT_TRUE(folder.write_settings("[session]\r\nalways_draw_windows=1\r\n[panel_options]\r\nvisible=0\r\n",
                                          "[Window][###vercheck]\r\nPos=" + std::to_string(notice_x) + "," +
                                              std::to_string(notice_y) + "\r\nCollapsed=0\r\n"));
        // Both the game and the one started again end by themselves.
        EXPECT_TRUE(write_text(folder.path + L"end.txt", "map 2417\nat 240000 end\n"));
        // The newer build of the same publisher, named by its digest.
        served = fixture_path(std::wstring(L"files\\") + tag);
        CreateDirectoryW(served.c_str(), nullptr);
        EXPECT_TRUE(write_text(served + L"\\d3d11.dll.md5sum", md5_of(signed_file(L"addon_update_first.dll")) + "  d3d11.dll\n"));
        EXPECT_TRUE(CopyFileW(signed_file(L"addon_update_first.dll").c_str(), (served + L"\\d3d11.dll").c_str(), FALSE));
        int port = atoi(read_text(fixture_path(L"port")).c_str());
        EXPECT_GT(port, 0) << "the HTTPS fixture is not running";
        std::wstring location = L"localhost:" + std::to_wstring(port) + L"/files/" + tag;
        SetEnvironmentVariableW(OSTREL_TEST_UPDATE_VARIABLE, location.c_str());
        // The close-and-update step's messages go to a file, not a box
        // that waits for a click.
        SetEnvironmentVariableW(L"OSTREL_UPDATE_MESSAGE_FILE", (folder.path + L"update_message.txt").c_str());
    }
    ~UpdateGame()
    {
        end_restarted_games();
        SetEnvironmentVariableW(OSTREL_TEST_UPDATE_VARIABLE, nullptr);
        SetEnvironmentVariableW(L"OSTREL_UPDATE_MESSAGE_FILE", nullptr);
        DeleteFileW((served + L"\\d3d11.dll.md5sum").c_str());
        DeleteFileW((served + L"\\d3d11.dll").c_str());
        RemoveDirectoryW(served.c_str());
    }

    bool start(const std::wstring& arguments)
    {
        // A full path: the game started again need not share this folder.
        return game.start(folder, L"--scenario \"" + folder.path + L"end.txt\" " + arguments);
    }
    u64 presents()
    {
        static MainState ms; // large: kept off the stack
        void *at = nullptr, *combat = nullptr;
        return game.published(&at, &combat) && game.read(at, &ms, sizeof(ms)) ? ms.present_count : 0;
    }
    // A few frames drawn from now on.
    bool frames_pass(u64 n)
    {
        u64 first = presents();
        return wait_until([&] { return presents() >= first + n; }, 60000);
    }
    bool download_verified()
    {
        return wait_until([&] { return log_has(folder, "info: downloaded ostrel update: "); }, 120000);
    }
    HWND window()
    {
        struct Find {
            DWORD pid;
            HWND found;
        } find = {game.pi.dwProcessId, nullptr};
        EnumWindows(
            [](HWND w, LPARAM l) -> BOOL {
                auto* f = (Find*)l;
                DWORD pid = 0;
                GetWindowThreadProcessId(w, &pid);
                if (pid == f->pid && IsWindowVisible(w)) {
                    f->found = w;
                    return FALSE;
                }
                return TRUE;
            },
            (LPARAM)&find);
        return find.found;
    }
    // gamesim.exe processes of this folder other than the one started here.
    std::vector<DWORD> restarted_games()
    {
        std::vector<DWORD> found;
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        PROCESSENTRY32W entry = {};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
            if (_wcsicmp(entry.szExeFile, L"gamesim.exe") != 0 || entry.th32ProcessID == game.pi.dwProcessId)
                continue;
            HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
            wchar_t image[MAX_PATH] = {};
            DWORD chars = MAX_PATH;
            if (p && QueryFullProcessImageNameW(p, 0, image, &chars) &&
                _wcsicmp(image, (folder.path + L"gamesim.exe").c_str()) == 0)
                found.push_back(entry.th32ProcessID);
            if (p)
                CloseHandle(p);
        }
        CloseHandle(snapshot);
        return found;
    }
    void end_restarted_games()
    {
        for (DWORD pid : restarted_games()) {
            HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
            if (!p)
                continue;
            TerminateProcess(p, 99);
            WaitForSingleObject(p, 60000);
            CloseHandle(p);
        }
    }
};

// The lowest row of green in the window: the enabled button's text.
bool find_button(const Picture& p, u32* x, u32* y)
{
    bool found = false;
    for (u32 row = notice.y; row < notice.y + notice.h && row < p.height; row++)
        for (u32 col = notice.x; col < notice.x + notice.w && col < p.width; col++)
            if (is_green(p.at(col, row))) {
                if (!found || row > *y)
                    *x = col + 4, *y = row;
                found = true;
            }
    return found;
}

TEST(SimUpdate, TheNoticeOffersTheNewerBuildAndItsButtonRestartsTheGameWithIt)
{
    // The notice with both builds and the enabled button, in the picture
    // of the frame after the download was verified.
    UpdateGame shown(L"sim_update_notice");
    std::wstring shot = shown.folder.path + L"last.png";
    ASSERT_TRUE(shown.start(L"--shot \"" + shot + L"\""));
    ASSERT_TRUE(shown.download_verified()) << "no verified download";
    ASSERT_TRUE(shown.frames_pass(10));
    HWND window = shown.window();
    ASSERT_NE(window, nullptr);
    PostMessageW(window, WM_CLOSE, 0, 0);
    ASSERT_EQ(WaitForSingleObject(shown.game.pi.hProcess, 60000), WAIT_OBJECT_0);
    Picture picture = read_picture(shot);
    ASSERT_EQ(picture.width, 800u);
    const Region first_line = {notice_x, notice_y + 16, 160, 20};
    const Region second_line = {notice_x, notice_y + 30, 160, 22};
    EXPECT_GT(count(picture, first_line, is_green), 10) << "the available build's label";
    EXPECT_GT(count(picture, second_line, is_yellow), 10) << "the current build's label";
    EXPECT_LT(count(picture, notice, is_game_background), (int)(notice.w * notice.h) / 2) << "the window is drawn";
    u32 button_x = 0, button_y = 0;
    ASSERT_TRUE(find_button(picture, &button_x, &button_y));
    EXPECT_GT(button_y, notice_y + 60) << "below the build lines and the advice";

    // The same game again: its button pressed, the game ends, the new build
    // is put in place and the game comes back with it.
    UpdateGame pressed(L"sim_update_pressed");
    const std::string installed = read_text(pressed.folder.path + L"d3d11.dll");
    ASSERT_TRUE(pressed.start(L""));
    ASSERT_TRUE(pressed.download_verified());
    ASSERT_TRUE(pressed.frames_pass(10));
    HWND game_window = pressed.window();
    ASSERT_NE(game_window, nullptr);
    LPARAM at = MAKELPARAM(button_x, button_y);
    PostMessageW(game_window, WM_MOUSEMOVE, 0, at);
    ASSERT_TRUE(pressed.frames_pass(5));
    PostMessageW(game_window, WM_LBUTTONDOWN, MK_LBUTTON, at);
    ASSERT_TRUE(pressed.frames_pass(5));
    PostMessageW(game_window, WM_LBUTTONUP, 0, at);
    ASSERT_EQ(WaitForSingleObject(pressed.game.pi.hProcess, 120000), WAIT_OBJECT_0) << "close-and-update ended the game";
    const std::string update = read_text(signed_file(L"addon_update_first.dll"));
    EXPECT_TRUE(wait_until([&] { return read_text(pressed.folder.path + L"d3d11.dll") == update; }, 120000))
        << read_text(pressed.folder.path + L"update_message.txt");
    EXPECT_NE(read_text(pressed.folder.path + L"d3d11.dll"), installed);
    EXPECT_TRUE(wait_until([&] { return !pressed.restarted_games().empty(); }, 120000)) << "the game started again";
    // The game started again (its log begun anew) runs the new build, which
    // finds itself on the server and offers nothing.
    char crc[16];
    snprintf(crc, sizeof crc, "(0x%08lX)",
             (unsigned long)file_crc32c(signed_file(L"addon_update_first.dll").c_str(), CRC_CASTAGNOLI_REVERSED));
    EXPECT_TRUE(wait_until(
        [&] {
            std::vector<std::string> log = pressed.folder.addon_log();
            int at = find_line(log, "info: as proxy ");
            return at >= 0 && log[at].find(crc) != std::string::npos;
        },
        120000))
        << crc;
    EXPECT_FALSE(log_has(pressed.folder, "info: update notice opened"));
}

} // namespace
