#pragma once
// The Dear ImGui context of the overlay, made at start-up: its memory comes
// from the counted heap, its keys are the Windows virtual-key codes and its
// layout file is ostrel_imgui.ini in the add-on folder.
struct MainState;

void imgui_context_create(MainState* ms);
// Writes the layout to imgui_ini_path; nothing without a context.
void imgui_context_save_layout(MainState* ms);
