// Where both programs keep their files, and how they start other programs.
//
// The per-user data directory: "OrvantaPro" under LOCALAPPDATA, else
// APPDATA, else the user's temporary folder. Both programs settle on it by
// one rule, so that the launcher's files and the updater's floor lie in the
// same folder: a root counts only when it is absolute and every path either
// program derives below it fits a path buffer.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#define PATH_BUF 260

static const char kDataDirName[] = "OrvantaPro";
static const char kProfileDirName[] = "AppProfile";
static const char kPidFileName[] = "browser.pid";
static const char kTokenFileName[] = "session.token";
static const char kFloorFileName[] = "update.sequence";
// The highest timestamp sequence this user's updater accepted: the floor of
// the timestamp documents, kept apart from the release floor above.
static const char kTimestampFloorFileName[] = "update.timestamp";
// How many starts in a row the launcher's pre-flight check ended by its
// time bound: a link too slow for the check still reaches the updater.
static const char kPreflightTimeoutsFileName[] = "preflight.timeouts";
// A file of the data directory is written under this suffix first and then
// renamed over its name, so that a cut-off write never leaves half a file.
static const char kTempSuffix[] = ".tmp";

// Saved-session entries of the browser profile, cleared before each start,
// relative to the profile directory. Chromium keeps the app session, with
// the app URL and its token, in "Sessions" and, from version 156 on, also in
// "Sessions_Encrypted".
static const char* const kSessionFolders[] = {"Default\\Sessions", "Default\\Sessions_Encrypted",
                                              "Default\\Session Storage"};
static const char* const kSessionFiles[] = {"Default\\Current Session", "Default\\Current Tabs",
                                            "Default\\Last Session", "Default\\Last Tabs"};
static const size_t kSessionFolderCount = sizeof(kSessionFolders) / sizeof(kSessionFolders[0]);
static const size_t kSessionFileCount = sizeof(kSessionFiles) / sizeof(kSessionFiles[0]);

// An environment value that can serve as a base for absolute paths: set,
// shorter than the buffer, and a drive ("X:" alone or "X:\...") or a UNC
// path; trimmed of trailing separators. "X:folder" is relative to the
// drive's current directory and does not count.
bool ReadAbsoluteEnvPath(const char* name, char* buf, DWORD size);

// True when every path either program derives under root fits.
bool DataRootFits(const char* root);

// The data root (LOCALAPPDATA, else APPDATA, else the temporary folder),
// without a trailing separator; false when none is usable.
bool ResolveDataRoot(char* root, DWORD size);

// "<root>\OrvantaPro\<name>", or the data directory itself for an empty
// name; false when it does not fit.
bool DataPath(const char* root, const char* name, char* path, size_t size);

// A positive number kept in a file of the data directory (a floor, a
// count); 0 when the file is missing or holds anything but such a number.
unsigned long long ReadNumberFile(const char* dataDir, const char* name);
// Written beside its name and renamed over it, so that a cut leaves the old
// value or the new one, never half a file. 0 removes the file.
void WriteNumberFile(const char* dataDir, const char* name, unsigned long long value);

// Starts a program and lets it run on its own: both handles are closed at
// once. Hidden: no window and no console. *pid (may be NULL) is its process
// id. False when it did not start.
bool StartDetached(char* cmdLine, const char* dir, bool hidden, DWORD* pid);
