#pragma once
// What the probe extension (probe_module.cpp) reports to the test that
// loaded it in its own process: a record in the test's memory, so that it
// outlives the probe's library.
#include <windows.h>
#include <cstring>
#include "foundation/types.h"

struct ProbeObserver {
    volatile LONG entry_calls;   // the probe's DllMain (process attach)
    volatile LONG init_calls;
    volatile LONG release_calls;
    volatile LONG frames;
    volatile LONG wndprocs;
    volatile LONG hotkeys;
    volatile LONG game_ticks;
    volatile LONG options_tabs;
    volatile LONG options_windows;
    u32 last_ui_allowed, last_hide_bits;
    UINT last_message;
    void *last_self, *last_character, *last_player;
    const char* last_window_id;
    // Host arguments as get_init_addr got them.
    const char* build;
    void* imgui_context;
    HMODULE host_module;
    void* (*host_alloc)(size_t);
    void (*host_free)(void*);
    u32 host_argument;
    u32 interface_number;
    // Behaviour asked for by the test.
    UINT swallow_message;          // on_wndproc returns 0 for this message
    HANDLE frame_gate;             // on_frame sets frame_inside and waits on it
    volatile LONG frame_inside;
    volatile LONG remove_self;     // on_frame calls removeextension2 with its own sig
    volatile LONG releases_seen_inside; // release_calls when that call returned
    HMODULE (*remove)(u32 sig);    // the host's removeextension2
    u32 (*add)(HMODULE module);    // the host's addextension2
    volatile LONG readd_self;      // on_frame removes itself and adds itself again
    char order[256];               // "init", "release", "remove", "add", as they came
};

inline void probe_note(ProbeObserver* o, const char* word)
{
    size_t n = strlen(o->order);
    if (n + strlen(word) + 2 < sizeof(o->order)) {
        if (n)
            o->order[n++] = ' ';
        strcpy(o->order + n, word);
    }
}

// Exported by the probe: where it reports (null stops reporting).
typedef void (*ProbeObserve)(ProbeObserver* observer);
