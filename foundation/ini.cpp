#include "foundation/ini.h"
#include <windows.h>
#include <cstdio>
#include <cwchar>
#include "foundation/heap.h"

i64 ini_read_int(const wchar_t* section, const wchar_t* key, i64 default_value, const wchar_t* file)
{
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
    buffer[0] = 0;
    wchar_t* wide = read_whole_value(section, key, default_text, file);
    if (!wide)
        return -1;
    size_t length = wcslen(wide);
    i32 result = -1;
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
    wchar_t* wide = utf8_to_wide(utf8_text ? utf8_text : "");
    if (!wide)
        return 0;
    int result = WritePrivateProfileStringW(section, key, wide, file);
    heap_free(wide);
    return result;
}

int ini_delete_section(const wchar_t* section, const wchar_t* file)
{
    return WritePrivateProfileStringW(section, nullptr, nullptr, file);
}

int ini_file_create(const wchar_t* file)
{
    HANDLE h = CreateFileW(file, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return GetFileAttributesW(file) != INVALID_FILE_ATTRIBUTES;
    static const u8 utf16_mark[2] = { 0xFF, 0xFE };
    DWORD written = 0;
    BOOL ok = WriteFile(h, utf16_mark, 2, &written, nullptr);
    CloseHandle(h);
    return ok && written == 2;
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
