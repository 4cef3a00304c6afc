#include "rollout.h"

#include <stdio.h>
#include <string.h>

#include "paths.h"
#include "text.h"

void ReadRolloutTerms(const char* json, RolloutTerms* terms) {
    int share = kRolloutAll;
    // A share outside 0..1000 (or one written in quotes, which reads as 0)
    // is a vendor's slip in a signed document; it halts rather than reaching
    // everyone, since a limit was plainly meant.
    if (strstr(json, "\"rollout\":") &&
        (!ReadIntValue(json, "\"rollout\":", &share) || share < 0 || share > kRolloutAll))
        share = 0;
    terms->share = share;
    terms->critical = false;
    const char* at = strstr(json, "\"critical\":");
    if (at) {
        at += sizeof("\"critical\":") - 1;
        while (*at == ' ' || *at == '\t')
            at++;
        terms->critical = strncmp(at, "true", 4) == 0 || (at[0] == '1' && (at[1] < '0' || at[1] > '9'));
    }
}

// FNV-1a, 64 bits, over the id's text and the version code in decimal. No
// cryptographic hash is needed: the id is random already, and the bucket
// only spreads installations over the share; nobody gains by predicting it.
// It needs no system call, so the launcher (CNG linked) and the updater (CNG
// loaded at run time) compute it alike. The version code in the input draws
// a fresh group for each release, and the same one for as long as that
// release stands (through a halt and a resume).
int RolloutBucket(const char* installationIdHex, int versionCode) {
    static const unsigned long long kOffset = 14695981039346656037ULL;
    static const unsigned long long kPrime = 1099511628211ULL;
    char code[16];
    Format(code, sizeof(code), "%d", versionCode);
    unsigned long long h = kOffset;
    const char* parts[] = {installationIdHex, ":", code};
    for (size_t p = 0; p < sizeof(parts) / sizeof(parts[0]); p++) {
        for (const char* c = parts[p]; *c; c++) {
            h ^= (unsigned char)*c;
            h *= kPrime;
        }
    }
    return (int)(h % (unsigned long long)kRolloutBuckets);
}

bool ReadInstallationId(const char* installDir, char* id) {
    char path[PATH_BUF];
    if (!installDir || !Format(path, sizeof(path), "%s\\%s", installDir, kInstallationIdFileName))
        return false;
    char text[INSTALLATION_ID_HEX + 4];
    memset(text, 0, sizeof(text));
    FILE* f = fopen(path, "rb");
    if (!f)
        return false;
    size_t n = fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    if (n < INSTALLATION_ID_HEX)
        return false;
    for (int i = 0; i < INSTALLATION_ID_HEX; i++) {
        if (!IsHexDigit(text[i]))
            return false;
        id[i] = (text[i] >= 'A' && text[i] <= 'F') ? (char)(text[i] - 'A' + 'a') : text[i];
    }
    for (size_t i = INSTALLATION_ID_HEX; i < n; i++) {
        if (text[i] != '\r' && text[i] != '\n')
            return false;
    }
    id[INSTALLATION_ID_HEX] = '\0';
    return true;
}

// An installation without a usable id (written by an older installer, or
// damaged) counts as in: held back for ever, it would miss the fixes that a
// broken installation needs most, while one more early taker costs little.
bool RolloutIncludes(const RolloutTerms* terms, const char* installDir, int versionCode) {
    if (terms->critical)
        return true;
    if (terms->share <= 0)
        return false;
    if (terms->share >= kRolloutAll)
        return true;
    char id[INSTALLATION_ID_HEX + 1];
    if (!ReadInstallationId(installDir, id))
        return true;
    return RolloutBucket(id, versionCode) < terms->share;
}
