// What the launcher's files share: the steps that WinMain runs in order,
// each defined in the file of its concern, and the few values that more
// than one step uses. The unit test reaches the steps through this header
// as well. Everything both programs do by one rule comes from common/.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>

#include <stddef.h>

#include "paths.h"

#define TOKEN_BUF 64
#define APP_URL_BUF 384

// The backend engine listens here, and the app URL names it.
static const char kBackendHost[] = "127.0.0.1";
static const unsigned short kBackendPort = 4567;

// How often a wait looks again. Each wait's own bound is what the user can
// be kept waiting; a short step only ends the wait closer to its answer.
static const DWORD kPollStepMs = 20;

// A window thread that does not take a message within this time is hung.
static const UINT kWindowMessageTimeoutMs = 1000;

// ---- paths.cpp: the data directory and the install directory

bool FileExists(const char* path);
// Makes the data directory and the browser profile in it when missing, and
// forms the profile's path and that of "browser.pid" (each PATH_BUF).
void PrepareDataDirectory(const char* dataRoot, char* profileDir, char* pidFilePath);

static const char kUpdaterFileName[] = "updater.exe";
static const char kEngineFileName[] = "core-engine.exe";
static const char kSwapJournalFileName[] = "swap.journal";

// "<installDir>\<name>"; false when it does not fit.
bool InstallPath(const char* installDir, const char* name, char* path, size_t size);
bool InstallDirFits(const char* dir);
bool ResolveInstallDir(char* dir, DWORD size);

// ---- window_finder.cpp: the app window finder and activation

// What FindExistingAppWindow looks for and what it found. browserPid is the
// process id of the browser that hosts the app window, or 0 when none is
// known: then the window is recognised by its title.
struct AppWindowSearch {
    DWORD browserPid;
    HWND found;
};

// EnumWindows callback; param is an AppWindowSearch. Returns FALSE (stop)
// after storing an accepted window in found; TRUE passes the window over.
BOOL CALLBACK FindExistingAppWindow(HWND hwnd, LPARAM param);
HWND FindAppWindowNow(DWORD browserPid);
void BringForward(HWND hwnd);
void WaitForWindowThread(HWND hwnd);
void ActivateAppWindow(HWND hwnd);
void WaitForFirstInstanceWindow();
bool HandOffToOpenWindow(DWORD browserPid);

// ---- token.cpp: the desktop session token and the app URL

typedef decltype(&BCryptGenRandom) RandomSource;
// A new token from source; the tick count and process id stand in when the
// source fails.
void GenerateToken(char* token, size_t size, RandomSource source);
void SettleSessionToken(const char* dataRoot, char* token, size_t size);
void BuildAppUrl(const char* token, char* url, size_t size);

// ---- shell.cpp

HINSTANCE ShellOpen(const char* file, const char* params, const char* dir);

// ---- preflight.cpp: the pre-flight update check

bool SkipsUpdateCheck(const char* cmdLine);
bool SwapWasCutOff(const char* installDir);
bool PreFlightUpdateCheck(const char* cmdLine, const char* installDir, const char* dataRoot);
bool HandOverToUpdater(const char* installDir, HANDLE* launchMutex);

// ---- engine.cpp: the port probe and the engine start

bool isPortListening();
void StartBackendEngine(const char* installDir, const char* token);

// ---- browser.cpp: the browser's app window

DWORD ReadLiveBrowserPid(const char* pidFilePath);
bool FindBrowser(const char* dataRoot, char* browserPath, size_t size);
void ClearSavedSessions(const char* profileDir);
void LoadAppIcons(HINSTANCE instance, HICON* big, HICON* small);
void BrandAppWindow(HWND hwnd, HICON big, HICON small);
void LaunchBrowserAppWindow(HINSTANCE instance, const char* dataRoot, const char* profileDir,
                            const char* pidFilePath, const char* appUrl);
