#include <cstring>
#include <windows.h>
#include "foundation/heap.h"
#include "foundation/log_file.h"
#include "host/main_state.h"
#include "host/trampoline.h"

// x86-64 register numbers and where each lives in HookRegisters.
enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13, R14, R15 };
static const u8 block_offset[16] = {0, 16, 24, 8, 40, 32, 48, 56, 64, 72, 80, 88, 96, 104, 112, 120};
// Every general register except rax, rbx and rsp, which the tail of the
// restore handles itself.
static const u8 plain_registers[] = {RCX, RDX, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13, R14, R15};

enum { BLOCK_FLAGS_OFFSET = 384 };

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

u32 trampoline_emit_save(u8* destination, u32 xmm_mask)
{
    static const u8 open_block[] = {
        0x9C,                                     // pushfq: the flags take the block's last slot
        0x48, 0x8D, 0xA4, 0x24, 0x80, 0xFE, 0xFF, 0xFF, // lea rsp, [rsp - 384]: rsp = block
    };
    static const u8 stack_pointer[] = {
        0x48, 0x8D, 0x84, 0x24, 0x80, 0x01, 0x00, 0x00, // lea rax, [rsp + 384]: the site's rsp - 8
    };
    u8* at = destination;
    at += put(at, open_block, sizeof open_block);
    at += emit_rsp_gpr(at, RAX, block_offset[RAX], 1);
    at += emit_rsp_gpr(at, RBX, block_offset[RBX], 1);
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
    static const u8 align[] = {
        0x48, 0x89, 0xE3,       // mov rbx, rsp: keeps the block across the call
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

u32 trampoline_emit_restore(u8* destination, u32 xmm_mask)
{
    // rsp = block here. The game continues at block rsp + 8 (a callback may
    // move it): its flags and rax are put just below that place and popped.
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
    if (displaced_first)
        at += trampoline_emit_bytes(at, first, end);
    at += trampoline_emit_save(at, descriptor->xmm_save_mask);
    at += trampoline_emit_call(at, callback_slot);
    at += trampoline_emit_restore(at, descriptor->xmm_save_mask);
    if (!displaced_first)
        at += trampoline_emit_bytes(at, first, end);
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

int detour_install(HookDescriptor* descriptor, u8** cursor)
{
    u8* c = *cursor;
    if (!c) {
        logfile_printf("error: no detour-code area for the site at 0x%llX", (unsigned long long)descriptor->site);
        return 0;
    }
    u32 length = descriptor->code_length;
    if (!descriptor->code || length == 0 || length > TRAMPOLINE_BUFFER_BYTES || descriptor->patch_length < 5) {
        logfile_printf("error: no trampoline for the site at 0x%llX", (unsigned long long)descriptor->site);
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
    if (!code_write(copy, c, length))
        return 0;
    FlushInstructionCache(GetCurrentProcess(), c, length);

    u8 patch[16];
    trampoline_emit_jmp(patch, forth, descriptor->patch_length);
    if (!code_write_site(descriptor->site, patch, descriptor->patch_length, c))
        return 0;

    u8* next = c + length;
    *cursor = next + (16 - ((u64)next % 16));
    return 1;
}

void pattern_apply_detour(HookDescriptor* descriptor, void*)
{
    if (!descriptor->found) {
        pattern_count_missing(descriptor);
        return;
    }
    detour_install(descriptor, &main_state_get()->trampoline_arena);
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
static volatile LONG parked_handler_added;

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

// Makes every processor that runs a thread of this process see the bytes
// written so far before the next step (it interrupts them, which serialises
// their instruction stream).
static void code_sync_all()
{
    FlushInstructionCache(GetCurrentProcess(), nullptr, 0);
    FlushProcessWriteBuffers();
}

BOOL code_site_park(u8* site, u8* redirect)
{
    if (!code_make_writable(site, 1))
        return FALSE;
    if (InterlockedCompareExchange(&parked_handler_added, 1, 0) == 0)
        AddVectoredExceptionHandler(1, parked_site_handler);
    LONG index = InterlockedIncrement(&parked_site_count) - 1;
    if (index >= PARKED_SITE_CAPACITY) {
        logfile_printf("error: code write at 0x%llX failed: too many live writes", (unsigned long long)site);
        return FALSE;
    }
    parked_sites[index].redirect = redirect;
    parked_sites[index].site = site;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(site, (u8)0xCC, __ATOMIC_SEQ_CST);
    code_sync_all();
    return TRUE;
}

BOOL code_write_site(u8* destination, const u8* source, u32 length, u8* redirect)
{
    if (length == 0)
        return TRUE;
    if (!code_make_writable(destination, length))
        return FALSE;
    u64 offset = (u64)destination & 7;
    if (offset + length <= 8) {
        volatile u64* word = (volatile u64*)((u64)destination - offset);
        u64 value = *word;
        memcpy((u8*)&value + offset, source, length);
        __atomic_store_n(word, value, __ATOMIC_SEQ_CST);
        code_sync_all();
        return TRUE;
    }
    if (!code_site_park(destination, redirect))
        return FALSE;
    for (u32 i = 1; i < length; ++i)
        __atomic_store_n(destination + i, source[i], __ATOMIC_RELAXED);
    code_sync_all();
    __atomic_store_n(destination, source[0], __ATOMIC_SEQ_CST);
    code_sync_all();
    return TRUE;
}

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
}
