#include "crash/fault_report.h"

// Placeholders until fault reports land.
void crash_on_invalid_crt_parameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t) {}
void crash_fault_reports_connect() {}
