// The overlay font. The file is read here rather than by ImGui, whose file
// functions open paths with the narrow C runtime and so fail on an add-on
// folder with characters outside the ANSI code page.
#include "overlay/font.h"
#include <windows.h>
#include <cstdio>
#include <imgui.h>
#include "foundation/heap.h"
#include "foundation/ini.h"
#include "foundation/log_file.h"
#include "foundation/main_state.h"
#include "overlay/addon_file.h"

static const wchar_t FONT_FILE_NAME[] = L"ostrel_font.ttf";
static const ImWchar FONT_GLYPH_RANGES[] = {1, 0xFFFF, 0};
enum { FONT_FILE_MAX_BYTES = 256 * 1024 * 1024 };

static f32 bounded_pixels(u32 size)
{
    return (f32)(size > (u32)OVERLAY_FONT_MAX_PIXELS ? (u32)OVERLAY_FONT_MAX_PIXELS : size);
}

f32 overlay_font_file_pixels(u32 font_size)
{
    return bounded_pixels(font_size < (u32)OVERLAY_FONT_MIN_FILE_PIXELS ? (u32)OVERLAY_FONT_MIN_FILE_PIXELS : font_size);
}

f32 overlay_font_builtin_pixels(u32 font_size)
{
    return bounded_pixels(font_size);
}

// The whole file in an ImGui block, which the atlas takes over; null when the
// file is absent, unreadable or empty.
static void* read_font_file(const wchar_t* path, int* size)
{
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return nullptr;
    void* data = nullptr;
    LARGE_INTEGER length;
    if (GetFileSizeEx(file, &length) && length.QuadPart > 0 && length.QuadPart <= FONT_FILE_MAX_BYTES) {
        data = IM_ALLOC((size_t)length.QuadPart);
        DWORD read = 0;
        if (data && (!ReadFile(file, data, (DWORD)length.QuadPart, &read, nullptr) || read != (DWORD)length.QuadPart)) {
            IM_FREE(data);
            data = nullptr;
        }
        *size = (int)length.QuadPart;
    }
    CloseHandle(file);
    return data;
}

static u32 read_be16(const u8* at)
{
    return (u32)at[0] << 8 | at[1];
}

static u32 read_be32(const u8* at)
{
    return (u32)at[0] << 24 | (u32)at[1] << 16 | (u32)at[2] << 8 | at[3];
}

static u32 tag(const char* name)
{
    return read_be32((const u8*)name);
}

// The font reader trusts the file's table directory and reads wherever it
// points; a damaged or foreign file would make it read past the data. Every
// table it needs must be listed, and every listed table must lie inside the
// file and be long enough for the fields read from it.
static bool font_tables_sound(const u8* data, u64 size)
{
    if (size < 12)
        return false;
    u64 start = 0;
    if (read_be32(data) == tag("ttcf")) {
        if (size < 16)
            return false;
        start = read_be32(data + 12);
        if (start + 12 > size)
            return false;
    }
    u32 version = read_be32(data + start);
    if (version != 0x00010000u && version != tag("true") && version != tag("OTTO"))
        return false;
    u32 tables = read_be16(data + start + 4);
    if (start + 12 + (u64)tables * 16 > size)
        return false;
    struct Needed {
        const char* name;
        u32 min_length;
        bool found;
    } needed[] = {{"cmap", 4, false}, {"head", 54, false}, {"hhea", 36, false}, {"hmtx", 4, false},
                  {"maxp", 6, false}, {"glyf", 0, false}, {"loca", 0, false}, {"CFF ", 0, false}};
    for (u32 i = 0; i < tables; ++i) {
        const u8* record = data + start + 12 + (u64)i * 16;
        u64 offset = read_be32(record + 8), length = read_be32(record + 12);
        if (offset + length > size)
            return false;
        for (Needed& table : needed)
            if (read_be32(record) == tag(table.name)) {
                if (length < table.min_length)
                    return false;
                table.found = true;
            }
    }
    for (u32 i = 0; i < 5; ++i)
        if (!needed[i].found)
            return false;
    return (needed[5].found && needed[6].found) || needed[7].found;
}

// ImGui takes a font file on trust and fails only when it builds the atlas
// in the renderer's first frame; a damaged file is refused here instead, by
// building a scratch atlas of a few glyphs from it.
static bool font_data_usable(void* data, int size, f32 pixels)
{
    static const ImWchar probe_glyphs[] = {0x20, 0x7E, 0};
    if (!font_tables_sound((const u8*)data, (u64)size))
        return false;
    ImFontAtlas probe;
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;
    probe.AddFontFromMemoryTTF(data, size, pixels, &config, probe_glyphs);
    return probe.Build();
}

static ImFont* add_file_font(ImFontAtlas* atlas, const wchar_t* path, u32 font_size)
{
    int size = 0;
    void* data = read_font_file(path, &size);
    if (!data)
        return nullptr;
    f32 pixels = overlay_font_file_pixels(font_size);
    if (!font_data_usable(data, size, pixels)) {
        char* shown = wide_to_utf8(path);
        logfile_printf("warning: font file \"%s\" is damaged or no font, using the built-in font", shown ? shown : "");
        heap_free(shown);
        IM_FREE(data);
        return nullptr;
    }
    ImFontConfig config;
    snprintf(config.Name, sizeof(config.Name), "ostrel_font.ttf, %.0fpx", (double)pixels);
    return atlas->AddFontFromMemoryTTF(data, size, pixels, &config, FONT_GLYPH_RANGES);
}

static ImFont* add_builtin_font(ImFontAtlas* atlas, u32 font_size)
{
    ImFontConfig config;
    config.SizePixels = overlay_font_builtin_pixels(font_size);
    config.OversampleH = 1;
    config.OversampleV = 1;
    config.PixelSnapH = true;
    config.GlyphRanges = FONT_GLYPH_RANGES;
    snprintf(config.Name, sizeof(config.Name), "%s", "ProggyClean.ttf, dynamic");
    return atlas->AddFontDefault(&config);
}

void overlay_load_font()
{
    MainState* state = main_state_get();
    if (!ImGui::GetCurrentContext())
        return;
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    u32 font_size = state->settings.font_size;
    wchar_t path[ADDON_FILE_PATH_CHARS];
    ImFont* font = nullptr;
    if (addon_file_path(path, FONT_FILE_NAME))
        font = add_file_font(atlas, path, font_size);
    if (!font)
        font = add_builtin_font(atlas, font_size);
    state->overlay_font = font;
}
