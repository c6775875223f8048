#pragma once
// The update server's host; the module's current build lies under
// "/ostrel/x64/d3d11.dll" there. Below every layer that names it: the outside
// loaders hand it on, the update code fetches from it.
#include "foundation/types.h"

#define OSTREL_UPDATE_HOST "updates.brindlecompute.example"

// Builds made for development and tests (the OSTREL_LOOPBACK_DOWNLOADS build
// option, on unless a release build turns it off) never send a request
// beyond this machine: their update server is the location named by the
// environment variable below, which must be a loopback host, and http_get
// refuses every other host. Without the variable such a build asks nobody.
#define OSTREL_TEST_UPDATE_VARIABLE L"OSTREL_TEST_UPDATE_LOCATION"

// "<server>" + path (path starts with "/"), without a scheme, into out; 0
// when no request may be made (a development build without a loopback
// location, or a location that does not fit).
int update_location(const wchar_t* path, wchar_t* out, u32 chars);

// The host part of a location (between an optional "scheme://" and the
// first ':' or '/') is this machine: "localhost", "127.0.0.1" or "[::1]".
int update_location_is_loopback(const wchar_t* location);
// 1 when this build may ask that host: always in a release build, only
// loopback hosts in a development build.
int update_host_allowed(const wchar_t* host);
