/*
 * Holds the process-wide records and derives addresses counted back from the game range's end.
 */
#include "host/module_records.h"

HMODULE own_module;
HANDLE process_handle;
MODULEINFO own_module_info;
u64 game_code_start;
u64 game_code_size;

void module_set_game_image(u64 base, u64 image_size)
{
    game_code_start = base;
    game_code_size = image_size;
    // The scan and the markers skip the headers' page.
    if (base) {
        game_code_start += 0x1000;
        game_code_size -= 0x1000;
    }
}

u8* game_image_marker()
{
    // Start plus size is still base + image_size, since the page moves between them.
    return (u8*)(game_code_start + game_code_size - 17);
}

u8* game_image_record_block()
{
    return (u8*)(game_code_start + game_code_size - 100);
}
