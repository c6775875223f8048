// The Area Stats window drawn by the overlay frame on a real Direct3D 11
// device in this process: rows in the order of the chosen page, the one-row
// case, self on top, the repairs of the stored options, the page chooser and
// the menu driven with the mouse, balanced toolkit stacks on every path,
// persistence through the window's settings section, and a window added and
// removed.
#include <gtest/gtest.h>
#include <d3d11.h>
#include <string>
#include <vector>
#include "combat/agent.h"
#include "combat/combat_state.h"
#include "overlay/imgui_context.h"
#include "foundation/main_state.h"
#include "imgui.h"
#include "imgui_internal.h"
#include "overlay/windows/area_stats_window.h"
#include "overlay/overlay_frame.h"
#include "overlay/panel_registry.h"
#include "overlay/panel_settings.h"
#include "overlay/string_table.h"
#include "stats/stat_pages.h"
#include "tests/combat/fake_game.h"
#include "tests/support/test_game_window.h"

namespace {

// Puts rows straight into a window's data, lets the overlay draw frames, and reads the outcome
// from the sorted rows, the options, the title, the logged text, the toolkit's own windows or the
// picture. The page table is built once for the suite, while each test gets a new registry with
// one visible window. An option takes effect, or is repaired, in the next frame, so tests write,
// present and then check. Mouse tests open the window's menu, find a control by the ID the toolkit
// computes for it, and click there.
struct AreaWindow : OverlayWindowTest {
    CombatState* cs = nullptr;
    PanelRegistry* registry = panel_registry_get();
    PanelRecord* panel = nullptr;
    AreaStatsOptions* o = nullptr;
    AreaStatsData* d = nullptr;
    AgentRecord* self = nullptr;
    std::vector<AgentRecord*> agents;
    std::wstring settings_file;

    static void SetUpTestSuite()
    {
        // Without a device nothing is built here; SetUp then finds no chain and skips each test.
        if (!open_game())
            return;
        string_table_fill_defaults();
        CombatState* cs = fake::combat();
        fake::install();
        stats_build_page_table(cs);
    }

    void SetUp() override
    {
        // The skip returns from SetUp and the test body doesn't run, but TearDown still does, with
        // panel, o and d null.
        if (!game.chain)
            GTEST_SKIP() << "no Direct3D 11 device on this display";
        cs = fake::combat();
        start_registry(cs, PANEL_AREASTATS, areastats_window_draw, areastats_close_callback);
        panel = panel_open_areastats(registry, 0);
        shown(panel);
        // Both point into the panel's own blocks, so what a test writes here is what the next
        // frame reads.
        o = (AreaStatsOptions*)panel->params;
        d = (AreaStatsData*)panel->data;
        release_mouse();
    }
    void TearDown() override { finish(settings_file); }

    // The field is used as single bytes, one for a map kind; setting the PvE byte leaves the
    // others as they are.
    static void shown(PanelRecord* p) { ((u8*)&p->visible)[PANEL_PVE_BYTE] = 1; }

    // Not registered with the fake game, unlike local_player(), so tests have no agent_remove to
    // call for it.
    AgentRecord* player(const char* name, u16 subgroup = 1)
    {
        AgentRecord* a = agent_new();
        snprintf(a->name, AGENT_NAME_BYTES, "%s", name);
        a->profession = 1;
        a->subgroup = subgroup;
        a->in_combat_at_refresh = 1;
        agents.push_back(a);
        return a;
    }
    // The local player: registered, with the game's "is the local
    // character" flag in its character.
    AgentRecord* local_player(const char* name, u16 instance)
    {
        fake::Agent* game_agent = fake::make_agent(instance);
        // Set before agent_register, so the flag is already there when the agent is registered.
        fake::put<u8>(game_agent->character, fake::STATE_OFFSET, 8);
        AgentRecord* a = agent_new();
        EXPECT_EQ(agent_register(a, instance), 1);
        snprintf(a->name, AGENT_NAME_BYTES, "%s", name);
        a->profession = 1;
        a->subgroup = 1;
        a->in_combat_at_refresh = 1;
        cs->self = a;
        return a;
    }
    // A row as the statistics pass publishes it.
    void row(AgentRecord* a, i32 dealt, f32 cleanses = 0)
    {
        // The arrays run in parallel: index i is one row's agent, tally and statistics.
        u32 i = d->row_count++;
        d->row_agents[i] = a;
        memset(&d->row_tallies[i], 0, sizeof d->row_tallies[i]);
        d->row_tallies[i].dealt = dealt;
        d->row_tallies[i].seconds = 10;
        memset(&d->row_stats[i], 0, sizeof d->row_stats[i]);
        // The same count in all three sets, so a cleanses page shows it whichever fight time is
        // chosen, normalized or not.
        for (StatSet* s : {&d->row_stats[i].own_fight, &d->row_stats[i].squad_fight, &d->row_stats[i].normalized})
            s->v[STAT_CLEANSES] = cleanses;
    }
    // sorted_rows is written by the frame, so this is the order of the last present. A slot left
    // null gives "(null)" and a readable failure instead of a crash.
    std::vector<std::string> order()
    {
        std::vector<std::string> names;
        for (u32 i = 0; i < d->row_count; i++)
            names.push_back(d->sorted_rows[i] ? d->sorted_rows[i]->name : "(null)");
        return names;
    }

    // Offsets from the panel's stored position, so a click follows the window to where it was
    // placed.
    ImVec2 window_point(f32 dx, f32 dy) { return ImVec2(panel->position[0] + dx, panel->position[1] + dy); }

    // Right-click in the window: its menu.
    ImGuiWindow* open_menu()
    {
        // Button 1 is the right one. The outermost popup is entry 0 of the stack; when nothing
        // opened the result is null, which callers assert on.
        click(window_point(30, 8), 1);
        ImGuiContext& g = *GImGui;
        return g.OpenPopupStack.Size ? g.OpenPopupStack[0].Window : nullptr;
    }
    ImGuiWindow* open_submenu(ImGuiWindow* menu, const char* label) { return open_submenu_at(menu, label, 8); }
    // Repeats the toolkit's hashing: the menu's ID is the seed for the pushed page number, and
    // that result the seed for the label. The number must be an int, since its bytes are hashed.
    static ImGuiID chooser_id(ImGuiWindow* menu, int fight_page, const char* box)
    {
        return ImHashStr(box, 0, ImHashData(&fight_page, sizeof fight_page, menu->ID));
    }
};

TEST_F(AreaWindow, RowsInTheOrderOfTheChosenPage)
{
    AgentRecord* a = player("Alpha");
    AgentRecord* b = player("Bravo");
    AgentRecord* c = player("Charlie");
    // Added in neither order. By damage (300, 200, 100) Bravo leads, by cleanses (3, 2, 1) Alpha
    // does, so an order kept from the page before would show.
    row(a, 100, 3);
    row(b, 300, 1);
    row(c, 200, 2);
    present();
    EXPECT_EQ(order(), (std::vector<std::string>{"Bravo", "Charlie", "Alpha"})) << "damage page";
    EXPECT_EQ(b->row_value, 300);
    o->page = 7; // cleanses of the current fight
    present();
    EXPECT_EQ(order(), (std::vector<std::string>{"Alpha", "Charlie", "Bravo"})) << "cleanses page";
    EXPECT_EQ(a->row_value, 3);
    // The sum over the rows: 3 + 1 + 2.
    EXPECT_EQ(d->key_total, 6);
}

TEST_F(AreaWindow, OneRowStillRunsTheComparator)
{
    AgentRecord* a = player("Alone");
    // With one row there is nothing to compare, yet its values must still be filled in. -1 can't
    // come from the row's 500, so it would show a value that was never written.
    a->sort_key = a->row_value = a->bar_value = -1;
    row(a, 500);
    present();
    EXPECT_EQ(a->row_value, 500);
    EXPECT_EQ(a->bar_value, 500);
    EXPECT_EQ(d->key_total, 500);
}

TEST_F(AreaWindow, SelfOnTopAndHiddenFromTheList)
{
    AgentRecord* me = local_player("Myself", 77);
    // The tests of "self" below mean something only if the lookup finds this agent.
    ASSERT_EQ(combat_self_agent(cs), me);
    row(player("Alpha"), 300);
    row(me, 200);
    row(player("Charlie"), 100);
    frames(2); // a new window's first frame draws nothing
    std::string text = logged_present();
    EXPECT_NE(text.find("1:"), std::string::npos) << text;
    EXPECT_NE(text.find("2:"), std::string::npos) << text;
    EXPECT_NE(text.find("3:"), std::string::npos) << text;

    o->self_on_top = 1;
    // Self is second with 200, between 300 and 100. A list that renumbered its rows would give
    // Charlie the 2.
    o->hide_self = 1;
    text = logged_present();
    size_t self_at = text.find("Myself"), first = text.find("1:");
    ASSERT_NE(self_at, std::string::npos) << text;
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_LT(self_at, first) << "self above the list: " << text;
    // Searches on from just behind the first hit, so a second row for self would be found.
    EXPECT_EQ(text.find("Myself", self_at + 1), std::string::npos) << "self once: " << text;
    // Self's place keeps its number: the list counts 1 and 3.
    EXPECT_EQ(text.find("2:"), std::string::npos) << text;
    EXPECT_NE(text.find("3:"), std::string::npos) << text;

    // Without self on top "hide self" is cleared.
    o->self_on_top = 0;
    // Hiding self with no row on top would leave self nowhere in the window. The frame writes the
    // option itself, hence the present before the check.
    present();
    EXPECT_EQ(o->hide_self, 0);
    agent_remove(me);
}

TEST_F(AreaWindow, AMatchedWindowLendsItsOrder)
{
    AgentRecord* a = player("Alpha");
    AgentRecord* b = player("Bravo");
    row(a, 100, 3);
    row(b, 300, 1);
    PanelRecord* second = panel_open_areastats(registry, 1);
    shown(second);
    auto* o2 = (AreaStatsOptions*)second->params;
    auto* d2 = (AreaStatsData*)second->data;
    // Each window has its own rows. The second gets the same agents, so that only the order can
    // differ between the two.
    memcpy(d2->row_agents, d->row_agents, sizeof d->row_agents);
    memcpy(d2->row_tallies, d->row_tallies, sizeof d->row_tallies);
    memcpy(d2->row_stats, d->row_stats, sizeof d->row_stats);
    d2->row_count = d->row_count;
    o2->page = 7; // cleanses: Alpha first on its own
    present();
    EXPECT_EQ(d2->sorted_rows[0], a);
    o2->sort_match_window = 1;
    // Window numbers start at 1, so this is the window opened with index 0. Its damage order, 300
    // before 100, puts Bravo first, against the second window's own order.
    o2->match_window = 1; // the first window's damage order
    present();
    EXPECT_EQ(d2->sorted_rows[0], b);
    EXPECT_EQ(d2->sorted_rows[1], a);
    // Number 0 stands for the window's own number: nothing to match, and
    // the stored number stays.
    o2->match_window = 0;
    present();
    EXPECT_EQ(o2->match_window, 0);
    EXPECT_EQ(d2->sorted_rows[0], a);
}

TEST_F(AreaWindow, BarsCombinedAcrossWindows)
{
    // Usable widths 200 and 300 px: half of the shared bar is 250 px.
    f32 pad = ImGui::GetStyle().WindowPadding.x;
    PanelRecord* second = panel_open_areastats(registry, 1);
    shown(second);
    auto* o2 = (AreaStatsOptions*)second->params;
    o->combine_bars = o2->combine_bars = 1;
    o2->match_window = 1; // one group: the first window's number
    // The stored width includes the padding on both sides, so it is added twice to leave 200
    // usable.
    o->window_width = (i32)(200 + 2 * pad);
    o2->window_width = (i32)(300 + 2 * pad);
    f32 cleave = 0.5f, target = 0.1f;
    // The shared bar is 200 + 300 = 500 px. The 0.5 covers 250 of them, which is 1.25 of this
    // window's 200; the target's 0.1 covers 50 px, which is 0.25.
    areastats_combined_fractions(panel, &cleave, &target, 200);
    EXPECT_FLOAT_EQ(cleave, 1.25f) << "window 1 is full (drawn clamped)";
    EXPECT_FLOAT_EQ(target, 0.25f);
    cleave = 0.5f;
    target = 0.1f;
    areastats_combined_fractions(second, &cleave, &target, 300);
    // Of the 250 px, 200 lie in the first window. The target's 50 px end before this one begins.
    EXPECT_FLOAT_EQ(cleave, 50.0f / 300) << "window 2 covers 50 px";
    EXPECT_EQ(target, 0) << "the target part ends inside window 1";
    // Another combat-time option is another group.
    o2->squad_fight = 1;
    cleave = 0.5f;
    areastats_combined_fractions(second, &cleave, &target, 300);
    // Alone in its group the window's bar is the whole bar, so the fraction comes back unchanged.
    EXPECT_FLOAT_EQ(cleave, 0.5f);
}

TEST_F(AreaWindow, StoredOptionsAreRepairedAsTheyAreDrawn)
{
    row(player("Alpha"), 100);
    // 4999 is the last value below the limit of 5000, and 0 means off and must not be raised to
    // it. Pages 12 and 13 both become 0, while 50 stays stored although no such page can be drawn.
    const struct { const char* what; u32 last_ms; u16 page; u32 last_ms_after; u16 page_after; } cases[] = {
        {"a short last-ms window becomes 5 s", 1000, 0, 5000, 0},
        {"0 stays off", 0, 0, 0, 0},
        {"4999 becomes 5 s", 4999, 0, 5000, 0},
        {"the fight damage page", 0, 12, 0, 0},
        {"the fight damage taken page", 0, 13, 0, 0},
        {"a page beyond the table is kept", 0, 50, 0, 50},
        {"a real page is kept", 0, 7, 0, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        o->last_ms = c.last_ms;
        o->page = c.page;
        present();
        EXPECT_EQ(o->last_ms, c.last_ms_after);
        EXPECT_EQ(o->page, c.page_after);
    }
    o->page = 0;
    // A zero here, in the width or in the title's alignment can't be drawn with and is replaced by
    // the default. The padding of 3.4 becomes whole pixels, and the text in old_title_pve has to
    // turn up in the title template.
    o->rows_shown = 0;
    o->window_width = 0;
    o->title_align[1] = 0;
    o->window_padding[0] = 3.4f;
    memset(o->row_template_pve, 0, 32);
    snprintf(o->old_title_pve, 16, "old @2");
    present();
    EXPECT_EQ(o->rows_shown, 10);
    EXPECT_EQ(o->window_width, 400);
    EXPECT_EQ(o->title_align[1], 0.5f);
    EXPECT_EQ(o->window_padding[0], 3.0f);
    EXPECT_STREQ(o->row_template_pve, "@1 (@2, @3)");
    EXPECT_STREQ(o->title_template_pve, "old @2");
    // The chooser's boxes follow the repaired page, so the box of page 0 is the checked one.
    EXPECT_EQ(d->page_checks[0], 1);
    // The page beyond the table draws as the damage page.
    o->page = 50;
    present();
    EXPECT_NE(std::string(panel->title).find("Damage"), std::string::npos) << panel->title;
}

TEST_F(AreaWindow, EveryPathPopsWhatItPushed)
{
    // Options that change the style, so their pushes have to be undone on the paths below too: no
    // rows, a restricted map, rows, and no title bar.
    o->window_padding[0] = o->window_padding[1] = 6;
    o->hide_background = 1;
    o->title_in_window_style = 1;
    present(); // no rows
    cs->map_restricted = 1;
    present();
    EXPECT_STREQ(panel->title, "Damage###chcli0") << "only the default title";
    cs->map_restricted = 0;
    row(player("Alpha"), 100);
    row(player("Bravo"), 50);
    present();
    o->title_in_window_style = 0;
    o->hide_title_bar = 1;
    present();
    // The menu open, with its submenus.
    o->hide_title_bar = 0;
    ImGuiWindow* menu = open_menu();
    ASSERT_NE(menu, nullptr);
    ASSERT_NE(open_submenu(menu, "stats"), nullptr);
    // Proves that the stack checks ran at all; without it the test would also pass if no frame had
    // been checked.
    EXPECT_GE(checked_draw_state.checked, 8u);
}

TEST_F(AreaWindow, ThePageChooserPicksPagesWithTheMouse)
{
    row(player("Alpha"), 100, 2);
    frames(3);
    ImGuiWindow* menu = open_menu();
    ASSERT_NE(menu, nullptr) << "right-click opens the menu";
    ImGuiWindow* stats = open_submenu(menu, "stats");
    ASSERT_NE(stats, nullptr) << "the stats submenu";
    // Five pixels inside the submenu's padding, where the first column of boxes lies. The search
    // goes down this column until the wanted ID is under the mouse.
    f32 column = stats->Pos.x + stats->WindowPadding.x + 5;

    // "Damage taken" of the current fight: page 0, incoming.
    ImVec2 at;
    ASSERT_TRUE(find_in_column(stats, chooser_id(stats, 13, "##fight"), column, &at));
    // The chooser's row 13 is never stored as a page: the click gives page 0 with incoming set,
    // and row 12 the same page with it cleared.
    click(at);
    EXPECT_EQ(o->page, 0);
    EXPECT_EQ(o->incoming, 1);
    // Its box is now the checked one, the "Damage" row's is not.
    ImVec2 damage_at;
    ASSERT_TRUE(find_in_column(stats, chooser_id(stats, 12, "##fight"), column, &damage_at));
    click(damage_at);
    EXPECT_EQ(o->incoming, 0);

    // The normalized box of the cleanses row: page 15.
    ASSERT_TRUE(find_in_column(stats, chooser_id(stats, 7, "##fight"), column, &at));
    ImVec2 normalized_at;
    // This box has the same page number in its ID and another label, and lies on the same line, so
    // the search keeps the height just found. The click stores 15, the normalized page, not 7.
    ASSERT_TRUE(find_in_row(stats, chooser_id(stats, 7, "##normalized"), at.y, &normalized_at));
    click(normalized_at);
    EXPECT_EQ(o->page, 15);
    // Summed over all pages, so a box left checked by an earlier choice would show.
    u32 checked = 0;
    for (u8 b : d->page_checks)
        checked += b;
    EXPECT_EQ(checked, 1u);
    EXPECT_EQ(d->page_checks[15], 1);
}

TEST_F(AreaWindow, TheMenuChangesTheOptions)
{
    row(player("Alpha"), 100);
    frames(3);
    // Both set beforehand, so that the click on "sort by subgroup" has something to clear.
    o->sort_by_profession = 1;
    o->sort_per_second = 1;
    ImGuiWindow* menu = open_menu();
    ASSERT_NE(menu, nullptr);
    f32 column = menu->Pos.x + menu->WindowPadding.x + 12;
    ImVec2 at;
    ASSERT_TRUE(find_in_column(menu, ImHashStr("sort by subgroup", 0, menu->ID), column, &at));
    click(at);
    EXPECT_EQ(o->sort_by_subgroup, 1);
    EXPECT_EQ(o->sort_by_profession, 0) << "sorting by subgroup clears the other orders";
    EXPECT_EQ(o->sort_per_second, 0);
    o->sort_per_second = 1;
    present();
    // The menu stays open after a click on an item, so its window and column are used again.
    ASSERT_TRUE(find_in_column(menu, ImHashStr("sort by vs target", 0, menu->ID), column, &at));
    click(at);
    EXPECT_EQ(o->sort_vs_target, 1);
    EXPECT_EQ(o->sort_per_second, 1) << "per second and vs target go together";
    EXPECT_EQ(o->sort_by_subgroup, 0);

    // A "hide" byte shown inverted: unchecking "title bar" hides it.
    ImGuiWindow* style = open_submenu(menu, "Style");
    ASSERT_NE(style, nullptr);
    // The box shows the opposite of the stored byte: it starts checked with hide_title_bar at 0,
    // and the click that unchecks it stores 1.
    ASSERT_TRUE(find_in_column(style, ImHashStr("title bar", 0, style->ID),
                               style->Pos.x + style->WindowPadding.x + 5, &at));
    click(at);
    EXPECT_EQ(o->hide_title_bar, 1);
}

// The call returns the number of characters copied, so a section that is missing and one that is
// empty both count as absent. The file needs a full path, because Windows looks for a bare name in
// its own directory.
bool has_section(const std::wstring& file, const wchar_t* section)
{
    wchar_t buffer[4096];
    return GetPrivateProfileSectionW(section, buffer, 4096, file.c_str()) > 0;
}

TEST_F(AreaWindow, OptionsPersistThroughTheWindowsSection)
{
    settings_file = temp_settings_file(L"ostrel_area_window_test.ini");
    // The main state keeps a pointer into this string. It is a member and not a local, so it lives
    // until TearDown has finished with it.
    ms->settings_file_path = (wchar_t*)settings_file.c_str();
    o->page = 7;
    o->self_on_top = 1;
    snprintf(o->shown_name, sizeof o->shown_name, "Cleansers");
    present();
    areastats_close_callback(panel);
    EXPECT_FALSE(panel_list_contains(registry->areastats_list, panel->id));
    ASSERT_TRUE(has_section(settings_file, L"panel_chcli0"));

    // A second registry, so the window is made anew from the file and not found among the open
    // ones.
    PanelRegistry other;
    panel_registry_construct(&other);
    PanelRecord* again = panel_make_numbered(&other, PANEL_AREASTATS, 0, nullptr, settings_file.c_str());
    auto* loaded = (AreaStatsOptions*)again->params;
    EXPECT_EQ(loaded->page, 7);
    EXPECT_EQ(loaded->self_on_top, 1);
    EXPECT_STREQ(loaded->shown_name, "Cleansers");
    // Compares each byte, so an option left out of saving shows as soon as it differs from its
    // value in a new window.
    EXPECT_EQ(memcmp(loaded, o, sizeof *o), 0) << "the whole block comes back";
}

TEST_F(AreaWindow, AWindowAddedAndRemoved)
{
    settings_file = temp_settings_file(L"ostrel_area_window_remove_test.ini");
    ms->settings_file_path = (wchar_t*)settings_file.c_str();
    PanelRecord* second = panel_open_areastats(registry, 1);
    ASSERT_NE(second, nullptr);
    shown(second);
    EXPECT_TRUE(panel_list_contains(registry->areastats_list, second->id));
    EXPECT_EQ(panel_window_number(second), 2u);
    present();
    // Saved by hand so that there is a section to delete; otherwise the check for its absence at
    // the end would prove nothing.
    settings_save_panel(second, settings_file.c_str());
    ASSERT_TRUE(has_section(settings_file, L"panel_chcli1"));

    // The options window's remove button.
    u32 id = second->id;
    ((AreaStatsData*)second->data)->delete_on_close = 1;
    // These are only requests: the removal happens in the next frame. The record isn't touched
    // after that, which is why its id was copied first.
    second->disposable = 1;
    second->not_persisted = 1;
    second->visible = 0;
    present();
    EXPECT_FALSE(panel_list_contains(registry->areastats_list, id));
    EXPECT_EQ(panel_find(registry, "chcli1"), nullptr);
    EXPECT_FALSE(has_section(settings_file, L"panel_chcli1")) << "its section is deleted";
    // Only the marked window may go.
    EXPECT_NE(panel_find(registry, "chcli0"), nullptr);
}

TEST_F(AreaWindow, TheDefaultTitleAndTheTemplate)
{
    row(player("Alpha"), 100, 3);
    // The additions keep a fixed order: group, excl, seconds. On a normalized page "normalized"
    // takes the place of "group", and the seconds appear on the damage page alone. 5500 ms are
    // rounded up to 6s.
    const struct {
        const char* what;
        u8 incoming, squad, mask;
        u32 last_ms;
        u16 page;
        const char* title;
    } cases[] = {
        {"the damage page", 0, 0, 0, 0, 0, "Damage"},
        {"taken", 1, 0, 0, 0, 0, "Damage taken"},
        {"the squad's fight", 0, 1, 0, 0, 0, "Damage (group)"},
        {"events excluded", 0, 0, 1, 0, 0, "Damage (excl)"},
        {"the last seconds, rounded up", 0, 0, 0, 5500, 0, "Damage (6s)"},
        {"all of them", 1, 1, 1, 5500, 0, "Damage taken (group excl 6s)"},
        {"a page of the fight", 0, 1, 0, 0, 7, "Cleanses (group)"},
        {"a normalized page", 0, 1, 1, 0, 15, "Cleanses (normalized excl)"},
        {"no seconds on other pages", 0, 0, 0, 5500, 7, "Cleanses"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        o->incoming = c.incoming;
        o->squad_fight = c.squad;
        d->exclude_mask = c.mask;
        o->last_ms = c.last_ms;
        o->page = c.page;
        present();
        // The toolkit takes a window's identity from "###" onwards, so the visible title can
        // change from frame to frame while the window stays the same one.
        EXPECT_EQ(std::string(panel->title), std::string(c.title) + "###chcli0");
    }
    // The template follows directly; without the default title it stands alone.
    o->squad_fight = 0;
    d->exclude_mask = 0;
    o->last_ms = 0;
    o->page = 7;
    // The blank at the start is part of the template: nothing is put between the default title and
    // it. @6 is the page's total, here the one row's 3 cleanses.
    snprintf(o->title_template_pve, 32, " @6 total");
    present();
    EXPECT_STREQ(panel->title, "Cleanses 3 total###chcli0");
    o->no_default_title = 1;
    present();
    EXPECT_STREQ(panel->title, " 3 total###chcli0");
    cs->map_restricted = 1;
    present();
    // With the default title off as well, only the identity is left, which the window still needs.
    EXPECT_STREQ(panel->title, "###chcli0") << "a restricted map shows no template";
    cs->map_restricted = 0;
}

TEST_F(AreaWindow, TheBodysMessages)
{
    frames(2);
    EXPECT_NE(logged_present().find("No players in range"), std::string::npos);
    cs->map_restricted = 1;
    // A row is there to be drawn, so the missing "Alpha" shows that the restricted map holds it
    // back and not an empty list.
    row(player("Alpha"), 100);
    std::string text = logged_present();
    EXPECT_NE(text.find("Simulation disabled"), std::string::npos) << text;
    EXPECT_EQ(text.find("Alpha"), std::string::npos) << text;
    cs->map_restricted = 0;
}

TEST_F(AreaWindow, AnonymousModeShowsOnlySelfByName)
{
    AgentRecord* me = local_player("Myself", 78);
    row(player("Alpha"), 300);
    row(me, 200);
    // Alpha has the larger total, so a name missing from the log is not due to its rank.
    o->anonymous = 1;
    frames(2);
    std::string text = logged_present();
    EXPECT_NE(text.find("Myself"), std::string::npos) << text;
    EXPECT_EQ(text.find("Alpha"), std::string::npos) << text;
    agent_remove(me);
}

TEST_F(AreaWindow, TheCloseButtonHidesTheWindowOnThisMapKind)
{
    cs->map_pve = 0;
    cs->map_wvw = 1;
    ((u8*)&panel->visible)[PANEL_WVW_BYTE] = 1;
    // The window was made visible for PvE only, so this map kind's byte had to be set before it
    // could be drawn.
    frames(3);
    ImGuiWindow* w = ImGui::FindWindowByName(panel->title);
    ASSERT_NE(w, nullptr);
    ImVec2 at;
    // The toolkit's close button has its own label, hashed with the window's ID as seed. The
    // search runs along the middle of the title bar.
    ASSERT_TRUE(find_in_row(w, ImHashStr("#CLOSE", 0, w->ID), w->Pos.y + w->TitleBarHeight() / 2, &at));
    click(at);
    EXPECT_EQ(((u8*)&panel->visible)[PANEL_WVW_BYTE], 0);
    EXPECT_EQ(((u8*)&panel->visible)[PANEL_PVE_BYTE], 1) << "the other map kind keeps it";
    // With the window's style for the title bar there is no close button.
    ((u8*)&panel->visible)[PANEL_WVW_BYTE] = 1;
    // The first click cleared the visible byte, so it is set again before this. The second click
    // goes to the same spot, where the button used to be, and must change nothing.
    o->title_in_window_style = 1;
    frames(2);
    click(at);
    EXPECT_EQ(((u8*)&panel->visible)[PANEL_WVW_BYTE], 1);
}

TEST_F(AreaWindow, TheListHoldsItsRowsWithoutScrolling)
{
    // The bar of a row is a pixel taller than the row: ten rows of ten
    // shown must not need a scroll bar.
    for (int i = 0; i < 10; i++)
        row(player(("Player " + std::to_string(i)).c_str()), 100 + i);
    // Two more columns, so the height is also checked with their cells in the rows.
    o->profession_text_column = 1;
    o->combat_time_column = 1;
    frames(4);
    ImGuiWindow* list = nullptr;
    for (ImGuiWindow* w : GImGui->Windows) {
        // The list is a child window. The toolkit puts the parent's name before the child's and an
        // ID behind it, so only a part of the name can be matched.
        if (strstr(w->Name, "###chcli0/###areaplist"))
            list = w;
    }
    ASSERT_NE(list, nullptr);
    // The largest scroll offset is the height by which the content exceeds the view; 0 means that
    // everything fits.
    EXPECT_EQ(list->ScrollMax.y, 0) << "content " << list->ContentSize.y << " in " << list->Size.y;
    EXPECT_FALSE(list->ScrollbarY);
}

TEST_F(AreaWindow, TheWindowIsOnThePicture)
{
    row(player("Alpha"), 300);
    row(player("Bravo"), 100);
    frames(4);
    int x0 = (int)panel->position[0], y0 = (int)panel->position[1];
    int x1 = x0 + (int)panel->size[0], y1 = y0 + (int)panel->size[1];
    // With a window that has hardly any size, the pixel count below would say nothing about its
    // content.
    ASSERT_GT(panel->size[0], 100);
    EXPECT_GT(game.changed_pixels(x0, y0, x1, y1), 500u) << "the window's region";
    // Starts 20 px away from the lower right corner, so that the window's own edge isn't counted.
    EXPECT_EQ(game.changed_pixels(x1 + 20, y1 + 20, 640, 480), 0u) << "outside it";
}

} // namespace

