#pragma once
// Small operations on the process, its modules and the system. The guarded
// copy through which game memory is read is in foundation/fault_guard.h.
#include <windows.h>
#include <psapi.h>
#include "foundation/types.h"

// The first visible, unowned top-level window (EnumWindows order) of the
// process: its main window, not a tool or hidden helper window. Null if none.
HWND find_process_window(DWORD process_id);

// Maps a PE file read-only and finds the section that holds the entry point:
// 1 with *bytes pointing at the section's raw data in the mapped view and
// *size its length (the virtual size, bounded by the raw data the file holds);
// 0 when the file cannot be mapped, its headers are not a valid PE image, or
// no section holds the entry point. The view stays mapped until
// pe_entry_section_release(*bytes).
int pe_entry_section(const wchar_t* path, const u8** bytes, u32* size);
void pe_entry_section_release(const u8* bytes);

// HIWORD(product MS) * 100000000 + LOWORD(file MS) * 10000 + HIWORD(file LS)
// of the file's fixed version (1.2024.1226.1718 gives 120241226); 0 when the
// file has no version resource.
u32 file_version_number(const wchar_t* path);

// The TokenElevation value of the process token; 0 when it cannot be read.
u32 is_elevated();

// The first byte after the PE headers: base + 4096; 0 for null.
u64 module_code_start(const MODULEINFO* module);

// RtlGetVersion's status, found by name in ntdll; 0xFFFFFFFF (record
// untouched) when ntdll or the function is not there.
u32 os_version(RTL_OSVERSIONINFOW* info);

// "<system folder>\<name>": programs the system itself ships are started by
// their full path, never looked up along the search path. 0 when it does not fit.
int system_program_path(const wchar_t* name, wchar_t* out, u32 chars);

// ShellExecuteExW of the file with the verb (null: the default) and the
// parameters (null: none), shown normally; the started process's handle is
// closed at once. The shell's result, with GetLastError as it left it.
int shell_execute(const wchar_t* verb, const wchar_t* file, const wchar_t* parameters);

// Writes the bytes to the open file in pieces WriteFile's 32-bit count takes,
// then flushes it: 0, or the system's error code of the step that failed.
u32 file_write_all(HANDLE file, const void* bytes, u64 size);
