// Small pieces shared by the stand-in programs and by tests/support/standins.h:
// command-line splitting (the Microsoft C runtime rules), the stand-ins' own
// folder and name, record appending, key=value configuration files.
// Header-only, no dependency on the test support.
#pragma once

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace standin {

// Splits a command line the way the Microsoft C runtime builds argv:
// the program name ends at the first blank (or the closing quote, no escapes);
// in arguments 2n backslashes + quote give n backslashes and toggle quoting,
// 2n+1 backslashes + quote give n backslashes and a literal quote, "" inside
// a quoted part is a literal quote, other backslashes are literal.
inline std::vector<std::string> SplitArgs(const std::string& cmd) {
    std::vector<std::string> args;
    size_t i = 0, n = cmd.size();
    // Program name.
    std::string prog;
    if (i < n && cmd[i] == '"') {
        ++i;
        while (i < n && cmd[i] != '"')
            prog += cmd[i++];
        if (i < n)
            ++i;
    } else {
        while (i < n && cmd[i] != ' ' && cmd[i] != '\t')
            prog += cmd[i++];
    }
    args.push_back(prog);
    for (;;) {
        while (i < n && (cmd[i] == ' ' || cmd[i] == '\t'))
            ++i;
        if (i >= n)
            break;
        std::string arg;
        bool inQuote = false;
        while (i < n) {
            char c = cmd[i];
            if (!inQuote && (c == ' ' || c == '\t'))
                break;
            if (c == '\\') {
                size_t bs = 0;
                while (i < n && cmd[i] == '\\') {
                    ++bs;
                    ++i;
                }
                if (i < n && cmd[i] == '"') {
                    arg.append(bs / 2, '\\');
                    if (bs % 2) {
                        arg += '"';
                        ++i;
                    }
                    // even: the quote is handled by the next round
                } else {
                    arg.append(bs, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (inQuote && i + 1 < n && cmd[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                    continue;
                }
                inQuote = !inQuote;
                ++i;
                continue;
            }
            arg += c;
            ++i;
        }
        args.push_back(arg);
    }
    return args;
}

// The value of "--name=value" (or "--name value") among args[1..];
// false when the switch is absent.
inline bool SwitchValue(const std::vector<std::string>& args, const std::string& name, std::string* value) {
    for (size_t k = 1; k < args.size(); ++k) {
        const std::string& a = args[k];
        if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '=') {
            if (value)
                *value = a.substr(name.size() + 1);
            return true;
        }
        if (a == name) {
            if (value)
                *value = (k + 1 < args.size()) ? args[k + 1] : std::string();
            return true;
        }
    }
    return false;
}

inline std::string WideToUtf8(const wchar_t* w) {
    int len = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (len <= 1)
        return std::string();
    std::string s(len - 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, &s[0], len, nullptr, nullptr);
    return s;
}
inline std::wstring Utf8ToWide(const std::string& s) {
    if (s.empty())
        return std::wstring();
    int len = MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), nullptr, 0);
    std::wstring w(len, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), &w[0], len);
    return w;
}

// This process's arguments, from the wide command line, as UTF-8.
inline std::vector<std::string> OwnArgs() {
    return SplitArgs(WideToUtf8(GetCommandLineW()));
}

inline std::string ExePath() {
    char buf[MAX_PATH * 2] = {};
    GetModuleFileNameA(nullptr, buf, sizeof buf - 1);
    return buf;
}
// Folder of the running exe, without trailing backslash.
inline std::string ExeDir() {
    std::string p = ExePath();
    size_t k = p.find_last_of("\\/");
    return k == std::string::npos ? std::string(".") : p.substr(0, k);
}
// File name of the running exe without its extension ("updater" for updater.exe).
inline std::string ExeBaseName() {
    std::string p = ExePath();
    size_t k = p.find_last_of("\\/");
    std::string name = k == std::string::npos ? p : p.substr(k + 1);
    size_t dot = name.find_last_of('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// Appends text to path as one write, holding the file exclusively so that
// records of processes started at the same time do not interleave.
inline bool AppendRecord(const std::string& path, const std::string& text) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        HANDLE h =
            CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD e = GetLastError();
            if (e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED || e == ERROR_LOCK_VIOLATION) {
                Sleep(10);
                continue;
            }
            return false;
        }
        SetFilePointer(h, 0, nullptr, FILE_END);
        DWORD written = 0;
        BOOL ok = WriteFile(h, text.data(), (DWORD)text.size(), &written, nullptr);
        CloseHandle(h);
        return ok && written == text.size();
    }
    return false;
}

// key=value lines (blanks around both trimmed, '#' comments); missing file: empty.
inline std::map<std::string, std::string> ReadConfig(const std::string& path) {
    std::map<std::string, std::string> m;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return m;
    char line[1024];
    auto trim = [](std::string s) {
        size_t a = s.find_first_not_of(" \t\r\n");
        size_t b = s.find_last_not_of(" \t\r\n");
        return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    };
    while (fgets(line, sizeof line, f)) {
        std::string s = trim(line);
        if (s.empty() || s[0] == '#')
            continue;
        size_t eq = s.find('=');
        if (eq == std::string::npos)
            continue;
        m[trim(s.substr(0, eq))] = trim(s.substr(eq + 1));
    }
    fclose(f);
    return m;
}
inline long ConfigInt(const std::map<std::string, std::string>& m, const char* key, long def) {
    auto it = m.find(key);
    if (it == m.end() || it->second.empty())
        return def;
    return strtol(it->second.c_str(), nullptr, 10);
}

// Creates the thread's message queue and lets it go idle once, so that
// WaitForInputIdle (ShellExecute, launchers) does not wait for nothing.
inline void SignalIdle() {
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
}

} // namespace standin
