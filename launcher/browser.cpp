// The browser's app window: which browser, a profile cleared of its saved
// sessions, the app-mode start, the record of the browser's process id that
// the next start reads, and the launcher's icon on the window. Without a
// browser that can be started, the app URL goes to the shell instead.

#include "launcher.h"

#include <stdio.h>
#include <string.h>

#include "text.h"

#define BROWSER_CANDIDATES 6
#define BROWSER_CMD_BUF 2048

static const char kEdgeFormat[] = "%s\\Microsoft\\Edge\\Application\\msedge.exe";
static const char kChromeFormat[] = "%s\\Google\\Chrome\\Application\\chrome.exe";

// Every Edge location before any Chrome location; within each, ProgramFiles,
// then ProgramFiles(x86), then the per-user data root. A candidate whose base
// variable is unset is skipped rather than formatted from an empty base, and
// so is one whose path does not fit.
bool FindBrowser(const char* dataRoot, char* browserPath, size_t size) {
    char programFilesX86[PATH_BUF];
    char programFiles[PATH_BUF];
    bool haveX86 = ReadAbsoluteEnvPath("ProgramFiles(x86)", programFilesX86, sizeof(programFilesX86));
    bool haveNative = ReadAbsoluteEnvPath("ProgramFiles", programFiles, sizeof(programFiles));

    const char* bases[3] = {haveNative ? programFiles : NULL, haveX86 ? programFilesX86 : NULL, dataRoot};
    const char* formats[2] = {kEdgeFormat, kChromeFormat};
    char candidates[BROWSER_CANDIDATES][PATH_BUF];
    for (int i = 0; i < BROWSER_CANDIDATES; i++) {
        const char* base = bases[i % 3];
        candidates[i][0] = '\0';
        if (base && base[0] && !Format(candidates[i], PATH_BUF, formats[i / 3], base))
            candidates[i][0] = '\0';
    }
    for (int i = 0; i < BROWSER_CANDIDATES; i++) {
        if (candidates[i][0] && FileExists(candidates[i])) {
            Format(browserPath, size, "%s", candidates[i]);
            return true;
        }
    }
    return false;
}

static const char kChildPathFormat[] = "%s\\%s";
static const char kFolderPatternFormat[] = "%s\\*.*";

// Removes the profile's saved-session files (the entries common/paths.h
// lists) so that the app window opens on the app URL, not on the pages of an
// earlier run. Subfolders stay: the cleanup never descends, and DeleteFileA
// does not remove a folder. An entry whose path does not fit is left alone:
// its cut path could name another file.
void ClearSavedSessions(const char* profileDir) {
    for (size_t i = 0; i < kSessionFolderCount; i++) {
        char folder[PATH_BUF];
        char pattern[PATH_BUF];
        if (!Format(folder, sizeof(folder), kChildPathFormat, profileDir, kSessionFolders[i]) ||
            !Format(pattern, sizeof(pattern), kFolderPatternFormat, folder))
            continue;
        WIN32_FIND_DATAA entry;
        HANDLE search = FindFirstFileA(pattern, &entry);
        if (search == INVALID_HANDLE_VALUE)
            continue;
        do {
            if (strcmp(entry.cFileName, ".") == 0 || strcmp(entry.cFileName, "..") == 0)
                continue;
            char entryPath[PATH_BUF];
            if (Format(entryPath, sizeof(entryPath), kChildPathFormat, folder, entry.cFileName))
                DeleteFileA(entryPath);
        } while (FindNextFileA(search, &entry));
        FindClose(search);
    }
    for (size_t i = 0; i < kSessionFileCount; i++) {
        char filePath[PATH_BUF];
        if (Format(filePath, sizeof(filePath), kChildPathFormat, profileDir, kSessionFiles[i]))
            DeleteFileA(filePath);
    }
}

// Two switches are left out on purpose. "--remote-debugging-port" would open
// an unauthenticated DevTools endpoint on loopback that any local process,
// also of another logon session, could attach to, read the session token
// from and drive the app through. "--no-sandbox" would switch off the
// renderer sandbox of a window that shows business data, and Chromium then
// shows every user a warning bar that "--disable-infobars" does not hide.
static const char kBrowserCmdFormat[] =
    "\"%s\" --app=\"%s\" --app-id=Brisklane.OrvantaPro --class=OrvantaPro "
    "--window-name=\"Orvanta Pro Enterprise ERP\" --user-data-dir=\"%s\" --window-size=1440,900 "
    "--start-maximized --deny-permission-prompts --disable-notifications --disable-infobars "
    "--disable-devtools --no-first-run --no-default-browser-check "
    "--no-session-restore --no-restore-session-state --restore-last-session=false "
    "--disable-session-crashed-bubble "
    "--disable-features=TranslateUI,SidePanel,EdgeHub,EdgeDiscover,EdgeSharing,LocationProvider,"
    "DeveloperTools,msEdgeTabSearch,msEdgeRestoreTabs";

static void WriteBrowserPid(const char* pidFilePath, DWORD pid) {
    FILE* f = fopen(pidFilePath, "w");
    if (!f)
        return;
    fprintf(f, "%lu\n", (unsigned long)pid);
    fclose(f);
}

// Slack between a process's creation and the write of "browser.pid" that
// names it: FAT volumes keep write times to 2 s only. In 100 ns units.
static const ULONGLONG kPidFileSlack = 2ULL * 10000000ULL;

static ULONGLONG FileTimeValue(const FILETIME& t) {
    return ((ULONGLONG)t.dwHighDateTime << 32) | t.dwLowDateTime;
}

// The browser recorded by the last start, when that process still runs.
// Process ids are reused (the file outlives a reboot): a process created
// after the file was written is some other program, perhaps the user's own
// Chromium browser, and must not be taken for the app.
DWORD ReadLiveBrowserPid(const char* pidFilePath) {
    WIN32_FILE_ATTRIBUTE_DATA file;
    if (!GetFileAttributesExA(pidFilePath, GetFileExInfoStandard, &file))
        return 0;
    FILE* f = fopen(pidFilePath, "r");
    if (!f)
        return 0;
    unsigned long pid = 0;
    bool haveId = fscanf(f, "%lu", &pid) == 1 && pid != 0;
    fclose(f);
    if (!haveId)
        return 0;

    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, (DWORD)pid);
    if (!process)
        return 0;
    DWORD live = 0;
    DWORD exitCode = 0;
    FILETIME created;
    FILETIME exited;
    FILETIME kernel;
    FILETIME user;
    if (GetExitCodeProcess(process, &exitCode) && exitCode == STILL_ACTIVE &&
        GetProcessTimes(process, &created, &exited, &kernel, &user) &&
        FileTimeValue(created) <= FileTimeValue(file.ftLastWriteTime) + kPidFileSlack)
        live = (DWORD)pid;
    CloseHandle(process);
    return live;
}

// Loads the 48 and 16 pixel images of icon 1; a size that cannot be loaded
// falls back to the system-size icon (the big one's fallback first).
void LoadAppIcons(HINSTANCE instance, HICON* big, HICON* small) {
    *big = (HICON)LoadImageA(instance, MAKEINTRESOURCEA(1), IMAGE_ICON, 48, 48, LR_DEFAULTCOLOR);
    *small = (HICON)LoadImageA(instance, MAKEINTRESOURCEA(1), IMAGE_ICON, 16, 16, LR_DEFAULTCOLOR);
    if (!*big)
        *big = LoadIconA(instance, MAKEINTRESOURCEA(1));
    if (!*small)
        *small = LoadIconA(instance, MAKEINTRESOURCEA(1));
}

// Sends WM_SETICON without waiting on a hung window for more than about a
// second; false when the window did not take the message.
static bool SendIcon(HWND hwnd, WPARAM which, HICON icon) {
    DWORD_PTR result = 0;
    return SendMessageTimeoutA(hwnd, WM_SETICON, which, (LPARAM)icon, SMTO_ABORTIFHUNG,
                               kWindowMessageTimeoutMs, &result) != 0;
}

// Gives the browser's app window the launcher's icons (window and class) and
// brings it to the front. The icons live as long as the process. Once the
// window has not taken a message, it is hung: nothing more is sent to it,
// so a hung browser costs the launcher one time-out.
void BrandAppWindow(HWND hwnd, HICON big, HICON small) {
    bool answering = true;
    if (big) {
        answering = SendIcon(hwnd, ICON_BIG, big);
        SetClassLongPtrA(hwnd, GCLP_HICON, (LONG_PTR)big);
    }
    if (small) {
        if (answering)
            answering = SendIcon(hwnd, ICON_SMALL, small);
        SetClassLongPtrA(hwnd, GCLP_HICONSM, (LONG_PTR)small);
    }
    BringForward(hwnd);
    if (answering)
        WaitForWindowThread(hwnd);
}

static void OpenInDefaultBrowser(const char* appUrl) {
    ShellOpen(appUrl, NULL, NULL);
}

static const DWORD kAppWindowWaitMs = 5000;

// Starts the browser in app mode on a cleared profile, records its process
// id, and brands its app window once that window shows (at most about 5 s;
// the finder goes by that process).
void LaunchBrowserAppWindow(HINSTANCE instance, const char* dataRoot, const char* profileDir,
                            const char* pidFilePath, const char* appUrl) {
    char browserPath[PATH_BUF];
    if (!FindBrowser(dataRoot, browserPath, sizeof(browserPath))) {
        OpenInDefaultBrowser(appUrl);
        return;
    }
    ClearSavedSessions(profileDir);

    char cmdLine[BROWSER_CMD_BUF];
    Format(cmdLine, sizeof(cmdLine), kBrowserCmdFormat, browserPath, appUrl, profileDir);
    DWORD browserPid = 0;
    if (!StartDetached(cmdLine, NULL, false, &browserPid)) {
        OpenInDefaultBrowser(appUrl);
        return;
    }
    WriteBrowserPid(pidFilePath, browserPid);

    DWORD start = GetTickCount();
    do {
        Sleep(kPollStepMs);
        HWND found = FindAppWindowNow(browserPid);
        if (!found)
            continue;
        HICON big;
        HICON small;
        LoadAppIcons(instance, &big, &small);
        BrandAppWindow(found, big, small);
        break;
    } while (GetTickCount() - start < kAppWindowWaitMs);
}
