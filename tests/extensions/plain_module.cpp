// A DLL that is no extension: it exports nothing an extension would. Its
// entry point leaves a file "<its path>.ran" behind, so that a test sees
// whether anything ran it.
#include <windows.h>

extern "C" __declspec(dllexport) int plain_value()
{
    return 7;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        wchar_t path[MAX_PATH + 8] = {};
        GetModuleFileNameW(instance, path, MAX_PATH);
        wcscat(path, L".ran");
        HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    return TRUE;
}
