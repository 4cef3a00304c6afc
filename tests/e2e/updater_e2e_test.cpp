// The real updater.exe under Wine against the local update service and the
// test installers. Its progress window is read from outside while it runs:
// every distinct (status text, bar position) pair is collected, so the test
// sees each state the worker went through.
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <ctime>

#include "service.h"
#include "signing.h"
#include "standins.h"
#include "testsupport.h"
#include "rollout.h"

namespace {

const char kWindowClass[] = "OVUpdaterWndClass";
const std::string kHex64(64, 'a');
const char kUnverified[] = "Update manifest could not be verified. Starting existing version...";
const char kInstalled[] = "Update complete! Starting Orvanta Pro...";
const char kIntegrity[] = "Downloaded update failed integrity check. Starting existing version...";
const char kNotStarted[] = "Update installer could not be started. Starting existing version...";
const char kUpdaterMutex[] = "Global\\OrvantaPro_Updater_Mutex_2026";
// The sequence the tests' manifests carry unless a case says otherwise.
const unsigned long long kSequence = 100;

unsigned long long UnixNow() {
    return (unsigned long long)time(NULL);
}

// Which release a manifest is and how long its installer: the keys a
// release build requires of the release document. Its freshness is the
// timestamp's (Stamp).
std::string Terms(unsigned long long sequence, unsigned long long size) {
    return ", \"sequence\": " + std::to_string(sequence) + ", \"size\": " + std::to_string(size);
}

// The timestamp served beside a manifest: by default a valid one, for the
// manifest's own bytes, signed with a pinned timestamp key.
struct Stamp {
    std::string key = "timestamp1"; // "" for no timestamp at all
    unsigned long long sequence = kSequence;
    long long expiresIn = 86400;    // seconds from now
    std::string releaseSha256;      // "" for the manifest's own bytes
};

// A signed manifest without a release: what a service answers when there is
// nothing new.
const std::string kNoRelease =
    "{\"versionCode\": 0, \"sha256\": \"" + kHex64 + "\"" + Terms(kSequence, 1000) + "}";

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
    QueryFn query =
        (QueryFn)(void*)GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationProcess");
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
            LRESULT bar = 0;
            bool answered = ts::AskWindow(GetDlgItem(h, 1001), PBM_GETPOS, 0, 0, &bar);
            Shown s = {text, (int)bar};
            // A window that went away or was busy while it was read gives
            // no state.
            bool whole = answered && IsWindowVisible(h) != FALSE;
            if (whole &&
                (w.states.empty() || w.states.back().text != s.text || w.states.back().bar != s.bar)) {
                w.states.push_back(s);
                if (onSample)
                    onSample(h, s);
            }
        }
        if (WaitForSingleObject(p.process, 5) == WAIT_OBJECT_0)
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
    std::string base, installDir, tempDir, dataRoot, release, launcherStandIn, published;
    std::string savedTemp, savedTmp, savedLocalAppData;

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
        // The floor of accepted manifests lives in the user's data
        // directory: one per test, so that no test raises another's.
        dataRoot = base + "\\appdata";
        ts::MakeDirs(dataRoot);
        GetEnvironmentVariableA("LOCALAPPDATA", buf, MAX_PATH);
        savedLocalAppData = buf;
        SetEnvironmentVariableA("LOCALAPPDATA", dataRoot.c_str());
        UseUpdater(true);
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
        SetEnvironmentVariableA("LOCALAPPDATA", savedLocalAppData.c_str());
    }
    static void KillStrays() {
        for (const char* exe : {"updater.exe", "OrvantaUpdater.exe", "OrvantaPro.exe", "core-engine.exe"})
            ts::KillByName(exe);
    }

    // The updater as this build ships it (pinned release keys), or as a
    // development build that pins none.
    void UseUpdater(bool pinned) {
        ASSERT_TRUE(
            ts::Copy(ts::Bin(pinned ? "updater.exe" : "updater_unpinned.exe"), installDir + "\\updater.exe"));
    }
    // Serves manifest as the release's latest.json, signed with the test key
    // of that name ("" for no signature), with the timestamp stamp beside it.
    void Offer(const std::string& manifest, const std::string& key = "release1", const Stamp& stamp = Stamp()) {
        ts::WriteFile(release + "\\latest.json", manifest);
        for (const char* f : {"latest.json.sig", "timestamp.json", "timestamp.json.sig"})
            DeleteFileA((release + "\\" + f).c_str());
        if (!key.empty()) {
            ASSERT_TRUE(ts::ServiceSign("latest.json", key));
        }
        if (!stamp.key.empty()) {
            ASSERT_TRUE(ts::ServiceStamp(stamp.key, stamp.sequence, UnixNow() + stamp.expiresIn, stamp.releaseSha256));
        }
    }
    // Puts a test installer into the release as version 1.3.1.
    std::string Publish(const char* installer) {
        ts::MakeDirs(release + "\\downloads");
        published = release + "\\downloads\\OrvantaPro-Setup-v1.3.1.exe";
        ts::Copy(ts::Bin("testinstallers\\") + installer, published);
        return published;
    }
    // Release 1.3.1 at url, with the hash of the published installer unless
    // extra names one or withHash is false, and with sequence, expiry and
    // size unless extra names a sequence or withTerms is false.
    std::string Manifest(const std::string& url, const std::string& extra = "", bool withHash = true,
                         bool withTerms = true) {
        std::string hash, terms;
        if (withHash && extra.find("\"sha256\"") == std::string::npos)
            hash = ", \"sha256\": \"" + (published.empty() ? kHex64 : ts::FileSha256(published)) + "\"";
        if (withTerms && extra.find("\"sequence\"") == std::string::npos)
            terms = Terms(kSequence, PublishedSize());
        return "{\"versionCode\": 131, \"version\": \"1.3.1\", \"downloadUrl\": \"" + url + "\"" + hash +
               terms + extra + "}";
    }
    unsigned long long PublishedSize() {
        return published.empty() ? 1000 : (unsigned long long)ts::ReadFile(published).size();
    }
    // What the updater left in the temporary folder besides its own copy
    // and kept partial downloads: an installer, or a folder it ran from.
    std::vector<std::string> TempLeftovers() {
        std::vector<std::string> left;
        WIN32_FIND_DATAA f;
        HANDLE h = FindFirstFileA((tempDir + "\\*").c_str(), &f);
        if (h == INVALID_HANDLE_VALUE)
            return left;
        do {
            std::string n = f.cFileName;
            if (n == "." || n == ".." || n == "OrvantaUpdater.exe" ||
                (n.size() > 8 && n.substr(n.size() - 8) == ".partial"))
                continue;
            left.push_back(n);
        } while (FindNextFileA(h, &f));
        FindClose(h);
        return left;
    }
    // A table row starts clean: the service's rules, the temporary folder,
    // the records of the last run and its engine.
    void ResetRow() {
        ts::ServiceReset();
        ts::ServiceRelease(release);
        ts::FreshDir(tempDir);
        DeleteFileA(ts::RecorderRecordPath(launcherStandIn).c_str());
        DeleteFileA((installDir + "\\installer-record.txt").c_str());
        ts::KillByName("core-engine.exe");
    }
    // Runs the updater on what is offered, with a running engine to show
    // whether processes were closed; checks the end text, whether the
    // installer was asked for, whether anything was closed or installed,
    // and the relaunch. The window's states, for further checks.
    Watch RunRow(const std::string& engine, const char* text, bool downloads, bool installs) {
        std::string engineDir = engine.substr(0, engine.rfind('\\'));
        ts::Proc eng = ts::Start("\"" + engine + "\"", engineDir.c_str());
        EXPECT_TRUE(eng.process != NULL);
        ts::Proc p = StartWorking("\"" + installDir + "\"");
        Watch watch = WatchUpdater(p, 30000);
        EXPECT_EQ(watch.exitCode, 0u);
        if (watch.states.empty()) {
            ADD_FAILURE() << "the window was never seen";
        } else {
            EXPECT_EQ(watch.states.back().text, text) << watch.Dump();
        }
        EXPECT_EQ(DownloadRequested(), downloads);
        bool closed = WaitForSingleObject(eng.process, 0) == WAIT_OBJECT_0;
        EXPECT_EQ(closed, installs) << "processes closed";
        EXPECT_EQ(ts::Exists(installDir + "\\installer-record.txt"), installs) << "installer run";
        ExpectRelaunched();
        ts::KillByName("core-engine.exe");
        ts::Finish(eng, 2000);
        return watch;
    }
    // The "beside=" lines of the installer's record: what lay in the folder
    // it ran from.
    std::vector<std::string> InstallerNeighbours() {
        std::vector<std::string> v;
        for (const std::string& line : ts::Lines(ts::ReadFile(installDir + "\\installer-record.txt")))
            if (line.rfind("beside=", 0) == 0)
                v.push_back(line.substr(7));
        return v;
    }
    // The download was asked for from zero first, and every further request
    // continued where the file then ended, within the file.
    void ExpectContinuedRequests(unsigned long long size) {
        auto ranges = ts::ServiceRanges(kDownloadPathPrefix + std::string("OrvantaPro-Setup-v1.3.1.exe"));
        ASSERT_FALSE(ranges.empty());
        EXPECT_EQ(ranges[0], "") << "the first request asks for the whole file";
        long long last = 0;
        for (size_t i = 1; i < ranges.size(); i++) {
            long long start = ts::RangeStart(ranges[i]);
            EXPECT_GT(start, last) << ranges[i];
            EXPECT_LT(start, (long long)size) << ranges[i];
            last = start;
        }
    }
    bool DownloadRequested() {
        for (const ts::ServiceRequest& r : ts::ServiceRequests())
            if (r.path.rfind(kDownloadPathPrefix, 0) == 0)
                return true;
        return false;
    }
    static constexpr const char* kDownloadPathPrefix = "/downloads/";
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
    Offer(kNoRelease);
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
    Offer(kNoRelease);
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
    Offer(kNoRelease);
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

    // The window moves on a clock, yet the download's last state is always
    // shown, and the next state follows it.
    size_t last = watch.states.size();
    for (size_t i = 0; i < watch.states.size(); i++)
        if (watch.states[i].text.rfind("Downloading v1.3.1: ", 0) == 0)
            last = i;
    ASSERT_LT(last, watch.states.size()) << watch.Dump();
    EXPECT_NE(watch.states[last].text.find("(85%)..."), std::string::npos) << watch.Dump();
    size_t next = last + 1;
    while (next < watch.states.size() && watch.states[next].text == watch.states[last].text)
        next++;
    ASSERT_LT(next, watch.states.size()) << watch.Dump();
    EXPECT_EQ(watch.states[next].text, "Download verified. Closing active processes to unlock files...")
        << watch.Dump();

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
        // The closing step sets its bar before its text: a sample may catch
        // the download's text with that bar.
        if (s.bar != 88) {
            EXPECT_EQ(s.bar, 20) << s.text;
        }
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
    bool pinned; // the updater as shipped, or a development build without a key
    std::function<void(UpdaterE2E&)> arrange;
    const char* text;
    int bar; // -1: the bar keeps where the download left it (20 to 85)
    // What the service must have been asked for the download, or nullptr.
    std::function<void(UpdaterE2E&)> check = nullptr;
};

class UpdaterEarlyEnds : public UpdaterE2E {};

TEST_F(UpdaterEarlyEnds, EachEndShowsItsTextAndRelaunches) {
    const EarlyEnd ends[] = {
        {"no manifest anywhere", true,
         [](UpdaterE2E&) {
             ts::ServicePort(5443, false);
             ts::ServicePort(5050, false);
         },
         "Could not reach update server. Starting software in offline mode...", 100},
        {"loopback fallback answers, signed beside it", true,
         [](UpdaterE2E& t) {
             ts::ServiceSet("/api/v1/updates/latest", 5443, "reset");
             t.Offer("{\"versionCode\": 131, \"version\": \"9.9\", \"sha256\": \"" + kHex64 + "\"" +
                     Terms(kSequence, 1000) + "}");
         },
         "Orvanta Pro is up to date (v9.9). Starting...", 100},
        {"error page from the primary", false,
         [](UpdaterE2E&) { ts::ServiceSet("/api/v1/updates/latest", 5443, "status=500"); },
         "Update manifest verified. Software is up to date.", 100},
        {"error page from the primary, pinned key", true,
         [](UpdaterE2E&) { ts::ServiceSet("/api/v1/updates/latest", 5443, "status=500"); }, kUnverified, 10},
        {"no release", true,
         [](UpdaterE2E& t) {
             t.Offer("{\"versionCode\": 0, \"downloadUrl\": \"https://x/y\", \"sha256\": \"" + kHex64 + "\"" +
                     Terms(kSequence, 1000) + "}");
         },
         "Update manifest verified. Software is up to date.", 100},
        {"loopback look-alike host", true,
         [](UpdaterE2E& t) { t.Offer(t.Manifest("http://localhost.evil.example/a.exe")); },
         "Insecure update URL rejected. All updates strictly require HTTPS.", 100},
        {"loopback user-info form", true,
         [](UpdaterE2E& t) { t.Offer(t.Manifest("http://127.0.0.1:5050@evil.example/a.exe")); },
         "Insecure update URL rejected. All updates strictly require HTTPS.", 100},
        {"loopback download redirects to plain http elsewhere", true,
         [](UpdaterE2E& t) {
             t.Publish("test-setup-ok.exe");
             t.Offer(t.Manifest(kHttpDownload));
             ts::ServiceSet(kDownloadPath, 5050, "redirect=http://evil.example/a.exe");
         },
         "Insecure update URL rejected. All updates strictly require HTTPS.", 100},
        {"download error page", true,
         [](UpdaterE2E& t) {
             t.Publish("test-setup-ok.exe");
             t.Offer(t.Manifest(kHttpDownload));
             ts::ServiceSet(kDownloadPath, 0, "status=404");
         },
         "Download server unreachable. Starting existing version...", 20},
        {"download refused", true,
         [](UpdaterE2E& t) {
             t.Offer(t.Manifest(kHttpDownload));
             ts::ServiceSet(kDownloadPath, 0, "reset");
         },
         "Download server unreachable. Starting existing version...", 20},
        {"download breaks off", true,
         [](UpdaterE2E& t) {
             t.Publish("test-setup-ok.exe");
             t.Offer(t.Manifest(kHttpDownload));
             ts::ServiceSet(kDownloadPath, 0, "drop");
         },
         "Download incomplete. Starting existing version...", -1},
        {"empty download", true,
         [](UpdaterE2E& t) {
             t.Offer(t.Manifest(kHttpDownload));
             ts::ServiceSet(kDownloadPath, 0, "body=");
         },
         "Download incomplete. Starting existing version...", 20},
        {"hash mismatch", true,
         [](UpdaterE2E& t) {
             t.Publish("test-setup-ok.exe");
             t.Offer(t.Manifest(kHttpsDownload, ", \"sha256\": \"" + kHex64 + "\""));
         },
         "Downloaded update failed integrity check. Starting existing version...", -1},
        {"temporary file cannot be created", true,
         [](UpdaterE2E& t) {
             t.Offer(t.Manifest(kHttpDownload));
             // A folder where the download's file goes.
             ts::MakeDirs(t.tempDir + "\\OrvantaPro-" + kHex64 + ".partial");
         },
         "Failed to create temporary file. Starting existing version...", 20},
        {"installer fails", true,
         [](UpdaterE2E& t) {
             t.Publish("test-setup-fail.exe");
             t.Offer(t.Manifest(kHttpDownload));
         },
         "Update failed (installer exit code 3). Starting existing version...", 92},
        {"download redirected to the service's https address", true,
         [](UpdaterE2E& t) {
             t.Publish("test-setup-ok.exe");
             t.Offer(t.Manifest(kHttpDownload));
             ts::ServiceSet(kDownloadPath, 5050, "redirect=" + kHttpsDownload);
         },
         kInstalled, 100,
         [](UpdaterE2E&) {
             std::vector<int> ports;
             for (const ts::ServiceRequest& r : ts::ServiceRequests())
                 if (r.path == kDownloadPath)
                     ports.push_back(r.port);
             EXPECT_EQ(ports, (std::vector<int>{5050, 5443}));
         }},
        {"download redirects to itself", true,
         [](UpdaterE2E& t) {
             t.Publish("test-setup-ok.exe");
             t.Offer(t.Manifest(kHttpDownload));
             ts::ServiceSet(kDownloadPath, 0, "redirect=" + kHttpDownload);
         },
         "Download server unreachable. Starting existing version...", 20,
         [](UpdaterE2E&) {
             EXPECT_EQ(ts::ServiceRanges(kDownloadPath).size(), 6u) << "the first request and five redirects";
         }},
        {"installer is no program, though its bytes are the release's", true,
         [](UpdaterE2E& t) {
             ts::MakeDirs(t.release + "\\downloads");
             t.published = t.release + "\\downloads\\OrvantaPro-Setup-v1.3.1.exe";
             ts::WriteFile(t.published, std::string(70000, 'x'));
             t.Offer(t.Manifest(kHttpDownload));
         },
         kNotStarted, 92},
    };
    for (const EarlyEnd& e : ends) {
        SCOPED_TRACE(e.name);
        ts::ServiceReset();
        ts::ServiceRelease(release);
        ts::FreshDir(tempDir);
        published.clear();
        DeleteFileA(ts::RecorderRecordPath(launcherStandIn).c_str());
        DeleteFileA((installDir + "\\installer-record.txt").c_str());
        UseUpdater(e.pinned);
        e.arrange(*this);
        ts::Proc p = StartWorking("\"" + installDir + "\"");
        Watch watch = WatchUpdater(p, 30000);
        EXPECT_EQ(watch.exitCode, 0u);
        if (watch.states.empty()) {
            ADD_FAILURE() << "the window was never seen";
            continue;
        }
        EXPECT_EQ(watch.states.back().text, e.text) << watch.Dump();
        int bar = watch.states.back().bar;
        if (e.bar < 0) {
            EXPECT_TRUE(bar >= 20 && bar <= 85) << watch.Dump();
        } else {
            EXPECT_EQ(bar, e.bar) << watch.Dump();
        }
        // An installer that ended, or never ran, leaves nothing behind.
        EXPECT_TRUE(TempLeftovers().empty()) << TempLeftovers()[0];
        bool installerRan = ts::Exists(installDir + "\\installer-record.txt");
        EXPECT_EQ(installerRan, std::string(e.text).find("installer exit code") != std::string::npos ||
                                    std::string(e.text) == kInstalled)
            << "an installer ran";
        if (e.check)
            e.check(*this);
        ExpectRelaunched();
    }
}

// ---------------------------------------------------------------------------
// Signed manifests: each row against the real updater, checking the end,
// whether the installer was asked for, whether anything was closed or
// installed, and the relaunch.
// ---------------------------------------------------------------------------

// What a manifest says of the installer's hash.
enum HashField { HASH_RIGHT, HASH_NONE, HASH_63_DIGITS, HASH_NOT_HEX, HASH_OF_ANOTHER_FILE };

struct SignatureCase {
    const char* name;
    bool pinned;
    HashField hash;
    const char* key;                       // signs the manifest; "" for no signature
    std::function<void(UpdaterE2E&)> then; // changes after signing, or nullptr
    const char* text;
    bool downloads;
    bool installs; // processes closed and the installer run
};

TEST_F(UpdaterE2E, OnlyAuthenticReleasesAreInstalled) {
    const auto byteChanged = [](UpdaterE2E& t) {
        std::string m = ts::ReadFile(t.release + "\\latest.json");
        m[m.find("131")] = '9';
        ts::WriteFile(t.release + "\\latest.json", m);
    };
    const SignatureCase cases[] = {
        {"signed by the pinned key", true, HASH_RIGHT, "release1", nullptr, kInstalled, true, true},
        {"signed by the second pinned key (rotation)", true, HASH_RIGHT, "release2", nullptr, kInstalled,
         true, true},
        {"signed beside the loopback fallback", true, HASH_RIGHT, "release1",
         [](UpdaterE2E&) { ts::ServicePort(5443, false); }, kInstalled, true, true},
        {"no signature (404)", true, HASH_RIGHT, "", nullptr, kUnverified, false, false},
        {"signature of the primary withheld", true, HASH_RIGHT, "release1",
         [](UpdaterE2E&) { ts::ServiceSet(ts::kSignaturePath, 5443, "status=404"); }, kUnverified, false,
         false},
        {"signed by another key", true, HASH_RIGHT, "other", nullptr, kUnverified, false, false},
        {"one byte changed after signing", true, HASH_RIGHT, "release1", byteChanged, kUnverified, false,
         false},
        {"signed, cut by the 4095-byte limit", true, HASH_RIGHT, "release1",
         [](UpdaterE2E& t) {
             std::string m = ts::ReadFile(t.release + "\\latest.json");
             ts::WriteFile(t.release + "\\latest.json",
                           m.substr(0, m.size() - 1) + ", \"notes\": \"" + std::string(5000, 'n') + "\"}");
             ts::ServiceSign("latest.json", "release1");
         },
         kUnverified, false, false},
        {"signed, no sha256", true, HASH_NONE, "release1", nullptr, kUnverified, false, false},
        {"signed, sha256 of 63 digits", true, HASH_63_DIGITS, "release1", nullptr, kUnverified, false, false},
        {"signed, sha256 with a non-hex character", true, HASH_NOT_HEX, "release1", nullptr, kUnverified,
         false, false},
        {"signed, installer differs from sha256", true, HASH_OF_ANOTHER_FILE, "release1", nullptr, kIntegrity,
         true, false},
        {"development build: no sha256", false, HASH_NONE, "", nullptr, kInstalled, true, true},
        {"development build: sha256 of 63 digits", false, HASH_63_DIGITS, "", nullptr, kUnverified, false,
         false},
        {"development build: sha256 with a non-hex character", false, HASH_NOT_HEX, "", nullptr, kUnverified,
         false, false},
    };
    std::string engineDir = base + "\\engine";
    std::string engine = ts::InstallRecorder(engineDir, "core-engine.exe", -1);
    for (const SignatureCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetRow();
        UseUpdater(c.pinned);
        std::string right = ts::FileSha256(Publish("test-setup-ok.exe"));
        const std::string hashes[] = {right, "", right.substr(1), right.substr(1) + "g",
                                      ts::FileSha256(ts::Bin("testinstallers\\test-setup-fail.exe"))};
        std::string field = c.hash == HASH_NONE ? "" : ", \"sha256\": \"" + hashes[c.hash] + "\"";
        // Over plain HTTP: the fallback case has no HTTPS port.
        Offer(Manifest(kHttpDownload, field, false), c.key);
        if (c.then)
            c.then(*this);
        RunRow(engine, c.text, c.downloads, c.installs);
    }
}

// ---------------------------------------------------------------------------
// Fresh manifests: each row a manifest against the installed version.json,
// checking the end, whether the installer was asked for, whether anything
// was closed or installed, and the relaunch.
// ---------------------------------------------------------------------------

struct FreshnessCase {
    const char* name;
    std::string versionJson;
    std::function<std::string(UpdaterE2E&)> manifest;
    std::string serviceMode; // for the download, or ""
    const char* text;
    bool downloads;
    bool installs; // processes closed and the installer run
    const char* announcement;
};

TEST_F(UpdaterE2E, OnlyFreshManifestsAreInstalled) {
    const char* kNew = "New release available (v1.3.1). Connecting to download...";
    const std::string installed = "{\"versionCode\": 130, \"version\": \"1.3.0\", \"sequence\": 50}";
    const auto without = [](const char* key) {
        return [key](UpdaterE2E& t) {
            std::string keys[] = {", \"sequence\": 100", ", \"size\": " + std::to_string(t.PublishedSize())};
            std::string extra;
            for (const std::string& k : keys)
                if (k.find(key) == std::string::npos)
                    extra += k;
            return t.Manifest(kHttpDownload, extra, true, false);
        };
    };
    const auto sized = [](long long delta) {
        return [delta](UpdaterE2E& t) {
            return t.Manifest(kHttpDownload, Terms(100, t.PublishedSize() + delta));
        };
    };
    const FreshnessCase cases[] = {
        {"fresh, above the installed sequence", installed,
         [](UpdaterE2E& t) { return t.Manifest(kHttpDownload); }, "", kInstalled, true, true, kNew},
        {"below the installed sequence", "{\"versionCode\": 130, \"sequence\": 101}",
         [](UpdaterE2E& t) { return t.Manifest(kHttpDownload); }, "", kUnverified, false, false, nullptr},
        {"no sequence", installed, without("sequence"), "", kUnverified, false, false, nullptr},
        {"no size", installed, without("size"), "", kUnverified, false, false, nullptr},
        {"size one byte more than the installer", installed, sized(1), "", kIntegrity, true, false, kNew},
        {"size one byte less, no Content-Length", installed, sized(-1), "nolength", kIntegrity, true, false,
         kNew},
    };
    std::string engineDir = base + "\\engine";
    std::string engine = ts::InstallRecorder(engineDir, "core-engine.exe", -1);
    for (const FreshnessCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetRow();
        ts::FreshDir(dataRoot);
        ts::WriteFile(installDir + "\\version.json", c.versionJson);
        Publish("test-setup-ok.exe");
        Offer(c.manifest(*this));
        // The delay keeps the announcement up long enough to be read.
        ts::ServiceSet(kDownloadPath, 0, c.serviceMode.empty() ? "delay=400" : c.serviceMode + ",delay=400");
        Watch watch = RunRow(engine, c.text, c.downloads, c.installs);
        if (c.announcement) {
            EXPECT_TRUE(watch.SawText(c.announcement)) << watch.Dump();
        }
    }
}

// The rollout in the signed release document, against an installation id
// whose bucket for release 131 is known. A held-back installation ends as
// up to date, downloads nothing, closes nothing and relaunches; a halted
// and resumed release takes the same installation again.
TEST_F(UpdaterE2E, TheRolloutDecidesWhoInstalls) {
    const char kId[] = "5f0c2a9e81d34b7a9c6e1f20d4b3a871";
    const int bucket = RolloutBucket(kId, 131);
    const char* kUpToDate = "Update manifest verified. Software is up to date.";
    const struct {
        const char* name;
        std::string terms;
        bool installs;
    } rows[] = {
        {"bucket below the share", ", \"rollout\": " + std::to_string(bucket + 1), true},
        {"bucket at the share", ", \"rollout\": " + std::to_string(bucket), false},
        {"halted", ", \"rollout\": 0", false},
        {"resumed", ", \"rollout\": " + std::to_string(bucket + 1), true},
        {"critical while halted", ", \"rollout\": 0, \"critical\": true", true},
        {"no rollout key", "", true},
    };
    ts::WriteFile(installDir + "\\installation.id", std::string(kId) + "\r\n");
    std::string engineDir = base + "\\engine";
    std::string engine = ts::InstallRecorder(engineDir, "core-engine.exe", -1);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ResetRow();
        ts::FreshDir(dataRoot);
        ts::WriteFile(installDir + "\\version.json", "{\"versionCode\": 130, \"version\": \"1.3.0\"}");
        Publish("test-setup-ok.exe");
        Offer(Manifest(kHttpDownload, r.terms));
        RunRow(engine, r.installs ? kInstalled : kUpToDate, r.installs, r.installs);
    }
}

// The launcher hands a slow link over to the updater after three checks cut
// by its bounds (launcher_e2e_test); the same service, answering after
// 2.5 s, is within the updater's waits, so the update installs.
TEST_F(UpdaterE2E, ASlowServiceThatTheLauncherGaveUpOnStillInstalls) {
    std::string engineDir = base + "\\engine";
    std::string engine = ts::InstallRecorder(engineDir, "core-engine.exe", -1);
    ts::WriteFile(installDir + "\\version.json", "{\"versionCode\": 130, \"version\": \"1.3.0\"}");
    Publish("test-setup-ok.exe");
    Offer(Manifest(kHttpDownload));
    ASSERT_TRUE(ts::ServiceSet(ts::kManifestPath, 0, "delay=2500"));
    RunRow(engine, kInstalled, true, true);
}

// The floor also holds what this user accepted before: once a manifest of
// sequence N was accepted, a genuine but older one is a replay.
TEST_F(UpdaterE2E, AReplayedOlderManifestIsRefusedAfterANewerOne) {
    ts::WriteFile(installDir + "\\version.json", "{\"versionCode\": 130, \"version\": \"1.3.0\"}");
    Publish("test-setup-ok.exe");
    Offer(Manifest(kHttpDownload, Terms(200, PublishedSize())));
    ts::Proc first = StartWorking("\"" + installDir + "\"");
    Watch accepted = WatchUpdater(first, 30000);
    ASSERT_FALSE(accepted.states.empty());
    EXPECT_EQ(accepted.states.back().text, kInstalled) << accepted.Dump();
    EXPECT_EQ(ts::ReadFile(dataRoot + "\\OrvantaPro\\update.sequence"), "200\n");
    ExpectRelaunched();

    ts::ServiceReset();
    ts::ServiceRelease(release);
    DeleteFileA(ts::RecorderRecordPath(launcherStandIn).c_str());
    DeleteFileA((installDir + "\\installer-record.txt").c_str());
    // version.json of the test release holds no sequence: only the user's
    // own floor stands in the way.
    Offer(Manifest(kHttpDownload, Terms(199, PublishedSize())));
    ts::Proc second = StartWorking("\"" + installDir + "\"");
    Watch replayed = WatchUpdater(second, 30000);
    ASSERT_FALSE(replayed.states.empty());
    EXPECT_EQ(replayed.states.back().text, kUnverified) << replayed.Dump();
    EXPECT_FALSE(DownloadRequested());
    EXPECT_FALSE(ts::Exists(installDir + "\\installer-record.txt"));
    EXPECT_EQ(ts::ReadFile(dataRoot + "\\OrvantaPro\\update.sequence"), "200\n");
    ExpectRelaunched();
}

// ---------------------------------------------------------------------------
// Two keys: the release document (release key) and the timestamp that
// vouches for its exact bytes (timestamp key), each row a pair against the
// installed version.json (release sequence 50), checking the end, whether
// the installer was asked for, whether anything was closed or installed,
// the relaunch, and that floors are stored only from a pair that passed.
// ---------------------------------------------------------------------------

struct PairCase {
    const char* name;
    std::string versionJson;
    unsigned long long releaseSequence;
    const char* releaseKey;
    Stamp stamp;
    unsigned long long timestampFloor; // this user's, 0 for none
    const char* text;
    bool installs; // downloaded, processes closed and the installer run
    const char* announcement;
};

Stamp MakeStamp(const char* key, unsigned long long sequence, long long expiresIn, const std::string& sha = "") {
    Stamp s;
    s.key = key;
    s.sequence = sequence;
    s.expiresIn = expiresIn;
    s.releaseSha256 = sha;
    return s;
}

TEST_F(UpdaterE2E, OnlyAReleaseDocumentWithItsFreshTimestampIsInstalled) {
    const char* kNew = "New release available (v1.3.1). Connecting to download...";
    const char* kApplying = "Applying latest official release (v1.3.1)...";
    const std::string installed = "{\"versionCode\": 130, \"version\": \"1.3.0\", \"sequence\": 50}";
    const Stamp valid;
    const PairCase cases[] = {
        {"both valid", installed, 100, "release1", valid, 0, kInstalled, true, kNew},
        {"both valid, the second key of each role", installed, 100, "release2", MakeStamp("timestamp2", 100, 86400),
         0, kInstalled, true, kNew},
        {"release document signed with a timestamp key", installed, 100, "timestamp1", valid, 0, kUnverified, false,
         nullptr},
        {"timestamp signed with a release key", installed, 100, "release1", MakeStamp("release1", 100, 86400), 0,
         kUnverified, false, nullptr},
        {"timestamp signed by nobody pinned", installed, 100, "release1", MakeStamp("other", 100, 86400), 0,
         kUnverified, false, nullptr},
        {"no timestamp", installed, 100, "release1", MakeStamp("", 100, 86400), 0, kUnverified, false, nullptr},
        {"timestamp naming other bytes", installed, 100, "release1", MakeStamp("timestamp1", 100, 86400, kHex64), 0,
         kUnverified, false, nullptr},
        {"expired timestamp", installed, 100, "release1", MakeStamp("timestamp1", 100, -60), 0, kUnverified, false,
         nullptr},
        {"timestamp sequence below this user's floor", installed, 100, "release1", valid, kSequence + 1, kUnverified,
         false, nullptr},
        {"a stolen timestamp key vouching for an older release document", installed, 40, "release1",
         MakeStamp("timestamp1", 5000, 86400), 0, kUnverified, false, nullptr},
        {"withdrawal build: the older version code under a higher release sequence",
         "{\"versionCode\": 140, \"version\": \"1.4.0\", \"sequence\": 50}", 100, "release1", valid, 0, kInstalled,
         true, kApplying},
    };
    std::string engineDir = base + "\\engine";
    std::string engine = ts::InstallRecorder(engineDir, "core-engine.exe", -1);
    const std::string floors = dataRoot + "\\OrvantaPro";
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetRow();
        ts::FreshDir(dataRoot);
        if (c.timestampFloor) {
            ts::MakeDirs(floors);
            ts::WriteFile(floors + "\\update.timestamp", std::to_string(c.timestampFloor) + "\n");
        }
        ts::WriteFile(installDir + "\\version.json", c.versionJson);
        Publish("test-setup-ok.exe");
        Offer(Manifest(kHttpDownload, Terms(c.releaseSequence, PublishedSize())), c.releaseKey, c.stamp);
        ts::ServiceSet(kDownloadPath, 0, "delay=400");
        Watch watch = RunRow(engine, c.text, c.installs, c.installs);
        if (c.announcement) {
            EXPECT_TRUE(watch.SawText(c.announcement)) << watch.Dump();
        }
        // Floors come only from a pair whose signatures and terms all held.
        EXPECT_EQ(ts::ReadFile(floors + "\\update.sequence"),
                  c.installs ? std::to_string(c.releaseSequence) + "\n" : "");
        EXPECT_EQ(ts::ReadFile(floors + "\\update.timestamp"),
                  c.installs ? std::to_string(c.stamp.sequence) + "\n"
                             : (c.timestampFloor ? std::to_string(c.timestampFloor) + "\n" : ""));
    }
}

// The machine's floor is the release sequence in the installed version.json,
// which only an installer writes: another user of the PC, with no floors of
// their own, still refuses the withdrawn release's pair although it has not
// expired, even from the loopback fallback that any local process can serve.
TEST_F(UpdaterE2E, AfterAWithdrawalAnotherUserRefusesTheWithdrawnRelease) {
    ts::WriteFile(installDir + "\\version.json", "{\"versionCode\": 130, \"version\": \"1.3.0\", \"sequence\": 50}");
    // The bad release 1.3.1 (release sequence 100) with its fresh pair, kept
    // as someone who wants it back would keep it.
    Publish("test-setup-ok.exe");
    Offer(Manifest(kHttpDownload, Terms(100, PublishedSize())));
    std::string bad = ts::ReleaseDir("withdrawn-pair");
    ts::MakeDirs(bad + "\\downloads");
    for (const char* f : {"latest.json", "latest.json.sig", "timestamp.json", "timestamp.json.sig",
                          "downloads\\OrvantaPro-Setup-v1.3.1.exe"})
        ASSERT_TRUE(ts::Copy(release + "\\" + f, bad + "\\" + f)) << f;

    // The withdrawal: the good code as 1.3.2 under release sequence 200.
    ts::MakeDirs(release + "\\downloads");
    std::string good = release + "\\downloads\\OrvantaPro-Setup-v1.3.2.exe";
    ASSERT_TRUE(ts::Copy(ts::Bin("testinstallers\\test-setup-withdrawal.exe"), good));
    Offer("{\"versionCode\": 132, \"version\": \"1.3.2\", \"downloadUrl\": \"http://127.0.0.1:5050/downloads/"
          "OrvantaPro-Setup-v1.3.2.exe\", \"sha256\": \"" +
              ts::FileSha256(good) + "\"" + Terms(200, ts::ReadFile(good).size()) + "}",
          "release1", MakeStamp("timestamp1", 200, 86400));
    ts::Proc first = StartWorking("\"" + installDir + "\"");
    Watch withdrawn = WatchUpdater(first, 30000);
    ASSERT_FALSE(withdrawn.states.empty());
    ASSERT_EQ(withdrawn.states.back().text, kInstalled) << withdrawn.Dump();
    ExpectRelaunched();
    const std::string afterWithdrawal = ts::ReadFile(installDir + "\\version.json");
    ASSERT_NE(afterWithdrawal.find("\"sequence\": 200"), std::string::npos) << afterWithdrawal;

    // Another user: an empty data folder, the primary down, the bad pair on
    // the loopback fallback.
    ts::ServiceReset();
    ASSERT_TRUE(ts::ServiceRelease(bad));
    ASSERT_TRUE(ts::ServicePort(5443, false));
    DeleteFileA(ts::RecorderRecordPath(launcherStandIn).c_str());
    DeleteFileA((installDir + "\\installer-record.txt").c_str());
    std::string otherUser = ts::FreshDir(base + "\\appdata-other");
    SetEnvironmentVariableA("LOCALAPPDATA", otherUser.c_str());
    ts::Proc second = StartWorking("\"" + installDir + "\"");
    Watch refused = WatchUpdater(second, 30000);
    SetEnvironmentVariableA("LOCALAPPDATA", dataRoot.c_str());
    ASSERT_FALSE(refused.states.empty());
    EXPECT_EQ(refused.states.back().text, kUnverified) << refused.Dump();
    bool askedFallback = false;
    for (const ts::ServiceRequest& r : ts::ServiceRequests())
        askedFallback = askedFallback || (r.port == 5050 && r.path == ts::kTimestampPath);
    EXPECT_TRUE(askedFallback) << "the pair was read from the loopback fallback";
    EXPECT_FALSE(DownloadRequested());
    EXPECT_FALSE(ts::Exists(installDir + "\\installer-record.txt"));
    EXPECT_EQ(ts::ReadFile(installDir + "\\version.json"), afterWithdrawal);
    EXPECT_FALSE(ts::Exists(otherUser + "\\OrvantaPro\\update.sequence"));
    ExpectRelaunched();
}

// ---------------------------------------------------------------------------
// What the updater runs from: the temporary folder holds whatever anybody put
// there, and Windows takes many DLLs from a program's own folder first.
// ---------------------------------------------------------------------------

TEST_F(UpdaterE2E, DllsPlantedInTheTemporaryFolderAreNeverLoaded) {
    // Not DLLs at all: one loaded by the relocated updater or by the
    // installer would fail its start.
    for (const char* dll : {"version.dll", "uxtheme.dll", "dwmapi.dll", "wininet.dll", "bcrypt.dll",
                            "crypt32.dll", "comctl32.dll", "winhttp.dll", "iertutil.dll", "urlmon.dll"})
        ts::WriteFile(tempDir + "\\" + dll, "MZ planted, not a DLL");
    Publish("test-setup-ok.exe");
    Offer(Manifest(kHttpDownload));
    // From the install folder without arguments: the copy that does the work
    // runs from the temporary folder, beside the planted files.
    ts::Proc first = ts::Start("\"" + installDir + "\\updater.exe\"", installDir.c_str());
    EXPECT_EQ(ts::Finish(first, 10000), 0u);
    ts::Proc copy;
    ASSERT_TRUE(ts::WaitUntil([&] { return !ts::PidsByName("OrvantaUpdater.exe").empty(); }, 10000));
    copy.pid = ts::PidsByName("OrvantaUpdater.exe")[0];
    copy.process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, copy.pid);
    Watch watch = WatchUpdater(copy, 30000);
    EXPECT_EQ(watch.exitCode, 0u);
    ASSERT_FALSE(watch.states.empty()) << "the relocated updater showed no window";
    EXPECT_EQ(watch.states.back().text, kInstalled) << watch.Dump();
    EXPECT_EQ(InstallerNeighbours(), std::vector<std::string>{"OrvantaPro-Setup-v1.3.1.exe"})
        << "the installer's folder held more than the installer";
    EXPECT_NE(
        ts::ReadFile(installDir + "\\installer-record.txt").find("exe=" + tempDir + "\\OrvantaPro-run-"),
        std::string::npos);
    ExpectRelaunched();
}

// ---------------------------------------------------------------------------
// One updater at a time: a second one started while the lock is held
// ---------------------------------------------------------------------------

struct LockCase {
    const char* name;
    bool holderHasWindow;
};

// With the lock held, a second updater started from the install folder (as
// the launcher starts it) copies nothing into the temporary folder and asks
// the service nothing. Where the holder shows an updater window here, it
// comes forward and nothing else starts; where it shows none (another
// user's updater at its prompt, or any process that took the name), the app
// starts as it is, so that a double-click is never met with nothing.
TEST_F(UpdaterE2E, ASecondUpdaterWhileTheLockIsHeld) {
    const LockCase cases[] = {{"holder with its window", true}, {"holder without a window here", false}};
    for (const LockCase& c : cases) {
        SCOPED_TRACE(c.name);
        ts::ServiceReset();
        ts::ServiceRelease(release);
        ts::FreshDir(tempDir);
        DeleteFileA(ts::RecorderRecordPath(launcherStandIn).c_str());
        Offer(kNoRelease);
        HANDLE lock = CreateMutexA(NULL, FALSE, kUpdaterMutex);
        ASSERT_NE(lock, nullptr);
        ASSERT_NE(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS) << "an updater still runs";
        HWND window = NULL;
        HANDLE ready = CreateEventA(NULL, TRUE, FALSE, NULL);
        DWORD windowThread = 0;
        std::thread holder([&] {
            windowThread = GetCurrentThreadId();
            if (c.holderHasWindow) {
                WNDCLASSA wc = {};
                wc.lpfnWndProc = DefWindowProcA;
                wc.hInstance = GetModuleHandleA(NULL);
                wc.lpszClassName = kWindowClass;
                RegisterClassA(&wc);
                window = CreateWindowExA(WS_EX_TOPMOST, kWindowClass, "Orvanta Update Manager",
                                         WS_POPUP | WS_VISIBLE | WS_CAPTION, 0, 0, 460, 145, NULL, NULL,
                                         wc.hInstance, NULL);
            }
            SetEvent(ready);
            MSG msg;
            while (GetMessageA(&msg, NULL, 0, 0) > 0)
                DispatchMessageA(&msg);
            if (window)
                DestroyWindow(window);
        });
        WaitForSingleObject(ready, 5000);

        ts::Proc p = ts::Start("\"" + installDir + "\\updater.exe\"", installDir.c_str());
        EXPECT_EQ(ts::Finish(p, 15000), 0u);
        EXPECT_FALSE(ts::Exists(tempDir + "\\OrvantaUpdater.exe")) << "copied into the temporary folder";
        EXPECT_TRUE(ts::PidsByName("OrvantaUpdater.exe").empty());
        EXPECT_TRUE(ts::ServiceRequests().empty()) << "asked the service";
        if (c.holderHasWindow) {
            EXPECT_EQ(GetForegroundWindow(), window) << "the running update was not brought forward";
            EXPECT_TRUE(ts::PidsByName("OrvantaPro.exe").empty()) << "started the app during an update";
            EXPECT_TRUE(LauncherStarts().empty());
        } else {
            ExpectRelaunched();
        }
        PostThreadMessageA(windowThread, WM_QUIT, 0, 0);
        holder.join();
        CloseHandle(ready);
        CloseHandle(lock);
        ts::KillByName("OrvantaPro.exe");
    }
}

// ---------------------------------------------------------------------------
// Slow and silent links
// ---------------------------------------------------------------------------

// About 1.5 KB/s for longer than the stall bound, never silent for a
// second: the download shows progress from its first bytes and completes.
// The service holds the answer before its first byte until the window has
// shown the announcement, so the clock starts when the bytes do.
TEST_F(UpdaterE2E, ASlowLinkShowsProgressFromTheFirstBytesAndCompletes) {
    const char* kSlow = "slow=100,chunk=150,slowbytes=48000";
    Publish("test-setup-ok.exe");
    Offer(Manifest(kHttpDownload));
    ts::ServiceSet(kDownloadPath, 0, std::string("hold=0,") + kSlow);
    std::atomic<bool> announced(false);
    std::atomic<DWORD> letGo(0), firstProgress(0);
    std::set<int> percentages;
    ts::Proc p = StartWorking("\"" + installDir + "\"");
    std::thread release([&] {
        bool held = ts::WaitUntil([] { return ts::ServiceHeld() == 1; }, 60000) &&
                    ts::WaitUntil([&] { return announced.load(); }, 10000);
        // A later request (a resume) is not held again.
        ts::ServiceSet(kDownloadPath, 0, kSlow);
        if (held)
            letGo = GetTickCount();
        ts::ServiceGo();
    });
    Watch watch = WatchUpdater(p, 90000, [&](HWND, const Shown& s) {
        if (s.text.rfind("New release available", 0) == 0)
            announced = true;
        int pct = 0;
        double got = 0, len = 0;
        if (sscanf(s.text.c_str(), "Downloading v1.3.1: %lf MB / %lf MB (%d%%)...", &got, &len, &pct) == 3) {
            if (!firstProgress)
                firstProgress = GetTickCount();
            percentages.insert(pct);
        }
    });
    release.join();
    EXPECT_EQ(watch.exitCode, 0u);
    ASSERT_FALSE(watch.states.empty());
    EXPECT_EQ(watch.states.back().text, kInstalled) << watch.Dump();
    ASSERT_TRUE(letGo && firstProgress) << "the announcement was not held on the window\n" << watch.Dump();
    EXPECT_LT(firstProgress - letGo, 5000u) << "no progress shown for seconds while bytes arrived";
    // 48000 of about 105000 bytes slowly: the percentage climbs through
    // 20 to about 49 a step at a time.
    EXPECT_GE(percentages.size(), 10u) << watch.Dump();
    ExpectRelaunched();
}

// A fast link that slows down to about 4 KB/s for the last 150 KB, right
// while reads ask ahead (a read that asks ahead completes only when full).
// The download goes on to its end: such a read that waits longer than a
// second is given up, and the rest is asked for where the file ends.
TEST_F(UpdaterE2E, AFastLinkThatSlowsDownIsNotCut) {
    Publish("test-setup-big.exe");
    Offer(Manifest(kHttpDownload));
    const unsigned long long kSlowTail = 150000;
    ASSERT_GT(PublishedSize(), 10 * kSlowTail);
    ts::ServiceSet(kDownloadPath, 0,
                   "atfile,slow=100,chunk=400,fastbytes=" + std::to_string(PublishedSize() - kSlowTail));
    ts::Proc p = StartWorking("\"" + installDir + "\"");
    Watch watch = WatchUpdater(p, 120000);
    EXPECT_EQ(watch.exitCode, 0u);
    ASSERT_FALSE(watch.states.empty());
    EXPECT_EQ(watch.states.back().text, kInstalled) << watch.Dump();
    ExpectContinuedRequests(PublishedSize());
    ExpectRelaunched();
}

// About 60 KB at once, then about 1.4 KB/s, never silent for a second: the
// window moves all along and the download completes.
TEST_F(UpdaterE2E, AFastStartThatDropsToATrickleShowsProgressAndInstalls) {
    Publish("test-setup-ok.exe");
    Offer(Manifest(kHttpDownload));
    ASSERT_GT(PublishedSize(), 90000u);
    ts::ServiceSet(kDownloadPath, 0, "atfile,slow=100,chunk=140,fastbytes=60000");
    std::vector<DWORD> progressAt;
    ts::Proc p = StartWorking("\"" + installDir + "\"");
    Watch watch = WatchUpdater(p, 120000, [&](HWND, const Shown& s) {
        if (s.text.rfind("Downloading v1.3.1:", 0) == 0)
            progressAt.push_back(GetTickCount());
    });
    EXPECT_EQ(watch.exitCode, 0u);
    ASSERT_FALSE(watch.states.empty());
    EXPECT_EQ(watch.states.back().text, kInstalled) << watch.Dump();
    // About 30 s of trickle, one percent of the bar every second or so.
    ASSERT_GE(progressAt.size(), 15u) << watch.Dump();
    DWORD longest = 0;
    for (size_t i = 1; i < progressAt.size(); i++)
        longest = std::max(longest, progressAt[i] - progressAt[i - 1]);
    EXPECT_LT(longest, 5000u) << "the window stood still while bytes arrived\n" << watch.Dump();
    ExpectContinuedRequests(PublishedSize());
    ExpectRelaunched();
}

// A service that answers, then says nothing more: the manifest of the
// primary and, from the loopback fallback, the manifest's signature. Each
// is given up after 30 s of silence.
TEST_F(UpdaterE2E, SilenceWhileTheManifestOrItsSignatureIsFetchedIsGivenUp) {
    Offer(kNoRelease);
    ts::ServiceSet(ts::kManifestPath, 5443, "stall=10");
    ts::ServiceSet(ts::kSignaturePath, 5050, "stall=10");
    ts::Proc p = StartWorking("\"" + installDir + "\"");
    Watch watch = WatchUpdater(p, 120000);
    EXPECT_EQ(watch.exitCode, 0u);
    ASSERT_FALSE(watch.states.empty());
    EXPECT_EQ(watch.states.back().text, kUnverified) << watch.Dump();
    EXPECT_GE(watch.elapsed, 59000u) << "given up before 30 s of silence, twice";
    std::vector<std::string> asked;
    for (const ts::ServiceRequest& r : ts::ServiceRequests())
        asked.push_back(std::to_string(r.port) + " " + r.path);
    EXPECT_EQ(asked, (std::vector<std::string>{"5443 /api/v1/updates/latest", "5050 /api/v1/updates/latest",
                                               "5050 /api/v1/updates/latest.sig"}));
    ExpectRelaunched();
}

// The installer's wait is bounded: one still running after a minute is left
// to finish, the app is started, and its folder stays for it.
TEST_F(UpdaterE2E, AnInstallerStillRunningAfterAMinuteIsLeftRunning) {
    Publish("test-setup-ok.exe");
    Offer(Manifest(kHttpDownload));
    ts::WriteFile(installDir + "\\installer-sleep-ms.txt", "90000");
    ts::Proc p = StartWorking("\"" + installDir + "\"");
    Watch watch = WatchUpdater(p, 120000);
    EXPECT_EQ(watch.exitCode, 0u);
    ASSERT_FALSE(watch.states.empty());
    EXPECT_EQ(watch.states.back().text, kInstalled) << watch.Dump();
    EXPECT_GE(watch.elapsed, 60000u);
    EXPECT_FALSE(ts::PidsByName("OrvantaPro-Setup-v1.3.1.exe").empty()) << "the installer was ended";
    EXPECT_FALSE(TempLeftovers().empty()) << "the running installer's folder was removed";
    ExpectRelaunched();
    ts::KillByName("OrvantaPro-Setup-v1.3.1.exe");
}

// From the start of the download until the installer runs, another process
// can neither write the installer file nor rename or delete it, and what
// runs is the file that was checked.
TEST_F(UpdaterE2E, InstallerFileCannotBeChangedBeforeItRuns) {
    Publish("test-setup-big.exe");
    std::string hash = ts::FileSha256(published);
    Offer(Manifest(kHttpDownload));
    ts::ServiceSet(kDownloadPath, 0, "slow=30,chunk=131072");
    const std::string partial = tempDir + "\\OrvantaPro-" + hash + ".partial";
    // The partial file, and the installer in whatever folder the run made.
    auto files = [&] {
        std::vector<std::string> v = {partial};
        WIN32_FIND_DATAA f;
        HANDLE h = FindFirstFileA((tempDir + "\\OrvantaPro-run-*").c_str(), &f);
        if (h == INVALID_HANDLE_VALUE)
            return v;
        do
            v.push_back(tempDir + "\\" + f.cFileName + "\\OrvantaPro-Setup-v1.3.1.exe");
        while (FindNextFileA(h, &f));
        FindClose(h);
        return v;
    };
    volatile LONG stop = 0;
    struct Tally {
        LONG tries = 0, written = 0, renamed = 0, deleted = 0;
    } tally;
    // Once the installer process exists the file is no longer held: what
    // succeeds from then on is not counted, and the hammer stops.
    auto installerStarted = [&] {
        return !ts::PidsByName("OrvantaPro-Setup-v1.3.1.exe").empty() ||
               ts::Exists(installDir + "\\installer-record.txt");
    };
    std::thread hammer([&] {
        while (!stop) {
            for (const std::string& f : files()) {
                if (!ts::Exists(f))
                    continue;
                InterlockedIncrement(&tally.tries);
                HANDLE h = CreateFileA(f.c_str(), GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                       OPEN_EXISTING, 0, NULL);
                if (h != INVALID_HANDLE_VALUE) {
                    CloseHandle(h);
                    if (installerStarted())
                        return;
                    InterlockedIncrement(&tally.written);
                }
                if (MoveFileA(f.c_str(), (f + ".moved").c_str())) {
                    MoveFileA((f + ".moved").c_str(), f.c_str());
                    if (installerStarted())
                        return;
                    InterlockedIncrement(&tally.renamed);
                }
                if (DeleteFileA(f.c_str())) {
                    if (installerStarted())
                        return;
                    InterlockedIncrement(&tally.deleted);
                }
            }
            if (installerStarted())
                return;
        }
    });
    ts::Proc p = StartWorking("\"" + installDir + "\"");
    Watch watch = WatchUpdater(p, 60000);
    stop = 1;
    hammer.join();
    EXPECT_EQ(watch.exitCode, 0u);
    EXPECT_GT(tally.tries, 20) << "the file was hardly ever there to try";
    EXPECT_EQ(tally.written, 0);
    EXPECT_EQ(tally.renamed, 0);
    EXPECT_EQ(tally.deleted, 0);
    EXPECT_EQ(watch.states.back().text, kInstalled) << watch.Dump();
    EXPECT_EQ(ts::FileSha256(installDir + "\\installer-that-ran.exe"), hash)
        << "what ran is not what was checked";
    EXPECT_EQ(InstallerNeighbours(), std::vector<std::string>{"OrvantaPro-Setup-v1.3.1.exe"});
    EXPECT_TRUE(TempLeftovers().empty()) << "the installer and its folder stayed";
    ExpectRelaunched();
}

// ---------------------------------------------------------------------------
// Resumed downloads: a broken-off download of a release keeps its partial
// file, and the next attempt asks only for the rest.
// ---------------------------------------------------------------------------

struct ResumeCase {
    const char* name;
    // Between the broken attempt and the next: may change the service, the
    // partial file or the release. Returns the expected start of the next
    // request's range (-1: no Range header).
    std::function<long long(UpdaterE2E&, const std::string& partial, long long cut)> between;
    bool resumed;       // the service answers with the rest (206)
    bool installsNext;  // the next attempt installs
    bool thirdInstalls; // when the next does not: the attempt after it does, from zero
    size_t asks = 1;    // download requests of the next attempt
};

TEST_F(UpdaterE2E, BrokenDownloadsResume) {
    const ResumeCase cases[] = {
        {"cut at about 60 %, then the next start",
         [](UpdaterE2E&, const std::string&, long long cut) { return cut; }, true, true, false},
        {"service ignores Range",
         [](UpdaterE2E&, const std::string&, long long cut) {
             ts::ServiceSet(kDownloadPath, 0, "norange");
             return cut;
         },
         false, true, false},
        {"partial file altered before the next start",
         [](UpdaterE2E&, const std::string& partial, long long cut) {
             std::string bytes = ts::ReadFile(partial);
             bytes[bytes.size() / 2] ^= 0x55;
             ts::WriteFile(partial, bytes);
             return cut;
         },
         true, false, true},
        {"206 that does not start where the partial file ends",
         [](UpdaterE2E&, const std::string&, long long cut) {
             ts::ServiceSet(kDownloadPath, 0, "rangestart=1000");
             return cut;
         },
         false, true, false, 2},
        {"manifest of a newer release",
         [](UpdaterE2E& t, const std::string&, long long) {
             t.Publish("test-setup-ok.exe");
             t.Offer(t.Manifest(kHttpDownload));
             return -1LL;
         },
         false, true, false},
    };
    for (const ResumeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ts::ServiceReset();
        ts::ServiceRelease(release);
        ts::FreshDir(tempDir);
        DeleteFileA(ts::RecorderRecordPath(launcherStandIn).c_str());
        DeleteFileA((installDir + "\\installer-record.txt").c_str());
        Publish("test-setup-big.exe");
        std::string hash = ts::FileSha256(published);
        long long size = (long long)ts::ReadFile(published).size();
        long long cut = size * 6 / 10;
        std::string partial = tempDir + "\\OrvantaPro-" + hash + ".partial";
        Offer(Manifest(kHttpDownload));

        // The first attempt breaks off: the partial file stays, named after
        // the release's hash, never as a program.
        ts::ServiceSet(kDownloadPath, 0, "drop=" + std::to_string(cut));
        ts::Proc first = StartWorking("\"" + installDir + "\"");
        Watch broken = WatchUpdater(first, 30000);
        if (broken.states.empty()) {
            ADD_FAILURE() << "the window was never seen";
            continue;
        }
        EXPECT_EQ(broken.states.back().text, "Download incomplete. Starting existing version...")
            << broken.Dump();
        EXPECT_EQ((long long)ts::ReadFile(partial).size(), cut);
        EXPECT_FALSE(ts::Exists(tempDir + "\\OrvantaPro-Setup-v1.3.1.exe"));
        EXPECT_FALSE(ts::Exists(installDir + "\\installer-record.txt"));

        ts::ServiceReset();
        ts::ServiceRelease(release);
        long long expectedStart = c.between(*this, partial, cut);
        ts::Proc next = StartWorking("\"" + installDir + "\"");
        Watch second = WatchUpdater(next, 30000);
        auto ranges = ts::ServiceRanges(kDownloadPath);
        if (ranges.empty() || second.states.empty()) {
            ADD_FAILURE() << "the next attempt asked for nothing";
            continue;
        }
        EXPECT_EQ(ts::RangeStart(ranges[0]), expectedStart) << ranges[0];
        EXPECT_EQ(ranges.size(), c.asks);
        if (ranges.size() > 1) {
            EXPECT_EQ(ranges[1], "") << "asked again from zero";
        }
        EXPECT_FALSE(ts::Exists(partial)) << "the old partial file stayed";
        if (c.installsNext) {
            EXPECT_EQ(second.states.back().text, kInstalled) << second.Dump();
            if (c.resumed) {
                // The window counts the whole file: a resumed download
                // starts where the partial file ends.
                // Judged on the text's percentage: a sample may catch the
                // new text before the bar that follows it.
                for (const Shown& st : second.states) {
                    double got = 0, len = 0;
                    int pct = 0;
                    if (sscanf(st.text.c_str(), "Downloading v1.3.1: %lf MB / %lf MB (%d%%)...", &got, &len,
                               &pct) == 3) {
                        EXPECT_GE(pct, 20 + (int)(cut * 65 / size) - 1) << st.text;
                    }
                }
            }
            continue;
        }
        EXPECT_EQ(second.states.back().text,
                  "Downloaded update failed integrity check. Starting existing version...")
            << second.Dump();
        EXPECT_FALSE(ts::Exists(installDir + "\\installer-record.txt"));
        if (!c.thirdInstalls)
            continue;
        ts::ServiceReset();
        ts::ServiceRelease(release);
        ts::Proc third = StartWorking("\"" + installDir + "\"");
        Watch clean = WatchUpdater(third, 30000);
        EXPECT_EQ(clean.states.empty() ? std::string() : clean.states.back().text, kInstalled)
            << clean.Dump();
        ranges = ts::ServiceRanges(kDownloadPath);
        EXPECT_EQ(ranges.size(), 1u);
        EXPECT_EQ(ranges.empty() ? std::string("none") : ranges[0], "")
            << "the attempt after a failed check starts clean";
    }
}

// A server that stops sending without closing: the worker gives the request
// up itself after 30 s without a byte (WinINet's own receive time-out is not
// honoured everywhere), keeps what arrived and starts the existing version.
// The link falls silent at the same byte of the file however often it is
// asked. The one slow case of the suite.
TEST_F(UpdaterE2E, StalledDownloadIsGivenUp) {
    Publish("test-setup-big.exe");
    Offer(Manifest(kHttpDownload));
    ts::ServiceSet(kDownloadPath, 0, "atfile,stall=1000000");
    ts::Proc p = StartWorking("\"" + installDir + "\"");
    Watch watch = WatchUpdater(p, 90000);
    EXPECT_EQ(watch.exitCode, 0u);
    ASSERT_FALSE(watch.states.empty());
    EXPECT_EQ(watch.states.back().text, "Download incomplete. Starting existing version...") << watch.Dump();
    EXPECT_LT(watch.elapsed, 45000u) << "30 s without a byte, the pause and the relaunch";
    EXPECT_GE(watch.elapsed, 29000u) << "given up before 30 s of silence";
    EXPECT_TRUE(ts::Exists(tempDir + "\\OrvantaPro-" + ts::FileSha256(published) + ".partial"));
    ExpectRelaunched();
}

// Half of the installer at once, then silence with the connection open. The
// window shows the bytes at once; at the stall's end the kept partial file
// holds every byte that arrived, and the next start asks for the rest from
// there and installs.
TEST_F(UpdaterE2E, WhatArrivedBeforeASilenceIsShownKeptAndResumed) {
    Publish("test-setup-ok.exe");
    Offer(Manifest(kHttpDownload));
    const std::string installer = ts::ReadFile(published);
    const size_t half = installer.size() / 2;
    const std::string partial = tempDir + "\\OrvantaPro-" + ts::FileSha256(published) + ".partial";
    ts::ServiceSet(kDownloadPath, 0, "atfile,stall=" + std::to_string(half));
    DWORD downloading = 0, ended = 0;
    ts::Proc p = StartWorking("\"" + installDir + "\"");
    Watch watch = WatchUpdater(p, 90000, [&](HWND, const Shown& s) {
        if (!downloading && s.text.rfind("Downloading v1.3.1:", 0) == 0)
            downloading = GetTickCount();
        if (!ended && s.text == "Download incomplete. Starting existing version...")
            ended = GetTickCount();
    });
    EXPECT_EQ(watch.exitCode, 0u);
    ASSERT_TRUE(downloading && ended) << watch.Dump();
    // The bytes come at once on loopback and the silence that follows lasts
    // 30 s: the text that shows them stands for nearly all of it, so it came
    // with the bytes, not at the end of the stall.
    EXPECT_GE(ended - downloading, 29000u) << watch.Dump();
    EXPECT_LT(ended - downloading, 40000u) << watch.Dump();
    std::string kept = ts::ReadFile(partial);
    EXPECT_EQ(kept.size(), half) << "bytes that completed reads brought were not written";
    // How often a read that asked ahead was given up and the rest asked for
    // anew before the silence: a figure for the record, not a rule.
    std::printf("half then silence: %zu requests for the download, %zu of %zu bytes kept, %lu ms shown\n",
                ts::ServiceRanges(kDownloadPath).size(), kept.size(), half,
                (unsigned long)(ended - downloading));
    EXPECT_TRUE(kept == installer.substr(0, kept.size())) << "the kept bytes are not the installer's";
    ExpectRelaunched();

    ts::ServiceReset();
    ts::ServiceRelease(release);
    DeleteFileA(ts::RecorderRecordPath(launcherStandIn).c_str());
    ts::Proc next = StartWorking("\"" + installDir + "\"");
    Watch second = WatchUpdater(next, 30000);
    ASSERT_FALSE(second.states.empty());
    EXPECT_EQ(second.states.back().text, kInstalled) << second.Dump();
    auto ranges = ts::ServiceRanges(kDownloadPath);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ts::RangeStart(ranges[0]), (long long)half);
    ExpectRelaunched();
}

// An install cut off in its swap leaves swap.journal, and the launcher then
// starts nothing of the folder but the updater. Offline, the updater has the
// installer kept in the install directory complete the swap, silently, and
// relaunches; without a kept installer, or with one that fails, the offline
// end stands and nothing changes. Without a journal the kept installer is
// left alone.
TEST_F(UpdaterE2E, OfflineACutOffSwapIsCompletedByTheKeptInstaller) {
    const char kOffline[] = "Could not reach update server. Starting software in offline mode...";
    const char kRepairing[] = "Completing the interrupted update from the installed copy...";
    struct {
        const char* name;
        const char* kept; // the test installer kept, or NULL
        bool journal;
        const char* text;
        bool runs;
    } rows[] = {
        {"kept installer completes the swap", "test-setup-ok.exe", true,
         "Interrupted update completed. Starting Orvanta Pro...", true},
        {"no kept installer", NULL, true, kOffline, false},
        {"kept installer fails", "test-setup-fail.exe", true, kOffline, true},
        {"no journal", "test-setup-ok.exe", false, kOffline, false},
    };
    const std::string journal = installDir + "\\swap.journal";
    const std::string kept = installDir + "\\repair\\OrvantaPro-Setup.exe";
    const std::string version = "{\"versionCode\": 130, \"version\": \"1.3.0\"}";
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        ResetRow();
        ts::ServicePort(5443, false);
        ts::ServicePort(5050, false);
        ts::WriteFile(installDir + "\\version.json", version);
        DeleteFileA(journal.c_str());
        ts::RemoveTree(installDir + "\\repair");
        if (r.journal)
            ts::WriteFile(journal, "OrvantaPro.exe\nend\n");
        if (r.kept) {
            ts::MakeDirs(installDir + "\\repair");
            ASSERT_TRUE(ts::Copy(ts::Bin("testinstallers\\") + r.kept, kept));
        }
        ts::Proc p = StartWorking("\"" + installDir + "\"");
        Watch watch = WatchUpdater(p, 60000);
        EXPECT_EQ(watch.exitCode, 0u);
        ASSERT_FALSE(watch.states.empty());
        EXPECT_EQ(watch.states.back().text, r.text) << watch.Dump();
        EXPECT_EQ(watch.SawText(kRepairing), r.runs) << watch.Dump();
        const std::string record = ts::ReadFile(installDir + "\\installer-record.txt");
        EXPECT_EQ(!record.empty(), r.runs) << record;
        if (r.runs) {
            EXPECT_NE(record.find("/S /D=" + installDir + "\r\n"), std::string::npos) << record;
        } else {
            EXPECT_EQ(ts::ReadFile(installDir + "\\version.json"), version) << "the folder changed";
        }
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
    // A start returns once the process exists: had the updater started the
    // launcher or an installer before it ended, they would be running now.
    EXPECT_TRUE(ts::PidsByName("OrvantaPro.exe").empty());
    EXPECT_TRUE(ts::PidsByName("OrvantaPro-Setup-v1.3.1.exe").empty());
    EXPECT_TRUE(LauncherStarts().empty());
    EXPECT_FALSE(ts::Exists(installDir + "\\installer-record.txt"));
}

// ---------------------------------------------------------------------------
// The patch beside the full installer: taken when its base is the installed
// release; when it cannot be had or its installer refuses, the full
// installer follows in the same run.
// ---------------------------------------------------------------------------

const char kPatchPath[] = "/downloads/OrvantaPro-Patch-v1.3.0-v1.3.1.exe";
const char kFallBack[] = "Update patch could not be applied. Downloading the full release...";
const char kAnnounced[] = "New release available (v1.3.1). Connecting to download...";

struct PatchCase {
    const char* name;
    const char* patch;     // the stand-in served as the patch; nullptr: bytes that are no program
    int base;              // "patchBaseVersionCode"; the installed release is 130
    std::string patchMode; // how the service answers for the patch, or ""
    bool wrongHash;        // "patchSha256" names other bytes
    bool shortSize;        // "patchSize" one byte short of the patch
    const char* text;
    std::vector<std::string> ran; // the installers that ran, in order: "Patch", "Setup"
    bool fallsBack;
};

// Which of the held installers an "exe=" line of the installer's record
// names.
std::vector<std::string> InstallersThatRan(const std::string& record) {
    std::vector<std::string> ran;
    for (const std::string& line : ts::Lines(record)) {
        if (line.rfind("exe=", 0) != 0)
            continue;
        if (line.find("\\OrvantaPro-Patch-v1.3.1.exe") != std::string::npos)
            ran.push_back("Patch");
        else if (line.find("\\OrvantaPro-Setup-v1.3.1.exe") != std::string::npos)
            ran.push_back("Setup");
        else
            ran.push_back(line);
    }
    return ran;
}

TEST_F(UpdaterE2E, APatchOfTheInstalledReleaseIsTakenAndGivesWayToTheFullInstaller) {
    const PatchCase cases[] = {
        {"the installed release is the patch's base",
         "test-patch-ok.exe",
         130,
         "",
         false,
         false,
         kInstalled,
         {"Patch"},
         false},
        {"the installed release is not the patch's base",
         "test-patch-ok.exe",
         129,
         "",
         false,
         false,
         kInstalled,
         {"Setup"},
         false},
        {"the patch is not found",
         "test-patch-ok.exe",
         130,
         "status=404",
         false,
         false,
         kInstalled,
         {"Setup"},
         true},
        {"the patch's bytes are not the ones named",
         "test-patch-ok.exe",
         130,
         "",
         true,
         false,
         kInstalled,
         {"Setup"},
         true},
        {"the patch is longer than its size says",
         "test-patch-ok.exe",
         130,
         "",
         false,
         true,
         kInstalled,
         {"Setup"},
         true},
        {"the patch installer finds the installed files are not its base",
         "test-patch-refused.exe",
         130,
         "",
         false,
         false,
         kInstalled,
         {"Patch", "Setup"},
         true},
        // Not a refusal by the patch: no full installer follows.
        {"the patch installer cannot be started", nullptr, 130, "", false, false, kNotStarted, {}, false},
    };
    std::string engineDir = base + "\\engine";
    std::string engine = ts::InstallRecorder(engineDir, "core-engine.exe", -1);
    for (const PatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetRow();
        ts::WriteFile(installDir + "\\version.json", "{\"versionCode\": 130, \"version\": \"1.3.0\"}");
        // A full installer far larger than the patch, so that the download
        // text tells which one it counts.
        std::string full = Publish("test-setup-big.exe");
        std::string patch = release + "\\downloads\\OrvantaPro-Patch-v1.3.0-v1.3.1.exe";
        if (c.patch)
            ts::Copy(ts::Bin("testinstallers\\") + c.patch, patch);
        else
            ts::WriteFile(patch, std::string(70000, 'x'));
        unsigned long long patchSize = ts::ReadFile(patch).size();
        Offer(Manifest(kHttpDownload,
                       ", \"patchUrl\": \"" + std::string(ts::kServiceHttp) + kPatchPath +
                           "\", \"patchSha256\": \"" + (c.wrongHash ? kHex64 : ts::FileSha256(patch)) +
                           "\", \"patchSize\": " + std::to_string(c.shortSize ? patchSize - 1 : patchSize) +
                           ", \"patchBaseVersionCode\": " + std::to_string(c.base) +
                           ", \"patchBaseFingerprint\": \"" + std::string(64, 'b') + "\""));
        if (!c.patchMode.empty())
            ts::ServiceSet(kPatchPath, 0, c.patchMode);
        // The first answer for the package that is taken is held before
        // its first byte until the window shows the announcement; in a
        // fallback, the full installer's answer until the window shows the
        // fallback, and then the app is started again, as a user may have
        // done meanwhile.
        const char* heldPath = c.fallsBack || c.base != 130 ? kDownloadPath : kPatchPath;
        const std::string heldUntil = c.fallsBack ? kFallBack : kAnnounced;
        ts::ServiceSet(heldPath, 0, "hold=0");
        ts::Proc eng = ts::Start("\"" + engine + "\"", engineDir.c_str());
        ts::Proc again;
        std::atomic<bool> shown(false), finished(false);
        std::thread letGo([&] {
            bool held = ts::WaitUntil([&] { return ts::ServiceHeld() == 1 || finished; }, 90000) &&
                        !finished && ts::WaitUntil([&] { return shown || finished; }, 10000) && !finished;
            if (held && c.fallsBack)
                again = ts::Start("\"" + engine + "\"", engineDir.c_str());
            ts::ServiceSet(heldPath, 0, "normal");
            ts::ServiceGo();
        });
        ts::Proc p = StartWorking("\"" + installDir + "\"");
        Watch watch = WatchUpdater(p, 90000, [&](HWND, const Shown& s) {
            if (s.text == heldUntil)
                shown = true;
        });
        finished = true;
        letGo.join();

        EXPECT_EQ(watch.exitCode, 0u);
        ASSERT_FALSE(watch.states.empty()) << "the window was never seen";
        EXPECT_EQ(watch.states.back().text, c.text) << watch.Dump();
        EXPECT_TRUE(watch.Saw(heldUntil, 20)) << watch.Dump();
        if (!c.fallsBack) {
            EXPECT_FALSE(watch.SawText(kFallBack)) << watch.Dump();
        }
        // The download text counts the package being fetched: the last one
        // is the patch's unless the full installer was taken.
        double last = 0;
        for (const Shown& s : watch.states) {
            double got = 0, len = 0;
            int pct = 0;
            if (sscanf(s.text.c_str(), "Downloading v1.3.1: %lf MB / %lf MB (%d%%)...", &got, &len, &pct) ==
                3)
                last = len;
        }
        bool fullTaken = c.fallsBack || c.base != 130;
        double expectedTotal = (double)(fullTaken ? ts::ReadFile(full).size() : patchSize) / 1048576.0;
        EXPECT_NEAR(last, expectedTotal, 0.06) << watch.Dump();

        EXPECT_EQ(ts::ServiceRanges(kPatchPath).empty(), c.base != 130) << "the patch asked for";
        EXPECT_EQ(ts::ServiceRanges(kDownloadPath).empty(), !fullTaken) << "the full installer asked for";
        std::string record = ts::ReadFile(installDir + "\\installer-record.txt");
        EXPECT_EQ(InstallersThatRan(record), c.ran) << record;
        // Each ran silently into the install directory, as the full
        // installer does.
        const std::string silent = " /S /D=" + installDir;
        for (const std::string& line : ts::Lines(record))
            if (line.rfind("cmdline=", 0) == 0) {
                EXPECT_TRUE(line.size() > silent.size() &&
                            line.compare(line.size() - silent.size(), silent.size(), silent) == 0)
                    << line;
            }
        EXPECT_EQ(WaitForSingleObject(eng.process, 0), WAIT_OBJECT_0) << "the running engine was not closed";
        if (c.fallsBack) {
            EXPECT_NE(again.process, nullptr) << "the fallback was not held on the window\n" << watch.Dump();
            if (again.process) {
                EXPECT_EQ(WaitForSingleObject(again.process, 0), WAIT_OBJECT_0)
                    << "the engine started during the fallback was not closed";
                ts::Finish(again, 2000);
            }
        }
        EXPECT_TRUE(TempLeftovers().empty()) << TempLeftovers()[0];
        ExpectRelaunched();
        ts::KillByName("core-engine.exe");
        ts::Finish(eng, 2000);
    }
}

TEST_F(UpdaterE2E, MissingLauncherStillEndsWithZero) {
    DeleteFileA(launcherStandIn.c_str());
    Offer(kNoRelease);
    ts::Proc p = StartWorking("\"" + installDir + "\"");
    Watch watch = WatchUpdater(p, 20000);
    EXPECT_EQ(watch.exitCode, 0u);
    EXPECT_TRUE(watch.Saw("Update manifest verified. Software is up to date.", 100)) << watch.Dump();
}

} // namespace
