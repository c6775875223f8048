// The module's Direct3D 11 and DXGI exports. The forwarding ones are tail
// jumps that leave the caller's registers and stack exactly as they were, so
// the real function sees its own call; the five initialising ones start the
// system on their first call and then call the real function.
#include <windows.h>
#include "foundation/types.h"
#include "host/proxy_libraries.h"

// Called (as a tail jump) by a forwarding export whose real function is not
// there: never resolved, or the one-time load has not run yet.
extern "C" __attribute__((noreturn, used)) void proxy_missing_export()
{
    RaiseException(0xC0000002 /* STATUS_NOT_IMPLEMENTED */, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    for (;;) {
    }
}

#define PROXY_STUB_FORWARD(index, name)           \
    ".globl " #name "\n"                          \
    ".def " #name "; .scl 2; .type 32; .endef\n"  \
    #name ":\n"                                   \
    "\tmovq real_exports+8*" #index "(%rip), %rax\n" \
    "\ttestq %rax, %rax\n"                        \
    "\tjz proxy_missing_export\n"                 \
    "\tjmpq *%rax\n"
#define PROXY_STUB_INIT(index, name) ""
#define PROXY_STUB(index, name, library, kind) PROXY_STUB_##kind(index, name)

asm(".text\n"
    ".p2align 4\n"
    PROXY_EXPORT_LIST(PROXY_STUB));

// What the initialising exports answer when the real library lacks them.
static const HRESULT DXGI_ERROR_UNSUPPORTED_VALUE = (HRESULT)0x887A0004;
static const HRESULT MISSING_DEVICE_EXPORT = E_NOTIMPL;

template <typename F>
static F real_function(u32 index)
{
    return (F)real_exports[index];
}

static void clear_out(void** pointer)
{
    if (pointer)
        *pointer = nullptr;
}

extern "C" __declspec(dllexport) HRESULT WINAPI D3D11CoreCreateDevice(void* factory, void* adapter, UINT flags,
    const void* feature_levels, UINT level_count, void** device)
{
    proxy_init_once(11, 0, 3);
    typedef HRESULT(WINAPI * Real)(void*, void*, UINT, const void*, UINT, void**);
    Real real = real_function<Real>(PROXY_D3D11CoreCreateDevice);
    if (!real) {
        clear_out(device);
        return MISSING_DEVICE_EXPORT;
    }
    return real(factory, adapter, flags, feature_levels, level_count, device);
}

extern "C" __declspec(dllexport) HRESULT WINAPI D3D11CreateDevice(void* adapter, UINT driver_type, HMODULE software,
    UINT flags, const void* feature_levels, UINT level_count, UINT sdk_version, void** device, void* feature_level,
    void** context)
{
    proxy_init_once(11, 0, 4);
    typedef HRESULT(WINAPI * Real)(void*, UINT, HMODULE, UINT, const void*, UINT, UINT, void**, void*, void**);
    Real real = real_function<Real>(PROXY_D3D11CreateDevice);
    if (!real) {
        clear_out(device);
        clear_out(context);
        return MISSING_DEVICE_EXPORT;
    }
    return real(adapter, driver_type, software, flags, feature_levels, level_count, sdk_version, device, feature_level,
        context);
}

extern "C" __declspec(dllexport) HRESULT WINAPI D3D11CreateDeviceAndSwapChain(void* adapter, UINT driver_type,
    HMODULE software, UINT flags, const void* feature_levels, UINT level_count, UINT sdk_version,
    const void* swap_chain_desc, void** swap_chain, void** device, void* feature_level, void** context)
{
    proxy_init_once(11, 0, 5);
    typedef HRESULT(WINAPI * Real)(void*, UINT, HMODULE, UINT, const void*, UINT, UINT, const void*, void**, void**,
        void*, void**);
    Real real = real_function<Real>(PROXY_D3D11CreateDeviceAndSwapChain);
    if (!real) {
        clear_out(swap_chain);
        clear_out(device);
        clear_out(context);
        return MISSING_DEVICE_EXPORT;
    }
    return real(adapter, driver_type, software, flags, feature_levels, level_count, sdk_version, swap_chain_desc,
        swap_chain, device, feature_level, context);
}

extern "C" __declspec(dllexport) HRESULT WINAPI CreateDXGIFactory(const void* riid, void** factory)
{
    proxy_init_once(0, 1, 6);
    typedef HRESULT(WINAPI * Real)(const void*, void**);
    Real real = real_function<Real>(PROXY_CreateDXGIFactory);
    if (!real)
        return DXGI_ERROR_UNSUPPORTED_VALUE;
    return real(riid, factory);
}

extern "C" __declspec(dllexport) HRESULT WINAPI CreateDXGIFactory1(const void* riid, void** factory)
{
    proxy_init_once(0, 2, 7);
    typedef HRESULT(WINAPI * Real)(const void*, void**);
    Real real = real_function<Real>(PROXY_CreateDXGIFactory1);
    if (!real)
        return DXGI_ERROR_UNSUPPORTED_VALUE;
    return real(riid, factory);
}
