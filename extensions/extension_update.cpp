// Order of the download's checks: the error (nothing usable came), then the
// status (only 200 carries a body), then the body. The replacement is one
// MoveFileExW of a finished temporary file over the old one, so a failure
// at any point leaves either the old file or the new one, never neither.
#include "extensions/extension_update.h"
#include "extensions/extension_slots.h"
#include <cstring>
#include "foundation/fault_guard.h"
#include "foundation/file_signature.h"
#include "foundation/heap.h"
#include "foundation/log_file.h"
#include "foundation/main_state.h"
#include "foundation/message_log.h"
#include "foundation/process_utils.h"
#include "host/module_lock.h"

enum {
    UPDATE_PATH_CHARS = 384,  // the most of an extension's path taken
    UPDATE_URL_CHARS = 2048,  // the most of a location taken from the extension
    UPDATE_TEXT_BYTES = UPDATE_PATH_CHARS * 3 + 8,
};

static const char warning_colour[] = "FFFF60";

// --- the location ---------------------------------------------------------------------

struct WideCopy {
    const volatile wchar_t* from;
    wchar_t* to;
    u32 chars;
};

static void copy_wide(void* context)
{
    auto* job = (WideCopy*)context;
    u32 n = 0;
    while (n + 1 < job->chars && (job->to[n] = job->from[n]) != 0)
        n++;
    job->to[n] = 0;
}

// The extension's location copied into `url` through the guard (its pointer
// may point anywhere); 0 when it names none, faulted or handed over an empty
// text.
static int take_location(HMODULE module, wchar_t* url, u32 chars)
{
    const void* export_address = (const void*)GetProcAddress(module, "get_update_url");
    if (!export_address)
        return 0;
    const u64 args[] = {(u64)main_state_get()->build_text, EXTENSION_HOST_ARGUMENT};
    u64 location = 0;
    if (!guarded_call(export_address, args, 2, &location) || !location)
        return 0;
    WideCopy job = {(const wchar_t*)location, url, chars};
    return guarded_run(copy_wide, &job) && url[0] != 0;
}

HMODULE ext_update_check(ExtensionRecord*, HMODULE module, const wchar_t*)
{
    wchar_t* url = (wchar_t*)heap_alloc(UPDATE_URL_CHARS * sizeof(wchar_t));
    HMODULE current = module;
    if (take_location(module, url, UPDATE_URL_CHARS))
        http_get(url, ext_update_done, &current, HTTP_BODY_CAP_MODULE);
    heap_free(url);
    return current;
}

// --- the download ---------------------------------------------------------------------

// The location from the host name on: the URL copy the parts point into goes
// on past the host name to the end of the path.
static const wchar_t* location_text(const HttpResult* r)
{
    return r->url_parts.lpszHostName ? r->url_parts.lpszHostName : L"";
}

static void warn_not_retrieved(const HttpResult* r)
{
    const wchar_t* where = location_text(r);
    if (r->error || r->status == 0 || r->status == 200) {
        // No answer, or 200 without a body: an empty file is no extension.
        logfile_printf("warning: failed to retrieve extension \"%ls\": error %d (%s)", where, (int)r->error,
                       error_text(r->error));
        msglog_add_line(msglog_get(), MSGLOG_ERRORS,
                        "<c=#%s>warning</c>: failed to retrieve extension \"%ls\": error %d (%s)", warning_colour,
                        where, (int)r->error, error_text(r->error));
        return;
    }
    logfile_printf("warning: failed to retrieve extension \"%ls\": HTTP response %d", where, (int)r->status);
    msglog_add_line(msglog_get(), MSGLOG_ERRORS, "<c=#%s>warning</c>: failed to retrieve extension \"%ls\": HTTP response %d",
                    warning_colour, where, (int)r->status);
}

static int usable(const HttpResult* r)
{
    return !r->error && r->status == 200 && r->body && r->body_size;
}

// Both the log file and the error channel: "<what> \"<path>\": error N (text)".
static void warn_with_error(const char* what, const char* path_text, DWORD error)
{
    logfile_printf("warning: %s \"%s\": error %d (%s)", what, path_text, (int)error, error_text(error));
    msglog_add_line(msglog_get(), MSGLOG_ERRORS, "<c=#%s>warning</c>: %s \"%s\": error %d (%s)", warning_colour, what,
                    path_text, (int)error, error_text(error));
}

// The body written, flushed and closed as the temporary file; 0 with its
// line when it could not be (a half-written file is deleted).
static int write_temporary(const wchar_t* temporary, const HttpResult* r)
{
    char text[UPDATE_TEXT_BYTES] = {};
    WideCharToMultiByte(CP_UTF8, 0, temporary, -1, text, sizeof(text), nullptr, nullptr);
    HANDLE file = CreateFileW(temporary, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        warn_with_error("failed to create temporary update file", text, GetLastError());
        return 0;
    }
    u32 error = file_write_all(file, r->body, r->body_size);
    CloseHandle(file);
    int ok = error == 0;
    if (!ok) {
        warn_with_error("failed to write temporary update file", text, error);
        DeleteFileW(temporary);
    }
    return ok;
}

// The downloaded file names its own location too, or it could never be
// updated again. Its export directory is read as data: nothing of it runs
// before it is in place and loaded as the extension. A file that fails here
// stays beside the extension as its temporary file.
static int exports_update_location(const wchar_t* temporary, const char* path_text)
{
    ExtFileExports exports = {};
    if (!ext_read_file_exports(temporary, &exports)) {
        warn_with_error("failed to load", path_text, ERROR_BAD_EXE_FORMAT);
        return 0;
    }
    int found = exports.get_update_url != 0;
    if (!found) {
        logfile_printf("warning: failed to retrieve \"%s\", missing update export", path_text);
        msglog_add_line(msglog_get(), MSGLOG_ERRORS, "<c=#%s>warning</c>: failed to retrieve \"%s\", missing update export",
                        warning_colour, path_text);
    }
    return found;
}

static void replace_file(const wchar_t* temporary, const wchar_t* path, const char* path_text)
{
    if (MoveFileExW(temporary, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        logfile_printf("extensions: retrieved update for \"%s\"", path_text);
        return;
    }
    DWORD error = GetLastError();
    logfile_printf("warning: failed to replace \"%s\": error %d (%s). manual update required", path_text, (int)error,
                   error_text(error));
    DeleteFileW(temporary);
}

static void update_file(const HttpResult* r, const wchar_t* path, const char* path_text)
{
    wchar_t temporary[UPDATE_PATH_CHARS + 8];
    wcscpy(temporary, path);
    wcscat(temporary, L".tmp");
    if (!write_temporary(temporary, r))
        return;
    if (file_signature_same_publisher(temporary, path) != FILE_SIGNATURE_SAME_PUBLISHER) {
        DeleteFileW(temporary);
        return;
    }
    if (exports_update_location(temporary, path_text))
        replace_file(temporary, path, path_text);
}

u64 ext_update_done(HttpResult* result)
{
    auto* module = (HMODULE*)result->user_data;
    if (!usable(result)) {
        warn_not_retrieved(result);
        return 1;
    }
    wchar_t path[UPDATE_PATH_CHARS + 1] = {};
    DWORD chars = GetModuleFileNameW(*module, path, UPDATE_PATH_CHARS);
    if (!chars || chars >= UPDATE_PATH_CHARS)
        return 1; // a path cut short would name another file: leave it
    char path_text[UPDATE_TEXT_BYTES] = {};
    WideCharToMultiByte(CP_UTF8, 0, path, -1, path_text, sizeof(path_text), nullptr, nullptr);
    // The library holds its file open; it is let go so the file can be
    // replaced, and loaded again from its path whatever came of it.
    lock_enter(&module_lock);
    FreeLibrary(*module);
    lock_leave(&module_lock);
    update_file(result, path, path_text);
    *module = LoadLibraryExW(path, nullptr, 0);
    if (!*module)
        warn_with_error("failed to load", path_text, GetLastError());
    return 1;
}
