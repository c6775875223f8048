#pragma once
// The skill, target and subgroup lists of the details and self windows, the
// tooltips of their rows and the cancel and removal tooltips of the
// summary, drawn with Dear ImGui inside a window the caller has begun. The
// caller holds the agent's own lock, under which the statistics pass
// replaces the rows. Render thread only.
#include "foundation/block_pool.h"
#include "foundation/types.h"
#include "stats/details_data.h"

struct AgentRecord;

// Flags of the lists.
enum {
    LIST_BUFFS = 1 << 0,        // the rows of buff applications
    LIST_FRIENDLY = 1 << 1,     // index colour of friends
    LIST_INDEX = 1 << 2,        // index numbers and the selected row's colour
    LIST_HIDDEN_BUFFS = 1 << 3, // buffs without a link too
    LIST_AS_DAMAGE = 1 << 4,    // every row as damage
    LIST_PERCENT_ONLY = 1 << 5,
};

// What a list stores in its hovered word when no row is under the mouse.
enum : u64 {
    LIST_NONE_HOVERED = 0xFFFFFFFF,
    TARGET_LIST_NONE_HOVERED = 0x0000FFFFFFFFEEEEull,
};
// The hovered key of a skill row: its SkillRecord's address, with this or-ed
// in for a minion's row.
enum : u64 { SKILL_ROW_MINION_KEY = 0xF0000000 };

// max_rows 0 draws every row in the full form; otherwise at most that many in
// the compact form. view_selector is the squad-fight flag of the agent's view
// that gives the bars' profession or subgroup.
void draw_subgroup_list(SubgroupEntry* const* rows, u32 count, AgentRecord* agent, u64* hovered, u32 max_rows,
                        u32 flags, u32 view_selector);
void draw_skill_list(SkillEntry* const* rows, u32 count, const DamageBlock* tallies, AgentRecord* agent, u64* hovered,
                     const char* name_filter, u32 max_rows, u32 flags, u32 view_selector);
void draw_skill_tooltip(const SkillEntry* row, AgentRecord* agent, u32 as_damage);
void draw_target_list(TargetEntry* const* rows, u32 count, const DamageBlock* tallies, AgentRecord* agent,
                      u64* hovered, const char* name_filter, u32 max_rows, u32 flags);
void draw_target_tooltip(const TargetEntry* row, AgentRecord* agent, u32 buffs, u32 friendly);
// Tooltip bodies: the cancelled casts sorted by `compare`, and the removals
// of one key (REMOVAL_KEY_CLEANSE or REMOVAL_KEY_STRIP).
void draw_cancel_list(BlockPool* cancels, PoolItemCompare compare, u32 count_first);
void draw_category_list(BlockPool* removals, u8 key);
