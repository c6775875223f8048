// The world's objects and the game functions that answer from them.
//
// Sections: memory, function tables of the objects, agents, buffs, squad and
// roster, texts, the game functions.
#include "sim/world_objects.h"
#include <mmsystem.h>
#include <cstdio>
#include <cstring>
#include "sim/world_functions.h"

namespace {

// Keeps one process-wide world of hand-laid game objects and answers the add-on's calls from it.
// world_init must run first: it creates the lock, the function tables, the squad and the content.
// world_add_agent then allocates an agent and the object behind it, with back pointers to the
// SimAgent that the table functions follow. The setters change those blocks in place, and the fn_
// functions, exported through world_functions, read them. Buff changes and the text queue share
// one lock; fn_text_decode only queues a request, which completes when world_run_pending_texts is
// called.
SimWorld the_world;

// --- memory ----------------------------------------------------------------
struct Chunk {
    u8* next;
    u8* end;
};
// The unused rest of the current 16 MB block; both ends are null until the first small allocation.
Chunk chunk;

// --- function tables of the objects -----------------------------------------
// One table per object class, large enough for the highest offset used.
void* character_table[0x400 / 8];
void* gadget_table[0x400 / 8];
void* player_table[0x400 / 8];
void* roster_table[0x400 / 8];
void* transform_table[0x400 / 8];

// The given place holds the SimAgent that the make_ function stored there, which takes a table
// function from a bare game pointer to the world's record. A null object gives null, and the
// callers pass that on.
SimAgent* agent_of(const u8* object, u64 place)
{
    return object ? world_get<SimAgent*>(object, place) : nullptr;
}

void* character_get_agent(void* character)
{
    SimAgent* a = agent_of((u8*)character, CH_WORLD_AGENT);
    return a ? a->agent : nullptr;
}
void* gadget_get_agent(void* gadget)
{
    SimAgent* a = agent_of((u8*)gadget, GD_WORLD_AGENT);
    return a ? a->agent : nullptr;
}
void* character_get_player(void* character)
{
    SimAgent* a = agent_of((u8*)character, CH_WORLD_AGENT);
    return a ? a->player : nullptr;
}
void* character_get_master(void* character)
{
    SimAgent* a = agent_of((u8*)character, CH_WORLD_AGENT);
    return a && a->spec.master && a->spec.master->spec.kind != SIM_KIND_GADGET ? a->spec.master->object : nullptr;
}
void* player_get_build(void* player)
{
    SimAgent* a = agent_of((u8*)player, PLAYER_WORLD_AGENT);
    return a ? a->build : nullptr;
}
void* player_get_guild(void* player)
{
    SimAgent* a = agent_of((u8*)player, PLAYER_WORLD_AGENT);
    return a ? a->guild : nullptr;
}
void* roster_find_player(void*, void* player)
{
    SimAgent* a = agent_of((u8*)player, PLAYER_WORLD_AGENT);
    return a ? a->roster_entry : nullptr;
}
// Copies three floats and ignores a null destination. After world_unmap_transform this read
// faults, because the page is then no-access.
void transform_read(void* transform, f32* out, u64 place)
{
    if (out)
        memcpy(out, (u8*)transform + place, 12);
}
void transform_position(void* t, f32* out) { transform_read(t, out, TRANSFORM_POSITION); }
void transform_facing(void* t, f32* out) { transform_read(t, out, TRANSFORM_FACING); }
void transform_velocity(void* t, f32* out) { transform_read(t, out, TRANSFORM_VELOCITY); }

// Offsets are in bytes and entries are 8 bytes wide, so 0x148 lands at index 41. The tables hold
// 128 entries, so an offset must stay below 0x400.
void set_entry(void** table, u64 offset, void* fn) { table[offset / 8] = fn; }

void fill_tables()
{
    set_entry(character_table, SIM_VT_OBJECT_GET_AGENT, (void*)character_get_agent);
    set_entry(character_table, SIM_VT_CHARACTER_GET_PLAYER, (void*)character_get_player);
    set_entry(character_table, SIM_VT_CHARACTER_GET_MASTER, (void*)character_get_master);
    set_entry(gadget_table, SIM_VT_OBJECT_GET_AGENT, (void*)gadget_get_agent);
    set_entry(player_table, SIM_VT_PLAYER_GET_BUILD, (void*)player_get_build);
    set_entry(player_table, SIM_VT_PLAYER_GET_GUILD, (void*)player_get_guild);
    set_entry(roster_table, SIM_VT_ROSTER_FIND_PLAYER, (void*)roster_find_player);
    set_entry(transform_table, SIM_VT_TRANSFORM_READERS, (void*)transform_velocity);
    set_entry(transform_table, SIM_VT_TRANSFORM_READERS - 8, (void*)transform_facing);
    set_entry(transform_table, SIM_VT_TRANSFORM_READERS + 0x38, (void*)transform_position);
}

// The extra character is the terminator. Only the text is copied, because the fresh block is
// already zero. The factor 2 is the size of wchar_t on Windows.
u8* make_wide(const std::wstring& text)
{
    u8* p = world_alloc((text.size() + 1) * 2);
    memcpy(p, text.c_str(), text.size() * 2);
    return p;
}

u8* make_buff_list(u8* owner)
{
    u8* list = world_alloc(BUFFLIST_BYTES);
    world_put<u8*>(list, BUFFLIST_ENTRIES, world_alloc(BUFF_ENTRY_BYTES * BUFF_CAPACITY));
    world_put<u8*>(list, BUFFLIST_OWNER, owner);
    return list;
}

void make_transform(SimAgent* a)
{
    // A page of its own, so that world_unmap_transform can bar access to it without hitting other
    // objects. make_health does the same for the health record.
    a->transform = world_alloc_page();
    world_put<void**>(a->transform, 0, transform_table);
    world_put<u32>(a->transform, TRANSFORM_VALID, 1);
    world_put<SimAgent*>(a->transform, TRANSFORM_WORLD_AGENT, a);
    const f32 facing[3] = {0.0f, 1.0f, 0.0f};
    memcpy(a->transform + TRANSFORM_POSITION, a->spec.position, 12);
    memcpy(a->transform + TRANSFORM_FACING, facing, 12);
}

void make_health(SimAgent* a)
{
    a->health = world_alloc_page();
    world_put<f32>(a->health, HEALTH_CURRENT, a->spec.health);
    world_put<f32>(a->health, HEALTH_MAX, a->spec.max_health);
}

void make_player(SimAgent* a)
{
    SimWorld* w = &the_world;
    const SimAgentSpec& s = a->spec;
    a->player = world_alloc(PLAYER_BYTES);
    world_put<void**>(a->player, 0, player_table);
    world_put<u8*>(a->player, PLAYER_CHARACTER, a->object);
    world_put<u8*>(a->player, PLAYER_NAME, make_wide(s.name));
    // The id is 16 bytes long and its last four stay zero. The instance keeps the ids of different
    // agents apart, which matters because squad_entry finds a member by comparing all 16 bytes.
    world_put<u32>(a->player, PLAYER_ID, 0x504C4159); // "PLAY"
    world_put<u32>(a->player, PLAYER_ID + 4, s.instance);
    world_put<u32>(a->player, PLAYER_ID + 8, 0x1234u + s.instance * 7u);
    world_put<SimAgent*>(a->player, PLAYER_WORLD_AGENT, a);

    a->build = world_alloc(BUILD_BYTES);
    for (int i = 0; i < 3; ++i) {
        u8* spec = world_alloc(SPEC_BYTES);
        // Without an elite the ids are 1 + profession * 8 + i, so profession 2 gives 17, 18 and
        // 19. A non-zero elite replaces the third id and sets its elite flag.
        world_put<u32>(spec, SPEC_ID, i == 2 && s.elite ? s.elite : 1u + s.profession * 8u + (u32)i);
        world_put<u16>(spec, SPEC_ELITE, i == 2 && s.elite ? 1 : 0);
        world_put<u8*>(a->build, BUILD_SPECS + 8 * i, spec);
    }
    if (!s.guild.empty()) {
        a->guild = world_alloc(GUILD_BYTES);
        // Derives the 16 id bytes by repeating the name and adding the byte's index, so "AB"
        // starts 65, 67, 67. Players with the same guild name thus get the same id, though each
        // has a guild record of its own.
        for (int i = 0; i < 16; ++i)
            a->guild[GUILD_ID + i] = (u8)(s.guild[(size_t)i % s.guild.size()] + i);
        memcpy(a->guild + GUILD_NAME, s.guild.c_str(), (s.guild.size() < 60 ? s.guild.size() : 60) * 2);
    }
    a->roster_entry = world_alloc(ROSTER_ENTRY_BYTES);
    memcpy(a->roster_entry + ROSTER_ACCOUNT, s.account.c_str(), (s.account.size() < 60 ? s.account.size() : 60) * 2);
    // The local player counts as a member even without a subgroup.
    world_put<u32>(a->roster_entry, ROSTER_MEMBER, s.subgroup || s.local ? 1 : 0);
    if (s.subgroup) {
        u32 count = world_get<u32>(w->squad, SQUAD_COUNT);
        u8* members = world_get<u8*>(w->squad, SQUAD_MEMBERS);
        if (count < SQUAD_CAPACITY) {
            u8* m = members + SQUAD_MEMBER_BYTES * count;
            memcpy(m, a->player + PLAYER_ID, 16);
            // Subgroups count from 1 in the spec, where 0 means no squad, and from 0 in the member
            // entry: subgroup 3 is stored as 2.
            world_put<u32>(m, SQUAD_MEMBER_SUBGROUP, s.subgroup - 1u);
            world_put<u32>(w->squad, SQUAD_COUNT, count + 1);
            world_put<u64>(w->squad, SQUAD_ACTIVE, 1);
        }
    }
}

void make_character(SimAgent* a)
{
    const SimAgentSpec& s = a->spec;
    u8* c = world_alloc(CHARACTER_BYTES);
    a->object = c;
    // The link is an address inside the same block, so writes through a->link and through c reach
    // one object. Both must be set before make_player runs, since it stores a->object in the
    // player record.
    a->link = c + CHARACTER_IN_LINK;
    world_put<void**>(c, 0, character_table);
    world_put<SimAgent*>(c, CH_WORLD_AGENT, a);
    world_put<u8*>(c, SIM_CHARACTER_LINK - CH_AGENT_BEFORE_LINK, a->agent);
    world_put<u16>(c, SIM_CHARACTER_LINK - CH_SPECIES_BEFORE_LINK, (u16)s.species);
    world_put<u32>(c, SIM_CHARACTER_LINK, s.attitude);
    world_put<u16>(c, SIM_CHARACTER_LINK + CH_WEAPON_SET_AFTER_LINK, 0);
    if (s.defiance) {
        a->defiance = world_alloc(DEFIANCE_BYTES);
        world_put<u16>(a->defiance, DEFIANCE_STATE, 0);
        world_put<f32>(a->defiance, DEFIANCE_FRACTION, 1.0f);
        world_put<u8*>(c, SIM_CHARACTER_LINK + CH_DEFIANCE_AFTER_LINK, a->defiance);
    }
    a->buff_list = make_buff_list(c);
    world_put<u8*>(c, SIM_CHARACTER_LINK + CH_BUFFS_AFTER_LINK, a->buff_list);
    a->core = world_alloc(CORE_BYTES);
    world_put<u16>(a->core, CORE_PROFESSION, s.profession);
    world_put<u16>(a->core, CORE_LEVEL_FLAG, 1);
    world_put<u16>(a->core, CORE_LEVEL, s.level);
    world_put<u16>(a->core, CORE_EFFECTIVE_FLAG, 1);
    world_put<u16>(a->core, CORE_EFFECTIVE_LEVEL, s.level);
    world_put<u8*>(c, SIM_CHARACTER_O0, a->core);
    make_health(a);
    world_put<u8*>(c, SIM_CHARACTER_O2, a->health);
    a->equipment = world_alloc(0x200);
    world_put<u8*>(c, SIM_CHARACTER_O3, a->equipment);
    world_put<u8>(c, SIM_CHARACTER_STATE, s.local ? CH_FLAG_LOCAL : 0);
    world_put<u8>(c, SIM_CHARACTER_STATE + CH_STATE_CLASS, (u8)s.character_class);
    world_put<u16>(c, SIM_CHARACTER_STATE + CH_STATE_LIFE, 0);
    world_put<u32>(c, SIM_CHARACTER_STATE + CH_STATE_SIZE, 100);
    world_put<u16>(c, SIM_CHARACTER_STATE + CH_STATE_TEAM, s.team);
    world_put<u16>(a->link, LINK_KIND, (u16)s.kind);
    world_put<u32>(a->link, LINK_SECOND_SIZE, 100);
    if (s.kind == SIM_KIND_PLAYER)
        make_player(a);
}

void make_gadget(SimAgent* a)
{
    const SimAgentSpec& s = a->spec;
    u8* g = world_alloc(GADGET_BYTES);
    a->object = g;
    a->link = g + GADGET_IN_LINK;
    world_put<void**>(g, 0, gadget_table);
    world_put<SimAgent*>(g, GD_WORLD_AGENT, a);
    world_put<u16>(a->link, LINK_KIND, SIM_KIND_GADGET);
    world_put<u32>(a->link, GD_ATTITUDE, s.attitude);
    a->buff_list = make_buff_list(g);
    world_put<u8*>(a->link, GD_BUFFS, a->buff_list);
    make_health(a);
    world_put<u8*>(a->link, GD_HEALTH, a->health);
    if (s.defiance) {
        a->defiance = world_alloc(DEFIANCE_BYTES);
        world_put<f32>(a->defiance, DEFIANCE_FRACTION, 1.0f);
        world_put<u8*>(a->link, GD_DEFIANCE, a->defiance);
    }
    world_put<u32>(a->link, GD_SIZE, 200);
    world_put<u32>(a->link, GD_LEVEL, s.level);
    world_put<u32>(a->link, GD_OWNER, s.master ? s.master->spec.instance : 0xFFFFFFFFu);
    // The game keeps the gadget id in five parts.
    u32 left = s.species;
    // Filled greedily so that the parts add up to the id: 70000 becomes 65535, 4465, 0, 0, 0. Five
    // parts can carry at most 327675.
    for (int i = 0; i < 5; ++i) {
        u16 part = (u16)(left > 0xFFFF ? 0xFFFF : left);
        world_put<u16>(a->link, GD_ID_PARTS + 2 * i, part);
        left -= part;
    }
    world_put<u32>(a->link, LINK_SECOND_SIZE, 200);
}

void make_attack_target(SimAgent* a)
{
    const SimAgentSpec& s = a->spec;
    u8* t = world_alloc(ATTACK_TARGET_BYTES);
    a->object = t;
    a->link = t;
    world_put<u16>(t, AT_TARGETABLE, 1);
    world_put<u16>(t, LINK_KIND, SIM_KIND_ATTACK_TARGET);
    world_put<SimAgent*>(t, AT_WORLD_AGENT, a);
    // The target keeps its owner as a game object of the owner's, whose first
    // word is the owner's agent, not as the agent itself.
    if (s.master) {
        u8* owner_object = world_alloc(16);
        world_put<u8*>(owner_object, 0, s.master->agent);
        world_put<u8*>(t, AT_OWNER, owner_object);
    }
}

} // namespace

SimWorld* world_get() { return &the_world; }

u8* world_alloc(u64 bytes)
{
    // Rounding up to 16 keeps the small blocks 16-byte aligned: 20 becomes 32. The memory reads as
    // zero, because VirtualAlloc commits zeroed pages and blocks are never reused; the builders
    // rely on this for each field they leave unwritten.
    bytes = (bytes + 15) & ~15ull;
    if (bytes > 1 << 20)
        return (u8*)VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    // When a request does not fit, the rest of the old chunk is given up. Blocks already handed
    // out from it stay valid, since nothing is freed.
    if (!chunk.next || chunk.next + bytes > chunk.end) {
        const u64 size = 16 << 20;
        chunk.next = (u8*)VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (!chunk.next) {
            fprintf(stderr, "gamesim: out of memory\n");
            ExitProcess(1);
        }
        chunk.end = chunk.next + size;
    }
    u8* p = chunk.next;
    chunk.next += bytes;
    return p;
}

u8* world_alloc_page()
{
    u8* p = (u8*)VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!p) {
        fprintf(stderr, "gamesim: out of memory\n");
        ExitProcess(1);
    }
    return p;
}

void world_init(u16 content_check)
{
    SimWorld* w = &the_world;
    // A second call does nothing, which keeps the critical section from being initialised twice.
    // The flag itself is not locked, so the first call belongs before other threads use the world.
    if (w->ready)
        return;
    w->ready = true;
    InitializeCriticalSection(&w->lock);
    fill_tables();
    w->build = 125731;
    w->ping = 42;
    w->frame_rate = 60;
    // Starts above zero because world_find_buff takes instance 0 to mean any instance.
    w->next_buff_instance = 1000;
    w->context = world_alloc(0x400);
    w->content_tables = world_alloc(0x100);
    world_put<u8*>(w->context, SIM_CONTEXT_CONTENT_TABLES, w->content_tables);
    world_put<SimWorld*>(w->content_tables, 8, w);
    w->roster = world_alloc(0x100);
    world_put<void**>(w->roster, 0, roster_table);
    w->squad = world_alloc(SQUAD_BYTES);
    world_put<u8*>(w->squad, SQUAD_MEMBERS, world_alloc(SQUAD_MEMBER_BYTES * SQUAD_CAPACITY));
    world_build_content(content_check);
}

// --- agents ------------------------------------------------------------------
SimAgent* world_add_agent(const SimAgentSpec& spec)
{
    SimWorld* w = &the_world;
    SimAgent* a = new SimAgent();
    a->spec = spec;
    // The agent block comes first because the make_ functions store its address in their objects.
    // The link they set can only be written into the agent after they return.
    a->agent = world_alloc(AGENT_BYTES);
    world_put<u16>(a->agent, AGENT_INSTANCE, spec.instance);
    world_put<u8*>(a->agent, AGENT_SELF, a->agent);
    // Present, and done loading into the map (0x20): the game sets the
    // latter once a character's loading screen is over.
    world_put<u8>(a->agent, AGENT_FLAGS, 0x28);
    make_transform(a);
    world_put<u8*>(a->agent, AGENT_TRANSFORM, a->transform);
    if (spec.kind == SIM_KIND_GADGET)
        make_gadget(a);
    else if (spec.kind == SIM_KIND_ATTACK_TARGET)
        make_attack_target(a);
    else
        make_character(a);
    world_put<u8*>(a->agent, AGENT_LINK, a->link);
    a->sample = world_alloc(0x40);
    world_put<u32>(a->sample, 0x10, spec.instance);
    u8* sampled = world_alloc(0x40);
    world_put<u32>(sampled, 0x14, 1);
    world_put<u8*>(a->sample, 0x30, sampled);
    a->present = true;
    w->agents.push_back(a);
    w->by_instance[spec.instance] = a;
    return a;
}

SimAgent* world_agent(u16 instance) { return the_world.by_instance[instance]; }

void world_set_position(SimAgent* a, const f32 position[3], const f32 velocity[3])
{
    // The spec is updated even when the page is unmapped, so the world keeps its own idea of the
    // position while the object can no longer be written.
    memcpy(a->spec.position, position, 12);
    if (!a->transform || a->transform_unmapped)
        return;
    memcpy(a->transform + TRANSFORM_POSITION, position, 12);
    memcpy(a->transform + TRANSFORM_VELOCITY, velocity, 12);
    // Only horizontal movement turns the agent: velocity (3, 4, 1) gives facing (3, 4, 0), while
    // standing still or moving straight up keeps the old facing.
    f32 len2 = velocity[0] * velocity[0] + velocity[1] * velocity[1];
    if (len2 > 0.0f) {
        f32 facing[3] = {velocity[0], velocity[1], 0.0f};
        memcpy(a->transform + TRANSFORM_FACING, facing, 12);
    }
}

void world_set_health(SimAgent* a, f32 health, f32 barrier)
{
    a->spec.health = health;
    if (!a->health || a->health_unmapped)
        return;
    world_put<f32>(a->health, HEALTH_CURRENT, health);
    world_put<f32>(a->health, HEALTH_BARRIER, barrier);
}

void world_set_combat(SimAgent* a, bool in_combat)
{
    // Only these kinds have the character layout. On a gadget or an attack target the state offset
    // would belong to a different structure.
    if (a->spec.kind != SIM_KIND_PLAYER && a->spec.kind != SIM_KIND_CHARACTER)
        return;
    u8 flags = a->object[SIM_CHARACTER_STATE];
    a->object[SIM_CHARACTER_STATE] = in_combat ? (u8)(flags | CH_FLAG_COMBAT) : (u8)(flags & ~CH_FLAG_COMBAT);
}

void world_set_life(SimAgent* a, u16 life_state)
{
    if (a->spec.kind == SIM_KIND_PLAYER || a->spec.kind == SIM_KIND_CHARACTER)
        world_put<u16>(a->object, SIM_CHARACTER_STATE + CH_STATE_LIFE, life_state);
}

void world_set_defiance(SimAgent* a, u16 state, f32 fraction)
{
    if (!a->defiance)
        return;
    world_put<u16>(a->defiance, DEFIANCE_STATE, state);
    world_put<f32>(a->defiance, DEFIANCE_FRACTION, fraction);
}

void world_set_leaving(SimAgent* a)
{
    // Clears the bits that world_add_agent set and sets 0x06, keeping the others. The object stays
    // in memory and world_agent still finds it, but fn_agent_from_id answers null once present is
    // false.
    a->agent[AGENT_FLAGS] = (u8)((a->agent[AGENT_FLAGS] & ~0x28) | 0x06);
    a->present = false;
}

void world_unmap_transform(SimAgent* a)
{
    DWORD old = 0;
    // The flag follows a successful change only, so world_set_position goes on writing to a page
    // that is still accessible.
    if (a->transform && VirtualProtect(a->transform, 4096, PAGE_NOACCESS, &old))
        a->transform_unmapped = true;
}

void world_unmap_health(SimAgent* a)
{
    DWORD old = 0;
    if (a->health && VirtualProtect(a->health, 4096, PAGE_NOACCESS, &old))
        a->health_unmapped = true;
}

// --- buffs -------------------------------------------------------------------
u8* world_add_buff(SimAgent* target, SimAgent* source, u32 skill, u32 duration_ms, u16 active)
{
    SimWorld* w = &the_world;
    if (!target->buff_list)
        return nullptr;
    // The lock covers the instance counter and the list's count together, so two callers cannot
    // take the same instance or the same entry. A full list adds nothing and the result stays
    // null.
    EnterCriticalSection(&w->lock);
    u32 count = world_get<u32>(target->buff_list, BUFFLIST_COUNT);
    u8* buff = nullptr;
    if (count < BUFF_CAPACITY) {
        buff = world_alloc(BUFF_BYTES);
        u32 instance = w->next_buff_instance++;
        world_put<u32>(buff, BUFF_ID, skill);
        world_put<u8*>(buff, BUFF_LINK, target->link);
        world_put<u32>(buff, BUFF_INSTANCE, instance);
        world_put<u8*>(buff, BUFF_SOURCE, source ? source->agent : nullptr);
        world_put<u32>(buff, BUFF_DURATION, duration_ms);
        world_put<u32>(buff, BUFF_START, timeGetTime());
        world_put<u16>(buff, BUFF_ACTIVE, active);
        // The entry is filled in before the count grows to include it.
        u8* entry = world_get<u8*>(target->buff_list, BUFFLIST_ENTRIES) + BUFF_ENTRY_BYTES * count;
        world_put<u64>(entry, 0, instance);
        world_put<u8*>(entry, 8, buff);
        world_put<u32>(target->buff_list, BUFFLIST_COUNT, count + 1);
    }
    LeaveCriticalSection(&w->lock);
    return buff;
}

u8* world_find_buff(SimAgent* target, u32 skill, u32 instance)
{
    if (!target->buff_list)
        return nullptr;
    u32 count = world_get<u32>(target->buff_list, BUFFLIST_COUNT);
    u8* entries = world_get<u8*>(target->buff_list, BUFFLIST_ENTRIES);
    for (u32 i = 0; i < count; ++i) {
        u8* buff = world_get<u8*>(entries + BUFF_ENTRY_BYTES * i, 8);
        // With instance 0 the oldest listed buff of that skill is returned, as buffs are appended
        // and removal keeps their order.
        if (world_get<u32>(buff, BUFF_ID) == skill && (!instance || world_get<u32>(buff, BUFF_INSTANCE) == instance))
            return buff;
    }
    return nullptr;
}

void world_remove_buff(SimAgent* target, u8* buff)
{
    SimWorld* w = &the_world;
    EnterCriticalSection(&w->lock);
    u32 count = world_get<u32>(target->buff_list, BUFFLIST_COUNT);
    u8* entries = world_get<u8*>(target->buff_list, BUFFLIST_ENTRIES);
    for (u32 i = 0; i < count; ++i) {
        if (world_get<u8*>(entries + BUFF_ENTRY_BYTES * i, 8) != buff)
            continue;
        // Closes the gap and keeps the order: removing entry 1 of 5 moves three entries down. The
        // buff record itself is left intact for callers that still hold it. A buff that is not
        // listed changes nothing.
        memmove(entries + BUFF_ENTRY_BYTES * i, entries + BUFF_ENTRY_BYTES * (i + 1), BUFF_ENTRY_BYTES * (count - i - 1));
        world_put<u32>(target->buff_list, BUFFLIST_COUNT, count - 1);
        break;
    }
    LeaveCriticalSection(&w->lock);
}

// --- texts -------------------------------------------------------------------
u32 world_add_text(u32 text_id, const std::wstring& text)
{
    SimWorld* w = &the_world;
    w->texts[text_id] = text;
    return text_id;
}

u32 world_run_pending_texts()
{
    SimWorld* w = &the_world;
    EnterCriticalSection(&w->lock);
    std::vector<PendingText> due;
    // Takes the whole queue under the lock, then calls back without it. A completion may therefore
    // ask for further texts; those land in the new queue and wait for the next call.
    due.swap(w->pending_texts);
    LeaveCriticalSection(&w->lock);
    typedef void (*Completion)(void* request, const wchar_t* text);
    for (const PendingText& p : due) {
        // An unknown id yields an empty text rather than no call, so each request taken from the
        // queue is completed.
        auto it = w->texts.find(p.text_id);
        ((Completion)p.completion)(p.request, it == w->texts.end() ? L"" : it->second.c_str());
    }
    return (u32)due.size();
}

// --- the game functions --------------------------------------------------------
namespace {

void* fn_agent_from_id(u64 id)
{
    // Larger ids are refused before the table is indexed. An agent that has left is still in the
    // table but is not given out.
    SimAgent* a = id < 65536 ? the_world.by_instance[id] : nullptr;
    return a && a->present ? a->agent : nullptr;
}
void* fn_get_context() { return the_world.context; }
u64 fn_attach_thread(u64, u64, u64, u64) { return 1; }
void* fn_get_roster(void*) { return the_world.roster; }
u64 fn_roster_entry_is_member(void* entry) { return world_get<u32>((u8*)entry, ROSTER_MEMBER); }
void* fn_get_squad() { return the_world.squad; }
const wchar_t* fn_guild_get_name(void* guild) { return (const wchar_t*)((u8*)guild + GUILD_NAME); }

void* lookup(void* tables, u64 kind, u64 id)
{
    SimWorld* w = tables ? world_get<SimWorld*>((u8*)tables, 0) : nullptr;
    if (!w)
        return nullptr;
    // The kind sits in the upper 32 bits and the id in the lower, so kind 34 with id 5 becomes
    // 0x2200000005. Masking the id keeps its upper bits from altering the kind.
    auto it = w->content.find(kind << 32 | (id & 0xFFFFFFFFu));
    return it == w->content.end() ? nullptr : it->second;
}
void* fn_content_lookup_b(void* tables, u64 kind, u64 id)
{
    // Each of the two lookups answers its own kinds only; a kind asked through the other function
    // gives null even if the content holds it.
    switch (kind) {
    case 142: case 180: case 289: case 311: case 395: return lookup(tables, kind, id);
    default: return nullptr;
    }
}
void* fn_content_lookup(void* tables, u64 kind, u64 id)
{
    switch (kind) {
    case 34: case 44: case 63: case 66: case 76: case 380: return lookup(tables, kind, id);
    default: return nullptr;
    }
}

// Attribute multiplier by the item's slot kind (the game's table).
f32 fn_item_attribute_scale(void*, u64 slot, u64)
{
    static const f32 scale[] = {1.0f, 0.5f, 0.75f, 0.25f, 2.0f, 1.5f};
    // The slot wraps round the six entries, so a large value still picks one: slot 7 gives index
    // 1, which is 0.5.
    return scale[slot % (sizeof(scale) / sizeof(scale[0]))];
}

// Each pass builds the skill's timing table (the site the add-on watches)
// and reports the times of its activation.
u64 fn_skill_read_timings(void* work, void** def_place, u64 pass)
{
    u8* def = def_place ? (u8*)*def_place : nullptr;
    if (!def || !work)
        return 0;
    u8* holder = world_get<u8*>(def, 0x100);
    // The site pointer is null until world_sites is filled, and the call is then left out. The
    // site runs on each pass, but only pass 0 writes times into the work block.
    if (world_sites.capture_skill_timing_table)
        world_sites.capture_skill_timing_table(holder);
    if (pass == 0 && holder) {
        u32 count = world_get<u32>(holder, TIMING_COUNT);
        u8* records = world_get<u8*>(holder, TIMING_RECORDS);
        f32 longest = 0.0f;
        for (u32 i = 0; i < count; ++i) {
            // The u16 at byte 1 of a record is in milliseconds. Records of 500 and 1200 give 1.2
            // at +36, 0.6 at +40 and the count 2.0 at +44.
            f32 t = world_get<u16>(records + TIMING_RECORD_BYTES * i, 1) / 1000.0f;
            if (t > longest)
                longest = t;
        }
        world_put<f32>((u8*)work, 36, longest);
        world_put<f32>((u8*)work, 40, longest * 0.5f);
        world_put<f32>((u8*)work, 44, (f32)count);
    }
    return 1;
}

void* fn_text_from_id(u64 text_id, u64)
{
    SimWorld* w = &the_world;
    EnterCriticalSection(&w->lock);
    // One token per text id, made at the first request and reused afterwards, so equal ids return
    // the same pointer. The reference is used only while the lock is held.
    u8*& token = w->text_tokens[(u32)text_id];
    if (!token) {
        token = world_alloc(TEXT_TOKEN_BYTES);
        token[0] = 1;
        world_put<u32>(token, TEXT_TOKEN_ID, (u32)text_id);
    }
    u8* result = token;
    LeaveCriticalSection(&w->lock);
    return result;
}

u64 fn_text_decode(void* token, void* completion, void* request)
{
    SimWorld* w = &the_world;
    if (!token || !completion)
        return 0;
    EnterCriticalSection(&w->lock);
    // Queues the text id, not the text. The text is looked up at completion, so one added in the
    // meantime is still found, and the completion never runs inside this call.
    w->pending_texts.push_back({completion, request, world_get<u32>((u8*)token, TEXT_TOKEN_ID)});
    LeaveCriticalSection(&w->lock);
    return 1;
}

u32 fn_get_build() { return the_world.build; }
u64 fn_get_ping(u32* current, u32* reference)
{
    *current = the_world.ping;
    *reference = the_world.ping + 8;
    return 1;
}
u64 fn_get_frame_rate(u64, u64) { return the_world.frame_rate; }
void* fn_profession_name_text(u64 profession, u64 elite)
{
    // An elite specialisation has a name of its own when the game has one.
    u32 text = TEXT_PROFESSION_BASE + (u32)profession * 100;
    // The offset is added only if such a text exists. Elite 127 of profession 2 looks for base +
    // 227 and otherwise keeps the profession's own name at base + 200.
    if (elite && the_world.texts.count(text + (u32)(elite % 100)))
        text += (u32)(elite % 100);
    return fn_text_from_id(text, 0);
}

} // namespace

// As a global it starts with null pointers, so a site has to be checked before it is called.
SimSites world_sites;

// The entries go by position and must follow the field order of SimWorldFunctions. Swapping two of
// the same type, such as the two content lookups, would compile and send calls to the wrong
// function.
const SimWorldFunctions world_functions = {
    fn_agent_from_id, fn_get_context, fn_attach_thread, fn_get_roster, fn_roster_entry_is_member, fn_get_squad,
    fn_guild_get_name, fn_content_lookup_b, fn_content_lookup, fn_item_attribute_scale, fn_skill_read_timings,
    fn_text_from_id, fn_text_decode, fn_get_build, fn_get_ping, fn_get_frame_rate, fn_profession_name_text,
};

// --- fresh characters, squad tag ----------------------------------------------
void world_make_fresh(SimAgent* a)
{
    world_set_combat(a, false);
    world_set_life(a, 0);
    world_set_health(a, a->spec.max_health, 0.0f);
    if (a->buff_list) {
        EnterCriticalSection(&the_world.lock);
        // A zero count empties the list. The old entries stay in memory and are overwritten as new
        // buffs are added.
        world_put<u32>(a->buff_list, BUFFLIST_COUNT, 0);
        LeaveCriticalSection(&the_world.lock);
    }
}

void world_set_squad_tag(SimAgent* a, bool tagged)
{
    u8* sampled = world_get<u8*>(a->sample, 0x30);
    world_put<u16>(sampled, 0x3E, tagged ? 1 : 0);
}

// --- squad -----------------------------------------------------------------------
namespace {

// The member entry that holds the player's id, or null.
u8* squad_entry(SimAgent* a)
{
    if (!a->player)
        return nullptr;
    // The 16 bytes compared are those that make_player and world_squad_join copy to the start of a
    // member entry.
    u8* squad = the_world.squad;
    u32 count = world_get<u32>(squad, SQUAD_COUNT);
    u8* members = world_get<u8*>(squad, SQUAD_MEMBERS);
    for (u32 i = 0; i < count; ++i)
        if (memcmp(members + SQUAD_MEMBER_BYTES * i, a->player + PLAYER_ID, 16) == 0)
            return members + SQUAD_MEMBER_BYTES * i;
    return nullptr;
}

} // namespace

void world_squad_join(SimAgent* a, u16 subgroup)
{
    // Joining twice is refused, so a member changes subgroup only through
    // world_squad_set_subgroup.
    if (!a->player || squad_entry(a))
        return;
    u8* squad = the_world.squad;
    u32 count = world_get<u32>(squad, SQUAD_COUNT);
    if (count >= SQUAD_CAPACITY)
        return;
    u8* m = world_get<u8*>(squad, SQUAD_MEMBERS) + SQUAD_MEMBER_BYTES * count;
    memcpy(m, a->player + PLAYER_ID, 16);
    world_put<u32>(m, SQUAD_MEMBER_SUBGROUP, subgroup - 1u);
    world_put<u32>(squad, SQUAD_COUNT, count + 1);
    world_put<u64>(squad, SQUAD_ACTIVE, 1);
    world_put<u32>(a->roster_entry, ROSTER_MEMBER, 1);
    a->spec.subgroup = subgroup;
}

void world_squad_leave(SimAgent* a)
{
    u8* m = squad_entry(a);
    if (!m)
        return;
    u8* squad = the_world.squad;
    u32 count = world_get<u32>(squad, SQUAD_COUNT);
    u8* end = world_get<u8*>(squad, SQUAD_MEMBERS) + SQUAD_MEMBER_BYTES * count;
    // Keeps the members contiguous: when index 1 of 4 leaves, two entries move down. The freed
    // last entry is then cleared so that no old id remains behind the count.
    memmove(m, m + SQUAD_MEMBER_BYTES, (size_t)(end - m - SQUAD_MEMBER_BYTES));
    memset(end - SQUAD_MEMBER_BYTES, 0, SQUAD_MEMBER_BYTES);
    world_put<u32>(squad, SQUAD_COUNT, count - 1);
    // The local player stays a roster member outside the squad, the same rule as in make_player.
    world_put<u32>(a->roster_entry, ROSTER_MEMBER, a->spec.local ? 1 : 0);
    a->spec.subgroup = 0;
}

void world_squad_set_subgroup(SimAgent* a, u16 subgroup)
{
    if (u8* m = squad_entry(a)) {
        world_put<u32>(m, SQUAD_MEMBER_SUBGROUP, subgroup - 1u);
        a->spec.subgroup = subgroup;
    }
}

void world_squad_set_marker(u32 index, const f32 position[3])
{
    // There are eight markers, 16 bytes apart. Only the three position floats are written, the
    // last four bytes stay as they were, and a higher index is ignored.
    if (index < 8)
        memcpy(the_world.squad + SQUAD_MARKERS + 16 * index, position, 12);
}
