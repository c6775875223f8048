/*
 * Performs one blocking HTTP GET through WinHTTP and hands the outcome to a callback. http_get
 * drives a single exchange through its stages: copy and split the location, send the request, read
 * the status and date, and gather the body when the status is 200. A stage that fails records its
 * error in the result, and the stages after it are skipped, but a given callback still runs. What
 * the result points to belongs to the exchange and is released once the callback returns, so the
 * callback must copy whatever it wants to keep.
 */
#include "foundation/https_client.h"
#include <cwchar>
#include <cstdlib>
#include "foundation/block_pool.h"
#include "foundation/heap.h"
#include "foundation/main_state.h"
#include "foundation/settings_file.h"
#include "foundation/log_file.h"
#include "foundation/update_location.h"

namespace {

enum : u32 { HTTP_CHUNK_BYTES = 0x4000, HTTP_CHUNKS_PER_BLOCK = 4, HTTP_USER_AGENT_CHARS = 63 };

// Starts zeroed, so http_close can tell which handles were opened. The pointers in
// result.url_parts lead into url, which therefore has to live as long as the result.
struct HttpExchange {
    HttpResult result;
    wchar_t* url;
    wchar_t* host;
    HINTERNET session;
    HINTERNET connection;
};

void http_fail(HttpExchange* x, u32 error)
{
    // The first error wins, since later ones are usually its consequences. A code of 0 is
    // replaced, so that a failure can't pass for success.
    if (!x->result.error)
        x->result.error = error ? error : ERROR_WINHTTP_INTERNAL_ERROR;
}

// The location as requested: a copy, with "https://" in front when it names
// no scheme.
wchar_t* http_url_copy(const wchar_t* url)
{
    bool has_scheme = wcsstr(url, L"://") != nullptr;
    size_t chars = wcslen(url) + (has_scheme ? 0 : 8) + 1;
    auto* copy = (wchar_t*)heap_alloc(chars * sizeof(wchar_t));
    swprintf(copy, chars, has_scheme ? L"%ls" : L"https://%ls", url);
    return copy;
}

bool http_crack(HttpExchange* x)
{
    URL_COMPONENTS* parts = &x->result.url_parts;
    parts->dwStructSize = sizeof(*parts);
    // A length of -1 with a null pointer asks for a pointer into the location and a length, not a
    // copy. The parts are therefore not terminated where they end.
    parts->dwSchemeLength = (DWORD)-1;
    parts->dwHostNameLength = (DWORD)-1;
    parts->dwUrlPathLength = (DWORD)-1;
    parts->dwExtraInfoLength = (DWORD)-1;
    if (!WinHttpCrackUrl(x->url, 0, 0, parts)) {
        http_fail(x, GetLastError());
        return false;
    }
    // In the location the host runs straight on into the port or path, so it needs a terminated
    // copy of its own. The terminator comes from heap_alloc, which returns zeroed memory.
    x->host = (wchar_t*)heap_alloc((parts->dwHostNameLength + 1) * sizeof(wchar_t));
    wmemcpy(x->host, parts->lpszHostName, parts->dwHostNameLength);
    if (!update_host_allowed(x->host)) {
        // A development build: nothing it runs may reach beyond this machine.
        logfile_printf("warning: request to \"%ls\" refused: this build asks only loopback hosts", x->host);
        http_fail(x, ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

// The build text, widened; made here when start-up has not made it yet.
void http_user_agent(wchar_t* agent, u32 chars)
{
    char made[64];
    const char* text = main_state_get()->build_text;
    if (!text || !text[0]) {
        build_version_text(made, sizeof(made));
        text = made;
    }
    u32 i = 0;
    // Stops one short of chars to leave room for the terminator. The cast through u8 prevents sign
    // extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
    for (; i + 1 < chars && text[i]; i++)
        agent[i] = (wchar_t)(u8)text[i];
    agent[i] = 0;
}

bool http_send(HttpExchange* x)
{
    wchar_t agent[HTTP_USER_AGENT_CHARS + 1];
    http_user_agent(agent, HTTP_USER_AGENT_CHARS + 1);
    x->session = WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!x->session) {
        http_fail(x, GetLastError());
        return false;
    }

    URL_COMPONENTS* parts = &x->result.url_parts;
    bool secure = parts->nScheme == INTERNET_SCHEME_HTTPS;
    // This only prepares a handle for host and port; network traffic starts with
    // WinHttpSendRequest.
    x->connection = WinHttpConnect(x->session, x->host, parts->nPort, 0);
    if (!x->connection) {
        http_fail(x, GetLastError());
        return false;
    }

    // The path runs on into the query in the copy; an empty path is "/".
    const wchar_t* object = L"/";
    if (parts->dwUrlPathLength)
        object = parts->lpszUrlPath;
    else if (parts->dwExtraInfoLength)
        object = parts->lpszExtraInfo;
    const wchar_t* accept[] = {L"*/*", nullptr};
    x->result.request = WinHttpOpenRequest(x->connection, L"GET", object, nullptr, WINHTTP_NO_REFERER, accept,
                                           secure ? WINHTTP_FLAG_SECURE : 0);
    if (!x->result.request) {
        http_fail(x, GetLastError());
        return false;
    }
    if (!WinHttpSendRequest(x->result.request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(x->result.request, nullptr)) {
        http_fail(x, GetLastError());
        return false;
    }
    return true;
}

void http_read_headers(HttpExchange* x)
{
    DWORD status = 0;
    DWORD size = sizeof(status);
    // If this fails, status stays 0 and http_get does not try to read a body.
    if (!WinHttpQueryHeaders(x->result.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        http_fail(x, GetLastError());
        return;
    }
    x->result.status = status;

    // An answer without the header simply has no date.
    SYSTEMTIME utc = {};
    // The query overwrites size with what it wrote, so it is set again for the larger structure.
    size = sizeof(utc);
    if (WinHttpQueryHeaders(x->result.request, WINHTTP_QUERY_LAST_MODIFIED | WINHTTP_QUERY_FLAG_SYSTEMTIME,
                            WINHTTP_HEADER_NAME_BY_INDEX, &utc, &size, WINHTTP_NO_HEADER_INDEX)) {
        // Converts to the machine's current time zone; if that fails, the date is kept in UTC.
        if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &x->result.last_modified))
            x->result.last_modified = utc;
    } else {
        DWORD error = GetLastError();
        if (error != ERROR_WINHTTP_HEADER_NOT_FOUND)
            http_fail(x, error);
    }
}

// The announced length, or -1 when the server announced none.
i64 http_content_length(HttpExchange* x)
{
    // Queried as text because the numeric form of the query is 32 bits wide and could not hold a
    // larger length.
    wchar_t text[32];
    DWORD size = sizeof(text);
    if (!WinHttpQueryHeaders(x->result.request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text,
                             &size, WINHTTP_NO_HEADER_INDEX))
        return -1;
    wchar_t* end = nullptr;
    unsigned long long length = wcstoull(text, &end, 10);
    if (end == text)
        return -1;
    // Capped so that a huge length can't turn negative and be taken for "none announced".
    return length > (unsigned long long)INT64_MAX ? INT64_MAX : (i64)length;
}

// Joins the full chunks and the last, partly filled one. The block can be as
// large as the cap, so its allocation may fail: that is an error of the
// exchange, never an exception.
bool http_join_body(HttpExchange* x, BlockPool* chunks, const u8* last_chunk, u32 last_bytes, u64 total)
{
    if (!total)
        return true;
    // Called directly because heap_alloc would raise an exception on failure. Zeroing is left out
    // too, as the copies below fill every byte. heap_track then counts the block, which balances
    // the heap_free in http_close.
    void* body = HeapAlloc(heap_process, 0, total);
    if (!body) {
        http_fail(x, ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    heap_track(body);
    u8* at = (u8*)body;
    BlockPoolWalk walk;
    // A body of 40000 bytes is two full chunks, 32768 bytes, followed by 7232 from the last chunk.
    for (void* chunk = block_pool_first(chunks, &walk); chunk; chunk = block_pool_next(chunks, &walk)) {
        memcpy(at, chunk, HTTP_CHUNK_BYTES);
        at += HTTP_CHUNK_BYTES;
    }
    memcpy(at, last_chunk, last_bytes);
    x->result.body = (u8*)body;
    // Fits in 32 bits, because a total above the 32-bit cap has already failed the exchange.
    x->result.body_size = (u32)total;
    return true;
}

// Gathers the body in 16 KiB chunks, so that a large one needs no
// reallocation while it arrives. Every pass reads at least one byte or ends,
// and the cap bounds the total.
void http_read_body(HttpExchange* x, u32 body_cap)
{
    i64 announced = http_content_length(x);
    // Refuses an oversized body before any of it is read; the loop below applies the cap again for
    // a length that was missing or wrong.
    if (announced > (i64)body_cap) {
        http_fail(x, HTTP_ERROR_BODY_TOO_LARGE);
        return;
    }

    BlockPool* chunks = block_pool_new(HTTP_CHUNKS_PER_BLOCK, HTTP_CHUNK_BYTES);
    auto* chunk = (u8*)heap_alloc(HTTP_CHUNK_BYTES);
    u32 used = 0;
    u64 total = 0;
    bool ended = false;
    while (!ended && !x->result.error) {
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(x->result.request, &available)) {
            http_fail(x, GetLastError());
            break;
        }
        if (!available)
            break;
        // One announcement can span chunks. With 16000 bytes used and 1000 available, the first
        // read asks for 384, which fills the chunk, and the remaining 616 go into the next.
        while (available && !x->result.error) {
            DWORD room = HTTP_CHUNK_BYTES - used;
            DWORD got = 0;
            if (!WinHttpReadData(x->result.request, chunk + used, available < room ? available : room, &got)) {
                http_fail(x, GetLastError());
                break;
            }
            if (!got) {
                // Leaving the inner loop is not enough: without the flag the outer loop would ask
                // for more data again.
                ended = true;
                break;
            }
            used += got;
            total += got;
            available = got < available ? available - got : 0;
            // Checked after every read, so the total passes the cap by less than one chunk before
            // both loops stop.
            if (total > body_cap)
                http_fail(x, HTTP_ERROR_BODY_TOO_LARGE);
            else if (used == HTTP_CHUNK_BYTES) {
                block_pool_push(chunks, chunk);
                used = 0;
            }
        }
    }
    // A connection that closes early can look like a normal end of data; only the count reveals
    // it. Without an announced length there is nothing to compare.
    if (!x->result.error && announced >= 0 && total != (u64)announced)
        http_fail(x, HTTP_ERROR_BODY_CUT_SHORT);
    if (!x->result.error)
        http_join_body(x, chunks, chunk, used, total);
    heap_free(chunk);
    block_pool_delete(chunks);
}

void http_close(HttpExchange* x)
{
    // Handles close in the reverse order of opening: request, connection, session. After an early
    // failure the later ones are null and skipped.
    if (x->result.request)
        WinHttpCloseHandle(x->result.request);
    if (x->connection)
        WinHttpCloseHandle(x->connection);
    if (x->session)
        WinHttpCloseHandle(x->session);
    heap_free(x->result.body);
    heap_free(x->host);
    heap_free(x->url);
}

} // namespace

u64 http_get(const wchar_t* url, HttpCallback callback, void* user_data, u32 body_cap)
{
    HttpExchange x = {};
    x.result.user_data = user_data;
    x.url = http_url_copy(url ? url : L"");
    if (http_crack(&x) && http_send(&x))
        http_read_headers(&x);
    // Another status is not an error in itself: the callback gets the status with no body.
    if (!x.result.error && x.result.status == 200)
        http_read_body(&x, body_cap);
    u64 returned = callback ? callback(&x.result) : 0;
    http_close(&x);
    return returned;
}
