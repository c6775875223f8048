// Time of storing a 64 MB combat log as ".zevtc" (archive, rename, delete of
// the raw file), beside a plain zlib deflate of the same bytes at level 6 in
// the same run. Aim: the store at most 1.3 times the deflate alone.
#include "bench/bench_support.h"
#include <windows.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>
#include "combatlog/evtc_save.h"
#include "foundation/heap.h"
#include "foundation/message_log.h"

// A fight's event area: 64-byte records with rising times, a few dozen agents,
// a few hundred skills, varying values and mostly-zero flag bytes.
static std::vector<u8> evtc_like_bytes(u64 size)
{
    // The vector starts zeroed, and the bytes that no line below writes (44 to 47, 51, 52, 54, 58
    // and 59) stay zero in every record.
    std::vector<u8> bytes(size);
    u32 state = 0x9E3779B9u;
    // A xorshift generator from a fixed seed, so every run compresses the same bytes. The seed
    // must not be zero: the three shifts would then yield zero forever.
    auto next = [&state]() { state ^= state << 13, state ^= state >> 17, state ^= state << 5; return state; };
    u64 time = 5000000;
    // Only whole records are written. 64 MB gives 1,048,576 of them, the short run's 4 MB gives
    // 65,536.
    for (u64 at = 0; at + 64 <= size; at += 64) {
        u8* r = bytes.data() + at;
        time += next() % 25;
        u64 src = 3000 + next() % 60, dst = 3000 + next() % 60;
        i32 value = (i32)(next() % 20000) - 1000;
        i32 buff_damage = (next() % 4) == 0 ? (i32)(next() % 3000) : 0;
        u32 overstack = (next() % 5) == 0 ? next() % 5000 : 0;
        u32 skill = 1000 + next() % 400;
        // The instance numbers follow from the ids, so the two repeat together: agent 3059 gets
        // instance 159.
        u16 src_instance = (u16)(src - 2900), dst_instance = (u16)(dst - 2900);
        memcpy(r + 0, &time, 8);
        memcpy(r + 8, &src, 8);
        memcpy(r + 16, &dst, 8);
        memcpy(r + 24, &value, 4);
        memcpy(r + 28, &buff_damage, 4);
        memcpy(r + 32, &overstack, 4);
        memcpy(r + 36, &skill, 4);
        memcpy(r + 40, &src_instance, 2);
        memcpy(r + 42, &dst_instance, 2);
        r[48] = (u8)(next() % 3);
        r[49] = (u8)((next() % 3) == 0);
        r[50] = (u8)(next() % 10);
        r[53] = (u8)(next() & 1);
        r[55] = (u8)(next() & 1);
        r[56] = (u8)((next() % 16) == 0 ? next() % 40 : 0);
        r[57] = (u8)(next() % 256);
        u32 stack_id = (next() % 3) == 0 ? next() % 100000 : 0;
        memcpy(r + 60, &stack_id, 4);
    }
    return bytes;
}

// Replaces whatever is at the path. A partial write counts as failure, and the length must fit the
// DWORD that WriteFile takes. The handle shares nothing, so it is closed before the store works on
// the file.
static bool write_raw(const std::wstring& path, const std::vector<u8>& bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    BOOL ok = WriteFile(file, bytes.data(), (DWORD)bytes.size(), &written, nullptr);
    CloseHandle(file);
    return ok && written == bytes.size();
}

int main(int argc, char** argv)
{
    bool short_run = bench_short_mode(&argc, argv);
    heap_init();
    // The store reports in the message log ("saved"): it must be made first.
    msglog_construct(msglog_get());
    std::wstring folder = bench_temp_folder(L"ostrel_bench_");
    std::wstring raw = folder + L"\\20260304-050607";
    // The store is given only the raw path. The archive is looked for under this name, to read its
    // size and to delete it.
    std::wstring final_name = raw + L".zevtc";

    const u64 size = short_run ? 4ull << 20 : 64ull << 20;
    std::vector<u8> bytes = evtc_like_bytes(size);
    double best_deflate = 1e9, best_store = 1e9;
    u64 deflated = 0, archive_size = 0;
    const int rounds = short_run ? 1 : 3;
    for (int round = 0; round < rounds; round++) {
        // This baseline works from memory to memory, while the store's time includes its file
        // work.
        double d = bench_deflate_seconds(bytes, &deflated);
        if (d < best_deflate)
            best_deflate = d;
        // The previous round's archive goes first, so each round starts with the name free. In the
        // first round there is nothing to delete.
        DeleteFileW(final_name.c_str());
        // The store removes the raw file, so each round writes it anew, before the clock starts.
        if (!write_raw(raw, bytes)) {
            printf("cannot write the raw file\n");
            return 1;
        }
        double start = bench_seconds_now();
        int saved = evtc_store_archive(raw.c_str());
        double s = bench_seconds_now() - start;
        if (!saved) {
            printf("store failed\n");
            return 1;
        }
        if (s < best_store)
            best_store = s;
        WIN32_FILE_ATTRIBUTE_DATA data;
        // The size comes in two 32-bit halves: high 1 and low 5 make 4,294,967,301. If the query
        // fails, the earlier figure stays.
        if (GetFileAttributesExW(final_name.c_str(), GetFileExInfoStandard, &data))
            archive_size = (u64)data.nFileSizeHigh << 32 | data.nFileSizeLow;
    }
    DeleteFileW(final_name.c_str());
    // RemoveDirectoryW takes only an empty folder, so the archive has to be deleted before it.
    RemoveDirectoryW(folder.c_str());

    double mb = (double)size / (1 << 20);
    printf("input: %.0f MB of EVTC-like records (best of %d rounds)\n", mb, rounds);
    printf("zlib deflate level 6 alone: %8.3f s  %7.1f MB/s  -> %llu bytes (%.1f%%)\n", best_deflate, mb / best_deflate,
           (unsigned long long)deflated, 100.0 * (double)deflated / (double)size);
    printf("archive + rename (.zevtc):  %8.3f s  %7.1f MB/s  -> %llu bytes\n", best_store, mb / best_store,
           (unsigned long long)archive_size);
    // Each side is its own best, possibly from different rounds: a store of 1.2 s against a
    // deflate of 1.0 s gives 1.200, within the aim.
    bench_print_aim("ratio store / deflate", best_store / best_deflate, 3, true, 1.3);
    return 0;
}
