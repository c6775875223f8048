#include "overlay/player_name.h"
#include <cstdio>
#include <cstring>
#include "combat/agent.h"
#include "combat/fight_history.h"
#include "combat/fight_state.h"
#include "foundation/text_format.h"
#include "imgui.h"

u32 (*player_range_chosen)(AgentRecord* agent, u32 squad_fight, const StatsView* view);

// Bytes of the whole characters of text that fit in limit bytes.
static u32 whole_chars_within(const char* text, u32 limit)
{
    u32 n = 0;
    while (text[n]) {
        u32 step = text_utf8_char_length(text + n);
        if (n + step > limit)
            break;
        n += step;
    }
    return n;
}

u32 player_name_text(char* out, const char* name, const char* suffix, i32 max_length)
{
    out[0] = 0;
    if (max_length < 0)
        return 0;
    u32 limit = max_length ? (u32)max_length : (u32)PLAYER_NAME_DEFAULT_LENGTH;
    u32 suffix_bytes = (u32)strlen(suffix);
    if (suffix_bytes > PLAYER_NAME_DEFAULT_LENGTH)
        suffix_bytes = 0;
    u32 chars = limit > suffix_bytes ? limit - suffix_bytes : 0;
    u32 bytes = text_utf8_prefix_bytes(name ? name : "", chars);
    if (bytes > PLAYER_NAME_DEFAULT_LENGTH - suffix_bytes)
        bytes = whole_chars_within(name, PLAYER_NAME_DEFAULT_LENGTH - suffix_bytes);
    memcpy(out, name, bytes);
    memcpy(out + bytes, suffix, suffix_bytes);
    out[bytes + suffix_bytes] = 0;
    return bytes + suffix_bytes;
}

static bool shows_pinned_fight(AgentRecord* agent, u32 squad_fight)
{
    if (fight_state_get()->history_selected)
        return true;
    auto* fight = (const AgentFightData*)agent->fight_history;
    return !squad_fight && fight && fight->pinned;
}

void player_name_cell(AgentRecord* agent, i32 max_length, u32 account_name, u32 squad_fight, const StatsView* view)
{
    const char* first = shows_pinned_fight(agent, squad_fight) ? "*" : "";
    const char* second = player_range_chosen && player_range_chosen(agent, squad_fight, view) ? "-" : "";
    char suffix[16] = "";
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
