// window_standin.exe: one top-level window with a chosen class, title and state.
//   window_standin.exe --class "X" --title "Y" --state visible|hidden|minimized [--delay MS] [--hang]
// An empty title (--title "") gives a window without title. The window is
// created after --delay milliseconds; the program runs its message loop until
// the window is closed (WM_CLOSE) or the process is killed. With --hang the
// thread stops taking messages once the window is shown, as a hung browser's
// does: calls that wait for the window's thread then never return.
#include "standin_common.h"

static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

int WINAPI WinMain(HINSTANCE inst, HINSTANCE, LPSTR, int) {
    std::vector<std::string> args = standin::OwnArgs();
    std::string cls = "OVStandinWindow", title, state = "visible", delay;
    standin::SwitchValue(args, "--class", &cls);
    standin::SwitchValue(args, "--title", &title);
    standin::SwitchValue(args, "--state", &state);
    standin::SwitchValue(args, "--delay", &delay);
    bool hang = standin::SwitchValue(args, "--hang", nullptr);
    if (cls.empty())
        cls = "OVStandinWindow";

    standin::SignalIdle();
    long delayMs = delay.empty() ? 0 : strtol(delay.c_str(), nullptr, 10);
    if (delayMs > 0)
        Sleep((DWORD)delayMs);

    std::wstring wcls = standin::Utf8ToWide(cls);
    std::wstring wtitle = standin::Utf8ToWide(title);

    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WndProc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    wc.lpszClassName = wcls.c_str();
    if (!RegisterClassExW(&wc))
        return 2;

    HWND hwnd =
        CreateWindowExW(0, wcls.c_str(), wtitle.empty() ? nullptr : wtitle.c_str(), WS_OVERLAPPEDWINDOW,
                        CW_USEDEFAULT, CW_USEDEFAULT, 640, 480, nullptr, nullptr, inst, nullptr);
    if (!hwnd)
        return 3;

    // ShowWindow twice: the first call of a process may be overridden by the
    // creator's STARTUPINFO; the second sets the state that was asked for.
    if (state == "minimized") {
        ShowWindow(hwnd, SW_SHOWMINNOACTIVE);
        ShowWindow(hwnd, SW_SHOWMINNOACTIVE);
    } else if (state != "hidden") {
        ShowWindow(hwnd, SW_SHOWNORMAL);
        ShowWindow(hwnd, SW_SHOWNORMAL);
        UpdateWindow(hwnd);
    }
    if (hang)
        Sleep(INFINITE);

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}
