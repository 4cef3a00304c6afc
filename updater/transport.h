// Requests with a stall guard: the updater's GETs, in WinINet's asynchronous
// mode, each waited for with a bound of its own and abandoned when nothing
// arrives. A request that receives no byte for kStallMs is given up by the
// worker itself: WinINet's own time-outs are not honoured everywhere.
#pragma once

#include "inet.h"

static const DWORD kStallMs = 30000;

// The most one read takes, and the size of a transfer's buffer.
#define TRANSFER_BUF 65536

// One request's call record and the buffer its reads fill. WinINet writes to
// both while a call is pending, and may still do so after the worker gave up
// on it: a transfer whose call was abandoned is never taken again.
struct Transfer {
    InetCall call;
    char buffer[TRANSFER_BUF];
    bool taken;
};

// A transfer for a new request; NULL when none is left.
Transfer* TakeTransfer();
// The request is closed: the transfer may serve another one, unless a call
// on it was abandoned.
void ReturnTransfer(Transfer* t);
// True when a transfer could be taken now.
bool SpareTransfer();

// InternetOpenUrlA within the stall bound. A stalled open's request handle
// is closed here; a completed one is the caller's.
CallResult OpenUrlGuarded(HINTERNET net, const char* url, const char* headers, DWORD flags, Transfer* t,
                          HINTERNET* request);

// How one receive went: whether its question for available bytes was
// answered at once, what it said, and whether the read itself had to wait.
struct Receipt {
    bool answeredAtOnce;
    DWORD available;
    bool readWaited;
};

// Reads what the body has to give now into the transfer's buffer, at most
// size; *got is 0 at the end of the body.
//
// A pending read completes only once its whole buffer is filled, so a read
// of a fixed size on a slow link would look stalled while bytes keep
// arriving; asking what is available first completes on the first byte, and
// a read of that much then returns at once. The stall bound therefore counts
// silence, not slowness.
//
// With `ahead` (a link known to be fast) the question is skipped and the
// read asks for that many bytes, waiting at most aheadWaitMs. A read that
// asks ahead and does not complete within that gives CALL_LATER: the request
// and its transfer are then WinINet's, and the caller asks again for the
// rest on a fresh one.
CallResult ReceiveSome(HINTERNET request, Transfer* t, DWORD size, DWORD ahead, DWORD aheadWaitMs, DWORD* got,
                       Receipt* receipt);

// GETs url into buffer: at most capacity - 1 bytes and a NUL. Tries a secure
// request first and the plain one when that cannot open. False when nothing
// could open or the response stalled; otherwise *count bytes arrived, and
// *status is the HTTP status. The buffer is untouched when nothing opened.
bool FetchInto(HINTERNET net, const char* url, char* buffer, DWORD capacity, DWORD* count, DWORD* status);
