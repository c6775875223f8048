// The Area Graphs window inside the simulated game, read from outside its
// process: the pass publishes the squad's series of the sample fight, the
// system cursor moved by the test over a graph chooses a time range by a
// drag either way and a click clears it, the cursor over the player list
// hovers a player; and the window's options, as its menu leaves them, come
// back from the settings file after the game exits.
//
// The test posts the mouse messages that the moved cursor would bring (the
// shared display may hold other games' windows over this one); the range is
// read from the system cursor itself. Every step waits on what the game
// shows, with generous deadlines.
#include <gtest/gtest.h>
#include <windows.h>
#include <cmath>
#include <string>
#include <vector>
#include "combat/combat_state.h"
#include "foundation/digest.h"
#include "foundation/heap.h"
#include "foundation/main_state.h"
#include "overlay/panel_registry.h"
#include "stats/area_graphs.h"
#include "tests/support/game_folder.h"
#include "tests/support/game_panels.h"
#include "tests/support/running_game.h"

namespace {

const DWORD deadline_ms = 300000;

std::string params_text(const GraphsOptions& o)
{
    char* text = nullptr;
    base64_encode(&text, &o, sizeof o);
    std::string s = text ? text : "";
    heap_free(text);
    return s;
}

// The panel named `name` in the game's published registry, copied out.
bool find_published_panel(RunningGame& game, const char* name, PanelRecord* out)
{
    void* at = nullptr;
    PanelRegistry registry;
    return game.published_registry(&at) && game.read(at, &registry, sizeof registry) &&
           find_panel(game, registry, name, out);
}

struct GraphsGame {
    RunningGame game;
    void* main_state = nullptr;
    void* combat = nullptr;
    PanelRecord panel = {};
    HWND window = nullptr;

    template <typename T> bool read_main(size_t offset, T* out)
    {
        return game.read((u8*)main_state + offset, out, sizeof *out);
    }
    template <typename T> bool read_combat(size_t offset, T* out)
    {
        return game.read((u8*)combat + offset, out, sizeof *out);
    }
    bool data(SquadGraphData* out) { return game.read(panel.data, out, sizeof *out); }
    bool running() { return WaitForSingleObject(game.pi.hProcess, 0) != WAIT_OBJECT_0; }

    // Waits until the condition holds; false at the deadline or when the
    // game ended.
    template <typename F> bool wait_for(F condition)
    {
        for (DWORD waited = 0; waited < deadline_ms; waited += 20, Sleep(20)) {
            if (!running())
                return false;
            if (condition())
                return true;
        }
        return false;
    }
    // A few overlay frames after now, so that posted input has been drawn.
    bool frames(u32 n)
    {
        u64 start = 0, now = 0;
        read_main(offsetof(MainState, present_count), &start);
        return wait_for([&] { return read_main(offsetof(MainState, present_count), &now) && now >= start + n; });
    }
    void cursor_to(int x, int y)
    {
        POINT p = { x, y };
        ClientToScreen(window, &p);
        SetCursorPos(p.x, p.y);
        PostMessageW(window, WM_MOUSEMOVE, 0, MAKELPARAM(x, y));
        frames(3);
    }
    void button(bool down, int x, int y)
    {
        PostMessageW(window, down ? WM_LBUTTONDOWN : WM_LBUTTONUP, down ? MK_LBUTTON : 0, MAKELPARAM(x, y));
    }
    u64 override_word(size_t offset)
    {
        u64 v = 0;
        read_combat(offset, &v);
        return v;
    }
};

TEST(SimAreaGraphs, TheCursorDragsARangeAcrossAGraphAndHoversAPlayer)
{
    TempGameFolder folder(L"sim_area_graphs");
    ASSERT_TRUE(folder.add_game(L"sample.txt"));
    // The sample fight with a long tail, so that the test has the time it
    // needs once the fight is filed.
    ASSERT_TRUE(folder.write_scenario_variant(L"sample.txt", L"long.txt", "at 24000 end", "at 600000 end"));
    ASSERT_TRUE(folder.write_settings(
        "[session]\r\nalways_draw_windows=1\r\n[keys]\r\nglobal_mod1=0\r\nglobal_mod2=0\r\n"
        "[panel_chcli0]\r\nvisible=0\r\n[panel_options]\r\nvisible=0\r\n[panel_squad]\r\nvisible=1\r\n",
        "[Window][###squad]\r\nPos=100,60\r\nSize=600,440\r\nCollapsed=0\r\n"));

    GraphsGame g;
    ASSERT_TRUE(g.game.start(folder, L"--scenario long.txt --step-limit 50"));
    SquadGraphData d = {};
    u64 fight_start = 1;
    // The fight is filed: no fight runs and the window shows the newest entry
    // with the ten players.
    bool filed = g.wait_for([&] {
        return g.game.published(&g.main_state, &g.combat) && find_published_panel(g.game, "squad", &g.panel) && g.panel.data &&
               g.data(&d) && g.read_combat(offsetof(CombatState, fight_start), &fight_start) && !fight_start &&
               d.players == 10 && d.bins > 0 && d.range_end >= d.range_start + 10000;
    });
    ASSERT_TRUE(filed) << "players " << d.players << " bins " << d.bins << " range " << d.range_start << "-"
                       << d.range_end << " fight start " << fight_start;
    ASSERT_TRUE(g.read_main(offsetof(MainState, game_window), &g.window) && g.window);
    ASSERT_TRUE(find_published_panel(g.game, "squad", &g.panel));
    const u64 start = d.range_start, span = d.range_end - d.range_start;
    const f32 padding = 8; // the toolkit's window padding
    const int left = (int)(g.panel.position[0] + padding), width = (int)(g.panel.size[0] - 2 * padding);
    const int graph_y = (int)(g.panel.position[1] + 120);
    auto at = [&](f32 fraction) { return left + (int)std::lround(fraction * width); };
    const size_t start_word = offsetof(CombatState, range_override_start);
    const size_t end_word = offsetof(CombatState, range_override_end);
    const f64 slack = span * 0.03;

    struct Drag {
        f32 from, to;
    } drags[] = { { 0.25f, 0.75f }, { 0.75f, 0.25f } };
    // The display is shared with other programs' windows, which can move its
    // one pointer while a drag is under way (a window mapped under it): a drag
    // whose ends are not where the cursor was put is played again, up to
    // three times, with the cursor's own position checked after it.
    auto cursor_rests_at = [&](int x, int y) {
        POINT p = { x, y }, now = {};
        ClientToScreen(g.window, &p);
        return GetCursorPos(&now) && now.x == p.x && now.y == p.y;
    };
    for (const Drag& drag : drags) {
        SCOPED_TRACE(testing::Message() << "drag from " << drag.from << " to " << drag.to);
        f64 got_start = 0, got_end = 0;
        for (int attempt = 0; attempt < 3; attempt++) {
            g.cursor_to(at(drag.from), graph_y);
            g.button(true, at(drag.from), graph_y);
            ASSERT_TRUE(g.wait_for([&] { return g.override_word(start_word) != 0; })) << "the press set no start";
            g.cursor_to(at(drag.to), graph_y);
            g.button(false, at(drag.to), graph_y);
            ASSERT_TRUE(g.wait_for([&] { return g.override_word(end_word) != 0; })) << "the release set no end";
            got_start = (f64)g.override_word(start_word);
            got_end = (f64)g.override_word(end_word);
            bool undisturbed = cursor_rests_at(at(drag.to), graph_y);
            bool placed = std::fabs(got_start - (start + 0.25 * span)) <= slack &&
                          std::fabs(got_end - (start + 0.75 * span)) <= slack;
            if (placed || undisturbed)
                break;
            g.button(true, at(0.5f), graph_y);
            g.frames(3);
            g.button(false, at(0.5f), graph_y);
            ASSERT_TRUE(g.wait_for([&] { return !g.override_word(start_word) && !g.override_word(end_word); }));
        }
        EXPECT_NEAR(got_start, start + 0.25 * span, slack);
        EXPECT_NEAR(got_end, start + 0.75 * span, slack);
        // The pass builds the chosen range.
        EXPECT_TRUE(g.wait_for([&] { return g.data(&d) && d.range_end == g.override_word(end_word); }));
        // A click clears it.
        g.button(true, at(0.5f), graph_y);
        g.frames(3);
        g.button(false, at(0.5f), graph_y);
        ASSERT_TRUE(g.wait_for([&] { return !g.override_word(start_word) && !g.override_word(end_word); }));
        ASSERT_TRUE(g.wait_for([&] { return g.data(&d) && d.range_start == start; })) << "back to the whole fight";
    }

    // The player list is at the bottom of the window: the cursor walks up
    // its first column until a player is hovered.
    const int list_x = left + 40;
    int y = (int)(g.panel.position[1] + g.panel.size[1] - padding - 4);
    bool hovered = false;
    for (int step = 0; step < 40 && !hovered; step++, y -= 5) {
        g.cursor_to(list_x, y);
        hovered = g.data(&d) && d.graph_hovered;
    }
    ASSERT_TRUE(hovered) << "no player under the cursor in the list";
    bool listed = false;
    for (u32 i = 0; i < d.players; i++)
        listed |= d.agents[i] == d.graph_hovered;
    EXPECT_TRUE(listed) << "the hovered player is one of the published ones";
    g.cursor_to(at(0.5f), graph_y);
    EXPECT_TRUE(g.wait_for([&] { return g.data(&d) && !d.graph_hovered; })) << "off the list, no player is hovered";
}

TEST(SimAreaGraphs, TheMenusOptionsComeBackAfterTheGameExits)
{
    TempGameFolder folder(L"sim_area_graphs_keep");
    ASSERT_TRUE(folder.add_game());
    // What the menu's controls leave in the block, and one weight below 20
    // that the window repairs.
    GraphsOptions o = {};
    o.dps_in_shown = 1, o.strip_out_shown = 1, o.buff_in_shown = 1;
    o.stride_ms = 5000, o.pixels_per_segment = 3, o.last_ms = 8000, o.full_range = 1;
    o.buff_id = 717, o.manual_buffs[0] = 717, o.manual_buffs[1] = 740;
    o.exclude[4] = 1, o.unique_colours = 1, o.squad_rows = 3;
    o.height_dps_in = 250, o.height_strip_out = 5, o.max_labels[1 + 2 * SERIES_BUFF_IN] = 1;
    o.non_selected_opacity = 40;
    std::wstring ini = folder.addon_file(L"ostrel.ini");
    ASSERT_TRUE(folder.write_settings("[session]\r\nalways_draw_windows=1\r\n[panel_squad]\r\nvisible=1\r\nparams=" +
                                      params_text(o) + "\r\n"));
    ASSERT_EQ(folder.run_game(L"--frames 120", 120000), 0);

    std::vector<std::string> lines = read_lines(ini);
    int section = find_line(lines, "[panel_squad]");
    ASSERT_GE(section, 0);
    std::string saved;
    for (size_t i = section + 1; i < lines.size() && lines[i][0] != '['; i++)
        if (lines[i].rfind("params=", 0) == 0)
            saved = lines[i].substr(7);
    ASSERT_FALSE(saved.empty()) << "the window's options were not saved";
    GraphsOptions back = {};
    u8* out = (u8*)&back;
    ASSERT_EQ(base64_decode(&out, saved.c_str(), sizeof back), (u32)sizeof back);
    GraphsOptions expected = o;
    expected.height_strip_out = 100; // repaired by the first frame
    expected.height_dps_out = expected.height_cleanse_out = expected.height_cleanse_in = 100;
    expected.height_strip_in = expected.height_buff_out = expected.height_buff_in = 100;
    expected.height_dps_out_target = expected.height_dps_in_target = 100;
    expected.non_highlighted_opacity = 100;
    EXPECT_EQ(memcmp(&back, &expected, sizeof back), 0) << "the saved block differs from the one the game kept";
    EXPECT_EQ(back.stride_ms, 5000);
    EXPECT_EQ(back.buff_id, 717u);
    EXPECT_EQ(back.manual_buffs[1], 740u);
    EXPECT_FLOAT_EQ(back.height_dps_in, 250);
    EXPECT_FLOAT_EQ(back.height_strip_out, 100);
    EXPECT_EQ(back.exclude[4], 1);
}

} // namespace
