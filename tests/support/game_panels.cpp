/*
 * Looks a panel up by copying each pool block and its arrays out of the game, since pointers found
 * there mean nothing in this process.
 */
#include "tests/support/game_panels.h"
#include <cstring>
#include <vector>
#include "foundation/block_pool.h"

bool find_panel(RunningGame& game, const PanelRegistry& registry, const char* name, PanelRecord* out)
{
    BlockPool pool;
    if (!game.read(registry.panels, &pool, sizeof pool))
        return false;
    PoolBlock block;
    for (PoolBlock* at = pool.oldest; at && game.read(at, &block, sizeof block); at = block.newer) {
        std::vector<PanelRecord> items(block.slot_count);
        std::vector<u8> in_use(block.slot_count + 1);
        if (!game.read(block.items, items.data(), items.size() * sizeof(PanelRecord)) ||
            !game.read(block.in_use, in_use.data(), in_use.size()))
            return false;
        for (u32 i = 0; i < block.slot_count; i++) {
            // The name read includes its terminator, so "log" does not match "logs". With 16 bytes
            // here, `name` can have at most 15 characters.
            char text[16] = {};
            if (!in_use[i] || !items[i].in_use || !game.read(items[i].name, text, strlen(name) + 1))
                continue;
            if (!strcmp(text, name)) {
                *out = items[i];
                return true;
            }
        }
    }
    return false;
}
