// browser_standin.exe (installed by the tests as .../Microsoft/Edge/Application/msedge.exe
// or .../Google/Chrome/Application/chrome.exe): an app-mode browser.
//
// On start it appends to "browser-record.txt" next to its exe:
//   <full command line>
//   pid=<pid>
//   --
// It fetches the URL of --app="URL" once with WinINet (short timeouts), takes
// the page's <title> (entities decoded, whatever the status code, so a 403 page
// gives "Forbidden"; no title: the URL), or "Page unavailable" when the fetch
// fails, and shows a visible top-level window of class Chrome_WidgetWin_1 with
// that title. Without --app the title is "New Tab". It runs its message loop
// until the window is closed or the process is killed.
#include "standin_common.h"

#include <wininet.h>

static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

static bool Fetch(const std::string& url, std::string* body) {
    HINTERNET net = InternetOpenA("Mozilla/5.0 (Windows NT 10.0; Win64; x64) OrvantaBrowserStandin/1.0",
                                  INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    if (!net)
        return false;
    DWORD tmo = 3000;
    InternetSetOptionA(net, INTERNET_OPTION_CONNECT_TIMEOUT, &tmo, sizeof tmo);
    tmo = 5000;
    InternetSetOptionA(net, INTERNET_OPTION_RECEIVE_TIMEOUT, &tmo, sizeof tmo);
    InternetSetOptionA(net, INTERNET_OPTION_SEND_TIMEOUT, &tmo, sizeof tmo);
    DWORD retries = 0;
    InternetSetOptionA(net, INTERNET_OPTION_CONNECT_RETRIES, &retries, sizeof retries);
    HINTERNET u = InternetOpenUrlA(net, url.c_str(), nullptr, 0,
                                   INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_PRAGMA_NOCACHE |
                                       INTERNET_FLAG_NO_UI | INTERNET_FLAG_NO_COOKIES,
                                   0);
    if (!u) {
        InternetCloseHandle(net);
        return false;
    }
    char buf[4096];
    DWORD n = 0;
    while (InternetReadFile(u, buf, sizeof buf, &n) && n > 0 && body->size() < (1u << 20))
        body->append(buf, n);
    InternetCloseHandle(u);
    InternetCloseHandle(net);
    return true;
}

static std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return s;
}

static void AppendUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += (char)cp;
    } else if (cp < 0x800) {
        out += (char)(0xC0 | (cp >> 6));
        out += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += (char)(0xE0 | (cp >> 12));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x110000) {
        out += (char)(0xF0 | (cp >> 18));
        out += (char)(0x80 | ((cp >> 12) & 0x3F));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    }
}

// Text of <title>, entities decoded and blanks collapsed; false without a title.
static bool PageTitle(const std::string& html, std::string* title) {
    std::string low = Lower(html);
    size_t t = low.find("<title");
    if (t == std::string::npos)
        return false;
    size_t gt = low.find('>', t);
    if (gt == std::string::npos)
        return false;
    size_t end = low.find("</title", gt);
    if (end == std::string::npos)
        end = html.size();
    std::string raw = html.substr(gt + 1, end - gt - 1);
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '&') {
            size_t semi = raw.find(';', i);
            if (semi != std::string::npos && semi - i <= 10) {
                std::string ent = raw.substr(i + 1, semi - i - 1);
                std::string rep;
                if (ent == "amp")
                    rep = "&";
                else if (ent == "lt")
                    rep = "<";
                else if (ent == "gt")
                    rep = ">";
                else if (ent == "quot")
                    rep = "\"";
                else if (ent == "apos")
                    rep = "'";
                else if (ent == "nbsp")
                    rep = " ";
                else if (ent.size() > 1 && ent[0] == '#') {
                    unsigned long cp = (ent[1] == 'x' || ent[1] == 'X') ? strtoul(ent.c_str() + 2, nullptr, 16)
                                                                        : strtoul(ent.c_str() + 1, nullptr, 10);
                    if (cp)
                        AppendUtf8(rep, cp);
                }
                if (!rep.empty()) {
                    out += rep;
                    i = semi;
                    continue;
                }
            }
        }
        char c = raw[i];
        if (c == '\r' || c == '\n' || c == '\t')
            c = ' ';
        if (c == ' ' && (out.empty() || out.back() == ' '))
            continue;
        out += c;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    *title = out;
    return true;
}

int WINAPI WinMain(HINSTANCE inst, HINSTANCE, LPSTR, int) {
    char pidLine[64];
    snprintf(pidLine, sizeof pidLine, "pid=%lu", (unsigned long)GetCurrentProcessId());
    standin::AppendRecord(standin::ExeDir() + "\\browser-record.txt",
                          std::string(GetCommandLineA()) + "\r\n" + pidLine + "\r\n--\r\n");
    standin::SignalIdle();

    std::string url, title = "New Tab";
    if (standin::SwitchValue(standin::OwnArgs(), "--app", &url)) {
        std::string body;
        if (!Fetch(url, &body))
            title = "Page unavailable";
        else if (!PageTitle(body, &title) || title.empty())
            title = url;
    }

    const wchar_t* cls = L"Chrome_WidgetWin_1";
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WndProc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    wc.lpszClassName = cls;
    if (!RegisterClassExW(&wc))
        return 2;
    std::wstring wtitle = standin::Utf8ToWide(title);
    HWND hwnd = CreateWindowExW(0, cls, wtitle.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 1024, 720,
                                nullptr, nullptr, inst, nullptr);
    if (!hwnd)
        return 3;
    ShowWindow(hwnd, SW_SHOWNORMAL);
    ShowWindow(hwnd, SW_SHOWNORMAL);
    UpdateWindow(hwnd);

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}
