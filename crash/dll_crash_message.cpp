// The crash message's entry points, called by rundll32 in a process of its
// own: the wide one (which rundll32 prefers) and the narrow one.
#include <windows.h>
#include "crash/crash_finish.h"

extern "C" __declspec(dllexport) int CALLBACK c_exceptionerrormsgW(HWND, HINSTANCE, LPWSTR argument, int)
{
    return crash_message_run(argument, &crash_message_system_actions);
}

extern "C" __declspec(dllexport) int CALLBACK c_exceptionerrormsg(HWND, HINSTANCE, LPSTR argument, int)
{
    wchar_t wide[MAX_PATH + 8] = {};
    if (argument && !MultiByteToWideChar(CP_ACP, 0, argument, -1, wide, MAX_PATH + 8))
        wide[0] = 0;
    return crash_message_run(wide, &crash_message_system_actions);
}
