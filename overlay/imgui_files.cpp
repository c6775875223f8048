// Dear ImGui's file access (its layout file) through wide paths.
#include <windows.h>
#include <cstdio>
#include "imgui.h"

static bool widen(const char* text, wchar_t* out, int capacity)
{
    // The length -1 makes the terminating zero part of the conversion, so a successful result is
    // always ended. Invalid UTF-8 or a text longer than capacity gives 0 and so false.
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out, capacity) > 0;
}

ImFileHandle ImFileOpen(const char* filename, const char* mode)
{
    wchar_t path[MAX_PATH * 2], wide_mode[8];
    if (!filename || !mode || !widen(filename, path, MAX_PATH * 2) || !widen(mode, wide_mode, 8))
        return nullptr;
    return _wfopen(path, wide_mode);
}

bool ImFileClose(ImFileHandle file)
{
    return fclose((FILE*)file) == 0;
}

unsigned long long ImFileGetSize(ImFileHandle file)
{
    FILE* f = (FILE*)file;
    long long at = _ftelli64(f);
    // The size is found by seeking to the end; -1 is the failure value ImGui tests for.
    if (at < 0 || _fseeki64(f, 0, SEEK_END) != 0)
        return (unsigned long long)-1;
    long long size = _ftelli64(f);
    // The old position is restored so that a following read starts where it would have.
    if (size < 0 || _fseeki64(f, at, SEEK_SET) != 0)
        return (unsigned long long)-1;
    return (unsigned long long)size;
}

unsigned long long ImFileRead(void* data, unsigned long long size, unsigned long long count, ImFileHandle file)
{
    // The result counts items, not bytes.
    return fread(data, (size_t)size, (size_t)count, (FILE*)file);
}

unsigned long long ImFileWrite(const void* data, unsigned long long size, unsigned long long count, ImFileHandle file)
{
    return fwrite(data, (size_t)size, (size_t)count, (FILE*)file);
}
