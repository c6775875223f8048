// Sections: the window kinds; construction; records (reserve, publish, find,
// blocks); visibility; numbered windows; id lists; drawing and release.
#include "overlay/panel_registry.h"
#include <cstdio>
#include <cstring>
#include "combat/agent.h"
#include "combat/combat_state.h"
#include "combat/game_clock.h"
#include "foundation/heap.h"
#include "foundation/log_file.h"
#include "foundation/message_log.h"
#include "foundation/timer.h"
#include "foundation/main_state.h"
#include "overlay/panel_settings.h"
#include "stats/details_tables.h"

// --- the window kinds ------------------------------------------------------------

const PanelKindInfo panel_kinds[PANEL_KIND_COUNT] = {
    { "options", 12, 48 },  { "dps", 24, 408 },          { "skills", 24, 8 },     { "metrics", 48, 4 },
    { "squad", 228, 624 },  { "log", 20, 16488 },        { "hookerr", 0, 1 },     { "vercheck", 4, 16 },
    { "chcli", 324, 33672 }, { "bufftable", 456, 544 },  { "detail", 0, DETAIL_DATA_BYTES },
};

// Entries are zero until panel_set_callbacks fills them. A window takes its kind's entry as it
// stands when setup_of runs, so one made earlier has a null draw callback and panel_draw skips the
// call.
PanelCallbacks panel_callbacks[PANEL_KIND_COUNT];

// Static storage starts as zeros, so the pool pointers are null until panel_registry_construct
// runs; panel_set_callbacks relies on that to tell the two states apart.
static PanelRegistry process_registry;

PanelRegistry* panel_registry_get()
{
    return &process_registry;
}

// The kind of a window by its name: numbered kinds by their prefix followed
// by a digit.
static int kind_of_name(const char* name)
{
    // No name gives the same result as an unknown one: panel_window_number then answers 0 and
    // panel_options_size 0.
    if (!name)
        return -1;
    for (int k = 0; k < PANEL_KIND_COUNT; k++) {
        const char* kind = panel_kinds[k].name;
        size_t n = strlen(kind);
        // Only the first character after the prefix is tested. "chcli12" has '1' at index 5 and
        // gives PANEL_AREASTATS; plain "chcli" has its terminator there and gives -1.
        if (k == PANEL_AREASTATS || k == PANEL_AREABUFFS) {
            if (!strncmp(name, kind, n) && name[n] >= '0' && name[n] <= '9')
                return k;
        } else if (!strcmp(name, kind)) {
            return k;
        }
    }
    return -1;
}

u32 panel_options_size(const char* name)
{
    // For example "chcli7" resolves to PANEL_AREASTATS and returns 324.
    int k = kind_of_name(name);
    return k < 0 ? 0 : panel_kinds[k].params_bytes;
}

// Takes a snapshot of the kind's callbacks together with the flags. Later changes to
// panel_callbacks reach a window only through the walk in panel_set_callbacks.
static PanelSetup setup_of(u32 kind, u32 visible, u32 closable, u32 always_draw, u32 not_persisted, u32 disposable)
{
    PanelSetup s = {};
    s.callbacks = panel_callbacks[kind];
    s.visible = visible;
    s.closable = closable;
    s.always_draw = always_draw;
    s.not_persisted = not_persisted;
    s.disposable = disposable;
    return s;
}

void panel_set_callbacks(PanelRegistry* registry, u32 kind, PanelDrawCallback draw, PanelCloseCallback close,
                         PanelReleaseCallback release)
{
    if (kind >= PANEL_KIND_COUNT)
        return;
    // Stored before the walk and before the pool test, so a kind can be registered ahead of
    // construction and the windows made later still pick it up.
    panel_callbacks[kind] = { draw, close, release };
    if (!registry->panels)
        return;
    BlockPoolWalk walk;
    for (auto* p = (PanelRecord*)block_pool_first(registry->panels, &walk); p;
         p = (PanelRecord*)block_pool_next(registry->panels, &walk)) {
        // Numbered windows match by prefix, so one call updates every live window of the kind.
        // Reserved records are passed over here; they get their callbacks in panel_publish.
        if (p->in_use && kind_of_name(p->name) == (int)kind) {
            p->close = close;
            p->release = release;
            p->draw = draw; // the draw walk reads this one: last, whole
        }
    }
}

// --- construction ---------------------------------------------------------------

static void store_slot_number(void* item, u64 slot_number)
{
    *(u32*)item = (u32)slot_number;
}

// Runs for a new line in the errors log, on whichever thread wrote it, and so must not depend on
// the registry lock. It opens the window in the process registry, the only one the hook is
// installed for.
static void errors_line_added(MessageLog*)
{
    panel_open_hookerr(panel_registry_get());
}

void panel_registry_construct(PanelRegistry* registry)
{
    memset(registry, 0, sizeof *registry);
    // The pool's item callback writes the slot number into the first four bytes of a slot. In a
    // PanelRecord that is the id field, which must therefore stay the first member.
    registry->panels = block_pool_new(PANEL_RECORDS_PER_BLOCK, sizeof(PanelRecord), nullptr, store_slot_number);
    lock_init(&registry->lock);
    // List entries are plain u32 values that start out holding their own slot number;
    // panel_open_detail depends on this for the details list.
    registry->areastats_list = block_pool_new(PANEL_IDS_PER_BLOCK, sizeof(u32), nullptr, store_slot_number);
    registry->areabuffs_list = block_pool_new(PANEL_IDS_PER_BLOCK, sizeof(u32), nullptr, store_slot_number);
    registry->details_list = block_pool_new(PANEL_IDS_PER_BLOCK, sizeof(u32), nullptr, store_slot_number);

    // Visible, closable and always drawn. It is not disposable, so closing it only clears its
    // visible word and the record stays for the next opening.
    PanelSetup options = setup_of(PANEL_OPTIONS, 1, 1, 1, 0, 0);
    panel_create(registry, "options", &options);
    // The order of creation fixes the ids: "options" takes slot 0, these four take 1 to 4 and
    // "log" takes 5.
    for (u32 kind : { PANEL_SELFSTATS, PANEL_SELFSKILLS, PANEL_METRICS, PANEL_GRAPHS }) {
        PanelSetup plain = setup_of(kind, 0, 0, 0, 0, 0);
        panel_create(registry, panel_kinds[kind].name, &plain);
    }
    PanelSetup log = setup_of(PANEL_LOG, 0, 0, 1, 0, 0);
    panel_create(registry, "log", &log);
    if (registry == panel_registry_get())
        msglog_errors_added = errors_line_added;
}

// --- records ----------------------------------------------------------------------

PanelRecord* panel_reserve(PanelRegistry* registry, const char* name)
{
    auto* p = (PanelRecord*)block_pool_reuse(registry->panels, nullptr);
    // The id is read before the record is zeroed and put back after, because the slot number is
    // what panel_by_id looks a window up by.
    u32 id = p->id;
    memset(p, 0, sizeof *p);
    p->id = id;
    size_t length = strlen(name);
    // The name gets its exact length with the terminator, while title and anchor name get fixed
    // buffers that can be rewritten in place.
    p->name = (char*)heap_alloc(length + 1);
    memcpy(p->name, name, length + 1);
    p->title = (char*)heap_alloc(PANEL_TEXT_BYTES);
    p->anchor_window = (char*)heap_alloc(PANEL_TEXT_BYTES);
    p->position[0] = p->position[1] = PANEL_UNDRAWN_POSITION;
    p->release_timer = INVALID_HANDLE_VALUE;
    return p;
}

// Makes a reserved record live. With a null setup the zeros left by panel_reserve stand: no
// callbacks, hidden and every flag off.
void panel_publish(PanelRecord* panel, const PanelSetup* setup)
{
    if (setup) {
        panel->draw = setup->callbacks.draw;
        panel->close = setup->callbacks.close;
        panel->release = setup->callbacks.release;
        panel->visible = setup->visible;
        panel->closable = setup->closable;
        panel->always_draw = setup->always_draw;
        panel->not_persisted = setup->not_persisted;
        panel->disposable = setup->disposable;
    }
    // Windows are made on other threads too: a walk that sees the record live
    // must see its callbacks.
    MemoryBarrier();
    // The last write: panel_find, panel_by_id and panel_draw all ignore the record while this word
    // is 0.
    InterlockedExchange((volatile LONG*)&panel->in_use, 1);
}

// Suits windows whose blocks need no preparation. Where data must be in place before the first
// draw, the caller reserves, fills and publishes in separate steps, as panel_make_numbered does.
PanelRecord* panel_create(PanelRegistry* registry, const char* name, const PanelSetup* setup)
{
    PanelRecord* p = panel_reserve(registry, name);
    panel_publish(p, setup);
    return p;
}

PanelRecord* panel_find(PanelRegistry* registry, const char* name)
{
    BlockPoolWalk walk;
    // Walks from the last slot backwards, so if two live windows share a name the one in the later
    // slot is returned.
    for (auto* p = (PanelRecord*)block_pool_last(registry->panels, &walk); p;
         p = (PanelRecord*)block_pool_prev(registry->panels, &walk)) {
        if (p->in_use && p->name && !strcmp(p->name, name))
            return p;
    }
    return nullptr;
}

PanelRecord* panel_by_id(PanelRegistry* registry, u32 id)
{
    auto* p = (PanelRecord*)block_pool_at(registry->panels, id);
    // A slot can exist while its window is only reserved or already released; both give null, so a
    // stale id in a list is harmless as long as the caller tests the result.
    return p && p->in_use ? p : nullptr;
}

void panel_remove(PanelRegistry* registry, PanelRecord* panel)
{
    // Gives back only the slot. Strings, blocks and callbacks are not touched; release_panel deals
    // with those before it makes the same pool call.
    block_pool_remove(registry->panels, panel);
}

// Grows a block and keeps its contents; it does not shrink one. A block of 544 bytes asked for 456
// is returned as it is. A growing call frees the old block, so pointers into it from an earlier
// call must be fetched again.
static u8* grow_block(u8** block, u64* size, u64 n)
{
    if (*size < n) {
        // The old bytes are copied and the record is switched to the new block before the old one
        // is freed, so the record does not point at freed memory in between.
        auto* grown = (u8*)heap_alloc(n);
        if (*block)
            memcpy(grown, *block, *size);
        u8* old = *block;
        *block = grown;
        *size = n;
        heap_free(old);
    }
    return *block;
}

u8* panel_params(PanelRecord* panel, u64 n)
{
    return grow_block(&panel->params, &panel->params_size, n);
}

u8* panel_data(PanelRecord* panel, u64 n)
{
    return grow_block(&panel->data, &panel->data_size, n);
}

// --- visibility ---------------------------------------------------------------------

static u8* visible_byte(PanelRecord* panel, u32 byte)
{
    // Byte 1 is bits 8 to 15 of the word on Windows' little-endian processors: a window shown only
    // on PvE maps holds 0x000100, and setting its WvW byte as well gives 0x010100.
    return (u8*)&panel->visible + byte;
}

static void toggle_byte(PanelRecord* panel, u32 byte)
{
    // Changes one byte and leaves its neighbours, so the PvE and WvW choices stay independent. Any
    // non-zero value counts as set and becomes 0.
    u8* b = visible_byte(panel, byte);
    *b = *b ? 0 : 1;
}

void panel_toggle(PanelRecord* panel)
{
    // Tests bit 0 but writes the whole word, so it fits windows that use the open byte; a word of
    // 0x000100 would become 1 and lose its PvE byte.
    panel->visible = (panel->visible & 1) ? 0 : 1;
}

// Clears the whole visible word and stops at the first match, so one key press closes one window.
// A disposable window is not released here; the next panel_draw sees the zero and does that.
u32 panel_close_first(PanelRegistry* registry)
{
    BlockPoolWalk walk;
    for (auto* p = (PanelRecord*)block_pool_last(registry->panels, &walk); p;
         p = (PanelRecord*)block_pool_prev(registry->panels, &walk)) {
        // A window without its drawing code is invisible: closing it would
        // spend the key on nothing the user sees.
        if (p->in_use && p->closable && p->visible && p->draw) {
            p->visible = 0;
            return 1;
        }
    }
    return 0;
}

// --- numbered windows --------------------------------------------------------------

u32 panel_window_number(const PanelRecord* panel)
{
    // The number lies in the runtime block at an offset that depends on the kind, so the kind has
    // to be found from the name first.
    int kind = kind_of_name(panel->name);
    u64 offset;
    if (kind == PANEL_AREASTATS)
        offset = AREASTATS_DATA_WINDOW_NUMBER;
    else if (kind == PANEL_AREABUFFS)
        offset = AREABUFFS_DATA_WINDOW_NUMBER;
    else
        return 0;
    // A record without its full block yet reads as 0, the same answer as for a window that has no
    // number.
    if (!panel->data || panel->data_size < offset + 4)
        return 0;
    u32 number;
    memcpy(&number, panel->data + offset, 4);
    return number;
}

static void store_u32(u8* data, u64 offset, u32 value)
{
    memcpy(data + offset, &value, 4);
}

static void store_pointer(u8* data, u64 offset, const void* value)
{
    memcpy(data + offset, &value, sizeof value);
}

// Makes numbered window n of a kind: loads its section first, so that it is
// visible only as far as the section says, then blocks, list entry and
// callbacks; live last.
PanelRecord* panel_make_numbered(PanelRegistry* registry, u32 kind, u32 n, const char* section_id,
                                 const wchar_t* file)
{
    char name[32];
    // The name counts from 0 and the stored window number from 1: n = 2 of PANEL_AREASTATS is
    // named "chcli2" and gets number 3.
    snprintf(name, sizeof name, "%s%u", panel_kinds[kind].name, n);
    PanelRecord* p = panel_reserve(registry, name);
    if (!file)
        file = main_state_get()->settings_file_path;
    // With neither a given file nor a settings path nothing is loaded, and the visible word stays
    // 0 from panel_reserve.
    if (file)
        settings_load_panel_section(p, section_id ? section_id : name, file);
    // Comes after the load so that options already read are kept and only extended to the kind's
    // full size.
    panel_params(p, panel_kinds[kind].params_bytes);
    u8* data = panel_data(p, panel_kinds[kind].data_bytes);
    if (kind == PANEL_AREASTATS) {
        store_u32(data, AREASTATS_DATA_WINDOW_NUMBER, n + 1);
        // The id enters the list before the window is live. List readers that go through
        // panel_by_id get null for it until panel_publish has run.
        panel_list_add(registry->areastats_list, p->id);
    } else {
        store_u32(data, AREABUFFS_DATA_WINDOW_NUMBER, n + 1);
        // These pointers lead into the record's own visible word, so the data block sees each
        // toggle at once. They hold only while the record occupies this slot.
        store_pointer(data, AREABUFFS_DATA_PVE_BYTE, visible_byte(p, PANEL_PVE_BYTE));
        store_pointer(data, AREABUFFS_DATA_WVW_BYTE, visible_byte(p, PANEL_WVW_BYTE));
        panel_list_add(registry->areabuffs_list, p->id);
    }
    // The loaded visible word is handed through the setup because panel_publish overwrites the
    // field. Closable is 0, so panel_close_first passes numbered windows by.
    PanelSetup setup = setup_of(kind, p->visible, 0, 0, 0, 0);
    panel_publish(p, &setup);
    return p;
}

static PanelRecord* find_numbered(PanelRegistry* registry, u32 kind, u32 n)
{
    char name[32];
    snprintf(name, sizeof name, "%s%u", panel_kinds[kind].name, n);
    return panel_find(registry, name);
}

static void rebuild_areabuffs_now(PanelRecord* p)
{
    // The size test needs 488 + 8 = 496 bytes, which the kind's 544-byte block satisfies; a window
    // without its block is left alone.
    if (p->data && p->data_size >= AREABUFFS_DATA_LAST_REBUILD + 8)
        memset(p->data + AREABUFFS_DATA_LAST_REBUILD, 0, 8);
}

// The options window's switch: toggles the byte of the current map kind, and
// nothing on a map that is neither.
static PanelRecord* open_numbered(PanelRegistry* registry, u32 kind, u32 n)
{
    PanelRecord* p = find_numbered(registry, kind, n);
    // A window made here is not toggled as well: whether it shows comes from its saved section
    // alone.
    if (!p)
        return panel_make_numbered(registry, kind, n, nullptr, nullptr);
    CombatState* cs = combat_state_get();
    if (cs->map_pve)
        toggle_byte(p, PANEL_PVE_BYTE);
    else if (cs->map_wvw)
        toggle_byte(p, PANEL_WVW_BYTE);
    if (kind == PANEL_AREABUFFS)
        rebuild_areabuffs_now(p);
    return p;
}

// The hotkey: the WvW byte on WvW maps, the PvE byte everywhere else.
static void toggle_numbered(PanelRegistry* registry, u32 kind, u32 n)
{
    // Shares its lookup and creation with open_numbered and differs in the map test: on a map that
    // is neither kind this one still flips the PvE byte.
    PanelRecord* p = find_numbered(registry, kind, n);
    if (!p) {
        panel_make_numbered(registry, kind, n, nullptr, nullptr);
        return;
    }
    toggle_byte(p, combat_state_get()->map_wvw ? PANEL_WVW_BYTE : PANEL_PVE_BYTE);
    if (kind == PANEL_AREABUFFS)
        rebuild_areabuffs_now(p);
}

PanelRecord* panel_open_areastats(PanelRegistry* registry, u32 n)
{
    return open_numbered(registry, PANEL_AREASTATS, n);
}

PanelRecord* panel_open_areabuffs(PanelRegistry* registry, u32 n)
{
    return open_numbered(registry, PANEL_AREABUFFS, n);
}

void panel_toggle_areastats(PanelRegistry* registry, u32 n)
{
    toggle_numbered(registry, PANEL_AREASTATS, n);
}

void panel_toggle_areabuffs(PanelRegistry* registry, u32 n)
{
    toggle_numbered(registry, PANEL_AREABUFFS, n);
}

void (*panel_hookerr_opened)(PanelRegistry* registry);

// Error lines come from any thread, some holding the agent-list lock, which
// comes after the registry lock: the window is made under a lock of its own.
static CRITICAL_SECTION hookerr_lock;
// 0 means not made, 1 being made by one thread, 2 ready. Zero-initialised storage makes the lock
// usable without a start-up call.
static volatile LONG hookerr_lock_made;

static void hookerr_lock_enter()
{
    // Exactly one caller changes 0 to 1 and initialises the lock; the others must not enter it
    // before the state reads 2.
    if (InterlockedCompareExchange(&hookerr_lock_made, 1, 0) == 0) {
        lock_init(&hookerr_lock);
        InterlockedExchange(&hookerr_lock_made, 2);
    }
    // Exchanging 2 for 2 changes nothing and serves as an atomic read; waiting threads yield until
    // the first one has finished.
    while (InterlockedCompareExchange(&hookerr_lock_made, 2, 2) != 2)
        SwitchToThread();
    lock_enter(&hookerr_lock);
}

PanelRecord* panel_open_hookerr(PanelRegistry* registry)
{
    hookerr_lock_enter();
    // Search and creation happen under one lock because a reserved record is invisible to
    // panel_find: without it two threads could each add a "hookerr" window.
    PanelRecord* p = panel_find(registry, "hookerr");
    if (!p)
        p = panel_reserve(registry, "hookerr");
    PanelSetup setup = setup_of(PANEL_HOOKERR, 1, 0, 1, 1, 0);
    panel_data(p, panel_kinds[PANEL_HOOKERR].data_bytes);
    // panel_find returns live records only, so an in-use word of 0 means the record was reserved
    // just above.
    if (!p->in_use) {
        panel_publish(p, &setup);
    } else {
        p->always_draw = 1;
        p->not_persisted = 1;
        // Reopens the window by setting bit 0 and keeps the other bits. The draw callback is
        // replaced only by a non-null one, so a working window is not blanked.
        p->visible |= 1;
        if (setup.callbacks.draw)
            p->draw = setup.callbacks.draw;
    }
    // Runs on new and reopened windows alike, with the hook-errors lock still held.
    if (panel_hookerr_opened)
        panel_hookerr_opened(registry);
    lock_leave(&hookerr_lock);
    return p;
}

void (*panel_detail_fill)(PanelRecord* panel, AgentRecord* agent, PanelRecord* source, PanelRecord* opener,
                          u32 is_new);

PanelRecord* panel_open_detail(PanelRegistry* registry, AgentRecord* agent, PanelRecord* source, PanelRecord* opener)
{
    // The agent's own pointer decides between new and existing, so an agent has at most one
    // details window whatever other windows share the name.
    auto* p = (PanelRecord*)agent->details_window;
    u32 is_new = !p;
    if (is_new)
        p = panel_reserve(registry, panel_kinds[PANEL_DETAIL].name);
    u8* data = panel_data(p, panel_kinds[PANEL_DETAIL].data_bytes);
    // Binding happens once, ahead of panel_detail_fill, which can then count on a bound block.
    if (is_new && data)
        detail_data_bind((DetailData*)data, agent);
    if (!source) {
        BlockPoolWalk walk;
        // The first list entry is the lowest-numbered window once panel_lists_sort has run. An
        // empty list or a dead id leaves the source null.
        auto* first = (u32*)block_pool_first(registry->areastats_list, &walk);
        source = first ? panel_by_id(registry, *first) : nullptr;
    }
    // A source without an options block has nothing to take options from and is passed on as none.
    if (source && !source->params)
        source = nullptr;
    if (panel_detail_fill)
        panel_detail_fill(p, agent, source, opener, is_new);
    if (is_new) {
        // The entry keeps its slot number until the id is written over it;
        // the window is numbered by it, and the close writes it back.
        auto* entry = (u32*)block_pool_reuse(registry->details_list, nullptr);
        if (entry && data) {
            ((DetailData*)data)->list_node = entry;
            ((DetailData*)data)->list_slot = *entry;
        }
        if (entry)
            *entry = p->id;
        agent->details_window = p;
        PanelSetup setup = setup_of(PANEL_DETAIL, 1, 1, 0, 1, 1);
        panel_publish(p, &setup);
    }
    // Set for a reopened window too, and after publishing, so that a new window is already live
    // when the request is seen.
    combat_state_get()->refresh_request = 1;
    return p;
}

// --- id lists ----------------------------------------------------------------------

void panel_list_add(BlockPool* list, u32 id)
{
    block_pool_push(list, &id);
}

int panel_list_remove(BlockPool* list, u32 id)
{
    // Held over both search and removal, so the entry that matched is still the one removed.
    block_pool_lock(list);
    int removed = 0;
    BlockPoolWalk walk;
    for (auto* e = (u32*)block_pool_first(list, &walk); e; e = (u32*)block_pool_next(list, &walk)) {
        if (*e == id) {
            // Only the first match goes, and the walk ends there instead of stepping on from a
            // removed entry. An id not in the list returns 0.
            removed = block_pool_remove(list, e);
            break;
        }
    }
    block_pool_unlock(list);
    return removed;
}

u32 panel_list_contains(BlockPool* list, u32 id)
{
    BlockPoolWalk walk;
    for (auto* e = (u32*)block_pool_first(list, &walk); e; e = (u32*)block_pool_next(list, &walk)) {
        if (*e == id)
            return 1;
    }
    return 0;
}

// qsort has no context: the registry being sorted.
static PanelRegistry* sorting_registry;

static u32 number_of_entry(const void* entry_pointer)
{
    // The sort hands over pointers to item pointers, hence two dereferences to reach the id. An id
    // without a live window counts as 0 and sorts ahead of windows numbered from 1.
    u32 id = **(const u32* const*)entry_pointer;
    PanelRecord* p = panel_by_id(sorting_registry ? sorting_registry : panel_registry_get(), id);
    return p ? panel_window_number(p) : 0;
}

static int compare_numbers(u32 a, u32 b)
{
    // Compared rather than subtracted: 0 - 2147483649 in 32 bits wraps to 2147483647, which would
    // put the smaller number last.
    return a < b ? -1 : a > b ? 1 : 0;
}

int areastats_list_order_cmp(const void* a, const void* b)
{
    return compare_numbers(number_of_entry(a), number_of_entry(b));
}

int areabuffs_list_order_cmp(const void* a, const void* b)
{
    return compare_numbers(number_of_entry(a), number_of_entry(b));
}

void panel_lists_sort(PanelRegistry* registry)
{
    sorting_registry = registry;
    block_pool_sort(registry->areastats_list, areastats_list_order_cmp);
    block_pool_sort(registry->areabuffs_list, areabuffs_list_order_cmp);
    sorting_registry = nullptr;
}

// --- drawing and release -----------------------------------------------------------

// The windows' and the extensions' frame argument: the game shows its UI
// and the local player is in the world (not loading into it).
static void frame_state_from_game(u32* ui_allowed, u32* in_combat)
{
    CombatState* cs = combat_state_get();
    // Without the live table there is no agent to look up, so both answers are 0 and only windows
    // drawn regardless of the UI state appear.
    if (!cs->live_table) {
        *ui_allowed = *in_combat = 0;
        return;
    }
    // The self agent may be null or the placeholder none_agent; in both cases the player counts as
    // out of combat.
    AgentRecord* self = combat_self_agent(cs);
    *ui_allowed = game_state_allows_ui() != 0;
    *in_combat = self && self != cs->none_agent && self->in_combat;
}

void (*panel_frame_state)(u32* ui_allowed, u32* in_combat) = frame_state_from_game;

// The window's release callback runs first because it may still read the blocks. It must leave
// params, data and the copy itself to the frees that follow.
void panel_release_callback(void* job)
{
    auto* copy = (PanelRecord*)job;
    if (copy->release)
        copy->release(copy);
    heap_free(copy->params);
    heap_free(copy->data);
    heap_free(copy);
}

// A closed disposable window leaves the registry now; its blocks stay for
// 10 s with a copy of the record, for readers that took them before.
static void release_panel(PanelRegistry* registry, PanelRecord* panel)
{
    lock_enter(&registry->lock);
    MainState* ms = main_state_get();
    // Saved before the close callback runs, while name and options are still whole.
    if (!panel->not_persisted && ms->settings_file_path)
        settings_save_panel(panel, ms->settings_file_path);
    if (panel->close)
        panel->close(panel);
    // Taken after the close callback, so that whatever it changed in the record, such as a block
    // pointer, carries over to the delayed free.
    auto* copy = (PanelRecord*)heap_alloc(sizeof(PanelRecord));
    *copy = *panel;
    // The strings go now: the copy must not point at them.
    copy->name = copy->title = copy->anchor_window = nullptr;
    copy->in_use = 0;
    copy->release_timer = INVALID_HANDLE_VALUE; // the timer deletes itself
    u32 id = panel->id;
    // Taken out of use before anything is freed, so lookups from here on no longer return the
    // record.
    InterlockedExchange((volatile LONG*)&panel->in_use, 0);
    heap_free(panel->name);
    heap_free(panel->title);
    heap_free(panel->anchor_window);
    memset(panel, 0, sizeof *panel);
    // The slot number must outlive the zeroing, since panel_reserve reads it back when the slot is
    // used again.
    panel->id = id;
    // The copy now owns params and data, and the timer callback is what frees them.
    if (!timer_once(PANEL_RELEASE_DELAY_MS, panel_release_callback, copy))
        logfile_printf("error: no timer for the release of window %u, its blocks are kept", id);
    lock_leave(&registry->lock);
    // The slot is offered for reuse last, once the record is cleared; earlier, a new window's
    // fields could be wiped by the zeroing above.
    block_pool_remove(registry->panels, panel);
}

void panel_draw(PanelRegistry* registry, PanelRecord* panel, u32 ui_allowed, u32 in_combat)
{
    MainState* ms = main_state_get();
    // The frame counter makes repeated calls harmless: panel_draw_walk reaches Area Stats windows
    // twice and the second call returns here.
    if (!panel->in_use || panel->last_drawn == ms->present_count)
        return;
    panel->last_drawn = ms->present_count;
    const SettingsBlock& s = ms->settings;
    // The cleared value also goes to the draw callback, so a window drawn regardless still learns
    // that the UI is not allowed.
    if (s.hide_in_combat && in_combat)
        ui_allowed = 0;
    // With show_in_combat set, in_combat 0 and ui_allowed 1, the first part is 0 and only the two
    // always-draw flags can show the window. The visible word is not tested here, so callbacks run
    // for hidden windows too.
    int shown = (ui_allowed && !(s.show_in_combat && !in_combat)) || s.always_draw_windows || panel->always_draw;
    // Read once, so the pointer tested is the pointer called even if panel_set_callbacks replaces
    // it meanwhile.
    PanelDrawCallback draw = panel->draw;
    if (shown && draw)
        draw(panel, ui_allowed, in_combat);
    // Tested after drawing, so a window closed by its own draw callback goes in the same frame,
    // and tested even when nothing was drawn. The caller must not use the record as that window
    // afterwards.
    if (panel->disposable && panel->visible == 0)
        release_panel(registry, panel);
}

void panel_draw_walk(PanelRegistry* registry, u32 ui_allowed, u32 in_combat)
{
    // Stops at 0 instead of wrapping: a value of 2 lasts for this walk and the next.
    if (registry->names_in_titles)
        registry->names_in_titles--;
    if (registry->numbers_in_titles)
        registry->numbers_in_titles--;
    BlockPoolWalk walk;
    for (auto* e = (u32*)block_pool_first(registry->areastats_list, &walk); e;
         e = (u32*)block_pool_next(registry->areastats_list, &walk)) {
        // Ids whose window is not live are skipped.
        if (PanelRecord* p = panel_by_id(registry, *e))
            panel_draw(registry, p, ui_allowed, in_combat);
    }
    // Covers the whole pool, numbered windows included; those drawn in the first loop are stopped
    // by their last_drawn value.
    for (auto* p = (PanelRecord*)block_pool_last(registry->panels, &walk); p;
         p = (PanelRecord*)block_pool_prev(registry->panels, &walk))
        panel_draw(registry, p, ui_allowed, in_combat);
}

void panel_draw_all(PanelRegistry* registry)
{
    // These zeros are the result when panel_frame_state is null: the walk still runs, lowering
    // countdowns and releasing closed windows.
    u32 ui_allowed = 0, in_combat = 0;
    if (panel_frame_state)
        panel_frame_state(&ui_allowed, &in_combat);
    panel_draw_walk(registry, ui_allowed, in_combat);
}
