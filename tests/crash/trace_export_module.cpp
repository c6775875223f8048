// A library whose only names are its exports, for the stack-trace tests: the
// test copies it into folders of its choosing and traces from a callback.
#include <windows.h>

extern "C" __declspec(dllexport) __attribute__((noinline)) int trace_module_call_back(void (*fn)(void*), void* arg)
{
    fn(arg);
    // Used after the call, so that the call is not a jump and this frame stays.
    volatile int after = 1;
    return after;
}
