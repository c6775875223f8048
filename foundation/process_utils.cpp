/*
 * Wraps Windows calls for finding a process's window, reading executable files, querying versions
 * and elevation, starting programs and writing files. The functions share no state and can be
 * called in any order, except that a successful pe_entry_section must be paired with
 * pe_entry_section_release. Handles and buffers opened inside a function are closed before it
 * returns; only the mapped view outlives its call.
 */
#include "foundation/process_utils.h"
#include "foundation/heap.h"
#include <shellapi.h>
#include <cwchar>

// Carries the wanted process id into the EnumWindows callback and the match back out.
struct WindowSearch {
    DWORD process_id;
    HWND found;
};

static BOOL CALLBACK take_main_window(HWND window, LPARAM param)
{
    auto* search = (WindowSearch*)param;
    DWORD owner_process = 0;
    GetWindowThreadProcessId(window, &owner_process);
    // TRUE continues the enumeration and FALSE ends it, so the first match is the one kept.
    if (owner_process != search->process_id || !IsWindowVisible(window) || GetWindow(window, GW_OWNER))
        return TRUE;
    search->found = window;
    return FALSE;
}

HWND find_process_window(DWORD process_id)
{
    WindowSearch search = { process_id, nullptr };
    // The result is ignored because EnumWindows also returns zero when the callback stops it
    // early; `found` stays null if nothing matched.
    EnumWindows(take_main_window, (LPARAM)&search);
    return search.found;
}

// Everything read from the file is checked against its size: the file is
// outside input, and a view read past its end faults.
static int find_entry_section(const u8* view, u64 file_size, u32* offset, u32* size)
{
    if (file_size < sizeof(IMAGE_DOS_HEADER))
        return 0;
    auto* dos = (const IMAGE_DOS_HEADER*)view;
    if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew < 0)
        return 0;
    // Offsets are widened to 64 bits so that sums of values taken from the file cannot wrap past
    // the size checks.
    u64 nt_offset = (u64)dos->e_lfanew;
    u64 optional_offset = nt_offset + 4 + sizeof(IMAGE_FILE_HEADER);
    // Reaching BaseOfCode covers the signature, the file header, the magic and
    // AddressOfEntryPoint, which are all read below.
    if (optional_offset + offsetof(IMAGE_OPTIONAL_HEADER32, BaseOfCode) > file_size)
        return 0;
    if (*(const u32*)(view + nt_offset) != IMAGE_NT_SIGNATURE)
        return 0;
    auto* file_header = (const IMAGE_FILE_HEADER*)(view + nt_offset + 4);
    // AddressOfEntryPoint sits at the same place in both optional headers.
    u16 magic = *(const u16*)(view + optional_offset);
    if (magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC && magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC)
        return 0;
    if (file_header->SizeOfOptionalHeader < offsetof(IMAGE_OPTIONAL_HEADER32, BaseOfCode))
        return 0;
    u32 entry = ((const IMAGE_OPTIONAL_HEADER32*)(view + optional_offset))->AddressOfEntryPoint;
    // The section table starts after the optional header's stated size, which differs between
    // 32-bit and 64-bit images, so no structure size is used here.
    u64 table = optional_offset + file_header->SizeOfOptionalHeader;
    u32 count = file_header->NumberOfSections;
    if (table + (u64)count * sizeof(IMAGE_SECTION_HEADER) > file_size)
        return 0;
    auto* sections = (const IMAGE_SECTION_HEADER*)(view + table);
    for (u32 i = 0; i < count; i++) {
        const IMAGE_SECTION_HEADER& s = sections[i];
        // A section with no virtual size is measured by its raw size instead.
        u32 span = s.Misc.VirtualSize ? s.Misc.VirtualSize : s.SizeOfRawData;
        // The first test keeps the subtraction from wrapping. With a section at 0x1000 spanning
        // 0x800, entry 0x1500 gives 0x500 and matches, while 0x1800 gives 0x800 and does not.
        if (entry < s.VirtualAddress || entry - s.VirtualAddress >= span)
            continue;
        // Past its raw data a section is zero-filled in memory: only the raw
        // bytes exist in the file.
        u32 length = span < s.SizeOfRawData ? span : s.SizeOfRawData;
        if (!length || (u64)s.PointerToRawData + length > file_size)
            return 0;
        *offset = s.PointerToRawData;
        *size = length;
        return 1;
    }
    return 0;
}

int pe_entry_section(const wchar_t* path, const u8** bytes, u32* size)
{
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    LARGE_INTEGER file_size = {};
    HANDLE mapping = nullptr;
    // An empty file cannot be mapped, so it leaves `mapping` null and fails below.
    if (GetFileSizeEx(file, &file_size) && file_size.QuadPart > 0)
        mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    // The mapping object holds its own reference to the file, so this handle can go on both the
    // success and the failure path.
    CloseHandle(file);
    if (!mapping)
        return 0;
    auto* view = (const u8*)MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    // The view keeps the mapping alive; its handle is not needed any more.
    CloseHandle(mapping);
    if (!view)
        return 0;
    u32 offset = 0, length = 0;
    if (!find_entry_section(view, (u64)file_size.QuadPart, &offset, &length)) {
        UnmapViewOfFile(view);
        return 0;
    }
    *bytes = view + offset;
    *size = length;
    return 1;
}

void pe_entry_section_release(const u8* bytes)
{
    // `bytes` points into the view, but UnmapViewOfFile needs the view's base, which VirtualQuery
    // reports as AllocationBase. Null and memory that is not a mapped view are ignored.
    MEMORY_BASIC_INFORMATION info;
    if (bytes && VirtualQuery(bytes, &info, sizeof info) && info.Type == MEM_MAPPED)
        UnmapViewOfFile(info.AllocationBase);
}

u32 file_version_number(const wchar_t* path)
{
    DWORD size = GetFileVersionInfoSizeW(path, nullptr);
    if (!size)
        return 0;
    void* block = heap_alloc(size);
    if (!block)
        return 0;
    u32 number = 0;
    VS_FIXEDFILEINFO* info = nullptr;
    UINT info_size = 0;
    if (GetFileVersionInfoW(path, 0, size, block) && VerQueryValueA(block, "\\", (void**)&info, &info_size) && info &&
        info_size >= sizeof(VS_FIXEDFILEINFO)) {
        // `info` points inside `block`, so the number has to be computed before the block is
        // freed.
        number = (u32)HIWORD(info->dwProductVersionMS) * 100000000u + (u32)LOWORD(info->dwFileVersionMS) * 10000u +
                 (u32)HIWORD(info->dwFileVersionLS);
    }
    heap_free(block);
    return number;
}

u32 is_elevated()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return 0;
    TOKEN_ELEVATION elevation = {};
    DWORD got = 0;
    u32 result = 0;
    if (GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &got))
        result = elevation.TokenIsElevated;
    CloseHandle(token);
    return result;
}

u64 module_code_start(const MODULEINFO* module)
{
    return module ? (u64)module->lpBaseOfDll + 4096 : 0;
}

typedef LONG(WINAPI* RtlGetVersionFunction)(RTL_OSVERSIONINFOW*);

u32 os_version(RTL_OSVERSIONINFOW* info)
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll)
        return 0xFFFFFFFF;
    auto get_version = (RtlGetVersionFunction)(void*)GetProcAddress(ntdll, "RtlGetVersion");
    if (!get_version)
        return 0xFFFFFFFF;
    // The record is passed on as the caller filled it; dwOSVersionInfoSize must be set beforehand.
    return (u32)get_version(info);
}

int system_program_path(const wchar_t* name, wchar_t* out, u32 chars)
{
    UINT n = GetSystemDirectoryW(out, chars);
    // When the buffer is too small the call returns the size it needs, so n >= chars means the
    // folder was not stored.
    if (!n || n >= chars)
        return 0;
    int total = swprintf(out + n, chars - n, L"\\%ls", name);
    // swprintf returns a negative value when the text does not fit. For a 19-character folder and
    // "cmd.exe", total is 8 and the path takes 27 characters plus the terminator.
    return total > 0 && n + (u32)total < chars;
}

int shell_execute(const wchar_t* verb, const wchar_t* file, const wchar_t* parameters)
{
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = verb;
    info.lpFile = file;
    info.lpParameters = parameters;
    info.nShow = SW_SHOW;
    if (!ShellExecuteExW(&info))
        return 0;
    // Even a successful launch can leave hProcess null, for instance when no new process was
    // started.
    if (info.hProcess)
        CloseHandle(info.hProcess);
    return 1;
}

u32 file_write_all(HANDLE file, const void* bytes, u64 size)
{
    const u8* at = (const u8*)bytes;
    while (size) {
        // Pieces are at most 1 GiB: 2.5 GiB is written as 1, 1 and 0.5.
        DWORD piece = size > 0x40000000ull ? 0x40000000u : (DWORD)size;
        DWORD written = 0;
        if (!WriteFile(file, at, piece, &written, nullptr))
            return GetLastError();
        // A short write that still reports success is turned into an error, so 0 means every byte
        // was accepted.
        if (written != piece)
            return ERROR_WRITE_FAULT;
        at += piece;
        size -= piece;
    }
    // A size of zero skips the loop but still flushes, so the handle needs write access either
    // way.
    return FlushFileBuffers(file) ? 0 : GetLastError();
}
