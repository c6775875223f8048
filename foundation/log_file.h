#pragma once
// The log file "ostrel.log": one line per report, stamped with the local time
// to the millisecond, each line written with a single WriteFile so that lines
// of different threads never interleave. Texts are narrow and written as is.
#include <cstdio>
#include "foundation/types.h"

#define LOG_PRINTF(fmt_index, first_arg) __attribute__((format(gnu_printf, fmt_index, first_arg)))

// Writes one line (time prefix unless plain). Returns 0 when nothing was
// written (no log file, or the write failed).
int logfile_write_line(const char* text, int plain);
// Formats and writes one line; the formatted length + 1, or 0 when the format
// failed and nothing was written.
int logfile_printf(const char* format, ...) LOG_PRINTF(1, 2);
int logfile_printf_plain(const char* format, ...) LOG_PRINTF(1, 2);

// Formats now and writes later, stamped with the time of writing: delay 0 on
// the worker thread in the order of posting, otherwise on a one-shot timer due
// max(delay, min_timer_delay) ms. Returns the formatted length + 1, or 0 when
// the format failed or nothing could be scheduled (the worker not running, no
// timer); then nothing is kept. Lines still waiting when the log file closes
// are written out first.
int logfile_printf_later(u32 delay_ms, const char* format, ...) LOG_PRINTF(2, 3);
// The worker item and timer routine of a deferred line: writes it (unless the
// close already did), then frees it.
void logfile_write_later_callback(void* deferred_line);
// Deferred lines not yet released (written or not).
u32 logfile_deferred_pending();

// The system's text for an error code without line breaks and full stops.
// Each thread keeps its last ERROR_TEXT_KEPT texts (up to 511 bytes each), so
// that several calls can share one log line; a text is valid until that many
// further calls on the same thread, and goes when the thread ends.
enum { ERROR_TEXT_KEPT = 4 };
const char* error_text(u32 code);
// The same from the message table of an already loaded module ("winhttp.dll").
const char* error_text_from(u32 code, const char* module_name);

// fwrite that logs a short write ("error: fwrite failed, ...") and then
// returns 0; otherwise the number of items written.
u64 fwrite_checked(const void* data, u64 item_size, u64 count, FILE* stream);

// Formats the local time now; with `milliseconds`, appends ".%03d" when there
// is room. Returns the length written.
u32 text_local_time(char* buffer, u32 size, const char* strftime_format, int milliseconds);

// Opens the log file for this run (an empty file each time); 0 on failure.
// Every line goes to the end of the file, and others may open it for reading
// and writing meanwhile, so that a second copy of the system in the process
// can add its lines without either overwriting the other's.
int logfile_open(const wchar_t* path);
// The same for a copy that only adds to a log another copy keeps: the file is
// opened (or made) and never emptied.
int logfile_open_append(const wchar_t* path);
// Writes out the deferred lines still waiting, then flushes and closes the file.
void logfile_close();
