#pragma once
// The simulated game run as a program of its own with the add-on inside, and
// read from outside its process: start-up publishes its global records 100
// bytes before the end of the game's image, and they lead to MainState and
// CombatState in the running game.
#include <windows.h>
#include <string>
#include "foundation/types.h"
#include "tests/support/game_folder.h"

struct RunningGame {
    PROCESS_INFORMATION pi = {};
    u8* base = nullptr;
    u32 image_size = 0;

    // Starts gamesim.exe of the folder in the folder.
    bool start(const TempGameFolder& folder, const std::wstring& arguments);
    // Ends the game if it still runs.
    ~RunningGame();
    bool read(const void* at, void* out, size_t size) const;
    // MainState and CombatState in the game; false until start-up wrote them.
    bool published(void** main_state, void** combat_state);
    // The PanelRegistry in the game; false until start-up wrote it.
    bool published_registry(void** panel_registry);
    // A thread handle of the game's process still names a running thread.
    bool thread_running(HANDLE in_game) const;
};
