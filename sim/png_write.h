#pragma once
#include "foundation/types.h"

// Writes rows of 8-bit RGBA pixels as an RGB PNG (alpha dropped: the back
// buffer's alpha means nothing on screen). pitch = bytes from row to row.
// Returns 0 on success, else a short reason.
const char* png_write_rgb(const wchar_t* path, const u8* rgba, u32 width, u32 height, u32 pitch);
