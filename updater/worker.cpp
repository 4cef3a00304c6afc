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

static void TakeFullInstaller(UpdateRun* run) {
    const Manifest* m = &run->manifest;
    Package* p = &run->package;
    p->patch = false;
    p->url = m->downloadUrl;
    p->sha256 = run->checkHash ? m->sha256 : NULL;
    p->limit = m->terms.sizeKey == KEY_VALID ? (DWORD)m->terms.size : 0;
}

// The patch is taken when it was made against the installed release; any
// other installation takes the full installer.
static Outcome ChoosePackage(UpdateRun* run) {
    const PatchOffer* patch = &run->manifest.patch;
    if (!patch->offered || patch->baseVersionCode != run->installed.code) {
        TakeFullInstaller(run);
        return GO_ON;
    }
    Package* p = &run->package;
    p->patch = true;
    p->url = patch->url;
    p->sha256 = patch->sha256;
    p->limit = (DWORD)patch->size;
    return GO_ON;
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

// Downloads and checks the package, then holds it. The partial file of the
// release's other download stays for a later attempt.
static Outcome DownloadStage(UpdateRun* run) {
    char tempDir[PATH_BUF];
    DWORD tempLen = GetTempPathA(sizeof(tempDir), tempDir);
    if (tempLen == 0 || tempLen >= sizeof(tempDir))
        return END_NO_FILE;
    SafeFileVersion(run->manifest.version, run->fileVersion, sizeof(run->fileVersion));
    const Manifest* m = &run->manifest;
    const Package* p = &run->package;
    static DownloadDisplay display;
    StartDownloadDisplay(&display, m->version);
    DownloadRequest req;
    req.net = run->net;
    req.url = p->url;
    req.expectedHash = p->sha256;
    req.keptHash =
        p->patch ? (run->checkHash ? m->sha256 : NULL) : (m->patch.offered ? m->patch.sha256 : NULL);
    req.limit = p->limit;
    req.tempDir = tempDir;
    req.sink.progress = ShowDownloadProgress;
    req.sink.context = &display;
    HANDLE file = INVALID_HANDLE_VALUE;
    Outcome o = DownloadInstaller(&req, &file);
    ShowFinalDownload(&display);
    if (o == GO_ON)
        o = HoldInstaller(&file, tempDir, p->patch ? "Patch" : "Setup", run->fileVersion, &run->held);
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
    // The Internet handle is done with once the installer is held; a patch
    // may still give way to the full installer.
    if (!run->package.patch)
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
    return RunInstaller(&run->held, run->package.sha256, g_appDir, &run->installerExit);
}

typedef Outcome (*Stage)(UpdateRun*);

// Runs stages in order until one does not go on; *failed is that one.
static Outcome RunStageList(const Stage* stages, size_t count, UpdateRun* run, Stage* failed) {
    *failed = NULL;
    for (size_t i = 0; i < count; i++) {
        Outcome o = stages[i](run);
        if (o != GO_ON) {
            *failed = stages[i];
            return o;
        }
    }
    return GO_ON;
}

// A patch that could not be had, or that its installer refused (it changes
// nothing then), gives way to the full installer. An installer that did not
// start, or still runs, is not a refusal: it ends the run as it would with
// the full installer.
static bool PatchGivesWay(const UpdateRun* run, Stage failed, Outcome o) {
    if (!run->package.patch)
        return false;
    return failed == DownloadStage || (failed == Install && o == END_INSTALL_FAILED);
}

static void FallBackToFullRelease(UpdateRun* run) {
    TakeFullInstaller(run);
    // The patch's hold has ended when it ran or failed to download; the full
    // installer is held anew.
    ReleaseHeldInstaller(&run->held);
    memset(&run->held, 0, sizeof(run->held));
    run->installerExit = 0;
    SetProgress(kProgressAnnounced);
    SetStatusText("Update patch could not be applied. Downloading the full release...");
}

// The first stage that does not go on decides the end, save a patch that
// gives way: then the full installer is downloaded, the processes closed
// again (the app may have been started meanwhile) and it is installed.
static Outcome RunStages(UpdateRun* run) {
    static const Stage kCheckStages[] = {OpenInternet,   FetchManifestStage, VerifyManifest, CheckFreshness,
                                         CompareRelease, ChoosePackage,      AnnounceRelease};
    static const Stage kPackageStages[] = {DownloadStage, CloseProcesses, Install};
    static const size_t kPackageCount = sizeof(kPackageStages) / sizeof(kPackageStages[0]);
    Stage failed = NULL;
    Outcome o = RunStageList(kCheckStages, sizeof(kCheckStages) / sizeof(kCheckStages[0]), run, &failed);
    if (o != GO_ON)
        return o;
    o = RunStageList(kPackageStages, kPackageCount, run, &failed);
    if (PatchGivesWay(run, failed, o)) {
        FallBackToFullRelease(run);
        o = RunStageList(kPackageStages, kPackageCount, run, &failed);
    }
    return o == GO_ON ? END_INSTALLED : o;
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
