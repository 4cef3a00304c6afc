// The progress window: an always-on-top window with a title line, a status
// line and a bar, the texts of each end of a run, and the download's
// progress text. The worker changes it only through SetStatusText and
// SetProgress, synchronous calls handled on the window's thread.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "outcome.h"

static const char kWindowClass[] = "OVUpdaterWndClass";
static const char kWindowTitle[] = "Orvanta Update Manager";
static const int kWindowWidth = 460;
static const int kWindowHeight = 145;

enum { IDC_PROGRESS = 1001, IDC_STATUS = 1002, IDC_TITLE = 1003 };

// Bar values of the worker's steps.
static const int kProgressChecking = 10;
static const int kProgressAnnounced = 20;
static const int kProgressDownloadSpan = 65;
static const int kProgressDownloadMax = 85;
static const int kProgressClosing = 88;
static const int kProgressInstalling = 92;
static const int kProgressDone = 100;
static const int kProgressUnchanged = -1;

extern HWND g_hDlg;
extern HWND g_hStatus;
extern HWND g_hProgress;

void SetStatusText(const char* text);
void SetProgress(int position);

// Title line, status line and progress bar (0 to 100, at 5).
void CreateProgressControls(HWND hwnd, HINSTANCE instance);
// Its creation starts the update worker.
LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Text, bar and pause of each end, and whether the launcher is started
// after it. A text with "%s" takes the release's version, one with "%lu" the
// installer's exit code; no text leaves the last one up.
struct EndText {
    Outcome outcome;
    const char* text;
    int progress;
    DWORD pauseMs;
    bool relaunch;
};
const EndText* FindEnd(Outcome outcome);
void ShowEnd(const EndText* end, const char* version, DWORD installerExit);

// What the window shows of a download: the whole file, so a resumed
// download starts where its partial file ends. Updated on a clock, not per
// read: each update is a round trip to the window's thread.
struct DownloadDisplay {
    const char* version;
    DWORD received;
    DWORD total; // 0 when the length is not known
    DWORD shownTick;
    bool shown;
    bool pending;
};
void StartDownloadDisplay(DownloadDisplay* display, const char* version);
// A download's sink: the bytes held so far, out of total.
void ShowDownloadProgress(void* display, DWORD received, DWORD total);
// The last state is always shown, and stays up for a moment before the
// next one, however fast the end came.
void ShowFinalDownload(DownloadDisplay* display);
