#pragma once
// The one process-wide record of the host side. Every subsystem reads it; each
// field is written by the threads of the code that owns it. Single words are
// written whole and read without a lock.
#include <windows.h>
#include "foundation/settings.h"
#include "foundation/tick_stats.h"
#include "foundation/types.h"

struct ID3D11DeviceContext;
struct ID3D11Device;
struct ID3D11RenderTargetView;
struct IDXGISwapChain;
struct ExtensionRecord;
struct ImFont;

enum { MAIN_PATH_CHARS = 384, MAIN_BUILD_TEXT_BYTES = 4096, MAIN_TEXT_COUNT = 1199, MAIN_PATTERN_RESULTS = 41 };

// Slots of MainState::pattern_results, in pattern-table order: game functions,
// virtual-table byte offsets and structure offsets found by the pattern scan;
// 0 while unresolved. A copied value fills the low bytes of its slot.
enum PatternResultSlot {
    PR_GAME_AGENT_FROM_ID,           // function
    PR_CHARACTER_GET_PLAYER_VT,      // virtual-table byte offset
    PR_GAME_GET_CONTEXT,             // function
    PR_GAME_ATTACH_THREAD,           // function
    PR_GAME_GET_ROSTER,              // function
    PR_ROSTER_ENTRY_IS_MEMBER,       // function
    PR_GAME_GET_SQUAD,               // function
    PR_GUILD_GET_NAME,               // function
    PR_UNREAD_FUNCTION_A,            // function nothing reads
    PR_CONTENT_LOOKUP_B,             // function
    PR_CONTENT_LOOKUP,               // function
    PR_UNREAD_FUNCTION_B,            // function nothing reads
    PR_ITEM_ATTRIBUTE_SCALE,         // function
    PR_SKILL_READ_TIMINGS,           // function
    PR_TEXT_FROM_ID,                 // function
    PR_TEXT_DECODE,                  // function
    PR_GAME_GET_BUILD,               // function
    PR_GAME_GET_PING,                // function
    PR_GAME_GET_FRAME_RATE,          // function
    PR_CHARACTER_GET_MASTER_VT,      // virtual-table byte offset
    PR_CONTENT_TABLES_OFFSET,        // offset in the game context
    PR_ROSTER_FIND_PLAYER_VT,        // virtual-table byte offset
    PR_PROFESSION_NAME_TEXT,         // function
    PR_LEVEL_FUNCTIONS,              // four functions, levels 0 to 3
    PR_CHARACTER_LINK_OFFSET = PR_LEVEL_FUNCTIONS + 4,
    PR_CHARACTER_STATE_OFFSET,
    PR_CHARACTER_STRUCT_OFFSETS,     // seven offsets
    PR_OBJECT_U16_OFFSET = PR_CHARACTER_STRUCT_OFFSETS + 7,
    PR_TRANSFORM_READERS_VT,         // virtual-table byte offset of the first transform reader
    PR_PLAYER_GET_BUILD_VT,          // virtual-table byte offset
    PR_PLAYER_GET_GUILD_VT,          // one-byte virtual-table offset
    PR_VALUE_ROW_STRIDE,             // one byte
    PR_SLOT_COUNT
};
static_assert((int)PR_SLOT_COUNT == (int)MAIN_PATTERN_RESULTS, "one slot per resolved value");

// The game's clock as its tick and server-clock messages report it, and the
// map of the last map-load message. Written on game threads, read everywhere
// word by word without a lock.
struct GameClockState {
    u32 latest_tick;
    u64 latest_tick_receipt; // 0 while the clock is clear
    u32 sample_tick[2];      // [0] latest sample, [1] the one before
    u64 sample_receipt[2];   // 0 while that sample is missing
    u64 tick_epoch;          // receipt minus tick x 40 of the latest sample
    u32 server_seconds;      // since 2001-01-01
    u64 server_receipt;      // 0 while no server clock arrived
    u32 server_offset;       // Unix time minus the server's at its receipt
    u16 map_id;
    u16 map_values[2];
    u32 map_load_value;      // the u32 the map-load message's record carries
};

struct UpdateState {
    u32 remote_date;
    char* remote_digest;
    u32 local_date;
    char* local_digest;
};

struct MainState {
    char** text_table; // MAIN_TEXT_COUNT entries, indexed by text id
    char* build_text;  // MAIN_BUILD_TEXT_BYTES
    wchar_t* addon_folder;       // game folder + "addons\ostrel", no final backslash
    wchar_t* documents_folder;   // Documents + "\Quendrath\addons\ostrel"
    wchar_t* module_path;
    wchar_t* settings_file_path; // "%s\ostrel.ini"
    wchar_t* log_file_path;      // "%s\ostrel.log"
    HANDLE log_file;             // INVALID_HANDLE_VALUE when not open

    ExtensionRecord* extension_slots; // 129 slots
    u64* extension_slot_words;        // 129 entries
    u32* extension_callers;           // 129 entries: walkers inside each slot
    u32 extension_slot_count;
    UpdateState update;

    const char* wine_version; // null when not under Wine
    char* imgui_ini_path;     // UTF-8, 384 bytes

    f32* colours_core;   // 10 entries of four f32
    f32* colours_chcli;  // 13
    f32* colours_buffs;  // 12
    f32* colours_graphs; // 3
    f32* colours_lists;  // 21

    ImFont* overlay_font;
    f32 profession_column_width;
    f32 index_column_width;
    f32 duration_column_width;
    void* icon_table;

    HWND game_window;
    ID3D11DeviceContext* immediate_context;
    ID3D11Device* device;
    ID3D11RenderTargetView* render_target_view;
    IDXGISwapChain* swap_chain;
    void** swap_chain_vtable;
    void* saved_present;
    void* saved_resize_buffers;
    u16 renderer_ready;
    u16 present_hook_active;
    u16 overlay_hidden;
    u64 present_count;

    u64 game_code_start;
    u64 game_code_size;
    u8* trampoline_arena;
    u64 pattern_results[MAIN_PATTERN_RESULTS]; // indexed by PatternResultSlot
    u64 captured_header_value;
    void* skill_timing_holder; // latest capture of any thread; timing reads take their own thread's
    void* current_message;
    void* current_message_fields;
    u64 second_dispatch_values[3];
    u64 game_ui_state;

    u32 state_ready;
    u32 first_frame_done;
    u32 client_outdated;
    u32 hwex_report_count;
    u32 pool_block_bytes;
    u32 present_site_hooked;
    u32 ext_wants_combat;
    u32 ext_has_options_tab;
    u32 ext_has_options_windows;
    u32 ext_wants_wndproc;
    u32 layout_mismatch_reported[10];
    u32 missing_patterns[2]; // essential, nonessential
    u32 mouse_down_eaten;
    u32 key_capture_armed; // the options window's key-binding field waits for a key
    u32 key_capture_code;  // the virtual-key code it got
    u32 timer_not_invariant;
    u32 exe_image_mismatch;
    u32 content_mismatch;

    GameClockState game_clock;
    u64 frame_end_site;
    u64 frame_start_stamps[3];
    u64 frame_durations[3];
    u64 limiter_stamp;
    u32 game_frame_count;

    SettingsBlock settings;

    HANDLE worker_thread_handle;     // INVALID_HANDLE_VALUE tells each thread to end
    HANDLE tick_thread_100ms_handle;
    HANDLE tick_thread_10ms_handle;
    TickThreadStats tick_stats_100ms;
    TickThreadStats tick_stats_10ms;
};

MainState* main_state_get();
