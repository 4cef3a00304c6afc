// Where the launcher's files are. The per-user data directory comes from
// common's data root, which both programs settle on by one rule; the install
// directory is the launcher's own folder, with the files the other steps
// look for in it.

#include "launcher.h"

#include <string.h>

#include "text.h"

bool FileExists(const char* path) {
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

// The data directory first: without it neither the token nor the browser
// pid could be stored, and every start would make a new token. The data
// root fits every path derived under it, so none of these is cut.
void PrepareDataDirectory(const char* dataRoot, char* profileDir, char* pidFilePath) {
    char dataDir[PATH_BUF];
    DataPath(dataRoot, "", dataDir, sizeof(dataDir));
    CreateDirectoryA(dataDir, NULL);
    DataPath(dataRoot, kProfileDirName, profileDir, PATH_BUF);
    CreateDirectoryA(profileDir, NULL);
    DataPath(dataRoot, kPidFileName, pidFilePath, PATH_BUF);
}

// "version.json" is read through common's version file reader; it is listed
// here because its path must fit like the others.
static const char kVersionFileName[] = "version.json";
static const char* const kInstallFiles[] = {kUpdaterFileName, kVersionFileName, kEngineFileName,
                                            kSwapJournalFileName};

bool InstallPath(const char* installDir, const char* name, char* path, size_t size) {
    return Format(path, size, "%s\\%s", installDir, name);
}

bool InstallDirFits(const char* dir) {
    char path[PATH_BUF];
    for (size_t i = 0; i < sizeof(kInstallFiles) / sizeof(kInstallFiles[0]); i++) {
        if (!InstallPath(dir, kInstallFiles[i], path, sizeof(path)))
            return false;
    }
    return true;
}

// The launcher's own folder. A path that does not fit 260 bytes, or whose
// derived file paths would not fit, gives no install directory (empty), and
// the steps that need one are skipped.
bool ResolveInstallDir(char* dir, DWORD size) {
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
