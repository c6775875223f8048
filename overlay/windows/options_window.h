#pragma once
// The options window ("options"): the editor of every setting, each control
// bound to its value in the process's settings record, so that an edit
// takes effect where the value is next read and reaches the settings file
// with the next save. Tabs: Interface, Logging, Extras, Appearance,
// Extensions (while an extension offers a page) and About. Render thread
// only, except where a function says otherwise.
#include <windows.h>
#include "foundation/types.h"

struct PanelRecord;
struct SettingsBlock;
struct ImGuiStyle;

// The params block (saved): bytes 4-7 the advanced style switch.
enum { OPTIONS_PARAMS_BYTES = 12, OPTIONS_PARAM_ADVANCED_STYLE = 4 };

// The runtime block, zero-filled when the window is made, never saved.
struct OptionsWindowState {
    u32 colour_hovered_now;       // a colour row was hovered in this frame
    f32* colour_hovered;          // the colour hovered in the previous frame
    f32* colour_selected;         // the colour the picker edits
    const char* colour_selected_name;
    u32 extension_selected;       // extension slot index + 1; 0 none
    f32 tab_row_width;            // the top tab labels' summed width, last frame
};
static_assert(sizeof(OptionsWindowState) <= 48, "the registry makes the block 48 bytes");

void options_window_draw(PanelRecord* panel, u32 ui_allowed, u32 in_combat);
// Sets the options kind's callbacks.
void options_window_connect();

// The tabs' shared controls: a section heading in grey, and a checkbox
// bound to a 32-bit switch (any non-zero value ticks it; a click stores 0 or 1).
void options_heading(u32 text_id);
void options_checkbox_u32(const char* label, u32* value);

// The tab bodies, inside the window's tab bar.
void options_interface_tab(PanelRecord* panel);
void options_appearance_tab(PanelRecord* panel, OptionsWindowState* state);

// One hotkey row: label, the capture field, the unbind button and the key's
// name. The key capture must have been disarmed earlier in the frame.
void options_key_row(PanelRecord* panel, u32* key, const char* label);
// The system's name of the key (empty when it has none).
void options_key_name(u32 virtual_key, char* out, u32 size);
// The capture field's rule once a key arrived: the binding it leaves.
// Backspace keeps the binding; any other code replaces it.
u32 options_captured_binding(u32 binding, u32 captured_code);

// After a style edit: the style brought into the toolkit's ranges, its
// alpha kept at 0.25 or more.
void options_style_repair(ImGuiStyle* style);

// One colour row and the picker column of the Appearance tab.
void options_colour_row(OptionsWindowState* state, const char* name, f32* colour);
void options_colour_editor(OptionsWindowState* state);

// "<root>\ostrel.cbtlogs\" for the combat-log folder setting (empty: the
// documents folder), at most `chars` characters; 0 when it does not fit.
u32 options_logs_folder(const wchar_t* setting, const wchar_t* documents, wchar_t* out, u32 chars);
// Makes the folder with its missing parents: 0 when a folder is there
// afterwards, else the system's error code (a file in its place is
// ERROR_FILE_EXISTS).
u32 options_make_folder(const wchar_t* folder);
// The "open" button: makes the folder and opens it in the shell, or writes
// the error line on the errors channel. 1 when it was opened.
u32 options_open_logs_folder(const SettingsBlock* settings, const wchar_t* documents);
