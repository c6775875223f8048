// The options window.
//
// Sections:
//   helpers     headings, tooltips, bound controls
//   logging     the combat-log settings, the folder and the boss-id list
//   extras      floating-text and world-step switches
//   extensions  one extension's own page
//   about       build, location, extensions, start-up mode
//   window      the draw callback and the tab bar
#include "overlay/windows/options_window.h"
#include <shlobj.h>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include "extensions/extension_record.h"
#include "extensions/extension_walkers.h"
#include "foundation/appearance.h"
#include "foundation/block_pool.h"
#include "foundation/log_file.h"
#include "foundation/main_state.h"
#include "foundation/message_log.h"
#include "foundation/process_utils.h"
#include "foundation/settings_file.h"
#include "host/proxy_libraries.h"
#include "imgui.h"
#include "overlay/draw_helpers.h"
#include "overlay/panel_registry.h"
#include "overlay/string_table.h"
#include "overlay/window_placement.h"

// --- helpers ------------------------------------------------------------------------

void options_heading(u32 text_id)
{
    // The drawing call takes a pointer to four floats; x is the first of the colour's four
    // consecutive members.
    ImVec4 grey = overlay_core_colour(CCOL_MGREY);
    string_table_draw_text_coloured(text_id, &grey.x);
}

// Any value other than 0 shows as ticked. The setting is written only on a click, so a stored 2
// stays 2 until the user toggles it, and from then on it is 0 or 1.
void options_checkbox_u32(const char* label, u32* value)
{
    bool on = *value != 0;
    if (ImGui::Checkbox(label, &on))
        *value = on ? 1 : 0;
}

static void checkbox_text(u32 text_id, u32* value, u32 tooltip_id = 0)
{
    options_checkbox_u32(string_table_text(text_id), value);
    // Must come right after the checkbox, since the hover test refers to the last item. Text id 0
    // means there is no tooltip.
    if (tooltip_id && ImGui::IsItemHovered())
        string_table_draw_tooltip(tooltip_id);
}

// The width is taken as it is, so callers scale it first; the Interface tab's integer_text scales
// its width itself. Steps of 0 leave out the plus and minus buttons.
static void integer_field(const char* label, u32* value, f32 width, u32 tooltip_id = 0)
{
    ImGui::PushItemWidth(width);
    ImGui::InputInt(label, (int*)value, 0, 0);
    ImGui::PopItemWidth();
    if (tooltip_id && ImGui::IsItemHovered())
        string_table_draw_tooltip(tooltip_id);
}

static void integer_text(u32 text_id, u32* value, f32 width, u32 tooltip_id = 0)
{
    integer_field(string_table_text(text_id), value, width, tooltip_id);
}

// Gives a complete string or an empty one. A length of -1 converts up to and including the
// terminator. When the buffer is too small the call fails and may have written part of the text,
// so the first byte is cleared again.
static void utf8_of_wide(const wchar_t* wide, char* out, u32 size)
{
    out[0] = 0;
    if (wide && WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, (int)size, nullptr, nullptr) <= 0)
        out[0] = 0;
}

// --- logging ------------------------------------------------------------------------

u32 options_logs_folder(const wchar_t* setting, const wchar_t* documents, wchar_t* out, u32 chars)
{
    const wchar_t* root = setting && setting[0] ? setting : documents;
    if (!root)
        root = L"";
    int n = swprintf(out, chars, L"%ls\\ostrel.cbtlogs\\", root);
    // swprintf answers a text that does not fit with a negative value. The caller then gets 0 and
    // an empty path, not a shortened one that would name another folder.
    if (n <= 0 || (u32)n >= chars) {
        out[0] = 0;
        return 0;
    }
    return 1;
}

// Creates the folder together with missing parents. Returns 0 when the folder exists afterwards,
// otherwise a Windows error code that options_open_logs_folder puts in its message.
u32 options_make_folder(const wchar_t* folder)
{
    int result = SHCreateDirectoryExW(nullptr, folder, nullptr);
    if (result == ERROR_SUCCESS)
        return 0;
    // The shell answers "exists" for a file in the folder's place as well:
    // only a folder that is really there may be opened.
    if (result == ERROR_ALREADY_EXISTS || result == ERROR_FILE_EXISTS) {
        DWORD attributes = GetFileAttributesW(folder);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return 0;
        // Something other than a folder holds the name, or its attributes could not be read; both
        // shell answers are reported as this one code.
        return ERROR_FILE_EXISTS;
    }
    return (u32)result;
}

// Builds the path, makes sure the folder exists and opens it. Returns 1 once the open request was
// made, or 0 after writing an error line to the message log.
u32 options_open_logs_folder(const SettingsBlock* settings, const wchar_t* documents)
{
    wchar_t folder[MAX_PATH];
    // Stands as the error if the path does not fit, because options_make_folder is skipped in that
    // case. The folder text is then empty, and so is the name in the message.
    u32 code = ERROR_FILENAME_EXCED_RANGE;
    // The lock covers just the reading of the configured path into a local buffer. Creating and
    // opening the folder can be slow and happens after it is released.
    settings_path_lock_enter();
    u32 fits = options_logs_folder(settings->boss_encounter_path, documents, folder, MAX_PATH);
    settings_path_lock_leave();
    if (fits)
        code = options_make_folder(folder);
    if (code == 0) {
        shell_execute(L"open", folder, nullptr);
        return 1;
    }
    // One UTF-16 unit needs at most 3 bytes in UTF-8, so 260 units fit in 780 bytes.
    char text[MAX_PATH * 3];
    utf8_of_wide(folder, text, sizeof text);
    msglog_add_line(msglog_get(), MSGLOG_ERRORS, "<c=#%s>error</c>: failed to create \"%s\": error %d (%s)", "FF6060",
                    text, (int)code, error_text(code));
    return 0;
}

static void logs_folder_row(SettingsBlock* s)
{
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(font_scaled(0.15f), font_scaled(0.1f)));
    ImGui::PushItemWidth(font_scaled(14.0f));
    // Typing changes the UTF-8 copy in the settings at once; the wide path follows through
    // settings_set_combat_log_path below.
    ImGui::InputText("###optionsbosspath", s->boss_encounter_path_utf8, SETTINGS_PATH_CHARS);
    ImGui::PopItemWidth();
    // The save thread reads the wide path: it changes once, when the edit ends.
    if (ImGui::IsItemDeactivatedAfterEdit())
        settings_set_combat_log_path(s, s->boss_encounter_path_utf8);
    ImGui::SameLine();
    if (ImGui::Button(string_table_text(542)))
        options_open_logs_folder(s, main_state_get()->documents_folder);
    ImGui::PopStyleVar();
}

static void boss_id_rows(SettingsBlock* s)
{
    BlockPool* list = s->boss_id_list;
    // The list may be null. The section then shows an empty area one row high, and the loop below
    // does not start.
    u32 n = list ? block_pool_count(list) : 0;
    // Keeps the height between 1 and 7 rows: 0 entries give 1, 4 give 4, and 12 give 7 with
    // scrolling.
    f32 rows = (f32)(n < 1 ? 1 : n > 7 ? 7 : n);
    ImGui::BeginChild("###adbossid", ImVec2(0, frame_scaled(rows)));
    // Removal waits until the walk is over. Taking the entry out at the click would pull it from
    // under the walk and from under the widgets of the same row that still use it.
    BossIdEntry* removed = nullptr;
    BlockPoolWalk walk;
    char id[48];
    for (auto* e = list ? (BossIdEntry*)block_pool_last(list, &walk) : nullptr; e;
         e = (BossIdEntry*)block_pool_prev(list, &walk)) {
        // The entry's address goes into the ids of its four widgets. Species ids would not do, as
        // two new entries both start with 0.
        unsigned long long key = (unsigned long long)(uintptr_t)e;
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(font_scaled(0.15f), 0));
        snprintf(id, sizeof id, " x ###rem%llx", key);
        if (ImGui::Button(id))
            removed = e;
        ImGui::PopStyleVar();
        ImGui::SameLine();
        snprintf(id, sizeof id, "###ac%llx", key);
        bool enabled = e->enabled != 0;
        if (ImGui::Checkbox(id, &enabled))
            e->enabled = enabled ? 1 : 0;
        ImGui::SameLine();
        snprintf(id, sizeof id, "###id%llx", key);
        ImGui::PushItemWidth(font_scaled(5.0f));
        // Edits the entry in place; the list holds the new number before the apply button in
        // boss_id_section is pressed.
        ImGui::InputInt(id, (int*)&e->species_id, 0, 0);
        ImGui::PopItemWidth();
        ImGui::SameLine();
        snprintf(id, sizeof id, "###gd%llx", key);
        bool gadget = e->gadget != 0;
        if (ImGui::Checkbox(id, &gadget))
            e->gadget = gadget ? 1 : 0;
    }
    ImGui::EndChild();
    if (removed)
        block_pool_remove(list, removed);
}

static void boss_id_section(SettingsBlock* s)
{
    options_heading(817);
    // The button is tested first so that it is drawn even without a list. A new entry starts
    // enabled, with species id 0 and the gadget flag off.
    if (ImGui::Button(string_table_text(1000)) && s->boss_id_list) {
        BossIdEntry e = {};
        e.enabled = 1;
        block_pool_push(s->boss_id_list, &e);
    }
    ImGui::SameLine();
    // The rows change the list directly; this button is what passes the edited list on to
    // settings_apply_boss_ids.
    if (ImGui::Button(string_table_text(819)))
        settings_apply_boss_ids(s);
    if (ImGui::IsItemHovered())
        string_table_draw_tooltip(1193);
    // Remembered so that both column headings are placed from the same starting point, at 1.3 and
    // 8.0 font units.
    f32 left = ImGui::GetCursorPosX();
    ImVec4 grey = overlay_core_colour(CCOL_LGREY);
    ImGui::SetCursorPosX(left + font_scaled(1.3f));
    string_table_draw_text_coloured(999, &grey.x);
    // Inside a table SameLine's offset would count the column twice.
    ImGui::SameLine();
    ImGui::SetCursorPosX(left + font_scaled(8.0f));
    string_table_draw_text_coloured(998, &grey.x);
    boss_id_rows(s);
}

static void logging_tab(SettingsBlock* s)
{
    // A false answer means the table is not drawn, and EndTable must then not be called.
    if (!ImGui::BeginTable("###tblogging", 2))
        return;
    f32 w = font_scaled(2.8f);
    char label[STRING_TABLE_VALUE_CHARS + 16];
    ImGui::TableNextColumn();
    options_heading(759);
    checkbox_text(506, &s->boss_encounter_saving, 1188);
    // Text 1182 labels a duration field in both columns. Without the different id suffixes ImGui
    // would take the two for one widget. The suffix and the terminator need 13 characters of the
    // 16 added to the buffer.
    snprintf(label, sizeof label, "%s###mindurpve", string_table_text(1182));
    integer_field(label, &s->minimum_log_duration_pve, w, 1080);
    options_heading(1009);
    checkbox_text(1007, &s->boss_encounter_savemap, 1008);
    checkbox_text(1010, &s->boss_encounter_savemap_disableatlaunch);
    options_heading(814);
    checkbox_text(507, &s->boss_encounter_npc_dirs);
    checkbox_text(527, &s->boss_encounter_player_dirs);
    checkbox_text(522, &s->boss_encounter_guild_dirs);
    logs_folder_row(s);

    ImGui::TableNextColumn();
    options_heading(775);
    checkbox_text(772, &s->boss_encounter_savewvw);
    integer_text(773, &s->boss_encounter_minsq, w);
    integer_text(774, &s->boss_encounter_maxsq, w);
    integer_text(966, &s->boss_encounter_pctsq, w);
    integer_text(778, &s->boss_encounter_minenemy, w);
    snprintf(label, sizeof label, "%s###mindurwvw", string_table_text(1182));
    integer_field(label, &s->minimum_log_duration, w, 1080);
    integer_text(978, &s->wvwinactive, w, 1080);
    boss_id_section(s);
    ImGui::EndTable();
}

// --- extras -------------------------------------------------------------------------

static void extras_tab(SettingsBlock* s)
{
    if (!ImGui::BeginTable("###tbextras", 2))
        return;
    ImGui::TableNextColumn();
    options_heading(760);
    checkbox_text(685, &s->no_obl_combattext);
    checkbox_text(964, &s->no_obl_alltext);
    checkbox_text(731, &s->slowva);
    ImGui::EndTable();
}

// --- extensions ---------------------------------------------------------------------

static u32 slot_has_page(u32 index)
{
    // A null answer means there is nothing to leave. After a successful enter, ext_slot_leave has
    // to follow on every path, and the record is not touched after it.
    ExtensionRecord* s = ext_slot_enter(index);
    if (!s)
        return 0;
    // The volatile cast makes the compiler read the callback from the record at each call instead
    // of reusing an earlier value.
    u32 has = *(ExtOptionsTabCallback volatile*)&s->on_options_tab != nullptr;
    ext_slot_leave(index);
    return has;
}

// Draws one extension's button in the look of a tab and decides whether the next one stays on the
// same line. line_width carries the width used so far from button to button.
static void extension_button(OptionsWindowState* state, u32 index, f32* line_width)
{
    ExtensionRecord* s = ext_slot_enter(index);
    if (!s)
        return;
    char label[160];
    // The name is copied into the label while the slot is held, so drawing needs nothing from the
    // record after the leave. The index in the id separates extensions of the same name.
    snprintf(label, sizeof label, "%s###extpage%u", s->name ? s->name : "?", index);
    ext_slot_leave(index);
    const ImGuiStyle& style = ImGui::GetStyle();
    // The selection is stored as index + 1, which leaves 0 free to mean none.
    bool selected = state->extension_selected == index + 1;
    ImGui::PushStyleColor(ImGuiCol_Button, style.Colors[selected ? ImGuiCol_TabActive : ImGuiCol_Tab]);
    if (ImGui::Button(label))
        state->extension_selected = index + 1;
    ImGui::PopStyleColor();
    f32 w = ImGui::GetItemRectSize().x;
    // Reserves this button's width plus half as much again for the next. With a row of 400 and 200
    // used, a button of 100 gives 350 and the next stays beside it. At 300 used the sum is 450, so
    // the next one starts a new line and the count returns to 0.
    if (1.5f * w + *line_width > state->tab_row_width) {
        *line_width = 0;
    } else {
        *line_width += w;
        ImGui::SameLine();
    }
}

static void extensions_tab(OptionsWindowState* state)
{
    const ImGuiStyle& style = ImGui::GetStyle();
    // Computed before the push, because style is a reference to the live values that the push
    // changes. The result is held at 0 or above.
    f32 y = style.FramePadding.y - font_scaled(0.15f);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(style.FramePadding.x, y > 0 ? y : 0));
    // The chosen extension may have gone or lost its page since the last frame. Resetting the
    // choice lets the loop below pick the first one that has a page.
    if (state->extension_selected && !slot_has_page(state->extension_selected - 1))
        state->extension_selected = 0;
    f32 line_width = 0;
    for (u32 i = 0; i < ext_slot_count(); i++) {
        if (!slot_has_page(i))
            continue;
        if (!state->extension_selected)
            state->extension_selected = i + 1;
        extension_button(state, i, &line_width);
    }
    ImGui::PopStyleVar();
    if (state->extension_selected) {
        // Ends the button row, since the last button may have left the cursor on its line. The
        // frame padding is already restored, so the page is drawn with the normal one.
        ImGui::NewLine();
        ext_walk_options_tab_of(state->extension_selected - 1);
    }
}

// --- about --------------------------------------------------------------------------

static void open_flag_checkbox(const char* window, const char* label)
{
    PanelRecord* p = panel_find(panel_registry_get(), window);
    if (!p)
        return;
    bool open = (p->visible & 0xFF) != 0;
    // Only the low byte of visible is the open flag; the other bytes are kept.
    if (ImGui::Checkbox(label, &open))
        p->visible = (p->visible & ~0xFFu) | (open ? 1u : 0u);
}

static void about_extensions(const ImVec4& grey)
{
    u32 shown = 0;
    char path[MAIN_PATH_CHARS * 3];
    for (u32 i = 0; i < ext_slot_count(); i++) {
        ExtensionRecord* s = ext_slot_enter(i);
        if (!s)
            continue;
        wchar_t wide[MAIN_PATH_CHARS];
        // If the module's path cannot be read, the line stays with an empty path and the extension
        // is still listed.
        if (!GetModuleFileNameW(s->module, wide, MAIN_PATH_CHARS))
            wide[0] = 0;
        utf8_of_wide(wide, path, sizeof path);
        ImGui::TextColored(grey, "%s: %s", s->name ? s->name : "", s->build ? s->build : "");
        ImGui::TextColored(grey, "\t%s", path);
        // Left only after the lines are drawn, because name and build are read straight from the
        // record. Slots that could not be entered are skipped above and need no leave.
        ext_slot_leave(i);
        shown++;
    }
    if (!shown)
        ImGui::TextColored(grey, "-");
}

static void about_tab()
{
    MainState* ms = main_state_get();
    ImVec4 grey = overlay_core_colour(CCOL_LGREY);
    f32 indent = font_scaled(1.5f);
    ImGui::TextUnformatted("ostrel");
    ImGui::Indent(indent);
    ImGui::TextColored(grey, "build:\n\t%s", ms->build_text ? ms->build_text : "");
    // Adds the mark on the same line as the build text.
    if (ms->client_outdated) {
        ImGui::SameLine();
        ImGui::TextColored(grey, "(degraded)");
    }
    char path[MAIN_PATH_CHARS * 3];
    utf8_of_wide(ms->module_path, path, sizeof path);
    ImGui::TextColored(grey, "location:\n\t%s", path);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    open_flag_checkbox("log", "log");
    open_flag_checkbox("hookerr", string_table_text(1041));
    ImGui::PopStyleVar();
    ImGui::Unindent(indent);

    ImGui::TextUnformatted("extensions");
    ImGui::Indent(indent);
    about_extensions(grey);
    ImGui::Unindent(indent);

    ImGui::TextUnformatted("mode");
    ImGui::Indent(indent);
    if (chainload_active == 1) {
        ImGui::TextColored(grey, "chainloading");
        // Keeps the method text that follows on the same line.
        ImGui::SameLine();
    }
    // A nonzero export number means the proxy start. Number 3 with the present hook active reads
    // "proxy method 3 vt", without it "proxy method 3 native"; 0 reads "addon method 0" with no
    // hook word.
    u32 proxy = proxy_entry_export != 0;
    const char* hook = !proxy ? "" : ms->present_hook_active ? "vt" : "native";
    ImGui::TextColored(grey, "%s method %u %s", proxy ? "proxy" : "addon", proxy_entry_export, hook);
    ImGui::Unindent(indent);
}

// --- window -------------------------------------------------------------------------

static const u32 tab_texts[] = {493, 536, 681, 549, 993, 1001};

// Adds up each tab's text width plus one horizontal padding. The ids in tab_texts must be kept in
// step with those in tab_bar. The extensions tab's text is counted even while that tab is hidden.
static f32 tab_row_width()
{
    f32 sum = 0;
    for (u32 id : tab_texts)
        sum += ImGui::CalcTextSize(string_table_text(id)).x + ImGui::GetStyle().FramePadding.x;
    return sum;
}

// Draws the content of the selected tab alone, as BeginTabItem returns true just for that one;
// EndTabItem belongs inside each branch for the same reason.
static void tab_bar(PanelRecord* panel, OptionsWindowState* state)
{
    MainState* ms = main_state_get();
    SettingsBlock* s = &ms->settings;
    if (!ImGui::BeginTabBar("optsrowprimary"))
        return;
    if (ImGui::BeginTabItem(string_table_text(493))) {
        options_interface_tab(panel);
        ImGui::EndTabItem();
    }
    if (ImGui::BeginTabItem(string_table_text(536))) {
        logging_tab(s);
        ImGui::EndTabItem();
    }
    if (ImGui::BeginTabItem(string_table_text(681))) {
        extras_tab(s);
        ImGui::EndTabItem();
    }
    if (ImGui::BeginTabItem(string_table_text(549))) {
        options_appearance_tab(panel, state);
        ImGui::EndTabItem();
    }
    // The flag is tested first, so the tab is not submitted at all while it is off.
    if (ms->ext_has_options_tab && ImGui::BeginTabItem(string_table_text(993))) {
        extensions_tab(state);
        ImGui::EndTabItem();
    }
    if (ImGui::BeginTabItem(string_table_text(1001))) {
        about_tab();
        ImGui::EndTabItem();
    }
    ImGui::EndTabBar();
}

void options_window_draw(PanelRecord* panel, u32, u32)
{
    // A capture field arms the capture only in a frame in which it is the
    // active item: a closed window or a lost focus leaves nothing armed.
    main_state_get()->key_capture_armed = 0;
    if (!(panel->visible & 0xFF))
        return;
    panel_params(panel, OPTIONS_PARAMS_BYTES);
    auto* state = (OptionsWindowState*)panel_data(panel, sizeof(OptionsWindowState));
    window_build_title(panel, string_table_text(490));
    bool open = true;
    // The window fits itself to the open tab, so its size changes when the user switches tabs.
    int flags = window_begin_flags(panel) | ImGuiWindowFlags_AlwaysAutoResize;
    // Begin returns false for a collapsed window. The content is skipped then, but End has to be
    // called in either case.
    if (ImGui::Begin(panel->title, &open, flags)) {
        window_store_rect(panel);
        tab_bar(panel, state);
    }
    // Measured after the tabs are drawn, so the wrapping in extension_button works with the width
    // from the previous draw. It stands before End so that the text is measured with this window's
    // font.
    state->tab_row_width = tab_row_width();
    ImGui::End();
    // The close button clears the open flag in the low byte; the next draw then returns early,
    // after disarming the key capture.
    if (!open)
        panel->visible &= ~0xFFu;
}

void options_window_connect()
{
    // Makes options_window_draw the draw callback for the PANEL_OPTIONS kind; the other two
    // callbacks are left null.
    panel_set_callbacks(panel_registry_get(), PANEL_OPTIONS, options_window_draw, nullptr, nullptr);
}
