// Helpers for the stand-in programs of tests/standins (built into build/bin):
//
//   window_standin.exe  --class "X" --title "Y" --state visible|hidden|minimized [--delay MS] [--hang]
//   engine_standin.exe  installed as core-engine.exe; records its start in engine-record.txt,
//                       serves 127.0.0.1:4567 (engine-config.txt: delay=MS)
//   browser_standin.exe installed as msedge.exe / chrome.exe; records in browser-record.txt,
//                       shows a Chrome_WidgetWin_1 window titled from the --app="URL" page
//                       (browser-config.txt: hang=1 stops its message loop once shown)
//   recorder.exe        installed under any name; records in <name>.record.txt
//                       (<name>.config.txt: stay=MS|-1, exit=N)
//
// Every record is a group of lines ended by a "--" line; ReadRecords splits them.
#pragma once

#include "testsupport.h"
#include "../standins/standin_common.h"

#include <string>
#include <vector>

namespace ts {

// One start of a stand-in, as it recorded it.
struct Record {
    std::vector<std::string> lines; // every line of the record, without the "--"
    std::string cmdLine;            // line 1: GetCommandLineA()
    std::string cwd;                // engine and recorder: the current directory ("" for the browser)
    DWORD pid = 0;                  // browser and recorder: "pid=N"
    bool hasStartup = false;        // engine: "show=N flags=N"
    unsigned show = 0;              // STARTUPINFO.wShowWindow
    unsigned long flags = 0;        // STARTUPINFO.dwFlags

    // The command line split as the C runtime does (args[0] the program).
    std::vector<std::string> Args() const {
        return standin::SplitArgs(cmdLine);
    }
    // Value of "--name=value" / "--name value"; false when absent.
    bool Switch(const std::string& name, std::string* value = nullptr) const {
        return standin::SwitchValue(Args(), name, value);
    }
    // Started hidden: STARTF_USESHOWWINDOW with SW_HIDE.
    bool StartedHidden() const {
        return hasStartup && (flags & STARTF_USESHOWWINDOW) && show == SW_HIDE;
    }
};

inline std::vector<Record> ReadRecords(const std::string& path) {
    std::vector<Record> out;
    Record cur;
    for (const std::string& line : Lines(ReadFile(path))) {
        if (line == "--") {
            out.push_back(cur);
            cur = Record();
            continue;
        }
        if (cur.lines.empty()) {
            cur.cmdLine = line;
        } else if (line.compare(0, 4, "pid=") == 0) {
            cur.pid = strtoul(line.c_str() + 4, nullptr, 10);
        } else if (line.compare(0, 5, "show=") == 0) {
            unsigned show = 0;
            unsigned long flags = 0;
            if (sscanf(line.c_str(), "show=%u flags=%lu", &show, &flags) == 2) {
                cur.hasStartup = true;
                cur.show = show;
                cur.flags = flags;
            }
        } else if (cur.lines.size() == 1) {
            cur.cwd = line;
        }
        cur.lines.push_back(line);
    }
    return out; // a record still being written (no "--" yet) is left out
}

// The folder part of a Windows path.
inline std::string DirOf(const std::string& path) {
    size_t k = path.find_last_of("\\/");
    return k == std::string::npos ? std::string(".") : path.substr(0, k);
}

// Terminates a process by id (a stand-in whose pid a record gave); true when
// it is gone afterwards. Only for a process known to run still (e.g. a
// recorder with stay=-1): once a process has ended its pid can be reused.
inline bool KillPid(DWORD pid) {
    if (!pid)
        return false;
    HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (!h)
        return true;
    TerminateProcess(h, 0xDEAD);
    bool gone = WaitForSingleObject(h, 5000) == WAIT_OBJECT_0;
    CloseHandle(h);
    return gone;
}
// Terminates a started process and closes its handle.
inline void KillProc(Proc& p) {
    if (!p.process)
        return;
    TerminateProcess(p.process, 0xDEAD);
    WaitForSingleObject(p.process, 5000);
    p.Close();
}

// --- engine --------------------------------------------------------------

inline const char* EngineBase() {
    return "http://127.0.0.1:4567";
}

// Copies the engine stand-in as dir\core-engine.exe; with delayMs > 0 writes
// engine-config.txt (otherwise removes it). Returns the exe path.
inline std::string InstallEngine(const std::string& dir, long delayMs = 0) {
    MakeDirs(dir);
    std::string exe = dir + "\\core-engine.exe";
    Copy(Bin("engine_standin.exe"), exe);
    if (delayMs > 0)
        WriteFile(dir + "\\engine-config.txt", "delay=" + std::to_string(delayMs) + "\r\n");
    else
        DeleteFileA((dir + "\\engine-config.txt").c_str());
    return exe;
}
inline std::string EngineRecordPath(const std::string& dir) {
    return dir + "\\engine-record.txt";
}
// One line per request the engine answered: "<method> <target> <status>".
inline std::string EngineRequestsPath(const std::string& dir) {
    return dir + "\\engine-requests.txt";
}

// True when something answers http://127.0.0.1:4567/health (the engine, or a stray one).
inline bool EngineAnswers() {
    DWORD status = 0;
    return HttpGet(std::string(EngineBase()) + "/health", nullptr, &status) && status == 200;
}

// --- browser -------------------------------------------------------------

// Installs the browser stand-in under baseDir as the Edge or Chrome exe:
//   "edge"   -> baseDir\Microsoft\Edge\Application\msedge.exe
//   "chrome" -> baseDir\Google\Chrome\Application\chrome.exe
// Returns the exe path ("" for an unknown kind or a failed copy). Its records
// go to browser-record.txt in the same folder (BrowserRecordPath).
inline std::string InstallBrowser(const std::string& baseDir, const std::string& kind) {
    std::string dir, exe;
    if (kind == "edge") {
        dir = baseDir + "\\Microsoft\\Edge\\Application";
        exe = dir + "\\msedge.exe";
    } else if (kind == "chrome") {
        dir = baseDir + "\\Google\\Chrome\\Application";
        exe = dir + "\\chrome.exe";
    } else {
        return std::string();
    }
    MakeDirs(dir);
    return Copy(Bin("browser_standin.exe"), exe) ? exe : std::string();
}
inline std::string BrowserRecordPath(const std::string& browserExe) {
    return DirOf(browserExe) + "\\browser-record.txt";
}

// The app window: a visible Chrome_WidgetWin_1 window of a running browser
// stand-in (by its exe name) whose title names the product; NULL when none.
inline HWND FindAppWindow(const char* browserExeName = "msedge.exe") {
    for (DWORD pid : PidsByName(browserExeName)) {
        HWND w = FindTop("Chrome_WidgetWin_1", pid);
        char title[256] = {};
        if (w && IsWindowVisible(w) && GetWindowTextA(w, title, sizeof title) && strstr(title, "Orvanta Pro"))
            return w;
    }
    return NULL;
}

// --- real browser: Debian's Chromium through tests/standins/chromium_shim.sh
// Wine runs the shim as a Linux process: the launcher gets no process handle
// and cannot see Chromium's X windows. Everything about Chromium is read on
// the Linux side (LinuxShell).

inline bool ChromiumAvailable() {
    return OnWine() && Exists("Z:\\usr\\bin\\chromium");
}

// Installs the shim under baseDir as the Chrome exe (the per-user candidate
// when baseDir is the data root). Wine marks a copied ".exe" executable.
inline std::string InstallChromiumShim(const std::string& baseDir) {
    std::string dir = baseDir + "\\Google\\Chrome\\Application";
    MakeDirs(dir);
    std::string exe = dir + "\\chrome.exe";
    if (!Copy(WinPath(ORVANTA_SOURCE_DIR "/tests/standins/chromium_shim.sh"), exe))
        return std::string();
    return exe;
}

// A viewable top-level X window whose WM_CLASS class is the launcher's
// "--class".
struct XWindow {
    std::string id, title, instance, cls;
};

// Viewable X windows of class "OrvantaPro" (xwininfo: `0x200002 "title":
// ("instance" "OrvantaPro")  1440x900+10+10  +10+10`).
inline std::vector<XWindow> ChromiumWindows() {
    std::string out;
    LinuxShell("xwininfo -root -children | grep '\"OrvantaPro\")' | while read -r id rest; do\n"
               "  xwininfo -id \"$id\" | grep -q 'Map State: IsViewable' && echo \"$id $rest\"\n"
               "done",
               &out);
    std::vector<XWindow> windows;
    for (const std::string& line : Lines(out)) {
        size_t nameAt = line.find(" \"");
        size_t nameEnd = line.rfind("\": (\"");
        size_t clsEnd = line.rfind("\")");
        if (nameAt == std::string::npos || nameEnd == std::string::npos || clsEnd == std::string::npos ||
            nameEnd <= nameAt)
            continue;
        XWindow w;
        w.id = line.substr(0, nameAt);
        w.title = line.substr(nameAt + 2, nameEnd - nameAt - 2);
        std::string classes = line.substr(nameEnd + 5, clsEnd - nameEnd - 5); // inst" "class
        size_t split = classes.find("\" \"");
        if (split == std::string::npos)
            continue;
        w.instance = classes.substr(0, split);
        w.cls = classes.substr(split + 3);
        windows.push_back(w);
    }
    return windows;
}

// Every Chromium process of the tests' profiles (all under C:\ovtest) ends.
inline void KillChromium() {
    std::string root = LinuxPath(Scratch(""));
    if (root.empty())
        return;
    LinuxShell("root=$(readlink -f '" + root +
               "')\n"
               "pkill -KILL -f -- \"--user-data-dir=$root/\"\n"
               "for i in $(seq 1 100); do pgrep -f -- \"--user-data-dir=$root/\" >/dev/null || break; sleep "
               "0.05; done");
}

// Saves a PNG of an X window (a Chromium window the Win32 side cannot see).
inline bool SaveXWindowPng(const std::string& id, const std::string& pngPath) {
    std::string out;
    LinuxShell("xwd -silent -id " + id + " | /usr/bin/convert xwd:- 'png:" + LinuxPath(pngPath) +
                   "' && echo saved",
               &out);
    return out.find("saved") != std::string::npos && Exists(pngPath);
}

// --- recorder ------------------------------------------------------------

// Copies recorder.exe as dir\exeName (e.g. "updater.exe"); writes
// <base>.config.txt when stayMs or exitCode differ from 0 (otherwise removes
// it). Returns the exe path.
inline std::string InstallRecorder(const std::string& dir, const std::string& exeName, long stayMs = 0,
                                   int exitCode = 0) {
    MakeDirs(dir);
    std::string exe = dir + "\\" + exeName;
    Copy(Bin("recorder.exe"), exe);
    std::string base = exeName.substr(0, exeName.find_last_of('.'));
    std::string cfg = dir + "\\" + base + ".config.txt";
    if (stayMs != 0 || exitCode != 0)
        WriteFile(cfg, "stay=" + std::to_string(stayMs) + "\r\nexit=" + std::to_string(exitCode) + "\r\n");
    else
        DeleteFileA(cfg.c_str());
    return exe;
}
// "<dir>\<base>.record.txt" of a recorder copy.
inline std::string RecorderRecordPath(const std::string& exePath) {
    std::string dir = DirOf(exePath);
    std::string name = exePath.substr(dir.size() + 1);
    return dir + "\\" + name.substr(0, name.find_last_of('.')) + ".record.txt";
}

// --- default handler of http:// URLs ----------------------------------------
//
// Wine 8 resolves ShellExecute("open", "http://...") through
// HKCR\http\shell\open\command, i.e. HKLM\Software\Classes\http (the fresh
// prefix has winebrowser.exe there); it does not read HKCU\Software\Classes.
// Windows prefers HKCU\Software\Classes, so both are set. The previous state
// is kept under HKCU\Software\OrvantaTestBench\HttpHandler until
// UnregisterHttpHandler, so a test process that died can be cleaned up by
// the next one. Tests that use this hold the CTest lock "http_handler".

namespace detail {
inline const char* HandlerBackupKey() {
    return "Software\\OrvantaTestBench\\HttpHandler";
}

inline bool RegGetString(HKEY root, const std::string& key, const char* name, std::string* value) {
    HKEY k;
    if (RegOpenKeyExA(root, key.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS)
        return false;
    char buf[2048] = {};
    DWORD type = 0, len = sizeof buf - 1;
    LONG r = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &len);
    RegCloseKey(k);
    if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    *value = buf;
    return true;
}
inline bool RegSetString(HKEY root, const std::string& key, const char* name, const std::string& value) {
    HKEY k;
    if (RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr) !=
        ERROR_SUCCESS)
        return false;
    LONG r = RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>(value.size() + 1));
    RegCloseKey(k);
    return r == ERROR_SUCCESS;
}
inline bool RegKeyExists(HKEY root, const std::string& key) {
    HKEY k;
    if (RegOpenKeyExA(root, key.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS)
        return false;
    RegCloseKey(k);
    return true;
}
inline void RegDeleteValueOf(HKEY root, const std::string& key, const char* name) {
    HKEY k;
    if (RegOpenKeyExA(root, key.c_str(), 0, KEY_SET_VALUE, &k) == ERROR_SUCCESS) {
        RegDeleteValueA(k, name);
        RegCloseKey(k);
    }
}
struct HandlerRoot {
    HKEY root;
    const char* tag;
};
inline std::vector<HandlerRoot> HandlerRoots() {
    return {{HKEY_LOCAL_MACHINE, "hklm"}, {HKEY_CURRENT_USER, "hkcu"}};
}
} // namespace detail

// The command the prefix runs for scheme:// URLs (what ShellExecute uses), or "".
inline std::string HttpHandlerCommand(const std::string& scheme = "http") {
    std::string v;
    detail::RegGetString(HKEY_CLASSES_ROOT, scheme + "\\shell\\open\\command", nullptr, &v);
    return v;
}

// Makes `"exePath" "%1"` the handler of scheme:// URLs; true when HKCR shows it.
inline bool RegisterHttpHandler(const std::string& exePath, const std::string& scheme = "http") {
    using namespace detail;
    const std::string classKey = "Software\\Classes\\" + scheme;
    const std::string cmdKey = classKey + "\\shell\\open\\command";
    const std::string backup = std::string(HandlerBackupKey()) + "\\" + scheme;
    if (!RegKeyExists(HKEY_CURRENT_USER, backup)) { // keep the oldest state on a second call
        for (const HandlerRoot& r : HandlerRoots()) {
            std::string prev;
            bool hadKey = RegKeyExists(r.root, classKey);
            bool hadCmd = RegGetString(r.root, cmdKey, nullptr, &prev);
            RegSetString(HKEY_CURRENT_USER, backup, (std::string(r.tag) + "_state").c_str(),
                         !hadKey ? "nokey" : (hadCmd ? "value" : "novalue"));
            RegSetString(HKEY_CURRENT_USER, backup, (std::string(r.tag) + "_value").c_str(), prev);
        }
    }
    const std::string cmd = "\"" + exePath + "\" \"%1\"";
    bool ok = true;
    for (const HandlerRoot& r : HandlerRoots()) {
        bool created = !RegKeyExists(r.root, classKey);
        ok = RegSetString(r.root, cmdKey, nullptr, cmd) && ok;
        if (created) // a protocol class needs "URL Protocol" to count as one
            RegSetString(r.root, classKey, "URL Protocol", "");
    }
    return ok && HttpHandlerCommand(scheme) == cmd;
}

// Puts back what RegisterHttpHandler replaced; without a backup it leaves
// the association alone. True when nothing was left to restore or the
// restore worked.
inline bool UnregisterHttpHandler(const std::string& scheme = "http") {
    using namespace detail;
    const std::string classKey = "Software\\Classes\\" + scheme;
    const std::string cmdKey = classKey + "\\shell\\open\\command";
    const std::string backup = std::string(HandlerBackupKey()) + "\\" + scheme;
    if (!RegKeyExists(HKEY_CURRENT_USER, backup))
        return true;
    bool ok = true;
    for (const HandlerRoot& r : HandlerRoots()) {
        std::string state, prev;
        RegGetString(HKEY_CURRENT_USER, backup, (std::string(r.tag) + "_state").c_str(), &state);
        RegGetString(HKEY_CURRENT_USER, backup, (std::string(r.tag) + "_value").c_str(), &prev);
        if (state == "nokey") {
            LONG e = RegDeleteTreeA(r.root, classKey.c_str());
            if (e == ERROR_SUCCESS || e == ERROR_FILE_NOT_FOUND)
                RegDeleteKeyA(r.root, classKey.c_str());
        } else if (state == "value") {
            ok = RegSetString(r.root, cmdKey, nullptr, prev) && ok;
        } else if (state == "novalue") {
            RegDeleteValueOf(r.root, cmdKey, nullptr);
        }
    }
    RegDeleteTreeA(HKEY_CURRENT_USER, backup.c_str());
    RegDeleteKeyA(HKEY_CURRENT_USER, backup.c_str());
    // The parents go only when empty (RegDeleteKey fails on a key with subkeys).
    RegDeleteKeyA(HKEY_CURRENT_USER, HandlerBackupKey());
    RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\OrvantaTestBench");
    return ok;
}

// Registers on construction, restores on destruction (also when an ASSERT
// leaves the test early).
class ScopedHttpHandler {
  public:
    explicit ScopedHttpHandler(const std::string& exePath, const std::string& scheme = "http")
        : scheme_(scheme), ok_(RegisterHttpHandler(exePath, scheme)) {}
    ~ScopedHttpHandler() {
        UnregisterHttpHandler(scheme_);
    }
    ScopedHttpHandler(const ScopedHttpHandler&) = delete;
    ScopedHttpHandler& operator=(const ScopedHttpHandler&) = delete;
    bool ok() const {
        return ok_;
    }

  private:
    std::string scheme_;
    bool ok_;
};

} // namespace ts
