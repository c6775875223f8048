// Icons: the built-in PNGs of the add-on module, the "icons" folder's files
// that replace them, and images that are refused. Loaded onto a real
// Direct3D 11 device and read back from their textures.
#include <gtest/gtest.h>
#include <d3d11.h>
#include <zlib.h>
#include <string>
#include <vector>
#include "foundation/main_state.h"
#include "addon/module_attach.h"
#include "host/proxy_libraries.h"
#include "overlay/overlay_icons.h"
#include "tests/support/game_folder.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"
#include "tests/support/test_game_window.h"

namespace {

// Appends v with its most significant byte first, the order PNG uses for lengths, sizes and
// checksums: 0x00000102 becomes 00 00 01 02.
void put_u32(std::vector<u8>& out, u32 v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back((u8)(v >> shift));
}

// Writes one PNG chunk: length, kind, data, checksum. The length counts the data alone, while the
// checksum covers kind and data, which is why the two are joined in body first. kind must have at
// least four characters, and just four are copied.
void put_chunk(std::vector<u8>& out, const char* kind, const std::vector<u8>& data)
{
    put_u32(out, (u32)data.size());
    std::vector<u8> body(kind, kind + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put_u32(out, (u32)crc32(0, body.data(), (uInt)body.size()));
}

// A PNG of one colour: 8-bit RGB (colour type 2, 3 bytes a pixel) so that
// the loader must convert it.
std::vector<u8> rgb_png(u32 width, u32 height, u8 r, u8 g, u8 b)
{
    std::vector<u8> raw;
    for (u32 y = 0; y < height; y++) {
        // Each row opens with its filter byte, 0 for unfiltered, so the data takes height * (1 + 3
        // * width) bytes: 21 for an image 2 wide and 3 high.
        raw.push_back(0);
        for (u32 x = 0; x < width; x++)
            raw.insert(raw.end(), {r, g, b});
    }
    // compressBound gives the worst case; compress then puts the real size in packed_size. Without
    // the resize below, the unused tail would end up in the IDAT chunk.
    std::vector<u8> packed(compressBound((uLong)raw.size()));
    uLongf packed_size = (uLongf)packed.size();
    compress(packed.data(), &packed_size, raw.data(), (uLong)raw.size());
    packed.resize(packed_size);
    std::vector<u8> header;
    put_u32(header, width);
    put_u32(header, height);
    // Bit depth 8, colour type 2, then compression, filter and interlace methods 0. With the two
    // sizes this makes the 13 bytes IHDR must have.
    header.insert(header.end(), {8, 2, 0, 0, 0});
    std::vector<u8> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", packed);
    put_chunk(png, "IEND", {});
    return png;
}

// Takes the bytes by value, so the caller's image stays whole. A size above the current one would
// pad with zeros instead of cutting.
std::vector<u8> cut(std::vector<u8> bytes, size_t size)
{
    bytes.resize(size);
    return bytes;
}

// A texture's description and pixels copied to ordinary memory, four bytes a pixel with blue
// first. pixel() relies on the rows following each other without padding.
struct Texture {
    UINT width = 0, height = 0;
    DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
    std::vector<u8> bgra;
};

// The device, its context and the mapped module are made once and shared by the tests of the
// suite. MainState and own_module belong to the whole process, so SetUp points them at this
// fixture and TearDown takes that back.
struct Icons : testing::Test {
    static ID3D11Device* device;
    static ID3D11DeviceContext* context;
    static HMODULE addon;
    MainState* ms = main_state_get();
    HMODULE saved_module = own_module;
    TempGameFolder folder{L"icons"};
    std::wstring addon_folder;
    LogCapture log = {};

    static void SetUpTestSuite()
    {
        wchar_t path[MAX_PATH];
        // Loaded by its full system path, because another d3d11.dll lies beside this program and
        // the bare name could find that one.
        HMODULE d3d11 = proxy_system_library_path(L"d3d11.dll", path, MAX_PATH) ? LoadLibraryW(path) : nullptr;
        auto create = d3d11 ? (PFN_D3D11_CREATE_DEVICE)(void*)GetProcAddress(d3d11, "D3D11CreateDevice") : nullptr;
        if (create)
            create(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &device, nullptr,
                   &context);
        // The module's resources, as the module itself would find them. Mapped
        // after the device is made: while a device is being made, Wine's dxgi
        // calls into whatever module is named d3d11.dll.
        addon = LoadLibraryExW(beside_this_program(L"d3d11.dll").c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    }

    void SetUp() override
    {
        // Comes before anything is lent to MainState: a machine without a Direct3D 11 device skips
        // these tests instead of failing them.
        if (!device)
            GTEST_SKIP() << "no Direct3D 11 device";
        ASSERT_NE(addon, nullptr);
        ASSERT_TRUE(log_capture_open(&log, "overlay_icons"));
        own_module = addon;
        ms->device = device;
        // folder.path ends in a backslash, as the paths put_icon_file builds from it show; the
        // copy for MainState goes without it.
        addon_folder = folder.path.substr(0, folder.path.size() - 1);
        // MainState points into this string's own buffer, so addon_folder must not be changed or
        // destroyed until TearDown has cleared the pointer.
        ms->addon_folder = &addon_folder[0];
        ms->icon_table = nullptr;
    }
    void TearDown() override
    {
        own_module = saved_module;
        ms->device = nullptr;
        ms->addon_folder = nullptr;
        ms->icon_table = nullptr;
        log_capture_end(&log);
    }

    // Writes icons\<name>.png below the test's folder. CreateDirectoryW just fails when the folder
    // exists, and CREATE_ALWAYS replaces an earlier file, so one name can be used again with other
    // bytes. The name is widened character by character and must be ASCII.
    void put_icon_file(const char* name, const std::vector<u8>& bytes)
    {
        CreateDirectoryW((folder.path + L"icons").c_str(), nullptr);
        std::wstring path = folder.path + L"icons\\" + std::wstring(name, name + strlen(name)) + L".png";
        HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        WriteFile(f, bytes.data(), (DWORD)bytes.size(), &written, nullptr);
        CloseHandle(f);
    }

    // GetResource adds a reference that the Release below gives back; the view still holds its
    // own. The cast is right only for views of 2D textures.
    static Texture read(ID3D11ShaderResourceView* view)
    {
        Texture out;
        ID3D11Resource* resource = nullptr;
        view->GetResource(&resource);
        ID3D11Texture2D* texture = (ID3D11Texture2D*)resource;
        D3D11_TEXTURE2D_DESC desc;
        texture->GetDesc(&desc);
        out.width = desc.Width, out.height = desc.Height, out.format = desc.Format;
        out.bgra = texture_bytes(device, context, texture);
        resource->Release();
        return out;
    }
    // The pixel at x, y starts at byte (y * width + x) * 4: in an image 2 wide, pixel 1, 2 starts
    // at byte 20. Both coordinates must lie inside the image.
    static std::vector<u8> pixel(const Texture& t, UINT x, UINT y)
    {
        const u8* p = &t.bgra[((size_t)y * t.width + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
};
// Static storage starts as null, and SetUp takes a device that is still null as the sign that none
// could be made.
ID3D11Device* Icons::device;
ID3D11DeviceContext* Icons::context;
HMODULE Icons::addon;

// The 36 icons: file name, built-in resource id, table entry.
const struct {
    const char* name;
    // The ids have gaps (134, 138 and 150 do not occur) and the entries follow another order, so
    // neither can be computed from the name.
    u32 resource;
    u32 entry;
} expected_icons[] = {
    {"001", 133, 1}, {"e101", 144, 37}, {"e102", 154, 72}, {"e103", 163, 75},
    {"002", 135, 2}, {"e201", 145, 28}, {"e202", 155, 71}, {"e203", 164, 78},
    {"003", 136, 3}, {"e301", 146, 53}, {"e302", 156, 67}, {"e303", 165, 80},
    {"004", 137, 4}, {"e401", 147, 15}, {"e402", 157, 65}, {"e403", 166, 82},
    {"005", 139, 5}, {"e501", 148, 17}, {"e502", 158, 68}, {"e503", 167, 81},
    {"006", 140, 6}, {"e601", 149, 58}, {"e602", 159, 66}, {"e603", 168, 77},
    {"007", 141, 7}, {"e701", 151, 50}, {"e702", 160, 69}, {"e703", 169, 76},
    {"008", 142, 8}, {"e801", 152, 44}, {"e802", 161, 70}, {"e803", 170, 74},
    {"009", 143, 9}, {"e901", 153, 62}, {"e902", 162, 73}, {"e903", 171, 79},
};

TEST_F(Icons, TheTableHoldsTheBuiltInIconsAtTheirEntries)
{
    // The refused call must leave nothing behind: the table stays null and the next call, with a
    // real bound, succeeds.
    EXPECT_EQ(overlay_icons_make(ms, 0), 0u) << "no table before the elite bound is known";
    EXPECT_EQ(ms->icon_table, nullptr);
    ASSERT_EQ(overlay_icons_make(ms, 125), 1u);
    auto** table = (ID3D11ShaderResourceView**)ms->icon_table;
    // The whole table is compared, so an icon stored at a wrong entry shows up twice: once as
    // missing and once at a slot, such as 10, that must be null.
    std::vector<bool> expected(136, false);
    for (const auto& icon : expected_icons)
        expected[icon.entry] = true;
    for (u32 i = 0; i < 136; i++)
        EXPECT_EQ(table[i] != nullptr, expected[i]) << "entry " << i;
    // Each entry holds the image of its own resource.
    for (const auto& icon : expected_icons) {
        SCOPED_TRACE(icon.name);
        ASSERT_NE(table[icon.entry], nullptr);
        ID3D11ShaderResourceView* alone = nullptr;
        // No file has this name, so the loader falls back to the resource and gives the built-in
        // image to compare with.
        ASSERT_EQ(overlay_load_icon(ms, icon.resource, &alone, "no file of this name"), S_OK);
        Texture at_entry = read(table[icon.entry]), of_resource = read(alone);
        alone->Release();
        EXPECT_EQ(at_entry.width, of_resource.width);
        EXPECT_EQ(at_entry.height, of_resource.height);
        EXPECT_TRUE(at_entry.bgra == of_resource.bgra);
    }
    Texture first = read(table[1]);
    EXPECT_EQ(first.width, 32u);
    EXPECT_EQ(first.height, 32u);
    EXPECT_EQ(first.format, DXGI_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(pixel(first, 0, 0)[3], 0) << "transparent corner";
    // Bytes run blue, green, red, alpha, so this is red 0x3C, green 0x8D, blue 0xD8, opaque.
    EXPECT_EQ(pixel(first, 3, 16), (std::vector<u8>{0xD8, 0x8D, 0x3C, 0xFF})) << "profession 1's colour";
    EXPECT_EQ(log_capture_text(&log).find("error"), std::string::npos);
}

TEST_F(Icons, EachFileNameOfTheIconsFolderLandsAtItsEntry)
{
    for (u32 i = 0; i < sizeof expected_icons / sizeof expected_icons[0]; i++)
        put_icon_file(expected_icons[i].name, rgb_png(1, 1, (u8)(10 + i), (u8)(200 - i), 7));
    ASSERT_EQ(overlay_icons_make(ms, 125), 1u);
    auto** table = (ID3D11ShaderResourceView**)ms->icon_table;
    for (u32 i = 0; i < sizeof expected_icons / sizeof expected_icons[0]; i++) {
        SCOPED_TRACE(expected_icons[i].name);
        ASSERT_NE(table[expected_icons[i].entry], nullptr);
        Texture t = read(table[expected_icons[i].entry]);
        ASSERT_EQ(t.width, 1u);
        // Blue comes first and an opaque alpha is added: icon 3, written as 13, 197, 7, reads back
        // as 7, 197, 13, 255.
        EXPECT_EQ(pixel(t, 0, 0), (std::vector<u8>{7, (u8)(200 - i), (u8)(10 + i), 255}));
    }
}

TEST_F(Icons, AFileInTheIconsFolderReplacesThatIconOnlyAndIsConvertedToBgra)
{
    // Width and height differ so that a mix-up of the two is noticed; e402 belongs at entry 65.
    put_icon_file("e402", rgb_png(2, 3, 255, 0, 0));
    ASSERT_EQ(overlay_icons_make(ms, 125), 1u);
    auto** table = (ID3D11ShaderResourceView**)ms->icon_table;
    ASSERT_NE(table[65], nullptr);
    Texture replaced = read(table[65]);
    EXPECT_EQ(replaced.width, 2u);
    EXPECT_EQ(replaced.height, 3u);
    EXPECT_EQ(pixel(replaced, 1, 2), (std::vector<u8>{0, 0, 255, 255}));
    Texture other = read(table[15]); // e401, built in
    EXPECT_EQ(other.width, 32u);
}

TEST_F(Icons, ImagesThatCannotBeUsedAreRefusedWithTheirLine)
{
    struct Case {
        const char* what;
        std::vector<u8> bytes;
        const char* line; // null: accepted
    } cases[] = {
        {"512 x 512", rgb_png(512, 512, 1, 2, 3), nullptr},
        {"513 wide", rgb_png(513, 4, 1, 2, 3), "refused: larger than 512 x 512"},
        {"513 tall", rgb_png(4, 513, 1, 2, 3), "refused: larger than 512 x 512"},
        {"not a PNG", std::vector<u8>{'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'}, "refused: not a readable image"},
        {"cut short", cut(rgb_png(8, 8, 1, 2, 3), 40), "refused"},
    };
    // The accepted case must stay first: it expects no "e402" in the log, and the refusals after
    // it write that name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put_icon_file("e402", c.bytes);
        ID3D11ShaderResourceView* view = (ID3D11ShaderResourceView*)1;
        // 157 is the built-in image of e402, yet the refused cases expect null: a file that is
        // present but unusable does not fall back to the built-in icon.
        HRESULT hr = overlay_load_icon(ms, 157, &view, "e402");
        std::string text = log_capture_text(&log);
        if (!c.line) {
            EXPECT_EQ(hr, S_OK);
            ASSERT_NE(view, nullptr);
            EXPECT_EQ(read(view).width, 512u);
            view->Release();
            EXPECT_EQ(text.find("e402"), std::string::npos);
            continue;
        }
        EXPECT_TRUE(FAILED(hr));
        EXPECT_EQ(view, nullptr) << "a refused file gives no icon";
        std::string line = "error: icon " + std::string(addon_folder.begin(), addon_folder.end()) +
                           "\\icons\\e402.png " + c.line;
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }
}

TEST_F(Icons, AnIconNeitherInTheFolderNorBuiltInIsNullWithoutALine)
{
    // A pointer that is not null beforehand proves that the loader itself writes the null.
    ID3D11ShaderResourceView* view = (ID3D11ShaderResourceView*)1;
    EXPECT_TRUE(FAILED(overlay_load_icon(ms, 0, &view, "e402")));
    EXPECT_EQ(view, nullptr);
    view = (ID3D11ShaderResourceView*)1;
    EXPECT_TRUE(FAILED(overlay_load_icon(ms, 999, &view, "nothing")));
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(log_capture_text(&log).find("error"), std::string::npos);
}

} // namespace
