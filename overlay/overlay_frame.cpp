// The overlay's frame driver.
//   set-up     ResizeBuffers hook, window subclass, renderer, render target
//   present    overlay_on_present and overlay_on_resize
//   frame      overlay_frame in its order
//   modifiers  overlay_modifiers_held
#include "overlay/overlay_frame.h"
#include <d3d11.h>
#include <algorithm>
#include "combat/combat_state.h"
#include "foundation/log_file.h"
#include "foundation/process_utils.h"
#include "foundation/main_state.h"
#include "host/swapchain_table.h"
#include "host/trampoline.h"
#include "imgui.h"
#include "imgui_impl_dx11.h"
#include "overlay/overlay_icons.h"
#include "overlay/panel_registry.h"
#include "overlay/window_proc.h"

volatile u64 ext_ui_bits;
volatile u64 ext_modifier_keys;
OverlayHookPoints overlay_hook_points;

// Words other threads write (the window procedure, settings), read afresh.
template <typename T>
static T word(const T& field)
{
    return *(const volatile T*)&field;
}

// --- set-up ------------------------------------------------------------------------

static void install_resize_hook(MainState* ms)
{
    void** table = *(void***)ms->swap_chain;
    void** entry = &table[SWAPCHAIN_RESIZE_BUFFERS_ENTRY];
    void* hook = overlay_hook_points.resize_buffers_hook;
    if (!hook)
        return;
    // The table is shared by every swap chain of its kind: one patched
    // before (another chain, a second pass) must keep the game's entry saved,
    // or the hook would call itself.
    void* current = word(*entry);
    if (current == hook)
        return;
    ms->saved_resize_buffers = current;
    if (code_write(entry, entry, sizeof(void*)))
        __atomic_store_n(entry, hook, __ATOMIC_SEQ_CST);
}

static void subclass_game_window(MainState* ms)
{
    DXGI_SWAP_CHAIN_DESC desc = {};
    HWND window = nullptr;
    if (SUCCEEDED(ms->swap_chain->GetDesc(&desc)))
        window = desc.OutputWindow;
    static u32 warned;
    if (!window) {
        if (!warned++)
            logfile_printf("warning: no window in swapchain desc");
        window = find_process_window(GetCurrentProcessId());
    }
    if (!window)
        return; // tried again at the next Present
    // The window's thread may call the new procedure before the swap returns:
    // the game's procedure must already be there to pass messages on to.
    game_wndproc = (WNDPROC)GetWindowLongPtrW(window, GWLP_WNDPROC);
    WNDPROC previous = (WNDPROC)SetWindowLongPtrW(window, GWLP_WNDPROC, (LONG_PTR)game_window_proc);
    if (previous)
        game_wndproc = previous;
    ms->game_window = window;
    if (ms->ext_wants_wndproc)
        AddClipboardFormatListener(window);
}

static void set_up_renderer(MainState* ms)
{
    ID3D11Device* device = nullptr;
    if (FAILED(ms->swap_chain->GetDevice(__uuidof(ID3D11Device), (void**)&device)) || !device)
        return;
    ID3D11DeviceContext* context = nullptr;
    device->GetImmediateContext(&context);
    if (!context || !ImGui::GetCurrentContext() || !ImGui_ImplDX11_Init(device, context)) {
        if (context)
            context->Release();
        device->Release();
        return;
    }
    ms->device = device;
    ms->immediate_context = context;
    ms->renderer_ready = 1;
}

static void make_render_target(MainState* ms)
{
    ID3D11Texture2D* back_buffer = nullptr;
    if (FAILED(ms->swap_chain->GetBuffer(0, __uuidof(ID3D11Texture2D), (void**)&back_buffer)) || !back_buffer)
        return;
    if (FAILED(ms->device->CreateRenderTargetView(back_buffer, nullptr, &ms->render_target_view)))
        ms->render_target_view = nullptr;
    back_buffer->Release();
}

// --- present -----------------------------------------------------------------------

void overlay_on_present(MainState* ms)
{
    if (!ms->swap_chain)
        return;
    // The window is taken at the first Present, frames or not: its
    // destruction ends the session (log closed) also when the game closes
    // before its first frame is done.
    if (!ms->game_window)
        subclass_game_window(ms);
    if (!word(ms->first_frame_done))
        return;
    if (!ms->saved_resize_buffers)
        install_resize_hook(ms);
    if (!ms->renderer_ready)
        set_up_renderer(ms);
    if (ms->renderer_ready && !ms->render_target_view)
        make_render_target(ms);
    ms->present_count++;
    // Without a renderer or a target there is nothing to draw on yet.
    if (!word(ms->overlay_hidden) && ms->renderer_ready && ms->render_target_view)
        overlay_frame(ms);
}

void overlay_on_resize(MainState* ms)
{
    if (ms->renderer_ready)
        ImGui_ImplDX11_InvalidateDeviceObjects();
    if (ms->immediate_context)
        ms->immediate_context->OMSetRenderTargets(0, nullptr, nullptr);
    if (ms->render_target_view) {
        ms->render_target_view->Release();
        ms->render_target_view = nullptr;
    }
}

// --- frame -------------------------------------------------------------------------

static bool key_held(int virtual_key)
{
    return (GetKeyState(virtual_key) & 0x8000) != 0;
}

static void start_renderer_frame(MainState* ms, PanelRegistry* registry)
{
    if (word(registry->client.right) == 0 && ms->game_window)
        GetClientRect(ms->game_window, &registry->client);
    ImGui_ImplDX11_NewFrame();
    ImGuiIO& io = ImGui::GetIO();
    RECT client = registry->client;
    io.DisplaySize = ImVec2((float)(client.right - client.left), (float)(client.bottom - client.top));
    io.KeyCtrl = key_held(VK_CONTROL);
    io.KeyShift = key_held(VK_SHIFT);
    io.KeyAlt = key_held(VK_MENU);
    io.KeySuper = false;
    // The system cursor is hidden by the window procedure, on the window's
    // own thread, while ImGui draws its cursor: see overlay_input_publish.
}

static float text_width(const char* text)
{
    return text ? ImGui::CalcTextSize(text).x : 0.0f;
}

static const char* table_text(MainState* ms, u32 id)
{
    return ms->text_table && id < MAIN_TEXT_COUNT ? ms->text_table[id] : nullptr;
}

static void measure_columns(MainState* ms)
{
    float brackets = text_width("() ");
    float widest = 0.0f;
    for (u32 id = 101; id <= 127; id++)
        widest = std::max(widest, text_width(table_text(ms, id)));
    for (u32 id = 979; id <= 987; id++)
        widest = std::max(widest, text_width(table_text(ms, id)));
    ms->profession_column_width = widest + brackets;
    ms->duration_column_width = text_width("19m99s");
    ms->index_column_width = text_width("WW: ");
}

static void publish_for_extensions(MainState* ms)
{
    const SettingsBlock& s = ms->settings;
    u64 bits = 0;
    if (word(ms->overlay_hidden))
        bits |= 1;
    if (s.always_draw_windows)
        bits |= 2;
    if (s.movelock_altui)
        bits |= 4;
    if (s.clicklock_altui)
        bits |= 8;
    if (s.window_fastclose)
        bits |= 16;
    ext_ui_bits = bits;
    ext_modifier_keys = (u64)(u16)s.global_mod1 | (u64)(u16)s.global_mod2 << 16 | (u64)0xFFFF << 32;
}

static void run_extensions(MainState* ms)
{
    u32 ui_allowed = 0, in_combat = 0;
    if (panel_frame_state)
        panel_frame_state(&ui_allowed, &in_combat);
    const SettingsBlock& s = ms->settings;
    u32 hide_bits = 0;
    if (s.hide_in_combat && in_combat)
        hide_bits |= 1;
    if (s.show_in_combat && !in_combat)
        hide_bits |= 2;
    publish_for_extensions(ms);
    if (overlay_hook_points.extensions_frame)
        overlay_hook_points.extensions_frame(ui_allowed, hide_bits);
}

static void render(MainState* ms)
{
    ImGui::Render();
    ms->immediate_context->OMSetRenderTargets(1, &ms->render_target_view, nullptr);
    ImGui_ImplDX11_RenderDrawData(ImGui::GetDrawData());
}

void overlay_frame(MainState* ms)
{
    PanelRegistry* registry = panel_registry_get();
    start_renderer_frame(ms, registry);
    overlay_input_apply(ms);
    if (!ms->icon_table)
        overlay_icons_make(ms, combat_state_get()->size_kind380);
    ImGui::NewFrame();
    ImFont* font = ms->overlay_font;
    bool font_pushed = font && font->ContainerAtlas;
    if (font_pushed)
        ImGui::PushFont(font);
    if (ms->profession_column_width == 0.0f)
        measure_columns(ms);
    // The system's windows are no tab stops; extension windows are.
    ImGui::PushAllowKeyboardFocus(false);
    panel_draw_all(registry);
    ImGui::PopAllowKeyboardFocus();
    run_extensions(ms);
    if (font_pushed)
        ImGui::PopFont();
    render(ms);
    ImGuiStyle& style = ImGui::GetStyle();
    if (style.Alpha < 0.25f)
        style.Alpha = 0.25f;
    // The options window always has a hotkey.
    if (ms->settings.global_options == 0)
        ms->settings.global_options = 'T';
    overlay_input_publish(ms);
}

// --- modifiers ---------------------------------------------------------------------

u32 overlay_modifiers_held(MainState* ms)
{
    u32 mod1 = word(ms->settings.global_mod1), mod2 = word(ms->settings.global_mod2);
    return (!mod1 || key_held((int)mod1)) && (!mod2 || key_held((int)mod2));
}
