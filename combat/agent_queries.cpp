// Reads of the game's agent objects. The game lays them out so: a character
// sits 72 bytes before the game agent's entity link, a gadget 48; the
// character's fields are at pattern-found offsets (L, S and the struct
// offsets); gadgets and attack targets have fixed ones from the link.
#include <cfloat>
#include <cmath>
#include "combat/agent.h"
#include "combat/agent_state.h"
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "combat/skill_table.h"
#include "foundation/fault_guard.h"
#include "host/game_functions.h"
#include "host/game_memory.h"
#include "foundation/main_state.h"

// Turns an agent record into plain values by reading the game's memory behind it. A typical query
// asks live_link for the agent's entity link, which is 0 for a null, placeholder or non-live
// agent, steps from it to the character or gadget object according to the agent's kind, and reads
// one field with a fallback for failure. Health, defiance and level queries go through a second
// structure found by pointer. Results are read afresh on each call, so two queries in a row can
// see different moments of the game.
enum {
    CHARACTER_IN_LINK = 72,
    GADGET_IN_LINK = 48,
    // from the character's link offset L
    CH_SPECIES_BEFORE_L = 32, CH_DEFIANCE_AFTER_L = 8, CH_BUFFS_AFTER_L = 16, CH_WEAPON_SET_AFTER_L = 24,
    // from the character's state offset S
    CH_FLAGS = 0, CH_CLASS = 2, CH_STATE = 4, CH_LIFE = 16, CH_SIZE = 244, CH_TEAM = 296,
    CH_FLAG_IN_COMBAT = 0x20, CH_STATE_NOT_TARGETABLE = 0x02,
    // in the record behind struct offset 0
    CORE_PROFESSION = 300, CORE_LEVEL_FLAG = 172, CORE_LEVEL = 512, CORE_EFFECTIVE_FLAG = 224, CORE_EFFECTIVE = 564,
    // from a gadget's link
    GD_ATTITUDE = 52, GD_DEFIANCE = 312, GD_HEALTH = 488, GD_SIZE = 516, GD_LEVEL = 528, GD_ID_PARTS = 548,
    GD_BUFFS_IN_GADGET = 368,
    // from an attack target's link
    AT_TARGETABLE = 36, AT_OWNER_OBJECT = 88,
    LINK_SECOND_SIZE = 112,
    HEALTH_CURRENT = 12, HEALTH_MAXIMUM = 16, HEALTH_BARRIER = 40,
    DEFIANCE_STATE = 64, DEFIANCE_FRACTION = 68,
};

static int is_character(const AgentRecord* a)
{
    return a->kind == AGENT_KIND_PLAYER || a->kind == AGENT_KIND_CHARACTER;
}

// The gate for the game object: game_agent is used only after the null, placeholder and live tests
// have passed, in that order. Callers take 0 as "no object" and fall back.
static u64 live_link(AgentRecord* a)
{
    CombatState* cs = combat_state_get();
    if (!a || a == cs->none_agent || !agent_is_live(cs, a))
        return 0;
    return game_agent_get_entity_link(a->game_agent);
}

void* agent_game_character(AgentRecord* a)
{
    u64 link = live_link(a);
    // The subtraction is made only for a nonzero link; from 0 it would wrap to a huge address that
    // passes for a valid pointer.
    return link && is_character(a) ? (void*)(link - CHARACTER_IN_LINK) : nullptr;
}

void* agent_game_gadget(AgentRecord* a)
{
    u64 link = live_link(a);
    return link && a->kind == AGENT_KIND_GADGET ? (void*)(link - GADGET_IN_LINK) : nullptr;
}

// Steps back up to the link because most gadget offsets count from there. Callers also use the
// result as the test for a live gadget.
static u64 gadget_link(AgentRecord* a)
{
    void* g = agent_game_gadget(a);
    return g ? (u64)g + GADGET_IN_LINK : 0;
}

static u64 attack_target_link(AgentRecord* a)
{
    u64 link = live_link(a);
    return link && a->kind == AGENT_KIND_ATTACK_TARGET ? link : 0;
}

// A character field at the pattern-found offset plus delta.
template <typename T>
static T character_field(AgentRecord* a, int slot, i64 delta, T fallback)
{
    void* ch = agent_game_character(a);
    // An offset of 0 counts as not found and gives the fallback. Delta is signed because some
    // fields lie before the found offset: with L at 200, the species is read at 168.
    u64 offset = pattern_slot(slot);
    if (!ch || !offset)
        return fallback;
    return game_read_at<T>((u64)ch, (u64)((i64)offset + delta), fallback);
}

static u64 character_struct(AgentRecord* a, int index)
{
    return character_field<u64>(a, PR_CHARACTER_STRUCT_OFFSETS + index, 0, 0);
}

// An attack target takes the character path too and comes out null, since agent_game_character
// refuses its kind.
void* agent_game_health(AgentRecord* a)
{
    if (u64 link = gadget_link(a))
        return (void*)game_read_at<u64>(link, GD_HEALTH, 0);
    return (void*)character_struct(a, 2);
}

void* agent_defiance_bar(AgentRecord* a)
{
    if (u64 link = gadget_link(a))
        return (void*)game_read_at<u64>(link, GD_DEFIANCE, 0);
    return (void*)character_field<u64>(a, PR_CHARACTER_LINK_OFFSET, CH_DEFIANCE_AFTER_L, 0);
}

void* agent_game_buff_bar(AgentRecord* a)
{
    // This offset counts from the gadget object itself and not from its link, so the object
    // pointer is used here.
    if (void* g = agent_game_gadget(a))
        return (void*)game_read_at<u64>((u64)g, GD_BUFFS_IN_GADGET, 0);
    return (void*)character_field<u64>(a, PR_CHARACTER_LINK_OFFSET, CH_BUFFS_AFTER_L, 0);
}

void* agent_game_equipment(AgentRecord* a)
{
    return (void*)character_struct(a, 3);
}

// Health values turn into integer event fields: a damaged structure's NaN,
// infinity or negative value reads as 0, and amounts stay in range.
static f32 health_amount(u64 health, u32 offset)
{
    f32 v = game_read_at<f32>(health, offset, 0.0f);
    // The comparison is negated so that NaN, which fails every comparison, also ends up as 0.
    if (!(v > 0.0f) || !std::isfinite(v))
        return 0.0f;
    // 2147483520 is the largest float below 2^31, so a later conversion to a signed 32-bit integer
    // cannot overflow.
    return v < 2147483520.0f ? v : 2147483520.0f;
}

static f32 fraction_of(f32 part, f32 whole)
{
    // A zero maximum gives 0 instead of a division by zero. A part above the whole is capped: 1200
    // of 1000 gives 1.
    if (!(whole > 0.0f))
        return 0.0f;
    f32 f = part / whole;
    return f < 1.0f ? f : 1.0f;
}

f32 agent_health_fraction(AgentRecord* a)
{
    u64 health = (u64)agent_game_health(a);
    return fraction_of(health_amount(health, HEALTH_CURRENT), health_amount(health, HEALTH_MAXIMUM));
}

f32 agent_barrier_fraction(AgentRecord* a)
{
    u64 health = (u64)agent_game_health(a);
    // Health is tested first: a null agent has no health structure, so a->kind is not touched for
    // it.
    if (!health || a->kind == AGENT_KIND_GADGET || a->kind == AGENT_KIND_ATTACK_TARGET)
        return 0.0f;
    return fraction_of(health_amount(health, HEALTH_BARRIER), health_amount(health, HEALTH_MAXIMUM));
}

// A character whose class cannot be read gets class 32, which differs from the hidden class, so
// its values are not held back.
static int hides_health(AgentRecord* a)
{
    return a->kind == AGENT_KIND_PLAYER || (is_character(a) && agent_character_class(a) == CHARACTER_CLASS_HIDDEN);
}

f32 agent_max_health(AgentRecord* a, int force)
{
    if (!force && hides_health(a))
        return 0.0f;
    return health_amount((u64)agent_game_health(a), HEALTH_MAXIMUM);
}

f32 agent_barrier(AgentRecord* a, int force)
{
    if (!force && hides_health(a))
        return 0.0f;
    return health_amount((u64)agent_game_health(a), HEALTH_BARRIER);
}

u32 agent_life_state(AgentRecord* a)
{
    return character_field<u16>(a, PR_CHARACTER_STATE_OFFSET, CH_LIFE, LIFE_UNKNOWN);
}

u32 agent_life_state_any(AgentRecord* a)
{
    if (!gadget_link(a))
        return agent_life_state(a);
    u64 health = (u64)agent_game_health(a);
    // Read directly and not through health_amount, which turns a failed read into 0 and would
    // report an unreadable gadget as dead.
    f32 current;
    if (!health || !guarded_copy((const void*)(health + HEALTH_CURRENT), 4, &current))
        return LIFE_UNKNOWN;
    return current == 0.0f ? LIFE_DEAD : LIFE_ALIVE;
}

u8 agent_character_flags(AgentRecord* a)
{
    return character_field<u8>(a, PR_CHARACTER_STATE_OFFSET, CH_FLAGS, 0);
}

int agent_game_in_combat(AgentRecord* a)
{
    return (agent_character_flags(a) & CH_FLAG_IN_COMBAT) != 0;
}

u8 agent_character_class(AgentRecord* a)
{
    return character_field<u8>(a, PR_CHARACTER_STATE_OFFSET, CH_CLASS, 32);
}

// The fallback 4 is neither friendly nor hostile; agent_iff answers 2 when either side's attitude
// is 4 or more.
u32 agent_attitude(AgentRecord* a)
{
    if (u64 link = gadget_link(a))
        return game_read_at<u32>(link, GD_ATTITUDE, 4);
    return character_field<u32>(a, PR_CHARACTER_LINK_OFFSET, 0, 4);
}

u16 agent_read_team_id(AgentRecord* a)
{
    return character_field<u16>(a, PR_CHARACTER_STATE_OFFSET, CH_TEAM, 0);
}

u16 agent_team_id(AgentRecord* a)
{
    return agent_read_team_id(a);
}

// An attack target takes the level of its owner, and a gadget has one level that serves as both
// plain and effective. A character's level is read only when its flag word is nonzero. The
// recursion goes one step at most, because an owner of the same kind is refused.
static u32 core_level(AgentRecord* a, u32 flag_offset, u32 level_offset)
{
    CombatState* cs = combat_state_get();
    if (u64 link = attack_target_link(a)) {
        AgentRecord* owner = combat_agent_from_game_ref(cs, (void*)game_read_at<u64>(link, AT_OWNER_OBJECT, 0));
        // An owner that is itself an attack target (damaged memory) would
        // lead round in a circle.
        if (owner == cs->none_agent || owner->kind == AGENT_KIND_ATTACK_TARGET)
            return 0;
        return core_level(owner, flag_offset, level_offset);
    }
    if (gadget_link(a))
        return agent_gadget_level(a);
    u64 core = character_struct(a, 0);
    if (!game_read_at<u16>(core, flag_offset, 0))
        return 0;
    return game_read_at<u16>(core, level_offset, 0);
}

u32 agent_level(AgentRecord* a)
{
    return core_level(a, CORE_LEVEL_FLAG, CORE_LEVEL);
}

u32 agent_effective_level(AgentRecord* a)
{
    return core_level(a, CORE_EFFECTIVE_FLAG, CORE_EFFECTIVE);
}

u16 agent_defiance_state(AgentRecord* a)
{
    return game_read_at<u16>((u64)agent_defiance_bar(a), DEFIANCE_STATE, 3);
}

f32 agent_defiance_fraction(AgentRecord* a)
{
    return game_read_at<f32>((u64)agent_defiance_bar(a), DEFIANCE_FRACTION, 0.0f);
}

u16 agent_targetable(AgentRecord* a)
{
    if (u64 link = attack_target_link(a))
        return game_read_at<u16>(link, AT_TARGETABLE, 0) & 1;
    if (is_character(a))
        return (character_field<u8>(a, PR_CHARACTER_STATE_OFFSET, CH_STATE, CH_STATE_NOT_TARGETABLE)
                & CH_STATE_NOT_TARGETABLE) == 0;
    return 1;
}

typedef int (*TransformRead)(void* transform, f32 out[3]);

static int transform_read(AgentRecord* a, TransformRead read, f32 out[3])
{
    // Zeroed first so that each failing return leaves zeros behind; the reader fills a local
    // array, so half-read values do not reach the caller.
    out[0] = out[1] = out[2] = 0.0f;
    if (!live_link(a))
        return 0;
    void* transform = (void*)game_agent_get_transform(a->game_agent);
    f32 v[3];
    if (!read(transform, v))
        return 0;
    // A transform the game is tearing down can give NaN or infinity; taken
    // in, it would poison every sum the squad's figures are made of.
    if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2]))
        return 0;
    out[0] = v[0], out[1] = v[1], out[2] = v[2];
    return 1;
}

int agent_position(AgentRecord* a, f32 out[3]) { return transform_read(a, game_transform_get_position, out); }
int agent_velocity(AgentRecord* a, f32 out[3]) { return transform_read(a, game_transform_get_velocity, out); }
int agent_facing(AgentRecord* a, f32 out[3]) { return transform_read(a, game_transform_get_facing, out); }

int agent_is_moving(AgentRecord* a)
{
    f32 v[3];
    // The result can be ignored: a failed read leaves zeros, which count as standing still.
    agent_velocity(a, v);
    return v[0] != 0.0f || v[1] != 0.0f || v[2] != 0.0f;
}

static f32 distance(const f32 p[3], const f32 q[3])
{
    f32 dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
    return sqrtf(dx * dx + dy * dy + dz * dz);
}

// The same record is at distance 0 even when it has no readable position. Otherwise a failed read
// gives FLT_MAX, which lies outside any range a caller compares with.
f32 agent_distance(AgentRecord* a, AgentRecord* b)
{
    if (a == b)
        return 0.0f;
    f32 p[3], q[3];
    if (!agent_position(a, p) || !agent_position(b, q))
        return FLT_MAX;
    return distance(p, q);
}

f32 agent_distance_to_point(AgentRecord* a, const f32 point[3])
{
    f32 p[3];
    return agent_position(a, p) ? distance(p, point) : FLT_MAX;
}

static f64 compass_degrees(f32 x, f32 y)
{
    // With x before y the angle is measured from the y axis, and the shift brings it to 0..360:
    // (0, 1) gives 180 and (1, 0) gives 270.
    return atan2((f64)x, (f64)y) * (180.0 / 3.14159265358979323846) + 180.0;
}

// Compares the direction from a to b with b's facing. With a at (0, 0), b at (0, 10) and b facing
// (0, 1), both angles are 180, so a stands right behind b and the result is 135. A difference of
// 90 gives 45, and 135 or more gives 0.
u8 agent_facing_angle(AgentRecord* a, AgentRecord* b)
{
    f32 pa[3], pb[3], fb[3];
    if (!agent_position(a, pa) || !agent_position(b, pb) || !agent_facing(b, fb))
        return 0;
    f64 diff = compass_degrees(pb[0] - pa[0], pb[1] - pa[1]) - compass_degrees(fb[0], fb[1]);
    while (diff > 180.0)
        diff -= 360.0;
    while (diff < -180.0)
        diff += 360.0;
    if (!(diff > -135.0 && diff < 135.0))
        return 0;
    return (u8)(135 - (int)lround(fabs(diff)));
}

static int friendly_attitude(u32 v) { return v == 0 || v == 3; }
static int hostile_attitude(u32 v) { return v == 1 || v == 2; }

// The teams decide first, but an answer of 2, 3 or 4 leaves it to the two attitudes. Two friendly
// ones give 0, one friendly and one hostile give 1, two hostile ones give 2.
u8 agent_iff(AgentRecord* a, AgentRecord* b)
{
    if (a == b)
        return 0;
    void* team_a = game_content_lookup(CONTENT_TEAM, agent_team_id(a));
    void* team_b = game_content_lookup(CONTENT_TEAM, agent_team_id(b));
    if (team_a && team_b) {
        u32 v = game_team_attitude(team_b, agent_team_id(a));
        if (v != 2 && v != 3 && v != 4)
            return (u8)v;
    }
    u32 x = agent_attitude(a), y = agent_attitude(b);
    if (friendly_attitude(x) && friendly_attitude(y))
        return 0;
    if ((hostile_attitude(x) && hostile_attitude(y)) || x >= 4 || y >= 4)
        return 2;
    return 1;
}

u32 agent_gadget_id(AgentRecord* a)
{
    u64 link = gadget_link(a);
    if (!link)
        return 0;
    u32 id = 0;
    // Five 16-bit parts add up to at most 327675, so the sum fits; a part that cannot be read adds
    // 0.
    for (int i = 0; i < 5; i++)
        id += game_read_at<u16>(link, GD_ID_PARTS + 2 * i, 0);
    return id;
}

u16 agent_read_species_id(AgentRecord* a)
{
    if (gadget_link(a))
        return (u16)agent_gadget_id(a);
    return character_field<u16>(a, PR_CHARACTER_LINK_OFFSET, -(i64)CH_SPECIES_BEFORE_L, 0);
}

u32 agent_gadget_level(AgentRecord* a)
{
    return game_read_at<u32>(gadget_link(a), GD_LEVEL, 4);
}

u32 agent_gadget_size_value(AgentRecord* a)
{
    return game_read_at<u32>(gadget_link(a), GD_SIZE, 0);
}

u16 agent_read_profession(AgentRecord* a)
{
    if (a->kind != AGENT_KIND_PLAYER)
        return 0;
    return game_read_at<u16>(character_struct(a, 0), CORE_PROFESSION, 0);
}

// The fallback 3 differs from 1, the value attr_add_gear takes as underwater, so an unreadable set
// counts as land.
u16 agent_active_weapon_set(AgentRecord* a)
{
    return character_field<u16>(a, PR_CHARACTER_LINK_OFFSET, CH_WEAPON_SET_AFTER_L, 3);
}

u8 agent_game_flags(AgentRecord* a)
{
    return live_link(a) ? game_agent_get_flags(a->game_agent) : 255;
}

u32 agent_ms_to_next_sample(AgentRecord* a)
{
    // Signed, so a sample tick already past gives 0 instead of a huge unsigned wait. At 40 ms a
    // tick, 25 ticks give 1000.
    i64 ticks = (i64)a->next_sample_tick - (i64)combat_state_get()->game_tick;
    return ticks > 0 ? (u32)(ticks * 40) : 0;
}

// attr_add_gear clears these marks and sets one to 1 for each weapon kind it counts, so the sum is
// the number of different kinds.
u32 agent_flag_byte_sum(AgentRecord* a)
{
    u32 sum = 0;
    for (u8 mark : a->gear_kind_marks)
        sum += mark;
    return sum;
}

u16 agent_squad_subgroup(AgentRecord* a)
{
    void* squad = game_get_squad();
    if (!game_squad_get_active(squad))
        return 1;
    u32 subgroup = game_squad_member_subgroup(squad, a->player_id);
    // Subgroup 0 is reported as 1, the same as without an active squad.
    return subgroup ? (u16)subgroup : 1;
}

void agent_size_values(AgentRecord* a, f32* first, f32* second)
{
    *first = *second = 0.0f;
    u64 link = live_link(a);
    if (!link)
        return;
    // An attack target has no first size and keeps 0 there, while its second size is still read
    // from the link.
    if (gadget_link(a))
        *first = (f32)agent_gadget_size_value(a);
    else if (is_character(a))
        *first = (f32)character_field<u32>(a, PR_CHARACTER_STATE_OFFSET, CH_SIZE, 0);
    *second = (f32)game_read_at<u32>(link, LINK_SECOND_SIZE, 0);
}
