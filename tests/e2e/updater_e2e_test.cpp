// The real updater.exe under Wine against the local update service and the
// test installers. Its progress window is read from outside while it runs:
// every distinct (status text, bar position) pair is collected, so the test
// sees each state the worker went through.
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>
#include <winternl.h>

#include <algorithm>
#include <set>

#include "service.h"
#include "standins.h"
#include "testsupport.h"

namespace {

const char kWindowClass[] = "OVUpdaterWndClass";

// ---------------------------------------------------------------------------
// Another process's command line and current directory, read from its
// process parameters (x64 layout).
// ---------------------------------------------------------------------------

std::string ReadRemoteUnicode(HANDLE p, const BYTE* at) {
    UNICODE_STRING us = {};
    if (!ReadProcessMemory(p, at, &us, sizeof us, NULL) || !us.Buffer)
        return "";
    std::wstring w(us.Length / 2, L'\0');
    ReadProcessMemory(p, us.Buffer, &w[0], us.Length, NULL);
    char buf[2048] = {};
    WideCharToMultiByte(CP_ACP, 0, w.c_str(), (int)w.size(), buf, sizeof buf - 1, NULL, NULL);
    return buf;
}

bool ProcessStartInfo(DWORD pid, std::string* cmdLine, std::string* cwd) {
    typedef NTSTATUS(NTAPI * QueryFn)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
    QueryFn query = (QueryFn)GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationProcess");
    HANDLE p = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (!p || !query)
        return false;
    PROCESS_BASIC_INFORMATION pbi = {};
    bool ok = query(p, ProcessBasicInformation, &pbi, sizeof pbi, NULL) == 0;
    BYTE* params = NULL;
    ok = ok && ReadProcessMemory(p, (BYTE*)pbi.PebBaseAddress + 0x20, &params, sizeof params, NULL);
    if (ok) {
        *cwd = ReadRemoteUnicode(p, params + 0x38);
        *cmdLine = ReadRemoteUnicode(p, params + 0x70);
    }
    CloseHandle(p);
    return ok;
}

// ---------------------------------------------------------------------------
// Watching the progress window
// ---------------------------------------------------------------------------

struct Shown {
    std::string text;
    int bar;
    bool operator<(const Shown& o) const {
        return text != o.text ? text < o.text : bar < o.bar;
    }
};

struct Watch {
    std::vector<Shown> states; // in order, consecutive duplicates dropped
    bool windowSeen = false;
    DWORD exitCode = 0xBAD;
    DWORD elapsed = 0;
    bool Saw(const std::string& text, int bar) const {
        for (const Shown& s : states)
            if (s.text == text && s.bar == bar)
                return true;
        return false;
    }
    bool SawText(const std::string& text) const {
        for (const Shown& s : states)
            if (s.text == text)
                return true;
        return false;
    }
    std::string Dump() const {
        std::string d;
        for (const Shown& s : states)
            d += "  [" + std::to_string(s.bar) + "] " + s.text + "\n";
        return d;
    }
};

HWND UpdaterWindow(DWORD pid) {
    return ts::FindTop(kWindowClass, pid);
}

// Samples the window until the process ends; onSample may act on a state.
Watch WatchUpdater(ts::Proc& p, DWORD timeoutMs,
                   const std::function<void(HWND, const Shown&)>& onSample = nullptr) {
    Watch w;
    DWORD t0 = GetTickCount();
    for (;;) {
        HWND h = UpdaterWindow(p.pid);
        if (h && IsWindowVisible(h)) {
            w.windowSeen = true;
            char text[256] = {};
            HWND status = GetDlgItem(h, 1002);
            GetWindowTextA(status, text, sizeof text);
            Shown s = {text, (int)SendMessageA(GetDlgItem(h, 1001), PBM_GETPOS, 0, 0)};
            if (w.states.empty() || w.states.back().text != s.text || w.states.back().bar != s.bar) {
                w.states.push_back(s);
                if (onSample)
                    onSample(h, s);
            }
        }
        if (WaitForSingleObject(p.process, 15) == WAIT_OBJECT_0)
            break;
        if (GetTickCount() - t0 > timeoutMs)
            break;
    }
    w.elapsed = GetTickCount() - t0;
    w.exitCode = ts::Finish(p, 1000);
    return w;
}

// ---------------------------------------------------------------------------
// Fixture: an install directory with a launcher stand-in, a per-test
// temporary folder and release folder.
// ---------------------------------------------------------------------------

class UpdaterE2E : public ::testing::Test {
  public:
    std::string base, installDir, tempDir, release, launcherStandIn;
    std::string savedTemp, savedTmp;

    void SetUp() override {
        KillStrays();
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        base = ts::FreshDir(ts::Scratch("updater\\" + name));
        installDir = base + "\\Orvanta Pro";
        tempDir = base + "\\temp";
        ts::MakeDirs(installDir);
        ts::MakeDirs(tempDir);
        char buf[MAX_PATH] = {};
        GetEnvironmentVariableA("TEMP", buf, MAX_PATH);
        savedTemp = buf;
        GetEnvironmentVariableA("TMP", buf, MAX_PATH);
        savedTmp = buf;
        // The updater downloads into (and relocates to) its temporary folder;
        // one per test keeps the tests apart.
        SetEnvironmentVariableA("TEMP", tempDir.c_str());
        SetEnvironmentVariableA("TMP", tempDir.c_str());
        ASSERT_TRUE(ts::Copy(ts::Bin("updater.exe"), installDir + "\\updater.exe"));
        launcherStandIn = ts::InstallRecorder(installDir, "OrvantaPro.exe");
        ASSERT_TRUE(ts::ServiceReset());
        release = ts::ReleaseDir(name);
        ASSERT_TRUE(ts::ServiceRelease(release));
    }
    void TearDown() override {
        KillStrays();
        ts::ServiceReset();
        SetEnvironmentVariableA("TEMP", savedTemp.c_str());
        SetEnvironmentVariableA("TMP", savedTmp.c_str());
    }
    static void KillStrays() {
        for (const char* exe : {"updater.exe", "OrvantaUpdater.exe", "OrvantaPro.exe", "core-engine.exe"})
            ts::KillByName(exe);
    }

    void Offer(const std::string& manifest) {
        ts::WriteFile(release + "\\latest.json", manifest);
    }
    // Puts a test installer into the release as version 1.3.1.
    std::string Publish(const char* installer) {
        ts::MakeDirs(release + "\\downloads");
        std::string dest = release + "\\downloads\\OrvantaPro-Setup-v1.3.1.exe";
        ts::Copy(ts::Bin("testinstallers\\") + installer, dest);
        return dest;
    }
    std::string Manifest(const std::string& url, const std::string& extra = "") {
        return "{\"versionCode\": 131, \"version\": \"1.3.1\", \"downloadUrl\": \"" + url + "\"" + extra +
               "}";
    }
    ts::Proc StartWorking(const std::string& appDirArg) {
        return ts::Start("\"" + installDir + "\\updater.exe\" --app-dir " + appDirArg, tempDir.c_str());
    }
    std::vector<ts::Record> LauncherStarts() {
        return ts::ReadRecords(ts::RecorderRecordPath(launcherStandIn));
    }
    // The updater ended by starting the launcher with the switch, from the
    // install directory.
    void ExpectRelaunched() {
        ASSERT_TRUE(ts::WaitUntil([&] { return !LauncherStarts().empty(); }, 3000));
        auto starts = LauncherStarts();
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].cmdLine.substr(starts[0].cmdLine.size() - 20), " --skip-update-check");
        EXPECT_EQ(starts[0].cwd, installDir);
    }
};

const char kDownloadPath[] = "/downloads/OrvantaPro-Setup-v1.3.1.exe";
const std::string kHttpsDownload = std::string("https://127.0.0.1:5443") + kDownloadPath;
const std::string kHttpDownload = std::string("http://127.0.0.1:5050") + kDownloadPath;

// ---------------------------------------------------------------------------
// Relocation
// ---------------------------------------------------------------------------

TEST_F(UpdaterE2E, RelocatesIntoTheTemporaryFolderAndRunsFromThere) {
    Offer("{\"versionCode\": 0}");
    // Keep the copy's window up long enough to look at it.
    ts::ServiceSet("/api/v1/updates/latest", 0, "delay=1500");
    ts::Proc first = ts::Start("\"" + installDir + "\\updater.exe\"", installDir.c_str());
    DWORD firstPid = first.pid;
    EXPECT_EQ(ts::Finish(first, 10000), 0u);
    EXPECT_EQ(UpdaterWindow(firstPid), nullptr);

    std::string copy = tempDir + "\\OrvantaUpdater.exe";
    EXPECT_TRUE(ts::Exists(copy));
    HWND w = NULL;
    ASSERT_TRUE(ts::WaitUntil([&] { return (w = ts::FindTop(kWindowClass)) != NULL; }, 10000));
    DWORD copyPid = 0;
    GetWindowThreadProcessId(w, &copyPid);
    std::string cmdLine, cwd;
    ASSERT_TRUE(ProcessStartInfo(copyPid, &cmdLine, &cwd));
    EXPECT_EQ(cmdLine, "\"" + copy + "\" --app-dir \"" + installDir + "\"");
    EXPECT_EQ(cwd, tempDir + "\\");

    ts::Proc copyProc;
    copyProc.pid = copyPid;
    copyProc.process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, copyPid);
    Watch watch = WatchUpdater(copyProc, 20000);
    EXPECT_EQ(watch.exitCode, 0u);
    ExpectRelaunched();
}

TEST_F(UpdaterE2E, FailedCopyRunsInPlace) {
    Offer("{\"versionCode\": 0}");
    // A folder where the copy should go: the copy fails, and no stale file
    // of that name is ever started.
    ts::MakeDirs(tempDir + "\\OrvantaUpdater.exe");
    ts::Proc p = ts::Start("\"" + installDir + "\\updater.exe\"", installDir.c_str());
    Watch watch = WatchUpdater(p, 20000);
    EXPECT_TRUE(watch.windowSeen) << "the updater did not run in place";
    EXPECT_EQ(watch.exitCode, 0u);
    EXPECT_TRUE(watch.Saw("Update manifest verified. Software is up to date.", 100)) << watch.Dump();
    ExpectRelaunched();
}

// ---------------------------------------------------------------------------
// The window
// ---------------------------------------------------------------------------

TEST_F(UpdaterE2E, ProgressWindowAsShown) {
    Offer("{\"versionCode\": 0}");
    ts::ServiceSet("/api/v1/updates/latest", 0, "delay=2500");
    ts::Proc p = StartWorking("\"" + installDir + "\"");
    HWND w = NULL;
    ASSERT_TRUE(
        ts::WaitUntil([&] { return (w = UpdaterWindow(p.pid)) != NULL && IsWindowVisible(w); }, 10000));
    char title[128] = {};
    GetWindowTextA(w, title, sizeof title);
    EXPECT_STREQ(title, "Orvanta Update Manager");
    DWORD style = (DWORD)GetWindowLongA(w, GWL_STYLE) & ~WS_CLIPSIBLINGS;
    EXPECT_EQ(style, 0x90C80000u);
    EXPECT_TRUE(GetWindowLongA(w, GWL_EXSTYLE) & WS_EX_TOPMOST);
    RECT r;
    GetWindowRect(w, &r);
    EXPECT_EQ(r.right - r.left, 460);
    EXPECT_EQ(r.bottom - r.top, 145);
    EXPECT_EQ(r.left, (GetSystemMetrics(SM_CXSCREEN) - 460) / 2);
    EXPECT_EQ(r.top, (GetSystemMetrics(SM_CYSCREEN) - 145) / 2);

    struct {
        int id;
        const char* cls;
    } children[] = {{1003, "Static"}, {1002, "Static"}, {1001, "msctls_progress32"}};
    for (auto& c : children) {
        HWND h = GetDlgItem(w, c.id);
        ASSERT_NE(h, nullptr) << c.id;
        char cls[64] = {};
        GetClassNameA(h, cls, sizeof cls);
        EXPECT_STREQ(cls, c.cls);
    }
    char text[128] = {};
    GetWindowTextA(GetDlgItem(w, 1003), text, sizeof text);
    EXPECT_STREQ(text, "Orvanta Pro - Cloud OTA Updater");
    HWND bar = GetDlgItem(w, 1001);
    EXPECT_EQ(SendMessageA(bar, PBM_GETRANGE, TRUE, 0), 0);
    EXPECT_EQ(SendMessageA(bar, PBM_GETRANGE, FALSE, 0), 100);
    EXPECT_EQ(SendMessageA(bar, PBM_GETPOS, 0, 0), 10)
        << "the worker shows 10 while it asks for the manifest";
    GetWindowTextA(GetDlgItem(w, 1002), text, sizeof text);
    EXPECT_STREQ(text, "Checking for latest updates on cloud server...");

    std::string shot = ts::WinPath(ORVANTA_TEST_DIR) + "\\artifacts";
    ts::MakeDirs(shot);
    EXPECT_TRUE(ts::SavePng(w, shot + "\\updater-window.png"));

    Watch watch = WatchUpdater(p, 20000);
    EXPECT_EQ(watch.exitCode, 0u);
}

// ---------------------------------------------------------------------------
// The worker's main path
// ---------------------------------------------------------------------------

TEST_F(UpdaterE2E, DownloadsInstallsSilentlyAndRelaunches) {
    std::string published = Publish("test-setup-big.exe");
    Offer(Manifest(kHttpsDownload));
    // The delay keeps the announcement up long enough to be read.
    ts::ServiceSet(kDownloadPath, 0, "delay=400,slow=60,chunk=131072");
    ts::WriteFile(installDir + "\\version.json", "{\"versionCode\": 130, \"version\": \"1.3.0\"}");
    // Running application processes, one of them with an upper-case name.
    ts::InstallRecorder(installDir, "OrvantaPro.exe", -1);
    std::string engineDir = base + "\\engine";
    std::string engine = ts::InstallRecorder(engineDir, "CORE-ENGINE.EXE", -1);
    ts::Proc app = ts::Start("\"" + launcherStandIn + "\"", installDir.c_str());
    ts::Proc eng = ts::Start("\"" + engine + "\"", engineDir.c_str());
    ASSERT_TRUE(app.process && eng.process);

    ts::Proc p = StartWorking("\"" + installDir + "\\\\\"");
    Watch watch = WatchUpdater(p, 90000);
    EXPECT_EQ(watch.exitCode, 0u);
    EXPECT_EQ(ts::Finish(app, 5000), 0u) << "the running launcher was not ended with 0";
    EXPECT_EQ(ts::Finish(eng, 5000), 0u) << "the running engine was not ended with 0";

    EXPECT_TRUE(watch.Saw("Checking for latest updates on cloud server...", 10)) << watch.Dump();
    EXPECT_TRUE(watch.Saw("New release available (v1.3.1). Connecting to download...", 20)) << watch.Dump();
    EXPECT_TRUE(watch.Saw("Download verified. Closing active processes to unlock files...", 88))
        << watch.Dump();
    EXPECT_TRUE(watch.Saw("Installing software update package...", 92)) << watch.Dump();
    EXPECT_TRUE(watch.Saw("Update complete! Starting Orvanta Pro...", 100)) << watch.Dump();

    // Progress follows 20 + received / length * 65, at most 85; the text's
    // percentage is the bar's value.
    double total = (double)ts::ReadFile(published).size();
    int downloadStates = 0;
    int lastBar = 20;
    for (const Shown& s : watch.states) {
        double got = 0, len = 0;
        int pct = 0;
        if (sscanf(s.text.c_str(), "Downloading v1.3.1: %lf MB / %lf MB (%d%%)...", &got, &len, &pct) != 3)
            continue;
        ++downloadStates;
        EXPECT_NEAR(len, total / 1048576.0, 0.06);
        int expected = std::min(85, (int)(20 + got * 1048576.0 / total * 65));
        EXPECT_NEAR(pct, expected, 2) << s.text;
        EXPECT_GE(pct, lastBar);
        EXPECT_LE(pct, 85);
        if (s.bar == pct)
            lastBar = pct;
    }
    EXPECT_GE(downloadStates, 3) << watch.Dump();

    // The installer ran silently into the install directory, trimmed.
    std::string record = ts::ReadFile(installDir + "\\installer-record.txt");
    EXPECT_NE(record.find("/S /D=" + installDir + "\r\n"), std::string::npos) << record;
    EXPECT_NE(ts::ReadFile(installDir + "\\version.json").find("\"versionCode\": 131"), std::string::npos);
    ASSERT_TRUE(ts::WaitUntil([&] { return LauncherStarts().size() == 2; }, 3000));
    auto starts = LauncherStarts();
    EXPECT_EQ(starts[1].cmdLine, "\"" + launcherStandIn + "\" --skip-update-check");
    EXPECT_EQ(starts[1].cwd, installDir);
    ts::KillByName("OrvantaPro.exe");
}

TEST_F(UpdaterE2E, WithoutContentLengthTheBarStaysAtTwenty) {
    Publish("test-setup-big.exe");
    Offer(Manifest(kHttpDownload));
    // The delay keeps the announcement up long enough to be seen.
    ts::ServiceSet(kDownloadPath, 0, "nolength,delay=400,slow=40,chunk=131072");
    ts::WriteFile(installDir + "\\version.json", "{\"versionCode\": 140}");
    ts::Proc p = StartWorking("\"" + installDir + "\"");
    Watch watch = WatchUpdater(p, 90000);
    EXPECT_EQ(watch.exitCode, 0u);
    EXPECT_TRUE(watch.Saw("Applying latest official release (v1.3.1)...", 20)) << watch.Dump();
    int downloadStates = 0;
    for (const Shown& s : watch.states) {
        if (s.text.rfind("Downloading v1.3.1: ", 0) != 0)
            continue;
        ++downloadStates;
        EXPECT_EQ(s.text.find(" / "), std::string::npos) << s.text;
        EXPECT_EQ(s.bar, 20) << s.text;
    }
    EXPECT_GE(downloadStates, 2) << watch.Dump();
    EXPECT_TRUE(watch.SawText("Update complete! Starting Orvanta Pro...")) << watch.Dump();
    ExpectRelaunched();
}

// ---------------------------------------------------------------------------
// Early ends: each shows its text and bar, then starts the existing version
// ---------------------------------------------------------------------------

struct EarlyEnd {
    const char* name;
    std::function<void(UpdaterE2E&)> arrange;
    const char* text;
    int bar;               // -1: the bar keeps where the download left it (20 to 85)
    bool installerRemoved; // the downloaded file must not stay behind
};

class UpdaterEarlyEnds : public UpdaterE2E {};

TEST_F(UpdaterEarlyEnds, EachEndShowsItsTextAndRelaunches) {
    const std::string hex64(64, 'a');
    const EarlyEnd ends[] = {
        {"no manifest anywhere",
         [](UpdaterE2E&) {
             ts::ServicePort(5443, false);
             ts::ServicePort(5050, false);
         },
         "Could not reach update server. Starting software in offline mode...", 100, false},
        {"loopback fallback answers",
         [](UpdaterE2E& t) {
             ts::ServiceSet("/api/v1/updates/latest", 5443, "reset");
             ts::ServiceSet("/api/v1/updates/latest", 5050,
                            "body={\"versionCode\": 131, \"version\": \"9.9\"}");
         },
         "Orvanta Pro is up to date (v9.9). Starting...", 100, false},
        {"error page from the primary",
         [](UpdaterE2E&) { ts::ServiceSet("/api/v1/updates/latest", 5443, "status=500"); },
         "Update manifest verified. Software is up to date.", 100, false},
        {"no release",
         [](UpdaterE2E& t) { t.Offer("{\"versionCode\": 0, \"downloadUrl\": \"https://x/y\"}"); },
         "Update manifest verified. Software is up to date.", 100, false},
        {"loopback look-alike host",
         [](UpdaterE2E& t) {
             t.Offer("{\"versionCode\": 131, \"downloadUrl\": \"http://localhost.evil.example/a.exe\"}");
         },
         "Insecure update URL rejected. All updates strictly require HTTPS.", 100, false},
        {"download error page",
         [](UpdaterE2E& t) {
             t.Publish("test-setup-ok.exe");
             t.Offer(t.Manifest(kHttpDownload));
             ts::ServiceSet(kDownloadPath, 0, "status=404");
         },
         "Download server unreachable. Starting existing version...", 20, true},
        {"download refused",
         [](UpdaterE2E& t) {
             t.Offer(t.Manifest(kHttpDownload));
             ts::ServiceSet(kDownloadPath, 0, "reset");
         },
         "Download server unreachable. Starting existing version...", 20, true},
        {"download breaks off",
         [](UpdaterE2E& t) {
             t.Publish("test-setup-ok.exe");
             t.Offer(t.Manifest(kHttpDownload));
             ts::ServiceSet(kDownloadPath, 0, "drop");
         },
         "Download incomplete. Starting existing version...", -1, true},
        {"empty download",
         [](UpdaterE2E& t) {
             t.Offer(t.Manifest(kHttpDownload));
             ts::ServiceSet(kDownloadPath, 0, "body=");
         },
         "Download incomplete. Starting existing version...", 20, true},
        {"hash mismatch",
         [hex64](UpdaterE2E& t) {
             t.Publish("test-setup-ok.exe");
             t.Offer(t.Manifest(kHttpsDownload, ", \"sha256\": \"" + hex64 + "\""));
         },
         "Downloaded update failed integrity check. Starting existing version...", -1, true},
        {"temporary file cannot be created",
         [](UpdaterE2E& t) {
             t.Publish("test-setup-ok.exe");
             t.Offer(t.Manifest(kHttpDownload));
             ts::MakeDirs(t.tempDir + "\\OrvantaPro-Setup-v1.3.1.exe");
         },
         "Failed to create temporary file. Starting existing version...", 20, false},
        {"installer fails",
         [](UpdaterE2E& t) {
             t.Publish("test-setup-fail.exe");
             t.Offer(t.Manifest(kHttpDownload));
         },
         "Update failed (installer exit code 3). Starting existing version...", 92, false},
    };
    for (const EarlyEnd& e : ends) {
        SCOPED_TRACE(e.name);
        ts::ServiceReset();
        ts::ServiceRelease(release);
        ts::FreshDir(tempDir);
        DeleteFileA(ts::RecorderRecordPath(launcherStandIn).c_str());
        e.arrange(*this);
        ts::Proc p = StartWorking("\"" + installDir + "\"");
        Watch watch = WatchUpdater(p, 30000);
        EXPECT_EQ(watch.exitCode, 0u);
        ASSERT_FALSE(watch.states.empty());
        EXPECT_EQ(watch.states.back().text, e.text) << watch.Dump();
        int bar = watch.states.back().bar;
        if (e.bar < 0)
            EXPECT_TRUE(bar >= 20 && bar <= 85) << watch.Dump();
        else
            EXPECT_EQ(bar, e.bar) << watch.Dump();
        if (e.installerRemoved)
            EXPECT_FALSE(ts::Exists(tempDir + "\\OrvantaPro-Setup-v1.3.1.exe"));
        EXPECT_FALSE(ts::Exists(installDir + "\\installer-record.txt") &&
                     std::string(e.text).find("installer exit code") == std::string::npos)
            << "an installer ran";
        ExpectRelaunched();
    }
}

TEST_F(UpdaterE2E, ClosingTheWindowMidDownloadEndsAtOnceAndStartsNothing) {
    Publish("test-setup-big.exe");
    Offer(Manifest(kHttpDownload));
    ts::ServiceSet(kDownloadPath, 0, "slow=200,chunk=65536");
    ts::Proc p = StartWorking("\"" + installDir + "\"");
    bool closed = false;
    Watch watch = WatchUpdater(p, 30000, [&](HWND w, const Shown& s) {
        if (!closed && s.text.rfind("Downloading", 0) == 0) {
            PostMessageA(w, WM_CLOSE, 0, 0);
            closed = true;
        }
    });
    EXPECT_TRUE(closed) << watch.Dump();
    EXPECT_EQ(watch.exitCode, 0u);
    EXPECT_LT(watch.elapsed, 8000u);
    Sleep(1500);
    EXPECT_TRUE(LauncherStarts().empty());
    EXPECT_FALSE(ts::Exists(installDir + "\\installer-record.txt"));
}

TEST_F(UpdaterE2E, MissingLauncherStillEndsWithZero) {
    DeleteFileA(launcherStandIn.c_str());
    Offer("{\"versionCode\": 0}");
    ts::Proc p = StartWorking("\"" + installDir + "\"");
    Watch watch = WatchUpdater(p, 20000);
    EXPECT_EQ(watch.exitCode, 0u);
    EXPECT_TRUE(watch.Saw("Update manifest verified. Software is up to date.", 100)) << watch.Dump();
}

} // namespace
