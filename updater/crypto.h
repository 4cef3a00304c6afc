// The system's cryptography, through CNG and CryptoAPI: SHA-256 in pieces,
// ECDSA P-256 signatures by the keys this build pins (release keys and
// timestamp keys, two sets that never stand in for each other), and random
// names nobody can know in advance.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>

#include <stddef.h>

#define SHA256_LEN 32
#define SHA256_HEX_LEN 64

struct Sha256 {
    BCRYPT_ALG_HANDLE alg;
    BCRYPT_HASH_HANDLE hash;
};

bool Sha256Begin(Sha256* h);
bool Sha256Add(Sha256* h, const void* data, DWORD size);
// Finishes (when digest is given) and releases the hash.
bool Sha256End(Sha256* h, unsigned char* digest);

// True when this build pins at least one release key; without one it is a
// development build that takes unsigned manifests.
bool HavePinnedKey();

// An ECDSA P-256 signature in DER (as openssl writes it) over a SHA-256
// digest, checked against one PEM public key (SubjectPublicKeyInfo).
bool VerifyWithKey(const char* pem, const unsigned char* digest, const BYTE* signature, DWORD signatureSize);

// True when a pinned release key signed exactly these bytes.
bool VerifyManifestSignature(const char* manifest, DWORD size, const BYTE* signature, DWORD signatureSize);
// True when a pinned timestamp key signed exactly these bytes.
bool VerifyTimestampSignature(const char* timestamp, DWORD size, const BYTE* signature, DWORD signatureSize);

// SHA-256 of bytes in lowercase hex (65 bytes with the NUL).
bool DigestHex(const void* data, DWORD size, char* hex);

// "<dir><prefix><32 random hex digits><suffix>"; false when the system's
// random source fails or the name does not fit.
bool RandomName(const char* dir, const char* prefix, const char* suffix, char* path, size_t size);
