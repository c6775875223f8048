/*
 * Provides the shared lock, created at most once through an atomic flag.
 */
#include "host/module_lock.h"
#include "foundation/heap.h"

CRITICAL_SECTION module_lock;
static volatile LONG module_lock_made;

void module_lock_init()
{
    if (InterlockedCompareExchange(&module_lock_made, 1, 0) == 0)
        lock_init(&module_lock);
}
