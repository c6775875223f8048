// The Area Buffs window: its cell values for every direction and method,
// the subgroup sums of a subgroup number beyond the table, the cell keys,
// the zero columns, the default lists and their repairs; then drawn by the
// overlay frame on a real Direct3D 11 device in this process: its rows on
// the picture, the menu's inverted "hide zero buff columns" box driven with
// the mouse, the title-bar direction button, balanced toolkit stacks and
// persistence through the window's settings section.
#include <gtest/gtest.h>
#include <d3d11.h>
#include <cfloat>
#include <set>
#include <string>
#include <vector>
#include "combat/agent.h"
#include "combat/combat_state.h"
#include "combat/skill_table.h"
#include "foundation/heap.h"
#include "foundation/main_state.h"
#include "imgui.h"
#include "imgui_internal.h"
#include "overlay/imgui_context.h"
#include "overlay/overlay_frame.h"
#include "overlay/panel_registry.h"
#include "overlay/panel_settings.h"
#include "overlay/string_table.h"
#include "overlay/windows/area_buffs_window.h"
#include "stats/stat_pages.h"
#include "tests/combat/fake_game.h"
#include "tests/support/test_game_window.h"

namespace {

// Builds agents and their buff rows by hand, hands them to the area-buffs code through a real
// panel's option and data blocks, and checks either the numbers computed or the frame drawn. SetUp
// opens the panel and points its data at the fixture's own row array, which player() then fills
// one slot per call. The tests of the cell matrix normalise the options, copy the agents into
// sorted_rows with fill_sorted and call the matrix code directly. The drawing tests run whole
// frames, act through the mouse and read back the logged text, the pixels or the option block.
struct BuffsWindow : OverlayWindowTest {
    CombatState* cs = nullptr;
    PanelRegistry* registry = panel_registry_get();
    PanelRecord* panel = nullptr;
    AreaBuffsOptions* o = nullptr;
    AreaBuffsData* d = nullptr;
    AreaBuffsRow rows[AREABUFFS_MAX_ROWS] = {};
    std::wstring settings_file;

    // Runs once for the suite, so what it prepares is shared by the tests. A test that alters the
    // shared combat state has to put it back. Being static, this function cannot use the fixture's
    // cs and fetches its own.
    static void SetUpTestSuite()
    {
        string_table_fill_defaults();
        CombatState* cs = fake::combat();
        fake::install();
        stats_build_page_table(cs);
        open_game();
    }

    void SetUp() override
    {
        cs = fake::combat();
        start_registry(cs, PANEL_AREABUFFS, areabuffs_window_draw, areabuffs_close_callback);
        panel = panel_open_areabuffs(registry, 0);
        ((u8*)&panel->visible)[PANEL_PVE_BYTE] = 1;
        o = areabuffs_options(panel);
        d = areabuffs_data(panel);
        d->rows = rows;
        if (game.chain) {
            // A menu another test left open would lie over this window.
            if (GImGui->OpenPopupStack.Size)
                ImGui::ClosePopupToLevel(0, false);
            release_mouse();
        }
    }
    void TearDown() override
    {
        // The array is a member of the fixture, not a heap block, so the pointer is withdrawn
        // before finish() runs. The count goes to 0 with it, so that no row is claimed without
        // storage.
        d->rows = nullptr; // the test's own rows
        d->row_count = 0;
        finish(settings_file);
    }
    void need_device()
    {
        if (!game.chain)
            GTEST_SKIP() << "no Direct3D 11 device on this display";
    }

    // A player and the pass's row of it: ms of list A's first buff received
    // and generated in a range of range_ms.
    AreaBuffsRow* player(const char* name, u16 subgroup, f32 range_ms)
    {
        AgentRecord* a = agent_new();
        snprintf(a->name, AGENT_NAME_BYTES, "%s", name);
        a->profession = 1;
        a->subgroup = subgroup;
        a->in_combat_at_refresh = 1;
        // Slots go out in call order, the first player getting row 0. Nothing checks the count
        // here, so a test must stay within AREABUFFS_MAX_ROWS.
        AreaBuffsRow* r = &rows[d->row_count++];
        // Clears every sum and sample count, so a test sets just the values it is about and the
        // rest count as zero.
        memset(r, 0, sizeof *r);
        r->agent = a;
        r->range = range_ms;
        return r;
    }
    // Needs sorted_rows filled for at least row_count entries. The result lies row by row: column
    // k of row r is at r * AREABUFFS_COLUMNS + k. The subgroup sums are computed too but dropped.
    std::vector<f32> cells(u32 row_count)
    {
        std::vector<f32> out(row_count * AREABUFFS_COLUMNS);
        std::vector<f32> groups(AREABUFFS_SUBGROUPS * AREABUFFS_COLUMNS);
        areabuffs_compute_matrix(panel, o->lists[o->current_list], d->sorted_rows, row_count, out.data(),
                                 groups.data());
        return out;
    }

    // Moves the mouse over the window's title bar until the item is hovered.
    bool find_on_title_bar(ImGuiWindow* w, ImGuiID id, ImVec2* at)
    {
        for (f32 y = w->Pos.y + 1; y < w->Pos.y + w->TitleBarHeight(); y += 3) {
            if (find_in_row(w, id, y, at))
                return true;
        }
        return false;
    }
    bool find_in_menu(ImGuiWindow* w, ImGuiID id, ImVec2* at)
    {
        return find_in_column(w, id, w->Pos.x + w->WindowPadding.x + 12, at);
    }
    ImGuiWindow* open_menu()
    {
        // Clicks near the lower left corner, away from the title bar: a panel at 100, 100 and 200
        // high is clicked at 130, 294. The result is null if no popup opened; otherwise it is the
        // outermost one, since entry 0 is the bottom of the toolkit's popup stack.
        click(ImVec2(panel->position[0] + 30, panel->position[1] + panel->size[1] - 6), 1);
        ImGuiContext& g = *GImGui;
        return g.OpenPopupStack.Size ? g.OpenPopupStack[0].Window : nullptr;
    }
    ImGuiWindow* open_submenu(ImGuiWindow* menu, const char* label) { return open_submenu_at(menu, label, 12); }
};

// Keeps the order in which the players were made, so row i of a computed matrix belongs to the
// i-th call of player().
void fill_sorted(AreaBuffsData* d)
{
    for (u32 i = 0; i < d->row_count; i++)
        d->sorted_rows[i] = d->rows[i].agent;
}

TEST_F(BuffsWindow, CellValuesForEachDirectionAndMethod)
{
    struct Case {
        const char* what;
        // With hits and polled both 0 the incoming value is by volume; with squad and subgroup
        // both 0 the outgoing value counts any target.
        u8 incoming, hits, polled, squad, subgroup;
        f32 range;
        f32 expected; // per mille, first column
    } cases[] = {
        // 30 s of a 60 s range: half the range, shown as 50.
        {"incoming as volume applied", 1, 0, 0, 0, 0, 60000, 500},
        {"incoming as percentage of hits", 1, 1, 0, 0, 0, 60000, 1500},
        {"incoming as percentage polled", 1, 0, 1, 0, 0, 60000, 250},
        {"outgoing as volume on any", 0, 0, 0, 0, 0, 60000, 2000},
        {"outgoing as volume on squad", 0, 0, 0, 1, 0, 60000, 1000},
        {"outgoing as volume on subgroup", 0, 0, 0, 0, 1, 60000, 250},
        // Shorter than a second: a second.
        {"a range below a second", 1, 0, 0, 0, 0, 200, 30000},
    };
    // The sums differ so that each method gives its own result. By hits it is 6 / 4 = 1.5, by
    // polling 3 / 12 = 0.25, and outgoing 120000, 60000 and 15000 ms over 60000 ms give 2, 1 and
    // 0.25, all times 1000. The range of 0 is replaced by each case.
    AreaBuffsRow* r = player("Alpha", 1, 0);
    r->received[0][0] = 30000;
    r->hit_sums[0][0] = 6;
    r->hit_samples = 4;
    r->polled_sums[0][0] = 3;
    r->time_samples = 12;
    r->generated[0][0] = 120000;
    r->to_squad[0][0] = 60000;
    r->to_subgroup[0][0] = 15000;
    areabuffs_normalise(o);
    fill_sorted(d);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case writes all five switches and the range, so nothing carries over from the case
        // before.
        o->incoming = c.incoming;
        o->percent_of_hits = c.hits;
        o->percent_polled = c.polled;
        o->volume_on_squad = c.squad;
        o->volume_on_subgroup = c.subgroup;
        r->range = c.range;
        EXPECT_FLOAT_EQ(cells(1)[0], c.expected);
    }
    // No samples count as one; a negative sum shows 0.
    o->incoming = 1;
    // The range is still the 200 ms of the last case, which does not matter here: this method
    // divides by samples, not time. With 0 samples taken as 1, the first cell is 6 / 1 * 1000 =
    // 6000, and the second would be -3000 without the floor at 0.
    o->percent_of_hits = 1;
    o->percent_polled = 0;
    r->hit_samples = 0;
    r->hit_sums[0][1] = -3;
    std::vector<f32> v = cells(1);
    EXPECT_FLOAT_EQ(v[0], 6000);
    EXPECT_FLOAT_EQ(v[1], 0);
}

TEST_F(BuffsWindow, ASubgroupBeyondTheTableAddsToNoSubgroup)
{
    areabuffs_normalise(o);
    o->incoming = 1;
    // Subgroup 49 has a place in the table, 60 lies just past it and 65535 is the largest value a
    // u16 holds. Each buff lasts the whole range, so each cell is 1000.
    player("Alpha", 49, 1000)->received[0][0] = 1000;
    player("Bravo", 60, 1000)->received[0][0] = 1000;
    player("Charlie", 65535, 1000)->received[0][0] = 1000;
    fill_sorted(d);
    // Room beyond the table, to see that nothing lands there.
    std::vector<f32> groups(2 * 65536 * AREABUFFS_COLUMNS);
    std::vector<f32> out(3 * AREABUFFS_COLUMNS);
    areabuffs_compute_matrix(panel, o->lists[0], d->sorted_rows, 3, out.data(), groups.data());
    EXPECT_FLOAT_EQ(groups[49 * AREABUFFS_COLUMNS], 1000);
    // The buffer has room for every u16 subgroup, so a stray sum would land inside it and be seen
    // here instead of damaging other memory. The check stops at the first one.
    for (size_t i = AREABUFFS_SUBGROUPS * AREABUFFS_COLUMNS; i < groups.size(); i++)
        ASSERT_EQ(groups[i], 0) << "beyond the table at subgroup " << i / AREABUFFS_COLUMNS;
    EXPECT_FLOAT_EQ(out[AREABUFFS_COLUMNS], 1000) << "the row itself still has its value";
}

TEST_F(BuffsWindow, EveryCellHasAKeyOfItsOwn)
{
    // One set takes both kinds of key, so a player cell that shares a key with a subgroup cell
    // fails as surely as two player cells would. Insertion reports false for a key already
    // present.
    std::set<u32> keys;
    for (u32 k = 0; k < AREABUFFS_COLUMNS; k++) {
        // Player rows are numbered from 1 up to and including the maximum, while subgroups start
        // at 0.
        for (u32 r = 1; r <= AREABUFFS_MAX_ROWS; r++)
            EXPECT_TRUE(keys.insert(areabuffs_player_cell_key(k, r)).second) << "player cell " << k << " r " << r;
        for (u32 s = 0; s < AREABUFFS_SUBGROUPS; s++)
            EXPECT_TRUE(keys.insert(areabuffs_subgroup_cell_key(k, s)).second) << "subgroup cell " << k << " s " << s;
    }
    EXPECT_EQ(keys.count(0), 0u) << "0 means no cell";
}

TEST_F(BuffsWindow, ZeroColumnsAreHiddenUnlessShown)
{
    areabuffs_normalise(o);
    o->incoming = 1;
    player("Alpha", 1, 60000)->received[0][2] = 6000; // only the third buff
    fill_sorted(d);
    std::vector<f32> v = cells(1);
    f32 sums[AREABUFFS_COLUMNS] = {};
    // The return value is the number of columns to show. Only the third has a value, 6000 / 60000
    // * 1000 = 100, so one column is left of the four that the default list gives.
    EXPECT_EQ(areabuffs_column_sums(panel, o->lists[0], 1, v.data(), sums), 1u);
    EXPECT_FLOAT_EQ(sums[2], 100);
    o->show_zero_columns = 1;
    EXPECT_EQ(areabuffs_column_sums(panel, o->lists[0], 1, v.data(), sums), 4u) << "every listed buff";
    EXPECT_EQ(areabuffs_column_sums(panel, o->lists[0], 0, v.data(), sums), 0u) << "as soon as there is a row";
}

TEST_F(BuffsWindow, DefaultListsAndRepairs)
{
    const u32 a[] = {740, 725, 1187, 30328};
    const u32 b[] = {717, 718, 1122, 719, 26980, 726, 873, 743};
    struct Case {
        const char* what;
        void (*set)(AreaBuffsOptions*);
        // The checks are lambdas without captures, which is what lets them be plain function
        // pointers. Some also test a default that the case did not touch, such as rows_shown or
        // max_name_length.
        bool (*holds)(const AreaBuffsOptions*);
    } cases[] = {
        {"new lists", [](AreaBuffsOptions*) {}, [](const AreaBuffsOptions* o) {
             return areabuffs_list_length(o->lists[0]) == 4 && areabuffs_list_length(o->lists[1]) == 8 &&
                    !strcmp(o->list_names[0], "1") && !strcmp(o->list_names[1], "2");
         }},
        {"5000 ms is stored as 10000", [](AreaBuffsOptions* o) { o->last_ms = 5000; },
         [](const AreaBuffsOptions* o) { return o->last_ms == 10000; }},
        {"a list of its own stays", [](AreaBuffsOptions* o) { o->lists[0][3] = 55; },
         [](const AreaBuffsOptions* o) { return o->lists[0][0] == 0 && o->lists[0][3] == 55; }},
        {"hide self only with self on top", [](AreaBuffsOptions* o) { o->hide_self = 1; },
         [](const AreaBuffsOptions* o) { return o->hide_self == 0 && o->rows_shown == 10; }},
        {"the match number at least 1", [](AreaBuffsOptions* o) { o->sort_window = -4; },
         [](const AreaBuffsOptions* o) { return o->sort_window == 1 && o->max_name_length == 19; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from a zeroed block, as a new window would. A list gets the defaults
        // only if it is wholly empty: one entry in slot 3 is enough to keep the zeros before it.
        AreaBuffsOptions fresh = {};
        c.set(&fresh);
        areabuffs_normalise(&fresh);
        EXPECT_TRUE(c.holds(&fresh));
    }
    AreaBuffsOptions fresh = {};
    areabuffs_normalise(&fresh);
    // Compares only as many entries as the expected array has; that nothing follows them is
    // covered by the lengths in the first case.
    EXPECT_EQ(memcmp(fresh.lists[0], a, sizeof a), 0);
    EXPECT_EQ(memcmp(fresh.lists[1], b, sizeof b), 0);
}

TEST_F(BuffsWindow, TheFirstFrameMakesTheListedBuffsRecords)
{
    // The index of each record equals its id, so table[id] below is the record of that buff.
    std::vector<SkillRecord> table(2000);
    for (u32 i = 0; i < table.size(); i++)
        table[i].id = i;
    // The combat state is shared with other tests and the table is local, so the old pointer and
    // count must be back before this test returns. The checks in between are EXPECT rather than
    // ASSERT, which would leave early and skip that.
    SkillRecord* kept = cs->skills;
    u32 kept_count = cs->skill_count;
    cs->skills = table.data();
    cs->skill_count = (u32)table.size();
    o->lists[0][0] = 100;
    o->lists[0][1] = 200;
    areabuffs_first_frame(cs);
    // List A as stored, list B as its first draw will show it.
    for (u32 id : {100u, 200u, 717u, 1122u, 743u})
        EXPECT_TRUE(table[id].initialised) << id;
    EXPECT_FALSE(table[740].initialised) << "list A is the window's own";
    // Names hang off the records as separate heap blocks, which the vector's destructor would not
    // release.
    for (SkillRecord& s : table)
        if (s.name)
            heap_free(s.name);
    cs->skills = kept;
    cs->skill_count = kept_count;
}

TEST_F(BuffsWindow, RowsOnThePicture)
{
    need_device();
    o->incoming = 1;
    o->lists[0][0] = 740;
    player("Alpha", 1, 60000)->received[0][0] = 30000;           // 50
    player("Bravo", 2, 60000)->received[0][0] = 2 * 60000;       // two stacks all along: 200
    frames(4);
    std::string text = logged_present();
    EXPECT_NE(text.find("Alpha"), std::string::npos) << text;
    EXPECT_NE(text.find("Bravo"), std::string::npos) << text;
    EXPECT_NE(text.find("50"), std::string::npos) << text;
    EXPECT_NE(text.find("200"), std::string::npos) << text;
    EXPECT_EQ(d->shown_columns, 1u) << "the other default buffs nobody has";
    // Position and size are read only after the frames above, so they are those of the window as
    // drawn.
    int x0 = (int)panel->position[0], y0 = (int)panel->position[1];
    int x1 = x0 + (int)panel->size[0], y1 = y0 + (int)panel->size[1];
    ASSERT_GT(panel->size[0], 60);
    EXPECT_GT(game.changed_pixels(x0, y0, x1, y1), 500u) << "the window's region";
    EXPECT_EQ(game.changed_pixels(x1 + 20, y1 + 20, 640, 480), 0u) << "outside it";

    // Subgroup averages: one row per subgroup with rows.
    o->subgroup_average = 1;
    // With this switch as well, the player rows give way to the averages, which is why Alpha must
    // be gone from the newly logged text.
    o->subgroup_average_only = 1;
    text = logged_present();
    EXPECT_NE(text.find("1:"), std::string::npos) << text;
    EXPECT_NE(text.find("2:"), std::string::npos) << text;
    EXPECT_EQ(text.find("Alpha"), std::string::npos) << text;
}

TEST_F(BuffsWindow, TheMenuShowsHideZeroColumnsCheckedWhileTheyAreHidden)
{
    need_device();
    // A new window shows the outgoing direction, so it is the generated sum that gives the row a
    // value.
    player("Alpha", 1, 60000)->generated[0][0] = 30000;
    frames(4);
    ImGuiWindow* menu = open_menu();
    ASSERT_NE(menu, nullptr);
    ImGuiWindow* display = open_submenu(menu, "Display");
    ASSERT_NE(display, nullptr);
    EXPECT_EQ(o->show_zero_columns, 0);
    EXPECT_NE(logged_present().find("[x] hide zero buff columns"), std::string::npos) << checked_draw_state.logged;
    ImVec2 at;
    // The toolkit derives an item's id from its label, seeded with the id of the window it is in,
    // so the same hash finds the box. A renamed label or an extra id scope in the menu would break
    // the search.
    ASSERT_TRUE(find_in_menu(display, ImHashStr("hide zero buff columns", 0, display->ID), &at));
    click(at);
    EXPECT_EQ(o->show_zero_columns, 1);
    EXPECT_NE(logged_present().find("[ ] hide zero buff columns"), std::string::npos) << checked_draw_state.logged;
    // The click changes only the option; shown_columns follows when the window is next drawn.
    frames(2);
    EXPECT_EQ(d->shown_columns, 4u) << "every listed buff has its column now";
}

TEST_F(BuffsWindow, TheTitleBarButtonsSwitchTheDirection)
{
    need_device();
    player("Alpha", 1, 60000);
    frames(4);
    ImGuiWindow* w = ImGui::FindWindowByName(panel->title);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(o->incoming, 0);
    ImVec2 at;
    // In a toolkit label the text before ### is shown but left out of the id, so the button's
    // letter can change without its id changing.
    ASSERT_TRUE(find_on_title_bar(w, ImHashStr("i###buffbdirin", 0, w->ID), &at));
    click(at);
    EXPECT_EQ(o->incoming, 1);
    ASSERT_TRUE(find_on_title_bar(w, ImHashStr("h###buffbmh", 0, w->ID), &at)) << "the incoming methods now";
    click(at);
    EXPECT_EQ(o->percent_of_hits, 1);
}

TEST_F(BuffsWindow, OptionsPersistThroughTheWindowsSection)
{
    settings_file = temp_settings_file(L"ostrel_buffs_window_test.ini");
    // Stores a pointer into the fixture's string, which therefore must not be changed or destroyed
    // while the path is in use.
    ms->settings_file_path = (wchar_t*)settings_file.c_str();
    o->incoming = 1;
    o->current_list = 1;
    o->lists[1][0] = 68100;
    snprintf(o->list_names[1], sizeof o->list_names[1], "Boons");
    if (game.chain)
        present();
    d->rows = nullptr;
    // The test and TearDown still read panel, o and d after this call, so it counts on the
    // callback leaving them in place.
    areabuffs_close_callback(panel);
    EXPECT_FALSE(panel_list_contains(registry->areabuffs_list, panel->id));

    // A second, empty registry, so the options below can only have come from the settings file and
    // not from the panel still in memory.
    PanelRegistry other;
    panel_registry_construct(&other);
    PanelRecord* again = panel_make_numbered(&other, PANEL_AREABUFFS, 0, nullptr, settings_file.c_str());
    auto* loaded = (AreaBuffsOptions*)again->params;
    EXPECT_EQ(loaded->incoming, 1);
    EXPECT_EQ(loaded->lists[1][0], 68100u);
    EXPECT_STREQ(loaded->list_names[1], "Boons");
    // Compares raw bytes, including fields this test never set and whatever follows the end of the
    // names, so a new option that is not saved shows up here once its value differs from what
    // loading gives.
    EXPECT_EQ(memcmp(loaded, o, sizeof *o), 0) << "the whole block comes back";
}

} // namespace
