// The close-and-update entry points, called by rundll32 in a process of its
// own: the wide one (which rundll32 prefers) and the narrow one. The
// argument holds hex digits and commas only, so either form carries it whole.
#include <windows.h>
#include "extensions/close_and_update.h"

enum { ENTRY_ARGUMENT_BYTES = 65536 };

extern "C" __declspec(dllexport) int CALLBACK c_closeandupdateW(HWND, HINSTANCE, LPWSTR argument, int)
{
    static char narrow[ENTRY_ARGUMENT_BYTES];
    narrow[0] = 0;
    if (argument && !WideCharToMultiByte(CP_ACP, 0, argument, -1, narrow, ENTRY_ARGUMENT_BYTES, nullptr, nullptr))
        narrow[0] = 0;
    return close_and_update_run(narrow);
}

extern "C" __declspec(dllexport) int CALLBACK c_closeandupdate(HWND, HINSTANCE, LPSTR argument, int)
{
    return close_and_update_run(argument);
}
