/*
 * Checks how an agent's buff bar is walked and what comes out of it: pending tick records,
 * removal, strike and estimate events, buff marks and modifier calls. A test puts stacks into a
 * fake body, runs a visitor through agent_for_each_buff or calls a function that works on the
 * stacks, then reads the agent's pool, the sunk events or a counter. The pool, the sink, the skill
 * table and the estimate hooks outlive a single step, so a test clears the pool or the sink where
 * it needs an exact count and resets the hooks it sets.
 */
#include <vector>
#include "foundation/fault_guard.h"
#include "tests/combat/polling_fixture.h"

namespace {

using namespace pollfx;
using fake::get;
using fake::put;

// Indexes into cs->skills. SetUp gives each of them its own set of marks, so a test picks the
// behaviour it wants by the skill id of the stack it adds.
enum : u32 { TICKING = 1500, PSEUDO = 1501, OTHER = 1502, FLAGGED = 1503 };

class BuffVisitors : public PollingFixture {
protected:
    void SetUp() override
    {
        // The base goes first, so that the marks below land in the skill table it leaves behind.
        PollingFixture::SetUp();
        SkillRecord* s = cs->skills;
        s[TICKING].ticking = 1;
        s[PSEUDO].pseudo_hits = 1;
        // This skill carries both marks, so a stack of it counts as ticking as well as
        // pseudo-hitting.
        s[PSEUDO].ticking = 1;
        s[OTHER].sampled = 1;
        s[FLAGGED].category_mark = 1;
    }
    // Copies the records out by value, so they stay readable after the pool is cleared. The walk
    // itself takes nothing out of the pool.
    std::vector<QueuedEvent> pool_records(BlockPool* pool)
    {
        std::vector<QueuedEvent> out;
        BlockPoolWalk walk;
        for (auto* r = (QueuedEvent*)block_pool_first(pool, &walk); r; r = (QueuedEvent*)block_pool_next(pool, &walk))
            out.push_back(*r);
        return out;
    }
};

TEST_F(BuffVisitors, ASampleTakesAtMostOneSecondOfEachStacksPendingTime)
{
    static Body body, source_body;
    AgentRecord* a = character(201, AGENT_KIND_CHARACTER, &body);
    AgentRecord* source = character(202, AGENT_KIND_PLAYER, &source_body);
    // With 2500 ms pending the record gets 1000 and 1500 stay on the stack; 800 and exactly 1000
    // are taken whole and leave 0. A record_ms of -1 means that no record is expected and the
    // pending time stays as it was.
    struct { u32 pending; u16 active; i32 record_ms; u32 kept; } rows[] = {
        { 2500, 1, 1000, 1500 }, { 800, 1, 800, 0 }, { 1000, 1, 1000, 0 }, { 2500, 0, -1, 2500 },
    };
    for (auto& r : rows) {
        // The body and the pool are reused from row to row. Dropping the count to 0 makes the next
        // stack the only one on the bar, and the cleared pool makes a size of 1 mean one record
        // from this row.
        body.buff_count = 0;
        Buff* b = body.add_buff(TICKING, 7, r.pending, 10000, r.active, source->game_agent);
        block_pool_clear(a->pending_ticks);
        agent_for_each_buff(a, buff_visit_tick_active, a->pending_ticks);
        std::vector<QueuedEvent> records = pool_records(a->pending_ticks);
        // The visitor subtracts what it took from the stack itself, so the remainder is read back
        // from the buff's own bytes.
        EXPECT_EQ(get<u32>(b->bytes, 0x0C), r.kept) << r.pending;
        if (r.record_ms < 0) {
            EXPECT_TRUE(records.empty()) << "inactive stacks are not sampled";
            continue;
        }
        // This has to be an ASSERT: the lines below index records[0], which does not exist in an
        // empty vector.
        ASSERT_EQ(records.size(), 1u) << r.pending;
        EXPECT_EQ(records[0].ev.value, r.record_ms);
        EXPECT_EQ(records[0].ev.src_agent, (u64)source);
        EXPECT_EQ(records[0].ev.dst_agent, (u64)a);
    }
    // A stack that starts later is not visited yet.
    body.buff_count = 0;
    // The 500 ms pending would give a record if the stack were visited, so the empty pool shows
    // that the start time held it back.
    body.add_buff(TICKING, 8, 500, 10000, 1, source->game_agent, 5000);
    block_pool_clear(a->pending_ticks);
    agent_for_each_buff(a, buff_visit_tick_active, a->pending_ticks);
    EXPECT_EQ(block_pool_count(a->pending_ticks), 0u);
    block_pool_clear(a->pending_ticks);
    agent_remove(a);
    agent_remove(source);
}

TEST_F(BuffVisitors, RemovingAllStacksSumsTheirDurationsSaturatingAndRecomputesTheMarks)
{
    static Body body;
    AgentRecord* a = character(211, AGENT_KIND_CHARACTER, &body);
    // Endless stacks (the game's longest duration) count all of it.
    body.add_buff(TICKING, 1, 0, 0x7FFFFFFF, 1, nullptr);
    body.add_buff(TICKING, 2, 0, 0x7FFFFFFF, 1, nullptr);
    // A stack of another skill on the same bar: it must stay out of the count, the sum and the
    // longest duration.
    body.add_buff(OTHER, 3, 0, 5000, 1, nullptr);
    // Both marks start out set, so the call can be seen to clear the one that lost its stacks and
    // to keep the one that still has a stack.
    a->buff_marks[0] = a->buff_marks[2] = 1;
    i64 sum = 0;
    i32 longest = 0;
    u32 removed = buff_sum_removed_stacks(a, TICKING, &sum, &longest);
    EXPECT_EQ(removed, 2u);
    // Two times 0x7FFFFFFF is 0xFFFFFFFE, which the i64 could hold. The sum is capped at the
    // largest i32 all the same, the value the event below carries.
    EXPECT_EQ(sum, 0x7FFFFFFF);
    EXPECT_EQ(longest, 0x7FFFFFFF);
    EXPECT_EQ(a->buff_marks[0], 0) << "no ticking stack stays";
    EXPECT_EQ(a->buff_marks[2], 1) << "the sampled one stays";
    // Besides the totals, the call sinks one event with buff_remove 3 for each of the two removed
    // stacks.
    int removals = 0;
    for (QueuedEvent* qe : fake::sunk())
        removals += qe->ev.buff_remove == 3 && qe->ev.skill_id == TICKING;
    EXPECT_EQ(removals, 2);
    // Through the producer: the removal carries the saturated sum.
    fake::clear_sunk();
    // The fake bar still holds both stacks, as the call above reported them without taking them
    // off, so the producer finds the same two again.
    event_buff_remove(cs, a, nullptr, TICKING, 0, 1, nullptr);
    ASSERT_FALSE(fake::sunk().empty());
    // The event for the whole removal is sunk last. It carries the summed duration in value and
    // the number of stacks in result.
    QueuedEvent* all = fake::sunk().back();
    EXPECT_EQ(all->ev.buff_remove, 1);
    EXPECT_EQ(all->ev.value, 0x7FFFFFFF);
    EXPECT_EQ(all->ev.result, 2);
    agent_remove(a);
}

TEST_F(BuffVisitors, CountingSkipsTheNewStackAndKeepsTheSmallestPending)
{
    static Body body;
    AgentRecord* a = character(221, AGENT_KIND_CHARACTER, &body);
    body.add_buff(TICKING, 1, 900, 5000, 1, nullptr);
    body.add_buff(TICKING, 2, 300, 5000, 1, nullptr);
    body.add_buff(TICKING, 3, 100, 5000, 1, nullptr); // the new one
    body.add_buff(OTHER, 4, 50, 5000, 1, nullptr);
    // Starting from 0 also shows that the function does not fold the caller's old value into the
    // minimum, which would then stay 0.
    u32 smallest = 0;
    // Stacks 1 and 2 count, with min(900, 300) = 300. The 100 belongs to the new stack 3 and the
    // 50 to another skill, so a missing filter would show in the result.
    EXPECT_EQ(buff_count_other_stacks(a, TICKING, 3, &smallest), 2u);
    EXPECT_EQ(smallest, 300u);
    agent_remove(a);
}

TEST_F(BuffVisitors, PseudoHitsComeOncePerGameMessage)
{
    static Body body, source_body;
    AgentRecord* a = character(231, AGENT_KIND_CHARACTER, &body);
    AgentRecord* source = character(232, AGENT_KIND_PLAYER, &source_body);
    // Two stacks from one source still bring a single strike per message, so the expected counts
    // below do not double.
    body.add_buff(PSEUDO, 1, 0, 5000, 1, source->game_agent);
    body.add_buff(PSEUDO, 2, 0, 5000, 1, source->game_agent);
    a->buff_marks[1] = 1;
    // The source's strikes carry this skill, while those from none_agent carry the 23281 passed
    // in. That difference lets the two lambdas tell them apart.
    a->pseudo_skill = 23280;
    // The sink is not cleared between the steps, so both lambdas return running totals: 1, then 2,
    // then still 2 for the source.
    auto visitor_strikes = [&] {
        int n = 0;
        for (QueuedEvent* qe : fake::sunk())
            n += qe->ev.result == 11 && qe->ev.src_agent == (u64)source && qe->ev.skill_id == 23280;
        return n;
    };
    auto own_strikes = [&] {
        int n = 0;
        for (QueuedEvent* qe : fake::sunk())
            n += qe->ev.result == 11 && qe->ev.src_agent == (u64)cs->none_agent && qe->ev.skill_id == 23281;
        return n;
    };
    cs->dispatch_counter = 40;
    agent_pseudo_hit(a, 23281);
    agent_pseudo_hit(a, 23281); // a second removal in the same message
    EXPECT_EQ(visitor_strikes(), 1);
    EXPECT_EQ(own_strikes(), 2);
    // A changed dispatch counter marks a new game message, which lets the source strike once more.
    cs->dispatch_counter = 41;
    agent_pseudo_hit(a, 23281);
    EXPECT_EQ(visitor_strikes(), 2);
    // With a master the stack's source strikes nothing.
    a->master = source;
    // The counter moves on here too, so the unchanged total below comes from the master and not
    // from the once-per-message rule.
    cs->dispatch_counter = 42;
    agent_pseudo_hit(a, 23281);
    EXPECT_EQ(visitor_strikes(), 2);
    a->master = cs->none_agent;
    agent_remove(a);
    agent_remove(source);
}

// Estimator with results that are easy to trace back to their time: 1000 ms gives 100 and 300 ms
// gives 30. The division is on integers and drops any remainder.
f64 ms_over_ten(SkillRecord*, u32 ms, AgentRecord*, AgentRecord*, u32, u8*)
{
    return ms / 10;
}

TEST_F(BuffVisitors, FlushingSumsTheEstimatesPerSourceAndEmptiesThePool)
{
    static Body body, s1_body, s2_body;
    AgentRecord* a = character(241, AGENT_KIND_CHARACTER, &body);
    AgentRecord* s1 = character(242, AGENT_KIND_PLAYER, &s1_body);
    AgentRecord* s2 = character(243, AGENT_KIND_PLAYER, &s2_body);
    buff_estimate_hooks.tick_estimate = ms_over_ten;
    block_pool_clear(a->pending_ticks);
    // The two records of s1 make 1500 ms and thus 150, the one of s2 makes 30. The events come out
    // in the order in which the sources first appear.
    for (auto [src, ms] : { std::pair{ s1, 1000 }, { s1, 500 }, { s2, 300 } })
        event_buff_tick_record(cs, src, a, TICKING, ms, a->pending_ticks);
    // Cleared after recording, so that the sink holds just what the flush produces.
    fake::clear_sunk();
    agent_flush_buff_ticks(a, a->pending_ticks, 0);
    EXPECT_EQ(block_pool_count(a->pending_ticks), 0u);
    ASSERT_EQ(fake::sunk().size(), 2u);
    EXPECT_EQ(fake::sunk()[0]->ev.src_agent, (u64)s1);
    EXPECT_EQ(fake::sunk()[0]->ev.buff_dmg, 150);
    EXPECT_EQ(fake::sunk()[1]->ev.src_agent, (u64)s2);
    EXPECT_EQ(fake::sunk()[1]->ev.buff_dmg, 30);
    // A source that left meanwhile is no agent any more.
    event_buff_tick_record(cs, s2, a, TICKING, 1000, a->pending_ticks);
    // Removing the source between recording and flushing leaves a record that names an agent which
    // is gone. The flush must still emit its event, with none_agent as the source.
    agent_remove(s2);
    fake::clear_sunk();
    agent_flush_buff_ticks(a, a->pending_ticks, 0);
    ASSERT_EQ(fake::sunk().size(), 1u);
    EXPECT_EQ(fake::sunk()[0]->ev.src_agent, (u64)cs->none_agent);
    buff_estimate_hooks.tick_estimate = nullptr;
    agent_remove(a);
    agent_remove(s1);
}

TEST_F(BuffVisitors, SamplingFlushesVisitsAndStopsWithoutTickingOrSampledBuffs)
{
    static Body body;
    AgentRecord* a = character(251, AGENT_KIND_CHARACTER, &body);
    buff_estimate_hooks.tick_estimate = ms_over_ten;
    body.add_buff(TICKING, 1, 2500, 10000, 1, nullptr);
    a->sampling = 1;
    a->buff_marks[0] = 1;
    // The game tick equals next_sample_tick, so the first agent_tick is already due. It samples
    // and sets the next one 25 ticks on, at 1025.
    cs->game_tick = 1000;
    a->next_sample_tick = 1000;
    block_pool_clear(a->pending_ticks);
    agent_tick(a);
    EXPECT_EQ(a->next_sample_tick, 1025u);
    EXPECT_EQ(a->sample_count, 1u);
    EXPECT_EQ(block_pool_count(a->pending_ticks), 1u) << "one second taken for the next sample";
    agent_tick(a);
    EXPECT_EQ(a->sample_count, 1u) << "not before its tick";
    cs->game_tick = 1025;
    fake::clear_sunk();
    agent_tick(a);
    ASSERT_EQ(fake::sunk().size(), 1u) << "the second before is valued";
    // The record taken at tick 1000 held 1000 ms, which ms_over_ten turns into 100. A sample is
    // therefore valued one round after it was taken.
    EXPECT_EQ(fake::sunk()[0]->ev.buff_dmg, 100);
    // The stack is still on the bar; clearing the mark alone is enough to make the next due tick
    // end the sampling.
    a->buff_marks[0] = 0;
    cs->game_tick = 1050;
    agent_tick(a);
    EXPECT_EQ(a->sampling, 0);
    cs->game_tick = 0;
    buff_estimate_hooks.tick_estimate = nullptr;
    block_pool_clear(a->pending_ticks);
    agent_remove(a);
}

// The fraction is there on purpose: the event's buff_dmg is an integer, and 60.4 must arrive as
// 60.
f64 sixty(SkillRecord*, u32, AgentRecord*, AgentRecord*, u32, u8*)
{
    return 60.4;
}
f64 twenty(SkillRecord*, AgentRecord*, AgentRecord*, AgentRecord*)
{
    return 20;
}
// What counts is that the skill has an estimator set. The 20 in the event comes from the
// skill_estimate hook, not from the 0 returned here.
f32 placeholder_estimator(AgentRecord*, AgentRecord*, AgentRecord*, u32)
{
    return 0;
}

TEST_F(BuffVisitors, AStrikeQueuesTheEstimatesOfBothSidesBuffsBeforeItself)
{
    static Body src_body, dst_body;
    AgentRecord* src = character(271, AGENT_KIND_PLAYER, &src_body);
    AgentRecord* dst = character(272, AGENT_KIND_CHARACTER, &dst_body);
    enum : u32 { RETALIATING = 1510, ESTIMATED = 1511 };
    cs->skills[RETALIATING].sixth_flag = 1;
    cs->skills[ESTIMATED].tick_estimator = placeholder_estimator;
    dst_body.add_buff(RETALIATING, 1, 0, 5000, 1, nullptr);
    dst_body.add_buff(RETALIATING, 2, 0, 5000, 0, nullptr); // inactive: not estimated
    src_body.add_buff(ESTIMATED, 3, 0, 5000, 1, nullptr);
    buff_estimate_hooks.tick_estimate = sixty;
    buff_estimate_hooks.skill_estimate = twenty;
    fake::clear_sunk();
    event_strike(cs, src, dst, fightfx::SKILL_STRIKE, 500, 0, 0);
    // Reset before the ASSERT, which leaves the test when it fails and would otherwise let the
    // hooks reach later tests.
    buff_estimate_hooks = {};
    ASSERT_EQ(fake::sunk().size(), 3u);
    QueuedEvent* from_source = fake::sunk()[0];
    EXPECT_EQ(from_source->ev.extra, 3);
    EXPECT_EQ(from_source->ev.skill_id, ESTIMATED);
    EXPECT_EQ(from_source->ev.src_agent, (u64)src);
    EXPECT_EQ(from_source->ev.dst_agent, (u64)dst);
    EXPECT_EQ(from_source->ev.buff_dmg, 20);
    QueuedEvent* from_target = fake::sunk()[1];
    EXPECT_EQ(from_target->ev.extra, 4);
    // Source and destination are swapped against the strike: the target's buff acts on the one who
    // struck.
    EXPECT_EQ(from_target->ev.src_agent, (u64)dst);
    EXPECT_EQ(from_target->ev.dst_agent, (u64)src);
    EXPECT_EQ(from_target->ev.buff_dmg, 60);
    EXPECT_EQ(fake::sunk()[2]->ev.skill_id, (u32)fightfx::SKILL_STRIKE);
    cs->skills[RETALIATING].sixth_flag = 0;
    cs->skills[ESTIMATED].tick_estimator = nullptr;
    agent_remove(src);
    agent_remove(dst);
}

// Counts the hook's calls; each row sets it back to 0 before its walk.
int applied;
void count_applied(SkillRecord*, AgentRecord*, f32*, u64)
{
    applied++;
}

TEST_F(BuffVisitors, ModifiersApplyFromActiveStacksThatTheTraitsDidNotCover)
{
    static Body body;
    AgentRecord* player = character(281, AGENT_KIND_PLAYER, &body);
    enum : u32 { BUFF = 1520 };
    // Each row after the first changes one thing that must stop the modifiers: the link, the trait
    // or the active flag.
    struct { const char* what; u8 has_link, from_trait; u16 active; int applies; } rows[] = {
        { "linked, active", 1, 0, 1, 1 },
        { "unlinked on a player", 0, 0, 1, 0 },
        { "applied by its trait", 1, 1, 1, 0 },
        { "inactive", 1, 0, 0, 0 },
    };
    buff_estimate_hooks.apply_modifiers = count_applied;
    for (auto& r : rows) {
        body.buff_count = 0;
        body.add_buff(BUFF, 1, 0, 5000, r.active, nullptr);
        SkillRecord* rec = &cs->skills[BUFF];
        rec->has_link = r.has_link, rec->from_trait = r.from_trait;
        applied = 0;
        agent_for_each_buff(player, buff_visit_apply_modifiers, player->attributes[1]);
        EXPECT_EQ(applied, r.applies) << r.what;
    }
    buff_estimate_hooks = {};
    agent_remove(player);
}

TEST_F(BuffVisitors, AStackThatCannotBeReadCountsForNothing)
{
    static Body body;
    AgentRecord* a = character(261, AGENT_KIND_CHARACTER, &body);
    body.add_buff(FLAGGED, 1, 0, 5000, 1, nullptr);
    u8 flagged = 0;
    agent_for_each_buff(a, buff_visit_any_flagged, &flagged);
    EXPECT_EQ(flagged, 1);
    // An entry that points into an unreadable page reads as no buff at all.
    put<u64>(body.entries, 8, (u64)fake::unmapped_page());
    // Back to 0, or the 1 from the first walk would remain and hide that the second one found
    // nothing.
    flagged = 0;
    agent_for_each_buff(a, buff_visit_any_flagged, &flagged);
    EXPECT_EQ(flagged, 0);
    agent_remove(a);
}

// Leaves the buff pointer alone, so the faults counted below come from reading the bar and not
// from the visitor.
void count_visit(AgentRecord*, void*, void* user)
{
    (*(u32*)user)++;
}

// Entries laid out so that the first `readable` of them end where a page
// that faults begins.
struct BarPages {
    u8* pages;
    BarPages()
    {
        // Two pages of 4096 bytes: the first stays writable, and any access to the second raises
        // an access violation. VirtualProtect fails without a place for the old protection, hence
        // the variable.
        pages = (u8*)VirtualAlloc(nullptr, 8192, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        DWORD old;
        VirtualProtect(pages + 4096, 4096, PAGE_NOACCESS, &old);
    }
    ~BarPages() { VirtualFree(pages, 0, MEM_RELEASE); }
    u8* entries_ending_at_the_fault(u32 readable, void* buff)
    {
        // An entry is 24 bytes with the buff pointer at offset 8. Two readable entries start at
        // 4096 - 48 = 4048, so the third begins exactly on the page that faults.
        u8* entries = pages + 4096 - 24 * readable;
        for (u32 i = 0; i < readable; i++)
            put<u64>(entries, 24 * i + 8, (u64)buff);
        return entries;
    }
};

TEST_F(BuffVisitors, AFaultOnTheBarEndsTheWalkAndTheCountIsBounded)
{
    static Body body;
    AgentRecord* a = character(262, AGENT_KIND_CHARACTER, &body);
    Buff* stack = body.add_buff(OTHER, 1, 0, 5000, 1, nullptr);
    BarPages bar;
    // The array runs 100 entries past the bound. A walk that overran the limit would still find
    // valid entries there and show up as extra visits.
    static std::vector<u8> many(24 * (GAME_BUFF_BAR_MAX_ENTRIES + 100));
    for (u32 i = 0; i < GAME_BUFF_BAR_MAX_ENTRIES + 100; i++)
        put<u64>(many.data(), 24 * i + 8, (u64)stack->bytes);
    struct Case {
        const char* what;
        u8* entries;
        u32 count;
        u32 visits, faults;
    } cases[] = {
        { "a bar of 20,000 entries on an unreadable page", fake::unmapped_page(), 20000, 0, 1 },
        { "two readable entries, then the fault", bar.entries_ending_at_the_fault(2, stack->bytes), 20000, 2, 1 },
        { "a count far past any real bar", many.data(), 0xFFFFFFFFu, GAME_BUFF_BAR_MAX_ENTRIES, 0 },
    };
    for (const Case& c : cases) {
        put<u64>(body.buff_bar, 0x28, (u64)c.entries);
        put<u32>(body.buff_bar, 0x20, c.count);
        u32 visits = 0;
        // The guard's counter is a running total, so the faults of one walk are the difference. A
        // single fault for 20,000 claimed entries shows that the walk stops instead of trying the
        // rest.
        LONG faults = fault_guard_caught_count;
        agent_for_each_buff(a, count_visit, &visits);
        EXPECT_EQ(visits, c.visits) << c.what << ": the visits before the fault stand";
        EXPECT_EQ((u32)(fault_guard_caught_count - faults), c.faults) << c.what;
    }
    // The static body outlives bar, whose pages are freed at the end of the test, so it gets its
    // own entries back.
    put<u64>(body.buff_bar, 0x28, (u64)body.entries);
    agent_remove(a);
}

} // namespace
