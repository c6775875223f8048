#include "foundation/log_file.h"
#include <windows.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cerrno>
#include "foundation/heap.h"
#include "foundation/timer.h"
#include "foundation/worker.h"
#include "foundation/main_state.h"

u32 text_local_time(char* buffer, u32 size, const char* strftime_format, int milliseconds)
{
    SYSTEMTIME st;
    GetSystemTime(&st);
    FILETIME ft;
    SystemTimeToFileTime(&st, &ft);
    u64 ticks = ((u64)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
    time_t seconds = (time_t)(ticks / 10000000ull - 11644473600ull);
    struct tm local;
    if (localtime_s(&local, &seconds) != 0)
        return 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    u32 length = (u32)strftime(buffer, size, strftime_format, &local);
#pragma GCC diagnostic pop
    if (length == 0)
        return 0;
    if (milliseconds && length + 5 <= size)
        length += (u32)snprintf(buffer + length, size - length, ".%03d", st.wMilliseconds);
    return length;
}

int logfile_write_line(const char* text, int plain)
{
    char stamp[384];
    u32 stamp_length = plain ? 0 : text_local_time(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", 1);
    u64 text_length = strlen(text);
    char* line = (char*)heap_alloc(stamp_length + text_length + 6);
    u64 at = 0;
    if (stamp_length) {
        memcpy(line, stamp, stamp_length);
        memcpy(line + stamp_length, ": ", 2);
        at = stamp_length + 2;
    }
    memcpy(line + at, text, text_length);
    at += text_length;
    if (text_length == 0 || text[text_length - 1] != '\n')
        line[at++] = '\n';
    HANDLE file = main_state_get()->log_file;
    DWORD written = 0;
    int ok = file && file != INVALID_HANDLE_VALUE && WriteFile(file, line, (DWORD)at, &written, nullptr) && written == at;
    heap_free(line);
    return ok;
}

// Formats into a counted buffer of exactly the needed size; null when the
// format fails.
LOG_PRINTF(1, 0) static char* text_vformat(const char* format, va_list args, int* length_out)
{
    va_list copy;
    va_copy(copy, args);
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0)
        return nullptr;
    char* text = (char*)heap_alloc((u64)length + 1);
    if (!text)
        return nullptr;
    vsnprintf(text, (size_t)length + 1, format, args);
    *length_out = length;
    return text;
}

LOG_PRINTF(2, 0) static int logfile_vprintf(int plain, const char* format, va_list args)
{
    int length;
    char* text = text_vformat(format, args, &length);
    if (!text)
        return 0;
    logfile_write_line(text, plain);
    heap_free(text);
    return length + 1;
}

int logfile_printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = logfile_vprintf(0, format, args);
    va_end(args);
    return result;
}

int logfile_printf_plain(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = logfile_vprintf(1, format, args);
    va_end(args);
    return result;
}

// Deferred lines stay linked here, oldest first, until released, so that the
// close can write out those still waiting. `written` is claimed by whichever of
// the routine and the close comes first.
struct DeferredLogLine {
    DeferredLogLine* older;
    DeferredLogLine* newer;
    char* text;
    u32 written;
};

static SRWLOCK deferred_lock = SRWLOCK_INIT;
static DeferredLogLine* deferred_oldest;
static DeferredLogLine* deferred_newest;
static u32 deferred_count;

static void deferred_link(DeferredLogLine* line)
{
    AcquireSRWLockExclusive(&deferred_lock);
    line->older = deferred_newest;
    if (deferred_newest)
        deferred_newest->newer = line;
    else
        deferred_oldest = line;
    deferred_newest = line;
    deferred_count++;
    ReleaseSRWLockExclusive(&deferred_lock);
}

// Unlinks the line and, when `write` is set and the close has not written it
// yet, writes it. The write happens under the lock, so that a close cannot
// slip between claiming a line and writing it.
static void deferred_release(DeferredLogLine* line, int write)
{
    AcquireSRWLockExclusive(&deferred_lock);
    if (line->older)
        line->older->newer = line->newer;
    else
        deferred_oldest = line->newer;
    if (line->newer)
        line->newer->older = line->older;
    else
        deferred_newest = line->older;
    deferred_count--;
    if (write && !line->written)
        logfile_write_line(line->text, 0);
    line->written = 1;
    ReleaseSRWLockExclusive(&deferred_lock);
    heap_free(line->text);
    heap_free(line);
}

void logfile_write_later_callback(void* deferred_line)
{
    deferred_release((DeferredLogLine*)deferred_line, 1);
}

u32 logfile_deferred_pending()
{
    AcquireSRWLockExclusive(&deferred_lock);
    u32 count = deferred_count;
    ReleaseSRWLockExclusive(&deferred_lock);
    return count;
}

// Writes every line still waiting, oldest first; they stay linked until their
// own routine releases them.
static void deferred_write_waiting()
{
    AcquireSRWLockExclusive(&deferred_lock);
    for (DeferredLogLine* line = deferred_oldest; line; line = line->newer) {
        if (!line->written) {
            line->written = 1;
            logfile_write_line(line->text, 0);
        }
    }
    ReleaseSRWLockExclusive(&deferred_lock);
}

int logfile_printf_later(u32 delay_ms, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int length;
    char* text = text_vformat(format, args, &length);
    va_end(args);
    if (!text)
        return 0;
    auto* line = (DeferredLogLine*)heap_alloc(sizeof(DeferredLogLine));
    if (!line) {
        heap_free(text);
        return 0;
    }
    line->text = text;
    deferred_link(line);
    int scheduled = delay_ms == 0 ? worker_post(logfile_write_later_callback, line) : timer_once(delay_ms, logfile_write_later_callback, line);
    if (!scheduled) {
        deferred_release(line, 0);
        return 0;
    }
    return length + 1;
}

// The kept texts of one thread, reused in turn. They live in the thread's own
// record, which goes when the thread ends: texts kept in blocks of their own
// stayed behind after every thread that had reported an error (each combat-log
// save and each download runs on a thread of its own).
enum { ERROR_TEXT_BYTES = 512 };
struct ErrorTextRing {
    char texts[ERROR_TEXT_KEPT][ERROR_TEXT_BYTES];
    u32 next;
};
static thread_local ErrorTextRing error_text_ring;

static void error_text_strip(char* text)
{
    char* out = text;
    for (char* in = text; *in; in++) {
        if (*in != '\n' && *in != '\r' && *in != '.')
            *out++ = *in;
    }
    *out = 0;
}

static const char* error_text_make(u32 code, const char* module_name)
{
    ErrorTextRing* ring = &error_text_ring;
    char* slot = ring->texts[ring->next];
    ring->next = (ring->next + 1) % ERROR_TEXT_KEPT;
    DWORD flags = FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER;
    HMODULE module = nullptr;
    if (module_name) {
        module = GetModuleHandleA(module_name);
        flags |= FORMAT_MESSAGE_FROM_HMODULE;
    } else {
        flags |= FORMAT_MESSAGE_FROM_SYSTEM;
    }
    char* message = nullptr;
    DWORD length = 0;
    if (!module_name || module)
        length = FormatMessageA(flags, module, code, 0x400, (LPSTR)&message, 0, nullptr);
    DWORD error = GetLastError();
    if (length && message) {
        snprintf(slot, ERROR_TEXT_BYTES, "%s", message);
        LocalFree(message);
        error_text_strip(slot);
        return slot;
    }
    if (message)
        LocalFree(message);
    if (module_name)
        snprintf(slot, ERROR_TEXT_BYTES, "formatmessage (from %s) failed: %u", module_name, (unsigned)error);
    else
        snprintf(slot, ERROR_TEXT_BYTES, "formatmessage failed: %u", (unsigned)error);
    return slot;
}

const char* error_text(u32 code)
{
    return error_text_make(code, nullptr);
}

const char* error_text_from(u32 code, const char* module_name)
{
    return error_text_make(code, module_name);
}

u64 fwrite_checked(const void* data, u64 item_size, u64 count, FILE* stream)
{
    u64 written = fwrite(data, (size_t)item_size, (size_t)count, stream);
    if (written < count) {
        int error = errno;
        logfile_printf("error: fwrite failed, error %d (%s)", error, strerror(error));
        return 0;
    }
    return written;
}

// Append access without write access: the system puts every write at the
// end of the file, whoever else wrote there meanwhile.
static HANDLE open_for_appending(const wchar_t* path)
{
    return CreateFileW(path, GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

int logfile_open(const wchar_t* path)
{
    HANDLE emptied = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (emptied == INVALID_HANDLE_VALUE) {
        main_state_get()->log_file = INVALID_HANDLE_VALUE;
        return 0;
    }
    CloseHandle(emptied);
    return logfile_open_append(path);
}

int logfile_open_append(const wchar_t* path)
{
    HANDLE file = open_for_appending(path);
    main_state_get()->log_file = file;
    return file != INVALID_HANDLE_VALUE;
}

void logfile_close()
{
    deferred_write_waiting();
    MainState* ms = main_state_get();
    HANDLE file = ms->log_file;
    ms->log_file = INVALID_HANDLE_VALUE;
    if (file && file != INVALID_HANDLE_VALUE) {
        FlushFileBuffers(file);
        CloseHandle(file);
    }
}
