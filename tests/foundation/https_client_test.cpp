// Downloads from the loopback HTTPS server that the https_server fixture runs
// (tests/support/https_fixture.sh): its folder lies beside this program and
// holds the ports, the served files and the log of request headers.
#include <gtest/gtest.h>
#include <windows.h>
#include <cstdio>
#include <sstream>
#include <string>
#include "foundation/https_client.h"
#include "foundation/settings_file.h"
#include "tests/support/heap_counters.h"
#include "tests/support/test_support.h"
#include "tests/support/game_folder.h"
#include "tests/support/update_files.h"

namespace {

// What a callback saw, copied out while the result was valid.
struct Outcome {
    // Stays 0 when no HTTP answer was read, so a failed connection differs from a 404 answer.
    u32 status = 0;
    u32 error = 0;
    SYSTEMTIME last_modified = {};
    bool has_body = false;
    std::string body;
    int scheme = 0;
    u32 port = 0;
};

// Runs as the http_get callback, with user_data pointing at the Outcome on the stack of get(). The
// returned 7 has no meaning of its own: get() expects http_get to hand it back, which proves that
// the callback ran.
u64 keep_outcome(HttpResult* result)
{
    auto* out = (Outcome*)result->user_data;
    out->status = result->status;
    out->error = result->error;
    out->last_modified = result->last_modified;
    // Kept apart from the text, because a null body and an empty one both leave the string empty.
    out->has_body = result->body != nullptr;
    if (result->body)
        out->body.assign((const char*)result->body, result->body_size);
    out->scheme = result->url_parts.nScheme;
    out->port = result->url_parts.nPort;
    return 7;
}

std::wstring location(const wchar_t* path, const wchar_t* port_file = L"port", const wchar_t* scheme = L"https://")
{
    return std::wstring(scheme) + L"localhost:" + std::to_wstring(fixture_port(port_file)) + path;
}

// Works because http_get has finished with the callback by the time it returns: out is a local and
// is filled by then. The 7 is expected for failed requests too, so errors also have to arrive
// through the callback.
Outcome get(const std::wstring& url, u32 cap = HTTP_BODY_CAP_TEXT)
{
    Outcome out;
    EXPECT_EQ(http_get(url.c_str(), keep_outcome, &out, cap), 7u);
    return out;
}

// The i / 251 term keeps the pattern from repeating every 256 bytes. Byte 0 is 0, but byte 16384
// is 65: 16384 * 7 is a multiple of 256, and 16384 / 251 adds 65. A lost or swapped 16 KiB chunk
// therefore changes the content.
std::string pattern_bytes(size_t size)
{
    std::string bytes(size, 0);
    for (size_t i = 0; i < size; i++)
        bytes[i] = (char)(i * 7 + i / 251);
    return bytes;
}

// A served file whose last change is 2024-05-06 07:08:09 UTC.
void serve_file(const wchar_t* name, const std::string& bytes)
{
    std::wstring path = fixture_path(std::wstring(L"files\\") + name);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, bytes.data(), (DWORD)bytes.size(), &written, nullptr);
    // The third member is the day of the week, which SystemTimeToFileTime ignores, so 0 will do.
    // served_file_local_time repeats this date, and the two have to change together.
    SYSTEMTIME when = {2024, 5, 0, 6, 7, 8, 9, 0};
    FILETIME stamp;
    SystemTimeToFileTime(&when, &stamp);
    SetFileTime(file, nullptr, nullptr, &stamp);
    // Closed before the size check, because a failing ASSERT leaves the function at once. The file
    // was opened without sharing, so the server could not read it while the handle is open.
    CloseHandle(file);
    ASSERT_EQ(written, bytes.size());
}

// The date that serve_file sets, converted to this machine's current time zone, because
// last_modified is expected in local time.
SYSTEMTIME served_file_local_time()
{
    SYSTEMTIME utc = {2024, 5, 0, 6, 7, 8, 9, 0}, local = {};
    SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local);
    return local;
}

// Leaves out the day of the week and the milliseconds; HTTP dates carry whole seconds only.
void expect_same_time(const SYSTEMTIME& a, const SYSTEMTIME& b)
{
    EXPECT_EQ(a.wYear, b.wYear);
    EXPECT_EQ(a.wMonth, b.wMonth);
    EXPECT_EQ(a.wDay, b.wDay);
    EXPECT_EQ(a.wHour, b.wHour);
    EXPECT_EQ(a.wMinute, b.wMinute);
    EXPECT_EQ(a.wSecond, b.wSecond);
}

bool is_zero(const SYSTEMTIME& t)
{
    static const SYSTEMTIME zero = {};
    return !memcmp(&t, &zero, sizeof(t));
}

TEST(HttpGet, ServedFileGivesItsBodyAndDate)
{
    // Sizes around the 16 KiB chunks the body is gathered in.
    const size_t sizes[] = {1, 16383, 16384, 32768, 70001};
    // 16383 is one byte short of a chunk, 16384 and 32768 fill one and two exactly, and 70001
    // leaves 4465 bytes after four full chunks.
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string bytes = pattern_bytes(size);
        serve_file(L"served.bin", bytes);
        // Read right before and after the request, so a block that http_get keeps shows up as a
        // difference.
        HeapCounters before = heap_counters();
        Outcome out = get(location(L"/files/served.bin"));
        EXPECT_EQ(heap_counters(), before);
        EXPECT_EQ(out.error, 0u);
        EXPECT_EQ(out.status, 200u);
        ASSERT_TRUE(out.has_body);
        EXPECT_EQ(out.body.size(), size);
        EXPECT_TRUE(out.body == bytes);
        expect_same_time(out.last_modified, served_file_local_time());
    }
}

// An HTTP error status is not a transport error: error stays 0, and only the status and the
// missing body tell the caller.
TEST(HttpGet, MissingFileReportsTheStatusWithoutBody)
{
    Outcome out = get(location(L"/files/no_such_file.bin"));
    EXPECT_EQ(out.error, 0u);
    EXPECT_EQ(out.status, 404u);
    EXPECT_FALSE(out.has_body);
}

TEST(HttpGet, AnswerWithoutDateStillGivesTheBody)
{
    serve_file(L"undated.txt", "no date here\n");
    Outcome out = get(location(L"/no-date/undated.txt"));
    EXPECT_EQ(out.error, 0u);
    EXPECT_EQ(out.status, 200u);
    EXPECT_TRUE(is_zero(out.last_modified));
    EXPECT_EQ(out.body, "no date here\n");
}

TEST(HttpGet, BodyCutShortFails)
{
    HeapCounters before = heap_counters();
    Outcome out = get(location(L"/truncated"));
    EXPECT_EQ(heap_counters(), before);
    EXPECT_NE(out.error, 0u);
    EXPECT_FALSE(out.has_body);
}

// The cap is inclusive: 100000 bytes pass and 100001 fail. Going over it is an error without a
// body, not a shortened body, and the heap counters must be back where they were.
TEST(HttpGet, BodyAboveTheCapFailsCleanly)
{
    const u32 cap = 100000;
    struct Case {
        const wchar_t* path;
        bool fails;
    } cases[] = {
        {L"/large/100000", false},
        {L"/unannounced/100000", false},
        {L"/large/100001", true},
        {L"/unannounced/100001", true},
        {L"/large/50000000", true},
        {L"/unannounced/50000000", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path, c.path + wcslen(c.path)));
        HeapCounters before = heap_counters();
        Outcome out = get(location(c.path), cap);
        EXPECT_EQ(heap_counters(), before);
        if (c.fails) {
            EXPECT_EQ(out.error, (u32)HTTP_ERROR_BODY_TOO_LARGE);
            EXPECT_FALSE(out.has_body);
        } else {
            EXPECT_EQ(out.error, 0u);
            EXPECT_EQ(out.body.size(), cap);
        }
    }
}

TEST(HttpGet, CertificateNotTrustedForTheHostIsRefused)
{
    // The file exists, so a refusal below cannot come from a missing file.
    serve_file(L"secret.txt", "only for the trusted\n");
    std::wstring trusted_port = std::to_wstring(fixture_port(L"port"));
    const std::wstring refused[] = {
        // A server certificate naming localhost, from a CA nobody trusts.
        location(L"/files/secret.txt", L"untrusted_port"),
        // The trusted certificate, for another host name than the one asked.
        L"https://127.0.0.1:" + trusted_port + L"/files/secret.txt",
    };
    for (const std::wstring& url : refused) {
        SCOPED_TRACE(std::string(url.begin(), url.end()));
        Outcome out = get(url);
        EXPECT_NE(out.error, 0u);
        // No status means that the request ended before any answer was taken from the server.
        EXPECT_EQ(out.status, 0u);
        EXPECT_FALSE(out.has_body);
    }
    // The same file from the trusted server by its name comes through.
    EXPECT_EQ(get(location(L"/files/secret.txt")).body, "only for the trusted\n");
}

TEST(HttpGet, UnreachableHostGivesAnErrorAndNoStatus)
{
    // Nothing listens on loopback port 1.
    Outcome out = get(L"https://127.0.0.1:1/files/x");
    EXPECT_NE(out.error, 0u);
    EXPECT_EQ(out.status, 0u);
    EXPECT_FALSE(out.has_body);
}

TEST(HttpGet, LocationWithoutSchemeIsRequestedOverHttps)
{
    serve_file(L"plain.txt", "asked without a scheme\n");
    Outcome out = get(location(L"/files/plain.txt", L"port", L""));
    // The scheme is filled in as HTTPS, while the port given in the location is kept and not
    // replaced by the default 443.
    EXPECT_EQ(out.scheme, INTERNET_SCHEME_HTTPS);
    EXPECT_EQ(out.port, (u32)fixture_port(L"port"));
    EXPECT_EQ(out.error, 0u);
    EXPECT_EQ(out.body, "asked without a scheme\n");
}

TEST(HttpGet, SendsTheBuildTextAsUserAgentAndAcceptsAnything)
{
    serve_file(L"probe.txt", "probe\n");
    // Process id and tick count make the path unique, so lines of earlier requests in the log do
    // not match.
    std::wstring query = L"?probe=" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(GetTickCount64());
    Outcome out = get(location((L"/files/probe.txt" + query).c_str()));
    ASSERT_EQ(out.status, 200u);

    char build[64];
    build_version_text(build, sizeof(build));
    std::string wanted_path = "/files/probe.txt" + std::string(query.begin(), query.end());
    std::istringstream log(read_text(fixture_path(L"requests.log")));
    std::string line;
    int seen = 0;
    while (std::getline(log, line)) {
        // compare gives 0 on a match. Including the tab keeps a longer path that merely begins the
        // same, such as one ending in _1234 against _123, from counting.
        if (line.compare(0, wanted_path.size() + 1, wanted_path + "\t"))
            continue;
        seen++;
        EXPECT_EQ(line, wanted_path + "\t" + build + "\t*/*");
    }
    // Exactly one line: the request was logged and was not sent twice.
    EXPECT_EQ(seen, 1);
}

TEST(HttpGet, SlowAnswerIsStillReadWhole)
{
    std::string bytes = pattern_bytes(40000);
    serve_file(L"slow.bin", bytes);
    Outcome out = get(location(L"/slow/slow.bin"));
    EXPECT_EQ(out.error, 0u);
    EXPECT_EQ(out.status, 200u);
    EXPECT_TRUE(out.body == bytes);
}

// With no callback there is no value to pass on, so http_get returns 0 even though the file is
// there.
TEST(HttpGet, WithoutCallbackReturnsZero)
{
    serve_file(L"quiet.txt", "x");
    EXPECT_EQ(http_get(location(L"/files/quiet.txt").c_str(), nullptr, nullptr, HTTP_BODY_CAP_TEXT), 0u);
}

} // namespace
