/*
 * These tests drive the agent code against a fake game kept in plain byte buffers. A test
 * registers an agent, writes kind, species, owner or player words at the offsets the readers use,
 * runs agent_update_kind or another entry point, and checks the AgentRecord, the shared combat
 * state in cs and the events sunk by the fixture. Since cs, the settings and the player and roster
 * buffers are shared, tests put back what they change and remove the agents they register.
 * PlayerIdentity adds a fully wired player to the Agents fixture. Text that the fake game owes is
 * delivered only when a test calls answer_pending, so late answers can be staged.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <vector>
#include "combat/agent_state.h"
#include "combat/agent_info.h"
#include "combat/fight_history.h"
#include "combat/fight_state.h"
#include "foundation/clock.h"
#include "foundation/fault_guard.h"
#include "foundation/heap.h"
#include "foundation/ring_pool.h"
#include "tests/combat/agents_fixture.h"
#include "combat/game_readers.h"

namespace {

// Departed squad members may return for 30 minutes in these tests. The value is written again
// before each one, so a test that lowers it cannot shorten the time for the next.
class Agents : public AgentsFixture {
protected:
    void SetUp() override
    {
        // The base has to run first: it fetches cs and installs the fake game that the test bodies
        // work with.
        AgentsFixture::SetUp();
        main_state_get()->settings.disconnected_history_time = 30;
    }
};

TEST_F(Agents, RegistrationFillsIdentityAndTheLiveContainers)
{
    // Read before any registration, because ids are handed out in sequence: a must get this value
    // and b the one after it.
    u64 next = cs->next_agent_id;
    EXPECT_GE(next, (u64)COMBAT_FIRST_AGENT_ID);
    // The tick is held at 5000 only while a is registered, so its first sample falls at 5000 + 24
    // = 5024. It goes back to 0 before b is made.
    cs->game_tick = 5000;
    AgentRecord* a = registered(7);
    cs->game_tick = 0;
    EXPECT_EQ(a->next_sample_tick, 5024u) << "first buff sample one second after creation";
    AgentRecord* b = registered(9);
    EXPECT_EQ(a->id, next);
    EXPECT_EQ(b->id, next + 1);
    EXPECT_STREQ(a->name, "ag7");
    EXPECT_EQ(a->instance, 7);
    EXPECT_EQ(a->game_agent, fake::agent_from_id(7));
    EXPECT_EQ(game_agent_get_own_record(a->game_agent), a);
    EXPECT_EQ(cs->live_table[7], 1);
    // An assertion, not an expectation, because the slot is the index into live_list on the next
    // line. live_count must lie above the slot: an agent in slot 0 needs a count of at least 1.
    ASSERT_NE(a->slot, AGENT_NO_SLOT);
    EXPECT_EQ(cs->live_list[a->slot], 7);
    EXPECT_GT(cs->live_count, a->slot);
    EXPECT_EQ(a->master, cs->none_agent);
    EXPECT_EQ(a->health_fraction, -1.0f);
    EXPECT_EQ(a->defiance_state, 0xFFFF);
    // One event for each of the two registrations. The assertion also guards the access to the
    // first sunk event, whose src_agent carries the address of the record, not its id.
    ASSERT_EQ(events_with_code(SC_AGENT_ADDED), 2);
    EXPECT_EQ(fake::sunk()[0]->ev.src_agent, (u64)a);

    EXPECT_EQ(combat_agent_from_game(cs, a->game_agent), a);
    EXPECT_EQ(combat_agent_from_game_quick(cs, a->game_agent), a);
    EXPECT_EQ(combat_agent_from_instance(cs, 9), b);
    // TearDown only clears the events and the sink, and cs can outlive a test, so each test
    // removes the agents it registered.
    agent_remove(a);
    agent_remove(b);
}

TEST_F(Agents, LookupsGiveTheNoneAgentWhenAnyCheckFails)
{
    AgentRecord* a = registered(11);
    // Made in the fake game but not passed to agent_register. Its back-pointer is then set to the
    // record of instance 11, so each check of the lookup can be made to fail on its own.
    fake::Agent* impostor = fake::make_agent(12);
    // Instance 12 is not registered: not in the live table.
    game_agent_set_own_record(impostor->agent, a);
    EXPECT_EQ(combat_agent_from_game(cs, impostor->agent), cs->none_agent);
    // Registered instance, but the stored record belongs to another instance.
    cs->live_table[12] = 1;
    EXPECT_EQ(combat_agent_from_game(cs, impostor->agent), cs->none_agent);
    EXPECT_EQ(combat_agent_from_game_quick(cs, impostor->agent), cs->none_agent);
    // The live mark was set by hand, without a registration, so no removal would clear it.
    cs->live_table[12] = 0;
    // The game's lookup of the instance leads elsewhere: the full lookup
    // refuses, the quick one (no game lookup) accepts.
    fake::Agent copy = *fake::agents_by_instance()[11];
    // The copy gets its own address in this word, while the fake game still maps instance 11 to
    // the original. The copy therefore carries a valid back-pointer and a live instance, but is
    // not the object the game would return.
    fake::put<u64>(copy.agent, 0x38, (u64)copy.agent);
    EXPECT_EQ(combat_agent_from_game(cs, copy.agent), cs->none_agent);
    EXPECT_EQ(combat_agent_from_game_quick(cs, copy.agent), a);
    // An agent that is going away.
    fake::put<u8>(a->game_agent, 0x48, 8 | 2);
    EXPECT_EQ(combat_agent_from_game(cs, a->game_agent), cs->none_agent);
    // With 2 taken out and 8 left in place the same agent is found again, so it was the added bit
    // that made the lookup refuse.
    fake::put<u8>(a->game_agent, 0x48, 8);
    EXPECT_EQ(combat_agent_from_game(cs, a->game_agent), a);
    EXPECT_EQ(combat_agent_from_game(cs, nullptr), cs->none_agent);
    // This pointer is not null, so a null check alone does not stop it. The lookup has to survive
    // the fault of reading the page and still give the none agent.
    EXPECT_EQ(combat_agent_from_game(cs, fake::unmapped_page()), cs->none_agent);
    agent_remove(a);
}

// An entry of 0 in live_list means a free slot, so instance 0 could not be told from an empty one.
// The refused record holds neither slot nor live mark, and is therefore ended with agent_destroy
// instead of agent_remove.
TEST_F(Agents, InstanceZeroIsNeverRegistered)
{
    AgentRecord* a = agent_new();
    EXPECT_EQ(agent_register(a, 0), 0);
    EXPECT_EQ(cs->live_table[0], 0);
    EXPECT_EQ(a->slot, AGENT_NO_SLOT);
    agent_destroy(a);
}

TEST_F(Agents, RemovalIsIdempotentAndEvictsNoOtherAgent)
{
    AgentRecord* a = registered(21);
    AgentRecord* b = registered(22);
    // Remembered before the removals, to show that the second removal of a does not clear an entry
    // that belongs to b.
    u16 slot_b = b->slot;
    fake::clear_sunk();
    agent_remove(a);
    agent_remove(a); // the removal hook again, or a stale back-pointer
    EXPECT_EQ(events_with_code(SC_AGENT_REMOVED), 1);
    EXPECT_EQ(cs->live_table[21], 0);
    EXPECT_EQ(game_agent_get_own_record(fake::agent_from_id(21)), nullptr) << "no stale back-pointer left";
    EXPECT_EQ(cs->live_list[slot_b], 22);
    EXPECT_EQ(combat_agent_from_game(cs, b->game_agent), b);
    // A freed slot is taken by the next registration.
    AgentRecord* c = registered(23);
    // No exact slot is demanded, only one at most one past b's. With a in slot 0 and b in slot 1,
    // c may land in slot 0, 1 or 2, and 0 is the one that was freed.
    EXPECT_LT(c->slot, slot_b + 2);
    agent_remove(b);
    agent_remove(c);
}

// Registration must still succeed when live_list is full. The agent then carries AGENT_NO_SLOT,
// and its removal must not treat that value as an index or clear another agent's entry.
TEST_F(Agents, AnAgentWithoutASlotLeavesSlotZeroAlone)
{
    AgentRecord* first = registered(31);
    // Fill every slot so that the next agent finds none.
    static u16 saved[65536];
    // The copy takes 65536 * 2 = 131072 bytes, hence a static buffer instead of one on the stack.
    memcpy(saved, cs->live_list, sizeof(saved));
    // Only empty entries receive the filler 0xFFFE, so the slot held by first keeps its instance.
    for (u32 i = 0; i < 0xFFFF; i++)
        if (!cs->live_list[i])
            cs->live_list[i] = 0xFFFE;
    AgentRecord* full = registered(32);
    EXPECT_EQ(full->slot, AGENT_NO_SLOT);
    EXPECT_EQ(cs->live_table[32], 1) << "still found through the live table";
    u16 at_zero = cs->live_list[0];
    agent_remove(full);
    EXPECT_EQ(cs->live_list[0], at_zero);
    // The filler entries must be gone before later registrations look for a free slot. The full
    // agent has been removed by now and had no entry, so the saved list brings nothing of it back.
    memcpy(cs->live_list, saved, sizeof(saved));
    EXPECT_EQ(combat_agent_from_game(cs, first->game_agent), first);
    agent_remove(first);
}

// Follows one member through join, removal, return, leaving and return with another profession.
// The 16 byte player id ties these steps together, since every return is a new AgentRecord with a
// new instance.
TEST_F(Agents, SquadMemberRejoiningTakesBackItsAgentId)
{
    const u8 player[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
    const u8 stranger[16] = { 9 };
    AgentRecord* a = registered(41);
    // Set before the join, because joining starts the statistics anew and copies the profession
    // into them.
    a->profession = 5;
    agent_fight(a)->stats.own_fight.v[STAT_DAMAGE_NPCS] = 70; // before it joined
    agent_join_squad(a, player, "Alia", "alia.1234", 3);
    AgentFightData* history = agent_fight(a);
    EXPECT_EQ(history->stats.own_fight.v[STAT_DAMAGE_NPCS], 0) << "joining starts its squad statistics";
    EXPECT_EQ(history->stats.profession, 5u);
    EXPECT_EQ(history->stats.subgroup, 3u);
    // A marker value: finding 90 again after the return proves that this very data came back,
    // where a fresh block would show 0.
    history->stats.own_fight.v[STAT_DAMAGE_NPCS] = 90;
    EXPECT_EQ(a->squad_member, 1);
    EXPECT_EQ(a->subgroup, 3);
    EXPECT_STREQ(a->name, "Alia");
    EXPECT_EQ(a->name_known, 1);
    u64 old_id = a->id;
    agent_remove(a); // leaves the map: kept as a departed member
    // The departed entry has taken the fight data over, so the record no longer points to it and
    // the history pointer kept by the test stays valid.
    EXPECT_EQ(a->fight_history, nullptr);

    AgentRecord* other = registered(42);
    agent_join_squad(other, stranger, "Bo", "bo.1", 0);
    EXPECT_NE(other->id, old_id);
    EXPECT_EQ(other->subgroup, 1) << "no squad subgroup means 1";

    AgentRecord* back = registered(43);
    // The same profession as before, so the return does not count as a profession change and the
    // 90 is kept.
    back->profession = 5;
    agent_join_squad(back, player, "Alia", "alia.1234", 3);
    // Registration had already given this record an id of its own. Joining replaces it with the id
    // the member had before it left.
    EXPECT_EQ(back->id, old_id);
    EXPECT_EQ(back->fight_history, history);
    EXPECT_EQ(history->stats.own_fight.v[STAT_DAMAGE_NPCS], 90) << "its statistics come back with it";
    // Taken out of the departed list: a second return finds nothing.
    DepartedMember m;
    EXPECT_EQ(combat_restore_departed(player, &m), 0);

    agent_leave_squad(back);
    EXPECT_EQ(back->squad_member, 0);
    EXPECT_EQ(back->subgroup, 0);
    EXPECT_STREQ(back->account, "");

    // Back with another profession: its statistics start again when asked.
    u32 kept_reset = main_state_get()->settings.reset_on_profchange;
    main_state_get()->settings.reset_on_profchange = 1;
    // Joined again so that the following removal stores it as a departed member, with the 90 still
    // in its statistics.
    agent_join_squad(back, player, "Alia", "alia.1234", 3);
    agent_remove(back);
    AgentRecord* changed = registered(44);
    changed->profession = 6;
    agent_join_squad(changed, player, "Alia", "alia.1234", 3);
    // The block is the same but its contents are cleared: going from profession 5 to 6 resets the
    // statistics in place, and 90 becomes 0.
    EXPECT_EQ(changed->fight_history, history);
    EXPECT_EQ(history->stats.own_fight.v[STAT_DAMAGE_NPCS], 0);
    main_state_get()->settings.reset_on_profchange = kept_reset;
    // Leaving first means it is removed as a non-member, not as a squad member whose data waits
    // for a return.
    agent_leave_squad(changed);
    agent_remove(changed);
    agent_remove(other);
}

TEST_F(Agents, DepartedMembersExpire)
{
    const u8 player[16] = { 0x42 };
    AgentRecord* a = registered(51);
    agent_join_squad(a, player, "Cy", "cy.2", 1);
    u64 old_id = a->id;
    agent_remove(a);
    // A reference to the live setting, counted in minutes, so each assignment below changes at
    // once what the restore accepts.
    u32& keep = main_state_get()->settings.disconnected_history_time;
    keep = 0;
    DepartedMember m;
    // A refused restore leaves the entry in the list, which is why the same player can still be
    // restored below once keep is back at 30.
    EXPECT_EQ(combat_restore_departed(player, &m), 0) << "too old to return";
    keep = 30;
    EXPECT_EQ(combat_restore_departed(player, &m), 1);
    EXPECT_EQ(m.agent_id, old_id);
    // Dropped only a minute after it may no longer return.
    AgentRecord* again = registered(52);
    // The successful restore above took the entry out of the list, so a second join and removal
    // are needed to get a new one.
    agent_join_squad(again, player, "Cy", "cy.2", 1);
    agent_remove(again);
    auto* saved = (DepartedMember*)slot_list_head(cs->departed);
    ASSERT_NE(saved, nullptr);
    // Ageing the entry saves waiting. The shift is 1,800,000 + 30,000 = 1,830,000 ms, past the 30
    // minutes in which it may return but within the extra minute, so dropping at 1,860,000 ms does
    // not reach it yet.
    saved->save_tick -= 30 * 60000 + 30000;
    combat_drop_departed();
    EXPECT_EQ(slot_list_head(cs->departed), (void*)saved) << "half a minute too old: kept";
    // Now 1,830,000 + 60,000 = 1,890,000 ms old, beyond the limit of 1,860,000 ms. The pointer
    // saved must not be used after the next call, which drops the entry.
    saved->save_tick -= 60000;
    combat_drop_departed();
    EXPECT_EQ(combat_restore_departed(player, &m), 0) << "dropped";
}

TEST_F(Agents, BitSetsAndKindIds)
{
    AgentRecord* a = registered(71);
    agent_set_buff(a, 0, 1);
    EXPECT_EQ(agent_has_buff(a, 0), 1);
    agent_set_buff(a, 5000, 1); // beyond the skill table: ignored
    EXPECT_EQ(agent_has_buff(a, 5000), 0);
    EXPECT_EQ(agent_has_trait(a, 3), 0) << "no trait set for non-players";
    // The same record is given both a profession and a species, so each kind shows which of the
    // two fields its id is taken from.
    a->kind = AGENT_KIND_PLAYER, a->profession = 4, a->species = 99;
    EXPECT_EQ(agent_kind_id(a), 4u);
    a->kind = AGENT_KIND_CHARACTER;
    EXPECT_EQ(agent_kind_id(a), 99u);
    a->kind = AGENT_KIND_GADGET;
    // The unsigned subtraction wraps: 99 - 0x10000 gives 0xFFFF0063. A gadget and a character with
    // the same species number 99 thus get different ids.
    EXPECT_EQ(agent_kind_id(a), 99u - 0x10000u);
    agent_remove(a);
}

} // namespace

namespace {

using fake::put;

// A buff list whose owner object's function table entry 2 gives its agent.
void* owner_agent_of(void* object)
{
    return (void*)fake::get<u64>(object, 8);
}

// Builds a list by hand and walks it in each way the readers offer. The count sits at 0x20, the
// entry array at 0x28 and the owner object at 0xB0. Each entry is 24 bytes, with a key first and
// the buff pointer at 8.
TEST_F(Agents, BuffListWalksWhileTheOwnerIsLive)
{
    AgentRecord* owner = registered(81);
    if (cs->skill_count < 2) {
        int marker;
        // The content entry points to a local of this block, so the content is cleared again
        // before the block ends and the address goes stale.
        fake::content()[{ CONTENT_SKILL, 68000 }] = &marker;
        content_build_skill_table(cs);
        fake::content().clear();
    }
    // The search by type compares the category of the buff's skill record, not a field of the
    // buff. Only 707 gets category 5 here, so the match has to be buffs[1].
    skill_record_get(cs, 707)->category = 5;
    static void* table[4] = { nullptr, nullptr, (void*)owner_agent_of, nullptr };
    alignas(16) u8 owner_object[16];
    put<u64>(owner_object, 0, (u64)table);
    put<u64>(owner_object, 8, (u64)owner->game_agent);
    alignas(16) u8 list[0xC0] = {};
    alignas(16) u8 buffs[3][0x60] = {};
    u8 entries[3 * 24] = {};
    // 717 stands on both sides of 707, and only the last buff is marked active at 0x4C. The first
    // match, the first active match and the count therefore give three different answers:
    // buffs[0], buffs[2] and 2.
    const u32 ids[3] = { 717, 707, 717 };
    for (int i = 0; i < 3; i++) {
        put<u32>(buffs[i], 0x08, ids[i]);
        put<u16>(buffs[i], 0x4C, i == 2);
        // The keys are 100, 101 and 102, unrelated to the skill ids, so a search by key cannot
        // succeed by matching an id.
        put<u64>(entries + 24 * i, 0, 100 + i);
        put<u64>(entries + 24 * i, 8, (u64)buffs[i]);
    }
    put<u32>(list, 0x20, 3);
    put<u64>(list, 0x28, (u64)entries);
    put<u64>(list, 0xB0, (u64)owner_object);

    EXPECT_EQ(game_bufflist_find_by_id(list, 717, 0), buffs[0]);
    EXPECT_EQ(game_bufflist_find_by_id(list, 717, 1), buffs[2]) << "the first active one";
    EXPECT_EQ(game_bufflist_find_by_key(list, 101), buffs[1]);
    EXPECT_EQ(game_bufflist_find_by_type(list, 5), buffs[1]);
    EXPECT_EQ(game_bufflist_count_id(list, 717), 2u);
    EXPECT_EQ(game_bufflist_find_by_id(list, 999, 0), nullptr);
    // Entries that lead into unmapped memory end the walk at the first
    // fault, whatever the count says; the count itself is bounded.
    put<u64>(list, 0x28, (u64)fake::unmapped_page());
    put<u32>(list, 0x20, 20000);
    // The counter runs on across tests, so only its growth is compared. Two walks must add exactly
    // 2; a walk that went on after its first fault would add more.
    LONG faults = fault_guard_caught_count;
    EXPECT_EQ(game_bufflist_count_id(list, 717), 0u);
    EXPECT_EQ(game_bufflist_find_by_key(list, 101), nullptr);
    EXPECT_EQ(fault_guard_caught_count - faults, 2) << "one fault for each walk";
    // Ten entries more than the limit, all readable and all matching. A walk that overran the
    // limit would show as a larger count instead of being hidden by a fault.
    std::vector<u8> many(24 * (GAME_BUFF_BAR_MAX_ENTRIES + 10));
    for (u32 i = 0; i < GAME_BUFF_BAR_MAX_ENTRIES + 10; i++)
        put<u64>(many.data(), 24 * i + 8, (u64)buffs[0]);
    put<u64>(list, 0x28, (u64)many.data());
    put<u32>(list, 0x20, 0xFFFFFFFFu);
    EXPECT_EQ(game_bufflist_count_id(list, 717), (u32)GAME_BUFF_BAR_MAX_ENTRIES);
    // The list that gave a count of 2 is put back, so the 0 that follows can only come from the
    // owner's state.
    put<u64>(list, 0x28, (u64)entries);
    put<u32>(list, 0x20, 3);
    // An owner that is going away: no walk at all.
    put<u8>(owner->game_agent, 0x48, 8 | 4);
    EXPECT_EQ(game_bufflist_count_id(list, 717), 0u);
    put<u8>(owner->game_agent, 0x48, 8);
    agent_remove(owner);
}

TEST_F(Agents, RemovingTheLocalPlayersAgentClearsTheSelfState)
{
    AgentRecord* self = registered(91);
    // Every reference to the local player is set by hand here. Removal has to turn each of them to
    // the none agent, since they would otherwise keep pointing at a removed record.
    cs->self = self;
    cs->selected = self;
    cs->squad_tag = self;
    // The shadow is a separate record with its own copies of instance and game agent, so clearing
    // cs->self alone would leave these values behind.
    cs->self_shadow->instance = 91;
    cs->self_shadow->game_agent = self->game_agent;
    cs->map_wvw = 1;
    cs->selected_target_id = 5;
    agent_remove(self);
    EXPECT_EQ(cs->self, cs->none_agent);
    EXPECT_EQ(cs->selected, cs->none_agent);
    EXPECT_EQ(cs->squad_tag, cs->none_agent);
    EXPECT_EQ(cs->self_shadow->instance, 0);
    EXPECT_EQ(cs->self_shadow->game_agent, nullptr);
    // The shadow still counts as a squad member after the reset, although its instance and game
    // agent are cleared.
    EXPECT_EQ(cs->self_shadow->squad_member, 1);
    EXPECT_EQ(cs->map_wvw, 0);
    EXPECT_EQ(cs->selected_target_id, 0u);
    EXPECT_EQ(combat_selected_target_id(cs), 0u) << "nothing selected ever";
}

} // namespace

namespace {

using fake::put;

// The instance must have been made before, as registered() does, because the entry is dereferenced
// without a check.
u8* character_of(u16 instance)
{
    return fake::agents_by_instance()[instance]->character;
}

// Offsets of the fake game, from the character (the link is character + 72).
enum { KIND_AT = 72 + 50, SPECIES_AT = 72 - 32, GADGET_ID_AT = 72 + 548, GADGET_OWNER_AT = 72 + 532, OWNER_OBJECT_AT = 72 + 88 };

// One agent of each non-player kind goes through the identity pass. The order matters: the gadget
// finds its master by the instance of the character, and the attack target takes its name from the
// gadget.
TEST_F(Agents, PlaceholderNamesUntilTheGameNamesTheAgent)
{
    fake::content().clear();
    // A character whose species name is not known yet.
    AgentRecord* ch = registered(101);
    put<u16>(character_of(101), KIND_AT, AGENT_KIND_CHARACTER);
    put<u16>(character_of(101), SPECIES_AT, 3333);
    agent_update_kind(ch);
    EXPECT_EQ(ch->kind, AGENT_KIND_CHARACTER);
    EXPECT_EQ(ch->species, 3333);
    // The placeholder is made of the kind, the species 3333 and the instance 101, which keeps two
    // unnamed agents of one species apart.
    EXPECT_STREQ(ch->name, "ch3333-101");
    EXPECT_EQ(ch->loggable, 1);
    EXPECT_EQ(ch->master, cs->none_agent);

    // Another of a species whose name is resolved: shown at once.
    NameRecord* known = combat_add_name_record(cs, 4444, cs->name_pools[NAME_POOL_SPECIES]);
    snprintf(known->text, sizeof(known->text), "Ogre");
    // The text counts only once the state says resolved, so it is written first.
    known->name_state = NAME_RESOLVED;
    AgentRecord* ogre = registered(102);
    put<u16>(character_of(102), KIND_AT, 0); // primary word 0: the secondary one counts
    put<u16>(fake::agents_by_instance()[102]->agent, 8, AGENT_KIND_CHARACTER);
    put<u16>(character_of(102), SPECIES_AT, 4444);
    agent_update_kind(ogre);
    EXPECT_STREQ(ogre->name, "Ogre");
    EXPECT_EQ(ogre->name_record, known);

    // A gadget owned by the character.
    AgentRecord* gd = registered(103);
    put<u16>(character_of(103), KIND_AT, AGENT_KIND_GADGET);
    // The gadget's id is the sum of five 16 bit words: 5 * 100 = 500, which the species and the
    // placeholder name below both show.
    for (int i = 0; i < 5; i++)
        put<u16>(character_of(103), GADGET_ID_AT + 2 * i, 100);
    // The owner is given by instance, not by pointer, so it has to be looked up among the live
    // agents on each pass.
    put<u32>(character_of(103), GADGET_OWNER_AT, 101);
    agent_update_kind(gd);
    EXPECT_EQ(gd->species, 500);
    EXPECT_STREQ(gd->name, "gd500-103");
    EXPECT_EQ(gd->master, ch);
    // The record counts as resolved although the name shown is only the placeholder.
    EXPECT_EQ(gd->name_record->name_state, NAME_RESOLVED);

    // An attack target of the gadget: owner named and told.
    AgentRecord* at = registered(104);
    put<u16>(character_of(104), KIND_AT, AGENT_KIND_ATTACK_TARGET);
    // An attack target finds its owner another way: the character holds a pointer to an object
    // whose first word is the owner's game agent.
    alignas(16) static u8 owner_object[8];
    put<u64>(owner_object, 0, (u64)gd->game_agent);
    put<u64>(character_of(104), OWNER_OBJECT_AT, (u64)owner_object);
    fake::clear_sunk();
    agent_update_kind(at);
    EXPECT_EQ(at->master, gd);
    // The name combines the owner's species 500, the target's own instance 104 and the owner's
    // instance 103.
    EXPECT_STREQ(at->name, "at500-104-103");
    EXPECT_EQ(gd->forced_log, 1);
    ASSERT_EQ(events_with_code(SC_TARGET_OWNER), 1);
    agent_update_kind(at);
    EXPECT_EQ(events_with_code(SC_TARGET_OWNER), 1) << "only when the owner changes";

    // A master that is no longer live falls back to the none agent.
    agent_remove(ch);
    // The gadget's character still names instance 101 as owner, but that instance is no longer
    // live, so the lookup gives the none agent and the old master is not kept.
    agent_update_kind(gd);
    EXPECT_EQ(gd->master, cs->none_agent);
    agent_remove(ogre);
    agent_remove(gd);
    agent_remove(at);
}

// A mark holds the frame number in which it was set, or -1 for none. The pass must wait until the
// frame counter has moved on, since the marked frame could still bring a sample.
TEST_F(Agents, TheIdentityPassClosesAFrameMarkedEarlier)
{
    AgentRecord* ch = registered(105);
    put<u16>(character_of(105), KIND_AT, AGENT_KIND_CHARACTER);
    u32& frame = main_state_get()->game_frame_count;
    const u32 kept = frame;
    frame = 500;
    ch->frame_sample_mark = 500; // as the frame-sample hook marks a frame
    fake::clear_sunk();
    agent_update_kind(ch);
    EXPECT_EQ(events_with_code(SC_FRAME_SAMPLE), 0) << "the marked frame still runs";
    EXPECT_EQ(ch->frame_sample_mark, 500);
    // 501 differs from the mark 500, so the frame is over. The pass sends one event with value 0
    // and sets the mark to -1, which keeps the pass in frame 502 silent.
    frame = 501;
    agent_update_kind(ch);
    ASSERT_EQ(events_with_code(SC_FRAME_SAMPLE), 1);
    for (QueuedEvent* qe : fake::sunk())
        if (qe->ev.state_change == SC_FRAME_SAMPLE) {
            EXPECT_EQ(qe->ev.src_agent, (u64)ch);
            EXPECT_EQ(qe->ev.value, 0) << "without a sample";
        }
    EXPECT_EQ(ch->frame_sample_mark, -1);
    frame = 502;
    agent_update_kind(ch);
    EXPECT_EQ(events_with_code(SC_FRAME_SAMPLE), 1) << "closed once";
    frame = kept;
    agent_remove(ch);
}

// Game functions of a player in the local party.
alignas(16) u8 player_object[0x100];
alignas(16) u8 roster_entry[0x300];
// Tests switch this between 1 and 0 to move the player into or out of the squad at the next
// identity pass.
u64 roster_member = 1;
// The same object serves as roster and as player, so one function table has to hold the entries of
// both.
void* get_roster(void*) { return player_object; }
void* find_in_roster(void*, void*) { return roster_entry; }
u64 entry_is_member(void*) { return roster_member; }
void* player_of_character(void*) { return player_object; }

// What the identity pass and the removal handed on for extensions.
std::vector<std::pair<AgentRecord*, u8>> squad_notices;
std::vector<AgentRecord*> removal_notices;
// The membership is copied at the time of the call, because the record changes again before the
// notices are compared.
void note_squad_change(CombatState*, AgentRecord* a) { squad_notices.push_back({ a, a->squad_member }); }
void note_removal(CombatState*, AgentRecord* a) { removal_notices.push_back(a); }

TEST_F(Agents, PlayersJoinAndLeaveTheSquad)
{
    squad_notices.clear();
    removal_notices.clear();
    extension_handover.squad_changed = note_squad_change;
    extension_handover.member_removed = note_removal;
    main_state_get()->ext_wants_combat = 1;
    static void* table[8] = {};
    table[1] = (void*)player_of_character;
    table[2] = (void*)find_in_roster;
    // The value is a byte offset into the function table: 8 leads to entry 1, and the 16 below to
    // entry 2.
    fake::set_slot_value(PR_CHARACTER_GET_PLAYER_VT, 8);
    fake::set_slot_value(PR_ROSTER_FIND_PLAYER_VT, 16);
    fake::set_slot(PR_GAME_GET_ROSTER, (void*)get_roster);
    fake::set_slot(PR_ROSTER_ENTRY_IS_MEMBER, (void*)entry_is_member);
    AgentRecord* p = registered(111);
    u8* character = character_of(111);
    put<u64>(character, 0, (u64)table);
    put<u64>(player_object, 0, (u64)table);
    put<u16>(character, KIND_AT, AGENT_KIND_PLAYER);
    // The player object points back to its character. There is just one such object, so it is
    // turned to the second character before that one's pass.
    put<u64>(player_object, 0x20, (u64)character);
    static const wchar_t name[] = L"Ilse";
    put<u64>(player_object, 0x68, (u64)name);
    memset(player_object + 0x78, 0x31, 16);
    memcpy(roster_entry + 0x280, L"ilse.4321", sizeof(L"ilse.4321"));

    roster_member = 1;
    // The trait set takes its size from this number when the pass creates it. With 3000 the last
    // valid id is 2999 and 3000 is refused, and the set keeps its size after the number is put
    // back.
    u32 trait_ids = cs->size_kind76;
    cs->size_kind76 = 3000;
    agent_update_kind(p);
    cs->size_kind76 = trait_ids;
    EXPECT_EQ(p->squad_member, 1);
    EXPECT_STREQ(p->name, "Ilse");
    EXPECT_STREQ(p->account, "ilse.4321");
    EXPECT_EQ(p->subgroup, 1) << "no squad: subgroup 1";
    EXPECT_EQ(p->player_id[0], 0x31);
    agent_set_trait(p, 2999, 1);
    EXPECT_EQ(agent_has_trait(p, 2999), 1) << "players get a trait set";
    EXPECT_EQ(agent_has_trait(p, 3000), 0);
    EXPECT_EQ(cs->self_shadow->instance, 0) << "the shadow follows only the local player";

    roster_member = 0;
    agent_update_kind(p);
    EXPECT_EQ(p->squad_member, 0);
    EXPECT_EQ(p->subgroup, 0);
    EXPECT_STREQ(p->account, "");

    // The local player joining refreshes the self shadow.
    AgentRecord* me = registered(112);
    u8* my_character = character_of(112);
    put<u64>(my_character, 0, (u64)table);
    put<u16>(my_character, KIND_AT, AGENT_KIND_PLAYER);
    put<u64>(player_object, 0x20, (u64)my_character);
    cs->self = me;
    // The slot holds the offset within the character at which the pointer to the core record lies.
    // The profession is then the 16 bit word at 300 of that record.
    fake::set_slot_value(PR_CHARACTER_STRUCT_OFFSETS, 0x3F0);
    alignas(16) static u8 my_core[0x200];
    put<u16>(my_core, 300, 4);
    put<u64>(my_character, 0x3F0, (u64)my_core);
    agent_update_kind(me);
    EXPECT_EQ(me->profession, 4) << "read from the game";
    EXPECT_EQ(me->squad_member, 1);
    AgentRecord* shadow = cs->self_shadow;
    EXPECT_EQ(shadow->id, me->id);
    EXPECT_EQ(shadow->instance, 112);
    EXPECT_EQ(shadow->kind, AGENT_KIND_PLAYER);
    EXPECT_EQ(shadow->game_agent, me->game_agent);
    EXPECT_EQ(shadow->profession, 4);
    EXPECT_EQ(shadow->squad_member, 1);
    // Nothing has changed since the last pass, so this one must not add a second notice for me.
    agent_update_kind(me);
    agent_remove(me);
    EXPECT_EQ(shadow->instance, 0);
    agent_remove(p);
    // Each change of membership once, whatever the passes between; a removal
    // only of a member.
    using Notice = std::pair<AgentRecord*, u8>;
    // Three changes, in order: p joins, p leaves, me joins. p had left the squad before it was
    // removed, so only me appears among the removals.
    EXPECT_EQ(squad_notices, std::vector<Notice>({ { p, 1 }, { p, 0 }, { me, 1 } }));
    EXPECT_EQ(removal_notices, std::vector<AgentRecord*>({ me }));
    // The handover outlives this test, so without the reset later membership changes would still
    // call into these recorders.
    extension_handover.squad_changed = nullptr;
    extension_handover.member_removed = nullptr;
    main_state_get()->ext_wants_combat = 0;
}

// The player's identity as the game keeps it: the record behind the first
// struct offset holds the profession, the build's third specialisation the
// elite one; the health structure sits behind the third offset.
enum { CORE_AT = 0x3F0, HEALTH_AT = 0x3F8, LIFE_STATE_AT = fake::STATE_OFFSET + 16 };
alignas(16) u8 core_record[0x200];
alignas(16) u8 build_object[0x80];
alignas(16) u8 third_spec[0x80];
alignas(16) u8 health_record[0x20];
alignas(16) u8 squad_object[0x100];
u64 squad_active = 0;
std::vector<std::pair<u64, u64>> profession_names_asked;
void* build_of_player(void*) { return build_object; }
void* squad_of_game() { return squad_object; }
void* profession_name_token(u64 profession, u64 elite)
{
    profession_names_asked.push_back({ profession, elite });
    // The token is static because its address is returned and must stay valid after the call.
    static fake::Token token;
    token.text = L"Glamourist";
    return &token;
}

// Every test starts with a player of profession 7 whose third specialisation, 55, is marked elite.
// The player is outside a squad, and no text from an earlier test is left waiting.
class PlayerIdentity : public Agents {
protected:
    // The global player object keeps a pointer to this member, whose address belongs to one test
    // only. SetUp therefore stores the pointer anew each time.
    void* table[8] = {};
    void SetUp() override
    {
        Agents::SetUp();
        table[1] = (void*)player_of_character;
        table[2] = (void*)find_in_roster;
        table[3] = (void*)build_of_player;
        fake::set_slot_value(PR_CHARACTER_GET_PLAYER_VT, 8);
        fake::set_slot_value(PR_ROSTER_FIND_PLAYER_VT, 16);
        fake::set_slot_value(PR_PLAYER_GET_BUILD_VT, 24);
        fake::set_slot(PR_GAME_GET_ROSTER, (void*)get_roster);
        fake::set_slot(PR_ROSTER_ENTRY_IS_MEMBER, (void*)entry_is_member);
        fake::set_slot(PR_PROFESSION_NAME_TEXT, (void*)profession_name_token);
        fake::set_slot(PR_GAME_GET_SQUAD, (void*)squad_of_game);
        fake::set_slot_value(PR_CHARACTER_STRUCT_OFFSETS, CORE_AT);
        fake::set_slot_value(PR_CHARACTER_STRUCT_OFFSETS + 2, HEALTH_AT);
        put<u64>(player_object, 0, (u64)table);
        put<u16>(core_record, 300, 7);
        put<u64>(build_object, 0x68, (u64)third_spec);
        put<u32>(third_spec, 0x28, 55);
        put<u16>(third_spec, 0x38, 1);
        squad_active = 0;
        put<u64>(squad_object, 0xF0, 0);
        profession_names_asked.clear();
        // A question left open by an earlier test would otherwise be answered here, on behalf of a
        // record that is already gone.
        fake::pending_texts().clear();
    }
    // Registers a player and points the single player object at it, so a second call takes that
    // object away from the first player. The name is stored as a pointer and must live as long as
    // identity passes are run.
    AgentRecord* player(u16 instance, const wchar_t* name)
    {
        AgentRecord* p = registered(instance);
        u8* character = character_of(instance);
        put<u64>(character, 0, (u64)table);
        put<u16>(character, KIND_AT, AGENT_KIND_PLAYER);
        put<u64>(character, CORE_AT, (u64)core_record);
        put<u64>(character, HEALTH_AT, (u64)health_record);
        put<u64>(player_object, 0x20, (u64)character);
        put<u64>(player_object, 0x68, (u64)name);
        return p;
    }
};

TEST_F(PlayerIdentity, ProfessionAndEliteComeFromTheGame)
{
    roster_member = 0;
    AgentRecord* p = player(121, L"Ilse");
    agent_update_kind(p);
    EXPECT_EQ(p->profession, 7);
    EXPECT_EQ(p->elite, 55u) << "the third specialisation is elite";
    EXPECT_EQ(agent_kind_id(p), 7u);
    ASSERT_EQ(profession_names_asked.size(), 1u) << "a player outside the squad is shown by its profession";
    EXPECT_EQ(profession_names_asked[0], std::make_pair((u64)7, (u64)55));
    // The name arrives only now: the pass merely asked for it, and the answer writes it into the
    // record.
    fake::answer_pending();
    EXPECT_STREQ(p->name, "Glamourist");
    agent_remove(p);

    // Not elite: no elite id.
    put<u16>(third_spec, 0x38, 0);
    AgentRecord* q = player(122, L"Ilse");
    agent_update_kind(q);
    EXPECT_EQ(q->elite, 0u);
    fake::answer_pending();
    agent_remove(q);
}

TEST_F(PlayerIdentity, ALateProfessionNameLeavesTheCharacterNameAlone)
{
    roster_member = 0;
    AgentRecord* p = player(123, L"Ilse");
    agent_update_kind(p);
    ASSERT_EQ(fake::pending_texts().size(), 1u) << "the profession's name is asked";
    // It joins the squad before the game answers: its character name stands.
    roster_member = 1;
    agent_update_kind(p);
    EXPECT_STREQ(p->name, "Ilse");
    // Cleared after the join so that any write by the late answer would show, even one that left
    // the same text in place.
    p->name_changed = 0;
    fake::answer_pending();
    EXPECT_STREQ(p->name, "Ilse");
    EXPECT_EQ(p->name_changed, 0);
    agent_leave_squad(p);
    agent_remove(p);
}

std::wstring wide_times(const wchar_t* piece, int n)
{
    std::wstring s;
    for (int i = 0; i < n; i++)
        s += piece;
    return s;
}
std::string times(const char* piece, int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += piece;
    return s;
}
const char* const ZHE = "\xD0\x96"; // a two-byte character
const char* const GRIN = "\xF0\x9F\x98\x80"; // a four-byte one, a surrogate pair in UTF-16

TEST_F(PlayerIdentity, NamesLongerThanTheBufferAreCutOnAWholeCharacter)
{
    roster_member = 1;
    // The cuts follow from the bytes in UTF-8. 31 two-byte characters take 62 bytes and fit, but a
    // 32nd would make 64. Sixteen four-byte characters are 64 as well, so 15 remain. 62 letters
    // and a two-byte character also make 64, so the last character goes as a whole.
    struct Case {
        const char* what;
        std::wstring name;
        std::string shown;
    } cases[] = {
        { "short", L"Ilse", "Ilse" },
        { "31 two-byte characters just fit", wide_times(L"\u0416", 31), times(ZHE, 31) },
        { "40 two-byte characters", wide_times(L"\u0416", 40), times(ZHE, 31) },
        { "20 four-byte characters", wide_times(L"\U0001F600", 20), times(GRIN, 15) },
        { "62 letters and a two-byte character", wide_times(L"a", 62) + L"\u0416", times("a", 62) },
    };
    u16 instance = 126;
    for (const Case& c : cases) {
        profession_names_asked.clear();
        AgentRecord* p = player(instance, c.name.c_str());
        // Clears the account of the previous case, so a shorter text is not followed by the rest
        // of a longer one.
        memset(roster_entry + 0x280, 0, 0x80);
        // At most 0x7E bytes are copied, which leaves the last of the 0x80 zeroed bytes as
        // terminator. The longest case that fits, 62 letters and one more character, is 63 units
        // or exactly 126 bytes.
        memcpy(roster_entry + 0x280, c.name.c_str(), std::min<size_t>(0x7E, 2 * c.name.size()));
        agent_update_kind(p);
        EXPECT_EQ(std::string(p->name), c.shown) << c.what;
        EXPECT_TRUE(profession_names_asked.empty()) << c.what << ": the character's own name is known";
        EXPECT_EQ(std::string(p->account), c.shown) << c.what;
        // The cases all use the same player id. Without leaving first, each would return as the
        // departed member of the case before.
        agent_leave_squad(p);
        agent_remove(p);
        instance++;
    }
    memcpy(roster_entry + 0x280, L"ilse.4321", sizeof(L"ilse.4321"));

    // Other characters take their species' name, cut the same way: when the
    // name is known at once, and when it arrives later.
    const std::string long_name = times(ZHE, 40);
    NameRecord* known = combat_add_name_record(cs, 5555, cs->name_pools[NAME_POOL_SPECIES]);
    snprintf(known->text, sizeof(known->text), "%s", long_name.c_str());
    known->name_state = NAME_RESOLVED;
    AgentRecord* boss = registered(141);
    put<u16>(character_of(141), KIND_AT, AGENT_KIND_CHARACTER);
    put<u16>(character_of(141), SPECIES_AT, 5555);
    agent_update_kind(boss);
    EXPECT_EQ(std::string(boss->name), times(ZHE, 31));

    NameRecord* later = combat_add_name_record(cs, 5556, cs->name_pools[NAME_POOL_SPECIES]);
    AgentRecord* other = registered(142);
    put<u16>(character_of(142), KIND_AT, AGENT_KIND_CHARACTER);
    put<u16>(character_of(142), SPECIES_AT, 5556);
    agent_update_kind(other);
    EXPECT_STREQ(other->name, "ch5556-142");
    snprintf(later->text, sizeof(later->text), "%s", long_name.c_str());
    later->name_state = NAME_RESOLVED;
    PollPass pass = {};
    other->name_changed = 0;
    agent_poll_state(other, &pass);
    EXPECT_EQ(std::string(other->name), times(ZHE, 31));
    EXPECT_EQ(other->name_changed, 1);
    // The stored name is 62 bytes, the species name 80. Comparing the uncut text with the cut one
    // would find a difference at every poll and raise the flag again and again.
    other->name_changed = 0;
    agent_poll_state(other, &pass);
    EXPECT_EQ(other->name_changed, 0) << "a name cut once does not change again";
    agent_remove(boss);
    agent_remove(other);
}

TEST_F(PlayerIdentity, GearReadAndFullHealthTick)
{
    roster_member = 0;
    AgentRecord* p = player(124, L"Ilse");
    put<u16>(character_of(124), LIFE_STATE_AT, 0);
    // Current health is at 12 and the maximum at 16: 900 of 1000 is not full, so the tick stays 0.
    put<f32>(health_record, 12, 900.0f);
    put<f32>(health_record, 16, 1000.0f);
    agent_update_kind(p);
    EXPECT_EQ(p->gear_dirty, 0) << "gear and build read";
    EXPECT_EQ(p->attributes_dirty, 1);
    EXPECT_EQ(agent_fight(p)->stats.build_fingerprint, 1u);
    EXPECT_EQ(agent_fight(p)->last_full_health_tick, 0u) << "not at full health";

    put<f32>(health_record, 12, 1000.0f);
    // The clock is read on both sides of the pass, since the exact tick cannot be foreseen.
    u64 before = tick_now();
    agent_update_kind(p);
    u64 seen = agent_fight(p)->last_full_health_tick;
    EXPECT_GE(seen, before);
    EXPECT_LE(seen, tick_now());
    // Never moved back (the down accounting may have moved it ahead).
    agent_fight(p)->last_full_health_tick = seen + 100000;
    agent_update_kind(p);
    EXPECT_EQ(agent_fight(p)->last_full_health_tick, seen + 100000);
    // Downed at full health is not alive.
    agent_fight(p)->last_full_health_tick = 0;
    // Health is still 1000 of 1000, so only the life state can keep the tick at 0.
    put<u16>(character_of(124), LIFE_STATE_AT, 2);
    agent_update_kind(p);
    EXPECT_EQ(agent_fight(p)->last_full_health_tick, 0u);
    // The pass asked for the profession's name, and the answer goes to this record, so it is taken
    // in before the record is removed.
    fake::answer_pending();
    agent_remove(p);
}

TEST_F(PlayerIdentity, TheLocalPlayersPartyChangeResetsTheStatistics)
{
    u32& reset = main_state_get()->settings.reset_on_partychange;
    u32 kept = reset;
    roster_member = 1;
    AgentRecord* me = player(125, L"Me");
    put<u8>(character_of(125), fake::STATE_OFFSET, 8); // the local player's character
    agent_update_kind(me);
    ASSERT_EQ(cs->self, me);
    EXPECT_EQ(me->party_state, 1) << "in a party";
    // The pointer stays good through the whole test, because a reset clears the block in place.
    StatBlock* stats = &agent_fight(me)->stats;
    stats->normalized.v[STAT_DAMAGE_NPCS] = 40;
    stats->squad_fight.v[STAT_DAMAGE_NPCS] = 40;

    reset = 0;
    put<u64>(squad_object, 0xF0, 1);
    agent_update_kind(me);
    EXPECT_EQ(me->party_state, 3) << "now in a squad";
    EXPECT_EQ(stats->normalized.v[STAT_DAMAGE_NPCS], 40) << "not asked to reset";

    // The setting alone does nothing: party_state is 3 before and after this pass. Only the later
    // step from 3 to 1 is a change, and it clears both counters from 40 to 0.
    reset = 1;
    agent_update_kind(me);
    EXPECT_EQ(stats->normalized.v[STAT_DAMAGE_NPCS], 40) << "no change, no reset";
    put<u64>(squad_object, 0xF0, 0);
    agent_update_kind(me);
    EXPECT_EQ(me->party_state, 1);
    EXPECT_EQ(stats->normalized.v[STAT_DAMAGE_NPCS], 0);
    EXPECT_EQ(stats->squad_fight.v[STAT_DAMAGE_NPCS], 0);
    reset = kept;
    agent_remove(me);
}

TEST_F(Agents, ARejoiningMemberFreesWhatItGatheredMeanwhile)
{
    const u8 player[16] = { 0x77, 1 };
    AgentRecord* a = registered(131);
    agent_join_squad(a, player, "Dee", "dee.1", 2);
    AgentFightData* kept = agent_fight(a);
    agent_remove(a);

    AgentRecord* back = registered(132);
    // Asking for the fight data creates it, so the record already owns a block when the departed
    // member's block arrives.
    AgentFightData* gathered = agent_fight(back); // accounted before it joined
    ASSERT_NE(gathered, kept);
    // Counted once both blocks exist, so a join that only swapped the pointers would leave the
    // number unchanged.
    u64 blocks = heap_blocks_in_use;
    agent_join_squad(back, player, "Dee", "dee.1", 2);
    EXPECT_EQ(back->fight_history, kept);
    EXPECT_EQ(heap_blocks_in_use, blocks - 1) << "the data it carried is freed, not leaked";
    agent_leave_squad(back);
    agent_remove(back);
}

TEST_F(Agents, AHistorySelectionHidesTheSelectedTarget)
{
    AgentRecord* foe = registered(141);
    cs->selected_hostile = foe;
    EXPECT_EQ(combat_selected_target_id(cs), foe->id);
    // The contents are not filled in: that an entry is selected is enough to turn the target id to
    // 0.
    SquadHistoryEntry* entry = (SquadHistoryEntry*)heap_alloc(sizeof(SquadHistoryEntry));
    fight_state_get()->history_selected = entry;
    EXPECT_EQ(combat_selected_target_id(cs), 0u) << "a selected history entry shows its own fight";
    // Deselected before it is freed, so the fight state does not keep a pointer to released
    // memory.
    fight_state_get()->history_selected = nullptr;
    heap_free(entry);
    agent_remove(foe);
}

} // namespace
