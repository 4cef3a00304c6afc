#include "download.h"

#include <string.h>

#include "crypto.h"
#include "held.h"
#include "manifest.h"
#include "paths.h"
#include "sysapi.h"
#include "text.h"

static const char kPartialSuffix[] = ".partial";
static const int kMaxRedirects = 5;

// Reads ask ahead on a link that keeps data backed up. A read that asks
// ahead completes only once it is full; one that has waited kSlowReadMs
// shows a link that slowed down right then (a busy machine stalls reads for
// shorter than that), and the download goes on with a fresh request for the
// rest, reading only what is there. Larger reads measured no faster (one
// call per 64 KiB is little beside hashing them).
static const DWORD kBackedUpBytes = 4096;
static const DWORD kSlowReadMs = 1000;
static const DWORD kMinReadAhead = 16384;
static const DWORD kMaxReadAhead = 65536;

// The file and the hash take the download in chunks of this size: each
// chunk is one write and one round trip to the hash thread. Two chunks, so
// that one is filled while the other is hashed.
#define STORE_CHUNK 262144

// ---------------------------------------------------------------------------
// Partial files
// ---------------------------------------------------------------------------

void SafeFileVersion(const char* version, char* out, size_t size) {
    size_t n = 0;
    for (const char* p = version; *p && n < size - 1; p++) {
        char c = *p;
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
        out[n++] = keep ? c : '_';
    }
    out[n] = '\0';
}

// A release's partial file is named after its hash, so that the next attempt
// at the same release can resume it, and never ends in ".exe", so that
// nothing starts it before it is whole and checked.
static bool PartialPath(const char* tempDir, const char* hash, char* path, size_t size) {
    return Format(path, size, "%s%s%s%s", tempDir, kPartialPrefix, hash, kPartialSuffix);
}

// Partial files of other releases will never be resumed; the release's
// other download (its patch, or its full installer) may be.
static void DeleteOtherPartials(const char* tempDir, const char* keepPath, const char* keptHash) {
    char keptPath[PATH_BUF];
    if (!keptHash || !PartialPath(tempDir, keptHash, keptPath, sizeof(keptPath)))
        keptPath[0] = '\0';
    char pattern[PATH_BUF];
    if (!Format(pattern, sizeof(pattern), "%s%s*%s", tempDir, kPartialPrefix, kPartialSuffix))
        return;
    const size_t nameLen = strlen(kPartialPrefix) + SHA256_HEX_LEN + strlen(kPartialSuffix);
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA(pattern, &found);
    if (find == INVALID_HANDLE_VALUE)
        return;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || strlen(found.cFileName) != nameLen)
            continue;
        char path[PATH_BUF];
        if (Format(path, sizeof(path), "%s%s", tempDir, found.cFileName) && _stricmp(path, keepPath) != 0 &&
            _stricmp(path, keptPath) != 0)
            DeleteFileA(path);
    } while (FindNextFileA(find, &found));
    FindClose(find);
}

// ---------------------------------------------------------------------------
// Storage: the file and its hash
// ---------------------------------------------------------------------------

// The hash runs beside the download on a thread of its own, one chunk
// behind: under Wine the system's SHA-256 costs about as much as reading and
// writing a chunk, and the two then overlap. Chunks are hashed one at a
// time, in order.
struct HashPipe {
    Sha256* hash;
    HANDLE thread;
    HANDLE work; // a chunk waits to be hashed
    HANDLE idle; // the last chunk handed over is hashed
    const char* data;
    DWORD size;
    volatile LONG stop;
    volatile LONG failed;
};
static HashPipe g_pipe;

static DWORD WINAPI HashThread(LPVOID) {
    for (;;) {
        WaitForSingleObject(g_pipe.work, INFINITE);
        if (g_pipe.stop)
            return 0;
        if (!Sha256Add(g_pipe.hash, g_pipe.data, g_pipe.size))
            InterlockedExchange(&g_pipe.failed, 1);
        SetEvent(g_pipe.idle);
    }
}

// Without a thread of its own the hash is taken in line.
static void StartHashPipe(Sha256* hash) {
    memset(&g_pipe, 0, sizeof(g_pipe));
    g_pipe.hash = hash;
    g_pipe.work = CreateEventA(NULL, FALSE, FALSE, NULL);
    g_pipe.idle = CreateEventA(NULL, FALSE, TRUE, NULL);
    if (g_pipe.work && g_pipe.idle)
        g_pipe.thread = CreateThread(NULL, 0, HashThread, NULL, 0, NULL);
}

// Hands a chunk to the hash once the one before it is done; the caller may
// reuse the buffer of the chunk before it from then on.
static bool HashChunk(const char* data, DWORD size) {
    if (!g_pipe.thread)
        return Sha256Add(g_pipe.hash, data, size);
    WaitForSingleObject(g_pipe.idle, INFINITE);
    g_pipe.data = data;
    g_pipe.size = size;
    SetEvent(g_pipe.work);
    return !g_pipe.failed;
}

// Waits for the last chunk and ends the thread; false when any chunk could
// not be hashed.
static bool StopHashPipe() {
    if (g_pipe.thread) {
        WaitForSingleObject(g_pipe.idle, INFINITE);
        InterlockedExchange(&g_pipe.stop, 1);
        SetEvent(g_pipe.work);
        WaitForSingleObject(g_pipe.thread, INFINITE);
        CloseHandle(g_pipe.thread);
    }
    if (g_pipe.work)
        CloseHandle(g_pipe.work);
    if (g_pipe.idle)
        CloseHandle(g_pipe.idle);
    bool ok = !g_pipe.failed;
    memset(&g_pipe, 0, sizeof(g_pipe));
    return ok;
}

// The file being written, with its hash: every byte it holds has been
// hashed, or sits in the chunk that fills, which is written and hashed
// when full or flushed.
struct Storage {
    HANDLE file; // shared for reading only, so nothing else can write, rename or delete it
    Sha256 hash;
    char chunks[2][STORE_CHUNK];
    int current;
    DWORD filled;
};

static bool WriteChunk(Storage* s) {
    if (s->filled == 0)
        return true;
    const char* chunk = s->chunks[s->current];
    DWORD written = 0;
    bool ok = WriteFile(s->file, chunk, s->filled, &written, NULL) && written == s->filled &&
              HashChunk(chunk, s->filled);
    s->current ^= 1;
    s->filled = 0;
    return ok;
}

// Takes a completed read.
static bool StoreBytes(Storage* s, const char* data, DWORD size) {
    while (size > 0) {
        DWORD room = STORE_CHUNK - s->filled;
        DWORD take = size < room ? size : room;
        memcpy(s->chunks[s->current] + s->filled, data, take);
        s->filled += take;
        data += take;
        size -= take;
        if (s->filled == STORE_CHUNK && !WriteChunk(s))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// One download
// ---------------------------------------------------------------------------

struct Download {
    Storage storage;
    DWORD limit;      // the release's size; 0 when the manifest does not say
    DWORD resumeFrom; // bytes the file held when this answer was asked for
    DWORD received;   // bytes of the whole file so far, resumeFrom included
    DWORD total;      // length of the whole file, 0 when unknown
    DWORD readAhead;  // bytes a read asks for beyond what is there
};

// Empties the file and the hash: the download starts from zero.
static bool Restart(Download* d) {
    Storage* s = &d->storage;
    Sha256End(&s->hash, NULL);
    s->filled = 0;
    d->resumeFrom = 0;
    d->received = 0;
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    return SetFilePointerEx(s->file, zero, NULL, FILE_BEGIN) && SetEndOfFile(s->file) &&
           Sha256Begin(&s->hash);
}

// Hashes what an earlier attempt kept; the file is then positioned at its
// end. Anything unreadable, or longer than the release, starts the download
// from zero.
static bool TakeOverPartial(Download* d) {
    Storage* s = &d->storage;
    LARGE_INTEGER size;
    if (!Sha256Begin(&s->hash) || !GetFileSizeEx(s->file, &size))
        return false;
    if (size.QuadPart == 0 || size.QuadPart >= 0x7FFFFFFF || (d->limit && size.QuadPart > d->limit))
        return Restart(d);
    DWORD left = (DWORD)size.QuadPart;
    while (left > 0) {
        DWORD got = 0;
        if (!ReadFile(s->file, s->chunks[0], left < STORE_CHUNK ? left : STORE_CHUNK, &got, NULL) || got == 0)
            return Restart(d);
        Sha256Add(&s->hash, s->chunks[0], got);
        left -= got;
    }
    d->resumeFrom = (DWORD)size.QuadPart;
    d->received = d->resumeFrom;
    return true;
}

static bool IsRedirect(DWORD status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Opens the download, asking for the bytes from `from` on when it is not 0.
// Redirects are followed here, not by WinINet, so that every address is
// checked against the address rule before it is contacted.
static Outcome OpenDownload(const DownloadRequest* req, Transfer* t, DWORD from, HINTERNET* request,
                            DWORD* status) {
    static const DWORD kFlags =
        INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_AUTO_REDIRECT;
    char url[URL_BUF];
    char range[64];
    *request = NULL;
    if (!Format(url, sizeof(url), "%s", req->url))
        return END_UNREACHABLE;
    Format(range, sizeof(range), "Range: bytes=%lu-\r\n", (unsigned long)from);
    for (int hop = 0; hop <= kMaxRedirects; hop++) {
        HINTERNET h = NULL;
        CallResult opened = OpenUrlGuarded(req->net, url, from ? range : NULL, kFlags, t, &h);
        if (opened == CALL_STALLED)
            return END_INCOMPLETE;
        if (opened != CALL_OK)
            return END_UNREACHABLE;
        *status = InetStatusCode(&g_api.inet, h);
        if (!IsRedirect(*status)) {
            *request = h;
            return GO_ON;
        }
        char location[URL_BUF];
        DWORD size = sizeof(location);
        bool located = g_api.inet.HttpQueryInfoA(h, HTTP_QUERY_LOCATION, location, &size, NULL) != FALSE;
        g_api.inet.InternetCloseHandle(h);
        char next[URL_BUF];
        DWORD nextSize = sizeof(next);
        if (!located || !g_api.inet.InternetCombineUrlA(url, location, next, &nextSize, ICU_NO_ENCODE))
            return END_UNREACHABLE;
        if (!IsAllowedUrl(next))
            return END_URL_REJECTED;
        Format(url, sizeof(url), "%s", next);
    }
    return END_UNREACHABLE;
}

// True when a 206 answer continues exactly where the partial file ends.
static bool ContinuesAt(HINTERNET request, DWORD from) {
    char range[128];
    DWORD size = sizeof(range);
    if (!g_api.inet.HttpQueryInfoA(request, HTTP_QUERY_CONTENT_RANGE, range, &size, NULL))
        return false;
    static const char kUnit[] = "bytes ";
    if (strncmp(range, kUnit, sizeof(kUnit) - 1) != 0)
        return false;
    const char* p = range + sizeof(kUnit) - 1;
    if (*p < '0' || *p > '9')
        return false;
    return strtoul(p, NULL, 10) == from;
}

// A partial file is continued only by a 206 that starts exactly at its
// end; any other 206 would splice two different files.
AnswerPlan PlanAnswer(DWORD status, DWORD from, bool continuesAtFrom) {
    if (from == 0)
        return status == 200 ? TAKE_ANSWER : REFUSE_ANSWER;
    if (status == 206 && continuesAtFrom)
        return TAKE_ANSWER;
    if (status == 200)
        return TAKE_FROM_ZERO;
    return ASK_FROM_ZERO;
}

// Opens the answer that the file continues with. An answer that is not
// taken is closed in one place.
static Outcome OpenAnswer(const DownloadRequest* req, Download* d, Transfer* t, HINTERNET* request) {
    *request = NULL;
    // A restart asks once more, from zero, where only a 200 is taken.
    for (int attempt = 0; attempt < 2; attempt++) {
        HINTERNET h = NULL;
        DWORD status = 0;
        Outcome o = OpenDownload(req, t, d->resumeFrom, &h, &status);
        if (o != GO_ON)
            return o;
        bool continues = d->resumeFrom != 0 && status == 206 && ContinuesAt(h, d->resumeFrom);
        AnswerPlan plan = PlanAnswer(status, d->resumeFrom, continues);
        if ((plan == TAKE_FROM_ZERO || plan == ASK_FROM_ZERO) && !Restart(d))
            o = END_NO_FILE;
        if (o == GO_ON && (plan == TAKE_ANSWER || plan == TAKE_FROM_ZERO)) {
            *request = h;
            return GO_ON;
        }
        g_api.inet.InternetCloseHandle(h);
        if (o != GO_ON)
            return o;
        if (plan == REFUSE_ANSWER)
            return END_UNREACHABLE;
    }
    return END_UNREACHABLE;
}

// The length the answer declares must make the release's size. The window
// follows the declared length: without one it counts megabytes only.
static Outcome CheckDeclaredLength(Download* d, HINTERNET request) {
    DWORD length = 0;
    DWORD lengthSize = sizeof(length);
    bool declared = g_api.inet.HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER,
                                              &length, &lengthSize, NULL) &&
                    length != 0;
    if (declared && d->limit && (unsigned long long)d->resumeFrom + length != d->limit)
        return END_INTEGRITY;
    d->total = declared ? d->resumeFrom + length : 0;
    return GO_ON;
}

// At most what the release still lacks, and one byte more: a byte beyond
// the release's size is how an oversized answer shows itself.
static DWORD NextReadSize(const Download* d) {
    if (!d->limit)
        return TRANSFER_BUF;
    DWORD lacking = d->limit - d->received;
    return lacking < TRANSFER_BUF ? lacking + 1 : TRANSFER_BUF;
}

// Reads the answer to its end, each read handed on as it completes, so the
// window moves from the first bytes on however slow the link, and only
// silence counts as a stall. *again: a read that asked ahead waited too
// long, and the rest is to be asked for anew.
//
// Reads of only what is there are small (WinINet buffers a few KB), and each
// costs a question and a read, far too many calls on a fast link. So once
// data is backed up (the question is answered at once with a full buffer),
// reads skip the question and ask ahead, doubling up to kMaxReadAhead while
// they complete at once. Asking ahead needs a spare transfer, for the
// request that takes over when such a read is abandoned.
static Outcome ReceiveBody(const DownloadRequest* req, Download* d, Transfer* t, HINTERNET request,
                           bool* again) {
    *again = false;
    for (;;) {
        DWORD ahead = d->readAhead;
        DWORD got = 0;
        Receipt receipt;
        DWORD started = GetTickCount();
        CallResult r = ReceiveSome(request, t, NextReadSize(d), ahead, kSlowReadMs, &got, &receipt);
        if (r == CALL_LATER) {
            d->readAhead = 0;
            *again = true;
            return GO_ON;
        }
        if (r != CALL_OK)
            return END_INCOMPLETE;
        if (got == 0)
            return GO_ON;
        if (d->limit && got > d->limit - d->received)
            return END_INTEGRITY;
        if (!StoreBytes(&d->storage, t->buffer, got))
            return END_INCOMPLETE;
        d->received += got;
        req->sink.progress(req->sink.context, d->received, d->total);
        bool backedUp =
            ahead ? !receipt.readWaited : receipt.answeredAtOnce && receipt.available >= kBackedUpBytes;
        if (receipt.readWaited && GetTickCount() - started > kSlowReadMs)
            d->readAhead = 0;
        else if (backedUp && SpareTransfer())
            d->readAhead = ahead ? (ahead * 2 < kMaxReadAhead ? ahead * 2 : kMaxReadAhead) : kMinReadAhead;
    }
}

// One answer: opened, read to its end or its stall, and what it brought
// written and hashed, also when it broke off, so that a kept partial file
// holds every byte received.
static Outcome ReceiveAnswer(const DownloadRequest* req, Download* d, bool* again) {
    *again = false;
    Transfer* t = TakeTransfer();
    if (!t)
        return END_INCOMPLETE;
    HINTERNET request = NULL;
    Outcome o = OpenAnswer(req, d, t, &request);
    if (o == GO_ON)
        o = CheckDeclaredLength(d, request);
    if (o == GO_ON) {
        StartHashPipe(&d->storage.hash);
        o = ReceiveBody(req, d, t, request, again);
        bool stored = WriteChunk(&d->storage);
        if ((!StopHashPipe() || !stored) && o == GO_ON)
            o = END_INCOMPLETE;
    }
    if (request)
        g_api.inet.InternetCloseHandle(request);
    ReturnTransfer(t);
    return o;
}

Outcome DownloadInstaller(const DownloadRequest* req, HANDLE* file) {
    *file = INVALID_HANDLE_VALUE;
    char filePath[PATH_BUF];
    // Only a release with a known hash is resumed: without one, kept bytes
    // could not be told from a different file's.
    if (req->expectedHash) {
        if (!PartialPath(req->tempDir, req->expectedHash, filePath, sizeof(filePath)))
            return END_NO_FILE;
        DeleteOtherPartials(req->tempDir, filePath, req->keptHash);
    } else if (!RandomName(req->tempDir, kPartialPrefix, ".tmp", filePath, sizeof(filePath))) {
        return END_NO_FILE;
    }

    static Download d;
    memset(&d, 0, sizeof(d));
    d.limit = req->limit;
    Storage* s = &d.storage;
    s->file = CreateFileA(filePath, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, NULL,
                          req->expectedHash ? OPEN_ALWAYS : CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    if (s->file == INVALID_HANDLE_VALUE)
        return END_NO_FILE;
    Outcome o = TakeOverPartial(&d) ? GO_ON : END_NO_FILE;
    for (bool again = o == GO_ON; again; d.resumeFrom = d.received)
        o = ReceiveAnswer(req, &d, &again);
    if (o == GO_ON && (d.received == 0 || (d.total != 0 && d.received != d.total)))
        o = END_INCOMPLETE;

    unsigned char digest[SHA256_LEN];
    bool hashed = Sha256End(&s->hash, o == GO_ON ? digest : NULL);
    if (o == GO_ON && req->expectedHash) {
        char actual[SHA256_HEX_LEN + 1];
        ToHex(digest, SHA256_LEN, actual);
        if (!hashed || strcmp(actual, req->expectedHash) != 0)
            o = END_INTEGRITY;
    }
    if (o == GO_ON) {
        *file = s->file;
        return GO_ON;
    }
    // A broken-off download of a known release is kept for the next
    // attempt; anything else goes.
    bool keep = o == END_INCOMPLETE && req->expectedHash && d.received > 0;
    if (!keep)
        DeleteThroughHandle(s->file);
    CloseHandle(s->file);
    return o;
}
