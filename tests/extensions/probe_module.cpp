// A small extension for the loading tests. What it does is chosen by its file
// name, so that one build serves every case as a copy under another name:
//   "decline"   declines with a reason; "declinenull" declines without one
//   "notable"   init returns no table
//   "oldimgui"  reports ImGui 17900 with a drawing callback
//   "nodraw"    reports ImGui 17900 and has no drawing callbacks
//   "declinesize" declines and leaves the table's size where the reason goes
//   "faultgetinit" faults in get_init_addr; "faultinit" faults in init
//   "badtexts"  names itself and its build with pointers that cannot be read
//   "longname"  has a name of 2000 characters
//   "sig<n>"    uses the sig n (decimal); otherwise 0x5EED
#include <windows.h>
#include <cstdlib>
#include <cstring>
#include "extensions/extension_record.h"
#include "tests/extensions/probe_observer.h"

namespace {

ProbeObserver* observer;
ProbeObserver early; // reports of DllMain, before any observer is set
HMODULE self;
char file_name[MAX_PATH];
ExtensionExports table;
int* volatile fault_address = (int*)16; // a write there is a hardware fault

bool named(const char* part)
{
    return strstr(file_name, part) != nullptr;
}

u32 sig_from_name()
{
    const char* at = strstr(file_name, "sig");
    return at ? (u32)strtoul(at + 3, nullptr, 10) : 0x5EEDu;
}

ProbeObserver* o()
{
    return observer ? observer : &early;
}

UINT_PTR on_wndproc(HWND, UINT message, WPARAM, LPARAM)
{
    InterlockedIncrement(&o()->wndprocs);
    o()->last_message = message;
    return message == o()->swallow_message ? 0 : message;
}

UINT_PTR on_wndproc_hotkey(HWND, UINT message, WPARAM, LPARAM)
{
    InterlockedIncrement(&o()->hotkeys);
    return message;
}

void on_frame(u32 ui_allowed, u32 hide_bits)
{
    ProbeObserver* p = o();
    InterlockedIncrement(&p->frames);
    p->last_ui_allowed = ui_allowed;
    p->last_hide_bits = hide_bits;
    if (p->frame_gate) {
        InterlockedExchange(&p->frame_inside, 1);
        WaitForSingleObject(p->frame_gate, 60000);
        InterlockedExchange(&p->frame_inside, 0);
    }
    if (p->readd_self && p->remove && p->add) {
        InterlockedExchange(&p->readd_self, 0);
        probe_note(p, "remove");
        p->remove(table.sig);
        probe_note(p, "add");
        p->add(self);
    }
    if (p->remove_self && p->remove) {
        InterlockedExchange(&p->remove_self, 0);
        p->remove(table.sig);
        p->releases_seen_inside = p->release_calls;
    }
}

void on_options_tab()
{
    InterlockedIncrement(&o()->options_tabs);
}

void on_options_windows(const char* window_id)
{
    InterlockedIncrement(&o()->options_windows);
    o()->last_window_id = window_id;
}

void on_game_tick(void* self_agent, void* character, void* player)
{
    ProbeObserver* p = o();
    InterlockedIncrement(&p->game_ticks);
    p->last_self = self_agent;
    p->last_character = character;
    p->last_player = player;
}

void on_event(CombatEvent*, AgentInfo*, AgentInfo*, const char*, u64, u64) {}

ExtensionExports* init(HMODULE, void** pointer_out, u32* value_out, u32 interface_number)
{
    InterlockedIncrement(&o()->init_calls);
    probe_note(o(), "init");
    if (named("faultinit"))
        *fault_address = 1;
    o()->interface_number = interface_number;
    *pointer_out = (void*)1;
    *value_out = 1;
    if (named("notable"))
        return nullptr;
    memset(&table, 0, sizeof(table));
    table.size = sizeof(table);
    table.sig = sig_from_name();
    // The version the interface asks for: that of the Dear ImGui the host
    // is built with.
    table.imgui_version = named("oldimgui") || named("nodraw") ? 17900 : 18600;
    table.name = "probe";
    table.build = "probe build 1";
    if (named("badtexts")) {
        table.name = (const char*)0xB8;
        table.build = (const char*)16;
    }
    if (named("longname")) {
        static char long_name[2001];
        memset(long_name, 'n', 2000);
        table.name = long_name;
    }
    if (named("decline")) {
        table.sig = 0;
        table.size = named("declinenull") ? 0 : named("declinesize") ? sizeof(table) : (u64)"no reason to run";
        return &table;
    }
    table.on_wndproc = on_wndproc;
    table.on_wndproc_hotkey = on_wndproc_hotkey;
    table.on_game_tick = on_game_tick;
    table.on_area_event = on_event;
    if (!named("nodraw")) {
        table.on_frame = on_frame;
        table.on_options_tab = on_options_tab;
        table.on_options_windows = on_options_windows;
    }
    return &table;
}

void release()
{
    InterlockedIncrement(&o()->release_calls);
    probe_note(o(), "release");
}

void note_host(const char* build, void* imgui_context, HMODULE host, void* (*host_alloc)(size_t),
               void (*host_free)(void*), u32 argument)
{
    ProbeObserver* p = o();
    p->build = build;
    p->imgui_context = imgui_context;
    p->host_module = host;
    p->host_alloc = host_alloc;
    p->host_free = host_free;
    p->host_argument = argument;
}

} // namespace

extern "C" __declspec(dllexport) void* get_init_addr(const char* build, void* imgui_context, void*, HMODULE host,
                                                     void* (*host_alloc)(size_t), void (*host_free)(void*),
                                                     u32 argument)
{
    note_host(build, imgui_context, host, host_alloc, host_free, argument);
    if (named("faultgetinit"))
        *fault_address = 1;
    return (void*)init;
}

extern "C" __declspec(dllexport) void* get_release_addr(const char*, void*, void*, HMODULE, void* (*)(size_t),
                                                        void (*)(void*), u32)
{
    return (void*)release;
}

extern "C" __declspec(dllexport) void probe_observe(ProbeObserver* to)
{
    if (to)
        to->entry_calls += early.entry_calls;
    observer = to;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        self = instance;
        char path[MAX_PATH] = {};
        GetModuleFileNameA(instance, path, MAX_PATH);
        const char* slash = strrchr(path, '\\');
        strcpy(file_name, slash ? slash + 1 : path);
        InterlockedIncrement(&early.entry_calls);
    }
    return TRUE;
}
