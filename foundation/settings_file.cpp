/*
 * Moves settings between a SettingsBlock and the settings file by walking tables that pair a key
 * with a field offset, a default and a range rule, so that one loop serves many integer settings.
 * The boss ids and the combat-log folder have their own read and write pairs. Start-up enters at
 * settings_load_all, which goes through settings_load to settings_read; settings_save leads to
 * settings_write. The wide folder path is shared between threads, so its setter, its copier and
 * the write to the file go through one lock. Applying the boss ids is a separate step that needs
 * both a filled list and an installed setter.
 */
#include "foundation/settings_file.h"
#include <windows.h>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include "foundation/block_pool.h"
#include "foundation/digest.h"
#include "foundation/heap.h"
#include "foundation/ini.h"
#include "foundation/log_file.h"
#include "foundation/main_state.h"

static const wchar_t SESSION[] = L"session";
static const wchar_t KEYS[] = L"keys";

// How a value read from the file is brought into range.
enum ReadRule : u8 { RULE_AS_IS, RULE_AT_LEAST_TWO_OR_ONE, RULE_AT_LEAST_SIX_OR_FIVE, RULE_FLAG };
// Defaults that depend on the memory of the machine.
enum : u32 { DEFAULT_HISTORY = 0xFFFFFFF0u, DEFAULT_TARGET_MB = 0xFFFFFFF1u };

// One integer setting. It holds an offset instead of a pointer, so the same constant tables work
// on whichever block is passed in.
struct IntKey {
    const wchar_t* key;
    // Bytes from the start of SettingsBlock. field_of and value_of take what lies there as a u32,
    // so only u32 fields may be listed.
    u32 offset;
    // Either the plain default or one of the two memory markers above, which default_of must turn
    // into a number before it is used.
    u32 default_value;
    ReadRule rule;
};

#define FIELD(name) (u32) offsetof(SettingsBlock, name)
// Key and field share one spelling here: renaming a field also renames its key, and values stored
// under the old key are no longer found.
#define SESSION_KEY(name, def, rule) { L## #name, FIELD(name), def, rule }

// The session keys in the groups in which they are read and written.
static const IntKey session_display[] = {
    SESSION_KEY(history_length, DEFAULT_HISTORY, RULE_AT_LEAST_TWO_OR_ONE),
    SESSION_KEY(history_length_individual, DEFAULT_HISTORY, RULE_AT_LEAST_TWO_OR_ONE),
    SESSION_KEY(ueh_filter, 103000, RULE_AS_IS),
    SESSION_KEY(ignore_error_log, 0, RULE_AS_IS),
    SESSION_KEY(always_draw_windows, 0, RULE_AS_IS),
    SESSION_KEY(hide_in_combat, 0, RULE_AS_IS),
    SESSION_KEY(show_in_combat, 0, RULE_AS_IS),
    SESSION_KEY(movelock_altui, 0, RULE_AS_IS),
    SESSION_KEY(clicklock_altui, 0, RULE_AS_IS),
    SESSION_KEY(font_size, 13, RULE_AT_LEAST_SIX_OR_FIVE),
    SESSION_KEY(window_fastclose, 1, RULE_AS_IS),
};
// Row order matters: boss_encounter_savemap_disableatlaunch has to stand before
// boss_encounter_savemap, because read_table looks at the first field, already loaded, when it
// reaches the second.
static const IntKey session_saving[] = {
    SESSION_KEY(boss_encounter_saving, 0, RULE_AS_IS),
    SESSION_KEY(boss_encounter_npc_dirs, 1, RULE_AS_IS),
    SESSION_KEY(boss_encounter_player_dirs, 0, RULE_AS_IS),
    SESSION_KEY(boss_encounter_guild_dirs, 0, RULE_AS_IS),
    SESSION_KEY(boss_encounter_savewvw, 0, RULE_AS_IS),
    SESSION_KEY(boss_encounter_savemap_disableatlaunch, 0, RULE_AS_IS),
    SESSION_KEY(boss_encounter_savemap, 0, RULE_AS_IS), // read only when not disabled at launch
    SESSION_KEY(boss_encounter_minsq, 5, RULE_AS_IS),
    SESSION_KEY(boss_encounter_maxsq, 50, RULE_AS_IS),
    SESSION_KEY(boss_encounter_pctsq, 50, RULE_AS_IS),
    SESSION_KEY(boss_encounter_minenemy, 1, RULE_AS_IS),
};
static const IntKey session_general[] = {
    SESSION_KEY(check_version3, 1, RULE_AS_IS),
    SESSION_KEY(check_version3_ext, 1, RULE_AS_IS),
    SESSION_KEY(check_version3_lang, 1, RULE_AS_IS),
    SESSION_KEY(no_obl_combattext, 0, RULE_AS_IS),
    SESSION_KEY(no_obl_alltext, 0, RULE_AS_IS),
    SESSION_KEY(slowva, 0, RULE_AS_IS),
    SESSION_KEY(target_mb_usage, DEFAULT_TARGET_MB, RULE_AS_IS),
    SESSION_KEY(historyselfonly2, 0, RULE_AS_IS),
    SESSION_KEY(minimum_log_duration, 10, RULE_AS_IS),
    SESSION_KEY(minimum_log_duration_pve, 10, RULE_AS_IS),
    SESSION_KEY(minimum_fight_duration, 3, RULE_AS_IS),
    SESSION_KEY(disconnected_history_time, 30, RULE_AS_IS),
};
static const IntKey session_resets[] = {
    SESSION_KEY(reset_on_partychange, 1, RULE_FLAG),
    SESSION_KEY(reset_on_profchange, 1, RULE_FLAG),
    SESSION_KEY(reset_on_buildchange, 1, RULE_FLAG),
    SESSION_KEY(reset_on_mapchange, 0, RULE_FLAG),
    SESSION_KEY(wvwinactive, 15, RULE_AS_IS),
};
// Kept out of the tables because settings_read does not load it, while settings_write does save
// it. settings_read_early therefore has to run before a save, or the save stores whatever the
// block happens to hold.
static const IntKey session_early = SESSION_KEY(no_warn_nonessential_patterns, 0, RULE_AS_IS);

// Takes the key apart from the field, since array elements cannot be named after their key:
// global_chcli1e, counted from 1, is element 0.
#define HOTKEY(name, field, def) { name, FIELD(field), def, RULE_AS_IS }
// The virtual-key code of a letter equals its upper-case ASCII code, so 'H' can stand as a default
// directly. A lower-case letter here would name a different key.
static const IntKey hotkeys[] = {
    HOTKEY(L"global_mod1", global_mod1, VK_SHIFT),
    HOTKEY(L"global_mod2", global_mod2, VK_MENU),
    HOTKEY(L"global_hide", global_hide, 'H'),
    HOTKEY(L"global_options", global_options, 'T'),
    HOTKEY(L"global_chcli1e", global_chcli_e[0], 0),
    HOTKEY(L"global_chcli2e", global_chcli_e[1], 0),
    HOTKEY(L"global_chcli3e", global_chcli_e[2], 0),
    HOTKEY(L"global_chcli4e", global_chcli_e[3], 0),
    HOTKEY(L"global_chcli5e", global_chcli_e[4], 0),
    HOTKEY(L"global_chcli6e", global_chcli_e[5], 0),
    HOTKEY(L"global_chcli7e", global_chcli_e[6], 0),
    HOTKEY(L"global_chcli8e", global_chcli_e[7], 0),
    HOTKEY(L"global_buffs1e", global_buffs_e[0], 0),
    HOTKEY(L"global_buffs2e", global_buffs_e[1], 0),
    HOTKEY(L"global_buffs3e", global_buffs_e[2], 0),
    HOTKEY(L"global_buffs4e", global_buffs_e[3], 0),
    HOTKEY(L"global_self", global_self, 'S'),
    HOTKEY(L"global_graphs", global_graphs, 'V'),
    HOTKEY(L"global_selfstats", global_selfstats, 0),
    HOTKEY(L"global_selfskills", global_selfskills, 0),
    HOTKEY(L"global_metrics", global_metrics, 0),
    HOTKEY(L"global_close", global_close, 'Q'),
};

#define COUNT(table) (u32)(sizeof(table) / sizeof((table)[0]))

static u32* field_of(SettingsBlock* settings, const IntKey& k)
{
    return (u32*)((u8*)settings + k.offset);
}

static u32 value_of(const SettingsBlock* settings, const IntKey& k)
{
    return *(const u32*)((const u8*)settings + k.offset);
}

// Replaces the memory markers by real numbers. A machine with 8 GiB gets a history of 4 and a
// target of 512, one with 16 GiB gets 10 and 1024; exactly 13 GiB already counts as large. A size
// of 0 counts as small.
static u32 default_of(const IntKey& k, u64 total_memory_bytes)
{
    bool small = total_memory_bytes < SETTINGS_SMALL_MEMORY_BYTES;
    if (k.default_value == DEFAULT_HISTORY)
        return small ? 4 : 10;
    if (k.default_value == DEFAULT_TARGET_MB)
        return small ? 512 : 1024;
    return k.default_value;
}

// Values under the threshold all collapse to one number just below it: a history length of 0 or 1
// becomes 1 and 2 stays 2, while a font size from 0 to 5 becomes 5 and 6 stays 6.
static u32 apply_rule(ReadRule rule, u32 value)
{
    switch (rule) {
    case RULE_AT_LEAST_TWO_OR_ONE:
        return value < 2 ? 1 : value;
    case RULE_AT_LEAST_SIX_OR_FIVE:
        return value < 6 ? 5 : value;
    case RULE_FLAG:
        return value ? 1 : 0;
    default:
        return value;
    }
}

static void read_int(SettingsBlock* settings, const wchar_t* section, const IntKey& k, const wchar_t* file, u64 memory)
{
    // The default is the fallback for the read, and the rule then runs on whatever comes back, the
    // default included. A new default must therefore also survive its own rule.
    u32 value = (u32)ini_read_int(section, k.key, default_of(k, memory), file);
    *field_of(settings, k) = apply_rule(k.rule, value);
}

static void read_table(SettingsBlock* settings, const wchar_t* section, const IntKey* table, u32 count,
                       const wchar_t* file, u64 memory)
{
    for (u32 i = 0; i < count; i++) {
        // With the disable flag set, the stored value is not even read and the field is forced to
        // 0. write_table has no such exception, so the next save puts that 0 into the file as
        // well.
        if (table[i].offset == FIELD(boss_encounter_savemap) && settings->boss_encounter_savemap_disableatlaunch) {
            settings->boss_encounter_savemap = 0;
            continue;
        }
        read_int(settings, section, table[i], file, memory);
    }
}

static void write_table(const SettingsBlock* settings, const wchar_t* section, const IntKey* table, u32 count,
                        const wchar_t* file)
{
    // Widening the unsigned value to 64 bits keeps large ones positive: 4294967295 is written as
    // such and not as -1.
    for (u32 i = 0; i < count; i++)
        ini_write_int(section, table[i].key, (i64)value_of(settings, table[i]), file);
}

static void read_boss_ids(SettingsBlock* settings, const wchar_t* file)
{
    char* text = ini_read_str(SESSION, L"boss_encounter_ids2", L"", file);
    if (!text)
        return;
    u8* bytes = nullptr;
    u32 length = base64_decode(&bytes, text, 0);
    // Length 0 is an error only when there was some text to decode; an empty list is a normal
    // state and stays silent.
    if (!length && text[0])
        logfile_printf("error: boss_encounter_ids2 is not base64, no additional boss ids read");
    // Fewer than 12 bytes cannot hold one whole entry, so nothing is added. Without a list the
    // entries are dropped, which is why settings_read makes the list first.
    if (length >= sizeof(BossIdEntry) && settings->boss_id_list)
        block_pool_push_many(settings->boss_id_list, bytes, length);
    heap_free(bytes);
    heap_free(text);
}

static void write_boss_ids(const SettingsBlock* settings, const wchar_t* file)
{
    void* entries = nullptr;
    // The entries are copied out of the pool, and the copy belongs to this function until it is
    // freed below. Without a list the size stays 0 and no encoding takes place.
    u64 bytes = settings->boss_id_list ? block_pool_copy_out(settings->boss_id_list, &entries) : 0;
    char* text = nullptr;
    if (bytes)
        base64_encode(&text, entries, (u32)bytes);
    // Written even when there are no entries, so that a list emptied since the last save does not
    // come back from the old value.
    ini_write_str(SESSION, L"boss_encounter_ids2", text ? text : "", file);
    heap_free(text);
    heap_free(entries);
}

static void read_log_folder(SettingsBlock* settings, const wchar_t* file)
{
    // A longer path does not fit the field; cutting it would save the logs
    // into some other folder, so the default folder is used instead.
    settings->boss_encounter_path_refused =
        ini_read_wide(SESSION, L"boss_encounter_path", L"", settings->boss_encounter_path, SETTINGS_PATH_CHARS, file) < 0;
    if (settings->boss_encounter_path_refused)
        logfile_printf("error: boss_encounter_path is longer than %d characters, combat logs go to the default folder",
                       SETTINGS_PATH_CHARS - 1);
    // Ending the buffer beforehand means that a conversion which writes nothing leaves an empty
    // text, not the previous folder. The -1 below makes the terminator part of the conversion.
    settings->boss_encounter_path_utf8[0] = 0;
    WideCharToMultiByte(CP_UTF8, 0, settings->boss_encounter_path, -1, settings->boss_encounter_path_utf8,
                        SETTINGS_PATH_UTF8_BYTES, nullptr, nullptr);
}

static void write_log_folder(const SettingsBlock* settings, const wchar_t* file)
{
    // A folder refused at load is the user's text all the same: saving the
    // empty field over it would lose it for good.
    if (settings->boss_encounter_path_refused && !settings->boss_encounter_path[0])
        return;
    // Held across the file write, so an edit on another thread cannot change the path while it is
    // being written. Such an edit waits until the write is done.
    settings_path_lock_enter();
    ini_write_wide(SESSION, L"boss_encounter_path", settings->boss_encounter_path, file);
    settings_path_lock_leave();
}

// Made on first use by settings_path_lock_enter, so no start-up call has to come before it.
// Leaving needs no such check, because an enter has to come first.
static CRITICAL_SECTION path_lock;
static INIT_ONCE path_lock_made = INIT_ONCE_STATIC_INIT;

static BOOL CALLBACK make_path_lock(INIT_ONCE*, void*, void**)
{
    lock_init(&path_lock);
    // TRUE marks the one-time step as done; with FALSE the next caller would run it again.
    return TRUE;
}

void settings_path_lock_enter()
{
    // Lets one thread run the callback and holds back others arriving meanwhile until it has
    // finished, so nobody enters a lock that is half made.
    InitOnceExecuteOnce(&path_lock_made, make_path_lock, nullptr, nullptr);
    lock_enter(&path_lock);
}

void settings_path_lock_leave()
{
    lock_leave(&path_lock);
}

u32 settings_set_combat_log_path(SettingsBlock* settings, const char* utf8)
{
    wchar_t wide[SETTINGS_PATH_CHARS];
    // Converts into a local buffer first, so a failure leaves the stored path untouched and the
    // lock is held only for the copy. The -1 counts the terminator too, so an empty text converts
    // to one character and is accepted as a valid, empty folder.
    if (!MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, SETTINGS_PATH_CHARS)) {
        logfile_printf("error: the combat-log folder is longer than %d characters; the folder stays as it was",
                       SETTINGS_PATH_CHARS - 1);
        return 0;
    }
    settings_path_lock_enter();
    memcpy(settings->boss_encounter_path, wide, sizeof wide);
    // From here on the next save writes the field even when it is empty: write_log_folder spares
    // the stored text only while this mark is set.
    settings->boss_encounter_path_refused = 0;
    settings_path_lock_leave();
    return 1;
}

void settings_copy_combat_log_path(const SettingsBlock* settings, wchar_t out[SETTINGS_PATH_CHARS])
{
    settings_path_lock_enter();
    memcpy(out, settings->boss_encounter_path, sizeof(wchar_t) * SETTINGS_PATH_CHARS);
    settings_path_lock_leave();
    // Guarantees an end within the caller's array, whatever the field held.
    out[SETTINGS_PATH_CHARS - 1] = 0;
}

void settings_read(SettingsBlock* settings, const wchar_t* file, u64 total_memory_bytes)
{
    read_table(settings, SESSION, session_display, COUNT(session_display), file, total_memory_bytes);
    read_table(settings, KEYS, hotkeys, COUNT(hotkeys), file, total_memory_bytes);
    // Has to happen before read_boss_ids. A list that already exists is kept, along with its
    // entries.
    if (!settings->boss_id_list)
        settings->boss_id_list = block_pool_new(BOSS_IDS_PER_BLOCK, sizeof(BossIdEntry));
    read_boss_ids(settings, file);
    read_log_folder(settings, file);
    read_table(settings, SESSION, session_saving, COUNT(session_saving), file, total_memory_bytes);
    read_table(settings, SESSION, session_general, COUNT(session_general), file, total_memory_bytes);
    read_table(settings, SESSION, session_resets, COUNT(session_resets), file, total_memory_bytes);
}

void settings_read_early(SettingsBlock* settings, const wchar_t* file)
{
    // The memory size can be 0 here because this key has a plain default, for which default_of
    // ignores the size.
    read_int(settings, SESSION, session_early, file, 0);
}

void settings_write(const SettingsBlock* settings, const wchar_t* file)
{
    write_table(settings, KEYS, hotkeys, COUNT(hotkeys), file);
    write_table(settings, SESSION, session_display, COUNT(session_display), file);
    write_table(settings, SESSION, session_saving, COUNT(session_saving), file);
    write_boss_ids(settings, file);
    write_log_folder(settings, file);
    write_table(settings, SESSION, session_general, COUNT(session_general), file);
    // The single early key is passed as a table of one, so it goes through the same writer as the
    // others.
    write_table(settings, SESSION, &session_early, 1, file);
    write_table(settings, SESSION, session_resets, COUNT(session_resets), file);
}

void settings_load(const wchar_t* file)
{
    MEMORYSTATUSEX memory = {};
    // GlobalMemoryStatusEx fails unless the structure's size is filled in before the call.
    memory.dwLength = sizeof memory;
    // If the query fails, 0 goes on to default_of, which then picks the small-memory defaults.
    u64 total = GlobalMemoryStatusEx(&memory) ? memory.ullTotalPhys : 0;
    settings_read(&main_state_get()->settings, file, total);
}

void (*settings_load_appearance)(int reset);
void (*settings_load_translations)();
LPTHREAD_START_ROUTINE settings_version_check_thread;

void settings_load_all(int skip_settings)
{
    MainState* ms = main_state_get();
    if (!skip_settings && ms->settings_file_path) {
        settings_load(ms->settings_file_path);
        // Tested only after the load, because the flag's value comes from the file just read.
        if (ms->settings.check_version3 && settings_version_check_thread) {
            HANDLE thread = CreateThread(nullptr, 0, settings_version_check_thread, nullptr, 0, nullptr);
            // Closing the handle does not end the thread; it runs on by itself and nothing here
            // waits for it.
            if (thread)
                CloseHandle(thread);
        }
    }
    // These two steps run even when the settings were skipped or there is no file path.
    if (settings_load_appearance)
        settings_load_appearance(0);
    if (settings_load_translations)
        settings_load_translations();
}

void settings_save()
{
    MainState* ms = main_state_get();
    // Without a path the save does nothing and reports nothing.
    if (ms->settings_file_path)
        settings_write(&ms->settings, ms->settings_file_path);
}

BossMarkSetter boss_mark_setter;

u32 settings_apply_boss_ids(const SettingsBlock* settings)
{
    // Copied once, so that the pointer tested is also the one called for every entry.
    BossMarkSetter set_mark = boss_mark_setter;
    if (!set_mark)
        return 0;
    BlockPool* list = settings->boss_id_list;
    if (!list)
        return 0;
    u32 applied = 0;
    // The list is shared with the options window, which adds and removes entries.
    block_pool_lock(list);
    BlockPoolWalk walk;
    for (auto* e = (BossIdEntry*)block_pool_first(list, &walk); e; e = (BossIdEntry*)block_pool_next(list, &walk)) {
        // The setter runs with the list locked, so it must not wait for a thread that needs this
        // list. An entry whose enabled is 0 is passed on and counted too. With the non-gadget ids
        // 0, 5 and 0xFFFFFF, only 5 is applied and the result is 1.
        if (e->species_id >= 1 && e->species_id <= 0xFFFFFE && !e->gadget) {
            set_mark(e->species_id, e->enabled);
            applied++;
        }
    }
    block_pool_unlock(list);
    return applied;
}

void build_version_text(char* buffer, u32 capacity)
{
    // The text has 23 characters and with its end exactly fills SETTINGS_BUILD_TEXT_BYTES. A
    // longer part would be cut by snprintf, so that constant has to grow with it.
    snprintf(buffer, capacity, "%s.%s-%d-x64", "20241226", "171818", 556);
}
