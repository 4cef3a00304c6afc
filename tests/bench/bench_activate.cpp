// The honest yardstick of the hand-off: the least a program must do to bring
// an open app window forward. It loads user32, finds the visible browser
// window whose title names the product and activates it, then exits. What a
// launcher's hand-off costs beyond this is its own work (data root, mutex,
// browser record, the wait for the window's thread).
// Exit code 0 when the window was found and brought to the foreground.
#include <windows.h>

#include <string.h>

static const char kBrowserClass[] = "Chrome_WidgetWin_1";
static const char kProductTitle[] = "Orvanta Pro";

// EnumWindows callback: stops at the first visible browser window whose title
// names the product and stores it through param.
static BOOL CALLBACK FindProductWindow(HWND hwnd, LPARAM param) {
    if (!IsWindowVisible(hwnd))
        return TRUE;
    char text[256];
    if (!GetClassNameA(hwnd, text, sizeof(text)) || strcmp(text, kBrowserClass) != 0)
        return TRUE;
    if (GetWindowTextA(hwnd, text, sizeof(text)) <= 0 || !strstr(text, kProductTitle))
        return TRUE;
    *(HWND*)param = hwnd;
    return FALSE;
}

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    HWND found = NULL;
    EnumWindows(FindProductWindow, (LPARAM)&found);
    if (!found)
        return 1;
    ShowWindowAsync(found, IsIconic(found) ? SW_RESTORE : SW_SHOW);
    return SetForegroundWindow(found) ? 0 : 2;
}
