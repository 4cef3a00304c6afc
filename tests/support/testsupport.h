// Helpers shared by the test programs. They run under Wine (or Windows) and
// drive the real programs: files, processes, windows and loopback HTTP.
#pragma once

#include <windows.h>
#include <tlhelp32.h>
#include <wininet.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace ts {

// A Unix path of the build tree as Wine shows it: the Z: drive.
inline std::string WinPath(const char* unixPath) {
    std::string s = "Z:";
    for (const char* p = unixPath; *p; ++p)
        s += (*p == '/') ? '\\' : *p;
    return s;
}

inline std::string BinDir() {
#ifdef __MINGW32__
    return WinPath(ORVANTA_BIN_DIR);
#else
    return ORVANTA_BIN_DIR;
#endif
}
inline std::string Bin(const char* exe) {
    return BinDir() + "\\" + exe;
}
// A folder on C: of the prefix, for files that tests install and remove.
inline std::string Scratch(const std::string& name) {
    return "C:\\ovtest\\" + name;
}

inline bool Exists(const std::string& p) {
    return GetFileAttributesA(p.c_str()) != INVALID_FILE_ATTRIBUTES;
}
inline bool IsDir(const std::string& p) {
    DWORD a = GetFileAttributesA(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

inline void RemoveTree(const std::string& dir) {
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            if (!strcmp(fd.cFileName, ".") || !strcmp(fd.cFileName, ".."))
                continue;
            std::string p = dir + "\\" + fd.cFileName;
            SetFileAttributesA(p.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(p);
            else
                DeleteFileA(p.c_str());
        } while (FindNextFileA(h, &fd));
        FindClose(h);
    }
    RemoveDirectoryA(dir.c_str());
}

inline void MakeDirs(const std::string& dir) {
    for (size_t i = 3; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '\\')
            CreateDirectoryA(dir.substr(0, i).c_str(), nullptr);
    }
}
inline std::string FreshDir(const std::string& dir) {
    RemoveTree(dir);
    MakeDirs(dir);
    return dir;
}

inline bool WriteFile(const std::string& path, const std::string& data) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    return true;
}
inline std::string ReadFile(const std::string& path) {
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}
inline bool Copy(const std::string& from, const std::string& to) {
    return CopyFileA(from.c_str(), to.c_str(), FALSE) != 0;
}

// Polls until pred() holds or timeoutMs passes; returns the last pred().
inline bool WaitUntil(const std::function<bool()>& pred, DWORD timeoutMs, DWORD stepMs = 50) {
    DWORD start = GetTickCount();
    for (;;) {
        if (pred())
            return true;
        if (GetTickCount() - start >= timeoutMs)
            return pred();
        Sleep(stepMs);
    }
}

// A started process: owns its handle and closes it when it goes out of
// scope, so that a test that ends early leaks no handle into the next one.
// Move-only; the process itself is left running.
struct Proc {
    HANDLE process = nullptr;
    DWORD pid = 0;

    Proc() = default;
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;
    Proc(Proc&& other) noexcept : process(other.process), pid(other.pid) {
        other.process = nullptr;
    }
    Proc& operator=(Proc&& other) noexcept {
        if (this != &other) {
            Close();
            process = other.process;
            pid = other.pid;
            other.process = nullptr;
        }
        return *this;
    }
    ~Proc() {
        Close();
    }
    void Close() {
        if (process)
            CloseHandle(process);
        process = nullptr;
    }
};

// Starts cmdLine (first token the program) in cwd; nullptr cwd inherits.
inline Proc Start(const std::string& cmdLine, const char* cwd = nullptr, DWORD flags = 0) {
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    std::vector<char> buf(cmdLine.begin(), cmdLine.end());
    buf.push_back(0);
    Proc p;
    // Under Wine a start has failed now and then with nothing in the test to
    // explain it (twice in many full runs, the program file untouched): a
    // failed start is tried again twice, and each failure names its error in
    // the test's output. A start that failed created nothing, so a later one
    // does not start the program twice.
    for (int attempt = 1;; attempt++) {
        if (CreateProcessA(nullptr, buf.data(), nullptr, nullptr, FALSE, flags, nullptr, cwd, &si, &pi))
            break;
        fprintf(stderr, "ts::Start: CreateProcessA failed (error %lu, attempt %d): %s\n", GetLastError(),
                attempt, cmdLine.c_str());
        if (attempt == 3)
            return p;
        Sleep(100);
    }
    CloseHandle(pi.hThread);
    p.process = pi.hProcess;
    p.pid = pi.dwProcessId;
    return p;
}

// Waits for the process; returns its exit code, or 0xDEAD when it is still
// running after timeoutMs (it is then terminated).
inline DWORD Finish(Proc& p, DWORD timeoutMs) {
    if (!p.process)
        return 0xBAD;
    DWORD code = 0xDEAD;
    if (WaitForSingleObject(p.process, timeoutMs) == WAIT_OBJECT_0)
        GetExitCodeProcess(p.process, &code);
    else
        TerminateProcess(p.process, 0xDEAD);
    p.Close();
    return code;
}

// Runs to the end; elapsedMs receives the wall time.
inline DWORD Run(const std::string& cmdLine, const char* cwd, DWORD timeoutMs, DWORD* elapsedMs = nullptr) {
    DWORD t0 = GetTickCount();
    Proc p = Start(cmdLine, cwd);
    DWORD code = Finish(p, timeoutMs);
    if (elapsedMs)
        *elapsedMs = GetTickCount() - t0;
    return code;
}

inline std::vector<DWORD> PidsByName(const char* exe) {
    std::vector<DWORD> pids;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return pids;
    PROCESSENTRY32 pe;
    pe.dwSize = sizeof pe;
    if (Process32First(snap, &pe)) {
        do {
            if (!_stricmp(pe.szExeFile, exe))
                pids.push_back(pe.th32ProcessID);
        } while (Process32Next(snap, &pe));
    }
    CloseHandle(snap);
    return pids;
}
inline void KillByName(const char* exe) {
    for (DWORD pid : PidsByName(exe)) {
        HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
        if (h) {
            TerminateProcess(h, 0xDEAD);
            WaitForSingleObject(h, 2000);
            CloseHandle(h);
        }
    }
}
inline bool Alive(DWORD pid) {
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
    if (!h)
        return false;
    DWORD code = 0;
    BOOL ok = GetExitCodeProcess(h, &code);
    CloseHandle(h);
    return ok && code == STILL_ACTIVE;
}

struct Window {
    HWND hwnd = nullptr;
    DWORD pid = 0;
    std::string cls, title;
};
inline std::vector<Window> TopWindows() {
    std::vector<Window> v;
    EnumWindows(
        [](HWND h, LPARAM lp) -> BOOL {
            Window w;
            w.hwnd = h;
            GetWindowThreadProcessId(h, &w.pid);
            char buf[512] = {};
            GetClassNameA(h, buf, sizeof buf);
            w.cls = buf;
            buf[0] = 0;
            GetWindowTextA(h, buf, sizeof buf);
            w.title = buf;
            reinterpret_cast<std::vector<Window>*>(lp)->push_back(w);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&v));
    return v;
}
inline HWND FindTop(const char* cls, DWORD pid = 0) {
    for (const Window& w : TopWindows())
        if (w.cls == cls && (pid == 0 || w.pid == pid))
            return w.hwnd;
    return nullptr;
}

// Another process's control answers a sent message only when its window
// thread pumps; while that thread is busy (hiding its window under Wine
// takes seconds) a plain SendMessage would stall the watcher with it.
inline bool AskWindow(HWND w, UINT msg, WPARAM wp, LPARAM lp, LRESULT* answer) {
    DWORD_PTR r = 0;
    if (!SendMessageTimeoutA(w, msg, wp, lp, SMTO_ABORTIFHUNG | SMTO_BLOCK, 100, &r))
        return false;
    *answer = (LRESULT)r;
    return true;
}

// --- The Linux side of Wine ---------------------------------------------
// Under Wine every Windows path maps to a Linux path, and a Linux program
// started with CreateProcessA runs as a Linux process (Wine hands back no
// process handle for it). The real-browser tests reach Chromium's X windows
// and processes this way; on Windows there is no Linux side.

inline bool OnWine() {
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

// The Linux path that Wine maps winPath to; "" on Windows.
inline std::string LinuxPath(const std::string& winPath) {
    typedef char*(CDECL * UnixFileName)(LPCWSTR);
    UnixFileName toUnix =
        (UnixFileName)(void*)GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name");
    wchar_t wide[MAX_PATH * 2];
    if (!toUnix || !MultiByteToWideChar(CP_ACP, 0, winPath.c_str(), -1, wide, MAX_PATH * 2))
        return std::string();
    char* unix = toUnix(wide);
    if (!unix)
        return std::string();
    std::string path = unix;
    HeapFree(GetProcessHeap(), 0, unix);
    return path;
}

// Runs a /bin/sh script on the Linux side; output receives what it printed
// (stdout and stderr). False when it did not end within timeoutMs. With no
// process handle to wait on, its end is the output file, which the script
// moves into place last.
inline bool LinuxShell(const std::string& script, std::string* output = nullptr, DWORD timeoutMs = 30000) {
    static LONG s_runs = 0;
    std::string dir = Scratch("linux-shell");
    MakeDirs(dir);
    std::string name = dir + "\\" + std::to_string(GetCurrentProcessId()) + "-" +
                       std::to_string(InterlockedIncrement(&s_runs));
    std::string out = LinuxPath(name + ".out");
    std::string scriptFile = LinuxPath(name + ".sh");
    if (out.empty() || scriptFile.empty())
        return false;
    // The script lives in a file: nothing in it needs quoting for a command
    // line, and no process's command line carries the patterns it looks for.
    WriteFile(name + ".sh",
              "( " + script + "\n) >'" + out + ".part' 2>&1\nmv -f '" + out + ".part' '" + out + "'\n");
    Proc sh = Start("Z:\\bin\\sh \"" + scriptFile + "\"");
    bool ended = WaitUntil([&] { return Exists(name + ".out"); }, timeoutMs, 20);
    if (output)
        *output = ReadFile(name + ".out");
    DeleteFileA((name + ".sh").c_str());
    DeleteFileA((name + ".out").c_str());
    return ended;
}

// Plain HTTP GET on loopback (the update service's control channel).
inline bool HttpGet(const std::string& url, std::string* body = nullptr, DWORD* status = nullptr) {
    HINTERNET net = InternetOpenA("ovtest", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    if (!net)
        return false;
    HINTERNET u = InternetOpenUrlA(net, url.c_str(), nullptr, 0,
                                   INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE, 0);
    if (!u) {
        InternetCloseHandle(net);
        return false;
    }
    if (status) {
        DWORD len = sizeof(DWORD);
        *status = 0;
        HttpQueryInfoA(u, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, status, &len, nullptr);
    }
    std::string s;
    char buf[4096];
    DWORD n = 0;
    while (InternetReadFile(u, buf, sizeof buf, &n) && n > 0)
        s.append(buf, n);
    if (body)
        *body = s;
    InternetCloseHandle(u);
    InternetCloseHandle(net);
    return true;
}

// RFC 3986 percent-encoding (unreserved characters kept), for query values.
inline std::string PercentEncode(const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += (char)c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Lines of a text file written by a stand-in, CR LF or LF.
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> v;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            if (!cur.empty() && cur.back() == '\r')
                cur.pop_back();
            v.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        v.push_back(cur);
    return v;
}

// ---------------------------------------------------------------------------
// Screenshot of a window, as PNG through GDI+
// ---------------------------------------------------------------------------

typedef int(WINAPI* GdipStartupFn)(ULONG_PTR*, const void*, void*);
typedef int(WINAPI* GdipFromHbitmapFn)(HBITMAP, HPALETTE, void**);
typedef int(WINAPI* GdipSaveFn)(void*, const WCHAR*, const CLSID*, const void*);
typedef int(WINAPI* GdipDisposeFn)(void*);

// GetProcAddress as the function type it is, by way of the generic function
// pointer type that any function pointer may be cast to and back.
template <class Fn> Fn ProcAddress(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Reads the window's rectangle from the screen, so it works for a window
// of another process.
inline bool SavePng(HWND w, const std::string& path) {
    struct {
        UINT32 version = 1;
        void* callback = NULL;
        BOOL noThread = FALSE, noCodecs = FALSE;
    } input;
    HMODULE gdip = LoadLibraryA("gdiplus.dll");
    if (!gdip)
        return false;
    auto startup = ProcAddress<GdipStartupFn>(gdip, "GdiplusStartup");
    auto fromBitmap = ProcAddress<GdipFromHbitmapFn>(gdip, "GdipCreateBitmapFromHBITMAP");
    auto save = ProcAddress<GdipSaveFn>(gdip, "GdipSaveImageToFile");
    auto dispose = ProcAddress<GdipDisposeFn>(gdip, "GdipDisposeImage");
    ULONG_PTR token = 0;
    if (!startup || !fromBitmap || !save || !dispose || startup(&token, &input, NULL) != 0)
        return false;
    RECT r;
    GetWindowRect(w, &r);
    int cx = r.right - r.left, cy = r.bottom - r.top;
    HDC screen = GetDC(NULL);
    HDC mem = CreateCompatibleDC(screen);
    HBITMAP bmp = CreateCompatibleBitmap(screen, cx, cy);
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, cx, cy, screen, r.left, r.top, SRCCOPY);
    SelectObject(mem, old);
    const CLSID png = {0x557cf406, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
    void* image = NULL;
    WCHAR wpath[MAX_PATH];
    MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wpath, MAX_PATH);
    bool ok = fromBitmap(bmp, NULL, &image) == 0 && save(image, wpath, &png, NULL) == 0;
    if (image)
        dispose(image);
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(NULL, screen);
    return ok && Exists(path);
}

} // namespace ts
