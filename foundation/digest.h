#pragma once
// Checksums, file digests, base64 and the two small random sources.
#include "foundation/types.h"

enum : u32 { CRC_CASTAGNOLI_REVERSED = 0x82F63B78 };

// The register starts at 0 (not all ones) and the result is its complement,
// so no bytes and a single zero byte both give 0xFFFFFFFF.
u32 crc32_bitwise(const void* data, u64 length, u32 polynomial);
// A fingerprint of a file (null: the process's executable) for log lines,
// made in 1024-byte blocks (the last one padded with what the buffer held);
// 0 when the file cannot be opened.
u32 file_crc32c(const wchar_t* path, u32 polynomial);
// The digest (CryptoAPI algorithm id, CALG_MD5 everywhere) of the whole file
// (null: the process's executable) as a new lower-case hex text in a counted
// heap block. 1 on success; 0, with nothing stored, when any step fails or
// the file could not be read to its end.
int file_digest_hex(const wchar_t* path, char** out_text, u32 algorithm);

// One-line base64 text of the bytes in a counted heap block stored in
// *out_text; returns its length (an empty input gives ""), or 0 with null
// stored when the encoding failed.
u32 base64_encode(char** out_text, const void* bytes, u32 length);
// Decodes into *out (a buffer of `capacity` bytes), or, when *out is null,
// into a new counted heap block stored there (at least 4 bytes; the caller
// frees it). Returns the number of bytes decoded; 0 for a text that is not
// base64 or that does not fit.
u32 base64_decode(u8** out, const char* text, u32 capacity);

// Seeds the runtime's generator from the millisecond clock and stirs the
// first word of the xorshift state with it; once at module attach.
void random_seed();
// Marsaglia's xorshift generator (period 2^96 - 1); one caller, no lock.
u32 random_xorshift96();
// a <= result < b, from the runtime's rand.
f32 random_float(f32 low, f32 high);
