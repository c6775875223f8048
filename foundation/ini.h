#pragma once
// Access to profile (".ini") files through the system's profile functions.
// Texts handed in and out are UTF-8; the file itself is read and written as
// UTF-16 (see ini_file_create and ini_write_wide).
#include "foundation/types.h"

// Signed 64-bit, automatic base ("0x.." hexadecimal, "0.." octal); parsing
// stops at the first other character and no digits give 0. A missing key
// gives the default.
i64 ini_read_int(const wchar_t* section, const wchar_t* key, i64 default_value, const wchar_t* file);
// A new UTF-8 text (counted heap block, the caller frees it), never null
// unless out of memory; however long the stored value is, all of it is read.
char* ini_read_str(const wchar_t* section, const wchar_t* key, const wchar_t* default_text, const wchar_t* file);
// Like ini_read_str, but into a wide buffer of `capacity` characters; returns
// the length read, or -1 (buffer left empty) when the stored value does not fit.
i32 ini_read_wide(const wchar_t* section, const wchar_t* key, const wchar_t* default_text, wchar_t* buffer, u32 capacity,
                  const wchar_t* file);
int ini_write_int(const wchar_t* section, const wchar_t* key, i64 value, const wchar_t* file);
int ini_write_str(const wchar_t* section, const wchar_t* key, const char* utf8_text, const wchar_t* file);
// Any text: before a text that the ANSI code page cannot hold is written into
// a file without a byte-order mark (hand-written, older or empty), the file is
// converted to UTF-16 with its content kept (ini_file_make_unicode); files
// whose texts all fit are left as they are.
int ini_write_wide(const wchar_t* section, const wchar_t* key, const wchar_t* text, const wchar_t* file);
int ini_delete_section(const wchar_t* section, const wchar_t* file);

// Creates an empty settings file marked as UTF-16 (byte-order mark) when none
// exists: the profile functions write a file they create themselves in the
// ANSI code page, which would lose every other character. 1 when the file
// exists afterwards; 0 with CreateFileW's error as the last error otherwise
// (a folder of that name included).
int ini_file_create(const wchar_t* file);

// 1 when the ANSI code page holds every character of the text exactly.
int ini_text_fits_ansi(const wchar_t* text);
// Makes the file UTF-16 (byte-order mark) unless it has a byte-order mark
// already: its content is read as the profile functions read it and written
// back in UTF-16 through a file beside it that then takes its place. A missing
// file is created as ini_file_create does. 1 on success; on failure the file
// is left as it was and an error line is logged.
int ini_file_make_unicode(const wchar_t* file);

// UTF-8 <-> UTF-16 in counted heap blocks (null on failure; the caller frees).
wchar_t* utf8_to_wide(const char* text);
char* wide_to_utf8(const wchar_t* text);
