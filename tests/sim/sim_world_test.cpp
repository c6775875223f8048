// The add-on's guarded readers and game-function accessors against the
// simulated game's real objects: a world is built in this program's memory,
// gamesim.exe is mapped beside it, scanned and hooked with the real pattern
// table, and the mapped game's entry code is pointed at the world. Every
// offset, table offset and function the add-on uses therefore comes from the
// scan of the game's code, and every value from the world's objects.
#include <gtest/gtest.h>
#include <windows.h>
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>
#include <string>
#include "combat/combat_state.h"
#include "combat/skill_table.h"
#include "foundation/fault_guard.h"
#include "host/game_functions.h"
#include "host/game_memory.h"
#include "host/hook_descriptor.h"
#include "host/hook_targets.h"
#include "foundation/main_state.h"
#include "sim/messages.h"
#include "sim/scenario_play.h"
#include "sim/scenario_reader.h"
#include "sim/world_functions.h"
#include "sim/world_objects.h"
#include "tests/support/gamesim_image.h"
#include "combat/game_readers.h"

namespace {

// Filled once by build_world and shared by the tests of the suite, so whatever a test changes
// through these pointers (the boss's position, the buff's pending value) stays changed for the
// tests that run after it.
struct Cast {
    SimAgent* self;
    SimAgent* mate;
    SimAgent* stranger; // a player outside the squad, without a guild
    SimAgent* boss;
    SimAgent* minion;   // a character whose master is the local player
    SimAgent* gadget;
    SimAgent* target;   // attack target of the gadget
    u8* buff;
};
Cast cast;

// Runs at the game's own capture site, where rax holds the pointer to keep. The timing test
// depends on this store having happened: it expects a non-null timing_holder in the skill's
// record.
void capture_timing_holder(HookRegisters* r) { skill_timing_holder_store((void*)r->rax); }

// What the hooks saw, in order: one line per site passed.
struct SeenMessage {
    // A message is kept as copies of its bytes, not as pointers, so a test can inspect it after
    // the step that sent it has returned. The furthest bytes the field table below compares are
    // fields +44 and sub +57, so 64 bytes cover both blocks.
    u32 id, field_count;
    u8 fields[64];
    u8 sub[64]; // the longest sub-record a handler reads is 58 bytes
};
// Both lists grow only while recording is set, and tests clear them separately between steps. A
// dispatched message lands in both: its bytes in seen_messages and a "message 84" style line in
// seen.
std::vector<std::string> seen;
std::vector<SeenMessage> seen_messages;
bool recording;

// Hooks stay attached for the whole suite, so the flag keeps messages and events of other tests
// out of the list.
void note(const std::string& line)
{
    if (recording)
        seen.push_back(line);
}

// At this site rbx holds the message object and the stack slot at rbp-0x18 holds the pointer to
// the field block. The id and field count are reached in three steps: object +0x48 gives a header,
// header +0x08 gives a type, and the type holds the id at +0x10 and the count at +0x20.
// MessageKindsHaveTheirFieldCounts walks the same chain on messages it makes itself.
void on_dispatch(HookRegisters* r)
{
    if (!recording)
        return;
    // Zeroed so that sub stays all zero for a message without a sub-record, rather than holding
    // bytes of an earlier one.
    SeenMessage m = {};
    u8* object = (u8*)r->rbx;
    u8* fields = nullptr;
    memcpy(&fields, (u8*)r->rbp - 0x18, 8);
    u8* header = nullptr;
    u8* type = nullptr;
    memcpy(&header, object + 0x48, 8);
    memcpy(&type, header + 0x08, 8);
    memcpy(&m.id, type + 0x10, 4);
    memcpy(&m.field_count, type + 0x20, 4);
    // The copy has a fixed size whatever the field count, so the block behind the pointer has to
    // have 64 readable bytes for every kind of message.
    memcpy(m.fields, fields, sizeof m.fields);
    u8* sub = nullptr;
    memcpy(&sub, fields + 14, 8);
    // Only in these kinds are the eight bytes at fields +14 followed as a pointer. In other kinds
    // the same place can hold plain values, and without the id test such a value would be used as
    // an address.
    if (sub && (m.id == MSG_COMBAT || m.id == MSG_ACTIVATION || m.id == MSG_CONTROL || m.id == MSG_ACTIVATION_OTHER))
        memcpy(m.sub, sub, sizeof m.sub);
    seen_messages.push_back(m);
    note("message " + std::to_string(m.id));
}
// Here rbx is the number itself, so an agent with instance 501 gives "created 501". The selection
// hook differs: its rax is a pointer, and the number is the u16 at +0x0C behind it.
void on_created(HookRegisters* r) { note("created " + std::to_string(r->rbx)); }
void on_combat(HookRegisters* r) { note(std::string("combat ") + (r->rdx ? "on" : "off")); }
void on_selection(HookRegisters* r) { note("select " + std::to_string(*(u16*)((u8*)r->rax + 0x0C))); }
void on_buff_applied(HookRegisters*) { note("buff applied"); }
void on_map_loaded(HookRegisters* r) { note("map " + std::to_string(r->rax)); }
void on_server_clock(HookRegisters*) { note("clock"); }

// Holds the values the three players have in common: full health of 15000, team 1, attitude 0 and
// level 80. A subgroup of 0 stands for a player outside the squad, which is how the stranger is
// made and why the squad test counts two members, not three.
SimAgentSpec player_spec(u16 instance, const wchar_t* name, const wchar_t* account, u16 profession, u16 subgroup,
                         const wchar_t* guild, bool local)
{
    // Starting from zero leaves master null and defiance false for the members not set below.
    SimAgentSpec s = {};
    s.kind = SIM_KIND_PLAYER;
    s.instance = instance;
    s.name = name;
    s.account = account;
    s.profession = profession;
    s.subgroup = subgroup;
    s.guild = guild;
    s.local = local;
    s.health = s.max_health = 15000.0f;
    s.team = 1;
    s.attitude = 0;
    s.level = 80;
    s.character_class = 1;
    return s;
}

// The order follows the pointers: the minion needs cast.self as its master, the attack target
// needs cast.gadget, and the buff needs both self and mate. Each of these must be added before the
// agent or buff that refers to it.
void build_world()
{
    world_init(4);
    cast.self = world_add_agent(player_spec(10, L"Ari Vel", L"Ari.1234", 2, 1, L"Lantern Guard", true));
    cast.mate = world_add_agent(player_spec(11, L"Bren Toll", L"Bren.5678", 7, 3, L"Lantern Guard", false));
    cast.stranger = world_add_agent(player_spec(12, L"Cato Rue", L"Cato.9012", 4, 0, L"", false));
    SimAgentSpec boss = {};
    boss.kind = SIM_KIND_CHARACTER;
    boss.instance = 20;
    boss.species = 15438;
    boss.health = 900000.0f;
    boss.max_health = 1000000.0f;
    boss.position[0] = 100.0f;
    boss.position[1] = 200.0f;
    boss.position[2] = -5.0f;
    boss.team = 2;
    boss.attitude = 2;
    boss.level = 84;
    boss.defiance = true;
    world_add_species(15438, L"Grellmoor Colossus");
    cast.boss = world_add_agent(boss);
    // Copied from the boss, so health, position, level and attitude 2 carry over unless replaced
    // below. A value newly set on the boss's spec before this line also reaches the minion.
    SimAgentSpec minion = boss;
    minion.instance = 21;
    minion.species = 9000;
    minion.team = 1;
    minion.defiance = false;
    minion.master = cast.self;
    cast.minion = world_add_agent(minion);
    SimAgentSpec gadget = {};
    gadget.kind = SIM_KIND_GADGET;
    gadget.instance = 30;
    // The sum is 117188, above the u16 limit of 65535, so a reader that took only one part could
    // not return it. The structure test adds up five parts to get it back.
    gadget.species = 47188 + 70000; // beyond one u16: the game splits it into parts
    gadget.health = gadget.max_health = 5000.0f;
    gadget.level = 3;
    gadget.attitude = 2;
    cast.gadget = world_add_agent(gadget);
    SimAgentSpec target = {};
    target.kind = SIM_KIND_ATTACK_TARGET;
    target.instance = 31;
    target.master = cast.gadget;
    cast.target = world_add_agent(target);
    world_add_skill(740, L"Emberheart", true);
    // The buff sits on self and comes from mate. BuffsReadAsApplied expects exactly one entry in
    // self's list, so a second buff added to self here would break it.
    cast.buff = world_add_buff(cast.self, cast.mate, 740, 8000, 1);
}

class SimWorldTest : public testing::Test {
protected:
    // A null base means that setup did not get far enough, and SetUp then skips each test. The map
    // gives each function's offset from base by its name in the listing.
    static u8* base;
    static std::map<std::string, u32> functions;

    // Runs once before the first test of the suite. Each early return leaves base null, so a
    // machine without a usable game image gets skipped tests, not crashes. The two names looked up
    // first show that the listing was read and contains the install function that is called
    // further down.
    static void SetUpTestSuite()
    {
        functions = gamesim_read_listing().functions;
        HMODULE module = gamesim_load();
        if (!module || !functions.count("sim_world_install") || !functions.count("sim_capture_skill_timing_table"))
            return;
        if (!gamesim_prepare_attach((u8*)module))
            return;
        base = (u8*)module;
        build_world();
        // The handlers are stored before pattern_attach_all, so no hook can be live while its
        // target is still unset.
        hook_targets[HOOK_CAPTURE_SKILL_TIMING_TABLE] = capture_timing_holder;
        hook_targets[HOOK_MESSAGE_DISPATCH] = on_dispatch;
        hook_targets[HOOK_AGENT_CREATED] = on_created;
        hook_targets[HOOK_AGENT_COMBAT_FLAG] = on_combat;
        hook_targets[HOOK_SELECTION_CHANGED] = on_selection;
        hook_targets[HOOK_BUFF_APPLIED] = on_buff_applied;
        hook_targets[HOOK_MAP_LOADED] = on_map_loaded;
        hook_targets[HOOK_SERVER_CLOCK] = on_server_clock;
        pattern_attach_all(pattern_fill_table);
        // The listed offset plus base is the function's address in the mapped image. This call
        // gives the mapped game the world's functions; from here on its accessors answer from the
        // objects build_world made, so the world has to be built first.
        typedef void (*InstallFn)(const SimWorldFunctions*);
        ((InstallFn)(void*)(base + functions["sim_world_install"]))(&world_functions);
// Fills one member of world_sites for each name in the list, looking up the same name with sim_ in
// front: an entry foo takes the address of sim_foo. A name added to the list therefore needs a
// function of that name in the listing.
#define SIM_SITE_MAPPED(name, type) world_sites.name = (SimSiteType<type>)(void*)(base + functions["sim_" #name]);
        SIM_SITE_LIST(SIM_SITE_MAPPED)
#undef SIM_SITE_MAPPED
    }

    // Skipping here rather than failing lets the rest of the test program pass where the game
    // image is missing.
    void SetUp() override
    {
        if (!base)
            GTEST_SKIP() << "the simulated game is not built";
    }
};
u8* SimWorldTest::base;
std::map<std::string, u32> SimWorldTest::functions;

// Compares what the scan read out of the game's code with the constants of the simulated layout. A
// slot written as PR_CHARACTER_STRUCT_OFFSETS + n is the nth of a row of neighbouring slots. When
// this fails, the failures of tests that read through these slots are likely to be consequences of
// it.
TEST_F(SimWorldTest, TheScanLearnsTheWorldsOwnLayout)
{
    const struct {
        int slot;
        u64 value;
    } cases[] = {
        {PR_CHARACTER_GET_PLAYER_VT, SIM_VT_CHARACTER_GET_PLAYER},
        {PR_CHARACTER_GET_MASTER_VT, SIM_VT_CHARACTER_GET_MASTER},
        {PR_ROSTER_FIND_PLAYER_VT, SIM_VT_ROSTER_FIND_PLAYER},
        {PR_CONTENT_TABLES_OFFSET, SIM_CONTEXT_CONTENT_TABLES},
        {PR_CHARACTER_LINK_OFFSET, SIM_CHARACTER_LINK},
        {PR_CHARACTER_STATE_OFFSET, SIM_CHARACTER_STATE},
        {PR_CHARACTER_STRUCT_OFFSETS + 0, SIM_CHARACTER_O0},
        {PR_CHARACTER_STRUCT_OFFSETS + 2, SIM_CHARACTER_O2},
        {PR_CHARACTER_STRUCT_OFFSETS + 3, SIM_CHARACTER_O3},
        {PR_CHARACTER_STRUCT_OFFSETS + 6, SIM_CHARACTER_O6},
        {PR_OBJECT_U16_OFFSET, SIM_OBJECT_U16},
        {PR_TRANSFORM_READERS_VT, SIM_VT_TRANSFORM_READERS},
        {PR_PLAYER_GET_BUILD_VT, SIM_VT_PLAYER_GET_BUILD},
        {PR_PLAYER_GET_GUILD_VT, SIM_VT_PLAYER_GET_GUILD},
        {PR_VALUE_ROW_STRIDE, SIM_VALUE_ROW_STRIDE},
    };
    for (auto& c : cases)
        EXPECT_EQ(pattern_slot(c.slot), c.value) << "slot " << c.slot;
}

// Follows the path the add-on takes from a bare instance id: id to agent, agent to character,
// character to player, and from the player to roster entry, squad subgroup, guild and build. Each
// stage uses the pointer the one before returned, hence the ASSERTs where a wrong pointer would
// make the rest meaningless.
TEST_F(SimWorldTest, AgentsAndCharactersReadAsTheWorldMadeThem)
{
    SimWorld* w = world_get();
    EXPECT_EQ(game_get_context(), w->context);
    EXPECT_EQ(game_get_content_tables(), w->content_tables);
    void* agent = game_agent_from_id(10);
    ASSERT_EQ(agent, cast.self->agent);
    EXPECT_EQ(game_agent_from_id(999), nullptr);
    EXPECT_EQ(game_agent_get_instance_id(agent), 10);
    // 0x28 has neither of the 0x06 bits, which the fallback test later expects on an agent that is
    // leaving.
    EXPECT_EQ(game_agent_get_flags(agent), 0x28);
    EXPECT_EQ(game_agent_get_self(agent), (u64)agent);
    EXPECT_EQ(game_agent_get_own_record(agent), nullptr); // the add-on's to write
    // The link returned is an address 72 bytes inside the character object, so the object's start
    // is found by going back by that much.
    void* character = (void*)(game_agent_get_entity_link(agent) - 72);
    EXPECT_EQ(character, cast.self->object);
    EXPECT_EQ(game_character_get_agent(character), (u64)agent);

    void* player = game_character_get_player(character);
    ASSERT_EQ(player, cast.self->player);
    EXPECT_EQ(game_player_check_character(player, nullptr), 0u);
    EXPECT_STREQ((const wchar_t*)game_player_get_name(player), L"Ari Vel");
    EXPECT_EQ(game_character_get_player(cast.boss->object), nullptr);

    void* entry = game_roster_find_player(game_get_roster(player), player);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(game_roster_get_account_name(entry), L"Ari.1234");
    EXPECT_NE(game_roster_entry_is_member(entry), 0u);
    // The stranger still has a roster entry that can be found; what sets him apart is that the
    // entry says he is no member. A non-null entry alone does not prove squad membership.
    void* stranger_entry = game_roster_find_player(game_get_roster(cast.stranger->player), cast.stranger->player);
    EXPECT_EQ(game_roster_entry_is_member(stranger_entry), 0u);

    void* squad = game_get_squad();
    EXPECT_NE(game_squad_get_active(squad), 0u);
    EXPECT_EQ(game_squad_get_member_count(squad), 2u);
    EXPECT_EQ(game_squad_member_subgroup(squad, game_player_get_id(player)), 1u);
    EXPECT_EQ(game_squad_member_subgroup(squad, game_player_get_id(cast.mate->player)), 3u);
    EXPECT_EQ(game_squad_member_subgroup(squad, game_player_get_id(cast.stranger->player)), 0u);

    EXPECT_STREQ(game_guild_get_name(game_player_get_guild(player)), L"Lantern Guard");
    EXPECT_EQ(game_player_get_guild(cast.stranger->player), nullptr);
    void* build = game_player_get_build(player);
    ASSERT_EQ(build, cast.self->build);

    EXPECT_EQ(game_character_get_master(cast.minion->object), cast.self->object);
    EXPECT_EQ(game_character_get_master(cast.boss->object), nullptr);

    // The boss's position, velocity and facing through its transform's table.
    void* transform = (void*)game_agent_get_transform(cast.boss->agent);
    EXPECT_EQ(game_transform_is_valid(transform), 1u);
    // The velocity starts at 9 so that a read which reports success without writing anything would
    // show in the checks below.
    f32 where[3] = {}, velocity[3] = {9, 9, 9}, facing[3] = {};
    ASSERT_EQ(game_transform_get_position(transform, where), 1);
    EXPECT_EQ(where[0], 100.0f);
    EXPECT_EQ(where[1], 200.0f);
    EXPECT_EQ(where[2], -5.0f);
    const f32 moved[3] = {110.0f, 190.0f, -5.0f}, speed[3] = {3.0f, -4.0f, 0.0f};
    // The position is read once before this move and once after, through the same transform
    // pointer, which shows that the accessors read live memory. The expected facing of 3 is the x
    // part of the speed as given: scaled to length one, a speed of (3, -4, 0) would give 0.6.
    world_set_position(cast.boss, moved, speed);
    ASSERT_EQ(game_transform_get_velocity(transform, velocity), 1);
    ASSERT_EQ(game_transform_get_facing(transform, facing), 1);
    ASSERT_EQ(game_transform_get_position(transform, where), 1);
    EXPECT_EQ(where[0], 110.0f);
    EXPECT_EQ(velocity[1], -4.0f);
    EXPECT_EQ(facing[0], 3.0f);
}

// Reads raw memory the way the add-on does, with a scanned offset plus a fixed distance. From the
// link offset, species is at -32, attitude at 0 and the bar pointer at +16; the team is at +296
// from the state offset.
TEST_F(SimWorldTest, CharacterStructuresSitAtTheScannedOffsets)
{
    u8* c = cast.boss->object;
    u64 link = pattern_slot(PR_CHARACTER_LINK_OFFSET), state = pattern_slot(PR_CHARACTER_STATE_OFFSET);
    u16 species = 0;
    u32 attitude = 0;
    // guarded_copy takes source, size and destination and returns false when the source cannot be
    // read. ASSERT is used because later reads go through pointers fetched this way, and these are
    // still null after a failed copy.
    ASSERT_TRUE(guarded_copy(c + link - 32, 2, &species));
    ASSERT_TRUE(guarded_copy(c + link, 4, &attitude));
    EXPECT_EQ(species, 15438);
    EXPECT_EQ(attitude, 2u);
    u16 team = 0;
    ASSERT_TRUE(guarded_copy(c + state + 296, 2, &team));
    EXPECT_EQ(team, 2);
    u8* health = nullptr;
    // The character holds a pointer to the health structure, not the values, so this takes two
    // reads: first the pointer, then current health at +12 and maximum at +16.
    ASSERT_TRUE(guarded_copy(c + pattern_slot(PR_CHARACTER_STRUCT_OFFSETS + 2), 8, &health));
    f32 current = 0, maximum = 0;
    ASSERT_TRUE(guarded_copy(health + 12, 4, &current));
    ASSERT_TRUE(guarded_copy(health + 16, 4, &maximum));
    EXPECT_EQ(current, 900000.0f);
    EXPECT_EQ(maximum, 1000000.0f);
    u8* core = nullptr;
    u16 profession = 0;
    // Taken from the local player because the boss's spec sets no profession; self was made with
    // profession 2.
    ASSERT_TRUE(guarded_copy(cast.self->object + pattern_slot(PR_CHARACTER_STRUCT_OFFSETS + 0), 8, &core));
    ASSERT_TRUE(guarded_copy(core + 300, 2, &profession));
    EXPECT_EQ(profession, 2);
    // The buff bar's owner gives its agent through the fixed table entry.
    u8* bar = nullptr;
    ASSERT_TRUE(guarded_copy(c + link + 16, 8, &bar));
    u64 owner = 0;
    ASSERT_TRUE(guarded_copy(bar + 0xB0, 8, &owner));
    EXPECT_EQ(game_object_get_agent((void*)owner), cast.boss->agent);
    // A gadget's id in five parts, and its attack target's owner.
    u32 id = 0;
    // The parts are added, not shifted together. One part holds at most 65535, so 117188 needs at
    // least two that are not zero.
    for (int i = 0; i < 5; ++i) {
        u16 part = 0;
        ASSERT_TRUE(guarded_copy(cast.gadget->link + 548 + 2 * i, 2, &part));
        id += part;
    }
    EXPECT_EQ(id, 47188u + 70000u);
    // The attack target's owner: a game object whose first word is the owner's agent.
    u64 owner_object = 0, owner_agent = 0;
    ASSERT_TRUE(guarded_copy(cast.target->link + 88, 8, &owner_object));
    ASSERT_TRUE(guarded_copy((void*)owner_object, 8, &owner_agent));
    EXPECT_EQ((u8*)owner_agent, cast.gadget->agent);
}

TEST_F(SimWorldTest, BuffsReadAsApplied)
{
    void* list = cast.self->buff_list;
    ASSERT_EQ(game_bufflist_get_count(list), 1u);
    // The buff pointer lies 8 bytes into the first entry, so the address of the entries is not
    // itself the address of a buff pointer.
    u64 entries = game_bufflist_get_entries(list);
    u64 buff = 0;
    ASSERT_TRUE(guarded_copy((const void*)(entries + 8), 8, &buff));
    EXPECT_EQ((u8*)buff, cast.buff);
    EXPECT_EQ(game_buff_get_id((void*)buff), 740u);
    EXPECT_EQ(game_buff_get_duration((void*)buff), 8000u);
    EXPECT_EQ(game_buff_get_active((void*)buff), 1);
    // The list accessor is used here on a buff, where it yields the agent the buff came from, in
    // this case mate.
    EXPECT_EQ(game_bufflist_get_entries((void*)buff), (u64)cast.mate->agent); // the source
    EXPECT_NE(game_buff_get_instance_id((void*)buff), 0u);
    // The zero has to be checked before the write on the next line, because 120 then stays in the
    // shared buff.
    EXPECT_EQ(game_buff_get_pending((void*)buff), 0u);
    EXPECT_TRUE(game_buff_set_pending((void*)buff, 120));
    EXPECT_EQ(game_buff_get_pending((void*)buff), 120u);
}

// Content is found by kind and id through two lookups that serve different kinds: (311, 9) exists
// for game_content_lookup_b and is null for game_content_lookup. Using the wrong one for a kind
// gives null, just as a missing id does.
TEST_F(SimWorldTest, ContentLookupsFindTheFirstFramesRecords)
{
    EXPECT_EQ(game_content_get_u16_a8(game_content_lookup_b(311, 9)), 4);
    EXPECT_EQ(game_content_lookup(311, 9), nullptr); // the other lookup's kinds only
    EXPECT_EQ(game_content_lookup(63, 0), nullptr);
    void* skill = game_content_lookup(63, 738);
    ASSERT_NE(skill, nullptr);
    EXPECT_EQ(game_def_get_id(skill), 738u);
    EXPECT_EQ(game_record_get_kind(skill), 63u);
    void* details = (void*)game_skilldef_get_details(skill);
    EXPECT_GT(game_skilldetails_get_modifier_count(details), 0);
    EXPECT_NE(game_skilldetails_get_modifiers(details), 0u);
    EXPECT_EQ(game_skilldetails_get_row_count(details), 6u);
    EXPECT_NE(game_facts_get_count((void*)game_skilldetails_get_facts(details)), 0);
    EXPECT_EQ(game_skilldetails_get_category((void*)game_skilldef_get_details(game_content_lookup(63, 27737))), 3u);
    EXPECT_EQ(game_skilldetails_max_stacks((void*)game_skilldef_get_details(game_content_lookup(63, 740)), 0), 25u);

    // The probe of kind 63 from 68000 in steps of 100 finds an unbroken run.
    u32 misses = 0, id = 68000;
    // A hit sets the count back to zero, so the loop ends after eleven misses in a row. The end
    // value of 76100 is one step past the last miss at 76000; the first of the eleven was at
    // 75000, so the last id found is 74900.
    for (; misses < 11; id += 100)
        misses = game_content_lookup(63, id) ? 0 : misses + 1;
    EXPECT_EQ(id, 76100u);
    EXPECT_NE(game_content_lookup(76, 2250), nullptr);
    EXPECT_NE(game_content_lookup(380, 70), nullptr);
    EXPECT_NE(game_content_lookup_b(180, 39000), nullptr);
    EXPECT_NE(game_content_lookup_b(289, 3400), nullptr);
    EXPECT_NE(game_content_lookup_b(142, 1), nullptr);
    EXPECT_EQ(game_content_get_u16_2c(game_content_lookup(34, 46762)), 1);

    // Reference maps have types of their own.
    EXPECT_NE(game_mapdef_get_type(game_content_lookup(44, 73)), game_mapdef_get_type(game_content_lookup(44, 1155)));
    void* species = game_content_lookup(66, 15438);
    // Read before the write that follows, since the mark is stored in the shared species record
    // and stays there.
    EXPECT_EQ(game_species_get_mark(species), 0);
    EXPECT_TRUE(game_species_set_mark(species, 1));

    // Teams: the boss's team is hostile to the players' team.
    void* players_team = game_content_lookup_b(395, 1);
    EXPECT_EQ(game_team_attitude(players_team, 2), 2u);
}

std::wstring decoded;
u32 decode_calls;
// The request pointer must come back as it was handed to game_text_decode. A right one adds 1 and
// a wrong one 100, so a total of exactly 1 proves both a single call and the right request.
void on_decoded(void* request, const wchar_t* text)
{
    decoded = text;
    decode_calls += request == &decoded ? 1 : 100;
}

// A decode request only queues the text; the callback runs when world_run_pending_texts is called,
// and that returns how many it delivered. Code that reads the result straight after the request
// would still see the old text.
TEST_F(SimWorldTest, TextsArriveLaterOnTheGamesTurn)
{
    void* token = game_text_from_id(game_skilldef_get_name_text(game_content_lookup(63, 740)));
    ASSERT_NE(token, nullptr);
    decode_calls = 0;
    EXPECT_NE(game_text_decode(token, on_decoded, &decoded), 0u);
    EXPECT_EQ(decode_calls, 0u); // not inside the request
    EXPECT_EQ(world_run_pending_texts(), 1u);
    EXPECT_EQ(decode_calls, 1u);
    EXPECT_EQ(decoded, L"Emberheart");
    // decoded is not cleared between requests. That works because each expected text differs from
    // the one before, so a callback that never came would leave the old text and fail the
    // comparison.
    game_text_decode(game_text_from_id(game_species_get_name_text(game_content_lookup(66, 15438))), on_decoded, &decoded);
    world_run_pending_texts();
    EXPECT_EQ(decoded, L"Grellmoor Colossus");
    game_text_decode(game_profession_name_text(2, 0), on_decoded, &decoded);
    world_run_pending_texts();
    EXPECT_EQ(decoded, L"Profession 2");
    EXPECT_EQ(game_profession_name_text(0, 0), nullptr);
}

TEST_F(SimWorldTest, BuildPingFrameRateLevelsAndItemScale)
{
    EXPECT_EQ(game_get_build(), world_get()->build);
    u32 current = 0, reference = 0;
    EXPECT_EQ(game_get_ping(&current, &reference), 1);
    EXPECT_EQ(current, world_get()->ping);
    EXPECT_EQ(reference, world_get()->ping + 8);
    EXPECT_EQ(game_get_frame_rate(4, 3), 60u);
    EXPECT_EQ(game_level_scale(0, 80), 900u);
    EXPECT_EQ(game_level_scale(3, 10), 560u);
    // Level 101 gives 0 here, so a caller has to be ready for a zero scale when the level is out
    // of range.
    EXPECT_EQ(game_level_scale(0, 101), 0u);
    // A bare buffer stands in for an item definition: the byte at 0x60 is the one set, and 2 there
    // gives a scale of 0.75.
    u8 item_def[0x80] = {};
    item_def[0x60] = 2;
    EXPECT_EQ(game_item_attribute_scale(item_def), 0.75f);
    EXPECT_EQ(game_attach_thread((u64)game_get_context(), 0, 0, 0), 1u);
}

TEST_F(SimWorldTest, SkillTimingsComeFromTheTimingTableTheGameBuilds)
{
    void* skill = game_content_lookup(63, 68300);
    ASSERT_NE(skill, nullptr);
    ASSERT_EQ(game_skill_read_timings(skill), 1);
    SkillRecord* rec = skill_record_get(combat_state_get(), 68300);
    EXPECT_EQ(rec->timings_read, 1);
    EXPECT_NE(rec->timing_holder, nullptr); // captured at the game's site
    EXPECT_EQ(rec->timing_holder, rec->timing_holder_after);
    // The expected time is computed from the id: 68300 % 8 is 4, so 250 + 4 * 125 makes 750 ms, or
    // 0.75 s. The return time is half of that in whole milliseconds, 375 ms or 0.375 s.
    const f32 cast_time = (250 + (68300 % 8) * 125) / 1000.0f;
    EXPECT_FLOAT_EQ(rec->cast_time, cast_time);
    EXPECT_FLOAT_EQ(rec->expected_time, cast_time);
    EXPECT_FLOAT_EQ(rec->return_time, (u16)((250 + (68300 % 8) * 125) / 2) / 1000.0f);
    EXPECT_FLOAT_EQ(rec->alternative_time, cast_time);
}

// The unreadable variants: the readers fall back to their fixed values.
TEST_F(SimWorldTest, UnmappedTransformAndHealthGiveTheFallbacks)
{
    SimAgentSpec spec = {};
    spec.kind = SIM_KIND_CHARACTER;
    spec.instance = 40;
    spec.species = 9001;
    spec.health = spec.max_health = 10.0f;
    // Uses an agent of its own, because the unmapping and leaving below would ruin a shared one
    // for other tests.
    SimAgent* a = world_add_agent(spec);
    // Fetched before the unmapping, so the checks below work on an address that was valid and has
    // since become unreadable, not on null.
    void* transform = (void*)game_agent_get_transform(a->agent);
    world_unmap_transform(a);
    world_unmap_health(a);
    EXPECT_EQ(game_transform_is_valid(transform), 0u);
    // The sevens show that a failed read leaves the caller's array untouched, besides returning 0.
    f32 where[3] = {7, 7, 7};
    EXPECT_EQ(game_transform_get_position(transform, where), 0);
    EXPECT_EQ(where[0], 7.0f);
    EXPECT_EQ(mem_probe_readable(a->health, 16), 0);
    f32 health = -1;
    EXPECT_FALSE(guarded_copy(a->health + 12, 4, &health));

    world_set_leaving(a);
    EXPECT_EQ(game_agent_get_flags(a->agent) & 0x06, 0x06);
    // The lookup by id no longer finds a leaving agent, although its memory can still be read
    // through the pointer held here, as the flags line just did.
    EXPECT_EQ(game_agent_from_id(40), nullptr);
}

// The process id in the name keeps test programs running side by side from sharing a file. Within
// one process the same name is overwritten by the next call.
std::string write_temp(const std::string& name, const std::string& text)
{
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    std::string path = std::string(folder) + "ostrel_world_" + std::to_string(GetCurrentProcessId()) + "_" + name;
    // Binary mode writes the text byte for byte; text mode would turn each \n into \r\n, and the
    // scenarios with unusual bytes must arrive unchanged.
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return path;
}

TEST_F(SimWorldTest, MessageKindsHaveTheirFieldCounts)
{
    const struct {
        u32 id, fields;
    } cases[] = {{33, 17}, {35, 38}, {57, 62}, {62, 30}, {67, 69}, {71, 14}, {76, 9}, {84, 22}, {MSG_MAP_LOAD, 20}};
    for (auto& c : cases) {
        EXPECT_EQ(sim_message_fields(c.id), c.fields) << "message " << c.id;
        SimMessage m = sim_message_begin(c.id);
        u8* header = nullptr;
        u8* type = nullptr;
        memcpy(&header, m.object + 0x48, 8);
        memcpy(&type, header + 0x08, 8);
        u32 id = 0, count = 0;
        memcpy(&id, type + 0x10, 4);
        memcpy(&count, type + 0x20, 4);
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(count, c.fields);
    }
}

// One scenario, played frame by frame through the mapped game's sites: the
// hooks see every entry in time order, each frame only what is due, and the
// message fields at the offsets the game's handlers read.
TEST_F(SimWorldTest, TheTimelinePlaysInOrderAcrossFrames)
{
    std::string path = write_temp("timeline.txt",
        "map 2417\n"
        "player t1 instance=501 account=T.1 character=\"Tia\" profession=3 subgroup=1\n"
        "character foe instance=502 species=15438 health=5000\n"
        "at 100 combat t1 on\n"
        "at 100 select foe\n"
        "at 150 strike t1 foe skill=4417 amount=1234 shield=5 result=crit\n"
        "at 200 buff t1 t1 skill=740 duration=3000\n"
        "at 250 cast t1 skill=4418 1 2 3\n"
        "at 300 every=100 until=500 strike foe t1 skill=4418 result=block\n"
        "at 320 die foe by=t1\n"
        "at 600 clock 1798000000\n"
        "at 700 end\n");
    Scenario scenario;
    ASSERT_TRUE(scenario_read(path.c_str(), scenario));
    DeleteFileA(path.c_str());
    scenario_start(scenario);
    recording = true;
    ASSERT_TRUE(scenario_step(scenario, 0)); // the first frame: the agents there from the start and the map
    // Counts exact matches in whatever seen holds at the moment of the call, so each use refers to
    // the steps since the last clear.
    auto count = [](const char* line) { return std::count(seen.begin(), seen.end(), std::string(line)); };
    EXPECT_EQ(count("created 501"), 1);
    EXPECT_EQ(count("created 502"), 1);
    EXPECT_EQ(count("map 2417"), 1);
    EXPECT_EQ(count("combat on"), 0);
    seen.clear();
    seen_messages.clear();
    ASSERT_TRUE(scenario_step(scenario, 120));
    // Compares the whole list, so besides the order of the two entries at 100 it shows that no
    // message was dispatched. The next step relies on that when it expects exactly one message
    // without having cleared seen_messages.
    EXPECT_EQ(seen, (std::vector<std::string>{"combat on", "select 502"}));
    seen.clear();
    ASSERT_TRUE(scenario_step(scenario, 160));
    ASSERT_EQ(seen_messages.size(), 1u);
    const SeenMessage& hit = seen_messages[0];
    EXPECT_EQ(hit.id, 84u);
    u16 target = 0, source = 0;
    u32 skill = 0, amount = 0, shield = 0;
    // The target is in the field block and the source in the sub-record. Many of these fields
    // start at odd offsets, which is why they are copied out rather than read through a typed
    // pointer.
    memcpy(&target, hit.fields + 2, 2);
    memcpy(&source, hit.sub + 1, 2);
    memcpy(&skill, hit.sub + 5, 4);
    memcpy(&amount, hit.sub + 11, 4);
    memcpy(&shield, hit.sub + 15, 4);
    EXPECT_EQ(hit.sub[0], 0x32);
    EXPECT_EQ(target, 502);
    EXPECT_EQ(source, 501);
    EXPECT_EQ(skill, 4417u);
    EXPECT_EQ(amount, 1234u);
    EXPECT_EQ(shield, 5u);
    EXPECT_EQ(hit.sub[19], 0x01); // the critical mark
    seen.clear();
    seen_messages.clear();
    ASSERT_TRUE(scenario_step(scenario, 260));
    EXPECT_EQ(count("buff applied"), 1);
    ASSERT_GE(seen_messages.size(), 3u);
    // The cast at 250 is the latest entry due by 260, so its message is the last in the list,
    // after those for the buff at 200.
    const SeenMessage& start = seen_messages.back();
    EXPECT_EQ(start.id, 35u);
    EXPECT_EQ(start.fields[13], 13);
    memcpy(&skill, start.sub + 2, 4);
    EXPECT_EQ(skill, 4418u);
    f32 where[3];
    // Three floats from +22 put the third at +30, the same place the field table below checks for
    // a cast.
    memcpy(where, start.fields + 22, 12);
    EXPECT_EQ(where[2], 3.0f);
    seen_messages.clear();
    // Two repeats (300, 400) are due by 450, with the death between them.
    ASSERT_TRUE(scenario_step(scenario, 450));
    // The strike repeated from 300 gives two messages by 450 and the death at 320 gives one; the
    // repeat at 500 is not due yet.
    ASSERT_EQ(seen_messages.size(), 3u);
    EXPECT_EQ(seen_messages[0].sub[0], 0x2D);
    EXPECT_EQ(seen_messages[1].sub[0], 0x2D);
    EXPECT_EQ(seen_messages[2].sub[0], 0x33);
    seen.clear();
    ASSERT_TRUE(scenario_step(scenario, 650));
    EXPECT_EQ(count("clock"), 1);
    // scenario_step returns true while the scenario goes on and false once the end entry at 700 is
    // reached, so a caller can use the result to end its loop.
    EXPECT_FALSE(scenario_step(scenario, 700));
    recording = false;
    scenario_stop(scenario);
}

// Each timeline entry sends its message with the fields where the game's
// handlers read them: (place, bytes, value) in the field block (F) or in the
// sub-record behind fields +14 (S).
TEST_F(SimWorldTest, MessageFieldsSitWhereTheHandlersReadThem)
{
    // The value is compared as raw bits of the given width, so a float has to be written as its
    // bit pattern, such as 0x40400000 for 3.0.
    struct Field {
        char block;
        u32 at, bytes;
        u64 value;
    };
    struct Case {
        const char* entry;
        u32 id;
        std::vector<Field> fields;
    };
    // These must equal the instance numbers of players a and b in the scenario text below, since
    // messages carry the instance and not the name.
    const u32 a = 801, b = 802;
    const u32 f25 = 0x40200000, f360 = 0x43B40000; // 2.5f, 360.0f
    // Amounts are not stored alike. A strike of 500 is the integer 500; a defiance or bar amount
    // of 2500 is the float 2.5, a thousandth; a heal of 2500 is the float -2500.0, which is
    // 0xC51C4000. The clock entry sends its time less 978307200, so 1798000000 arrives as
    // 819692800. Most rows list only the fields that set them apart from similar rows.
    const Case cases[] = {
        {"strike a b skill=77 amount=500 shield=3 result=glance", 84,
         {{'F', 2, 2, b}, {'S', 0, 1, 0x32}, {'S', 1, 2, a}, {'S', 5, 4, 77}, {'S', 11, 4, 500}, {'S', 15, 4, 3}, {'S', 19, 1, 0x10}}},
        {"strike a b skill=78 result=block", 84, {{'S', 0, 1, 0x2D}, {'S', 1, 2, a}, {'S', 5, 4, 78}}},
        {"strike a b skill=79 result=evade", 84, {{'S', 0, 1, 0x38}}},
        {"strike a b skill=79 result=interrupt", 84, {{'S', 0, 1, 0x3C}}},
        {"strike a b skill=79 result=absorb", 84, {{'S', 0, 1, 0x3D}}},
        {"strike a b skill=79 result=miss", 84, {{'S', 0, 1, 0x42}}},
        {"strike a b skill=79 amount=2500 result=defiance", 84, {{'S', 0, 1, 0x30}, {'S', 5, 4, f25}, {'S', 9, 2, a}, {'S', 14, 4, 79}}},
        {"weapon a draw", 84, {{'F', 2, 2, a}, {'S', 0, 1, 0x31}, {'S', 1, 1, 1}}},
        {"down b by=a", 84, {{'F', 2, 2, b}, {'S', 0, 1, 0x34}, {'S', 8, 2, a}}},
        {"die b by=a", 84, {{'S', 0, 1, 0x33}, {'S', 8, 2, a}}},
        {"cast a skill=80 1 2 3", 35, {{'F', 2, 2, a}, {'F', 13, 1, 13}, {'S', 2, 4, 80}, {'F', 30, 4, 0x40400000}}},
        {"control a b kind=stagger amount=300", 35, {{'F', 2, 2, b}, {'F', 13, 1, 12}, {'F', 34, 2, 300}, {'S', 2, 2, a}, {'S', 10, 2, 620}}},
        {"control a b kind=launch amount=1000", 57, {{'F', 2, 2, b}, {'F', 13, 1, 14}, {'S', 12, 2, 1680}}},
        {"control a b kind=sink amount=700", 57, {{'F', 13, 1, 8}, {'S', 6, 2, 700}}},
        {"cast-end a", 33, {{'F', 2, 2, a}, {'F', 8, 1, 'r'}}},
        {"channel a skill=81", 67, {{'F', 13, 1, 13}, {'S', 2, 4, 81}}},
        {"dodge a", 71, {{'F', 2, 2, a}, {'F', 9, 1, 0}, {'F', 10, 4, f360}}},
        {"stunbreak a", 76, {{'F', 2, 2, a}}},
        {"buff a b skill=740 duration=900", MSG_BUFF, {{'F', 2, 2, b}, {'F', 6, 2, a}, {'F', 10, 4, 740}, {'F', 18, 4, 900}, {'F', 23, 2, 1}}},
        {"effect a id=55 value=9 4 5 6", MSG_LOCATED, {{'F', 2, 4, 55}, {'F', 7, 2, a}, {'F', 9, 4, 9}, {'F', 41, 4, 0x40800000}}},
        {"strike a b skill=79 amount=2500 result=bar", 84, {{'S', 0, 1, 0x87}, {'S', 5, 4, f25}, {'S', 9, 2, a}}},
        {"dodge a form=leap", 71, {{'F', 10, 4, 0x43B78000}}},
        {"dodge a form=slide", 71, {{'F', 10, 4, 0x43C3828F}}},
        {"cast-stop a how=cancel", 84, {{'F', 2, 2, a}, {'S', 0, 1, 0x45}}},
        {"cast-stop a how=complete", 84, {{'S', 0, 1, 0x46}}},
        {"cast-stop a how=abort", 84, {{'S', 0, 1, 0x47}}},
        {"control-cast a skill=82", 57, {{'F', 2, 2, a}, {'F', 13, 1, 13}, {'S', 2, 4, 82}}},
        {"agent-effect a b id=91 value=7 second=8", 84,
         {{'F', 2, 2, b}, {'S', 0, 1, 0x36}, {'S', 1, 2, a}, {'S', 9, 4, 91}, {'S', 13, 4, 7}, {'S', 54, 4, 8}}},
        {"agent-effect a b id=91 value=7 second=8 step=renew", 84, {{'S', 0, 1, 0x90}, {'S', 13, 4, 7}, {'S', 54, 4, 8}}},
        {"agent-effect a b id=91 value=7 step=end", 84, {{'S', 0, 1, 0x37}, {'S', 1, 2, a}, {'S', 9, 4, 91}, {'S', 17, 4, 7}}},
        {"agent-effect a b id=91 value=7 step=drop", 84, {{'S', 0, 1, 0x91}, {'S', 17, 4, 7}}},
        {"effect-gone b value=91", 84, {{'F', 2, 2, b}, {'S', 0, 1, 0x35}, {'S', 1, 4, 91}}},
        {"displace b 2.5 0 0", 84, {{'S', 0, 1, 0x4C}, {'S', 6, 4, f25}, {'S', 10, 4, 0}}},
        {"heal a b amount=2500 skill=83", 84, {{'F', 2, 2, b}, {'S', 0, 1, 0x8E}, {'S', 1, 4, 0xC51C4000}, {'S', 9, 4, 83}, {'S', 13, 2, a}}},
        {"down b by=a", 84, {{'S', 0, 1, 0x34}}},
        {"rally b", 84, {{'F', 2, 2, b}, {'S', 0, 1, 0x49}}},
        {"agent-state b 3", MSG_STATE, {{'F', 2, 2, b}}},
        {"map-load 1155", MSG_MAP_LOAD, {{'F', 6, 4, 1155}}},
        {"clock 1798000000", MSG_SERVER_CLOCK, {{'F', 2, 4, 1798000000u - 978307200u}}},
    };
    std::string text = "player a instance=801 account=A.1 character=A profession=1\n"
                       "character b instance=802 species=15438 health=100000\n";
    u32 n = 0;
    // Case n is placed at 1000 + 10 * n, the same formula the playing loop uses, so each step
    // makes just one further case due. With the end at 5000 there is room for 400 cases.
    for (const Case& c : cases)
        text += "at " + std::to_string(1000 + 10 * n++) + " " + c.entry + "\n";
    text += "at 5000 end\n";
    std::string path = write_temp("fields.txt", text);
    Scenario scenario;
    ASSERT_TRUE(scenario_read(path.c_str(), scenario));
    DeleteFileA(path.c_str());
    recording = true;
    scenario_step(scenario, 0);
    n = 0;
    for (const Case& c : cases) {
        // Cleared before each step so that a message left by an earlier case with the same id
        // cannot be taken for this one.
        seen_messages.clear();
        scenario_step(scenario, 1000 + 10 * n++);
        const SeenMessage* m = nullptr;
        // An entry can send more than one message, so the first with the wanted id is taken and
        // others are passed over. The pointer refers into seen_messages and is good only until the
        // next clear.
        for (const SeenMessage& s : seen_messages)
            if (!m && s.id == c.id)
                m = &s;
        ASSERT_NE(m, nullptr) << c.entry;
        EXPECT_EQ(m->field_count, sim_message_fields(c.id)) << c.entry;
        for (const Field& f : c.fields) {
            // Zeroed because only f.bytes bytes are copied in; on this little-endian platform they
            // become the low end of v, so a two-byte field compares directly with a number such as
            // 802.
            u64 v = 0;
            memcpy(&v, (f.block == 'F' ? m->fields : m->sub) + f.at, f.bytes);
            EXPECT_EQ(v, f.value) << c.entry << ": " << f.block << "+" << f.at;
        }
    }
    recording = false;
}

// Every scenario that comes with the game reads; those named bad_ do not.
TEST_F(SimWorldTest, TheShippedScenariosRead)
{
    WIN32_FIND_DATAW found;
    std::wstring folder = beside_this_program(L"scenarios\\");
    HANDLE h = FindFirstFileW((folder + L"*.txt").c_str(), &found);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "no scenarios beside the test";
    u32 files = 0;
    do {
        std::wstring name = found.cFileName;
        std::wstring path = folder + name;
        Scenario scenario;
        // The wide path is narrowed one character at a time, which keeps its meaning only while
        // folder and file names are plain ASCII.
        bool read = scenario_read(std::string(path.begin(), path.end()).c_str(), scenario);
        // rfind with position 0 can match only at the start, so it returns 0 for a name beginning
        // with bad_ and something else otherwise. The right side is thus false for bad_x.txt and
        // true for x.txt.
        EXPECT_EQ(read, name.rfind(L"bad_", 0) != 0) << std::string(name.begin(), name.end());
        ++files;
    } while (FindNextFileW(h, &found));
    FindClose(h);
    // Guards against a folder with so few files that the loop would prove little.
    EXPECT_GE(files, 4u);
}

TEST_F(SimWorldTest, NamesAreUtf8InTheFileAndUtf16InTheGame)
{
    std::string path = write_temp("names.txt",
        "player u1 instance=701 account=\"\xC3\x86rin.4242\" character=\"\xC3\x86rin \xE2\x98\x85\" profession=1\n"
        "at 0 end\n");
    Scenario scenario;
    ASSERT_TRUE(scenario_read(path.c_str(), scenario));
    // The agent is looked up right after scenario_read, with no start or step in between, so
    // reading alone already puts the scenario's agents into the world. The bytes C3 86 must have
    // become U+00C6 and E2 98 85 U+2605.
    void* player = game_character_get_player(world_agent(701)->object);
    EXPECT_STREQ((const wchar_t*)game_player_get_name(player), L"\u00C6rin \u2605");
    // C3 opens a two-byte sequence, but the closing quote follows in place of the second byte, so
    // the text is not valid UTF-8 and the file must be refused.
    std::string bad = write_temp("badnames.txt", "player u2 instance=702 account=\"\xC3\" character=X profession=1\nat 0 end\n");
    EXPECT_FALSE(scenario_read(bad.c_str(), scenario));
    DeleteFileA(path.c_str());
    DeleteFileA(bad.c_str());
}

// The reader is the game's only outside input: any mutation of a valid
// scenario is either still valid or stopped with a line error, never a
// crash or a hang.
TEST_F(SimWorldTest, MutatedScenariosAreReadOrRefused)
{
    std::string base_text =
        "map 1155\n"
        "skill 4417 name=\"Ember Lash\"\n"
        "player p0 instance=601 account=P.1 character=\"Pa\" profession=2 subgroup=1 guild=\"G\"\n"
        "character boss instance=602 species=15438 health=400000 defiance\n"
        "gadget g instance=603 id=47188 health=10\n"
        "target t instance=604 master=g\n"
        "at 0 clock 1798000000\n"
        "at 10 combat p0 on\n"
        "at 20 every=5 until=100 strike p0 boss skill=4417 amount=900 result=glance\n"
        "at 30 buff p0 p0 skill=740 duration=800\n"
        "at 40 move boss 1.5 -2 3 0 0 1\n"
        "at 50 down p0 by=boss\n"
        "at 900 end\n";
    // A fixed seed makes the 400 texts the same on each run, so a failure can be repeated. The
    // generator relies on u32 arithmetic wrapping around, which is well defined for unsigned
    // types.
    u32 seed = 12345;
    auto next = [&]() { return seed = seed * 1103515245u + 12345u; };
    const char* inserts[] = {"99999999999999999999999", "-1", "\"", "=", "at", "\x01\xff", "1e999", "nan", " ",
                             "\n", "instance=0", "every=0", "#"};
    u32 accepted = 0, refused = 0;
    for (int run = 0; run < 400; ++run) {
        std::string text = base_text;
        int edits = 1 + (int)(next() % 4);
        for (int k = 0; k < edits; ++k) {
            // The remainder needs a text that is not empty; the replacement by "x" after each edit
            // ensures that for the next one.
            size_t at = next() % text.size();
            switch (next() % 4) {
            // erase stops at the end of the string by itself, so a count that reaches past it is
            // harmless as long as the position is inside.
            case 0: text.erase(at, 1 + next() % 12); break;
            case 1: text.insert(at, inserts[next() % (sizeof(inserts) / sizeof(inserts[0]))]); break;
            case 2: text[at] = (char)(next() & 0xFF); break;
            default: text = text.substr(0, at); break;
            }
            if (text.empty())
                text = "x";
        }
        std::string path = write_temp("fuzz.txt", text);
        Scenario scenario;
        (scenario_read(path.c_str(), scenario) ? accepted : refused)++;
    }
    // Each run adds one to exactly one counter, so a sum of 400 means that every read returned. At
    // least one refusal is demanded, while the number accepted is left open.
    EXPECT_GT(refused, 0u);
    EXPECT_GT(accepted + refused, 399u);

    // A million agents stop at the reader's limit.
    std::string many = "map 1155\n";
    // The instance runs from 1 to 65535 and then starts again at 1, with p65535 as the first
    // repeat, so no line holds a zero or a number too large for a u16.
    for (u32 i = 0; i < 1000000; ++i)
        many += "player p" + std::to_string(i) + " instance=" + std::to_string(1 + i % 65535) +
                " account=A character=B profession=1\n";
    std::string path = write_temp("many.txt", many);
    Scenario scenario;
    EXPECT_FALSE(scenario_read(path.c_str(), scenario));
    DeleteFileA(path.c_str());
}

} // namespace
