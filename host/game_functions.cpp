/*
 * Wraps functions of the game so that the rest of the program can call them like ordinary ones. A
 * wrapper takes its target from a pattern-result slot: call_direct treats the slot as a function
 * address, while call_virtual treats it as a byte offset into the function table that the object's
 * first 8 bytes point to. Arguments travel as an array of u64 through guarded_call, so pointers
 * and small integers are widened on the way in and results cast back on the way out. The slots
 * must be filled in MainState before a wrapper that depends on them can do anything.
 */
#include "host/game_functions.h"
#include <cmath>
#include <cstring>
#include "foundation/fault_guard.h"
#include "host/game_memory.h"
#include "foundation/main_state.h"

// A slot number outside 0..PR_SLOT_COUNT-1 reads as 0, the same value the callers take for an
// unresolved slot.
u64 pattern_slot(int slot)
{
    if (slot < 0 || slot >= PR_SLOT_COUNT)
        return 0;
    return main_state_get()->pattern_results[slot];
}

// A 0 from here may mean an unresolved slot, a failed call or a game function that really returned
// 0; callers can't tell these apart.
static u64 call_direct(int slot, const u64* args, u32 count)
{
    u64 fn = pattern_slot(slot);
    u64 result = 0;
    if (!fn || !guarded_call((const void*)fn, args, count, &result))
        return 0;
    return result;
}

// The entry at `offset` in the object's function table, or 0.
static u64 virtual_entry(void* object, u64 offset)
{
    // Two guarded reads: the table pointer from the object's first 8 bytes, then the 8-byte entry
    // at table + offset. Offset 0 stands for an unresolved slot, so the first entry of a table
    // can't be reached this way.
    u64 table = 0, entry = 0;
    if (!object || !offset)
        return 0;
    if (!guarded_copy(object, 8, &table) || !table)
        return 0;
    if (!guarded_copy((const void*)(table + offset), 8, &entry))
        return 0;
    return entry;
}

// Calls entry `offset` of the object's table with the object first.
static u64 call_virtual(void* object, u64 offset, const u64* more, u32 more_count)
{
    u64 fn = virtual_entry(object, offset);
    if (!fn)
        return 0;
    // The object takes the first place, as a member function expects, which leaves room for seven
    // more arguments. The callers here pass none or one.
    u64 args[8] = { (u64)object };
    for (u32 i = 0; i < more_count && i < 7; i++)
        args[i + 1] = more[i];
    u64 result = 0;
    if (!guarded_call((const void*)fn, args, more_count + 1, &result))
        return 0;
    return result;
}

void* game_agent_from_id(u32 instance_id)
{
    // Id 0 names no agent, so the game isn't asked.
    if (!instance_id)
        return nullptr;
    u64 args[] = { instance_id };
    return (void*)call_direct(PR_GAME_AGENT_FROM_ID, args, 1);
}

void* game_character_get_player(void* character)
{
    return (void*)call_virtual(character, pattern_slot(PR_CHARACTER_GET_PLAYER_VT), nullptr, 0);
}

void* game_get_context()
{
    return (void*)call_direct(PR_GAME_GET_CONTEXT, nullptr, 0);
}

u64 game_attach_thread(u64 a, u64 b, u64 c, u64 d)
{
    u64 args[] = { a, b, c, d };
    return call_direct(PR_GAME_ATTACH_THREAD, args, 4);
}

void* game_get_roster(void* player)
{
    u64 args[] = { (u64)player };
    return (void*)call_direct(PR_GAME_GET_ROSTER, args, 1);
}

u64 game_roster_entry_is_member(void* roster_entry)
{
    if (!roster_entry)
        return 0;
    u64 args[] = { (u64)roster_entry };
    return call_direct(PR_ROSTER_ENTRY_IS_MEMBER, args, 1);
}

void* game_get_squad()
{
    return (void*)call_direct(PR_GAME_GET_SQUAD, nullptr, 0);
}

const wchar_t* game_guild_get_name(void* guild)
{
    // An empty or unreadable name becomes null, so a caller has one case to test. Only the first
    // character is checked, and the returned pointer still refers to the game's own text, not to a
    // copy.
    if (!guild)
        return nullptr;
    u64 args[] = { (u64)guild };
    const wchar_t* name = (const wchar_t*)call_direct(PR_GUILD_GET_NAME, args, 1);
    wchar_t first = 0;
    if (!name || !guarded_copy(name, sizeof(first), &first) || !first)
        return nullptr;
    return name;
}

void* game_get_content_tables()
{
    // This slot holds neither an address nor a table offset but the byte offset of the tables
    // pointer inside the game context.
    u64 offset = pattern_slot(PR_CONTENT_TABLES_OFFSET);
    void* context = game_get_context();
    u64 tables = 0;
    if (!context || !offset || !guarded_copy((const u8*)context + offset, 8, &tables))
        return nullptr;
    return (void*)tables;
}

static void* content_lookup(int slot, u32 kind, u32 id)
{
    // Testing the slot first avoids fetching the context and its tables for a lookup that can't be
    // made.
    if (!id || !pattern_slot(slot))
        return nullptr;
    void* tables = game_get_content_tables();
    if (!tables)
        return nullptr;
    // The lookup takes the address 8 bytes into the tables object, not its start.
    u64 args[] = { (u64)tables + 8, kind, id };
    return (void*)call_direct(slot, args, 3);
}

void* game_content_lookup_b(u32 kind, u32 id)
{
    return content_lookup(PR_CONTENT_LOOKUP_B, kind, id);
}

void* game_content_lookup(u32 kind, u32 id)
{
    return content_lookup(PR_CONTENT_LOOKUP, kind, id);
}

f32 game_item_attribute_scale(void* item_def)
{
    // A null item and an unresolved slot both give 0.0f. The two extra arguments come from the
    // item definition through the guarded readers, so a field that can't be read is passed as 0.
    u64 fn = pattern_slot(PR_ITEM_ATTRIBUTE_SCALE);
    if (!item_def || !fn)
        return 0.0f;
    // The only game function with a float result: the guarded call returns
    // rax only, so this one is called by its own type (x64 convention).
    typedef f32 (*ScaleFn)(void*, u64, u64);
    return ((ScaleFn)fn)(item_def, game_itemdef_get_u16_60(item_def), game_itemdef_get_u32_4c(item_def));
}

void* game_text_from_id(u32 text_id)
{
    if (!text_id)
        return nullptr;
    u64 args[] = { text_id, 0 };
    return (void*)call_direct(PR_TEXT_FROM_ID, args, 2);
}

u64 game_text_decode(void* token, GameTextCompletion completion, void* request)
{
    // A token whose first byte is zero or can't be read never reaches the decoder, so the
    // completion isn't handed over either. A caller that waits for it must look at this case
    // itself.
    u8 first = 0;
    if (!token || !guarded_copy(token, 1, &first) || !first)
        return 0;
    u64 args[] = { (u64)token, (u64)completion, (u64)request };
    return call_direct(PR_TEXT_DECODE, args, 3);
}

u32 game_get_build()
{
    return (u32)call_direct(PR_GAME_GET_BUILD, nullptr, 0);
}

int game_get_ping(u32* current, u32* reference)
{
    // The 1 says that the call was attempted with both pointers given; the call's own result is
    // dropped. Set both values beforehand if they must be defined afterwards.
    if (!current || !reference || !pattern_slot(PR_GAME_GET_PING))
        return 0;
    u64 args[] = { (u64)current, (u64)reference };
    call_direct(PR_GAME_GET_PING, args, 2);
    return 1;
}

u64 game_get_frame_rate(u64 a, u64 b)
{
    u64 args[] = { a, b };
    return call_direct(PR_GAME_GET_FRAME_RATE, args, 2);
}

void* game_character_get_master(void* character)
{
    return (void*)call_virtual(character, pattern_slot(PR_CHARACTER_GET_MASTER_VT), nullptr, 0);
}

void* game_roster_find_player(void* roster, void* player)
{
    if (!roster || !player)
        return nullptr;
    u64 more[] = { (u64)player };
    return (void*)call_virtual(roster, pattern_slot(PR_ROSTER_FIND_PLAYER_VT), more, 1);
}

void* game_profession_name_text(u32 profession, u32 elite)
{
    if (!profession)
        return nullptr;
    u64 args[] = { profession, elite };
    return (void*)call_direct(PR_PROFESSION_NAME_TEXT, args, 2);
}

u64 game_level_scale(u32 index, u32 level)
{
    // The four level functions sit in consecutive slots from PR_LEVEL_FUNCTIONS on, and levels run
    // from 0 to 100. Index 2 with level 80 calls slot PR_LEVEL_FUNCTIONS + 2 with the argument 80.
    if (index >= 4 || level >= 101)
        return 0;
    u64 args[] = { level };
    return call_direct(PR_LEVEL_FUNCTIONS + (int)index, args, 1);
}

void* game_player_get_guild(void* player)
{
    // Only the low byte of this slot is the table offset: a slot value of 0x1234A8 gives 0xA8. A
    // low byte of 0 counts as unresolved.
    return (void*)call_virtual(player, pattern_slot(PR_PLAYER_GET_GUILD_VT) & 0xFF, nullptr, 0);
}

void* game_player_get_build(void* player)
{
    return (void*)call_virtual(player, pattern_slot(PR_PLAYER_GET_BUILD_VT), nullptr, 0);
}

void* game_object_get_agent(void* object)
{
    // The offset is fixed, not scanned: byte 16 is the third 8-byte entry of the table, so this
    // works without a resolved slot.
    return (void*)call_virtual(object, 16, nullptr, 0);
}

// One slot locates all three transform readers, since they lie at fixed distances from it in the
// same table. With a base of 0x120, facing is at 0x118, velocity at 0x120 and position at 0x158.
// The result is whether the guarded call succeeded, not what the reader returned; use out only
// when it is non-zero.
static int transform_call(void* transform, i64 delta, f32 out[3])
{
    u64 base = pattern_slot(PR_TRANSFORM_READERS_VT);
    if (!game_transform_present(transform) || !out || !base)
        return 0;
    u64 fn = virtual_entry(transform, (u64)((i64)base + delta));
    if (!fn)
        return 0;
    u64 args[] = { (u64)transform, (u64)out };
    u64 ignored = 0;
    return guarded_call((const void*)fn, args, 2, &ignored);
}

int game_transform_get_position(void* transform, f32 out[3])
{
    return transform_call(transform, 0x38, out);
}

int game_transform_get_facing(void* transform, f32 out[3])
{
    return transform_call(transform, -8, out);
}

int game_transform_get_velocity(void* transform, f32 out[3])
{
    return transform_call(transform, 0, out);
}
