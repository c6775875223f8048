#pragma once
// Where a combat log goes and how it is stored: the folder chain and file
// name of the raw EVTC file, its exclusive creation, and the step that turns
// the raw file into "<path>.zevtc" (one-entry zip archive, then rename).
#include <cstdio>
#include "foundation/log_file.h"
#include "foundation/message_log.h"
#include "foundation/settings.h"
#include "foundation/types.h"

enum { EVTC_PATH_CHARS = 260, EVTC_NAME_CHARS = 384 };
// In-game log channels of the save's lines.
enum { EVTC_CHANNEL_ENGINE = MSGLOG_ENGINE, EVTC_CHANNEL_ERRORS = MSGLOG_ERRORS };

// The four combat-log folder settings (evtc_folder_options_from_settings).
struct EvtcFolderOptions {
    const wchar_t* boss_encounter_path; // empty or null: the documents folder of MainState
    u32 boss_encounter_npc_dirs;
    u32 boss_encounter_player_dirs;
    u32 boss_encounter_guild_dirs;
};

// The options point into the settings block, which outlives every save.
void evtc_folder_options_from_settings(const SettingsBlock* settings, EvtcFolderOptions* options);

// What names one log's folders and file.
struct EvtcLogNames {
    i64 stop_time;            // Unix seconds; the file name is its local time
    u32 species_id;           // the log's subject
    const char* subject_name; // UTF-8, may be null
    const wchar_t* player_name;
    const wchar_t* guild_text;
};

// Turns an outside name (a player, guild or target name) into one safe folder
// name: the nine characters that file names may not hold and every control
// character are removed, trailing dots and spaces dropped; what is then
// shorter than min_chars, only dots, or a device name (CON, NUL, COM1, ...)
// becomes "(none)". The result can never name another folder than its own.
void evtc_folder_name(const wchar_t* name, u32 min_chars, wchar_t* out, u32 out_chars);

// Builds the folder chain under "<root>\ostrel.cbtlogs\", creates it and
// creates the raw file exclusively; when the name of that second is taken (by
// a raw file, its archive or its temporary archive) a suffix "-2", "-3", ...
// is added. A chain that is too long or where no file can be made is
// shortened and tried again, one level at a time: without the guild folder,
// without the player folder, then "ostrel.cbtlogs" itself; each failure is
// reported. Fills path (EVTC_PATH_CHARS) with the raw file's full path, no
// extension, in every case. Returns the file open for reading and writing, or
// null when even the last level failed.
FILE* evtc_open_file(const EvtcFolderOptions* options, const EvtcLogNames* names, wchar_t* path);
// The last resort when evtc_open_file found no place: "<stamp>.evtc" in the
// add-on folder of MainState, created the same way. Null after reporting why.
FILE* evtc_open_kept_file(const EvtcLogNames* names, wchar_t* path);
void evtc_report_open_error(const wchar_t* path, u32 code);

// Stores the raw file as "<path>.zevtc": archive to "<path>.tmp.zip", rename
// (never over an existing file), then delete the raw file. Every step is
// checked: the "saved" line is written only for a complete, renamed archive;
// on any failure an error line is written, the temporary archive removed and
// the raw file kept. Returns 1 when saved.
int evtc_store_archive(const wchar_t* path);

// An error: "error: <text>" into the log file and "<c=#FF6060>error</c>: <text>"
// into the errors channel.
void evtc_report_error(const char* format, ...) LOG_PRINTF(1, 2);
