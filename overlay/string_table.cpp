// The StringTable's built-in texts and its accessors. The translation file is
// read in translation_file.cpp.
#include "overlay/string_table.h"
#include <imgui.h>
#include "foundation/heap.h"
#include "foundation/main_state.h"

static_assert(STRING_TABLE_LAST_ID + 1 == MAIN_TEXT_COUNT, "one entry per text id");

void string_table_fill_defaults()
{
    MainState* state = main_state_get();
    if (!state->text_table)
        state->text_table = (char**)heap_alloc(sizeof(char*) * MAIN_TEXT_COUNT);
    if (!state->text_table)
        return;
    for (u32 i = 0; i < string_table_default_count; ++i) {
        const StringTableDefault& entry = string_table_defaults[i];
        // Built-in texts are never written through: the table holds them as
        // plain pointers beside the heap texts of the translation file.
        state->text_table[entry.id] = const_cast<char*>(entry.text);
    }
}

const char* string_table_text_or(u32 id, const char* fallback)
{
    char** table = main_state_get()->text_table;
    if (!table || id >= MAIN_TEXT_COUNT)
        return fallback;
    const char* text = __atomic_load_n(&table[id], __ATOMIC_ACQUIRE);
    return text ? text : fallback;
}

const char* string_table_text(u32 id)
{
    return string_table_text_or(id, "");
}

void string_table_log_channel_names(const char* names[STRING_TABLE_LOG_CHANNEL_NAMES])
{
    static const u16 ids[STRING_TABLE_LOG_CHANNEL_NAMES] = {802, 803, 804, 805, 884};
    for (u32 i = 0; i < STRING_TABLE_LOG_CHANNEL_NAMES; ++i)
        names[i] = string_table_text(ids[i]);
}

void string_table_draw_text(u32 id)
{
    ImGui::TextUnformatted(string_table_text(id));
}

void string_table_draw_text_coloured(u32 id, const f32 colour[4])
{
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(colour[0], colour[1], colour[2], colour[3]));
    ImGui::TextUnformatted(string_table_text(id));
    ImGui::PopStyleColor();
}

void string_table_draw_tooltip(u32 id)
{
    ImGui::SetTooltip("%s", string_table_text(id));
}
