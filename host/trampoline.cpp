// Trampolines and detours. Sections: the emitted code (save, call, restore,
// jumps); building a trampoline; the unwind data of trampoline frames;
// holding the other threads while a site is written; installing a detour;
// code writes and parked sites; the detour-code area.
#include <cstring>
#include <windows.h>
#include <tlhelp32.h>
#include "foundation/heap.h"
#include "foundation/log_file.h"
#include "foundation/main_state.h"
#include "host/trampoline.h"

// x86-64 register numbers and where each lives in HookRegisters.
enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13, R14, R15 };
static const u8 block_offset[16] = {0, 16, 24, 8, 40, 32, 48, 56, 64, 72, 80, 88, 96, 104, 112, 120};
// Every general register except rax, rbx and rsp, which the tail of the
// restore handles itself.
static const u8 plain_registers[] = {RCX, RDX, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13, R14, R15};

static u32 put(u8* at, const u8* bytes, u32 count)
{
    memcpy(at, bytes, count);
    return count;
}

static u32 put_u32(u8* at, u32 value)
{
    memcpy(at, &value, 4);
    return 4;
}

// mov [rsp + offset], reg (store) or mov reg, [rsp + offset] (load).
static u32 emit_rsp_gpr(u8* at, u32 reg, u32 offset, int store)
{
    u32 n = 0;
    at[n++] = (u8)(0x48 | (reg >= 8 ? 0x04 : 0));
    at[n++] = store ? 0x89 : 0x8B;
    if (offset < 128) {
        at[n++] = (u8)(0x44 | ((reg & 7) << 3));
        at[n++] = 0x24;
        at[n++] = (u8)offset;
    } else {
        at[n++] = (u8)(0x84 | ((reg & 7) << 3));
        at[n++] = 0x24;
        n += put_u32(at + n, offset);
    }
    return n;
}

// movdqu [rsp + offset], xmmN (store) or movdqu xmmN, [rsp + offset] (load).
static u32 emit_rsp_xmm(u8* at, u32 xmm, u32 offset, int store)
{
    u32 n = 0;
    at[n++] = 0xF3;
    if (xmm >= 8)
        at[n++] = 0x44;
    at[n++] = 0x0F;
    at[n++] = store ? 0x7F : 0x6F;
    at[n++] = (u8)(0x84 | ((xmm & 7) << 3));
    at[n++] = 0x24;
    n += put_u32(at + n, offset);
    return n;
}

// Which vector registers a mask saves: none for 0; any other value saves
// xmm0-xmm5, and bits 6 to 15 add xmm6 to xmm15.
static int xmm_saved(u32 mask, u32 xmm)
{
    if (mask == 0)
        return 0;
    return xmm < 6 || (mask & (1u << xmm)) != 0;
}

static u32 emit_xmm_moves(u8* at, u32 mask, int store)
{
    u32 n = 0;
    for (u32 x = 0; x < 16; ++x)
        if (xmm_saved(mask, x))
            n += emit_rsp_xmm(at + n, x, 128 + 16 * x, store);
    return n;
}

// The frame a trampoline opens, as its unwind data describes it (the offsets
// of the prologue's steps are those of the codes in trampoline_unwind_info).
// Below the site's stack pointer S: the return address at S - 8, where a
// call would have put it, the flags at S - 16 and the register block from
// S - 400. rbx holds the block's address from then until the
// restore's end: the frame register.
static const u8 open_frame_head[] = {
    0x50,                                     // push rax: the return-address slot, rax in it for now
    0x48, 0xB8,                               // mov rax, imm64 (the return address)
};
static const u8 open_frame_tail[] = {
    0x48, 0x87, 0x04, 0x24,                   // xchg [rsp], rax: the slot gets the address, rax is the game's again
    0x9C,                                     // pushfq: the flags take the block's last slot
    0x48, 0x8D, 0xA4, 0x24, 0x80, 0xFE, 0xFF, 0xFF, // lea rsp, [rsp - 384]: rsp = block
    0x48, 0x89, 0x5C, 0x24, 0x08,             // mov [rsp + 8], rbx
    0x48, 0x89, 0xE3,                         // mov rbx, rsp: the frame register
};
enum {
    FRAME_AFTER_PUSHFQ = 16,
    FRAME_AFTER_BLOCK = 24,
    FRAME_AFTER_SAVE_RBX = 29,
    FRAME_PROLOGUE_BYTES = 32,
};
static_assert(sizeof open_frame_head + 8 + sizeof open_frame_tail == FRAME_PROLOGUE_BYTES, "frame prologue layout");

u32 trampoline_emit_save(u8* destination, u32 xmm_mask, const u8* return_address)
{
    static const u8 stack_pointer[] = {
        0x48, 0x8D, 0x84, 0x24, 0x88, 0x01, 0x00, 0x00, // lea rax, [rsp + 392]: the site's rsp - 8
    };
    u8* at = destination;
    at += put(at, open_frame_head, sizeof open_frame_head);
    u64 address = (u64)return_address;
    memcpy(at, &address, 8);
    at += 8;
    at += put(at, open_frame_tail, sizeof open_frame_tail);
    at += emit_rsp_gpr(at, RAX, block_offset[RAX], 1);
    for (u8 reg : plain_registers)
        at += emit_rsp_gpr(at, reg, block_offset[reg], 1);
    at += put(at, stack_pointer, sizeof stack_pointer);
    at += emit_rsp_gpr(at, RAX, block_offset[RSP], 1);
    at += emit_xmm_moves(at, xmm_mask, 1);
    *at++ = 0xFC; // cld: the callback may rely on the calling convention's direction flag
    return (u32)(at - destination);
}

u32 trampoline_emit_call(u8* destination, HookCallback volatile* callback_slot)
{
    // rbx = rsp = block here (the frame register keeps it across the call).
    static const u8 align[] = {
        0x48, 0x89, 0xE1,       // mov rcx, rsp: the callback's argument
        0x48, 0x83, 0xE4, 0xF0, // and rsp, -16
        0x48, 0x83, 0xEC, 0x20, // sub rsp, 32: the callback's home area
        0x48, 0xB8,             // mov rax, imm64 (the slot)
    };
    static const u8 call[] = {
        0x48, 0x8B, 0x00,       // mov rax, [rax]
        0x48, 0x85, 0xC0,       // test rax, rax
        0x74, 0x02,             // jz: an empty slot calls nothing
        0xFF, 0xD0,             // call rax
        0x48, 0x89, 0xDC,       // mov rsp, rbx
    };
    u8* at = destination;
    at += put(at, align, sizeof align);
    u64 slot = (u64)callback_slot;
    memcpy(at, &slot, 8);
    at += 8;
    at += put(at, call, sizeof call);
    return (u32)(at - destination);
}

// The end of the restore: rsp = block here. The game continues at block
// rsp + 8 (a callback may move it): its flags and rax are put just below that
// place and popped. From its second load on, rbx no longer holds the block,
// so the frame the unwind data describes ends where this begins.
static const u8 close_block[] = {
    0x48, 0x8B, 0x44, 0x24, 0x28,             // mov rax, [rsp + 40]: R = new rsp - 8
    0x48, 0x8B, 0x9C, 0x24, 0x80, 0x01, 0x00, 0x00, // mov rbx, [rsp + 384]: flags
    0x48, 0x89, 0x18,                         // mov [rax], rbx
    0x48, 0x8B, 0x1C, 0x24,                   // mov rbx, [rsp]: rax
    0x48, 0x89, 0x58, 0xF8,                   // mov [rax - 8], rbx
    0x48, 0x8B, 0x5C, 0x24, 0x08,             // mov rbx, [rsp + 8]
    0x48, 0x8D, 0x60, 0xF8,                   // lea rsp, [rax - 8]
    0x58,                                     // pop rax
    0x9D,                                     // popfq
};

u32 trampoline_emit_restore(u8* destination, u32 xmm_mask)
{
    u8* at = destination;
    at += emit_xmm_moves(at, xmm_mask, 0);
    for (u8 reg : plain_registers)
        at += emit_rsp_gpr(at, reg, block_offset[reg], 0);
    at += put(at, close_block, sizeof close_block);
    return (u32)(at - destination);
}

u32 trampoline_emit_bytes(u8* destination, const u8* first, const u8* end)
{
    u32 count = (u32)(end - first);
    if (count)
        memcpy(destination, first, count);
    return count;
}

// Stands where the jump back to the resume address goes; detour_install finds
// it in the built code and writes the jump over it.
static const u8 jump_back_marker[] = {0x99, 0xF9, 0xF9, 0xF9, 0xF9};

u32 trampoline_emit_marker(u8* destination)
{
    return put(destination, jump_back_marker, sizeof jump_back_marker);
}

u32 trampoline_emit_jmp(u8* destination, i32 displacement, u32 length)
{
    destination[0] = 0xE9;
    put_u32(destination + 1, (u32)displacement);
    for (u32 i = 5; i < length; ++i)
        destination[i] = 0x90;
    return length < 5 ? 5 : length;
}

u32 trampoline_build(HookDescriptor* descriptor, HookCallback volatile* callback_slot, int displaced_first)
{
    u8* code = (u8*)heap_alloc(TRAMPOLINE_BUFFER_BYTES);
    u8* at = code;
    const u8* first = descriptor->site;
    const u8* end = descriptor->resume;
    // The frame stands for the game's code where the callback runs: before
    // the displaced bytes, or after them when they run first.
    descriptor->displaced_offset = 0;
    if (displaced_first)
        at += trampoline_emit_bytes(at, first, end);
    descriptor->frame_begin = (u16)(at - code);
    at += trampoline_emit_save(at, descriptor->xmm_save_mask, displaced_first ? end : first);
    at += trampoline_emit_call(at, callback_slot);
    at += trampoline_emit_restore(at, descriptor->xmm_save_mask);
    descriptor->frame_end = (u16)(at - code - sizeof close_block);
    if (!displaced_first) {
        descriptor->displaced_offset = (u16)(at - code);
        at += trampoline_emit_bytes(at, first, end);
    }
    at += trampoline_emit_marker(at);
    descriptor->code = code;
    descriptor->code_length = (u32)(at - code);
    return descriptor->code_length;
}

void trampoline_build_hook(HookDescriptor* descriptor)
{
    trampoline_build(descriptor, (HookCallback volatile*)descriptor->user_data, 0);
}

void trampoline_build_hook_displaced_first(HookDescriptor* descriptor)
{
    trampoline_build(descriptor, (HookCallback volatile*)descriptor->user_data, 1);
}

void trampoline_build_present_call(HookDescriptor* descriptor)
{
    // The game's two register moves before its Present call run first, so the
    // callback sees the call's arguments.
    trampoline_build(descriptor, (HookCallback volatile*)descriptor->user_data, 1);
    main_state_get()->present_site_hooked = 1;
}

void trampoline_build_frame_end(HookDescriptor* descriptor)
{
    trampoline_build(descriptor, (HookCallback volatile*)descriptor->user_data, 0);
    main_state_get()->frame_end_site = (u64)descriptor->site;
}

static int rel32_reaches(const u8* from_end, const u8* target, i32* displacement)
{
    i64 distance = (i64)(target - from_end);
    if (distance < INT32_MIN || distance > INT32_MAX)
        return 0;
    *displacement = (i32)distance;
    return 1;
}

// ---------------------------------------------------------------------------
// Unwind data of trampoline frames. Each area keeps, in its last 4 KiB, the
// unwind information every trampoline frame shares and the function entries
// of each trampoline, registered with the system.
//
// The frame (from just after its first push to the end of the restore's
// loads): rsp = rbx (the block), rbx from the block, the block and the flags
// popped, then the return address, which leaves rsp at the site's own.
//
// When the game function around the site has unwind data of its own (and
// the area lies above its image's base, so that one base serves both), the
// trampoline's copy of the displaced bytes gets an entry chained to the game
// function's, and the return address points into that copy: a walk through
// the frame, or through a fault in a displaced instruction, goes on through
// the game function's frame. The return address is not the site itself,
// where the unwinder would take the detour's jump out of the function for a
// tail call. Without such data the site is the return address, which is what
// a frameless function needs.
struct TrampolineUnwind {
    RUNTIME_FUNCTION entries[2]; // in address order
    u8 chain_info[4];            // unwind information of the copy: no codes, chained
    RUNTIME_FUNCTION chained;    // the game function's entry
};
struct ArenaUnwind {
    u8 info[16];
    u32 count;
    u32 reserved[3];
    TrampolineUnwind trampolines[(TRAMPOLINE_ARENA_UNWIND_BYTES - 32) / sizeof(TrampolineUnwind)];
};
static_assert(sizeof(ArenaUnwind) <= TRAMPOLINE_ARENA_UNWIND_BYTES, "unwind data fits the arena's tail");

enum {
    UWOP_ALLOC_LARGE_ = 1, UWOP_ALLOC_SMALL_ = 2, UWOP_SET_FPREG_ = 3, UWOP_SAVE_NONVOL_ = 4,
    UNWIND_RBX = 3, UNWIND_CHAINED = 4,
    FRAME_ENTRY_SKIP = 1, // the frame's entry starts after the push that makes the return-address slot
};

static const u8 trampoline_unwind_info[16] = {
    1,                                   // version 1, no handler
    FRAME_PROLOGUE_BYTES - FRAME_ENTRY_SKIP,
    6,                                   // slots of unwind codes
    UNWIND_RBX,                          // frame register rbx, offset 0
    FRAME_PROLOGUE_BYTES - FRAME_ENTRY_SKIP, UWOP_SET_FPREG_,
    FRAME_AFTER_SAVE_RBX - FRAME_ENTRY_SKIP, UWOP_SAVE_NONVOL_ | (UNWIND_RBX << 4), 8 / 8, 0,
    FRAME_AFTER_BLOCK - FRAME_ENTRY_SKIP, UWOP_ALLOC_LARGE_, 384 / 8, 0,
    FRAME_AFTER_PUSHFQ - FRAME_ENTRY_SKIP, UWOP_ALLOC_SMALL_ | ((8 / 8 - 1) << 4),
};

enum { ARENA_LIST_CAPACITY = 16 };
static u8* volatile arena_list[ARENA_LIST_CAPACITY];
static volatile LONG arena_list_count;

static ArenaUnwind* arena_unwind(u8* arena)
{
    return (ArenaUnwind*)(arena + TRAMPOLINE_ARENA_BYTES - TRAMPOLINE_ARENA_UNWIND_BYTES);
}

// The area whose trampoline space holds [at, at + length); null when none.
static u8* arena_holding(const u8* at, u32 length)
{
    LONG count = arena_list_count < ARENA_LIST_CAPACITY ? arena_list_count : (LONG)ARENA_LIST_CAPACITY;
    for (LONG i = 0; i < count; ++i) {
        u8* arena = arena_list[i];
        if (arena && at >= arena && at + length <= (u8*)arena_unwind(arena))
            return arena;
    }
    return nullptr;
}

static void arena_unwind_reset(u8* arena)
{
    ArenaUnwind* unwind = arena_unwind(arena);
    for (u32 i = 0; i < unwind->count; ++i)
        RtlDeleteFunctionTable(unwind->trampolines[i].entries);
    memset(unwind, 0, sizeof *unwind);
    memcpy(unwind->info, trampoline_unwind_info, sizeof unwind->info);
}

static RUNTIME_FUNCTION unwind_entry(const u8* begin, const u8* end, const u8* info, u64 base)
{
    RUNTIME_FUNCTION entry;
    entry.BeginAddress = (DWORD)((u64)begin - base);
    entry.EndAddress = (DWORD)((u64)end - base);
    entry.UnwindData = (DWORD)((u64)info - base);
    return entry;
}

// Registers the unwind data of the trampoline that goes to `code` and gives
// the return address its frame must hold; null when nothing can be
// registered.
static TrampolineUnwind* trampoline_register_frame(u8* arena, const u8* code, const HookDescriptor* d, const u8** return_address)
{
    ArenaUnwind* unwind = arena_unwind(arena);
    if (unwind->count >= sizeof unwind->trampolines / sizeof unwind->trampolines[0])
        return nullptr;
    TrampolineUnwind* t = &unwind->trampolines[unwind->count];
    memset(t, 0, sizeof *t);
    const int displaced_first = d->frame_begin != 0;
    const u8* frame_begin = code + d->frame_begin + FRAME_ENTRY_SKIP;
    const u8* frame_end = code + d->frame_end;
    DWORD64 game_base = 0;
    RUNTIME_FUNCTION* game = RtlLookupFunctionEntry((DWORD64)d->site, &game_base, nullptr);
    const u64 arena_end = (u64)arena + TRAMPOLINE_ARENA_BYTES;
    u32 count = 1;
    u64 base = (u64)arena;
    if (game && game_base <= (u64)arena && arena_end - game_base <= 0xFFFFFFFFull) {
        base = game_base;
        const u8* copy = displaced_first ? code : code + d->displaced_offset;
        const u8* copy_end = displaced_first ? frame_begin : copy + d->patch_length;
        *return_address = displaced_first ? code + d->frame_begin : copy;
        t->chain_info[0] = 1 | (UNWIND_CHAINED << 3);
        t->chained = *game;
        RUNTIME_FUNCTION chain = unwind_entry(copy, copy_end, t->chain_info, base);
        RUNTIME_FUNCTION frame = unwind_entry(frame_begin, frame_end, unwind->info, base);
        t->entries[0] = displaced_first ? chain : frame;
        t->entries[1] = displaced_first ? frame : chain;
        count = 2;
    } else {
        *return_address = displaced_first ? d->resume : d->site;
        t->entries[0] = unwind_entry(frame_begin, frame_end, unwind->info, base);
    }
    if (!RtlAddFunctionTable(t->entries, count, base))
        return nullptr;
    unwind->count += 1;
    return t;
}

static void trampoline_withdraw_frame(u8* arena, TrampolineUnwind* t)
{
    ArenaUnwind* unwind = arena_unwind(arena);
    RtlDeleteFunctionTable(t->entries);
    if (unwind->count && t == &unwind->trampolines[unwind->count - 1])
        unwind->count -= 1;
}

// ---------------------------------------------------------------------------
// The other threads of the process, held still while a site is written. From
// the first suspension to the last resumption nothing here allocates, logs or
// takes a lock: a suspended thread may hold the heap's, the loader's or ours.
// A thread made after the list was gathered is not held; it can only enter a
// site through its first byte, which the parked write covers.
struct HeldThread {
    HANDLE handle;
    DWORD id;
    int suspended;
};
struct ThreadHold {
    HeldThread* threads;
    u32 count;
    DWORD failed_thread; // the thread that could not be held, or 0
};

void (*detour_threads_gathered)();

static int thread_hold_gather(ThreadHold* hold)
{
    memset(hold, 0, sizeof *hold);
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    const DWORD process = GetCurrentProcessId();
    const DWORD self = GetCurrentThreadId();
    u32 capacity = 0;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == process && entry.th32ThreadID != self)
            capacity += 1;
    hold->threads = (HeldThread*)heap_alloc((capacity ? capacity : 1) * sizeof(HeldThread));
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more && hold->count < capacity; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != process || entry.th32ThreadID == self)
            continue;
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT | THREAD_QUERY_LIMITED_INFORMATION,
            FALSE, entry.th32ThreadID);
        if (!thread)
            continue; // gone meanwhile
        hold->threads[hold->count].handle = thread;
        hold->threads[hold->count].id = entry.th32ThreadID;
        hold->count += 1;
    }
    CloseHandle(snapshot);
    return 1;
}

static int thread_has_ended(HANDLE thread)
{
    DWORD code = 0;
    return GetExitCodeThread(thread, &code) && code != STILL_ACTIVE;
}

// Suspends every gathered thread and waits until each has stopped (reading a
// suspended thread's context waits for it). 0 when one could not be held.
static int thread_hold_suspend(ThreadHold* hold)
{
    for (u32 i = 0; i < hold->count; ++i) {
        HeldThread* t = &hold->threads[i];
        if (SuspendThread(t->handle) == (DWORD)-1) {
            if (thread_has_ended(t->handle))
                continue;
            hold->failed_thread = t->id;
            return 0;
        }
        t->suspended = 1;
    }
    return 1;
}

// A held thread whose instruction pointer lies inside [first, first + length)
// goes on at the same offset from `to`; one at `first` itself stays (it runs
// the new code from its start). 0 when a context cannot be read or written.
static int thread_hold_move(ThreadHold* hold, const u8* first, u32 length, const u8* to)
{
    for (u32 i = 0; i < hold->count; ++i) {
        HeldThread* t = &hold->threads[i];
        if (!t->suspended)
            continue;
        alignas(16) CONTEXT context;
        memset(&context, 0, sizeof context);
        context.ContextFlags = CONTEXT_CONTROL;
        if (!GetThreadContext(t->handle, &context)) {
            if (thread_has_ended(t->handle))
                continue;
            hold->failed_thread = t->id;
            return 0;
        }
        u64 ip = context.Rip;
        if (ip <= (u64)first || ip >= (u64)first + length)
            continue;
        context.Rip = (u64)to + (ip - (u64)first);
        if (!SetThreadContext(t->handle, &context)) {
            hold->failed_thread = t->id;
            return 0;
        }
    }
    return 1;
}

static void thread_hold_release(ThreadHold* hold)
{
    for (u32 i = 0; i < hold->count; ++i)
        if (hold->threads[i].suspended)
            ResumeThread(hold->threads[i].handle);
    for (u32 i = 0; i < hold->count; ++i)
        CloseHandle(hold->threads[i].handle);
    heap_free(hold->threads);
    hold->threads = nullptr;
    hold->count = 0;
}

// ---------------------------------------------------------------------------
// Code writes and parked sites.

// Parked sites and where a thread that meets one goes. Entries stay for the
// life of the process: a trap raised just before the site was finished may be
// handled after it.
enum { PARKED_SITE_CAPACITY = 256 };
struct ParkedSite {
    u8* volatile site;
    u8* volatile redirect;
};
static ParkedSite parked_sites[PARKED_SITE_CAPACITY];
static volatile LONG parked_site_count;
static void* volatile parked_handler;

static LONG CALLBACK parked_site_handler(EXCEPTION_POINTERS* pointers)
{
    if (pointers->ExceptionRecord->ExceptionCode != EXCEPTION_BREAKPOINT)
        return EXCEPTION_CONTINUE_SEARCH;
    u8* at = (u8*)pointers->ExceptionRecord->ExceptionAddress;
    LONG count = __atomic_load_n(&parked_site_count, __ATOMIC_ACQUIRE);
    if (count > PARKED_SITE_CAPACITY)
        count = PARKED_SITE_CAPACITY;
    for (LONG i = count - 1; i >= 0; --i) {
        if (parked_sites[i].site == at) {
            pointers->ContextRecord->Rip = (DWORD64)parked_sites[i].redirect;
            return EXCEPTION_CONTINUE_EXECUTION;
        }
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

static int parked_handler_ensure()
{
    if (parked_handler)
        return 1;
    void* handler = AddVectoredExceptionHandler(1, parked_site_handler);
    if (!handler)
        return 0;
    if (InterlockedCompareExchangePointer((void* volatile*)&parked_handler, handler, nullptr) != nullptr)
        RemoveVectoredExceptionHandler(handler); // another thread's came first
    return 1;
}

void code_write_release()
{
    void* handler = InterlockedExchangePointer((void* volatile*)&parked_handler, nullptr);
    if (handler)
        RemoveVectoredExceptionHandler(handler);
}

static BOOL code_make_writable(void* destination, u32 length)
{
    DWORD old = 0;
    if (VirtualProtect(destination, length, PAGE_EXECUTE_READWRITE, &old))
        return TRUE;
    DWORD error = GetLastError();
    logfile_printf("error: code write at 0x%llX (%u bytes) failed: cannot make it writable, error %lu",
        (unsigned long long)destination, length, error);
    return FALSE;
}

BOOL code_write(const void* source, void* destination, u32 length)
{
    if (!code_make_writable(destination, length))
        return FALSE;
    if (source != destination)
        memcpy(destination, source, length);
    return TRUE;
}

// Makes every processor that runs a thread of this process see the bytes
// written so far before the next step (it interrupts them, which serialises
// their instruction stream).
static void code_sync_all()
{
    FlushInstructionCache(GetCurrentProcess(), nullptr, 0);
    FlushProcessWriteBuffers();
}

// A site write in two steps: the preparation (which may log and allocate)
// and the stores (which do neither, so that they can run while other threads
// are suspended).
struct SiteWrite {
    u8* destination;
    u32 length;
    int parked; // written through a parked first byte, not one 8-byte store
};

// Notes where a thread that meets the int3 about to go on `site` continues.
static BOOL parked_site_register(u8* site, u8* redirect)
{
    if (!parked_handler_ensure()) {
        logfile_printf("error: code write at 0x%llX failed: no handler for parked sites", (unsigned long long)site);
        return FALSE;
    }
    LONG index = InterlockedIncrement(&parked_site_count) - 1;
    if (index >= PARKED_SITE_CAPACITY) {
        logfile_printf("error: code write at 0x%llX failed: too many live writes", (unsigned long long)site);
        return FALSE;
    }
    parked_sites[index].redirect = redirect;
    parked_sites[index].site = site;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return TRUE;
}

static BOOL site_write_prepare(SiteWrite* write, u8* destination, u32 length, u8* redirect)
{
    write->destination = destination;
    write->length = length;
    write->parked = ((u64)destination & 7) + length > 8;
    if (length == 0)
        return TRUE;
    if (!code_make_writable(destination, length))
        return FALSE;
    return !write->parked || parked_site_register(destination, redirect);
}

static void site_write_store(const SiteWrite* write, const u8* source)
{
    u8* destination = write->destination;
    if (write->length == 0)
        return;
    if (!write->parked) {
        u64 offset = (u64)destination & 7;
        volatile u64* word = (volatile u64*)((u64)destination - offset);
        u64 value = *word;
        memcpy((u8*)&value + offset, source, write->length);
        __atomic_store_n(word, value, __ATOMIC_SEQ_CST);
        code_sync_all();
        return;
    }
    __atomic_store_n(destination, (u8)0xCC, __ATOMIC_SEQ_CST);
    code_sync_all();
    for (u32 i = 1; i < write->length; ++i)
        __atomic_store_n(destination + i, source[i], __ATOMIC_RELAXED);
    code_sync_all();
    __atomic_store_n(destination, source[0], __ATOMIC_SEQ_CST);
    code_sync_all();
}

BOOL code_site_park(u8* site, u8* redirect)
{
    if (!code_make_writable(site, 1) || !parked_site_register(site, redirect))
        return FALSE;
    __atomic_store_n(site, (u8)0xCC, __ATOMIC_SEQ_CST);
    code_sync_all();
    return TRUE;
}

BOOL code_write_site(u8* destination, const u8* source, u32 length, u8* redirect)
{
    SiteWrite write;
    if (!site_write_prepare(&write, destination, length, redirect))
        return FALSE;
    site_write_store(&write, source);
    return TRUE;
}

// ---------------------------------------------------------------------------
// Installing a detour.

// Writes the site's jump with every other thread held; a held thread inside
// the displaced bytes is moved into the trampoline's copy of them.
// A thread that is just starting or ending can refuse to be held for a
// moment; the whole hold is let go and tried again before the site is given up.
enum { THREAD_HOLD_TRIES = 20 };

static int detour_write_site(HookDescriptor* descriptor, const u8* patch, u8* trampoline)
{
    SiteWrite write;
    if (!site_write_prepare(&write, descriptor->site, descriptor->patch_length, trampoline))
        return 0;
    DWORD failed = 0;
    for (u32 attempt = 0; attempt < THREAD_HOLD_TRIES; ++attempt) {
        if (attempt)
            Sleep(1);
        ThreadHold hold;
        if (!thread_hold_gather(&hold)) {
            logfile_printf("error: detour at 0x%llX not written: the process's threads cannot be listed, error %lu",
                (unsigned long long)descriptor->site, GetLastError());
            return 0;
        }
        if (detour_threads_gathered)
            detour_threads_gathered();
        int held = thread_hold_suspend(&hold) &&
            thread_hold_move(&hold, descriptor->site, descriptor->patch_length, trampoline + descriptor->displaced_offset);
        if (held)
            site_write_store(&write, patch);
        failed = hold.failed_thread;
        thread_hold_release(&hold);
        if (held)
            return 1;
    }
    logfile_printf("error: detour at 0x%llX not written: thread %lu cannot be held", (unsigned long long)descriptor->site, failed);
    return 0;
}

int detour_install(HookDescriptor* descriptor, u8** cursor)
{
    u8* c = *cursor;
    if (!c) {
        logfile_printf("error: no detour-code area for the site at 0x%llX", (unsigned long long)descriptor->site);
        return 0;
    }
    u32 length = descriptor->code_length;
    if (!descriptor->code || length == 0 || length > TRAMPOLINE_BUFFER_BYTES || descriptor->patch_length < 5 ||
        descriptor->patch_length > 16 || descriptor->frame_end > length || descriptor->frame_end < descriptor->frame_begin + FRAME_PROLOGUE_BYTES ||
        memcmp(descriptor->code + descriptor->frame_begin, open_frame_head, sizeof open_frame_head) != 0) {
        logfile_printf("error: no trampoline for the site at 0x%llX", (unsigned long long)descriptor->site);
        return 0;
    }
    u8* arena = arena_holding(c, length);
    if (!arena) {
        logfile_printf("error: trampoline at 0x%llX does not fit the detour-code area", (unsigned long long)c);
        return 0;
    }
    u8 copy[TRAMPOLINE_BUFFER_BYTES];
    memcpy(copy, descriptor->code, length);
    const u8* mark = mem_find_bytes(descriptor->code, jump_back_marker, TRAMPOLINE_BUFFER_BYTES, sizeof jump_back_marker);
    i32 back = 0, forth = 0;
    if (!mark || (u32)(mark - descriptor->code) + 5 > length || !rel32_reaches(c + (mark - descriptor->code) + 5, descriptor->resume, &back) ||
        !rel32_reaches(descriptor->site + 5, c, &forth)) {
        logfile_printf("error: trampoline at 0x%llX cannot reach the site at 0x%llX", (unsigned long long)c, (unsigned long long)descriptor->site);
        return 0;
    }
    trampoline_emit_jmp(copy + (mark - descriptor->code), back, 5);
    const u8* return_address = nullptr;
    TrampolineUnwind* frame = trampoline_register_frame(arena, c, descriptor, &return_address);
    if (!frame) {
        logfile_printf("error: trampoline at 0x%llX: its unwind data cannot be registered", (unsigned long long)c);
        return 0;
    }
    memcpy(copy + descriptor->frame_begin + sizeof open_frame_head, &return_address, 8);
    if (!code_write(copy, c, length)) {
        trampoline_withdraw_frame(arena, frame);
        return 0;
    }
    FlushInstructionCache(GetCurrentProcess(), c, length);

    u8 patch[16];
    trampoline_emit_jmp(patch, forth, descriptor->patch_length);
    if (!detour_write_site(descriptor, patch, c)) {
        trampoline_withdraw_frame(arena, frame);
        return 0;
    }

    u8* next = c + length;
    *cursor = next + (16 - ((u64)next % 16));
    return 1;
}

void pattern_apply_detour(HookDescriptor* descriptor, void*)
{
    // A detour that cannot be written leaves its hook absent, as a pattern
    // that was not found does.
    if (!descriptor->found || !detour_install(descriptor, &main_state_get()->trampoline_arena))
        pattern_count_missing(descriptor);
}

// ---------------------------------------------------------------------------
// The detour-code area.

// A try that leaves any byte of the image beyond a 32-bit displacement from
// any byte of the area counts as failed.
static int arena_reaches_image(u64 arena, u64 image_start, u64 image_size)
{
    u64 lowest = arena < image_start ? arena : image_start;
    u64 highest_arena = arena + TRAMPOLINE_ARENA_BYTES;
    u64 highest_image = image_start + image_size;
    u64 highest = highest_arena > highest_image ? highest_arena : highest_image;
    return highest - lowest < 0x7FFFFFFFull;
}

static u8* arena_try(u64 address, u64 image_start, u64 image_size, DWORD* error)
{
    void* area = VirtualAlloc((void*)address, TRAMPOLINE_ARENA_BYTES, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
    if (!area) {
        *error = GetLastError();
        return nullptr;
    }
    if (!arena_reaches_image((u64)area, image_start, image_size)) {
        VirtualFree(area, 0, MEM_RELEASE);
        *error = ERROR_INVALID_ADDRESS;
        return nullptr;
    }
    LONG index = InterlockedIncrement(&arena_list_count) - 1;
    if (index >= ARENA_LIST_CAPACITY) {
        VirtualFree(area, 0, MEM_RELEASE);
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    arena_unwind_reset((u8*)area);
    arena_list[index] = (u8*)area;
    return (u8*)area;
}

u8* trampoline_arena_reserve(u64 image_start, u64 image_size, DWORD* error)
{
    // Tries go in 4 KiB steps up from the image, then down; reservations land
    // on the allocation granularity, so one try per granule is the same walk.
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    u64 step = info.dwAllocationGranularity ? info.dwAllocationGranularity : 65536;
    const u64 reach = (1ull << 20) * 4096;
    *error = ERROR_NOT_ENOUGH_MEMORY;
    u64 base = image_start - image_start % step;
    for (u64 distance = 0; distance < reach; distance += step) {
        if (u8* area = arena_try(base + distance, image_start, image_size, error))
            return area;
        if (!arena_reaches_image(base + distance, image_start, image_size))
            break;
    }
    for (u64 distance = 0; distance < reach && distance <= base; distance += step) {
        if (u8* area = arena_try(base - distance, image_start, image_size, error))
            return area;
        if (!arena_reaches_image(base - distance, image_start, image_size))
            break;
    }
    return nullptr;
}

void trampoline_arena_fill_traps(u8* arena)
{
    memset(arena, 0xCC, TRAMPOLINE_ARENA_TRAP_BYTES);
    arena_unwind_reset(arena);
}
