// The options window inside the simulated game, worked with the mouse and
// keys the input script posts to the game's window: every tab drawn, a
// setting changed in the window saved at the game's exit and read at the
// next start, a hotkey captured and then acting, a key pressed after the
// window closed never becoming a binding, the example extension's page, a
// colour table reset and a style field typed out of range.
//
// The window is placed at (10, 10) by the toolkit's layout file and drawn in
// the built-in font (7 pixels a character, 16 a row), so the controls sit
// at fixed points of the picture. Each run's frames are its wait.
//
// The pictures of every tab are left in "options_pictures" beside this
// test program.
#include <gtest/gtest.h>
#include <windows.h>
#include <cstdlib>
#include <string>
#include <vector>
#include "foundation/types.h"
#include "tests/support/game_folder.h"
#include "tests/support/picture.h"
#include "tests/support/test_support.h"

namespace {

// Pixels of the region the overlay covered (not the game's clear colour);
// -1 when the region lies outside.
int covered(const Picture& p, Region r)
{
    return count(p, r, [](const u8* px) { return !is_game_background(px); });
}

// Text pixels (white or light grey) of the region.
int bright(const Picture& p, Region r)
{
    return count(p, r, [](const u8* px) { return px[0] > 150 && px[1] > 150 && px[2] > 150; });
}

// Pixels of the region that differ between two pictures of the same size.
int differing(const Picture& a, const Picture& b, Region r)
{
    if (!a.width || a.width != b.width || a.height != b.height || r.x + r.w > a.width || r.y + r.h > a.height)
        return -1;
    int n = 0;
    for (u32 y = r.y; y < r.y + r.h; y++)
        for (u32 x = r.x; x < r.x + r.w; x++)
            n += memcmp(a.at(x, y), b.at(x, y), 3) != 0;
    return n;
}

// The value of `key=` in the settings file's lines; "" when absent.
std::string value_of(const std::vector<std::string>& lines, const std::string& key)
{
    for (const std::string& line : lines)
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return "";
}

// What the player does, as input-script options.
struct Input {
    std::wstring script;
    u32 frame = 60; // the overlay draws well before this
    static std::wstring number(u32 v) { return std::to_wstring(v); }
    void send(u32 at, u32 message, u32 wparam, u32 lparam)
    {
        script += L" --send " + number(at) + L":" + number(message) + L":" + number(wparam) + L":" + number(lparam);
    }
    // Move there, press and release the left button, a few frames apart.
    Input& click(u32 x, u32 y)
    {
        u32 at = y << 16 | x;
        send(frame, WM_MOUSEMOVE, 0, at);
        send(frame + 3, WM_LBUTTONDOWN, MK_LBUTTON, at);
        send(frame + 6, WM_LBUTTONUP, 0, at);
        frame += 12;
        return *this;
    }
    Input& key(u32 virtual_key)
    {
        send(frame, WM_KEYDOWN, virtual_key, 1);
        send(frame + 3, WM_KEYUP, virtual_key, 0xC0000001u);
        frame += 8;
        return *this;
    }
    Input& text(u32 character)
    {
        send(frame, WM_CHAR, character, 1);
        frame += 4;
        return *this;
    }
    Input& wait(u32 frames)
    {
        frame += frames;
        return *this;
    }
};

// Where the controls are, with the window at (10, 10).
const u32 tab_row = 46;
struct TabPlace {
    const char* name;
    u32 x; // on the tab's label
};
const TabPlace tabs_plain[] = {
    {"interface", 50}, {"logging", 119}, {"extras", 179}, {"appearance", 249}, {"about", 316},
};
// The Extensions tab comes before About.
const u32 extensions_tab_x = 330;
const u32 about_tab_with_extensions_x = 407;
// The body below the tab bar.
const Region body = {14, 60, 500, 200};

const std::string window_layout = "[Window][###options]\r\nPos=10,10\r\nCollapsed=0\r\n";
// Windows drawn whatever the game's state; hotkeys need no modifier.
const std::string base_settings = "[session]\r\nalways_draw_windows=1\r\n"
                                  "[keys]\r\nglobal_mod1=0\r\nglobal_mod2=0\r\n";
// The advanced style switch on (params bytes 4-7).
const std::string advanced_style = "[panel_options]\r\nvisible=1\r\nparams=AAAAAAEAAAAAAAAA\r\n";

struct Game {
    TempGameFolder folder;
    bool with_example = false;
    explicit Game(const wchar_t* tag) : folder(tag) {}
    std::wstring addon(const wchar_t* name) const { return folder.addon_file(name); }
    // Runs the game to its end; the picture of its last frame.
    Picture run(const std::string& settings, const Input& input, u32 frames)
    {
        EXPECT_TRUE(folder.add_game());
        if (with_example) {
            CreateDirectoryW((folder.path + L"ostrel_example").c_str(), nullptr);
            EXPECT_TRUE(folder.add(L"ostrel_example.dll", L"ostrel_example.dll"));
            EXPECT_TRUE(folder.add(L"ostrel_example_helper.dll", L"ostrel_example\\ostrel_example_helper.dll"));
        }
        EXPECT_TRUE(folder.write_settings(settings, window_layout));
        std::wstring shot = folder.path + L"last.png";
        int code = folder.run_game(L"--frames " + std::to_wstring(frames) + input.script + L" --shot \"" + shot + L"\"");
        EXPECT_EQ(code, 0);
        return read_picture(shot);
    }
    std::vector<std::string> settings_after() const { return read_lines(addon(L"ostrel.ini")); }
    // The file's text as the next run's settings.
    std::string settings_text() const
    {
        std::string all;
        for (const std::string& line : settings_after())
            all += line + "\r\n";
        return all;
    }
    void keep_picture(const wchar_t* name) const
    {
        std::wstring folder_out = beside_this_program(L"options_pictures");
        CreateDirectoryW(folder_out.c_str(), nullptr);
        CopyFileW((folder.path + L"last.png").c_str(), (folder_out + L"\\" + name + L".png").c_str(), FALSE);
    }
};

std::wstring wide(const char* s)
{
    return std::wstring(s, s + strlen(s));
}

TEST(SimOptions, EveryTabIsDrawn)
{
    std::vector<Picture> pictures;
    for (const TabPlace& t : tabs_plain) {
        SCOPED_TRACE(t.name);
        Game game(L"sim_options_tab");
        Input input;
        input.click(t.x, tab_row).wait(20);
        Picture p = game.run(base_settings, input, input.frame + 10);
        ASSERT_EQ(p.width, 800u);
        EXPECT_GT(bright(p, body), 400) << "the tab's controls and texts";
        game.keep_picture(wide(t.name).c_str());
        pictures.push_back(p);
    }
    for (size_t a = 0; a < pictures.size(); a++)
        for (size_t b = a + 1; b < pictures.size(); b++)
            EXPECT_GT(differing(pictures[a], pictures[b], body), 500) << tabs_plain[a].name << " and " << tabs_plain[b].name;
}

// The Extras tab's first checkbox, "suppress combat floating text".
const u32 extras_x = 179, combat_text_x = 24, combat_text_y = 86;

TEST(SimOptions, ASettingChangedInTheWindowIsSavedAndReadAtTheNextStart)
{
    Game first(L"sim_options_setting");
    Input input;
    input.click(extras_x, tab_row).click(combat_text_x, combat_text_y).wait(10);
    first.run(base_settings, input, input.frame + 10);
    EXPECT_EQ(value_of(first.settings_after(), "no_obl_combattext"), "1") << "saved at the game's exit";

    // The next start reads it: the same click turns it off again.
    Game second(L"sim_options_setting_next");
    second.run(first.settings_text(), input, input.frame + 10);
    EXPECT_EQ(value_of(second.settings_after(), "no_obl_combattext"), "0");
}

// The capture fields of the Keys column, one row every 16 pixels.
const u32 key_field_x = 413, buffs1_row_y = 290, metrics_row_y = 402;

TEST(SimOptions, AHotkeyIsCapturedAndActsButAKeyAfterTheWindowClosedIsNoBinding)
{
    Game game(L"sim_options_keys");
    Input input;
    input.click(key_field_x, metrics_row_y).key('K').wait(6);
    input.key(VK_ESCAPE).wait(6); // closes the options window, the field still active in its last frame
    input.key('K').wait(6);       // the new binding: the metrics window opens
    input.key('T').wait(6);       // the options window again
    input.click(key_field_x, buffs1_row_y).wait(20);
    input.key(VK_ESCAPE).wait(6);
    game.run(base_settings, input, input.frame + 10);
    std::vector<std::string> saved = game.settings_after();
    EXPECT_EQ(value_of(saved, "global_metrics"), "75");
    EXPECT_EQ(value_of(saved, "global_buffs1e"), "0") << "the key pressed after the close is no binding";
    std::vector<std::string> metrics;
    bool in_metrics = false;
    for (const std::string& line : saved) {
        if (line.rfind("[", 0) == 0)
            in_metrics = line == "[panel_metrics]";
        else if (in_metrics)
            metrics.push_back(line);
    }
    EXPECT_EQ(value_of(metrics, "visible"), "1") << "the captured key opened the metrics window";
}

TEST(SimOptions, TheExampleExtensionsPageIsDrawnInTheExtensionsTab)
{
    Game game(L"sim_options_extension");
    game.with_example = true;
    Input input;
    input.wait(40).click(extensions_tab_x, tab_row).wait(20);
    Picture page = game.run(base_settings, input, input.frame + 10);
    ASSERT_EQ(page.width, 800u);
    game.keep_picture(L"extensions");
    std::vector<std::string> got = read_lines(game.folder.path + L"ostrel_example.txt");
    EXPECT_NE(find_line(got, "options tab"), -1) << "its page was asked for";
    EXPECT_NE(find_line(got, "options windows: squad"), -1) << "the Interface tab asked it for its window entries";

    Game about(L"sim_options_extension_about");
    about.with_example = true;
    Input about_input;
    about_input.wait(40).click(about_tab_with_extensions_x, tab_row).wait(20);
    Picture listed = about.run(base_settings, about_input, about_input.frame + 10);
    ASSERT_EQ(listed.width, 800u);
    EXPECT_GT(differing(page, listed, body), 500) << "the page differs from the About page";
}

// The Appearance tab with the advanced switch on: its sub-tab row, the Basic
// sub-tab's rows and reset button, the Style sub-tab's fields.
const u32 appearance_x = 249, sub_tab_row = 211, basic_x = 127, reset_x = 92, reset_y = 431;
const u32 min_size_x = 30, min_size_y = 428, alpha_x = 50, alpha_y = 332;

// The core colour table with its first colour (CCOL_TRANSPARENT, stored as
// 1, 1, 1, 0) made 0, 0, 0, 0; the rest as the defaults.
const std::string default_core_start = "AACAPwAAgD8AAIA/";
const std::string core_colours_rest =
    "AAAAAAAAgD8AAIA/AACAPwAAgD/NzEw/zcxMP+F6VD8AAIA/16MwP2ZmJj/D9Sg/AACAPwAAgD8AAIA/XI/CPgAAgD9cj8I+AACAP1yPwj4AAIA/"
    "AACAP1yPwj5cj8I+AACAP1yPwj4AAIA/AACAPwAAgD8AAAA/16PwPo/C9T4AAIA/AACAPq5HYT4fhWs+AACAPw==";
const std::string changed_core = "AAAAAAAAAAAAAAAA" + core_colours_rest;

TEST(SimOptions, TheResetButtonPutsAChangedColourTableBack)
{
    const std::string settings = "[session]\r\nalways_draw_windows=1\r\nappearance_ost_colours=" + changed_core +
                                 "\r\n[keys]\r\nglobal_mod1=0\r\nglobal_mod2=0\r\n" + advanced_style;
    Game kept(L"sim_options_colours_kept");
    Input look;
    look.click(appearance_x, tab_row).click(basic_x, sub_tab_row).wait(10);
    kept.run(settings, look, look.frame + 10);
    EXPECT_EQ(value_of(kept.settings_after(), "appearance_ost_colours"), changed_core) << "the stored colour is used";
    kept.keep_picture(L"appearance_basic");

    Game reset(L"sim_options_colours_reset");
    Input input = look;
    input.click(reset_x, reset_y).wait(10);
    reset.run(settings, input, input.frame + 10);
    EXPECT_EQ(value_of(reset.settings_after(), "appearance_ost_colours"), default_core_start + core_colours_rest);
}

// Little-endian f32 at a byte offset of a base64 text's bytes.
f32 stored_float(const std::string& base64, u32 offset)
{
    std::vector<u8> bytes;
    u32 bits = 0, count = 0;
    for (char c : base64) {
        const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* at = strchr(digits, c);
        if (!at || !c)
            break;
        bits = bits << 6 | (u32)(at - digits);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back((u8)(bits >> count));
        }
    }
    f32 v = -1;
    if (bytes.size() >= offset + 4)
        memcpy(&v, &bytes[offset], 4);
    return v;
}

TEST(SimOptions, AStyleFieldTypedOutOfRangeIsBroughtBackAndTheWindowStaysUsable)
{
    Game game(L"sim_options_style");
    Input input;
    input.click(appearance_x, tab_row).wait(6);
    input.click(min_size_x, min_size_y).text('0').key(VK_RETURN).wait(6);
    input.click(alpha_x, alpha_y).text('0').key(VK_RETURN).wait(10);
    // Still worked with afterwards: the Basic sub-tab opens.
    input.click(basic_x, sub_tab_row).wait(10);
    Picture after = game.run(base_settings + advanced_style, input, input.frame + 10);
    ASSERT_EQ(after.width, 800u);
    // Drawn at a quarter of its opacity, over the whole of its place.
    EXPECT_EQ(covered(after, {14, 260, 200, 160}), 200 * 160) << "the window is still there";
    std::string style = value_of(game.settings_after(), "appearance_imgui_style180");
    ASSERT_FALSE(style.empty());
    // The stored layout: Alpha at 0, WindowMinSize at 20.
    EXPECT_GE(stored_float(style, 0), 0.25f);
    EXPECT_GE(stored_float(style, 20), 1.0f);
}

TEST(SimOptions, TheStyleSubTabIsDrawn)
{
    Game game(L"sim_options_style_tab");
    Input input;
    input.click(appearance_x, tab_row).wait(10);
    Picture p = game.run(base_settings + advanced_style, input, input.frame + 10);
    ASSERT_EQ(p.width, 800u);
    EXPECT_GT(bright(p, {14, 250, 300, 300}), 1000) << "the style fields";
    game.keep_picture(L"appearance_style");
}

} // namespace
