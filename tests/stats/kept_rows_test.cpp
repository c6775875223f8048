// The sums the pass keeps between passes must always be what a full walk of
// the same events gives: after appends, and after every change that makes a
// kept cursor stale (a cleared, replaced or rebuilt pool, a removed or
// reused slot, an event past the range's end, another target, an end that
// moves back).
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "stats/area_stats.h"
#include "stats/kept_rows.h"
#include "tests/combat/fight_fixture.h"

namespace {

using namespace fightfx;

// Four draws in random_event depend on MEMBERS through anyone, the pools and the masters, so
// changing it changes the whole random sequence. FIGHT_START is also where the clock starts, so no
// appended event begins before the fight.
enum { MEMBERS = 3, FIGHT_START = 10000 };

// Fixture that computes the same sums twice, once with the plain walk and once with the kept
// variant, and compares the bytes. The kept variant carries state from one call to the next, so
// what a test did before a comparison matters as much as the comparison itself.
class KeptRows : public testing::Test {
public:
    CombatState* cs = world();
    FightState* fs = fight_state_get();
    // Made once and shared by the tests of this fixture, so SetUp has to put back whatever a test
    // may have changed on them.
    static inline AgentRecord *members[MEMBERS], *boss, *add;
    AreaBuffsOptions o = {};
    // A fixed seed in a fixture that is built anew for each test: the same events come in the same
    // order on every run. Adding or moving a draw shifts all that follow it.
    u32 seed = 99;
    u64 clock = FIGHT_START;
    // Pools taken out of use by replace_pools. They stay allocated until the last comparison, so a
    // new pool cannot come to lie at an old one's address.
    std::vector<BlockPool*> replaced;

    void SetUp() override
    {
        if (!boss) {
            for (u32 i = 0; i < MEMBERS; i++)
                members[i] = live_agent((u16)(600 + i), AGENT_KIND_PLAYER, 1);
            boss = live_agent(610, AGENT_KIND_CHARACTER, 0);
            add = live_agent(611, AGENT_KIND_CHARACTER, 0);
        }
        fs->history_selected = nullptr;
        cs->fight_start = FIGHT_START;
        cs->selected_target_id = 0;
        cs->selected_hostile = nullptr;
        for (AgentRecord* a : members) {
            block_pool_clear(a->fight_events);
            a->fight_start = FIGHT_START;
            a->in_combat = 1;
        }
        block_pool_clear(fs->squad_events);
        set_end(FIGHT_START);
        // Three of the four skills random_event draws are listed. The fourth, 1500, is in no list,
        // so part of the events belongs to no column.
        o.lists[0][0] = SKILL_BOON;
        o.lists[0][1] = SKILL_CONDITION;
        o.lists[0][2] = 1122;
        // Set for the second entry alone, so one row covers both settings.
        o.ignore_active[0][1] = 1;
    }
    void TearDown() override
    {
        // The agents outlive the fixture; releasing here lets the next test start without sums
        // kept from this one.
        kept_rows_release();
        for (AgentRecord* a : members)
            block_pool_clear(a->fight_events);
        block_pool_clear(fs->squad_events);
        cs->fight_start = 0;
        cs->selected_target_id = 0;
        cs->selected_hostile = cs->none_agent;
    }
    u32 next()
    {
        // A linear congruential step modulo 2^32. The low bits of such a generator repeat after
        // very few steps, so the lowest eight are dropped. From seed 99 the state becomes
        // 1873839200 and the first draw is 7319684.
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    }
    void set_end(u64 end)
    {
        // The members' own ranges and the squad's range end at the same time, so both kinds of
        // sums see the same change.
        for (AgentRecord* a : members)
            a->last_activity = end;
        fs->last_activity = end;
    }
    AgentRecord* anyone()
    {
        // Draws 0 to 2 give a member, 3 the boss and 4 the add.
        u32 k = next() % (MEMBERS + 2);
        return k < MEMBERS ? members[k] : k == MEMBERS ? boss : add;
    }
    // Strikes, buff damage, buff applications and removals and the buff
    // state changes, between members, the boss and the add, some by minions.
    QueuedEvent random_event(u64 time)
    {
        static const u8 categories[] = { CAT_STRIKEDAMAGE, CAT_BUFFDAMAGE, CAT_BUFFAPPLY, CAT_BUFFREMOVE,
                                         CAT_STATECHANGE };
        static const u8 codes[] = { SC_BUFF_STACK_REPORT, SC_BUFF_ACTIVATED, SC_BUFF_RESET };
        static const u32 skills[] = { SKILL_BOON, SKILL_CONDITION, 1122, 1500 };
        QueuedEvent e = {};
        e.category = categories[next() % 5];
        AgentRecord* src = anyone();
        // One draw in four makes the source its own target; anyone can also return the source by
        // chance.
        AgentRecord* dst = next() % 4 ? anyone() : src;
        e.ev.src_agent = src->id, e.ev.dst_agent = dst->id, e.ev.time = time;
        e.ev.iff = (u8)(next() % 3);
        e.ev.value = (i32)(next() % 900);
        e.ev.buff_dmg = (i32)(next() % 500);
        e.ev.overstack = next() % 4 ? 0 : next() % 300;
        e.ev.skill_id = skills[next() % 4];
        e.ev.shield_active = next() % 3 != 0;
        e.ev.extra = next() % 8 == 0;
        e.ev.buff_remove = (u8)(next() % 4);
        if (e.category == CAT_STATECHANGE)
            e.ev.state_change = codes[next() % 3];
        e.both_in_range = next() % 8 != 0;
        // Exactly one of the bits 0 to 5 is set. The mask 0x12 in compare_tallies names bits 1 and
        // 4, two of these six.
        e.kind_bits = (u8)(1u << (next() % 6));
        e.src_logged = src == boss, e.dst_logged = dst == boss;
        e.squad_acts = next() % 2;
        e.src_subgroup = (u8)(next() % 2), e.dst_subgroup = (u8)(next() % 2);
        // The master is drawn apart from the source, so even the boss can act as a member's
        // minion.
        if (next() % 6 == 0) {
            e.src_has_master = 1;
            e.src_master_id = members[next() % MEMBERS]->id;
        }
        return e;
    }
    // Each event goes into the squad's pool and, classified for it, into the
    // pool of a member; the range's end follows the events.
    void append(u32 n)
    {
        for (u32 i = 0; i < n; i++) {
            // The step can be 0, so neighbouring events may share a time. With the seed above the
            // first step is 7319684 % 120 = 44, which puts the first event at 10044.
            clock += next() % 120;
            QueuedEvent e = random_event(clock);
            // The squad's copy goes in first: classifying writes one member's view into e, which
            // must not reach the squad's pool.
            block_pool_push(fs->squad_events, &e);
            // The member is drawn without regard to the event's source and target, so a pool also
            // holds events its member takes no part in.
            AgentRecord* a = members[next() % MEMBERS];
            agent_classify_event(a, &e);
            block_pool_push(a->fight_events, &e);
        }
        // The end equals the time of the last event, so that event lies exactly on the edge of the
        // range. A step that wants another end has to set it after append.
        set_end(clock);
    }

    void compare_tallies(const char* step)
    {
        // Masks and squad flags alternate for the same member between two steps, so sums kept for
        // one combination must not answer for another.
        for (u8 mask : { (u8)0, (u8)0x12 }) {
            for (u32 squad = 0; squad < 2; squad++)
                for (AgentRecord* a : members) {
                    // Neither block is initialized, and memcmp also reads padding: both walks have
                    // to write the whole block for the comparison to hold.
                    DamageBlock full, kept;
                    areastats_player_tallies(a, mask, 0, squad, &full);
                    areastats_player_tallies_kept(a, mask, squad, &kept);
                    EXPECT_EQ(memcmp(&full, &kept, sizeof full), 0)
                        << step << ": member " << a->id << ", mask " << (u32)mask << ", squad " << squad;
                }
            DamageBlock full[MEMBERS], kept[MEMBERS];
            areastats_squad_tallies(members, MEMBERS, mask, 0, full);
            areastats_squad_tallies_kept(members, MEMBERS, mask, kept);
            EXPECT_EQ(memcmp(full, kept, sizeof full), 0) << step << ": the squad's walk, mask " << (u32)mask;
        }
    }
    void rows(int kept, AreaBuffsRow* out)
    {
        BuffTableWork w;
        ASSERT_EQ(buff_table_work_begin(&w, cs, &o), 1);
        for (u32 i = 0; i < MEMBERS; i++) {
            // Zeroed first, so bytes the builder leaves alone are equal in both variants.
            memset(&out[i], 0, sizeof out[i]);
            if (kept)
                areabuffs_build_row_kept(&w, &o, members[i], 1, &out[i]);
            else
                areabuffs_build_row(&w, &o, members[i], 1, &out[i]);
        }
        buff_table_work_end(&w);
    }
    void compare_buff_rows(const char* step)
    {
        for (u8 squad : { (u8)0, (u8)1 }) {
            // The option changes between two kept builds of the same members, so rows kept for one
            // range must not be carried over to the other.
            o.squad_fight = squad;
            AreaBuffsRow full[MEMBERS], kept[MEMBERS];
            rows(0, full);
            rows(1, kept);
            for (u32 i = 0; i < MEMBERS; i++)
                EXPECT_EQ(memcmp(&full[i], &kept[i], sizeof full[i]), 0)
                    << step << ": buff row of member " << i << ", squad " << (u32)squad;
        }
    }
    void compare(const char* step)
    {
        // Besides checking, this moves the kept cursors up to the present events. The next change
        // therefore meets cursors that have already passed what is in the pools.
        compare_tallies(step);
        compare_buff_rows(step);
    }
    // A pool of a member (and the squad's pool) replaced by a new one
    // holding the same events and more.
    void replace_pools()
    {
        // One member's pool is replaced while the other two keep theirs, so stale and usable
        // cursors occur in the same comparison.
        AgentRecord* a = members[0];
        BlockPool* fresh = block_pool_new(64, sizeof(QueuedEvent));
        block_pool_append_to(a->fight_events, fresh);
        replaced.push_back(a->fight_events);
        a->fight_events = fresh;
        BlockPool* squad = block_pool_new(64, sizeof(QueuedEvent));
        block_pool_append_to(fs->squad_events, squad);
        replaced.push_back(fs->squad_events);
        fs->squad_events = squad;
    }
    // The same pool record made anew: same pointer, other events.
    void rebuild_pool_in_place(AgentRecord* a)
    {
        BlockPool* pool = a->fight_events;
        void* copy = nullptr;
        // The events have to be copied out before the pool is destroyed; the copy belongs to this
        // function and is freed at its end.
        u64 bytes = block_pool_copy_out(pool, &copy);
        block_pool_destroy(pool);
        block_pool_create(pool, 64, sizeof(QueuedEvent), nullptr, nullptr);
        block_pool_push_many(pool, copy, bytes / 2);
        heap_free(copy);
    }
    QueuedEvent* some_event(BlockPool* pool)
    {
        BlockPoolWalk walk;
        // The event a third of the way in, which a cursor at the end has already passed: of 9
        // events it is the one at index 3. An empty pool gives null.
        u32 n = block_pool_count(pool) / 3;
        auto* e = (QueuedEvent*)block_pool_first(pool, &walk);
        for (u32 i = 0; e && i < n; i++)
            e = (QueuedEvent*)block_pool_next(pool, &walk);
        return e;
    }
};

TEST_F(KeptRows, KeptRowsEqualAFullWalkAfterEveryKindOfChange)
{
    // The first kept sums are taken over pools with nothing in them, so the first appends are met
    // by a cursor that has seen no event.
    compare("empty pools");
    struct Step {
        const char* name;
        // Lambdas without captures convert to plain function pointers, so the fixture is handed in
        // as t.
        void (*change)(KeptRows* t);
    };
    // The order matters: the steps work on the same pools, and each one starts from the cursors
    // that the comparison after the previous step left.
    const Step steps[] = {
        { "appends", [](KeptRows* t) { t->append(300); } },
        { "more appends", [](KeptRows* t) { t->append(700); } },
        { "nothing new", [](KeptRows*) {} },
        { "a few appends", [](KeptRows* t) { t->append(3); } },
        { "a removed event",
          [](KeptRows* t) {
              for (AgentRecord* a : t->members)
                  block_pool_remove(a->fight_events, t->some_event(a->fight_events));
              block_pool_remove(t->fs->squad_events, t->some_event(t->fs->squad_events));
          } },
        { "a removed slot reused",
          [](KeptRows* t) {
              for (AgentRecord* a : t->members) {
                  block_pool_remove(a->fight_events, t->some_event(a->fight_events));
                  // The event is 500 ms old and so well inside the range. One event out and one in
                  // leaves the number of events as it was, so the count alone does not show the
                  // change.
                  QueuedEvent e = t->random_event(t->clock - 500);
                  agent_classify_event(a, &e);
                  block_pool_reuse(a->fight_events, &e);
              }
          } },
        { "a cleared pool",
          [](KeptRows* t) {
              block_pool_clear(t->members[1]->fight_events);
              block_pool_clear(t->fs->squad_events);
              // The pools are filled again before the comparison, so the kept side does not get to
              // see them empty.
              t->append(200);
          } },
        { "a replaced pool",
          [](KeptRows* t) {
              t->replace_pools();
              t->append(100);
          } },
        { "a pool made anew in place", [](KeptRows* t) { t->rebuild_pool_in_place(t->members[2]); } },
        { "an event past the range's end",
          [](KeptRows* t) {
              t->clock += 2000;
              t->append(20);
              // append has put the end on the last event; moving it back afterwards leaves that
              // event 1500 ms outside the range.
              t->set_end(t->clock - 1500);
          } },
        { "an event inside the end behind them",
          [](KeptRows* t) {
              u64 end = t->clock;
              // With the clock at 100000 the two events fall between 97400 and 97638, while the
              // end stays at 98500. They count, yet they are stored behind events that do not
              // count yet.
              t->clock -= 2600;
              t->append(2);
              t->set_end(end - 1500);
              // Put back so that later events and ends go on from the newest time.
              t->clock = end;
          } },
        { "the end moved past those events", [](KeptRows* t) { t->set_end(t->clock); } },
        { "a target change", [](KeptRows* t) { t->cs->selected_target_id = t->add->id; } },
        { "a member as the target",
          [](KeptRows* t) {
              t->cs->selected_target_id = t->members[0]->id;
              t->append(50);
          } },
        { "an end that moves back", [](KeptRows* t) { t->set_end(t->clock - 3000); } },
        { "a later start",
          [](KeptRows* t) {
              // The start moves from 10000 to 14000 for the members and the squad alike, so events
              // that were already summed drop out of the range.
              for (AgentRecord* a : t->members)
                  a->fight_start = FIGHT_START + 4000;
              t->cs->fight_start = FIGHT_START + 4000;
              t->append(50);
          } },
        { "appends at the end", [](KeptRows* t) { t->append(400); } },
    };
    for (const Step& s : steps) {
        s.change(this);
        compare(s.name);
    }
    for (BlockPool* p : replaced)
        block_pool_delete(p);
}

// A member list that changes (another order, one member fewer) is walked
// anew for the list it now is.
TEST_F(KeptRows, AnotherMemberListWalksAnew)
{
    append(500);
    DamageBlock kept[MEMBERS], full[MEMBERS];
    areastats_squad_tallies_kept(members, MEMBERS, 0, kept);
    // Two of the same agents in reverse order: index 0 now stands for another member than in the
    // sums kept above.
    AgentRecord* other[] = { members[2], members[0] };
    append(100);
    areastats_squad_tallies_kept(other, 2, 0, kept);
    areastats_squad_tallies(other, 2, 0, 0, full);
    // Only two blocks are compared. The third still holds the first call's result in kept and was
    // never written in full.
    EXPECT_EQ(memcmp(full, kept, 2 * sizeof full[0]), 0);
}

// A window over the last milliseconds has no kept cursor: its marks move
// with the end, so every rebuild walks in full and matches the plain walk.
TEST_F(KeptRows, LastMillisecondsBuffRowsWalkInFull)
{
    o.last_ms = 3000;
    append(600);
    AreaBuffsRow full[MEMBERS], kept[MEMBERS];
    rows(0, full);
    // This first round is not compared; it gives the second kept build earlier rows that it must
    // not build on.
    rows(1, kept);
    append(200);
    rows(0, full);
    rows(1, kept);
    for (u32 i = 0; i < MEMBERS; i++)
        EXPECT_EQ(memcmp(&full[i], &kept[i], sizeof full[i]), 0) << "member " << i;
}

} // namespace
