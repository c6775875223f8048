// Adds a test certificate authority to the local machine's Root store, or
// removes it again: "root_store_program add|remove CERT.der". The HTTPS test
// fixture runs it at set-up and clean-up, so that the test prefix trusts the
// loopback server only while the tests run. Exit code 0 on success.
#include <windows.h>
#include <wincrypt.h>
#include <cstdio>
#include <cwchar>
#include <vector>

static bool read_file(const wchar_t* path, std::vector<BYTE>* bytes)
{
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD size = GetFileSize(file, nullptr);
    bytes->resize(size);
    DWORD got = 0;
    bool ok = size != INVALID_FILE_SIZE && size > 0 && ReadFile(file, bytes->data(), size, &got, nullptr) && got == size;
    CloseHandle(file);
    return ok;
}

static int remove_certificate(HCERTSTORE store, PCCERT_CONTEXT certificate)
{
    BYTE hash[20];
    DWORD hash_size = sizeof(hash);
    if (!CertGetCertificateContextProperty(certificate, CERT_SHA1_HASH_PROP_ID, hash, &hash_size))
        return 1;
    CRYPT_HASH_BLOB blob = {hash_size, hash};
    // Every copy with this thumbprint goes; none left is success too.
    for (int i = 0; i < 16; i++) {
        PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
        if (!found)
            return 0;
        if (!CertDeleteCertificateFromStore(found))
            return 1;
    }
    return 1;
}

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3 || (wcscmp(argv[1], L"add") && wcscmp(argv[1], L"remove"))) {
        fwprintf(stderr, L"usage: root_store_program add|remove CERT.der\n");
        return 2;
    }
    std::vector<BYTE> der;
    if (!read_file(argv[2], &der)) {
        fwprintf(stderr, L"root_store_program: cannot read %ls\n", argv[2]);
        return 1;
    }
    // The registry part of the store itself: under Wine the system store is a
    // collection whose deletions can land in a copy held in memory, leaving
    // the certificate trusted.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (!store) {
        fwprintf(stderr, L"root_store_program: cannot open the Root store (%lu)\n", GetLastError());
        return 1;
    }
    PCCERT_CONTEXT certificate = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), (DWORD)der.size());
    int rc = 1;
    if (!certificate)
        fwprintf(stderr, L"root_store_program: not a certificate (%lu)\n", GetLastError());
    else if (!wcscmp(argv[1], L"add"))
        rc = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), (DWORD)der.size(),
                                              CERT_STORE_ADD_REPLACE_EXISTING, nullptr) ? 0 : 1;
    else
        rc = remove_certificate(store, certificate);
    if (rc)
        fwprintf(stderr, L"root_store_program: %ls failed (%lu)\n", argv[1], GetLastError());
    if (certificate)
        CertFreeCertificateContext(certificate);
    CertCloseStore(store, 0);
    return rc;
}
