/*
 * Computes checksums and hex digests of files, converts between bytes and base64 text, and
 * supplies pseudo-random numbers. The CRC is worked out bit by bit here, while digests and base64
 * go through the Windows crypto API. Both file functions share one opener, and new text is handed
 * over in heap_alloc blocks through an out pointer. random_seed sets up two separate generators:
 * the C library's rand, which random_float draws on, and the three-word state of
 * random_xorshift96.
 */
#include "foundation/digest.h"
#include <windows.h>
#include <wincrypt.h>
#include <mmsystem.h>
#include <cstdlib>
#include "foundation/heap.h"

// Works from the lowest bit up, so the polynomial must be given in bit-reversed form. From crc 0,
// the byte 0x80 shifts down to 1 in seven steps and the eighth leaves exactly the polynomial.
static u32 crc_step(u32 crc, const u8* bytes, u64 length, u32 polynomial)
{
    for (u64 i = 0; i < length; i++) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 1) ? (crc >> 1) ^ polynomial : crc >> 1;
    }
    return crc;
}

// Starts from 0 rather than all ones, so results differ from the common CRC-32 even with its
// polynomial; empty input gives 0xFFFFFFFF.
u32 crc32_bitwise(const void* data, u64 length, u32 polynomial)
{
    return ~crc_step(0, (const u8*)data, length, polynomial);
}

// A null path means the executable of the running process.
static HANDLE open_for_reading(const wchar_t* path)
{
    wchar_t own[MAX_PATH];
    if (!path) {
        DWORD n = GetModuleFileNameW(nullptr, own, MAX_PATH);
        // A full count means the path was cut short, and a cut path could name another file.
        if (!n || n >= MAX_PATH)
            return INVALID_HANDLE_VALUE;
        path = own;
    }
    return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

u32 file_crc32c(const wchar_t* path, u32 polynomial)
{
    HANDLE file = open_for_reading(path);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    // The value is only ever printed; its block-wise form (whole blocks, a
    // complement before each read) is kept so that printed values stay
    // comparable between builds.
    u8 buffer[1024] = {};
    u32 crc = 0;
    for (;;) {
        DWORD got = 0;
        BOOL ok = ReadFile(file, buffer, sizeof buffer, &got, nullptr);
        // Runs before the end test, so the last, empty read supplies the closing complement. An
        // empty file thus gives 0xFFFFFFFF, while one that cannot be opened gives 0.
        crc = ~crc;
        if (!ok || !got)
            break;
        // Takes the whole buffer even after a short read: for a 1500-byte file, the second pass
        // covers 476 new bytes and 548 left from the first.
        crc = crc_step(crc, buffer, sizeof buffer, polynomial);
    }
    CloseHandle(file);
    return crc;
}

static char* hex_text(const u8* bytes, u32 size)
{
    static const char digits[] = "0123456789abcdef";
    auto* text = (char*)heap_alloc(2 * (u64)size + 2);
    if (!text)
        return nullptr;
    for (u32 i = 0; i < size; i++) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 15];
    }
    text[2 * size] = 0;
    return text;
}

// Hashes the whole file; a failed read, or an end before the size the file
// had when opened, fails the digest instead of describing part of the file.
static int hash_file(HCRYPTHASH hash, HANDLE file)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size))
        size.QuadPart = -1; // not a disk file: only a failed read tells
    u8 buffer[1024];
    u64 total = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr))
            return 0;
        if (!got)
            break;
        if (!CryptHashData(hash, buffer, got, 0))
            return 0;
        total += got;
    }
    return size.QuadPart < 0 || total == (u64)size.QuadPart;
}

// Returns 1 and sets *out_text only when every step succeeds; otherwise *out_text is untouched.
int file_digest_hex(const wchar_t* path, char** out_text, u32 algorithm)
{
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        return 0;
    int result = 0;
    HCRYPTHASH hash = 0;
    HANDLE file = open_for_reading(path);
    if (file != INVALID_HANDLE_VALUE && CryptCreateHash(provider, algorithm, 0, 0, &hash) && hash_file(hash, file)) {
        DWORD hash_size = 0, field = sizeof hash_size;
        u8 value[64];
        if (CryptGetHashParam(hash, HP_HASHSIZE, (BYTE*)&hash_size, &field, 0) && hash_size <= sizeof value) {
            field = hash_size;
            if (CryptGetHashParam(hash, HP_HASHVAL, value, &field, 0)) {
                char* text = hex_text(value, field);
                if (text) {
                    *out_text = text;
                    result = 1;
                }
            }
        }
    }
    // Failures above fall through to here, and the hash must go before its provider.
    if (hash)
        CryptDestroyHash(hash);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    CryptReleaseContext(provider, 0);
    return result;
}

u32 base64_encode(char** out_text, const void* bytes, u32 length)
{
    *out_text = nullptr;
    if (!length) {
        *out_text = (char*)heap_alloc(4);
        return 0;
    }
    DWORD size = 0;
    if (!CryptBinaryToStringA((const BYTE*)bytes, length, CRYPT_STRING_BASE64, nullptr, &size))
        return 0;
    auto* text = (char*)heap_alloc((u64)size + 2);
    if (!text)
        return 0;
    DWORD written = size + 1;
    if (!CryptBinaryToStringA((const BYTE*)bytes, length, CRYPT_STRING_BASE64, text, &written)) {
        heap_free(text);
        return 0;
    }
    // The system breaks the text into lines; a settings value is one line.
    u32 kept = 0;
    // Compacts in place, as kept never passes i: "YWJj\r\n" becomes "YWJj" and 4 is returned.
    for (u32 i = 0; text[i]; i++)
        if (text[i] != '\r' && text[i] != '\n')
            text[kept++] = text[i];
    text[kept] = 0;
    *out_text = text;
    return kept;
}

// Decodes into *out when it is set, with room for capacity bytes; when it is null, allocates a
// block and ignores the given capacity.
u32 base64_decode(u8** out, const char* text, u32 capacity)
{
    if (!text || !text[0])
        return 0;
    u8* buffer = *out;
    if (!buffer) {
        DWORD needed = 0;
        if (!CryptStringToBinaryA(text, 0, CRYPT_STRING_BASE64, nullptr, &needed, nullptr, nullptr))
            return 0;
        buffer = (u8*)heap_alloc(needed < 4 ? 4 : needed);
        if (!buffer)
            return 0;
        *out = buffer;
        // The block is already in *out, so the caller owns it even if the decode below fails.
        capacity = needed;
    }
    DWORD size = capacity;
    if (!CryptStringToBinaryA(text, 0, CRYPT_STRING_BASE64, buffer, &size, nullptr, nullptr))
        return 0;
    return size;
}

static u32 xorshift_x = 123456789, xorshift_y = 362436069, xorshift_z = 521288629;

void random_seed()
{
    srand(timeGetTime());
    // Each half of x gets its own rand draw, since one yields only 15 bits.
    u32 low = (xorshift_x + (u32)rand()) & 0xFFFF;
    u32 high = ((xorshift_x >> 16) + (u32)rand()) & 0xFFFF;
    xorshift_x = (high << 16) | low;
}

u32 random_xorshift96()
{
    u32 t = xorshift_x ^ (xorshift_x << 16);
    t ^= t >> 5;
    t ^= t << 1;
    xorshift_x = xorshift_y;
    xorshift_y = xorshift_z;
    // x and y already hold the old y and z here, so the shift must come first.
    xorshift_z = t ^ xorshift_x ^ xorshift_y;
    return xorshift_z;
}

f32 random_float(f32 low, f32 high)
{
    // rand gives at most 32767, so the fraction stays below 1; a draw of 16384 between 2 and 4
    // gives 3.
    return low + (high - low) * (f32)rand() / 32768.0f;
}
