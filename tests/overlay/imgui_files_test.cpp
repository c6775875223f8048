// Dear ImGui's layout file in a folder whose name the ANSI code page cannot
// hold: saved and read back through the wide-path file functions.
#include <gtest/gtest.h>
#include <windows.h>
#include <string>
#include "imgui.h"

namespace {

// Passing -1 makes the conversion include the terminator, so the buffer can be read as a C string.
// A failed conversion, such as a path that needs more than 1024 bytes, gives an empty string.
std::string utf8(const std::wstring& wide)
{
    char out[1024];
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, out, sizeof(out), nullptr, nullptr);
    return n > 0 ? std::string(out) : std::string();
}

TEST(ImGuiFiles, TheLayoutFileRoundTripsInANonAsciiFolder)
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring folder = std::wstring(temp) + L"ostrel_戦闘_Kämpfe_" + std::to_wstring(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    std::wstring file = folder + L"\\ostrel_imgui.ini";
    std::string path = utf8(file);

    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Turns off ImGui's automatic loading and saving, so that the explicit calls below are the
    // only ones that touch a layout file.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(800, 600);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // Without a renderer the test must build the font atlas itself, which NewFrame requires.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(123, 45));
    ImGui::Begin("layout probe");
    ImGui::End();
    ImGui::Render();
    ImGui::SaveIniSettingsToDisk(path.c_str());
    ImGui::DestroyContext();

    EXPECT_NE(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES) << "the layout file was not written";

    // A new context knows no windows, so the position found below can only have come from the
    // file.
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::LoadIniSettingsFromDisk(path.c_str());
    size_t size = 0;
    const char* text = ImGui::SaveIniSettingsToMemory(&size);
    // Copied because the text belongs to the context destroyed next.
    std::string saved(text, size);
    ImGui::DestroyContext();
    EXPECT_NE(saved.find("[Window][layout probe]"), std::string::npos) << saved;
    EXPECT_NE(saved.find("Pos=123,45"), std::string::npos) << saved;

    DeleteFileW(file.c_str());
    RemoveDirectoryW(folder.c_str());
}

} // namespace
