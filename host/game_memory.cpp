/*
 * Reads and writes fields of live game objects at fixed byte offsets, or at offsets found by the
 * pattern scan, without trusting that the objects still exist. Simple fields go through read_field
 * and write_field, which copy one value under the fault guard; multi-step readers chain these, and
 * a failed step yields a null pointer that the next step turns into its fallback. Paths that need
 * several fields at once instead run a small loader under one guarded_run, passing inputs and
 * results through a context struct. Pointers returned from here still point into game memory, so
 * what lies behind them must again be read through the guard.
 */
#include "host/game_memory.h"
#include <cstring>
#include "foundation/clock.h"
#include "foundation/fault_guard.h"
#include "host/game_functions.h"

// The value goes to a local copy first, so a caller gets either the whole field or the fallback.
// The fallback looks like any other value; where the difference matters, the code below calls
// guarded_copy itself.
template <typename T>
static T read_field(const void* object, u32 offset, T fallback)
{
    T value;
    if (!object || !guarded_copy((const u8*)object + offset, sizeof(T), &value))
        return fallback;
    return value;
}

// The same guarded copy with the direction reversed: the local value is the source and the game's
// field the destination.
template <typename T>
static int write_field(void* object, u32 offset, T value)
{
    if (!object)
        return 0;
    return guarded_copy(&value, sizeof(T), (u8*)object + offset);
}

// Reads the range in pieces of up to 64 bytes into a scratch buffer and throws the bytes away. For
// 150 bytes the pieces are 64, 64 and 22. A length of 0 at a non-null address gives 1 without
// touching memory. The answer holds only for the moment of the probe.
int mem_probe_readable(const void* address, u64 byte_count)
{
    if (!address)
        return 0;
    u8 chunk[64];
    for (u64 done = 0; done < byte_count;) {
        u32 n = byte_count - done > sizeof(chunk) ? (u32)sizeof(chunk) : (u32)(byte_count - done);
        if (!guarded_copy((const u8*)address + done, n, chunk))
            return 0;
        done += n;
    }
    return 1;
}

// Each use defines one public reader declared in the header. The offset alone decides what is
// read, so one reader can serve different objects that keep a field of the same width at the same
// place.
#define READER(name, type, offset, fallback) \
    type name(const void* object) { return read_field<type>(object, offset, fallback); }

// Most fall back to 0. The others use a value that callers can tell from a plain zero: 0xFFFF,
// 255, attitude 4, or all bits set for the transform, which game_transform_present treats as none.
READER(game_bufflist_get_entries, u64, 0x28, 0)
READER(game_bufflist_get_count, u32, 0x20, 0)
READER(game_buff_get_pending, u32, 0x0C, 0)
READER(game_buff_get_instance_id, u32, 0x18, 0)
READER(game_buff_get_active, u16, 0x4C, 0)
READER(game_agent_get_entity_link, u64, 0x10, 0)
READER(game_buff_get_id, u32, 0x08, 0)
READER(game_buff_get_start_time, u32, 0x44, 0)
READER(game_skilldetails_get_category, u32, 0x14, 0)
READER(game_content_get_u16_28, u16, 0x28, 0)
READER(game_item_get_def, u64, 0x40, 0)
READER(game_armor_get_infusions, u64, 0xB0, 0)
READER(game_armor_get_infusion_count, u16, 0xB8, 0)
READER(game_armor_get_statset, u64, 0xA0, 0)
READER(game_armor_get_upgrade, u64, 0xC0, 0)
READER(game_def_get_id, u32, 0x28, 0)
READER(game_itemdef_get_u32_4c, u32, 0x4C, 0)
READER(game_itemdef_get_u16_60, u16, 0x60, 0)
READER(game_content_get_u16_2c, u16, 0x2C, 0xFFFF)
READER(game_weapon_get_statset, u64, 0xA8, 0)
READER(game_weapon_get_infusions, u64, 0xB8, 0)
READER(game_weapon_get_infusion_count, u16, 0xC0, 0)
READER(game_weapon_get_upgrade1, u64, 0xC8, 0)
READER(game_weapon_get_upgrade2, u64, 0xD0, 0)
READER(game_mapdef_get_name_text, u32, 0x168, 0)
READER(game_mapdef_get_type, u16, 0x2C, 0)
READER(game_content_get_u16_3e, u16, 0x3E, 0)
READER(game_player_get_name, u64, 0x68, 0)
READER(game_content_get_u16_a8, u16, 0xA8, 0)
READER(game_skilldef_get_details, u64, 0x60, 0)
READER(game_skilldef_is_buff, u16, 0x58, 0)
READER(game_skilldef_get_name_text, u32, 0x34, 0)
READER(game_statset_get_buff, u64, 0x50, 0)
READER(game_skilldetails_get_record_120, u64, 0x120, 0)
READER(game_squad_get_member_count, u32, 0x90, 0)
READER(game_skilldetails_get_u8_72, u8, 0x72, 0)
READER(game_skilldetails_get_float_a0, f32, 0xA0, 0.0f)
READER(game_skilldetails_get_float_a4, f32, 0xA4, 0.0f)
READER(game_skilldetails_get_type, u32, 0x18, 0xFFFF)
READER(game_skilldetails_get_u32_70, u32, 0x70, 0)
READER(game_facts_get_array, u64, 0x08, 0)
READER(game_facts_get_count, u16, 0x10, 0)
READER(game_spec_is_elite, u16, 0x38, 0)
READER(game_spec_get_trait_count, u16, 0x70, 0)
READER(game_species_get_record_48, u64, 0x48, 0)
READER(game_species_get_mark, u16, 0x44, 0)
READER(game_species_get_name_text, u32, 0x194, 0)
READER(game_squad_get_active, u64, 0xF0, 0)
READER(game_squad_get_members, u64, 0x98, 0)
READER(game_team_get_default_attitude, u16, 0x2C, 4)
READER(game_team_get_entry_count, u32, 0x68, 0)
READER(game_trait_get_u32_38, u32, 0x38, 0)
READER(game_skill_get_timings, u64, 0x30, 0)
READER(game_skill_get_timing_count, u32, 0x2C, 0)
READER(game_agent_get_self, u64, 0x38, 0)
READER(game_agent_get_flags, u8, 0x48, 255)
READER(game_agent_get_instance_id, u16, 0x0C, 0)
READER(game_agent_get_transform, u64, 0x50, ~0ull)
READER(game_record_get_u32_14, u32, 0x14, 0)
READER(game_record_get_kind, u32, 0x10, 0)
READER(game_record_get_agent, u64, 0x70, 0)

u32 game_buff_get_duration(const void* buff)
{
    // Values above the largest signed 32-bit number are cut to it, so 0xFFFFFFFF reads as
    // 2147483647. game_buff_get_remaining relies on that cap as its mark for a duration that
    // doesn't count down.
    u32 d = read_field<u32>(buff, 0x40, 0);
    return d > 2147483647u ? 2147483647u : d;
}

u32 game_transform_is_valid(const void* transform)
{
    if (!game_transform_present(transform))
        return 0;
    return read_field<u32>(transform, 0x20, 0) ? 1 : 0;
}

// Follows the pointer at `first`, then reads the field at `second` of it.
template <typename T>
static T read_through(const void* object, u32 first, u32 second)
{
    // A failed first step leaves inner at 0, and read_field answers a null object with the
    // fallback, so no separate check is needed.
    u64 inner = read_field<u64>(object, first, 0);
    return read_field<T>((const void*)inner, second, 0);
}

u64 game_upgrade_get_statset(const void* upgrade) { return read_through<u64>(upgrade, 0x30, 0x10); }
u64 game_skilldetails_get_record_a8(const void* details) { return read_through<u64>(details, 0xA8, 0x08); }
u64 game_skilldetails_get_modifiers(const void* details) { return read_through<u64>(details, 0x20, 0x10); }
u16 game_skilldetails_get_modifier_count(const void* details) { return read_through<u16>(details, 0x20, 0x18); }
u64 game_skilldetails_get_facts(const void* details) { return read_through<u64>(details, 0x20, 0x20); }

// Three pointers deep: details + 0x20 leads to a holder, its + 0x08 to the rows record, and + 0x10
// of that to the rows. The row count sits in the same record at + 0x18 but is read by a separate
// walk, so the two may come from different moments.
u64 game_skilldetails_get_rows(const void* details)
{
    u64 rows_record = read_through<u64>(details, 0x20, 0x08);
    return read_field<u64>((const void*)rows_record, 0x10, 0);
}

u32 game_skilldetails_get_row_count(const void* details)
{
    u64 rows_record = read_through<u64>(details, 0x20, 0x08);
    return read_field<u32>((const void*)rows_record, 0x18, 0);
}

// Returns an address inside the game's object, not a copy. Just the first 8 bytes are probed, and
// only now, so the caller reads the contents through the guard again.
static const u8* field_if_readable(const void* object, u32 offset)
{
    if (!object)
        return nullptr;
    const u8* field = (const u8*)object + offset;
    return mem_probe_readable(field, 8) ? field : nullptr;
}

const u8* game_guild_get_id(const void* guild) { return field_if_readable(guild, 0x1B4); }
const u8* game_player_get_id(const void* player) { return field_if_readable(player, 0x78); }
const u8* game_squad_get_markers(const void* squad) { return field_if_readable(squad, 0x148); }
const wchar_t* game_roster_get_account_name(const void* entry) { return (const wchar_t*)field_if_readable(entry, 0x280); }

// These three write the fields that game_buff_get_pending, game_content_get_u16_3e and
// game_species_get_mark read; a changed offset must change in both places.
int game_buff_set_pending(void* buff, u32 ms) { return write_field<u32>(buff, 0x0C, ms); }
int game_content_set_u16_3e(void* record, u16 value) { return write_field<u16>(record, 0x3E, value); }
int game_species_set_mark(void* species, u16 mark) { return write_field<u16>(species, 0x44, mark); }

// The 64-bit pointer is split over two separate 32-bit fields of the agent. A record at
// 0x00007FF612345678 puts 0x12345678 at + 0x4C and 0x00007FF6 at + 0x34. The two readers below
// join the halves in the same order. Passing a null record clears both fields and also returns
// null.
AgentRecord* game_agent_set_own_record(void* agent, AgentRecord* record)
{
    u64 bits = (u64)record;
    if (!write_field<u32>(agent, 0x4C, (u32)bits) || !write_field<u32>(agent, 0x34, (u32)(bits >> 32)))
        return nullptr;
    return record;
}

AgentRecord* game_agent_get_own_record(const void* agent)
{
    // Both halves must be read, or the result is null: a pointer joined from one real half and a
    // fallback would lead to a wrong address.
    u32 low, high;
    if (!agent || !guarded_copy((const u8*)agent + 0x4C, 4, &low) || !guarded_copy((const u8*)agent + 0x34, 4, &high))
        return nullptr;
    return (AgentRecord*)(((u64)high << 32) | low);
}

// Carries the agent into load_identity and the three loaded values back out, since the guarded
// function takes a single context pointer.
struct IdentityRead {
    const volatile u8* agent;
    u16 instance;
    u32 low, high;
};

// Runs only inside guarded_run, because it loads straight from the agent. The halves of the record
// pointer are at the offsets that game_agent_set_own_record writes.
static void load_identity(void* context)
{
    auto* r = (IdentityRead*)context;
    r->instance = *(const volatile u16*)(r->agent + 0x0C);
    r->low = *(const volatile u32*)(r->agent + 0x4C);
    r->high = *(const volatile u32*)(r->agent + 0x34);
}

// The outputs are written only after all three loads succeeded; on a 0 result they keep what the
// caller had in them.
int game_agent_read_identity(const void* agent, u16* instance, AgentRecord** own)
{
    IdentityRead r = { (const volatile u8*)agent, 0, 0, 0 };
    if (!agent || !guarded_run(load_identity, &r))
        return 0;
    *instance = r.instance;
    *own = (AgentRecord*)(((u64)r.high << 32) | r.low);
    return 1;
}

u64 game_character_get_agent(const void* character)
{
    u64 link_offset = pattern_slot(PR_CHARACTER_LINK_OFFSET);
    if (!character || !link_offset)
        return 0;
    // The agent pointer lies 40 bytes before the scanned link offset: a slot value of 0x98 reads
    // the character at 0x70.
    return read_field<u64>(character, (u32)(link_offset - 40), 0);
}

u16 game_object_get_u16_at_offset(const void* object)
{
    u64 offset = pattern_slot(PR_OBJECT_U16_OFFSET);
    if (!offset)
        return 0;
    return read_field<u16>(object, (u32)offset, 0);
}

// Milliseconds left on a buff. A capped duration comes back unchanged, and so does the full
// duration of a stack that isn't active, unless force is set; otherwise the time since the start
// is taken off.
u32 game_buff_get_remaining(const void* buff, int force)
{
    u32 d = game_buff_get_duration(buff);
    if (d == 2147483647u)
        return d;
    if (!force && !read_field<u16>(buff, 0x4C, 0))
        return d;
    // Read directly instead of through game_buff_get_start_time, whose fallback of 0 would pass
    // for a real start time.
    u32 start;
    if (!buff || !guarded_copy((const u8*)buff + 0x44, sizeof start, &start))
        return 0; // gone meanwhile: its end is long past
    // The start is on the game's 32-bit millisecond clock, which wraps every
    // 49.7 days: the time since it is taken across the wrap.
    i64 elapsed = (i32)((u32)tick_now() - start);
    // With duration 10000, start 4294967000 and a clock of 704, elapsed is 1000 across the wrap
    // and 9000 remain. A start 200 ms ahead of the clock gives elapsed -200 and so more than the
    // duration, which is why the sum is done in 64 bits and capped below.
    i64 left = (i64)d - elapsed;
    if (left <= 0)
        return 0;
    return left > 2147483647 ? 2147483647u : (u32)left;
}

// Guarded code of the two readers below: plain loads of the fields the pass
// needs, far fewer bytes than a copy of the whole range. What is stored
// before a fault is stored through volatiles, so it stands after one.
struct StackFieldsRead {
    const volatile u8* buff;
    volatile GameBuffFields* fields;
};

// Runs under guarded_run with a non-null buff. The offsets must match those of the single-field
// readers that game_buff_read_fields falls back on.
static void load_stack_fields(void* context)
{
    auto* r = (StackFieldsRead*)context;
    r->fields->id = *(const volatile u32*)(r->buff + 0x08);
    r->fields->source = *(const volatile u64*)(r->buff + 0x28);
    r->fields->start_time = *(const volatile u32*)(r->buff + 0x44);
    r->fields->active = *(const volatile u16*)(r->buff + 0x4C);
}

// Tries the four loads under one guard first. If that fails, all four fields are set again one by
// one, so the caller's struct is filled on either path; a null buff gives zeros.
void game_buff_read_fields(const void* buff, GameBuffFields* f)
{
    StackFieldsRead r = { (const volatile u8*)buff, f };
    if (buff && guarded_run(load_stack_fields, &r))
        return;
    // A stack that is only partly readable: each field as its reader gives it.
    f->id = game_buff_get_id(buff);
    // A buff keeps its source at + 0x28, the same offset at which a list keeps its entries, so the
    // list's reader serves here.
    f->source = game_bufflist_get_entries(buff);
    f->start_time = game_buff_get_start_time(buff);
    f->active = game_buff_get_active(buff);
}

// Context for load_stack_run. The counters are volatile so that their last stored values can still
// be used after a fault cuts the loop short.
struct StackRunRead {
    const volatile u8* list;
    u32 first, room;
    u64* stacks;
    volatile u32 count;
    volatile u32 ended;
};

static void load_stack_run(void* context)
{
    auto* r = (StackRunRead*)context;
    u32 count = *(const volatile u32*)(r->list + 0x20);
    const volatile u8* entries = (const volatile u8*)*(const volatile u64*)(r->list + 0x28);
    // The cap bounds the walk when the count is nonsense. With 5000 in the list, entries 0 to 4095
    // are visited and the bar then counts as ended.
    count = count < GAME_BUFF_BAR_MAX_ENTRIES ? count : (u32)GAME_BUFF_BAR_MAX_ENTRIES;
    // Leaves count 0 and ended 1 as the caller set them, so a missing array or a start beyond the
    // bar reads as its end.
    if (!entries || r->first >= count)
        return;
    // Since first is below count here, the subtraction can't wrap. With 150 entries and room 64,
    // runs from 0 and 64 return 64 each, and the run from 128 returns 22 and sets ended.
    u32 n = count - r->first < r->room ? count - r->first : r->room;
    // Entries are 24 bytes apart, and the stack pointer is the 8 bytes at + 8 of each.
    const volatile u8* run = entries + 24 * (u64)r->first;
    for (u32 i = 0; i < n; i++) {
        ((volatile u64*)r->stacks)[i] = *(const volatile u64*)(run + 24 * (u64)i + 8);
        // Counted after each store, so a fault at entry i leaves exactly the i pointers already
        // stored in the count.
        r->count = i + 1;
    }
    r->ended = r->first + n >= count;
}

// To walk a whole bar, add the returned count to first and call again until ended is set. Room
// must be above 0, or a call inside the bar neither advances nor ends.
u32 game_bufflist_read_stacks(const void* list, u32 first, u64* stacks, u32 room, int* ended)
{
    // Starts with ended at 1, so a fault or an early return in the loader already means the end of
    // the bar.
    StackRunRead r = { (const volatile u8*)list, first, room < GAME_BUFFLIST_RUN ? room : (u32)GAME_BUFFLIST_RUN,
                       stacks, 0, 1 };
    *ended = 1;
    if (!list || !guarded_run(load_stack_run, &r))
        return r.count;
    *ended = r.ended;
    return r.count;
}

// Walks the 28-byte member entries and compares the 16-byte id at the front of each. An entry that
// can't be read ends the search as not found. The result points into the squad's own array and may
// go stale, so its fields are read through the guard, as game_squad_member_subgroup does.
const u8* game_squad_find_member(const void* squad, const u8* player_id)
{
    if (!player_id)
        return nullptr;
    // The game may change the squad meanwhile: read both again every step.
    for (u32 i = 0;; i++) {
        u32 count = game_squad_get_member_count(squad);
        u64 members = game_squad_get_members(squad);
        if (!count || !members || i >= count)
            return nullptr;
        const u8* entry = (const u8*)members + 28 * (u64)i;
        // The id is compared in a local copy, so memcmp never touches game memory.
        u8 id[16];
        if (!guarded_copy(entry, 16, id))
            return nullptr;
        if (memcmp(id, player_id, 16) == 0)
            return entry;
    }
}

u32 game_squad_member_subgroup(const void* squad, const u8* player_id)
{
    const u8* entry = game_squad_find_member(squad, player_id);
    u32 stored;
    if (!entry || !guarded_copy(entry + 0x14, 4, &stored))
        return 0;
    // The game stores the subgroup from 0 up; adding 1 frees 0 to mean not found or unreadable. A
    // stored 0 is returned as 1.
    return stored + 1;
}

// Looks in the team's attitude table for the other team. Each 16-byte entry has the attitude in
// its first byte and a pointer to the other team at + 8, whose id is at + 0x14. Without a match
// the table's default applies, and 4 when that or a matching entry's attitude can't be read.
u32 game_team_attitude(const void* team, u32 other_team_id)
{
    const void* table = (const void*)read_field<u64>(team, 0x30, 0);
    u32 count = game_team_get_entry_count(table);
    u64 entries = read_field<u64>(table, 0x60, 0);
    // A null team or table needs no check of its own: count and entries then read as 0 and the
    // loop is skipped.
    for (u32 i = 0; entries && i < count; i++) {
        const u8* entry = (const u8*)entries + 16 * (u64)i;
        const void* other = (const void*)read_field<u64>(entry, 0x08, 0);
        if (other && game_record_get_u32_14(other) == other_team_id)
            return read_field<u8>(entry, 0, 4);
    }
    return game_team_get_default_attitude(table);
}

u64 game_trait_get_skill(const void* trait)
{
    // A non-zero value at + 0x38 means no skill is returned, even when links exist. Otherwise the
    // skill is the first pointer behind links.
    u64 links = read_field<u64>(trait, 0x40, 0);
    if (!links || game_trait_get_u32_38(trait))
        return 0;
    return read_field<u64>((const void*)links, 0, 0);
}
