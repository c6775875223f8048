// The simulated game's functions behind the code that the add-on finds by
// pattern (game_sites.S jumps or calls into these). Each hands its call on to
// the world's table (world_functions.h); with none installed it answers as a
// game with nothing loaded. Only plain loads and calls here: tests run this
// code from a mapped gamesim.exe whose imports are not bound.
#include "foundation/types.h"
#include "sim/world_functions.h"

namespace {
const SimWorldFunctions* world;
}

extern "C" {
void sim_world_install(const SimWorldFunctions* table) { world = table; }

void* sim_impl_get_context() { return world ? world->get_context() : nullptr; }
u64 sim_impl_attach_thread(u64 a, u64 b, u64 c, u64 d) { return world ? world->attach_thread(a, b, c, d) : 1; }
void* sim_impl_get_roster(void* player) { return world ? world->get_roster(player) : nullptr; }
void* sim_impl_get_squad() { return world ? world->get_squad() : nullptr; }
u64 sim_impl_skill_read_timings(void* work, void** def_place, u64 pass)
{
    return world ? world->skill_read_timings(work, def_place, pass) : 0;
}
u32 sim_impl_get_build() { return world ? world->get_build() : 125731; }

void* sim_impl_agent_from_id(u64 id) { return world ? world->agent_from_id(id) : nullptr; }
u64 sim_impl_roster_entry_is_member(void* entry) { return world ? world->roster_entry_is_member(entry) : 0; }
const wchar_t* sim_impl_guild_get_name(void* guild) { return world ? world->guild_get_name(guild) : nullptr; }
u64 sim_impl_unused() { return 0; }
void* sim_impl_content_lookup_b(void* tables, u64 kind, u64 id)
{
    return world ? world->content_lookup_b(tables, kind, id) : nullptr;
}
void* sim_impl_content_lookup(void* tables, u64 kind, u64 id)
{
    return world ? world->content_lookup(tables, kind, id) : nullptr;
}
f32 sim_impl_item_attribute_scale(void* def, u64 slot, u64 value)
{
    return world ? world->item_attribute_scale(def, slot, value) : 0.0f;
}
void* sim_impl_text_from_id(u64 id, u64 zero) { return world ? world->text_from_id(id, zero) : nullptr; }
u64 sim_impl_text_decode(void* token, void* completion, void* request)
{
    return world ? world->text_decode(token, completion, request) : 0;
}
u64 sim_impl_get_ping(u32* current, u32* reference) { return world ? world->get_ping(current, reference) : 0; }
u64 sim_impl_get_frame_rate(u64 a, u64 b) { return world ? world->get_frame_rate(a, b) : 60; }
void* sim_impl_profession_name_text(u64 profession, u64 elite)
{
    return world ? world->profession_name_text(profession, elite) : nullptr;
}

// Plain loops, kept from turning into runtime-library calls.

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
