// The update manifest: the release document fetched from the update service
// (primary, else the loopback fallback) with the timestamp that vouches for
// it from the same service, each signature checked against its own pinned
// key set, both sequences against their floors, the timestamp's expiry, and
// the download address rule. Each text is read once, right after it
// arrives; the texts themselves are kept for their signatures, which cover
// the bytes exactly as received.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <wininet.h>

#include "crypto.h"
#include "outcome.h"
#include "rollout.h"
#include "text.h"

#define MANIFEST_BUF 4096
#define TIMESTAMP_BUF 1024
#define SIGNATURE_BUF 512
#define VERSION_BUF 32
#define URL_BUF 512

#ifndef ORVANTA_UPDATE_BASE_URL
#define ORVANTA_UPDATE_BASE_URL "https://updates.orvanta.example"
#endif

static const char kPrimaryManifestUrl[] = ORVANTA_UPDATE_BASE_URL "/api/v1/updates/latest";
static const char kFallbackManifestUrl[] = "http://127.0.0.1:5050/api/v1/updates/latest";
static const char kPrimaryTimestampUrl[] = ORVANTA_UPDATE_BASE_URL "/api/v1/updates/timestamp";
static const char kFallbackTimestampUrl[] = "http://127.0.0.1:5050/api/v1/updates/timestamp";
static const char kUserAgent[] = "Orvanta-Updater/1.2";

// A signature stops forgeries, not replays: whoever can answer in the
// service's place (the loopback fallback is open to any local process) could
// serve an archived manifest with its genuine installer and roll users back,
// or freeze them on an old release. So the work is split between two keys.
// The release document, signed by an offline release key, says which
// release it is ("sequence", the one its installer writes into
// version.json) and how long its installer is ("size"); it is accepted only
// at or above the release floor: the larger of the installed release's
// sequence (the machine's, in a folder only administrators write) and the
// highest one this user's updater accepted. The timestamp, signed by an
// online timestamp key, names the release document's exact bytes
// ("release_sha256"), how new it is ("sequence", against this user's
// timestamp floor) and until when it holds ("expires"). A stolen timestamp
// key can hold clients on the release they have, never send them back.
struct ManifestTerms {
    KeyState sequenceKey;
    KeyState sizeKey;
    unsigned long long sequence;
    unsigned long long size; // bytes
};

struct Timestamp {
    char text[TIMESTAMP_BUF];
    DWORD size;
    KeyState hashKey;
    char releaseSha256[SHA256_HEX_LEN + 1]; // lowercase
    KeyState sequenceKey;
    KeyState expiresKey;
    unsigned long long sequence;
    unsigned long long expires; // Unix time, seconds
};

// A patch installer beside the full one: per-file binary patches against
// one earlier release (the base), far smaller than the release. It is a
// shortcut only: an offer that misses a key, or holds one that is not
// usable, is no offer, and the document is read as without it. The patch
// installer checks every installed file against the base itself before it
// changes anything; the base's fingerprint (the hash of its file listing)
// is kept, not checked here.
struct PatchOffer {
    bool offered; // url, hash, size and base all there and usable
    char url[URL_BUF];
    char sha256[SHA256_HEX_LEN + 1]; // lowercase
    unsigned long long size;         // bytes
    int baseVersionCode;
    KeyState fingerprintKey;
    char baseFingerprint[SHA256_HEX_LEN + 1]; // lowercase
};

struct Manifest {
    char text[MANIFEST_BUF];
    DWORD size;
    const char* url;          // the address that answered
    const char* timestampUrl; // its timestamp, on the same service
    int versionCode;
    bool hasRelease; // a version code above 0
    char version[VERSION_BUF];
    char downloadUrl[URL_BUF];
    KeyState hashKey;
    char sha256[SHA256_HEX_LEN + 1]; // lowercase
    ManifestTerms terms;
    RolloutTerms rollout; // signed with the rest: the vendor's share and "critical"
    PatchOffer patch;     // signed with the rest
    Timestamp timestamp;  // fetched only by a build that pins keys
};

// Reads versionCode, version and downloadUrl by plain substring search; the
// first occurrence of each key wins. True when the version code is positive.
bool parseUpdateJson(const char* json, char* version, int* versionCode, char* downloadUrl);
// The release's installer hash: "sha256": with exactly 64 hex digits, kept
// in lowercase.
KeyState ReadSha256(const char* json, char* hex);
// 64 hex digits after key, kept in lowercase.
KeyState ReadHexDigest(const char* json, const char* key, char* hex);
void ReadTerms(const char* json, ManifestTerms* terms);
// "patchUrl" (the address rule, whole in URL_BUF), "patchSha256" (64 hex
// digits), "patchSize" (positive, at most what a download counts) and
// "patchBaseVersionCode" (positive), and the base's fingerprint if given.
void ReadPatchOffer(const char* json, PatchOffer* patch);
// Every key of the timestamp's text, once.
void ReadTimestamp(Timestamp* t);
// Every key of the manifest's text, once.
void ReadManifest(Manifest* m);

// GETs the manifest at url into buffer (4096 bytes): at most 4095 bytes and
// a NUL. True when at least one byte arrived; an error page counts as a body.
bool fetchManifest(HINTERNET net, const char* url, char* buffer);

// The release document's terms. A release build needs both; a development
// build checks those that are there. An equal sequence passes: the current
// release may be applied again.
bool TermsAccepted(const ManifestTerms* terms, bool required, unsigned long long floor);
// The timestamp: all of its keys, the release document's own hash
// (releaseHex, lowercase), not expired, its sequence at or above the floor.
bool TimestampAccepted(const Timestamp* t, const char* releaseHex, unsigned long long now,
                       unsigned long long floor);
unsigned long long UnixNow();

// A floor kept in the data directory under name: 0 when there is none or
// the file holds anything but a number. Written whole and then renamed over
// the old one, so that a cut-off write never lowers the floor to nothing.
unsigned long long ReadFloor(const char* dataDir, const char* name);
void WriteFloor(const char* dataDir, const char* name, unsigned long long value);
// The release floor of this user (kFloorFileName).
unsigned long long ReadAcceptedSequence(const char* dataDir);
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
