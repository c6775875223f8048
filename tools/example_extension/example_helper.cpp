// The example extension's helper: the smallest extension there is. The
// example adds it with addextension2 and removes it with removeextension2.
#include <windows.h>
#include "extensions/extension_record.h"

namespace {

ExtensionExports table;

ExtensionExports* init(HMODULE, void**, u32*, u32)
{
    table.size = sizeof(table);
    table.sig = 0xE8A2;
    table.imgui_version = EXTENSION_IMGUI_VERSION;
    table.name = "example helper";
    table.build = "1";
    return &table;
}

} // namespace

extern "C" __declspec(dllexport) void* get_init_addr(const char*, void*, void*, HMODULE, void* (*)(size_t),
                                                     void (*)(void*), u32)
{
    return (void*)init;
}
