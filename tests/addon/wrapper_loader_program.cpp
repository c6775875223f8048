// Stands for the Direct3D 9 wrapper loader: it asks the module for its
// description, hands qdraddon_load an interface table whose every slot
// records its call, raises the wrapper events the module subscribed to (the
// swap-chain one starts the system), and unloads it.
//
//   wrapper_loader_program.exe RESULT_FILE ADDON_DLL
//
// RESULT_FILE gets the failed checks ("failed: ...") and then every call the
// module made into the table, one per line, in order.
#include <windows.h>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <map>
#include <string>
#include <vector>
#include "addon/outside_loaders.h"

namespace {

FILE* result;
int failures;
// Failed checks go straight to the result while calls are gathered here and written at the end, so
// failures come first in the output whenever they happened.
std::vector<std::string> calls;
std::vector<std::wstring> names; // id = index + 100
// Holds one handler for each event: a second subscription to the same event replaces the first
// here, though both stay in calls. The map's order makes wmain raise events by rising number, not
// in the order of subscription.
std::map<u32, void (*)(void*)> handlers;

void check(bool ok, const char* what)
{
    if (!ok) {
        fprintf(result, "failed: %s\n", what);
        failures++;
    }
}

// Keeps the low byte of each character, which is enough for ASCII names; a null pointer gives an
// empty string.
std::string narrow(const wchar_t* text)
{
    std::string out;
    for (; text && *text; ++text)
        out += (char)*text;
    return out;
}

void record(const char* format, ...) __attribute__((format(printf, 1, 2)));
void record(const char* format, ...)
{
    char line[256];
    va_list args;
    va_start(args, format);
    // A longer line is cut to 255 characters and still ends in a zero, so a long name cannot
    // overrun the buffer.
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    calls.push_back(line);
}

// A name asked for again gets its first id: the first new name gives 100, the second 101, and the
// first one repeated gives 100 once more. The ids therefore depend on the order of the module's
// requests.
u64 id_of_name(const wchar_t* name)
{
    record("id %s", narrow(name).c_str());
    for (size_t i = 0; i < names.size(); i++)
        if (names[i] == name)
            return 100 + i;
    names.push_back(name);
    return 100 + names.size() - 1;
}

void enable_event(u32 event, u32 value)
{
    record("enable %u %u", event, value);
}

void* published(u64 id)
{
    record("published %llu", (unsigned long long)id);
    // Only the first name asked for has something published, the enable_event function; any other
    // id gives null.
    return id == 100 ? (void*)enable_event : nullptr;
}

void subscribe(u32 event, u64 owner, void (*handler)(void*), u64 zero)
{
    record("subscribe %u %llu %s %llu", event, (unsigned long long)owner, handler ? "handler" : "null",
           (unsigned long long)zero);
    handlers[event] = handler;
}

void unsubscribe(u32 event, u64 owner)
{
    record("unsubscribe %u %llu", event, (unsigned long long)owner);
}

u32 event_of_id(u64 id)
{
    record("event %llu", (unsigned long long)id);
    // Events are numbered apart from ids, so the record shows which of the two was passed on: id
    // 101 becomes event 1101.
    return (u32)(1000 + id);
}

void unused_slot()
{
    record("unused slot");
}

template <typename F>
F export_of(HMODULE module, const char* name)
{
    return module ? (F)(void*)GetProcAddress(module, name) : nullptr;
}

void check_description(const AddonDescription* d)
{
    check(d != nullptr, "qdraddon_get_description gives a record");
    if (!d)
        return;
    // The values are read at byte offsets rather than through the type's fields, so a change of
    // its layout fails here even when everything still compiles. The offsets count on 8-byte
    // pointers.
    const u8* bytes = (const u8*)d;
    check(wcscmp(*(const wchar_t* const*)bytes, L"ostrel") == 0, "name at 0");
    check(wcscmp(*(const wchar_t* const*)(bytes + 8), L"combat metrics") == 0, "description at 8");
    check(*(const u16*)(bytes + 16) == 1 && *(const u32*)(bytes + 20) == 556, "1 at 16 and 556 at 20");
    const u8* dependency = *(const u8* const*)(bytes + 24);
    check(dependency != nullptr, "dependency at 24");
    if (!dependency)
        return;
    check(wcscmp(*(const wchar_t* const*)dependency, L"d3d9_wrapper") == 0, "dependency name");
    check(wcscmp(*(const wchar_t* const*)(dependency + 8),
                 L"Wrapper for d3d9 API that includes hooking and custom d3d9 loading") == 0,
          "dependency description");
    check(*(const u16*)(dependency + 16) == 2, "2 at the dependency's 16");
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 3)
        return 2;
    result = _wfopen(argv[1], L"w");
    if (!result)
        return 2;
    HMODULE addon = LoadLibraryW(argv[2]);
    check(addon != nullptr, "the module loads");
    auto describe = export_of<AddonDescription* (*)()>(addon, "qdraddon_get_description");
    auto load = export_of<u32 (*)(void**, void*)>(addon, "qdraddon_load");
    auto unload = export_of<u32 (*)(void*)>(addon, "qdraddon_unload");
    check(describe && load && unload, "the three exports are there");
    if (!describe || !load || !unload) {
        fclose(result);
        return 1;
    }
    // Nothing kept yet: nothing to undo and no call into any table.
    check(unload(nullptr) == 0, "an early unload returns 0");
    AddonDescription* first = describe();
    AddonDescription* second = describe();
    check_description(first);
    check(first != second, "every call gives a record of its own");

    void* table[16];
    // The whole table is filled before the known slots are set, so a call through another slot
    // leaves a line in the record instead of jumping to an undefined address.
    for (void*& slot : table)
        slot = (void*)unused_slot;
    table[LOADER_ID_OF_NAME] = (void*)id_of_name;
    table[LOADER_PUBLISHED] = (void*)published;
    table[LOADER_SUBSCRIBE] = (void*)subscribe;
    table[LOADER_UNSUBSCRIBE] = (void*)unsubscribe;
    table[LOADER_EVENT_OF_ID] = (void*)event_of_id;
    check(load(table, nullptr) == 0, "qdraddon_load returns 0");
    calls.push_back("-- events");
    // A handler may subscribe to further events while this loop runs: inserting into a map leaves
    // its iterators valid, and a new event with a higher number is then raised too.
    for (auto& h : handlers)
        if (h.second)
            h.second(nullptr);
    calls.push_back("-- unload");
    check(unload(nullptr) == 0, "qdraddon_unload returns 0");
    for (const std::string& c : calls)
        fprintf(result, "%s\n", c.c_str());
    fclose(result);
    // 1 tells of failed checks; 2, returned earlier, means missing arguments or a result file that
    // could not be opened.
    return failures ? 1 : 0;
}
