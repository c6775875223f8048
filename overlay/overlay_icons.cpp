// Icons of the professions and elite specialisations.
//   table      names, resource ids and table entries of the 36 icons
//   bytes      the PNG from the "icons" folder or from the module
//   decode     WIC: PNG to 32-bit BGRA pixels
//   texture    pixels to a shader-resource view
//   loading    overlay_load_icon and the table
#include "overlay/overlay_icons.h"
#include <d3d11.h>
#include <wincodec.h>
#include <cstdio>
#include <cstring>
#include "foundation/heap.h"
#include "foundation/log_file.h"
#include "foundation/main_state.h"
#include "host/module_records.h"

// --- table -------------------------------------------------------------------------

const IconEntry icon_entries[ICON_COUNT] = {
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

// --- bytes -------------------------------------------------------------------------

struct IconBytes {
    // Points either into owned or at the module's resource data, so it is never freed itself. Null
    // after a file was opened but could not be read.
    const u8* bytes;
    u32 size;
    u8* owned; // heap copy of a file, else null
    wchar_t origin[MAX_PATH + 64]; // for error lines
};

enum { ICON_FILE_MAX_BYTES = 16 * 1024 * 1024 };

// The result tells whether the file could be opened, not whether it was read. A failed read still
// returns true, with bytes null and size 0, which overlay_load_icon reports instead of falling
// back to the built-in icon.
static bool read_icon_file(const wchar_t* path, IconBytes* out)
{
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size = {};
    // An empty file or one above 16 MiB counts as unreadable. The limit also keeps the size within
    // the DWORD that ReadFile takes.
    bool ok = GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart <= ICON_FILE_MAX_BYTES;
    if (ok) {
        out->owned = (u8*)heap_alloc((u64)size.QuadPart);
        DWORD got = 0;
        // A short read is a failure too, so the decoder does not get a partly filled block.
        ok = ReadFile(file, out->owned, (DWORD)size.QuadPart, &got, nullptr) && got == (DWORD)size.QuadPart;
        out->bytes = out->owned;
        out->size = got;
    }
    CloseHandle(file);
    if (!ok) {
        // A file that is there but unreadable still takes the icon's place.
        out->bytes = nullptr;
        out->size = 0;
    }
    return true;
}

static bool find_icon_resource(u32 resource_id, IconBytes* out)
{
    // Each step passes null on to the next, so a missing module handle or resource ends as null
    // bytes and size 0.
    HRSRC found = own_module ? FindResourceW(own_module, MAKEINTRESOURCEW(resource_id), L"PNG") : nullptr;
    HGLOBAL loaded = found ? LoadResource(own_module, found) : nullptr;
    // Resource data stays mapped as long as the module is loaded and needs no release, so owned is
    // left null here.
    out->bytes = loaded ? (const u8*)LockResource(loaded) : nullptr;
    out->size = found ? SizeofResource(own_module, found) : 0;
    return out->bytes && out->size;
}

// False when neither the folder nor the module has the icon.
static bool icon_bytes(MainState* ms, u32 resource_id, const char* name, IconBytes* out)
{
    if (ms->addon_folder && name) {
        // _snwprintf writes no terminating zero when the text fills the limit. The limit is one
        // below the array's length, so the last element keeps the zero that overlay_load_icon put
        // there. The name "e101" gives icons\e101.png under the add-on folder.
        _snwprintf(out->origin, MAX_PATH + 63, L"%ls\\icons\\%hs.png", ms->addon_folder, name);
        if (read_icon_file(out->origin, out))
            return true;
    }
    // Resource id 0 means that there is no built-in icon to fall back to.
    if (!resource_id)
        return false;
    _snwprintf(out->origin, MAX_PATH + 63, L"built-in icon %u", resource_id);
    return find_icon_resource(resource_id, out);
}

// --- decode ------------------------------------------------------------------------

struct IconPixels {
    // Passes to the caller on success, who frees it once the texture is made.
    u8* bgra; // width * height * 4, heap
    u32 width, height;
};

static IWICImagingFactory* imaging_factory()
{
    IWICImagingFactory* factory = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory));
    // Creating the factory needs COM on the calling thread. When the thread has none, it is
    // initialised as a single-threaded apartment and the creation tried once more; other errors
    // are not retried.
    if (hr == CO_E_NOTINITIALIZED && SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
        hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory));
    return SUCCEEDED(hr) ? factory : nullptr;
}

// Accepts null, so decode_icon can release all its objects the same way wherever its chain of
// steps stopped.
template <typename T>
static void release(T*& object)
{
    if (object)
        object->Release();
    object = nullptr;
}

// Any pixel format the decoder gives is converted, so that the texture
// always reads exactly width * height * 4 bytes of BGRA.
static const char* decode_icon(IWICImagingFactory* factory, const IconBytes& in, IconPixels* out)
{
    IWICStream* stream = nullptr;
    IWICBitmapDecoder* decoder = nullptr;
    IWICBitmapFrameDecode* frame = nullptr;
    IWICFormatConverter* converter = nullptr;
    const char* problem = nullptr;
    // The first step that fails ends the chain and names the problem. The image's sides are
    // checked before the converter and the pixel block are made, so an oversized picture costs no
    // large allocation.
    if (FAILED(factory->CreateStream(&stream)) ||
        FAILED(stream->InitializeFromMemory((BYTE*)in.bytes, in.size)) ||
        FAILED(factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnLoad, &decoder)) ||
        FAILED(decoder->GetFrame(0, &frame)) || FAILED(frame->GetSize(&out->width, &out->height)))
        problem = "not a readable image";
    else if (!out->width || !out->height)
        problem = "empty image";
    else if (out->width > ICON_MAX_SIDE || out->height > ICON_MAX_SIDE)
        problem = "larger than 512 x 512";
    else if (FAILED(factory->CreateFormatConverter(&converter)) ||
             FAILED(converter->Initialize(frame, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                          WICBitmapPaletteTypeCustom)))
        problem = "no conversion to 32-bit BGRA";
    if (!problem) {
        // Rows are packed without padding, and make_view relies on the same stride. A 64 x 64 icon
        // has a stride of 256 and takes 16384 bytes.
        u32 stride = out->width * 4, bytes = stride * out->height;
        out->bgra = (u8*)heap_alloc(bytes);
        if (FAILED(converter->CopyPixels(nullptr, stride, bytes, out->bgra))) {
            heap_free(out->bgra);
            // Cleared because the caller frees bgra also after a failure, which would otherwise
            // free the block twice.
            out->bgra = nullptr;
            problem = "pixels not readable";
        }
    }
    // The stream reads from the icon's bytes without copying them, so these objects must go before
    // the caller frees the bytes.
    release(converter);
    release(frame);
    release(decoder);
    release(stream);
    return problem;
}

// --- texture -----------------------------------------------------------------------

static HRESULT make_view(ID3D11Device* device, const IconPixels& pixels, ID3D11ShaderResourceView** slot)
{
    D3D11_TEXTURE2D_DESC desc = {};
    desc.Width = pixels.width;
    desc.Height = pixels.height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DYNAMIC;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
    D3D11_SUBRESOURCE_DATA initial = {};
    initial.pSysMem = pixels.bgra;
    initial.SysMemPitch = pixels.width * 4;
    ID3D11Texture2D* texture = nullptr;
    // The pixels are copied during this call, so the caller may free them as soon as make_view
    // returns.
    HRESULT hr = device->CreateTexture2D(&desc, &initial, &texture);
    if (FAILED(hr))
        return hr;
    D3D11_SHADER_RESOURCE_VIEW_DESC view = {};
    view.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    view.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    view.Texture2D.MipLevels = 1;
    hr = device->CreateShaderResourceView(texture, &view, slot);
    if (FAILED(hr))
        *slot = nullptr;
    texture->Release(); // the view keeps it
    return hr;
}

// --- loading -----------------------------------------------------------------------

HRESULT overlay_load_icon(MainState* ms, u32 resource_id, ID3D11ShaderResourceView** slot, const char* name)
{
    *slot = nullptr;
    // Zeroed so that owned stays null for a built-in icon and origin is ended even when its text
    // is cut.
    IconBytes in = {};
    if (!icon_bytes(ms, resource_id, name, &in))
        return E_FAIL; // no such icon anywhere: no line, the windows show none
    if (!in.bytes) {
        logfile_printf("error: icon %ls refused: file not readable", in.origin);
        return E_FAIL;
    }
    // The device is set by the renderer's set-up, which overlay_on_present completes before it
    // draws a frame.
    if (!ms->device) {
        heap_free(in.owned);
        return E_FAIL;
    }
    IWICImagingFactory* factory = imaging_factory();
    if (!factory) {
        logfile_printf("error: icon %ls refused: no imaging component", in.origin);
        heap_free(in.owned);
        return E_FAIL;
    }
    IconPixels pixels = {};
    const char* problem = decode_icon(factory, in, &pixels);
    // Stays a failure when decoding fails, since make_view is then skipped and the slot keeps its
    // null.
    HRESULT hr = E_FAIL;
    if (!problem) {
        hr = make_view(ms->device, pixels, slot);
        if (FAILED(hr))
            problem = "no texture";
    }
    if (problem)
        logfile_printf("error: icon %ls refused: %s", in.origin, problem);
    heap_free(pixels.bgra);
    heap_free(in.owned);
    factory->Release();
    return hr;
}

// Builds the icon table once, indexed by each icon's table_entry, and returns 1 when the table
// exists. An icon that fails to load leaves a null entry and does not stop the others.
u32 overlay_icons_make(MainState* ms, u32 elite_bound)
{
    if (ms->icon_table)
        return 1;
    // With a bound of 0 the table stays unset, so overlay_frame asks again at its next frame.
    if (!elite_bound)
        return 0;
    u64 bytes = ((u64)elite_bound + ICON_TABLE_EXTRA) * sizeof(ID3D11ShaderResourceView*);
    auto* table = (ID3D11ShaderResourceView**)heap_alloc(bytes);
    // Entries without an icon must read as null, since the listed icons do not fill the whole
    // range.
    memset(table, 0, bytes);
    // Once this is set, later calls return early, so icons that failed are not tried again.
    ms->icon_table = table;
    for (const IconEntry& icon : icon_entries) {
        // Entries past the table's end are skipped. With a table of 80 entries, number 79 is
        // loaded while 80, 81 and 82 are not.
        if (icon.table_entry < elite_bound + ICON_TABLE_EXTRA)
            overlay_load_icon(ms, icon.resource_id, &table[icon.table_entry], icon.name);
    }
    return 1;
}
