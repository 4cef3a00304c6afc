// The real OrvantaPro.exe under Wine: each test installs the launcher into a
// fresh install directory (with blanks in its path), points LOCALAPPDATA at
// a fresh data root, and observes what it starts through the stand-ins'
// records, the desktop's windows and a listener on the engine's port.
#include <gtest/gtest.h>
#include <winsock2.h>

#include "service.h"
#include "standins.h"
#include "testsupport.h"
#include "rollout.h"

namespace {

const char kMutexName[] = "Global\\OrvantaPro_Launch_Mutex_2026";
const char kProductTitle[] = "Orvanta Pro - Garment Wholesale & Retail Enterprise ERP";

// The launcher's own bounds, and what a hung window may add to them: one
// message time-out (1 s) and the launcher's own process start under Wine.
const DWORD kHandOffBoundMs = 2500;
const DWORD kSecondInstanceBoundMs = 6000;
const DWORD kAppWindowBoundMs = 5000;
const DWORD kPortWaitBoundMs = 6000;
const DWORD kHungWindowAllowanceMs = 1500;

bool MutexExists() {
    HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, kMutexName);
    if (m)
        CloseHandle(m);
    return m != NULL;
}

// Every switch after --app, in order. Neither "--remote-debugging-port" (an
// open DevTools endpoint) nor "--no-sandbox" is among them.
const char kBrowserTail[] =
    " --app-id=Brisklane.OrvantaPro --class=OrvantaPro --window-name=\"Orvanta Pro Enterprise ERP\" "
    "--user-data-dir=\"%s\" --window-size=1440,900 --start-maximized --deny-permission-prompts "
    "--disable-notifications --disable-infobars --disable-devtools --no-first-run "
    "--no-default-browser-check --no-session-restore --no-restore-session-state --restore-last-session=false "
    "--disable-session-crashed-bubble "
    "--disable-features=TranslateUI,SidePanel,EdgeHub,EdgeDiscover,EdgeSharing,LocationProvider,"
    "DeveloperTools,"
    "msEdgeTabSearch,msEdgeRestoreTabs";

// A listener that counts the connections it accepts, by default on the
// engine's port. Until they are counted, connections wait in its backlog:
// accepted by the system, never answered.
class PortListener {
  public:
    explicit PortListener(unsigned short port = 4567) {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        sock_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = inet_addr("127.0.0.1");
        ok_ = bind(sock_, (sockaddr*)&a, sizeof a) == 0 && listen(sock_, 16) == 0;
        u_long nb = 1;
        ioctlsocket(sock_, FIONBIO, &nb);
    }
    ~PortListener() {
        closesocket(sock_);
        WSACleanup();
    }
    bool ok() const {
        return ok_;
    }
    int Accepted() {
        for (;;) {
            SOCKET c = accept(sock_, NULL, NULL);
            if (c == INVALID_SOCKET)
                return count_;
            closesocket(c);
            ++count_;
        }
    }

  private:
    SOCKET sock_ = INVALID_SOCKET;
    bool ok_ = false;
    int count_ = 0;
};

class LauncherE2E : public ::testing::Test {
  protected:
    std::string base, installDir, launcher, dataRoot, dataDir, handlerExe;
    std::unique_ptr<ts::ScopedHttpHandler> handler;

    void SetUp() override {
        KillStrays();
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        base = ts::FreshDir(ts::Scratch(std::string("launcher\\") + info->name()));
        installDir = base + "\\Orvanta Pro";
        ts::MakeDirs(installDir);
        launcher = installDir + "\\OrvantaPro.exe";
        ASSERT_TRUE(ts::Copy(ts::Bin("OrvantaPro.exe"), launcher));
        dataRoot = base + "\\data";
        dataDir = dataRoot + "\\OrvantaPro";
        ts::MakeDirs(dataRoot);
        SetEnvironmentVariableA("LOCALAPPDATA", dataRoot.c_str());
        SetEnvironmentVariableA("ProgramFiles(x86)", (base + "\\pf86").c_str());
        // The default browser of the prefix is a recorder: the shell fallback
        // is observed without starting a real browser.
        handlerExe = ts::InstallRecorder(base + "\\handler", "webopen.exe");
        handler.reset(new ts::ScopedHttpHandler(handlerExe));
        ASSERT_TRUE(handler->ok());
    }
    void TearDown() override {
        KillStrays();
        handler.reset();
    }
    static void KillStrays() {
        for (const char* exe : {"OrvantaPro.exe", "core-engine.exe", "msedge.exe", "chrome.exe",
                                "window_standin.exe", "webopen.exe"})
            ts::KillByName(exe);
    }

    DWORD RunLauncher(const std::string& args = "", DWORD* elapsed = nullptr, DWORD timeoutMs = 30000) {
        std::string cmd = "\"" + launcher + "\"" + (args.empty() ? "" : " " + args);
        return ts::Run(cmd, installDir.c_str(), timeoutMs, elapsed);
    }
    std::string EdgeInDataRoot() {
        return ts::InstallBrowser(dataRoot, "edge");
    }
    std::vector<ts::Record> EngineStarts() {
        return ts::ReadRecords(ts::EngineRecordPath(installDir));
    }
    std::vector<ts::Record> ShellOpens() {
        return ts::ReadRecords(ts::RecorderRecordPath(handlerExe));
    }
    std::string Token() {
        std::string t = ts::ReadFile(dataDir + "\\session.token");
        return t.substr(0, t.find_first_of("\r\n"));
    }
    std::string AppUrl() {
        return "http://127.0.0.1:4567/?desktop_auth=" + Token();
    }
    // The shell fallback was asked to open the app URL exactly once.
    void ExpectShellOpenedAppUrl() {
        // The shell starts the handler on its own; its record comes a little
        // after the launcher's exit.
        ts::WaitUntil([&] { return !ShellOpens().empty(); }, 5000);
        auto opens = ShellOpens();
        EXPECT_EQ(opens.size(), 1u);
        if (!opens.empty()) {
            EXPECT_NE(opens[0].cmdLine.find(AppUrl()), std::string::npos) << opens[0].cmdLine;
        }
    }
    // The browser was started on the app URL with exactly the app-mode
    // switches: none added, none dropped, none reordered.
    void ExpectBrowserCommandLine(const ts::Record& start, const std::string& browserExe) {
        char tail[2048];
        snprintf(tail, sizeof tail, kBrowserTail, (dataDir + "\\AppProfile").c_str());
        EXPECT_EQ(start.cmdLine, "\"" + browserExe + "\" --app=\"" + AppUrl() + "\"" + tail);
        EXPECT_FALSE(start.Switch("--remote-debugging-port")) << start.cmdLine;
        EXPECT_FALSE(start.Switch("--no-sandbox")) << start.cmdLine;
    }
    // Starts a window stand-in; its extra arguments follow the program.
    ts::Proc StartWindow(const std::string& args) {
        return ts::Start("\"" + ts::Bin("window_standin.exe") + "\" " + args);
    }
    // Sets the last-write time of a file to `seconds` after the process's
    // creation (negative: before it).
    static bool SetWrittenRelativeTo(const std::string& path, HANDLE process, long long seconds) {
        FILETIME created, exited, kernel, user;
        if (!GetProcessTimes(process, &created, &exited, &kernel, &user))
            return false;
        ULARGE_INTEGER t;
        t.LowPart = created.dwLowDateTime;
        t.HighPart = created.dwHighDateTime;
        t.QuadPart += seconds * 10000000LL;
        FILETIME written = {t.LowPart, t.HighPart};
        HANDLE f =
            CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
        if (f == INVALID_HANDLE_VALUE)
            return false;
        BOOL ok = SetFileTime(f, NULL, NULL, &written);
        CloseHandle(f);
        return ok != 0;
    }
};

// ---------------------------------------------------------------------------
// Cold start and hand-off to the window it opened
// ---------------------------------------------------------------------------

TEST_F(LauncherE2E, ColdStartOpensTheAppEndToEnd) {
    std::string engine = ts::InstallEngine(installDir, 700);
    std::string browser = EdgeInDataRoot();
    ASSERT_FALSE(ts::IsDir(dataDir)) << "the launcher must create the data directory itself";

    DWORD elapsed = 0;
    EXPECT_EQ(RunLauncher("", &elapsed), 0u);

    std::string token = Token();
    ASSERT_EQ(token.size(), 23u);
    EXPECT_EQ(ts::ReadFile(dataDir + "\\session.token"), token + "\r\n");

    auto engines = EngineStarts();
    ASSERT_EQ(engines.size(), 1u);
    EXPECT_EQ(engines[0].cmdLine, "\"" + engine + "\" --no-browser --desktop-token=\"" + token + "\"");
    EXPECT_EQ(engines[0].cwd, installDir);
    EXPECT_TRUE(engines[0].StartedHidden());

    auto browsers = ts::ReadRecords(ts::BrowserRecordPath(browser));
    ASSERT_EQ(browsers.size(), 1u);
    ExpectBrowserCommandLine(browsers[0], browser);
    EXPECT_EQ(ts::ReadFile(dataDir + "\\browser.pid"), std::to_string(browsers[0].pid) + "\r\n");
    EXPECT_TRUE(ShellOpens().empty());

    // Engine and browser outlive the launcher; the app page answered the
    // token, so the window carries the page's title and is in front.
    EXPECT_FALSE(ts::PidsByName("core-engine.exe").empty());
    EXPECT_TRUE(ts::Alive(browsers[0].pid));
    HWND app = ts::FindTop("Chrome_WidgetWin_1", browsers[0].pid);
    ASSERT_NE(app, nullptr);
    char title[256] = {};
    GetWindowTextA(app, title, sizeof title);
    EXPECT_STREQ(title, "Orvanta Pro - Garment Wholesale & Retail Enterprise ERP");
    EXPECT_EQ(GetForegroundWindow(), app);

    // A second start while that window is open hands off to it by the
    // browser's process id: the title no longer matters.
    SetWindowTextA(app, "New Tab");
    HWND other = NULL;
    ts::Proc decoy =
        ts::Start("\"" + ts::Bin("window_standin.exe") + "\" --class Notepad --title x --state visible");
    ts::WaitUntil([&] { return (other = ts::FindTop("Notepad", decoy.pid)) != NULL; }, 5000);
    SetForegroundWindow(other);
    EXPECT_EQ(RunLauncher(), 0u);
    EXPECT_EQ(EngineStarts().size(), 1u);
    EXPECT_EQ(ts::ReadRecords(ts::BrowserRecordPath(browser)).size(), 1u);
    EXPECT_EQ(GetForegroundWindow(), app);
    EXPECT_EQ(Token(), token) << "a usable token is reused";
    ts::KillProc(decoy);
}

// ---------------------------------------------------------------------------
// Second instance
// ---------------------------------------------------------------------------

TEST_F(LauncherE2E, SecondInstanceActivatesAWindowThatAppearsLater) {
    HANDLE mutex = CreateMutexA(NULL, TRUE, kMutexName);
    ASSERT_NE(mutex, nullptr);
    ts::Proc window =
        ts::Start("\"" + ts::Bin("window_standin.exe") +
                  "\" --class Chrome_WidgetWin_1 --title \"Orvanta Pro\" --state minimized --delay 1000");
    // The window shows a second after the launcher starts: restored, it was
    // found by a later look of the wait, not the first.
    DWORD elapsed = 0;
    EXPECT_EQ(RunLauncher("", &elapsed), 0u);
    HWND w = ts::FindTop("Chrome_WidgetWin_1", window.pid);
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(IsIconic(w)) << "a minimised app window is restored";
    EXPECT_TRUE(IsWindowVisible(w));
    EXPECT_LT(elapsed, kSecondInstanceBoundMs) << "the wait went on after the window was activated";
    ts::KillProc(window);
    CloseHandle(mutex);
}

TEST_F(LauncherE2E, SecondInstanceWithoutWindowGivesUpAfterSixSecondsAndTouchesNothing) {
    HANDLE mutex = CreateMutexA(NULL, TRUE, kMutexName);
    ASSERT_NE(mutex, nullptr);
    ts::InstallEngine(installDir);
    ts::MakeDirs(dataDir + "\\AppProfile");
    ts::WriteFile(dataDir + "\\browser.pid", "1\r\n");
    DWORD elapsed = 0;
    EXPECT_EQ(RunLauncher("", &elapsed), 0u);
    EXPECT_GE(elapsed, kSecondInstanceBoundMs) << "gave up before its bound";
    EXPECT_FALSE(ts::Exists(dataDir + "\\session.token"));
    EXPECT_EQ(ts::ReadFile(dataDir + "\\browser.pid"), "1\r\n");
    EXPECT_TRUE(EngineStarts().empty());
    EXPECT_TRUE(ShellOpens().empty());
    CloseHandle(mutex);

    // Once the first instance is gone the next launcher is a first instance.
    EXPECT_EQ(RunLauncher(), 0u);
    EXPECT_EQ(EngineStarts().size(), 1u);
}

// ---------------------------------------------------------------------------
// Stale browser and the hand-off decision
// ---------------------------------------------------------------------------

TEST_F(LauncherE2E, LiveBrowserFromPidFileIsActivatedWithoutProbingThePort) {
    PortListener port;
    ASSERT_TRUE(port.ok());
    ts::InstallEngine(installDir);
    ts::Proc browser = ts::Start("\"" + ts::Bin("window_standin.exe") +
                                 "\" --class Chrome_WidgetWin_1 --title \"Some other page\" --state visible");
    ASSERT_TRUE(ts::WaitUntil([&] { return ts::FindTop("Chrome_WidgetWin_1", browser.pid) != NULL; }, 5000));
    ts::MakeDirs(dataDir);
    ts::WriteFile(dataDir + "\\browser.pid", std::to_string(browser.pid) + "\r\n");

    EXPECT_EQ(RunLauncher(), 0u);
    EXPECT_EQ(port.Accepted(), 0) << "the port was probed";
    EXPECT_TRUE(EngineStarts().empty());
    EXPECT_TRUE(ShellOpens().empty());
    EXPECT_FALSE(ts::Exists(dataDir + "\\session.token"));
    EXPECT_EQ(GetForegroundWindow(), ts::FindTop("Chrome_WidgetWin_1", browser.pid));
    ts::KillProc(browser);
}

// "browser.pid" outlives a reboot and process ids are reused: a Chromium
// window of a process created after the file was written belongs to some
// other program (the user's own browser, say). The start goes on as a cold
// start and records the browser it opened.
TEST_F(LauncherE2E, PidOfAProcessNewerThanThePidFileIsNotTheApp) {
    ts::InstallEngine(installDir);
    std::string browser = EdgeInDataRoot();
    ts::Proc own = StartWindow("--class Chrome_WidgetWin_1 --title \"Inbox - Chromium\" --state visible");
    HWND ownWindow = NULL;
    ASSERT_TRUE(ts::WaitUntil(
        [&] { return (ownWindow = ts::FindTop("Chrome_WidgetWin_1", own.pid)) != NULL; }, 5000));
    ts::MakeDirs(dataDir);
    ts::WriteFile(dataDir + "\\browser.pid", std::to_string(own.pid) + "\r\n");
    ASSERT_TRUE(SetWrittenRelativeTo(dataDir + "\\browser.pid", own.process, -60));

    EXPECT_EQ(RunLauncher(), 0u);
    EXPECT_EQ(EngineStarts().size(), 1u);
    auto browsers = ts::ReadRecords(ts::BrowserRecordPath(browser));
    ASSERT_EQ(browsers.size(), 1u);
    ExpectBrowserCommandLine(browsers[0], browser);
    EXPECT_EQ(ts::ReadFile(dataDir + "\\browser.pid"), std::to_string(browsers[0].pid) + "\r\n");
    HWND app = ts::FindTop("Chrome_WidgetWin_1", browsers[0].pid);
    EXPECT_NE(app, nullptr);
    EXPECT_EQ(GetForegroundWindow(), app);
    EXPECT_TRUE(ts::Alive(own.pid));
    ts::KillProc(own);
}

// A pid file that names no live browser leaves the finder in title mode: the
// engine's port is probed and, as it answers, the titled app window of
// another process is activated at once and nothing is started. A stale
// browser wrongly assumed would skip the probe, look only for a window of
// that process and, finding none, run the start sequence.
TEST_F(LauncherE2E, PidFileWithoutALiveBrowserMeansNoStaleBrowser) {
    PortListener port;
    ASSERT_TRUE(port.ok());
    ts::Proc app = StartWindow("--class Chrome_WidgetWin_1 --title \"Orvanta Pro\" --state visible");
    ts::Proc decoy = StartWindow("--class Notepad --title x --state visible");
    HWND appWindow = NULL, decoyWindow = NULL;
    ASSERT_TRUE(ts::WaitUntil(
        [&] { return (appWindow = ts::FindTop("Chrome_WidgetWin_1", app.pid)) != NULL; }, 5000));
    ASSERT_TRUE(
        ts::WaitUntil([&] { return (decoyWindow = ts::FindTop("Notepad", decoy.pid)) != NULL; }, 5000));
    ts::Proc dead = StartWindow("--class x --title x --state hidden");
    DWORD deadPid = dead.pid;
    ts::KillProc(dead);

    const std::string contents[] = {"0\r\n", "garbage\r\n", "", std::to_string(deadPid) + "\r\n"};
    int probes = 0;
    for (const std::string& c : contents) {
        SCOPED_TRACE("pid file \"" + c + "\"");
        ts::RemoveTree(dataDir);
        ts::MakeDirs(dataDir);
        ts::WriteFile(dataDir + "\\browser.pid", c);
        SetForegroundWindow(decoyWindow);
        EXPECT_EQ(RunLauncher(), 0u);
        EXPECT_EQ(port.Accepted(), ++probes) << "the port was not probed";
        EXPECT_EQ(GetForegroundWindow(), appWindow);
        EXPECT_FALSE(ts::Exists(dataDir + "\\session.token")) << "the start sequence ran";
        EXPECT_TRUE(EngineStarts().empty());
        EXPECT_TRUE(ShellOpens().empty());
        EXPECT_EQ(ts::ReadFile(dataDir + "\\browser.pid"), c) << "the pid file is never changed here";
    }
    ts::KillProc(app);
    ts::KillProc(decoy);
}

TEST_F(LauncherE2E, AnsweringPortHandsOffToATitledWindow) {
    PortListener port;
    ASSERT_TRUE(port.ok());
    ts::InstallEngine(installDir);
    ts::Proc app =
        ts::Start("\"" + ts::Bin("window_standin.exe") +
                  "\" --class Chrome_WidgetWin_1 --title \"Garment Wholesale & Retail\" --state visible");
    ASSERT_TRUE(ts::WaitUntil([&] { return ts::FindTop("Chrome_WidgetWin_1", app.pid) != NULL; }, 5000));
    EXPECT_EQ(RunLauncher(), 0u);
    EXPECT_EQ(port.Accepted(), 1);
    EXPECT_TRUE(EngineStarts().empty());
    EXPECT_TRUE(ShellOpens().empty());
    EXPECT_EQ(GetForegroundWindow(), ts::FindTop("Chrome_WidgetWin_1", app.pid));
    ts::KillProc(app);
}

TEST_F(LauncherE2E, AnsweringPortWithoutWindowStartsAfterTheHandOffLoopWithoutAnEngine) {
    PortListener port;
    ASSERT_TRUE(port.ok());
    ts::InstallEngine(installDir);
    DWORD elapsed = 0;
    EXPECT_EQ(RunLauncher("", &elapsed), 0u);
    EXPECT_GE(elapsed, kHandOffBoundMs) << "stopped looking for the window before its bound";
    // The hand-off's probe and the engine step's, which found the port
    // answering and so started nothing and waited for nothing.
    EXPECT_EQ(port.Accepted(), 2);
    EXPECT_TRUE(EngineStarts().empty());
    ExpectShellOpenedAppUrl();
}

// ---------------------------------------------------------------------------
// A hung app window: its thread takes no messages any more
// ---------------------------------------------------------------------------

// Hand-off and second instance to a hung window, and the starts after them:
// each one exits with 0 within its own bound plus about a second.
TEST_F(LauncherE2E, HungAppWindowBlocksNoStart) {
    ts::InstallEngine(installDir);
    ts::Proc hung = StartWindow("--class Chrome_WidgetWin_1 --title \"Orvanta Pro\" --state visible --hang");
    ASSERT_TRUE(ts::WaitUntil([&] { return ts::FindTop("Chrome_WidgetWin_1", hung.pid) != NULL; }, 5000));
    ts::MakeDirs(dataDir);
    ts::WriteFile(dataDir + "\\browser.pid", std::to_string(hung.pid) + "\r\n");

    const struct {
        const char* name;
        bool holdMutex;
        DWORD boundMs;
    } starts[] = {{"hand-off by pid", false, kHandOffBoundMs},
                  {"the start after it", false, kHandOffBoundMs},
                  {"second instance, by title", true, kSecondInstanceBoundMs},
                  {"the start after that", false, kHandOffBoundMs}};
    for (const auto& c : starts) {
        SCOPED_TRACE(c.name);
        HANDLE mutex = c.holdMutex ? CreateMutexA(NULL, TRUE, kMutexName) : NULL;
        DWORD elapsed = 0;
        EXPECT_EQ(RunLauncher("", &elapsed, 20000), 0u);
        EXPECT_LT(elapsed, c.boundMs + kHungWindowAllowanceMs);
        if (mutex)
            CloseHandle(mutex);
    }
    EXPECT_TRUE(EngineStarts().empty());
    EXPECT_TRUE(ShellOpens().empty());
    ts::KillProc(hung);
}

// The browser's window hangs right after it appears: the launcher brands
// and activates it without waiting for it, and the next start hands off to
// it the same way.
TEST_F(LauncherE2E, ColdStartWhoseBrowserHangsEndsWithinTheWindowBound) {
    ts::InstallEngine(installDir);
    std::string browser = EdgeInDataRoot();
    ASSERT_TRUE(ts::WriteFile(ts::DirOf(browser) + "\\browser-config.txt", "hang=1\r\n"));

    EXPECT_EQ(RunLauncher("", nullptr, 20000), 0u);
    FILETIME ended;
    GetSystemTimeAsFileTime(&ended);
    auto browsers = ts::ReadRecords(ts::BrowserRecordPath(browser));
    ASSERT_EQ(browsers.size(), 1u);
    ExpectBrowserCommandLine(browsers[0], browser);
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, browsers[0].pid);
    ASSERT_NE(process, nullptr);
    FILETIME created, exited, kernel, user;
    EXPECT_TRUE(GetProcessTimes(process, &created, &exited, &kernel, &user));
    CloseHandle(process);
    ULARGE_INTEGER from, to;
    from.LowPart = created.dwLowDateTime;
    from.HighPart = created.dwHighDateTime;
    to.LowPart = ended.dwLowDateTime;
    to.HighPart = ended.dwHighDateTime;
    EXPECT_LT((to.QuadPart - from.QuadPart) / 10000, kAppWindowBoundMs + kHungWindowAllowanceMs)
        << "from the browser's start to the launcher's exit, in ms";

    DWORD elapsed = 0;
    EXPECT_EQ(RunLauncher("", &elapsed, 20000), 0u);
    EXPECT_LT(elapsed, kHandOffBoundMs + kHungWindowAllowanceMs);
    EXPECT_EQ(EngineStarts().size(), 1u);
    EXPECT_EQ(ts::ReadRecords(ts::BrowserRecordPath(browser)).size(), 1u);
}

// ---------------------------------------------------------------------------
// Paths under the data root
// ---------------------------------------------------------------------------

// A data root whose derived paths would not fit is passed over for the next
// one (APPDATA here), and nothing appears under it, not even a cut folder.
TEST_F(LauncherE2E, DataRootWhoseDerivedPathsDoNotFitIsPassedOver) {
    const size_t longestSuffix = strlen("\\OrvantaPro\\AppProfile\\Default\\Sessions_Encrypted\\*.*");
    const size_t limit = MAX_PATH - 1 - longestSuffix;
    const struct {
        size_t length;
        bool used;
    } cases[] = {{limit, true}, {limit + 1, false}};
    auto entries = [](const std::string& dir) {
        int n = 0;
        WIN32_FIND_DATAA fd;
        HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &fd);
        if (h == INVALID_HANDLE_VALUE)
            return -1;
        do {
            if (strcmp(fd.cFileName, ".") != 0 && strcmp(fd.cFileName, "..") != 0)
                ++n;
        } while (FindNextFileA(h, &fd));
        FindClose(h);
        return n;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("root of " + std::to_string(c.length) + " characters");
        std::string longRoot = base + "\\long-";
        longRoot += std::string(c.length - longRoot.size(), 'x');
        ts::FreshDir(longRoot);
        ts::FreshDir(dataRoot);
        SetEnvironmentVariableA("LOCALAPPDATA", longRoot.c_str());
        SetEnvironmentVariableA("APPDATA", dataRoot.c_str());
        EXPECT_EQ(RunLauncher(), 0u);
        const std::string used = c.used ? longRoot : dataRoot;
        EXPECT_TRUE(ts::Exists(used + "\\OrvantaPro\\session.token"));
        EXPECT_TRUE(ts::IsDir(used + "\\OrvantaPro\\AppProfile"));
        if (!c.used) {
            EXPECT_EQ(entries(longRoot), 0);
        }
        ts::RemoveTree(longRoot);
    }
    SetEnvironmentVariableA("LOCALAPPDATA", dataRoot.c_str());
}

// ---------------------------------------------------------------------------
// Backend engine start
// ---------------------------------------------------------------------------

TEST_F(LauncherE2E, EngineThatIsMissingOrNotRunnable) {
    DWORD elapsed = 0;
    EXPECT_EQ(RunLauncher("", &elapsed), 0u);
    EXPECT_LT(elapsed, kPortWaitBoundMs) << "waited for an engine that is not there";
    ExpectShellOpenedAppUrl();

    // A file that is no program: the start fails and the whole port wait
    // still runs.
    DeleteFileA(ts::RecorderRecordPath(handlerExe).c_str());
    ts::WriteFile(installDir + "\\core-engine.exe", "not a program");
    EXPECT_EQ(RunLauncher("", &elapsed), 0u);
    EXPECT_GE(elapsed, kPortWaitBoundMs);
    ExpectShellOpenedAppUrl();
}

TEST_F(LauncherE2E, TokenWithUrlCharactersReachesEngineAndPageUnchanged) {
    ts::InstallEngine(installDir);
    std::string browser = EdgeInDataRoot();
    ts::MakeDirs(dataDir);
    const std::string token = "a&b#c%d+e=f?g/h";
    ts::WriteFile(dataDir + "\\session.token", token + "\r\n");
    EXPECT_EQ(RunLauncher(), 0u);
    auto engines = EngineStarts();
    ASSERT_EQ(engines.size(), 1u);
    std::string given;
    ASSERT_TRUE(engines[0].Switch("--desktop-token", &given));
    EXPECT_EQ(given, token);
    auto browsers = ts::ReadRecords(ts::BrowserRecordPath(browser));
    ASSERT_EQ(browsers.size(), 1u);
    HWND app = ts::FindTop("Chrome_WidgetWin_1", browsers[0].pid);
    ASSERT_NE(app, nullptr);
    char title[256] = {};
    GetWindowTextA(app, title, sizeof title);
    EXPECT_STREQ(title, "Orvanta Pro - Garment Wholesale & Retail Enterprise ERP")
        << "the engine refused the token";
}

// A stored token ending in a backslash would reach the engine as a token
// ending in a double quote; a generated one takes its place, in the file too.
TEST_F(LauncherE2E, TokenEndingInABackslashIsReplaced) {
    ts::InstallEngine(installDir);
    std::string browser = EdgeInDataRoot();
    ts::MakeDirs(dataDir);
    ts::WriteFile(dataDir + "\\session.token", "abcdefgh\\\r\n");
    EXPECT_EQ(RunLauncher(), 0u);
    const std::string token = Token();
    EXPECT_EQ(token.size(), 23u);
    EXPECT_EQ(token.compare(0, 7, "OV_SEC_"), 0) << token;
    EXPECT_EQ(ts::ReadFile(dataDir + "\\session.token"), token + "\r\n");
    auto engines = EngineStarts();
    ASSERT_EQ(engines.size(), 1u);
    std::string given;
    EXPECT_TRUE(engines[0].Switch("--desktop-token", &given));
    EXPECT_EQ(given, token);
    auto browsers = ts::ReadRecords(ts::BrowserRecordPath(browser));
    ASSERT_EQ(browsers.size(), 1u);
    ExpectBrowserCommandLine(browsers[0], browser);
    char title[256] = {};
    GetWindowTextA(ts::FindTop("Chrome_WidgetWin_1", browsers[0].pid), title, sizeof title);
    EXPECT_STREQ(title, kProductTitle) << "the engine refused the token";
}

// ---------------------------------------------------------------------------
// Browser launch fallbacks
// ---------------------------------------------------------------------------

TEST_F(LauncherE2E, FolderNamedLikeTheBrowserFallsBackToTheShellAfterCleanup) {
    ts::MakeDirs(dataRoot + "\\Microsoft\\Edge\\Application\\msedge.exe");
    ts::MakeDirs(dataDir + "\\AppProfile\\Default");
    ts::WriteFile(dataDir + "\\AppProfile\\Default\\Current Session", "x");
    ts::WriteFile(dataDir + "\\browser.pid", "0\r\n");
    EXPECT_EQ(RunLauncher(), 0u);
    ExpectShellOpenedAppUrl();
    EXPECT_FALSE(ts::Exists(dataDir + "\\AppProfile\\Default\\Current Session"))
        << "cleanup runs before the start";
    EXPECT_EQ(ts::ReadFile(dataDir + "\\browser.pid"), "0\r\n");
}

TEST_F(LauncherE2E, NoBrowserFallsBackToTheShellWithoutCleanup) {
    ts::MakeDirs(dataDir + "\\AppProfile\\Default\\Sessions");
    ts::WriteFile(dataDir + "\\AppProfile\\Default\\Current Session", "x");
    ts::WriteFile(dataDir + "\\AppProfile\\Default\\Sessions\\Session_1", "x");
    ts::WriteFile(dataDir + "\\browser.pid", "0\r\n");
    EXPECT_EQ(RunLauncher(), 0u);
    ExpectShellOpenedAppUrl();
    EXPECT_TRUE(ts::Exists(dataDir + "\\AppProfile\\Default\\Current Session"));
    EXPECT_TRUE(ts::Exists(dataDir + "\\AppProfile\\Default\\Sessions\\Session_1"));
    EXPECT_EQ(ts::ReadFile(dataDir + "\\browser.pid"), "0\r\n");
}

} // namespace

// ---------------------------------------------------------------------------
// Pre-flight update check against the local update service (HTTPS base of
// this build: https://127.0.0.1:5443)
// ---------------------------------------------------------------------------

namespace {

class PreFlightE2E : public LauncherE2E {
  protected:
    std::string release, updaterExe;
    void SetUp() override {
        LauncherE2E::SetUp();
        ASSERT_TRUE(ts::ServiceReset());
        release = ts::ReleaseDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_TRUE(ts::ServiceRelease(release));
        updaterExe = ts::InstallRecorder(installDir, "updater.exe");
    }
    void TearDown() override {
        ts::ServiceReset();
        LauncherE2E::TearDown();
    }
    void Offer(const std::string& manifest) {
        ts::WriteFile(release + "\\latest.json", manifest);
    }
    std::vector<ts::Record> UpdaterStarts() {
        return ts::ReadRecords(ts::RecorderRecordPath(updaterExe));
    }
    int ManifestRequests(const char* agent = "OVPreFlight/1.0") {
        int n = 0;
        for (const ts::ServiceRequest& r : ts::ServiceRequests())
            if (r.port == 5443 && r.path == "/api/v1/updates/latest" && r.userAgent == agent)
                ++n;
        return n;
    }
};

TEST_F(PreFlightE2E, HigherRemoteCodeHandsOverToTheUpdater) {
    ts::InstallEngine(installDir);
    Offer(
        "{\"versionCode\": 131, \"version\": \"1.3.1\", \"downloadUrl\": \"https://127.0.0.1:5443/x.exe\"}");
    ts::WriteFile(installDir + "\\version.json", "{\"versionCode\": 130, \"version\": \"1.3.0\"}");

    EXPECT_EQ(RunLauncher(), 0u);
    ASSERT_TRUE(ts::WaitUntil([&] { return UpdaterStarts().size() == 1; }, 5000));
    auto starts = UpdaterStarts();
    EXPECT_EQ(starts[0].cwd, installDir);
    EXPECT_EQ(starts[0].Args().size(), 1u) << starts[0].cmdLine;
    EXPECT_EQ(ManifestRequests(), 1);
    EXPECT_TRUE(EngineStarts().empty());
    EXPECT_TRUE(ShellOpens().empty());
    EXPECT_EQ(Token().size(), 23u) << "the token is settled before the hand-over";

    // The hand-over released the mutex: the next launcher is a first instance.
    EXPECT_EQ(RunLauncher("--skip-update-check"), 0u);
    EXPECT_EQ(EngineStarts().size(), 1u);
    EXPECT_EQ(UpdaterStarts().size(), 1u);
}

struct PreFlightCase {
    const char* name;
    const char* manifest;
    const char* versionFile; // nullptr: none
    const char* args;
    bool updater;
};

const PreFlightCase kPreFlightCases[] = {
    {"equal code", "{\"versionCode\": 130}", "{\"versionCode\": 130}", "", false},
    {"no version file, 125", "{\"versionCode\": 125}", nullptr, "", true},
    {"no version file, 124", "{\"versionCode\": 124}", nullptr, "", false},
    {"version file 0", "{\"versionCode\": 1}", "{\"versionCode\": 0}", "", true},
    {"quoted code", "{\"versionCode\": \"999\"}", "{\"versionCode\": 0}", "", false},
    {"no download URL still hands over", "{\"versionCode\": 200, \"version\": \"2.0\"}", nullptr, "", true},
    {"error page", "", nullptr, "", false},
    {"switch inside a word", "{\"versionCode\": 999}", nullptr, "x--skip-update-checky", false},
    {"switch in other case", "{\"versionCode\": 999}", nullptr, "--SKIP-UPDATE-CHECK", true},
};

TEST_F(PreFlightE2E, Decisions) {
    for (const PreFlightCase& c : kPreFlightCases) {
        SCOPED_TRACE(c.name);
        ts::ServiceReset();
        ts::ServiceRelease(release);
        if (c.manifest[0])
            Offer(c.manifest);
        else
            ts::ServiceSet("/api/v1/updates/latest", 5443, "status=404");
        DeleteFileA((installDir + "\\version.json").c_str());
        if (c.versionFile)
            ts::WriteFile(installDir + "\\version.json", c.versionFile);
        DeleteFileA(ts::RecorderRecordPath(updaterExe).c_str());
        DeleteFileA(ts::RecorderRecordPath(handlerExe).c_str());

        EXPECT_EQ(RunLauncher(c.args), 0u);
        if (c.updater) {
            EXPECT_TRUE(ts::WaitUntil([&] { return UpdaterStarts().size() == 1; }, 5000));
            EXPECT_TRUE(ShellOpens().empty());
        } else {
            ExpectShellOpenedAppUrl();
            EXPECT_TRUE(UpdaterStarts().empty());
        }
        bool skipped = strstr(c.args, "--skip-update-check") != nullptr;
        EXPECT_EQ(ManifestRequests(), skipped ? 0 : 1);
    }
}

TEST_F(PreFlightE2E, CodeBeyondTheFirstReadIsNotSeen) {
    Offer("{\"padding\": \"" + std::string(1100, 'p') + "\", \"versionCode\": 999}");
    EXPECT_EQ(RunLauncher(), 0u);
    ExpectShellOpenedAppUrl();
    EXPECT_TRUE(UpdaterStarts().empty());
    EXPECT_EQ(ManifestRequests(), 1);
}

TEST_F(PreFlightE2E, WithoutUpdaterNoRequestIsMade) {
    DeleteFileA(updaterExe.c_str());
    Offer("{\"versionCode\": 999}");
    EXPECT_EQ(RunLauncher(), 0u);
    ExpectShellOpenedAppUrl();
    EXPECT_TRUE(ts::ServiceRequests().empty());
}

// ---------------------------------------------------------------------------
// A service that does not answer
// ---------------------------------------------------------------------------

// The check's bounds: the connection, then the answer (headers and the one
// read), and what the launcher's own start adds before and after it (process
// start, probe, token, loading WinINet, the engine's start).
const DWORD kConnectBoundMs = 1800;
const DWORD kAnswerBoundMs = 1800;
const DWORD kCheckMarginMs = 1000;

// Milliseconds from one process's creation to another's.
long long CreatedApartMs(HANDLE first, HANDLE second) {
    FILETIME c1, c2, e, k, u;
    if (!GetProcessTimes(first, &c1, &e, &k, &u) || !GetProcessTimes(second, &c2, &e, &k, &u))
        return -1;
    ULARGE_INTEGER a, b;
    a.LowPart = c1.dwLowDateTime;
    a.HighPart = c1.dwHighDateTime;
    b.LowPart = c2.dwLowDateTime;
    b.HighPart = c2.dwHighDateTime;
    return ((long long)b.QuadPart - (long long)a.QuadPart) / 10000;
}

enum Silence {
    kServiceMode, // the service answers by the mode given
    kPortClosed,  // the connection is refused
    kAcceptsOnly, // a listener takes the connection and never speaks, not even TLS
};

struct SilentCase {
    const char* name;
    Silence how;
    const char* mode;
    DWORD boundMs;
};

// Wine ignores WinINet's time-outs (a blocking open or read on such a
// connection had not returned after 40 s), so these cases hold only through
// the check's own bounded waits. A manifest with a higher code stands behind
// each: a launcher that waited for it would hand over to the updater.
const SilentCase kSilentCases[] = {
    {"request read, silent before the headers", kServiceMode, "delay=30000",
     kConnectBoundMs + kAnswerBoundMs},
    {"headers, then silent", kServiceMode, "stall=0", kConnectBoundMs + kAnswerBoundMs},
    {"headers and a few bytes, then silent", kServiceMode, "stall=16", kConnectBoundMs + kAnswerBoundMs},
    {"port closed", kPortClosed, "", kConnectBoundMs},
    {"connection accepted, then silent", kAcceptsOnly, "", kConnectBoundMs + kAnswerBoundMs},
};

// The time is measured from the launcher's creation to the engine's: the
// stretch that the check is part of, before the normal start goes on.
TEST_F(PreFlightE2E, SilentServiceCostsTheStartNoMoreThanTheCheckBounds) {
    ts::InstallEngine(installDir);
    std::string browser = EdgeInDataRoot();
    for (const SilentCase& c : kSilentCases) {
        SCOPED_TRACE(c.name);
        ts::KillByName("core-engine.exe");
        ts::KillByName("msedge.exe");
        DeleteFileA(ts::EngineRecordPath(installDir).c_str());
        DeleteFileA(ts::BrowserRecordPath(browser).c_str());
        // Each case is a first slow start: the count of timed-out checks
        // would otherwise send the fourth case to the updater.
        DeleteFileA((dataDir + "\\preflight.timeouts").c_str());
        ASSERT_TRUE(ts::ServiceReset());
        ASSERT_TRUE(ts::ServiceRelease(release));
        Offer("{\"versionCode\": 999}");
        std::unique_ptr<PortListener> silent;
        if (c.how == kServiceMode)
            ASSERT_TRUE(ts::ServiceSet(ts::kManifestPath, 5443, c.mode));
        else
            ASSERT_TRUE(ts::ServicePort(5443, false));
        if (c.how == kAcceptsOnly) {
            silent.reset(new PortListener(5443));
            ASSERT_TRUE(silent->ok());
        }

        ts::Proc run = ts::Start("\"" + launcher + "\"", installDir.c_str());
        ASSERT_NE(run.process, nullptr);
        HANDLE launcherProcess = NULL;
        DuplicateHandle(GetCurrentProcess(), run.process, GetCurrentProcess(), &launcherProcess, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        EXPECT_EQ(ts::Finish(run, 60000), 0u);

        // The normal start: the engine and the browser on the app URL.
        auto engines = EngineStarts();
        EXPECT_EQ(engines.size(), 1u);
        auto browsers = ts::ReadRecords(ts::BrowserRecordPath(browser));
        ASSERT_EQ(browsers.size(), 1u);
        ExpectBrowserCommandLine(browsers[0], browser);
        EXPECT_TRUE(UpdaterStarts().empty());
        if (c.how == kServiceMode) {
            EXPECT_EQ(ManifestRequests(), 1) << "the check did not ask";
        }
        if (c.how == kAcceptsOnly) {
            EXPECT_EQ(silent->Accepted(), 1) << "the check did not connect";
        }

        std::vector<DWORD> enginePids = ts::PidsByName("core-engine.exe");
        ASSERT_EQ(enginePids.size(), 1u);
        HANDLE engine = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, enginePids[0]);
        ASSERT_NE(engine, nullptr);
        long long tookMs = CreatedApartMs(launcherProcess, engine);
        CloseHandle(engine);
        CloseHandle(launcherProcess);
        printf("  %s: engine started %lld ms after the launcher\n", c.name, tookMs);
        EXPECT_GE(tookMs, 0);
        EXPECT_LE(tookMs, (long long)(c.boundMs + kCheckMarginMs));
    }
}

// ---------------------------------------------------------------------------
// Staged rollout and slow links
// ---------------------------------------------------------------------------

// An installation id whose bucket for release 131 the rows are built on.
const char kInstallationId[] = "5f0c2a9e81d34b7a9c6e1f20d4b3a871";

struct RolloutRow {
    const char* name;
    int shareOverBucket; // the share is the bucket plus this; < -1000: none
    const char* extra;   // further keys of the release document
    bool updater;
};

// The launcher hands over only when the release's rollout takes this
// installation; a held-back one opens the app as if nothing were due.
TEST_F(PreFlightE2E, RolloutDecidesTheHandOver) {
    const int bucket = RolloutBucket(kInstallationId, 131);
    const int kAbsent = -10000;
    const RolloutRow rows[] = {
        {"bucket below the share", 1, "", true},
        {"bucket at the share", 0, "", false},
        {"halted", -bucket, "", false},
        {"resumed", 1, "", true},
        {"critical while halted", -bucket, ", \"critical\": true", true},
        {"no rollout key", kAbsent, "", true},
    };
    ts::WriteFile(installDir + "\\version.json", "{\"versionCode\": 130}");
    ts::WriteFile(installDir + "\\installation.id", std::string(kInstallationId) + "\r\n");
    for (const RolloutRow& r : rows) {
        SCOPED_TRACE(r.name);
        std::string rollout =
            r.shareOverBucket < -1000 ? "" : ", \"rollout\": " + std::to_string(bucket + r.shareOverBucket);
        Offer("{\"versionCode\": 131" + rollout + std::string(r.extra) + ", \"version\": \"1.3.1\"}");
        DeleteFileA(ts::RecorderRecordPath(updaterExe).c_str());
        DeleteFileA(ts::RecorderRecordPath(handlerExe).c_str());
        EXPECT_EQ(RunLauncher(), 0u);
        if (r.updater) {
            EXPECT_TRUE(ts::WaitUntil([&] { return UpdaterStarts().size() == 1; }, 5000));
            EXPECT_TRUE(ShellOpens().empty());
        } else {
            ExpectShellOpenedAppUrl();
            EXPECT_TRUE(UpdaterStarts().empty());
        }
    }
}

// A link on which the check's answer always comes too late: the service
// answers after 2.5 s, past the answer bound. Three such starts open the
// app and are counted; the fourth hands over without asking, the updater
// asking in its place with its longer waits. An answer ends the row.
TEST_F(PreFlightE2E, ASlowLinkReachesTheUpdaterAtTheFourthStart) {
    Offer("{\"versionCode\": 999}");
    const std::string count = dataDir + "\\preflight.timeouts";
    for (int start = 1; start <= 3; start++) {
        SCOPED_TRACE(start);
        ASSERT_TRUE(ts::ServiceSet(ts::kManifestPath, 5443, "delay=2500"));
        DeleteFileA(ts::RecorderRecordPath(handlerExe).c_str());
        EXPECT_EQ(RunLauncher(), 0u);
        ExpectShellOpenedAppUrl();
        EXPECT_TRUE(UpdaterStarts().empty());
        EXPECT_EQ(ManifestRequests(), start);
        EXPECT_EQ(atoi(ts::ReadFile(count).c_str()), start);
    }
    DeleteFileA(ts::RecorderRecordPath(handlerExe).c_str());
    EXPECT_EQ(RunLauncher(), 0u);
    ASSERT_TRUE(ts::WaitUntil([&] { return UpdaterStarts().size() == 1; }, 5000));
    EXPECT_TRUE(ShellOpens().empty());
    EXPECT_EQ(ManifestRequests(), 3) << "the fourth start asked the service itself";
    EXPECT_FALSE(ts::Exists(count)) << "the hand-over did not start a new row";

    // Two slow starts; a refused connection says nothing about the link and
    // leaves the count; an answer ends the row.
    for (int start = 1; start <= 2; start++) {
        ASSERT_TRUE(ts::ServiceSet(ts::kManifestPath, 5443, "delay=2500"));
        EXPECT_EQ(RunLauncher(), 0u);
    }
    EXPECT_EQ(atoi(ts::ReadFile(count).c_str()), 2);
    ASSERT_TRUE(ts::ServicePort(5443, false));
    EXPECT_EQ(RunLauncher(), 0u);
    ASSERT_TRUE(ts::ServicePort(5443, true));
    EXPECT_EQ(atoi(ts::ReadFile(count).c_str()), 2);
    EXPECT_EQ(UpdaterStarts().size(), 1u);
    ASSERT_TRUE(ts::ServiceReset());
    ASSERT_TRUE(ts::ServiceRelease(release));
    Offer("{\"versionCode\": 1}");
    EXPECT_EQ(RunLauncher(), 0u);
    EXPECT_FALSE(ts::Exists(count));
    EXPECT_EQ(UpdaterStarts().size(), 1u);
}

// The hand-over gave the mutex up and the updater did not start. A start
// that came in meanwhile must not lead to a second browser: whichever of the
// two holds the mutex opens the app, the other waits for its window. The
// engine's delay keeps the first one's browser from showing before the
// second one has decided.
TEST_F(PreFlightE2E, FailedHandOverWithAConcurrentStartOpensOneBrowser) {
    ts::WriteFile(updaterExe, "not a program");
    ts::InstallEngine(installDir, 1500);
    std::string browser = EdgeInDataRoot();
    Offer("{\"versionCode\": 999}");

    ts::Proc first = ts::Start("\"" + launcher + "\"", installDir.c_str());
    ASSERT_NE(first.process, nullptr);
    ASSERT_TRUE(ts::WaitUntil(MutexExists, 10000, 1));
    ASSERT_TRUE(ts::WaitUntil([] { return !MutexExists(); }, 10000, 0)) << "the hand-over kept the mutex";
    ts::Proc second = ts::Start("\"" + launcher + "\" --skip-update-check", installDir.c_str());
    EXPECT_EQ(ts::Finish(first, 30000), 0u);
    EXPECT_EQ(ts::Finish(second, 30000), 0u);

    auto browsers = ts::ReadRecords(ts::BrowserRecordPath(browser));
    ASSERT_EQ(browsers.size(), 1u);
    ExpectBrowserCommandLine(browsers[0], browser);
    EXPECT_EQ(EngineStarts().size(), 1u);
    EXPECT_EQ(ManifestRequests(), 1);
    EXPECT_TRUE(UpdaterStarts().empty());
}

TEST_F(PreFlightE2E, UpdaterThatCannotStartLeavesTheNormalStart) {
    ts::WriteFile(updaterExe, "not a program");
    ts::InstallEngine(installDir);
    Offer("{\"versionCode\": 999}");
    EXPECT_EQ(RunLauncher(), 0u);
    EXPECT_EQ(ManifestRequests(), 1);
    EXPECT_EQ(EngineStarts().size(), 1u);
    ExpectShellOpenedAppUrl();
}

// ---------------------------------------------------------------------------
// An install cut off in its swap
// ---------------------------------------------------------------------------

struct JournalCase {
    const char* name;
    const char* args;
    bool updaterPresent;
    bool updaterStarts;
};

// The updater's installer run repairs the folder; the updater itself starts
// the launcher with the skip switch, and a launcher started so must not
// start it again.
const JournalCase kJournalCases[] = {
    {"updater present", "", true, true},
    {"started by the updater", "--skip-update-check", true, false},
    {"no updater", "", false, false},
};

// "swap.journal" in the install directory: the release installer was cut
// off while it replaced the program files. No engine and no browser start,
// whatever the service offers (here nothing newer) and even with an app
// window of an earlier start still open: that window's engine was ended
// before the installer ran. Every process the launcher starts exists by the
// time it has exited, so their absence is checked right then.
TEST_F(PreFlightE2E, CutOffSwapStartsNothingButTheUpdater) {
    ts::InstallEngine(installDir);
    std::string browser = EdgeInDataRoot();
    ts::WriteFile(installDir + "\\version.json", "{\"versionCode\": 130}");
    Offer("{\"versionCode\": 130}");
    ASSERT_TRUE(ts::WriteFile(installDir + "\\swap.journal", "core-engine.exe\r\nversion.json\r\n"));

    ts::Proc open = StartWindow("--class Chrome_WidgetWin_1 --title \"Orvanta Pro\" --state visible");
    ts::Proc decoy = StartWindow("--class Notepad --title x --state visible");
    HWND decoyWindow = NULL;
    ASSERT_TRUE(ts::WaitUntil([&] { return ts::FindTop("Chrome_WidgetWin_1", open.pid) != NULL; }, 5000));
    ASSERT_TRUE(
        ts::WaitUntil([&] { return (decoyWindow = ts::FindTop("Notepad", decoy.pid)) != NULL; }, 5000));
    ts::MakeDirs(dataDir);
    ts::WriteFile(dataDir + "\\browser.pid", std::to_string(open.pid) + "\r\n");

    for (const JournalCase& c : kJournalCases) {
        SCOPED_TRACE(c.name);
        ts::KillByName("updater.exe");
        if (c.updaterPresent)
            ts::InstallRecorder(installDir, "updater.exe", -1);
        else
            DeleteFileA(updaterExe.c_str());
        DeleteFileA(ts::RecorderRecordPath(updaterExe).c_str());
        SetForegroundWindow(decoyWindow);

        EXPECT_EQ(RunLauncher(c.args), 0u);
        EXPECT_EQ(ts::PidsByName("updater.exe").size(), c.updaterStarts ? 1u : 0u);
        if (c.updaterStarts) {
            ASSERT_TRUE(ts::WaitUntil([&] { return UpdaterStarts().size() == 1; }, 5000));
            EXPECT_EQ(UpdaterStarts()[0].cwd, installDir);
            EXPECT_EQ(UpdaterStarts()[0].Args().size(), 1u) << UpdaterStarts()[0].cmdLine;
        }
        EXPECT_TRUE(ts::PidsByName("core-engine.exe").empty());
        EXPECT_TRUE(ts::PidsByName("msedge.exe").empty());
        EXPECT_TRUE(EngineStarts().empty());
        EXPECT_TRUE(ts::ReadRecords(ts::BrowserRecordPath(browser)).empty());
        EXPECT_TRUE(ShellOpens().empty());
        EXPECT_EQ(GetForegroundWindow(), decoyWindow) << "the open app window was activated";
        EXPECT_EQ(ManifestRequests(), 0) << "the service was asked";
    }
    ts::KillByName("updater.exe");
    ts::KillProc(open);
    ts::KillProc(decoy);
}

} // namespace
