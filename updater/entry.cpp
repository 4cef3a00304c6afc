// Started by the launcher from the install directory, the updater copies
// itself into the temporary folder and runs from there, so that no process
// holds its file in the install directory while the installer replaces it.
// The working copy takes the one-updater lock and opens the progress window,
// whose creation starts the worker. Every way out ends with exit code 0.
#include "entry.h"

#include <string.h>

#include "paths.h"
#include "sysapi.h"
#include "text.h"
#include "window.h"
#include "worker.h"

static const char kRelocatedName[] = "OrvantaUpdater.exe";
static const char kAppDirSwitch[] = "--app-dir";
// One updater per machine: the install is per machine, and two workers would
// share the temporary files, end each other's processes and run two
// installers into one folder.
static const char kUpdaterMutexName[] = "Global\\OrvantaPro_Updater_Mutex_2026";
static const DWORD kFindUpdaterWaitMs = 2000;
static const DWORD kFindUpdaterStepMs = 50;

// Held for the life of the working updater; never closed.
static HANDLE g_updaterMutex = NULL;

void ReadAppDirSwitch(const char* cmdLine, char* value, size_t size) {
    memset(value, 0, size);
    if (!cmdLine)
        return;
    const char* p = strstr(cmdLine, kAppDirSwitch);
    if (!p)
        return;
    p += sizeof(kAppDirSwitch) - 1;
    while (*p == ' ' || *p == '"')
        p++;
    size_t n = 0;
    while (*p && *p != '"' && n < size - 1)
        value[n++] = *p++;
    value[n] = '\0';
}

void SettleAppDir(const char* appDirValue, const char* modulePath) {
    memset(g_appDir, 0, sizeof(g_appDir));
    if (appDirValue[0]) {
        strncpy(g_appDir, appDirValue, sizeof(g_appDir) - 1);
    } else {
        strncpy(g_appDir, modulePath, sizeof(g_appDir) - 1);
        char* slash = strrchr(g_appDir, '\\');
        if (slash)
            *slash = '\0';
    }
    TrimDirectory(g_appDir);
    if (g_appDir[0])
        return;
    char programFiles[PATH_BUF];
    DWORD n = GetEnvironmentVariableA("ProgramFiles", programFiles, sizeof(programFiles));
    if (n == 0 || n >= sizeof(programFiles))
        Format(programFiles, sizeof(programFiles), "%s", "C:\\Program Files");
    Format(g_appDir, sizeof(g_appDir), "%s\\Orvanta Pro", programFiles);
}

// Copies the program into the temporary folder and starts the copy there, so
// that the installer can replace updater.exe in the install directory. True
// when the copy runs; a failed copy never starts a stale earlier one.
static bool RelocateToTemp(const char* modulePath, const char* tempDir) {
    char copyPath[PATH_BUF];
    if (!Format(copyPath, sizeof(copyPath), "%s\\%s", tempDir, kRelocatedName) ||
        !CopyFileA(modulePath, copyPath, FALSE))
        return false;
    char cmdLine[584];
    if (!Format(cmdLine, sizeof(cmdLine), "\"%s\" %s \"%s\"", copyPath, kAppDirSwitch, g_appDir))
        return false;
    return StartDetached(cmdLine, tempDir, false, NULL);
}

// Another working updater holds the mutex: bring its window to the front
// without waiting on its thread. False when no updater window of this
// session shows up within a moment (one that has just taken the mutex has
// its window a few milliseconds later): the holder is another user's updater
// waiting at its prompt, or a process that took the name.
static bool ShowRunningUpdater() {
    HWND running = NULL;
    for (DWORD waited = 0; !(running = g_api.FindWindowA(kWindowClass, NULL)) && waited < kFindUpdaterWaitMs;
         waited += kFindUpdaterStepMs)
        Sleep(kFindUpdaterStepMs);
    if (!running)
        return false;
    if (g_api.IsIconic(running))
        g_api.ShowWindowAsync(running, SW_RESTORE);
    g_api.SetForegroundWindow(running);
    return true;
}

// An update runs elsewhere: its window comes forward, or, when it shows
// none here, the app starts as it is, with nothing downloaded or installed,
// rather than leaving the user with nothing at every start.
static void DeferToRunningUpdater() {
    if (!ShowRunningUpdater())
        StartLauncher();
}

static bool AnotherUpdaterRuns() {
    HANDLE existing = OpenMutexA(SYNCHRONIZE, FALSE, kUpdaterMutexName);
    if (!existing)
        return GetLastError() == ERROR_ACCESS_DENIED;
    CloseHandle(existing);
    return true;
}

// Takes the updater mutex for the rest of the process's life; false when
// another updater has it.
static bool TakeUpdaterMutex() {
    g_updaterMutex = CreateMutexA(NULL, FALSE, kUpdaterMutexName);
    if (g_updaterMutex)
        return GetLastError() != ERROR_ALREADY_EXISTS;
    // Denied: another user's updater made it. Any other failure leaves no
    // way to tell: update rather than leave the user with nothing.
    return GetLastError() != ERROR_ACCESS_DENIED;
}

// The window and its message loop; the window's creation starts the worker,
// whose relaunch closes it.
static void RunWindow(HINSTANCE instance) {
    if (g_api.InitCommonControlsEx) {
        INITCOMMONCONTROLSEX icc;
        icc.dwSize = sizeof(icc);
        icc.dwICC = ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS;
        g_api.InitCommonControlsEx(&icc);
    }
    g_relaunchStarted = CreateEventA(NULL, TRUE, FALSE, NULL);

    WNDCLASSA wc;
    memset(&wc, 0, sizeof(wc));
    wc.lpfnWndProc = WndProc;
    wc.hInstance = instance;
    wc.hIcon = g_api.LoadIconA(instance, MAKEINTRESOURCEA(1));
    wc.hCursor = g_api.LoadCursorA(NULL, IDC_ARROW);
    wc.hbrBackground = (HBRUSH)g_api.GetStockObject(WHITE_BRUSH);
    wc.lpszClassName = kWindowClass;
    g_api.RegisterClassA(&wc);

    int x = (g_api.GetSystemMetrics(SM_CXSCREEN) - kWindowWidth) / 2;
    int y = (g_api.GetSystemMetrics(SM_CYSCREEN) - kWindowHeight) / 2;
    HWND hwnd = g_api.CreateWindowExA(WS_EX_TOPMOST, kWindowClass, kWindowTitle,
                                      WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU, x, y, kWindowWidth,
                                      kWindowHeight, NULL, NULL, instance, NULL);
    if (!hwnd) {
        // No window, so no worker was started: update without progress
        // display rather than leave the user with nothing.
        UpdateWorkerThread(NULL);
        return;
    }
    g_hDlg = hwnd;
    g_api.ShowWindow(hwnd, SW_SHOW);
    g_api.UpdateWindow(g_hDlg);

    MSG msg;
    while (g_api.GetMessageA(&msg, NULL, 0, 0) > 0) {
        g_api.TranslateMessage(&msg);
        g_api.DispatchMessageA(&msg);
    }
    // The window closed for the relaunch: the launcher's start must return
    // before this process ends (the worker ends it right after). Messages
    // are still answered meanwhile: starting a program broadcasts to every
    // thread that has windows, this one included, and would otherwise wait
    // for each of them to time out.
    while (g_relaunching && g_relaunchStarted &&
           g_api.MsgWaitForMultipleObjects(1, &g_relaunchStarted, FALSE, INFINITE, QS_ALLINPUT) !=
               WAIT_OBJECT_0) {
        while (g_api.PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
            g_api.TranslateMessage(&msg);
            g_api.DispatchMessageA(&msg);
        }
    }
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR cmdLine, int) {
    RestrictDllSearch();

    char modulePath[PATH_BUF];
    memset(modulePath, 0, sizeof(modulePath));
    GetModuleFileNameA(NULL, modulePath, sizeof(modulePath));

    char appDirValue[PATH_BUF];
    ReadAppDirSwitch(cmdLine, appDirValue, sizeof(appDirValue));
    bool haveValue = appDirValue[0] != '\0';

    char tempDir[PATH_BUF];
    memset(tempDir, 0, sizeof(tempDir));
    DWORD tempLen = GetTempPathA(sizeof(tempDir), tempDir);
    if (tempLen >= sizeof(tempDir))
        tempDir[0] = '\0';
    size_t len = strlen(tempDir);
    if (len > 0 && tempDir[len - 1] == '\\')
        tempDir[--len] = '\0';

    SettleAppDir(appDirValue, modulePath);
    // Without the system's window, network and crypto functions there is
    // nothing to update with: the app starts as it is.
    if (!LoadSystemApi()) {
        StartLauncher();
        return 0;
    }

    // An update already runs: copying onto its relocated file would fail or
    // break it, and a second worker would undo its work.
    if (AnotherUpdaterRuns()) {
        DeferToRunningUpdater();
        return 0;
    }
    bool inTemp = _strnicmp(modulePath, tempDir, len) == 0;
    if (!haveValue && !inTemp && RelocateToTemp(modulePath, tempDir))
        return 0;
    if (!TakeUpdaterMutex()) {
        DeferToRunningUpdater();
        return 0;
    }
    RunWindow(instance);
    return 0;
}
