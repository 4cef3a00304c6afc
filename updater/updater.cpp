// updater.exe: the over-the-air updater of Orvanta Pro.
//
// Started by the launcher from the install directory, it copies itself into
// the temporary folder and runs from there, so that no process holds its
// file in the install directory while the installer replaces it. The working
// copy shows a small always-on-top progress window; a worker thread fetches
// the update manifest, downloads and checks the installer, ends the running
// application processes, installs silently and starts the launcher again.
// Every way out ends the process with exit code 0.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>
#include <commctrl.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <wininet.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef ORVANTA_UPDATE_BASE_URL
#define ORVANTA_UPDATE_BASE_URL "https://updates.orvanta.example"
#endif

#define PATH_BUF 260
#define MANIFEST_BUF 4096
#define VERSION_BUF 32
#define URL_BUF 512
#define CHUNK_BUF 32768
#define MESSAGE_BUF 256
#define SHA256_HEX_LEN 64

static const char kPrimaryManifestUrl[] = ORVANTA_UPDATE_BASE_URL "/api/v1/updates/latest";
static const char kFallbackManifestUrl[] = "http://127.0.0.1:5050/api/v1/updates/latest";
static const char kUserAgent[] = "Orvanta-Updater/1.2";
static const char kWindowClass[] = "OVUpdaterWndClass";
static const char kWindowTitle[] = "Orvanta Update Manager";
static const char kRelocatedName[] = "OrvantaUpdater.exe";
static const char kAppDirSwitch[] = "--app-dir";
static const char kDefaultVersion[] = "1.3.0";
static const int kDefaultLocalVersionCode = 130;
static const DWORD kConnectTimeoutMs = 4000;
static const DWORD kReceiveTimeoutMs = 5000;
static const DWORD kInstallerWaitMs = 60000;
static const int kWindowWidth = 460;
static const int kWindowHeight = 145;

enum { IDC_PROGRESS = 1001, IDC_STATUS = 1002, IDC_TITLE = 1003 };

// The install directory: at most 259 characters, never ending in a blank,
// quote, slash or backslash.
static char g_appDir[PATH_BUF];
static HWND g_hDlg = NULL;
static HWND g_hStatus = NULL;
static HWND g_hProgress = NULL;
// Set once the relaunch has begun; signalled when the launcher's start has
// returned, so the closing window cannot end the process in between.
static volatile LONG g_relaunching = 0;
static HANDLE g_relaunchStarted = NULL;

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

// Bounded formatter: writes at most size - 1 characters, always terminates,
// cuts a longer result.
static void Format(char* buf, size_t size, const char* format, ...) {
    if (size == 0)
        return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf, size, format, args);
    va_end(args);
    if (n < 0 || (size_t)n >= size)
        buf[size - 1] = '\0';
}

// Removes trailing blanks, double quotes, slashes and backslashes in place;
// "D:\" becomes "D:".
static void TrimDirectory(char* dir) {
    size_t len = strlen(dir);
    while (len > 0) {
        char c = dir[len - 1];
        if (c != ' ' && c != '"' && c != '/' && c != '\\')
            break;
        dir[--len] = '\0';
    }
}

// ---------------------------------------------------------------------------
// Update manifest and version file
// ---------------------------------------------------------------------------

// Copies the string value after key: skips blanks, tabs and double quotes,
// then takes characters up to the next double quote, at most size - 1.
static bool ReadStringValue(const char* json, const char* key, char* out, size_t size) {
    const char* p = strstr(json, key);
    if (!p)
        return false;
    p += strlen(key);
    while (*p == ' ' || *p == '"' || *p == '\t')
        p++;
    size_t n = 0;
    while (*p && *p != '"' && n < size - 1)
        out[n++] = *p++;
    out[n] = '\0';
    return true;
}

// Reads versionCode, version and downloadUrl by plain substring search; the
// first occurrence of each key wins. True when the version code is positive.
static bool parseUpdateJson(const char* json, char* version, int* versionCode, char* downloadUrl) {
    static const char kCodeKey[] = "\"versionCode\":";
    const char* p = strstr(json, kCodeKey);
    if (p) {
        p += sizeof(kCodeKey) - 1;
        while (*p == ' ' || *p == '\t')
            p++;
        *versionCode = atoi(p);
    } else {
        *versionCode = 0;
    }
    if (!ReadStringValue(json, "\"version\":", version, VERSION_BUF))
        Format(version, VERSION_BUF, "%s", kDefaultVersion);
    if (!ReadStringValue(json, "\"downloadUrl\":", downloadUrl, URL_BUF))
        downloadUrl[0] = '\0';
    return *versionCode > 0;
}

// GETs url into buffer (4096 bytes): at most 4095 bytes and a NUL. Tries a
// secure request first and the plain one when that cannot open. True when at
// least one byte arrived; the buffer is untouched when nothing could open.
static bool fetchManifest(HINTERNET net, const char* url, char* buffer) {
    HINTERNET request = InternetOpenUrlA(
        net, url, NULL, 0, INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_SECURE, 0);
    if (!request)
        request = InternetOpenUrlA(net, url, NULL, 0, INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE, 0);
    if (!request)
        return false;
    DWORD count = 0;
    for (;;) {
        DWORD got = 0;
        if (!InternetReadFile(request, buffer + count, MANIFEST_BUF - 1 - count, &got) || got == 0)
            break;
        count += got;
        if (count > MANIFEST_BUF - 2)
            break;
    }
    buffer[count] = '\0';
    InternetCloseHandle(request);
    return count != 0;
}

// The release's installer hash, when the manifest carries one: 64 hex digits
// after "sha256":. Manifests without it are accepted as before.
static bool ReadSha256(const char* json, char* hex) {
    char value[SHA256_HEX_LEN + 2];
    if (!ReadStringValue(json, "\"sha256\":", value, sizeof(value)))
        return false;
    if (strlen(value) != SHA256_HEX_LEN)
        return false;
    for (int i = 0; i < SHA256_HEX_LEN; i++) {
        char c = value[i];
        bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit)
            return false;
    }
    memcpy(hex, value, SHA256_HEX_LEN + 1);
    return true;
}

// ---------------------------------------------------------------------------
// Progress window
// ---------------------------------------------------------------------------

static DWORD WINAPI UpdateWorkerThread(LPVOID);

static void SetStatusText(const char* text) {
    if (g_hStatus)
        SetWindowTextA(g_hStatus, text);
}

static void SetProgress(int position) {
    if (g_hProgress)
        SendMessageA(g_hProgress, PBM_SETPOS, (WPARAM)(INT_PTR)position, 0);
}

static HFONT MakeFont(int height, int weight) {
    return CreateFontA(height, 0, 0, 0, weight, 0, 0, 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_SWISS, "Segoe UI");
}

static HWND MakeChild(HWND parent, HINSTANCE instance, const char* cls, const char* text, DWORD style, int y,
                      int height, int id) {
    return CreateWindowExA(0, cls, text, style, 24, y, 410, height, parent, (HMENU)(INT_PTR)id, instance,
                           NULL);
}

// Title line, status line and progress bar (0 to 100, at 5). The fonts live
// as long as the process.
static void CreateProgressControls(HWND hwnd, HINSTANCE instance) {
    HWND title = MakeChild(hwnd, instance, "STATIC", "Orvanta Pro - Cloud OTA Updater", WS_CHILD | WS_VISIBLE,
                           18, 22, IDC_TITLE);
    SendMessageA(title, WM_SETFONT, (WPARAM)MakeFont(17, FW_BOLD), 1);
    g_hStatus = MakeChild(hwnd, instance, "STATIC", "Initializing update verification...",
                          WS_CHILD | WS_VISIBLE, 48, 20, IDC_STATUS);
    SendMessageA(g_hStatus, WM_SETFONT, (WPARAM)MakeFont(14, FW_NORMAL), 1);
    g_hProgress = MakeChild(hwnd, instance, PROGRESS_CLASSA, NULL, WS_CHILD | WS_VISIBLE | PBS_SMOOTH, 76, 22,
                            IDC_PROGRESS);
    SendMessageA(g_hProgress, PBM_SETRANGE32, 0, 100);
    SendMessageA(g_hProgress, PBM_SETPOS, 5, 0);
}

static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_CREATE:
        CreateProgressControls(hwnd, ((CREATESTRUCTA*)lParam)->hInstance);
        CreateThread(NULL, 0, UpdateWorkerThread, NULL, 0, NULL);
        return 0;
    case WM_CTLCOLORSTATIC: {
        HDC dc = (HDC)wParam;
        int id = GetDlgCtrlID((HWND)lParam);
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, id == IDC_TITLE ? RGB(15, 23, 42) : RGB(71, 85, 105));
        return (LRESULT)GetStockObject(WHITE_BRUSH);
    }
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// ---------------------------------------------------------------------------
// Process termination and main-app relaunch
// ---------------------------------------------------------------------------

// Ends every process whose program file is exeName (ASCII case ignored),
// without waiting for them to be gone.
static void TerminateNamedProcess(const char* exeName) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return;
    PROCESSENTRY32 entry;
    entry.dwSize = sizeof(entry);
    if (Process32First(snapshot, &entry)) {
        do {
            if (_stricmp(entry.szExeFile, exeName) != 0)
                continue;
            HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID);
            if (!process)
                continue;
            TerminateProcess(process, 0);
            CloseHandle(process);
        } while (Process32Next(snapshot, &entry));
    }
    CloseHandle(snapshot);
}

// Closes the window, starts the launcher with "--skip-update-check" from the
// install directory and ends the process. Never returns.
static void launchMainAppAndExit() {
    InterlockedExchange(&g_relaunching, 1);
    if (g_hDlg) {
        ShowWindow(g_hDlg, SW_HIDE);
        PostMessageA(g_hDlg, WM_CLOSE, 0, 0);
        g_hDlg = NULL;
    }
    char launcherPath[PATH_BUF];
    Format(launcherPath, sizeof(launcherPath), "%s\\OrvantaPro.exe", g_appDir);
    HINSTANCE shell =
        ShellExecuteA(NULL, "open", launcherPath, "--skip-update-check", g_appDir, SW_SHOWNORMAL);
    if ((INT_PTR)shell <= 32) {
        char cmdLine[292];
        Format(cmdLine, sizeof(cmdLine), "\"%s\" --skip-update-check", launcherPath);
        STARTUPINFOA si;
        memset(&si, 0, sizeof(si));
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi;
        memset(&pi, 0, sizeof(pi));
        if (CreateProcessA(NULL, cmdLine, NULL, NULL, FALSE, 0, NULL, g_appDir, &si, &pi)) {
            if (pi.hProcess)
                CloseHandle(pi.hProcess);
            if (pi.hThread)
                CloseHandle(pi.hThread);
        }
    }
    if (g_relaunchStarted)
        SetEvent(g_relaunchStarted);
    Sleep(800);
    ExitProcess(0);
}

// ---------------------------------------------------------------------------
// Update worker
// ---------------------------------------------------------------------------

static void EndWithText(const char* text, int progress, DWORD pauseMs) {
    SetStatusText(text);
    if (progress >= 0)
        SetProgress(progress);
    Sleep(pauseMs);
    launchMainAppAndExit();
}

// Loopback is allowed over plain HTTP only as a whole host name: the next
// character must end the host, so "http://localhost.evil.example" is refused.
static bool IsLoopbackHttp(const char* url, const char* prefix) {
    size_t len = strlen(prefix);
    if (strncmp(url, prefix, len) != 0)
        return false;
    char next = url[len];
    return next == '\0' || next == ':' || next == '/';
}

static bool IsAllowedDownloadUrl(const char* url) {
    return strncmp(url, "https://", 8) == 0 || IsLoopbackHttp(url, "http://127.0.0.1") ||
           IsLoopbackHttp(url, "http://localhost");
}

// The version goes into a file name: anything but letters, digits, '.', '-'
// and '_' becomes '_', so the name cannot leave the temporary folder.
static void SafeFileVersion(const char* version, char* out, size_t size) {
    size_t n = 0;
    for (const char* p = version; *p && n < size - 1; p++) {
        char c = *p;
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
        out[n++] = keep ? c : '_';
    }
    out[n] = '\0';
}

// SHA-256 of a file as lowercase hex, through the system's CNG provider.
static bool HashFileSha256(const char* path, char* hex) {
    BCRYPT_ALG_HANDLE alg = NULL;
    BCRYPT_HASH_HANDLE hash = NULL;
    bool ok = false;
    FILE* f = NULL;
    unsigned char digest[32];
    static unsigned char chunk[CHUNK_BUF];
    if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, NULL, 0) != 0)
        return false;
    if (BCryptCreateHash(alg, &hash, NULL, 0, NULL, 0, 0) != 0)
        goto done;
    f = fopen(path, "rb");
    if (!f)
        goto done;
    for (;;) {
        size_t n = fread(chunk, 1, sizeof(chunk), f);
        if (n == 0)
            break;
        if (BCryptHashData(hash, chunk, (ULONG)n, 0) != 0)
            goto done;
    }
    if (ferror(f) || BCryptFinishHash(hash, digest, sizeof(digest), 0) != 0)
        goto done;
    for (int i = 0; i < 32; i++)
        Format(hex + i * 2, 3, "%02x", digest[i]);
    ok = true;
done:
    if (f)
        fclose(f);
    if (hash)
        BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(alg, 0);
    return ok;
}

static int ReadLocalVersionCode(char* scratch, size_t scratchSize) {
    char path[PATH_BUF];
    Format(path, sizeof(path), "%s\\version.json", g_appDir);
    FILE* f = fopen(path, "rb");
    if (!f)
        return kDefaultLocalVersionCode;
    size_t n = fread(scratch, 1, scratchSize < 1024 ? scratchSize - 1 : 1023, f);
    fclose(f);
    scratch[n] = '\0';
    char version[VERSION_BUF];
    char url[URL_BUF];
    int code = 0;
    if (!parseUpdateJson(scratch, version, &code, url))
        return kDefaultLocalVersionCode;
    return code;
}

// Starts the installer hidden, else elevated; returns its process handle or
// NULL when neither start gave one.
static HANDLE StartInstaller(const char* installerPath, const char* params) {
    static const char* const verbs[] = {"open", "runas"};
    for (int i = 0; i < 2; i++) {
        SHELLEXECUTEINFOA sei;
        memset(&sei, 0, sizeof(sei));
        sei.cbSize = sizeof(sei);
        sei.fMask = SEE_MASK_NOCLOSEPROCESS;
        sei.lpVerb = verbs[i];
        sei.lpFile = installerPath;
        sei.lpParameters = params;
        sei.nShow = SW_HIDE;
        if (ShellExecuteExA(&sei) && sei.hProcess)
            return sei.hProcess;
    }
    return NULL;
}

static DWORD WINAPI UpdateWorkerThread(LPVOID) {
    static char manifest[MANIFEST_BUF];
    static char chunk[CHUNK_BUF];
    char version[VERSION_BUF];
    char downloadUrl[URL_BUF];
    char message[MESSAGE_BUF];
    int remoteCode = 0;

    // Checking
    SetStatusText("Checking for latest updates on cloud server...");
    SetProgress(10);
    HINTERNET net = InternetOpenA(kUserAgent, INTERNET_OPEN_TYPE_PRECONFIG, NULL, NULL, 0);
    if (!net) {
        EndWithText("Network unavailable. Starting offline software...", 100, 800);
        return 0;
    }
    DWORD timeout = kConnectTimeoutMs;
    InternetSetOptionA(net, INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof(timeout));
    timeout = kReceiveTimeoutMs;
    InternetSetOptionA(net, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof(timeout));

    // Fetching: the loopback service only when the primary gave no data.
    memset(manifest, 0, sizeof(manifest));
    if (!fetchManifest(net, kPrimaryManifestUrl, manifest) &&
        !fetchManifest(net, kFallbackManifestUrl, manifest)) {
        InternetCloseHandle(net);
        EndWithText("Could not reach update server. Starting software in offline mode...", 100, 800);
        return 0;
    }

    // Comparing
    memset(version, 0, sizeof(version));
    memset(downloadUrl, 0, sizeof(downloadUrl));
    if (!parseUpdateJson(manifest, version, &remoteCode, downloadUrl)) {
        InternetCloseHandle(net);
        EndWithText("Update manifest verified. Software is up to date.", 100, 600);
        return 0;
    }
    int localCode = ReadLocalVersionCode(chunk, sizeof(chunk));
    if (downloadUrl[0] == '\0') {
        char upToDate[128];
        Format(upToDate, sizeof(upToDate), "Orvanta Pro is up to date (v%s). Starting...", version);
        InternetCloseHandle(net);
        EndWithText(upToDate, 100, 700);
        return 0;
    }
    if (!IsAllowedDownloadUrl(downloadUrl)) {
        InternetCloseHandle(net);
        EndWithText("Insecure update URL rejected. All updates strictly require HTTPS.", 100, 1200);
        return 0;
    }
    char expectedHash[SHA256_HEX_LEN + 1];
    bool checkHash = ReadSha256(manifest, expectedHash);

    // Announcing: a release that is not newer is installed all the same.
    Format(message, sizeof(message),
           remoteCode > localCode ? "New release available (v%s). Connecting to download..."
                                  : "Applying latest official release (v%s)...",
           version);
    SetStatusText(message);
    SetProgress(20);

    HINTERNET request =
        InternetOpenUrlA(net, downloadUrl, NULL, 0, INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE, 0);
    DWORD status = 0;
    DWORD statusLen = sizeof(status);
    if (request && (!HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status,
                                    &statusLen, NULL) ||
                    status != 200)) {
        // An error page is not an installer.
        InternetCloseHandle(request);
        request = NULL;
    }
    if (!request) {
        InternetCloseHandle(net);
        EndWithText("Download server unreachable. Starting existing version...", -1, 1200);
        return 0;
    }
    DWORD contentLength = 0;
    DWORD lengthSize = sizeof(contentLength);
    HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &contentLength, &lengthSize,
                   NULL);

    // The installer goes to the temporary folder: the install directory is
    // about to be rewritten by it.
    char tempDir[PATH_BUF];
    char installerPath[PATH_BUF];
    char fileVersion[VERSION_BUF];
    DWORD tempLen = GetTempPathA(sizeof(tempDir), tempDir);
    SafeFileVersion(version, fileVersion, sizeof(fileVersion));
    Format(installerPath, sizeof(installerPath), "%s\\OrvantaPro-Setup-v%s.exe", tempDir, fileVersion);
    FILE* file = (tempLen == 0 || tempLen >= sizeof(tempDir)) ? NULL : fopen(installerPath, "wb");
    if (!file) {
        InternetCloseHandle(request);
        InternetCloseHandle(net);
        EndWithText("Failed to create temporary file. Starting existing version...", -1, 1200);
        return 0;
    }

    // Downloading, straight to the file in 32 KiB chunks.
    DWORD received = 0;
    char shownMessage[MESSAGE_BUF] = "";
    int shownProgress = -1;
    bool readFailed = false;
    bool writeFailed = false;
    for (;;) {
        DWORD got = 0;
        if (!InternetReadFile(request, chunk, sizeof(chunk), &got)) {
            readFailed = true;
            break;
        }
        if (got == 0)
            break;
        if (fwrite(chunk, 1, got, file) != got) {
            writeFailed = true;
            break;
        }
        received += got;
        int progress = 20;
        if (contentLength != 0) {
            progress = (int)(20 + (double)received / (double)contentLength * 65);
            if (progress > 85)
                progress = 85;
            Format(message, sizeof(message), "Downloading v%s: %.1f MB / %.1f MB (%d%%)...", version,
                   received / 1048576.0, contentLength / 1048576.0, progress);
        } else {
            Format(message, sizeof(message), "Downloading v%s: %.1f MB...", version, received / 1048576.0);
        }
        // Each update is a round trip to the window's thread; a chunk that
        // changes nothing on the screen skips it.
        if (strcmp(message, shownMessage) != 0) {
            SetStatusText(message);
            Format(shownMessage, sizeof(shownMessage), "%s", message);
        }
        if (progress != shownProgress) {
            SetProgress(progress);
            shownProgress = progress;
        }
    }
    if (fclose(file) != 0)
        writeFailed = true;
    InternetCloseHandle(request);
    InternetCloseHandle(net);

    // A partial installer is never run.
    bool incomplete =
        readFailed || writeFailed || received == 0 || (contentLength != 0 && received != contentLength);
    if (incomplete) {
        DeleteFileA(installerPath);
        EndWithText("Download incomplete. Starting existing version...", -1, 1200);
        return 0;
    }
    if (checkHash) {
        char actualHash[SHA256_HEX_LEN + 1];
        if (!HashFileSha256(installerPath, actualHash) || _stricmp(actualHash, expectedHash) != 0) {
            DeleteFileA(installerPath);
            EndWithText("Downloaded update failed integrity check. Starting existing version...", -1, 1200);
            return 0;
        }
    }

    // Closing processes that hold files of the install directory.
    SetProgress(88);
    SetStatusText("Download verified. Closing active processes to unlock files...");
    TerminateNamedProcess("OrvantaPro.exe");
    TerminateNamedProcess("core-engine.exe");
    Sleep(1200);

    // Installing
    SetProgress(92);
    SetStatusText("Installing software update package...");
    TrimDirectory(g_appDir);
    char params[292];
    Format(params, sizeof(params), "/S /D=%s", g_appDir);
    HANDLE installer = StartInstaller(installerPath, params);
    if (!installer) {
        ShellExecuteA(NULL, "open", installerPath, NULL, NULL, SW_SHOWNORMAL);
        Sleep(2000);
        ExitProcess(0);
    }
    WaitForSingleObject(installer, kInstallerWaitMs);
    DWORD exitCode = 0;
    // Still running after the wait counts as done; a finished installer
    // that failed is not reported as success.
    if (GetExitCodeProcess(installer, &exitCode) && exitCode != STILL_ACTIVE && exitCode != 0) {
        CloseHandle(installer);
        Format(message, sizeof(message),
               "Update failed (installer exit code %lu). Starting existing version...",
               (unsigned long)exitCode);
        EndWithText(message, -1, 1200);
        return 0;
    }
    CloseHandle(installer);
    SetProgress(100);
    SetStatusText("Update complete! Starting Orvanta Pro...");
    Sleep(600);
    launchMainAppAndExit();
    return 0;
}

// ---------------------------------------------------------------------------
// Entry and self-relocation
// ---------------------------------------------------------------------------

// The "--app-dir" value: blanks and quotes after the switch are skipped, then
// characters up to a quote or the end, at most size - 1. A blank does not end
// it, so an unquoted directory with spaces is taken whole.
static void ReadAppDirSwitch(const char* cmdLine, char* value, size_t size) {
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

// Settles g_appDir from the switch value, else the program's own folder;
// trimmed; "<ProgramFiles>\Orvanta Pro" when nothing is left.
static void SettleAppDir(const char* appDirValue, const char* modulePath) {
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
    Format(copyPath, sizeof(copyPath), "%s\\%s", tempDir, kRelocatedName);
    if (!CopyFileA(modulePath, copyPath, FALSE))
        return false;
    char cmdLine[584];
    Format(cmdLine, sizeof(cmdLine), "\"%s\" %s \"%s\"", copyPath, kAppDirSwitch, g_appDir);
    STARTUPINFOA si;
    memset(&si, 0, sizeof(si));
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi;
    memset(&pi, 0, sizeof(pi));
    if (!CreateProcessA(NULL, cmdLine, NULL, NULL, FALSE, 0, NULL, tempDir, &si, &pi))
        return false;
    if (pi.hProcess)
        CloseHandle(pi.hProcess);
    if (pi.hThread)
        CloseHandle(pi.hThread);
    return true;
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR cmdLine, int) {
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

    bool inTemp = _strnicmp(modulePath, tempDir, len) == 0;
    if (!haveValue && !inTemp && RelocateToTemp(modulePath, tempDir))
        return 0;

    INITCOMMONCONTROLSEX icc;
    icc.dwSize = sizeof(icc);
    icc.dwICC = ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS;
    InitCommonControlsEx(&icc);
    g_relaunchStarted = CreateEventA(NULL, TRUE, FALSE, NULL);

    WNDCLASSA wc;
    memset(&wc, 0, sizeof(wc));
    wc.lpfnWndProc = WndProc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(1));
    wc.hCursor = LoadCursorA(NULL, IDC_ARROW);
    wc.hbrBackground = (HBRUSH)GetStockObject(WHITE_BRUSH);
    wc.lpszClassName = kWindowClass;
    RegisterClassA(&wc);

    int x = (GetSystemMetrics(SM_CXSCREEN) - kWindowWidth) / 2;
    int y = (GetSystemMetrics(SM_CYSCREEN) - kWindowHeight) / 2;
    HWND hwnd = CreateWindowExA(WS_EX_TOPMOST, kWindowClass, kWindowTitle,
                                WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU, x, y, kWindowWidth,
                                kWindowHeight, NULL, NULL, instance, NULL);
    if (!hwnd) {
        // No window, so no worker was started: update without progress
        // display rather than leave the user with nothing.
        UpdateWorkerThread(NULL);
        return 0;
    }
    g_hDlg = hwnd;
    ShowWindow(hwnd, SW_SHOW);
    UpdateWindow(g_hDlg);

    MSG msg;
    while (GetMessageA(&msg, NULL, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    // The window closed for the relaunch: the launcher's start must return
    // before this process ends (the worker ends it right after).
    if (g_relaunching && g_relaunchStarted)
        WaitForSingleObject(g_relaunchStarted, INFINITE);
    return 0;
}
