#pragma once
// Small text functions shared by the windows, the log and the file naming.
// Texts are narrow (UTF-8) unless stated. Every formatter writes into a
// caller's buffer of a given size, cuts what does not fit (always ending the
// text with a zero when size > 0) and returns the length written.
#include "foundation/types.h"

// Compact number: "0" (or "-" with dash) for zero; k/M/B suffixes from 10000
// up. A negative precision -q selects q significant digits below 1.
// Non-finite values count as zero.
u32 text_format_number(f32 value, char* buffer, u32 size, int dash, i32 precision);
// "%dB", "%dkB" or "%dMB"; below one byte "0B" (or "-" with dash).
u32 text_format_size(f32 bytes, char* buffer, u32 size, int dash);
// Days, hours, minutes and seconds ("1h02m05.00s"). unit_limit > 0 writes
// at most that many of days, hours and minutes and shortens zero to "0s"
// (or "-" with dash); whole_seconds drops the hundredths. A negative
// duration is the duration of its magnitude with a leading "-".
u32 text_format_duration(f32 seconds, char* buffer, u32 size, int dash, u32 unit_limit, int whole_seconds);

// A short label of a name: for no name the number, for one word its first
// characters, for several words their first characters, in each case while
// fewer than width characters were taken (a multi-byte character counts 2).
// Never writes more than size bytes.
u32 text_abbreviate(char* buffer, u32 size, const char* name, u32 number, u32 width);

// Bytes of the next word: up to a space (counted), a line feed, the end, or
// a colour tag ("</c>" or "<c=#rrggbb>").
u32 text_word_length(const char* text);
// 1 when the first n bytes hold no terminating zero.
int text_has_length(const char* text, u32 n);
void text_replace_char(char* text, char from, char to);
void text_remove_char(char* text, char removed);
// Removes every < > : " / \ | ? * in place.
void text_sanitize_filename(char* text);
void text_sanitize_filename_wide(wchar_t* text);

// Lower-cases the ASCII letters in place; returns the byte length.
u32 text_utf8_lower(char* text);
// Length of the UTF-8 sequence starting here; 1 for an invalid byte.
u32 text_utf8_char_length(const char* at);
// Bytes taken by the first n characters (stops at the end of the text).
u32 text_utf8_prefix_bytes(const char* text, u32 n);
// Bytes of the whole characters of text that fit in limit bytes (a cut that
// never splits a character).
u32 text_utf8_bytes_within(const char* text, u32 limit);
// Copies into out (size bytes, size > 0) the whole characters of text that
// fit before the terminator; never splits a character.
void text_copy_utf8_within(char* out, u32 size, const char* text);
// The value of one hexadecimal digit of either case, -1 for any other character.
int text_hex_digit(char c);

f32 distance3(const f32* a, const f32* b);
