#include <windows.h>
#include "foundation/clock.h"
#include "foundation/digest.h"
#include "foundation/fault_guard.h"
#include "foundation/heap.h"
#include "host/module_lock.h"
#include "host/trampoline.h"

// Module attach does as little as it can: the loader lock is held here, so no
// thread, hook or file is made; start-up happens on the first trigger.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    // Unloaded while the process goes on (reserved is null): nothing may call
    // into this module's code afterwards.
    if (reason == DLL_PROCESS_DETACH && !reserved)
        fault_guard_release();
    if (reason == DLL_PROCESS_DETACH && !reserved)
        code_write_release();
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        heap_init();
        clock_attach();
        fault_guard_init();
        random_seed();
        module_lock_init();
    }
    return TRUE;
}
