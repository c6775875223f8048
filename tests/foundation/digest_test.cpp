/*
 * Checks the checksum, digest, Base64 and random-number functions against known values and drives
 * their failure paths. Input mostly comes from pattern(), which yields the same bytes on each run,
 * and write_file() puts bytes on disk for the functions that take a path. The digest, encode and
 * decode functions hand out heap blocks through a pointer argument, and the tests give those back
 * with heap_free. A failed digest or decode shows as a result of 0.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>
#include <string>
#include <thread>
#include <vector>
#include "foundation/digest.h"
#include "foundation/heap.h"

namespace {

// The process id keeps test processes that run at the same time from overwriting each other's
// files. GetTempPathW ends its result with a backslash, so the name can follow directly.
std::wstring temp_file(const wchar_t* name)
{
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    return std::wstring(dir) + L"ostrel_digest_" + std::to_wstring(GetCurrentProcessId()) + L"_" + name;
}

// CREATE_ALWAYS empties an existing file, so one left over from an earlier run adds nothing to the
// new content.
std::wstring write_file(const wchar_t* name, const std::vector<u8>& bytes)
{
    std::wstring path = temp_file(name);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    if (!bytes.empty())
        WriteFile(h, bytes.data(), (DWORD)bytes.size(), &written, nullptr);
    CloseHandle(h);
    return path;
}

// The factor is odd, so the bytes take all 256 values before they repeat: 7, 38, 69 and so on,
// with element 9 wrapping from 286 to 30.
std::vector<u8> pattern(u32 n)
{
    std::vector<u8> v(n);
    for (u32 i = 0; i < n; i++)
        v[i] = (u8)(i * 31 + 7);
    return v;
}

TEST(Crc, BitwiseVectors)
{
    const u8 zero = 0;
    EXPECT_EQ(crc32_bitwise(nullptr, 0, CRC_CASTAGNOLI_REVERSED), 0xFFFFFFFFu);
    // A zero byte fed into a register of 0 leaves it 0, so the result equals that of empty input:
    // only the final inversion shows.
    EXPECT_EQ(crc32_bitwise(&zero, 1, CRC_CASTAGNOLI_REVERSED), 0xFFFFFFFFu);
    // Not the standard CRC-32C check value 0xE3069283: the register starts at 0.
    EXPECT_EQ(crc32_bitwise("123456789", 9, CRC_CASTAGNOLI_REVERSED), 0xA71C05DFu);
}

TEST(Crc, FileFingerprintWorksInWholeBlocks)
{
    // 1000 bytes are hashed as one 1024-byte block with 24 zero bytes; 1500
    // bytes as two blocks, the second padded with the first block's tail.
    std::wstring a = write_file(L"a", pattern(1000)), b = write_file(L"b", pattern(1000));
    std::wstring c = write_file(L"c", pattern(1500));
    EXPECT_EQ(file_crc32c(a.c_str(), CRC_CASTAGNOLI_REVERSED), 0xF83B329Eu);
    // Files a and b differ in name only, so equal values show that the path plays no part in the
    // fingerprint.
    EXPECT_EQ(file_crc32c(b.c_str(), CRC_CASTAGNOLI_REVERSED), 0xF83B329Eu);
    // The second block has 476 bytes of its own; bytes 476 to 1023 of the first block stay in
    // place behind them.
    EXPECT_EQ(file_crc32c(c.c_str(), CRC_CASTAGNOLI_REVERSED), 0x4C910892u);
    EXPECT_EQ(file_crc32c(temp_file(L"missing").c_str(), CRC_CASTAGNOLI_REVERSED), 0u);
    EXPECT_NE(file_crc32c(nullptr, CRC_CASTAGNOLI_REVERSED), 0u) << "the process's executable";
    for (auto& p : { a, b, c })
        DeleteFileW(p.c_str());
}

TEST(Md5, FileDigestsAsLowerCaseHex)
{
    struct Case {
        std::vector<u8> content;
        const char* digest;
    } cases[] = {
        { {}, "d41d8cd98f00b204e9800998ecf8427e" },
        { { 'a', 'b', 'c' }, "900150983cd24fb0d6963f7d28e17f72" },
        { pattern(3000), "b32692527de03c91ea517449e84c80ed" }, // several read blocks
    };
    for (auto& c : cases) {
        std::wstring path = write_file(L"md5", c.content);
        char* text = nullptr;
        ASSERT_EQ(file_digest_hex(path.c_str(), &text, CALG_MD5), 1);
        EXPECT_STREQ(text, c.digest);
        heap_free(text);
        DeleteFileW(path.c_str());
    }
    // A failed call must leave the caller's pointer alone; a known string shows that it was
    // neither replaced nor cleared.
    char* untouched = (char*)"x";
    EXPECT_EQ(file_digest_hex(temp_file(L"missing").c_str(), &untouched, CALG_MD5), 0);
    EXPECT_STREQ(untouched, "x");
}

TEST(Md5, ReadFailurePartWayFailsTheDigest)
{
    // A pipe whose writer goes away after 3000 bytes: the reads succeed and
    // then fail, which must not give the digest of the part that was read.
    std::wstring name = L"\\\\.\\pipe\\ostrel_digest_" + std::to_wstring(GetCurrentProcessId());
    HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 65536, 65536, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    std::thread writer([pipe] {
        // This waits until the digest call opens the pipe. The 3000 bytes fit the 65536-byte
        // buffer, so the write need not wait for the reader.
        ConnectNamedPipe(pipe, nullptr);
        std::vector<u8> data = pattern(3000);
        DWORD written = 0;
        WriteFile(pipe, data.data(), 3000, &written, nullptr);
        CloseHandle(pipe);
    });
    char* text = nullptr;
    EXPECT_EQ(file_digest_hex(name.c_str(), &text, CALG_MD5), 0);
    EXPECT_EQ(text, nullptr);
    writer.join();
}

TEST(Base64, EncodesOnOneLineAndDecodesBack)
{
    struct Case {
        const char* plain;
        const char* encoded;
    } cases[] = { { "", "" }, { "f", "Zg==" }, { "fo", "Zm8=" }, { "foo", "Zm9v" }, { "foobar", "Zm9vYmFy" } };
    for (auto& c : cases) {
        char* text = nullptr;
        EXPECT_EQ(base64_encode(&text, c.plain, (u32)strlen(c.plain)), strlen(c.encoded));
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.encoded);
        heap_free(text);
    }
    std::vector<u8> long_input = pattern(5000);
    char* text = nullptr;
    u32 length = base64_encode(&text, long_input.data(), 5000);
    // (5000 + 2) / 3 gives 1667 groups, the last one padded, so 6668 characters.
    EXPECT_EQ(length, 4 * ((5000 + 2) / 3));
    EXPECT_EQ(strpbrk(text, "\r\n"), nullptr);
    u8* decoded = nullptr;
    // A null output pointer and a size of 0 make the decoder allocate the block, which the caller
    // must free.
    ASSERT_EQ(base64_decode(&decoded, text, 0), 5000u);
    EXPECT_EQ(memcmp(decoded, long_input.data(), 5000), 0);
    heap_free(decoded);
    heap_free(text);
}

TEST(Base64, DecodeCases)
{
    u8 buffer[8] = { 1, 1, 1, 1, 1, 1, 1, 1 };
    // A non-null pointer makes the decoder fill the caller's buffer, whose size is the third
    // argument. The ones in it show that both zero bytes were really written.
    u8* into = buffer;
    EXPECT_EQ(base64_decode(&into, "AAA=", sizeof buffer), 2u);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[1], 0);
    // The text stands for 12 bytes and only 4 are offered.
    EXPECT_EQ(base64_decode(&into, "Zm9vYmFyZm9vYmFy", 4), 0u) << "does not fit";

    u8* fresh = nullptr;
    EXPECT_EQ(base64_decode(&fresh, "AAA=", 0), 2u);
    ASSERT_NE(fresh, nullptr);
    EXPECT_GE(HeapSize(GetProcessHeap(), 0, fresh), 4u);
    heap_free(fresh);

    for (const char* bad : { "", "@@@@", "Zm9v!" }) {
        u8* out = nullptr;
        EXPECT_EQ(base64_decode(&out, bad, 0), 0u) << bad;
        heap_free(out);
    }
}

// The generator keeps its state between calls, so these numbers hold only while this test makes
// the first draws from it.
TEST(Random, XorshiftSequenceAndFloatRange)
{
    // Marsaglia's generator from its published start state.
    EXPECT_EQ(random_xorshift96(), 1588437975u);
    EXPECT_EQ(random_xorshift96(), 2268752316u);
    EXPECT_EQ(random_xorshift96(), 3071397075u);
    f32 lowest = 1, highest = 0;
    for (int i = 0; i < 200000; i++) {
        f32 r = random_float(0, 1);
        lowest = r < lowest ? r : lowest;
        highest = r > highest ? r : highest;
    }
    EXPECT_GE(lowest, 0.0f);
    // As an f32 the draw 0xFFFFFFFF rounds up to 4294967296, so plain scaling could give exactly
    // 1.0; the upper end must stay out.
    EXPECT_LT(highest, 1.0f);
    EXPECT_GT(highest, 0.99f);
}

} // namespace
