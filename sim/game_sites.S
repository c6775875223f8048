// The simulated game's code sites: every place where the add-on finds the
// game by a byte pattern, written by hand so that the bytes, the registers
// at each detour site and the instructions a detour displaces are exactly as
// planned. The patterns themselves come from host/pattern_bytes.h.
//
// Rules every site here keeps:
// - At a detour site rsp is 16-byte aligned and [rsp, rsp+32) is free: the
//   add-on's callback uses it as its home area.
// - The bytes a detour displaces are whole instructions that do not depend
//   on where they run (no rip-relative operand, no relative branch).
// - Functions found by a backward search start with the prologue searched
//   for, and nothing between that prologue and the site looks like it.
// - Only volatile registers (rax, rcx, rdx, r8-r11) are clobbered after a
//   site; everything else is restored on return.
//
// Labels named sim_match_NN mark where pattern NN lies; the build's pattern
// check compares them with what a scan of the linked image finds. In the
// comments, "site" marks a detour site, "(n)" the n bytes a detour there
// displaces, and "|" the end of the displaced bytes inside a pattern.
// Filler immediates are arbitrary; only the pattern bytes matter.

#include "host/pattern_bytes.h"
#include "sim/world_layout.h"

    .intel_syntax noprefix
    .text

// A frame for the detour-site functions: every callee-saved register is
// saved, rsp ends 16-byte aligned, rbp points 0x40 above rsp so that
// [rbp-0x18] is a local outside the callback's home area.
.macro SITE_ENTER
    push rbp
    .seh_pushreg rbp
    push rbx
    .seh_pushreg rbx
    push rsi
    .seh_pushreg rsi
    push rdi
    .seh_pushreg rdi
    push r12
    .seh_pushreg r12
    push r13
    .seh_pushreg r13
    push r14
    .seh_pushreg r14
    push r15
    .seh_pushreg r15
    sub rsp, 0x48
    .seh_stackalloc 0x48
    lea rbp, [rsp+0x40]
    .seh_setframe rbp, 0x40
    .seh_endprologue
.endm

.macro SITE_LEAVE
    add rsp, 0x48
    pop r15
    pop r14
    pop r13
    pop r12
    pop rdi
    pop rsi
    pop rbx
    pop rbp
    ret
    .seh_endproc
.endm

// Every function carries unwind data (the .seh_ directives emit no code), so
// that stack walks and exceptions pass through the game's frames.
.macro FUNC name
    .p2align 4, 0xCC
    .globl \name
    .def \name; .scl 2; .type 32; .endef
    .seh_proc \name
\name:
.endm

.macro ENDFUNC
    .seh_endproc
.endm

// push rbx; sub rsp, 0x20: the frame of the small game functions.
.macro FRAME_RBX
    push rbx
    .seh_pushreg rbx
    sub rsp, 0x20
    .seh_stackalloc 0x20
    .seh_endprologue
.endm

// mov r10d, imm32 / mov r11d, imm32 / xor r10d, imm32 as plain bytes, so that
// their lengths are certain.
.macro MOV_R10D imm
    .byte 0x41, 0xBA
    .long \imm
.endm
.macro MOV_R11D imm
    .byte 0x41, 0xBB
    .long \imm
.endm
.macro XOR_R10D imm
    .byte 0x41, 0x81, 0xF2
    .long \imm
.endm
.macro MOV_EAX imm
    .byte 0xB8
    .long \imm
.endm
#define XOR_R10_R11 .byte 0x4D, 0x31, 0xDA
#define NOP2 .byte 0x66, 0x90
#define NOP5 .byte 0x0F, 0x1F, 0x44, 0x00, 0x00

// ---------------------------------------------------------------------------
// Frame and Present

// HRESULT sim_present(IDXGISwapChain* chain, UINT sync_interval, UINT flags)
// The game's own call of Present: the two moves before the call are what a
// detour displaces, the indirect call itself stays here.
FUNC sim_present
    push rsi
    .seh_pushreg rsi
    push r12
    .seh_pushreg r12
    push rbx
    .seh_pushreg rbx
    sub rsp, 0x20
    .seh_stackalloc 0x20
    .seh_endprologue
    mov esi, r8d
    mov r12d, edx
    mov rax, [rcx]
sim_match_00:
    .byte PATTERN_00            // mov r8d, esi; mov edx, r12d; call [rax+0x40]
    add rsp, 0x20
    pop rbx
    pop r12
    pop rsi
    ret
    ENDFUNC

// void sim_frame_begin(void)
FUNC sim_frame_begin
    SITE_ENTER
sim_match_27:
    .byte PATTERN_27            // site: mov r10d, imm (6) | xchg ax, ax
    SITE_LEAVE

// void sim_frame_end(void)
FUNC sim_frame_end
    SITE_ENTER
sim_match_28:
    .byte PATTERN_28            // site: xor r10d, imm (7) | mov eax, imm
    SITE_LEAVE

// void sim_game_tick(u32 tick): r9d = the tick count
FUNC sim_game_tick
    SITE_ENTER
    mov r9d, ecx
sim_match_03:
    .byte PATTERN_03            // site: xor r10d, imm (7) | nop
    SITE_LEAVE

// ---------------------------------------------------------------------------
// Agents and buffs

// void sim_agent_created(u16 instance_id): rbx = the id
FUNC sim_agent_created
    SITE_ENTER
    movzx ebx, cx
    .byte 0x4C, 0x8D, 0x53, 0x10    // site: lea r10, [rbx+0x10]
sim_match_01:
    .byte PATTERN_01            // mov r11d, r10d (displaced) | mov ecx, imm
    SITE_LEAVE

// void sim_agent_removed(void* record): rdx = the record (+0x20: the agent)
FUNC sim_agent_removed
    SITE_ENTER
    mov rdx, rcx
    .byte 0x4C, 0x8D, 0x52, 0x20    // site: lea r10, [rdx+0x20]
sim_match_02:
    .byte PATTERN_02            // mov r11d, r10d (displaced) | mov eax, imm
    SITE_LEAVE

// void sim_selection_changed(void* agent): rax = the selected agent
FUNC sim_selection_changed
    SITE_ENTER
    mov rax, rcx
    NOP5                        // site
sim_match_04:
    .byte PATTERN_04            // xor ecx, ecx (displaced) | xor r11d, imm
    SITE_LEAVE

// void sim_buff_applied(void): reads the current message's fields
FUNC sim_buff_applied
    SITE_ENTER
sim_match_05:
    .byte PATTERN_05            // xor r10d, imm | xor r11d, imm
    .byte 0x4D, 0x8D, 0x52, 0x08    // lea r10, [r10+8]
    MOV_EAX 0x13572468          // site (5)
    SITE_LEAVE

// void sim_buff_activated(void* buff): rsi = the buff
FUNC sim_buff_activated
    SITE_ENTER
    mov rsi, rcx
sim_match_06:
    .byte PATTERN_06            // site: mov r10d, imm (6) | xchg ax, ax
    SITE_LEAVE

// void sim_buff_reset(void* buff): rdx = the buff
FUNC sim_buff_reset
    SITE_ENTER
    mov rdx, rcx
sim_match_07:
    .byte PATTERN_07            // mov ecx, ecx | site: mov eax, imm
    XOR_R10_R11                 // end of the 8 displaced bytes
    SITE_LEAVE

// void sim_buff_changed(void* buff): rbx = the buff
FUNC sim_buff_changed
    SITE_ENTER
    mov rbx, rcx
sim_match_08:
    .byte PATTERN_08            // xor ecx, ecx | site: mov eax, imm
    NOP2                        // end of the 7 displaced bytes
    SITE_LEAVE

// void sim_buff_removed_all(void): reads the current message's fields
FUNC sim_buff_removed_all
    SITE_ENTER
    .byte 0x4D, 0x89, 0xDA      // site: mov r10, r11
sim_match_09:
    .byte PATTERN_09            // xor r10d, r11d (displaced) | xor r11d, imm
    SITE_LEAVE

// void sim_buff_removed_single(void* buff): rdx = the buff
FUNC sim_buff_removed_single
    SITE_ENTER
    mov rdx, rcx
sim_match_10:
    .byte PATTERN_10            // site: mov eax, imm (5) | mov ecx, imm
    SITE_LEAVE

// void sim_agent_combat_flag(void* character, u64 entered): rcx, rdx
FUNC sim_agent_combat_flag
    SITE_ENTER
    MOV_EAX 0x24681357          // site (5)
    MOV_R11D 0x35792468
    NOP2
sim_match_11:
    .byte PATTERN_11            // xor r10d, r11d | mov r10d, imm
    SITE_LEAVE

// void sim_local_combat_text(void* record): rcx = the text record
FUNC sim_local_combat_text
    SITE_ENTER
sim_match_12:
    .byte PATTERN_12            // site: mov r10d, imm (6) | xor r10, r11
    SITE_LEAVE

// void sim_located_event(void): reads the current message's fields
FUNC sim_located_event
    SITE_ENTER
    .byte 0x41, 0x81, 0xF2      // site: xor r10d, imm32 whose immediate opens the pattern
sim_match_13:
    .byte PATTERN_13
    SITE_LEAVE

// void sim_located_event_id(void): reads the current message's fields
FUNC sim_located_event_id
    SITE_ENTER
    MOV_R10D 0x46802468         // site (6)
    MOV_EAX 0x57913579
sim_match_14:
    .byte PATTERN_14
    SITE_LEAVE

// void sim_record_kind180_value(void* record, float value): rbx, xmm6
FUNC sim_record_kind180_value
    SITE_ENTER
    movdqu [rsp+0x30], xmm6
    mov rbx, rcx
    movaps xmm6, xmm1
    MOV_R10D 0x68024680         // site (6)
    NOP2
sim_match_15:
    .byte PATTERN_15            // mov eax, imm
    movdqu xmm6, [rsp+0x30]
    SITE_LEAVE

// void sim_species_pseudo_activation(void): reads the current message's fields
FUNC sim_species_pseudo_activation
    SITE_ENTER
sim_match_16:
    .byte PATTERN_16            // site: xor r11d, imm (7) | nop
    SITE_LEAVE

// void sim_agent_value_message(void): reads the current message's fields
FUNC sim_agent_value_message
    SITE_ENTER
    MOV_R10D 0x79135791         // site (6)
    MOV_R11D 0x11223344
    MOV_R11D 0x22334455
    MOV_R11D 0x33445566
    MOV_R11D 0x44556677
    XOR_R10_R11
sim_match_17:
    .byte PATTERN_17            // mov r11d, imm
    SITE_LEAVE

// void sim_capture_header_value(u64 value): r14 = the value
FUNC sim_capture_header_value
    SITE_ENTER
    mov r14, rcx
sim_match_18:
    .byte PATTERN_18            // site: xor r10d, imm (7) | xchg ax, ax
    SITE_LEAVE

// void sim_capture_skill_timing_table(void* table): rax = the table
FUNC sim_capture_skill_timing_table
    SITE_ENTER
    mov rax, rcx
sim_match_19:
    .byte PATTERN_19            // mov r10d, imm | site: xor r11d, imm8 (4)
    .byte 0x41, 0x83, 0xF2, 0x3C    // xor r10d, 0x3C: end of the 8 displaced bytes
    SITE_LEAVE

// void sim_agent_state_message(void* record, u16 state): rcx, rdx
FUNC sim_agent_state_message
    SITE_ENTER
sim_match_20:
    .byte PATTERN_20            // site: mov eax, imm (5) | mov r10d, imm
    SITE_LEAVE

// void sim_capture_message_value(void): reads the current message's fields
FUNC sim_capture_message_value
    SITE_ENTER
sim_match_21:
    .byte PATTERN_21            // xor r10d, imm8 | site: mov eax, imm (5)
    SITE_LEAVE

// ---------------------------------------------------------------------------
// Messages

// void sim_dispatch_a(void* message, void* fields, void (*handler)(void*, void*))
// The game has two copies of its dispatch code; both read the message's
// header (message +0x48) and hand the message on when its +0x10 is non-zero.
// The fields pointer lives at rbp-0x18 while the site runs.
.macro DISPATCH_BODY n
    SITE_ENTER
    mov rbx, rcx
    mov [rbp-0x18], rdx
    mov r12, r8
sim_match_\n:
    .byte PATTERN_22            // mov rcx, [rbx+0x48] | site: mov edx, [rcx+0x10]; test edx, edx
    jz 1f
    test r12, r12
    jz 1f
    mov rcx, rbx
    mov rdx, [rbp-0x18]
    call r12
1:
    SITE_LEAVE
.endm

FUNC sim_dispatch_a
    DISPATCH_BODY 22
FUNC sim_dispatch_b
    DISPATCH_BODY 23

// void sim_dispatch_second(u16* message_id, u64 value): rsi, rdx
FUNC sim_dispatch_second
    SITE_ENTER
    mov rsi, rcx
    XOR_R10D 0x0A1B2C3D         // site (7)
    .byte 0x4D, 0x8D, 0x52, 0x08    // lea r10, [r10+8]
sim_match_24:
    .byte PATTERN_24            // xor r11d, imm
    SITE_LEAVE

// void sim_ui_state(u64 state): rdx = the state
FUNC sim_ui_state
    SITE_ENTER
    mov rdx, rcx
sim_match_25:
    .byte PATTERN_25            // site: mov eax, imm (5) | xchg ax, ax
    SITE_LEAVE

// void sim_server_clock(void): reads the current message's fields
FUNC sim_server_clock
    SITE_ENTER
sim_match_26:
    .byte PATTERN_26            // site: mov eax, imm (5) | mov r10d, imm | mov ecx, imm
    SITE_LEAVE

// void sim_agent_frame_sample(void* sample): rcx = the sample record
FUNC sim_agent_frame_sample
    SITE_ENTER
sim_match_29:
    .byte PATTERN_29            // site: xor r11d, imm (7)
    SITE_LEAVE

// void sim_message_value_event(void): reads the current message's fields
FUNC sim_message_value_event
    SITE_ENTER
sim_match_30:
    .byte PATTERN_30            // site: mov eax, imm; xor r10, r11 (8) | nop
    SITE_LEAVE

// void sim_floating_text_filter(void* record): rdx = the text record
FUNC sim_floating_text_filter
    SITE_ENTER
    mov rdx, rcx
    MOV_R10D 0x5C6D7E8F         // site (6)
    MOV_R11D 0x6D7E8F90
    MOV_EAX 0x7E8F9012
sim_match_31:
    .byte PATTERN_31            // xor r10d, imm
    SITE_LEAVE

// void sim_map_loaded(u32 map_value): rax = the value
FUNC sim_map_loaded
    SITE_ENTER
    mov eax, ecx
sim_match_32:
    .byte PATTERN_32            // mov r10d, imm | site: mov r11d, imm (6) ...
    .long 0x1D2E3F40            // ... whose immediate follows the pattern
    SITE_LEAVE

// void sim_game_shutdown(void)
FUNC sim_game_shutdown
    SITE_ENTER
    MOV_EAX 0x2E3F4051          // site (5)
    MOV_R10D 0x3F405162
sim_match_37:
    .byte PATTERN_37            // mov r11d, imm | xchg ax, ax
    SITE_LEAVE

// ---------------------------------------------------------------------------
// Error paths

// void sim_crash_report(CONTEXT* context): rdi = the context
FUNC sim_crash_report
    SITE_ENTER
    mov rdi, rcx
sim_match_33:
    .byte PATTERN_33            // site: mov r10d, imm (6) | xchg ax, ax
    SITE_LEAVE

// void sim_assert_failed(const char* expression, const char* file, u32 line):
// rdi, rbx, rsi
FUNC sim_assert_failed
    SITE_ENTER
    mov rdi, rcx
    mov rbx, rdx
    mov esi, r8d
    MOV_R10D 0x40516273         // site (6 + 2)
    NOP2
sim_match_34:
    .byte PATTERN_34            // mov r11d, imm | xchg ax, ax
    SITE_LEAVE

// LONG sim_exception_filter(EXCEPTION_POINTERS* info): rcx; always goes on searching
FUNC sim_exception_filter
    SITE_ENTER
sim_match_35:
    .byte PATTERN_35            // site: mov r10d, imm (6)
    xor eax, eax
    SITE_LEAVE

// void sim_fatal_exit(const char* text, const char* file): rdx, r8
FUNC sim_fatal_exit
    SITE_ENTER
    mov r8, rdx
    mov rdx, rcx
sim_match_36:
    .byte PATTERN_36            // site: mov eax, imm (5) | xchg ax, ax
    SITE_LEAVE

// ---------------------------------------------------------------------------
// Game functions that the add-on calls, found from a pattern inside them by
// walking back to their prologue. Each passes its arguments on untouched to
// the simulator's implementation (a tail jump, so stack arguments stay put).

.macro GAME_FN_PUSH_RBX name, n, impl, bytes:vararg
FUNC \name
    .byte PATTERN_AUX_PUSH_RBX  // push rbx; sub rsp, 0x20
    .seh_pushreg rbx            // (both at the prologue's end: the bytes are one piece)
    .seh_stackalloc 0x20
    .seh_endprologue
sim_match_\n:
    .byte \bytes
    add rsp, 0x20
    pop rbx
    jmp \impl
    ENDFUNC
.endm

.macro GAME_FN_SAVE_RBX name, n, impl, bytes:vararg
FUNC \name
    .byte PATTERN_AUX_SAVE_RBX  // mov [rsp+8], rbx
    push rdi
    .seh_pushreg rdi
    sub rsp, 0x20
    .seh_stackalloc 0x20
    .seh_savereg rbx, 0x30
    .seh_endprologue
sim_match_\n:
    .byte \bytes
    add rsp, 0x20
    pop rdi
    mov rbx, [rsp+8]
    jmp \impl
    ENDFUNC
.endm

GAME_FN_PUSH_RBX sim_game_agent_from_id, 38, sim_impl_agent_from_id, PATTERN_38
GAME_FN_PUSH_RBX sim_game_roster_entry_is_member, 43, sim_impl_roster_entry_is_member, PATTERN_43
GAME_FN_PUSH_RBX sim_game_guild_get_name, 45, sim_impl_guild_get_name, PATTERN_45
GAME_FN_PUSH_RBX sim_game_unused_46, 46, sim_impl_unused, PATTERN_46
GAME_FN_PUSH_RBX sim_game_content_lookup_b, 47, sim_impl_content_lookup_b, PATTERN_47
GAME_FN_PUSH_RBX sim_game_content_lookup, 48, sim_impl_content_lookup, PATTERN_48
GAME_FN_PUSH_RBX sim_game_unused_49, 49, sim_impl_unused, PATTERN_49
GAME_FN_SAVE_RBX sim_game_item_attribute_scale, 50, sim_impl_item_attribute_scale, PATTERN_50
GAME_FN_PUSH_RBX sim_game_text_from_id, 52, sim_impl_text_from_id, PATTERN_52
GAME_FN_PUSH_RBX sim_game_text_decode, 53, sim_impl_text_decode, PATTERN_53
GAME_FN_SAVE_RBX sim_game_get_ping, 55, sim_impl_get_ping, PATTERN_55
GAME_FN_PUSH_RBX sim_game_get_frame_rate, 56, sim_impl_get_frame_rate, PATTERN_56
GAME_FN_SAVE_RBX sim_game_profession_name_text, 60, sim_impl_profession_name_text, PATTERN_60

// ---------------------------------------------------------------------------
// Game code that calls the functions found through their call sites.

// void* sim_use_context(void)
FUNC sim_use_context
    FRAME_RBX
sim_match_40:
    .byte PATTERN_40            // mov r10d, imm
    call sim_impl_get_context
    add rsp, 0x20
    pop rbx
    ret
    ENDFUNC

// u32 sim_use_attach_thread(void)
FUNC sim_use_attach_thread
    FRAME_RBX
    call sim_impl_attach_thread
sim_match_41:
    .byte PATTERN_41            // mov ecx, imm
    add rsp, 0x20
    pop rbx
    ret
    ENDFUNC

// void* sim_roster_find_player(void* roster_owner): a virtual call whose table
// offset the add-on copies, then the game's roster.
FUNC sim_roster_find_player
    FRAME_RBX
    mov rbx, rcx
    mov rax, [rcx]
    .byte 0xFF, 0x90            // call [rax + disp32]
    .long SIM_VT_ROSTER_FIND_PLAYER // offset at match 42 - 13
    MOV_R10D 0x51627384
    XOR_R10_R11
sim_match_42:
sim_match_59:                   // the same code: the table offset before it
    .byte PATTERN_42            // xor r10d, imm; xor r10, r11; call ...
    .long sim_impl_get_roster - (. + 4)
    add rsp, 0x20
    pop rbx
    ret
    ENDFUNC

// void* sim_use_squad(void)
FUNC sim_use_squad
    FRAME_RBX
sim_match_44:
    .byte PATTERN_44            // xor r10d, imm
    call sim_impl_get_squad
    add rsp, 0x20
    pop rbx
    ret
    ENDFUNC

// u32 sim_use_skill_read_timings(void* skill, void* out)
FUNC sim_use_skill_read_timings
    FRAME_RBX
sim_match_51:
    .byte PATTERN_51            // mov r10d, imm; mov r11d, imm; call ...
    .long sim_impl_skill_read_timings - (. + 4)
    add rsp, 0x20
    pop rbx
    ret
    ENDFUNC

// u32 sim_use_build(void)
FUNC sim_use_build
    FRAME_RBX
    call sim_impl_get_build
sim_match_54:
    .byte PATTERN_54            // mov r10d, imm; xor r11d, imm8
    add rsp, 0x20
    pop rbx
    ret
    ENDFUNC

// ---------------------------------------------------------------------------
// Game code whose bytes carry structure offsets and table offsets that the
// add-on copies. The values are the simulated game's object layouts.

// void* sim_character_get_player(void* character): virtual call at +0x1A8
FUNC sim_character_get_player
    FRAME_RBX
sim_match_39:
    .byte PATTERN_39            // mov r10d, imm; mov r11d, imm
    mov rax, [rcx]
    .byte 0xFF, 0x90            // call [rax + disp32]
    .long SIM_VT_CHARACTER_GET_PLAYER // at match + 17
    add rsp, 0x20
    pop rbx
    ret
    ENDFUNC

// void* sim_character_get_master(void* character): virtual call at +0x1B8
FUNC sim_character_get_master
    FRAME_RBX
    mov rax, [rcx]
    .byte 0xFF, 0x90
    .long SIM_VT_CHARACTER_GET_MASTER // at match - 4
sim_match_57:
    .byte PATTERN_57
    add rsp, 0x20
    pop rbx
    ret
    ENDFUNC

// void* sim_context_content_tables(void* context): the field at +0x98
FUNC sim_context_content_tables
    .seh_endprologue
    mov rax, rcx
    .byte 0x48, 0x8B, 0x80      // mov rax, [rax + disp32]
    .long SIM_CONTEXT_CONTENT_TABLES // at match - 10
    MOV_R10D 0x62738495
sim_match_58:
    .byte PATTERN_58
    ret
    ENDFUNC

// void* sim_character_link(void* character): the field at +0x180
FUNC sim_character_link
    .seh_endprologue
    .byte 0x48, 0x8B, 0x81, (SIM_CHARACTER_LINK & 0xFF) // mov rax, [rcx + link]: low byte of the offset, then ...
sim_match_62:
    .byte PATTERN_62            // ... its upper bytes 01 00 00; mov r10d, imm
    ret
    ENDFUNC

// u64 sim_character_state_offset(void): the character state offset 0x3B0 inside an immediate
FUNC sim_character_state_offset
    .seh_endprologue
sim_match_63:
    .byte PATTERN_63            // mov r10, imm64: three bytes, ...
    .long SIM_CHARACTER_STATE   // ... the offset at match + 5, ...
    .byte 0x5E                  // ... the last byte
    mov rax, r10
    shr rax, 24
    mov eax, eax
    ret
    ENDFUNC

// Seven structure offsets, each followed by the tail the add-on walks back
// to; the nearest to the site is the last one.
FUNC sim_character_struct_offsets
    .seh_endprologue
    movabs rax, SIM_CHARACTER_O0
    movabs rcx, SIM_CHARACTER_O1
    movabs rdx, SIM_CHARACTER_O2
    movabs rax, SIM_CHARACTER_O3
    movabs rcx, SIM_CHARACTER_O4
    movabs rdx, SIM_CHARACTER_O5
    movabs rax, SIM_CHARACTER_O6
    .byte 0x48, 0x89, 0xC1      // mov rcx, rax
sim_match_64:
    .byte PATTERN_64            // mov eax, imm
    ret
    ENDFUNC

// u16 sim_object_u16(void* object): the u16 at +0x1F4
FUNC sim_object_u16
    .seh_endprologue
    .byte 0x0F, 0xB7, 0x81      // movzx eax, word [rcx + disp32]
    .long SIM_OBJECT_U16        // at match - 13
    MOV_R10D 0x73849516
    XOR_R10_R11
sim_match_65:
    .byte PATTERN_65
    ret
    ENDFUNC

// void sim_transform_get_position(void* transform, float* out): virtual call at +0x148
FUNC sim_transform_get_position
    FRAME_RBX
    mov rax, [rcx]
    .byte 0xFF, 0x90
    .long SIM_VT_TRANSFORM_READERS // at match - 4
sim_match_66:
    .byte PATTERN_66
    add rsp, 0x20
    pop rbx
    ret
    ENDFUNC

// void* sim_player_get_build(void* player): virtual call at +0x3C0
FUNC sim_player_get_build
    FRAME_RBX
    mov rax, [rcx]
sim_match_67:
    .byte PATTERN_67
    MOV_R11D 0x84951627
    XOR_R10D 0x95162738
    .byte 0xFF, 0x90
    .long SIM_VT_PLAYER_GET_BUILD // at match + 24
    add rsp, 0x20
    pop rbx
    ret
    ENDFUNC

// void* sim_player_get_guild(void* player): virtual call at +0x58
FUNC sim_player_get_guild
    FRAME_RBX
    mov rax, [rcx]
    .byte 0xFF, 0x50, SIM_VT_PLAYER_GET_GUILD // call [rax+disp8]: the offset byte at match - 47
    MOV_R10D 0x16273849
    MOV_R10D 0x27384950
    MOV_R10D 0x38495061
    MOV_R10D 0x49506172
    MOV_R10D 0x50617283
    MOV_R10D 0x61728394
    MOV_R10D 0x72839415
    XOR_R10_R11
    nop
sim_match_68:
    .byte PATTERN_68
    add rsp, 0x20
    pop rbx
    ret
    ENDFUNC

// u64 sim_value_row_offset(u64 row): rows of 0x28 bytes
FUNC sim_value_row_offset
    .seh_endprologue
    mov r10, rcx
    .byte 0x4D, 0x6B, 0xD2      // imul r10, r10, imm8: the stride opens the pattern
sim_match_69:
    .byte PATTERN_69            // 0x28; mov eax, imm ...
    .byte 0x39                  // ... its last byte
    mov rax, r10
    ret
    ENDFUNC

// ---------------------------------------------------------------------------
// Level functions: all share the game's prologue, which rejects levels of 101
// and above. The add-on takes the 7th to 10th of them in image order as the
// four level scales; the first six are other functions of the same shape.

.macro LEVEL_FN name, mul, add
FUNC \name
    .byte PATTERN_61            // push rbx; sub rsp, 0x20; mov ebx, ecx; cmp ecx, 101; jb compute
    .seh_pushreg rbx
    .seh_stackalloc 0x20
    .seh_endprologue
    xor eax, eax                // 2: rejected
    add rsp, 0x20               // 4
    pop rbx                     // 1
    ret                         // 1
    .fill 17, 1, 0xCC           // up to the jump target, 0x19 bytes on
    imul eax, ebx, \mul
    add eax, \add
    add rsp, 0x20
    pop rbx
    ret
    ENDFUNC
.endm

LEVEL_FN sim_level_other_1, 3, 7
LEVEL_FN sim_level_other_2, 5, 11
LEVEL_FN sim_level_other_3, 7, 13
LEVEL_FN sim_level_other_4, 11, 17
LEVEL_FN sim_level_other_5, 13, 19
LEVEL_FN sim_level_other_6, 17, 23
LEVEL_FN sim_level_scale_0, 10, 100
LEVEL_FN sim_level_scale_1, 12, 200
LEVEL_FN sim_level_scale_2, 14, 300
LEVEL_FN sim_level_scale_3, 16, 400

// ---------------------------------------------------------------------------
// void sim_path_tail(const char* path, char* out): copies into out what follows
// the last backslash of path (all of path when it has none). The add-on
// patches the search for the backslash so that out gets the whole path.
FUNC sim_path_tail
    push rbp
    .seh_pushreg rbp
    push rbx
    .seh_pushreg rbx
    push rsi
    .seh_pushreg rsi
    sub rsp, 0x180
    .seh_stackalloc 0x180
    lea rbp, [rsp+0x20]
    .seh_setframe rbp, 0x20
    .seh_endprologue
    mov rsi, rdx
    mov rdx, rcx
    lea rcx, [rbp+0x40]
    call sim_impl_copy_path     // into the 260-byte buffer at rbp+0x40
    xor edx, edx
    .byte 0x41, 0xB9, 0x05      // mov r9d, 5, whose upper immediate bytes 00 00 00 open the pattern
sim_match_70:
    .byte PATTERN_70            // mov dl, '\\'; lea rcx, [rbp+0x40]; call ...
    .long sim_impl_find_last_char - (. + 4)
    .byte 0x48, 0x89, 0xC3      // mov rbx, rax (the patch's last 3 bytes)
    test rbx, rbx
    jnz 1f
    lea rbx, [rbp+0x3F]         // no backslash: as if one stood just before the buffer
1:
    lea rdx, [rbx+1]
    mov rcx, rsi
    call sim_impl_copy_path
    add rsp, 0x180
    pop rsi
    pop rbx
    pop rbp
    ret
    ENDFUNC

// ---------------------------------------------------------------------------
// Game code with its own exception handler above a detour site

// u32 sim_guarded_ui_state(u64 state): passes the ui-state site under the
// game's own handler. 0, or the code of an exception raised below the call,
// after which the function returns normally.
FUNC sim_guarded_ui_state
    .seh_handler sim_guard_handler, @except
    SITE_ENTER
    call sim_ui_state
    xor eax, eax
sim_guarded_ui_state_done:      // where the handler resumes, eax = the code
    SITE_LEAVE

// EXCEPTION_DISPOSITION sim_guard_handler(EXCEPTION_RECORD* record,
//     void* frame, CONTEXT* context, DISPATCHER_CONTEXT* dispatch)
// Takes any exception that reaches its function (not while unwinding) and
// resumes that function after its call, with its stack as established.
FUNC sim_guard_handler
    .seh_endprologue
    test dword ptr [rcx+4], 0x66    // unwinding, exit unwind, target unwind, collided unwind
    jnz 1f
    mov eax, dword ptr [rcx]        // the exception code
    mov qword ptr [r8+0x78], rax    // context->Rax
    mov qword ptr [r8+0x98], rdx    // context->Rsp = the frame
    lea rax, [rip+sim_guarded_ui_state_done]
    mov qword ptr [r8+0xF8], rax    // context->Rip
    xor eax, eax                    // ExceptionContinueExecution
    ret
1:
    mov eax, 1                      // ExceptionContinueSearch
    ret
    ENDFUNC
