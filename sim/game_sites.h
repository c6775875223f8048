#pragma once
// Entry points of the hand-written game code (game_sites.S). Every one follows
// the Windows x64 convention; each detour-site function moves its arguments
// into the registers that the add-on's hook for that site reads, then passes
// the site. The frame loop uses the first three; scripted scenarios drive the
// rest.
#include <windows.h>
#include <dxgi.h>
#include "foundation/types.h"

extern "C" {
// Frame and Present
HRESULT sim_present(IDXGISwapChain* chain, UINT sync_interval, UINT flags);
void sim_frame_begin();
void sim_frame_end();
void sim_game_tick(u32 tick);                                   // r9

// Agents, buffs, selection
void sim_agent_created(u16 instance_id);                        // rbx
void sim_agent_removed(void* removal_record);                   // rdx (+0x20: the agent)
void sim_selection_changed(void* agent);                        // rax
void sim_buff_activated(void* buff);                            // rsi
void sim_buff_reset(void* buff);                                // rdx
void sim_buff_changed(void* buff);                              // rbx
void sim_buff_removed_single(void* buff);                       // rdx
void sim_agent_combat_flag(void* character, u64 entered);       // rcx, rdx
void sim_local_combat_text(void* text_record);                  // rcx
void sim_record_kind180_value(void* record, float value);       // rbx, xmm6
void sim_capture_header_value(u64 value);                       // r14
void sim_capture_skill_timing_table(void* table);               // rax
void sim_agent_state_message(void* record, u16 state);          // rcx, rdx
void sim_agent_frame_sample(void* sample);                      // rcx
void sim_floating_text_filter(void* text_record);               // rdx
void sim_map_loaded(u32 map_value);                             // rax
void sim_ui_state(u64 state);                                   // rdx
// sim_ui_state under the game's own exception handler: 0, or the code of an
// exception raised below it
u32 sim_guarded_ui_state(u64 state);

// Sites inside the handling of the current message (they read its fields)
void sim_buff_applied();
void sim_buff_removed_all();
void sim_located_event();
void sim_located_event_id();
void sim_species_pseudo_activation();
void sim_agent_value_message();
void sim_capture_message_value();
void sim_server_clock();
void sim_message_value_event();

// Message dispatch: two copies of the game's dispatcher (rbx = message,
// [rbp-0x18] = fields); the handler runs when the message header's +0x10 is
// non-zero. The second dispatcher: rsi = the u16 message id, rdx = value.
void sim_dispatch_a(void* message, void* fields, void (*handler)(void* message, void* fields));
void sim_dispatch_b(void* message, void* fields, void (*handler)(void* message, void* fields));
void sim_dispatch_second(u16* message_id, u64 value);

// Error paths and shutdown
void sim_crash_report(CONTEXT* context);                        // rdi
void sim_assert_failed(const char* expression, const char* file, u32 line); // rdi, rbx, rsi
LONG sim_exception_filter(EXCEPTION_POINTERS* info);            // rcx
void sim_fatal_exit(const char* text, const char* file);        // rdx, r8
void sim_game_shutdown();

// Game code around copied offsets and the patched path search
void sim_path_tail(const char* path, char* out);
}
