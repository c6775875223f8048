#pragma once
// The overlay's font: "ostrel_font.ttf" of the add-on folder when it exists,
// else ImGui's built-in font, at the size of the setting `font_size`.
#include "foundation/types.h"

// Atlas glyphs above this size make textures the renderer cannot create;
// larger stored sizes are drawn at this one (the setting keeps its value).
enum { OVERLAY_FONT_MAX_PIXELS = 64, OVERLAY_FONT_MIN_FILE_PIXELS = 5 };

// Adds the font to the current ImGui context's atlas and stores it in
// MainState::overlay_font (null when none could be made). Needs an ImGui
// context; the renderer builds the atlas at its first frame.
void overlay_load_font();

// The pixel sizes the atlas gets for a stored `font_size`.
f32 overlay_font_file_pixels(u32 font_size);
f32 overlay_font_builtin_pixels(u32 font_size);
