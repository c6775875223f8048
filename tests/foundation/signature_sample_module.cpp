// A small module that the signature tests sign, change and compare; nothing
// loads it.
#include <windows.h>

extern "C" __declspec(dllexport) int signature_sample_value()
{
    return 30;
}
