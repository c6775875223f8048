// Sections: message reads; agents; buffs; located events and values;
// combat flag, selection and frame samples; dispatch and map load; clocks and
// captures; connection.
#include "combat/detour_targets.h"
#include <cmath>
#include <cstring>
#include <ctime>
#include "combat/agent.h"
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "combat/event_producers.h"
#include "combat/fight_state.h"
#include "combat/message_context.h"
#include "combat/message_handlers.h"
#include "combat/skill_table.h"
#include "foundation/clock.h"
#include "foundation/fault_guard.h"
#include "foundation/log_file.h"
#include "foundation/message_log.h"
#include "host/game_functions.h"
#include "host/game_memory.h"
#include "host/hook_targets.h"
#include "foundation/main_state.h"
#include "combat/game_readers.h"

// The callbacks in here may be unset, so each use below tests for null first. A missing one drops
// its notice; a missing team_id reports team 0.
ObservationHooks observation_hooks;

// ---- message reads ----

template <typename T>
static T at(const u8* bytes, u32 offset)
{
    // Message fields are packed, with a u16 at offset 23 and a u64 at 25, so they are copied out
    // and not read through a cast pointer. The caller's buffer must reach offset plus the size of
    // T.
    T v;
    memcpy(&v, bytes + offset, sizeof(T));
    return v;
}

static CombatState* state() { return combat_state_get(); }

// This thread's message fields [0, length); 0 when there are none or they
// cannot be read, and the hook then drops what it would have made.
static int fields(u32 length, u8* out) { return message_fields_copy(0, length, out); }

static AgentRecord* agent_at(const u8* f, u32 offset) { return message_agent_of_instance(state(), at<u16>(f, offset)); }
// The agent's instance id sits at offset 2 and the partner's at offset 6, so a buffer used for
// both needs at least 8 bytes.
static AgentRecord* message_agent(const u8* f) { return agent_at(f, 2); }
static AgentRecord* message_partner(const u8* f) { return agent_at(f, 6); }

// Amounts above the i32 range are held at its top: 0x80000000 becomes 0x7FFFFFFF instead of a
// negative number.
static i32 clamped_u32(u32 v) { return v > 0x7FFFFFFFu ? 0x7FFFFFFF : (i32)v; }

static void clock_update(u64 tick)
{
    if (observation_hooks.game_clock_update)
        observation_hooks.game_clock_update(tick);
}

// ---- agents ----

void hook_agent_created(HookRegisters* r)
{
    AgentRecord* agent = agent_new();
    // A record that could not be registered still belongs to this hook, which has to destroy it
    // here.
    if (!agent_register(agent, (u16)r->rbx))
        agent_destroy(agent);
}

// The record pointer stored in a game agent is the game's memory: it is
// taken only when it names a live record of ours for that very agent.
static AgentRecord* own_record_of(CombatState* cs, void* game_agent)
{
    AgentRecord* rec = game_agent_get_own_record(game_agent);
    // Misaligned values are refused before anything is read through the pointer. The three
    // sentinels are refused too, because the caller removes the record it gets and they must
    // outlive every agent.
    if (!rec || ((u64)rec & 7) || rec == cs->none_agent || rec == cs->self_shadow || rec == cs->spare_sentinel)
        return nullptr;
    u16 instance = game_agent_get_instance_id(game_agent);
    if (!instance || !cs->live_table[instance])
        return nullptr;
    u16 stored_instance = 0;
    void* stored_agent = nullptr;
    LONG removed = 1;
    // The pointer may lead anywhere, so each field is read with a guard. The record must carry the
    // same instance id, point back to this very game agent and not be marked removed already.
    if (!guarded_copy(&rec->instance, sizeof(stored_instance), &stored_instance) ||
        !guarded_copy(&rec->game_agent, sizeof(stored_agent), &stored_agent) ||
        !guarded_copy((const void*)&rec->removed, sizeof(removed), &removed))
        return nullptr;
    if (stored_instance != instance || stored_agent != game_agent || removed)
        return nullptr;
    return rec;
}

void hook_agent_removed(HookRegisters* r)
{
    // The register points to an object that keeps the agent's address at 0x20. Without a record of
    // ours for that agent there is nothing to remove.
    u64 game_agent = 0;
    if (!r->rdx || !guarded_copy((const u8*)r->rdx + 0x20, 8, &game_agent) || !game_agent)
        return;
    if (AgentRecord* rec = own_record_of(state(), (void*)game_agent))
        agent_remove(rec);
}

enum { SPECIES_PSEUDO_ACTIVATION = 19767, SPECIES_PSEUDO_GAP_MS = 150 };

void hook_species_pseudo_activation(HookRegisters*)
{
    u8 f[12];
    // The message counts only when its second instance id is zero and the word at offset 10 is
    // not.
    if (!fields(sizeof(f), f) || at<u16>(f, 6) != 0 || at<u16>(f, 10) == 0)
        return;
    CombatState* cs = state();
    AgentRecord* a = message_agent(f);
    u64 now = tick_now();
    // After a hit at tick 1000, one at 1100 is dropped and one at 1150 is accepted. Dropped hits
    // do not move the stored time, so a steady stream cannot extend the gap.
    if (a == cs->none_agent || a->species != SPECIES_PSEUDO_ACTIVATION || a->activation_pending ||
        now - a->species_pseudo_hit_at < SPECIES_PSEUDO_GAP_MS)
        return;
    a->species_pseudo_hit_at = now;
    a->pseudo_skill = 23282;
    if (cs->hooks.pseudo_hit)
        cs->hooks.pseudo_hit(a, 23281);
}

// ---- buffs ----

void hook_buff_activated(HookRegisters* r)
{
    u8 f[14];
    if (!fields(sizeof(f), f))
        return;
    // The register's object is handed on unread; the message itself supplies only the agent and
    // the word at offset 10.
    event_buff_activated(state(), message_agent(f), (void*)r->rsi, at<u32>(f, 10));
}

void hook_buff_applied(HookRegisters*)
{
    u8 f[25];
    if (!fields(sizeof(f), f))
        return;
    // The partner is passed first and the agent second, the reverse of the two removal hooks. The
    // word at offset 23 is reduced to 0 or 1.
    event_buff_apply(state(), message_partner(f), message_agent(f), at<u32>(f, 10), at<u32>(f, 14),
                     clamped_u32(at<u32>(f, 18)), at<u16>(f, 23) ? 1 : 0, 0, nullptr);
}

void hook_buff_changed(HookRegisters* r)
{
    u8 f[14];
    if (!fields(sizeof(f), f))
        return;
    event_buff_change(state(), message_agent(f), (void*)r->rbx, clamped_u32(at<u32>(f, 10)));
}

void hook_buff_removed_all(HookRegisters*)
{
    u8 f[14];
    if (!fields(sizeof(f), f))
        return;
    // Removing all stacks names no single one, so the instance is 0 and there is no buff pointer;
    // the 1 tells this case from the 2 of the single removal.
    event_buff_remove(state(), message_agent(f), message_partner(f), at<u32>(f, 10), 0, 1, nullptr);
}

void hook_buff_removed_single(HookRegisters* r)
{
    u8 f[8];
    u32 id = 0, instance = 0;
    const u8* buff = (const u8*)r->rdx;
    // The buff id and its instance come from the buff object, the two agents from the message. If
    // either source cannot be read the whole event is dropped, so no removal goes out with an id
    // of zero.
    if (!buff || !fields(sizeof(f), f) || !guarded_copy(buff + 0x08, 4, &id) || !guarded_copy(buff + 0x18, 4, &instance))
        return;
    event_buff_remove(state(), message_agent(f), message_partner(f), id, instance, 2, (void*)buff);
}

void hook_buff_reset(HookRegisters* r)
{
    u8 f[14];
    if (!fields(sizeof(f), f))
        return;
    event_buff_reset(state(), message_agent(f), (void*)r->rdx, clamped_u32(at<u32>(f, 10)));
}

// ---- located events and values ----

void hook_located_event(HookRegisters*)
{
    u8 f[54];
    if (!fields(sizeof(f), f))
        return;
    // What the two pointers name is read now, so that a stale one drops the
    // event instead of turning into a zero direction.
    const void* single_at = (const void*)at<u64>(f, 25);
    const void* direction_at = (const void*)at<u64>(f, 33);
    f32 single = 0, direction[3] = { 0, 0, 0 };
    // A null pointer is valid and passed on as null below; only a pointer that is set but
    // unreadable drops the event.
    if (single_at && !guarded_copy(single_at, sizeof(single), &single))
        return;
    if (direction_at && !guarded_copy(direction_at, sizeof(direction), direction))
        return;
    // The position bytes, the direction and the single value all live on this stack frame, so the
    // pointers are good only for the duration of the call.
    event_located(state(), agent_at(f, 7), nullptr, at<u32>(f, 2), at<u32>(f, 9), at<u32>(f, 13), f + 41,
                  direction_at ? direction : nullptr, single_at ? &single : nullptr, f[53]);
}

void hook_located_event_id(HookRegisters*)
{
    u8 f[6];
    if (!fields(sizeof(f), f))
        return;
    // This message carries just an id: the agents and pointers go out as null and the numbers as
    // zero.
    event_located(state(), nullptr, nullptr, 0, 0, at<u32>(f, 2), nullptr, nullptr, nullptr, 0);
}

void hook_record_kind180_value(HookRegisters* r)
{
    f32 x;
    memcpy(&x, r->xmm[6].bytes, sizeof(x));
    f32 v = x * 1000.0f;
    u64 record = 0;
    u32 id = 0;
    // Written as !(v > 0) so that NaN is refused along with zero and negatives, since every
    // ordered comparison with NaN is false. The id is then reached in two steps, from the
    // register's object to its record and from there to offset 0x14.
    if (!(v > 0) || std::isinf(v) || !r->rbx || !guarded_copy((const u8*)r->rbx + 0x18, 8, &record) || !record ||
        !guarded_copy((const u8*)record + 0x14, 4, &id))
        return;
    CombatState* cs = state();
    // The table keeps each value's f32 bits, as the combat log writes them.
    if (!cs->kind180_values || id >= cs->size_kind180 || cs->kind180_values[id] != 0)
        return;
    u32 bits;
    memcpy(&bits, &v, sizeof(bits));
    cs->kind180_values[id] = bits;
}

void hook_message_value_event(HookRegisters*)
{
    u8 f[38];
    u32 value;
    if (!fields(sizeof(f), f))
        return;
    // The message holds the address of the value, not the value, so a null or unreadable address
    // drops the event.
    const void* pointer = (const void*)at<u64>(f, 30);
    if (!pointer || !guarded_copy(pointer, sizeof(value), &value))
        return;
    event_message_value(state(), value, at<u16>(f, 6));
}

void hook_agent_value_message(HookRegisters*)
{
    u8 f[12];
    if (!fields(sizeof(f), f))
        return;
    AgentRecord* a = message_agent(f);
    u32 team = observation_hooks.team_id ? observation_hooks.team_id(a) : 0;
    event_team_value(state(), a, at<u16>(f, 10), (u16)team);
}

void hook_agent_state_message(HookRegisters* r)
{
    CombatState* cs = state();
    // The record names the agent's character.
    AgentRecord* a = combat_agent_from_character_quick(cs, (void*)game_record_get_agent((const void*)r->rcx));
    u16 s = (u16)r->rdx;
    // States 2 and 3 are reported below but leave the remembered state as it was. The none agent
    // is shared by all failed lookups and must not be written to.
    if (s != 2 && s != 3 && a != cs->none_agent)
        a->state_word = (u8)s;
    event_agent_state(cs, a, s);
}

// A text amount as a whole number that converts to i32: NaN and infinities
// give 0, the rest saturates at the largest f32 below 2^31.
static f32 whole_amount(f32 v)
{
    const f32 limit = 2147483520.0f;
    if (!std::isfinite(v))
        return 0;
    // Truncation goes toward zero, so 12.7 gives 12 and -12.7 gives -12. An amount of 3e9 is held
    // at 2147483520, because the next f32 up, 2147483648, no longer fits an i32.
    v = std::trunc(v);
    return v > limit ? limit : v < -limit ? -limit : v;
}

// The game's floating combat text of the local player.
void hook_local_combat_text(HookRegisters* r)
{
    u8 t[LOCAL_TEXT_BYTES];
    // The block is copied in one guarded read, so the fields below are taken from our copy and
    // need no guards of their own.
    if (!r->rcx || !guarded_copy((const void*)r->rcx, sizeof(t), t))
        return;
    LocalCombatText text = {};
    text.skill_def = (void*)at<u64>(t, LOCAL_TEXT_SKILL_DEF);
    text.kind = t[LOCAL_TEXT_KIND];
    text.type = at<u16>(t, LOCAL_TEXT_TYPE);
    text.buff_flag = t[LOCAL_TEXT_BUFF_FLAG];
    text.src_game_agent = (void*)at<u64>(t, LOCAL_TEXT_SOURCE);
    text.dst_game_agent = (void*)at<u64>(t, LOCAL_TEXT_TARGET);
    // The amounts reach the producer as whole numbers, however the game
    // damaged them.
    text.amount = whole_amount(at<f32>(t, LOCAL_TEXT_AMOUNT));
    text.second_amount = whole_amount(at<f32>(t, LOCAL_TEXT_SECOND));
    event_local_combat_text(state(), &text);
}

void hook_floating_text_filter(HookRegisters* r)
{
    CombatState* cs = state();
    SettingsBlock* s = &main_state_get()->settings;
    u8* record = (u8*)r->rdx;
    // On a restricted map the settings are ignored and the game's text stays untouched.
    if (cs->map_restricted || !record)
        return;
    int hide = s->no_obl_alltext != 0;
    if (!hide && s->no_obl_combattext) {
        u64 skill_def = 0;
        // The narrower setting hides a text only if its definition is a skill. An unreadable or
        // null definition leaves the text visible.
        hide = guarded_copy(record + LOCAL_TEXT_SKILL_DEF, 8, &skill_def) && skill_def &&
               game_record_get_kind((const void*)skill_def) == CONTENT_SKILL;
    }
    if (!hide)
        return;
    u16 hidden = 0xFFFF;
    // Here the copy runs the other way, from our variable into the game's record. A failed write
    // is ignored and the text simply shows.
    guarded_copy(&hidden, sizeof(hidden), record + LOCAL_TEXT_HIDDEN);
}

// ---- combat flag, selection and frame samples ----

void hook_agent_combat_flag(HookRegisters* r)
{
    CombatState* cs = state();
    AgentRecord* a = combat_agent_from_character_quick(cs, (void*)r->rcx);
    if (a == cs->none_agent)
        return;
    // Any non-zero register value means entering. The callback is chosen and tested before a lock
    // is taken, so the early return has nothing to release.
    void (*change)(AgentRecord*) = r->rdx ? observation_hooks.enter_combat : observation_hooks.exit_combat;
    if (!change)
        return;
    // Entering combat may start the fight, which takes the fight lock and
    // then every agent's: the fight lock comes first here too.
    combat_fight_lock(cs);
    agent_lock(a);
    change(a);
    AgentRecord* shadow = cs->self_shadow;
    // The shadow record follows the local player, so it gets the same change. Its lock is taken
    // inside the agent's own lock, and the locks are released in reverse order.
    if (a == combat_self_agent(cs) && shadow) {
        agent_lock(shadow);
        change(shadow);
        agent_unlock(shadow);
    }
    agent_unlock(a);
    combat_fight_unlock(cs);
}

void hook_selection_changed(HookRegisters* r)
{
    CombatState* cs = state();
    AgentRecord* a = combat_agent_from_game_quick(cs, (void*)r->rax);
    // Stored even when it is the none agent, which clears the plain selection. The hostile
    // selection below survives that, and also the selection of something that is not hostile.
    cs->selected = a;
    if (a == cs->none_agent)
        return;
    FightHooks* fh = fight_hooks();
    // The value 1 means hostile. Without the callback nothing can be judged hostile, so the
    // earlier hostile target stays.
    if (!fh->iff || fh->iff(a, combat_self_agent(cs)) != 1)
        return;
    // An attack target stands for the agent that owns it, so the owner becomes the hostile target
    // while cs->selected keeps the part that was picked.
    if (a->kind == AGENT_KIND_ATTACK_TARGET && a->master && a->master != cs->none_agent)
        a = a->master;
    cs->selected_hostile = a;
    u64 before = cs->selected_target_id;
    cs->selected_target_id = a->id;
    // Selecting the same target again sends no second notice, because the old id was saved before
    // it was overwritten.
    if (a->id != before && main_state_get()->ext_wants_combat && observation_hooks.selection_notice)
        observation_hooks.selection_notice(a->id);
}

void hook_agent_frame_sample(HookRegisters* r)
{
    const u8* sample = (const u8*)r->rcx;
    u32 instance = 0;
    u64 content = 0;
    if (!sample || !guarded_copy(sample + 0x10, 4, &instance) || !guarded_copy(sample + 0x30, 8, &content))
        return;
    CombatState* cs = state();
    // The sample names its agent by the game's whole 32-bit id: cut to 16
    // bits it would name another agent.
    AgentRecord* a = combat_agent_from_game_quick(cs, game_agent_from_id(instance));
    if (a == cs->none_agent)
        return;
    u32 frame = main_state_get()->game_frame_count;
    // True for an agent's first sample in a frame, when the sum of its previous samples is
    // complete. That sum is compared with the one before it. With sums of 7 in frame 10 and 8 in
    // frame 11, the first sample of frame 12 finds the difference and marks frame 12 for
    // reporting.
    if (a->frame_last_seen != frame) {
        if (a->frame_sample_sum_previous != a->frame_sample_sum) {
            a->frame_last_seen = 0;
            a->frame_sample_mark = (i32)frame;
            // The null sample opens the report; the samples of the marked frame follow it one by
            // one.
            event_frame_sample(cs, a, nullptr);
        }
        // The finished sum has to be saved before the running one restarts at zero, or the next
        // comparison would have nothing to work with.
        a->frame_sample_sum_previous = a->frame_sample_sum;
        a->frame_sample_sum = 0;
    }
    if ((u32)a->frame_sample_mark == frame)
        event_frame_sample(cs, a, sample);
    // Added after the comparison above, so this sample counts toward its own frame and not the one
    // just finished.
    a->frame_sample_sum += game_record_get_u32_14((const void*)content);
    a->frame_last_seen = frame;
    // Each squad member's sample with a non-zero word here replaces the tag, so the latest one
    // seen holds it.
    if (a->squad_member && game_content_get_u16_3e((const void*)content))
        cs->squad_tag = a;
}

// ---- dispatch and map load ----

void hook_message_dispatch(HookRegisters* r)
{
    void* message = (void*)r->rbx;
    u64 field_block = 0;
    // A failed read records no field block, so the hooks that run for this message cannot pick up
    // a leftover address.
    if (!guarded_copy((const u8*)r->rbp - 0x18, 8, &field_block))
        field_block = 0;
    // Set before any handler runs, because the field reads of the hooks in this thread go through
    // this context.
    message_context_set(message, (void*)field_block);
    u32 id, count;
    int typed = message_type_read(message, &id, &count);
    CombatState* cs = state();
    cs->dispatch_counter++;
    // The counter above has already counted the message, typed or not. The id check keeps the
    // index inside the 65536 entries, and id is looked at only when the type was read.
    if (!typed || id > 0xFFFF || !cs->message_handlers)
        return;
    if (MessageHandler handler = cs->message_handlers[id])
        handler(message, (void*)field_block);
}

void hook_message_dispatch_second(HookRegisters* r)
{
    MainState* ms = main_state_get();
    // Captured before the checks, so the values are refreshed even when the message cannot be read
    // or has no handler.
    ms->second_dispatch_values[0] = r->rsi;
    ms->second_dispatch_values[1] = r->rdx;
    ms->second_dispatch_values[2] = r->rsp;
    u16 id;
    CombatState* cs = state();
    if (!r->rsi || !guarded_copy((const void*)r->rsi, sizeof(id), &id) || !cs->message_handlers_2)
        return;
    // The id is a u16, so it cannot run past the 65536 entries; a null entry means nobody handles
    // that message.
    if (MessageHandler handler = cs->message_handlers_2[id])
        handler((void*)r->rsi, (void*)r->rdx);
}

enum { MAP_LOAD_FIELDS = 20 };

static int map_layout_matches()
{
    u32 id, count;
    if (!message_type_read(message_context_message(), &id, &count))
        return 0;
    // The offsets read in hook_map_loaded hold only for this field count, so a message with any
    // other count is refused.
    if (count == MAP_LOAD_FIELDS)
        return 1;
    // The claim decides whether the mismatch is written to the logs; the map data is rejected
    // either way.
    if (layout_mismatch_claim(main_state_get(), MISMATCH_MAP_LOAD)) {
        logfile_printf("error: map data mismatch");
        msglog_add_line(msglog_get(), MSGLOG_ERRORS, "<c=#%s>error</c>: map data mismatch, expected 0x%x but got 0x%x",
                        "FF6060", (u32)MAP_LOAD_FIELDS, count);
    }
    return 0;
}

void hook_map_loaded(HookRegisters* r)
{
    // The clock is cleared before the layout check, so this happens even when the rest of the
    // message is rejected.
    clock_update(0);
    if (!map_layout_matches())
        return;
    u8 f[14];
    if (!fields(sizeof(f), f))
        return;
    MapLoadValues v = {};
    u32 id_word = at<u32>(f, 6);
    // The message's id word must agree with the register in its low 30 bits; the top two are
    // ignored. For example, 0x80000041 matches 0x00000041 and gives map 65. On a mismatch the id
    // and both values stay zero and map_id_read stays 0.
    if (((id_word ^ (u32)r->rax) & 0x3FFFFFFF) == 0) {
        v.map_id_read = 1;
        v.map_id = (u16)id_word;
        v.value_a = at<u16>(f, 10);
        v.value_b = at<u16>(f, 12);
    }
    const u8* message = (const u8*)message_context_message();
    u64 first = 0, second = 0;
    // Three reads in a row, each needing the address found by the one before. The flag is set only
    // when the last succeeds, so a map value of zero can be told from one that was not read.
    if (guarded_copy(message + 0x08, 8, &first) && first && guarded_copy((const u8*)first + 0x28, 8, &second) && second &&
        guarded_copy((const u8*)second + 0x70, 4, &v.map_value))
        v.map_value_read = 1;
    // Called even if neither part could be read; the callback has to look at the two read flags in
    // v.
    if (observation_hooks.map_loaded)
        observation_hooks.map_loaded(&v);
    // The reset comes after the callback, which therefore still finds the statistics of the
    // previous map.
    if (main_state_get()->settings.reset_on_mapchange) {
        CombatState* cs = state();
        combat_reset_all_stats(cs);
        combat_reset_squad_stats(cs);
    }
}

// ---- clocks and captures ----

void hook_game_tick(HookRegisters* r) { clock_update((u32)r->r9); }

// Seconds from the Unix epoch to the start of 2001 in UTC, the point from which the server's
// seconds count.
enum : i64 { UNIX_TIME_2001 = 978307200 };

void hook_server_clock(HookRegisters*)
{
    u8 f[6];
    if (!fields(sizeof(f), f) || !observation_hooks.server_clock)
        return;
    u32 seconds = at<u32>(f, 2);
    // How far the local clock is ahead of the server's: local 978308205 with server seconds of
    // 1000 gives 5. The sum is signed 64-bit because the local clock may be behind; the cast then
    // passes -5 on as 0xFFFFFFFB.
    i64 offset = (i64)time(nullptr) - (i64)seconds - UNIX_TIME_2001;
    observation_hooks.server_clock(seconds, tick_now(), (u32)offset);
}

void hook_ui_state(HookRegisters* r) { main_state_get()->game_ui_state = r->rdx; }

void hook_capture_header_value(HookRegisters* r) { main_state_get()->captured_header_value = r->r14; }

void hook_capture_skill_timing_table(HookRegisters* r) { skill_timing_holder_store((void*)r->rax); }

void hook_capture_message_value(HookRegisters*)
{
    u8 f[6];
    // If the message cannot be read, the value captured earlier stays in place.
    if (fields(sizeof(f), f))
        state()->message_value_50 = at<u32>(f, 2);
}

// ---- connection ----

void combat_stop_fight_at_shutdown(MainState*)
{
    CombatState* cs = state();
    // A start time of zero means no fight is running, so there is nothing to stop.
    if (cs->fight_start)
        combat_fight_stop(cs);
}

void combat_observation_connect()
{
    // Pairs each hook slot with its callback. A new hook in this part of the program needs a row
    // here to be connected.
    static const struct {
        HookTarget slot;
        HookCallback callback;
    } hooks[] = {
        { HOOK_AGENT_CREATED, hook_agent_created },
        { HOOK_AGENT_REMOVED, hook_agent_removed },
        { HOOK_GAME_TICK, hook_game_tick },
        { HOOK_SELECTION_CHANGED, hook_selection_changed },
        { HOOK_BUFF_APPLIED, hook_buff_applied },
        { HOOK_BUFF_ACTIVATED, hook_buff_activated },
        { HOOK_BUFF_RESET, hook_buff_reset },
        { HOOK_BUFF_CHANGED, hook_buff_changed },
        { HOOK_BUFF_REMOVED_ALL, hook_buff_removed_all },
        { HOOK_BUFF_REMOVED_SINGLE, hook_buff_removed_single },
        { HOOK_AGENT_COMBAT_FLAG, hook_agent_combat_flag },
        { HOOK_LOCAL_COMBAT_TEXT, hook_local_combat_text },
        { HOOK_LOCATED_EVENT, hook_located_event },
        { HOOK_LOCATED_EVENT_ID, hook_located_event_id },
        { HOOK_RECORD_KIND180_VALUE, hook_record_kind180_value },
        { HOOK_SPECIES_PSEUDO_ACTIVATION, hook_species_pseudo_activation },
        { HOOK_AGENT_VALUE_MESSAGE, hook_agent_value_message },
        { HOOK_CAPTURE_HEADER_VALUE, hook_capture_header_value },
        { HOOK_CAPTURE_SKILL_TIMING_TABLE, hook_capture_skill_timing_table },
        { HOOK_AGENT_STATE_MESSAGE, hook_agent_state_message },
        { HOOK_CAPTURE_MESSAGE_VALUE, hook_capture_message_value },
        { HOOK_MESSAGE_DISPATCH, hook_message_dispatch },
        { HOOK_MESSAGE_DISPATCH_SECOND, hook_message_dispatch_second },
        { HOOK_UI_STATE, hook_ui_state },
        { HOOK_SERVER_CLOCK, hook_server_clock },
        { HOOK_AGENT_FRAME_SAMPLE, hook_agent_frame_sample },
        { HOOK_MESSAGE_VALUE_EVENT, hook_message_value_event },
        { HOOK_FLOATING_TEXT_FILTER, hook_floating_text_filter },
        { HOOK_MAP_LOADED, hook_map_loaded },
    };
    // Each slot takes a single callback, so a slot listed twice would keep the later row.
    for (const auto& h : hooks)
        hook_targets[h.slot] = h.callback;
    message_handlers_connect();
}
