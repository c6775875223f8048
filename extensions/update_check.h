#pragma once
// The version check, the download of a newer build and the translation
// file's refresh, each on a short thread of its own.
//   check      the server's digest and date against the own module's; a
//              different build that is not older opens the update notice
//              window; a degraded system asks again two minutes later
//   download   the new build written as the update file beside the module,
//              its digest and its signer checked before the window may
//              offer to install it
//   translation  the translation file's location fetched, its completion
//              handed to the overlay's string table
// Every failure leaves the installed module as it is and logs its line.
#include <windows.h>
#include "foundation/https_client.h"
#include "foundation/types.h"

struct MainState;
struct PanelRecord;

// The update notice window's runtime block ("vercheck", 16 bytes).
enum {
    UPDATE_NOTICE_STARTED = 0,  // u8: the download was started
    UPDATE_NOTICE_VERIFIED = 1, // u8: the download passed digest and signer
    UPDATE_NOTICE_ERROR = 8,    // const char*: what failed, null when nothing did
    UPDATE_NOTICE_DATA_BYTES = 16,
    UPDATE_RECHECK_MS = 120000,
    UPDATE_DIGEST_BYTES = 384, // the remote digest's block
};

// Paths on the update server.
#define UPDATE_DIGEST_PATH L"/ostrel/x64/d3d11.dll.md5sum"
#define UPDATE_MODULE_PATH L"/ostrel/x64/d3d11.dll"

// What the check does besides asking; tests put their own in place.
struct UpdateCheckPoints {
    void (*sleep)(u32 ms);
    void (*start_check)();    // update_check_thread on a new thread
    void (*start_download)(); // update_download_thread on a new thread
};
extern UpdateCheckPoints update_check_points;

// YYYYMMDD of a SYSTEMTIME (0 for an all-zero one).
u32 update_date_number(const SYSTEMTIME* t);
// The first 32 characters are hexadecimal digits: copies them in lower case
// (33 bytes with the zero) and returns 1; otherwise 0.
int update_digest_take(const u8* body, u32 size, char* out);

// The threads (their argument is not used) and their completions.
DWORD WINAPI update_check_thread(void*);
u64 update_check_done(HttpResult* result);
DWORD WINAPI update_download_thread(void*);
u64 update_download_done(HttpResult* result);
// The translation file's download from `url` on a thread of its own (the
// string table's download start), and that thread, which frees `url` (a
// heap block).
void update_translation_download_start(const wchar_t* url);
DWORD WINAPI update_translation_thread(void* url);

// The update notice window in the process's registry, or null.
PanelRecord* update_notice_find();
// Stores what failed in the window's block, shown there instead of the
// button (the text is copied; earlier texts stay, a frame may hold them).
void update_notice_set_error(const char* text);

// The version check's thread for the settings load and the download start
// for the string table.
void update_check_connect();
