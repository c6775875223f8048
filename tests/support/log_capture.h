#pragma once
// A fresh log file of the test's own in the temp folder, read back as text,
// and a wait on a condition with a generous deadline (never a fixed sleep).
#include <windows.h>
#include <string>

struct LogCapture {
    wchar_t path[MAX_PATH];
};

// Opens "<temp>\ostrel_<name>_<pid>.log" as the log file; logfile_open's result.
int log_capture_open(LogCapture* capture, const char* name);
std::string log_capture_text(const LogCapture* capture);
// Closes the log file (if still open) and deletes the file.
void log_capture_end(LogCapture* capture);

// Polls `condition` until it holds or `timeout_ms` passed; its last value.
template <typename Condition>
bool wait_until(Condition condition, DWORD timeout_ms = 30000)
{
    DWORD start = GetTickCount();
    for (;;) {
        if (condition())
            return true;
        if (GetTickCount() - start > timeout_ms)
            return condition();
        Sleep(2);
    }
}
