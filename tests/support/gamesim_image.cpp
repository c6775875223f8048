/*
 * Lets tests examine the built game without running it. The listing tells where things lie as
 * offsets from the image base, and loading gives the base to add them to. Preparing the attach
 * then fills the shared MainState from that image's headers, so it must come after the load and
 * before any pattern scan.
 */
#include "tests/support/gamesim_image.h"
#include <cstdio>
#include <cstring>
#include "foundation/main_state.h"
#include "host/module_lock.h"
#include "host/trampoline.h"

std::vector<u8> read_whole_file(const std::wstring& path)
{
    std::vector<u8> bytes;
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return bytes;
    LARGE_INTEGER size;
    DWORD got = 0;
    // Files of 1 GiB or more give an empty result, and so does a short read; callers never see
    // part of a file.
    if (GetFileSizeEx(f, &size) && size.QuadPart < (1 << 30)) {
        bytes.resize((size_t)size.QuadPart);
        if (!ReadFile(f, bytes.data(), (DWORD)bytes.size(), &got, nullptr) || got != bytes.size())
            bytes.clear();
    }
    CloseHandle(f);
    return bytes;
}

GamesimListing gamesim_read_listing()
{
    GamesimListing listing = {};
    FILE* f = _wfopen(beside_this_program(L"gamesim_sites.txt").c_str(), L"r");
    if (!f)
        return listing;
    listing.found = true;
    char line[256], name[128];
    unsigned n, site, resume;
    unsigned long long value;
    while (fgets(line, sizeof(line), f)) {
        // "pattern 7 0x1200 0x1205 0x40" fills all four values and becomes a site. Lines of
        // neither shape are skipped.
        if (sscanf(line, "pattern %u 0x%x 0x%x 0x%llx", &n, &site, &resume, &value) == 4)
            listing.sites.push_back({n, site, resume, value});
        else if (sscanf(line, "function %127s 0x%x", name, &site) == 2)
            listing.functions[name] = site;
    }
    fclose(f);
    return listing;
}

const GamesimSite* gamesim_site(const GamesimListing& listing, u32 n)
{
    for (const GamesimSite& s : listing.sites)
        if (s.descriptor == n)
            return &s;
    return nullptr;
}

HMODULE gamesim_load()
{
    // With this flag neither the imports nor the entry point are dealt with, so the image is
    // mapped but none of its start-up code runs.
    return LoadLibraryExW(beside_this_program(L"gamesim.exe").c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
}

bool gamesim_prepare_attach(u8* base)
{
    auto nt = (const IMAGE_NT_HEADERS64*)(base + ((const IMAGE_DOS_HEADER*)base)->e_lfanew);
    module_lock_init();
    MainState* ms = main_state_get();
    ms->game_code_start = (u64)base + 0x1000;
    // The start moved up by 0x1000, so the size shrinks by as much: an image of 0x5000 bytes
    // leaves 0x4000, ending at the image's end.
    ms->game_code_size = nt->OptionalHeader.SizeOfImage - 0x1000;
    DWORD error = 0;
    ms->trampoline_arena = trampoline_arena_reserve(ms->game_code_start, ms->game_code_size, &error);
    if (!ms->trampoline_arena)
        return false;
    trampoline_arena_fill_traps(ms->trampoline_arena);
    // Clears what an earlier attach in this program may have left.
    memset(ms->pattern_results, 0, sizeof ms->pattern_results);
    memset(ms->missing_patterns, 0, sizeof ms->missing_patterns);
    return true;
}
