// Stack traces: the walk's record and its guarded memory reader, the frame
// line (with export names read from the module's own table), and the walk
// under module_lock.
#include "crash/stack_trace.h"
#include <cstdio>
#include <cstring>
#include <dbghelp.h>
#include "foundation/fault_guard.h"
#include "foundation/heap.h"
#include "host/module_lock.h"

// SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_ALLOW_ZERO_ADDRESS
static const DWORD TRACE_SYMBOL_OPTIONS = 0x1000006;
enum { TRACE_NAME_CHARS = 256 };
// A corrupt stack can make the walk go round in circles; counting the frames
// that are not written stops here.
static const u32 TRACE_COUNT_LIMIT = 10000;

struct TraceWalk {
    CONTEXT context; // the walk's own copy
    STACKFRAME64 frame;
    IMAGEHLP_MODULE64 module;
    union {
        IMAGEHLP_SYMBOL64 symbol;
        u8 symbol_room[sizeof(IMAGEHLP_SYMBOL64) + TRACE_NAME_CHARS];
    };
    char name[TRACE_NAME_CHARS];
    char line[STACK_TRACE_LINE_BYTES];
    char* text;
    u32 size;
    u32 max_frames;
    volatile u32 written;
};

// The walk reads the stack of a thread that has just faulted: read it the way
// guarded code reads foreign memory, so that a bad frame ends the walk.
static BOOL CALLBACK trace_read_memory(HANDLE, DWORD64 base, PVOID buffer, DWORD size, LPDWORD read)
{
    int ok = guarded_copy((const void*)(uintptr_t)base, size, buffer);
    if (read)
        *read = ok ? size : 0;
    return ok;
}

static int trace_step(TraceWalk* walk)
{
    return StackWalk64(IMAGE_FILE_MACHINE_AMD64, GetCurrentProcess(), GetCurrentThread(), &walk->frame, &walk->context,
                       trace_read_memory, SymFunctionTableAccess64, SymGetModuleBase64, nullptr);
}

// Appends prefix and value, cut at the line's size.
static void line_append(char* line, const char* prefix, const char* value)
{
    u32 used = (u32)strlen(line);
    if (used + 1 < STACK_TRACE_LINE_BYTES)
        snprintf(line + used, STACK_TRACE_LINE_BYTES - used, "%s%s", prefix, value);
}

static int path_has_windows_folder(const char* path)
{
    static const char wanted[] = "WINDOWS";
    u32 n = sizeof(wanted) - 1;
    for (const char* at = path; *at; at++) {
        if (_strnicmp(at, wanted, n) == 0)
            return 1;
    }
    return 0;
}

template <typename T>
static int image_read(u64 base, u64 rva, T* value)
{
    return guarded_copy((const void*)(uintptr_t)(base + rva), sizeof(T), value);
}

// Under Wine the image-help library gives each export a size of one byte, so
// only a PC at the very start of an exported function finds its name. Like the
// library on Windows, take the nearest export at or below the PC from the
// module's export table (read from the loaded image, through guarded reads).
static void export_name_before(u64 base, u64 pc, char* name, u32 size)
{
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS64 nt;
    if (!base || pc < base || !image_read(base, 0, &dos) || dos.e_magic != IMAGE_DOS_SIGNATURE
        || !image_read(base, (u64)(u32)dos.e_lfanew, &nt) || nt.Signature != IMAGE_NT_SIGNATURE
        || nt.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT)
        return;
    const IMAGE_DATA_DIRECTORY& directory = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    IMAGE_EXPORT_DIRECTORY exports;
    if (!directory.VirtualAddress || !image_read(base, directory.VirtualAddress, &exports))
        return;
    u64 offset = pc - base;
    u32 best_rva = 0, best_name = 0;
    u32 names = exports.NumberOfNames < 65536 ? exports.NumberOfNames : 65536;
    for (u32 i = 0; i < names; i++) {
        u16 ordinal;
        u32 function_rva, name_rva;
        if (!image_read(base, exports.AddressOfNameOrdinals + 2ull * i, &ordinal) || ordinal >= exports.NumberOfFunctions
            || !image_read(base, exports.AddressOfFunctions + 4ull * ordinal, &function_rva)
            || !image_read(base, exports.AddressOfNames + 4ull * i, &name_rva))
            return;
        int forwarder = function_rva >= directory.VirtualAddress && function_rva < directory.VirtualAddress + directory.Size;
        if (!forwarder && function_rva <= offset && function_rva > best_rva) {
            best_rva = function_rva;
            best_name = name_rva;
        }
    }
    if (!best_name)
        return;
    u32 i = 0;
    for (; i + 1 < size; i++) {
        if (!image_read(base, (u64)best_name + i, &name[i]) || !name[i])
            break;
    }
    name[i] = 0;
}

static void trace_format_frame(TraceWalk* walk)
{
    HANDLE process = GetCurrentProcess();
    u64 pc = walk->frame.AddrPC.Offset;
    walk->name[0] = 0;
    DWORD64 displacement = 0;
    memset(walk->symbol_room, 0, sizeof(walk->symbol_room));
    walk->symbol.SizeOfStruct = sizeof(IMAGEHLP_SYMBOL64);
    walk->symbol.MaxNameLength = TRACE_NAME_CHARS;
    if (SymGetSymFromAddr64(process, pc, &displacement, &walk->symbol)
        && !SymUnDName64(&walk->symbol, walk->name, TRACE_NAME_CHARS))
        walk->name[0] = 0;
    u64 base = SymGetModuleBase64(process, pc);
    memset(&walk->module, 0, sizeof(walk->module));
    walk->module.SizeOfStruct = sizeof(walk->module);
    int have_module = SymGetModuleInfo64(process, pc, &walk->module);

    if (!walk->name[0] && have_module && walk->module.SymType == SymExport)
        export_name_before(base, pc, walk->name, TRACE_NAME_CHARS);
    snprintf(walk->line, sizeof(walk->line), "\t0x%012llX: 0x%012llX :0+%07llX", (unsigned long long)pc,
             (unsigned long long)walk->frame.AddrFrame.Offset, (unsigned long long)(pc - base));
    if (have_module && walk->module.ModuleName[0])
        line_append(walk->line, " ", walk->module.ModuleName);
    // Names from exports are often only the nearest export before the PC:
    // shown for system libraries, where they still tell which call it was.
    int from_exports = have_module && walk->module.SymType == SymExport;
    int real_symbols = have_module && walk->module.SymType != SymNone && !from_exports;
    const char* image = walk->module.LoadedImageName[0] ? walk->module.LoadedImageName : walk->module.ImageName;
    if (walk->name[0] && (real_symbols || (have_module && path_has_windows_folder(image)))) {
        line_append(walk->line, "@", walk->name);
        if (from_exports)
            line_append(walk->line, " (via export)", "");
    }
    line_append(walk->line, "\n", "");
}

static void text_append(TraceWalk* walk, const char* line)
{
    u32 used = (u32)strlen(walk->text);
    u32 length = (u32)strlen(line);
    if (used + length < walk->size)
        memcpy(walk->text + used, line, length + 1);
}

static void trace_walk_frames(void* context)
{
    auto* walk = (TraceWalk*)context;
    while (walk->written < walk->max_frames) {
        if (!trace_step(walk))
            return;
        trace_format_frame(walk);
        text_append(walk, walk->line);
        walk->written = walk->written + 1;
    }
    u32 skipped = 0;
    while (skipped < TRACE_COUNT_LIMIT && trace_step(walk))
        skipped++;
    snprintf(walk->line, sizeof(walk->line), "\t... additional %u frames skipped\n", skipped);
    text_append(walk, walk->line);
}

u32 crash_stack_trace_text(const CONTEXT* context, char* text, u32 size, u32 max_frames)
{
    if (!context || !text || !size)
        return 0;
    // Too big for the stack of a thread that may have little left; taken
    // without raising an exception on failure, since this runs in filters.
    auto* walk = (TraceWalk*)HeapAlloc(heap_process, HEAP_ZERO_MEMORY, sizeof(TraceWalk));
    if (!walk)
        return 0;
    heap_track(walk);
    walk->context = *context;
    walk->frame.AddrPC.Offset = context->Rip;
    walk->frame.AddrPC.Mode = AddrModeFlat;
    walk->frame.AddrStack.Offset = context->Rsp;
    walk->frame.AddrStack.Mode = AddrModeFlat;
    walk->frame.AddrFrame.Offset = context->Rbp;
    walk->frame.AddrFrame.Mode = AddrModeFlat;
    walk->text = text;
    walk->size = size;
    walk->max_frames = max_frames;

    HANDLE process = GetCurrentProcess();
    module_lock_init();
    lock_enter(&module_lock);
    SymCleanup(process);
    SymSetOptions(TRACE_SYMBOL_OPTIONS);
    if (SymInitialize(process, nullptr, TRUE)) {
        // A fault inside the library ends the trace; the lock is still left.
        guarded_run(trace_walk_frames, walk);
        SymCleanup(process);
    }
    lock_leave(&module_lock);
    u32 written = walk->written;
    heap_free(walk);
    return written;
}
