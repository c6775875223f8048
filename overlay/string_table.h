#pragma once
// The StringTable: every text a window shows, as UTF-8, indexed by text id
// (MainState::text_table, MAIN_TEXT_COUNT entries; an id without a text holds
// null). Built-in English texts first, then the optional translation file
// "ostrel_lang.ini" of the add-on folder overrides them.
//
// Texts are data. A translation may hold '%' or any other character, so a
// text never becomes a format: print one with "%s", or draw it with the
// helpers below.
#include "foundation/types.h"

enum {
    STRING_TABLE_LAST_ID = 1198,
    STRING_TABLE_BUILTIN_COUNT = 626,
    STRING_TABLE_VALUE_CHARS = 384,     // a value is read up to 383 characters
    STRING_TABLE_KEY_LIST_CHARS = 16384, // the key names of section "lang", read as one list
    STRING_TABLE_URL_CHARS = 16384,
};

struct StringTableDefault {
    u16 id;
    const char* text;
};
extern const StringTableDefault string_table_defaults[];
extern const u32 string_table_default_count;

// Sets every built-in text into MainState's table, making the table
// (zero-filled) when start-up has not made it yet.
void string_table_fill_defaults();

// The names of the log window's channels in their order (combat local,
// combat area self, combat area squad, engine, extension): the texts as the
// table holds them now.
enum { STRING_TABLE_LOG_CHANNEL_NAMES = 5 };
void string_table_log_channel_names(const char* names[STRING_TABLE_LOG_CHANNEL_NAMES]);

// The text of `id`, or "" when the id has none or is out of range: never null.
const char* string_table_text(u32 id);
// The text of `id`, or `fallback` while the table has none for it.
const char* string_table_text_or(u32 id, const char* fallback);

// Draws the text of `id` as it is: unformatted text, the same in a colour
// (RGBA, 0 to 1), or the tooltip of the last item.
void string_table_draw_text(u32 id);
void string_table_draw_text_coloured(u32 id, const f32 colour[4]);
void string_table_draw_tooltip(u32 id);

// Reads "<add-on folder>\ostrel_lang.ini" into the table; the number of texts
// set. With `reload` 0 and `check_version3_lang` on, a non-empty "url" key
// starts the download of a fresh copy through string_table_download_start.
u32 string_table_load_file(u32 reload);

// Starts the download of the translation file from `url` on a thread of its
// own, whose completion ends in string_table_update_done. `url` lives only
// for the call: the download keeps its own copy. Null until the updater sets
// it; then no download starts.
extern void (*string_table_download_start)(const wchar_t* url);

// What a finished download of the translation file brought.
struct TranslationDownload {
    u32 error_code;  // the first error of the transfer, 0 for none
    u32 status;      // the HTTP status, 0 when there was no answer
    const u8* body;  // null when there was no body
    u64 body_size;
};
// Completion of the download (on the download thread): writes a body that
// came with status 200 over the translation file, reports every failure on
// the log file and the errors channel, then reloads the table from the file
// now on disk. Returns the number of texts the reload set.
u32 string_table_update_done(const TranslationDownload* download);
