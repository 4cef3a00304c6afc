// The functions the updater calls outside kernel32 and the C runtime, as
// one list, loaded from the system folder.
//
// The working updater runs from the temporary folder, where anybody may have
// left a file named like a DLL, and Windows looks for most DLLs in the
// program's own folder first, also for those that system DLLs import. So
// updater.exe imports only kernel32 and msvcrt, which Windows always takes
// from the system folder and which import nothing from elsewhere; every
// other DLL is loaded here by its full path there. (Even user32 is loaded
// this way: under Wine it imports version.dll, and a file of that name
// beside the program would keep it from starting at all.)
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>
#include <commctrl.h>
#include <shellapi.h>
#include <wincrypt.h>

#include "inet.h"
#include "sysdll.h"

struct SystemApi {
    WinInetApi inet;
    decltype(&::BCryptOpenAlgorithmProvider) BCryptOpenAlgorithmProvider;
    decltype(&::BCryptCreateHash) BCryptCreateHash;
    decltype(&::BCryptHashData) BCryptHashData;
    decltype(&::BCryptFinishHash) BCryptFinishHash;
    decltype(&::BCryptDestroyHash) BCryptDestroyHash;
    decltype(&::BCryptCloseAlgorithmProvider) BCryptCloseAlgorithmProvider;
    decltype(&::BCryptVerifySignature) BCryptVerifySignature;
    decltype(&::BCryptDestroyKey) BCryptDestroyKey;
    decltype(&::BCryptGenRandom) BCryptGenRandom;
    decltype(&::CryptStringToBinaryA) CryptStringToBinaryA;
    decltype(&::CryptDecodeObjectEx) CryptDecodeObjectEx;
    decltype(&::CryptImportPublicKeyInfoEx2) CryptImportPublicKeyInfoEx2;
    decltype(&::InitCommonControlsEx) InitCommonControlsEx;
    decltype(&::SetWindowTextA) SetWindowTextA;
    decltype(&::SendMessageA) SendMessageA;
    decltype(&::CreateWindowExA) CreateWindowExA;
    decltype(&::GetDlgCtrlID) GetDlgCtrlID;
    decltype(&::DefWindowProcA) DefWindowProcA;
    decltype(&::PostQuitMessage) PostQuitMessage;
    decltype(&::ShowWindowAsync) ShowWindowAsync;
    decltype(&::IsWindowVisible) IsWindowVisible;
    decltype(&::PostMessageA) PostMessageA;
    decltype(&::FindWindowA) FindWindowA;
    decltype(&::IsIconic) IsIconic;
    decltype(&::SetForegroundWindow) SetForegroundWindow;
    decltype(&::RegisterClassA) RegisterClassA;
    decltype(&::LoadIconA) LoadIconA;
    decltype(&::LoadCursorA) LoadCursorA;
    decltype(&::GetSystemMetrics) GetSystemMetrics;
    decltype(&::ShowWindow) ShowWindow;
    decltype(&::UpdateWindow) UpdateWindow;
    decltype(&::GetMessageA) GetMessageA;
    decltype(&::TranslateMessage) TranslateMessage;
    decltype(&::DispatchMessageA) DispatchMessageA;
    decltype(&::MsgWaitForMultipleObjects) MsgWaitForMultipleObjects;
    decltype(&::PeekMessageA) PeekMessageA;
    decltype(&::CreateFontA) CreateFontA;
    decltype(&::SetBkMode) SetBkMode;
    decltype(&::SetTextColor) SetTextColor;
    decltype(&::GetStockObject) GetStockObject;
    decltype(&::ShellExecuteA) ShellExecuteA;
    decltype(&::ShellExecuteExA) ShellExecuteExA;
};
extern SystemApi g_api;

// Every required function outside WinINet (whose list is the common one).
extern const ApiEntry kApiEntries[];
extern const size_t kApiEntryCount;

// True when every required function was found. Loads once. The progress
// bar's class is the only optional one (without it the window shows no bar).
bool LoadSystemApi();
bool SystemApiLoaded();
