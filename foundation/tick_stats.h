#pragma once
#include "foundation/types.h"

// Load figures of one tick thread, written by that thread and read by the
// metrics window without a lock.
struct TickThreadStats {
    u64 next_second_mark; // millisecond tick at which the current second began
    u64 last_work_us;
    u32 passes_this_second;
    u32 passes_last_second;
    u64 passes_total;
};
