#pragma once
// A one-entry zip archive writer for combat logs: a thin layer over minizip's
// writer (local header, data, central directory entry, end record) and
// zlib's raw deflate and CRC-32. The result is a standard zip archive that
// any unzip reads.
#include <cstdio>
#include "foundation/types.h"

// Result codes of the entry calls (0 = success).
enum {
    ZIP_ERR_NO_ARCHIVE = -1,
    ZIP_ERR_NO_ENTRY_NAME = -2,
    ZIP_ERR_STAT_FAILED = -3,
    ZIP_ERR_NOT_WRITING = -4,
    ZIP_ERR_COMPRESSED_FLAG = -5,
    ZIP_ERR_NEEDS_ZIP64 = -6,
    ZIP_ERR_HEADER_SPACE = -7,
    ZIP_ERR_WRITE_DATA = -8,
    ZIP_ERR_COMPRESSOR_SETUP = -9,
    ZIP_ERR_FINALISE = -10, // the central directory or end record could not be written
    ZIP_ERR_COMPRESSOR = -12,
    ZIP_ERR_BUILD_HEADER = -13,
    ZIP_ERR_WRITE_HEADER = -14,
    ZIP_ERR_CENTRAL_ENTRY = -15,
    ZIP_ERR_OPEN_FILE = -16,
};

// The level flag that asks for already-compressed data, which this writer
// does not take.
enum { ZIP_LEVEL_COMPRESSED_DATA_FLAG = 0x400 };

struct ZipArchive {
    void* writer; // minizip's archive state; it also holds the deflate stream of the entry
    u32 level;
    // The current entry.
    char* entry_name; // UTF-8, '\\' turned into '/'
    u32 entry_index;
    u64 uncompressed_size;
    u64 compressed_size;
    u32 crc32;
    u64 data_offset;
    u64 local_header_offset;
    u32 method; // 0 stored, 8 deflate
    u32 external_attributes;
    i64 entry_time; // Unix seconds
    u32 entry_in_writer; // minizip has written the entry's local header
    u32 entry_count;
    FILE* file; // the archive file
};

// path: UTF-8. level < 0 means 6. mode: 'w' (create); the letters that open an
// existing archive are not supported. Null on failure.
ZipArchive* zip_archive_open(const char* path, int level, char mode);
int zip_entry_begin(ZipArchive* archive, const char* entry_name);
int zip_entry_add_file(ZipArchive* archive, const char* path);
int zip_entry_write_chunk(ZipArchive* archive, const void* bytes, u64 length);
int zip_entry_end(ZipArchive* archive);
// Writes the central directory and end record and frees the archive. 0 when
// the archive on disk is complete, else a negative code (the record is freed
// in every case; null gives ZIP_ERR_NO_ARCHIVE).
int zip_archive_close(ZipArchive* archive);
// A zero-filled copy of n + 1 bytes of the first n bytes of text (up to its
// terminator) with every old_char replaced by new_char; null when out of memory.
char* zip_name_replace_char(const char* text, u64 n, char old_char, char new_char);
