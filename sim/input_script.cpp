/*
 * Turns command-line options into a fixed table of window actions, each tied to a frame number,
 * and carries them out when that frame comes up. The option function appends one parsed step at a
 * time, and the step function scans the whole table on each call. Steps are neither sorted nor
 * removed, so those for one frame are taken in command-line order, and an option has to be read
 * before its frame is reached.
 */
#include "sim/input_script.h"
#include <cstdio>
#include <cwchar>
#include <cwctype>

namespace {

enum ScriptKind { SCRIPT_SEND, SCRIPT_RESIZE, SCRIPT_CURSOR };

struct ScriptStep {
    ScriptKind kind;
    u32 frame;
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
    u32 width, height; // a resize's client size, a cursor step's client point
};

enum { SCRIPT_MAX_STEPS = 256 };
ScriptStep steps[SCRIPT_MAX_STEPS];
u32 step_count;

// A whole number with its end at `end` characters (decimal or 0x hex).
bool read_number(const wchar_t*& at, wchar_t end, unsigned long long& out)
{
    wchar_t* stop = nullptr;
    // wcstoull would also accept leading spaces and a sign, and would turn -1 into a huge number;
    // asking for a digit first refuses both.
    if (!iswdigit(*at))
        return false;
    out = wcstoull(at, &stop, 0);
    if (stop == at || *stop != end)
        return false;
    // Steps over the separator so that the next call starts at the next field, but stays on the
    // terminating null so as not to read past the text.
    at = *stop ? stop + 1 : stop;
    return true;
}

bool parse_send(const wchar_t* value, ScriptStep& s)
{
    unsigned long long frame, message, wparam, lparam;
    const wchar_t* at = value;
    // For example, 5:0x100:0x41:0 gives frame 5, message 256, wparam 65 and lparam 0.
    if (!read_number(at, L':', frame) || !read_number(at, L':', message) || !read_number(at, L':', wparam) ||
        !read_number(at, 0, lparam))
        return false;
    // Checked at 64 bits, before narrowing; otherwise frame 4294967297 would turn into frame 1.
    if (frame > 10000000 || message > 0xFFFF)
        return false;
    s = ScriptStep{SCRIPT_SEND, (u32)frame, (UINT)message, (WPARAM)wparam, (LPARAM)lparam, 0, 0};
    return true;
}

bool parse_resize(const wchar_t* value, ScriptStep& s)
{
    unsigned long long frame, width, height;
    const wchar_t* at = value;
    if (!read_number(at, L':', frame) || !read_number(at, L'x', width) || !read_number(at, 0, height))
        return false;
    // Zero is refused because ResizeBuffers takes it to mean the window's own client size.
    if (frame > 10000000 || width < 1 || height < 1 || width > 8192 || height > 8192)
        return false;
    s = ScriptStep{SCRIPT_RESIZE, (u32)frame, 0, 0, 0, (u32)width, (u32)height};
    return true;
}

bool parse_cursor(const wchar_t* value, ScriptStep& s)
{
    unsigned long long frame, x, y;
    const wchar_t* at = value;
    if (!read_number(at, L':', frame) || !read_number(at, L':', x) || !read_number(at, 0, y))
        return false;
    if (frame > 10000000 || x > 8192 || y > 8192)
        return false;
    s = ScriptStep{SCRIPT_CURSOR, (u32)frame, 0, 0, 0, (u32)x, (u32)y};
    return true;
}

// The system cursor goes to a point of the client area, and the window hears
// of the move as it would from the mouse.
void move_cursor(HWND window, u32 x, u32 y)
{
    POINT p = {(LONG)x, (LONG)y};
    ClientToScreen(window, &p);
    if (!SetCursorPos(p.x, p.y))
        fwprintf(stderr, L"gamesim: SetCursorPos failed: %lu\n", (unsigned long)GetLastError());
    // The message carries client coordinates, while SetCursorPos needed screen ones. The limit of
    // 8192 keeps both within the signed 16-bit halves of lparam.
    PostMessageW(window, WM_MOUSEMOVE, 0, MAKELPARAM(x, y));
}

void resize_client(HWND window, u32 width, u32 height, SimRenderTarget target)
{
    // Grows the client size to the outer size. With borders of 8 on either side, a width of 800
    // becomes left -8 and right 808, hence the subtraction giving 816.
    RECT rect = {0, 0, (LONG)width, (LONG)height};
    AdjustWindowRect(&rect, (DWORD)GetWindowLongPtrW(window, GWL_STYLE), FALSE);
    SetWindowPos(window, nullptr, 0, 0, rect.right - rect.left, rect.bottom - rect.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // The game lets go of the back buffer, resizes the chain (through its
    // function table, where an add-on may have hooked it) and makes a new view.
    target.context->OMSetRenderTargets(0, nullptr, nullptr);
    // ResizeBuffers fails while a reference to a back buffer is held, so the view has to go first.
    if (*target.view) {
        (*target.view)->Release();
        *target.view = nullptr;
    }
    // Zero buffers and the unknown format keep the chain's present count and format.
    HRESULT hr = target.swap_chain->ResizeBuffers(0, width, height, DXGI_FORMAT_UNKNOWN, 0);
    if (FAILED(hr))
        fwprintf(stderr, L"gamesim: ResizeBuffers failed: 0x%08lX\n", (unsigned long)hr);
    ID3D11Texture2D* back_buffer = nullptr;
    if (SUCCEEDED(target.swap_chain->GetBuffer(0, __uuidof(ID3D11Texture2D), (void**)&back_buffer))) {
        // Written through the caller's pointer, so its next frame draws into the new view. The
        // view holds its own reference, which lets the texture be released here.
        target.device->CreateRenderTargetView(back_buffer, nullptr, target.view);
        back_buffer->Release();
    }
    wprintf(L"gamesim: client area %ux%u\n", width, height);
}

} // namespace

int sim_input_script_option(const wchar_t* option, const wchar_t* value)
{
    bool send = wcscmp(option, L"--send") == 0;
    bool resize = wcscmp(option, L"--resize") == 0;
    bool cursor = wcscmp(option, L"--cursor") == 0;
    if (!send && !resize && !cursor)
        return 0;
    // A full table is refused like a missing value, which keeps the append below within its 256
    // entries.
    if (!value || step_count == SCRIPT_MAX_STEPS)
        return -1;
    ScriptStep s;
    bool parsed = send ? parse_send(value, s) : resize ? parse_resize(value, s) : parse_cursor(value, s);
    if (!parsed)
        return -1;
    steps[step_count++] = s;
    return 2;
}

void sim_input_script_step(HWND window, u32 frame, SimRenderTarget target)
{
    for (u32 i = 0; i < step_count; i++) {
        const ScriptStep& s = steps[i];
        if (s.frame != frame)
            continue;
        // Posted messages wait until the caller pumps its queue, whereas a resize takes effect at
        // once. A resize therefore comes before a message of the same frame even when it is listed
        // after it.
        if (s.kind == SCRIPT_SEND)
            PostMessageW(window, s.message, s.wparam, s.lparam);
        else if (s.kind == SCRIPT_CURSOR)
            move_cursor(window, s.width, s.height);
        else
            resize_client(window, s.width, s.height, target);
    }
}
