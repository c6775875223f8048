#pragma once
// Shared by the benchmark programs: a wall clock and the zlib baseline that
// the combat-log save is measured against.
#include <windows.h>
#include <string>
#include <vector>
#include <zlib.h>
#include "foundation/types.h"

static inline double bench_seconds_now()
{
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return (double)count.QuadPart / (double)frequency.QuadPart;
}

// Raw deflate of the bytes at level 6, as the archive stores them; returns
// the seconds taken and the compressed size.
static inline double bench_deflate_seconds(const std::vector<u8>& bytes, u64* out_size)
{
    std::vector<u8> out(65536);
    double start = bench_seconds_now();
    z_stream z = {};
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    z.next_in = (Bytef*)bytes.data();
    z.avail_in = (uInt)bytes.size();
    int result;
    do {
        z.next_out = out.data();
        z.avail_out = (uInt)out.size();
        result = deflate(&z, Z_FINISH);
    } while (result == Z_OK);
    *out_size = z.total_out;
    deflateEnd(&z);
    return bench_seconds_now() - start;
}

// A folder of this run's own under the temporary folder.
static inline std::wstring bench_temp_folder(const wchar_t* prefix)
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring folder = std::wstring(temp) + prefix + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}
