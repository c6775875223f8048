/*
 * Builds the name cell and the tooltip of one player row. player_name_cell picks the name, works
 * out the markers and passes both to player_name_text, which cuts the name to make room for the
 * suffix; player_tooltip shows the name the cell left out, with times and the fight shown. Both
 * ask for a chosen range through the hooks in player_range_points, which start null. Drawing needs
 * a current ImGui context and window.
 */
#include "overlay/string_table.h"
#include "overlay/player_name.h"
#include <cstdio>
#include <cstring>
#include "combat/agent.h"
#include "combat/fight_history.h"
#include "combat/combat_event.h"
#include "combat/fight_state.h"
#include "foundation/appearance.h"
#include "foundation/block_pool.h"
#include "foundation/main_state.h"
#include "foundation/text_format.h"
#include "imgui.h"

PlayerRangePoints player_range_points;

u32 player_name_text(char* out, const char* name, const char* suffix, i32 max_length)
{
    out[0] = 0;
    if (max_length < 0)
        return 0;
    u32 limit = max_length ? (u32)max_length : (u32)PLAYER_NAME_DEFAULT_LENGTH;
    u32 suffix_bytes = (u32)strlen(suffix);
    // An over-long suffix is dropped whole, which keeps the subtraction from 63 below from
    // wrapping.
    if (suffix_bytes > PLAYER_NAME_DEFAULT_LENGTH)
        suffix_bytes = 0;
    // With max_length 10 and the suffix " *" the name gets 8 characters; the suffix is counted in
    // bytes, which suits ASCII markers.
    u32 chars = limit > suffix_bytes ? limit - suffix_bytes : 0;
    u32 bytes = text_utf8_prefix_bytes(name ? name : "", chars);
    // The character limit does not bound the bytes: 30 three-byte characters pass a limit of 61
    // but take 90 bytes, so they are cut again to the 20 that fit in 61.
    if (bytes > PLAYER_NAME_DEFAULT_LENGTH - suffix_bytes)
        bytes = text_utf8_bytes_within(name, PLAYER_NAME_DEFAULT_LENGTH - suffix_bytes);
    memcpy(out, name, bytes);
    memcpy(out + bytes, suffix, suffix_bytes);
    out[bytes + suffix_bytes] = 0;
    return bytes + suffix_bytes;
}

static bool shows_pinned_fight(AgentRecord* agent, u32 squad_fight)
{
    // A history selection marks every agent; otherwise an agent's own pinned fight counts, and
    // only when squad_fight is 0.
    if (fight_state_get()->history_selected)
        return true;
    auto* fight = (const AgentFightData*)agent->fight_history;
    return !squad_fight && fight && fight->pinned;
}

static u32 chosen_range(AgentRecord* agent, u64* start, u64* end)
{
    *start = *end = 0;
    return player_range_points.chosen_range && player_range_points.chosen_range(agent, start, end);
}

static bool range_marked(AgentRecord* agent, u32 squad_fight, const StatsView* view)
{
    u64 start, end;
    if (!squad_fight)
        return chosen_range(agent, &start, &end);
    return view && player_range_points.squad_view_cut && player_range_points.squad_view_cut(view);
}

void player_name_cell(AgentRecord* agent, i32 max_length, u32 account_name, u32 squad_fight, const StatsView* view)
{
    const char* first = shows_pinned_fight(agent, squad_fight) ? "*" : "";
    const char* second = range_marked(agent, squad_fight, view) ? "-" : "";
    char suffix[16] = "";
    // The leading space is added only with a marker, giving " *", " -" or " *-".
    if (*first || *second)
        snprintf(suffix, sizeof suffix, " %s%s", first, second);
    const char* name = account_name ? agent->account : agent->name;
    if (!name)
        name = "";
    if (account_name && name[0] == ':')
        name++;
    char cell[PLAYER_NAME_CELL_BYTES];
    player_name_text(cell, name, suffix, max_length);
    ImGui::TextUnformatted(cell);
}

// --- tooltip -----------------------------------------------------------------------

static ImVec4 table_colour(u32 table, u32 entry, f32 alpha)
{
    const f32* c = appearance_tables()->table[table] + entry * 4;
    return ImVec4(c[0], c[1], c[2], alpha);
}

static void duration(f32 seconds, char* out, u32 size)
{
    text_format_duration(seconds, out, size, 0, 0, 1);
}

// The time the agent's statistics view starts from: its first event, or the
// view's start while it has none.
static u64 view_origin(AgentRecord* agent)
{
    StatsView view = {};
    agent_stats_view(agent, &view, 0);
    BlockPoolWalk walk;
    const auto* first = view.events ? (const QueuedEvent*)block_pool_first(view.events, &walk) : nullptr;
    return first ? first->ev.time : view.start;
}

void player_tooltip(AgentRecord* agent, u32 account_name, u32 squad_fight, u32 normalized, u32 last_ms,
                    f32 combat_seconds)
{
    const char* other = account_name ? agent->name : agent->account;
    if (!other)
        other = "";
    // other is the account name when the cell shows the character, so the colon is stripped under
    // the opposite condition from player_name_cell.
    if (!account_name && other[0] == ':')
        other++;
    u32 profession = agent->profession < COLOURS_PROFESSION_COUNT ? agent->profession : 0;
    ImGui::PushStyleColor(ImGuiCol_Text, table_colour(COLOURS_PROFESSION_BAR, profession, 1.0f));
    ImGui::TextUnformatted(other);
    ImGui::PopStyleColor();

    const f32* grey = appearance_tables()->table[COLOURS_CORE] + CCOL_LGREY * 4;
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(grey[0], grey[1], grey[2], grey[3]));
    char a[64], b[64];
    duration(combat_seconds, a, sizeof a);
    ImGui::Text("%s: %s", string_table_text_or(686, "combat time"), a);
    if (normalized || squad_fight) {
        ImGui::SameLine();
        ImGui::Text("(%s)",
                    normalized ? string_table_text_or(1185, "normalized") : string_table_text_or(1160, "group"));
    }
    u64 start, end;
    if (chosen_range(agent, &start, &end)) {
        u64 origin = view_origin(agent);
        // The signed difference keeps a range start before the origin as a small negative time
        // instead of a huge one; 12500 from an origin of 10000 gives 2.5 seconds.
        duration((f32)((double)((i64)(start - origin)) / 1000.0), a, sizeof a);
        duration((f32)((double)((i64)(end - origin)) / 1000.0), b, sizeof b);
        ImGui::Text("%s: %s - %s", string_table_text_or(955, "range"), a, b);
    } else if (last_ms) {
        ImGui::Text("%s: %u", string_table_text_or(1165, "last ms"), last_ms);
    }
    auto* fight = (const AgentFightData*)agent->fight_history;
    // The .16 precision stops reading after 16 bytes, so these two texts need no terminator when
    // full.
    if (fight && fight->pinned)
        ImGui::Text("%s: %.16s (%.16s)", string_table_text_or(1158, "historical"), fight->pinned->duration,
                    fight->pinned->start_time);
    else
        ImGui::Text("%s: %s", string_table_text_or(1158, "historical"), string_table_text_or(1163, "current"));
    ImGui::PopStyleColor();
}
