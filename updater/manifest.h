// The update manifest: fetched from the update service (primary, else the
// loopback fallback), its signature checked against the pinned release
// keys, its freshness against the floor, and the download address rule.
// The manifest's text is read once, into a Manifest, right after it
// arrives; the text itself is kept for its signature, which covers the
// bytes exactly as received.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <wininet.h>

#include "crypto.h"
#include "outcome.h"
#include "text.h"

#define MANIFEST_BUF 4096
#define SIGNATURE_BUF 512
#define VERSION_BUF 32
#define URL_BUF 512

#ifndef ORVANTA_UPDATE_BASE_URL
#define ORVANTA_UPDATE_BASE_URL "https://updates.orvanta.example"
#endif

static const char kPrimaryManifestUrl[] = ORVANTA_UPDATE_BASE_URL "/api/v1/updates/latest";
static const char kFallbackManifestUrl[] = "http://127.0.0.1:5050/api/v1/updates/latest";
static const char kUserAgent[] = "Orvanta-Updater/1.2";

// A signature stops forgeries, not replays: whoever can answer in the
// service's place (the loopback fallback is open to any local process) could
// serve an archived manifest with its genuine installer and roll users back,
// or freeze them on an old release. So a manifest says how new it is
// ("sequence"), until when it holds ("expires") and how long its installer
// is ("size"), and is accepted only at or above the floor: the installed
// release's sequence and the highest one this user's updater accepted.
struct ManifestTerms {
    KeyState sequenceKey;
    KeyState expiresKey;
    KeyState sizeKey;
    unsigned long long sequence;
    unsigned long long expires; // Unix time, seconds
    unsigned long long size;    // bytes
};

struct Manifest {
    char text[MANIFEST_BUF];
    DWORD size;
    const char* url; // the address that answered
    int versionCode;
    bool hasRelease; // a version code above 0
    char version[VERSION_BUF];
    char downloadUrl[URL_BUF];
    KeyState hashKey;
    char sha256[SHA256_HEX_LEN + 1]; // lowercase
    ManifestTerms terms;
};

// Reads versionCode, version and downloadUrl by plain substring search; the
// first occurrence of each key wins. True when the version code is positive.
bool parseUpdateJson(const char* json, char* version, int* versionCode, char* downloadUrl);
// The release's installer hash: "sha256": with exactly 64 hex digits, kept
// in lowercase.
KeyState ReadSha256(const char* json, char* hex);
void ReadTerms(const char* json, ManifestTerms* terms);
// Every key of the manifest's text, once.
void ReadManifest(Manifest* m);

// GETs the manifest at url into buffer (4096 bytes): at most 4095 bytes and
// a NUL. True when at least one byte arrived; an error page counts as a body.
bool fetchManifest(HINTERNET net, const char* url, char* buffer);

// A release build needs all three terms; a development build checks those
// that are there. An equal sequence passes: the current release may be
// applied again.
bool TermsAccepted(const ManifestTerms* terms, bool required, unsigned long long now, unsigned long long floor);
unsigned long long UnixNow();

// The highest sequence this user accepted, kept in the data directory; 0
// when there is none or the file holds anything but a number.
unsigned long long ReadAcceptedSequence(const char* dataDir);
// Written whole and then renamed over the old one, so that a cut-off write
// never lowers the floor to nothing.
void WriteAcceptedSequence(const char* dataDir, unsigned long long sequence);

// "https" anywhere; plain "http" only to this machine, judged on the host
// as WinINet itself splits the URL, and never with a user name or password.
bool IsAllowedUrl(const char* url);

struct UpdateRun;
// The worker's stages of the manifest, in the order the data flows.
Outcome FetchManifestStage(UpdateRun* run);
Outcome VerifyManifest(UpdateRun* run);
Outcome CheckFreshness(UpdateRun* run);
Outcome CompareRelease(UpdateRun* run);
