// An outside add-on loader of the kind that asks for an AddonDef: it loads
// the module under whatever file name it is given and calls GetAddonDef and
// the record's load callback (twice).
//
//   addon_loader_program.exe RESULT_FILE ADDON_DLL [PROXY_DLL]
//
// With PROXY_DLL, that module is loaded first and started through a factory
// export, as the game would start its d3d11.dll; ADDON_DLL may be the same
// file (the same module) or another copy. RESULT_FILE gets one line per
// failed check (and a note when a chain-load library of the module's name was
// loaded); the exit code is 0 when no check failed.
#include <windows.h>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include "addon/outside_loaders.h"

namespace {

FILE* result;
int failures;

void check(bool ok, const char* what)
{
    if (!ok) {
        fprintf(result, "failed: %s\n", what);
        failures++;
    }
}

bool text_at(const char* text, const char* expected)
{
    return text && strcmp(text, expected) == 0;
}

// The 384-byte buffers hold the text and zeros after it.
bool zero_after_text(const char* text)
{
    if (!text)
        return false;
    for (size_t i = strlen(text); i < ADDON_TEXT_BYTES; i++)
        if (text[i])
            return false;
    return true;
}

void check_record(const AddonDef* def)
{
    check(def != nullptr, "GetAddonDef gives a record");
    if (!def)
        return;
    const u8* bytes = (const u8*)def;
    check(*(const i32*)bytes == -617263 && *(const u32*)bytes == 0xFFF694D1u, "signature at 0");
    check(*(const i32*)(bytes + 4) == 1, "1 at 4");
    check(text_at(*(char* const*)(bytes + 8), "ostrel") && zero_after_text(def->name), "name at 8");
    const u16* version = (const u16*)(bytes + 16);
    check(version[0] == 556 && version[1] == 0 && version[2] == 0 && version[3] == 0, "version at 16");
    check(text_at(*(char* const*)(bytes + 24), "Brindlecompute") && zero_after_text(def->author), "author at 24");
    check(text_at(*(char* const*)(bytes + 32), "combat metrics") && zero_after_text(def->description),
          "description at 32");
    check(*(void* const*)(bytes + 40) != nullptr, "load callback at 40");
    check(*(void* const*)(bytes + 48) == nullptr, "no unload callback at 48");
    check(*(const i32*)(bytes + 56) == 7 && *(const i32*)(bytes + 60) == 3, "7 and 3 at 56 and 60");
    const char* update = *(char* const*)(bytes + 64);
    size_t n = update ? strlen(update) : 0;
    const char* path = "/ostrel/x64/d3d11.dll";
    check(update && strncmp(update, "https://", 8) == 0 && n > strlen(path) &&
              strcmp(update + n - strlen(path), path) == 0,
          "update location at 64");
}

// IDXGIFactory1
const GUID factory1_id = {0x770aae78, 0xf26f, 0x4dba, {0xa8, 0x29, 0x25, 0x3c, 0x83, 0xd1, 0xb3, 0x87}};

void start_as_proxy(const wchar_t* path)
{
    HMODULE proxy = LoadLibraryW(path);
    check(proxy != nullptr, "the proxy module loads");
    if (!proxy)
        return;
    typedef long(WINAPI * CreateFactory)(const GUID*, void**);
    auto create = (CreateFactory)(void*)GetProcAddress(proxy, "CreateDXGIFactory1");
    void* factory = nullptr;
    check(create && create(&factory1_id, &factory) == 0 && factory, "the proxy's factory export forwards");
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 3)
        return 2;
    result = _wfopen(argv[1], L"w");
    if (!result)
        return 2;
    if (argc > 3)
        start_as_proxy(argv[3]);
    HMODULE addon = LoadLibraryW(argv[2]);
    check(addon != nullptr, "the module loads under the loader's file name");
    auto get_def = addon ? (AddonDef * (*)())(void*)GetProcAddress(addon, "GetAddonDef") : nullptr;
    auto identifier = addon ? (u32(*)())(void*)GetProcAddress(addon, "ostrel_identifier_export") : nullptr;
    check(get_def != nullptr, "GetAddonDef is exported");
    check(identifier && identifier() == 556, "ostrel_identifier_export gives 556");
    if (get_def) {
        AddonDef* first = get_def();
        AddonDef* second = get_def();
        check_record(first);
        check_record(second);
        check(first != second && first->name != second->name, "every call gives a record of its own");
        if (first && first->load) {
            first->load(nullptr);
            second->load(nullptr); // started already: nothing happens
        }
    }
    // What the one-time load left loaded beside the module.
    wchar_t chainload[MAX_PATH];
    wcscpy(chainload, argv[2]);
    wchar_t* dot = wcsrchr(chainload, L'.');
    if (dot && wcslen(chainload) + 12 < MAX_PATH) {
        wcscpy(dot, L"_chainload.dll");
        if (GetModuleHandleW(chainload))
            fprintf(result, "chainload library loaded\n");
    }
    fprintf(result, "done\n");
    fclose(result);
    return failures ? 1 : 0;
}
