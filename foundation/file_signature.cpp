/*
 * Decides whether an update file may take another file's place: both must pass the platform's
 * Authenticode check, and both must be signed with one and the same certificate.
 * file_signature_same_publisher opens the two files and keeps the handles until the decision is
 * made. check_both_signed runs the trust check on those handles, and when both pass,
 * compare_signers hashes each signer certificate and compares the digests. The digest step opens
 * the files again by path, so the held handles are what tie it to the bytes that passed the trust
 * check. Every refusal logs its reason and returns a matching code.
 */
#include "foundation/file_signature.h"
#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>
#include <cstring>
#include "foundation/log_file.h"

namespace {

enum : u32 { CODE_NO_SIGNATURE = 0x800B0100 };  // TRUST_E_NOSIGNATURE
const u32 CERT_ENCODING = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// A fixed buffer on the stack, so that naming a file in a log line needs no heap block and no
// cleanup.
struct PathText {
    char text[1024];
};

// A UTF-8 copy for log lines; a path too long for it is shown cut short.
void path_text_set(PathText* out, const wchar_t* path)
{
    // Covers a conversion that fails before it writes anything: the log line then shows an empty
    // name.
    out->text[0] = 0;
    // The length -1 makes the conversion include the terminator, so a path that fits needs nothing
    // more. One that needs over 1024 bytes makes the call return 0 and leaves the text without an
    // end, which the last byte then supplies.
    if (!WideCharToMultiByte(CP_UTF8, 0, path, -1, out->text, sizeof out->text, nullptr, nullptr))
        out->text[sizeof out->text - 1] = 0;
}

// Shared with readers only, so that nobody rewrites the file while it is checked.
HANDLE open_held(const wchar_t* path)
{
    // Write and delete sharing are both left out, so the file can be neither changed, renamed nor
    // deleted while the handle is open. The open also fails if another process already has the
    // file open for writing.
    return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

int sha256_of(const u8* bytes, u32 length, u8 out_digest[FILE_SIGNER_DIGEST_BYTES])
{
    HCRYPTPROV provider = 0;
    // This provider type is the one that offers SHA-256. The verify context needs no stored key
    // container, so it works for an account that has none.
    if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
        return 0;
    HCRYPTHASH hash = 0;
    DWORD size = FILE_SIGNER_DIGEST_BYTES;
    // The chain stops at the first failing call, so hash is still 0 below if it could not be
    // created. size goes in as the room in out_digest and comes back as the bytes written;
    // anything but 32 counts as failure.
    int ok = CryptCreateHash(provider, CALG_SHA_256, 0, 0, &hash) && CryptHashData(hash, bytes, length, 0) &&
             CryptGetHashParam(hash, HP_HASHVAL, out_digest, &size, 0) && size == FILE_SIGNER_DIGEST_BYTES;
    if (hash)
        CryptDestroyHash(hash);
    CryptReleaseContext(provider, 0);
    return ok;
}

// The signer certificate of a message that has exactly one signer, checked
// to be the one whose key made the signature (a file may carry further
// certificates, even one with the signer's issuer and serial number).
PCCERT_CONTEXT signer_certificate(HCRYPTMSG message, HCERTSTORE store, u32* out_error)
{
    DWORD signers = 0;
    DWORD size = sizeof signers;
    if (!CryptMsgGetParam(message, CMSG_SIGNER_COUNT_PARAM, 0, &signers, &size)) {
        *out_error = GetLastError();
        return nullptr;
    }
    // With two signers there would be no single publisher to compare, and with none there is
    // nothing to look up, so both cases are refused.
    if (signers != 1) {
        *out_error = (u32)CRYPT_E_SIGNER_NOT_FOUND;
        return nullptr;
    }
    size = 0;
    // The null buffer asks for the size only. It is larger than a bare CERT_INFO because the
    // issuer and serial number bytes that the structure points to follow it in the same block.
    if (!CryptMsgGetParam(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size) || !size) {
        *out_error = GetLastError();
        return nullptr;
    }
    CERT_INFO* wanted = (CERT_INFO*)LocalAlloc(LPTR, size);
    if (!wanted) {
        *out_error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    PCCERT_CONTEXT certificate = nullptr;
    // The message yields just the issuer and serial number of its signer; the store holds the
    // certificates that came with the file, and the lookup finds the one with that pair.
    if (CryptMsgGetParam(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, wanted, &size))
        certificate = CertGetSubjectCertificateFromStore(store, CERT_ENCODING, wanted);
    // Read before LocalFree, which could replace the thread's last error.
    if (!certificate)
        *out_error = GetLastError();
    LocalFree(wanted);
    // Issuer and serial number merely name a certificate. Checking the message's signature with
    // this certificate's public key shows that its key did the signing. On failure the context is
    // freed here, because the caller gets null and has nothing to release.
    if (certificate && !CryptMsgControl(message, 0, CMSG_CTRL_VERIFY_SIGNATURE, certificate->pCertInfo)) {
        *out_error = GetLastError();
        CertFreeCertificateContext(certificate);
        certificate = nullptr;
    }
    return certificate;
}

}  // namespace

u32 file_signature_trust(void* file_handle, const wchar_t* path)
{
    WINTRUST_FILE_INFO file = {};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = path;
    // With the handle given, the check reads the file through it instead of opening the path a
    // second time.
    file.hFile = (HANDLE)file_handle;
    WINTRUST_DATA data = {};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    // No state is kept from the call, so no second call is needed to release it.
    data.dwStateAction = WTD_STATEACTION_IGNORE;
    // Nothing is fetched from the network for the chain either.
    data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // INVALID_HANDLE_VALUE in place of a window tells the platform that no user is present to be
    // asked.
    return (u32)WinVerifyTrust((HWND)INVALID_HANDLE_VALUE, &action, &data);
}

int file_signer_digest(const wchar_t* path, u8 out_digest[FILE_SIGNER_DIGEST_BYTES], u32* out_error)
{
    HCERTSTORE store = nullptr;
    HCRYPTMSG message = nullptr;
    // Accepts only a signature embedded in the file itself. On success both the store and the
    // message belong to this function and are closed at its end, whether or not a signer was
    // found.
    if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, path, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store, &message, nullptr)) {
        *out_error = GetLastError();
        return 0;
    }
    // Stays 0 when there is no usable signer; signer_certificate has then already set *out_error.
    int ok = 0;
    PCCERT_CONTEXT certificate = signer_certificate(message, store, out_error);
    if (certificate) {
        // The hash covers the whole encoded certificate, not just its key or subject. A renewed
        // certificate for the same publisher therefore gives another digest and counts as a
        // different signer.
        ok = sha256_of(certificate->pbCertEncoded, certificate->cbCertEncoded, out_digest);
        if (!ok)
            *out_error = GetLastError();
        CertFreeCertificateContext(certificate);
    }
    CryptMsgClose(message);
    CertCloseStore(store, 0);
    return ok;
}

namespace {

// Everything that refuses the candidate before the publishers are compared;
// logs the reason. FILE_SIGNATURE_SAME_PUBLISHER when both files passed.
FileSignatureResult check_both_signed(const wchar_t* candidate, HANDLE candidate_file, const wchar_t* reference,
                                      HANDLE reference_file, u32 reference_open_error)
{
    PathText name, reference_name;
    path_text_set(&name, candidate);
    path_text_set(&reference_name, reference);
    // The candidate is judged first, so a problem with the reference is reported only for a
    // candidate that passed its own check.
    u32 code = file_signature_trust(candidate_file, candidate);
    if (code == CODE_NO_SIGNATURE) {
        logfile_printf("warning: update file \"%s\" refused: not signed", name.text);
        return FILE_SIGNATURE_NOT_SIGNED;
    }
    if (code) {
        logfile_printf("warning: update file \"%s\" refused: signature not valid (0x%08X)", name.text, code);
        return FILE_SIGNATURE_NOT_VALID;
    }
    // The open error arrives as a parameter because the trust check above may have changed the
    // thread's last error since the open failed.
    if (reference_file == INVALID_HANDLE_VALUE) {
        logfile_printf("warning: update file \"%s\" refused: cannot open \"%s\", the file it replaces: error %u (%s)",
                       name.text, reference_name.text, reference_open_error, error_text(reference_open_error));
        return FILE_SIGNATURE_REFERENCE_UNUSABLE;
    }
    code = file_signature_trust(reference_file, reference);
    if (code == CODE_NO_SIGNATURE) {
        logfile_printf("warning: update file \"%s\" refused: \"%s\", the file it replaces, is not signed", name.text,
                       reference_name.text);
        return FILE_SIGNATURE_REFERENCE_NOT_SIGNED;
    }
    if (code) {
        logfile_printf("warning: update file \"%s\" refused: \"%s\", the file it replaces, has no valid signature "
                       "(0x%08X)", name.text, reference_name.text, code);
        return FILE_SIGNATURE_REFERENCE_UNUSABLE;
    }
    return FILE_SIGNATURE_SAME_PUBLISHER;
}

// Expects two files that have already passed check_both_signed; by itself it says nothing about
// whether their contents are unchanged.
FileSignatureResult compare_signers(const wchar_t* candidate, const wchar_t* reference)
{
    PathText name, reference_name;
    path_text_set(&name, candidate);
    path_text_set(&reference_name, reference);
    u8 candidate_signer[FILE_SIGNER_DIGEST_BYTES];
    u8 reference_signer[FILE_SIGNER_DIGEST_BYTES];
    u32 error = 0;
    if (!file_signer_digest(candidate, candidate_signer, &error)) {
        logfile_printf("warning: update file \"%s\" refused: cannot read its signer certificate (0x%08X)", name.text,
                       error);
        return FILE_SIGNATURE_NO_SIGNER;
    }
    if (!file_signer_digest(reference, reference_signer, &error)) {
        logfile_printf("warning: update file \"%s\" refused: cannot read the signer certificate of \"%s\", the file "
                       "it replaces (0x%08X)", name.text, reference_name.text, error);
        return FILE_SIGNATURE_REFERENCE_UNUSABLE;
    }
    if (memcmp(candidate_signer, reference_signer, FILE_SIGNER_DIGEST_BYTES) != 0) {
        logfile_printf("warning: update file \"%s\" refused: signed by another publisher than \"%s\"", name.text,
                       reference_name.text);
        return FILE_SIGNATURE_OTHER_PUBLISHER;
    }
    return FILE_SIGNATURE_SAME_PUBLISHER;
}

}  // namespace

FileSignatureResult file_signature_same_publisher(const wchar_t* candidate, const wchar_t* reference)
{
    HANDLE candidate_file = open_held(candidate);
    if (candidate_file == INVALID_HANDLE_VALUE) {
        u32 error = GetLastError();
        PathText name;
        path_text_set(&name, candidate);
        logfile_printf("warning: update file \"%s\" refused: cannot open it: error %u (%s)", name.text, error,
                       error_text(error));
        return FILE_SIGNATURE_CANNOT_OPEN;
    }
    HANDLE reference_file = open_held(reference);
    // Fetched right after the open, before another call can overwrite it. A failed open does not
    // end the function here: check_both_signed reports it in its turn.
    u32 reference_open_error = reference_file == INVALID_HANDLE_VALUE ? (u32)GetLastError() : 0;
    FileSignatureResult result =
        check_both_signed(candidate, candidate_file, reference, reference_file, reference_open_error);
    if (result == FILE_SIGNATURE_SAME_PUBLISHER)
        result = compare_signers(candidate, reference);
    // The reference handle may be invalid at this point, while the candidate's was checked above.
    // Both close only after the signers were compared.
    if (reference_file != INVALID_HANDLE_VALUE)
        CloseHandle(reference_file);
    CloseHandle(candidate_file);
    return result;
}
