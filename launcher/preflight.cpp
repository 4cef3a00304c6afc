// The pre-flight update check: before the engine and the browser start, ask
// the update service whether a newer release exists and, if so, give the
// start over to the updater. The check must never keep the app from opening
// for long, so every wait on the network is bounded, and every failure
// lets the normal start go on.

#include "launcher.h"

#include <stdio.h>
#include <string.h>

#include "inet.h"
#include "rollout.h"
#include "text.h"
#include "versionfile.h"

#ifndef ORVANTA_UPDATE_BASE_URL
#define ORVANTA_UPDATE_BASE_URL "https://updates.orvanta.example"
#endif

static const char kSkipUpdateSwitch[] = "--skip-update-check";
static const char kManifestUrl[] = ORVANTA_UPDATE_BASE_URL "/api/v1/updates/latest";
static const char kPreFlightAgent[] = "OVPreFlight/1.0";
// Bounds the connection to the update service, and then its answer: the
// headers and the body's one read share the second bound.
static const DWORD kPreFlightConnectMs = 1800;
static const DWORD kPreFlightAnswerMs = 1800;

// The check's WinINet runs in asynchronous mode: under Wine a service that
// accepts the connection and then says nothing holds a blocking open or
// read for as long as it keeps the connection, and the launcher would hold
// the launch mutex all that time. WinINet may still write to an abandoned
// call's record and to the buffer its read was given, so both are static and
// last as long as the process.
static InetCall g_preFlightCall;
static char g_manifest[1024];

// How a check ended: the service answered (whatever it said), refused or
// failed at once, or was cut by one of the check's bounds.
enum CheckEnd { CHECK_ANSWERED, CHECK_FAILED, CHECK_TIMED_OUT };

// The release the service offers: its version code and rollout terms, read
// from the first 1023 bytes. *haveCode is false when there is no usable
// "versionCode" there.
static CheckEnd FetchRemoteRelease(const WinInetApi* inet, int* code, RolloutTerms* terms, bool* haveCode) {
    *haveCode = false;
    if (!InetCallReady(&g_preFlightCall))
        return CHECK_FAILED;
    // The time-outs are honoured on Windows; the bounded waits hold where
    // they are not.
    HINTERNET net = InetOpenSession(inet, kPreFlightAgent, kPreFlightConnectMs, kPreFlightAnswerMs);
    if (!net)
        return CHECK_FAILED;

    HINTERNET request = NULL;
    DWORD answerDeadline = 0;
    CallResult result =
        InetOpenUrl(inet, net, kManifestUrl, NULL, INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE,
                    &g_preFlightCall, kPreFlightConnectMs, kPreFlightAnswerMs, &request, &answerDeadline);
    DWORD got = 0;
    if (result == CALL_OK) {
        // One read, one byte short of the buffer, so that the text stays
        // terminated.
        memset(g_manifest, 0, sizeof(g_manifest));
        result = InetRead(inet, request, g_manifest, sizeof(g_manifest) - 1, &g_preFlightCall,
                          MsUntil(answerDeadline), &got);
    }
    if (result == CALL_OK && got > 0 && ReadVersionCode(g_manifest, &kLauncherVersionRule, code)) {
        *haveCode = true;
        ReadRolloutTerms(g_manifest, terms);
    }
    if (request)
        inet->InternetCloseHandle(request);
    inet->InternetCloseHandle(net);
    if (result == CALL_STALLED)
        return CHECK_TIMED_OUT;
    return result == CALL_OK ? CHECK_ANSWERED : CHECK_FAILED;
}

// ---- Slow links: a check that every start cuts by its bound would never
// let an update through, and nobody would be told. So the starts whose
// check timed out are counted in the data directory; after kSlowLinkStarts
// in a row the next start hands over without asking, and the updater, whose
// waits are long, asks in its place. A refusal says nothing about the
// link's speed and leaves the count; an answer ends the row.

static const int kSlowLinkStarts = 3;

static int ReadTimedOutStarts(const char* dataRoot) {
    char dataDir[PATH_BUF];
    if (!dataRoot || !DataPath(dataRoot, "", dataDir, sizeof(dataDir)))
        return 0;
    unsigned long long n = ReadNumberFile(dataDir, kPreflightTimeoutsFileName);
    return n < 1000 ? (int)n : 0;
}

// 0 removes the file: an answer ends the row.
static void WriteTimedOutStarts(const char* dataRoot, int count) {
    char dataDir[PATH_BUF];
    if (dataRoot && DataPath(dataRoot, "", dataDir, sizeof(dataDir)))
        WriteNumberFile(dataDir, kPreflightTimeoutsFileName, (unsigned long long)count);
}

// The updater starts the launcher with this switch when it is done; it
// counts anywhere in the command line, even inside a longer word.
bool SkipsUpdateCheck(const char* cmdLine) {
    return cmdLine && strstr(cmdLine, kSkipUpdateSwitch);
}

static bool UpdaterPath(const char* installDir, char* path, size_t size) {
    return InstallPath(installDir, kUpdaterFileName, path, size) && FileExists(path);
}

// True when the start goes to the updater: the service offers a higher
// version code whose rollout takes this installation, or the last starts'
// checks all timed out. Every failure says no: the normal start goes on.
bool PreFlightUpdateCheck(const char* cmdLine, const char* installDir, const char* dataRoot) {
    if (SkipsUpdateCheck(cmdLine))
        return false;
    char updaterPath[PATH_BUF];
    if (!UpdaterPath(installDir, updaterPath, sizeof(updaterPath)))
        return false;
    WinInetApi inet;
    if (!LoadWinInet(&inet))
        return false;
    int timedOut = ReadTimedOutStarts(dataRoot);
    if (timedOut >= kSlowLinkStarts) {
        WriteTimedOutStarts(dataRoot, 0);
        return true;
    }
    int remoteCode = 0;
    RolloutTerms terms;
    bool haveCode = false;
    CheckEnd end = FetchRemoteRelease(&inet, &remoteCode, &terms, &haveCode);
    if (end == CHECK_TIMED_OUT)
        WriteTimedOutStarts(dataRoot, timedOut + 1);
    else if (end == CHECK_ANSWERED && timedOut != 0)
        WriteTimedOutStarts(dataRoot, 0);
    if (!haveCode)
        return false;
    InstalledVersion installed;
    ReadVersionFile(installDir, &kLauncherVersionRule, &installed);
    // A held-back installation stays out of the updater: otherwise each of
    // its starts would show the updater only to hear that nothing is due.
    return installed.code < remoteCode && RolloutIncludes(&terms, installDir, remoteCode);
}

// Gives the start over to the updater; true when it started. The mutex is
// closed first, so that the launcher the updater starts at its end is a
// first instance.
bool HandOverToUpdater(const char* installDir, HANDLE* launchMutex) {
    if (*launchMutex) {
        CloseHandle(*launchMutex);
        *launchMutex = NULL;
    }
    char updaterPath[PATH_BUF];
    if (!UpdaterPath(installDir, updaterPath, sizeof(updaterPath)))
        return false;
    return (INT_PTR)ShellOpen(updaterPath, NULL, installDir) > 32;
}

// The release installer keeps "swap.journal" in the install directory while
// it replaces the program files; present afterwards, the install was cut
// off in the middle and the folder may hold files of two releases.
bool SwapWasCutOff(const char* installDir) {
    char path[PATH_BUF];
    return InstallPath(installDir, kSwapJournalFileName, path, sizeof(path)) && FileExists(path);
}
