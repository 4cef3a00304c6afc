// The held installer: the checked download, held open from the moment it is
// whole until its last start has returned, in a folder of this run's own
// that holds it alone.
//
// Windows takes many DLLs from a program's own folder before the system
// folder, and the temporary folder holds whatever anybody put there; an
// elevated installer started beside a planted "version.dll" would run it. A
// new folder under a name nobody knows holds the installer alone.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "outcome.h"
#include "paths.h"

static const char kPartialPrefix[] = "OrvantaPro-";
static const char kRunDirPrefix[] = "OrvantaPro-run-";

struct HeldInstaller {
    char privateDir[PATH_BUF];
    char path[PATH_BUF];
    // Open for reading and shared for reading only until its last start has
    // returned: nothing else can write, rename or delete it meanwhile.
    HANDLE file;
    // Set once the installer runs: its file then stays where it is.
    bool started;
};

// Marks a file for deletion through a handle that has DELETE access; it
// goes when the last handle closes.
void DeleteThroughHandle(HANDLE file);

// Renames the file through a handle that has DELETE access, replacing a
// file of that name.
bool RenameThroughHandle(HANDLE file, const char* path);

// Takes the checked download from the handle that wrote it (*written, which
// is closed and set to INVALID_HANDLE_VALUE) into the hold, as
// "<private dir>\OrvantaPro-<kind>-v<fileVersion>.exe" (kind: "Setup" for
// the full installer, "Patch" for the patch installer).
Outcome HoldInstaller(HANDLE* written, const char* tempDir, const char* kind, const char* fileVersion,
                      HeldInstaller* held);

// True when the held file still is the checked installer (expectedHash,
// NULL when the release names none), alone in its folder: the last look
// before it runs.
bool HeldInstallerIntact(const HeldInstaller* held, const char* expectedHash);

// Ends the hold; an installer that never ran goes with its folder.
void ReleaseHeldInstaller(HeldInstaller* held);
