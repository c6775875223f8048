/*
 * Opens a real window with a Direct3D 11 device, runs the overlay on it frame by frame and reads
 * the outcome back as pixels, toolkit stack sizes or logged text. open_game makes the one game and
 * toolkit context that the fixture shares, so it has to succeed before the other helpers are used.
 * start_registry then prepares the registry and the draw counts for a test, and finish checks
 * those counts. The mouse helpers write straight into the toolkit's input state, which takes
 * effect only when a frame is presented.
 */
#include "tests/support/test_game_window.h"
#include <cfloat>
#include <cstdio>
#include <cstring>
#include "combat/combat_state.h"
#include "foundation/main_state.h"
#include "host/proxy_libraries.h"
#include "imgui_internal.h"
#include "overlay/imgui_context.h"
#include "overlay/overlay_frame.h"
#include "tests/support/game_folder.h"

// --- the game ------------------------------------------------------------------------------

bool make_swap_chain(HWND window, UINT width, UINT height, DXGI_SWAP_EFFECT effect, IDXGISwapChain** chain,
                     ID3D11Device** device, ID3D11DeviceContext** context)
{
    wchar_t path[MAX_PATH];
    // A bare name would go through the loader's search order, which could pick up a d3d11.dll
    // beside the program.
    HMODULE d3d11 = proxy_system_library_path(L"d3d11.dll", path, MAX_PATH) ? LoadLibraryW(path) : nullptr;
    auto create = d3d11 ? (PFN_D3D11_CREATE_DEVICE_AND_SWAP_CHAIN)(void*)GetProcAddress(
                              d3d11, "D3D11CreateDeviceAndSwapChain")
                        : nullptr;
    // open passes on the result of CreateWindowExW unchecked, so a window that could not be made
    // is caught here.
    if (!window || !create)
        return false;
    DXGI_SWAP_CHAIN_DESC desc = {};
    desc.BufferDesc.Width = width;
    desc.BufferDesc.Height = height;
    // Four bytes a pixel in red, green, blue, alpha order: texture_bytes and changed_pixels both
    // count on this layout.
    desc.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    desc.BufferCount = 1;
    desc.OutputWindow = window;
    desc.Windowed = TRUE;
    desc.SwapEffect = effect;
    // The only level offered, so creation fails on a device without it instead of settling for a
    // lower one.
    const D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
    return SUCCEEDED(create(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, &level, 1, D3D11_SDK_VERSION, &desc, chain,
                            device, nullptr, context));
}

bool TestGame::open(UINT width, UINT height)
{
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = L"Halvenor_Gr_Window_Class";
    // A second open in the same process fails to register the class, but CreateWindowExW still
    // finds the one from the first.
    RegisterClassExW(&wc);
    // A popup has no border or caption, so its client area is exactly the size given to the swap
    // chain.
    window = CreateWindowExW(0, wc.lpszClassName, L"game", WS_POPUP | WS_VISIBLE, 0, 0, width, height, nullptr,
                             nullptr, nullptr, nullptr);
    return make_swap_chain(window, width, height, DXGI_SWAP_EFFECT_SEQUENTIAL, &chain, &device, &context);
}

void TestGame::clear(const float colour[4])
{
    ID3D11Texture2D* back = nullptr;
    ID3D11RenderTargetView* view = nullptr;
    chain->GetBuffer(0, __uuidof(ID3D11Texture2D), (void**)&back);
    device->CreateRenderTargetView(back, nullptr, &view);
    context->OMSetRenderTargets(1, &view, nullptr);
    context->ClearRenderTargetView(view, colour);
    // Unbinding drops the context's reference to the view, so the releases below leave nothing
    // holding the back buffer.
    context->OMSetRenderTargets(0, nullptr, nullptr);
    view->Release();
    back->Release();
}

std::vector<u8> texture_bytes(ID3D11Device* device, ID3D11DeviceContext* context, ID3D11Texture2D* texture)
{
    std::vector<u8> out;
    D3D11_TEXTURE2D_DESC desc;
    texture->GetDesc(&desc);
    // The description is taken from the source because CopyResource needs matching size and
    // format. A staging texture accepts no bind flags, so they are cleared.
    desc.BindFlags = 0;
    desc.MiscFlags = 0;
    desc.Usage = D3D11_USAGE_STAGING;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    ID3D11Texture2D* staging = nullptr;
    if (SUCCEEDED(device->CreateTexture2D(&desc, nullptr, &staging))) {
        context->CopyResource(staging, texture);
        D3D11_MAPPED_SUBRESOURCE mapped;
        if (SUCCEEDED(context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped))) {
            out.resize((size_t)desc.Width * desc.Height * 4);
            // RowPitch may be larger than a row's pixels, so rows are copied one by one to drop
            // the padding. At a width of 640 a row is 2560 bytes, and row 2 starts at byte 5120 of
            // the result whatever the pitch.
            for (UINT y = 0; y < desc.Height; y++)
                memcpy(&out[(size_t)y * desc.Width * 4], (u8*)mapped.pData + (size_t)y * mapped.RowPitch,
                       desc.Width * 4);
            context->Unmap(staging, 0);
        }
        staging->Release();
    }
    return out;
}

// A failed read reports a size of 0 x 0 with the empty vector, so the loops of changed_pixels do
// not run at all.
std::vector<u8> TestGame::pixels(UINT* width, UINT* height)
{
    ID3D11Texture2D* back = nullptr;
    chain->GetBuffer(0, __uuidof(ID3D11Texture2D), (void**)&back);
    D3D11_TEXTURE2D_DESC desc;
    back->GetDesc(&desc);
    std::vector<u8> out = texture_bytes(device, context, back);
    back->Release();
    *width = out.empty() ? 0 : desc.Width;
    *height = out.empty() ? 0 : desc.Height;
    return out;
}

// x1 and y1 are exclusive, and the rect is clipped to the buffer: x0 = -5 and x1 = 700 scan
// columns 0 to 639 of a 640 wide buffer.
u32 TestGame::changed_pixels(int x0, int y0, int x1, int y1)
{
    UINT width = 0, height = 0;
    std::vector<u8> rgba = pixels(&width, &height);
    u32 changed = 0;
    for (int y = y0 < 0 ? 0 : y0; y < y1 && y < (int)height; y++) {
        for (int x = x0 < 0 ? 0 : x0; x < x1 && x < (int)width; x++) {
            const u8* p = &rgba[((size_t)y * width + x) * 4];
            // Adds one a pixel, however many channels pass: (4, 4, 4) still counts as black, (5,
            // 0, 0) does not. Alpha is ignored.
            changed += p[0] > 4 || p[1] > 4 || p[2] > 4;
        }
    }
    return changed;
}

// --- the checked draw ----------------------------------------------------------------------

CheckedDraw checked_draw_state;

// Needs a current toolkit context. The values must stay in the order of the fields of
// ToolkitStacks, and the ID stack is that of the current window, or 0 when there is none.
ToolkitStacks toolkit_stacks()
{
    ImGuiContext& g = *GImGui;
    return {g.ColorStack.Size, g.StyleVarStack.Size, g.CurrentWindowStack.Size, g.BeginPopupStack.Size,
            g.GroupStack.Size, g.CurrentWindow ? g.CurrentWindow->IDStack.Size : 0, g.FontStack.Size};
}

// Begin and end each work out the path anew. The process id keeps test programs that run at the
// same time apart.
static std::string text_log_path()
{
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    return std::string(dir) + "ostrel_window_test_log_" + std::to_string(GetCurrentProcessId()) + ".txt";
}

bool balanced_draw(PanelRecord* panel, PanelDrawCallback draw)
{
    ToolkitStacks before = toolkit_stacks();
    draw(panel, 1, 0);
    return toolkit_stacks() == before;
}

void text_log_begin()
{
    std::string path = text_log_path();
    // LogToFile appends, so text left by an earlier log would end up in this one.
    DeleteFileA(path.c_str());
    ImGui::LogToFile(-1, path.c_str());
}

std::string text_log_end()
{
    // The file must be closed before it is read; logging may already have been stopped by a
    // window's End.
    if (GImGui->LogEnabled)
        ImGui::LogFinish();
    std::string ansi = text_log_path();
    std::wstring path(ansi.begin(), ansi.end()); // the temporary folder's path is plain ASCII
    std::string text = read_text(path);
    DeleteFileW(path.c_str());
    return text;
}

namespace {

void ui_allowed_out_of_combat(u32* ui_allowed, u32* in_combat)
{
    *ui_allowed = 1;
    *in_combat = 0;
}

const float black[4] = {0.0f, 0.0f, 0.0f, 1.0f};

} // namespace

// The stacks are compared outside the logging as well. log_next is used up by one draw, so when
// several panels draw in a frame only the first is logged.
void checked_draw(PanelRecord* panel, u32 ui_allowed, u32 in_combat)
{
    CheckedDraw& c = checked_draw_state;
    ToolkitStacks before = toolkit_stacks();
    bool logging = c.log_next;
    if (logging)
        text_log_begin();
    c.draw(panel, ui_allowed, in_combat);
    if (logging) {
        c.logged = text_log_end();
        c.log_next = false;
    }
    c.checked++;
    if (!(toolkit_stacks() == before))
        c.unbalanced++;
}

std::wstring temp_settings_file(const wchar_t* name)
{
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    std::wstring path = std::wstring(dir) + name;
    DeleteFileW(path.c_str());
    return path;
}

// --- the fixture ---------------------------------------------------------------------------

TestGame OverlayWindowTest::game;

OverlayWindowTest::OverlayWindowTest() : ms(main_state_get()) {}

bool OverlayWindowTest::open_game()
{
    if (!game.open(640, 480))
        return false;
    MainState* ms = main_state_get();
    imgui_context_create(ms);
    // Without this the toolkit would save window positions and load them again in a later run.
    ImGui::GetIO().IniFilename = nullptr;
    panel_frame_state = ui_allowed_out_of_combat;
    ms->swap_chain = game.chain;
    ms->first_frame_done = 1;
    return true;
}

void OverlayWindowTest::release_mouse()
{
    // The toolkit's own value for no mouse; (0, 0) would be a real point that a window can cover.
    ImGui::GetIO().MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    for (bool& b : ImGui::GetIO().MouseDown)
        b = false;
}

void OverlayWindowTest::start_registry(CombatState* cs, u32 kind, PanelDrawCallback draw, PanelCloseCallback close)
{
    ms->settings_file_path = nullptr;
    ms->overlay_hidden = 0;
    // The array outlives a test, so callbacks set by an earlier one are wiped before this kind
    // gets its own.
    memset(panel_callbacks, 0, sizeof panel_callbacks);
    PanelRegistry* registry = panel_registry_get();
    panel_registry_construct(registry);
    checked_draw_state = {draw, 0, 0, false, ""};
    panel_set_callbacks(registry, kind, checked_draw, close, nullptr);
    cs->map_pve = 1;
    cs->map_wvw = cs->map_restricted = 0;
    cs->self = cs->none_agent;
}

void OverlayWindowTest::finish(const std::wstring& settings_file)
{
    // EXPECT rather than ASSERT lets the clean-up below run after a failure.
    EXPECT_EQ(checked_draw_state.unbalanced, 0u) << "of " << checked_draw_state.checked << " draws";
    if (!settings_file.empty())
        DeleteFileW(settings_file.c_str());
    ms->settings_file_path = nullptr;
}

void OverlayWindowTest::present()
{
    // Clearing first means that what changed_pixels finds afterwards was drawn over the black by
    // the overlay.
    game.clear(black);
    overlay_on_present(ms);
}

std::string OverlayWindowTest::logged_present()
{
    // Cleared before the frame so that an empty result means no checked draw logged anything, not
    // that old text remained.
    checked_draw_state.logged.clear();
    checked_draw_state.log_next = true;
    present();
    checked_draw_state.log_next = false;
    return checked_draw_state.logged;
}

void OverlayWindowTest::frames(int n)
{
    for (int i = 0; i < n; i++)
        present();
}

void OverlayWindowTest::mouse_at(ImVec2 at)
{
    ImGui::GetIO().MousePos = at;
}

// The toolkit sees a click by comparing the button between frames, so hover, press and release
// each get their own. The last frame lets whatever the click opened be drawn.
void OverlayWindowTest::click(ImVec2 at, int button)
{
    mouse_at(at);
    present();
    ImGui::GetIO().MouseDown[button] = true;
    present();
    ImGui::GetIO().MouseDown[button] = false;
    present();
    present();
}

// Probes every 3 pixels, so an item less than 3 pixels high can be missed. On success the mouse
// stays on the item; on failure the output is left untouched.
bool OverlayWindowTest::find_in_column(ImGuiWindow* w, ImGuiID id, f32 x, ImVec2* at)
{
    for (f32 y = w->Pos.y + 1; y < w->Pos.y + w->Size.y; y += 3) {
        mouse_at(ImVec2(x, y));
        present();
        // After the submenu is closed the same point is tried again, or the item under it would be
        // skipped.
        if (GImGui->HoveredId != id && submenu_over(w)) {
            click(ImVec2(w->Pos.x + w->WindowPadding.x + 1, w->Pos.y + w->WindowPadding.y + 2));
            mouse_at(ImVec2(x, y));
            present();
        }
        if (GImGui->HoveredId == id) {
            *at = ImVec2(x, y);
            return true;
        }
    }
    return false;
}

bool OverlayWindowTest::find_in_row(ImGuiWindow* w, ImGuiID id, f32 y, ImVec2* at)
{
    for (f32 x = w->Pos.x + 1; x < w->Pos.x + w->Size.x; x += 3) {
        mouse_at(ImVec2(x, y));
        present();
        if (GImGui->HoveredId == id) {
            *at = ImVec2(x, y);
            return true;
        }
    }
    return false;
}

// Open popups are stacked from parent to child: for a menu at index 0, a stack of 2 means a
// submenu is open over it.
bool OverlayWindowTest::submenu_over(ImGuiWindow* w)
{
    ImGuiContext& g = *GImGui;
    for (int i = 0; i < g.OpenPopupStack.Size; i++) {
        if (g.OpenPopupStack[i].Window == w)
            return g.OpenPopupStack.Size > i + 1;
    }
    return false;
}

ImGuiWindow* OverlayWindowTest::open_submenu_at(ImGuiWindow* menu, const char* label, f32 x)
{
    ImVec2 at;
    // The toolkit hashes a label with its window's ID as the seed, so this matches only items
    // placed directly in the menu, with no other ID pushed.
    if (!find_in_column(menu, ImHashStr(label, 0, menu->ID), menu->Pos.x + menu->WindowPadding.x + x, &at))
        return nullptr;
    click(at);
    ImGuiContext& g = *GImGui;
    // Index 1 is the submenu only when the menu itself is the first open popup.
    return g.OpenPopupStack.Size > 1 ? g.OpenPopupStack[1].Window : nullptr;
}
