#include "worker.h"

#include <string.h>

#include "download.h"
#include "install.h"
#include "sysapi.h"
#include "text.h"
#include "window.h"

static const DWORD kConnectTimeoutMs = 4000;
static const DWORD kReceiveTimeoutMs = 5000;
static const DWORD kPauseClosingMs = 1200;
static const DWORD kPauseRelaunchMs = 800;
static const DWORD kHideWaitMs = 1000;
static const DWORD kHideStepMs = 5;
#define MESSAGE_BUF 256

char g_appDir[PATH_BUF];
volatile LONG g_relaunching = 0;
HANDLE g_relaunchStarted = NULL;

// ---------------------------------------------------------------------------
// Stages
// ---------------------------------------------------------------------------

static Outcome OpenInternet(UpdateRun* run) {
    SetStatusText("Checking for latest updates on cloud server...");
    SetProgress(kProgressChecking);
    if (!SystemApiLoaded())
        return END_NO_INTERNET;
    run->net = InetOpenSession(&g_api.inet, kUserAgent, kConnectTimeoutMs, kReceiveTimeoutMs);
    return run->net ? GO_ON : END_NO_INTERNET;
}

// A release that is not newer is installed all the same: that is how a
// vendor withdraws a bad release.
static Outcome AnnounceRelease(UpdateRun* run) {
    char message[MESSAGE_BUF];
    Format(message, sizeof(message),
           run->manifest.versionCode > run->installed.code
               ? "New release available (v%s). Connecting to download..."
               : "Applying latest official release (v%s)...",
           run->manifest.version);
    SetStatusText(message);
    SetProgress(kProgressAnnounced);
    return GO_ON;
}

// Downloads and checks the installer, then holds it.
static Outcome DownloadStage(UpdateRun* run) {
    char tempDir[PATH_BUF];
    DWORD tempLen = GetTempPathA(sizeof(tempDir), tempDir);
    if (tempLen == 0 || tempLen >= sizeof(tempDir))
        return END_NO_FILE;
    SafeFileVersion(run->manifest.version, run->fileVersion, sizeof(run->fileVersion));
    const ManifestTerms* terms = &run->manifest.terms;
    static DownloadDisplay display;
    StartDownloadDisplay(&display, run->manifest.version);
    DownloadRequest req;
    req.net = run->net;
    req.url = run->manifest.downloadUrl;
    req.expectedHash = run->checkHash ? run->manifest.sha256 : NULL;
    req.limit = terms->sizeKey == KEY_VALID ? (DWORD)terms->size : 0;
    req.tempDir = tempDir;
    req.sink.progress = ShowDownloadProgress;
    req.sink.context = &display;
    HANDLE file = INVALID_HANDLE_VALUE;
    Outcome o = DownloadInstaller(&req, &file);
    ShowFinalDownload(&display);
    if (o == GO_ON)
        o = HoldInstaller(&file, tempDir, run->fileVersion, &run->held);
    if (file != INVALID_HANDLE_VALUE) {
        DeleteThroughHandle(file);
        CloseHandle(file);
    }
    return o;
}

static void CloseInternet(UpdateRun* run) {
    if (run->net)
        g_api.inet.InternetCloseHandle(run->net);
    run->net = NULL;
}

static Outcome CloseProcesses(UpdateRun* run) {
    // The Internet handle is done with once the installer is held.
    CloseInternet(run);
    SetProgress(kProgressClosing);
    SetStatusText("Download verified. Closing active processes to unlock files...");
    TerminateNamedProcess("OrvantaPro.exe");
    TerminateNamedProcess("core-engine.exe");
    Sleep(kPauseClosingMs);
    return GO_ON;
}

static Outcome Install(UpdateRun* run) {
    SetProgress(kProgressInstalling);
    SetStatusText("Installing software update package...");
    return RunInstaller(&run->held, run->checkHash ? run->manifest.sha256 : NULL, g_appDir,
                        &run->installerExit);
}

typedef Outcome (*Stage)(UpdateRun*);

// The first stage that does not go on decides the end.
static Outcome RunStages(UpdateRun* run) {
    static const Stage kStages[] = {OpenInternet,   FetchManifestStage, VerifyManifest,
                                    CheckFreshness, CompareRelease,     AnnounceRelease,
                                    DownloadStage,  CloseProcesses,     Install};
    for (size_t i = 0; i < sizeof(kStages) / sizeof(kStages[0]); i++) {
        Outcome o = kStages[i](run);
        if (o != GO_ON)
            return o;
    }
    return END_INSTALLED;
}

// An install cut off in its swap leaves "swap.journal" in the install
// directory, and the launcher starts nothing of a folder in that state. Every
// install keeps a copy of its installer below the install directory, where
// only administrators can write; its first step completes the cut-off swap.
// So a run that installed nothing, offline or with a feed that cannot be
// trusted, still leaves the user a whole release rather than no app. A kept
// installer that is missing or fails changes nothing, and the run's own end
// stands.
static const char kSwapJournalFormat[] = "%s\\swap.journal";
static const char kKeptInstallerFormat[] = "%s\\repair\\OrvantaPro-Setup.exe";

static Outcome RepairCutOffSwap(UpdateRun* run, Outcome outcome) {
    if (outcome == END_INSTALLED || outcome == END_INTERACTIVE)
        return outcome;
    char journal[PATH_BUF];
    char kept[PATH_BUF];
    if (!Format(journal, sizeof(journal), kSwapJournalFormat, g_appDir) ||
        GetFileAttributesA(journal) == INVALID_FILE_ATTRIBUTES ||
        !Format(kept, sizeof(kept), kKeptInstallerFormat, g_appDir) ||
        GetFileAttributesA(kept) == INVALID_FILE_ATTRIBUTES)
        return outcome;
    SetProgress(kProgressInstalling);
    SetStatusText("Completing the interrupted update from the installed copy...");
    DWORD exitCode = 0;
    if (RunKeptInstaller(kept, g_appDir, &exitCode) != END_INSTALLED)
        return outcome;
    run->installerExit = exitCode;
    return END_REPAIRED;
}

// Releases whatever the run still holds: the Internet handle, and an
// installer that never ran with its folder.
static void ReleaseRun(UpdateRun* run) {
    CloseInternet(run);
    ReleaseHeldInstaller(&run->held);
}

DWORD WINAPI UpdateWorkerThread(LPVOID) {
    static UpdateRun run;
    memset(&run, 0, sizeof(run));
    Outcome outcome = RunStages(&run);
    ReleaseRun(&run);
    outcome = RepairCutOffSwap(&run, outcome);
    const EndText* end = FindEnd(outcome);
    ShowEnd(end, run.manifest.version, run.installerExit);
    if (!end->relaunch)
        ExitProcess(0);
    launchMainAppAndExit();
    return 0;
}

// ---------------------------------------------------------------------------
// Relaunch
// ---------------------------------------------------------------------------

void StartLauncher() {
    char launcherPath[PATH_BUF];
    if (!Format(launcherPath, sizeof(launcherPath), "%s\\OrvantaPro.exe", g_appDir))
        return;
    HINSTANCE shell =
        g_api.ShellExecuteA(NULL, "open", launcherPath, "--skip-update-check", g_appDir, SW_SHOWNORMAL);
    if ((INT_PTR)shell > 32)
        return;
    char cmdLine[292];
    if (Format(cmdLine, sizeof(cmdLine), "\"%s\" --skip-update-check", launcherPath))
        StartDetached(cmdLine, g_appDir, false, NULL);
}

void launchMainAppAndExit() {
    InterlockedExchange(&g_relaunching, 1);
    if (g_hDlg) {
        // The window thread hides the window; the worker goes on once it is
        // no longer visible, without waiting for all of the hiding: under
        // Wine without a window manager that alone takes 2 s.
        g_api.ShowWindowAsync(g_hDlg, SW_HIDE);
        for (DWORD waited = 0; g_api.IsWindowVisible(g_hDlg) && waited < kHideWaitMs; waited += kHideStepMs)
            Sleep(kHideStepMs);
        g_api.PostMessageA(g_hDlg, WM_CLOSE, 0, 0);
        g_hDlg = NULL;
    }
    StartLauncher();
    if (g_relaunchStarted)
        SetEvent(g_relaunchStarted);
    Sleep(kPauseRelaunchMs);
    ExitProcess(0);
}
