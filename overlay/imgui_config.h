#pragma once
// Our settings for Dear ImGui, seen by every file that includes it. Its own
// file functions open paths with plain fopen, which cannot reach a folder
// whose name lies outside the ANSI code page; ours take the UTF-8 path ImGui
// keeps and open it as a wide one (overlay/imgui_files.cpp).
#define IMGUI_DISABLE_DEFAULT_FILE_FUNCTIONS
typedef void* ImFileHandle;
ImFileHandle ImFileOpen(const char* filename, const char* mode);
bool ImFileClose(ImFileHandle file);
unsigned long long ImFileGetSize(ImFileHandle file);
unsigned long long ImFileRead(void* data, unsigned long long size, unsigned long long count, ImFileHandle file);
unsigned long long ImFileWrite(const void* data, unsigned long long size, unsigned long long count, ImFileHandle file);
