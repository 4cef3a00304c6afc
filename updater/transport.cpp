/*
 * Runs each GET through a fixed pool of transfers. FetchInto takes a transfer, opens the URL under
 * the stall bound, drains the body with ReceiveSome into the caller's buffer, then closes the
 * request and returns the transfer. Unless told to read ahead, ReceiveSome asks how many bytes are
 * ready before it reads.
 */
#include "transport.h"

#include <string.h>

#include "sysapi.h"

// A run makes a handful of requests (manifest, signature, download and its
// redirects); a download that goes on after a read that asked ahead on a
// link that slowed down takes one more each time. When none is left, the
// download stops asking ahead.
#define TRANSFER_COUNT 8
// Static, so a call WinINet still holds after being abandoned writes into memory that lasts as
// long as the process.
static Transfer g_transfers[TRANSFER_COUNT];

Transfer* TakeTransfer() {
    for (int i = 0; i < TRANSFER_COUNT; i++) {
        Transfer* t = &g_transfers[i];
        // SpareTransfer checks only the first two of these conditions, not InetCallReady.
        if (!t->taken && InetCallFree(&t->call) && InetCallReady(&t->call)) {
            t->taken = true;
            return t;
        }
    }
    return NULL;
}

void ReturnTransfer(Transfer* t) {
    if (t)
        t->taken = false;
}

bool SpareTransfer() {
    for (int i = 0; i < TRANSFER_COUNT; i++) {
        if (!g_transfers[i].taken && InetCallFree(&g_transfers[i].call))
            return true;
    }
    return false;
}

CallResult OpenUrlGuarded(HINTERNET net, const char* url, const char* headers, DWORD flags, Transfer* t,
                          HINTERNET* request) {
    return InetOpenUrl(&g_api.inet, net, url, headers, flags, &t->call, 0, kStallMs, request, NULL);
}

CallResult ReceiveSome(HINTERNET request, Transfer* t, DWORD size, DWORD ahead, DWORD aheadWaitMs, DWORD* got,
                       Receipt* receipt) {
    *got = 0;
    memset(receipt, 0, sizeof(*receipt));
    if (size > sizeof(t->buffer))
        size = sizeof(t->buffer);
    DWORD want = ahead;
    if (!ahead) {
        DWORD available = 0;
        CallResult asked = InetQueryAvailable(&g_api.inet, request, &t->call, 0, &available);
        receipt->answeredAtOnce = asked == CALL_OK;
        if (asked == CALL_LATER)
            asked = InetQueryAvailable(&g_api.inet, request, &t->call, kStallMs, &available);
        // CALL_OK with nothing available is the end of the body, and *got stays 0.
        if (asked != CALL_OK || available == 0)
            return asked;
        receipt->available = available;
        want = available;
    }
    DWORD waitMs = ahead ? aheadWaitMs : kStallMs;
    // Reads the lesser of the wanted and allowed sizes: with 1000 bytes available and size 4095,
    // it reads 1000.
    CallResult r =
        InetRead(&g_api.inet, request, t->buffer, want < size ? want : size, &t->call, waitMs, got);
    receipt->readWaited = t->call.waited;
    if (r == CALL_STALLED && ahead)
        return CALL_LATER;
    return r;
}

bool FetchInto(HINTERNET net, const char* url, char* buffer, DWORD capacity, DWORD* count, DWORD* status) {
    static const DWORD kFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE;
    *count = 0;
    Transfer* t = TakeTransfer();
    if (!t)
        return false;
    HINTERNET request = NULL;
    CallResult opened = OpenUrlGuarded(net, url, NULL, kFlags | INTERNET_FLAG_SECURE, t, &request);
    // Only an outright failure of the secure open retries without INTERNET_FLAG_SECURE; a stall
    // does not.
    if (opened == CALL_FAILED)
        opened = OpenUrlGuarded(net, url, NULL, kFlags, t, &request);
    if (opened != CALL_OK) {
        ReturnTransfer(t);
        return false;
    }
    *status = InetStatusCode(&g_api.inet, request);
    DWORD n = 0;
    CallResult read = CALL_OK;
    for (;;) {
        DWORD got = 0;
        Receipt receipt;
        // capacity - 1 - n keeps one byte for the NUL: with capacity 4096, the first read asks for
        // at most 4095.
        read = ReceiveSome(request, t, capacity - 1 - n, 0, 0, &got, &receipt);
        if (read != CALL_OK || got == 0)
            break;
        memcpy(buffer + n, t->buffer, got);
        n += got;
        // n > capacity - 2 means the buffer holds capacity - 1 bytes (4095 of 4096) and nothing
        // more fits.
        if (n > capacity - 2)
            break;
    }
    buffer[n] = '\0';
    g_api.inet.InternetCloseHandle(request);
    ReturnTransfer(t);
    *count = n;
    // Only a stall reports false; a read that ended any other way keeps what arrived in *count.
    return read != CALL_STALLED;
}
