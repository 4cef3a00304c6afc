/*
 * Fills the global g_api table of function pointers by walking kApiEntries, after loading the
 * WinINet set into g_api.inet. Each entry names a DLL, an export and the g_api slot that receives
 * it. Once a load succeeds, later calls return at once. comctl32's InitCommonControlsEx is fetched
 * apart from the table and does not count toward success.
 */
#include "sysapi.h"

#include <string.h>

SystemApi g_api;
// Set only after a load that found every required function, so a partial load is tried again on
// the next call.
static bool g_apiLoaded = false;

// One row per required function outside WinINet. A member added to SystemApi needs a row here, or
// its slot in the global stays NULL.
const ApiEntry kApiEntries[] = {
    {"bcrypt.dll", "BCryptOpenAlgorithmProvider", &g_api.BCryptOpenAlgorithmProvider},
    {"bcrypt.dll", "BCryptCreateHash", &g_api.BCryptCreateHash},
    {"bcrypt.dll", "BCryptHashData", &g_api.BCryptHashData},
    {"bcrypt.dll", "BCryptFinishHash", &g_api.BCryptFinishHash},
    {"bcrypt.dll", "BCryptDestroyHash", &g_api.BCryptDestroyHash},
    {"bcrypt.dll", "BCryptCloseAlgorithmProvider", &g_api.BCryptCloseAlgorithmProvider},
    {"bcrypt.dll", "BCryptVerifySignature", &g_api.BCryptVerifySignature},
    {"bcrypt.dll", "BCryptDestroyKey", &g_api.BCryptDestroyKey},
    {"bcrypt.dll", "BCryptGenRandom", &g_api.BCryptGenRandom},
    {"crypt32.dll", "CryptStringToBinaryA", &g_api.CryptStringToBinaryA},
    {"crypt32.dll", "CryptDecodeObjectEx", &g_api.CryptDecodeObjectEx},
    {"crypt32.dll", "CryptImportPublicKeyInfoEx2", &g_api.CryptImportPublicKeyInfoEx2},
    {"user32.dll", "SetWindowTextA", &g_api.SetWindowTextA},
    {"user32.dll", "SendMessageA", &g_api.SendMessageA},
    {"user32.dll", "CreateWindowExA", &g_api.CreateWindowExA},
    {"user32.dll", "GetDlgCtrlID", &g_api.GetDlgCtrlID},
    {"user32.dll", "DefWindowProcA", &g_api.DefWindowProcA},
    {"user32.dll", "PostQuitMessage", &g_api.PostQuitMessage},
    {"user32.dll", "ShowWindowAsync", &g_api.ShowWindowAsync},
    {"user32.dll", "IsWindowVisible", &g_api.IsWindowVisible},
    {"user32.dll", "PostMessageA", &g_api.PostMessageA},
    {"user32.dll", "FindWindowA", &g_api.FindWindowA},
    {"user32.dll", "IsIconic", &g_api.IsIconic},
    {"user32.dll", "SetForegroundWindow", &g_api.SetForegroundWindow},
    {"user32.dll", "RegisterClassA", &g_api.RegisterClassA},
    {"user32.dll", "LoadIconA", &g_api.LoadIconA},
    {"user32.dll", "LoadCursorA", &g_api.LoadCursorA},
    {"user32.dll", "GetSystemMetrics", &g_api.GetSystemMetrics},
    {"user32.dll", "ShowWindow", &g_api.ShowWindow},
    {"user32.dll", "UpdateWindow", &g_api.UpdateWindow},
    {"user32.dll", "GetMessageA", &g_api.GetMessageA},
    {"user32.dll", "TranslateMessage", &g_api.TranslateMessage},
    {"user32.dll", "DispatchMessageA", &g_api.DispatchMessageA},
    {"user32.dll", "MsgWaitForMultipleObjects", &g_api.MsgWaitForMultipleObjects},
    {"user32.dll", "PeekMessageA", &g_api.PeekMessageA},
    {"gdi32.dll", "CreateFontA", &g_api.CreateFontA},
    {"gdi32.dll", "SetBkMode", &g_api.SetBkMode},
    {"gdi32.dll", "SetTextColor", &g_api.SetTextColor},
    {"gdi32.dll", "GetStockObject", &g_api.GetStockObject},
    {"shell32.dll", "ShellExecuteA", &g_api.ShellExecuteA},
    {"shell32.dll", "ShellExecuteExA", &g_api.ShellExecuteExA},
};
const size_t kApiEntryCount = sizeof(kApiEntries) / sizeof(kApiEntries[0]);

bool LoadSystemApi() {
    if (g_apiLoaded)
        return true;
    bool complete = LoadWinInet(&g_api.inet);
    // LoadApiEntries comes first in the expression, so it still runs when WinINet failed; with
    // complete first, && would skip it.
    complete = LoadApiEntries(kApiEntries, kApiEntryCount) && complete;
    HMODULE controls = LoadSystemLibrary("comctl32.dll");
    FARPROC init = controls ? GetProcAddress(controls, "InitCommonControlsEx") : NULL;
    // memcpy moves the FARPROC into the typed slot without a cast between function pointer types.
    // The slot is NULL when comctl32 or the export is missing.
    memcpy(&g_api.InitCommonControlsEx, &init, sizeof(init));
    g_apiLoaded = complete;
    return complete;
}

bool SystemApiLoaded() {
    return g_apiLoaded;
}
