// Stands for another Direct3D wrapper in the game folder, copied there as
// d3d11.dll: it loads the add-on from the folder "addon" beside the game by
// its full path and hands the device calls on to it, so that the add-on runs
// from a folder of its own.
#include <windows.h>

namespace {

HMODULE addon;

FARPROC addon_entry(const char* name)
{
    if (!addon) {
        wchar_t path[MAX_PATH + 32] = {};
        DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
        wchar_t* slash = n ? wcsrchr(path, L'\\') : nullptr;
        if (!slash)
            return nullptr;
        wcscpy(slash + 1, L"addon\\d3d11.dll");
        addon = LoadLibraryW(path);
    }
    return addon ? GetProcAddress(addon, name) : nullptr;
}

typedef HRESULT(WINAPI* Entry12)(void*, void*, void*, void*, void*, void*, void*, void*, void*, void*, void*, void*);
typedef HRESULT(WINAPI* Entry10)(void*, void*, void*, void*, void*, void*, void*, void*, void*, void*);
typedef HRESULT(WINAPI* Entry2)(void*, void*);
typedef SIZE_T(WINAPI* Entry4)(void*, void*, void*, void*);

} // namespace

extern "C" __declspec(dllexport) HRESULT WINAPI D3D11CreateDeviceAndSwapChain(void* a, void* b, void* c, void* d,
                                                                            void* e, void* f, void* g, void* h,
                                                                            void* i, void* j, void* k, void* l)
{
    auto to = (Entry12)(void*)addon_entry("D3D11CreateDeviceAndSwapChain");
    return to ? to(a, b, c, d, e, f, g, h, i, j, k, l) : E_FAIL;
}

extern "C" __declspec(dllexport) HRESULT WINAPI D3D11CreateDevice(void* a, void* b, void* c, void* d, void* e,
                                                                void* f, void* g, void* h, void* i, void* j)
{
    auto to = (Entry10)(void*)addon_entry("D3D11CreateDevice");
    return to ? to(a, b, c, d, e, f, g, h, i, j) : E_FAIL;
}

extern "C" __declspec(dllexport) HRESULT WINAPI D3D11CoreRegisterLayers(void* a, void* b)
{
    auto to = (Entry2)(void*)addon_entry("D3D11CoreRegisterLayers");
    return to ? to(a, b) : E_FAIL;
}

extern "C" __declspec(dllexport) SIZE_T WINAPI D3D11CoreGetLayeredDeviceSize(void* a, void* b, void* c, void* d)
{
    auto to = (Entry4)(void*)addon_entry("D3D11CoreGetLayeredDeviceSize");
    return to ? to(a, b, c, d) : 0;
}

extern "C" __declspec(dllexport) HRESULT WINAPI D3D11CoreCreateLayeredDevice(void* a, void* b, void* c, void* d,
                                                                           void* e)
{
    typedef HRESULT(WINAPI * Entry5)(void*, void*, void*, void*, void*);
    auto to = (Entry5)(void*)addon_entry("D3D11CoreCreateLayeredDevice");
    return to ? to(a, b, c, d, e) : E_FAIL;
}
