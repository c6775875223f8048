/*
 * Gives the combat-log tests files to work on and ways to check what was produced. Data passes
 * between the file helpers as whole byte vectors, so results can be compared in memory. Log access
 * shares one lazily made folder: asking for the log's path or text opens the log on first use and
 * registers its cleanup. The zip reader stops at the first failed check and puts a text in its
 * result, so a test has to look at that text before relying on the other fields.
 */
#pragma once
// Helpers of the combat-log tests: a scratch folder, whole-file reads, the
// log file's text, and an independent reader of one-entry zip archives (it
// follows the zip format itself and inflates with zlib, sharing no code with
// the writer).
#include <windows.h>
#include <string>
#include <vector>
#include <zlib.h>
#include "foundation/log_file.h"
#include "foundation/message_log.h"
#include "foundation/types.h"

// The process id in the name keeps test programs running at the same time apart: L"log" in process
// 1234 gives ostrel_log_1234. GetTempPathW ends its path with a backslash, so none is added. A
// folder that already exists is reused with its contents.
inline std::wstring scratch_folder(const wchar_t* name)
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring folder = std::wstring(temp) + L"ostrel_" + name + L"_" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

// Works depth first, because RemoveDirectoryW only removes a folder that is already empty. A
// folder that doesn't exist is passed over silently.
inline void remove_tree(const std::wstring& folder)
{
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            // Without this skip the recursion would re-enter the same folder or climb into its
            // parent and delete there.
            if (name == L"." || name == L"..")
                continue;
            std::wstring path = folder + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                remove_tree(path);
            else
                DeleteFileW(path.c_str());
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    RemoveDirectoryW(folder.c_str());
}

inline bool file_exists(const std::wstring& path)
{
    // Also true for a directory, since only the existence of attributes is tested.
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A file that can't be opened and an empty file both give an empty vector; use file_exists to tell
// them apart.
inline std::vector<u8> read_file(const std::wstring& path)
{
    std::vector<u8> bytes;
    // The wide sharing flags let the open succeed while another handle still has the file open for
    // writing, as long as that handle shares reading.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return bytes;
    LARGE_INTEGER size;
    GetFileSizeEx(file, &size);
    bytes.resize((size_t)size.QuadPart);
    DWORD got = 0;
    if (!bytes.empty())
        ReadFile(file, bytes.data(), (DWORD)bytes.size(), &got, nullptr);
    // Keeps only the bytes that arrived; a failed read leaves got at 0 and so the result empty.
    bytes.resize(got);
    CloseHandle(file);
    return bytes;
}

// Replaces an existing file completely. Sharing is 0, so the open fails while another handle has
// the file open for reading or writing.
inline bool write_file(const std::wstring& path, const std::vector<u8>& bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    // Empty input skips the write and still succeeds, as written and the size are both 0.
    BOOL ok = bytes.empty() || WriteFile(file, bytes.data(), (DWORD)bytes.size(), &written, nullptr);
    CloseHandle(file);
    return ok && written == bytes.size();
}

inline std::string utf8(const std::wstring& wide)
{
    // Length -1 makes the count include the terminator, which the resize below drops again: L"abc"
    // gives n = 4 and a text of 3 bytes.
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string text((size_t)n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, &text[0], n, nullptr, nullptr);
    text.resize((size_t)n - 1);
    return text;
}

// The test program's log file, opened once, read back whole, removed at exit.
inline std::wstring& test_log_folder()
{
    static std::wstring folder;
    return folder;
}

inline std::wstring test_log_path()
{
    // An empty folder name means the log hasn't been opened yet, so later calls only build the
    // path.
    if (test_log_folder().empty()) {
        test_log_folder() = scratch_folder(L"log");
        logfile_open((test_log_folder() + L"\\ostrel.log").c_str());
        // The folder string was constructed by the calls above, before this registration, so it is
        // destroyed only after the handler has used it. The log is closed first, so that its file
        // can be deleted with the folder.
        atexit([] {
            logfile_close();
            remove_tree(test_log_folder());
        });
    }
    return test_log_folder() + L"\\ostrel.log";
}

inline std::string log_text()
{
    std::vector<u8> bytes = read_file(test_log_path());
    return std::string(bytes.begin(), bytes.end());
}

// Every line of one in-game log channel, newest first, one per line. The
// MessageLog is made on first use.
inline std::string channel_text(u32 channel)
{
    static bool made = false;
    if (!made) {
        made = true;
        // An already constructed log is left as it is, which keeps the lines it holds.
        if (!msglog_get()->channels)
            msglog_construct(msglog_get());
    }
    std::string text;
    MessageLine* top = msglog_line_prev(msglog_get(), channel, nullptr, nullptr);
    // The walk passes the current line and the fixed newest line to each further call, and ends at
    // null or at a line with empty text.
    for (MessageLine* l = top; l && l->text[0]; l = msglog_line_prev(msglog_get(), channel, l, top))
        text += std::string(l->text) + "\n";
    return text;
}

// EVTC-like bytes: 64-byte event records whose fields vary the way a fight's
// do (rising time, a few agents, skills, values), behind a small header.
inline std::vector<u8> evtc_like_bytes(u64 size, u32 seed)
{
    // The same size and seed give the same bytes, so a test can build its input again for
    // comparison.
    std::vector<u8> bytes(size);
    // An xorshift generator never leaves state 0; the added 1 makes seed 0 start at 1 instead.
    u32 state = seed * 2654435761u + 1;
    auto next = [&state]() { state ^= state << 13, state ^= state >> 17, state ^= state << 5; return state; };
    u64 time = 1000000;
    for (u64 at = 0; at < size; at += 64) {
        u8 record[64] = {};
        time += next() % 40;
        u64 src = 2000 + next() % 60, dst = 2000 + next() % 60;
        // Ranges from -2000 to 27999, so negative values occur too.
        i32 value = (i32)(next() % 30000) - 2000;
        u32 skill = 1000 + next() % 300;
        memcpy(record + 0, &time, 8);
        memcpy(record + 8, &src, 8);
        memcpy(record + 16, &dst, 8);
        memcpy(record + 24, &value, 4);
        memcpy(record + 36, &skill, 4);
        record[48] = (u8)(next() % 3);
        record[50] = (u8)(next() % 10);
        record[56] = (u8)((next() % 8) == 0 ? next() % 40 : 0);
        // The last record is cut to fit: size 100 takes 64 bytes and then 36.
        memcpy(bytes.data() + at, record, size - at < 64 ? size - at : 64);
    }
    return bytes;
}

struct ZipReadResult {
    std::string problem; // empty when the archive is well-formed
    u32 entries = 0;
    std::string name;
    u32 method = 0;
    u32 flags = 0;
    u32 crc = 0;
    u32 dos_date_time = 0;
    std::vector<u8> content;
};

// Reading byte by byte needs no alignment: 50 4b 05 06 gives 0x06054b50.
inline u32 le16(const u8* p) { return (u32)p[0] | (u32)p[1] << 8; }
inline u32 le32(const u8* p) { return le16(p) | le16(p + 2) << 16; }

// Reads a one-entry archive through its end record and central directory,
// checks the local header against the directory, and inflates the data.
inline ZipReadResult zip_read_single_entry(const std::vector<u8>& zip)
{
    ZipReadResult r;
    // An end record without a comment is 22 bytes, so it must be exactly the archive's tail.
    if (zip.size() < 22 || le32(&zip[zip.size() - 22]) != 0x06054b50)
        return r.problem = "no end record at the end", r;
    const u8* end = &zip[zip.size() - 22];
    r.entries = le16(end + 10);
    u32 dir_size = le32(end + 12), dir_offset = le32(end + 16);
    if (le16(end + 8) != r.entries || le16(end + 20) != 0)
        return r.problem = "end record counts", r;
    // Summing in 64 bits keeps a huge offset from wrapping. Passing means the directory lies
    // inside the buffer with at least one fixed 46-byte entry: offset 100 and size 51 need an
    // archive of 173 bytes.
    if ((u64)dir_offset + dir_size + 22 != zip.size() || dir_size < 46)
        return r.problem = "central directory placement", r;
    const u8* dir = &zip[dir_offset];
    if (le32(dir) != 0x02014b50)
        return r.problem = "central directory signature", r;
    u32 name_length = le16(dir + 28), extra_length = le16(dir + 30), comment_length = le16(dir + 32);
    // One entry must fill the directory: a 5-letter name without extra or comment gives 51.
    if (46 + name_length + extra_length + comment_length != dir_size)
        return r.problem = "central entry size", r;
    r.flags = le16(dir + 8);
    r.method = le16(dir + 10);
    // Date in the high half, time in the low, the same packing as dos_time_of_file, so the two
    // compare directly.
    r.dos_date_time = le16(dir + 14) << 16 | le16(dir + 12);
    r.crc = le32(dir + 16);
    u32 compressed = le32(dir + 20), uncompressed = le32(dir + 24), local_offset = le32(dir + 42);
    r.name.assign((const char*)dir + 46, name_length);
    if ((u64)local_offset + 30 > dir_offset)
        return r.problem = "local header offset", r;
    const u8* local = &zip[local_offset];
    if (le32(local) != 0x04034b50)
        return r.problem = "local header signature", r;
    if (le16(local + 6) != r.flags || le16(local + 8) != r.method || le32(local + 14) != r.crc
        || le32(local + 18) != compressed || le32(local + 22) != uncompressed
        || (le16(local + 12) << 16 | le16(local + 10)) != r.dos_date_time)
        return r.problem = "local header differs from the directory", r;
    u32 local_name = le16(local + 26), local_extra = le16(local + 28);
    if (std::string((const char*)local + 30, local_name) != r.name)
        return r.problem = "local name differs", r;
    // Uses the local header's own lengths, since its extra field may differ from the directory's.
    // With offset 0, a 5-letter name and no extra, data starts at 35, and 65 compressed bytes end
    // at directory offset 100.
    u64 data_offset = (u64)local_offset + 30 + local_name + local_extra;
    if (data_offset + compressed != dir_offset)
        return r.problem = "data does not end at the directory", r;
    const u8* data = &zip[data_offset];
    if (r.method == 0) {
        r.content.assign(data, data + compressed);
    } else if (r.method == 8) {
        r.content.resize(uncompressed);
        z_stream z = {};
        // Negative window bits select raw deflate, as zip entries carry no zlib header.
        inflateInit2(&z, -MAX_WBITS);
        z.next_in = (Bytef*)data;
        z.avail_in = compressed;
        u8 spare;
        // An empty vector may return a null pointer, which inflate rejects, so spare stands in for
        // it.
        z.next_out = uncompressed ? r.content.data() : &spare;
        z.avail_out = uncompressed;
        int result = inflate(&z, Z_FINISH);
        u64 produced = z.total_out, consumed = z.total_in;
        inflateEnd(&z);
        // Comparing the consumed count also catches leftover bytes after the end of the deflate
        // stream.
        if (result != Z_STREAM_END || produced != uncompressed || consumed != compressed)
            return r.problem = "inflate", r;
    } else {
        return r.problem = "unknown method", r;
    }
    if (r.content.size() != uncompressed)
        return r.problem = "uncompressed size", r;
    if ((u32)crc32(0, r.content.data(), (uInt)r.content.size()) != r.crc)
        return r.problem = "crc", r;
    return r;
}

// DOS date and time of a file's modification time, in local time.
inline u32 dos_time_of_file(const std::wstring& path)
{
    // Returns 0 when the attributes can't be read. DOS time counts in steps of two seconds, so
    // nearby times can compare equal.
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return 0;
    FILETIME local;
    FileTimeToLocalFileTime(&data.ftLastWriteTime, &local);
    WORD date = 0, time = 0;
    FileTimeToDosDateTime(&local, &date, &time);
    return (u32)date << 16 | time;
}
