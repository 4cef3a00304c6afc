/*
 * Drives the updater's small progress window: a title line, a status line and a 0 to 100 bar,
 * created when the window is created, which also starts the update worker thread. The worker
 * reports only through SetStatusText and SetProgress, which do nothing until the controls exist.
 * Each end of a run is a row of kEndTexts that FindEnd looks up and ShowEnd shows before pausing.
 * Download reports pass through a DownloadDisplay that throttles redraws, and ShowFinalDownload
 * flushes the last one.
 */
#include "window.h"

#include "sysapi.h"
#include "text.h"
#include "worker.h"

#define MESSAGE_BUF 256

// Least time between two download redraws; reports arriving sooner are only recorded.
static const DWORD kWindowUpdateMs = 200;
// Least time the last download state stays up before the next step replaces it.
static const DWORD kFinalStateMs = 50;
static const DWORD kPauseCompleteMs = 600;
static const DWORD kPauseInteractiveMs = 2000;

HWND g_hDlg = NULL;
// The status and bar handles stay NULL until CreateProgressControls runs, so earlier updates are
// dropped.
HWND g_hStatus = NULL;
HWND g_hProgress = NULL;

void SetStatusText(const char* text) {
    if (g_hStatus)
        g_api.SetWindowTextA(g_hStatus, text);
}

void SetProgress(int position) {
    if (g_hProgress)
        g_api.SendMessageA(g_hProgress, PBM_SETPOS, (WPARAM)(INT_PTR)position, 0);
}

static HFONT MakeFont(int height, int weight) {
    return g_api.CreateFontA(height, 0, 0, 0, weight, 0, 0, 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_SWISS, "Segoe UI");
}

// Every child shares x 24 and width 410, so only its y, height and id differ.
static HWND MakeChild(HWND parent, HINSTANCE instance, const char* cls, const char* text, DWORD style, int y,
                      int height, int id) {
    return g_api.CreateWindowExA(0, cls, text, style, 24, y, 410, height, parent, (HMENU)(INT_PTR)id,
                                 instance, NULL);
}

// The fonts live as long as the process.
void CreateProgressControls(HWND hwnd, HINSTANCE instance) {
    HWND title = MakeChild(hwnd, instance, "STATIC", "Orvanta Pro - Cloud OTA Updater", WS_CHILD | WS_VISIBLE,
                           18, 22, IDC_TITLE);
    g_api.SendMessageA(title, WM_SETFONT, (WPARAM)MakeFont(17, FW_BOLD), 1);
    g_hStatus = MakeChild(hwnd, instance, "STATIC", "Initializing update verification...",
                          WS_CHILD | WS_VISIBLE, 48, 20, IDC_STATUS);
    g_api.SendMessageA(g_hStatus, WM_SETFONT, (WPARAM)MakeFont(14, FW_NORMAL), 1);
    g_hProgress = MakeChild(hwnd, instance, PROGRESS_CLASSA, NULL, WS_CHILD | WS_VISIBLE | PBS_SMOOTH, 76, 22,
                            IDC_PROGRESS);
    // PBM_SETRANGE32 takes the low end in wParam and the high in lParam, here 0 to 100; the bar
    // then starts at 5.
    g_api.SendMessageA(g_hProgress, PBM_SETRANGE32, 0, 100);
    g_api.SendMessageA(g_hProgress, PBM_SETPOS, 5, 0);
}

LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_CREATE:
        // Controls are built before the worker starts, so the worker never sees a NULL status or
        // bar handle.
        CreateProgressControls(hwnd, ((CREATESTRUCTA*)lParam)->hInstance);
        CreateThread(NULL, 0, UpdateWorkerThread, NULL, 0, NULL);
        return 0;
    case WM_CTLCOLORSTATIC: {
        HDC dc = (HDC)wParam;
        int id = g_api.GetDlgCtrlID((HWND)lParam);
        // Transparent text over the returned white brush gives each static a white background;
        // only the title gets the darker colour.
        g_api.SetBkMode(dc, TRANSPARENT);
        g_api.SetTextColor(dc, id == IDC_TITLE ? RGB(15, 23, 42) : RGB(71, 85, 105));
        return (LRESULT)g_api.GetStockObject(WHITE_BRUSH);
    }
    case WM_DESTROY:
        g_api.PostQuitMessage(0);
        return 0;
    }
    return g_api.DefWindowProcA(hwnd, msg, wParam, lParam);
}

// ---------------------------------------------------------------------------
// The ends of a run
// ---------------------------------------------------------------------------

static const EndText kEndTexts[] = {
    {END_NO_INTERNET, "Network unavailable. Starting offline software...", kProgressDone, 800, true},
    {END_NO_MANIFEST, "Could not reach update server. Starting software in offline mode...", kProgressDone,
     800, true},
    {END_UNVERIFIED, "Update manifest could not be verified. Starting existing version...",
     kProgressUnchanged, 1200, true},
    {END_NO_RELEASE, "Update manifest verified. Software is up to date.", kProgressDone, 600, true},
    {END_NO_DOWNLOAD_URL, "Orvanta Pro is up to date (v%s). Starting...", kProgressDone, 700, true},
    {END_URL_REJECTED, "Insecure update URL rejected. All updates strictly require HTTPS.", kProgressDone,
     1200, true},
    {END_UNREACHABLE, "Download server unreachable. Starting existing version...", kProgressUnchanged, 1200,
     true},
    {END_NO_FILE, "Failed to create temporary file. Starting existing version...", kProgressUnchanged, 1200,
     true},
    {END_INCOMPLETE, "Download incomplete. Starting existing version...", kProgressUnchanged, 1200, true},
    {END_INTEGRITY, "Downloaded update failed integrity check. Starting existing version...",
     kProgressUnchanged, 1200, true},
    {END_NOT_STARTED, "Update installer could not be started. Starting existing version...",
     kProgressUnchanged, 1200, true},
    // The installer runs visibly and asks the user itself; the app starts
    // once it has been installed.
    {END_INTERACTIVE, NULL, kProgressUnchanged, kPauseInteractiveMs, false},
    {END_INSTALL_FAILED, "Update failed (installer exit code %lu). Starting existing version...",
     kProgressUnchanged, 1200, true},
    {END_INSTALLED, "Update complete! Starting Orvanta Pro...", kProgressDone, kPauseCompleteMs, true},
    {END_REPAIRED, "Interrupted update completed. Starting Orvanta Pro...", kProgressDone, kPauseCompleteMs,
     true},
};

const EndText* FindEnd(Outcome outcome) {
    for (size_t i = 0; i < sizeof(kEndTexts) / sizeof(kEndTexts[0]); i++) {
        if (kEndTexts[i].outcome == outcome)
            return &kEndTexts[i];
    }
    // Every outcome has its row; an unknown one would end like a refusal.
    return FindEnd(END_UNVERIFIED);
}

void ShowEnd(const EndText* end, const char* version, DWORD installerExit) {
    if (end->text) {
        char text[MESSAGE_BUF];
        // The version and exit-code rows need arguments; every other text is copied through "%s"
        // so a stray percent sign in it is not read as a format.
        if (end->outcome == END_NO_DOWNLOAD_URL)
            Format(text, 128, end->text, version);
        else if (end->outcome == END_INSTALL_FAILED)
            Format(text, sizeof(text), end->text, (unsigned long)installerExit);
        else
            Format(text, sizeof(text), "%s", end->text);
        // A completed install shows its bar first, like the other steps.
        if (end->outcome == END_INSTALLED)
            SetProgress(end->progress);
        SetStatusText(text);
        // Rows with kProgressUnchanged leave the bar where the failing step left it.
        if (end->outcome != END_INSTALLED && end->progress != kProgressUnchanged)
            SetProgress(end->progress);
    }
    // The pause runs even for a row without text, such as END_INTERACTIVE's two seconds.
    Sleep(end->pauseMs);
}

// ---------------------------------------------------------------------------
// The download's progress text
// ---------------------------------------------------------------------------

void StartDownloadDisplay(DownloadDisplay* display, const char* version) {
    // Zeroing clears shown, so the first report is drawn at once. The version pointer is kept, not
    // copied, and must outlive the display.
    memset(display, 0, sizeof(*display));
    display->version = version;
}

static void ShowNow(DownloadDisplay* d) {
    char message[MESSAGE_BUF];
    // With an unknown total the bar stays at the announced value and only megabytes are shown.
    int progress = kProgressAnnounced;
    if (d->total != 0) {
        // Received bytes map onto 20 to 85: 5 MB of 10 MB gives 20 + 0.5 * 65 = 52.5, truncated to
        // 52, and the text's percentage is this bar value, not the download's. The cap only bites
        // if received exceeds total.
        progress = (int)(kProgressAnnounced + (double)d->received / (double)d->total * kProgressDownloadSpan);
        if (progress > kProgressDownloadMax)
            progress = kProgressDownloadMax;
        Format(message, sizeof(message), "Downloading v%s: %.1f MB / %.1f MB (%d%%)...", d->version,
               d->received / 1048576.0, d->total / 1048576.0, progress);
    } else {
        Format(message, sizeof(message), "Downloading v%s: %.1f MB...", d->version, d->received / 1048576.0);
    }
    SetStatusText(message);
    SetProgress(progress);
    d->shown = true;
    d->pending = false;
    d->shownTick = GetTickCount();
}

void ShowDownloadProgress(void* display, DWORD received, DWORD total) {
    DownloadDisplay* d = (DownloadDisplay*)display;
    d->received = received;
    d->total = total;
    // Unsigned tick subtraction stays correct across GetTickCount wraparound.
    if (d->shown && GetTickCount() - d->shownTick < kWindowUpdateMs) {
        d->pending = true;
        return;
    }
    ShowNow(d);
}

void ShowFinalDownload(DownloadDisplay* d) {
    // A report withheld by the throttle is drawn now, so the final counts always reach the window.
    if (d->pending)
        ShowNow(d);
    DWORD shownFor = GetTickCount() - d->shownTick;
    // If the last draw was 20 ms ago, this sleeps 30 ms more; if nothing was ever drawn, it does
    // not wait.
    if (d->shown && shownFor < kFinalStateMs)
        Sleep(kFinalStateMs - shownFor);
}
