#include "foundation/log_file.h"
#include <windows.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include "foundation/heap.h"
#include "host/main_state.h"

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

LOG_PRINTF(2, 0) static int logfile_vprintf(int plain, const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0)
        return 0;
    char* text = (char*)heap_alloc((u64)length + 1);
    vsnprintf(text, (size_t)length + 1, format, args);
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

int logfile_open(const wchar_t* path)
{
    HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    main_state_get()->log_file = file;
    return file != INVALID_HANDLE_VALUE;
}

void logfile_close()
{
    MainState* ms = main_state_get();
    HANDLE file = ms->log_file;
    ms->log_file = INVALID_HANDLE_VALUE;
    if (file && file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
}
