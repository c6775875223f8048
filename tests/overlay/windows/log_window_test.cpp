// The log and hook-errors windows' listing rules on a real MessageLog: text
// and kind filters, the line limit and drawing order, the repair of the
// options, the errors channel's name, the list following new lines only from
// its end, a frame in which another thread holds the MessageLog lock,
// which lists nothing, and the mouse on both windows: channel clicks and
// hovers, the kind checkboxes, the hook-errors menu.
#include <gtest/gtest.h>
#include <windows.h>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "foundation/appearance.h"
#include "foundation/main_state.h"
#include "imgui.h"
#include "imgui_internal.h"
#include "overlay/windows/log_window.h"
#include "overlay/panel_registry.h"
#include "overlay/string_table.h"
#include "tests/support/test_game_window.h"
#include "tests/support/test_imgui.h"

namespace {

using Lines = std::vector<std::string>;

// Called by log_list_lines for each listed line. The text is copied into a string of its own, so
// the result does not depend on the line once the listing is over.
void collect(const MessageLine* line, void* user)
{
    static_cast<Lines*>(user)->push_back(line->text);
}

// The log and the main state are shared by the whole process, so each test starts from a reset of
// both; only the option bytes belong to the fixture itself.
struct LogRules : testing::Test {
    MessageLog* log = msglog_get();
    MainState* ms = main_state_get();
    // The window's options as raw bytes: a 32-bit line limit in the first four, the hide bytes
    // from 8 to 19, and the shown channel at LOG_PARAM_CHANNEL.
    u8 params[LOG_PARAMS_BYTES] = {};

    void SetUp() override
    {
        ms->settings.suppress_logging = 0;
        ms->settings.log_to_file = 0;
        ms->settings_file_path = nullptr;
        msglog_errors_added = nullptr; // no registry behind these
        msglog_construct(log);         // empty channels for every test
    }
    // The text goes through "%s" so that a percent sign in it is not taken for a format. The kind
    // is set on the finished line, and a null return means that no line was added.
    MessageLine* add(u32 channel, const char* text, u32 kind = MSGLOG_KIND_UNSET)
    {
        MessageLine* line = msglog_add_line(log, channel, "%s", text);
        if (line)
            line->kind = kind;
        return line;
    }
    // A null `hide` falls back to `params`, so a test filters by setting bytes there. Besides
    // returning the texts, the helper checks in each listing that the returned count equals the
    // number of callbacks.
    Lines list(u32 channel, i32 limit, const char* filter = nullptr, u32 kind0 = 1, u32 newest_first = 0,
               const u8* hide = nullptr)
    {
        LogListRules rules = {channel, limit, filter, hide ? hide : params, kind0, newest_first};
        Lines out;
        u32 n = log_list_lines(log, &rules, collect, &out);
        EXPECT_EQ(n, out.size());
        return out;
    }
};

TEST_F(LogRules, TheLimitTakesTheNewestLinesDrawnOldestFirst)
{
    for (int i = 1; i <= 8; i++)
        add(MSGLOG_ENGINE, ("line " + std::to_string(i)).c_str());
    EXPECT_EQ(list(MSGLOG_ENGINE, 5), (Lines{"line 4", "line 5", "line 6", "line 7", "line 8"}));
    EXPECT_EQ(list(MSGLOG_ENGINE, 100).size(), 8u);
    // Neither a limit of 0 nor a negative one means "no limit" to the listing. It is
    // log_params_repair that turns a stored 0 into 100.
    EXPECT_TRUE(list(MSGLOG_ENGINE, -1).empty());
    EXPECT_TRUE(list(MSGLOG_ENGINE, 0).empty());
    EXPECT_EQ(list(MSGLOG_ENGINE, 2, nullptr, 1, 1), (Lines{"line 8", "line 7"}));
    EXPECT_TRUE(list(MSGLOG_COMBAT_LOCAL, 5).empty()) << "a channel without lines";
}

TEST_F(LogRules, FilterTextIsACaseSensitiveSubstring)
{
    add(MSGLOG_ENGINE, "squad: combat started");
    add(MSGLOG_ENGINE, "evtc: saved");
    add(MSGLOG_ENGINE, "squad: combat stopped");
    EXPECT_EQ(list(MSGLOG_ENGINE, 100, "combat"), (Lines{"squad: combat started", "squad: combat stopped"}));
    EXPECT_TRUE(list(MSGLOG_ENGINE, 100, "Combat").empty());
    EXPECT_TRUE(list(MSGLOG_ENGINE, 100, "nothing like it").empty());
    // An empty filter text matches everything, just as no filter does.
    EXPECT_EQ(list(MSGLOG_ENGINE, 100, "").size(), 3u);
    // The limit counts matching lines only.
    EXPECT_EQ(list(MSGLOG_ENGINE, 1, "squad"), (Lines{"squad: combat stopped"}));
}

TEST_F(LogRules, KindFiltersHideOnlyTheirEventKinds)
{
    // Added without a kind, so the line keeps MSGLOG_KIND_UNSET and no hide byte applies to it.
    // That is not the same as kind 0, which has a switch of its own in the rules.
    add(MSGLOG_COMBAT_LOCAL, "plain");
    add(MSGLOG_COMBAT_LOCAL, "statechange", 1);
    add(MSGLOG_COMBAT_LOCAL, "activation", 2);
    add(MSGLOG_COMBAT_LOCAL, "cancel", 10);
    add(MSGLOG_COMBAT_LOCAL, "buffapply", 4);
    add(MSGLOG_COMBAT_LOCAL, "defiance", 9);
    add(MSGLOG_COMBAT_LOCAL, "crowdcontrol", 11);
    add(MSGLOG_COMBAT_LOCAL, "kind zero", 0);
    add(MSGLOG_COMBAT_LOCAL, "kind twelve", 12);
    EXPECT_EQ(list(MSGLOG_COMBAT_LOCAL, 100).size(), 9u);
    memset(params + 8, 1, 12); // every hide byte, and the unused 16 and 18
    EXPECT_EQ(list(MSGLOG_COMBAT_LOCAL, 100), (Lines{"plain", "kind zero", "kind twelve"}));
    // The bytes set above have to go first, or they would still hide the kinds this part expects
    // to see.
    memset(params, 0, sizeof params);
    params[9] = 1; // activations: kinds 2 and 10
    // Byte 11 hides kind 4. Together with the two kinds of byte 9, three of the nine lines
    // disappear and six remain.
    params[11] = 1;
    EXPECT_EQ(list(MSGLOG_COMBAT_LOCAL, 100),
              (Lines{"plain", "statechange", "defiance", "crowdcontrol", "kind zero", "kind twelve"}));
    EXPECT_TRUE(list(MSGLOG_COMBAT_LOCAL, 100, "kind zero", 0).empty()) << "kind 0 kept out on request";
}

TEST_F(LogRules, KindsMapToTheirHideBytes)
{
    // Indexed by kind, with -1 for a kind that cannot be hidden. Kinds 2 and 10 share byte 9,
    // while bytes 16 and 18 belong to no kind, so the numbers do not simply run on: kind 8 has
    // byte 15 and kind 9 has byte 17.
    const int bytes[] = {-1, 8, 9, 10, 11, 12, 13, 14, 15, 17, 9, 19, -1};
    for (u32 kind = 0; kind < sizeof bytes / sizeof bytes[0]; kind++)
        EXPECT_EQ(log_kind_hide_byte(kind), bytes[kind]) << kind;
    EXPECT_EQ(log_kind_hide_byte(MSGLOG_KIND_UNSET), -1);
}

TEST_F(LogRules, AWalkStopsAtALineWithEmptyText)
{
    // The walk goes from the newest line back and takes an empty text for the end of the channel.
    // It meets "new", then the empty line, and does not reach "old" although the limit of 100
    // leaves room.
    add(MSGLOG_ENGINE, "old");
    add(MSGLOG_ENGINE, "");
    add(MSGLOG_ENGINE, "new");
    EXPECT_EQ(list(MSGLOG_ENGINE, 100), (Lines{"new"}));
}

// Another thread in the middle of adding a line: it holds the MessageLog
// lock from construction until release().
struct WriterHoldingTheLock {
    MessageLog* log;
    // Both events are manual-reset and start unsignalled. Once set they stay set, so holding() and
    // release() can be called more than once.
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE released = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = nullptr;
    explicit WriterHoldingTheLock(MessageLog* log) : log(log)
    {
        // The thread gets a pointer to this object, which therefore must stay in place until the
        // thread has ended. The events are member initialisers, so they exist before the thread
        // can use them.
        thread = CreateThread(
            nullptr, 0,
            [](void* p) -> DWORD {
                auto* w = static_cast<WriterHoldingTheLock*>(p);
                // Entered and left on the same thread, because a critical section may only be left
                // by its owner. `held` is signalled after the lock is taken, so whoever has seen
                // it knows that the lock is in other hands.
                EnterCriticalSection(&w->log->lock);
                SetEvent(w->held);
                WaitForSingleObject(w->released, INFINITE);
                LeaveCriticalSection(&w->log->lock);
                return 0;
            },
            this, 0, nullptr);
    }
    // Has to be checked before a test relies on the lock. It is false when the thread could not be
    // created or has not taken the lock within a minute.
    bool holding() { return thread && WaitForSingleObject(held, 60000) == WAIT_OBJECT_0; }
    // Returns after the thread has ended, and with that after it has left the lock. A second call
    // is harmless: the event is already set and an ended thread's handle stays signalled.
    bool release()
    {
        SetEvent(released);
        return thread && WaitForSingleObject(thread, 60000) == WAIT_OBJECT_0;
    }
    // Also runs when a failed ASSERT leaves the test early, so the lock does not stay taken for
    // the tests that follow. The handles are closed after the wait, since the thread still uses
    // the event until then.
    ~WriterHoldingTheLock()
    {
        release();
        if (thread)
            CloseHandle(thread);
        CloseHandle(held);
        CloseHandle(released);
    }
};

TEST_F(LogRules, WhileAnotherThreadHoldsTheLockNothingIsListed)
{
    add(MSGLOG_ENGINE, "first");
    add(MSGLOG_ENGINE, "second");
    {
        // The lock has to be held by a different thread: a critical section lets its owner enter
        // again, so holding it on this one would not keep the listing out.
        WriterHoldingTheLock writer(log);
        ASSERT_TRUE(writer.holding());
        // Calls log_list_lines directly instead of list(), whose check of the count against the
        // collected lines would fail on LOG_LIST_BUSY.
        LogListRules rules = {MSGLOG_ENGINE, 100, nullptr, params, 1, 0};
        Lines out;
        EXPECT_EQ(log_list_lines(log, &rules, collect, &out), (u32)LOG_LIST_BUSY);
        EXPECT_TRUE(out.empty());
        ASSERT_TRUE(writer.release());
    }
    // Shows that the refused listing took nothing away: once the writer is gone, both lines are
    // there.
    EXPECT_EQ(list(MSGLOG_ENGINE, 100), (Lines{"first", "second"}));
}

TEST_F(LogRules, TheHookErrorsListingIsNewestFirstAndAtMostAHundred)
{
    // 120 lines against a limit of 100 leave out the twenty oldest, so the listing runs from 120
    // down to 21. Kind 0 is left out as well, but these lines have an unset kind and stay.
    for (int i = 1; i <= 120; i++)
        add(MSGLOG_ERRORS, ("error " + std::to_string(i)).c_str());
    Lines shown = list(MSGLOG_ERRORS, HOOKERR_LINES, nullptr, 0, 1, nullptr);
    ASSERT_EQ(shown.size(), 100u);
    EXPECT_EQ(shown.front(), "error 120");
    EXPECT_EQ(shown.back(), "error 21");
}

TEST_F(LogRules, RepairOfTheLimitAndTheChannel)
{
    // Zero-initialised, so all channels but 0 and 3 have a null name and count as not showable.
    LogWindowData* data = new LogWindowData{};
    data->channel_names[0] = "combat local";
    data->channel_names[3] = "engine";
    // A limit of 0 becomes 100 and 2049 becomes 2040, while 2048 and the negative limit are kept.
    // Channel 3 has a name and stays; channel 2 exists but has none, so it falls back to 0, as do
    // the larger numbers.
    const struct {
        i32 lines, repaired;
        u8 channel, shown;
    } cases[] = {
        {0, 100, 3, 3},      {2048, 2048, 0, 0}, {2049, 2040, 9, 0},
        {-3, -3, 10, 0},     {5, 5, 200, 0},     {1, 1, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        // The limit is copied in and out bytewise because it lies in an array of bytes.
        memcpy(params, &c.lines, sizeof c.lines);
        params[LOG_PARAM_CHANNEL] = c.channel;
        log_params_repair(params, data);
        i32 lines;
        memcpy(&lines, params, sizeof lines);
        EXPECT_EQ(lines, c.repaired);
        EXPECT_EQ(params[LOG_PARAM_CHANNEL], c.shown);
    }
    delete data;
}

struct LogWindows : LogRules {
    PanelRegistry* registry = panel_registry_get();
    void SetUp() override
    {
        // The base comes first because it rebuilds the log and clears the callback for new errors.
        // Run last, it would undo any connection made by the steps below.
        LogRules::SetUp();
        string_table_fill_defaults();
        memset(panel_callbacks, 0, sizeof panel_callbacks);
        // Links the hook-errors window to the log window: when the former opens, the errors
        // channel gets its name.
        panel_hookerr_opened = log_window_name_errors_channel;
        panel_registry_construct(registry);
        // Needs the registry built above, since the channel names are kept in the data of its
        // "log" panel.
        log_window_name_channels(ms);
    }
    // Null when the registry has no log panel, so tests that use it assert on it first.
    LogWindowData* data()
    {
        PanelRecord* p = panel_find(registry, "log");
        return p ? (LogWindowData*)panel_data(p, sizeof(LogWindowData)) : nullptr;
    }
};

TEST_F(LogWindows, ChannelsAreNamedAtStartAndTheErrorsChannelByItsFirstLine)
{
    LogWindowData* d = data();
    ASSERT_NE(d, nullptr);
    // The list is shorter than the array, and the remaining entries are null. Those are the
    // channels that must still be without a name at the start, the errors channel among them.
    const char* expected[MSGLOG_CHANNELS] = {"combat local", "combat area (self)", "combat area (squad)", "engine",
                                             "extension"};
    for (u32 i = 0; i < MSGLOG_CHANNELS; i++) {
        SCOPED_TRACE(i);
        if (expected[i])
            EXPECT_STREQ(d->channel_names[i], expected[i]);
        else
            EXPECT_EQ(d->channel_names[i], nullptr);
    }
    EXPECT_EQ(d->channel_hovered, (u64)LOG_NO_CHANNEL);
    // This one line sets off the whole chain: the hook-errors window opens, and its opening names
    // the channel.
    add(MSGLOG_ERRORS, "error: something");
    ASSERT_NE(d->channel_names[MSGLOG_ERRORS], nullptr);
    EXPECT_STREQ(d->channel_names[MSGLOG_ERRORS], "errors");
    PanelRecord* hookerr = panel_find(registry, "hookerr");
    ASSERT_NE(hookerr, nullptr);
    EXPECT_TRUE(hookerr->visible & 1);
}

TEST_F(LogWindows, AFrameRepairsTheOptionsAndListsTheChosenChannel)
{
    PanelRecord* panel = panel_find(registry, "log");
    ASSERT_NE(panel, nullptr);
    panel->visible = 1;
    u8* p = panel_params(panel, LOG_PARAMS_BYTES);
    // A channel without a name cannot be shown, so drawing has to move the choice back to channel
    // 0.
    p[LOG_PARAM_CHANNEL] = MSGLOG_ERRORS; // not named yet
    add(MSGLOG_COMBAT_LOCAL, "a line");
    ImGuiContext* context = test_imgui_context(ImVec2(800, 600));
    for (int frame = 0; frame < 2; frame++) {
        ImGui::NewFrame();
        log_window_draw(panel, 1, 0);
        ImGui::EndFrame();
    }
    // No ASSERT stands between creating the context and this line, so it is destroyed on each
    // path. The checks below read only the panel and its options.
    ImGui::DestroyContext(context);
    i32 lines;
    memcpy(&lines, p, sizeof lines);
    // 100 is what the repair makes of a stored limit of 0, and a size above 0 shows that the
    // window was laid out and its size written back to the panel.
    EXPECT_EQ(lines, 100);
    EXPECT_EQ(p[LOG_PARAM_CHANNEL], 0);
    EXPECT_GT(panel->size[0], 0.0f);
}

} // namespace

namespace {

// The message list's child window of the last frame.
ImGuiWindow* message_child()
{
    // Searched by a part of the name because ImGui builds a child window's full name from the
    // parent's name, the child's own and an id. The result is null until the list has been drawn
    // once.
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (strstr(w->Name, "logmessages"))
            return w;
    return nullptr;
}

struct LogScrolling : LogWindows {
    ImGuiContext* context = nullptr;
    PanelRecord* panel = nullptr;
    void SetUp() override
    {
        LogWindows::SetUp();
        context = test_imgui_context(ImVec2(800, 300)); // the list cannot show 60 lines
        panel = panel_find(registry, "log");
        panel->visible = 1;
        // The engine channel was named in LogWindows::SetUp. Without a name, the first frame's
        // repair would switch back to channel 0 and the list would stay empty.
        panel_params(panel, LOG_PARAMS_BYTES)[LOG_PARAM_CHANNEL] = MSGLOG_ENGINE;
    }
    void TearDown() override { ImGui::DestroyContext(context); }
    void lines(int n)
    {
        for (int i = 0; i < n; i++)
            add(MSGLOG_ENGINE, "a line of the engine channel");
    }
    // Tests draw several frames at a time because ImGui measures a window's content in one frame
    // and uses the size in the next, and a requested scroll position likewise takes effect when
    // the window is begun again.
    void frames(int n)
    {
        for (int i = 0; i < n; i++) {
            ImGui::NewFrame();
            log_window_draw(panel, 1, 0);
            ImGui::EndFrame();
        }
    }
};

TEST_F(LogScrolling, AtTheEndTheViewFollowsNewLinesScrolledUpItStays)
{
    lines(60);
    frames(4);
    ImGuiWindow* child = message_child();
    ASSERT_NE(child, nullptr);
    // Without room to scroll, the start and the end would be the same place and the checks below
    // would prove nothing.
    ASSERT_GT(child->ScrollMax.y, 0.0f);
    EXPECT_EQ(child->Scroll.y, child->ScrollMax.y) << "starts at the end";
    f32 before = child->ScrollMax.y;
    lines(10);
    frames(3);
    // The end itself has to move, or a view that merely stood still would pass for one that
    // followed.
    EXPECT_GT(child->ScrollMax.y, before);
    EXPECT_EQ(child->Scroll.y, child->ScrollMax.y) << "followed the new lines";
    ImGui::SetScrollY(child, 20.0f); // the user scrolled up, as the mouse wheel does it
    // Lines are added once more after scrolling up: the end moves away again, and this time the
    // view must stay at 20.
    lines(10);
    frames(3);
    EXPECT_EQ(child->Scroll.y, 20.0f);
}

// A frame that meets a writer lists nothing; the view the user left stays
// where it was, and one at the end keeps following.
TEST_F(LogScrolling, AFrameThatMeetsAWriterKeepsTheView)
{
    // Covers both settings of the option with the view at the end and away from it. No lines are
    // added in the loop, so the view and the scroll range have to be the same before and after the
    // busy frame.
    const struct {
        const char* what;
        u8 autoscroll_off;
        f32 scrolled_to; // below 0: left at the end
    } cases[] = {
        {"auto scroll on, scrolled up", 0, 20.0f},
        {"auto scroll off, scrolled up", 1, 20.0f},
        {"auto scroll off, at the end", 1, -1.0f},
        {"auto scroll on, at the end", 0, -1.0f},
    };
    lines(60);
    frames(4);
    ImGuiWindow* child = message_child();
    ASSERT_NE(child, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        panel_params(panel, LOG_PARAMS_BYTES)[LOG_PARAM_AUTOSCROLL_OFF] = c.autoscroll_off;
        ImGui::SetScrollY(child, c.scrolled_to < 0 ? child->ScrollMax.y : c.scrolled_to);
        // Lets the requested position take effect before it is read as the one to be kept.
        frames(2);
        f32 shown = child->Scroll.y, most = child->ScrollMax.y;
        // Keeps the cases apart: if the end were at 20 or less, "scrolled up" would be no
        // different from "at the end".
        ASSERT_GT(most, 20.0f);
        {
            WriterHoldingTheLock writer(log);
            ASSERT_TRUE(writer.holding());
            // Just one frame is drawn under the lock. It has to be drawn on this thread while the
            // writer is known to hold, hence the check before and the release after.
            frames(1);
            ASSERT_TRUE(writer.release());
        }
        // Several frames, because a view lost in the busy frame might show only once the list is
        // measured and scrolled again.
        frames(3);
        EXPECT_EQ(child->Scroll.y, shown);
        EXPECT_EQ(child->ScrollMax.y, most);
    }
    // Still at the end with auto scroll on: new lines are followed.
    f32 before = child->ScrollMax.y;
    // Relies on the order of the cases: the last one leaves auto scroll on and the view at the
    // end. A case added after it must do the same.
    lines(10);
    frames(3);
    EXPECT_GT(child->ScrollMax.y, before);
    EXPECT_EQ(child->Scroll.y, child->ScrollMax.y);
}

TEST_F(LogScrolling, WithAutoScrollOffNewLinesDoNotMoveTheView)
{
    // Set before the first frame, so the option already holds when the list first appears. The
    // view then begins at the top, where it would otherwise start at the end.
    panel_params(panel, LOG_PARAMS_BYTES)[LOG_PARAM_AUTOSCROLL_OFF] = 1;
    lines(60);
    frames(4);
    ImGuiWindow* child = message_child();
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->Scroll.y, 0.0f);
}

} // namespace

namespace {

// The mouse on the two windows in-process: channel clicks, the kind
// checkboxes and the hook-errors menu, with what a frame listed read back
// through the toolkit's text log and the toolkit's stacks checked around
// every draw.
struct LogMouse : LogWindows {
    ImGuiContext* context = nullptr;
    PanelRecord* panel = nullptr;
    // Goes together with `panel`; a test that switches to another window has to change both.
    PanelDrawCallback draw = log_window_draw;
    f32 colours[CCOL_CORE_COUNT * 4] = {};
    f32* saved_colours = nullptr;
    // Counts instead of failing at once, so that one check in TearDown covers each draw, including
    // the many made while searching for an item.
    u32 unbalanced = 0;

    void SetUp() override
    {
        LogWindows::SetUp();
        context = ImGui::CreateContext();
        test_imgui_prepare(ImVec2(800, 600));
        ImGuiIO& io = ImGui::GetIO();
        // The position by which ImGui knows that there is no mouse, so nothing is hovered until a
        // test moves it.
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
        // Core colours that tell each other apart.
        for (u32 i = 0; i < CCOL_CORE_COUNT; i++) {
            // Only red differs between the colours. Index 2 gets 0.125 and index 3 gets 0.1875,
            // far enough apart to survive the rounding to 8 bits in the vertices.
            colours[i * 4] = (f32)i / 16.0f;
            colours[i * 4 + 1] = 0.5f;
            colours[i * 4 + 2] = 0.25f;
            colours[i * 4 + 3] = 1.0f;
        }
        // The main state outlives the fixture while `colours` does not, so the old pointer is kept
        // and must be put back in TearDown.
        saved_colours = ms->colours_core;
        ms->colours_core = colours;
        panel = panel_find(registry, "log");
        panel->visible = 1;
    }
    void TearDown() override
    {
        EXPECT_EQ(unbalanced, 0u) << "draws that left the toolkit's stacks changed";
        ImGui::DestroyContext(context);
        ms->colours_core = saved_colours;
    }
    // Packs a core colour in the form vertices store it, so it can be compared directly with what
    // colours_between returns.
    ImU32 colour(u32 index) const
    {
        return ImGui::ColorConvertFloat4ToU32(
            ImVec4(colours[index * 4], colours[index * 4 + 1], colours[index * 4 + 2], colours[index * 4 + 3]));
    }
    void checked_draw() { unbalanced += !balanced_draw(panel, draw); }
    void frame()
    {
        ImGui::NewFrame();
        checked_draw();
        ImGui::EndFrame();
    }
    // What the frame's text items printed. A window's End stops logging and
    // drops an in-memory log, so the log goes to a file.
    std::string logged_frame()
    {
        std::string text = logged_frame_of([&] { checked_draw(); });
        // Words of a tagged text are items of their own: the log puts a
        // space between them on top of the text's.
        std::string squeezed;
        // Reduces each run of spaces to one, so that a tagged "a  local  line" can be searched for
        // as "a local line".
        for (char c : text)
            if (c != ' ' || squeezed.empty() || squeezed.back() != ' ')
                squeezed += c;
        return squeezed;
    }
    // Three frames: the item is first hovered with the button up, then pressed, then released, as
    // ImGui wants to see press and release in separate frames. The mouse stays at `at` afterwards,
    // so the item remains hovered.
    void click(ImVec2 at, int button = 0)
    {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = at;
        frame();
        io.MouseDown[button] = true;
        frame();
        io.MouseDown[button] = false;
        frame();
    }
    // Looked up by the current panel's title, so it follows when a test changes `panel`; null
    // before the first draw.
    ImGuiWindow* window() { return ImGui::FindWindowByName(panel->title); }
    // Moves the mouse down a column of the window until `hovered` holds.
    template <class Hovered> bool find_in_column(ImGuiWindow* w, f32 x, ImVec2* at, Hovered hovered)
    {
        // Draws a frame for each step because hovering is only decided while drawing. The first
        // hit is the item's upper edge, give or take the step of 2 pixels. When nothing is found,
        // `at` is left as it was.
        for (f32 y = w->Pos.y + 1; y < w->Pos.y + w->Size.y; y += 2) {
            ImGui::GetIO().MousePos = ImVec2(x, y);
            frame();
            if (hovered()) {
                *at = ImVec2(x, y);
                return true;
            }
        }
        return false;
    }
    // The colours of the vertices the window drew between two heights.
    std::vector<ImU32> colours_between(ImGuiWindow* w, f32 top, f32 bottom)
    {
        // Reads the draw list of the last frame, so the state to be checked must have been drawn
        // already. Both heights are included, and what child windows draw is in lists of their
        // own.
        std::vector<ImU32> found;
        for (const ImDrawVert& v : w->DrawList->VtxBuffer)
            if (v.pos.y >= top && v.pos.y <= bottom)
                found.push_back(v.col);
        return found;
    }
};

TEST_F(LogMouse, AClickedChannelIsShownAndTheHoveredOneIsWhite)
{
    add(MSGLOG_COMBAT_LOCAL, "a local line");
    add(MSGLOG_ENGINE, "an engine line");
    frame();
    std::string text = logged_frame();
    // Channel 0 is the one shown from the start, so the local line is listed and the engine line
    // is not.
    EXPECT_NE(text.find("a local line"), std::string::npos);
    EXPECT_EQ(text.find("an engine line"), std::string::npos);
    EXPECT_NE(text.find("statechange"), std::string::npos) << "the kind filters of a combat channel";

    ImGuiWindow* w = window();
    ASSERT_NE(w, nullptr);
    LogWindowData* d = data();
    ImVec2 at;
    // A little inside the left padding, where the column crosses the channel names.
    f32 column = w->Pos.x + w->WindowPadding.x + 9;
    ASSERT_TRUE(find_in_column(w, column, &at, [&] { return d->channel_hovered == MSGLOG_ENGINE; }));
    EXPECT_TRUE(d->hovered_this_frame);
    // The name's extent, and its colour once the hover of the last frame shows.
    f32 bottom = at.y;
    // Goes down one pixel at a time until the hover leaves the name. At the break the mouse is at
    // bottom + 1, so `bottom` is the last height still on the name.
    for (;; bottom++) {
        ImGui::GetIO().MousePos.y = bottom + 1;
        frame();
        if (d->channel_hovered != MSGLOG_ENGINE)
            break;
    }
    // The loop ended below the name, so the mouse goes back. The first frame records the hover
    // again and the second draws the colour that follows from it.
    ImGui::GetIO().MousePos = at;
    frame();
    frame();
    std::vector<ImU32> drawn = colours_between(w, at.y - 1, bottom + 1);
    ASSERT_FALSE(drawn.empty());
    for (ImU32 c : drawn)
        EXPECT_EQ(c, colour(CCOL_WHITE));
    EXPECT_EQ(panel_params(panel, LOG_PARAMS_BYTES)[LOG_PARAM_CHANNEL], MSGLOG_COMBAT_LOCAL) << "hovering picks none";

    click(at);
    EXPECT_EQ(panel_params(panel, LOG_PARAMS_BYTES)[LOG_PARAM_CHANNEL], MSGLOG_ENGINE);
    // Moving the mouse away must also reset the stored hover, or the clicked channel would stay
    // white instead of turning to the shown channel's colour.
    ImGui::GetIO().MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    text = logged_frame();
    EXPECT_EQ(d->channel_hovered, (u64)LOG_NO_CHANNEL);
    EXPECT_NE(text.find("an engine line"), std::string::npos);
    EXPECT_EQ(text.find("a local line"), std::string::npos);
    EXPECT_EQ(text.find("statechange"), std::string::npos) << "no kind filters for the engine channel";
    // The shown channel, no longer hovered, is light white.
    frame();
    drawn = colours_between(w, at.y - 1, bottom + 1);
    ASSERT_FALSE(drawn.empty());
    for (ImU32 c : drawn)
        EXPECT_EQ(c, colour(CCOL_LWHITE));
}

TEST_F(LogMouse, EachKindCheckboxSetsItsHideByte)
{
    // One line of a kind that gets hidden and one that does not, to check the effect on the list
    // when the buffapply box has its turn.
    add(MSGLOG_COMBAT_LOCAL, "a buffapply line", 4);
    add(MSGLOG_COMBAT_LOCAL, "a statechange line", 1);
    frame();
    frame();
    ImGuiWindow* w = window();
    ASSERT_NE(w, nullptr);
    u8* p = panel_params(panel, LOG_PARAMS_BYTES);
    // Each label with the byte it must set. Kinds 6 and 8, with bytes 13 and 15, are not among
    // these boxes.
    const struct {
        const char* label;
        int byte;
    } boxes[] = {{"statechange", 8},  {"activation", 9},   {"buffremove", 10},     {"buffapply", 11},
                 {"buffdamage", 12},  {"strikedamage", 14}, {"defiancedamage", 17}, {"crowdcontrol", 19}};
    // Rebuilds the checkbox ids the way ImGui does: the table's id is hashed from the window's,
    // and each label from the table's. If the boxes moved into another id scope, the search below
    // would find none.
    ImGuiID table = ImHashStr("###tblogmain", 0, w->ID);
    for (const auto& b : boxes) {
        SCOPED_TRACE(b.label);
        ImGuiID id = ImHashStr(b.label, 0, table);
        ImVec2 at;
        ASSERT_TRUE(find_in_column(w, w->Pos.x + w->WindowPadding.x + 6, &at, [&] { return GImGui->HoveredId == id; }));
        click(at);
        // The expected options are all 0 but for the limit and this one byte. This compares the
        // full block, so it also catches a box that sets a second byte or changes the channel, and
        // it needs the previous box to have been set back.
        u8 expected[LOG_PARAMS_BYTES] = {};
        memcpy(expected, p, 4); // the line limit
        expected[b.byte] = 1;
        EXPECT_EQ(memcmp(p, expected, sizeof expected), 0) << "only its byte";
        if (b.byte == 11) {
            // Takes the mouse off the box, so that the logged frame shows the list without any
            // hover.
            ImGui::GetIO().MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
            std::string text = logged_frame();
            EXPECT_EQ(text.find("a buffapply line"), std::string::npos);
            EXPECT_NE(text.find("a statechange line"), std::string::npos);
        }
        // `at` is still on the same box, and the second click brings the byte back to 0, which the
        // next round's comparison relies on.
        click(at);
        EXPECT_EQ(p[b.byte], 0) << "ticked again";
    }
}

TEST_F(LogMouse, TheHookErrorsMenuShowsOldMessages)
{
    // Replaces the fixture's log panel, so window() and the draw check work on the hook-errors
    // window from here on.
    panel = panel_open_hookerr(registry);
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(panel->visible & 0xFF);
    draw = hookerr_window_draw;
    // Kind 0 is what marks an old message for this window. The line added next keeps the unset
    // kind and is shown from the start.
    add(MSGLOG_ERRORS, "an old message", 0);
    add(MSGLOG_ERRORS, "a new error");
    frame();
    std::string text = logged_frame();
    EXPECT_NE(text.find("a new error"), std::string::npos);
    EXPECT_EQ(text.find("an old message"), std::string::npos);

    ImGuiWindow* w = window();
    ASSERT_NE(w, nullptr);
    // Button 1 is the right one; the point lies inside the window, near its upper left corner.
    click(ImVec2(w->Pos.x + 40, w->Pos.y + 30), 1);
    ImGuiContext& g = *GImGui;
    ASSERT_EQ(g.OpenPopupStack.Size, 1) << "right-click opens the menu";
    ImGuiWindow* menu = g.OpenPopupStack[0].Window;
    ASSERT_NE(menu, nullptr);
    // The menu is a window of its own, so its id and not that of the hook-errors window is the
    // seed for the item's.
    ImGuiID id = ImHashStr("show old messages", 0, menu->ID);
    ImVec2 at;
    ASSERT_TRUE(find_in_column(menu, menu->Pos.x + menu->WindowPadding.x + 4, &at, [&] { return g.HoveredId == id; }));
    click(at);
    // The switch is the first byte of the panel's data, not one of its options.
    EXPECT_EQ(*panel_data(panel, 1), 1);
    // A click beside the menu closes it; the menu's own End would end the log.
    click(ImVec2(w->Pos.x + 5, w->Pos.y + w->Size.y - 5));
    ASSERT_EQ(g.OpenPopupStack.Size, 0);
    text = logged_frame();
    size_t newer = text.find("a new error"), older = text.find("an old message");
    // Both positions must be real before they are compared, since npos is the largest value and
    // would make a missing older message look correctly placed.
    ASSERT_NE(older, std::string::npos);
    ASSERT_NE(newer, std::string::npos);
    EXPECT_LT(newer, older) << "newest first";

    // Opened at the same point as before, so the menu comes up in the same place and `at` still
    // hits the item.
    click(ImVec2(w->Pos.x + 40, w->Pos.y + 30), 1);
    ASSERT_EQ(g.OpenPopupStack.Size, 1);
    click(at);
    EXPECT_EQ(*panel_data(panel, 1), 0) << "and off again";
}

} // namespace
