// engine_standin.exe (installed by the tests as core-engine.exe): the backend
// engine that the launcher starts.
//
// On start it appends to "engine-record.txt" next to its exe:
//   <full command line>
//   <current directory>
//   show=<STARTUPINFO.wShowWindow> flags=<STARTUPINFO.dwFlags>
//   --
// Then it reads "engine-config.txt" next to its exe (delay=MS, default 0),
// waits that long, and serves HTTP/1.1 on 127.0.0.1:4567 (Connection: close):
//   GET /health                               -> 200 "ok"
//   GET <any path>?desktop_auth=<token>       -> 200 text/html, <title> is the product page's
//        (the value percent-decoded, '+' read as a blank, equal to --desktop-token="TOKEN")
//   anything else                             -> 403, <title>Forbidden</title>
// HEAD is answered like GET without a body. Every request is appended to
// "engine-requests.txt" next to its exe, one line each: "<method> <target>
// <status>". When the port is taken it keeps running without listening. It
// runs until killed.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "standin_common.h"

static std::string g_token;
static bool g_hasToken = false;
static std::string g_requestLog;

static const char kPageTitle[] = "Orvanta Pro - Garment Wholesale &amp; Retail Enterprise ERP";

static int HexVal(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Query-string decoding as web servers do it: %XX and '+' as a blank.
static std::string QueryDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%' && i + 2 < s.size() && HexVal(s[i + 1]) >= 0 && HexVal(s[i + 2]) >= 0) {
            out += (char)(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
            i += 2;
        } else if (c == '+') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// The first value of key in the query (after '?', before '#'); false when absent.
static bool QueryValue(const std::string& target, const std::string& key, std::string* value) {
    size_t q = target.find('?');
    if (q == std::string::npos)
        return false;
    std::string query = target.substr(q + 1);
    size_t hash = query.find('#');
    if (hash != std::string::npos)
        query.resize(hash);
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        if (amp == std::string::npos)
            amp = query.size();
        std::string part = query.substr(pos, amp - pos);
        size_t eq = part.find('=');
        std::string k = QueryDecode(part.substr(0, eq));
        if (k == key) {
            *value = eq == std::string::npos ? std::string() : QueryDecode(part.substr(eq + 1));
            return true;
        }
        pos = amp + 1;
    }
    return false;
}

static void SendAll(SOCKET s, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        int n = send(s, data.data() + off, (int)(data.size() - off), 0);
        if (n <= 0)
            return;
        off += (size_t)n;
    }
}

static std::string Response(int code, const char* reason, const char* type, const std::string& body,
                            bool head) {
    char hdr[512];
    snprintf(hdr, sizeof hdr,
             "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %u\r\nCache-Control: no-store\r\n"
             "Connection: close\r\n\r\n",
             code, reason, type, (unsigned)body.size());
    return head ? std::string(hdr) : std::string(hdr) + body;
}

static DWORD WINAPI Serve(LPVOID param) {
    SOCKET s = (SOCKET)(UINT_PTR)param;
    DWORD tmo = 5000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char*)&tmo, sizeof tmo);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, (const char*)&tmo, sizeof tmo);

    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
        int n = recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        req.append(buf, n);
    }
    size_t eol = req.find("\r\n");
    std::string line = req.substr(0, eol);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    if (sp1 != std::string::npos) {
        std::string method = line.substr(0, sp1);
        std::string target =
            line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
        // Absolute form (proxy style) -> origin form.
        if (target.compare(0, 7, "http://") == 0) {
            size_t slash = target.find('/', 7);
            target = slash == std::string::npos ? "/" : target.substr(slash);
        }
        std::string path = target.substr(0, target.find_first_of("?#"));
        bool head = method == "HEAD";
        std::string out;
        std::string value;
        int status = 403;
        if ((method == "GET" || head) && path == "/health") {
            status = 200;
            out = Response(200, "OK", "text/plain; charset=utf-8", "ok", head);
        } else if ((method == "GET" || head) && g_hasToken && QueryValue(target, "desktop_auth", &value) &&
                   value == g_token) {
            status = 200;
            std::string body =
                std::string("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>") + kPageTitle +
                "</title></head>\n<body><h1>Orvanta Pro</h1><p>Desktop session ready.</p></body></html>\n";
            out = Response(200, "OK", "text/html; charset=utf-8", body, head);
        } else {
            std::string body = "<!DOCTYPE html>\n<html><head><title>Forbidden</title></head>"
                               "<body><h1>403 Forbidden</h1></body></html>\n";
            out = Response(403, "Forbidden", "text/html; charset=utf-8", body, head);
        }
        SendAll(s, out);
        standin::AppendRecord(g_requestLog, method + " " + target + " " + std::to_string(status) + "\r\n");
    }
    shutdown(s, SD_SEND);
    // Drain what the client still sends so that closing does not reset the data.
    tmo = 500;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char*)&tmo, sizeof tmo);
    while (recv(s, buf, sizeof buf, 0) > 0) {
    }
    closesocket(s);
    return 0;
}

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    const std::string dir = standin::ExeDir();
    standin::SignalIdle();

    STARTUPINFOA si = {};
    si.cb = sizeof si;
    GetStartupInfoA(&si);
    char cwd[MAX_PATH * 2] = {};
    GetCurrentDirectoryA(sizeof cwd - 1, cwd);
    char startup[96];
    snprintf(startup, sizeof startup, "show=%u flags=%lu", (unsigned)si.wShowWindow,
             (unsigned long)si.dwFlags);
    standin::AppendRecord(dir + "\\engine-record.txt",
                          std::string(GetCommandLineA()) + "\r\n" + cwd + "\r\n" + startup + "\r\n--\r\n");

    g_hasToken = standin::SwitchValue(standin::OwnArgs(), "--desktop-token", &g_token);
    g_requestLog = dir + "\\engine-requests.txt";

    auto cfg = standin::ReadConfig(dir + "\\engine-config.txt");
    long delay = standin::ConfigInt(cfg, "delay", 0);
    if (delay > 0)
        Sleep((DWORD)delay);

    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        Sleep(INFINITE);
        return 0;
    }
    SOCKET ls = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    BOOL excl = TRUE;
    setsockopt(ls, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, (const char*)&excl, sizeof excl);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(4567);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (ls == INVALID_SOCKET || bind(ls, (sockaddr*)&addr, sizeof addr) != 0 || listen(ls, SOMAXCONN) != 0) {
        // Port taken: stay alive without serving, like an engine that lost the race.
        if (ls != INVALID_SOCKET)
            closesocket(ls);
        Sleep(INFINITE);
        return 0;
    }
    for (;;) {
        SOCKET c = accept(ls, nullptr, nullptr);
        if (c == INVALID_SOCKET) {
            Sleep(10);
            continue;
        }
        HANDLE t = CreateThread(nullptr, 0, Serve, (LPVOID)(UINT_PTR)c, 0, nullptr);
        if (t)
            CloseHandle(t);
        else
            closesocket(c);
    }
}
