#pragma once
// The pictures the simulated game leaves (its "--shot" PNG), read back as
// BGRA pixels, and the region counts its tests compare.
#include <string>
#include <vector>
#include "foundation/types.h"

struct Picture {
    u32 width = 0, height = 0; // 0 when the file could not be read
    std::vector<u8> bgra;
    const u8* at(u32 x, u32 y) const { return &bgra[((size_t)y * width + x) * 4]; }
};

// The picture in the file as BGRA; empty (width 0) when it is unreadable.
Picture read_picture(const std::wstring& path);

struct Region {
    u32 x, y, w, h;
};

// Pixels of the region that pass the test; -1 when it lies outside.
int count(const Picture& p, Region r, bool (*test)(const u8*));

// The pixels of a rectangle of the picture, row by row as BGRA; empty when
// it is unreadable or the rectangle lies outside.
std::vector<u8> picture_part(const Picture& p, Region r);

// The game clears every frame to this colour (B, G, R).
bool is_game_background(const u8* px);

// The picture's pixels inside the rect (clipped to the picture) that are not
// the game's clear colour, and in *inside how many it looked at; -1 when the
// picture is unreadable.
long changed_pixels(const std::wstring& path, int x0, int y0, int x1, int y1, long* inside);
