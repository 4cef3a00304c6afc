// The real launcher with a real Chromium-family browser: Debian's chromium,
// started through tests/standins/chromium_shim.sh, which each test places as
// the per-user chrome.exe of a fresh data root. The engine is the stand-in,
// which records every page request.
//
// Wine runs the shim as a Linux process, so Chromium's windows are X windows
// that the launcher cannot see: the launcher waits out its whole window
// bound (5 s) and exits with 0. Windows, processes and the profile are read
// on the Linux side.
#include <gtest/gtest.h>

#include <algorithm>

#include "standins.h"
#include "testsupport.h"

namespace {

const char kPageTitle[] = "Orvanta Pro - Garment Wholesale & Retail Enterprise ERP";
const char kWindowClass[] = "OrvantaPro";
const DWORD kAppWindowBoundMs = 5000;
// Chromium's first start on a new profile takes a few seconds here; on a
// loaded machine far more.
const DWORD kChromiumWindowWaitMs = 60000;
const DWORD kChromiumExitWaitMs = 20000;

// What the launcher's profile cleanup removes (relative to the profile's
// "Default" folder): every entry of three folders and four files.
const char* const kClearedFolders[] = {"Sessions\\", "Sessions_Encrypted\\", "Session Storage\\"};
const char* const kClearedFiles[] = {"Current Session", "Current Tabs", "Last Session", "Last Tabs"};

bool Cleared(const std::string& underDefault) {
    for (const char* folder : kClearedFolders)
        if (underDefault.compare(0, strlen(folder), folder) == 0)
            return true;
    for (const char* file : kClearedFiles)
        if (underDefault == file)
            return true;
    return false;
}

// Session and tab state by its name: what a restore could read.
bool LooksLikeSessionState(const std::string& path) {
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    return lower.find("session") != std::string::npos || lower.find("tabs") != std::string::npos;
}

// Relative paths of every file under dir (subfolders walked).
void ListFiles(const std::string& dir, const std::string& rel, std::vector<std::string>* out) {
    WIN32_FIND_DATAA e;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &e);
    if (h == INVALID_HANDLE_VALUE)
        return;
    do {
        std::string name = e.cFileName;
        if (name == "." || name == "..")
            continue;
        if (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            ListFiles(dir + "\\" + name, rel + name + "\\", out);
        else
            out->push_back(rel + name);
    } while (FindNextFileA(h, &e));
    FindClose(h);
}

std::string Trim(const std::string& s) {
    size_t end = s.find_last_not_of(" \r\n");
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

class RealChromium : public ::testing::Test {
  protected:
    std::string base, installDir, launcher, dataRoot, dataDir, profileDir, linuxProfile;
    std::unique_ptr<ts::ScopedHttpHandler> handler;

    void SetUp() override {
        if (!ts::OnWine())
            GTEST_SKIP() << "a Linux Chromium exists only under Wine";
        ASSERT_TRUE(ts::ChromiumAvailable())
            << "/usr/bin/chromium is missing (scripts/install-deps.sh installs it)";
        KillStrays();
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        base = ts::FreshDir(ts::Scratch(std::string("chromium\\") + info->name()));
        installDir = base + "\\Orvanta Pro";
        launcher = installDir + "\\OrvantaPro.exe";
        ts::InstallEngine(installDir);
        ASSERT_TRUE(ts::Copy(ts::Bin("OrvantaPro.exe"), launcher));
        dataRoot = base + "\\data";
        dataDir = dataRoot + "\\OrvantaPro";
        profileDir = dataDir + "\\AppProfile";
        ts::MakeDirs(dataRoot);
        SetEnvironmentVariableA("LOCALAPPDATA", dataRoot.c_str());
        SetEnvironmentVariableA("ProgramFiles(x86)", (base + "\\pf86").c_str());
        SetEnvironmentVariableA("ORVANTA_SHIM_PROFILE_LIST", NULL);
        ASSERT_FALSE(ts::InstallChromiumShim(dataRoot).empty());
        // Should the launcher fall back to the shell, a recorder answers
        // instead of whatever opens web addresses on this machine.
        handler.reset(new ts::ScopedHttpHandler(ts::InstallRecorder(base + "\\handler", "webopen.exe")));
        ASSERT_TRUE(handler->ok());
        std::string out;
        ts::LinuxShell("readlink -f '" + ts::LinuxPath(dataRoot) + "'", &out);
        ASSERT_FALSE(Trim(out).empty()) << "no Linux path for " << dataRoot;
        linuxProfile = Trim(out) + "/OrvantaPro/AppProfile";
    }
    void TearDown() override {
        KillStrays();
        handler.reset();
    }
    static void KillStrays() {
        ts::KillChromium();
        for (const char* exe : {"OrvantaPro.exe", "core-engine.exe", "webopen.exe"})
            ts::KillByName(exe);
    }

    DWORD RunLauncher(DWORD* elapsed = nullptr) {
        return ts::Run("\"" + launcher + "\"", installDir.c_str(), 30000, elapsed);
    }
    std::string Token() {
        return Trim(ts::ReadFile(dataDir + "\\session.token"));
    }
    std::vector<std::string> EngineRequests() {
        return ts::Lines(ts::ReadFile(ts::EngineRequestsPath(installDir)));
    }
    // The app window once Chromium shows the engine's page, and every
    // window of the class at that moment (after a short settle, so that a
    // second window opening with it is seen too).
    std::vector<ts::XWindow> WaitForAppWindows() {
        std::vector<ts::XWindow> windows;
        ts::WaitUntil(
            [&] {
                windows = ts::ChromiumWindows();
                for (const ts::XWindow& w : windows)
                    if (w.title == kPageTitle)
                        return true;
                return false;
            },
            kChromiumWindowWaitMs, 200);
        Sleep(1000);
        return ts::ChromiumWindows();
    }
    static std::string Describe(const std::vector<ts::XWindow>& windows) {
        std::string d;
        for (const ts::XWindow& w : windows)
            d += "  " + w.id + " \"" + w.title + "\" (" + w.instance + ", " + w.cls + ")\n";
        return d.empty() ? "  (no window of class OrvantaPro)\n" : d;
    }
    // The arguments of the Chromium browser process (not its helpers) that
    // runs on this test's profile.
    std::vector<std::string> BrowserArgs() {
        std::string out;
        ts::LinuxShell("for p in $(pgrep -f -- '--user-data-dir=" + linuxProfile +
                           "( |$)'); do\n"
                           "  tr '\\0' '\\n' </proc/$p/cmdline >/dev/null 2>&1 || continue\n"
                           "  tr '\\0' '\\n' </proc/$p/cmdline | grep -q '^--type=' || tr '\\0' '\\n' "
                           "</proc/$p/cmdline\n"
                           "done",
                       &out);
        return ts::Lines(out);
    }
    bool ChromiumRunning() {
        std::string out;
        ts::LinuxShell("pgrep -f -- '--user-data-dir=" + linuxProfile + "( |$)' >/dev/null && echo running",
                       &out);
        return out.find("running") != std::string::npos;
    }
};

// ---------------------------------------------------------------------------
// Cold start: one app window on the engine's page, the token handed over,
// the profile where the launcher put it, no debugging port
// ---------------------------------------------------------------------------

TEST_F(RealChromium, ColdStartOpensOneAppWindowOnTheEnginesPageWithTheToken) {
    DWORD elapsed = 0;
    EXPECT_EQ(RunLauncher(&elapsed), 0u);
    // The launcher cannot see a Linux window: it waited out its bound.
    EXPECT_GE(elapsed, kAppWindowBoundMs);

    std::vector<ts::XWindow> windows = WaitForAppWindows();
    ASSERT_EQ(windows.size(), 1u) << Describe(windows);
    EXPECT_EQ(windows[0].title, kPageTitle);
    EXPECT_EQ(windows[0].cls, kWindowClass);

    // The engine got the page request with the token of its own command line.
    std::vector<ts::Record> starts = ts::ReadRecords(ts::EngineRecordPath(installDir));
    ASSERT_EQ(starts.size(), 1u);
    std::string engineToken;
    ASSERT_TRUE(starts[0].Switch("--desktop-token", &engineToken));
    EXPECT_EQ(engineToken, Token());
    std::vector<std::string> requests = EngineRequests();
    std::string pageRequest = "GET /?desktop_auth=" + engineToken + " 200";
    EXPECT_NE(std::find(requests.begin(), requests.end(), pageRequest), requests.end())
        << "engine requests:\n"
        << ts::ReadFile(ts::EngineRequestsPath(installDir));
    // Every request that carried a token carried that one (the favicon
    // request carries none).
    for (const std::string& r : requests) {
        if (r.find("desktop_auth=") != std::string::npos) {
            EXPECT_EQ(r, pageRequest);
        }
    }

    // Chromium runs on the launcher's profile, translated to its Linux path,
    // with the launcher's app URL.
    std::vector<std::string> args = BrowserArgs();
    auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
    EXPECT_TRUE(has("--user-data-dir=" + linuxProfile)) << linuxProfile;
    EXPECT_TRUE(has("--app=http://127.0.0.1:4567/?desktop_auth=" + engineToken));
    EXPECT_TRUE(has("--class=OrvantaPro"));
    EXPECT_TRUE(ts::IsDir(profileDir + "\\Default"));
    // No DevTools endpoint: Chromium writes this file when a debugging port
    // is open.
    EXPECT_FALSE(ts::Exists(profileDir + "\\DevToolsActivePort"));
}

// ---------------------------------------------------------------------------
// Session restore: what Chromium saves at a normal end is cleared by the
// next start, which opens the app page only
// ---------------------------------------------------------------------------

TEST_F(RealChromium, NextStartClearsTheSavedSessionAndOpensOnlyTheAppPage) {
    ASSERT_EQ(RunLauncher(), 0u);
    std::vector<ts::XWindow> first = WaitForAppWindows();
    ASSERT_EQ(first.size(), 1u) << Describe(first);
    std::string firstToken = Token();

    // The user closes the app window (Ctrl+W): Chromium ends normally and
    // saves its session on the way.
    std::string out;
    ts::LinuxShell("xdotool windowfocus --sync " + first[0].id + " key --clearmodifiers ctrl+w", &out);
    ASSERT_TRUE(ts::WaitUntil([&] { return !ChromiumRunning(); }, kChromiumExitWaitMs, 200))
        << "Chromium did not end after its window was closed: " << out;
    std::vector<std::string> all, left;
    ListFiles(profileDir + "\\Default", "", &all);
    for (const std::string& f : all)
        if (LooksLikeSessionState(f))
            left.push_back(f);
    ASSERT_FALSE(left.empty()) << "Chromium saved no session: nothing to restore, nothing shown";
    printf("Session state Chromium left under Default:\n");
    for (const std::string& f : left)
        printf("  %s%s\n", f.c_str(), Cleared(f) ? "" : "  (not cleared by the launcher)");

    // A fresh engine and a new token: a page that came back from the old
    // session would ask for the old token.
    ts::KillByName("core-engine.exe");
    ASSERT_TRUE(DeleteFileA((dataDir + "\\session.token").c_str()));
    size_t requestsBefore = EngineRequests().size();
    // The shim lists the profile as the launcher left it, right before
    // Chromium starts on it.
    std::string atStartList = base + "\\profile-at-browser-start.txt";
    SetEnvironmentVariableA("ORVANTA_SHIM_PROFILE_LIST", atStartList.c_str());
    ASSERT_EQ(RunLauncher(), 0u);
    SetEnvironmentVariableA("ORVANTA_SHIM_PROFILE_LIST", NULL);
    std::string secondToken = Token();
    ASSERT_NE(secondToken, firstToken);

    std::vector<std::string> atStart;
    for (std::string line : ts::Lines(ts::ReadFile(atStartList))) {
        std::replace(line.begin(), line.end(), '/', '\\');
        if (line.compare(0, 8, "Default\\") == 0)
            atStart.push_back(line.substr(8));
    }
    ASSERT_FALSE(atStart.empty()) << "the shim listed no profile at " << atStartList;
    // Chromium 156 keeps the app session, with the old app URL and token, as
    // "Sessions_Encrypted\Apps_<time>" too.
    std::vector<std::string> encryptedApps;
    for (const std::string& f : left)
        if (f.compare(0, 24, "Sessions_Encrypted\\Apps_") == 0)
            encryptedApps.push_back(f);
    EXPECT_FALSE(encryptedApps.empty()) << "Chromium saved no Sessions_Encrypted\\Apps_* file";
    for (const std::string& f : encryptedApps)
        EXPECT_EQ(std::find(atStart.begin(), atStart.end(), f), atStart.end())
            << f << " was still there when the browser started";
    for (const std::string& f : left) {
        bool stillThere = std::find(atStart.begin(), atStart.end(), f) != atStart.end();
        if (Cleared(f))
            EXPECT_FALSE(stillThere) << f << " was still there when the browser started";
        else if (stillThere)
            printf("Left in place at the second start (outside the cleanup): %s\n", f.c_str());
    }

    std::vector<ts::XWindow> second = WaitForAppWindows();
    ASSERT_EQ(second.size(), 1u) << Describe(second);
    EXPECT_EQ(second[0].title, kPageTitle);
    std::vector<std::string> requests = EngineRequests();
    ASSERT_GT(requests.size(), requestsBefore);
    std::string pageRequest = "GET /?desktop_auth=" + secondToken + " 200";
    EXPECT_NE(std::find(requests.begin() + requestsBefore, requests.end(), pageRequest), requests.end());
    for (size_t i = requestsBefore; i < requests.size(); i++)
        EXPECT_EQ(requests[i].find(firstToken), std::string::npos)
            << "an old page came back: " << requests[i];
}

} // namespace
