// The details window's own logic and the self windows' data, without a
// device: the range a drag over the graph leaves, the mouse time, the time
// rows as percents, the event list's 120 lines, the narrowest graph, the
// options a new window takes and the window that opened it, the lock order
// of the close and of the self refresh, and the self counters.
#include <gtest/gtest.h>
#include <windows.h>
#include <cstring>
#include <string>
#include "combat/agent.h"
#include "combat/combat_event.h"
#include "combat/fight_history.h"
#include "foundation/block_pool.h"
#include "overlay/panel_registry.h"
#include "overlay/string_table.h"
#include "overlay/windows/details_window.h"
#include "overlay/windows/self_windows.h"
#include "stats/area_stats_data.h"
#include "stats/details_tables.h"
#include "tests/combat/fight_fixture.h"

namespace {

using namespace fightfx;

// STRIKE + 1 also serves as an id, for the second skill of the last test, so 101 must stay free
// too.
enum { PLAYER = 700, BOSS = 701, STRIKE = 100 };

class DetailWindow : public testing::Test {
protected:
    CombatState* cs = world();
    // Static because SetUpTestSuite creates both agents once for the whole suite. Whatever a test
    // changes on the player stays there for the next test unless SetUp puts it back.
    static inline AgentRecord *player, *boss;
    PanelRegistry* registry = panel_registry_get();

    // Runs once, before the first test. The registry is built here and not again, so a window left
    // open by one test would still be listed in the next; that is why the tests close what they
    // open.
    static void SetUpTestSuite()
    {
        world();
        string_table_fill_defaults();
        panel_registry_construct(panel_registry_get());
        details_windows_connect();
        fake::Agent* game_agent = fake::make_agent(PLAYER);
        fake::put<u8>(game_agent->character, fake::STATE_OFFSET, 8);
        player = agent_new();
        agent_register(player, PLAYER);
        player->kind = AGENT_KIND_PLAYER;
        player->squad_member = 1;
        player->in_range = player->loggable = 1;
        boss = live_agent(BOSS, AGENT_KIND_CHARACTER, 0);
        CombatState* cs = combat_state_get();
        // Each of the two skills is merged into itself, which keeps them apart as two rows. The
        // last test relies on this when it expects a count of 2.
        cs->skills[STRIKE].merged_into = STRIKE;
        cs->skills[STRIKE + 1].merged_into = STRIKE + 1;
    }

    // Gives each test an empty event pool and a running fight from 10000 to 20000 ms, so event
    // times in the tests have to lie in those ten seconds.
    void SetUp() override
    {
        block_pool_clear(player->fight_events);
        player->fight_start = 10000;
        player->last_activity = 20000;
        player->in_combat = 1;
        // Both places a range can be stored in are cleared, the agent's fight here and the combat
        // state's below, because the drag test writes to either of them depending on
        // range_selector.
        agent_fight(player)->override_start = agent_fight(player)->override_end = 0;
        cs->range_override_start = cs->range_override_end = 0;
        cs->refresh_request = 0;
        // Tests that refresh a self window set this to the player themselves.
        cs->self = nullptr;
    }

    // Adds one strike by the player on the boss. The event is classified before it is pushed, so
    // whatever classification writes into it reaches the pool as well.
    void strike_at(u64 time, i32 value)
    {
        QueuedEvent e = {};
        e.category = CAT_STRIKEDAMAGE;
        e.ev.src_agent = player->id;
        e.ev.dst_agent = boss->id;
        e.ev.skill_id = STRIKE;
        e.ev.value = value;
        e.ev.time = time;
        e.ev.iff = 1;
        e.both_in_range = 1;
        // This mark is what puts the strike among the hits on the target in
        // selfstats_count_events; the events that other tests build by hand leave it 0.
        e.dst_logged = 1;
        agent_classify_event(player, &e);
        block_pool_push(player->fight_events, &e);
    }

    // The source supplies the new window's options and the opener is the window remembered on the
    // agent. They are separate arguments, and both may be null.
    PanelRecord* open_on(AgentRecord* a, PanelRecord* source = nullptr, PanelRecord* opener = nullptr)
    {
        return panel_open_detail(registry, a, source, opener);
    }
    // The order matters: the callback first detaches the window from its agent, then the panel is
    // hidden and taken out of the registry.
    void close(PanelRecord* p)
    {
        detail_close_callback(p);
        p->visible = 0;
        panel_remove(registry, p);
    }
};

TEST_F(DetailWindow, DragOverTheGraphLeavesAnOrderedRangeOrClearsIt)
{
    // The range_selector of a case decides where the range must land: 0 for the player's own
    // fight, 1 for the combat state's. A drag from 15000 back to 12000 has to be stored as 12000
    // to 15000, and one without length stores 0 and 0.
    const struct {
        const char* what;
        u32 range_selector;
        u64 press, release;
        u64 start, end;
        bool clears_chosen;
    } cases[] = {
        {"left to right", 0, 12000, 15000, 12000, 15000, false},
        {"right to left", 0, 15000, 12000, 12000, 15000, false},
        {"press and release at one point", 0, 13000, 13000, 0, 0, true},
        {"on the squad's fight", 1, 11000, 14000, 11000, 14000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PanelRecord* p = open_on(player);
        auto* d = (DetailData*)p->data;
        d->range_selector = c.range_selector;
        // Any value but 0 would do. It shows whether the release dropped the three selections,
        // which is expected for a drag without length and for no other case.
        d->chosen_skill = d->chosen_buff = d->chosen_target = 5;
        // Cleared after the window is open, so that the 1 expected below can come from the drag
        // alone.
        cs->refresh_request = 0;
        detail_range_press(d, c.press);
        detail_range_release(d, c.release);
        // Points at the pair of fields this case should have written, so that the same checks
        // serve both kinds of fight.
        volatile u64* start = c.range_selector ? &cs->range_override_start : &agent_fight(player)->override_start;
        volatile u64* end = c.range_selector ? &cs->range_override_end : &agent_fight(player)->override_end;
        EXPECT_EQ(*start, c.start);
        EXPECT_EQ(*end, c.end);
        EXPECT_EQ(cs->refresh_request, 1u);
        EXPECT_EQ(d->chosen_skill == 0, c.clears_chosen);
        EXPECT_EQ(d->chosen_buff == 0 && d->chosen_target == 0, c.clears_chosen);
        // A press while a range is shown clears it at once.
        if (c.end) {
            // No release follows, so the zeros below come from the press itself. The case without
            // length is skipped, as it leaves no range to clear.
            detail_range_press(d, c.start + 1);
            EXPECT_EQ(*start, 0u);
            EXPECT_EQ(*end, 0u);
        }
        close(p);
    }
}

TEST_F(DetailWindow, MouseTimeIsTheShareOfTheViewLeftOfTheCursor)
{
    // The graph begins at x 100 and is 100 wide, the view runs from 10000 to 20000. For x 125 the
    // share is 25 / 100, which gives 10000 + 0.25 * 10000 = 12500. An x of 50 lies left of the
    // graph and is held at the start of the view.
    const struct {
        f32 x;
        u64 expected;
    } cases[] = {{100, 10000}, {150, 15000}, {200, 20000}, {50, 10000}, {125, 12500}};
    for (const auto& c : cases)
        EXPECT_EQ(detail_mouse_time(10000, 20000, c.x, 100, 100), c.expected) << "x " << c.x;
}

TEST_F(DetailWindow, TimeRowsArePercentsOfTheFight)
{
    // The first argument is in milliseconds, the second in seconds. Without the floor of one
    // second, the 400 ms in a fight of 0.4 s below would read 100 percent instead of 40.
    EXPECT_FLOAT_EQ(detail_time_percent(5000, 10), 50.0f); // cancel time 5 s of 10
    EXPECT_FLOAT_EQ(detail_time_percent(400, 0.4f), 40.0f); // under a second counts as one
    EXPECT_FLOAT_EQ(detail_time_percent(0, 30), 0.0f);
}

TEST_F(DetailWindow, TheEventListKeepsAtMost120Lines)
{
    // 200 strikes, 10 ms apart, with values 100 to 299: more events than the list can hold, each
    // one recognisable by its value.
    for (u32 i = 0; i < 200; i++)
        strike_at(10000 + i * 10, 100 + (i32)i);
    PanelRecord* p = open_on(player);
    auto* d = (DetailData*)p->data;
    // The collector writes into this buffer, so it has to exist before the first call, with room
    // for the full number of lines whatever limit is set.
    d->event_lines = (char*)heap_alloc((u64)DETAIL_EVENT_LINES * DETAIL_LINE_BYTES);
    // A limit of 0 stands for the full 120 and anything larger is cut to 120, while a negative one
    // keeps nothing.
    const struct {
        i32 lines;
        u32 kept;
    } cases[] = {{0, 120}, {500, 120}, {121, 120}, {7, 7}, {-1, 0}};
    for (const auto& c : cases) {
        d->log_lines = c.lines;
        EXPECT_EQ(detail_collect_event_lines(d, ""), c.kept) << "max displayed " << c.lines;
    }
    // With room for a single line the one kept must be the last strike added, whose value is 100 +
    // 199 = 299.
    d->log_lines = 1;
    ASSERT_EQ(detail_collect_event_lines(d, ""), 1u);
    EXPECT_NE(strstr(d->event_lines, "299"), nullptr) << "the newest event comes first: " << d->event_lines;
    close(p);
}

TEST_F(DetailWindow, TheGraphIsNeverNarrowerThanFourPixels)
{
    // The padding is taken off on both sides and the rest is cut to whole pixels: 300.7 - 2 * 4 =
    // 292.7 gives 292. From 7 with a padding of 2 only 3 would remain, so the result is raised to
    // 4; a negative remainder is raised the same way.
    const struct {
        f32 area, padding;
        i32 width;
    } cases[] = {{3, 0, 4}, {0, 4, 4}, {7, 2, 4}, {10, 2, 6}, {300.7f, 4, 292}};
    for (const auto& c : cases)
        EXPECT_EQ(detail_graph_width(c.area, c.padding), c.width) << c.area << " less " << c.padding;
}

TEST_F(DetailWindow, ANewWindowTakesTheSourceOptionsAndRemembersItsOpener)
{
    PanelRecord* first = panel_make_numbered(registry, PANEL_AREASTATS, 20, "unit_detail_a", L"no_such_settings.ini");
    PanelRecord* second = panel_make_numbered(registry, PANEL_AREASTATS, 21, "unit_detail_b", L"no_such_settings.ini");
    ASSERT_TRUE(first && second && first->params && second->params);
    // The options changed here get values that can be told apart from a default of 0. The second
    // panel differs in squad_fight, which later shows whose options the window took last.
    auto* o = (AreaStatsOptions*)first->params;
    o->detail_incoming = 1;
    o->detail_friendly = 1;
    o->detail_hide_minion = 1;
    o->detail_stride_ms = 2500;
    o->exclude[1] = 1;
    o->account_names = 1;
    o->squad_fight = 1;
    ((AreaStatsOptions*)second->params)->squad_fight = 0;
    PanelRecord* p = open_on(player, first, first);
    auto* d = (DetailData*)p->data;
    EXPECT_EQ(d->incoming, 1);
    EXPECT_EQ(d->friendly, 1);
    EXPECT_EQ(d->hide_minion, 1);
    EXPECT_EQ(d->rolling_window_ms, 2500);
    EXPECT_EQ(d->exclude_flags[1], 1);
    EXPECT_EQ(d->account_names, 1u);
    EXPECT_EQ(d->range_selector, 1u);
    EXPECT_EQ(player->details_opener, first);
    // The second open returns the same panel, so `d` stays usable, but it takes the options again:
    // range_selector goes from 1 to the 0 of the second source.
    EXPECT_EQ(player->details_window, p);
    // Opened again from the other window: the same window, now its opener's.
    EXPECT_EQ(open_on(player, second, second), p);
    EXPECT_EQ(player->details_opener, second);
    EXPECT_EQ(d->range_selector, 0u);
    close(p);
    EXPECT_EQ(player->details_window, nullptr);
    EXPECT_EQ(player->details_opener, nullptr);
    EXPECT_EQ(panel_list_contains(registry->details_list, p->id), 0u);
}

TEST_F(DetailWindow, WindowsAreNumberedByTheirListSlot)
{
    PanelRecord* a = open_on(player);
    // This window stays open while the first is closed and opened again, so its slot remains
    // taken. A number that merely counted up would give the reopened window a third value, not
    // slot_a.
    PanelRecord* b = open_on(boss);
    u32 slot_a = ((DetailData*)a->data)->list_slot, slot_b = ((DetailData*)b->data)->list_slot;
    EXPECT_NE(slot_a, slot_b);
    close(a);
    PanelRecord* again = open_on(player);
    EXPECT_EQ(((DetailData*)again->data)->list_slot, slot_a) << "the freed slot is taken again";
    close(again);
    close(b);
}

// Whether `work`, run on a thread of its own while this thread holds the
// details-list lock, holds the agent's lock by the time it waits for the
// list (it cannot finish before this thread lets the list go).
bool holds_agent_lock_while_waiting(AgentRecord* agent, void (*work)(void*), void* arg)
{
    BlockPool* list = panel_registry_get()->details_list;
    block_pool_lock(list);
    // Lives on this function's stack and is read by the new thread. That holds because the
    // function waits for the thread to end before it returns.
    struct Job {
        void (*work)(void*);
        void* arg;
    } job = {work, arg};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
            auto* j = (Job*)p;
            j->work(j->arg);
            return 0;
        },
        &job, 0, nullptr);
    // A waiter raises the lock count above the owner's 0.
    ULONGLONG deadline = GetTickCount64() + 60000;
    // Ends when a waiter shows up, when the work has finished without waiting for the list, or
    // after 60 seconds. The check that follows tells the first outcome from the other two.
    while (list->lock.LockCount < 1 && WaitForSingleObject(thread, 0) == WAIT_TIMEOUT && GetTickCount64() < deadline)
        SwitchToThread();
    EXPECT_GE(list->lock.LockCount, 1) << "the work waits for the list";
    // A critical section lets its owner in again, but this thread does not own the agent's lock,
    // so a failed try means that another thread holds it. The list is still locked here, which
    // keeps the worker where it waits during the test.
    bool held = !TryEnterCriticalSection(&agent->lock);
    // The try took the lock when it succeeded, so it must be given back or the worker could block
    // on it for good.
    if (!held)
        LeaveCriticalSection(&agent->lock);
    // Has to come before the wait for the thread, which needs the list to finish; the other way
    // round both would wait for ever.
    block_pool_unlock(list);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return held;
}

// Two threads that take these two locks in opposite order can block each other. Both paths, the
// close and the self refresh, must therefore reach the list without already holding the agent.
TEST_F(DetailWindow, TheDetailsListLockComesBeforeTheAgentsOwn)
{
    PanelRecord* p = open_on(player);
    EXPECT_FALSE(holds_agent_lock_while_waiting(
        player, [](void* panel) { detail_close_callback((PanelRecord*)panel); }, p));
    EXPECT_EQ(player->details_window, nullptr) << "the close went through once the list was free";
    // The callback has already run on the worker, so only the remaining steps of close() are done
    // here.
    p->visible = 0;
    panel_remove(registry, p);

    cs->self = player;
    PanelRecord* dps = panel_find(registry, "dps");
    ASSERT_NE(dps, nullptr);
    ((SelfStatsData*)panel_data(dps, SELFSTATS_DATA_BYTES))->last_refresh = 0;
    // Gives the refresh an event to count. last_refresh was set to 0 just before, so a value other
    // than 0 afterwards proves that the refresh got past its waiting point.
    strike_at(12000, 500);
    EXPECT_FALSE(holds_agent_lock_while_waiting(
        player, [](void* panel) { selfstats_refresh((PanelRecord*)panel); }, dps));
    EXPECT_NE(((SelfStatsData*)dps->data)->last_refresh, 0u) << "the refresh ran once the list was free";
}

TEST_F(DetailWindow, SelfCountersSplitDirectionsAndTheTarget)
{
    strike_at(11000, 1000);
    strike_at(12000, 500);
    // Condition damage comes in buff_dmg instead of value. dst_logged stays 0, so these 300 count
    // in `all` but not in `vs`.
    QueuedEvent tick = {};
    tick.category = CAT_BUFFDAMAGE;
    tick.ev.src_agent = player->id;
    tick.ev.dst_agent = boss->id;
    tick.ev.buff_dmg = 300;
    tick.ev.buff = 1;
    tick.ev.iff = 1;
    tick.ev.time = 13000;
    tick.both_in_range = 1;
    agent_classify_event(player, &tick);
    block_pool_push(player->fight_events, &tick);
    // Goes into the same pool as the player's own hits. Only the swapped source and destination
    // make it incoming.
    QueuedEvent hit = {};
    hit.category = CAT_STRIKEDAMAGE;
    hit.ev.src_agent = boss->id;
    hit.ev.dst_agent = player->id;
    hit.ev.value = 250;
    hit.ev.iff = 1;
    hit.ev.time = 14000;
    hit.both_in_range = 1;
    agent_classify_event(player, &hit);
    block_pool_push(player->fight_events, &hit);

    SelfStatsCounters all = {}, vs = {};
    selfstats_count_events(&all, &vs, player);
    // The strikes add up to 1000 + 500 = 1500, and with the 300 of the tick the outgoing total is
    // 1800.
    EXPECT_EQ(all.direction[SELF_OUT].strike_damage, 1500);
    EXPECT_EQ(all.direction[SELF_OUT].condition_damage, 300);
    EXPECT_EQ(all.direction[SELF_OUT].total_damage, 1800);
    EXPECT_EQ(all.direction[SELF_OUT].strikes, 2);
    EXPECT_EQ(all.direction[SELF_IN].total_damage, 250);
    // Only the strikes name the logged boss; with no target chosen they are
    // the ones against the target.
    EXPECT_EQ(vs.direction[SELF_OUT].total_damage, 1500);
    // The last argument divides the total: 1800 over 10 is 180 outgoing per second, and the 250
    // incoming over 1 stay 250.
    EXPECT_EQ(selfstats_value(&all, 0, 0, 10.0f), 180);
    EXPECT_EQ(selfstats_value(&all, 1, 0, 1.0f), 250);
}

TEST_F(DetailWindow, SelfSkillsAreCountedOverTheViewTheirRowsAreBuiltFrom)
{
    // The player's own fight holds two skills; no squad fight runs, so a
    // count over the squad's view would find none and leave no room.
    strike_at(11000, 1000);
    // Built by hand because strike_at uses a single skill id, and the count needs a second skill.
    QueuedEvent other = {};
    other.category = CAT_STRIKEDAMAGE;
    other.ev.src_agent = player->id;
    other.ev.dst_agent = boss->id;
    other.ev.skill_id = STRIKE + 1;
    other.ev.value = 300;
    other.ev.iff = 1;
    other.ev.time = 12000;
    other.both_in_range = 1;
    agent_classify_event(player, &other);
    block_pool_push(player->fight_events, &other);
    cs->fight_start = 0;
    cs->self = player;
    PanelRecord* dps = panel_find(registry, "dps");
    ASSERT_NE(dps, nullptr);
    auto* d = (SelfStatsData*)panel_data(dps, SELFSTATS_DATA_BYTES);
    // The panel and its data outlive a test, so the time of an earlier refresh is dropped before
    // this one.
    d->last_refresh = 0;
    selfstats_refresh(dps);
    SkillEntry** rows = detail_pick_skill_rows(0, 0, 0, &d->skills);
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(skill_rows_count(SKILL_KIND_DAMAGE, d->skills.rows, rows, 0), 2u);
}

} // namespace
