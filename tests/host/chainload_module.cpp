// A chain-load library for the proxy tests: it stands for the d3d11 library
// and answers with values the test recognises.
#include <windows.h>

extern "C" __declspec(dllexport) long WINAPI D3D11CreateDevice(void*, UINT, HMODULE, UINT, const void*, UINT, UINT,
    void** device, void*, void** context)
{
    if (device)
        *device = (void*)0xD3D11;
    if (context)
        *context = nullptr;
    return 0x1234;
}

// Six arguments, so that the stack-passed ones must arrive untouched too.
extern "C" __declspec(dllexport) long long WINAPI D3DKMTCloseAdapter(long long a, long long b, long long c,
    long long d, long long e, long long f)
{
    return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f;
}
