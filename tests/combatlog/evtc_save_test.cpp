/*
 * Checks how a finished fight gets its place on disk. Names from outside are reduced to folder
 * names, evtc_open_file builds a folder chain from them and opens a raw file under a name that is
 * still free, and evtc_store_archive turns a raw file into a .zevtc and removes the raw one. The
 * fixture gives its tests a scratch root, so full paths can be compared. File names come from one
 * fixed local time, and the failure tests look for their own path in the log text and in the error
 * channel.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>
#include <ctime>
#include "combatlog/evtc_save.h"
#include "foundation/main_state.h"
#include "tests/combatlog/combatlog_test_files.h"

namespace {

// 2026-03-04 05:06:07 local time.
i64 stop_time()
{
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 2 are March 2026. With tm_isdst at -1
    // mktime itself finds out whether daylight saving applies, and the local digits come back
    // unchanged in the expected name 20260304-050607.
    struct tm local = {};
    local.tm_year = 126, local.tm_mon = 2, local.tm_mday = 4;
    local.tm_hour = 5, local.tm_min = 6, local.tm_sec = 7, local.tm_isdst = -1;
    return (i64)mktime(&local);
}

struct EvtcSaveTest : testing::Test {
    std::wstring root;
    void SetUp() override
    {
        test_log_path();
        channel_text(MSGLOG_ERRORS); // makes the MessageLog
        root = scratch_folder(L"evtc");
    }
    void TearDown() override { remove_tree(root); }
};

// The rows show the order of the rules. Forbidden and control characters go first, then dots and
// spaces at the end; what is left becomes "(none)" if it is too short or a device name. A device
// name counts in either case and with an extension: "LPT9 .log" is LPT9 once the part from the dot
// and the space before it are ignored, while COM10 and CONSOLE are ordinary names. Leading dots
// stay.
TEST(EvtcFolderName, OutsideNamesBecomeOneSafeFolderName)
{
    struct Case {
        const wchar_t* name;
        // Counted after the cleaning: "<X>" has three characters but leaves one, which is too few
        // when two are asked for.
        u32 min_chars;
        const wchar_t* expected;
    } cases[] = {
        { L"A<B>C", 1, L"ABC" },
        { L"a<>:\"/\\|?*b", 1, L"ab" },
        { L"..", 1, L"(none)" },
        { L".", 1, L"(none)" },
        { L"..\\..\\..\\Windows", 1, L"......Windows" }, // no separator survives
        { L". . .", 1, L"(none)" },
        { L"", 1, L"(none)" },
        { nullptr, 1, L"(none)" },
        { L"CON", 1, L"(none)" },
        { L"con", 1, L"(none)" },
        { L"NUL", 1, L"(none)" },
        { L"com1.txt", 1, L"(none)" },
        { L"LPT9 .log", 1, L"(none)" },
        { L"AUX.", 1, L"(none)" },
        { L"CONSOLE", 1, L"CONSOLE" },
        { L"COM10", 1, L"COM10" },
        { L"Al\x01ic\te\x7F\x85", 1, L"Alice" },
        { L"Guild. . ", 1, L"Guild" },
        { L"Zo\x00EB", 1, L"Zo\x00EB" },
        { L"X", 1, L"X" },   // a target of one character keeps its name
        { L"X", 2, L"(none)" }, // a player or guild of one character has none
        { L"<X>", 2, L"(none)" },
        { L"Ab", 2, L"Ab" },
    };
    for (const Case& c : cases) {
        wchar_t out[EVTC_NAME_CHARS];
        evtc_folder_name(c.name, c.min_chars, out, EVTC_NAME_CHARS);
        EXPECT_STREQ(out, c.expected) << (c.name ? utf8(c.name) : "(null)");
    }
}

TEST_F(EvtcSaveTest, FolderChainAndFileNameUnderTheRoot)
{
    struct Case {
        // A zero for npc_dirs does not remove the target's folder, it only reduces it to the
        // species number. The player and guild folders are left out entirely, and independently of
        // each other, so a guild can follow the target directly.
        u32 npc_dirs, player_dirs, guild_dirs;
        u32 species;
        // UTF-8, while player and guild are wide: "\xC3\xAB" here and "\x00EB" there are the same
        // letter. The number in brackets is added after the cleaning, so even ".." ends as "(none)
        // (17)".
        const char* subject;
        const wchar_t* player;
        const wchar_t* guild;
        const wchar_t* expected; // below the root
    } cases[] = {
        { 1, 0, 0, 17, "A<B>C", L"Zed", L"Guild", L"ostrel.cbtlogs\\ABC (17)\\" },
        { 0, 0, 0, 17, "A<B>C", L"Zed", L"Guild", L"ostrel.cbtlogs\\17\\" },
        { 1, 0, 0, 17, "..", nullptr, nullptr, L"ostrel.cbtlogs\\(none) (17)\\" },
        { 1, 0, 0, 17, "..\\..\\x", nullptr, nullptr, L"ostrel.cbtlogs\\....x (17)\\" },
        { 1, 0, 0, 9, "CON", nullptr, nullptr, L"ostrel.cbtlogs\\(none) (9)\\" },
        { 1, 1, 1, 17, "Boss", L"com1.txt", L"..", L"ostrel.cbtlogs\\Boss (17)\\(none)\\(none)\\" },
        { 1, 1, 1, 17, "Boss", L"Al\x01ice.", L"Guild \x7F", L"ostrel.cbtlogs\\Boss (17)\\Alice\\Guild\\" },
        { 1, 1, 0, 17, "Boss", L"a", L"Guild", L"ostrel.cbtlogs\\Boss (17)\\(none)\\" },
        { 1, 0, 1, 17, "B", L"Zed", L"G", L"ostrel.cbtlogs\\B (17)\\(none)\\" },
        { 1, 1, 1, 2, "Map of Zo\xC3\xAB", L"", L"", L"ostrel.cbtlogs\\Map of Zo\x00EB (2)\\(none)\\(none)\\" },
        { 0, 1, 1, 2, "Map", L"Zo\x00EB", L"NUL", L"ostrel.cbtlogs\\2\\Zo\x00EB\\(none)\\" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.expected));
        EvtcFolderOptions options = { root.c_str(), c.npc_dirs, c.player_dirs, c.guild_dirs };
        EvtcLogNames names = { stop_time(), c.species, c.subject, c.player, c.guild };
        wchar_t path[EVTC_PATH_CHARS];
        FILE* file = evtc_open_file(&options, &names, path);
        ASSERT_NE(file, nullptr);
        fclose(file);
        EXPECT_EQ(std::wstring(path), root + L"\\" + c.expected + L"20260304-050607");
        EXPECT_TRUE(file_exists(path));
        // A row that repeats a folder would otherwise find the name taken and get the suffix "-2".
        DeleteFileW(path);
    }
}

TEST_F(EvtcSaveTest, EmptyPathSettingUsesTheDocumentsFolder)
{
    MainState* ms = main_state_get();
    wchar_t* saved = ms->documents_folder;
    // This folder ends in a separator, unlike the root passed as a setting elsewhere, and the
    // expected path therefore adds none.
    std::wstring documents = root + L"\\docs\\";
    ms->documents_folder = &documents[0];
    EvtcFolderOptions options = { L"", 0, 0, 0 };
    EvtcLogNames names = { stop_time(), 5, "x", nullptr, nullptr };
    wchar_t path[EVTC_PATH_CHARS];
    FILE* file = evtc_open_file(&options, &names, path);
    // Put back before the first ASSERT: an early return would leave the main state pointing into a
    // string that is destroyed with this test.
    ms->documents_folder = saved;
    ASSERT_NE(file, nullptr);
    fclose(file);
    EXPECT_EQ(std::wstring(path), documents + L"ostrel.cbtlogs\\5\\20260304-050607");
}

TEST_F(EvtcSaveTest, SavesOfTheSameSecondGetTheirOwnRawFile)
{
    EvtcFolderOptions options = { root.c_str(), 1, 0, 0 };
    EvtcLogNames names = { stop_time(), 17, "Boss", nullptr, nullptr };
    std::wstring base = root + L"\\ostrel.cbtlogs\\Boss (17)\\20260304-050607";
    wchar_t first[EVTC_PATH_CHARS], second[EVTC_PATH_CHARS], third[EVTC_PATH_CHARS];
    FILE* a = evtc_open_file(&options, &names, first);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(fwrite("first fight", 1, 11, a), 11u);
    // Puts the text on disk before the second open. If it waited in the buffer until fclose, an
    // open that emptied the file would go unnoticed, as the text would be written afterwards.
    fflush(a);
    FILE* b = evtc_open_file(&options, &names, second); // while the first is still open
    ASSERT_NE(b, nullptr);
    fclose(a);
    fclose(b);
    EXPECT_EQ(std::wstring(first), base);
    EXPECT_EQ(std::wstring(second), base + L"-2");
    std::vector<u8> kept = read_file(first);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "first fight");

    // A finished save of that second (only its archive left) also holds the name.
    DeleteFileW(first);
    // The raw name is free again, but its archive holds it, and the raw file "-2" is still there.
    // The third save must therefore skip both and take "-3".
    write_file(base + L".zevtc", { 1, 2, 3 });
    FILE* c = evtc_open_file(&options, &names, third);
    ASSERT_NE(c, nullptr);
    fclose(c);
    EXPECT_EQ(std::wstring(third), base + L"-3");
}

TEST_F(EvtcSaveTest, UnwritableRootReportsAndOpensNothing)
{
    // A file where the root folder should be: no folder can be made under it.
    std::wstring blocker = root + L"\\blocker";
    ASSERT_TRUE(write_file(blocker, { 0 }));
    EvtcFolderOptions options = { blocker.c_str(), 0, 0, 0 };
    EvtcLogNames names = { stop_time(), 4242, nullptr, nullptr, nullptr };
    wchar_t path[EVTC_PATH_CHARS];
    EXPECT_EQ(evtc_open_file(&options, &names, path), nullptr);
    std::string folder = utf8(blocker) + "\\ostrel.cbtlogs\\4242\\";
    std::string log = log_text(), errors = channel_text(MSGLOG_ERRORS);
    // Both steps report, the folder first and then the open. The text is compared up to the word
    // error, since the number after it is the system's.
    EXPECT_NE(errors.find("<c=#FF6060>error</c>: failed to create \"" + folder + "\": error "), std::string::npos) << errors;
    EXPECT_NE(log.find("error: failed to create \"" + folder + "\": error "), std::string::npos) << log;
    EXPECT_NE(log.find("error: failed to open \"" + folder + "20260304-050607\", error "), std::string::npos);
    EXPECT_NE(errors.find("<c=#FF6060>error</c>: failed to open \"" + folder + "20260304-050607\", error "), std::string::npos);
}

TEST_F(EvtcSaveTest, TooLongAPathIsRefusedRatherThanCut)
{
    // The length sits in the configured root itself, so giving up the target's folder cannot make
    // the path fit, and the call has to return null.
    std::wstring deep = root + L"\\" + std::wstring(240, L'd');
    EvtcFolderOptions options = { deep.c_str(), 1, 0, 0 };
    EvtcLogNames names = { stop_time(), 17, "Boss", nullptr, nullptr };
    wchar_t path[EVTC_PATH_CHARS];
    EXPECT_EQ(evtc_open_file(&options, &names, path), nullptr);
    EXPECT_FALSE(file_exists(deep));
}

// No fight is lost because of a name: a chain that is too long or cannot be
// made drops the guild folder, then the player folder, then the target's.
TEST_F(EvtcSaveTest, AChainThatCannotBeMadeIsShortenedALevelAtATime)
{
    const std::wstring long_name(200, L'n');
    const std::string long_subject(230, 's');
    // Folders are dropped from the deepest up. In the Boss2 row the player name is what is too
    // long, yet the short guild goes first because it lies below, and only then the player, which
    // leaves the target's folder.
    struct Case {
        u32 player_dirs, guild_dirs;
        std::string subject;
        std::wstring player, guild;
        const wchar_t* blocker;  // a file where this folder (below the root) should be
        const wchar_t* expected; // below the root
    } cases[] = {
        { 1, 1, "Boss1", L"Zed", long_name, nullptr, L"ostrel.cbtlogs\\Boss1 (17)\\Zed\\" },
        { 1, 1, "Boss2", long_name, L"Guild", nullptr, L"ostrel.cbtlogs\\Boss2 (17)\\" },
        { 0, 1, "Boss3", L"Zed", long_name, nullptr, L"ostrel.cbtlogs\\Boss3 (17)\\" },
        { 1, 1, long_subject, L"Zed", L"Guild", nullptr, L"ostrel.cbtlogs\\" },
        { 1, 1, "Boss4", L"Zed", L"Guild", L"ostrel.cbtlogs\\Boss4 (17)\\Zed\\Guild",
          L"ostrel.cbtlogs\\Boss4 (17)\\Zed\\" },
        { 1, 0, "Boss5", L"Zed", L"Guild", L"ostrel.cbtlogs\\Boss5 (17)\\Zed", L"ostrel.cbtlogs\\Boss5 (17)\\" },
        { 0, 0, "Boss6", L"Zed", L"Guild", L"ostrel.cbtlogs\\Boss6 (17)", L"ostrel.cbtlogs\\" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.expected) + " for " + c.subject.substr(0, 8));
        if (c.blocker) {
            std::wstring file = root + L"\\" + c.blocker;
            // Makes the parents only, cutting at the last separator, so that the last part can be
            // written as a file that blocks the folder of that name.
            SHCreateDirectoryExW(nullptr, file.substr(0, file.find_last_of(L'\\')).c_str(), nullptr);
            ASSERT_TRUE(write_file(file, { 0 }));
        }
        EvtcFolderOptions options = { root.c_str(), 1, c.player_dirs, c.guild_dirs };
        EvtcLogNames names = { stop_time(), 17, c.subject.c_str(), c.player.c_str(), c.guild.c_str() };
        wchar_t path[EVTC_PATH_CHARS];
        FILE* file = evtc_open_file(&options, &names, path);
        ASSERT_NE(file, nullptr);
        fclose(file);
        EXPECT_EQ(std::wstring(path), root + L"\\" + c.expected + L"20260304-050607");
        EXPECT_TRUE(file_exists(path));
        DeleteFileW(path);
    }
    // Each level given up says why.
    EXPECT_NE(channel_text(MSGLOG_ERRORS).find(", error 206 ("), std::string::npos);
}

// A raw file in the log folder, as the writer leaves it.
std::wstring make_raw_file(const std::wstring& root, const wchar_t* name, const std::vector<u8>& bytes)
{
    std::wstring folder = root + L"\\ostrel.cbtlogs\\Boss (17)";
    SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    std::wstring path = folder + L"\\" + name;
    write_file(path, bytes);
    return path;
}

TEST_F(EvtcSaveTest, ArchiveIsRenamedAndTheRawFileRemovedOnlyThen)
{
    std::vector<u8> bytes = evtc_like_bytes(3 << 20, 11);
    std::wstring path = make_raw_file(root, L"20260304-050607", bytes);
    // Read now, because the archive call removes the file this time is compared with.
    u32 raw_time = dos_time_of_file(path);
    ASSERT_EQ(evtc_store_archive(path.c_str()), 1);
    EXPECT_FALSE(file_exists(path));
    EXPECT_FALSE(file_exists(path + L".tmp.zip"));
    ZipReadResult r = zip_read_single_entry(read_file(path + L".zevtc"));
    ASSERT_EQ(r.problem, "");
    EXPECT_EQ(r.entries, 1u);
    // The entry carries the bare file name without its folders; method 8 is deflate.
    EXPECT_EQ(r.name, "20260304-050607");
    EXPECT_EQ(r.method, 8u);
    EXPECT_EQ(r.dos_date_time, raw_time);
    EXPECT_TRUE(r.content == bytes);
    EXPECT_NE(channel_text(MSGLOG_ENGINE).find("evtc: <c=#60FF60>" + utf8(path) + ".zevtc saved</c>"), std::string::npos);
}

TEST_F(EvtcSaveTest, FailedStepsKeepTheRawFileAndSayWhy)
{
    struct Case {
        const wchar_t* name;
        const char* expected_line; // after "failed to "
        void (*prepare)(const std::wstring& path);
    } cases[] = {
        // The final name is taken: the existing log is not replaced.
        { L"20260304-050608", "rename the archive of",
          [](const std::wstring& path) { write_file(path + L".zevtc", { 'o', 'l', 'd' }); } },
        // The temporary archive cannot be created.
        { L"20260304-050609", "archive",
          [](const std::wstring& path) { CreateDirectoryW((path + L".tmp.zip").c_str(), nullptr); } },
        // The raw file is gone (nothing to archive).
        { L"20260304-050610", "archive", [](const std::wstring& path) { DeleteFileW(path.c_str()); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.name));
        std::vector<u8> bytes = evtc_like_bytes(100000, 5);
        std::wstring path = make_raw_file(root, c.name, bytes);
        c.prepare(path);
        // The third row deletes the raw file itself, so its survival can only be asked for in the
        // other two.
        bool raw_there = file_exists(path);
        std::vector<u8> old_final = read_file(path + L".zevtc");
        EXPECT_EQ(evtc_store_archive(path.c_str()), 0);
        if (raw_there) {
            EXPECT_TRUE(read_file(path) == bytes) << "the raw file is the fight: it must stay";
        }
        EXPECT_TRUE(read_file(path + L".zevtc") == old_final);
        // In the second row the temporary name is a directory made by the test, which may stay; a
        // file of that name would be a leftover of the call.
        DWORD temp = GetFileAttributesW((path + L".tmp.zip").c_str());
        EXPECT_TRUE(temp == INVALID_FILE_ATTRIBUTES || (temp & FILE_ATTRIBUTE_DIRECTORY)) << "no half archive left";
        std::string log = log_text(), errors = channel_text(MSGLOG_ERRORS);
        std::string failed = "failed to " + std::string(c.expected_line) + " \"" + utf8(path) + "\", error ";
        EXPECT_NE(errors.find("<c=#FF6060>error</c>: " + failed), std::string::npos) << errors;
        EXPECT_NE(log.find("error: " + failed), std::string::npos) << log;
        EXPECT_NE(errors.find("raw log kept"), std::string::npos);
        EXPECT_EQ(channel_text(MSGLOG_ENGINE).find(utf8(path) + ".zevtc saved"), std::string::npos);
    }
}

} // namespace
