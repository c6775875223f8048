#pragma once
// Close-and-update: the game starts rundll32 on the downloaded module's
// c_closeandupdate entry, which ends the game, puts the update in place of
// the module and starts the game again.
//   argument   the four fields handed from the game to the entry, each in
//              hexadecimal so that no quote, space or comma of a path or of
//              the game's command line can shift another field
//   entry      checks everything before the game is ended, then replaces the
//              module through a temporary copy beside it (a crash leaves the
//              old or the new module, never half of one)
//   start      the game's side: saves, waits for combat-log saves, starts
//              rundll32
#include <windows.h>
#include "foundation/types.h"

struct MainState;

enum {
    UPDATE_ARGUMENT_PATH_CHARS = 1024,
    UPDATE_ARGUMENT_COMMAND_CHARS = 8192,
    UPDATE_DIGEST_CHARS = 32,
    UPDATE_ERROR_BYTES = 512,
    UPDATE_RESTART_WAIT_MS = 120000,
    UPDATE_SAVE_WAIT_MS = 10000,
};

// --- argument ----------------------------------------------------------------------

struct UpdateArgument {
    u32 process_id;
    wchar_t update_path[UPDATE_ARGUMENT_PATH_CHARS];  // full path of the ".dll_update" file
    char digest[UPDATE_DIGEST_CHARS + 1];             // its MD5, 32 lower-case hex digits
    wchar_t command_line[UPDATE_ARGUMENT_COMMAND_CHARS]; // the game's whole command line
};

enum UpdateArgumentResult : u32 {
    UPDATE_ARGUMENT_OK = 0,
    UPDATE_ARGUMENT_OLD_FORM,  // "<pid>,\"<command line>\"" of earlier builds
    UPDATE_ARGUMENT_INVALID,
};

// "<pid>,<path>,<digest>,<command line>": the process id as 8 hex digits,
// the texts as the hex digits of their UTF-8 bytes. The length written, or 0
// when it does not fit or a field cannot be encoded.
u32 update_argument_encode(const UpdateArgument* argument, char* out, u32 size);
// Reads the form above (surrounding spaces and one pair of quotes allowed).
// The update path must be absolute and end in ".dll_update", the digest be
// 32 hex digits, the process id not 0.
UpdateArgumentResult update_argument_decode(const char* text, UpdateArgument* out);
// The module an update file replaces: its path without "_update".
int update_target_path(const wchar_t* update_path, wchar_t* out, u32 chars);
// The game's arguments: its command line after the program name (quoted:
// up to the closing quote; otherwise up to the first space or tab), with
// the space before them.
const wchar_t* update_game_arguments(const wchar_t* command_line);

// --- entry -------------------------------------------------------------------------

// The outside actions of the entry, so that tests see its messages instead
// of a box that waits for a click.
struct CloseUpdateEntryPoints {
    void (*message)(const wchar_t* text);
    u32 (*is_elevated)();
};
extern CloseUpdateEntryPoints close_update_entry_points;

// The whole step for the argument rundll32 hands on; 1 when the update is in
// place and the game was started again. Every failure shows its message;
// one before the game is ended leaves the game running.
int close_and_update_run(const char* argument_text);

// --- start -------------------------------------------------------------------------

// How the game's side saves, waits and starts; tests put their own in place.
struct CloseUpdateStartPoints {
    void (*save_settings)();
    void (*wait_for_saves)(u32 timeout_ms);
    u32 (*is_elevated)();
    // Starts program with the parameters (after the program name) with the
    // verb "runas", or with a command line; 0 (GetLastError's code set) on failure.
    int (*start_runas)(const wchar_t* program, const wchar_t* parameters);
    int (*start_process)(const wchar_t* program, wchar_t* command_line);
    void (*sleep)(u32 ms);
};
extern CloseUpdateStartPoints close_update_start_points;

// Parameters for rundll32: "\"<update path>\",c_closeandupdate <argument>";
// 0 when it does not fit or the path holds a quote.
int update_rundll_parameters(const wchar_t* update_path, const char* argument, wchar_t* out, u32 chars);

// The update file beside the module: "<module path without .dll>.dll_update".
int update_file_path(const MainState* ms, wchar_t* out, u32 chars);

// Saves the settings, waits for combat-log saves in flight (bounded), and
// starts rundll32 from the system folder on the update file's entry with
// the game's process id, the update file, the verified digest and the
// game's command line. When the start fails, error (UPDATE_ERROR_BYTES)
// holds the reason and 0 is returned at once; after a start it sleeps while
// the new process ends the game, and returns 1.
int update_close_and_update_start(MainState* ms, char* error, u32 error_size);
