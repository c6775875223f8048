#include <cwchar>
#include <windows.h>
#include "foundation/heap.h"
#include "host/module_lock.h"
#include "host/proxy_libraries.h"

volatile u32 host_init_done;
u32 proxy_entry_d3d11;
u32 proxy_entry_dxgi;
u32 proxy_entry_export;
HMODULE real_d3d11_module;
HMODULE real_dxgi_module;
extern "C" void* volatile real_exports[PROXY_EXPORT_COUNT];
void* volatile real_exports[PROXY_EXPORT_COUNT];
u64 chainload_active = 1;
void (*proxy_host_startup)();

const char* const proxy_export_names[PROXY_EXPORT_COUNT] = {
#define PROXY_EXPORT_NAME(index, name, library, kind) #name,
    PROXY_EXPORT_LIST(PROXY_EXPORT_NAME)
#undef PROXY_EXPORT_NAME
};

static HMODULE own_module_handle()
{
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        (LPCWSTR)&own_module_handle, &module);
    return module;
}

// The own file's name after its last backslash, cut at its first ".".
static void own_base_name(wchar_t* base, u32 chars)
{
    wchar_t path[MAX_PATH * 2] = {0};
    GetModuleFileNameW(own_module_handle(), path, MAX_PATH * 2 - 1);
    const wchar_t* name = wcsrchr(path, L'\\');
    name = name ? name + 1 : path;
    u32 n = 0;
    while (name[n] && name[n] != L'.' && n + 1 < chars) {
        base[n] = name[n];
        ++n;
    }
    base[n] = 0;
}

// The executable's folder with its final backslash.
static void game_folder(wchar_t* folder, u32 chars)
{
    folder[0] = 0;
    GetModuleFileNameW(nullptr, folder, chars - 1);
    wchar_t* last = wcsrchr(folder, L'\\');
    if (last)
        last[1] = 0;
    else
        folder[0] = 0;
}

int proxy_system_library_path(const wchar_t* file_name, wchar_t* path, u32 path_chars)
{
    wchar_t system[MAX_PATH + 1] = {0};
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return 0;
    int written = swprintf(path, path_chars, L"%ls\\%ls", system, file_name);
    return written > 0 && (u32)written < path_chars;
}

static HMODULE load_system_library(const wchar_t* file_name)
{
    wchar_t path[MAX_PATH * 2];
    if (!proxy_system_library_path(file_name, path, MAX_PATH * 2))
        return nullptr;
    return LoadLibraryExW(path, nullptr, 0);
}

// One more reference to ourselves when we are loaded under our own base name.
// Looked up among the loaded modules only: a load by that name searches the
// path, and under another file name it would load whatever DLL of that name
// lies in the game's or the current folder.
static void reference_self(const wchar_t* base)
{
    HMODULE named = GetModuleHandleW(base);
    if (named && named == own_module_handle())
        GetModuleHandleExW(0, base, &named);
}

HMODULE proxy_load_system_dlls()
{
    wchar_t base[MAX_PATH];
    own_base_name(base, MAX_PATH);
    reference_self(base);

    wchar_t folder[MAX_PATH * 2];
    game_folder(folder, MAX_PATH * 2);
    wchar_t chainload_path[MAX_PATH * 3];
    swprintf(chainload_path, MAX_PATH * 3, L"%ls%ls_chainload.dll", folder, base);
    HMODULE chainload = LoadLibraryExW(chainload_path, nullptr, 0);
    if (chainload) {
        if (proxy_entry_d3d11 == 11)
            real_d3d11_module = chainload;
        else if (proxy_entry_dxgi != 0)
            real_dxgi_module = chainload;
        else
            chainload_active = 0; // an outside loader started us: stays loaded, unused
    } else {
        chainload_active = 0;
    }

    if (!real_d3d11_module)
        real_d3d11_module = load_system_library(L"d3d11.dll");
    if (!real_dxgi_module)
        real_dxgi_module = load_system_library(L"dxgi.dll");
    if (!real_d3d11_module || !real_dxgi_module) {
        MessageBoxW(nullptr, L"ostrel: missing system dll, exiting", nullptr, MB_OK);
        ExitProcess(0);
    }
    return real_dxgi_module;
}

void proxy_resolve_exports()
{
    for (u32 i = 0; i < PROXY_EXPORT_COUNT; ++i) {
        HMODULE library = i < PROXY_D3D11_EXPORT_COUNT ? real_d3d11_module : real_dxgi_module;
        real_exports[i] = (void*)GetProcAddress(library, proxy_export_names[i]);
    }
}

void proxy_init_once(u32 entry_d3d11, u32 entry_dxgi, u32 entry_export)
{
    module_lock_init();
    lock_enter(&module_lock);
    if (host_init_done) {
        lock_leave(&module_lock);
        return;
    }
    if (entry_d3d11)
        proxy_entry_d3d11 = entry_d3d11;
    if (entry_dxgi)
        proxy_entry_dxgi = entry_dxgi;
    proxy_entry_export = entry_export;
    proxy_load_system_dlls();
    proxy_resolve_exports();
    __atomic_store_n(&host_init_done, 1, __ATOMIC_RELEASE);
    lock_leave(&module_lock);
    if (proxy_host_startup)
        proxy_host_startup();
}
