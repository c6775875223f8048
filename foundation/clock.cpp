#include "foundation/clock.h"
#include <windows.h>
#include <mmsystem.h>

// High 32 bits: wraps seen; low 32 bits: the last reading. One 64-bit word, so
// that any thread can extend a reading with a compare-and-swap.
static volatile u64 tick_state;

u64 tick_extend(u32 reading)
{
    u64 seen = __atomic_load_n(&tick_state, __ATOMIC_ACQUIRE);
    for (;;) {
        u32 last = (u32)seen;
        u64 wraps = seen >> 32;
        // A reading far below the last one is a wrap; one slightly below is an
        // older reading from a racing thread and belongs to the same epoch.
        // A reading far above it is an older reading from before the last wrap.
        if (reading < last && last - reading > 0x80000000u)
            wraps++;
        else if (reading < last)
            return (wraps << 32) | reading;
        else if (reading - last > 0x80000000u && wraps > 0)
            return ((wraps - 1) << 32) | reading;
        u64 next = (wraps << 32) | reading;
        if (__atomic_compare_exchange_n(&tick_state, &seen, next, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return next;
    }
}

u64 tick_now()
{
    return tick_extend(timeGetTime());
}
