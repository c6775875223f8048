/*
 * Writes archives through the zip functions and reads them back with a separate test reader,
 * comparing content, names, sizes and times. A normal run opens the archive, begins an entry, adds
 * a file or chunks, ends the entry and closes the archive; calls made out of that order are
 * expected to return error codes. The archive's counters are read before the close. The name
 * helper is tested on its own, without an archive.
 */
#include <gtest/gtest.h>
#include <cstring>
#include "combatlog/zip_archive.h"
#include "tests/combatlog/combatlog_test_files.h"

namespace {

// Gives each test a scratch folder that is removed afterwards, so archives have to be closed
// before the test ends: Windows won't delete a file that is held open without delete sharing.
struct ZipArchiveTest : testing::Test {
    std::wstring folder;
    void SetUp() override { folder = scratch_folder(L"zip"); }
    void TearDown() override { remove_tree(folder); }
    std::wstring at(const wchar_t* name) { return folder + L"\\" + name; }
};

// Sets a file's modification time to a fixed local time, so that the DOS time
// of the entry can only have come from the file.
void set_modification_time(const std::wstring& path, WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second)
{
    SYSTEMTIME local = {};
    local.wYear = year, local.wMonth = month, local.wDay = day;
    local.wHour = hour, local.wMinute = minute, local.wSecond = second;
    SYSTEMTIME utc;
    // File times are kept in UTC while the zip entry carries local time. Converting here with the
    // machine's own time zone makes the expected value the same in every zone.
    TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc);
    FILETIME ft;
    SystemTimeToFileTime(&utc, &ft);
    // SetFileTime needs only the right to write attributes, so the content is left alone.
    HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    SetFileTime(file, nullptr, nullptr, &ft);
    CloseHandle(file);
}

TEST_F(ZipArchiveTest, StoredFileReadsBackAsOneDeflatedEntryWithItsBytesCrcAndTime)
{
    struct Case {
        u64 size;
        int level;
        u32 method;
    } cases[] = {
        { 0, 6, 8 },                 // empty file: the entry is still opened and closed
        { 1, 6, 8 },
        { 65536 * 3 + 17, 6, 8 },    // several reads, a short last one
        { 2000000, 6, 8 },
        { 300000, 0, 0 },            // level 0 stores
        { 300000, -1, 8 },           // a negative level means 6
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " level " << c.level);
        std::wstring raw = at(L"20260304-050607");
        std::vector<u8> bytes = evtc_like_bytes(c.size, (u32)c.size);
        ASSERT_TRUE(write_file(raw, bytes));
        set_modification_time(raw, 2025, 1, 14, 8, 9, 11);
        std::wstring zip = at(L"out.zip");

        ZipArchive* archive = zip_archive_open(utf8(zip).c_str(), c.level, 'w');
        ASSERT_NE(archive, nullptr);
        EXPECT_EQ(zip_entry_begin(archive, "20260304-050607"), 0);
        EXPECT_EQ(zip_entry_add_file(archive, utf8(raw).c_str()), 0);
        // Read while the archive is still open, since the pointer is not to be used after the
        // close.
        EXPECT_EQ(archive->uncompressed_size, c.size);
        EXPECT_EQ(zip_entry_end(archive), 0);
        EXPECT_EQ(zip_archive_close(archive), 0);

        ZipReadResult r = zip_read_single_entry(read_file(zip));
        ASSERT_EQ(r.problem, "");
        EXPECT_EQ(r.entries, 1u);
        EXPECT_EQ(r.name, "20260304-050607");
        EXPECT_EQ(r.method, c.method);
        // Bit 3 would mean that the CRC and sizes follow the data instead of standing in the
        // entry's local header.
        EXPECT_EQ(r.flags & 8, 0u) << "no data descriptor";
        EXPECT_EQ(r.crc, (u32)crc32(0, bytes.data(), (uInt)bytes.size()));
        EXPECT_TRUE(r.content == bytes);
        // DOS format: the date fills the high 16 bits and the time the low 16. Here the date is 45
        // << 9 | 1 << 5 | 14 = 23086 and the time is 8 << 11 | 9 << 5 | 5 = 16677. Seconds are
        // kept in steps of two, so 11 is stored as 5 and would read back as 10.
        u32 expected_time = (u32)((2025 - 1980) << 9 | 1 << 5 | 14) << 16 | (8 << 11 | 9 << 5 | 11 / 2);
        EXPECT_EQ(r.dos_date_time, expected_time);
        EXPECT_EQ(dos_time_of_file(raw), expected_time);
        // Every case uses the same archive name; deleting it keeps a result from an earlier case
        // from being read again.
        DeleteFileW(zip.c_str());
    }
}

TEST_F(ZipArchiveTest, ChunksAndBackslashNames)
{
    std::wstring zip = at(L"chunks.zip");
    ZipArchive* archive = zip_archive_open(utf8(zip).c_str(), 6, 'w');
    ASSERT_NE(archive, nullptr);
    ASSERT_EQ(zip_entry_begin(archive, "fights\\boss\\log"), 0);
    std::vector<u8> bytes = evtc_like_bytes(500000, 3);
    // 500000 bytes in steps of 7777 make 64 full chunks and a last one of 2272, so the chunk edges
    // fall at uneven places in the data.
    for (u64 at = 0; at < bytes.size(); at += 7777)
        ASSERT_EQ(zip_entry_write_chunk(archive, bytes.data() + at, std::min<u64>(7777, bytes.size() - at)), 0);
    // Null data and a zero length both count as success but must add nothing; the content
    // comparison at the end would show any stray byte.
    EXPECT_EQ(zip_entry_write_chunk(archive, nullptr, 10), 0);
    EXPECT_EQ(zip_entry_write_chunk(archive, bytes.data(), 0), 0);
    ASSERT_EQ(zip_entry_end(archive), 0);
    // The compressed size is checked after the entry has ended, when the deflate stream has been
    // flushed in full.
    EXPECT_GT(archive->compressed_size, 0u);
    EXPECT_LT(archive->compressed_size, bytes.size());
    EXPECT_EQ(archive->entry_count, 1u);
    ASSERT_EQ(zip_archive_close(archive), 0);
    ZipReadResult r = zip_read_single_entry(read_file(zip));
    ASSERT_EQ(r.problem, "");
    EXPECT_EQ(r.name, "fights/boss/log");
    EXPECT_TRUE(r.content == bytes);
}

TEST_F(ZipArchiveTest, RefusalsAndCodes)
{
    EXPECT_EQ(zip_archive_open(nullptr, 6, 'w'), nullptr);
    EXPECT_EQ(zip_archive_open("", 6, 'w'), nullptr);
    // The path is usable in the next two calls, so the refusal must come from the level 11 and
    // then from the mode 'r'.
    EXPECT_EQ(zip_archive_open(utf8(at(L"a.zip")).c_str(), 11, 'w'), nullptr);
    EXPECT_EQ(zip_archive_open(utf8(at(L"a.zip")).c_str(), 6, 'r'), nullptr);
    // A folder in the way of the archive file.
    CreateDirectoryW(at(L"taken.zip").c_str(), nullptr);
    EXPECT_EQ(zip_archive_open(utf8(at(L"taken.zip")).c_str(), 6, 'w'), nullptr);

    EXPECT_EQ(zip_entry_begin(nullptr, "x"), ZIP_ERR_NO_ARCHIVE);
    EXPECT_EQ(zip_entry_write_chunk(nullptr, "x", 1), ZIP_ERR_NO_ARCHIVE);
    EXPECT_EQ(zip_entry_end(nullptr), ZIP_ERR_NO_ARCHIVE);
    EXPECT_EQ(zip_archive_close(nullptr), ZIP_ERR_NO_ARCHIVE);

    ZipArchive* archive = zip_archive_open(utf8(at(L"codes.zip")).c_str(), 6, 'w');
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(zip_entry_begin(archive, ""), ZIP_ERR_NO_ENTRY_NAME);
    EXPECT_EQ(zip_entry_begin(archive, nullptr), ZIP_ERR_NO_ENTRY_NAME);
    // The refused begins above must not leave an entry open, otherwise this write would be
    // accepted.
    EXPECT_EQ(zip_entry_write_chunk(archive, "x", 1), ZIP_ERR_NOT_WRITING); // no entry begun
    EXPECT_EQ(zip_entry_end(archive), ZIP_ERR_NOT_WRITING);
    ASSERT_EQ(zip_entry_begin(archive, "e"), 0);
    EXPECT_EQ(zip_entry_add_file(archive, utf8(at(L"missing")).c_str()), ZIP_ERR_STAT_FAILED);
    // The entry is still open after the failed add; closing the archive must succeed all the same.
    EXPECT_EQ(zip_archive_close(archive), 0);

    // The flag is combined with a valid level, so the open accepts it and the refusal comes only
    // when an entry begins.
    ZipArchive* flagged = zip_archive_open(utf8(at(L"flag.zip")).c_str(), 6 | ZIP_LEVEL_COMPRESSED_DATA_FLAG, 'w');
    ASSERT_NE(flagged, nullptr);
    EXPECT_EQ(zip_entry_begin(flagged, "e"), ZIP_ERR_COMPRESSED_FLAG);
    zip_archive_close(flagged);
}

TEST(ZipNames, ReplaceCharCopiesUpToNOrTheTerminator)
{
    // The count limits the source characters: 3 of "a\b\c" gives "a/b", while 10 of "ab" stops at
    // the terminator after two.
    struct Case {
        const char* text;
        u64 n;
        const char* expected;
    } cases[] = { { "a\\b\\c", 5, "a/b/c" }, { "a\\b\\c", 3, "a/b" }, { "ab", 10, "ab" }, { "", 0, "" } };
    for (const Case& c : cases) {
        char* copy = zip_name_replace_char(c.text, c.n, '\\', '/');
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(copy, c.expected);
        // The buffer holds n + 1 characters whatever the text's length: for "ab" with n = 10,
        // indices 2 to 10 must be zero.
        for (u64 i = strlen(copy); i <= c.n; i++)
            EXPECT_EQ(copy[i], 0); // zero-filled to n + 1
        // The copy belongs to the caller and comes from the C heap, so it is released with free.
        free(copy);
    }
}

} // namespace
