// The options window's Appearance tab.
//
// Sections:
//   style       the toolkit style's fields
//   colours     the colour rows of each sub-tab and the picker column
//   tab         font size, the advanced switch, the sub-tabs and reset
#include <cstdio>
#include <cstring>
#include "foundation/appearance.h"
#include "foundation/main_state.h"
#include "foundation/settings_file.h"
#include "imgui.h"
#include "overlay/draw_helpers.h"
#include "overlay/panel_registry.h"
#include "overlay/string_table.h"
#include "overlay/window_placement.h"
#include "overlay/windows/options_window.h"

// Draws a settings page whose widgets edit live data in place: the toolkit's current style, the
// overlay's colour tables and the font size. Style fields come from a table of member offsets. A
// colour sub-tab is rebuilt each frame as rows of names and pointers, drawn by one shared routine,
// with a picker column while a colour is selected. Rows, picker and tab share the window state,
// which identifies a colour by its address. The tab clears the hover mark before drawing and
// forgets the hovered colour afterwards if no row set it. Pushed style variables must be popped
// before the style is edited or reset.
static void note(u32 text_id)
{
    ImVec4 grey = overlay_core_colour(CCOL_MGREY);
    string_table_draw_text_coloured(text_id, &grey.x);
}

// --- style --------------------------------------------------------------------------

enum StyleFieldKind { FIELD_BOOL, FIELD_FLOAT, FIELD_PAIR, FIELD_INT };

// Describes one editable member of the style. The offset locates it, the kind says how its bytes
// are read, and the column is 0 for the left half and 1 for the right. The format is null for the
// kinds that do not use one.
struct StyleField {
    const char* name;
    u8 kind;
    u8 column;
    const char* format;
    size_t offset;
};

// The member's name serves as both label and source of the offset, so Alpha becomes "Alpha" and
// offsetof(ImGuiStyle, Alpha). The compiler does not compare the kind with the member's type. They
// must be matched by hand, because style_field casts on the kind alone.
#define STYLE_FIELD(member, kind, column, format) { #member, kind, column, format, offsetof(ImGuiStyle, member) }

// Within a column the fields are drawn in the order of this array.
static const StyleField style_fields[] = {
    STYLE_FIELD(AntiAliasedLines, FIELD_BOOL, 0, nullptr),
    STYLE_FIELD(AntiAliasedLinesUseTex, FIELD_BOOL, 0, nullptr),
    STYLE_FIELD(AntiAliasedFill, FIELD_BOOL, 0, nullptr),
    STYLE_FIELD(Alpha, FIELD_FLOAT, 0, "%.2f"),
    STYLE_FIELD(WindowPadding, FIELD_PAIR, 0, "%.0f"),
    STYLE_FIELD(WindowRounding, FIELD_FLOAT, 0, "%.0f"),
    STYLE_FIELD(WindowBorderSize, FIELD_FLOAT, 0, "%.0f"),
    STYLE_FIELD(WindowMinSize, FIELD_PAIR, 0, "%.0f"),
    STYLE_FIELD(WindowTitleAlign, FIELD_PAIR, 0, "%.2f"),
    STYLE_FIELD(ChildRounding, FIELD_FLOAT, 0, "%.0f"),
    STYLE_FIELD(ChildBorderSize, FIELD_FLOAT, 0, "%.0f"),
    STYLE_FIELD(PopupRounding, FIELD_FLOAT, 0, "%.0f"),
    STYLE_FIELD(PopupBorderSize, FIELD_FLOAT, 0, "%.0f"),
    STYLE_FIELD(FramePadding, FIELD_PAIR, 0, "%.0f"),
    STYLE_FIELD(FrameRounding, FIELD_FLOAT, 0, "%.0f"),
    STYLE_FIELD(FrameBorderSize, FIELD_FLOAT, 0, "%.0f"),
    STYLE_FIELD(ItemSpacing, FIELD_PAIR, 0, "%.0f"),
    STYLE_FIELD(ItemInnerSpacing, FIELD_PAIR, 0, "%.0f"),
    STYLE_FIELD(CellPadding, FIELD_PAIR, 0, "%.0f"),
    STYLE_FIELD(TouchExtraPadding, FIELD_PAIR, 1, "%.0f"),
    STYLE_FIELD(IndentSpacing, FIELD_FLOAT, 1, "%.0f"),
    STYLE_FIELD(ColumnsMinSpacing, FIELD_FLOAT, 1, "%.0f"),
    STYLE_FIELD(ScrollbarSize, FIELD_FLOAT, 1, "%.0f"),
    STYLE_FIELD(ScrollbarRounding, FIELD_FLOAT, 1, "%.0f"),
    STYLE_FIELD(GrabMinSize, FIELD_FLOAT, 1, "%.0f"),
    STYLE_FIELD(GrabRounding, FIELD_FLOAT, 1, "%.0f"),
    STYLE_FIELD(LogSliderDeadzone, FIELD_FLOAT, 1, "%.0f"),
    STYLE_FIELD(TabRounding, FIELD_FLOAT, 1, "%.0f"),
    STYLE_FIELD(TabBorderSize, FIELD_FLOAT, 1, "%.0f"),
    STYLE_FIELD(TabMinWidthForCloseButton, FIELD_FLOAT, 1, "%.0f"),
    STYLE_FIELD(ColorButtonPosition, FIELD_INT, 1, nullptr),
    STYLE_FIELD(ButtonTextAlign, FIELD_PAIR, 1, "%.2f"),
    STYLE_FIELD(SelectableTextAlign, FIELD_PAIR, 1, "%.0f"),
    STYLE_FIELD(DisplayWindowPadding, FIELD_PAIR, 1, "%.0f"),
    STYLE_FIELD(DisplaySafeAreaPadding, FIELD_PAIR, 1, "%.0f"),
    STYLE_FIELD(MouseCursorScale, FIELD_FLOAT, 1, "%.0f"),
    STYLE_FIELD(CurveTessellationTol, FIELD_FLOAT, 1, "%.2f"),
    // The toolkit's successor of the circle segment error.
    STYLE_FIELD(CircleTessellationMaxError, FIELD_FLOAT, 1, "%.2f"),
};

// Returns true in a frame in which the user changed the value. The widget writes straight into the
// style, so the change is already live by then.
static bool style_field(ImGuiStyle* style, const StyleField& f)
{
    void* at = (u8*)style + f.offset;
    switch (f.kind) {
    case FIELD_BOOL: return ImGui::Checkbox(f.name, (bool*)at);
    // Steps of 0 leave out the plus and minus buttons.
    case FIELD_FLOAT: return ImGui::InputFloat(f.name, (float*)at, 0, 0, f.format);
    // A pair is edited as two floats in a row, which is how ImVec2 stores x and y.
    case FIELD_PAIR: return ImGui::InputFloat2(f.name, (float*)at, f.format);
    default: return ImGui::InputInt(f.name, (int*)at, 1, 100);
    }
}

void options_style_repair(ImGuiStyle* style)
{
    // The general clamp runs first so that the floor on Alpha has the last word: an Alpha of 0.1
    // leaves here as 0.25.
    style_clamp(style);
    // Below this the overlay could fade out of sight for good.
    if (style->Alpha < 0.25f)
        style->Alpha = 0.25f;
}

// The fields edit the live style, so no style variable may be pushed while
// they draw: its pop would undo the edit.
static void style_sub_tab()
{
    note(735);
    if (!ImGui::BeginTable("###tbstylestyle", 2))
        return;
    ImGuiStyle* style = &ImGui::GetStyle();
    // Gathered with |=, which still calls style_field after an earlier edit, so no field drops out
    // of the frame in which another one changes.
    bool edited = false;
    for (u32 column = 0; column < 2; column++) {
        ImGui::TableNextColumn();
        // Each column keeps its own item width.
        ImGui::PushItemWidth(font_scaled(6.0f));
        // Each pass walks the whole array and takes its own column's fields, so a column number
        // other than 0 or 1 would never be drawn.
        for (const StyleField& f : style_fields)
            if (f.column == column)
                edited |= style_field(style, f);
        ImGui::PopItemWidth();
    }
    ImGui::EndTable();
    // An edit out of the toolkit's ranges would be drawn with, and saved.
    if (edited)
        options_style_repair(style);
}

// --- colours ------------------------------------------------------------------------

void options_colour_row(OptionsWindowState* state, const char* name, f32* colour)
{
    // The group joins swatch and name into one item, so hovering or clicking either one counts for
    // the row.
    ImGui::BeginGroup();
    f32 h = ImGui::GetTextLineHeight();
    ImGui::PushStyleColor(ImGuiCol_PlotHistogram, ImVec4(colour[0], colour[1], colour[2], colour[3]));
    // A full progress bar, one text line high and wide, serves as the swatch. The blank text
    // replaces the percentage the toolkit would otherwise print on it.
    ImGui::ProgressBar(1.0f, ImVec2(h, h), " ");
    ImGui::PopStyleColor();
    ImGui::SameLine();
    // This is decided before the row's own hover test below, so a newly hovered or clicked row
    // brightens on the next frame.
    bool lit = colour == state->colour_hovered || colour == state->colour_selected;
    ImGui::TextColored(overlay_core_colour(lit ? CCOL_WHITE : CCOL_LWHITE), "%s", name);
    ImGui::EndGroup();
    if (ImGui::IsItemHovered()) {
        state->colour_hovered = colour;
        state->colour_hovered_now = 1;
    }
    if (ImGui::IsItemClicked()) {
        // A click on the selected row clears the selection; a click on another row moves it there.
        // Only the name's pointer is kept, so a name must outlive the frame, as literals and
        // static buffers do.
        if (state->colour_selected == colour) {
            state->colour_selected = nullptr;
            state->colour_selected_name = nullptr;
        } else {
            state->colour_selected = colour;
            state->colour_selected_name = name;
        }
    }
}

void options_colour_editor(OptionsWindowState* state)
{
    if (!state->colour_selected)
        return;
    const char* name = state->colour_selected_name ? state->colour_selected_name : "";
    ImGui::TextUnformatted(name);
    if (ImGui::IsItemClicked()) {
        state->colour_selected = nullptr;
        state->colour_selected_name = nullptr;
        // The picker must not be reached after the name is clicked, since the colour pointer is
        // now null.
        return;
    }
    // An empty item 14 font units wide keeps the picker's column from shrinking below that width.
    ImGui::Dummy(ImVec2(font_scaled(14.0f), 0));
    char id[PANEL_TEXT_BYTES];
    // The identity is built from the colour's name, so differently named colours get separate
    // picker widgets.
    snprintf(id, sizeof id, "###%scoledit", name);
    ImGui::ColorPicker4(id, state->colour_selected);
}

// One row of a colour sub-tab: a name and the colour it edits.
struct ColourRow {
    const char* name;
    f32* colour;
};

enum { MAX_COLOUR_ROWS = 64 };

// Holds what one colour sub-tab shows. Only the first "columns" lists are drawn, and each has room
// for 32 rows.
struct ColourPage {
    const char* table_id;
    u32 columns;
    u32 counts[2];
    ColourRow rows[2][MAX_COLOUR_ROWS / 2];
};

static void add_row(ColourPage* page, u32 column, const char* name, f32* colour)
{
    // Rows beyond the 32nd in a column are dropped without notice, so a longer list needs a larger
    // MAX_COLOUR_ROWS.
    if (page->counts[column] < MAX_COLOUR_ROWS / 2)
        page->rows[column][page->counts[column]++] = ColourRow{name, colour};
}

static void add_table_row(ColourPage* page, u32 column, u32 table, u32 entry)
{
    const ColourTables* t = appearance_tables();
    // Each colour is four floats, so entry 3 starts at float 12. An entry outside the table or
    // without a name gets no row.
    if (entry < colour_table_entries(table) && colour_table_entry_name(table, entry))
        add_row(page, column, colour_table_entry_name(table, entry), t->table[table] + entry * 4);
}

static const char* toolkit_colour_name(u32 index)
{
    // Its toolkit name misses which border of the table it is.
    return index == ImGuiCol_TableBorderStrong ? "TableHeaderTableBorderStrong" : ImGui::GetStyleColorName((int)index);
}

static void toolkit_page(ColourPage* page)
{
    ImGuiStyle& style = ImGui::GetStyle();
    for (u32 i = 0; i < ImGuiCol_COUNT; i++) {
        // The collapsed title comes before the active one here.
        u32 shown = i;
        // Name and colour both follow the swapped index, so the two rows only trade places and
        // each still edits the colour it names.
        if (i == (u32)ImGuiCol_TitleBgActive)
            shown = ImGuiCol_TitleBgCollapsed;
        else if (i == (u32)ImGuiCol_TitleBgCollapsed)
            shown = ImGuiCol_TitleBgActive;
        // Colours before ImGuiCol_Separator go left and the rest go right. The pointer leads into
        // the live style, so the picker changes what is being drawn.
        add_row(page, i < ImGuiCol_Separator ? 0 : 1, toolkit_colour_name(shown), &style.Colors[shown].x);
    }
}

// "0T", "0B", ...: text and bar colours of professions or subgroups, the
// first half in column 1.
static void paired_page(ColourPage* page, u32 text_table, u32 bar_table, u32 n)
{
    // Rows keep pointers to their names: one buffer per table pair.
    static char names[2][COLOURS_SUBGROUP_COUNT][2][4];
    // Professions use buffer 0 and subgroups buffer 1. A selected colour's name stays in use while
    // another sub-tab is open, so one pair must not overwrite the other's names. Both buffers are
    // sized for the subgroup count, which n must not exceed.
    u32 pair = text_table == COLOURS_PROFESSION_TEXT ? 0 : 1;
    const ColourTables* t = appearance_tables();
    for (u32 i = 0; i < n; i++) {
        // The halving rounds down: nine entries would put 0 to 3 on the left and 4 to 8 on the
        // right.
        u32 column = i < n / 2 ? 0 : 1;
        // Four bytes hold two digits, the letter and the closing zero, which covers numbers up to
        // 99.
        snprintf(names[pair][i][0], 4, "%uT", i);
        snprintf(names[pair][i][1], 4, "%uB", i);
        add_row(page, column, names[pair][i][0], t->table[text_table] + i * 4);
        add_row(page, column, names[pair][i][1], t->table[bar_table] + i * 4);
    }
}

// This is the order on screen, which need not be the table's own. An entry missing from this list
// gets no row.
static const u8 lists_order[] = {
    CCOL_LISTS_INDEX_HOSTILE, CCOL_LISTS_INDEX_FRIEND, CCOL_LISTS_NAME_ANY, CCOL_LISTS_NAME_HIGHLIGHT,
    CCOL_LISTS_NAME_SELECTED, CCOL_LISTS_STAT_HEADING, CCOL_LISTS_STAT_NONZERO, CCOL_LISTS_STAT_ZERO,
    CCOL_LISTS_GRAPH_0, CCOL_LISTS_GRAPH_0HOVER, CCOL_LISTS_GRAPH_1, CCOL_LISTS_GRAPH_1HOVER,
    CCOL_LISTS_GRAPH_2, CCOL_LISTS_GRAPH_2HOVER, CCOL_LISTS_GRAPH_3, CCOL_LISTS_GRAPH_3HOVER,
    CCOL_LISTS_GRAPH_4, CCOL_LISTS_GRAPH_4HOVER, CCOL_LISTS_GRAPH_RANGE, CCOL_LISTS_GRAPH_BACKGROUND,
    CCOL_LISTS_GRAPH_SPLITTER,
};

// The values index sub_tab_texts, so both must be kept in the same order. An added sub-tab without
// a text would get id 0 with no compile error.
enum SubTab { SUB_STYLE, SUB_COLOURS, SUB_BASIC, SUB_PROFESSION, SUB_SQUAD, SUB_GRAPHS, SUB_LISTS, SUB_AREASTATS,
              SUB_BUFFTABLE, SUB_COUNT };

static const u16 sub_tab_texts[SUB_COUNT] = {544, 545, 546, 547, 548, 951, 878, 876, 877};

static void build_page(u32 sub, ColourPage* page)
{
    // The caller reuses one static page, so the row counts have to start from zero on every build.
    memset(page, 0, sizeof *page);
    page->columns = 1;
    switch (sub) {
    case SUB_COLOURS:
        page->table_id = "###tbstylearc", page->columns = 2;
        toolkit_page(page);
        break;
    case SUB_BASIC:
        page->table_id = "###tbstylearc";
        for (u32 i = 0; i < CCOL_CORE_COUNT; i++)
            add_table_row(page, 0, COLOURS_CORE, i);
        break;
    case SUB_PROFESSION:
        page->table_id = "###tbstyleprof", page->columns = 2;
        paired_page(page, COLOURS_PROFESSION_TEXT, COLOURS_PROFESSION_BAR, COLOURS_PROFESSION_COUNT);
        break;
    case SUB_SQUAD:
        page->table_id = "###tbstylesquad", page->columns = 2;
        paired_page(page, COLOURS_SUBGROUP_TEXT, COLOURS_SUBGROUP_BAR, COLOURS_SUBGROUP_COUNT);
        break;
    case SUB_GRAPHS:
        page->table_id = "###tbstylegraph";
        for (u32 i = 0; i < CCOL_GRAPHS_COUNT; i++)
            add_table_row(page, 0, COLOURS_GRAPHS, i);
        break;
    case SUB_LISTS:
        page->table_id = "###tbstylelists";
        for (u8 entry : lists_order)
            add_table_row(page, 0, COLOURS_LISTS, entry);
        break;
    case SUB_AREASTATS:
        page->table_id = "###tbstylearea";
        for (u32 i = 0; i < CCOL_CHCLI_COUNT; i++)
            add_table_row(page, 0, COLOURS_CHCLI, i);
        break;
    // This branch serves SUB_BUFFTABLE. SUB_STYLE does not arrive here, because the tab sends it
    // to style_sub_tab.
    default:
        page->table_id = "###tbstylebuffs";
        for (u32 i = 0; i < CCOL_BUFFS_COUNT; i++)
            add_table_row(page, 0, COLOURS_BUFFS, i); // the unnamed slot has no name, so no row
        break;
    }
}

static void colour_sub_tab(OptionsWindowState* state, u32 sub)
{
    static ColourPage page;
    build_page(sub, &page);
    note(717);
    // The count is fixed before the rows handle clicks, so a colour selected in this frame gets
    // its extra column from the next one.
    u32 columns = page.columns + (state->colour_selected ? 1 : 0);
    if (!ImGui::BeginTable(page.table_id, (int)columns))
        return;
    for (u32 c = 0; c < page.columns; c++) {
        ImGui::TableNextColumn();
        for (u32 r = 0; r < page.counts[c]; r++)
            options_colour_row(state, page.rows[c][r].name, page.rows[c][r].colour);
    }
    if (state->colour_selected) {
        ImGui::TableNextColumn();
        options_colour_editor(state);
    }
    ImGui::EndTable();
}

// --- tab ----------------------------------------------------------------------------

static u32 open_sub_tab()
{
    // The style sub-tab is the answer when the bar is not drawn or no item reports itself open.
    u32 open = SUB_STYLE;
    if (!ImGui::BeginTabBar("optsrowstyle1"))
        return open;
    for (u32 i = 0; i < SUB_COUNT; i++)
        if (ImGui::BeginTabItem(string_table_text(sub_tab_texts[i]))) {
            // The item is closed at once and only its index is kept. The caller draws the contents
            // after the bar, where it can arrange the style variables to suit the sub-tab.
            open = i;
            ImGui::EndTabItem();
        }
    ImGui::EndTabBar();
    return open;
}

static void reset_style()
{
    // Order matters: default sizes first, then the classic colours, then the appearance loader if
    // one is set, whose values must not be overwritten by the first two. The whole style is
    // replaced, so a variable still pushed would put its old value back when popped.
    ImGui::GetStyle() = ImGuiStyle();
    ImGui::StyleColorsClassic();
    if (settings_load_appearance)
        settings_load_appearance(1);
}

static void font_and_switch(PanelRecord* panel)
{
    MainState* ms = main_state_get();
    u8* params = panel_params(panel, OPTIONS_PARAMS_BYTES);
    if (!ImGui::BeginTable("###tbstylepre", 2))
        return;
    ImGui::TableNextColumn();
    note(873);
    u32 advanced;
    // The flag is four bytes at a byte offset in the block, so it is copied in and out instead of
    // being read through a cast pointer.
    memcpy(&advanced, params + OPTIONS_PARAM_ADVANCED_STYLE, 4);
    bool on = advanced != 0;
    if (ImGui::Checkbox(string_table_text(715), &on)) {
        advanced = on ? 1 : 0;
        memcpy(params + OPTIONS_PARAM_ADVANCED_STYLE, &advanced, 4);
    }
    note(812);
    ImGui::PushItemWidth(font_scaled(3.8f));
    ImGui::InputInt(string_table_text(811), (int*)&ms->settings.font_size, 0, 0);
    ImGui::PopItemWidth();
    // Checked on every draw, not only after an edit, so a font size of 0 does not outlast this
    // function while the table is shown.
    if (ms->settings.font_size == 0)
        ms->settings.font_size = 13;
    ImGui::EndTable();
}

void options_appearance_tab(PanelRecord* panel, OptionsWindowState* state)
{
    state->colour_hovered_now = 0;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    font_and_switch(panel);
    // Read after font_and_switch, which may have just changed it, so ticking the box shows the
    // sub-tabs in the same frame.
    u32 advanced;
    memcpy(&advanced, panel_params(panel, OPTIONS_PARAMS_BYTES) + OPTIONS_PARAM_ADVANCED_STYLE, 4);
    if (advanced) {
        note(716);
        u32 sub = open_sub_tab();
        if (sub == SUB_STYLE) {
            // With the tab's padding popped, the FramePadding field shows and edits the real
            // value. The push afterwards restores the balance for the pops below.
            ImGui::PopStyleVar();
            style_sub_tab();
            ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
        } else {
            colour_sub_tab(state, sub);
        }
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(font_scaled(0.15f), font_scaled(0.1f)));
        bool reset = ImGui::Button(string_table_text(881));
        ImGui::PopStyleVar();
        ImGui::PopStyleVar();
        // The click is only remembered at the button and acted on here, once both paddings are
        // popped, so neither pop can overwrite the fresh style.
        if (reset)
            reset_style();
    } else {
        ImGui::PopStyleVar();
    }
    // Without this the last hovered row would stay bright after the mouse had left it.
    if (!state->colour_hovered_now)
        state->colour_hovered = nullptr;
}
