#pragma once
// The simulated game as its build leaves it beside the test programs:
// gamesim.exe and gamesim_sites.txt, the listing of what every descriptor
// finds in it and of its entry points.
#include <windows.h>
#include <map>
#include <string>
#include <vector>
#include "foundation/types.h"
#include "tests/support/test_support.h" // beside_this_program

// The whole file; empty when it cannot be read.
std::vector<u8> read_whole_file(const std::wstring& path);

// One "pattern" line of the listing: RVAs of the site and the resume
// address, and the value the descriptor resolves (an RVA for function starts
// and call targets, else the value copied from the game's code).
struct GamesimSite {
    u32 descriptor;
    u32 site;
    u32 resume;
    u64 value;
};

struct GamesimListing {
    bool found; // the listing file was there
    std::vector<GamesimSite> sites; // in the listing's order
    std::map<std::string, u32> functions; // entry points by name (RVAs)
};

GamesimListing gamesim_read_listing();
// The listing's line of descriptor n; null when it has none.
const GamesimSite* gamesim_site(const GamesimListing& listing, u32 n);

// gamesim.exe mapped at its fixed base beside this program, its imports left
// unbound; null when it is not built.
HMODULE gamesim_load();

// Points MainState at the code of the image mapped at base (all of it past
// the headers' page), with a fresh detour-code area beside it, no pattern
// results and nothing counted missing: what the attach expects of a game.
// False when no area can be reserved.
bool gamesim_prepare_attach(u8* base);
