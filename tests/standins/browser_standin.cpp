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
// that title. Without --app the title is "New Tab". The window paints the
// origin of the URL, the title and the text of the page's body, so that a
// screenshot shows what was served. It runs its message loop until the window
// is closed or the process is killed.
//
// "browser-config.txt" next to its exe with "hang=1" makes its thread stop
// taking messages right after the window is shown, as a hung browser's does.
#include "standin_common.h"

#include <wininet.h>

static std::wstring g_origin, g_heading, g_text;

static void Paint(HWND hwnd) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    RECT client;
    GetClientRect(hwnd, &client);
    RECT bar = {0, 0, client.right, 36};
    HBRUSH barBrush = CreateSolidBrush(RGB(241, 243, 244));
    FillRect(dc, &bar, barBrush);
    DeleteObject(barBrush);
    SetBkMode(dc, TRANSPARENT);
    HFONT small = CreateFontW(-14, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, CLEARTYPE_QUALITY, 0,
                              L"Segoe UI");
    HFONT big =
        CreateFontW(-28, 0, 0, 0, FW_BOLD, 0, 0, 0, DEFAULT_CHARSET, 0, 0, CLEARTYPE_QUALITY, 0, L"Segoe UI");
    HGDIOBJ old = SelectObject(dc, small);
    SetTextColor(dc, RGB(95, 99, 104));
    RECT r = {16, 9, client.right - 16, 30};
    DrawTextW(dc, g_origin.c_str(), -1, &r, DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
    SelectObject(dc, big);
    SetTextColor(dc, RGB(32, 33, 36));
    r = {32, 64, client.right - 32, 110};
    DrawTextW(dc, g_heading.c_str(), -1, &r, DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
    SelectObject(dc, small);
    r = {32, 120, client.right - 32, client.bottom - 16};
    DrawTextW(dc, g_text.c_str(), -1, &r, DT_WORDBREAK | DT_NOPREFIX);
    SelectObject(dc, old);
    DeleteObject(small);
    DeleteObject(big);
    EndPaint(hwnd, &ps);
}

static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_PAINT) {
        Paint(hwnd);
        return 0;
    }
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
    HINTERNET u =
        InternetOpenUrlA(net, url.c_str(), nullptr, 0,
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
                    unsigned long cp = (ent[1] == 'x' || ent[1] == 'X')
                                           ? strtoul(ent.c_str() + 2, nullptr, 16)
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

// The text of the body without its tags, blanks collapsed.
static std::string BodyText(const std::string& html) {
    size_t at = Lower(html).find("<body");
    std::string out;
    bool inTag = false;
    for (size_t i = at == std::string::npos ? 0 : at; i < html.size(); ++i) {
        char c = html[i];
        if (c == '<' || c == '>') {
            inTag = c == '<';
            c = ' ';
        } else if (inTag) {
            continue;
        }
        if (c == '\r' || c == '\n' || c == '\t')
            c = ' ';
        if (c == ' ' && (out.empty() || out.back() == ' '))
            continue;
        out += c;
    }
    return out;
}

// Scheme, host and port of a URL: the query carries the session token,
// which has no place on the screen.
static std::string Origin(const std::string& url) {
    size_t scheme = url.find("://");
    size_t end = url.find_first_of("/?#", scheme == std::string::npos ? 0 : scheme + 3);
    return end == std::string::npos ? url : url.substr(0, end);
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
        g_origin = standin::Utf8ToWide(Origin(url));
        g_text = standin::Utf8ToWide(BodyText(body));
    }
    g_heading = standin::Utf8ToWide(title);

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
    HWND hwnd = CreateWindowExW(0, cls, wtitle.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                1024, 720, nullptr, nullptr, inst, nullptr);
    if (!hwnd)
        return 3;
    ShowWindow(hwnd, SW_SHOWNORMAL);
    ShowWindow(hwnd, SW_SHOWNORMAL);
    UpdateWindow(hwnd);
    if (standin::ConfigInt(standin::ReadConfig(standin::ExeDir() + "\\browser-config.txt"), "hang", 0) != 0)
        Sleep(INFINITE);

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}
