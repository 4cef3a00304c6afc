// The backend engine: whether its port answers, and its start. The probe
// decides both whether an earlier start left the app running and when a
// freshly started engine is ready for the browser.

#include <winsock2.h>

#include "launcher.h"

#include <string.h>

#include "text.h"

#define ENGINE_CMD_BUF 420

static const long kProbeWaitMicroseconds = 150000;
static const DWORD kPortWaitMs = 6000;

// One non-blocking connect to the engine's port, answered by whichever comes
// first: the connection completes, it fails, or 150 ms pass. The connection
// is closed at once, without data.
bool isPortListening() {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        return false;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        WSACleanup();
        return false;
    }
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kBackendPort);
    addr.sin_addr.s_addr = inet_addr(kBackendHost);
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);

    bool listening = false;
    if (connect(s, (sockaddr*)&addr, sizeof(addr)) == 0) {
        listening = true;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
        // A refused or failed connect is reported in the exception set, so
        // a closed port ends the wait as soon as the refusal arrives (at
        // once on loopback under Wine). On Windows TCP retries a refused
        // loopback connect for longer than 150 ms, so there the cap is what
        // ends the wait, as before.
        fd_set writeSet;
        fd_set failSet;
        FD_ZERO(&writeSet);
        FD_ZERO(&failSet);
        FD_SET(s, &writeSet);
        FD_SET(s, &failSet);
        timeval wait;
        wait.tv_sec = 0;
        wait.tv_usec = kProbeWaitMicroseconds;
        if (select(0, NULL, &writeSet, &failSet, &wait) > 0)
            listening = FD_ISSET(s, &writeSet) && !FD_ISSET(s, &failSet);
    }

    closesocket(s);
    WSACleanup();
    return listening;
}

// Starts "core-engine.exe" hidden and detached when its port does not answer,
// then waits up to about 6 s for the port.
void StartBackendEngine(const char* installDir, const char* token) {
    if (isPortListening())
        return;
    char enginePath[PATH_BUF];
    InstallPath(installDir, kEngineFileName, enginePath, sizeof(enginePath));
    if (!FileExists(enginePath))
        return;

    char cmdLine[ENGINE_CMD_BUF];
    Format(cmdLine, sizeof(cmdLine), "\"%s\" --no-browser --desktop-token=\"%s\"", enginePath, token);
    StartDetached(cmdLine, installDir, true, NULL);

    DWORD start = GetTickCount();
    do {
        Sleep(kPollStepMs);
        if (isPortListening())
            return;
    } while (GetTickCount() - start < kPortWaitMs);
}
