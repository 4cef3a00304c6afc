// The main job: the whole desktop flow as a user meets it, with a timeline.
//
// Release 1.3.0 is installed by its real installer into
// "C:\Program Files\Orvanta Pro", release 1.3.1 (written by the release
// command) is served from its release folder by nginx over HTTPS, with the
// project's site configuration, and the
// installed launcher is started the way a double-click starts it. Everything
// the start sets off is followed from outside by polling processes and
// windows: the hand-over to the updater, its relocation, the progress window
// and its texts, the install, the new launcher, engine and browser, and the
// app window (in Debian's Chromium where this machine has it, else in the
// browser stand-in). Each step is printed with its time since the launcher's start;
// PNG screenshots of the progress window during the download and of the app
// window at the end are saved next to the timeline. For the first, nginx
// paces the download after its first 16 KiB (limit_rate_after, limit_rate:
// tests/service/CMakeLists.txt), so the window stays in the middle of the
// download for a while, and the picture is taken once the window shows that.
//
// ORVANTA_FLOW_HOLD_MS in the environment keeps the app open that long
// before cleaning up, for a person watching on a real display.
// Exit code 0 when the update was applied and the app window opened.
#include <windows.h>
#include <commctrl.h>

#include <map>
#include <set>

#include "standins.h"
#include "testsupport.h"

namespace {

const std::string kInstallDir = "C:\\Program Files\\Orvanta Pro";
const char kSetupName[] = "OrvantaPro-Setup-v1.3.1.exe";
const char kProductTitle[] = "Orvanta Pro - Garment Wholesale & Retail Enterprise ERP";
const char kProgressClass[] = "OVUpdaterWndClass";
const int kProgressBarId = 1001;
const int kStatusId = 1002;
// Between the announcement (20) and the end of the download (85).
const int kMidBarLow = 40;
const int kMidBarHigh = 85;
const DWORD kFlowTimeoutMs = 120000;

// ---------------------------------------------------------------------------
// Timeline
// ---------------------------------------------------------------------------

// Everything printed is kept for the report file as well. Processes and
// the window are watched from two threads, so lines are added under a lock.
struct Timeline {
    DWORD t0 = GetTickCount();
    std::string text;
    CRITICAL_SECTION lock;

    Timeline() {
        InitializeCriticalSection(&lock);
    }
    ~Timeline() {
        DeleteCriticalSection(&lock);
    }
    void Print(const std::string& line) {
        EnterCriticalSection(&lock);
        text += line;
        fputs(line.c_str(), stdout);
        fflush(stdout);
        LeaveCriticalSection(&lock);
    }
    void Add(const std::string& what) {
        char line[600];
        snprintf(line, sizeof line, "%+8.2f s  %s\n", ((LONG)(GetTickCount() - t0)) / 1000.0, what.c_str());
        Print(line);
    }
};

std::string InstalledCode() {
    std::string v = ts::ReadFile(kInstallDir + "\\version.json");
    const std::string key = "\"versionCode\": ";
    size_t at = v.find(key);
    if (at == std::string::npos)
        return "";
    return v.substr(at + key.size(), v.find_first_of(",}", at) - at - key.size());
}

// ---------------------------------------------------------------------------
// Processes: every program of the flow, with its start and its exit code
// ---------------------------------------------------------------------------

struct Program {
    const char* exe;
    const char* label;
    bool mustExitZero;
};
const Program kPrograms[] = {
    {"OrvantaPro.exe", "launcher", true},
    {"updater.exe", "updater (installed copy)", true},
    {"OrvantaUpdater.exe", "updater (relocated copy in the temporary folder)", true},
    {kSetupName, "installer 1.3.1 (silent)", false},
    {"core-engine.exe", "engine", false},
    {"msedge.exe", "browser (app mode)", false},
};

// Polled on a thread of its own: the relaunched launcher lives a few hundred
// milliseconds, and the window watch may wait on the progress window.
class Processes {
  public:
    explicit Processes(Timeline* tl) : tl_(tl) {
        InitializeCriticalSection(&lock_);
        stop_ = CreateEventA(NULL, TRUE, FALSE, NULL);
        thread_ = CreateThread(NULL, 0, Watch, this, 0, NULL);
    }
    ~Processes() {
        Stop();
        CloseHandle(stop_);
        for (auto& kv : seen_)
            CloseHandle(kv.second.handle);
        DeleteCriticalSection(&lock_);
    }
    // Ends the watching thread after one last poll.
    void Stop() {
        if (!thread_)
            return;
        SetEvent(stop_);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = NULL;
        Poll();
    }
    size_t Running(const char* exe) {
        Guard g(&lock_);
        size_t n = 0;
        for (auto& kv : seen_)
            n += !kv.second.ended && !_stricmp(kv.second.program->exe, exe);
        return n;
    }
    size_t Started(const char* exe) {
        Guard g(&lock_);
        size_t n = 0;
        for (auto& kv : seen_)
            n += !_stricmp(kv.second.program->exe, exe);
        return n;
    }
    std::string Failures() {
        Guard g(&lock_);
        return failures_;
    }

  private:
    struct Guard {
        CRITICAL_SECTION* cs;
        explicit Guard(CRITICAL_SECTION* c) : cs(c) {
            EnterCriticalSection(cs);
        }
        ~Guard() {
            LeaveCriticalSection(cs);
        }
    };
    static DWORD WINAPI Watch(LPVOID self) {
        Processes* p = (Processes*)self;
        do
            p->Poll();
        while (WaitForSingleObject(p->stop_, 10) == WAIT_TIMEOUT);
        return 0;
    }
    void Poll() {
        Guard g(&lock_);
        for (const Program& p : kPrograms) {
            for (DWORD pid : ts::PidsByName(p.exe)) {
                if (seen_.count(pid))
                    continue;
                Seen s = {&p, OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, pid), false};
                seen_[pid] = s;
                tl_->Add(std::string(p.label) + " started (" + p.exe + ", pid " + std::to_string(pid) + ")");
            }
        }
        for (auto& kv : seen_) {
            Seen& s = kv.second;
            if (s.ended || !s.handle || WaitForSingleObject(s.handle, 0) != WAIT_OBJECT_0)
                continue;
            DWORD code = 0xDEAD;
            GetExitCodeProcess(s.handle, &code);
            s.ended = true;
            tl_->Add(std::string(s.program->label) + " ended, exit code " + std::to_string(code));
            if (s.program->mustExitZero && code != 0)
                failures_ += std::string(s.program->exe) + " exited " + std::to_string(code) + "; ";
        }
    }

    struct Seen {
        const Program* program;
        HANDLE handle;
        bool ended;
    };
    Timeline* tl_;
    std::map<DWORD, Seen> seen_;
    std::string failures_;
    CRITICAL_SECTION lock_;
    HANDLE stop_ = NULL, thread_ = NULL;
};

// ---------------------------------------------------------------------------
// The progress window: its texts as they change, one screenshot mid-download
// ---------------------------------------------------------------------------

class ProgressWatch {
  public:
    ProgressWatch(Timeline* tl, const std::string& shot) : tl_(tl), shot_(shot) {}

    void Poll() {
        HWND w = ts::FindTop(kProgressClass);
        midDownload_ = false;
        if (!w || !IsWindowVisible(w))
            return;
        if (!shown_) {
            shown_ = true;
            RECT r;
            GetWindowRect(w, &r);
            tl_->Add("progress window shown, always on top, " + std::to_string(r.right - r.left) + "x" +
                     std::to_string(r.bottom - r.top));
        }
        char text[256] = {};
        GetWindowTextA(GetDlgItem(w, kStatusId), text, sizeof text);
        LRESULT pos = 0;
        bool answered = ts::AskWindow(GetDlgItem(w, kProgressBarId), PBM_GETPOS, 0, 0, &pos);
        int bar = (int)pos;
        std::string status = text;
        // A window that went away or was busy while it was read gives no
        // state.
        if (!answered || status.empty() || !IsWindowVisible(w))
            return;
        window_ = w;
        midDownload_ = MidDownload(status, bar);
        if (status == last_)
            return;
        last_ = status;
        // The download text changes with every chunk: show its first and
        // its last state only.
        bool downloading = status.rfind("Downloading", 0) == 0;
        if (downloading && inDownload_) {
            pendingDownload_ = Line(status, bar);
        } else {
            Flush();
            tl_->Add(Line(status, bar));
        }
        inDownload_ = downloading;
    }
    // The last poll found the window in the middle of the download.
    bool MidDownload() const {
        return midDownload_;
    }
    // A picture of the window as the last poll found it.
    void Shoot() {
        Sleep(100); // let the bar and the text repaint on the screen
        shotTaken_ = window_ && ts::SavePng(window_, shot_);
    }
    void Flush() {
        if (!pendingDownload_.empty())
            tl_->Add(pendingDownload_);
        pendingDownload_.clear();
    }
    bool ShotTaken() const {
        return shotTaken_;
    }
    bool Seen() const {
        return shown_;
    }

  private:
    static std::string Line(const std::string& status, int bar) {
        return "  status \"" + status + "\", bar " + std::to_string(bar) + "%";
    }
    // A download text whose percentage is the bar's, in the middle range:
    // the text and the bar are read one after the other, and the window
    // sets them one after the other.
    static bool MidDownload(const std::string& status, int bar) {
        size_t open = status.rfind('(');
        return status.rfind("Downloading", 0) == 0 && open != std::string::npos &&
               status.compare(open, std::string::npos, "(" + std::to_string(bar) + "%)...") == 0 &&
               bar >= kMidBarLow && bar < kMidBarHigh;
    }
    Timeline* tl_;
    std::string shot_, last_, pendingDownload_;
    HWND window_ = NULL;
    bool shown_ = false, inDownload_ = false, shotTaken_ = false, midDownload_ = false;
};

// Photographs the progress window once it shows the download in its middle.
// nginx paces the download after its first bytes, so that state lasts for
// seconds: the watch waits for it as for any state, and the download's end
// without it is a failure.
class DownloadPicture {
  public:
    explicit DownloadPicture(ProgressWatch* progress) : progress_(progress) {}

    // Called on each step of the flow's watch, after the progress window's
    // poll.
    void Step(Timeline* tl) {
        if (done_ || !progress_->MidDownload())
            return;
        progress_->Shoot();
        done_ = true;
        progress_->Flush();
        tl->Add(progress_->ShotTaken() ? "  picture of the download taken" : "  picture of the download failed");
    }
    // Why there is no picture, when the window is to blame.
    std::string Why() const {
        return done_ ? "" : "the progress window never showed the download in its middle";
    }

  private:
    ProgressWatch* progress_;
    bool done_ = false;
};

// ---------------------------------------------------------------------------
// The app window: the browser stand-in's window, or Chromium's
// ---------------------------------------------------------------------------

// With Debian's Chromium on this machine the app opens in it (through the
// shim at the per-user Chrome path), as an X window that no Win32 call sees:
// the relaunched launcher waits out its 5 s window bound, and the window is
// found and photographed on the Linux side. Otherwise the browser stand-in,
// installed as Edge, opens a Win32 window.
class AppWindow {
  public:
    explicit AppWindow(bool chromium) : chromium_(chromium) {}

    bool Found() const {
        return hwnd_ != NULL || !xid_.empty();
    }
    // Looks for the window; adds it to the timeline when it first appears.
    void Look(Timeline* tl) {
        if (Found())
            return;
        if (!chromium_) {
            hwnd_ = ts::FindAppWindow();
            if (!hwnd_)
                return;
            char title[256] = {};
            GetWindowTextA(hwnd_, title, sizeof title);
            tl->Add(std::string("app window open: \"") + title + "\"" +
                    (GetForegroundWindow() == hwnd_ ? ", in the foreground" : ""));
            return;
        }
        // Each look starts a Linux process: not more often than this.
        if (GetTickCount() - lastLook_ < kChromiumLookMs)
            return;
        lastLook_ = GetTickCount();
        for (const ts::XWindow& w : ts::ChromiumWindows()) {
            if (w.title != kProductTitle)
                continue;
            xid_ = w.id;
            tl->Add("app window open: \"" + w.title + "\" (Chromium, X window " + w.id + ", class " + w.cls +
                    ")");
            return;
        }
    }
    bool Shot(const std::string& png) const {
        if (chromium_)
            return !xid_.empty() && ts::SaveXWindowPng(xid_, png);
        return hwnd_ && ts::SavePng(hwnd_, png);
    }
    // Exactly one browser shows the app.
    bool OnlyOne() const {
        if (chromium_)
            return ts::ChromiumWindows().size() == 1;
        return ts::PidsByName("msedge.exe").size() == 1;
    }

  private:
    static constexpr DWORD kChromiumLookMs = 250;
    bool chromium_;
    HWND hwnd_ = NULL;
    std::string xid_;
    DWORD lastLook_ = 0;
};

void KillAll() {
    for (const Program& p : kPrograms)
        ts::KillByName(p.exe);
    ts::KillChromium();
}

void Uninstall() {
    std::string u = kInstallDir + "\\Uninstall.exe";
    if (ts::Exists(u))
        ts::Run("\"" + u + "\" /S _?=" + kInstallDir, NULL, 60000);
    ts::RemoveTree(kInstallDir);
}

int Fail(Timeline& tl, const std::string& why) {
    tl.Add("FAILED: " + why);
    return 1;
}

// ---------------------------------------------------------------------------
// The flow
// ---------------------------------------------------------------------------

int RunFlow(Timeline& tl, const std::string& artifacts, DWORD holdMs) {
    // A user of its own: data root, temporary folder and a browser (Chromium
    // where this machine has it, else the stand-in as Edge).
    std::string base = ts::FreshDir(ts::Scratch("desktop-flow"));
    std::string dataRoot = base + "\\data";
    ts::MakeDirs(dataRoot);
    ts::MakeDirs(base + "\\temp");
    SetEnvironmentVariableA("LOCALAPPDATA", dataRoot.c_str());
    SetEnvironmentVariableA("TEMP", (base + "\\temp").c_str());
    SetEnvironmentVariableA("TMP", (base + "\\temp").c_str());
    bool chromium = ts::ChromiumAvailable();
    if (chromium ? ts::InstallChromiumShim(dataRoot).empty() : ts::InstallBrowser(dataRoot, "edge").empty())
        return Fail(tl, "the browser could not be installed in " + dataRoot);

    // Release 1.3.1 in the folder nginx serves, as the release command wrote
    // it.
    std::string written = ts::WinPath(ORVANTA_TEST_DIR) + "\\system-release";
    std::string manifest = ts::ReadFile(written + "\\latest.json");
    if (manifest.empty())
        return Fail(tl, "no release 1.3.1 in " + written + " (the release command writes it)");
    size_t installerSize = ts::ReadFile(written + "\\downloads\\" + kSetupName).size();
    if (!installerSize)
        return Fail(tl, std::string("no ") + kSetupName + " in " + written + "\\downloads");

    // Release 1.3.0, installed per machine the way a user installs it.
    DWORD installMs = 0;
    DWORD code = ts::Run("\"" + ts::WinPath(ORVANTA_INSTALLER_130) + "\" /S", NULL, 60000, &installMs);
    if (code != 0 || InstalledCode() != "130")
        return Fail(tl, "release 1.3.0 did not install (exit code " + std::to_string(code) + ")");
    char line[300];
    snprintf(line, sizeof line, "Release 1.3.0 installed silently into %s in %.2f s.\n", kInstallDir.c_str(),
             installMs / 1000.0);
    tl.Print(line);
    std::string offer;
    for (const std::string& l : ts::Lines(manifest))
        offer += "    " + l + "\n";
    tl.Print("nginx serves at /api/v1/updates/latest (HTTPS, the release folder as static files):\n" + offer +
             "\n");
    tl.Print(chromium ? "Browser: Debian's Chromium, at the per-user Chrome path through the test shim.\n\n"
                      : "Browser: the browser stand-in as Edge (no Chromium on this machine).\n\n");

    // The double-click.
    tl.t0 = GetTickCount();
    Processes procs(&tl);
    ProgressWatch progress(&tl, artifacts + "\\progress-window.png");
    DownloadPicture picture(&progress);
    tl.Add("double-click: " + kInstallDir + "\\OrvantaPro.exe (release 1.3.0)");
    ts::Proc first = ts::Start("\"" + kInstallDir + "\\OrvantaPro.exe\"", kInstallDir.c_str());
    if (!first.process)
        return Fail(tl, "the installed launcher could not be started");

    std::string shownCode = "130";
    AppWindow app(chromium);
    bool done = ts::WaitUntil(
        [&] {
            progress.Poll();
            picture.Step(&tl);
            std::string c = InstalledCode();
            if (!c.empty() && c != shownCode) {
                shownCode = c;
                progress.Flush();
                tl.Add("version.json now holds versionCode " + c);
            }
            // The app opens only after the install; looking before would
            // only slow the sampling of the progress window.
            if (shownCode == "131")
                app.Look(&tl);
            return app.Found() && procs.Running("OrvantaPro.exe") == 0 &&
                   procs.Started("OrvantaPro.exe") >= 2;
        },
        kFlowTimeoutMs, 20);
    ts::Finish(first, 5000);
    procs.Stop();

    Sleep(500); // the browser paints its page
    bool appShot = app.Shot(artifacts + "\\app-window.png");
    if (holdMs)
        Sleep(holdMs);

    // Verdict.
    if (!done)
        return Fail(tl, app.Found() ? "a launcher was still running" : "the app window did not open");
    if (InstalledCode() != "131")
        return Fail(tl, "release 1.3.1 is not installed");
    if (!procs.Failures().empty())
        return Fail(tl, procs.Failures());
    if (ts::PidsByName("core-engine.exe").size() != 1 || !app.OnlyOne())
        return Fail(tl, "expected exactly one engine and one browser");
    if (!picture.Why().empty())
        return Fail(tl, picture.Why());
    if (!progress.ShotTaken() || !appShot)
        return Fail(tl, "a screenshot could not be taken");
    tl.Add("done: 1.3.1 installed, one engine and one browser running, every launcher and updater exited 0");
    return 0;
}

} // namespace

int main() {
    const char* hold = getenv("ORVANTA_FLOW_HOLD_MS");
    DWORD holdMs = hold ? strtoul(hold, NULL, 10) : 0;

    std::string artifacts = ts::WinPath(ORVANTA_TEST_DIR) + "\\artifacts\\desktop-flow";
    ts::FreshDir(artifacts);

    KillAll();
    Uninstall();
    Timeline tl;
    int rc = RunFlow(tl, artifacts, holdMs);
    KillAll();
    Uninstall();

    ts::WriteFile(artifacts + "\\timeline.txt", tl.text);
    return rc;
}
