// Window placement shared by every overlay window.
//
// Sections:
//   anchoring       screen corners and other windows
//   titles and flags
//   menu sections   "Position" and "exclude"
#include "overlay/string_table.h"
#include "overlay/window_placement.h"
#include <cmath>
#include <cstdio>
#include <cstring>
#include "combat/combat_state.h"
#include "foundation/appearance.h"
#include "foundation/text_format.h"
#include "foundation/main_state.h"
#include "imgui.h"
#include "overlay/panel_registry.h"
#include "overlay/window_proc.h"

// Places overlay windows and draws the menu parts that edit their placement. The "Position"
// submenu writes a mode, corners and offsets into the panel record; after Begin,
// window_apply_anchor turns these into a position, using the client rectangle or the rect another
// window last stored through window_store_rect. The corner word is shared by both modes but laid
// out differently, as four bytes for the screen and as two groups of four bits for a window, so
// switching modes clears it. Titles and labels keep a fixed id behind "###" while their shown text
// changes.
static u8* word_byte(u32* word, u32 n)
{
    return (u8*)word + n;
}

// --- anchoring ---------------------------------------------------------------------

static void screen_position(const PanelRegistry* registry, const PanelRecord* panel, f32 w, f32 h, f32 out[2])
{
    // Offsets count inwards from the chosen corner. With a client right edge of 1920, w 300 and x
    // 10, a right-hand corner gives 1920 - 300 - 10 = 1610. With no corner byte set, the last
    // branch applies and the window goes top-left.
    const RECT& c = registry->client;
    const u8* corner = (const u8*)&panel->anchor_corners;
    f32 x = (f32)panel->x, y = (f32)panel->y;
    if (corner[CORNER_BOTTOM_RIGHT]) {
        out[0] = c.right - w - x;
        out[1] = c.bottom - h - y;
    } else if (corner[CORNER_BOTTOM_LEFT]) {
        out[0] = c.left + x;
        out[1] = c.bottom - h - y;
    } else if (corner[CORNER_TOP_RIGHT]) {
        out[0] = c.right - w - x;
        out[1] = c.top + y;
    } else {
        out[0] = c.left + x;
        out[1] = c.top + y;
    }
}

// Screen mode wins when both bytes are set, the same precedence as in window_anchor_position.
static bool anchored_to_window(const PanelRecord* p)
{
    const u8* mode = (const u8*)&p->anchoring;
    return mode[ANCHOR_WINDOW_BYTE] && !mode[ANCHOR_SCREEN_BYTE];
}

// Works in two steps: the low four bits pick a point on the anchor's rect, then the high four pick
// which corner of this window goes there, moved by the offsets. For an anchor at (100, 50) of size
// 200 x 80, bits 0x12 and x 5, y 0, the point is the top-right (300, 50) and this window's
// top-left lands at (305, 50).
static void window_position(const PanelRecord* panel, const PanelRecord* anchor, f32 w, f32 h, f32 out[2])
{
    f32 ax = anchor->position[0], ay = anchor->position[1];
    f32 aw = anchor->size[0], ah = anchor->size[1];
    u32 bits = panel->anchor_corners;
    f32 px, py;
    if (bits & 8) {
        px = ax + aw;
        py = ay + ah;
    } else if (bits & 4) {
        px = ax;
        py = ay + ah;
    } else if (bits & 1) {
        px = ax;
        py = ay;
    } else {
        // Also taken when none of the low four bits is set, so the anchor's corner defaults to
        // top-right, whereas this window's own corner below defaults to top-left.
        px = ax + aw;
        py = ay;
    }
    f32 x = (f32)panel->x, y = (f32)panel->y;
    if (bits & 0x80) {
        out[0] = px - w - x;
        out[1] = py - h - y;
    } else if (bits & 0x40) {
        out[0] = px + x;
        out[1] = py - h - y;
    } else if (bits & 0x20) {
        out[0] = px - w - x;
        out[1] = py + y;
    } else {
        out[0] = px + x;
        out[1] = py + y;
    }
}

u32 window_anchor_position(PanelRegistry* registry, PanelRecord* panel, f32 w, f32 h, f32 out[2])
{
    const u8* mode = (const u8*)&panel->anchoring;
    if (mode[ANCHOR_SCREEN_BYTE]) {
        screen_position(registry, panel, w, h, out);
        return 1;
    }
    if (!mode[ANCHOR_WINDOW_BYTE])
        return 0;
    PanelRecord* anchor = panel->anchor_window ? panel_find(registry, panel->anchor_window) : nullptr;
    // A window whose anchor is not found goes to (0, 0) and does not stay where it was, because 1
    // is returned.
    if (!anchor) {
        out[0] = out[1] = 0;
        return 1;
    }
    // Two windows anchored to each other would chase each other for ever.
    if (anchored_to_window(anchor) && anchor->anchor_window &&
        panel_find(registry, anchor->anchor_window) == panel) {
        // Both name buffers exist here: each was tested for null before its lookup. Emptying the
        // two names ends the loop for both windows, not just for this one.
        anchor->anchor_window[0] = 0;
        panel->anchor_window[0] = 0;
        return 0;
    }
    window_position(panel, anchor, w, h, out);
    return 1;
}

void window_apply_anchor(PanelRecord* panel)
{
    // The size is needed because right and bottom corners subtract it. Both ImGui calls act on the
    // current window, hence the need to run between its Begin and End.
    ImVec2 size = ImGui::GetWindowSize();
    f32 at[2];
    if (window_anchor_position(panel_registry_get(), panel, size.x, size.y, at))
        ImGui::SetWindowPos(ImVec2(at[0], at[1]));
}

void window_store_rect(PanelRecord* panel)
{
    ImVec2 pos = ImGui::GetWindowPos();
    ImVec2 size = ImGui::GetWindowSize();
    // window_position reads these fields for windows anchored to this one, so they follow the rect
    // stored last. Stored after window_apply_anchor, it already includes this frame's move.
    panel->position[0] = pos.x;
    panel->position[1] = pos.y;
    panel->size[0] = size.x;
    panel->size[1] = size.y;
}

// --- titles and flags --------------------------------------------------------------

u32 window_title_compose(char* out, u32 size, const char* display, const char* id)
{
    u32 limit = size - 1 < (u32)WINDOW_TITLE_MAX_BYTES ? size - 1 : (u32)WINDOW_TITLE_MAX_BYTES;
    // The 3 is for "###". An id of 6 bytes makes 9, so at the full limit of 383 the display text
    // may use 374 bytes; the terminator then falls on byte 383 of the buffer.
    u32 id_bytes = 3 + (u32)strlen(id);
    if (id_bytes > limit) {
        // An id this long is never made by the system: keep what fits.
        u32 n = text_utf8_bytes_within(id, limit);
        memcpy(out, id, n);
        out[n] = 0;
        return n;
    }
    u32 shown = text_utf8_bytes_within(display, limit - id_bytes);
    memcpy(out, display, shown);
    // ImGui derives a window's identity only from "###" onwards, so the display text may change
    // from frame to frame without making a new window.
    memcpy(out + shown, "###", 3);
    memcpy(out + shown + 3, id, id_bytes - 3);
    out[shown + id_bytes] = 0;
    return shown + id_bytes;
}

u32 window_build_title(PanelRecord* panel, const char* display)
{
    PanelRegistry* registry = panel_registry_get();
    const char* name = panel->name ? panel->name : "";
    char number[16];
    // Names take precedence over numbers when both countdowns run. The number applies only to
    // panels whose name starts with "chcli"; others keep their display text.
    if (registry->names_in_titles) {
        display = name;
    } else if (registry->numbers_in_titles && strncmp(name, "chcli", 5) == 0) {
        snprintf(number, sizeof number, "%u", panel_window_number(panel));
        display = number;
    }
    // `number` is a local buffer, so its text must be composed into panel->title before returning.
    // The id is the internal name in every case.
    return window_title_compose(panel->title, PANEL_TEXT_BYTES, display ? display : "", name);
}

int window_begin_flags(PanelRecord* panel)
{
    MainState* ms = main_state_get();
    int flags = ImGuiWindowFlags_NoCollapse;
    // An anchored window is repositioned by window_apply_anchor, so dragging it would have no
    // lasting effect.
    if (panel->anchoring || (ms->settings.movelock_altui && !window_proc_modifiers_held(ms)))
        flags |= ImGuiWindowFlags_NoMove;
    return flags;
}

f32 font_scaled(f32 factor)
{
    // Rounded up to whole pixels: a line height of 13 and a factor of 0.8 give 10.4, hence 11.
    return ceilf(ImGui::GetTextLineHeight() * factor);
}

f32 frame_scaled(f32 factor)
{
    return ceilf(ImGui::GetTextLineHeightWithSpacing() * factor);
}

void areastats_shown_name(const PanelRecord* panel, char* out, u32 size)
{
    const u8* params = panel->params;
    // The block must hold the whole name field, 178 + 24 = 202 bytes, before any of it is read. A
    // shorter block, or a zero first byte, leads to the numbered fallback.
    if (params && panel->params_size >= AREASTATS_OPTIONS_SHOWN_NAME + AREASTATS_SHOWN_NAME_BYTES &&
        params[AREASTATS_OPTIONS_SHOWN_NAME]) {
        // The stored name need not end inside its field.
        const char* name = (const char*)params + AREASTATS_OPTIONS_SHOWN_NAME;
        u32 n = (u32)strnlen(name, AREASTATS_SHOWN_NAME_BYTES);
        snprintf(out, size, "%.*s", (int)n, name);
        return;
    }
    snprintf(out, size, "%s %u", string_table_text_or(995, "Area Stats"), panel_window_number(panel));
}

void areastats_number_tooltip(u32 panel_id)
{
    if (!ImGui::IsItemHovered())
        return;
    PanelRegistry* registry = panel_registry_get();
    PanelRecord* panel = panel_by_id(registry, panel_id);
    if (!panel || !panel->in_use)
        return;
    char shown[PANEL_TEXT_BYTES];
    areastats_shown_name(panel, shown, sizeof shown);
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(shown);
    ImGui::EndTooltip();
    // Written again on each call while the item is hovered, which renews the countdown that
    // window_build_title tests.
    registry->numbers_in_titles = 2;
}

// --- menu sections -----------------------------------------------------------------

void corners_one_hot(u8 now[4], const u8 before[4])
{
    for (u32 i = 0; i < 4; i++) {
        // Before {1,0,0,0} and now {1,0,1,0} gives {0,0,1,0}. Clearing the only set flag matches
        // nothing here, so a group may end up with no corner at all. If two flags are new, the
        // lower index wins.
        if (now[i] && !before[i]) {
            for (u32 j = 0; j < 4; j++)
                now[j] = j == i;
            return;
        }
    }
}

static bool checkbox_byte(const char* label, u8* byte)
{
    // ImGui edits a bool, so the byte goes through a copy and is written back as 0 or 1 only on a
    // click.
    bool on = *byte != 0;
    if (!ImGui::Checkbox(label, &on))
        return false;
    *byte = on ? 1 : 0;
    return true;
}

static void labelled(char* out, u32 size, const char* shown, const char* id)
{
    snprintf(out, size, "%s###%s", shown, id);
}

// The groups show the same four corner texts, so each needs ids of its own: row 0 is for the
// screen, row 1 for the anchor's corner and corner_to_ids for this window's corner. Two checkboxes
// with one id would clash in ImGui.
static const char* const corner_ids[2][4] = {
    {"otl", "otr", "obl", "obr"},
    {"otlf", "otrf", "oblf", "obrf"},
};
static const char* const corner_to_ids[4] = {"otlt", "otrt", "oblt", "obrt"};

static const char* corner_text(u32 corner)
{
    static const char* const english[4] = {"top-left", "top-right", "bottom-left", "bottom-right"};
    // Text ids 839 to 842 follow the corner enum, so corner 2 reads text 841, "bottom-left".
    // Reordering the enum would mislabel the checkboxes.
    return string_table_text_or(839 + corner, english[corner]);
}

// Four corner checkboxes on flags, under the one-hot rule.
static void corner_group(u8 flags[4], const char* const ids[4])
{
    // The copy must be taken before the checkboxes edit flags, since corners_one_hot finds the
    // clicked corner by comparing the two.
    u8 before[4];
    memcpy(before, flags, 4);
    char label[PANEL_TEXT_BYTES + 16];
    for (u32 c = 0; c < 4; c++) {
        labelled(label, sizeof label, corner_text(c), ids[c]);
        checkbox_byte(label, &flags[c]);
    }
    corners_one_hot(flags, before);
}

static void offset_inputs(PanelRecord* panel, bool non_negative)
{
    char label[PANEL_TEXT_BYTES + 16];
    ImGui::PushItemWidth(font_scaled(3));
    labelled(label, sizeof label, string_table_text_or(843, "x"), "lrv");
    // A step of 0 hides ImGui's plus and minus buttons.
    ImGui::InputInt(label, &panel->x, 0);
    labelled(label, sizeof label, string_table_text_or(844, "y"), "tbv");
    ImGui::InputInt(label, &panel->y, 0);
    ImGui::PopItemWidth();
    // Screen offsets run inwards from a corner, so a negative one would push the window past the
    // edge. Beside another window either direction is useful, so there the sign is kept.
    if (non_negative) {
        if (panel->x < 0)
            panel->x = 0;
        if (panel->y < 0)
            panel->y = 0;
    }
}

static void clear_placement(PanelRecord* panel, u32 mode_byte)
{
    *word_byte(&panel->anchoring, mode_byte) = 0;
    // The corners go along with the mode because the other mode would misread them: window bits
    // 0x12 lie in byte 0, which screen mode takes as top-left.
    panel->anchor_corners = 0;
    panel->x = panel->y = 0;
}

void placement_mode_switch(PanelRecord* panel, u32 mode_byte, u32 mode_before)
{
    // Example: screen mode was on and the user ticks window mode. The screen part finds the window
    // byte clear in mode_before and does nothing; the window part then finds the screen byte set
    // there and clears screen mode, corners and offsets.
    u32 other = mode_byte == ANCHOR_SCREEN_BYTE ? ANCHOR_WINDOW_BYTE : ANCHOR_SCREEN_BYTE;
    if (*word_byte(&panel->anchoring, mode_byte) && ((const u8*)&mode_before)[other])
        clear_placement(panel, other);
}

void menu_heading(const char* shown)
{
    const f32* c = main_state_get()->colours_core;
    if (c)
        ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(c[CCOL_MGREY * 4], c[CCOL_MGREY * 4 + 1], c[CCOL_MGREY * 4 + 2],
                                                    c[CCOL_MGREY * 4 + 3]));
    ImGui::TextUnformatted(shown);
    // Tests the same pointer as the push, which keeps ImGui's style stack balanced when there is
    // no colour table.
    if (c)
        ImGui::PopStyleColor();
}

static void screen_relative_part(PanelRecord* panel, u32 mode_before)
{
    u8* screen = word_byte(&panel->anchoring, ANCHOR_SCREEN_BYTE);
    checkbox_byte(string_table_text_or(838, "screen relative position"), screen);
    placement_mode_switch(panel, ANCHOR_SCREEN_BYTE, mode_before);
    if (!*screen)
        return;
    f32 indent = font_scaled(0.8f);
    ImGui::Indent(indent);
    // In screen mode the corner word is edited in place as four flag bytes, the layout
    // screen_position reads.
    corner_group((u8*)&panel->anchor_corners, corner_ids[0]);
    offset_inputs(panel, true);
    ImGui::Unindent(indent);
}

static void window_relative_part(PanelRecord* panel, u32 mode_before)
{
    u8* window = word_byte(&panel->anchoring, ANCHOR_WINDOW_BYTE);
    checkbox_byte(string_table_text_or(845, "window relative position"), window);
    placement_mode_switch(panel, ANCHOR_WINDOW_BYTE, mode_before);
    if (!*window)
        return;
    f32 indent = font_scaled(0.8f);
    ImGui::Indent(indent);
    u8 from[4], to[4];
    for (u32 c = 0; c < 4; c++) {
        // The bits are spread into bytes so that corner_group can serve this mode too, then packed
        // again below. From top-right and to top-left gives 1 << 1 | 1 << 4 = 0x12.
        from[c] = (panel->anchor_corners >> c) & 1;
        to[c] = (panel->anchor_corners >> (c + 4)) & 1;
    }
    ImGui::TextUnformatted(string_table_text_or(848, "from anchor window corner"));
    corner_group(from, corner_ids[1]);
    ImGui::TextUnformatted(string_table_text_or(847, "to this window corner"));
    corner_group(to, corner_to_ids);
    u32 bits = 0;
    for (u32 c = 0; c < 4; c++)
        bits |= (u32)(from[c] != 0) << c | (u32)(to[c] != 0) << (c + 4);
    panel->anchor_corners = bits;
    offset_inputs(panel, false);
    char label[PANEL_TEXT_BYTES + 16];
    labelled(label, sizeof label, string_table_text_or(846, "from window name"), "wndname");
    ImGui::PushItemWidth(font_scaled(6));
    if (panel->anchor_window)
        ImGui::InputText(label, panel->anchor_window, PANEL_TEXT_BYTES);
    ImGui::PopItemWidth();
    ImGui::Unindent(indent);
    // Every title shows its window's name while the user picks one.
    panel_registry_get()->names_in_titles = 2;
}

void window_position_section(PanelRecord* panel)
{
    if (!ImGui::BeginMenu(string_table_text_or(836, "Position")))
        return;
    menu_heading(string_table_text_or(837, "Window position"));
    // Taken before any checkbox can change the word, so both parts compare against the same state
    // from the start of the menu.
    u32 mode_before = panel->anchoring;
    // Derived from the word on each draw, so unticking "manual" has no effect; it goes off only
    // when one of the two modes is ticked.
    bool manual = panel->anchoring == 0;
    if (ImGui::Checkbox(string_table_text_or(886, "manual"), &manual) && manual)
        panel->anchoring = 0;
    screen_relative_part(panel, mode_before);
    window_relative_part(panel, mode_before);
    ImGui::EndMenu();
}

void window_exclude_section(PanelRecord*, u8* flags, const char* shown_heading)
{
    if (!ImGui::BeginMenu(string_table_text_or(749, "exclude")))
        return;
    menu_heading(shown_heading ? shown_heading : "");
    static const char* const english[6] = {"vs players",   "vs npcs",   "vs gadgets",
                                           "from players", "from npcs", "from gadgets"};
    bool changed = false;
    // `|=` still calls checkbox_byte after a change was found; a short-circuiting `||` with
    // `changed` first would leave the remaining boxes undrawn that frame. Text ids 752 to 757 run
    // parallel to the six flags.
    for (u32 i = 0; i < 6; i++)
        changed |= checkbox_byte(string_table_text_or(752 + i, english[i]), &flags[i]);
    if (changed)
        combat_state_get()->refresh_request = 1;
    ImGui::EndMenu();
}
