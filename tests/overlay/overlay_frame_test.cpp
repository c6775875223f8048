// The frame driver on a real Direct3D 11 device and window in this process:
// the first usable Present's set-up, a registered window drawn onto the back
// buffer (read back as pixels), the hidden overlay that still counts, the
// render target re-made around ResizeBuffers, and the words published for
// extensions.
#include <gtest/gtest.h>
#include <d3d11.h>
#include <vector>
#include "overlay/imgui_context.h"
#include "foundation/main_state.h"
#include "addon/swapchain_hooks.h"
#include "imgui.h"
#include "overlay/overlay_frame.h"
#include "overlay/panel_registry.h"
#include "overlay/window_proc.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_game_window.h"

namespace {

const float clear_colour[4] = {0.125f, 0.25f, 0.5f, 1.0f};
const u8 clear_bgra[4] = {128, 64, 32, 255};

// The window a test registers: a fixed box, drawn while visible.
u32 box_draws;
float box_position[2] = {40, 40};
bool hide_while_drawing; // as the window procedure's hotkey does mid-frame
void draw_box(PanelRecord* panel, u32, u32)
{
    box_draws++;
    if (hide_while_drawing)
        main_state_get()->overlay_hidden = 1;
    if (!panel->visible)
        return;
    ImGui::SetNextWindowPos(ImVec2(box_position[0], box_position[1]));
    ImGui::SetNextWindowSize(ImVec2(120, 80));
    ImGui::SetNextWindowBgAlpha(1.0f);
    ImGui::Begin("box###testbox", nullptr, ImGuiWindowFlags_NoSavedSettings);
    ImGui::End();
}

u32 extension_frames, extension_ui, extension_hide;
void extension_frame(u32 ui_allowed, u32 hide_bits)
{
    extension_frames++;
    extension_ui = ui_allowed;
    extension_hide = hide_bits;
}

void frame_state(u32* ui_allowed, u32* in_combat)
{
    *ui_allowed = 1;
    *in_combat = 1;
}

// Everything a Present needs, made once for the program: the window and its
// swap chain, ImGui's context and the registry with the test's box.
struct OverlayFrame : testing::Test {
    static TestGame game;
    static PanelRecord* box;
    MainState* ms = main_state_get();
    LogCapture log = {};

    static void SetUpTestSuite()
    {
        if (!game.open(320, 240))
            return;
        MainState* ms = main_state_get();
        imgui_context_create(ms);
        ImGui::GetIO().IniFilename = nullptr;
        panel_registry_construct(panel_registry_get());
        PanelSetup setup = {};
        setup.callbacks.draw = draw_box;
        setup.visible = 1;
        setup.always_draw = 1;
        box = panel_create(panel_registry_get(), "testbox", &setup);
        panel_frame_state = frame_state;
        overlay_hook_points.extensions_frame = extension_frame;
        swapchain_hook_points.overlay_on_present = overlay_on_present;
        swapchain_hook_points.overlay_on_resize = overlay_on_resize;
        overlay_hook_points.resize_buffers_hook = (void*)hook_resize_buffers;
    }

    void SetUp() override
    {
        if (!game.chain)
            GTEST_SKIP() << "no Direct3D 11 device on this display";
        ASSERT_TRUE(log_capture_open(&log, "overlay_frame"));
        ms->swap_chain = game.chain;
        ms->first_frame_done = 1;
        ms->overlay_hidden = 0;
        box->visible = 1;
        box_draws = extension_frames = 0;
        box_position[0] = box_position[1] = 40;
    }
    void TearDown() override { log_capture_end(&log); }

    void present()
    {
        game.clear(clear_colour);
        overlay_on_present(ms);
    }
    // Pixel x, y of the back buffer as BGRA, after a present.
    bool shows_clear_colour(UINT x, UINT y)
    {
        UINT width = 0, height = 0;
        std::vector<u8> rgba = game.pixels(&width, &height);
        if (x >= width || y >= height)
            return false;
        const u8* p = &rgba[((size_t)y * width + x) * 4];
        return abs(p[0] - clear_bgra[2]) <= 2 && abs(p[1] - clear_bgra[1]) <= 2 && abs(p[2] - clear_bgra[0]) <= 2;
    }
};
TestGame OverlayFrame::game;
PanelRecord* OverlayFrame::box;

// Runs first (gtest keeps the file's order): the one-time set-up is seen here.
TEST_F(OverlayFrame, TheFirstUsablePresentSetsUpAndDrawsTheRegisteredWindow)
{
    ms->first_frame_done = 0;
    u64 counted = ms->present_count;
    void* resize_entry = (*(void***)game.chain)[SWAPCHAIN_RESIZE_BUFFERS_ENTRY];
    overlay_on_present(ms);
    EXPECT_EQ(ms->present_count, counted) << "nothing counted or drawn before the late start-up";
    EXPECT_EQ(box_draws, 0u);
    EXPECT_EQ(ms->renderer_ready, 0);
    EXPECT_EQ(ms->saved_resize_buffers, nullptr);
    EXPECT_EQ((*(void***)game.chain)[SWAPCHAIN_RESIZE_BUFFERS_ENTRY], resize_entry);
    // The window is the overlay's from the first Present on, so that its
    // destruction ends the session even when no overlay frame came.
    EXPECT_EQ(ms->game_window, game.window);
    EXPECT_EQ((WNDPROC)GetWindowLongPtrW(game.window, GWLP_WNDPROC), (WNDPROC)game_window_proc);

    ms->first_frame_done = 1;
    present();
    EXPECT_EQ(ms->present_count, counted + 1);
    EXPECT_EQ((*(void***)game.chain)[SWAPCHAIN_RESIZE_BUFFERS_ENTRY], (void*)hook_resize_buffers);
    EXPECT_EQ(ms->saved_resize_buffers, resize_entry);
    EXPECT_EQ(ms->game_window, game.window);
    EXPECT_EQ((WNDPROC)GetWindowLongPtrW(game.window, GWLP_WNDPROC), (WNDPROC)game_window_proc);
    EXPECT_EQ(ms->renderer_ready, 1);
    EXPECT_NE(ms->render_target_view, nullptr);
    EXPECT_EQ(box_draws, 1u);
    // ImGui sizes the display from the game window's client area.
    EXPECT_EQ(panel_registry_get()->client.right, 320);

    // A few frames, as auto-sized windows need; then the box is on the frame.
    for (int i = 0; i < 3; i++)
        present();
    EXPECT_FALSE(shows_clear_colour(100, 90)) << "inside the box";
    EXPECT_TRUE(shows_clear_colour(250, 200)) << "outside the box";
    EXPECT_EQ(extension_frames, 4u);
}

TEST_F(OverlayFrame, AHiddenOverlayCountsPresentsButDrawsNothing)
{
    present();
    ms->settings.always_draw_windows = 1;
    ms->overlay_hidden = 1;
    u64 last_bits = ext_ui_bits;
    u64 counted = ms->present_count;
    u32 draws = box_draws, frames = extension_frames;
    for (int i = 0; i < 3; i++)
        present();
    EXPECT_EQ(ms->present_count, counted + 3);
    EXPECT_EQ(box_draws, draws);
    EXPECT_EQ(extension_frames, frames);
    EXPECT_EQ(ext_ui_bits, last_bits) << "the words keep the last visible frame's values";
    EXPECT_TRUE(shows_clear_colour(100, 90));
    ms->overlay_hidden = 0;
    present();
    EXPECT_FALSE(shows_clear_colour(100, 90));
    EXPECT_EQ(ext_ui_bits, 2u);
    ms->settings.always_draw_windows = 0;

    hide_while_drawing = true;
    present();
    hide_while_drawing = false;
    EXPECT_EQ(ext_ui_bits, 1u) << "hidden during the frame";
    ms->overlay_hidden = 0;
}

TEST_F(OverlayFrame, ResizeBuffersReleasesTheTargetAndTheNextPresentMakesOne)
{
    present();
    ASSERT_NE(ms->render_target_view, nullptr);
    // Through the patched table: the driver lets go of the back buffer
    // before the swap chain's own ResizeBuffers runs.
    HRESULT hr = game.chain->ResizeBuffers(1, 400, 300, DXGI_FORMAT_UNKNOWN, 0);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(ms->render_target_view, nullptr);
    box_position[0] = box_position[1] = 260;
    for (int i = 0; i < 3; i++)
        present();
    EXPECT_NE(ms->render_target_view, nullptr);
    UINT width = 0, height = 0;
    game.pixels(&width, &height);
    EXPECT_EQ(width, 400u);
    EXPECT_EQ(height, 300u);
    // The box past the old size is drawn on the new buffer. The registry's
    // client rectangle is the window procedure's to update; here it is set.
    panel_registry_get()->client = RECT{0, 0, 400, 300};
    present();
    EXPECT_FALSE(shows_clear_colour(330, 290));
    ASSERT_EQ(game.chain->ResizeBuffers(1, 320, 240, DXGI_FORMAT_UNKNOWN, 0), S_OK);
    panel_registry_get()->client = RECT{0, 0, 320, 240};
}

TEST_F(OverlayFrame, PublishedWordsAndTheFramesRepairs)
{
    SettingsBlock saved = ms->settings;
    struct Case {
        u32 always, movelock, clicklock, fastclose;
        u64 bits;
    } cases[] = {
        {0, 0, 0, 0, 0}, {1, 0, 0, 0, 2}, {0, 1, 0, 0, 4}, {0, 0, 1, 0, 8}, {0, 0, 0, 5, 16}, {1, 1, 1, 1, 30},
    };
    for (const Case& c : cases) {
        ms->settings.always_draw_windows = c.always;
        ms->settings.movelock_altui = c.movelock;
        ms->settings.clicklock_altui = c.clicklock;
        ms->settings.window_fastclose = c.fastclose;
        present();
        EXPECT_EQ(ext_ui_bits, c.bits);
    }
    ms->settings.global_mod1 = VK_SHIFT;
    ms->settings.global_mod2 = VK_MENU;
    ms->settings.hide_in_combat = 1;
    ms->settings.show_in_combat = 1;
    ms->settings.global_options = 0;
    ImGui::GetStyle().Alpha = 0.1f;
    present();
    EXPECT_EQ(ext_modifier_keys, 0x0000FFFF00120010ull);
    EXPECT_EQ(extension_ui, 1u);
    EXPECT_EQ(extension_hide, 1u) << "in combat: only the in-combat hide bit";
    EXPECT_EQ(ms->settings.global_options, (u32)'T');
    EXPECT_FLOAT_EQ(ImGui::GetStyle().Alpha, 0.25f);
    ImGui::GetStyle().Alpha = 1.0f;
    ms->settings = saved;
}

TEST_F(OverlayFrame, ColumnWidthsTakeTheWidestProfessionTextOnce)
{
    static char* texts[MAIN_TEXT_COUNT];
    char widest[] = "WWWWWWWW", narrow[] = "ii", wider_but_unused[] = "WWWWWWWWWWWWWWWW";
    texts[105] = narrow;
    texts[983] = widest;
    texts[128] = wider_but_unused;
    char** saved = ms->text_table;
    ms->text_table = texts;
    ms->profession_column_width = 0;
    present();
    float brackets = ImGui::CalcTextSize("() ").x;
    EXPECT_FLOAT_EQ(ms->profession_column_width, ImGui::CalcTextSize(widest).x + brackets);
    EXPECT_FLOAT_EQ(ms->duration_column_width, ImGui::CalcTextSize("19m99s").x);
    EXPECT_FLOAT_EQ(ms->index_column_width, ImGui::CalcTextSize("WW: ").x);
    texts[983] = wider_but_unused;
    float measured = ms->profession_column_width;
    present();
    EXPECT_FLOAT_EQ(ms->profession_column_width, measured) << "measured once";
    ms->text_table = saved;
}

TEST(OverlayModifiers, BothConfiguredKeysMustBeHeld)
{
    MainState* ms = main_state_get();
    SettingsBlock saved = ms->settings;
    BYTE keys[256] = {};
    keys[VK_SHIFT] = keys[VK_LSHIFT] = 0x80;
    ASSERT_TRUE(SetKeyboardState(keys));
    struct Case {
        u32 mod1, mod2, held;
    } cases[] = {
        {0, 0, 1}, {VK_SHIFT, 0, 1}, {0, VK_SHIFT, 1}, {VK_SHIFT, VK_MENU, 0}, {VK_CONTROL, 0, 0}, {VK_SHIFT, VK_SHIFT, 1},
    };
    for (const Case& c : cases) {
        ms->settings.global_mod1 = c.mod1;
        ms->settings.global_mod2 = c.mod2;
        EXPECT_EQ(overlay_modifiers_held(ms), c.held) << c.mod1 << " " << c.mod2;
    }
    memset(keys, 0, sizeof keys);
    SetKeyboardState(keys);
    ms->settings = saved;
}

} // namespace
