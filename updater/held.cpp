/*
 * Moves the checked download from the handle that wrote it into a new, randomly named folder,
 * renaming and deleting through open handles so that it is reopened by path only once, under a
 * random name. HoldInstaller does the move and refuses the file if its identity, size or write
 * time changed across the reopen. HeldInstallerIntact is the check before each start: the folder
 * must hold this one entry, and the bytes are hashed again. ReleaseHeldInstaller ends the hold;
 * the started flag decides whether file and folder go with it.
 */
#include "held.h"

#include <string.h>

#include "crypto.h"
#include "text.h"

void DeleteThroughHandle(HANDLE file) {
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = TRUE;
    SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof(disposition));
}

bool RenameThroughHandle(HANDLE file, const char* path) {
    static union {
        FILE_RENAME_INFO info;
        BYTE bytes[sizeof(FILE_RENAME_INFO) + PATH_BUF * sizeof(WCHAR)];
    } rename;
    memset(&rename, 0, sizeof(rename));
    rename.info.ReplaceIfExists = TRUE;
    int chars = MultiByteToWideChar(CP_ACP, 0, path, -1, rename.info.FileName, PATH_BUF);
    // 0 is a failed conversion, which includes a path too long for PATH_BUF characters, and 1 is
    // an empty path; neither names a file.
    if (chars <= 1)
        return false;
    // The length is in bytes without the NUL: "C:\a.exe" converts to 9 characters with its NUL, so
    // 16 bytes.
    rename.info.FileNameLength = (DWORD)((chars - 1) * sizeof(WCHAR));
    return SetFileInformationByHandle(file, FileRenameInfo, &rename, sizeof(rename)) != FALSE;
}

// Volume serial and file index tell which file it is; size and last write time catch bytes written
// through the bridge.
static bool SameFile(const BY_HANDLE_FILE_INFORMATION* a, const BY_HANDLE_FILE_INFORMATION* b) {
    return a->dwVolumeSerialNumber == b->dwVolumeSerialNumber && a->nFileIndexHigh == b->nFileIndexHigh &&
           a->nFileIndexLow == b->nFileIndexLow && a->nFileSizeHigh == b->nFileSizeHigh &&
           a->nFileSizeLow == b->nFileSizeLow &&
           CompareFileTime(&a->ftLastWriteTime, &b->ftLastWriteTime) == 0;
}

static bool MakePrivateDir(const char* tempDir, char* dir, size_t size) {
    if (!RandomName(tempDir, kRunDirPrefix, "", dir, size) || !CreateDirectoryA(dir, NULL)) {
        dir[0] = '\0';
        return false;
    }
    return true;
}

// A process image cannot be opened while any handle may write, and a handle
// that refuses writers cannot be opened while the writer is open, so for a
// moment only a bridge handle (which refuses nothing) keeps the file. That
// moment happens under a random name; whatever slips into it changes the
// file's identity, size or write time and is refused here, and the bytes are
// hashed once more before every start.
Outcome HoldInstaller(HANDLE* written, const char* tempDir, const char* kind, const char* fileVersion,
                      HeldInstaller* held) {
    char hidden[PATH_BUF];
    if (!RandomName(tempDir, kPartialPrefix, ".tmp", hidden, sizeof(hidden)) ||
        !RenameThroughHandle(*written, hidden))
        return END_NO_FILE;
    // The write time is stamped now, so any write made later changes it and SameFile sees the
    // difference.
    FILETIME sealed;
    GetSystemTimeAsFileTime(&sealed);
    SetFileTime(*written, NULL, NULL, &sealed);
    BY_HANDLE_FILE_INFORMATION before;
    BY_HANDLE_FILE_INFORMATION after;
    // This is the reference, taken while the writing handle is still the only one open on the
    // file.
    bool known = GetFileInformationByHandle(*written, &before) != FALSE;
    HANDLE bridge = CreateFileA(hidden, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    CloseHandle(*written);
    *written = INVALID_HANDLE_VALUE;
    // It shares reading only, so it fails while any writer is still open, and once it is open no
    // writer can get in.
    HANDLE file = CreateFileA(hidden, GENERIC_READ | DELETE, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (bridge != INVALID_HANDLE_VALUE)
        CloseHandle(bridge);

    Outcome o = GO_ON;
    if (file == INVALID_HANDLE_VALUE || !known || !GetFileInformationByHandle(file, &after) ||
        !SameFile(&before, &after))
        o = END_INTEGRITY;
    else if (!MakePrivateDir(tempDir, held->privateDir, sizeof(held->privateDir)))
        o = END_NO_FILE;
    if (o == GO_ON && (!Format(held->path, sizeof(held->path), "%s\\OrvantaPro-%s-v%s.exe", held->privateDir,
                               kind, fileVersion) ||
                       !RenameThroughHandle(file, held->path)))
        o = END_NO_FILE;

    if (o == GO_ON) {
        held->file = file;
        return GO_ON;
    }
    // A failed hold deletes the file through its handle when one was opened, and by the hidden
    // name otherwise.
    if (file != INVALID_HANDLE_VALUE) {
        DeleteThroughHandle(file);
        CloseHandle(file);
    } else {
        DeleteFileA(hidden);
    }
    if (held->privateDir[0])
        RemoveDirectoryA(held->privateDir);
    // Cleared so that nothing later acts on a folder that was removed or never made.
    held->privateDir[0] = '\0';
    return o;
}

// Reads the file from its start in pieces of this size.
#define REHASH_BUF 262144

bool HeldInstallerIntact(const HeldInstaller* held, const char* expectedHash) {
    char pattern[PATH_BUF];
    if (!Format(pattern, sizeof(pattern), "%s\\*", held->privateDir))
        return false;
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA(pattern, &found);
    if (find == INVALID_HANDLE_VALUE)
        return false;
    int entries = 0;
    do {
        if (strcmp(found.cFileName, ".") != 0 && strcmp(found.cFileName, "..") != 0)
            entries++;
    } while (FindNextFileA(find, &found));
    FindClose(find);
    // Anything besides the installer, such as a planted DLL, makes the folder unfit.
    if (entries != 1)
        return false;
    // With no hash named, only the folder check applies.
    if (!expectedHash)
        return true;
    static char piece[REHASH_BUF];
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    Sha256 h;
    // The handle's position is wherever an earlier read left it, so the hash starts again from
    // offset 0.
    bool read = SetFilePointerEx(held->file, zero, NULL, FILE_BEGIN) && Sha256Begin(&h);
    while (read) {
        DWORD got = 0;
        read = ReadFile(held->file, piece, sizeof(piece), &got, NULL) != FALSE;
        if (!read || got == 0)
            break;
        read = Sha256Add(&h, piece, got);
    }
    unsigned char digest[SHA256_LEN];
    if (!Sha256End(&h, read ? digest : NULL))
        return false;
    char actual[SHA256_HEX_LEN + 1];
    ToHex(digest, SHA256_LEN, actual);
    return strcmp(actual, expectedHash) == 0;
}

void ReleaseHeldInstaller(HeldInstaller* held) {
    if (held->file) {
        if (!held->started)
            DeleteThroughHandle(held->file);
        CloseHandle(held->file);
        held->file = NULL;
    }
    // Once started, the installer may still be running from its file, so the file and its folder
    // stay.
    if (held->privateDir[0] && !held->started)
        RemoveDirectoryA(held->privateDir);
}
