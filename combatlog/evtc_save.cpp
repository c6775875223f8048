#include "combatlog/evtc_save.h"
#include <windows.h>
#include <shlobj.h>
#include <fcntl.h>
#include <io.h>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <cwchar>
#include "combatlog/zip_archive.h"
#include "foundation/heap.h"
#include "foundation/message_log.h"
#include "foundation/text_format.h"
#include "foundation/main_state.h"

// Colours of the save's lines.
static const char EVTC_COLOUR_SAVED[] = "60FF60";
static const char EVTC_COLOUR_ERROR[] = "FF6060";

// Names tried for the raw file of one second: the bare time, then -2 ... -99.
enum { EVTC_NAME_ATTEMPTS = 99, EVTC_ARCHIVE_PATH_CHARS = 4096, EVTC_TEXT_BYTES = 384 };

void evtc_report_error(const char* format, ...)
{
    // One text, two lines: the log file keeps every error, the errors
    // channel shows it in the game.
    char text[MSGLOG_TEXT_CHARS];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (length < 0)
        return;
    logfile_printf("error: %s", text);
    msglog_add_line(msglog_get(), EVTC_CHANNEL_ERRORS, "<c=#%s>error</c>: %s", EVTC_COLOUR_ERROR, text);
}

void evtc_folder_options_from_settings(const SettingsBlock* settings, EvtcFolderOptions* options)
{
    options->boss_encounter_path = settings->boss_encounter_path;
    options->boss_encounter_npc_dirs = settings->boss_encounter_npc_dirs;
    options->boss_encounter_player_dirs = settings->boss_encounter_player_dirs;
    options->boss_encounter_guild_dirs = settings->boss_encounter_guild_dirs;
}

static void wide_to_utf8(const wchar_t* wide, char* out, u32 out_bytes)
{
    out[0] = 0;
    if (!wide)
        return;
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, (int)out_bytes, nullptr, nullptr);
    if (bytes <= 0) {
        // Too long for the room: keep what fits, on a whole character.
        int needed = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
        if (needed <= 0)
            return;
        char* full = (char*)heap_alloc((u64)needed);
        WideCharToMultiByte(CP_UTF8, 0, wide, -1, full, needed, nullptr, nullptr);
        u32 cut = out_bytes - 1;
        while (cut > 0 && ((u8)full[cut] & 0xC0) == 0x80)
            cut--;
        memcpy(out, full, cut);
        out[cut] = 0;
        heap_free(full);
    }
}

void evtc_report_open_error(const wchar_t* path, u32 code)
{
    char path_text[EVTC_TEXT_BYTES];
    wide_to_utf8(path, path_text, sizeof(path_text));
    evtc_report_error("failed to open \"%s\", error %d (%s)", path_text, (int)code, error_text(code));
}

// --- folder names ------------------------------------------------------------------------

static int is_device_name(const wchar_t* name)
{
    // Windows takes these as devices whatever follows a dot ("com1.txt"), and
    // ignores blanks before that dot.
    static const wchar_t* const devices[] = { L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$" };
    wchar_t base[16];
    u32 n = 0;
    for (const wchar_t* c = name; *c && *c != L'.'; c++) {
        if (n + 1 >= 16)
            return 0;
        base[n++] = *c;
    }
    while (n > 0 && base[n - 1] == L' ')
        n--;
    base[n] = 0;
    for (const wchar_t* device : devices)
        if (_wcsicmp(base, device) == 0)
            return 1;
    if (n == 4 && (_wcsnicmp(base, L"COM", 3) == 0 || _wcsnicmp(base, L"LPT", 3) == 0) && base[3] >= L'0'
        && base[3] <= L'9')
        return 1;
    // The superscript digits count as well.
    if (n == 4 && (_wcsnicmp(base, L"COM", 3) == 0 || _wcsnicmp(base, L"LPT", 3) == 0)
        && (base[3] == 0xB9 || base[3] == 0xB2 || base[3] == 0xB3))
        return 1;
    return 0;
}

void evtc_folder_name(const wchar_t* name, u32 min_chars, wchar_t* out, u32 out_chars)
{
    u32 n = 0;
    for (const wchar_t* c = name ? name : L""; *c && n + 1 < out_chars; c++) {
        wchar_t ch = *c;
        if (ch < 0x20 || ch == 0x7F || (ch >= 0x80 && ch < 0xA0))
            continue;
        out[n++] = ch;
    }
    out[n] = 0;
    text_sanitize_filename_wide(out);
    n = (u32)wcslen(out);
    // Windows drops trailing dots and blanks of a folder name; dropping them
    // here keeps the path we report the one on disk, and turns "." and ".."
    // into nothing.
    while (n > 0 && (out[n - 1] == L'.' || out[n - 1] == L' '))
        n--;
    out[n] = 0;
    if (n == 0 || n < min_chars || is_device_name(out))
        swprintf(out, out_chars, L"(none)");
}

// --- the raw file's path ---------------------------------------------------------------------

// Appends a piece; 0 when it does not fit (the path is then left unchanged).
static int path_append(wchar_t* path, u32 room, const wchar_t* piece)
{
    size_t have = wcslen(path), add = wcslen(piece);
    if (have + add + 1 > room)
        return 0;
    memcpy(path + have, piece, (add + 1) * sizeof(wchar_t));
    return 1;
}

static int path_exists(const wchar_t* path)
{
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

static int path_with_suffix(wchar_t* out, u32 room, const wchar_t* path, const wchar_t* suffix)
{
    int n = swprintf(out, room, L"%ls%ls", path, suffix);
    return n > 0 && (u32)n < room;
}

// How much of the folder chain below "ostrel.cbtlogs" a save asks for. A
// chain that cannot be made is shortened a level at a time, so that no fight
// is lost because of a long or odd name.
enum EvtcFolderDepth { EVTC_DEPTH_LOGS_ONLY, EVTC_DEPTH_TARGET, EVTC_DEPTH_PLAYER, EVTC_DEPTH_GUILD };

// root\ostrel.cbtlogs\[<target>\[<player>\[<guild>\]]] down to depth; 0 when
// it does not fit.
static int evtc_build_folder(const EvtcFolderOptions* options, const EvtcLogNames* names, u32 depth, wchar_t* folder,
                             u32 room)
{
    const wchar_t* root = options->boss_encounter_path;
    if (!root || !root[0])
        root = main_state_get()->documents_folder;
    if (!root || !root[0])
        return 0;
    folder[0] = 0;
    if (!path_append(folder, room, root))
        return 0;
    size_t root_length = wcslen(root);
    if (root[root_length - 1] != L'\\' && root[root_length - 1] != L'/' && !path_append(folder, room, L"\\"))
        return 0;
    if (!path_append(folder, room, L"ostrel.cbtlogs\\"))
        return 0;
    if (depth < EVTC_DEPTH_TARGET)
        return 1;

    wchar_t piece[EVTC_NAME_CHARS + 32];
    if (options->boss_encounter_npc_dirs) {
        wchar_t subject[EVTC_NAME_CHARS];
        subject[0] = 0;
        if (names->subject_name && !MultiByteToWideChar(CP_UTF8, 0, names->subject_name, -1, subject, EVTC_NAME_CHARS))
            subject[0] = 0;
        wchar_t clean[EVTC_NAME_CHARS];
        evtc_folder_name(subject, 1, clean, EVTC_NAME_CHARS);
        swprintf(piece, EVTC_NAME_CHARS + 32, L"%ls (%u)\\", clean, names->species_id);
    } else {
        swprintf(piece, EVTC_NAME_CHARS + 32, L"%u\\", names->species_id);
    }
    if (!path_append(folder, room, piece))
        return 0;

    struct {
        u32 depth;
        u32 enabled;
        const wchar_t* name;
    } const people[2] = { { EVTC_DEPTH_PLAYER, options->boss_encounter_player_dirs, names->player_name },
                          { EVTC_DEPTH_GUILD, options->boss_encounter_guild_dirs, names->guild_text } };
    for (const auto& person : people) {
        if (!person.enabled || depth < person.depth)
            continue;
        // A player or guild name of fewer than 2 characters is no name.
        evtc_folder_name(person.name, 2, piece, EVTC_NAME_CHARS);
        if (!path_append(folder, room, piece) || !path_append(folder, room, L"\\"))
            return 0;
    }
    return 1;
}

static void evtc_create_folder(const wchar_t* folder)
{
    int result = SHCreateDirectoryExW(nullptr, folder, nullptr);
    if (result == ERROR_SUCCESS || result == ERROR_ALREADY_EXISTS)
        return;
    char path_text[EVTC_TEXT_BYTES];
    wide_to_utf8(folder, path_text, sizeof(path_text));
    evtc_report_error("failed to create \"%s\": error %d (%s)", path_text, result, error_text((u32)result));
}

// The raw file, created only when no file of that name exists, so that two
// saves of the same second never share one.
static FILE* evtc_create_raw_file(const wchar_t* path, u32* error)
{
    HANDLE handle = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return nullptr;
    }
    int fd = _open_osfhandle((intptr_t)handle, _O_RDWR | _O_BINARY);
    FILE* file = fd < 0 ? nullptr : _fdopen(fd, "w+b");
    if (!file) {
        *error = ERROR_TOO_MANY_OPEN_FILES;
        if (fd >= 0)
            _close(fd);
        else
            CloseHandle(handle);
        DeleteFileW(path);
    }
    return file;
}

static int evtc_name_taken_elsewhere(const wchar_t* path)
{
    wchar_t other[EVTC_ARCHIVE_PATH_CHARS];
    if (path_with_suffix(other, EVTC_ARCHIVE_PATH_CHARS, path, L".zevtc") && path_exists(other))
        return 1;
    return path_with_suffix(other, EVTC_ARCHIVE_PATH_CHARS, path, L".tmp.zip") && path_exists(other);
}

static void evtc_stop_time_text(i64 stop_time, char* out, u32 size)
{
    time_t stop = (time_t)stop_time;
    struct tm local;
    if (localtime_s(&local, &stop) != 0 || strftime(out, size, "%Y%m%d-%H%M%S", &local) == 0)
        snprintf(out, size, "%lld", (long long)stop_time);
}

// The raw file "<folder><stamp>[-n]<extension>" in a folder that stands. Fills
// path in every case; reports a failure.
static FILE* evtc_create_in_folder(const wchar_t* folder, const char* stamp, const wchar_t* extension, wchar_t* path)
{
    u32 error = ERROR_FILE_EXISTS;
    for (u32 attempt = 1; attempt <= EVTC_NAME_ATTEMPTS; attempt++) {
        wchar_t file_name[48];
        if (attempt == 1)
            swprintf(file_name, 48, L"%hs%ls", stamp, extension);
        else
            swprintf(file_name, 48, L"%hs-%u%ls", stamp, attempt, extension);
        wchar_t candidate[2 * EVTC_PATH_CHARS];
        wcscpy(candidate, folder);
        if (!path_append(candidate, EVTC_PATH_CHARS, file_name)) {
            wcscpy(path, folder);
            error = ERROR_FILENAME_EXCED_RANGE;
            break;
        }
        wcscpy(path, candidate);
        if (evtc_name_taken_elsewhere(path))
            continue;
        FILE* file = evtc_create_raw_file(path, &error);
        if (file)
            return file;
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            break;
    }
    evtc_report_open_error(path, error);
    return nullptr;
}

static FILE* evtc_open_at_depth(const EvtcFolderOptions* options, const EvtcLogNames* names, u32 depth,
                                const char* stamp, wchar_t* path)
{
    wchar_t folder[2 * EVTC_PATH_CHARS];
    if (!evtc_build_folder(options, names, depth, folder, EVTC_PATH_CHARS)) {
        // A cut path would put the log somewhere else than asked: a shorter
        // chain is tried instead.
        swprintf(path, EVTC_PATH_CHARS, L"%.*ls", EVTC_PATH_CHARS - 1, folder);
        evtc_report_open_error(path, ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    // A failed creation is reported; the open is tried all the same.
    evtc_create_folder(folder);
    return evtc_create_in_folder(folder, stamp, L"", path);
}

FILE* evtc_open_file(const EvtcFolderOptions* options, const EvtcLogNames* names, wchar_t* path)
{
    path[0] = 0;
    char stamp[32];
    evtc_stop_time_text(names->stop_time, stamp, sizeof(stamp));
    u32 deepest = options->boss_encounter_guild_dirs    ? EVTC_DEPTH_GUILD
                  : options->boss_encounter_player_dirs ? EVTC_DEPTH_PLAYER
                                                        : EVTC_DEPTH_TARGET;
    for (u32 depth = deepest + 1; depth-- > 0;) {
        // Without player folders, dropping the player level gives the chain
        // of the target level: it is not tried twice.
        if (depth == EVTC_DEPTH_PLAYER && depth != deepest && !options->boss_encounter_player_dirs)
            continue;
        FILE* file = evtc_open_at_depth(options, names, depth, stamp, path);
        if (file)
            return file;
    }
    return nullptr;
}

FILE* evtc_open_kept_file(const EvtcLogNames* names, wchar_t* path)
{
    path[0] = 0;
    const wchar_t* addon = main_state_get()->addon_folder;
    wchar_t folder[2 * EVTC_PATH_CHARS];
    folder[0] = 0;
    if (!addon || !addon[0] || !path_append(folder, EVTC_PATH_CHARS, addon)
        || !path_append(folder, EVTC_PATH_CHARS, L"\\")) {
        evtc_report_open_error(addon, addon && addon[0] ? ERROR_FILENAME_EXCED_RANGE : ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    char stamp[32];
    evtc_stop_time_text(names->stop_time, stamp, sizeof(stamp));
    return evtc_create_in_folder(folder, stamp, L".evtc", path);
}

// --- archive and rename ----------------------------------------------------------------------

static void evtc_report_store_error(const char* what, const char* path_text, int code, const char* code_text)
{
    evtc_report_error("failed to %s \"%s\", error %d (%s); raw log kept", what, path_text, code, code_text);
}

// Archive, rename, delete. The raw file goes only once its archive stands
// complete under the final name, so a failure anywhere loses no fight.
int evtc_store_archive(const wchar_t* path)
{
    static wchar_t const temp_suffix[] = L".tmp.zip";
    wchar_t* temp = (wchar_t*)heap_alloc(EVTC_ARCHIVE_PATH_CHARS * sizeof(wchar_t));
    wchar_t* final_name = (wchar_t*)heap_alloc(EVTC_ARCHIVE_PATH_CHARS * sizeof(wchar_t));
    char* temp_utf8 = (char*)heap_alloc(EVTC_ARCHIVE_PATH_CHARS);
    char* raw_utf8 = (char*)heap_alloc(EVTC_ARCHIVE_PATH_CHARS);
    char path_text[EVTC_TEXT_BYTES];
    wide_to_utf8(path, path_text, sizeof(path_text));
    int saved = 0;

    int names_fit = path_with_suffix(temp, EVTC_ARCHIVE_PATH_CHARS, path, temp_suffix)
                    && path_with_suffix(final_name, EVTC_ARCHIVE_PATH_CHARS, path, L".zevtc")
                    && WideCharToMultiByte(CP_UTF8, 0, temp, -1, temp_utf8, EVTC_ARCHIVE_PATH_CHARS, nullptr, nullptr) > 0
                    && WideCharToMultiByte(CP_UTF8, 0, path, -1, raw_utf8, EVTC_ARCHIVE_PATH_CHARS, nullptr, nullptr) > 0;
    if (!names_fit) {
        evtc_report_store_error("archive", path_text, ERROR_FILENAME_EXCED_RANGE, error_text(ERROR_FILENAME_EXCED_RANGE));
        goto done;
    }
    {
        // The entry is the bare file name: the date and time text.
        const char* entry_name = raw_utf8[0] ? strrchr(raw_utf8 + 1, '\\') : nullptr;
        entry_name = entry_name ? entry_name + 1 : raw_utf8;

        ZipArchive* archive = zip_archive_open(temp_utf8, 6, 'w');
        int code = archive ? 0 : ZIP_ERR_NO_ARCHIVE;
        if (code == 0)
            code = zip_entry_begin(archive, entry_name);
        if (code == 0)
            code = zip_entry_add_file(archive, raw_utf8);
        if (code == 0)
            code = zip_entry_end(archive);
        if (archive) {
            int closed = zip_archive_close(archive);
            if (code == 0)
                code = closed;
        }
        if (code != 0) {
            DeleteFileW(temp);
            evtc_report_store_error("archive", path_text, code, "zip");
            goto done;
        }
    }
    if (!MoveFileW(temp, final_name)) {
        // Also when the final name is taken: an existing log is never replaced.
        u32 error = GetLastError();
        DeleteFileW(temp);
        evtc_report_store_error("rename the archive of", path_text, (int)error, error_text(error));
        goto done;
    }
    saved = 1;
    if (!DeleteFileW(path)) {
        u32 error = GetLastError();
        logfile_printf("warning: saved, but failed to delete \"%s\", error %d (%s)", path_text, (int)error,
                       error_text(error));
    }
    // The path is shown as UTF-8 text, so that names outside the C locale's
    // character set come through.
    msglog_add_line(msglog_get(), EVTC_CHANNEL_ENGINE, "evtc: <c=#%s>%s.zevtc saved</c>", EVTC_COLOUR_SAVED, path_text);

done:
    heap_free(temp);
    heap_free(final_name);
    heap_free(temp_utf8);
    heap_free(raw_utf8);
    return saved;
}
