#pragma once
// One GET into memory over WinHTTP, handed to a completion callback on the
// calling thread. Synchronous: callers run it on a thread of their own.
//
// Callers read the result in this order: the error first (nothing was
// exchanged, or the exchange broke), then the status (only 200 carries a
// body), then the body.
#include <windows.h>
#include <winhttp.h>
#include "foundation/types.h"

// Body caps callers pass: a module build, and the short texts (digests,
// translation files).
enum : u32 {
    HTTP_BODY_CAP_MODULE = 64u << 20,
    HTTP_BODY_CAP_TEXT = 4u << 20,
};

// Errors of the client's own, beside WinHTTP's: the body stopped before the
// length the server announced, or it was longer than the caller's cap.
enum : u32 {
    HTTP_ERROR_BODY_CUT_SHORT = ERROR_HANDLE_EOF,
    HTTP_ERROR_BODY_TOO_LARGE = ERROR_FILE_TOO_LARGE,
};

// Valid only during the callback: the body, the URL copy the parts point
// into and the handles belong to the client.
struct HttpResult {
    URL_COMPONENTS url_parts;
    HINTERNET request;
    u32 status;           // 0 when no answer was received
    u32 error;            // the first system error of the exchange, 0 when none
    SYSTEMTIME last_modified; // local time; all zero when the header is absent
    u8* body;             // null unless error is 0 and status is 200; null for an empty body too
    u32 body_size;
    void* user_data;
};

typedef u64 (*HttpCallback)(HttpResult* result);

// A location without "://" is requested as "https://%s". The body is read
// only for status 200, and fails cleanly (error set, body null) above
// body_cap bytes or when it ends before its announced Content-Length.
// Returns what the callback returned, 0 without a callback.
u64 http_get(const wchar_t* url, HttpCallback callback, void* user_data, u32 body_cap);
