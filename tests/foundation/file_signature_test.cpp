// The publisher rule of updates on files signed at test set-up
// (make_signed_files.sh): two certificates of one subject name, copies of a
// small module signed with each, one unsigned, one changed after signing.
#include <gtest/gtest.h>
#include <windows.h>
#include <string>
#include "foundation/file_signature.h"
#include "foundation/log_file.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"
#include "tests/support/update_files.h"

namespace {

// Path of the running test program, which serves as a reference file without a signature.
std::wstring this_program()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

// Each test gets a log capture of its own. SetUp stops first if the signed files do not exist, so
// their absence shows as one clear message and not as a row of wrong verdicts.
class FileSignature : public testing::Test {
protected:
    LogCapture capture = {};

    void SetUp() override
    {
        ASSERT_NE(GetFileAttributesW(signed_file(L"installed_first.dll").c_str()), INVALID_FILE_ATTRIBUTES)
            << "the signed files are made by the signed_files_setup test";
        ASSERT_TRUE(log_capture_open(&capture, "file_signature"));
    }
    void TearDown() override { log_capture_end(&capture); }
};

struct PublisherCase {
    const char* label;
    std::wstring candidate;
    std::wstring reference;
    FileSignatureResult expected;
    // Part of the expected log text; it stops where the text starts to vary, such as after "(0x"
    // before a code.
    const char* log_reason;  // null: nothing is logged
};

TEST_F(FileSignature, OnlyAFileSignedWithTheSameCertificateAsTheOneItReplacesIsTaken)
{
    const std::wstring installed = signed_file(L"installed_first.dll");
    // The first five rows keep a good installed file and vary the download, the others keep a good
    // download and vary the file it would replace. A fault in the reference has results of its
    // own, so a good download is still refused but not blamed.
    const PublisherCase cases[] = {
        {"same publisher", signed_file(L"update_first.dll"), installed, FILE_SIGNATURE_SAME_PUBLISHER, nullptr},
        {"unsigned download", signed_file(L"unsigned.dll"), installed, FILE_SIGNATURE_NOT_SIGNED, "refused: not signed"},
        {"other publisher of the same subject name", signed_file(L"update_second.dll"), installed,
         FILE_SIGNATURE_OTHER_PUBLISHER, "refused: signed by another publisher than \""},
        {"changed after signing", signed_file(L"tampered_first.dll"), installed, FILE_SIGNATURE_NOT_VALID,
         "refused: signature not valid (0x"},
        {"missing download", signed_file(L"no_such_update.dll"), installed, FILE_SIGNATURE_CANNOT_OPEN,
         "refused: cannot open it: error 2 ("},
        {"unsigned installed file", signed_file(L"update_first.dll"), signed_file(L"unsigned.dll"),
         FILE_SIGNATURE_REFERENCE_NOT_SIGNED, "the file it replaces, is not signed"},
        {"unsigned running module", signed_file(L"update_first.dll"), this_program(),
         FILE_SIGNATURE_REFERENCE_NOT_SIGNED, "the file it replaces, is not signed"},
        {"installed file changed after signing", signed_file(L"update_first.dll"), signed_file(L"tampered_first.dll"),
         FILE_SIGNATURE_REFERENCE_UNUSABLE, "the file it replaces, has no valid signature (0x"},
        {"missing installed file", signed_file(L"update_first.dll"), signed_file(L"no_such_module.dll"),
         FILE_SIGNATURE_REFERENCE_UNUSABLE, "the file it replaces: error 2 ("},
    };
    for (const PublisherCase& c : cases) {
        // Each row starts with a new capture, so a line logged for an earlier row cannot satisfy
        // this one. The last capture is left for TearDown to end.
        log_capture_end(&capture);
        ASSERT_TRUE(log_capture_open(&capture, "file_signature"));
        EXPECT_EQ(file_signature_same_publisher(c.candidate.c_str(), c.reference.c_str()), c.expected) << c.label;
        // The log is closed before its text is read, so that the text holds what the call wrote.
        logfile_close();
        std::string log = log_capture_text(&capture);
        if (!c.log_reason) {
            EXPECT_EQ(log.find("refused"), std::string::npos) << c.label << ": " << log;
            continue;
        }
        EXPECT_NE(log.find("warning: update file \""), std::string::npos) << c.label << ": " << log;
        EXPECT_NE(log.find(c.log_reason), std::string::npos) << c.label << ": " << log;
        // The line names the refused file.
        char name[MAX_PATH] = {};
        // The name starts after the last backslash, so signed_file has to return a path that
        // contains one.
        const wchar_t* slash = wcsrchr(c.candidate.c_str(), L'\\');
        WideCharToMultiByte(CP_UTF8, 0, slash + 1, -1, name, sizeof name, nullptr, nullptr);
        // For the first refused row this looks for unsigned.dll" refused. Rows with a bad
        // reference must name the download here too, since that is the file turned down.
        EXPECT_NE(log.find(std::string(name) + "\" refused"), std::string::npos) << c.label << ": " << log;
    }
}

TEST_F(FileSignature, TrustCheckTellsUnsignedFromChangedFromWhole)
{
    struct {
        const wchar_t* name;
        bool valid;
        // Read only when valid is false: the unsigned file must give exactly its code, the changed
        // one may give any code but 0.
        u32 code;  // 0: any failure code
    } cases[] = {
        {L"update_first.dll", true, 0},
        {L"update_second.dll", true, 0},
        {L"unsigned.dll", false, 0x800B0100},
        {L"tampered_first.dll", false, 0},
    };
    for (const auto& c : cases) {
        std::wstring path = signed_file(c.name);
        // Sharing for reading only keeps writers out while the handle is open. The trust check
        // gets this handle together with the path, and closing it stays with the caller.
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        u32 code = file_signature_trust(file, path.c_str());
        CloseHandle(file);
        if (c.valid)
            EXPECT_EQ(code, 0u) << path.c_str();
        else if (c.code)
            EXPECT_EQ(code, c.code) << path.c_str();
        else
            EXPECT_NE(code, 0u) << path.c_str();
    }
}

// Both certificates carry one subject name, so a digest of the name would be equal for all three
// signed files. Two files signed with the same certificate must agree, and the third must differ.
TEST_F(FileSignature, SignerDigestIsThatOfTheCertificateNotOfItsSubjectName)
{
    u8 first_a[FILE_SIGNER_DIGEST_BYTES] = {}, first_b[FILE_SIGNER_DIGEST_BYTES] = {};
    u8 second[FILE_SIGNER_DIGEST_BYTES] = {}, none[FILE_SIGNER_DIGEST_BYTES] = {};
    u32 error = 0;
    ASSERT_TRUE(file_signer_digest(signed_file(L"installed_first.dll").c_str(), first_a, &error)) << std::hex << error;
    ASSERT_TRUE(file_signer_digest(signed_file(L"update_first.dll").c_str(), first_b, &error)) << std::hex << error;
    ASSERT_TRUE(file_signer_digest(signed_file(L"update_second.dll").c_str(), second, &error)) << std::hex << error;
    EXPECT_EQ(memcmp(first_a, first_b, sizeof first_a), 0);
    EXPECT_NE(memcmp(first_a, second, sizeof first_a), 0);
    // The array none is still all zeros here, so this fails if the calls report success without
    // filling their buffers, which the first comparison alone would let pass.
    EXPECT_NE(memcmp(first_a, none, sizeof first_a), 0);
    // Cleared so that a nonzero value afterwards can come only from the failing call.
    error = 0;
    EXPECT_FALSE(file_signer_digest(signed_file(L"unsigned.dll").c_str(), none, &error));
    EXPECT_NE(error, 0u);
}

TEST_F(FileSignature, FileBeingCheckedCannotBeRewrittenMeanwhile)
{
    // A writer that holds the download open keeps the check from opening it.
    std::wstring path = signed_file(L"update_first.dll");
    // The writer shares both reading and writing, so it is not the one that blocks. The check
    // fails to open the file because its own open does not allow a writer beside it.
    HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(file_signature_same_publisher(path.c_str(), signed_file(L"installed_first.dll").c_str()),
              FILE_SIGNATURE_CANNOT_OPEN);
    CloseHandle(writer);
    // Nothing was written through the handle, so the same file passes once it is closed: the
    // refusal came from the open writer alone.
    EXPECT_EQ(file_signature_same_publisher(path.c_str(), signed_file(L"installed_first.dll").c_str()),
              FILE_SIGNATURE_SAME_PUBLISHER);
}

}  // namespace
