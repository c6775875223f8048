// Sections: one window's section; the start-up load of every section; the
// save at game exit; the appearance load.
#include "overlay/panel_settings.h"
#include <windows.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "foundation/appearance.h"
#include "foundation/digest.h"
#include "foundation/heap.h"
#include "foundation/ini.h"
#include "foundation/log_file.h"
#include "foundation/text_format.h"
#include "foundation/main_state.h"
#include "imgui.h"
#include "overlay/panel_registry.h"

// The load matches sections against this prefix, while section_of spells it again in its wide
// format string; both must change together or saved windows are no longer found.
static const char SECTION_PREFIX[] = "panel_";
enum { SECTION_NAME_CHARS = 96 };

static void section_of(const char* id, wchar_t* section)
{
    // Window ids are ASCII; anything else is widened as UTF-8 would be.
    wchar_t* wide = utf8_to_wide(id);
    swprintf(section, SECTION_NAME_CHARS, L"panel_%ls", wide ? wide : L"");
    heap_free(wide);
}

// --- one window's section ---------------------------------------------------------------

// Copies at most PANEL_TEXT_BYTES - 1 bytes, never splitting a character.
static void copy_text_field(char* field, const char* text)
{
    u32 length = 0;
    while (text[length]) {
        u32 step = text_utf8_char_length(text + length);
        if (length + step > PANEL_TEXT_BYTES - 1)
            break;
        length += step;
    }
    memcpy(field, text, length);
    field[length] = 0;
}

// The stored options blob as a block of at least the window's options size.
static void load_params(PanelRecord* panel, const wchar_t* section, const wchar_t* file)
{
    char* text = ini_read_str(section, L"params", L"AAA=", file);
    u8* decoded = nullptr;
    u32 length = text ? base64_decode(&decoded, text, 0) : 0;
    if (text && !length && text[0])
        logfile_printf("error: the options of window %s are not base64, its defaults are used", panel->name);
    heap_free(text);
    // The block takes the larger of the two lengths: 8 stored bytes for 12 bytes of options give a
    // 12-byte block with 8 copied, and 20 stored bytes are kept as 20. Nothing here clears the
    // remaining bytes, so their zeros have to come from heap_alloc.
    u64 size = panel_options_size(panel->name);
    if (size < length)
        size = length;
    if (!size)
        size = 2; // the empty blob's own length, as before
    panel->params = (u8*)heap_alloc(size);
    panel->params_size = size;
    if (decoded && length)
        memcpy(panel->params, decoded, length);
    heap_free(decoded);
}

// The section read may be spelled differently from the window's own name, but settings_save_panel
// writes under panel->name, so the next save puts these values in the window's own section.
void settings_load_panel_section(PanelRecord* panel, const char* section_id, const wchar_t* file)
{
    wchar_t section[SECTION_NAME_CHARS];
    section_of(section_id, section);
    panel->visible = (u32)ini_read_int(section, L"visible", 0, file);
    panel->anchoring = (u32)ini_read_int(section, L"subpage", 0, file);
    panel->x = (i32)ini_read_int(section, L"x", 0, file);
    panel->y = (i32)ini_read_int(section, L"y", 0, file);
    if (char* page = ini_read_str(section, L"page", L"", file)) {
        if (panel->anchor_window)
            copy_text_field(panel->anchor_window, page);
        heap_free(page);
    }
    // The current value is the default here, so corners set before the load survive a section
    // without this key; the integers above fall back to 0.
    panel->anchor_corners = (u32)ini_read_int(section, L"a", panel->anchor_corners, file);
    // load_params replaces the pointer without freeing it, so running it on a window that already
    // has options would leak the block and discard the values in use.
    if (!panel->params)
        load_params(panel, section, file);
}

void settings_load_panel(PanelRecord* panel, const wchar_t* file)
{
    settings_load_panel_section(panel, panel->name, file);
}

void settings_save_panel(PanelRecord* panel, const wchar_t* file)
{
    if (panel->not_persisted || !panel->name)
        return;
    wchar_t section[SECTION_NAME_CHARS];
    section_of(panel->name, section);
    ini_write_int(section, L"visible", panel->visible, file);
    ini_write_str(section, L"page", panel->anchor_window ? panel->anchor_window : "", file);
    ini_write_int(section, L"subpage", panel->anchoring, file);
    ini_write_int(section, L"x", panel->x, file);
    ini_write_int(section, L"y", panel->y, file);
    ini_write_int(section, L"a", panel->anchor_corners, file);
    // Without options no params key is written, so one already in the file stays as it is.
    if (panel->params && panel->params_size) {
        char* text = nullptr;
        if (base64_encode(&text, panel->params, (u32)panel->params_size))
            ini_write_str(section, L"params", text, file);
        heap_free(text);
    }
}

// --- the start-up load ----------------------------------------------------------------

// Every section name of the file, UTF-8.
static std::vector<std::string> section_names(const wchar_t* file)
{
    std::vector<std::string> names;
    // The buffer grows fourfold from 16384 characters to 1 << 24, six sizes at most; at the last
    // size a cut list is accepted, so the loop ends with whatever names fitted.
    for (u32 capacity = 16384; capacity <= (1u << 24); capacity *= 4) {
        auto* buffer = (wchar_t*)heap_alloc((u64)capacity * sizeof(wchar_t));
        DWORD length = GetPrivateProfileStringW(nullptr, nullptr, L"", buffer, capacity, file);
        // With a null section name Windows returns capacity - 2 when the list does not fit, so
        // 16382 from a 16384-character buffer means cut.
        if (length + 2 >= capacity && capacity < (1u << 24)) {
            heap_free(buffer);
            continue; // cut: read again with more room
        }
        for (const wchar_t* at = buffer; *at; at += wcslen(at) + 1) {
            char* name = wide_to_utf8(at);
            if (name)
                names.push_back(name);
            heap_free(name);
        }
        heap_free(buffer);
        break;
    }
    return names;
}

// A window number written as plain decimal digits whose window number (n + 1)
// fits 32 bits; `canonical` when written as the window's own name would be.
static int parse_window_number(const char* digits, u32* n, int* canonical)
{
    if (!*digits)
        return 0;
    u64 value = 0;
    for (const char* at = digits; *at; at++) {
        if (*at < '0' || *at > '9')
            return 0;
        value = value * 10 + (u64)(*at - '0');
        // Testing after each digit keeps value below 2^32 before the next multiplication, so u64
        // cannot overflow however long the digits are. The largest number accepted is 4294967294,
        // whose n + 1 still fits.
        if (value >= 0xFFFFFFFFull)
            return 0;
    }
    *n = (u32)value;
    char again[16];
    // Printing the number back exposes leading zeros: "007" gives 7, prints as "7" and differs, so
    // it is not canonical.
    snprintf(again, sizeof again, "%u", *n);
    *canonical = !strcmp(again, digits);
    return 1;
}

struct NumberedSection {
    std::string id;
    u32 kind;
    u32 n;
    int canonical;
};

// Makes the windows of the numbered sections: the sections named exactly as
// their window first, so that the section the window saves into wins over an
// older spelling of the same number.
static void make_numbered_windows(PanelRegistry* registry, const std::vector<NumberedSection>& sections,
                                  const wchar_t* file)
{
    // If the file holds number 1 as 01 and then as 1, the first pass makes the window from 1 and
    // the second finds it there and skips 01.
    for (int canonical_pass = 1; canonical_pass >= 0; canonical_pass--) {
        for (const NumberedSection& s : sections) {
            if (s.canonical != canonical_pass)
                continue;
            char name[32];
            snprintf(name, sizeof name, "%s%u", panel_kinds[s.kind].name, s.n);
            if (panel_find(registry, name)) {
                logfile_printf("error: window section panel_%s names window %s again, skipped", s.id.c_str(), name);
                continue;
            }
            panel_make_numbered(registry, s.kind, s.n, s.id.c_str(), file);
        }
    }
}

// The fixed windows must be registered before this runs, since panel_find decides whether a
// section belongs to an existing window. Numbered sections are first collected, because which
// spelling wins is known only when all names have been seen.
void settings_load_panels(PanelRegistry* registry, const wchar_t* file)
{
    std::vector<NumberedSection> numbered;
    int any_areastats = 0, any_areabuffs = 0;
    const size_t prefix = sizeof SECTION_PREFIX - 1;
    for (const std::string& name : section_names(file)) {
        if (name.compare(0, prefix, SECTION_PREFIX))
            continue;
        std::string id = name.substr(prefix);
        if (PanelRecord* fixed = panel_find(registry, id.c_str())) {
            settings_load_panel(fixed, file);
            continue;
        }
        u32 kind;
        size_t at;
        // The kind's text may stand anywhere in the id, and the digits must follow it to the end:
        // "chcli3" moves at from 0 to 5 and leaves "3" to parse. The flag is set before the number
        // is checked, so a section with a bad number still prevents the default windows.
        if ((at = id.find("chcli")) != std::string::npos) {
            kind = PANEL_AREASTATS;
            any_areastats = 1;
            at += 5;
        } else if ((at = id.find("bufftable")) != std::string::npos) {
            kind = PANEL_AREABUFFS;
            any_areabuffs = 1;
            at += 9;
        } else {
            continue;
        }
        NumberedSection s = { id, kind, 0, 0 };
        if (!parse_window_number(id.c_str() + at, &s.n, &s.canonical)) {
            logfile_printf("error: window section %s has no valid window number, skipped", name.c_str());
            continue;
        }
        numbered.push_back(s);
    }
    make_numbered_windows(registry, numbered, file);
    panel_lists_sort(registry);
    if (!any_areastats) {
        for (u32 n = 0; n < 4; n++) {
            PanelRecord* p = panel_make_numbered(registry, PANEL_AREASTATS, n, nullptr, file);
            if (n == 0)
                p->visible = (1u << 8) | (2u << 16);
        }
    }
    if (!any_areabuffs) {
        panel_make_numbered(registry, PANEL_AREABUFFS, 0, nullptr, file);
        panel_make_numbered(registry, PANEL_AREABUFFS, 1, nullptr, file);
    }
}

// --- the save at game exit, the appearance -------------------------------------------

u32 panel_advanced_style_on(PanelRegistry* registry)
{
    // Without a panel pool there is nothing to search, and options shorter than 8 bytes do not
    // hold the switch; both count as off.
    PanelRecord* options = registry->panels ? panel_find(registry, "options") : nullptr;
    if (!options || !options->params || options->params_size < 8)
        return 0;
    u32 on;
    memcpy(&on, options->params + 4, 4);
    return on != 0;
}

static ImGuiStyle* toolkit_style()
{
    return ImGui::GetCurrentContext() ? &ImGui::GetStyle() : nullptr;
}

void settings_save_panels(PanelRegistry* registry, const wchar_t* file)
{
    // With the switch off, appearance blobs already in the file are left alone rather than removed
    // or overwritten.
    if (panel_advanced_style_on(registry))
        appearance_save(appearance_tables(), toolkit_style(), file);
    BlockPoolWalk walk;
    for (auto* p = (PanelRecord*)block_pool_first(registry->panels, &walk); p;
         p = (PanelRecord*)block_pool_next(registry->panels, &walk)) {
        if (p->in_use)
            settings_save_panel(p, file);
    }
}

void panel_appearance_load(const wchar_t* file, u32 reset)
{
    panel_appearance_load_of(panel_registry_get(), file, reset);
}

void panel_appearance_load_of(PanelRegistry* registry, const wchar_t* file, u32 reset)
{
    // The switch lives in the options window's params, so settings_load_panels has to run first
    // for its stored value to count; reset overrides it either way.
    u32 use_blobs = panel_advanced_style_on(registry) && !reset;
    u32 font_size = main_state_get()->settings.font_size;
    appearance_load(appearance_tables(), toolkit_style(), file, use_blobs, font_size ? font_size : 13);
}
