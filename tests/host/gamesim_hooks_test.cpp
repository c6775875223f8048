// The add-on's hook table attached to the simulated game's own code: the
// image is mapped at its fixed base beside this program (its imports left
// unbound), scanned and detoured with the real table, and its site functions
// are then run, so that each callback sees the registers the game's code
// carries at the site and the game's code runs on.
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <windows.h>
#include "host/hook_descriptor.h"
#include "host/hook_targets.h"
#include "foundation/main_state.h"
#include "tests/support/gamesim_image.h"

namespace {

// Runs the simulated game's site functions with the hook table attached once for the whole suite,
// and checks what reaches the callbacks. A callback copies the register block it is handed into
// its file-level Seen record and counts the call; a test then calls a game function by its listed
// name and reads that record back. The records are not reset between tests, so tests that revisit
// a site compare with a count taken beforehand, while the first register test expects counts of
// exactly one and has to run before them.
struct Seen {
    std::atomic<u32> calls{0};
    HookRegisters registers;
};
Seen agent_created, agent_removed, selection, ui_state, kind180, dispatch;
// Thread-local, so that each game thread checks against the value it passed itself. Zero turns the
// check off, which is how the plain register test gets through the same callback.
thread_local u64 expected_instance;
std::atomic<u32> wrong_instance;

void on_agent_created(HookRegisters* r)
{
    if (expected_instance && r->rbx != expected_instance)
        wrong_instance++;
    // Yielding between the two checks gives the other thread a chance to enter the site while this
    // callback still holds its register block. If the two shared one save area, rbx could change
    // here and the second check would count it.
    SwitchToThread();
    if (expected_instance && r->rbx != expected_instance)
        wrong_instance++;
    agent_created.registers = *r;
    agent_created.calls++;
}
void on_agent_removed(HookRegisters* r) { agent_removed.registers = *r; agent_removed.calls++; }
void on_selection(HookRegisters* r) { selection.registers = *r; selection.calls++; }
// Null from static initialisation. The pointer is volatile so that the compiler cannot foresee the
// null store in on_ui_state and drop or replace it.
int* volatile nowhere;
volatile bool ui_state_faults;
void on_ui_state(HookRegisters* r)
{
    ui_state.registers = *r;
    ui_state.calls++;
    // The fault comes after the record and the count, so the test can still verify the call that
    // faulted.
    if (ui_state_faults)
        *nowhere = 1;
}
void on_kind180(HookRegisters* r) { kind180.registers = *r; kind180.calls++; }
void on_dispatch(HookRegisters* r) { dispatch.registers = *r; dispatch.calls++; }

std::atomic<u32> handler_calls;
void* handler_message;
void message_handler(void* message, void*)
{
    handler_message = message;
    handler_calls++;
}

class GamesimHooks : public testing::Test {
protected:
    static u8* base;
    // Function names mapped to their offsets from the image base.
    static std::map<std::string, u32> functions;

    static void SetUpTestSuite()
    {
        functions = gamesim_read_listing().functions;
        HMODULE module = gamesim_load();
        // An early return leaves base null, and SetUp then skips every test instead of failing it.
        if (!module || functions.empty())
            return;
        base = (u8*)module;
        // By this point base is already set, so SetUp also looks at the trampoline arena before
        // letting a test run.
        if (!gamesim_prepare_attach(base))
            return;
        hook_targets[HOOK_AGENT_CREATED] = on_agent_created;
        hook_targets[HOOK_AGENT_REMOVED] = on_agent_removed;
        hook_targets[HOOK_SELECTION_CHANGED] = on_selection;
        hook_targets[HOOK_UI_STATE] = on_ui_state;
        hook_targets[HOOK_RECORD_KIND180_VALUE] = on_kind180;
        hook_targets[HOOK_MESSAGE_DISPATCH] = on_dispatch;
        pattern_attach_all(pattern_fill_table);
    }

    void SetUp() override
    {
        if (!base || !main_state_get()->trampoline_arena)
            GTEST_SKIP() << "the simulated game is not built";
    }

    template <typename F>
    static F game_function(const char* name)
    {
        // The name must be in the listing: operator[] yields offset 0 for an unknown one, and the
        // result would be the image base rather than a function.
        return (F)(void*)(base + functions[name]);
    }
};
u8* GamesimHooks::base;
std::map<std::string, u32> GamesimHooks::functions;

TEST_F(GamesimHooks, EveryPatternIsFoundInTheGame)
{
    EXPECT_EQ(main_state_get()->missing_patterns[0], 0u);
    EXPECT_EQ(main_state_get()->missing_patterns[1], 0u);
    EXPECT_EQ(main_state_get()->present_site_hooked, 1u);
    EXPECT_EQ(main_state_get()->frame_end_site != 0, true);
}

TEST_F(GamesimHooks, CallbacksSeeTheRegistersTheGameCarriesAtEachSite)
{
    int object = 0;
    game_function<void (*)(u16)>("sim_agent_created")(0x4321);
    ASSERT_EQ(agent_created.calls.load(), 1u);
    // The argument is 16 bits wide but the whole of rbx is compared, so the upper bits must be
    // zero too.
    EXPECT_EQ(agent_created.registers.rbx, 0x4321u);

    game_function<void (*)(void*)>("sim_agent_removed")(&object);
    ASSERT_EQ(agent_removed.calls.load(), 1u);
    EXPECT_EQ(agent_removed.registers.rdx, (u64)&object);

    game_function<void (*)(void*)>("sim_selection_changed")(&object);
    ASSERT_EQ(selection.calls.load(), 1u);
    EXPECT_EQ(selection.registers.rax, (u64)&object);

    game_function<void (*)(u64)>("sim_ui_state")(77);
    ASSERT_EQ(ui_state.calls.load(), 1u);
    EXPECT_EQ(ui_state.registers.rdx, 77u);

    game_function<void (*)(void*, float)>("sim_record_kind180_value")(&object, 2.5f);
    ASSERT_EQ(kind180.calls.load(), 1u);
    EXPECT_EQ(kind180.registers.rbx, (u64)&object);
    float xmm6;
    // A scalar float sits in the low four bytes of the register; copying them out avoids reading
    // the byte array through a float pointer.
    memcpy(&xmm6, kind180.registers.xmm[6].bytes, 4);
    EXPECT_EQ(xmm6, 2.5f);
}

TEST_F(GamesimHooks, BothCopiesOfTheDispatchCodeReachOneCallbackAndRunOn)
{
    // The message header the dispatch code reads: message +0x48 -> +0x10.
    u8 header[0x20] = {0};
    header[0x10] = 1;
    u8 message[0x50] = {0};
    void* header_pointer = header;
    // The eight pointer bytes go to 0x48 through 0x4F and so exactly fill the 0x50-byte message.
    memcpy(message + 0x48, &header_pointer, 8);
    u8 fields[16] = {0};
    typedef void (*Dispatch)(void*, void*, void (*)(void*, void*));
    u32 before = dispatch.calls.load();
    handler_calls = 0;
    game_function<Dispatch>("sim_dispatch_a")(message, fields, message_handler);
    game_function<Dispatch>("sim_dispatch_b")(message, fields, message_handler);
    EXPECT_EQ(dispatch.calls.load() - before, 2u);
    EXPECT_EQ(dispatch.registers.rbx, (u64)message);
    // The displaced instructions ran: the game still saw a non-zero header
    // word and called its handler, each time.
    EXPECT_EQ(handler_calls.load(), 2u);
    EXPECT_EQ(handler_message, (void*)message);
}

TEST_F(GamesimHooks, TwoGameThreadsThroughOneSiteKeepTheirOwnRegisters)
{
    wrong_instance = 0;
    u32 before = agent_created.calls.load();
    auto run = [&](u16 first) {
        // The threads pass 1000 to 5999 and 20000 to 24999. The ranges never overlap, so a
        // mixed-up register block cannot match by chance, and neither contains zero, which would
        // switch the check off.
        for (u16 i = 0; i < 5000; ++i) {
            expected_instance = (u16)(first + i);
            game_function<void (*)(u16)>("sim_agent_created")((u16)(first + i));
        }
        expected_instance = 0;
    };
    std::thread one(run, (u16)1000);
    std::thread two(run, (u16)20000);
    one.join();
    two.join();
    // Two threads of 5000 calls each; a lost or doubled callback would change the sum.
    EXPECT_EQ(agent_created.calls.load() - before, 10000u);
    EXPECT_EQ(wrong_instance.load(), 0u);
}

TEST_F(GamesimHooks, AFaultInACallbackReachesTheGameHandlerAboveTheSite)
{
    // The exception passes the callback's frame, the trampoline's and the
    // site function's to the game's caller, which handles it and returns.
    typedef u32 (*Guarded)(u64);
    Guarded guarded = game_function<Guarded>("sim_guarded_ui_state");
    u32 before = ui_state.calls.load();
    ui_state_faults = true;
    u32 code = guarded(41);
    // Cleared before the second guarded call, which must go through the same site without faulting
    // and return 0.
    ui_state_faults = false;
    EXPECT_EQ(code, (u32)EXCEPTION_ACCESS_VIOLATION);
    EXPECT_EQ(ui_state.calls.load() - before, 1u);
    EXPECT_EQ(ui_state.registers.rdx, 41u);
    // The site runs on as before.
    EXPECT_EQ(guarded(42), 0u);
    EXPECT_EQ(ui_state.calls.load() - before, 2u);
    EXPECT_EQ(ui_state.registers.rdx, 42u);
}

TEST_F(GamesimHooks, ThePathPatchMakesTheGameKeepTheWholePath)
{
    char out[260] = {0};
    game_function<void (*)(const char*, char*)>("sim_path_tail")("C:\\Games\\Quendrath\\Quendrath-64.exe", out);
    // The folders must survive as well: a result cut down to Quendrath-64.exe would fail here.
    EXPECT_STREQ(out, "C:\\Games\\Quendrath\\Quendrath-64.exe");
}

} // namespace
