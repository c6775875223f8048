// Order of every completion's checks: the error (nothing usable came), then
// the status (only 200 carries a body), then the body. The digest from the
// server only tells a damaged download; what lets a build in is its signer,
// the very certificate of the running module.
#include "extensions/update_check.h"
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <wincrypt.h>
#include "extensions/close_and_update.h"
#include "foundation/clock.h"
#include "foundation/digest.h"
#include "foundation/file_signature.h"
#include "foundation/heap.h"
#include "foundation/log_file.h"
#include "foundation/main_state.h"
#include "foundation/message_log.h"
#include "foundation/process_utils.h"
#include "foundation/settings_file.h"
#include "foundation/update_location.h"
#include "overlay/panel_registry.h"
#include "overlay/string_table.h"

// One UTF-16 unit takes at most three UTF-8 bytes, so 1024 units and the closing zero fit in 1024
// * 3 + 8 = 3080 bytes.
enum { LOCATION_CHARS = 1024, PATH_TEXT_BYTES = 1024 * 3 + 8 };

static const char warning_colour[] = "FFFF60";

static void start_thread(LPTHREAD_START_ROUTINE routine, void* argument)
{
    // Closing the handle does not end the thread; it only gives up a reference nobody waits on. A
    // failed CreateThread returns null, which must not be closed.
    HANDLE thread = CreateThread(nullptr, 0, routine, argument, 0, nullptr);
    if (thread)
        CloseHandle(thread);
}

static void start_check() { start_thread(update_check_thread, nullptr); }
static void start_download() { start_thread(update_download_thread, nullptr); }

// update_check_done calls through this table, so a recheck lands on a new thread by way of
// start_check instead of calling the check directly.
UpdateCheckPoints update_check_points = {sleep_ms, start_check, start_download};

// --- the window's block ------------------------------------------------------------

PanelRecord* update_notice_find()
{
    PanelRegistry* registry = panel_registry_get();
    return registry->panels ? panel_find(registry, panel_kinds[PANEL_VERCHECK].name) : nullptr;
}

// Open, always drawn, never saved; made once, whatever later checks find.
static void update_notice_open()
{
    PanelRegistry* registry = panel_registry_get();
    if (!registry->panels)
        return;
    // The lock spans the search and the creation; otherwise two completions could both find no
    // window and each make one.
    lock_enter(&registry->lock);
    if (!panel_find(registry, panel_kinds[PANEL_VERCHECK].name)) {
        PanelRecord* panel = panel_reserve(registry, panel_kinds[PANEL_VERCHECK].name);
        // Both blocks are attached before panel_publish, so the window is already complete when it
        // is published.
        panel_params(panel, panel_kinds[PANEL_VERCHECK].params_bytes);
        panel_data(panel, UPDATE_NOTICE_DATA_BYTES);
        PanelSetup setup = {panel_callbacks[PANEL_VERCHECK], 1, 0, 1, 1, 0};
        panel_publish(panel, &setup);
        logfile_printf("info: update notice opened: %s", main_state_get()->update.remote_digest);
    }
    lock_leave(&registry->lock);
}

static void update_notice_mark_verified()
{
    PanelRecord* panel = update_notice_find();
    // Release order: a reader that loads this flag with acquire order and sees 1 also sees what
    // was written before it.
    if (panel && panel->data)
        __atomic_store_n(&panel->data[UPDATE_NOTICE_VERIFIED], (u8)1, __ATOMIC_RELEASE);
}

void update_notice_set_error(const char* text)
{
    PanelRecord* panel = update_notice_find();
    if (!panel || !panel->data)
        return;
    size_t n = strlen(text) + 1;
    // The text may be a caller's stack buffer, as warn_download's is, so the window needs a heap
    // copy. The copy is filled before its pointer is stored with release order, so a reader cannot
    // meet a half-written text.
    char* copy = (char*)heap_alloc(n);
    if (!copy)
        return;
    memcpy(copy, text, n);
    __atomic_store_n((char**)(panel->data + UPDATE_NOTICE_ERROR), copy, __ATOMIC_RELEASE);
}

// --- the check ---------------------------------------------------------------------

u32 update_date_number(const SYSTEMTIME* t)
{
    // The larger unit takes the higher digits, so comparing two numbers compares two days: year
    // 2001, month 2, day 3 gives 20010203.
    return (u32)t->wYear * 10000u + (u32)t->wMonth * 100u + (u32)t->wDay;
}

int update_digest_take(const u8* body, u32 size, char* out)
{
    // A longer body is accepted and its tail ignored, such as the file name md5sum prints after
    // the digest. When 0 is returned `out` may be partly filled and without its zero, so it must
    // not be read.
    if (!body || size < UPDATE_DIGEST_CHARS)
        return 0;
    for (u32 i = 0; i < UPDATE_DIGEST_CHARS; i++) {
        char c = (char)body[i];
        // The digests are compared with strncmp, which tells cases apart, so letters are brought
        // to one case here: 'B' - 'A' + 'a' is 'b'.
        if (c >= 'A' && c <= 'F')
            c = (char)(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return 0;
        out[i] = c;
    }
    out[UPDATE_DIGEST_CHARS] = 0;
    return 1;
}

static void warn_version_info(const char* what)
{
    logfile_printf("warning: failed to get remote version info: %s", what);
}

// The error, the status and the body in that order; 1 when a digest and a
// date came.
static int remote_version_taken(const HttpResult* r, UpdateState* u)
{
    // WinHTTP's own error codes have their texts in winhttp.dll, not in the system's message
    // table, hence the module name.
    if (r->error) {
        logfile_printf("warning: failed to get remote version info: error %d (%s)", (int)r->error,
                       error_text_from(r->error, "winhttp.dll"));
        return 0;
    }
    if (r->status == 0) {
        warn_version_info("unknown error");
        return 0;
    }
    if (r->status != 200) {
        logfile_printf("warning: failed to get remote version info. http response: %d", (int)r->status);
        return 0;
    }
    // The digest goes to the stack first and is stored only once the date has passed too, so a bad
    // answer leaves the earlier digest and date in place as a pair.
    char digest[UPDATE_DIGEST_CHARS + 1];
    if (!update_digest_take(r->body, r->body_size, digest)) {
        warn_version_info(r->body ? "invalid digest" : "unknown error");
        return 0;
    }
    u32 date = update_date_number(&r->last_modified);
    if (date == 0) {
        // Without its date a build cannot be told from an older one.
        warn_version_info("no date");
        return 0;
    }
    // Allocated by the first good answer and reused by later checks.
    if (!u->remote_digest)
        u->remote_digest = (char*)heap_alloc(UPDATE_DIGEST_BYTES);
    if (!u->remote_digest)
        return 0;
    memcpy(u->remote_digest, digest, sizeof digest);
    u->remote_date = date;
    return 1;
}

static int local_version_taken(MainState* ms)
{
    char* digest = nullptr;
    if (!ms->module_path || !file_digest_hex(ms->module_path, &digest, CALG_MD5)) {
        logfile_printf("warning: failed to get local version info");
        return 0;
    }
    if (ms->update.local_digest)
        heap_free(digest); // the module's file does not change while it runs
    else
        ms->update.local_digest = digest;
    // Keeps the last eight decimal digits, the width of update_date_number's result, because the
    // two are compared: 320010203 becomes 20010203.
    ms->update.local_date = file_version_number(ms->module_path) % 100000000u;
    return 1;
}

u64 update_check_done(HttpResult* result)
{
    MainState* ms = main_state_get();
    // The module's own file is hashed only after the server's answer proved usable. If either side
    // fails, no notice opens and no recheck is started.
    if (!remote_version_taken(result, &ms->update) || !local_version_taken(ms))
        return 0;
    UpdateState* u = &ms->update;
    // Equal dates count as new enough. With a local date of 20010203 and differing digests, a
    // remote 20010203 opens the notice and a remote 20010202 does not. The same digest never opens
    // it, whatever the date.
    if (strncmp(u->remote_digest, u->local_digest, UPDATE_DIGEST_CHARS) != 0 && u->remote_date >= u->local_date) {
        update_notice_open();
        return 1;
    }
    if (ms->client_outdated) {
        // A degraded system waits for the build that mends it.
        update_check_points.sleep(UPDATE_RECHECK_MS);
        // The wait above ran on this check's own thread. The next check gets a new one, so
        // repeated checks do not pile up on one stack.
        update_check_points.start_check();
    }
    return 1;
}

static u64 update_check_callback(HttpResult* result)
{
    return update_check_done(result);
}

DWORD WINAPI update_check_thread(void*)
{
    wchar_t location[LOCATION_CHARS];
    // A development build without a loopback server asks nobody.
    if (!update_location(UPDATE_DIGEST_PATH, location, LOCATION_CHARS))
        return 0;
    http_get(location, update_check_callback, nullptr, HTTP_BODY_CAP_TEXT);
    return 0;
}

// --- the download ------------------------------------------------------------------

// The line on the log file and the errors channel, and the reason in the
// window instead of its button.
static void warn_download(const char* format, ...) LOG_PRINTF(1, 2);
static void warn_download(const char* format, ...)
{
    // vsnprintf cuts a longer line at 3336 bytes and still ends it with a zero. The finished text
    // is then passed on as a %s argument, so a percent sign inside a path is not read as a format.
    char text[PATH_TEXT_BYTES + 256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    logfile_printf("warning: %s", text);
    msglog_add_line(msglog_get(), MSGLOG_ERRORS, "<c=#%s>warning</c>: %s", warning_colour, text);
    update_notice_set_error(text);
}

static int download_usable(const HttpResult* r)
{
    if (r->error) {
        warn_download("failed to get ostrel update from server: error %d (%s)", (int)r->error,
                      error_text_from(r->error, "winhttp.dll"));
        return 0;
    }
    // Neither an error nor a status came; tested before the general case so that the window does
    // not show "HTTP response 0".
    if (r->status == 0) {
        warn_download("failed to get ostrel update from server: invalid data or response");
        return 0;
    }
    if (r->status != 200) {
        warn_download("failed to get ostrel update from server: HTTP response %d", (int)r->status);
        return 0;
    }
    // Without this test a 200 with an empty body would go on to be written out as an empty update
    // file.
    if (!r->body || !r->body_size) {
        warn_download("failed to get ostrel update from server: invalid data or response");
        return 0;
    }
    return 1;
}

static int write_update_file(const wchar_t* path, const char* path_text, const HttpResult* r)
{
    // CREATE_ALWAYS empties an earlier download, so a shorter build does not keep the tail of a
    // longer one. While the handle is open others may read the file but not write it.
    HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // Taken at once, since the logging calls below may change the thread's last error.
        DWORD error = GetLastError();
        warn_download("failed to create temporary update file \"%s\": error %d (%s)", path_text, (int)error,
                      error_text(error));
        return 0;
    }
    u32 error = file_write_all(file, r->body, r->body_size);
    // Closed on both outcomes and before the digest check, which opens the file again by its path.
    CloseHandle(file);
    if (error) {
        warn_download("failed to write temporary update file \"%s\": error %d (%s)", path_text, (int)error,
                      error_text(error));
        return 0;
    }
    return 1;
}

// The written file's digest against the server's, then its signer against
// the running module's. A file that fails stays on disk until the next
// download, never marked verified.
static int update_file_verified(MainState* ms, const wchar_t* path)
{
    char* digest = nullptr;
    if (!file_digest_hex(path, &digest, CALG_MD5)) {
        warn_download("failed to verify ostrel update, hash mismatch: %s", "unreadable");
        return 0;
    }
    // From here on `digest` belongs to this function, and each return below frees it after its
    // last use in a message.
    const char* remote = ms->update.remote_digest;
    // A missing remote digest counts as a mismatch, so a download with nothing to compare against
    // is refused.
    int same = remote && strncmp(digest, remote, UPDATE_DIGEST_CHARS) == 0;
    if (!same) {
        warn_download("failed to verify ostrel update, hash mismatch: %s", digest);
        heap_free(digest);
        return 0;
    }
    if (file_signature_same_publisher(path, ms->module_path) != FILE_SIGNATURE_SAME_PUBLISHER) {
        update_notice_set_error("failed to verify ostrel update: not signed by the publisher");
        heap_free(digest);
        return 0;
    }
    logfile_printf("info: downloaded ostrel update: %s", digest);
    heap_free(digest);
    return 1;
}

u64 update_download_done(HttpResult* result)
{
    MainState* ms = main_state_get();
    if (!download_usable(result))
        return 0;
    wchar_t path[UPDATE_ARGUMENT_PATH_CHARS];
    if (!update_file_path(ms, path, UPDATE_ARGUMENT_PATH_CHARS)) {
        warn_download("failed to get ostrel update from server: no update file path");
        return 0;
    }
    // The UTF-8 copy serves the messages only; the file calls keep the wide path.
    char path_text[PATH_TEXT_BYTES] = {};
    WideCharToMultiByte(CP_UTF8, 0, path, -1, path_text, sizeof path_text, nullptr, nullptr);
    // The short circuit keeps a failed write from being verified, and the mark below is reached
    // only when both steps return 1.
    if (!write_update_file(path, path_text, result) || !update_file_verified(ms, path))
        return 0;
    update_notice_mark_verified();
    return 1;
}

static u64 update_download_callback(HttpResult* result)
{
    return update_download_done(result);
}

DWORD WINAPI update_download_thread(void*)
{
    wchar_t location[LOCATION_CHARS];
    // The check gives up silently without a location; here the reason is logged and put into the
    // window.
    if (!update_location(UPDATE_MODULE_PATH, location, LOCATION_CHARS)) {
        warn_download("failed to get ostrel update from server: no update server in this build");
        return 0;
    }
    http_get(location, update_download_callback, nullptr, HTTP_BODY_CAP_MODULE);
    return 0;
}

// --- the translation file ----------------------------------------------------------

static u64 translation_callback(HttpResult* r)
{
    // Nothing is judged here: error, status and body go on as they came, and
    // string_table_update_done decides.
    TranslationDownload download = {r->error, r->status, r->body, r->body_size};
    return string_table_update_done(&download);
}

DWORD WINAPI update_translation_thread(void* url)
{
    http_get((const wchar_t*)url, translation_callback, nullptr, HTTP_BODY_CAP_TEXT);
    // This thread owns the text, which has to live until the request has used it.
    heap_free(url);
    return 0;
}

void update_translation_download_start(const wchar_t* url)
{
    // The closing zero is counted: three characters take (3 + 1) * 2 = 8 bytes.
    size_t bytes = (wcslen(url) + 1) * sizeof(wchar_t);
    auto* copy = (wchar_t*)heap_alloc(bytes);
    if (!copy)
        return;
    memcpy(copy, url, bytes);
    HANDLE thread = CreateThread(nullptr, 0, update_translation_thread, copy, 0, nullptr);
    // Ownership of the copy passes to the thread only when there is one; without it the copy is
    // freed here.
    if (!thread) {
        heap_free(copy);
        return;
    }
    CloseHandle(thread);
}

// --- connection --------------------------------------------------------------------

void update_check_connect()
{
    // Only stores two function pointers; no thread starts until their users call them.
    settings_version_check_thread = update_check_thread;
    string_table_download_start = update_translation_download_start;
}
