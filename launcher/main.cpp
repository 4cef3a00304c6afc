// OrvantaPro.exe: the launcher of the Orvanta Pro desktop app.
//
// One straight sequence on one thread, no window of its own: find the
// per-user data directory, take the launch mutex, hand over to an app window
// that an earlier start left open, else settle the session token, ask the
// update service for a newer release, start the backend engine and open the
// app in an Edge or Chrome application window. Every way out returns 0 and
// nothing is ever shown or logged. This file holds the sequence and the
// launch mutex; each step lives in the file of its concern.

#include "launcher.h"

#include "sysdll.h"

static const char kLaunchMutexName[] = "Global\\OrvantaPro_Launch_Mutex_2026";

// True when this launcher is the first: the mutex is new, or it cannot be
// made at all (then there is no handle and the launcher runs on its own).
static bool TakeLaunchMutex(HANDLE* launchMutex) {
    SetLastError(ERROR_SUCCESS);
    *launchMutex = CreateMutexA(NULL, TRUE, kLaunchMutexName);
    return GetLastError() != ERROR_ALREADY_EXISTS;
}

static int CloseMutexAndExit(HANDLE launchMutex) {
    if (launchMutex)
        CloseHandle(launchMutex);
    return 0;
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR cmdLine, int) {
    RestrictDllSearch();

    char dataRoot[PATH_BUF];
    if (!ResolveDataRoot(dataRoot, sizeof(dataRoot)))
        return 0;
    char profileDir[PATH_BUF];
    char pidFilePath[PATH_BUF];
    PrepareDataDirectory(dataRoot, profileDir, pidFilePath);

    HANDLE launchMutex = NULL;
    if (!TakeLaunchMutex(&launchMutex)) {
        WaitForFirstInstanceWindow();
        return CloseMutexAndExit(launchMutex);
    }

    char installDir[PATH_BUF];
    bool haveInstallDir = ResolveInstallDir(installDir, sizeof(installDir));
    // An install cut off in its swap: nothing of this folder may run. The
    // updater's installer run repairs it; the updater itself (which starts
    // the launcher with the skip switch) must not be started again from
    // here, or the two would loop. Checked before the hand-off to an open
    // app window too: the updater ended the engine before its installer
    // ran, so such a window shows an app without its engine, and the repair
    // matters more than bringing it forward.
    if (haveInstallDir && SwapWasCutOff(installDir)) {
        if (!SkipsUpdateCheck(cmdLine))
            HandOverToUpdater(installDir, &launchMutex);
        return CloseMutexAndExit(launchMutex);
    }

    // A live browser from the last start is looked for by its process; an
    // answering port alone leaves only the title to go by.
    DWORD browserPid = ReadLiveBrowserPid(pidFilePath);
    if (browserPid != 0 || isPortListening()) {
        if (HandOffToOpenWindow(browserPid))
            return CloseMutexAndExit(launchMutex);
    }

    char token[TOKEN_BUF];
    char appUrl[APP_URL_BUF];
    SettleSessionToken(dataRoot, token, sizeof(token));
    BuildAppUrl(token, appUrl, sizeof(appUrl));

    if (haveInstallDir) {
        if (PreFlightUpdateCheck(cmdLine, installDir, dataRoot)) {
            if (HandOverToUpdater(installDir, &launchMutex))
                return CloseMutexAndExit(launchMutex);
            // The mutex was given up for the updater, which did not start.
            // A launcher that took the mutex meanwhile opens the app; this
            // one then only waits for that window, so that one browser
            // starts.
            if (!TakeLaunchMutex(&launchMutex)) {
                WaitForFirstInstanceWindow();
                return CloseMutexAndExit(launchMutex);
            }
        }
        StartBackendEngine(installDir, token);
    }

    LaunchBrowserAppWindow(instance, dataRoot, profileDir, pidFilePath, appUrl);
    return CloseMutexAndExit(launchMutex);
}
