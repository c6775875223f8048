/*
 * Saves window registries and appearance tables to a temporary settings file and reads them back,
 * checking which windows exist and what they hold. The fixture gives each test its own file and
 * two registries: tests fill a or write sections by hand, load into b and compare, so a value in b
 * has come through the file or from the defaults. The loader creates default windows when the file
 * has no window sections, and just the stored numbered ones otherwise. The last test drives the
 * same path through the start-up and exit functions, which work on the process-wide registry
 * instead of a and b. ImGui contexts, colour tables and the main state are global, so the order of
 * set-up and cleanup matters there.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <cstring>
#include <string>
#include <vector>
#include "foundation/appearance.h"
#include "foundation/digest.h"
#include "foundation/heap.h"
#include "foundation/ini.h"
#include "foundation/main_state.h"
#include "overlay/panel_registry.h"
#include "overlay/panel_settings.h"
#include "overlay/panel_startup.h"
#include "imgui.h"
#include "tests/support/log_capture.h"

namespace {

// The encoder allocates the text and the caller frees it, so the result is copied into a string
// before heap_free. A null text becomes an empty string, which section() then treats as no params
// line.
std::string base64(const std::vector<u8>& bytes)
{
    char* text = nullptr;
    base64_encode(&text, bytes.data(), (u32)bytes.size());
    std::string s = text ? text : "";
    heap_free(text);
    return s;
}

// Byte i holds i + 1, so a shifted or missing byte shows up in a comparison. The cast wraps: index
// 254 holds 255, index 255 holds 0 and index 256 holds 1. A shorter block is a prefix of a longer
// one.
std::vector<u8> counting(u32 n)
{
    std::vector<u8> v(n);
    for (u32 i = 0; i < n; i++)
        v[i] = (u8)(i + 1);
    return v;
}

// A settings file written as given (UTF-16 with its mark, as start-up makes
// it), two registries to save from and load into, and the log.
struct PanelSettings : testing::Test {
    std::wstring path;
    PanelRegistry* a = nullptr;
    PanelRegistry* b = nullptr;
    LogCapture log;
    void SetUp() override
    {
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        static int n;
        // The process id keeps parallel test runs apart and the static counter keeps the tests of
        // one process apart. Windows may cache profile files by path, so a new name also avoids
        // reading an earlier test's content.
        path = std::wstring(dir) + L"ostrel_panels_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
               std::to_wstring(n++) + L".ini";
        DeleteFileW(path.c_str());
        ASSERT_EQ(ini_file_create(path.c_str()), 1);
        // The main state outlives a test. The tests that use a and b pass the path explicitly, and
        // the start-up test sets this field itself.
        main_state_get()->settings_file_path = nullptr;
        memset(panel_callbacks, 0, sizeof panel_callbacks);
        a = (PanelRegistry*)heap_alloc(sizeof(PanelRegistry));
        b = (PanelRegistry*)heap_alloc(sizeof(PanelRegistry));
        panel_registry_construct(a);
        panel_registry_construct(b);
        log_capture_open(&log, "panel_settings");
    }
    void TearDown() override
    {
        log_capture_end(&log);
        DeleteFileW(path.c_str());
    }
    // Replaces the whole file, so sections from ini_file_create or an earlier call do not remain.
    // The two bytes FF FE mark UTF-16 little-endian, without which the profile functions would
    // read the text as ANSI.
    void write_file(const std::wstring& text)
    {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD done;
        WriteFile(h, "\xFF\xFE", 2, &done, nullptr);
        // The size is in bytes, and a wchar_t takes two of them on Windows.
        WriteFile(h, text.data(), (DWORD)(text.size() * 2), &done, nullptr);
        CloseHandle(h);
    }
    // Builds the text of one section. The params are widened character by character, which is
    // right for ASCII such as base64. With empty params the line is left out altogether, which is
    // a different case from a params line that cannot be decoded.
    std::wstring section(const wchar_t* name, const std::string& params = "", const wchar_t* visible = L"0")
    {
        std::wstring s = std::wstring(L"[") + name + L"]\r\nvisible=" + visible + L"\r\n";
        if (!params.empty())
            s += L"params=" + std::wstring(params.begin(), params.end()) + L"\r\n";
        return s;
    }
    // The list stores window ids, not records, and they are looked up in b. Passing a list of
    // registry a would resolve its ids against the wrong registry.
    std::vector<std::string> names_of(BlockPool* list)
    {
        std::vector<std::string> names;
        BlockPoolWalk walk;
        for (auto* e = (u32*)block_pool_first(list, &walk); e; e = (u32*)block_pool_next(list, &walk))
            names.push_back(panel_by_id(b, *e)->name);
        return names;
    }
    std::wstring read(const wchar_t* section_name, const wchar_t* key)
    {
        wchar_t buffer[4096];
        GetPrivateProfileStringW(section_name, key, L"<none>", buffer, 4096, path.c_str());
        return buffer;
    }
};

TEST_F(PanelSettings, WindowsRoundTrip)
{
    settings_load_panels(a, path.c_str()); // the defaults
    PanelRecord* dps = panel_find(a, "dps");
    dps->visible = 1;
    dps->x = -17;
    dps->y = 40;
    dps->anchoring = 0x100;
    dps->anchor_corners = 0x21;
    strcpy(dps->anchor_window, "chcli1");
    memcpy(panel_params(dps, 24), counting(24).data(), 24);
    // The name is built from the number, so this window is chcli2. The defaults already run from
    // chcli0 to chcli3, and the reloaded list below must hold chcli2 just once.
    PanelRecord* c2 = panel_open_areastats(a, 2);
    c2->visible = 0x20100;
    // 324 bytes is the full options size of this kind of window, so nothing is left for the loader
    // to fill with zeros.
    memcpy(panel_params(c2, 324), counting(324).data(), 324);
    // This window is opened only to show that saving leaves it out: no section is written for it,
    // and b does not get it back.
    PanelRecord* hidden = panel_open_hookerr(a);
    (void)hidden;
    settings_save_panels(a, path.c_str());
    EXPECT_EQ(read(L"panel_hookerr", L"visible"), L"<none>");
    EXPECT_EQ(read(L"session", L"appearance_ost_colours"), L"<none>"); // advanced style off

    // The page key holds the window's anchor name. One x and 192 two-byte characters make 385
    // bytes in UTF-8. Of the 383 bytes kept, x takes one and 191 whole characters take 382, so the
    // last byte is A9, the second half of a character.
    WritePrivateProfileStringW(L"panel_skills", L"page", (std::wstring(L"x") + std::wstring(192, L'\u00e9')).c_str(),
                               path.c_str());
    settings_load_panels(b, path.c_str());
    PanelRecord* back = panel_find(b, "dps");
    EXPECT_EQ(back->visible, 1u);
    EXPECT_EQ(back->x, -17);
    EXPECT_EQ(back->y, 40);
    EXPECT_EQ(back->anchoring, 0x100u);
    EXPECT_EQ(back->anchor_corners, 0x21u);
    EXPECT_STREQ(back->anchor_window, "chcli1");
    // The size must be asserted first, since the memcmp below reads 24 bytes from the block.
    ASSERT_EQ(back->params_size, 24u);
    EXPECT_EQ(memcmp(back->params, counting(24).data(), 24), 0);
    PanelRecord* c2b = panel_find(b, "chcli2");
    ASSERT_NE(c2b, nullptr);
    EXPECT_EQ(c2b->visible, 0x20100u);
    EXPECT_EQ(memcmp(c2b->params, counting(324).data(), 324), 0);
    EXPECT_EQ(names_of(b->areastats_list), (std::vector<std::string>{ "chcli0", "chcli1", "chcli2", "chcli3" }));
    EXPECT_EQ(panel_find(b, "chcli0")->visible, 0x20100u);
    EXPECT_NE(panel_find(b, "bufftable1"), nullptr);
    EXPECT_EQ(panel_find(b, "hookerr"), nullptr);
    // a long anchor name keeps whole characters within 383 bytes
    const char* page = panel_find(b, "skills")->anchor_window;
    EXPECT_EQ(strlen(page), 383u);
    EXPECT_EQ((u8)page[382], 0xA9);
}

TEST_F(PanelSettings, OnlyTheStoredNumberedWindowsAreRecreated)
{
    // The sections stand in the order 5, 2, while the list is expected in the order 2, 5: windows
    // are created by number, not by position in the file. The name panel_other matches no window
    // and creates none.
    write_file(section(L"panel_chcli5") + section(L"panel_chcli2") + section(L"panel_bufftable3") +
               section(L"panel_other"));
    settings_load_panels(b, path.c_str());
    EXPECT_EQ(names_of(b->areastats_list), (std::vector<std::string>{ "chcli2", "chcli5" }));
    EXPECT_EQ(names_of(b->areabuffs_list), (std::vector<std::string>{ "bufftable3" }));
    EXPECT_EQ(panel_find(b, "chcli0"), nullptr);
    EXPECT_EQ(panel_find(b, "other"), nullptr);
}

// The options block is what windows read at fixed offsets: whatever the
// section holds, it is at least the window's size.
TEST_F(PanelSettings, OptionsBlobsAreExtendedKeptWholeOrDefaulted)
{
    std::vector<u8> longer = counting(400);
    write_file(section(L"panel_chcli0") +                          // no params
               section(L"panel_chcli1", base64(counting(4))) +     // short
               section(L"panel_chcli2", base64(longer)) +          // longer than the window's
               section(L"panel_chcli3", "@@not base64@@") +        // damaged
               section(L"panel_options", base64(counting(2))) + section(L"panel_log"));
    settings_load_panels(b, path.c_str());
    // size is the block length after loading and stored is how many leading bytes come from the
    // file. For chcli1 that means 1, 2, 3, 4 followed by 320 zeros, while chcli2 keeps all its 400
    // bytes although the window needs 324.
    struct Expect {
        const char* name;
        u64 size;
        u32 stored;
    } expect[] = { { "chcli0", 324, 0 }, { "chcli1", 324, 4 }, { "chcli2", 400, 400 }, { "chcli3", 324, 0 },
                   { "options", 12, 2 }, { "log", 20, 0 } };
    for (const Expect& e : expect) {
        PanelRecord* p = panel_find(b, e.name);
        ASSERT_NE(p, nullptr) << e.name;
        // Stops the test on a wrong size, because the comparison below reads e.size bytes from the
        // block.
        ASSERT_EQ(p->params_size, e.size) << e.name;
        std::vector<u8> want(e.size, 0);
        memcpy(want.data(), counting(e.stored).data(), e.stored);
        EXPECT_EQ(memcmp(p->params, want.data(), e.size), 0) << e.name;
    }
    EXPECT_NE(log_capture_text(&log).find("error: the options of window chcli3 are not base64"), std::string::npos);

    settings_save_panels(b, path.c_str()); // the longer block goes back whole
    // ini_read_str returns an allocated narrow string that the caller frees. 400 bytes become 536
    // base64 characters, so a save that cut the block to 324 bytes would show here.
    char* text = ini_read_str(L"panel_chcli2", L"params", L"", path.c_str());
    EXPECT_EQ(std::string(text), base64(longer));
    heap_free(text);
}

// "chcli05" and "chcli5" name the same window: one window, from the section
// it saves into; numbers that are not plain decimals are skipped.
TEST_F(PanelSettings, OneWindowPerNumber)
{
    // Each section has its own visible value, which tells where a window was read from. chcli5
    // must end with 2 although panel_chcli05 comes first with 1. panel_chcli007 has no plainly
    // written rival, so it becomes chcli7 with 3. 4294967294 is the highest number accepted, and
    // 4294967295, the largest u32, is refused.
    write_file(section(L"panel_chcli05", "", L"1") + section(L"panel_chcli5", "", L"2") +
               section(L"panel_chcli007", "", L"3") + section(L"panel_chcli+8") + section(L"panel_chcli-1") +
               section(L"panel_chcli4294967295") + section(L"panel_chcli99999999999") + section(L"panel_chcli") +
               section(L"panel_chcli4294967294", "", L"4"));
    settings_load_panels(b, path.c_str());
    EXPECT_EQ(names_of(b->areastats_list),
              (std::vector<std::string>{ "chcli5", "chcli7", "chcli4294967294" }));
    EXPECT_EQ(panel_find(b, "chcli5")->visible, 2u);
    EXPECT_EQ(panel_find(b, "chcli7")->visible, 3u);
    std::string text = log_capture_text(&log);
    EXPECT_NE(text.find("error: window section panel_chcli05 names window chcli5 again, skipped"), std::string::npos);
    // The last entry ends in a space so that it matches the bare name in the log and not the start
    // of a longer one such as panel_chcli+8.
    for (const char* bad : { "panel_chcli+8", "panel_chcli-1", "panel_chcli4294967295", "panel_chcli99999999999",
                             "panel_chcli " })
        EXPECT_NE(text.find(std::string("error: window section ") + bad), std::string::npos) << bad;
    EXPECT_EQ(panel_find(b, "chcli0"), nullptr); // sections were there: no defaults
}

TEST_F(PanelSettings, AppearanceBlobsOnlyWithTheAdvancedSwitch)
{
    const ColourTables* tables = appearance_tables();
    settings_load_panels(a, path.c_str());
    PanelRecord* options = panel_find(a, "options");
    settings_save_panels(a, path.c_str());
    EXPECT_EQ(read(L"session", L"appearance_ost_colours"), L"<none>");

    u32 on = 1;
    // The advanced switch is the u32 at byte 4 of the 12-byte options block. Saving reads it from
    // the registry it is given, so the same call now writes the colours it left out above.
    memcpy(panel_params(options, 12) + 4, &on, 4);
    appearance_load(tables, nullptr, path.c_str(), 0, 13);
    // A colour takes four floats, so the colour's index times 4 is its first component. 0.5 has an
    // exact float value and can be compared with EXPECT_EQ after the round trip.
    tables->table[COLOURS_CORE][CCOL_LGREEN * 4] = 0.5f;
    settings_save_panels(a, path.c_str());
    EXPECT_NE(read(L"session", L"appearance_ost_colours"), L"<none>");
    EXPECT_NE(read(L"session", L"appearance_sqb_colours"), L"<none>");

    // The tables are shared by both registries. Without this different value, the 0.5 expected
    // below could simply be left over from before the save.
    tables->table[COLOURS_CORE][CCOL_LGREEN * 4] = 0.9f;
    settings_load_panels(b, path.c_str());
    // b has the switch on because its options block came from the same file, so the stored colours
    // are applied. With the last argument 1 they are passed over and the built-in 0.38 returns,
    // although the file still holds 0.5.
    panel_appearance_load_of(b, path.c_str(), 0);
    EXPECT_EQ(tables->table[COLOURS_CORE][CCOL_LGREEN * 4], 0.5f);
    panel_appearance_load_of(b, path.c_str(), 1); // reset: defaults only
    EXPECT_FLOAT_EQ(tables->table[COLOURS_CORE][CCOL_LGREEN * 4], 0.38f);
}

} // namespace

namespace {

// Start-up and game exit as they connect: a second run reads back what the
// first one wrote, and writes it out again unchanged.
TEST_F(PanelSettings, SecondRunReadsBackWhatTheFirstWrote)
{
    MainState* ms = main_state_get();
    // This borrows the buffer of path, so path must not change or go away while the pointer is
    // set. panel_startup_save is given no path of its own, only the main state.
    ms->settings_file_path = (wchar_t*)path.c_str();
    ms->settings.font_size = 13;
    // One run from start to exit. The context comes first because the style lives in it, the
    // panels are loaded before the appearance because the options block holds the advanced switch,
    // and the save comes before the context is destroyed. The second run gets a new context with
    // ImGui's own style, so the changed GrabMinSize has to come from the file.
    auto run = [&](bool change) {
        ImGuiContext* context = ImGui::CreateContext();
        panel_startup_construct();
        panel_startup_load_panels(path.c_str());
        panel_startup_load_appearance(0);
        PanelRegistry* r = panel_registry_get();
        if (change) {
            u32 on = 1;
            memcpy(panel_params(panel_find(r, "options"), 12) + 4, &on, 4);
            panel_find(r, "metrics")->visible = 1;
            panel_open_areabuffs(r, 6);
            ImGui::GetStyle().GrabMinSize = 9;
            appearance_tables()->table[COLOURS_SUBGROUP_BAR][3] = 0.25f;
        }
        EXPECT_EQ(panel_startup_window_inactive(), 0u);
        panel_startup_save(ms);
        ImGui::DestroyContext(context);
    };
    run(true);
    std::vector<std::wstring> first;
    for (const wchar_t* key : { L"appearance_imgui_style180", L"appearance_sqb_colours", L"appearance_imgui_colours180" })
        first.push_back(read(L"session", key));
    EXPECT_EQ(read(L"panel_metrics", L"visible"), L"1");
    EXPECT_NE(read(L"panel_bufftable6", L"params"), L"<none>");

    run(false);
    // The registry can still be read after the run has destroyed its ImGui context.
    PanelRegistry* r = panel_registry_get();
    EXPECT_EQ(panel_find(r, "metrics")->visible, 1u);
    EXPECT_NE(panel_find(r, "bufftable6"), nullptr);
    EXPECT_EQ(appearance_tables()->table[COLOURS_SUBGROUP_BAR][3], 0.25f);
    std::vector<std::wstring> second;
    for (const wchar_t* key : { L"appearance_imgui_style180", L"appearance_sqb_colours", L"appearance_imgui_colours180" })
        second.push_back(read(L"session", key));
    EXPECT_EQ(first, second);
    // The pointer leads into this test's path, which is freed with the fixture, so it must not
    // stay in the global state.
    ms->settings_file_path = nullptr;
}

} // namespace
