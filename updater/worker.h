// The update worker: the stages of one run in the order the data flows
// (manifest, download, install), the end each run comes to, and the
// relaunch of the app that ends every run but one.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <wininet.h>

#include "held.h"
#include "manifest.h"
#include "outcome.h"
#include "versionfile.h"

// The install directory: at most 259 characters, never ending in a blank,
// quote, slash or backslash. Settled once by the entry, before the window.
extern char g_appDir[PATH_BUF];

// What the download, closing and install stages take: the release's full
// installer, or the patch from the installed release to it.
struct Package {
    bool patch;
    const char* url;
    const char* sha256; // lowercase; NULL when the release names none
    DWORD limit;        // bytes; 0 when the manifest does not say
};

// What one run works with, from the manifest to the installer's exit code.
struct UpdateRun {
    HINTERNET net;
    Manifest manifest;
    bool checkHash; // the manifest names the installer's hash
    InstalledVersion installed;
    Package package;
    char fileVersion[VERSION_BUF];
    HeldInstaller held;
    DWORD installerExit;
};

DWORD WINAPI UpdateWorkerThread(LPVOID);

// Starts the launcher from the install directory with "--skip-update-check":
// through the shell, else directly.
void StartLauncher();

// Set once the relaunch has begun; signalled when the launcher's start has
// returned, so the closing window cannot end the process in between.
extern volatile LONG g_relaunching;
extern HANDLE g_relaunchStarted;

// Closes the window, starts the launcher and ends the process. Never
// returns.
void launchMainAppAndExit();
