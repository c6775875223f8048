/*
 * Checks reading, writing and applying settings against real INI files in the temporary folder.
 * The fixture makes a file and a settings block for each test; the tests plant texts with the
 * Windows profile functions, load them with settings_read, save with settings_write and compare
 * the block or the stored text. A second fixture replaces the file with raw bytes, to see when a
 * file in the ANSI code page is turned into UTF-16 and when it is left alone. The last tests cover
 * the boss ID list, whose entries go through a replaceable setter function, and the build text.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <string>
#include <vector>
#include "foundation/block_pool.h"
#include "foundation/digest.h"
#include "foundation/heap.h"
#include "foundation/ini.h"
#include "foundation/settings_file.h"
#include "tests/combat/fake_game.h"
#include "combat/boss_marks.h"

namespace {

// Typed as u64 so that 16 * GiB, which is 2^34, is not computed in 32 bits.
const u64 GiB = 1ull << 30;

// A fresh settings file, made the way start-up makes it.
struct SettingsFile : testing::Test {
    // The file of this one test. Its name joins the process ID and a running number, so tests in
    // one process, or in several at once, do not share a file.
    std::wstring path;
    // The block under test, owned by the fixture from SetUp to TearDown. Tests that load a second
    // block release that one themselves.
    SettingsBlock* s = nullptr;
    void SetUp() override
    {
        // GetTempPathW ends its result with a backslash, so the file name can be appended
        // directly.
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        // Static, because googletest builds a new fixture object for each test and a plain member
        // would start at the same number again.
        static int n;
        path = std::wstring(dir) + L"ostrel_settings_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
               std::to_wstring(n++) + L".ini";
        // A file left by an earlier process with the same ID has to go first: ini_file_create
        // keeps a file it finds, and old values would then pass for defaults.
        DeleteFileW(path.c_str());
        ASSERT_EQ(ini_file_create(path.c_str()), 1);
        s = fresh();
    }
    void TearDown() override
    {
        release(s);
        DeleteFileW(path.c_str());
    }
    // The fixture counts on zeroed memory here: add_boss_ids and clear_boss_ids test boss_id_list
    // before anything has set it. The caller owns the block and hands it to release.
    SettingsBlock* fresh() { return (SettingsBlock*)heap_alloc(sizeof(SettingsBlock)); }
    // The list is an allocation of its own and is reached through the block, so it is deleted
    // before the block is freed.
    void release(SettingsBlock* b)
    {
        block_pool_delete(b->boss_id_list);
        heap_free(b);
    }
    // Empties the list but keeps it allocated, so that a count taken after the next read comes
    // from that read alone.
    void clear_boss_ids()
    {
        if (s->boss_id_list)
            block_pool_clear(s->boss_id_list);
    }
    // Creates the list on first use, then appends. The push takes a size in bytes, not a number of
    // entries: three entries of 12 bytes are passed as 36.
    void add_boss_ids(const BossIdEntry* entries, u32 count)
    {
        if (!s->boss_id_list)
            s->boss_id_list = block_pool_new(BOSS_IDS_PER_BLOCK, sizeof(BossIdEntry));
        block_pool_push_many(s->boss_id_list, entries, (u64)count * sizeof(BossIdEntry));
    }
    // The entries in the order they were added.
    std::vector<BossIdEntry> boss_ids(SettingsBlock* b)
    {
        // block_pool_copy_out allocates one continuous copy and returns its size in bytes, hence
        // the division. The copy belongs to this function and is freed once the vector holds the
        // entries.
        void* bytes = nullptr;
        u64 n = block_pool_copy_out(b->boss_id_list, &bytes) / sizeof(BossIdEntry);
        std::vector<BossIdEntry> out((BossIdEntry*)bytes, (BossIdEntry*)bytes + n);
        heap_free(bytes);
        return out;
    }
    // Goes straight to the profile function, past the ini_ helpers and settings_write, so a test
    // can store texts that a save would not produce.
    void put(const wchar_t* key, const wchar_t* value, const wchar_t* section = L"session")
    {
        WritePrivateProfileStringW(section, key, value, path.c_str());
    }
    // The default "<missing>" tells an absent key from an empty value. At most 255 characters come
    // back, so tests with longer values bring their own buffer.
    std::wstring get(const wchar_t* key, const wchar_t* section = L"session")
    {
        wchar_t text[256];
        GetPrivateProfileStringW(section, key, L"<missing>", text, 256, path.c_str());
        return text;
    }
    // The memory size is passed in instead of being asked from the machine, which makes the
    // defaults that depend on it the same wherever the tests run.
    void read(u64 memory = 16 * GiB) { settings_read(s, path.c_str(), memory); }
};

// The file is new and holds no settings, so each value below is a default. The same block is then
// read again with other memory sizes, which also shows that a later read overwrites what an
// earlier one left.
TEST_F(SettingsFile, DefaultsOfAnEmptyFileDependOnMemory)
{
    read(16 * GiB);
    EXPECT_EQ(s->history_length, 10u);
    EXPECT_EQ(s->history_length_individual, 10u);
    EXPECT_EQ(s->target_mb_usage, 1024u);
    EXPECT_EQ(s->ueh_filter, 103000u);
    EXPECT_EQ(s->font_size, 13u);
    EXPECT_EQ(s->window_fastclose, 1u);
    EXPECT_EQ(s->boss_encounter_npc_dirs, 1u);
    EXPECT_EQ(s->boss_encounter_minsq, 5u);
    EXPECT_EQ(s->boss_encounter_maxsq, 50u);
    EXPECT_EQ(s->boss_encounter_pctsq, 50u);
    EXPECT_EQ(s->boss_encounter_minenemy, 1u);
    // A sum of 3 stands for three switches that are each 1 by default; the reset switches below
    // are checked the same way.
    EXPECT_EQ(s->check_version3 + s->check_version3_ext + s->check_version3_lang, 3u);
    EXPECT_EQ(s->minimum_log_duration, 10u);
    EXPECT_EQ(s->minimum_log_duration_pve, 10u);
    EXPECT_EQ(s->minimum_fight_duration, 3u);
    EXPECT_EQ(s->disconnected_history_time, 30u);
    EXPECT_EQ(s->reset_on_partychange + s->reset_on_profchange + s->reset_on_buildchange, 3u);
    EXPECT_EQ(s->reset_on_mapchange, 0u);
    EXPECT_EQ(s->wvwinactive, 15u);
    EXPECT_EQ(s->boss_encounter_path[0], 0);
    EXPECT_EQ(block_pool_count(s->boss_id_list), 0u);
    // The two modifiers default to Shift and Alt (VK_MENU), five actions to a letter. The last
    // three entries have no key by default, which is stored as 0.
    u32 keys[] = { s->global_mod1, s->global_mod2, s->global_hide, s->global_options, s->global_self,
                   s->global_graphs, s->global_close, s->global_chcli_e[0], s->global_buffs_e[3], s->global_metrics };
    u32 expected[] = { VK_SHIFT, VK_MENU, 'H', 'T', 'S', 'V', 'Q', 0, 0, 0 };
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(keys[i], expected[i]) << i;

    read(8 * GiB);
    EXPECT_EQ(s->history_length, 4u);
    EXPECT_EQ(s->target_mb_usage, 512u);
    // The limit itself counts as large memory: the comparison is strict, so the history is back at
    // 10 after the 4 of the 8 GiB read.
    read(SETTINGS_SMALL_MEMORY_BYTES);
    EXPECT_EQ(s->history_length, 10u) << "13 GiB exactly is not below 13 GiB";
}

// Numbers follow the C prefixes: "0x10" is 16 and "010" is octal 8. Parsing stops at the first
// character that is no digit, so "12abc" gives 12 and "abc" gives 0, which the minimum of
// history_length raises to 1. font_size has a minimum of 5, and a switch such as
// reset_on_mapchange turns 7 into 1. "-1" wraps to the largest 32-bit value.
TEST_F(SettingsFile, ValuesAreParsedAndClamped)
{
    struct Case {
        const wchar_t* key;
        const wchar_t* text;
        // A pointer to member, so that one loop can check a different field in each row.
        u32 SettingsBlock::*field;
        u32 expected;
    } cases[] = {
        { L"history_length", L"0x10", &SettingsBlock::history_length, 16 },
        { L"history_length", L"010", &SettingsBlock::history_length, 8 },
        { L"history_length", L"abc", &SettingsBlock::history_length, 1 },
        { L"history_length", L"0", &SettingsBlock::history_length, 1 },
        { L"history_length", L"2", &SettingsBlock::history_length, 2 },
        { L"history_length", L"12abc", &SettingsBlock::history_length, 12 },
        { L"history_length_individual", L"1", &SettingsBlock::history_length_individual, 1 },
        { L"font_size", L"3", &SettingsBlock::font_size, 5 },
        { L"font_size", L"6", &SettingsBlock::font_size, 6 },
        { L"reset_on_mapchange", L"7", &SettingsBlock::reset_on_mapchange, 1 },
        { L"reset_on_partychange", L"0", &SettingsBlock::reset_on_partychange, 0 },
        { L"ueh_filter", L"4294967295", &SettingsBlock::ueh_filter, 0xFFFFFFFF },
        { L"ueh_filter", L"0x1FFFFFFFF", &SettingsBlock::ueh_filter, 0xFFFFFFFF }, // cut to 32 bits
        { L"wvwinactive", L"-1", &SettingsBlock::wvwinactive, 0xFFFFFFFF },
        { L"global_hide", L"0x70", &SettingsBlock::global_hide, 0x70 },
    };
    for (auto& c : cases) {
        // Key settings live in the "keys" section and the rest of the table in "session". A row
        // put into the wrong section would be missed by the read and show the default instead.
        bool is_key = wcsncmp(c.key, L"global_", 7) == 0;
        put(c.key, c.text, is_key ? L"keys" : L"session");
        read();
        EXPECT_EQ(s->*c.field, c.expected) << c.text;
    }
}

// The stored 1 is overridden only in memory when the launch switch is on. A save then writes
// whatever the block holds at that moment, here the 1 set during the session, and with the switch
// at 0 the stored value is loaded unchanged.
TEST_F(SettingsFile, SaveMapIsOffAtLaunchWhenAskedAndWrittenBackAsItIs)
{
    put(L"boss_encounter_savemap", L"1");
    put(L"boss_encounter_savemap_disableatlaunch", L"1");
    read();
    EXPECT_EQ(s->boss_encounter_savemap, 0u);
    s->boss_encounter_savemap = 1;
    settings_write(s, path.c_str());
    EXPECT_EQ(get(L"boss_encounter_savemap"), L"1");
    put(L"boss_encounter_savemap_disableatlaunch", L"0");
    read();
    EXPECT_EQ(s->boss_encounter_savemap, 1u);
}

// Fills a block, saves it, loads the file into another block and compares the memory of the two.
// Any field whose value the read rules would alter needs its own value below, or the comparison
// fails for a setting that works.
TEST_F(SettingsFile, EverySettingSurvivesASaveAndLoad)
{
    // Distinct values in every integer field, within what the read rules keep.
    u32* first = &s->history_length;
    // The loop and the memcmp below treat everything from history_length to this field as one
    // unbroken run of u32 values. A field of another type or size placed between the two would
    // break both.
    u32* last = &s->no_warn_nonessential_patterns;
    // Steps of 7 from 1000 give 1000, 1007, 1014 and so on: all different, so swapped keys show
    // up, and all above the minimums that the read applies.
    for (u32* f = first; f <= last; f++)
        *f = 1000 + (u32)(f - first) * 7;
    for (u32* f = &s->global_mod1; f <= &s->global_close; f++)
        *f = 1 + (u32)(f - &s->global_mod1);
    // The read reduces these switches to 0 or 1, so numbers from 1000 up would not come back.
    // Neighbours get alternating values to expose a mix-up.
    s->reset_on_partychange = 0;
    s->reset_on_profchange = 1;
    s->reset_on_buildchange = 0;
    s->reset_on_mapchange = 1;
    // With this on, the read would set boss_encounter_savemap to 0 whatever the file says.
    s->boss_encounter_savemap_disableatlaunch = 0;
    s->ueh_filter = 0xFFFFFFFE; // written as its unsigned number
    // Holds characters of two, three and four bytes in UTF-8; the last is a surrogate pair in
    // UTF-16. The UTF-8 copy checked further down must turn the pair into one four-byte character.
    wcscpy(s->boss_encounter_path, L"C:\\K\u00e4mpfe\\\u6226\u95d8\\\U0001F409 logs");
    BossIdEntry entries[3] = {};
    // The entries differ in number and flags: only the second is enabled and only the third is a
    // gadget. The array starts zeroed, so the later byte comparison also has defined bytes outside
    // the fields set here.
    for (u32 i = 0; i < 3; i++) {
        entries[i].species_id = 17000 + i;
        entries[i].enabled = (u8)(i & 1);
        entries[i].gadget = (u8)(i == 2);
    }
    add_boss_ids(entries, 3);
    settings_write(s, path.c_str());
    EXPECT_EQ(get(L"ueh_filter"), L"4294967294");

    // A separate block, so that a value which was not loaded cannot pass by still being there from
    // the save. Both read functions run on it before the comparison.
    SettingsBlock* back = fresh();
    settings_read(back, path.c_str(), 16 * GiB);
    settings_read_early(back, path.c_str());
    // The length runs to last + 1 so that the last field is compared too.
    EXPECT_EQ(memcmp(first, &back->history_length, (u8*)(last + 1) - (u8*)first), 0);
    EXPECT_EQ(memcmp(&s->global_mod1, &back->global_mod1, (u8*)(&s->global_close + 1) - (u8*)&s->global_mod1), 0);
    EXPECT_STREQ(back->boss_encounter_path, s->boss_encounter_path);
    EXPECT_STREQ(back->boss_encounter_path_utf8, "C:\\K\xc3\xa4mpfe\\\xe6\x88\xa6\xe9\x97\x98\\\xf0\x9f\x90\x89 logs");
    std::vector<BossIdEntry> read_back = boss_ids(back);
    ASSERT_EQ(read_back.size(), 3u);
    EXPECT_EQ(memcmp(read_back.data(), entries, sizeof entries), 0);
    release(back);
}

TEST_F(SettingsFile, LongBossIdListReadsBackWhole)
{
    // Far beyond one 4096-character read of the profile functions.
    std::vector<BossIdEntry> entries(2000);
    // Each entry has a different number, so a piece lost, repeated or moved while reading in parts
    // changes the comparison. At 12 bytes an entry the list is 24000 bytes, or 32000 characters of
    // base64.
    for (u32 i = 0; i < 2000; i++) {
        entries[i].species_id = 100000 + i;
        entries[i].enabled = 1;
    }
    add_boss_ids(entries.data(), 2000);
    settings_write(s, path.c_str());
    SettingsBlock* back = fresh();
    read();
    settings_read(back, path.c_str(), 16 * GiB);
    std::vector<BossIdEntry> read_back = boss_ids(back);
    ASSERT_EQ(read_back.size(), 2000u);
    EXPECT_EQ(memcmp(read_back.data(), entries.data(), 2000 * sizeof(BossIdEntry)), 0);
    release(back);
}

// Only whole entries of 12 bytes count. With 11 bytes there is none, and of 40 bytes the first 36
// make three entries while the last 4 are dropped. Entries of all zeros still count here, since
// validity is judged when the list is applied.
TEST_F(SettingsFile, BossIdValuesOfEveryLength)
{
    struct Case {
        u32 bytes;
        u32 entries;
    } cases[] = { { 0, 0 }, { 2, 0 }, { 11, 0 }, { 12, 1 }, { 36, 3 }, { 40, 3 } };
    for (auto& c : cases) {
        u8 raw[40] = {};
        char* text = nullptr;
        // The encoder allocates the text and hands it over through the pointer, so each round
        // frees it after writing.
        base64_encode(&text, raw, c.bytes);
        ini_write_str(L"session", L"boss_encounter_ids2", text, path.c_str());
        heap_free(text);
        clear_boss_ids();
        read();
        EXPECT_EQ(block_pool_count(s->boss_id_list), c.entries) << c.bytes << " bytes";
    }
    // The space and the exclamation mark are outside the base64 alphabet; such a value gives an
    // empty list.
    put(L"boss_encounter_ids2", L"not base64!");
    clear_boss_ids();
    read();
    EXPECT_EQ(block_pool_count(s->boss_id_list), 0u);
}

TEST_F(SettingsFile, OverlongLogFolderIsRefusedNotCut)
{
    // 403 characters, more than the field holds. A path cut to fit would name a different folder,
    // so the field is left empty, and so is its UTF-8 copy.
    std::wstring path_text = L"D:\\" + std::wstring(400, L'x');
    put(L"boss_encounter_path", path_text.c_str());
    read();
    EXPECT_EQ(s->boss_encounter_path[0], 0);
    EXPECT_EQ(s->boss_encounter_path_utf8[0], 0);
    // The longest that fits, every character 3 bytes in UTF-8.
    std::wstring widest(SETTINGS_PATH_CHARS - 1, L'\u6226');
    // One character less than the field size leaves room for the terminating zero. Three bytes for
    // each UTF-16 unit is the worst case for the UTF-8 copy, as a surrogate pair needs four bytes
    // for two units.
    put(L"boss_encounter_path", widest.c_str());
    read();
    EXPECT_EQ(wcslen(s->boss_encounter_path), (size_t)SETTINGS_PATH_CHARS - 1);
    EXPECT_EQ(strlen(s->boss_encounter_path_utf8), (size_t)(SETTINGS_PATH_CHARS - 1) * 3);
}

// A refused path leaves the field empty, and a plain save of that field would wipe the user's text
// from the file. The save has to leave the stored value alone instead.
TEST_F(SettingsFile, RefusedLogFolderIsKeptByTheNextSave)
{
    std::wstring stored = L"D:\\" + std::wstring(400, L'x');
    put(L"boss_encounter_path", stored.c_str());
    read();
    ASSERT_EQ(s->boss_encounter_path[0], 0) << "refused";
    settings_write(s, path.c_str());
    // The stored path has 403 characters, more than get() can return.
    wchar_t back[1024];
    GetPrivateProfileStringW(L"session", L"boss_encounter_path", L"", back, 1024, path.c_str());
    EXPECT_EQ(std::wstring(back), stored);

    // A folder chosen in the session replaces it.
    wcscpy(s->boss_encounter_path, L"D:\\logs");
    // The path was copied into the field directly, not through settings_set_combat_log_path, so a
    // filled field alone is enough for the save to replace the stored text.
    settings_write(s, path.c_str());
    EXPECT_EQ(get(L"boss_encounter_path"), L"D:\\logs");
}

TEST_F(SettingsFile, AnEditedLogFolderReplacesTheRefusedOneOnlyWhenItFits)
{
    std::wstring stored = L"D:\\" + std::wstring(400, L'x');
    put(L"boss_encounter_path", stored.c_str());
    read();
    // This flag remembers that the file holds a path the block could not take, which an empty
    // field alone would not tell.
    ASSERT_NE(s->boss_encounter_path_refused, 0u);

    // Too long for the field: the wide path, the one saves use, stays.
    std::string too_long = "E:\\" + std::string(SETTINGS_PATH_CHARS, 'y');
    // The setter takes UTF-8 and returns 0 for a path that does not fit. It must then leave the
    // flag set as well, or the next save would treat the empty field as the user's choice.
    EXPECT_EQ(settings_set_combat_log_path(s, too_long.c_str()), 0u);
    EXPECT_EQ(s->boss_encounter_path[0], 0);
    EXPECT_NE(s->boss_encounter_path_refused, 0u);

    // An accepted path fills the wide field and clears the flag, after which a save writes the new
    // folder over the long one.
    EXPECT_EQ(settings_set_combat_log_path(s, "E:\\K\xc3\xa4mpfe"), 1u);
    wchar_t copy[SETTINGS_PATH_CHARS];
    settings_copy_combat_log_path(s, copy);
    EXPECT_STREQ(copy, L"E:\\K\u00e4mpfe");
    EXPECT_EQ(s->boss_encounter_path_refused, 0u);
    settings_write(s, path.c_str());
    EXPECT_EQ(get(L"boss_encounter_path"), L"E:\\K\u00e4mpfe");
}

// Settings files that did not come from ini_file_create: written by hand, by
// an older build or by the profile functions themselves, so in the ANSI code
// page and without a byte-order mark.
struct AnsiSettingsFile : SettingsFile {
    // CREATE_ALWAYS empties the file that SetUp made, including its byte-order mark, so the file
    // holds exactly the given bytes. A failed assertion here leaves this function only; the
    // calling test goes on.
    void write_raw(const std::string& bytes)
    {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        WriteFile(h, bytes.data(), (DWORD)bytes.size(), &written, nullptr);
        CloseHandle(h);
    }
    std::string raw() { return raw_of(path); }
    // Reads in pieces until ReadFile delivers no more bytes. A file that cannot be opened gives an
    // empty string.
    static std::string raw_of(const std::wstring& file)
    {
        std::string bytes;
        HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        char chunk[4096];
        DWORD got = 0;
        while (h != INVALID_HANDLE_VALUE && ReadFile(h, chunk, sizeof chunk, &got, nullptr) && got)
            bytes.append(chunk, got);
        CloseHandle(h);
        return bytes;
    }
    // The bytes FF FE at the start are the little-endian UTF-16 byte-order mark. An empty file
    // counts as not UTF-16.
    bool is_utf16() { return raw().compare(0, 2, "\xFF\xFE") == 0; }
    static std::string ansi(const wchar_t* text)
    {
        char bytes[256];
        // With a length of -1 the returned count includes the terminating zero, which is taken off
        // again. A failed conversion returns 0 and gives an empty string.
        int n = WideCharToMultiByte(CP_ACP, 0, text, -1, bytes, sizeof bytes, nullptr, nullptr);
        return std::string(bytes, n > 0 ? n - 1 : 0);
    }
};

// The save meets a folder name the code page cannot hold, so the file must become UTF-16 first.
// The contents cover an empty file, Windows line ends with a comment, and Unix line ends with an
// unfinished last line.
TEST_F(AnsiSettingsFile, TextOutsideTheCodePageConvertsTheFileKeepingItsContent)
{
    // A non-ASCII character the code page does hold, when it holds one.
    const wchar_t* local = ini_text_fits_ansi(L"\u00e9") ? L"Caf\u00e9" : L"Cafe";
    const std::string contents[] = {
        "",
        "[session]\r\nfont_size=20\r\n; a comment\r\n[panel_a]\r\nname=" + ansi(local) + "\r\n",
        "[session]\nfont_size=20\n[panel_a]\nname=" + ansi(local), // Unix line ends, no final one
    };
    // Mixes a Western letter with Japanese characters, because a code page that holds one of them
    // often lacks the other.
    const wchar_t* folder = L"C:\\K\u00e4mpfe\\\u6226\u95d8 logs";
    for (size_t i = 0; i < sizeof contents / sizeof contents[0]; i++) {
        write_raw(contents[i]);
        read();
        wcscpy(s->boss_encounter_path, folder);
        settings_write(s, path.c_str());
        EXPECT_TRUE(is_utf16()) << i;
        SettingsBlock* back = fresh();
        settings_read(back, path.c_str(), 16 * GiB);
        EXPECT_EQ(std::wstring(back->boss_encounter_path), folder) << i;
        release(back);
        // The empty file had neither key, so there is nothing to compare in the first round.
        if (i > 0) {
            EXPECT_EQ(get(L"font_size"), L"20") << i;
            EXPECT_EQ(get(L"name", L"panel_a"), local) << i;
        }
        // Texts written afterwards keep every character too.
        ASSERT_TRUE(ini_write_str(L"panel_b", L"t", "\xe6\x97\xa5\xe6\x9c\xac", path.c_str()));
        EXPECT_EQ(get(L"t", L"panel_b"), L"\u65e5\u672c") << i;
    }
}

// Conversion depends on the text being written: as long as it fits the code page, the file keeps
// its encoding.
TEST_F(AnsiSettingsFile, FilesWhoseTextsFitTheCodePageStayAsTheyAre)
{
    write_raw("[session]\r\nfont_size=20\r\n");
    read();
    wcscpy(s->boss_encounter_path, L"D:\\logs");
    settings_write(s, path.c_str());
    ASSERT_TRUE(ini_write_str(L"panel_a", L"name", "plain", path.c_str()));
    EXPECT_FALSE(is_utf16());
    // Plain letters written as UTF-16 would bring zero bytes, so this also catches a file that
    // mixes both encodings without a byte-order mark.
    EXPECT_EQ(raw().find('\0'), std::string::npos);
    EXPECT_EQ(get(L"font_size"), L"20");
    // Not every code page has this letter; where it is missing the write would rightly convert the
    // file, so the check is skipped.
    if (ini_text_fits_ansi(L"\u00e4")) {
        ASSERT_TRUE(ini_write_str(L"panel_a", L"name", "K\xc3\xa4mpfe", path.c_str()));
        EXPECT_FALSE(is_utf16());
        EXPECT_EQ(get(L"name", L"panel_a"), L"K\u00e4mpfe");
    }
    // A file that is UTF-16 already is not touched again.
    write_raw(std::string("\xFF\xFE[\0a\0]\0\r\0\n\0k\0=\0v\0\r\0\n\0", 22));
    // Taking these bytes for ANSI text and converting them again would garble the key that is
    // there, so both the old key and the new one must read back.
    ASSERT_TRUE(ini_write_str(L"a", L"j", "\xe6\x97\xa5", path.c_str()));
    EXPECT_EQ(get(L"k", L"a"), L"v");
    EXPECT_EQ(get(L"j", L"a"), L"\u65e5");
}

// If the profile function made the file by itself, it would be an ANSI file and the character
// could be lost. ini_write_str therefore has to create it with a byte-order mark before writing.
TEST_F(AnsiSettingsFile, AMissingFileIsCreatedAsUtf16)
{
    DeleteFileW(path.c_str());
    ASSERT_TRUE(ini_write_str(L"panel_a", L"name", "\xe6\x97\xa5", path.c_str()));
    EXPECT_TRUE(is_utf16());
    EXPECT_EQ(get(L"name", L"panel_a"), L"\u65e5");
}

// What start-up finds where the settings file belongs: a missing file is made
// as UTF-16, a file that is there is kept; a folder of that name, or a path
// that cannot hold a file, fails with the creation's own error, which is what
// start-up's error line reports.
TEST_F(AnsiSettingsFile, CreatingMakesAMissingFileKeepsAFileAndRefusesWhatHoldsNone)
{
    const std::wstring folder = path + L".folder";
    const std::wstring blocker = path + L".file";
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    write_raw("[session]\r\nslowva=1\r\n");
    // Moving the file away gives the test an existing file with known content and, in the same
    // step, makes the original path missing again for the first case.
    ASSERT_TRUE(MoveFileW(path.c_str(), blocker.c_str()));
    const struct {
        const char* what;
        std::wstring file;
        int created;
        DWORD error; // 0: none expected
    } cases[] = {
        {"a missing file", path, 1, 0},
        {"a file that is there", blocker, 1, 0},
        {"a folder of that name", folder, 0, ERROR_FILE_EXISTS},
        {"a path inside a missing folder", path + L".missing\\ostrel.ini", 0, ERROR_PATH_NOT_FOUND},
        {"a path inside a file", blocker + L"\\ostrel.ini", 0, ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared before each call, so that an error left by the previous case cannot satisfy the
        // check.
        SetLastError(0);
        EXPECT_EQ(ini_file_create(c.file.c_str()), c.created);
        if (c.error) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    EXPECT_TRUE(is_utf16()) << "the missing file is made with its byte-order mark";
    DWORD attributes = GetFileAttributesW(folder.c_str());
    EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) << "the folder stays";
    EXPECT_EQ(raw_of(blocker), "[session]\r\nslowva=1\r\n") << "the file that was there is left as it was";
    // TearDown deletes only the fixture's own path, so the two extra names are removed here.
    DeleteFileW(blocker.c_str());
    RemoveDirectoryW(folder.c_str());
}

TEST_F(SettingsFile, TextsAreUtf8BothWays)
{
    // The last literal is split before the "e", which would otherwise be read as another digit of
    // the hex escape.
    const char* texts[] = { "", "plain", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80" };
    for (const char* t : texts) {
        ASSERT_TRUE(ini_write_str(L"panel_x", L"text", t, path.c_str()));
        char* back = ini_read_str(L"panel_x", L"text", L"", path.c_str());
        EXPECT_STREQ(back, t);
        heap_free(back);
    }
    // The loop leaves its last text in the file. Reading it as wide characters shows that the
    // stored form is right too, and not merely that two matching mistakes cancel out.
    EXPECT_EQ(get(L"text", L"panel_x"), L"Gr\u00fc\u00dfe \u20ac \u65e5\u672c \U0001F600");
    // The default is given as wide text but comes back as UTF-8, and like a stored value it is an
    // allocation the caller frees.
    char* missing = ini_read_str(L"panel_x", L"none", L"d\u00e9faut", path.c_str());
    EXPECT_STREQ(missing, "d\xc3\xa9" "faut");
    heap_free(missing);

    std::string long_text(10000, 'q');
    ini_write_str(L"panel_x", L"long", long_text.c_str(), path.c_str());
    char* back = ini_read_str(L"panel_x", L"long", L"", path.c_str());
    EXPECT_EQ(strlen(back), 10000u);
    heap_free(back);
}

TEST_F(SettingsFile, IntegersAndSectionDelete)
{
    EXPECT_EQ(ini_read_int(L"panel_y", L"v", -5, path.c_str()), -5);
    // Needs 33 bits, so it would come back changed if either direction went through a 32-bit
    // integer.
    ini_write_int(L"panel_y", L"v", 0x123456789ll, path.c_str());
    EXPECT_EQ(ini_read_int(L"panel_y", L"v", 0, path.c_str()), 0x123456789ll);
    ini_write_int(L"panel_y", L"w", -42, path.c_str());
    EXPECT_EQ(ini_read_int(L"panel_y", L"w", 0, path.c_str()), -42);
    ini_write_int(L"session", L"font_size", 20, path.c_str());
    EXPECT_TRUE(ini_delete_section(L"panel_y", path.c_str()));
    // The default of 7 differs from each number written before, so it can only appear when the key
    // is gone.
    EXPECT_EQ(ini_read_int(L"panel_y", L"v", 7, path.c_str()), 7);
    EXPECT_EQ(ini_read_int(L"session", L"font_size", 7, path.c_str()), 20) << "other sections stay";
}

// Global because the setter is a plain function pointer and has no object to keep its results in.
std::vector<std::pair<u32, u8>> marks;
void record_mark(u32 species, u8 enabled) { marks.push_back({ species, enabled }); }

// Of the five entries, number 0 and 0xFFFFFF lie outside the valid range and 500 is a gadget. That
// leaves 1 and 0xFFFFFE, the two ends of the range, so the expected count is 2.
TEST_F(SettingsFile, OnlyValidSpeciesEntriesAreApplied)
{
    BossIdEntry entries[5] = {};
    entries[0].species_id = 0;
    entries[1].species_id = 0xFFFFFF;
    entries[2].species_id = 500;
    entries[2].gadget = 1;
    entries[3].species_id = 1;
    entries[3].enabled = 1;
    entries[4].species_id = 0xFFFFFE;
    add_boss_ids(entries, 5);
    // Without a stand-in the marks land in the game's own species records.
    fake::install();
    alignas(16) u8 species_1[0x60] = {}, species_top[0x60] = {}, species_500[0x60] = {};
    fake::content()[{ 66, 1 }] = species_1;
    fake::content()[{ 66, 0xFFFFFE }] = species_top;
    fake::content()[{ 66, 500 }] = species_500;
    // Starts at 7 because this entry is disabled: only a value other than 0 can show that the
    // setter wrote 0.
    fake::put<u16>(species_top, 0x44, 7);
    boss_mark_setter = mark_species_in_game;
    EXPECT_EQ(settings_apply_boss_ids(s), 2u);
    EXPECT_EQ(fake::get<u16>(species_1, 0x44), 1u);
    EXPECT_EQ(fake::get<u16>(species_top, 0x44), 0u);
    EXPECT_EQ(fake::get<u16>(species_500, 0x44), 0u) << "a gadget entry is not applied";
    // The fake content map points at arrays on this test's stack, so it is emptied before they go
    // out of scope.
    fake::content().clear();
    fake::clear_slots();

    // The setter is shared by the whole program, so it is put back right after the recorded run
    // and before the assertion that could end the test early.
    BossMarkSetter in_game = boss_mark_setter;
    boss_mark_setter = record_mark;
    marks.clear();
    // The second run shows what the setter receives: the number and enabled flag of each valid
    // entry, in list order.
    EXPECT_EQ(settings_apply_boss_ids(s), 2u);
    boss_mark_setter = in_game;
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_EQ(marks[0], std::make_pair(1u, (u8)1));
    EXPECT_EQ(marks[1], std::make_pair(0xFFFFFEu, (u8)0));
    EXPECT_EQ(block_pool_count(s->boss_id_list), 5u) << "unapplied entries stay in the list";
}

// The text is compared whole and is fixed, so build_version_text must not depend on when it was
// compiled, and a change to any of its parts has to be repeated here.
TEST(BuildText, DateTimeInterfaceAndArchitecture)
{
    char text[64];
    build_version_text(text, sizeof text);
    EXPECT_STREQ(text, "20241226.171818-556-x64");
}

} // namespace
