/*
 * Starts the add-on's process-wide services and finds files beside the test program.
 */
#include "tests/support/test_support.h"
#include <windows.h>
#include <cwchar>
#include "foundation/clock.h"
#include "foundation/fault_guard.h"
#include "foundation/heap.h"

void test_process_attach()
{
    heap_init();
    clock_attach();
    sleep_resolve();
    fault_guard_init();
}

std::wstring beside_this_program(const wchar_t* name)
{
    wchar_t path[MAX_PATH * 2] = {0};
    GetModuleFileNameW(nullptr, path, MAX_PATH * 2 - 1);
    wchar_t* last = wcsrchr(path, L'\\');
    // The backslash is kept so the name can follow directly: "C:\t\a.exe" becomes "C:\t\".
    if (last)
        last[1] = 0;
    return std::wstring(path) + name;
}
