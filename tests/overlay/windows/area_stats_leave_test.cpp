// A squad member leaving while an Area Stats window draws its row: the frame
// holds the agent list and waits for the row's agent, the leaving holds that
// agent and then wants the agent list. Both must finish. Its own program: a
// deadlock leaves the locks held for good, so the test ends the process.
#include <gtest/gtest.h>
#include <d3d11.h>
#include <cstdio>
#include "combat/agent.h"
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "combat/skill_table.h"
#include "combat/event_producers.h"
#include "overlay/imgui_context.h"
#include "foundation/main_state.h"
#include "imgui.h"
#include "overlay/windows/area_stats_window.h"
#include "overlay/overlay_frame.h"
#include "overlay/panel_registry.h"
#include "overlay/string_table.h"
#include "stats/area_stats_data.h"
#include "stats/stat_pages.h"
#include "tests/combat/fake_game.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_game_window.h"

namespace {

const DWORD DEADLINE_MS = 60000;

// The leaving agent's removal event parks its thread, still inside the
// agent's lock, until the frame is waiting for that lock.
AgentRecord* leaving;
HANDLE in_removal, go_on;
void parking_sink(QueuedEvent* qe)
{
    bool park = qe->ev.state_change == SC_AGENT_REMOVED;
    queued_event_free(qe);
    if (!park)
        return;
    SetEvent(in_removal);
    WaitForSingleObject(go_on, DEADLINE_MS);
}

DWORD WINAPI remove_on_thread(void*)
{
    agent_remove(leaving);
    return 0;
}

DWORD WINAPI present_on_thread(void*)
{
    overlay_on_present(main_state_get());
    return 0;
}

TEST(AreaStatsLeave, AMemberLeavingDuringTheDrawOfItsRowEndsAndSoDoesTheFrame)
{
    if (!OverlayWindowTest::open_game())
        GTEST_SKIP() << "no Direct3D 11 device on this display";
    MainState* ms = main_state_get();
    string_table_fill_defaults();
    CombatState* cs = fake::combat();
    fake::install();
    if (!cs->skills)
        content_minimal_skill_table(cs);
    stats_build_page_table(cs);
    ms->overlay_hidden = 0;
    cs->map_pve = 1;
    cs->self = cs->none_agent;

    PanelRegistry* registry = panel_registry_get();
    panel_registry_construct(registry);
    panel_set_callbacks(registry, PANEL_AREASTATS, areastats_window_draw, areastats_close_callback, nullptr);
    PanelRecord* panel = panel_open_areastats(registry, 0);
    ASSERT_NE(panel, nullptr);
    ((u8*)&panel->visible)[PANEL_PVE_BYTE] = 1;

    // A registered member with a row as the statistics pass publishes it.
    const u16 instance = 77;
    fake::make_agent(instance);
    leaving = agent_new();
    ASSERT_EQ(agent_register(leaving, instance), 1);
    snprintf(leaving->name, AGENT_NAME_BYTES, "Leaving");
    leaving->profession = 1;
    leaving->subgroup = 1;
    auto* d = (AreaStatsData*)panel->data;
    d->row_count = 1;
    d->row_agents[0] = leaving;
    d->row_tallies[0].dealt = 1000;
    d->row_tallies[0].seconds = 10;
    for (int i = 0; i < 4; i++)
        overlay_on_present(ms);
    ASSERT_EQ(d->sorted_rows[0], leaving) << "the row is drawn";

    in_removal = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    go_on = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    event_sink = parking_sink;
    HANDLE remover = CreateThread(nullptr, 0, remove_on_thread, nullptr, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(in_removal, DEADLINE_MS), WAIT_OBJECT_0);
    LONG held = leaving->lock.LockCount;
    HANDLE presenter = CreateThread(nullptr, 0, present_on_thread, nullptr, 0, nullptr);
    bool frame_waited = wait_until([&] {
        return leaving->lock.LockCount != held || WaitForSingleObject(presenter, 0) == WAIT_OBJECT_0;
    }, DEADLINE_MS) && WaitForSingleObject(presenter, 0) != WAIT_OBJECT_0;
    SetEvent(go_on);

    HANDLE both[2] = { remover, presenter };
    if (WaitForMultipleObjects(2, both, TRUE, DEADLINE_MS) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the leaving and the frame block each other";
        fflush(stdout);
        ExitProcess(1); // their locks stay held: nothing after this could run
    }
    event_sink = nullptr;
    EXPECT_TRUE(frame_waited) << "the frame never waited for the row's agent";
    EXPECT_EQ(cs->live_table[instance], 0) << "the agent left the live table";
    CloseHandle(remover);
    CloseHandle(presenter);
}

} // namespace
