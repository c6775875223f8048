#pragma once
// Load and save of every setting of the sections "session" and "keys" of the
// settings file, the additional boss-id list and the build text.
#include <windows.h>
#include "foundation/settings.h"

enum { SETTINGS_BUILD_TEXT_BYTES = 24 };

// Physical memory below which the history defaults are the small ones.
const u64 SETTINGS_SMALL_MEMORY_BYTES = 13958643712ull; // 13 GiB

// Reads every key in its order into the block; defaults that depend on the
// machine's memory use `total_memory_bytes`. Makes `boss_id_list` when the
// block has none yet; read entries are appended to it.
void settings_read(SettingsBlock* settings, const wchar_t* file, u64 total_memory_bytes);
// Writes every key in the save order.
void settings_write(const SettingsBlock* settings, const wchar_t* file);
// Start-up reads this one flag before everything else.
void settings_read_early(SettingsBlock* settings, const wchar_t* file);

// The process's settings (MainState): load from `file`, asking the system for
// the memory size; save to the settings file path.
void settings_load(const wchar_t* file);
void settings_save();

// The start-up load: unless `skip_settings`, settings_load of the settings
// file (then the version check when check_version3 is set), then the
// appearance and the translations. The steps that belong to code not yet in
// the system are connection points, empty until that code sets them.
void settings_load_all(int skip_settings);
extern void (*settings_load_appearance)(int reset);
extern void (*settings_load_translations)();
extern LPTHREAD_START_ROUTINE settings_version_check_thread;

// Writes a boss mark into the game's species record; combat's
// mark_species_in_game, set by the composition root (tests put a stand-in
// here). Null: no mark is applied.
typedef void (*BossMarkSetter)(u32 species_id, u8 enabled);
extern BossMarkSetter boss_mark_setter;
// Marks the species of every entry with an id from 1 to 0xFFFFFE that is not
// a gadget; the others stay in the list unapplied. Returns the number applied.
u32 settings_apply_boss_ids(const SettingsBlock* settings);

// The combat-log folder is edited on the render thread while saves read it
// on their own threads: the wide path changes and is read only under this
// lock (recursive).
void settings_path_lock_enter();
void settings_path_lock_leave();
// Sets the wide path from the UTF-8 text, which must fit
// SETTINGS_PATH_CHARS - 1 characters (else 0 and the path stays); clears
// the refused-at-load mark. 1 when set.
u32 settings_set_combat_log_path(SettingsBlock* settings, const char* utf8);
// A copy of the wide path taken under the lock.
void settings_copy_combat_log_path(const SettingsBlock* settings, wchar_t out[SETTINGS_PATH_CHARS]);

// "20241226.171818-556-x64": build date and time, interface number, "-x64".
void build_version_text(char* buffer, u32 capacity);
