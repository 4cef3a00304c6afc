// The app window: how the launcher recognises the browser window that shows
// the app, brings it forward, and looks for it while another launcher or an
// earlier start may still be opening it. A window is recognised by its owning
// process when the browser is known, else by its class and title; the caller
// says which through the search it hands to the callback.

#include "launcher.h"

#include <string.h>

static const char* const kExcludedClasses[] = {
    "CabinetWClass", "ExploreWClass", "Progman", "WorkerW", "ConsoleWindowClass", "Shell_TrayWnd",
};

// Tested before the inclusions, so an installer or search page that names
// the product is never taken for the app.
static const char* const kTitleExclusions[] = {
    "Updater", "Setup", "Engine Console", "Command Prompt", "Windows PowerShell", "Admin", "Google Search",
};

static const char* const kTitleInclusions[] = {
    "Orvanta Pro",
    "Garment Wholesale & Retail Enterprise ERP",
    "Garment Wholesale & Retail",
};

static bool ContainsAny(const char* text, const char* const* fragments, size_t count) {
    for (size_t i = 0; i < count; i++) {
        if (strstr(text, fragments[i]))
            return true;
    }
    return false;
}

BOOL CALLBACK FindExistingAppWindow(HWND hwnd, LPARAM param) {
    AppWindowSearch* search = (AppWindowSearch*)param;
    if (!IsWindow(hwnd))
        return TRUE;
    LONG style = GetWindowLongA(hwnd, GWL_STYLE);
    if (!(style & WS_VISIBLE) && !IsIconic(hwnd))
        return TRUE;

    char className[256];
    memset(className, 0, sizeof(className));
    GetClassNameA(hwnd, className, sizeof(className));
    for (size_t i = 0; i < sizeof(kExcludedClasses) / sizeof(kExcludedClasses[0]); i++) {
        if (strcmp(className, kExcludedClasses[i]) == 0)
            return TRUE;
    }
    if (strstr(className, "OVUpdater"))
        return TRUE;
    if (!strstr(className, "Chrome_WidgetWin"))
        return TRUE;

    if (search->browserPid != 0) {
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        if (pid != search->browserPid)
            return TRUE;
        search->found = hwnd;
        return FALSE;
    }

    char title[512];
    memset(title, 0, sizeof(title));
    if (GetWindowTextA(hwnd, title, sizeof(title)) <= 0)
        return TRUE;
    if (ContainsAny(title, kTitleExclusions, sizeof(kTitleExclusions) / sizeof(kTitleExclusions[0])))
        return TRUE;
    if (!ContainsAny(title, kTitleInclusions, sizeof(kTitleInclusions) / sizeof(kTitleInclusions[0])))
        return TRUE;
    search->found = hwnd;
    return FALSE;
}

// The first app window of the desktop, or NULL.
HWND FindAppWindowNow(DWORD browserPid) {
    AppWindowSearch search = {browserPid, NULL};
    EnumWindows(FindExistingAppWindow, (LPARAM)&search);
    return search.found;
}

// Brings a window forward with calls that do not wait for the window's own
// thread: ShowWindow and BringWindowToTop on another process's window wait
// for ever when that thread hangs, and the launcher would hold the launch
// mutex all that time.
void BringForward(HWND hwnd) {
    SetForegroundWindow(hwnd);
    SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_ASYNCWINDOWPOS);
}

// Waits, at most one message time-out, until the window's thread has taken
// what was sent to it before, so that the activation is done, not merely
// queued, when the launcher ends.
void WaitForWindowThread(HWND hwnd) {
    DWORD_PTR result = 0;
    SendMessageTimeoutA(hwnd, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, kWindowMessageTimeoutMs, &result);
}

void ActivateAppWindow(HWND hwnd) {
    ShowWindowAsync(hwnd, IsIconic(hwnd) ? SW_RESTORE : SW_SHOW);
    BringForward(hwnd);
    WaitForWindowThread(hwnd);
}

static const DWORD kSecondInstanceWaitMs = 6000;
static const DWORD kHandOffWaitMs = 2500;

// Another launcher holds the mutex: give its browser about 6 s to show the
// app window, then bring that window forward. Starts nothing. The finder
// goes by title: the other launcher's browser is not known here.
void WaitForFirstInstanceWindow() {
    DWORD start = GetTickCount();
    do {
        Sleep(kPollStepMs);
        HWND found = FindAppWindowNow(0);
        if (found) {
            ActivateAppWindow(found);
            return;
        }
    } while (GetTickCount() - start < kSecondInstanceWaitMs);
}

// About 2.5 s of looking for the app window of that browser (0: by title);
// true when one was activated.
bool HandOffToOpenWindow(DWORD browserPid) {
    DWORD start = GetTickCount();
    for (;;) {
        HWND found = FindAppWindowNow(browserPid);
        if (found) {
            ActivateAppWindow(found);
            return true;
        }
        if (GetTickCount() - start >= kHandOffWaitMs)
            return false;
        Sleep(kPollStepMs);
    }
}
