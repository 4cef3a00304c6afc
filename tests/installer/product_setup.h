// What the product installer leaves outside its folder (the per-machine
// uninstall entry and the shared shortcuts), and the installed state as a
// whole, for the installer tests.
#pragma once

#include <shlobj.h>

#include "testsupport.h"

namespace ps {

inline constexpr char kUninstKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\OrvantaPro";
inline constexpr char kLinkName[] = "Orvanta Pro.lnk";

inline std::string ShellFolder(int csidl) {
    char buf[MAX_PATH] = {};
    SHGetFolderPathA(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buf);
    return buf;
}
inline std::vector<std::string> Links() {
    return {ShellFolder(CSIDL_COMMON_PROGRAMS) + "\\" + kLinkName,
            ShellFolder(CSIDL_COMMON_DESKTOPDIRECTORY) + "\\" + kLinkName};
}

inline HKEY OpenKey(REGSAM view) {
    HKEY k;
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, kUninstKey, 0, KEY_READ | view, &k) == ERROR_SUCCESS ? k
                                                                                                  : nullptr;
}
inline bool KeyExists(REGSAM view) {
    HKEY k = OpenKey(view);
    if (k)
        RegCloseKey(k);
    return k != nullptr;
}
// The value as text: strings as they are, DWORDs in decimal; "<missing>"
// when absent, so that one table of expectations holds both kinds.
inline std::string RegValue(const char* name) {
    HKEY k = OpenKey(KEY_WOW64_64KEY);
    if (!k)
        return "<missing>";
    BYTE buf[1024] = {};
    DWORD size = sizeof buf - 1, type = 0;
    LONG rc = RegQueryValueExA(k, name, nullptr, &type, buf, &size);
    RegCloseKey(k);
    if (rc != ERROR_SUCCESS)
        return "<missing>";
    if (type == REG_DWORD)
        return std::to_string(*reinterpret_cast<DWORD*>(buf));
    return reinterpret_cast<char*>(buf);
}

// Removes the per-machine registration, so that a case starts with no
// installation registered (the installer refuses a silent install into
// another folder than a registered one).
inline void RemoveRegistration() {
    RegDeleteKeyExA(HKEY_LOCAL_MACHINE, kUninstKey, KEY_WOW64_64KEY, 0);
}

// What a test's install left: the folder, the shared shortcuts and the
// registration.
inline void RemoveInstall(const std::string& dir) {
    ts::RemoveTree(dir);
    for (const std::string& lnk : Links())
        DeleteFileA(lnk.c_str());
    RemoveRegistration();
}

// The installed state that an install may change: every file of the install
// folder and the two shortcuts (name and bytes), and every value of the
// uninstall entry (name, type and data).
inline std::vector<std::string> InstalledState(const std::string& dir) {
    std::vector<std::string> state;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                state.push_back(std::string("file ") + fd.cFileName + " " +
                                ts::ReadFile(dir + "\\" + fd.cFileName));
        } while (FindNextFileA(h, &fd));
        FindClose(h);
    }
    for (const std::string& lnk : Links())
        state.push_back("link " + lnk + " " + (ts::Exists(lnk) ? ts::ReadFile(lnk) : "<missing>"));
    HKEY k = OpenKey(KEY_WOW64_64KEY);
    if (!k) {
        state.push_back("no uninstall entry");
        return state;
    }
    for (DWORD i = 0;; ++i) {
        char name[256];
        BYTE data[2048];
        DWORD nameLen = sizeof name, dataLen = sizeof data, type = 0;
        if (RegEnumValueA(k, i, name, &nameLen, nullptr, &type, data, &dataLen) != ERROR_SUCCESS)
            break;
        state.push_back("value " + std::string(name, nameLen) + " type " + std::to_string(type) + " " +
                        std::string(reinterpret_cast<char*>(data), dataLen));
    }
    RegCloseKey(k);
    return state;
}

} // namespace ps
