// The options window's Interface tab.
//
// Sections:
//   numbered    the Area Stats and Area Buffs lists with add and remove
//   windows     the other windows and the extensions' entries
//   settings    interface, fights and client settings
//   keys        the hotkey rows and their capture field
//   tab         the layout
#include <windows.h>
#include <cstdio>
#include <cstring>
#include "combat/combat_state.h"
#include "combat/skill_table.h"
#include "extensions/extension_walkers.h"
#include "foundation/appearance.h"
#include "foundation/block_pool.h"
#include "foundation/main_state.h"
#include "imgui.h"
#include "overlay/draw_helpers.h"
#include "overlay/overlay_frame.h"
#include "overlay/panel_registry.h"
#include "overlay/string_table.h"
#include "overlay/window_placement.h"
#include "overlay/windows/options_window.h"
#include "stats/area_buffs_data.h"
#include "stats/area_stats_data.h"

// Reads the item drawn last, so it has to follow its widget directly, with no other item between.
// A text id of 0 means no tooltip. The AllowWhenDisabled flag lets a greyed checkbox, such as the
// one in interface_settings, still explain itself.
static void tooltip_of_last(u32 text_id)
{
    if (text_id && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        string_table_draw_tooltip(text_id);
}

// --- numbered -----------------------------------------------------------------------

// What differs between the Area Stats and the Area Buffs list.
struct NumberedKind {
    u32 kind;
    u32 heading_text;
    // For ImGui, "###" starts the id and what stands before it is only shown. That is why the add
    // and remove strings carry a visible sign and a fixed id in one literal.
    const char* child_id;
    const char* label_id; // the checkbox ids: "<name>###<label_id><number>"
    const char* add_id;
    const char* remove_id;
    // Writes the name for the checkbox into a buffer of the given size.
    void (*shown_name)(const PanelRecord* panel, char* out, u32 size);
    // Returns the address of the flag inside the panel's own data; remove_window writes through
    // it. The two kinds keep the flag in different structs, hence one function for each.
    u8* (*delete_on_close)(PanelRecord* panel);
};

// A kind other than PANEL_AREASTATS falls through to the Area Buffs list, so a third kind would
// need its own branch here.
static BlockPool* list_of(PanelRegistry* registry, u32 kind)
{
    return kind == PANEL_AREASTATS ? registry->areastats_list : registry->areabuffs_list;
}

// Takes the name the user gave the window, or builds one from text 996 and the window number, so
// window 2 without a name shows that text followed by " 2".
static void areabuffs_shown_name(const PanelRecord* panel, char* out, u32 size)
{
    out[0] = 0;
    const u8* params = panel->params;
    // The parameter block may be absent or shorter than the current struct. The check covers the
    // offset plus the whole field, and the precision in the format stops the read at the field's
    // end even if no terminator is stored there.
    const u32 at = offsetof(AreaBuffsOptions, shown_name);
    if (params && panel->params_size >= at + sizeof(AreaBuffsOptions::shown_name))
        snprintf(out, size, "%.*s", (int)sizeof(AreaBuffsOptions::shown_name), (const char*)params + at);
    if (!out[0])
        snprintf(out, size, "%s %u", string_table_text(996), panel_window_number(panel));
}

static u8* areastats_delete_byte(PanelRecord* panel)
{
    return &((AreaStatsData*)panel_data(panel, sizeof(AreaStatsData)))->delete_on_close;
}

static u8* areabuffs_delete_byte(PanelRecord* panel)
{
    return &((AreaBuffsData*)panel_data(panel, sizeof(AreaBuffsData)))->delete_on_close;
}

static const NumberedKind numbered_kinds[] = {
    {PANEL_AREASTATS, 995, "###areastatslist", "chcliname", " + ###chcliadd", " - ###chcliremove",
     areastats_shown_name, areastats_delete_byte},
    {PANEL_AREABUFFS, 996, "###areabuffslist", "buffsname", " + ###buffsadd", " - ###buffsremove",
     areabuffs_shown_name, areabuffs_delete_byte},
};

// Walks the list of panel ids and looks each one up; ids with no record, or with one not in use,
// are neither counted nor compared. With windows 1 and 3 in use and 4 not, count is 2 and the
// result is window 3. Returns null when nothing is in use.
static PanelRecord* highest_numbered(PanelRegistry* registry, u32 kind, u32* count)
{
    PanelRecord* highest = nullptr;
    *count = 0;
    BlockPoolWalk walk;
    BlockPool* list = list_of(registry, kind);
    for (auto* id = (u32*)block_pool_first(list, &walk); id; id = (u32*)block_pool_next(list, &walk)) {
        PanelRecord* p = panel_by_id(registry, *id);
        if (!p || !p->in_use)
            continue;
        (*count)++;
        if (!highest || panel_window_number(p) > panel_window_number(highest))
            highest = p;
    }
    return highest;
}

// A new Area Buffs window's buff ids get their skill records, so that the
// window's header has names to show.
static void ensure_buff_records(PanelRecord* panel)
{
    // The lists are read to their full length, so the block must hold the whole struct. A null
    // panel is accepted because numbered_list passes on what panel_open_areabuffs returned without
    // testing it.
    if (!panel || !panel->params || panel->params_size < sizeof(AreaBuffsOptions))
        return;
    const auto* options = (const AreaBuffsOptions*)panel->params;
    CombatState* cs = combat_state_get();
    for (const auto& list : options->lists)
        for (u32 id : list) {
            // The first zero ends a list: in {a, b, 0, c} the id c gets no record. The break
            // leaves the inner loop alone, and the next list is still read.
            if (!id)
                break;
            skill_record_ensure(cs, id, nullptr);
        }
}

// Marks the window for removal and frees nothing itself. Setting visible to 0 clears all its
// bytes, so the window is hidden for both map kinds and not just the current one.
static void remove_window(PanelRecord* panel, const NumberedKind& k)
{
    *k.delete_on_close(panel) = 1;
    panel->disposable = 1;
    panel->not_persisted = 1;
    panel->visible = 0;
}

// Draws one kind's heading, its scrolling checkbox list and the two buttons. The highest numbered
// window is looked up once before the list, and both buttons work from that result. map_byte
// selects which byte of visible the checkboxes show and change.
static void numbered_list(PanelRegistry* registry, const NumberedKind& k, u32 map_byte)
{
    options_heading(k.heading_text);
    ImGui::SameLine();
    // The bracketed word tells the user which map kind the checkboxes below apply to.
    ImGui::TextColored(overlay_core_colour(CCOL_MGREY), "(%s)", string_table_text(map_byte == PANEL_WVW_BYTE ? 857 : 858));
    u32 count;
    PanelRecord* highest = highest_numbered(registry, k.kind, &count);
    // The height follows the number of windows up to 8 rows: 3 windows get 3 rows, 12 get 8 and
    // the rest is reached by scrolling.
    ImGui::BeginChild(k.child_id, ImVec2(0, frame_scaled((f32)(count < 8 ? count : 8))));
    BlockPoolWalk walk;
    BlockPool* list = list_of(registry, k.kind);
    char name[64], label[96];
    for (auto* id = (u32*)block_pool_first(list, &walk); id; id = (u32*)block_pool_next(list, &walk)) {
        PanelRecord* p = panel_by_id(registry, *id);
        if (!p || !p->in_use)
            continue;
        k.shown_name(p, name, sizeof name);
        // The number in the id keeps two windows with the same name apart, and a renamed window
        // keeps its checkbox id. Window 2 named "Boss" gives "Boss###chcliname2". The longest case
        // is 63 + 3 + 9 + 10 characters plus the terminator, 86 in all, which fits in 96.
        snprintf(label, sizeof label, "%s###%s%u", name, k.label_id, panel_window_number(p));
        // visible is addressed as separate bytes, so a click changes the flag for the current map
        // kind and leaves the other one as it was.
        u8* byte = (u8*)&p->visible + map_byte;
        bool shown = *byte != 0;
        if (ImGui::Checkbox(label, &shown))
            *byte = shown ? 1 : 0;
        tooltip_of_last(994);
    }
    ImGui::EndChild();
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(font_scaled(0.15f), font_scaled(0.1f)));
    if (ImGui::Button(k.add_id)) {
        // The highest number in use is handed over, or 0 when there is no window of this kind.
        PanelRecord* made = k.kind == PANEL_AREASTATS
                                ? panel_open_areastats(registry, highest ? panel_window_number(highest) : 0)
                                : panel_open_areabuffs(registry, highest ? panel_window_number(highest) : 0);
        if (k.kind == PANEL_AREABUFFS)
            ensure_buff_records(made);
    }
    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_Text, overlay_core_colour(highest ? CCOL_LWHITE : CCOL_MGREY));
    // The button stands first in the condition so that it is drawn even with nothing to remove; a
    // click then does nothing, and the grey text pushed above shows that.
    if (ImGui::Button(k.remove_id) && highest)
        remove_window(highest, k);
    // The colour is popped before the tooltip, which would otherwise take it over. Popping draws
    // no item, so the hover test still means the remove button.
    ImGui::PopStyleColor();
    tooltip_of_last(1189);
    ImGui::PopStyleVar();
}

// --- windows ------------------------------------------------------------------------

static void other_windows(PanelRegistry* registry)
{
    options_heading(491);
    const struct { const char* id; u32 text; } windows[] = {
        {"squad", 906}, {"dps", 200}, {"skills", 240}, {"metrics", 450},
    };
    for (const auto& w : windows) {
        PanelRecord* p = panel_find(registry, w.id);
        if (!p)
            continue;
        bool open = (p->visible & 0xFF) != 0;
        // Just the low byte is the open flag here; the higher bytes are carried over. Unticking a
        // value of 0x0101 leaves 0x0100.
        if (ImGui::Checkbox(string_table_text(w.text), &open))
            p->visible = (p->visible & ~0xFFu) | (open ? 1u : 0u);
    }
    if (!main_state_get()->ext_has_options_windows)
        return;
    options_heading(1091);
    // The null pointer is a value and not an end mark: the loop passes it to
    // ext_walk_options_windows like the names before it.
    const char* ids[] = {"squad", "dps", "skills", "metrics", "error", nullptr};
    for (const char* id : ids)
        ext_walk_options_windows(id);
}

static void windows_table(PanelRegistry* registry)
{
    // EndTable may be called only when BeginTable returned true, hence the early return.
    if (!ImGui::BeginTable("###tbwindows", 2, ImGuiTableFlags_SizingStretchSame))
        return;
    // Chosen once for both lists, so that they show and edit the same map kind within a frame.
    u32 map_byte = combat_state_get()->map_wvw ? PANEL_WVW_BYTE : PANEL_PVE_BYTE;
    ImGui::TableNextColumn();
    for (const NumberedKind& k : numbered_kinds)
        numbered_list(registry, k, map_byte);
    ImGui::TableNextColumn();
    other_windows(registry);
    ImGui::EndTable();
}

// --- settings -----------------------------------------------------------------------

static void integer_text(u32 text_id, u32* value, f32 width, u32 tooltip_id = 0)
{
    ImGui::PushItemWidth(font_scaled(width));
    // Steps of 0 leave out the plus and minus buttons. The field edits the setting in place
    // through the cast, with no range check here.
    ImGui::InputInt(string_table_text(text_id), (int*)value, 0, 0);
    ImGui::PopItemWidth();
    tooltip_of_last(tooltip_id);
}

static void checkbox_text(u32 text_id, u32* value, u32 tooltip_id = 0)
{
    options_checkbox_u32(string_table_text(text_id), value);
    tooltip_of_last(tooltip_id);
}

static void interface_settings(MainState* ms)
{
    SettingsBlock* s = &ms->settings;
    options_heading(758);
    checkbox_text(682, &s->check_version3);
    checkbox_text(1056, &s->check_version3_ext, 1089);
    checkbox_text(1084, &s->check_version3_lang);
    checkbox_text(767, &s->always_draw_windows);
    checkbox_text(806, &s->hide_in_combat);
    checkbox_text(1040, &s->show_in_combat);
    checkbox_text(531, &s->movelock_altui);
    // Without the modifiers a click would switch off the very rule that
    // lets the click through.
    ImGui::BeginDisabled(!overlay_modifiers_held(ms));
    options_checkbox_u32(string_table_text(534), &s->clicklock_altui);
    // The disabled scope ends before the tooltip, so the tooltip's text is not drawn inside it.
    // EndDisabled submits no item, and the hover test still refers to the checkbox.
    ImGui::EndDisabled();
    tooltip_of_last(887);
    checkbox_text(541, &s->window_fastclose);

    options_heading(922);
    integer_text(809, &s->history_length, 3.0f);
    integer_text(1085, &s->history_length_individual, 3.0f);
    checkbox_text(1042, &s->historyselfonly2);
    integer_text(925, &s->minimum_fight_duration, 3.0f, 1080);
    integer_text(921, &s->target_mb_usage, 3.0f, 1082);
    integer_text(1079, &s->disconnected_history_time, 3.0f, 1081);
}

static void client_settings(SettingsBlock* s)
{
    options_heading(807);
    checkbox_text(1066, &s->ignore_error_log);
    checkbox_text(1083, &s->no_warn_nonessential_patterns);
    integer_text(810, &s->ueh_filter, 3.8f, 997);
}

// --- keys ---------------------------------------------------------------------------

void options_key_name(u32 virtual_key, char* out, u32 size)
{
    out[0] = 0;
    // GetKeyNameTextW expects the scan code in bits 16 to 23, as in a key message: scan code 0x1E
    // goes in as 0x1E0000. A key without a scan code gives 0 and keeps the empty name set above.
    LONG scan = (LONG)MapVirtualKeyW(virtual_key, MAPVK_VK_TO_VSC);
    wchar_t name[64];
    int n = scan ? GetKeyNameTextW(scan << 16, name, 64) : 0;
    if (n <= 0)
        return;
    // The length is passed explicitly, so no terminator is converted. One byte of the buffer is
    // held back for the one written next, and a failed conversion ends as an empty string.
    int bytes = WideCharToMultiByte(CP_UTF8, 0, name, n, out, (int)size - 1, nullptr, nullptr);
    out[bytes > 0 ? bytes : 0] = 0;
}

// The system's key names go through the display driver: each is asked for
// once, not for every row of every frame.
static const char* cached_key_name(u32 virtual_key)
{
    enum { KEY_NAME_BYTES = 64 };
    // Static storage keeps the returned pointers valid after the call. The tables have 256
    // entries, so larger codes are answered with an empty name before any indexing.
    static char names[256][KEY_NAME_BYTES];
    static u8 known[256];
    if (virtual_key >= 256)
        return "";
    if (!known[virtual_key]) {
        options_key_name(virtual_key, names[virtual_key], KEY_NAME_BYTES);
        // Set even if the name came back empty, so a key without a name is not asked for again.
        known[virtual_key] = 1;
    }
    return names[virtual_key];
}

// Decides what a captured key does to a binding. No code and Backspace both keep the old one: with
// 0x70 bound, capturing 0x54 gives 0x54, while VK_BACK leaves 0x70. Clearing is left to the row's
// x button.
u32 options_captured_binding(u32 binding, u32 captured_code)
{
    if (!captured_code || captured_code == VK_BACK)
        return binding;
    return captured_code;
}

// Draws label, capture field, x button and key name in one row. The label is part of the field's
// id, so labels must differ within the tab.
void options_key_row(PanelRecord*, u32* key, const char* label)
{
    MainState* ms = main_state_get();
    ImVec2 row = ImGui::GetCursorPos();
    ImGui::Text("%s:", label);
    ImGui::SameLine();
    ImGui::SetCursorPosX(row.x + font_scaled(9.0f));
    // Fetched before the capture and the x button can change the key, so after a new capture the
    // old name stands for one more frame.
    const char* name = cached_key_name(*key);

    char id[96];
    snprintf(id, sizeof id, "###optionskey%s", label);
    // The text field serves just to take the focus. Its buffer starts empty in every frame and is
    // never read; the key arrives through key_capture_code.
    char field[2] = {};
    ImGui::PushItemWidth(font_scaled(2.0f));
    ImGui::InputText(id, field, sizeof field);
    ImGui::PopItemWidth();
    // A code that came while no field was active is no choice of this one.
    if (ImGui::IsItemActivated())
        ms->key_capture_code = 0;
    if (ImGui::IsItemActive()) {
        // Has to be set again in every frame, because options_window_draw clears it at its start.
        // The code is zeroed once taken, so one press is applied once.
        ms->key_capture_armed = 1;
        if (u32 code = ms->key_capture_code) {
            *key = options_captured_binding(*key, code);
            ms->key_capture_code = 0;
        }
    }

    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_Text, overlay_core_colour(CCOL_LGREY));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(font_scaled(0.15f), 0));
    // The address of the binding makes the button's id unique, as the visible text is the same in
    // each row.
    snprintf(id, sizeof id, " x ###rem%llx", (unsigned long long)(uintptr_t)key);
    if (ImGui::Button(id))
        *key = 0;
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    if (ImGui::IsItemHovered())
        string_table_draw_tooltip(1051);
    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_Text, overlay_core_colour(CCOL_LGREY));
    if (*key)
        ImGui::TextUnformatted(name);
    else
        string_table_draw_text(821);
    ImGui::PopStyleColor();
}

static void key_rows(PanelRecord* panel, SettingsBlock* s)
{
    options_heading(820);
    const struct { u32 text; u32* key; } plain[] = {
        {822, &s->global_mod1}, {823, &s->global_mod2}, {825, &s->global_hide},
        {1006, &s->global_close}, {826, &s->global_options},
    };
    for (const auto& k : plain)
        options_key_row(panel, k.key, string_table_text(k.text));
    // The 8 extra characters hold the space, the digit and the terminator added to the longest
    // table text.
    char label[STRING_TABLE_VALUE_CHARS + 8];
    for (u32 i = 0; i < 8; i++) {
        // Shown numbers start at 1 and the array at 0: the row labelled 1 edits element 0. The
        // number also keeps the rows' ids apart.
        snprintf(label, sizeof label, "%s %u", string_table_text(827), i + 1);
        options_key_row(panel, &s->global_chcli_e[i], label);
    }
    for (u32 i = 0; i < 4; i++) {
        snprintf(label, sizeof label, "%s %u", string_table_text(828), i + 1);
        options_key_row(panel, &s->global_buffs_e[i], label);
    }
    const struct { u32 text; u32* key; } windows[] = {
        {919, &s->global_graphs}, {1076, &s->global_selfstats}, {1077, &s->global_selfskills},
        {1078, &s->global_metrics}, {829, &s->global_self},
    };
    for (const auto& k : windows)
        options_key_row(panel, k.key, string_table_text(k.text));
}

// --- tab ----------------------------------------------------------------------------

void options_interface_tab(PanelRecord* panel)
{
    MainState* ms = main_state_get();
    if (!ImGui::BeginTable("###tbinterface", 2))
        return;
    // Pushed after the early return so that push and pop stay paired on both paths.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    ImGui::TableNextColumn();
    windows_table(panel_registry_get());
    interface_settings(ms);
    ImGui::TableNextColumn();
    key_rows(panel, &ms->settings);
    client_settings(&ms->settings);
    ImGui::PopStyleVar();
    ImGui::EndTable();
}
