/*
 * Joins the add-on folder and a file name into one path, checking folder and length first and
 * leaving an empty string when it gives up.
 */
#include "overlay/addon_file.h"
#include <cwchar>
#include "foundation/main_state.h"

int addon_file_path(wchar_t* path, const wchar_t* name)
{
    path[0] = 0;
    const wchar_t* folder = main_state_get()->addon_folder;
    if (!folder)
        return 0;
    size_t folder_chars = wcslen(folder);
    size_t name_chars = wcslen(name);
    if (folder_chars + 1 + name_chars + 1 > ADDON_FILE_PATH_CHARS)
        return 0;
    wmemcpy(path, folder, folder_chars);
    path[folder_chars] = L'\\';
    wmemcpy(path + folder_chars + 1, name, name_chars + 1);
    return 1;
}
