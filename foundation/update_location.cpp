/*
 * Builds the update address from a host and a path; in loopback builds the host comes from the
 * environment, and the same name check screens it and later hosts.
 */
#include "foundation/update_location.h"
#include <windows.h>
#include <cwchar>

static int host_is_loopback(const wchar_t* host, size_t length)
{
    static const wchar_t* const names[] = {L"localhost", L"127.0.0.1", L"[::1]", L"::1"};
    // Equal length is required first, so "localhost.example" (17 characters against 9) cannot pass
    // as a prefix match.
    for (const wchar_t* name : names)
        if (wcslen(name) == length && _wcsnicmp(host, name, length) == 0)
            return 1;
    return 0;
}

int update_location_is_loopback(const wchar_t* location)
{
    const wchar_t* scheme_end = wcsstr(location, L"://");
    const wchar_t* host = scheme_end ? scheme_end + 3 : location;
    size_t length = host[0] == L'[' ? wcscspn(host, L"]") + 1 : wcscspn(host, L":/");
    return host_is_loopback(host, length);
}

int update_host_allowed(const wchar_t* host)
{
#ifdef OSTREL_LOOPBACK_DOWNLOADS
    // The whole string is compared, so "localhost:80" is refused.
    return host && host_is_loopback(host, wcslen(host));
#else
    (void)host;
    return 1;
#endif
}

int update_location(const wchar_t* path, wchar_t* out, u32 chars)
{
    wchar_t server[512];
#ifdef OSTREL_LOOPBACK_DOWNLOADS
    DWORD n = GetEnvironmentVariableW(OSTREL_TEST_UPDATE_VARIABLE, server, 512);
    // 0 means unset or empty; 512 or more means the buffer was too small.
    if (n == 0 || n >= 512 || !update_location_is_loopback(server))
        return 0;
#else
    swprintf(server, 512, L"%hs", OSTREL_UPDATE_HOST);
#endif
    int written = swprintf(out, chars, L"%ls%ls", server, path);
    return written > 0 && (u32)written < chars;
}
