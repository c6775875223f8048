// The timeline player. Each entry changes the world's objects and passes the
// game's sites and messages as the game would when that happens.
//
// Sections: message helpers, the entries, the frame's own sites, the second
// game thread.
#include "sim/scenario_play.h"
#include <windows.h>
#include <mmsystem.h>
#include <cstring>
#include "sim/world_functions.h"
#include "sim/messages.h"
#include "sim/world_objects.h"

namespace {

u32 game_tick_now;
// How many ticks the messages' own tick lags behind the game's (message-lag).
u32 message_lag;

// --- message helpers ---------------------------------------------------------
u32 message_tick() { return game_tick_now > message_lag ? game_tick_now - message_lag : 0; }

SimMessage combat_message(SimAgent* agent, u8 sub_type)
{
    SimMessage m = sim_message_begin(MSG_COMBAT);
    field_u16(m.fields, 2, agent->spec.instance);
    field_u32(m.fields, 4, message_tick());
    field_u64(m.fields, 14, (u64)m.sub_record);
    field_u8(m.sub_record, 0, sub_type);
    return m;
}

void send(const SimMessage& m, SimMessageHandling handling = nullptr, void* context = nullptr)
{
    sim_message_send(m, handling, context);
}

u16 instance_of(SimAgent* a) { return a ? a->spec.instance : 0; }

// The game's values of kind-180 content, reported once as it loads them.
void kind180_values()
{
    for (u32 id = 39000; id < 39500; id += 100) {
        u8* record = world_content(180, id);
        if (!record)
            continue;
        u8 holder[0x20] = {};
        u8* inner = world_alloc(0x20);
        memcpy(inner + 0x14, &id, 4);
        memcpy(holder + 0x18, &inner, 8);
        world_sites.record_kind180_value(holder, 0.25f + (f32)(id - 39000) / 1000.0f);
    }
}

// A strike by or on the local player shows a floating combat text: the game
// passes the text's site and its filter. Its record (laid out as the add-on's
// local-text hook reads it) names the kind of hit, the two agents, the
// amount with its barrier part, and the skill.
enum : u32 {
    TEXT_KIND = 0x10, TEXT_TYPE = 0x12, TEXT_BUFF_FLAG = 0x14, TEXT_SOURCE = 0x18, TEXT_TARGET = 0x20,
    TEXT_HIDDEN = 0x2C, TEXT_AMOUNT = 0x30, TEXT_SECOND = 0x34, TEXT_SKILL_DEF = 0x48,
};
u8 text_record[0x60];

void floating_text(const ScenarioEntry& e)
{
    if (!(e.a && e.a->spec.local) && !(e.b && e.b->spec.local))
        return;
    // By strike result: normal, critical, glancing, block, evade, interrupt,
    // absorb, miss; a defiance strike shows no text.
    static const u8 kinds[] = {8, 8, 8, 0, 6, 9, 10, 13};
    if (e.result >= sizeof kinds)
        return;
    memset(text_record, 0, sizeof text_record);
    u8* def = world_content(63, e.skill);
    u16 type = e.result == 1 ? 2 : e.result == 2 ? 8 : 0;
    f32 amount = e.result <= 2 ? (f32)e.value : 0.0f, second = e.result <= 2 ? (f32)e.extra : 0.0f;
    text_record[TEXT_KIND] = kinds[e.result];
    memcpy(text_record + TEXT_TYPE, &type, 2);
    u8* source = e.a ? e.a->agent : nullptr;
    u8* target = e.b ? e.b->agent : nullptr;
    memcpy(text_record + TEXT_SOURCE, &source, 8);
    memcpy(text_record + TEXT_TARGET, &target, 8);
    memcpy(text_record + TEXT_AMOUNT, &amount, 4);
    memcpy(text_record + TEXT_SECOND, &second, 4);
    memcpy(text_record + TEXT_SKILL_DEF, &def, 8);
    world_sites.local_combat_text(text_record);
    world_sites.floating_text_filter(text_record);
}

void strike(const ScenarioEntry& e)
{
    floating_text(e);
    static const u8 sub_types[] = {0x32, 0x32, 0x32, 0x2D, 0x38, 0x3C, 0x3D, 0x42, 0x30, 0x87};
    SimMessage m = combat_message(e.b, sub_types[e.result]);
    u8* s = m.sub_record;
    if (e.result <= 2) {
        field_u16(s, 1, instance_of(e.a));
        field_u32(s, 5, e.skill);
        field_u32(s, 11, e.value);
        field_u32(s, 15, e.extra);
        field_u8(s, 19, e.result == 1 ? 0x01 : e.result == 2 ? 0x10 : 0);
        if (e.b->health) {
            f32 h = e.b->spec.health - (f32)e.value;
            world_set_health(e.b, h < 1.0f ? 1.0f : h, 0.0f);
        }
    } else if (e.result == 8 || e.result == 9) {
        // Defiance: the bar's loss in thousandths; the bare kind names no skill.
        field_f32(s, 5, (f32)e.value / 1000.0f);
        field_u16(s, 9, instance_of(e.a));
        if (e.result == 8)
            field_u32(s, 14, e.skill);
    } else {
        field_u16(s, 1, instance_of(e.a));
        field_u32(s, 5, e.skill);
    }
    send(m);
}

struct BuffCall {
    u8* buff;
    void (*site)(void*);
};

void buff_site(void* context)
{
    BuffCall* c = (BuffCall*)context;
    if (c->site)
        c->site(c->buff);
    else
        world_sites.buff_applied();
}
void removed_all_site(void*) { world_sites.buff_removed_all(); }
void map_site(void* context) { world_sites.map_loaded(*(u32*)context); }
void clock_site(void*)
{
    world_sites.server_clock();
    world_sites.capture_message_value();
}
void activated_site(void* buff) { world_sites.buff_activated(buff); }
void agent_value_site(void*)
{
    world_sites.agent_value_message();
    world_sites.message_value_event();
}
void located_site(void*)
{
    world_sites.located_event();
    world_sites.located_event_id();
}
void pseudo_activation_site(void*) { world_sites.species_pseudo_activation(); }

// What the game sends when an agent appears: its team value, a value pair
// and its state.
u8 agent_state_record[0x80];
u32 appear_value;

void agent_appears(SimAgent* a)
{
    // Present and done loading, as the game creates every agent.
    a->present = true;
    a->agent[AGENT_FLAGS] = 0x28;
    world_sites.agent_created(a->spec.instance);
    SimMessage m = sim_message_begin(MSG_AGENT_VALUE);
    field_u16(m.fields, 2, a->spec.instance);
    field_u16(m.fields, 6, a->spec.instance);
    field_u16(m.fields, 10, a->spec.team);
    appear_value = a->spec.instance * 3u;
    field_u64(m.fields, 30, (u64)&appear_value);
    send(m, agent_value_site, nullptr);
    // The state message's record names the agent's character, as the
    // add-on's hook looks it up: the game sends it for characters only.
    if (a->spec.kind == SIM_KIND_PLAYER || a->spec.kind == SIM_KIND_CHARACTER) {
        memcpy(agent_state_record + 0x70, &a->object, 8);
        world_sites.agent_state_message(agent_state_record, 0);
    }
    SimMessage state = sim_message_begin(MSG_STATE);
    field_u16(state.fields, 2, a->spec.instance);
    send(state);
}

void buff(const ScenarioEntry& e)
{
    SimMessage m = sim_message_begin(MSG_BUFF);
    field_u16(m.fields, 2, instance_of(e.b));
    field_u16(m.fields, 6, instance_of(e.a));
    field_u32(m.fields, 10, e.skill);
    BuffCall call = {};
    switch (e.action) {
    case ACT_BUFF:
        // An inactive stack waits behind the active ones: no activation yet.
        call.buff = world_add_buff(e.b, e.a, e.skill, e.value, e.flag ? 0 : 1);
        if (!call.buff)
            return;
        field_u32(m.fields, 14, *(u32*)(call.buff + BUFF_INSTANCE));
        field_u32(m.fields, 18, e.value);
        field_u16(m.fields, 23, e.flag ? 0 : 1);
        send(m, buff_site, &call);
        if (!e.flag) {
            SimMessage active = sim_message_begin(MSG_BUFF);
            field_u16(active.fields, 2, instance_of(e.b));
            field_u32(active.fields, 10, 0);
            send(active, activated_site, call.buff);
        }
        return;
    case ACT_BUFF_CHANGE:
        // The game passes the site on the stack as it was, then writes the
        // new duration.
        if (!(call.buff = world_find_buff(e.b, e.skill, 0)))
            return;
        field_u32(m.fields, 10, e.value);
        call.site = world_sites.buff_changed;
        send(m, buff_site, &call);
        memcpy(call.buff + BUFF_DURATION, &e.value, 4);
        return;
    case ACT_BUFF_RESET: {
        // The stack starts over with its own duration unless one is given.
        if (!(call.buff = world_find_buff(e.b, e.skill, 0)))
            return;
        u32 duration = e.flag ? e.value : *(u32*)(call.buff + BUFF_DURATION);
        field_u32(m.fields, 10, duration);
        call.site = world_sites.buff_reset;
        send(m, buff_site, &call);
        u32 start = timeGetTime();
        memcpy(call.buff + BUFF_DURATION, &duration, 4);
        memcpy(call.buff + BUFF_START, &start, 4);
        return;
    }
    case ACT_BUFF_EXPIRE:
        // The stack's time ran out: a single removal that names no remover.
        if (!(call.buff = world_find_buff(e.b, e.skill, 0)))
            return;
        field_u16(m.fields, 6, 0);
        call.site = world_sites.buff_removed_single;
        send(m, buff_site, &call);
        world_remove_buff(e.b, call.buff);
        return;
    case ACT_BUFF_REMOVE:
        // Removals pass their site while the stacks are still there.
        if (e.flag) {
            send(m, removed_all_site, nullptr);
            while (u8* b = world_find_buff(e.b, e.skill, 0))
                world_remove_buff(e.b, b);
            return;
        }
        if (!(call.buff = world_find_buff(e.b, e.skill, 0)))
            return;
        call.site = world_sites.buff_removed_single;
        send(m, buff_site, &call);
        world_remove_buff(e.b, call.buff);
        return;
    }
    send(m, buff_site, &call);
}

// --- the entries ---------------------------------------------------------------
u8 removal_record[0x40];

// The game removes the agent; one that is gone for good comes back new.
void agent_leaves(SimAgent* a, bool gone)
{
    memcpy(removal_record + 0x20, &a->agent, 8);
    world_sites.agent_removed(removal_record);
    world_set_leaving(a);
    a->left = a->left || gone;
}

// A map load during play: the game drops every agent it has, loads the map
// and creates them again. The characters themselves carry on.
void map_load(u32 map, bool recreate)
{
    std::vector<SimAgent*> had;
    if (recreate)
        for (SimAgent* a : world_get()->agents)
            if (a->present) {
                had.push_back(a);
                agent_leaves(a, false);
            }
    SimMessage m = sim_message_begin(MSG_MAP_LOAD);
    field_u32(m.fields, 6, map);
    field_u16(m.fields, 10, 1);
    field_u16(m.fields, 12, 2);
    send(m, map_site, &map);
    for (SimAgent* a : had)
        agent_appears(a);
}

const f32 dodge_values[] = {360.0f, 367.0f, 391.02f};

void agent_state(SimAgent* a, u16 state)
{
    memcpy(agent_state_record + 0x70, &a->object, 8);
    world_sites.agent_state_message(agent_state_record, state);
    SimMessage m = sim_message_begin(MSG_STATE);
    field_u16(m.fields, 2, a->spec.instance);
    send(m);
}

void play(const ScenarioEntry& e)
{
    switch (e.action) {
    case ACT_APPEAR:
        // A character the game removed comes back as a new one.
        if (e.a->left)
            world_make_fresh(e.a);
        e.a->left = false;
        agent_appears(e.a);
        break;
    case ACT_LEAVE:
        agent_leaves(e.a, true);
        break;
    case ACT_COMBAT:
        // The game passes the site before it changes the flag.
        if (e.a->spec.kind == SIM_KIND_PLAYER || e.a->spec.kind == SIM_KIND_CHARACTER)
            world_sites.agent_combat_flag(e.a->object, e.flag ? 1 : 0);
        world_set_combat(e.a, e.flag);
        break;
    case ACT_MOVE:
        world_set_position(e.a, e.point, e.point + 3);
        break;
    case ACT_STRIKE:
        strike(e);
        break;
    case ACT_CAST: {
        SimMessage m = sim_message_begin(MSG_ACTIVATION);
        field_u16(m.fields, 2, e.a->spec.instance);
        field_u32(m.fields, 4, message_tick());
        field_u8(m.fields, 13, 13);
        field_u64(m.fields, 14, (u64)m.sub_record);
        memcpy(m.fields + 22, e.point, 12);
        field_u32(m.sub_record, 2, e.skill);
        field_u16(m.fields, 10, 1);
        send(m, pseudo_activation_site, nullptr);
        break;
    }
    case ACT_DODGE: {
        SimMessage m = sim_message_begin(MSG_MOVEMENT);
        field_u16(m.fields, 2, e.a->spec.instance);
        field_f32(m.fields, 10, dodge_values[e.result]);
        send(m);
        SimMessage end = sim_message_begin(MSG_MOVEMENT);
        field_u16(end.fields, 2, e.a->spec.instance);
        field_f32(end.fields, 10, 1.0f);
        send(end);
        break;
    }
    case ACT_BUFF: case ACT_BUFF_CHANGE: case ACT_BUFF_RESET: case ACT_BUFF_REMOVE: case ACT_BUFF_EXPIRE:
        buff(e);
        break;
    case ACT_DOWN:
    case ACT_DIE: {
        world_set_life(e.a, e.action == ACT_DOWN ? 2 : 1);
        SimMessage m = combat_message(e.a, e.action == ACT_DOWN ? 0x34 : 0x33);
        field_u16(m.sub_record, 8, instance_of(e.b));
        send(m);
        if (e.action == ACT_DIE)
            world_set_health(e.a, 0.0f, 0.0f);
        break;
    }
    case ACT_HEALTH:
        world_set_health(e.a, e.point[0], e.point[1]);
        break;
    case ACT_DEFIANCE:
        world_set_defiance(e.a, (u16)e.extra, e.point[0]);
        break;
    case ACT_SELECT:
        world_sites.selection_changed(e.a->agent);
        break;
    case ACT_MAP_LOAD:
        map_load(e.value, true);
        break;
    case ACT_CLOCK: {
        SimMessage m = sim_message_begin(MSG_SERVER_CLOCK);
        field_u32(m.fields, 2, e.value - 978307200u);
        send(m, clock_site, nullptr);
        break;
    }
    case ACT_EFFECT: {
        SimMessage m = sim_message_begin(MSG_LOCATED);
        field_u32(m.fields, 2, e.skill);
        field_u16(m.fields, 7, e.a->spec.instance);
        field_u32(m.fields, 9, e.value);
        memcpy(m.fields + 41, e.point, 12);
        send(m, located_site, nullptr);
        break;
    }
    case ACT_CAST_END: {
        SimMessage m = sim_message_begin(MSG_ACTIVATION_END);
        field_u16(m.fields, 2, e.a->spec.instance);
        field_u8(m.fields, 8, 'r');
        field_u64(m.fields, 9, (u64)m.sub_record);
        send(m);
        break;
    }
    case ACT_CHANNEL: {
        SimMessage m = sim_message_begin(MSG_ACTIVATION_OTHER);
        field_u16(m.fields, 2, e.a->spec.instance);
        field_u8(m.fields, 13, 13);
        field_u64(m.fields, 14, (u64)m.sub_record);
        field_u32(m.sub_record, 2, e.skill);
        send(m);
        break;
    }
    case ACT_CONTROL: {
        // Crowd control on B by A: the sub-record names A at +2.
        static const u8 sub_types[] = {12, 9, 8, 14, 12, 8};
        SimMessage m = sim_message_begin(e.result < 3 ? MSG_ACTIVATION : MSG_CONTROL);
        field_u16(m.fields, 2, e.b->spec.instance);
        field_u32(m.fields, 4, message_tick());
        field_u8(m.fields, 13, sub_types[e.result]);
        field_u64(m.fields, 14, (u64)m.sub_record);
        field_u16(m.fields, 34, (u16)e.value);
        u8* sub = m.sub_record;
        field_u16(sub, 2, instance_of(e.a));
        field_u16(sub, 6, (u16)e.value);       // the float and sink time
        field_u16(sub, 7, (u16)(e.value / 2)); // the knockdown's added time
        field_u16(sub, 10, (u16)(e.value + 320));
        field_u16(sub, 12, (u16)(e.value + 680));
        if (e.result == 2 || e.result == 5)
            field_u16(sub, 6, (u16)e.value);
        send(m);
        break;
    }
    case ACT_STUNBREAK: {
        SimMessage m = sim_message_begin(MSG_STUN);
        field_u16(m.fields, 2, e.a->spec.instance);
        send(m);
        break;
    }
    case ACT_WEAPON: {
        SimMessage m = combat_message(e.a, 0x31);
        field_u8(m.sub_record, 1, e.flag ? 1 : 0);
        send(m);
        break;
    }
    case ACT_CAST_STOP: {
        static const u8 sub_types[] = {0x45, 0x46, 0x47};
        send(combat_message(e.a, sub_types[e.result]));
        break;
    }
    case ACT_AGENT_EFFECT: {
        // An effect of A's on B: begun and renewed with two values, ended and
        // dropped with one.
        static const u8 sub_types[] = {0x36, 0x90, 0x37, 0x91};
        SimMessage m = combat_message(e.b, sub_types[e.result]);
        field_u16(m.sub_record, 1, instance_of(e.a));
        field_u32(m.sub_record, 9, e.skill);
        if (e.result < 2) {
            field_u32(m.sub_record, 13, e.value);
            field_u32(m.sub_record, 54, e.extra);
        } else {
            field_u32(m.sub_record, 17, e.value);
        }
        send(m);
        break;
    }
    case ACT_EFFECT_GONE: {
        SimMessage m = combat_message(e.a, 0x35);
        field_u32(m.sub_record, 1, e.value);
        send(m);
        break;
    }
    case ACT_RALLY:
    case ACT_REVIVE:
        // The game reports the agent back up while it is still down or dead,
        // then it stands with some of its health.
        send(combat_message(e.a, 0x49));
        world_set_life(e.a, 0);
        if (e.a->spec.health < e.a->spec.max_health * 0.25f)
            world_set_health(e.a, e.a->spec.max_health * 0.25f, 0.0f);
        break;
    case ACT_DISPLACE: {
        SimMessage m = combat_message(e.a, 0x4C);
        memcpy(m.sub_record + 6, e.point, 12);
        send(m);
        break;
    }
    case ACT_HEAL: {
        // A heal is a strike of negative amount, carried as a float.
        SimMessage m = combat_message(e.b, 0x8E);
        field_f32(m.sub_record, 1, -(f32)e.value);
        field_u32(m.sub_record, 9, e.skill);
        field_u16(m.sub_record, 13, instance_of(e.a));
        send(m);
        if (e.b->health) {
            f32 h = e.b->spec.health + (f32)e.value;
            world_set_health(e.b, h > e.b->spec.max_health ? e.b->spec.max_health : h, 0.0f);
        }
        break;
    }
    case ACT_CONTROL_CAST: {
        SimMessage m = sim_message_begin(MSG_CONTROL);
        field_u16(m.fields, 2, e.a->spec.instance);
        field_u32(m.fields, 4, message_tick());
        field_u8(m.fields, 13, 13);
        field_u64(m.fields, 14, (u64)m.sub_record);
        field_u32(m.sub_record, 2, e.skill);
        send(m);
        break;
    }
    case ACT_AGENT_STATE:
        agent_state(e.a, (u16)e.value);
        break;
    case ACT_MARKER: {
        const f32 cleared[3] = {0, 0, 0};
        world_squad_set_marker(e.value - 1, e.flag ? e.point : cleared);
        break;
    }
    case ACT_TAG:
        world_set_squad_tag(e.a, e.flag);
        break;
    case ACT_SQUAD_JOIN:
        world_squad_join(e.a, (u16)e.value);
        break;
    case ACT_SQUAD_LEAVE:
        world_squad_leave(e.a);
        break;
    case ACT_SUBGROUP:
        world_squad_set_subgroup(e.a, (u16)e.value);
        break;
    case ACT_MESSAGE_LAG:
        message_lag = e.value;
        break;
    case ACT_END:
        break;
    }
}

// --- the second game thread ------------------------------------------------------
volatile LONG second_thread_stop;
HANDLE second_thread;

DWORD WINAPI second_thread_main(void*)
{
    // Another of the game's threads handles messages of its own meanwhile,
    // about the same agents: their state, and a combat message with no
    // displacement (sub-type 'L', all zero).
    const std::vector<SimAgent*>& agents = world_get()->agents;
    while (!second_thread_stop) {
        for (size_t i = 0; i < agents.size() && !second_thread_stop; ++i) {
            SimAgent* a = agents[i];
            if (!a->present)
                continue;
            SimMessage m = sim_message_begin(MSG_STATE);
            field_u16(m.fields, 2, a->spec.instance);
            sim_message_send(m, nullptr, nullptr);
            SimMessage still = sim_message_begin(MSG_COMBAT);
            field_u16(still.fields, 2, a->spec.instance);
            field_u32(still.fields, 4, message_tick());
            field_u64(still.fields, 14, (u64)still.sub_record);
            field_u8(still.sub_record, 0, 0x4C);
            sim_message_send(still, nullptr, nullptr);
        }
        SimMessage stun = sim_message_begin(MSG_STUN);
        sim_message_send(stun, nullptr, nullptr);
        Sleep(1);
    }
    return 0;
}

} // namespace

void scenario_start(Scenario& s)
{
    if (!s.content_check)
        s.content_check = 4;
    SimWorld* w = world_get();
    u8* check = world_content(311, 9);
    if (check)
        memcpy(check + KIND311_CHECK, &s.content_check, 2);
    for (auto& d : s.field_deltas)
        sim_message_set_field_delta(d.first, d.second);
    for (SimAgent* a : s.unmapped_transform)
        world_unmap_transform(a);
    for (SimAgent* a : s.unmapped_health)
        world_unmap_health(a);
    for (SimAgent* a : w->agents)
        if (!a->present)
            a->agent[AGENT_FLAGS] = 0;
    message_lag = 0;
    if (s.second_thread)
        second_thread = CreateThread(nullptr, 0, second_thread_main, nullptr, 0, nullptr);
}

bool scenario_step(Scenario& s, u64 now_ms)
{
    SimWorld* w = world_get();
    if (!s.first_frame_played) {
        // The game creates the agents it has from the start on its first frame.
        s.first_frame_played = true;
        world_sites.capture_header_value(0x5155454E);
        kind180_values();
        for (SimAgent* a : w->agents)
            if (a->present)
                agent_appears(a);
        if (s.map)
            map_load(s.map, false);
    }
    game_tick_now = (u32)(now_ms / 40);
    bool more = false;
    for (ScenarioEntry& e : s.entries) {
        if (e.next == ~0ull)
            continue;
        if (e.next > now_ms) {
            more = true;
            if (!e.every)
                break; // in time order: nothing later is due
            continue;
        }
        while (e.next <= now_ms) {
            play(e);
            if (!e.every || e.next + e.every > e.until) {
                e.next = ~0ull;
                break;
            }
            e.next += e.every;
        }
        if (e.next != ~0ull)
            more = true;
        if (e.action == ACT_END && e.next == ~0ull)
            return false;
    }
    return more;
}

void world_frame(u64 now_ms)
{
    SimWorld* w = world_get();
    game_tick_now = (u32)(now_ms / 40);
    world_sites.game_tick(game_tick_now);
    world_sites.ui_state(1);
    u16 second_id = MSG_STATE;
    world_sites.dispatch_second(&second_id, now_ms);
    for (SimAgent* a : w->agents)
        if (a->present)
            world_sites.agent_frame_sample(a->sample);
    world_run_pending_texts();
}

void scenario_stop(Scenario&)
{
    if (second_thread) {
        second_thread_stop = 1;
        WaitForSingleObject(second_thread, INFINITE);
        CloseHandle(second_thread);
        second_thread = nullptr;
    }
}
