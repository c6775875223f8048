// The outside loaders' entry points, through two loader programs of our own
// (tests/addon/*_loader_program.cpp) that load the add-on in a game folder of
// their own and record what they find.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "tests/support/game_folder.h"

namespace {

struct LoaderRun {
    int exit_code;
    std::vector<std::string> result; // the program's own lines
    std::vector<std::string> log;    // the add-on's log file
};

// The loader program as the game, the add-on beside it as `addon_name` (and
// as d3d11.dll when `with_proxy`).
LoaderRun run_loader(const wchar_t* program, const wchar_t* addon_name, const std::wstring& extra_arguments,
                     bool with_proxy, bool with_chainload = false)
{
    TempGameFolder folder(L"loader");
    std::wstring exe = std::wstring(program) + L".exe";
    EXPECT_TRUE(folder.add((L"test_programs\\" + exe).c_str(), exe.c_str()));
    EXPECT_TRUE(folder.add(L"d3d11.dll", addon_name));
    if (with_proxy) {
        EXPECT_TRUE(folder.add(L"d3d11.dll", L"d3d11.dll"));
    }
    if (with_chainload) {
        std::wstring base(addon_name);
        base = base.substr(0, base.find(L'.')) + L"_chainload.dll";
        EXPECT_TRUE(folder.add(L"test_modules\\chainload_module.dll", base.c_str()));
    }
    std::wstring result_file = folder.path + L"result.txt";
    LoaderRun run;
    run.exit_code = run_program(folder.path + exe,
                                L"\"" + result_file + L"\" \"" + folder.path + addon_name + L"\"" + extra_arguments,
                                folder.path);
    run.result = read_lines(result_file);
    run.log = folder.addon_log();
    return run;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const std::string& l : lines)
        all += l + "\n";
    return all;
}

TEST(OutsideLoaders, AddonDefRecordsAndTheirLoadCallbackStartTheSystemOnce)
{
    // A chain-load library of the module's name is loaded but not used.
    LoaderRun run = run_loader(L"addon_loader_program", L"ostrel_addon.dll", L"", false, true);
    EXPECT_EQ(run.exit_code, 0) << joined(run.result);
    EXPECT_EQ(count_lines(run.log, "info: build "), 1) << joined(run.log);
    EXPECT_GE(find_line(run.log, "info: as addon "), 0) << joined(run.log);
    EXPECT_GE(find_line(run.result, "chainload library loaded"), 0) << joined(run.result);
    EXPECT_LT(find_line(run.log, "chainloading"), 0);
}

TEST(OutsideLoaders, LoadCallbackAfterAProxyExportStartedTheSameModuleDoesNothing)
{
    TempGameFolder folder(L"same_module");
    ASSERT_TRUE(folder.add(L"test_programs\\addon_loader_program.exe", L"addon_loader_program.exe"));
    ASSERT_TRUE(folder.add(L"d3d11.dll", L"d3d11.dll"));
    std::wstring dll = L"\"" + folder.path + L"d3d11.dll\"";
    std::wstring result_file = folder.path + L"result.txt";
    int code = run_program(folder.path + L"addon_loader_program.exe", L"\"" + result_file + L"\" " + dll + L" " + dll,
                           folder.path);
    EXPECT_EQ(code, 0) << joined(read_lines(result_file));
    std::vector<std::string> log = folder.addon_log();
    EXPECT_EQ(count_lines(log, "info: build "), 1) << joined(log);
    EXPECT_GE(find_line(log, "info: as proxy "), 0) << joined(log);
}

TEST(OutsideLoaders, SecondCopyThroughTheLoaderStaysAForwarderAndLogsBehindTheFirst)
{
    TempGameFolder folder(L"two_copies");
    ASSERT_TRUE(folder.add(L"test_programs\\addon_loader_program.exe", L"addon_loader_program.exe"));
    ASSERT_TRUE(folder.add(L"d3d11.dll", L"d3d11.dll"));
    ASSERT_TRUE(folder.add(L"d3d11.dll", L"ostrel_addon.dll"));
    std::wstring result_file = folder.path + L"result.txt";
    int code = run_program(folder.path + L"addon_loader_program.exe",
                           L"\"" + result_file + L"\" \"" + folder.path + L"ostrel_addon.dll\" \"" + folder.path +
                               L"d3d11.dll\"",
                           folder.path);
    EXPECT_EQ(code, 0) << joined(read_lines(result_file));
    std::vector<std::string> log = folder.addon_log();
    // The first copy's lines stand whole, the second copy's follow them.
    int first_build = find_line(log, "info: build ");
    int as_proxy = find_line(log, "info: as proxy ");
    int as_addon = find_line(log, "info: as addon ");
    int modified = find_line(log, "error: client already modified");
    EXPECT_EQ(count_lines(log, "info: build "), 2) << joined(log);
    EXPECT_EQ(first_build, 0) << joined(log);
    EXPECT_GT(as_proxy, first_build);
    EXPECT_GT(as_addon, as_proxy) << joined(log);
    EXPECT_GT(modified, as_addon) << joined(log);
    // No line was written over another: each one starts with its time stamp.
    for (const std::string& line : log)
        EXPECT_EQ(line.rfind("20", 0), 0u) << line;
}

TEST(OutsideLoaders, WrapperLoaderGetsItsEventsEnabledSubscribedAndUnsubscribedInOrder)
{
    LoaderRun run = run_loader(L"wrapper_loader_program", L"ostrel_wrapper.dll", L"", false);
    EXPECT_EQ(run.exit_code, 0) << joined(run.result);
    // Ids are handed out from 100 in the order names are first asked for;
    // an event number is 1000 + its name's id.
    const std::vector<std::string> expected = {
        "id D3D_wrapper_enable_event", "published 100", "enable 213 1", "enable 218 1", "enable 256 2",
        "id ostrel", "id D3D9_PRE_SWC_Present", "event 102", "subscribe 1102 101 handler 0",
        "id ostrel", "id D3D9_PRE_SWC_ResizeBuffers", "event 103", "subscribe 1103 101 handler 0",
        "id ostrel", "id D3D9_POST_DXGI_CreateSwapChain", "event 104", "subscribe 1104 101 handler 0",
        "-- events", "-- unload",
        "id ostrel", "id D3D9_PRE_SWC_Present", "event 102", "unsubscribe 1102 101",
        "id ostrel", "id D3D9_PRE_SWC_ResizeBuffers", "event 103", "unsubscribe 1103 101",
        "id ostrel", "id D3D9_POST_DXGI_CreateSwapChain", "event 104", "unsubscribe 1104 101",
    };
    EXPECT_EQ(joined(run.result), joined(expected));
    // The swap-chain event started the system, as an add-on.
    EXPECT_EQ(count_lines(run.log, "info: build "), 1) << joined(run.log);
    EXPECT_GE(find_line(run.log, "info: as addon "), 0) << joined(run.log);
}

} // namespace
