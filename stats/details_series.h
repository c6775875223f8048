#pragma once
// The graph series of a details window: damage per second (all and against
// the target), the coverage of a chosen buff, the hits of a chosen skill and
// the damage to a chosen target, binned over the shown range and swapped in
// under the agent's own lock.
#include "foundation/types.h"
#include "stats/details_data.h"

void detail_damage_series(DetailData* d);
void detail_buff_series(DetailData* d);
void detail_skill_series(DetailData* d);
void detail_target_series(DetailData* d);
// The damage graph and the skill, buff and target graphs of what is chosen,
// in one walk.
void detail_all_series(DetailData* d);
void detail_series_free(DetailData* d);

// Bins of the damage and buff graphs for a range of `seconds` whole seconds
// and a graph `width` pixels wide (narrower than 4 counts as 4).
struct DetailBins {
    u32 seconds; // the range, at least 2
    u32 length;  // seconds per bin
    u32 count;
};
DetailBins detail_bins(u64 start, u64 end, i32 width);
// Spreads `amount` ms of a buff starting at x (in bins from the range's
// start) over bins[0..n): at most 1 per bin, only bins inside, stopping at n.
void detail_spread_buff(f32* bins, u32 n, f64 x, f64 amount_ms, u32 bin_seconds, f32 sign);
