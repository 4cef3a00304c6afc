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
    char value[SHA256_HEX_LEN + 2];
    if (!ReadStringValue(json, "\"sha256\":", value, sizeof(value)))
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
    terms->expiresKey = ReadPositive(json, "\"expires\":", &terms->expires);
    terms->sizeKey = ReadPositive(json, "\"size\":", &terms->size);
}

void ReadManifest(Manifest* m) {
    m->hasRelease = parseUpdateJson(m->text, m->version, &m->versionCode, m->downloadUrl);
    m->hashKey = ReadSha256(m->text, m->sha256);
    ReadTerms(m->text, &m->terms);
}

bool fetchManifest(HINTERNET net, const char* url, char* buffer) {
    DWORD count = 0;
    DWORD status = 0;
    return FetchInto(net, url, buffer, MANIFEST_BUF, &count, &status) && count != 0;
}

// ---------------------------------------------------------------------------
// Freshness and the floor
// ---------------------------------------------------------------------------

bool TermsAccepted(const ManifestTerms* terms, bool required, unsigned long long now, unsigned long long floor) {
    const KeyState keys[] = {terms->sequenceKey, terms->expiresKey, terms->sizeKey};
    for (size_t i = 0; i < sizeof(keys) / sizeof(keys[0]); i++) {
        if (keys[i] == KEY_MALFORMED || (required && keys[i] == KEY_ABSENT))
            return false;
    }
    if (terms->expiresKey == KEY_VALID && now > terms->expires)
        return false;
    if (terms->sequenceKey == KEY_VALID && terms->sequence < floor)
        return false;
    if (terms->sizeKey == KEY_VALID && terms->size > kMaxInstallerSize)
        return false;
    return true;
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

static bool FloorPaths(const char* dataDir, char* path, char* temp) {
    return Format(path, PATH_BUF, "%s\\%s", dataDir, kFloorFileName) &&
           Format(temp, PATH_BUF, "%s%s", path, kTempSuffix);
}

unsigned long long ReadAcceptedSequence(const char* dataDir) {
    char path[PATH_BUF];
    char temp[PATH_BUF];
    if (!FloorPaths(dataDir, path, temp))
        return 0;
    char text[32];
    memset(text, 0, sizeof(text));
    FILE* f = fopen(path, "rb");
    if (!f)
        return 0;
    fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    unsigned long long value = 0;
    return ParsePositive(text, &value) == KEY_VALID ? value : 0;
}

void WriteAcceptedSequence(const char* dataDir, unsigned long long sequence) {
    char path[PATH_BUF];
    char temp[PATH_BUF];
    if (!FloorPaths(dataDir, path, temp))
        return;
    CreateDirectoryA(dataDir, NULL);
    FILE* f = fopen(temp, "wb");
    if (!f)
        return;
    bool written = fprintf(f, "%llu\n", sequence) > 0;
    written = fclose(f) == 0 && written;
    if (!written || !MoveFileExA(temp, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        DeleteFileA(temp);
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
    Manifest* m = &run->manifest;
    memset(m->text, 0, sizeof(m->text));
    for (size_t i = 0; i < sizeof(kManifestUrls) / sizeof(kManifestUrls[0]); i++) {
        if (!fetchManifest(run->net, kManifestUrls[i], m->text))
            continue;
        m->url = kManifestUrls[i];
        m->size = (DWORD)strlen(m->text);
        ReadManifest(m);
        return GO_ON;
    }
    return END_NO_MANIFEST;
}

// With a pinned key the manifest counts only when its signature, fetched
// from the same service, verifies over the bytes exactly as received, and it
// names the installer's hash. A hash key that is present but malformed is
// refused in every build.
Outcome VerifyManifest(UpdateRun* run) {
    const Manifest* m = &run->manifest;
    if (HavePinnedKey()) {
        static char signature[SIGNATURE_BUF];
        char signatureUrl[URL_BUF];
        DWORD size = 0;
        DWORD status = 0;
        if (!Format(signatureUrl, sizeof(signatureUrl), "%s%s", m->url, kSignatureSuffix) ||
            !FetchInto(run->net, signatureUrl, signature, sizeof(signature), &size, &status) || status != 200 ||
            size == 0)
            return END_UNVERIFIED;
        if (!VerifyManifestSignature(m->text, m->size, (const BYTE*)signature, size))
            return END_UNVERIFIED;
        if (m->hashKey != KEY_VALID)
            return END_UNVERIFIED;
    }
    if (m->hashKey == KEY_MALFORMED)
        return END_UNVERIFIED;
    run->checkHash = m->hashKey == KEY_VALID;
    return GO_ON;
}

// The floor is raised before anything is downloaded, so that a manifest
// once accepted cannot be undercut by a replay at the next start, whatever
// becomes of this run.
Outcome CheckFreshness(UpdateRun* run) {
    const ManifestTerms* terms = &run->manifest.terms;
    ReadVersionFile(g_appDir, &kUpdaterVersionRule, &run->installed);
    char root[PATH_BUF];
    char dataDir[PATH_BUF];
    bool haveDataDir = ResolveDataRoot(root, sizeof(root)) && DataPath(root, "", dataDir, sizeof(dataDir));
    unsigned long long accepted = haveDataDir ? ReadAcceptedSequence(dataDir) : 0;
    unsigned long long floor = run->installed.sequence > accepted ? run->installed.sequence : accepted;
    if (!TermsAccepted(terms, HavePinnedKey(), UnixNow(), floor))
        return END_UNVERIFIED;
    if (haveDataDir && terms->sequenceKey == KEY_VALID && terms->sequence > accepted)
        WriteAcceptedSequence(dataDir, terms->sequence);
    return GO_ON;
}

Outcome CompareRelease(UpdateRun* run) {
    const Manifest* m = &run->manifest;
    if (!m->hasRelease)
        return END_NO_RELEASE;
    if (m->downloadUrl[0] == '\0')
        return END_NO_DOWNLOAD_URL;
    if (!IsAllowedUrl(m->downloadUrl))
        return END_URL_REJECTED;
    return GO_ON;
}
