#include "tests/support/test_support.h"
#include "foundation/clock.h"
#include "foundation/fault_guard.h"
#include "foundation/heap.h"

void test_process_attach()
{
    heap_init();
    fault_guard_init();
    clock_attach();
    sleep_resolve();
}
