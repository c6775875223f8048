#pragma once
// The real libraries behind the proxy exports: the system's d3d11.dll and
// dxgi.dll (or a chain-load library the user put next to the game), loaded
// once on the first trigger, and the 71 functions resolved from them.
#include <windows.h>
#include "foundation/types.h"
#include "host/proxy_export_list.h"

extern volatile u32 host_init_done;  // 1 once the libraries are loaded and the entries resolved
extern u32 proxy_entry_d3d11;        // 11 from a Direct3D 11 export, 1 from an outside loader
extern u32 proxy_entry_dxgi;         // 1 CreateDXGIFactory, 2 CreateDXGIFactory1
extern u32 proxy_entry_export;       // 3..7: which export ran the one-time init; 0 a loader
extern HMODULE real_d3d11_module;
extern HMODULE real_dxgi_module;
extern "C" void* volatile real_exports[PROXY_EXPORT_COUNT]; // null when the real library lacks it
extern u64 chainload_active;         // 1 at load; 0 once no chain-load library is in use

extern const char* const proxy_export_names[PROXY_EXPORT_COUNT];

// Start-up of the whole system, run by the first trigger outside the lock.
// Empty until start-up is connected; then the triggering call waits for it.
extern void (*proxy_host_startup)();

// The one-time init of an initialising export: under module_lock, records the
// entry, loads and resolves the libraries; then start-up on this thread.
void proxy_init_once(u32 entry_d3d11, u32 entry_dxgi, u32 entry_export);

// Returns the dxgi module, or ends the process with a message when either
// library cannot be loaded.
HMODULE proxy_load_system_dlls();
void proxy_resolve_exports();

// The path a real library is loaded from: the system folder's copy, always by
// its full path, so that neither this module nor a file planted in the game
// folder or the current folder stands in for it.
int proxy_system_library_path(const wchar_t* file_name, wchar_t* path, u32 path_chars);
