// What the Area Graphs window decides outside the toolkit: the repairs of a
// new or damaged options block, columns and bin target for any width (0 and
// 3 pixels too), hover and selection of players no longer published, the
// dragged range in either direction, the manual buff list's rows,
// "unhide all", and where the player list puts its second column's names.
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include "foundation/heap.h"
#include "foundation/ring_pool.h"
#include "imgui.h"
#include "imgui_internal.h"
#include "overlay/panel_registry.h"
#include "overlay/windows/area_graphs_menu.h"
#include "overlay/windows/area_graphs_window.h"
#include "tests/combat/fight_fixture.h"
#include "tests/support/test_imgui.h"

namespace {

using namespace fightfx;

TEST(AreaGraphsWindow, ANewBlockShowsDpsOutAtFullHeightWithTheDefaults)
{
    GraphsOptions o = {};
    graphs_repair_options(&o);
    EXPECT_EQ(o.stride_ms, 3500);
    EXPECT_FLOAT_EQ(o.pixels_per_segment, 7);
    EXPECT_EQ(o.buff_id, 740u);
    EXPECT_EQ(o.squad_rows, 5);
    EXPECT_FLOAT_EQ(o.height_dps_out, 100);
    EXPECT_FLOAT_EQ(o.height_buff_in, 100);
    EXPECT_FLOAT_EQ(o.non_selected_opacity, 100);
    // Weights below 20 (and no number) go back to 100; others stay.
    o.height_dps_in = 19, o.height_cleanse_out = 300, o.height_strip_in = NAN, o.pixels_per_segment = -2;
    o.stride_ms = 5000;
    graphs_repair_options(&o);
    EXPECT_FLOAT_EQ(o.height_dps_in, 100);
    EXPECT_FLOAT_EQ(o.height_cleanse_out, 300);
    EXPECT_FLOAT_EQ(o.height_strip_in, 100);
    EXPECT_FLOAT_EQ(o.pixels_per_segment, 7);
    EXPECT_EQ(o.stride_ms, 5000);
}

TEST(AreaGraphsWindow, AnyWidthGivesAtLeastOneColumnAndATargetOnlyWhenBinsFit)
{
    struct Case {
        f32 width, row, pixels;
        u32 columns;
        i32 target;
    } cases[] = {
        { 0, 180, 7, 1, 0 },
        { 3, 180, 7, 1, 0 },
        { 3, 180, 1, 1, 3 },
        { 540, 180, 7, 3, 77 },
        { 700, 0, 7, 1, 100 },
        { -40, 180, 7, 1, 0 },
        { NAN, 180, 7, 1, 0 },
        { INFINITY, 180, 7, 1, 0 },
        { 700, 180, NAN, 3, 0 },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(graphs_column_count(c.width, c.row), c.columns) << c.width << " wide";
        EXPECT_EQ(graphs_bin_target(c.width, c.pixels), c.target) << c.width << " wide at " << c.pixels;
    }
}

TEST(AreaGraphsWindow, HoverAndSelectionOfPlayersNoLongerPublishedAreDropped)
{
    AgentRecord a = {}, b = {}, gone = {};
    SquadGraphData d = {};
    d.agents[0] = &a, d.agents[1] = &b;
    d.players = 2;
    struct Case {
        AgentRecord *hovered, *selected;
        bool hovered_kept, selected_kept;
    } cases[] = {
        { &a, &b, true, true },
        { &gone, &a, false, true },
        { &b, &gone, true, false },
        { nullptr, nullptr, true, true },
    };
    for (const Case& c : cases) {
        d.graph_hovered = d.graph_hovered_copy = c.hovered;
        d.graph_selected = c.selected;
        graphs_check_players(&d);
        EXPECT_EQ(d.graph_hovered, c.hovered_kept ? c.hovered : nullptr);
        EXPECT_EQ(d.graph_selected, c.selected_kept ? c.selected : nullptr);
    }
    d.players = 1; // b is no longer in the block
    d.graph_selected = &b;
    graphs_check_players(&d);
    EXPECT_EQ(d.graph_selected, nullptr);
}

TEST(AreaGraphsWindow, ADragEitherWayChoosesTheSameRangeAndAClickClearsIt)
{
    CombatState cs = {};
    SquadGraphData d = {};
    d.range_start = 10000, d.range_end = 30000;
    struct Case {
        f32 press, release;
        u64 start, end;
    } cases[] = {
        { 0.25f, 0.75f, 15000, 25000 },
        { 0.75f, 0.25f, 15000, 25000 },
        { -0.5f, 0.5f, 10000, 20000 }, // left of the graph counts as its edge
        { 0.5f, 0.5f, 0, 0 },          // no movement: no range
    };
    for (const Case& c : cases) {
        cs.range_override_start = cs.range_override_end = 0;
        cs.refresh_request = 0;
        graphs_range_press(&cs, &d, c.press);
        graphs_range_release(&cs, &d, c.release);
        EXPECT_EQ(cs.range_override_start, c.start) << c.press << " to " << c.release;
        EXPECT_EQ(cs.range_override_end, c.end) << c.press << " to " << c.release;
        EXPECT_EQ(cs.refresh_request, 1u);
    }
    cs.range_override_start = 15000, cs.range_override_end = 25000;
    cs.refresh_request = 0;
    graphs_range_press(&cs, &d, 0.9f);
    graphs_range_release(&cs, &d, 0.1f);
    EXPECT_EQ(cs.range_override_start, 0u) << "a press on a chosen range clears it";
    EXPECT_EQ(cs.range_override_end, 0u);
    EXPECT_EQ(cs.refresh_request, 1u);
}

TEST(AreaGraphsMenu, TheManualBuffListGrowsRowByRowToItsMaximum)
{
    struct Case {
        u32 set[3];
        u32 rows;
    } cases[] = {
        { { 0, 0, 0 }, 24 }, // all empty: every row offered
        { { 1, 0, 0 }, 2 },  // one entry and a row to add the next
        { { 1, 6, 0 }, 7 },  // entries 0 and 5
        { { 1, 24, 0 }, 24 },
        { { 1, 23, 24 }, 24 },
    };
    for (const Case& c : cases) {
        u32 list[GRAPHS_MANUAL_BUFFS] = {};
        for (u32 i : c.set)
            if (i)
                list[i - 1] = 700 + i;
        EXPECT_EQ(graphs_manual_rows(list), c.rows) << c.set[0] << " " << c.set[1] << " " << c.set[2];
    }
}

TEST(AreaGraphsMenu, UnhideAllShowsEveryPlayerProfessionAndDepartedMember)
{
    CombatState* cs = world();
    static AgentRecord* a;
    if (!a)
        a = live_agent(700, AGENT_KIND_PLAYER, 1);
    agent_fight(a)->stats.graph_hidden = 1;
    auto* departed = (AgentFightData*)heap_alloc(sizeof(AgentFightData));
    memset(departed, 0, sizeof *departed);
    departed->stats.graph_hidden = 1;
    DepartedMember m = {};
    m.fight_history = departed;
    slot_list_insert(cs->departed, &m);
    SquadGraphData d = {};
    d.agents[0] = a;
    d.players = 1;
    d.hidden_professions[3] = d.hidden_professions[9] = 1;
    d.hidden_subgroups[2] = 1;
    d.subgroups_seen[4] = 1;
    graphs_unhide_all(cs, &d);
    EXPECT_EQ(agent_fight(a)->stats.graph_hidden, 0);
    EXPECT_EQ(departed->stats.graph_hidden, 0);
    EXPECT_EQ(d.hidden_professions[3] + d.hidden_professions[9], 0);
    EXPECT_EQ(d.subgroups_seen[4], 0) << "refilled by the next frame";
    EXPECT_EQ(d.hidden_subgroups[2], 1) << "hidden subgroups stay hidden and listed";
    slot_list_lock(cs->departed);
    for (void* node = slot_list_head(cs->departed); node; node = slot_list_next(cs->departed, node))
        if (((DepartedMember*)node)->fight_history == departed) {
            slot_list_remove(cs->departed, node);
            break;
        }
    slot_list_unlock(cs->departed);
    heap_free(departed);
}

// A graph of no width and one of 3 pixels, drawn in-process without a
// device: each keeps to its height; a press at the left edge of the 3-pixel
// one picks the range's start, the one of no width has nothing to press.
// A published block of four zero bins for the players.
static SquadGraphData* player_block(PanelRecord* panel, AgentRecord* const* players, u32 count)
{
    SquadGraphData* d = graphs_data(panel);
    const u32 bins = 4;
    d->series = (f32*)heap_alloc(graphs_block_bytes(bins, count));
    memset(d->series, 0, graphs_block_bytes(bins, count));
    d->bins = bins, d->players = count;
    for (u32 i = 0; i < count; i++)
        d->agents[i] = *graphs_block_agent(d->series, bins, i) = players[i];
    return d;
}

TEST(AreaGraphsWindow, GraphsZeroAndThreePixelsWideDrawAndTakeAPress)
{
    CombatState* cs = world();
    static AgentRecord *a, *b;
    if (!a) {
        a = live_agent(710, AGENT_KIND_PLAYER, 1);
        b = live_agent(711, AGENT_KIND_PLAYER, 1);
    }
    PanelRecord panel = {};
    GraphsOptions* o = graphs_options(&panel);
    graphs_repair_options(o);
    AgentRecord* players[] = { a, b };
    SquadGraphData* d = player_block(&panel, players, 2);
    const u32 bins = d->bins;
    for (u32 i = 0; i < bins; i++)
        graphs_block_values(d->series, bins, 1)[i] = 10.0f * i;
    d->series[SERIES_DPS_OUT] = 30;
    d->range_start = 5000, d->range_end = 9000;
    d->graph_selected = b;

    ImGuiContext* context = test_imgui_context(ImVec2(800, 600));
    ImGuiIO& io = ImGui::GetIO();
    struct Case {
        f32 width;
        u64 start;
    } cases[] = { { 0, 0 }, { 3, 5000 } };
    for (const Case& c : cases) {
        f32 width = c.width;
        SCOPED_TRACE(testing::Message() << width << " pixels wide");
        cs->range_override_start = cs->range_override_end = 0;
        for (u32 frame = 0; frame < 3; frame++) {
            io.MousePos = ImVec2(10 + ImGui::GetStyle().WindowPadding.x, 40); // the graph's left edge
            io.MouseDown[0] = frame == 2;
            ImGui::NewFrame();
            ImGui::SetNextWindowPos(ImVec2(10, 10));
            ImGui::SetNextWindowSize(ImVec2(300, 200));
            ImGui::Begin("graphs test", nullptr, ImGuiWindowFlags_NoTitleBar);
            ImVec2 top = ImGui::GetCursorScreenPos();
            graphs_draw_graph(&panel, SERIES_DPS_OUT, width, 60, "dps out");
            EXPECT_FLOAT_EQ(ImGui::GetCursorScreenPos().y, top.y + 60);
            ImGui::End();
            ImGui::Render();
        }
        EXPECT_EQ(cs->range_override_start, c.start);
        EXPECT_EQ(cs->range_override_end, 0u);
    }
    ImGui::DestroyContext(context);
    cs->range_override_start = cs->range_override_end = 0;
    heap_free(d->series);
    heap_free(panel.params);
    heap_free(panel.data);
}

// How far right the player list's names reach from the list's left edge, and
// how many glyph corners they have, by their glyphs: the list's only textured
// quads, since no icon is loaded here and the boxes draw untextured.
struct NamesDrawn {
    f32 reach = -1;
    u32 corners = 0;
};

static NamesDrawn list_names_drawn()
{
    NamesDrawn drawn;
    ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
    for (ImGuiWindow* w : GImGui->Windows) {
        if (!strstr(w->Name, "###sqlist"))
            continue;
        for (const ImDrawVert& v : w->DrawList->VtxBuffer) {
            if (v.uv.x == white.x && v.uv.y == white.y)
                continue;
            drawn.corners++;
            if (v.pos.x - w->Pos.x > drawn.reach)
                drawn.reach = v.pos.x - w->Pos.x;
        }
    }
    return drawn;
}

TEST(AreaGraphsWindow, TheSecondColumnsNamesStandInTheirColumn)
{
    world();
    static AgentRecord* players[3];
    if (!players[0])
        for (u16 i = 0; i < 3; i++)
            players[i] = live_agent(720 + i, AGENT_KIND_PLAYER, 1);
    PanelRecord panel = {};
    static char title[PANEL_TEXT_BYTES];
    panel.title = title;
    panel.visible = 1;
    GraphsOptions* o = graphs_options(&panel);
    graphs_repair_options(o);
    o->hide_icons = 0; // no icon is loaded here: its place is kept empty
    SquadGraphData* d = player_block(&panel, players, 3);

    ImGuiContext* context = test_imgui_context(ImVec2(1200, 800));
    ImGui::NewFrame();
    const f32 row = graphs_row_width(o), padding = ImGui::GetStyle().WindowPadding.x;
    ImGui::EndFrame();
    // One column (the names one below the other), then a window wide enough
    // for the second player beside the first but not for a third: the
    // second's name moves on by one row width, no more, and the third's goes
    // below the first's.
    NamesDrawn drawn[2];
    const f32 widths[2] = { row + 2 * padding + 4, 2 * row + 2 * padding + 4 };
    for (int i = 0; i < 2; i++) {
        for (u32 frame = 0; frame < 3; frame++) {
            ImGui::NewFrame();
            ImGui::SetNextWindowPos(ImVec2(10, 10));
            ImGui::SetNextWindowSize(ImVec2(widths[i], 400));
            graphs_window_draw(&panel, 1, 0);
            ImGui::Render();
        }
        drawn[i] = list_names_drawn();
    }
    ASSERT_GT(drawn[0].reach, 0) << "no name was drawn";
    EXPECT_EQ(drawn[1].corners, drawn[0].corners) << "a name was drawn past the list's edge";
    EXPECT_GT(drawn[1].reach, drawn[0].reach + 1) << "the second player is not beside the first";
    EXPECT_LE(drawn[1].reach, drawn[0].reach + row + 1) << "a name of the second column stands past its column";
    ImGui::DestroyContext(context);
    heap_free(d->series);
    heap_free(panel.params);
    heap_free(panel.data);
}

} // namespace
