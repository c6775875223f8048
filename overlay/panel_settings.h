#pragma once
// Window persistence: one settings section per window, "panel_" and the
// window id, with its visibility, anchoring, position and options blob; at
// start-up the sections recreate the numbered Area Stats and Area Buffs
// windows. Also the process-wide load and save of the appearance blobs, which
// are used only while the options window's "use advanced style options" is on.
#include "foundation/types.h"

struct PanelRecord;
struct PanelRegistry;

// Recreates the numbered windows of the file's sections and loads every
// window's section; makes the default numbered windows when the file has
// none; sorts both numbered lists. A number given by two sections is made
// once: the section named exactly as the window wins, else the first one; the
// others are skipped with an error line, as are numbers that are not plain
// decimals fitting 32 bits.
void settings_load_panels(PanelRegistry* registry, const wchar_t* file);
// One window's section. The options blob is read only while the window has
// none; a blob shorter than the window's options size is extended with zeros,
// a longer one kept whole; a damaged one gives zeros and an error line.
void settings_load_panel(PanelRecord* panel, const wchar_t* file);
// The same from the section "panel_" + section_id.
void settings_load_panel_section(PanelRecord* panel, const char* section_id, const wchar_t* file);
// Writes one window's section unless the window is not persisted.
void settings_save_panel(PanelRecord* panel, const wchar_t* file);
// The end of the settings save at game exit: the appearance blobs (only with
// the advanced style switch on), then every live persisted window's section in
// the registry's order.
void settings_save_panels(PanelRegistry* registry, const wchar_t* file);

// The advanced style switch of the options window (bytes 4-7 of its options).
u32 panel_advanced_style_on(PanelRegistry* registry);
// Sets the process's tables and the toolkit style (when a toolkit context
// exists) to their defaults and, with the advanced style switch on and reset
// 0, overwrites them from their blobs.
void panel_appearance_load(const wchar_t* file, u32 reset);
// The same with the switch of the given registry's options window.
void panel_appearance_load_of(PanelRegistry* registry, const wchar_t* file, u32 reset);
