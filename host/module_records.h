#pragma once
// What module attach records for the whole process: the own module, the
// process handle and the game image's code range, with the places in that
// image where a running copy marks itself and publishes its records. Read by
// every layer; written once by module attach (addon/module_attach.h).
#include <windows.h>
#include <psapi.h>
#include "foundation/types.h"

extern HMODULE own_module;          // non-null once the attach ran
extern HANDLE process_handle;       // the GetCurrentProcess pseudo-handle
extern MODULEINFO own_module_info;  // base, image size, entry point of the own module
extern u64 game_code_start;         // the executable's base + 0x1000 (the headers' page skipped)
extern u64 game_code_size;          // its SizeOfImage - 0x1000

// Points the game code range at another image (base and SizeOfImage, as the
// attach reads them for the executable): tests that stand a mapped image in
// for the game.
void module_set_game_image(u64 base, u64 image_size);

// The 8 bytes 17 before the end of the game image: zero until a copy of the
// system starts in this process, then eight 0x90 bytes.
u8* game_image_marker();
// The 48 bytes 100 before the end of the game image where the running copy
// publishes its global records.
u8* game_image_record_block();
