// The game window's subclassed procedure.
//
// Sections:
//   input queue     the window's thread queues, the frame start applies
//   published flags ImGui's wants and hover state for the window's thread
//   hotkeys         the "keys" settings
//   procedure       game_window_proc in its steps
#include "overlay/window_proc.h"
#include <cstring>
#include "combat/agent.h"
#include "combat/combat_state.h"
#include "foundation/main_state.h"
#include "imgui.h"
#include "overlay/panel_registry.h"

WNDPROC game_wndproc;
OverlayInputFlags overlay_input_flags;
WindowProcPoints window_proc_points;

// --- input queue -------------------------------------------------------------------
//
// ImGui 1.86 keeps its input as plain state that NewFrame reads, and the
// window's thread is not the thread that runs frames: input waits here under
// a lock until the frame start copies it in.

enum InputKind : u16 { INPUT_KEY, INPUT_CHAR, INPUT_MOUSE_POS, INPUT_MOUSE_BUTTON, INPUT_WHEEL, INPUT_RELEASE_ALL };

struct InputEvent {
    u16 kind;
    u16 code; // key code, character unit or button
    i32 a;    // down state, x, or wheel step
    i32 b;    // y
};

enum { INPUT_QUEUE_CAPACITY = 1024, INPUT_KEY_CODES = 256, INPUT_BUTTONS = 3 };

struct InputQueue {
    CRITICAL_SECTION lock;
    INIT_ONCE made;
    u32 count;
    InputEvent events[INPUT_QUEUE_CAPACITY];
};

static InputQueue input_queue = {{}, INIT_ONCE_STATIC_INIT, 0, {}};

static BOOL CALLBACK make_queue_lock(INIT_ONCE*, void*, void**)
{
    InitializeCriticalSectionAndSpinCount(&input_queue.lock, 0x10000);
    return TRUE;
}

static void queue_lock()
{
    InitOnceExecuteOnce(&input_queue.made, make_queue_lock, nullptr, nullptr);
    EnterCriticalSection(&input_queue.lock);
}

static void queue_unlock()
{
    LeaveCriticalSection(&input_queue.lock);
}

static void queue_push(u16 kind, u16 code, i32 a, i32 b)
{
    queue_lock();
    // Only the latest position of a run of moves matters to a frame.
    if (kind == INPUT_MOUSE_POS && input_queue.count &&
        input_queue.events[input_queue.count - 1].kind == INPUT_MOUSE_POS) {
        input_queue.events[input_queue.count - 1] = InputEvent{kind, code, a, b};
        queue_unlock();
        return;
    }
    // No frame has taken input for a long while (the overlay is hidden, or
    // frames stopped): what is queued is stale. Dropping it could leave a key
    // held for ever, so it becomes one release of everything.
    if (input_queue.count == INPUT_QUEUE_CAPACITY) {
        input_queue.events[0] = InputEvent{INPUT_RELEASE_ALL, 0, 0, 0};
        input_queue.count = 1;
    }
    input_queue.events[input_queue.count++] = InputEvent{kind, code, a, b};
    queue_unlock();
}

UINT overlay_feed_input(HWND, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_KEYDOWN:
    case WM_KEYUP:
        if (wparam < INPUT_KEY_CODES)
            queue_push(INPUT_KEY, (u16)wparam, message == WM_KEYDOWN, 0);
        break;
    case WM_CHAR:
        if (wparam >= 1 && wparam <= 0xFFFF)
            queue_push(INPUT_CHAR, (u16)wparam, 0, 0);
        break;
    case WM_MOUSEMOVE:
        queue_push(INPUT_MOUSE_POS, 0, (i16)LOWORD(lparam), (i16)HIWORD(lparam));
        break;
    case WM_LBUTTONDOWN: queue_push(INPUT_MOUSE_BUTTON, 0, 1, 0); break;
    case WM_LBUTTONUP: queue_push(INPUT_MOUSE_BUTTON, 0, 0, 0); break;
    case WM_RBUTTONDOWN: queue_push(INPUT_MOUSE_BUTTON, 1, 1, 0); break;
    case WM_RBUTTONUP: queue_push(INPUT_MOUSE_BUTTON, 1, 0, 0); break;
    case WM_MBUTTONDOWN: queue_push(INPUT_MOUSE_BUTTON, 2, 1, 0); break;
    case WM_MBUTTONUP: queue_push(INPUT_MOUSE_BUTTON, 2, 0, 0); break;
    case WM_MOUSEWHEEL:
        // One step per message, however far the wheel turned.
        queue_push(INPUT_WHEEL, 0, (i16)HIWORD(wparam) > 0 ? 1 : -1, 0);
        break;
    default:
        break;
    }
    return message;
}

void overlay_feed_focus_lost()
{
    queue_push(INPUT_RELEASE_ALL, 0, 0, 0);
}

u32 overlay_input_queued()
{
    queue_lock();
    u32 n = input_queue.count;
    queue_unlock();
    return n;
}

static void apply_event(ImGuiIO& io, const InputEvent& e)
{
    switch (e.kind) {
    case INPUT_KEY: io.KeysDown[e.code] = e.a != 0; break;
    case INPUT_CHAR: io.AddInputCharacterUTF16(e.code); break;
    case INPUT_MOUSE_POS: io.MousePos = ImVec2((float)e.a, (float)e.b); break;
    case INPUT_MOUSE_BUTTON: io.MouseDown[e.code] = e.a != 0; break;
    case INPUT_WHEEL: io.MouseWheel += (float)e.a; break;
    case INPUT_RELEASE_ALL:
        // ImGui clears its keys in the next NewFrame; the buttons are ours.
        io.AddFocusEvent(false);
        for (bool& down : io.MouseDown)
            down = false;
        break;
    }
}

// ImGui sees one state per frame: a button pressed and released before a
// frame would vanish. A batch therefore ends before the first event that
// changes a key or button a second time; the rest waits for the next frame.
static u32 batch_length()
{
    u8 key_changed[INPUT_KEY_CODES] = {};
    u8 button_changed[INPUT_BUTTONS] = {};
    for (u32 i = 0; i < input_queue.count; i++) {
        const InputEvent& e = input_queue.events[i];
        u8* changed = nullptr;
        if (e.kind == INPUT_KEY)
            changed = &key_changed[e.code];
        else if (e.kind == INPUT_MOUSE_BUTTON)
            changed = &button_changed[e.code];
        else if (e.kind == INPUT_RELEASE_ALL && i > 0)
            return i; // the release undoes whatever came before it
        if (changed) {
            if (*changed)
                return i;
            *changed = 1;
        }
    }
    return input_queue.count;
}

void overlay_input_apply(MainState*)
{
    if (!ImGui::GetCurrentContext())
        return;
    ImGuiIO& io = ImGui::GetIO();
    queue_lock();
    u32 n = batch_length();
    for (u32 i = 0; i < n; i++)
        apply_event(io, input_queue.events[i]);
    input_queue.count -= n;
    memmove(input_queue.events, input_queue.events + n, input_queue.count * sizeof(InputEvent));
    queue_unlock();
}

// --- published flags ---------------------------------------------------------------

void overlay_input_publish(MainState*)
{
    if (!ImGui::GetCurrentContext())
        return;
    const ImGuiIO& io = ImGui::GetIO();
    overlay_input_flags.wants_mouse = io.WantCaptureMouse;
    overlay_input_flags.wants_keyboard = io.WantCaptureKeyboard;
    overlay_input_flags.wants_text = io.WantTextInput;
    overlay_input_flags.item_hovered = ImGui::IsAnyItemHovered();
    overlay_input_flags.draws_cursor = io.MouseDrawCursor;
}

// --- hotkeys -----------------------------------------------------------------------

static u32 modifiers_held_now(MainState* ms)
{
    u32 mods[2] = {ms->settings.global_mod1, ms->settings.global_mod2};
    for (u32 key : mods)
        if (key && !(GetKeyState((int)key) & 0x8000))
            return 0;
    return 1;
}

u32 window_proc_modifiers_held(MainState* ms)
{
    return window_proc_points.modifiers_held ? window_proc_points.modifiers_held(ms) : modifiers_held_now(ms);
}

static u32 modifiers_held(MainState* ms)
{
    return window_proc_modifiers_held(ms);
}

// The last selected agent, else the local player: its details window closes
// when it has one, else opens.
static void toggle_own_details(PanelRegistry* registry)
{
    CombatState* cs = combat_state_get();
    // A removed agent is no longer the selection, so the pointer is safe.
    AgentRecord* agent = combat_selected_agent(cs, 0);
    if (!agent || agent == cs->none_agent)
        agent = combat_self_agent(cs);
    if (!agent || agent == cs->none_agent)
        return;
    if (agent->details_window)
        ((PanelRecord*)agent->details_window)->visible = 0;
    else
        panel_open_detail(registry, agent, nullptr, nullptr);
}

static void toggle_named(PanelRegistry* registry, const char* name)
{
    if (PanelRecord* p = panel_find(registry, name))
        panel_toggle(p);
}

UINT window_proc_hotkeys(MainState* ms, UINT message, u32 key, u32 extension_changed)
{
    PanelRegistry* registry = panel_registry_get();
    const SettingsBlock& keys = ms->settings;
    u32 code = HOTKEY_NONE;
    for (u32 n = 0; n < 4; n++)
        if (keys.global_buffs_e[n] == key) {
            panel_toggle_areabuffs(registry, n);
            code = HOTKEY_SHOWS;
        }
    for (u32 n = 0; n < 8; n++)
        if (keys.global_chcli_e[n] == key) {
            panel_toggle_areastats(registry, n);
            code = HOTKEY_SHOWS;
        }
    if (keys.global_hide == key) {
        ms->overlay_hidden = ms->overlay_hidden ? 0 : 1;
        code = HOTKEY_HIDE;
    }
    if (keys.global_close == key && panel_close_first(registry))
        code = HOTKEY_SHOWS;
    if (keys.global_self == key) {
        toggle_own_details(registry);
        code = HOTKEY_SHOWS;
    }
    struct { u32 key; const char* window; } toggles[] = {
        {keys.global_graphs, "squad"},
        {keys.global_selfstats, "dps"},
        {keys.global_selfskills, "skills"},
        {keys.global_metrics, "metrics"},
    };
    for (const auto& t : toggles)
        if (t.key == key) {
            toggle_named(registry, t.window);
            code = HOTKEY_SHOWS;
        }
    if (keys.global_options == key) {
        toggle_named(registry, "options");
        ms->overlay_hidden = 0;
        return 0;
    }
    if (code == HOTKEY_SHOWS || extension_changed)
        ms->overlay_hidden = 0;
    return code != HOTKEY_NONE ? 0 : message;
}

// --- procedure ---------------------------------------------------------------------

static bool is_button_down(UINT m)
{
    return m == WM_LBUTTONDOWN || m == WM_LBUTTONDBLCLK || m == WM_RBUTTONDOWN || m == WM_RBUTTONDBLCLK ||
           m == WM_MBUTTONDOWN;
}

static bool is_button_up(UINT m)
{
    return m == WM_LBUTTONUP || m == WM_RBUTTONUP || m == WM_MBUTTONUP;
}

static bool is_key_down(UINT m)
{
    return m == WM_KEYDOWN || m == WM_SYSKEYDOWN || m == WM_PASTE;
}

static bool is_key_up(UINT m)
{
    return m == WM_KEYUP || m == WM_SYSKEYUP;
}

static LRESULT pass_on(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    return game_wndproc ? CallWindowProcW(game_wndproc, window, message, wparam, lparam)
                        : DefWindowProcW(window, message, wparam, lparam);
}

static void read_client_rect(PanelRegistry* registry, HWND window)
{
    RECT rect;
    if (GetClientRect(window, &rect))
        registry->client = rect;
}

static bool has_extensions(MainState* ms)
{
    return window_proc_points.extensions_filter && ms->extension_slot_count > 0;
}

enum InputOutcome { INPUT_SWALLOW, INPUT_PASS_ON, INPUT_TO_HOTKEYS };

struct InputWants {
    u32 wants_mouse, wants_keyboard, wants_text, item_hovered;
};

// What ImGui wants of the input, as the last overlay frame published it.
// While the overlay is hidden no frame runs to take those wants back, so the
// last visible frame's would hold for good: hidden, the overlay wants nothing.
static InputWants input_wants(MainState* ms)
{
    if (*(volatile u16*)&ms->overlay_hidden)
        return InputWants{};
    const OverlayInputFlags& f = overlay_input_flags;
    return InputWants{f.wants_mouse, f.wants_keyboard, f.wants_text, f.item_hovered};
}

// Which input the overlay takes and whether the game still sees it.
static InputOutcome overlay_input(MainState* ms, HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    const bool up = is_button_up(message) || is_key_up(message);
    if (ms->game_ui_state == 11 && !up)
        return INPUT_TO_HOTKEYS;
    const InputWants f = input_wants(ms);
    if (message == WM_MOUSEMOVE) {
        overlay_feed_input(window, message, wparam, lparam);
        return INPUT_PASS_ON;
    }
    if (is_button_down(message) || is_button_up(message) || message == WM_MOUSEWHEEL) {
        bool wanted = f.wants_mouse || f.wants_text || f.wants_keyboard || f.item_hovered || is_button_up(message);
        // Clicklock keeps clicks for the game without the modifiers, but a
        // button-up always reaches ImGui: a press taken with the modifiers
        // held and released without them would else stay held in ImGui.
        if (wanted && ms->settings.clicklock_altui && !modifiers_held(ms) && !is_button_up(message))
            wanted = false;
        if (!wanted)
            return INPUT_TO_HOTKEYS;
        overlay_feed_input(window, message, wparam, lparam);
        if (is_button_down(message)) {
            if (f.wants_mouse || f.item_hovered)
                ms->mouse_down_eaten = 1;
            return INPUT_SWALLOW;
        }
        if (message == WM_MOUSEWHEEL)
            return INPUT_SWALLOW;
        if (ms->mouse_down_eaten) {
            ms->mouse_down_eaten = 0;
            return INPUT_SWALLOW;
        }
        return INPUT_PASS_ON;
    }
    if (is_key_down(message) || is_key_up(message)) {
        if (!f.wants_keyboard && !is_key_up(message))
            return INPUT_TO_HOTKEYS;
        overlay_feed_input(window, message, wparam, lparam);
        return is_key_up(message) ? INPUT_PASS_ON : INPUT_SWALLOW;
    }
    if (message == WM_CHAR) {
        if (!f.wants_text)
            return INPUT_PASS_ON;
        overlay_feed_input(window, message, wparam, lparam);
        return INPUT_SWALLOW;
    }
    return INPUT_TO_HOTKEYS;
}

// Step 1: what the message itself asks of the system. Returns the message
// that goes on (0 when Escape closed a window).
static UINT window_message_steps(MainState* ms, PanelRegistry* registry, HWND window, UINT message, WPARAM wparam)
{
    switch (message) {
    case WM_DESTROY:
        if (window_proc_points.game_exit)
            window_proc_points.game_exit(ms);
        break;
    case WM_SIZE:
        if (wparam == SIZE_MINIMIZED) {
            registry->window_inactive = 1;
        } else if (wparam == SIZE_RESTORED || wparam == SIZE_MAXIMIZED) {
            read_client_rect(registry, window);
            registry->window_inactive = 0;
        }
        break;
    case WM_ACTIVATE:
        registry->window_inactive = wparam == 0;
        if (LOWORD(wparam) == WA_INACTIVE)
            overlay_feed_focus_lost();
        break;
    case WM_KILLFOCUS:
        overlay_feed_focus_lost();
        break;
    case WM_KEYDOWN:
        if (wparam == VK_ESCAPE && ms->settings.window_fastclose && panel_close_first(registry))
            return 0;
        break;
    default:
        break;
    }
    return message;
}

// While ImGui draws the cursor the system's stays hidden over the client
// area; answered here because the cursor belongs to the window's thread.
static bool hide_system_cursor(MainState* ms, LPARAM lparam)
{
    if (!overlay_input_flags.draws_cursor || ms->overlay_hidden || LOWORD(lparam) != HTCLIENT)
        return false;
    SetCursor(nullptr);
    return true;
}

LRESULT CALLBACK game_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    MainState* ms = main_state_get();
    PanelRegistry* registry = panel_registry_get();
    if (message == WM_SETCURSOR && hide_system_cursor(ms, lparam))
        return TRUE;

    UINT m = window_message_steps(ms, registry, window, message, wparam);
    u32 extension_changed = 0;
    if (m && message != 0 && has_extensions(ms))
        m = window_proc_points.extensions_filter(0, window, m, wparam, lparam, &extension_changed);

    if (ms->key_capture_armed && is_key_down(m)) {
        ms->key_capture_armed = 0;
        ms->key_capture_code = (u32)wparam;
    }

    if (m) {
        InputOutcome outcome = overlay_input(ms, window, m, wparam, lparam);
        if (outcome == INPUT_SWALLOW)
            return 1;
        if (outcome == INPUT_PASS_ON)
            return pass_on(window, m, wparam, lparam);
    }

    if ((m == WM_KEYDOWN || m == WM_SYSKEYDOWN) && wparam && modifiers_held(ms)) {
        if (has_extensions(ms)) {
            m = window_proc_points.extensions_filter(1, window, m, wparam, lparam, &extension_changed);
            if (!m)
                return pass_on(window, WM_NULL, wparam, lparam);
        }
        m = window_proc_hotkeys(ms, m, (u32)wparam, extension_changed);
    }
    return pass_on(window, m, wparam, lparam);
}
