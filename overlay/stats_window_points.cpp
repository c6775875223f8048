// Sections: visibility; lists and locks; connection.
#include "overlay/stats_window_points.h"
#include "combat/combat_state.h"
#include "foundation/block_pool.h"
#include "foundation/heap.h"
#include "overlay/panel_registry.h"
#include "stats/stats_refresh.h"

// --- visibility ------------------------------------------------------------------

static u32 shown_on_current_map(const PanelRecord* panel)
{
    // The word `visible` is read as bytes, one flag per map kind. With only the PANEL_PVE_BYTE
    // flag set on a WvW map this gives 0, while is_open, which tests the whole word, gives 1.
    CombatState* cs = combat_state_get();
    const u8* bytes = (const u8*)&panel->visible;
    if (cs->map_pve && bytes[PANEL_PVE_BYTE])
        return 1;
    if (cs->map_wvw && bytes[PANEL_WVW_BYTE])
        return 1;
    return 0;
}

u32 areastats_is_visible(const PanelRecord* panel)
{
    return shown_on_current_map(panel);
}

u32 areabuffs_is_visible(const PanelRecord* panel)
{
    return shown_on_current_map(panel);
}

// --- lists and locks -------------------------------------------------------------

static BlockPool* list_of(u32 list)
{
    PanelRegistry* r = panel_registry_get();
    switch (list) {
    case STATS_LIST_AREASTATS: return r->areastats_list;
    case STATS_LIST_AREABUFFS: return r->areabuffs_list;
    case STATS_LIST_DETAILS: return r->details_list;
    }
    // Null for an unknown list number. The callers below test for null and then count nothing,
    // list nothing or skip the lock.
    return nullptr;
}

// The registry is made at start-up before the tick threads; until then (a
// process without the overlay) it has no lock to take and no windows.
static int registry_made()
{
    return panel_registry_get()->panels != nullptr;
}

// Lock and unlock repeat the same registry_made test, so they pair up only if its answer does not
// change between the two calls.
static void registry_lock()
{
    if (registry_made())
        lock_enter(&panel_registry_get()->lock);
}

static void registry_unlock()
{
    if (registry_made())
        lock_leave(&panel_registry_get()->lock);
}

// Takes the details pool's own lock, not the registry's. Both halves look the list up anew, so it
// must not be replaced in between.
static void details_lock()
{
    if (BlockPool* l = list_of(STATS_LIST_DETAILS))
        block_pool_lock(l);
}

static void details_unlock()
{
    if (BlockPool* l = list_of(STATS_LIST_DETAILS))
        block_pool_unlock(l);
}

static u32 list_count(u32 list)
{
    BlockPool* l = list_of(list);
    return l ? block_pool_count(l) : 0;
}

static u32 list_windows(u32 list, PanelRecord** out, u32 capacity)
{
    BlockPool* l = list_of(list);
    if (!l)
        return 0;
    // n counts records written, not ids walked: an id without a record takes no place in `out`.
    // With capacity 2 and ids 5, 6, 7, where 6 has no record, out gets 5 and 7. A result equal to
    // capacity may mean that ids were left over.
    u32 n = 0;
    BlockPoolWalk walk;
    for (auto* id = (u32*)block_pool_first(l, &walk); id && n < capacity; id = (u32*)block_pool_next(l, &walk))
        if (PanelRecord* p = panel_by_id(panel_registry_get(), *id))
            out[n++] = p;
    return n;
}

static u32 list_contains(u32 list, PanelRecord* panel)
{
    BlockPool* l = list_of(list);
    // in_use is tested before the id, so a record not in use counts as absent even if its id is
    // still listed.
    return l && panel->in_use && panel_list_contains(l, panel->id);
}

static u8* params(PanelRecord* panel, u64 n) { return panel_params(panel, n); }
static u8* data(PanelRecord* panel, u64 n) { return panel_data(panel, n); }
static u32 is_open(PanelRecord* panel) { return panel->visible != 0; }
// This and the next wrapper adapt the public const signature to the non-const one used by the
// other entries.
static u32 areastats_visible(PanelRecord* panel) { return areastats_is_visible(panel); }
static u32 areabuffs_visible(PanelRecord* panel) { return areabuffs_is_visible(panel); }

// --- connection -------------------------------------------------------------------

void stats_window_points_connect()
{
    StatsWindowPoints& p = stats_window_points;
    p.registry_lock = registry_lock;
    p.registry_unlock = registry_unlock;
    p.details_lock = details_lock;
    p.details_unlock = details_unlock;
    p.list_count = list_count;
    p.list_windows = list_windows;
    p.list_contains = list_contains;
    p.params = params;
    p.data = data;
    p.is_open = is_open;
    p.areastats_is_visible = areastats_visible;
    p.areabuffs_is_visible = areabuffs_visible;
}
