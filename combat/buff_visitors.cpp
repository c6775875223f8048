/*
 * Turns an agent's buff stacks into combat events, counts, damage estimates and attribute changes.
 * The wrappers at the end fill a record or pack an argument into a void pointer, and
 * agent_for_each_buff passes it to a visitor with the agent and one stack. A visitor reads the
 * stack through the game_buff accessors, finds its skill or source record in the shared
 * CombatState, then raises an event or updates the caller's record. Estimates and modifiers go
 * through buff_estimate_hooks, whose pointers are tested before use, so an empty table turns those
 * paths off.
 */
#include "combat/buff_visitors.h"
#include <cmath>
#include "combat/agent.h"
#include "combat/agent_state.h"
#include "combat/combat_event.h"
#include "combat/combat_state.h"
#include "combat/event_producers.h"
#include "combat/skill_table.h"
#include "host/game_memory.h"

BuffEstimateHooks buff_estimate_hooks;

enum { PSEUDO_HIT_RESULT = 11, DISPATCH_MARKED = 0x100 };

static CombatState* cs_get()
{
    return combat_state_get();
}

// Despite the accessor's name, its value is used as the game agent of the stack's source;
// buff_visit_apply_modifiers passes the same value on unconverted.
static AgentRecord* stack_source(void* game_buff)
{
    return combat_agent_from_game(cs_get(), (void*)game_bufflist_get_entries(game_buff));
}

static SkillRecord* stack_skill(void* game_buff)
{
    return skill_record_get(cs_get(), game_buff_get_id(game_buff));
}

static int stack_active(void* game_buff)
{
    return game_buff_get_active(game_buff) != 0;
}

static i32 rounded(f64 v)
{
    // Written as a negated comparison so that NaN lands here too and gives 0. Clamping both ends
    // first keeps the cast in range; between them halves round away from zero, so 2.5 gives 3.
    if (!(v > -2147483648.0))
        return v != v ? 0 : -2147483647 - 1;
    if (v >= 2147483647.0)
        return 2147483647;
    return (i32)llround(v);
}

f64 buff_tick_estimate(SkillRecord* buff, u32 ms, AgentRecord* src, AgentRecord* dst, u32 mode, u8* result)
{
    if (buff_estimate_hooks.tick_estimate)
        return buff_estimate_hooks.tick_estimate(buff, ms, src, dst, mode, result);
    // Negative means no estimate; result is left untouched, so callers set it beforehand.
    return -1.0;
}

// The positions are a contract: buff_visit_sum_durations ORs these arrays index by index and the
// totals are copied to the agent's buff_marks. Slots 4 to 8 follow category_index, so marks[4]
// tests categories[2] and marks[8] tests categories[9].
void buff_marks_of_skill(const SkillRecord* rec, u8 marks[BUFF_MARK_COUNT])
{
    const ContentConstants& k = cs_get()->constants;
    marks[0] = rec->ticking;
    marks[1] = rec->pseudo_hits;
    marks[2] = rec->sampled;
    marks[3] = rec->category_mark;
    // An unread category constant (0) matches nothing.
    static const int category_index[5] = { 2, 3, 7, 8, 9 }; // 27737, 31413, 72113, 72110, 72118
    for (int i = 0; i < 5; i++) {
        u32 category = k.categories[category_index[i]];
        marks[4 + i] = category != 0 && rec->category == category;
    }
    marks[9] = rec->type == k.type_740;
    marks[10] = rec->type == k.type_736;
}

void buff_visit_tick_active(AgentRecord* agent, void* game_buff, void* pending_pool)
{
    if (!stack_active(game_buff))
        return;
    u32 pending = game_buff_get_pending(game_buff);
    // Takes at most one second per visit: 2500 pending ms yields a tick of 1000 and leaves 1500
    // for later visits.
    u32 take = pending < PENDING_TAKE_MAX_MS ? pending : PENDING_TAKE_MAX_MS;
    // The time is written back before it is recorded; if the write fails, no tick is logged for
    // time the stack still holds.
    if (!game_buff_set_pending(game_buff, pending - take))
        return;
    event_buff_tick_record(cs_get(), stack_source(game_buff), agent, game_buff_get_id(game_buff), (i32)take,
                           (BlockPool*)pending_pool);
}

void buff_visit_count_stacks(AgentRecord*, void* game_buff, void* count_record)
{
    auto* r = (BuffCountRecord*)count_record;
    if (game_buff_get_id(game_buff) != r->buff_id || game_buff_get_instance_id(game_buff) == r->new_instance_id)
        return;
    r->count++;
    u32 pending = game_buff_get_pending(game_buff);
    if (pending < r->smallest_pending)
        r->smallest_pending = pending;
}

void buff_visit_report_stack(AgentRecord* agent, void* game_buff, void* mode)
{
    CombatState* cs = cs_get();
    u32 remaining = game_buff_get_remaining(game_buff, 0);
    // Durations are unsigned in the game but signed in the event, so larger values are capped
    // rather than turning negative.
    event_buff_apply(cs, stack_source(game_buff), agent, game_buff_get_id(game_buff), game_buff_get_instance_id(game_buff),
                     (i32)(remaining > BUFF_DURATION_MAX ? BUFF_DURATION_MAX : remaining),
                     stack_active(game_buff) ? 1 : 0, (u32)(u64)mode, game_buff);
}

void buff_visit_sum_durations(AgentRecord* agent, void* game_buff, void* removal_record)
{
    auto* r = (BuffRemovalRecord*)removal_record;
    CombatState* cs = cs_get();
    u32 id = game_buff_get_id(game_buff);
    // Stacks of other buffs stay on the agent, so they add only their marks, not duration or
    // count.
    if (id != r->buff_id) {
        u8 marks[BUFF_MARK_COUNT];
        buff_marks_of_skill(skill_record_get(cs, id), marks);
        for (int i = 0; i < BUFF_MARK_COUNT; i++)
            r->marks[i] |= marks[i];
        return;
    }
    u32 remaining = game_buff_get_remaining(game_buff, 0);
    r->count++;
    r->sum += remaining;
    // Capped after each addition: two stacks of 0x60000000 ms sum to 0xC0000000 and are stored as
    // 0x7FFFFFFF.
    if (r->sum > BUFF_DURATION_MAX)
        r->sum = BUFF_DURATION_MAX;
    if ((i64)remaining > (i64)r->longest)
        r->longest = (i32)(remaining > BUFF_DURATION_MAX ? BUFF_DURATION_MAX : remaining);
    event_buff_remove(cs, agent, stack_source(game_buff), id, game_buff_get_instance_id(game_buff), 3, game_buff);
}

// Null, the shared none_agent and the agent itself all count as having no master.
static int has_no_master(CombatState* cs, AgentRecord* agent)
{
    return !agent->master || agent->master == cs->none_agent || agent->master == agent;
}

void buff_visit_tick_flagged(AgentRecord* agent, void* game_buff, void* pending_pool)
{
    CombatState* cs = cs_get();
    SkillRecord* rec = stack_skill(game_buff);
    if (!rec->pseudo_hits || !stack_active(game_buff))
        return;
    AgentRecord* source = stack_source(game_buff);
    // Recorded for every active flagged stack with 0 ms, ahead of the once-per-message check that
    // limits only the strike.
    event_buff_tick_record(cs, source, agent, rec->id, 0, (BlockPool*)pending_pool);
    // One pseudo hit per game message, however many stacks or removals it
    // brought.
    u16 mark = (u16)(DISPATCH_MARKED | cs->dispatch_counter);
    if (agent->pseudo_hit_dispatch == mark || !has_no_master(cs, agent))
        return;
    // The added 0x100 bit keeps the mark nonzero even when the counter is 0, so a zero field never
    // matches.
    agent->pseudo_hit_dispatch = mark;
    event_strike(cs, source, agent, agent->pseudo_skill, 1, 0, PSEUDO_HIT_RESULT);
}

void buff_visit_estimate_tick(AgentRecord* agent, void* game_buff, void* striker)
{
    SkillRecord* rec = stack_skill(game_buff);
    if (!rec->sixth_flag || !stack_active(game_buff))
        return;
    u8 result = 0;
    f64 v = buff_tick_estimate(rec, 0, stack_source(game_buff), (AgentRecord*)striker, 4, &result);
    // A negative estimate becomes 0, and so does one like 0.4 after rounding; neither raises an
    // event.
    i32 amount = v < 0.0 ? 0 : rounded(v);
    if (amount != 0)
        event_buff_damage(cs_get(), agent, (AgentRecord*)striker, rec->id, 4, amount);
}

void buff_visit_estimate_skill(AgentRecord* agent, void* game_buff, void* struck)
{
    SkillRecord* rec = stack_skill(game_buff);
    if (!rec->tick_estimator || !stack_active(game_buff) || !buff_estimate_hooks.skill_estimate)
        return;
    f64 v = buff_estimate_hooks.skill_estimate(rec, stack_source(game_buff), agent, (AgentRecord*)struck);
    i32 amount = rounded(v);
    // Filtering follows rounding, so -0.5 becomes -1 and is dropped like an exact -1.
    if (amount != 0 && amount != -1)
        event_buff_damage(cs_get(), agent, (AgentRecord*)struck, rec->id, 3, amount);
}

static int master_is_player(CombatState* cs, AgentRecord* agent)
{
    return !has_no_master(cs, agent) && agent->master->kind == AGENT_KIND_PLAYER;
}

// The stack's record when its modifiers are to be applied to the agent.
static SkillRecord* skill_to_apply(CombatState* cs, AgentRecord* agent, u32 id)
{
    if (!id)
        return nullptr;
    SkillRecord* rec = skill_record_ensure(cs, id, nullptr);
    // Players and agents mastered by a player take modifiers only from skills with has_link; other
    // agents skip this test.
    if (!rec->has_link && (agent->kind == AGENT_KIND_PLAYER || master_is_player(cs, agent)))
        return nullptr;
    // A trait's linked buff: the trait already applied its modifiers.
    if (rec->from_trait || !buff_estimate_hooks.apply_modifiers)
        return nullptr;
    // A non-null return also guarantees that the apply_modifiers hook is set, which is why both
    // callers use it unchecked.
    return rec;
}

void buff_visit_apply_modifiers(AgentRecord* agent, void* game_buff, void* attributes)
{
    SkillRecord* rec = skill_to_apply(cs_get(), agent, game_buff_get_id(game_buff));
    if (!rec || !stack_active(game_buff))
        return;
    buff_estimate_hooks.apply_modifiers(rec, agent, (f32*)attributes, game_bufflist_get_entries(game_buff));
}

void buff_apply_stack_modifiers(AgentRecord* agent, const GameBuffFields* stack, f32* attributes)
{
    SkillRecord* rec = skill_to_apply(cs_get(), agent, stack->id);
    if (!rec || !stack->active)
        return;
    buff_estimate_hooks.apply_modifiers(rec, agent, attributes, stack->source);
}

// Only ever sets the flag, so the caller must clear it before the walk; inactive stacks count too.
void buff_visit_any_flagged(AgentRecord*, void* game_buff, void* flag)
{
    if (stack_skill(game_buff)->category_mark)
        *(u8*)flag = 1;
}

u32 buff_count_other_stacks(AgentRecord* agent, u32 skill, u32 instance_id, u32* smallest_pending)
{
    BuffCountRecord r = {};
    r.buff_id = skill;
    r.new_instance_id = instance_id;
    // Starts at the maximum so that the first match replaces it; with no other stack the caller
    // gets 0xFFFFFFFF and a count of 0.
    r.smallest_pending = 0xFFFFFFFF;
    r.max_stacks = skill_record_get(cs_get(), skill)->max_stacks;
    agent_for_each_buff(agent, buff_visit_count_stacks, &r);
    if (smallest_pending)
        *smallest_pending = r.smallest_pending;
    return r.count;
}

// Must run while the stacks are still in the agent's list, since the walk both totals them and
// raises their removal events.
u32 buff_sum_removed_stacks(AgentRecord* agent, u32 skill, i64* sum, i32* longest)
{
    BuffRemovalRecord r = {};
    r.buff_id = skill;
    agent_for_each_buff(agent, buff_visit_sum_durations, &r);
    // Overwrites instead of ORing, so marks that only the removed buff gave disappear. This
    // precedes agent_update_log_kind so that the new marks are already in place.
    for (int i = 0; i < BUFF_MARK_COUNT; i++)
        agent->buff_marks[i] = r.marks[i];
    if (agent->kind == AGENT_KIND_CHARACTER && agent->log_kind == 1)
        agent_update_log_kind(agent);
    *sum = r.sum;
    *longest = r.longest;
    return r.count;
}

void buff_report_stacks(AgentRecord* agent, u32 mode)
{
    // The mode travels inside the pointer itself and the visitor casts it back; it is never
    // dereferenced.
    agent_for_each_buff(agent, buff_visit_report_stack, (void*)(u64)mode);
}

// Walks the striker's own stacks with the struck agent as argument; buff_destination_estimates
// does the reverse, walking the struck agent's stacks with the striker as argument.
void buff_source_estimates(AgentRecord* src, AgentRecord* dst, SkillRecord*)
{
    agent_for_each_buff(src, buff_visit_estimate_skill, dst);
}

void buff_destination_estimates(AgentRecord* src, AgentRecord* dst, SkillRecord*)
{
    agent_for_each_buff(dst, buff_visit_estimate_tick, src);
}
