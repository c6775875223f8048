// The translation file "ostrel_lang.ini" of the add-on folder: its read into
// the StringTable and the rewrite of it by a finished download.
//
//   reading the file   string_table_load_file
//   the download       string_table_download_start, string_table_update_done
#include <windows.h>
#include <cwchar>
#include "foundation/heap.h"
#include "foundation/ini.h"
#include "foundation/log_file.h"
#include "foundation/message_log.h"
#include "foundation/process_utils.h"
#include "foundation/main_state.h"
#include "overlay/addon_file.h"
#include "overlay/string_table.h"

void (*string_table_download_start)(const wchar_t* url) = nullptr;

static const wchar_t TRANSLATION_FILE_NAME[] = L"ostrel_lang.ini";
static const wchar_t TRANSLATION_SECTION[] = L"lang";
static const char WARNING_COLOUR[] = "FFFF60";

// ---- reading the file ------------------------------------------------------

// Leading decimal digits of a key name; 0 for none ("url"). Values beyond
// 32 bits saturate, so they are reported as out of range, never wrapped onto
// a valid id.
static u32 key_number(const wchar_t* name)
{
    u64 value = 0;
    for (; *name >= L'0' && *name <= L'9'; ++name) {
        value = value * 10 + (u64)(*name - L'0');
        if (value > 0xFFFFFFFFull)
            return 0xFFFFFFFFu;
    }
    return (u32)value;
}

// A new UTF-8 heap text of its exact size in which every '^' is a line break.
static char* translation_text(wchar_t* value)
{
    for (wchar_t* at = value; *at; ++at)
        if (*at == L'^')
            *at = L'\n';
    return wide_to_utf8(value);
}

static u32 read_texts(const wchar_t* path, char** table)
{
    auto* names = (wchar_t*)heap_alloc(STRING_TABLE_KEY_LIST_CHARS * sizeof(wchar_t));
    if (!names)
        return 0;
    // The list is walked by its length: a line "=text" gives an empty name,
    // which must not end the list early.
    DWORD length = GetPrivateProfileStringW(TRANSLATION_SECTION, nullptr, L"", names, STRING_TABLE_KEY_LIST_CHARS, path);
    u32 set = 0;
    wchar_t value[STRING_TABLE_VALUE_CHARS];
    for (const wchar_t* name = names; name < names + length; name += wcslen(name) + 1) {
        u32 id = key_number(name);
        if (!id)
            continue;
        GetPrivateProfileStringW(TRANSLATION_SECTION, name, L"", value, STRING_TABLE_VALUE_CHARS, path);
        if (id > STRING_TABLE_LAST_ID) {
            char* shown = wide_to_utf8(value);
            logfile_printf("warning: out-of-range string id: %u (%s)", id, shown ? shown : "");
            heap_free(shown);
            continue;
        }
        char* text = translation_text(value);
        if (!text)
            continue;
        // One pointer store: a window drawing meanwhile sees the old or the
        // new text. The old one is never freed, since a reader may hold it.
        __atomic_store_n(&table[id], text, __ATOMIC_RELEASE);
        ++set;
    }
    heap_free(names);
    return set;
}

static void start_download(const wchar_t* path)
{
    if (!string_table_download_start)
        return;
    auto* url = (wchar_t*)heap_alloc(STRING_TABLE_URL_CHARS * sizeof(wchar_t));
    if (!url)
        return;
    GetPrivateProfileStringW(TRANSLATION_SECTION, L"url", L"", url, STRING_TABLE_URL_CHARS, path);
    if (url[0])
        string_table_download_start(url);
    heap_free(url);
}

u32 string_table_load_file(u32 reload)
{
    MainState* state = main_state_get();
    wchar_t path[ADDON_FILE_PATH_CHARS];
    if (!state->text_table || !addon_file_path(path, TRANSLATION_FILE_NAME))
        return 0;
    u32 set = read_texts(path, state->text_table);
    if (state->settings.check_version3_lang && !reload)
        start_download(path);
    return set;
}

// ---- the download --------------------------------------------------------------

static void report_download_warning(const char* what)
{
    logfile_printf("warning: failed to get translation update from server: %s", what);
    msglog_add_line(msglog_get(), MSGLOG_ERRORS, "<c=#%s>warning</c>: failed to get translation update from server: %s",
                    WARNING_COLOUR, what);
}

static void report_transfer_error(u32 code)
{
    const char* text = error_text_from(code, "winhttp.dll");
    logfile_printf("warning: failed to get translation update from server: error %d (%s)", (int)code, text);
    msglog_add_line(msglog_get(), MSGLOG_ERRORS,
                    "<c=#%s>warning</c>: failed to get translation update from server: error %d (%s)", WARNING_COLOUR,
                    (int)code, text);
}

static void report_status(u32 status)
{
    logfile_printf("warning: failed to get translation update from server: HTTP response %d", (int)status);
    msglog_add_line(msglog_get(), MSGLOG_ERRORS,
                    "<c=#%s>warning</c>: failed to get translation update from server: HTTP response %d",
                    WARNING_COLOUR, (int)status);
}

static void report_file_error(const wchar_t* path, u32 code)
{
    char* shown = wide_to_utf8(path);
    const char* text = error_text(code);
    logfile_printf("warning: failed to create translation file \"%s\": error %d (%s)", shown ? shown : "", (int)code,
                   text);
    msglog_add_line(msglog_get(), MSGLOG_ERRORS,
                    "<c=#%s>warning</c>: failed to create translation file \"%s\": error %d (%s)", WARNING_COLOUR,
                    shown ? shown : "", (int)code, text);
    heap_free(shown);
}

// A download is taken only when the reader of the translation file finds a
// text in its "lang" section: an error page answered with 200 must not
// replace the texts the user has.
static int has_lang_key(const wchar_t* path)
{
    wchar_t keys[64];
    return GetPrivateProfileSectionW(L"lang", keys, sizeof(keys) / sizeof(keys[0]), path) > 0 && wcschr(keys, L'=');
}

// The body goes to a file beside the translation file, which replaces it in
// one move once it proved to be one: a failure at any step leaves the old
// file as it was.
static void write_translation_file(const TranslationDownload* download)
{
    wchar_t path[ADDON_FILE_PATH_CHARS], temporary[ADDON_FILE_PATH_CHARS + 4];
    if (!addon_file_path(path, TRANSLATION_FILE_NAME))
        return;
    swprintf(temporary, sizeof(temporary) / sizeof(temporary[0]), L"%ls.tmp", path);
    HANDLE file = CreateFileW(temporary, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        report_file_error(temporary, GetLastError());
        return;
    }
    u32 failure = file_write_all(file, download->body, download->body_size);
    CloseHandle(file);
    if (failure) {
        report_file_error(temporary, failure);
    } else if (!has_lang_key(temporary)) {
        report_download_warning("invalid data or response");
    } else if (!MoveFileExW(temporary, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        report_file_error(path, GetLastError());
    } else {
        return;
    }
    DeleteFileW(temporary);
}

u32 string_table_update_done(const TranslationDownload* download)
{
    // The error first, then the status, then the body: a 404 comes without
    // a body and is still reported as the answer it was.
    if (download->error_code)
        report_transfer_error(download->error_code);
    else if (download->status && download->status != 200)
        report_status(download->status);
    else if (!download->status || !download->body || !download->body_size)
        report_download_warning("invalid data or response");
    else
        write_translation_file(download);
    return string_table_load_file(1);
}
