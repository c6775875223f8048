// Stands for the game in the close-and-update tests: loads the module named
// by its first argument, appends "<process id>\n" to the file named by its
// second once the module is in, and waits to be ended (it ends by itself
// after five minutes so that a failed test leaves nothing behind).
#include <windows.h>
#include <cstdio>

int wmain(int argc, wchar_t** argv)
{
    if (argc < 3)
        return 2;
    if (!LoadLibraryW(argv[1]))
        return 3;
    FILE* marker = _wfopen(argv[2], L"ab");
    if (!marker)
        return 4;
    fprintf(marker, "%lu\n", GetCurrentProcessId());
    fclose(marker);
    Sleep(300000);
    return 0;
}
