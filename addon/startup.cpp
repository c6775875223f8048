// Start-up of the system inside the game's process.
//
//   host_startup       timer resolution, invalid-parameter handler, the
//                      game-image marker, the main initialisation, the late
//                      start-up thread
//   host_initialise    records and folders, the log file, the process lines,
//                      the detour-code area, the decision between a running
//                      system and a plain forwarder, then the scan and attach,
//                      Dear ImGui and the settings
#include "addon/startup.h"
#include <shlobj.h>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include "combat/agent.h"
#include "combat/combat_state.h"
#include "combat/fight_state.h"
#include "combat/name_pool.h"
#include "combat/name_queue.h"
#include "foundation/block_pool.h"
#include "foundation/clock.h"
#include "foundation/digest.h"
#include "foundation/heap.h"
#include "foundation/ini.h"
#include "foundation/log_file.h"
#include "foundation/message_log.h"
#include "foundation/process_utils.h"
#include "foundation/settings_file.h"
#include "foundation/timer.h"
#include "addon/frame_hooks.h"
#include "host/game_functions.h"
#include "host/hook_descriptor.h"
#include "overlay/imgui_context.h"
#include "foundation/main_state.h"
#include "addon/module_attach.h"
#include "host/proxy_libraries.h"
#include "host/trampoline.h"

// Everything empty but the late start-up thread, which is this layer's own.
static StartupHooks default_startup_hooks()
{
    StartupHooks hooks = {};
    hooks.late_startup_thread = swapchain_hook_thread;
    return hooks;
}

StartupHooks startup_hooks = default_startup_hooks();

u64 startup_time;

enum {
    EXTENSION_SLOTS = 129,
    EXTENSION_SLOT_BYTES = 192,
    LEVELS = 84,
    HOST_RECORD_POINTERS = 6,
};
static const char* const ERROR_COLOUR = "FF6060";

typedef LONG(NTAPI* ZwSetTimerResolutionFn)(ULONG resolution, BOOLEAN set, ULONG* current);

// --- host_startup ---------------------------------------------------------------

static void set_finest_timer_resolution()
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (!ntdll)
        return;
    sleep_resolve();
    auto set_resolution = (ZwSetTimerResolutionFn)(void*)GetProcAddress(ntdll, "ZwSetTimerResolution");
    ULONG current = 0;
    if (set_resolution)
        set_resolution(1, TRUE, &current);
}

static const u64 MARKER_BYTES = 0x9090909090909090ull;

u32 host_claim_marker()
{
    // Without an image (its information could not be read) there is no place
    // to write into.
    if (!game_code_start || game_code_size < 100)
        return MARKER_PLACE_IN_USE;
    u8* marker = game_image_marker();
    // Made writable first, without writing: the claim itself must be one
    // step, or two copies started at once would both find the place empty.
    if (!code_write(marker, marker, 8))
        return MARKER_PLACE_IN_USE;
    // The place ends 9 bytes before a page end, so it never straddles a cache
    // line and the exchange stays atomic although it is not 8-byte aligned.
    u64 old = (u64)InterlockedCompareExchange64((volatile LONG64*)marker, (LONG64)MARKER_BYTES, 0);
    if (old == 0)
        return MARKER_PLACED;
    return old == MARKER_BYTES ? MARKER_ALREADY_THERE : MARKER_PLACE_IN_USE;
}

void host_startup()
{
    startup_time = tick_now();
    set_finest_timer_resolution();
    if (startup_hooks.install_invalid_parameter_handler)
        startup_hooks.install_invalid_parameter_handler();
    u32 marker_state = host_claim_marker();
    if (!host_initialise(main_state_get(), marker_state))
        return;
    if (startup_hooks.late_startup_thread) {
        HANDLE thread = CreateThread(nullptr, 0, startup_hooks.late_startup_thread, nullptr, 0, nullptr);
        if (thread)
            CloseHandle(thread);
    }
}

// --- the records ------------------------------------------------------------------

static wchar_t* path_buffer()
{
    return (wchar_t*)heap_alloc(MAIN_PATH_CHARS * sizeof(wchar_t));
}

static void allocate_buffers(MainState* ms)
{
    ms->extension_slots = (ExtensionRecord*)heap_alloc(EXTENSION_SLOTS * EXTENSION_SLOT_BYTES);
    ms->extension_slot_words = (u64*)heap_alloc(EXTENSION_SLOTS * sizeof(u64));
    ms->extension_callers = (u32*)heap_alloc(EXTENSION_SLOTS * sizeof(u32));
    ms->text_table = (char**)heap_alloc(MAIN_TEXT_COUNT * sizeof(char*));
    ms->build_text = (char*)heap_alloc(MAIN_BUILD_TEXT_BYTES);
    ms->addon_folder = path_buffer();
    ms->documents_folder = path_buffer();
    ms->module_path = path_buffer();
    ms->settings_file_path = path_buffer();
    ms->log_file_path = path_buffer();
    ms->imgui_ini_path = (char*)heap_alloc(MAIN_PATH_CHARS);
    ms->settings.boss_id_list = block_pool_new(BOSS_IDS_PER_BLOCK, sizeof(BossIdEntry));
    ms->colours_core = (f32*)heap_alloc(10 * 16);
    ms->colours_chcli = (f32*)heap_alloc(13 * 16);
    ms->colours_buffs = (f32*)heap_alloc(12 * 16);
    ms->colours_graphs = (f32*)heap_alloc(3 * 16);
    ms->colours_lists = (f32*)heap_alloc(21 * 16);
}

static void free_trait_set(AgentRecord* agent)
{
    if (agent->trait_set)
        heap_free(agent->trait_set);
    agent->trait_set = nullptr;
}

// The composition root connects CombatState's hooks before start-up runs,
// and constructing the record clears it: the connections are carried across.
static void construct_combat_state(CombatState* cs)
{
    CombatHooks connected = cs->hooks;
    combat_state_construct(cs);
    cs->hooks = connected;
}

void host_construct_records(MainState* ms)
{
    ms->log_file = INVALID_HANDLE_VALUE;
    ms->worker_thread_handle = INVALID_HANDLE_VALUE;
    ms->tick_thread_100ms_handle = INVALID_HANDLE_VALUE;
    ms->tick_thread_10ms_handle = INVALID_HANDLE_VALUE;
    CombatState* cs = combat_state_get();
    construct_combat_state(cs);
    fight_state_construct(fight_state_get());
    panel_registry = startup_hooks.panel_registry_construct ? startup_hooks.panel_registry_construct() : nullptr;
    msglog_construct(msglog_get());
    name_queue_construct(name_queue_get());
    combat_state_make_sentinels(cs);
    free_trait_set(cs->none_agent);
    free_trait_set(cs->self_shadow);
    free_trait_set(cs->spare_sentinel);
}

void* panel_registry;

// Published for other modules of the process; the system never reads it back.
static void write_host_record_block(MainState* ms)
{
    const void* pointers[HOST_RECORD_POINTERS] = {
        ms, combat_state_get(), name_queue_get(), panel_registry, msglog_get(), heap_process,
    };
    code_write(pointers, game_image_record_block(), sizeof pointers);
}

static void copy_default_texts(MainState* ms)
{
    build_version_text(ms->build_text, MAIN_BUILD_TEXT_BYTES);
    if (startup_hooks.string_table_fill_defaults)
        startup_hooks.string_table_fill_defaults(ms);
    CombatState* cs = combat_state_get();
    if (ms->text_table[920])
        snprintf(cs->name_wvw->text, 64, "%s", ms->text_table[920]);
    if (ms->text_table[1166])
        snprintf(cs->name_pve->text, 64, "%s", ms->text_table[1166]);
    if (startup_hooks.panel_log_texts)
        startup_hooks.panel_log_texts(ms);
}

// --- folders and files ----------------------------------------------------------

static char* utf8_of(const wchar_t* text, char* out, u32 size)
{
    out[0] = 0;
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out, (int)size, nullptr, nullptr);
    return out;
}

static void error_line_with_path(const char* what, const wchar_t* path, u32 code)
{
    char utf8[MAIN_PATH_CHARS * 3];
    msglog_add_line(msglog_get(), MSGLOG_ERRORS, "<c=#%s>error</c>: %s \"%s\": error %d (%s)", ERROR_COLOUR, what,
                    utf8_of(path, utf8, sizeof utf8), (int)code, error_text(code));
}

// The game folder: the executable's path up to and with its last backslash.
static void game_folder(wchar_t* folder, u32 chars)
{
    folder[0] = 0;
    DWORD n = GetModuleFileNameW(nullptr, folder, chars - 1);
    folder[n < chars ? n : chars - 1] = 0;
    wchar_t* last = wcsrchr(folder, L'\\');
    if (last)
        last[1] = 0;
}

static void make_addon_folder(MainState* ms)
{
    wchar_t folder[MAIN_PATH_CHARS];
    game_folder(folder, MAIN_PATH_CHARS);
    swprintf(ms->addon_folder, MAIN_PATH_CHARS, L"%lsaddons\\ostrel\\", folder);
    int result = SHCreateDirectoryExW(nullptr, ms->addon_folder, nullptr);
    u64 length = wcslen(ms->addon_folder);
    if (length)
        ms->addon_folder[length - 1] = 0;
    if (result != ERROR_SUCCESS && result != ERROR_ALREADY_EXISTS)
        error_line_with_path("failed to create", ms->addon_folder, (u32)result);
}

// A copy that found the marker writes behind the running copy's lines; the
// running copy starts the file afresh.
static void open_log_file(MainState* ms, u32 marker_state)
{
    swprintf(ms->log_file_path, MAIN_PATH_CHARS, L"%ls\\ostrel.log", ms->addon_folder);
    int opened = marker_state == MARKER_ALREADY_THERE ? logfile_open_append(ms->log_file_path)
                                                      : logfile_open(ms->log_file_path);
    if (!opened)
        error_line_with_path("failed to create", ms->log_file_path, GetLastError());
}

static void find_documents_folder(MainState* ms)
{
    wchar_t documents[MAX_PATH] = {0};
    if (SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, documents) != S_OK)
        documents[0] = 0;
    swprintf(ms->documents_folder, MAIN_PATH_CHARS, L"%ls\\Quendrath\\addons\\ostrel", documents);
}

// Creates a file that is missing and leaves one that exists as it is.
static void touch_file(const wchar_t* path, int settings_file)
{
    int ok;
    if (settings_file) {
        ok = ini_file_create(path);
    } else {
        HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        ok = h != INVALID_HANDLE_VALUE;
        if (ok)
            CloseHandle(h);
    }
    if (!ok)
        error_line_with_path("failed to open file", path, GetLastError());
}

// --- the process lines ----------------------------------------------------------

static void log_process_lines(MainState* ms)
{
    wchar_t exe_path[MAIN_PATH_CHARS] = {0};
    GetModuleFileNameW(nullptr, exe_path, MAIN_PATH_CHARS - 1);
    char utf8[MAIN_PATH_CHARS * 3];
    logfile_printf("info: in process %s, 0x%llX-0x%llX (0x%08lX)", utf8_of(exe_path, utf8, sizeof utf8),
                   (unsigned long long)game_code_start, (unsigned long long)(game_code_start + game_code_size),
                   (unsigned long)file_crc32c(nullptr, CRC_CASTAGNOLI_REVERSED));

    GetModuleFileNameW(own_module, ms->module_path, MAIN_PATH_CHARS - 1);
    u64 own_base = (u64)own_module_info.lpBaseOfDll;
    logfile_printf("info: as %s %s, 0x%llX-0x%llX (0x%08lX)", proxy_entry_export ? "proxy" : "addon",
                   utf8_of(ms->module_path, utf8, sizeof utf8), (unsigned long long)(own_base + 4096),
                   (unsigned long long)(own_base + own_module_info.SizeOfImage - 4096),
                   (unsigned long)file_crc32c(ms->module_path, CRC_CASTAGNOLI_REVERSED));
    if (chainload_active == 1)
        logfile_printf("info: chainloading active");
    // Kept loaded until the process ends, whatever the loader does.
    LoadLibraryW(ms->module_path);
}

static void detect_wine(MainState* ms)
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    typedef const char*(CDECL * WineGetVersion)();
    auto get_version = ntdll ? (WineGetVersion)(void*)GetProcAddress(ntdll, "wine_get_version") : nullptr;
    if (!get_version)
        return;
    ms->wine_version = get_version();
    min_timer_delay = 200;
    logfile_printf("info: detected wine %s", ms->wine_version ? ms->wine_version : "");
}

// The code in memory against the entry section of the file it came from:
// the executable's, or that of whatever image stands in for the game.
static void compare_executable(MainState* ms)
{
    HMODULE game = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       (LPCWSTR)game_code_start, &game);
    wchar_t exe_path[MAIN_PATH_CHARS] = {0};
    GetModuleFileNameW(game, exe_path, MAIN_PATH_CHARS - 1);
    const u8* bytes = nullptr;
    u32 size = 0;
    if (!pe_entry_section(exe_path, &bytes, &size))
        return;
    if (size > game_code_size)
        size = (u32)game_code_size;
    u32 in_file = crc32_bitwise(bytes, size, CRC_CASTAGNOLI_REVERSED);
    u32 in_memory = crc32_bitwise((const void*)game_code_start, size, CRC_CASTAGNOLI_REVERSED);
    pe_entry_section_release(bytes);
    if (in_file != in_memory)
        ms->exe_image_mismatch = 1;
}

// --- the running system -----------------------------------------------------------

static void fill_level_table()
{
    CombatState* cs = combat_state_get();
    for (u32 level = 0; level < LEVELS; level++)
        cs->level_table[level] = (f32)game_level_scale(0, level);
}

static void report_missing_patterns(MainState* ms)
{
    u32 essential = ms->missing_patterns[0], nonessential = ms->missing_patterns[1];
    if (nonessential && !ms->settings.no_warn_nonessential_patterns) {
        msglog_add_line(msglog_get(), MSGLOG_ERRORS,
                        "<c=#%s>error</c>: couldn't find one or more nonessential patterns (%u)", ERROR_COLOUR,
                        nonessential);
        logfile_printf("error: couldn't find one or more nonessential patterns (%u)", nonessential);
    }
    if (essential) {
        msglog_add_line(msglog_get(), MSGLOG_ERRORS, "<c=#%s>error</c>: couldn't find one or more patterns (%u)",
                        ERROR_COLOUR, essential);
        logfile_printf("error: couldn't find one or more patterns (%u)", essential);
        ms->client_outdated = 1;
    }
}

// 1 to go on; 0 after the line that says why the copy stays a forwarder.
static int decide_to_run(MainState* ms, u32 marker_state, DWORD arena_error)
{
    if (!ms->trampoline_arena) {
        logfile_printf("error: virtualalloc failed: error %d (%s)", (int)arena_error, error_text(arena_error));
        return 0;
    }
    if (marker_state == MARKER_ALREADY_THERE) {
        logfile_printf("error: client already modified");
        return 0;
    }
    if (marker_state == MARKER_PLACE_IN_USE) {
        logfile_printf("warning: client modification status unknown");
        return 0;
    }
    return 1;
}

u32 host_initialise(MainState* ms, u32 marker_state)
{
    memset(ms, 0, sizeof *ms);
    ms->game_code_start = game_code_start;
    ms->game_code_size = game_code_size;
    ms->pool_block_bytes = pool_block_bytes_from_cache(min_cache_size());
    // A session plays fight after fight: each fight's pools, once retired,
    // leave their blocks to the next fight's.
    block_pool_spares_limit(POOL_SPARE_BYTES);
    allocate_buffers(ms);
    host_construct_records(ms);
    // Only the copy that placed the marker publishes its records: a second
    // copy would overwrite the running one's.
    if (marker_state == MARKER_PLACED)
        write_host_record_block(ms);
    copy_default_texts(ms);

    make_addon_folder(ms);
    open_log_file(ms, marker_state);
    find_documents_folder(ms);
    logfile_printf("info: build %s", ms->build_text);
    DWORD arena_error = 0;
    ms->trampoline_arena = trampoline_arena_reserve(game_code_start, game_code_size, &arena_error);
    log_process_lines(ms);
    detect_wine(ms);
    compare_executable(ms);

    swprintf(ms->settings_file_path, MAIN_PATH_CHARS, L"%ls\\ostrel.ini", ms->addon_folder);
    touch_file(ms->settings_file_path, 1);
    settings_read_early(&ms->settings, ms->settings_file_path);
    wchar_t imgui_file[MAIN_PATH_CHARS];
    swprintf(imgui_file, MAIN_PATH_CHARS, L"%ls\\ostrel_imgui.ini", ms->addon_folder);
    touch_file(imgui_file, 0);

    if (!decide_to_run(ms, marker_state, arena_error))
        return 0;
    if (ms->exe_image_mismatch)
        logfile_printf("warning: client executable in memory does not match executable on disk");
    if (startup_hooks.settings_load_panels)
        startup_hooks.settings_load_panels(ms->settings_file_path);
    trampoline_arena_fill_traps(ms->trampoline_arena);
    pattern_attach_all(pattern_fill_table);
    fill_level_table();
    utf8_of(imgui_file, ms->imgui_ini_path, MAIN_PATH_CHARS);
    imgui_context_create(ms);
    settings_load_all(0);
    report_missing_patterns(ms);
    if (startup_hooks.overlay_load_font)
        startup_hooks.overlay_load_font(ms);
    if (startup_hooks.publish_for_extensions)
        startup_hooks.publish_for_extensions(ms);
    ms->state_ready = 1;
    return 1;
}
