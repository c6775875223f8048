// The simulated game's functions behind the code that the add-on finds by
// pattern (game_sites.S jumps or calls into these). The game's objects and
// content arrive with the scripted fights; until then each answers as a game
// with nothing loaded would.
#include "foundation/types.h"
#include "sim/startup_content.h"

namespace {
// A context block that exists from the first frame on, with no content tables
// behind it yet.
alignas(16) u8 game_context[4096];
}

extern "C" {
void* sim_impl_get_context() { return game_context; }
u32 sim_impl_attach_thread() { return 1; }
void* sim_impl_get_roster() { return nullptr; }
void* sim_impl_get_squad() { return nullptr; }
u32 sim_impl_skill_read_timings(void*, void*) { return 0; }
u32 sim_impl_get_build() { return 125731; }

void* sim_impl_agent_from_id(u32) { return nullptr; }
u32 sim_impl_roster_entry_is_member(void*) { return 0; }
const wchar_t* sim_impl_guild_get_name(void*) { return nullptr; }
u64 sim_impl_unused() { return 0; }
void* sim_impl_content_lookup_b(void* tables, u32 kind, u32 id) { return sim_startup_content_lookup(tables, kind, id); }
void* sim_impl_content_lookup(u32, u32) { return nullptr; }
f32 sim_impl_item_attribute_scale(u32, u32) { return 0.0f; }
void* sim_impl_text_from_id(u32) { return nullptr; }
u32 sim_impl_text_decode(void*, void*, void*) { return 0; }
u32 sim_impl_get_ping() { return 20; }
u32 sim_impl_get_frame_rate() { return 60; }
u32 sim_impl_profession_name_text(u32, u32) { return 0; }

// Plain loops, kept from turning into runtime-library calls: tests run the
// game's code from a mapped gamesim.exe whose imports are not bound.

// Bounded copy into the game's 260-byte path buffers.
__attribute__((optimize("no-tree-loop-distribute-patterns"))) void sim_impl_copy_path(char* out, const char* in)
{
    u32 n = 0;
    for (; n < 259 && in[n]; ++n)
        out[n] = in[n];
    out[n] = 0;
}

char* sim_impl_find_last_char(char* text, char c)
{
    char* last = nullptr;
    for (; *text; ++text)
        if (*text == c)
            last = text;
    return last;
}
}
