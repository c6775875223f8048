#pragma once
#include "foundation/types.h"

// One entry of the additional boss-id list. Stored in the settings file as the
// raw bytes of the entries, so the layout is a file format.
struct BossIdEntry {
    u32 species_id;
    u8 zero1[4];
    u8 gadget;  // the id names a gadget, not a species: never applied
    u8 enabled; // the boss mark written to the species (1 marks a boss)
    u8 zero2[2];
};
static_assert(sizeof(BossIdEntry) == 12, "file format");

struct BlockPool;
enum { BOSS_IDS_PER_BLOCK = 16 };

enum {
    SETTINGS_PATH_CHARS = 384, // the combat-log folder: 383 characters and the end
    // Each UTF-16 unit becomes at most 3 UTF-8 bytes (a surrogate pair, two
    // units, becomes 4), so this holds any path that fits the wide field.
    SETTINGS_PATH_UTF8_BYTES = (SETTINGS_PATH_CHARS - 1) * 3 + 1,
};

// Every setting of the process, read from and written to the settings file.
// Integer settings are 32-bit; their names are the keys of the file.
struct SettingsBlock {
    u32 log_to_file;      // mirror in-game lines into the log file
    u32 suppress_logging; // no line is added to any in-game channel

    // section "session"
    u32 history_length;
    u32 history_length_individual;
    u32 ueh_filter;
    u32 ignore_error_log;
    u32 always_draw_windows;
    u32 hide_in_combat;
    u32 show_in_combat;
    u32 movelock_altui;
    u32 clicklock_altui;
    u32 font_size;
    u32 window_fastclose;
    u32 boss_encounter_saving;
    u32 boss_encounter_npc_dirs;
    u32 boss_encounter_player_dirs;
    u32 boss_encounter_guild_dirs;
    u32 boss_encounter_savewvw;
    u32 boss_encounter_savemap_disableatlaunch;
    u32 boss_encounter_savemap;
    u32 boss_encounter_minsq;
    u32 boss_encounter_maxsq;
    u32 boss_encounter_pctsq;
    u32 boss_encounter_minenemy;
    u32 check_version3;
    u32 check_version3_ext;
    u32 check_version3_lang;
    u32 no_obl_combattext;
    u32 no_obl_alltext;
    u32 slowva;
    u32 target_mb_usage;
    u32 historyselfonly2;
    u32 minimum_log_duration;
    u32 minimum_log_duration_pve;
    u32 minimum_fight_duration;
    u32 disconnected_history_time;
    u32 reset_on_partychange;
    u32 reset_on_profchange;
    u32 reset_on_buildchange;
    u32 reset_on_mapchange;
    u32 wvwinactive;
    u32 no_warn_nonessential_patterns;
    wchar_t boss_encounter_path[SETTINGS_PATH_CHARS];
    char boss_encounter_path_utf8[SETTINGS_PATH_UTF8_BYTES];
    BlockPool* boss_id_list; // BossIdEntry records, made by the first settings_read
    // The file holds a combat-log folder too long for the field: while the
    // field stays empty, saving leaves the stored text as it is. Editing the
    // folder clears it.
    u32 boss_encounter_path_refused;

    // section "keys": virtual-key codes, 0 for no key
    u32 global_mod1;
    u32 global_mod2;
    u32 global_hide;
    u32 global_options;
    u32 global_chcli_e[8]; // keys global_chcli1e .. global_chcli8e
    u32 global_buffs_e[4]; // keys global_buffs1e .. global_buffs4e
    u32 global_self;
    u32 global_graphs;
    u32 global_selfstats;
    u32 global_selfskills;
    u32 global_metrics;
    u32 global_close;
};
