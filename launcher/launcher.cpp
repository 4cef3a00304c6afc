// OrvantaPro.exe: the launcher of the Orvanta Pro desktop app.
//
// One straight sequence on one thread, no window of its own: find the
// per-user data directory, take the launch mutex, hand over to an app window
// that an earlier start left open, else settle the session token, ask the
// update service for a newer release, start the backend engine and open the
// app in an Edge or Chrome application window. Every way out returns 0 and
// nothing is ever shown or logged.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>
#include <wininet.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef ORVANTA_UPDATE_BASE_URL
#define ORVANTA_UPDATE_BASE_URL "https://updates.orvanta.example"
#endif

#ifndef BCRYPT_USE_SYSTEM_PREFERRED_RNG
#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002
#endif

#define PATH_BUF 260
#define TOKEN_BUF 64
#define APP_URL_BUF 384
#define ENGINE_CMD_BUF 420
#define BROWSER_CMD_BUF 2048

static const char kLaunchMutexName[] = "Global\\OrvantaPro_Launch_Mutex_2026";
static const char kSkipUpdateSwitch[] = "--skip-update-check";
static const unsigned short kBackendPort = 4567;
static const char kBackendHost[] = "127.0.0.1";
static const char kManifestUrl[] = ORVANTA_UPDATE_BASE_URL "/api/v1/updates/latest";
static const char kVersionCodeKey[] = "\"versionCode\":";
static const int kDefaultLocalVersionCode = 124;
static const char kPreFlightAgent[] = "OVPreFlight/1.0";
// Bounds the connection to the update service, and then its answer.
static const DWORD kPreFlightTimeoutMs = 1800;
static const DWORD kSecondInstanceWaitMs = 6000;
static const DWORD kHandOffWaitMs = 2500;
static const DWORD kPortWaitMs = 6000;
static const DWORD kAppWindowWaitMs = 5000;
// How often a wait looks again. The bounds above are what the user can be
// kept waiting; a short step only ends each wait closer to its answer.
static const DWORD kPollStepMs = 20;
static const long kProbeWaitMicroseconds = 150000;
// A window thread that does not take a message within this time is hung.
static const UINT kWindowMessageTimeoutMs = 1000;
// Slack between a process's creation and the write of "browser.pid" that
// names it: FAT volumes keep write times to 2 s only. In 100 ns units.
static const ULONGLONG kPidFileSlack = 2ULL * 10000000ULL;

// Process id of the browser that hosts the app window; 0 while none is known.
// Not 0 switches the window finder from titles to the owning process.
static DWORD g_targetBrowserPid = 0;

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

// Bounded formatter: writes at most size - 1 characters, always terminates,
// cuts a longer result. False when the result was cut: a cut path names
// some other file or folder, so callers that build paths do not use it.
static bool Format(char* buf, size_t size, const char* format, ...) {
    if (size == 0)
        return false;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf, size, format, args);
    va_end(args);
    if (n < 0 || (size_t)n >= size) {
        buf[size - 1] = '\0';
        return false;
    }
    return true;
}

static bool FileExists(const char* path) {
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

// An environment value that can serve as a base for absolute paths: set,
// non-empty, shorter than the buffer and not relative to the current
// directory (drive letter and colon, or a UNC "\\" prefix).
static bool ReadAbsoluteEnvPath(const char* name, char* buf, DWORD size) {
    buf[0] = '\0';
    DWORD n = GetEnvironmentVariableA(name, buf, size);
    if (n == 0 || n >= size) {
        buf[0] = '\0';
        return false;
    }
    bool drive = n >= 2 && buf[1] == ':';
    bool unc = n >= 2 && buf[0] == '\\' && buf[1] == '\\';
    if (!drive && !unc) {
        buf[0] = '\0';
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Libraries loaded when first needed
// ---------------------------------------------------------------------------

// WinINet and the shell are loaded only on the paths that use them. A
// hand-off to an open app window, the most frequent start, needs neither,
// and under Wine loading the two costs several times the rest of a
// hand-off. They come from the system folder only, never from the folder
// the launcher was started from.
typedef HINTERNET(WINAPI* InternetOpenAFn)(LPCSTR, DWORD, LPCSTR, LPCSTR, DWORD);
typedef BOOL(WINAPI* InternetSetOptionAFn)(HINTERNET, DWORD, LPVOID, DWORD);
typedef INTERNET_STATUS_CALLBACK(WINAPI* InternetSetStatusCallbackAFn)(HINTERNET, INTERNET_STATUS_CALLBACK);
typedef HINTERNET(WINAPI* InternetOpenUrlAFn)(HINTERNET, LPCSTR, LPCSTR, DWORD, DWORD, DWORD_PTR);
typedef BOOL(WINAPI* InternetReadFileExAFn)(HINTERNET, LPINTERNET_BUFFERSA, DWORD, DWORD_PTR);
typedef BOOL(WINAPI* InternetCloseHandleFn)(HINTERNET);
typedef HINSTANCE(WINAPI* ShellExecuteAFn)(HWND, LPCSTR, LPCSTR, LPCSTR, LPCSTR, INT);

struct WinInetApi {
    InternetOpenAFn open;
    InternetSetOptionAFn setOption;
    InternetSetStatusCallbackAFn setCallback;
    InternetOpenUrlAFn openUrl;
    InternetReadFileExAFn readEx;
    InternetCloseHandleFn close;
};

static HMODULE LoadSystemLibrary(const char* name) {
    char path[PATH_BUF];
    UINT n = GetSystemDirectoryA(path, sizeof(path));
    if (n == 0 || n >= sizeof(path) || !Format(path + n, sizeof(path) - n, "\\%s", name))
        return NULL;
    return LoadLibraryA(path);
}

static FARPROC SystemFunction(HMODULE module, const char* name) {
    return module ? GetProcAddress(module, name) : NULL;
}

// False when WinINet or one of its functions is missing.
static bool LoadWinInet(WinInetApi* api) {
    HMODULE module = LoadSystemLibrary("wininet.dll");
    api->open = (InternetOpenAFn)(void*)SystemFunction(module, "InternetOpenA");
    api->setOption = (InternetSetOptionAFn)(void*)SystemFunction(module, "InternetSetOptionA");
    api->setCallback =
        (InternetSetStatusCallbackAFn)(void*)SystemFunction(module, "InternetSetStatusCallbackA");
    api->openUrl = (InternetOpenUrlAFn)(void*)SystemFunction(module, "InternetOpenUrlA");
    api->readEx = (InternetReadFileExAFn)(void*)SystemFunction(module, "InternetReadFileExA");
    api->close = (InternetCloseHandleFn)(void*)SystemFunction(module, "InternetCloseHandle");
    return api->open && api->setOption && api->setCallback && api->openUrl && api->readEx && api->close;
}

// ShellExecuteA; a missing shell counts as a failed start (result 0).
static HINSTANCE ShellOpen(const char* file, const char* params, const char* dir) {
    static ShellExecuteAFn shellExecute = NULL;
    if (!shellExecute)
        shellExecute =
            (ShellExecuteAFn)(void*)SystemFunction(LoadSystemLibrary("shell32.dll"), "ShellExecuteA");
    if (!shellExecute)
        return NULL;
    return shellExecute(NULL, "open", file, params, dir, SW_SHOWNORMAL);
}

// ---------------------------------------------------------------------------
// Data root and the paths under it
// ---------------------------------------------------------------------------

static const char kDataDirFormat[] = "%s\\OrvantaPro";
static const char kProfileDirFormat[] = "%s\\OrvantaPro\\AppProfile";
static const char kPidFileFormat[] = "%s\\OrvantaPro\\browser.pid";
static const char kTokenFileFormat[] = "%s\\OrvantaPro\\session.token";
static const char kChildPathFormat[] = "%s\\%s";
static const char kFolderPatternFormat[] = "%s\\*.*";

// Saved-session entries of the browser profile, cleared before each start.
// Chromium keeps the app session, with the app URL and its token, in
// "Sessions" and, from version 156 on, also in "Sessions_Encrypted".
static const char* const kSessionFolders[] = {"Default\\Sessions", "Default\\Sessions_Encrypted",
                                              "Default\\Session Storage"};
static const char* const kSessionFiles[] = {"Default\\Current Session", "Default\\Current Tabs",
                                            "Default\\Last Session", "Default\\Last Tabs"};

// True when every fixed path under the data root fits a path buffer: the
// data directory's files and the profile's saved-session entries.
static bool DataRootFits(const char* root) {
    char profileDir[PATH_BUF];
    char path[PATH_BUF];
    char pattern[PATH_BUF];
    if (!Format(path, sizeof(path), kDataDirFormat, root) ||
        !Format(path, sizeof(path), kPidFileFormat, root) ||
        !Format(path, sizeof(path), kTokenFileFormat, root) ||
        !Format(profileDir, sizeof(profileDir), kProfileDirFormat, root))
        return false;
    for (size_t i = 0; i < sizeof(kSessionFolders) / sizeof(kSessionFolders[0]); i++) {
        if (!Format(path, sizeof(path), kChildPathFormat, profileDir, kSessionFolders[i]) ||
            !Format(pattern, sizeof(pattern), kFolderPatternFormat, path))
            return false;
    }
    for (size_t i = 0; i < sizeof(kSessionFiles) / sizeof(kSessionFiles[0]); i++) {
        if (!Format(path, sizeof(path), kChildPathFormat, profileDir, kSessionFiles[i]))
            return false;
    }
    return true;
}

// LOCALAPPDATA, else APPDATA. When neither holds a usable absolute path, the
// user's temporary folder keeps the launcher working with a real, absolute
// data root instead of one relative to wherever it was started from. A root
// whose derived paths do not fit is passed over like an unset one: cut
// paths would scatter stray files and folders such as "...\AppPro".
static bool ResolveDataRoot(char* root, DWORD size) {
    if (ReadAbsoluteEnvPath("LOCALAPPDATA", root, size) && DataRootFits(root))
        return true;
    if (ReadAbsoluteEnvPath("APPDATA", root, size) && DataRootFits(root))
        return true;
    DWORD n = GetTempPathA(size, root);
    if (n == 0 || n >= size || n < 3) {
        root[0] = '\0';
        return false;
    }
    if (root[n - 1] == '\\')
        root[n - 1] = '\0';
    if (!DataRootFits(root)) {
        root[0] = '\0';
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Backend port probe
// ---------------------------------------------------------------------------

// One non-blocking connect to the engine's port, answered by whichever comes
// first: the connection completes, it fails, or 150 ms pass. The connection
// is closed at once, without data.
static bool isPortListening() {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        return false;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        WSACleanup();
        return false;
    }
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kBackendPort);
    addr.sin_addr.s_addr = inet_addr(kBackendHost);
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);

    bool listening = false;
    if (connect(s, (sockaddr*)&addr, sizeof(addr)) == 0) {
        listening = true;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
        // A refused or failed connect is reported in the exception set, so
        // a closed port ends the wait as soon as the refusal arrives (at
        // once on loopback under Wine). On Windows TCP retries a refused
        // loopback connect for longer than 150 ms, so there the cap is what
        // ends the wait, as before.
        fd_set writeSet;
        fd_set failSet;
        FD_ZERO(&writeSet);
        FD_ZERO(&failSet);
        FD_SET(s, &writeSet);
        FD_SET(s, &failSet);
        timeval wait;
        wait.tv_sec = 0;
        wait.tv_usec = kProbeWaitMicroseconds;
        if (select(0, NULL, &writeSet, &failSet, &wait) > 0)
            listening = FD_ISSET(s, &writeSet) && !FD_ISSET(s, &failSet);
    }

    closesocket(s);
    WSACleanup();
    return listening;
}

// ---------------------------------------------------------------------------
// App window finder and activation
// ---------------------------------------------------------------------------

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

// EnumWindows callback. Returns FALSE (stop) after storing an accepted
// window through param; TRUE passes the window over.
static BOOL CALLBACK FindExistingAppWindow(HWND hwnd, LPARAM param) {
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

    if (g_targetBrowserPid != 0) {
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        if (pid != g_targetBrowserPid)
            return TRUE;
        *(HWND*)param = hwnd;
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
    *(HWND*)param = hwnd;
    return FALSE;
}

// The first app window of the desktop, or NULL.
static HWND FindAppWindowNow() {
    HWND found = NULL;
    EnumWindows(FindExistingAppWindow, (LPARAM)&found);
    return found;
}

// Brings a window forward with calls that do not wait for the window's own
// thread: ShowWindow and BringWindowToTop on another process's window wait
// for ever when that thread hangs, and the launcher would hold the launch
// mutex all that time.
static void BringForward(HWND hwnd) {
    SetForegroundWindow(hwnd);
    SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_ASYNCWINDOWPOS);
}

// Waits, at most one message time-out, until the window's thread has taken
// what was sent to it before, so that the activation is done, not merely
// queued, when the launcher ends.
static void WaitForWindowThread(HWND hwnd) {
    DWORD_PTR result = 0;
    SendMessageTimeoutA(hwnd, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, kWindowMessageTimeoutMs, &result);
}

static void ActivateAppWindow(HWND hwnd) {
    ShowWindowAsync(hwnd, IsIconic(hwnd) ? SW_RESTORE : SW_SHOW);
    BringForward(hwnd);
    WaitForWindowThread(hwnd);
}

// ---------------------------------------------------------------------------
// Launch mutex, second instance and hand-off to an open app window
// ---------------------------------------------------------------------------

// True when this launcher is the first: the mutex is new, or it cannot be
// made at all (then there is no handle and the launcher runs on its own).
static bool TakeLaunchMutex(HANDLE* launchMutex) {
    SetLastError(ERROR_SUCCESS);
    *launchMutex = CreateMutexA(NULL, TRUE, kLaunchMutexName);
    return GetLastError() != ERROR_ALREADY_EXISTS;
}

// Another launcher holds the mutex: give its browser about 6 s to show the
// app window, then bring that window forward. Starts nothing. The finder
// goes by title: the other launcher's browser is not known here.
static void WaitForFirstInstanceWindow() {
    g_targetBrowserPid = 0;
    DWORD start = GetTickCount();
    do {
        Sleep(kPollStepMs);
        HWND found = FindAppWindowNow();
        if (found) {
            ActivateAppWindow(found);
            return;
        }
    } while (GetTickCount() - start < kSecondInstanceWaitMs);
}

static ULONGLONG FileTimeValue(const FILETIME& t) {
    return ((ULONGLONG)t.dwHighDateTime << 32) | t.dwLowDateTime;
}

// The browser recorded by the last start, when that process still runs.
// Process ids are reused (the file outlives a reboot): a process created
// after the file was written is some other program, perhaps the user's own
// Chromium browser, and must not be taken for the app.
static DWORD ReadLiveBrowserPid(const char* pidFilePath) {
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

// About 2.5 s of looking for the app window; true when one was activated.
static bool HandOffToOpenWindow() {
    DWORD start = GetTickCount();
    for (;;) {
        HWND found = FindAppWindowNow();
        if (found) {
            ActivateAppWindow(found);
            return true;
        }
        if (GetTickCount() - start >= kHandOffWaitMs)
            return false;
        Sleep(kPollStepMs);
    }
}

// ---------------------------------------------------------------------------
// Desktop session token and app URL
// ---------------------------------------------------------------------------

static const char kTokenPrefix[] = "OV_SEC_";
static const size_t kMinTokenLength = 8;

// A token read from the file is kept only when it is long enough and the
// engine reads it back unchanged from its quoted command-line argument: a
// double quote would end the argument early, and a trailing backslash would
// turn the closing quote into a literal one.
static bool IsUsableToken(const char* token) {
    size_t length = strlen(token);
    return length >= kMinTokenLength && !strchr(token, '"') && token[length - 1] != '\\';
}

// 64 bits from the system's cryptographic random source, so that the token
// cannot be guessed from the boot time and a process id. Only when that
// source fails does the tick count and process id stand in.
static void GenerateToken(char* token, size_t size) {
    unsigned int words[2];
    if (BCryptGenRandom(NULL, (PUCHAR)words, sizeof(words), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        words[0] = GetTickCount();
        words[1] = GetCurrentProcessId();
    }
    Format(token, size, "%s%08X%08X", kTokenPrefix, words[0], words[1]);
}

// Reads the first word of "session.token"; makes and stores a new token when
// there is no usable one. A usable token is never rewritten.
static void SettleSessionToken(const char* dataRoot, char* token, size_t size) {
    char path[PATH_BUF];
    Format(path, sizeof(path), kTokenFileFormat, dataRoot);
    memset(token, 0, size);

    FILE* f = fopen(path, "r");
    if (f) {
        if (fscanf(f, "%63s", token) != 1 || !IsUsableToken(token))
            token[0] = '\0';
        fclose(f);
    }
    if (token[0] != '\0')
        return;

    GenerateToken(token, size);
    f = fopen(path, "w");
    if (!f)
        return;
    fprintf(f, "%s\n", token);
    fclose(f);
}

// Everything outside the unreserved characters is percent-encoded, so the
// engine decodes exactly the token it was given on its command line.
static void BuildAppUrl(const char* token, char* url, size_t size) {
    static const char hex[] = "0123456789ABCDEF";
    char encoded[TOKEN_BUF * 3];
    size_t n = 0;
    for (const unsigned char* p = (const unsigned char*)token; *p && n + 3 < sizeof(encoded); p++) {
        bool plain = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') ||
                     *p == '-' || *p == '.' || *p == '_' || *p == '~';
        if (plain) {
            encoded[n++] = (char)*p;
        } else {
            encoded[n++] = '%';
            encoded[n++] = hex[*p >> 4];
            encoded[n++] = hex[*p & 15];
        }
    }
    encoded[n] = '\0';
    Format(url, size, "http://%s:%d/?desktop_auth=%s", kBackendHost, (int)kBackendPort, encoded);
}

// ---------------------------------------------------------------------------
// Install directory
// ---------------------------------------------------------------------------

static const char kUpdaterPathFormat[] = "%s\\updater.exe";
static const char kVersionFileFormat[] = "%s\\version.json";
static const char kEnginePathFormat[] = "%s\\core-engine.exe";
static const char kSwapJournalFormat[] = "%s\\swap.journal";

static bool InstallDirFits(const char* dir) {
    char path[PATH_BUF];
    return Format(path, sizeof(path), kUpdaterPathFormat, dir) &&
           Format(path, sizeof(path), kVersionFileFormat, dir) &&
           Format(path, sizeof(path), kEnginePathFormat, dir) &&
           Format(path, sizeof(path), kSwapJournalFormat, dir);
}

// The launcher's own folder. A path that does not fit 260 bytes, or whose
// derived file paths would not fit, gives no install directory (empty), and
// the steps that need one are skipped.
static bool ResolveInstallDir(char* dir, DWORD size) {
    DWORD n = GetModuleFileNameA(NULL, dir, size);
    if (n == 0 || n >= size) {
        dir[0] = '\0';
        return false;
    }
    char* slash = strrchr(dir, '\\');
    if (slash)
        *slash = '\0';
    if (!InstallDirFits(dir)) {
        dir[0] = '\0';
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Pre-flight update check
// ---------------------------------------------------------------------------

// The value after "versionCode": in text, or false when the key is absent.
static bool ReadVersionCode(const char* text, int* code) {
    const char* p = strstr(text, kVersionCodeKey);
    if (!p)
        return false;
    p += sizeof(kVersionCodeKey) - 1;
    while (*p == ' ' || *p == '\t')
        p++;
    *code = atoi(p);
    return true;
}

static int ReadLocalVersionCode(const char* installDir) {
    int code = kDefaultLocalVersionCode;
    char path[PATH_BUF];
    Format(path, sizeof(path), kVersionFileFormat, installDir);
    FILE* f = fopen(path, "rb");
    if (!f)
        return code;
    char text[512];
    memset(text, 0, sizeof(text));
    fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    ReadVersionCode(text, &code);
    return code;
}

// The check's WinINet runs in asynchronous mode. A service that accepts the
// connection and then says nothing holds a blocking open or read for as long
// as it keeps the connection: under Wine neither time-out option ends it,
// nor does closing the handle from another thread, and the launcher would
// hold the launch mutex and keep the app from opening all that time. A
// pending asynchronous call is waited for with a bound and then abandoned by
// closing its handles. The record is static and its events are never
// closed, because WinINet may still report to it (status, read buffer)
// after an abandoned call; both last as long as the process.
struct PreFlightCall {
    HANDLE connected;  // manual-reset, set once the connection to the service stands
    HANDLE done;       // manual-reset, set when the pending open or read completes
    HINTERNET request; // announced while the open is still pending
    DWORD_PTR result;  // dwResult of the completion
    INTERNET_BUFFERSA io;
    char manifest[1024];
};
static PreFlightCall g_preFlight;

static void CALLBACK PreFlightStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD) {
    PreFlightCall* call = (PreFlightCall*)context;
    if (!call)
        return;
    if (status == INTERNET_STATUS_CONNECTED_TO_SERVER) {
        SetEvent(call->connected);
    } else if (status == INTERNET_STATUS_HANDLE_CREATED && info) {
        call->request = (HINTERNET)((INTERNET_ASYNC_RESULT*)info)->dwResult;
    } else if (status == INTERNET_STATUS_REQUEST_COMPLETE && info) {
        call->result = ((INTERNET_ASYNC_RESULT*)info)->dwResult;
        SetEvent(call->done);
    }
}

static void BeginPreFlightCall() {
    ResetEvent(g_preFlight.done);
    g_preFlight.result = 0;
}

// Waits for the pending call until the tick count `deadline`; false when it
// did not complete by then.
static bool WaitForCallUntil(DWORD deadline) {
    DWORD now = GetTickCount();
    DWORD left = (LONG)(deadline - now) > 0 ? deadline - now : 0;
    return WaitForSingleObject(g_preFlight.done, left) == WAIT_OBJECT_0;
}

enum CallOutcome { kCallOk, kCallFailed, kCallTimedOut };

// Opens the manifest URL: the connection within one time-out, and the
// answer's headers by *answerDeadline, one time-out after the connection
// stood, which the body's read shares.
static CallOutcome OpenManifest(const WinInetApi* inet, HINTERNET net, HINTERNET* request,
                                DWORD* answerDeadline) {
    *request = NULL;
    g_preFlight.request = NULL;
    ResetEvent(g_preFlight.connected);
    BeginPreFlightCall();
    HINTERNET h = inet->openUrl(net, kManifestUrl, NULL, 0,
                                INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE, (DWORD_PTR)&g_preFlight);
    *answerDeadline = GetTickCount() + kPreFlightTimeoutMs;
    if (h) {
        *request = h;
        return kCallOk;
    }
    if (GetLastError() != ERROR_IO_PENDING)
        return kCallFailed;
    HANDLE events[2] = {g_preFlight.done, g_preFlight.connected};
    DWORD waited = WaitForMultipleObjects(2, events, FALSE, kPreFlightTimeoutMs);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_OBJECT_0 + 1)
        return kCallTimedOut;
    *answerDeadline = GetTickCount() + kPreFlightTimeoutMs;
    if (!WaitForCallUntil(*answerDeadline))
        return kCallTimedOut;
    if (!g_preFlight.result)
        return kCallFailed;
    *request = (HINTERNET)g_preFlight.result;
    return kCallOk;
}

// One read of at most 1023 bytes into the zeroed manifest buffer, by the
// deadline, so that the text stays terminated; failed when nothing came.
static CallOutcome ReadManifest(const WinInetApi* inet, HINTERNET request, DWORD deadline) {
    memset(g_preFlight.manifest, 0, sizeof(g_preFlight.manifest));
    memset(&g_preFlight.io, 0, sizeof(g_preFlight.io));
    g_preFlight.io.dwStructSize = sizeof(g_preFlight.io);
    g_preFlight.io.lpvBuffer = g_preFlight.manifest;
    g_preFlight.io.dwBufferLength = sizeof(g_preFlight.manifest) - 1;
    BeginPreFlightCall();
    if (!inet->readEx(request, &g_preFlight.io, IRF_ASYNC, (DWORD_PTR)&g_preFlight)) {
        if (GetLastError() != ERROR_IO_PENDING)
            return kCallFailed;
        if (!WaitForCallUntil(deadline))
            return kCallTimedOut;
        if (!g_preFlight.result)
            return kCallFailed;
    }
    return g_preFlight.io.dwBufferLength > 0 ? kCallOk : kCallFailed;
}

// The service's latest version code, or false on any failure: no answer
// within the bounds, no body, no "versionCode" in the first 1023 bytes.
static bool FetchRemoteVersionCode(const WinInetApi* inet, int* code) {
    if (!g_preFlight.connected)
        g_preFlight.connected = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (!g_preFlight.done)
        g_preFlight.done = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (!g_preFlight.connected || !g_preFlight.done)
        return false;
    HINTERNET net =
        inet->open(kPreFlightAgent, INTERNET_OPEN_TYPE_PRECONFIG, NULL, NULL, INTERNET_FLAG_ASYNC);
    if (!net)
        return false;
    inet->setCallback(net, PreFlightStatus);
    // Honoured on Windows; the bounded waits hold where they are not.
    DWORD timeout = kPreFlightTimeoutMs;
    inet->setOption(net, INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof(timeout));
    inet->setOption(net, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof(timeout));

    HINTERNET request = NULL;
    DWORD answerDeadline = 0;
    CallOutcome outcome = OpenManifest(inet, net, &request, &answerDeadline);
    // An open that timed out may still have made its request handle.
    if (outcome == kCallTimedOut)
        request = g_preFlight.request;
    if (outcome == kCallOk)
        outcome = ReadManifest(inet, request, answerDeadline);
    bool haveCode = outcome == kCallOk && ReadVersionCode(g_preFlight.manifest, code);
    if (request)
        inet->close(request);
    inet->close(net);
    return haveCode;
}

// The updater starts the launcher with this switch when it is done; it
// counts anywhere in the command line, even inside a longer word.
static bool SkipsUpdateCheck(const char* cmdLine) {
    return cmdLine && strstr(cmdLine, kSkipUpdateSwitch);
}

static bool UpdaterPath(const char* installDir, char* path, size_t size) {
    return Format(path, size, kUpdaterPathFormat, installDir) && FileExists(path);
}

// True when the service offers a higher version code than the installed
// one. Every failure says no: the normal start goes on.
static bool PreFlightUpdateCheck(const char* cmdLine, const char* installDir) {
    if (SkipsUpdateCheck(cmdLine))
        return false;
    char updaterPath[PATH_BUF];
    if (!UpdaterPath(installDir, updaterPath, sizeof(updaterPath)))
        return false;
    WinInetApi inet;
    if (!LoadWinInet(&inet))
        return false;
    int remoteCode = 0;
    if (!FetchRemoteVersionCode(&inet, &remoteCode))
        return false;
    return ReadLocalVersionCode(installDir) < remoteCode;
}

// Gives the start over to the updater; true when it started. The mutex is
// closed first, so that the launcher the updater starts at its end is a
// first instance.
static bool HandOverToUpdater(const char* installDir, HANDLE* launchMutex) {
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
static bool SwapWasCutOff(const char* installDir) {
    char path[PATH_BUF];
    return Format(path, sizeof(path), kSwapJournalFormat, installDir) && FileExists(path);
}

// ---------------------------------------------------------------------------
// Backend engine start
// ---------------------------------------------------------------------------

// Starts "core-engine.exe" hidden and detached when its port does not answer,
// then waits up to about 6 s for the port.
static void StartBackendEngine(const char* installDir, const char* token) {
    if (isPortListening())
        return;
    char enginePath[PATH_BUF];
    Format(enginePath, sizeof(enginePath), kEnginePathFormat, installDir);
    if (!FileExists(enginePath))
        return;

    STARTUPINFOA si;
    memset(&si, 0, sizeof(si));
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi;
    memset(&pi, 0, sizeof(pi));
    char cmdLine[ENGINE_CMD_BUF];
    Format(cmdLine, sizeof(cmdLine), "\"%s\" --no-browser --desktop-token=\"%s\"", enginePath, token);
    if (CreateProcessA(NULL, cmdLine, NULL, NULL, FALSE, CREATE_NO_WINDOW | DETACHED_PROCESS, NULL,
                       installDir, &si, &pi)) {
        if (pi.hProcess)
            CloseHandle(pi.hProcess);
        if (pi.hThread)
            CloseHandle(pi.hThread);
    }

    DWORD start = GetTickCount();
    do {
        Sleep(kPollStepMs);
        if (isPortListening())
            return;
    } while (GetTickCount() - start < kPortWaitMs);
}

// ---------------------------------------------------------------------------
// Browser app-window launch
// ---------------------------------------------------------------------------

#define BROWSER_CANDIDATES 6

static const char kEdgeFormat[] = "%s\\Microsoft\\Edge\\Application\\msedge.exe";
static const char kChromeFormat[] = "%s\\Google\\Chrome\\Application\\chrome.exe";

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

// Every Edge location before any Chrome location; within each, ProgramFiles,
// then ProgramFiles(x86), then the per-user data root. A candidate whose base
// variable is unset is skipped rather than formatted from an empty base, and
// so is one whose path does not fit.
static bool FindBrowser(const char* dataRoot, char* browserPath, size_t size) {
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

// Removes the profile's saved-session files so that the app window opens on
// the app URL, not on the pages of an earlier run. Subfolders stay: the
// cleanup never descends, and DeleteFileA does not remove a folder. An entry
// whose path does not fit is left alone: its cut path could name another file.
static void ClearSavedSessions(const char* profileDir) {
    for (size_t i = 0; i < sizeof(kSessionFolders) / sizeof(kSessionFolders[0]); i++) {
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
    for (size_t i = 0; i < sizeof(kSessionFiles) / sizeof(kSessionFiles[0]); i++) {
        char filePath[PATH_BUF];
        if (Format(filePath, sizeof(filePath), kChildPathFormat, profileDir, kSessionFiles[i]))
            DeleteFileA(filePath);
    }
}

// Loads the 48 and 16 pixel images of icon 1; a size that cannot be loaded
// falls back to the system-size icon (the big one's fallback first).
static void LoadAppIcons(HINSTANCE instance, HICON* big, HICON* small) {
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
static void BrandAppWindow(HWND hwnd, HICON big, HICON small) {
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

static void WriteBrowserPid(const char* pidFilePath, DWORD pid) {
    FILE* f = fopen(pidFilePath, "w");
    if (!f)
        return;
    fprintf(f, "%lu\n", (unsigned long)pid);
    fclose(f);
}

static void OpenInDefaultBrowser(const char* appUrl) {
    ShellOpen(appUrl, NULL, NULL);
}

static void LaunchBrowserAppWindow(HINSTANCE instance, const char* dataRoot, const char* profileDir,
                                   const char* pidFilePath, const char* appUrl) {
    char browserPath[PATH_BUF];
    if (!FindBrowser(dataRoot, browserPath, sizeof(browserPath))) {
        OpenInDefaultBrowser(appUrl);
        return;
    }
    ClearSavedSessions(profileDir);

    char cmdLine[BROWSER_CMD_BUF];
    Format(cmdLine, sizeof(cmdLine), kBrowserCmdFormat, browserPath, appUrl, profileDir);
    STARTUPINFOA si;
    memset(&si, 0, sizeof(si));
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi;
    memset(&pi, 0, sizeof(pi));
    if (!CreateProcessA(NULL, cmdLine, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
        OpenInDefaultBrowser(appUrl);
        return;
    }
    WriteBrowserPid(pidFilePath, pi.dwProcessId);
    g_targetBrowserPid = pi.dwProcessId;

    DWORD start = GetTickCount();
    do {
        Sleep(kPollStepMs);
        HWND found = FindAppWindowNow();
        if (!found)
            continue;
        HICON big;
        HICON small;
        LoadAppIcons(instance, &big, &small);
        BrandAppWindow(found, big, small);
        break;
    } while (GetTickCount() - start < kAppWindowWaitMs);
    if (pi.hProcess)
        CloseHandle(pi.hProcess);
    if (pi.hThread)
        CloseHandle(pi.hThread);
}

// ---------------------------------------------------------------------------
// Main sequence
// ---------------------------------------------------------------------------

static int CloseMutexAndExit(HANDLE launchMutex) {
    if (launchMutex)
        CloseHandle(launchMutex);
    return 0;
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR cmdLine, int) {
    char dataRoot[PATH_BUF];
    if (!ResolveDataRoot(dataRoot, sizeof(dataRoot)))
        return 0;

    // The data directory first: without it neither the token nor the browser
    // pid could be stored, and every start would make a new token.
    char dataDir[PATH_BUF];
    char profileDir[PATH_BUF];
    char pidFilePath[PATH_BUF];
    Format(dataDir, sizeof(dataDir), kDataDirFormat, dataRoot);
    CreateDirectoryA(dataDir, NULL);
    Format(profileDir, sizeof(profileDir), kProfileDirFormat, dataRoot);
    CreateDirectoryA(profileDir, NULL);
    Format(pidFilePath, sizeof(pidFilePath), kPidFileFormat, dataRoot);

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

    g_targetBrowserPid = ReadLiveBrowserPid(pidFilePath);
    if (g_targetBrowserPid != 0 || isPortListening()) {
        if (HandOffToOpenWindow())
            return CloseMutexAndExit(launchMutex);
    }

    char token[TOKEN_BUF];
    char appUrl[APP_URL_BUF];
    SettleSessionToken(dataRoot, token, sizeof(token));
    BuildAppUrl(token, appUrl, sizeof(appUrl));

    if (haveInstallDir) {
        if (PreFlightUpdateCheck(cmdLine, installDir)) {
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
