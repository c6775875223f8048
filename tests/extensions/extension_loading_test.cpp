// Loading, checking, calling and releasing extensions in this process, with
// the probe extension (probe_module.cpp) copied under the names that pick its
// behaviour, and a DLL that is no extension (plain_module.cpp).
#include <gtest/gtest.h>
#include <windows.h>
#include <string>
#include <thread>
#include <vector>
#include "extensions/extension_api.h"
#include "extensions/extension_slots.h"
#include "extensions/extension_walkers.h"
#include "foundation/heap.h"
#include "foundation/message_log.h"
#include "overlay/imgui_context.h"
#include "foundation/main_state.h"
#include "host/module_lock.h"
#include "imgui.h"
#include "overlay/overlay_frame.h"
#include "tests/extensions/probe_observer.h"
#include "tests/support/game_folder.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

std::string utf8(const std::wstring& w)
{
    char out[2048] = {};
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, out, sizeof(out), nullptr, nullptr);
    return out;
}

// Returns the log's own text, or "" for an empty channel. A caller that wants to compare across a
// further message has to copy it first.
const char* newest_line(u32 channel)
{
    MessageLine* line = msglog_line_prev(msglog_get(), channel, nullptr, nullptr);
    return line ? line->text : "";
}

// Loads real DLL copies through the same calls the host uses. One folder and one log capture serve
// the whole suite, so each test uses file names and sigs of its own to find its lines and modules.
class ExtensionLoading : public testing::Test {
protected:
    static inline TempGameFolder* folder;
    static inline LogCapture capture;
    // A probe that was pointed here writes through this address on every call. It must be released
    // before the fixture object goes, which TearDown sees to.
    ProbeObserver observer = {};

    static void SetUpTestSuite()
    {
        test_process_attach();
        module_lock_init();
        MainState* ms = main_state_get();
        if (!ms->extension_slots) {
            ms->extension_slots = (ExtensionRecord*)heap_alloc(EXTENSION_SLOTS * EXTENSION_RECORD_BYTES);
            ms->extension_callers = (u32*)heap_alloc(EXTENSION_SLOTS * sizeof(u32));
            ms->build_text = (char*)heap_alloc(64);
            strcpy(ms->build_text, "20241226.171818-556-x64");
        }
        msglog_construct(msglog_get());
        imgui_context_create(ms);
        folder = new TempGameFolder(L"ext_loading");
        ASSERT_TRUE(log_capture_open(&capture, "ext_loading"));
    }
    static void TearDownTestSuite()
    {
        log_capture_end(&capture);
        delete folder;
    }
    void TearDown() override
    {
        // Goes over every usable slot, loaded or not, so a test that stopped halfway leaves no
        // extension behind for the next one.
        for (u32 i = 0; i < EXTENSION_USED_SLOTS; i++)
            ext_release_loaded(i, 1);
        extension_hooks.before_mark_loaded = nullptr;
    }

    // The probe (or the plain DLL) copied into the folder under `name`.
    static std::wstring put(const wchar_t* module, const wchar_t* name)
    {
        std::wstring from = std::wstring(L"test_modules\\") + module;
        EXPECT_TRUE(folder->add(from.c_str(), name));
        return folder->path + name;
    }
    // A file of plain 'x' bytes has no executable header, so Windows refuses it with error 193,
    // whatever its size.
    static std::wstring put_bytes(const wchar_t* name, u32 bytes)
    {
        std::wstring path = folder->path + name;
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        std::string junk(bytes, 'x');
        DWORD wrote = 0;
        WriteFile(h, junk.data(), bytes, &wrote, nullptr);
        CloseHandle(h);
        return path;
    }
    // The order is fixed: reserve a slot, fill in path and quiet flag, then load. A refused load
    // gives the slot back itself. 99 only stands for having no slot, and the check above it has
    // failed by then.
    static u32 load(const std::wstring& path, u32 quiet = 0)
    {
        ExtensionRecord* slot = ext_reserve_slot();
        EXPECT_NE(slot, nullptr);
        if (!slot)
            return 99;
        ext_slot_prepare(slot, path.c_str(), quiet);
        return ext_load(slot);
    }
    // Points the loaded probe's reports at this test's observer.
    void observe(const std::wstring& path)
    {
        HMODULE m = GetModuleHandleW(path.c_str());
        ASSERT_NE(m, nullptr);
        auto to = (ProbeObserve)(void*)GetProcAddress(m, "probe_observe");
        ASSERT_NE(to, nullptr);
        to(&observer);
    }
    static std::string log_text()
    {
        return log_capture_text(&capture);
    }
};

// The two tails are kept apart because the wordings differ: the log says ", extension provided: "
// where the in-game channel says ", extension provided reason: ".
struct RefusedCase {
    const wchar_t* module; // null: a file of `bytes` bytes
    const wchar_t* name;
    u32 bytes;
    u32 result;
    const char* log_tail;     // after "\"<path>\"" in the log file; null: no line
    const char* in_game_tail; // after the same in the errors channel; null: no line
};

TEST_F(ExtensionLoading, EachRefusalGivesItsResultAndItsMessages)
{
    // The file name matters as much as the content. The plain DLL is refused aloud as
    // ostrel_plain.dll, but as plain.dll it is passed over in silence with EXT_LOADED, although it
    // does not stay in the process. The 256-byte file shows the same pair.
    const RefusedCase cases[] = {
        {L"plain_module.dll", L"ostrel_plain.dll", 0, EXT_NO_INIT, ", no init function found",
         ", no init function found"},
        {L"plain_module.dll", L"plain.dll", 0, EXT_LOADED, nullptr, nullptr},
        {L"probe_module.dll", L"probe_decline.dll", 0, EXT_DECLINED, ", extension provided: no reason to run",
         ", extension provided reason: no reason to run"},
        {L"probe_module.dll", L"probe_declinenull.dll", 0, EXT_DECLINED, ", extension provided: unspecified",
         ", extension provided reason: unspecified"},
        // Its first word is its size, no text.
        {L"probe_module.dll", L"probe_declinesize.dll", 0, EXT_DECLINED, ", extension provided: unspecified",
         ", extension provided reason: unspecified"},
        {L"probe_module.dll", L"probe_faultgetinit.dll", 0, EXT_NO_TABLE, ", hardware fault in get_init_addr",
         ", hardware fault in get_init_addr"},
        {L"probe_module.dll", L"probe_faultinit.dll", 0, EXT_NO_TABLE, ", hardware fault in its init function",
         ", hardware fault in its init function"},
        {L"probe_module.dll", L"probe_oldimgui.dll", 0, EXT_IMGUI_MISMATCH, ": imgui version mismatch",
         ", reason: imgui version mismatch"},
        {L"probe_module.dll", L"probe_notable.dll", 0, EXT_NO_TABLE,
         ", found init but extension did not provide function table",
         ", found init but extension did not provide function table"},
        {nullptr, L"ostrel_small.dll", 256, EXT_LOAD_FAILED, ": error 193 (", ": error 193 ("},
        {nullptr, L"small.dll", 256, EXT_LOADED, nullptr, nullptr},
        {nullptr, L"ostrel_junk.dll", 4000, EXT_LOAD_FAILED, ": error 193 (", ": error 193 ("},
    };
    u32 count_before = main_state_get()->extension_slot_count;
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(utf8(c.name));
        std::wstring path = c.module ? put(c.module, c.name) : put_bytes(c.name, c.bytes);
        std::string quoted = "\"" + utf8(path) + "\"";
        const char* before = newest_line(MSGLOG_ERRORS);
        // Copied because the load below may add a line, and the last branch compares the text from
        // before with the one after.
        std::string before_text = before;
        EXPECT_EQ(load(path), c.result);
        std::string log = log_text();
        std::string in_game = newest_line(MSGLOG_ERRORS);
        if (c.log_tail) {
            EXPECT_NE(log.find("warning: failed to load " + quoted + c.log_tail), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find(quoted), std::string::npos) << log;
        }
        // Searching backwards from position 0 can only match at the very start, so this checks
        // that the line begins with the text.
        if (c.in_game_tail)
            EXPECT_EQ(in_game.rfind("<c=#FFFF60>warning</c>: failed to load " + quoted + c.in_game_tail, 0), 0u)
                << in_game;
        else
            EXPECT_EQ(in_game, before_text);
        EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr) << "a refused DLL is unloaded";
    }
    // Each refused load gave its slot back before the next was reserved.
    EXPECT_LE(main_state_get()->extension_slot_count, count_before + 1);
}

TEST_F(ExtensionLoading, TextsThatCannotBeReadAreUnspecifiedAndLongOnesAreCut)
{
    ASSERT_EQ(load(put(L"probe_module.dll", L"probe_badtexts_sig911.dll")), EXT_LOADED);
    EXPECT_NE(log_text().find("extensions: unspecified 0x"), std::string::npos) << log_text();
    EXPECT_NE(log_text().find(", unspecified, 0x"), std::string::npos) << log_text();
    ASSERT_EQ(load(put(L"probe_module.dll", L"probe_longname_sig912.dll")), EXT_LOADED);
    static std::string names[2];
    // The callback is a plain function pointer and cannot capture, so the results go to a static
    // that is cleared by hand.
    names[0] = names[1] = "";
    listextension([](ExtensionRecord* r) {
        // Sig 911 goes to entry 0 and 912 to entry 1. The loaded check comes first because a slot
        // that is still loading keeps something else where the sig will be.
        if (r->loaded == 1 && (r->sig == 911 || r->sig == 912))
            names[r->sig - 911] = r->name ? r->name : "(null)";
    });
    EXPECT_EQ(names[0], "unspecified");
    // The long name arrives cut to 511 characters rather than being refused or replaced.
    EXPECT_EQ(names[1], std::string(511, 'n'));
}

TEST_F(ExtensionLoading, ANonExtensionDllIsReadAsDataAndItsEntryPointNeverRuns)
{
    for (const wchar_t* name : {L"other.dll", L"ostrel_other.dll"}) {
        std::wstring path = put(L"plain_module.dll", name);
        // The result is not checked, since the two names give different ones. What counts is that
        // neither load left the ".ran" file that the DLL's entry point would write.
        load(path);
        EXPECT_EQ(GetFileAttributesW((path + L".ran").c_str()), INVALID_FILE_ATTRIBUTES) << utf8(name);
    }
    // The probe's exports are found in the file as well.
    ExtFileExports found;
    ASSERT_TRUE(ext_read_file_exports(put(L"probe_module.dll", L"probe_read.dll").c_str(), &found));
    EXPECT_TRUE(found.get_init_addr && found.get_release_addr);
    EXPECT_FALSE(found.get_update_url || found.ostrel_identifier_export);
    EXPECT_FALSE(ext_read_file_exports(put_bytes(L"junk2.dll", 5000).c_str(), &found));
}

TEST_F(ExtensionLoading, TheSameSigLoadsOnceAndTheSecondIsSkippedWithALogLine)
{
    std::wstring a = put(L"probe_module.dll", L"probe_sig901_a.dll");
    std::wstring b = put(L"probe_module.dll", L"probe_sig901_b.dll");
    EXPECT_EQ(load(a), EXT_LOADED);
    EXPECT_EQ(load(b), EXT_ALREADY_LOADED);
    EXPECT_NE(log_text().find("warning: skipped loading \"" + utf8(b) + "\": extension already loaded"),
              std::string::npos);
    // The first copy stays loaded under its own path, while the second must be out of the process
    // again.
    EXPECT_EQ(GetModuleHandleW(b.c_str()), nullptr);
    EXPECT_NE(log_text().find("extensions: probe 0x"), std::string::npos);
    EXPECT_NE(log_text().find(", probe build 1, 0x"), std::string::npos);
}

TEST_F(ExtensionLoading, ADrawinglessTableWithAnotherImguiVersionLoads)
{
    // The counterpart of probe_oldimgui.dll, which is refused for its version: without drawing
    // callbacks the version does not matter. The file name holds no sig, and the probe then
    // reports 0x5EED.
    EXPECT_EQ(load(put(L"probe_module.dll", L"probe_nodraw.dll")), EXT_LOADED);
    EXPECT_TRUE(ext_find_by_sig(0x5EED));
}

// Two loads of one sig in parallel: the second is let go while the first is
// between its check and its mark. Both must not load.
ExtensionRecord* first_slot;
std::wstring second_path;
// -1 means the second load has not finished.
volatile LONG second_result = -1;

// Runs inside the first load, at the point before its slot is marked. The second load would call
// it too if it got that far, and the check on first_slot keeps that call from starting a third.
void start_second_load(ExtensionRecord* slot)
{
    if (first_slot)
        return;
    first_slot = slot;
    std::thread second([] {
        ExtensionRecord* s = ext_reserve_slot();
        ext_slot_prepare(s, second_path.c_str(), 0);
        InterlockedExchange(&second_result, (LONG)ext_load(s));
    });
    // The second load finishes (or reaches this point) only when nothing
    // holds it back; a short bound is the test's way to see that it waits.
    wait_until([] { return second_result != -1; }, 1500);
    // Joining here would never end if the second load is waiting for the first, which cannot go on
    // until this function returns. The test waits for second_result instead, and the thread uses
    // only globals.
    second.detach();
}

TEST_F(ExtensionLoading, TwoParallelLoadsOfOneSigCannotBothPassTheCheck)
{
    std::wstring a = put(L"probe_module.dll", L"probe_sig902_a.dll");
    second_path = put(L"probe_module.dll", L"probe_sig902_b.dll");
    // Makes the hook act on the first load that reaches it.
    first_slot = nullptr;
    extension_hooks.before_mark_loaded = start_second_load;
    EXPECT_EQ(load(a), EXT_LOADED);
    extension_hooks.before_mark_loaded = nullptr;
    ASSERT_TRUE(wait_until([] { return second_result != -1; }));
    EXPECT_EQ(second_result, (LONG)EXT_ALREADY_LOADED);
    EXPECT_NE(GetModuleHandleW(a.c_str()), nullptr);
    EXPECT_EQ(GetModuleHandleW(second_path.c_str()), nullptr);
}

TEST_F(ExtensionLoading, CallbacksGetTheirArgumentsAndTheHostArgumentsAreHandedOver)
{
    std::wstring path = put(L"probe_module.dll", L"probe_sig903.dll");
    ASSERT_EQ(load(path), EXT_LOADED);
    observe(path);
    MainState* ms = main_state_get();
    EXPECT_TRUE(ms->ext_wants_combat && ms->ext_wants_wndproc && ms->ext_has_options_tab && ms->ext_has_options_windows);

    ext_walk_frame(1, 2);
    EXPECT_EQ(observer.frames, 1);
    EXPECT_EQ(observer.last_ui_allowed, 1u);
    EXPECT_EQ(observer.last_hide_bits, 2u);

    u32 changed = 0;
    EXPECT_EQ(ext_walk_wndproc(0, nullptr, WM_MOUSEMOVE, 0, 0, &changed), (UINT)WM_MOUSEMOVE);
    EXPECT_EQ(changed, 0u);
    observer.swallow_message = WM_KEYDOWN;
    // A callback that returns 0 swallows the message: the walker returns 0 and reports the change,
    // while an untouched message comes back as itself with changed at 0.
    EXPECT_EQ(ext_walk_wndproc(0, nullptr, WM_KEYDOWN, 'A', 0, &changed), 0u);
    EXPECT_EQ(changed, 1u);
    EXPECT_EQ(observer.wndprocs, 2);
    // With 1 as first argument the call goes to the hotkey callback instead. The probe still
    // swallows WM_KEYDOWN in its window callback, yet here the message comes back unchanged.
    EXPECT_EQ(ext_walk_wndproc(1, nullptr, WM_KEYDOWN, 'A', 0, &changed), (UINT)WM_KEYDOWN);
    EXPECT_EQ(observer.hotkeys, 1);

    // Plain ints serve as the three objects, since only their addresses are passed on and
    // compared.
    int self = 0, character = 0, player = 0;
    ext_walk_game_tick((AgentRecord*)&self, &character, &player);
    EXPECT_EQ(observer.game_ticks, 1);
    EXPECT_EQ(observer.last_self, (void*)&self);
    EXPECT_EQ(observer.last_character, (void*)&character);
    EXPECT_EQ(observer.last_player, (void*)&player);
    ext_walk_options_tab();
    ext_walk_options_windows("squad");
    EXPECT_EQ(observer.options_tabs, 1);
    EXPECT_STREQ(observer.last_window_id, "squad");
}

TEST_F(ExtensionLoading, HostArgumentsAndOneHeapForTheExtensionAndImgui)
{
    std::wstring path = put(L"probe_module.dll", L"probe_sig904.dll");
    // Loaded here first so that the probe has its observer before addextension2 runs init, which
    // is when the host's arguments arrive.
    HMODULE m = LoadLibraryW(path.c_str());
    ASSERT_NE(m, nullptr);
    observe(path);
    ASSERT_EQ(addextension2(m), EXT_LOADED);
    EXPECT_EQ(observer.init_calls, 1);
    EXPECT_EQ(observer.interface_number, 556u);
    EXPECT_EQ(observer.host_argument, 11u);
    EXPECT_EQ(observer.build, main_state_get()->build_text);
    EXPECT_EQ(observer.imgui_context, (void*)ImGui::GetCurrentContext());
    ASSERT_NE(observer.host_alloc, nullptr);
    // What the extension allocates ImGui may free, and the other way round.
    u64 blocks = heap_blocks_in_use;
    void* block = observer.host_alloc(100);
    EXPECT_EQ(heap_blocks_in_use, blocks + 1);
    ImGui::MemFree(block);
    EXPECT_EQ(heap_blocks_in_use, blocks);
    block = ImGui::MemAlloc(64);
    observer.host_free(block);
    EXPECT_EQ(heap_blocks_in_use, blocks);
    EXPECT_EQ(removeextension2(904), m);
    // Two references are left after the removal: the one taken by this test and the one
    // addextension2 keeps.
    FreeLibrary(m);
    FreeLibrary(m);
}

TEST_F(ExtensionLoading, AddingAModuleThatIsAlreadyLoadedRefusesItWithoutRunningInit)
{
    std::wstring path = put(L"probe_module.dll", L"probe_sig905.dll");
    ASSERT_EQ(load(path), EXT_LOADED);
    observe(path);
    std::string log_before = log_text();
    HMODULE m = GetModuleHandleW(path.c_str());
    EXPECT_EQ(addextension2(m), EXT_ALREADY_LOADED);
    // The observer was attached after the first load had run init, so the count covers only the
    // second attempt, and 0 proves that init did not run again.
    EXPECT_EQ(observer.init_calls, 0);
    EXPECT_EQ(log_text(), log_before) << "quiet: nothing in the log";
    EXPECT_EQ(addextension2(nullptr), EXT_LOAD_FAILED);
}

TEST_F(ExtensionLoading, RemovingBySigReleasesAndFreesAndAnUnknownSigChangesNothing)
{
    std::wstring path = put(L"probe_module.dll", L"probe_sig906.dll");
    HMODULE m = LoadLibraryW(path.c_str());
    observe(path);
    ASSERT_EQ(addextension2(m), EXT_LOADED);
    // An unknown sig returns null and leaves the loaded extension alone, as the next removal still
    // finds it.
    EXPECT_EQ(removeextension2(12345), nullptr);
    EXPECT_EQ(removeextension2(906), m);
    EXPECT_EQ(observer.release_calls, 1);
    EXPECT_FALSE(ext_find_by_sig(906));
    EXPECT_EQ(removeextension2(906), nullptr);
    // The load's reference went with the removal; left are the one the add
    // keeps and the caller's.
    FreeLibrary(m);
    EXPECT_NE(GetModuleHandleW(path.c_str()), nullptr);
    FreeLibrary(m);
    EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr);
}

TEST_F(ExtensionLoading, WalkersSkipAReservedSlotThatListingStillShows)
{
    ExtensionRecord* slot = ext_reserve_slot();
    ASSERT_NE(slot, nullptr);
    ext_slot_prepare(slot, L"C:\\nowhere\\x.dll", 1); // the quiet flag sits where on_wndproc will be
    u32 changed = 0;
    EXPECT_EQ(ext_walk_wndproc(0, nullptr, WM_KEYDOWN, 0, 0, &changed), (UINT)WM_KEYDOWN);
    ext_walk_frame(1, 0);
    static int reserved_seen;
    reserved_seen = 0;
    listextension([](ExtensionRecord* r) {
        // A module handle with all bits set marks a slot that is reserved but not loaded.
        if (r->module == (HMODULE)~(uintptr_t)0)
            reserved_seen++;
    });
    EXPECT_EQ(reserved_seen, 1);
    // Its copy limit sits where a loaded slot keeps the sig: still loading
    // is not loaded.
    EXPECT_FALSE(ext_find_by_sig(EXTENSION_RECORD_BYTES));
    EXPECT_EQ(removeextension2(EXTENSION_RECORD_BYTES), nullptr);
    // No load follows, so the prepared text is freed by hand. The pointer is cleared before the
    // slot is released, so that ext_release does not meet freed memory.
    heap_free(slot->name);
    slot->name = nullptr;
    ext_release(slot, nullptr, 0);
    EXPECT_EQ(slot->module, nullptr);
}

TEST_F(ExtensionLoading, ReleaseWaitsAtMost5sForAWalkerInsideAndFreesTheLibraryWhenItLeaves)
{
    std::wstring path = put(L"probe_module.dll", L"probe_sig907.dll");
    HMODULE m = LoadLibraryW(path.c_str());
    observe(path);
    ASSERT_EQ(addextension2(m), EXT_LOADED);
    FreeLibrary(m); // the slot's reference keeps it
    observer.frame_gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The probe stops inside its frame callback until the gate opens, so this thread counts as a
    // call inside the extension for the rest of the test.
    std::thread frame([] { ext_walk_frame(1, 0); });
    ASSERT_TRUE(wait_until([&] { return observer.frame_inside == 1; }));
    volatile LONG removed = 0;
    std::thread remover([&] {
        removeextension2(907);
        InterlockedExchange(&removed, 1);
    });
    // The slot is cleared at once; the release itself waits for the frame.
    ASSERT_TRUE(wait_until([] { return !ext_find_by_sig(907); }));
    // Held back while the frame is inside; the bound only ends the look.
    EXPECT_FALSE(wait_until([&] { return removed == 1 || observer.release_calls != 0; }, 1000));
    // Not for good: the frame is still inside when the wait gives up, the
    // release function runs and the library stays until the frame leaves.
    ASSERT_TRUE(wait_until([&] { return removed == 1; }));
    // The frame has not returned, yet the release function has run once. That is the point of the
    // limit: a stuck callback delays a removal but cannot block it for good.
    EXPECT_EQ(observer.frame_inside, 1);
    EXPECT_EQ(observer.release_calls, 1);
    EXPECT_NE(log_text().find("warning: releasing extension \"probe\" (sig 0x38B): a call into it has not returned "
                              "after 5000 ms"),
              std::string::npos)
        << log_text();
    EXPECT_NE(GetModuleHandleW(path.c_str()), nullptr);
    SetEvent(observer.frame_gate);
    frame.join();
    remover.join();
    EXPECT_EQ(observer.release_calls, 1);
    // Gives up the reference addextension2 kept, the last one. The slot's own went when the frame
    // left, so the module must now be gone.
    FreeLibrary(m);
    EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr);
    CloseHandle(observer.frame_gate);
}

TEST_F(ExtensionLoading, RemovingItselfFromItsOwnCallbackReleasesAtOnceAndFreesOnceTheCallbackReturned)
{
    std::wstring path = put(L"probe_module.dll", L"probe_sig908.dll");
    HMODULE m = LoadLibraryW(path.c_str());
    observe(path);
    ASSERT_EQ(addextension2(m), EXT_LOADED);
    observer.remove = removeextension2;
    observer.remove_self = 1;
    // -1 tells a probe that never got to write the value from one that saw no release.
    observer.releases_seen_inside = -1;
    ext_walk_frame(1, 0);
    // The release had already run when removeextension2 returned to the callback. It does not wait
    // for the calling thread's own call, which could not end before the wait did.
    EXPECT_EQ(observer.releases_seen_inside, 1);
    EXPECT_EQ(observer.release_calls, 1);
    EXPECT_FALSE(ext_find_by_sig(908));
    FreeLibrary(m);
    FreeLibrary(m);
    EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr);
}

// Removed and added again from inside one of its own callbacks, or from
// inside listextension: the release belongs to the old copy and comes before
// the new copy's init.
ProbeObserver* readding;

// Acts once, on the loaded copy with sig 913. The pointer is cleared before the removal because
// the walk that is still running may come to the new copy, which has the same sig and would be
// removed and added again.
void readd_from_listing(ExtensionRecord* r)
{
    if (!readding || r->loaded != 1 || r->sig != 913)
        return;
    ProbeObserver* p = readding;
    readding = nullptr;
    // Read before the removal, which clears the slot that r points to.
    HMODULE m = r->module;
    probe_note(p, "remove");
    removeextension2(913);
    probe_note(p, "add");
    addextension2(m);
}

TEST_F(ExtensionLoading, RemovedAndAddedAgainFromInsideItSeesItsReleaseBeforeItsNewInit)
{
    for (int from_listing = 0; from_listing < 2; from_listing++) {
        SCOPED_TRACE(from_listing ? "from listextension" : "from on_frame");
        std::wstring path = put(L"probe_module.dll", from_listing ? L"probe_sig913_list.dll" : L"probe_sig913.dll");
        HMODULE m = LoadLibraryW(path.c_str());
        // Safe to wipe between the two rounds, because the first round ends with its module out of
        // the process and nothing writes here any more.
        observer = {};
        observe(path);
        ASSERT_EQ(addextension2(m), EXT_LOADED);
        if (from_listing) {
            readding = &observer;
            listextension(readd_from_listing);
        } else {
            observer.remove = removeextension2;
            observer.add = addextension2;
            observer.readd_self = 1;
            ext_walk_frame(1, 0);
        }
        // The words are noted in the order things happen: the first init, then remove with the old
        // copy's release inside it, then add with the new init inside it.
        EXPECT_STREQ(observer.order, "init remove release add init");
        EXPECT_TRUE(ext_find_by_sig(913)) << "the new copy stays loaded";
        EXPECT_NE(removeextension2(913), nullptr);
        EXPECT_STREQ(observer.order, "init remove release add init release");
        // Left: the test's reference and the one each add keeps.
        for (int i = 0; i < 3; i++)
            FreeLibrary(m);
        EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr);
    }
}

TEST_F(ExtensionLoading, LoadAndReleaseRepeatedWhileFramesRun)
{
    std::wstring path = put(L"probe_module.dll", L"probe_sig909.dll");
    volatile LONG stop = 0;
    volatile LONG frames = 0;
    std::thread walker([&] {
        while (!stop) {
            ext_walk_frame(1, 0);
            u32 changed = 0;
            ext_walk_wndproc(0, nullptr, WM_MOUSEMOVE, 0, 0, &changed);
            InterlockedIncrement(&frames);
        }
    });
    bool unloaded_each_time = true;
    for (int i = 0; i < 40 && unloaded_each_time; i++) {
        EXPECT_EQ(load(path), EXT_LOADED);
        LONG seen = frames;
        // Two more rounds are needed for one full one: the first increase may come from a round
        // that began before the load, and the second belongs to a round that ran with the
        // extension in place.
        wait_until([&] { return frames > seen + 1; }, 5000);
        EXPECT_NE(removeextension2(909), nullptr);
        // The test holds no reference of its own here, so the module must be gone after each
        // removal even with frames running. A failure ends the loop rather than the test, because
        // the walker thread must still be stopped and joined.
        unloaded_each_time = GetModuleHandleW(path.c_str()) == nullptr;
    }
    EXPECT_TRUE(unloaded_each_time);
    InterlockedExchange(&stop, 1);
    walker.join();
}

TEST_F(ExtensionLoading, ExportsAnswerWithGoodAndBadArguments)
{
    MainState* ms = main_state_get();
    // Static because the state keeps the pointer after this test is over.
    static wchar_t settings_path[] = L"C:\\Games\\Q\\addons\\ostrel\\ostrel.ini";
    ms->settings_file_path = settings_path;
    ext_api_publish(ms);
    EXPECT_STREQ(e0(), settings_path);
    EXPECT_NE(e3("from an extension"), 0u);
    EXPECT_NE(log_text().find("from an extension"), std::string::npos);
    EXPECT_EQ(e3(nullptr), 0u);
    ASSERT_NE(e4(), nullptr);
    void* tables[5] = {};
    e5(nullptr);
    e5(tables);
    EXPECT_EQ(tables[0], (void*)e4());
    for (void* t : tables)
        EXPECT_NE(t, nullptr);
    ext_ui_bits = 0x1D;
    ext_modifier_keys = 0xFFFF00120010ull;
    EXPECT_EQ(e6(), 0x1Du);
    EXPECT_EQ(e7(), 0xFFFF00120010ull);
    e8("%s stays %d");
    // The text is stored as given: the percent signs are not taken as a format, so an extension's
    // text cannot ask for arguments that are not there.
    EXPECT_STREQ(newest_line(MSGLOG_EXTENSION), "%s stays %d");
    e8(nullptr);
    EXPECT_STREQ(newest_line(MSGLOG_EXTENSION), "%s stays %d");
    EXPECT_EQ(e9(nullptr, 5), 0u);
    EXPECT_EQ(e10(nullptr, 5), 0u);
    CombatEvent ev = {};
    e9(&ev, 77);
    // The sig and the event kind are written into the caller's own event, and the second call
    // overwrites what the first one left.
    EXPECT_EQ(ev.stack_id, 77u);
    EXPECT_EQ(ev.state_change, (u8)SC_EXTENSION_EVENT);
    e10(&ev, 78);
    EXPECT_EQ(ev.stack_id, 78u);
    EXPECT_EQ(ev.state_change, (u8)SC_EXTENSION_SKILL_EVENT);
    listextension(nullptr);
}

TEST_F(ExtensionLoading, ListingFromInsideItsCallbackStaysWithinTheCount)
{
    ASSERT_EQ(load(put(L"probe_module.dll", L"probe_sig910.dll")), EXT_LOADED);
    static u32 outer, inner;
    outer = inner = 0;
    listextension([](ExtensionRecord* r) {
        if (r->loaded != 1)
            return;
        outer++;
        listextension([](ExtensionRecord* in) {
            // The distance from the first slot is the slot's index. It must stay below the count
            // even when the listing is started from inside another listing.
            EXPECT_LT((u32)(in - main_state_get()->extension_slots), ext_slot_count());
            inner++;
        });
    });
    EXPECT_GE(outer, 1u);
    // The inner listing counts every slot it is shown and the outer only loaded ones. Each outer
    // step runs a whole inner walk, so inner cannot be the smaller.
    EXPECT_GE(inner, outer);
}

} // namespace

namespace {

TEST(ExtensionDiscovery, TheModulesFolderIsSearchedUnlessItIsOneOfTheGamesSpelledAnyWay)
{
    static wchar_t folders[3][EXT_FOLDER_CHARS];
    // The game's folder and its bin64 folder are searched in any case. The module's folder becomes
    // a third only when it is neither of them, compared without regard to case, and a null module
    // adds none.
    struct Case {
        const wchar_t* module;
        u32 count;
    } cases[] = {
        {L"C:\\Games\\Q\\d3d11.dll", 2},
        {L"c:\\GAMES\\q\\d3d11.dll", 2},
        {L"C:\\Games\\Q\\Bin64\\d3d11.dll", 2},
        {L"C:\\Games\\Q\\addons\\d3d11.dll", 3},
        {nullptr, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ext_discovery_folders(L"C:\\Games\\Q\\Game.exe", c.module, folders), c.count);
        EXPECT_STREQ(folders[0], L"C:\\Games\\Q\\bin64\\");
        EXPECT_STREQ(folders[1], L"C:\\Games\\Q\\");
    }
    // Left from the addons case. The null case after it uses only two entries and does not touch
    // the third.
    EXPECT_STREQ(folders[2], L"C:\\Games\\Q\\addons\\");
}

TEST_F(ExtensionLoading, WithEverySlotTakenNoFurtherDllIsExaminedAndTheCountStays)
{
    std::vector<ExtensionRecord*> taken;
    // Reserving until null comes back takes every free slot, whatever number earlier tests left in
    // use.
    while (ExtensionRecord* s = ext_reserve_slot())
        taken.push_back(s);
    EXPECT_EQ(main_state_get()->extension_slot_count, (u32)EXTENSION_USED_SLOTS);
    TempGameFolder full(L"ext_full");
    ASSERT_TRUE(full.add(L"test_modules\\probe_module.dll", L"probe_full.dll"));
    // The folder holds a probe that would load, so 0 shows that the scan gives up for want of a
    // slot.
    EXPECT_EQ(ext_scan_folder(full.path.c_str()), 0u);
    // A slot in the middle released and reserved again: the count stays.
    ExtensionRecord* middle = taken[taken.size() / 2];
    ext_release(middle, nullptr, 0);
    // The freed slot is handed out again at the same address, so the list in taken is still right
    // and the loop at the end releases each slot once.
    EXPECT_EQ(ext_reserve_slot(), middle);
    EXPECT_EQ(main_state_get()->extension_slot_count, (u32)EXTENSION_USED_SLOTS);
    for (ExtensionRecord* s : taken)
        ext_release(s, nullptr, 0);
}

} // namespace
