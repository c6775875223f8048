/*
 * Replaces a loaded module of a running game and starts the game again, in two halves that run in
 * different processes. In the game, update_close_and_update_start packs process id, update path,
 * digest and command line into one hex argument, saves state and launches rundll32 on the update
 * file. There, close_and_update_run decodes the argument, checks a private copy of the update,
 * ends the game, moves the copy over the module and restarts the program. Encoder and decoder must
 * agree on the field layout. Function tables stand between the logic and its outside effects, and
 * large static buffers mean neither half may run twice at once.
 */
#include "extensions/close_and_update.h"
#include <windows.h>
#include <wincrypt.h>
#include <psapi.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include "combatlog/evtc_save_job.h"
#include "foundation/clock.h"
#include "foundation/digest.h"
#include "foundation/file_signature.h"
#include "foundation/heap.h"
#include "foundation/log_file.h"
#include "foundation/main_state.h"
#include "foundation/process_utils.h"
#include "foundation/settings_file.h"
#include "foundation/text_format.h"

static const wchar_t UPDATE_SUFFIX[] = L".dll_update";
// UPDATE_SUFFIX_CHARS is the length of UPDATE_SUFFIX without its terminator and must change with
// it. Ten tries with a pause of 500 ms give the module file about five seconds to come free.
enum { UPDATE_SUFFIX_CHARS = 11, TARGET_OPEN_TRIES = 10, TARGET_OPEN_PAUSE_MS = 500, GAME_END_WAIT_MS = 30000 };

// --- argument ----------------------------------------------------------------------

static const char HEX_DIGITS[] = "0123456789abcdef";

// Appends the hex digits of the bytes; 0 when they do not fit.
static int hex_append(const u8* bytes, u32 count, char* out, u32 size, u32* at)
{
    // The >= keeps one char for the terminator: 4 bytes at position 0 need a size of at least 9.
    // Nothing is written when the check fails, so the text stays terminated where it was.
    if (*at + count * 2 >= size)
        return 0;
    for (u32 i = 0; i < count; i++) {
        out[(*at)++] = HEX_DIGITS[bytes[i] >> 4];
        out[(*at)++] = HEX_DIGITS[bytes[i] & 15];
    }
    out[*at] = 0;
    return 1;
}

static int hex_append_wide(const wchar_t* text, char* out, u32 size, u32* at)
{
    // An empty text becomes an empty field, which hex_decode_wide turns back into an empty text.
    if (!text[0])
        return 1;
    // The length of -1 makes the count include the terminator, so a result of 1 or less means
    // failure here. WC_ERR_INVALID_CHARS refuses unpaired surrogates instead of replacing them,
    // because a path changed that way would name another file.
    int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1)
        return 0;
    u8* utf8 = (u8*)heap_alloc((u64)bytes);
    if (!utf8)
        return 0;
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, (char*)utf8, bytes, nullptr, nullptr);
    int ok = hex_append(utf8, (u32)bytes - 1, out, size, at);
    heap_free(utf8);
    return ok;
}

static int append_char(char c, char* out, u32 size, u32* at)
{
    if (*at + 1 >= size)
        return 0;
    out[(*at)++] = c;
    out[*at] = 0;
    return 1;
}

// Writes four comma-separated fields: process id, update path, digest, command line. Hex digits
// contain no comma, blank or quote, so the fields split cleanly and the text needs no quoting on a
// command line. The digest is already hex text and is encoded again character by character, which
// doubles its length. Returns the length, or 0 with an empty text when anything fails or does not
// fit.
u32 update_argument_encode(const UpdateArgument* argument, char* out, u32 size)
{
    if (!size)
        return 0;
    out[0] = 0;
    u32 at = 0;
    // Highest byte first, so the id reads as an ordinary eight-digit number: 0x1A2B becomes
    // "00001a2b".
    u8 id[4] = { (u8)(argument->process_id >> 24), (u8)(argument->process_id >> 16), (u8)(argument->process_id >> 8),
                 (u8)argument->process_id };
    int ok = hex_append(id, 4, out, size, &at) && append_char(',', out, size, &at)
             && hex_append_wide(argument->update_path, out, size, &at) && append_char(',', out, size, &at)
             && hex_append((const u8*)argument->digest, (u32)strlen(argument->digest), out, size, &at)
             && append_char(',', out, size, &at) && hex_append_wide(argument->command_line, out, size, &at);
    if (!ok) {
        out[0] = 0;
        return 0;
    }
    return at;
}

// Decodes count hex digits into bytes (count even); 0 on any other character.
static int hex_decode(const char* text, u32 count, u8* out)
{
    if (count & 1)
        return 0;
    for (u32 i = 0; i < count; i += 2) {
        int high = text_hex_digit(text[i]), low = text_hex_digit(text[i + 1]);
        if (high < 0 || low < 0)
            return 0;
        out[i / 2] = (u8)(high << 4 | low);
    }
    return 1;
}

// One hex field of UTF-8 text into a wide text of `chars`.
static int hex_decode_wide(const char* text, u32 count, wchar_t* out, u32 chars)
{
    out[0] = 0;
    if (!count)
        return 1;
    u8* utf8 = (u8*)heap_alloc(count / 2 + 1);
    if (!utf8)
        return 0;
    int ok = hex_decode(text, count, utf8);
    int wide = 0;
    // A zero byte inside the field would cut the text short for later string calls, so it is
    // refused. The call gets an explicit byte count and therefore writes no terminator; chars - 1
    // keeps room for the one added below.
    if (ok && !memchr(utf8, 0, count / 2))
        wide = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, (const char*)utf8, (int)(count / 2), out, (int)chars - 1);
    heap_free(utf8);
    if (wide <= 0)
        return 0;
    out[wide] = 0;
    return 1;
}

static int is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Earlier builds passed "<decimal pid>,<command line>" in quotes: a number
// and a comma, then a command line, which always holds a character that
// hexadecimal fields do not.
static int is_old_form(const char* text, u32 length)
{
    u32 i = 0;
    if (i < length && text[i] == '"')
        i++;
    u32 digits = 0;
    while (i < length && text[i] >= '0' && text[i] <= '9') {
        i++;
        digits++;
    }
    if (!digits || i >= length || text[i] != ',')
        return 0;
    // A new-form id made only of decimal digits, such as 00004242, also gets this far, so the rest
    // decides: `4242,C:\...` has a colon and is the old form, while pure hex fields are not. A
    // quote at the very end is skipped because it may just close a quoted new-form argument.
    for (i++; i < length; i++) {
        if (text[i] != ',' && text_hex_digit(text[i]) < 0 && !(text[i] == '"' && i == length - 1))
            return 1;
    }
    return 0;
}

static int ends_with_suffix(const wchar_t* path)
{
    size_t n = wcslen(path);
    // Strictly longer than the suffix, so a path that is nothing but the suffix fails and the
    // subtraction cannot wrap.
    return n > UPDATE_SUFFIX_CHARS && _wcsicmp(path + n - UPDATE_SUFFIX_CHARS, UPDATE_SUFFIX) == 0;
}

static int is_absolute(const wchar_t* path)
{
    // Clearing bit 0x20 turns a lower-case ASCII letter into upper case. The && chain stops at the
    // first mismatch, so a path shorter than three characters is not read past its terminator.
    wchar_t drive = path[0] & ~0x20;
    int on_drive = drive >= L'A' && drive <= L'Z' && path[1] == L':' && path[2] == L'\\';
    return on_drive || (path[0] == L'\\' && path[1] == L'\\');
}

// Accepts exactly the layout update_argument_encode writes, with blanks or one pair of quotes
// around it. On any result but UPDATE_ARGUMENT_OK the output may be partly filled and must not be
// used.
UpdateArgumentResult update_argument_decode(const char* text, UpdateArgument* out)
{
    memset(out, 0, sizeof(*out));
    if (!text)
        return UPDATE_ARGUMENT_INVALID;
    while (is_blank(*text))
        text++;
    u32 length = (u32)strlen(text);
    while (length && is_blank(text[length - 1]))
        length--;
    // Tested before the quotes are removed and the fields are split, so that an argument from an
    // earlier build gets its own result and message instead of a plain "invalid".
    if (is_old_form(text, length))
        return UPDATE_ARGUMENT_OLD_FORM;
    if (length >= 2 && text[0] == '"' && text[length - 1] == '"') {
        text++;
        length -= 2;
    }
    const char* field[4];
    u32 field_length[4];
    u32 fields = 0, start = 0;
    // Runs one step past the last character so that the end of the text closes the last field the
    // way a comma does. The test for four fields comes before the store, so a fifth field cannot
    // overrun the arrays.
    for (u32 i = 0; i <= length; i++) {
        if (i < length && text[i] != ',')
            continue;
        if (fields == 4)
            return UPDATE_ARGUMENT_INVALID;
        field[fields] = text + start;
        field_length[fields++] = i - start;
        start = i + 1;
    }
    // The digest length must be checked before the decoding below, which writes half as many bytes
    // as there are digits straight into out->digest.
    if (fields != 4 || field_length[0] != 8 || field_length[2] != UPDATE_DIGEST_CHARS * 2)
        return UPDATE_ARGUMENT_INVALID;
    u8 id[4];
    if (!hex_decode(field[0], 8, id) || !hex_decode(field[2], field_length[2], (u8*)out->digest))
        return UPDATE_ARGUMENT_INVALID;
    out->process_id = (u32)id[0] << 24 | (u32)id[1] << 16 | (u32)id[2] << 8 | id[3];
    // The decoded bytes are themselves the digest's text, so they must be hex digits too.
    for (u32 i = 0; i < UPDATE_DIGEST_CHARS; i++) {
        if (text_hex_digit(out->digest[i]) < 0)
            return UPDATE_ARGUMENT_INVALID;
    }
    if (!out->process_id || !hex_decode_wide(field[1], field_length[1], out->update_path, UPDATE_ARGUMENT_PATH_CHARS)
        || !hex_decode_wide(field[3], field_length[3], out->command_line, UPDATE_ARGUMENT_COMMAND_CHARS))
        return UPDATE_ARGUMENT_INVALID;
    // The target path is derived from this one, so it must be absolute, whatever the current
    // folder is, and carry the update suffix.
    if (!is_absolute(out->update_path) || !ends_with_suffix(out->update_path) || wcschr(out->update_path, L'"'))
        return UPDATE_ARGUMENT_INVALID;
    return UPDATE_ARGUMENT_OK;
}

int update_target_path(const wchar_t* update_path, wchar_t* out, u32 chars)
{
    if (!ends_with_suffix(update_path))
        return 0;
    // Dropping seven characters leaves the module's own name: `C:\G\d3d11.dll_update` gives
    // `C:\G\d3d11.dll`. update_file_path makes the opposite change.
    size_t n = wcslen(update_path) - 7; // without "_update"
    if (n + 1 > chars)
        return 0;
    wmemcpy(out, update_path, n);
    out[n] = 0;
    return 1;
}

// Skips the program name and returns a pointer into command_line, not a copy. The blank before the
// first argument is kept: `"C:\G\g.exe" -a` gives ` -a`. With no arguments, or a quote that is
// never closed, the result is the empty end of the text.
const wchar_t* update_game_arguments(const wchar_t* command_line)
{
    const wchar_t* at = command_line;
    if (*at == L'"') {
        const wchar_t* close = wcschr(at + 1, L'"');
        return close ? close + 1 : at + wcslen(at);
    }
    while (*at && *at != L' ' && *at != L'\t')
        at++;
    return at;
}

// --- entry -------------------------------------------------------------------------

static void show_message_box(const wchar_t* text)
{
    MessageBoxW(nullptr, text, nullptr, MB_OK);
}

// A test that runs the entry through rundll32 names a file to receive the
// messages, so that no box waits for a click.
static void show_message(const wchar_t* text)
{
    wchar_t file_path[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"OSTREL_UPDATE_MESSAGE_FILE", file_path, MAX_PATH);
    // With a buffer that is too small the call returns the size it needs, so n >= MAX_PATH means
    // file_path was not filled; the message box is used then as well.
    if (!n || n >= MAX_PATH) {
        show_message_box(text);
        return;
    }
    FILE* file = _wfopen(file_path, L"ab");
    if (!file)
        return;
    fwrite(text, sizeof(wchar_t), wcslen(text), file);
    fwrite(L"\n", sizeof(wchar_t), 1, file);
    fclose(file);
}

// The message and elevation calls of the entry go through this table, so that they can be swapped
// without touching the logic.
CloseUpdateEntryPoints close_update_entry_points = { show_message, is_elevated };

// Returns 0 in every case, so a caller can report and fail in one statement. In the formats %ls
// takes wide text and %hs narrow text, such as that of error_text.
static int fail_with(const wchar_t* format, ...)
{
    wchar_t text[4096];
    va_list list;
    va_start(list, format);
    vswprintf(text, 4096, format, list);
    va_end(list);
    text[4095] = 0;
    close_update_entry_points.message(text);
    return 0;
}

// Both paths are made full first, then compared by ordinal value without regard to case,
// independent of the locale. A path that cannot be resolved or is too long counts as different.
static int same_file_path(const wchar_t* a, const wchar_t* b)
{
    wchar_t full_a[UPDATE_ARGUMENT_PATH_CHARS], full_b[UPDATE_ARGUMENT_PATH_CHARS];
    DWORD na = GetFullPathNameW(a, UPDATE_ARGUMENT_PATH_CHARS, full_a, nullptr);
    DWORD nb = GetFullPathNameW(b, UPDATE_ARGUMENT_PATH_CHARS, full_b, nullptr);
    if (!na || na >= UPDATE_ARGUMENT_PATH_CHARS || !nb || nb >= UPDATE_ARGUMENT_PATH_CHARS)
        return 0;
    return CompareStringOrdinal(full_a, -1, full_b, -1, TRUE) == CSTR_EQUAL;
}

// The target must be a module of the game: its list is read, nothing of the
// game is loaded here. 1 when listed; otherwise 0 with *error the listing's
// code (0 when it succeeded).
static int module_listed(HANDLE game, const wchar_t* target, u32* error)
{
    enum { MODULES_ROOM = 1024 };
    static HMODULE modules[MODULES_ROOM];
    DWORD needed = 0;
    *error = 0;
    if (!K32EnumProcessModules(game, modules, sizeof(modules), &needed)) {
        *error = GetLastError();
        return 0;
    }
    // needed is the size in bytes of the whole list, which can exceed the array; only the entries
    // that were stored may be read.
    u32 count = needed / sizeof(HMODULE);
    if (count > MODULES_ROOM)
        count = MODULES_ROOM;
    for (u32 i = 0; i < count; i++) {
        wchar_t path[UPDATE_ARGUMENT_PATH_CHARS];
        DWORD n = K32GetModuleFileNameExW(game, modules[i], path, UPDATE_ARGUMENT_PATH_CHARS);
        if (n && n < UPDATE_ARGUMENT_PATH_CHARS && same_file_path(path, target))
            return 1;
    }
    return 0;
}

// A copy of the update beside the module, which nobody else writes: the
// checks and the replacement both use it, so a download by another game
// client between them cannot slip in. 1 with temp set.
static int copy_beside_target(const wchar_t* update_path, const wchar_t* target, wchar_t* temp)
{
    wchar_t folder[UPDATE_ARGUMENT_PATH_CHARS];
    wcscpy(folder, target);
    wchar_t* slash = wcsrchr(folder, L'\\');
    if (!slash)
        return fail_with(L"failed to copy ostrel update: no folder\n\ntarget file: %ls", target);
    *slash = 0;
    // A unique number of 0 makes this call create the file as well as choose its name, which is
    // why CopyFileW below must be allowed to overwrite. Being in the target's folder, the copy can
    // later take the module's place by a rename on the same volume.
    if (!GetTempFileNameW(folder, L"ost", 0, temp))
        return fail_with(L"failed to copy ostrel update: error %u (%hs)\n\nsource file: %ls\ntarget file: %ls",
                         (u32)GetLastError(), error_text(GetLastError()), update_path, folder);
    if (!CopyFileW(update_path, temp, FALSE)) {
        // The code is taken before DeleteFileW, which could change the thread's last error.
        u32 code = GetLastError();
        DeleteFileW(temp);
        return fail_with(L"failed to copy ostrel update: error %u (%hs)\n\nsource file: %ls\ntarget file: %ls", code,
                         error_text(code), update_path, temp);
    }
    return 1;
}

// The copy must be the very file the game verified (its digest) and be
// signed with the installed module's certificate.
static int copy_verified(const wchar_t* temp, const wchar_t* target, const char* digest)
{
    char* actual = nullptr;
    if (!file_digest_hex(temp, &actual, CALG_MD5))
        return fail_with(L"failed to verify ostrel update: cannot read it, update aborted");
    int same = _strnicmp(actual, digest, UPDATE_DIGEST_CHARS) == 0 && strlen(actual) >= UPDATE_DIGEST_CHARS;
    if (!same) {
        // The message prints actual, so it has to come before the heap_free.
        fail_with(L"failed to verify ostrel update, hash mismatch: %hs, update aborted", actual);
        heap_free(actual);
        return 0;
    }
    heap_free(actual);
    FileSignatureResult signature = file_signature_same_publisher(temp, target);
    if (signature != FILE_SIGNATURE_SAME_PUBLISHER)
        return fail_with(L"failed to verify ostrel update: not signed by the publisher of the installed module (%u), "
                         L"update aborted",
                         (u32)signature);
    return 1;
}

// The game has ended once it lets go of the module: wait until the file can
// be opened with no sharing.
static int wait_target_free(const wchar_t* target)
{
    u32 code = 0;
    for (u32 attempt = 0; attempt < TARGET_OPEN_TRIES; attempt++) {
        // A share mode of 0 fails as long as another handle to the file is open with access that
        // conflicts. The handle is closed at once, since holding it would block the replacement.
        HANDLE file = CreateFileW(target, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            return 1;
        }
        code = GetLastError();
        Sleep(TARGET_OPEN_PAUSE_MS);
    }
    return fail_with(L"failed to open target ostrel dll: error %u (%hs)\n\nfile: %ls", code, error_text(code), target);
}

static int restart_game(const wchar_t* program, const wchar_t* arguments)
{
    // An elevated helper asks for elevation explicitly for the game too; otherwise the default
    // verb is used.
    const wchar_t* verb = close_update_entry_points.is_elevated() ? L"runas" : nullptr;
    if (!shell_execute(verb, program, arguments[0] ? arguments : nullptr)) {
        u32 code = GetLastError();
        return fail_with(L"failed to start the game again: error %u (%hs)\n\nfile: %ls", code, error_text(code),
                         program);
    }
    return 1;
}

// Every check before the game is ended; a refusal leaves it running.
static int prepare(const UpdateArgument* argument, HANDLE game, const wchar_t* target, wchar_t* program, wchar_t* temp)
{
    DWORD n = K32GetModuleFileNameExW(game, nullptr, program, UPDATE_ARGUMENT_PATH_CHARS);
    if (!n || n >= UPDATE_ARGUMENT_PATH_CHARS)
        return fail_with(L"failed to get the game's path: error %u (%hs)", (u32)GetLastError(),
                         error_text(GetLastError()));
    u32 error = 0;
    if (!module_listed(game, target, &error))
        return fail_with(L"failed to find ostrel in process module list: error %u (%hs)\n\nfile: %ls", error,
                         error_text(error), target);
    if (!copy_beside_target(argument->update_path, target, temp))
        return 0;
    if (!copy_verified(temp, target, argument->digest)) {
        DeleteFileW(temp);
        return 0;
    }
    return 1;
}

static int end_game_and_replace(HANDLE game, const wchar_t* target, const wchar_t* temp)
{
    // Termination only begins with this call, hence the wait of up to 30 seconds. The wait's
    // result is not looked at, because wait_target_free decides whether the file can be replaced.
    TerminateProcess(game, 0);
    WaitForSingleObject(game, GAME_END_WAIT_MS);
    if (!wait_target_free(target)) {
        DeleteFileW(temp);
        return 0;
    }
    // Without MOVEFILE_COPY_ALLOWED this is a rename or a failure, not a slow copy that could stop
    // halfway. Write-through makes the call return only once the move has reached the disk, before
    // the game loads the file again.
    if (!MoveFileExW(temp, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        u32 code = GetLastError();
        DeleteFileW(temp);
        return fail_with(L"failed to replace ostrel dll: error %u (%hs)\n\nsource file: %ls\ntarget file: %ls", code,
                         error_text(code), temp, target);
    }
    return 1;
}

int close_and_update_run(const char* argument_text)
{
    static UpdateArgument argument;
    UpdateArgumentResult parsed = update_argument_decode(argument_text, &argument);
    if (parsed == UPDATE_ARGUMENT_OLD_FORM)
        return fail_with(L"the update was started by an older ostrel build, update aborted\n\n"
                         L"restart the game and update again");
    if (parsed != UPDATE_ARGUMENT_OK)
        return fail_with(L"invalid update argument, update aborted");
    wchar_t target[UPDATE_ARGUMENT_PATH_CHARS];
    if (!update_target_path(argument.update_path, target, UPDATE_ARGUMENT_PATH_CHARS))
        return fail_with(L"invalid update argument, update aborted");
    // Query and read rights serve the path and module listing, terminate and synchronize the
    // ending and the wait. While this handle is open the process id cannot be given to another
    // process, so the process that was checked is the one that is ended.
    HANDLE game = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                              argument.process_id);
    if (!game)
        return fail_with(L"failed to open parent process: error %u (%hs)", (u32)GetLastError(),
                         error_text(GetLastError()));
    wchar_t program[UPDATE_ARGUMENT_PATH_CHARS];
    wchar_t temp[MAX_PATH];
    int ready = prepare(&argument, game, target, program, temp);
    // temp is set only when prepare succeeded, so the && must keep the replacement from running
    // otherwise. A failure in this step can leave the game ended and not restarted.
    int replaced = ready && end_game_and_replace(game, target, temp);
    CloseHandle(game);
    if (!replaced)
        return 0;
    return restart_game(program, update_game_arguments(argument.command_line));
}

// --- start -------------------------------------------------------------------------

static void wait_for_saves(u32 timeout_ms)
{
    evtc_saves_wait(evtc_saves_in_flight, timeout_ms);
}

static int start_runas(const wchar_t* program, const wchar_t* parameters)
{
    return shell_execute(L"runas", program, parameters);
}

// command_line must be a writable buffer, since CreateProcessW may change it in place. Closing
// both handles does not affect the new process, which has to outlive this one.
static int start_process(const wchar_t* program, wchar_t* command_line)
{
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(program, command_line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return 0;
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return 1;
}

// The game's half makes its outside effects through this table: saving, waiting, the two ways to
// start, and the final sleep. The initializers are positional and must follow the order of the
// struct's members.
CloseUpdateStartPoints close_update_start_points = { settings_save, wait_for_saves, is_elevated,
                                                     start_runas,   start_process,  sleep_ms };

int update_rundll_parameters(const wchar_t* update_path, const char* argument, wchar_t* out, u32 chars)
{
    if (wcschr(update_path, L'"'))
        return 0;
    // rundll32 takes the library up to the comma, then the name of the export, then the argument.
    // It loads the update file itself, so the helper does not hold the installed module that it
    // must replace. A quote in the path would end the quoted part early and is refused above.
    int n = swprintf(out, chars, L"\"%ls\",c_closeandupdate %hs", update_path, argument);
    return n > 0 && (u32)n < chars;
}

int update_file_path(const MainState* ms, wchar_t* out, u32 chars)
{
    // Beside the module, not in the add-on folder: the entry replaces the
    // file the update's name points to, and a module loaded as the game's
    // own library lies in the game folder.
    if (!ms->module_path)
        return 0;
    const wchar_t* slash = wcsrchr(ms->module_path, L'\\');
    size_t length = wcslen(ms->module_path);
    // The file name must be longer than ".dll" alone. The last four characters are then cut
    // because UPDATE_SUFFIX brings its own ".dll": `C:\G\d3d11.dll` keeps 10 characters and
    // becomes `C:\G\d3d11.dll_update`.
    if (!slash || length - (size_t)(slash + 1 - ms->module_path) <= 4 || _wcsicmp(ms->module_path + length - 4, L".dll") != 0)
        return 0;
    int n = swprintf(out, chars, L"%.*ls%ls", (int)(length - 4), ms->module_path, UPDATE_SUFFIX);
    return n > 0 && (u32)n < chars;
}

// Puts the same text in the caller's buffer and in the log, and returns 0 for use in a return
// statement. The code is a parameter, so it is read before the formatting and logging can disturb
// the last error.
static int start_error(char* error, u32 size, const char* what, u32 code)
{
    snprintf(error, size, "failed to start update: %s: error %u (%s)", what, code, error_text(code));
    logfile_printf("warning: %s", error);
    return 0;
}

// The rundll32 start: its path and command line (or parameters) built, then
// the elevated or the plain start.
static int start_rundll(const wchar_t* update_path, const char* argument, char* error, u32 error_size)
{
    static wchar_t program[MAX_PATH];
    if (!system_program_path(L"rundll32.exe", program, MAX_PATH))
        return start_error(error, error_size, "no system folder", GetLastError());
    static wchar_t parameters[UPDATE_ARGUMENT_COMMAND_CHARS * 4];
    // The extra four characters hold the two quotes around the program, the blank after it and the
    // terminator.
    static wchar_t command_line[UPDATE_ARGUMENT_COMMAND_CHARS * 4 + MAX_PATH + 4];
    if (!update_rundll_parameters(update_path, argument, parameters, UPDATE_ARGUMENT_COMMAND_CHARS * 4))
        return start_error(error, error_size, "argument too long", ERROR_INSUFFICIENT_BUFFER);
    int started;
    // The elevated start takes program and parameters separately, while CreateProcessW expects a
    // whole command line that begins with the program's name.
    if (close_update_start_points.is_elevated()) {
        started = close_update_start_points.start_runas(program, parameters);
    } else {
        swprintf(command_line, sizeof(command_line) / sizeof(command_line[0]), L"\"%ls\" %ls", program, parameters);
        started = close_update_start_points.start_process(program, command_line);
    }
    if (!started)
        return start_error(error, error_size, "rundll32", GetLastError());
    return 1;
}

int update_close_and_update_start(MainState* ms, char* error, u32 error_size)
{
    error[0] = 0;
    static UpdateArgument argument;
    // The struct is static, so an earlier attempt's data must be cleared. The zeros also end the
    // digest, which is copied without a terminator and measured with strlen by the encoder.
    memset(&argument, 0, sizeof(argument));
    argument.process_id = GetCurrentProcessId();
    const char* digest = ms->update.remote_digest;
    if (!update_file_path(ms, argument.update_path, UPDATE_ARGUMENT_PATH_CHARS))
        return start_error(error, error_size, "no update file path", ERROR_BAD_PATHNAME);
    if (!digest || strlen(digest) < UPDATE_DIGEST_CHARS)
        return start_error(error, error_size, "no verified digest", ERROR_INVALID_DATA);
    memcpy(argument.digest, digest, UPDATE_DIGEST_CHARS);
    const wchar_t* command_line = GetCommandLineW();
    if (wcslen(command_line) >= UPDATE_ARGUMENT_COMMAND_CHARS)
        return start_error(error, error_size, "command line too long", ERROR_INSUFFICIENT_BUFFER);
    wcscpy(argument.command_line, command_line);
    static char encoded[UPDATE_ARGUMENT_COMMAND_CHARS * 4];
    // Four output characters per command-line character suffice for ASCII, which takes two. A
    // character of three UTF-8 bytes takes six, so a long command line can pass the check above
    // and still be refused here.
    if (!update_argument_encode(&argument, encoded, sizeof(encoded)))
        return start_error(error, error_size, "argument too long", ERROR_INSUFFICIENT_BUFFER);
    // The game is ended from outside: what the session changed and the
    // combat logs being written must be on disk first.
    close_update_start_points.save_settings();
    close_update_start_points.wait_for_saves(UPDATE_SAVE_WAIT_MS);
    if (!start_rundll(argument.update_path, encoded, error, error_size))
        return 0;
    logfile_printf("info: started close-and-update");
    // Gives the helper time to end this process. Returning 1 therefore means only that the helper
    // was started: it may have refused the update and left the game running.
    close_update_start_points.sleep(UPDATE_RESTART_WAIT_MS);
    return 1;
}
