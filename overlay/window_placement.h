#pragma once
// What every overlay window shares about its place on the screen: anchoring
// to a screen corner or to a corner of another window, the "Position" and
// "exclude" submenus of the windows' menus, the title with its "###id", the
// Begin flags that lock a window in place and the record of its last rect.
// All of it runs on the render thread inside a window's draw callback.
#include "foundation/types.h"

struct PanelRecord;
struct PanelRegistry;

// Anchoring word: byte 0 screen relative, byte 1 window relative, 0 manual.
enum { ANCHOR_SCREEN_BYTE = 0, ANCHOR_WINDOW_BYTE = 1 };
// Corner order of the corner bytes (screen mode) and of each group of four
// bits (window mode: bits 0-3 the anchor's corner, bits 4-7 this window's).
enum { CORNER_TOP_LEFT, CORNER_TOP_RIGHT, CORNER_BOTTOM_LEFT, CORNER_BOTTOM_RIGHT };
enum { WINDOW_TITLE_MAX_BYTES = 383 };

// Where the window of size (w, h) goes this frame: 1 with the position in
// out, 0 when it stays where it is (manual placement, or two windows anchored
// to each other, whose anchor names are then emptied).
u32 window_anchor_position(PanelRegistry* registry, PanelRecord* panel, f32 w, f32 h, f32 out[2]);
// After Begin: moves the current window to its anchored position.
void window_apply_anchor(PanelRecord* panel);
// After Begin: the current window's position and size into the record.
void window_store_rect(PanelRecord* panel);

// "%s###%s" of the display text and the id in out (size bytes, at least
// WINDOW_TITLE_MAX_BYTES + 1), cut to WINDOW_TITLE_MAX_BYTES: the display text
// loses whole UTF-8 characters, the "###id" stays. Returns the length.
u32 window_title_compose(char* out, u32 size, const char* display, const char* id);
// The panel's title: its internal name while the names countdown runs, an
// Area Stats window's number while the numbers countdown runs, else display.
u32 window_build_title(PanelRecord* panel, const char* display);
// NoCollapse, and NoMove while anchored or while movelock wants the
// modifiers that are not held.
int window_begin_flags(PanelRecord* panel);

f32 font_scaled(f32 factor);
f32 frame_scaled(f32 factor);

// The one-hot rule of a group of four corner flags: the first one set now
// that was clear before becomes the only one set; without such a one the
// flags stay as they are.
void corners_one_hot(u8 now[4], const u8 before[4]);

// The name an Area Stats window goes by in menus and lists: its shown name
// (options offset 178, up to 24 bytes), else "Area Stats" and its number.
enum { AREASTATS_OPTIONS_SHOWN_NAME = 178, AREASTATS_SHOWN_NAME_BYTES = 24 };
void areastats_shown_name(const PanelRecord* panel, char* out, u32 size);
// A tooltip naming the Area Stats window of that id while the previous item
// is hovered; every Area Stats title then shows its number.
void areastats_number_tooltip(u32 panel_id);

// After the checkbox of one placement mode: when that mode is on and the
// other was on as the menu began this frame, the other mode, the corners
// and the offsets are cleared.
void placement_mode_switch(PanelRecord* panel, u32 mode_byte, u32 mode_before);

// The "Position" submenu of a window's menu.
void window_position_section(PanelRecord* panel);
// A menu's note line in the core table's mid grey.
void menu_heading(const char* shown);
// The "exclude" submenu on six consecutive flags; a change asks the
// statistics pass for a full rebuild.
void window_exclude_section(PanelRecord* panel, u8* flags, const char* heading);
