/*
 * Sets up the Dear ImGui context and writes its window layout to disk on request. Creation runs in
 * a fixed order: allocator, context, then key map, style and layout path, because those last three
 * live inside the context. Both entry points take the layout path from MainState.
 */
#include "overlay/imgui_context.h"
#include <windows.h>
#include "foundation/heap.h"
#include "foundation/main_state.h"
#include "imgui.h"

static void* imgui_heap_alloc(size_t size, void*)
{
    return heap_alloc(size);
}

static void imgui_heap_free(void* block, void*)
{
    if (block)
        heap_free(block);
}

struct KeyMapping {
    ImGuiKey key;
    int virtual_key;
};

static const KeyMapping key_map[] = {
    {ImGuiKey_Tab, VK_TAB},       {ImGuiKey_LeftArrow, VK_LEFT}, {ImGuiKey_RightArrow, VK_RIGHT},
    {ImGuiKey_UpArrow, VK_UP},    {ImGuiKey_DownArrow, VK_DOWN}, {ImGuiKey_PageUp, VK_PRIOR},
    {ImGuiKey_PageDown, VK_NEXT}, {ImGuiKey_Home, VK_HOME},      {ImGuiKey_End, VK_END},
    {ImGuiKey_Delete, VK_DELETE}, {ImGuiKey_Backspace, VK_BACK}, {ImGuiKey_Enter, VK_RETURN},
    {ImGuiKey_Escape, VK_ESCAPE}, {ImGuiKey_A, 'A'},             {ImGuiKey_C, 'C'},
    {ImGuiKey_V, 'V'},            {ImGuiKey_X, 'X'},             {ImGuiKey_Y, 'Y'},
    {ImGuiKey_Z, 'Z'},
};

void imgui_context_create(MainState* ms)
{
    // The allocator comes first: a context made by the default allocator
    // would later be handed to heap_free.
    ImGui::SetAllocatorFunctions(imgui_heap_alloc, imgui_heap_free, nullptr);
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // ImGui looks up a key's state at the index stored here, so key states must be recorded under
    // virtual-key codes.
    for (const KeyMapping& m : key_map)
        io.KeyMap[m.key] = m.virtual_key;
    ImGui::StyleColorsClassic();
    // ImGui keeps this pointer without copying the text, so the path must outlive the context.
    io.IniFilename = ms->imgui_ini_path;
}

void imgui_context_save_layout(MainState* ms)
{
    if (ImGui::GetCurrentContext() && ms->imgui_ini_path)
        ImGui::SaveIniSettingsToDisk(ms->imgui_ini_path);
}
