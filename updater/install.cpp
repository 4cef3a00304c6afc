#include "install.h"

#include <shellapi.h>
#include <tlhelp32.h>

#include <string.h>

#include "sysapi.h"
#include "text.h"

static const DWORD kInstallerWaitMs = 60000;

void TerminateNamedProcess(const char* exeName) {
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

// One way to start the installer.
struct InstallerStart {
    const char* verb;
    bool silent;
};
static const InstallerStart kInstallerStarts[] = {{"open", true}, {"runas", true}, {"open", false}};

// True when the installer started; *process is its handle where the shell
// gives one. No error box of the shell: a failed start is judged by its
// result here, and nobody has to dismiss anything while the app is closed.
// (The elevation prompt is not an error box.)
static bool StartInstaller(const char* path, const InstallerStart* start, const char* params,
                           HANDLE* process) {
    SHELLEXECUTEINFOA sei;
    memset(&sei, 0, sizeof(sei));
    sei.cbSize = sizeof(sei);
    sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    sei.lpVerb = start->verb;
    sei.lpFile = path;
    sei.lpParameters = start->silent ? params : NULL;
    sei.nShow = start->silent ? SW_HIDE : SW_SHOWNORMAL;
    *process = NULL;
    if (!g_api.ShellExecuteExA(&sei))
        return false;
    *process = sei.hProcess;
    // A silent start is of use only with a process to wait for.
    if (start->silent && !sei.hProcess)
        return false;
    return true;
}

// Waits at most kInstallerWaitMs for a started installer and closes its
// handle. Still running after the wait counts as done; a finished installer
// that failed is not reported as success.
static Outcome AwaitInstaller(HANDLE process, DWORD* exitCode, bool* ended) {
    *ended = WaitForSingleObject(process, kInstallerWaitMs) == WAIT_OBJECT_0;
    bool failed = *ended && GetExitCodeProcess(process, exitCode) && *exitCode != 0;
    if (!*ended)
        *exitCode = 0;
    CloseHandle(process);
    return failed ? END_INSTALL_FAILED : END_INSTALLED;
}

Outcome RunKeptInstaller(const char* path, const char* appDir, DWORD* exitCode) {
    *exitCode = 0;
    char params[292];
    if (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES ||
        !Format(params, sizeof(params), "/S /D=%s", appDir))
        return END_NOT_STARTED;
    for (size_t i = 0; i < sizeof(kInstallerStarts) / sizeof(kInstallerStarts[0]); i++) {
        HANDLE process = NULL;
        if (!kInstallerStarts[i].silent || !StartInstaller(path, &kInstallerStarts[i], params, &process)) {
            if (process)
                CloseHandle(process);
            continue;
        }
        bool ended = false;
        return AwaitInstaller(process, exitCode, &ended);
    }
    return END_NOT_STARTED;
}

Outcome RunInstaller(HeldInstaller* held, const char* expectedHash, const char* appDir, DWORD* exitCode) {
    *exitCode = 0;
    char params[292];
    if (!Format(params, sizeof(params), "/S /D=%s", appDir))
        return END_NOT_STARTED;
    Outcome o = END_NOT_STARTED;
    HANDLE process = NULL;
    for (size_t i = 0; i < sizeof(kInstallerStarts) / sizeof(kInstallerStarts[0]); i++) {
        if (!HeldInstallerIntact(held, expectedHash)) {
            o = END_INTEGRITY;
            break;
        }
        if (!StartInstaller(held->path, &kInstallerStarts[i], params, &process))
            continue;
        held->started = true;
        o = kInstallerStarts[i].silent ? GO_ON : END_INTERACTIVE;
        break;
    }
    // Started, or not startable: the file need not be held any longer.
    ReleaseHeldInstaller(held);
    if (o != GO_ON) {
        if (process)
            CloseHandle(process);
        return o;
    }
    bool ended = false;
    o = AwaitInstaller(process, exitCode, &ended);
    if (ended && DeleteFileA(held->path))
        RemoveDirectoryA(held->privateDir);
    return o;
}
