#pragma once
// Shared by the benchmark programs: the short run, a wall clock, the aim line
// and the zlib baseline that the combat-log save is measured against.
#include <windows.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>
#include "foundation/types.h"

// The short run that CI makes of every benchmark: "--short" among the
// arguments (taken out of them), or OSTREL_BENCH_SHORT set and not "0". It
// uses small sizes and one round, to show that the program runs to its end
// and prints its figures; its times mean nothing.
static inline bool bench_short_mode(int* argc, char** argv)
{
    bool on = false;
    int kept = 1;
    for (int i = 1; i < *argc; i++) {
        if (strcmp(argv[i], "--short") == 0)
            on = true;
        else
            argv[kept++] = argv[i];
    }
    *argc = kept;
    const char* env = getenv("OSTREL_BENCH_SHORT");
    if (env && *env && strcmp(env, "0") != 0)
        on = true;
    if (on)
        printf("short run: small sizes, the figures are not measurements\n");
    return on;
}

// "<what>: <figure> (aim: at most|at least <aim>) -> within|ABOVE THE AIM|BELOW THE AIM"
static inline void bench_print_aim(const char* what, double figure, int decimals, bool at_most, double aim)
{
    bool within = at_most ? figure <= aim : figure >= aim;
    printf("%s: %.*f (aim: at %s %.*f) -> %s\n", what, decimals, figure, at_most ? "most" : "least", decimals, aim,
           within ? "within" : at_most ? "ABOVE THE AIM" : "BELOW THE AIM");
}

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
