// The simulated game's scripted input: a resize at a given frame makes the
// swap chain follow the new client area, and a message posted at a given
// frame reaches its window (WM_CLOSE ends the game long before its frames
// run out).
#include <gtest/gtest.h>
#include <windows.h>
#include <string>
#include "foundation/types.h"
#include "tests/support/game_folder.h"

namespace {

// Width and height from a PNG file's IHDR chunk (0, 0 when unreadable).
void png_size(const std::wstring& path, u32* width, u32* height)
{
    *width = *height = 0;
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return;
    u8 head[24];
    DWORD got = 0;
    if (ReadFile(f, head, sizeof head, &got, nullptr) && got == sizeof head) {
        *width = (u32)head[16] << 24 | (u32)head[17] << 16 | (u32)head[18] << 8 | head[19];
        *height = (u32)head[20] << 24 | (u32)head[21] << 16 | (u32)head[22] << 8 | head[23];
    }
    CloseHandle(f);
}

TEST(SimInputScript, ResizeAtAFrameResizesTheBackBuffer)
{
    TempGameFolder folder(L"input_resize");
    ASSERT_TRUE(folder.add(L"gamesim.exe", L"gamesim.exe"));
    std::wstring shot = folder.path + L"last.png";
    int code = folder.run_game(L"--frames 8 --resize 3:400x300 --shot \"" + shot + L"\"");
    ASSERT_EQ(code, 0);
    u32 w, h;
    png_size(shot, &w, &h);
    EXPECT_EQ(w, 400u);
    EXPECT_EQ(h, 300u);
}

TEST(SimInputScript, APostedCloseEndsTheGame)
{
    TempGameFolder folder(L"input_close");
    ASSERT_TRUE(folder.add(L"gamesim.exe", L"gamesim.exe"));
    // Without the close a million frames would far outlast the deadline.
    int code = folder.run_game(L"--frames 1000000 --send 5:0x0010:0:0");
    EXPECT_EQ(code, 0);
}

TEST(SimInputScript, MalformedScriptOptionsAreRefused)
{
    TempGameFolder folder(L"input_bad");
    ASSERT_TRUE(folder.add(L"gamesim.exe", L"gamesim.exe"));
    const wchar_t* bad[] = {L"--send 5:x", L"--send 5:16:0", L"--resize 3:400x0", L"--resize 3:400", L"--send",
                            L"--cursor 4:10", L"--cursor 4:10:y"};
    for (const wchar_t* arguments : bad) {
        SCOPED_TRACE(std::to_string(&arguments - bad));
        EXPECT_EQ(folder.run_game(arguments), 2);
    }
}

} // namespace
