#pragma once
// The overlay's look: the ColourTables (named RGBA colours) and the Dear ImGui
// style, their defaults, and their base64 blobs in the section "session" of
// the settings file.
//
// The style blob keeps the 1.80 layout of ImGuiStyle (196 bytes of sizes and
// flags, then 53 colours) whatever toolkit version runs: it is read and written
// field by field into the running toolkit's style.
#include "foundation/types.h"

struct ImGuiStyle;

enum ColourTableId {
    COLOURS_CORE,
    COLOURS_CHCLI,
    COLOURS_BUFFS,
    COLOURS_GRAPHS,
    COLOURS_LISTS,
    COLOURS_PROFESSION_TEXT,
    COLOURS_PROFESSION_BAR,
    COLOURS_SUBGROUP_TEXT,
    COLOURS_SUBGROUP_BAR,
    COLOUR_TABLE_COUNT
};

enum CoreColour {
    CCOL_TRANSPARENT, CCOL_WHITE, CCOL_LWHITE, CCOL_LGREY, CCOL_LYELLOW,
    CCOL_LGREEN, CCOL_LRED, CCOL_LTEAL, CCOL_MGREY, CCOL_DGREY, CCOL_CORE_COUNT
};
enum ChcliColour {
    CCOL_CHCLI_INDEX_HOSTILE, CCOL_CHCLI_INDEX_FRIEND, CCOL_CHCLI_PROF_HOSTILE, CCOL_CHCLI_PROF_FRIEND,
    CCOL_CHCLI_NAME_HOSTILE, CCOL_CHCLI_NAME_FRIEND, CCOL_CHCLI_NAME_HIGHLIGHT, CCOL_CHCLI_NAME_SELF,
    CCOL_CHCLI_NAME_LOADING, CCOL_CHCLI_STAT_COMBAT, CCOL_CHCLI_STAT_OOC, CCOL_CHCLI_LIST_SEPARATOR,
    CCOL_CHCLI_COMBATTIME, CCOL_CHCLI_COUNT
};
enum BuffsColour {
    CCOL_BUFFS_ABBREV, CCOL_BUFFS_INDEX_FRIEND, CCOL_BUFFS_PROF_FRIEND, CCOL_BUFFS_NAME_FRIEND,
    CCOL_BUFFS_NAME_HIGHLIGHT, CCOL_BUFFS_NAME_SELF, CCOL_BUFFS_NAME_LOADING, CCOL_BUFFS_TABLE_COMBAT,
    CCOL_BUFFS_TABLE_OOC, CCOL_BUFFS_UNNAMED_9, CCOL_BUFFS_TABLE_SEPARATOR, CCOL_BUFFS_TABLE_DESELECTED,
    CCOL_BUFFS_COUNT
};
enum GraphsColour { CCOL_GRAPHS_NAME_HIGHLIGHT, CCOL_GRAPHS_NAME_SELECTED, CCOL_GRAPHS_BACKGROUND, CCOL_GRAPHS_COUNT };
enum ListsColour {
    CCOL_LISTS_INDEX_HOSTILE, CCOL_LISTS_INDEX_FRIEND, CCOL_LISTS_NAME_ANY, CCOL_LISTS_NAME_HIGHLIGHT,
    CCOL_LISTS_NAME_SELECTED, CCOL_LISTS_STAT_HEADING, CCOL_LISTS_STAT_NONZERO, CCOL_LISTS_STAT_ZERO,
    CCOL_LISTS_GRAPH_0, CCOL_LISTS_GRAPH_0HOVER, CCOL_LISTS_GRAPH_1, CCOL_LISTS_GRAPH_1HOVER,
    CCOL_LISTS_GRAPH_2, CCOL_LISTS_GRAPH_2HOVER, CCOL_LISTS_GRAPH_RANGE, CCOL_LISTS_GRAPH_BACKGROUND,
    CCOL_LISTS_GRAPH_3, CCOL_LISTS_GRAPH_3HOVER, CCOL_LISTS_GRAPH_4, CCOL_LISTS_GRAPH_4HOVER,
    CCOL_LISTS_GRAPH_SPLITTER, CCOL_LISTS_COUNT
};
enum { COLOURS_PROFESSION_COUNT = 10, COLOURS_SUBGROUP_COUNT = 16 };

enum {
    STYLE180_SIZES_BYTES = 196,
    STYLE180_COLOUR_COUNT = 53,
    STYLE180_COLOURS_BYTES = STYLE180_COLOUR_COUNT * 16,
};

// One pointer per table, each to (entries × 4) f32.
struct ColourTables {
    f32* table[COLOUR_TABLE_COUNT];
};

u32 colour_table_entries(u32 table);
// The settings key of the table's blob ("appearance_ost_colours" ...).
const wchar_t* colour_table_key(u32 table);
// The names the options window shows ("CCOL_LGREEN" ...); null for an entry
// without a name.
const char* colour_table_entry_name(u32 table, u32 entry);

// Every table to its default; the copies of core colours are taken from the
// core table as it is, so a loaded core colour becomes their default.
void colour_table_defaults(const ColourTables* tables, u32 table);

// Sets every table and the style's sizes and colours to their defaults and,
// when use_blobs is set, overwrites each from its blob in the file. Every
// blob is read either way; one that is not base64 gets an error line and
// leaves the defaults. `font_size` scales the default sizes. The style is
// left alone when null.
void appearance_load(const ColourTables* tables, ImGuiStyle* style, const wchar_t* file, u32 use_blobs, u32 font_size);
// Writes the nine table blobs and the two style blobs, each one base64 line.
void appearance_save(const ColourTables* tables, const ImGuiStyle* style, const wchar_t* file);

// The style in the stored 1.80 layout and back. The toolkit's circle
// tessellation error replaced 1.80's circle segment error with another
// meaning: it is kept in the blob and applied scaled by 0.30 / 1.60. Applied
// values are clamped into the toolkit's ranges; DisabledAlpha is not stored.
void style_to_blob180(const ImGuiStyle* style, u8 sizes[STYLE180_SIZES_BYTES], u8 colours[STYLE180_COLOURS_BYTES]);
// Either part may be null; `bytes` of each is used (shorter blobs replace the
// leading fields or colours only).
void style_from_blob180(ImGuiStyle* style, const u8* sizes, u32 size_bytes, const u8* colours, u32 colour_bytes);
// Brings every field into the ranges the toolkit accepts.
void style_clamp(ImGuiStyle* style);

// The process's tables (MainState's five and the four profession and subgroup
// tables), made on first use.
const ColourTables* appearance_tables();
