// Sections: the host arguments; reading a DLL's exports as data; slots
// (reserve, find); release (with the wait for walkers); loading; discovery.
#include "extensions/extension_slots.h"
#include <cstdio>
#include <cstring>
#include "foundation/digest.h"
#include "foundation/fault_guard.h"
#include "foundation/heap.h"
#include "foundation/log_file.h"
#include "foundation/message_log.h"
#include "foundation/process_utils.h"
#include "foundation/main_state.h"
#include "foundation/text_format.h"
#include "host/module_records.h"
#include "host/module_lock.h"
#include "imgui.h"

ExtensionHooks extension_hooks;

enum {
    EXT_MIN_FILE_BYTES = 256, // files of this size or less are never loaded
    EXT_PATH_CHARS = 1024,
    EXT_TEXT_BYTES = 512, // the most kept of a text an extension hands over
    EXT_RELEASE_WAIT_MS = 5000, // for walkers still inside a released extension
};

static const char warning_colour[] = "FFFF60";

// --- the host arguments ---------------------------------------------------------------

void* ext_host_alloc(size_t size)
{
    return heap_alloc(size);
}

void ext_host_free(void* block)
{
    if (block)
        heap_free(block);
}

// The extension's functions, called through the fault guard with their
// arguments as words in this order.
typedef u64 (*ExtHostExport)(const char* build, void* imgui_context, void* swap_chain, HMODULE host_module,
                             void* (*alloc)(size_t), void (*release)(void*), u32 host_argument);
typedef ExtensionExports* (*ExtInit)(HMODULE module, void** pointer_out, u32* value_out, u32 interface_number);
typedef void (*ExtReleaseFunction)();

int ext_call_export(HMODULE module, const char* name, u64* result)
{
    *result = 0;
    void* call = module ? (void*)GetProcAddress(module, name) : nullptr;
    if (!call)
        return 1;
    MainState* ms = main_state_get();
    const u64 args[] = {(u64)ms->build_text, (u64)ImGui::GetCurrentContext(), (u64)ms->swap_chain, (u64)own_module,
                        (u64)ext_host_alloc, (u64)ext_host_free, EXTENSION_HOST_ARGUMENT};
    return guarded_call(call, args, 7, result);
}

// --- texts an extension hands over --------------------------------------------------------
// Read through the guard: a pointer from an extension may point anywhere (a
// table that declines often leaves its size where the reason would be).

struct TextCopy {
    const volatile char* from;
    char* to;
    u32 bytes;
};

static void copy_text(void* context)
{
    auto* job = (TextCopy*)context;
    u32 n = 0;
    while (n + 1 < job->bytes && (job->to[n] = job->from[n]) != 0)
        n++;
    job->to[n] = 0;
}

// The text copied into `out`, cut on a whole character to fit; "unspecified"
// when it cannot be read; null for a null text.
static const char* extension_text(const char* text, char* out, u32 bytes)
{
    if (!text)
        return nullptr;
    TextCopy job = {text, out, bytes};
    if (!guarded_run(copy_text, &job)) {
        snprintf(out, bytes, "%s", "unspecified");
        return out;
    }
    out[text_utf8_bytes_within(out, bytes - 1)] = 0;
    return out;
}

// --- reading a DLL's exports as data ----------------------------------------------------

struct FileView {
    const u8* base;
    u64 size;
};

static int in_view(const FileView* v, u64 offset, u64 length)
{
    return offset <= v->size && length <= v->size - offset;
}

struct PeSections {
    const IMAGE_SECTION_HEADER* first;
    u32 count;
    u32 header_bytes;
};

static int rva_offset(const FileView* v, const PeSections* s, u32 rva, u64* offset)
{
    if (rva < s->header_bytes) {
        *offset = rva;
        return in_view(v, rva, 1);
    }
    for (u32 i = 0; i < s->count; i++) {
        const IMAGE_SECTION_HEADER* h = &s->first[i];
        if (rva >= h->VirtualAddress && rva - h->VirtualAddress < h->SizeOfRawData) {
            *offset = (u64)h->PointerToRawData + (rva - h->VirtualAddress);
            return in_view(v, *offset, 1);
        }
    }
    return 0;
}

// The name at the offset equals `name`, read no further than the file holds.
static int name_at(const FileView* v, u64 offset, const char* name)
{
    u64 n = strlen(name) + 1;
    return in_view(v, offset, n) && memcmp(v->base + offset, name, n) == 0;
}

static void note_export(const FileView* v, u64 offset, ExtFileExports* out)
{
    if (name_at(v, offset, "get_init_addr"))
        out->get_init_addr = 1;
    else if (name_at(v, offset, "get_release_addr"))
        out->get_release_addr = 1;
    else if (name_at(v, offset, "get_update_url"))
        out->get_update_url = 1;
    else if (name_at(v, offset, "ostrel_identifier_export"))
        out->ostrel_identifier_export = 1;
    else if (name_at(v, offset, "c_closeandupdate"))
        out->c_closeandupdate = 1;
}

static int read_exports(const FileView* v, ExtFileExports* out)
{
    if (!in_view(v, 0, sizeof(IMAGE_DOS_HEADER)))
        return 0;
    auto dos = (const IMAGE_DOS_HEADER*)v->base;
    if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew < 0 || !in_view(v, (u64)dos->e_lfanew, sizeof(IMAGE_NT_HEADERS64)))
        return 0;
    auto nt = (const IMAGE_NT_HEADERS64*)(v->base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE || nt->FileHeader.Machine != IMAGE_FILE_MACHINE_AMD64
        || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
        return 0;
    u64 sections_at = (u64)dos->e_lfanew + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + nt->FileHeader.SizeOfOptionalHeader;
    PeSections s = {(const IMAGE_SECTION_HEADER*)(v->base + sections_at), nt->FileHeader.NumberOfSections,
                    nt->OptionalHeader.SizeOfHeaders};
    if (!in_view(v, sections_at, (u64)s.count * sizeof(IMAGE_SECTION_HEADER)))
        return 0;
    if (nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT)
        return 1;
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    u64 at = 0;
    if (!dir.VirtualAddress || !rva_offset(v, &s, dir.VirtualAddress, &at) || !in_view(v, at, sizeof(IMAGE_EXPORT_DIRECTORY)))
        return 1; // no export directory: nothing exported
    auto exports = (const IMAGE_EXPORT_DIRECTORY*)(v->base + at);
    u64 names_at = 0;
    if (!exports->NumberOfNames || !rva_offset(v, &s, exports->AddressOfNames, &names_at)
        || !in_view(v, names_at, (u64)exports->NumberOfNames * 4))
        return 1;
    for (u32 i = 0; i < exports->NumberOfNames; i++) {
        u32 name_rva;
        memcpy(&name_rva, v->base + names_at + (u64)i * 4, 4);
        u64 name_at_offset = 0;
        if (rva_offset(v, &s, name_rva, &name_at_offset))
            note_export(v, name_at_offset, out);
    }
    return 1;
}

int ext_read_file_exports(const wchar_t* path, ExtFileExports* out)
{
    memset(out, 0, sizeof(*out));
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    LARGE_INTEGER size = {};
    int ok = 0;
    if (GetFileSizeEx(file, &size) && size.QuadPart > 0) {
        HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        if (mapping) {
            const u8* base = (const u8*)MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
            if (base) {
                FileView v = {base, (u64)size.QuadPart};
                ok = read_exports(&v, out);
                UnmapViewOfFile(base);
            }
            CloseHandle(mapping);
        }
    }
    CloseHandle(file);
    return ok;
}

// --- slots ------------------------------------------------------------------------------

// Per slot: a release whose library is freed only once the last walker
// left the slot. A slot is not handed out again until that happened.
struct PendingRelease {
    HMODULE module;
    char* name;
    char* build;
    volatile LONG releasing; // from the clear until the library is let go
    volatile LONG deferred;  // the last walker to leave lets it go
    u32 free_library;
    u32 sig;
};
static PendingRelease pending[EXTENSION_USED_SLOTS];

static volatile u64* slot_word(ExtensionRecord* slot, u32 offset)
{
    return (volatile u64*)((u8*)slot + offset);
}

static u32 slot_index(ExtensionRecord* slot)
{
    return (u32)(slot - main_state_get()->extension_slots);
}

ExtensionRecord* ext_reserve_slot()
{
    MainState* ms = main_state_get();
    if (!ms->extension_slots)
        return nullptr;
    ExtensionRecord* found = nullptr;
    lock_enter(&module_lock);
    for (u32 i = 0; i < EXTENSION_USED_SLOTS && !found; i++) {
        ExtensionRecord* s = &ms->extension_slots[i];
        if (s->module || pending[i].releasing)
            continue;
        memset((void*)s, 0, sizeof(*s));
        s->imgui_version = i;
        *slot_word(s, 0) = ~(u64)0;
        if (ms->extension_slot_count < i + 1)
            *(volatile u32*)&ms->extension_slot_count = i + 1;
        found = s;
    }
    lock_leave(&module_lock);
    return found;
}

void ext_slot_prepare(ExtensionRecord* slot, const wchar_t* path, u32 quiet)
{
    size_t chars = wcslen(path) + 1;
    auto copy = (wchar_t*)heap_alloc(chars * sizeof(wchar_t));
    memcpy(copy, path, chars * sizeof(wchar_t));
    slot->sig = EXTENSION_RECORD_BYTES;
    slot->name = (char*)copy;
    *slot_word(slot, 32) = quiet; // the low half of the word is the quiet flag
}

static int slot_loaded(const ExtensionRecord* s)
{
    return *(volatile const u32*)&s->loaded == 1;
}

int ext_find_by_sig(u32 sig)
{
    u32 n = ext_slot_count();
    for (u32 i = 0; i < n; i++) {
        ExtensionRecord* s = ext_slot(i);
        if (s && slot_loaded(s) && s->sig == sig)
            return 1;
    }
    return 0;
}

ExtensionRecord* ext_find_by_module(HMODULE module)
{
    u32 n = ext_slot_count();
    for (u32 i = 0; i < n; i++) {
        ExtensionRecord* s = ext_slot(i);
        if (s && slot_loaded(s) && s->module == module)
            return s;
    }
    return nullptr;
}

// --- release ----------------------------------------------------------------------------

// The loaded flag goes first, so that no walker enters any more; then the
// rest, one word at a time, so that a walker already inside reads each
// callback whole or as null.
static void clear_slot(ExtensionRecord* slot)
{
    InterlockedExchange((volatile LONG*)&slot->loaded, 0);
    for (u32 offset = 8; offset < EXTENSION_RECORD_BYTES; offset += 8)
        *slot_word(slot, offset) = 0;
    *slot_word(slot, 0) = 0;
}

static void call_release_function(HMODULE module)
{
    lock_enter(&module_lock);
    Sleep(1);
    u64 release = 0;
    if (ext_call_export(module, "get_release_addr", &release) && release)
        guarded_call((const void*)release, nullptr, 0, nullptr);
    lock_leave(&module_lock);
}

static void free_module(HMODULE module, u32 free_library)
{
    if (!free_library || !module)
        return;
    lock_enter(&module_lock);
    FreeLibrary(module);
    lock_leave(&module_lock);
}

static void finish_release(u32 index)
{
    PendingRelease* p = &pending[index];
    free_module(p->module, p->free_library);
    heap_free(p->name);
    heap_free(p->build);
    p->module = nullptr;
    p->name = p->build = nullptr;
    InterlockedExchange(&p->releasing, 0);
}

void ext_finish_deferred_release(u32 index)
{
    if (index < EXTENSION_USED_SLOTS && InterlockedCompareExchange(&pending[index].deferred, 0, 1) == 1)
        finish_release(index);
}

int ext_release_pending(u32 index)
{
    return index < EXTENSION_USED_SLOTS && pending[index].releasing;
}

// Waits for the walkers inside the slot on other threads, until the
// deadline; whether they all left. This thread's own (a release asked for
// from inside the extension's callback, or from inside listextension) cannot
// leave before the release returns.
static int wait_for_other_walkers(u32 index, u64 deadline)
{
    u32 own = (u32)ext_slot_entered_here(index);
    while (ext_slot_callers(index) > own && GetTickCount64() < deadline)
        Sleep(1);
    return ext_slot_callers(index) <= own;
}

// Under module_lock: takes the slot's release into its pending record and
// clears the slot.
static void begin_release(ExtensionRecord* slot, HMODULE module, u32 free_library)
{
    PendingRelease* p = &pending[slot_index(slot)];
    int loaded = slot_loaded(slot);
    InterlockedExchange(&p->releasing, 1);
    p->module = module;
    p->free_library = free_library;
    // Only a loaded slot holds the system's copies of name and build.
    p->name = loaded ? slot->name : nullptr;
    p->build = loaded ? slot->build : nullptr;
    p->sig = loaded ? slot->sig : 0;
    clear_slot(slot);
}

// The release function runs now, before the caller goes on (an extension
// removed and added again from inside its own callback must see its release
// before its new init); only the library waits for the walkers still inside.
// The wait for them is bounded: a walker stuck inside (waiting on the window
// thread, say) must not hold up the caller or the game's exit; its release
// function then runs while it is still inside.
static void complete_release(u32 index)
{
    PendingRelease* p = &pending[index];
    u64 deadline = GetTickCount64() + EXT_RELEASE_WAIT_MS;
    if (!wait_for_other_walkers(index, deadline))
        logfile_printf("warning: releasing extension \"%s\" (sig 0x%X): a call into it has not returned after %u ms",
                       p->name ? p->name : "", p->sig, (u32)EXT_RELEASE_WAIT_MS);
    call_release_function(p->module);
    InterlockedExchange(&p->deferred, 1);
    if (ext_slot_entered_here(index))
        return; // this thread's own walk lets the library go when it leaves
    // A walker only passing by (it finds the slot cleared) may take the
    // library in hand: the release returns once it is gone, unless a walker
    // stayed inside past the wait.
    while (p->releasing && GetTickCount64() < deadline) {
        if (ext_slot_callers(index) == 0)
            ext_finish_deferred_release(index);
        if (p->releasing)
            Sleep(1);
    }
}

void ext_release(ExtensionRecord* slot, HMODULE module, u32 free_library)
{
    if (!slot) {
        call_release_function(module);
        free_module(module, free_library);
        return;
    }
    lock_enter(&module_lock);
    begin_release(slot, module, free_library);
    lock_leave(&module_lock);
    complete_release(slot_index(slot));
}

HMODULE ext_release_by_sig(u32 sig, u32 free_library)
{
    lock_enter(&module_lock);
    ExtensionRecord* found = nullptr;
    u32 n = ext_slot_count();
    for (u32 i = 0; i < n && !found; i++) {
        ExtensionRecord* s = ext_slot(i);
        if (s && slot_loaded(s) && s->sig == sig)
            found = s;
    }
    HMODULE module = found ? found->module : nullptr;
    if (found)
        begin_release(found, module, free_library);
    lock_leave(&module_lock);
    if (found)
        complete_release(slot_index(found));
    return module;
}

void ext_release_loaded(u32 index, u32 free_library)
{
    ExtensionRecord* s = ext_slot(index);
    if (!s)
        return;
    lock_enter(&module_lock);
    int loaded = slot_loaded(s);
    if (loaded)
        begin_release(s, s->module, free_library);
    lock_leave(&module_lock);
    if (loaded)
        complete_release(index);
}

// --- loading ----------------------------------------------------------------------------

struct LoadContext {
    ExtensionRecord* slot;
    wchar_t* path;
    char path_text[EXT_PATH_CHARS * 3];
    const char* file_name;
    u32 quiet;
    HMODULE module;
    ExtFileExports exports;
    // The extension's texts, copied through the guard.
    char reason[EXT_TEXT_BYTES];
    char name[EXT_TEXT_BYTES];
    char build[EXT_TEXT_BYTES];
};

// The warnings of a refused load: the log file and, for all but the
// duplicate, the in-game error channel. Nothing while quiet.
enum LoadWarning { WARN_NO_INIT, WARN_NO_TABLE, WARN_DECLINED, WARN_IMGUI, WARN_DUPLICATE, WARN_FAULT };

static void warn(const LoadContext* c, LoadWarning kind, const char* detail)
{
    if (c->quiet)
        return;
    MessageLog* log = msglog_get();
    const char* p = c->path_text;
    switch (kind) {
    case WARN_NO_INIT:
        logfile_printf("warning: failed to load \"%s\", no init function found", p);
        msglog_add_line(log, MSGLOG_ERRORS, "<c=#%s>warning</c>: failed to load \"%s\", no init function found",
                        warning_colour, p);
        break;
    case WARN_NO_TABLE:
        logfile_printf("warning: failed to load \"%s\", found init but extension did not provide function table", p);
        msglog_add_line(log, MSGLOG_ERRORS,
                        "<c=#%s>warning</c>: failed to load \"%s\", found init but extension did not provide function table",
                        warning_colour, p);
        break;
    case WARN_DECLINED:
        logfile_printf("warning: failed to load \"%s\", extension provided: %s", p, detail);
        msglog_add_line(log, MSGLOG_ERRORS, "<c=#%s>warning</c>: failed to load \"%s\", extension provided reason: %s",
                        warning_colour, p, detail);
        break;
    case WARN_IMGUI:
        logfile_printf("warning: failed to load \"%s\": %s", p, detail);
        msglog_add_line(log, MSGLOG_ERRORS, "<c=#%s>warning</c>: failed to load \"%s\", reason: %s", warning_colour, p,
                        detail);
        break;
    case WARN_DUPLICATE:
        logfile_printf("warning: skipped loading \"%s\": %s", p, detail);
        break;
    case WARN_FAULT:
        logfile_printf("warning: failed to load \"%s\", hardware fault in %s", p, detail);
        msglog_add_line(log, MSGLOG_ERRORS, "<c=#%s>warning</c>: failed to load \"%s\", hardware fault in %s",
                        warning_colour, p, detail);
        break;
    }
}

// The own-module rule: a file named like this system that is not a copy of
// it is reported; anything else that is no extension is dropped silently.
static int reportable(const LoadContext* c)
{
    return strstr(c->file_name, "ostrel") && !c->exports.ostrel_identifier_export;
}

static void take_path(LoadContext* c)
{
    ExtensionRecord* s = c->slot;
    c->path = (wchar_t*)s->name;
    c->quiet = (u32)*slot_word(s, 32);
    s->name = nullptr;
    s->sig = 0;
    *slot_word(s, 32) = 0;
    c->path_text[0] = 0;
    if (c->path)
        WideCharToMultiByte(CP_UTF8, 0, c->path, -1, c->path_text, sizeof(c->path_text), nullptr, nullptr);
    const char* slash = strrchr(c->path_text, '\\');
    c->file_name = slash ? slash + 1 : c->path_text;
}

// Opens the file and loads it when it is larger than 256 bytes and, read as
// plain data, exports the init function (or is a copy of this system): a
// DLL's entry point runs only once it is known as an extension. 0 with the
// error code when the file could not be loaded; 1 otherwise (module null
// for a file that is no extension).
static int open_and_load(LoadContext* c, DWORD* error)
{
    HANDLE file = CreateFileW(c->path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return 0;
    }
    LARGE_INTEGER size = {};
    GetFileSizeEx(file, &size);
    CloseHandle(file);
    if (size.QuadPart <= EXT_MIN_FILE_BYTES || !ext_read_file_exports(c->path, &c->exports)) {
        *error = ERROR_BAD_EXE_FORMAT;
        return 0;
    }
    if (!c->exports.get_init_addr && !c->exports.ostrel_identifier_export)
        return 1;
    c->module = LoadLibraryExW(c->path, nullptr, 0);
    if (!c->module) {
        *error = GetLastError();
        return 0;
    }
    return 1;
}

static u32 fail_to_load(LoadContext* c, DWORD error)
{
    if (!reportable(c))
        return EXT_LOADED;
    if (!c->quiet) {
        logfile_printf("warning: failed to load \"%s\": error %d (%s)", c->path_text, (int)error, error_text(error));
        msglog_add_line(msglog_get(), MSGLOG_ERRORS, "<c=#%s>warning</c>: failed to load \"%s\": error %d (%s)",
                        warning_colour, c->path_text, (int)error, error_text(error));
    }
    return EXT_LOAD_FAILED;
}

// A heap copy of a text already copied out of the extension.
static char* text_copy(const char* text)
{
    if (!text)
        return nullptr;
    size_t n = strlen(text) + 1;
    char* copy = (char*)heap_alloc(n);
    memcpy(copy, text, n);
    return copy;
}

static void set_flags(MainState* ms, const ExtensionRecord* r)
{
    if (r->on_area_event || r->on_local_event)
        ms->ext_wants_combat = 1;
    if (r->on_wndproc)
        ms->ext_wants_wndproc = 1;
    if (r->on_options_tab)
        ms->ext_has_options_tab = 1;
    if (r->on_options_windows)
        ms->ext_has_options_windows = 1;
}

static void log_loaded(const LoadContext* c, const ExtensionRecord* r)
{
    MODULEINFO info = {};
    GetModuleInformation(GetCurrentProcess(), c->module, &info, sizeof(info));
    u64 base = (u64)info.lpBaseOfDll;
    logfile_printf("extensions: %s 0x%llX-0x%llX (%s, %s, 0x%08lX, %lX)", r->name ? r->name : "", base + 4096,
                   base + info.SizeOfImage - 4096, c->path_text, r->build ? r->build : "",
                   (unsigned long)file_crc32c(c->path, CRC_CASTAGNOLI_REVERSED), (unsigned long)r->sig);
}

// The duplicate check and the mark as loaded happen under one lock, so that
// two loads of the same sig cannot both pass the check.
static u32 mark_loaded(LoadContext* c, ExtensionRecord* copy)
{
    MainState* ms = main_state_get();
    lock_enter(&module_lock);
    if (ext_find_by_sig(copy->sig)) {
        lock_leave(&module_lock);
        warn(c, WARN_DUPLICATE, "extension already loaded");
        return EXT_ALREADY_LOADED;
    }
    if (extension_hooks.before_mark_loaded)
        extension_hooks.before_mark_loaded(c->slot);
    copy->name = text_copy(extension_text(copy->name, c->name, sizeof(c->name)));
    copy->build = text_copy(extension_text(copy->build, c->build, sizeof(c->build)));
    copy->module = c->module;
    copy->loaded = 0;
    ExtensionRecord* s = c->slot;
    for (u32 offset = 8; offset < EXTENSION_RECORD_BYTES; offset += 8)
        *slot_word(s, offset) = *(u64*)((u8*)copy + offset);
    *slot_word(s, 0) = (u64)c->module;
    set_flags(ms, copy);
    log_loaded(c, copy);
    InterlockedExchange((volatile LONG*)&s->loaded, 1);
    lock_leave(&module_lock);
    return EXT_LOADED;
}

enum InitOutcome { INIT_RAN, INIT_MISSING, INIT_FAULTED };

// get_init_addr, then init, both through the guarded call; the table's
// address in *table (0 when init gave none). A fault is warned here.
static InitOutcome call_init(LoadContext* c, u64* table)
{
    u64 init = 0;
    if (!ext_call_export(c->module, "get_init_addr", &init)) {
        warn(c, WARN_FAULT, "get_init_addr");
        return INIT_FAULTED;
    }
    if (!init)
        return INIT_MISSING;
    // What init writes into the two values is not used.
    void* pointer_out = nullptr;
    u32 value_out = 0;
    const u64 args[] = {(u64)c->module, (u64)&pointer_out, (u64)&value_out, EXTENSION_INTERFACE_NUMBER};
    if (!guarded_call((const void*)init, args, 4, table)) {
        warn(c, WARN_FAULT, "its init function");
        return INIT_FAULTED;
    }
    return INIT_RAN;
}

enum { TABLE_HEAD_BYTES = 32 }; // size, sig, ImGui version, name, build

// The table copied out through the guard: its head, then min(size, 192)
// bytes into the record, with the head's fields over them (a declining
// table's first word is its reason, no size). 0 when it cannot be read.
static int copy_table(const ExtensionExports* table, ExtensionExports* head, ExtensionRecord* copy)
{
    if (!guarded_copy(table, TABLE_HEAD_BYTES, head))
        return 0;
    u32 bytes = head->size < (u64)EXTENSION_RECORD_BYTES ? (u32)head->size : (u32)EXTENSION_RECORD_BYTES;
    if (head->sig != 0 && bytes > TABLE_HEAD_BYTES && !guarded_copy(table, bytes, copy))
        return 0;
    copy->sig = head->sig;
    copy->imgui_version = head->imgui_version;
    copy->name = (char*)head->name;
    copy->build = (char*)head->build;
    return 1;
}

static u32 load_with_table(LoadContext* c)
{
    u64 table = 0;
    InitOutcome ran = call_init(c, &table);
    if (ran == INIT_MISSING) {
        if (!reportable(c))
            return EXT_LOADED;
        warn(c, WARN_NO_INIT, nullptr);
        return EXT_NO_INIT;
    }
    if (ran == INIT_FAULTED)
        return EXT_NO_TABLE;
    if (!table) {
        warn(c, WARN_NO_TABLE, nullptr);
        return EXT_NO_TABLE;
    }
    ExtensionExports head = {};
    ExtensionRecord copy = {};
    if (!copy_table((const ExtensionExports*)table, &head, &copy)) {
        warn(c, WARN_FAULT, "reading its function table");
        return EXT_NO_TABLE;
    }
    if (copy.sig == 0) {
        // The first word is the reason's text, or whatever the extension
        // left there (often the table's size).
        const char* reason = extension_text((const char*)head.size, c->reason, sizeof(c->reason));
        warn(c, WARN_DECLINED, reason ? reason : "unspecified");
        return EXT_DECLINED;
    }
    int draws = copy.on_frame || copy.on_options_tab || copy.on_options_windows;
    if (draws && copy.imgui_version != EXTENSION_IMGUI_VERSION) {
        warn(c, WARN_IMGUI, "imgui version mismatch");
        return EXT_IMGUI_MISMATCH;
    }
    return mark_loaded(c, &copy);
}

u32 ext_load(ExtensionRecord* slot)
{
    LoadContext* c = (LoadContext*)heap_alloc(sizeof(LoadContext));
    memset(c, 0, sizeof(*c));
    c->slot = slot;
    take_path(c);
    u32 result = EXT_LOADED;
    int completed = 0;
    DWORD error = 0;
    if (!c->path || !open_and_load(c, &error)) {
        result = fail_to_load(c, error);
    } else if (c->module) {
        if (c->exports.get_update_url && main_state_get()->settings.check_version3_ext && extension_hooks.update_check)
            c->module = extension_hooks.update_check(slot, c->module, c->path);
        if (c->module) {
            result = load_with_table(c);
            completed = result == EXT_LOADED && slot_loaded(slot);
        }
    } else if (reportable(c)) {
        // Not loaded since it exports no init function: as a loaded DLL
        // without one would be reported.
        warn(c, WARN_NO_INIT, nullptr);
        result = EXT_NO_INIT;
    }
    if (!completed) {
        DWORD saved = GetLastError();
        ext_release(slot, c->module, c->module != nullptr);
        SetLastError(saved);
    }
    heap_free(c->path);
    heap_free(c);
    return result;
}

// --- discovery --------------------------------------------------------------------------

static DWORD WINAPI load_work(void* slot)
{
    ext_load((ExtensionRecord*)slot);
    return 0;
}

u32 ext_scan_folder(const wchar_t* folder)
{
    wchar_t pattern[EXT_PATH_CHARS];
    swprintf(pattern, EXT_PATH_CHARS, L"%ls*.dll", folder);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE)
        return 0;
    u32 queued = 0;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        ExtensionRecord* slot = ext_reserve_slot();
        if (!slot)
            break;
        wchar_t path[EXT_PATH_CHARS];
        swprintf(path, EXT_PATH_CHARS, L"%ls%ls", folder, found.cFileName);
        ext_slot_prepare(slot, path, 0);
        if (QueueUserWorkItem(load_work, slot, WT_EXECUTEDEFAULT)) {
            queued++;
        } else {
            heap_free(slot->name);
            slot->name = nullptr;
            ext_release(slot, nullptr, 0);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return queued;
}

// The folder of a file's path, with its final backslash; 0 without one.
static int folder_of(const wchar_t* path, wchar_t* out, u32 chars)
{
    const wchar_t* slash = wcsrchr(path, L'\\');
    if (!slash || (u32)(slash - path) + 2 > chars)
        return 0;
    u32 n = (u32)(slash - path) + 1;
    memcpy(out, path, n * sizeof(wchar_t));
    out[n] = 0;
    return 1;
}

static int same_folder(const wchar_t* a, const wchar_t* b)
{
    return CompareStringOrdinal(a, -1, b, -1, TRUE) == CSTR_EQUAL;
}

u32 ext_discovery_folders(const wchar_t* exe_path, const wchar_t* module_path, wchar_t folders[3][EXT_FOLDER_CHARS])
{
    wchar_t game[EXT_FOLDER_CHARS];
    if (!exe_path || !folder_of(exe_path, game, EXT_FOLDER_CHARS - 6))
        return 0;
    swprintf(folders[0], EXT_FOLDER_CHARS, L"%lsbin64\\", game);
    swprintf(folders[1], EXT_FOLDER_CHARS, L"%ls", game);
    // Folder names are not case-sensitive: the same folder spelled another
    // way would be searched twice.
    if (module_path && folder_of(module_path, folders[2], EXT_FOLDER_CHARS) && !same_folder(folders[2], folders[0])
        && !same_folder(folders[2], folders[1]))
        return 3;
    return 2;
}

void ext_discover()
{
    wchar_t exe[EXT_FOLDER_CHARS], module[EXT_FOLDER_CHARS];
    DWORD n = GetModuleFileNameW(nullptr, exe, EXT_FOLDER_CHARS);
    if (n == 0 || n >= EXT_FOLDER_CHARS)
        return;
    n = GetModuleFileNameW(own_module, module, EXT_FOLDER_CHARS);
    static wchar_t folders[3][EXT_FOLDER_CHARS];
    u32 count = ext_discovery_folders(exe, n && n < EXT_FOLDER_CHARS ? module : nullptr, folders);
    for (u32 i = 0; i < count; i++)
        ext_scan_folder(folders[i]);
}
