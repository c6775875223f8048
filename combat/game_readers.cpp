// Game readers that need combat's own records: the combat state's content
// constants and map kind, the agent table, the skill table. Sections: agents
// and items; stat sets; buff lists; skill timings.
#include "combat/game_readers.h"
#include <cmath>
#include <cstring>
#include <windows.h>
#include "combat/agent.h"
#include "combat/combat_state.h"
#include "combat/skill_table.h"
#include "foundation/clock.h"
#include "foundation/fault_guard.h"
#include "foundation/main_state.h"
#include "host/game_functions.h"
#include "host/game_memory.h"

template <typename T>
static T read_field(const void* object, u32 offset, T fallback)
{
    return game_read_at<T>((u64)object, offset, fallback);
}

// Gives the player's character only if it belongs to this agent, judged by address: a character at
// 0x1000 needs an entity link of 0x1048. A zero link is refused before the comparison, as
// subtracting 72 from it would wrap.
u64 game_player_check_character(const void* player, const AgentRecord* agent)
{
    u64 character = read_field<u64>(player, 0x20, 0);
    if (!character || !agent)
        return 0;
    // A character is its game agent's entity link less 72.
    u64 link = game_agent_get_entity_link(agent->game_agent);
    return link && character == link - 72 ? character : 0;
}

// The item's kind decides at which offset of its record the gear kind lies; the fourth kind has
// the fixed value 160. 24 is the answer for whatever cannot be resolved: no record, an unknown
// kind or a failed read. The record is tested first, so an item of the fourth kind without one
// also gives 24.
u32 game_itemdef_get_gear_kind(const void* item_def)
{
    CombatState* cs = combat_state_get();
    u16 kind = read_field<u16>(item_def, 0x2C, 0xFFFF);
    u64 record = read_field<u64>(item_def, 0x30, 0);
    if (!record)
        return 24;
    const void* r = (const void*)record;
    if (kind == cs->gear_kind_values[0])
        return read_field<u16>(r, 12, 24);
    if (kind == cs->gear_kind_values[1])
        return read_field<u16>(r, 8, 24);
    if (kind == cs->gear_kind_values[2])
        return read_field<u16>(r, 32, 24);
    if (kind == cs->gear_kind_values[3])
        return 160;
    return 24;
}

// A nonzero stored count wins, and a failed read counts as 1, so neither reaches the type table.
// For a stored 0, ask decides: without it the caller gets the 0, with it a limit by stacking type,
// such as 25 for stacking_type_740 and 999 for a type not listed.
u32 game_skilldetails_max_stacks(const void* details, int ask)
{
    u32 stacks = read_field<u32>(details, 0x08, 1);
    if (stacks || !ask)
        return stacks;
    const ContentConstants& k = combat_state_get()->constants;
    u32 type = read_field<u32>(details, 0x0C, 0);
    if (type == k.stacking_type_38134)
        return 1;
    if (type == k.stacking_type_740 || type == k.stacking_type_1122)
        return 25;
    if (type == k.stacking_type_725 || type == k.stacking_type_718)
        return 9;
    return 999;
}

// On a WvW map the separate WvW list is preferred, but a set without one falls back to the
// ordinary list.
u64 game_statset_get_stats(const void* statset)
{
    if (combat_state_get()->map_wvw) {
        u64 wvw = read_field<u64>(statset, 0x40, 0);
        if (wvw)
            return wvw;
    }
    return read_field<u64>(statset, 0x30, 0);
}

// Depends on map_wvw like game_statset_get_stats, so a caller pairing list and count needs both
// read under the same map kind.
u32 game_statset_get_stat_count(const void* statset)
{
    if (combat_state_get()->map_wvw) {
        u32 wvw = read_field<u32>(statset, 0x48, 0);
        if (wvw)
            return wvw;
    }
    return read_field<u32>(statset, 0x38, 0);
}

enum BuffMatch { MATCH_TYPE, MATCH_ID, MATCH_ACTIVE_ID, MATCH_KEY };

// Walks a buff list while its owner stays live, re-reading the count and the
// entries before every step because the game changes the list meanwhile; an
// entry that cannot be read ends the walk.
static void* bufflist_walk(const void* list, BuffMatch how, u32 key, u32* match_count)
{
    CombatState* cs = combat_state_get();
    void* owner_object = (void*)read_field<u64>(list, 0xB0, 0);
    AgentRecord* owner = combat_agent_from_game(cs, game_object_get_agent(owner_object));
    u32 matched = 0;
    void* found = nullptr;
    // The fixed limit ends the walk even if the count read from the game is far too large.
    for (u32 i = 0; i < GAME_BUFF_BAR_MAX_ENTRIES && agent_is_live(cs, owner); i++) {
        u32 count = game_bufflist_get_count(list);
        u64 entries = game_bufflist_get_entries(list);
        if (!count || !entries || i >= count)
            break;
        u64 entry[2];
        // Entries lie 24 bytes apart, so entry 2 starts at byte 48; only the first 16 bytes, the
        // key and the buff pointer, are needed.
        if (!guarded_copy((const u8*)entries + 24 * (u64)i, sizeof(entry), entry))
            break;
        u64 entry_key = entry[0];
        void* buff = (void*)entry[1];
        int hit = 0;
        // The buff is tested for null before its id is read. MATCH_KEY looks at the key alone, so
        // an entry that matches with a null buff ends a search with null.
        switch (how) {
        case MATCH_TYPE: hit = buff && skill_record_get(cs, game_buff_get_id(buff))->category == key; break;
        case MATCH_ID: hit = buff && game_buff_get_id(buff) == key; break;
        case MATCH_ACTIVE_ID: hit = buff && game_buff_get_id(buff) == key && game_buff_get_active(buff); break;
        case MATCH_KEY: hit = entry_key == key; break;
        }
        if (!hit)
            continue;
        matched++;
        // A null match_count means search: stop at the first match and return its buff. With a
        // counter the walk goes on to the end, and the return value stays null.
        if (!match_count) {
            found = buff;
            break;
        }
    }
    if (match_count)
        *match_count = matched;
    return found;
}

void* game_bufflist_find_by_type(const void* list, u32 category) { return bufflist_walk(list, MATCH_TYPE, category, nullptr); }
void* game_bufflist_find_by_id(const void* list, u32 buff_id, int active_only)
{
    return bufflist_walk(list, active_only ? MATCH_ACTIVE_ID : MATCH_ID, buff_id, nullptr);
}
void* game_bufflist_find_by_key(const void* list, u32 key) { return bufflist_walk(list, MATCH_KEY, key, nullptr); }
u32 game_bufflist_count_id(const void* list, u32 buff_id)
{
    u32 n = 0;
    // If the walk ends early, n holds the matches found up to there.
    bufflist_walk(list, MATCH_ID, buff_id, &n);
    return n;
}

static volatile DWORD timing_holder_slot = TLS_OUT_OF_INDEXES;

static DWORD timing_holder_tls()
{
    DWORD slot = timing_holder_slot;
    if (slot != TLS_OUT_OF_INDEXES)
        return slot;
    DWORD made = TlsAlloc();
    if (made == TLS_OUT_OF_INDEXES)
        return made;
    // Two threads may both get here with a slot of their own. The exchange lets the first one in;
    // the other frees its slot and uses the winner's, so that all threads share one index. A
    // failed TlsAlloc stores nothing, and the next call tries again.
    DWORD won = (DWORD)InterlockedCompareExchange((volatile LONG*)&timing_holder_slot, (LONG)made, (LONG)TLS_OUT_OF_INDEXES);
    if (won != TLS_OUT_OF_INDEXES) {
        TlsFree(made);
        return won;
    }
    return made;
}

// The capture runs inside the game's code: the game's last error is kept.
static void timing_holder_set_own(void* holder)
{
    DWORD error = GetLastError();
    DWORD slot = timing_holder_tls();
    if (slot != TLS_OUT_OF_INDEXES)
        TlsSetValue(slot, holder);
    SetLastError(error);
}

void skill_timing_holder_store(void* holder)
{
    timing_holder_set_own(holder);
    // The shared word keeps the latest capture of any thread, for reading only.
    main_state_get()->skill_timing_holder = holder;
}

void* skill_timing_holder_current()
{
    // TlsGetValue clears the last error even when it succeeds, so the value is saved and put back.
    DWORD error = GetLastError();
    DWORD slot = timing_holder_tls();
    void* holder = slot == TLS_OUT_OF_INDEXES ? nullptr : TlsGetValue(slot);
    SetLastError(error);
    return holder;
}

int game_skill_read_timings(void* skill_def)
{
    u64 fn = pattern_slot(PR_SKILL_READ_TIMINGS);
    if (!skill_def || !fn)
        return 0;
    // The game function works in this buffer. The floats at 36 and 40 start at infinity and the
    // one at 44 at zero, and a float the call does not write is read back below with that start
    // value.
    alignas(16) u8 work[72] = {};
    f32 inf = INFINITY;
    memcpy(work + 36, &inf, 4);
    memcpy(work + 40, &inf, 4);
    void* def_place = skill_def;
    // The function gets the address of a pointer to the skill, not the skill itself. The last
    // argument is what differs between the two calls.
    u64 first[] = { (u64)work, (u64)&def_place, 0 };
    u64 ignored = 0;
    // A call whose capture site is skipped must find no holder, not the one
    // of the skill read before it.
    timing_holder_set_own(nullptr);
    guarded_call((const void*)fn, first, 3, &ignored);
    // Has to be taken before the second call, which empties this thread's slot again.
    void* holder = skill_timing_holder_current();

    SkillRecord* rec = skill_record_get(combat_state_get(), game_def_get_id(skill_def));
    f32 a, b, c;
    memcpy(&a, work + 36, 4);
    memcpy(&b, work + 40, 4);
    memcpy(&c, work + 44, 4);
    rec->is_buff = game_skilldef_is_buff(skill_def) ? 1 : 0;
    rec->timing_flags = game_skilldetails_get_u8_72((const void*)game_skilldef_get_details(skill_def));
    // The larger of the two floats: 0.5 and 0.75 give 0.75.
    rec->alternative_time = a > b ? a : b;
    rec->timing_value = c;
    rec->timing_holder = holder;
    rec->timings_read = 1;

    const u8* records = (const u8*)game_skill_get_timings(holder);
    u32 count = game_skill_get_timing_count(holder);
    for (u32 i = 0; records && i < count; i++) {
        u8 entry[9];
        if (!guarded_copy(records + 9 * i, 9, entry))
            break;
        // Entries are 9 bytes, packed: a kind byte, then the milliseconds with the low byte first.
        // The bytes 0, 0xEE, 0x02 are kind 0 with 750 ms, so return_time becomes 0.75. Of several
        // entries of one kind the last one stays.
        u16 ms_value = (u16)(entry[1] | (entry[2] << 8));
        f32 v = ms_value / 1000.0f;
        if (entry[0] == 0)
            rec->return_time = v;
        else
            rec->expected_time = v;
        // Takes the first nonzero time of either kind, and leaves a cast time the record already
        // has.
        if (rec->cast_time == 0.0f)
            rec->cast_time = v;
    }

    // This call is made only for the holder captured during it; what it writes into work is not
    // read.
    u64 second[] = { (u64)work, (u64)&def_place, 1 };
    timing_holder_set_own(nullptr);
    guarded_call((const void*)fn, second, 3, &ignored);
    rec->timing_holder_after = skill_timing_holder_current();
    return 1;
}
