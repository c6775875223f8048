// An example extension. It implements every callback, draws a small window,
// calls every export of the host (adding and removing its helper, never
// itself) and appends what it receives to "ostrel_example.txt" beside itself:
// the init, the first frames and game ticks (and each change of their
// arguments), every area and local event with
// its id, and the count of window messages. The options callbacks are there;
// they write one line the first time the options window calls them.
//
// Sections: the record file; the host's exports; callbacks; init and release.
#include <windows.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include "extensions/extension_record.h"
#include "imgui.h"

namespace {

// The SIG values name this extension and its helper to the host. LOGGED_FIRST is how many frames
// and ticks are recorded unconditionally, and also the tick on which the game-thread exports are
// called.
enum { EXAMPLE_SIG = 0xE8A1, HELPER_SIG = 0xE8A2, LOGGED_FIRST = 3 };

// --- the record file ---------------------------------------------------------------

CRITICAL_SECTION record_lock;
// Both paths stay empty when set_paths cannot split the module's path; record then fails to open
// its file and writes nothing.
wchar_t record_path[MAX_PATH];
wchar_t helper_path[MAX_PATH];

void record(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
// Cuts long text instead of failing, and opens and closes the file for each line, so a line is
// handed to the system before the call returns.
void record(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof(line) - 2, format, args);
    va_end(args);
    if (n < 0)
        return;
    // vsnprintf returns the length the text wanted, not what fitted. A text of 600 characters is
    // held to 509, and the line end then takes positions 509 and 510 of the 512.
    if (n > (int)sizeof(line) - 3)
        n = (int)sizeof(line) - 3;
    line[n++] = '\r';
    line[n++] = '\n';
    // Callbacks may arrive on different threads; the lock keeps their lines whole and in turn.
    EnterCriticalSection(&record_lock);
    HANDLE h = CreateFileW(record_path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0,
                           nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        DWORD wrote = 0;
        WriteFile(h, line, (DWORD)n, &wrote, nullptr);
        CloseHandle(h);
    }
    LeaveCriticalSection(&record_lock);
}

// --- the host's exports --------------------------------------------------------------

HMODULE host;
void* (*host_alloc)(size_t);
void (*host_free)(void*);

template <typename F>
F host_export(const char* name)
{
    // Null when there is no host or no such export, so callers check before use. Nothing verifies
    // that F matches the real signature.
    return host ? (F)(void*)GetProcAddress(host, name) : nullptr;
}

// Set as ImGui's allocator together with imgui_free, so blocks that ImGui makes here and blocks
// the host's side makes come from one heap and either side can free them.
void* imgui_alloc(size_t size, void*)
{
    return host_alloc(size);
}

void imgui_free(void* block, void*)
{
    host_free(block);
}

// Handed to listextension as its callback. For a record whose loaded is not 1, the imgui_version
// field is printed as the slot number.
void list_one(ExtensionRecord* r)
{
    if (r->loaded == 1)
        record("listextension: sig 0x%X name %s", r->sig, r->name ? r->name : "(none)");
    else
        record("listextension: slot %u reserved", r->imgui_version);
}

void call_exports_at_init()
{
    auto e0 = host_export<const wchar_t* (*)()>("e0");
    auto e3 = host_export<u64 (*)(const char*)>("e3");
    auto e4 = host_export<float* (*)()>("e4");
    auto e5 = host_export<void (*)(void**)>("e5");
    auto e8 = host_export<void (*)(const char*)>("e8");
    auto list = host_export<void (*)(void (*)(ExtensionRecord*))>("listextension");
    // One missing export skips them all, so the record holds either the full sequence or this
    // single line.
    if (!e0 || !e3 || !e4 || !e5 || !e8 || !list) {
        record("init: host exports missing");
        return;
    }
    const wchar_t* settings = e0();
    record("e0: %ls", settings ? settings : L"(null)");
    record("e3: %llu", (unsigned long long)e3("ostrel_example: hello from the example extension"));
    float* core = e4();
    record("e4: %s", core ? "colours" : "null");
    // Zeroed so that a table e5 does not fill shows as 0 in the record. The first is compared with
    // the pointer from e4 and the others only with null.
    void* tables[5] = {};
    e5(tables);
    e5(nullptr);
    record("e5: %d %d %d %d %d", tables[0] == core, tables[1] != nullptr, tables[2] != nullptr, tables[3] != nullptr,
           tables[4] != nullptr);
    // The bare percent sign would come out garbled if the text were used as a format string.
    e8("ostrel_example: loaded, 100% literal");
    record("e8: done");
    list(list_one);
}

// Runs from on_game_tick, not from init. It leaves without a record when an export is missing.
void call_exports_on_game_thread()
{
    auto e9 = host_export<u64 (*)(CombatEvent*, u32)>("e9");
    auto e10 = host_export<u64 (*)(CombatEvent*, u32)>("e10");
    auto add = host_export<u32 (*)(HMODULE)>("addextension2");
    auto remove = host_export<HMODULE (*)(u32)>("removeextension2");
    auto list = host_export<void (*)(void (*)(ExtensionRecord*))>("listextension");
    if (!e9 || !e10 || !add || !remove || !list)
        return;
    CombatEvent ev = {};
    ev.value = 1234;
    ev.skill_id = 0xFFFFFFFF; // not a skill the host knows
    u64 queued = e9(&ev, EXAMPLE_SIG);
    // The event goes in by pointer and is printed after the call, so these fields show whatever
    // the host wrote into them.
    record("e9: %llu stack_id 0x%X state_change %u", (unsigned long long)queued, ev.stack_id, ev.state_change);
    // The same event is passed again without a reset, so anything e9 changed in it is still there.
    queued = e10(&ev, EXAMPLE_SIG);
    record("e10: %llu stack_id 0x%X state_change %u", (unsigned long long)queued, ev.stack_id, ev.state_change);
    record("e9 null: %llu", (unsigned long long)e9(nullptr, EXAMPLE_SIG));
    HMODULE helper = LoadLibraryW(helper_path);
    record("helper: %s", helper ? "loaded" : "missing");
    if (helper) {
        record("addextension2: %u", add(helper));
        // The second add and the second remove record how the host answers a duplicate and a
        // signature that is already gone.
        record("addextension2 again: %u", add(helper));
        list(list_one);
        record("removeextension2: %s", remove(HELPER_SIG) == helper ? "helper" : "other");
        record("removeextension2 again: %s", remove(HELPER_SIG) ? "module" : "null");
        // Balances LoadLibraryW, and comes after the removal so that the host is told to let go of
        // the helper before this reference is dropped.
        FreeLibrary(helper);
    }
    list(list_one);
}

// --- callbacks ------------------------------------------------------------------------

volatile LONG frames, ticks, wndprocs, hotkeys, area_events, local_events;

UINT_PTR on_wndproc(HWND, UINT message, WPARAM, LPARAM)
{
    // The increment returns the new count, so exactly one call sees 1 even when several threads
    // arrive together.
    LONG n = InterlockedIncrement(&wndprocs);
    if (n == 1)
        record("wndproc: first message 0x%X", message);
    return message;
}

UINT_PTR on_wndproc_hotkey(HWND, UINT message, WPARAM wparam, LPARAM)
{
    InterlockedIncrement(&hotkeys);
    record("hotkey: message 0x%X key %llu", message, (unsigned long long)wparam);
    return message;
}

// One side of a delivered record: its name (or its absence) and id.
void describe_side(char* out, size_t size, const AgentInfo* side)
{
    if (!side)
        snprintf(out, size, "-");
    else
        snprintf(out, size, "\"%s\" %llu", side->name ? side->name : "(null)", (unsigned long long)side->id);
}

void record_event(const char* kind, CombatEvent* ev, AgentInfo* src, AgentInfo* dst, const char* skill, u64 id,
                  u64 revision)
{
    // A long name is cut to fit 96 bytes, and the id after it is then lost from the line.
    char from[96], to[96];
    describe_side(from, sizeof from, src);
    describe_side(to, sizeof to, dst);
    // ev may be null: the line then says event 0 and leaves out the value and state, which only
    // the event holds.
    if (ev)
        record("%s event: id %llu revision %llu event 1 src %s dst %s skill %s:%u value %d state %u", kind,
               (unsigned long long)id, (unsigned long long)revision, from, to, skill ? skill : "(null)", ev->skill_id,
               ev->value, ev->state_change);
    else
        record("%s event: id %llu revision %llu event 0 src %s dst %s skill %s", kind, (unsigned long long)id,
               (unsigned long long)revision, from, to, skill ? skill : "(null)");
}

void on_area_event(CombatEvent* ev, AgentInfo* src, AgentInfo* dst, const char* skill, u64 id, u64 revision)
{
    InterlockedIncrement(&area_events);
    record_event("area", ev, src, dst, skill, id, revision);
}

void on_local_event(CombatEvent* ev, AgentInfo* src, AgentInfo* dst, const char* skill, u64 id, u64 revision)
{
    InterlockedIncrement(&local_events);
    record_event("local", ev, src, dst, skill, id, revision);
}

void on_frame(u32 ui_shown, u32 hide_flags)
{
    LONG n = InterlockedIncrement(&frames);
    static u32 last_seen = ~0u;
    // Packs both arguments into one number to compare: ui 1 with hide 3 gives 0x103. They stay
    // distinct while hide_flags is below 256.
    u32 seen = ui_shown << 8 | hide_flags;
    if (n <= LOGGED_FIRST || seen != last_seen)
        record("frame %ld: ui %u hide %u", n, ui_shown, hide_flags);
    last_seen = seen;
    if (n == 1) {
        auto e6 = host_export<u64 (*)()>("e6");
        auto e7 = host_export<u64 (*)()>("e7");
        if (e6 && e7)
            record("e6: 0x%llX e7: 0x%llX", (unsigned long long)e6(), (unsigned long long)e7());
    }
    // Comes after the counting and recording, so frames with the UI hidden still show up in the
    // file.
    if (!ui_shown)
        return;
    ImGui::SetNextWindowPos(ImVec2(20, 20), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize(ImVec2(220, 80), ImGuiCond_FirstUseEver);
    // The part after ### alone forms the window's ID, so the visible title can change without
    // losing its saved place.
    if (ImGui::Begin("Example extension###ostrel_example")) {
        ImGui::Text("frames %ld", frames);
        ImGui::Text("game ticks %ld", ticks);
    }
    // ImGui needs End after every Begin, even one that returned false.
    ImGui::End();
}

void on_options_tab()
{
    static LONG once;
    // The exchange returns the previous value, which is 0 for the first call alone.
    if (InterlockedExchange(&once, 1) == 0)
        record("options tab");
    ImGui::TextUnformatted("Example extension: no options yet");
}

void on_options_windows(const char* window_id)
{
    static LONG once;
    if (InterlockedExchange(&once, 1) == 0)
        record("options windows: %s", window_id ? window_id : "(null)");
}

void on_game_tick(void* self_agent, void* character, void* player)
{
    LONG n = InterlockedIncrement(&ticks);
    static u32 last_seen = ~0u;
    // One bit a pointer: self and character without a player give 4 + 2 = 6. The result is at most
    // 7, so it never equals the starting ~0u.
    u32 seen = (self_agent != nullptr) << 2 | (character != nullptr) << 1 | (player != nullptr);
    if (n <= LOGGED_FIRST || seen != last_seen)
        record("game tick %ld: self %d character %d player %d", n, self_agent != nullptr, character != nullptr,
               player != nullptr);
    last_seen = seen;
    // Equality, not at least, so the exports are called on the third tick and not again.
    if (n == LOGGED_FIRST)
        call_exports_on_game_thread();
}

// --- init and release ---------------------------------------------------------------

ExtensionExports table;

// The host receives a pointer to the table, not a copy, so the table lives at namespace scope and
// outlasts this call.
ExtensionExports* init(HMODULE, void** pointer_out, u32* value_out, u32 interface_number)
{
    *pointer_out = nullptr;
    *value_out = 0;
    record("init: interface %u imgui %d", interface_number, IMGUI_VERSION_NUM);
    call_exports_at_init();
    table.size = sizeof(table);
    table.sig = EXAMPLE_SIG;
    table.imgui_version = IMGUI_VERSION_NUM;
    table.name = "example";
    table.build = "example 1.0";
    table.on_wndproc = on_wndproc;
    table.on_area_event = on_area_event;
    table.on_frame = on_frame;
    table.on_options_tab = on_options_tab;
    table.on_local_event = on_local_event;
    table.on_wndproc_hotkey = on_wndproc_hotkey;
    table.on_options_windows = on_options_windows;
    table.on_game_tick = on_game_tick;
    return &table;
}

void release()
{
    record("release: frames %ld game ticks %ld wndproc messages %ld hotkeys %ld area events %ld local events %ld",
           frames, ticks, wndprocs, hotkeys, area_events, local_events);
}

void set_paths(HMODULE self)
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(self, path, MAX_PATH);
    wchar_t* slash = wcsrchr(path, L'\\');
    wchar_t* name_end = wcsrchr(path, L'.');
    // The dot must follow the last backslash: in "C:\a.b\ext" it belongs to the folder, and
    // cutting there would give a wrong path.
    if (!slash || !name_end || name_end < slash)
        return;
    *name_end = 0;
    // Must be built before the cut at the backslash removes the file name. "C:\g\ext.dll" gives
    // "C:\g\ext.txt", and the helper is then looked for in "C:\g\ostrel_example\".
    swprintf(record_path, MAX_PATH, L"%ls.txt", path);
    slash[1] = 0;
    swprintf(helper_path, MAX_PATH, L"%lsostrel_example\\ostrel_example_helper.dll", path);
}

} // namespace

extern "C" __declspec(dllexport) void* get_init_addr(const char* build, void* imgui_context, void*, HMODULE host_module,
                                                     void* (*alloc)(size_t), void (*release_block)(void*), u32)
{
    // Stored before ImGui is given its allocator functions, since those call straight through
    // these pointers, and before init looks up exports in the host.
    host = host_module;
    host_alloc = alloc;
    host_free = release_block;
    // A module with its own copy of ImGui also has its own current context, so the host's must be
    // set here before any ImGui call draws.
    ImGui::SetCurrentContext((ImGuiContext*)imgui_context);
    ImGui::SetAllocatorFunctions(imgui_alloc, imgui_free, nullptr);
    record("get_init_addr: build %s", build ? build : "(null)");
    return (void*)init;
}

extern "C" __declspec(dllexport) void* get_release_addr(const char*, void*, void*, HMODULE, void* (*)(size_t),
                                                        void (*)(void*), u32)
{
    return (void*)release;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    // Done at load because record needs the lock and the path, and get_init_addr already calls it.
    if (reason == DLL_PROCESS_ATTACH) {
        InitializeCriticalSection(&record_lock);
        set_paths(instance);
    }
    return TRUE;
}
