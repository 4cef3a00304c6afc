// trustca.exe CERTFILE: adds a CA certificate (DER, or PEM with its BEGIN
// line) to the LocalMachine "Root" store of the Windows installation it runs
// in. The test bench runs it inside its own Wine prefix, so WinINet there
// trusts the local update service's HTTPS port while the machine's own trust
// store stays untouched. Adding the same certificate again replaces it.
// Exit code 0 on success, 1 on a usage or file error, 2 on a store error.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <string>

static std::string ReadAll(const char* path) {
    std::string s;
    FILE* f = fopen(path, "rb");
    if (!f)
        return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

// PEM text becomes DER; anything else is taken as DER already.
static std::string ToDer(const std::string& data) {
    if (data.find("-----BEGIN") == std::string::npos)
        return data;
    DWORD size = 0;
    if (!CryptStringToBinaryA(data.c_str(), (DWORD)data.size(), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr))
        return std::string();
    std::string der(size, '\0');
    if (!CryptStringToBinaryA(data.c_str(), (DWORD)data.size(), CRYPT_STRING_BASE64HEADER, (BYTE*)&der[0],
                              &size, nullptr, nullptr))
        return std::string();
    der.resize(size);
    return der;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: trustca CERTFILE\n");
        return 1;
    }
    std::string der = ToDer(ReadAll(argv[1]));
    if (der.empty()) {
        fprintf(stderr, "trustca: cannot read a certificate from %s\n", argv[1]);
        return 1;
    }
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root");
    if (!store) {
        fprintf(stderr, "trustca: cannot open the Root store (error %lu)\n", GetLastError());
        return 2;
    }
    BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, (const BYTE*)der.data(),
                                               (DWORD)der.size(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    DWORD err = GetLastError();
    CertCloseStore(store, 0);
    if (!ok) {
        fprintf(stderr, "trustca: cannot add the certificate (error 0x%lx)\n", err);
        return 2;
    }
    printf("trustca: %s added to LocalMachine\\Root\n", argv[1]);
    return 0;
}
