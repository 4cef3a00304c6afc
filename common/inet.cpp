/*
 * Wraps the loaded WinINet functions so that each open, read or availability question runs
 * asynchronously on one InetCall record and is waited for with a bound. The session handle routes
 * every status report to InetStatus, which finds the record through the context value each call
 * passes and fills in its handle, result and error before setting its events. A call readies the
 * record, refuses it unless InetCallFree, clears it with BeginCall, issues the call and, on
 * ERROR_IO_PENDING, waits in WaitCall; a wait that runs out leaves the record pending.
 */
#include "inet.h"

#include <string.h>

void WinInetEntries(WinInetApi* api, ApiEntry entries[kWinInetFunctions]) {
    // The array bound is kWinInetFunctions, so another function needs the count raised too; each
    // slot points at the matching field of *api.
    const ApiEntry list[kWinInetFunctions] = {
        {"wininet.dll", "InternetOpenA", &api->InternetOpenA},
        {"wininet.dll", "InternetSetStatusCallbackA", &api->InternetSetStatusCallbackA},
        {"wininet.dll", "InternetSetOptionA", &api->InternetSetOptionA},
        {"wininet.dll", "InternetOpenUrlA", &api->InternetOpenUrlA},
        {"wininet.dll", "InternetQueryDataAvailable", &api->InternetQueryDataAvailable},
        {"wininet.dll", "InternetReadFileExA", &api->InternetReadFileExA},
        {"wininet.dll", "HttpQueryInfoA", &api->HttpQueryInfoA},
        {"wininet.dll", "InternetCloseHandle", &api->InternetCloseHandle},
        {"wininet.dll", "InternetCrackUrlA", &api->InternetCrackUrlA},
        {"wininet.dll", "InternetCombineUrlA", &api->InternetCombineUrlA},
    };
    memcpy(entries, list, sizeof(list));
}

bool LoadWinInet(WinInetApi* api) {
    ApiEntry entries[kWinInetFunctions];
    WinInetEntries(api, entries);
    return LoadApiEntries(entries, kWinInetFunctions);
}

// Runs on a WinINet thread, not the waiting one; context is the InetCall pointer each call below
// passes as its context value.
static void CALLBACK InetStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD) {
    InetCall* call = (InetCall*)context;
    if (!call)
        return;
    if (status == INTERNET_STATUS_CONNECTED_TO_SERVER) {
        if (call->connected)
            SetEvent(call->connected);
        return;
    }
    if (!info)
        return;
    INTERNET_ASYNC_RESULT* result = (INTERNET_ASYNC_RESULT*)info;
    if (status == INTERNET_STATUS_HANDLE_CREATED) {
        // Kept so that an open abandoned on a time-out can close the request handle it was already
        // given.
        call->created = (HINTERNET)result->dwResult;
    } else if (status == INTERNET_STATUS_REQUEST_COMPLETE) {
        // Result and error are stored before the event is set, so a waiter woken by done reads
        // this completion's values.
        call->result = result->dwResult;
        call->error = result->dwError;
        SetEvent(call->done);
    }
}

bool InetCallReady(InetCall* call) {
    if (!call->done)
        call->done = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (!call->connected)
        call->connected = CreateEventA(NULL, TRUE, FALSE, NULL);
    return call->done && call->connected;
}

bool InetCallFree(const InetCall* call) {
    return !call->pending;
}

static void BeginCall(InetCall* call) {
    // Reset before the call is issued, so a done still set by the previous completion is not taken
    // for this one.
    ResetEvent(call->done);
    call->result = 0;
    call->error = 0;
    call->pending = true;
}

// False when nothing completed within the bound; the call then stays
// pending.
static bool WaitCall(InetCall* call, DWORD ms) {
    if (WaitForSingleObject(call->done, ms) != WAIT_OBJECT_0)
        return false;
    call->pending = false;
    return true;
}

DWORD MsUntil(DWORD deadline) {
    DWORD now = GetTickCount();
    // The signed difference survives the wrap of the tick count: deadline 5 and now 0xFFFFFFF0
    // give 21 ms, while a now ten ticks past the deadline gives a negative difference and so 0.
    return (LONG)(deadline - now) > 0 ? deadline - now : 0;
}

HINTERNET InetOpenSession(const WinInetApi* api, const char* agent, DWORD connectTimeoutMs,
                          DWORD receiveTimeoutMs) {
    // INTERNET_FLAG_ASYNC makes calls on this handle and on handles derived from it return
    // ERROR_IO_PENDING and report through the callback.
    HINTERNET net = api->InternetOpenA(agent, INTERNET_OPEN_TYPE_PRECONFIG, NULL, NULL, INTERNET_FLAG_ASYNC);
    if (!net)
        return NULL;
    api->InternetSetStatusCallbackA(net, InetStatus);
    DWORD timeout = connectTimeoutMs;
    api->InternetSetOptionA(net, INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof(timeout));
    timeout = receiveTimeoutMs;
    api->InternetSetOptionA(net, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof(timeout));
    return net;
}

CallResult InetOpenUrl(const WinInetApi* api, HINTERNET net, const char* url, const char* headers,
                       DWORD flags, InetCall* call, DWORD connectMs, DWORD answerMs, HINTERNET* request,
                       DWORD* answerDeadline) {
    *request = NULL;
    DWORD deadline = GetTickCount() + answerMs;
    if (answerDeadline)
        *answerDeadline = deadline;
    if (!InetCallReady(call) || !InetCallFree(call))
        return CALL_FAILED;
    // Clears what an earlier open on this record left, so a stall closes only this open's handle
    // and the connected wait is not met at once.
    call->created = NULL;
    ResetEvent(call->connected);
    BeginCall(call);
    HINTERNET h = api->InternetOpenUrlA(net, url, headers, headers ? (DWORD)-1 : 0, flags, (DWORD_PTR)call);
    if (h) {
        call->pending = false;
        *request = h;
        return CALL_OK;
    }
    if (GetLastError() != ERROR_IO_PENDING) {
        call->pending = false;
        return CALL_FAILED;
    }
    bool answered = false;
    if (connectMs) {
        HANDLE events[2] = {call->done, call->connected};
        // Whichever is set first counts: done before connected means the open already completed,
        // in success or failure.
        DWORD waited = WaitForMultipleObjects(2, events, FALSE, connectMs);
        if (waited == WAIT_OBJECT_0 || waited == WAIT_OBJECT_0 + 1) {
            // The answer's bound restarts once the connection stands: answerMs 10000 with the
            // connection at 3000 ms gives until 13000 ms after the open began.
            deadline = GetTickCount() + answerMs;
            answered = WaitCall(call, MsUntil(deadline));
        }
    } else {
        answered = WaitCall(call, answerMs);
    }
    if (answerDeadline)
        *answerDeadline = deadline;
    if (!answered) {
        // The record stays pending, so InetCallFree refuses it from now on.
        if (call->created)
            api->InternetCloseHandle(call->created);
        return CALL_STALLED;
    }
    if (!call->result)
        return CALL_FAILED;
    *request = (HINTERNET)call->result;
    return CALL_OK;
}

CallResult InetRead(const WinInetApi* api, HINTERNET request, void* buffer, DWORD size, InetCall* call,
                    DWORD waitMs, DWORD* got) {
    *got = 0;
    if (!InetCallReady(call) || !InetCallFree(call))
        return CALL_FAILED;
    // dwBufferLength goes in as the buffer's size and comes back as the count read, which *got
    // reports.
    memset(&call->io, 0, sizeof(call->io));
    call->io.dwStructSize = sizeof(call->io);
    call->io.lpvBuffer = buffer;
    call->io.dwBufferLength = size;
    call->waited = false;
    BeginCall(call);
    if (!api->InternetReadFileExA(request, &call->io, IRF_ASYNC, (DWORD_PTR)call)) {
        if (GetLastError() != ERROR_IO_PENDING) {
            call->pending = false;
            return CALL_FAILED;
        }
        call->waited = true;
        if (!WaitCall(call, waitMs))
            return CALL_STALLED;
        if (!call->result)
            return CALL_FAILED;
    } else {
        call->pending = false;
    }
    *got = call->io.dwBufferLength;
    return CALL_OK;
}

CallResult InetQueryAvailable(const WinInetApi* api, HINTERNET request, InetCall* call, DWORD waitMs,
                              DWORD* available) {
    *available = 0;
    if (!InetCallReady(call))
        return CALL_FAILED;
    // A question left pending by an earlier CALL_LATER is not asked again; the wait below takes up
    // its answer.
    if (!call->pending) {
        call->available = 0;
        BeginCall(call);
        if (api->InternetQueryDataAvailable(request, &call->available, 0, (DWORD_PTR)call)) {
            call->pending = false;
            *available = call->available;
            return CALL_OK;
        }
        if (GetLastError() != ERROR_IO_PENDING) {
            call->pending = false;
            return CALL_FAILED;
        }
    }
    if (!WaitCall(call, waitMs))
        return waitMs ? CALL_STALLED : CALL_LATER;
    if (!call->result)
        return CALL_FAILED;
    // The count of a question answered later comes with the completion.
    *available = call->error;
    return CALL_OK;
}

DWORD InetStatusCode(const WinInetApi* api, HINTERNET request) {
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!api->HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, NULL))
        return 0;
    return status;
}
