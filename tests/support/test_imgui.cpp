/*
 * Readies ImGui for frames without a renderer; asking for the atlas pixels is what builds the
 * fonts.
 */
#include "tests/support/test_imgui.h"

void test_imgui_prepare(ImVec2 display)
{
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = display;
    io.IniFilename = nullptr;
    unsigned char* pixels;
    int w, h;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
}

ImGuiContext* test_imgui_context(ImVec2 display)
{
    ImGuiContext* context = ImGui::CreateContext();
    test_imgui_prepare(display);
    return context;
}
