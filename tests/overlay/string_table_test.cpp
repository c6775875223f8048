/*
 * Checks the table of interface texts from its built-in defaults through a translation file on
 * disk to a downloaded replacement. Each test starts from a fresh default table in the global main
 * state, and loading a file then overwrites just the ids the file names. The download itself is
 * replaced by a hook that records the address, and its completion is called directly with made-up
 * answers. A good answer is stored and loaded, while a bad one leaves the file alone and reloads
 * it. Warnings are checked in the log and, for the download, also in the message window's error
 * lines.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <imgui.h>
#include <set>
#include <string>
#include "foundation/heap.h"
#include "foundation/message_log.h"
#include "foundation/main_state.h"
#include "overlay/string_table.h"
#include "tests/overlay/addon_folder_fixture.h"
#include "tests/support/log_capture.h"

namespace {

// Every id that has a built-in text.
const char BUILTIN_IDS[] =
    "101-127, 133-154, 200, 205, 208, 226, 240, 290, 300, 313, 322, 340-342, 344, 346-375, 378-384, 390, 398, 418, "
    "422-423, 426-434, 436-439, 450-452, 454-459, 490-491, 493, 506-507, 522, 527, 531, 534, 536, 541-542, 544-549, "
    "590, 592, 610, 613-614, 630-643, 662-664, 666-672, 674-676, 678-682, 685-694, 696-699, 702-709, 713, 715-718, "
    "720-729, 731-733, 735-736, 739-760, 762-763, 765-779, 787-788, 791-794, 801-817, 819-848, 855-858, 860, 863-868, "
    "872-902, 904-923, 925-955, 958-968, 970-1014, 1016-1034, 1037, 1039-1048, 1051-1052, 1054-1059, 1064-1068, "
    "1075-1095, 1098-1110, 1112-1149, 1151-1158, 1160-1198";

// Expands the list of ids and ranges into a set. For "133-154, 200" strtoul reads 133 and stops at
// the dash, the second call reads 154, and all 22 ids go in. The next round starts at 200, which
// is a range of one.
std::set<u32> builtin_ids()
{
    std::set<u32> ids;
    const char* at = BUILTIN_IDS;
    // Each round has to begin at a digit. Only digits, dashes, commas and spaces may appear in the
    // list, since strtoul would not move past anything else and the loop would not end.
    while (*at) {
        char* end = nullptr;
        u32 first = strtoul(at, &end, 10), last = first;
        if (*end == '-')
            last = strtoul(end + 1, &end, 10);
        for (u32 id = first; id <= last; ++id)
            ids.insert(id);
        at = end;
        while (*at == ',' || *at == ' ')
            ++at;
    }
    return ids;
}

// A fresh table of built-in texts for each test.
void fresh_table()
{
    // The table belongs to the global main state, so texts loaded by an earlier test would still
    // be there. The pointer is cleared after the free so that the fill does not meet a freed
    // table.
    MainState* state = main_state_get();
    heap_free(state->text_table);
    state->text_table = nullptr;
    string_table_fill_defaults();
}

TEST(StringTableDefaults, EveryBuiltInIdHasItsTextAndNoOtherIdHasOne)
{
    fresh_table();
    std::set<u32> expected = builtin_ids();
    // Compares the list above with the constant before the table is walked. Adding a built-in text
    // means changing both, and the set ignores an id listed twice, so a duplicate shows up as a
    // wrong count.
    ASSERT_EQ(expected.size(), (size_t)STRING_TABLE_BUILTIN_COUNT);
    EXPECT_EQ(string_table_default_count, (u32)STRING_TABLE_BUILTIN_COUNT);
    char** table = main_state_get()->text_table;
    ASSERT_NE(table, nullptr);
    for (u32 id = 0; id < MAIN_TEXT_COUNT; ++id) {
        if (expected.count(id)) {
            ASSERT_NE(table[id], nullptr) << id;
            EXPECT_NE(table[id][0], 0) << id;
        } else {
            EXPECT_EQ(table[id], nullptr) << id;
        }
    }
    // In id order, each id once.
    for (u32 i = 1; i < string_table_default_count; ++i)
        EXPECT_LT(string_table_defaults[i - 1].id, string_table_defaults[i].id);
}

// Spot checks that the right text sits at the right id, which the test above cannot tell. Several
// texts contain real line breaks, while 890 ends with a backslash and an n as two visible
// characters.
TEST(StringTableDefaults, QuotedTextsAreExact)
{
    fresh_table();
    struct {
        u32 id;
        const char* text;
    } cases[] = {
        {101, "Gdn"},
        {127, "Ren"},
        {979, "Wbd"},
        {987, "Vin"},
        {200, "Self Stats"},
        {240, "Self Skills"},
        {300, "Area Stats"},
        {390, "Log"},
        {450, "Metrics"},
        {490, "Options"},
        {590, "Area Buffs"},
        {906, "Area Graphs"},
        {1041, "errors"},
        {456, "Build QDR"},
        {457, "Build ost"},
        {723, "Mem QDR"},
        {724, "Mem ost"},
        {682, "check for ostrel updates"},
        {812, "Custom font can be loaded by placing\nostrel_font.ttf in config folder.\nChanging size requires client restart"},
        {898, "Custom icons can be loaded by creating\nan \"icons\" folder in config, using\nnames 001.png to 009.png and "
              "e101, e102.png\nto e902.png for elite specializations"},
        {890, "@1: framerate\n@2: ping\n@3: map tick rate\n@4: ost tick rate\n\\n: newline"},
        {997, "Skip ost crash handler when game\nbuild matches client"},
        {834, "/s"},
        {1119, "%"},
        {1000, "add"},
        {920, "WvW"},
        {1166, "PvE"},
        {1140, "Counts finishing hit only"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(string_table_text(c.id), c.text) << c.id;
}

TEST(StringTableDefaults, LogChannelNamesInChannelOrder)
{
    fresh_table();
    // The array receives pointers to the names, and the position in it is the channel's number, so
    // the order is part of what is checked.
    const char* names[STRING_TABLE_LOG_CHANNEL_NAMES] = {};
    string_table_log_channel_names(names);
    EXPECT_STREQ(names[0], "combat local");
    EXPECT_STREQ(names[1], "combat area (self)");
    EXPECT_STREQ(names[2], "combat area (squad)");
    EXPECT_STREQ(names[3], "engine");
    EXPECT_STREQ(names[4], "extension");
}

TEST(StringTableDefaults, AccessorNeverGivesNull)
{
    // Four ways to have no text: ids 0 and 128 lie inside the table but are empty, MAIN_TEXT_COUNT
    // is the first id past its end, and the largest u32 would show a bound check that wraps or
    // turns negative.
    fresh_table();
    EXPECT_STREQ(string_table_text(0), "");
    EXPECT_STREQ(string_table_text(128), "");
    EXPECT_STREQ(string_table_text(MAIN_TEXT_COUNT), "");
    EXPECT_STREQ(string_table_text(0xFFFFFFFFu), "");
}

// ---- the translation file --------------------------------------------------

std::vector<std::wstring> download_urls;
// Stands in for starting a download. The address is copied, so the caller's buffer may go away
// after the call.
void record_download(const wchar_t* url)
{
    download_urls.push_back(url);
}

// Adds a log capture, a fresh table and the recording download hook to the temporary add-on
// folder. Tests write ostrel_lang.ini there and then load it or finish a download.
struct TranslationFile : AddonFolder {
    LogCapture log;
    void SetUp() override
    {
        AddonFolder::SetUp();
        // The message log is shared by the whole process and is constructed once, by the first
        // test that gets here. Its lines therefore stay from test to test, which is why the checks
        // look at the newest one.
        static bool constructed;
        if (!constructed)
            msglog_construct(msglog_get());
        constructed = true;
        ASSERT_TRUE(log_capture_open(&log, "string_table"));
        fresh_table();
        download_urls.clear();
        // With the hook in place a load that wants a download only adds to download_urls. The list
        // is emptied just before, so what a test finds there is its own.
        string_table_download_start = record_download;
        main_state_get()->settings.check_version3_lang = 1;
    }
    void TearDown() override
    {
        // Unhooks the recorder so that a load in a test without this fixture does not add to the
        // list.
        string_table_download_start = nullptr;
        log_capture_end(&log);
        AddonFolder::TearDown();
    }
    void write_lang(const std::wstring& text) { write_utf16(L"ostrel_lang.ini", text); }
    // Gives an empty string when there is no error line, so a comparison fails instead of reading
    // through null.
    std::string newest_error_line()
    {
        MessageLine* line = msglog_line_prev(msglog_get(), MSGLOG_ERRORS, nullptr, nullptr);
        return line ? line->text : "";
    }
};

TEST_F(TranslationFile, SetsNumberedKeysAndSkipsTheRest)
{
    write_lang(L"[other]\r\n205=not this section\r\n"
               L"[lang]\r\n"
               L"205=first^second\r\n"
               L"200=Eigene Werte \u00fc\u65e5\u672c\r\n"
               L"this line is no key\r\n"
               L"; 300=a comment\r\n"
               L"0=zero\r\n"
               L"url=\r\n"
               L"abc=letters\r\n"
               L"=no name\r\n"
               L"1199=x\r\n"
               L"99999999999=huge\r\n"
               L"1198=last\r\n"
               L"  \r\n");
    // Three lines count: 205, 200 and 1198. The same key in [other], the comment, the line without
    // an equals sign, the nameless and non-numeric keys, id 0 and the ids above 1198 do not.
    EXPECT_EQ(string_table_load_file(0), 3u);
    // A caret in the file stands for a line break, since a value in such a file cannot span lines.
    EXPECT_STREQ(string_table_text(205), "first\nsecond");
    EXPECT_STREQ(string_table_text(200), "Eigene Werte \xc3\xbc\xe6\x97\xa5\xe6\x9c\xac");
    EXPECT_STREQ(string_table_text(1198), "last");
    // Ids the file does not name keep their built-in texts.
    EXPECT_STREQ(string_table_text(300), "Area Stats");
    EXPECT_STREQ(string_table_text(101), "Gdn");
    EXPECT_EQ(main_state_get()->text_table[0], nullptr);
    std::string text = log_capture_text(&log);
    EXPECT_NE(text.find("warning: out-of-range string id: 1199 (x)"), std::string::npos) << text;
    // 99999999999 does not fit in 32 bits and is held at the largest value instead of wrapping
    // round to an id that might be valid.
    EXPECT_NE(text.find("warning: out-of-range string id: 4294967295 (huge)"), std::string::npos) << text;
    // The file has a url key, but an empty address starts no download.
    EXPECT_TRUE(download_urls.empty());
}

TEST_F(TranslationFile, LongValuesAreCutAndNoFileChangesNothing)
{
    // No file has been written yet, so nothing is set and 205 keeps its built-in text.
    EXPECT_EQ(string_table_load_file(0), 0u);
    EXPECT_STREQ(string_table_text(205), "damage");
    write_lang(L"[lang]\r\n208=" + std::wstring(1000, L'w') + L"\r\n");
    EXPECT_EQ(string_table_load_file(0), 1u);
    // One place of the value buffer goes to the terminator, so the longest text is one character
    // shorter than the constant.
    EXPECT_EQ(strlen(string_table_text(208)), (size_t)STRING_TABLE_VALUE_CHARS - 1);
}

TEST_F(TranslationFile, DownloadStartsOnlyAtTheFirstLoadWhenEnabledAndNamed)
{
    write_lang(L"[lang]\r\n205=a\r\nurl=https://example.invalid/\u00fc/lang.ini\r\n");
    // A download needs three things: the setting on, a first load (argument 0) and an address in
    // the file. The first call lacks the setting and the second is a reload, so only the third
    // adds an address.
    main_state_get()->settings.check_version3_lang = 0;
    string_table_load_file(0);
    EXPECT_TRUE(download_urls.empty());
    main_state_get()->settings.check_version3_lang = 1;
    string_table_load_file(1);
    EXPECT_TRUE(download_urls.empty());
    string_table_load_file(0);
    // Asserted before the first entry is read, as the list would be empty if the hook was not
    // called.
    ASSERT_EQ(download_urls.size(), 1u);
    EXPECT_EQ(download_urls[0], L"https://example.invalid/\u00fc/lang.ini");
    EXPECT_STREQ(string_table_text(205), "a"); // the key "url" is no text
}

// A text of the file that looks like a format is drawn as it is.
TEST_F(TranslationFile, FormatCharactersAreShownNotInterpreted)
{
    // If these texts were used as formats, %s and %n would make ImGui read arguments that were not
    // passed. The doubled percent sign in 1046 would also come out as one, so finding both signs
    // shows that the text was printed as it is.
    write_lang(L"[lang]\r\n205=%s%n%x\r\n1046=100%% %d^%s\r\n208=%p%n coloured\r\n");
    EXPECT_EQ(string_table_load_file(0), 3u);
    EXPECT_STREQ(string_table_text(205), "%s%n%x");

    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(800, 600);
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    // Asking for the pixels builds the font atlas. No renderer does it here, and NewFrame needs a
    // built atlas.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    // What is drawn is logged to the "clipboard", caught here.
    static std::string logged;
    // The callback is a plain function pointer, so the lambda cannot capture and the string it
    // fills has to be static. Each frame overwrites it, which leaves the text of the second frame
    // for the checks.
    io.SetClipboardTextFn = [](void*, const char* text) { logged = text; };
    // The tooltip sizes itself in its first frame and shows in the second.
    for (int frame = 0; frame < 2; ++frame) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(400, 300));
        ImGui::Begin("formats");
        ImGui::LogToClipboard();
        string_table_draw_text(205);
        const f32 grey[4] = {0.5f, 0.5f, 0.5f, 1.0f};
        string_table_draw_text_coloured(208, grey);
        string_table_draw_tooltip(1046);
        // This hands the gathered text to the clipboard callback, so everything to be checked has
        // to be drawn before it.
        ImGui::LogFinish();
        ImGui::End();
        ImGui::EndFrame();
    }
    ImGui::DestroyContext(context);
    EXPECT_NE(logged.find("%s%n%x"), std::string::npos) << logged;
    EXPECT_NE(logged.find("%p%n coloured"), std::string::npos) << logged;
    EXPECT_NE(logged.find("100%% %d"), std::string::npos) << logged;
    EXPECT_NE(logged.find("%s"), std::string::npos) << logged;
}

// ---- the download's completion ------------------------------------------------

TEST_F(TranslationFile, DownloadFailuresKeepTheFileAndReloadIt)
{
    // 205 is the only text in this file, which is why each refused download below returns 1 after
    // the reload.
    const std::wstring original = L"[lang]\r\n205=on disk\r\n";
    write_lang(original);
    const std::string before = read_bytes(L"ostrel_lang.ini");
    const u8 body[] = "[lang]\r\n205=downloaded\r\n";
    const u8 page[] = "<html><body>moved</body></html>\r\n";
    const u8 other[] = "[session]\r\n205=downloaded\r\n";
    const u8 empty[] = "[lang]\r\n\r\n[other]\r\n205=downloaded\r\n";
    // The fields of a download are the error code, the HTTP status, the body and its size. An
    // error code counts before the status, so the first case fails despite a 200 and a good body.
    // A good body does not rescue a 404 either. The last case has a [lang] section, but its only
    // key stands under another section.
    struct {
        TranslationDownload download;
        const char* line;
    } cases[] = {
        {{12029, 200, body, sizeof(body) - 1}, "failed to get translation update from server: error 12029 ("},
        {{0, 0, body, sizeof(body) - 1}, "failed to get translation update from server: invalid data or response"},
        {{0, 200, nullptr, 0}, "failed to get translation update from server: invalid data or response"},
        {{0, 404, nullptr, 0}, "failed to get translation update from server: HTTP response 404"},
        {{0, 404, body, sizeof(body) - 1}, "failed to get translation update from server: HTTP response 404"},
        // Answers with 200 that are no translation file.
        {{0, 200, page, sizeof(page) - 1}, "failed to get translation update from server: invalid data or response"},
        {{0, 200, other, sizeof(other) - 1}, "failed to get translation update from server: invalid data or response"},
        {{0, 200, empty, sizeof(empty) - 1}, "failed to get translation update from server: invalid data or response"},
    };
    for (const auto& c : cases) {
        // Puts a different text in memory, so that finding "on disk" afterwards proves the file
        // was read again and not merely left alone.
        main_state_get()->text_table[205] = const_cast<char*>("changed");
        EXPECT_EQ(string_table_update_done(&c.download), 1u) << c.line;
        EXPECT_STREQ(string_table_text(205), "on disk") << c.line;
        EXPECT_EQ(read_bytes(L"ostrel_lang.ini"), before) << c.line;
        EXPECT_NE(log_capture_text(&log).find(std::string("warning: ") + c.line), std::string::npos) << c.line;
        // Position 0 means that the line begins with the coloured warning tag. The log capture has
        // the same message with a plain tag.
        EXPECT_EQ(newest_error_line().find(std::string("<c=#FFFF60>warning</c>: ") + c.line), 0u)
            << newest_error_line();
    }
    // No temporary file may stay behind after the refused answers.
    EXPECT_EQ(GetFileAttributesW(file(L"ostrel_lang.ini.tmp").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(download_urls.empty());
}

TEST_F(TranslationFile, DownloadedFileReplacesTheOldOneAndIsLoaded)
{
    write_lang(L"[lang]\r\n205=on disk\r\n208=only here\r\nurl=https://example.invalid/lang.ini\r\n");
    // A UTF-16 body, as the file is stored.
    string_table_load_file(1);
    // The first character is the UTF-16 mark. Its hex escape ends at the bracket because that is
    // no hex digit; a letter from a to f there would be taken into the number.
    const std::wstring body = L"\xFEFF[lang]\r\n205=downloaded \u00fc^line\r\nurl=https://example.invalid/lang.ini\r\n";
    TranslationDownload download = {0, 200, (const u8*)body.data(), body.size() * sizeof(wchar_t)};
    EXPECT_EQ(string_table_update_done(&download), 1u);
    // The body is stored byte for byte, mark included, with no conversion on the way.
    EXPECT_EQ(read_bytes(L"ostrel_lang.ini"), std::string((const char*)body.data(), body.size() * sizeof(wchar_t)));
    EXPECT_STREQ(string_table_text(205), "downloaded \xc3\xbc\nline");
    EXPECT_STREQ(string_table_text(208), "only here"); // a reload replaces, it does not reset
    EXPECT_TRUE(download_urls.empty());                // and starts no further download
}

TEST_F(TranslationFile, FileThatCannotBeCreatedIsReportedWithItsPath)
{
    // A folder that already has the file's name makes creating the file fail, without any need to
    // change access rights.
    ASSERT_TRUE(CreateDirectoryW(file(L"ostrel_lang.ini").c_str(), nullptr));
    const u8 body[] = "[lang]\r\n205=downloaded\r\n";
    TranslationDownload download = {0, 200, body, sizeof(body) - 1};
    // Nothing could be stored or loaded, so the count is 0 and 205 keeps its built-in text instead
    // of the downloaded one.
    EXPECT_EQ(string_table_update_done(&download), 0u);
    EXPECT_STREQ(string_table_text(205), "damage");
    std::string text = log_capture_text(&log);
    // The path in UTF-8, as the folder's name has it.
    EXPECT_NE(text.find("warning: failed to create translation file \""), std::string::npos) << text;
    // The folder's name has characters from several scripts, so a path converted through an ANSI
    // code page would lose some of them and not match.
    EXPECT_NE(text.find("ostrel \xc3\xbc\xe6\x97\xa5\xe6\x9c\xac\xd0\x96 "), std::string::npos) << text;
    EXPECT_NE(text.find("\\ostrel_lang.ini\": error "), std::string::npos) << text;
    EXPECT_EQ(newest_error_line().find("<c=#FFFF60>warning</c>: failed to create translation file \""), 0u);
}

} // namespace
