#pragma once
// Connects the statistics pass to the overlay's windows: the registry's lists
// and lock, the windows' blocks and their visibility on the current map kind.
#include "foundation/types.h"

struct PanelRecord;

void stats_window_points_connect();
// 1 when an Area Stats window is shown for the current map kind; the
// statistics pass rebuilds only such windows.
u32 areastats_is_visible(const PanelRecord* panel);
// 1 when the Area Buffs window is shown for the current map kind (its PvE byte
// on a PvE map, its WvW byte on a WvW map); the pass rebuilds only such
// windows' rows.
u32 areabuffs_is_visible(const PanelRecord* panel);
