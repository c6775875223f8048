#pragma once
// A game of our own for the overlay's tests: a window of the game's class
// with a Direct3D 11 swap chain on it, the back buffer read back as pixels;
// and the fixture of the window tests that draw through the overlay frame
// and drive the toolkit with the mouse.
#include <gtest/gtest.h>
#include <d3d11.h>
#include <string>
#include <vector>
#include "foundation/types.h"
#include "imgui.h"
#include "overlay/panel_registry.h"

struct CombatState;
struct ImGuiWindow;
struct MainState;

// A device and a swap chain on the window with the system's Direct3D 11, as
// the game makes them; false where the display has none.
bool make_swap_chain(HWND window, UINT width, UINT height, DXGI_SWAP_EFFECT effect, IDXGISwapChain** chain,
                     ID3D11Device** device, ID3D11DeviceContext** context);

// A texture of 4 bytes a pixel, copied out through a staging texture: its
// rows one after the other (empty when it cannot be read).
std::vector<u8> texture_bytes(ID3D11Device* device, ID3D11DeviceContext* context, ID3D11Texture2D* texture);

struct TestGame {
    HWND window = nullptr;
    IDXGISwapChain* chain = nullptr;
    ID3D11Device* device = nullptr;
    ID3D11DeviceContext* context = nullptr;

    bool open(UINT width, UINT height);
    // What the game does before it presents: its own target, cleared.
    void clear(const float colour[4]);
    // Back buffer 0 as RGBA rows.
    std::vector<u8> pixels(UINT* width, UINT* height);
    // Pixels of back buffer 0 inside a rect that are not black.
    u32 changed_pixels(int x0, int y0, int x1, int y1);
};

// The sizes of the toolkit's stacks: a draw must pop on every path what it
// pushed.
struct ToolkitStacks {
    int colours, vars, windows, popups, groups, ids, fonts;
    bool operator==(const ToolkitStacks& o) const
    {
        return colours == o.colours && vars == o.vars && windows == o.windows && popups == o.popups &&
               groups == o.groups && ids == o.ids && fonts == o.fonts;
    }
};
ToolkitStacks toolkit_stacks();

// The toolkit's text log of the items drawn between begin and end. A
// window's End stops logging and drops an in-memory log, so the log goes to
// a file of this program's.
void text_log_begin();
std::string text_log_end();
// What one toolkit frame around draw() printed.
template <class Draw> std::string logged_frame_of(Draw draw)
{
    ImGui::NewFrame();
    text_log_begin();
    draw();
    std::string text = text_log_end();
    ImGui::EndFrame();
    return text;
}
// A draw of the window with its stacks compared around it: false when it
// left them changed.
bool balanced_draw(PanelRecord* panel, PanelDrawCallback draw);

// A settings file of the name in the temporary folder, none there yet.
std::wstring temp_settings_file(const wchar_t* name);

// A window's draw callback as the registry calls it, with the toolkit's
// stacks compared around it, and the text items of the next draw when asked
// for.
struct CheckedDraw {
    PanelDrawCallback draw;
    u32 unbalanced, checked;
    bool log_next;
    std::string logged;
};
extern CheckedDraw checked_draw_state;
void checked_draw(PanelRecord* panel, u32 ui_allowed, u32 in_combat);

// One black 640 x 480 game for the program, the toolkit's context on it, the
// frame allowed to draw windows out of combat. Helpers present frames, move
// and click the mouse and look for items under it.
struct OverlayWindowTest : testing::Test {
    static TestGame game;
    MainState* ms;

    OverlayWindowTest();
    // Whether the game and its device were made.
    static bool open_game();
    // No button down, the mouse nowhere.
    static void release_mouse();
    // A fresh registry whose windows of the kind draw through checked_draw,
    // on a PvE map with no local player and no settings file.
    void start_registry(CombatState* cs, u32 kind, PanelDrawCallback draw, PanelCloseCallback close);
    // Every draw balanced; the settings file the test wrote (if any) removed.
    void finish(const std::wstring& settings_file);

    void present();
    // What the frame's text items printed.
    std::string logged_present();
    void frames(int n);
    void mouse_at(ImVec2 at);
    void click(ImVec2 at, int button = 0);
    // Moves the mouse down a column of a window until the item is hovered.
    // An open submenu keeps its parent's items from being hovered: a click
    // on the parent's first line closes it.
    bool find_in_column(ImGuiWindow* w, ImGuiID id, f32 x, ImVec2* at);
    // Moves the mouse along a line of a window until the item is hovered.
    bool find_in_row(ImGuiWindow* w, ImGuiID id, f32 y, ImVec2* at);
    static bool submenu_over(ImGuiWindow* w);
    // A submenu of a menu, opened by a click on its item found x pixels in
    // from the menu's padding.
    ImGuiWindow* open_submenu_at(ImGuiWindow* menu, const char* label, f32 x);
};
