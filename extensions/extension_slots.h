#pragma once
// The extension slots: the search for extension DLLs, the loading protocol
// with its result codes and messages, and the release of an extension.
#include <windows.h>
#include "extensions/extension_record.h"
#include "foundation/types.h"

// Result codes of ext_load; extensions and addextension2's callers see them.
enum ExtLoadResult : u32 {
    EXT_LOADED = 0, // also: not an extension, dropped without a message
    EXT_DECLINED = 1,
    EXT_IMGUI_MISMATCH = 2,
    EXT_ALREADY_LOADED = 4,
    EXT_NO_TABLE = 5,
    EXT_NO_INIT = 6,
    EXT_LOAD_FAILED = 7,
};

// What the loading needs of code outside this file. Null entries skip
// their step.
struct ExtensionHooks {
    // The update check of an extension that exports get_update_url (with
    // check_version3_ext set): returns the module to go on with, which may
    // be a reloaded one after its file was replaced. Belongs to the
    // extension update code.
    HMODULE (*update_check)(ExtensionRecord* slot, HMODULE module, const wchar_t* path);
    // Tests: called inside the sig check's lock, after the check and before
    // the slot is marked loaded.
    void (*before_mark_loaded)(ExtensionRecord* slot);
};
extern ExtensionHooks extension_hooks;

// Searches the game's "bin64" folder, the game's folder and the module's own
// folder (unless it is one of the two) for extensions; loads run on the
// thread pool.
void ext_discover();
// The folders discovery searches, in order, each ending with a backslash:
// the game's "bin64", the game's folder, and the module's folder unless it is
// one of the two. Returns how many were written.
enum { EXT_FOLDER_CHARS = 1024 };
u32 ext_discovery_folders(const wchar_t* exe_path, const wchar_t* module_path, wchar_t folders[3][EXT_FOLDER_CHARS]);
// Reserves a slot for every "*.dll" file of the folder (wide, ending with a
// backslash) and queues its load; stops when no slot is left. Returns the
// number of loads queued.
u32 ext_scan_folder(const wchar_t* folder);
// Under module_lock: the first free slot (marked reserved, its index stored),
// raising the slot count to at least index + 1; null when all are taken.
ExtensionRecord* ext_reserve_slot();
// Stores what a load needs in a reserved slot.
void ext_slot_prepare(ExtensionRecord* slot, const wchar_t* path, u32 quiet);
// Loads the extension of a reserved slot; its result code.
u32 ext_load(ExtensionRecord* slot);
// Clears the slot, waits (at most 5 s, with a warning line) until no walker
// on another thread is inside it, calls the extension's release function,
// and frees the library when free_library is set: at once when no walker is
// inside, else when the last one leaves (a release asked for from inside
// one of the slot's own callbacks, or after the wait ran out). A null slot
// only releases the module.
void ext_release(ExtensionRecord* slot, HMODULE module, u32 free_library);
// Releases the loaded extension with the sig (found and cleared under one
// lock); its module, or null when none has the sig.
HMODULE ext_release_by_sig(u32 sig, u32 free_library);
// Releases the slot when it holds a loaded extension.
void ext_release_loaded(u32 index, u32 free_library);
// The named export called with the host arguments through the fault guard:
// 1 with its result in *result (0 when the export is missing), 0 when it
// faulted.
int ext_call_export(HMODULE module, const char* name, u64* result);
// Whether a loaded extension among the visited slots has the sig.
int ext_find_by_sig(u32 sig);
// The loaded slot of a module, or null.
ExtensionRecord* ext_find_by_module(HMODULE module);

// Called by the slot walk when the last walker left a slot whose library
// waits for it.
void ext_finish_deferred_release(u32 index);
// Whether the slot's release is still to finish.
int ext_release_pending(u32 index);

// The allocation functions handed to extensions: the host's counted heap,
// which Dear ImGui allocates from too.
void* ext_host_alloc(size_t size);
void ext_host_free(void* block);

// The export directory of a DLL file read as plain data (its code never
// runs): 1 with the found flags set, 0 when the file is not a 64-bit PE
// image with readable headers.
struct ExtFileExports {
    u32 get_init_addr;
    u32 get_release_addr;
    u32 get_update_url;
    u32 ostrel_identifier_export;
    u32 c_closeandupdate; // a build of the add-on itself
};
int ext_read_file_exports(const wchar_t* path, ExtFileExports* out);
