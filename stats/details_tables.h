#pragma once
// The tables of a details window: one agent's fight by skill, by target and
// by subgroup in the four directions, the summary with its cancel and
// removal lists, and the operations the lists draw them with. Built on the
// statistics pass's thread and published under the agent's own lock.
#include "foundation/types.h"
#include "stats/details_data.h"

struct AgentRecord;
struct PanelRecord;
struct QueuedEvent;

// The events a details build walks: the agent's own view, or with the range
// selector the squad's fight (each event then classified for the agent, and
// only those it takes part in).
struct DetailView {
    u64 start, end;
    BlockPool* events;
    AgentRecord* agent;
    u32 squad;
    u8 mask;
};
void detail_view(AgentRecord* agent, u32 range_selector, u8 mask, DetailView* out);
// The event as the builders see it, or null when it fails the mask, the
// range or (on the squad's fight) does not involve the agent; `copy` holds
// the classified copy of a squad event.
const QueuedEvent* detail_view_event(const DetailView* v, const QueuedEvent* e, QueuedEvent* copy);
// One walk of a view feeding several builders: each is handed every event in
// range (classified, on the squad's fight) and whether it passes the mask.
struct DetailVisit {
    void (*event)(void* state, const QueuedEvent* e, int passes_mask);
    void* state;
};
void detail_walk(const DetailView* v, int newest_first, const DetailVisit* visits, u32 count);
// With no target selected, events of logged bosses; else those of the target.
int detail_vs_target(const QueuedEvent* e, u64 target);

void detail_count_skills(DetailSkillTables* tables, AgentRecord* agent, u32 range_selector);
void detail_build_skill_tables(DetailSkillTables* tables, AgentRecord* agent, u32 range_selector, u8 mask);
void detail_build_target_tables(DetailTargetTables* tables, AgentRecord* agent, u32 range_selector, u8 mask);
void detail_build_subgroup_tables(DetailSubgroupTables* tables, AgentRecord* agent, u32 range_selector, u8 mask);
void detail_build_summary(AgentRecord* agent, SkillEntry* const out_rows, SkillEntry* const in_rows,
                          const DamageBlock* tallies, u32 rows, DetailSummary* summary, u32 range_selector, u8 mask);

// Accumulation into a found row.
void skill_entry_add_event(SkillEntry* row, const QueuedEvent* e, int vs_target);
void target_entry_add_event(TargetEntry* row, const QueuedEvent* e);
void removal_list_add(BlockPool* list, const QueuedEvent* e, u8 key);

// Orders of the lists; qsort comparators over arrays of row pointers.
int skill_rows_by_total_cmp(const void* a, const void* b);
int skill_rows_by_kind_total_cmp(const void* a, const void* b);
int target_rows_cmp(const void* a, const void* b);
int subgroup_rows_cmp(const void* a, const void* b);
int removal_list_cmp(const void* a, const void* b);
int cancel_list_by_count_cmp(const void* a, const void* b);
int cancel_list_by_time_cmp(const void* a, const void* b);

// The rows a list shows: the direction incoming + 2 x friendly (subgroups:
// 0, or 2 when friendly); null while nothing is built.
SkillEntry** detail_pick_skill_rows(u32 incoming, u32 buffs, u32 friendly, const DetailSkillTables* t);
TargetEntry** detail_pick_target_rows(u32 incoming, u32 friendly, const DetailTargetTables* t);
SubgroupEntry** detail_pick_subgroup_rows(u32 incoming, u32 friendly, const DetailSubgroupTables* t);
u32 subgroup_rows_in_use(SubgroupEntry* const* rows, u32 n);
u32 target_rows_in_use(TargetEntry* const* rows, u32 n);
// Kind 1 keeps buff rows; any other kind plain rows and the buff rows with
// a condition total (all of them with keep_empty).
enum { SKILL_KIND_DAMAGE = 0, SKILL_KIND_BUFFS = 1, SKILL_KIND_TOTALS = 2 };
u32 skill_rows_count(u32 kind, u32 n, SkillEntry* const* rows, u32 keep_empty);
u32 skill_rows_totals(SkillEntry* const* rows, u32 n, u32 kind, f32* sum, f32* max, f32* vs_sum, f32* vs_max,
                      u32 keep_empty);

// A new window's block bound to its agent: the agent and its id, the first
// capacities of the target and subgroup tables and the narrowest graph.
void detail_data_bind(DetailData* d, AgentRecord* agent);
// Frees every table, list and series of the block (the window's release).
void detail_data_free(DetailData* d);
// The pass's step for one details window (the details-list lock held): 1
// when it was due, open on one of the pass's squad members, and rebuilt.
u32 detail_rebuild_panel(PanelRecord* panel, u32 forced, u64 tick, AgentRecord* const* members, u32 count);
// Rebuilds the tables and series of the block now. It keeps each window's
// walk between calls: for the pass's own thread only.
void detail_rebuild(DetailData* d);
