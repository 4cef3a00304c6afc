// Signed test releases: the hash a manifest names, and signing a release's
// manifest with one of the bench's throwaway keys (the update service signs
// with openssl; the keys live under <build>/keys, see scripts/make-keys.sh).
#pragma once

#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <string>

#include "service.h"

namespace ts {

// Lowercase hex of a digest.
inline std::string Hex(const unsigned char* digest, size_t size) {
    std::string hex;
    char pair[3];
    for (size_t i = 0; i < size; i++) {
        snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// SHA-256 of bytes, lowercase hex ("" when the system cannot hash).
inline std::string Sha256Hex(const std::string& data) {
    BCRYPT_ALG_HANDLE alg = NULL;
    BCRYPT_HASH_HANDLE hash = NULL;
    unsigned char digest[32] = {};
    bool ok = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, NULL, 0) == 0 &&
              BCryptCreateHash(alg, &hash, NULL, 0, NULL, 0, 0) == 0 &&
              BCryptHashData(hash, (PUCHAR)data.data(), (ULONG)data.size(), 0) == 0 &&
              BCryptFinishHash(hash, digest, sizeof digest, 0) == 0;
    if (hash)
        BCryptDestroyHash(hash);
    if (alg)
        BCryptCloseAlgorithmProvider(alg, 0);
    return ok ? Hex(digest, sizeof digest) : "";
}

// SHA-256 of a file's bytes, lowercase hex (a file that cannot be read hashes as empty).
inline std::string FileSha256(const std::string& path) {
    return Sha256Hex(ReadFile(path));
}

// Signs the file `name` of the served release folder (e.g. "latest.json")
// into name + ".sig" with the test key `key`: "release1" and "release2" are
// pinned as release keys by the bench's updater, "timestamp1" and
// "timestamp2" as timestamp keys, "other" by nobody.
inline bool ServiceSign(const std::string& name, const std::string& key) {
    return ServiceControl("sign?file=" + PercentEncode(name) + "&key=" + PercentEncode(key));
}

// Writes the served release's timestamp.json for its current latest.json
// (or for the bytes whose hash releaseSha256 gives) with sequence and
// expiry, as the release command does, and signs it with the test key `key`:
// "timestamp1" and "timestamp2" are pinned as timestamp keys.
inline bool ServiceStamp(const std::string& key, unsigned long long sequence, unsigned long long expires,
                         const std::string& releaseSha256 = "") {
    std::string q = "sign?file=timestamp.json&key=" + PercentEncode(key) + "&sequence=" + std::to_string(sequence) +
                    "&expires=" + std::to_string(expires);
    if (!releaseSha256.empty())
        q += "&release_sha256=" + releaseSha256;
    return ServiceControl(q);
}

} // namespace ts
