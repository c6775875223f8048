/*
 * Reads and writes settings in profile files through the Windows profile functions, converting
 * between the wide texts those take and the UTF-8 used by callers. Text reads fetch the whole
 * value into a heap block first, then convert it or copy it out. Text writes end in
 * ini_write_wide, which has the file converted to UTF-16 before storing a text the ANSI code page
 * cannot hold. That order matters, because the profile functions write in the encoding the file
 * already has.
 */
#include "foundation/ini.h"
#include <windows.h>
#include <cstdio>
#include <cwchar>
#include "foundation/heap.h"
#include "foundation/log_file.h"

i64 ini_read_int(const wchar_t* section, const wchar_t* key, i64 default_value, const wchar_t* file)
{
    // The default travels as text, so a stored value and a missing key take the same parse: -5
    // becomes "-5" and comes back as -5.
    wchar_t default_text[32];
    swprintf(default_text, 32, L"%lld", (long long)default_value);
    wchar_t text[64];
    GetPrivateProfileStringW(section, key, default_text, text, 64, file);
    return (i64)wcstoll(text, nullptr, 0);
}

// The whole stored value in a counted wide block: the buffer grows until the
// profile function no longer reports that it cut the value.
static wchar_t* read_whole_value(const wchar_t* section, const wchar_t* key, const wchar_t* default_text,
                                 const wchar_t* file)
{
    for (u32 capacity = 4096;; capacity *= 2) {
        auto* buffer = (wchar_t*)heap_alloc((u64)capacity * sizeof(wchar_t));
        if (!buffer)
            return nullptr;
        DWORD length = GetPrivateProfileStringW(section, key, default_text, buffer, capacity, file);
        // A cut value is reported as capacity - 1, so a value of exactly 4095 characters also
        // takes a second round with 8192. At 2^26 characters the buffer is returned as it is,
        // which bounds the loop.
        if (length < capacity - 1 || capacity >= (1u << 26))
            return buffer;
        heap_free(buffer);
    }
}

char* ini_read_str(const wchar_t* section, const wchar_t* key, const wchar_t* default_text, const wchar_t* file)
{
    wchar_t* wide = read_whole_value(section, key, default_text, file);
    if (!wide)
        return nullptr;
    char* text = wide_to_utf8(wide);
    heap_free(wide);
    return text;
}

i32 ini_read_wide(const wchar_t* section, const wchar_t* key, const wchar_t* default_text, wchar_t* buffer, u32 capacity,
                  const wchar_t* file)
{
    if (!capacity)
        return -1;
    // Emptied before anything can fail, so every later -1 leaves a terminated, empty text.
    buffer[0] = 0;
    wchar_t* wide = read_whole_value(section, key, default_text, file);
    if (!wide)
        return -1;
    size_t length = wcslen(wide);
    i32 result = -1;
    // Strictly less, to leave room for the terminator: a capacity of 8 takes 7 characters, while 8
    // characters give -1 and are not cut.
    if (length < capacity) {
        memcpy(buffer, wide, (length + 1) * sizeof(wchar_t));
        result = (i32)length;
    }
    heap_free(wide);
    return result;
}

int ini_write_int(const wchar_t* section, const wchar_t* key, i64 value, const wchar_t* file)
{
    wchar_t text[32];
    swprintf(text, 32, L"%lld", (long long)value);
    return WritePrivateProfileStringW(section, key, text, file);
}

int ini_write_str(const wchar_t* section, const wchar_t* key, const char* utf8_text, const wchar_t* file)
{
    // A null text is replaced here, since a null reaching ini_write_wide would delete the key.
    wchar_t* wide = utf8_to_wide(utf8_text ? utf8_text : "");
    if (!wide)
        return 0;
    int result = ini_write_wide(section, key, wide, file);
    heap_free(wide);
    return result;
}

int ini_write_wide(const wchar_t* section, const wchar_t* key, const wchar_t* text, const wchar_t* file)
{
    // A null text deletes the key and needs no encoding check. The write goes ahead even when the
    // conversion fails; that failure has been logged by then.
    if (text && !ini_text_fits_ansi(text))
        ini_file_make_unicode(file);
    return WritePrivateProfileStringW(section, key, text, file);
}

int ini_delete_section(const wchar_t* section, const wchar_t* file)
{
    // With a null key the profile function removes the section and all its keys.
    return WritePrivateProfileStringW(section, nullptr, nullptr, file);
}

int ini_file_create(const wchar_t* file)
{
    // CREATE_NEW fails on an existing file, so settings already there are never emptied.
    HANDLE h = CreateFileW(file, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Only a file that is there already will do: a folder of that name
        // holds no settings. The caller reports the creation's own error.
        DWORD error = GetLastError();
        DWORD attributes = GetFileAttributesW(file);
        SetLastError(error);
        return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
    }
    // The little-endian UTF-16 mark; without it the profile functions would treat the file as
    // ANSI.
    static const u8 utf16_mark[2] = { 0xFF, 0xFE };
    DWORD written = 0;
    BOOL ok = WriteFile(h, utf16_mark, 2, &written, nullptr);
    CloseHandle(h);
    return ok && written == 2;
}

static int is_ascii(const wchar_t* text)
{
    for (const wchar_t* c = text; *c; c++) {
        if (*c >= 0x80)
            return 0;
    }
    return 1;
}

int ini_text_fits_ansi(const wchar_t* text)
{
    if (is_ascii(text))
        return 1;
    // Best-fit mappings count as loss: "\u6226" must not come back as "?", nor
    // "\u0141" as "L".
    BOOL lost = FALSE;
    // Only measures and sets the loss flag, writing no output. A failed call gives 0 bytes and
    // counts as not fitting, which leads to a conversion instead of a lossy write.
    int bytes = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, -1, nullptr, 0, nullptr, &lost);
    return bytes > 0 && !lost;
}

// The whole file as bytes in a counted block; -1 when it cannot be read.
static i64 read_whole_file(const wchar_t* file, u8** bytes)
{
    *bytes = nullptr;
    HANDLE h = CreateFileW(file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    LARGE_INTEGER size;
    i64 result = -1;
    // Below 1 GiB the length fits the DWORD and int parameters used later, even after doubling to
    // UTF-16 bytes. The extra byte keeps the request above zero for an empty file, which gives 0,
    // not -1.
    if (GetFileSizeEx(h, &size) && size.QuadPart < (1ll << 30)) {
        *bytes = (u8*)heap_alloc((u64)size.QuadPart + 1);
        DWORD got = 0;
        if (*bytes && ReadFile(h, *bytes, (DWORD)size.QuadPart, &got, nullptr) && got == (DWORD)size.QuadPart)
            result = got;
    }
    CloseHandle(h);
    if (result < 0) {
        heap_free(*bytes);
        *bytes = nullptr;
    }
    return result;
}

static int has_byte_order_mark(const u8* bytes, i64 length)
{
    if (length >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF)))
        return 1;
    return length >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF;
}

static int write_new_file(const wchar_t* file, const void* mark, DWORD mark_bytes, const void* data, DWORD data_bytes)
{
    HANDLE h = CreateFileW(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    DWORD written = 0, written_data = 0;
    BOOL ok = WriteFile(h, mark, mark_bytes, &written, nullptr) && written == mark_bytes;
    if (ok && data_bytes)
        ok = WriteFile(h, data, data_bytes, &written_data, nullptr) && written_data == data_bytes;
    // The flush comes first in the expression so that it runs even after a failed write. The data
    // must reach the disk before the caller moves this file over the old one.
    ok = FlushFileBuffers(h) && ok;
    CloseHandle(h);
    return ok;
}

// The file's text as the profile functions read it (the ANSI code page),
// written as UTF-16 beside it and then put in its place, so that a failure at
// any step leaves the old file whole.
static int convert_ansi_file(const wchar_t* file, const u8* bytes, i64 length)
{
    // An empty file keeps null and 0 units here, and the new file then holds just the mark.
    wchar_t* wide = nullptr;
    int units = 0;
    if (length > 0) {
        units = MultiByteToWideChar(CP_ACP, 0, (const char*)bytes, (int)length, nullptr, 0);
        if (units <= 0)
            return 0;
        wide = (wchar_t*)heap_alloc((u64)units * sizeof(wchar_t));
        if (!wide || MultiByteToWideChar(CP_ACP, 0, (const char*)bytes, (int)length, wide, units) != units) {
            heap_free(wide);
            return 0;
        }
    }
    size_t name_length = wcslen(file);
    // The suffix takes 6 characters and a terminator: "a.ini" has 5, so 12 of the 13 allocated are
    // used.
    auto* temporary = (wchar_t*)heap_alloc((name_length + 8) * sizeof(wchar_t));
    int ok = 0;
    if (temporary) {
        memcpy(temporary, file, name_length * sizeof(wchar_t));
        memcpy(temporary + name_length, L".utf16", 7 * sizeof(wchar_t));
        static const u8 utf16_mark[2] = { 0xFF, 0xFE };
        // The move runs only after a complete write. The temporary file is in the same folder, so
        // this is a rename within one volume.
        ok = write_new_file(temporary, utf16_mark, 2, wide, (DWORD)units * sizeof(wchar_t)) &&
             MoveFileExW(temporary, file, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        if (!ok)
            DeleteFileW(temporary);
        heap_free(temporary);
    }
    heap_free(wide);
    return ok;
}

int ini_file_make_unicode(const wchar_t* file)
{
    if (GetFileAttributesW(file) == INVALID_FILE_ATTRIBUTES)
        return ini_file_create(file);
    u8* bytes = nullptr;
    i64 length = read_whole_file(file, &bytes);
    int ok = 1;
    if (length < 0)
        ok = 0;
    else if (!has_byte_order_mark(bytes, length))
        ok = convert_ansi_file(file, bytes, length);
    heap_free(bytes);
    if (!ok)
        logfile_printf("error: settings file could not be converted to UTF-16, characters outside the ANSI code page will "
                       "be lost");
    return ok;
}

wchar_t* utf8_to_wide(const char* text)
{
    int units = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (units <= 0)
        return nullptr;
    auto* wide = (wchar_t*)heap_alloc((u64)units * sizeof(wchar_t));
    if (wide && MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, units) != units) {
        heap_free(wide);
        return nullptr;
    }
    return wide;
}

char* wide_to_utf8(const wchar_t* text)
{
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0)
        return nullptr;
    auto* utf8 = (char*)heap_alloc((u64)bytes);
    if (utf8 && WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, bytes, nullptr, nullptr) != bytes) {
        heap_free(utf8);
        return nullptr;
    }
    return utf8;
}
