// The game window's procedure on a real window of the test's own: messages
// go to game_window_proc, whose game procedure is a recorder; input goes
// through the queue into a real ImGui context.
#include <gtest/gtest.h>
#include <windows.h>
#include <string>
#include <thread>
#include <vector>
#include "combat/agent.h"
#include "combat/combat_state.h"
#include "foundation/heap.h"
#include "foundation/main_state.h"
#include "imgui.h"
#include "overlay/panel_registry.h"
#include "overlay/window_proc.h"
#include "tests/support/log_capture.h"
#include "addon/startup.h"
#include "tests/support/test_imgui.h"

namespace {

struct Seen {
    UINT message;
    WPARAM wparam;
};
// Cleared by send and drain. DefWindowProcW can send further messages to the same window, so the
// message under test is the first entry, not the last.
std::vector<Seen> game_saw;

LRESULT CALLBACK recording_game_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message != WM_NCDESTROY)
        game_saw.push_back({message, wparam});
    return DefWindowProcW(window, message, wparam, lparam);
}

u32 modifiers_down = 1;
u32 fake_modifiers(MainState*)
{
    return modifiers_down;
}

// An extension that swallows every key-down.
UINT swallow_key_downs(u32, HWND, UINT message, WPARAM, LPARAM, u32* changed)
{
    if (message != WM_KEYDOWN)
        return message;
    *changed = 1;
    // The 0 is WM_NULL: with changed set, the game gets that in place of the key-down.
    return 0;
}

HWND make_window()
{
    // A class name can be registered once per process, while each test makes its own window. A
    // failed registration is tried again at the next call.
    static bool registered;
    if (!registered) {
        WNDCLASSEXW wc = {};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = game_window_proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"ostrel_wndproc_test";
        registered = RegisterClassExW(&wc) != 0;
    }
    return CreateWindowExW(0, L"ostrel_wndproc_test", L"test", WS_OVERLAPPEDWINDOW, 0, 0, 640, 480, nullptr,
                           nullptr, GetModuleHandleW(nullptr), nullptr);
}

// Sets what a finished frame would have published; the window procedure decides by these flags.
// The cursor flag is not a parameter and goes back to 0 each time.
void set_flags(u32 mouse, u32 keyboard, u32 text, u32 hovered)
{
    overlay_input_flags.wants_mouse = mouse;
    overlay_input_flags.wants_keyboard = keyboard;
    overlay_input_flags.wants_text = text;
    overlay_input_flags.item_hovered = hovered;
    overlay_input_flags.draws_cursor = 0;
}

// Builds a window, an ImGui context and a fresh registry for each test. The main state, the input
// flags, the queue and window_proc_points are shared by the process, so SetUp sets the fields the
// tests depend on and TearDown puts the settings back.
struct WindowProc : testing::Test {
    MainState* ms = main_state_get();
    PanelRegistry* registry = panel_registry_get();
    SettingsBlock saved_settings;
    HWND window = nullptr;
    ImGuiContext* context = nullptr;

    void SetUp() override
    {
        saved_settings = ms->settings;
        ms->settings_file_path = nullptr;
        ms->overlay_hidden = 0;
        ms->game_ui_state = 0;
        ms->mouse_down_eaten = 0;
        ms->key_capture_armed = 0;
        ms->extension_slot_count = 0;
        ms->present_count = 0;
        ms->state_ready = 0;
        // Cleared before the registry is constructed, so the options window comes out without
        // drawing code, which the test of the close hotkey relies on.
        memset(panel_callbacks, 0, sizeof panel_callbacks);
        panel_registry_construct(registry);
        // The keys set here all differ, so one key sets off one action unless a test changes that;
        // code 0 leaves an action without a key.
        SettingsBlock& k = ms->settings;
        k.global_mod1 = VK_SHIFT;
        k.global_mod2 = VK_MENU;
        k.global_hide = 'H';
        k.global_options = 'T';
        memset(k.global_chcli_e, 0, sizeof k.global_chcli_e);
        memset(k.global_buffs_e, 0, sizeof k.global_buffs_e);
        k.global_self = 0;
        k.global_graphs = 'V';
        k.global_selfstats = k.global_selfskills = k.global_metrics = 0;
        k.global_close = 'Q';
        k.window_fastclose = 1;
        k.clicklock_altui = 0;
        modifiers_down = 1;
        window_proc_points = WindowProcPoints{};
        window_proc_points.modifiers_held = fake_modifiers;
        set_flags(0, 0, 0, 0);

        context = test_imgui_context(ImVec2(640, 480));

        // Has to be set before make_window, because CreateWindowExW sends messages to the
        // procedure before it returns. The ImGui context comes earlier still, as drain applies the
        // queue to it.
        game_wndproc = recording_game_proc;
        window = make_window();
        ASSERT_NE(window, nullptr);
        drain();
    }
    void TearDown() override
    {
        if (window)
            DestroyWindow(window);
        // The queue outlives the test, so it is emptied while the context it is applied to still
        // exists.
        drain();
        ImGui::DestroyContext(context);
        ms->settings = saved_settings;
        ms->extension_slot_count = 0;
        window_proc_points = WindowProcPoints{};
    }
    // Empties the queue into ImGui and forgets what the game saw.
    void drain()
    {
        // One apply can leave events behind, such as the button-up of a press it has just applied,
        // so it is repeated until nothing is queued.
        while (overlay_input_queued())
            overlay_input_apply(ms);
        game_saw.clear();
    }
    // The window belongs to this thread, so SendMessageW calls the procedure directly and its
    // effects can be checked as soon as it returns.
    LRESULT send(UINT message, WPARAM wparam = 0, LPARAM lparam = 0)
    {
        game_saw.clear();
        return SendMessageW(window, message, wparam, lparam);
    }
    // The message the game got for the last send; -1 when it got none.
    long game_got() const { return game_saw.empty() ? -1 : (long)game_saw.front().message; }
    // Queued input has to be in ImGui's IO before NewFrame reads it.
    void frame()
    {
        overlay_input_apply(ms);
        ImGui::NewFrame();
        ImGui::EndFrame();
    }
};

// --- swallowing --------------------------------------------------------------------

struct SwallowCase {
    const char* what;
    UINT message;
    WPARAM wparam;
    u32 wants_mouse, wants_keyboard, wants_text, hovered;
    u32 clicklock, modifiers, ui_state, eaten_before;
    u32 fed;       // queued for ImGui
    u32 swallowed; // returned 1 and the game saw nothing
    u32 eaten_after;
};

TEST_F(WindowProc, SwallowingRules)
{
    // mouse_down_eaten remembers a button-down that the game did not get, so that its button-up is
    // kept back too; a lone button-up goes on to the game. Button-ups and key-ups are fed to ImGui
    // even where the downs are not, or a button or key could stay held there. Clicklock without
    // the modifiers, or UI state 11, lets a button-down pass to the game although a window wants
    // the mouse.
    const SwallowCase cases[] = {
        // what                          message         wp   mo kb tx hv  cl md ui ea  fed sw ea
        {"move always fed, passed on",   WM_MOUSEMOVE,    0,   0, 0, 0, 0,  0, 1, 0, 0,  1, 0, 0},
        {"click on the world",           WM_LBUTTONDOWN,  0,   0, 0, 0, 0,  0, 1, 0, 0,  0, 0, 0},
        {"click on a window",            WM_LBUTTONDOWN,  0,   1, 0, 0, 0,  0, 1, 0, 0,  1, 1, 1},
        {"click on a hovered item",      WM_RBUTTONDOWN,  0,   0, 0, 0, 1,  0, 1, 0, 0,  1, 1, 1},
        {"click while typing",           WM_MBUTTONDOWN,  0,   0, 0, 1, 0,  0, 1, 0, 0,  1, 1, 0},
        {"double-click not fed, eaten",  WM_LBUTTONDBLCLK,0,   1, 0, 0, 0,  0, 1, 0, 0,  0, 1, 1},
        {"its button-up swallowed",      WM_LBUTTONUP,    0,   0, 0, 0, 0,  0, 1, 0, 1,  1, 1, 0},
        {"a lone button-up passes",      WM_RBUTTONUP,    0,   0, 0, 0, 0,  0, 1, 0, 0,  1, 0, 0},
        {"wheel over a window",          WM_MOUSEWHEEL,   0,   1, 0, 0, 0,  0, 1, 0, 0,  1, 1, 0},
        {"wheel over the world",         WM_MOUSEWHEEL,   0,   0, 0, 0, 0,  0, 1, 0, 0,  0, 0, 0},
        {"clicklock, no modifiers",      WM_LBUTTONDOWN,  0,   1, 0, 0, 1,  1, 0, 0, 0,  0, 0, 0},
        {"clicklock with modifiers",     WM_LBUTTONDOWN,  0,   1, 0, 0, 1,  1, 1, 0, 0,  1, 1, 1},
        {"clicklock: its up still fed",  WM_LBUTTONUP,    0,   1, 0, 0, 1,  1, 0, 0, 1,  1, 1, 0},
        {"clicklock: a lone up passes",  WM_LBUTTONUP,    0,   1, 0, 0, 1,  1, 0, 0, 0,  1, 0, 0},
        {"key while a field types",      WM_KEYDOWN,      'A', 0, 1, 0, 0,  0, 1, 0, 0,  1, 1, 0},
        {"key for the game",             WM_KEYDOWN,      'A', 0, 0, 0, 0,  0, 1, 0, 0,  0, 0, 0},
        {"key-up always fed, passed on", WM_KEYUP,        'A', 0, 0, 0, 0,  0, 1, 0, 0,  1, 0, 0},
        {"character while typing",       WM_CHAR,         'a', 0, 1, 1, 0,  0, 1, 0, 0,  1, 1, 0},
        {"character for the game",       WM_CHAR,         'a', 0, 1, 0, 0,  0, 1, 0, 0,  0, 0, 0},
        {"UI state 11: click passes",    WM_LBUTTONDOWN,  0,   1, 0, 0, 1,  0, 1, 11, 0, 0, 0, 0},
        {"UI state 11: key passes",      WM_KEYDOWN,      'A', 0, 1, 0, 0,  0, 1, 11, 0, 0, 0, 0},
        {"UI state 11: button-up fed",   WM_LBUTTONUP,    0,   0, 0, 0, 0,  0, 1, 11, 1, 1, 1, 0},
        {"UI state 11: key-up fed",      WM_KEYUP,        'A', 0, 0, 0, 0,  0, 1, 11, 0, 1, 0, 0},
    };
    for (const SwallowCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts with an empty queue: a move queued behind another move replaces it and
        // would not raise the count.
        drain();
        set_flags(c.wants_mouse, c.wants_keyboard, c.wants_text, c.hovered);
        ms->settings.clicklock_altui = c.clicklock;
        modifiers_down = c.modifiers;
        ms->game_ui_state = c.ui_state;
        ms->mouse_down_eaten = c.eaten_before;
        u32 queued = overlay_input_queued();
        LRESULT result = send(c.message, c.wparam, MAKELPARAM(12, 34));
        EXPECT_EQ(overlay_input_queued() - queued, c.fed);
        if (c.swallowed) {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(game_got(), -1);
        } else {
            EXPECT_EQ(game_got(), (long)c.message);
        }
        EXPECT_EQ(ms->mouse_down_eaten, c.eaten_after);
    }
}

TEST_F(WindowProc, ClickOnAHoveredWindowFromARealFrameIsSwallowedWithItsButtonUp)
{
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(50, 50);
    // ImGui takes the hovered window from the previous frame, so the window has to have been drawn
    // before the mouse counts as over it. Publishing after Render hands the finished frame's wants
    // to the window procedure.
    for (int i = 0; i < 3; i++) {
        overlay_input_apply(ms);
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(10, 10));
        ImGui::SetNextWindowSize(ImVec2(100, 100));
        ImGui::Begin("w");
        ImGui::End();
        ImGui::Render();
        overlay_input_publish(ms);
    }
    EXPECT_EQ(overlay_input_flags.wants_mouse, 1u);
    EXPECT_EQ(send(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(50, 50)), 1);
    EXPECT_EQ(game_got(), -1);
    // Kept back through mouse_down_eaten, which the button-down before it set.
    EXPECT_EQ(send(WM_LBUTTONUP, 0, MAKELPARAM(50, 50)), 1);
    EXPECT_EQ(game_got(), -1);

    // Away from the window the next frame publishes no wants: clicks reach the game.
    io.MousePos = ImVec2(400, 400);
    overlay_input_apply(ms);
    ImGui::NewFrame();
    ImGui::Render();
    overlay_input_publish(ms);
    EXPECT_EQ(overlay_input_flags.wants_mouse, 0u);
    send(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(400, 400));
    EXPECT_EQ(game_got(), (long)WM_LBUTTONDOWN);
}

TEST_F(WindowProc, AHiddenOverlayWantsNothingOfTheGamesInput)
{
    // The last frame before the hide had the mouse over a window and a text
    // field typing: every want was published, and no frame runs while the
    // overlay is hidden to take them back.
    set_flags(1, 1, 1, 1);
    ms->overlay_hidden = 1;
    const struct {
        const char* what;
        UINT message;
        WPARAM wparam;
    } cases[] = {
        {"left click", WM_LBUTTONDOWN, MK_LBUTTON},  {"its button-up", WM_LBUTTONUP, 0},
        {"double-click", WM_LBUTTONDBLCLK, 0},       {"right click", WM_RBUTTONDOWN, MK_RBUTTON},
        {"middle click", WM_MBUTTONDOWN, 0},         {"wheel", WM_MOUSEWHEEL, MAKEWPARAM(0, 120)},
        {"key", WM_KEYDOWN, 'A'},                    {"character", WM_CHAR, 'a'},
    };
    modifiers_down = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(send(c.message, c.wparam, MAKELPARAM(50, 50)), 1);
        EXPECT_EQ(game_got(), (long)c.message);
        // A mark left here would keep the button-up that follows from the game.
        EXPECT_EQ(ms->mouse_down_eaten, 0u);
    }
    // The hide hotkey reaches the hotkeys and shows the overlay; shown, the
    // overlay takes its clicks again.
    modifiers_down = 1;
    // The wants are all still set from above. A typing text field would normally hold the hotkey
    // back, but a hidden overlay's wants do not count.
    send(WM_KEYDOWN, 'H');
    ASSERT_EQ(ms->overlay_hidden, 0);
    EXPECT_EQ(send(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(50, 50)), 1);
    EXPECT_EQ(game_got(), -1);
}

// --- input queue -------------------------------------------------------------------

TEST_F(WindowProc, InputQueuedOnAnotherThreadReachesImGuiOnlyAtTheFrameStart)
{
    ImGuiIO& io = ImGui::GetIO();
    // This thread plays the game window's, and the test's own thread plays the frame. Joining it
    // before the checks makes sure that all five events are queued, so an untouched IO then shows
    // that feeding does not write to ImGui.
    std::thread window_thread([this] {
        // The coordinates are signed 16-bit halves of lparam: -5 read as unsigned would come out
        // as 65531.
        overlay_feed_input(window, WM_MOUSEMOVE, 0, MAKELPARAM(-5, 70));
        overlay_feed_input(window, WM_KEYDOWN, 'K', 0);
        overlay_feed_input(window, WM_CHAR, 0x00E9, 0);
        // -360 is three wheel notches of 120 in one message.
        overlay_feed_input(window, WM_MOUSEWHEEL, MAKEWPARAM(0, (WORD)(-360)), 0);
        overlay_feed_input(window, WM_RBUTTONDOWN, 0, 0);
    });
    window_thread.join();
    EXPECT_FALSE(io.KeysDown['K']);
    EXPECT_FALSE(io.MouseDown[1]);
    EXPECT_EQ(io.InputQueueCharacters.Size, 0);

    overlay_input_apply(ms);
    EXPECT_EQ(io.MousePos.x, -5.0f);
    EXPECT_EQ(io.MousePos.y, 70.0f);
    EXPECT_TRUE(io.KeysDown['K']);
    ASSERT_EQ(io.InputQueueCharacters.Size, 1);
    EXPECT_EQ(io.InputQueueCharacters[0], 0x00E9);
    EXPECT_EQ(io.MouseWheel, -1.0f); // one step however far it turned
    EXPECT_TRUE(io.MouseDown[1]);
    EXPECT_EQ(overlay_input_queued(), 0u);
}

TEST_F(WindowProc, ARunOfMovesKeepsOnlyTheLatestPosition)
{
    // A move replaces the newest queued event if that is a move too, so the 300 become one. The
    // button-down keeps the last move apart from them, which leaves three events.
    for (int i = 0; i < 300; i++)
        overlay_feed_input(window, WM_MOUSEMOVE, 0, MAKELPARAM(i, 2 * i));
    overlay_feed_input(window, WM_LBUTTONDOWN, 0, 0);
    overlay_feed_input(window, WM_MOUSEMOVE, 0, MAKELPARAM(7, 8));
    EXPECT_EQ(overlay_input_queued(), 3u);
    overlay_input_apply(ms);
    EXPECT_EQ(ImGui::GetIO().MousePos.x, 7.0f);
    EXPECT_TRUE(ImGui::GetIO().MouseDown[0]);
}

TEST_F(WindowProc, AClickWithinOneFrameIsSeenDownThenUp)
{
    ImGuiIO& io = ImGui::GetIO();
    overlay_feed_input(window, WM_LBUTTONDOWN, 0, 0);
    overlay_feed_input(window, WM_LBUTTONUP, 0, 0);
    overlay_feed_input(window, WM_LBUTTONDOWN, 0, 0);
    // Each apply stops ahead of a second change to the same button and leaves the rest for the
    // next frame. ImGui looks at MouseDown once per NewFrame, so a press and release applied
    // together would go unseen. The three events here take three applies: down, up, down.
    overlay_input_apply(ms);
    EXPECT_TRUE(io.MouseDown[0]);
    overlay_input_apply(ms);
    EXPECT_FALSE(io.MouseDown[0]);
    overlay_input_apply(ms);
    EXPECT_TRUE(io.MouseDown[0]);
    EXPECT_EQ(overlay_input_queued(), 0u);
}

TEST_F(WindowProc, KeysAndButtonsHeldAcrossAFocusLossAreReleased)
{
    const struct { const char* what; UINT message; WPARAM wparam; } losses[] = {
        {"WM_KILLFOCUS", WM_KILLFOCUS, 0},
        {"WM_ACTIVATE inactive", WM_ACTIVATE, WA_INACTIVE},
    };
    ImGuiIO& io = ImGui::GetIO();
    for (const auto& loss : losses) {
        SCOPED_TRACE(loss.what);
        // Both wants are needed for the downs to be fed; otherwise they would go to the game
        // alone.
        set_flags(1, 1, 0, 0);
        send(WM_KEYDOWN, 'A');
        send(WM_LBUTTONDOWN, MK_LBUTTON);
        frame();
        frame();
        EXPECT_TRUE(io.KeysDown['A']);
        EXPECT_TRUE(io.MouseDown[0]);
        // No key-up or button-up is sent here: once the focus is gone they can go to another
        // window, so the loss itself has to release what ImGui holds.
        send(loss.message, loss.wparam);
        frame();
        EXPECT_FALSE(io.KeysDown['A']);
        EXPECT_FALSE(io.MouseDown[0]);
        // The button-down was swallowed and its button-up is not sent, so the mark would carry
        // over into the next row.
        ms->mouse_down_eaten = 0;
    }
}

TEST_F(WindowProc, AFullQueueBecomesOneReleaseOfEverything)
{
    ImGuiIO& io = ImGui::GetIO();
    // Set straight in the IO, past the queue, so no queued key-up can account for its release
    // below.
    io.KeysDown['A'] = true;
    for (int i = 0; i < 5000; i++)
        overlay_feed_input(window, WM_CHAR, 'a' + i % 26, 0);
    // The queue is bounded: far fewer than the 5000 characters remain, and applying what is left
    // lets go of the held key. A key-up dropped by a full queue would otherwise leave its key
    // stuck.
    EXPECT_LT(overlay_input_queued(), 1100u);
    drain();
    ImGui::NewFrame();
    ImGui::EndFrame();
    EXPECT_FALSE(io.KeysDown['A']);
}

// --- window state ------------------------------------------------------------------

TEST_F(WindowProc, WindowStateFollowsActivationAndSize)
{
    // A wparam of 0 is WA_INACTIVE. A minimized window counts as inactive through the same field.
    send(WM_ACTIVATE, 0);
    EXPECT_EQ(registry->window_inactive, 1u);
    send(WM_ACTIVATE, WA_ACTIVE);
    EXPECT_EQ(registry->window_inactive, 0u);
    send(WM_SIZE, SIZE_MINIMIZED);
    EXPECT_EQ(registry->window_inactive, 1u);
    // Emptied so that the values below must come from WM_SIZE. The message is sent with an lparam
    // of 0, a size of 0 x 0, so the client area has to be read from the window itself.
    registry->client = RECT{};
    send(WM_SIZE, SIZE_RESTORED);
    EXPECT_EQ(registry->window_inactive, 0u);
    RECT rect;
    GetClientRect(window, &rect);
    EXPECT_EQ(registry->client.right, rect.right);
    EXPECT_EQ(registry->client.bottom, rect.bottom);
    EXPECT_GT(registry->client.right, 0);
}

TEST_F(WindowProc, SystemCursorHiddenOverTheClientAreaWhileImGuiDrawsOne)
{
    overlay_input_flags.draws_cursor = 1;
    // The low word of lparam is the hit-test result. Returning TRUE without calling the game keeps
    // it from setting its own cursor next to ImGui's. Outside the client area, with the overlay
    // hidden or without an ImGui cursor, the message goes on to the game.
    EXPECT_EQ(send(WM_SETCURSOR, (WPARAM)window, MAKELPARAM(HTCLIENT, WM_MOUSEMOVE)), TRUE);
    EXPECT_EQ(game_got(), -1);
    send(WM_SETCURSOR, (WPARAM)window, MAKELPARAM(HTCAPTION, WM_MOUSEMOVE));
    EXPECT_EQ(game_got(), (long)WM_SETCURSOR);
    ms->overlay_hidden = 1;
    send(WM_SETCURSOR, (WPARAM)window, MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    EXPECT_EQ(game_got(), (long)WM_SETCURSOR);
    ms->overlay_hidden = 0;
    overlay_input_flags.draws_cursor = 0;
    send(WM_SETCURSOR, (WPARAM)window, MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    EXPECT_EQ(game_got(), (long)WM_SETCURSOR);
}

TEST_F(WindowProc, DestroyRunsTheGameExitOnce)
{
    LogCapture log;
    ASSERT_TRUE(log_capture_open(&log, "wndproc_exit"));
    window_proc_points.game_exit = host_game_exit;
    // The exit runs for the first window and leaves state_ready at 0. The second window is there
    // to show that another destroy does not log it again.
    ms->state_ready = 1;
    ms->present_count = 0;
    DestroyWindow(window);
    // Keeps TearDown from destroying the window a second time.
    window = nullptr;
    HWND second = make_window();
    ASSERT_NE(second, nullptr);
    DestroyWindow(second);
    std::string text = log_capture_text(&log);
    // Ended before the assertions on the text, since a failing ASSERT returns from the test at
    // once and would leave the capture open.
    log_capture_end(&log);
    size_t first = text.find("info: game exit");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("info: game exit", first + 1), std::string::npos) << text;
    EXPECT_EQ(ms->state_ready, 0u);
    window_proc_points.game_exit = nullptr;
}

TEST_F(WindowProc, KeyCaptureTakesTheNextKeyDown)
{
    ms->key_capture_armed = 1;
    // The capture waits for a key-down, so a key-up leaves it armed. With Alt held key-downs come
    // as WM_SYSKEYDOWN, which counts as well.
    send(WM_KEYUP, 'B');
    EXPECT_EQ(ms->key_capture_armed, 1u);
    send(WM_SYSKEYDOWN, 'C');
    EXPECT_EQ(ms->key_capture_armed, 0u);
    EXPECT_EQ(ms->key_capture_code, (u32)'C');
}

// --- hotkeys -----------------------------------------------------------------------

TEST_F(WindowProc, HideTogglesAndNeedsTheModifiers)
{
    send(WM_KEYDOWN, 'H');
    EXPECT_EQ(ms->overlay_hidden, 1);
    // Unlike swallowed input, a key that hit a hotkey still leads to a call of the game's
    // procedure, with WM_NULL in place of the key.
    EXPECT_EQ(game_got(), (long)WM_NULL);
    // Alt is one of the modifiers chosen in SetUp, and key-downs with Alt held arrive as this
    // message.
    send(WM_SYSKEYDOWN, 'H');
    EXPECT_EQ(ms->overlay_hidden, 0);
    modifiers_down = 0;
    send(WM_KEYDOWN, 'H');
    EXPECT_EQ(ms->overlay_hidden, 0);
    EXPECT_EQ(game_got(), (long)WM_KEYDOWN);
}

TEST_F(WindowProc, WindowHotkeysToggleTheirWindowAndShowAHiddenOverlay)
{
    SettingsBlock& k = ms->settings;
    k.global_selfstats = 'D';
    k.global_selfskills = 'K';
    k.global_metrics = 'M';
    const struct { u32 key; const char* window; } cases[] = {
        {'V', "squad"}, {'D', "dps"}, {'K', "skills"}, {'M', "metrics"}, {'T', "options"},
    };
    // The low bit of visible is what a press flips, and the windows do not all start out alike, so
    // the checks compare with the state before. The first press shows the overlay even when it
    // closes the window, as it does for options.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window);
        PanelRecord* p = panel_find(registry, c.window);
        ASSERT_NE(p, nullptr);
        u32 before = p->visible & 1;
        ms->overlay_hidden = 1;
        send(WM_KEYDOWN, c.key);
        EXPECT_EQ(p->visible & 1, before ^ 1);
        EXPECT_EQ(ms->overlay_hidden, 0);
        EXPECT_EQ(game_got(), (long)WM_NULL);
        send(WM_KEYDOWN, c.key);
        EXPECT_EQ(p->visible & 1, before);
    }
}

TEST_F(WindowProc, NumberedWindowHotkeysMakeTheirWindow)
{
    // The index in the key table is the number in the window's id, counted from 0.
    ms->settings.global_chcli_e[2] = 'J';
    ms->settings.global_buffs_e[1] = 'B';
    send(WM_KEYDOWN, 'J');
    EXPECT_NE(panel_find(registry, "chcli2"), nullptr);
    EXPECT_EQ(game_got(), (long)WM_NULL);
    send(WM_KEYDOWN, 'B');
    EXPECT_NE(panel_find(registry, "bufftable1"), nullptr);
}

TEST_F(WindowProc, SelfHotkeyOpensAndClosesTheSelectedAgentsDetails)
{
    CombatState* cs = combat_state_get();
    AgentRecord* saved_selected = cs->selected;
    AgentRecord* saved_self = cs->self;
    // Zeroed, so details_window starts out null and the hotkey has to make the window. The test
    // owns the record and frees it at the end.
    auto* agent = (AgentRecord*)heap_alloc(sizeof(AgentRecord));
    memset(agent, 0, sizeof *agent);
    ms->settings.global_self = 'S';

    cs->selected = cs->none_agent;
    cs->self = nullptr;
    send(WM_KEYDOWN, 'S'); // nobody known: nothing opens
    EXPECT_EQ(panel_find(registry, "detail"), nullptr);

    cs->selected = agent;
    ms->overlay_hidden = 1;
    send(WM_KEYDOWN, 'S');
    auto* details = (PanelRecord*)agent->details_window;
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(panel_find(registry, "detail"), details);
    EXPECT_NE(details->visible, 0u);
    EXPECT_EQ(ms->overlay_hidden, 0);
    EXPECT_EQ(game_got(), (long)WM_NULL);
    send(WM_KEYDOWN, 'S');
    EXPECT_EQ(details->visible, 0u);

    agent->details_window = nullptr;
    heap_free(agent);
    cs->selected = saved_selected;
    cs->self = saved_self;
}

TEST_F(WindowProc, CloseHotkeyAndEscapeCloseTheNewestClosableWindow)
{
    PanelRecord* options = panel_find(registry, "options");
    ASSERT_TRUE(options->visible && options->closable);
    // Without its drawing code the window is not on the screen: neither key
    // closes it, and the game gets both.
    ASSERT_EQ(options->draw, nullptr);
    send(WM_KEYDOWN, 'Q');
    EXPECT_EQ(game_got(), (long)WM_KEYDOWN);
    modifiers_down = 0;
    send(WM_KEYDOWN, VK_ESCAPE);
    EXPECT_EQ(game_got(), (long)WM_KEYDOWN);
    EXPECT_NE(options->visible, 0u);
    modifiers_down = 1;

    // An empty drawing function is enough for the window to count as being on the screen.
    options->draw = [](PanelRecord*, u32, u32) {};
    send(WM_KEYDOWN, 'Q');
    EXPECT_EQ(options->visible, 0u);
    EXPECT_EQ(game_got(), (long)WM_NULL);
    send(WM_KEYDOWN, 'Q'); // nothing left to close: the game gets the key
    EXPECT_EQ(game_got(), (long)WM_KEYDOWN);

    options->visible = 1;
    // Unlike the close hotkey, Escape works without the modifiers, but it depends on
    // window_fastclose, as the last check shows.
    modifiers_down = 0;
    send(WM_KEYDOWN, VK_ESCAPE);
    EXPECT_EQ(options->visible, 0u);
    EXPECT_EQ(game_got(), (long)WM_NULL);
    send(WM_KEYDOWN, VK_ESCAPE);
    EXPECT_EQ(game_got(), (long)WM_KEYDOWN);
    EXPECT_EQ(game_saw.front().wparam, (WPARAM)VK_ESCAPE);

    options->visible = 1;
    ms->settings.window_fastclose = 0;
    send(WM_KEYDOWN, VK_ESCAPE);
    EXPECT_EQ(options->visible, 1u);
}

TEST_F(WindowProc, SeveralHotkeysOnOneKeyAllActAndTheLastCodeDecides)
{
    PanelRecord* squad = panel_find(registry, "squad");
    ms->settings.global_graphs = 'H'; // comes after the hide toggle: shown at once
    // Both actions run on the one key-down: the hide toggle sets overlay_hidden to 1, then the
    // squad hotkey shows its window and sets it back to 0.
    send(WM_KEYDOWN, 'H');
    EXPECT_EQ(squad->visible & 1, 1u);
    EXPECT_EQ(ms->overlay_hidden, 0);
    EXPECT_EQ(game_got(), (long)WM_NULL);

    ms->settings.global_graphs = 'V';
    ms->settings.global_chcli_e[0] = 'H'; // comes before it: the hide holds
    // Here the window hotkey runs first and leaves the overlay shown, then the toggle hides it, so
    // chcli0 exists but is not seen.
    send(WM_KEYDOWN, 'H');
    EXPECT_NE(panel_find(registry, "chcli0"), nullptr);
    EXPECT_EQ(ms->overlay_hidden, 1);
}

TEST_F(WindowProc, NoHotkeyWhileATextFieldHasTheKeyboard)
{
    // H is the hide key and the modifiers are held, so it is the text field alone that keeps the
    // overlay from hiding: swallowing comes before the hotkeys.
    set_flags(0, 1, 1, 0);
    EXPECT_EQ(send(WM_KEYDOWN, 'H'), 1);
    EXPECT_EQ(ms->overlay_hidden, 0);
    EXPECT_EQ(game_got(), -1);
}

TEST_F(WindowProc, AnExtensionThatSwallowsAKeyStopsInputAndHotkeys)
{
    ms->extension_slot_count = 1;
    window_proc_points.extensions_filter = swallow_key_downs;
    // ImGui wants the keyboard, so without the extension the key would be fed. The unchanged queue
    // shows that the extension is asked first.
    set_flags(0, 1, 0, 0);
    u32 queued = overlay_input_queued();
    send(WM_KEYDOWN, 'H');
    EXPECT_EQ(overlay_input_queued(), queued);
    EXPECT_EQ(ms->overlay_hidden, 0);
    EXPECT_EQ(game_got(), (long)WM_NULL);
}

TEST_F(WindowProc, AModifierOfCodeZeroCountsAsHeld)
{
    // Null makes the procedure use its own check of the two key codes instead of the fake.
    window_proc_points.modifiers_held = nullptr;
    ms->settings.global_mod1 = 0;
    ms->settings.global_mod2 = 0;
    EXPECT_EQ(window_proc_modifiers_held(ms), 1u);
    ms->settings.global_mod2 = VK_F24; // never held in a test
    EXPECT_EQ(window_proc_modifiers_held(ms), 0u);
    // With both codes 0 the hotkey works on the bare key.
    ms->settings.global_mod2 = 0;
    send(WM_KEYDOWN, 'H');
    EXPECT_EQ(ms->overlay_hidden, 1);
}

} // namespace
