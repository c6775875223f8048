/*
 * Records this module and its process first, readies the lock, heap, clock and random seed, then
 * reads the two image ranges, host executable and own module.
 */
#include "addon/module_attach.h"
#include "foundation/clock.h"
#include "foundation/digest.h"
#include "foundation/heap.h"
#include "host/module_lock.h"

void module_attach(HMODULE module)
{
    if (own_module)
        return;
    own_module = module;
    process_handle = GetCurrentProcess();
    module_lock_init();
    heap_init();
    clock_attach();
    random_seed();
    // Zeroed beforehand, so a failed query passes on base 0 and size 0.
    MODULEINFO game = {};
    K32GetModuleInformation(process_handle, GetModuleHandleA(nullptr), &game, sizeof game);
    K32GetModuleInformation(process_handle, module, &own_module_info, sizeof own_module_info);
    module_set_game_image((u64)game.lpBaseOfDll, game.SizeOfImage);
}
