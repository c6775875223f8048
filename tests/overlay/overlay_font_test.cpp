/*
 * Checks which font overlay_load_font chooses, the file in the addon folder or ImGui's built-in
 * one, and at what pixel size. Each test starts with a new ImGui context and no overlay font. A
 * test that wants the file writes it first; load() then stores the size setting, runs the loader
 * and builds the atlas. Tests with several cases make a new context for each, since an atlas keeps
 * the fonts added to it.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <imgui.h>
#include <string>
#include <vector>
#include "foundation/main_state.h"
#include "overlay/font.h"
#include "tests/overlay/addon_folder_fixture.h"
#include "tests/support/log_capture.h"

namespace {

// An ImGui context of the test's own; the font file, when a test wants one,
// is ImGui's own built-in font as a TrueType file.
struct OverlayFont : AddonFolder {
    ImGuiContext* context = nullptr;
    void SetUp() override
    {
        AddonFolder::SetUp();
        context = ImGui::CreateContext();
        main_state_get()->overlay_font = nullptr;
    }
    void TearDown() override
    {
        // The font belongs to the context's atlas, so the pointer is cleared before the context
        // takes the font with it.
        main_state_get()->overlay_font = nullptr;
        ImGui::DestroyContext(context);
        AddonFolder::TearDown();
    }
    void write_font_file()
    {
        // The atlas owns the unpacked font data, so the bytes have to be written while it is still
        // in scope.
        ImFontAtlas atlas;
        atlas.AddFontDefault();
        write_bytes(L"ostrel_font.ttf", atlas.ConfigData[0].FontData, (size_t)atlas.ConfigData[0].FontDataSize);
    }
    // Loads with `font_size` and builds the atlas as the renderer would.
    ImFont* load(u32 font_size)
    {
        main_state_get()->settings.font_size = font_size;
        overlay_load_font();
        ImFont* font = main_state_get()->overlay_font;
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        EXPECT_NE(pixels, nullptr);
        EXPECT_GT(width, 0);
        // 16384 is the largest side of a 2D texture in Direct3D 11.
        EXPECT_LE(width, 16384);
        EXPECT_LE(height, 16384);
        return font;
    }
};

TEST_F(OverlayFont, WithoutAFileTheBuiltInFontIsUsedAtTheSetSize)
{
    ImFont* font = load(3);
    ASSERT_NE(font, nullptr);
    // The built-in font keeps the size of 3; the minimum of 5 pixels applies to the font file
    // only.
    EXPECT_EQ(font->FontSize, 3.0f);
    EXPECT_STREQ(font->ConfigData->Name, "ProggyClean.ttf, dynamic");
    EXPECT_EQ(font->ConfigData->OversampleH, 1);
    EXPECT_TRUE(font->ConfigData->PixelSnapH);
}

TEST_F(OverlayFont, FileInANonAsciiFolderIsLoadedAtLeastFivePixels)
{
    write_font_file();
    ImFont* font = load(3);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->FontSize, 5.0f);
    EXPECT_STREQ(font->ConfigData->Name, "ostrel_font.ttf, 5px");
    // This lookup gives null for a missing glyph instead of the fallback, so it proves that the
    // file's own A was loaded.
    EXPECT_NE(font->FindGlyphNoFallback(L'A'), nullptr);
}

TEST_F(OverlayFont, AtlasSizeIsBoundedWhileTheSettingKeepsItsValue)
{
    struct {
        bool file;
        u32 font_size;
        f32 pixels;
    } cases[] = {{false, 64, 64}, {false, 65, 64}, {false, 100000, 64}, {true, 13, 13}, {true, 0xFFFFFFFFu, 64}};
    for (const auto& c : cases) {
        ImGui::DestroyContext(context);
        context = ImGui::CreateContext();
        // Removes the file of the case before; when there is none, the call simply fails.
        DeleteFileW(file(L"ostrel_font.ttf").c_str());
        if (c.file)
            write_font_file();
        ImFont* font = load(c.font_size);
        ASSERT_NE(font, nullptr) << c.font_size;
        // Sizes above 64 are loaded as 64, so 65 and 0xFFFFFFFF give the same font, while the
        // setting still reads as it was set.
        EXPECT_EQ(font->FontSize, c.pixels) << c.font_size;
        EXPECT_EQ(main_state_get()->settings.font_size, c.font_size);
    }
}

// Junk, a font cut short and an empty file: the built-in font, and a line
// that names the file for each file with content.
TEST_F(OverlayFont, DamagedFileFallsBackToTheBuiltInFont)
{
    ImFontAtlas source;
    source.AddFontDefault();
    const char* real = (const char*)source.ConfigData[0].FontData;
    // The lengths are given because font data contains zero bytes. The third entry keeps the
    // 12-byte TrueType header and follows it with 0xFF bytes, so the damage starts at the table
    // directory.
    std::vector<std::string> files = {std::string(4096, 'x'), std::string(real, 2000),
                                      std::string(real, 12) + std::string(64, '\xff'), std::string()};
    for (const std::string& bytes : files) {
        ImGui::DestroyContext(context);
        context = ImGui::CreateContext();
        LogCapture log;
        ASSERT_TRUE(log_capture_open(&log, "overlay_font"));
        write_bytes(L"ostrel_font.ttf", bytes.data(), bytes.size());
        ImFont* font = load(13);
        std::string text = log_capture_text(&log);
        // The capture is ended before the checks, so a failed ASSERT cannot leave it open.
        log_capture_end(&log);
        ASSERT_NE(font, nullptr) << bytes.size();
        EXPECT_STREQ(font->ConfigData->Name, "ProggyClean.ttf, dynamic") << bytes.size();
        if (!bytes.empty()) {
            EXPECT_NE(text.find("warning: font file \""), std::string::npos) << text;
            EXPECT_NE(text.find("\xc3\xbc\xe6\x97\xa5\xe6\x9c\xac\xd0\x96"), std::string::npos) << text;
        }
    }
}

} // namespace
