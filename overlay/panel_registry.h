#pragma once
// The PanelRegistry: every overlay window is a PanelRecord kept by value in
// one BlockPool. The registry creates the fixed windows, the numbered Area
// Stats and Area Buffs windows and the details windows, draws every window once
// per overlay frame under the visibility settings, closes the newest closable
// window for Escape and the close hotkey, and releases closed disposable
// windows, their blocks freed 10 s later for readers that still hold them.
#include <windows.h>
#include "foundation/block_pool.h"
#include "foundation/types.h"

struct AgentRecord;
struct PanelRecord;
typedef void (*PanelDrawCallback)(PanelRecord* panel, u32 ui_allowed, u32 in_combat);
typedef void (*PanelCloseCallback)(PanelRecord* panel);
// Runs on a timer thread 10 s after the release with the record's copy.
typedef void (*PanelReleaseCallback)(PanelRecord* copy);

enum {
    PANEL_TEXT_BYTES = 384, // title and anchor-window name buffers
    PANEL_UNDRAWN_POSITION = -1000,
    PANEL_RELEASE_DELAY_MS = 10000,
    PANEL_IDS_PER_BLOCK = 32,
    PANEL_RECORDS_PER_BLOCK = 32,
};

// Visible word: byte 0 open (fixed windows), byte 1 shown on PvE maps, byte 2
// shown on WvW maps; any non-zero byte counts as set.
enum { PANEL_OPEN_BYTE = 0, PANEL_PVE_BYTE = 1, PANEL_WVW_BYTE = 2 };

struct PanelRecord {
    u32 id;     // slot number in the panel pool, kept across release
    u32 in_use; // set last, once callbacks and flags are in place
    u64 last_drawn;
    char* name;  // the window id, heap, exact length
    char* title; // PANEL_TEXT_BYTES
    i32 x, y;
    f32 position[2];
    f32 size[2];
    u32 anchor_corners;
    u32 visible;
    u32 closable;
    u32 anchoring;
    char* anchor_window; // PANEL_TEXT_BYTES
    u8* params;
    u64 params_size;
    u8* data;
    u64 data_size;
    PanelDrawCallback draw;
    PanelCloseCallback close;
    PanelReleaseCallback release;
    u32 always_draw;
    u32 not_persisted;
    u32 disposable;
    HANDLE release_timer;
};

struct PanelRegistry {
    BlockPool* panels;
    CRITICAL_SECTION lock; // releases, and the statistics pass around its walks
    RECT client;
    BlockPool* areastats_list; // u32 panel ids
    BlockPool* areabuffs_list;
    // Lock order: this list's pool lock (the details-list lock) comes before
    // any agent's own lock, never after it. The statistics pass holds it
    // while it publishes a window's tables under its agent's lock; code that
    // holds an agent's lock (a details window's close, the self windows'
    // refresh) leaves it before it takes this one.
    BlockPool* details_list;
    volatile u32 window_inactive;
    u32 names_in_titles;   // countdown, lowered once per frame
    u32 numbers_in_titles; // countdown, lowered once per frame
};

// The kinds of window. Each kind's callbacks come from the code that draws it,
// which sets them at start-up with panel_set_callbacks.
enum PanelKind {
    PANEL_OPTIONS,
    PANEL_SELFSTATS,
    PANEL_SELFSKILLS,
    PANEL_METRICS,
    PANEL_GRAPHS,
    PANEL_LOG,
    PANEL_HOOKERR,
    PANEL_VERCHECK,
    PANEL_AREASTATS,
    PANEL_AREABUFFS,
    PANEL_DETAIL,
    PANEL_KIND_COUNT
};

struct PanelKindInfo {
    const char* name; // the window id, or its prefix for numbered windows
    u32 params_bytes; // the options block's full size
    u32 data_bytes;
};
extern const PanelKindInfo panel_kinds[PANEL_KIND_COUNT];

struct PanelCallbacks {
    PanelDrawCallback draw;
    PanelCloseCallback close;
    PanelReleaseCallback release;
};
extern PanelCallbacks panel_callbacks[PANEL_KIND_COUNT];

// Fields of the Area Stats and Area Buffs runtime blocks that the registry
// writes when it makes such a window (byte offsets in those blocks).
enum {
    AREASTATS_DATA_WINDOW_NUMBER = 56,
    AREABUFFS_DATA_WINDOW_NUMBER = 0,
    AREABUFFS_DATA_LAST_REBUILD = 488,
    AREABUFFS_DATA_PVE_BYTE = 512,
    AREABUFFS_DATA_WVW_BYTE = 520,
};

// Flags and callbacks a window is published with.
struct PanelSetup {
    PanelCallbacks callbacks;
    u32 visible;
    u32 closable;
    u32 always_draw;
    u32 not_persisted;
    u32 disposable;
};

PanelRegistry* panel_registry_get();
// Zeroes the registry, makes its pools, lock and lists, and adds the six fixed
// windows "options", "dps", "skills", "metrics", "squad", "log" (ids 0 to 5).
void panel_registry_construct(PanelRegistry* registry);

// A window of that kind's options size (0 for a name of no known kind).
u32 panel_options_size(const char* name);
// Sets a kind's callbacks for windows made from now on and for the live
// windows of that kind.
void panel_set_callbacks(PanelRegistry* registry, u32 kind, PanelDrawCallback draw, PanelCloseCallback close,
                         PanelReleaseCallback release);

// A new record that no walk sees yet (in-use word 0): name, title and anchor
// buffers, size 0, 0, position -1000, -1000. panel_publish makes it live.
PanelRecord* panel_reserve(PanelRegistry* registry, const char* name);
// Sets callbacks and flags, then the in-use word.
void panel_publish(PanelRecord* panel, const PanelSetup* setup);
// panel_reserve and panel_publish in one (setup may be null: no callbacks).
PanelRecord* panel_create(PanelRegistry* registry, const char* name, const PanelSetup* setup);
PanelRecord* panel_find(PanelRegistry* registry, const char* name);
PanelRecord* panel_by_id(PanelRegistry* registry, u32 id);
void panel_remove(PanelRegistry* registry, PanelRecord* panel);
// The options and runtime blocks, at least n bytes: a shorter block is
// extended with zeros, a longer one kept whole.
u8* panel_params(PanelRecord* panel, u64 n);
u8* panel_data(PanelRecord* panel, u64 n);

void panel_toggle(PanelRecord* panel);
// Closes the newest closable open window that has a draw callback; 1 when
// one was closed.
u32 panel_close_first(PanelRegistry* registry);

PanelRecord* panel_open_areastats(PanelRegistry* registry, u32 n);
PanelRecord* panel_open_areabuffs(PanelRegistry* registry, u32 n);
void panel_toggle_areastats(PanelRegistry* registry, u32 n);
void panel_toggle_areabuffs(PanelRegistry* registry, u32 n);
PanelRecord* panel_open_hookerr(PanelRegistry* registry);
// The hook-errors window's code, run each time panel_open_hookerr opens the
// window: names the errors channel for the log window. Null until that code
// connects (the channel keeps its name, or none).
extern void (*panel_hookerr_opened)(PanelRegistry* registry);
// Makes numbered window n of PANEL_AREASTATS or PANEL_AREABUFFS from the
// section "panel_" + section_id (null: the window's own name) of the file
// (null: the settings file), without looking for an existing one.
PanelRecord* panel_make_numbered(PanelRegistry* registry, u32 kind, u32 n, const char* section_id,
                                 const wchar_t* file);
// The agent's details window, made when it has none (open, closable, not
// persisted, disposable; a details-list entry), its data filled by
// panel_detail_fill; without a source window the first Area Stats window is
// the source. Asks the statistics pass for a full rebuild.
PanelRecord* panel_open_detail(PanelRegistry* registry, AgentRecord* agent, PanelRecord* source, PanelRecord* opener);
// The details window's code: fills the data block (the agent, the options
// taken from the source window when it has options, the opener) of a new
// (is_new 1) or reopened window. Null until that code connects.
extern void (*panel_detail_fill)(PanelRecord* panel, AgentRecord* agent, PanelRecord* source, PanelRecord* opener,
                                 u32 is_new);
// The window number of an Area Stats or Area Buffs window (0 for others).
u32 panel_window_number(const PanelRecord* panel);

// The id lists. Entries are removed by value: sorting moves entries, so a
// remembered list slot may hold another window's id by then.
void panel_list_add(BlockPool* list, u32 id);
int panel_list_remove(BlockPool* list, u32 id);
u32 panel_list_contains(BlockPool* list, u32 id);
// Both numbered lists in window-number order.
void panel_lists_sort(PanelRegistry* registry);
int areastats_list_order_cmp(const void* a, const void* b);
int areabuffs_list_order_cmp(const void* a, const void* b);

// The overlay frame's walk: lowers the title countdowns, then draws the Area
// Stats windows in list order and every other window newest first.
void panel_draw_all(PanelRegistry* registry);
// The same with the game state given (tests, and the frame driver when it
// already knows it).
void panel_draw_walk(PanelRegistry* registry, u32 ui_allowed, u32 in_combat);
// Draws one window at most once per overlay frame; a closed disposable
// window is released here.
void panel_draw(PanelRegistry* registry, PanelRecord* panel, u32 ui_allowed, u32 in_combat);
void panel_release_callback(void* copy);

// UI allowed and in combat for this frame, for the windows and the
// extensions' frames: the UI is allowed while the game shows its UI and the
// local player is in the world (game_state_allows_ui). Tests replace it.
extern void (*panel_frame_state)(u32* ui_allowed, u32* in_combat);
