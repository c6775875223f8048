#pragma once
// The log file "ostrel.log": one line per report, stamped with the local time
// to the millisecond, each line written with a single WriteFile so that lines
// of different threads never interleave. Texts are narrow and written as is.
#include "foundation/types.h"

#define LOG_PRINTF(fmt_index, first_arg) __attribute__((format(gnu_printf, fmt_index, first_arg)))

// Writes one line (time prefix unless plain). Returns 0 when nothing was
// written (no log file, or the write failed).
int logfile_write_line(const char* text, int plain);
// Formats and writes one line; the formatted length + 1, or 0 when the format
// failed and nothing was written.
int logfile_printf(const char* format, ...) LOG_PRINTF(1, 2);
int logfile_printf_plain(const char* format, ...) LOG_PRINTF(1, 2);

// Formats the local time now; with `milliseconds`, appends ".%03d" when there
// is room. Returns the length written.
u32 text_local_time(char* buffer, u32 size, const char* strftime_format, int milliseconds);

// Opens the log file for this run (an empty file each time); 0 on failure.
int logfile_open(const wchar_t* path);
void logfile_close();
