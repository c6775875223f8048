// Sections: the colour tables and their defaults; the style in its 1.80
// layout; clamping; loading and saving the blobs; the process's tables.
#include "foundation/appearance.h"
#include <cmath>
#include <cstring>
#include "foundation/digest.h"
#include "foundation/heap.h"
#include "foundation/ini.h"
#include "foundation/log_file.h"
#include "foundation/main_state.h"
#include "imgui.h"

// Colours are copied as one block between the style and the blob, so both sides need the same
// count. A toolkit that adds or removes a colour stops the build here; one that merely reorders
// them would pass and load colours into the wrong places.
static_assert((int)ImGuiCol_COUNT == (int)STYLE180_COLOUR_COUNT, "the stored colours are the toolkit's colours");

static const wchar_t SESSION[] = L"session";
static const wchar_t BLOB_DEFAULT[] = L"AAA="; // decodes to 2 bytes: never used
// One byte more than a single colour of four floats, so a blob needs at least 17 bytes to be used
// and the 2 bytes of BLOB_DEFAULT are always refused.
enum { BLOB_MIN_BYTES = 17 };

// --- colour tables ---------------------------------------------------------------

static const u32 table_entries[COLOUR_TABLE_COUNT] = {
    CCOL_CORE_COUNT, CCOL_CHCLI_COUNT, CCOL_BUFFS_COUNT, CCOL_GRAPHS_COUNT, CCOL_LISTS_COUNT,
    COLOURS_PROFESSION_COUNT, COLOURS_PROFESSION_COUNT, COLOURS_SUBGROUP_COUNT, COLOURS_SUBGROUP_COUNT,
};
// Indexed by table, in the same order as table_entries. A changed key no longer finds the colours
// saved under the old one, and the table falls back to its defaults.
static const wchar_t* const table_keys[COLOUR_TABLE_COUNT] = {
    L"appearance_ost_colours", L"appearance_ost_chcli_colours", L"appearance_ost_buffs_colours",
    L"appearance_ost_graphs_colours", L"appearance_ost_lists_colours", L"appearance_proft_colours",
    L"appearance_profb_colours", L"appearance_sqt_colours", L"appearance_sqb_colours",
};

// Red, green, blue, alpha, in the order of core_names: row 4 is 1, 1, 0.38, 1, the yellow of
// CCOL_LYELLOW.
static const f32 core_defaults[CCOL_CORE_COUNT][4] = {
    { 1, 1, 1, 0 },          { 1, 1, 1, 1 },          { 0.8f, 0.8f, 0.83f, 1 },  { 0.69f, 0.65f, 0.66f, 1 },
    { 1, 1, 0.38f, 1 },      { 0.38f, 1, 0.38f, 1 },  { 1, 0.38f, 0.38f, 1 },    { 0.38f, 1, 1, 1 },
    { 0.5f, 0.47f, 0.48f, 1 }, { 0.25f, 0.22f, 0.23f, 1 },
};
// For each entry, the core colour its default is copied from. A missing initialiser would become
// 0, the first core colour, whose default alpha is 0 and so invisible; a new entry therefore needs
// its source added here.
static const u8 chcli_from_core[CCOL_CHCLI_COUNT] = {
    CCOL_LYELLOW, CCOL_LGREEN, CCOL_LYELLOW, CCOL_LGREEN, CCOL_LYELLOW, CCOL_LWHITE, CCOL_WHITE,
    CCOL_LYELLOW, CCOL_LRED, CCOL_LWHITE, CCOL_LGREY, CCOL_DGREY, CCOL_LGREY,
};
static const u8 buffs_from_core[CCOL_BUFFS_COUNT] = {
    CCOL_LGREEN, CCOL_LGREEN, CCOL_LGREEN, CCOL_LWHITE, CCOL_WHITE, CCOL_LGREEN,
    CCOL_LRED, CCOL_LWHITE, CCOL_LGREY, CCOL_WHITE, CCOL_DGREY, CCOL_LGREY,
};
static const u8 lists_from_core[CCOL_LISTS_COUNT] = {
    CCOL_LYELLOW, CCOL_LGREEN, CCOL_LWHITE, CCOL_WHITE, CCOL_LYELLOW, CCOL_LGREY, CCOL_LWHITE,
    CCOL_MGREY, CCOL_LGREY, CCOL_LWHITE, CCOL_LRED, CCOL_LRED, CCOL_LYELLOW, CCOL_LYELLOW,
    CCOL_LYELLOW, CCOL_MGREY, CCOL_LGREEN, CCOL_LGREEN, CCOL_MGREY, CCOL_MGREY, CCOL_DGREY,
};
// Shared by the text and the bar table, which differ only in the alpha that rgb_table_alpha adds.
// Row 0 is the same grey as row 0 of the subgroups.
static const f32 profession_rgb[COLOURS_PROFESSION_COUNT][3] = {
    { 0.34f, 0.3f, 0.36f }, { 0.04f, 0.87f, 1 },    { 1, 0.83f, 0.24f },    { 0.89f, 0.45f, 0.16f },
    { 0.53f, 0.87f, 0.04f }, { 0.89f, 0.37f, 0.45f }, { 0.97f, 0.22f, 0.22f }, { 0.8f, 0.23f, 0.82f },
    { 0.02f, 0.89f, 0.49f }, { 0.63f, 0.16f, 0.16f },
};
static const f32 subgroup_rgb[COLOURS_SUBGROUP_COUNT][3] = {
    { 0.34f, 0.3f, 0.36f },  { 0.97f, 0.14f, 0.14f }, { 0.14f, 0.45f, 0.97f }, { 0.64f, 0.14f, 0.97f },
    { 0.14f, 0.97f, 0.97f }, { 0.97f, 0.97f, 0.14f }, { 0.97f, 0.47f, 0.14f }, { 0.14f, 0.97f, 0.14f },
    { 0.97f, 0.14f, 0.97f }, { 0.47f, 0.4f, 0.19f },  { 1, 0.14f, 0.64f },     { 0.8f, 1, 0 },
    { 1, 0.8f, 0 },          { 0, 0.8f, 1 },          { 1, 0.47f, 0.8f },      { 0.8f, 0.8f, 0.8f },
};

// colour_table_entry_name checks an entry against table_entries and not against the length of
// these arrays, so each array needs as many names as its table has entries.
static const char* const core_names[] = { "CCOL_TRANSPARENT", "CCOL_WHITE", "CCOL_LWHITE", "CCOL_LGREY",
                                          "CCOL_LYELLOW", "CCOL_LGREEN", "CCOL_LRED", "CCOL_LTEAL",
                                          "CCOL_MGREY", "CCOL_DGREY" };
static const char* const chcli_names[] = {
    "CCOL_CHCLI_INDEX_HOSTILE", "CCOL_CHCLI_INDEX_FRIEND", "CCOL_CHCLI_PROF_HOSTILE", "CCOL_CHCLI_PROF_FRIEND",
    "CCOL_CHCLI_NAME_HOSTILE", "CCOL_CHCLI_NAME_FRIEND", "CCOL_CHCLI_NAME_HIGHLIGHT", "CCOL_CHCLI_NAME_SELF",
    "CCOL_CHCLI_NAME_LOADING", "CCOL_CHCLI_STAT_COMBAT", "CCOL_CHCLI_STAT_OOC", "CCOL_CHCLI_LIST_SEPARATOR",
    "CCOL_CHCLI_COMBATTIME",
};
// Entry 9 has no name, so callers can get null for an entry that exists.
static const char* const buffs_names[] = {
    "CCOL_BUFFS_ABBREV", "CCOL_BUFFS_INDEX_FRIEND", "CCOL_BUFFS_PROF_FRIEND", "CCOL_BUFFS_NAME_FRIEND",
    "CCOL_BUFFS_NAME_HIGHLIGHT", "CCOL_BUFFS_NAME_SELF", "CCOL_BUFFS_NAME_LOADING", "CCOL_BUFFS_TABLE_COMBAT",
    "CCOL_BUFFS_TABLE_OOC", nullptr, "CCOL_BUFFS_TABLE_SEPARATOR", "CCOL_BUFFS_TABLE_DESELECTED",
};
static const char* const graphs_names[] = { "CCOL_GRAPHS_NAME_HIGHLIGHT", "CCOL_GRAPHS_NAME_SELECTED",
                                            "CCOL_GRAPHS_BACKGROUND" };
static const char* const lists_names[] = {
    "CCOL_LISTS_INDEX_HOSTILE", "CCOL_LISTS_INDEX_FRIEND", "CCOL_LISTS_NAME_ANY", "CCOL_LISTS_NAME_HIGHLIGHT",
    "CCOL_LISTS_NAME_SELECTED", "CCOL_LISTS_STAT_HEADING", "CCOL_LISTS_STAT_NONZERO", "CCOL_LISTS_STAT_ZERO",
    "CCOL_LISTS_GRAPH_0", "CCOL_LISTS_GRAPH_0HOVER", "CCOL_LISTS_GRAPH_1", "CCOL_LISTS_GRAPH_1HOVER",
    "CCOL_LISTS_GRAPH_2", "CCOL_LISTS_GRAPH_2HOVER", "CCOL_LISTS_GRAPH_RANGE", "CCOL_LISTS_GRAPH_BACKGROUND",
    "CCOL_LISTS_GRAPH_3", "CCOL_LISTS_GRAPH_3HOVER", "CCOL_LISTS_GRAPH_4", "CCOL_LISTS_GRAPH_4HOVER",
    "CCOL_LISTS_GRAPH_SPLITTER",
};

u32 colour_table_entries(u32 table)
{
    // An unknown table has 0 entries, so a loop over them ends at once and colour_table_entry_name
    // refuses every entry.
    return table < COLOUR_TABLE_COUNT ? table_entries[table] : 0;
}

const wchar_t* colour_table_key(u32 table)
{
    return table < COLOUR_TABLE_COUNT ? table_keys[table] : nullptr;
}

const char* colour_table_entry_name(u32 table, u32 entry)
{
    if (entry >= colour_table_entries(table))
        return nullptr;
    switch (table) {
    case COLOURS_CORE: return core_names[entry];
    case COLOURS_CHCLI: return chcli_names[entry];
    case COLOURS_BUFFS: return buffs_names[entry];
    case COLOURS_GRAPHS: return graphs_names[entry];
    case COLOURS_LISTS: return lists_names[entry];
    // The profession and subgroup tables have entries but no names.
    default: return nullptr;
    }
}

static void set_colour(f32* at, f32 r, f32 g, f32 b, f32 a)
{
    at[0] = r, at[1] = g, at[2] = b, at[3] = a;
}

static void copy_from_core(f32* target, const f32* core, const u8* from, u32 n)
{
    // Offsets count floats, four to a colour, and 16 is their size in bytes: a source index of 4
    // copies core floats 16 to 19.
    for (u32 i = 0; i < n; i++)
        memcpy(target + i * 4, core + from[i] * 4, 16);
}

// Profession and subgroup colours: entry 0 and two professions have their own
// alphas, the rest share the text and bar alphas.
static f32 rgb_table_alpha(u32 table, u32 entry, int bar)
{
    // Entries 5 and 9 are special only among the professions: entry 5 of a bar table gets 0.45 for
    // a profession and 0.43 for a subgroup.
    int profession = table == COLOURS_PROFESSION_TEXT || table == COLOURS_PROFESSION_BAR;
    if (entry == 0)
        return bar ? 0.49f : 0.25f;
    if (profession && (entry == 5 || entry == 9))
        return bar ? 0.45f : 0.28f;
    return bar ? 0.43f : 0.21f;
}

void colour_table_defaults(const ColourTables* tables, u32 table)
{
    f32* t = tables->table[table];
    // The derived tables copy from the core table as it stands now, not from core_defaults, so the
    // core table must be present and filled before them. Colours the user saved for it then carry
    // over into the defaults of the others.
    const f32* core = tables->table[COLOURS_CORE];
    if (!t)
        return;
    switch (table) {
    case COLOURS_CORE:
        memcpy(t, core_defaults, sizeof core_defaults);
        break;
    case COLOURS_CHCLI:
        copy_from_core(t, core, chcli_from_core, CCOL_CHCLI_COUNT);
        break;
    case COLOURS_BUFFS:
        copy_from_core(t, core, buffs_from_core, CCOL_BUFFS_COUNT);
        break;
    case COLOURS_GRAPHS:
        memcpy(t + 0, core + CCOL_WHITE * 4, 16);
        memcpy(t + 4, core + CCOL_LWHITE * 4, 16);
        // The third entry starts at float 8 and is fully transparent, so by default it draws
        // nothing.
        set_colour(t + 8, 0, 0, 0, 0);
        break;
    case COLOURS_LISTS:
        copy_from_core(t, core, lists_from_core, CCOL_LISTS_COUNT);
        break;
    default: {
        int bar = table == COLOURS_PROFESSION_BAR || table == COLOURS_SUBGROUP_BAR;
        int profession = table == COLOURS_PROFESSION_TEXT || table == COLOURS_PROFESSION_BAR;
        // The source rows are three floats wide and the target entries four, which is why the two
        // are indexed differently.
        const f32(*rgb)[3] = profession ? profession_rgb : subgroup_rgb;
        for (u32 i = 0; i < table_entries[table]; i++)
            set_colour(t + i * 4, rgb[i][0], rgb[i][1], rgb[i][2], rgb_table_alpha(table, i, bar));
    }
    }
}

// --- the style in its 1.80 layout ------------------------------------------------

struct Vec2 {
    f32 x, y;
};
// The byte layout of the saved blob: it is filled and read with memcpy, so the order and size of
// its members are a file format and must not follow changes in the toolkit. Offsets are running
// sums: Alpha 4, WindowPadding 8, two floats 8 and two vectors 16 put WindowMenuButtonPosition at
// 36.
struct Style180 {
    f32 Alpha;
    Vec2 WindowPadding;
    f32 WindowRounding, WindowBorderSize;
    Vec2 WindowMinSize, WindowTitleAlign;
    i32 WindowMenuButtonPosition;
    f32 ChildRounding, ChildBorderSize, PopupRounding, PopupBorderSize;
    Vec2 FramePadding;
    f32 FrameRounding, FrameBorderSize;
    Vec2 ItemSpacing, ItemInnerSpacing, CellPadding, TouchExtraPadding;
    f32 IndentSpacing, ColumnsMinSpacing, ScrollbarSize, ScrollbarRounding, GrabMinSize, GrabRounding;
    f32 LogSliderDeadzone, TabRounding, TabBorderSize, TabMinWidthForCloseButton;
    i32 ColorButtonPosition;
    Vec2 ButtonTextAlign, SelectableTextAlign, DisplayWindowPadding, DisplaySafeAreaPadding;
    f32 MouseCursorScale;
    // Four single bytes from offset 184; `pad` is the fourth, so the next float begins at 188.
    u8 AntiAliasedLines, AntiAliasedLinesUseTex, AntiAliasedFill, pad;
    f32 CurveTessellationTol;
    f32 CircleSegmentMaxError;
};
static_assert(sizeof(Style180) == STYLE180_SIZES_BYTES, "the stored layout");
// The total size alone could hide two mistakes that cancel out, so four offsets are fixed as well.
static_assert(offsetof(Style180, WindowMenuButtonPosition) == 36 && offsetof(Style180, ColorButtonPosition) == 144 &&
                  offsetof(Style180, AntiAliasedLines) == 184 && offsetof(Style180, CircleSegmentMaxError) == 192,
              "the stored layout");

// 1.80's default 1.60 maps to the running toolkit's default 0.30.
static const f32 CIRCLE_ERROR_SCALE = 0.30f / 1.60f;
// The blob's own value, written back while the style still holds what it
// became, so that a blob survives load and save unchanged.
static f32 circle_error_loaded_180 = -1, circle_error_applied = -1;

// The fields that have the same name and meaning on both sides, listed once so that saving and
// loading cannot drift apart. Directions, the anti-aliasing flags and the circle error need a
// conversion and are handled by hand. A field that is in neither place would be saved as 0.
#define EACH_STYLE_FIELD(F)                                                                                          \
    F(Alpha) F(WindowPadding) F(WindowRounding) F(WindowBorderSize) F(WindowMinSize) F(WindowTitleAlign)            \
    F(ChildRounding) F(ChildBorderSize) F(PopupRounding) F(PopupBorderSize) F(FramePadding) F(FrameRounding)         \
    F(FrameBorderSize) F(ItemSpacing) F(ItemInnerSpacing) F(CellPadding) F(TouchExtraPadding) F(IndentSpacing)       \
    F(ColumnsMinSpacing) F(ScrollbarSize) F(ScrollbarRounding) F(GrabMinSize) F(GrabRounding) F(LogSliderDeadzone)   \
    F(TabRounding) F(TabBorderSize) F(TabMinWidthForCloseButton) F(ButtonTextAlign) F(SelectableTextAlign)           \
    F(DisplayWindowPadding) F(DisplaySafeAreaPadding) F(MouseCursorScale) F(CurveTessellationTol)

// The macro calls the same name for each field and the types pick the overload: plain floats,
// vectors into the stored form, and vectors back out of it.
static void copy_field(f32& to, f32 from) { to = from; }
static void copy_field(Vec2& to, const ImVec2& from) { to.x = from.x, to.y = from.y; }
static void copy_field(ImVec2& to, const Vec2& from) { to.x = from.x, to.y = from.y; }

void style_to_blob180(const ImGuiStyle* style, u8 sizes[STYLE180_SIZES_BYTES], u8 colours[STYLE180_COLOURS_BYTES])
{
    // Zeroed first so that the pad byte has a fixed value and equal styles give equal blobs.
    Style180 s = {};
#define TO_180(name) copy_field(s.name, style->name);
    EACH_STYLE_FIELD(TO_180)
#undef TO_180
    s.WindowMenuButtonPosition = style->WindowMenuButtonPosition;
    s.ColorButtonPosition = style->ColorButtonPosition;
    s.AntiAliasedLines = style->AntiAliasedLines;
    s.AntiAliasedLinesUseTex = style->AntiAliasedLinesUseTex;
    s.AntiAliasedFill = style->AntiAliasedFill;
    // Exact comparison of floats works here because circle_error_applied is a copy of what the
    // style was given; any edit makes them differ. A loaded 1.60 became 0.30 and is written back
    // as 1.60, while an edited 0.60 is converted to 0.60 / 0.1875 = 3.2. The -1 of "nothing
    // loaded" fails the first test.
    if (circle_error_loaded_180 > 0 && style->CircleTessellationMaxError == circle_error_applied)
        s.CircleSegmentMaxError = circle_error_loaded_180;
    else
        s.CircleSegmentMaxError = style->CircleTessellationMaxError / CIRCLE_ERROR_SCALE;
    memcpy(sizes, &s, sizeof s);
    memcpy(colours, style->Colors, STYLE180_COLOURS_BYTES);
}

void style_from_blob180(ImGuiStyle* style, const u8* sizes, u32 size_bytes, const u8* colours, u32 colour_bytes)
{
    // Either half may be null or empty and is then left alone, which lets appearance_load apply
    // sizes and colours in separate calls.
    if (sizes && size_bytes) {
        // A short blob replaces only the leading fields: start from the live style.
        Style180 s;
        // Only takes the second output of style_to_blob180 and is not used afterwards.
        u8 live_colours[STYLE180_COLOURS_BYTES];
        style_to_blob180(style, (u8*)&s, live_colours);
        // A 36-byte blob replaces Alpha up to WindowTitleAlign and leaves WindowMenuButtonPosition
        // and everything after it live. Bytes beyond the structure are ignored.
        memcpy(&s, sizes, size_bytes < sizeof s ? size_bytes : sizeof s);
#define FROM_180(name) copy_field(style->name, s.name);
        EACH_STYLE_FIELD(FROM_180)
#undef FROM_180
        style->WindowMenuButtonPosition = s.WindowMenuButtonPosition;
        style->ColorButtonPosition = s.ColorButtonPosition;
        // The file can hold any byte value, and a bool may only be 0 or 1, so the flags are
        // compared instead of copied.
        style->AntiAliasedLines = s.AntiAliasedLines != 0;
        style->AntiAliasedLinesUseTex = s.AntiAliasedLinesUseTex != 0;
        style->AntiAliasedFill = s.AntiAliasedFill != 0;
        style->CircleTessellationMaxError = s.CircleSegmentMaxError * CIRCLE_ERROR_SCALE;
        style_clamp(style);
        // Recorded after style_clamp, because the applied value must be the one the style really
        // holds. A stored 0.2 becomes 0.0375 and is clamped to 0.1; saving then finds 0.1
        // unchanged and writes 0.2 again, where converting back would give about 0.53.
        circle_error_loaded_180 = s.CircleSegmentMaxError;
        circle_error_applied = style->CircleTessellationMaxError;
    }
    if (colours && colour_bytes) {
        // A short blob replaces the leading colours and may end inside one: 20 bytes cover the
        // first colour and the red of the second.
        memcpy(style->Colors, colours, colour_bytes < (u32)STYLE180_COLOURS_BYTES ? colour_bytes : (u32)STYLE180_COLOURS_BYTES);
        // Clamping twice is harmless: values already in range stay as they are, so
        // circle_error_applied still matches the style.
        style_clamp(style);
    }
}

// --- clamping ------------------------------------------------------------------------

// Sizes have no upper limit in the toolkit; this bound keeps a damaged blob
// from making windows that cannot be drawn.
static const f32 SIZE_LIMIT = 256.0f;

static f32 clamped(f32 v, f32 low, f32 high, f32 fallback)
{
    // Must come first: NaN fails both comparisons below and would be returned unchanged. Infinity
    // also takes the fallback and not the upper bound, whereas a finite 300 with a high of 256
    // becomes 256.
    if (!std::isfinite(v))
        return fallback;
    return v < low ? low : v > high ? high : v;
}

static void clamp2(ImVec2& v, f32 low, f32 high, f32 fallback)
{
    v.x = clamped(v.x, low, high, fallback);
    v.y = clamped(v.y, low, high, fallback);
}

void style_clamp(ImGuiStyle* s)
{
    // Finite values are moved to the nearer bound; the last argument is used only for NaN and
    // infinity.
    s->Alpha = clamped(s->Alpha, 0.0f, 1.0f, 1.0f);
    s->DisabledAlpha = clamped(s->DisabledAlpha, 0.0f, 1.0f, 0.6f);
    for (ImVec2* v : { &s->WindowPadding, &s->FramePadding, &s->ItemSpacing, &s->ItemInnerSpacing, &s->CellPadding,
                       &s->TouchExtraPadding, &s->DisplayWindowPadding, &s->DisplaySafeAreaPadding })
        clamp2(*v, 0.0f, SIZE_LIMIT, 0.0f);
    // The toolkit asserts a minimum window size of at least 1 in both directions, so 0 is not
    // allowed here as it is for the paddings.
    clamp2(s->WindowMinSize, 1.0f, SIZE_LIMIT, 32.0f);
    for (ImVec2* v : { &s->WindowTitleAlign, &s->ButtonTextAlign, &s->SelectableTextAlign })
        clamp2(*v, 0.0f, 1.0f, 0.0f);
    for (f32* v : { &s->WindowRounding, &s->ChildRounding, &s->PopupRounding, &s->FrameRounding,
                    &s->ScrollbarRounding, &s->GrabRounding, &s->TabRounding, &s->LogSliderDeadzone,
                    &s->IndentSpacing, &s->ColumnsMinSpacing })
        *v = clamped(*v, 0.0f, SIZE_LIMIT, 0.0f);
    // Borders are limited to one pixel: a stored 3 becomes 1.
    for (f32* v : { &s->WindowBorderSize, &s->ChildBorderSize, &s->PopupBorderSize, &s->FrameBorderSize,
                    &s->TabBorderSize })
        *v = clamped(*v, 0.0f, 1.0f, 0.0f);
    // The lower bound of 1 keeps the scrollbar and the slider grab from shrinking to nothing.
    s->ScrollbarSize = clamped(s->ScrollbarSize, 1.0f, SIZE_LIMIT, 14.0f);
    s->GrabMinSize = clamped(s->GrabMinSize, 1.0f, SIZE_LIMIT, 10.0f);
    // FLT_MAX is the toolkit's own "never" for this one.
    if (std::isnan(s->TabMinWidthForCloseButton) || s->TabMinWidthForCloseButton < 0)
        s->TabMinWidthForCloseButton = 0;
    s->MouseCursorScale = clamped(s->MouseCursorScale, 0.1f, 10.0f, 1.0f);
    // The toolkit asserts that this tolerance and the circle error are above zero, hence lower
    // bounds of 0.1.
    s->CurveTessellationTol = clamped(s->CurveTessellationTol, 0.1f, 10.0f, 1.25f);
    s->CircleTessellationMaxError = clamped(s->CircleTessellationMaxError, 0.1f, 5.0f, 0.30f);
    // The value may be any integer from a file. None is valid here and hides the button; for the
    // colour button below only the two sides are accepted.
    if (s->WindowMenuButtonPosition != ImGuiDir_None && s->WindowMenuButtonPosition != ImGuiDir_Left &&
        s->WindowMenuButtonPosition != ImGuiDir_Right)
        s->WindowMenuButtonPosition = ImGuiDir_Left;
    if (s->ColorButtonPosition != ImGuiDir_Left && s->ColorButtonPosition != ImGuiDir_Right)
        s->ColorButtonPosition = ImGuiDir_Right;
    // A component that is not finite becomes 1, so a damaged alpha gives an opaque colour instead
    // of an invisible one.
    for (ImVec4& c : s->Colors) {
        c.x = clamped(c.x, 0.0f, 1.0f, 1.0f);
        c.y = clamped(c.y, 0.0f, 1.0f, 1.0f);
        c.z = clamped(c.z, 0.0f, 1.0f, 1.0f);
        c.w = clamped(c.w, 0.0f, 1.0f, 1.0f);
    }
}

// --- default style ------------------------------------------------------------------

static void style_default_sizes(ImGuiStyle* s, u32 font_size)
{
    // Sizes are fractions of the font size. Fields not set here, Alpha or the alignments for
    // example, keep what the style already holds, subject to the clamping at the end.
    f32 r = (f32)font_size;
    // Rounded to whole pixels: at font size 13 the padding is 0.31 * 13 = 4.03, so 4, and the
    // scrollbar is 9.1, so 9.
    auto round = [r](f32 factor) { return std::round(r * factor); };
    s->WindowPadding = ImVec2(round(0.31f), round(0.31f));
    s->FramePadding = ImVec2(round(0.31f), round(0.31f));
    s->ItemSpacing = ImVec2(round(0.39f), round(0.24f));
    s->ItemInnerSpacing = s->ItemSpacing;
    s->CellPadding = ImVec2(round(0.24f), 0);
    s->WindowMinSize = ImVec2(round(0.39f), round(0.24f));
    s->IndentSpacing = round(1.93f);
    s->ScrollbarSize = round(0.7f);
    s->GrabMinSize = round(1.93f);
    s->WindowRounding = s->ChildRounding = s->FrameRounding = 0;
    s->ScrollbarRounding = s->GrabRounding = s->TabRounding = 0;
    s->WindowBorderSize = s->ChildBorderSize = s->PopupBorderSize = 0;
    // At font size 2 the minimum height is 0.48, rounded to 0, and is raised to 1 here.
    style_clamp(s); // a small font gives a minimum size below one pixel
}

// Colours that are not listed, such as ImGuiCol_Separator, keep the value the style came with.
static void style_default_colours(ImGuiStyle* s)
{
    ImVec4* c = s->Colors;
    auto rgb = [c](int i, f32 r, f32 g, f32 b, f32 a) { c[i] = ImVec4(r, g, b, a); };
    rgb(ImGuiCol_Text, 0.8f, 0.8f, 0.83f, 1);
    rgb(ImGuiCol_TextDisabled, 0.24f, 0.23f, 0.29f, 1);
    rgb(ImGuiCol_WindowBg, 0.06f, 0.05f, 0.07f, 0.75f);
    // Alpha 0: a child window shows the background of its parent.
    rgb(ImGuiCol_ChildBg, 0.07f, 0.07f, 0.09f, 0);
    rgb(ImGuiCol_PopupBg, 0.07f, 0.07f, 0.09f, 0.85f);
    rgb(ImGuiCol_Border, 0.64f, 0.57f, 0.7f, 0.2f);
    rgb(ImGuiCol_BorderShadow, 0.64f, 0.62f, 0.67f, 0);
    rgb(ImGuiCol_FrameBg, 0.62f, 0.6f, 0.65f, 0.2f);
    rgb(ImGuiCol_FrameBgHovered, 0.62f, 0.6f, 0.65f, 0.75f);
    rgb(ImGuiCol_Button, 0.62f, 0.6f, 0.65f, 0.3f);
    rgb(ImGuiCol_ButtonHovered, 0.62f, 0.6f, 0.65f, 0.6f);
    rgb(ImGuiCol_ButtonActive, 0.62f, 0.6f, 0.65f, 0.9f);
    rgb(ImGuiCol_FrameBgActive, 0.56f, 0.56f, 0.58f, 0.75f);
    // The three title colours are equal, so a title bar looks the same whether its window is
    // focused, unfocused or collapsed.
    rgb(ImGuiCol_TitleBg, 0.1f, 0.09f, 0.12f, 0.85f);
    rgb(ImGuiCol_TitleBgActive, 0.1f, 0.09f, 0.12f, 0.85f);
    rgb(ImGuiCol_TitleBgCollapsed, 0.1f, 0.09f, 0.12f, 0.85f);
    rgb(ImGuiCol_MenuBarBg, 0.1f, 0.09f, 0.12f, 0.7f);
    rgb(ImGuiCol_ScrollbarBg, 0.1f, 0.09f, 0.12f, 0.8f);
    rgb(ImGuiCol_ScrollbarGrab, 0.46f, 0.45f, 0.47f, 0.78f);
    rgb(ImGuiCol_ScrollbarGrabHovered, 0.67f, 0.67f, 0.69f, 0.78f);
    rgb(ImGuiCol_ScrollbarGrabActive, 0.78f, 0.78f, 0.8f, 0.78f);
    rgb(ImGuiCol_CheckMark, 0.8f, 0.8f, 0.83f, 0.81f);
    rgb(ImGuiCol_SliderGrab, 0.8f, 0.8f, 0.83f, 0.31f);
    rgb(ImGuiCol_SliderGrabActive, 0.06f, 0.05f, 0.07f, 1);
    rgb(ImGuiCol_Header, 0.36f, 0.36f, 0.38f, 0.7f);
    rgb(ImGuiCol_HeaderActive, 0.36f, 0.36f, 0.38f, 0.7f);
    rgb(ImGuiCol_HeaderHovered, 0.36f, 0.36f, 0.38f, 0.35f);
    // Invisible until the pointer is over it, when the next colour takes over.
    rgb(ImGuiCol_ResizeGrip, 0, 0, 0, 0);
    rgb(ImGuiCol_ResizeGripHovered, 0.56f, 0.56f, 0.58f, 1);
    rgb(ImGuiCol_ResizeGripActive, 0.06f, 0.05f, 0.07f, 1);
    rgb(ImGuiCol_Tab, 0.7f, 0.68f, 0.69f, 0.1f);
    rgb(ImGuiCol_TabHovered, 0.7f, 0.68f, 0.69f, 0.3f);
    rgb(ImGuiCol_TabActive, 0.7f, 0.68f, 0.69f, 0.43f);
    rgb(ImGuiCol_PlotLines, 0.7f, 0.68f, 0.66f, 0.56f);
    rgb(ImGuiCol_PlotHistogram, 0.7f, 0.68f, 0.66f, 0.48f);
    rgb(ImGuiCol_PlotLinesHovered, 0.25f, 1, 0, 1);
    rgb(ImGuiCol_PlotHistogramHovered, 0.25f, 1, 0, 1);
    rgb(ImGuiCol_TextSelectedBg, 0.36f, 0.36f, 0.88f, 0.55f);
}

// --- blobs ---------------------------------------------------------------------------

// The decoded blob of a key (a counted heap block the caller frees), or null
// when it is missing, too short to use or damaged (with an error line).
static u8* read_blob(const wchar_t* key, const wchar_t* file, u32* length)
{
    *length = 0;
    // A missing key yields BLOB_DEFAULT, which decodes to 2 bytes: no error line is written, and
    // the length test below turns it into null. The length stays 0 on every null return.
    char* text = ini_read_str(SESSION, key, BLOB_DEFAULT, file);
    if (!text)
        return nullptr;
    u8* bytes = nullptr;
    u32 n = base64_decode(&bytes, text, 0);
    // Text that decodes to nothing is damaged; an empty value is passed over without a line.
    if (!n && text[0])
        logfile_printf("error: %ls is not base64, its defaults are kept", key);
    heap_free(text);
    if (n < BLOB_MIN_BYTES) {
        heap_free(bytes);
        return nullptr;
    }
    *length = n;
    return bytes;
}

static void write_blob(const wchar_t* key, const void* bytes, u32 length, const wchar_t* file)
{
    char* text = nullptr;
    // If encoding fails, the value already in the file stays.
    if (base64_encode(&text, bytes, length))
        ini_write_str(SESSION, key, text, file);
    heap_free(text);
}

void appearance_load(const ColourTables* tables, ImGuiStyle* style, const wchar_t* file, u32 use_blobs, u32 font_size)
{
    // Ascending order matters: the core table gets its saved colours first, and the defaults of
    // the tables derived from it are then copied from those.
    for (u32 t = 0; t < COLOUR_TABLE_COUNT; t++) {
        colour_table_defaults(tables, t);
        u32 length = 0;
        u8* blob = read_blob(table_keys[t], file, &length);
        u32 cap = table_entries[t] * 16;
        // Laid over the defaults, so entries a short blob does not reach keep theirs. For ten
        // entries the cap is 160 bytes: a blob of 200 is cut to 160, one of 80 sets the first five
        // colours. With use_blobs 0 blobs are still read, and damaged ones logged, but not
        // applied.
        if (blob && use_blobs && tables->table[t])
            memcpy(tables->table[t], blob, length < cap ? length : cap);
        heap_free(blob);
    }
    u32 sizes_length = 0, colours_length = 0;
    u8* sizes = read_blob(L"appearance_imgui_style180", file, &sizes_length);
    u8* colours = read_blob(L"appearance_imgui_colours180", file, &colours_length);
    // A null style loads the tables alone.
    if (style) {
        // Forgets the pair of an earlier load; otherwise a later save could write back a circle
        // error that came from a blob no longer in use.
        circle_error_loaded_180 = circle_error_applied = -1;
        // Defaults go in before the blob because style_from_blob180 fills the gaps of a short blob
        // from the style as it stands.
        style_default_sizes(style, font_size);
        if (use_blobs)
            style_from_blob180(style, sizes, sizes_length, nullptr, 0);
        style_default_colours(style);
        if (use_blobs)
            style_from_blob180(style, nullptr, 0, colours, colours_length);
    }
    heap_free(sizes);
    heap_free(colours);
}

void appearance_save(const ColourTables* tables, const ImGuiStyle* style, const wchar_t* file)
{
    for (u32 t = 0; t < COLOUR_TABLE_COUNT; t++) {
        // A table without a block is skipped and its saved value is left as it is. The others are
        // written at full length, as raw floats of 16 bytes per entry.
        if (tables->table[t])
            write_blob(table_keys[t], tables->table[t], table_entries[t] * 16, file);
    }
    if (!style)
        return;
    u8 sizes[STYLE180_SIZES_BYTES], colours[STYLE180_COLOURS_BYTES];
    // Both blobs come from a single call, so they describe the same state of the style.
    style_to_blob180(style, sizes, colours);
    write_blob(L"appearance_imgui_style180", sizes, sizeof sizes, file);
    write_blob(L"appearance_imgui_colours180", colours, sizeof colours, file);
}

// --- the process's tables ----------------------------------------------------------

static f32 profession_text[COLOURS_PROFESSION_COUNT * 4], profession_bar[COLOURS_PROFESSION_COUNT * 4];
// Profession and subgroup tables have static storage, so their pointers are never null; the other
// five are heap blocks that hang off the main state.
static f32 subgroup_text[COLOURS_SUBGROUP_COUNT * 4], subgroup_bar[COLOURS_SUBGROUP_COUNT * 4];
static ColourTables process_tables;

static f32* main_state_table(f32** slot, u32 entries)
{
    // Allocated on first use and kept, so later calls return the same block. If the allocation
    // fails the slot stays null, the next call tries again, and loading and saving skip the table
    // meanwhile. No colours are set here; that is left to appearance_load.
    if (!*slot)
        *slot = (f32*)heap_alloc((u64)entries * 16);
    return *slot;
}

// Returns a pointer to one static structure whose pointers are set again on each call. The caller
// must not free it, and its tables hold usable colours only after appearance_load has run on them.
const ColourTables* appearance_tables()
{
    MainState* ms = main_state_get();
    ColourTables& t = process_tables;
    t.table[COLOURS_CORE] = main_state_table(&ms->colours_core, CCOL_CORE_COUNT);
    t.table[COLOURS_CHCLI] = main_state_table(&ms->colours_chcli, CCOL_CHCLI_COUNT);
    t.table[COLOURS_BUFFS] = main_state_table(&ms->colours_buffs, CCOL_BUFFS_COUNT);
    t.table[COLOURS_GRAPHS] = main_state_table(&ms->colours_graphs, CCOL_GRAPHS_COUNT);
    t.table[COLOURS_LISTS] = main_state_table(&ms->colours_lists, CCOL_LISTS_COUNT);
    t.table[COLOURS_PROFESSION_TEXT] = profession_text;
    t.table[COLOURS_PROFESSION_BAR] = profession_bar;
    t.table[COLOURS_SUBGROUP_TEXT] = subgroup_text;
    t.table[COLOURS_SUBGROUP_BAR] = subgroup_bar;
    return &t;
}
