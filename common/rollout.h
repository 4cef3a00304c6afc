// Staged rollout: which installations take a release. The signed release
// document carries the share ("rollout", per mille) and whether the release
// is "critical"; each installation has a random id, written by the
// installer, and a bucket per release drawn from that id and the release's
// version code. Both programs decide by this one rule, so that the launcher
// never hands over a start that the updater would then hold back.
#pragma once

#include <stddef.h>

// "installation.id" in the install directory: 32 hex digits.
static const char kInstallationIdFileName[] = "installation.id";
#define INSTALLATION_ID_HEX 32

// A share of 1000 per mille is every installation; 0 is a halted rollout.
static const int kRolloutAll = 1000;
static const int kRolloutBuckets = 1000;

struct RolloutTerms {
    int share;     // per mille, 0..1000
    bool critical; // every installation takes it, whatever the share
};

// Reads "rollout" and "critical" from a release document's text.
void ReadRolloutTerms(const char* json, RolloutTerms* terms);

// The bucket, 0..999, of an installation id (hex text) for a release.
int RolloutBucket(const char* installationIdHex, int versionCode);

// Reads the id from "<installDir>\installation.id" into id (at least
// INSTALLATION_ID_HEX + 1 bytes, lowercase); false when it is missing or
// not exactly 32 hex digits (a line end after them is allowed).
bool ReadInstallationId(const char* installDir, char* id);

// True when this installation takes the release: critical, or its bucket
// below the share. installDir may be NULL: no id.
bool RolloutIncludes(const RolloutTerms* terms, const char* installDir, int versionCode);
