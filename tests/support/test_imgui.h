#pragma once
#include "imgui.h"

// ImGui ready for frames without a device: the display of this size, no
// settings file, and the font atlas built (a frame cannot begin without it).
void test_imgui_prepare(ImVec2 display);
// A new context, made current and prepared so.
ImGuiContext* test_imgui_context(ImVec2 display);
