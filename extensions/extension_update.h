#pragma once
// An extension that names a download location for its own file
// (get_update_url) is refreshed from it before its init runs: the download
// replaces the file only when it is signed with the same certificate as the
// file it replaces and exports get_update_url itself. Every failure leaves
// the old file in place and loads it again.
#include <windows.h>
#include "extensions/extension_record.h"
#include "foundation/https_client.h"

// The loading's update step (extension_hooks.update_check): asks the loaded
// module for its location and downloads it. Returns the module to go on
// with: the reloaded file (replaced or not), the module itself when it names
// no location, or null when the file could not be loaded again.
HMODULE ext_update_check(ExtensionRecord* slot, HMODULE module, const wchar_t* path);

// The download's completion; user data is the extension's module handle,
// which it frees and replaces by the handle of the file loaded again (null
// when that failed). Untouched when nothing usable was received. Returns 1.
u64 ext_update_done(HttpResult* result);
