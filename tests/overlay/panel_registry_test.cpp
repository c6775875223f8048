/*
 * Drives the registry of overlay windows without a renderer: windows are created, found, drawn,
 * toggled, closed and released, and their records and lists are checked after each step. Most
 * tests use draw callbacks that note what was called in what order, while one runs real ImGui
 * frames. present_count serves as the frame number, so a window that was drawn is not drawn again
 * until next_frame raises it. The registry is new for each test, but MainState, CombatState and
 * the callback table are shared by the process, so SetUp resets what the tests depend on.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <cstring>
#include <string>
#include <vector>
#include "combat/agent.h"
#include "combat/combat_state.h"
#include "foundation/heap.h"
#include "foundation/main_state.h"
#include "imgui.h"
#include "overlay/panel_registry.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_imgui.h"

namespace {

// What the draw callbacks saw, in order.
std::vector<std::string> drawn;
// Runs parallel to drawn: element i is the ui_allowed value given to window drawn[i], so the two
// must be cleared together.
std::vector<u32> drawn_ui;
// Copies the name into a string of its own, because a window's name is freed when the window is
// released.
void record_draw(PanelRecord* p, u32 ui_allowed, u32)
{
    drawn.push_back(p->name);
    drawn_ui.push_back(ui_allowed);
}

struct Registry : testing::Test {
    PanelRegistry r;
    MainState* ms = main_state_get();
    SettingsBlock saved_settings;
    void SetUp() override
    {
        // The settings are process-wide and some tests change them; TearDown puts this copy back.
        saved_settings = ms->settings;
        ms->settings_file_path = nullptr;
        ms->present_count = 100;
        // This table outlives a test. Callbacks left in it could make the fixed windows draw in
        // tests that expect only their own.
        memset(panel_callbacks, 0, sizeof panel_callbacks);
        panel_registry_construct(&r);
        drawn.clear();
        drawn_ui.clear();
        // With neither map kind set, opening a numbered window switches nothing; tests that need a
        // kind set it themselves.
        combat_state_get()->map_pve = combat_state_get()->map_wvw = 0;
    }
    void TearDown() override { ms->settings = saved_settings; }
    // A set-up whose window is drawn whatever the visibility settings say, since always_draw is 1;
    // VisibilitySettingsDecideWhatIsDrawn changes that flag on the record.
    PanelSetup plain(u32 visible = 1, u32 closable = 0, u32 disposable = 0)
    {
        PanelSetup s = {};
        s.callbacks.draw = record_draw;
        s.visible = visible;
        s.closable = closable;
        s.disposable = disposable;
        s.always_draw = 1;
        return s;
    }
    void next_frame() { ms->present_count++; }
};

TEST_F(Registry, FixedWindowsInTheirOrderWithTheirFlags)
{
    const char* names[] = { "options", "dps", "skills", "metrics", "squad", "log" };
    for (u32 id = 0; id < 6; id++) {
        PanelRecord* p = panel_by_id(&r, id);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->name, names[id]);
        // Id and name must lead to the same record, not just to equal ones.
        EXPECT_EQ(panel_find(&r, names[id]), p);
        EXPECT_EQ(p->position[0], -1000.0f);
        EXPECT_EQ(p->size[0], 0.0f);
        EXPECT_STREQ(p->anchor_window, "");
    }
    PanelRecord* options = panel_find(&r, "options");
    EXPECT_EQ(options->visible, 1u);
    EXPECT_TRUE(options->always_draw && options->closable);
    EXPECT_TRUE(panel_find(&r, "log")->always_draw);
    EXPECT_FALSE(panel_find(&r, "dps")->closable);
    EXPECT_EQ(panel_find(&r, "error"), nullptr);
    EXPECT_EQ(panel_by_id(&r, 40), nullptr);
}

// Names need not be unique, and a null set-up is accepted. A lookup by name therefore gives the
// latest window, and an older one is reached only through its id or pointer.
TEST_F(Registry, FindReturnsTheNewestOfTwoNames)
{
    panel_create(&r, "twin", nullptr);
    PanelRecord* newer = panel_create(&r, "twin", nullptr);
    EXPECT_EQ(panel_find(&r, "twin"), newer);
}

TEST_F(Registry, ToggleAndCloseFirst)
{
    PanelRecord p = {};
    // The low byte of 0x100 is 0, so the window counts as closed and the toggle opens it. It
    // writes a plain 1, not 0x101: the other bytes are lost.
    p.visible = 0x100;
    panel_toggle(&p);
    EXPECT_EQ(p.visible, 1u);
    panel_toggle(&p);
    EXPECT_EQ(p.visible, 0u);

    PanelSetup closable = plain(1, 1);
    PanelRecord* a = panel_create(&r, "a", &closable);
    PanelRecord* b = panel_create(&r, "b", &closable);
    // One window is closed per call, the newest first: b, then a.
    EXPECT_EQ(panel_close_first(&r), 1u);
    EXPECT_EQ(b->visible, 0u);
    EXPECT_EQ(a->visible, 1u);
    EXPECT_EQ(panel_close_first(&r), 1u);
    EXPECT_EQ(a->visible, 0u);
    // The options window is open and closable, but nothing draws it yet:
    // the key is not spent on a window nobody sees.
    PanelRecord* options = panel_find(&r, "options");
    options->draw = nullptr;
    EXPECT_EQ(panel_close_first(&r), 0u);
    EXPECT_NE(options->visible, 0u);
    options->draw = record_draw;
    EXPECT_EQ(panel_close_first(&r), 1u);
    EXPECT_EQ(options->visible, 0u);
    EXPECT_EQ(panel_close_first(&r), 0u);
}

TEST_F(Registry, OptionsBlocksAreExtendedNeverShrunk)
{
    PanelRecord* p = panel_create(&r, "w", nullptr);
    u8* block = panel_params(p, 4);
    memcpy(block, "\x01\x02\x03\x04", 4);
    // Growing from 4 to 12 bytes keeps the first four and zeroes the rest. The returned pointer
    // takes the place of the earlier one.
    block = panel_params(p, 12);
    EXPECT_EQ(p->params_size, 12u);
    EXPECT_EQ(memcmp(block, "\x01\x02\x03\x04\0\0\0\0\0\0\0\0", 12), 0);
    // A smaller request gives the same block and leaves params_size at 12, so options stored
    // further back survive.
    EXPECT_EQ(panel_params(p, 6), block);
    EXPECT_EQ(p->params_size, 12u);
}

// A window being made on another thread is in the pool before its callbacks
// are set: no walk may see it until it is published, and a window without a
// draw callback is passed over.
TEST_F(Registry, AWindowIsLiveOnlyOnceItsCallbacksAreSet)
{
    PanelRecord* p = panel_reserve(&r, "late");
    EXPECT_EQ(p->in_use, 0u);
    EXPECT_EQ(panel_find(&r, "late"), nullptr);
    // With its id in a list the walk does come upon the record, so it is the unpublished state
    // that keeps it from being drawn.
    panel_list_add(r.areastats_list, p->id);
    panel_draw_walk(&r, 1, 0);
    EXPECT_TRUE(drawn.empty());

    PanelSetup s = plain();
    panel_publish(p, &s);
    next_frame();
    panel_draw_walk(&r, 1, 0);
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0], "late");

    panel_create(&r, "no callback", nullptr)->always_draw = 1;
    next_frame();
    panel_draw_walk(&r, 1, 0); // must not call through null
    // Two in all: "late" once in each of its two frames, and nothing for the window without a
    // callback.
    EXPECT_EQ(drawn.size(), 2u);
}

TEST_F(Registry, AreaStatsFirstInNumberOrderThenNewestFirstOncePerFrame)
{
    PanelSetup s = plain();
    for (u32 kind : { PANEL_AREASTATS, PANEL_AREABUFFS, PANEL_OPTIONS, PANEL_LOG })
        panel_set_callbacks(&r, kind, record_draw, nullptr, nullptr);
    // Opened as 2 and then 0, so the expected order comes about only through panel_lists_sort.
    panel_open_areastats(&r, 2);
    panel_open_areastats(&r, 0);
    panel_open_areabuffs(&r, 0);
    panel_create(&r, "extra", &s);
    panel_lists_sort(&r);
    // always_draw makes the result independent of the current settings. The chcli windows still
    // have visible at 0, so being drawn means the callback is called, even for a closed window.
    for (const char* n : { "chcli0", "chcli2", "bufftable0" })
        panel_find(&r, n)->always_draw = 1;
    panel_draw_walk(&r, 1, 0);
    // The Area Stats windows come first by number, then the others from newest to oldest: extra,
    // bufftable0, and the fixed log before options. The other fixed windows have no callback and
    // are passed over.
    std::vector<std::string> expected = { "chcli0", "chcli2", "extra", "bufftable0", "log", "options" };
    EXPECT_EQ(drawn, expected);
    panel_draw_walk(&r, 1, 0); // same frame: nothing again
    EXPECT_EQ(drawn.size(), expected.size());
}

TEST_F(Registry, VisibilitySettingsDecideWhatIsDrawn)
{
    struct Case {
        // The two combat settings act differently. hide_in_combat takes the ui permission away, so
        // a window with always_draw is still called but is given 0. show_in_combat only skips the
        // call outside combat, so when always_draw_windows forces the call the window is given 1.
        u32 hide_in_combat, show_in_combat, always_draw_windows, window_always, ui, combat;
        bool drawn;
        u32 ui_given;
    } cases[] = {
        { 0, 0, 0, 0, 1, 0, true, 1 },  { 0, 0, 0, 0, 0, 0, false, 0 }, { 1, 0, 0, 0, 1, 1, false, 0 },
        { 1, 0, 0, 1, 1, 1, true, 0 },  { 1, 0, 0, 0, 1, 0, true, 1 },  { 0, 1, 0, 0, 1, 0, false, 1 },
        { 0, 1, 0, 0, 1, 1, true, 1 },  { 0, 0, 1, 0, 0, 0, true, 0 },  { 0, 1, 1, 0, 1, 0, true, 1 },
    };
    PanelSetup s = plain();
    PanelRecord* p = panel_create(&r, "w", &s);
    for (const Case& c : cases) {
        ms->settings.hide_in_combat = c.hide_in_combat;
        ms->settings.show_in_combat = c.show_in_combat;
        ms->settings.always_draw_windows = c.always_draw_windows;
        p->always_draw = c.window_always;
        drawn.clear();
        drawn_ui.clear();
        // Each row needs its own frame, or the once-per-frame rule could hide a draw.
        next_frame();
        panel_draw(&r, p, c.ui, c.combat);
        ASSERT_EQ(drawn.size(), c.drawn ? 1u : 0u) << c.hide_in_combat << c.show_in_combat << c.always_draw_windows
                                                   << c.window_always << c.ui << c.combat;
        // ui_given counts only in rows that draw; in the others nothing was recorded to compare it
        // with.
        if (c.drawn) {
            EXPECT_EQ(drawn_ui[0], c.ui_given);
        }
    }
}

TEST_F(Registry, NumberedWindowsToggleByMapKind)
{
    CombatState* cs = combat_state_get();
    PanelRecord* p = panel_open_areastats(&r, 2);
    EXPECT_STREQ(p->name, "chcli2");
    EXPECT_EQ(p->visible, 0u); // nothing shown on creation
    // The shown number is one above the index: index 2 is window 3.
    EXPECT_EQ(panel_window_number(p), 3u);
    EXPECT_GE(p->params_size, 324u);
    EXPECT_EQ(p->data_size, 33672u);
    EXPECT_TRUE(panel_list_contains(r.areastats_list, p->id));

    EXPECT_EQ(panel_open_areastats(&r, 2), p); // neither map kind: the switch does nothing
    EXPECT_EQ(p->visible, 0u);
    panel_toggle_areastats(&r, 2); // the hotkey: PvE byte
    // visible keeps one flag per byte: the second for PvE, the third for WvW. The steps below go
    // from 0x100 to 0x10100 when WvW is switched on, back to 0x100 when it is switched off, and to
    // 0 when PvE is.
    EXPECT_EQ(p->visible, 0x100u);
    cs->map_wvw = 1;
    panel_open_areastats(&r, 2);
    EXPECT_EQ(p->visible, 0x10100u);
    panel_toggle_areastats(&r, 2);
    EXPECT_EQ(p->visible, 0x100u);
    cs->map_wvw = 0, cs->map_pve = 1;
    panel_open_areastats(&r, 2);
    EXPECT_EQ(p->visible, 0u);

    panel_toggle_areabuffs(&r, 1); // a missing window is made, shown nowhere
    PanelRecord* b = panel_find(&r, "bufftable1");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->visible, 0u);
    EXPECT_EQ(panel_window_number(b), 2u);
    u8* pve_byte;
    // The data block holds a pointer straight to the PvE byte inside the record, so the record
    // must stay at its address while the block is in use.
    memcpy(&pve_byte, b->data + AREABUFFS_DATA_PVE_BYTE, 8);
    EXPECT_EQ(pve_byte, (u8*)&b->visible + 1);
    u64 rebuilt = 12345;
    memcpy(b->data + AREABUFFS_DATA_LAST_REBUILD, &rebuilt, 8);
    // Opening a window that exists also sets its last rebuild back to 0, and since map_pve is
    // still 1 it switches the PvE byte on.
    panel_open_areabuffs(&r, 1);
    memcpy(&rebuilt, b->data + AREABUFFS_DATA_LAST_REBUILD, 8);
    EXPECT_EQ(rebuilt, 0u);
    EXPECT_EQ(b->visible, 0x100u);
}

// Sorting moves the ids between list slots: a window that removed "its" slot
// would take another window's id out of the list.
TEST_F(Registry, ListEntriesAreRemovedByValueAfterSorting)
{
    u32 third = panel_open_areastats(&r, 2)->id;
    u32 first = panel_open_areastats(&r, 0)->id;
    u32 second = panel_open_areastats(&r, 1)->id;
    // The slot's address stays good across the sort, but the id stored in it does not.
    void* slot_of_third = block_pool_at(r.areastats_list, 0);
    panel_lists_sort(&r);
    std::vector<u32> order;
    BlockPoolWalk walk;
    for (auto* e = (u32*)block_pool_first(r.areastats_list, &walk); e; e = (u32*)block_pool_next(r.areastats_list, &walk))
        order.push_back(*e);
    EXPECT_EQ(order, (std::vector<u32>{ first, second, third }));
    EXPECT_NE(*(u32*)slot_of_third, third); // the slot now holds another id

    EXPECT_EQ(panel_list_remove(r.areastats_list, third), 1);
    EXPECT_FALSE(panel_list_contains(r.areastats_list, third));
    EXPECT_TRUE(panel_list_contains(r.areastats_list, first));
    EXPECT_TRUE(panel_list_contains(r.areastats_list, second));
    // Removing an id that is no longer there returns 0 and does nothing else.
    EXPECT_EQ(panel_list_remove(r.areastats_list, third), 0);
}

TEST_F(Registry, HookErrorsWindowIsMadeOnce)
{
    PanelRecord* h = panel_open_hookerr(&r);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->visible & 1, 1u);
    EXPECT_TRUE(h->always_draw && h->not_persisted);
    // Closed by hand first, so the second call has to show the same record again and not merely
    // return it.
    h->visible = 0;
    EXPECT_EQ(panel_open_hookerr(&r), h);
    EXPECT_EQ(h->visible & 1, 1u);
}

// The release: close callback now, strings freed now, blocks 10 s later with
// the copy, which must not point at the freed strings.
struct Released {
    volatile LONG closed, released;
    // Starts as 1 rather than null, so a null seen later must have been written by on_release.
    char* name_seen = (char*)1;
    char* title_seen = (char*)1;
    char* anchor_seen = (char*)1;
    u8 params_byte, data_byte;
} released;

// The name is still readable here: the close callback runs before the strings are freed.
void on_close(PanelRecord* p)
{
    InterlockedIncrement(&released.closed);
    EXPECT_STREQ(p->name, "detail");
}

void on_release(PanelRecord* copy)
{
    released.name_seen = copy->name;
    released.title_seen = copy->title;
    released.anchor_seen = copy->anchor_window;
    released.params_byte = copy->params[0];
    released.data_byte = copy->data[0];
    // Counted last, because the test waits for this counter and then reads the fields set above
    // it.
    InterlockedIncrement(&released.released);
}

TEST_F(Registry, ClosedDisposableWindowIsReleasedAndItsBlocksOutliveIt)
{
    PanelSetup s = plain(1, 1, 1);
    s.callbacks.close = on_close;
    s.callbacks.release = on_release;
    PanelRecord* p = panel_create(&r, "detail", &s);
    u32 id = p->id;
    strcpy(p->title, "title###detail");
    panel_params(p, 4)[0] = 0xAB;
    u8* data = panel_data(p, 8);
    data[0] = 0xCD;
    panel_draw(&r, p, 1, 0);
    EXPECT_EQ(panel_find(&r, "detail"), p); // open: drawn, kept

    // Clearing visible releases nothing by itself. The next panel_draw notices the closed
    // disposable window, calls its close callback and takes it out of the lookups.
    p->visible = 0;
    next_frame();
    panel_draw(&r, p, 1, 0);
    EXPECT_EQ(released.closed, 1);
    EXPECT_EQ(panel_find(&r, "detail"), nullptr);
    EXPECT_EQ(panel_by_id(&r, id), nullptr);
    // The free record keeps its id while its name is gone, so code that walks the records has to
    // check in_use before it reads a name.
    EXPECT_EQ(p->id, id);
    EXPECT_EQ(p->name, nullptr);
    EXPECT_EQ(data[0], 0xCD); // still there for readers that took it
    EXPECT_EQ(released.released, 0);

    PanelRecord* again = panel_create(&r, "detail", &s); // the slot comes back with its id
    EXPECT_EQ(again, p);
    EXPECT_EQ(again->id, id);
    // Keeps the window in the reused slot from being released in its turn.
    again->disposable = 0;

    // The limit of 60 s leaves ample room for the 10 s delay. The callback is given a copy, so the
    // new window in the same slot does not alter what it sees.
    ASSERT_TRUE(wait_until([] { return released.released == 1; }, 60000));
    EXPECT_EQ(released.name_seen, nullptr);
    EXPECT_EQ(released.title_seen, nullptr);
    EXPECT_EQ(released.anchor_seen, nullptr);
    EXPECT_EQ(released.params_byte, 0xAB);
    EXPECT_EQ(released.data_byte, 0xCD);
}

TEST_F(Registry, CallbacksSetLaterReachTheFixedWindows)
{
    panel_find(&r, "log")->visible = 1;
    panel_draw_walk(&r, 1, 0);
    EXPECT_TRUE(drawn.empty());
    panel_set_callbacks(&r, PANEL_LOG, record_draw, nullptr, nullptr);
    next_frame();
    panel_draw_walk(&r, 1, 0);
    EXPECT_EQ(drawn, (std::vector<std::string>{ "log" }));
    // The callback table is shared by the process, so the entry is cleared again.
    panel_set_callbacks(&r, PANEL_LOG, nullptr, nullptr, nullptr);
}

TEST_F(Registry, TitleCountdownsRunDownOncePerFrame)
{
    r.names_in_titles = 2;
    r.numbers_in_titles = 1;
    // present_count stays the same through all three walks, so the counters go down per walk. The
    // names go 2, 1, 0 and stay at 0 on the third walk instead of wrapping round.
    panel_draw_walk(&r, 1, 0);
    EXPECT_EQ(r.names_in_titles, 1u);
    EXPECT_EQ(r.numbers_in_titles, 0u);
    panel_draw_walk(&r, 1, 0);
    panel_draw_walk(&r, 1, 0);
    EXPECT_EQ(r.names_in_titles, 0u);
}

// The walk as the frame driver runs it, inside toolkit frames without a
// renderer: windows begin and end, and a window closed by its close button is
// gone from the next frame's draw lists.
void toolkit_window(PanelRecord* p, u32, u32)
{
    // ImGui builds the window's identity from the part after "###", so the text shown before it
    // can change without making another window.
    snprintf(p->title, PANEL_TEXT_BYTES, "%s###%s", "shown", p->name);
    bool open = (p->visible & 1) != 0;
    if (!open)
        return;
    ImGui::SetNextWindowSize(ImVec2(120, 80));
    // Begin sets open to false when the close button is pressed. End must follow whatever Begin
    // returns.
    ImGui::Begin(p->title, &open);
    ImGui::TextUnformatted(p->name);
    ImGui::End();
    if (!open)
        p->visible = 0;
}

TEST_F(Registry, DrawWalkInToolkitFrames)
{
    ImGui::CreateContext();
    test_imgui_prepare(ImVec2(800, 600));
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1.0f / 60;

    PanelSetup s = {};
    s.callbacks.draw = toolkit_window;
    s.visible = 1;
    s.closable = 1;
    s.disposable = 1;
    s.always_draw = 1;
    panel_create(&r, "first", &s);
    panel_create(&r, "second", &s);
    // Runs one whole frame and returns its number of draw lists. The walk must lie between
    // NewFrame and Render, as windows can be begun only there.
    auto frame = [&] {
        next_frame();
        ImGui::NewFrame();
        panel_draw_walk(&r, 1, 0);
        ImGui::Render();
        return ImGui::GetDrawData()->CmdListsCount;
    };
    int both = frame();
    // ImGui may add lists of its own, so only a lower bound is certain; the later check compares
    // against this count instead of a fixed number.
    EXPECT_GE(both, 2);
    EXPECT_EQ(panel_close_first(&r), 1u); // Escape: the newer one
    frame();                              // drawn closed once more: released
    EXPECT_EQ(panel_find(&r, "second"), nullptr);
    EXPECT_NE(panel_find(&r, "first"), nullptr);
    EXPECT_EQ(frame(), both - 1);
    ImGui::DestroyContext();
}

} // namespace

namespace {

// Neither 1 nor 2 is a value the checks expect, so a fill callback that was never called cannot
// pass for one that was.
PanelRecord* fill_source = (PanelRecord*)1;
u32 fill_new = 2, fills;
void record_fill(PanelRecord*, AgentRecord*, PanelRecord* source, PanelRecord*, u32 is_new)
{
    fill_source = source;
    fill_new = is_new;
    fills++;
}

TEST_F(Registry, DetailsWindowPerAgent)
{
    // The fill callback is a global, not part of the registry, so the test sets it back to null at
    // the end.
    panel_detail_fill = record_fill;
    auto* agent = (AgentRecord*)heap_alloc(sizeof(AgentRecord));
    combat_state_get()->refresh_request = 0;
    PanelRecord* d = panel_open_detail(&r, agent, nullptr, nullptr);
    EXPECT_EQ(fill_source, nullptr); // no Area Stats window: no options taken
    EXPECT_EQ(fill_new, 1u);
    EXPECT_STREQ(d->name, "detail");
    // The agent points back at its window; the second call must return that window instead of
    // making another.
    EXPECT_EQ(agent->details_window, d);
    EXPECT_TRUE(d->visible && d->closable && d->not_persisted && d->disposable && d->in_use);
    EXPECT_EQ(d->data_size, 1104u);
    EXPECT_TRUE(panel_list_contains(r.details_list, d->id));
    EXPECT_EQ(combat_state_get()->refresh_request, 1u);

    PanelRecord* areastats = panel_open_areastats(&r, 0);
    EXPECT_EQ(panel_open_detail(&r, agent, nullptr, nullptr), d); // again: the same window
    // Now that an Area Stats window exists it is handed over as the source, and is_new is 0
    // because the window was already there.
    EXPECT_EQ(fill_source, areastats);
    EXPECT_EQ(fill_new, 0u);
    EXPECT_EQ(block_pool_count(r.details_list), 1u);
    panel_detail_fill = nullptr;
    heap_free(agent);
}

} // namespace

namespace {

// Runs on eight threads at once, 1600 calls in all. Looking for the window and making it must act
// as one step, or two threads could both find none and make one each.
DWORD WINAPI open_hookerr_often(void* registry)
{
    for (int i = 0; i < 200; i++)
        panel_open_hookerr((PanelRegistry*)registry);
    return 0;
}

TEST_F(Registry, ErrorLinesFromManyThreadsMakeOneHookErrorsWindow)
{
    HANDLE threads[8];
    for (HANDLE& t : threads)
        t = CreateThread(nullptr, 0, open_hookerr_often, &r, 0, nullptr);
    // The threads use the fixture's registry, so all of them must have ended before it is counted
    // or destroyed.
    WaitForMultipleObjects(8, threads, TRUE, INFINITE);
    for (HANDLE t : threads)
        CloseHandle(t);
    u32 count = 0;
    BlockPoolWalk walk;
    // Walks the whole pool because panel_find stops at the newest match and would hide a
    // duplicate. in_use is tested before strcmp, since a released record has a null name.
    for (auto* p = (PanelRecord*)block_pool_first(r.panels, &walk); p; p = (PanelRecord*)block_pool_next(r.panels, &walk))
        count += p->in_use && !strcmp(p->name, "hookerr");
    EXPECT_EQ(count, 1u);
}

} // namespace
