#pragma once
// The profession and elite-specialisation icons: 36 PNGs built into the
// module (resources of type "PNG"), each replaceable by a file of the same
// name in the add-on folder's "icons" folder. Every icon is converted to
// 32-bit BGRA and becomes a Direct3D 11 shader-resource view, usable as a
// Dear ImGui texture id.
#include <windows.h>
#include "foundation/types.h"

struct MainState;
struct ID3D11ShaderResourceView;

enum {
    ICON_COUNT = 36,
    ICON_TABLE_EXTRA = 11,    // entries beyond the elite bound: 0, the professions, the offset 10
    ICON_MAX_SIDE = 512,      // wider or taller images are refused
};

struct IconEntry {
    const char* name; // file name without ".png"
    u32 resource_id;
    u32 table_entry;
};
// In loading order: each profession's icon, then its three elites.
extern const IconEntry icon_entries[ICON_COUNT];

// Loads one icon into the slot; the slot stays null on any failure. An image
// that is there but cannot be used gives an error line. The result is an
// HRESULT that callers may ignore.
HRESULT overlay_load_icon(MainState* ms, u32 resource_id, ID3D11ShaderResourceView** slot, const char* name);
// Once the elite bound is known: the zero-filled table of (bound + 11)
// entries with the 36 icons loaded. Returns 1 when the table exists.
u32 overlay_icons_make(MainState* ms, u32 elite_bound);
