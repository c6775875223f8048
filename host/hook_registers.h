#pragma once
// The game's registers at a detour site, as a hook callback sees them. The
// block lives on the stack of the thread that reached the site, so threads
// (and re-entries) never share one; what a callback writes into it is what the
// game continues with.
#include "foundation/types.h"

struct HookXmm {
    u8 bytes[16];
};

struct HookRegisters {
    u64 rax, rbx, rcx, rdx, rbp;
    u64 rsp; // the game's stack pointer at the site - 8; the game goes on at rsp + 8
    u64 rsi, rdi;
    u64 r8, r9, r10, r11, r12, r13, r14, r15;
    HookXmm xmm[16]; // only those the hook's XMM save mask names are filled
    u64 rflags; // the slot the trampoline pushed them into, below the return address its frame keeps at rsp
};

static_assert(offsetof(HookRegisters, rax) == 0, "register block layout");
static_assert(offsetof(HookRegisters, rsp) == 40, "register block layout");
static_assert(offsetof(HookRegisters, r8) == 64, "register block layout");
static_assert(offsetof(HookRegisters, r15) == 120, "register block layout");
static_assert(offsetof(HookRegisters, xmm) == 128, "register block layout");
static_assert(offsetof(HookRegisters, rflags) == 384, "register block layout");
static_assert(sizeof(HookRegisters) == 392, "register block layout");

typedef void (*HookCallback)(HookRegisters* registers);
