// Every detour site of the simulated game, run for real: gamesim.exe is mapped
// beside the test, a breakpoint stops each site function at its site, and the
// handler checks what a hook would read there (registers, stack alignment),
// spoils the 32 bytes above rsp that a hook may use as its home area, and
// checks that the game's unwind data leads back to the caller, and
// resumes the function through a copy of the displaced bytes placed
// elsewhere, followed by a jump back to the resume address. The function must
// then finish with the right result.
#include <gtest/gtest.h>
#include <windows.h>
#include <cstring>
#include "foundation/types.h"
#include "tests/support/gamesim_image.h"

namespace {

typedef bool (*SiteCheck)(const CONTEXT& c, const u64* args);

// What the breakpoint handler is working on; one site at a time.
struct ArmedSite {
    u8* site;
    u8 original;
    u8* displaced_copy; // displaced bytes + jump back
    SiteCheck check;
    const u64* args;
    bool hit;
    bool check_passed;
    bool aligned;
    bool unwinds;
};
ArmedSite armed;

// The site's function has unwind data that leads back to its caller, the test.
bool unwinds_to_the_test(const CONTEXT& at_site)
{
    CONTEXT c = at_site;
    c.Rip = (u64)armed.site;
    DWORD64 image_base = 0;
    PRUNTIME_FUNCTION entry = RtlLookupFunctionEntry(c.Rip, &image_base, nullptr);
    if (!entry)
        return false;
    void* handler_data = nullptr;
    DWORD64 frame = 0;
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, c.Rip, entry, &c, &handler_data, &frame, nullptr);
    u8* test_base = (u8*)GetModuleHandleW(nullptr);
    auto nt = (const IMAGE_NT_HEADERS64*)(test_base + ((const IMAGE_DOS_HEADER*)test_base)->e_lfanew);
    return c.Rip >= (u64)test_base && c.Rip < (u64)test_base + nt->OptionalHeader.SizeOfImage;
}

LONG CALLBACK on_breakpoint(EXCEPTION_POINTERS* info)
{
    if (info->ExceptionRecord->ExceptionCode != EXCEPTION_BREAKPOINT || !armed.site)
        return EXCEPTION_CONTINUE_SEARCH;
    u8* at = (u8*)info->ExceptionRecord->ExceptionAddress;
    if (at != armed.site && at != armed.site + 1)
        return EXCEPTION_CONTINUE_SEARCH;
    CONTEXT& c = *info->ContextRecord;
    armed.hit = true;
    armed.aligned = c.Rsp % 16 == 0;
    armed.check_passed = armed.check(c, armed.args);
    armed.unwinds = unwinds_to_the_test(c);
    memset((void*)c.Rsp, 0xA5, 32); // the home area a hook's callback may use
    *armed.site = armed.original;
    FlushInstructionCache(GetCurrentProcess(), armed.site, 1);
    armed.site = nullptr;
    c.Rip = (u64)armed.displaced_copy;
    return EXCEPTION_CONTINUE_EXECUTION;
}

class SimSites : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        listing = gamesim_read_listing();
        module = gamesim_load();
        handler = AddVectoredExceptionHandler(1, on_breakpoint);
        scratch = (u8*)VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
    }
    static void TearDownTestSuite()
    {
        RemoveVectoredExceptionHandler(handler);
        VirtualFree(scratch, 0, MEM_RELEASE);
        FreeLibrary(module);
    }

    void* function(const char* name)
    {
        auto it = listing.functions.find(name);
        return it == listing.functions.end() ? nullptr : (u8*)module + it->second;
    }

    // Arms the breakpoint at descriptor n's site; false when it cannot be.
    bool arm(u32 n, SiteCheck check, const u64* args)
    {
        const GamesimSite* listed = gamesim_site(listing, n);
        if (!module || !scratch || !listed)
            return false;
        u8* site = (u8*)module + listed->site;
        u8* resume = (u8*)module + listed->resume;
        u32 length = (u32)(resume - site);
        memcpy(scratch, site, length);
        const u8 jump_back[6] = {0xFF, 0x25, 0, 0, 0, 0}; // jmp [rip+0], then the address
        memcpy(scratch + length, jump_back, 6);
        memcpy(scratch + length + 6, &resume, 8);
        FlushInstructionCache(GetCurrentProcess(), scratch, 64);
        DWORD old;
        if (!VirtualProtect(site, 1, PAGE_EXECUTE_READWRITE, &old))
            return false;
        armed = {site, *site, scratch, check, args, false, false, false, false};
        *site = 0xCC;
        FlushInstructionCache(GetCurrentProcess(), site, 1);
        return true;
    }

    void expect_site_passed(u32 n)
    {
        EXPECT_TRUE(armed.hit) << "site " << n << " not reached";
        EXPECT_TRUE(armed.check_passed) << "site " << n << ": registers";
        EXPECT_TRUE(armed.aligned) << "site " << n << ": rsp not 16-byte aligned";
        EXPECT_TRUE(armed.unwinds) << "site " << n << ": no unwind data back to the caller";
        if (armed.site) { // never reached: put the byte back
            *armed.site = armed.original;
            armed.site = nullptr;
        }
    }

    static GamesimListing listing;
    static HMODULE module;
    static void* handler;
    static u8* scratch;
};
GamesimListing SimSites::listing;
HMODULE SimSites::module;
void* SimSites::handler;
u8* SimSites::scratch;

bool reads_nothing(const CONTEXT&, const u64*) { return true; }

struct SiteCase {
    u32 descriptor;
    const char* function;
    u64 args[3];
    SiteCheck check;
};

// The sites whose function takes plain integer arguments; args[0..2] go in
// rcx, rdx, r8 and each check names the registers its hook reads.
const SiteCase plain_sites[] = {
    {1, "sim_agent_created", {0x1234}, [](const CONTEXT& c, const u64* a) { return (u16)c.Rbx == a[0]; }},
    {2, "sim_agent_removed", {0x5000}, [](const CONTEXT& c, const u64* a) { return c.Rdx == a[0]; }},
    {3, "sim_game_tick", {777}, [](const CONTEXT& c, const u64* a) { return (u32)c.R9 == a[0]; }},
    {4, "sim_selection_changed", {0x6000}, [](const CONTEXT& c, const u64* a) { return c.Rax == a[0]; }},
    {5, "sim_buff_applied", {}, reads_nothing},
    {6, "sim_buff_activated", {0x7000}, [](const CONTEXT& c, const u64* a) { return c.Rsi == a[0]; }},
    {7, "sim_buff_reset", {0x7100}, [](const CONTEXT& c, const u64* a) { return c.Rdx == a[0]; }},
    {8, "sim_buff_changed", {0x7200}, [](const CONTEXT& c, const u64* a) { return c.Rbx == a[0]; }},
    {9, "sim_buff_removed_all", {}, reads_nothing},
    {10, "sim_buff_removed_single", {0x7300}, [](const CONTEXT& c, const u64* a) { return c.Rdx == a[0]; }},
    {11, "sim_agent_combat_flag", {0x7400, 1}, [](const CONTEXT& c, const u64* a) { return c.Rcx == a[0] && c.Rdx == a[1]; }},
    {12, "sim_local_combat_text", {0x7500}, [](const CONTEXT& c, const u64* a) { return c.Rcx == a[0]; }},
    {13, "sim_located_event", {}, reads_nothing},
    {14, "sim_located_event_id", {}, reads_nothing},
    {16, "sim_species_pseudo_activation", {}, reads_nothing},
    {17, "sim_agent_value_message", {}, reads_nothing},
    {18, "sim_capture_header_value", {0x123456789A}, [](const CONTEXT& c, const u64* a) { return c.R14 == a[0]; }},
    {19, "sim_capture_skill_timing_table", {0x7600}, [](const CONTEXT& c, const u64* a) { return c.Rax == a[0]; }},
    {20, "sim_agent_state_message", {0x7700, 3}, [](const CONTEXT& c, const u64* a) { return c.Rcx == a[0] && (u16)c.Rdx == a[1]; }},
    {21, "sim_capture_message_value", {}, reads_nothing},
    {24, "sim_dispatch_second", {0x7800, 0x7900}, [](const CONTEXT& c, const u64* a) { return c.Rsi == a[0] && c.Rdx == a[1]; }},
    {25, "sim_ui_state", {5}, [](const CONTEXT& c, const u64* a) { return c.Rdx == a[0]; }},
    {26, "sim_server_clock", {}, reads_nothing},
    {27, "sim_frame_begin", {}, reads_nothing},
    {28, "sim_frame_end", {}, reads_nothing},
    {29, "sim_agent_frame_sample", {0x7A00}, [](const CONTEXT& c, const u64* a) { return c.Rcx == a[0]; }},
    {30, "sim_message_value_event", {}, reads_nothing},
    {31, "sim_floating_text_filter", {0x7B00}, [](const CONTEXT& c, const u64* a) { return c.Rdx == a[0]; }},
    {32, "sim_map_loaded", {0x4321}, [](const CONTEXT& c, const u64* a) { return (u32)c.Rax == a[0]; }},
    {33, "sim_crash_report", {0x7C00}, [](const CONTEXT& c, const u64* a) { return c.Rdi == a[0]; }},
    {34, "sim_assert_failed", {0x7D00, 0x7E00, 42},
     [](const CONTEXT& c, const u64* a) { return c.Rdi == a[0] && c.Rbx == a[1] && (u32)c.Rsi == a[2]; }},
    {36, "sim_fatal_exit", {0x7F00, 0x8000}, [](const CONTEXT& c, const u64* a) { return c.Rdx == a[0] && c.R8 == a[1]; }},
    {37, "sim_game_shutdown", {}, reads_nothing},
};

TEST_F(SimSites, PlainSitesCarryWhatTheirHooksRead)
{
    typedef u64 (*Fn)(u64, u64, u64);
    for (const SiteCase& s : plain_sites) {
        Fn fn = (Fn)function(s.function);
        ASSERT_NE(fn, nullptr) << s.function;
        ASSERT_TRUE(arm(s.descriptor, s.check, s.args)) << s.descriptor;
        fn(s.args[0], s.args[1], s.args[2]);
        expect_site_passed(s.descriptor);
    }
}

TEST_F(SimSites, ExceptionFilterGoesOnSearching)
{
    typedef LONG (*Fn)(void*);
    Fn fn = (Fn)function("sim_exception_filter");
    ASSERT_NE(fn, nullptr);
    static const u64 args[1] = {0x8100};
    ASSERT_TRUE(arm(35, [](const CONTEXT& c, const u64* a) { return c.Rcx == a[0]; }, args));
    EXPECT_EQ(fn((void*)args[0]), EXCEPTION_CONTINUE_SEARCH);
    expect_site_passed(35);
}

TEST_F(SimSites, Kind180ValueArrivesInXmm6)
{
    typedef void (*Fn)(void*, float);
    Fn fn = (Fn)function("sim_record_kind180_value");
    ASSERT_NE(fn, nullptr);
    static const u64 args[1] = {0x8200};
    ASSERT_TRUE(arm(15, [](const CONTEXT& c, const u64* a) {
        float x;
        memcpy(&x, &c.Xmm6, sizeof(x));
        return c.Rbx == a[0] && x == 2.5f;
    }, args));
    fn((void*)args[0], 2.5f);
    expect_site_passed(15);
}

// The game's Present call: the two moves are displaced, the call stays in the
// game's code and gets the right arguments.
struct FakeChain {
    void** table;
    void* entries[16];
    void* seen_chain;
    UINT seen_sync, seen_flags;
};
FakeChain fake_chain;

HRESULT fake_present(FakeChain* chain, UINT sync, UINT flags)
{
    chain->seen_chain = chain;
    chain->seen_sync = sync;
    chain->seen_flags = flags;
    return 0x1234;
}

TEST_F(SimSites, PresentCallStaysInTheGame)
{
    typedef HRESULT (*Fn)(FakeChain*, UINT, UINT);
    Fn fn = (Fn)function("sim_present");
    ASSERT_NE(fn, nullptr);
    fake_chain.table = fake_chain.entries;
    fake_chain.entries[8] = (void*)fake_present;
    static u64 args[3];
    args[0] = (u64)&fake_chain;
    args[1] = 1;
    args[2] = 0x10;
    ASSERT_TRUE(arm(0, [](const CONTEXT& c, const u64* a) {
        return c.Rcx == a[0] && (u32)c.R12 == a[1] && (u32)c.Rsi == a[2];
    }, args));
    EXPECT_EQ(fn(&fake_chain, 1, 0x10), 0x1234);
    expect_site_passed(0);
    EXPECT_EQ(fake_chain.seen_chain, &fake_chain);
    EXPECT_EQ(fake_chain.seen_sync, 1u);
    EXPECT_EQ(fake_chain.seen_flags, 0x10u);
}

// Both copies of the dispatch code: the message in rbx, the fields pointer at
// rbp-0x18, and the message handed on when its header's +0x10 is non-zero.
struct FakeMessage {
    u8 bytes[0x48];
    u8* header;
};
void* handled_message;
void* handled_fields;

void fake_handler(void* message, void* fields)
{
    handled_message = message;
    handled_fields = fields;
}

TEST_F(SimSites, BothDispatchCopiesHandOnTheMessage)
{
    typedef void (*Fn)(void*, void*, void (*)(void*, void*));
    static u8 header[0x20] = {};
    header[0x10] = 3;
    static FakeMessage message = {{}, header};
    static u8 fields[16] = {};
    static const u64 args[2] = {(u64)&message, (u64)fields};
    const struct { u32 descriptor; const char* function; } copies[] = {{22, "sim_dispatch_a"}, {23, "sim_dispatch_b"}};
    for (const auto& copy : copies) {
        Fn fn = (Fn)function(copy.function);
        ASSERT_NE(fn, nullptr);
        handled_message = handled_fields = nullptr;
        ASSERT_TRUE(arm(copy.descriptor, [](const CONTEXT& c, const u64* a) {
            return c.Rbx == a[0] && *(u64*)(c.Rbp - 0x18) == a[1];
        }, args));
        fn(&message, fields, fake_handler);
        expect_site_passed(copy.descriptor);
        EXPECT_EQ(handled_message, &message) << copy.function;
        EXPECT_EQ(handled_fields, fields) << copy.function;
    }
}

} // namespace
