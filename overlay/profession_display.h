#pragma once
// The colours of the in-game log lines' parts (six-digit hex texts for the
// "<c=#...>" tags) and the short texts and icons of a profession and elite
// specialisation pair in the player lists.
#include "foundation/types.h"

struct ID3D11ShaderResourceView;

const char* overlay_colour_by_attitude(u32 attitude);
const char* overlay_colour_by_result(u32 result, u32 shield);
const char* overlay_colour_by_buff(u32 buff);
// "???" for a pair that is not recognised.
const char* overlay_profession_text(u32 profession, u32 elite); // from the StringTable
// Null before the icon table exists, for an unknown pair or an icon that failed to load.
ID3D11ShaderResourceView* overlay_profession_icon(u32 profession, u32 elite);
