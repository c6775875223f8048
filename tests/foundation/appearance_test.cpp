/*
 * Exercises the loading and saving of the colour tables and the toolkit's style, which live as
 * base64 blobs in the [session] section of a settings file. A test writes blobs by hand or through
 * appearance_save, loads them into tables filled with -1 and compares the entries. The core table
 * matters most, because entries elsewhere that have no stored value copy its loaded colours. The
 * style goes through a byte record with fixed offsets, which one test edits directly to reach
 * values the toolkit would reject.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>
#include "foundation/appearance.h"
#include "foundation/digest.h"
#include "foundation/heap.h"
#include "foundation/ini.h"
#include "imgui.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_imgui.h"

namespace {

// Tables of the test's own, a settings file, a toolkit context for the style.
struct Appearance : testing::Test {
    std::wstring path;
    // Owns the floats that the pointers in tables refer to. Resizing one of these vectors without
    // renewing its pointer would leave the load writing into freed memory.
    std::vector<f32> storage[COLOUR_TABLE_COUNT];
    ColourTables tables;
    ImGuiContext* context = nullptr;
    LogCapture log;
    void SetUp() override
    {
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        // The counter separates the tests of one process and the process id separates processes
        // running at the same time.
        static int n;
        path = std::wstring(dir) + L"ostrel_appearance_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
               std::to_wstring(n++) + L".ini";
        DeleteFileW(path.c_str());
        ASSERT_EQ(ini_file_create(path.c_str()), 1);
        fresh_tables();
        // Becomes the current context, as none is current between tests; GetStyle needs one.
        context = ImGui::CreateContext();
        log_capture_open(&log, "appearance");
    }
    void TearDown() override
    {
        log_capture_end(&log);
        ImGui::DestroyContext(context);
        DeleteFileW(path.c_str());
    }
    void fresh_tables()
    {
        // Four floats per entry. No colour is -1, so an entry the load failed to fill stands out.
        // The pointer is taken after assign, which may move the storage.
        for (u32 t = 0; t < COLOUR_TABLE_COUNT; t++) {
            storage[t].assign(colour_table_entries(t) * 4, -1.0f);
            tables.table[t] = storage[t].data();
        }
    }
    // Stores raw bytes as the settings file keeps them, so a test can choose a length that no save
    // would produce.
    void write_blob(const wchar_t* key, const void* bytes, u32 length)
    {
        char* text = nullptr;
        base64_encode(&text, bytes, length);
        ini_write_str(L"session", key, text, path.c_str());
        heap_free(text);
    }
    // Gives the empty string when the key is absent. The text is copied before its heap block is
    // freed.
    std::string stored(const wchar_t* key)
    {
        char* text = ini_read_str(L"session", key, L"", path.c_str());
        std::string s = text;
        heap_free(text);
        return s;
    }
    // Entry 2 starts at float 8 of its table.
    const f32* entry(u32 table, u32 i) { return tables.table[table] + i * 4; }
};

// The loop that runs once makes the four checks a single statement, so the macro can follow an if
// without braces.
#define EXPECT_RGBA(at, r, g, b, a)                                                                                \
    do {                                                                                                           \
        EXPECT_FLOAT_EQ((at)[0], r);                                                                               \
        EXPECT_FLOAT_EQ((at)[1], g);                                                                               \
        EXPECT_FLOAT_EQ((at)[2], b);                                                                               \
        EXPECT_FLOAT_EQ((at)[3], a);                                                                               \
    } while (0)

TEST_F(Appearance, DefaultsFollowTheLoadedCoreColours)
{
    appearance_load(&tables, &ImGui::GetStyle(), path.c_str(), 1, 13);
    EXPECT_RGBA(entry(COLOURS_CORE, CCOL_LRED), 1, 0.38f, 0.38f, 1);
    EXPECT_RGBA(entry(COLOURS_CHCLI, CCOL_CHCLI_NAME_FRIEND), 0.8f, 0.8f, 0.83f, 1);
    EXPECT_RGBA(entry(COLOURS_GRAPHS, CCOL_GRAPHS_BACKGROUND), 0, 0, 0, 0);
    EXPECT_RGBA(entry(COLOURS_PROFESSION_TEXT, 0), 0.34f, 0.3f, 0.36f, 0.25f);
    EXPECT_RGBA(entry(COLOURS_PROFESSION_BAR, 5), 0.89f, 0.37f, 0.45f, 0.45f);
    EXPECT_RGBA(entry(COLOURS_SUBGROUP_BAR, 15), 0.8f, 0.8f, 0.8f, 0.43f);
    EXPECT_EQ(ImGui::GetStyle().IndentSpacing, 25.0f); // 13 × 1.93 rounded
    EXPECT_EQ(ImGui::GetStyle().WindowPadding.x, 4.0f);

    // A stored LGREEN is the default of every copy of it, unless that table
    // has a blob of its own.
    std::vector<f32> core(storage[COLOURS_CORE]);
    f32 green[4] = { 0.1f, 0.2f, 0.3f, 0.4f };
    // Only LGREEN is changed; the other entries keep the defaults just loaded. The blob written
    // next is 160 bytes, 10 entries of 16 bytes.
    memcpy(&core[CCOL_LGREEN * 4], green, 16);
    write_blob(L"appearance_ost_colours", core.data(), 160);
    std::vector<f32> lists(storage[COLOURS_LISTS]);
    // The lists table is stored as loaded before LGREEN changed, so it must keep 0.38, 1, 0.38
    // while the other tables follow the new green.
    write_blob(L"appearance_ost_lists_colours", lists.data(), 336);
    fresh_tables();
    // A null style loads the colour tables alone.
    appearance_load(&tables, nullptr, path.c_str(), 1, 13);
    EXPECT_RGBA(entry(COLOURS_CHCLI, CCOL_CHCLI_INDEX_FRIEND), 0.1f, 0.2f, 0.3f, 0.4f);
    EXPECT_RGBA(entry(COLOURS_BUFFS, CCOL_BUFFS_ABBREV), 0.1f, 0.2f, 0.3f, 0.4f);
    EXPECT_RGBA(entry(COLOURS_LISTS, CCOL_LISTS_INDEX_FRIEND), 0.38f, 1, 0.38f, 1);

    // Off: the stored blobs are read and ignored.
    fresh_tables();
    appearance_load(&tables, nullptr, path.c_str(), 0, 13);
    EXPECT_RGBA(entry(COLOURS_CHCLI, CCOL_CHCLI_INDEX_FRIEND), 0.38f, 1, 0.38f, 1);
}

TEST_F(Appearance, BlobsRoundTripUnchanged)
{
    ImGuiStyle& style = ImGui::GetStyle();
    appearance_load(&tables, &style, path.c_str(), 1, 13);
    // Gives values from 0 to 96/97 that differ between neighbours and from table to table, so
    // swapped tables or shifted entries show. Float 40 of table 2 is (62 + 40) % 97 = 5, stored as
    // 5/97.
    for (u32 t = 0; t < COLOUR_TABLE_COUNT; t++)
        for (u32 i = 0; i < colour_table_entries(t) * 4; i++)
            tables.table[t][i] = (f32)((t * 31 + i) % 97) / 97.0f;
    style.Alpha = 0.75f;
    style.IndentSpacing = 17;
    style.CircleTessellationMaxError = 0.45f;
    style.Colors[ImGuiCol_TableRowBgAlt] = ImVec4(0.1f, 0.2f, 0.3f, 0.4f);
    appearance_save(&tables, &style, path.c_str());
    std::vector<std::string> first;
    for (u32 t = 0; t < COLOUR_TABLE_COUNT; t++)
        first.push_back(stored(colour_table_key(t)));
    first.push_back(stored(L"appearance_imgui_style180"));
    first.push_back(stored(L"appearance_imgui_colours180"));

    // A copy, because fresh_tables overwrites the storage before the load.
    std::vector<f32> before[COLOUR_TABLE_COUNT];
    for (u32 t = 0; t < COLOUR_TABLE_COUNT; t++)
        before[t] = storage[t];
    fresh_tables();
    // A separate default style, so the values checked below can only come from the stored blob.
    ImGuiStyle loaded;
    appearance_load(&tables, &loaded, path.c_str(), 1, 13);
    for (u32 t = 0; t < COLOUR_TABLE_COUNT; t++)
        EXPECT_EQ(storage[t], before[t]) << t;
    EXPECT_EQ(loaded.Alpha, 0.75f);
    EXPECT_EQ(loaded.IndentSpacing, 17.0f);
    // Compared with a tolerance, unlike its neighbours, because this field is converted to the old
    // meaning on saving and back on loading.
    EXPECT_FLOAT_EQ(loaded.CircleTessellationMaxError, 0.45f);
    EXPECT_EQ(loaded.Colors[ImGuiCol_TableRowBgAlt].z, 0.3f);

    // Catches a conversion that drifts: a value changed slightly on each pass would alter the
    // stored text.
    appearance_save(&tables, &loaded, path.c_str()); // a second run writes the same lines
    std::vector<std::string> second;
    for (u32 t = 0; t < COLOUR_TABLE_COUNT; t++)
        second.push_back(stored(colour_table_key(t)));
    second.push_back(stored(L"appearance_imgui_style180"));
    second.push_back(stored(L"appearance_imgui_colours180"));
    EXPECT_EQ(first, second);
}

TEST_F(Appearance, ShortLongAndDamagedBlobs)
{
    f32 two[8] = { 0.1f, 0.1f, 0.1f, 0.1f, 0.2f, 0.2f, 0.2f, 0.2f };
    write_blob(L"appearance_ost_chcli_colours", two, 32); // replaces the first two entries
    write_blob(L"appearance_ost_graphs_colours", two, 16); // not above 16 bytes: ignored
    std::vector<f32> longer(40, 0.5f);
    write_blob(L"appearance_ost_colours", longer.data(), 160 + 4 * 16); // cut to the table
    ini_write_str(L"session", L"appearance_ost_buffs_colours", "%%%% not base64", path.c_str());
    appearance_load(&tables, nullptr, path.c_str(), 1, 13);
    EXPECT_RGBA(entry(COLOURS_CHCLI, 0), 0.1f, 0.1f, 0.1f, 0.1f);
    EXPECT_RGBA(entry(COLOURS_CHCLI, 1), 0.2f, 0.2f, 0.2f, 0.2f);
    EXPECT_RGBA(entry(COLOURS_CHCLI, 2), 0.5f, 0.5f, 0.5f, 0.5f); // copied from the loaded core
    // Had the 16-byte blob been taken, this entry would read 0.1.
    EXPECT_RGBA(entry(COLOURS_GRAPHS, 0), 0.5f, 0.5f, 0.5f, 0.5f);
    EXPECT_RGBA(entry(COLOURS_CORE, 9), 0.5f, 0.5f, 0.5f, 0.5f);
    EXPECT_RGBA(entry(COLOURS_BUFFS, 0), 0.5f, 0.5f, 0.5f, 0.5f); // defaults
    EXPECT_EQ(storage[COLOURS_CORE].size(), 40u);
    EXPECT_NE(log_capture_text(&log).find("error: appearance_ost_buffs_colours is not base64"), std::string::npos);
}

// The stored style is 1.80's record: fields at their 1.80 offsets, the circle
// error in 1.80's meaning, DisabledAlpha untouched, values the toolkit would
// reject brought into range.
TEST_F(Appearance, StyleBlobHasTheOldLayoutAndIsClamped)
{
    u8 sizes[STYLE180_SIZES_BYTES], colours[STYLE180_COLOURS_BYTES];
    ImGuiStyle defaults;
    // Starts from a valid record, so the fields not overwritten below cannot cause a failure of
    // their own.
    style_to_blob180(&defaults, sizes, colours);
    // Copies bytes to an offset of the record, in which a field is known only by its position.
    auto put = [&](u32 offset, f32 v) { memcpy(sizes + offset, &v, 4); };
    auto put_int = [&](u32 offset, i32 v) { memcpy(sizes + offset, &v, 4); };
    f32 circle;
    memcpy(&circle, sizes + 192, 4);
    EXPECT_FLOAT_EQ(circle, 1.60f); // the toolkit's 0.30 in 1.80's terms

    put(104, 21.0f);  // IndentSpacing
    put(0, 7.0f);     // Alpha
    put(20, 0.0f);    // WindowMinSize.x
    // NaN compares false with every bound, so a clamp made of plain comparisons could let it
    // through.
    put(24, std::numeric_limits<f32>::quiet_NaN()); // WindowMinSize.y
    put_int(36, 9);   // WindowMenuButtonPosition
    put(188, -1.0f);  // CurveTessellationTol
    put(192, 3.2f);   // CircleSegmentMaxError
    put(16, 4.0f);    // WindowBorderSize
    put(56, -3.0f);   // FramePadding.x
    f32 bad_colour[4] = { 2, -1, std::numeric_limits<f32>::infinity(), 0.5f };
    memcpy(colours, bad_colour, 16);
    ImGuiStyle style;
    // The old record has no place for this field, so the load must leave it alone; 0.42 is not its
    // default, so a reset would show.
    style.DisabledAlpha = 0.42f;
    style_from_blob180(&style, sizes, sizeof sizes, colours, sizeof colours);
    EXPECT_EQ(style.IndentSpacing, 21.0f);
    EXPECT_EQ(style.Alpha, 1.0f);
    EXPECT_EQ(style.WindowMinSize.x, 1.0f);
    EXPECT_GE(style.WindowMinSize.y, 1.0f);
    EXPECT_EQ(style.WindowMenuButtonPosition, ImGuiDir_Left);
    EXPECT_GT(style.CurveTessellationTol, 0.0f);
    // The ratio is that of the default, 0.30 for 1.60, so 3.2 becomes 0.60.
    EXPECT_FLOAT_EQ(style.CircleTessellationMaxError, 0.60f);
    EXPECT_EQ(style.WindowBorderSize, 1.0f);
    EXPECT_EQ(style.FramePadding.x, 0.0f);
    EXPECT_EQ(style.DisabledAlpha, 0.42f);
    EXPECT_EQ(style.Colors[0].x, 1.0f);
    EXPECT_EQ(style.Colors[0].y, 0.0f);
    EXPECT_EQ(style.Colors[0].z, 1.0f);

    // The clamped style is one the toolkit takes.
    ImGui::GetStyle() = style;
    // NewFrame asserts on several style values, such as Alpha and WindowMinSize, so a missed clamp
    // would stop the test here.
    test_imgui_prepare(ImVec2(400, 300));
    ImGui::NewFrame();
    ImGui::Begin("styled");
    ImGui::End();
    ImGui::Render();

    // A short style blob replaces the leading fields only.
    ImGuiStyle partial;
    partial.IndentSpacing = 5;
    // 20 bytes are the first five floats, offsets 0 to 16. Alpha and WindowBorderSize are taken
    // and clamped from 7 and 4 to 1, while IndentSpacing at offset 104 keeps its 5. A null colour
    // blob of length 0 is accepted.
    style_from_blob180(&partial, sizes, 20, nullptr, 0);
    EXPECT_EQ(partial.Alpha, 1.0f);
    EXPECT_EQ(partial.WindowBorderSize, 1.0f);
    EXPECT_EQ(partial.IndentSpacing, 5.0f);
}

} // namespace
