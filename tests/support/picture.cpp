/*
 * Decodes a picture file into plain BGRA bytes and answers questions about rectangles of it. Every
 * check rests on the width: it stays 0 unless all pixels arrived, and the region functions test it
 * before touching any pixel. Counting and copying refuse a rectangle that sticks out, while the
 * changed-pixel count clips it.
 */
#include "tests/support/picture.h"
#include <windows.h>
#include <wincodec.h>
#include <algorithm>
#include <cstdlib>

Picture read_picture(const std::wstring& path)
{
    Picture p;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IWICImagingFactory* factory = nullptr;
    IWICBitmapDecoder* decoder = nullptr;
    IWICBitmapFrameDecode* frame = nullptr;
    IWICFormatConverter* converter = nullptr;
    UINT w = 0, h = 0;
    // Each step needs the one before it, so the chain stops at the first failure and leaves the
    // later pointers null for the releases below.
    if (SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory))) &&
        SUCCEEDED(factory->CreateDecoderFromFilename(path.c_str(), nullptr, GENERIC_READ,
                                                     WICDecodeMetadataCacheOnDemand, &decoder)) &&
        SUCCEEDED(decoder->GetFrame(0, &frame)) && SUCCEEDED(frame->GetSize(&w, &h)) &&
        SUCCEEDED(factory->CreateFormatConverter(&converter)) &&
        SUCCEEDED(converter->Initialize(frame, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                        WICBitmapPaletteTypeCustom))) {
        // Four bytes a pixel with no row padding: 640 by 480 takes 1,228,800 bytes in rows of
        // 2,560.
        p.bgra.resize((size_t)w * h * 4);
        if (SUCCEEDED(converter->CopyPixels(nullptr, w * 4, (UINT)p.bgra.size(), p.bgra.data()))) {
            p.width = w;
            p.height = h;
        } else {
            p.bgra.clear();
        }
    }
    if (converter) converter->Release();
    if (frame) frame->Release();
    if (decoder) decoder->Release();
    if (factory) factory->Release();
    return p;
}

static bool lies_inside(const Picture& p, Region r)
{
    // Touching the edge is allowed: x 600 with w 40 fits a picture 640 wide, w 41 does not.
    return p.width && r.x + r.w <= p.width && r.y + r.h <= p.height;
}

int count(const Picture& p, Region r, bool (*test)(const u8*))
{
    if (!lies_inside(p, r))
        return -1;
    int n = 0;
    for (u32 y = r.y; y < r.y + r.h; y++)
        for (u32 x = r.x; x < r.x + r.w; x++)
            n += test(p.at(x, y));
    return n;
}

std::vector<u8> picture_part(const Picture& p, Region r)
{
    std::vector<u8> out;
    if (!lies_inside(p, r))
        return out;
    out.reserve((size_t)r.w * r.h * 4);
    // Rows of the region are not adjacent in the picture, so they are copied one at a time.
    for (u32 y = r.y; y < r.y + r.h; y++)
        out.insert(out.end(), p.at(r.x, y), p.at(r.x, y) + (size_t)r.w * 4);
    return out;
}

bool is_game_background(const u8* px)
{
    return abs(px[0] - 128) <= 3 && abs(px[1] - 64) <= 3 && abs(px[2] - 32) <= 3;
}

long changed_pixels(const std::wstring& path, int x0, int y0, int x1, int y1, long* inside)
{
    *inside = 0;
    Picture p = read_picture(path);
    if (!p.width)
        return -1;
    long changed = 0;
    // x1 and y1 are exclusive: x from -5 to 10 looks at columns 0 to 9.
    for (int y = std::max(y0, 0); y < std::min(y1, (int)p.height); y++) {
        for (int x = std::max(x0, 0); x < std::min(x1, (int)p.width); x++) {
            const u8* px = p.at(x, y);
            (*inside)++;
            // One channel more than 2 off is enough, and the pixel still counts once. This is
            // stricter than is_game_background, which accepts a blue of 131.
            changed += abs(px[0] - 128) > 2 || abs(px[1] - 64) > 2 || abs(px[2] - 32) > 2;
        }
    }
    return changed;
}
