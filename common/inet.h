// Asynchronous WinINet with bounded waits, as both programs use it.
//
// A blocking open or read on a connection that stops sending is never woken:
// not by the time-out options (Wine ignores them), not by closing its handle
// from another thread. A pending asynchronous call can be waited for with a
// bound and then abandoned by closing its handle. The same calls work on a
// synchronous handle, where they simply complete at once.
//
// Each request has a call record of its own, owned by its caller. WinINet
// may still write to an abandoned call's record (and to the buffer its read
// was given) after the caller gave up on it, so such a record is never used
// again; it and its buffer must live as long as the process.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <wininet.h>

#include "sysdll.h"

// The WinINet functions of either program, loaded from the system folder.
struct WinInetApi {
    decltype(&::InternetOpenA) InternetOpenA;
    decltype(&::InternetSetStatusCallbackA) InternetSetStatusCallbackA;
    decltype(&::InternetSetOptionA) InternetSetOptionA;
    decltype(&::InternetOpenUrlA) InternetOpenUrlA;
    decltype(&::InternetQueryDataAvailable) InternetQueryDataAvailable;
    decltype(&::InternetReadFileExA) InternetReadFileExA;
    decltype(&::HttpQueryInfoA) HttpQueryInfoA;
    decltype(&::InternetCloseHandle) InternetCloseHandle;
    decltype(&::InternetCrackUrlA) InternetCrackUrlA;
    decltype(&::InternetCombineUrlA) InternetCombineUrlA;
};
static const size_t kWinInetFunctions = 10;

// The list of the functions above, pointing into api.
void WinInetEntries(WinInetApi* api, ApiEntry entries[kWinInetFunctions]);
// False when WinINet or one of its functions is missing.
bool LoadWinInet(WinInetApi* api);

struct InetCall {
    HANDLE done;          // manual-reset, set when the pending call completes
    HANDLE connected;     // manual-reset, set once the connection to the server stands
    HINTERNET created;    // request handle announced while an open is pending
    DWORD_PTR result;     // dwResult of the completion
    DWORD error;          // dwError of the completion
    INTERNET_BUFFERSA io; // a pending read writes here, so it lives in the record
    DWORD available;      // a pending question for available bytes writes here
    // A call on this record has not been seen to complete: either it is
    // waited for later (a question the caller chose not to wait for), or
    // it was abandoned and the record is WinINet's for good.
    bool pending;
    bool waited; // the last read went pending before it completed
};

// CALL_LATER: nothing has completed yet, and the caller chose not to wait.
enum CallResult { CALL_OK, CALL_FAILED, CALL_STALLED, CALL_LATER };

// Makes the record's events (once); false when it cannot.
bool InetCallReady(InetCall* call);
// True when no call on the record is outstanding, so it may take a request.
bool InetCallFree(const InetCall* call);

// An Internet handle in asynchronous mode whose status reaches the call
// records; the time-outs are set too (honoured on Windows; the bounded
// waits hold where they are not).
HINTERNET InetOpenSession(const WinInetApi* api, const char* agent, DWORD connectTimeoutMs,
                          DWORD receiveTimeoutMs);

// InternetOpenUrlA on the record. With connectMs, the connection must stand
// within connectMs and the answer's headers come within answerMs of that;
// without it, the whole open has answerMs. *answerDeadline (may be NULL) is
// the tick count at which the answer's bound ends, for a read that shares
// it. A stalled open's request handle is closed here; a completed one is
// the caller's.
CallResult InetOpenUrl(const WinInetApi* api, HINTERNET net, const char* url, const char* headers,
                       DWORD flags, InetCall* call, DWORD connectMs, DWORD answerMs, HINTERNET* request,
                       DWORD* answerDeadline);

// One read of at most size bytes into buffer, which must live as long as
// the record; a pending read completes only once its buffer is full or the
// body has ended. *got is 0 at the end of the body.
CallResult InetRead(const WinInetApi* api, HINTERNET request, void* buffer, DWORD size, InetCall* call,
                    DWORD waitMs, DWORD* got);

// How many bytes can be read at once; answered on the first byte that
// arrives. With waitMs 0 a question that is not answered at once stays
// pending and CALL_LATER comes back; the next call takes up its answer.
CallResult InetQueryAvailable(const WinInetApi* api, HINTERNET request, InetCall* call, DWORD waitMs,
                              DWORD* available);

// The HTTP status of an answer, 0 when there is none.
DWORD InetStatusCode(const WinInetApi* api, HINTERNET request);

// Milliseconds left until the tick count deadline; 0 once it has passed.
DWORD MsUntil(DWORD deadline);
