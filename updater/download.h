// The installer's download into the temporary folder: a partial file named
// after the release's hash that the next attempt resumes with a Range
// request, redirects checked against the address rule, reads that take what
// has arrived, and the file and its hash written in the same pass.
//
// Transport hands every completed read to storage (the file, and the hash on
// a thread of its own) and to a progress sink; the download knows nothing
// of the window.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <wininet.h>

#include "outcome.h"
#include "transport.h"

// Told the bytes held so far, out of total (0 when the length is unknown).
struct ProgressSink {
    void (*progress)(void* context, DWORD received, DWORD total);
    void* context;
};

// What a download works with.
struct DownloadRequest {
    HINTERNET net;
    const char* url;
    const char* expectedHash; // lowercase hex; NULL when the release names none
    const char* keptHash;     // another download of the release (its patch or its full installer)
                              // whose partial file stays too; NULL for none
    DWORD limit;              // the release's size; 0 when the manifest does not say
    const char* tempDir;      // with its trailing backslash
    ProgressSink sink;
};

// Downloads into the temporary folder and checks the hash. On GO_ON *file
// is the checked file, open for reading, writing and deletion and shared for
// reading only. A download of a known release broken off is kept for the
// next attempt; anything else goes.
Outcome DownloadInstaller(const DownloadRequest* req, HANDLE* file);

// What to do with an answer to a request for the bytes from `from` on.
enum AnswerPlan {
    TAKE_ANSWER,    // it continues the file as it is
    TAKE_FROM_ZERO, // it is the whole file: empty the partial file first
    ASK_FROM_ZERO,  // empty the partial file and ask for the whole file
    REFUSE_ANSWER,  // an error page is not an installer
};
AnswerPlan PlanAnswer(DWORD status, DWORD from, bool continuesAtFrom);

// The installer's name holds the version: made safe for a file name, so
// that the name cannot leave its folder.
void SafeFileVersion(const char* version, char* out, size_t size);
