/*
 * Runs the game as a child process and looks into its memory while it plays. After a successful
 * start, the published pointers can be polled until the game has filled them in; they are
 * addresses in the game, to be followed with read. Destroying the object ends the game.
 */
#include "tests/support/running_game.h"
#include <psapi.h>

static const DWORD end_deadline_ms = 60000;

bool RunningGame::start(const TempGameFolder& folder, const std::wstring& arguments)
{
    std::wstring program = folder.path + L"gamesim.exe";
    std::wstring command = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    return CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, folder.path.c_str(), &si,
                          &pi) != 0;
}

RunningGame::~RunningGame()
{
    if (!pi.hProcess)
        return;
    TerminateProcess(pi.hProcess, 99);
    // Termination is only requested above. Waiting lets the game let go of its files, so its
    // folder should be destroyed after this object.
    WaitForSingleObject(pi.hProcess, end_deadline_ms);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

bool RunningGame::read(const void* at, void* out, size_t size) const
{
    SIZE_T got = 0;
    // A null address or a partial copy counts as failure.
    return at && ReadProcessMemory(pi.hProcess, at, out, size, &got) && got == size;
}

bool RunningGame::published(void** main_state, void** combat_state)
{
    // Looked up once and then kept. Early in the game's start the lookup can fail, and a later
    // call tries again.
    if (!base) {
        // The game's executable is its first module.
        HMODULE modules[1];
        DWORD needed = 0;
        MODULEINFO info = {};
        if (!K32EnumProcessModules(pi.hProcess, modules, sizeof(modules), &needed) || !needed ||
            !K32GetModuleInformation(pi.hProcess, modules[0], &info, sizeof(info)))
            return false;
        base = (u8*)info.lpBaseOfDll;
        image_size = info.SizeOfImage;
    }
    void* block[6] = {};
    // The pointers lie 100 bytes before the image's end: for a size of 0x5000, at base + 0x4F9C.
    if (!read(base + image_size - 100, block, sizeof(block)) || !block[0] || !block[1])
        return false;
    *main_state = block[0];
    *combat_state = block[1];
    return true;
}

bool RunningGame::published_registry(void** panel_registry)
{
    void *main_state = nullptr, *combat_state = nullptr;
    void* block[6] = {};
    // published goes first because it sets base and image_size.
    if (!published(&main_state, &combat_state) || !read(base + image_size - 100, block, sizeof(block)) || !block[3])
        return false;
    *panel_registry = block[3];
    return true;
}

bool RunningGame::thread_running(HANDLE in_game) const
{
    // The handle's value is valid only inside the game, so a duplicate is made for this process.
    HANDLE here = nullptr;
    if (!in_game || in_game == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(pi.hProcess, in_game, GetCurrentProcess(), &here, SYNCHRONIZE, FALSE, 0))
        return false;
    // A thread handle is signalled once the thread ends, so a zero wait that times out means it
    // still runs.
    bool running = WaitForSingleObject(here, 0) == WAIT_TIMEOUT;
    CloseHandle(here);
    return running;
}
