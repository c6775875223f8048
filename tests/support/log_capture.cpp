/*
 * Sends the log to a file of this test and process, which can be read as text while logging goes
 * on. Open comes first and end last.
 */
#include "tests/support/log_capture.h"
#include <cstdio>
#include "foundation/log_file.h"

int log_capture_open(LogCapture* capture, const char* name)
{
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    swprintf(capture->path, MAX_PATH, L"%lsostrel_%hs_%lu.log", folder, name, GetCurrentProcessId());
    return logfile_open(capture->path);
}

std::string log_capture_text(const LogCapture* capture)
{
    // Sharing must allow writing, or the open fails while the logger holds the file.
    HANDLE file = CreateFileW(capture->path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::string();
    std::string text;
    char buffer[65536];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0)
        text.append(buffer, read);
    CloseHandle(file);
    return text;
}

void log_capture_end(LogCapture* capture)
{
    // Closed first, so that the logger's own handle cannot block the delete.
    logfile_close();
    DeleteFileW(capture->path);
}
