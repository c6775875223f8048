/*
 * Builds a whole PNG in memory, then writes it in one go. The rows are packed without alpha and
 * deflated by zlib into a single IDAT chunk between IHDR and IEND. Compression comes before the
 * file is opened, so its failure leaves an existing file untouched.
 */
#include "sim/png_write.h"
#include <cstdio>
#include <cstring>
#include <vector>
#include <zlib.h>

namespace {

void put_u32_be(std::vector<u8>& out, u32 v)
{
    u8 b[4] = {(u8)(v >> 24), (u8)(v >> 16), (u8)(v >> 8), (u8)v};
    out.insert(out.end(), b, b + 4);
}

void put_chunk(std::vector<u8>& out, const char* type, const u8* data, size_t size)
{
    // The length counts the data alone, while the CRC also covers the four type bytes: IEND has
    // length 0 and a CRC over 4 bytes.
    put_u32_be(out, (u32)size);
    size_t type_at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + size);
    uLong crc = crc32(0, out.data() + type_at, (uInt)(size + 4));
    put_u32_be(out, (u32)crc);
}

} // namespace

const char* png_write_rgb(const wchar_t* path, const u8* rgba, u32 width, u32 height, u32 pitch)
{
    // Each row: filter byte 0, then RGB.
    size_t row_bytes = 1 + (size_t)width * 3;
    std::vector<u8> raw(row_bytes * height);
    for (u32 y = 0; y < height; ++y) {
        u8* dst = raw.data() + y * row_bytes;
        const u8* src = rgba + (size_t)y * pitch;
        *dst++ = 0;
        for (u32 x = 0; x < width; ++x, src += 4) {
            *dst++ = src[0];
            *dst++ = src[1];
            *dst++ = src[2];
        }
    }
    // Starts as the worst-case size; compress2 replaces it with the real one, so IDAT takes
    // packed_size and not packed.size().
    uLongf packed_size = compressBound((uLong)raw.size());
    std::vector<u8> packed(packed_size);
    if (compress2(packed.data(), &packed_size, raw.data(), (uLong)raw.size(), 6) != Z_OK)
        return "compression failed";

    static const u8 signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<u8> file(signature, signature + 8);
    std::vector<u8> header;
    put_u32_be(header, width);
    put_u32_be(header, height);
    const u8 rest[5] = {8, 2, 0, 0, 0}; // 8 bits, RGB, deflate, adaptive filters, no interlace
    header.insert(header.end(), rest, rest + 5);
    put_chunk(file, "IHDR", header.data(), header.size());
    put_chunk(file, "IDAT", packed.data(), packed_size);
    put_chunk(file, "IEND", nullptr, 0);

    FILE* f = _wfopen(path, L"wb");
    if (!f)
        return "cannot create the file";
    size_t written = fwrite(file.data(), 1, file.size(), f);
    int closed = fclose(f);
    // Buffered bytes may reach the disk only in fclose, so its result counts as much as fwrite's.
    if (written != file.size() || closed != 0)
        return "cannot write the file";
    return nullptr;
}
