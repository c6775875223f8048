// The log and hook-errors windows' listing rules on a real MessageLog: text
// and kind filters, the line limit and drawing order, the repair of the
// options, the errors channel's name, the list following new lines only from
// its end, and a frame in which another thread holds the MessageLog lock,
// which lists nothing.
#include <gtest/gtest.h>
#include <windows.h>
#include <cstring>
#include <string>
#include <vector>
#include "host/main_state.h"
#include "imgui.h"
#include "imgui_internal.h"
#include "overlay/log_window.h"
#include "overlay/panel_registry.h"
#include "overlay/string_table.h"

namespace {

using Lines = std::vector<std::string>;

// The callback for log_list_lines: user is the Lines to fill, and each text is copied, so the
// result stays valid when the log changes later.
void collect(const MessageLine* line, void* user)
{
    static_cast<Lines*>(user)->push_back(line->text);
}

// Rules tests work on the process-wide log and settings, so SetUp resets both before each test.
// The zeroed params hide no kind until a test sets a byte.
struct LogRules : testing::Test {
    MessageLog* log = msglog_get();
    MainState* ms = main_state_get();
    u8 params[LOG_PARAMS_BYTES] = {};

    void SetUp() override
    {
        ms->settings.suppress_logging = 0;
        ms->settings.log_to_file = 0;
        ms->settings_file_path = nullptr;
        msglog_errors_added = nullptr; // no registry behind these
        msglog_construct(log);         // empty channels for every test
    }
    // The text goes in as an argument of "%s", so a percent sign in it is not taken for a format.
    // The kind is set only after the line was added, and not at all when no line came back.
    MessageLine* add(u32 channel, const char* text, u32 kind = MSGLOG_KIND_UNSET)
    {
        MessageLine* line = msglog_add_line(log, channel, "%s", text);
        if (line)
            line->kind = kind;
        return line;
    }
    // Runs one listing and returns its texts in drawing order. By default kind 0 is let through,
    // the oldest line comes first and the hide bytes are the fixture's params. Each call also
    // checks that the returned count equals the number of callbacks.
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
    // With 8 lines and a limit of 5 the first three drop out: the newest five are chosen first and
    // then drawn in ascending order.
    EXPECT_EQ(list(MSGLOG_ENGINE, 5), (Lines{"line 4", "line 5", "line 6", "line 7", "line 8"}));
    EXPECT_EQ(list(MSGLOG_ENGINE, 100).size(), 8u);
    EXPECT_TRUE(list(MSGLOG_ENGINE, -1).empty());
    EXPECT_TRUE(list(MSGLOG_ENGINE, 0).empty());
    // newest_first changes only the order: the same two newest lines, 7 and 8, come out as 8, 7.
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
    // An empty filter lets everything through, just as a null one does.
    EXPECT_EQ(list(MSGLOG_ENGINE, 100, "").size(), 3u);
    // The limit counts matching lines only.
    EXPECT_EQ(list(MSGLOG_ENGINE, 1, "squad"), (Lines{"squad: combat stopped"}));
}

TEST_F(LogRules, KindFiltersHideOnlyTheirEventKinds)
{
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
    // Bytes 8 to 19 are set. The line added without a kind and those of kinds 0 and 12 have no
    // hide byte, so these three stay listed.
    memset(params + 8, 1, 12); // every hide byte, and the unused 16 and 18
    EXPECT_EQ(list(MSGLOG_COMBAT_LOCAL, 100), (Lines{"plain", "kind zero", "kind twelve"}));
    memset(params, 0, sizeof params);
    // Bytes 9 and 11 take out three of the nine lines: activation (2) and cancel (10) share byte
    // 9, and buffapply (4) has byte 11.
    params[9] = 1; // activations: kinds 2 and 10
    params[11] = 1;
    EXPECT_EQ(list(MSGLOG_COMBAT_LOCAL, 100),
              (Lines{"plain", "statechange", "defiance", "crowdcontrol", "kind zero", "kind twelve"}));
    // The filter text matches the line, so only the zero passed for kind0 can keep it out.
    EXPECT_TRUE(list(MSGLOG_COMBAT_LOCAL, 100, "kind zero", 0).empty()) << "kind 0 kept out on request";
}

TEST_F(LogRules, KindsMapToTheirHideBytes)
{
    // Indexed by kind. The bytes run on from 8 for kind 1 but skip 16 and 18, kind 10 shares byte
    // 9 with kind 2, and -1 means that no byte hides the kind.
    const int bytes[] = {-1, 8, 9, 10, 11, 12, 13, 14, 15, 17, 9, 19, -1};
    for (u32 kind = 0; kind < sizeof bytes / sizeof bytes[0]; kind++)
        EXPECT_EQ(log_kind_hide_byte(kind), bytes[kind]) << kind;
    EXPECT_EQ(log_kind_hide_byte(MSGLOG_KIND_UNSET), -1);
}

TEST_F(LogRules, AWalkStopsAtALineWithEmptyText)
{
    add(MSGLOG_ENGINE, "old");
    add(MSGLOG_ENGINE, "");
    add(MSGLOG_ENGINE, "new");
    // The walk runs from the newest line backwards: it takes "new", ends at the empty text and
    // never reaches "old".
    EXPECT_EQ(list(MSGLOG_ENGINE, 100), (Lines{"new"}));
}

TEST_F(LogRules, WhileAnotherThreadHoldsTheLockNothingIsListed)
{
    add(MSGLOG_ENGINE, "first");
    add(MSGLOG_ENGINE, "second");
    // Lives on the test's stack and is used by the thread, so the test has to wait for the
    // thread's end before it returns.
    struct Holder {
        MessageLog* log;
        HANDLE held, release;
    } h = {log, CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    // A writer in the middle of an addition holds the lock just so.
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
            auto* h = static_cast<Holder*>(p);
            // This has to happen on a second thread: a critical section lets its owner enter
            // again, so a lock taken by the test's own thread would not stop the listing.
            EnterCriticalSection(&h->log->lock);
            SetEvent(h->held);
            WaitForSingleObject(h->release, INFINITE);
            LeaveCriticalSection(&h->log->lock);
            return 0;
        },
        &h, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // The listing may start only once the lock is really held; otherwise it could win the race and
    // return both lines.
    ASSERT_EQ(WaitForSingleObject(h.held, 60000), WAIT_OBJECT_0);
    // The listing has to give up rather than wait: the lock is let go only after this call
    // returns, so a blocking listing would hang here.
    EXPECT_TRUE(list(MSGLOG_ENGINE, 100).empty());
    SetEvent(h.release);
    // Once the thread has ended the lock is free again, and the same listing finds both lines: the
    // skipped one lost nothing.
    ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(list(MSGLOG_ENGINE, 100), (Lines{"first", "second"}));
    CloseHandle(thread);
    CloseHandle(h.held);
    CloseHandle(h.release);
}

TEST_F(LogRules, TheHookErrorsListingIsNewestFirstAndAtMostAHundred)
{
    for (int i = 1; i <= 120; i++)
        add(MSGLOG_ERRORS, ("error " + std::to_string(i)).c_str());
    // 120 lines with room for 100 leave errors 21 to 120, and newest first puts 120 at the front.
    Lines shown = list(MSGLOG_ERRORS, HOOKERR_LINES, nullptr, 0, 1, nullptr);
    ASSERT_EQ(shown.size(), 100u);
    EXPECT_EQ(shown.front(), "error 120");
    EXPECT_EQ(shown.back(), "error 21");
}

TEST_F(LogRules, RepairOfTheLimitAndTheChannel)
{
    // Value-initialised, so that every channel name but the two set below is null.
    LogWindowData* data = new LogWindowData{};
    data->channel_names[0] = "combat local";
    data->channel_names[3] = "engine";
    // A limit of 0 becomes 100 and one above 2048 becomes 2040, while 2048 itself and the negative
    // -3 stay. Channel 3 has a name and is kept; 2, 9, 10 and 200 fall back to channel 0.
    const struct {
        i32 lines, repaired;
        u8 channel, shown;
    } cases[] = {
        {0, 100, 3, 3},      {2048, 2048, 0, 0}, {2049, 2040, 9, 0},
        {-3, -3, 10, 0},     {5, 5, 200, 0},     {1, 1, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        // The line limit is the first four bytes of the options block. It is copied in and out
        // because the block is a plain byte array.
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

// Adds the panel registry to the log of LogRules. The order matters: the base SetUp empties the
// log, then the registry is built, and only then can the channels be named, since the names are
// kept in the "log" panel's data.
struct LogWindows : LogRules {
    PanelRegistry* registry = panel_registry_get();
    void SetUp() override
    {
        LogRules::SetUp();
        string_table_fill_defaults();
        // The callback table is global and outlives a test, so entries from an earlier registry
        // are cleared before the new one is built.
        memset(panel_callbacks, 0, sizeof panel_callbacks);
        panel_registry_construct(registry);
        log_window_name_channels(ms);
    }
    // Looks the panel up anew at each call and gives null when the registry has no "log" panel.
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
    // Channels beyond the five names listed here are null, and the loop requires that they have no
    // name yet.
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
    // No frame is drawn between this line and the checks, so adding the line must itself name the
    // channel.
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
    // With no name for this channel the frame has to fall back to channel 0, whose line is added
    // next.
    p[LOG_PARAM_CHANNEL] = MSGLOG_ERRORS; // not named yet
    add(MSGLOG_COMBAT_LOCAL, "a line");
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(800, 600);
    io.IniFilename = nullptr;
    unsigned char* pixels;
    int w, h;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    for (int frame = 0; frame < 2; frame++) {
        ImGui::NewFrame();
        log_window_draw(panel, 1, 0);
        // EndFrame is enough, as nothing here uses the draw data that Render would prepare.
        ImGui::EndFrame();
    }
    // p and panel point into the registry and not into ImGui, so they can still be read after the
    // context is gone.
    ImGui::DestroyContext(context);
    i32 lines;
    memcpy(&lines, p, sizeof lines);
    EXPECT_EQ(lines, 100);
    EXPECT_EQ(p[LOG_PARAM_CHANNEL], 0);
    EXPECT_GT(panel->size[0], 0.0f);
}

} // namespace

namespace {

// The message list's child window of the last frame.
ImGuiWindow* message_child()
{
    // Searches for a part of the name because ImGui builds a child window's full name from its
    // parent's name, the given name and an ID.
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (strstr(w->Name, "logmessages"))
            return w;
    return nullptr;
}

// Draws the log window on the engine channel in a display too low for the list, so that the child
// window has something to scroll.
struct LogScrolling : LogWindows {
    ImGuiContext* context = nullptr;
    PanelRecord* panel = nullptr;
    void SetUp() override
    {
        LogWindows::SetUp();
        context = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(800, 300); // the list cannot show 60 lines
        io.IniFilename = nullptr;
        unsigned char* pixels;
        int w, h;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        panel = panel_find(registry, "log");
        panel->visible = 1;
        // Naming the channels in the base SetUp has to come first: an unnamed channel would be set
        // back to 0 by the first frame.
        panel_params(panel, LOG_PARAMS_BYTES)[LOG_PARAM_CHANNEL] = MSGLOG_ENGINE;
    }
    void TearDown() override { ImGui::DestroyContext(context); }
    void lines(int n)
    {
        for (int i = 0; i < n; i++)
            add(MSGLOG_ENGINE, "a line of the engine channel");
    }
    // Several frames are needed after a change, because ImGui learns the size of a window's
    // contents in one frame and uses it for the scroll range in the next.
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
    // Guards the next check: with nothing to scroll, both values would be 0 and equal without any
    // following.
    ASSERT_GT(child->ScrollMax.y, 0.0f);
    EXPECT_EQ(child->Scroll.y, child->ScrollMax.y) << "starts at the end";
    f32 before = child->ScrollMax.y;
    lines(10);
    frames(3);
    EXPECT_GT(child->ScrollMax.y, before);
    EXPECT_EQ(child->Scroll.y, child->ScrollMax.y) << "followed the new lines";
    ImGui::SetScrollY(child, 20.0f); // the user scrolled up, as the mouse wheel does it
    lines(10);
    frames(3);
    // The 10 lines added meanwhile made the list longer, yet the view keeps its distance from the
    // top, because it was no longer at the end.
    EXPECT_EQ(child->Scroll.y, 20.0f);
}

TEST_F(LogScrolling, WithAutoScrollOffNewLinesDoNotMoveTheView)
{
    // Set before the first frame, so the view never jumps to the end and stays at the top.
    panel_params(panel, LOG_PARAMS_BYTES)[LOG_PARAM_AUTOSCROLL_OFF] = 1;
    lines(60);
    frames(4);
    ImGuiWindow* child = message_child();
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->Scroll.y, 0.0f);
}

} // namespace
