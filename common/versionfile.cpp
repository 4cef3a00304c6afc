/*
 * Reads the installed release's version code and sequence from "version.json" in an install
 * directory, under a VersionRule. ReadVersionFile sets the defaults first, then reads a capped
 * prefix of the file, and ReadVersionCode replaces the code only when it is usable.
 */
#include "versionfile.h"

#include <stdio.h>
#include <string.h>

#include "paths.h"
#include "text.h"

#define VERSION_FILE_BUF 1024

const VersionRule kLauncherVersionRule = {124, 511, false};
const VersionRule kUpdaterVersionRule = {130, 1023, true};

bool ReadVersionCode(const char* text, const VersionRule* rule, int* code) {
    int value = 0;
    if (!ReadIntValue(text, "\"versionCode\":", &value))
        return false;
    // With the updater rule, a code of 0 leaves *code unchanged, so out->code stays 130.
    if (rule->positiveOnly && value <= 0)
        return false;
    *code = value;
    return true;
}

void ReadVersionFile(const char* installDir, const VersionRule* rule, InstalledVersion* out) {
    out->code = rule->defaultCode;
    out->sequence = 0;
    char path[PATH_BUF];
    if (!Format(path, sizeof(path), "%s\\version.json", installDir))
        return;
    FILE* f = fopen(path, "rb");
    if (!f)
        return;
    char text[VERSION_FILE_BUF];
    // Both rules fit the buffer: the launcher asks for 511 bytes and the updater for 1023, which
    // is exactly sizeof(text) - 1, so text[n] stays in bounds.
    size_t want = rule->maxBytes < sizeof(text) - 1 ? rule->maxBytes : sizeof(text) - 1;
    size_t n = fread(text, 1, want, f);
    fclose(f);
    text[n] = '\0';
    ReadVersionCode(text, rule, &out->code);
    unsigned long long sequence = 0;
    if (ReadPositive(text, "\"sequence\":", &sequence) == KEY_VALID)
        out->sequence = sequence;
}
