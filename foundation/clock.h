#pragma once
#include "foundation/types.h"

// The millisecond tick of events and timers: timeGetTime extended to 64 bits,
// so that deadlines and fight times survive its 49.7-day wrap.
u64 tick_now();
// Extends one 32-bit reading against the last one seen (exposed for tests).
u64 tick_extend(u32 reading);
