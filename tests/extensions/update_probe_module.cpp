// A small extension for the update tests. It names its download location
// through get_update_url, read from the file "<its path>.url" (one line, the
// location), and reports its build as UPDATE_PROBE_BUILD: the tests build it
// twice, as the installed build and as the newer one a download brings.
#include <windows.h>
#include <cstdio>
#include <cstring>
#include "extensions/extension_record.h"

#ifndef UPDATE_PROBE_BUILD
#define UPDATE_PROBE_BUILD "installed"
#endif

namespace {

HMODULE self;
ExtensionExports table;
wchar_t location[1024];

ExtensionExports* init(HMODULE, void**, u32*, u32)
{
    memset(&table, 0, sizeof(table));
    table.size = sizeof(table);
    table.sig = 0x0BDA7E;
    table.imgui_version = EXTENSION_IMGUI_VERSION;
    table.name = "update probe";
    table.build = UPDATE_PROBE_BUILD;
    return &table;
}

} // namespace

extern "C" __declspec(dllexport) void* get_init_addr(const char*, void*, void*, HMODULE, void* (*)(size_t),
                                                     void (*)(void*), u32)
{
    return (void*)init;
}

// Null when there is no location file beside the module.
extern "C" __declspec(dllexport) const wchar_t* get_update_url(const char*, u32)
{
    wchar_t path[MAX_PATH + 8] = {};
    GetModuleFileNameW(self, path, MAX_PATH);
    wcscat(path, L".url");
    FILE* f = _wfopen(path, L"rb");
    if (!f)
        return nullptr;
    char text[1024] = {};
    size_t n = fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    text[n] = 0;
    text[strcspn(text, "\r\n")] = 0;
    MultiByteToWideChar(CP_UTF8, 0, text, -1, location, 1024);
    return location;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        self = instance;
    return TRUE;
}
