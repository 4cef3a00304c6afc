#include "manifest.h"

#include <stdio.h>
#include <string.h>

#include "paths.h"
#include "sysapi.h"
#include "transport.h"
#include "versionfile.h"
#include "worker.h"

static const char kDefaultVersion[] = "1.3.0";
static const char kSignatureSuffix[] = ".sig";
#define HOST_BUF 256
// Downloads count their bytes in 32 bits.
static const unsigned long long kMaxInstallerSize = 0xFFFFFFFEULL;

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

bool parseUpdateJson(const char* json, char* version, int* versionCode, char* downloadUrl) {
    if (!ReadIntValue(json, "\"versionCode\":", versionCode))
        *versionCode = 0;
    if (!ReadStringValue(json, "\"version\":", version, VERSION_BUF))
        Format(version, VERSION_BUF, "%s", kDefaultVersion);
    if (!ReadStringValue(json, "\"downloadUrl\":", downloadUrl, URL_BUF))
        downloadUrl[0] = '\0';
    return *versionCode > 0;
}

KeyState ReadSha256(const char* json, char* hex) {
    return ReadHexDigest(json, "\"sha256\":", hex);
}

KeyState ReadHexDigest(const char* json, const char* key, char* hex) {
    char value[SHA256_HEX_LEN + 2];
    if (!ReadStringValue(json, key, value, sizeof(value)))
        return KEY_ABSENT;
    if (strlen(value) != SHA256_HEX_LEN)
        return KEY_MALFORMED;
    for (int i = 0; i < SHA256_HEX_LEN; i++) {
        if (!IsHexDigit(value[i]))
            return KEY_MALFORMED;
        hex[i] = (value[i] >= 'A' && value[i] <= 'F') ? (char)(value[i] - 'A' + 'a') : value[i];
    }
    hex[SHA256_HEX_LEN] = '\0';
    return KEY_VALID;
}

void ReadTerms(const char* json, ManifestTerms* terms) {
    terms->sequenceKey = ReadPositive(json, "\"sequence\":", &terms->sequence);
    terms->sizeKey = ReadPositive(json, "\"size\":", &terms->size);
}

void ReadPatchOffer(const char* json, PatchOffer* patch) {
    memset(patch, 0, sizeof(*patch));
    patch->fingerprintKey = ReadHexDigest(json, "\"patchBaseFingerprint\":", patch->baseFingerprint);
    // One character more than the kept address: an address cut to fit would
    // name some other file.
    char url[URL_BUF + 1];
    if (!ReadStringValue(json, "\"patchUrl\":", url, sizeof(url)) || strlen(url) >= URL_BUF ||
        !IsAllowedUrl(url))
        return;
    unsigned long long base = 0;
    if (ReadHexDigest(json, "\"patchSha256\":", patch->sha256) != KEY_VALID ||
        ReadPositive(json, "\"patchSize\":", &patch->size) != KEY_VALID || patch->size > kMaxInstallerSize ||
        ReadPositive(json, "\"patchBaseVersionCode\":", &base) != KEY_VALID || base > 0x7FFFFFFFULL)
        return;
    memcpy(patch->url, url, strlen(url) + 1);
    patch->baseVersionCode = (int)base;
    patch->offered = true;
}

void ReadTimestamp(Timestamp* t) {
    t->hashKey = ReadHexDigest(t->text, "\"release_sha256\":", t->releaseSha256);
    t->sequenceKey = ReadPositive(t->text, "\"sequence\":", &t->sequence);
    t->expiresKey = ReadPositive(t->text, "\"expires\":", &t->expires);
}

void ReadManifest(Manifest* m) {
    m->hasRelease = parseUpdateJson(m->text, m->version, &m->versionCode, m->downloadUrl);
    m->hashKey = ReadSha256(m->text, m->sha256);
    ReadTerms(m->text, &m->terms);
    ReadRolloutTerms(m->text, &m->rollout);
    ReadPatchOffer(m->text, &m->patch);
}

bool fetchManifest(HINTERNET net, const char* url, char* buffer) {
    DWORD count = 0;
    DWORD status = 0;
    return FetchInto(net, url, buffer, MANIFEST_BUF, &count, &status) && count != 0;
}

// ---------------------------------------------------------------------------
// Freshness and the floor
// ---------------------------------------------------------------------------

bool TermsAccepted(const ManifestTerms* terms, bool required, unsigned long long floor) {
    const KeyState keys[] = {terms->sequenceKey, terms->sizeKey};
    for (size_t i = 0; i < sizeof(keys) / sizeof(keys[0]); i++) {
        if (keys[i] == KEY_MALFORMED || (required && keys[i] == KEY_ABSENT))
            return false;
    }
    if (terms->sequenceKey == KEY_VALID && terms->sequence < floor)
        return false;
    if (terms->sizeKey == KEY_VALID && terms->size > kMaxInstallerSize)
        return false;
    return true;
}

bool TimestampAccepted(const Timestamp* t, const char* releaseHex, unsigned long long now,
                       unsigned long long floor) {
    if (t->hashKey != KEY_VALID || t->sequenceKey != KEY_VALID || t->expiresKey != KEY_VALID)
        return false;
    return strcmp(t->releaseSha256, releaseHex) == 0 && now <= t->expires && t->sequence >= floor;
}

unsigned long long UnixNow() {
    static const unsigned long long kEpochAsFileTime = 116444736000000000ULL;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER t;
    t.LowPart = now.dwLowDateTime;
    t.HighPart = now.dwHighDateTime;
    return (t.QuadPart - kEpochAsFileTime) / 10000000ULL;
}

unsigned long long ReadFloor(const char* dataDir, const char* name) {
    return ReadNumberFile(dataDir, name);
}

void WriteFloor(const char* dataDir, const char* name, unsigned long long value) {
    WriteNumberFile(dataDir, name, value);
}

unsigned long long ReadAcceptedSequence(const char* dataDir) {
    return ReadFloor(dataDir, kFloorFileName);
}

void WriteAcceptedSequence(const char* dataDir, unsigned long long sequence) {
    WriteFloor(dataDir, kFloorFileName, sequence);
}

// ---------------------------------------------------------------------------
// Download address rule
// ---------------------------------------------------------------------------

// "http://127.0.0.1:80@host/" is host: the rule looks at the host as WinINet
// splits the URL, not at the text after the scheme.
bool IsAllowedUrl(const char* url) {
    static const char kHttps[] = "https://";
    static const char kHttp[] = "http://";
    bool secure = strncmp(url, kHttps, sizeof(kHttps) - 1) == 0;
    if (!secure && strncmp(url, kHttp, sizeof(kHttp) - 1) != 0)
        return false;
    char host[HOST_BUF];
    char user[HOST_BUF];
    char password[HOST_BUF];
    URL_COMPONENTSA parts;
    memset(&parts, 0, sizeof(parts));
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = host;
    parts.dwHostNameLength = sizeof(host);
    parts.lpszUserName = user;
    parts.dwUserNameLength = sizeof(user);
    parts.lpszPassword = password;
    parts.dwPasswordLength = sizeof(password);
    if (!g_api.inet.InternetCrackUrlA(url, 0, 0, &parts) || parts.dwHostNameLength == 0)
        return false;
    if (secure)
        return parts.nScheme == INTERNET_SCHEME_HTTPS;
    if (parts.nScheme != INTERNET_SCHEME_HTTP || parts.dwUserNameLength != 0 || parts.dwPasswordLength != 0)
        return false;
    return strcmp(host, "127.0.0.1") == 0 || _stricmp(host, "localhost") == 0;
}

// ---------------------------------------------------------------------------
// Stages
// ---------------------------------------------------------------------------

// The loopback service is asked only when the primary gave no data. The
// manifest is text: a NUL inside it ends it (and fails its signature).
Outcome FetchManifestStage(UpdateRun* run) {
    static const char* const kManifestUrls[] = {kPrimaryManifestUrl, kFallbackManifestUrl};
    static const char* const kTimestampUrls[] = {kPrimaryTimestampUrl, kFallbackTimestampUrl};
    Manifest* m = &run->manifest;
    memset(m->text, 0, sizeof(m->text));
    for (size_t i = 0; i < sizeof(kManifestUrls) / sizeof(kManifestUrls[0]); i++) {
        if (!fetchManifest(run->net, kManifestUrls[i], m->text))
            continue;
        m->url = kManifestUrls[i];
        m->timestampUrl = kTimestampUrls[i];
        m->size = (DWORD)strlen(m->text);
        ReadManifest(m);
        return GO_ON;
    }
    return END_NO_MANIFEST;
}

// The signature of the document at url, served beside it as url + ".sig".
static bool FetchSignature(HINTERNET net, const char* url, char* signature, DWORD* size) {
    char signatureUrl[URL_BUF];
    DWORD status = 0;
    *size = 0;
    return Format(signatureUrl, sizeof(signatureUrl), "%s%s", url, kSignatureSuffix) &&
           FetchInto(net, signatureUrl, signature, SIGNATURE_BUF, size, &status) && status == 200 &&
           *size != 0;
}

// The timestamp beside the release document, read once; its text must
// verify with a pinned timestamp key. Its terms are judged with the floors.
static bool FetchTimestamp(HINTERNET net, Manifest* m) {
    static char signature[SIGNATURE_BUF];
    Timestamp* t = &m->timestamp;
    DWORD count = 0;
    DWORD status = 0;
    DWORD size = 0;
    memset(t->text, 0, sizeof(t->text));
    if (!FetchInto(net, m->timestampUrl, t->text, sizeof(t->text), &count, &status) || status != 200 ||
        count == 0)
        return false;
    t->size = (DWORD)strlen(t->text);
    if (!FetchSignature(net, m->timestampUrl, signature, &size) ||
        !VerifyTimestampSignature(t->text, t->size, (const BYTE*)signature, size))
        return false;
    ReadTimestamp(t);
    return true;
}

// With pinned keys the release document counts only when its signature,
// fetched from the same service, verifies with a release key over the bytes
// exactly as received, it names the installer's hash, and a timestamp from
// the same service verifies with a timestamp key. A hash key that is
// present but malformed is refused in every build.
Outcome VerifyManifest(UpdateRun* run) {
    Manifest* m = &run->manifest;
    if (HavePinnedKey()) {
        static char signature[SIGNATURE_BUF];
        DWORD size = 0;
        if (!FetchSignature(run->net, m->url, signature, &size) ||
            !VerifyManifestSignature(m->text, m->size, (const BYTE*)signature, size))
            return END_UNVERIFIED;
        if (m->hashKey != KEY_VALID)
            return END_UNVERIFIED;
        if (!FetchTimestamp(run->net, m))
            return END_UNVERIFIED;
    }
    if (m->hashKey == KEY_MALFORMED)
        return END_UNVERIFIED;
    run->checkHash = m->hashKey == KEY_VALID;
    return GO_ON;
}

// The floors are raised before anything is downloaded, so that documents
// once accepted cannot be undercut by a replay at the next start, whatever
// becomes of this run. Only a build that verified both signatures raises
// them: an unsigned document of a development build must not lock its user
// out of later releases.
Outcome CheckFreshness(UpdateRun* run) {
    const Manifest* m = &run->manifest;
    const ManifestTerms* terms = &m->terms;
    ReadVersionFile(g_appDir, &kUpdaterVersionRule, &run->installed);
    char root[PATH_BUF];
    char dataDir[PATH_BUF];
    bool haveDataDir = ResolveDataRoot(root, sizeof(root)) && DataPath(root, "", dataDir, sizeof(dataDir));
    unsigned long long accepted = haveDataDir ? ReadAcceptedSequence(dataDir) : 0;
    unsigned long long floor = run->installed.sequence > accepted ? run->installed.sequence : accepted;
    bool pinned = HavePinnedKey();
    if (!TermsAccepted(terms, pinned, floor))
        return END_UNVERIFIED;
    if (!pinned)
        return GO_ON;
    char releaseHex[SHA256_HEX_LEN + 1];
    unsigned long long stampFloor = haveDataDir ? ReadFloor(dataDir, kTimestampFloorFileName) : 0;
    if (!DigestHex(m->text, m->size, releaseHex) ||
        !TimestampAccepted(&m->timestamp, releaseHex, UnixNow(), stampFloor))
        return END_UNVERIFIED;
    if (!haveDataDir)
        return GO_ON;
    if (terms->sequence > accepted)
        WriteAcceptedSequence(dataDir, terms->sequence);
    if (m->timestamp.sequence > stampFloor)
        WriteFloor(dataDir, kTimestampFloorFileName, m->timestamp.sequence);
    return GO_ON;
}

// An installation that the release's rollout holds back ends as up to date,
// whenever the updater runs (also after the launcher's slow-link hand-over):
// for it there is no release yet. The rule is judged only here, after the
// signature and freshness checks, on the terms the signature covers.
Outcome CompareRelease(UpdateRun* run) {
    const Manifest* m = &run->manifest;
    if (!m->hasRelease || !RolloutIncludes(&m->rollout, g_appDir, m->versionCode))
        return END_NO_RELEASE;
    if (m->downloadUrl[0] == '\0')
        return END_NO_DOWNLOAD_URL;
    if (!IsAllowedUrl(m->downloadUrl))
        return END_URL_REJECTED;
    return GO_ON;
}
