#include <windows.h>
#include "foundation/fault_guard.h"
#include "addon/module_attach.h"
#include "host/proxy_libraries.h"
#include "host/trampoline.h"
#include "addon/composition_root.h"

// The first trigger connects the layers, then starts the system; under the
// loader lock nothing but records may be made.
static void connect_and_start()
{
    composition_root_connect();
    if (proxy_host_startup && proxy_host_startup != connect_and_start)
        proxy_host_startup();
}

// Module attach does as little as it can: the loader lock is held here, so no
// thread, hook or file is made; start-up happens on the first trigger.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    // Unloaded while the process goes on (reserved is null): nothing may call
    // into this module's code afterwards.
    if (reason == DLL_PROCESS_DETACH && !reserved) {
        fault_guard_release();
        code_write_release();
    }
    if (reason == DLL_PROCESS_ATTACH && !own_module) {
        DisableThreadLibraryCalls(instance);
        module_attach(instance);
        fault_guard_init();
        proxy_host_startup = connect_and_start;
    }
    return TRUE;
}
