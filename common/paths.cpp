/*
 * Settles the per-user data root from two environment values and then the temporary folder,
 * accepting one only when it is absolute and every path below it fits PATH_BUF, and builds data
 * paths under it. Small positive numbers are kept one per file, written under a temporary name and
 * renamed over the old file. StartDetached starts another program and drops both of its handles at
 * once.
 */
#include "paths.h"

#include <stdio.h>
#include <string.h>

#include "text.h"

bool ReadAbsoluteEnvPath(const char* name, char* buf, DWORD size) {
    DWORD n = GetEnvironmentVariableA(name, buf, size);
    // GetEnvironmentVariableA returns 0 when the value is unset or empty and the needed size, NUL
    // included, when the buffer is too small, so n < size means the whole value was copied.
    bool fits = n != 0 && n < size;
    bool drive = fits && n >= 2 && buf[1] == ':' && (n == 2 || buf[2] == '\\' || buf[2] == '/');
    bool unc = fits && n >= 3 && buf[0] == '\\' && buf[1] == '\\';
    if (!drive && !unc) {
        buf[0] = '\0';
        return false;
    }
    TrimDirectory(buf);
    return true;
}

bool DataPath(const char* root, const char* name, char* path, size_t size) {
    if (!name[0])
        return Format(path, size, "%s\\%s", root, kDataDirName);
    return Format(path, size, "%s\\%s\\%s", root, kDataDirName, name);
}

bool DataRootFits(const char* root) {
    char path[PATH_BUF];
    char profileDir[PATH_BUF];
    char entry[PATH_BUF];
    const char* const files[] = {kPidFileName, kTokenFileName, kFloorFileName, kTimestampFloorFileName,
                                 kPreflightTimeoutsFileName};
    for (size_t i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
        // Only the lengths are checked; each path is built and dropped, the name with the
        // temporary suffix being the longer of the two.
        if (!DataPath(root, files[i], path, sizeof(path)) ||
            !Format(entry, sizeof(entry), "%s%s", path, kTempSuffix))
            return false;
    }
    if (!DataPath(root, kProfileDirName, profileDir, sizeof(profileDir)))
        return false;
    for (size_t i = 0; i < kSessionFolderCount; i++) {
        // The folder's search pattern is the longest path of each.
        if (!Format(path, sizeof(path), "%s\\%s", profileDir, kSessionFolders[i]) ||
            !Format(entry, sizeof(entry), "%s\\*.*", path))
            return false;
    }
    for (size_t i = 0; i < kSessionFileCount; i++) {
        if (!Format(path, sizeof(path), "%s\\%s", profileDir, kSessionFiles[i]))
            return false;
    }
    return true;
}

// A root whose derived paths do not fit is passed over like an unset one:
// cut paths would scatter stray files and folders such as "...\AppPro".
// The temporary folder keeps the programs working with a real, absolute
// root instead of one relative to wherever they were started from.
bool ResolveDataRoot(char* root, DWORD size) {
    static const char* const kRoots[] = {"LOCALAPPDATA", "APPDATA"};
    for (size_t i = 0; i < sizeof(kRoots) / sizeof(kRoots[0]); i++) {
        if (ReadAbsoluteEnvPath(kRoots[i], root, size) && DataRootFits(root))
            return true;
    }
    DWORD n = GetTempPathA(size, root);
    // GetTempPathA returns the length without the NUL, or the needed size when it does not fit;
    // fewer than 3 characters cannot be an absolute "X:\" path.
    if (n < 3 || n >= size) {
        root[0] = '\0';
        return false;
    }
    TrimDirectory(root);
    if (!DataRootFits(root)) {
        root[0] = '\0';
        return false;
    }
    return true;
}

static bool NumberFilePaths(const char* dataDir, const char* name, char* path, char* temp) {
    return Format(path, PATH_BUF, "%s\\%s", dataDir, name) && Format(temp, PATH_BUF, "%s%s", path, kTempSuffix);
}

unsigned long long ReadNumberFile(const char* dataDir, const char* name) {
    char path[PATH_BUF];
    char temp[PATH_BUF];
    if (!NumberFilePaths(dataDir, name, path, temp))
        return 0;
    char text[32];
    memset(text, 0, sizeof(text));
    FILE* f = fopen(path, "rb");
    if (!f)
        return 0;
    fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    unsigned long long value = 0;
    // The buffer was zeroed and its last byte kept back, so text ends in a NUL; ParsePositive
    // stops at the first non-digit, so "42\n" reads as 42.
    return ParsePositive(text, &value) == KEY_VALID ? value : 0;
}

void WriteNumberFile(const char* dataDir, const char* name, unsigned long long value) {
    char path[PATH_BUF];
    char temp[PATH_BUF];
    if (!NumberFilePaths(dataDir, name, path, temp))
        return;
    if (value == 0) {
        DeleteFileA(path);
        return;
    }
    // Makes only the last level; when the directory is already there the call fails and the write
    // goes on.
    CreateDirectoryA(dataDir, NULL);
    FILE* f = fopen(temp, "wb");
    if (!f)
        return;
    bool written = fprintf(f, "%llu\n", value) > 0;
    // fclose flushes, so a failed flush counts as a failed write even after fprintf succeeded.
    written = fclose(f) == 0 && written;
    // On a failed write or rename the temporary file is removed, and the old file stays as it was.
    if (!written || !MoveFileExA(temp, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        DeleteFileA(temp);
}

bool StartDetached(char* cmdLine, const char* dir, bool hidden, DWORD* pid) {
    STARTUPINFOA si;
    memset(&si, 0, sizeof(si));
    si.cb = sizeof(si);
    if (hidden) {
        si.dwFlags = STARTF_USESHOWWINDOW;
        si.wShowWindow = SW_HIDE;
    }
    PROCESS_INFORMATION pi;
    memset(&pi, 0, sizeof(pi));
    DWORD flags = hidden ? CREATE_NO_WINDOW | DETACHED_PROCESS : 0;
    // cmdLine must be writable, as CreateProcessA may change it; no handles are inherited, and a
    // NULL dir starts the program in this process's current directory.
    if (!CreateProcessA(NULL, cmdLine, NULL, NULL, FALSE, flags, NULL, dir, &si, &pi))
        return false;
    if (pid)
        *pid = pi.dwProcessId;
    if (pi.hProcess)
        CloseHandle(pi.hProcess);
    if (pi.hThread)
        CloseHandle(pi.hThread);
    return true;
}
