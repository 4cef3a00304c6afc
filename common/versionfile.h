// The installed release as "version.json" in the install directory says,
// read by one rule in both programs. The two programs differ on purpose in
// how much of the file they read, what they assume without a version code
// and whether a version code of 0 or less counts: those are the rule's
// parameters.
#pragma once

#include <stddef.h>

struct VersionRule {
    int defaultCode;   // without a file, or without a usable version code
    size_t maxBytes;   // how much of the file is read
    bool positiveOnly; // a version code of 0 or less counts as none
};

// The launcher's pre-flight check: any value as read, else 124.
extern const VersionRule kLauncherVersionRule;
// The updater: a positive value, else 130.
extern const VersionRule kUpdaterVersionRule;

// The version code in a document's text by the rule's reading; false when
// there is none (absent, outside 32 bits, or not positive where the rule
// asks for that).
bool ReadVersionCode(const char* text, const VersionRule* rule, int* code);

struct InstalledVersion {
    int code;                    // the rule's default when the file gives none
    unsigned long long sequence; // the installed release's sequence, 0 when none
};

// Reads "<installDir>\version.json".
void ReadVersionFile(const char* installDir, const VersionRule* rule, InstalledVersion* out);
