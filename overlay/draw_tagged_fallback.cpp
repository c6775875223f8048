// Stands in for the drawing helpers' tagged text until they are built in:
// the text as it is, wrapped.
#include "imgui.h"
#include "overlay/draw_helpers.h"

void draw_tagged_text(const char* text, u32)
{
    ImGui::TextWrapped("%s", text);
}
