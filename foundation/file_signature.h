#pragma once
// Authenticode checks of module files before an update puts one in place.
// A signature only proves that a file is whole: the trust check of the
// platform accepts a file whose self-signed root nobody trusts (Wine does),
// so anyone can make a file that passes it. What keeps a stranger's file out
// is the publisher rule: the new file must be signed with the very same
// certificate as the file it replaces (its SHA-256 digest), never merely one
// with the same subject name. Every doubt refuses the file.
#include "foundation/types.h"

enum FileSignatureResult : u32 {
    FILE_SIGNATURE_SAME_PUBLISHER = 0,
    FILE_SIGNATURE_CANNOT_OPEN,           // the update file cannot be opened
    FILE_SIGNATURE_NOT_SIGNED,            // the update file carries no signature
    FILE_SIGNATURE_NOT_VALID,             // signed, but the check fails (changed after signing, ...)
    FILE_SIGNATURE_NO_SIGNER,             // signed and valid, yet its signer certificate cannot be read
    FILE_SIGNATURE_REFERENCE_UNUSABLE,    // the file it replaces cannot be opened or has no valid signature
    FILE_SIGNATURE_REFERENCE_NOT_SIGNED,  // the file it replaces carries no signature
    FILE_SIGNATURE_OTHER_PUBLISHER,       // signed with another certificate than the file it replaces
};

enum { FILE_SIGNER_DIGEST_BYTES = 32 };

// The trust check of one file (WinVerifyTrust, generic verify v2, no
// revocation check, no UI) on an already opened file: 0 when the signature
// is valid, otherwise the platform's code (0x800B0100 for no signature).
u32 file_signature_trust(void* file_handle, const wchar_t* path);

// The SHA-256 digest of the certificate whose key made the file's signature.
// 1 on success; 0, with *out_error set (a platform code), when the file holds
// no signature or the signer cannot be found and checked.
int file_signer_digest(const wchar_t* path, u8 out_digest[FILE_SIGNER_DIGEST_BYTES], u32* out_error);

// The rule: `candidate` carries a valid signature, `reference` (the file it
// would replace, or the running module) carries one too, and both were
// made with the same certificate. Anything else refuses the candidate and
// logs one line naming it and why: "warning: update file \"%s\" refused: ...".
// Both files are held open against writers while they are checked.
FileSignatureResult file_signature_same_publisher(const wchar_t* candidate, const wchar_t* reference);
