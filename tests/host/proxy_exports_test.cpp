#include <gtest/gtest.h>
#include <cstdlib>
#include <cwchar>
#include <initializer_list>
#include <string>
#include <windows.h>
#include "host/proxy_export_list.h"
#include "host/proxy_libraries.h"

// The proxy module is tried in child processes (this program started again
// with OSTREL_PROXY_CHILD naming what to do), so that a raised exception or a
// one-time load cannot leak into the other tests.
namespace {

enum { CHILD_PASSED = 42, CHILD_FAILED = 43, CHILD_WRONG_EXCEPTION = 44 };

std::wstring own_folder()
{
    wchar_t path[MAX_PATH * 2] = {0};
    GetModuleFileNameW(nullptr, path, MAX_PATH * 2 - 1);
    wchar_t* last = wcsrchr(path, L'\\');
    if (last)
        last[1] = 0;
    return path;
}

DWORD run_child(const wchar_t* action, const wchar_t* program = nullptr)
{
    wchar_t self[MAX_PATH * 2] = {0};
    if (program)
        wcsncpy(self, program, MAX_PATH * 2 - 1);
    else
        GetModuleFileNameW(nullptr, self, MAX_PATH * 2 - 1);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=ProxyChild.Run";
    SetEnvironmentVariableW(L"OSTREL_PROXY_CHILD", action);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    BOOL started = CreateProcessW(self, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process);
    SetEnvironmentVariableW(L"OSTREL_PROXY_CHILD", nullptr);
    if (!started)
        return 0xFFFFFFFF;
    DWORD code = 0xFFFFFFFE;
    if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0)
        GetExitCodeProcess(process.hProcess, &code);
    else
        TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

LONG CALLBACK expect_not_implemented(EXCEPTION_POINTERS* pointers)
{
    const EXCEPTION_RECORD* r = pointers->ExceptionRecord;
    bool wanted = r->ExceptionCode == 0xC0000002 && (r->ExceptionFlags & EXCEPTION_NONCONTINUABLE) != 0 &&
                  r->NumberParameters == 0;
    ExitProcess(wanted ? CHILD_PASSED : CHILD_WRONG_EXCEPTION);
}

LONG CALLBACK no_exception_expected(EXCEPTION_POINTERS* pointers)
{
    if (pointers->ExceptionRecord->ExceptionCode == 0xC0000002)
        ExitProcess(CHILD_WRONG_EXCEPTION);
    return EXCEPTION_CONTINUE_SEARCH;
}

HMODULE load_proxy()
{
    return LoadLibraryW((own_folder() + L"d3d11.dll").c_str());
}

// IDXGIFactory1
const GUID factory1_id = {0x770aae78, 0xf26f, 0x4dba, {0xa8, 0x29, 0x25, 0x3c, 0x83, 0xd1, 0xb3, 0x87}};

int child_forwarder_before_load()
{
    HMODULE proxy = load_proxy();
    if (!proxy)
        return CHILD_FAILED;
    typedef long(WINAPI * Forwarder)(void*);
    Forwarder forwarder = (Forwarder)(void*)GetProcAddress(proxy, "DXGID3D10CreateDevice");
    if (!forwarder)
        return CHILD_FAILED;
    AddVectoredExceptionHandler(1, expect_not_implemented);
    forwarder(nullptr);
    return CHILD_FAILED; // it returned: nothing was raised
}

int child_initialise_and_forward()
{
    HMODULE proxy = load_proxy();
    if (!proxy)
        return CHILD_FAILED;
    for (u32 i = 0; i < PROXY_EXPORT_COUNT; ++i)
        if (!GetProcAddress(proxy, proxy_export_names[i]))
            return CHILD_FAILED;
    AddVectoredExceptionHandler(1, no_exception_expected);
    typedef long(WINAPI * CreateFactory)(const GUID*, void**);
    typedef long(WINAPI * CreateFactory2)(UINT, const GUID*, void**);
    CreateFactory create = (CreateFactory)(void*)GetProcAddress(proxy, "CreateDXGIFactory1");
    void* factory = nullptr;
    if (create(&factory1_id, &factory) != 0 || !factory)
        return CHILD_FAILED;
    // Now a forwarding export reaches the system's function with its
    // arguments intact.
    CreateFactory2 create2 = (CreateFactory2)(void*)GetProcAddress(proxy, "CreateDXGIFactory2");
    void* factory2 = nullptr;
    if (create2(0, &factory1_id, &factory2) != 0 || !factory2)
        return CHILD_FAILED;
    // The real library is the system's own, not the proxy.
    HMODULE real_dxgi = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        (LPCWSTR)(*(void***)factory2)[0], &real_dxgi);
    if (!real_dxgi || real_dxgi == proxy)
        return CHILD_FAILED;
    return CHILD_PASSED;
}

int child_chainload()
{
    HMODULE proxy = load_proxy();
    if (!proxy)
        return CHILD_FAILED;
    AddVectoredExceptionHandler(1, no_exception_expected);
    typedef long(WINAPI * CreateDevice)(void*, UINT, HMODULE, UINT, const void*, UINT, UINT, void**, void*, void**);
    CreateDevice create = (CreateDevice)(void*)GetProcAddress(proxy, "D3D11CreateDevice");
    void* device = nullptr;
    if (create(nullptr, 0, nullptr, 0, nullptr, 0, 7, &device, nullptr, nullptr) != 0x1234 || device != (void*)0xD3D11)
        return CHILD_FAILED;
    typedef long long(WINAPI * Six)(long long, long long, long long, long long, long long, long long);
    Six six = (Six)(void*)GetProcAddress(proxy, "D3DKMTCloseAdapter");
    if (six(1, 10, 100, 1000, 10000, 100000) != 1 + 20 + 300 + 4000 + 50000 + 600000)
        return CHILD_FAILED;
    return CHILD_PASSED;
}

// A factory export ran the one-time load, so the chain-load library stands
// for dxgi: it lacks the factory functions, which then answer
// DXGI_ERROR_UNSUPPORTED, and a forwarder of a name it lacks raises.
int child_chainload_for_dxgi()
{
    HMODULE proxy = load_proxy();
    if (!proxy)
        return CHILD_FAILED;
    typedef long(WINAPI * CreateFactory)(const GUID*, void**);
    CreateFactory create = (CreateFactory)(void*)GetProcAddress(proxy, "CreateDXGIFactory");
    void* factory = nullptr;
    if (create(&factory1_id, &factory) != (long)0x887A0004)
        return CHILD_FAILED;
    AddVectoredExceptionHandler(1, expect_not_implemented);
    typedef long(WINAPI * Forwarder)(void*);
    Forwarder forwarder = (Forwarder)(void*)GetProcAddress(proxy, "DXGID3D10CreateDevice");
    forwarder(nullptr);
    return CHILD_FAILED;
}

// Loaded under another file name, the one-time load must not load a DLL that
// merely carries the module's base name ("ostrel.dll" beside the game).
int child_other_name()
{
    HMODULE proxy = LoadLibraryW((own_folder() + L"ostrel.x64.dll").c_str());
    if (!proxy)
        return CHILD_FAILED;
    typedef long(WINAPI * CreateFactory)(const GUID*, void**);
    CreateFactory create = (CreateFactory)(void*)GetProcAddress(proxy, "CreateDXGIFactory1");
    void* factory = nullptr;
    if (create(&factory1_id, &factory) != 0 || !factory)
        return CHILD_FAILED;
    return GetModuleHandleW(L"ostrel.dll") ? CHILD_FAILED : CHILD_PASSED;
}

TEST(ProxyChild, Run)
{
    const char* action = getenv("OSTREL_PROXY_CHILD");
    if (!action)
        GTEST_SKIP() << "runs only as the child of the proxy tests";
    int code = CHILD_FAILED;
    if (strcmp(action, "early") == 0)
        code = child_forwarder_before_load();
    else if (strcmp(action, "init") == 0)
        code = child_initialise_and_forward();
    else if (strcmp(action, "chainload") == 0)
        code = child_chainload();
    else if (strcmp(action, "chainload-dxgi") == 0)
        code = child_chainload_for_dxgi();
    else if (strcmp(action, "other-name") == 0)
        code = child_other_name();
    ExitProcess((UINT)code);
}

TEST(ProxyExports, ForwarderCalledBeforeTheOneTimeLoadRaisesNotImplemented)
{
    EXPECT_EQ(run_child(L"early"), (DWORD)CHILD_PASSED);
}

TEST(ProxyExports, InitialisingExportLoadsTheSystemLibrariesAndForwards)
{
    EXPECT_EQ(run_child(L"init"), (DWORD)CHILD_PASSED);
}

struct FolderFile {
    const wchar_t* from; // beside this program
    const wchar_t* as;
};

// Runs the child action as the game of a folder of its own: this program
// as game.exe, with the given files next to it.
DWORD run_in_game_folder(const wchar_t* action, std::initializer_list<FolderFile> files)
{
    std::wstring from = own_folder();
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring folder = std::wstring(temp) + L"ostrel_chainload_test_" + std::to_wstring(GetCurrentProcessId()) + L"\\";
    CreateDirectoryW(folder.c_str(), nullptr);
    wchar_t self[MAX_PATH * 2] = {0};
    GetModuleFileNameW(nullptr, self, MAX_PATH * 2 - 1);
    std::wstring game = folder + L"game.exe";
    DWORD code = 0xFFFFFFFF;
    bool copied = CopyFileW(self, game.c_str(), FALSE);
    for (const FolderFile& f : files)
        copied = copied && CopyFileW((from + f.from).c_str(), (folder + f.as).c_str(), FALSE);
    if (copied)
        code = run_child(action, game.c_str());
    DeleteFileW(game.c_str());
    for (const FolderFile& f : files)
        DeleteFileW((folder + f.as).c_str());
    RemoveDirectoryW(folder.c_str());
    return code;
}

DWORD run_in_game_folder_with_chainload(const wchar_t* action)
{
    return run_in_game_folder(action, {{L"d3d11.dll", L"d3d11.dll"},
                                       {L"test_modules\\chainload_module.dll", L"d3d11_chainload.dll"}});
}

TEST(ProxyExports, ChainLoadLibraryTakesTheDirect3D11NamesWhenADeviceExportStarts)
{
    EXPECT_EQ(run_in_game_folder_with_chainload(L"chainload"), (DWORD)CHILD_PASSED);
}

TEST(ProxyExports, ChainLoadLibraryTakesTheDxgiNamesWhenAFactoryExportStarts)
{
    EXPECT_EQ(run_in_game_folder_with_chainload(L"chainload-dxgi"), (DWORD)CHILD_PASSED);
}

TEST(ProxyExports, UnderAnotherNameNoDllOfTheBaseNameIsLoaded)
{
    EXPECT_EQ(run_in_game_folder(L"other-name", {{L"d3d11.dll", L"ostrel.x64.dll"},
                                                 {L"test_modules\\chainload_module.dll", L"ostrel.dll"}}),
              (DWORD)CHILD_PASSED);
}

TEST(ProxyLibraries, SystemLibrariesAreNamedByTheirFullSystemFolderPath)
{
    wchar_t system[MAX_PATH];
    ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
    wchar_t path[MAX_PATH * 2];
    ASSERT_TRUE(proxy_system_library_path(L"dxgi.dll", path, MAX_PATH * 2));
    EXPECT_EQ(std::wstring(path), std::wstring(system) + L"\\dxgi.dll");
    wchar_t tiny[8];
    EXPECT_FALSE(proxy_system_library_path(L"d3d11.dll", tiny, 8));
}

} // namespace
